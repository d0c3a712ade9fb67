#include "engine/ws_connection_tcp.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <typeinfo>

#include "engine/ws_log.h"
#include "transport/exceptions.h"
#include "transport/io_handler_socket.h"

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

  uint64_t Arm(TvrnWSConnection_Net* aConnection, Integer aTimeOut) {
    std::lock_guard<std::mutex> g(FLock);
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    uint64_t ticket = ++FLastTicket;
    FArmed.emplace(ticket, TEntry{aConnection, GetTickCount64() + static_cast<uint64_t>(aTimeOut)});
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
      FFiring = due->first;
      FArmed.erase(due);
      lock.unlock();
      try {
        connection->ShutdownTransport();
      } catch (...) {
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

}  // namespace

TvrnWSConnection_Net::~TvrnWSConnection_Net() { FTCPConnection.store(nullptr); }

// ---------------------------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Net::SetTCPConnection(TIdTCPConnection* aConnection) {
  FTCPConnection.store(aConnection, std::memory_order_release);
  if (aConnection) {
    IP();
    Port();
  }
}

TIdIOHandler* TvrnWSConnection_Net::IOHandler() const {
  TIdTCPConnection* connection = GetTCPConnection();
  return connection ? connection->IOHandler() : nullptr;
}

TIdIOHandler* TvrnWSConnection_Net::RequiredIOHandler() const {
  TIdIOHandler* io = IOHandler();
  if (!io) throw EIdNotConnected(RSNotConnected);
  return io;
}

TIdSocketHandle* TvrnWSConnection_Net::SocketBinding() const {
  TIdTCPConnection* connection = GetTCPConnection();
  TIdIOHandlerSocket* socket = connection ? connection->Socket() : nullptr;
  return socket ? socket->Binding() : nullptr;
}

bool TvrnWSConnection_Net::Active() {
  TIdTCPConnection* connection = GetTCPConnection();
  if (!connection || !connection->IOHandler()) return false;
  try {
    return connection->Connected();
  } catch (...) {
    return false;
  }
}

void TvrnWSConnection_Net::ReadAddresses() {
  TIdSocketHandle* binding = SocketBinding();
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
  TIdSocketHandle* binding = SocketBinding();
  if (FIPVersion == ipV4 && binding && binding->HandleAllocated())
    FIPVersion = binding->IPVersion() == Id_IPv6 ? ipV6 : ipV4;
  return FIPVersion;
}

// ---------------------------------------------------------------------------------------------
// Transport primitives
// ---------------------------------------------------------------------------------------------

TvrnWSConnection_Net::TInputLock::TInputLock(TvrnWSConnection_Net& aConnection) : FConnection(aConnection) {
  FConnection.FInputLock.lock();
  FConnection.DiscardInputIfAsked();
}

TvrnWSConnection_Net::TInputLock::~TInputLock() {
  FConnection.DiscardInputIfAsked();
  FConnection.FInputLock.unlock();
}

void TvrnWSConnection_Net::DiscardInputIfAsked() {
  if (!FDiscardInput.exchange(false)) return;
  TIdIOHandler* io = IOHandler();
  if (io && !io->InputBufferIsEmpty()) io->InputBuffer()->Clear();
}

void TvrnWSConnection_Net::ClearInputBuffer() {
  FDiscardInput.store(true);
  // A reader inside the buffer drops the input itself when it leaves.
  std::unique_lock<std::recursive_mutex> lock(FInputLock, std::try_to_lock);
  if (lock.owns_lock()) DiscardInputIfAsked();
}

Integer TvrnWSConnection_Net::BytesAvailable() {
  TIdIOHandler* io = IOHandler();
  if (!io || !io->InputBuffer()) return 0;
  TInputLock lock(*this);
  return io->InputBuffer()->Size();
}

void TvrnWSConnection_Net::ReadBytes(TIdBytes& aBuffer, Integer aCount) {
  TIdIOHandler* io = IOHandler();
  if (!io || !io->InputBuffer()) return;
  TInputLock lock(*this);
  Integer size = io->InputBuffer()->Size();
  if (aCount < 0 || aCount > size) aCount = size;
  if (aCount <= 0) return;
  io->ReadBytes(aBuffer, aCount, true);
  AddRecBytes(aCount);
}

void TvrnWSConnection_Net::WriteBytes(const TIdBytes& aBytes) {
  RequiredIOHandler()->Write(aBytes);
  AddSendBytes(static_cast<Int64>(aBytes.size()));
}

void TvrnWSConnection_Net::WriteLine(const std::string& aText) { RequiredIOHandler()->WriteLn(aText); }

void TvrnWSConnection_Net::BeginWrite() {
  DoBeginWrite();
  if (TIdIOHandler* io = IOHandler()) io->WriteBufferOpen();
}

void TvrnWSConnection_Net::FlushWrite() {
  if (TIdIOHandler* io = IOHandler()) io->WriteBufferFlush();
}

