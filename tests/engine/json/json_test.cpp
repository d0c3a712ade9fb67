// The JSON document: texts that read and write back unchanged, the reader's tolerance and its
// errors, nesting limits, escaping with surrogate pairs, values and their comparisons, adding
// and replacing members, and the factory's holders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "engine/json/json.h"

using namespace vrn;

namespace {

IvrnJSONPtr NewDoc() { return std::make_shared<TvrnJSON>(); }

// The text written after reading aText.
std::string Reread(const std::string& aText) {
  // The result of Read is dropped on purpose: for a faulty text this returns whatever was read
  // before the fault.
  IvrnJSONPtr doc = NewDoc();
  doc->Read(aText);
  return doc->Text();
}

}  // namespace

// Numbers must survive as written, which only works if they are kept as text: 18446744073709551616
// exceeds 64 bits, and -0.0, 1E+2 and +5 would lose their spelling in a conversion. The last text
// holds the name "" twice, and reading keeps both members, unlike AddPair, which replaces.
TEST(JSON, TextsReadAndWrittenBackUnchanged) {
  const char* texts[] = {
      R"({"a":1,"b":[true,null],"c":{"d":"x\"y"}})",
      R"({})",
      R"([])",
      R"([1,"a",[2,[3,{}]],{"k":[]},[[]]])",
      R"({"o":{"p":{"q":{"r":[{"s":[1,{"t":"u"}]}]}}}})",
      R"({"e":"\n\t\"\/\\ \u00e9 \uD83D\uDE00 \b\f\r"})",
      R"({"raw":"é 😀"})",
      R"([9223372036854775807,-9223372036854775808,18446744073709551616,1.7976931348623157e308,4.9e-324,-0.0,1E+2,2e-3,+5])",
      R"({"p":"C:\\"})",
      R"({"a\\":1,"b\\":"c\\"})",
      R"({"":""})",
      R"({"":[1],"":{}})",
  };
  for (const char* text : texts) {
    IvrnJSONPtr doc = NewDoc();
    EXPECT_TRUE(doc->Read(text)) << text << ": " << doc->ReadError();
    EXPECT_EQ(doc->ReadError(), "");
    EXPECT_EQ(doc->Text(), text);
  }
}

TEST(JSON, ValuesAreKeptAsTheyStood) {
  IvrnJSONPtr doc = NewDoc();
  ASSERT_TRUE(doc->Read(R"({"a":1,"b":[true,null],"c":{"d":"x\"y"}})"));
  EXPECT_EQ(doc->Count(), 3);
  // The backslash is still there: Value gives the stored form, four characters here, and
  // JSONStringValue is what resolves escapes.
  EXPECT_EQ(doc->GetNode("c")->GetNode("d")->Value().AsString(), R"(x\"y)");
  EXPECT_EQ(doc->GetNode("c")->JSONType(), vrnJSONObject);
  EXPECT_EQ(doc->GetNode("b")->JSONType(), vrnJSONList);
  EXPECT_EQ(doc->GetNode("b")->Count(), 2);
  EXPECT_EQ(doc->GetNode("b")->GetItem(0)->JSONType(), vrnJSONBoolean);
  EXPECT_EQ(doc->GetNode("b")->GetItem(1)->JSONType(), vrnJSONNull);
  // A list or object has a value too: its own JSON text.
  EXPECT_EQ(doc->GetNode("b")->Value().AsString(), "[true,null]");
  EXPECT_EQ(doc->GetNode("c")->Value().AsString(), R"({"d":"x\"y"})");
  EXPECT_EQ(doc->GetNode("missing"), nullptr);
  // With three members, 3 is the first index past the end; both sides of the range give null
  // instead of raising.
  EXPECT_EQ(doc->GetItem(3), nullptr);
  EXPECT_EQ(doc->GetItem(-1), nullptr);
}

