/*
 * Runs real threads to check the locked values and lists and the thread classes of the transport
 * core. Two scripted subclasses take a function as the body of a pass and note their hooks in a
 * mutex-guarded log, from which a test reads the order of the hooks or counts cycles. Atomic
 * counters outside the objects show when yarns, data and tasks are destroyed. A typical thread
 * test creates the thread suspended, sets its handlers, calls Start and waits before it reads
 * results and calls Free. Threads that end are joined with WaitFor, while threads that park in
 * suspend mode are polled with WaitUntil.
 */
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/wait_until.h"
#include "transport/core/thread.h"

using namespace vrn;
using vrn::test::WaitUntil;

namespace {

// Adds one to an outside counter when destroyed, so a test can still read the count once the yarn
// is gone. Only a reference is kept, so the counter has to outlive the yarn.
struct TTrackedYarn : TIdYarn {
  explicit TTrackedYarn(std::atomic<int>& freed) : Freed(freed) {}
  ~TTrackedYarn() override { ++Freed; }
  std::atomic<int>& Freed;
};

// Serves as thread data, task data and list item. The counter must be declared before whatever
// owns the object, so that it is still there when the owner frees it.
struct TTrackedData : TObject {
  explicit TTrackedData(std::atomic<int>& freed) : Freed(freed) {}
  ~TTrackedData() override { ++Freed; }
  std::atomic<int>& Freed;
};

// A thread whose pass is a function and whose hooks write a log.
class TScriptThread : public TIdThread {
 public:
  // The function is called once per pass on the new thread, so what it captures by reference must
  // live until that thread has ended. A null destroyed pointer means that the destructor reports
  // nothing.
  TScriptThread(bool suspended, bool loop, const std::string& name,
                std::function<void(TScriptThread*)> run, std::atomic<bool>* destroyed = nullptr)
      : TIdThread(suspended, loop, name), FRun(std::move(run)), FDestroyed(destroyed) {}
  ~TScriptThread() override {
    // Set before the members and the base class are torn down, so a true flag means that
    // destruction has begun, not that it is complete.
    if (FDestroyed) *FDestroyed = true;
  }
  // Returns a copy made under the lock, so the caller can search it while the thread goes on
  // writing.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(FLogLock);
    return FLog;
  }
  // Left empty, it makes FilterRunException return false, and an exception then ends the thread.
  // It is read on the thread without a lock, so set it before Start.
  std::function<bool(Exception&)> Filter;

 protected:
  void Run() override {
    // Noted before the function is called, so a pass that throws still leaves its entry.
    Note("Run");
    FRun(this);
  }
  void ExecuteStarting() override { Note("Starting"); }
  void ExecuteFinished() override { Note("Finished"); }
  void PrepareRun() override { Note("PrepareRun"); }
  void AfterRun() override { Note("AfterRun"); }
  void ReleaseYarnAndData() override {
    // Reads the terminated flag at the moment of release, which lets a test prove that Terminate
    // came first.
    Note(Terminated() ? "Release(terminated)" : "Release");
    // The override only adds a log entry, so the base method must still be called to do the
    // release itself.
    TIdThread::ReleaseYarnAndData();
  }
  bool FilterRunException(Exception& e) override { return Filter ? Filter(e) : false; }
  void DoExceptionEvent(Exception& e) override {
    Note(e.ClassName() + ":" + e.Message());
    TIdThread::DoExceptionEvent(e);
  }

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> g(FLogLock);
    // A looping thread can make any number of passes, so the log stops at 50 entries and drops
    // later ones. A test that counts entries has to stay below that.
    if (FLog.size() < 50) FLog.push_back(s);
  }
  std::function<void(TScriptThread*)> FRun;
  std::atomic<bool>* FDestroyed;
  std::mutex FLogLock;
  std::vector<std::string> FLog;
};

