// The frame reader: RFC 6455 and RFC 7692 wire examples, close codes, fragment delivery,
// protocol errors with their close frames, pongs, UTF-8 and the other transports' readers.
#include <gtest/gtest.h>

#include "common/wait_until.h"

#include <algorithm>
#include <thread>
#include <tuple>
#include <vector>

#include "compression_fixtures.h"
#include "memory_connection.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const TBytes cKey = {0x37, 0xfa, 0x21, 0x3d};

// A frame as a peer would send it; masked frames use the key of RFC 6455's examples.
TBytes Frame(Byte aB0, const TBytes& aPayload, bool aMasked) {
  TBytes out{aB0};
  size_t n = aPayload.size();
  Byte mask = aMasked ? 0x80 : 0;
  if (n < 126) {
    out.push_back(static_cast<Byte>(mask | n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {static_cast<Byte>(mask | 126), static_cast<Byte>(n >> 8), static_cast<Byte>(n)});
  } else {
    out.push_back(mask | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<Byte>(static_cast<UInt64>(n) >> (8 * i)));
  }
  if (aMasked) out.insert(out.end(), cKey.begin(), cKey.end());
  for (size_t i = 0; i < n; ++i) out.push_back(aMasked ? aPayload[i] ^ cKey[i % 4] : aPayload[i]);
  return out;
}

TBytes Join(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const TBytes& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TBytes CloseCodeBytes(Integer aCode) { return {static_cast<Byte>(aCode >> 8), static_cast<Byte>(aCode)}; }

// One connection reading what a test feeds it, with its events recorded.
struct TReader {
  explicit TReader(bool aServer = true, TwsFragmentedMessages aMode = frgOnlyBuffer) {
    C = MakeShared<TMemoryConnection>();
    C->Open(aServer);
    C->FragmentedMessages = aMode;
    C->OnMessage = [this](TvrnWSConnection*, const std::string& t) { Texts.push_back(t); };
    C->OnBinary = [this](TvrnWSConnection*, TMemoryStream& d) { Binaries.emplace_back(d.Memory(), d.Memory() + d.Size()); };
    C->OnFragmented = [this](TvrnWSConnection*, TMemoryStream& d, TOpcode op, bool more) {
      Fragments.emplace_back(std::string(d.Memory(), d.Memory() + d.Size()), op, more);
    };
  }
  // Feeds the bytes and runs the read loop; a raised protocol error is kept in Error.
  void Feed(const TBytes& aBytes) {
    C->In().Write(aBytes);
    try {
      C->Pump();
    } catch (const TvrnWSException& e) {
      Error = e.Message();
    }
  }
  // What the connection wrote back, as hex.
  std::string Sent() { return ToHex(C->Out().TakeAll()); }
  void NegotiatePerMessageDeflate(bool aNoContextTakeover = false) {
    auto* pmd = C->Extensions()->PerMessage_Deflate();
    pmd->SetEnabled(true);
    std::string offer = "permessage-deflate";
    if (aNoContextTakeover) offer += C->Server() ? "; client_no_context_takeover" : "; server_no_context_takeover";
    C->Extensions()->DecodeExtensions(offer);
  }

  std::shared_ptr<TMemoryConnection> C;
  std::vector<std::string> Texts;
  std::vector<TBytes> Binaries;
  std::vector<std::tuple<std::string, TOpcode, bool>> Fragments;
  std::string Error;
};

}  // namespace

// RFC 6455 section 5.7.
TEST(FrameReader, RFC6455Examples) {
  TReader client(false);
  client.Feed(Hex("81 05 48 65 6c 6c 6f"));                // unmasked Hello
  client.Feed(Join({Hex("01 03 48 65 6c"), Hex("80 02 6c 6f")}));  // fragmented Hel + lo
  client.Feed(Join({Frame(0x82, TBytes(256, 0xAB), false), Frame(0x82, TBytes(65536, 0xCD), false)}));
  EXPECT_EQ(client.Texts, (std::vector<std::string>{"Hello", "Hello"}));
  ASSERT_EQ(client.Binaries.size(), 2u);
  EXPECT_EQ(client.Binaries[0], TBytes(256, 0xAB));
  EXPECT_EQ(client.Binaries[1], TBytes(65536, 0xCD));
  EXPECT_EQ(client.Error, "");

  TReader server;
  server.Feed(Hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"));  // masked Hello
  EXPECT_EQ(server.Texts, std::vector<std::string>{"Hello"});
  // A ping is answered with a pong carrying its payload; a masked pong (no ping of ours) is
  // taken quietly.
  server.Feed(Frame(0x89, Bytes("Hello"), true));
  EXPECT_EQ(server.Sent(), "8a 05 48 65 6c 6c 6f");
  server.Feed(Hex("8a 85 37 fa 21 3d 7f 9f 4d 51 58"));
  server.Feed(Frame(0x89, Bytes("x"), true));
  EXPECT_EQ(server.Sent(), "8a 01 78");
  server.Feed(Frame(0x89, {}, true));  // an empty ping
  EXPECT_EQ(server.Sent(), "8a 00");
  EXPECT_FALSE(server.C->Disconnected());
  EXPECT_GT(server.C->LastPongTicks(), 0u);
}

TEST(FrameReader, AFrameArrivingOneByteAtATime) {
  TReader server;
  TBytes frame = Hex("81 85 37 fa 21 3d 7f 9f 4d 51 58");
  for (size_t i = 0; i < frame.size(); ++i) {
    EXPECT_TRUE(server.Texts.empty());
    server.Feed({frame[i]});
  }
  EXPECT_EQ(server.Texts, std::vector<std::string>{"Hello"});
  // A long payload split across reads of the transport.
  TBytes big = Frame(0x82, TBytes(100000, 0x5A), true);
  for (size_t i = 0; i < big.size(); i += 7777) server.Feed(TBytes(big.begin() + i, big.begin() + std::min(big.size(), i + 7777)));
  ASSERT_EQ(server.Binaries.size(), 1u);
  EXPECT_EQ(server.Binaries[0], TBytes(100000, 0x5A));
}

// The reader keeps its place wherever the input stops: frames of every header form (empty,
// small, 16-bit and 64-bit lengths, masked and not), with a ping among them, read the same when
// the input is cut at any point.
TEST(FrameReader, InputCutAtAnyPointReadsTheSame) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    TBytes wire = Join({Frame(0x81, {}, server), Frame(0x81, Bytes("Hello"), server), Frame(0x89, Bytes("p"), server),
                        Frame(0x82, TBytes(300, 0xA5), server), Frame(0x82, TBytes(70000, 0x3C), server),
                        Frame(0x81, Bytes("end"), server)});
    for (size_t cut = 0; cut <= wire.size(); cut += cut < 400 ? 1 : 997) {
      SCOPED_TRACE(cut);
      TReader r(server);
      r.Feed(TBytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)));
      r.Feed(TBytes(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end()));
      ASSERT_EQ(r.Error, "");
      ASSERT_EQ(r.Texts, (std::vector<std::string>{"", "Hello", "end"}));
      ASSERT_EQ(r.Binaries, (std::vector<TBytes>{TBytes(300, 0xA5), TBytes(70000, 0x3C)}));
      TBytes pong = r.C->Out().TakeAll();
      ASSERT_EQ(pong.size(), server ? 3u : 7u);
      EXPECT_EQ(pong[0], 0x8A);
    }
  }
}