TEST(JSON, TheReaderIsTolerant) {
  struct TCase {
    const char* In;
    const char* Out;
  };
  // Out shows what is normalised: commas are put right, literals of any case become lower case,
  // and blanks and # comments up to the line end vanish. Inside a string nothing changes, so a raw
  // tab stays a tab. A quote after an escaped backslash does end the string when a comma or
  // closing brace follows, even with a blank or line break between.
  const TCase cases[] = {
      {R"({"a":1 "b":2,})", R"({"a":1,"b":2})"},  // missing and trailing commas
      {"[TRUE,False,NULL,tRuE]", "[true,false,null,true]"},
      {"  \r\n\t{\"a\":1}", R"({"a":1})"},
      {"{\n  # a comment\n  \"a\" : [ 1 , 2 ] , # another\n  \"b\" : { }\n}\n", R"({"a":[1,2],"b":{}})"},
      {R"({"p": "C:\\" , "q": "C:\\"
})",
       R"({"p":"C:\\","q":"C:\\"})"},
      // A quote after an escaped backslash that cannot end the string is content.
      {R"({"t":"say \\"hi\\" now"})", R"({"t":"say \\"hi\\" now"})"},
      {"{\"ctl\":\"a\tb\"}", "{\"ctl\":\"a\tb\"}"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Reread(c.In), c.Out) << c.In;
}

TEST(JSON, MalformedTextsStopWithAClearError) {
  struct TCase {
    const char* In;
    const char* Text;  // what was read before the fault
    const char* Error;
  };
  // Positions count from 1, so the brace in {"a":} is at 6; when the input runs out, the position
  // is one past its last character. Members completed before the fault stay, but an unfinished one
  // is dropped whole: {"a":[1,2 leaves {} and not a shorter list.
  const TCase cases[] = {
      {R"({"a":})", "{}", "JSON: value expected at position 6"},
      {R"({"a":1,"b":})", R"({"a":1})", "JSON: value expected at position 12"},
      {R"({"a" 1})", "{}", "JSON: ':' expected at position 6"},
      {"{a:1}", "{}", "JSON: member name expected at position 2"},
      {R"({"a":"x)", "{}", "JSON: unterminated string at position 8"},
      {R"({"a":1)", R"({"a":1})", "JSON: '}' expected at position 7"},
      {R"({"a":[1,2)", "{}", "JSON: ']' expected at position 10"},
      {R"({"a":tru})", "{}", "JSON: value expected at position 6"},
      {R"({"a":-})", "{}", "JSON: digit expected at position 7"},
      {R"({"a":1}x)", R"({"a":1})", "JSON: text after the end of the document at position 8"},
      {" [1]", "{}", "JSON: '{' expected at position 2"},  // blanks are allowed before "{" only
      {"", "{}", "JSON: '{' expected at position 1"},
      {R"({"a":"\u12)", "{}", "JSON: unterminated string at position 11"},
  };
  for (const TCase& c : cases) {
    IvrnJSONPtr doc = NewDoc();
    EXPECT_FALSE(doc->Read(c.In)) << c.In;
    EXPECT_EQ(doc->Text(), c.Text) << c.In;
    EXPECT_EQ(doc->ReadError(), c.Error) << c.In;
  }
  // A later good read clears both the content and the error.
  IvrnJSONPtr doc = NewDoc();
  doc->Read("[1]");
  doc->Read("{x");
  // The failed read has already discarded the earlier list, and the document is an empty object
  // again.
  EXPECT_FALSE(doc->IsArray());
  EXPECT_EQ(doc->Count(), 0);
  EXPECT_TRUE(doc->Read("[1]"));
  EXPECT_EQ(doc->ReadError(), "");
}

// Hostile nesting must not exhaust the stack: it stops like any other fault.
TEST(JSON, NestingIsBounded) {
  // All openings come first, then all closings: depth 2 with brackets gives [[]].
  auto nested = [](int aDepth, const std::string& aOpen, const std::string& aClose) {
    std::string s;
    for (int i = 0; i < aDepth; ++i) s += aOpen;
    for (int i = 0; i < aDepth; ++i) s += aClose;
    return s;
  };
  // The limit is inclusive: 256 levels are read, and the bracket opening level 257 is the fault,
  // hence position 257 below.
  EXPECT_EQ(Reread(nested(TvrnJSON::MaxDepth, "[", "]")), nested(TvrnJSON::MaxDepth, "[", "]"));
  IvrnJSONPtr doc = NewDoc();
  EXPECT_FALSE(doc->Read(nested(TvrnJSON::MaxDepth + 1, "[", "]")));
  EXPECT_EQ(doc->ReadError(), "JSON: nesting deeper than 256 levels at position 257");
  EXPECT_FALSE(doc->Read("{\"a\":" + nested(1000000, "{\"a\":", "}") + "}"));
  // The outermost member never got a complete value, so it is not kept either.
  EXPECT_EQ(doc->Count(), 0);
  EXPECT_FALSE(doc->Read(std::string(1000000, '[')));
}

