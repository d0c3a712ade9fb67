// Schedulers decide on what a server runs each accepted connection: they hand out yarns
// (execution slots), start a task on a yarn, end yarns, and wait on server stop until no yarn is
// left. TIdSchedulerOfThreadDefault gives every connection a thread of its own; the pool
// scheduler keeps finished threads parked for the next connection. A server owns an implicit
// scheduler or references an assigned one.
//
// TIdContext is the task a TCP server schedules for one connection: it owns the connection and
// its Data, joins and leaves the server's context list, and turns the task hooks into events.
//
// Ownership: a yarn thread owns its yarn and its task; a yarn only points at its thread. Locks:
// the pool lock may be taken under the ActiveYarns lock (ending a yarn that never ran returns
// its thread to the pool), never the other way round.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "rtl/threads.h"
#include "transport/core/base_component.h"
#include "transport/core/thread.h"

namespace vrn {

class TIdContext;
class TIdSocketHandle;
class TIdTCPConnection;

constexpr const char* RSchedMaxThreadEx = "The maximum number of threads for this scheduler is exceeded.";
constexpr const char* RSThreadSchedulerThreadRequired = "Thread must be specified for the scheduler.";

using TIdYarnList = TIdThreadSafeObjectList<TIdYarn>;

// Sleeps AMs milliseconds; on the main thread it runs queued main-thread calls meanwhile, so a
// connection thread that synchronises with the main thread can still end while the main thread
// waits for it.
void SleepServingMainThread(uint32_t AMs);

// Holds a locked list for the current scope.
template <class T>
class TIdListLock {
 public:
  explicit TIdListLock(TIdThreadSafeList<T>* AList) : FList(AList), FItems(AList->LockList()) {}
  ~TIdListLock() { FList->UnlockList(); }
  TIdListLock(const TIdListLock&) = delete;
  TIdListLock& operator=(const TIdListLock&) = delete;
  TList<T*>* operator->() const { return FItems; }
  TList<T*>& operator*() const { return *FItems; }

 private:
  TIdThreadSafeList<T>* FList;
  TList<T*>* FItems;
};

class TIdScheduler : public TIdBaseComponent {
 public:
  explicit TIdScheduler(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TIdScheduler() override;
  VRN_CLASSNAME(TIdScheduler)

  // A yarn for one connection, listed in ActiveYarns until it is released.
  virtual TIdYarn* AcquireYarn() = 0;
  // Prepares the scheduler; a server calls it before it listens.
  virtual void Init() {}
  // Takes AYarn off ActiveYarns. Called by the yarn's destructor.
  virtual void ReleaseYarn(TIdYarn* AYarn);
  // Runs ATask on AYarn. The yarn takes ATask over even when starting fails.
  virtual void StartYarn(TIdYarn* AYarn, TIdTask* ATask) = 0;
  // Ends AYarn: frees one that never ran (or whose thread is parked), else asks it to stop once
  // its task has begun to run.
  virtual void TerminateYarn(TIdYarn* AYarn) = 0;
  // Returns once every yarn has been released (no time limit), ending the active ones every
  // 500 ms meanwhile. On the main thread queued main-thread calls keep running while it waits.
  virtual void TerminateAllYarns();

  TIdYarnList* ActiveYarns() const { return FActiveYarns.get(); }

 protected:
  void PrepareComponent() override;

  // Counts releases under way: a yarn leaves ActiveYarns before its release has finished with
  // the scheduler, and TerminateAllYarns must not return before then.
  class TReleaseGuard {
   public:
    explicit TReleaseGuard(TIdScheduler* AScheduler) : FScheduler(AScheduler) { FScheduler->FReleasing.fetch_add(1); }
    ~TReleaseGuard() { FScheduler->FReleasing.fetch_sub(1); }
    TReleaseGuard(const TReleaseGuard&) = delete;
    TReleaseGuard& operator=(const TReleaseGuard&) = delete;

   private:
    TIdScheduler* FScheduler;
  };

 private:
  std::unique_ptr<TIdYarnList> FActiveYarns;
  std::atomic<int> FReleasing{0};
};

class TIdSchedulerOfThread;

// A yarn that is a thread. The thread owns the yarn; the yarn's destructor releases it to its
// scheduler.
class TIdYarnOfThread : public TIdYarn {
 public:
  // Stores both and makes the yarn AThread's Yarn.
  TIdYarnOfThread(TIdSchedulerOfThread* AScheduler, TIdThreadWithTask* AThread);
  ~TIdYarnOfThread() override;
  VRN_CLASSNAME(TIdYarnOfThread)

  TIdSchedulerOfThread* Scheduler() const { return FScheduler; }
  // Not owned. Cleared, under the ActiveYarns lock, when the yarn is released.
  TIdThreadWithTask* Thread() const { return FThread.load(); }

 private:
  friend class TIdSchedulerOfThread;
  TIdSchedulerOfThread* FScheduler;
  std::atomic<TIdThreadWithTask*> FThread;
  std::atomic<bool> FStarted{false};
};

// Makes a yarn thread: created suspended and looping, without a task.
using TIdThreadWithTaskClass = std::function<TIdThreadWithTask*(TIdTask* ATask, const std::string& AName)>;

// Base of the schedulers whose yarns are threads.
class TIdSchedulerOfThread : public TIdScheduler {
 public:
  explicit TIdSchedulerOfThread(TComponent* AOwner = nullptr) : TIdScheduler(AOwner) {}
  VRN_CLASSNAME(TIdSchedulerOfThread)
  // Waits for every yarn before the scheduler goes.
  void BeforeDestruction() override;

