// When a listener that cannot accept says so: once when the shortage begins, then at most once a
// minute with what it cost since (connections that waited, connections closed unserved) and
// every cause met since; a minute without a failure ends it. Another cause within it is said
// once, as it comes: causes that take turns are one shortage (each change of cause used to
// begin a new one, said at once: a line at every change). Played on a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/accept_shortage.h"

using namespace vrn;

namespace {

constexpr const char* cFiles = "EIdSocketError: Socket Error # 10024";
constexpr const char* cThreads = "EThread: Thread creation error";

constexpr const char* cNoBuffers = "EIdSocketError: Socket Error # 10055";
constexpr const char* cClosedUnserved = "EIdOutOfMemory: Out of memory: the connection was closed unserved";

// One happening at a time of the test's clock (ms): a failed try (of Cause, Resource what ran
// out when the listener names it; Refused: the connection had been accepted), one that could
// not be noted (no memory), an accepted connection, a look that found nobody waiting, the
// listener's stop, or a look at what a stop would say.
struct TStep {
  enum TKind { sFailed, sUnnoted, sAccepted, sDrained, sStopped, sLeft } Kind;
  uint64_t At = 0;
  const char* Cause = cFiles;
  bool Refused = false;
  const char* Resource = "";
};

// What a step that is reported says.
struct TTold {
  uint64_t At;
  bool Again;
  uint64_t Waited;
  uint64_t Refused;
  uint64_t Elapsed;
  std::vector<std::string> Causes;
  bool Stopped = false;
  bool Over = false;
  uint64_t OverFor = 0;
};

std::vector<TTold> Play(const std::vector<TStep>& aSteps) {
  TAcceptShortage shortage;
  std::vector<TTold> told;
  for (const TStep& s : aSteps) {
    if (s.Kind == TStep::sAccepted) shortage.Accepted();
    if (s.Kind == TStep::sDrained) shortage.Drained();
    if (s.Kind == TStep::sUnnoted) shortage.FailedUnnoted(s.At, s.Refused);
    TAcceptShortageNews news;
    if ((s.Kind == TStep::sFailed && shortage.Failed(s.At, s.Cause, s.Refused, news, nullptr, s.Resource)) ||
        (s.Kind == TStep::sStopped && shortage.Stopped(s.At, news)) ||
        (s.Kind == TStep::sLeft && std::as_const(shortage).Left(s.At, news))) {
      std::vector<std::string> causes;
      for (const TAcceptShortageCause& c : news.Causes) causes.push_back(c.Text);
      told.push_back(
          {s.At, news.Again, news.Waited, news.Refused, news.Elapsed, causes, news.Stopped, news.Over, news.OverFor});
    }
  }
  return told;
}

TStep Fail(uint64_t aAt, const char* aCause = cFiles) { return {TStep::sFailed, aAt, aCause, false}; }
TStep Refuse(uint64_t aAt) { return {TStep::sFailed, aAt, cThreads, true}; }
TStep Accept() { return {TStep::sAccepted}; }
TStep Drain() { return {TStep::sDrained}; }
TStep Stop(uint64_t aAt) { return {TStep::sStopped, aAt}; }
TStep Left(uint64_t aAt) { return {TStep::sLeft, aAt}; }
// Tries that failed with no memory to note them: a connection that waits, one closed.
TStep Unnoted(uint64_t aAt) { return {TStep::sUnnoted, aAt}; }
TStep UnnotedClosed(uint64_t aAt) { return {TStep::sUnnoted, aAt, cFiles, true}; }
// Short of memory: an accept that found no buffer memory, a connection closed unserved.
TStep NoBuffers(uint64_t aAt) { return {TStep::sFailed, aAt, cNoBuffers, false, "memory"}; }
TStep ClosedUnserved(uint64_t aAt) { return {TStep::sFailed, aAt, cClosedUnserved, true, "memory"}; }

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

// Short of descriptors and of threads by turns, for three and a half minutes (a thread-per-
// connection server whose limits are near each other): a failed accept, an accept, and a
// connection closed for want of its thread, every 100 ms.
std::vector<TStep> TwoCausesByTurns() {
  std::vector<TStep> steps;
  for (uint64_t t = 1000; t <= 211000; t += 100) {
    steps.push_back(Fail(t));
    steps.push_back(Accept());
    steps.push_back(Refuse(t + 50));
  }
  return steps;
}

const std::vector<std::string> cFilesOnly = {cFiles};
const std::vector<std::string> cThreadsOnly = {cThreads};
const std::vector<std::string> cBoth = {cFiles, cThreads};

struct TShortageCase {
  const char* Name;
  std::vector<TStep> Steps;
  std::vector<TTold> Told;
};

template <size_t N>
void Check(const TShortageCase (&aCases)[N]) {
  for (const TShortageCase& c : aCases) {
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
      EXPECT_EQ(told[i].Causes, c.Told[i].Causes);
      EXPECT_EQ(told[i].Stopped, c.Told[i].Stopped);
      EXPECT_EQ(told[i].Over, c.Told[i].Over);
      EXPECT_EQ(told[i].OverFor, c.Told[i].OverFor);
    }
  }
}

