/*
 * Runs work on a worker thread in cycles that can be stopped, parked, restarted and terminated
 * from other threads. Execute is the outer loop: it parks while stopped, otherwise calls RunCycle,
 * which prepares, makes the passes, finishes and frees the yarn and data. TIdThreadWithTask
 * forwards those steps to a TIdTask, whose false result stops the thread. FLock guards the shared
 * state, and a change to thoStopped or FParked must be followed by NoteStopState, because the
 * passes test only that mirror. The locked integer and boolean at the end stand apart from the
 * thread.
 */
#include "transport/core/thread.h"

#include <mutex>

namespace vrn {

namespace {
const char* const RSUnnamedThread = "IdThread (unknown)";
const char* const RSThreadTerminateAndWaitFor =
    "Cannot call TerminateAndWaitFor on FreeAndTerminate threads";
}  // namespace

// Rethrows the current exception to sort it by type, so calling it with none in flight ends the
// process. A wrapped exception lives only for the Handler call, so Handler must not keep a
// reference to it. Whatever Handler throws goes on to the caller.
void HandleCurrentException(const std::function<void(Exception&)>& Handler) {
  try {
    throw;
  } catch (Exception& e) {
    Handler(e);
  } catch (std::exception& e) {
    Exception wrapped(e.what());
    Handler(wrapped);
  } catch (...) {
    Exception wrapped("Unknown exception");
    Handler(wrapped);
  }
}

// ---------------------------------------------------------------------------------------------
// TIdTask
// ---------------------------------------------------------------------------------------------

TIdTask::~TIdTask() { FreeAndNil(FData); }

// The flag is set before StartRun, so BeforeRunDone is true even when StartRun throws.
void TIdTask::DoBeforeRun() {
  FBeforeRunDone.store(true);
  StartRun();
}

// ---------------------------------------------------------------------------------------------
// TIdThread
// ---------------------------------------------------------------------------------------------

TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TThread(ACreateSuspended), FLoop(ALoop), FName(AName) {
  FOptions.Include(thoOwnsData);
  if (ACreateSuspended) FOptions.Include(thoStopped);
  NoteStopState();
}

TIdThread::~TIdThread() {
  // The body has ended (BeforeDestruction joined it, or it is freeing itself).
  bool pending;
  {
    std::lock_guard<TCriticalSection> g(FLock);
    pending = FOptions.Contains(thoCleanupPending);
  }
  // Named with its class because the descendants' parts are already destroyed, so no override can
  // run here. It applies when a cycle began and its clean-up never cleared thoCleanupPending.
  if (pending) TIdThread::ReleaseYarnAndData();
  TIdYarn* yarn;
  TObject* data = nullptr;
  {
    std::lock_guard<TCriticalSection> g(FLock);
    // Catches a yarn or data object stored without a cycle to release it, for instance on a thread
    // that never ran. Data without thoOwnsData is left to its owner.
    yarn = FYarn;
    FYarn = nullptr;
    if (FOptions.Contains(thoOwnsData)) {
      data = FData;
      FData = nullptr;
    }
  }
  FreeObject(yarn);
  FreeObject(data);
}

void TIdThread::BeforeDestruction() {
  // Set before anything else so that a Start arriving from now on returns at once instead of
  // clearing thoStopped again.
  FDestroying.store(true);
  {
    std::lock_guard<TCriticalSection> g(FLock);
    FOptions.Include(thoStopped);
    NoteStopState();
  }
  // The platform's Terminate, not ours: a descendant that ignores Terminate requests must
  // still end when it is freed.
  TThread::Terminate();
  TThread::BeforeDestruction();
}

// The caller must hold FLock, since FOptions and FParked are read directly.
bool TIdThread::StoppedLocked() {
  return FDestroying.load() || Terminated() || FOptions.Contains(thoStopped) || FParked ||
         !Started();
}

bool TIdThread::Stopped() {
  // Each pass asks: the flags set under FLock are mirrored in FStopState, so no lock is taken.
  return FDestroying.load() || Terminated() || FStopState.load(std::memory_order_acquire) || !Started();
}

constinit thread_local TIdThread* TIdThread::tlLoopingThread = nullptr;

bool TIdThread::Suspended() {
  std::lock_guard<TCriticalSection> g(FLock);
  return FParked || !Started();
}

// Withdraws a stop request and then launches or wakes the thread. If Stop with smSuspend is
// followed by Start before the thread parks, thoStopped is already clear when Park tests it, and
// Park returns true without waiting.
void TIdThread::Start() {
  if (FDestroying.load()) return;
  std::lock_guard<TCriticalSection> g(FLock);
  if (!StoppedLocked()) return;
  // A terminated thread keeps thoStopped, so waking it cannot make it look runnable.
  if (Terminated()) FOptions.Include(thoStopped);
  else FOptions.Exclude(thoStopped);
  if (Started()) FParked = false;
  NoteStopState();
  if (!Started()) TThread::Start();
  else FWake.notify_all();
}

// Only requests the stop and does not wait: a pass in progress runs to its end. With smSuspend the
// thread parks once RunCycle has returned to Execute. Terminate locks FLock again, which relies on
// the lock being re-entrant.
void TIdThread::Stop() {
  std::lock_guard<TCriticalSection> g(FLock);
  if (StoppedLocked()) return;
  if (StopMode() == smTerminate) Terminate();
  FOptions.Include(thoStopped);
  NoteStopState();
}

void TIdThread::Terminate() {
  std::lock_guard<TCriticalSection> g(FLock);
  FOptions.Include(thoStopped);
  NoteStopState();
  TThread::Terminate();
}

void TIdThread::TerminatedSet() {
  // Taking the lock orders this wake-up after a parking thread's predicate test.
  std::lock_guard<TCriticalSection> g(FLock);
  FWake.notify_all();
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) throw EIdThreadTerminateAndWaitFor(RSThreadTerminateAndWaitFor);
  Terminate();
  // A thread that was never started, or is parked, must get going to reach its end; otherwise
  // WaitFor would have nothing to wait out.
  Start();
  WaitFor();
}