TEST(JSON, EscapeStringsWritesUnicodeAsEscapesWithSurrogatePairs) {
  IvrnJSONPtr doc = NewDoc();
  doc->SetEscapeStrings(true);
  const std::string text = "\xC3\xA9\n\xF0\x9F\x98\x80/\"\\\x01\x7F\xE2\x82\xAC\b\t\f\r";
  doc->AddPair("s", text);
  doc->AddPair("n\"", "\xFF");  // names are escaped too; a byte that is no UTF-8 is U+FFFD
  doc->AddPair("j", R"({"k":"v/w"})");  // embedded JSON is written as it is
  EXPECT_EQ(doc->Text(), "{\"s\":\"\\u00E9\\n\\uD83D\\uDE00\\/\\\"\\\\\\u0001\x7F\\u20AC\\b\\t\\f\\r\","
                         "\"n\\\"\":\"\\uFFFD\",\"j\":{\"k\":\"v/w\"}}");
  // Read back, the stored text resolves to the original.
  IvrnJSONPtr back = NewDoc();
  ASSERT_TRUE(back->Read(doc->Text()));
  EXPECT_EQ(JSONStringValue(back->GetNode("s")->Value().AsString()), text);
  EXPECT_EQ(EscapeJSONText("\xF4\x8F\xBF\xBF"), "\\uDBFF\\uDFFF");  // U+10FFFF
  // Past U+10FFFF, an overlong form and an encoded surrogate: every byte of them is U+FFFD.
  std::string nine;
  // The bad input is 4 + 2 + 3 octets, so nine replacements show that each octet is replaced by
  // itself and not each sequence once.
  for (int i = 0; i < 9; ++i) nine += "\\uFFFD";
  EXPECT_EQ(EscapeJSONText("\xF4\x90\x80\x80\xC0\xAF\xED\xA0\x80"), nine);
}

