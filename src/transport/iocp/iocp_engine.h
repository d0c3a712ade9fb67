// The completion-port engine: one completion port (platform/completion_port.h), IOCPThreads
// engine threads that wait on it, and WorkOpThreads workers. Every socket operation is a work
// unit; each connection is pinned to one worker, chosen at random at its first unit, so its
// units and execution passes never run concurrently and keep their arrival order. A worker is
// served by one thread at a time: an engine thread that takes a completion for a worker that
// nobody serves runs it (and what is queued behind it) itself, with no hand-over to another
// thread; otherwise the unit is queued for whoever serves the worker, its own thread when
// nobody does. One engine thread at least always stays on the port. The completion-port
// server I/O handler (iocp_scheduler.h) creates and owns the engine.
//
// Ownership of units: the engine keeps every live unit in its registry and is the only one to
// delete them. At any moment one party has the unit: the handler that made it, the port (while
// its operation is in flight: the port owns the OVERLAPPED and the buffers), a worker's list,
// or the code processing it. ReleaseWork is the one way to give a unit back: an idle unit is
// freed, an in-flight one is parked and freed by the engine thread that takes its completion.
// Whatever is left when the engine goes (after its port is closed, so no completion can come)
// is freed by the registry, exactly once.
//
// Connections: units hold their connection's shared state, never the handler or the yarn
// directly. Only the connection's worker frees the yarn (and with it the context, the TCP
// connection and the handler), after the unit it is processing has returned, so no protocol
// frame is on the stack when a connection goes; a server stop asks the worker to do it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_set>
#include <vector>

#include "platform/completion_port.h"
#include "rtl/threads.h"
#include "transport/core/base_component.h"
#include "transport/core/thread.h"
#include "transport/io/buffer.h"

