// The transport's execution model: tasks run in passes, yarns (execution slots), the named
// worker thread that runs its work in cycles and can be stopped, parked and restarted, the
// thread that runs a task, and the thread-safe values and lists that servers and schedulers
// share.
//
// Lock order: a thread's Lock is a leaf. It is never held while a yarn or data object is freed
// (a yarn's destructor calls back into its scheduler, which takes its own list locks and then
// this thread's Lock) nor while OnStopped or OnException run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>

#include "rtl/classes.h"
#include "rtl/threads.h"
#include "transport/core/exceptions.h"

namespace vrn {

VRN_EXCEPTION(EIdThreadException, EIdException)
VRN_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException)

// Calls Handler with the exception being handled, seen as an Exception: ours keep their class,
// other std::exceptions and foreign throws are wrapped. Call only inside a catch block.
void HandleCurrentException(const std::function<void(Exception&)>& Handler);

// An execution slot on which a scheduler runs one task. Schedulers derive their yarns from it.
class TIdYarn : public TObject {
 public:
  VRN_CLASSNAME(TIdYarn)
};

// A piece of work run in passes on a yarn: before-run, passes while RunPass says go on,
// after-run, and an error hook. The task owns Data.
class TIdTask : public TObject {
 public:
  explicit TIdTask(TIdYarn* AYarn) : FYarn(AYarn) {}
  ~TIdTask() override;
  VRN_CLASSNAME(TIdTask)

  TIdYarn* Yarn() const { return FYarn; }
  // Owned: freed with the task. Storing does not free the previous object, so protocol code
  // detaches its object by storing nullptr.
  TObject* Data() const { return FData; }
  void SetData(TObject* Value) { FData = Value; }
  bool BeforeRunDone() const { return FBeforeRunDone.load(); }

  void DoBeforeRun();
  bool DoRun() { return RunPass(); }
  void DoAfterRun() { FinishRun(); }
  void DoException(Exception& AException) { HandleRunError(AException); }

 protected:
  virtual void FinishRun() {}
  virtual void StartRun() {}
  // One pass; true to go on.
  virtual bool RunPass() = 0;
  virtual void HandleRunError(Exception& AException) { (void)AException; }

 private:
  TIdYarn* FYarn;
  TObject* FData = nullptr;
  std::atomic<bool> FBeforeRunDone{false};
};

enum TIdThreadStopMode : uint8_t { smTerminate, smSuspend };
enum TIdThreadOption : uint8_t { thoStopped, thoCleanupPending, thoOwnsData };
using TIdThreadOptions = TSet<TIdThreadOption>;

class TIdThread;
using TIdExceptionThreadEvent = std::function<void(TIdThread* AThread, Exception& AException)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* AThread)>;

// A named worker thread that runs Run in cycles (PrepareRun, passes, AfterRun, then the yarn
// and data are released). Stop ends it (smTerminate) or parks it until the next Start
// (smSuspend); parking is a wait on a condition, so a Start that comes before the thread has
// parked is never lost. Exceptions never leave the thread body: they end the thread (unless
// FilterRunException swallows them) and reach OnException.
//
// Make with Make<T>(...): a thread created running starts once construction is complete.
// Free with Free(), which terminates, wakes and joins it first. The thread owns its Yarn and,
// while thoOwnsData is set, its Data.
class TIdThread : public TThread {
 public:
  TIdThread(bool ACreateSuspended = true, bool ALoop = true, const std::string& AName = "");
  ~TIdThread() override;
  VRN_CLASSNAME(TIdThread)

  void BeforeDestruction() override;

  // Starts a thread created suspended or resumes a parked one; nothing when not Stopped.
  // A terminated thread is only woken so that it can end.
  virtual void Start();
  virtual void Stop();
  virtual void Terminate();
  // Raises EIdThreadTerminateAndWaitFor for a thread that frees itself.
  virtual void TerminateAndWaitFor();

  // Being destroyed, terminated, stopped, or suspended (not started yet, or parked).
  bool Stopped();
  // For a pass that could go on with more work of its own instead of returning: true when the
  // calling thread is a looping thread inside its passes and would begin another one now.
  static bool NextPassDue() {
    TIdThread* thread = tlLoopingThread;
    return thread && !thread->Stopped();
  }
  bool Suspended();

