/*
 * Checks the threading helpers of the engine: calls handed to the main thread, a reentrant lock, a
 * locked list and a gate that can be closed against further calls. Worker threads take the other
 * side of each lock, and their results come back through atomics. The main thread joins a worker
 * only once nothing it waits for still depends on the main thread, as the tests would otherwise
 * hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/wait_until.h"
#include "engine/base_component.h"
#include "engine/locks.h"

using namespace vrn;

TEST(VrnComponentBase, VersionAndStateQueries) {
  auto* c = Make<TvrnComponent_Base>(nullptr);
  EXPECT_EQ(c->Version(), "4.5.0");
  EXPECT_FALSE(c->IsDesigning());
  EXPECT_FALSE(c->IsLoading());
  EXPECT_FALSE(c->IsDestroying());
  c->Free();
}

namespace {
// Hands calls to the main thread the way components do.
struct TNotifyingComponent : TvrnComponent_Base {
  using TvrnComponent_Base::TvrnComponent_Base;
  using TvrnComponent_Base::QueueToMain;
  using TvrnComponent_Base::SynchronizeWithMain;
};
}  // namespace

TEST(VrnComponentBase, CallsHandedToTheMainThreadDieWithTheComponent) {
  auto* c = Make<TNotifyingComponent>(nullptr);
  std::atomic<int> ran{0};
  std::thread worker([&] {
    c->QueueToMain([&] { ++ran; });
    c->QueueToMain([&] { ++ran; });
  });
  // Joined without running the main thread's queue, so both calls are still pending when the
  // component is freed.
  worker.join();
  c->Free();  // pending calls go with it
  vrn::test::PumpFor(20);
  EXPECT_EQ(ran.load(), 0);

  // While the component lives its calls run on the main thread.
  auto* d = Make<TNotifyingComponent>(nullptr);
  // Adding 100 on a wrong thread makes the final check for 1 fail, so it covers both the thread
  // and the number of runs.
  std::thread waiter([&] { d->SynchronizeWithMain([&] { ran += IsMainThread() ? 1 : 100; }); });
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return ran.load() != 0; }));
  waiter.join();
  EXPECT_EQ(ran.load(), 1);
  d->Free();
}

TEST(VrnCriticalSection, ReentrantAndTryAcquire) {
  TvrnCriticalSection cs;
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire());  // already held by the caller
  std::atomic<bool> other{true};
  std::thread t([&] { other = cs.TryAcquire(); });
  t.join();
  EXPECT_FALSE(other.load());
  // Two acquisitions need two releases before another thread can get the lock.
  cs.Release();
  cs.Release();
  std::thread u([&] {
    other = cs.TryAcquire();
    // The lock belongs to the thread that took it, so the release happens here and not after the
    // join.
    if (other) cs.Release();
  });
  u.join();
  EXPECT_TRUE(other.load());
}

TEST(VrnThreadList, DuplicatesModes) {
  TObject a, b;
  TvrnThreadList ignore;
  // Without a mode being set, a second add of the same item is dropped silently.
  ignore.Add(&a);
  ignore.Add(&a);
  EXPECT_EQ(ignore.LockList()->Count(), 1);
  ignore.UnlockList();

  TvrnThreadList accept;
  accept.Duplicates = dupAccept;
  accept.Add(&a);
  accept.AddKey(&a, "key");
  EXPECT_EQ(accept.LockList()->Count(), 2);
  accept.UnlockList();

  TvrnThreadList error;
  error.Duplicates = dupError;
  error.Add(&a);
  try {
    error.Add(&a);
    FAIL() << "duplicate accepted";
  } catch (const EListError& e) {
    EXPECT_EQ(std::string(e.what()),
              Format("List does not allow duplicates ($0%x)", {reinterpret_cast<uintptr_t>(&a)}));
  }
  // The lock was released on the way out: another thread can take it.
  std::atomic<bool> added{false};
  std::thread t([&] {
    error.Add(&b);
    added = true;
  });
  // If the exception had left the list locked, this join would never return.
  t.join();
  EXPECT_TRUE(added);
}

TEST(VrnThreadList, RemoveDeleteAndDeadApi) {
  TObject a, b;
  TvrnThreadList list;
  list.Duplicates = dupAccept;
  EXPECT_TRUE(list.IsEmpty());
  list.Add(&a);
  list.Add(&b);
  list.Add(&a);
  EXPECT_FALSE(list.IsEmpty());
  // Searching from the end takes the last a, so a, b, a becomes a, b.
  list.RemoveItem(&a, FromEnd);
  TList<TObject*>* items = list.LockList();
  ASSERT_EQ(items->Count(), 2);
  EXPECT_EQ((*items)[0], &a);
  EXPECT_EQ((*items)[1], &b);
  list.UnlockList();
  list.Remove(&a);
  EXPECT_THROW(list.Delete(5), EListError);
  // Only b is left, at index 0; the failed Delete(5) before it removed nothing.
  list.DeleteKey(0, "ignored");
  EXPECT_TRUE(list.IsEmpty());

  // Changes made through LockList are seen by IsEmpty once unlocked.
  list.LockList()->Add(&a);
  list.UnlockList();
  EXPECT_FALSE(list.IsEmpty());
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());

  list.SetListType(tdlOnlyDictionary);
  // The list type stays as it was despite the call before.
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  EXPECT_EQ(list.GetValue("anything"), nullptr);
}

TEST(VrnCallGate, ClosedGateRunsNothingAndCloseWaitsForARunningCall) {
  auto gate = std::make_shared<TvrnCallGate>();
  int runs = 0;
  EXPECT_TRUE(gate->Run([&] { ++runs; }));

  // Close from another thread while a call runs on the main thread: it waits for the call.
  std::atomic<bool> closed{false};
  std::atomic<long> tid{0};
  std::thread closer;
  // The closer starts inside the running call, and its thread id shows that it is about to call
  // Close. Once it is parked on a lock, closed must still be false.
  gate->Run([&] {
    closer = std::thread([&] {
      tid = vrn::test::CurrentTid();
      gate->Close();
      closed = true;
    });
    EXPECT_TRUE(vrn::test::WaitUntil([&] { return tid.load() != 0; }));
    EXPECT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::LockWaits()));
    EXPECT_FALSE(closed.load());
  });
  // The join has to wait until Run has returned: inside the call it would deadlock, with Close
  // waiting for the call and the call for Close.
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(gate->IsOpen());
  EXPECT_FALSE(gate->Run([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}