namespace vrn {

class TIdYarnOfIOCP;
class TvrnIdWorkOpUnit;
class TvrnNet_IOCP_Engine;
class TvrnNet_IOHandler_IOCP;

class TvrnNet_IOCP_WorkOpThread;
struct TvrnIOCPConnection;

namespace iocp_detail {
// The connection whose unit the calling thread processes, and the worker it serves (set by the
// engine; read on every message, so reached without a call).
inline constinit thread_local TvrnIOCPConnection* tlCurrentConnection = nullptr;
inline constinit thread_local TvrnNet_IOCP_WorkOpThread* tlCurrentWorker = nullptr;
// Bytes moved in the calling thread's turn (see TvrnIOCPTurn).
inline constinit thread_local size_t tlTurnBytes = 0;
}  // namespace iocp_detail

// A worker's units take turns: the unit of one connection moves at most about this many bytes
// before it leaves the rest to a later unit of its connection, queued behind the other
// connections' units, so that a large message holds no other connection up for long.
constexpr size_t cIOCPTurnBytes = 256 * 1024;

// The turn, decided here alone. A turn is what the calling thread does for one unit it
// processes on a worker (it begins with the unit), or one write made on a thread that serves no
// worker (it begins with the write). Everything the thread moves in it counts, whatever the
// connection: further receives a pass takes in, and the bytes its writes send at once. Once the
// turn is used, a pass takes no more receives (the rest comes with the receive's own unit), and
// a write sends nothing more itself: the rest of it waits in its send unit, queued to its
// connection's worker for a later turn.
//
// A turn never drops bytes. What a write left for a later turn has been accepted for sending,
// like what waits for the peer on the port: a close of the connection goes behind it. The
// handler then closes its socket only once its send queue is empty; a peer that reads gets
// every byte, and for one that does not, the socket's send time-out (the write time-out) fails
// the waiting send, and the connection is reset then.
struct TvrnIOCPTurn {
  static void Begin() { iocp_detail::tlTurnBytes = 0; }
  static void Count(size_t AMoved) { iocp_detail::tlTurnBytes += AMoved; }
  static bool Used() { return iocp_detail::tlTurnBytes >= cIOCPTurnBytes; }
};

// The completion key of the packets that wake engine threads for shutdown.
constexpr NativeUInt cIOCPShutdownKey = 0xF0F0F0F0;
constexpr Integer cIOCPThreadsDefault = 8;
constexpr Integer cIOCPWorkOpThreadsDefault = 32;
constexpr Integer cIOCPTimeOutDefault = 10000;
constexpr Integer cIOCPThreadsMax = 64;

// What the engine asks of a connection's completion-port I/O handler: the plain one
// (iocp_io_handler.h) and a TLS one implement it.
class TvrnNet_IOHandler_IOCP;
class TvrnIdWorkOpUnitRead;
class TvrnIdWorkOpUnitReadAvailable;
class TvrnIdWorkOpUnitWrite;
class TvrnIdWorkOpUnitWriteBuffer;

class IvrnIOCPHandler {
 public:
  virtual ~IvrnIOCPHandler() = default;
  // The handler as the socket handler of iocp_io_handler.h, or nullptr (asked without a cast).
  virtual TvrnNet_IOHandler_IOCP* CompletionPortHandler() { return nullptr; }
  // The handler found its connection over (CheckForDisconnect): units are no longer processed.
  virtual bool Disconnected() = 0;
  // After a unit was processed: the connection is over and its yarn should go now.
  virtual bool ConnectionOver() = 0;
  // A unit of the handler finished its operation (on the connection's worker).
  virtual void WorkOpCompleted(TvrnIdWorkOpUnit* AUnit) = 0;
  // Where received bytes go.
  virtual TIdBuffer* ReceiveBuffer() = 0;
  // A unit of the handler is not processed (the connection is over): the handler forgets it
  // and gives it back.
  virtual void DiscardWorkOp(TvrnIdWorkOpUnit* AUnit) = 0;
};

// What a connection's units share with its yarn and handler. Yarn and Handler are set by the
// listener before the connection's first unit and cleared on the connection's worker; a close
// from another thread still looks at Yarn to know whether the worker must be told.
struct TvrnIOCPConnection {
  TvrnNet_IOCP_Engine* Engine = nullptr;
  // Index of the worker that serves the connection; -1 until its first unit is routed.
  std::atomic<Integer> ThreadId{-1};
  // Where its socket is served on the port (its epoll set, and the port's count of them), once
  // joined: the worker is chosen among those of that set, so that the thread which takes the
  // socket's completions is the one that runs them. -1 while unknown (any worker).
  std::atomic<Integer> PortSet{-1};
  std::atomic<Integer> PortSets{0};
  std::atomic<TIdYarnOfIOCP*> Yarn{nullptr};
  IvrnIOCPHandler* Handler = nullptr;
  // The same handler as the socket handler it is (set and cleared with Handler): the units'
  // per-message calls reach it without asking.
  TvrnNet_IOHandler_IOCP* SocketHandler = nullptr;
  // A stop asked the worker to end the connection (asked once).
  std::atomic<bool> EndRequested{false};
};
using TvrnIOCPConnectionPtr = std::shared_ptr<TvrnIOCPConnection>;

// The overlapped record of a unit: the operating system's part first, so the record the port
// returns leads back to its unit.
struct TIdOverLapped {
  TOverlapped Overlapped;
  TvrnIdWorkOpUnit* WorkOpUnit;
};
static_assert(sizeof(TIdOverLapped) == 40, "TIdOverLapped is the 32-byte OVERLAPPED and the unit");

using TOnWorkOpUnitCompleted = std::function<void(TvrnIdWorkOpUnit* ASender)>;

// One socket operation of a connection (iocp_io_handler.h has the kinds).
class TvrnIdWorkOpUnit : public TObject {
 public:
  TvrnIdWorkOpUnit();
  ~TvrnIdWorkOpUnit() override;
  VRN_CLASSNAME(TvrnIdWorkOpUnit)

