/*
 * Counts the calls running inside the gate under FLock, runs each one outside that lock, and lets
 * Close shut the gate and wait on FIdle for the count to reach zero.
 */
#include "engine/locks.h"

#include "engine/pack_helpers.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TvrnCallGate
// ---------------------------------------------------------------------------------------------

bool TvrnCallGate::Run(const TThreadMethod& Method) {
  {
    // The test and the increment share one hold of the lock, so Close either stops this call or
    // finds it counted.
    std::lock_guard<std::mutex> g(FLock);
    if (!FOpen) return false;
    ++FRunning;
  }
  struct TLeave {
    TvrnCallGate* Gate;
    // Runs even when Method throws; a count left too high would keep Close waiting for ever.
    ~TLeave() {
      std::lock_guard<std::mutex> g(Gate->FLock);
      if (--Gate->FRunning == 0) Gate->FIdle.notify_all();
    }
  } leave{this};
  Method();
  return true;
}

void TvrnCallGate::Queue(const void* Owner, TThreadMethod Method) {
  QueueToMainThread(Owner, [gate = shared_from_this(), m = std::move(Method)] { gate->Run(m); });
}

void TvrnCallGate::Synchronize(const void* Owner, TThreadMethod Method) {
  SynchronizeWithMainThread(Owner,
                            [gate = shared_from_this(), m = std::move(Method)] { gate->Run(m); });
}

void TvrnCallGate::Close() {
  std::unique_lock<std::mutex> lk(FLock);
  FOpen = false;
  if (!IsMainThread()) FIdle.wait(lk, [&] { return FRunning == 0; });
}

bool TvrnCallGate::IsOpen() {
  std::lock_guard<std::mutex> g(FLock);
  return FOpen;
}

}  // namespace vrn
