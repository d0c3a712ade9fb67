#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "engine/read_gate.h"

using namespace vrn;
using vrn::test::WaitUntil;

TEST(VrnReadGate, AReleaseWithNoReaderRunsAtOnceOnTheAskingThread) {
  TvrnReadGate gate;
  int runs = 0;
  gate.Release([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(gate.Enter());
  gate.Leave([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(gate.ReaderInside());
}

TEST(VrnReadGate, AReleaseAskedInsideNestedReadsRunsOnceAsTheOutermostLeaves) {
  TvrnReadGate gate;
  int runs = 0;
  auto release = [&] { ++runs; };
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());
  gate.Release(release);
  gate.Release(release);
  EXPECT_EQ(runs, 0);
  // A read coming in now hears that a release is due.
  EXPECT_FALSE(gate.Enter());
  gate.Leave(release);
  gate.Leave(release);
  EXPECT_EQ(runs, 0);
  gate.Leave(release);
  EXPECT_EQ(runs, 1);
  // Done: the next read comes in freely and leaves without a release.
  EXPECT_TRUE(gate.Enter());
  gate.Leave(release);
  EXPECT_EQ(runs, 1);
}

// A reader coming in while a release runs is told so and, waiting it out, goes in only after it.
TEST(VrnReadGate, AReaderComingInWhileAReleaseRunsWaitsItOut) {
  TvrnReadGate gate;
  std::atomic<bool> running{false}, finish{false}, readerIn{false};
  std::thread releaser([&] {
    gate.Release([&] {
      running = true;
      while (!finish) std::this_thread::yield();
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  std::atomic<bool> told{true};
  std::atomic<int> laterRuns{0};
  std::thread reader([&] {
    told = gate.Enter();
    gate.WaitOutRelease();
    readerIn = true;
    gate.Leave([&] { laterRuns.fetch_add(1); });
  });
  ASSERT_TRUE(WaitUntil([&] { return gate.ReaderInside(); }));
  // Asked again while the reader waits: it is counted, so the ask is left to it.
  gate.Release([&] { laterRuns.fetch_add(1); });
  EXPECT_EQ(laterRuns.load(), 0);
  EXPECT_FALSE(readerIn);
  finish = true;
  releaser.join();
  reader.join();
  EXPECT_FALSE(told);
  EXPECT_TRUE(readerIn);
  EXPECT_EQ(laterRuns.load(), 1);
  EXPECT_FALSE(gate.ReaderInside());
}

// Readers on several threads, nested, against a thread that keeps asking for releases: a release
// never runs while a reader is past the gate.
TEST(VrnReadGate, ConcurrentReadersAndReleasesNeverMeet) {
  TvrnReadGate gate;
  constexpr int cReaders = 4, cReads = 20000, cReleases = 5000;
  std::atomic<int> inside{0}, meetings{0}, releases{0};
  auto release = [&] {
    if (inside.load() != 0) meetings.fetch_add(1);
    releases.fetch_add(1);
  };
  // Readers keep reading until the releaser is through, so every release is asked for while
  // readers come and go, however the threads are scheduled.
  std::atomic<bool> releaserDone{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < cReaders; ++r)
    readers.emplace_back([&, r] {
      for (int i = 0; i < cReads || !releaserDone.load(); ++i) {
        if (!gate.Enter()) gate.WaitOutRelease();
        inside.fetch_add(1);
        if ((i + r) % 7 == 0) {  // a nested read, as an event handler's own
          if (!gate.Enter()) gate.WaitOutRelease();
          gate.Leave(release);
        }
        inside.fetch_sub(1);
        gate.Leave(release);
      }
    });
  std::thread releaser([&] {
    for (int i = 0; i < cReleases; ++i) gate.Release(release);
    releaserDone = true;
  });
  releaser.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(meetings.load(), 0);
  EXPECT_GT(releases.load(), 0);
  EXPECT_FALSE(gate.ReaderInside());
}
