// The server's HTTP/2 path: cleartext prior knowledge with real peers (nghttp, curl, h2load),
// the answers to invalid frames as raw wire bytes, and hostile peers (shut windows, idle
// connections, rapid resets, CONNECTs that are no tunnel) ending within bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/process_status.h"
#include "common/peer_process.h"
#include "common/run_program.h"
#include "common/temp_file.h"
#include "engine/http2/hpack.h"
#include "engine/http2/http2_frame.h"
#include "server/ws_http_server.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

const std::string cPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

std::string Hex(const std::string& aHex) {
  std::string out;
  for (size_t i = 0; i + 1 < aHex.size();) {
    if (aHex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(aHex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// A GET for "/" as a literal header block (no Huffman, no indexing): :method GET is static
// index 2, :scheme http 6, :path / 4; :authority is a literal with indexed name 1.
std::string GetBlock() { return Hex("82 86 84 01 01 68"); }
// A POST: :method POST is static index 3.
std::string PostBlock() { return Hex("83 86 84 01 01 68"); }

uint32_t Code(const std::string& aPayload, size_t aAt) {
  return (uint32_t(uint8_t(aPayload[aAt])) << 24) | (uint32_t(uint8_t(aPayload[aAt + 1])) << 16) |
         (uint32_t(uint8_t(aPayload[aAt + 2])) << 8) | uint8_t(aPayload[aAt + 3]);
}

// The first GOAWAY or RST_STREAM (type, error code) the peer gets, skipping other frames.
std::pair<int, uint32_t> ReadError(TRawPeer& aPeer) {
  for (int i = 0; i < 50; ++i) {
    THTTP2PeerFrame f = ReadHTTP2Frame(aPeer);
    if (f.Type == 0xFF) return {-1, 0};
    if (f.Type == 7 && f.Payload.size() >= 8) return {7, Code(f.Payload, 4)};
    if (f.Type == 3 && f.Payload.size() == 4) return {3, Code(f.Payload, 0)};
  }
  return {-1, 0};
}

// Answers: GET /big?N gives N bytes of a known pattern; POST gives "len=<body size>
// sum=<byte sum>"; anything else "hello <path>".
struct THTTP2Fixture : TServerFixture {
  THTTP2Fixture() {
    Server->HTTP2Options()->Enabled = true;
    Server->OnHTTP2Request = [](TvrnWSConnection* c, TStringList* h, const TIdBytes& b, Integer s, Integer, TStream*) {
      auto* h2 = static_cast<TvrnWSConnection_Base_HTTP2*>(c);
      const std::string path = h->Values(":path");
      if (h->Values(":method") == "POST") {
        uint64_t sum = 0;
        for (Byte x : b) sum += x;
        h2->DoSendHTTP2ResponseText("len=" + std::to_string(b.size()) + " sum=" + std::to_string(sum), "text/plain",
                                    nullptr, s);
      } else if (path.rfind("/big?", 0) == 0) {
        TIdBytes body(static_cast<size_t>(std::stoll(path.substr(5))));
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<Byte>('a' + i % 26);
        TStringList lines;
        lines.Add("content-type: application/octet-stream");
        h2->DoSendHTTP2Response(s, 200, &lines, std::move(body));
      } else {
        h2->DoSendHTTP2ResponseText("hello " + path, "text/plain", nullptr, s);
      }
    };
  }
  // A raw peer that sent the preface and an empty SETTINGS, and read the server's SETTINGS.
  bool Open(TRawPeer& aPeer, const std::string& aSettings = "") {
    if (!aPeer.Connect(Port) || !aPeer.Send(cPreface + HTTP2Frame(4, 0, 0, aSettings))) return false;
    THTTP2PeerFrame f = ReadHTTP2Frame(aPeer);
    return f.Type == 4 && f.Flags == 0;
  }
};

// A request body of aSize octets of a known pattern, in a file of this test's own.
std::unique_ptr<TTempFile> BodyFile(size_t aSize, const std::string& aName) {
  return std::make_unique<TTempFile>(aName, aSize, [](size_t i) { return static_cast<char>('A' + i % 23); });
}

// The body files of the interop tests: a second copy of this program (the other transport's run
// under ctest) making its file of the same name leaves ours whole while our peer reads it.
TEST(HTTP2ServerInterop, BodyFilesOfTwoCopiesAreApart) {
  auto ours = BodyFile(100000, "h2_post_same");
  const auto theirs = BodyFile(1000, "h2_post_same");
  EXPECT_NE(ours->Path(), theirs->Path());
  struct stat st {};
  ASSERT_EQ(stat(ours->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100000);
  const std::string path = ours->Path();
  ours.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "left behind";
}

std::string Sum(size_t aSize) {
  uint64_t sum = 0;
  for (size_t i = 0; i < aSize; ++i) sum += static_cast<uint8_t>('A' + i % 23);
  return "len=" + std::to_string(aSize) + " sum=" + std::to_string(sum);
}

TEST(HTTP2ServerWire, FirstFramesAreSettingsThenAckAndPingAnswer) {
  THTTP2Fixture fx;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(fx.Port));
  ASSERT_TRUE(peer.Send(cPreface + HTTP2Frame(4, 0, 0, "") + HTTP2Frame(6, 0, 0, "12345678")));
  // Server SETTINGS with the default options bounds the concurrent streams at 100; then the
  // ACK; then the PING answer.
  EXPECT_EQ(peer.Receive(15), Hex("000006 04 00 00000000 0003 00000064"));
  EXPECT_EQ(peer.Receive(9), Hex("000000 04 01 00000000"));
  EXPECT_EQ(peer.Receive(17), Hex("000008 06 01 00000000") + "12345678");
}

TEST(HTTP2ServerWire, PingBeforeSettingsEndsWithGoAwayNoError) {
  THTTP2Fixture fx;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(fx.Port));
  ASSERT_TRUE(peer.Send(cPreface + HTTP2Frame(6, 0, 0, "12345678")));
  EXPECT_EQ(peer.Receive(15), Hex("000006 04 00 00000000 0003 00000064"));
  EXPECT_EQ(peer.Receive(17), Hex("000008 07 00 00000000 00000000 00000000"));
  EXPECT_EQ(peer.Receive(1, 3000), "");
}

// Invalid frames after a valid start, and the RFC 7540 answer each must get.
struct TBadFrame {
  const char* Name;
  std::string Bytes;
  int Type;        // 7 GOAWAY, 3 RST_STREAM
  uint32_t Code;   // RFC 7540 error code
};

TEST(HTTP2ServerWire, InvalidFramesGetTheRFCErrors) {
  const std::vector<TBadFrame> table = {
      {"frame longer than 16384", HTTP2Frame(0, 0, 1, std::string(16385, 'x')), 7, 6},
      {"PING of 7 octets", HTTP2Frame(6, 0, 0, "1234567"), 7, 6},
      {"PING on a stream", HTTP2Frame(6, 0, 1, "12345678"), 7, 1},
      {"SETTINGS on a stream", HTTP2Frame(4, 0, 1, ""), 7, 1},
      {"SETTINGS of 5 octets", HTTP2Frame(4, 0, 0, "12345"), 7, 6},
      {"SETTINGS ACK with payload", HTTP2Frame(4, 1, 0, Hex("000100001000")), 7, 6},
      {"SETTINGS ENABLE_PUSH 2", HTTP2Frame(4, 0, 0, Hex("000200000002")), 7, 1},
      {"SETTINGS INITIAL_WINDOW_SIZE 2^31", HTTP2Frame(4, 0, 0, Hex("000480000000")), 7, 3},
      {"SETTINGS MAX_FRAME_SIZE 100", HTTP2Frame(4, 0, 0, Hex("000500000064")), 7, 1},
      {"DATA on stream 0", HTTP2Frame(0, 0, 0, "x"), 7, 1},
      {"HEADERS on stream 0", HTTP2Frame(1, 5, 0, GetBlock()), 7, 1},
      {"HEADERS on an even stream", HTTP2Frame(1, 5, 2, GetBlock()), 7, 1},
      {"HEADERS with padding past the payload", HTTP2Frame(1, 0x0D, 1, Hex("10") + GetBlock()), 7, 1},
      // A malformed request fails its stream, the connection goes on (RFC 7540 8.1.2.6).
      {"HEADERS with an upper-case name", HTTP2Frame(1, 5, 1, GetBlock() + Hex("00 01 41 01 62")), 3, 1},
      {"HEADERS with a CR in a value", HTTP2Frame(1, 5, 1, GetBlock() + Hex("00 01 61 02 62 0D")), 3, 1},
      {"HEADERS with a connection field", HTTP2Frame(1, 5, 1, GetBlock() + Hex("00 0A") + "connection" + Hex("01 78")), 3, 1},
      {"HEADERS without :authority", HTTP2Frame(1, 5, 1, Hex("82 86 84")), 3, 1},
      {"DATA on an idle stream", HTTP2Frame(0, 0, 5, "x"), 7, 1},
      {"HEADERS with a broken HPACK index", HTTP2Frame(1, 5, 1, Hex("FF 80 80 80 80 80 01")), 7, 9},
      {"CONTINUATION without HEADERS", HTTP2Frame(9, 4, 1, GetBlock()), 7, 1},
      {"HEADERS then DATA inside the block", HTTP2Frame(1, 1, 1, GetBlock()) + HTTP2Frame(0, 0, 1, "x"), 7, 1},
      {"RST_STREAM of 3 octets", HTTP2Frame(1, 4, 1, GetBlock()) + HTTP2Frame(3, 0, 1, "123"), 7, 6},
      {"RST_STREAM on an idle stream", HTTP2Frame(3, 0, 5, Hex("00000008")), 7, 1},
      {"WINDOW_UPDATE of 0 on the connection", HTTP2Frame(8, 0, 0, Hex("00000000")), 7, 1},
      {"WINDOW_UPDATE of 5 octets", HTTP2Frame(8, 0, 0, Hex("0000000100")), 7, 6},
      {"WINDOW_UPDATE past 2^31-1", HTTP2Frame(8, 0, 0, Hex("7FFFFFFF")), 7, 3},
      {"WINDOW_UPDATE of 0 on a stream", HTTP2Frame(1, 4, 1, GetBlock()) + HTTP2Frame(8, 0, 1, Hex("00000000")), 3, 1},
      {"PRIORITY of 4 octets", HTTP2Frame(2, 0, 1, "1234"), 3, 6},
      {"DATA after END_STREAM", HTTP2Frame(1, 5, 1, GetBlock()) + HTTP2Frame(0, 0, 1, "x"), 3, 5},
      {"HEADERS on a stream lower than the last", HTTP2Frame(1, 4, 3, PostBlock()) + HTTP2Frame(1, 4, 1, PostBlock()), 7, 1},
      {"content-length that does not match", HTTP2Frame(1, 4, 1, PostBlock() + Hex("5C 01 35")) + HTTP2Frame(0, 1, 1, "1234"), 3, 1},
  };
  THTTP2Fixture fx;
  fx.Server->OnHTTP2Request = nullptr;
  fx.Start();
  for (const TBadFrame& row : table) {
    SCOPED_TRACE(row.Name);
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    ASSERT_TRUE(peer.Send(row.Bytes));
    auto error = ReadError(peer);
    EXPECT_EQ(error.first, row.Type);
    EXPECT_EQ(error.second, row.Code);
  }
}

TEST(HTTP2ServerWire, DataPastTheAnnouncedWindowIsAFlowControlError) {
  THTTP2Fixture fx;
  fx.Server->HTTP2Options()->Settings()->InitialWindowSize = 100;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(fx.Port));
  ASSERT_TRUE(peer.Send(cPreface + HTTP2Frame(4, 0, 0, "")));
  // Our SETTINGS announces the window (after the streams' bound).
  THTTP2PeerFrame settings = ReadHTTP2Frame(peer);
  EXPECT_EQ(settings.Payload, Hex("0003 00000064 0004 00000064"));
  ASSERT_TRUE(peer.Send(HTTP2Frame(1, 4, 1, PostBlock()) + HTTP2Frame(0, 0, 1, std::string(101, 'x'))));
  auto error = ReadError(peer);
  EXPECT_EQ(error.first, 3);
  EXPECT_EQ(error.second, 3u);
}

TEST(HTTP2ServerWire, PaddedDataAndContinuationAndTrailersMakeOneRequest) {
  THTTP2Fixture fx;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(fx.Open(peer));
  // HEADERS with padding and priority, continued in a CONTINUATION; DATA padded in two pieces;
  // then a trailer block with END_STREAM.
  const std::string block = PostBlock() + Hex("00 01 78 01 79");
  const std::string headers = Hex("03") + Hex("00000000 10") + block.substr(0, 3) + std::string(3, '\0');
  ASSERT_TRUE(peer.Send(HTTP2Frame(1, 0x28, 1, headers) + HTTP2Frame(9, 4, 1, block.substr(3)) +
                        HTTP2Frame(0, 0x08, 1, Hex("02") + "abc" + std::string(2, '\0')) +
                        HTTP2Frame(0, 0x08, 1, Hex("05") + "de" + std::string(5, '\0')) +
                        HTTP2Frame(1, 0x05, 1, Hex("00 01 74 01 75"))));
  std::string body;
  for (int i = 0; i < 10 && body.empty(); ++i) {
    THTTP2PeerFrame f = ReadHTTP2Frame(peer);
    if (f.Type == 0xFF) break;
    if (f.Type == 0 && f.Stream == 1) body = f.Payload;
  }
  uint64_t sum = 'a' + 'b' + 'c' + 'd' + 'e';
  EXPECT_EQ(body, "len=5 sum=" + std::to_string(sum));
}

TEST(HTTP2ServerWire, PriorityOnIdleStreamsIsAccepted) {
  THTTP2Fixture fx;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(fx.Open(peer));
  ASSERT_TRUE(peer.Send(HTTP2Frame(2, 0, 3, Hex("00000000 C8")) + HTTP2Frame(2, 0, 11, Hex("00000003 00")) +
                        HTTP2Frame(1, 0x25, 13, Hex("0000000B 0F") + GetBlock())));
  THTTP2PeerFrame f;
  for (int i = 0; i < 10; ++i) {
    f = ReadHTTP2Frame(peer);
    if (f.Type != 4 && f.Type != 8) break;
  }
  EXPECT_EQ(f.Type, 1);
  EXPECT_EQ(f.Stream, 13u);
}

TEST(HTTP2ServerWire, SmallPeerWindowSendsPiecesAndKeepsEarlyWindowUpdate) {
  THTTP2Fixture fx;
  fx.Start();
  TRawPeer peer;
  // INITIAL_WINDOW_SIZE 100; a WINDOW_UPDATE of 200 for stream 1 before its answer is queued
  // is kept: the 300-byte body goes out at once, in DATA frames of at most what the window has.
  ASSERT_TRUE(fx.Open(peer, Hex("000400000064")));
  ASSERT_TRUE(peer.Send(HTTP2Frame(1, 4, 1, Hex("82 86 44 08") + "/big?300" + Hex("01 01 68")) +
                        HTTP2Frame(8, 0, 1, Hex("000000C8")) + HTTP2Frame(0, 1, 1, "")));
  size_t got = 0;
  bool ended = false;
  for (int i = 0; i < 20 && !ended; ++i) {
    THTTP2PeerFrame f = ReadHTTP2Frame(peer);
    if (f.Type == 0xFF) break;
    if (f.Type != 0) continue;
    EXPECT_LE(f.Payload.size(), 300u);
    got += f.Payload.size();
    ended = (f.Flags & 1) != 0;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, 300u);
}

TEST(HTTP2ServerWire, StreamsAreFreedAndConcurrencyCountsOpenOnesOnly) {
  THTTP2Fixture fx;
  fx.Server->HTTP2Options()->Settings()->MaxConcurrentStreams = 2;
  std::atomic<TvrnWSConnection_Base_HTTP2*> seen{nullptr};
  auto answer = fx.Server->OnHTTP2Request;
  fx.Server->OnHTTP2Request = [&](TvrnWSConnection* c, TStringList* h, const TIdBytes& b, Integer s, Integer p,
                                  TStream* ps) {
    seen = static_cast<TvrnWSConnection_Base_HTTP2*>(c);
    answer(c, h, b, s, p, ps);
  };
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(fx.Open(peer));
  // Fifty requests one after another on a limit of two: each is answered, none refused.
  int answered = 0;
  for (uint32_t id = 1; id < 100; id += 2) {
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, id, GetBlock())));
    for (int i = 0; i < 10; ++i) {
      THTTP2PeerFrame f = ReadHTTP2Frame(peer);
      ASSERT_NE(f.Type, 3) << "refused " << id;
      if (f.Type == 0 && (f.Flags & 1)) {
        ++answered;
        break;
      }
    }
  }
  EXPECT_EQ(answered, 50);
  ASSERT_NE(seen.load(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return seen.load()->HTTP2FrameRead()->Streams()->Count() == 0; }, 5000));
  // Three open at once (no END_STREAM): the third is refused with REFUSED_STREAM.
  ASSERT_TRUE(peer.Send(HTTP2Frame(1, 4, 101, PostBlock()) + HTTP2Frame(1, 4, 103, PostBlock()) + HTTP2Frame(1, 4, 105, PostBlock())));
  auto error = ReadError(peer);
  EXPECT_EQ(error.first, 3);
  EXPECT_EQ(error.second, 7u);
}