  // Issues the operation (Initiate).
  void Start() { Initiate(); }
  // A receive (its completion brings bytes, the peer's close or an error).
  virtual bool IsReceive() const { return false; }
  // The unit as one of the kinds the handler treats apart, or nullptr: a unit's kind is fixed
  // by its class, and the per-message paths ask it instead of casting.
  virtual TvrnIdWorkOpUnitRead* AsRead() { return nullptr; }
  virtual TvrnIdWorkOpUnitReadAvailable* AsReadAvailable() { return nullptr; }
  virtual TvrnIdWorkOpUnitWrite* AsWrite() { return nullptr; }
  virtual TvrnIdWorkOpUnitWriteBuffer* AsWriteBuffer() { return nullptr; }
  // A server stop's request to end the connection.
  virtual bool EndsConnection() const { return false; }
  // Its socket joins the port when the unit is handed to the engine (an outgoing connection's
  // first unit).
  virtual bool JoinsPort() const { return false; }
  // Takes the finished operation.
  virtual void Process() = 0;
  virtual void Complete() { DoCompletedEvent(); }
  void MarkComplete() { FCompleted = true; }

  TWSABuf& Buffer() { return FBuffer; }
  Integer BytesCount() const { return FBytesCount; }
  void SetBytesCount(Integer AValue) { FBytesCount = AValue; }
  bool Completed() const { return FCompleted; }
  // The error the port reported for the operation (0: none).
  uint32_t PortError() const { return FPortError; }
  // The port handed the unit back: Process takes it (otherwise a worker starts it).
  bool FromPort() const { return FFromPort; }
  IvrnIOCPHandler* IOHandler() const { return FConnection ? FConnection->Handler : nullptr; }
  TIdYarnOfIOCP* Yarn() const { return FConnection ? FConnection->Yarn.load() : nullptr; }
  const TvrnIOCPConnectionPtr& Connection() const { return FConnection; }
  void SetConnection(const TvrnIOCPConnectionPtr& AValue) { FConnection = AValue; }
  TSocket SocketHandle() const { return FSocketHandle; }
  void SetSocketHandle(TSocket AValue) { FSocketHandle = AValue; }
  Integer ThreadId() const { return FConnection ? FConnection->ThreadId.load() : -1; }
  TvrnNet_IOCP_Engine* Engine() const { return FConnection ? FConnection->Engine : nullptr; }
  TOnWorkOpUnitCompleted OnCompleted;

  // The unit's record for an operation posted now (zero-filled, pointing back at the unit);
  // the unit is in flight from here until the port returns it.
  TOverlapped* BeginOperation();
  // An operation that was not accepted (the call failed at once): the unit is idle again.
  void OperationRefused();
  // An operation completed within its call (no packet comes): idle again.
  void OperationDone(uint32_t ABytes);
  // Marks the operation failed as if the port had said so.
  void SetPortError(uint32_t AError) { FPortError = AError; }
  // Makes a finished, idle unit ready to be started again (its buffers are kept).
  void Reuse();

 protected:
  virtual void DoCompletedEvent();
  virtual void Initiate() = 0;

 private:
  friend class TvrnNet_IOCP_Engine;
  enum TState : uint8_t { usIdle, usInFlight, usParked, usReturned };
  TWSABuf FBuffer{0, nullptr};
  Integer FBytesCount = 0;
  bool FCompleted = false;
  bool FFromPort = false;
  uint32_t FPortError = 0;
  TvrnIOCPConnectionPtr FConnection;
  TSocket FSocketHandle = Id_INVALID_SOCKET;
  std::unique_ptr<TIdOverLapped> FOverlapped;
  std::atomic<uint8_t> FState{usIdle};
  // The engine whose registry holds the unit: a unit kept for reuse is registered once. Set
  // and read only by whoever has the unit.
  TvrnNet_IOCP_Engine* FRegisteredWith = nullptr;
};

// Sent by a server stop to a connection's worker: end the connection there.
class TvrnIdWorkOpUnitEndConnection : public TvrnIdWorkOpUnit {
 public:
  VRN_CLASSNAME(TvrnIdWorkOpUnitEndConnection)
  void Process() override {}
  bool EndsConnection() const override { return true; }