void TvrnWSConnection_Net::EndWrite() {
  try {
    if (TIdIOHandler* io = IOHandler()) io->WriteBufferClose();
  } catch (...) {
    DoEndWrite();
    throw;
  }
  DoEndWrite();
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

bool TvrnWSConnection_Net::WaitForData(Integer aTimeOut) {
  TIdIOHandler* io = IOHandler();
  if (!io || !io->InputBuffer()) return false;
  TInputLock lock(*this);
  if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(aTimeOut);
  return !io->InputBufferIsEmpty();
}

bool TvrnWSConnection_Net::ReadOn() { return IsBound() && !Disconnected() && !MustDisconnect(); }

void TvrnWSConnection_Net::EnterCS() {
  if (FReaderThread.load(std::memory_order_acquire) == GetCurrentThreadId()) {
    while (!FMainLock.TryAcquire()) KeepReading();
    return;
  }
  FMainLock.Acquire();
}

void TvrnWSConnection_Net::LeaveCS() { FMainLock.Release(); }

void TvrnWSConnection_Net::KeepReading() {
  TIdIOHandler* io = IOHandler();
  bool arrived = false;
  if (io && io->InputBuffer()) {
    TInputLock lock(*this);
    arrived = io->CheckForDataOnSource(1);
  }
  // A transport that is gone answers at once: do not spin on it.
  if (!arrived && !Active()) Sleep(1);
}

void TvrnWSConnection_Net::DoRead(bool aMaskRequired) {
  // Marks the calling thread as the reader for the main lock's wait (see EnterCS).
  struct TReaderMark {
    explicit TReaderMark(std::atomic<TThreadID>& aReader)
        : Reader(aReader), Previous(aReader.exchange(GetCurrentThreadId())) {}
    ~TReaderMark() { Reader.store(Previous); }
    std::atomic<TThreadID>& Reader;
    TThreadID Previous;
  } mark(FReaderThread);
  if (!Enabled()) {
    DoHandshake();
    ResetHixie76Reader();
    // Frames the peer sent together with its handshake are read now: no new socket data may
    // ever come to prompt another call.
    if (!Enabled() || BytesAvailable() == 0) return;
  }
  while (ReadOn() && BytesAvailable() > 0) {
    DoReadStep(aMaskRequired);
    // The rest of a frame split over TCP segments is usually on its way.
    if (ReadOn() && BytesAvailable() == 0) WaitForData(ReadTimeOut);
  }
  DoAfterRead();
}

bool TvrnWSConnection_Net::ReadPass(bool aMaskRequired, Integer aTimeOut) {
  if (!ReadOn()) return false;
  if (WaitForData(aTimeOut)) DoRead(aMaskRequired);
  if (!ReadOn()) return false;
  if (BytesAvailable() > 0 || Active()) return true;
  // The peer ended the TCP connection without a close frame.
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

void TvrnWSConnection_Net::ShutdownTransport() {
  if (TIdSocketHandle* binding = SocketBinding()) binding->CloseSocket();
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
  TIdTCPConnection* connection = GetTCPConnection();
  TIdIOHandler* io = connection ? connection->IOHandler() : nullptr;
  if (!io) return;
  ShutdownTransport();
  SetDisconnected(true);
  for (Integer level = cvrnQueueLevels - 1; level >= 0; --level) QueueLevel(level)->FreeObjects();
  io->WriteBufferClear();
  ClearInputBuffer();
  try {
    connection->Disconnect(false);
  } catch (const EIdSilentException&) {
  }
}

// ---------------------------------------------------------------------------------------------
// Log intercept hooks
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Net::DoBeginWrite() {
  if (auto* log = FindIntercept<TvrnWSIdLogFileClient>(IOHandler())) log->SetSentData(false);
}

void TvrnWSConnection_Net::DoEndWrite() {
  if (auto* log = FindIntercept<TvrnWSIdLogFileClient>(IOHandler())) log->SetSentData(true);
}

void TvrnWSConnection_Net::DoLogSendText(TOpcode aOpCode, const std::string& aText, bool aFragmented) {
  auto* log = FindIntercept<TvrnWSIdLogFileClient>(IOHandler());
  if (log && log->UnMaskFrames()) log->LogSendDecodedString(DecodedLine(aOpCode, aText, aFragmented));
}

void TvrnWSConnection_Net::DoLogSendStream(TOpcode aOpCode, TStream* aStream, bool aFragmented) {
  auto* log = FindIntercept<TvrnWSIdLogFileClient>(IOHandler());
  if (log && log->UnMaskFrames()) log->LogSendDecodedString(DecodedLine(aOpCode, StreamText(aStream), aFragmented));
}

void TvrnWSConnection_Net::DoLogRecvMessage(TOpcode aOpCode, TStream* aStream) {
  auto* log = FindIntercept<TvrnWSIdLogFileServerConnection>(IOHandler());
  if (log && log->UnMaskFrames()) log->LogRecvDecodedString(DecodedLine(aOpCode, StreamText(aStream), false));
}

}  // namespace vrn
