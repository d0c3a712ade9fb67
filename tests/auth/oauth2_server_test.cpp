// The OAuth2 authorization server component on its own (no socket: a request is its header
// lines, the replies are seen through the events): applications, the store's bounds and
// expiry, single use of codes under concurrency, bearer validation and its events.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "auth/oauth2_server.h"
#include "auth/oauth_params.h"
#include "common/wait_until.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string cRedirect = "https://app.example/cb";

struct TOAuth2 {
  TOAuth2() {
    Server = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
    EXPECT_TRUE(Server->RegisterApp("Demo App", cRedirect, ClientId, ClientSecret));
    Server->OnOAuth2Authentication = [](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string& u,
                                        const std::string& p, bool& ok) { ok = u == "alice" && p == "pw"; };
    Server->OnOAuth2AfterAccessToken = [this](TObject*, TvrnWSConnection*, TvrnHTTPOAuth2Request*,
                                              const std::string& r) { Reply(r); };
    Server->OnOAuth2AfterRefreshToken = Server->OnOAuth2AfterAccessToken;
  }
  void Reply(const std::string& aText) {
    std::lock_guard<std::mutex> g(Lock);
    Replies.push_back(aText);
  }
  bool Get(const std::string& aQuery) {
    TStringList h;
    h.Add("GET /vrn/oauth2/auth?" + aQuery + " HTTP/1.1");
    h.Add("Host: x");
    return Server->DoProcessHTTP(nullptr, &h);
  }
  bool Post(const std::string& aBody) {
    TStringList h;
    h.Add("POST /vrn/oauth2/token HTTP/1.1");
    h.Add("Content-Type: application/x-www-form-urlencoded");
    h.Add("");
    h.Add(aBody);
    return Server->DoProcessHTTP(nullptr, &h);
  }
  // A request through the page, signed in: its code.
  std::string Code(const std::string& aState = "s") {
    Get("response_type=code&client_id=" + ClientId + "&redirect_uri=" + OAuthFormEncode(cRedirect) +
        "&scope=read&state=" + aState);
    TvrnHTTPOAuth2RequestPtr r = Newest();
    Get("request_type=sign-in&username=alice&password=pw&id=" + r->ID);
    return r->AuthorizationCode();
  }
  TvrnHTTPOAuth2RequestPtr Newest() {
    std::lock_guard<std::recursive_mutex> g(Server->Requests()->Lock());
    return Server->Requests()->List().empty() ? nullptr : Server->Requests()->List().back();
  }
  std::string Exchange(const std::string& aCode, const std::string& aSecret = "") {
    Post("grant_type=authorization_code&code=" + aCode + "&redirect_uri=" + OAuthFormEncode(cRedirect) +
         "&client_id=" + ClientId + "&client_secret=" + (aSecret.empty() ? ClientSecret : aSecret));
    std::lock_guard<std::mutex> g(Lock);
    return Replies.empty() ? "" : Replies.back();
  }
  TOwned<TvrnHTTPComponentServer_OAuth2> Server;
  std::string ClientId, ClientSecret;
  std::mutex Lock;
  std::vector<std::string> Replies;
};

std::string MemberOf(const std::string& aJSON, const std::string& aName) {
  std::smatch m;
  return std::regex_search(aJSON, m, std::regex("\"" + aName + "\":\"([^\"]*)\"")) ? m[1].str() : "";
}

TEST(OAuth2Server, ApplicationsAreFoundByTheKeyTheyAreGiven) {
  auto owned = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
  TvrnHTTPComponentServer_OAuth2& server = *owned;
  std::string id, secret, id2 = "kept", secret2 = "kept";
  EXPECT_TRUE(server.RegisterApp("app", "https://a/cb", id, secret));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}")));
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9A-F]{32}")));
  EXPECT_NE(id, secret);
  // The same name again makes no second application.
  EXPECT_FALSE(server.RegisterApp("app", "https://a/cb", id2, secret2));
  EXPECT_EQ(id2, "kept");
  EXPECT_EQ(server.Apps()->Count(), 1);
  ASSERT_TRUE(server.GetApp(id));
  EXPECT_EQ(server.GetApp(id)->ExpiresIn, 3600);
  EXPECT_TRUE(server.UnRegisterApp("app"));
  EXPECT_FALSE(server.GetApp(id));
  EXPECT_FALSE(server.UnRegisterApp("app"));
}

