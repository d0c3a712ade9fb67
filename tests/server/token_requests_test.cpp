// Bearer tokens on the WebSocket and HTTP server, request by request: several requests on one
// kept-alive HTTP/1.1 connection or one HTTP/2 session (Node's http and http2 clients as the
// peer), each judged by its own Authorization header and a refusal carrying the Bearer
// challenge; and the OAuth2 sign-in and token endpoints answering only on a connection that
// speaks TLS when the server has a cleartext port too (curl as the peer).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "auth/jwt_server.h"
#include "auth/oauth2_server.h"
#include "auth/oauth_params.h"
#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/run_program.h"
#include "jwt_token_fixture.h"
#include "server/ws_http_server.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

constexpr const char* cTokenSecret = "the token tests' shared secret";
const std::string cRealm = "Bearer realm=\"vrnWebSockets 4.5.0\"";
const std::string cRefused = cRealm + ", error=\"invalid_token\"";
// Credentials nobody issued.
const std::string cMadeUpBasic = "Basic bWFsbG9yeTpndWVzcw==";

// An HS256 token of cTokenSecret that expires aSeconds from now (in the past when negative).
std::string JWTExpiringIn(Int64 aSeconds) { return HS256TokenExpiringIn(cTokenSecret, aSeconds); }

// A WebSocket and HTTP server on 127.0.0.1 with HTTP/2 on, whose requests need a bearer token
// of the component the test names; OnCommandGet answers "open <document>".
struct TTokenServer {
  TTokenServer() {
    TIdStack::IncUsage();
    Server.reset(Make<TvrnWSHTTPServer>(nullptr));
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->HTTP2Options()->Enabled = true;
    Server->SetKeepAlive(true);
    Server->RequestTimeOut = 30000;
    Server->Authentication()->Enabled = true;
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      r->ContentText = "open " + q->Document;
      r->SetContentType("text/plain");
    };
  }
  ~TTokenServer() {
    Server.reset();
    TIdStack::DecUsage();
  }
  void Start() {
    if (CompletionPortRun()) UseCompletionPort(*Server);
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }
  std::string URL(const std::string& aPath = "/data") const {
    return "http://127.0.0.1:" + std::to_string(Port) + aPath;
  }
  TOwned<TvrnWSHTTPServer> Server;
  Word Port = 0;
};

// The newest request of the OAuth2 component's store (under the store's lock: connection threads
// change it).
TvrnHTTPOAuth2RequestPtr NewestRequest(TvrnHTTPComponentServer_OAuth2& aOAuth2) {
  std::lock_guard<std::recursive_mutex> g(aOAuth2.Requests()->Lock());
  return aOAuth2.Requests()->List().empty() ? nullptr : aOAuth2.Requests()->List().back();
}

// What the Node peer saw of one request.
struct TAnswer {
  int Status = 0;
  bool Reused = false;
  std::string Challenge;
  bool operator==(const TAnswer& a) const {
    return Status == a.Status && Reused == a.Reused && Challenge == a.Challenge;
  }
};

std::ostream& operator<<(std::ostream& aOut, const TAnswer& a) {
  return aOut << a.Status << (a.Reused ? " reused " : " new ") << (a.Challenge.empty() ? "-" : a.Challenge);
}

// The requests, in order on one connection ("h1") or one HTTP/2 session ("h2"), each with its
// Authorization value ("-": none).
std::vector<TAnswer> OneConnection(const std::string& aMode, const std::string& aURL,
                                   const std::vector<std::string>& aAuthorizations) {
  std::vector<std::string> args = {aMode, aURL};
  args.insert(args.end(), aAuthorizations.begin(), aAuthorizations.end());
  TPeerProcess peer(NodePeer("token_requests.js", args));
  std::vector<TAnswer> answers;
  for (;;) {
    const std::optional<std::string> line = peer.ReadLine(60000);
    if (!line || *line == "DONE") break;
    std::smatch m;
    if (!std::regex_match(*line, m, std::regex("STATUS (\\d+) (reused|new) (.*)"))) {
      ADD_FAILURE() << *line << peer.AllOutput();
      break;
    }
    answers.push_back({std::stoi(m[1].str()), m[2].str() == "reused", m[3].str() == "-" ? "" : m[3].str()});
  }
  EXPECT_EQ(peer.Wait(30000), 0) << peer.AllOutput();
  return answers;
}