// A request without :authority fails only its stream: the next request on the connection is
// answered.
TEST(HTTP2ServerWire, AMalformedRequestFailsItsStreamOnly) {
  THTTP2Fixture fx;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(fx.Open(peer));
  ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, 1, Hex("82 86 84"))));
  EXPECT_EQ(ReadError(peer), std::make_pair(3, 1u));
  ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, 3, GetBlock())));
  THTTP2PeerFrame f;
  for (int i = 0; i < 10 && !(f.Type == 0 && f.Stream == 3); ++i) f = ReadHTTP2Frame(peer);
  EXPECT_EQ(f.Payload, "hello /");
}

// Frames on a stream that was used and closed get STREAM_CLOSED; on one the peer skipped (never
// used), PROTOCOL_ERROR; whatever else has closed meanwhile.
TEST(HTTP2ServerWire, ClosedAndSkippedStreamsGetTheirOwnErrorsWhateverClosedBefore) {
  struct TRow {
    const char* Name;
    std::vector<uint32_t> Answered;  // GETs answered first, in this order
    std::string Bytes;
    std::pair<int, uint32_t> Error;
  } rows[] = {
      {"HEADERS on a closed stream", {1}, HTTP2Frame(1, 5, 1, GetBlock()), {7, 5}},
      {"DATA on a closed stream", {1}, HTTP2Frame(0, 1, 1, "x"), {7, 5}},
      {"HEADERS on a skipped stream, a higher one closed", {3}, HTTP2Frame(1, 5, 1, GetBlock()), {7, 1}},
      {"DATA on a skipped stream, a higher one closed", {5}, HTTP2Frame(0, 1, 3, "x"), {7, 1}},
      {"WINDOW_UPDATE on a closed stream is ignored", {1}, HTTP2Frame(8, 0, 1, Hex("00000010")) + HTTP2Frame(6, 0, 0, "12345678"), {-1, 0}},
  };
  THTTP2Fixture fx;
  fx.Start();
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    for (uint32_t id : row.Answered) {
      ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, id, GetBlock())));
      THTTP2PeerFrame f;
      for (int i = 0; i < 10 && !(f.Type == 0 && f.Stream == id && (f.Flags & 1)); ++i) f = ReadHTTP2Frame(peer);
      ASSERT_EQ(f.Stream, id);
    }
    ASSERT_TRUE(peer.Send(row.Bytes));
    if (row.Error.first < 0) {
      // The PING after it is answered: nothing went wrong.
      THTTP2PeerFrame f;
      for (int i = 0; i < 10 && f.Type != 6; ++i) f = ReadHTTP2Frame(peer);
      EXPECT_EQ(f.Flags, 1);
      continue;
    }
    EXPECT_EQ(ReadError(peer), row.Error);
  }
}

