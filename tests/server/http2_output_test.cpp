// What an HTTP/2 connection holds for its peer, against the connection's bound on what waits to
// be sent (MaxQueuedOutput), on the run's engine: a file many times the bound goes whole to a
// client with a window of a gigabyte, read as the socket takes it; a client that reads nothing
// is still ended; an RFC 8441 tunnel whose peer keeps its window shut is held back (granted no
// window) while its echoes wait, and goes on once it opens it; what the application writes past
// the bound to such a peer ends the connection with the reason in the error event; and a tunnel
// that reads, sending more than a turn a message and more than the bound in all, is left alone.
// Many replies made in memory, asked for at once, go whole to a client that reads whatever its
// windows (its requests wait while much is held for it), and a client that asks for them and
// reads nothing is still ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/process_status.h"
#include "common/peer_process.h"
#include "common/run_program.h"
#include "common/temp_file.h"
#include "common/wait_until.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

// Octet i of every body here (the Node peer checks the same).
char OutputOctet(size_t aIndex) { return static_cast<char>((aIndex * 7 + aIndex / 4099) % 251); }

const std::string cOutputPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

std::string OutputU32(uint32_t aValue) {
  std::string out;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((aValue >> (8 * i)) & 0xFF);
  return out;
}

std::string OutputWindowUpdate(uint32_t aStream, uint32_t aIncrement) {
  return HTTP2Frame(8, 0, aStream, OutputU32(aIncrement));
}

// SETTINGS_INITIAL_WINDOW_SIZE aValue, as a SETTINGS payload.
std::string OutputInitialWindow(uint32_t aValue) { return std::string("\x00\x04", 2) + OutputU32(aValue); }

// A raw HTTP/2 client speaking flow control by hand: what it sends on stream 1 keeps within the
// windows the server grants, what it gets there it grants back at once (when Grant), and
// PING/ACK tells it whether the server has granted all it is going to for what was sent.
class TOutputH2Client {
 public:
  explicit TOutputH2Client(Word aPort, const std::string& aSettings = "") {
    Alive = FPeer.Connect(aPort);
    // Its small frames (PING, WINDOW_UPDATE) go at once, not behind the DATA's acknowledgement.
    FPeer.SetNoDelay();
    Alive = Alive && FPeer.Send(cOutputPreface + HTTP2Frame(4, 0, 0, aSettings));
  }
  TRawPeer& Peer() { return FPeer; }
  bool Send(const std::string& aBytes) { return Alive && (Alive = FPeer.Send(aBytes)); }

  // Reads the frames that arrive within aWaitMs (0: those already there), or until a frame of
  // type aUntil came.
  void Pump(int aWaitMs, int aUntil = -1) {
    const uint64_t until = GetTickCount64() + static_cast<uint64_t>(std::max(aWaitMs, 0));
    for (;;) {
      while (TakeFrame())
        if (FLastType == aUntil) return;
      const uint64_t now = GetTickCount64();
      if (!Alive || now >= until) {
        if (aWaitMs > 0 || !Alive) return;
      }
      pollfd p{FPeer.Fd(), POLLIN, 0};
      if (::poll(&p, 1, now >= until ? 0 : static_cast<int>(until - now)) <= 0) return;
      char buf[65536];
      const ssize_t n = ::recv(FPeer.Fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        Alive = false;
        return;
      }
      FIn.append(buf, static_cast<size_t>(n));
    }
  }

  // The extended CONNECT of RFC 8441 for /chat on stream 1: true once it was answered 200.
  bool OpenTunnel() {
    const std::string lit = std::string("\x00", 1);
    const std::string block = std::string("\x02\x07", 2) + "CONNECT" + lit + "\x09" + ":protocol" + "\x09" +
                              "websocket" + "\x86\x04\x05" + "/chat" + "\x01\x01" + "h";
    if (!Send(HTTP2Frame(1, 4, 1, block))) return false;
    const uint64_t until = GetTickCount64() + 10000;
    while (Alive && !Answered && GetTickCount64() < until) Pump(100, 1);
    return Answered;
  }