// A frame whose header is all buffered is taken in one read of the transport, with its payload
// when that is small; the part-by-part reader (for input that has not all arrived) reads the
// same frames alike, in more reads.
TEST(FrameReader, ABufferedHeaderIsReadInOnePass) {
  struct TCase {
    const char* Name;
    bool Server;
    TBytes Wire;
    int InPlaceReads;
    int PartReads;
  };
  const TCase cases[] = {
      {"small masked text", true, Frame(0x81, Bytes("Hello"), true), 1, 2},
      {"small text to a client", false, Frame(0x81, Bytes("Hello"), false), 1, 2},
      {"empty masked ping", true, Frame(0x89, {}, true), 1, 2},
      {"16-bit length, small", true, Frame(0x82, TBytes(300, 0x11), true), 1, 3},
      {"16-bit length text", true, Frame(0x81, TBytes(3000, 'x'), true), 1, 4},
      {"16-bit length, large", true, Frame(0x82, TBytes(3000, 0x22), true), 2, 4},
      {"64-bit length", false, Frame(0x82, TBytes(70000, 0x33), false), 6, 7},
  };
  for (const TCase& c : cases) {
    for (bool inPlace : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (inPlace ? " in place" : " part by part"));
      TReader r(c.Server);
      r.C->InPlaceReads = inPlace;
      r.C->ReadBufferSize = 16384;
      r.Feed(c.Wire);
      EXPECT_EQ(r.Error, "");
      EXPECT_EQ(r.Texts.size() + r.Binaries.size() + (r.C->Out().Available() > 0 ? 1 : 0), 1u);
      EXPECT_EQ(r.C->Reads.load(), inPlace ? c.InPlaceReads : c.PartReads);
      EXPECT_EQ(r.C->RecBytes(), static_cast<Int64>(c.Wire.size()));
    }
  }
}

