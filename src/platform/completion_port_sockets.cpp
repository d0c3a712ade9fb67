// Completion ports over epoll: the overlapped socket calls (receives, sends, cancels) and the
// descriptors of other layers served by a port's sets (completion_port_internal.h).
#include "platform/completion_port_internal.h"

namespace vrn {

using namespace cport;

namespace {

std::function<void(TSocket, uint32_t)> gSendObserver;
std::mutex gSendObserverLock;
// Whether an observer is set: a send looks here first and takes the lock only when one is.
std::atomic<bool> gSendObserved{false};

bool IsOpenFd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

uint32_t SocketTimeoutMs(int fd) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return 0;
  return static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// The state of an associated socket, or nullptr with the call's socket error set.
TSocketStatePtr AssociatedSocket(TSocket ASocket) {
  const int fd = Fd(ASocket);
  TSocketStatePtr state = FindSocket(fd);
  if (!state) FailWith(IsOpenFd(fd) ? WSAEINVAL : WSAENOTSOCK);
  return state;
}

// TakeBuffers for more than one buffer (out of line: the single buffer is the hot case).
[[gnu::noinline]] void TakeManyBuffers(TWSABuf* ABuffers, uint32_t ACount, TOp& VOp) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < ACount; ++i) used += ABuffers[i].Len > 0 ? 1 : 0;
  if (used > 1) VOp.Many.reserve(used);
  for (uint32_t i = 0; i < ACount; ++i) {
    if (ABuffers[i].Len == 0) continue;
    const iovec v{ABuffers[i].Buf, ABuffers[i].Len};
    if (used > 1) VOp.Many.push_back(v);
    else VOp.One = v;
  }
  VOp.Count = used;
}

inline bool TakeBuffers(TWSABuf* ABuffers, uint32_t ACount, TOp& VOp) {
  if (!ABuffers || ACount == 0) return false;
  if (ACount > 1) {
    TakeManyBuffers(ABuffers, ACount, VOp);
    return true;
  }
  // The usual single buffer: held in place.
  VOp.One = iovec{ABuffers[0].Buf, ABuffers[0].Len};
  VOp.Count = ABuffers[0].Len > 0 ? 1 : 0;
  return true;
}

}  // namespace