  // Queues aBytes for stream 1; Flush sends them.
  void Queue(const std::string& aBytes) { FOut += aBytes; }
  bool Unsent() const { return !FOut.empty(); }
  // Sends what is queued for stream 1 as the windows allow: true once all of it went. False when
  // the server holds it back (the windows are shut, and a PING sent then was answered with no
  // grant before it) or the connection ended; what is left goes with a later Flush.
  bool Flush() {
    while (!FOut.empty()) {
      if (!Alive || Ended()) return false;
      const Int64 n = std::min<Int64>({16384, ConnectionWindow, StreamWindow, Int64(FOut.size())});
      if (n > 0) {
        if (!Send(HTTP2Frame(0, 0, 1, FOut.substr(0, static_cast<size_t>(n))))) return false;
        FOut.erase(0, static_cast<size_t>(n));
        ConnectionWindow -= n;
        StreamWindow -= n;
        Pump(0);
        continue;
      }
      // Whatever the server grants for what it has read goes out before its answer to a PING
      // that comes after it.
      const uint64_t grants = Grants;
      if (!Send(HTTP2Frame(6, 0, 0, OutputU32(++FPings) + "ping"))) return false;
      FPingAck = false;
      const uint64_t until = GetTickCount64() + 20000;
      while (Alive && !FPingAck && GetTickCount64() < until) Pump(100, 6);
      if (!FPingAck || (Grants == grants && (ConnectionWindow <= 0 || StreamWindow <= 0))) return false;
    }
    return true;
  }

  bool Ended() const { return GoAwayCode >= 0 || ResetCode >= 0; }