// A task that logs its hooks; RunPass runs a function.
class TScriptTask : public TIdTask {
 public:
  // The log and its mutex belong to the test and are held by reference, so they can be read after
  // the task has been freed.
  TScriptTask(std::function<bool()> pass, std::vector<std::string>& log, std::mutex& lock)
      : TIdTask(nullptr), FPass(std::move(pass)), FLog(log), FLock(lock) {}
  // These count cycles, not passes: a task that makes two passes in a cycle adds one to each.
  std::atomic<int> Starts{0}, Finishes{0};

 protected:
  void StartRun() override {
    ++Starts;
    Note("StartRun");
  }
  void FinishRun() override {
    ++Finishes;
    Note("FinishRun");
  }
  // The result steers the cycle: true asks for another pass, false stops the thread.
  bool RunPass() override { return FPass(); }
  void HandleRunError(Exception& e) override { Note("HandleRunError:" + e.Message()); }

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> g(FLock);
    FLog.push_back(s);
  }
  std::function<bool()> FPass;
  std::vector<std::string>& FLog;
  std::mutex& FLock;
};

// Must run on the thread whose name is wanted, because gettid gives the id of the caller. If the
// file cannot be opened, getline reads nothing and the result is empty.
std::string KernelThreadName() {
  std::ifstream f("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Thread-safe values and lists
// ---------------------------------------------------------------------------------------------

TEST(IdThreadSafe, IntegerReturnsValueBeforeChangeAndBooleanToggleReturnsNew) {
  TIdThreadSafeInteger i;
  i.SetValue(5);
  // Each change returns the value held before it: from 5, Increment gives 5 and leaves 6,
  // Decrement(2) gives 6 and leaves 4, Increment(10) gives 4 and leaves 14.
  EXPECT_EQ(i.Increment(), 5);
  EXPECT_EQ(i.Value(), 6);
  EXPECT_EQ(i.Decrement(2), 6);
  EXPECT_EQ(i.Value(), 4);
  EXPECT_EQ(i.Increment(10), 4);
  EXPECT_EQ(i.Decrement(), 14);
  EXPECT_EQ(i.Value(), 13);

  TIdThreadSafeBoolean b;
  // A new boolean starts false, so the first Toggle gives true and the second false.
  EXPECT_TRUE(b.Toggle());
  EXPECT_TRUE(b.Value());
  EXPECT_FALSE(b.Toggle());

  // Lock is re-entrant for the same thread.
  b.Lock();
  // With a plain mutex this second Lock could hang the test. Each Lock needs its own Unlock.
  b.Lock();
  b.Unlock();
  b.Unlock();
}

TEST(IdThreadSafe, ListPopPullAssignAndAbsentList) {
  int a = 1, b = 2, c = 3;
  TIdThreadSafeList<int> list;
  // Taking from an empty list gives null from either end and does not throw.
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Pull(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  // A null list counts as below the limit even when the limit is 0, which no real count could be.
  EXPECT_TRUE(TIdThreadSafeList<int>::IsCountLessThan(nullptr, 0));
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  EXPECT_TRUE(list.IsCountLessThan(4));
  EXPECT_FALSE(list.IsCountLessThan(3));
  // Pop takes from the end and Pull from the front, so a, b, c lose c and then a, and b is left.
  EXPECT_EQ(list.Pop(), &c);
  EXPECT_EQ(list.Pull(), &a);
  EXPECT_EQ(list.Count(), 1);

  TList<int*> source;
  source.Add(&c);
  source.Add(&a);
  // Assign replaces the contents: the b left over from above is gone, and the order of the source
  // is kept.
  list.Assign(source);
  // The lock is held from here to UnlockList, and the pointer must not be used after that call.
  TList<int*>* items = list.LockList();
  EXPECT_EQ(items->Count(), 2);
  EXPECT_EQ((*items)[0], &c);
  EXPECT_EQ((*items)[1], &a);
  list.UnlockList();

  TThreadList<int*> locked;
  locked.Add(&b);
  list.Assign(locked);
  EXPECT_EQ(list.Pull(), &b);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(IdThreadSafe, ObjectListFreesOnlyWhenOwning) {
  std::atomic<int> freed{0};
  {
    TIdThreadSafeObjectList<TTrackedData> list;
    list.Add(new TTrackedData(freed));
    list.Add(new TTrackedData(freed));
    // This list does not own its items, so they have to be freed by an explicit ClearAndFree.
    list.ClearAndFree();
    EXPECT_EQ(freed.load(), 2);
    EXPECT_TRUE(list.IsEmpty());
    auto* kept = new TTrackedData(freed);
    list.Add(kept);
    list.Clear();  // not owning: removing frees nothing
    // Clear has only dropped the pointer, so the test still owns the object. This delete is the
    // third count.
    delete kept;
  }
  EXPECT_EQ(freed.load(), 3);
  {
    TIdThreadSafeObjectList<TTrackedData> owning;
    // With ownership on, the destructor at the end of the block frees the item still in the list
    // and takes the count from 3 to 4.
    owning.OwnsObjects = true;
    owning.Add(new TTrackedData(freed));
  }
  EXPECT_EQ(freed.load(), 4);
}

TEST(IdThreadSafe, ValuesAndListUnderConcurrentThreads) {
  TIdThreadSafeInteger counter;
  TIdThreadSafeList<int> list;
  // One slot for each Add. The list stores addresses into this vector, so it must not be resized
  // while the threads run.
  std::vector<int> values(3 * 500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 500; ++k) {
        counter.Increment();
        list.Add(&values[t * 500 + k]);
        // Odd k pops, 250 times per thread, so 1500 adds less 750 pops leave 750. No Pop meets an
        // empty list, because each thread has by then added more than it has removed, whichever
        // thread's item it takes.
        if (k % 2) list.Pop();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), 1500);
  EXPECT_EQ(list.Count(), 750);
}

// ---------------------------------------------------------------------------------------------
// TIdThread
// ---------------------------------------------------------------------------------------------

TEST(IdThread, UnnamedThreadRunsAsIdThreadUnknown) {
  std::string kernelName;
  // Created suspended so that the state before Start can be checked. The pass writes kernelName on
  // the new thread, and the test reads it only after WaitFor.
  auto* t = Make<TScriptThread>(true, true, "", [&](TScriptThread* self) {
    kernelName = KernelThreadName();
    self->Terminate();
  });
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->Suspended());
  t->Start();
  t->WaitFor();
  EXPECT_EQ(t->Name(), "IdThread (unknown)");
  EXPECT_EQ(t->ThreadName(), "IdThread (unknown)");
  EXPECT_EQ(kernelName, "IdThread (unkno");  // the kernel keeps 15 bytes
  t->Free();
}

TEST(IdThread, RunExceptionEndsThreadAndIsReportedOnce) {
  std::atomic<int> events{0};
  std::string seen;
  // Looping is on, yet the first exception that is not filtered ends the thread, so the log below
  // holds a single Run.
  auto* t = Make<TScriptThread>(true, true, "failing",
                                [](TScriptThread*) { throw EIdException("boom"); });
  t->OnException = [&](TIdThread* thread, Exception& e) {
    ++events;
    // A question mark would reveal a report for the wrong thread, so one comparison checks both
    // message and sender.
    seen = e.Message() + (thread == t ? "" : "?");
  };
  t->Start();
  t->WaitFor();
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(seen, "boom");
  EXPECT_TRUE(t->Terminated());
  EXPECT_EQ(t->TerminatingException(), "boom");
  EXPECT_EQ(t->TerminatingExceptionClass(), "EIdException");
  // Failing pass, AfterRun, Terminate (seen by the release), release, ExecuteFinished, report.
  EXPECT_EQ(t->Log(), (std::vector<std::string>{"Starting", "PrepareRun", "Run", "AfterRun",
                                                "Release(terminated)", "Finished",
                                                "EIdException:boom"}));
  t->Free();

  // Foreign exceptions are reported too and never leave the thread.
  auto* foreign = Make<TScriptThread>(false, true, "foreign",
                                      [](TScriptThread*) { throw std::runtime_error("std"); });
  foreign->WaitFor();
  EXPECT_EQ(foreign->TerminatingException(), "std");
  // A standard exception has no class name of this library, so it is reported as plain Exception
  // with its message kept.
  EXPECT_EQ(foreign->TerminatingExceptionClass(), "Exception");
  foreign->Free();
}

TEST(IdThread, FilterRunExceptionSwallowsAndTheCycleGoesOn) {
  std::atomic<int> passes{0}, events{0};
  auto* t = Make<TScriptThread>(true, true, "filtered", [&](TScriptThread* self) {
    // Passes 1 to 3 throw and are swallowed; the fourth terminates the thread.
    if (++passes < 4) throw EIdException("again");
    self->Terminate();
  });
  // Matches on the message, so a different exception would still end the thread.
  t->Filter = [](Exception& e) { return e.Message() == "again"; };
  t->OnException = [&](TIdThread*, Exception&) { ++events; };
  t->Start();
  t->WaitFor();
  EXPECT_EQ(passes.load(), 4);
  EXPECT_EQ(events.load(), 0);
  EXPECT_EQ(t->TerminatingException(), "");
  // One cycle only: the swallowed exceptions did not end it.
  auto log = t->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "PrepareRun"), 1);
  t->Free();
}

