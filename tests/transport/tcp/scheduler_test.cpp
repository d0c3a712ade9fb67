// The thread schedulers and the context list, driven directly with small tasks: pool sizes, the
// thread limit, a pooled thread restarted just before it parks, a yarn released while a stop
// ends it, and contexts that join or skip their list.
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "common/wait_until.h"
#include "transport/tcp/scheduler.h"

using namespace vrn;
using vrn::test::WaitUntil;

namespace {

std::atomic<int> GLiveThreads{0};

// A yarn thread that counts the live instances.
class TCountingThread : public TIdThreadWithTask {
 public:
  TCountingThread(TIdTask* ATask, const std::string& AName) : TIdThreadWithTask(ATask, AName) { ++GLiveThreads; }
  ~TCountingThread() override { --GLiveThreads; }
};

TIdThreadWithTask* MakeCountingThread(TIdTask* ATask, const std::string& AName) {
  return Make<TCountingThread>(ATask, AName);
}

// A task whose passes run a function; it records that its after-run step ran.
class TFuncTask : public TIdTask {
 public:
  TFuncTask(TIdYarn* AYarn, std::function<bool()> APass) : TIdTask(AYarn), FPass(std::move(APass)) {}
  std::atomic<bool> Finished{false};

 protected:
  bool RunPass() override { return FPass(); }
  void FinishRun() override { Finished.store(true); }

 private:
  std::function<bool()> FPass;
};

struct SchedulerTest : ::testing::Test {
  void SetUp() override { GLiveThreads.store(0); }
  void TearDown() override {
    // Self-freeing threads finish their last lines after the scheduler let them go.
    EXPECT_TRUE(WaitUntil([] { return GLiveThreads.load() == 0; })) << GLiveThreads.load() << " threads left";
  }
  template <class T>
  TOwned<T> MakeScheduler(Integer APoolSize = 0) {
    TOwned<T> scheduler(Make<T>(nullptr));
    scheduler->ThreadClass = MakeCountingThread;
    if constexpr (std::is_same_v<T, TIdSchedulerOfThreadPool>) scheduler->SetPoolSize(APoolSize);
    scheduler->Init();
    return scheduler;
  }
};

TEST_F(SchedulerTest, PoolKeepsUpToPoolSizeReleasedThreads) {
  struct {
    Integer PoolSize;
    int Connections;
  } cases[] = {{4, 5}, {0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PoolSize);
    auto pool = MakeScheduler<TIdSchedulerOfThreadPool>(c.PoolSize);
    EXPECT_EQ(pool->ThreadPool()->Count(), c.PoolSize);
    EXPECT_EQ(GLiveThreads.load(), c.PoolSize);
    std::atomic<bool> release{false};
    for (int i = 0; i < c.Connections; ++i) {
      TIdYarn* yarn = pool->AcquireYarn();
      auto* thread = static_cast<TIdYarnOfThread*>(yarn)->Thread();
      EXPECT_TRUE(thread->Suspended());
      EXPECT_EQ(thread->StopMode(), smSuspend);
      pool->StartYarn(yarn, Make<TFuncTask>(yarn, [&] {
        while (!release.load()) Sleep(1);
        return false;
      }));
    }
    // The first PoolSize connections took pooled threads; the rest got new ones.
    EXPECT_EQ(pool->ThreadPool()->Count(), 0);
    EXPECT_EQ(GLiveThreads.load(), std::max<int>(c.PoolSize, c.Connections));
    release.store(true);
    ASSERT_TRUE(WaitUntil([&] { return pool->ActiveYarns()->IsEmpty(); }));
    EXPECT_TRUE(WaitUntil([&] { return GLiveThreads.load() == c.PoolSize; })) << GLiveThreads.load();
    EXPECT_EQ(pool->ThreadPool()->Count(), c.PoolSize);
    pool.reset();
    EXPECT_EQ(GLiveThreads.load(), 0);
  }
}

TEST_F(SchedulerTest, MaxThreadsAllowsOneMoreActiveYarnThanItsValue) {
  auto scheduler = MakeScheduler<TIdSchedulerOfThreadDefault>();
  scheduler->SetName("Work");
  scheduler->SetMaxThreads(2);
  scheduler->SetThreadPriority(tpHigher);
  std::vector<TIdYarn*> yarns;
  for (int i = 0; i < 3; ++i) yarns.push_back(scheduler->AcquireYarn());
  auto* thread = static_cast<TIdYarnOfThread*>(yarns[0])->Thread();
  EXPECT_EQ(thread->Name(), "Work User");
  EXPECT_EQ(thread->Priority(), tpHigher);
  EXPECT_RAISES(scheduler->AcquireYarn(), EIdSchedulerMaxThreadsExceeded,
                "The maximum number of threads for this scheduler is exceeded.");
  // Yarns that never ran end at once, with their threads.
  for (TIdYarn* yarn : yarns) scheduler->TerminateYarn(yarn);
  EXPECT_TRUE(scheduler->ActiveYarns()->IsEmpty());
  EXPECT_EQ(GLiveThreads.load(), 0);
  EXPECT_RAISES(scheduler->NewYarn(nullptr), EIdException, "Thread must be specified for the scheduler.");
}

TEST_F(SchedulerTest, TerminateAllYarnsWithoutYarnsDoesNotWait) {
  auto scheduler = MakeScheduler<TIdSchedulerOfThreadDefault>();
  uint64_t start = GetTickCount64();
  scheduler->TerminateAllYarns();
  // Far below the 500 ms pause between rounds.
  EXPECT_LT(GetTickCount64() - start, 400u);
}

// A pooled thread is given its next task from the hook that runs just before it parks: the
// start must not be lost, or the thread would sleep with its task for ever.
TEST_F(SchedulerTest, PooledThreadRestartedJustBeforeItParksRunsItsNextTask) {
  TOwned<TIdSchedulerOfThreadPool> pool(Make<TIdSchedulerOfThreadPool>(nullptr));
  pool->SetPoolSize(1);
  std::atomic<int> stops{0};
  std::atomic<bool> secondRan{false};
  TIdSchedulerOfThreadPool* scheduler = pool.get();
  pool->ThreadClass = [&](TIdTask* ATask, const std::string& AName) -> TIdThreadWithTask* {
    TIdThreadWithTask* thread = MakeCountingThread(ATask, AName);
    thread->OnStopped = [&, scheduler](TIdThread*) {
      if (++stops != 1) return;
      // Back in the pool already: the next connection takes this very thread.
      TIdYarn* yarn = scheduler->AcquireYarn();
      scheduler->StartYarn(yarn, Make<TFuncTask>(yarn, [&] {
        secondRan.store(true);
        return false;
      }));
    };
    return thread;
  };
  pool->Init();
  TIdYarn* yarn = pool->AcquireYarn();
  pool->StartYarn(yarn, Make<TFuncTask>(yarn, [] { return false; }));
  EXPECT_TRUE(WaitUntil([&] { return secondRan.load(); }));
  EXPECT_EQ(GLiveThreads.load(), 1);
  pool.reset();
}

// The yarn's own thread is releasing the yarn (blocked on the ActiveYarns lock that a stopping
// thread holds) while that stopping thread ends the yarn: the yarn is freed once, by its thread.
TEST_F(SchedulerTest, YarnReleasedWhileAStopEndsItIsFreedOnce) {
  auto scheduler = MakeScheduler<TIdSchedulerOfThreadDefault>();
  TIdYarn* yarn = scheduler->AcquireYarn();
  std::atomic<long> tid{0};
  auto* task = Make<TFuncTask>(yarn, [&] {
    tid = vrn::test::CurrentTid();
    return false;
  });
  scheduler->ActiveYarns()->LockList();
  scheduler->StartYarn(yarn, task);
  EXPECT_TRUE(WaitUntil([&] { return task->Finished.load(); }));
  // The thread now waits for the lock to take the yarn off the list.
  EXPECT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::LockWaits()));
  scheduler->TerminateYarn(yarn);
  scheduler->ActiveYarns()->UnlockList();
  scheduler->TerminateAllYarns();
  EXPECT_TRUE(scheduler->ActiveYarns()->IsEmpty());
}

