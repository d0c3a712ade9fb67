// The OAuth2 authorization server against RFC 6749 with an outside client (oauthlib through
// tests/peers/oauth2_client.py, and curl over HTTP/2), the bounds on what anybody may make it
// keep (a flood of large authorization requests), and refresh tokens that outlive their access
// token for Token.RefreshTimeOut whatever is validated meanwhile.
#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <regex>
#include <thread>

#include "auth/oauth2_server.h"
#include "auth/oauth_params.h"
#include "common/wait_until.h"
#include "oauth2_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string cRFCRedirect = "https://app.example/cb";

// The whole flow with oauthlib as the client, over HTTP/1.1 on TLS.
TEST(OAuth2RFC6749, OAuthlibAsTheClient) {
  TAuthorizationServer as(cRFCRedirect);
  as.Start();
  TPeerProcess peer(PythonPeer("oauth2_client.py", {as.Base(), TTestCertificates::Get().CA, as.ClientId,
                                                    as.ClientSecret, cRFCRedirect, cOAuthUser, cOAuthPassword}));
  std::map<std::string, std::vector<std::string>> seen;
  for (;;) {
    const std::optional<std::string> line = peer.ReadLine(60000);
    ASSERT_TRUE(line) << peer.AllOutput();
    if (*line == "DONE") break;
    ASSERT_NE(line->rfind("ERROR", 0), 0u) << *line;
    const size_t space = line->find(' ');
    seen[line->substr(0, space)].push_back(space == std::string::npos ? "" : line->substr(space + 1));
  }
  EXPECT_EQ(peer.Wait(30000), 0);
  const std::string realm = "realm=\"vrnWebSockets 4.5.0\"";
  const std::map<std::string, std::vector<std::string>> expected = {
      {"signin_status", {"302", "302"}},
      {"state_checked", {"yes"}},
      {"basic_status", {"200"}},
      {"basic_cache_control", {"no-store"}},
      {"basic_pragma", {"no-cache"}},
      {"basic_token_type", {"Bearer"}},
      {"access_opens", {"200"}},
      {"refresh_status", {"200"}},
      {"refreshed_opens", {"200"}},
      {"replaced_opens", {"401"}},
      {"twice_status", {"400"}},
      {"twice_error", {"invalid_request"}},
      {"reuse_status", {"400"}},
      {"reuse_cache_control", {"no-store"}},
      {"reuse_error", {"invalid_request"}},
      {"revoked_opens", {"401"}},
      {"revoked_challenge", {"Bearer " + realm + ", error=\"invalid_token\""}},
      {"stateless_redirect_has_state", {"no"}},
      {"form_status", {"200"}},
      {"form_access_opens", {"200"}},
      {"wrong_status", {"401"}},
      {"wrong_challenge", {"Basic " + realm}},
      {"wrong_error", {"invalid_client"}},
      {"token_type_status", {"302"}},
      {"token_type_error", {"unsupported_response_type"}},
  };
  EXPECT_EQ(seen, expected);
}

