/*
 * Checks the thread class, its calls into the main thread, and the events and locks. The test body
 * acts as the main thread: a worker blocked in Synchronize goes on only when the test pumps,
 * through CheckSynchronize, WaitFor, WaitUntil or Free, or when its call is removed from the
 * queue. Workers report through captured locals, which must outlive them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "common/wait_until.h"
#include "rtl/threads.h"

using namespace vrn;

namespace {

// Runs a given function as the thread's body. The body gets the thread as an argument because it
// may start before the caller's own pointer is assigned; the using lines let it, a non-member,
// call Synchronize and Queue.
class TFuncThread : public TThread {
 public:
  explicit TFuncThread(std::function<void(TFuncThread*)> f, bool suspended = false)
      : TThread(suspended), F(std::move(f)) {}
  using TThread::Synchronize;
  using TThread::Queue;
 protected:
  void Execute() override { F(this); }
 private:
  std::function<void(TFuncThread*)> F;
};

}  // namespace

TEST(Threads, SynchronizeRunsOnMainThreadWhilePumping) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> done{false};
  auto* t = Make<TFuncThread>([&](TFuncThread* self) {
    self->Synchronize([&] { ranOnMain = IsMainThread(); });
    done = true;
  });
  uint64_t start = GetTickCount64();
  while (!done && GetTickCount64() - start < 5000) CheckSynchronize(10);
  EXPECT_TRUE(ranOnMain);
  t->Free();
}

TEST(Threads, QueuedCallsRunInOrderAndExceptionsReachSynchronizeCaller) {
  std::vector<int> order;
  std::atomic<bool> caught{false};
  auto* t = Make<TFuncThread>([&](TFuncThread* self) {
    // i is captured by value because a call may run after the loop has moved on. order needs no
    // lock: the pushes run on the main thread, which reads it only after WaitFor.
    for (int i = 0; i < 5; ++i) self->Queue([&order, i] { order.push_back(i); });
    try {
      self->Synchronize([] { throw EConvertError("bad"); });
    } catch (const EConvertError& e) {
      caught = std::string(e.what()) == "bad";
    }
  });
  t->WaitFor();  // pumps while waiting
  EXPECT_TRUE(caught);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  t->Free();
}

TEST(Threads, FreeingFromMainThreadDoesNotDeadlockOnPendingSynchronize) {
  std::atomic<int> calls{0};
  auto* t = Make<TFuncThread>([&](TFuncThread* self) {
    while (!self->Terminated()) {
      self->Synchronize([&] { ++calls; });
      Sleep(1);
    }
  });
  EXPECT_TRUE(test::WaitUntil([&] { return calls.load() >= 1; }));
  t->Free();  // terminates and waits, running the thread's synchronised calls meanwhile
}

TEST(Threads, RemoveQueuedEventsReleasesWaiter) {
  int owner = 0;
  std::atomic<bool> returned{false};
  std::atomic<bool> ran{false};
  auto* t = Make<TFuncThread>([&](TFuncThread*) {
    TThread::Synchronize(&owner, [&] { ran = true; });
    returned = true;
  });
  // Nothing here runs the queued call: only its removal lets the thread go on.
  EXPECT_TRUE(test::WaitUntilNotPumping([&] {
    // Repeated on each poll, since a first removal may come before the thread has queued its call
    // and would then find nothing.
    TThread::RemoveQueuedEvents(&owner);
    return returned.load();
  }));
  EXPECT_FALSE(ran);
  t->Free();
}

TEST(Threads, SuspendedStartFreeOnTerminateAndFatalException) {
  std::atomic<bool> ran{false};
  auto* t = Make<TFuncThread>([&](TFuncThread*) { ran = true; }, true);
  Sleep(10);
  EXPECT_FALSE(ran);
  t->Start();
  t->WaitFor();
  EXPECT_TRUE(ran);
  t->Free();

  auto* bad = Make<TFuncThread>([](TFuncThread*) { throw Exception("inside"); });
  bad->WaitFor();
  EXPECT_TRUE(bad->FatalException() != nullptr);
  bad->Free();

  TEvent gone;
  auto* self = Make<TFuncThread>([&](TFuncThread*) { Sleep(5); }, true);
  // The thread frees itself when it ends, so self must not be touched after Start; the event, not
  // WaitFor, reports the end. Starting suspended lets the flag and the handler be set first.
  self->SetFreeOnTerminate(true);
  self->OnTerminate = [&](TObject*) { gone.SetEvent(); };
  self->Start();
  EXPECT_TRUE(test::WaitUntil([&] { return gone.IsSet(); }));
}

// An OnTerminate handler that raises is kept as the thread's fatal exception unless Execute left
// one first, instead of being lost.
TEST(Threads, AnOnTerminateThatRaisesIsKept) {
  for (bool executeFails : {false, true}) {
    SCOPED_TRACE(executeFails);
    auto* t = Make<TFuncThread>(
        [&](TFuncThread*) {
          if (executeFails) throw Exception("in Execute");
        },
        true);
    t->OnTerminate = [](TObject*) { throw EConvertError("in OnTerminate"); };
    t->Start();
    t->WaitFor();  // runs the synchronised OnTerminate meanwhile
    // Rethrowing a null exception pointer is undefined behaviour, so this must stop the test
    // rather than just record a failure.
    ASSERT_TRUE(t->FatalException() != nullptr);
    try {
      std::rethrow_exception(t->FatalException());
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), executeFails ? "in Execute" : "in OnTerminate");
    }
    t->Free();
  }
}

TEST(Threads, EventAndRecursiveLocks) {
  TEvent auto_(false, false);
  EXPECT_EQ(auto_.WaitFor(10), wrTimeout);
  auto_.SetEvent();
  EXPECT_EQ(auto_.WaitFor(10), wrSignaled);
  EXPECT_EQ(auto_.WaitFor(10), wrTimeout);  // auto reset

  TCriticalSection cs;
  cs.Enter();
  cs.Enter();
  cs.Leave();
  cs.Leave();

  TMultiReadExclusiveWriteSynchronizer rw;
  rw.BeginWrite();
  rw.BeginWrite();  // re-entrant
  rw.BeginRead();   // a writer may read
  rw.EndRead();
  rw.EndWrite();
  rw.EndWrite();
  rw.BeginRead();
  rw.BeginRead();
  EXPECT_TRUE(rw.BeginWrite());  // upgrade by the only reader
  rw.EndWrite();
  rw.EndRead();
  rw.EndRead();

  std::atomic<int> inside{0}, maxInside{0};
  std::vector<TFuncThread*> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(Make<TFuncThread>([&](TFuncThread*) {
      for (int k = 0; k < 200; ++k) {
        rw.BeginWrite();
        // With writers kept apart, now is 1 in every pass; two inside at once could give 2. The
        // compare and the store on maxInside are separate steps, so they rely on the write lock
        // too.
        int now = ++inside;
        if (now > maxInside) maxInside = now;
        --inside;
        rw.EndWrite();
      }
    }));
  // A thread freed before it began skips its body, so let each one finish first.
  for (auto* t : threads) {
    t->WaitFor();
    t->Free();
  }
  EXPECT_EQ(maxInside.load(), 1);
}