 protected:
  void Initiate() override {}
};

class TvrnNet_IOCP_WorkOpThreads;

// Waits on the port and routes what completes; no protocol work.
class TvrnNet_IOCP_EngineThread : public TIdThread {
 public:
  // Running, looping, named AName.
  TvrnNet_IOCP_EngineThread(TvrnNet_IOCP_Engine* AOwner, const std::string& AName);
  VRN_CLASSNAME(TvrnNet_IOCP_EngineThread)

 protected:
  void Run() override;

 private:
  TvrnNet_IOCP_Engine* FChainEngine;
};

// One worker: its units are served one after another in arrival order, by its own thread or
// by an engine thread standing in for it (never by two at once). A unit leaves the list
// before it is processed, so a completion that arrives meanwhile is queued, never lost. Each
// unit is one turn of its connection (TvrnIOCPTurn).
class TvrnNet_IOCP_WorkOpThread : public TIdThread {
 public:
  TvrnNet_IOCP_WorkOpThread(TvrnNet_IOCP_Engine* AEngine, bool ACreateSuspended, bool ALoop, const std::string& AName);
  ~TvrnNet_IOCP_WorkOpThread() override;
  VRN_CLASSNAME(TvrnNet_IOCP_WorkOpThread)

  // Appends AUnit; wakes the worker thread unless the worker is being served already.
  void AddWorkOp(TvrnIdWorkOpUnit* AWorkOpUnit);
  // For an engine thread: appends AUnit and, when nobody serves the worker and the engine
  // lets one more engine thread do so, serves it on the calling thread (a bounded number of
  // units) before returning; otherwise as AddWorkOp.
  void RunOrQueue(TvrnIdWorkOpUnit* AWorkOpUnit);
  // Units waiting for this worker.
  size_t WorkOpCount();
  // Inside a pass of AConnection on this worker: takes the connection's receive the port has
  // returned already out of the list (nullptr when there is none); it never waits. Other units
  // keep their places.
  TvrnIdWorkOpUnit* TakeCompletion(TvrnIOCPConnection* AConnection);

 protected:
  void Run() override;
  void TerminatedSet() override;

 private:
  void ProcessWorkOp(TvrnIdWorkOpUnit* AUnit);
  // Serves queued units (up to ALimit) on the calling thread, which has set FBusy; clears it.
  void Serve(size_t ALimit);
  // Under FListLock: queues AWorkOpUnit; true when a thread serves the worker now and will take
  // it after its unit, false when nobody serves it yet.
  bool QueueForServer(TvrnIdWorkOpUnit* AWorkOpUnit);

  TvrnNet_IOCP_Engine* FEngine;
  TLightMutex FListLock;
  // For the worker thread: units to serve and nobody serving them.
  std::condition_variable_any FListChanged;
  std::deque<TvrnIdWorkOpUnit*> FWorkOpList;
  // A thread serves the worker's units (under FListLock).
  bool FBusy = false;
};

// The worker pool.
class TvrnNet_IOCP_WorkOpThreads : public TObject {
 public:
  // aThreads workers named "Thread WorkOp <i>", all started at once; when one cannot be started
  // (EThread) those started before end and the pool is not made.
  TvrnNet_IOCP_WorkOpThreads(TvrnNet_IOCP_Engine* AEngine, Integer aThreads);
  // Ends every worker (from the last to the first); units still queued stay with the engine.
  ~TvrnNet_IOCP_WorkOpThreads() override;
  VRN_CLASSNAME(TvrnNet_IOCP_WorkOpThreads)

  void AddWorkOp(TvrnIdWorkOpUnit* AWorkOpUnit);
  void RunOrQueue(TvrnIdWorkOpUnit* AWorkOpUnit);
  // The worker of AUnit's connection: chosen at random at the connection's first unit.
  TvrnNet_IOCP_WorkOpThread* ThreadFor(TvrnIdWorkOpUnit* AUnit);
  Integer Threads() const { return static_cast<Integer>(FList.size()); }
  TvrnNet_IOCP_WorkOpThread* Items(Integer AIndex) const { return FList[static_cast<size_t>(AIndex)]; }

