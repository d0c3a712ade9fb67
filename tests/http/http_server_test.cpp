// The HTTP server on the wire: named tables of request bytes and the replies that must come
// back, keep-alive and pipelining, bodies by length and by chunks, the refusals of bad input
// (each answered and closed within bounded time while the server keeps serving), and the reply
// writer's rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "http/http_server.h"
#include "http_server_fixture.h"
#include "rtl/datetime.h"
#include "transport/core/global.h"

namespace vrn {
namespace {

using test::BodyOf;
using test::Exchange;
using test::ReadAll;
using test::ReadReply;
using test::StatusLine;
using test::TRawPeer;

// Checks the HTTP server at the level of bytes, over raw sockets, so that malformed, joined and
// slowly sent requests can be tried. A test sets options and a Handler, calls Start, sends request
// text with Exchange and takes the reply apart with StatusLine and BodyOf. Exchange returns when
// the server closes or its time runs out, so exchanges that go on over one connection use
// TRawPeer, with ReadReply to take a single reply. The fixture's Requests counter shows whether a
// request got as far as the handler. Options belong before Start, and the port is valid only after
// it.
class HTTPServerTest : public ::testing::Test, public test::THTTPServerFixture {
 protected:
  // After any refusal the server still answers a plain request.
  void ExpectStillServing() {
    // A new connection is used, as the refused one is closed. Only the status line counts, so this
    // works with any handler that answers /ok normally, and with none.
    std::string reply = Exchange(Port, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
  }
};

TEST_F(HTTPServerTest, DefaultReplyBytes) {
  Start();
  std::string reply = Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The date differs from run to run, so its form is checked first and then it is masked with a
  // star. All the other bytes, header order included, can then be compared exactly.
  std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  EXPECT_TRUE(std::regex_search(reply, date)) << reply;
  // The length 39 is that of the default page: 15 bytes of opening tags, 6 of "200 OK" and 18 of
  // closing tags.
  EXPECT_EQ(std::regex_replace(reply, date, "Date: *\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 39\r\nDate: *\r\n\r\n<HTML><BODY><B>200 OK</B></BODY></HTML>");
}

TEST_F(HTTPServerTest, RefusalsAreAnsweredAndTheServerGoesOn) {
  // Small limits let short requests cross them. A length of 1001 is one too many, and two chunks
  // of hex 258, 600 bytes each, pass singly but make 1200 together. The second is refused on its
  // size line, before any of its data is sent.
  Server->MaximumBodySize = 1000;
  Server->MaximumHeaderLineCount = 10;
  Start();
  const std::string host = "Host: a\r\n";
  struct {
    const char* Name;
    std::string Request;
    const char* Status;  // "" = closed without a reply
  } cases[] = {
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"hex length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"huge length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"length over the limit", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Long"},
      {"unknown coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunk size not hex", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"negative chunk", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n-1\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"empty chunk size", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk size overflow", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk over the limit", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n",
       "HTTP/1.1 413 Request Entity Too Long"},
      {"chunks together over the limit",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n258\r\n" + std::string(600, 'x') +
           "\r\n258\r\n",
       "HTTP/1.1 413 Request Entity Too Long"},
      {"chunk longer than its size",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"body without length", "POST / HTTP/1.1\r\n" + host + "\r\nabc", "HTTP/1.1 411 Length Required"},
      {"expectation refused", "PUT / HTTP/1.1\r\n" + host + "Expect: teapot\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"too many header lines", "GET / HTTP/1.1\r\n" + std::string(11 * 6, ' ').replace(0, 66, [] {
         // The blank string is replaced as a whole, so its own length does not matter. What counts
         // are the eleven header lines, one over the limit of ten. They include no Host, so a 431
         // also shows that the count is enforced before the missing Host is noticed.
         std::string s;
         for (int i = 0; i < 11; ++i) s += "X-" + std::to_string(i % 10) + ": \r\n";
         return s;
       }()) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header line too long", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"request line too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one word", "GARBAGE\r\n\r\n", ""},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12), ""},
  };
  for (const auto& c : cases) {
    uint64_t start = GetTickCount64();
    std::string reply = Exchange(Port, c.Request);
    // The bound is below Exchange's own 5000 ms, so passing means that the server closed the
    // connection and not that the reader gave up.
    EXPECT_LT(GetTickCount64() - start, 4000u) << c.Name;
    // An empty reply gives an empty status line, which is what the cases closed without a reply
    // expect. A failed connection returns a text of its own and cannot pass for one.
    EXPECT_EQ(StatusLine(reply), c.Status) << c.Name;
    if (*c.Status) {
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.Name;
      // The default body its header announces comes with it.
      std::string code = std::string(c.Status).substr(9);
      // The nine characters cut off are "HTTP/1.1 ", which leaves for example "400 Bad Request",
      // the text the default page shows.
      EXPECT_EQ(BodyOf(reply), "<HTML><BODY><B>" + code + "</B></BODY></HTML>") << c.Name;
    }
  }
  // This has to come before ExpectStillServing, whose plain request does reach the handler's side
  // and raises the counter.
  EXPECT_EQ(Requests, 0);
  ExpectStillServing();
}

TEST_F(HTTPServerTest, KeepAliveRulesAndPipelinedRequests) {
  Server->KeepAlive = true;
  Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    // The stream is null when the request has no body. The dash keeps that apart from a body that
    // is present but empty.
    TStream* body = Rq->PostStream();
    Rs->ContentText = Rq->Command + " " + Rq->Document + " " +
                      (body ? ReadTextFromStream(body, -1, Shared8BitEncoding()) : std::string("-"));
  };
  Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(Port));
  // Three requests in one send: a plain one, a chunked body, a body by length.
  ASSERT_TRUE(peer.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                        "POST /two HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n"
                        "PUT /three HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
  // The chunks of 5 and 6 bytes join to "hello world", with the extension after the first size
  // ignored. The trailer has to be consumed too: left in the buffer, it would be read as the start
  // of the PUT request.
  const char* bodies[] = {"GET /one -", "POST /two hello world", "PUT /three abc"};
  for (const char* body : bodies) {
    // ReadReply takes the head byte by byte and then exactly Content-Length bytes, so the next
    // reply stays in the socket for the next round.
    std::string reply = ReadReply(peer);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(BodyOf(reply), body);
  }
  // A 1.0 request closes unless it asks to be kept.
  ASSERT_TRUE(peer.Send("GET /four HTTP/1.0\r\n\r\n"));
  // ReadAll comes back early only if the server closes, which it does here although KeepAlive is
  // on.
  std::string last = ReadAll(peer);
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(last), "GET /four -");
  // The server keeps this connection open, so Exchange may wait out its whole time. The 300 ms
  // keep that wait short.
  std::string kept = Exchange(Port, "GET /five HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 300);
  EXPECT_NE(kept.find("Connection: keep-alive\r\n"), std::string::npos);
}

TEST_F(HTTPServerTest, RequestLineTargetAndParameters) {
  std::string seen;
  Handler = [&](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo*) {
    // CommandType is printed as its number, so the expected strings depend on the order of its
    // values: 2 for GET, 3 for POST, 4 for DELETE, 7 for OPTIONS. The bars make an empty field
    // visible.
    seen = Rq->Command + "|" + std::to_string(Rq->CommandType) + "|" + Rq->URI + "|" + Rq->Document + "|" +
           Rq->QueryParams + "|" + Rq->Params()->CommaText() + "|" + Rq->Host + "|" + Rq->Version + "|" +
           std::to_string(Rq->VersionMajor) + "." + std::to_string(Rq->VersionMinor) + "|" + Rq->RemoteIP;
  };
  Start();
  // The host of an absolute target is used only when there is no Host header. The method override
  // works on POST and is ignored on GET. In the form, the empty pair between the two ampersands
  // stays as an empty entry, "c+d%21" becomes "c d!", quoted by CommaText for its space, and the
  // body's parameters come before the query's.
  struct {
    const char* Request;
    const char* Seen;
  } cases[] = {
      {"GET /a%20b/c.html?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET|2|/a%20b/c.html|/a b/c.html|x=1&y=2|x=1,y=2|h|HTTP/1.1|1.1|127.0.0.1"},
      {"GET http://target.example/p HTTP/1.0\r\n\r\n", "GET|2|http://target.example/p|/p|||target.example|HTTP/1.0|1.0|127.0.0.1"},
      {"GET http://target.example/p HTTP/1.1\r\nHost: wins\r\n\r\n",
       "GET|2|http://target.example/p|/p|||wins|HTTP/1.1|1.1|127.0.0.1"},
      {"POST /f HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: delete\r\nContent-Length: 0\r\n\r\n",
       "DELETE|4|/f|/f|||h|HTTP/1.1|1.1|127.0.0.1"},
      {"GET /f HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: delete\r\n\r\n", "GET|2|/f|/f|||h|HTTP/1.1|1.1|127.0.0.1"},
      {"POST /form?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 13\r\n\r\na=1&&b=c+d%21",
       "POST|3|/form|/form|q=1|a=1,,\"b=c d!\",q=1|h|HTTP/1.1|1.1|127.0.0.1"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS|7|*|*|||h|HTTP/1.1|1.1|127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Without this a request that never reached the handler could pass on the text left by the
    // case before.
    seen.clear();
    std::string reply = Exchange(Port, c.Request);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << c.Request;
    EXPECT_EQ(seen, c.Seen) << c.Request;
  }
}

TEST_F(HTTPServerTest, UnsupportedAuthorizationAndBasicCredentials) {
  std::string user;
  Handler = [&](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo*) {
    user = Rq->AuthUsername + ":" + Rq->AuthPassword + (Rq->AuthExists ? "+" : "-");
  };
  Start();
  std::string reply = Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer x\r\n\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(reply.find("WWW-Authenticate: Basic\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Type: text/html; charset=ISO-8859-1\r\n"), std::string::npos) << reply;
  // This refusal carries a text of its own in place of the default page, which is why its charset
  // is checked as well.
  EXPECT_EQ(BodyOf(reply), "Unsupported authorization scheme.");
  Exchange(Port, "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
  // A second colon in the credentials survives the parsing, and the plus sign shows that
  // AuthExists was set.
  EXPECT_EQ(user, "user:pa:ss+");
}

TEST_F(HTTPServerTest, ReplyWriterRules) {
  Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    if (Rq->Document == "/realm") {
      Rs->AuthRealm = "x";
    } else if (Rq->Document == "/text") {
      // The last letter takes two bytes in UTF-8, so four characters give a Content-Length of 5.
      // The length counts encoded bytes, not characters.
      Rs->ContentText = "caf\xC3\xA9";
      Rs->SetContentType("text/plain; charset=utf-8");
    } else if (Rq->Document == "/chunked") {
      // WriteHeader sends only the head. The handler then writes the chunk framing itself: a size
      // line, three bytes, and the closing zero chunk.
      Rs->TransferEncoding = "chunked";
      Rs->WriteHeader();
      Rs->TCPConnection()->IOHandler()->Write(std::string("3\r\nabc\r\n0\r\n\r\n"));
    } else if (Rq->Document == "/twice") {
      Rs->WriteHeader();
      try {
        // The second call throws, since a reply has one head. The message goes out as raw text, so
        // the test can find it in what the client receives.
        Rs->WriteHeader();
      } catch (const EIdHTTPHeaderAlreadyWritten& e) {
        Rs->TCPConnection()->IOHandler()->Write(std::string(e.Message()));
      }
    } else if (Rq->Document == "/404") {
      Rs->SetResponseNo(404);
      Rs->ContentText = "none";
    } else if (Rq->Document == "/416") {
      Rs->SetResponseNo(416);
    } else if (Rq->Document == "/cookie") {
      TIdCookie* c = Rs->Cookies()->Add();
      c->CookieName = "a";
      c->Value = "1";
      c->Path = "/";
      Rs->Redirect("/next");
    } else if (Rq->Document == "/throw") {
      // An exception from the handler becomes a 500 with its message as the body, and the
      // connection still serves the next request.
      throw EIdException("handler failed");
    }
  };
  Server->KeepAlive = true;
  Start();
  struct {
    const char* Request;
    std::vector<std::string> Has;
    std::string Body;
  } cases[] = {
      {"GET /realm HTTP/1.1\r\nHost: a\r\n\r\n",
       {"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Basic realm=\"x\"\r\n"},
       "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
      {"GET /text HTTP/1.1\r\nHost: a\r\n\r\n", {"Content-Length: 5\r\n", "charset=utf-8"}, "caf\xC3\xA9"},
      {"HEAD /text HTTP/1.1\r\nHost: a\r\n\r\n", {"Content-Length: 0\r\n"}, ""},
      {"GET /chunked HTTP/1.1\r\nHost: a\r\n\r\n", {"Transfer-Encoding: chunked\r\n"}, "3\r\nabc\r\n0\r\n\r\n"},
      {"GET /twice HTTP/1.1\r\nHost: a\r\n\r\n", {"HTTP/1.1 200 OK\r\n"}, ""},
      {"GET /416 HTTP/1.1\r\nHost: a\r\n\r\n", {"HTTP/1.1 416 Unknown Response Code\r\n"},
       "<HTML><BODY><B>416 Unknown Response Code</B></BODY></HTML>"},
      {"GET /cookie HTTP/1.1\r\nHost: a\r\n\r\n",
       {"HTTP/1.1 302 Moved Temporarily\r\n", "Location: /next\r\n", "Set-Cookie: a=1; Path=/\r\n"},
       "<HTML><BODY><B>302 Moved Temporarily</B></BODY></HTML>"},
      {"GET /throw HTTP/1.1\r\nHost: a\r\n\r\n", {"HTTP/1.1 500 Internal Server Error\r\n"}, "handler failed"},
  };
  for (const auto& c : cases) {
    // A second request travels in the same send, and its Connection: close ends the exchange. If
    // the first reply announced too many or too few bytes, a client would misread where this one
    // begins.
    std::string reply = Exchange(Port, std::string(c.Request) + "GET /end HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // Every reply is framed exactly: the second request's reply follows it.
    size_t second = reply.rfind("HTTP/1.1 200 OK\r\n");
    // The search runs from the end because some first replies are 200 as well. ASSERT stops here,
    // as the cut below needs a valid position.
    ASSERT_NE(second, std::string::npos) << c.Request << reply;
    std::string first = reply.substr(0, second);
    // For /twice the head is cut off where the exception's text begins, and the body is not
    // compared. The text itself is checked after the loop.
    if (std::string(c.Request).find("/twice") != std::string::npos) first = reply.substr(0, reply.find("Header has"));
    for (const std::string& h : c.Has) EXPECT_NE(first.find(h), std::string::npos) << c.Request << first;
    if (std::string(c.Request).find("/twice") == std::string::npos) { EXPECT_EQ(BodyOf(first), c.Body) << c.Request; }
  }
  EXPECT_NE(Exchange(Port, "GET /twice HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").find("Header has already been written."),
            std::string::npos);
  // 404 closes the connection, even a kept one.
  std::string notFound = Exchange(Port, "GET /404 HTTP/1.1\r\nHost: a\r\n\r\nGET /end HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(StatusLine(notFound), "HTTP/1.1 404 Not Found");
  EXPECT_NE(notFound.find("Connection: close\r\n"), std::string::npos);
  // BodyOf returns everything after the first head, so an answer to the /end request would show up
  // here. Getting just "none" proves that the second request was not served.
  EXPECT_EQ(BodyOf(notFound), "none");
}

TEST_F(HTTPServerTest, WritersRefuseInjectedHeaderText) {
  // Each path puts a line end or a zero byte into a different part of the head: a custom header,
  // the location, the reason text and a cookie's value.
  Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    if (Rq->Document == "/custom") Rs->CustomHeaders()->AddValue("X-A", "1\r\nSet-Cookie: evil=1");
    // The value comes from the query already decoded, so %0D%0A arrives here as a real line end.
    if (Rq->Document == "/location") Rs->Location = Rq->Params()->Values("to");
    if (Rq->Document == "/text") Rs->ResponseText = "OK\r\nSet-Cookie: evil=1";
    if (Rq->Document == "/cookie") {
      TIdCookie* c = Rs->Cookies()->Add();
      c->CookieName = "a";
      // The length is given because the text holds a zero byte; built from the bare literal, the
      // string would stop after "1".
      c->Value = std::string("1\0evil", 6);
    }
    Rs->ContentText = "body";
  };
  Start();
  for (const char* target : {"/custom", "/location?to=%0D%0ASet-Cookie:%20evil=1", "/text", "/cookie"}) {
    std::string reply = Exchange(Port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    // A clean 500 is possible only if the text is checked before any of the head has been sent.
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 500 Internal Server Error") << target;
    EXPECT_EQ(reply.find("evil"), std::string::npos) << target << reply;
  }
  ExpectStillServing();
}

TEST_F(HTTPServerTest, ExpectContinue) {
  Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    Rs->ContentText = ReadTextFromStream(Rq->PostStream(), -1, Shared8BitEncoding());
  };
  Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(Port));
  ASSERT_TRUE(peer.Send("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The interim reply is exactly 25 bytes, 21 of text and two line ends. The body is sent only
  // after it has arrived, which shows that the server answers the expectation without waiting for
  // the data.
  EXPECT_EQ(peer.Receive(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(peer.Send("data"));
  EXPECT_EQ(BodyOf(ReadAll(peer)), "data");
}

TEST_F(HTTPServerTest, SlowAndIdlePeersEndInBoundedTime) {
  // This limit covers the head as a whole, not the gap between bytes: the drip below sends at
  // least every 100 ms, well within 400, and is still cut off.
  Server->HeaderTimeOut = 400;
  Server->KeepAlive = true;
  Start();
  // A head dripped a byte at a time never completes in time: 408, then the close.
  TRawPeer drip;
  ASSERT_TRUE(drip.Connect(Port));
  ASSERT_TRUE(drip.Send("GET / HTTP/1.1\r\n"));
  uint64_t start = GetTickCount64();
  std::string reply;
  // The bytes pile up in one header line that never ends. Forty rounds of at most 100 ms bound the
  // loop if no answer comes, and the time check after it would then fail.
  for (int i = 0; i < 40 && reply.empty(); ++i) {
    drip.Send("X");
    reply = drip.Receive(1 << 20, 100);
  }
  reply += ReadAll(drip, 3000);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(GetTickCount64() - start, 3000u);
  // A connection that says nothing is closed without a word.
  TRawPeer idle;
  ASSERT_TRUE(idle.Connect(Port));
  EXPECT_TRUE(idle.WaitClosed(3000));
  // A kept connection idles out after its last reply the same way.
  TRawPeer kept;
  ASSERT_TRUE(kept.Connect(Port));
  ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The reply has to be read first, so that the wait after it measures the idle time of a kept
  // connection and not the request.
  EXPECT_EQ(StatusLine(ReadReply(kept)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(kept.WaitClosed(3000));
  ExpectStillServing();
}

// A body that drips, each byte well within the read time-out, is cut off by the body's own
// deadline: 408, then the close; the handler never runs. By length and by chunks alike.
TEST_F(HTTPServerTest, ADrippingBodyEndsAtTheBodyDeadline) {
  Server->BodyTimeOut = 500;
  Start();
  // Hex 186A0 is 100000, so both heads announce the same size. At one byte every 50 ms such a body
  // would take well over an hour, so only the deadline can end it.
  const std::string heads[] = {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n",
                               "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n186A0\r\n"};
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    TRawPeer drip;
    ASSERT_TRUE(drip.Connect(Port));
    ASSERT_TRUE(drip.Send(head));
    const uint64_t start = GetTickCount64();
    std::string reply;
    // The 20 seconds are a backstop for a server that never answers. A failed send also ends the
    // loop, as the server may already have closed.
    while (reply.empty() && GetTickCount64() - start < 20000) {
      if (!drip.Send("d")) break;
      reply = drip.Receive(1 << 20, 50);
    }
    reply += ReadAll(drip, 3000);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(drip.WaitClosed(3000));
  }
  EXPECT_EQ(Requests, 0);
  ExpectStillServing();
}

TEST_F(HTTPServerTest, BlockedHeadersSendTheAnnouncedBody) {
  Server->OnHeadersAvailable = [](TIdContext*, const std::string& AUri, TIdHeaderList*, bool& VContinue) {
    // A false VContinue refuses the request on its head alone: the server answers 403 with the
    // default page and the handler is not called.
    VContinue = AUri != "/blocked";
  };
  Start();
  std::string reply = Exchange(Port, "GET /blocked HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(BodyOf(reply), "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>");
  EXPECT_EQ(Requests, 0);
}

TEST_F(HTTPServerTest, ServingFiles) {
  const std::string dir = "/tmp";
  // The quote and the backslash in the name are there for the Content-Disposition check below,
  // where each must come back with a backslash before it.
  const std::string name = dir + "/vrn \"quoted\\" + std::to_string(getpid()) + ".txt";
  {
    // The inner block closes the file, so its text is on disk before the server opens it.
    std::ofstream f(name);
    f << "file body";
  }
  // By value: the server's thread may still hold the handler when the test's locals go.
  Handler = [dir, name](TIdContext* C, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    if (Rq->Document == "/missing") Rs->ServeFile(C, dir + "/vrn-no-such-file");
    else Rs->SmartServeFile(C, Rq, name);
  };
  Server->KeepAlive = true;
  Start();
  // No Connection: close is needed here, since a 404 ends even a kept connection. The requests
  // below ask for the close, or Exchange would wait for its time to run out.
  std::string missing = Exchange(Port, "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(StatusLine(missing), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(BodyOf(missing), "<HTML><BODY><B>404 Not Found</B></BODY></HTML>");
  std::string file = Exchange(Port, "GET /f HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(file), "file body");
  EXPECT_NE(file.find("Content-Type: text/plain"), std::string::npos) << file;
  EXPECT_NE(file.find("Content-Disposition: attachment; filename=\"vrn \\\"quoted\\\\"), std::string::npos) << file;
  std::string head = Exchange(Port, "HEAD /f HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(head), "");
  TDateTime fileTime = FileAgeOrZero(name);
  // TDateTime counts in days, so 1.0 / SecsPerDay is one second. The header has to be in HTTP's
  // date form, hence the conversion from the file's local time. A difference of one second still
  // counts as unchanged.
  std::string since = LocalToHttpDateText(fileTime + 1.0 / SecsPerDay);
  std::string notModified =
      Exchange(Port, "GET /f HTTP/1.1\r\nHost: a\r\nConnection: close\r\nIf-Modified-Since: " + since + "\r\n\r\n");
  EXPECT_EQ(StatusLine(notModified), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(BodyOf(notModified), "");
  since = LocalToHttpDateText(fileTime + 3.0 / SecsPerDay);
  std::string served =
      Exchange(Port, "GET /f HTTP/1.1\r\nHost: a\r\nConnection: close\r\nIf-Modified-Since: " + since + "\r\n\r\n");
  EXPECT_EQ(BodyOf(served), "file body");
  std::remove(name.c_str());
}

}  // namespace
}  // namespace vrn
