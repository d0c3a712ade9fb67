#include "engine/read_gate.h"

#include <thread>

namespace vrn {

void TvrnReadGate::WaitOutRelease() {
  while (FState.load(std::memory_order_acquire) & cReleasing) std::this_thread::yield();
}

bool TvrnReadGate::LeaveAfter(uint64_t aState) {
  for (;;) {
    const bool last = aState < 2 * cOneReader;
    uint64_t next = aState - cOneReader;
    bool runs = false;
    if (last && (aState & cReleaseAsked)) {
      // A release running now is older than this reader's read only when the reader read
      // nothing (it did not wait it out): that release covers the ask.
      next &= ~cReleaseAsked;
      if (!(aState & cReleasing)) {
        next |= cReleasing;
        runs = true;
      }
    }
    if (FState.compare_exchange_weak(aState, next, std::memory_order_acq_rel, std::memory_order_relaxed))
      return runs;
  }
}

bool TvrnReadGate::TakeRelease() {
  uint64_t state = FState.load(std::memory_order_acquire);
  for (;;) {
    if (state >= cOneReader) {
      if ((state & cReleaseAsked) ||
          FState.compare_exchange_weak(state, state | cReleaseAsked, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return false;
      continue;
    }
    if (state & cReleasing) return false;
    if (FState.compare_exchange_weak(state, state | cReleasing, std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
}

}  // namespace vrn
