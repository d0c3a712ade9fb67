// RFC 2047 encoded words: decoding of published forms, encoding of names with the fold at 75
// columns, the coder registry, and the ISO-2022-JP coder of Shift_JIS byte strings.
#include <gtest/gtest.h>

#include "http/header_coder.h"
#include "transport/core/global.h"

using namespace vrn;

TEST(MimeHeaderDecodeTest, EncodedWordsDecodeAndBlanksBetweenThemGo) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      // RFC 2047 section 8.
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard", "Andr\xC3\xA9 Pirard"},
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  \r\n  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      // B, a language suffix, lower-case letters, a bad hex pair and a dangling "=".
      {"=?UTF-8?B?R3LDvMOfZQ==?=", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"=?UTF-8*en?b?aGk=?=", "hi"},
      {"=?utf-8?q?a=zzb?=", "a b"},
      {"=?utf-8?q?ab=4?=", "ab=4"},
      // Not decodable: kept as they stand, and text around them keeps its blanks.
      {"=?x-unknown?Q?a?= =?UTF-8?Q?b?=", "=?x-unknown?Q?a?=b"},
      {"=?UTF-8?X?abc?= tail", "=?UTF-8?X?abc?= tail"},
      {"plain =?UTF-8?Q?b?= text", "plain b text"},
      {"no words here", "no words here"},
      {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHeaderText(c.In), c.Out) << c.In;
}

TEST(MimeHeaderEncodeTest, OnlyWordsThatNeedItAreEncoded) {
  struct Case {
    const char* Text;
    char Encoding;
    const char* Charset;
    const char* Out;
  } cases[] = {
      {"plain ascii words", 'Q', "UTF-8", "plain ascii words"},
      {"a Gr\xC3\xBC\xC3\x9F" "e b", 'Q', "UTF-8", "a =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= b"},
      {"a Gr\xC3\xBC\xC3\x9F" "e \xC3\x84rger b", 'Q', "UTF-8", "a =?UTF-8?Q?Gr=C3=BC=C3=9Fe_=C3=84rger?= b"},
      {"\xC3\xA9=b?c_d", 'Q', "UTF-8", "=?UTF-8?Q?=C3=A9=3Db=3Fc=5Fd?="},
      {"x \xC3\xA9t\xC3\xA9", 'B', "UTF-8", "x =?UTF-8?B?w6l0w6k=?="},
      {"caf\xC3\xA9", 'Q', "ISO-8859-1", "=?ISO-8859-1?Q?caf=E9?="},
      {"caf\xC3\xA9", '8', "ISO-8859-1", "caf\xC3\xA9"},
      // (split so that "??=" is not read as a trigraph)
      {"caf\xC3\xA9", 'X', "UTF-8", "=?UTF-8?X?" "?="},
      {"", 'Q', "UTF-8", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeHeaderText(c.Text, "", c.Encoding, c.Charset), c.Out) << c.Text;
}

TEST(MimeHeaderEncodeTest, SpecialsAndTextThatLooksEncodedAreEncoded) {
  EXPECT_EQ(EncodeHeaderText("a\"b", "\"", 'Q', "UTF-8"), "=?UTF-8?Q?a=22b?=");
  // Text that itself decodes as an encoded word must come back as itself.
  std::string literal = "=?UTF-8?Q?a?=";
  std::string encoded = EncodeHeaderText(literal, "", 'Q', "UTF-8");
  EXPECT_NE(encoded, literal);
  EXPECT_EQ(DecodeHeaderText(encoded), literal);
}

TEST(MimeHeaderEncodeTest, LongValuesFoldWithinSeventyFiveColumnsAndRoundTrip) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xC3\xA9t\xC3\xA9 ";
  text += "end";
  for (char enc : {'Q', 'B'}) {
    std::string encoded = EncodeHeaderText(text, "", enc, "UTF-8");
    size_t lines = 0, start = 0;
    for (;;) {
      size_t eol = encoded.find("\r\n", start);
      std::string line = encoded.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
      if (start > 0) {
        ASSERT_EQ(line[0], ' ');
        line.erase(0, 1);
      }
      EXPECT_LE(line.size(), 75u) << line;
      ++lines;
      if (eol == std::string::npos) break;
      start = eol + 2;
    }
    EXPECT_GT(lines, 3u) << enc;
    EXPECT_EQ(DecodeHeaderText(encoded), text) << enc;
  }
}

