// The server.sys server and a peer that ends its sending side right after its request
// (shutdown(SHUT_WR)): the peer gets every octet of the answer, then the end of the connection,
// whether its request was kept alive, asked for the close or spoke HTTP/1.0, whether the body was
// the handler's text or a stream, and for a WebSocket message too. Over TLS the peer's close
// notice (close_notify, with or without a FIN behind it) is such an end: the answer, then the
// server's own notice; a broken record in its place is not, and ends the connection without one.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/peer_process.h"
#include "common/temp_file.h"
#include "common/ws_wire.h"
#include "https_fixture.h"
#include "rtl/classes.h"
#include "server_httpapi_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

char HttpApiHalfCloseOctet(uint64_t aIndex) { return static_cast<char>('A' + (aIndex * 11 + aIndex / 7001) % 53); }

std::string HttpApiHalfCloseBody(size_t aSize) {
  std::string body(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) body[i] = HttpApiHalfCloseOctet(i);
  return body;
}

// A masked binary frame of a client.
std::string HttpApiHalfCloseFrame(const std::string& aPayload) {
  std::string f = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(aPayload.size()) >> (8 * i)) & 0xFF);
  const char key[4] = {0x5A, 0x17, 0x3C, 0x61};
  f.append(key, 4);
  for (size_t i = 0; i < aPayload.size(); ++i) f += static_cast<char>(aPayload[i] ^ key[i % 4]);
  return f;
}

// The body of the HTTP/1 answer in aWire, or the payload of the first message after the
// upgrade's head; aWhy says what was wrong.
std::string HttpApiHalfCloseAnswer(bool aWebSocket, const std::string& aWire, std::string& aWhy) {
  const size_t head = aWire.find("\r\n\r\n");
  if (head == std::string::npos) {
    aWhy = "no head: " + aWire.substr(0, 100);
    return "";
  }
  if (aWire.substr(0, head).find(aWebSocket ? " 101 " : " 200 ") == std::string::npos) aWhy = aWire.substr(0, head);
  if (!aWebSocket) return aWire.substr(head + 4);
  return FramePayloadAt(aWire, head + 4);
}

// What the peer wrote to aFile holds the answer whole: aSize octets, the first of aExpected.
void ExpectHttpApiHalfCloseAnswer(const std::string& aFile, bool aWebSocket, size_t aSize,
                                  const std::string& aExpected) {
  std::ifstream in(aFile, std::ios::binary);
  std::string why;
  const std::string got = HttpApiHalfCloseAnswer(
      aWebSocket, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), why);
  EXPECT_EQ(why, "");
  EXPECT_EQ(got.size(), aSize);
  EXPECT_EQ(got.compare(0, got.size(), aExpected, 0, got.size()), 0) << "the octets differ";
}

}  // namespace

TEST(HttpApiServerHalfClose, APeerThatEndsItsSendingSideGetsEveryOctet) {
  constexpr size_t cText = 2000000, cStream = size_t(20) << 20, cMessage = size_t(2) << 20;
  const std::string expected = HttpApiHalfCloseBody(cStream);
  TStringStream stream(expected);
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnHTTPRequest = [&](TvrnWSConnection_HTTPAPI*, const THttpServerRequest& r, THttpServerResponse& a) {
      a.ResponseNo = 200;
      a.ContentType = "application/octet-stream";
      if (r.Document == "/stream") a.ContentStream = &stream;
      else a.ContentText = expected.substr(0, cText);
    };
  });
  struct TExchange {
    const char* Name;
    std::string Request;
    size_t Size;
    bool WebSocket = false;
  };
  auto get = [](const std::string& aPath, const std::string& aVersion, const std::string& aExtra) {
    return "GET " + aPath + " " + aVersion + "\r\nHost: 127.0.0.1\r\n" + aExtra + "\r\n";
  };
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const TExchange exchanges[] = {
      {"kept alive, text", get("/text", "HTTP/1.1", ""), cText},
      {"kept alive, stream", get("/stream", "HTTP/1.1", ""), cStream},
      {"Connection: close, text", get("/text", "HTTP/1.1", "Connection: close\r\n"), cText},
      {"Connection: close, stream", get("/stream", "HTTP/1.1", "Connection: close\r\n"), cStream},
      {"HTTP/1.0, text", get("/text", "HTTP/1.0", ""), cText},
      {"HTTP/1.0, stream", get("/stream", "HTTP/1.0", ""), cStream},
      {"WebSocket message", upgrade + HttpApiHalfCloseFrame(expected.substr(0, cMessage)), cMessage, true},
  };
  const TTempFile request("httpapi_halfclose_request", 0, HttpApiHalfCloseOctet),
      answer("httpapi_halfclose_answer", 0, HttpApiHalfCloseOctet);
  for (const TExchange& exchange : exchanges) {
    SCOPED_TRACE(exchange.Name);
    std::ofstream(request.Path(), std::ios::binary | std::ios::trunc) << exchange.Request;
    TPeerProcess peer(
        PythonPeer("half_close_client.py", {"127.0.0.1", std::to_string(fx.Port), request.Path(), answer.Path()}));
    const std::optional<std::string> end = peer.ReadLine(60000 * cSlowBuildFactor);
    ASSERT_TRUE(end) << peer.AllOutput();
    EXPECT_EQ(end->rfind("END ", 0), 0u) << *end << "\n" << peer.AllOutput();
    ExpectHttpApiHalfCloseAnswer(answer.Path(), exchange.WebSocket, exchange.Size, expected);
  }
}