  bool Loop() const { return FLoop.load(); }
  void SetLoop(bool Value) { FLoop.store(Value); }
  std::string Name();
  void SetName(const std::string& Value);
  TIdThreadStopMode StopMode() const { return FStopMode.load(); }
  void SetStopMode(TIdThreadStopMode Value) { FStopMode.store(Value); }
  TIdThreadOptions Options();
  void SetOptions(TIdThreadOptions Value);
  // Message and class name of the exception that ended Execute; empty until then.
  std::string TerminatingException();
  std::string TerminatingExceptionClass();
  // Owned; freed at the end of each cycle and by the destructor. Storing does not free.
  TIdYarn* Yarn();
  void SetYarn(TIdYarn* Value);
  // Freed at the end of each cycle (and by the destructor) while thoOwnsData is set.
  TObject* Data();
  void SetData(TObject* Value);

  // Makes a thread whose body is still running free itself when the body ends. Returns false,
  // changing nothing, when the body has ended or never ran: the caller frees the thread then.
  bool FreeOnTerminateWhileRunning();

  using TThread::Synchronize;

  TIdExceptionThreadEvent OnException;
  TIdNotifyThreadEvent OnStopped;

 protected:
  void Execute() final;
  void TerminatedSet() override;
  void DoTerminate() override;

  // Run at the end of every cycle, also when the cycle ended by an exception.
  virtual void AfterRun() {}
  // Run once when Execute leaves its main loop, also on the way out of an exception.
  virtual void ExecuteFinished() {}
  // Run once at the start of Execute, after the thread was named.
  virtual void ExecuteStarting() {}
  // Run at the start of every cycle, before the first Run.
  virtual void PrepareRun() {}
  // End-of-cycle clean-up: frees the yarn and, with thoOwnsData, the data.
  virtual void ReleaseYarnAndData();
  virtual void DoExceptionEvent(Exception& AException);
  virtual void DoStoppedEvent();
  // True swallows an exception raised by Run and the cycle goes on; false ends the thread.
  virtual bool FilterRunException(Exception& AException) {
    (void)AException;
    return false;
  }
  // One pass of the thread's work.
  virtual void Run() = 0;

  // Sleeps up to Ms milliseconds; returns false at once when the thread is terminated.
  bool SleepUnlessTerminated(uint32_t Ms);

  TCriticalSection FLock;

 private:
  void RunCycle();
  // Under FLock: stays parked until Start or Terminate. Returns false when terminated.
  bool Park();
  bool StoppedLocked();

  // The looping thread whose passes run on this thread, while they do.
  static constinit thread_local TIdThread* tlLoopingThread;
  // Under FLock, after FOptions or FParked changed: what Stopped reads without the lock.
  void NoteStopState() { FStopState.store(FOptions.Contains(thoStopped) || FParked, std::memory_order_release); }

  std::condition_variable_any FWake;
  std::atomic<bool> FLoop;
  std::atomic<TIdThreadStopMode> FStopMode{smTerminate};
  std::atomic<bool> FDestroying{false};
  // thoStopped or parked, as last set under FLock: a pass's stop test takes no lock.
  std::atomic<bool> FStopState{false};
  // Guarded by FLock:
  TIdThreadOptions FOptions;
  bool FParked = false;
  bool FBodyDone = false;
  std::string FName;
  std::string FTerminatingException;
  std::string FTerminatingExceptionClass;
  TIdYarn* FYarn = nullptr;
  TObject* FData = nullptr;
};

// The thread that runs a task: the yarn thread of the thread schedulers. It owns its task.
class TIdThreadWithTask : public TIdThread {
 public:
  // Created suspended and looping; ATask may be nil and given later through SetTask.
  explicit TIdThreadWithTask(TIdTask* ATask = nullptr, const std::string& AName = "");
  ~TIdThreadWithTask() override;
  VRN_CLASSNAME(TIdThreadWithTask)