TEST(IdThread, StopInTerminateModeEndsTheThread) {
  std::atomic<int> stopped{0};
  // The short sleep keeps the endless loop from taking a whole core while the test waits.
  auto* t = Make<TScriptThread>(true, true, "stopper", [](TScriptThread*) { Sleep(1); });
  t->OnStopped = [&](TIdThread*) { ++stopped; };
  t->Start();
  // An entry in the log shows that the thread's body has begun, so Stop acts on a running thread.
  ASSERT_TRUE(WaitUntil([&] { return !t->Log().empty(); }));
  EXPECT_FALSE(t->Stopped());
  t->Stop();
  EXPECT_TRUE(t->Stopped());
  // Stopped holds as soon as Stop returns, but the end of the thread may come a little later and
  // is polled for.
  EXPECT_TRUE(WaitUntil([&] { return t->Finished(); }));
  EXPECT_TRUE(t->Terminated());
  // Ending in terminate mode raises no OnStopped; the suspend mode tests below see it once per
  // cycle.
  EXPECT_EQ(stopped.load(), 0);
  t->Start();  // only wakes a terminated thread so that it can end: nothing runs
  t->Free();
}

TEST(IdThread, NonLoopingThreadRunsOncePerCycle) {
  std::atomic<int> passes{0};
  // With looping off, each pass is a cycle of its own, with PrepareRun and AfterRun around it. The
  // thread goes on to the next cycle until the third pass terminates it.
  auto* t = Make<TScriptThread>(false, false, "once", [&](TScriptThread* self) {
    if (++passes == 3) self->Terminate();
  });
  t->WaitFor();
  auto log = t->Log();
  EXPECT_EQ(passes.load(), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "PrepareRun"), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "AfterRun"), 3);
  t->Free();
}

