/*
 * Exercises general helpers: cutting, comparing and splitting text, name and value lists, number
 * parsing, date texts, line reading, tick arithmetic, special streams and small thread and system
 * wrappers. Tables drive the text cases, while the stream tests are sequences in which each call
 * starts from the position the last one left. The local date test changes the time zone of the
 * whole process for its scope, and the file test writes to the temp directory.
 */
#include "transport/core/global.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include "common/expect_raises.h"

#include <cstdlib>
#include <thread>

#include "transport/core/exceptions.h"
#include "transport/core/text_encoding.h"

using namespace vrn;

namespace {

// Runs a test in a time zone with daylight saving (Central European rules, given in POSIX form
// so that no zone database is needed) and restores the process's zone afterwards.
class TInZoneWithDST {
 public:
  // The old value is copied before setenv, because the pointer from getenv may no longer be valid
  // afterwards. The environment belongs to the whole process, so no other thread should be using
  // it meanwhile.
  TInZoneWithDST() {
    const char* old = std::getenv("TZ");
    FHad = old != nullptr;
    if (FHad) FSaved = old;
    // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
  ~TInZoneWithDST() {
    // FHad keeps a TZ that was not set apart from one set to an empty text; the two can mean
    // different zones.
    if (FHad) setenv("TZ", FSaved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool FHad = false;
  std::string FSaved;
};

// The process id keeps test runs going on at the same time from using each other's files.
std::string TempFileName(const char* AName) {
  return GetTempDir() + "vrn_global_test_" + std::to_string(getpid()) + "_" + AName;
}

}  // namespace

TEST(Global, CutToken) {
  struct Case {
    std::string input, delim;
    bool del, caseSensitive;
    std::string token, rest;
  };
  // The token is the text before the first delimiter. With deletion the input loses both token and
  // delimiter; without it the input stays whole. If the delimiter is not found the entire input is
  // the token, and deletion then empties it. An empty delimiter counts as not found.
  const Case cases[] = {
      {"key=value", "=", true, true, "key", "value"},
      {"no delimiter", "=", true, true, "no delimiter", ""},
      {"no delimiter", "=", false, true, "no delimiter", "no delimiter"},
      {"a b c", " ", true, true, "a", "b c"},
      {"key=value", "=", false, true, "key", "key=value"},
      {"oneANDtwo", "and", true, false, "one", "two"},
      {"oneANDtwo", "and", true, true, "oneANDtwo", ""},
      {"=lead", "=", true, true, "", "lead"},
      {"abc", "", true, true, "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " / " + c.delim);
    // CutToken changes its argument, so it works on a copy and the table stays as it was.
    std::string input = c.input;
    EXPECT_EQ(CutToken(input, c.delim, c.del, c.caseSensitive), c.token);
    EXPECT_EQ(input, c.rest);
  }
  std::string words = "GET /index.html HTTP/1.1";
  // By default the delimiter is a space and the token is deleted, so repeated calls walk through
  // the words.
  EXPECT_EQ(CutToken(words), "GET");
  EXPECT_EQ(CutToken(words), "/index.html");
  EXPECT_EQ(words, "HTTP/1.1");
}

TEST(Global, ComparisonsFoldAsciiOnly) {
  EXPECT_TRUE(EqualsNoCase("Content-Type", "CONTENT-type"));
  EXPECT_FALSE(EqualsNoCase("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualsNoCase("\xC3\x89", "\xC3\xA9"));  // É and é are other bytes
  EXPECT_TRUE(HasPrefixNoCase("Upgrade: WebSocket", "UPGRADE:"));
  EXPECT_FALSE(HasPrefixNoCase("Up", "Upgrade"));
  EXPECT_TRUE(HasPrefixNoCase("x", ""));
  EXPECT_TRUE(HasSuffixNoCase("chat.Example.COM", ".example.com"));
  EXPECT_FALSE(HasSuffixNoCase("com", ".com"));
  // Only the ASCII letters change; the two bytes of the accented capital stay.
  EXPECT_EQ(LowerCaseText("AbC-\xC3\x89"), "abc-\xC3\x89");
  // The result is an index from 0, with -1 for not found; the last argument asks for a
  // case-sensitive match.
  EXPECT_EQ(FindInStrArray("post", {"GET", "POST"}, false), 1);
  EXPECT_EQ(FindInStrArray("post", {"GET", "POST"}, true), -1);
  EXPECT_EQ(FindInSmallIntArray(-3, {5, -3}), 1);
  EXPECT_EQ(FindInSmallIntArray(4, {5, -3}), -1);
}

TEST(Global, PositionsAndCharacterTests) {
  // Positions count from 1 and 0 means not found. The result counts from the start of the text,
  // not from the start of the search.
  EXPECT_EQ(PosFrom("ab", "xxabab", 4), 5);
  EXPECT_EQ(PosFrom("ab", "xxabab", 6), 0);
  // A start of 0 searches from the beginning, but a negative one raises.
  EXPECT_EQ(PosFrom("ab", "xxabab", 0), 3);
  EXPECT_EQ(PosFrom("", "xxabab", 1), 0);
  EXPECT_EQ(PosFrom("ab", "", 1), 0);
  EXPECT_THROW(PosFrom("ab", "xxabab", -1), EAssertionFailed);

  EXPECT_TRUE(CharAtInSet("a;b", 2, ",;"));
  // A position past the end is a plain false; a position below 1 is a caller's error and raises.
  EXPECT_FALSE(CharAtInSet("a;b", 4, ",;"));
  EXPECT_TRUE(CharAtEquals("a;b", 3, 'b'));
  EXPECT_FALSE(CharAtEquals("a;b", 9, 'b'));
  // The unary plus turns each lambda into a function pointer, giving both the one type that the
  // braced list needs.
  for (auto call : {+[] { CharAtInSet("a", 0, "a"); }, +[] { CharAtEquals("a", -1, 'a'); }}) {
    EXPECT_RAISES(call(), EIdException, "Invalid ACharPos");
  }
  EXPECT_TRUE(IsHexDigitChar('f'));
  EXPECT_FALSE(IsHexDigitChar('g'));
  // Tests three characters from position 3, "123". An empty range, as in the third call, does not
  // count as digits.
  EXPECT_TRUE(AreAllDigits("ab123", 3, 3));
  EXPECT_FALSE(AreAllDigits("ab123"));
  EXPECT_FALSE(AreAllDigits("12", -1, 3));
  EXPECT_TRUE(IsIntegerText("-42"));
  EXPECT_TRUE(IsIntegerText("$1F"));
  EXPECT_TRUE(IsIntegerText("0x10"));
  EXPECT_FALSE(IsIntegerText("12a"));
  EXPECT_FALSE(IsIntegerText(""));
}

TEST(Global, SplittingAndReplacing) {
  struct Case {
    std::string text;
    bool trim;
    std::string delim;
    std::vector<std::string> lines;
    std::vector<intptr_t> positions;
  };
  // Empty parts are dropped before trimming, so the blank part in "x, ,y" survives as an empty
  // line. Positions count from 1 in the original text, even when its leading blanks are trimmed
  // away.
  const Case cases[] = {
      {"a,b,,c", false, ",", {"a", "b", "c"}, {1, 3, 6}},
      {"  a , b ,  ", true, ",", {"a", "b"}, {3, 6}},  // a part's position is before its blanks
      {"x, ,y", true, ",", {"x", "", "y"}, {1, 3, 5}},
      {"a::b", false, "::", {"a", "b"}, {1, 4}},
      {"one", false, "", {"one"}, {1}},
      {"   ", true, ",", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList list;
    // Must be gone afterwards: the split replaces the list's contents.
    list.Add("stale");
    SplitTextToList(c.text, &list, c.trim, c.delim, true);
    ASSERT_EQ(list.ToStringArray(), c.lines);
    // Each line's position is carried in its object pointer as a plain number, so these objects
    // must never be dereferenced.
    for (int i = 0; i < list.Count(); ++i)
      EXPECT_EQ(reinterpret_cast<intptr_t>(list.Objects(i)), c.positions[static_cast<size_t>(i)]);
    // An update begun on the list must also be ended, or the count would stay above zero.
    EXPECT_EQ(list.UpdateCount(), 0);
  }

  EXPECT_EQ(ReplaceEvery("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(ReplaceEvery("aaa", "a", "aa"), "aaaaaa");  // no rescanning
  EXPECT_EQ(ReplaceEvery("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceFirst("aXbX", "X", "Y"), "aYbX");
  EXPECT_EQ(ReplaceEachPair("a\r\nb", {"\r", "\n"}, {"<CR>", "<LF>"}), "a<CR><LF>b");
  EXPECT_THROW(ReplaceEachPair("a", {"a"}, {}), EAssertionFailed);
  std::string s = "abcdef";
  // Start 2, counted from 1, then count 3: "bcd" goes.
  DeleteFromString(s, 2, 3);
  EXPECT_EQ(s, "aef");
  EXPECT_EQ(WithTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(WithTrailingPathDelimiter("/tmp/"), "/tmp/");
}

TEST(Global, NamesAndValues) {
  TStringList list;
  AddNameValue(&list, "Host", "example.com");
  AddNameValueObject(&list, "Accept", "*/*", nullptr);
  list.Add("no separator");
  EXPECT_EQ(IndexOfNameCase(&list, "host", false), 0);
  EXPECT_EQ(IndexOfNameCase(&list, "host", true), -1);
  EXPECT_EQ(IndexOfNameCase(&list, "Accept", true), 1);
  EXPECT_EQ(IndexOfNameCase(&list, "", true), -1);
  EXPECT_EQ(ValueAtIndex(&list, 1), "*/*");
  // The argument decides about case, whatever the list's own setting is.
  list.SetCaseSensitive(true);
  EXPECT_EQ(IndexOfNameCase(&list, "HOST", false), 0);
  EXPECT_EQ(IndexOfNameCase(&list, "HOST", true), -1);
}

TEST(Global, Numbers) {
  EXPECT_EQ(TrimStrToInt(" 42 \t"), 42);
  // The value is above 2147483647 and so needs the 64-bit form.
  EXPECT_EQ(TrimStrToInt64(" 9000000000 "), 9000000000LL);
  EXPECT_THROW(TrimStrToInt(""), EConvertError);
  EXPECT_EQ(TrimStrToIntDef(" x ", -1), -1);
  EXPECT_EQ(TrimStrToInt64Def("\t7\r\n", -1), 7);
  EXPECT_EQ(IfThenStr(false, "a", "b"), "b");
  EXPECT_EQ(IntMax(-1, 3), 3);
  EXPECT_EQ(Int64Min(-1, 3), -1);
  EXPECT_EQ(FormatInvariant("%.2f|%d|%s", {1.5, -3, "x"}), "1.50|-3|x");
}

TEST(Global, HttpAndCookieDates) {
  const TDateTime gmt = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  // The HTTP form has spaces in the date. The cookie form has dashes when its flag is true and is
  // otherwise the same as this.
  EXPECT_EQ(GMTToHttpDateText(gmt), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(GMTToCookieDateText(gmt, true), "Sun, 06-Nov-1994 08:49:37 GMT");
  EXPECT_EQ(GMTToCookieDateText(gmt, false), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(GMTToHttpDateText(EncodeDateTime(2000, 2, 29, 23, 5, 9, 0)), "Tue, 29 Feb 2000 23:05:09 GMT");
  // Skips the weekday and day, eight characters, to check that the year is padded to four digits.
  EXPECT_EQ(GMTToHttpDateText(EncodeDateTime(999, 1, 2, 0, 0, 0, 0)).substr(8, 8), "Jan 0999");
}

// A local time is taken to GMT with the offset of its own date, not today's.
TEST(Global, LocalDatesUseTheOffsetOfTheirDate) {
  TInZoneWithDST zone;
  // In January the zone is one hour ahead of GMT, so 12:00 becomes 11:00; in July it is two hours
  // ahead, giving 10:00.
  EXPECT_EQ(LocalToHttpDateText(EncodeDateTime(2024, 1, 15, 12, 0, 0, 0)), "Mon, 15 Jan 2024 11:00:00 GMT");
  EXPECT_EQ(LocalToHttpDateText(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)), "Mon, 15 Jul 2024 10:00:00 GMT");
  EXPECT_EQ(LocalToCookieDateText(EncodeDateTime(1994, 11, 6, 9, 49, 37, 0), true), "Sun, 06-Nov-1994 08:49:37 GMT");
  EXPECT_EQ(LocalToCookieDateText(EncodeDateTime(1994, 7, 6, 9, 49, 37, 0), false), "Wed, 06 Jul 1994 07:49:37 GMT");
  // Offsets are fractions of a day, as in TDateTime: 120 of 1440 minutes.
  EXPECT_DOUBLE_EQ(LocalOffsetFromUTC(EncodeDateTime(2024, 7, 15, 12, 0, 0, 0)), 120 / MinsPerDay);
  EXPECT_DOUBLE_EQ(LocalOffsetFromUTC(EncodeDateTime(2024, 1, 15, 12, 0, 0, 0)), 60 / MinsPerDay);
  const double now = LocalOffsetFromUTC();
  // Without a date the offset is that of the moment the test runs, so both summer and winter
  // values are accepted.
  EXPECT_TRUE(now == 60 / MinsPerDay || now == 120 / MinsPerDay);
}

TEST(Global, ReadLnFromStream) {
  {
    TStringStream s("A\r\nB");
    EXPECT_EQ(ReadLnFromStream(&s), "A");
    // CR and LF together are one line end: both are consumed, leaving the position on "B".
    EXPECT_EQ(s.Position(), 3);
    EXPECT_EQ(ReadLnFromStream(&s), "B");
    EXPECT_EQ(ReadLnFromStream(&s), "");
  }
  {
    // A lone CR or LF ends a line as well, two LFs enclose an empty line, and the last line needs
    // no end.
    TStringStream s("one\ntwo\rthree\n\nlast");
    std::vector<std::string> lines;
    while (s.Position() < s.Size()) lines.push_back(ReadLnFromStream(&s));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "", "last"}));
  }
  {
    // A CR that ends one 2048-byte chunk and the LF that starts the next are two line ends.
    TStringStream s(std::string(2047, 'x') + "\r\ny");
    EXPECT_EQ(ReadLnFromStream(&s), std::string(2047, 'x'));
    EXPECT_EQ(ReadLnFromStream(&s), "");
    EXPECT_EQ(ReadLnFromStream(&s), "y");
  }
  {
    // A line longer than a chunk is collected whole.
    TStringStream s(std::string(5000, 'z') + "\nnext");
    EXPECT_EQ(ReadLnFromStream(&s).size(), 5000u);
    EXPECT_EQ(ReadLnFromStream(&s), "next");
  }
  {
    // A limit cuts the line and leaves the rest in the stream.
    TStringStream s("abcde\nf");
    EXPECT_EQ(ReadLnFromStream(&s, 3), "abc");
    // The line end comes before the limit is reached; it is consumed, so the next read starts at
    // "f".
    EXPECT_EQ(ReadLnFromStream(&s, 3), "de");
    EXPECT_EQ(ReadLnFromStream(&s, 3), "f");
  }
  {
    TStringStream s("x" + std::string(3000, 'y') + "\n");
    EXPECT_EQ(ReadLnFromStream(&s, 2500).size(), 2500u);
    // The limit lies beyond the first chunk. The position must match the characters returned, not
    // how far the routine has read ahead.
    EXPECT_EQ(s.Position(), 2500);
  }
  {
    TStringStream s("caf\xC3\xA9\n");
    EXPECT_EQ(ReadLnFromStream(&s, -1, false, SharedUTF8Encoding()), "caf\xC3\xA9");
    s.SetPosition(0);
    // Each of the two bytes is invalid in ASCII and gives its own U+FFFD.
    EXPECT_EQ(ReadLnFromStream(&s), "caf\xEF\xBF\xBD\xEF\xBF\xBD");  // the default is ASCII
  }
  TStringStream empty("abcde");
  empty.SetPosition(5);
  EXPECT_EQ(ReadLnFromStream(&empty), "");
  // The third argument makes reading at the end raise instead of returning an empty line.
  EXPECT_RAISES(ReadLnFromStream(&empty, -1, true), EIdEndOfStream, "End of stream: Class ReadLnFromStream at 5");
}

TEST(Global, Ticks) {
  // The old tick comes first. The unsigned subtraction wraps, so an interval in which the counter
  // passes its maximum still comes out right.
  EXPECT_EQ(TicksElapsed64(10, 5), UINT64_MAX - 4);  // 2^64 - 5
  EXPECT_EQ(TicksElapsed64(5, 10), 5u);
  UInt64 a = ReadTickCount64();
  EXPECT_GE(ReadTickCount64(), a);
  // A loose bound of one minute, so a slow machine does not fail the test.
  EXPECT_LT(TicksSince64(a), 60000u);
}

TEST(Global, CalculateSizeStream) {
  // The stream counts bytes without keeping them, so reads return 0. Overwriting bytes 2 and 3
  // leaves the size at 5, because the size grows only when a write ends beyond it.
  TIdCalculateSizeStream s;
  EXPECT_EQ(s.Write("hello", 5), 5);
  EXPECT_EQ(s.Size(), 5);
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Seek(2, soBeginning), 2);
  s.Write("xy", 2);
  EXPECT_EQ(s.Size(), 5);
  // Seeking past the end is allowed, but seeking before the start stops at 0.
  EXPECT_EQ(s.Seek(3, soEnd), 8);
  EXPECT_EQ(s.Seek(-20, soCurrent), 0);
  s.Seek(0, soEnd);
  // Shrinking pulls the position back from 5 to the new end, 3.
  s.SetSize(3);
  EXPECT_EQ(s.Position(), 3);
  s.SetSize(-1);
  EXPECT_EQ(s.Size(), 0);
  TIdBytes data(10, 1);
  // Four bytes from index 8 of ten are cut to two.
  EXPECT_EQ(WriteBytesToStream(&s, data, 4, 8), 2);
  EXPECT_EQ(s.Size(), 2);
  EXPECT_EQ(s.Write("x", 0), 0);
}

TEST(Global, FileStreams) {
  const std::string name = TempFileName("append");
  // Removes a file an earlier run may have left, since the stream below appends to what exists.
  DeleteFile(name);
  {
    // The inner scope closes the file before the next stream opens it.
    TIdAppendFileStream a(name);
    WriteTextToStream(&a, "ab");
  }
  {
    TIdAppendFileStream a(name);
    EXPECT_EQ(a.Position(), 2);
    WriteTextToStream(&a, "cd");
  }
  {
    TIdReadFileExclusiveStream r(name);
    EXPECT_EQ(ReadTextFromStream(&r), "abcd");
    EXPECT_THROW(WriteTextToStream(&r, "x"), EWriteError);
  }
  const TDateTime age = FileAgeOrZero(name);
  // File times are coarser than the clock, so a minute's difference, as a fraction of a day, is
  // accepted.
  EXPECT_LT(std::abs(age - Now()), 60 / SecsPerDay);
  DeleteFile(name);
  EXPECT_EQ(FileAgeOrZero(name), 0);
  EXPECT_THROW(TIdReadFileExclusiveStream r(name), EFOpenError);
}

TEST(Global, ThreadsAndSystem) {
  std::string seen;
  TThreadID workerId = 0;
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    SetThreadDebugName("WorkerNameLongerThan15");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  // The join must come before the reads of seen and workerId, which the worker writes without a
  // lock.
  worker.join();
  // Linux thread names hold 15 characters and a terminator, so the longer name is cut, not
  // refused.
  EXPECT_EQ(seen, "WorkerNameLonge");
  EXPECT_NE(workerId, 0);
  EXPECT_FALSE(IsThreadCurrent(nullptr));

  EXPECT_TRUE(WindowsVersionAtLeast(6, 2));
  EXPECT_TRUE(WindowsVersionAtLeast(10, 0));
  EXPECT_FALSE(WindowsVersionAtLeast(10, 1));
  // A null name gives a handle for the program itself and the libraries loaded with it, which is
  // where malloc is found.
  void* self = dlopen(nullptr, RTLD_NOW);
  EXPECT_NE(GetLibraryProc(self, "malloc"), nullptr);
  EXPECT_EQ(GetLibraryProc(self, "no_such_routine_here"), nullptr);
  EXPECT_EQ(GetLibraryProc(nullptr, "malloc"), nullptr);

  try {
    try {
      throw EIdException("inner");
    } catch (const EIdException&) {
      // Must be called while the inner exception is being handled; that one is then kept in
      // InnerException of the new one.
      RaiseAsOuterException(EIdEndOfStream("outer"));
    }
  } catch (const EIdEndOfStream& e) {
    ASSERT_TRUE(e.InnerException);
    try {
      std::rethrow_exception(e.InnerException);
    } catch (const EIdException& inner) {
      EXPECT_EQ(inner.Message(), "inner");
    }
  }

  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  std::atomic<std::shared_ptr<int>> slot;
  // The new value comes second and the expected one third. The slot's old value is returned, and
  // the new one is stored only if the old one was as expected, here null.
  EXPECT_EQ(CompareExchangeInterface(slot, first, std::shared_ptr<int>()), nullptr);
  EXPECT_EQ(CompareExchangeInterface(slot, second, std::shared_ptr<int>()), first);  // not stored
  EXPECT_EQ(slot.load(), first);
  std::atomic<int> handle{3};
  EXPECT_EQ(ExchangeHandle(handle, 4), 3);
  EXPECT_EQ(handle.load(), 4);
}