TEST(JSON, StoredStringsResolveTheirEscapes) {
  struct TCase {
    const char* Stored;
    const char* Text;
  };
  const TCase cases[] = {
      {R"(\u00e9\uD83D\uDE00\n\\x\/\"q\t)", "\xC3\xA9\xF0\x9F\x98\x80\n\\x/\"q\t"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D)", "\xEF\xBF\xBD"},                        // a lone high surrogate
      {R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {R"(\uDE00\uD83D)", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // the wrong order
      {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\uZZZZ)", "\xEF\xBF\xBDZZZZ"},
      {R"(\u00)", "\xEF\xBF\xBD" "00"},
      {R"(end\)", "end\\"},
  };
  for (const TCase& c : cases) EXPECT_EQ(JSONStringValue(c.Stored), c.Text) << c.Stored;
  // This case needs an explicit length, since a plain C string in the table would end at the zero
  // octet.
  EXPECT_EQ(JSONStringValue(R"(\u0000)"), std::string("\0", 1));
}

TEST(JSON, AddingMembers) {
  IvrnJSONPtr doc = NewDoc();
  doc->AddPair("s", "v");
  doc->AddPair("i", std::numeric_limits<Integer>::min());
  doc->AddPair("j", std::numeric_limits<Int64>::max());
  doc->AddPair("k", std::numeric_limits<Int64>::min());
  doc->AddPair("d", 1.5);
  doc->AddPair("e", 1e300);
  doc->AddPair("f", 0.1);
  // JSON has no notation for NaN or the infinities, so they are written as null.
  doc->AddPair("nan", std::nan(""));
  doc->AddPair("inf", -HUGE_VAL);
  doc->AddPair("b", true);
  doc->AddPair("c", false);
  doc->AddObject("o", R"({"x":1})");
  doc->AddArray("l", "[1,[2]]");
  doc->AddPair("emb", R"({"y":[2]})");  // embedded JSON is written unquoted
  doc->AddPair("empty", "");
  EXPECT_EQ(doc->Text(),
            R"({"s":"v","i":-2147483648,"j":9223372036854775807,"k":-9223372036854775808,"d":1.5,"e":1e+300,)"
            R"("f":0.1,"nan":null,"inf":null,"b":true,"c":false,"o":{"x":1},"l":[1,[2]],"emb":{"y":[2]},"empty":""})");
  // The added texts are parsed into nodes, not just stored for output, so their items can be
  // reached at once.
  EXPECT_EQ(doc->GetNode("l")->Count(), 2);
  EXPECT_EQ(doc->GetNode("o")->GetNode("x")->Value(), TvrnJSONValue(1));

  IvrnJSONPtr list = NewDoc();
  list->SetIsArray(true);
  EXPECT_EQ(list->Text(), "[]");
  // In a list the names do not appear in the text, whether empty or not.
  list->AddPair("", 1);
  list->AddPair("x", "two");
  EXPECT_EQ(list->Text(), R"([1,"two"])");
}

// An existing name keeps its place and takes the new value, written as that value calls for.
TEST(JSON, AddingAnExistingNameReplacesItInPlace) {
  IvrnJSONPtr doc = NewDoc();
  doc->AddPair("a", 1);
  doc->AddPair("b", "x");
  IvrnObjectJSONPtr a = doc->AddPair("a", "[1,2]");
  EXPECT_EQ(doc->Count(), 2);
  // The returned member is the very object at index 0, compared by pointer, so the replacement did
  // not append.
  EXPECT_EQ(a, doc->GetItem(0));
  EXPECT_EQ(doc->Text(), R"({"a":[1,2],"b":"x"})");
  doc->AddPair("b", Int64(7));
  doc->AddPair("a", true);
  EXPECT_EQ(doc->Text(), R"({"a":true,"b":7})");
  doc->AddObject("b", R"({"z":null})");
  // The kind follows the latest value each time: this member was a number, a list and a boolean,
  // and is now quoted text.
  doc->AddPair("a", "plain");
  EXPECT_EQ(doc->Text(), R"({"a":"plain","b":{"z":null}})");
  // With EscapeStrings a replacement is escaped like a new member.
  doc->SetEscapeStrings(true);
  doc->AddPair("a", "p\nq");
  doc->AddPair("q\"", "1");
  // The second call has to find the first under the raw name, although the document writes it with
  // an escape; otherwise two members would appear.
  doc->AddPair("q\"", "2");
  EXPECT_EQ(doc->Text(), R"({"a":"p\nq","b":{"z":null},"q\"":"2"})");
}

TEST(JSON, AMemberWithoutTypeWritesNothing) {
  IvrnJSONPtr doc = NewDoc();
  doc->SetIsArray(true);
  doc->AddPair("", 1);
  doc->AddPair("u", 2);
  doc->AddPair("v", 3);
  // The untyped item must take its comma with it, first in the middle of the list and then at its
  // end, where a leftover would give [1,].
  doc->SetItem(1, std::make_shared<TvrnObjectJSON>("u", vrnJSONUndefined));
  EXPECT_EQ(doc->Text(), "[1,3]");
  doc->SetItem(2, std::make_shared<TvrnObjectJSON>("v", vrnJSONUndefined));
  EXPECT_EQ(doc->Text(), "[1]");
  doc->SetNode("u", nullptr);
  EXPECT_EQ(doc->Text(), "[1]");
}

TEST(JSON, ValuesConvertAndCompare) {
  IvrnJSONPtr doc = NewDoc();
  ASSERT_TRUE(doc->Read(R"({"port":443,"ssl":true,"host":"h","big":1e3,"neg":-7,"frac":2.5,"huge":99999999999})"));
  TvrnJSONValue port = doc->GetNode("port")->Value();
  EXPECT_TRUE(port.IsString());  // numbers are kept as their text...
  EXPECT_EQ(port, TvrnJSONValue(443));  // ...and compare as numbers
  EXPECT_EQ(TvrnJSONValue(Int64(443)), port);
  EXPECT_EQ(port, TvrnJSONValue(443.0));
  EXPECT_FALSE(port == TvrnJSONValue(444));
  EXPECT_EQ(port, TvrnJSONValue("443"));
  EXPECT_FALSE(port == TvrnJSONValue("443.0"));  // text against text is exact
  EXPECT_EQ(port.AsInteger(), 443);
  // The text 1e3 equals 1000 because comparing with a number goes by numeric value.
  EXPECT_EQ(doc->GetNode("big")->Value(), TvrnJSONValue(1000));
  EXPECT_EQ(doc->GetNode("big")->Value().AsInt64(), 1000);
  EXPECT_EQ(doc->GetNode("frac")->Value().AsDouble(), 2.5);
  EXPECT_EQ(doc->GetNode("neg")->Value().AsInteger(), -7);
  EXPECT_EQ(doc->GetNode("huge")->Value().AsInt64(), 99999999999);
  EXPECT_TRUE(doc->GetNode("ssl")->Value().AsBoolean());
  EXPECT_EQ(doc->GetNode("ssl")->Value(), TvrnJSONValue(true));
  EXPECT_EQ(doc->GetNode("host")->Value(), TvrnJSONValue("h"));
  // Text that is no number compares unequal to 0 and does not raise, unlike the conversion below.
  EXPECT_FALSE(doc->GetNode("host")->Value() == TvrnJSONValue(0));
  // A value never set differs from an empty string.
  EXPECT_FALSE(TvrnJSONValue() == TvrnJSONValue(""));

  try {
    doc->GetNode("host")->Value().AsInteger();
    ADD_FAILURE() << "no exception";
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message(), "Could not convert variant of type (String) into type (Integer)");
  }
  // 99999999999 fits 64 bits but not 32, and it raises rather than being cut off.
  EXPECT_THROW(doc->GetNode("huge")->Value().AsInteger(), EVariantTypeCastError);
  // This is one past the largest Int64, while the smallest one in the next check still fits.
  EXPECT_THROW(TvrnJSONValue("9223372036854775808").AsInt64(), EVariantTypeCastError);
  EXPECT_EQ(TvrnJSONValue("-9223372036854775808").AsInt64(), std::numeric_limits<Int64>::min());
  EXPECT_THROW(TvrnJSONValue().AsBoolean(), EVariantTypeCastError);
  EXPECT_EQ(TvrnJSONValue(1.5).AsString(), "1.5");
  // Converted to a string a boolean is capitalised, whereas the document writes it in lower case.
  EXPECT_EQ(TvrnJSONValue(false).AsString(), "False");
  EXPECT_EQ(TvrnJSONValue(2.5).AsInt64(), 2);  // to the nearest even
}