TEST(FrameReader, FragmentDeliveryModes) {
  TBytes wire = Join({Frame(0x01, Bytes("a"), true), Frame(0x00, Bytes("b"), true), Frame(0x80, Bytes("c"), true)});
  using F = std::tuple<std::string, TOpcode, bool>;

  TReader buffer(true, frgOnlyBuffer);
  buffer.Feed(wire);
  EXPECT_EQ(buffer.Texts, std::vector<std::string>{"abc"});
  EXPECT_TRUE(buffer.Fragments.empty());

  TReader fragments(true, frgOnlyFragmented);
  fragments.Feed(wire);
  EXPECT_TRUE(fragments.Texts.empty());
  EXPECT_EQ(fragments.Fragments, (std::vector<F>{{"a", opText, true}, {"b", opText, true}, {"c", opText, false}}));

  TReader all(true, frgAll);
  all.Feed(wire);
  EXPECT_EQ(all.Fragments, (std::vector<F>{{"a", opText, true}, {"ab", opText, true}, {"abc", opText, false}}));
  EXPECT_EQ(all.Texts, std::vector<std::string>{"abc"});
}

// A control frame between the fragments of a message is answered and changes nothing else.
TEST(FrameReader, PingInsideAFragmentedMessage) {
  TReader server;
  server.Feed(Join({Frame(0x02, Bytes("Hel"), true), Frame(0x89, Bytes("p"), true), Frame(0x80, Bytes("lo"), true)}));
  EXPECT_EQ(server.Sent(), "8a 01 70");
  ASSERT_EQ(server.Binaries.size(), 1u);
  EXPECT_EQ(server.Binaries[0], Bytes("Hello"));
}

// Close frames: a valid code is answered with 1000, an invalid one is a protocol error (1002)
// whether or not a reason follows it. 1012 to 1014 are registered with IANA and so valid.
TEST(FrameReader, CloseCodes) {
  struct TCase {
    Integer Code;
    bool Valid;
  };
  const TCase cases[] = {{0, false},     {999, false},  {1000, true},  {1001, true},  {1003, true},
                         {1004, false},  {1005, false}, {1006, false}, {1007, true},  {1011, true},
                         {1012, true},   {1013, true},  {1014, true},  {1015, false}, {1016, false},
                         {2999, false},  {3000, true},  {4000, true},  {4999, true},  {5000, false},
                         {65535, false}};
  for (const TCase& c : cases) {
    for (bool withReason : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Code << (withReason ? " with reason" : ""));
      TReader server;
      TBytes payload = CloseCodeBytes(c.Code);
      if (withReason) payload = Join({payload, Bytes("bye")});
      server.Feed(Frame(0x88, payload, true));
      EXPECT_EQ(server.Sent(), c.Valid ? "88 02 03 e8" : "88 02 03 ea");
      EXPECT_EQ(server.Error, c.Valid ? "" : "Invalid close code");
      EXPECT_EQ(server.C->CloseCode(), c.Code);
      EXPECT_EQ(server.C->CloseReason(), withReason && c.Valid ? "bye" : "");
      EXPECT_TRUE(server.C->Disconnected());
      EXPECT_EQ(server.C->DisconnectPeerCalls.load(), 1);
    }
  }
  TReader empty;
  empty.Feed(Frame(0x88, {}, true));
  EXPECT_EQ(empty.Sent(), "88 00");  // a close without a code is answered without one
  TReader oneByte;
  oneByte.Feed(Frame(0x88, {0x03}, true));
  EXPECT_EQ(oneByte.Sent(), "88 02 03 ea");
  EXPECT_EQ(oneByte.Error, "Invalid Payload length for close code");
  TReader badReason;
  badReason.Feed(Frame(0x88, Join({CloseCodeBytes(1000), Hex("ff fe")}), true));
  EXPECT_EQ(badReason.Sent(), "88 02 03 ef");
  EXPECT_EQ(badReason.Error, "Invalid UTF8 message");
}

