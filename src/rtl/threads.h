// Threads, the main-thread call queue and the synchronisation objects.
//
// The main thread is the one that ran static initialisation (SetMainThread can name another).
// TThread::Queue and TThread::Synchronize hand calls to it; it runs them in CheckSynchronize.
// A WaitFor on the main thread keeps running them while it waits, so a thread blocked in
// Synchronize cannot deadlock against the main thread that frees it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "rtl/sysutils.h"
#include "rtl/types.h"

namespace vrn {

using TThreadMethod = std::function<void()>;
using TThreadID = pid_t;

void SetMainThread();
bool IsMainThread();
// The calling thread's id: read from the system once per thread, then from a thread-local that
// needs no set-up to reach (the hot paths ask for it several times per message).
namespace detail {
extern constinit thread_local TThreadID tlCurrentThreadId;
TThreadID ReadCurrentThreadId();
}  // namespace detail
inline TThreadID GetCurrentThreadId() {
  const TThreadID id = detail::tlCurrentThreadId;
  return id != 0 ? id : detail::ReadCurrentThreadId();
}
TThreadID MainThreadID();

// Runs the calls queued for the main thread, in order; waits up to TimeoutMs for the first one.
// Main thread only. An exception from a queued (not synchronised) call propagates to the caller.
// Returns true when at least one call ran.
bool CheckSynchronize(int TimeoutMs = 0);
// Wakes a main thread waiting in CheckSynchronize.
void WakeMainThread();

enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// A thread of execution. Construct with Make<T>(suspended, ...) so that an unsuspended thread
// starts only once construction is complete; free with Free(), which terminates and joins it
// first. FreeOnTerminate threads delete themselves when Execute returns.
class TThread : public TObject {
 public:
  explicit TThread(bool CreateSuspended = false);
  ~TThread() override;
  VRN_CLASSNAME(TThread)

  void AfterConstruction() override;
  void BeforeDestruction() override;

  void Start();
  void Terminate();
  // Waits for Execute to end (pumping main-thread calls when on the main thread); returns
  // ReturnValue. Raises EThread for a FreeOnTerminate thread.
  int WaitFor();

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Started() const { return FStarted.load(std::memory_order_acquire); }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  bool Suspended() const { return !Started(); }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate.store(Value); }
  TThreadID ThreadID() const { return FThreadID.load(); }
  TThreadPriority Priority() const { return FPriority; }
  void SetPriority(TThreadPriority Value) { FPriority = Value; }
  int ReturnValue() const { return FReturnValue; }
  std::exception_ptr FatalException() const { return FFatalException; }
  // The thread's name; the kernel keeps its first 15 bytes.
  const std::string& ThreadName() const { return FThreadName; }
  void SetThreadName(const std::string& Name);

  TNotifyEvent OnTerminate;

  // Runs Method on the main thread without waiting (at once when called there).
  static void Queue(const void* Owner, TThreadMethod Method);
  // Runs Method on the main thread and waits; Method's exception is raised in the caller.
  // A call dropped by RemoveQueuedEvents returns without running.
  static void Synchronize(const void* Owner, TThreadMethod Method);
  // Drops Owner's pending calls, releasing a waiting Synchronize.
  static void RemoveQueuedEvents(const void* Owner);
  // Owner's calls waiting for the main thread (queued and synchronised alike).
  static size_t QueuedEventCount(const void* Owner);
  static void NameThreadForDebugging(const std::string& Name);
  // The TThread running the calling code, or nullptr on a thread that is not one.
  static TThread* CurrentThread();
  static void Sleep(uint32_t Ms) { vrn::Sleep(Ms); }
  static constexpr size_t DefaultStackSize = 1024 * 1024;

 protected:
  virtual void Execute() = 0;
  // Runs on the thread after Execute; raises OnTerminate on the main thread.
  virtual void DoTerminate();
  // Called by Terminate after the flag is set; wake anything Execute waits on.
  virtual void TerminatedSet() {}
  void SetReturnValue(int Value) { FReturnValue = Value; }
  void Queue(TThreadMethod Method) { Queue(this, std::move(Method)); }
  void Synchronize(TThreadMethod Method) { Synchronize(this, std::move(Method)); }

