// Completion ports over epoll (see completion_port.h for the contract): the registries, the
// sockets' I/O and the sets' polling, a port made and a socket joined to it. The port's
// structures are in completion_port_internal.h.
#include "platform/completion_port_internal.h"

#include <sys/eventfd.h>

namespace vrn {

uint32_t IocpPortSets(uint32_t AConcurrency) {
  // One set per thread the port is meant for (0: one per processor).
  const uint32_t sets = AConcurrency > 0 ? AConcurrency : std::max(1u, std::thread::hardware_concurrency());
  return std::min(sets, cport::cMaxSets);
}

// A set's epoll descriptor and its wake-up eventfd (see NewPort).
uint32_t IocpPortDescriptors(uint32_t AConcurrency) { return 2 * IocpPortSets(AConcurrency); }

}  // namespace vrn

namespace vrn::cport {

// ---------------------------------------------------------------------------------------------
// Registries
// ---------------------------------------------------------------------------------------------

std::shared_mutex gPortsLock;
std::unordered_map<TPort*, TPortPtr> gPorts;

TPortPtr FindPort(HANDLE AHandle) {
  std::shared_lock<std::shared_mutex> g(gPortsLock);
  auto it = gPorts.find(static_cast<TPort*>(AHandle));
  return it == gPorts.end() ? nullptr : it->second;
}

// Socket states by descriptor (a closed socket's state leaves at once: a reused descriptor
// gets a new one).
std::shared_mutex gSocketsLock;
std::vector<TSocketStatePtr> gSockets;

TSocketStatePtr FindSocket(int fd) {
  if (fd < 0) return nullptr;
  std::shared_lock<std::shared_mutex> g(gSocketsLock);
  return static_cast<size_t>(fd) < gSockets.size() ? gSockets[static_cast<size_t>(fd)] : nullptr;
}

void Advance(TOp& AOp, size_t ACount) {
  AOp.Done += static_cast<uint32_t>(ACount);
  while (AOp.IovCount() > 0 && ACount >= AOp.Iov()->iov_len) {
    ACount -= AOp.Iov()->iov_len;
    ++AOp.First;
  }
  if (AOp.IovCount() > 0 && ACount > 0) {
    AOp.Iov()->iov_base = static_cast<char*>(AOp.Iov()->iov_base) + ACount;
    AOp.Iov()->iov_len -= ACount;
  }
}

bool ReadInto(TSocketState& AState, TOp& AOp, uint32_t* VBytes, uint32_t* VError) {
  ssize_t n;
  if (AOp.Many.empty()) {
    // The usual single buffer: no message header to build.
    const size_t room = AOp.First < AOp.Count ? AOp.One.iov_len : 0;
    do n = syscalls::Recv(AState.Fd, AOp.One.iov_base, room, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  } else {
    msghdr msg{};
    msg.msg_iov = AOp.Iov();
    msg.msg_iovlen = AOp.IovCount();
    do n = syscalls::RecvMsg(AState.Fd, &msg, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  }
  if (n < 0 && errno == EAGAIN) {
    AState.Readable = AState.Ended;
    return false;
  }
  if (n <= 0) {
    AState.Ended = true;
    *VBytes = 0;
    *VError = n < 0 ? static_cast<uint32_t>(ErrnoToWinsockError(errno)) : 0;
    return true;
  }
  if (static_cast<size_t>(n) < Remaining(AOp) && !AState.Ended) AState.Readable = false;
  *VBytes = static_cast<uint32_t>(n);
  *VError = 0;
  return true;
}

namespace {

// Under the state's lock: moves what the socket gives into the waiting receives.
void DoReceives(TSocketState& AState, std::vector<TPacket>& VPackets) {
  while (!AState.Recvs.empty() && AState.Readable) {
    TOp& op = AState.Recvs.front();
    uint32_t bytes, error;
    if (!ReadInto(AState, op, &bytes, &error)) return;
    VPackets.push_back(Finish(AState, op, bytes, error));
    AState.Recvs.pop_front();
  }
}

// Under the state's lock: sends what the socket takes for the waiting sends, in order.
void DoSends(TSocketState& AState, std::vector<TPacket>& VPackets) {
  while (!AState.Sends.empty()) {
    TOp& op = AState.Sends.front();
    msghdr msg{};
    msg.msg_iov = op.Iov();
    msg.msg_iovlen = op.IovCount();
    ssize_t n = syscalls::SendMsg(AState.Fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) {
      // The stream is broken: every send behind this one fails too.
      uint32_t error = static_cast<uint32_t>(ErrnoToWinsockError(errno));
      for (TOp& o : AState.Sends) VPackets.push_back(Finish(AState, o, o.Done, error));
      AState.Sends.clear();
      return;
    }
    ObserveSend(static_cast<TSocket>(AState.Fd), static_cast<size_t>(n));
    AState.SendProgress = GetTickCount64();
    Advance(op, static_cast<size_t>(n));
    if (Remaining(op) > 0) continue;
    VPackets.push_back(Finish(AState, op, op.Done, 0));
    AState.Sends.pop_front();
  }
}

}  // namespace

void FailAll(TSocketState& AState, uint32_t AError, std::vector<TPacket>& VPackets) {
  for (TOp& op : AState.Recvs) VPackets.push_back(Finish(AState, op, 0, AError));
  for (TOp& op : AState.Sends) VPackets.push_back(Finish(AState, op, op.Done, AError));
  AState.Recvs.clear();
  AState.Sends.clear();
}

TPortPtr TakeOutOfSet(const TSocketStatePtr& AState) {
  AState->Dead = true;
  ::epoll_ctl(AState->Set->Epoll, EPOLL_CTL_DEL, AState->Fd, nullptr);
  AState->Set->Sockets.fetch_sub(1);
  AState->Set->Retire(AState);
  return std::move(AState->Port);
}

namespace {

// GCC 12 sees a null shared_ptr count in the copied list's destructor that cannot be there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
void CheckSendTimeouts(TPort& APort, std::vector<TPacket>& VPackets) {
  std::vector<TSocketStatePtr> states;
  {
    std::lock_guard<std::mutex> g(APort.TimedLock);
    states.assign(APort.Timed.begin(), APort.Timed.end());
  }
  const uint64_t now = GetTickCount64();
  for (const TSocketStatePtr& state : states) {
    bool done;
    {
      std::lock_guard<TLightMutex> g(state->Lock);
      // Progress may be newer than this check's clock reading: no subtraction that could wrap.
      if (!state->Dead && !state->Sends.empty() && state->SendProgress + state->SendTimeoutMs <= now) {
        for (TOp& op : state->Sends) VPackets.push_back(Finish(*state, op, op.Done, WSAETIMEDOUT));
        state->Sends.clear();
      }
      done = state->Dead || state->Sends.empty();
    }
    if (done) {
      std::lock_guard<std::mutex> g(APort.TimedLock);
      APort.Timed.erase(state);
      APort.TimedCount.store(APort.Timed.size(), std::memory_order_relaxed);
    }
  }
}
#pragma GCC diagnostic pop

// A source's readiness, on the waiter's thread and with no lock held: its packets for this port
// join VPackets (this waiter returns them), others are queued on their own ports.
void ServeSource(TPort& APort, TSocketState& AState, TIocpSource& ASource, uint32_t AEvents,
                 std::vector<TPacket>& VPackets) {
  if (AState.SourceGone.load(std::memory_order_acquire)) return;
  // Kept by the thread: serving a source allocates nothing.
  thread_local std::vector<TIocpPacketOut> tlOut;
  std::vector<TIocpPacketOut>& out = tlOut;
  out.clear();
  ASource.IocpReady(AEvents, out);
  for (const TIocpPacketOut& p : out) {
    if (p.Port == &APort) {
      if (p.Overlapped) {
        p.Overlapped->Internal = p.Error;
        p.Overlapped->InternalHigh = p.Bytes;
      }
      VPackets.push_back(TPacket{p.Bytes, p.Key, p.Overlapped, p.Error});
    } else {
      PostCompletionPacket(p.Port, p.Bytes, p.Key, p.Overlapped, p.Error);
    }
  }
  out.clear();
}

}  // namespace

int PollOnce(TPort& APort, TPollSet& ASet, int ATimeoutMs, std::vector<TPacket>& VPackets) {
  ASet.FreeRetired();
  epoll_event events[cPollBatch];
  int n = syscalls::EpollWait(ASet.Epoll, events, cPollBatch, ATimeoutMs);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) {
      uint64_t count;
      while (::read(ASet.Wake, &count, sizeof(count)) > 0) {
      }
      continue;
    }
    // The state itself, alive until this set's next wait even when its socket has left (no
    // look in the process-wide table per event).
    TSocketState* state = static_cast<TSocketState*>(events[i].data.ptr);
    if (TIocpSource* source = state->SourceObject.load(std::memory_order_acquire)) {
      ServeSource(APort, *state, *source, events[i].events, VPackets);
      continue;
    }
    std::lock_guard<TLightMutex> g(state->Lock);
    if (state->Dead) continue;
    // An error or hang-up is for whichever operation waits: the call reports it. Readiness
    // that finds no operation waiting is kept for the next one.
    const uint32_t ev = events[i].events;
    if (ev & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) state->Ended = true;
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
      state->Readable = true;
      DoReceives(*state, VPackets);
    }
    if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) DoSends(*state, VPackets);
  }
  if (APort.TimedCount.load(std::memory_order_relaxed) == 0) return n;
  const uint64_t now = GetTickCount64();
  uint64_t last = APort.LastTick.load();
  if (now - last >= static_cast<uint64_t>(cPollTickMs) && APort.LastTick.compare_exchange_strong(last, now))
    CheckSendTimeouts(APort, VPackets);
  return n;
}

