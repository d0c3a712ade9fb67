// Sessions: ids from getrandom in the fixed alphabet, lookups, purges on the monotonic clock,
// one OnSessionEnd per session, a running request keeping its session alive, and the session
// cookie on the wire. Also the request object's parameter decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "http/http_server.h"
#include "http_server_fixture.h"

namespace vrn {
namespace {

using test::BodyOf;
using test::Exchange;
using test::StatusLine;
using test::WaitUntil;

// Exercises sessions from the inside out: id generation, then a session list used directly, then a
// request object's parsing, and last a running server reached through raw HTTP exchanges. The
// server tests share a fixture that turns sessions on and counts ended and invalid ones; a test
// adjusts the settings and the handler first and then calls Start. Sessions are held through
// shared pointers, so several checks look at one that its list has already dropped. Session
// content is used between Lock and Unlock.
TEST(HTTPSessions, IdsAreRandomInTheAlphabetWithoutZero) {
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    std::string id = TIdHTTPDefaultSessionList::NewSessionID();
    ASSERT_EQ(id.size(), 15u);
    EXPECT_EQ(id.find_first_not_of(IdSessionIDChars), std::string::npos) << id;
    // Checked apart from the alphabet, so a zero that slipped into IdSessionIDChars itself would
    // still be caught.
    EXPECT_EQ(id.find('0'), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 500u);
}

TEST(HTTPSessions, LookupPurgeAndOneEndEach) {
  TOwned<TIdHTTPDefaultSessionList> list(Make<TIdHTTPDefaultSessionList>(nullptr));
  std::atomic<int> starts{0}, ends{0};
  list->OnSessionStart = [&](TIdHTTPSession*) { ++starts; };
  list->OnSessionEnd = [&](TIdHTTPSession*) { ++ends; };
  list->SessionTimeout = 60000;
  TIdHTTPSessionPtr a = list->CreateUniqueSession("10.0.0.1");
  TIdHTTPSessionPtr b = list->CreateSession("10.0.0.2", "fixedid");
  EXPECT_EQ(starts, 2);
  // The id is found although its letters differ in case.
  EXPECT_EQ(list->GetSession("FIXEDID", ""), b);  // any host when none is given
  // When a host is given it has to match too: this session belongs to 10.0.0.2.
  EXPECT_EQ(list->GetSession("fixedid", "10.0.0.1"), nullptr);
  EXPECT_EQ(list->GetSession(a->SessionID(), "10.0.0.1"), a);
  // Both sessions are far younger than the 60000 limit, so this purge must remove nothing.
  list->PurgeStaleSessions();
  EXPECT_EQ(list->Count(), 2);

  b->Release();
  // The second release must do nothing: the session has left the list and its end was already
  // reported, so the count stays at 1.
  b->Release();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(b->Owner(), nullptr);

  // The remaining session was created under the longer limit, so the purge has to go by the list's
  // present setting.
  list->SessionTimeout = 30;
  // The first purges may come before the session is old enough, so the purge is repeated until the
  // list is empty.
  EXPECT_TRUE(WaitUntil([&] {
    list->PurgeStaleSessions();
    return list->Count() == 0;
  }));
  EXPECT_EQ(ends, 2);
  // The list let go; the holder still may use what it holds.
  a->Lock();
  a->Content()->Add("still here");
  a->Unlock();
  a->Release();
  EXPECT_EQ(ends, 2);
}

TEST(HTTPSessions, ParameterDecoding) {
  TOwned<TIdHTTPRequestInfo> request(Make<TIdHTTPRequestInfo>(nullptr));
  // The empty piece between the two ampersands stays as an empty line, while the one after the
  // last ampersand adds nothing. "+" becomes a space and %21 becomes "!".
  request->SplitAndDecodeParams("a=1&&b=c+d%21&");
  EXPECT_EQ(request->Params()->Text(), "a=1\r\n\r\nb=c d!\r\n");
  // The charset is set before the call because it decides how the bytes C3 A9 are read.
  request->CharSet = "utf-8";
  request->SplitAndDecodeParams("n=%C3%A9");
  EXPECT_EQ(request->Params()->Values("n"), "\xC3\xA9");
  // Each call replaces the former parameters, so an empty string leaves none.
  request->SplitAndDecodeParams("");
  EXPECT_EQ(request->Params()->Count(), 0);
  request->VersionMajor = 1;
  request->VersionMinor = 0;
  EXPECT_TRUE(request->IsVersionAtLeast(1, 0));
  EXPECT_FALSE(request->IsVersionAtLeast(1, 1));
  EXPECT_EQ(DecodeHTTPCommand("options"), hcOPTION);
  EXPECT_EQ(DecodeHTTPCommand("PATCH"), hcUnknown);
  EXPECT_EQ(HTTPResponseText(418), "Unknown Response Code");
  EXPECT_EQ(HTTPResponseText(431), "Request Header Fields Too Large");
}

// Joins the test framework's fixture with the server fixture, so a test reaches Server, Handler,
// Port and Start as its own members. The counters are atomic because the server's callbacks may
// run on other threads than the test.
class HTTPServerSessionTest : public ::testing::Test, public test::THTTPServerFixture {
 protected:
  void SetUp() override {
    // This must come before Start, since switching the session state of an active server throws.
    Server->SetSessionState(true);
    Server->SessionTimeOut = 600000;
    // A request without a session cookie gets a new session, which the first exchange of the
    // cookie test relies on.
    Server->AutoStartSession = true;
    Server->OnSessionEnd = [this](TIdHTTPSession*) { ++Ends; };
    Server->OnInvalidSession = [this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, bool&,
                                      const std::string&) { ++Invalid; };
  }
  std::atomic<int> Ends{0};
  std::atomic<int> Invalid{0};
};

TEST_F(HTTPServerSessionTest, CookieStartsFindsAndClosesASession) {
  Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    TIdHTTPSessionPtr s = Rq->Session();
    if (!s) return;
    s->Lock();
    // Each request adds one entry, so the count in the reply tells a session found again (2) from
    // a new one (1).
    s->Content()->Add("x");
    Rs->ContentText = s->SessionID() + " " + std::to_string(s->Content()->Count());
    s->Unlock();
    if (Rq->Document == "/logout") Rs->CloseSession();
  };
  Start();
  std::string first = Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex("Set-Cookie: IDHTTPSESSIONID=([A-Za-z1-9]{15}); Path=/\r\n")))
      << first;
  const std::string id = m[1];
  EXPECT_EQ(BodyOf(first), id + " 1");
  // Another cookie stands in front, so the server has to pick its own out of the list.
  std::string cookie = "Cookie: other=1; IDHTTPSESSIONID=" + id + "\r\n";
  std::string second = Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\n" + cookie + "\r\n");
  EXPECT_EQ(BodyOf(second), id + " 2");
  // The client already has this id, so the cookie is not sent again.
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos);

  std::string logout = Exchange(Port, "GET /logout HTTP/1.1\r\nHost: a\r\n" + cookie + "\r\n");
  EXPECT_NE(logout.find("Set-Cookie: IDHTTPSESSIONID=; Expires="), std::string::npos) << logout;
  EXPECT_EQ(Ends, 1);
  // The old cookie now names an ended session: OnInvalidSession runs once, and the request goes on
  // with a fresh session.
  std::string after = Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\n" + cookie + "\r\n");
  EXPECT_EQ(Invalid, 1);
  // The first 15 characters are the id, so the rest is the entry count.
  EXPECT_EQ(BodyOf(after).substr(15), " 1");  // a new session started
  EXPECT_NE(BodyOf(after).substr(0, 15), id);
}