// The fault this guards against dropped what was queued in most runs, not all: every exchange is
// made a few times.
TEST(HttpApiServerHalfClose, APeerThatEndsItsSendingSideGetsEveryOctetOverTls) {
  constexpr size_t cText = 2000000, cMessage = size_t(4) << 20;
  constexpr int cRounds = 4;
  const std::string expected = HttpApiHalfCloseBody(cMessage);
  THttpsSetup https;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.SetSSL(true);
    s.SSLOptions()->Hash = https.Thumbprint;
    s.OnHTTPRequest = [&](TvrnWSConnection_HTTPAPI*, const THttpServerRequest&, THttpServerResponse& a) {
      a.ResponseNo = 200;
      a.ContentType = "application/octet-stream";
      a.ContentText = expected.substr(0, cText);
    };
  });
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct TExchange {
    const char* Name;
    std::string Request;
    size_t Size;
    bool WebSocket;
  };
  const TExchange exchanges[] = {
      {"WebSocket echo", upgrade + HttpApiHalfCloseFrame(expected), cMessage, true},
      {"HTTP reply, kept alive", "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", cText, false},
  };
  // How the peer ends. A broken record ends the session, so the answer may be cut; it is sent
  // behind a WebSocket message only, whose connection reads on after the echo (an HTTP reply
  // sent whole before the record is read ends with the server's notice, as it should).
  struct TEnd {
    const char* Name;
    std::vector<std::string> Args;
    bool Orderly;
  };
  const TEnd ends[] = {
      {"close_notify and FIN", {"--notify"}, true},
      {"close_notify alone", {"--notify", "--no-fin"}, true},
      {"a broken record and FIN", {"--broken"}, false},
  };
  const TTempFile request("httpapi_halfclose_tls_request", 0, HttpApiHalfCloseOctet),
      answer("httpapi_halfclose_tls_answer", 0, HttpApiHalfCloseOctet);
  for (const TExchange& exchange : exchanges) {
    std::ofstream(request.Path(), std::ios::binary | std::ios::trunc) << exchange.Request;
    for (const TEnd& end : ends) {
      if (!end.Orderly && !exchange.WebSocket) continue;
      for (int round = 1; round <= (end.Orderly ? cRounds : 1); ++round) {
        SCOPED_TRACE(std::string(exchange.Name) + ", " + end.Name + ", round " + std::to_string(round));
        std::vector<std::string> args = {"127.0.0.1", std::to_string(fx.Port),    request.Path(), answer.Path(),
                                         "--tls",     TTestCertificates::Get().CA};
        args.insert(args.end(), end.Args.begin(), end.Args.end());
        TPeerProcess peer(PythonPeer("half_close_client.py", args));
        const std::optional<std::string> line = peer.ReadLine(60000 * cSlowBuildFactor);
        ASSERT_TRUE(line) << peer.AllOutput();
        if (!end.Orderly) {
          // Cut off as a failure: no close notice of the server's ends it.
          EXPECT_EQ(line->find(" notify"), std::string::npos) << *line;
          continue;
        }
        // Everything, then the server's own close notice.
        EXPECT_EQ(line->rfind("END ", 0), 0u) << *line << "\n" << peer.AllOutput();
        EXPECT_EQ(line->substr(line->rfind(' ') + 1), "notify") << *line;
        ExpectHttpApiHalfCloseAnswer(answer.Path(), exchange.WebSocket, exchange.Size, expected);
      }
    }
  }
}

// A message written by another thread than the connection's, far larger than the sockets'
// buffers take, to a peer that ends its sending side while it arrives and reads on slowly at
// first: the peer gets it whole, then the end of the connection, and the disconnect comes once.
TEST(HttpApiServerHalfClose, AMessageAnotherThreadWritesGoesOutWholeWhenThePeerEndsItsSendingSide) {
  constexpr size_t cMessage = size_t(20) << 20;
  const std::string message = HttpApiHalfCloseBody(cMessage);
  std::mutex lock;
  std::string guid;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnConnect = [&](TvrnWSConnection* c) {
      std::lock_guard<std::mutex> g(lock);
      guid = c->Guid();
    };
  });
  std::atomic<int> disconnects{0};
  fx.Server->OnDisconnect = [&](TvrnWSConnection*, Integer) { ++disconnects; };
  const TTempFile request("httpapi_halfclose_elsewhere_request", 0, HttpApiHalfCloseOctet),
      answer("httpapi_halfclose_elsewhere_answer", 0, HttpApiHalfCloseOctet);
  std::ofstream(request.Path(), std::ios::binary | std::ios::trunc)
      << "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // It ends its sending side once part of the message is there; paced for the first 4 MiB.
  TPeerProcess peer(
      PythonPeer("half_close_client.py", {"127.0.0.1", std::to_string(fx.Port), request.Path(), answer.Path(),
                                          "--after", "65536", "--pace", "5," + std::to_string(4 << 20)}));
  std::string target;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(lock);
        target = guid;
        return !target.empty();
      },
      30000 * cSlowBuildFactor))
      << peer.AllOutput();
  std::thread writer([&] { fx.Server->WriteData(target, message); });
  const std::optional<std::string> end = peer.ReadLine(60000 * cSlowBuildFactor);
  writer.join();
  ASSERT_TRUE(end) << peer.AllOutput();
  EXPECT_EQ(end->rfind("END ", 0), 0u) << *end << "\n" << peer.AllOutput();
  ExpectHttpApiHalfCloseAnswer(answer.Path(), true, cMessage, message);
  EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }, 10000 * cSlowBuildFactor));
}
