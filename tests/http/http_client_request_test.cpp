// The HTTP client against a scripted loopback server: the request bytes it writes, how it
// frames and reads reply bodies, and how it refuses bad input on either side without hanging,
// crashing or leaving the connection out of step.
#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http_client_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

TOwned<TIdHTTP> NewRequestClient() {
  TOwned<TIdHTTP> http = MakeOwned<TIdHTTP>(nullptr);
  http->SetReadTimeout(5000);
  return http;
}

// Sets only the reply text; the other fields of TScriptedReply keep their defaults, which leave
// the connection open for the next request.
TScriptedReply Ok(const std::string& ABody = "ok") { return {HttpReply("HTTP/1.1 200 OK", {}, ABody)}; }

}  // namespace

TEST(HttpClientRequestTest, GetWritesTheDocumentedRequestAndReusesTheConnection) {
  TScriptedServer server([](const TSeenRequest&) { return Ok(); });
  auto http = NewRequestClient();
  EXPECT_EQ(http->Get(server.Url("/p?q=1")), "ok");
  EXPECT_EQ(http->Get("/other"), "ok");  // relative to the last URL
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Compares the whole head, so an added, missing or reordered header fails the test, not just a
  // wrong value.
  EXPECT_EQ(seen[0].Head, "GET /p?q=1 HTTP/1.1\r\n"
                          "Host: 127.0.0.1:" + std::to_string(server.Port) + "\r\n"
                          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                          "User-Agent: Mozilla/3.0 (compatible; vrnNet Library)\r\n");
  EXPECT_EQ(seen[1].Line(), "GET /other HTTP/1.1");
  // Connections are numbered from 1, so the second request came over the first connection.
  EXPECT_EQ(seen[1].Connection, 1);
  EXPECT_EQ(http->ResponseCode(), 200);
}

TEST(HttpClientRequestTest, PostGoesOutAsHttp10OnAFreshConnectionAndRestoresTheVersion) {
  TScriptedServer server([](const TSeenRequest&) { return Ok(); });
  auto http = NewRequestClient();
  http->Get(server.Url("/"));
  TStringList form;
  // The first "=" parts name and value. The blank becomes "+", and the "&" inside the value
  // becomes %26, since a bare one would start a new field.
  form.Add("a b=c&d");
  form.Add("e=\xC3\xA9");
  form.Add("x=\xF0\x9F\x98\x80");
  EXPECT_EQ(http->Post(server.Url("/x"), &form), "ok");
  EXPECT_EQ(http->ProtocolVersion, pv1_1);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Line(), "POST /x HTTP/1.0");
  // The GET had left an open connection, but the POST does not use it: it arrives as the first
  // request of connection 2.
  EXPECT_EQ(seen[1].Connection, 2);
  EXPECT_EQ(seen[1].Header("Connection"), "keep-alive");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].Body, "a+b=c%26d&e=%C3%A9&x=%F0%9F%98%80");
  EXPECT_EQ(seen[1].Header("Content-Length"), std::to_string(seen[1].Body.size()));

  // The version comes back also when the post fails.
  TScriptedServer failing([](const TSeenRequest&) { return TScriptedReply{HttpReply("HTTP/1.1 500 Oops", {}, "x")}; });
  TStringStream body("b");
  // The switch to HTTP/1.0 lasts only for the call. It must be undone on the way out through an
  // exception too, or every later request of this client would go out as 1.0.
  EXPECT_THROW(http->Post(failing.Url("/"), &body), EIdHTTPProtocolException);
  EXPECT_EQ(http->ProtocolVersion, pv1_1);
  EXPECT_EQ(failing.Requests().at(0).Body, "b");
}

