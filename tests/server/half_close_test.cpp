// A peer that ends its sending side right after its request (shutdown(SHUT_WR), as HTTP/1.0-style
// scripts and nc -N do; over TLS also with TLS's close notice first, or that notice alone) has
// ended only what it sends: on either engine (the run's own) it gets every octet it asked for,
// then the end of the connection (over TLS after its notice, the server's), whatever the
// protocol (HTTP/1 kept alive, closed or 1.0, HTTP/2, a WebSocket message) and wherever the
// answer comes from (the handler's memory, a file read as the socket takes it). A peer that ends
// its sending side and never reads is still ended, by the write time-out. A broken TLS record in
// place of the notice is no orderly end: the session ends without the server's notice.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_process.h"
#include "common/temp_file.h"
#include "common/wait_until.h"
#include "common/ws_wire.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

// The octet at aIndex of every answer here: a cut, shifted or mixed-up answer shows at once.
char HalfCloseOctet(uint64_t aIndex) { return static_cast<char>('0' + (aIndex * 13 + aIndex / 5003) % 71); }

std::string HalfCloseBody(size_t aSize) {
  std::string body(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) body[i] = HalfCloseOctet(i);
  return body;
}

constexpr size_t cHalfCloseReply = 2000000;
constexpr size_t cHalfCloseFile = size_t(20) << 20;
constexpr size_t cHalfCloseMessage = size_t(2) << 20;
constexpr Integer cHalfCloseWriteTimeOut = 8000;

// The WebSocket and HTTP server with HTTP/2 on, over TLS or not: "/<n>" is answered with the
// first n octets of HalfCloseBody by the handler, a file of the document root by the server
// itself, and WebSocket messages are echoed.
struct THalfCloseServer : TWSHTTPServerFixture {
  THalfCloseServer(bool aTLS, const std::string& aRoot) {
    Server->SetKeepAlive(true);
    Server->HTTP2Options()->Enabled = true;
    Server->SetDocumentRoot(aRoot);
    Server->Options()->WriteTimeOut = cHalfCloseWriteTimeOut;
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      r->ContentText = HalfCloseBody(static_cast<size_t>(StrToInt64Def(q->Document.substr(1), 0)));
      r->SetContentType("application/octet-stream");
    };
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnBinary = [](TvrnWSConnection* c, TMemoryStream& d) { c->WriteData(&d); };
    if (aTLS) {
      TTestCertificates::Serve(*Server);
    }
    Start();
  }
};

std::string HalfCloseHex(const std::string& aHex) {
  std::string out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 3) out += static_cast<char>(std::stoi(aHex.substr(i, 2), nullptr, 16));
  return out;
}

std::string HalfCloseUInt32(uint32_t aValue) {
  std::string out;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((aValue >> (8 * i)) & 0xFF);
  return out;
}

// An HTTP/2 GET of aPath on stream 1 after the preface, with every window opened wide first: the
// peer can grant nothing once it has ended its sending side.
std::string HalfCloseHTTP2Get(const std::string& aPath, bool aTLS) {
  const std::string settings = HalfCloseHex("00 04") + HalfCloseUInt32(0x7FFFFFFF);
  // :method GET, :scheme, :path (a literal of indexed name 4), :authority "h".
  const std::string block = HalfCloseHex(aTLS ? "82 87 04" : "82 86 04") +
                            std::string(1, static_cast<char>(aPath.size())) + aPath + HalfCloseHex("01 01 68");
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + HTTP2Frame(4, 0, 0, settings) +
         HTTP2Frame(8, 0, 0, HalfCloseUInt32(0x7FFFFFFF - 65535)) + HTTP2Frame(1, 5, 1, block);
}

// What the peer got as the answer's body: after an HTTP/1 head, the DATA of stream 1 up to its
// end, or the payload of the first WebSocket message after the upgrade's head; aWhy says what
// was wrong with the rest.
enum THalfCloseKind { hckHTTP1, hckHTTP2, hckWebSocket };

