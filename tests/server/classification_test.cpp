// The first request of a connection on both servers of the TCP transport: what each kind of
// request gets (session logins, long-poll and protocol posts, the Flash policy, server-sent
// events, built-in files, an unknown protocol, refused upgrades), over loopback with raw
// sockets. The WebSocket and HTTP server hands what is not its own to its HTTP request loop,
// where the WebSocket server closes.
#include <gtest/gtest.h>

#include <array>
#include <cctype>

#include "common/balancer_standin.h"
#include "server/ws_http_server.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

enum TKind { kWebSocketServer, kWSHTTPServer };

const char* KindName(TKind aKind) { return aKind == kWebSocketServer ? "TvrnWebSocketServer" : "TvrnWSHTTPServer"; }


// Either server on 127.0.0.1, echoing texts; the WebSocket and HTTP server's OnCommandGet answers
// "handler <document>".
struct TKindFixture {
  explicit TKindFixture(TKind aKind) : Kind(aKind) {
    TIdStack::IncUsage();
    if (aKind == kWSHTTPServer) {
      TvrnWSHTTPServer* server = Make<TvrnWSHTTPServer>(nullptr);
      server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
        r->ContentText = "handler " + q->Document;
        r->SetContentType("text/plain");
      };
      Server.reset(server);
    } else {
      Server.reset(Make<TvrnWebSocketServer>(nullptr));
    }
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->RequestTimeOut = 10000;
    Server->OnMessage = [this](TvrnWSConnection* c, const std::string& t) {
      Events.Add("message", t);
      if (c->Transport() != trpSSE) c->WriteData(t);
    };
    Server->OnBinary = [this](TvrnWSConnection* c, TMemoryStream& d) {
      Events.Add("binary", std::string(reinterpret_cast<const char*>(d.Memory()), static_cast<size_t>(d.Size())));
      c->WriteData(&d);
    };
    Server->OnConnect = [this](TvrnWSConnection* c) {
      Events.Add("connect", c->Guid());
      ++Events.Connects;
    };
    Server->OnDisconnect = [this](TvrnWSConnection* c, Integer) {
      Events.Add("disconnect", c->Guid());
      ++Events.Disconnects;
    };
    Server->OnError = [this](TvrnWSConnection*, const std::string& e) { Events.Add("error", e); };
  }
  ~TKindFixture() {
    Server.reset();
    TIdStack::DecUsage();
  }
  void Start() {
    if (CompletionPortRun()) UseCompletionPort(*Server);
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }
  // Everything the server sends in answer to aRequest until it closes (or 5 s pass).
  std::string Exchange(const std::string& aRequest) {
    TRawPeer peer;
    if (!peer.Connect(Port) || !peer.Send(aRequest)) return "<no connection>";
    std::string reply = peer.Receive(1 << 20, 5000);
    if (!peer.WaitClosed(5000)) reply += "<still open>";
    return reply;
  }
  // The Guid of the only live connection, once announced.
  std::string OnlyGuid() {
    if (!WaitUntil([&] { return Events.Connects.load() >= 1 && Server->GetConnectionByIndex(0) != nullptr; }))
      return "";
    return Server->GetConnectionByIndex(0)->Guid();
  }

  TKind Kind;
  TOwned<TvrnWSServer_Net_Base> Server;
  TServerEvents Events;
  Word Port = 0;
};

std::string Get(const std::string& aPath) { return "GET " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string Post(const std::string& aPath, const std::string& aBody) {
  return "POST " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(aBody.size()) +
         "\r\n\r\n" + aBody;
}

void WithAuthentication(TvrnWSServer_Net_Base& s) {
  s.Authentication()->Enabled = true;
  s.Authentication()->AuthUsers()->Add("alice=Secret");
}

// Whether aText is aPattern with each "*" standing for any run of bytes, and each "#" for one
// upper-case hexadecimal digit.
bool Matches(const std::string& aText, const std::string& aPattern, size_t aAt = 0, size_t aFrom = 0) {
  for (; aFrom < aPattern.size(); ++aFrom, ++aAt) {
    const char p = aPattern[aFrom];
    if (p == '*') {
      for (size_t at = aAt; at <= aText.size(); ++at)
        if (Matches(aText, aPattern, at, aFrom + 1)) return true;
      return false;
    }
    if (aAt >= aText.size()) return false;
    const char c = aText[aAt];
    if (p == '#' ? !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) : c != p) return false;
  }
  return aAt == aText.size();
}

struct TAnswerCase {
  const char* Name;
  std::function<void(TvrnWSServer_Net_Base&)> Setup;
  std::string Request;
  // The pattern (see Matches) each server's whole answer must match, "" for a close without a
  // word; indexed by TKind.
  std::array<std::string, 2> Answer;
  // What OnError must have reported, by TKind ("" for nothing checked).
  std::array<std::string, 2> Error = {};
};

