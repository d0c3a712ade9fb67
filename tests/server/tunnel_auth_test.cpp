// Authentication of RFC 8441 WebSockets: an extended CONNECT passes the same gate as an HTTP/1.1
// upgrade on the same server (the WebSocket server and the WebSocket and HTTP server alike),
// with every scheme; a refused one is answered 401 with the challenges on its stream, which is
// then reset, and the connection's other streams go on. A CONNECT of another protocol meets a
// credentials check too. Node's HTTP/2 client (h2c and TLS) and raw frames play the client.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "auth/jwt_server.h"
#include "common/peer_process.h"
#include "engine/http2/hpack.h"
#include "engine/pack_helpers.h"
#include "jwt_token_fixture.h"
#include "server/token_check.h"
#include "server/ws_http_server.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

constexpr const char* cTunnelSecret = "the tunnel tests' shared secret";
const std::string cTunnelBasicRealm = "Basic realm=\"vrnWebSockets 4.5.0\"";
const std::string cTunnelBearerRealm = "Bearer realm=\"vrnWebSockets 4.5.0\"";

enum TTunnelServerKind { tkWebSocket, tkWebSocketHTTP };

// An HS256 token of cTunnelSecret that expires aSeconds from now (in the past when negative).
std::string TunnelJWT(Int64 aSeconds) { return HS256TokenExpiringIn(cTunnelSecret, aSeconds); }

// An echo server of either kind on 127.0.0.1 with HTTP/2 and RFC 8441 on, authentication on
// with Basic and one user ("alice", "Secret"), and a JWT component of cTunnelSecret. Plain
// HTTP/2 requests are answered "hello" (the WebSocket server) or by the HTTP server's own steps.
struct TTunnelAuthServer {
  TTunnelAuthServer(TTunnelServerKind aKind, bool aTLS) {
    TIdStack::IncUsage();
    if (aKind == tkWebSocket) Server.reset(Make<TvrnWebSocketServer>(nullptr));
    else Server.reset(Make<TvrnWSHTTPServer>(nullptr));
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->RequestTimeOut = 30000;
    Server->HTTP2Options()->Enabled = true;
    Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
    Server->Specifications()->RFC8441 = true;
    Server->Authentication()->Enabled = true;
    Server->Authentication()->Basic()->Enabled = true;
    Server->Authentication()->AuthUsers()->Add("alice=Secret");
    JWT->JWTOptions()->Algorithms()->HS()->Secret = cTunnelSecret;
    if (aTLS) {
      TTestCertificates::Serve(*Server);
    }
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnConnect = [this](TvrnWSConnection*) { ++Connects; };
    Server->OnAuthentication = [this](TvrnWSConnection*, const std::string& u, const std::string&, bool& a) {
      ++Asked;
      if (u.empty() && Anonymous) a = true;
    };
    Server->OnHTTP2Request = [this](TvrnWSConnection* c, TStringList*, const TIdBytes&, Integer s, Integer,
                                    TStream*) {
      ++Requests;
      static_cast<TvrnWSConnection_Base_HTTP2*>(c)->DoSendHTTP2ResponseText("hello", "text/plain", nullptr, s);
    };
  }
  ~TTunnelAuthServer() {
    Server.reset();
    TIdStack::DecUsage();
  }
  void Start() {
    if (CompletionPortRun()) UseCompletionPort(*Server);
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }
  // With a JWT component: bearer tokens are judged too.
  void UseJWT() { Server->Authentication()->JWT()->JWT = JWT.get(); }

  TOwned<TvrnHTTPComponentServer_JWT> JWT = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  TOwned<TvrnWSServer_Net_Base> Server;
  std::atomic<int> Connects{0};
  std::atomic<int> Asked{0};
  std::atomic<int> Requests{0};
  std::atomic<bool> Anonymous{false};
  Word Port = 0;
};