std::string HalfCloseAnswer(THalfCloseKind aKind, const std::string& aWire, std::string& aWhy) {
  if (aKind == hckHTTP2) {
    std::string data;
    bool ended = false;
    for (size_t at = 0; at + 9 <= aWire.size() && !ended;) {
      const size_t length =
          (size_t(uint8_t(aWire[at])) << 16) | (size_t(uint8_t(aWire[at + 1])) << 8) | uint8_t(aWire[at + 2]);
      const uint8_t type = uint8_t(aWire[at + 3]), flags = uint8_t(aWire[at + 4]);
      const uint32_t stream = uint32_t(uint8_t(aWire[at + 8])) | (uint32_t(uint8_t(aWire[at + 7])) << 8);
      if (at + 9 + length > aWire.size()) break;
      if (type == 0 && stream == 1) data.append(aWire, at + 9, length);
      if ((type == 3 || type == 7) && (stream == 1 || stream == 0)) aWhy += "frame " + std::to_string(type) + "; ";
      ended = stream == 1 && (type == 0 || type == 1) && (flags & 1);
      at += 9 + length;
    }
    if (!ended) aWhy += "the stream did not end; ";
    return data;
  }
  const size_t head = aWire.find("\r\n\r\n");
  if (head == std::string::npos) {
    aWhy += "no head: " + aWire.substr(0, 100);
    return "";
  }
  const std::string status = aKind == hckWebSocket ? " 101 " : " 200 ";
  if (aWire.substr(0, head).find(status) == std::string::npos) aWhy += "head " + aWire.substr(0, head) + "; ";
  if (aKind == hckHTTP1) return aWire.substr(head + 4);
  return FramePayloadAt(aWire, head + 4);
}