TEST(HttpClientRequestTest, FormEncodingOfCharactersAnEncodingCannotHold) {
  // The blank becomes "+", while "*", "-", "." and "_" pass unchanged. The tilde is escaped,
  // unlike in ordinary URL encoding.
  EXPECT_EQ(TIdCustomHTTP::FormUrlEncodeText("a b*-._~"), "a+b*-._%7E");
  EXPECT_EQ(TIdCustomHTTP::FormUrlEncodeText("\xC3\xA9"), "%C3%A9");
  // ASCII has no euro sign, so it is written as the character reference of U+20AC, which is 8364
  // in decimal. The reference keeps its "&", "#" and ";" as they are, while the question mark from
  // the text is still escaped.
  EXPECT_EQ(TIdCustomHTTP::FormUrlEncodeText("\xE2\x82\xAC?", SharedASCIIEncoding()), "&#8364;%3F");
  EXPECT_EQ(TIdCustomHTTP::FormUrlEncodeText(""), "");
}

TEST(HttpClientRequestTest, MethodsThatNeedHttp11AndSpecialTargets) {
  TScriptedServer server([](const TSeenRequest&) { return Ok(""); });
  auto http = NewRequestClient();
  http->ProtocolVersion = pv1_0;
  TStringStream src("x");
  EXPECT_THROW(http->Put(server.Url("/"), &src), EIdException);
  EXPECT_THROW(http->Delete(server.Url("/")), EIdException);
  EXPECT_THROW(http->Options(server.Url("/")), EIdException);
  EXPECT_THROW(http->Trace(server.Url("/")), EIdException);
  EXPECT_THROW(http->Patch(server.Url("/"), &src), EIdException);
  try {
    http->Delete(server.Url("/"));
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Request method requires HTTP version 1.1");
  }
  // The version check comes before any network work, so none of the refused calls has opened a
  // connection.
  EXPECT_EQ(server.Connections(), 0);

  http->ProtocolVersion = pv1_1;
  http->Options(server.Url("/*"));
  TStringStream empty("");
  http->Put(server.Url("/put"), &empty);
  http->Get(server.Url("/get"));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Line(), "OPTIONS * HTTP/1.1");
  // A PUT with an empty body still states its length, so that the server does not wait for data.
  // The GET, which has no body at all, sends no length.
  EXPECT_EQ(seen[1].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[2].HasHeader("Content-Length"));
}