  // Server WebSocket frames taken off the tunnel's input: opcode and payload of the next whole
  // one, false when none is whole yet.
  bool NextMessage(uint8_t& aOpCode, std::string& aPayload) {
    if (FTunnel.size() < 2) return false;
    uint64_t n = static_cast<uint8_t>(FTunnel[1]) & 0x7F;
    size_t head = 2;
    if (n >= 126) {
      const size_t width = n == 126 ? 2 : 8;
      if (FTunnel.size() < 2 + width) return false;
      n = 0;
      for (size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<uint8_t>(FTunnel[2 + i]);
      head += width;
    }
    if (FTunnel.size() < head + n) return false;
    aOpCode = static_cast<uint8_t>(FTunnel[0]) & 0x0F;
    aPayload = FTunnel.substr(head, n);
    FTunnel.erase(0, head + n);
    return true;
  }

  bool Alive = false;
  bool Answered = false;
  // Grant back what comes on stream 1 (a client that reads).
  bool Grant = true;
  // Our send windows (the server's SETTINGS may change the stream's).
  Int64 ConnectionWindow = 65535;
  Int64 StreamWindow = 65535;
  uint64_t Grants = 0;
  int GoAwayCode = -1;
  int ResetCode = -1;

 private:
  // One whole frame off the input, handled; false when none is whole.
  bool TakeFrame() {
    if (FIn.size() < 9) return false;
    const size_t len = (size_t(uint8_t(FIn[0])) << 16) | (size_t(uint8_t(FIn[1])) << 8) | uint8_t(FIn[2]);
    if (FIn.size() < 9 + len) return false;
    const uint8_t type = uint8_t(FIn[3]), flags = uint8_t(FIn[4]);
    const uint32_t stream = Code(FIn, 5) & 0x7FFFFFFF;
    const std::string payload = FIn.substr(9, len);
    FIn.erase(0, 9 + len);
    FLastType = type;
    switch (type) {
      case 0:
        if (stream == 1) FTunnel += payload;
        if (Grant && len > 0) Send(OutputWindowUpdate(0, uint32_t(len)) + OutputWindowUpdate(1, uint32_t(len)));
        break;
      case 1:
        if (stream == 1) Answered = true;
        break;
      case 3: ResetCode = static_cast<int>(Code(payload, 0)); break;
      case 4:
        if (!(flags & 1)) {
          for (size_t at = 0; at + 6 <= payload.size(); at += 6)
            if (payload[at] == 0 && payload[at + 1] == 4) StreamWindow += Int64(Code(payload, at + 2)) - 65535;
          Send(HTTP2Frame(4, 1, 0, ""));
        }
        break;
      case 6:
        if (flags & 1) FPingAck = true;
        break;
      case 7: GoAwayCode = static_cast<int>(Code(payload, 4)); break;
      case 8:
        ++Grants;
        if (stream == 0) ConnectionWindow += Code(payload, 0) & 0x7FFFFFFF;
        else if (stream == 1) StreamWindow += Code(payload, 0) & 0x7FFFFFFF;
        break;
      default: break;
    }
    return true;
  }
  static uint32_t Code(const std::string& aBytes, size_t aAt) {
    return (uint32_t(uint8_t(aBytes[aAt])) << 24) | (uint32_t(uint8_t(aBytes[aAt + 1])) << 16) |
           (uint32_t(uint8_t(aBytes[aAt + 2])) << 8) | uint8_t(aBytes[aAt + 3]);
  }

  TRawPeer FPeer;
  std::string FIn;
  std::string FOut;
  std::string FTunnel;
  int FLastType = -1;
  uint32_t FPings = 0;
  bool FPingAck = false;
};

// The echo server with RFC 8441 tunnels on, its bound on what waits to be sent set low and its
// window time-out long.
struct TOutputTunnelServer : TServerFixture {
  static constexpr Int64 cBound = Int64(4) << 20;
  TOutputTunnelServer() {
    Server->HTTP2Options()->Enabled = true;
    Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
    Server->HTTP2Options()->WindowTimeOut = 120000;
    Server->Specifications()->RFC8441 = true;
    Server->Options()->MaxQueuedOutput = cBound;
  }
};

// A binary message of aSize octets whose content tells its number aIndex.
std::string OutputMessage(size_t aSize, size_t aIndex) {
  std::string m(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) m[i] = OutputOctet(i + aIndex * 1000);
  return m;
}

// The servers of the many-replies tests: both classes that speak HTTP/2 answer every GET with
// aReply, made in memory (the HTTP server's ContentText, the WebSocket server's
// DoSendHTTP2ResponseText); MaxMessageSize 16 KiB makes their bound on what waits to be sent
// 1,064,960 octets.
constexpr Int64 cRepliesMaxMessage = 16384;

Int64 RepliesBound() {
  TvrnWSOptionsServer options;
  options.MaxMessageSize = cRepliesMaxMessage;
  return options.QueuedOutputBound();
}

template <class TFixture>
void ServeRepliesMadeInMemory(TFixture& aFixture, const std::string& aReply, bool aTLS) {
  aFixture.Server->HTTP2Options()->Enabled = true;
  aFixture.Server->Options()->MaxMessageSize = cRepliesMaxMessage;
  if constexpr (std::is_same_v<TFixture, TWSHTTPServerFixture>) {
    aFixture.Server->OnCommandGet = [&aReply](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* aResponse) {
      aResponse->ContentText = aReply;
      aResponse->SetContentType("text/plain");
    };
  } else {
    aFixture.Server->OnHTTP2Request = [&aReply](TvrnWSConnection* c, TStringList*, const TIdBytes&, Integer aStream,
                                                Integer, TStream*) {
      static_cast<TvrnWSConnection_Base_HTTP2*>(c)->DoSendHTTP2ResponseText(aReply, "text/plain", nullptr, aStream);
    };
  }
  if (aTLS) {
    TTestCertificates::Serve(*aFixture.Server);
  }
  aFixture.Start();
}

}  // namespace

