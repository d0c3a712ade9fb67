// The authorization-code flow against our OAuth2 server on the WebSocket and HTTP server (over
// TLS, where it serves its endpoints), driven from outside: with curl step by step, and with
// headless Chromium through the sign-in page up to our OAuth client's local redirect server,
// which exchanges the code. Skipped with a message where Chromium cannot start.
#include <gtest/gtest.h>

#include <regex>

#include "auth/oauth2_server.h"
#include "auth/oauth_client.h"
#include "auth/oauth_params.h"
#include "auth_fixtures.h"
#include "common/loopback_ports.h"
#include "common/wait_until.h"
#include "oauth2_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string Member(const std::string& aJSON, const std::string& aName) {
  std::smatch m;
  return std::regex_search(aJSON, m, std::regex("\"" + aName + "\":\"([^\"]*)\"")) ? m[1].str() : "";
}

void CurlFlow(TAuthorizationServer& as);

// Over HTTP/1.1 and over HTTP/2 (ALPN), as curl chooses.
TEST(OAuth2Flow, AuthorizationCodeFlowWithCurl) {
  TAuthorizationServer as("https://app.example/cb?from=vrn");
  as.Start();
  for (const char* protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    as.Protocol = protocol;
    CurlFlow(as);
  }
}

void CurlFlow(TAuthorizationServer& as) {
  const std::string redirect = OAuthFormEncode(as.RedirectURI);
  // The authorization request: the page, with the app's name, the scope and the request id.
  const std::string page = as.Curl({as.Base() + "/vrn/oauth2/auth?response_type=code&client_id=" + as.ClientId +
                                    "&redirect_uri=" + redirect + "&scope=read%20write&state=xyz%26more"});
  EXPECT_NE(page.find("<title>OAuth2 Authorization</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<b>Demo App</b> would like the ability to connect to your account."), std::string::npos);
  EXPECT_NE(page.find("Scopes: read write"), std::string::npos);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(page, id, std::regex("name=\"id\" value=\"([0-9a-f]{64})\"")));

  // The sign-in: a redirect with the code and the state as sent (the registered URI's own query
  // kept).
  const std::string signIn = as.Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                                      as.Base() + "/vrn/oauth2/auth?request_type=sign-in&username=alice&password=" +
                                          "won%20der%26land&id=" + id[1].str()});
  std::smatch code;
  ASSERT_TRUE(std::regex_match(signIn, code,
                               std::regex(R"(302 https://app\.example/cb\?from=vrn&code=([0-9a-f]{32})&state=xyz%26more)")))
      << signIn;

  // The token request, its JSON in order.
  const std::vector<std::string> exchange = {"-d", "grant_type=AUTHORIZATION_CODE&code=" + code[1].str() +
                                                       "&redirect_uri=" + redirect + "&client_id=" + as.ClientId +
                                                       "&client_secret=" + as.ClientSecret,
                                             as.Base() + "/vrn/oauth2/token"};
  const std::string tokens = as.Curl(exchange);
  EXPECT_TRUE(std::regex_match(tokens, std::regex(R"(\{"token_type":"Bearer","access_token":"[0-9a-f]{64}",)"
                                                  R"("expires_in":(3600|3599),"refresh_token":"[0-9a-f]{64}",)"
                                                  R"("scope":"read write"\})")))
      << tokens;

  // The access token opens the server's HTTP requests; nothing else does.
  const std::string access = Member(tokens, "access_token");
  const std::string url = as.Base() + "/data";
  auto status = [&](const std::vector<std::string>& aExtra) {
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    args.push_back(url);
    return as.Curl(args);
  };
  EXPECT_EQ(status({"-H", "Authorization: Bearer " + access}), "200");
  EXPECT_EQ(as.Curl({"-H", "Authorization: Bearer " + access, url}), "protected /data");
  EXPECT_EQ(status({}), "401");
  EXPECT_EQ(status({"-H", "Authorization: Bearer " + std::string(64, 'a')}), "401");

  // The refresh grant: a new access token, the old one no longer valid.
  const std::string refreshed =
      as.Curl({"-d", "grant_type=refresh_token&refresh_token=" + Member(tokens, "refresh_token") +
                         "&scope=read+write&client_id=" + as.ClientId + "&client_secret=" + as.ClientSecret,
               as.Base() + "/vrn/oauth2/token"});
  EXPECT_TRUE(std::regex_match(refreshed, std::regex(R"(\{"token_type":"Bearer","access_token":"[0-9a-f]{64}",)"
                                                     R"("expires_in":(3600|3599),"scope":"read write"\})")))
      << refreshed;
  EXPECT_EQ(status({"-H", "Authorization: Bearer " + access}), "401");
  EXPECT_EQ(status({"-H", "Authorization: Bearer " + Member(refreshed, "access_token")}), "200");

  // A wrong client secret learns nothing; an unregistered redirect gets no page; another
  // grant type is not served.
  const std::string wrong = as.Curl({"-d", "grant_type=refresh_token&refresh_token=" + Member(tokens, "refresh_token") +
                                               "&scope=read+write&client_id=" + as.ClientId + "&client_secret=guess",
                                     as.Base() + "/vrn/oauth2/token"});
  EXPECT_EQ(wrong, R"({"error":"invalid_client","error_description":"Client authentication failed"})");
  EXPECT_EQ(as.Curl({"-o", "/dev/null", "-w", "%{http_code}",
                     as.Base() + "/vrn/oauth2/auth?response_type=code&client_id=" + as.ClientId +
                         "&redirect_uri=https%3A%2F%2Fevil.example%2F&state=x"}),
            "404");
  EXPECT_EQ(as.Curl({"-o", "/dev/null", "-w", "%{http_code}", "-d", "grant_type=password&username=alice",
                     as.Base() + "/vrn/oauth2/token"}),
            "404");

  // The same code again is refused, and what it issued no longer opens anything.
  EXPECT_EQ(as.Curl(exchange), R"({"error":"invalid_request","error_description":"Invalid request"})");
  EXPECT_EQ(status({"-H", "Authorization: Bearer " + Member(refreshed, "access_token")}), "401");
}