// The token endpoint's replies over HTTP/2 (ALPN) carry the same status and headers.
TEST(OAuth2RFC6749, TokenRepliesOverHTTP2) {
  TAuthorizationServer as(cRFCRedirect);
  as.Start();
  as.Protocol = "--http2";
  const std::string url = as.Base() + "/vrn/oauth2/token";
  const std::string unknown = as.Curl({"-i", "-d", "grant_type=authorization_code&code=0123&redirect_uri=x", "-u",
                                       as.ClientId + ":" + as.ClientSecret, url});
  EXPECT_EQ(unknown.rfind("HTTP/2 400", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("cache-control: no-store"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("pragma: no-cache"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("content-type: application/json;charset=UTF-8"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find(R"({"error":"invalid_request","error_description":"Authorization Code not found 0123"})"),
            std::string::npos)
      << unknown;
  // Client credentials that are no "id:secret" pair.
  const std::string wrong = as.Curl({"-i", "-d", "grant_type=refresh_token&refresh_token=x&scope=s", "-H",
                                     "Authorization: Basic bm8gY29sb24=", url});
  EXPECT_EQ(wrong.rfind("HTTP/2 401", 0), 0u) << wrong;
  EXPECT_NE(wrong.find("www-authenticate: Basic realm=\"vrnWebSockets 4.5.0\""), std::string::npos) << wrong;
}

// The component with its sign-in redirect in reach.
struct TRedirectingOAuth2 : TvrnHTTPComponentServer_OAuth2 {
  using TvrnHTTPComponentServer_OAuth2::TvrnHTTPComponentServer_OAuth2;
  using TvrnHTTPComponentServer_OAuth2::GetSignInRedirect;
};

// The component on its own: requests are its header lines, replies go nowhere.
struct TRFCServer {
  TRFCServer() {
    Server = MakeOwned<TRedirectingOAuth2>(nullptr);
    EXPECT_TRUE(Server->RegisterApp("Demo App", cRFCRedirect, ClientId, ClientSecret));
    Server->OnOAuth2Authentication = [](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string& u,
                                        const std::string& p, bool& ok) { ok = u == "alice" && p == "pw"; };
    Server->OnOAuth2AfterAccessToken = [this](TObject*, TvrnWSConnection*, TvrnHTTPOAuth2Request*,
                                              const std::string& r) {
      std::lock_guard<std::mutex> g(Lock);
      LastReply = r;
    };
    Server->OnOAuth2AfterRefreshToken = Server->OnOAuth2AfterAccessToken;
  }
  void Get(const std::string& aQuery) {
    TStringList h;
    h.Add("GET /vrn/oauth2/auth?" + aQuery + " HTTP/1.1");
    Server->DoProcessHTTP(nullptr, &h);
  }
  std::string Post(const std::string& aBody) {
    TStringList h;
    h.Add("POST /vrn/oauth2/token HTTP/1.1");
    h.Add("");
    h.Add(aBody);
    Server->DoProcessHTTP(nullptr, &h);
    std::lock_guard<std::mutex> g(Lock);
    return LastReply;
  }
  std::string Query(const std::string& aClientId, const std::string& aScope, const std::string& aState) {
    return "response_type=code&client_id=" + aClientId + "&redirect_uri=" + OAuthFormEncode(cRFCRedirect) +
           "&scope=" + aScope + "&state=" + aState;
  }
  TvrnHTTPOAuth2RequestPtr Newest() {
    std::lock_guard<std::recursive_mutex> g(Server->Requests()->Lock());
    return Server->Requests()->List().empty() ? nullptr : Server->Requests()->List().back();
  }
  // A signed-in request's tokens (the JSON reply).
  std::string Tokens(const std::string& aClientId, const std::string& aSecret) {
    Get(Query(aClientId, "read", "s"));
    TvrnHTTPOAuth2RequestPtr r = Newest();
    Get("request_type=sign-in&username=alice&password=pw&id=" + r->ID);
    return Post("grant_type=authorization_code&code=" + r->AuthorizationCode() + "&redirect_uri=" +
                OAuthFormEncode(cRFCRedirect) + "&client_id=" + aClientId + "&client_secret=" + aSecret);
  }
  TOwned<TRedirectingOAuth2> Server;
  std::string ClientId, ClientSecret;
  std::mutex Lock;
  std::string LastReply;
};

std::string RFCMember(const std::string& aJSON, const std::string& aName) {
  std::smatch m;
  return std::regex_search(aJSON, m, std::regex("\"" + aName + "\":\"([^\"]*)\"")) ? m[1].str() : "";
}

// Bytes the process's allocator hands out right now.
size_t HeapInUse() { return mallinfo2().uordblks; }

// Anybody may ask for the page: a flood of large authorization requests, from several threads,
// leaves the waiting requests within their memory bound, keeps nothing of requests over the line
// or value bound, and pushes out the large requests before a sign-in under way.
TEST(OAuth2RFC6749, AFloodOfLargeAuthorizationRequestsKeepsMemoryBounded) {
  TRFCServer o;
  constexpr Int64 cBound = 256 * 1024;
  o.Server->OAuth2Options()->Authorization()->MaxRequestsMemory = cBound;
  // A sign-in under way before the flood.
  o.Get(o.Query(o.ClientId, "read", "before"));
  const TvrnHTTPOAuth2RequestPtr early = o.Newest();
  const size_t heapBefore = HeapInUse();
  const std::string large = std::string(cOAuth2MaxParameter, 'a');
  const std::string tooLarge = std::string(cOAuth2MaxParameter + 1, 'b');
  const std::string huge = std::string(1024 * 1024, 'c');
  std::vector<std::thread> flood;
  for (int t = 0; t < 2; ++t)
    flood.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        o.Get(o.Query(o.ClientId, large, large));
        if (i % 10 == 0) {
          o.Get(o.Query(o.ClientId, tooLarge, "s"));
          o.Get(o.Query(o.ClientId, huge, "s"));
        }
      }
    });
  for (std::thread& t : flood) t.join();
  // Within the bound (the newest request may pass it by its own size) and far below what the
  // flood brought (300 requests of 8 KB, 30 of 1 MB).
  const size_t pending = o.Server->Requests()->PendingMemory();
  EXPECT_LE(pending, static_cast<size_t>(cBound) + 3 * cOAuth2MaxParameter);
  EXPECT_LT(o.Server->Requests()->Count(), 300);
  EXPECT_LT(HeapInUse() - std::min(HeapInUse(), heapBefore), 4u * 1024 * 1024);
  {
    std::lock_guard<std::recursive_mutex> g(o.Server->Requests()->Lock());
    for (const TvrnHTTPOAuth2RequestPtr& r : o.Server->Requests()->List()) {
      EXPECT_LE(r->Scope().size(), cOAuth2MaxParameter);
      EXPECT_LE(r->MemorySize(), 3 * cOAuth2MaxParameter);
    }
  }
  // The sign-in begun before the flood goes on, and a new one works.
  o.Get("request_type=sign-in&username=alice&password=pw&id=" + early->ID);
  const std::string first = o.Post("grant_type=authorization_code&code=" + early->AuthorizationCode() +
                                   "&redirect_uri=" + OAuthFormEncode(cRFCRedirect) + "&client_id=" + o.ClientId +
                                   "&client_secret=" + o.ClientSecret);
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, RFCMember(first, "access_token"))) << first;
  const std::string later = o.Tokens(o.ClientId, o.ClientSecret);
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, RFCMember(later, "access_token"))) << later;
}