// h2load asks for 100 replies of 100 KB made in memory on one connection, all at once (ten times
// the bound in all), with the RFC's default windows of 64 KiB and with its own of a gigabyte, in
// the clear and over TLS, of the HTTP server and of the WebSocket server: every reply whole, no
// error, and the server's heap within the bound and a margin, as the requests past half the
// bound wait for the client to read what it was sent.
TEST(HTTP2Output, ManyRepliesMadeInMemoryGoWholeToAReader) {
  constexpr size_t cReply = 100000;
  constexpr int cReplies = 100;
  const std::string reply(cReply, 'r');
  const Int64 bound = RepliesBound();
  struct TRow {
    const char* Name;
    bool HTTPServer;
    bool TLS;
    bool RFCWindows;
  };
  const TRow rows[] = {
      {"HTTP server, cleartext, RFC windows", true, false, true},
      {"HTTP server, cleartext, windows of a gigabyte", true, false, false},
      {"HTTP server, TLS, RFC windows", true, true, true},
      {"HTTP server, TLS, windows of a gigabyte", true, true, false},
      {"WebSocket server, cleartext, RFC windows", false, false, true},
      {"WebSocket server, TLS, windows of a gigabyte", false, true, false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TWSHTTPServerFixture http;
    TServerFixture ws;
    TServerEvents& events = row.HTTPServer ? http.Events : ws.Events;
    Word port = 0;
    if (row.HTTPServer) {
      ServeRepliesMadeInMemory(http, reply, row.TLS);
      port = http.Port;
    } else {
      ServeRepliesMadeInMemory(ws, reply, row.TLS);
      port = ws.Port;
    }
    std::vector<std::string> args = {"h2load", "-n", std::to_string(cReplies), "-c", "1", "-m", std::to_string(cReplies)};
    if (row.RFCWindows) args.insert(args.end(), {"-w", "16", "-W", "16"});
    args.push_back((row.TLS ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port) + "/gen");
    THeapPeakWatch heap;
    int code = -1;
    const std::string out = RunProgram(args, &code, 120000 * cSlowBuildFactor);
    const size_t most = heap.Stop();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(std::to_string(cReplies) + " succeeded, 0 failed, 0 errored"), std::string::npos)
        << out << events.Errors();
    EXPECT_NE(out.find("(" + std::to_string(cReplies * cReply) + ") data"), std::string::npos) << out;
    EXPECT_EQ(events.Errors(), "");
    EXPECT_LT(most, size_t(bound) + (size_t(4) << 20)) << most << " octets more on the heap";
  }
}

// A client that asks for 100 of those replies at once and reads nothing is still ended, its
// connection holding little more than the bound meanwhile: with the RFC's windows by the window
// time-out (the connection's window stays shut), with windows of a gigabyte by the write time-out
// (its socket takes nothing more).
TEST(HTTP2Output, ManyRequestsOfAPeerThatReadsNothingStillEndIt) {
  const std::string reply(100000, 'r');
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "windows of a gigabyte" : "RFC windows");
    TWSHTTPServerFixture f;
    f.Server->HTTP2Options()->WindowTimeOut = 1000;
    f.Server->Options()->WriteTimeOut = 1000;
    std::atomic<int> ended{0};
    f.Server->HTTP2Options()->Events()->OnDisconnect = true;
    f.Server->OnDisconnect = [&](TvrnWSConnection*, Integer) { ++ended; };
    ServeRepliesMadeInMemory(f, reply, false);
    THeapPeakWatch heap;
    TOutputH2Client client(f.Port, wide ? OutputInitialWindow(0x40000000) : "");
    client.Grant = false;
    int small = 16 * 1024;
    ::setsockopt(client.Peer().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string requests = wide ? OutputWindowUpdate(0, 0x40000000) : "";
    for (uint32_t id = 1; id < 200; id += 2) requests += HTTP2Frame(1, 5, id, std::string("\x82\x86\x84\x01\x01h", 6));
    ASSERT_TRUE(client.Send(requests));
    EXPECT_TRUE(WaitUntil([&] { return ended.load() > 0; }, 30000 * cSlowBuildFactor)) << "never ended";
    EXPECT_LT(heap.Stop(), size_t(RepliesBound()) + (size_t(4) << 20));
  }
}

