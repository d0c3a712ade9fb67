/*
 * Runs worker threads and carries their calls to the main thread. Queue and Synchronize append
 * records to one mutex-guarded queue, and CheckSynchronize, on the main thread, takes them off and
 * runs them outside the lock. Synchronize callers sleep until their record is marked done, so the
 * main thread has to keep calling CheckSynchronize or they stay blocked. A thread goes from Start
 * through ThreadProc to Run, which executes, terminates and only then reports itself finished. The
 * rest is a resettable event, a reader-writer lock that threads may re-enter, and the sleeping
 * half of a futex mutex.
 */
#include "rtl/threads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <unordered_map>

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Main thread and its call queue
// ---------------------------------------------------------------------------------------------

namespace {

// Shared by a blocked Synchronize caller and the record in the queue. Both fields are read and
// written under the queue's Lock.
struct TSyncWait {
  bool Done = false;
  std::exception_ptr Error;
};

struct TSyncRecord {
  // Only compared, never dereferenced here, so it serves purely as a key for withdrawing or
  // counting calls.
  const void* Owner;
  TThreadMethod Method;
  std::shared_ptr<TSyncWait> Wait;  // set for Synchronize, empty for Queue
};

struct TMainQueue {
  std::mutex Lock;
  std::condition_variable MainCond;  // the main thread waits here for calls or a wake-up
  std::condition_variable DoneCond;  // synchronised callers wait here for their call
  std::deque<TSyncRecord> Calls;
  // A counter rather than a flag: a waiter compares it with the value it saw on entry, so nobody
  // has to reset it.
  uint64_t WakeCount = 0;
};

// Never destroyed: threads may still queue while static destructors run.
TMainQueue& MainQueue() {
  static TMainQueue* q = new TMainQueue;
  return *q;
}

// Until SetMainThread is called, the thread that runs the static initialisers counts as the main
// one.
std::atomic<TThreadID> gMainThreadID{static_cast<TThreadID>(::syscall(SYS_gettid))};
thread_local TThread* tlsCurrentThread = nullptr;

// Done and Error change together under the lock, so a woken caller cannot see one without the
// other. All synchronised callers share DoneCond, hence notify_all: waking just one could pick a
// caller whose own call is still pending.
void FinishSync(const std::shared_ptr<TSyncWait>& wait, std::exception_ptr error) {
  auto& mq = MainQueue();
  {
    std::lock_guard<std::mutex> g(mq.Lock);
    wait->Done = true;
    wait->Error = std::move(error);
  }
  mq.DoneCond.notify_all();
}

}  // namespace

namespace detail {
constinit thread_local TThreadID tlCurrentThreadId = 0;

TThreadID ReadCurrentThreadId() {
  tlCurrentThreadId = static_cast<TThreadID>(::syscall(SYS_gettid));
  return tlCurrentThreadId;
}
}  // namespace detail

void SetMainThread() { gMainThreadID.store(GetCurrentThreadId()); }
bool IsMainThread() { return GetCurrentThreadId() == gMainThreadID.load(); }
TThreadID MainThreadID() { return gMainThreadID.load(); }

void WakeMainThread() {
  auto& mq = MainQueue();
  {
    std::lock_guard<std::mutex> g(mq.Lock);
    ++mq.WakeCount;
  }
  mq.MainCond.notify_all();
}

bool CheckSynchronize(int TimeoutMs) {
  if (!IsMainThread())
    throw EThread("CheckSynchronize called from a thread that is not the main thread");
  auto& mq = MainQueue();
  std::unique_lock<std::mutex> lk(mq.Lock);
  if (mq.Calls.empty() && TimeoutMs > 0) {
    // Taken under the lock, so a wake during the wait is noticed, while one that came before this
    // call is not. A wake without a queued call ends the wait early and the function returns
    // false.
    uint64_t wake = mq.WakeCount;
    mq.MainCond.wait_for(lk, std::chrono::milliseconds(TimeoutMs),
                         [&] { return !mq.Calls.empty() || mq.WakeCount != wake; });
  }
  if (mq.Calls.empty()) return false;
  // Run only what is queued now; calls are taken one by one so RemoveQueuedEvents can still
  // withdraw the ones that have not started.
  size_t pending = mq.Calls.size();
  // The emptiness test matters because a running call may withdraw others. With three queued and
  // the first removing the second, the first and third run and the loop stops with pending at 0.
  while (pending-- > 0 && !mq.Calls.empty()) {
    TSyncRecord rec = std::move(mq.Calls.front());
    mq.Calls.pop_front();
    // Unlocked while the method runs: it may itself queue or remove calls, and the mutex is not
    // recursive.
    lk.unlock();
    if (rec.Wait) {
      std::exception_ptr error;
      try {
        rec.Method();
      } catch (...) {
        error = std::current_exception();
      }
      // Handed over whole: the caller's thread alone then holds the exception and frees it.
      FinishSync(rec.Wait, std::move(error));
    } else {
      rec.Method();  // an exception here reaches the caller of CheckSynchronize
    }
    lk.lock();
  }
  return true;
}

