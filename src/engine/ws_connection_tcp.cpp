#include "engine/ws_connection_tcp.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <typeinfo>
#include <vector>

#include "engine/ws_log.h"
#include "transport/core/exceptions.h"
#include "transport/io/io_handler_socket.h"
#include "transport/iocp/iocp_io_handler.h"

namespace vrn {

namespace {

// Shuts down the transport of a connection whose close has not finished by its deadline. One
// thread for the process, started on first use; a close arms it for its own duration only.
class TCloseWatch {
 public:
  static TCloseWatch& Instance() {
    static TCloseWatch watch;
    return watch;
  }

  ~TCloseWatch() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStop = true;
    }
    FChanged.notify_all();
    if (FThread.joinable()) FThread.join();
  }

  // aWriteTimeOut: the limit is a writer's send time-out, and a writer it cuts fails as timed out.
  uint64_t Arm(TvrnWSConnection_Net* aConnection, Integer aTimeOut, bool aWriteTimeOut = false) {
    std::lock_guard<std::mutex> g(FLock);
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    uint64_t ticket = ++FLastTicket;
    FArmed.emplace(ticket, TEntry{aConnection, GetTickCount64() + static_cast<uint64_t>(aTimeOut), aWriteTimeOut});
    FChanged.notify_all();
    return ticket;
  }

  // Once it returns the watch no longer touches the connection.
  void Disarm(uint64_t aTicket) {
    std::unique_lock<std::mutex> lock(FLock);
    FArmed.erase(aTicket);
    FChanged.wait(lock, [&] { return FFiring != aTicket; });
  }

 private:
  struct TEntry {
    TvrnWSConnection_Net* Connection;
    uint64_t Deadline;
    bool WriteTimeOut;
  };

  void Run() {
    TThread::NameThreadForDebugging("vrnCloseWatch");
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStop) {
      uint64_t now = GetTickCount64();
      auto due = FArmed.end();
      uint64_t next = UINT64_MAX;
      for (auto it = FArmed.begin(); it != FArmed.end(); ++it) {
        if (it->second.Deadline <= now) {
          due = it;
          break;
        }
        next = std::min(next, it->second.Deadline);
      }
      if (due == FArmed.end()) {
        if (next == UINT64_MAX) FChanged.wait(lock);
        else FChanged.wait_for(lock, std::chrono::milliseconds(next - now));
        continue;
      }
      TvrnWSConnection_Net* connection = due->second.Connection;
      const bool writeTimeOut = due->second.WriteTimeOut;
      FFiring = due->first;
      FArmed.erase(due);
      lock.unlock();
      try {
        if (writeTimeOut) connection->ShutdownTransportForWriteTimeOut();
        else connection->ShutdownTransport();
      } catch (...) {
        // The watch only wakes a stuck close; the close itself reports what went wrong.
      }
      lock.lock();
      FFiring = 0;
      FChanged.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::map<uint64_t, TEntry> FArmed;
  uint64_t FLastTicket = 0;
  uint64_t FFiring = 0;
  bool FStop = false;
  std::thread FThread;
};

// The first link of an intercept chain that is exactly of class T (not a descendant).
template <class T>
T* FindIntercept(TIdIOHandler* aIOHandler) {
  for (TIdConnectionIntercept* link = aIOHandler ? aIOHandler->Intercept() : nullptr; link; link = link->Intercept())
    if (typeid(*link) == typeid(T)) return static_cast<T*>(link);
  return nullptr;
}

std::string DecodedLine(TOpcode aOpCode, const std::string& aText, bool aFragmented) {
  return (aFragmented ? "[fragmented] " : "") + Format("[%s] %s", {GetOpCodeName(aOpCode), aText});
}

// The whole content of aStream as text, one character per byte; the stream is left at 0.
std::string StreamText(TStream* aStream) {
  if (!aStream) return {};
  TvrnStreamBytes content(aStream);
  std::string text(reinterpret_cast<const char*>(content.Data), content.Size);
  aStream->SetPosition(0);
  return text;
}

// The transport uses each thread holds, innermost last; a thread that unbinds does not wait for
// its own. Uses nest only a few deep: a fixed array (plain data, so reaching it costs no
// thread-local set-up), with a vector for anything deeper.
thread_local std::vector<const TvrnWSConnection_Net*> tlDeeperTransportUses;

struct TThreadTransportUses {
  static constexpr int cFixed = 16;
  const TvrnWSConnection_Net* Fixed[cFixed];
  int Count;