// A peer's close is answered before the transport is dropped whatever CleanDisconnect says:
// that option is about the closes the connection starts itself. The answer carries 1000, or
// no code when the peer's close had none; a client masks it.
TEST(FrameReader, APeersCloseIsAlwaysAnswered) {
  for (bool clean : {true, false}) {
    for (bool server : {true, false}) {
      for (bool withCode : {true, false}) {
        SCOPED_TRACE(testing::Message() << (clean ? "clean" : "unclean") << (server ? " server" : " client")
                                        << (withCode ? " 1001" : " no code"));
        TReader r(server);
        r.C->CleanDisconnect = clean;
        r.Feed(Frame(0x88, withCode ? CloseCodeBytes(1001) : TBytes{}, server));
        EXPECT_EQ(r.Error, "");
        EXPECT_TRUE(r.C->Disconnected());
        EXPECT_EQ(r.C->DisconnectPeerCalls.load(), 1);
        EXPECT_EQ(r.C->CloseCode(), withCode ? 1001 : 0);
        TBytes sent = r.C->Out().TakeAll();
        ASSERT_EQ(sent.size(), (withCode ? 4u : 2u) + (server ? 0 : 4));
        EXPECT_EQ(sent[0], 0x88);
        EXPECT_EQ(sent[1], (server ? 0x00 : 0x80) | (withCode ? 2 : 0));
        if (withCode) {
          TBytes code(sent.end() - 2, sent.end());
          if (!server)
            for (int k = 0; k < 2; ++k) code[k] ^= sent[2 + k];
          EXPECT_EQ(code, CloseCodeBytes(1000));
        }
      }
    }
  }
  // The codes that stand for no code, an abnormal end and a failed TLS handshake never go on the
  // wire (RFC 6455 7.4.1): our own close with one of them is a close frame without a code, by
  // Close and Disconnect alike; any other code goes out as given.
  const struct {
    Integer Code;
    const char* Sent;
  } ownCloses[] = {{1005, "88 00"}, {1006, "88 00"}, {1015, "88 00"}, {1000, "88 02 03 e8"}, {4000, "88 02 0f a0"}};
  for (const auto& c : ownCloses) {
    SCOPED_TRACE(c.Code);
    TReader closed;
    closed.C->Close(c.Code);
    EXPECT_EQ(closed.Sent(), c.Sent);
    TReader disconnected;
    disconnected.C->Disconnect(c.Code);
    EXPECT_EQ(disconnected.Sent(), c.Sent);
  }
}