TEST(OAuth2Server, PagesOnlyForRegisteredAppsAndTheirRedirectURI) {
  TOAuth2 o;
  std::string page;
  o.Server->OnOAuth2BeforeDispatchPage = [&](TObject*, TvrnHTTPOAuth2Request*, std::string& html) { page = html; };
  const std::string base = "response_type=code&client_id=" + o.ClientId + "&state=s&scope=";
  struct TCase {
    std::string Query;
    bool Stored;
  } cases[] = {
      {"", false},
      {"response_type=code&client_id=nobody&redirect_uri=" + OAuthFormEncode(cRedirect), false},
      {base + "read&redirect_uri=https%3A%2F%2Fevil.example%2Fcb", false},
      {base + "read&redirect_uri=" + OAuthFormEncode(cRedirect + "/more"), false},
      {base + "read&redirect_uri=" + OAuthFormEncode(cRedirect), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    const int before = o.Server->Requests()->Count();
    page.clear();
    EXPECT_TRUE(o.Get(c.Query));  // answered, with the page or a 404
    EXPECT_EQ(o.Server->Requests()->Count(), before + (c.Stored ? 1 : 0));
    EXPECT_EQ(page.empty(), !c.Stored);
  }
  // Every value in the page is escaped.
  o.Get(base + "%3Cscript%3Ealert(1)%3C%2Fscript%3E%22&redirect_uri=" + OAuthFormEncode(cRedirect));
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("Scopes: &lt;script&gt;alert(1)&lt;/script&gt;&quot;"), std::string::npos);
  EXPECT_NE(page.find("<b>Demo App</b>"), std::string::npos);
  EXPECT_NE(page.find("value=\"" + o.Newest()->ID + "\""), std::string::npos);
  EXPECT_TRUE(std::regex_match(o.Newest()->ID, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(page.find("<title>OAuth2 Authorization</title>"), std::string::npos);
  // A page the event empties is a 404 and its request goes.
  const int before = o.Server->Requests()->Count();
  o.Server->OnOAuth2BeforeDispatchPage = [](TObject*, TvrnHTTPOAuth2Request*, std::string& html) { html.clear(); };
  o.Get(base + "x&redirect_uri=" + OAuthFormEncode(cRedirect));
  EXPECT_EQ(o.Server->Requests()->Count(), before);
}

TEST(OAuth2Server, PendingRequestsAreBoundedAndExpire) {
  TOAuth2 o;
  o.Server->OAuth2Options()->Authorization()->MaxRequests = 3;
  const std::string query = "response_type=code&client_id=" + o.ClientId + "&redirect_uri=" + OAuthFormEncode(cRedirect);
  for (int i = 0; i < 10; ++i) o.Get(query);
  EXPECT_EQ(o.Server->Requests()->Count(), 3);
  // A code whose request has expired is not found.
  const std::string code = o.Code();
  o.Server->OAuth2Options()->Authorization()->RequestTimeOut = 0;
  EXPECT_EQ(o.Exchange(code), R"({"error":"invalid_request","error_description":"Authorization Code not found )" +
                                  code + "\"}");
  EXPECT_EQ(o.Server->Requests()->Count(), 0);
}

TEST(OAuth2Server, GrantsAndTheirRefusals) {
  TOAuth2 o;
  const std::string code = o.Code();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}")));
  // A wrong secret is refused without echoing a secret; the code stays usable.
  const std::string refused = o.Exchange(code, "WRONG");
  EXPECT_EQ(refused, R"({"error":"invalid_client","error_description":"Client authentication failed"})");
  const std::string reply = o.Exchange(code);
  EXPECT_TRUE(std::regex_match(reply, std::regex(R"(\{"token_type":"Bearer","access_token":"[0-9a-f]{64}",)"
                                                 R"("expires_in":(3600|3599),"refresh_token":"[0-9a-f]{64}","scope":"read"\})")))
      << reply;
  const std::string access = MemberOf(reply, "access_token"), refresh = MemberOf(reply, "refresh_token");
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, access));

  auto refreshWith = [&](const std::string& aScope, const std::string& aSecret) {
    o.Post("grant_type=REFRESH_TOKEN&refresh_token=" + refresh + "&scope=" + aScope + "&client_id=" + o.ClientId +
           "&client_secret=" + aSecret);
    return o.Replies.back();
  };
  EXPECT_EQ(refreshWith("write", o.ClientSecret),
            R"({"error":"invalid_request","error_description":"Scope write is different from previous value read"})");
  EXPECT_EQ(refreshWith("read", "x"), R"({"error":"invalid_client","error_description":"Client authentication failed"})");
  const std::string renewed = refreshWith("read", o.ClientSecret);
  EXPECT_TRUE(std::regex_match(renewed, std::regex(R"(\{"token_type":"Bearer","access_token":"[0-9a-f]{64}",)"
                                                   R"("expires_in":(3600|3599),"scope":"read"\})")))
      << renewed;
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, access));
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, MemberOf(renewed, "access_token")));
  ASSERT_TRUE(o.Server->Requests()->GetRequestByRefreshToken(refresh));
  EXPECT_EQ(o.Server->Requests()->GetRequestByRefreshToken(refresh)->Token()->RefreshToken(), refresh);

  // The code again: refused, and what it issued (the refreshed token too) is revoked.
  EXPECT_EQ(o.Exchange(code), R"({"error":"invalid_request","error_description":"Invalid request"})");
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, MemberOf(renewed, "access_token")));
  EXPECT_EQ(refreshWith("read", o.ClientSecret),
            R"({"error":"invalid_request","error_description":"Refresh Token not found )" + refresh + "\"}");

  // Another redirect URI or client id, an unknown grant.
  const std::string code2 = o.Code();
  o.Post("grant_type=authorization_code&code=" + code2 + "&redirect_uri=https://x&client_id=" + o.ClientId +
         "&client_secret=" + o.ClientSecret);
  EXPECT_EQ(o.Replies.back(), R"({"error":"invalid_request","error_description":"Redirect_URI https:\/\/x is )"
                              R"(different from previous value https:\/\/app.example\/cb"})");
  o.Post("grant_type=authorization_code&code=" + code2 + "&redirect_uri=" + OAuthFormEncode(cRedirect) +
         "&client_id=other&client_secret=" + o.ClientSecret);
  EXPECT_EQ(o.Replies.back(),
            R"({"error":"invalid_request","error_description":"Client_Id other is different from previous value )" +
                o.ClientId + "\"}");
  EXPECT_TRUE(o.Post("grant_type=password&username=a"));  // answered with a 404
}