// A client with a window of a gigabyte fetches a document-root file six times the bound, in the
// clear and over TLS: whole, and the server's heap never near the file (it is read as the socket
// takes it, not as far as the window would let it). A raw client with the same window that reads
// nothing is ended by the write time-out, its connection holding no more than the bound meanwhile.
TEST(HTTP2Output, AWideWindowGetsAFileManyTimesTheBoundWhole) {
  constexpr Int64 cBound = Int64(4) << 20;
  constexpr size_t cFile = size_t(24) << 20;
  const TTempFile file("h2_wide_window", cFile, OutputOctet);
  const size_t slash = file.Path().rfind('/');
  const std::string path = file.Path().substr(slash);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "cleartext");
    TWSHTTPServerFixture f;
    f.Server->HTTP2Options()->Enabled = true;
    f.Server->SetDocumentRoot(file.Path().substr(0, slash));
    f.Server->Options()->MaxQueuedOutput = cBound;
    f.Server->Options()->WriteTimeOut = 1000;
    std::atomic<int> ended{0};
    f.Server->HTTP2Options()->Events()->OnDisconnect = true;
    f.Server->OnDisconnect = [&](TvrnWSConnection*, Integer) { ++ended; };
    if (tls) {
      TTestCertificates::Serve(*f.Server);
    }
    f.Start();
    const std::string url = (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(f.Port) + path;
    {
      THeapPeakWatch heap;
      TPeerProcess peer(NodePeer("h2_download.js", {url, "30", std::to_string(cFile)}));
      const std::optional<std::string> got = peer.WaitForLine("GOT ", 120000 * cSlowBuildFactor);
      const size_t most = heap.Stop();
      ASSERT_TRUE(got.has_value()) << peer.AllOutput();
      EXPECT_EQ(*got, std::to_string(cFile) + " whole") << peer.Output() << f.Events.Errors();
      EXPECT_NE(peer.Output().find("STATUS 200"), std::string::npos) << peer.Output();
      EXPECT_LT(most, size_t(cBound) + (size_t(16) << 20)) << most << " octets more on the heap";
      EXPECT_EQ(f.Events.Errors(), "");
    }
    if (tls) continue;
    // The same window, and nothing read.
    THeapPeakWatch heap;
    const int before = ended.load();
    TOutputH2Client client(f.Port, OutputInitialWindow(0x40000000));
    int small = 16 * 1024;
    ::setsockopt(client.Peer().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string get = std::string("\x82\x86\x04", 3) + static_cast<char>(path.size()) + path + "\x01\x01h";
    ASSERT_TRUE(client.Send(OutputWindowUpdate(0, 0x40000000) + HTTP2Frame(1, 5, 1, get)));
    EXPECT_TRUE(WaitUntil([&] { return ended.load() > before; }, 30000 * cSlowBuildFactor)) << "never ended";
    EXPECT_LT(heap.Stop(), size_t(cBound) + (size_t(16) << 20));
  }
}

// A tunnel whose client announces a window of 0 and sends 1 MiB messages: once the echoes it
// does not let through hold half the bound the server grants it no more window, so it cannot
// send on (long before the window time-out) and the server holds little more than that. When
// it opens its window the echoes go out, the grants come again, and every message comes back
// whole.
TEST(HTTP2Output, AShutTunnelIsHeldBackUntilItsEchoesGoOut) {
  constexpr size_t cMessage = size_t(1) << 20;
  constexpr size_t cMessages = 16;
  TOutputTunnelServer f;
  f.Start();
  std::vector<std::string> messages, frames;
  for (size_t i = 0; i < cMessages; ++i) {
    messages.push_back(OutputMessage(cMessage, i));
    frames.push_back(ClientFrame(2, messages.back()));
  }
  THeapPeakWatch heap;
  TOutputH2Client client(f.Port, OutputInitialWindow(0));
  client.Grant = false;
  ASSERT_TRUE(client.OpenTunnel());
  // Queued one after the other, each once the one before went; held back on the way.
  size_t queued = 0;
  bool held = false;
  while (queued < cMessages && !held) {
    client.Queue(frames[queued++]);
    held = !client.Flush();
  }
  ASSERT_TRUE(client.Alive);
  ASSERT_FALSE(client.Ended()) << client.GoAwayCode << " " << client.ResetCode;
  EXPECT_TRUE(held) << "every message went with the window shut";
  // Two echoes hold half the bound: the third message is the one held back.
  EXPECT_LT(queued, 5u) << "messages sent with the window shut";
  const size_t most = heap.Stop();
  EXPECT_LT(most, size_t(TOutputTunnelServer::cBound) + (size_t(8) << 20)) << most << " octets more on the heap";
  // The client opens its window: everything goes through.
  ASSERT_TRUE(client.Send(OutputWindowUpdate(0, 0x40000000) + OutputWindowUpdate(1, 0x40000000)));
  size_t echoed = 0;
  uint8_t op = 0;
  std::string payload;
  const uint64_t until = GetTickCount64() + 60000 * cSlowBuildFactor;
  while (echoed < cMessages && client.Alive && !client.Ended() && GetTickCount64() < until) {
    while (client.NextMessage(op, payload)) {
      EXPECT_EQ(op, 2);
      EXPECT_TRUE(echoed < cMessages && payload == messages[echoed]) << "echo " << echoed;
      ++echoed;
    }
    // What was held back goes on as the grants come, then the rest.
    if (client.Flush() && queued < cMessages) {
      client.Queue(frames[queued++]);
      continue;
    }
    client.Pump(100);
  }
  EXPECT_EQ(echoed, cMessages);
  EXPECT_FALSE(client.Ended());
  EXPECT_EQ(f.Events.Errors(), "");
}