  TIdTask* Task();
  // Frees the previous task (when different) before storing the new one.
  void SetTask(TIdTask* Value);

 protected:
  void AfterRun() override;
  void PrepareRun() override;
  void DoExceptionEvent(Exception& AException) override;
  void Run() override;

 private:
  // Written under FLock; read without it by each pass.
  std::atomic<TIdTask*> FTask{nullptr};
};

// ---------------------------------------------------------------------------------------------
// Thread-safe values and lists. Every operation holds the object's lock for its own duration.
// ---------------------------------------------------------------------------------------------

class TIdThreadSafe : public TObject {
 public:
  VRN_CLASSNAME(TIdThreadSafe)
  void Lock() { FCriticalSection.Enter(); }
  void Unlock() { FCriticalSection.Leave(); }

 protected:
  TCriticalSection FCriticalSection;
};

class TIdThreadSafeInteger : public TIdThreadSafe {
 public:
  VRN_CLASSNAME(TIdThreadSafeInteger)
  Integer Value();
  void SetValue(Integer AValue);
  // All four return the value before the change.
  Integer Increment() { return Increment(1); }
  Integer Increment(Integer AValue);
  Integer Decrement() { return Decrement(1); }
  Integer Decrement(Integer AValue);

 private:
  Integer FValue = 0;
};

class TIdThreadSafeBoolean : public TIdThreadSafe {
 public:
  VRN_CLASSNAME(TIdThreadSafeBoolean)
  bool Value();
  void SetValue(bool AValue);
  // Inverts the value and returns the new one.
  bool Toggle();

 private:
  bool FValue = false;
};

// A locked list of T pointers. Callers that need several operations to be atomic hold
// LockList/UnlockList around them (the lock is re-entrant).
template <class T>
class TIdThreadSafeList : public TThreadList<T*> {
 public:
  virtual ~TIdThreadSafeList() = default;

  // True when Count < AValue.
  bool IsCountLessThan(Cardinal AValue) {
    return static_cast<Cardinal>(this->Count()) < AValue;
  }
  // The same for a list that may be absent: an absent list counts as empty.
  static bool IsCountLessThan(TIdThreadSafeList* AList, Cardinal AValue) {
    return !AList || AList->IsCountLessThan(AValue);
  }
  bool IsEmpty() { return IsCountLessThan(1); }
  // Removes and returns the last item; nullptr when empty.
  T* Pop() {
    TList<T*>* list = this->LockList();
    T* item = nullptr;
    if (list->Count() > 0) {
      item = list->Last();
      list->Delete(list->Count() - 1);
    }
    this->UnlockList();
    return item;
  }
  // Removes and returns the first item; nullptr when empty.
  T* Pull() {
    TList<T*>* list = this->LockList();
    T* item = nullptr;
    if (list->Count() > 0) {
      item = list->First();
      list->Delete(0);
    }
    this->UnlockList();
    return item;
  }
  // Replaces the content with AList's items, in order.
  void Assign(const TList<T*>& AList) {
    TList<T*>* list = this->LockList();
    list->Clear();
    list->SetCapacity(AList.Capacity());
    for (T* item : AList) list->Add(item);
    this->UnlockList();
  }
  void Assign(TThreadList<T*>& AThreadList) {
    TList<T*>* source = AThreadList.LockList();
    try {
      Assign(*source);
    } catch (...) {
      AThreadList.UnlockList();
      throw;
    }
    AThreadList.UnlockList();
  }
};

// A locked list that may own its items.
template <class T>
class TIdThreadSafeObjectList : public TIdThreadSafeList<T> {
 public:
  ~TIdThreadSafeObjectList() override {
    if (OwnsObjects) ClearAndFree();
  }
  // Frees every item from the first to the last, then empties the list.
  void ClearAndFree() {
    TList<T*>* list = this->LockList();
    std::vector<T*> items;
    items.swap(list->Vector());
    for (T* item : items) {
      if constexpr (std::is_base_of_v<TObject, T>) FreeObject(item);
      else delete item;
    }
    this->UnlockList();
  }
  bool OwnsObjects = false;
};

}  // namespace vrn