// What Node's client saw of an RFC 8441 WebSocket with aAuthorization ('' for none) and of a GET
// on the same session: "<status> <challenge or -> <echo or ->", then "GET <status>".
std::string NodeTunnel(const std::string& aURL, const std::string& aAuthorization) {
  TPeerProcess peer(NodePeer("h2_ws_connect.js", {aURL, aAuthorization.empty() ? "-" : aAuthorization}));
  std::string status = "none", echo = "-", get = "none";
  for (;;) {
    const std::optional<std::string> line = peer.ReadLine(30000);
    if (!line || *line == "DONE") break;
    if (line->rfind("STATUS ", 0) == 0) status = line->substr(7);
    else if (line->rfind("ECHO ", 0) == 0) echo = line->substr(5);
    else if (line->rfind("GET ", 0) == 0) get = *line;
    else ADD_FAILURE() << *line;
  }
  EXPECT_EQ(peer.Wait(30000), 0) << peer.AllOutput();
  return status + " " + echo + " | " + get.substr(0, 4);
}

// What Node's client saw of CONNECT requests sent one after another on one session, each a
// ":protocol" ("-" for a plain CONNECT) and an Authorization ('' for none): one
// "ANSWER <status> <challenge or -> <body or ->" line each.
std::vector<std::string> NodeConnects(const std::string& aURL,
                                      const std::vector<std::pair<std::string, std::string>>& aRequests) {
  std::vector<std::string> args = {aURL};
  for (const auto& [protocol, authorization] : aRequests) {
    args.push_back(protocol);
    args.push_back(authorization.empty() ? "-" : authorization);
  }
  TPeerProcess peer(NodePeer("h2_connect.js", args));
  std::vector<std::string> answers;
  for (;;) {
    const std::optional<std::string> line = peer.ReadLine(30000);
    if (!line || *line == "DONE") break;
    if (line->rfind("ANSWER ", 0) == 0) answers.push_back(*line);
    else ADD_FAILURE() << *line;
  }
  EXPECT_EQ(peer.Wait(30000), 0) << peer.AllOutput();
  return answers;
}

// Whether an HTTP/1.1 upgrade with aAuthorization ('' for none) was admitted: 101 and an echo;
// refused is the TCP close without a reply.
bool UpgradeAdmitted(Word aPort, const std::string& aAuthorization) {
  TRawPeer peer;
  std::vector<std::string> extra;
  if (!aAuthorization.empty()) extra.push_back("Authorization: " + aAuthorization);
  if (!peer.Connect(aPort) || !peer.Send(UpgradeRequest("/chat", extra))) return false;
  const std::string head = TServerFixture::ReadHead(peer);
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    EXPECT_EQ(head, "");
    EXPECT_TRUE(peer.WaitClosed());
    return false;
  }
  EXPECT_TRUE(peer.Send(ClientFrame(1, "through the upgrade")));
  uint8_t op = 0;
  std::string text;
  EXPECT_TRUE(ReadServerFrame(peer, op, text));
  EXPECT_EQ(text, "through the upgrade");
  return true;
}

// -- Raw HTTP/2 ------------------------------------------------------------------------------