  void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
  void TerminateYarn(TIdYarn* AYarn) override;
  // A new suspended thread named "<Name> User". Raises EIdSchedulerMaxThreadsExceeded when
  // MaxThreads is set and more than MaxThreads yarns are active.
  virtual TIdThreadWithTask* NewThread();
  // EIdException "Thread must be specified for the scheduler." for nil.
  TIdYarnOfThread* NewYarn(TIdThreadWithTask* AThread);

  // 0: no limit. A new thread is refused only once more than MaxThreads yarns are active, so
  // up to MaxThreads + 1 may be active at once.
  Integer MaxThreads() const { return FMaxThreads; }
  void SetMaxThreads(Integer AValue) { FMaxThreads = AValue; }
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority AValue) { FThreadPriority = AValue; }

  TIdThreadWithTaskClass ThreadClass;

 protected:
  void PrepareComponent() override;

  // Takes AYarn's thread off it and AYarn off ActiveYarns in one step, so that a concurrent
  // TerminateYarn either sees the yarn with its thread or not at all. Returns the thread
  // (nil when it had none) with its Yarn reference cleared.
  TIdThreadWithTask* DetachYarn(TIdYarn* AYarn);
  // Ends a thread that no yarn uses any more: on its own thread it frees itself when its body
  // returns; otherwise it is terminated, woken, waited for and freed here.
  static void DisposeThread(TIdThreadWithTask* AThread);

 private:
  Integer FMaxThreads = 0;
  TThreadPriority FThreadPriority = tpNormal;
};

// One new thread per connection; the thread ends (and frees itself) with its connection.
class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
 public:
  explicit TIdSchedulerOfThreadDefault(TComponent* AOwner = nullptr) : TIdSchedulerOfThread(AOwner) {}
  VRN_CLASSNAME(TIdSchedulerOfThreadDefault)

  TIdYarn* AcquireYarn() override;
  void ReleaseYarn(TIdYarn* AYarn) override;
};

// Threads kept in a pool: a finished connection parks its thread (with its last task) until
// the next connection takes it; beyond PoolSize released threads end.
class TIdSchedulerOfThreadPool : public TIdSchedulerOfThread {
 public:
  explicit TIdSchedulerOfThreadPool(TComponent* AOwner = nullptr) : TIdSchedulerOfThread(AOwner) {}
  ~TIdSchedulerOfThreadPool() override;
  VRN_CLASSNAME(TIdSchedulerOfThreadPool)

  TIdYarn* AcquireYarn() override;
  // Fills the pool with PoolSize threads.
  void Init() override;
  void ReleaseYarn(TIdYarn* AYarn) override;
  // The inherited wait, then every pooled thread is ended and freed.
  void TerminateAllYarns() override;
  // A thread that parks when its task ends (StopMode smSuspend).
  TIdThreadWithTask* NewThread() override;

  Integer PoolSize() const { return FPoolSize; }
  void SetPoolSize(Integer AValue) { FPoolSize = AValue; }
  // The parked threads.
  TIdThreadSafeObjectList<TIdThreadWithTask>* ThreadPool() const { return FThreadPool.get(); }

 protected:
  void PrepareComponent() override;

 private:
  Integer FPoolSize = 0;
  std::unique_ptr<TIdThreadSafeObjectList<TIdThreadWithTask>> FThreadPool;
};

// ---------------------------------------------------------------------------------------------
// Connection context
// ---------------------------------------------------------------------------------------------

using TIdContextList = TIdThreadSafeObjectList<TIdContext>;
using TIdContextEvent = std::function<void(TIdContext* AContext)>;
using TIdContextRun = std::function<bool(TIdContext* AContext)>;
using TIdContextExceptionEvent = std::function<void(TIdContext* AContext, Exception& AException)>;

// The task of one server connection. Owns the connection (while OwnsConnection) and Data; the
// context list is the server's and is not owned.
class TIdContext : public TIdTask {
 public:
  TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextList* AList = nullptr);
  ~TIdContext() override;
  VRN_CLASSNAME(TIdContext)

  // Forgets the context list: the context will neither join nor leave it.
  void RemoveFromList();

  TIdTCPConnection* Connection() const { return FConnection; }
  // The binding of the connection's socket handler; nil without connection or socket handler.
  TIdSocketHandle* Binding() const;
  bool OwnsConnection() const { return FOwnsConnection; }
  void SetOwnsConnection(bool AValue) { FOwnsConnection = AValue; }
  // Its connection is closed unserved (before it was answered) for want of memory: a context
  // of a listener counts it with the listener's shortage (TIdServerContext); others have none.
  virtual void ClosedUnserved() {}

  TIdContextEvent OnBeforeRun;
  TIdContextRun OnRun;
  TIdContextEvent OnAfterRun;
  TIdContextExceptionEvent OnException;

 protected:
  // Joins the list, then OnBeforeRun.
  void StartRun() override;
  // OnRun, or true when it is not assigned.
  bool RunPass() override;
  // OnAfterRun, then leaves the list.
  void FinishRun() override;
  void HandleRunError(Exception& AException) override;

  // Leaves the list and frees the owned connection and Data; a second call does nothing.
  // A descendant that must know when nothing of the context is left calls it first.
  void ReleaseResources();

 private:
  TIdTCPConnection* FConnection;
  bool FOwnsConnection = true;
  std::atomic<TIdContextList*> FContextList;
};

using TIdContextClass =
    std::function<TIdContext*(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextList* AList)>;

}  // namespace vrn