// A code brought by several requests at once is exchanged once.
TEST(OAuth2Server, ACodeServesOnceAlsoUnderRace) {
  TOAuth2 o;
  const std::string code = o.Code();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { o.Exchange(code); });
  for (std::thread& t : threads) t.join();
  int tokens = 0;
  for (const std::string& r : o.Replies) tokens += r.find("access_token") != std::string::npos;
  EXPECT_EQ(tokens, 1);
}

// The user is checked before anything else: a refused sign-in changes nothing, neither a waiting
// request nor one whose tokens are in use.
TEST(OAuth2Server, ARefusedSignInChangesNothing) {
  TOAuth2 o;
  o.Get("response_type=code&client_id=" + o.ClientId + "&redirect_uri=" + OAuthFormEncode(cRedirect));
  const std::string id = o.Newest()->ID;
  o.Get("request_type=sign-in&username=alice&password=bad&id=" + id);
  EXPECT_EQ(o.Newest()->CurrentState(), oat2RequestAuthorization);
  EXPECT_EQ(o.Newest()->User(), "");
  // The right password afterwards still gets the code, and the tokens.
  o.Get("request_type=sign-in&username=alice&password=pw&id=" + id);
  EXPECT_EQ(o.Newest()->CurrentState(), oat2AuthorizationCode);
  EXPECT_EQ(o.Newest()->User(), "alice");
  const std::string access = MemberOf(o.Exchange(o.Newest()->AuthorizationCode()), "access_token");
  ASSERT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, access));
  // Somebody who knows the id but not the password takes nothing away.
  for (int i = 0; i < 3; ++i) o.Get("request_type=sign-in&username=mallory&password=guess&id=" + id);
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, access));
  EXPECT_EQ(o.Server->Requests()->Count(), 1);
  // A second accepted sign-in on the request ends it.
  o.Get("request_type=sign-in&username=alice&password=pw&id=" + id);
  EXPECT_EQ(o.Server->Requests()->Count(), 0);
}

