// When a listener that cannot accept (the process out of descriptors, memory or threads) says
// so. A listener tries again every few tens of milliseconds while a shortage lasts, and under
// steady overload each descriptor that is freed gives one accept between two failures: said at
// every failure, or at every failure after an accept, a shortage floods its reader. So a listener
// has one shortage at a time, whatever its causes (it may be short of threads and of descriptors
// by turns): each cause is said once, when it first comes, and while the shortage lasts at most
// one line an interval more names every cause met since, with what it cost: the connections
// that waited to be accepted and those that were accepted only to be closed (no thread or no
// memory for them). A shortage lasts until a whole interval passes without a failed try.
//
// Threads: one per listener, used by the listener's own accepting thread, and by its stop.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace vrn {

// The least time between two reports of one listener's shortage that goes on (ms).
constexpr uint64_t cvrnAcceptShortageInterval = 60000;

// A cause of failed tries: its text as the listener gave it (the failure's class and message,
// say), and the failure itself when the listener kept it. Failures of several texts may be one
// cause: what ran out (memory, whether the accept or the connection's first read found it
// short) is said once.
struct TAcceptShortageCause {
  std::string Text;
  std::exception_ptr Error;
  // What ran out ("memory"), when the listener named it; else the text is the cause.
  std::string Resource;
  const std::string& Key() const { return Resource.empty() ? Text : Resource; }
};

// What a report of a shortage says besides the failure that is reported.
struct TAcceptShortageNews {
  // A report of a shortage that goes on (not the first of a cause).
  bool Again = false;
  // The last report of the shortage, made as the listener stops (TAcceptShortage::Stopped).
  bool Stopped = false;
  // For such a report: the shortage was over before the stop (an interval had passed without a
  // failed try), OverFor ms before it; Elapsed then counts up to its end, not to the stop.
  bool Over = false;
  uint64_t OverFor = 0;
  // The causes of the failed tries since the last such report (or the shortage's beginning),
  // each once, in the order they first came; for a first report, its one cause.
  std::vector<TAcceptShortageCause> Causes;
  // Since the last such report: connections accepted only after a failed try (they waited in
  // the listening socket's queue), and connections accepted and closed at once for want of what
  // serving them takes.
  uint64_t Waited = 0;
  uint64_t Refused = 0;
  // Since the last such report (ms).
  uint64_t Elapsed = 0;
};

class TAcceptShortage {
 public:
  // A try failed at aNow (monotonic ms) for aCause (its text names it: failures of one text have
  // one cause; aError, when given, is kept with it); aRefused: a connection had been accepted
  // and was closed for it, else the connections wait. True when the failure is to be reported
  // now, with what aNews says: the first failure of a shortage, the first of a cause within it,
  // and at most once an interval one that says what the shortage cost since.
  // aResource: what ran out, when the listener knows (failures of one resource are one cause,
  // the first of them its text and error); empty: aCause names it.
  // What it keeps is made before anything changes: when it raises (std::bad_alloc), the shortage
  // is as it was, and the listener counts the try with FailedUnnoted.
  bool Failed(uint64_t aNow, const std::string& aCause, bool aRefused, TAcceptShortageNews& aNews,
              std::exception_ptr aError = nullptr, const std::string& aResource = {});
  // A try failed, and there was no memory to note it with its cause (Failed raised): counted all
  // the same, allocating nothing, and said with the next report that can be made (a shortage it
  // began is said at its next noted failure, as a cause that first comes).
  void FailedUnnoted(uint64_t aNow, bool aRefused) noexcept;
  // The listener stops: true when a shortage was said and what it cost since (connections that
  // waited or were closed unserved) was not said yet, with aNews saying it as a report that goes
  // on (its causes those met since, else those of the shortage; Over when the shortage had ended
  // before the stop). The count starts again.
  bool Stopped(uint64_t aNow, TAcceptShortageNews& aNews);
  // What Stopped would say, changing nothing: for a listener that goes on for others.
  bool Left(uint64_t aNow, TAcceptShortageNews& aNews) const;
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
  // A shortage begins at aNow: counted from there.
  void Begin(uint64_t aNow) noexcept;

  bool FShort = false;
  bool FWaiting = false;
  // The causes said in this shortage, and those met since the last report that goes on.
  std::vector<TAcceptShortageCause> FSaid;
  std::vector<TAcceptShortageCause> FSince;
  uint64_t FLastFailure = 0;
  // The last report of any kind, and the last that said what the shortage cost (or its start).
  uint64_t FLastReport = 0;
  uint64_t FCountedFrom = 0;
  uint64_t FWaited = 0;
  uint64_t FRefused = 0;
};

// The failed tries of every listener in the process so far (TAcceptShortage::Failed calls): what
// shows that a listener has tried again, to whom waits for that.
uint64_t AcceptShortageTries();

}  // namespace vrn