TEST_F(SchedulerTest, ContextJoinsItsListWhileItRunsUnlessRemovedFirst) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed);
    auto scheduler = MakeScheduler<TIdSchedulerOfThreadDefault>();
    TIdContextList list;
    std::atomic<int> countWhileRunning{-1};
    std::vector<std::string> events;
    TIdYarn* yarn = scheduler->AcquireYarn();
    auto* context = Make<TIdContext>(nullptr, yarn, &list);
    EXPECT_EQ(context->Binding(), nullptr);
    context->OnBeforeRun = [&](TIdContext*) { events.push_back("before"); };
    context->OnRun = [&](TIdContext*) {
      events.push_back("run");
      countWhileRunning.store(list.Count());
      return false;
    };
    context->OnAfterRun = [&](TIdContext*) { events.push_back("after"); };
    if (removed) context->RemoveFromList();
    scheduler->StartYarn(yarn, context);
    // A stop that lands before the first pass skips it, as it should: wait for the pass.
    ASSERT_TRUE(WaitUntil([&] { return countWhileRunning.load() != -1; }));
    scheduler->TerminateAllYarns();
    // The context goes with its thread; the list must outlive it.
    ASSERT_TRUE(WaitUntil([] { return GLiveThreads.load() == 0; }));
    EXPECT_EQ(countWhileRunning.load(), removed ? 0 : 1);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"before", "run", "after"}));
  }
}

// A descendant releases first (as a server context does, before it tells the server it is
// gone) and the server may then free the list: the base destructor's release leaves it alone.
TEST_F(SchedulerTest, ContextReleasedEarlyDoesNotTouchItsListAgain) {
  struct TEarlyContext : TIdContext {
    using TIdContext::ReleaseResources;
    using TIdContext::TIdContext;
  };
  auto list = std::make_unique<TIdContextList>();
  auto* context = Make<TEarlyContext>(nullptr, nullptr, list.get());
  list->Add(context);
  context->ReleaseResources();
  EXPECT_EQ(list->Count(), 0);
  list.reset();  // AddressSanitizer reports the use after free if the destructor reaches it
  context->Free();
}

}  // namespace
