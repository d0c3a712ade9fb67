// Tokens end to end: our WebSocket client with a JWT component against our WebSocket server
// that validates with the JWT server component; with an OAuth component it gets its token from
// our OAuth2 server (the user's browser played by curl) and connects; refused tokens never reach
// the server's events and the client reports them; the HTTP client wrapper sends and renews its
// JWT as its renewal time says.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "auth/jwt_client.h"
#include "auth/jwt_server.h"
#include "auth/oauth_params.h"
#include "auth_fixtures.h"
#include "client/client_fixtures.h"
#include "client/http_client_wrapper.h"
#include "common/loopback_ports.h"
#include "common/wait_until.h"
#include "oauth2_fixtures.h"
#include "server/ws_server.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string cSharedSecret = "the secret both sides share";

// A JWT client component that counts the tokens it signs.
class TCountingJWT : public TvrnHTTPComponentClient_JWT {
 public:
  using TvrnHTTPComponentClient_JWT::TvrnHTTPComponentClient_JWT;
  std::atomic<int> Signed{0};

 protected:
  std::string SignTokenHS() override {
    ++Signed;
    return TvrnHTTPComponentClient_JWT::SignTokenHS();
  }
};

TOwned<TCountingJWT> JWTClient(const std::string& aSecret, Integer aRefreshAfter) {
  auto jwt = MakeOwned<TCountingJWT>(nullptr);
  jwt->JWTOptions()->Header()->alg = jwtHS256;
  jwt->JWTOptions()->Algorithms()->HS()->Secret = aSecret;
  jwt->JWTOptions()->Payload()->sub = "bob";
  jwt->JWTOptions()->RefreshTokenAfter = aRefreshAfter;
  return jwt;
}

// A WebSocket server on the TCP transport whose upgrades need a JWT signed with cSharedSecret.
struct TJWTWebSocketServer {
  TJWTWebSocketServer() {
    TIdStack::IncUsage();
    JWT = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
    JWT->JWTOptions()->Algorithms()->HS()->Secret = cSharedSecret;
    JWT->OnJWTAfterValidateToken = [this](TObject*, TvrnWSConnection*, const std::string&, const std::string&,
                                          const std::string& aPayload, const std::string& aError, bool& aValid) {
      Verdicts.Add(aValid ? "valid " + aPayload : "refused " + aError);
    };
    Server.reset(Make<TvrnWebSocketServer>(nullptr));
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->Authentication()->Enabled = true;
    Server->Authentication()->JWT()->JWT = JWT.get();
    Server->OnConnect = [this](TvrnWSConnection*) { ++Connects; };
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData("echo " + t); };
    Server->SetActive(true);
    Port = binding->Port();
  }
  ~TJWTWebSocketServer() {
    Server.reset();
    TIdStack::DecUsage();
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(Port) + "/chat"; }

  TTokenReports Verdicts;
  TOwned<TvrnHTTPComponentServer_JWT> JWT;
  TOwned<TvrnWebSocketServer> Server;
  std::atomic<int> Connects{0};
  Word Port = 0;
};

void UseToken(TvrnWSClient& aClient, TvrnHTTPComponentClient_JWT* aJWT, TvrnHTTPComponentClient_OAuth* aOAuth) {
  aClient.Authentication()->Enabled = true;
  aClient.Authentication()->Token()->Enabled = true;
  aClient.Authentication()->Token()->JWT = aJWT;
  aClient.Authentication()->Token()->OAuth = aOAuth;
}

TEST(TokenEndToEnd, WebSocketClientWithAJWTComponent) {
  TJWTWebSocketServer server;
  auto jwt = JWTClient(cSharedSecret, 60);
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  UseToken(*client, jwt.get(), nullptr);
  // The token is made while the connect runs: Connect behaves as without one.
  ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
  EXPECT_EQ(client->Authentication()->Token()->AuthName, "Bearer");
  EXPECT_EQ(client->Authentication()->Token()->AuthToken.size(), jwt->Sign().size());
  client->Connection()->WriteData("hello");
  ASSERT_TRUE(WaitUntil([&] { return events.Messages > 0; }, cConnectMs));
  EXPECT_EQ(events.Message(0), "echo hello");
  EXPECT_EQ(server.Connects, 1);
  ASSERT_EQ(server.Verdicts.All().size(), 1u);
  EXPECT_EQ(server.Verdicts.All()[0].substr(0, 19), R"(valid {"sub":"bob",)");
}

// A wrong or expired token is refused: the server closes without a reply and without its
// connect event, and the client reports the failed connect.
TEST(TokenEndToEnd, RefusedTokensNeverConnect) {
  TJWTWebSocketServer server;
  struct TCase {
    std::string Name;
    TOwned<TCountingJWT> JWT;
    std::string Verdict;
  };
  std::vector<TCase> cases;
  cases.push_back({"wrong secret", JWTClient("not the secret", 60), "refused Invalid signature"});
  cases.push_back({"expired", JWTClient(cSharedSecret, 0), "refused Invalid exp value. "});
  cases.back().JWT->JWTOptions()->Payload()->exp = JWTUnixNow() - 30;
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    server.Verdicts.Clear();
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    UseToken(*client, c.JWT.get(), nullptr);
    EXPECT_FALSE(client->Connect(cConnectMs));
    EXPECT_TRUE(WaitUntil([&] { return events.Exceptions > 0; }, cConnectMs));
    EXPECT_EQ(events.Connects, 0);
    EXPECT_EQ(server.Connects, 0);
    EXPECT_EQ(server.Verdicts.All(), std::vector<std::string>{c.Verdict});
  }
  // A component that makes no token fails the connect before any TCP connection, as its error.
  TClientEvents events;
  auto empty = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  auto client = NewClient(server.URL(), &events);
  UseToken(*client, empty.get(), nullptr);
  EXPECT_FALSE(client->Connect(cConnectMs));
  EXPECT_EQ(events.ExceptionTexts(), std::vector<std::string>{"JWT Error JWT Token cannot be empty."});
  EXPECT_EQ(events.ExceptionsWithoutConnection, 1);
}