bool TIdThread::FreeOnTerminateWhileRunning() {
  // Testing FBodyDone and setting the free flag under one lock keeps DoTerminate from slipping
  // between them, so exactly one side, the thread or the caller, ends up freeing the object.
  std::lock_guard<TCriticalSection> g(FLock);
  if (!Started() || FBodyDone) return false;
  SetFreeOnTerminate(true);
  return true;
}

void TIdThread::DoTerminate() {
  // From here on the platform decides whether the thread frees itself; see
  // FreeOnTerminateWhileRunning.
  {
    std::lock_guard<TCriticalSection> g(FLock);
    FBodyDone = true;
  }
  TThread::DoTerminate();
}

bool TIdThread::Park() {
  std::unique_lock<TCriticalSection> lk(FLock);
  // Start may have come since Execute saw the stop; then there is nothing to wait for.
  if (!StoppedLocked()) return true;
  if (Terminated()) return false;
  FParked = true;
  NoteStopState();
  // Waits on FParked rather than thoStopped, so a Start followed quickly by another Stop still
  // releases the thread. The next cycle then begins already stopped, and a looping thread makes no
  // pass in it.
  FWake.wait(lk, [&] { return !FParked || Terminated(); });
  // Start has cleared this already, but a wake-up through Terminate has not.
  FParked = false;
  NoteStopState();
  return !Terminated();
}

// Start notifies the same condition, but the predicate sends the thread back to sleep for the
// remaining time. A Stop with smSuspend does not shorten the sleep either.
bool TIdThread::SleepUnlessTerminated(uint32_t Ms) {
  std::unique_lock<TCriticalSection> lk(FLock);
  return !FWake.wait_for(lk, std::chrono::milliseconds(Ms), [&] { return Terminated(); });
}

std::string TIdThread::Name() {
  std::lock_guard<TCriticalSection> g(FLock);
  return FName;
}

void TIdThread::SetName(const std::string& Value) {
  std::lock_guard<TCriticalSection> g(FLock);
  FName = Value;
}

TIdThreadOptions TIdThread::Options() {
  std::lock_guard<TCriticalSection> g(FLock);
  return FOptions;
}