// A raw HTTP/2 client: the preface and an empty SETTINGS sent, our header blocks encoded and the
// server's decoded with one HPACK context each way.
struct TTunnelPeer {
  bool Open(Word aPort) {
    return Peer.Connect(aPort) && Peer.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + HTTP2Frame(4, 0, 0, ""));
  }
  // An extended CONNECT for aPath with aAuthorization ('' for none) on aStream.
  bool Connect(uint32_t aStream, const std::string& aPath, const std::string& aAuthorization = "",
               const std::string& aProtocol = "websocket") {
    std::vector<TvrnHTTP2_TableEntry> fields = {
        {":method", "CONNECT"}, {":protocol", aProtocol}, {":scheme", "http"}, {":path", aPath}, {":authority", "h"}};
    if (!aAuthorization.empty()) fields.push_back({"authorization", aAuthorization});
    return Send(aStream, fields, false);
  }
  bool Get(uint32_t aStream) {
    return Send(aStream, {{":method", "GET"}, {":scheme", "http"}, {":path", "/other"}, {":authority", "h"}}, true);
  }
  // The next HEADERS on aStream, decoded; what else came before it goes to Seen.
  TStringList* Response(uint32_t aStream) {
    Headers.Clear();
    for (int i = 0; i < 20; ++i) {
      THTTP2PeerFrame f = ReadHTTP2Frame(Peer);
      if (f.Type == 0xFF) return nullptr;
      Seen.push_back(f);
      if (f.Type != 1) continue;
      const TIdBytes block(f.Payload.begin(), f.Payload.end());
      TStringList headers;
      Decoder.Decode(block, 0, static_cast<Integer>(block.size()), headers);
      if (f.Stream == aStream) {
        Headers.Assign(&headers);
        return &Headers;
      }
    }
    return nullptr;
  }
  // Reads until a frame of aType on aStream came (true) or nothing more did.
  bool Await(uint8_t aType, uint32_t aStream) {
    for (int i = 0; i < 20; ++i) {
      THTTP2PeerFrame f = ReadHTTP2Frame(Peer);
      if (f.Type == 0xFF) return false;
      Seen.push_back(f);
      if (f.Type == aType && f.Stream == aStream) return true;
    }
    return false;
  }
  bool GoAwayCame() const {
    for (const THTTP2PeerFrame& f : Seen)
      if (f.Type == 7) return true;
    return false;
  }

  TRawPeer Peer;
  TvrnHTTP2_HPACK Encoder, Decoder;
  TStringList Headers;
  std::vector<THTTP2PeerFrame> Seen;

 private:
  bool Send(uint32_t aStream, const std::vector<TvrnHTTP2_TableEntry>& aFields, bool aEnd) {
    TIdBytes block;
    Encoder.Encode(aFields, block);
    return Peer.Send(HTTP2Frame(1, aEnd ? 5 : 4, aStream, std::string(block.begin(), block.end())));
  }
};

// An OAuth2 component that knows one access token, "good", judged from the request lines as the
// servers hand them over.
class TTunnelTokenCheck : public IvrnAuthTokenCheck {
 public:
  bool IsTokenValid(TvrnWSConnection*, TStringList* aHeaders) override { return GetBearerToken(aHeaders) == "good"; }
  bool IsTokenValid(TvrnWSConnection*, const std::string& aToken) override { return aToken == "good"; }
};

// The error code of an RST_STREAM payload.
uint32_t TunnelResetCode(const std::string& aPayload) {
  if (aPayload.size() < 4) return 0xFFFFFFFF;
  return (uint32_t(uint8_t(aPayload[0])) << 24) | (uint32_t(uint8_t(aPayload[1])) << 16) |
         (uint32_t(uint8_t(aPayload[2])) << 8) | uint8_t(aPayload[3]);
}

std::string BasicOf(const std::string& aCredentials) { return "Basic " + EncodeBase64Text(aCredentials, true); }

}  // namespace

