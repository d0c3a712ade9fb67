// Cookies after RFC 6265: Set-Cookie parsing against the URI it came from, the domain and path
// rules, Cookie header parsing, the written form, and the jar's replace and expiry rules.
#include "http/cookies.h"

#include <gtest/gtest.h>

#include <memory>

#include "rtl/datetime.h"

namespace vrn {
namespace {

// Feeds Set-Cookie and Cookie text to single cookies and to jars, then compares the stored fields,
// the match results and the written headers. The helper here builds the URI a cookie comes from or
// is sent to; its unique_ptr lives to the end of the scope, so the raw pointer handed on by get()
// stays valid for the calls. Cookies without a jar are locals built on a null collection, while
// those a jar creates are reached through raw pointers. A jar keeps both a collection of items and
// a lockable list, and several tests check that the two agree.
std::unique_ptr<TIdURI> Uri(const std::string& AText) { return std::unique_ptr<TIdURI>(Make<TIdURI>(AText)); }

TEST(Cookies, ParsesSetCookieAgainstItsUri) {
  auto uri = Uri("http://app.example.com/x/y/doc.html");
  TIdCookies jar;
  TIdCookie* c = jar.AddServerCookie("id=7; Path=/app; Max-Age=60", uri.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->CookieName, "id");
  EXPECT_EQ(c->Value, "7");
  EXPECT_TRUE(c->Persistent);
  EXPECT_TRUE(c->HostOnly);
  EXPECT_EQ(c->Domain, "app.example.com");
  EXPECT_EQ(c->Path, "/app");
  // The remaining age depends on the clock, so two seconds of slack cover the time since the
  // parse.
  EXPECT_NEAR(c->MaxAge(), 60, 2);

  // Without a usable Path the directory of the URI counts: /x/y/ gives /x/y, /d/e gives /d, and
  // the root stays "/". Domain loses its leading dot, its port and its upper case, and the last of
  // several Path attributes wins. Rows that are refused leave Domain and Path empty because
  // nothing is compared for them.
  struct {
    const char* SetCookie;
    const char* Url;
    bool Accepted;
    const char* Domain;
    const char* Path;
  } cases[] = {
      {"a=1", "http://app.example.com/x/y/", true, "app.example.com", "/x/y"},
      {"a=1", "http://app.example.com/", true, "app.example.com", "/"},
      {"a=1; Domain=.Example.COM", "http://app.example.com/", true, "example.com", "/"},
      {"a=1; Domain=example.com:8080", "http://app.example.com/", true, "example.com", "/"},
      {"a=1; Domain=other.org", "http://app.example.com/", false, "", ""},
      {"a=1; Domain=com", "http://app.example.com/", false, "", ""},        // one label, not the host
      {"a=1; Domain=.com", "http://app.example.com/", false, "", ""},
      {"a=1; Domain=localhost", "http://localhost/", true, "localhost", "/"},  // one label, the host
      {"a=1; Path=/p; Path=/q", "http://h.example/", true, "h.example", "/q"},
      {"a=1; Path=rel", "http://h.example/d/e", true, "h.example", "/d"},
      {"noequals", "http://h.example/", false, "", ""},
      {"=v", "http://h.example/", false, "", ""},
      {"a=1; HttpOnly", "ws://h.example/", false, "", ""},
      {"a=\"quoted\"x; Secure", "https://h.example/", true, "h.example", "/"},
  };
  for (const auto& k : cases) {
    auto u = Uri(k.Url);
    TIdCookies j;
    TIdCookie* got = j.AddServerCookie(k.SetCookie, u.get());
    EXPECT_EQ(got != nullptr, k.Accepted) << k.SetCookie << " from " << k.Url;
    // A refused cookie comes back as nullptr, so its fields must not be read.
    if (got) {
      EXPECT_EQ(got->Domain, k.Domain) << k.SetCookie;
      EXPECT_EQ(got->Path, k.Path) << k.SetCookie;
    }
  }
}

TEST(Cookies, MaxAgeWinsOverExpiresInEitherOrder) {
  auto uri = Uri("http://h.example/");
  // The Expires date lies in the past, so an age near 10 can only come from Max-Age, whichever
  // attribute is read last.
  for (const char* text : {"a=1; Max-Age=10; Expires=Wed, 09 Jun 2021 10:18:14 GMT",
                           "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=10"}) {
    TIdCookie c(nullptr);
    ASSERT_TRUE(c.ParseServerCookie(text, uri.get()));
    EXPECT_NEAR(c.MaxAge(), 10, 2) << text;
  }
  TIdCookie session(nullptr);
  ASSERT_TRUE(session.ParseServerCookie("a=1", uri.get()));
  EXPECT_FALSE(session.Persistent);
  int y, m, d;
  DecodeDate(session.Expires, y, m, d);
  // A session cookie gets a far-off expiry, so Persistent is what tells it from a dated one.
  EXPECT_EQ(y, 9999);
}

TEST(Cookies, DomainAndPathMatch) {
  EXPECT_TRUE(IsDomainMatch("app.example.com", "example.com"));
  // The suffix has to start at a label boundary; here the character before it is "d", not a dot.
  EXPECT_FALSE(IsDomainMatch("badexample.com", "example.com"));
  // Suffix matching is for host names only. By text alone "0.0.1" would fit after a dot, but an
  // address must match in full.
  EXPECT_FALSE(IsDomainMatch("10.0.0.1", "0.0.1"));
  EXPECT_TRUE(IsDomainMatch("10.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(IsDomainMatch("", "x"));
  EXPECT_TRUE(IsPathMatch("/docs/", "/docs"));
  EXPECT_TRUE(IsPathMatch("/docs/sub/", "/docs"));
  EXPECT_TRUE(IsPathMatch("/docs", "/docs"));
  // The prefix fits, but the next character is "x" and not a slash. A cookie path that itself ends
  // in a slash, as in the last check, needs no such boundary.
  EXPECT_FALSE(IsPathMatch("/docsx/", "/docs"));
  EXPECT_FALSE(IsPathMatch("/", "/docs"));
  EXPECT_TRUE(IsPathMatch("/docs/a", "/docs/"));
}

TEST(Cookies, IsAllowed) {
  auto from = Uri("https://app.example.com/docs/");
  TIdCookie secure(nullptr);
  ASSERT_TRUE(secure.ParseServerCookie("s=1; Secure; Domain=example.com; Path=/docs", from.get()));
  auto other = Uri("http://www.example.com/docs/sub/page");
  EXPECT_FALSE(secure.IsAllowed(other.get(), false));
  // The URI is plain http in both calls, so the flag decides about Secure, not the scheme.
  EXPECT_TRUE(secure.IsAllowed(other.get(), true));
  auto docsDocument = Uri("http://www.example.com/docs");  // the URI's path is "/"
  EXPECT_FALSE(secure.IsAllowed(docsDocument.get(), true));
  TIdCookie hostOnly(nullptr);
  ASSERT_TRUE(hostOnly.ParseServerCookie("h=1; HttpOnly", from.get()));
  auto ws = Uri("ws://app.example.com/docs/");
  // HttpOnly bars a ws URI even when the connection counts as secure.
  EXPECT_FALSE(hostOnly.IsAllowed(ws.get(), true));
  auto sub = Uri("http://x.app.example.com/docs/");
  // Set without a Domain attribute, the cookie belongs to app.example.com alone and its subdomains
  // do not get it.
  EXPECT_FALSE(hostOnly.IsAllowed(sub.get(), true));
  auto same = Uri("http://app.example.com/docs/");
  EXPECT_TRUE(hostOnly.IsAllowed(same.get(), false));
}

TEST(Cookies, ClientCookieHeader) {
  TIdCookies jar;
  jar.AddClientCookies("a=1; b=2;;c=3");
  // The empty piece between the two semicolons adds no cookie.
  ASSERT_EQ(jar.Count(), 3);
  EXPECT_EQ(jar[0]->ClientCookie(), "a=1");
  EXPECT_EQ(jar[2]->ClientCookie(), "c=3");
  // Only the first usable pair is taken. Quotes are stripped and protect a semicolon inside them,
  // text after the closing quote is dropped, a bare word becomes a name with an empty value, and a
  // pair without a name is skipped in favour of the next.
  struct {
    const char* Text;
    bool Ok;
    const char* Name;
    const char* Value;
  } cases[] = {{" x = \"q;v\" junk; y=2", true, "x", "q;v"}, {"bare", true, "bare", ""},
               {"n=", true, "n", ""},                          {"=v; k=1", true, "k", "1"},
               {"", false, "", ""}};
  for (const auto& c : cases) {
    TIdCookie cookie(nullptr);
    EXPECT_EQ(cookie.ParseClientCookie(c.Text), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(cookie.CookieName, c.Name) << c.Text;
      EXPECT_EQ(cookie.Value, c.Value) << c.Text;
    }
  }
}

TEST(Cookies, ServerCookieText) {
  TIdCookies jar;
  TIdCookie* c = jar.Add();
  c->CookieName = "id";
  c->Value = "7";
  c->Path = "/app";
  c->Domain = "d";
  c->Secure = true;
  c->HttpOnly = true;
  EXPECT_EQ(c->ServerCookie(), "id=7; Path=/app; Domain=d; Secure; HttpOnly");
  // Expires is held in local time and written in GMT, so converting first makes the expected text
  // independent of the machine's time zone.
  c->Expires = UTCToLocal(EncodeDateTime(2037, 1, 2, 3, 4, 5, 0));
  std::string text = c->CookieText();
  // Only the presence of Max-Age is checked, since its number changes with the clock.
  EXPECT_NE(text.find("; Max-Age="), std::string::npos);
  EXPECT_NE(text.find("; Expires=Fri, 02-Jan-2037 03:04:05 GMT"), std::string::npos) << text;
  // TDateTime counts in days, so this is one day ago.
  c->Expires = Now() - 1;
  EXPECT_EQ(c->ServerCookie().find("Max-Age"), std::string::npos);
  EXPECT_TRUE(c->IsExpired());
}

TEST(Cookies, JarReplacesAndExpiredSetCookieDeletes) {
  auto uri = Uri("http://h.example/");
  TIdCookies jar;
  TIdCookie* first = jar.AddServerCookie("a=1", uri.get());
  ASSERT_NE(first, nullptr);
  // Copied before the replacement, so that first need not be read once another cookie has taken
  // its place.
  TDateTime created = first->CreatedAt;
  TIdCookie* second = jar.AddServerCookie("a=2", uri.get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(jar.Count(), 1);
  // The replacement has the same name, domain and path, and it inherits the creation time.
  EXPECT_EQ(second->CreatedAt, created);
  EXPECT_EQ(jar.AddServerCookie("a=3; Max-Age=-1", uri.get()), nullptr);
  EXPECT_EQ(jar.Count(), 0);
  // Count() looked at the collection; this looks at the list as well. Each lock is released with
  // the same access mode it was taken with.
  TIdCookieList* list = jar.LockCookieList(caRead);
  EXPECT_EQ(list->Count(), 0);
  jar.UnlockCookieList(caRead);

  // An HttpOnly cookie is not replaced from a non-HTTP URI.
  jar.AddServerCookie("h=1; HttpOnly", uri.get());
  // Add() creates an item that is not in the list yet. Name, domain and path are set to equal
  // those of the stored cookie, so that AddCookie meets a clash.
  TIdCookie* fromWs = jar.Add();
  fromWs->CookieName = "h";
  fromWs->Domain = "h.example";
  fromWs->Path = "/";
  auto ws = Uri("ws://h.example/");
  EXPECT_FALSE(jar.AddCookie(fromWs, ws.get(), true));
}

TEST(Cookies, CopyAssignAndClear) {
  auto uri = Uri("http://h.example/");
  TIdCookies a;
  a.AddServerCookie("x=1", uri.get());
  a.AddServerCookie("y=2", uri.get());
  a.Add()->CookieName = "notInJar";
  TIdCookies b;
  b.Assign(&a);
  // The item made by a bare Add() is not carried over, so two cookies arrive and not three.
  EXPECT_EQ(b.Count(), 2);
  // Names and domains are looked up without regard to case.
  EXPECT_EQ(b.GetCookieIndex("Y"), 1);
  EXPECT_EQ(b.GetCookieByNameAndDomain("x", "H.EXAMPLE")->Value, "1");
  EXPECT_EQ(b.GetCookieByNameAndDomain("x", "other"), nullptr);
  b.AddCookies(&b);  // itself: nothing
  EXPECT_EQ(b.Count(), 2);
  delete b.GetCookie(0);  // leaves the jar list too
  TIdCookieList* list = b.LockCookieList(caReadWrite);
  EXPECT_EQ(list->Count(), 1);
  b.UnlockCookieList(caReadWrite);
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
}

}  // namespace
}  // namespace vrn