struct TSequence {
  std::string Mode;
  std::vector<std::string> Authorizations;
  std::vector<TAnswer> Expected;
};

void Expect(const std::string& aURL, const std::vector<TSequence>& aSequences) {
  for (const TSequence& s : aSequences) {
    std::string trace = s.Mode;
    for (const std::string& a : s.Authorizations) trace += " | " + a.substr(0, 20);
    SCOPED_TRACE(trace);
    EXPECT_EQ(OneConnection(s.Mode, aURL, s.Authorizations), s.Expected);
  }
}

// After a request with a valid token, the next one on the connection brings an expired token,
// made-up Basic credentials or nothing: each is refused with the Bearer challenge. HTTP/1.1 ends
// the connection after a refusal; HTTP/2 answers the stream and goes on.
TEST(TokenRequests, EachRequestOnAConnectionIsJudgedByItsOwnJWT) {
  auto jwt = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  jwt->JWTOptions()->Algorithms()->HS()->Secret = cTokenSecret;
  TTokenServer ts;
  ts.Server->Authentication()->JWT()->JWT = jwt.get();
  ts.Start();
  const std::string valid = "Bearer " + JWTExpiringIn(600), expired = "Bearer " + JWTExpiringIn(-10);
  Expect(ts.URL(), {
                       {"h1", {valid, expired}, {{200, false, ""}, {401, true, cRefused}}},
                       {"h1", {valid, cMadeUpBasic}, {{200, false, ""}, {401, true, cRealm}}},
                       {"h1", {valid, "-"}, {{200, false, ""}, {401, true, cRealm}}},
                       {"h1", {valid, valid, cMadeUpBasic}, {{200, false, ""}, {200, true, ""}, {401, true, cRealm}}},
                       {"h2",
                        {valid, expired, valid, cMadeUpBasic, "-", valid},
                        {{200, false, ""},
                         {401, true, cRefused},
                         {200, true, ""},
                         {401, true, cRealm},
                         {401, true, cRealm},
                         {200, true, ""}}},
                   });
  ts.Server->SetActive(false);
}

// The same with the OAuth2 component: an access token replaced by a refresh opens nothing more,
// also after the new one opened a request on the same connection.
TEST(TokenRequests, EachRequestOnAConnectionIsJudgedByItsOwnOAuth2Token) {
  auto oauth2 = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
  std::string clientId, clientSecret;
  const std::string redirect = "https://app.example/cb";
  ASSERT_TRUE(oauth2->RegisterApp("app", redirect, clientId, clientSecret));
  oauth2->OnOAuth2Authentication = [](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string&,
                                      const std::string&, bool& ok) { ok = true; };
  std::vector<std::string> replies;
  oauth2->OnOAuth2AfterAccessToken = [&](TObject*, TvrnWSConnection*, TvrnHTTPOAuth2Request*,
                                         const std::string& r) { replies.push_back(r); };
  oauth2->OnOAuth2AfterRefreshToken = oauth2->OnOAuth2AfterAccessToken;
  // The grants on the component itself: the endpoints are not served on this cleartext server.
  auto call = [&](const std::vector<std::string>& aLines) {
    TStringList h;
    for (const std::string& l : aLines) h.Add(l);
    oauth2->DoProcessHTTP(nullptr, &h);
  };
  auto member = [](const std::string& aJSON, const std::string& aName) {
    std::smatch m;
    return std::regex_search(aJSON, m, std::regex("\"" + aName + "\":\"([0-9a-f]+)\"")) ? m[1].str() : "";
  };
  call({"GET /vrn/oauth2/auth?response_type=code&client_id=" + clientId + "&redirect_uri=" + OAuthFormEncode(redirect) +
        "&scope=s HTTP/1.1"});
  const TvrnHTTPOAuth2RequestPtr request = NewestRequest(*oauth2);
  ASSERT_TRUE(request);
  call({"GET /vrn/oauth2/auth?request_type=sign-in&username=u&password=p&id=" + request->ID + " HTTP/1.1"});
  const std::string form = "&client_id=" + clientId + "&client_secret=" + clientSecret;
  call({"POST /vrn/oauth2/token HTTP/1.1", "", "grant_type=authorization_code&code=" + request->AuthorizationCode() +
                                                  "&redirect_uri=" + OAuthFormEncode(redirect) + form});
  ASSERT_EQ(replies.size(), 1u);
  const std::string replaced = "Bearer " + member(replies[0], "access_token");
  call({"POST /vrn/oauth2/token HTTP/1.1", "",
        "grant_type=refresh_token&scope=s&refresh_token=" + member(replies[0], "refresh_token") + form});
  ASSERT_EQ(replies.size(), 2u);
  const std::string current = "Bearer " + member(replies[1], "access_token");
  ASSERT_NE(current, replaced);

  TTokenServer ts;
  ts.Server->Authentication()->OAuth()->OAuth2 = oauth2.get();
  ts.Start();
  Expect(ts.URL(), {
                       {"h1", {current, replaced}, {{200, false, ""}, {401, true, cRefused}}},
                       {"h1", {current, cMadeUpBasic}, {{200, false, ""}, {401, true, cRealm}}},
                       {"h2",
                        {current, replaced, cMadeUpBasic, current, "-"},
                        {{200, false, ""}, {401, true, cRefused}, {401, true, cRealm}, {200, true, ""}, {401, true, cRealm}}},
                   });
  ts.Server->SetActive(false);
}

