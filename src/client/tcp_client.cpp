#include "client/tcp_client.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vrn {

namespace {
// The read thread's wait for data; a message that arrives while nothing else wakes the thread is
// picked up within it.
constexpr Integer cReadWaitMs = 10;
// What Disconnect gives a read thread it asked to stop, unless it waits for it.
constexpr uint32_t cStopGraceMs = 10;

// The clients whose Connect or Disconnect each thread is inside, innermost last.
thread_local std::vector<const TvrnIdTCPClient*> tlClientCalls;
// The client whose read thread's pass runs on this thread.
thread_local TvrnIdTCPClient* tlReadingClient = nullptr;

struct TCallMark {
  explicit TCallMark(const TvrnIdTCPClient* aClient) { tlClientCalls.push_back(aClient); }
  ~TCallMark() { tlClientCalls.pop_back(); }
  TCallMark(const TCallMark&) = delete;
  TCallMark& operator=(const TCallMark&) = delete;
};

// One receive with a readiness wait of at most aTimeOut ms, when nothing is buffered yet. A
// close by another thread between the checks is no error here: the link check finds it.
void FillInput(TIdIOHandler* aIOHandler, Integer aTimeOut) {
  if (!aIOHandler->InputBufferIsEmpty()) return;
  try {
    aIOHandler->FillInputBuffer(false, aTimeOut, false);
  } catch (const EIdConnClosedGracefully&) {
  }
}

// FillInput's receive, and whether input is buffered now: a receive that brought bytes put them
// there, so only one that did not looks again.
[[gnu::always_inline]] inline bool FillsInput(TIdIOHandler* aIOHandler, Integer aTimeOut) {
  if (!aIOHandler->InputBufferIsEmpty()) return true;
  try {
    // What a receive brings goes into the input buffer.
    if (aIOHandler->FillInputBuffer(false, aTimeOut, false) > 0) return true;
  } catch (const EIdConnClosedGracefully&) {
  }
  return !aIOHandler->InputBufferIsEmpty();
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnTCPReadThread
// ---------------------------------------------------------------------------------------------

TvrnTCPReadThread::TvrnTCPReadThread(TvrnIdTCPClient* aClient) : TvrnIdThread(true, true), FClient(aClient) {}

void TvrnTCPReadThread::Terminate() {
  // Sequentially consistent: a pass and StopReading order themselves by it (see Pass).
  FTerminateAsked.store(true, std::memory_order_seq_cst);
  // Before the first pass the request waits for it (see Run): either that pass sees it or this
  // call sees the pass.
  if (FTCPMode == tcpmCommands || FExecuted.load()) TvrnIdThread::Terminate();
}

// Each pass: fire OnReadThread; without ReadSocket sleep 1 ms; otherwise wait up to 10 ms for
// data (WaitForData) and fire OnReadMessage when bytes wait; then, unless terminated or data
// was read, check the link, which raises once the peer has gone. A silent exception (the peer's close)
// ends the thread in tcpmDefault mode and stops polling in tcpmCommands mode; any exception is
// reported through OnReadException.
void TvrnTCPReadThread::Run() {
  TvrnIdThread::Run();
  // Set by this thread's first pass: later ones see their own store without a locked exchange.
  if (!FExecuted.load(std::memory_order_relaxed) && !FExecuted.exchange(true) && FTerminateAsked.load()) {
    TvrnIdThread::Terminate();
    return;
  }
  // The passes follow one another here for as long as the thread's cycle would call this again,
  // which asks the same question.
  do {
    Pass();
  } while (Loop() && !Stopped());
}

void TvrnTCPReadThread::Pass() {
  // Busy before the look at the stop request, and StopReading's request (Terminate) before its
  // look at Busy, all four in the one order of sequentially consistent operations: either this
  // pass sees the stop or the stop sees the pass.
  FBusy.store(true, std::memory_order_seq_cst);
  if (FTerminateAsked.load(std::memory_order_seq_cst) || Terminated()) {
    FBusy.store(false);
    return;
  }
  tlReadingClient = FClient;
  struct TIdle {
    std::atomic<bool>& Busy;
    ~TIdle() {
      tlReadingClient = nullptr;
      Busy.store(false);
    }
  } idle{FBusy};
  // The input a wait found stays held for the read after it, and goes before anything else.
  struct TInputHoldEnd {
    TvrnTCPReadThread* Thread;
    ~TInputHoldEnd() { Thread->EndInputHold(); }
  };
  try {
    DoReadThread();
    if (!ReadSocket()) {
      FBusy.store(false);
      SleepUnlessTerminated(1);
      return;
    }
    bool took;
    {
      TInputHoldEnd holdEnd{this};
      took = !Terminated() && TakeInput();
      FLastPassTook = took;
      if (took) DoReadMessage();
    }
    // The client may have gone inside OnReadMessage; a stopped thread leaves it alone.
    if (Terminated()) return;
    // A pass that has just read data saw the link alive; the next pass that finds nothing
    // checks it (a peer's end shows as such a pass).
    if (!took) CheckLinkStep();
  } catch (...) {
    HandlePassException();
  }
}

[[gnu::always_inline]] inline bool TvrnTCPReadThread::TakeInput() {
  const bool waited = !FLastPassTook && !Terminated() && FClient->WaitWhileIdle();
  if (Terminated() || !FClient->WaitForData(waited ? 0 : cReadWaitMs)) return false;
  if (Terminated()) return false;
  // Executing before the look at a stop request, and StopReading's request before its look at
  // executing (sequentially consistent, each): either the pass sees the stop and delivers
  // nothing, or the stop sees the delivery. A stopper that saw none may wait for the pass.
  SetIsExecuting(true);
  if (FTerminateAsked.load()) {
    SetIsExecuting(false);
    return false;
  }
  return true;
}

const std::shared_ptr<TvrnWSConnection>& TvrnTCPReadThread::ReadConnection(
    const std::weak_ptr<TvrnWSConnection_Net>& aSource) {
  if (!FReadConnection) FReadConnection = aSource.lock();
  return FReadConnection;
}

TvrnWSConnection_Net::TInputLock& TvrnTCPReadThread::HoldInput() {
  EndInputHold();
  return FInputHold.emplace(*static_cast<TvrnWSConnection_Net*>(FReadConnection.get()));
}

bool TvrnTCPReadThread::StopReading() {
  // Terminate stores FTerminateAsked first (sequentially consistent; see Pass).
  Terminate();
  return FBusy.load(std::memory_order_seq_cst);
}

void TvrnTCPReadThread::CheckLinkStep() {
  TvrnTCPClientLock lock(*FClient);
  if (!Terminated()) FClient->CheckLink();
}

void TvrnTCPReadThread::HandlePassException() {
  bool raise = false;
  HandleCurrentException([&](Exception& e) {
    if (FTCPMode == tcpmCommands) SetReadSocket(false);
    else if (!Terminated()) TvrnIdThread::Terminate();
    if (!FClientGone) DoReadException(e);
    raise = FTCPMode == tcpmDefault && dynamic_cast<EIdSilentException*>(&e) != nullptr;
  });
  // The thread ends with it (its terminating exception).
  if (raise) throw;
}

void TvrnTCPReadThread::DoReadThread() {
  if (OnReadThread) OnReadThread(this);
  else FClient->DoThreadEvent();
}

void TvrnTCPReadThread::DoReadMessage() {
  struct TDone {
    TvrnTCPReadThread* Thread;
    ~TDone() { Thread->SetIsExecuting(false); }
  } done{this};
  if (OnReadMessage) OnReadMessage(this);
  else FClient->DoReadEvent();
}

void TvrnTCPReadThread::DoReadException(Exception& E) {
  if (!OnReadException) return;
  SetIsExecuting(true);
  struct TDone {
    TvrnTCPReadThread* Thread;
    ~TDone() { Thread->SetIsExecuting(false); }
  } done{this};
  OnReadException(E);
}

bool TvrnTCPReadThread::HandOverClient() {
  std::lock_guard<TCriticalSection> g(FLock);
  if (FBodyEnded || !Started()) return false;
  FFreeClient = true;
  return true;
}

void TvrnTCPReadThread::DoTerminate() {
  // The body has ended: the connection it read goes before anything else does.
  FReadConnection.reset();
  bool freeClient;
  {
    std::lock_guard<TCriticalSection> g(FLock);
    FBodyEnded = true;
    freeClient = std::exchange(FFreeClient, false);
  }
  // The client, freed on its own read thread, leaves this thread to free itself afterwards.
  if (freeClient) {
    try {
      FClient->Free();
    } catch (...) {
      // The client is gone either way, and this thread ends next: nobody is left to tell.
    }
  }
  TvrnIdThread::DoTerminate();
}

// ---------------------------------------------------------------------------------------------
// TvrnIdTCPClient
// ---------------------------------------------------------------------------------------------

void TvrnIdTCPClient::BeforeDestruction() {
  TvrnTCPReadThread* thread = FTCPRead.exchange(nullptr);
  // A read inside one of the thread's events may be blocked on the socket: wake it before the
  // thread is waited for.
  if (thread && !thread->IsOwnThread())
    if (TIdIOHandlerSocket* socket = Socket())
      if (TIdSocketHandle* binding = socket->Binding()) binding->CloseSocket();
  ReleaseReadThread(thread);
  TIdTCPClient::BeforeDestruction();
}

void TvrnIdTCPClient::ReleaseReadThread(TvrnTCPReadThread* aThread) {
  if (!aThread) return;
  // The thread is going: no request waits for a first pass now.
  aThread->TvrnIdThread::Terminate();
  if (aThread->IsOwnThread()) {
    // From inside one of its events: the rest of its pass must not touch this client, and it
    // frees itself when its body ends.
    aThread->FClientGone = true;
    aThread->FreeOnTerminateWhileRunning();
    return;
  }
  aThread->Free();
}

void TvrnIdTCPClient::Connect() {
  TCallMark mark(this);
  if (FTCPMode != tcpmCommands) ReleaseReadThread(FTCPRead.exchange(nullptr));
  TIdTCPClient::Connect();
  TCPRead()->SetReadSocket(true);
}

TvrnTCPReadThread* TvrnIdTCPClient::TCPRead() {
  if (TvrnTCPReadThread* thread = FTCPRead.load()) return thread;
  // Not the client's lock: a connect makes the thread under the component's lock, and the read
  // thread holds the client's lock when it takes a connection's input, which may run into the
  // component again.
  std::lock_guard<std::mutex> lock(FReadThreadLock);
  if (TvrnTCPReadThread* thread = FTCPRead.load()) return thread;
  TvrnTCPReadThread* thread = Make<TvrnTCPReadThread>(this);
  thread->FTCPMode = FTCPMode;
  // OnReadMessage and OnReadThread left unassigned reach the client straight (they fire on
  // every pass).
  thread->OnReadException = [this](Exception& e) { DoReadExceptionEvent(e); };
  FTCPRead.store(thread);
  thread->Start();
  return thread;
}

bool TvrnIdTCPClient::ReadingElsewhere() const {
  TvrnTCPReadThread* thread = ReadThread();
  return thread && thread->Busy() && !thread->IsOwnThread();
}

bool TvrnIdTCPClient::ReadThreadRunning() const {
  TvrnTCPReadThread* thread = ReadThread();
  return thread && thread->Started() && !thread->Finished();
}

TvrnIdTCPClient* TvrnIdTCPClient::ReadingOnThisThread() { return tlReadingClient; }

bool TvrnIdTCPClient::InCallOnThisThread() const {
  return std::find(tlClientCalls.begin(), tlClientCalls.end(), this) != tlClientCalls.end();
}

bool TvrnIdTCPClient::TerminateReadThread() {
  TvrnTCPReadThread* thread = ReadThread();
  return thread && thread->StopReading();
}

bool TvrnIdTCPClient::FreeWhenReadThreadEnds() {
  TvrnTCPReadThread* thread = ReadThread();
  if (!thread) return false;
  thread->TvrnIdThread::Terminate();
  return thread->HandOverClient();
}

void TvrnIdTCPClient::Disconnect(bool ANotifyPeer) {
  TCallMark mark(this);
  TvrnTCPReadThread* thread = ReadThread();
  if (thread) {
    if (FTCPMode == tcpmCommands) {
      thread->SetReadSocket(false);
    } else if (!thread->Terminated()) {
      thread->StopReading();
      if (!thread->IsOwnThread()) Sleep(cStopGraceMs);
    }
  }
  {
    // One disconnect at a time closes and reports: two threads that both found the handler
    // open would both report the end.
    std::lock_guard<std::recursive_mutex> g(FDisconnectLock);
    TIdIOHandler* io = IOHandler();
    const bool open = io && io->Opened();
    TIdTCPClient::Disconnect(ANotifyPeer);
    // The inherited disconnect reports the end when it closes an open handler. One that a failed
    // read or write closed reports nothing there: without this report nobody would hear of the
    // end (a WebSocket client would keep a connection that is gone).
    if (open) FEndDue.store(false);
    else if (FEndDue.exchange(false)) ReportStatus(hsDisconnected);
  }
  ClearInputBuffer();
  // A thread that had not run its first pass took the request only now: let it end.
  if (FTCPMode == tcpmDefault && thread && !thread->Terminated() && !thread->IsOwnThread()) {
    thread->Terminate();
    thread->WaitFor();
  }
}

void TvrnIdTCPClient::DoConnectedEvent() {
  FEndDue.store(true);
  TIdTCPClient::DoConnectedEvent();
}

void TvrnIdTCPClient::ClearInputBuffer() {
  TvrnTCPClientLock lock(*this);
  TIdIOHandler* io = IOHandler();
  if (io && !io->InputBufferIsEmpty() && !ReadingElsewhere()) io->InputBuffer()->Clear();
}

bool TvrnIdTCPClient::WaitForData(Integer aTimeOut) {
  // The client's own input buffer is dropped under this lock (ClearInputBuffer).
  TvrnTCPClientLock lock(*this);
  TIdIOHandler* io = IOHandler();
  if (!io || !io->InputBuffer()) return false;
  FillInput(io, aTimeOut);
  return !io->InputBufferIsEmpty();
}

void TvrnIdTCPClient::CheckLink() {
  if (TIdIOHandler* io = IOHandler()) io->CheckForDisconnect(true, false);
}

void TvrnIdTCPClient::DoThreadEvent() {
  if (OnThread) OnThread(this);
}

void TvrnIdTCPClient::DoReadEvent() {
  if (OnRead) OnRead(this);
}

void TvrnIdTCPClient::DoReadExceptionEvent(Exception& aException) {
  if (OnReadException) OnReadException(aException);
}

// ---------------------------------------------------------------------------------------------
// TvrnWSCustomClient
// ---------------------------------------------------------------------------------------------

void TvrnWSCustomClient::ClearInputBuffer() {
  if (std::shared_ptr<TvrnWSConnection_Net> connection = FWSConnection.lock()) {
    if (connection->GetTCPConnection() == this) {
      connection->ClearInputBuffer();
      return;
    }
  }
  TvrnIdTCPClient::ClearInputBuffer();
}

bool TvrnWSCustomClient::WaitForData(Integer aTimeOut) {
  // On the read thread the hold is the thread's: input found stays held for the read after it.
  TvrnTCPReadThread* thread = ReadThread();
  if (thread && thread->IsOwnThread()) {
    const std::shared_ptr<TvrnWSConnection>& connection = thread->ReadConnection(FWSConnection);
    if (!connection) return TvrnIdTCPClient::WaitForData(aTimeOut);
    TIdIOHandler* io = thread->HoldInput().IOHandler();
    const bool arrived = io && io->InputBuffer() && FillsInput(io, aTimeOut);
    static_cast<TvrnWSConnection_Net*>(connection.get())->NoteInput(arrived);
    if (!arrived) thread->EndInputHold();
    return arrived;
  }
  std::shared_ptr<TvrnWSConnection_Net> connection = FWSConnection.lock();
  if (!connection) return TvrnIdTCPClient::WaitForData(aTimeOut);
  TvrnWSConnection_Net* reader = connection.get();
  TvrnWSConnection_Net::TInputLock lock(*reader);
  TIdIOHandler* io = lock.IOHandler();
  if (!io || !io->InputBuffer()) return false;
  const bool arrived = FillsInput(io, aTimeOut);
  reader->NoteInput(arrived);
  return arrived;
}

void TvrnWSCustomClient::DoThreadEvent() {
  if (OnThread) OnThread(this);
  else if (IvrnWSReadSink* sink = FReadSink.load(std::memory_order_acquire)) sink->ReadPassStarts(this);
}

void TvrnWSCustomClient::DoReadEvent() {
  if (OnRead) OnRead(this);
  else if (IvrnWSReadSink* sink = FReadSink.load(std::memory_order_acquire)) sink->ReadInputWaits(this);
}

void TvrnWSCustomClient::EndInputHold() {
  if (TvrnTCPReadThread* thread = ReadThread(); thread && thread->IsOwnThread()) thread->EndInputHold();
}

bool TvrnWSCustomClient::WaitWhileIdle() {
  if (!MayWaitWhileIdle || !MayWaitWhileIdle()) return false;
  std::shared_ptr<TvrnWSConnection_Net> connection = FWSConnection.lock();
  return connection && connection->WaitWhileIdle();
}

void TvrnWSCustomClient::CheckLink() {
  std::shared_ptr<TvrnWSConnection_Net> connection = FWSConnection.lock();
  if (!connection) {
    TvrnIdTCPClient::CheckLink();
    return;
  }
  TvrnWSConnection_Net::TInputLock lock(*connection);
  // Unbound meanwhile: the link is gone for this reader.
  TIdIOHandler* io = lock.IOHandler();
  if (!io) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  io->CheckForDisconnect(true, false);
}

}  // namespace vrn