std::string HalfCloseRead(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A peer upgrades, and once the upgrade has come a thread of the test (not the connection's
// own) writes aMessage to it; the peer ends its sending side as soon as the message begins to
// arrive and reads on slowly at first, so that the server still has most of it to write when the
// end reaches it. What the peer got as the message, with aWhy saying what was wrong; the
// connection's disconnect is counted in aDisconnects.
template <class TFixture>
std::string HalfCloseWrittenElsewhere(TFixture& aFixture, bool aTLS, const std::string& aMessage,
                                      std::atomic<int>& aDisconnects, std::string& aWhy) {
  std::mutex lock;
  std::string guid;
  aFixture.Server->OnConnect = [&](TvrnWSConnection* c) {
    std::lock_guard<std::mutex> g(lock);
    guid = c->Guid();
  };
  aFixture.Server->OnDisconnect = [&](TvrnWSConnection*, Integer) { ++aDisconnects; };
  aFixture.Server->Options()->WriteTimeOut = cHalfCloseWriteTimeOut;
  if (aTLS) {
    TTestCertificates::Serve(*aFixture.Server);
  }
  aFixture.Start();
  const TTempFile request("halfclose_elsewhere_request", 0, HalfCloseOctet),
      answer("halfclose_elsewhere_answer", 0, HalfCloseOctet);
  std::ofstream(request.Path(), std::ios::binary | std::ios::trunc) << UpgradeRequest();
  // Paced for the first 4 MiB: far longer than the server takes to see the end.
  std::vector<std::string> args = {"127.0.0.1", std::to_string(aFixture.Port), request.Path(), answer.Path(),
                                   "--after",   "65536",
                                   "--pace",    "5," + std::to_string(4 << 20)};
  if (aTLS) args.insert(args.end(), {"--tls", TTestCertificates::Get().CA});
  TPeerProcess peer(PythonPeer("half_close_client.py", args));
  std::string target;
  if (!WaitUntil(
          [&] {
            std::lock_guard<std::mutex> g(lock);
            target = guid;
            return !target.empty();
          },
          30000 * cSlowBuildFactor)) {
    aWhy = "no connection: " + peer.AllOutput();
    return "";
  }
  std::thread writer([&] { aFixture.Server->WriteData(target, aMessage); });
  const std::optional<std::string> end = peer.ReadLine(60000 * cSlowBuildFactor);
  writer.join();
  if (!end || end->rfind("END ", 0) != 0) aWhy += (end ? *end : "no end") + " " + peer.AllOutput() + "; ";
  return HalfCloseAnswer(hckWebSocket, HalfCloseRead(answer.Path()), aWhy);
}

}  // namespace

TEST(PeerHalfClose, APeerThatEndsItsSendingSideGetsEveryOctetItAskedFor) {
  const TTempFile file("halfclose", cHalfCloseFile, HalfCloseOctet);
  const size_t slash = file.Path().rfind('/');
  const std::string root = file.Path().substr(0, slash), filePath = file.Path().substr(slash);
  const std::string reply = "/" + std::to_string(cHalfCloseReply);
  struct TExchange {
    const char* Name;
    THalfCloseKind Kind;
    // What an HTTP/1 or WebSocket peer sends; what an HTTP/2 peer asks for (its frames depend on
    // the transport).
    std::string Request;
    std::string Path;
    size_t Size;
    // Whether the server reads on after the answer (and so meets what the peer sent behind it).
    bool ReadsOn;
  };
  auto http1 = [](const std::string& aPath, const std::string& aVersion, const std::string& aExtra) {
    return "GET " + aPath + " " + aVersion + "\r\nHost: x\r\n" + aExtra + "\r\n";
  };
  const TExchange exchanges[] = {
      {"HTTP/1.1 kept alive, handler", hckHTTP1, http1(reply, "HTTP/1.1", ""), "", cHalfCloseReply, true},
      {"HTTP/1.1 kept alive, file", hckHTTP1, http1(filePath, "HTTP/1.1", ""), "", cHalfCloseFile, true},
      {"Connection: close, handler", hckHTTP1, http1(reply, "HTTP/1.1", "Connection: close\r\n"), "", cHalfCloseReply,
       false},
      {"Connection: close, file", hckHTTP1, http1(filePath, "HTTP/1.1", "Connection: close\r\n"), "", cHalfCloseFile,
       false},
      {"HTTP/1.0, handler", hckHTTP1, http1(reply, "HTTP/1.0", ""), "", cHalfCloseReply, false},
      {"HTTP/1.0, file", hckHTTP1, http1(filePath, "HTTP/1.0", ""), "", cHalfCloseFile, false},
      {"HTTP/2, handler", hckHTTP2, "", reply, cHalfCloseReply, true},
      {"HTTP/2, file", hckHTTP2, "", filePath, cHalfCloseFile, true},
      {"WebSocket message", hckWebSocket, UpgradeRequest() + ClientFrame(2, HalfCloseBody(cHalfCloseMessage)), "",
       cHalfCloseMessage, true},
  };
  // Over TLS the peer may end with its close notice, with or without a FIN behind it: the
  // answer goes whole, then the server's own notice. A broken record in place of the notice
  // fails the session: the answer may be cut, and no notice of the server's may end it (its
  // fatal alert may). It is sent only where the server reads on after the answer: one that
  // answers and closes never meets it, and rightly ends with its notice.
  struct TTransport {
    const char* Name;
    bool TLS;
    std::vector<std::string> Ends;
    bool Orderly;
  };
  const TTransport transports[] = {{"plain", false, {}, true},
                                   {"TLS", true, {}, true},
                                   {"TLS with close_notify", true, {"--notify"}, true},
                                   {"TLS with close_notify alone", true, {"--notify", "--no-fin"}, true},
                                   {"TLS with a broken record", true, {"--broken"}, false}};
  const TTempFile request("halfclose_request", 0, HalfCloseOctet), answer("halfclose_answer", 0, HalfCloseOctet);
  // Every answer is the start of it.
  const std::string expected = HalfCloseBody(cHalfCloseFile);
  for (const TTransport& transport : transports) {
    THalfCloseServer f(transport.TLS, root);
    // A peer that ends its sending side after its request and never reads: the server still
    // ends it, once its write has waited for the write time-out.
    TRawPeer idle;
    if (!transport.TLS) {
      int rcv = 16 * 1024;
      ::setsockopt(idle.Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
      ASSERT_TRUE(idle.Connect(f.Port));
      ASSERT_TRUE(idle.Send(http1(filePath, "HTTP/1.1", "")));
      ASSERT_EQ(::shutdown(idle.Fd(), SHUT_WR), 0);
    }
    for (const TExchange& exchange : exchanges) {
      if (!transport.Orderly && !exchange.ReadsOn) continue;
      SCOPED_TRACE(std::string(transport.Name) + ", " + exchange.Name);
      std::ofstream(request.Path(), std::ios::binary | std::ios::trunc)
          << (exchange.Kind == hckHTTP2 ? HalfCloseHTTP2Get(exchange.Path, transport.TLS) : exchange.Request);
      std::vector<std::string> args = {"127.0.0.1", std::to_string(f.Port), request.Path(), answer.Path()};
      if (transport.TLS) args.insert(args.end(), {"--tls", TTestCertificates::Get().CA});
      args.insert(args.end(), transport.Ends.begin(), transport.Ends.end());
      if (transport.TLS && exchange.Kind == hckHTTP2) args.insert(args.end(), {"--alpn", "h2"});
      TPeerProcess peer(PythonPeer("half_close_client.py", args));
      const std::optional<std::string> end = peer.ReadLine(60000 * cSlowBuildFactor);
      ASSERT_TRUE(end) << peer.AllOutput();
      EXPECT_EQ(end->rfind("END ", 0), 0u) << *end << "\n" << peer.AllOutput();
      const std::string how = end->substr(end->rfind(' ') + 1);
      if (!transport.Orderly) {
        EXPECT_TRUE(how == "eof" || how == "alert") << *end;
        continue;
      }
      if (!transport.Ends.empty()) {
        EXPECT_EQ(how, "notify") << *end;
      }
      std::string why;
      const std::string got = HalfCloseAnswer(exchange.Kind, HalfCloseRead(answer.Path()), why);
      EXPECT_EQ(why, "");
      EXPECT_EQ(got.size(), exchange.Size);
      EXPECT_EQ(got.compare(0, got.size(), expected, 0, got.size()), 0) << "the octets differ";
    }
    // (Its socket may well be closed with an orderly end the peer never sees, queued behind
    // what it does not read: the server's own list tells.)
    EXPECT_TRUE(WaitUntil(
        [&] {
          TIdListLock<TIdContext> contexts(f.Server->GetTCPServer()->Contexts());
          return contexts->Count() == 0;
        },
        60000 * cSlowBuildFactor))
        << "a peer that never reads is held";
  }
}

// A peer that ends its sending side as soon as a message begins to arrive, while the thread that
// writes it (not the connection's own) is still sending it: its end is seen once the message has
// gone, the message arrives whole, and the connection ends (its disconnect comes). The window is
// a write's length, so it is met by rounds; a round whose end was missed leaves its connection
// open for good.
TEST(PeerHalfClose, APeerThatEndsWhileAnotherThreadStillWritesIsSeenToGo) {
  constexpr int cRounds = 40;
  // Within one turn of a thread that serves no worker, in chunks: the socket takes it straight.
  const std::string message(200 * 1024, 'x');
  TServerFixture f;
  f.Start();
  std::set<std::string> ended;
  for (int round = 1; round <= cRounds; ++round) {
    TRawPeer peer;
    ASSERT_EQ(f.Upgrade(peer).rfind("HTTP/1.1 101", 0), 0u) << "round " << round;
    ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == round; })) << "round " << round;
    // The last round's connection may still be on the list after its disconnect event.
    std::string guid;
    ASSERT_TRUE(WaitUntil([&] {
      for (int i = 0; i < f.Server->Count() && guid.empty(); ++i)
        if (TvrnWSConnectionServerPtr c = f.Server->GetConnectionByIndex(i))
          if (!ended.contains(c->Guid())) guid = c->Guid();
      return !guid.empty();
    })) << "round " << round;
    ended.insert(guid);
    size_t received = 0;
    std::thread reader([&] {
      pollfd p{peer.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 10000 * cSlowBuildFactor) <= 0) return;
      ::shutdown(peer.Fd(), SHUT_WR);
      char buffer[65536];
      for (;;) {
        pollfd q{peer.Fd(), POLLIN, 0};
        if (::poll(&q, 1, 20000 * cSlowBuildFactor) <= 0) return;
        const ssize_t n = ::recv(peer.Fd(), buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        received += static_cast<size_t>(n);
      }
    });
    f.Server->WriteData(guid, message);
    reader.join();
    // The frame's head is 4 octets for this length.
    EXPECT_GE(received, message.size() + 4) << "round " << round;
    ASSERT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == round; }, 10000 * cSlowBuildFactor))
        << "the end of the peer of round " << round << " was not seen";
  }
}

}  // namespace vrn::test