TEST(OAuth2Server, BearerValidationEventsAndExpiry) {
  TOAuth2 o;
  const std::string access = MemberOf(o.Exchange(o.Code()), "access_token");
  TStringList headers;
  headers.Add("GET /chat HTTP/1.1");
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, &headers));
  headers.Add("Authorization: Bearer " + access);
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, &headers));
  // The handler runs with no lock of the store held and may use the store itself.
  int seen = 0;
  o.Server->OnOAuth2AfterValidateAccessToken = [&](TObject*, TvrnWSConnection*, TvrnHTTPOAuth2Request* r,
                                                   bool& valid) {
    seen += o.Server->Requests()->Count() + (o.Server->Requests()->GetRequest(r->ID) ? 1 : 0);
    valid = false;
  };
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, access));
  EXPECT_EQ(seen, 2);
  o.Server->OnOAuth2AfterValidateAccessToken = nullptr;
  o.Server->OnOAuth2BeforeRequest = [](TObject*, TvrnWSConnection*, TStringList*, bool& c) { c = true; };
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, "anything"));
  EXPECT_TRUE(o.Get("whatever"));
  TStringList none;
  none.Add("GET /x HTTP/1.1");
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, &none));
  o.Server->OnOAuth2BeforeRequest = nullptr;

  // Tokens of an app that issues them for one second: valid, then gone from the store.
  std::string id, secret;
  o.Server->Apps()->AddApp("short", cRedirect, "short-id", "short-secret", 1, false);
  o.Get("response_type=code&client_id=short-id&redirect_uri=" + OAuthFormEncode(cRedirect) + "&scope=s");
  TvrnHTTPOAuth2RequestPtr r = o.Newest();
  o.Get("request_type=sign-in&username=alice&password=pw&id=" + r->ID);
  o.Post("grant_type=authorization_code&code=" + r->AuthorizationCode() + "&redirect_uri=" +
         OAuthFormEncode(cRedirect) + "&client_id=short-id&client_secret=short-secret");
  const std::string reply = o.Replies.back();
  EXPECT_EQ(reply.find("refresh_token"), std::string::npos) << reply;
  const std::string shortToken = MemberOf(reply, "access_token");
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, shortToken));
  ASSERT_TRUE(WaitUntil([&] { return r->Token()->ExpiresIn() <= 0; }, 10000));
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, shortToken));
  EXPECT_FALSE(o.Server->Requests()->GetRequest(r->ID));
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, access));
}