// One verdict per credential, the same for an HTTP/1.1 upgrade and an RFC 8441 WebSocket over
// h2c and over TLS, on both server classes: refused tunnels get 401 with the challenges (and the
// session's GET after them is still answered), and no refused client is ever announced.
TEST(TunnelAuthentication, CredentialsDecideUpgradesAndRFC8441Alike) {
  const std::string challenge = cTunnelBearerRealm + ", " + cTunnelBasicRealm;
  const std::string refusedToken = cTunnelBearerRealm + ", error=\"invalid_token\", " + cTunnelBasicRealm;
  const struct {
    const char* Name;
    std::string Authorization;
    bool Admitted;
    std::string Challenge;
  } rows[] = {
      {"none", "", false, challenge},
      {"wrong password", BasicOf("alice:secret"), false, challenge},
      {"right password", BasicOf("alice:Secret"), true, ""},
      {"valid bearer token", "Bearer " + TunnelJWT(600), true, ""},
      {"expired bearer token", "Bearer " + TunnelJWT(-600), false, refusedToken},
  };
  for (const TTunnelServerKind kind : {tkWebSocket, tkWebSocketHTTP}) {
    for (const char* transport : {"HTTP/1.1 upgrade", "RFC 8441 over h2c", "RFC 8441 over TLS"}) {
      const bool tls = std::string(transport).find("TLS") != std::string::npos;
      const bool upgrade = std::string(transport).find("upgrade") != std::string::npos;
      SCOPED_TRACE(std::string(kind == tkWebSocket ? "WebSocket server, " : "WebSocket and HTTP server, ") + transport);
      TTunnelAuthServer server(kind, tls);
      server.UseJWT();
      server.Start();
      const std::string url = (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(server.Port) +
                              "/chat";
      int admitted = 0;
      for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        if (upgrade) {
          EXPECT_EQ(UpgradeAdmitted(server.Port, row.Authorization), row.Admitted);
        } else {
          // Node joins the two challenges into one value.
          const std::string expected = row.Admitted ? "200 - through the tunnel | GET " : "401 " + row.Challenge + " - | GET ";
          EXPECT_EQ(NodeTunnel(url, row.Authorization), expected);
        }
        if (row.Admitted) ++admitted;
        // The connect event follows the answer; a refused client's would show at the next row.
        EXPECT_TRUE(WaitUntil([&] { return server.Connects.load() == admitted; })) << server.Connects.load();
      }
    }
  }
}

// The other schemes reach RFC 8441 WebSockets as they reach upgrades: an OAuth2 access token,
// credentials in the path, a one-time session id from a session login, and OnAuthentication for
// a client without any.
TEST(TunnelAuthentication, OtherSchemesOverRFC8441) {
  for (const TTunnelServerKind kind : {tkWebSocket, tkWebSocketHTTP}) {
    SCOPED_TRACE(kind == tkWebSocket ? "WebSocket server" : "WebSocket and HTTP server");
    TTunnelAuthServer server(kind, false);
    TTunnelTokenCheck oauth2;
    server.Server->Authentication()->OAuth()->OAuth2 = &oauth2;
    server.Start();
    // A session id, from a login over HTTP/1.1.
    std::string session;
    {
      TRawPeer login;
      ASSERT_TRUE(login.Connect(server.Port));
      ASSERT_TRUE(login.Send("GET /vrn/req/auth/session/alice/Secret HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      const std::string reply = login.Receive(4096, 5000);
      const size_t body = reply.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << reply;
      session = reply.substr(body + 4, 32);
    }
    const struct {
      const char* Name;
      std::string Path;
      bool Anonymous;
      std::string Status;
      std::string Authorization = "";
    } rows[] = {
        {"the OAuth2 component's access token", "/chat", false, "200", "Bearer good"},
        {"a token the OAuth2 component does not know", "/chat", false, "401", "Bearer bad"},
        {"right credentials in the path", "/vrn/auth/url/alice/Secret", false, "200"},
        {"wrong credentials in the path", "/vrn/auth/url/alice/secret", false, "401"},
        {"a fresh session id", "/vrn/auth/session/" + session, false, "200"},
        {"the same session id again", "/vrn/auth/session/" + session, false, "401"},
        {"nothing, OnAuthentication refuses", "/chat", false, "401"},
        {"nothing, OnAuthentication admits", "/chat", true, "200"},
    };
    int admitted = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.Name);
      server.Anonymous = row.Anonymous;
      const int asked = server.Asked.load();
      TTunnelPeer peer;
      ASSERT_TRUE(peer.Open(server.Port));
      ASSERT_TRUE(peer.Connect(1, row.Path, row.Authorization));
      TStringList* answer = peer.Response(1);
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->Values(":status"), row.Status);
      if (row.Status == "200") ++admitted;
      EXPECT_TRUE(WaitUntil([&] { return server.Connects.load() == admitted; })) << server.Connects.load();
      // Credentials are checked by the server's credential check, which fires OnAuthentication.
      if (row.Path.find("/session/") == std::string::npos && row.Authorization.empty()) {
        EXPECT_GT(server.Asked.load(), asked);
      }
    }
  }
}