TEST(IdThread, TaskThreadParksInSuspendModeAndRestartsWithANewCycle) {
  std::vector<std::string> log;
  std::mutex lock;
  std::atomic<int> passes{0}, stopped{0};
  // Odd passes return true and go on, even ones return false and end the cycle, so the count is 2
  // after the first cycle and 4 after the second.
  auto* task = new TScriptTask([&] { return ++passes % 2 != 0; }, log, lock);  // two passes a cycle
  auto* t = Make<TIdThreadWithTask>(task, "pooled");
  // Makes the end of a cycle park the thread instead of ending it, so that a second Start can run
  // another.
  t->SetStopMode(smSuspend);
  t->OnStopped = [&](TIdThread*) { ++stopped; };
  t->Start();
  // The event and the parked state need not come at the same instant, so the test waits for both.
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 1 && t->Suspended(); }));
  EXPECT_EQ(passes.load(), 2);
  EXPECT_FALSE(t->Terminated());
  EXPECT_TRUE(task->BeforeRunDone());
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 2 && t->Suspended(); }));
  EXPECT_EQ(task->Starts.load(), 2);
  EXPECT_EQ(task->Finishes.load(), 2);
  EXPECT_EQ(passes.load(), 4);
  t->Free();  // a parked thread wakes and ends
}