// Every protocol error closes with its code (a close frame, then the transport is dropped) and
// is raised with its text.
TEST(FrameReader, ProtocolErrors) {
  struct TCase {
    const char* Name;
    bool Server;
    TBytes Input;
    const char* Error;
    Integer Code;
  };
  const TCase cases[] = {
      {"unmasked frame to a server", true, Frame(0x81, Bytes("Hello"), false), "Message is not masked", 1002},
      {"masked frame to a client", false, Frame(0x81, Bytes("Hello"), true), "Message must not be masked", 1002},
      {"reserved opcode", true, Frame(0x83, {}, true), "Invalid Control OptCode", 1002},
      {"reserved control opcode", true, Frame(0x8B, {}, true), "Invalid Control OptCode", 1002},
      {"fragmented ping", true, Frame(0x09, {}, true), "Control Message must not be fragmented", 1002},
      {"ping of 126 bytes", true, Frame(0x89, TBytes(126, 1), true),
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      // Nothing to continue.
      {"continuation first", true, Frame(0x80, Bytes("x"), true),
       "Unfragmented message after continuation frame with FIN", 1002},
      {"continuation after a finished message", true,
       Join({Frame(0x81, Bytes("a"), true), Frame(0x80, Bytes("b"), true)}),
       "Unfragmented message after continuation frame with FIN", 1002},
      // A new message while one is open, also after an interleaved control frame.
      {"text inside a message", true, Join({Frame(0x01, Bytes("a"), true), Frame(0x81, Bytes("b"), true)}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {"text after a ping inside a message", true,
       Join({Frame(0x01, Bytes("a"), true), Frame(0x89, {}, true), Frame(0x81, Bytes("b"), true)}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {"binary after a pong inside a message", true,
       Join({Frame(0x02, Bytes("a"), true), Frame(0x8A, {}, true), Frame(0x82, Bytes("b"), true)}),
       "OpCode error, received opBinary after Continuation not finished", 1002},
      // RSV bits nobody negotiated.
      {"RSV1 without extension", true, Frame(0xC1, Bytes("a"), true),
       "Invalid value of RSV while no Extension Negotiated", 1002},
      {"RSV2", true, Frame(0xA1, Bytes("a"), true), "Invalid value of RSV while no Extension Negotiated", 1002},
      {"RSV3 on a continuation", true, Join({Frame(0x01, Bytes("a"), true), Frame(0x90, Bytes("b"), true)}),
       "Invalid value of RSV while no Extension Negotiated", 1002},
      // The most significant bit of a 64-bit length.
      {"64-bit length with the top bit", true, Hex("82 ff 80 00 00 00 00 00 00 01 37 fa 21 3d"),
       "Invalid payload length", 1002},
      // Larger than the connection's maximum (64 MiB by default).
      {"frame over the maximum", true, Hex("82 ff 00 00 00 00 04 00 00 01 37 fa 21 3d"), "Message too big.", 1009},
      {"text that is not UTF-8", true, Frame(0x81, Hex("ed a0 80"), true), "Invalid UTF8 message", 1007},
  };
  for (const TCase& c : cases)
    for (bool inPlace : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (inPlace ? " in place" : " part by part"));
      TReader r(c.Server);
      r.C->InPlaceReads = inPlace;
      r.Feed(c.Input);
      EXPECT_EQ(r.Error, c.Error);
      EXPECT_TRUE(r.C->Disconnected());
      EXPECT_EQ(r.C->DisconnectPeerCalls.load(), 1);
      TBytes sent = r.C->Out().TakeAll();
      // The close frame is the last thing written (a pong may come before it); a client masks it.
      ASSERT_GE(sent.size(), 4u);
      size_t at = sent.size() - (c.Server ? 4 : 8);
      EXPECT_EQ(sent[at], 0x88);
      TBytes code(sent.end() - 2, sent.end());
      if (!c.Server)
        for (int k = 0; k < 2; ++k) code[k] ^= sent[at + 2 + k];
      EXPECT_EQ(code, CloseCodeBytes(c.Code));
    }
}

TEST(FrameReader, ErrorsWithoutRaisingOrCloseFrame) {
  TReader quiet;
  quiet.C->RaiseDisconnectExceptions = false;
  quiet.Feed(Frame(0x81, Bytes("Hello"), false));
  EXPECT_EQ(quiet.Error, "");
  EXPECT_TRUE(quiet.C->Disconnected());
  EXPECT_EQ(quiet.Sent(), "88 02 03 ea");

  TReader abrupt;
  abrupt.C->CleanDisconnect = false;
  abrupt.Feed(Frame(0x81, Bytes("Hello"), false));
  EXPECT_EQ(abrupt.Error, "Message is not masked");
  EXPECT_EQ(abrupt.Sent(), "");
  EXPECT_EQ(abrupt.C->DisconnectPeerCalls.load(), 1);
}

TEST(FrameReader, MaximumMessageSize) {
  // Fragments add up; the frame that passes the limit closes with 1009.
  TReader r;
  r.C->MaxMessageSize = 10;
  r.Feed(Join({Frame(0x01, TBytes(6, 'a'), true), Frame(0x00, TBytes(4, 'a'), true)}));
  EXPECT_EQ(r.Error, "");
  r.Feed(Frame(0x80, TBytes(1, 'a'), true));
  EXPECT_EQ(r.Error, "Message too big.");
  EXPECT_EQ(r.Sent(), "88 02 03 f1");

  TReader exact;
  exact.C->MaxMessageSize = 10;
  exact.Feed(Frame(0x82, TBytes(10, 1), true));
  EXPECT_EQ(exact.Binaries.size(), 1u);

  // A compressed message counts by its inflated size.
  TReader bomb;
  bomb.C->MaxMessageSize = 1000;
  bomb.NegotiatePerMessageDeflate();
  TvrnWSExtensions sender;
  sender.SetMode(appClient);
  sender.PerMessage_Deflate()->SetEnabled(true);
  sender.DecodeExtensions("permessage-deflate");
  TBytesStream zeros(TBytes(1001, 0));
  sender.WriteStream(zeros);
  bomb.Feed(Frame(0xC2, zeros.Bytes(), true));
  EXPECT_EQ(bomb.Error, "Message too big.");
  EXPECT_EQ(bomb.Sent(), "88 02 03 f1");
}

// A pong that answers no ping of ours is ignored; one that does clears its ping and every
// older one.
TEST(FrameReader, PongsMatchPendingPings) {
  TReader r;
  r.C->Ping("a");
  r.C->Ping("b");
  r.C->Ping("c");
  r.Sent();
  auto pending = [&] {
    std::vector<std::string> texts;
    TvrnThreadListQueuePings::TLocked list(*r.C->GetQueuePingList());
    for (TvrnPing* p : list.Items()) texts.push_back(p->Text);
    return texts;
  };
  r.Feed(Frame(0x8A, Bytes("unsolicited"), true));
  EXPECT_FALSE(r.C->Disconnected());
  EXPECT_EQ(pending(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.C->PongText(), "");
  r.Feed(Frame(0x8A, Bytes("b"), true));
  EXPECT_EQ(pending(), std::vector<std::string>{"c"});
  EXPECT_EQ(r.C->PongText(), "b");
  r.Feed(Frame(0x8A, Bytes("c"), true));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(r.Sent(), "");
}

// Ping with a time-out succeeds only on the pong of that ping, not on an earlier one with
// the same text.
TEST(FrameReader, PingWithTimeOutWaitsForItsOwnPong) {
  TMemoryLink link;
  std::thread peer([&] {
    EXPECT_TRUE(vrn::test::WaitUntil([&] { return link.Client->In().Available() > 0; }));
    link.Client->Pump();  // answers the ping
    link.Server->Pump();  // reads the pong
  });
  EXPECT_TRUE(link.Server->Ping("hb", 10000));
  peer.join();
  EXPECT_EQ(link.Server->PongText(), "hb");
  // Nobody answers this one.
  EXPECT_FALSE(link.Server->Ping("hb", 50));
}

TEST(FrameReader, MaskCopyMasksEveryLengthAndTellsPlainASCII) {
  const Byte key[4] = {0x12, 0x34, 0x56, 0xF8};  // its last byte makes every fourth one non-ASCII
  for (size_t size = 0; size <= 19; ++size) {
    SCOPED_TRACE(size);
    TBytes source(size);
    for (size_t i = 0; i < size; ++i) source[i] = static_cast<Byte>('a' + i);
    TBytes masked(size + 1, 0xEE);
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) ascii = ascii && ((source[i] ^ key[i & 3]) & 0x80) == 0;
    EXPECT_EQ(TvrnWSConnection_Base_Net::MaskCopy(masked.data(), source.data(), size, key), ascii);
    for (size_t i = 0; i < size; ++i) EXPECT_EQ(masked[i], source[i] ^ key[i & 3]) << i;
    EXPECT_EQ(masked[size], 0xEE);  // nothing written past the end
    TBytes copied(size);
    EXPECT_TRUE(TvrnWSConnection_Base_Net::MaskCopy(copied.data(), source.data(), size, nullptr));
    EXPECT_EQ(copied, source);
  }
  // A byte with its high bit set anywhere, in a word, a half word or the tail, is seen.
  for (size_t at : {0u, 7u, 9u, 12u}) {
    TBytes text(13, 'x');
    text[at] = 0xC3;
    TBytes out(13);
    EXPECT_FALSE(TvrnWSConnection_Base_Net::MaskCopy(out.data(), text.data(), text.size(), nullptr)) << at;
  }
}

TEST(FrameReader, UTF8Validation) {
  struct TCase {
    const char* Name;
    TBytes Payload;
    bool Valid;
  };
  const TCase cases[] = {
      {"ASCII", Bytes("Hello, world"), true},
      {"two, three and four bytes", Hex("c2 a9 e2 82 ac f0 9f 98 80 f4 8f bf bf"), true},
      {"empty", {}, true},
      {"encoded surrogate", Hex("ed a0 80"), false},
      {"overlong slash", Hex("c0 af"), false},
      {"overlong three bytes", Hex("e0 80 af"), false},
      {"above U+10FFFF", Hex("f4 90 80 80"), false},
      {"F5 lead", Hex("f5 80 80 80"), false},
      {"lone continuation", Hex("80"), false},
      {"cut sequence", Hex("e2 82"), false},
      // A lone trailing F4 is invalid like any cut sequence.
      {"lone trailing F4", Hex("61 62 63 f4"), false},
      {"F4 cut after one byte", Hex("61 f4 80"), false},
      {"ASCII block then invalid", Join({Bytes("12345678"), Hex("ff")}), false},
      // Four to eight bytes are looked at in two overlapping words first.
      {"short ASCII", Bytes("1234567"), true},
      {"short, two bytes", Hex("31 32 c2 a9 33"), true},
      {"short, continuation in the second word", Hex("61 62 63 64 80 65 66 67"), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TvrnWSConnection_Base_Net::IsValidUTF8(c.Payload.data(), c.Payload.size()), c.Valid);
    TReader r;
    r.C->ValidateUTF8 = true;
    r.Feed(Frame(0x81, c.Payload, true));
    if (c.Valid) {
      EXPECT_EQ(r.Texts, std::vector<std::string>{std::string(c.Payload.begin(), c.Payload.end())});
    } else {
      EXPECT_TRUE(r.Texts.empty());
      EXPECT_EQ(r.Error, "Invalid UTF8 message");
      EXPECT_EQ(r.Sent(), "88 02 03 ef");
    }
  }
  // Without validation a text that does not decode closes with 1007 all the same, one that ends
  // in F4 too. Alike whether the frame is read in place or part by part.
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "part by part");
    TReader off;
    off.C->InPlaceReads = inPlace;
    off.Feed(Frame(0x81, Hex("ed a0 80"), true));
    EXPECT_EQ(off.Error, "Invalid UTF8 message");
    TReader f4;
    f4.C->InPlaceReads = inPlace;
    f4.Feed(Join({Frame(0x81, Hex("61 62 63 f4"), true), Frame(0x81, Bytes("next"), true)}));
    EXPECT_EQ(f4.Error, "Invalid UTF8 message");
    EXPECT_TRUE(f4.Texts.empty());
  }
}

// A text whose last character is cut short is not UTF-8: the connection fails with 1007 and
// nothing of the message (nor anything after it) reaches the application, however the message
// came: in one frame read in place or part by part, in fragments, or compressed. ValidateUTF8
// is left off, as the servers and the client have it by default.
TEST(FrameReader, TextEndingInACutSequenceFailsTheConnection) {
  struct TCase {
    const char* Name;
    TBytes Text;
    bool Valid;
  };
  const TCase cases[] = {
      {"ends in F4", Hex("6f 6b f4"), false},
      {"ends in E2 82", Hex("6f 6b e2 82"), false},
      {"ends in F0 9F 98", Hex("6f 6b f0 9f 98"), false},
      {"ends in C3", Hex("6f 6b c3"), false},
      {"bad byte in the middle", Hex("6f c3 6b"), false},
      {"ends in a whole euro sign", Hex("6f 6b e2 82 ac"), true},
  };
  enum TWay { wayInPlace, wayPartByPart, wayFragmented, wayCompressed };
  for (TWay way : {wayInPlace, wayPartByPart, wayFragmented, wayCompressed}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Name << ", way " << way);
      TReader r;
      ASSERT_FALSE(r.C->ValidateUTF8);
      r.C->InPlaceReads = way != wayPartByPart;
      TBytes wire;
      switch (way) {
        case wayInPlace:
        case wayPartByPart: wire = Frame(0x81, c.Text, true); break;
        // The cut falls inside the last character: the fragments are only checked joined.
        case wayFragmented:
          wire = Join({Frame(0x01, TBytes(c.Text.begin(), c.Text.begin() + 3), true),
                       Frame(0x80, TBytes(c.Text.begin() + 3, c.Text.end()), true)});
          break;
        case wayCompressed:
          r.NegotiatePerMessageDeflate();
          wire = Frame(0xC1, ReferenceDeflate(c.Text), true);
          break;
      }
      r.Feed(Join({wire, Frame(0x81, Bytes("next"), true)}));
      if (c.Valid) {
        EXPECT_EQ(r.Error, "");
        EXPECT_EQ(r.Texts, (std::vector<std::string>{std::string(c.Text.begin(), c.Text.end()), "next"}));
      } else {
        EXPECT_EQ(r.Error, "Invalid UTF8 message");
        EXPECT_TRUE(r.Texts.empty());
        EXPECT_EQ(r.Sent(), "88 02 03 ef");
        EXPECT_TRUE(r.C->Disconnected());
      }
    }
  }
}

