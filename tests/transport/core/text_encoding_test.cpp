/*
 * Checks that each encoding turns UTF-8 text and UTF-16 units into the right bytes and back, what
 * replaces input it cannot hold or decode, and which errors the range-checking overloads raise. It
 * also covers code page properties and how shared instances are chosen. Text positions count from
 * 1 but array indexes from 0, a difference many of the calls depend on.
 */
#include "transport/core/text_encoding.h"

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include <functional>

#include "transport/byte_literals.h"
#include "transport/core/exceptions.h"

using namespace vrn;
using vrn::test::B;

namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string Replacement = "\xEF\xBF\xBD";

}  // namespace

TEST(TextEncoding, RoundTripsAndWireBytes) {
  struct Case {
    const char* name;
    IIdTextEncodingPtr enc;
    std::string text;
    TIdBytes bytes;
  };
  // U+1F600 lies beyond 16 bits, so UTF-16 needs the pair D83D DE00, each half written in the
  // encoding's byte order. In UTF-7 the full stop is not a Base64 character and so ends the
  // encoded run without a closing "-".
  const Case cases[] = {
      {"UTF-8", SharedUTF8Encoding(), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       B({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
      {"OS default", SharedOSDefaultEncoding(), "x\xC3\xA9", B({0x78, 0xC3, 0xA9})},
      {"UTF-16LE", SharedUTF16LEEncoding(), "AB\xF0\x9F\x98\x80", B({0x41, 0, 0x42, 0, 0x3D, 0xD8, 0x00, 0xDE})},
      {"UTF-16BE", SharedUTF16BEEncoding(), "AB\xC3\xA9", B({0, 0x41, 0, 0x42, 0, 0xE9})},
      {"ASCII", SharedASCIIEncoding(), "Az~\x7F", B({0x41, 0x7A, 0x7E, 0x7F})},
      {"8-bit", Shared8BitEncoding(), "a\xC3\xA9\xC3\xBF", B({0x61, 0xE9, 0xFF})},
      {"UTF-7", SharedUTF7Encoding(), "A\xE2\x89\xA2\xCE\x91.", B("A+ImIDkQ.")},
      {"1252", EncodingForCodePage(1252), "\xE2\x82\xAC\xC3\xA9", B({0x80, 0xE9})},
      {"866", EncodingForCodePage(866), "\xD0\x96", B({0x86})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.enc->GetBytes(c.text), c.bytes);
    // The count is worked out by a separate call and must agree with what GetBytes really
    // produces, because callers size their buffers by it.
    EXPECT_EQ(c.enc->GetByteCount(c.text), static_cast<Integer>(c.bytes.size()));
    EXPECT_EQ(c.enc->GetString(c.bytes), c.text);
    EXPECT_EQ(c.enc->GetString(TIdBytes()), "");
    EXPECT_EQ(c.enc->GetBytes(std::string()), TIdBytes());
  }
}

TEST(TextEncoding, WhatASingleByteEncodingCannotHoldBecomesQuestionMark) {
  // ASCII: U+00E9 is "?", the byte 80 is U+FFFD, 7F stays.
  EXPECT_EQ(SharedASCIIEncoding()->GetBytes("\xC3\xA9"), B({0x3F}));
  // The replacement differs by direction: encoding to ASCII gives "?", decoding from it gives
  // U+FFFD.
  EXPECT_EQ(SharedASCIIEncoding()->GetString(B({0x80, 0x7F})), Replacement + "\x7F");
  // 8-bit: U+0100 is "?"; a character beyond U+FFFF is one "?".
  EXPECT_EQ(Shared8BitEncoding()->GetBytes("\xC4\x80\xF0\x9F\x98\x80"), B({0x3F, 0x3F}));
  // A code page's own "?" for what it lacks.
  EXPECT_EQ(EncodingForCodePage(1252)->GetBytes("a\xE4\xB8\x80"), B({0x61, 0x3F}));
}

TEST(TextEncoding, InvalidInputBecomesOneReplacementPerMaximalSubpart) {
  // The Unicode standard's example: F1 80 80 | E1 80 | C2 | 80 | 80 | BF each become one U+FFFD.
  const TIdBytes bad = B({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64});
  // F1 80 80, E1 80 and C2 are each the valid beginning of a longer sequence, so each is replaced
  // once as a whole. The later 80, 80 and BF begin nothing and are replaced one by one.
  const std::string want = "a" + Replacement + Replacement + Replacement + "b" + Replacement + "c" + Replacement +
                           Replacement + "d";
  EXPECT_EQ(SharedUTF8Encoding()->GetString(bad), want);
  // Encoded surrogates, overlong forms and values past U+10FFFF are invalid too.
  EXPECT_EQ(SharedUTF8Encoding()->GetString(B({0xED, 0xA0, 0x80})), Replacement + Replacement + Replacement);
  // C0 can never start a sequence, so it and the following AF are replaced separately.
  EXPECT_EQ(SharedUTF8Encoding()->GetString(B({0xC0, 0xAF})), Replacement + Replacement);
  // After F4 only 80 to 8F may follow. 90 breaks the sequence at once, leaving four single bad
  // bytes.
  EXPECT_EQ(SharedUTF8Encoding()->GetString(B({0xF4, 0x90, 0x80, 0x80})),
            Replacement + Replacement + Replacement + Replacement);
  // Invalid text encodes the same way, whatever the encoding.
  EXPECT_EQ(SharedUTF8Encoding()->GetBytes(std::string("a\xFF")), B({0x61, 0xEF, 0xBF, 0xBD}));
  // The cut-off three-byte sequence is one U+FFFD, written low byte first.
  EXPECT_EQ(SharedUTF16LEEncoding()->GetBytes(std::string("\xE2\x82")), B({0xFD, 0xFF}));
  EXPECT_EQ(SharedASCIIEncoding()->GetBytes(std::string("\xE2\x82z")), B({0x3F, 0x7A}));
  EXPECT_EQ(EncodingForCodePage(1252)->GetBytes(std::string("\xFFz")), B({0x3F, 0x7A}));
  // Undecodable bytes of a code page, and lone UTF-16 surrogates.
  EXPECT_EQ(EncodingForCodePage(932)->GetString(B({0x41, 0x81})), "A" + Replacement);
  // D800 is a high half whose partner should follow. The next unit is an ordinary "A", so only the
  // half is replaced and the "A" is kept.
  EXPECT_EQ(SharedUTF16LEEncoding()->GetString(B({0x00, 0xD8, 0x41, 0x00})), Replacement + "A");
  EXPECT_EQ(SharedUTF16BEEncoding()->GetString(B({0xDC, 0x00})), Replacement);
}

TEST(TextEncoding, WideCharactersAndCounts) {
  auto le = SharedUTF16LEEncoding();
  // An odd last byte is ignored.
  EXPECT_EQ(le->GetChars(B({0x41, 0x00, 0x42})), TIdWideChars({u'A'}));
  EXPECT_EQ(le->GetMaxCharCount(3), 3);
  // An upper limit that allows for one more character than asked: (3 + 1) * 2 = 8.
  EXPECT_EQ(le->GetMaxByteCount(3), 8);
  // Character counts of the wide side are UTF-16 units.
  EXPECT_EQ(SharedUTF8Encoding()->GetCharCount(B({0xF0, 0x9F, 0x98, 0x80, 0x41})), 3);
  EXPECT_EQ(SharedUTF8Encoding()->GetChars(B({0xF0, 0x9F, 0x98, 0x80})), TIdWideChars({0xD83D, 0xDE00}));
  // Wide text in, bytes out; a lone surrogate cannot be held by UTF-8.
  TIdWideChars w = {u'h', 0xD800, u'i'};
  EXPECT_EQ(SharedUTF8Encoding()->GetBytes(w), B({0x68, 0xEF, 0xBF, 0xBD, 0x69}));
  // Start 2 counts from 0 in a wide array, so this is the third unit, "i".
  EXPECT_EQ(SharedASCIIEncoding()->GetBytes(w, 2, 1), B({0x69}));
  // The lone surrogate counts as one byte, since ASCII writes a "?" for it.
  EXPECT_EQ(SharedASCIIEncoding()->GetByteCount(w, 1, 2), 2);
  // Decoding into an existing array.
  TIdWideChars into(4, u'.');
  // The two characters go to index 1 onwards and the return value is how many were written; the
  // dots on both sides must survive.
  EXPECT_EQ(SharedASCIIEncoding()->GetChars(B({0x61, 0x62}), 0, 2, into, 1), 2);
  EXPECT_EQ(into, TIdWideChars({u'.', u'a', u'b', u'.'}));
}

TEST(TextEncoding, ValidatingOverloadsRaiseTheirTexts) {
  auto enc = SharedASCIIEncoding();
  const std::string abc = "abc";
  const TIdWideChars ab = {u'a', u'b'};
  const TIdBytes two = {1, 2};
  TIdBytes empty;
  TIdBytes one(1, 0x55);
  TIdWideChars chars1(1, u'.');
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  // Text fails at index 0, the wide array only at its length. A start equal to the length is
  // refused even for a count of 0, and so is a target index in an empty array when nothing would
  // be written. A null source with a count above 0 is refused before anything is read.
  const Case cases[] = {
      {"Character index out of bounds (0)", [&] { enc->GetBytes(abc, 0, 1); }},
      {"Invalid count (3)", [&] { enc->GetBytes(abc, 2, 3); }},
      {"Invalid count (-1)", [&] { enc->GetByteCount(abc, 1, -1); }},
      {"Character index out of bounds (2)", [&] { enc->GetBytes(ab, 2, 0); }},
      {"Invalid count (3)", [&] { enc->GetByteCount(ab, 0, 3); }},
      {"Invalid destination index (2)", [&] { enc->GetString(two, 2, 0); }},
      {"Invalid destination array", [&] { enc->GetString(two, 1, 2); }},
      {"Invalid destination array", [&] { enc->GetCharCount(two, 0, 3); }},
      {"Invalid destination array", [&] { enc->GetBytes("ab", 2, empty, 0); }},
      {"Invalid destination index (0)", [&] { enc->GetBytes("", 0, empty, 0); }},
      {"Invalid source array", [&] { enc->GetBytes(static_cast<const char16_t*>(nullptr), 1, one, 0); }},
      {"Invalid count (-2)", [&] { enc->GetBytes("ab", -2, one, 0); }},
      {"Invalid destination index (1)", [&] { enc->GetBytes("a", 1, one, 1); }},
      {"Invalid destination array", [&] { enc->GetBytes("ab", 2, one, 0); }},
      {"Invalid destination index (2)", [&] { enc->GetChars(two.data(), 2, chars1, 2); }},
      {"Invalid destination array", [&] { enc->GetChars(two.data(), 2, chars1, 0); }},
      {"Invalid source array", [&] { enc->GetChars(static_cast<const uint8_t*>(nullptr), 1, chars1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      // Reached only if the call returned normally.
      ADD_FAILURE() << "no exception";
    } catch (const EIdException&) {
      // EIdException is caught ahead of Exception, which would otherwise take it too and hide the
      // wrong class.
      ADD_FAILURE() << "validation errors are the general exception class";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Nothing is written when a check fails.
  EXPECT_EQ(one, TIdBytes(1, 0x55));
  EXPECT_EQ(chars1, TIdWideChars(1, u'.'));
  // A range that fits is written in place.
  TIdBytes three(3, 0);
  // Two characters from position 2 go to index 1 and exactly fill the array, so byte 0 stays 0.
  EXPECT_EQ(enc->GetBytes(abc, 2, 2, three, 1), 2);
  EXPECT_EQ(three, B({0, 'b', 'c'}));
}

TEST(TextEncoding, CodePagesAndTheirFacts) {
  TIdMBCSEncoding ansi;
  // Without an argument the code page is 65001, UTF-8, so characters vary in length and the
  // preamble is the UTF-8 byte order mark.
  EXPECT_EQ(ansi.CodePage(), 65001u);
  EXPECT_FALSE(ansi.GetIsSingleByte());
  EXPECT_EQ(ansi.GetPreamble(), B({0xEF, 0xBB, 0xBF}));
  TIdMBCSEncoding ascii(20127);
  EXPECT_EQ(ascii.CodePage(), 20127u);
  EXPECT_TRUE(ascii.GetIsSingleByte());
  EXPECT_EQ(ascii.GetMaxByteCount(4), 5);
  EXPECT_EQ(TIdMBCSEncoding(1201).GetPreamble(), B({0xFE, 0xFF}));
  // Code page 936 uses up to two bytes a character: (1 + 1) * 2 = 4. For UTF-8 below it is (2 + 1)
  // * 3 = 9.
  EXPECT_EQ(TIdMBCSEncoding(936).GetMaxByteCount(1), 4);
  EXPECT_EQ(SharedUTF8Encoding()->GetMaxByteCount(2), 9);
  EXPECT_EQ(SharedUTF7Encoding()->GetMaxByteCount(2), 8);
  EXPECT_EQ(SharedUTF16BEEncoding()->GetPreamble(), B({0xFE, 0xFF}));
  EXPECT_EQ(SharedUTF16LEEncoding()->GetPreamble(), B({0xFF, 0xFE}));
  EXPECT_TRUE(SharedASCIIEncoding()->GetPreamble().empty());
  // One number within 16 bits that is no known page and one beyond them; both are refused by the
  // constructor.
  for (Cardinal bad : {9999u, 70000u}) {
    EXPECT_RAISES(TIdMBCSEncoding e(bad), EIdException, Format("Invalid codepage (%d)", {bad}));
  }
  EXPECT_THROW(EncodingForCodePage(9999), EIdException);
  // The unchecked pointer forms take a negative count as nothing.
  auto cp1252 = EncodingForCodePage(1252);
  EXPECT_EQ(cp1252->GetByteCount("abc", -3), 0);
  EXPECT_EQ(cp1252->GetString(reinterpret_cast<const uint8_t*>("abc"), -3), "");
}

TEST(TextEncoding, SharedInstancesAndSelection) {
  // These comparisons are of pointers: the known pages return the shared instance, so repeated
  // calls give the same object.
  EXPECT_EQ(EncodingForCodePage(65001), EncodingForCodePage(65001));
  EXPECT_EQ(EncodingForCodePage(65001), SharedUTF8Encoding());
  EXPECT_EQ(EncodingForCodePage(1200), SharedUTF16LEEncoding());
  EXPECT_EQ(EncodingForCodePage(20127), SharedASCIIEncoding());
  // Other pages get a new object on each call, so code must not compare pointers to tell whether
  // two encodings are the same.
  EXPECT_NE(EncodingForCodePage(1252), EncodingForCodePage(1252));
  EXPECT_EQ(SharedDefaultEncoding(), SharedASCIIEncoding());
  EXPECT_EQ(EncodingOfKind(ekSuiteDefault), SharedASCIIEncoding());
  EXPECT_EQ(EncodingOfKind(ek8Bit), Shared8BitEncoding());
  EXPECT_EQ(EncodingOfKind(ekUTF16BE), SharedUTF16BEEncoding());
  EXPECT_EQ(EncodingOfKind(ekUTF7), SharedUTF7Encoding());
  // A value outside the listed kinds falls back to the encoding of the operating system and does
  // not raise.
  EXPECT_EQ(EncodingOfKind(static_cast<TIdEncodingKind>(9)), SharedOSDefaultEncoding());

  IIdTextEncodingPtr given = EncodingForCodePage(1252), none;
  // Only a null pointer is filled in; the one already set below is left alone.
  AssignEncodingIfNil(none, ekUTF8);
  EXPECT_EQ(none, SharedUTF8Encoding());
  AssignEncodingIfNil(given, ekUTF8);
  EXPECT_NE(given, SharedUTF8Encoding());
  // The first pointer that is not null wins, in argument order, and the kind is used only when
  // both are null.
  EXPECT_EQ(EncodingOrFallback(nullptr, given, ekUTF8), given);
  EXPECT_EQ(EncodingOrFallback(nullptr, nullptr, ekUTF8), SharedUTF8Encoding());
  EXPECT_EQ(EncodingOrFallback(SharedASCIIEncoding(), given, ekUTF8), SharedASCIIEncoding());
}