// With an OAuth component the client asks the user's browser to sign in (curl here), waits for
// the token the redirect brings and connects over wss:// to the authorization server itself,
// which validates the bearer token it issued.
TEST(TokenEndToEnd, WebSocketClientWithAnOAuthComponent) {
  const int localPort = FreePort();
  TAuthorizationServer as("http://127.0.0.1:" + std::to_string(localPort));
  as.Start();
  TOAuthClient oauth(as, localPort);
  std::thread browser;
  std::string landed;
  oauth.Client->OnOpenBrowser = [&](TObject*, const std::string& aURL) {
    browser = std::thread([&, aURL] {
      std::smatch id;
      const std::string page = as.Curl({aURL});
      if (!std::regex_search(page, id, std::regex("name=\"id\" value=\"([0-9a-f]{64})\""))) return;
      landed = as.Curl({"-L", as.Base() + "/vrn/oauth2/auth?request_type=sign-in&username=alice&password=" +
                                  OAuthFormEncode(cOAuthPassword) + "&id=" + id[1].str()});
    });
  };
  TClientEvents events;
  auto client = NewClient("wss://localhost:" + std::to_string(as.Port) + "/chat", &events);
  UseToken(*client, nullptr, oauth.Client.get());
  // The connect waits for the token: Connect answers at once.
  EXPECT_FALSE(client->Connect(cConnectMs));
  ASSERT_TRUE(WaitUntil([&] { return events.Connects > 0 || events.Exceptions > 0; }, 60000));
  browser.join();
  EXPECT_EQ(landed, "<!DOCTYPE html><html><head><title>OAuth2</title></head><body><p>Authorization complete. You may "
                    "close this window.</p></body></html>");
  ASSERT_EQ(events.Connects, 1) << events.LastException();
  EXPECT_TRUE(as.OAuth2->IsOAuth2TokenValid(nullptr, client->Authentication()->Token()->AuthToken));
  client->Connection()->WriteData("over a bearer token");
  ASSERT_TRUE(WaitUntil([&] { return events.Messages > 0; }, cConnectMs));
  EXPECT_EQ(events.Message(0), "over a bearer token");
  // The disconnect ends the redirect server.
  EXPECT_TRUE(client->Disconnect(cConnectMs));
  EXPECT_FALSE(oauth.Client->LocalServer()->Active());
}

// The wrapper asks its JWT component for a token when it has none or when the token's renewal
// time has passed (RefreshTokenAfter seconds after it was made), and the server lets its HTTP
// requests through only with a valid token.
TEST(TokenEndToEnd, HTTPClientWrapperSendsAndRenewsItsJWT) {
  TIdStack::IncUsage();
  auto jwtServer = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  jwtServer->JWTOptions()->Algorithms()->HS()->Secret = cSharedSecret;
  TOwned<TvrnWSHTTPServer> server(Make<TvrnWSHTTPServer>(nullptr));
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server->RequestTimeOut = 30000;
  server->Authentication()->Enabled = true;
  server->Authentication()->JWT()->JWT = jwtServer.get();
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    r->ContentText = "hello " + q->Document;
  };
  server->SetActive(true);
  const std::string url = "http://127.0.0.1:" + std::to_string(binding->Port()) + "/data";
  struct TCase {
    std::string Name;
    std::string Secret;
    Integer RefreshAfter;
    int Requests;
    int Signed;
    bool Wait;  // until the first token's renewal time has passed, before the last request
  } cases[] = {
      {"kept", cSharedSecret, 3600, 3, 1, false},
      {"renewed every request", cSharedSecret, 0, 3, 3, false},
      {"renewed once due", cSharedSecret, 1, 2, 2, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto jwt = JWTClient(c.Secret, c.RefreshAfter);
    auto http = MakeOwned<TvrnIdHTTP>(nullptr);
    http->Authentication()->Token()->JWT = jwt.get();
    const Int64 start = JWTUnixNow();
    for (int i = 0; i < c.Requests; ++i) {
      if (c.Wait && i == c.Requests - 1) {
        ASSERT_TRUE(WaitUntil([&] { return JWTUnixNow() > start + c.RefreshAfter; }, 10000));
      }
      EXPECT_EQ(http->Get(url), "hello /data");
    }
    EXPECT_EQ(jwt->Signed, c.Signed);
  }
  // A token the server refuses is answered 401, which the wrapper reports.
  auto wrong = JWTClient("another secret", 60);
  auto http = MakeOwned<TvrnIdHTTP>(nullptr);
  http->Authentication()->Token()->JWT = wrong.get();
  try {
    http->Get(url);
    ADD_FAILURE() << "no refusal";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 401);
  }
  // A token error fails the request with the wrapper's text.
  auto empty = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  auto fresh = MakeOwned<TvrnIdHTTP>(nullptr);
  fresh->Authentication()->Token()->JWT = empty.get();
  try {
    fresh->Get(url);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error JWT Error. JWT Token cannot be empty.");
  }
  server.reset();
  TIdStack::DecUsage();
}

}  // namespace