// RFC 7692 section 7.2.3, read by a client from a server.
TEST(FrameReader, PerMessageDeflateExamples) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Frames;
    std::vector<std::string> Texts;
  };
  const TCase cases[] = {
      {"one compressed block", {"c1 07 f2 48 cd c9 c9 07 00"}, {"Hello"}},
      {"fragmented", {"41 03 f2 48 cd 80 04 c9 c9 07 00"}, {"Hello"}},
      {"shared window", {"c1 07 f2 48 cd c9 c9 07 00", "c1 05 f2 00 11 00 00"}, {"Hello", "Hello"}},
      {"stored block", {"c1 0b 00 05 00 fa ff 48 65 6c 6c 6f 00"}, {"Hello"}},
      {"final block", {"c1 08 f3 48 cd c9 c9 07 00 00"}, {"Hello"}},
      {"two blocks", {"c1 0d f2 48 05 00 00 00 ff ff ca c9 c9 07 00"}, {"Hello"}},
      {"uncompressed message", {"81 05 48 65 6c 6c 6f"}, {"Hello"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TReader r(false);
    r.NegotiatePerMessageDeflate();
    for (const std::string& f : c.Frames) r.Feed(Hex(f));
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Texts, c.Texts);
  }
}

// RSV1 belongs to a message's first frame; control frames in between do not change it, and
// RSV1 on a continuation or control frame is a protocol error.
TEST(FrameReader, CompressedMessageAcrossControlFrames) {
  TReader r(false);
  r.NegotiatePerMessageDeflate();
  r.Feed(Join({Hex("41 03 f2 48 cd"), Hex("89 00"), Hex("80 04 c9 c9 07 00")}));
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Texts, std::vector<std::string>{"Hello"});

  for (const char* wire : {"41 03 f2 48 cd c0 04 c9 c9 07 00", "c9 00"}) {
    SCOPED_TRACE(wire);
    TReader bad(false);
    bad.NegotiatePerMessageDeflate();
    bad.Feed(Hex(wire));
    EXPECT_EQ(bad.Error, "Invalid value of RSV while no Extension Negotiated");
  }
  TReader rsv2(false);
  rsv2.NegotiatePerMessageDeflate();
  rsv2.Feed(Hex("e1 07 f2 48 cd c9 c9 07 00"));
  EXPECT_EQ(rsv2.Error, "Invalid value of RSV while no Extension Negotiated");

  TReader corrupt(false);
  corrupt.NegotiatePerMessageDeflate();
  corrupt.Feed(Hex("c1 03 ff ff ff"));
  EXPECT_EQ(corrupt.Error, "Error Deflating Frame.");
}