TEST(JSON, TheFactoryHoldsDocumentsUntilFreed) {
  IvrnJSONPtr doc = CreateJSONDocument();
  // The weak pointer watches the document without keeping it alive, so expired() tells when the
  // last real reference has gone.
  std::weak_ptr<IvrnJSON> watch = doc;
  doc->AddPair("a", 1);
  doc.reset();
  EXPECT_FALSE(watch.expired());  // the holder keeps it
  // The temporary from lock() ends with this statement, so it cannot keep the document alive for
  // the next check.
  FreeJSONDocument(watch.lock());
  EXPECT_TRUE(watch.expired());

  // A caller's own reference outlives the holder.
  doc = CreateJSONDocument();
  watch = doc;
  FreeJSONDocument(doc);
  EXPECT_FALSE(watch.expired());
  doc.reset();
  EXPECT_TRUE(watch.expired());

  // With an owner, the owner's end lets it go; FreeJSONDocument takes the holder off the owner.
  TOwned<TComponent> owner = MakeOwned<TComponent>(nullptr);
  // No strong reference is kept here, so from now on only the holder, a component of the owner,
  // keeps the document.
  watch = CreateJSONDocument(owner.get());
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_FALSE(watch.expired());
  FreeJSONDocument(watch.lock());
  EXPECT_EQ(owner->ComponentCount(), 0);
  EXPECT_TRUE(watch.expired());
  watch = CreateJSONDocument(owner.get());
  owner.reset();
  EXPECT_TRUE(watch.expired());
  // Null must be accepted without raising.
  FreeJSONDocument(nullptr);
}