TEST(MimeHeaderCoderTest, RegistryFindsCodersAndRefusesUnknownCharsets) {
  EXPECT_EQ(FindHeaderCoder("UTF-8"), TIdHeaderCoderNet::Class());
  EXPECT_EQ(FindHeaderCoder("ISO-8859-15"), TIdHeaderCoderNet::Class());
  EXPECT_EQ(FindHeaderCoder("ISO-10646-UTF-1"), TIdHeaderCoderPlain::Class());  // no code page
  EXPECT_EQ(FindHeaderCoder("x-unknown"), nullptr);
  try {
    EncodeTextForCharset("x-unknown", "a");
    FAIL();
  } catch (const EIdHeaderEncodeError& e) {
    EXPECT_STREQ(e.what(), "Could not encode header data using charset \"x-unknown\"");
  }
  std::string text;
  EXPECT_FALSE(DecodeBytesForCharset("x-unknown", {'a'}, text));
  // Without the generic coder, ISO-2022-JP falls to the Shift_JIS coder.
  RemoveHeaderCoder(TIdHeaderCoderNet::Class());
  EXPECT_EQ(FindHeaderCoder("iso-2022-jp"), TIdHeaderCoder2022JP::Class());
  AddHeaderCoder(TIdHeaderCoderNet::Class());
  AddHeaderCoder(TIdHeaderCoderNet::Class());
  EXPECT_EQ(FindHeaderCoder("UTF-8"), TIdHeaderCoderNet::Class());
}

TEST(MimeHeaderCoderTest, Iso2022JPConvertsShiftJISBytes) {
  auto bytes = [](std::initializer_list<int> AList) {
    std::string s;
    for (int b : AList) s += static_cast<char>(b);
    return s;
  };
  const TIdBytes ESCB = {0x1B, '$', 'B'}, ESCA = {0x1B, '(', 'B'};
  auto jis = [&](std::initializer_list<TIdBytes> AParts) {
    TIdBytes out;
    for (const TIdBytes& p : AParts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* Name;
    std::string ShiftJIS;
    TIdBytes JIS;
  } cases[] = {
      {"ascii", "ab", {'a', 'b'}},
      {"kanji then ascii", bytes({0x88, 0x9F, 'a'}), jis({ESCB, {0x30, 0x21}, ESCA, {'a'}})},
      {"second lead range", bytes({0xE0, 0x40}), jis({ESCB, {0x5F, 0x21}, ESCA})},
      {"high trail byte", bytes({0x82, 0xA0}), jis({ESCB, {0x24, 0x22}, ESCA})},
      {"half-width ka with voicing", bytes({0xB6, 0xDE}), jis({ESCB, {0x25, 0x2C}, ESCA})},
      {"half-width ha with semi-voicing", bytes({0xCA, 0xDF}), jis({ESCB, {0x25, 0x51}, ESCA})},
      {"half-width u with voicing", bytes({0xB3, 0xDE}), jis({ESCB, {0x25, 0x74}, ESCA})},
      {"mark that does not merge", bytes({0xB1, 0xDE}), jis({ESCB, {0x25, 0x22, 0x21, 0x2B}, ESCA})},
      {"invalid and unsupported bytes dropped", bytes({0x80, 'x', 0xF0, 0x40, 0xFF}), {'x'}},
  };
  for (const Case& c : cases) EXPECT_EQ(TIdHeaderCoder2022JP::Encode(c.ShiftJIS), c.JIS) << c.Name;
  EXPECT_EQ(TIdHeaderCoder2022JP::Decode(jis({ESCB, {0x30, 0x21, 0x24, 0x22}, ESCA, {'a'}})),
            bytes({0x88, 0x9F, 0x82, 0xA0, 'a'}));
  // Unknown escapes are skipped, a short escape and a lone byte at the end are dropped.
  EXPECT_EQ(TIdHeaderCoder2022JP::Decode(jis({{0x1B, '(', 'J', 'a'}, ESCB, {0x30}})), "a");
  EXPECT_EQ(TIdHeaderCoder2022JP::Decode({'a', 0x1B, '$'}), "a");
}
