#include "engine/timer.h"

#include <algorithm>

namespace vrn {

namespace {
constexpr uint32_t TimerStepMs = 100;
constexpr int TerminateWaitSteps = 1000;  // of 1 ms each
}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnIdThread
// ---------------------------------------------------------------------------------------------

TvrnIdThread::TvrnIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TIdThread(ACreateSuspended, ALoop, AName) {}

TvrnIdThread::~TvrnIdThread() { DropMainThreadCalls(); }

void TvrnIdThread::BeforeDestruction() {
  // Before the thread is stopped: a thread blocked in a synchronised call is released, and no
  // handler starts on the main thread while the object goes.
  DropMainThreadCalls();
  TIdThread::BeforeDestruction();
}

void TvrnIdThread::DoTerminate() {
  // The body has ended. Close the gate before the platform decides whether the thread frees
  // itself, so a handler running on the main thread (which may ask for that) finishes first.
  DropMainThreadCalls();
  TIdThread::DoTerminate();
}

void TvrnIdThread::DropMainThreadCalls() {
  FCallGate->Close();
  TThread::RemoveQueuedEvents(this);
}

bool TvrnIdThread::IsCurrentThread() const { return FRunThreadID.load() == GetCurrentThreadId(); }

void TvrnIdThread::Run() {
  if (FRunThreadID.load() == 0) FRunThreadID.store(GetCurrentThreadId());
}

void TvrnIdThread::QueueToMain(TThreadMethod Method) { FCallGate->Queue(this, std::move(Method)); }

void TvrnIdThread::SynchronizeWithMain(TThreadMethod Method) {
  FCallGate->Synchronize(this, std::move(Method));
}

// ---------------------------------------------------------------------------------------------
// TvrnTimer
// ---------------------------------------------------------------------------------------------

TvrnTimer::TvrnTimer(bool ACreateSuspended) : TvrnIdThread(ACreateSuspended, true) {}

void TvrnTimer::SetEnabled(bool Value) {
  FEnabled.store(Value);
  if (Value) Start();
  else Terminate();
}

void TvrnTimer::Run() {
  TvrnIdThread::Run();
  try {
    Integer interval = Interval();
    if (interval <= 0) {
      // A timer without an interval is a stopped timer; waiting here keeps the loop from
      // spinning until it is terminated or given an interval.
      SleepUnlessTerminated(TimerStepMs);
      return;
    }
    uint64_t steps = (static_cast<uint64_t>(interval) + TimerStepMs - 1) / TimerStepMs;
    uint64_t due = GetTickCount64() + steps * TimerStepMs;
    for (uint64_t now = GetTickCount64(); now < due; now = GetTickCount64())
      if (!SleepUnlessTerminated(static_cast<uint32_t>(std::min<uint64_t>(TimerStepMs, due - now))))
        return;
    if (Terminated()) return;
    switch (NotifyEvents()) {
      case neNoSync:
        DoTimer();
        break;
      case neAsynchronous:
        QueueToMain([this] { DoTimer(); });
        break;
      case neSynchronous:
        SynchronizeWithMain([this] { DoTimer(); });
        break;
    }
  } catch (...) {
    try {
      HandleCurrentException([this](Exception& e) { DoTimerException(e); });
    } catch (...) {
      // A failing exception handler must not end the timer.
    }
  }
}

void TvrnTimer::DoTimer() {
  if (!OnTimer) return;
  SetIsExecuting(true);
  try {
    OnTimer(this);
  } catch (...) {
    SetIsExecuting(false);
    if (!OnException) throw;
    HandleCurrentException([this](Exception& e) { DoTimerException(e); });
    return;
  }
  SetIsExecuting(false);
}

void TvrnTimer::DoTimerException(Exception& E) {
  if (!OnException) return;
  SetIsExecuting(true);
  try {
    OnException(this, E);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

// ---------------------------------------------------------------------------------------------
// TerminateAndFreeThread
// ---------------------------------------------------------------------------------------------

void TerminateAndFreeThread(TvrnIdThread*& aThread) {
  TvrnIdThread* thread = aThread;
  aThread = nullptr;
  if (!thread) return;
  if (!thread->IsCurrentThread() && !thread->IsExecuting()) {
    if (!thread->Terminated()) {
      thread->Terminate();
      for (int i = 0; i < TerminateWaitSteps && !thread->Terminated(); ++i) Sleep(1);
    }
    thread->Free();
    return;
  }
  // From the thread itself or from inside one of its handlers: the thread cannot be waited for
  // here, so it frees itself when its body ends. Terminate comes first: once the thread frees
  // itself it must not be touched again.
  thread->Terminate();
  if (!thread->FreeOnTerminateWhileRunning() && !thread->IsCurrentThread()) {
    // Its body has already ended, so no handler of it is running any more: free it here.
    thread->Free();
  }
}

}  // namespace vrn