// Replaces the whole set, including thoStopped and thoCleanupPending, so to change one option
// begin from Options(). Clearing thoStopped here does not wake a parked thread; only Start does.
void TIdThread::SetOptions(TIdThreadOptions Value) {
  std::lock_guard<TCriticalSection> g(FLock);
  FOptions = Value;
  NoteStopState();
}

std::string TIdThread::TerminatingException() {
  std::lock_guard<TCriticalSection> g(FLock);
  return FTerminatingException;
}

std::string TIdThread::TerminatingExceptionClass() {
  std::lock_guard<TCriticalSection> g(FLock);
  return FTerminatingExceptionClass;
}

TIdYarn* TIdThread::Yarn() {
  std::lock_guard<TCriticalSection> g(FLock);
  return FYarn;
}

void TIdThread::SetYarn(TIdYarn* Value) {
  std::lock_guard<TCriticalSection> g(FLock);
  FYarn = Value;
}

TObject* TIdThread::Data() {
  std::lock_guard<TCriticalSection> g(FLock);
  return FData;
}

void TIdThread::SetData(TObject* Value) {
  std::lock_guard<TCriticalSection> g(FLock);
  FData = Value;
}

void TIdThread::ReleaseYarnAndData() {
  // Freed outside the lock: a yarn's destructor calls back into its scheduler.
  TIdYarn* yarn;
  {
    std::lock_guard<TCriticalSection> g(FLock);
    // Cleared before anything is freed, so the destructor does not repeat the clean-up.
    FOptions.Exclude(thoCleanupPending);
    yarn = FYarn;
    FYarn = nullptr;
  }
  FreeObject(yarn);
  TObject* data = nullptr;
  {
    std::lock_guard<TCriticalSection> g(FLock);
    // Read only after the yarn is gone, so data that the yarn's destructor stores or detaches is
    // still taken into account.
    if (FOptions.Contains(thoOwnsData)) {
      data = FData;
      FData = nullptr;
    }
  }
  FreeObject(data);
}

void TIdThread::DoExceptionEvent(Exception& AException) {
  if (OnException) OnException(this, AException);
}

void TIdThread::DoStoppedEvent() {
  if (OnStopped) OnStopped(this);
}

