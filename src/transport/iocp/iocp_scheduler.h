// The completion-port pair that plugs the engine into a TCP server: a scheduler that makes no
// threads (its yarns hold a connection's task and the index of its worker) and the server I/O
// handler that owns the engine and accepts into completion-port handlers. The server handler
// refuses any other scheduler.
//
// Life of a connection: the listener acquires a yarn and accepts (the socket joins the port);
// StartYarn attaches the context and queues the first pass; each completed receive runs one
// more pass on the connection's worker; the worker ends the connection when its handler finds
// it over (the yarn's release runs the after-run step, OnDisconnect, only when the before-run
// step ran). A server stop asks each connection's worker to end it and waits for the yarns to
// go; only a yarn that never got its task is freed by the stopping thread itself.
#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "transport/iocp/iocp_engine.h"
#include "transport/iocp/iocp_io_handler.h"
#include "transport/tcp/scheduler.h"
#include "transport/tcp/server_io_handler.h"

namespace vrn {

constexpr const char* RSSchedulerNotIOCP = "Scheduler not a IOCP scheduler";

class TIdYarnOfIOCP : public TIdYarn {
 public:
  explicit TIdYarnOfIOCP(TIdScheduler* AScheduler);
  // Releases itself to its scheduler, reports a pass's failure to the task, then frees the
  // task.
  ~TIdYarnOfIOCP() override;
  VRN_CLASSNAME(TIdYarnOfIOCP)

  // Owned.
  TIdTask* Task() const { return FTask; }
  void SetTask(TIdTask* AValue) { FTask = AValue; }
  TIdScheduler* Scheduler() const { return FScheduler; }
  Integer ThreadId() const { return FConnection->ThreadId.load(); }
  void SetThreadId(Integer AValue) { FConnection->ThreadId.store(AValue); }
  const TvrnIOCPConnectionPtr& Connection() const { return FConnection; }
  // The before-run step on the first call, then one pass; the pass's result is not used. An
  // exception is kept for the task's error hook and raised again.
  void ExecuteTask();
  // A failure of the connection outside a pass (its stream broke as it arrived), reported to
  // the task as a pass's is, unless one is kept already. On the connection's worker.
  void SetFailure(std::exception_ptr AFailure) {
    if (!FFailure) FFailure = std::move(AFailure);
  }

 private:
  TIdScheduler* FScheduler;
  TIdTask* FTask = nullptr;
  TvrnIOCPConnectionPtr FConnection;
  std::exception_ptr FFailure;
};

class TvrnIdSchedulerOfIOCP : public TIdScheduler {
 public:
  explicit TvrnIdSchedulerOfIOCP(TComponent* AOwner = nullptr) : TIdScheduler(AOwner) {}
  VRN_CLASSNAME(TvrnIdSchedulerOfIOCP)
  // Waits for every yarn before the scheduler goes.
  void BeforeDestruction() override;

  TIdYarn* AcquireYarn() override;
  // Attaches ATask and queues the connection's first pass on its worker.
  void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
  // A yarn without task is freed at once; a running connection is ended by its worker.
  void TerminateYarn(TIdYarn* AYarn) override;
  // Off ActiveYarns, then the task's after-run step when its before-run step ran.
  void ReleaseYarn(TIdYarn* AYarn) override;
};

class TvrnIdServerIOHandlerIOCP : public TIdServerIOHandler {
 public:
  explicit TvrnIdServerIOHandlerIOCP(TComponent* AOwner = nullptr) : TIdServerIOHandler(AOwner) {}
  ~TvrnIdServerIOHandlerIOCP() override;
  VRN_CLASSNAME(TvrnIdServerIOHandlerIOCP)

  // Makes the engine before the server listens: a server whose engine cannot have its port or
  // its threads does not start (the engine's error leaves its start), rather than listening
  // with nothing to serve what it accepts.
  void Init() override;
  // As the socket server handler's accept (250 ms polls while the listener runs), into a
  // completion-port handler for AYarn (with the engine made now when Init did not make it).
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
  // Nil or a completion-port scheduler; anything else raises EIdException "Scheduler not a
  // IOCP scheduler".
  void SetScheduler(TIdScheduler* AScheduler) override;
  // Frees the engine: a restarted server gets a fresh one.
  void Shutdown() override;

  // 0: the engine's defaults (8, 32 and 10000 ms).
  Integer IOCPThreads = 0;
  Integer WorkOpThreads = 0;
  Integer TimeOut = 0;
  // Made by the first accept on the listener's thread: read under the same lock.
  TvrnNet_IOCP_Engine* Engine() const {
    std::lock_guard<std::mutex> g(FEngineLock);
    return FEngine.get();
  }

 private:
  void EnsureEngine();

  mutable std::mutex FEngineLock;
  TOwned<TvrnNet_IOCP_Engine> FEngine;
};

}  // namespace vrn