  void Push(const TvrnWSConnection_Net* aConnection) {
    if (Count < cFixed) Fixed[Count] = aConnection;
    else PushDeeper(aConnection);
    ++Count;
  }
  void Pop() {
    if (--Count >= cFixed) PopDeeper();
  }
  // Out of line: the vector's code would weigh on every use's entry and exit.
  [[gnu::noinline]] static void PushDeeper(const TvrnWSConnection_Net* aConnection) {
    tlDeeperTransportUses.push_back(aConnection);
  }
  [[gnu::noinline]] static void PopDeeper() { tlDeeperTransportUses.pop_back(); }
  bool InnermostIs(const TvrnWSConnection_Net* aConnection) const {
    return Count > 0 && Count <= cFixed && Fixed[Count - 1] == aConnection;
  }
  int CountOf(const TvrnWSConnection_Net* aConnection) const {
    int n = static_cast<int>(std::count(Fixed, Fixed + std::min(Count, cFixed), aConnection));
    if (Count > cFixed)
      n += static_cast<int>(std::count(tlDeeperTransportUses.begin(), tlDeeperTransportUses.end(), aConnection));
    return n;
  }
};
thread_local TThreadTransportUses tlTransportUses{};

}  // namespace

TvrnWSConnection_Net::~TvrnWSConnection_Net() { FTCPConnection.store(nullptr); }

// ---------------------------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------------------------

TvrnWSConnection_Net::TTransportUse::TTransportUse(const TvrnWSConnection_Net& aConnection)
    : FConnection(aConnection) {
  // Inside a use of the same connection on this thread nothing needs counting: no other thread
  // can finish an unbind before the outer use ends, and an unbind of this thread's own shows in
  // the pointer read here.
  FNested = tlTransportUses.InnermostIs(&FConnection);
  if (!FNested) {
    // Counted before the pointer is read: an unbinding thread that swapped the pointer either
    // sees this use or this use sees its new pointer.
    FConnection.FTransportUsers.fetch_add(1);
    tlTransportUses.Push(&FConnection);
  }
  FTCPConnection = FConnection.FTCPConnection.load();
}

TvrnWSConnection_Net::TTransportUse::~TTransportUse() {
  if (FNested) return;
  tlTransportUses.Pop();
  FConnection.FTransportUsers.fetch_sub(1);
}

void TvrnWSConnection_Net::SetTCPConnection(TIdTCPConnection* aConnection) {
  TIdTCPConnection* old = FTCPConnection.exchange(aConnection);
  if (old && old != aConnection) WaitForTransportUsers(old);
  if (aConnection) {
    IP();
    Port();
  }
}

void TvrnWSConnection_Net::WaitForTransportUsers(TIdTCPConnection* aOld) {
  int own = tlTransportUses.CountOf(this);
  uint64_t start = GetTickCount64();
  bool woken = false;
  while (FTransportUsers.load() > own) {
    // A call blocked on the socket (a send to a peer that does not read) leaves once woken.
    if (!woken && GetTickCount64() - start >= 100) {
      CloseSocketOf(aOld);
      woken = true;
    }
    Sleep(1);
  }
}

TIdSocketHandle* TvrnWSConnection_Net::SocketBinding(TIdTCPConnection* aConnection) {
  TIdIOHandlerSocket* socket = aConnection ? aConnection->Socket() : nullptr;
  return socket ? socket->Binding() : nullptr;
}

bool TvrnWSConnection_Net::Active() {
  TTransportUse use(*this);
  if (!use.IOHandler()) return false;
  try {
    return use.Connection()->Connected();
  } catch (...) {
    return false;
  }
}

void TvrnWSConnection_Net::ReadAddresses() {
  TTransportUse use(*this);
  TIdSocketHandle* binding = SocketBinding(use.Connection());
  if (!binding) return;
  try {
    if (FIP.empty()) FIP = binding->PeerIP();
    if (FLocalIP.empty()) FLocalIP = binding->IP();
    if (FPort == 0) FPort = binding->PeerPort();
    if (FLocalPort == 0) FLocalPort = binding->Port();
  } catch (...) {
    // What could not be read stays empty.
  }
}

