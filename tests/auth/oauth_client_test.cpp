// The OAuth client base: its option groups, its local redirect server (one binding each time it
// runs, the TLS port with SSL) and the abstract flow; and the authorization-code client's
// refusals of redirects that do not belong to its sign-in.
#include <gtest/gtest.h>

#include "auth/oauth_client.h"
#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/wait_until.h"
#include "oauth2_fixtures.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Checks the OAuth client from its plain settings up to a full redirect exchange. The first tests
// work on option objects and the bare base class without opening a socket. The next runs the local
// redirect server through a subclass that exposes its start and stop. The last pairs a client with
// an authorization server on loopback: the client hands out a sign-in URL, the test takes the
// state from it, and curl plays the browser by requesting the redirect address, whose outcome
// arrives as a recorded report.
TEST(OAuthClient, OptionsAndTheirTexts) {
  TvrnHTTPOAuth_LocalServerOptions local;
  EXPECT_EQ(local.GetURL(), "http://127.0.0.1:8080");
  local.SSL = true;
  local.Port = 9000;
  local.SSLOptions()->Port = 8443;
  // SSL changes only the scheme here: the URL keeps Port 9000, not the TLS port 8443. A
  // RedirectURL then replaces the composed address entirely.
  EXPECT_EQ(local.GetURL(), "https://127.0.0.1:9000");
  local.RedirectURL = "https://app.example/cb";
  EXPECT_EQ(local.GetURL(), "https://app.example/cb");
  TvrnHTTPOAuth_LocalServerOptions copy;
  copy.Assign(&local);
  EXPECT_EQ(copy.GetURL(), "https://app.example/cb");
  EXPECT_EQ(copy.SSLOptions()->Port, 8443);

  TvrnHTTPOAuth_AuthorizationServer as;
  as.Scope()->SetText("read\r\n write \r\nadmin");
  // Each line is one scope: its outer spaces go and %20 joins it to the next.
  EXPECT_EQ(as.GetScope(), "read%20write%20admin");
  as.Scope()->SetText("\r\nread\r\n\r\nwrite");
  // The lines are "", "read", "" and "write". The leading blank adds nothing, but the inner one
  // keeps its own separator, hence two %20 in a row.
  EXPECT_EQ(as.GetScope(), "read%20%20write");
  as.AuthURL = "a";
  TvrnHTTPOAuth_AuthorizationServer other;
  other.Assign(&as);
  EXPECT_EQ(other.AuthURL, "a");
  EXPECT_EQ(other.Scope()->Count(), 4);
}

TEST(OAuthClient, TheBaseLeavesTheFlowAbstract) {
  auto base = MakeOwned<TvrnHTTPComponentClient_OAuth>(nullptr);
  try {
    base->Start();
    ADD_FAILURE() << "started";
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), "EAbstractError");
    EXPECT_EQ(e.Message(), "Abstract Error");
  }
  EXPECT_NO_THROW(base->Stop());
}

// A base whose redirect handler answers "redirect"; its server started and stopped from outside.
class TLocalOnly : public TvrnHTTPComponentClient_OAuth {
 public:
  using TvrnHTTPComponentClient_OAuth::TvrnHTTPComponentClient_OAuth;
  using TvrnHTTPComponentClient_OAuth::StartLocalServer;
  using TvrnHTTPComponentClient_OAuth::StopLocalServer;

 protected:
  void OnLocalServerCommandGetEvent(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) override {
    r->ContentText = "redirect";
  }
};