namespace cport {

void ObserveSend(TSocket s, size_t n) {
  if (!gSendObserved.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(gSendObserverLock);
  if (gSendObserver) gSendObserver(s, static_cast<uint32_t>(n));
}

}  // namespace cport

// ---------------------------------------------------------------------------------------------
// Overlapped socket operations
// ---------------------------------------------------------------------------------------------

namespace {
// The operation on a socket's state, found in the table or through a caller's hold.
// ABuffers are checked (not null, ABufferCount above 0).
int ReceiveOn(TSocketState& AState, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesReceived,
              TOverlapped* AOverlapped);
int SendOn(TSocketState& AState, const std::shared_ptr<void>& AOwner, TOp& op, uint32_t* VBytesSent,
           TOverlapped* AOverlapped);
}  // namespace

int WSARecv(TSocket ASocket, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesReceived, uint32_t* VFlags,
            TOverlapped* AOverlapped, void* ACompletionRoutine) {
  if (VFlags) *VFlags = 0;
  if (VBytesReceived) *VBytesReceived = 0;
  if (!AOverlapped || ACompletionRoutine || !ABuffers || ABufferCount == 0) return FailWith(WSAEINVAL);
  TSocketStatePtr state = AssociatedSocket(ASocket);
  if (!state) return -1;
  return ReceiveOn(*state, ABuffers, ABufferCount, VBytesReceived, AOverlapped);
}

int WSARecv(const TIocpSocketHold& AHold, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesReceived,
            TOverlapped* AOverlapped) {
  if (VBytesReceived) *VBytesReceived = 0;
  if (!AHold || !AOverlapped || !ABuffers || ABufferCount == 0) return FailWith(WSAEINVAL);
  return ReceiveOn(*static_cast<TSocketState*>(AHold.get()), ABuffers, ABufferCount, VBytesReceived, AOverlapped);
}

namespace {

int ReceiveOn(TSocketState& AState, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesReceived,
              TOverlapped* AOverlapped) {
  TSocketState* state = &AState;
  std::lock_guard<TLightMutex> g(state->Lock);
  if (state->Dead) return FailWith(WSAENOTSOCK);
  AOverlapped->Internal = ERROR_IO_PENDING;
  AOverlapped->InternalHigh = 0;
  // Data (or the peer's end) may be there already, reported before this receive came: read it
  // now. Otherwise the set reports what comes and the poller reads it.
  if (state->Recvs.empty() && state->Readable) {
    TOp op;
    op.Overlapped = AOverlapped;
    TakeBuffers(ABuffers, ABufferCount, op);
    uint32_t bytes, error;
    if (ReadInto(*state, op, &bytes, &error)) {
      const TPacket packet = Finish(*state, op, bytes, error);
      if (error == 0 && state->SkipOnSuccess) {
        if (VBytesReceived) *VBytesReceived = bytes;
        return 0;
      }
      std::vector<TPacket> packets{packet};
      // Its packet is queued: to the caller it is pending like any other.
      state->Port->Push(packets);
      return FailWith(WSA_IO_PENDING);
    }
    state->Recvs.push_back(std::move(op));
    return FailWith(WSA_IO_PENDING);
  }
  // Waits for the set to report data: made in place in the queue.
  TOp& op = state->Recvs.emplace_back();
  op.Overlapped = AOverlapped;
  TakeBuffers(ABuffers, ABufferCount, op);
  return FailWith(WSA_IO_PENDING);
}

}  // namespace

int WSASend(TSocket ASocket, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesSent, uint32_t AFlags,
            TOverlapped* AOverlapped, void* ACompletionRoutine) {
  if (VBytesSent) *VBytesSent = 0;
  TOp op;
  op.Overlapped = AOverlapped;
  if (AFlags != 0 || ACompletionRoutine || !TakeBuffers(ABuffers, ABufferCount, op)) return FailWith(WSAEINVAL);
  const int fd = Fd(ASocket);
  if (!AOverlapped) {
    msghdr msg{};
    msg.msg_iov = op.Iov();
    msg.msg_iovlen = op.IovCount();
    for (;;) {
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        ObserveSend(ASocket, static_cast<size_t>(n));
        if (VBytesSent) *VBytesSent = static_cast<uint32_t>(n);
        return 0;
      }
      if (errno != EINTR) return FailWithErrno();
    }
  }
  TSocketStatePtr state = AssociatedSocket(ASocket);
  if (!state) return -1;
  return SendOn(*state, state, op, VBytesSent, AOverlapped);
}

int WSASend(const TIocpSocketHold& AHold, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesSent,
            TOverlapped* AOverlapped) {
  if (VBytesSent) *VBytesSent = 0;
  TOp op;
  op.Overlapped = AOverlapped;
  if (!AHold || !AOverlapped || !TakeBuffers(ABuffers, ABufferCount, op)) return FailWith(WSAEINVAL);
  return SendOn(*static_cast<TSocketState*>(AHold.get()), AHold, op, VBytesSent, AOverlapped);
}

namespace {

// AOwner keeps AState alive (the table's pointer or a caller's hold).
int SendOn(TSocketState& AState, const std::shared_ptr<void>& AOwner, TOp& op, uint32_t* VBytesSent,
           TOverlapped* AOverlapped) {
  TSocketState* state = &AState;
  const int fd = state->Fd;
  const TSocket ASocket = static_cast<TSocket>(fd);
  std::vector<TPacket> packets;
  TPortPtr port;
  int result;
  {
    std::lock_guard<TLightMutex> g(state->Lock);
    if (state->Dead) return FailWith(WSAENOTSOCK);
    AOverlapped->Internal = ERROR_IO_PENDING;
    AOverlapped->InternalHigh = 0;
    if (!state->Sends.empty()) {
      // Behind the sends already waiting: the stream keeps their order.
      state->Sends.push_back(std::move(op));
      return FailWith(WSA_IO_PENDING);
    }
    for (;;) {
      if (Remaining(op) == 0) break;
      msghdr msg{};
      msg.msg_iov = op.Iov();
      msg.msg_iovlen = op.IovCount();
      ssize_t n = syscalls::SendMsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return FailWithErrno();
      ObserveSend(ASocket, static_cast<size_t>(n));
      Advance(op, static_cast<size_t>(n));
    }
    if (Remaining(op) == 0) {
      if (VBytesSent) *VBytesSent = op.Done;
      if (!state->SkipOnSuccess) {
        packets.push_back(Finish(*state, op, op.Done, 0));
        // Taken under the lock: a close after it lets go of the state's.
        port = state->Port;
      }
      result = 0;
    } else {
      state->SendProgress = GetTickCount64();
      state->SendTimeoutMs = SocketTimeoutMs(fd);
      // The set reports when the socket takes more.
      state->Sends.push_back(std::move(op));
      if (state->SendTimeoutMs > 0) {
        std::lock_guard<std::mutex> t(state->Port->TimedLock);
        state->Port->Timed.insert(TSocketStatePtr(AOwner, state));
        state->Port->TimedCount.store(state->Port->Timed.size(), std::memory_order_relaxed);
      }
      result = FailWith(WSA_IO_PENDING);
    }
  }
  if (port) port->Push(packets);
  return result;
}

}  // namespace