TEST(HttpClientRequestTest, HostHeaderForms) {
  TScriptedServer server([](const TSeenRequest&) { return Ok(""); });
  auto http = NewRequestClient();
  http->Get(server.Url("/"));
  EXPECT_EQ(server.Requests().at(0).Header("Host"), "127.0.0.1:" + std::to_string(server.Port));
  // An IPv6 literal is bracketed (nothing listens there: the header is built before connecting).
  try {
    http->SetConnectTimeout(2000);
    // The connection attempt is expected to fail, and the kind of error does not matter. The check
    // below only needs the Host value that was stored before it.
    http->Get("http://[::1]:1/x");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(http->Request()->Host, "[::1]:1");
}

TEST(HttpClientRequestTest, ReplyBodiesByEveryFraming) {
  struct Case {
    const char* Name;
    std::string Reply;
    const char* Method;
    std::string Body;
  } cases[] = {
      {"content length", HttpReply("HTTP/1.1 200 OK", {}, "hello"), "GET", "hello"},
      {"chunked with extension, blanks and trailer",
       HttpReply("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"},
                 "5;name=v\r\nhello\r\n 1A \r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n"),
       "GET", "helloabcdefghijklmnopqrstuvwxyz"},
      {"chunked upper case size", HttpReply("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, "A\r\n0123456789\r\n0\r\n\r\n"),
       "GET", "0123456789"},
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", "GET", ""},
      {"304 without body", "HTTP/1.1 304 Not Modified\r\n\r\n", "GET", ""},
      {"HEAD with length", HttpReply("HTTP/1.1 200 OK", {"Content-Length: 99"}), "HEAD", ""},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\n" + HttpReply("HTTP/1.1 200 OK", {}, "after"), "GET", "after"},
  };
  for (const Case& c : cases) {
    std::string reply = c.Reply;
    TScriptedServer server([&](const TSeenRequest&) { return TScriptedReply{reply}; });
    auto http = NewRequestClient();
    TStringStream body;
    // The list of ignored codes lets the 304 case return without an exception. The other cases
    // reply with 200 or 204 and are not affected by it.
    if (std::string(c.Method) == "HEAD") http->Head(server.Url("/"));
    else http->Get(server.Url("/"), &body, {304});
    // In the chunked case " 1A " is hexadecimal for 26, the letters a to z, and follows the 5
    // bytes of "hello". The HEAD case announces 99 bytes that never come, so a client that waited
    // for them would run into the timeout.
    EXPECT_EQ(body.DataString(), c.Body) << c.Name;
    if (std::string(c.Method) == "GET") {
      // The connection stays usable: the next reply is read in step, on the same connection.
      TStringStream again;
      // A second request over the same connection shows whether the first reply was consumed
      // exactly. A leftover line end, trailer or byte of the body would be taken for the next
      // status line.
      http->Get(server.Url("/again"), &again, {304});
      EXPECT_EQ(again.DataString(), c.Body) << c.Name;
      EXPECT_EQ(server.Connections(), 1) << c.Name;
    }
  }
}

TEST(HttpClientRequestTest, ACloseDelimitedBodyEndsWithTheConnection) {
  TScriptedServer server([](const TSeenRequest&) {
    // The flag makes the server close the connection after the reply. With no length and no
    // chunks, that close is the only mark of the body's end.
    return TScriptedReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true};
  });
  auto http = NewRequestClient();
  EXPECT_EQ(http->Get(server.Url("/")), "until the end");
  EXPECT_FALSE(http->Connected());
  EXPECT_EQ(http->Get(server.Url("/")), "until the end");
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpClientRequestTest, ChunksReachTheHandlerWhichMayChangeThem) {
  TScriptedServer server([](const TSeenRequest&) {
    return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")};
  });
  auto http = NewRequestClient();
  std::vector<std::string> chunks;
  // The chunk is passed by reference before it is written to the result, so emptying the second
  // one removes "de" and leaves "abc". The framing is unaffected, because the bytes have already
  // left the connection.
  http->OnChunkReceived = [&](TObject*, TIdBytes& AChunk) {
    chunks.emplace_back(AChunk.begin(), AChunk.end());
    if (chunks.size() == 2) AChunk.clear();
  };
  EXPECT_EQ(http->Get(server.Url("/")), "abc");
  EXPECT_EQ(chunks, (std::vector<std::string>{"abc", "de"}));
}