TEST(OAuthClient, TheLocalServerBindsOnceEachTimeItRuns) {
  // The socket stack is held before the first component exists, and the inner block destroys both
  // clients before the matching DecUsage.
  TIdStack::IncUsage();
  {
    auto client = MakeOwned<TLocalOnly>(nullptr);
    client->LocalServerOptions()->Port = FreePort();
    client->StartLocalServer();
    // A second start while running must leave the single binding alone.
    client->StartLocalServer();
    EXPECT_EQ(client->LocalServer()->Bindings()->Count(), 1);
    EXPECT_TRUE(Listening(client->LocalServerOptions()->Port));
    client->StopLocalServer();
    EXPECT_EQ(client->LocalServer()->Bindings()->Count(), 0);
    EXPECT_FALSE(Listening(client->LocalServerOptions()->Port));
    // A new port shows that the restart binds from the current options and keeps nothing of the
    // earlier run.
    client->LocalServerOptions()->Port = FreePort();
    client->StartLocalServer();
    EXPECT_EQ(client->LocalServer()->Bindings()->Count(), 1);
    EXPECT_TRUE(Listening(client->LocalServerOptions()->Port));

    // With SSL the server listens on the TLS port while the URL names Port.
    auto secure = MakeOwned<TLocalOnly>(nullptr);
    const TTestCertificates& certs = TTestCertificates::Get();
    secure->LocalServerOptions()->SSL = true;
    secure->LocalServerOptions()->Port = 1;
    secure->LocalServerOptions()->SSLOptions()->Port = FreePort();
    secure->LocalServerOptions()->SSLOptions()->CertFile = certs.Leaf;
    secure->LocalServerOptions()->SSLOptions()->KeyFile = certs.LeafKey;
    secure->StartLocalServer();
    const std::string port = std::to_string(secure->LocalServerOptions()->SSLOptions()->Port);
    // curl checks the certificate against the test CA and the name localhost, so exit code 0 also
    // proves the TLS handshake.
    TPeerProcess curl({"curl", "-s", "--max-time", "30", "--cacert", certs.CA, "https://localhost:" + port + "/"});
    EXPECT_EQ(curl.Wait(60000), 0);
    EXPECT_EQ(curl.AllOutput(), "redirect\n");  // the output read line by line
    EXPECT_EQ(secure->LocalServerOptions()->GetURL(), "https://127.0.0.1:1");
  }
  TIdStack::DecUsage();
}

// Redirects that are no answer to this client's sign-in are reported, never exchanged.
TEST(OAuthClient, ForeignRedirectsAreRefused) {
  // The port is picked first because the authorization server's redirect address and the client's
  // listener must agree on it.
  const int localPort = FreePort();
  TAuthorizationServer as("http://127.0.0.1:" + std::to_string(localPort));
  as.Start();
  TOAuthClient oauth(as, localPort);
  std::string url;
  // The handler stores the URL instead of opening it. It captures by reference, so a later Start
  // overwrites url.
  oauth.Client->OnOpenBrowser = [&](TObject*, const std::string& aURL) { url = aURL; };
  oauth.Client->Start();
  ASSERT_NE(url.find("&state="), std::string::npos) << url;
  EXPECT_EQ(url.find(as.Base() + "/vrn/oauth2/auth?response_type=code&client_id=" + as.ClientId +
                     "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(localPort) + "&scope=read%20write"),
            0u)
      << url;
  // Takes everything after the 7 characters of "&state=", which works because state is the last
  // parameter.
  const std::string state = url.substr(url.find("&state=") + 7);
  const std::string local = "http://127.0.0.1:" + std::to_string(localPort) + "/";
  struct TCase {
    std::string Query;
    std::string Report;
  } cases[] = {
      {"?code=0123&state=forged", "error OAuth Error: The redirect's state does not match"},
      {"?error=access_denied&error_description=no&state=" + state, "error access_denied: no"},
      // The state served its one redirect.
      {"?code=0123&state=" + state, "error OAuth Error: The redirect's state does not match"},
  };
  // Order matters: the forged state must leave the real one usable, the denial then uses it up,
  // and the third case replays it.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    // Without clearing, the previous case's report would end the wait below at once.
    oauth.Reports.Clear();
    TPeerProcess curl({"curl", "-s", "--max-time", "30", local + c.Query});
    curl.Wait(60000);
    ASSERT_TRUE(WaitUntil([&] { return oauth.Reports.Count() > 0; }, 30000));
    EXPECT_EQ(oauth.Reports.All(), std::vector<std::string>{c.Report});
  }
  // A code the server does not know is exchanged and refused there.
  oauth.Reports.Clear();
  // Starting again begins a new sign-in with its own state, since the first was spent above.
  oauth.Client->Start();
  const std::string fresh = url.substr(url.find("&state=") + 7);
  TPeerProcess curl({"curl", "-s", "--max-time", "30", local + "?code=0123&state=" + fresh});
  curl.Wait(60000);
  ASSERT_TRUE(WaitUntil([&] { return oauth.Reports.Count() > 0; }, 30000));
  EXPECT_EQ(oauth.Reports.All(),
            std::vector<std::string>{"error invalid_request: Authorization Code not found 0123"});
}

}  // namespace
