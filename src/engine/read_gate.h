// The gate between a connection's readers and the release of what they read from (a connection's
// message buffers, or the report of its end, after which nothing may be read): the release runs
// only while no reader is inside, at once on the asking thread when none is, otherwise by the
// last reader out. Readers come in from any thread, nested or side by side.
//
// The common case (a reader alone, no release asked) costs one atomic exchange in and one out:
// the gate sits on the per-message read path.
#pragma once

#include <atomic>
#include <cstdint>

namespace vrn {

class TvrnReadGate {
 public:
  // Counts the caller in. False when a release was asked for or runs as it comes in: a caller
  // that must not read after a release reads nothing; one that must read anyway waits with
  // WaitOutRelease. Either way it leaves with Leave.
  bool Enter() {
    const uint64_t before = FState.fetch_add(cOneReader, std::memory_order_acq_rel);
    return (before & (cReleaseAsked | cReleasing)) == 0;
  }
  // Returns once no release runs (a release is short: it takes no lock a reader holds).
  void WaitOutRelease();
  // Counts the caller out; the last reader out runs aRelease when one was asked for while
  // readers were inside.
  template <class F>
  void Leave(F&& aRelease) {
    uint64_t state = cOneReader;
    if (FState.compare_exchange_strong(state, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) [[likely]]
      return;
    if (LeaveAfter(state)) RunRelease(aRelease);
  }
  // aRelease now, on this thread, when no reader is inside; else the last reader out runs it.
  // A release asked for while another one runs with no reader inside is that one's: nothing
  // was read in between.
  template <class F>
  void Release(F&& aRelease) {
    if (TakeRelease()) RunRelease(aRelease);
  }
  // Some reader is inside (or waits to come in).
  bool ReaderInside() const { return FState.load(std::memory_order_acquire) >= cOneReader; }

 private:
  // The exchange on the way out failed (nested or side-by-side readers, or a release asked
  // for): counts the caller out. True when it is the last reader out and a release was asked
  // for: it runs it, marked as running.
  bool LeaveAfter(uint64_t aState);
  // True when the caller is to run the release now, marked as running.
  bool TakeRelease();
  void EndRelease() { FState.fetch_and(~cReleasing, std::memory_order_acq_rel); }
  template <class F>
  void RunRelease(F& aRelease) {
    try {
      aRelease();
    } catch (...) {
      EndRelease();
      throw;
    }
    EndRelease();
  }

  // Bit 0: a release was asked for while readers were inside (the last one out runs it). Bit 1:
  // a release runs now (readers coming in wait it out). From bit 2 up: the readers inside,
  // counting those that wait to come in.
  static constexpr uint64_t cReleaseAsked = 1;
  static constexpr uint64_t cReleasing = 2;
  static constexpr uint64_t cOneReader = 4;
  std::atomic<uint64_t> FState{0};
};

}  // namespace vrn
