#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/wait_until.h"
#include "engine/pack_helpers.h"

using namespace vrn;

TEST(PackHelpers, NewGuidHexIs32UpperHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string g = NewGuidHex();
    ASSERT_EQ(g.size(), 32u) << g;
    for (char c : g) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PackHelpers, TicksElapsedAcrossA32BitWrap) {
  Int64 elapsed = TicksElapsed(0xFFFFFFF0u, 0x10u);
  EXPECT_EQ(static_cast<uint32_t>(elapsed), 0x20u);
  EXPECT_EQ(TicksElapsed(100, 350), 250);
  Int64 a = TickCountNow();
  EXPECT_GE(TickCountNow(), a);
}

TEST(PackHelpers, DateProgramFolderAndNumbers) {
  EXPECT_EQ(DateTimeToUnixText(EncodeDateTime(1970, 1, 2, 0, 0, 1, 0), true), "86401");
  TDateTime local = UTCToLocal(EncodeDate(2020, 1, 1));
  EXPECT_EQ(DateTimeToUnixText(local, false), "1577836800");
  std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(TextToInt64("-9000000000", 7), -9000000000LL);
  EXPECT_THROW(TextToInt64("twelve", 12), EConvertError);  // the default is not used
}

TEST(PackHelpers, TextHelpers) {
  EXPECT_EQ(ReplaceAllStr("a-b-c", "-", "+"), "a+b+c");
  EXPECT_EQ(ReplaceAllStr("aAa", "a", ""), "A");  // case-sensitive
  EXPECT_TRUE(ContainsNoCase("Upgrade: WebSocket", "upgrade: websocket"));
  EXPECT_FALSE(ContainsNoCase("Upgrade", "websocket"));
  EXPECT_TRUE(StartsWithNoCase("GET /x HTTP/1.1", "get "));
  EXPECT_FALSE(StartsWithNoCase("GE", "GET"));

  TvrnDelimitedStringList list;
  list.SetDelimitedText("a b,c");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "a b");
  EXPECT_EQ(list[1], "c");
}

TEST(PackHelpers, MatchesWildcard) {
  struct {
    const char* text;
    const char* mask;
    bool match;
  } cases[] = {
      {"GET /chat HTTP/1.1", "*HTTP/1.*", true},
      {"get /chat http/1.1", "GET *", true},
      {"POST /vrn/xhr/ABC", "POST /vrn/xhr/*", true},
      {"POST /vrn/xhr", "POST /vrn/xhr/*", false},
      {"GET /path?x HTTP/1.1", "*GET*/path?*", true},
      {"GET /path HTTP/1.1", "*GET*/path?*", true},
      {"GET /path", "*GET*/path?*", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"b1", "[a-c][0-9]", true},
      {"B1", "[a-c][0-9]", true},
      {"d1", "[a-c][0-9]", false},
      {"d1", "[!a-c]1", true},
      {"[x", "[x", true},
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
  };
  for (auto& c : cases) EXPECT_EQ(MatchesWildcard(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

TEST(PackHelpers, CutTokenNoCase) {
  std::string in = "nameXXvalueXXrest";
  EXPECT_EQ(CutTokenNoCase(in, "xx", true), "name");
  EXPECT_EQ(in, "valueXXrest");
  EXPECT_EQ(CutTokenNoCase(in, "xx", false), "value");
  EXPECT_EQ(in, "valueXXrest");

  std::string spaced = "GET /x";
  EXPECT_EQ(CutTokenNoCase(spaced, " ", true), "GET");
  EXPECT_EQ(spaced, "/x");

  std::string whole = "no delimiter";
  EXPECT_EQ(CutTokenNoCase(whole, ";", false), "no delimiter");
  EXPECT_EQ(whole, "no delimiter");
  EXPECT_EQ(CutTokenNoCase(whole, ";", true), "no delimiter");
  EXPECT_EQ(whole, "");
}

TEST(PackHelpers, MainThreadHandOffWithOwner) {
  int owner = 0;
  std::atomic<int> ran{0};
  std::atomic<bool> queued{false};
  std::thread worker([&] {
    QueueToMainThread(&owner, [&] { ++ran; });
    queued = true;
  });
  worker.join();
  ASSERT_TRUE(queued);
  TThread::RemoveQueuedEvents(&owner);  // the owner went before the main thread got to it
  vrn::test::PumpFor(20);
  EXPECT_EQ(ran.load(), 0);

  std::thread sync([&] { SynchronizeWithMainThread(&owner, [&] { ran += IsMainThread() ? 10 : 1; }); });
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return ran.load() == 10; }));
  sync.join();
  QueueToMainThread(&owner, [&] { ++ran; });  // on the main thread it runs at once
  EXPECT_EQ(ran.load(), 11);
}
