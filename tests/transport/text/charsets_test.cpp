// Charset names, default charsets and the HTML META scanner.
#include "transport/text/charsets.h"

#include <gtest/gtest.h>

namespace vrn {
namespace {

TEST(Charsets, NamesToCodePages) {
  struct {
    const char* Name;
    // 0 means that there is no code page. Besides unknown and empty names this covers UNICODE-1-1,
    // which does have an index (819), so 0 alone does not show that a name is unknown.
    Cardinal CodePage;
  } cases[] = {{"utf-8", 65001}, {"UTF-8", 65001}, {"utf8", 65001},       {"latin1", 28591},
               {"ISO-8859-1", 28591}, {"unicodeFFFE", 1201}, {"x-unknown", 0}, {"UNICODE-1-1", 0},
               {"", 0},           {"UTF16", 1200},   {"utf32be", 12001},   {"windows-1252", 1252},
               {"KOI8-R", 20866}, {"Shift_JIS", 932}, {"us", 20127}};
  for (const auto& c : cases) EXPECT_EQ(CharsetCodePage(c.Name), c.CodePage) << c.Name;
}

TEST(Charsets, IndicesOtherUnitsUse) {
  struct {
    Integer Index;
    const char* Name;
  } cases[] = {{1, "US-ASCII"},   {62, "csEUCKR"},  {63, "ISO-2022-JP"},  {223, "ISO-8859-1"},
               {624, "KOI8-R"},   {678, "UTF-16BE"}, {679, "UTF-16LE"}, {684, "UTF-32BE"},
               {685, "UTF-32LE"}, {688, "UTF-8"},   {819, "UNICODE-1-1"}, {822, "UTF-7"},
               {879, "GB2312"},   {881, "Big5"},    {901, "windows-1251"}, {911, "ibm737"}};
  // Checked in both directions, so each name must be the preferred spelling for its index. An
  // alias works one way only: "utf8" gives 688, but 688 gives "UTF-8".
  for (const auto& c : cases) {
    EXPECT_EQ(CharsetName(c.Index), c.Name);
    EXPECT_EQ(CharsetIndex(c.Name), c.Index) << c.Name;
  }
  EXPECT_EQ(CharsetIndex("utf8"), 688);
  EXPECT_EQ(CharsetIndex("nope"), 0);
}

TEST(Charsets, DefaultByLanguage) {
  struct {
    const char* Locale;
    Integer Index;
  } cases[] = {{"ru_RU.UTF-8", 624}, {"ko_KR", 62}, {"zh_CN.GB2312", 879}, {"zh_TW", 881},
               {"ja_JP", 63},        {"uk_UA", 901}, {"en_US.UTF-8", 819}, {"C", 819}};
  // The language decides, not the codeset in the locale name: "ru_RU.UTF-8" gives 624, KOI8-R.
  // Chinese also needs the country, 879 for CN and 881 for TW, and languages without an entry of
  // their own get 819.
  for (const auto& c : cases) EXPECT_EQ(DefaultCharsetForLocale(c.Locale), c.Index) << c.Locale;
}

TEST(Charsets, Encodings) {
  EXPECT_EQ(EncodingForCharset(""), Shared8BitEncoding());
  EXPECT_EQ(EncodingForCharset("UNICODE-1-1"), Shared8BitEncoding());
  EXPECT_EQ(EncodingForCharset("utf-8"), SharedUTF8Encoding());
  // Byte E9 is e-acute in Latin-1; the result string is UTF-8, so one byte becomes two, C3 A9.
  TStringStream s("caf\xE9");
  EXPECT_EQ(StreamToStringInCharset(&s, "latin1"), "caf\xC3\xA9");
}

TEST(Charsets, HtmlMetaScanner) {
  // Attribute order matters: content before http-equiv gives no header. Text glued to a closing
  // quote joins the value, so "1" followed by x reads as 1x. Tags inside comments and the title,
  // before <html>, or in a head that follows <body> are ignored, and an unfinished tag yields
  // nothing.
  struct {
    const char* Html;
    const char* Headers;
    const char* Charset;
  } cases[] = {
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">"
       "<meta charset=utf-8></head><body><meta charset=x></body></html>",
       "Content-Type: text/html; charset=koi8-r\r\n", "x"},  // no tag leaves the head state
      {"<html><body><head><meta charset=x></head></html>", "", ""},
      {"<html><head><meta content=\"a\" http-equiv=\"Refresh\"></head></html>", "", ""},
      {"<html><head><!-- <meta http-equiv='X' content='1'> --><title><meta charset=no></title>"
       "<meta http-equiv='Refresh' content='5'/></head></html>",
       "Refresh: 5\r\n", ""},
      {"<meta charset=utf-8><html><head></head></html>", "", ""},
      {"<html><head><meta http-equiv=\"X-A\" content=\"1\"x\"\"></head>", "X-A: 1x\r\n", ""},
      {"<html><head><meta http-equiv=", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    TStringStream s(c.Html);
    TStringList headers;
    // Starts with a value so that the cases expecting an empty charset prove that the scanner
    // clears it.
    std::string charset = "previous";
    ScanHtmlMetaHeaders(&s, &headers, charset);
    EXPECT_EQ(headers.Text(), c.Headers) << c.Html;
    EXPECT_EQ(charset, c.Charset) << c.Html;
  }
}

}  // namespace
}  // namespace vrn