// An extended CONNECT that does not become the connection's WebSocket is answered 501 and reset
// (NO_ERROR), so it holds no slot; the connection goes on.
TEST(HTTP2ServerWire, AConnectNobodyTakesIsAnsweredAndFreed) {
  // RFC 8441 itself is off here, so a WebSocket CONNECT is not taken either.
  for (const std::string& protocol : {std::string("websocket"), std::string("something-else")}) {
    SCOPED_TRACE(protocol);
    THTTP2Fixture fx;
    fx.Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
    // The application's handler answers nothing.
    fx.Server->OnHTTP2Request = [](TvrnWSConnection*, TStringList*, const TIdBytes&, Integer, Integer, TStream*) {};
    fx.Start();
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    // :method CONNECT, :protocol, :scheme http, :path /, :authority h; no END_STREAM.
    const std::string block = Hex("02 07") + "CONNECT" + Hex("00 09") + ":protocol" +
                              std::string(1, static_cast<char>(protocol.size())) + protocol + Hex("86 84 01 01 68");
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 4, 1, block)));
    std::string status;
    THTTP2PeerFrame f;
    for (int i = 0; i < 10 && f.Type != 3; ++i) {
      f = ReadHTTP2Frame(peer);
      if (f.Type == 1 && f.Stream == 1) status = f.Payload;
    }
    EXPECT_FALSE(status.empty());
    ASSERT_EQ(f.Type, 3);
    EXPECT_EQ(f.Stream, 1u);
    EXPECT_EQ(Code(f.Payload, 0), 0u);
    TvrnWSConnectionServerPtr connection = fx.Server->GetConnectionByIndex(0);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->HTTP2FrameRead()->Streams()->Count(), 0);
  }
}

