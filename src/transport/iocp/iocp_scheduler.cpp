/*
 * Connects a TCP server to a completion-port engine, with yarns that own no thread. EnsureEngine
 * builds the engine, Accept ties a handler to a yarn, and StartYarn queues the first pass.
 * Deleting a yarn is what finishes a connection, because its destructor calls back into
 * ReleaseYarn before it frees the task. The yarn and the engine side share one connection record,
 * whose back pointer and thread index are atomic.
 */
#include "transport/iocp/iocp_scheduler.h"

#include "transport/tcp/tcp_connection.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TIdYarnOfIOCP
// ---------------------------------------------------------------------------------------------

TIdYarnOfIOCP::TIdYarnOfIOCP(TIdScheduler* AScheduler)
    : FScheduler(AScheduler), FConnection(std::make_shared<TvrnIOCPConnection>()) {
  FConnection->Yarn = this;
}

TIdYarnOfIOCP::~TIdYarnOfIOCP() {
  TIdYarnOfIOCP* self = this;
  // The record is shared and can outlive the yarn, so the back pointer is cleared first, and only
  // if it still names this yarn.
  FConnection->Yarn.compare_exchange_strong(self, nullptr);
  // Must precede freeing FTask: ReleaseYarn reads the task from this yarn and may run its
  // after-run step.
  if (FScheduler) FScheduler->ReleaseYarn(this);
  // After OnDisconnect, as a connection thread reports a failed pass.
  if (FFailure && FTask && FTask->BeforeRunDone()) {
    try {
      std::rethrow_exception(FFailure);
    } catch (...) {
      // An exception leaving a destructor would terminate the process, so one raised by the error
      // hook is dropped here.
      try {
        HandleCurrentException([&](Exception& AException) { FTask->DoException(AException); });
      } catch (...) {
      }
    }
  }
  FreeAndNil(FTask);
}

