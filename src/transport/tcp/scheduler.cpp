#include "transport/tcp/scheduler.h"

#include "transport/io/io_handler_socket.h"
#include "transport/tcp/tcp_connection.h"

namespace vrn {

namespace {
constexpr uint32_t TerminatePollMs = 500;
}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdScheduler
// ---------------------------------------------------------------------------------------------

TIdScheduler::~TIdScheduler() = default;

void TIdScheduler::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  FActiveYarns = std::make_unique<TIdYarnList>();
}

void TIdScheduler::ReleaseYarn(TIdYarn* AYarn) { FActiveYarns->Remove(AYarn); }

void SleepServingMainThread(uint32_t AMs) {
  if (!IsMainThread()) {
    Sleep(AMs);
    return;
  }
  uint64_t start = GetTickCount64();
  for (;;) {
    uint64_t elapsed = GetTickCount64() - start;
    if (elapsed >= AMs) return;
    CheckSynchronize(static_cast<int>(AMs - elapsed));
  }
}

void TIdScheduler::TerminateAllYarns() {
  Assert(FActiveYarns != nullptr, "ActiveYarns must exist");
  for (;;) {
    {
      TIdListLock<TIdYarn> list(FActiveYarns.get());
      if (list->Count() > 0) {
        // From the last to the first; ending a yarn that never ran takes it off the list.
        for (int i = list->Count() - 1; i >= 0; --i)
          if (i < list->Count()) TerminateYarn(list->Items(i));
      } else if (FReleasing.load() == 0) {
        return;
      }
    }
    // A release that has left the list but not yet finished is a matter of moments.
    SleepServingMainThread(FActiveYarns->IsEmpty() ? 1 : TerminatePollMs);
  }
}

// ---------------------------------------------------------------------------------------------
// TIdYarnOfThread
// ---------------------------------------------------------------------------------------------

TIdYarnOfThread::TIdYarnOfThread(TIdSchedulerOfThread* AScheduler, TIdThreadWithTask* AThread)
    : FScheduler(AScheduler), FThread(AThread) {
  if (AThread) AThread->SetYarn(this);
}

TIdYarnOfThread::~TIdYarnOfThread() {
  if (FScheduler) FScheduler->ReleaseYarn(this);
}

// ---------------------------------------------------------------------------------------------
// TIdSchedulerOfThread
// ---------------------------------------------------------------------------------------------

void TIdSchedulerOfThread::PrepareComponent() {
  TIdScheduler::PrepareComponent();
  ThreadClass = [](TIdTask* ATask, const std::string& AName) -> TIdThreadWithTask* {
    return Make<TIdThreadWithTask>(ATask, AName);
  };
}

void TIdSchedulerOfThread::BeforeDestruction() {
  if (ActiveYarns()) TerminateAllYarns();
  TIdScheduler::BeforeDestruction();
}

TIdThreadWithTask* TIdSchedulerOfThread::NewThread() {
  Assert(static_cast<bool>(ThreadClass), "ThreadClass must be set");
  if (FMaxThreads != 0 && !ActiveYarns()->IsCountLessThan(static_cast<Cardinal>(FMaxThreads) + 1))
    throw EIdSchedulerMaxThreadsExceeded(RSchedMaxThreadEx);
  TIdThreadWithTask* thread = ThreadClass(nullptr, Format("%s User", {Name()}));
  if (FThreadPriority != tpNormal) thread->SetPriority(FThreadPriority);
  return thread;
}

TIdYarnOfThread* TIdSchedulerOfThread::NewYarn(TIdThreadWithTask* AThread) {
  if (!AThread) throw EIdException(RSThreadSchedulerThreadRequired);
  return Make<TIdYarnOfThread>(this, AThread);
}

void TIdSchedulerOfThread::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
  auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
  TIdThreadWithTask* thread = yarn ? yarn->Thread() : nullptr;
  if (!thread) {
    FreeObject(ATask);
    Assert(false, "A yarn of thread needs its thread to start");
  }
  thread->SetTask(ATask);
  // Set before the thread can run: it may finish and release the yarn before Start returns.
  yarn->FStarted.store(true);
  try {
    thread->Start();
  } catch (...) {
    yarn->FStarted.store(false);
    thread->SetTask(nullptr);
    throw;
  }
}

void TIdSchedulerOfThread::TerminateYarn(TIdYarn* AYarn) {
  Assert(AYarn != nullptr, "TerminateYarn needs a yarn");
  auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
  TIdListLock<TIdYarn> list(ActiveYarns());
  // A yarn off the list is released or being released by its own thread: it is not ours to
  // free (doing so would free it twice).
  if (!list->Contains(AYarn)) return;
  TIdThreadWithTask* thread = yarn->Thread();
  // A yarn that never ran is ended at once, even while its pooled thread is still on its way to
  // park after its previous connection.
  if (!thread || !yarn->FStarted.load() || thread->Suspended()) {
    FreeObject(yarn);
    return;
  }
  // A thread started but not yet into its task's run would skip the run when stopped now, and
  // with it the release of its yarn; a later round stops it.
  TIdTask* task = thread->Task();
  if (task && task->BeforeRunDone()) thread->Stop();
}

TIdThreadWithTask* TIdSchedulerOfThread::DetachYarn(TIdYarn* AYarn) {
  auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
  TIdListLock<TIdYarn> list(ActiveYarns());
  TIdThreadWithTask* thread = yarn->FThread.exchange(nullptr);
  TIdScheduler::ReleaseYarn(AYarn);
  if (thread && thread->Yarn() == AYarn) thread->SetYarn(nullptr);
  return thread;
}

