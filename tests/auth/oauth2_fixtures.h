// An OAuth2 authorization server for the flow tests: our WebSocket and HTTP server over TLS on
// 127.0.0.1 (a certificate for localhost from the TLS tests' authority) with the OAuth2
// component as its token authentication, one registered application and a user "alice" with
// the password "won der&land"; its HTTP requests are answered "protected <document>" and its
// WebSocket messages echoed. And our OAuth client set up against it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "auth/oauth2_server.h"
#include "auth/oauth_client.h"
#include "common/peer_process.h"
#include "server/ws_http_server.h"
#include "tls/tls_fixtures.h"
#include "transport/socket/stack.h"

namespace vrn::test {

constexpr const char* cOAuthUser = "alice";
constexpr const char* cOAuthPassword = "won der&land";

struct TAuthorizationServer {
  explicit TAuthorizationServer(const std::string& aRedirectURI) : RedirectURI(aRedirectURI) {
    TIdStack::IncUsage();
    const TTestCertificates& certs = TTestCertificates::Get();
    OAuth2 = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
    OAuth2->RegisterApp("Demo App", RedirectURI, ClientId, ClientSecret);
    OAuth2->OnOAuth2Authentication = [this](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string& aUser,
                                            const std::string& aPassword, bool& Authenticated) {
      Authenticated = aUser == cOAuthUser && aPassword == cOAuthPassword;
      std::lock_guard<std::mutex> g(Lock);
      if (Authenticated) FUser = aUser;
    };
    Server.reset(Make<TvrnWSHTTPServer>(nullptr));
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->RequestTimeOut = 30000;
    Server->HTTP2Options()->Enabled = true;
    Server->SSLOptions()->CertFile = certs.Leaf;
    Server->SSLOptions()->KeyFile = certs.LeafKey;
    Server->SetSSL(true);
    Server->Authentication()->Enabled = true;
    Server->Authentication()->OAuth()->OAuth2 = OAuth2.get();
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      r->ContentText = "protected " + q->Document;
      r->SetContentType("text/plain");
    };
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
  }
  ~TAuthorizationServer() {
    Server.reset();
    OAuth2.reset();
    TIdStack::DecUsage();
  }
  void Start() {
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }
  std::string Base() const { return "https://localhost:" + std::to_string(Port); }
  // curl trusting the test authority, with Protocol ("--http1.1", "--http2") when set; its
  // output without the final line break.
  std::string Curl(std::vector<std::string> aArgs) const {
    aArgs.insert(aArgs.begin(), {"curl", "-s", "-g", "--max-time", "30", "--cacert", TTestCertificates::Get().CA});
    if (!Protocol.empty()) aArgs.insert(aArgs.begin() + 1, Protocol);
    TPeerProcess curl(aArgs);
    curl.Wait(60000);
    std::string out = curl.AllOutput(1000);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string User() {
    std::lock_guard<std::mutex> g(Lock);
    return FUser;
  }

  std::string RedirectURI;
  std::string Protocol;
  std::string ClientId, ClientSecret;
  TOwned<TvrnHTTPComponentServer_OAuth2> OAuth2;
  TOwned<TvrnWSHTTPServer> Server;
  Word Port = 0;
  std::mutex Lock;
  std::string FUser;
};

// What a token source reported, from any thread.
struct TTokenReports {
  void Token(const std::string& aType, const std::string& aToken) { Add("token " + aType + " " + aToken); }
  void Error(const std::string& aError, const std::string& aDescription) { Add("error " + aError + ": " + aDescription); }
  int Count() {
    std::lock_guard<std::mutex> g(Lock);
    return static_cast<int>(Lines.size());
  }
  // The first token reported ('' when the first report was no token).
  std::string Token() {
    std::lock_guard<std::mutex> g(Lock);
    const std::string prefix = "token Bearer ";
    return !Lines.empty() && Lines[0].rfind(prefix, 0) == 0 ? Lines[0].substr(prefix.size()) : "";
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(Lock);
    std::string t;
    for (const std::string& l : Lines) t += l + "\n";
    return t;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(Lock);
    return Lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(Lock);
    Lines.clear();
  }
  void Add(const std::string& aLine) {
    std::lock_guard<std::mutex> g(Lock);
    Lines.push_back(aLine);
  }
  std::mutex Lock;
  std::vector<std::string> Lines;
};

// Our authorization-code client registered with aServer, its redirect server on aLocalPort.
struct TOAuthClient {
  TOAuthClient(TAuthorizationServer& aServer, int aLocalPort) {
    Client = MakeOwned<TvrnHTTPComponentClient_OAuth2>(nullptr);
    Client->ClientId = aServer.ClientId;
    Client->ClientSecret = aServer.ClientSecret;
    Client->AuthorizationServerOptions()->AuthURL = aServer.Base() + "/vrn/oauth2/auth";
    Client->AuthorizationServerOptions()->TokenURL = aServer.Base() + "/vrn/oauth2/token";
    Client->AuthorizationServerOptions()->Scope()->Add("read");
    Client->AuthorizationServerOptions()->Scope()->Add("write");
    Client->LocalServerOptions()->Port = aLocalPort;
    Client->TLSOptions()->RootCertFile = TTestCertificates::Get().CA;
    Client->OnAuthToken = [this](TObject*, const std::string& t, const std::string& k, const std::string&) {
      Reports.Token(t, k);
    };
    Client->OnAuthTokenError = [this](TObject*, const std::string& e, const std::string& d, const std::string&) {
      Reports.Error(e, d);
    };
  }
  // Declared first: it outlives the client's threads.
  TTokenReports Reports;
  TOwned<TvrnHTTPComponentClient_OAuth2> Client;
};

}  // namespace vrn::test
