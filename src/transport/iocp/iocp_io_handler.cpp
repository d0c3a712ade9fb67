#include "transport/iocp/iocp_io_handler.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "transport/io/intercept.h"
#include "transport/iocp/iocp_scheduler.h"

namespace vrn {

namespace {

// Set by a send unit that has just left the calling thread's hands (its send waits for the
// port, or its next turn is queued to the worker): another thread may be finishing, even
// freeing, it already, so its starter (or the worker processing it) must not look at it
// again.
constinit thread_local bool tlStartedSendLeftThread = false;

TvrnNet_IOHandler_IOCP* HandlerOf(TvrnIdWorkOpUnit* AUnit) {
  const TvrnIOCPConnectionPtr& connection = AUnit->Connection();
  return connection ? connection->SocketHandler : nullptr;
}

// The socket error of a call that failed at once, raised as the stack raises it.
[[noreturn]] void RaiseCallError(int ACode) {
  if (ACode == WSAENOTSOCK) throw EIdSilentException(GStackInstance->WSTranslateSocketErrorMsg(ACode));
  GStackInstance->RaiseSocketError(ACode);
  std::abort();  // RaiseSocketError never returns
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Receive units
// ---------------------------------------------------------------------------------------------

void TvrnIdWorkOpUnitRead::Read() {
  TvrnNet_IOHandler_IOCP* handler = HandlerOf(this);
  if (!handler) throw EIdNotConnected(RSNotConnected);
  ReadOn(*handler);
}

void TvrnIdWorkOpUnitRead::ReadOn(TvrnNet_IOHandler_IOCP& AHandler) {
  if (FReceiveBuffer.size() != static_cast<size_t>(cIOCPReceiveBufferSize))
    FReceiveBuffer.assign(static_cast<size_t>(cIOCPReceiveBufferSize), 0);
  Buffer() = TWSABuf{static_cast<uint32_t>(FReceiveBuffer.size()), reinterpret_cast<char*>(FReceiveBuffer.data())};
  TOverlapped* overlapped = BeginOperation();
  if (AHandler.PostReceive(&Buffer(), overlapped) == 0) {
    // Done within the call, and no packet follows (the engine's sockets skip them on
    // success): the unit goes to its worker as the port would return it. This runs on that
    // worker, which takes it after the unit it is serving.
    AHandler.Engine()->CompletedAtOnce(this, static_cast<uint32_t>(overlapped->InternalHigh));
    return;
  }
  const int code = LastSocketError();
  if (code == WSA_IO_PENDING) return;
  OperationRefused();
  RaiseCallError(code);
}

bool TvrnIdWorkOpUnitRead::Decode(const TIdBytes*& AData, Integer& ACount) {
  AData = &FReceiveBuffer;
  ACount = BytesCount();
  TvrnNet_IOHandler_IOCP* handler = HandlerOf(this);
  if (!handler) return true;
  switch (handler->DecodeReceived(FReceiveBuffer, BytesCount(), FDecoded)) {
    case TvrnNet_IOHandler_IOCP::rdAsReceived: return true;
    case TvrnNet_IOHandler_IOCP::rdDecoded: break;
    case TvrnNet_IOHandler_IOCP::rdEnded:
      AData = &FDecoded;
      ACount = static_cast<Integer>(FDecoded.size());
      return false;
  }
  AData = &FDecoded;
  ACount = static_cast<Integer>(FDecoded.size());
  return true;
}

void TvrnIdWorkOpUnitRead::Process() {
  if (PortError() != 0 || BytesCount() <= 0) {
    // The peer closed or reset, or the receive was cancelled: the handler ends the connection.
    Complete();
    return;
  }
  const TIdBytes* data;
  Integer count;
  if (!Decode(data, count)) {
    // The stream ended inside these bytes: what came before it is input, then the unit is done.
    AppendToInput(*data, count);
    Complete();
    return;
  }
  DataReceived(*data, count);
}

bool TvrnIdWorkOpUnitRead::TakeReceived() {
  const TIdBytes* data;
  Integer count;
  Decode(data, count);
  AppendToInput(*data, count);
  return count > 0;
}

void TvrnIdWorkOpUnitRead::AppendToInput(const TIdBytes& AData, Integer ACount) {
  if (auto* handler = HandlerOf(this)) AppendToInputOf(*handler, AData, ACount);
}

void TvrnIdWorkOpUnitRead::AppendToInputOf(TvrnNet_IOHandler_IOCP& AHandler, const TIdBytes& AData, Integer ACount) {
  TvrnNet_IOHandler_IOCP* handler = &AHandler;
  if (ACount <= 0) return;
  if (TIdConnectionIntercept* intercept = handler->Intercept()) {
    TIdBytes chunk(AData.begin(), AData.begin() + ACount);
    intercept->Receive(chunk);
    if (!chunk.empty()) handler->InputBuffer()->Write(chunk);
    return;
  }
  handler->InputBuffer()->Write(AData, ACount, 0);
}

void TvrnIdWorkOpUnitReadAvailable::DataReceived(const TIdBytes& AData, Integer ACount) {
  AppendToInput(AData, ACount);
  Complete();
}

void TvrnIdWorkOpUnitReadAvailable::Process() {
  // What the general receive does for this kind (the bytes, or what came before the stream's
  // end, join the input; then the unit completes), with the handler's part called straight.
  TvrnNet_IOHandler_IOCP* handler = HandlerOf(this);
  if (PortError() == 0 && BytesCount() > 0) {
    if (handler && handler->ReceivesAsIs()) {
      AppendToInputOf(*handler, FReceiveBuffer, BytesCount());
    } else {
      const TIdBytes* data;
      Integer count;
      Decode(data, count);
      AppendToInput(*data, count);
    }
  }
  if (handler && !OnCompleted) handler->ReceiveCompleted(this);
  else Complete();
}

void TvrnIdWorkOpUnitReadSized::DataReceived(const TIdBytes& AData, Integer ACount) {
  AppendToInput(AData, ACount);
  FSize -= ACount;
  if (FSize > 0) Read();
  else Complete();
}

void TvrnIdWorkOpUnitReadLn::DataReceived(const TIdBytes& AData, Integer ACount) {
  AppendToInput(AData, ACount);
  auto* handler = HandlerOf(this);
  TIdBuffer* input = handler ? handler->InputBuffer() : nullptr;
  if (!input || !handler->Connected()) {
    Complete();
    return;
  }
  const std::string terminator = FTerminator.empty() ? std::string(LF) : FTerminator;
  if (input->IndexOf(terminator, std::max(FLastPos - 1, 0)) >= 0 || (FMaxLength > 0 && input->Size() >= FMaxLength)) {
    Complete();
    return;
  }
  FLastPos = std::max(input->Size() - static_cast<Integer>(terminator.size()) + 1, 1);
  Read();
}

void TvrnIdWorkOpUnitReadSizedStream::DataReceived(const TIdBytes& AData, Integer ACount) {
  if (FStream) FStream->WriteBuffer(AData.data(), ACount);
  FSize -= ACount;
  if (FSize > 0) Read();
  else Complete();
}

void TvrnIdWorkOpUnitReadUntilDisconnect::Process() {
  if (PortError() != 0 || BytesCount() <= 0) {
    Complete();
    return;
  }
  TvrnIdWorkOpUnitRead::Process();
}

void TvrnIdWorkOpUnitReadUntilDisconnect::DataReceived(const TIdBytes& AData, Integer ACount) {
  if (FStream) FStream->WriteBuffer(AData.data(), ACount);
  Read();
}

// ---------------------------------------------------------------------------------------------
// Send units
// ---------------------------------------------------------------------------------------------

void TvrnIdWorkOpUnitWrite::Process() {
  tlStartedSendLeftThread = false;
  try {
    if (PortError() == 0) DataSent(BytesCount());
  } catch (const EIdSocketError& e) {
    SetPortError(static_cast<uint32_t>(e.LastError()));
  } catch (const EIdException&) {
    SetPortError(WSAESHUTDOWN);
  }
  // Its next chunk waits for the port, or its next turn is queued: not done yet, and another
  // thread may be storing its completion (or freeing it) already, so it is not looked at
  // again here. That completion's Process goes on with it.
  if (tlStartedSendLeftThread) return;
  Complete();
}

TvrnIdWorkOpUnitWriteBuffer::TvrnIdWorkOpUnitWriteBuffer(const uint8_t* AData, Integer ASize, bool AFreeBuffer)
    : FBytes(AData, AData + ASize), FSize(ASize), FFreeBuffer(AFreeBuffer) {}

void TvrnIdWorkOpUnitWriteBuffer::Refill(const uint8_t* AData, Integer ASize) {
  Reuse();
  ResetWrite();
  FBytes.assign(AData, AData + ASize);
  FSize = ASize;
  FOffset = 0;
}

void TvrnIdWorkOpUnitWriteBuffer::Initiate() { DataSent(0); }

void TvrnIdWorkOpUnitWriteBuffer::NextTurn() {
  TvrnNet_IOHandler_IOCP* handler = HandlerOf(this);
  if (!handler) throw EIdNotConnected(RSNotConnected);
  // Back to the worker as a completion of nothing, behind what is queued there: its Process
  // goes on from here.
  tlStartedSendLeftThread = true;
  handler->Engine()->CompletedAtOnce(this, 0);
}

void TvrnIdWorkOpUnitWriteBuffer::DataSent(Integer ACount) {
  for (;;) {
    TvrnIdWorkOpUnitWrite::DataSent(ACount);
    FOffset += ACount;
    FSize -= ACount;
    if (FSize <= 0) {
      MarkComplete();
      if (FFreeBuffer) TIdBytes().swap(FBytes);
      return;
    }
    TvrnNet_IOHandler_IOCP* handler = HandlerOf(this);
    if (!handler) throw EIdNotConnected(RSNotConnected);
    // The turn is used: the rest goes in a later one (a write through the worker already takes
    // turns with its passes).
    if (TvrnIOCPTurn::Used() && !handler->WriteAsync()) return NextTurn();
    const Integer chunk = std::min(FSize, cIOCPSendChunkSize);
    Buffer() = TWSABuf{static_cast<uint32_t>(chunk), reinterpret_cast<char*>(FBytes.data() + FOffset)};
    uint32_t sent = 0;
    if (handler->PostSend(&Buffer(), BeginOperation(), sent) != 0) {
      const int code = LastSocketError();
      // Waits for the peer: the port finishes the chunk and Process goes on from there.
      if (code == WSA_IO_PENDING) {
        tlStartedSendLeftThread = true;
        return;
      }
      OperationRefused();
      RaiseCallError(code);
    }
    OperationDone(sent);
    ACount = static_cast<Integer>(sent);
    TvrnIOCPTurn::Count(sent);
  }
}

// ---------------------------------------------------------------------------------------------
// TvrnNet_IOHandler_IOCP
// ---------------------------------------------------------------------------------------------

TvrnNet_IOHandler_IOCP::TvrnNet_IOHandler_IOCP(TComponent* AOwner, TvrnNet_IOCP_Engine* aIOCPEngine, TIdYarn* aYarn)
    : TIdIOHandlerSocket(AOwner), FEngine(aIOCPEngine) {
  auto* yarn = dynamic_cast<TIdYarnOfIOCP*>(aYarn);
  FConnection = yarn ? yarn->Connection() : std::make_shared<TvrnIOCPConnection>();
  FConnection->Engine = aIOCPEngine;
  FConnection->Handler = this;
  FConnection->SocketHandler = this;
}

TvrnNet_IOHandler_IOCP::~TvrnNet_IOHandler_IOCP() = default;

void TvrnNet_IOHandler_IOCP::BeforeDestruction() {
  FDestroying.store(true);
  if (FBodyOwned) FreeObject(std::exchange(FBody, nullptr));
  FBody = nullptr;
  if (FEngine) {
    // Units in flight are returned by the port when the close below cancels them, and freed
    // then; the idle ones go now.
    FEngine->AbandonWork(FSpareRead);
    FSpareRead = nullptr;
    std::deque<TvrnIdWorkOpUnitWrite*> sends;
    {
      std::lock_guard<std::mutex> g(FSendLock);
      sends.swap(FSendQueue);
      FSendBytes = 0;
      if (TvrnIdWorkOpUnitWriteBuffer* spare = FSpareWrite.exchange(nullptr)) sends.push_back(spare);
    }
    for (TvrnIdWorkOpUnitWrite* unit : sends) FEngine->AbandonWork(unit);
    FEngine->RemoveSocket(this);
  }
  if (FConnection && FConnection->Handler == this) {
    FConnection->Handler = nullptr;
    FConnection->SocketHandler = nullptr;
  }
  TIdIOHandlerSocket::BeforeDestruction();
}

bool TvrnNet_IOHandler_IOCP::OnConnectionWorker() const {
  return FConnection && TvrnNet_IOCP_Engine::CurrentConnection() == FConnection.get();
}

void TvrnNet_IOHandler_IOCP::AfterAccept() {
  TIdIOHandlerSocket::AfterAccept();
  if (!FEngine || !BindingAllocated()) return;
  const TSocket socket = Binding()->Handle();
  // Bounded sends unless the application sets its own time-out later.
  Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, cIOCPSendTimeOutDefault);
  FEngine->SocketAccepted(socket, FConnection.get());
}

void TvrnNet_IOHandler_IOCP::QueueExecutePass() {
  if (!FEngine || FDestroying.load()) return;
  QueueWorkOp(new TvrnIdWorkOpUnitExecuteTask());
}

template <class TCall, class TPlain>
int TvrnNet_IOHandler_IOCP::TSocketHold::Call(TSocket AHandle, TCall ACall, TPlain APlain) {
  if (Socket != AHandle || !Hold) {
    Hold = HoldIocpSocket(AHandle);
    Socket = AHandle;
  }
  if (!Hold) return APlain();
  const int result = ACall(Hold);
  if (result == 0 || LastSocketError() != WSAENOTSOCK) return result;
  // The socket this hold was taken for has closed; the number may be a new socket's now.
  TIocpSocketHold fresh = HoldIocpSocket(AHandle);
  if (fresh == Hold) return result;
  Hold = std::move(fresh);
  return Hold ? ACall(Hold) : APlain();
}

template <class TCall>
bool TvrnNet_IOHandler_IOCP::TSocketHold::CallHeld(TCall ACall, int& VResult) {
  if (!Hold) return false;
  VResult = ACall(Hold);
  return VResult == 0 || LastSocketError() != WSAENOTSOCK;
}

int TvrnNet_IOHandler_IOCP::PostReceive(TWSABuf* ABuffer, TOverlapped* AOverlapped) {
  if (FBinding && FReceiveHold.Hold) {
    uint32_t got = 0;
    const int result = WSARecv(FReceiveHold.Hold, ABuffer, 1, &got, AOverlapped);
    if (result == 0 || LastSocketError() != WSAENOTSOCK) return result;
  }
  return PostReceiveFound(ABuffer, AOverlapped);
}

int TvrnNet_IOHandler_IOCP::PostReceiveFound(TWSABuf* ABuffer, TOverlapped* AOverlapped) {
  if (!FBinding) return FailWith(WSAENOTSOCK);
  return FBinding->UseHandle([&](TIdStackSocketHandle AHandle) {
    if (AHandle == Id_INVALID_SOCKET_HANDLE) return FailWith(WSAENOTSOCK);
    uint32_t got = 0, flags = 0;
    return FReceiveHold.Call(
        AHandle, [&](const TIocpSocketHold& AHold) { return WSARecv(AHold, ABuffer, 1, &got, AOverlapped); },
        [&] { return WSARecv(AHandle, ABuffer, 1, &got, &flags, AOverlapped, nullptr); });
  });
}

int TvrnNet_IOHandler_IOCP::PostSendNow(const uint8_t* AData, uint32_t ALength, uint32_t& VSent) {
  if (FBinding && FSendHold.Hold) {
    const int result = WSASendNow(FSendHold.Hold, AData, ALength, &VSent);
    if (result == 0 || LastSocketError() != WSAENOTSOCK) return result;
  }
  return PostSendNowFound(AData, ALength, VSent);
}

int TvrnNet_IOHandler_IOCP::PostSendNowFound(const uint8_t* AData, uint32_t ALength, uint32_t& VSent) {
  if (!FBinding) return FailWith(WSAENOTSOCK);
  return FBinding->UseHandle([&](TIdStackSocketHandle AHandle) {
    if (AHandle == Id_INVALID_SOCKET_HANDLE) return FailWith(WSAENOTSOCK);
    return FSendHold.Call(
        AHandle, [&](const TIocpSocketHold& AHold) { return WSASendNow(AHold, AData, ALength, &VSent); },
        [&] { return WSASendNow(AHandle, AData, ALength, &VSent); });
  });
}

int TvrnNet_IOHandler_IOCP::PostSend(TWSABuf* ABuffer, TOverlapped* AOverlapped, uint32_t& VSent) {
  if (!FBinding) return FailWith(WSAENOTSOCK);
  int result;
  if (FSendHold.CallHeld(
          [&](const TIocpSocketHold& AHold) { return WSASend(AHold, ABuffer, 1, &VSent, AOverlapped); }, result))
    return result;
  return FBinding->UseHandle([&](TIdStackSocketHandle AHandle) {
    if (AHandle == Id_INVALID_SOCKET_HANDLE) return FailWith(WSAENOTSOCK);
    return FSendHold.Call(
        AHandle, [&](const TIocpSocketHold& AHold) { return WSASend(AHold, ABuffer, 1, &VSent, AOverlapped); },
        [&] { return WSASend(AHandle, ABuffer, 1, &VSent, 0, AOverlapped, nullptr); });
  });
}

void TvrnNet_IOHandler_IOCP::QueueWorkOp(TvrnIdWorkOpUnit* AUnit, bool ASendClaimed) {
  // A reused unit has the connection already: no count to move.
  if (AUnit->Connection() != FConnection) AUnit->SetConnection(FConnection);
  if (FBinding) AUnit->SetSocketHandle(FBinding->Handle());
  FEngine->RegisterWork(AUnit);
  TvrnIdWorkOpUnitWrite* write = AUnit->AsWrite();
  const bool read = AUnit->AsRead() != nullptr;
  try {
    if (write && !WriteAsync()) {
      bool start = false, over = false;
      {
        std::lock_guard<std::mutex> g(FSendLock);
        const size_t size = static_cast<size_t>(write->Remaining());
        const size_t bound = FMaxQueuedOutput.load(std::memory_order_relaxed);
        // A single write larger than the bound, with nothing waiting before it, goes: it is in
        // memory already, and a peer that reads takes it.
        const size_t waiting = FSendBytes.load();
        over = bound > 0 && waiting > 0 && waiting + size > bound;
        if (!over) {
          FSendQueue.push_back(write);
          FSendBytes += size;
          start = !FSending.exchange(true);
        }
      }
      if (over) {
        // More than the connection may hold for a peer that does not take it: it ends now, as
        // one whose peer stopped reading, and nothing more is queued for it.
        FEngine->ReleaseWork(write);
        FOutputOverBound.store(true);
        ResetOnClose();
        FailSends();
        throw EIdSocketError(WSAENOBUFS, RSOutputQueueFull);
      }
      // Behind a send that waits: it goes when that one is done, on whichever thread that is.
      // Nothing was sending, so the queue held nothing before it: it is first. The caller that
      // had claimed the sending before queueing runs the queue from its front.
      if (ASendClaimed) RunSends(true);
      else if (start) RunSends(true, write);
    } else if (read && OnConnectionWorker()) {
      // On the connection's worker a receive is posted at once (ReadAsync or not): a pass
      // waiting for the rest of a frame waits for this very receive.
      AUnit->Start();
    } else {
      FEngine->AddWork(AUnit);
    }
  } catch (const EIdSocketError& e) {
    // A send refused for the bound is given back already.
    if (e.LastError() == WSAENOBUFS && FOutputOverBound.load()) throw;
    if (read) FPendingReads.store(0);
    if (!write || WriteAsync()) FEngine->ReleaseWork(AUnit);
    throw;
  } catch (...) {
    // A receive refused at once is idle again and goes; a send went with the send queue; any
    // other unit was never queued.
    if (read) FPendingReads.store(0);
    if (!write || WriteAsync()) FEngine->ReleaseWork(AUnit);
    throw;
  }
}

void TvrnNet_IOHandler_IOCP::RunSends(bool AFirst, TvrnIdWorkOpUnitWrite* AFront) {
  TvrnIdWorkOpUnitWrite* unit = AFront;
  if (!unit) {
    std::lock_guard<std::mutex> g(FSendLock);
    unit = FSendQueue.empty() ? nullptr : FSendQueue.front();
    if (!unit) FSending.store(false);
  }
  while (unit) {
    tlStartedSendLeftThread = false;
    try {
      if (!unit->SendStarted) {
        unit->SendStarted = true;
        unit->Start();
      }
    } catch (...) {
      FailSends();
      if (AFirst) throw;
      return;
    }
    AFirst = false;
    // Waits for the peer or its next turn: that goes on with the queue on the worker (and may
    // have done so already on another thread: the unit is not looked at again here).
    if (tlStartedSendLeftThread || !unit->Completed()) return;
    TvrnIdWorkOpUnitWrite* next;
    {
      std::lock_guard<std::mutex> g(FSendLock);
      if (!FSendQueue.empty() && FSendQueue.front() == unit) {
        FSendQueue.pop_front();
        FSendBytes -= std::min(FSendBytes.load(), static_cast<size_t>(unit->BytesWrite()));
      }
      // Kept, with its buffer, for the next write.
      TvrnIdWorkOpUnitWriteBuffer* spare = unit->AsWriteBuffer();
      if (spare && spare->KeepsBuffer() && !FSpareWrite.load() && !FDestroying.load()) {
        spare->Reuse();
        FSpareWrite.store(spare);
        unit = nullptr;
      }
      // The next send, found under the same lock.
      next = FSendQueue.empty() ? nullptr : FSendQueue.front();
      if (!next) FSending.store(false);
    }
    if (unit) FEngine->ReleaseWork(unit);
    unit = next;
    // A reply body waits for the queue to run low: its next chunks are read on the worker. The
    // waiter stores its flag, then reads the count; this side lowered the count, then reads the
    // flag. Each side's store and load are sequentially consistent, so in their one total order
    // at least one side sees the other's store and the pass is asked for: a relaxed load here
    // could miss the flag on hardware that lets it pass the decrement while the waiter missed
    // the decrement, and the writer would wait for good. (On x86 such a load costs nothing more.)
    if (FBodyWaitsForSends.load() && FSendBytes.load() < FBodyLowWater &&
        FBodyWaitsForSends.exchange(false)) {
      // A writer's rest is output still to come until its pass has run.
      if (!FBodyPending.load()) FWriterPassDue.store(true);
      QueueExecutePass();
    }
  }
  // The backlog is gone: receives go on.
  if (FReceiveHeld.exchange(false)) RequestReceive();
  // A close waits for the queue to empty.
  if (FCloseWhenSent.load()) CloseIfSent();
  // So does the end of a connection whose peer has ended its sending side.
  else if (FInputEnded.load(std::memory_order_relaxed)) PassAfterInputEnd();
}

void TvrnNet_IOHandler_IOCP::FailSends() {
  std::deque<TvrnIdWorkOpUnitWrite*> sends;
  {
    std::lock_guard<std::mutex> g(FSendLock);
    sends.swap(FSendQueue);
    FSendBytes = 0;
    FSending.store(false);
  }
  // The failing unit may be the one the worker is processing: that one is given back by its
  // caller.
  for (TvrnIdWorkOpUnitWrite* unit : sends) FEngine->AbandonWork(unit);
  CloseGracefully();
  if (FCloseWhenSent.load()) CloseIfSent();
  if (!OnConnectionWorker()) QueueExecutePass();
}

void TvrnNet_IOHandler_IOCP::CloseIfSent() {
  if (FSending.load() || !FCloseWhenSent.exchange(false)) return;
  if (FBinding) FBinding->CloseSocket();
  // With nothing outstanding no completion would tell the worker.
  if (!FDestroying.load() && FEngine && !OnConnectionWorker() && FConnection && FConnection->Yarn) QueueExecutePass();
}

void TvrnNet_IOHandler_IOCP::EndOfInput() { FInputEnded.store(true); }

bool TvrnNet_IOHandler_IOCP::OutputPending() {
  return FSending.load() || FSendBytes.load() > 0 || FBodyPending.load() || FBodyWaitsForSends.load() ||
         FWriterPassDue.load();
}

void TvrnNet_IOHandler_IOCP::PassAfterInputEnd() {
  if (FDestroying.load() || ClosedGracefully() || OutputPending() || FInputEndPass.exchange(true)) return;
  // Behind any pass asked for already: a writer that waits for the sends to run low writes on in
  // it, and the connection ends only when nothing more was written.
  QueueExecutePass();
}

void TvrnNet_IOHandler_IOCP::ResetOnClose() {
  if (!FBinding) return;
  // What waits in the socket goes with it, and the peer learns at once.
  FBinding->SetDrainOnClose(false);
  FBinding->UseHandle([](TIdStackSocketHandle AHandle) {
    if (AHandle == Id_INVALID_SOCKET_HANDLE) return;
    const linger reset{1, 0};
    (void)::setsockopt(static_cast<int>(AHandle), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  });
}

bool TvrnNet_IOHandler_IOCP::CloseWaitsForBody() {
  FCloseAfterBody.store(true);
  // The body's end closes (it clears FBodyPending before it looks): whoever takes the request
  // back closes.
  if (FBodyPending.load() && !FDestroying.load()) return true;
  return !FCloseAfterBody.exchange(false);
}

void TvrnNet_IOHandler_IOCP::WriteBody(TStream* AStream, Int64 ASize, bool AOwned) {
  if (!AStream) return;
  if (FBodyPending.load() || !OnConnectionWorker() || WriteBufferingActive() || WriteAsync()) {
    // Not from the connection's own pass (or behind a body already going): written whole now.
    try {
      if (ASize > 0) TIdIOHandler::Write(AStream, ASize, false);
    } catch (...) {
      if (AOwned) FreeObject(AStream);
      throw;
    }
    if (AOwned) FreeObject(AStream);
    return;
  }
  FBody = AStream;
  FBodyOwned = AOwned;
  FBodyLeft = std::max<Int64>(ASize, 0);
  // What waits to be sent stays well within a bound set low.
  const size_t bound = FMaxQueuedOutput.load();
  FBodyLowWater = bound > 0 ? std::max<size_t>(std::min(cIOCPBodyLowWater, bound / 4), 1) : cIOCPBodyLowWater;
  FBodyChunkSize = static_cast<Integer>(std::min<size_t>(cIOCPBodyChunk, FBodyLowWater));
  FBodyPending.store(true);
  PullBody(true);
}

bool TvrnNet_IOHandler_IOCP::PassWhenSendsBelow(size_t AMark) {
  if (FBodyPending.load()) return false;
  FBodyLowWater.store(std::max<size_t>(AMark, 1));
  FBodyWaitsForSends.store(true);
  // The queue may have run low meanwhile: then no completion asks, and the writer goes on. (The
  // store above and this load are sequentially consistent, paired with RunSends' decrement and
  // load: see there.)
  return FSendBytes.load() < FBodyLowWater.load() && FBodyWaitsForSends.exchange(false);
}

void TvrnNet_IOHandler_IOCP::PullBody(bool AInPass) {
  while (FBody && FBodyLeft > 0) {
    if (FSendBytes.load() >= FBodyLowWater) {
      // The next chunk when the queue runs low: a completed send asks for it. It may have run
      // low meanwhile.
      FBodyWaitsForSends.store(true);
      if (FSendBytes.load() >= FBodyLowWater || !FBodyWaitsForSends.exchange(false)) return;
      continue;
    }
    if (TvrnIOCPTurn::Used()) {
      // A later turn goes on with it.
      QueueExecutePass();
      return;
    }
    const Integer want = static_cast<Integer>(std::min<Int64>(FBodyLeft, FBodyChunkSize));
    if (FBodyChunk.size() < static_cast<size_t>(want)) FBodyChunk.resize(static_cast<size_t>(FBodyChunkSize));
    try {
      const Int64 got = FBody->Read(FBodyChunk.data(), want);
      if (got < 1) throw EIdNoDataToRead(RSNoDataToRead);
      // Through the handler's own write path: an encoding handler encodes it as any write.
      Write(FBodyChunk, static_cast<Integer>(got), 0);
      FBodyLeft -= got;
    } catch (...) {
      // The body cannot go on (its source ended early or failed, or the stream broke): the
      // connection ends, with the failure reported as a pass's.
      CloseGracefully();
      EndBody(false);
      if (AInPass) throw;
      if (auto* yarn = FConnection ? FConnection->Yarn.load() : nullptr) yarn->SetFailure(std::current_exception());
      return;
    }
  }
  EndBody(!AInPass);
}

void TvrnNet_IOHandler_IOCP::EndBody(bool ANextPass) {
  TStream* body = std::exchange(FBody, nullptr);
  if (FBodyOwned) FreeObject(body);
  FBodyOwned = false;
  FBodyLeft = 0;
  TIdBytes().swap(FBodyChunk);
  FBodyWaitsForSends.store(false);
  FBodyPending.store(false);
  if (FCloseAfterBody.exchange(false)) {
    Close();
    return;
  }
  if (!ANextPass) return;
  // The writer waited for the body's end: its connection goes on.
  RunPass();
  RequestReceive();
}

void TvrnNet_IOHandler_IOCP::DiscardWorkOp(TvrnIdWorkOpUnit* AUnit) {
  {
    std::lock_guard<std::mutex> g(FSendLock);
    auto it = std::find(FSendQueue.begin(), FSendQueue.end(), AUnit);
    if (it != FSendQueue.end()) {
      FSendQueue.erase(it);
      if (FSendQueue.empty()) FSending.store(false);
    }
  }
  if (AUnit->AsRead()) FPendingReads.store(0);
  FEngine->ReleaseWork(AUnit);
}

size_t TvrnNet_IOHandler_IOCP::PendingSendBytes() { return FSendBytes.load(); }

void TvrnNet_IOHandler_IOCP::WorkOpCompleted(TvrnIdWorkOpUnit* AUnit) {
  if (TvrnIdWorkOpUnitWrite* write = AUnit->AsWrite()) {
    if (write->PortError() != 0) {
      // A send the peer never took in time (the connection is reset), or a broken stream.
      if (write->PortError() == WSAETIMEDOUT) ResetOnClose();
      bool queued;
      {
        std::lock_guard<std::mutex> g(FSendLock);
        queued = !FSendQueue.empty() && FSendQueue.front() == write;
        if (queued) FSendQueue.pop_front();
      }
      FailSends();
      // Dropped from the queue or not, it is this caller's to give back: a failed stream's
      // sends leave a unit the port had returned to whoever processes it.
      FEngine->ReleaseWork(write);
      return;
    }
    if (!WriteAsync()) {
      // A send dropped meanwhile with a failed stream is given back here, as above.
      bool dropped;
      {
        std::lock_guard<std::mutex> g(FSendLock);
        dropped = FSendQueue.empty() || FSendQueue.front() != write;
      }
      if (dropped) {
        FEngine->ReleaseWork(write);
        return;
      }
      // A chunk that waited has gone, or the unit's turn came round: it goes on with its next
      // chunk, then the queue.
      RunSends(false);
      return;
    }
    RunPass();
    FEngine->ReleaseWork(AUnit);
    return;
  }
  if (TvrnIdWorkOpUnitRead* read = AUnit->AsRead()) {
    ReceiveCompleted(read);
    return;
  }
  // While a reply body is written, a pass asked for goes on with the body instead: its writer
  // waits for the body's end, which runs the pass.
  if (FBodyPending.load()) PullBody(false);
  else RunPass();
  FEngine->ReleaseWork(AUnit);
  RequestReceive();
}

void TvrnNet_IOHandler_IOCP::ReceiveCompleted(TvrnIdWorkOpUnitRead* AUnit) {
  FPendingReads.store(0);
  bool read = false;
  if (AUnit->PortError() != 0 || AUnit->BytesCount() <= 0) {
    // An error: a reset or a cancelled receive; the pass sees the connection closed and it ends
    // once the pass is over. Zero bytes: the peer's orderly end, of its sending side only (see
    // EndOfInput). A close that waits for its sends keeps them going after it (the peer may
    // still read).
    const bool closing = FCloseRequested.load();
    if (AUnit->PortError() != 0) {
      CloseGracefully();
    } else if (!closing) {
      EndOfInput();
      // With nothing to send the connection is over now, and its pass sees it so; otherwise what
      // was accepted for sending goes first (a peer that does not read is ended by the write
      // time-out).
      if (!OutputPending()) EndAfterInput();
    }
    read = closing;
  } else if (FCloseRequested.load(std::memory_order_relaxed)) {
    // Closing: what still arrives is nobody's.
    InputBuffer()->Clear();
    read = true;
  } else {
    // Input of a connection that only reads frames: read where it is, with no pass.
    read = FDirectReader && ReadDirect();
  }
  if (!read) RunPass();
  TvrnIdWorkOpUnitReadAvailable* spare = AUnit->AsReadAvailable();
  if (spare && !FSpareRead && !FDestroying.load() && spare->PortError() == 0 &&
      OnConnectionWorker()) {
    spare->Reuse();
    // The same unit, with its buffer, is posted again at once when the connection reads on.
    if (RepostReceive(spare)) return;
    FSpareRead = spare;
  } else {
    FEngine->ReleaseWork(AUnit);
  }
  RequestReceive();
}

bool TvrnNet_IOHandler_IOCP::RepostReceive(TvrnIdWorkOpUnitReadAvailable* AUnit) {
  if (!CanRequestReceive() || PendingSendBytes() > cIOCPSendBacklog) return false;
  Integer none = 0;
  if (!FPendingReads.compare_exchange_strong(none, 1)) return false;
  AUnit->SetSocketHandle(FBinding->Handle());
  try {
    AUnit->ReadOn(*this);
  } catch (...) {
    // Refused at once: the unit is idle again and goes.
    FPendingReads.store(0);
    FEngine->ReleaseWork(AUnit);
    try {
      throw;
    } catch (const EIdException&) {
      // The socket is gone: the connection is over, which its worker sees after this unit.
      CloseGracefully();
    }
  }
  return true;
}

bool TvrnNet_IOHandler_IOCP::CanRequestReceive() {
  // While a reply body is written nothing more is read: its writer waits for its end.
  return !FDestroying.load() && Opened() && !ClosedGracefully() && !FDisconnected.load() &&
         !FBodyPending.load(std::memory_order_relaxed) && !FInputEnded.load(std::memory_order_relaxed) &&
         BindingAllocated();
}

void TvrnNet_IOHandler_IOCP::RunPass() {
  // Every pass lets a writer that waited for the sends go on (it writes again or is done).
  FWriterPassDue.store(false, std::memory_order_relaxed);
  if (auto* yarn = FConnection ? FConnection->Yarn.load() : nullptr) {
    try {
      yarn->ExecuteTask();
    } catch (...) {
      // The yarn kept the exception for the task's error hook; the connection is over.
      CloseGracefully();
    }
  }
  // The peer's sending side had ended: once the pass left nothing more to send, the connection
  // is over.
  if (FInputEnded.load(std::memory_order_relaxed)) {
    FInputEndPass.store(false);
    if (!OutputPending()) EndAfterInput();
  }
}

bool TvrnNet_IOHandler_IOCP::ReadDirect() {
  if (InputBufferIsEmpty()) return false;
  try {
    return FDirectReader->ReadReceived(*this);
  } catch (...) {
    // As a pass's failure: kept for the task's error hook, and the connection is over.
    if (auto* yarn = FConnection ? FConnection->Yarn.load() : nullptr) yarn->SetFailure(std::current_exception());
    CloseGracefully();
    return true;
  }
}

bool TvrnNet_IOHandler_IOCP::ConnectionOver() {
  // Asked after every unit: an open connection whose state did not change answers at once.
  if (!FDisconnected.load() && !ClosedGracefully() && BindingAllocated() &&
      !FInputEnded.load(std::memory_order_relaxed))
    return false;
  // The peer's sending side has ended: once nothing waits to be sent, one more pass ends it.
  if (FInputEnded.load()) PassAfterInputEnd();
  CheckForDisconnect(false, true);
  return FDisconnected.load();
}

void TvrnNet_IOHandler_IOCP::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  if (ClosedGracefully()) {
    if (BindingAllocated()) FBinding->CloseSocket();
    FDisconnected.store(true);
  } else if (const bool gone = !BindingAllocated(); gone != FDisconnected.load(std::memory_order_relaxed)) {
    // Asked after every unit: written only when it changes.
    FDisconnected.store(gone);
  }
  if (FDisconnected.load() && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
    throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
}

void TvrnNet_IOHandler_IOCP::RequestReceive() {
  if (!CanRequestReceive()) return;
  if (PendingSendBytes() > cIOCPSendBacklog) {
    FReceiveHeld.store(true);
    // The backlog may have drained meanwhile; the one who empties it resumes receives.
    if (PendingSendBytes() > cIOCPSendBacklog || !FReceiveHeld.exchange(false)) return;
  }
  Integer none = 0;
  if (!FPendingReads.compare_exchange_strong(none, 1)) return;
  TvrnIdWorkOpUnit* unit = nullptr;
  if (FSpareRead && OnConnectionWorker()) {
    unit = FSpareRead;
    FSpareRead = nullptr;
  } else {
    unit = new TvrnIdWorkOpUnitReadAvailable();
  }
  try {
    QueueWorkOp(unit);
  } catch (const EIdException&) {
    // The socket is gone: the connection is over, which its worker sees after this unit.
    FPendingReads.store(0);
    CloseGracefully();
  }
}

bool TvrnNet_IOHandler_IOCP::CheckForDataOnSource(Integer ATimeout) {
  (void)ATimeout;
  RequestReceive();
  TvrnNet_IOCP_WorkOpThread* worker = TvrnNet_IOCP_Engine::CurrentWorker();
  if (!worker || !OnConnectionWorker() || FPendingReads.load() == 0) return false;
  // The turn is used: the rest comes with the receive's own unit, after the units of other
  // connections queued before it.
  if (TvrnIOCPTurn::Used()) return false;
  auto* unit = static_cast<TvrnIdWorkOpUnitRead*>(worker->TakeCompletion(FConnection.get()));
  if (!unit) return false;
  FPendingReads.store(0);
  const bool arrived = unit->PortError() == 0 && unit->BytesCount() > 0;
  if (arrived) TvrnIOCPTurn::Count(static_cast<size_t>(unit->BytesCount()));
  // Bytes that make no input yet (part of a TLS record) are no data for the caller.
  const bool got = arrived && unit->TakeReceived();
  // The pass that asked goes on; the end of its connection, when there is one, comes after it.
  if (!arrived) {
    if (unit->PortError() != 0) CloseGracefully();
    else EndOfInput();
  }
  FEngine->ReleaseWork(unit);
  if (arrived) RequestReceive();
  return got;
}

void TvrnNet_IOHandler_IOCP::PassForOutput() {
  if (!FEngine || FDestroying.load() || FWriterPassDue.exchange(true)) return;
  QueueExecutePass();
}

void TvrnNet_IOHandler_IOCP::RequestPassAfter(Integer AMilliseconds) {
  if (FEngine && !FDestroying.load()) FEngine->RequestPass(FConnection, AMilliseconds);
}

bool TvrnNet_IOHandler_IOCP::Readable(Integer AMSec) {
  (void)AMSec;
  return false;
}

void TvrnNet_IOHandler_IOCP::Close() {
  if (CloseWaitsForBody()) return;
  FCloseRequested.store(true);
  if (FDestroying.load() || !FEngine) {
    TIdIOHandlerSocket::Close();
    return;
  }
  // Reading ends now; the socket goes behind what was accepted for sending.
  TIdIOHandler::Close();
  FCloseWhenSent.store(true);
  if (!FSending.load()) CloseIfSent();
}

void TvrnNet_IOHandler_IOCP::ReadBytes(TIdBytes& VBuffer, Integer AByteCount, bool AAppend) {
  if (AByteCount <= 0) return;
  TIdBuffer* input = InputBuffer();
  if (input->Size() >= AByteCount) {
    input->ExtractToBytes(VBuffer, AByteCount, AAppend);
    return;
  }
  if (FPendingReads.load() > 0 || FDestroying.load() || InputOver() || !BindingAllocated()) return;
  Integer none = 0;
  if (!FPendingReads.compare_exchange_strong(none, 1)) return;
  QueueWorkOp(new TvrnIdWorkOpUnitReadSized(AByteCount - input->Size()));
}

void TvrnNet_IOHandler_IOCP::ReadStream(TStream* AStream, Int64 AByteCount, bool AReadUntilDisconnect) {
  TIdBuffer* input = InputBuffer();
  Int64 want = AByteCount;
  if (AStream && input->Size() > 0) {
    const Integer take = (AReadUntilDisconnect || want < 0) ? input->Size()
                                                            : static_cast<Integer>(std::min<Int64>(want, input->Size()));
    input->ExtractToStream(AStream, take);
    want -= take;
  }
  if ((!AReadUntilDisconnect && want <= 0) || FPendingReads.load() > 0 || InputOver() || !BindingAllocated()) return;
  Integer none = 0;
  if (!FPendingReads.compare_exchange_strong(none, 1)) return;
  if (AReadUntilDisconnect) QueueWorkOp(new TvrnIdWorkOpUnitReadUntilDisconnect(AStream));
  else QueueWorkOp(new TvrnIdWorkOpUnitReadSizedStream(AStream, want));
}

std::string TvrnNet_IOHandler_IOCP::ReadLn(const std::string& ATerminator, Integer ATimeout, Integer AMaxLineLength,
                                           const IIdTextEncodingPtr& AByteEncoding) {
  (void)ATimeout;
  if (AMaxLineLength == -1) AMaxLineLength = MaxLineLength();
  const std::string terminator = ATerminator.empty() ? std::string(LF) : ATerminator;
  FReadLnSplit = false;
  FReadLnTimedout = false;
  TIdBuffer* input = InputBuffer();
  Integer found = input->IndexOf(terminator);
  if (found < 0) {
    if (AMaxLineLength > 0 && input->Size() >= AMaxLineLength) {
      // The class every other handler raises, so that callers that answer an overlong line (the
      // HTTP loop's 431) do so on this engine too.
      if (MaxLineAction() == maException) throw EIdReadLnMaxLineLengthExceeded(RSMaxLineLengthExceded);
      FReadLnSplit = true;
      return input->ExtractToString(AMaxLineLength, TextEncoding(AByteEncoding));
    }
    // The line is not all there: the next pass tries again with more.
    FReadLnTimedout = true;
    if (FPendingReads.load() == 0 && BindingAllocated() && !InputOver()) {
      Integer none = 0;
      if (FPendingReads.compare_exchange_strong(none, 1))
        QueueWorkOp(new TvrnIdWorkOpUnitReadLn(terminator, AMaxLineLength));
    }
    return "";
  }
  if (AMaxLineLength > 0 && found > AMaxLineLength) {
    if (MaxLineAction() == maException) throw EIdReadLnMaxLineLengthExceeded(RSMaxLineLengthExceded);
    FReadLnSplit = true;
    return input->ExtractToString(AMaxLineLength, TextEncoding(AByteEncoding));
  }
  std::string line = input->ExtractToString(found, TextEncoding(AByteEncoding));
  input->Remove(static_cast<Integer>(terminator.size()));
  if (terminator == LF && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Int64 TvrnNet_IOHandler_IOCP::WriteFile(const std::string& AFile, bool AEnableTransferFile) {
  (void)AEnableTransferFile;
  if (!FileExists(AFile)) return 0;
  return TIdIOHandler::WriteFile(AFile, false);
}

void TvrnNet_IOHandler_IOCP::EstablishConnection() {
  Assert(FEngine != nullptr, "The completion-port handler has no engine");
  // A close of an earlier connection that still waited for its sends ends now, without them.
  if (FCloseWhenSent.exchange(false) && FBinding) FBinding->CloseSocket();
  FCloseRequested.store(false);
  FOutputOverBound.store(false);
  FInputEnded.store(false);
  FInputEndPass.store(false);
  FWriterPassDue.store(false);
  TIdIOHandlerSocket::EstablishConnection();
  const std::string host = Host();
  const bool literal = FIPVersion == Id_IPv4 ? GStackInstance->IsIP(host) : !NormalizeIPv6Address(host).empty();
  std::string address = host;
  if (!literal) {
    ReportStatus(hsResolving, {host});
    address = GStackInstance->ResolveHost(host, FIPVersion);
  }
  FBinding->SetPeer(address, static_cast<Word>(Port()), FIPVersion);
  ReportStatus(hsConnecting, {FBinding->PeerIP()});
  if (ConnectTimeout() > 0) {
    if (!FBinding->ConnectWithin(ConnectTimeout())) {
      Close();
      throw EIdConnectTimeout(RSConnectTimeout);
    }
  } else {
    FBinding->Connect();
  }
  // The socket stays blocking: a send the socket cannot take at once is finished by the port.
  QueueWorkOp(new TvrnIdWorkOpUnitWaitConnected());
}

void TvrnNet_IOHandler_IOCP::ReadFromSource() { throw EIdException(RSFallThroughError + std::string(ClassName())); }

Integer TvrnNet_IOHandler_IOCP::ReadDataFromSource(TIdBytes& VBuffer) {
  (void)VBuffer;
  ReadFromSource();
}

Integer TvrnNet_IOHandler_IOCP::ReadDataFromSourceWithin(TIdBytes& VBuffer, Integer ATimeout) {
  (void)VBuffer;
  (void)ATimeout;
  return IdReadTimedOut;
}

Integer TvrnNet_IOHandler_IOCP::WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  if (ALength <= 0) return 0;
  return WriteFrom(ABuffer.data() + AOffset, ALength);
}

bool TvrnNet_IOHandler_IOCP::SendsStraight() { return typeid(*this) == typeid(TvrnNet_IOHandler_IOCP); }

Integer TvrnNet_IOHandler_IOCP::CheckIOResult(Integer ALastResult) {
  if (ALastResult == Id_SOCKET_ERROR && FOutputOverBound.load() && LastSocketError() == WSAENOBUFS)
    throw EvrnOutputQueueFull(WSAENOBUFS, RSOutputQueueFull + std::to_string(FMaxQueuedOutput.load()) +
                                              RSOutputQueueFullEnd);
  return TIdIOHandlerSocket::CheckIOResult(ALastResult);
}

bool TvrnNet_IOHandler_IOCP::ReceivesAsIs() {
  // Asked once: the handler's class does not change (and is the final one only after its
  // construction, when receives begin).
  if (FReceivesAsIs < 0) FReceivesAsIs = typeid(*this) == typeid(TvrnNet_IOHandler_IOCP) ? 1 : 0;
  return FReceivesAsIs > 0;
}

Integer TvrnNet_IOHandler_IOCP::SendStraight(const uint8_t* AData, Integer ALength) {
  return ALength <= 0 ? 0 : WriteFrom(AData, ALength);
}

Integer TvrnNet_IOHandler_IOCP::WriteFrom(const uint8_t* AData, Integer ALength) {
  Integer offset = 0;
  const Integer whole = ALength;
  // Nothing queued or in flight (the queue is empty whenever no send runs): what the socket
  // takes now goes straight from the caller's bytes, with no unit; only a rest waits in one.
  if (WriteAsync() || FSending.load(std::memory_order_relaxed) || FSending.exchange(true))
    return QueueWrite(AData, ALength, false);
  // A write on a thread that serves no worker is a turn of its own.
  if (!TvrnNet_IOCP_Engine::CurrentWorker()) TvrnIOCPTurn::Begin();
  while (ALength > 0) {
    const uint32_t chunk = static_cast<uint32_t>(std::min(ALength, cIOCPSendChunkSize));
    uint32_t sent = 0;
    if (PostSendNow(AData + offset, chunk, sent) != 0) return SendNowFailed();
    offset += static_cast<Integer>(sent);
    ALength -= static_cast<Integer>(sent);
    TvrnIOCPTurn::Count(sent);
    // What the socket could not take waits for the port; what is past the turn goes in a later
    // one (the send unit goes on with it as the turn allows).
    if (ALength > 0 && (sent < chunk || TvrnIOCPTurn::Used()))
      return QueueWrite(AData + offset, ALength, true) < 0 ? Id_SOCKET_ERROR : whole;
  }
  FSending.store(false);
  // A send queued meanwhile found this one running and left its start to it.
  if (FSendBytes.load() > 0 && !FSending.exchange(true)) RunSends(false);
  // A close waits for this write.
  else if (FCloseWhenSent.load()) CloseIfSent();
  // So does the end of a connection whose peer ended its sending side while this write went.
  else if (FInputEnded.load()) PassAfterInputEnd();
  return whole;
}

Integer TvrnNet_IOHandler_IOCP::SendNowFailed() {
  const int code = LastSocketError();
  FailSends();
  FailWith(code == WSAENOTSOCK ? WSAESHUTDOWN : code);
  return Id_SOCKET_ERROR;
}

Integer TvrnNet_IOHandler_IOCP::QueueWrite(const uint8_t* AData, Integer ALength, bool AClaimed) {
  try {
    // A write of usual size goes in the connection's spare unit: no allocation per message.
    TvrnIdWorkOpUnitWriteBuffer* unit = ALength <= cIOCPSpareWriteMax ? FSpareWrite.exchange(nullptr) : nullptr;
    if (unit) unit->Refill(AData, ALength);
    else unit = new TvrnIdWorkOpUnitWriteBuffer(AData, ALength, ALength > cIOCPSpareWriteMax);
    QueueWorkOp(unit, AClaimed);
  } catch (const EIdSocketError& e) {
    // (A write refused for the bound: the error raised for it is CheckIOResult's.)
    FailWith(e.LastError());
    return Id_SOCKET_ERROR;
  } catch (const EIdSilentException&) {
    FailWith(WSAESHUTDOWN);
    return Id_SOCKET_ERROR;
  } catch (const EIdNotConnected&) {
    FailWith(WSAESHUTDOWN);
    return Id_SOCKET_ERROR;
  }
  return ALength;
}

}  // namespace vrn