// A compressed message in the fragment modes is one deflate stream: it is delivered once, whole.
TEST(FrameReader, CompressedMessageInFragmentModes) {
  using F = std::tuple<std::string, TOpcode, bool>;
  TReader fragments(false, frgOnlyFragmented);
  fragments.NegotiatePerMessageDeflate();
  fragments.Feed(Hex("41 03 f2 48 cd 80 04 c9 c9 07 00"));
  EXPECT_EQ(fragments.Fragments, (std::vector<F>{F{"Hello", opText, false}}));
  EXPECT_TRUE(fragments.Texts.empty());

  TReader all(false, frgAll);
  all.NegotiatePerMessageDeflate();
  all.Feed(Hex("41 03 f2 48 cd 80 04 c9 c9 07 00"));
  EXPECT_EQ(all.Fragments, (std::vector<F>{F{"Hello", opText, false}}));
  EXPECT_EQ(all.Texts, std::vector<std::string>{"Hello"});
}

TEST(FrameReader, Hixie76) {
  TReader r;
  r.C->SetTransport(trpHixie76);
  r.C->Specification = spHixie76;
  r.Feed(Join({Hex("00"), Bytes("hi"), Hex("ff 00 ff")}));
  EXPECT_EQ(r.Texts, (std::vector<std::string>{"hi", ""}));
  // The close is answered; its second byte may come in a later read.
  r.Feed(Hex("ff"));
  EXPECT_EQ(r.Sent(), "");
  r.Feed(Hex("00"));
  EXPECT_EQ(r.Sent(), "ff 00");
  EXPECT_FALSE(r.C->Disconnected());
}