 private:
  static void* ThreadProc(void* Arg);
  void Run();

  pthread_t FHandle{};
  bool FCreateSuspended;
  bool FJoined = false;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<TThreadID> FThreadID{0};
  TThreadPriority FPriority = tpNormal;
  int FReturnValue = 0;
  std::exception_ptr FFatalException;
  std::string FThreadName;
  std::mutex FFinishLock;
  std::condition_variable FFinishCond;
};

// A thread running a function, for short jobs.
class TAnonymousThread : public TThread {
 public:
  explicit TAnonymousThread(TThreadMethod Proc) : TThread(true), FProc(std::move(Proc)) {}
  VRN_CLASSNAME(TAnonymousThread)

 protected:
  void Execute() override { FProc(); }

 private:
  TThreadMethod FProc;
};

// A plain lock (not re-entrant) that costs one atomic operation to take and one to let go of
// while nobody waits for it: the hot paths take a few per message, and the system's mutex
// costs several times that. Its word says free (0), held (1) or held with sleepers (2), who
// sleep on the word itself. Usable with std::lock_guard and std::unique_lock.
class TLightMutex {
 public:
  TLightMutex() = default;
  TLightMutex(const TLightMutex&) = delete;
  TLightMutex& operator=(const TLightMutex&) = delete;
  void lock() {
    uint32_t free = 0;
    if (!FState.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
      LockContended();
  }
  bool try_lock() {
    uint32_t free = 0;
    return FState.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (FState.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

 private:
  void LockContended();
  void WakeOne();
  std::atomic<uint32_t> FState{0};
};

// A recursive lock, as a Windows critical section is. Usable with std::lock_guard.
class TCriticalSection : public TObject {
 public:
  VRN_CLASSNAME(TCriticalSection)
  void Enter() { lock(); }
  void Leave() { unlock(); }
  void Acquire() { lock(); }
  void Release() { unlock(); }
  bool TryEnter() { return try_lock(); }
  void lock() {
    const TThreadID self = GetCurrentThreadId();
    if (FOwner.load(std::memory_order_relaxed) == self) {
      ++FDepth;
      return;
    }
    FMutex.lock();
    FOwner.store(self, std::memory_order_relaxed);
    FDepth = 1;
  }
  bool try_lock() {
    const TThreadID self = GetCurrentThreadId();
    if (FOwner.load(std::memory_order_relaxed) == self) {
      ++FDepth;
      return true;
    }
    if (!FMutex.try_lock()) return false;
    FOwner.store(self, std::memory_order_relaxed);
    FDepth = 1;
    return true;
  }
  void unlock() {
    if (--FDepth != 0) return;
    FOwner.store(0, std::memory_order_relaxed);
    FMutex.unlock();
  }

 private:
  TLightMutex FMutex;
  // The holder (0: none) and how often it holds the lock; only the holder finds its own id
  // there, and only it touches the depth.
  std::atomic<TThreadID> FOwner{0};
  uint32_t FDepth = 0;
};

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// A manual- or auto-reset event.
class TEvent : public TObject {
 public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false)
      : FManualReset(ManualReset), FSignaled(InitialState) {}
  VRN_CLASSNAME(TEvent)
  void SetEvent();
  void ResetEvent();
  // Waits up to Timeout ms (INFINITE for no limit).
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);
  bool IsSet();

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
};

using TSimpleEvent = TEvent;

// Many readers or one writer. The write side is re-entrant and may be taken by a thread that
// holds the read side; a thread holding the read side may take it again.
class TMultiReadExclusiveWriteSynchronizer : public TObject {
 public:
  VRN_CLASSNAME(TMultiReadExclusiveWriteSynchronizer)
  void BeginRead();
  void EndRead();
  // Returns false when another writer held the lock since this thread last asked for it.
  bool BeginWrite();
  void EndWrite();

 private:
  int& MyReads();
  std::mutex FMutex;
  std::condition_variable FCond;
  int FReaders = 0;
  int FWaitingWriters = 0;
  TThreadID FWriter = 0;
  int FWriteDepth = 0;
  uint64_t FWriteGeneration = 0;
};

}  // namespace vrn