const std::string kHandlerReply = "HTTP/1.1 200 OK\r\n*\r\n\r\nhandler ";
const std::string kSessionReply = "HTTP/1.1 200 OK\r\n*Content-Type: text/plain\r\n*\r\n\r\n" +
                                  std::string(32, '#') + "\r\n\r\n\r\n\r\n";
const std::string kProtocolReply = "HTTP/1.1 200 OK\r\n*Content-Type: text/html\r\n*\r\n\r\nchat got [a/b] [body]\r\n";
const std::string kScriptReply = "HTTP/1.1 200 OK\r\n*Content-Type: text/javascript; charset=utf-8\r\n*";

std::vector<TAnswerCase> AnswerCases() {
  auto chat = [](TvrnWSServer_Net_Base& s) {
    s.RegisterProtocol("chat")->OnHTTPRequest = [](TvrnWSConnection*, const std::string& p, const std::string& b,
                                                   std::string& r) { r = "chat got [" + p + "] [" + b + "]"; };
  };
  return {
      {"session login", WithAuthentication, Get("/vrn/req/auth/session/alice/Secret"), {kSessionReply, kSessionReply}},
      {"session login with a wrong password", WithAuthentication, Get("/vrn/req/auth/session/alice/secret"),
       {"HTTP/1.1 404 Not Found\r\n*", "HTTP/1.1 404 Not Found\r\n*"}},
      {"session login with authentication off", nullptr, Get("/vrn/req/auth/session/alice/Secret"),
       {"", kHandlerReply + "/vrn/req/auth/session/alice/Secret"}},
      {"built-in script", nullptr, Get("/vrnWebSockets.js"), {kScriptReply, kScriptReply}},
      {"missing script", nullptr, Get("/missing.js"), {"HTTP/1.1 404 Not Found\r\n*", kHandlerReply + "/missing.js"}},
      {"favicon", nullptr, Get("/favicon.ico"), {"", kHandlerReply + "/favicon.ico"}},
      {"protocol post", chat, Post("/vrn/protocol/chat//a/b", "body"), {kProtocolReply, kProtocolReply}},
      {"protocol post nobody serves", chat, Post("/vrn/protocol/other/a", "body"), {"", ""}},
      {"Flash policy with Flash off", nullptr, std::string("<policy-file-request/>\0", 23), {"", ""}},
      {"event stream with the fallback off", nullptr,
       "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n", {"", ""}},
      {"raw bytes without an unknown-protocol handler", nullptr, "hello raw\r\n", {"", ""}},
      {"upgrade without credentials", WithAuthentication, UpgradeRequest(), {"", ""}, {"", RSAuthenticationDenied}},
  };
}

TEST(RequestClassification, EachRequestGetsItsAnswer) {
  for (const TKind kind : {kWebSocketServer, kWSHTTPServer}) {
    for (const TAnswerCase& c : AnswerCases()) {
      SCOPED_TRACE(std::string(KindName(kind)) + ": " + c.Name);
      TKindFixture f(kind);
      if (c.Setup) c.Setup(*f.Server);
      f.Start();
      const std::string answer = f.Exchange(c.Request);
      EXPECT_TRUE(Matches(answer, c.Answer[kind])) << answer.substr(0, 300);
      if (!c.Error[kind].empty()) {
        EXPECT_TRUE(WaitUntil([&] { return f.Events.HasError(c.Error[kind]); })) << c.Error[kind];
      }
      EXPECT_EQ(f.Events.Connects.load(), 0);
    }
  }
}

// A long-poll post reaches the connection its path names as a received text.
TEST(RequestClassification, LongPollPostReachesItsConnection) {
  for (const TKind kind : {kWebSocketServer, kWSHTTPServer}) {
    SCOPED_TRACE(KindName(kind));
    TKindFixture f(kind);
    f.Start();
    TRawPeer target;
    ASSERT_TRUE(target.Connect(f.Port));
    ASSERT_TRUE(target.Send(UpgradeRequest()));
    ASSERT_EQ(TServerFixture::ReadHead(target).rfind("HTTP/1.1 101", 0), 0u);
    const std::string guid = f.OnlyGuid();
    ASSERT_FALSE(guid.empty());
    const std::string answer = f.Exchange(Post("/vrn/xhr/" + guid, "hello"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos) << answer;
    uint8_t op = 0;
    std::string text;
    ASSERT_TRUE(ReadServerFrame(target, op, text));
    EXPECT_EQ(text, "hello");
    // A Guid nobody has: closed without a reply.
    EXPECT_EQ(f.Exchange(Post("/vrn/xhr/0123456789ABCDEF0123456789ABCDEF", "lost")), "");
  }
}

// "<policy-file-request/>" with its NUL, as Flash players send it, gets the policy line with the
// configured domain and ports; the WebSocket server then fails the handshake that follows and
// closes, the WebSocket and HTTP server keeps the connection until the peer goes.
TEST(RequestClassification, FlashPolicyReply) {
  for (const TKind kind : {kWebSocketServer, kWSHTTPServer}) {
    SCOPED_TRACE(KindName(kind));
    TKindFixture f(kind);
    f.Server->FallBack()->Flash()->Enabled = true;
    f.Server->FallBack()->Flash()->Domain = "example.com";
    f.Server->FallBack()->Flash()->Ports = "843,5450";
    f.Start();
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(f.Port));
    ASSERT_TRUE(peer.Send(std::string("<policy-file-request/>\0", 23)));
    const std::string policy =
        "<cross-domain-policy><allow-access-from domain=\"example.com\" to-ports=\"843,5450\" /></cross-domain-policy>";
    const std::string expected = policy + std::string(1, '\0') + "\r\n";
    EXPECT_EQ(peer.Receive(expected.size()), expected);
    if (kind == kWebSocketServer) {
      EXPECT_TRUE(peer.WaitClosed());
      EXPECT_TRUE(WaitUntil([&] { return f.Events.HasError("Error Decoding Header: WebSocket-Key"); }));
    } else {
      EXPECT_EQ(f.Server->Count(), 1);
      peer.Close();
      EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
    }
    EXPECT_EQ(f.Events.Connects.load(), 0);
  }
}

