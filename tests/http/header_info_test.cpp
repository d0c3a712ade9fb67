// The header model: parse tables, build order, Clear and Assign rules, ranges, the charset
// default of the ContentType setter, and the guard against CR, LF and NUL in what is written.
#include "http/http_header_info.h"

#include <gtest/gtest.h>

#include <memory>

#include "rtl/datetime.h"
#include "transport/core/global.h"

namespace vrn {
namespace {

// Drives the header objects in both directions: raw text goes into RawHeaders and ParseRawHeaders
// fills the fields, or fields are set and BuildRawHeaders writes the lines. Parsing reads what
// RawHeaders holds at that moment, so the text must be set first. Setters store what they are
// given, and the check for forbidden characters comes when the lines are built. The helper here
// makes an object without an owner and leaves its deletion to the unique_ptr.
template <class T>
std::unique_ptr<T> New() {
  return std::unique_ptr<T>(Make<T>(nullptr));
}

TEST(HeaderInfo, ContentTypeDecidesCharset) {
  // A charset parameter moves out of the type into CharSet. Without one, a charset set earlier
  // stays; if there is none, text/plain falls back to ISO-8859-1 and the XML text types to
  // us-ascii, while application/json gets nothing. An empty type clears the charset too.
  struct {
    const char* Type;
    const char* Before;
    const char* ContentType;
    const char* CharSet;
  } cases[] = {
      {"text/plain", "", "text/plain", "ISO-8859-1"},
      {"text/xml", "", "text/xml", "us-ascii"},
      {"text/svg+xml", "", "text/svg+xml", "us-ascii"},
      {"application/json", "", "application/json", ""},
      {"text/html; charset=UTF-8", "", "text/html", "UTF-8"},
      {"text/html", "utf-8", "text/html", "utf-8"},
      {"", "utf-8", "", ""},
  };
  for (const auto& c : cases) {
    auto h = New<TIdEntityHeaderInfo>();
    // Must come before SetContentType, whose result depends on the charset already there.
    h->CharSet = c.Before;
    h->SetContentType(c.Type);
    EXPECT_EQ(h->ContentType(), c.ContentType) << c.Type;
    EXPECT_EQ(h->CharSet, c.CharSet) << c.Type;
  }
}

TEST(HeaderInfo, ParsesEntityHeaders) {
  auto h = New<TIdResponseHeaderInfo>();
  h->RawHeaders()->SetText(
      "Content-Length: 42\r\nContent-Range: bytes 0-499/1234\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Expires: 3600\r\nETag: \"x\"\r\nTransfer-Encoding: chunked\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
      "WWW-Authenticate: Digest realm=\"b\"\r\nLocation: /next\r\nCache-control: no-cache");
  // Taken before the parse because a plain number in Expires counts seconds from then: 3600
  // seconds are 1/24 of a day. The check below allows five seconds of drift.
  TDateTime before = Now();
  h->ParseRawHeaders();
  EXPECT_EQ(h->ContentLength(), 42);
  EXPECT_TRUE(h->HasContentLength());
  EXPECT_EQ(h->ContentRangeUnits, "bytes");
  EXPECT_EQ(h->ContentRangeStart, 0);
  EXPECT_EQ(h->ContentRangeEnd, 499);
  EXPECT_EQ(h->ContentRangeInstanceLength, 1234);
  // Date is kept in local time, so it is converted back before the comparison; 1e-6 of a day is
  // under a tenth of a second.
  EXPECT_NEAR(LocalToUTC(h->Date), EncodeDateTime(1994, 11, 6, 8, 49, 37, 0), 1e-6);
  EXPECT_NEAR(h->Expires, before + 1.0 / 24, 5.0 / SecsPerDay);
  EXPECT_EQ(h->ETag, "\"x\"");
  EXPECT_EQ(h->TransferEncoding, "chunked");
  // Repeated challenge headers are all kept, one line each and in order.
  EXPECT_EQ(h->WWWAuthenticate()->Text(), "Basic realm=\"a\"\r\nDigest realm=\"b\"\r\n");
  EXPECT_EQ(h->Location, "/next");
  EXPECT_EQ(h->CacheControl, "no-cache");
}

TEST(HeaderInfo, ParseEdgeValues) {
  // -1 marks a number that is missing or unreadable. A missing Date becomes the present time but
  // an unreadable one becomes 0. Expires of 0 means now, whereas -1 or no header at all gives 0.
  struct {
    const char* Headers;
    Int64 Length;
    Int64 RangeStart, RangeEnd, Instance;
    bool DateIsNow, DateIsZero;
    int ExpiresKind;  // 0: zero, 1: now, 2: in the past
  } cases[] = {
      {"Content-Range: bytes */1234\r\nExpires: -1", -1, -1, -1, 1234, true, false, 0},
      {"Content-Length: abc\r\nDate: garbage\r\nExpires: 0", -1, -1, -1, -1, false, true, 1},
      {"Content-Length: -5", -5, -1, -1, -1, true, false, 0},
  };
  for (const auto& c : cases) {
    auto h = New<TIdEntityHeaderInfo>();
    h->RawHeaders()->SetText(c.Headers);
    TDateTime now = Now();
    h->ParseRawHeaders();
    EXPECT_EQ(h->ContentLength(), c.Length) << c.Headers;
    // A length of -5 is stored as read, yet it does not count as a length.
    EXPECT_EQ(h->HasContentLength(), c.Length >= 0);
    EXPECT_EQ(h->ContentRangeStart, c.RangeStart);
    EXPECT_EQ(h->ContentRangeEnd, c.RangeEnd);
    // The first row knows the instance length of 1234 but no start or end, and that is not enough
    // for a range.
    EXPECT_FALSE(h->HasContentRange());
    EXPECT_EQ(h->ContentRangeInstanceLength, c.Instance);
    if (c.DateIsNow) { EXPECT_NEAR(h->Date, now, 5.0 / SecsPerDay); }
    if (c.DateIsZero) { EXPECT_EQ(h->Date, 0); }
    if (c.ExpiresKind == 0) { EXPECT_EQ(h->Expires, 0) << c.Headers; }
    if (c.ExpiresKind == 1) { EXPECT_NEAR(h->Expires, now, 5.0 / SecsPerDay); }
  }
}

TEST(HeaderInfo, RequestParseAndRanges) {
  auto r = New<TIdRequestHeaderInfo>();
  r->RawHeaders()->SetText("Host: h:8080\r\nRange: bytes=0-99, 200-\r\nX-HTTP-Method-Override: DELETE\r\nUser-Agent: t");
  r->ParseRawHeaders();
  EXPECT_EQ(r->Host, "h:8080");
  EXPECT_EQ(r->UserAgent, "t");
  EXPECT_EQ(r->MethodOverride, "DELETE");
  ASSERT_EQ(r->Ranges()->Count(), 2);
  EXPECT_EQ(r->Ranges()->GetRange(0)->StartPos, 0);
  EXPECT_EQ(r->Ranges()->GetRange(0)->EndPos, 99);
  EXPECT_EQ(r->Ranges()->GetRange(1)->StartPos, 200);
  // An open end is stored as -1 and written back as nothing, which gives "200-".
  EXPECT_EQ(r->Ranges()->GetRange(1)->EndPos, -1);
  EXPECT_EQ(r->Range(), "bytes=0-99,200-");
  // Replaces the earlier ranges, and a value without units gets "bytes".
  r->SetRange("500");
  ASSERT_EQ(r->Ranges()->Count(), 1);
  EXPECT_EQ(r->Ranges()->Units(), "bytes");
  EXPECT_EQ(r->Ranges()->GetRange(0)->StartPos, 500);
  r->SetRange("items=-500");
  // A number after a leading dash is a suffix length, the last 500 units, not a start position.
  EXPECT_EQ(r->Ranges()->GetRange(0)->SuffixLength, 500);
  EXPECT_EQ(r->Range(), "items=-500");
  // Parsing empty headers has to drop the old ranges, or a reused object would keep those of the
  // previous request.
  r->RawHeaders()->Clear();
  r->ParseRawHeaders();
  EXPECT_EQ(r->Ranges()->Count(), 0);
}

TEST(HeaderInfo, BuildOrderAndCustomLines) {
  auto h = New<TIdResponseHeaderInfo>();
  h->Connection = "close";
  h->SetContentType("text/html; charset=utf-8");
  h->SetContentLength(39);
  h->ContentRangeStart = 0;
  h->ContentRangeEnd = 499;
  h->AcceptRanges = "bytes";
  // A custom line neither replaces nor merges with the header of the same name. It is written
  // after the entity lines and before Content-Range and the response's own headers.
  h->CustomHeaders()->AddValue("Content-Type", "text/plain");
  h->BuildRawHeaders();
  // The charset that SetContentType split off is joined to the type again, and the unknown
  // instance length is written as "*".
  EXPECT_EQ(h->RawHeaders()->Text(),
            "Connection: close\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 39\r\n"
            "Content-Type: text/plain\r\nContent-Range: bytes 0-499/*\r\nAccept-Ranges: bytes\r\n");
}

TEST(HeaderInfo, RequestDefaultsClearAndAssign) {
  auto r = New<TIdRequestHeaderInfo>();
  EXPECT_EQ(r->Accept, IdDefaultAccept);
  EXPECT_EQ(r->UserAgent, IdDefaultUserAgent);
  r->Host = "h";
  r->Pragma = "no-cache";
  r->CustomHeaders()->AddValue("X-A", "1");
  r->SetRange("bytes=1-2");
  r->Referer = "ref";
  r->Clear();
  EXPECT_EQ(r->Host, "h");
  EXPECT_EQ(r->Pragma, "no-cache");
  EXPECT_EQ(r->CustomHeaders()->Count(), 1);
  EXPECT_EQ(r->Range(), "");
  auto copy = New<TIdRequestHeaderInfo>();
  copy->Host = "other";
  copy->Assign(r.get());
  EXPECT_EQ(copy->Referer, "ref");
  EXPECT_EQ(copy->Host, "other");  // Host is not copied
  auto response = New<TIdResponseHeaderInfo>();
  // A request cannot be assigned to a response; the mismatch is reported as a conversion error.
  EXPECT_THROW(response->Assign(r.get()), EConvertError);
  r->BuildRawHeaders();
  EXPECT_EQ(r->RawHeaders()->GetValue("Accept"), IdDefaultAccept);
  EXPECT_EQ(r->RawHeaders()->GetValue("Host"), "h");
}

TEST(HeaderInfo, WritersRefuseLineBreaksAndNul) {
  struct {
    const char* What;
    std::function<void(TIdResponseHeaderInfo*)> Set;
  } cases[] = {
      {"value", [](TIdResponseHeaderInfo* h) { h->Connection = "close\r\nSet-Cookie: a=b"; }},
      {"lf", [](TIdResponseHeaderInfo* h) { h->ETag = "x\ny"; }},
      {"nul", [](TIdResponseHeaderInfo* h) { h->ContentDisposition = std::string("a\0b", 3); }},
      {"custom", [](TIdResponseHeaderInfo* h) { h->CustomHeaders()->AddValue("X-A", "1\r\nX-B: 2"); }},
      {"type", [](TIdResponseHeaderInfo* h) { h->SetContentType("text/html\r\nX: y"); }},
  };
  for (const auto& c : cases) {
    auto h = New<TIdResponseHeaderInfo>();
    // Runs outside EXPECT_THROW, so the test also fails if a setter throws instead of the build.
    c.Set(h.get());
    EXPECT_THROW(h->BuildRawHeaders(), EIdHTTPHeaderInjection) << c.What;
  }
  EXPECT_THROW(CheckRequestTarget("/a HTTP/1.1\r\nHost: x"), EIdHTTPHeaderInjection);
  // The name is checked as well as the value.
  EXPECT_THROW(CheckHeaderText("X\r\n", "v"), EIdHTTPHeaderInjection);
  // Percent-encoded CR and LF are ordinary characters here and cannot break a line.
  EXPECT_NO_THROW(CheckRequestTarget("/a%0D%0A?b=c"));
}

}  // namespace
}  // namespace vrn