// The browser signs in; the redirect reaches our OAuth client's local server, which exchanges
// the code and reports the token.
TEST(OAuth2Flow, HeadlessChromiumSignsInThroughThePage) {
  const int localPort = FreePort();
  TAuthorizationServer as("http://127.0.0.1:" + std::to_string(localPort));
  as.Start();
  TOAuthClient client(as, localPort);
  std::unique_ptr<TPeerProcess> browser;
  client.Client->OnOpenBrowser = [&](TObject*, const std::string& aURL) {
    browser = std::make_unique<TPeerProcess>(
        PythonPeer("chromium_signin.py", {aURL, "alice", "won der&land", as.RedirectURI}));
  };
  client.Client->Start();
  ASSERT_TRUE(browser);
  std::optional<std::string> title = browser->WaitForLine("TITLE ", 90000);
  if (!title) {
    const std::string output = browser->AllOutput();
    if (output.find("NOBROWSER") != std::string::npos) GTEST_SKIP() << "Chromium cannot start: " << output;
    FAIL() << output;
  }
  EXPECT_EQ(*title, "OAuth2 Authorization");
  const std::optional<std::string> arrived = browser->WaitForLine("ARRIVED ", 90000);
  ASSERT_TRUE(arrived) << browser->AllOutput();
  EXPECT_TRUE(std::regex_match(*arrived, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(localPort) +
                                                    "/\\?code=[0-9a-f]{32}&state=[0-9a-f]{32}")))
      << *arrived;
  EXPECT_EQ(browser->WaitForLine("TEXT ", 30000).value_or(""), "Authorization complete. You may close this window.");
  EXPECT_EQ(browser->Wait(30000), 0) << browser->AllOutput();
  ASSERT_TRUE(WaitUntil([&] { return client.Reports.Count() > 0; }, 30000));
  const std::string token = client.Reports.Token();
  ASSERT_EQ(token.size(), 64u) << client.Reports.Text();
  EXPECT_TRUE(as.OAuth2->IsOAuth2TokenValid(nullptr, token));
  EXPECT_EQ(as.User(), "alice");
}

}  // namespace
