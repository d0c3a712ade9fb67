/*
 * Pins down the exact results of the runtime's Delphi-style helpers: text formatting, one-based
 * string routines, integer conversions, GUIDs, date-times and assertions. Most tests compare
 * literal inputs with literal outputs, so a changed padding or clamping rule shows up as a
 * differing value. The tests share no fixture. The time zone test alone changes process-wide
 * state, and it puts TZ back before it ends.
 */
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "rtl/datetime.h"
#include "rtl/sysutils.h"

using namespace vrn;

TEST(Format, DelphiCases) {
  struct Case {
    std::string got, want;
  };
  // The width of the argument's type matters: int -1 prints as eight F digits, int64_t -1 as
  // sixteen. An explicit index also moves the running position, so in "%1:s %0:s %s" the last item
  // follows index 0 and takes argument 1, giving "b a b". With "%*d" the first argument, 4, is the
  // field width.
  const Case cases[] = {
      {Format("Socket Error # %d", {10061}), "Socket Error # 10061"},
      {Format("%s: %s", {"EIdException", std::string("boom")}), "EIdException: boom"},
      {Format("%x", {255}), "FF"},
      {Format("%.4x", {255}), "00FF"},
      {Format("%x", {-1}), "FFFFFFFF"},
      {Format("%x", {int64_t(-1)}), "FFFFFFFFFFFFFFFF"},
      {Format("%.2d", {5}), "05"},
      {Format("%.3d", {-5}), "-005"},
      {Format("%5d|%-5d|", {42, 42}), "   42|42   |"},
      {Format("%u", {-1}), "4294967295"},
      {Format("%d", {int64_t(-9223372036854775807LL - 1)}), "-9223372036854775808"},
      {Format("%d", {uint64_t(18446744073709551615ULL)}), "18446744073709551615"},
      {Format("%.2f", {3.14159}), "3.14"},
      {Format("%f", {2.5}), "2.50"},
      {Format("%n", {1234567.891}), "1,234,567.89"},
      {Format("%e", {1234.5}), "1.23450000000000E+003"},
      {Format("%g", {1234.5}), "1234.5"},
      {Format("%.3s", {"abcdef"}), "abc"},
      {Format("%1:s %0:s %s", {"a", "b"}), "b a b"},
      {Format("%*d", {4, 7}), "   7"},
      {Format("100%%", {}), "100%"},
      {Format("%s", {'c'}), "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchRaisesConvertError) {
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
  EXPECT_THROW(Format("%s", {1}), EConvertError);
  EXPECT_THROW(Format("%d %d", {1}), EConvertError);
  EXPECT_THROW(Format("%", {}), EConvertError);
  EXPECT_THROW(Format("%q", {1}), EConvertError);
  try {
    Format("%d", {"x"});
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
    EXPECT_EQ(ExceptionText(e), "EConvertError: Format '%d' invalid or incompatible with argument");
  }
}

// Positions count from 1. Copy clamps a start of 0 to the first character, while Delete with index
// 0 leaves the string alone, so the two cannot share one clamping rule.
TEST(Strings, OneBasedClampingRoutines) {
  EXPECT_EQ(Copy("hello", 2, 3), "ell");
  EXPECT_EQ(Copy("hello", 0, 2), "he");
  EXPECT_EQ(Copy("hello", 4, 100), "lo");
  EXPECT_EQ(Copy("hello", 6, 1), "");
  EXPECT_EQ(Copy("hello", 2, -1), "");
  EXPECT_EQ(Pos("l", "hello"), 3);
  // The third argument only moves where the search starts; the result still counts from the start
  // of the string, so the second l is found at 4, not 1.
  EXPECT_EQ(Pos("l", "hello", 4), 4);
  EXPECT_EQ(Pos("z", "hello"), 0);
  EXPECT_EQ(Pos("", "hello"), 0);
  EXPECT_EQ(Pos("o", "hello", 9), 0);
  std::string s = "hello";
  Delete(s, 2, 2);
  EXPECT_EQ(s, "hlo");
  Delete(s, 3, 100);
  EXPECT_EQ(s, "hl");
  Delete(s, 0, 1);
  EXPECT_EQ(s, "hl");
  Insert("XY", s, 2);
  EXPECT_EQ(s, "hXYl");
  EXPECT_EQ(Trim(std::string("\x01\t a b \r\n", 9)), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  EXPECT_TRUE(SameText("Content-Type", "content-type"));
  // By character code 'a' (97) follows 'A' (65), so a negative result needs letter case ignored; c
  // against D then decides.
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_EQ(StringReplace("aXbxc", "x", "-", {rfReplaceAll, rfIgnoreCase}), "a-b-c");
  EXPECT_EQ(StringReplace("aXbxc", "x", "-", {}), "aXb-c");
  EXPECT_EQ(QuotedStr("it's"), "'it''s'");
  EXPECT_EQ(AnsiDequotedStr("\"a\"\"b\"", '"'), "a\"b");
  EXPECT_EQ(AnsiDequotedStr("plain", '"'), "plain");
  EXPECT_EQ(LastDelimiter("/.", "a/b.c"), 4);
}

TEST(Strings, IntegerConversions) {
  EXPECT_EQ(StrToInt("42"), 42);
  EXPECT_EQ(StrToInt("-42"), -42);
  EXPECT_EQ(StrToInt("$FF"), 255);
  EXPECT_EQ(StrToInt("0x10"), 16);
  EXPECT_EQ(StrToInt(" 7"), 7);
  // Hex digits fill the 32-bit pattern, so $FFFFFFFF wraps to -1, while decimal 2147483648, one
  // past the maximum, is refused below.
  EXPECT_EQ(StrToInt("$FFFFFFFF"), -1);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToIntDef("x", 5), 5);
  int32_t v;
  for (const char* bad : {"", "2147483648", "12a", "7 ", "-", "$", "1.5"}) {
    EXPECT_FALSE(TryStrToInt(bad, v)) << bad;
  }
  EXPECT_RAISES(StrToInt("abc"), EConvertError, "'abc' is not a valid integer value");
  // Either side of the plain-digits path's nine digits, and what it leaves to the general parser.
  const std::pair<const char*, int32_t> parsed[] = {
      {"0", 0},  {"42", 42}, {"007", 7}, {"12345678", 12345678}, {"999999999", 999999999}, {"1000000000", 1000000000},
      {"+5", 5}, {"-0", 0},  {"x1F", 31}};
  for (auto [text, want] : parsed) {
    ASSERT_TRUE(TryStrToInt(text, v)) << text;
    EXPECT_EQ(v, want) << text;
  }
  // Both texts are nine characters long, one of them not a digit. The code of ':' comes right
  // after that of '9', so an upper bound off by one would accept it.
  EXPECT_FALSE(TryStrToInt("12345678 ", v));
  EXPECT_FALSE(TryStrToInt("1234:5678", v));
  for (int64_t n : {int64_t{0}, int64_t{9}, int64_t{10}, int64_t{999999999}, int64_t{1000000000}, int64_t{-1}, INT64_MIN,
                    INT64_MAX})
    EXPECT_EQ(IntToStr(n), std::to_string(n));
  // Odd and even counts of digits, up to the ten of the largest value.
  for (uint32_t n : {0u, 7u, 9u, 10u, 99u, 100u, 101u, 999u, 1000u, 9999u, 10000u, 12345u, 99999u, 100000u, 999999u,
                     1000000u, 9999999u, 10000000u, 99999999u, 100000000u, 999999999u, 1000000000u, 4294967295u}) {
    EXPECT_EQ(DecimalDigitCount(n), std::to_string(n).size()) << n;
    // Ten characters hold 4294967295 exactly, with no terminator. The digits are placed so that
    // they end at the given pointer, and the returned pointer marks the first one.
    char room[10];
    char* begin = DecimalDigitsBefore(room + sizeof room, n);
    EXPECT_EQ(std::string(begin, room + sizeof room), std::to_string(n));
  }
  EXPECT_EQ(IntToHex(0xABC, 4), "0ABC");
}

TEST(Guid, RandomVersion4) {
  TGUID a = CreateGUID(), b = CreateGUID();
  EXPECT_FALSE(a == b);
  std::string s = GUIDToString(a);
  // Two braces and 36 characters make 38. After the brace, eight digits, a dash, four digits and a
  // dash, index 15 is the version digit.
  ASSERT_EQ(s.size(), 38u);
  EXPECT_EQ(s[0], '{');
  EXPECT_EQ(s[15], '4');
}

TEST(DateTime, EncodeDecodeAndFormat) {
  TDateTime d = EncodeDateTime(1994, 11, 6, 8, 49, 37, 250);
  int y, mo, da, h, mi, s, ms;
  DecodeDateTime(d, y, mo, da, h, mi, s, ms);
  EXPECT_EQ(y, 1994);
  EXPECT_EQ(mo, 11);
  EXPECT_EQ(da, 6);
  EXPECT_EQ(h, 8);
  EXPECT_EQ(mi, 49);
  EXPECT_EQ(s, 37);
  EXPECT_EQ(ms, 250);
  EXPECT_EQ(DayOfWeek(d), 1);  // Sunday
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", d), "1994-11-06 08:49:37.250");
  EXPECT_EQ(FormatDateTime("ddd, dd mmm yyyy", d), "Sun, 06 Nov 1994");
  // Here mm follows the hour and so means minutes, giving 49; in the date patterns above it is the
  // month, 11.
  EXPECT_EQ(FormatDateTime("h:mm", d), "8:49");
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), 25569.0);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0)), 784111777);
  EXPECT_NEAR(UnixToDateTime(784111777), EncodeDateTime(1994, 11, 6, 8, 49, 37, 0), 1e-9);
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_NO_THROW(EncodeDate(2024, 2, 29));
  EXPECT_EQ(SecondsBetween(IncSecond(d, 90), d), 90);
}

TEST(DateTime, LocalOffsetFollowsTheGivenDate) {
  const char* old = getenv("TZ");
  // The text is copied because setenv may invalidate the pointer; old itself then serves only to
  // tell an unset TZ from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(LocalOffsetMinutesAt(EncodeDateTime(2024, 1, 15, 12, 0, 0, 0)), 60);
  EXPECT_EQ(LocalOffsetMinutesAt(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)), 120);
  EXPECT_NEAR(LocalToUTC(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)), EncodeDateTime(2024, 7, 15, 10, 0, 0, 0), 1e-9);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Assert, RaisesWithMessageAndPlace) {
  EXPECT_NO_THROW(Assert(true, "never"));
  try {
    Assert(1 + 1 == 3, "Sum is wrong");
    FAIL() << "no exception";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.ClassName(), "EAssertionFailed");
    // The check stops before the line number, so moving code in this file does not break it.
    EXPECT_TRUE(std::string(e.what()).starts_with("Sum is wrong (sysutils_test.cpp, line ")) << e.what();
  }
}