HANDLE NewPort(uint32_t AConcurrency) {
  auto port = std::make_shared<TPort>();
  port->Concurrency = AConcurrency;
  const uint32_t sets = IocpPortSets(AConcurrency);
  for (uint32_t i = 0; i < sets; ++i) {
    auto set = std::make_unique<TPollSet>();
    set->Index = i;
    set->Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (set->Epoll < 0) {
      SetLastOSError(errno);
      return nullptr;
    }
    set->Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (set->Wake < 0) {
      SetLastOSError(errno);
      return nullptr;
    }
    // The wake-up descriptor carries the value 0; a socket's data is its state's address.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(set->Epoll, EPOLL_CTL_ADD, set->Wake, &ev) != 0) {
      SetLastOSError(errno);
      return nullptr;
    }
    port->Sets.push_back(std::move(set));
  }
  port->LastTick.store(GetTickCount64());
  std::unique_lock<std::shared_mutex> g(gPortsLock);
  gPorts.emplace(port.get(), port);
  return port.get();
}

HANDLE Associate(int fd, HANDLE AExistingPort, NativeUInt AKey) {
  TPortPtr port = FindPort(AExistingPort);
  if (!port) {
    SetLastOSError(EBADF);
    return nullptr;
  }
  int type = 0;
  socklen_t len = sizeof(type);
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    SetLastOSError(ENOTSOCK);
    return nullptr;
  }
  std::unique_lock<std::shared_mutex> g(gSocketsLock);
  if (static_cast<size_t>(fd) >= gSockets.size()) gSockets.resize(static_cast<size_t>(fd) + 1024);
  TSocketStatePtr& slot = gSockets[static_cast<size_t>(fd)];
  if (slot) {
    // A socket joins one port for its life.
    if (slot->Port != port) {
      SetLastOSError(EINVAL);
      return nullptr;
    }
    return port.get();
  }
  auto state = std::make_shared<TSocketState>();
  state->Fd = fd;
  state->Port = port;
  state->Key = AKey;
  TPollSet* set = port->NextServedSet();
  state->Set = set;
  // Registered once for everything, edge-triggered: no call per operation to arm it.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = state.get();
  if (::epoll_ctl(set->Epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    SetLastOSError(errno);
    return nullptr;
  }
  set->Sockets.fetch_add(1);
  slot = std::move(state);
  return port.get();
}

}  // namespace vrn::cport