// The store finds a request by the values its tokens have now: a refreshed access token, a
// revoked pair (a code used twice), a request taken out of the store, a token changed by hand,
// and an expired one are not found by an old value.
TEST(OAuth2Server, TokensAreFoundByTheirCurrentValuesOnly) {
  TOAuth2 o;
  TvrnHTTPOAuth2Requests* store = o.Server->Requests();
  const std::string code = o.Code();
  const std::string reply = o.Exchange(code);
  const std::string access = MemberOf(reply, "access_token"), refresh = MemberOf(reply, "refresh_token");
  const TvrnHTTPOAuth2RequestPtr issued = o.Newest();
  EXPECT_EQ(store->GetRequestByAccessToken(access), issued);
  EXPECT_EQ(store->GetRequestByRefreshToken(refresh), issued);
  EXPECT_FALSE(store->GetRequestByAccessToken(refresh));
  EXPECT_FALSE(store->GetRequestByAccessToken(""));
  EXPECT_FALSE(store->GetRequestByAccessToken(std::string(access.size(), '0')));

  // Refreshed: the new access token only; the refresh token stays.
  o.Post("grant_type=refresh_token&refresh_token=" + refresh + "&scope=read&client_id=" + o.ClientId +
         "&client_secret=" + o.ClientSecret);
  const std::string renewed = MemberOf(o.Replies.back(), "access_token");
  ASSERT_FALSE(renewed.empty()) << o.Replies.back();
  EXPECT_FALSE(store->GetRequestByAccessToken(access));
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, access));
  EXPECT_EQ(store->GetRequestByAccessToken(renewed), issued);
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, renewed));
  EXPECT_EQ(store->GetRequestByRefreshToken(refresh), issued);

  // The code again: both tokens are revoked and found no more.
  o.Exchange(code);
  EXPECT_FALSE(store->GetRequestByAccessToken(renewed));
  EXPECT_FALSE(store->GetRequestByRefreshToken(refresh));
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, renewed));

  // Taken out of the store: not found, and a later change of its tokens does not bring it back.
  const std::string second = MemberOf(o.Exchange(o.Code()), "access_token");
  TvrnHTTPOAuth2RequestPtr taken = store->GetRequestByAccessToken(second);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(store->DeleteRequest(taken.get()));
  EXPECT_FALSE(store->GetRequestByAccessToken(second));
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, second));
  taken->NewToken();
  store->TokensChanged(taken.get());
  EXPECT_FALSE(store->GetRequestByAccessToken(taken->Token()->AccessToken()));

  // Changed by hand, the store not told: the old value is refused all the same.
  const std::string third = MemberOf(o.Exchange(o.Code()), "access_token");
  TvrnHTTPOAuth2RequestPtr changed = store->GetRequestByAccessToken(third);
  ASSERT_TRUE(changed);
  changed->Token()->SetAccessToken(std::string(64, 'a'));
  EXPECT_FALSE(store->GetRequestByAccessToken(third));
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, third));
  store->TokensChanged(changed.get());
  EXPECT_EQ(store->GetRequestByAccessToken(std::string(64, 'a')), changed);

  // Expired (an application whose tokens last no time and are not refreshed): refused and gone,
  // by a bearer check or by the sweep of the token endpoint.
  o.Server->Apps()->AddApp("none", cRedirect, "none-id", "none-secret", 0, false);
  const auto issueExpired = [&] {
    o.Get("response_type=code&client_id=none-id&redirect_uri=" + OAuthFormEncode(cRedirect) + "&scope=s");
    TvrnHTTPOAuth2RequestPtr r = o.Newest();
    o.Get("request_type=sign-in&username=alice&password=pw&id=" + r->ID);
    o.Post("grant_type=authorization_code&code=" + r->AuthorizationCode() + "&redirect_uri=" +
           OAuthFormEncode(cRedirect) + "&client_id=none-id&client_secret=none-secret");
    return MemberOf(o.Replies.back(), "access_token");
  };
  const std::string checked = issueExpired();
  ASSERT_TRUE(store->GetRequestByAccessToken(checked));
  EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, checked));
  EXPECT_FALSE(store->GetRequestByAccessToken(checked));
  const std::string swept = issueExpired();
  ASSERT_TRUE(store->GetRequestByAccessToken(swept));
  issueExpired();
  EXPECT_FALSE(store->GetRequestByAccessToken(swept));
  EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, std::string(64, 'a')));
}

// Bearer checks on several threads while another issues, refreshes and revokes tokens: a live
// token is always taken, an unknown one never.
TEST(OAuth2Server, BearerChecksRunBesideIssuesRefreshesAndRevocations) {
  TOAuth2 o;
  const std::string stable = MemberOf(o.Exchange(o.Code()), "access_token");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 3; ++i)
    checkers.emplace_back([&] {
      while (!done.load()) {
        if (!o.Server->IsOAuth2TokenValid(nullptr, stable)) ++wrong;
        if (o.Server->IsOAuth2TokenValid(nullptr, std::string(64, 'f'))) ++wrong;
      }
    });
  for (int round = 0; round < 20; ++round) {
    const std::string code = o.Code();
    const std::string reply = o.Exchange(code);
    const std::string access = MemberOf(reply, "access_token");
    EXPECT_TRUE(o.Server->IsOAuth2TokenValid(nullptr, access));
    o.Post("grant_type=refresh_token&refresh_token=" + MemberOf(reply, "refresh_token") + "&scope=read&client_id=" +
           o.ClientId + "&client_secret=" + o.ClientSecret);
    EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, access));
    o.Exchange(code);
    EXPECT_FALSE(o.Server->IsOAuth2TokenValid(nullptr, MemberOf(o.Replies[o.Replies.size() - 2], "access_token")));
  }
  done = true;
  for (std::thread& t : checkers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(o.Server->Requests()->Count(), 1) << "the revoked requests are gone";
}

TEST(OAuth2Server, ParamsAreFormDecoded) {
  const TvrnOAuthParams p = SplitOAuthParams("a=1&B=x+y%2Bz&&c&a=2&d=%E2%82%AC");
  EXPECT_EQ(OAuthParamValue(p, "a"), "2");
  EXPECT_EQ(OAuthParamValue(p, "b"), "x y+z");
  EXPECT_EQ(OAuthParamValue(p, "c"), "");
  EXPECT_EQ(OAuthParamValue(p, "d"), "\xE2\x82\xAC");
  EXPECT_EQ(OAuthFormEncode("a b&c/é~"), "a%20b%26c%2F%C3%A9~");
  EXPECT_EQ(HTMLEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
