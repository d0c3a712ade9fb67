// When a listener that cannot accept (the process out of descriptors, memory or threads) says
// so. A listener tries again every few tens of milliseconds while a shortage lasts, and under
// steady overload each descriptor that is freed gives one accept between two failures: said at
// every failure, or at every failure after an accept, a shortage floods its reader. So it is said
// once when it begins, and while it lasts at most once an interval more, with what it cost since:
// the connections that waited to be accepted and those that were accepted only to be closed (no
// thread for them). A shortage lasts until a whole interval passes without a failed try; a
// failure with another cause than the one last said begins a new shortage.
//
// Threads: one per listener, used by the listener's own accepting thread only.
#pragma once

#include <cstdint>
#include <string>

namespace vrn {

// The least time between two reports of one listener's shortage (ms).
constexpr uint64_t cvrnAcceptShortageInterval = 60000;

// What a report of a shortage says besides its cause.
struct TAcceptShortageNews {
  // A report of a shortage that goes on (not its first).
  bool Again = false;
  // Since the last report: connections accepted only after a failed try (they waited in the
  // listening socket's queue), and connections accepted and closed at once for want of what
  // serving them takes.
  uint64_t Waited = 0;
  uint64_t Refused = 0;
  // Since the last report (ms).
  uint64_t Elapsed = 0;
};

class TAcceptShortage {
 public:
  // A try failed at aNow (monotonic ms) for aCause (its exception's class and text); aRefused:
  // a connection had been accepted and was closed for it, else the connections wait. True when
  // the failure is to be reported now, with what aNews says.
  bool Failed(uint64_t aNow, const std::string& aCause, bool aRefused, TAcceptShortageNews& aNews);
  // A connection was accepted and is served; it waited when a try failed since the listener
  // last found nobody waiting (see Drained).
  void Accepted() {
    if (FWaiting) ++FWaited;
  }
  // The listener found nobody waiting: connections accepted later did not wait.
  void Drained() { FWaiting = false; }
  // A try failed since the listener last found nobody waiting.
  bool Waiting() const { return FWaiting; }

 private:
  bool FShort = false;
  bool FWaiting = false;
  std::string FCause;
  uint64_t FLastFailure = 0;
  uint64_t FLastReport = 0;
  uint64_t FWaited = 0;
  uint64_t FRefused = 0;
};

// The failed tries of every listener in the process so far (TAcceptShortage::Failed calls): what
// shows that a listener has tried again, to whom waits for that.
uint64_t AcceptShortageTries();

}  // namespace vrn
