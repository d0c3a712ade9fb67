// When a listener that cannot accept says so: once when the shortage begins, then at most once a
// minute with what it cost since (connections that waited, connections closed unserved); a
// minute without a failure ends it, and another cause begins a new one. Played on a clock of
// the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/accept_shortage.h"

using namespace vrn;

namespace {

constexpr const char* cFiles = "EIdSocketError: Socket Error # 10024";
constexpr const char* cThreads = "EThread: Thread creation error";

// One happening at a time of the test's clock (ms): a failed try (of Cause; Refused: the
// connection had been accepted), an accepted connection, or a look that found nobody waiting.
struct TStep {
  enum TKind { sFailed, sAccepted, sDrained } Kind;
  uint64_t At = 0;
  const char* Cause = cFiles;
  bool Refused = false;
};

// What a step that is reported says.
struct TTold {
  uint64_t At;
  bool Again;
  uint64_t Waited;
  uint64_t Refused;
  uint64_t Elapsed;
  bool operator==(const TTold&) const = default;
};

std::vector<TTold> Play(const std::vector<TStep>& aSteps) {
  TAcceptShortage shortage;
  std::vector<TTold> told;
  for (const TStep& s : aSteps) {
    if (s.Kind == TStep::sAccepted) shortage.Accepted();
    if (s.Kind == TStep::sDrained) shortage.Drained();
    TAcceptShortageNews news;
    if (s.Kind == TStep::sFailed && shortage.Failed(s.At, s.Cause, s.Refused, news))
      told.push_back({s.At, news.Again, news.Waited, news.Refused, news.Elapsed});
  }
  return told;
}

TStep Fail(uint64_t aAt, const char* aCause = cFiles) { return {TStep::sFailed, aAt, aCause, false}; }
TStep Refuse(uint64_t aAt) { return {TStep::sFailed, aAt, cThreads, true}; }
TStep Accept() { return {TStep::sAccepted}; }
TStep Drain() { return {TStep::sDrained}; }

// A steady overload: every freed descriptor gives one accept between two failures, for three
// and a half minutes (a failure and an accept every 50 ms).
std::vector<TStep> SteadyOverload() {
  std::vector<TStep> steps;
  for (uint64_t t = 1000; t <= 211000; t += 50) {
    steps.push_back(Fail(t));
    steps.push_back(Accept());
  }
  return steps;
}

TEST(AcceptShortage, SaysItOnceAndThenAtMostOnceAMinuteWithWhatItCost) {
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<TTold> Told;
  } cases[] = {
      {"a steady overload: its start, then once a minute with the connections that waited",
       SteadyOverload(),
       {{1000, false, 0, 0, 0}, {61000, true, 1200, 0, 60000}, {121000, true, 1200, 0, 60000},
        {181000, true, 1200, 0, 60000}}},
      {"tries that fail while nobody is accepted count nothing",
       {Fail(0), Fail(100), Fail(30000), Fail(59999), Fail(60000)},
       {{0, false, 0, 0, 0}, {60000, true, 0, 0, 60000}}},
      // Accepted after the queue was found empty: they did not wait.
      {"only connections accepted before the queue emptied waited",
       {Fail(0), Accept(), Accept(), Drain(), Accept(), Accept(), Fail(70000 - 20000), Accept(), Fail(70000)},
       {{0, false, 0, 0, 0}, {70000, true, 3, 0, 70000}}},
      {"connections closed for want of a thread are counted as refused",
       {Refuse(0), Refuse(10), Accept(), Refuse(20), Refuse(60000)},
       {{0, false, 0, 0, 0}, {60000, true, 0, 3, 60000}}},
      // A minute without a failure ends a shortage: the next is a new one, said at once.
      {"a shortage after a quiet minute is said as a new one",
       {Fail(0), Accept(), Fail(30000), Accept(), Fail(60000), Fail(200000)},
       {{0, false, 0, 0, 0}, {60000, true, 2, 0, 60000}, {200000, false, 0, 0, 0}}},
      {"another cause is said at once",
       {Fail(0), Refuse(100), Refuse(200), Fail(300)},
       {{0, false, 0, 0, 0}, {100, false, 0, 0, 0}, {300, false, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TTold> told = Play(c.Steps);
    ASSERT_EQ(told.size(), c.Told.size());
    for (size_t i = 0; i < told.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(told[i].At, c.Told[i].At);
      EXPECT_EQ(told[i].Again, c.Told[i].Again);
      EXPECT_EQ(told[i].Waited, c.Told[i].Waited);
      EXPECT_EQ(told[i].Refused, c.Told[i].Refused);
      EXPECT_EQ(told[i].Elapsed, c.Told[i].Elapsed);
    }
  }
}

}  // namespace