void TIdYarnOfIOCP::ExecuteTask() {
  if (!FTask) return;
  try {
    if (!FTask->BeforeRunDone()) FTask->DoBeforeRun();
    FTask->DoRun();
  } catch (...) {
    // The first failure wins: one already stored by SetFailure or an earlier pass is kept, and the
    // destructor reports just that one.
    if (!FFailure) FFailure = std::current_exception();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// TvrnIdSchedulerOfIOCP
// ---------------------------------------------------------------------------------------------

void TvrnIdSchedulerOfIOCP::BeforeDestruction() {
  if (ActiveYarns()) TerminateAllYarns();
  TIdScheduler::BeforeDestruction();
}

TIdYarn* TvrnIdSchedulerOfIOCP::AcquireYarn() {
  auto* yarn = new TIdYarnOfIOCP(this);
  // Listed while still without a task, so a termination arriving before StartYarn frees it
  // directly.
  ActiveYarns()->Add(yarn);
  return yarn;
}

void TvrnIdSchedulerOfIOCP::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
  auto* yarn = static_cast<TIdYarnOfIOCP*>(AYarn);
  yarn->SetTask(ATask);
  // The first pass is queued only now that the task is on the yarn.
  auto* context = dynamic_cast<TIdContext*>(ATask);
  TIdTCPConnection* connection = context ? context->Connection() : nullptr;
  // With a task that is no TIdContext, or a connection without a completion-port handler, the yarn
  // keeps the task but no pass is queued.
  if (auto* handler = dynamic_cast<TvrnNet_IOHandler_IOCP*>(connection ? connection->IOHandler() : nullptr))
    handler->QueueExecutePass();
}

void TvrnIdSchedulerOfIOCP::TerminateYarn(TIdYarn* AYarn) {
  auto* yarn = static_cast<TIdYarnOfIOCP*>(AYarn);
  TIdListLock<TIdYarn> list(ActiveYarns());
  // A yarn no longer listed may already be freed, so membership is tested by pointer value before
  // anything is read through it.
  if (!list->Contains(AYarn)) return;
  const TvrnIOCPConnectionPtr& connection = yarn->Connection();
  // Its worker may be in a pass of this connection: only the worker may end it.
  if (yarn->Task() && connection->Engine && connection->ThreadId.load() >= 0) {
    connection->Engine->RequestEnd(connection);
    return;
  }
  // Reached without a task, an engine or a worker: a ThreadId of -1 lands here, while 0 is a valid
  // worker and takes the branch above.
  FreeObject(yarn);
}

void TvrnIdSchedulerOfIOCP::ReleaseYarn(TIdYarn* AYarn) {
  TReleaseGuard guard(this);
  TIdScheduler::ReleaseYarn(AYarn);
  auto* yarn = static_cast<TIdYarnOfIOCP*>(AYarn);
  TIdTask* task = yarn->Task();
  // A connection whose before-run step never ran had no OnConnect: it gets no OnDisconnect.
  if (!task || !task->BeforeRunDone()) return;
  try {
    task->DoAfterRun();
  } catch (...) {
    // The connection is over whatever its after-run step says.
  }
}

// ---------------------------------------------------------------------------------------------
// TvrnIdServerIOHandlerIOCP
// ---------------------------------------------------------------------------------------------

TvrnIdServerIOHandlerIOCP::~TvrnIdServerIOHandlerIOCP() { FEngine.reset(); }

void TvrnIdServerIOHandlerIOCP::EnsureEngine() {
  std::lock_guard<std::mutex> g(FEngineLock);
  if (FEngine) return;
  // Kept in a local until Initialize succeeds; if it throws, FEngine stays empty and the next call
  // tries again.
  TOwned<TvrnNet_IOCP_Engine> engine = MakeOwned<TvrnNet_IOCP_Engine>(nullptr);
  engine->SetTimeOut(TimeOut);
  engine->SetIOCPThreads(IOCPThreads);
  engine->SetWorkOpThreads(WorkOpThreads);
  engine->Initialize();
  FEngine = std::move(engine);
}

void TvrnIdServerIOHandlerIOCP::Init() {
  TIdServerIOHandler::Init();
  EnsureEngine();
}

TIdIOHandler* TvrnIdServerIOHandlerIOCP::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) {
  Assert(ASocket != nullptr, "Accept needs the listening binding");
  Assert(AListenerThread != nullptr, "Accept needs the listener thread");
  EnsureEngine();
  TOwned<TvrnNet_IOHandler_IOCP> handler(Make<TvrnNet_IOHandler_IOCP>(nullptr, FEngine.get(), AYarn));
  handler->Open();
  while (!AListenerThread->Stopped()) {
    // Stopping is tested again after the wait, so a connection arriving during a stop is not
    // accepted.
    if (!WaitForConnection(ASocket, AListenerThread) || AListenerThread->Stopped()) continue;
    if (handler->Binding()->Accept(ASocket->Handle())) {
      handler->AfterAccept();
      return handler.release();
    }
    CheckAcceptShortage();
  }
  return nullptr;
}

TIdIOHandler* TvrnIdServerIOHandlerIOCP::MakeClientIOHandler(TIdYarn* AYarn) {
  EnsureEngine();
  return Make<TvrnNet_IOHandler_IOCP>(nullptr, FEngine.get(), AYarn);
}

void TvrnIdServerIOHandlerIOCP::SetScheduler(TIdScheduler* AScheduler) {
  // Checked before the base call, so a refused scheduler leaves the current one in place.
  if (AScheduler && !dynamic_cast<TvrnIdSchedulerOfIOCP*>(AScheduler)) throw EIdException(RSSchedulerNotIOCP);
  TIdServerIOHandler::SetScheduler(AScheduler);
}

void TvrnIdServerIOHandlerIOCP::Shutdown() {
  TOwned<TvrnNet_IOCP_Engine> engine;
  {
    std::lock_guard<std::mutex> g(FEngineLock);
    // Moved out under the lock but destroyed after it is released, so Engine() returns null
    // meanwhile instead of blocking during teardown.
    engine = std::move(FEngine);
  }
  engine.reset();
  TIdServerIOHandler::Shutdown();
}

}  // namespace vrn