namespace vrn::test {

// A message written by another thread than the connection's, far larger than the sockets'
// buffers take, to a peer that ends its sending side while it arrives and reads on: the peer
// gets it whole, then the end of the connection, and the disconnect comes once, on either
// server, plain or over TLS.
TEST(PeerHalfClose, AMessageAnotherThreadWritesGoesOutWholeWhenThePeerEndsItsSendingSide) {
  constexpr size_t cMessage = size_t(20) << 20;
  const std::string message = HalfCloseBody(cMessage);
  for (const bool tls : {false, true}) {
    for (const bool http : {false, true}) {
      SCOPED_TRACE(std::string(http ? "WebSocket and HTTP server" : "WebSocket server") + (tls ? ", TLS" : ""));
      std::atomic<int> disconnects{0};
      std::string why, got;
      if (http) {
        TWSHTTPServerFixture f;
        got = HalfCloseWrittenElsewhere(f, tls, message, disconnects, why);
        EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }, 10000 * cSlowBuildFactor));
        EXPECT_EQ(f.Events.Get("error"), std::vector<std::string>());
      } else {
        TServerFixture f;
        got = HalfCloseWrittenElsewhere(f, tls, message, disconnects, why);
        EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }, 10000 * cSlowBuildFactor));
        EXPECT_EQ(f.Events.Get("error"), std::vector<std::string>());
      }
      EXPECT_EQ(why, "");
      EXPECT_EQ(got.size(), cMessage);
      EXPECT_TRUE(got == message) << "the octets differ";
      EXPECT_EQ(disconnects.load(), 1);
    }
  }
  // A peer that ends its sending side as the message begins to arrive and reads no more: the
  // write is given up after the write time-out and the connection ends all the same.
  TServerFixture f;
  f.Server->Options()->WriteTimeOut = 1000;
  f.Start();
  TRawPeer idle;
  const int receiveBuffer = 16 * 1024;
  ::setsockopt(idle.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  ASSERT_EQ(f.Upgrade(idle).rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 1; }));
  TvrnWSConnectionServerPtr connection = f.Server->GetConnectionByIndex(0);
  ASSERT_TRUE(connection);
  std::thread writer([&] { f.Server->WriteData(connection->Guid(), message); });
  pollfd p{idle.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000 * cSlowBuildFactor), 1);
  ::shutdown(idle.Fd(), SHUT_WR);
  EXPECT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1; }, 30000 * cSlowBuildFactor))
      << "a peer that never reads is held";
  writer.join();
}

}  // namespace vrn::test
