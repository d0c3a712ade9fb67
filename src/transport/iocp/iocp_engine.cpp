#include "transport/iocp/iocp_engine.h"

#include <chrono>
#include <system_error>

#include "transport/iocp/iocp_scheduler.h"

namespace vrn {

namespace {

// How long an idle worker waits before it looks at Terminated again (a terminate wakes it
// anyway).
constexpr auto cWorkerIdleWait = std::chrono::milliseconds(500);
// Units an engine thread serves in a row for a worker before it leaves the rest to the worker
// thread and goes back to the port.
constexpr size_t cInlineUnits = 64;

std::atomic<size_t> gLiveUnits{0};
using iocp_detail::tlCurrentConnection;
using iocp_detail::tlCurrentWorker;

Integer Normalised(Integer& VValue, Integer ADefault, Integer AMax) {
  if (VValue == 0) VValue = ADefault;
  if (VValue > AMax) VValue = AMax;
  if (VValue <= 0) VValue = 1;
  return VValue;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnIdWorkOpUnit
// ---------------------------------------------------------------------------------------------

TvrnIdWorkOpUnit::TvrnIdWorkOpUnit() { gLiveUnits.fetch_add(1); }

TvrnIdWorkOpUnit::~TvrnIdWorkOpUnit() { gLiveUnits.fetch_sub(1); }

void TvrnIdWorkOpUnit::DoCompletedEvent() {
  if (OnCompleted) OnCompleted(this);
  else if (IvrnIOCPHandler* handler = IOHandler()) handler->WorkOpCompleted(this);
}

TOverlapped* TvrnIdWorkOpUnit::BeginOperation() {
  if (!FOverlapped) FOverlapped = std::make_unique<TIdOverLapped>();
  *FOverlapped = TIdOverLapped{};
  FOverlapped->WorkOpUnit = this;
  FFromPort = false;
  FPortError = 0;
  FBytesCount = 0;
  FState.store(usInFlight);
  return &FOverlapped->Overlapped;
}

void TvrnIdWorkOpUnit::OperationRefused() { FState.store(usIdle); }

void TvrnIdWorkOpUnit::Reuse() {
  FState.store(usIdle);
  FFromPort = false;
  FPortError = 0;
  FBytesCount = 0;
  FCompleted = false;
}

void TvrnIdWorkOpUnit::OperationDone(uint32_t ABytes) {
  FState.store(usIdle);
  FBytesCount = static_cast<Integer>(ABytes);
}

// ---------------------------------------------------------------------------------------------
// Engine threads
// ---------------------------------------------------------------------------------------------

TvrnNet_IOCP_EngineThread::TvrnNet_IOCP_EngineThread(TvrnNet_IOCP_Engine* AOwner, const std::string& AName)
    : TIdThread(false, true, AName), FChainEngine(AOwner) {}

void TvrnNet_IOCP_EngineThread::Run() { FChainEngine->ProcessCompletion(); }

// ---------------------------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------------------------

TvrnNet_IOCP_WorkOpThread::TvrnNet_IOCP_WorkOpThread(TvrnNet_IOCP_Engine* AEngine, bool ACreateSuspended, bool ALoop,
                                                     const std::string& AName)
    : TIdThread(ACreateSuspended, ALoop, AName), FEngine(AEngine) {}

TvrnNet_IOCP_WorkOpThread::~TvrnNet_IOCP_WorkOpThread() = default;

bool TvrnNet_IOCP_WorkOpThread::QueueForServer(TvrnIdWorkOpUnit* AWorkOpUnit) {
  FWorkOpList.push_back(AWorkOpUnit);
  // Whoever serves the worker takes it after its unit.
  return FBusy;
}

void TvrnNet_IOCP_WorkOpThread::AddWorkOp(TvrnIdWorkOpUnit* AWorkOpUnit) {
  {
    std::lock_guard<TLightMutex> g(FListLock);
    if (QueueForServer(AWorkOpUnit)) return;
  }
  FListChanged.notify_one();
}

void TvrnNet_IOCP_WorkOpThread::RunOrQueue(TvrnIdWorkOpUnit* AWorkOpUnit) {
  // Run at once (never listed) when nothing waits before it and the thread may stand in.
  bool now = false;
  {
    std::lock_guard<TLightMutex> g(FListLock);
    if (FBusy || !FWorkOpList.empty() || Terminated() || !FEngine->EnterInline()) {
      if (QueueForServer(AWorkOpUnit)) return;
      if (!Terminated() && FEngine->EnterInline()) {
        FBusy = true;
      } else {
        FListChanged.notify_one();
        return;
      }
    } else {
      FBusy = true;
      now = true;
    }
  }
  // The calling thread stands in for the worker: the unit runs without a hand-over (and
  // without waking the worker thread), after anything queued before it.
  TvrnNet_IOCP_WorkOpThread* const previous = tlCurrentWorker;
  tlCurrentWorker = this;
  if (now) ProcessWorkOp(AWorkOpUnit);
  Serve(now ? cInlineUnits - 1 : cInlineUnits);
  tlCurrentWorker = previous;
  FEngine->LeaveInline();
}

void TvrnNet_IOCP_WorkOpThread::Serve(size_t ALimit) {
  for (size_t served = 0;; ++served) {
    TvrnIdWorkOpUnit* unit;
    {
      std::lock_guard<TLightMutex> g(FListLock);
      if (FWorkOpList.empty() || served >= ALimit || Terminated()) {
        FBusy = false;
        // What is left goes to the worker thread.
        if (!FWorkOpList.empty()) FListChanged.notify_one();
        return;
      }
      // Off the list before it is processed: its next completion may be queued meanwhile.
      unit = FWorkOpList.front();
      FWorkOpList.pop_front();
    }
    ProcessWorkOp(unit);
  }
}

size_t TvrnNet_IOCP_WorkOpThread::WorkOpCount() {
  std::lock_guard<TLightMutex> g(FListLock);
  return FWorkOpList.size();
}

void TvrnNet_IOCP_WorkOpThread::TerminatedSet() {
  TIdThread::TerminatedSet();
  std::lock_guard<TLightMutex> g(FListLock);
  FListChanged.notify_all();
}

TvrnIdWorkOpUnit* TvrnNet_IOCP_WorkOpThread::TakeCompletion(TvrnIOCPConnection* AConnection) {
  std::lock_guard<TLightMutex> g(FListLock);
  for (auto it = FWorkOpList.begin(); it != FWorkOpList.end(); ++it) {
    TvrnIdWorkOpUnit* unit = *it;
    if (unit->Connection().get() == AConnection && unit->FromPort() && unit->IsReceive()) {
      FWorkOpList.erase(it);
      return unit;
    }
  }
  return nullptr;
}

void TvrnNet_IOCP_WorkOpThread::Run() {
  tlCurrentWorker = this;
  {
    std::unique_lock<TLightMutex> lock(FListLock);
    // While an engine thread serves this worker's units it takes the new ones too.
    FListChanged.wait_for(lock, cWorkerIdleWait,
                          [&] { return (!FWorkOpList.empty() && !FBusy) || Terminated(); });
    if (FWorkOpList.empty() || FBusy || Terminated()) return;
    FBusy = true;
  }
  Serve(SIZE_MAX);
}

void TvrnNet_IOCP_WorkOpThread::ProcessWorkOp(TvrnIdWorkOpUnit* AUnit) {
  // The connection outlives the unit while its handler lives (the handler holds it, and only
  // this worker frees the handler, below): no count is moved for it per unit.
  TvrnIOCPConnection* const connection = AUnit->Connection().get();
  IvrnIOCPHandler* handler = connection ? connection->Handler : nullptr;
  TvrnNet_IOHandler_IOCP* const socketHandler = connection ? connection->SocketHandler : nullptr;
  const bool end = AUnit->EndsConnection();
  if (end || !handler || (socketHandler ? socketHandler->Disconnected() : handler->Disconnected())) {
    // Held here: the unit, which may be the connection's last holder, goes first.
    const TvrnIOCPConnectionPtr held = AUnit->Connection();
    if (handler) handler->DiscardWorkOp(AUnit);
    else FEngine->ReleaseWork(AUnit);
    if (held && (end || handler)) FEngine->EndConnection(held);
    return;
  }
  tlCurrentConnection = connection;
  TvrnIOCPTurn::Begin();
  try {
    // The unit is given back by the handler's callback: it is not touched after this.
    if (AUnit->FromPort()) AUnit->Process();
    else AUnit->Start();
  } catch (...) {
    // Nothing a unit raises ends the worker; the handler has marked its connection.
  }
  tlCurrentConnection = nullptr;
  // Asked of the socket handler it is when it is one: the call needs no dispatch then.
  if (TvrnNet_IOHandler_IOCP* const after = connection->SocketHandler) {
    if (after->ConnectionOver()) FEngine->EndConnection(*connection);
  } else if (connection->Handler && connection->Handler->ConnectionOver()) {
    FEngine->EndConnection(*connection);
  }
}

TvrnNet_IOCP_WorkOpThreads::TvrnNet_IOCP_WorkOpThreads(TvrnNet_IOCP_Engine* AEngine, Integer aThreads)
    : FRandom(GetRandomUInt32()) {
  std::lock_guard<std::mutex> g(FLock);
  // All started at once: a running server's thread count does not change with its traffic,
  // and handing a unit over costs no look at the worker's state.
  try {
    for (Integer i = 0; i < aThreads; ++i) {
      auto* worker = Make<TvrnNet_IOCP_WorkOpThread>(AEngine, true, true, "Thread WorkOp " + std::to_string(i));
      worker->SetStopMode(smSuspend);
      FList.push_back(worker);
      worker->Start();
    }
  } catch (...) {
    // A pool that cannot have all its workers has none: those started end here.
    FreeWorkers();
    throw;
  }
  FCount = static_cast<Integer>(FList.size());
}

TvrnNet_IOCP_WorkOpThreads::~TvrnNet_IOCP_WorkOpThreads() {
  std::lock_guard<std::mutex> g(FLock);
  FCount = 0;
  FreeWorkers();
}

void TvrnNet_IOCP_WorkOpThreads::FreeWorkers() {
  while (!FList.empty()) {
    TvrnNet_IOCP_WorkOpThread* worker = FList.back();
    worker->Terminate();
    worker->Free();
    FList.pop_back();
  }
}

TvrnNet_IOCP_WorkOpThread* TvrnNet_IOCP_WorkOpThreads::ThreadFor(TvrnIdWorkOpUnit* AUnit) {
  const TvrnIOCPConnectionPtr& connection = AUnit->Connection();
  const Integer id = connection ? connection->ThreadId.load() : 0;
  // The list is fixed while the pool serves: a connection's own worker needs no lock.
  if (id >= 0 && id < FCount) return FList[static_cast<size_t>(id)];
  return ChooseThreadFor(AUnit);
}

TvrnNet_IOCP_WorkOpThread* TvrnNet_IOCP_WorkOpThreads::ChooseThreadFor(TvrnIdWorkOpUnit* AUnit) {
  const TvrnIOCPConnectionPtr& connection = AUnit->Connection();
  Integer id;
  std::lock_guard<std::mutex> g(FLock);
  if (FList.empty()) return nullptr;
  if (!connection) return FList[0];
  id = connection->ThreadId.load();
  if (id < 0 || id >= static_cast<Integer>(FList.size())) {
    const Integer workers = static_cast<Integer>(FList.size());
    const Integer set = connection->PortSet.load(), sets = connection->PortSets.load();
    Integer chosen;
    if (set < 0 || sets <= 0) {
      std::uniform_int_distribution<Integer> pick(0, workers - 1);
      chosen = pick(FRandom);
    } else if (workers <= sets) {
      chosen = set % workers;
    } else {
      // One of the workers set, set + sets, set + 2 * sets, ...: only the thread of the
      // socket's set normally serves them, so none is busy with another thread's unit when a
      // completion comes.
      std::uniform_int_distribution<Integer> pick(0, (workers - 1 - set) / sets);
      chosen = set + sets * pick(FRandom);
    }
    // Another thread may have chosen first; its choice stands.
    if (connection->ThreadId.compare_exchange_strong(id, chosen)) id = chosen;
  }
  return FList[static_cast<size_t>(id)];
}

void TvrnNet_IOCP_WorkOpThreads::AddWorkOp(TvrnIdWorkOpUnit* AWorkOpUnit) {
  TvrnNet_IOCP_WorkOpThread* worker = ThreadFor(AWorkOpUnit);
  Assert(worker != nullptr, "The worker pool has no worker");
  worker->AddWorkOp(AWorkOpUnit);
}

void TvrnNet_IOCP_WorkOpThreads::RunOrQueue(TvrnIdWorkOpUnit* AWorkOpUnit) {
  TvrnNet_IOCP_WorkOpThread* worker = ThreadFor(AWorkOpUnit);
  Assert(worker != nullptr, "The worker pool has no worker");
  worker->RunOrQueue(AWorkOpUnit);
}

// ---------------------------------------------------------------------------------------------
// TvrnNet_IOCP_Engine
// ---------------------------------------------------------------------------------------------

TvrnNet_IOCP_Engine::~TvrnNet_IOCP_Engine() {
  StopTimer();
  StopEngineThreads();
  try {
    Finalize();
  } catch (...) {
    // Going away anyway; the port is forgotten.
  }
  // Nothing can complete any more: whatever is left is freed here, once.
  for (TUnitShard& shard : FUnitShards) {
    std::unordered_set<TvrnIdWorkOpUnit*> units;
    {
      std::lock_guard<std::mutex> g(shard.Lock);
      units.swap(shard.Units);
    }
    for (TvrnIdWorkOpUnit* unit : units) delete unit;
  }
}

void TvrnNet_IOCP_Engine::BeforeDestruction() {
  StopTimer();
  StopEngineThreads();
  TIdBaseComponent::BeforeDestruction();
}

Integer TvrnNet_IOCP_Engine::IOCPThreads() {
  return Normalised(FIOCPThreads, cIOCPThreadsDefault, cIOCPThreadsMax);
}

Integer TvrnNet_IOCP_Engine::WorkOpThreads() {
  return Normalised(FWorkOpThreads, cIOCPWorkOpThreadsDefault, cIOCPThreadsMax);
}


TvrnIOCPEngineShape TvrnNet_IOCP_Engine::Shape(Integer AIOCPThreads, Integer AWorkOpThreads) {
  TvrnIOCPEngineShape shape;
  shape.EngineThreads = Normalised(AIOCPThreads, cIOCPThreadsDefault, cIOCPThreadsMax);
  shape.Workers = Normalised(AWorkOpThreads, cIOCPWorkOpThreadsDefault, cIOCPThreadsMax);
  // The port is made for as many threads as wait on it.
  shape.Descriptors = static_cast<Integer>(IocpPortDescriptors(static_cast<uint32_t>(shape.EngineThreads)));
  return shape;
}

void TvrnNet_IOCP_Engine::Initialize() {
  if (InDesignMode()) return;
  const TvrnIOCPEngineShape shape = Shape(IOCPThreads(), WorkOpThreads());
  FPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<uint32_t>(shape.EngineThreads));
  if (!FPort) RaiseLastOSError();
  try {
    // One engine thread at least stays on the port while the others run units.
    FInlineMax = shape.EngineThreads - 1;
    FWorkOpPool = std::make_unique<TvrnNet_IOCP_WorkOpThreads>(this, shape.Workers);
    StartTimer();
    FEngineThreads.reserve(static_cast<size_t>(shape.EngineThreads));
    for (Integer i = 0; i < shape.EngineThreads; ++i)
      FEngineThreads.push_back(Make<TvrnNet_IOCP_EngineThread>(this, "Thread IOCP " + std::to_string(i)));
  } catch (...) {
    // An engine without all its threads would take sockets it never serves: nothing of it
    // stays open or running, and the start that asked for it fails.
    StopTimer();
    StopEngineThreads();
    try {
      Finalize();
    } catch (...) {
      // The start's failure is the one that leaves.
    }
    throw;
  }
}

void TvrnNet_IOCP_Engine::StopEngineThreads() {
  if (FEngineThreads.empty()) return;
  // Terminated before the packets go: a thread that takes a packet must find itself told to
  // end, or it would wait TimeOut once more.
  for (TvrnNet_IOCP_EngineThread* thread : FEngineThreads) thread->Terminate();
  for (size_t i = 0; FPort && i < FEngineThreads.size(); ++i)
    PostQueuedCompletionStatus(FPort, 0, cIOCPShutdownKey, nullptr);
  // Freeing a thread waits for it to end.
  for (TvrnNet_IOCP_EngineThread* thread : FEngineThreads) thread->Free();
  FEngineThreads.clear();
}

void TvrnNet_IOCP_Engine::Finalize() {
  // Workers first: none may post an operation on a port that is going.
  FWorkOpPool.reset();
  if (!FPort) return;
  HANDLE port = FPort;
  FPort = nullptr;
  if (!CloseHandle(port)) RaiseLastOSError();
}

void TvrnNet_IOCP_Engine::SocketAccepted(TSocket ASocket, TvrnIOCPConnection* AConnection) {
  if (!CreateIoCompletionPort(ASocket, FPort, 0, 0)) RaiseLastOSError();
  // A send that completes in its call is finished there; only what waits comes back.
  SetFileCompletionNotificationModes(ASocket, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
  uint32_t set = 0, sets = 0;
  if (AConnection && IocpSocketPlace(ASocket, set, sets) && sets > 0) {
    AConnection->PortSets.store(static_cast<Integer>(sets));
    AConnection->PortSet.store(static_cast<Integer>(set));
  }
}

void TvrnNet_IOCP_Engine::AddWork(TvrnIdWorkOpUnit* AWorkOpUnit) {
  Assert(FWorkOpPool != nullptr, "The engine is not initialised");
  if (AWorkOpUnit->JoinsPort()) SocketAccepted(AWorkOpUnit->SocketHandle(), AWorkOpUnit->Connection().get());
  FWorkOpPool->AddWorkOp(AWorkOpUnit);
}

void TvrnNet_IOCP_Engine::RegisterWork(TvrnIdWorkOpUnit* AUnit) {
  if (AUnit->FRegisteredWith == this) return;
  TUnitShard& shard = ShardOf(AUnit);
  std::lock_guard<std::mutex> g(shard.Lock);
  shard.Units.insert(AUnit);
  AUnit->FRegisteredWith = this;
}

void TvrnNet_IOCP_Engine::FreeUnit(TvrnIdWorkOpUnit* AUnit) {
  TUnitShard& shard = ShardOf(AUnit);
  {
    std::lock_guard<std::mutex> g(shard.Lock);
    if (shard.Units.erase(AUnit) == 0) return;  // not ours, or freed already
  }
  delete AUnit;
}

void TvrnNet_IOCP_Engine::ReleaseWork(TvrnIdWorkOpUnit* AUnit) {
  if (!AUnit) return;
  uint8_t state = TvrnIdWorkOpUnit::usInFlight;
  if (AUnit->FState.compare_exchange_strong(state, TvrnIdWorkOpUnit::usParked)) return;
  if (state == TvrnIdWorkOpUnit::usParked) return;
  FreeUnit(AUnit);
}

void TvrnNet_IOCP_Engine::AbandonWork(TvrnIdWorkOpUnit* AUnit) {
  if (!AUnit) return;
  uint8_t state = TvrnIdWorkOpUnit::usInFlight;
  if (AUnit->FState.compare_exchange_strong(state, TvrnIdWorkOpUnit::usParked)) return;
  if (state == TvrnIdWorkOpUnit::usIdle) FreeUnit(AUnit);
}

void TvrnNet_IOCP_Engine::ProcessCompletion() {
  if (!FPort) {
    Sleep(1);
    return;
  }
  uint32_t bytes = 0;
  NativeUInt key = 0;
  TOverlapped* overlapped = nullptr;
  const bool ok = GetQueuedCompletionStatus(FPort, &bytes, &key, &overlapped, static_cast<uint32_t>(TimeOut()));
  if (!overlapped || key == cIOCPShutdownKey) return;
  const uint32_t error = ok ? 0 : GetLastError();
  TvrnIdWorkOpUnit* unit = reinterpret_cast<TIdOverLapped*>(overlapped)->WorkOpUnit;
  unit->FBytesCount = static_cast<Integer>(bytes);
  unit->FPortError = error;
  unit->FFromPort = true;
  // A zero-byte or failed receive goes to the worker too: it ends the connection there.
  if (unit->FState.exchange(TvrnIdWorkOpUnit::usReturned) == TvrnIdWorkOpUnit::usParked) {
    FreeUnit(unit);
    return;
  }
  if (FWorkOpPool) FWorkOpPool->RunOrQueue(unit);
}

void TvrnNet_IOCP_Engine::CompletedAtOnce(TvrnIdWorkOpUnit* AUnit, uint32_t ABytes) {
  AUnit->FBytesCount = static_cast<Integer>(ABytes);
  AUnit->FPortError = 0;
  AUnit->FFromPort = true;
  AUnit->FState.store(TvrnIdWorkOpUnit::usReturned);
  AddWork(AUnit);
}

bool TvrnNet_IOCP_Engine::EnterInline() {
  Integer running = FInlineRunners.load();
  while (running < FInlineMax)
    if (FInlineRunners.compare_exchange_weak(running, running + 1)) return true;
  return false;
}

void TvrnNet_IOCP_Engine::LeaveInline() { FInlineRunners.fetch_sub(1); }

void TvrnNet_IOCP_Engine::EndConnection(const TvrnIOCPConnectionPtr& AConnection) { EndConnection(*AConnection); }

void TvrnNet_IOCP_Engine::EndConnection(TvrnIOCPConnection& AConnection) {
  // AConnection may go with the yarn: it is not touched after the yarn is taken.
  TIdYarnOfIOCP* yarn = AConnection.Yarn.exchange(nullptr);
  if (!yarn) return;
  // The yarn's release runs the connection's after-run step, then the context, the TCP
  // connection and the handler go with it.
  FreeObject(yarn);
}

void TvrnNet_IOCP_Engine::RequestEnd(const TvrnIOCPConnectionPtr& AConnection) {
  if (!AConnection || AConnection->EndRequested.exchange(true)) return;
  auto* unit = new TvrnIdWorkOpUnitEndConnection();
  unit->SetConnection(AConnection);
  RegisterWork(unit);
  AddWork(unit);
}


void TvrnNet_IOCP_Engine::RequestPass(const TvrnIOCPConnectionPtr& AConnection, Integer AMilliseconds) {
  if (!AConnection) return;
  const uint64_t due = GetTickCount64() + static_cast<uint64_t>(std::max(AMilliseconds, 0));
  std::lock_guard<std::mutex> g(FTimerLock);
  if (FTimerStop || !FTimer.joinable()) return;
  FTimed.emplace(due, AConnection);
  FTimerChanged.notify_one();
}

void TvrnNet_IOCP_Engine::RunTimer() {
  TThread::NameThreadForDebugging("Thread IOCP Timer");
  std::unique_lock<std::mutex> lock(FTimerLock);
  while (!FTimerStop) {
    if (FTimed.empty()) {
      FTimerChanged.wait(lock);
      continue;
    }
    const uint64_t now = GetTickCount64();
    auto first = FTimed.begin();
    if (first->first > now) {
      FTimerChanged.wait_for(lock, std::chrono::milliseconds(first->first - now));
      continue;
    }
    TvrnIOCPConnectionPtr connection = first->second.lock();
    FTimed.erase(first);
    if (!connection || !FWorkOpPool) continue;
    lock.unlock();
    auto* unit = new TvrnIdWorkOpUnitExecuteTask();
    unit->SetConnection(connection);
    RegisterWork(unit);
    AddWork(unit);
    lock.lock();
  }
}

void TvrnNet_IOCP_Engine::StartTimer() {
  std::lock_guard<std::mutex> g(FTimerLock);
  FTimerStop = false;
  try {
    FTimer = std::thread([this] { RunTimer(); });
  } catch (const std::system_error& e) {
    // Said as every other thread of the engine says it.
    throw EThread(Format("Thread creation error: %s", {SysErrorMessage(static_cast<uint32_t>(e.code().value()))}));
  }
}

void TvrnNet_IOCP_Engine::StopTimer() {
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    FTimerStop = true;
    FTimed.clear();
  }
  FTimerChanged.notify_all();
  if (FTimer.joinable()) FTimer.join();
}

size_t TvrnNet_IOCP_Engine::LiveUnits() {
  size_t n = 0;
  for (TUnitShard& shard : FUnitShards) {
    std::lock_guard<std::mutex> g(shard.Lock);
    n += shard.Units.size();
  }
  return n;
}

size_t TvrnNet_IOCP_Engine::LiveUnitsOfProcess() { return gLiveUnits.load(); }

}  // namespace vrn