std::string TvrnWSConnection_Net::IP() {
  std::lock_guard<std::mutex> g(FAddressLock);
  ReadAddresses();
  return FIP;
}

std::string TvrnWSConnection_Net::LocalIP() {
  std::lock_guard<std::mutex> g(FAddressLock);
  ReadAddresses();
  return FLocalIP;
}

Integer TvrnWSConnection_Net::Port() {
  std::lock_guard<std::mutex> g(FAddressLock);
  ReadAddresses();
  return FPort;
}

Integer TvrnWSConnection_Net::LocalPort() {
  std::lock_guard<std::mutex> g(FAddressLock);
  ReadAddresses();
  return FLocalPort;
}

TwsIPVersion TvrnWSConnection_Net::GetIPVersion() {
  std::lock_guard<std::mutex> g(FAddressLock);
  TTransportUse use(*this);
  TIdSocketHandle* binding = SocketBinding(use.Connection());
  if (FIPVersion == ipV4 && binding && binding->HandleAllocated())
    FIPVersion = binding->IPVersion() == Id_IPv6 ? ipV6 : ipV4;
  return FIPVersion;
}

// ---------------------------------------------------------------------------------------------
// Transport primitives
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Net::TInputLock::Take() {
  FUse.emplace(FConnection);
  FConnection.FInputLock.lock();
  FConnection.FInputOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
  FTCPConnection = FUse->Connection();
  FConnection.DiscardCurrentInputIfAsked();
}

void TvrnWSConnection_Net::TInputLock::Give() {
  FConnection.FInputOwner.store(0, std::memory_order_relaxed);
  FConnection.FInputLock.unlock();
}

