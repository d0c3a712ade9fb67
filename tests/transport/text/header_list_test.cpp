/*
 * Checks a list of header lines, in which one header may span several entries, and the functions
 * that work on a single header value. Reading finds a name without regard to case and joins
 * continuation lines; writing folds long values, and replacing or deleting a header must take its
 * continuation lines along. The parameter methods look up a header, change its value and store it
 * again. The quoting type given to the constructor influences both folding and how parameter
 * values are quoted.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtl/sysutils.h"
#include "transport/text/header_list.h"

using namespace vrn;

namespace {

// Ends every entry with a bar, so one comparison checks the number of entries, their order and any
// leading blanks.
std::string Lines(const TStrings& l) {
  std::string s;
  for (int i = 0; i < l.Count(); ++i) s += l[i] + "|";
  return s;
}

TEST(HeaderList, ReadsValuesUnfoldsAndLooksUpWithoutCase) {
  TIdHeaderList h(QuoteHTTP);
  // Stored as six entries: X-A is entry 1 with continuations at 2 and 3, and "x-a" is a second
  // header at 5. A lookup by name takes the first; Extract collects both.
  h.SetText("Content-Type:text/html\r\nX-A: 1\r\n 2\r\n\t3\r\nName :value\r\nx-a: second\r\n");
  EXPECT_EQ(h.GetValue("content-type"), "text/html");
  EXPECT_EQ(h.GetValue("X-A"), "1 2 3");
  EXPECT_EQ(h.IndexOfName("X-A"), 1);
  EXPECT_EQ(h.GetValue("Name"), "");  // the name is "Name " with its blank
  EXPECT_EQ(h.GetValue("Name "), "value");
  EXPECT_EQ(h.GetValue("Missing"), "");

  TStringList all;
  h.Extract("x-A", &all);
  EXPECT_EQ(Lines(all), "1 2 3|second|");

  // The switch acts when a value is read, so the lines already stored give a different answer
  // without being set again.
  h.UnfoldLines = false;
  EXPECT_EQ(h.GetValue("X-A"), "1");
  all.Clear();
  h.Extract("X-A", &all);
  EXPECT_EQ(Lines(all), "1|second|");  // continuation lines have no ":" and so no name
  h.Extract("X-A", nullptr);
}

TEST(HeaderList, FoldsLongValuesAtTheColumnLimit) {
  std::string words;
  for (int i = 1; i <= 24; ++i) words += (i > 1 ? " " : "") + Format("word%.2d", {i});
  TIdHeaderList h(QuoteRFC822);
  h.AddValue("X-Test", words);
  ASSERT_EQ(h.Count(), 3);
  // "X-Test: " is 8 characters and ten words with nine blanks are 69, together 77. The second line
  // has its leading blank and eleven words, again 77, and the last three words make 21.
  EXPECT_EQ(h[0].size(), 77u);
  EXPECT_EQ(h[1].size(), 77u);
  EXPECT_EQ(h[2].size(), 21u);
  EXPECT_EQ(h[1][0], ' ');
  EXPECT_EQ(h[2][0], ' ');
  EXPECT_EQ(h.GetValue("X-Test"), words);  // unfolding gives the value back

  // Replacing the folded header drops its continuation lines.
  h.AddValue("X-After", "1");
  h.SetValue("X-Test", "short");
  EXPECT_EQ(Lines(h), "X-Test: short|X-After: 1|");
}

TEST(HeaderList, NeverFoldsQuotedTextOrHTTPLists) {
  // The limit of 4 is passed inside the quoted text, but the break waits until after the closing
  // quote. The blank at which a line breaks stays at its end, and the break text adds another in
  // front of the next.
  const std::string wrapped = WrapLine("aa bb \"c d e f g\" hh ii jj", "\r\n ", " ", 4);
  EXPECT_EQ(wrapped, "aa \r\n bb \"c d e f g\" \r\n hh \r\n ii jj");
  // A closing quote that triggers a break moves the piece boundary but inserts no break.
  EXPECT_EQ(WrapLine("a \"b c d\" e", "\r\n ", " ", 3), "a \"b c d\" e");
  const std::string value(200, 'v');
  TIdHeaderList http(QuoteHTTP);
  // The value is 401 characters with a blank where a break would be possible. QuoteHTTP alone
  // keeps it on one line; the plain list below has folding switched off.
  http.AddValue("X-Long", value + " " + value);
  EXPECT_EQ(http.Count(), 1);
  TIdHeaderList plain(QuotePlain);
  plain.FoldLines = false;
  plain.AddValue("X-Long", value + " " + value);
  EXPECT_EQ(plain.Count(), 1);
}

TEST(HeaderList, WritingAndDeleting) {
  TIdHeaderList h(QuoteRFC822);
  // A header needs both a name and a value; with either one empty nothing is added.
  h.AddValue("A", "");
  h.AddValue("", "x");
  EXPECT_EQ(h.Count(), 0);
  h.AddValue("A", "1");
  h.AddValue("A", "2");
  h.SetValue("a", "3");
  EXPECT_EQ(Lines(h), "a: 3|A: 2|");  // replaces the first header, written with the given name
  h.Insert(1, " folded");
  // Setting an empty value deletes the first header of that name. For a name that is not in the
  // list, as with B below, nothing happens.
  h.SetValue("A", "");
  EXPECT_EQ(Lines(h), "A: 2|");  // the first header and its continuation line are gone
  h.SetValue("B", "");
  EXPECT_EQ(h.Count(), 1);

  h.Insert(1, " cont");
  h.FoldLines = false;
  h.SetValue("A", "");
  EXPECT_EQ(Lines(h), " cont|");  // without folding, continuation lines stay
}

TEST(HeaderList, ParametersReadPlainQuotedAndWithBlanks) {
  TIdHeaderList h(QuoteHTTP);
  // Four spellings of the same parameter. Blanks around "=" and before the next ";" are not part
  // of the value, and the parameter name is matched without case.
  for (const char* v : {"text/html; charset=utf-8", "text/html; charset=\"utf-8\"",
                        "text/html;charset = utf-8 ;x=1", "text/html; CHARSET=utf-8"}) {
    h.SetValue("Content-Type", v);
    EXPECT_EQ(h.GetParam("content-type", "charset"), "utf-8") << v;
  }
  EXPECT_EQ(h.GetParam("Missing", "charset"), "");

  h.SetValue("Content-Type", "text/html; charset=utf-8; boundary=\"a b\"");
  // Returns the text behind the main value as stored, with the quotes still in place, unlike
  // GetParam.
  EXPECT_EQ(h.GetAllParams("Content-Type"), "charset=utf-8; boundary=\"a b\"");
  h.SetAllParams("Content-Type", "");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html");
  h.SetAllParams("Content-Type", "q=1");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html; q=1");
  // Parameters are only attached to an existing header; none is created for them.
  h.SetAllParams("Absent", "q=1");
  EXPECT_EQ(h.IndexOfName("Absent"), -1);
}

TEST(HeaderList, EscapedQuotesRoundTrip) {
  const std::string line = "form-data; name=\"a\\\"b\"; x=1";
  // The escaped quote does not end the string, and its backslash is removed on reading. Writing
  // puts it back, and the old value is handed out in its unescaped form.
  EXPECT_EQ(HeaderParamValue(line, "name", QuoteHTTP), "a\"b");
  std::string old;
  EXPECT_EQ(ReplaceHeaderParam(line, "x", "2", old, QuoteHTTP), "form-data; name=\"a\\\"b\"; x=2");
  EXPECT_EQ(old, "1");
  EXPECT_EQ(ReplaceHeaderParam(line, "name", "c\"d", QuoteHTTP), "form-data; name=\"c\\\"d\"; x=1");
  // An unterminated quoted string reads as empty.
  EXPECT_EQ(HeaderParamValue("a; n=\"open", "n", QuoteHTTP), "");
}

TEST(HeaderList, QuotingRulesPerType) {
  struct TCase {
    TIdHeaderQuotingType Type;
    const char* Value;
    const char* Written;
  };
  // The types differ in which characters force quotes: a dot does for RFC822 but not for MIME, a
  // slash for RFC822 but not for plain. Inside the quotes a backslash is doubled, while a CR gets
  // a backslash under MIME and none under HTTP.
  const TCase cases[] = {
      {QuotePlain, "a b", "\"a b\""},     {QuotePlain, "a/b", "a/b"},
      {QuoteRFC822, "a/b", "\"a/b\""},    {QuoteRFC822, "a.b", "\"a.b\""},
      {QuoteMIME, "a.b", "a.b"},          {QuoteMIME, "a=b", "\"a=b\""},
      {QuoteHTTP, "a{b", "\"a{b\""},      {QuoteHTTP, "a\tb", "\"a\tb\""},
      {QuoteMIME, "a\rb", "\"a\\\rb\""},  {QuoteHTTP, "a\rb", "\"a\rb\""},
      {QuoteHTTP, "a\\b", "\"a\\\\b\""},  {QuoteHTTP, "plain", "plain"},
  };
  // "v" has no parameter p, so replacing it appends one.
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceHeaderParam("v", "p", c.Value, c.Type), std::string("v; p=") + c.Written)
        << int(c.Type) << " " << c.Value;
}

TEST(HeaderList, ParamAccessUsesMimeRulesForContentHeaders) {
  TIdHeaderList rfc(QuoteRFC822);
  rfc.SetValue("Content-Type", "text/plain");
  rfc.SetValue("X-Other", "v");
  // The dot in "a.txt" tells the rules apart: Content-Type leaves it bare although the list was
  // made for RFC822, and X-Other quotes it.
  rfc.SetParam("content-type", "name", "a.txt");
  rfc.SetParam("X-Other", "name", "a.txt");
  EXPECT_EQ(rfc.GetValue("Content-Type"), "text/plain; name=a.txt");
  EXPECT_EQ(rfc.GetValue("X-Other"), "v; name=\"a.txt\"");

  TIdHeaderList mime(QuoteMIME);
  mime.SetValue("X-Other", "v");
  mime.SetParam("X-Other", "name", "a.txt");
  // Quoted even in a MIME list, so the list's own type does not bring the MIME rule to this
  // header.
  EXPECT_EQ(mime.GetValue("X-Other"), "v; name=\"a.txt\"");

  // Removing and the edge of an empty primary value.
  rfc.SetParam("Content-Type", "name", "");
  EXPECT_EQ(rfc.GetValue("Content-Type"), "text/plain");
  rfc.SetValue("X-Bare", "; a=1; b=2");
  rfc.SetParam("X-Bare", "a", "3");
  // The value has nothing before its first ";", and setting a parameter on it removes the whole
  // header.
  EXPECT_EQ(rfc.IndexOfName("X-Bare"), -1);
  rfc.SetParam("Absent", "a", "1");
  EXPECT_EQ(rfc.IndexOfName("Absent"), -1);
  std::string old;
  // Removes one parameter with its separator, found without regard to case, and hands out the old
  // value. An unknown name leaves the text unchanged.
  EXPECT_EQ(DeleteHeaderParam("t; a=1; b=2", "A", old, QuoteHTTP), "t; b=2");
  EXPECT_EQ(old, "1");
  EXPECT_EQ(DeleteHeaderParam("t; a=1", "zz", QuoteHTTP), "t; a=1");
}

TEST(HeaderList, MediaTypes) {
  EXPECT_TRUE(MatchMediaType("text/html", "text"));
  EXPECT_FALSE(MatchMediaType("text/html", "text/plain"));
  EXPECT_TRUE(MatchMediaType("TEXT/HTML", "text/html"));
  // A pattern without a slash accepts any subtype, but the type must match as a whole and not just
  // as a prefix.
  EXPECT_FALSE(MatchMediaType("textual/x", "text"));
  // Takes a complete header value: surrounding blanks and the parameters are cut off before
  // comparing.
  EXPECT_TRUE(MediaTypeIs(" Text/HTML ; charset=x", "text/html"));
  EXPECT_TRUE(MediaTypeIsOneOf("image/png", {"text", "image"}));
  EXPECT_FALSE(MediaTypeIsOneOf("image/png", {}));
  EXPECT_EQ(MediaSubtypePart("multipart/form-data; boundary=x"), "form-data");
  EXPECT_EQ(MediaSubtypePart("text"), "");
}

TEST(HeaderList, ConversionToAndFromNameValueLists) {
  TIdHeaderList h(QuoteHTTP);
  h.SetText("Host: example\r\nX-A: 1\r\n 2\r\n");
  TStringList std;
  // Joins continuation lines on the way, so three entries become two.
  h.ConvertToStdValues(&std);
  EXPECT_EQ(Lines(std), "Host=example|X-A=1 2|");

  TIdHeaderList back(QuoteHTTP);
  back.AddStrings(&std);  // name=value lines become headers
  EXPECT_EQ(Lines(back), "Host: example|X-A: 1 2|");
  TIdHeaderList copy(QuoteHTTP);
  copy.AddStrings(&h);  // another header list is copied as it stands
  // The copy still has three entries, with the continuation line separate; only the conversion
  // from a plain list rewrites lines.
  EXPECT_EQ(Lines(copy), Lines(h));
  TIdHeaderList assigned(QuoteHTTP);
  assigned.Assign(&std);
  EXPECT_EQ(Lines(assigned), "Host: example|X-A: 1 2|");

  // The separator is used for reading and for writing, and here no blank follows it: "c=3".
  h.SetNameValueSeparator("=");
  h.SetText("a=1\r\nb=2");
  EXPECT_EQ(h.GetValue("B"), "2");
  h.AddValue("c", "3");
  EXPECT_EQ(h[2], "c=3");
}

TEST(HeaderList, CharacterScanning) {
  // Positions count from 1, and 0 means not found. The optional arguments are a length, with -1
  // for the rest of the text, and a start. From 4 the search passes the comma at 3 and finds the
  // ";" at 5; with length 1 it sees only "c".
  EXPECT_EQ(PosFirstOf(";,", "ab,c;d"), 3);
  EXPECT_EQ(PosFirstOf(";,", "ab,c;d", -1, 4), 5);
  EXPECT_EQ(PosFirstOf(";,", "ab,c;d", 1, 4), 0);
  EXPECT_EQ(PosFirstOf("", "abc"), 0);
  EXPECT_EQ(PosFirstOf("a", "abc", -1, 10), 0);
  EXPECT_EQ(PosFirstNotOf(" ", "  x"), 3);
  // No character belongs to an empty set, so the start position itself is the answer.
  EXPECT_EQ(PosFirstNotOf("", "abc", -1, 2), 2);
  EXPECT_EQ(PosFirstNotOf("", ""), 0);
  EXPECT_EQ(PosFirstNotOf("x", "xxx"), 0);
  // A start of 0 is a caller's error and raises, whereas a start beyond the end just finds
  // nothing.
  EXPECT_THROW(PosFirstOf("a", "abc", -1, 0), EAssertionFailed);
  EXPECT_EQ(CharsBetween('a', 'e'), "abcde");
  EXPECT_EQ(CharsBetween('e', 'a'), "");
}

}  // namespace