// The application writes 20 messages of 1 MiB, with nothing asked, to a tunnel whose client
// keeps its window shut: past the bound the connection ends as one whose peer does not read
// (the tunnel's stream reset, then GOAWAY ENHANCE_YOUR_CALM), the reason in the error event,
// the server's heap within the bound.
TEST(HTTP2Output, WritesPastTheBoundToAShutTunnelEndIt) {
  TOutputTunnelServer f;
  const std::string big(size_t(1) << 20, 'w');
  std::atomic<int> written{0};
  f.Server->OnMessage = [&](TvrnWSConnection* c, const std::string& t) {
    if (t != "flood") return c->WriteData(t);
    for (int i = 0; i < 20; ++i) {
      c->WriteData(big);
      ++written;
    }
  };
  f.Start();
  THeapPeakWatch heap;
  TOutputH2Client client(f.Port, OutputInitialWindow(0));
  client.Grant = false;
  ASSERT_TRUE(client.OpenTunnel());
  client.Queue(ClientFrame(1, "flood"));
  ASSERT_TRUE(client.Flush());
  const uint64_t until = GetTickCount64() + 20000 * cSlowBuildFactor;
  while (client.Alive && client.GoAwayCode < 0 && GetTickCount64() < until) client.Pump(100);
  EXPECT_EQ(client.ResetCode, 8) << "the tunnel's stream: CANCEL";
  EXPECT_EQ(client.GoAwayCode, 11) << "the connection: ENHANCE_YOUR_CALM";
  EXPECT_TRUE(client.Peer().WaitClosed(10000 * cSlowBuildFactor));
  EXPECT_LT(written.load(), 20);
  EXPECT_TRUE(WaitUntil([&] { return f.Events.Errors().find("does not read") != std::string::npos; }))
      << f.Events.Errors();
  EXPECT_NE(f.Events.Errors().find("MaxQueuedOutput"), std::string::npos);
  EXPECT_LT(heap.Stop(), size_t(TOutputTunnelServer::cBound) + (size_t(8) << 20));
}

// A tunnel whose client reads, sending 32 messages of 200 KiB (three turns each, more than the
// bound in all) as fast as the windows let it while it reads the echoes: every echo whole and in
// order, no error, and the connection goes on.
TEST(HTTP2Output, ATunnelThatReadsIsLeftAlone) {
  constexpr size_t cMessage = 200 * 1024;
  constexpr size_t cMessages = 32;
  std::vector<std::string> messages;
  for (size_t i = 0; i < cMessages; ++i) messages.push_back(OutputMessage(cMessage, i));
  TOutputTunnelServer f;
  f.Start();
  TOutputH2Client client(f.Port);
  ASSERT_TRUE(client.OpenTunnel());
  size_t queued = 0, echoed = 0;
  uint8_t op = 0;
  std::string payload;
  const uint64_t until = GetTickCount64() + 60000 * cSlowBuildFactor;
  while (echoed < cMessages && client.Alive && !client.Ended() && GetTickCount64() < until) {
    // Each message as soon as the one before went (the server may hold the client back a while).
    if (client.Flush() && queued < cMessages) client.Queue(ClientFrame(2, messages[queued++]));
    else client.Pump(100);
    while (client.NextMessage(op, payload)) {
      EXPECT_EQ(op, 2);
      EXPECT_TRUE(echoed < cMessages && payload == messages[echoed]) << "echo " << echoed;
      ++echoed;
    }
  }
  EXPECT_EQ(echoed, cMessages);
  EXPECT_FALSE(client.Ended()) << client.GoAwayCode << " " << client.ResetCode;
  EXPECT_EQ(f.Events.Errors(), "");
  client.Queue(ClientFrame(1, "still here"));
  ASSERT_TRUE(client.Flush());
  while (client.Alive && !client.NextMessage(op, payload) && GetTickCount64() < until) client.Pump(100);
  EXPECT_EQ(payload, "still here");
}

}  // namespace vrn::test