// AllowNonAuth lets an RFC 8441 WebSocket without credentials through on the WebSocket and HTTP
// server, as it lets an upgrade through there; the WebSocket server does not consult it.
TEST(TunnelAuthentication, AllowNonAuthAsForUpgrades) {
  for (const TTunnelServerKind kind : {tkWebSocket, tkWebSocketHTTP}) {
    SCOPED_TRACE(kind == tkWebSocket ? "WebSocket server" : "WebSocket and HTTP server");
    TTunnelAuthServer server(kind, false);
    server.Server->Authentication()->AllowNonAuth = true;
    server.Start();
    const bool through = kind == tkWebSocketHTTP;
    EXPECT_EQ(UpgradeAdmitted(server.Port, ""), through);
    TTunnelPeer peer;
    ASSERT_TRUE(peer.Open(server.Port));
    ASSERT_TRUE(peer.Connect(1, "/chat"));
    TStringList* answer = peer.Response(1);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Values(":status"), through ? "200" : "401");
  }
}

// A refused tunnel costs its stream only: 401 with the Basic challenge, then RST_STREAM NO_ERROR
// and no GOAWAY; a GET on the connection is answered, and a CONNECT with the right credentials
// on it then becomes its WebSocket.
TEST(TunnelAuthentication, ARefusedTunnelEndsOnlyItsStream) {
  for (const TTunnelServerKind kind : {tkWebSocket, tkWebSocketHTTP}) {
    SCOPED_TRACE(kind == tkWebSocket ? "WebSocket server" : "WebSocket and HTTP server");
    TTunnelAuthServer server(kind, false);
    server.Start();
    TTunnelPeer peer;
    ASSERT_TRUE(peer.Open(server.Port));
    ASSERT_TRUE(peer.Connect(1, "/chat", BasicOf("alice:wrong")));
    TStringList* answer = peer.Response(1);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Values(":status"), "401");
    EXPECT_EQ(answer->Values("www-authenticate"), cTunnelBasicRealm);
    ASSERT_TRUE(peer.Await(3, 1)) << "the refused stream was not reset";
    EXPECT_EQ(TunnelResetCode(peer.Seen.back().Payload), 0u);
    ASSERT_TRUE(peer.Get(3));
    ASSERT_NE(peer.Response(3), nullptr) << "the GET after the refusal was not answered";
    ASSERT_TRUE(peer.Connect(5, "/chat", BasicOf("alice:Secret")));
    answer = peer.Response(5);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Values(":status"), "200");
    ASSERT_TRUE(peer.Peer.Send(HTTP2Frame(0, 0, 5, ClientFrame(1, "after a refusal"))));
    ASSERT_TRUE(peer.Await(0, 5));
    EXPECT_EQ(peer.Seen.back().Payload, std::string("\x81\x0f") + "after a refusal");
    EXPECT_FALSE(peer.GoAwayCame());
    EXPECT_TRUE(WaitUntil([&] { return server.Connects.load() == 1; }));
    EXPECT_EQ(server.Connects.load(), 1);
  }
}