// A WebSocket in an RFC 8441 tunnel ends its own stream when it closes, from either side: a
// close frame and END_STREAM on it, no GOAWAY, the disconnect event once, and the connection's
// other streams go on.
TEST(HTTP2ServerWire, ClosingATunnelledWebSocketEndsOnlyItsStream) {
  for (const bool serverCloses : {false, true}) {
    SCOPED_TRACE(serverCloses ? "the server closes" : "the client closes");
    THTTP2Fixture fx;
    fx.Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
    fx.Server->Specifications()->RFC8441 = true;
    fx.Start();
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    const std::string connect = Hex("02 07") + "CONNECT" + Hex("00 09") + ":protocol" + Hex("09") + "websocket" +
                                Hex("86 04 05") + "/chat" + Hex("01 01 68");
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 4, 1, connect)));
    THTTP2PeerFrame f;
    for (int i = 0; i < 10 && !(f.Type == 1 && f.Stream == 1); ++i) f = ReadHTTP2Frame(peer);
    ASSERT_EQ(f.Type, 1);
    EXPECT_EQ(f.Flags & 1, 0);
    ASSERT_TRUE(WaitUntil([&] { return fx.Events.Connects.load() == 1; }));
    // An echo through the tunnel.
    ASSERT_TRUE(peer.Send(HTTP2Frame(0, 0, 1, ClientFrame(1, "tunnelled"))));
    for (int i = 0; i < 10 && !(f.Type == 0 && f.Stream == 1); ++i) f = ReadHTTP2Frame(peer);
    EXPECT_EQ(f.Payload, std::string("\x81\x09") + "tunnelled");
    if (serverCloses) {
      ASSERT_NE(fx.Server->GetConnectionByIndex(0), nullptr);
      fx.Server->GetConnectionByIndex(0)->Close(1000);
    } else {
      ASSERT_TRUE(peer.Send(HTTP2Frame(0, 0, 1, ClientFrame(8, std::string("\x03\xe8", 2)))));
    }
    // The close frame comes back on the stream, then its END_STREAM; nothing ends the
    // connection.
    std::string tunnel;
    bool ended = false;
    for (int i = 0; i < 10 && !ended; ++i) {
      f = ReadHTTP2Frame(peer);
      ASSERT_NE(f.Type, 7) << "GOAWAY";
      ASSERT_NE(f.Type, 0xFF) << "nothing more came";
      if (f.Type != 0 || f.Stream != 1) continue;
      tunnel += f.Payload;
      ended = (f.Flags & 1) != 0;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(tunnel.substr(0, 4), std::string("\x88\x02\x03\xe8", 4));
    EXPECT_TRUE(WaitUntil([&] { return fx.Events.Disconnects.load() == 1; }));
    // Another stream of the same connection is served.
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, 3, GetBlock())));
    for (int i = 0; i < 10 && !(f.Type == 0 && f.Stream == 3); ++i) f = ReadHTTP2Frame(peer);
    EXPECT_EQ(f.Payload, "hello /");
    EXPECT_EQ(fx.Events.Disconnects.load(), 1);
  }
}

// -- Hostile peers ---------------------------------------------------------------------------

// A GET for aPath: :path as a literal with indexed name 4.
std::string GetPathBlock(const std::string& aPath) {
  return Hex("82 86 04") + std::string(1, static_cast<char>(aPath.size())) + aPath + Hex("01 01 68");
}

// The :status of a response's HEADERS payload, decoded with the connection's decoder.
std::string H2Status(TvrnHTTP2_HPACK& aDecoder, const std::string& aPayload) {
  const TIdBytes block(aPayload.begin(), aPayload.end());
  TStringList headers;
  aDecoder.Decode(block, 0, static_cast<Integer>(block.size()), headers);
  return headers.Values(":status");
}

// The WebSocket and HTTP server with HTTP/2 on, serving a folder of its own that holds
// "big.bin" (aSize octets).
struct TH2FileServerFixture {
  explicit TH2FileServerFixture(size_t aSize) {
    TIdStack::IncUsage();
    std::string pattern = ::testing::TempDir() + "vrn_h2root_XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Root = pattern;
    std::ofstream(Root + "/big.bin", std::ios::binary) << std::string(aSize, 'f');
    Server.reset(Make<TvrnWSHTTPServer>(nullptr));
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->HTTP2Options()->Enabled = true;
    Server->RequestTimeOut = 30000;
    Server->SetDocumentRoot(Root);
  }
  ~TH2FileServerFixture() {
    Server.reset();
    std::remove((Root + "/big.bin").c_str());
    ::rmdir(Root.c_str());
    TIdStack::DecUsage();
  }
  void Start() {
    if (CompletionPortRun()) UseCompletionPort(*Server);
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }
  bool Open(TRawPeer& aPeer, const std::string& aSettings = "") {
    if (!aPeer.Connect(Port) || !aPeer.Send(cPreface + HTTP2Frame(4, 0, 0, aSettings))) return false;
    THTTP2PeerFrame f = ReadHTTP2Frame(aPeer);
    return f.Type == 4 && f.Flags == 0;
  }
  std::string Root;
  TOwned<TvrnWSHTTPServer> Server;
  Word Port = 0;
};