// An access token that expired validates no more; its refresh token still works, whether or not
// another validation ran in between (which used to purge the request), until Token.RefreshTimeOut
// has passed too.
TEST(OAuth2RFC6749, RefreshAfterExpiryDoesNotDependOnOtherValidations) {
  TRFCServer o;
  o.Server->Apps()->AddApp("short", cRFCRedirect, "short-id", "short-secret", 1, true);
  struct TCase {
    std::string Name;
    bool ValidateExpired, ValidateOther;
    Integer RefreshTimeOut;
    bool Refreshes;
  } cases[] = {
      {"no validation in between", false, false, 86400, true},
      {"the expired token validated in between", true, false, 86400, true},
      {"another token validated in between", false, true, 86400, true},
      {"refresh time over", false, false, 0, false},
  };
  std::vector<std::string> replies;
  for (size_t i = 0; i < std::size(cases); ++i) replies.push_back(o.Tokens("short-id", "short-secret"));
  const std::string other = RFCMember(o.Tokens(o.ClientId, o.ClientSecret), "access_token");
  // All of them expire (one second) on the monotonic clock the store uses; looked at without a
  // validation, which would walk the store.
  ASSERT_TRUE(WaitUntil(
      [&] {
        TvrnHTTPOAuth2RequestPtr r = o.Server->Requests()->GetRequestByRefreshToken(RFCMember(replies.back(), "refresh_token"));
        return r && r->Token()->ExpiresIn() <= 0;
      },
      10000));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    o.Server->OAuth2Options()->Token()->RefreshTimeOut = c.RefreshTimeOut;
    const std::string access = RFCMember(replies[i], "access_token");
    const std::string refresh = RFCMember(replies[i], "refresh_token");
    if (c.ValidateExpired) {
      EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, access));
    }
    if (c.ValidateOther) {
      EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, other));
    }
    const std::string refreshed = o.Post("grant_type=refresh_token&refresh_token=" + refresh +
                                         "&scope=read&client_id=short-id&client_secret=short-secret");
    const std::string renewed = RFCMember(refreshed, "access_token");
    EXPECT_EQ(!renewed.empty(), c.Refreshes) << refreshed;
    if (c.Refreshes) {
      EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, renewed));
      EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, access));
    } else {
      EXPECT_EQ(refreshed, R"({"error":"invalid_request","error_description":"Refresh Token not found )" + refresh +
                               "\"}");
    }
  }
}

// Values a redirect carries back: the state only when the client sent one, an error for any
// response type other than "code".
TEST(OAuth2RFC6749, WhatARedirectCarries) {
  TRFCServer o;
  struct TCase {
    std::string Query;
    bool Stored;
  } cases[] = {
      {"response_type=code&client_id=" + o.ClientId + "&redirect_uri=" + OAuthFormEncode(cRFCRedirect), true},
      {"response_type=code&client_id=" + o.ClientId + "&redirect_uri=" + OAuthFormEncode(cRFCRedirect) + "&state=",
       true},
      {"response_type=token&client_id=" + o.ClientId + "&redirect_uri=" + OAuthFormEncode(cRFCRedirect) + "&state=q",
       false},
      {"client_id=" + o.ClientId + "&redirect_uri=" + OAuthFormEncode(cRFCRedirect), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    const int before = o.Server->Requests()->Count();
    o.Get(c.Query);
    EXPECT_EQ(o.Server->Requests()->Count(), before + (c.Stored ? 1 : 0));
  }
  // The sign-in's redirects: the code, and the state only when one came (empty is one).
  std::vector<TvrnHTTPOAuth2RequestPtr> requests;
  {
    std::lock_guard<std::recursive_mutex> g(o.Server->Requests()->Lock());
    requests = o.Server->Requests()->List();
  }
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(o.Server->GetSignInRedirect(requests[0]), cRFCRedirect + "?code=" + requests[0]->AuthorizationCode());
  EXPECT_EQ(o.Server->GetSignInRedirect(requests[1]),
            cRFCRedirect + "?code=" + requests[1]->AuthorizationCode() + "&state=");
  // A second sign-in on a request ends it with an error, and the state when one came.
  EXPECT_EQ(o.Server->GetSignInRedirect(requests[1]), cRFCRedirect + "?error=invalid_request&state=");
  EXPECT_EQ(o.Server->Requests()->Count(), 1);
}

}  // namespace