void TIdSchedulerOfThread::DisposeThread(TIdThreadWithTask* AThread) {
  AThread->Terminate();
  if (TThread::CurrentThread() == AThread) {
    // Its body is running (we are in it): it frees itself, with its task, when it returns.
    AThread->FreeOnTerminateWhileRunning();
    return;
  }
  // A yarn still attached goes with the thread; it must not reach back for the thread then.
  if (auto* yarn = dynamic_cast<TIdYarnOfThread*>(AThread->Yarn())) yarn->FThread.store(nullptr);
  AThread->Free();
}

// ---------------------------------------------------------------------------------------------
// TIdSchedulerOfThreadDefault
// ---------------------------------------------------------------------------------------------

TIdYarn* TIdSchedulerOfThreadDefault::AcquireYarn() {
  TIdThreadWithTask* thread = NewThread();
  TIdYarnOfThread* yarn;
  try {
    yarn = NewYarn(thread);
  } catch (...) {
    thread->Free();
    throw;
  }
  ActiveYarns()->Add(yarn);
  return yarn;
}

void TIdSchedulerOfThreadDefault::ReleaseYarn(TIdYarn* AYarn) {
  TReleaseGuard guard(this);
  if (TIdThreadWithTask* thread = DetachYarn(AYarn)) DisposeThread(thread);
}

// ---------------------------------------------------------------------------------------------
// TIdSchedulerOfThreadPool
// ---------------------------------------------------------------------------------------------

TIdSchedulerOfThreadPool::~TIdSchedulerOfThreadPool() = default;

void TIdSchedulerOfThreadPool::PrepareComponent() {
  TIdSchedulerOfThread::PrepareComponent();
  FThreadPool = std::make_unique<TIdThreadSafeObjectList<TIdThreadWithTask>>();
}

TIdThreadWithTask* TIdSchedulerOfThreadPool::NewThread() {
  TIdThreadWithTask* thread = TIdSchedulerOfThread::NewThread();
  thread->SetStopMode(smSuspend);
  return thread;
}

void TIdSchedulerOfThreadPool::Init() {
  TIdSchedulerOfThread::Init();
  Assert(FThreadPool != nullptr, "The thread pool must exist");
  if (InDesignMode() || FPoolSize <= 0) return;
  // NewThread looks at ActiveYarns, so it runs outside the pool lock.
  while (FThreadPool->IsCountLessThan(static_cast<Cardinal>(FPoolSize))) FThreadPool->Add(NewThread());
}

TIdYarn* TIdSchedulerOfThreadPool::AcquireYarn() {
  TIdThreadWithTask* thread = FThreadPool->Pull();
  if (!thread) thread = NewThread();
  TIdYarnOfThread* yarn;
  try {
    yarn = NewYarn(thread);
  } catch (...) {
    DisposeThread(thread);
    throw;
  }
  ActiveYarns()->Add(yarn);
  return yarn;
}

void TIdSchedulerOfThreadPool::ReleaseYarn(TIdYarn* AYarn) {
  TReleaseGuard guard(this);
  TIdThreadWithTask* thread = DetachYarn(AYarn);
  if (!thread) return;
  bool pooled = false;
  {
    TIdListLock<TIdThreadWithTask> pool(FThreadPool.get());
    if (pool->Count() < FPoolSize && !thread->Terminated()) {
      // The thread may not have parked yet; a Start before it parks is not lost (it then
      // runs the next task at once).
      pool->Add(thread);
      pooled = true;
    }
  }
  if (!pooled) DisposeThread(thread);
}

void TIdSchedulerOfThreadPool::TerminateAllYarns() {
  TIdSchedulerOfThread::TerminateAllYarns();
  while (TIdThreadWithTask* thread = FThreadPool->Pull()) DisposeThread(thread);
}

// ---------------------------------------------------------------------------------------------
// TIdContext
// ---------------------------------------------------------------------------------------------

TIdContext::TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextList* AList)
    : TIdTask(AYarn), FConnection(AConnection), FContextList(AList) {}

TIdContext::~TIdContext() { ReleaseResources(); }

void TIdContext::ReleaseResources() {
  // The list pointer goes with the first call: a descendant calls this before the server may
  // free its list, and the base destructor calls it again afterwards.
  if (TIdContextList* list = FContextList.exchange(nullptr)) list->Remove(this);
  if (FOwnsConnection) FreeAndNil(FConnection);
  TObject* data = Data();
  SetData(nullptr);
  FreeObject(data);
}

void TIdContext::RemoveFromList() { FContextList.store(nullptr); }

TIdSocketHandle* TIdContext::Binding() const {
  if (!FConnection) return nullptr;
  TIdIOHandlerSocket* socket = FConnection->Socket();
  return socket ? socket->Binding() : nullptr;
}

void TIdContext::StartRun() {
  if (TIdContextList* list = FContextList.load()) list->Add(this);
  if (OnBeforeRun) OnBeforeRun(this);
}

bool TIdContext::RunPass() { return OnRun ? OnRun(this) : true; }

void TIdContext::FinishRun() {
  // The context leaves the list even when OnAfterRun fails: whoever walks the list may touch
  // only live contexts.
  try {
    if (OnAfterRun) OnAfterRun(this);
  } catch (...) {
    if (TIdContextList* list = FContextList.load()) list->Remove(this);
    throw;
  }
  if (TIdContextList* list = FContextList.load()) list->Remove(this);
}

void TIdContext::HandleRunError(Exception& AException) {
  if (OnException) OnException(this, AException);
}

}  // namespace vrn