// An event-stream request starts server-sent events: the connect event, then "retry" (Retry
// times 1000) and the connection's Guid twice; the application's texts follow as events.
TEST(RequestClassification, ServerSentEventsStart) {
  for (const TKind kind : {kWebSocketServer, kWSHTTPServer}) {
    SCOPED_TRACE(KindName(kind));
    TKindFixture f(kind);
    f.Server->FallBack()->ServerSentEvents()->Enabled = true;
    f.Server->FallBack()->ServerSentEvents()->Retry = 7;
    f.Start();
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(f.Port));
    ASSERT_TRUE(peer.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
    const std::string guid = f.OnlyGuid();
    ASSERT_FALSE(guid.empty());
    std::string stream;
    auto has = [&](const std::string& aText) {
      return WaitUntil([&] {
        stream += peer.Receive(4096, 50);
        return Matches(stream, "*" + aText + "*");
      });
    };
    EXPECT_TRUE(has("retry: 7000\r\n"));
    EXPECT_TRUE(has("data: " + guid + "\r\n*data: " + guid + "\r\n")) << stream;
    ASSERT_TRUE(f.Server->WriteData(guid, "from the application"));
    EXPECT_TRUE(has("from the application")) << stream;
    peer.Close();
    EXPECT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1; }));
  }
}

// Bytes that are no request of ours go to OnUnknownProtocol; a handler that accepts makes the
// connection a raw one: the connect event, then the bytes as they came (a binary message).
TEST(RequestClassification, UnknownProtocolAcceptedByItsHandler) {
  for (const TKind kind : {kWebSocketServer, kWSHTTPServer}) {
    SCOPED_TRACE(KindName(kind));
    TKindFixture f(kind);
    f.Server->OnUnknownProtocol = [](TvrnWSConnection* c, bool& Accept) {
      c->SetTransport(trpTCP);
      Accept = true;
    };
    f.Start();
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(f.Port));
    ASSERT_TRUE(peer.Send("hello raw"));
    EXPECT_TRUE(WaitUntil([&] { return f.Events.Has("binary", "hello raw"); }));
    EXPECT_EQ(f.Events.Order().front().rfind("connect:", 0), 0u);
    // Echoed as raw bytes.
    EXPECT_EQ(peer.Receive(9), "hello raw");
  }
}

// An event-stream connection the authentication gate refuses was announced already: its end is
// announced too, to the application and the balancer, and nothing of it stays registered.
TEST(RequestClassification, ARefusedEventStreamIsAnnouncedAsGone) {
  TBalancerStandIn balancer;
  TKindFixture f(kWebSocketServer);
  WithAuthentication(*f.Server);
  f.Server->FallBack()->ServerSentEvents()->Enabled = true;
  TvrnWSLoadBalancerServer_Options* lb = f.Server->LoadBalancer();
  lb->Enabled = true;
  lb->Host = "127.0.0.1";
  lb->Port = balancer.Port;
  f.Start();
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& t : balancer.Texts())
      if (t == "vrn@lb@server@ready") return true;
    return false;
  }, 10000));
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(f.Port));
  ASSERT_TRUE(peer.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1; }));
  const std::string guid = f.Events.At("connect", 0);
  EXPECT_EQ(f.Events.At("disconnect", 0), guid);
  auto announced = [&](bool aActive) {
    return WaitUntil([&] {
      for (const std::string& t : balancer.Texts())
        if (t.find(std::string("\"active\":") + (aActive ? "true" : "false")) != std::string::npos &&
            t.find(guid) != std::string::npos)
          return true;
      return false;
    }, 10000);
  };
  EXPECT_TRUE(announced(true));
  EXPECT_TRUE(announced(false));
  EXPECT_EQ(f.Server->GetConnectionByGuid(guid), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
}

}  // namespace