TEST(FrameReader, RawTCPMessageEnds) {
  TReader none;
  none.C->SetTransport(trpTCP);
  none.Feed(Bytes("abc"));
  EXPECT_EQ(none.Binaries, std::vector<TBytes>{Bytes("abc")});

  TReader all;
  all.C->SetTransport(trpTCP);
  all.C->TCPEndOfFrameScanBuffer = eofScanAllBytes;
  all.C->AddTCPEndOfFrame(0x0D);
  all.C->AddTCPEndOfFrame(0x0A);
  all.Feed(Hex("61 0d 0a 62 0d 0a 63"));
  EXPECT_EQ(all.Binaries, (std::vector<TBytes>{Hex("61 0d 0a"), Hex("62 0d 0a")}));
  all.Feed(Hex("0d"));
  all.Feed(Hex("0a"));  // a marker split over two reads is found here
  EXPECT_EQ(all.Binaries.back(), Hex("63 0d 0a"));

  TReader latest;
  latest.C->SetTransport(trpTCP);
  latest.C->TCPEndOfFrameScanBuffer = eofScanLatestBytes;
  latest.C->AddTCPEndOfFrame(0x0A);
  latest.Feed(Hex("61 62"));
  EXPECT_TRUE(latest.Binaries.empty());
  latest.Feed(Hex("63 0a"));
  EXPECT_EQ(latest.Binaries, std::vector<TBytes>{Hex("61 62 63 0a")});

  TReader big;
  big.C->SetTransport(trpTCP);
  big.C->MaxMessageSize = 4;
  big.C->TCPEndOfFrameScanBuffer = eofScanAllBytes;
  big.C->AddTCPEndOfFrame(0x0A);
  big.Feed(Bytes("12345"));
  EXPECT_EQ(big.Error, "Message too big.");
}