 private:
  // ThreadFor for a connection with no worker yet: chooses one under the lock.
  TvrnNet_IOCP_WorkOpThread* ChooseThreadFor(TvrnIdWorkOpUnit* AUnit);
  // Ends and frees every worker, from the last to the first (under FLock).
  void FreeWorkers();
  std::mutex FLock;
  std::mt19937 FRandom;
  std::vector<TvrnNet_IOCP_WorkOpThread*> FList;
  // Workers while the pool serves (the list does not change meanwhile).
  std::atomic<Integer> FCount{0};
};

// What an initialised engine holds besides its connections' sockets: the port's descriptors
// (platform/completion_port.h) and its threads. Initialize makes exactly this, so a check of a
// run's limits that asks for it counts what the engine really takes.
struct TvrnIOCPEngineShape {
  // Engine threads on the port ("Thread IOCP <i>"), and the port's concurrency.
  Integer EngineThreads = 0;
  // Workers ("Thread WorkOp <i>").
  Integer Workers = 0;
  // The thread that runs the passes asked for later ("Thread IOCP Timer").
  Integer TimerThreads = 1;
  // The port's epoll sets and their wake-up descriptors.
  Integer Descriptors = 0;
  Integer Threads() const { return EngineThreads + Workers + TimerThreads; }
};

class TvrnNet_IOCP_Engine : public TIdBaseComponent {
 public:
  explicit TvrnNet_IOCP_Engine(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TvrnNet_IOCP_Engine() override;
  VRN_CLASSNAME(TvrnNet_IOCP_Engine)
  // Wakes and ends the engine threads (one shutdown packet each), without waiting TimeOut.
  void BeforeDestruction() override;

  // Each getter normalises the stored value and keeps the result (0 -> default, above 64 ->
  // 64, 0 or below -> 1).
  Integer IOCPThreads();
  void SetIOCPThreads(Integer AValue) { FIOCPThreads = AValue; }
  Integer WorkOpThreads();
  void SetWorkOpThreads(Integer AValue) { FWorkOpThreads = AValue; }
  // Read by every engine thread at once: the default is given, never stored.
  Integer TimeOut() const { return FTimeOut == 0 ? cIOCPTimeOutDefault : FTimeOut; }
  void SetTimeOut(Integer AValue) { FTimeOut = AValue; }

  // What an engine with these settings (normalised as the getters do) makes when initialised.
  static TvrnIOCPEngineShape Shape(Integer AIOCPThreads, Integer AWorkOpThreads);

  // The port, the workers and the engine threads (Shape(IOCPThreads(), WorkOpThreads())). Raises
  // the last OS error when the port cannot be made (EOSError: Too many open files, when the
  // process is at its open-file limit) and EThread "Thread creation error: ..." when a thread
  // cannot be; the engine is then left as before, with nothing of it open or running.
  void Initialize();
  // Closes the port (raising the last OS error when that fails) and ends the workers.
  void Finalize();
  // Joins an accepted socket to the port; raises the last OS error. AConnection (when given)
  // learns where on the port its socket is served.
  void SocketAccepted(TSocket ASocket, TvrnIOCPConnection* AConnection = nullptr);
  // Hands a unit to its connection's worker (a started or finished operation is processed
  // there); a unit that joins the port has its socket joined first (raising the last OS error).
  void AddWork(TvrnIdWorkOpUnit* AWorkOpUnit);
  // Nothing: sockets leave the port when they are closed.
  void RemoveSocket(TvrnNet_IOHandler_IOCP* AIOHandler) { (void)AIOHandler; }
  // One wait on the port and the routing of what came (run here when the connection's worker
  // is free).
  void ProcessCompletion();
  // A unit whose operation completed within its call with ABytes (no packet follows): queued
  // to its worker as the port would return it.
  void CompletedAtOnce(TvrnIdWorkOpUnit* AUnit, uint32_t ABytes);
  // An engine thread may serve a worker now (false: enough do already); LeaveInline after.
  bool EnterInline();
  void LeaveInline();
  // Gives a unit back: freed at once unless its operation is in flight (then freed when its
  // completion comes). Nil does nothing. The caller must not touch the unit afterwards.
  void ReleaseWork(TvrnIdWorkOpUnit* AUnit);
  // Registers a new unit; every unit is registered before it is used (a unit used again is
  // registered already, and costs nothing here).
  void RegisterWork(TvrnIdWorkOpUnit* AUnit);
  // Gives back a unit its handler still refers to when the handler goes: an idle unit is
  // freed, an in-flight one parked; one the port has returned is left to the worker list
  // that holds it.
  void AbandonWork(TvrnIdWorkOpUnit* AUnit);
  // Ends a connection on its worker (see the header comment). Only on that worker.
  void EndConnection(const TvrnIOCPConnectionPtr& AConnection);
  void EndConnection(TvrnIOCPConnection& AConnection);
  // Asks the connection's worker to end it (once); from any thread.
  void RequestEnd(const TvrnIOCPConnectionPtr& AConnection);
  // Runs one execution pass of AConnection on its worker after AMilliseconds, whatever
  // arrives meanwhile (for time limits of connections that may receive nothing); a
  // connection gone by then is skipped.
  void RequestPass(const TvrnIOCPConnectionPtr& AConnection, Integer AMilliseconds);

  HANDLE Port() const { return FPort; }
  TvrnNet_IOCP_WorkOpThreads* WorkOpPool() const { return FWorkOpPool.get(); }
  Integer EngineThreadCount() const { return static_cast<Integer>(FEngineThreads.size()); }
  // The connection whose unit the calling worker is processing (nullptr elsewhere).
  static TvrnIOCPConnection* CurrentConnection() { return iocp_detail::tlCurrentConnection; }
  // The worker the calling thread is (nullptr elsewhere).
  static TvrnNet_IOCP_WorkOpThread* CurrentWorker() { return iocp_detail::tlCurrentWorker; }
  // Units alive (for checks that nothing is left over).
  size_t LiveUnits();
  // Live units of every engine of the process.
  static size_t LiveUnitsOfProcess();

 private:
  friend class TvrnNet_IOCP_WorkOpThread;
  void FreeUnit(TvrnIdWorkOpUnit* AUnit);
  void StopEngineThreads();

  Integer FIOCPThreads = 0;
  Integer FWorkOpThreads = 0;
  Integer FTimeOut = 0;
  HANDLE FPort = nullptr;
  Integer FInlineMax = 0;
  std::atomic<Integer> FInlineRunners{0};
  std::vector<TvrnNet_IOCP_EngineThread*> FEngineThreads;
  std::unique_ptr<TvrnNet_IOCP_WorkOpThreads> FWorkOpPool;
  // The registry, in shards so that the workers seldom meet on one lock.
  struct TUnitShard {
    std::mutex Lock;
    std::unordered_set<TvrnIdWorkOpUnit*> Units;
  };
  static constexpr size_t cUnitShards = 16;
  TUnitShard& ShardOf(TvrnIdWorkOpUnit* AUnit) {
    return FUnitShards[(reinterpret_cast<uintptr_t>(AUnit) >> 6) % cUnitShards];
  }
  TUnitShard FUnitShards[cUnitShards];
  // Passes asked for later, by due time; served by the timer thread ("Thread IOCP Timer"),
  // which StartTimer makes (raising EThread when it cannot).
  void StartTimer();
  void RunTimer();
  void StopTimer();
  std::mutex FTimerLock;
  std::condition_variable FTimerChanged;
  std::multimap<uint64_t, std::weak_ptr<TvrnIOCPConnection>> FTimed;
  bool FTimerStop = false;
  std::thread FTimer;
};

}  // namespace vrn
