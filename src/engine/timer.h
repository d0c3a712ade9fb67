// The engine's threads: TvrnIdThread (a loop thread that knows which OS thread runs it and
// whether one of its handlers is running), TvrnTimer (one thread per timer, firing on its own
// thread, queued to the main thread or synchronised with it) and TerminateAndFreeThread, the
// safe way to end and free such a thread, also from inside its own handler.
//
// Calls a thread hands to the main thread go through its call gate: they never run once the
// thread's body has ended or the thread is being freed, and the body does not end while one
// is running. So a handler that frees its own timer never has the timer freed under it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine/locks.h"
#include "engine/ws_types.h"
#include "transport/core/thread.h"

namespace vrn {

class TvrnIdThread : public TIdThread {
 public:
  TvrnIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName = "");
  ~TvrnIdThread() override;
  VRN_CLASSNAME(TvrnIdThread)

  void BeforeDestruction() override;

  // The calling thread is the one that ran this thread's first pass.
  bool IsCurrentThread() const;
  // One of the thread's handlers is running (possibly on the main thread).
  bool IsExecuting() const { return FIsExecuting.load(); }

  // A label its creator may set ("HeartBeat", "WatchDog", ...).
  std::string DebugName;

 protected:
  // Records the running thread's id on the first pass; descendants call it first.
  void Run() override;
  void DoTerminate() override;
  void SetIsExecuting(bool Value) { FIsExecuting.store(Value); }
  // Hand a handler call to the main thread through this thread's call gate.
  void QueueToMain(TThreadMethod Method);
  void SynchronizeWithMain(TThreadMethod Method);

 private:
  // Closes the gate (waiting for a running call) and drops pending calls; idempotent.
  void DropMainThreadCalls();

  std::atomic<TThreadID> FRunThreadID{0};
  std::atomic<bool> FIsExecuting{false};
  std::shared_ptr<TvrnCallGate> FCallGate = std::make_shared<TvrnCallGate>();
};

using TvrnTimerOnException = std::function<void(TObject* Sender, Exception& E)>;

// A timer: one looping thread that, every pass, counts Interval down in 100 ms steps on the
// monotonic clock and then fires OnTimer according to NotifyEvents. It fires from its start
// until it is terminated (Enabled false, TerminateAndFreeThread or Free); a terminated timer
// never fires again. Interval is read once per pass; an Interval of 0 or less fires nothing.
// Exceptions of a pass go to OnException and never end the thread.
//
// Created running by default (Make<TvrnTimer>()), so the first pass counts down the default
// 60000 ms; Make<TvrnTimer>(true) creates it stopped so Interval and the handlers can be set
// first, and Enabled true starts it.
class TvrnTimer : public TvrnIdThread {
 public:
  explicit TvrnTimer(bool ACreateSuspended = false);
  VRN_CLASSNAME(TvrnTimer)

  Integer Interval() const { return FInterval.load(); }
  void SetInterval(Integer Value) { FInterval.store(Value); }
  bool Enabled() const { return FEnabled.load(); }
  // True starts a timer created stopped (a running one is not affected); false terminates it.
  void SetEnabled(bool Value);
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents.store(Value); }

  TNotifyEvent OnTimer;
  TvrnTimerOnException OnException;

 protected:
  void Run() override;
  // Fires OnTimer with IsExecuting set; its exception goes to DoTimerException when OnException
  // is assigned and is raised on otherwise.
  virtual void DoTimer();
  virtual void DoTimerException(Exception& E);

 private:
  std::atomic<Integer> FInterval{60000};
  std::atomic<bool> FEnabled{false};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

// Ends and frees aThread and clears the variable; nothing for nullptr. From another thread,
// while none of its handlers runs, it terminates the thread, waits for it and frees it. From
// the thread itself or from inside one of its handlers it returns at once and the thread frees
// itself when its body ends.
void TerminateAndFreeThread(TvrnIdThread*& aThread);

template <class T>
void TerminateAndFreeThread(T*& aThread) {
  static_assert(std::is_base_of_v<TvrnIdThread, T>, "TerminateAndFreeThread takes a TvrnIdThread");
  TvrnIdThread* thread = aThread;
  aThread = nullptr;
  TerminateAndFreeThread(thread);
}

}  // namespace vrn