TEST(IdThread, StartJustBeforeTheThreadParksIsNeverLost) {
  std::vector<std::string> log;
  std::mutex lock;
  std::atomic<int> passes{0};
  auto* task = new TScriptTask([&] { ++passes; return false; }, log, lock);
  auto* t = Make<TIdThreadWithTask>(task, "race");
  t->SetStopMode(smSuspend);
  t->Start();
  // Restart the thread as soon as it has stopped, racing with its way into the park.
  for (int i = 1; i <= 300; ++i) {
    // Every restart gets its own five seconds, so a lost wake-up fails with its number instead of
    // hanging the test.
    uint64_t start = GetTickCount64();
    // Stopped can be true before the thread is parked, and Start must also work in that gap.
    while (!(passes.load() >= i && t->Stopped())) {
      ASSERT_LT(GetTickCount64() - start, 5000u) << "restart " << i << " was lost";
      std::this_thread::yield();
    }
    t->Start();
  }
  // The first Start and 300 restarts make 301 passes.
  EXPECT_TRUE(WaitUntil([&] { return passes.load() >= 301; }));
  t->Free();
}

TEST(IdThread, YarnAndDataAreReleasedEveryCycle) {
  std::atomic<int> yarns{0}, data{0};
  std::vector<std::string> log;
  std::mutex lock;
  std::atomic<int> stopped{0};
  auto* t = Make<TIdThreadWithTask>(new TScriptTask([] { return false; }, log, lock), "owner");
  t->SetStopMode(smSuspend);
  t->OnStopped = [&](TIdThread*) { ++stopped; };
  // The thread takes ownership of both objects. By the end of the first cycle they are deleted and
  // the pointers are null.
  t->SetYarn(new TTrackedYarn(yarns));
  t->SetData(new TTrackedData(data));
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 1; }));
  EXPECT_EQ(yarns.load(), 1);
  EXPECT_EQ(data.load(), 1);
  EXPECT_EQ(t->Yarn(), nullptr);
  EXPECT_EQ(t->Data(), nullptr);

  // Without thoOwnsData the data stays with whoever set it.
  TIdThreadOptions options = t->Options();
  // Changes a local copy, which takes effect only through SetOptions; the other options stay as
  // they were.
  options.Exclude(thoOwnsData);
  t->SetOptions(options);
  auto* kept = new TTrackedData(data);
  t->SetData(kept);
  t->Start();
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 2; }));
  EXPECT_EQ(data.load(), 1);
  EXPECT_EQ(t->Data(), kept);
  // The thread still holds the pointer, so it goes first. Ownership is off, so it leaves the
  // object to the delete below, which makes the data count 2.
  t->Free();
  delete kept;

  // A thread that never ran frees what it owns when it goes.
  auto* idle = Make<TScriptThread>(true, true, "idle", [](TScriptThread*) {});
  idle->SetYarn(new TTrackedYarn(yarns));
  idle->SetData(new TTrackedData(data));
  // This thread has its default options and owns both objects, so yarns goes from 1 to 2 and data
  // from 2 to 3.
  idle->Free();
  EXPECT_EQ(yarns.load(), 2);
  EXPECT_EQ(data.load(), 3);
}