namespace {

int SendNowOn(TSocketState& AState, const void* AData, uint32_t ALength, uint32_t* VBytesSent) {
  *VBytesSent = 0;
  std::lock_guard<TLightMutex> g(AState.Lock);
  if (AState.Dead) return FailWith(WSAENOTSOCK);
  // Behind a waiting send the stream's order leaves nothing to take now.
  if (!AState.Sends.empty()) return 0;
  uint32_t done = 0;
  while (done < ALength) {
    ssize_t n =
        syscalls::Send(AState.Fd, static_cast<const char*>(AData) + done, ALength - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return FailWithErrno();
    ObserveSend(static_cast<TSocket>(AState.Fd), static_cast<size_t>(n));
    done += static_cast<uint32_t>(n);
  }
  *VBytesSent = done;
  return 0;
}

}  // namespace

int WSASendNow(const TIocpSocketHold& AHold, const void* AData, uint32_t ALength, uint32_t* VBytesSent) {
  if (VBytesSent) *VBytesSent = 0;
  if (!AHold || !VBytesSent || (!AData && ALength > 0)) return FailWith(WSAEINVAL);
  return SendNowOn(*static_cast<TSocketState*>(AHold.get()), AData, ALength, VBytesSent);
}

int WSASendNow(TSocket ASocket, const void* AData, uint32_t ALength, uint32_t* VBytesSent) {
  if (VBytesSent) *VBytesSent = 0;
  if (!VBytesSent || (!AData && ALength > 0)) return FailWith(WSAEINVAL);
  TSocketStatePtr state = AssociatedSocket(ASocket);
  if (!state) return -1;
  return SendNowOn(*state, AData, ALength, VBytesSent);
}

TIocpSocketHold HoldIocpSocket(TSocket ASocket) { return FindSocket(Fd(ASocket)); }

bool IocpSocketPlace(TSocket ASocket, uint32_t& VSet, uint32_t& VSets) {
  TSocketStatePtr state = FindSocket(Fd(ASocket));
  if (!state) return false;
  std::lock_guard<TLightMutex> g(state->Lock);
  if (state->Dead || !state->Port || !state->Set) return false;
  VSet = state->Set->Index;
  VSets = static_cast<uint32_t>(state->Port->Sets.size());
  return true;
}

bool CancelIoEx(TSocket ASocket, TOverlapped* AOverlapped) {
  TSocketStatePtr state = FindSocket(Fd(ASocket));
  std::vector<TPacket> packets;
  TPortPtr port;
  if (state) {
    std::lock_guard<TLightMutex> g(state->Lock);
    port = state->Port;
    for (TOpQueue* ops : {&state->Recvs, &state->Sends}) {
      for (auto it = ops->begin(); it != ops->end();) {
        if (AOverlapped && it->Overlapped != AOverlapped) {
          ++it;
          continue;
        }
        packets.push_back(Finish(*state, *it, it->Done, ERROR_OPERATION_ABORTED));
        it = ops->erase(it);
      }
    }
  }
  if (packets.empty() || !port) {
    SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  port->Push(packets);
  return true;
}

bool SetFileCompletionNotificationModes(TSocket ASocket, uint8_t AFlags) {
  TSocketStatePtr state = FindSocket(Fd(ASocket));
  if (!state) {
    SetLastOSError(EBADF);
    return false;
  }
  std::lock_guard<TLightMutex> g(state->Lock);
  state->SkipOnSuccess = (AFlags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
  return true;
}

void IocpSocketClosing(TSocket ASocket) {
  const int fd = Fd(ASocket);
  if (fd < 0) return;
  TSocketStatePtr state;
  {
    std::unique_lock<std::shared_mutex> g(gSocketsLock);
    if (static_cast<size_t>(fd) >= gSockets.size() || !gSockets[static_cast<size_t>(fd)]) return;
    state = std::move(gSockets[static_cast<size_t>(fd)]);
  }
  std::vector<TPacket> packets;
  TPortPtr port;
  {
    std::lock_guard<TLightMutex> g(state->Lock);
    if (!state->Port) {
      state->Dead = true;
      return;
    }
    FailAll(*state, ERROR_OPERATION_ABORTED, packets);
    port = TakeOutOfSet(state);
  }
  port->Push(packets);
}

bool PostIocpSourcePacket(const TIocpSourceHold& AHold, const TIocpPacketOut& APacket) {
  auto* state = static_cast<TSocketState*>(AHold.get());
  TPortPtr port;
  if (state) {
    std::lock_guard<TLightMutex> g(state->Lock);
    if (!state->Dead && state->Port.get() == APacket.Port) port = state->Port;
  }
  if (!port) return PostCompletionPacket(APacket.Port, APacket.Bytes, APacket.Key, APacket.Overlapped, APacket.Error);
  if (APacket.Overlapped) {
    APacket.Overlapped->Internal = APacket.Error;
    APacket.Overlapped->InternalHigh = APacket.Bytes;
  }
  const TPacket packet{APacket.Bytes, APacket.Key, APacket.Overlapped, APacket.Error};
  TPollSet& set = *state->Set;
  if (!port->Closed.load() && TakeSet(set)) {
    // With the source's readiness: its set's waiter returns it, as it would have returned
    // the packet had the operation waited for its data.
    set.Pending.push_back(packet);
    set.PendingCount.store(set.Pending.size() - set.PendingFirst, std::memory_order_relaxed);
    ReleaseSet(set);
    return true;
  }
  // Its set is being waited on: the packet goes to the port's queue, and a waiter is woken.
  if (port->PushOne(packet, true)) return true;
  SetLastOSError(EBADF);
  return false;
}

TIocpSourceHold AttachIocpSource(HANDLE APort, int AFd, uint32_t AEvents, std::shared_ptr<TIocpSource> ASource) {
  TPortPtr port = FindPort(APort);
  if (!port || !ASource || AFd < 0) return nullptr;
  auto state = std::make_shared<TSocketState>();
  state->Fd = AFd;
  state->Port = port;
  state->Source = std::move(ASource);
  state->SourceObject.store(state->Source.get(), std::memory_order_release);
  std::lock_guard<TLightMutex> g(state->Lock);
  {
    std::lock_guard<std::mutex> sources(port->SourcesLock);
    // Checked under the lock the close takes: a port closing now does not miss it.
    if (port->Closed.load()) return nullptr;
    port->Sources.insert(state);
  }
  TPollSet* set = port->NextServedSet();
  state->Set = set;
  epoll_event ev{};
  ev.events = AEvents | EPOLLET;
  ev.data.ptr = state.get();
  if (::epoll_ctl(set->Epoll, EPOLL_CTL_ADD, AFd, &ev) != 0) {
    std::lock_guard<std::mutex> sources(port->SourcesLock);
    port->Sources.erase(state);
    return nullptr;
  }
  set->Sockets.fetch_add(1);
  return state;
}

void DetachIocpSource(const TIocpSourceHold& AHold) {
  if (!AHold) return;
  auto state = std::static_pointer_cast<TSocketState>(AHold);
  TPortPtr port;
  {
    std::lock_guard<TLightMutex> g(state->Lock);
    if (state->Dead) return;
    state->SourceGone.store(true, std::memory_order_release);
    port = TakeOutOfSet(state);
  }
  std::lock_guard<std::mutex> g(port->SourcesLock);
  port->Sources.erase(state);
}

void SetWSASendObserver(std::function<void(TSocket, uint32_t)> AObserver) {
  std::lock_guard<std::mutex> g(gSendObserverLock);
  gSendObserver = std::move(AObserver);
  gSendObserved.store(static_cast<bool>(gSendObserver), std::memory_order_release);
}

}  // namespace vrn