TEST(HttpClientRequestTest, BadChunkSizesAreErrorsAndCloseTheConnection) {
  const char* bodies[] = {
      "zz\r\nabc\r\n0\r\n\r\n",                // not hexadecimal
      "\r\nabc\r\n0\r\n\r\n",                  // empty
      "-1\r\nabc\r\n0\r\n\r\n",                // signed
      "0x3\r\nabc\r\n0\r\n\r\n",               // prefixed
      "8000000000000000\r\nabc\r\n0\r\n\r\n",  // 2^63
      "1FFFFFFFFFFFFFFFF\r\nabc\r\n",          // past 64 bits
      "3\r\nabcdef\r\n0\r\n\r\n",              // data longer than its size
  };
  for (const char* b : bodies) {
    std::string reply = HttpReply("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, b);
    TScriptedServer server([&](const TSeenRequest&) { return TScriptedReply{reply}; });
    auto http = NewRequestClient();
    // In the last case the size itself is valid: after the three bytes "abc" a line end has to
    // follow, but "def" does. That raises the same exception as an unreadable size.
    EXPECT_THROW(http->Get(server.Url("/")), EIdHTTPInvalidChunkSize) << b;
    // After a framing error nobody can tell where the next reply would begin, so the connection
    // must not be used again.
    EXPECT_FALSE(http->Connected()) << b;
  }
}

// A reply's Content-Length is read as the server reads a request's: digits only, and one value
// however often it is given; anything else is an error, and the connection goes.
TEST(HttpClientRequestTest, ContentLengthIsDigitsOnlyAndOneValue) {
  // Blanks around the number and repeated equal values are accepted, whatever the case of the
  // header name. Two different values fail in either order, so neither the first nor the last may
  // simply win. The row of twenty nines is above 2^64, about 1.8e19, and must be refused and not
  // wrapped to a smaller number.
  struct Case {
    std::vector<std::string> Lines;
    bool Valid;
  } cases[] = {
      {{"Content-Length: 5"}, true},
      {{"Content-Length: 5", "content-length: 5"}, true},
      {{"Content-Length:   5  "}, true},
      {{"Content-Length: 0x5"}, false},
      {{"Content-Length: $5"}, false},
      {{"Content-Length: +5"}, false},
      {{"Content-Length: -5"}, false},
      {{"Content-Length: 5 5"}, false},
      {{"Content-Length: 5", "Content-Length: 6"}, false},
      {{"Content-Length: 6", "Content-Length: 5"}, false},
      {{"Content-Length: 99999999999999999999"}, false},
  };
  for (const Case& c : cases) {
    // The head is put together by hand so that the length lines go out exactly as listed,
    // duplicates included.
    std::string reply = "HTTP/1.1 200 OK\r\n";
    for (const std::string& line : c.Lines) reply += line + "\r\n";
    reply += "\r\nhello";
    TScriptedServer server([&](const TSeenRequest&) { return TScriptedReply{reply}; });
    auto http = NewRequestClient();
    if (c.Valid) {
      EXPECT_EQ(http->Get(server.Url("/")), "hello") << c.Lines[0];
      continue;
    }
    EXPECT_THROW(http->Get(server.Url("/")), EIdHTTPInvalidContentLength) << c.Lines.back();
    EXPECT_FALSE(http->Connected()) << c.Lines.back();
  }
}

TEST(HttpClientRequestTest, ChunkSizeParserTable) {
  // Sizes are hexadecimal, so "10" is 16, and anything from the semicolon on is ignored. Blanks
  // may surround the digits but not part them. The largest value is 2^63 - 1 and one more is
  // refused, yet a long run of leading zeros is no overflow: the value counts, not the number of
  // digits.
  struct Case {
    const char* Line;
    Int64 Size;  // -1: refused
  } cases[] = {
      {"0", 0}, {"1a", 26}, {"1A", 26}, {"  ff  ", 255}, {"10;ext=1", 16}, {"10 ; ext", 16},
      {"7fffffffffffffff", INT64_MAX}, {"00000000000000000001", 1}, {"8000000000000000", -1},
      {"", -1}, {";x", -1}, {"g", -1}, {"+1", -1}, {"1 2", -1}, {"0x10", -1},
  };
  for (const Case& c : cases) {
    if (c.Size < 0) EXPECT_THROW(ParseChunkSize(c.Line), EIdHTTPInvalidChunkSize) << c.Line;
    else EXPECT_EQ(ParseChunkSize(c.Line), c.Size) << c.Line;
  }
}

TEST(HttpClientRequestTest, HeaderLinesPastTheLimitAreDroppedNotLeftInTheStream) {
  // The length comes first so that it is among the five lines kept. Otherwise the client would
  // lose the framing of the body together with the dropped headers.
  std::vector<std::string> headers{"Content-Length: 4"};
  for (int i = 0; i < 20; ++i) headers.push_back("X-H" + std::to_string(i) + ": v");
  TScriptedServer server([&](const TSeenRequest&) { return TScriptedReply{HttpReply("HTTP/1.1 200 OK", headers, "body")}; });
  auto http = NewRequestClient();
  http->MaxHeaderLines = 5;
  EXPECT_EQ(http->Get(server.Url("/")), "body");
  EXPECT_EQ(http->Response()->RawHeaders()->Count(), 5);
  EXPECT_EQ(http->Get(server.Url("/")), "body");  // the next reply is read in step
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClientRequestTest, AnEndlessHeaderBlockIsCutOff) {
  std::string reply = "HTTP/1.1 200 OK\r\n";
  // No blank line ever ends this head. A moderate excess is skipped, as in the test above with 21
  // lines against a limit of 5, but 200 lines against 10 must raise, or a server could keep the
  // client reading forever.
  for (int i = 0; i < 200; ++i) reply += "X-Flood: " + std::to_string(i) + "\r\n";
  TScriptedServer server([&](const TSeenRequest&) { return TScriptedReply{reply, false, 0, false}; });
  auto http = NewRequestClient();
  http->MaxHeaderLines = 10;
  EXPECT_THROW(http->Get(server.Url("/")), EIdMaxCaptureLineExceeded);
  EXPECT_FALSE(http->Connected());
}

TEST(HttpClientRequestTest, StatusLinesAndErrorReplies) {
  struct Case {
    std::string Status;
    Integer Code;
    bool Raises;
  } cases[] = {
      {"HTTP/1.1 200", 200, false},
      {"HTTP/1.0 404 Not Found", 404, true},
      {"HTTP/1.1 OK", -1, true},
      {"garbage", -1, true},
  };
  for (const Case& c : cases) {
    std::string reply = HttpReply(c.Status, {}, "error body");
    TScriptedServer server([&](const TSeenRequest&) { return TScriptedReply{reply}; });
    auto http = NewRequestClient();
    try {
      http->Get(server.Url("/"));
      // Reached only when Get returns, so it catches a missing exception; the check at the top of
      // the handler catches an unwanted one.
      EXPECT_FALSE(c.Raises) << c.Status;
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_TRUE(c.Raises) << c.Status;
      EXPECT_EQ(e.ErrorCode, c.Code);
      // The message is the status line just as received, even when it makes no sense, and the body
      // is kept apart in ErrorMessage.
      EXPECT_EQ(e.Message(), c.Status);
      EXPECT_EQ(e.ErrorMessage, "error body");
    }
    // The code can still be read after the exception. It is -1 when no number could be taken from
    // the status line.
    EXPECT_EQ(http->ResponseCode(), c.Code) << c.Status;
  }
}

TEST(HttpClientRequestTest, IgnoredCodesAndTheErrorContentOptions) {
  TScriptedServer server([](const TSeenRequest&) { return TScriptedReply{HttpReply("HTTP/1.1 404 Not Found", {}, "missing")}; });
  auto http = NewRequestClient();
  TStringStream body;
  // Ignoring a code suppresses the exception but does not deliver the error body: the stream stays
  // empty.
  http->Get(server.Url("/"), &body, {404});
  EXPECT_EQ(body.DataString(), "");
  // The first option stops the exception, the second sends the error body to the caller's stream.
  // Together they make a 404 read like a normal reply.
  http->HTTPOptions += {hoNoProtocolErrorException, hoWantProtocolErrorContent};
  http->Get(server.Url("/"), &body);
  EXPECT_EQ(body.DataString(), "missing");
  EXPECT_EQ(http->ResponseCode(), 404);
}

TEST(HttpClientRequestTest, HeadersAvailableMayStopTheRead) {
  TScriptedServer server([](const TSeenRequest&) { return Ok("unread"); });
  auto http = NewRequestClient();
  http->OnHeadersAvailable = [](TObject*, TIdHeaderList* AHeaders, bool& VContinue) {
    // "unread" is six bytes long, so the handler refuses the body. The client must then close the
    // connection, since the bytes still waiting there would be taken for the start of the next
    // reply.
    VContinue = AHeaders->GetValue("Content-Length") != "6";
  };
  EXPECT_EQ(http->Get(server.Url("/")), "");
  EXPECT_FALSE(http->Connected());
}

// A line break in any of these values would end the header line early and let the rest pass as a
// header of its own, here X-Injected. The values enter by different routes, so each has its own
// case.
TEST(HttpClientRequestTest, LineBreaksInRequestTextAreRefusedBeforeAnythingIsSent) {
  TScriptedServer server([](const TSeenRequest&) { return Ok(); });
  struct Case {
    const char* Name;
    std::function<void(TIdHTTP*)> SetUp;
    std::string Path;
  } cases[] = {
      {"target", [](TIdHTTP*) {}, "/a\r\nX-Injected: 1"},
      {"target with NUL", [](TIdHTTP*) {}, std::string("/a\0b", 4)},
      {"custom header", [](TIdHTTP* h) { h->Request()->CustomHeaders()->AddValue("X-A", "v\r\nX-Injected: 1"); }, "/"},
      {"user agent", [](TIdHTTP* h) { h->Request()->UserAgent = "agent\nX-Injected: 1"; }, "/"},
      {"credentials", [](TIdHTTP* h) { h->Request()->Referer = std::string("r\0x", 3); }, "/"},
  };
  for (const Case& c : cases) {
    auto h = NewRequestClient();
    c.SetUp(h.get());
    EXPECT_THROW(h->Get(server.Url(c.Path)), EIdHTTPHeaderInjection) << c.Name;
  }
  // Checked once after the loop: the server is shared by the cases, so a request from any one of
  // them would show up here.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientRequestTest, HttpsThroughAPlainHandlerTheApplicationSetStopsBeforeConnecting) {
  TScriptedServer server([](const TSeenRequest&) { return Ok(); });
  auto http = NewRequestClient();
  // A handler set by the application is not replaced by the client. This one has no TLS, so an
  // https URL must fail before connecting and not go out in clear text.
  http->SetIOHandler(Make<TIdIOHandlerStack>(http.get()));
  try {
    http->Get("https://127.0.0.1:" + std::to_string(server.Port) + "/");
    FAIL();
  } catch (const EIdIOHandlerPropInvalid& e) {
    EXPECT_STREQ(e.what(), "IOHandler value is not valid");
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HttpClientRequestTest, AReplyThatNeverComesTimesOut) {
  TScriptedServer server([](const TSeenRequest&) { return TScriptedReply{"", false, 0, true}; });
  auto http = NewRequestClient();
  // Replaces the five seconds set by NewRequestClient. The limit checked below is far above 300 ms
  // to allow for a slow machine, but still shows that the shorter value was the one in force.
  http->SetReadTimeout(300);
  uint64_t start = GetTickCount64();
  try {
    http->Get(server.Url("/"));
    FAIL();
  } catch (const EIdReadTimeout& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  EXPECT_LT(GetTickCount64() - start, 5000u);
}

TEST(HttpClientRequestTest, MultipartPostCarriesItsContentTypeAndExactBody) {
  TScriptedServer server([](const TSeenRequest&) { return Ok(); });
  auto http = NewRequestClient();
  auto form = MakeOwned<TIdMultiPartFormDataStream>();
  form->AddFormField("a", "1");
  TStringStream file("data");
  form->AddFormField("f", "", "", &file, "f.bin");
  http->Post(server.Url("/up"), form.get());
  // The post has read the form to its end, so it is rewound and read again for comparison. This
  // works only because a second reading yields the same bytes, boundary included.
  form->Seek(0, soBeginning);
  std::string expected(static_cast<size_t>(form->Size()), '\0');
  form->ReadBuffer(expected.data(), form->Size());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The content type names the boundary that parts the body, so the header must come from the same
  // form object as the bytes, or the server could not split them.
  EXPECT_EQ(seen[0].Header("Content-Type"), form->RequestContentType());
  EXPECT_EQ(seen[0].Body, expected);
}