TEST(IdThread, TaskExceptionReachesThreadThenTask) {
  std::vector<std::string> log;
  std::mutex lock;
  // The return type must be spelled out: a lambda that only throws would otherwise return void and
  // not fit a function returning bool.
  auto* task = new TScriptTask([]() -> bool { throw EIdException("task failed"); }, log, lock);
  auto* t = Make<TIdThreadWithTask>(task, "task");
  t->OnException = [&](TIdThread*, Exception& e) {
    // The handler writes to the same log as the task, so it takes the same mutex.
    std::lock_guard<std::mutex> g(lock);
    log.push_back("OnException:" + e.Message());
  };
  t->Start();
  t->WaitFor();
  // FinishRun still runs after a failed pass; then the thread's handler is told, and the task
  // last. The thread has ended, so the log is read without the lock.
  EXPECT_EQ(log, (std::vector<std::string>{"StartRun", "FinishRun", "OnException:task failed",
                                           "HandleRunError:task failed"}));
  EXPECT_EQ(t->TerminatingException(), "task failed");
  t->Free();
}

TEST(IdThread, TaskOwnershipAndTerminateAndWaitFor) {
  std::atomic<int> freed{0};
  std::atomic<int> passes{0};
  // Always asks for another pass, so it runs until the thread is terminated. The freed counter is
  // shared with the task's data.
  struct TCountedTask : TIdTask {
    TCountedTask(std::atomic<int>& f, std::atomic<int>& p) : TIdTask(nullptr), F(f), Passes(p) {}
    ~TCountedTask() override { ++F; }
    bool RunPass() override {
      ++Passes;
      return true;
    }
    std::atomic<int>& F;
    std::atomic<int>& Passes;
  };
  auto* t = Make<TIdThreadWithTask>(new TCountedTask(freed, passes));
  auto* second = new TCountedTask(freed, passes);
  // The thread owns its task, so the replaced one is freed at once, even though the thread has not
  // started.
  t->SetTask(second);
  EXPECT_EQ(freed.load(), 1);
  t->SetTask(second);  // the same task again frees nothing
  EXPECT_EQ(freed.load(), 1);
  second->SetData(new TTrackedData(freed));
  t->Start();
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return passes.load() > 0; }));  // the task runs
  t->TerminateAndWaitFor();
  EXPECT_TRUE(t->Finished());
  t->Free();
  EXPECT_EQ(freed.load(), 3);  // the task and, with it, its data

  auto* self = Make<TScriptThread>(true, true, "self", [](TScriptThread*) {});
  self->SetFreeOnTerminate(true);
  // A thread that frees itself could vanish while it is being waited for, so the call is refused
  // with an exception.
  EXPECT_RAISES(self->TerminateAndWaitFor(), EIdThreadTerminateAndWaitFor,
                "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  // Puts the thread back in the test's hands before Free.
  self->SetFreeOnTerminate(false);
  self->Free();
}

TEST(IdThread, FreeOnTerminateWhileRunning) {
  // The log goes away with the thread, so its destruction has to be seen through a flag outside
  // it.
  std::atomic<bool> destroyed{false};
  auto* t = Make<TScriptThread>(false, true, "selffree", [](TScriptThread*) { Sleep(1); },
                                &destroyed);
  // The call below returns true only once the thread's body is running, so the test waits for the
  // first log entry.
  ASSERT_TRUE(WaitUntil([&] { return !t->Log().empty(); }));
  EXPECT_TRUE(t->FreeOnTerminateWhileRunning());
  // The thread may delete itself at any time from here on, so the pointer must not be used again
  // and Free must not be called.
  t->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));

  // A thread whose body never ran (or has ended) is left to the caller.
  auto* idle = Make<TScriptThread>(true, true, "never", [](TScriptThread*) {});
  EXPECT_FALSE(idle->FreeOnTerminateWhileRunning());
  idle->Free();
  auto* ended = Make<TScriptThread>(false, true, "ended", [](TScriptThread* s) { s->Terminate(); });
  ended->WaitFor();
  EXPECT_FALSE(ended->FreeOnTerminateWhileRunning());
  ended->Free();
}
