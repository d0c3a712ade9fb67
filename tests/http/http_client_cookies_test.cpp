// The client's cookie jar: which cookies a request carries and in what order, expiry, the
// application's veto, replacement that keeps a cookie's place, and jars shared by threads.
#include <gtest/gtest.h>

#include <thread>

#include "http/cookie_manager.h"
#include "rtl/datetime.h"

using namespace vrn;

namespace {

std::string CookieLine(TIdCookieManager* AManager, const std::string& AURL, bool ASecure = false) {
  TIdURI uri(AURL);
  TIdHeaderList headers(QuoteHTTP);
  AManager->GenerateClientCookies(&uri, ASecure, &headers);
  if (headers.Count() == 0) return "<none>";
  EXPECT_EQ(headers.Count(), 1);
  return headers.GetValue("Cookie");
}

// Gives no sign of whether the cookie was accepted; tests learn that from CookieLine or from the
// collection's count.
void Set(TIdCookieManager* AManager, const std::string& AURL, const std::string& ACookie) {
  TIdURI uri(AURL);
  AManager->AddServerCookie(ACookie, &uri);
}

}  // namespace

TEST(HttpClientCookiesTest, LongerPathsGoFirstAndOnlyAllowedCookiesAreSent) {
  auto jar = MakeOwned<TIdCookieManager>(nullptr);
  Set(jar.get(), "http://h.test/", "root=1; Path=/");
  Set(jar.get(), "http://h.test/a/b/c", "deep=2; Path=/a/b");
  Set(jar.get(), "http://h.test/", "safe=3; Path=/; Secure");
  Set(jar.get(), "http://other.test/", "foreign=4");
  // The path /a/b is longer than /, so deep goes first although it was stored later. The Secure
  // cookie and the one from the other host stay out.
  EXPECT_EQ(CookieLine(jar.get(), "http://h.test/a/b/x"), "deep=2; root=1");
  EXPECT_EQ(CookieLine(jar.get(), "http://h.test/z"), "root=1");
  // With paths of equal length the older cookie goes first.
  EXPECT_EQ(CookieLine(jar.get(), "https://h.test/z", true), "root=1; safe=3");
  EXPECT_EQ(CookieLine(jar.get(), "http://none.test/"), "<none>");

  // An existing Cookie header stays; the jar adds a line of its own.
  TIdURI uri("http://h.test/");
  TIdHeaderList headers(QuoteHTTP);
  headers.AddValue("Cookie", "app=0");
  jar->GenerateClientCookies(&uri, false, &headers);
  EXPECT_EQ(headers.Text(), "Cookie: app=0\r\nCookie: root=1\r\n");
}

TEST(HttpClientCookiesTest, ExpiredCookiesLeaveTheJarAndReplacementKeepsThePlace) {
  auto jar = MakeOwned<TIdCookieManager>(nullptr);
  Set(jar.get(), "http://h.test/", "first=1");
  // Order among equal paths depends on the creation time, and two cookies stored in quick
  // succession might not differ in it.
  jar->CookieCollection()->GetCookie(0)->CreatedAt -= 1.0 / SecsPerDay;  // older by a second
  Set(jar.get(), "http://h.test/", "second=2");
  Set(jar.get(), "http://h.test/", "gone=3; Max-Age=1");
  TIdCookie* gone = jar->CookieCollection()->GetCookie(2);
  // Moving the expiry back by a day avoids a real wait.
  gone->Expires = Now() - 1;  // as if the second had passed
  Set(jar.get(), "http://h.test/", "first=changed");
  // The changed cookie keeps the creation time of the one it replaces, and therefore its place in
  // front.
  EXPECT_EQ(CookieLine(jar.get(), "http://h.test/"), "first=changed; second=2");
  // By now the expired cookie has left the collection too, not just the header.
  EXPECT_EQ(jar->CookieCollection()->Count(), 2);
  // A Set-Cookie that is already expired deletes the stored cookie.
  Set(jar.get(), "http://h.test/", "second=x; Max-Age=-1");
  EXPECT_EQ(CookieLine(jar.get(), "http://h.test/"), "first=changed");
}

TEST(HttpClientCookiesTest, TheApplicationMayRefuseACookie) {
  auto jar = MakeOwned<TIdCookieManager>(nullptr);
  jar->OnNewCookie = [](TObject*, TIdCookie* ACookie, bool& VAccept) { VAccept = ACookie->CookieName != "tracker"; };
  Set(jar.get(), "http://h.test/", "tracker=1");
  Set(jar.get(), "http://h.test/", "session=2");
  // There is no equals sign, so parsing fails and nothing is stored.
  Set(jar.get(), "http://h.test/", "not a cookie");
  EXPECT_EQ(CookieLine(jar.get(), "http://h.test/"), "session=2");
  // Neither the vetoed nor the malformed cookie leaves an item behind in the collection.
  EXPECT_EQ(jar->CookieCollection()->Count(), 1);
}

TEST(HttpClientCookiesTest, CopiesAndEvents) {
  auto source = MakeOwned<TIdCookieManager>(nullptr);
  Set(source.get(), "http://h.test/", "a=1");
  // Both counters live outside the block because the handler writes to one of them while the jar
  // is being destroyed.
  int created = 0, destroyed = 0;
  {
    auto jar = MakeOwned<TIdCookieManager>(nullptr);
    jar->OnDestroy = [&](TObject*, TIdCookies* ACookies) {
      ++destroyed;
      EXPECT_NE(ACookies, nullptr);
    };
    jar->CopyCookie(source->CookieCollection()->GetCookie(0));
    auto* noDomain = source->CookieCollection()->Add();
    noDomain->CookieName = "x";
    jar->CopyCookie(noDomain);  // no domain: not stored
    EXPECT_EQ(CookieLine(jar.get(), "http://h.test/"), "a=1");
    // The jar already holds this cookie. The next two calls pass the jar itself and a null source,
    // and both have to return without harm.
    jar->AddCookies(source.get());
    jar->AddCookies(jar.get());
    jar->AddCookies(nullptr);
    // Read while the jar still exists; it is destroyed at the end of this block, and that must
    // raise OnDestroy exactly once.
    created = jar->CookieCollection()->Count();
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_GE(created, 1);
}

TEST(HttpClientCookiesTest, SharedJarServesThreadsAtOnce) {
  auto jar = MakeOwned<TIdCookieManager>(nullptr);
  Set(jar.get(), "http://h.test/", "a=1");
  Set(jar.get(), "http://h.test/p", "b=2; Path=/p");
  // Threads only count mismatches here, and the total is checked after all of them have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Each pass has its own URI and header list, so the jar is the only thing the 4 * 300
        // calls share.
        TIdURI uri("http://h.test/p/x");
        TIdHeaderList headers(QuoteHTTP);
        jar->GenerateClientCookies(&uri, false, &headers);
        if (headers.GetValue("Cookie") != "b=2; a=1") ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Sending a cookie stamps its access time, so even these lookups write to the shared cookies.
  EXPECT_GT(jar->CookieCollection()->GetCookie(0)->LastAccessed(), 0);
}