// A server with a cleartext port and a TLS port: the sign-in page and the token endpoint answer
// on the TLS port only; on the cleartext one, over HTTP/1.1 and HTTP/2 alike, they are requests
// like any other and meet the token check.
TEST(TokenRequests, OAuth2EndpointsAnswerOnlyOnTLSConnections) {
  const TTestCertificates& certs = TTestCertificates::Get();
  auto oauth2 = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
  std::string clientId, clientSecret;
  ASSERT_TRUE(oauth2->RegisterApp("Demo App", "https://app.example/cb", clientId, clientSecret));
  oauth2->OnOAuth2Authentication = [](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string&,
                                      const std::string&, bool& ok) { ok = true; };
  TTokenServer ts;
  ts.Server->Authentication()->OAuth()->OAuth2 = oauth2.get();
  const Word tlsPort = static_cast<Word>(FreePort());
  TIdSocketHandle* secure = ts.Server->Bindings()->Add();
  secure->SetIP("127.0.0.1");
  secure->SetPort(tlsPort);
  ts.Server->SSLOptions()->Port = tlsPort;
  ts.Server->SSLOptions()->CertFile = certs.Leaf;
  ts.Server->SSLOptions()->KeyFile = certs.LeafKey;
  ts.Server->SetSSL(true);
  ts.Start();

  const std::string page = "/vrn/oauth2/auth?response_type=code&client_id=" + clientId +
                           "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=read&state=s";
  const std::string plain = "http://127.0.0.1:" + std::to_string(ts.Port);
  const std::string tls = "https://localhost:" + std::to_string(tlsPort);
  // The status and the start of the body.
  auto ask = [&](std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), {"--cacert", certs.CA, "-w", "\n%{http_code}"});
    const std::string out = Curl(aArgs);
    const size_t last = out.rfind('\n');
    return out.substr(last + 1) + " " + out.substr(0, std::min<size_t>(last, 40));
  };
  const std::string token = "grant_type=authorization_code&code=0123&redirect_uri=x&client_id=" + clientId;
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(ask({protocol, plain + page}).substr(0, 4), "401 ");
    EXPECT_EQ(ask({protocol, "-d", token, plain + "/vrn/oauth2/token"}).substr(0, 4), "401 ");
  }
  // A sign-in attempt in the clear is no sign-in: the request it names is not touched.
  EXPECT_EQ(ask({tls + page}).substr(0, 19), "200 <!DOCTYPE html>");
  ASSERT_EQ(oauth2->Requests()->Count(), 1);
  const std::string id = NewestRequest(*oauth2)->ID;
  EXPECT_EQ(ask({plain + "/vrn/oauth2/auth?request_type=sign-in&username=a&password=b&id=" + id}).substr(0, 4),
            "401 ");
  EXPECT_EQ(NewestRequest(*oauth2)->CurrentState(), oat2RequestAuthorization);
  // Over TLS, HTTP/1.1 and HTTP/2 (ALPN) alike, the endpoints answer.
  for (const char* protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(ask({protocol, tls + page}).substr(0, 19), "200 <!DOCTYPE html>");
    EXPECT_EQ(ask({protocol, "-d", token, tls + "/vrn/oauth2/token"}),
              R"(400 {"error":"invalid_request","error_descri)");
  }
  ts.Server->SetActive(false);
}

}  // namespace
}  // namespace vrn::test
