// The HTTP helper routines: query strings of both request forms, URL values, multipart
// boundaries and header parameters (quoted strings included).
#include <gtest/gtest.h>

#include "common/expect_raises.h"
#include "server/http_helpers.h"

namespace vrn::test {
namespace {

TEST(HTTPHelpers, QueryStringOfBothRequestForms) {
  struct TCase {
    std::vector<std::string> Lines;
    std::string Expected;
  } cases[] = {
      {{"GET /vrn/oauth2/auth?client_id=a&state=b HTTP/1.1", "Host: x"}, "client_id=a&state=b"},
      {{"GET /plain HTTP/1.1"}, ""},
      {{"GET /a?b=1?c=2 HTTP/1.1"}, "b=1?c=2"},
      {{"GET /a? HTTP/1.1"}, ""},
      {{":method=GET", ":path=/x?y=1", ":authority=h"}, "y=1"},
      {{":method=POST", ":path=/x"}, ""},
  };
  for (const TCase& c : cases) {
    TStringList list;
    for (const std::string& line : c.Lines) list.Add(line);
    EXPECT_EQ(GetRequestQueryString(&list), c.Expected) << c.Lines[0];
  }
}

TEST(HTTPHelpers, QueryStringOfAnEmptyListRaisesTheListError) {
  TStringList empty;
  EXPECT_THROW(GetRequestQueryString(&empty), Exception);
}

TEST(HTTPHelpers, URLValueKeepsOneSegment) {
  EXPECT_EQ(EncodeURLValue("read write:all"), "read%20write%3Aall");
  EXPECT_EQ(EncodeURLValue("a/b"), "a%2Fb");
  EXPECT_EQ(EncodeURLValue("plain"), "plain");
}

TEST(HTTPHelpers, MultipartBoundary) {
  struct TCase {
    const char* ContentType;
    const char* Expected;
  } cases[] = {
      {"multipart/form-data; boundary=----XyZ", "----XyZ"},
      {"text/plain", ""},
      {"multipart/form-data;boundary=abc", "abc"},
      {"multipart/form-data; BOUNDARY=abc; charset=utf-8", "abc"},
      // Quoted: the quotes go, what they enclose stays whole (RFC 2046 allows spaces in it).
      {"multipart/form-data; boundary=\"abc\"", "abc"},
      {"multipart/form-data; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b"},
      // Unquoted values end at white space, as before.
      {"multipart/form-data; boundary=abc def", "abc"},
      {"multipart/form-data; xboundary=no", ""},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(GetMultipartBoundary(c.ContentType), c.Expected) << c.ContentType;
}

TEST(HTTPHelpers, HeaderParameterTellsEmptyFromMissing) {
  bool found = false;
  EXPECT_EQ(GetHeaderParameter("form-data; name=\"f\"; filename=\"\"", "filename", found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(GetHeaderParameter("form-data; name=\"filename\"", "filename", found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(GetHeaderParameter("form-data; name=\"filename_x\"; filename=\"my file.txt\"", "filename", found),
            "my file.txt");
  EXPECT_TRUE(found);
  // The extended form is another parameter.
  EXPECT_EQ(GetHeaderParameter("form-data; filename*=UTF-8''a.txt", "filename", found), "");
  EXPECT_FALSE(found);
  // An unterminated quote ends with the text.
  EXPECT_EQ(GetHeaderParameter("form-data; filename=\"abc", "filename", found), "abc");
}

}  // namespace
}  // namespace vrn::test