TEST(AcceptShortage, SaysItOnceAndThenAtMostOnceAMinuteWithWhatItCost) {
  const TShortageCase cases[] = {
      {"a steady overload: its start, then once a minute with the connections that waited",
       SteadyOverload(),
       {{1000, false, 0, 0, 0, cFilesOnly},
        {61000, true, 1200, 0, 60000, cFilesOnly},
        {121000, true, 1200, 0, 60000, cFilesOnly},
        {181000, true, 1200, 0, 60000, cFilesOnly}}},
      {"tries that fail while nobody is accepted count nothing",
       {Fail(0), Fail(100), Fail(30000), Fail(59999), Fail(60000)},
       {{0, false, 0, 0, 0, cFilesOnly}, {60000, true, 0, 0, 60000, cFilesOnly}}},
      // Accepted after the queue was found empty: they did not wait.
      {"only connections accepted before the queue emptied waited",
       {Fail(0), Accept(), Accept(), Drain(), Accept(), Accept(), Fail(70000 - 20000), Accept(), Fail(70000)},
       {{0, false, 0, 0, 0, cFilesOnly}, {70000, true, 3, 0, 70000, cFilesOnly}}},
      {"connections closed for want of a thread are counted as refused",
       {Refuse(0), Refuse(10), Accept(), Refuse(20), Refuse(60000)},
       {{0, false, 0, 0, 0, cThreadsOnly}, {60000, true, 0, 3, 60000, cThreadsOnly}}},
      // A minute without a failure ends a shortage: the next is a new one, said at once.
      {"a shortage after a quiet minute is said as a new one",
       {Fail(0), Accept(), Fail(30000), Accept(), Fail(60000), Fail(200000)},
       {{0, false, 0, 0, 0, cFilesOnly}, {60000, true, 2, 0, 60000, cFilesOnly}, {200000, false, 0, 0, 0, cFilesOnly}}},
      // Said as it comes, but once: the shortage goes on, and what it costs is counted from its
      // start, the second cause's connections too.
      {"another cause is said once, as it comes",
       {Fail(0), Refuse(100), Refuse(200), Fail(300), Refuse(400), Fail(60100)},
       {{0, false, 0, 0, 0, cFilesOnly}, {100, false, 0, 0, 0, cThreadsOnly}, {60100, true, 0, 3, 60100, cBoth}}},
      // The line that goes on names the causes met since the last one, and only those.
      {"a cause that stopped is not named again",
       {Fail(0), Refuse(100), Fail(30000), Fail(60100), Fail(90000), Fail(120100)},
       {{0, false, 0, 0, 0, cFilesOnly},
        {100, false, 0, 0, 0, cThreadsOnly},
        {60100, true, 0, 1, 60100, cBoth},
        {120100, true, 0, 0, 60000, cFilesOnly}}},
      {"two causes by turns: each said once, then once a minute both, with what they cost",
       TwoCausesByTurns(),
       {{1000, false, 0, 0, 0, cFilesOnly},
        {1050, false, 0, 0, 0, cThreadsOnly},
        {61050, true, 601, 601, 60050, cBoth},
        {121050, true, 600, 600, 60000, cBoth},
        {181050, true, 600, 600, 60000, cBoth}}},
  };
  Check(cases);
}