// A peer that announces a window of 0 and asks 100 times for a large file: the server holds
// none of the bodies in memory meanwhile (each is read from the file as the window opens), and
// once the window has stayed shut for WindowTimeOut every stream is reset (CANCEL), its file
// let go of; the connection itself goes on.
TEST(HTTP2HostilePeers, AShutWindowPinsNoBodiesAndItsStreamsEndAfterTheTimeOut) {
  constexpr size_t cFile = 4 << 20;
  constexpr int cRequests = 100;
  constexpr Integer cWindowTimeOut = 1000;
  TH2FileServerFixture fx(cFile);
  fx.Server->HTTP2Options()->WindowTimeOut = cWindowTimeOut;
  fx.Start();
  const size_t baseline = HeapInUse();
  TRawPeer peer;
  ASSERT_TRUE(fx.Open(peer, Hex("000400000000")));
  std::string requests;
  for (int i = 0; i < cRequests; ++i) requests += HTTP2Frame(1, 5, 1 + 2 * i, GetPathBlock("/big.bin"));
  const uint64_t sentAt = GetTickCount64();
  ASSERT_TRUE(peer.Send(requests));
  TvrnHTTP2_HPACK decoder;
  int answered = 0;
  while (answered < cRequests) {
    THTTP2PeerFrame f = ReadHTTP2Frame(peer, 30000);
    ASSERT_NE(f.Type, 0xFF) << answered << " answered";
    ASSERT_NE(f.Type, 0) << "DATA over a shut window";
    ASSERT_NE(f.Type, 3) << "reset before its time, stream " << f.Stream;
    if (f.Type != 1) continue;
    EXPECT_EQ(H2Status(decoder, f.Payload), "200");
    ++answered;
  }
  TvrnWSConnectionServerPtr connection = fx.Server->GetConnectionByIndex(0);
  ASSERT_NE(connection, nullptr);
  TvrnHTTP2_Write_Data_Frames* queue = connection->HTTP2FrameWrite()->WriteDataFrames();
  // (The last body is queued just after its HEADERS went.)
  EXPECT_TRUE(WaitUntil([&] { return queue->Count() == cRequests; }));
  // 100 x 4 MiB read ahead would be 400 MB; what is held is the bound of a turn at most.
  EXPECT_LE(queue->BufferedBytes(), cvrnHTTP2SendTurn);
  const size_t heap = HeapInUse();
  EXPECT_LT(heap, baseline + (16u << 20)) << heap - baseline << " octets more in use";
  // Every stream ends with CANCEL, none before its window stayed shut for the time-out.
  std::set<uint32_t> reset;
  uint64_t firstAt = 0;
  while (static_cast<int>(reset.size()) < cRequests) {
    THTTP2PeerFrame f = ReadHTTP2Frame(peer, static_cast<int>(10000 * cSlowBuildFactor));
    ASSERT_NE(f.Type, 0xFF) << reset.size() << " reset";
    ASSERT_NE(f.Type, 7) << "GOAWAY: the connection's window was never the one shut";
    if (f.Type != 3) continue;
    if (firstAt == 0) firstAt = GetTickCount64();
    EXPECT_EQ(Code(f.Payload, 0), 8u);
    reset.insert(f.Stream);
  }
  EXPECT_GE(firstAt - sentAt, static_cast<uint64_t>(cWindowTimeOut) - 20);
  EXPECT_TRUE(WaitUntil([&] { return queue->Count() == 0 && connection->HTTP2FrameRead()->Streams()->Count() == 0; }));
  // The connection goes on.
  ASSERT_TRUE(peer.Send(HTTP2Frame(6, 0, 0, "abcdefgh")));
  THTTP2PeerFrame pong = ReadHTTP2Frame(peer);
  EXPECT_EQ(pong.Type, 6);
  EXPECT_EQ(pong.Flags, 1);
}

// A peer that keeps the connection's own window shut (its streams' windows wide open) has the
// connection ended after WindowTimeOut: GOAWAY ENHANCE_YOUR_CALM, then the close.
TEST(HTTP2HostilePeers, AConnectionWhoseOwnWindowStaysShutEnds) {
  THTTP2Fixture fx;
  fx.Server->HTTP2Options()->WindowTimeOut = 500;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(fx.Open(peer, Hex("000400100000")));
  ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, 1, Hex("82 86 44 0B") + "/big?200000" + Hex("01 01 68"))));
  size_t data = 0;
  for (;;) {
    THTTP2PeerFrame f = ReadHTTP2Frame(peer, static_cast<int>(10000 * cSlowBuildFactor));
    ASSERT_NE(f.Type, 0xFF) << "nothing ended the connection";
    ASSERT_NE(f.Type, 3) << "the stream's window was never the one shut";
    if (f.Type == 0) data += f.Payload.size();
    if (f.Type != 7) continue;
    EXPECT_EQ(Code(f.Payload, 4), 11u);
    break;
  }
  EXPECT_EQ(data, 65535u) << "what the connection's window took";
  EXPECT_TRUE(peer.WaitClosed(10000));
}

// A WINDOW_UPDATE of aIncrement octets for aStream (0: the connection).
std::string WindowUpdateFrame(uint32_t aStream, uint32_t aIncrement) {
  std::string increment;
  for (int i = 3; i >= 0; --i) increment += static_cast<char>((aIncrement >> (8 * i)) & 0xFF);
  return HTTP2Frame(8, 0, aStream, increment);
}

// A raw peer's frames as they come, none lost when a wait runs out in the middle of one.
struct TFrameStream {
  TRawPeer& Peer;
  std::string Buffer;
  // The next complete frame, waiting at most aTimeoutMs for more bytes; Type 0xFF when none.
  THTTP2PeerFrame Next(int aTimeoutMs) {
    const uint64_t until = GetTickCount64() + static_cast<uint64_t>(std::max(aTimeoutMs, 0));
    for (;;) {
      size_t need = 9;
      if (Buffer.size() >= 9) {
        const size_t len = (size_t(uint8_t(Buffer[0])) << 16) | (size_t(uint8_t(Buffer[1])) << 8) | uint8_t(Buffer[2]);
        if (Buffer.size() >= 9 + len) {
          THTTP2PeerFrame f;
          f.Type = uint8_t(Buffer[3]);
          f.Flags = uint8_t(Buffer[4]);
          f.Stream = Code(Buffer, 5) & 0x7FFFFFFF;
          f.Payload = Buffer.substr(9, len);
          Buffer.erase(0, 9 + len);
          return f;
        }
        need = 9 + len;
      }
      const uint64_t now = GetTickCount64();
      if (now >= until) return {};
      // No more than the frame needs: the wait ends as soon as it is whole.
      const std::string more = Peer.Receive(need - Buffer.size(), static_cast<int>(until - now));
      if (more.empty()) return {};
      Buffer += more;
    }
  }
};