TEST_F(HTTPServerSessionTest, ARunningRequestKeepsItsPurgedSession) {
  // Short enough for the session to run out while the handler is still waiting.
  Server->SessionTimeOut = 50;
  std::atomic<bool> inside{false};
  Handler = [&](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    inside = true;
    // The cleaner ends the session meanwhile; what the request holds stays valid.
    WaitUntil([&] { return Ends.load() > 0; }, 10000);
    TIdHTTPSessionPtr s = Rq->Session();
    s->Lock();
    s->Content()->Add("after the end");
    Rs->ContentText = s->Content()->Text();
    s->Unlock();
  };
  Start();
  // The 15000 allowed here is longer than the handler's own wait of 10000, so the handler gives up
  // first if the session does not end.
  std::string reply = Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 15000);
  EXPECT_TRUE(inside);
  // The end of the request must not report the session's end a second time.
  EXPECT_EQ(Ends, 1);
  EXPECT_EQ(BodyOf(reply), "after the end\r\n");
}

TEST_F(HTTPServerSessionTest, SessionTimeOutZeroRunsWithoutSessions) {
  Server->SessionTimeOut = 0;
  Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    Rs->ContentText = Rq->Session() ? "session" : "none";
  };
  Start();
  // SetUp turned sessions on, but starting with a time-out of 0 turns them off again.
  EXPECT_FALSE(Server->SessionState());
  std::string reply = Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(BodyOf(reply), "none");
  EXPECT_THROW(Server->SetSessionState(true), EIdHTTPCannotSwitchSessionStateWhenActive);
  EXPECT_THROW(Server->SetSessionIDCookieName("x"), EIdHTTPCannotSwitchSessionIDCookieNameWhenActive);
}

}  // namespace
}  // namespace vrn