// What ran out is one cause, whichever failure told it: memory the accept found short and memory
// that closed a connection unserved are said once (they used to be two causes, each said). The
// stop says what the shortage cost since it was last said, once, and only when there is
// something to say (it used to be dropped).
TEST(AcceptShortage, OneResourceIsOneCauseAndTheStopSaysWhatWasLeft) {
  const TTold first{0, false, 0, 0, 0, {cNoBuffers}};
  const TShortageCase cases[] = {
      {"memory at the accept, then closing connections unserved",
       {NoBuffers(0), ClosedUnserved(100), ClosedUnserved(30000), NoBuffers(60100)},
       {first, {60100, true, 0, 2, 60100, {cNoBuffers}}}},
      {"the stop says what waited and what was closed since",
       {NoBuffers(0), Accept(), ClosedUnserved(100), Fail(150), Stop(500), Stop(600)},
       {first, {150, false, 0, 0, 0, cFilesOnly}, {500, true, 1, 1, 500, {cNoBuffers, cFiles}, true}}},
      {"after a report that goes on, the stop names the shortage's causes",
       {NoBuffers(0), ClosedUnserved(59000), NoBuffers(60100), Accept(), Stop(60500)},
       {first, {60100, true, 0, 1, 60100, {cNoBuffers}}, {60500, true, 1, 0, 400, {cNoBuffers}, true}}},
      {"a stop with nothing left to say says nothing", {NoBuffers(0), Drain(), Stop(10)}, {first}},
      {"no shortage, no word at the stop", {Accept(), Stop(10)}, {}},
  };
  Check(cases);
}

// A shortage lasts until a minute passes without a failed try: one that was over long before the
// stop is said as over, this long before it, with what it cost up to its end (it used to be said
// as lasting until the stop, "in the last 3600 s", an hour after its last failure).
TEST(AcceptShortage, AShortageOverBeforeTheStopIsSaidAsSuch) {
  const TTold first{0, false, 0, 0, 0, {cNoBuffers}};
  const TShortageCase cases[] = {
      {"over an hour before the stop: what it cost in its last minute",
       {NoBuffers(0), Accept(), Drain(), Stop(3600000)},
       {first, {3600000, true, 1, 0, 60000, {cNoBuffers}, true, true, 3540000}}},
      {"over after a report that goes on: counted from that report to its end",
       {NoBuffers(0), Accept(), NoBuffers(30000), NoBuffers(60000), ClosedUnserved(90000), Stop(300000)},
       {first,
        {60000, true, 1, 0, 60000, {cNoBuffers}},
        {300000, true, 0, 1, 90000, {cClosedUnserved}, true, true, 150000}}},
      {"its last failure less than a minute before the stop: it lasted until the stop",
       {NoBuffers(0), Accept(), ClosedUnserved(50000), Stop(100000)},
       {first, {100000, true, 1, 1, 100000, {cNoBuffers}, true}}},
  };
  Check(cases);
}

// A try that failed with no memory to note it is counted all the same, and said with the next
// report that can be made; a shortage it began is said at its next noted failure. What a stop
// would say is there to be looked at without taking it (a port that goes on for others).
TEST(AcceptShortage, TriesNotNotedAreCountedAndALookTakesNothing) {
  const TShortageCase cases[] = {
      {"begun without a word: its cause said as it is first noted, the waits counted",
       {Unnoted(0), Accept(), Drain(), UnnotedClosed(10), NoBuffers(20), Accept(), Stop(30)},
       {{20, false, 0, 0, 0, {cNoBuffers}}, {30, true, 2, 1, 30, {cNoBuffers}, true}}},
      {"nothing noted at all: nothing to name it by at the stop", {Unnoted(0), Accept(), Stop(30)}, {}},
      {"not noted within a shortage that was said: counted into its next report",
       {NoBuffers(0), UnnotedClosed(10), UnnotedClosed(20), NoBuffers(60000)},
       {{0, false, 0, 0, 0, {cNoBuffers}}, {60000, true, 0, 2, 60000, {cNoBuffers}}}},
      {"a look says what a stop would, and takes nothing from it",
       {NoBuffers(0), Accept(), Left(100), Left(200), Stop(300), Left(400)},
       {{0, false, 0, 0, 0, {cNoBuffers}},
        {100, true, 1, 0, 100, {cNoBuffers}, true},
        {200, true, 1, 0, 200, {cNoBuffers}, true},
        {300, true, 1, 0, 300, {cNoBuffers}, true}}},
  };
  Check(cases);
}

}  // namespace