// A client that keeps the connection window of 65,535 octets every HTTP/2 peer starts with and
// opens it as it reads (4 KiB every 50 ms, and each stream's window by what that stream got)
// asks for two bodies at once. However long the download takes (many times the window
// time-out), it is never ended: the connection's window goes to the two bodies in turns, so
// neither waits on its peer, and both arrive whole and in step. A peer that opens no window at
// all is still ended within a few time-outs. The time-out is twenty grants long: a client held
// up for a few hundred milliseconds by a busy machine has not stopped opening its window.
TEST(HTTP2WindowTimeOut, AClientThatKeepsOpeningTheWindowIsNeverEndedAndEveryBodyGetsItsTurn) {
  constexpr Integer cTimeOut = 1000;
  constexpr size_t cBody = 256 * 1024;
  constexpr uint32_t cGrant = 4096;
  constexpr int cGrantEveryMs = 50;
  const std::string request = Hex("82 86 44 0B") + "/big?" + std::to_string(cBody) + Hex("01 01 68");
  THTTP2Fixture fx;
  fx.Server->HTTP2Options()->WindowTimeOut = cTimeOut;
  fx.Start();
  {
    SCOPED_TRACE("a client that reads");
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    const uint64_t startedAt = GetTickCount64();
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, 1, request) + HTTP2Frame(1, 5, 3, request)));
    TFrameStream frames{peer, {}};
    std::map<uint32_t, size_t> got;
    std::map<uint32_t, size_t> owed;
    std::set<uint32_t> ended;
    // What the other body had when the first one was whole.
    size_t otherAtFirstEnd = 0;
    uint64_t nextGrant = startedAt + cGrantEveryMs;
    while (ended.size() < 2) {
      const uint64_t now = GetTickCount64();
      ASSERT_LT(now - startedAt, 60000u) << got[1] << " and " << got[3] << " octets";
      if (now >= nextGrant) {
        std::string grants = WindowUpdateFrame(0, cGrant);
        for (auto& [stream, n] : owed)
          if (n > 0 && !ended.count(stream)) grants += WindowUpdateFrame(stream, static_cast<uint32_t>(n));
        owed.clear();
        ASSERT_TRUE(peer.Send(grants));
        nextGrant = now + cGrantEveryMs;
        continue;
      }
      THTTP2PeerFrame f = frames.Next(static_cast<int>(nextGrant - now));
      if (f.Type == 0xFF) continue;
      ASSERT_NE(f.Type, 7) << "GOAWAY " << Code(f.Payload, 4) << " after " << GetTickCount64() - startedAt
                           << " ms, with " << got[1] << " and " << got[3] << " octets";
      ASSERT_NE(f.Type, 3) << "stream " << f.Stream << " reset (" << Code(f.Payload, 0) << ")";
      if (f.Type != 0) continue;
      ASSERT_TRUE(f.Stream == 1 || f.Stream == 3) << f.Stream;
      size_t& at = got[f.Stream];
      for (size_t i = 0; i < f.Payload.size(); ++i)
        ASSERT_EQ(f.Payload[i], static_cast<char>('a' + (at + i) % 26)) << "stream " << f.Stream << " octet " << at + i;
      at += f.Payload.size();
      owed[f.Stream] += f.Payload.size();
      if (f.Flags & 1) {
        EXPECT_EQ(at, cBody) << "stream " << f.Stream;
        if (ended.empty()) otherAtFirstEnd = got[f.Stream == 1 ? 3 : 1];
        ended.insert(f.Stream);
      }
    }
    // The grants pace the download: it took many time-outs.
    EXPECT_GE(GetTickCount64() - startedAt, 4u * cTimeOut);
    EXPECT_GE(otherAtFirstEnd, cBody / 2) << "the bodies did not share the window";
    // The connection goes on.
    ASSERT_TRUE(peer.Send(HTTP2Frame(6, 0, 0, "stillon!")));
    THTTP2PeerFrame pong = frames.Next(5000);
    EXPECT_EQ(pong.Type, 6);
  }
  {
    SCOPED_TRACE("a client that opens no window");
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    const uint64_t startedAt = GetTickCount64();
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, 1, request) + HTTP2Frame(1, 5, 3, request)));
    // Ended by the limit (about one time-out), not never: the bound leaves a busy machine room.
    const uint64_t bound = 20u * cTimeOut * cSlowBuildFactor;
    TFrameStream frames{peer, {}};
    bool ended = false;
    while (!ended) {
      const uint64_t spent = GetTickCount64() - startedAt;
      ASSERT_LT(spent, bound) << "not ended within " << bound << " ms";
      THTTP2PeerFrame f = frames.Next(static_cast<int>(bound - spent));
      ASSERT_NE(f.Type, 0xFF) << "not ended within " << bound << " ms";
      // The stream its own window holds is reset (CANCEL), the connection whose window holds the
      // other ends (ENHANCE_YOUR_CALM).
      if (f.Type == 3) {
        EXPECT_EQ(Code(f.Payload, 0), 8u);
      }
      if (f.Type == 7) {
        EXPECT_EQ(Code(f.Payload, 4), 11u);
        ended = true;
      }
    }
    EXPECT_TRUE(peer.WaitClosed(10000));
  }
}

// Connections that only sent the preface and SETTINGS, and then nothing, are ended once the
// server's idle time is up (GOAWAY NO_ERROR, then the close), on the WebSocket and HTTP server
// (its HTTP idle time, HeaderTimeOut) and on the WebSocket server (HTTP2Options.IdleTimeOut);
// one with a stream open meanwhile is not.
TEST(HTTP2HostilePeers, IdlePrefaceOnlyConnectionsAreEndedOnceTheIdleTimeIsUp) {
  constexpr Integer cIdle = 400;
  constexpr int cIdlePeers = 5;
  for (const bool httpServer : {true, false}) {
    SCOPED_TRACE(httpServer ? "WebSocket and HTTP server" : "WebSocket server");
    TH2FileServerFixture files(1);
    THTTP2Fixture plain;
    Word port = 0;
    if (httpServer) {
      files.Server->HTTPServer()->HeaderTimeOut = cIdle;
      files.Start();
      port = files.Port;
    } else {
      plain.Server->HTTP2Options()->IdleTimeOut = cIdle;
      plain.Start();
      port = plain.Port;
    }
    std::vector<std::unique_ptr<TRawPeer>> peers;
    const uint64_t startedAt = GetTickCount64();
    for (int i = 0; i <= cIdlePeers; ++i) {
      peers.push_back(std::make_unique<TRawPeer>());
      ASSERT_TRUE(peers.back()->Connect(port));
      ASSERT_TRUE(peers.back()->Send(cPreface + HTTP2Frame(4, 0, 0, "")));
    }
    // The last one opens a stream (a POST whose body is still to come) and keeps it open.
    TRawPeer& busy = *peers.back();
    ASSERT_TRUE(busy.Send(HTTP2Frame(1, 4, 1, PostBlock())));
    for (int i = 0; i < cIdlePeers; ++i) {
      SCOPED_TRACE(i);
      THTTP2PeerFrame f;
      for (int k = 0; k < 5 && f.Type != 7; ++k) f = ReadHTTP2Frame(*peers[i], static_cast<int>(10000 * cSlowBuildFactor));
      ASSERT_EQ(f.Type, 7);
      EXPECT_GE(GetTickCount64() - startedAt, static_cast<uint64_t>(cIdle) - 20);
      EXPECT_EQ(Code(f.Payload, 0), 0u) << "last stream";
      EXPECT_EQ(Code(f.Payload, 4), 0u) << "NO_ERROR";
      EXPECT_TRUE(peers[i]->WaitClosed(10000));
    }
    // Three idle times later the busy one still answers.
    const uint64_t until = startedAt + 3 * cIdle;
    while (GetTickCount64() < until) {
      ASSERT_TRUE(busy.Send(HTTP2Frame(6, 0, 0, "stillon!")));
      THTTP2PeerFrame f;
      for (int k = 0; k < 5 && f.Type != 6; ++k) f = ReadHTTP2Frame(busy);
      ASSERT_EQ(f.Type, 6) << "ended with a stream open";
      EXPECT_EQ(f.Payload, "stillon!");
    }
  }
}

