// The client's body reader beyond framing: multipart bodies without a length, the charset of
// XML bodies, META headers of HTML bodies written to a file, and the content-type tests.
#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http_client_fixture.h"

using namespace vrn;
using namespace vrn::test;

// Checks the helpers that judge a body first on memory streams and then through whole downloads.
// The download tests script the exact reply bytes, let TIdHTTP fetch them from a loopback server
// and compare the received stream and the response fields. Each server is declared before its
// client and so is destroyed after it. The read timeout of 5000 ms turns a reader that waits for
// too much into a failure instead of a hang.
TEST(HttpClientBodyTest, SniffXmlEncodingTable) {
  // A byte order mark is consumed, which leaves the position at 3, 2 or 4. Without a mark the
  // position returns to 0, so the declaration is still there for whoever reads the body next.
  // Input that is too short or never closed falls back to UTF-8.
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Charset;
    int64_t Position;  // after the call, from a start at 0
  } cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF<?xml version='1.0'?>", "UTF-8", 3},
      {"UTF-16LE mark", std::string("\xFF\xFE<\0", 4), "UTF-16LE", 2},
      {"UTF-16BE mark", std::string("\xFE\xFF\0<", 4), "UTF-16BE", 2},
      {"UCS-4BE mark", std::string("\0\0\xFE\xFF", 4), "UCS-4BE", 4},
      {"declared in single quotes", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>", "ISO-8859-1", 0},
      {"declared with blanks", "<?xml version=\"1.0\" encoding = \" windows-1252 \" ?>", "windows-1252", 0},
      {"no encoding", "<?xml version=\"1.0\"?><a/>", "UTF-8", 0},
      {"UTF-16LE declaration", std::string("<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0'\0X\0'\0?\0>\0", 36), "X", 0},
      {"EBCDIC declaration", "\x4C\x6F\xA7\x94\x93\x40\x85\x95\x83\x96\x84\x89\x95\x87\x7E\x7D\xC9\xC2\xD4\xF0\xF3\xF7\x7D\x6F\x6E",
       "IBM037", 0},
      {"too short", "<a", "UTF-8", 0},
      {"unterminated declaration", "<?xml encoding='never closed", "UTF-8", 0},
  };
  for (const Case& c : cases) {
    TStringStream s(c.Bytes);
    EXPECT_EQ(SniffXmlEncoding(&s), c.Charset) << c.Name;
    EXPECT_EQ(s.Position(), c.Position) << c.Name;
  }
  // A null stream is accepted and gives the same default.
  EXPECT_EQ(SniffXmlEncoding(nullptr), "UTF-8");
}

TEST(HttpClientBodyTest, ContentTypeTests) {
  // XHTML counts as both kinds. The XML test accepts application/xml and the +xml types in the
  // table, but not text/xml, which is neither here.
  struct Case {
    const char* Type;
    bool Html;
    bool Xml;
  } cases[] = {
      {"text/html", true, false},           {"application/xhtml+xml", true, true},
      {"text/html-sandboxed", true, false}, {"application/xml", false, true},
      {"application/atom+xml", false, true}, {"text/xml", false, false},
      {"text/plain", false, false},         {"image/svg+xml", false, true},
  };
  for (const Case& c : cases) {
    TOwned<TIdResponseHeaderInfo> info = MakeOwned<TIdResponseHeaderInfo>();
    info->SetContentType(c.Type);
    EXPECT_EQ(IsHtmlContent(info.get()), c.Html) << c.Type;
    EXPECT_EQ(IsXmlContent(info.get()), c.Xml) << c.Type;
  }
}

TEST(HttpClientBodyTest, MultipartBodyWithoutLengthEndsAtItsClosingBoundary) {
  // Declared before the server because the handler captures it by reference and runs on server
  // threads until the destructor has joined them.
  const std::string body = "--xyz\r\nContent-Type: text/plain\r\n\r\npart\r\n--xyz--";
  // The reply has no length and the connection stays open, so only the closing boundary can end
  // the body. A second reply follows at once, and any of it in the result would mean the reader
  // went too far.
  TScriptedServer server([&](const TSeenRequest&) {
    return TScriptedReply{"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=\"xyz\"\r\n\r\n" + body + "\r\n" +
                          HttpReply("HTTP/1.1 200 OK", {}, "next")};
  });
  auto http = MakeOwned<TIdHTTP>(nullptr);
  http->SetReadTimeout(5000);
  TStringStream got;
  http->Get(server.Url("/"), &got);
  EXPECT_EQ(got.DataString(), body);
}

TEST(HttpClientBodyTest, XmlCharsetAndHtmlMetaHeadersAreTakenFromTheBody) {
  TScriptedServer server([](const TSeenRequest& r) {
    // Neither reply names a charset in its headers, so the values checked below can only come from
    // the bodies.
    if (r.Line().find("/xml") != std::string::npos)
      return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {"Content-Type: application/xml"},
                                      "<?xml version='1.0' encoding='ISO-8859-1'?><a/>")};
    return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {"Content-Type: text/html"},
                                    "<html><head><meta http-equiv=\"X-Meta\" content=\"from-meta\">"
                                    "<meta charset=\"koi8-r\"></head><body>b</body></html>")};
  });
  auto http = MakeOwned<TIdHTTP>(nullptr);
  http->SetReadTimeout(5000);
  TStringStream xml;
  http->Get(server.Url("/xml"), &xml);
  EXPECT_EQ(http->Response()->CharSet, "ISO-8859-1");

  // The process id keeps test runs at the same time from sharing a file.
  std::string path = GetTempDir() + "/vrn_http_body_test_" + IntToStr(getpid()) + ".html";
  {
    // The inner block closes the file before it is opened again for reading.
    TFileStream file(path, fmCreate);
    http->Get(server.Url("/html"), &file);
  }
  // An http-equiv META joins the raw headers, while a charset META sets CharSet.
  EXPECT_EQ(http->Response()->RawHeaders()->GetValue("X-Meta"), "from-meta");
  EXPECT_EQ(http->Response()->CharSet, "koi8-r");
  TFileStream back(path, fmOpenRead);
  std::string saved(static_cast<size_t>(back.Size()), '\0');
  back.ReadBuffer(saved.data(), back.Size());
  // Reading the file back shows that the search for META headers left the body in place.
  EXPECT_NE(saved.find("<body>b</body>"), std::string::npos);
  DeleteFile(path);
}
