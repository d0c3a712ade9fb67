// Bearer tokens on the server.sys server, with curl as the peer: a server with an https port and
// a cleartext binding serves the OAuth2 sign-in and token endpoints over https only, and a
// request a token component refuses gets the Bearer challenge (RFC 6750 section 3).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "auth/jwt_client.h"
#include "auth/jwt_server.h"
#include "auth/oauth2_server.h"
#include "common/run_program.h"
#include "https_fixture.h"
#include "server_httpapi_fixture.h"
#include "tls/schannel_fixtures.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string cTokensRealm = "Bearer realm=\"vrnWebSockets 4.5.0\"";

// curl trusting the test authority: the status, then the challenge ("-" without one).
std::string StatusAndChallenge(std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), {"--cacert", TTestCertificates::Get().CA, "-o", "/dev/null", "-w",
                               "%{http_code} %header{www-authenticate}"});
  std::string out = Curl(aArgs);
  if (out.size() == 4) out += "-";
  return out;
}

TEST(HttpApiTokens, OAuth2EndpointsOnlyOverHttpsAndBearerChallenges) {
  THttpsSetup https;
  const int plainPort = FreePort();
  auto oauth2 = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
  std::string clientId, clientSecret;
  ASSERT_TRUE(oauth2->RegisterApp("Demo App", "https://app.example/cb", clientId, clientSecret));
  oauth2->OnOAuth2Authentication = [](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string&,
                                      const std::string&, bool& ok) { ok = true; };
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.SetSSL(true);
    s.SSLOptions()->Hash = https.Thumbprint;
    s.Bindings()->NewBinding("127.0.0.1", plainPort, "", false, "", ipV4, "");
    s.Authentication()->Enabled = true;
    s.Authentication()->OAuth()->OAuth2 = oauth2.get();
    s.OnHTTPRequest = [](TvrnWSConnection_HTTPAPI*, const THttpServerRequest& r, THttpServerResponse& a) {
      a.ResponseNo = 200;
      a.ContentText = "protected " + r.Document;
    };
  });
  const std::string secure = "https://127.0.0.1:" + std::to_string(fx.Port);
  const std::string plain = "http://127.0.0.1:" + std::to_string(plainPort);
  const std::string page = "/vrn/oauth2/auth?response_type=code&client_id=" + clientId +
                           "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=read&state=xyz";
  const std::vector<std::string> token = {"-d", "grant_type=authorization_code&code=0123&redirect_uri=x&client_id=" +
                                                    clientId};
  // In the clear the endpoints are requests like any other: no token, no answer.
  EXPECT_EQ(StatusAndChallenge({plain + page}), "401 " + cTokensRealm);
  EXPECT_EQ(StatusAndChallenge({token[0], token[1], plain + "/vrn/oauth2/token"}), "401 " + cTokensRealm);
  EXPECT_EQ(oauth2->Requests()->Count(), 0);
  // Over https they answer: the page, and the token endpoint's refusal of an unknown code.
  EXPECT_EQ(StatusAndChallenge({secure + page}), "200 -");
  EXPECT_EQ(oauth2->Requests()->Count(), 1);
  EXPECT_EQ(StatusAndChallenge({token[0], token[1], secure + "/vrn/oauth2/token"}), "400 -");
  // A refused token is told so; on either port.
  for (const std::string& base : {plain, secure}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(StatusAndChallenge({"-H", "Authorization: Bearer " + std::string(64, 'a'), base + "/data"}),
              "401 " + cTokensRealm + ", error=\"invalid_token\"");
    EXPECT_EQ(StatusAndChallenge({base + "/data"}), "401 " + cTokensRealm);
  }
  fx.Server->SetActive(false);
  fx.Server->Authentication()->OAuth()->OAuth2 = nullptr;
}

TEST(HttpApiTokens, ARefusedJWTGetsTheBearerChallenge) {
  auto jwt = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  jwt->JWTOptions()->Algorithms()->HS()->Secret = "server.sys secret";
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.Authentication()->Enabled = true;
    s.Authentication()->JWT()->JWT = jwt.get();
    s.OnHTTPRequest = [](TvrnWSConnection_HTTPAPI*, const THttpServerRequest&, THttpServerResponse& a) {
      a.ResponseNo = 200;
      a.ContentText = "open";
    };
  });
  auto client = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  client->JWTOptions()->Header()->alg = jwtHS256;
  client->JWTOptions()->Algorithms()->HS()->Secret = "server.sys secret";
  client->JWTOptions()->RefreshTokenAfter = 600;
  const std::string good = client->Sign();
  client->JWTOptions()->Algorithms()->HS()->Secret = "another secret";
  const std::string forged = client->Sign();
  EXPECT_EQ(StatusAndChallenge({"-H", "Authorization: Bearer " + good, fx.Base() + "/data"}), "200 -");
  EXPECT_EQ(StatusAndChallenge({"-H", "Authorization: Bearer " + forged, fx.Base() + "/data"}),
            "401 " + cTokensRealm + ", error=\"invalid_token\"");
  EXPECT_EQ(StatusAndChallenge({"-H", "Authorization: Basic bWFsbG9yeTpndWVzcw==", fx.Base() + "/data"}),
            "401 " + cTokensRealm);
  fx.Server->SetActive(false);
  fx.Server->Authentication()->JWT()->JWT = nullptr;
}

}  // namespace