// Streams opened and cancelled in a burst (the "rapid reset") end the connection with GOAWAY
// ENHANCE_YOUR_CALM once past the allowance; a peer that cancels a few is served on.
TEST(HTTP2HostilePeers, ARapidResetBurstEndsTheConnectionAndAFewCancelsDoNot) {
  struct TRow {
    const char* Name;
    int Pairs;
    bool Ends;
  } rows[] = {{"a few cancels", 10, false}, {"a burst of 3000", 3000, true}};
  THTTP2Fixture fx;
  fx.Start();
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    std::string burst;
    for (int i = 0; i < row.Pairs; ++i) {
      const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
      burst += HTTP2Frame(1, 5, id, GetBlock()) + HTTP2Frame(3, 0, id, Hex("00000008"));
    }
    const uint32_t last = 1 + 2 * static_cast<uint32_t>(row.Pairs);
    burst += HTTP2Frame(1, 5, last, GetBlock());
    // Sent while the answers are read, so that neither side waits on a full socket.
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = peer.Send(burst); });
    int goaway = -1;
    bool lastAnswered = false;
    for (;;) {
      THTTP2PeerFrame f = ReadHTTP2Frame(peer, static_cast<int>(10000 * cSlowBuildFactor));
      if (f.Type == 0xFF) break;
      if (f.Type == 7) {
        goaway = static_cast<int>(Code(f.Payload, 4));
        break;
      }
      if (f.Type == 0 && f.Stream == last && (f.Flags & 1)) {
        lastAnswered = true;
        break;
      }
    }
    if (row.Ends) {
      EXPECT_EQ(goaway, 11);
      EXPECT_TRUE(peer.WaitClosed(10000));
    } else {
      EXPECT_EQ(goaway, -1);
      EXPECT_TRUE(lastAnswered);
    }
    peer.Close();
    sender.join();
  }
}

// A connection error reaches a peer that is still sending and has not read yet: the server's
// answers wait in its socket (the peer's receive buffer is small and full), the GOAWAY behind
// them, and more of the peer's bytes come after the offending frame. A plain close with those
// bytes unread would reset the connection and throw away whatever the server had not sent yet,
// the GOAWAY with it.
TEST(HTTP2HostilePeers, AGoAwayReachesAPeerThatIsStillSending) {
  struct TRow {
    const char* Name;
    std::string Offence;
    uint32_t Code;
  } rows[] = {
      {"DATA on stream 0", HTTP2Frame(0, 0, 0, "x"), 1},
      {"a PING of 7 octets", HTTP2Frame(6, 0, 0, "1234567"), 6},
      {"a HEADERS frame on stream 0", HTTP2Frame(1, 5, 0, GetBlock()), 1},
  };
  constexpr int cPings = 2000;
  std::string pings;
  for (int i = 0; i < cPings; ++i) pings += HTTP2Frame(6, 0, 0, "pingpong");
  const std::string after(512 * 1024, '\x55');
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THTTP2Fixture fx;
    fx.Server->HTTP2Options()->Events()->OnDisconnect = true;
    fx.Start();
    TRawPeer peer;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_TRUE(fx.Open(peer));
    // Not checked: what the server does not read is the point.
    peer.Send(pings + row.Offence + after);
    ASSERT_TRUE(WaitUntil([&] { return fx.Events.Disconnects.load() == 1; }, 10000 * cSlowBuildFactor));
    int acks = 0;
    int goaway = -1;
    for (;;) {
      THTTP2PeerFrame f = ReadHTTP2Frame(peer);
      if (f.Type == 0xFF) break;
      if (f.Type == 6 && (f.Flags & 1)) ++acks;
      if (f.Type == 7) {
        goaway = static_cast<int>(Code(f.Payload, 4));
        break;
      }
    }
    EXPECT_EQ(acks, cPings);
    EXPECT_EQ(goaway, static_cast<int>(row.Code));
    EXPECT_TRUE(peer.WaitClosed(10000));
  }
}

// The same over TLS, with Python's TLS as the peer: the GOAWAY goes in a record behind the
// unsent answers, and the socket's end after it.
TEST(HTTP2HostilePeers, AGoAwayReachesAPeerThatIsStillSendingOverTLS) {
  THTTP2Fixture fx;
  TTestCertificates::Serve(*fx.Server);
  fx.Server->HTTP2Options()->Events()->OnDisconnect = true;
  fx.Start();
  // DATA on stream 0: PROTOCOL_ERROR.
  TPeerProcess peer(PythonPeer("h2_tls_offender.py", {"127.0.0.1", std::to_string(fx.Port), TTestCertificates::Get().CA,
                                                     "00000100000000000078", "2000"}));
  ASSERT_TRUE(peer.WaitForLine("SENT", 30000 * cSlowBuildFactor)) << peer.AllOutput();
  ASSERT_TRUE(WaitUntil([&] { return fx.Events.Disconnects.load() == 1; }, 10000 * cSlowBuildFactor));
  peer.WriteInput("read\n");
  std::optional<std::string> result = peer.WaitForLine("acks=", 30000 * cSlowBuildFactor);
  ASSERT_TRUE(result.has_value()) << peer.AllOutput();
  EXPECT_EQ(*result, "2000 goaway=1 end=closed");
  EXPECT_EQ(peer.Wait(10000), 0) << peer.AllOutput();
}

// A CONNECT that is no RFC 8441 tunnel, a plain one or an extended one that ends its stream, is
// answered 501 and reset (NO_ERROR) at once, never handed to the application: 150 of them
// leave every slot free, and a GET on the same connection is answered.
TEST(HTTP2HostilePeers, ConnectsThatAreNoTunnelAreAnsweredAndFreeTheirSlots) {
  const std::string connect = Hex("02 07") + "CONNECT";
  const std::string authority = Hex("01 09") + "h.example";
  const std::string protocol = Hex("00 09") + ":protocol" + Hex("09") + "websocket";
  struct TRow {
    const char* Name;
    std::string Block;
    uint8_t Flags;
  } rows[] = {
      {"plain CONNECT", connect + authority, 4},
      {"plain CONNECT with :scheme and :path", connect + Hex("86 84") + authority, 4},
      {"extended CONNECT with END_STREAM", connect + protocol + Hex("86 84") + authority, 5},
  };
  constexpr int cConnects = 150;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THTTP2Fixture fx;
    fx.Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
    fx.Server->Specifications()->RFC8441 = true;
    std::atomic<int> handed{0};
    auto answer = fx.Server->OnHTTP2Request;
    fx.Server->OnHTTP2Request = [&](TvrnWSConnection* c, TStringList* h, const TIdBytes& b, Integer s, Integer p,
                                    TStream* ps) {
      if (h->Values(":method") == "CONNECT") ++handed;
      answer(c, h, b, s, p, ps);
    };
    fx.Start();
    TRawPeer peer;
    ASSERT_TRUE(fx.Open(peer));
    std::string connects;
    for (int i = 0; i < cConnects; ++i) connects += HTTP2Frame(1, row.Flags, 1 + 2 * i, row.Block);
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = peer.Send(connects); });
    TvrnHTTP2_HPACK decoder;
    std::map<uint32_t, std::string> status;
    std::set<uint32_t> reset;
    while (static_cast<int>(reset.size()) < cConnects) {
      THTTP2PeerFrame f = ReadHTTP2Frame(peer, static_cast<int>(10000 * cSlowBuildFactor));
      if (f.Type == 0xFF || f.Type == 7) break;
      if (f.Type == 1) status[f.Stream] = H2Status(decoder, f.Payload);
      if (f.Type == 3) {
        EXPECT_EQ(Code(f.Payload, 0), 0u) << "stream " << f.Stream;
        EXPECT_EQ(status[f.Stream], "501") << "stream " << f.Stream;
        reset.insert(f.Stream);
      }
    }
    sender.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(static_cast<int>(reset.size()), cConnects);
    EXPECT_EQ(handed.load(), 0);
    const uint32_t get = 1 + 2 * cConnects;
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 5, get, GetBlock())));
    THTTP2PeerFrame f;
    for (int i = 0; i < 10 && !(f.Type == 0 && f.Stream == get); ++i) {
      f = ReadHTTP2Frame(peer);
      if (f.Type == 1 && f.Stream == get) {
        EXPECT_EQ(H2Status(decoder, f.Payload), "200");
      }
      ASSERT_NE(f.Type, 3) << "refused";
    }
    EXPECT_EQ(f.Payload, "hello /");
  }
}