bool TvrnWSConnection_Net::LetGoOfInputForEvent() {
  // Only the thread whose TInputLock holds the input can find its own id here; nested locks of
  // that thread took nothing, so the one hold is let go of.
  if (FInputOwner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return false;
  DiscardCurrentInputIfAsked();
  FInputOwner.store(0, std::memory_order_relaxed);
  FInputLock.unlock();
  return true;
}

void TvrnWSConnection_Net::TakeInputBackAfterEvent() {
  FInputLock.lock();
  FInputOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
  DiscardCurrentInputIfAsked();
}

void TvrnWSConnection_Net::DiscardAskedInput(TIdIOHandler* aIOHandler) {
  if (!FDiscardInput.exchange(false)) return;
  if (aIOHandler && !aIOHandler->InputBufferIsEmpty()) aIOHandler->InputBuffer()->Clear();
}

void TvrnWSConnection_Net::DiscardAskedInputOf(TIdTCPConnection* aConnection) {
  DiscardAskedInput(aConnection ? aConnection->IOHandler() : nullptr);
}

void TvrnWSConnection_Net::ClearInputBuffer() {
  // A tunnel's input is its own; the connection's holds the other streams' frames.
  if (TunnelEndsItsStreamOnly() && TunnelActive()) {
    TunnelClearInput();
    return;
  }
  FDiscardInput.store(true);
  // The reader itself (its own drop of the connection) drops the input at once: it holds it.
  if (FInputOwner.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
    DiscardCurrentInputIfAsked();
    return;
  }
  // A reader inside the buffer drops the input itself when it leaves.
  std::unique_lock<TLightMutex> lock(FInputLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  TTransportUse use(*this);
  TIdIOHandler* io = use.IOHandler();
  // The completion port's engine fills the input in the connection's turn, not under this lock:
  // another thread (an application's Close) leaves it to the connection's next pass.
  if (TvrnNet_IOHandler_IOCP* iocp = io ? io->CompletionPortHandler() : nullptr; iocp && !iocp->OnConnectionWorker())
    return;
  DiscardInputIfAsked(io);
}

Integer TvrnWSConnection_Net::BytesAvailable() {
  if (TunnelActive()) return TunnelBytesAvailable();
  return RawBytesAvailable();
}

void TvrnWSConnection_Net::ReadBytes(TIdBytes& aBuffer, Integer aCount) {
  if (TunnelActive()) return TunnelReadBytes(aBuffer, aCount);
  RawReadBytes(aBuffer, aCount);
}

Integer TvrnWSConnection_Net::RawBytesAvailable() {
  TInputLock lock(*this);
  TIdBuffer* input = lock.InputBuffer();
  return input ? input->Size() : 0;
}

void TvrnWSConnection_Net::RawReadBytes(TIdBytes& aBuffer, Integer aCount) {
  TInputLock lock(*this);
  TIdBuffer* input = lock.InputBuffer();
  if (!input) return;
  if (aCount < 0 || aCount > input->Size()) aCount = input->Size();
  if (aCount <= 0) return;
  lock.IOHandler()->ReadBytes(aBuffer, aCount, true);
  AddRecBytes(aCount);
}

Integer TvrnWSConnection_Net::ReadMeasured(TIdBytes& aBuffer, TvrnMeasureInput aMeasure) {
  TInputLock lock(*this);
  TIdBuffer* input = lock.InputBuffer();
  if (!input || input->Size() == 0) return 0;
  const Integer count = aMeasure(input->HeadData(), input->Size());
  if (count <= 0) return 0;
  input->ExtractToBytes(aBuffer, count, true);
  AddRecBytes(count);
  return count;
}

const Byte* TvrnWSConnection_Net::InputInPlace(Integer& aSize) {
  aSize = 0;
  // Only the holder of the input may look at it; a tunnel's input is not the socket's. The
  // holder's outer lock holds the transport.
  if (FInputOwner.load(std::memory_order_relaxed) != GetCurrentThreadId() || TunnelActive()) return nullptr;
  TIdTCPConnection* tcp = FTCPConnection.load();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  DiscardInputIfAsked(io);
  TIdBuffer* input = io ? io->InputBuffer() : nullptr;
  if (!input || input->Size() == 0) return nullptr;
  aSize = input->Size();
  return input->HeadData();
}

void TvrnWSConnection_Net::TakeInPlace(Integer aCount) {
  TIdTCPConnection* tcp = FTCPConnection.load();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io || !io->InputBuffer()) return;
  io->RemoveInput(aCount);
  AddRecBytes(aCount);
}

void TvrnWSConnection_Net::WriteBytes(const TIdBytes& aBytes) {
  if (TunnelActive()) return TunnelWriteBytes(aBytes);
  TTransportUse use(*this);
  if (!use.IOHandler()) throw EIdNotConnected(RSNotConnected);
  use.IOHandler()->Write(aBytes);
  AddSendBytes(static_cast<Int64>(aBytes.size()));
}

void TvrnWSConnection_Net::WriteLine(const std::string& aText) {
  TTransportUse use(*this);
  if (!use.IOHandler()) throw EIdNotConnected(RSNotConnected);
  use.IOHandler()->WriteLn(aText);
}

void TvrnWSConnection_Net::BeginWrite() {
  if (TunnelActive()) return TunnelBeginWrite();
  DoBeginWrite();
  TTransportUse use(*this);
  if (TIdIOHandler* io = use.IOHandler()) io->WriteBufferOpen();
}

void TvrnWSConnection_Net::FlushWrite() {
  if (TunnelActive()) return TunnelFlushWrite();
  TTransportUse use(*this);
  if (TIdIOHandler* io = use.IOHandler()) io->WriteBufferFlush();
}

void TvrnWSConnection_Net::WriteInOneSend(const TIdBytes& aBytes) {
  if (TunnelActive()) {
    TunnelBeginWrite();
    TunnelWriteBytes(aBytes);
    TunnelFlushWrite();
    return;
  }
  TTransportUse use(*this);
  TIdIOHandler* io = use.IOHandler();
  if (!io) throw EIdNotConnected(RSNotConnected);
  // Nothing bound between the frame and the socket (no intercept, so no log to mark either):
  // straight out.
  if (!io->Intercept() && io->WriteStraight(aBytes)) {
    AddSendBytes(static_cast<Int64>(aBytes.size()));
    return;
  }
  DoBeginWrite();
  try {
    io->Write(aBytes);
  } catch (...) {
    DoEndWrite();
    throw;
  }
  AddSendBytes(static_cast<Int64>(aBytes.size()));
  DoEndWrite();
}

void TvrnWSConnection_Net::WriteFrameBytes(const uint8_t* aData, size_t aSize) {
  if (!TunnelActive()) {
    // Nothing bound between the frame and the socket: out from where it was built.
    auto straight = [&](TIdTCPConnection* aTCP) {
      TIdIOHandler* io = aTCP ? aTCP->IOHandler() : nullptr;
      if (!io || io->Intercept() || !io->WriteStraight(aData, static_cast<Integer>(aSize))) return false;
      AddSendBytes(static_cast<Int64>(aSize));
      return true;
    };
    // A reader answering from its event holds the transport already (as a nested TTransportUse
    // would find): no use is counted again.
    if (tlTransportUses.InnermostIs(this)) {
      if (straight(FTCPConnection.load())) return;
    } else {
      TTransportUse use(*this);
      if (straight(use.Connection())) return;
    }
  }
  WriteInOneSend(TIdBytes(aData, aData + aSize));
}

void TvrnWSConnection_Net::EndWrite() {
  if (TunnelActive()) return TunnelEndWrite();
  try {
    TTransportUse use(*this);
    if (TIdIOHandler* io = use.IOHandler()) io->WriteBufferClose();
  } catch (...) {
    DoEndWrite();
    throw;
  }
  DoEndWrite();
}

// ---------------------------------------------------------------------------------------------
// The main lock
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Net::EnterCS() {
  if (ReadingOnThisThread()) {
    while (!FMainLock.TryAcquire()) KeepReading();
    return;
  }
  FMainLock.Acquire();
}

void TvrnWSConnection_Net::LeaveCS() { FMainLock.Release(); }

void TvrnWSConnection_Net::KeepReading() {
  bool arrived = false;
  {
    TInputLock lock(*this);
    if (lock.InputBuffer()) arrived = lock.IOHandler()->CheckForDataOnSource(1);
  }
  // A transport that is gone answers at once: do not spin on it. One that never waits (the
  // completion port) answers at once too: the writer that holds the lock gets the processor.
  if (!arrived) {
    if (!Active()) Sleep(1);
    else std::this_thread::yield();
  }
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

bool TvrnWSConnection_Net::WaitForData(Integer aTimeOut) {
  TInputLock lock(*this);
  return WaitForData(aTimeOut, lock);
}

bool TvrnWSConnection_Net::WaitForData(Integer aTimeOut, const TInputLock& aHeld) {
  TIdIOHandler* io = aHeld.IOHandler();
  // Input asked away meanwhile is not what this wait is for.
  DiscardInputIfAsked(io);
  if (!io || !io->InputBuffer()) return false;
  if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(aTimeOut);
  const bool arrived = !io->InputBufferIsEmpty();
  NoteInput(arrived);
  return arrived;
}

bool TvrnWSConnection_Net::WaitWhileQuiet() {
  const uint64_t since = FQuietSince.load(std::memory_order_relaxed);
  if (since == 0 || GetTickCount64() - since < cvrnIdleAfterMs) return false;
  TTransportUse use(*this);
  // Only a plain socket is looked at: what a TLS layer holds decrypted was taken by the last
  // wait, which found nothing, and only this thread reads.
  TIdSocketHandle* binding = SocketBinding(use.Connection());
  return binding && binding->HandleAllocated() && !binding->Select(cvrnIdleWaitMs);
}

bool TvrnWSConnection_Net::WaitForMoreData(Integer aTimeOut) {
  TInputLock lock(*this);
  TIdIOHandler* io = lock.IOHandler();
  if (!io || !io->InputBuffer()) return false;
  const bool more = io->CheckForDataOnSource(aTimeOut);
  NoteInput(more);
  return more;
}

bool TvrnWSConnection_Net::ReadOn() { return IsBound() && !Disconnected() && !MustDisconnect(); }

bool TvrnWSConnection_Net::SourceOpen() {
  TTransportUse use(*this);
  TIdIOHandler* io = use.IOHandler();
  if (!io || !io->Opened() || io->ClosedGracefully()) return false;
  // A close from another thread lets the socket go before it marks the handler closed: one
  // whose socket is gone is closed already.
  TIdSocketHandle* binding = SocketBinding(use.Connection());
  return !binding || binding->HandleAllocated();
}

void TvrnWSConnection_Net::ReleaseBuffers() {
  FReadGate.Release([this] { ReleaseBuffersNow(); });
}

void TvrnWSConnection_Net::ReleaseBuffersNow() {
  try {
    TvrnWSConnection_Base_Net::ReleaseBuffers();
  } catch (...) {
    // Only memory is given back; a failure to do so leaves it to the connection's end.
  }
}

void TvrnWSConnection_Net::DoRead(bool aMaskRequired) {
  // Marks the calling thread as the reader for the main lock's wait (see EnterCS) and for the
  // release of the buffers (see ReleaseBuffers).
  TReadScope reading(*this);
  // One hold of the input for the whole call: the primitives' own holds inside it cost nothing.
  TInputLock input(*this);
  // BytesAvailable without a nested hold: the transport is held, and this thread's own unbind
  // (from an event) shows in the pointer read here.
  auto bytesAvailable = [this]() -> Integer {
    if (TunnelActive()) return TunnelBytesAvailable();
    TIdTCPConnection* tcp = FTCPConnection.load();
    TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
    DiscardInputIfAsked(io);
    TIdBuffer* buffer = io ? io->InputBuffer() : nullptr;
    return buffer ? buffer->Size() : 0;
  };
  FAwaitingMore = false;
  if (!Enabled()) {
    for (;;) {
      Integer before = bytesAvailable();
      DoHandshake();
      ResetHixie76Reader();
      if (Enabled() || !ReadOn()) break;
      Integer after = bytesAvailable();
      if (after != before) {
        // It answered what it took without a connection coming of it; anything left is next.
        if (after == 0) return;
        continue;
      }
      // The head is not all there: read the socket for the rest instead of looking at the same
      // bytes again, and leave once none comes within ReadTimeOut (or the peer has gone).
      if (!WaitForMoreData(ReadTimeOut)) {
        FAwaitingMore = true;
        return;
      }
    }
    // Frames the peer sent together with its handshake are read now: no new socket data may
    // ever come to prompt another call.
    if (!Enabled() || bytesAvailable() == 0) return;
  }
  while (ReadOn()) {
    if (bytesAvailable() > 0) {
      if (DoReadStep(aMaskRequired)) {
        // Nothing left and no frame begun: done, whether or not reading may go on.
        if (bytesAvailable() == 0 && !ReadingFrame()) break;
        continue;
      }
      if (!ReadOn()) continue;
      // Buffered bytes the reader cannot use yet: the rest has to come from the socket.
    } else if (!ReadingFrame()) {
      // After a complete frame there is nothing to wait for: the next pass reads what comes.
      break;
    }
    // The rest of a frame split over TCP segments is usually on its way.
    if (!WaitForMoreData(ReadTimeOut)) {
      FAwaitingMore = true;
      break;
    }
  }
  DoAfterRead();
}

bool TvrnWSConnection_Net::ReadPass(bool aMaskRequired, Integer aTimeOut) {
  if (!ReadOn()) return false;
  TInputLock input(*this);
  // Buffered bytes that make no complete head or frame need more from the socket, not another
  // look.
  if (FAwaitingMore ? WaitForMoreData(aTimeOut) : WaitForData(aTimeOut)) DoRead(aMaskRequired);
  if (!ReadOn()) return false;
  // The pass's read has seen the peer's end if it came before it; a later one is the next
  // pass's to see.
  if (SourceOpen() || (BytesAvailable() > 0 && !FAwaitingMore)) return true;
  // The peer ended the TCP connection without a close frame, maybe inside a head or a frame.
  if (CloseCode() == 0) SetCloseCode(cvrnCloseAbnormal);
  DisconnectOnError();
  return false;
}

void TvrnWSConnection_Net::DoAfterRead() {
  if (Transport() == trpHTTP2) SendHTTP2PendingPushPromises();
}

// ---------------------------------------------------------------------------------------------
// Closing and dropping
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Net::CloseSocketOf(TIdTCPConnection* aConnection) {
  // The completion-port handler closes behind what was accepted for sending (no call of it
  // waits on the socket, so none needs the socket gone to be woken).
  TIdIOHandler* io = aConnection ? aConnection->IOHandler() : nullptr;
  if (io && io->CompletionPortHandler()) return io->Close();
  if (TIdSocketHandle* binding = SocketBinding(aConnection)) binding->CloseSocket();
}

void TvrnWSConnection_Net::EndSendingAfterHandshake(TIdTCPConnection* aConnection) {
  if (!CloseHandshakeDone() || FOrderlyEndSent.exchange(true)) return;
  TIdIOHandler* io = aConnection ? aConnection->IOHandler() : nullptr;
  if (io && !io->CompletionPortHandler()) io->EndSendingOrderly();
}

void TvrnWSConnection_Net::ShutdownTransportForWriteTimeOut() {
  TTransportUse use(*this);
  TIdIOHandler* io = use.IOHandler();
  TIdSocketHandle* binding = io && !io->CompletionPortHandler() ? SocketBinding(use.Connection()) : nullptr;
  if (binding) binding->CloseForSendTimeOut();
  else CloseSocketOf(use.Connection());
}

void TvrnWSConnection_Net::ShutdownTransport() {
  TTransportUse use(*this);
  EndSendingAfterHandshake(use.Connection());
  CloseSocketOf(use.Connection());
}

void TvrnWSConnection_Net::DrainTransportOnClose() {
  TTransportUse use(*this);
  if (TIdTCPConnection* connection = use.Connection()) connection->DrainOnClose();
}

void TvrnWSConnection_Net::MessageQueued() {
  TTransportUse use(*this);
  if (TIdIOHandler* io = use.IOHandler())
    if (TvrnNet_IOHandler_IOCP* iocp = io->CompletionPortHandler()) iocp->PassForOutput();
}

void TvrnWSConnection_Net::FinishWriteAtPeerEnd() {
  Integer limit = 0;
  {
    TTransportUse use(*this);
    TIdIOHandler* io = use.IOHandler();
    if (!io || !io->InputEndedOnly()) return;
    if (TIdSocketHandle* binding = SocketBinding(use.Connection())) limit = binding->SendTimeout();
  }
  // What the queues still hold is output like any other.
  FlushQueuesBeforeClose();
  if (limit <= 0) return;
  // The writer's sends are bounded by the time-out each; the watch bounds the whole message,
  // and a write it cuts fails as the time-out it is.
  TCloseWatch& watch = TCloseWatch::Instance();
  const uint64_t ticket = watch.Arm(this, limit, true);
  {
    TvrnConnectionLock lock(*this);
  }
  watch.Disarm(ticket);
}

bool TvrnWSConnection_Net::ReadCloseAnswer() {
  if (CloseHandshakeDone()) return true;
  const TwsTransport transport = Transport();
  if (!CloseFrameSent() || (transport != trpRFC6455 && transport != trpFlash) || Specification != spRFC6455 ||
      HTTP2TunnelStream() != 0) {
    ClearInputBuffer();
    return false;
  }
  {
    TInputLock input(*this);
    TIdIOHandler* io = input.IOHandler();
    TIdBuffer* buffer = io ? io->InputBuffer() : nullptr;
    // Frame by frame: what comes after our close is the peer's to finish, and read by nobody.
    while (buffer && buffer->Size() > 0) {
      const Integer size = buffer->Size();
      if (FAnswerSkip > 0) {
        const Integer n = static_cast<Integer>(std::min<uint64_t>(FAnswerSkip, static_cast<uint64_t>(size)));
        buffer->Remove(n);
        FAnswerSkip -= static_cast<uint64_t>(n);
        continue;
      }
      const Byte* d = buffer->HeadData();
      if (size < 2) break;
      const Integer width = (d[1] & 0x7F) == 126 ? 2 : (d[1] & 0x7F) == 127 ? 8 : 0;
      const Integer head = 2 + width + ((d[1] & 0x80) ? 4 : 0);
      if (size < head) break;
      uint64_t length = width == 0 ? d[1] & 0x7F : 0;
      for (Integer i = 0; i < width; ++i) length = (length << 8) | d[2 + i];
      const bool close = (d[0] & 0x0F) == opClose;
      buffer->Remove(head);
      FAnswerSkip = length;
      if (close) {
        // The answer: nothing after it is read.
        NotePeerCloseRead();
        buffer->Clear();
        FAnswerSkip = 0;
        return true;
      }
    }
  }
  // A peer that ended its sending side without answering never will.
  return !SourceOpen();
}

void TvrnWSConnection_Net::DoClose(Integer aCloseCode) {
  if (CloseTimeOut <= 0 || !IsBound()) {
    TvrnWSConnection_Base_Net::DoClose(aCloseCode);
    return;
  }
  TCloseWatch& watch = TCloseWatch::Instance();
  uint64_t ticket = watch.Arm(this, CloseTimeOut);
  try {
    TvrnWSConnection_Base_Net::DoClose(aCloseCode);
  } catch (...) {
    watch.Disarm(ticket);
    throw;
  }
  watch.Disarm(ticket);
}

void TvrnWSConnection_Net::DisconnectPeer() {
  TTransportUse use(*this);
  TIdIOHandler* io = use.IOHandler();
  if (!io) return;
  std::lock_guard<std::recursive_mutex> drop(FDropLock);
  EndSendingAfterHandshake(use.Connection());
  CloseSocketOf(use.Connection());
  SetDisconnected(true);
  for (Integer level = cvrnQueueLevels - 1; level >= 0; --level) QueueLevel(level)->FreeObjects();
  io->WriteBufferClear();
  ClearInputBuffer();
  try {
    use.Connection()->Disconnect(false);
  } catch (const EIdSilentException&) {
  }
}

// ---------------------------------------------------------------------------------------------
// Log intercept hooks
// ---------------------------------------------------------------------------------------------

// With no log of the kind alive anywhere there is nothing to look for: the hooks cost nothing on
// every message.
void TvrnWSConnection_Net::DoBeginWrite() {
  if (!TvrnLiveCount<TvrnWSIdLogFileClient>::Any()) return;
  TTransportUse use(*this);
  if (auto* log = FindIntercept<TvrnWSIdLogFileClient>(use.IOHandler())) log->SetSentData(false);
}

void TvrnWSConnection_Net::DoEndWrite() {
  if (!TvrnLiveCount<TvrnWSIdLogFileClient>::Any()) return;
  TTransportUse use(*this);
  if (auto* log = FindIntercept<TvrnWSIdLogFileClient>(use.IOHandler())) log->SetSentData(true);
}

void TvrnWSConnection_Net::DoLogSendText(TOpcode aOpCode, const std::string& aText, bool aFragmented) {
  if (!TvrnLiveCount<TvrnWSIdLogFileClient>::Any()) return;
  TTransportUse use(*this);
  auto* log = FindIntercept<TvrnWSIdLogFileClient>(use.IOHandler());
  if (log && log->UnMaskFrames()) log->LogSendDecodedString(DecodedLine(aOpCode, aText, aFragmented));
}

void TvrnWSConnection_Net::DoLogSendStream(TOpcode aOpCode, TStream* aStream, bool aFragmented) {
  if (!TvrnLiveCount<TvrnWSIdLogFileClient>::Any()) return;
  TTransportUse use(*this);
  auto* log = FindIntercept<TvrnWSIdLogFileClient>(use.IOHandler());
  if (log && log->UnMaskFrames()) log->LogSendDecodedString(DecodedLine(aOpCode, StreamText(aStream), aFragmented));
}

bool TvrnWSConnection_Net::MayLogReceived() { return TvrnLiveCount<TvrnWSIdLogFileServerConnection>::Any(); }

bool TvrnWSConnection_Net::MayLogSent() { return TvrnLiveCount<TvrnWSIdLogFileClient>::Any(); }

void TvrnWSConnection_Net::DoLogRecvMessage(TOpcode aOpCode, TStream* aStream) {
  if (!TvrnLiveCount<TvrnWSIdLogFileServerConnection>::Any()) return;
  TTransportUse use(*this);
  auto* log = FindIntercept<TvrnWSIdLogFileServerConnection>(use.IOHandler());
  if (log && log->UnMaskFrames()) log->LogRecvDecodedString(DecodedLine(aOpCode, StreamText(aStream), false));
}

}  // namespace vrn