// A CONNECT that is not an RFC 8441 WebSocket gets past no credentials check either: on the
// WebSocket and HTTP server it meets the check every other request there meets (AllowNonAuth,
// which is for WebSockets, does not let it through), on the WebSocket server the gate its
// WebSockets meet. A refused one is answered 401 with the challenge and never reaches
// OnHTTP2Request; each is judged by its own headers, so one admitted before it on the same
// session admits nothing. A plain CONNECT is carried by nobody: 501, with credentials or not.
TEST(TunnelAuthentication, EveryConnectMeetsACredentialsCheck) {
  const struct {
    const char* Name;
    std::string Protocol;
    std::string Authorization;
    std::string Answer;
    bool Reached;
  } rows[] = {
      {"another protocol, right password", "foo", BasicOf("alice:Secret"), "200 - hello", true},
      {"another protocol, nothing", "foo", "", "401 " + cTunnelBasicRealm + " ", false},
      {"another protocol, wrong password", "foo", BasicOf("alice:secret"), "401 " + cTunnelBasicRealm + " ", false},
      {"another protocol, a scheme nobody knows", "foo", "Magic word", "401 ", false},
      {"a plain CONNECT, nothing", "-", "", "501 - -", false},
      {"a plain CONNECT, right password", "-", BasicOf("alice:Secret"), "501 - -", false},
      {"another protocol, right password again", "foo", BasicOf("alice:Secret"), "200 - hello", true},
  };
  const struct {
    const char* Name;
    TTunnelServerKind Kind;
    bool AllowNonAuth;
    bool TLS;
  } servers[] = {
      {"WebSocket server over h2c", tkWebSocket, false, false},
      {"WebSocket server over TLS", tkWebSocket, false, true},
      {"WebSocket and HTTP server over h2c", tkWebSocketHTTP, false, false},
      {"WebSocket and HTTP server with AllowNonAuth over TLS", tkWebSocketHTTP, true, true},
  };
  for (const auto& variant : servers) {
    SCOPED_TRACE(variant.Name);
    TTunnelAuthServer server(variant.Kind, variant.TLS);
    server.Server->Authentication()->AllowNonAuth = variant.AllowNonAuth;
    server.Start();
    std::vector<std::pair<std::string, std::string>> requests;
    int reached = 0;
    for (const auto& row : rows) {
      requests.emplace_back(row.Protocol, row.Authorization);
      if (row.Reached) ++reached;
    }
    const std::vector<std::string> answers =
        NodeConnects((variant.TLS ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(server.Port) + "/chat",
                     requests);
    ASSERT_EQ(answers.size(), std::size(rows));
    for (size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(rows[i].Name);
      EXPECT_EQ(answers[i].rfind("ANSWER " + rows[i].Answer, 0), 0u) << answers[i];
      EXPECT_EQ(answers[i].size() > 6 && answers[i].compare(answers[i].size() - 6, 6, " hello") == 0, rows[i].Reached)
          << answers[i];
    }
    EXPECT_EQ(server.Requests.load(), reached);
    // None of them is a WebSocket.
    EXPECT_EQ(server.Connects.load(), 0);
  }
}

// A CONNECT of another protocol refused on a connection that carries its WebSocket costs its own
// stream only, and leaves the WebSocket as its own CONNECT made it: its user, still
// authenticated, still echoing.
TEST(TunnelAuthentication, ARefusedConnectLeavesTheWebSocketAsItWas) {
  TTunnelAuthServer server(tkWebSocket, false);
  server.Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) {
    auto* connection = dynamic_cast<TvrnWSConnectionServer*>(c);
    TvrnWSConnectionAuthentication* auth = connection ? connection->Authentication() : nullptr;
    c->WriteData(t + " from " + (auth ? auth->User() : "?") + (auth && auth->Authenticated() ? "" : ", refused"));
  };
  server.Start();
  TTunnelPeer peer;
  ASSERT_TRUE(peer.Open(server.Port));
  ASSERT_TRUE(peer.Connect(1, "/chat", BasicOf("alice:Secret")));
  TStringList* answer = peer.Response(1);
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->Values(":status"), "200");
  ASSERT_TRUE(peer.Connect(3, "/other", "", "foo"));
  answer = peer.Response(3);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Values(":status"), "401");
  EXPECT_EQ(answer->Values("www-authenticate"), cTunnelBasicRealm);
  ASSERT_TRUE(peer.Await(3, 3)) << "the refused stream was not reset";
  EXPECT_EQ(server.Requests.load(), 0);
  ASSERT_TRUE(peer.Peer.Send(HTTP2Frame(0, 0, 1, ClientFrame(1, "still here"))));
  ASSERT_TRUE(peer.Await(0, 1));
  EXPECT_EQ(peer.Seen.back().Payload, std::string("\x81\x15") + "still here from alice");
  EXPECT_FALSE(peer.GoAwayCame());
}

}  // namespace vrn::test
