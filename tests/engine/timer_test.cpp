/*
 * Checks a timer thread from outside: on which thread and how often its handler runs, and what
 * becomes of it when the timer is disabled, raises or is freed. Tests that enable a timer set its
 * interval, notify mode and handler first, while it is still suspended. Handlers record into
 * variables that the main thread polls. WaitUntil delivers queued and synchronised calls while it
 * polls; WaitUntilNotPumping leaves them waiting, which the tests on pending calls depend on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/wait_until.h"
#include "engine/timer.h"

using namespace vrn;
using vrn::test::PumpFor;
using vrn::test::WaitUntil;
using vrn::test::WaitUntilNotPumping;

namespace {

// A timer that says when it is gone.
class TProbeTimer : public TvrnTimer {
 public:
  // Suspended by default so that a test can finish the setup before the thread runs; false starts
  // it at once. The flag belongs to the test and must outlive the timer, because the destructor
  // writes to it.
  explicit TProbeTimer(std::atomic<bool>* destroyed, bool suspended = true)
      : TvrnTimer(suspended), FDestroyed(destroyed) {}
  ~TProbeTimer() override { *FDestroyed = true; }

 private:
  std::atomic<bool>* FDestroyed;
};

// The timer comes back suspended: the caller assigns OnTimer, starts it with SetEnabled(true) and
// has to free it.
TvrnTimer* NewTimer(Integer interval, TwsNotifyEvent mode) {
  auto* timer = Make<TvrnTimer>(true);
  timer->SetInterval(interval);
  timer->SetNotifyEvents(mode);
  return timer;
}

}  // namespace

TEST(VrnTimer, DefaultsAndPromptFree) {
  auto* timer = Make<TvrnTimer>();  // running, counting down the default minute
  EXPECT_EQ(timer->Interval(), 60000);
  EXPECT_FALSE(timer->Enabled());
  EXPECT_EQ(timer->NotifyEvents(), neNoSync);
  EXPECT_FALSE(timer->IsExecuting());
  // Polled, as the name may turn up a little after construction.
  EXPECT_TRUE(WaitUntil([&] { return timer->Name() == "IdThread (unknown)"; }));
  timer->Free();  // wakes the sleeping thread at once
}

TEST(VrnTimer, NoSyncFiresOnItsOwnThreadAfterWholeSteps) {
  auto* timer = NewTimer(250, neNoSync);
  std::atomic<int> fired{0};
  std::atomic<uint64_t> firstAt{0};
  std::atomic<bool> onTimerThread{false}, executing{false};
  timer->OnTimer = [&](TObject* sender) {
    if (fired == 0) {
      firstAt = GetTickCount64();
      onTimerThread = !IsMainThread() && static_cast<TvrnTimer*>(sender)->IsCurrentThread();
      executing = static_cast<TvrnTimer*>(sender)->IsExecuting();
    }
    // Counted last, so once the main thread sees two firings the values recorded by the first are
    // complete.
    ++fired;
  };
  // Taken before the timer is enabled, so the measured delay can come out too long but not too
  // short.
  uint64_t start = GetTickCount64();
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return fired.load() >= 2; }));
  EXPECT_GE(firstAt.load() - start, 300u);  // 250 ms counts down as three 100 ms steps
  EXPECT_TRUE(onTimerThread.load());
  EXPECT_TRUE(executing.load());
  timer->Free();
}

TEST(VrnTimer, QueuedAndSynchronisedModesRunOnTheMainThread) {
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    auto* timer = NewTimer(100, mode);
    std::atomic<int> fired{0}, offMain{0};
    timer->OnTimer = [&](TObject*) {
      ++fired;
      if (!IsMainThread()) ++offMain;
    };
    timer->SetEnabled(true);
    // Both modes need the main thread to pump, which this wait does; a plain sleep here would see
    // no firing.
    EXPECT_TRUE(WaitUntil([&] { return fired.load() >= 2; })) << int(mode);
    EXPECT_EQ(offMain.load(), 0);
    timer->Free();
  }
}

TEST(VrnTimer, DisablingEndsTheThreadForGood) {
  auto* timer = NewTimer(1000, neNoSync);
  std::atomic<int> fired{0};
  timer->OnTimer = [&](TObject*) { ++fired; };
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return fired.load() >= 1; }));
  timer->SetEnabled(false);  // the thread is sleeping its next interval
  // With an interval of 1000 ms the next firing is far off, so the count is stable when it is read
  // here.
  int atDisable = fired.load();
  EXPECT_TRUE(WaitUntil([&] { return timer->Finished(); }, 2000));
  timer->SetEnabled(true);  // does not revive it
  Sleep(150);
  EXPECT_TRUE(timer->Finished());
  EXPECT_EQ(fired.load(), atDisable);
  timer->Free();
}

TEST(VrnTimer, IntervalOfZeroFiresNothing) {
  auto* timer = NewTimer(0, neNoSync);
  std::atomic<int> fired{0};
  timer->OnTimer = [&](TObject*) { ++fired; };
  timer->SetEnabled(true);
  // Covers two full 100 ms steps, enough for a zero interval taken as "due at once" to show
  // itself.
  Sleep(250);
  EXPECT_EQ(fired.load(), 0);
  timer->Free();
}

TEST(VrnTimer, FreedTimerRunsNoPendingCall) {
  auto* timer = NewTimer(100, neAsynchronous);
  std::atomic<int> fired{0};
  timer->OnTimer = [&](TObject*) { ++fired; };
  timer->SetEnabled(true);
  // Several firings wait in the main thread's queue: nobody pumps.
  ASSERT_TRUE(WaitUntilNotPumping([&] { return TThread::QueuedEventCount(timer) >= 2; }));
  // A firing in this mode only queues the call; the handler has to wait for a pump.
  EXPECT_EQ(fired.load(), 0);
  timer->Free();
  // Asked before any pumping, so it is Free that emptied the queue and not a delivery.
  EXPECT_EQ(TThread::QueuedEventCount(timer), 0u);
  PumpFor(30);
  EXPECT_EQ(fired.load(), 0);

  // Synchronised: the timer thread is blocked in its call when the main thread frees it.
  auto* sync = NewTimer(100, neSynchronous);
  sync->OnTimer = [&](TObject*) { ++fired; };
  sync->SetEnabled(true);
  // Exactly one: the timer thread waits for its call to be run and cannot queue a second.
  ASSERT_TRUE(WaitUntilNotPumping([&] { return TThread::QueuedEventCount(sync) == 1; }));
  // Without pumping: the main thread would run the call the timer thread is blocked in.
  EXPECT_TRUE(WaitUntilNotPumping(
      [&] { return vrn::test::IsParked(sync->ThreadID(), vrn::test::LockWaits()); }));
  // Free has to release the blocked thread itself. If it only waited for the thread to end, each
  // of the two would wait for the other.
  sync->Free();
  PumpFor(30);
  EXPECT_EQ(fired.load(), 0);
}

TEST(VrnTimer, NoCallRunsAfterAnotherThreadFreedTheTimer) {
  std::atomic<int> late{0}, fired{0};
  for (int round = 0; round < 6; ++round) {
    // The counter runs on across the rounds, so each round compares with its own starting value.
    const int firedAtStart = fired.load();
    auto* timer = NewTimer(100, neAsynchronous);
    std::atomic<bool> freed{false};
    timer->OnTimer = [&](TObject*) {
      ++fired;
      if (freed) ++late;
      // Handler lengths of 0, 1 and 2 ms vary how a running call overlaps with the free.
      Sleep(round % 3);
    };
    timer->SetEnabled(true);
    std::atomic<bool> firedBefore{false};
    std::thread killer([&, round] {
      // The timer has fired at least once and goes on: calls are on their way when it goes.
      firedBefore = WaitUntil([&] { return fired.load() > firedAtStart; });
      // Delays of 0 to 150 ms move the free to different points of the 100 ms period.
      Sleep(30 * round);
      timer->Free();
      freed = true;
    });
    // The main thread pumps until the timer is gone and joins only then, so handlers keep running
    // while the other thread frees it.
    ASSERT_TRUE(WaitUntil([&] { return freed.load(); }));
    killer.join();
    EXPECT_TRUE(firedBefore.load()) << round;
    // Gives a leftover call the chance to run and be counted as late while this round's variables
    // still exist.
    PumpFor(20);
  }
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(fired.load(), 0);
}

TEST(VrnTimer, TimerFreesItselfFromItsOwnHandler) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    std::atomic<bool> destroyed{false}, clearedAtOnce{false}, aliveAfterHandler{false};
    std::atomic<int> fired{0};
    TvrnTimer* timer = Make<TProbeTimer>(&destroyed);
    timer->SetInterval(100);
    timer->SetNotifyEvents(mode);
    timer->OnTimer = [&](TObject*) {
      if (++fired > 1) return;
      // Clears the caller's pointer at once, but the object itself has to last until this handler
      // returns.
      TerminateAndFreeThread(timer);
      clearedAtOnce = timer == nullptr;
      Sleep(250);  // longer than a timer step: the timer must not go while its handler runs
      aliveAfterHandler = !destroyed;
    };
    timer->SetEnabled(true);
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); })) << int(mode);
    EXPECT_TRUE(clearedAtOnce.load()) << int(mode);
    EXPECT_TRUE(aliveAfterHandler.load()) << int(mode);
    EXPECT_EQ(fired.load(), 1) << int(mode);
  }
}

TEST(VrnTimer, TerminateAndFreeThreadFromAnotherThread) {
  TvrnTimer* none = nullptr;
  TerminateAndFreeThread(none);
  EXPECT_EQ(none, nullptr);

  std::atomic<bool> destroyed{false};
  TvrnTimer* timer = Make<TProbeTimer>(&destroyed, false);  // sleeping its first minute
  TerminateAndFreeThread(timer);
  EXPECT_EQ(timer, nullptr);
  // Read without waiting: the timer is destroyed before the call returns.
  EXPECT_TRUE(destroyed.load());
}

TEST(VrnTimer, ExceptionsGoToOnExceptionAndNeverEndTheTimer) {
  auto* timer = NewTimer(100, neNoSync);
  std::atomic<int> reported{0};
  std::atomic<bool> flagged{false};
  std::string message;
  timer->OnTimer = [](TObject*) { throw EConvertError("tick"); };
  timer->OnException = [&](TObject* sender, Exception& e) {
    // Written by the first report only, so the main thread can read the string after the second
    // without a lock.
    if (reported == 0) message = e.Message();
    flagged = static_cast<TvrnTimer*>(sender)->IsExecuting();
    ++reported;
  };
  timer->SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return reported.load() >= 2; }));
  EXPECT_EQ(message, "tick");
  EXPECT_TRUE(flagged.load());
  timer->Free();

  // Without OnException the exception is dropped on the timer's thread...
  auto* quiet = NewTimer(100, neNoSync);
  std::atomic<int> fired{0};
  quiet->OnTimer = [&](TObject*) {
    ++fired;
    throw EConvertError("dropped");
  };
  quiet->SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return fired.load() >= 2; }));
  quiet->Free();

  // ...and raised on the main thread for a queued call.
  auto* queued = NewTimer(100, neAsynchronous);
  queued->OnTimer = [](TObject*) { throw EConvertError("on main"); };
  queued->SetEnabled(true);
  bool caught = false;
  // The CheckSynchronize inside the try must be the only pump. WaitUntil would pump as well and
  // could raise the exception outside the catch.
  EXPECT_TRUE(WaitUntilNotPumping([&] {
    try {
      CheckSynchronize(10);
    } catch (const EConvertError& e) {
      caught = std::string(e.what()) == "on main";
    }
    return caught;
  }));
  queued->Free();
}