// On the main thread the method runs at once, ahead of calls already queued by other threads.
// Elsewhere it returns without waiting for the call.
void TThread::Queue(const void* Owner, TThreadMethod Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  auto& mq = MainQueue();
  {
    std::lock_guard<std::mutex> g(mq.Lock);
    mq.Calls.push_back(TSyncRecord{Owner, std::move(Method), nullptr});
  }
  mq.MainCond.notify_all();
}

// Blocks until the main thread has run Method, and rethrows here whatever it raised. It also
// returns normally if RemoveQueuedEvents withdrew the call, so a return does not prove that Method
// ran.
void TThread::Synchronize(const void* Owner, TThreadMethod Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  auto& mq = MainQueue();
  auto wait = std::make_shared<TSyncWait>();
  std::unique_lock<std::mutex> lk(mq.Lock);
  mq.Calls.push_back(TSyncRecord{Owner, std::move(Method), wait});
  mq.MainCond.notify_all();
  mq.DoneCond.wait(lk, [&] { return wait->Done; });
  if (wait->Error) {
    // Taken out under the lock, so the main thread's record no longer shares the exception.
    std::exception_ptr e = std::move(wait->Error);
    lk.unlock();
    std::rethrow_exception(e);
  }
}

void TThread::RemoveQueuedEvents(const void* Owner) {
  // Calls queued without an owner cannot be withdrawn.
  if (!Owner) return;
  auto& mq = MainQueue();
  bool released = false;
  {
    std::lock_guard<std::mutex> g(mq.Lock);
    for (auto it = mq.Calls.begin(); it != mq.Calls.end();) {
      if (it->Owner == Owner) {
        if (it->Wait) {
          // The caller is asleep in Synchronize; without this it would wait forever for a record
          // that no longer exists.
          it->Wait->Done = true;
          released = true;
        }
        it = mq.Calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (released) mq.DoneCond.notify_all();
}

// A call already being run has left the queue and is not counted.
size_t TThread::QueuedEventCount(const void* Owner) {
  auto& mq = MainQueue();
  std::lock_guard<std::mutex> g(mq.Lock);
  size_t n = 0;
  for (const TSyncRecord& rec : mq.Calls)
    if (rec.Owner == Owner) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// TThread
// ---------------------------------------------------------------------------------------------

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

TThread::~TThread() {
  RemoveQueuedEvents(this);
  // A thread deleting its own object must not join itself, so the thread's own id is excluded.
  if (Started() && !FJoined && GetCurrentThreadId() != ThreadID()) {
    if (!Finished()) {
      Terminate();
      WaitFor();
    } else {
      // Even a finished thread must be joined to release its resources; the join also outlasts the
      // last steps of Run.
      pthread_join(FHandle, nullptr);
      FJoined = true;
    }
  }
}

void TThread::AfterConstruction() {
  if (!FCreateSuspended) Start();
}

void TThread::BeforeDestruction() {
  // Stop while the derived parts still exist: Execute may be using them.
  if (Started() && !Finished() && GetCurrentThreadId() != ThreadID()) {
    Terminate();
    WaitFor();
  }
}

void TThread::Start() {
  // The exchange lets one caller through, so a second Start does nothing. A failed creation resets
  // the flag, and Start may be tried again.
  if (FStarted.exchange(true)) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, DefaultStackSize);
  int r = pthread_create(&FHandle, &attr, &TThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    FStarted.store(false);
    throw EThread(Format("Thread creation error: %s", {SysErrorMessage(static_cast<uint32_t>(r))}));
  }
}

void* TThread::ThreadProc(void* Arg) {
  static_cast<TThread*>(Arg)->Run();
  return nullptr;
}

void TThread::Run() {
  FThreadID.store(GetCurrentThreadId());
  tlsCurrentThread = this;
  if (!FThreadName.empty()) pthread_setname_np(pthread_self(), FThreadName.substr(0, 15).c_str());
  try {
    // A thread terminated before it got going skips Execute but still goes through DoTerminate.
    if (!Terminated()) Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  try {
    DoTerminate();
  } catch (...) {
    // An OnTerminate that raises is not lost: it is the thread's fatal exception unless Execute
    // left one first.
    if (!FFatalException) FFatalException = std::current_exception();
  }
  tlsCurrentThread = nullptr;
  // Copied to a local because no member may be read after the delete below.
  bool freeIt = FFreeOnTerminate.load();
  if (freeIt) {
    FFinished.store(true);
    pthread_detach(FHandle);
    // Detached threads cannot be joined; this makes the destructor skip its join.
    FJoined = true;
    delete this;
    WakeMainThread();
    return;
  }
  {
    // Set and notified under the lock, so a waiter in WaitFor cannot return and destroy the object
    // before the notification is over.
    std::lock_guard<std::mutex> g(FFinishLock);
    FFinished.store(true, std::memory_order_release);
    FFinishCond.notify_all();
  }
  // `this` may be gone from here on.
  WakeMainThread();
}

// Runs on the main thread while this one blocks, before FFinished is set.
void TThread::DoTerminate() {
  if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

// Only raises the flag; Execute has to check Terminated and return by itself.
void TThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  TerminatedSet();
}

int TThread::WaitFor() {
  if (FFreeOnTerminate.load()) throw EThread("Cannot call WaitFor on a thread that frees itself");
  if (!Started()) return FReturnValue;
  if (GetCurrentThreadId() == ThreadID()) throw EThread("A thread cannot wait for itself");
  // The main thread keeps serving calls in 5 ms waits, since the thread may be blocked in
  // Synchronize, for instance for OnTerminate. Sleeping outright would deadlock both.
  if (IsMainThread()) {
    while (!Finished()) CheckSynchronize(5);
  }
  std::unique_lock<std::mutex> lk(FFinishLock);
  FFinishCond.wait(lk, [&] { return FFinished.load(); });
  // A second join on the same handle is undefined, so repeated calls skip it and just return the
  // value.
  if (!FJoined) {
    pthread_join(FHandle, nullptr);
    FJoined = true;
  }
  return FReturnValue;
}

void TThread::SetThreadName(const std::string& Name) {
  FThreadName = Name;
  // Linux allows 15 characters plus the terminator and rejects longer names, so
  // "ConnectionReader1" shows as "ConnectionReade". Before Start the name is only stored, and Run
  // applies it.
  if (Started() && !Finished()) pthread_setname_np(FHandle, Name.substr(0, 15).c_str());
}

void TThread::NameThreadForDebugging(const std::string& Name) {
  if (TThread* t = CurrentThread()) t->FThreadName = Name;
  pthread_setname_np(pthread_self(), Name.substr(0, 15).c_str());
}

TThread* TThread::CurrentThread() { return tlsCurrentThread; }

// ---------------------------------------------------------------------------------------------
// TEvent
// ---------------------------------------------------------------------------------------------

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FSignaled = true;
  }
  if (FManualReset) FCond.notify_all();
  else FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = false;
}

bool TEvent::IsSet() {
  std::lock_guard<std::mutex> g(FMutex);
  return FSignaled;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lk(FMutex);
  if (Timeout == INFINITE) {
    FCond.wait(lk, [&] { return FSignaled; });
  } else if (!FCond.wait_for(lk, std::chrono::milliseconds(Timeout), [&] { return FSignaled; })) {
    return wrTimeout;
  }
  // An auto-reset event is consumed under the lock by the waiter that saw it, so one SetEvent
  // releases one wait. Two SetEvent calls with no wait between them count as one.
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

// ---------------------------------------------------------------------------------------------
// TMultiReadExclusiveWriteSynchronizer
// ---------------------------------------------------------------------------------------------

int& TMultiReadExclusiveWriteSynchronizer::MyReads() {
  // Counts this thread's reads per lock object, so EndRead must run on the thread that called
  // BeginRead.
  thread_local std::unordered_map<const void*, int> reads;
  return reads[this];
}

void TMultiReadExclusiveWriteSynchronizer::BeginRead() {
  TThreadID me = GetCurrentThreadId();
  std::unique_lock<std::mutex> lk(FMutex);
  // A thread already inside (as reader or writer) goes on, or it would wait for itself.
  if (FWriter != me && MyReads() == 0)
    FCond.wait(lk, [&] { return FWriter == 0 && FWaitingWriters == 0; });
  ++FReaders;
  ++MyReads();
}

void TMultiReadExclusiveWriteSynchronizer::EndRead() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    if (FReaders > 0) --FReaders;
    if (MyReads() > 0) --MyReads();
  }
  FCond.notify_all();
}

// Waits until no writer and no other thread's reads remain; the caller's own reads are discounted,
// so a reader can upgrade. Returns false if another thread took the write lock in the meantime:
// with the generation at 7 on entry and 8 on waking, anything read earlier may be stale. A nested
// call returns true at once.
bool TMultiReadExclusiveWriteSynchronizer::BeginWrite() {
  TThreadID me = GetCurrentThreadId();
  std::unique_lock<std::mutex> lk(FMutex);
  if (FWriter == me) {
    ++FWriteDepth;
    return true;
  }
  uint64_t generation = FWriteGeneration;
  ++FWaitingWriters;
  FCond.wait(lk, [&] { return FWriter == 0 && FReaders - MyReads() == 0; });
  --FWaitingWriters;
  FWriter = me;
  FWriteDepth = 1;
  bool untouched = generation == FWriteGeneration;
  ++FWriteGeneration;
  return untouched;
}

void TMultiReadExclusiveWriteSynchronizer::EndWrite() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    // A call from a thread that is not the writer is ignored.
    if (FWriter != GetCurrentThreadId()) return;
    if (--FWriteDepth == 0) FWriter = 0;
  }
  FCond.notify_all();
}

// ---------------------------------------------------------------------------------------------
// TLightMutex
// ---------------------------------------------------------------------------------------------

void TLightMutex::LockContended() {
  // Marked as waited for before each sleep: the holder's unlock then wakes one sleeper, and
  // the woken one marks it again, so no sleeper is left behind.
  while (FState.exchange(2, std::memory_order_acquire) != 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FState), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

// The woken thread is not handed the mutex: it loops in LockContended and competes for it again.
void TLightMutex::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace vrn