void TIdThread::RunCycle() {
  {
    std::lock_guard<TCriticalSection> g(FLock);
    FOptions.Include(thoCleanupPending);
  }
  auto runOnce = [this] {
    try {
      Run();
    } catch (...) {
      bool swallow = false;
      HandleCurrentException([&](Exception& e) { swallow = FilterRunException(e); });
      if (!swallow) {
        // Marks the thread terminated before the exception unwinds, so AfterRun already sees it as
        // ending.
        Terminate();
        throw;
      }
    }
  };
  // try/finally in three layers: AfterRun after the passes, Terminate when anything failed,
  // ReleaseYarnAndData always; a later failure replaces an earlier one.
  std::exception_ptr failure;
  try {
    PrepareRun();
    // Read once per cycle, so SetLoop takes effect at the next one. Without looping a cycle is a
    // single pass, and the yarn and data are released after it.
    if (Loop()) {
      struct TLooping {
        explicit TLooping(TIdThread* aThread) : Previous(tlLoopingThread) { tlLoopingThread = aThread; }
        // Restored before AfterRun runs, so NextPassDue does not count AfterRun as part of this
        // thread's passes.
        ~TLooping() { tlLoopingThread = Previous; }
        TIdThread* Previous;
      } looping(this);
      while (!Stopped()) runOnce();
    } else {
      runOnce();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    AfterRun();
  } catch (...) {
    // If Run throws A and AfterRun then throws B, B is the one rethrown and A is dropped.
    failure = std::current_exception();
  }
  if (failure) Terminate();
  try {
    ReleaseYarnAndData();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// The inner try makes ExecuteFinished run on both ways out. The outer one records the failure, and
// if ExecuteFinished itself throws, its exception is the one reported.
void TIdThread::Execute() {
  std::string name;
  {
    std::lock_guard<TCriticalSection> g(FLock);
    if (FName.empty()) FName = RSUnnamedThread;
    name = FName;
  }
  NameThreadForDebugging(name);
  try {
    try {
      ExecuteStarting();
      while (!Terminated()) {
        if (Stopped()) {
          // Called without FLock and before parking, so the handler may call Start; Park then
          // returns at once.
          DoStoppedEvent();
          if (!Park()) break;
        }
        RunCycle();
      }
    } catch (...) {
      ExecuteFinished();
      throw;
    }
    ExecuteFinished();
  } catch (...) {
    try {
      HandleCurrentException([this](Exception& e) {
        {
          // Stored before the event, so an OnException handler can already read both texts, and
          // the lock is released before the handler runs.
          std::lock_guard<TCriticalSection> g(FLock);
          FTerminatingExceptionClass = e.ClassName();
          FTerminatingException = e.Message();
        }
        DoExceptionEvent(e);
      });
    } catch (...) {
      // A failing exception handler must not take the process down with it.
    }
    // Covers failures that did not pass through RunCycle's own Terminate, such as one in
    // ExecuteStarting.
    Terminate();
  }
}

// ---------------------------------------------------------------------------------------------
// TIdThreadWithTask
// ---------------------------------------------------------------------------------------------

TIdThreadWithTask::TIdThreadWithTask(TIdTask* ATask, const std::string& AName)
    : TIdThread(true, true, AName), FTask(ATask) {}

// Runs before the base destructor, so a yarn still held by the thread outlives the task.
TIdThreadWithTask::~TIdThreadWithTask() { FreeObject(FTask.exchange(nullptr)); }

TIdTask* TIdThreadWithTask::Task() { return FTask.load(std::memory_order_acquire); }

void TIdThreadWithTask::SetTask(TIdTask* Value) {
  TIdTask* old = nullptr;
  {
    std::lock_guard<TCriticalSection> g(FLock);
    // Storing the same task again must not free it.
    if (Value == FTask.load(std::memory_order_relaxed)) return;
    old = FTask.exchange(Value, std::memory_order_acq_rel);
  }
  // Freed after the swap and outside FLock, because a task's destructor also frees its data, which
  // may run code that takes other locks.
  FreeObject(old);
}

void TIdThreadWithTask::AfterRun() {
  if (TIdTask* task = Task()) task->DoAfterRun();
  TIdThread::AfterRun();
}

// The base step comes first here and last in AfterRun, so the task's hooks nest inside the
// thread's.
void TIdThreadWithTask::PrepareRun() {
  TIdThread::PrepareRun();
  if (TIdTask* task = Task()) task->DoBeforeRun();
}

void TIdThreadWithTask::DoExceptionEvent(Exception& AException) {
  TIdThread::DoExceptionEvent(AException);
  if (TIdTask* task = Task()) task->DoException(AException);
}

void TIdThreadWithTask::Run() {
  TIdTask* task = Task();
  // A missing task counts as finished. StopMode then decides whether the thread ends or parks
  // until Start.
  if (!task || !task->DoRun()) Stop();
}

// ---------------------------------------------------------------------------------------------
// Thread-safe values
// ---------------------------------------------------------------------------------------------

Integer TIdThreadSafeInteger::Value() {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  return FValue;
}

void TIdThreadSafeInteger::SetValue(Integer AValue) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FValue = AValue;
}

Integer TIdThreadSafeInteger::Increment(Integer AValue) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  Integer before = FValue;
  // Added as unsigned so that overflow wraps instead of being undefined: 2147483647 plus 1 gives
  // -2147483648.
  FValue = static_cast<Integer>(static_cast<uint32_t>(FValue) + static_cast<uint32_t>(AValue));
  return before;
}

Integer TIdThreadSafeInteger::Decrement(Integer AValue) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  Integer before = FValue;
  // Wraps the other way: -2147483648 minus 1 gives 2147483647. A negative AValue adds.
  FValue = static_cast<Integer>(static_cast<uint32_t>(FValue) - static_cast<uint32_t>(AValue));
  return before;
}

bool TIdThreadSafeBoolean::Value() {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  return FValue;
}

void TIdThreadSafeBoolean::SetValue(bool AValue) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FValue = AValue;
}

// Flips and reads under one lock; a separate Value and SetValue could lose another thread's change
// in between.
bool TIdThreadSafeBoolean::Toggle() {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FValue = !FValue;
  return FValue;
}

}  // namespace vrn