// An ended connection gives back the bodies queued on it at once, not when the connection
// object itself goes (the next ConnectionsFree tick).
TEST(HTTP2HostilePeers, AnEndedConnectionGivesItsQueuedBodiesBackAtOnce) {
  THTTP2Fixture fx;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(fx.Open(peer, Hex("000400000000")));
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += HTTP2Frame(1, 5, 1 + 2 * i, Hex("82 86 44 0C") + "/big?1048576" + Hex("01 01 68"));
  ASSERT_TRUE(peer.Send(requests));
  TvrnWSConnectionServerPtr connection;
  // Making 20 MiB of bodies takes ThreadSanitizer's build seconds on a busy machine.
  ASSERT_TRUE(WaitUntil(
      [&] {
        connection = fx.Server->GetConnectionByIndex(0);
        return connection && connection->HTTP2FrameWrite()->WriteDataFrames()->Count() == 20;
      },
      10000 * cSlowBuildFactor));
  TvrnHTTP2_Write_Data_Frames* queue = connection->HTTP2FrameWrite()->WriteDataFrames();
  EXPECT_EQ(queue->BufferedBytes(), 20 * 1048576);
  peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return fx.Server->Count() == 0; }, 10000 * cSlowBuildFactor));
  EXPECT_EQ(queue->Count(), 0);
  EXPECT_EQ(queue->BufferedBytes(), 0);
  EXPECT_EQ(connection->HTTP2FrameRead()->Streams()->Count(), 0);
}

// -- Real peers ------------------------------------------------------------------------------

std::string RunPeer(const std::vector<std::string>& aArgs, int* aExit = nullptr, uint32_t aTimeoutMs = 120000) {
  return RunProgram(aArgs, aExit, aTimeoutMs);
}

TEST(HTTP2ServerInterop, NghttpGetAndPostsWithPaddingContinuationAndTrailers) {
  THTTP2Fixture fx;
  fx.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(fx.Port) + "/x";
  int code = -1;
  // Without --no-dep nghttp first sends PRIORITY frames on idle streams.
  std::string out = RunPeer({"nghttp", "-nv", url}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  const auto body = BodyFile(1 << 20, "h2_post_1m");
  const std::string& file = body->Path();
  out = RunPeer({"nghttp", "-v", "-b", "16", "-d", file, url}, &code);
  EXPECT_EQ(code, 0) << out.substr(0, 2000);
  EXPECT_NE(out.find(Sum(1 << 20)), std::string::npos);
  out = RunPeer({"nghttp", "--continuation", "-d", file, url}, &code);
  EXPECT_EQ(code, 0) << out.substr(0, 2000);
  EXPECT_NE(out.find(Sum(1 << 20)), std::string::npos);
  out = RunPeer({"nghttp", "--trailer", "x-check: yes", "-d", file, url}, &code);
  EXPECT_EQ(code, 0) << out.substr(0, 2000);
  EXPECT_NE(out.find(Sum(1 << 20)), std::string::npos);
}

TEST(HTTP2ServerInterop, CurlPriorKnowledgeGetPostAndLargeBody) {
  THTTP2Fixture fx;
  fx.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(fx.Port);
  int code = -1;
  std::string out = RunPeer({"curl", "-s", "--http2-prior-knowledge", base + "/y"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "hello /y");
  const auto body = BodyFile(3 << 20, "h2_post_3m");
  const std::string& file = body->Path();
  out = RunPeer({"curl", "-s", "--http2-prior-knowledge", "--data-binary", "@" + file, base + "/p"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, Sum(3 << 20));
  // 5 MiB answer with the client's default windows.
  out = RunPeer({"curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{size_download} %{http_version}",
             base + "/big?5242880"},
            &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "5242880 2");
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(HTTP2ServerInterop, H2loadCompletesEveryRequest) {
  THTTP2Fixture fx;
  fx.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(fx.Port) + "/z";
  int code = -1;
  // One connection with many requests after a warm-up: finished streams leave nothing behind.
  std::string out = RunPeer({"h2load", "-n", "10000", "-c", "1", "-m", "10", url}, &code);
  EXPECT_NE(out.find("10000 succeeded, 0 failed, 0 errored"), std::string::npos) << out;
  const long before = ResidentKiB();
  // The sanitizer builds serve a fraction of the optimised build's rate; a smaller run there
  // still checks that every request completes.
  const std::string many = std::to_string(100000 / (cSlowBuildFactor * cSlowBuildFactor));
  out = RunPeer({"h2load", "-n", many, "-c", "10", "-m", "10", url}, &code, 280000);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find(many + " succeeded, 0 failed, 0 errored"), std::string::npos) << out;
  out = RunPeer({"h2load", "-n", many, "-c", "1", "-m", "10", url}, &code, 280000);
  EXPECT_NE(out.find(many + " succeeded, 0 failed, 0 errored"), std::string::npos) << out;
#ifndef VRN_ASAN
  // (AddressSanitizer keeps freed memory in quarantine, so resident size says nothing there.)
  EXPECT_LT(ResidentKiB() - before, 32 * 1024) << "resident memory grew";
#else
  (void)before;
#endif
  // RFC default windows (64 KiB) with multiplexed 200 KiB answers: no flow-control error.
  out = RunPeer({"h2load", "-n", "200", "-c", "2", "-m", "4", "-w", "16", "-W", "16",
             "http://127.0.0.1:" + std::to_string(fx.Port) + "/big?204800"},
            &code);
  EXPECT_NE(out.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << out;
}

}  // namespace
}  // namespace vrn::test
