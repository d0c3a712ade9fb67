// Completion ports over epoll: the port's calls (made, waited on, posted to, closed) and its
// waiters, each of which takes one of the port's sets and serves it (completion_port_internal.h).
#include "platform/completion_port_internal.h"

namespace vrn {

using namespace cport;

namespace {

// FindPort for a thread that waits on the same port call after call: the port it found last
// is kept, held, so the next call costs neither a look in the shared table nor a count moved.
// Its address cannot be reused while it is held, so a kept port under the same handle is that
// port; a closed one is let go of by the next call (or by the end of the thread), which looks
// the handle up again (and does not find it).
thread_local TPortPtr tlWaitedPort;

TPort* FindWaitedPort(HANDLE AHandle) {
  TPortPtr& kept = tlWaitedPort;
  if (kept && kept.get() == AHandle && !kept->Closed.load(std::memory_order_relaxed)) return kept.get();
  kept = FindPort(AHandle);
  return kept.get();
}

// A waiter that found its port closed lets go of it at once (its descriptors go with the last
// holder).
void ForgetWaitedPort() { tlWaitedPort.reset(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------------------------

static std::atomic<const TIocpHandleKind*> gHandleKind{nullptr};

void SetIocpHandleKind(const TIocpHandleKind* AKind) { gHandleKind.store(AKind); }

HANDLE CreateIoCompletionPort(HANDLE AFileHandle, HANDLE AExistingPort, NativeUInt ACompletionKey,
                              uint32_t AConcurrency) {
  if (const TIocpHandleKind* kind = gHandleKind.load(); kind && AFileHandle != INVALID_HANDLE_VALUE) {
    bool ok = false;
    if (kind->Associate(AFileHandle, AExistingPort, ACompletionKey, ok)) return ok ? AExistingPort : nullptr;
  }
  if (AFileHandle == INVALID_HANDLE_VALUE) {
    if (AExistingPort) {
      SetLastOSError(EINVAL);
      return nullptr;
    }
    return NewPort(AConcurrency);
  }
  return CreateIoCompletionPort(reinterpret_cast<TSocket>(AFileHandle), AExistingPort, ACompletionKey, AConcurrency);
}

HANDLE CreateIoCompletionPort(TSocket ASocket, HANDLE AExistingPort, NativeUInt ACompletionKey,
                              uint32_t AConcurrency) {
  if (ASocket == Id_INVALID_SOCKET) return CreateIoCompletionPort(INVALID_HANDLE_VALUE, AExistingPort, 0, AConcurrency);
  if (!AExistingPort) {
    // A new port with the socket on it at once.
    HANDLE port = NewPort(AConcurrency);
    if (port && !Associate(Fd(ASocket), port, ACompletionKey)) {
      const uint32_t error = GetLastError();
      CloseHandle(port);
      SetLastError(error);
      return nullptr;
    }
    return port;
  }
  return Associate(Fd(ASocket), AExistingPort, ACompletionKey);
}

namespace {

// ASet is free, has something to serve and its waiter has been away for a while (at ANow).
bool Abandoned(TPollSet& ASet, uint64_t ANow) {
  if (ASet.Taken.load(std::memory_order_relaxed) ||
      (ASet.Sockets.load(std::memory_order_relaxed) == 0 && ASet.PendingCount.load(std::memory_order_relaxed) == 0))
    return false;
  uint64_t since = ASet.ReleasedAt.load(std::memory_order_relaxed);
  if (since == 0) {
    // Free since its last taker left: its time starts now, at the first look.
    ASet.ReleasedAt.compare_exchange_strong(since, std::max<uint64_t>(ANow, 1));
    return false;
  }
  return ANow - std::min(ANow, since) >= static_cast<uint64_t>(cStealTickMs);
}

// The caller's set of APort: the one it served last when that is free, else any free one
// (which becomes its own when it had none). nullptr when every set is taken.
TPollSet* TakeOwnSet(TPort& APort, size_t& VOwn) {
  if (VOwn < APort.Sets.size()) {
    // An idle waiter may hold it for a moment: its own waiter does not go elsewhere for that.
    TPollSet& own = *APort.Sets[VOwn];
    for (int tries = 0; tries < 64; ++tries) {
      if (TakeSet(own)) return &own;
      std::this_thread::yield();
    }
  }
  // A thread's first set is one no waiter has served yet, while there is one: each waiter then
  // serves sockets of its own, and no two keep taking the same set from each other (the one
  // that serves a socket while the other answers its completion would contend for it).
  const bool choosing = VOwn >= APort.Sets.size();
  for (int pass = choosing ? 0 : 1; pass < 2; ++pass)
    for (size_t i = 0; i < APort.Sets.size(); ++i) {
      TPollSet& set = *APort.Sets[i];
      if (pass == 0 && set.Used.load(std::memory_order_relaxed)) continue;
      if (!TakeSet(set)) continue;
      if (VOwn >= APort.Sets.size()) VOwn = i;
      if (!set.Used.load(std::memory_order_relaxed)) set.Used.store(true);
      return &set;
    }
  return nullptr;
}

// Under ASet taken: its oldest packet not yet returned.
[[gnu::noinline]] bool TakePendingPacket(TPollSet& ASet, TPacket& VPacket);

// Asked before and after every wait: the usual empty answer costs no call.
inline bool TakePending(TPollSet& ASet, TPacket& VPacket) {
  return ASet.PendingFirst < ASet.Pending.size() && TakePendingPacket(ASet, VPacket);
}

bool TakePendingPacket(TPollSet& ASet, TPacket& VPacket) {
  VPacket = ASet.Pending[ASet.PendingFirst++];
  if (ASet.PendingFirst == ASet.Pending.size()) {
    ASet.Pending.clear();
    ASet.PendingFirst = 0;
  }
  ASet.PendingCount.store(ASet.Pending.size() - ASet.PendingFirst, std::memory_order_relaxed);
  return true;
}

// Under ASet taken: one wait on it, what is ready joining its packets not yet returned. What
// epoll_wait returned.
int PollInto(TPort& APort, TPollSet& ASet, int ATimeoutMs) {
  const int n = PollOnce(APort, ASet, ATimeoutMs, ASet.Pending);
  ASet.PendingCount.store(ASet.Pending.size() - ASet.PendingFirst, std::memory_order_relaxed);
  return n;
}

// Another set than AOwn that nobody serves now and that may have something.
bool AnyUnserved(TPort& APort, const TPollSet* AOwn) {
  for (auto& set : APort.Sets)
    if (set.get() != AOwn && !set->Taken.load(std::memory_order_relaxed) &&
        (set->Sockets.load(std::memory_order_relaxed) > 0 || set->PendingCount.load(std::memory_order_relaxed) > 0))
      return true;
  return false;
}

// An idle waiter serves the sets nobody serves (their waiter is busy or gone): a packet of
// theirs, or false. AAnyFree: a packet any free set holds, however short its waiter's absence.
bool Steal(TPort& APort, const TPollSet* AOwn, TPacket& VPacket, bool AAnyFree) {
  const uint64_t now = GetTickCount64();
  for (auto& entry : APort.Sets) {
    TPollSet& set = *entry;
    if (&set == AOwn) continue;
    if (AAnyFree ? set.PendingCount.load(std::memory_order_relaxed) == 0 : !Abandoned(set, now)) continue;
    if (!TakeSet(set)) continue;
    bool got = TakePending(set, VPacket);
    if (!got) {
      PollInto(APort, set, 0);
      got = TakePending(set, VPacket);
    }
    // Let go of without restarting its time: it stays without its waiter, and the next idle
    // look takes its next packet at once.
    set.Taken.store(false, std::memory_order_release);
    if (got) return true;
  }
  return false;
}

}  // namespace

namespace {

// What a thread that waits on ports keeps between its calls: the port it waited on last, the set
// it serves there, and how many packets in a row it has taken from each place (cPacketsInARow).
struct TWaiterPlace {
  const TPort* Port = nullptr;
  size_t OwnSet = SIZE_MAX;
  uint32_t QueuedInARow = 0;
  uint32_t SetPacketsInARow = 0;
};
constinit thread_local TWaiterPlace tlWaiter;

// A packet of the port's queue, unless the waiter has taken its share of them in a row: its set
// gets a look then, so the readiness of its sockets is not left waiting behind them.
bool TakeQueuedPacket(TPort& APort, TWaiterPlace& AWaiter, TPacket& VPacket) {
  if (AWaiter.QueuedInARow < cPacketsInARow && APort.TakeQueued(VPacket)) {
    ++AWaiter.QueuedInARow;
    return true;
  }
  AWaiter.QueuedInARow = 0;
  return false;
}

// More waiters than sets: the caller waits for a posted packet, or for a set to come free.
void WaitForAFreeSet(TPort& APort, int AWaitMs) {
  std::unique_lock<std::mutex> lock(APort.Lock);
  if (!APort.Queue.empty() || APort.Closed.load()) return;
  ++APort.IdleWaiters;
  APort.Idle.wait_for(lock, std::chrono::milliseconds(std::min(AWaitMs, cStealTickMs)));
  --APort.IdleWaiters;
}

// Under ASet taken: a packet the set holds, taken a few in a row; else one look at its readiness
// (waiting up to AWaitMs when nothing else waits), then at the sets whose waiter is away. False
// with VWaitedMs the time the look waited out when nothing came. AEmptying: the caller does not
// wait, and takes what any free set holds (the port is being emptied).
bool ServeOwnSet(TPort& APort, TPollSet& ASet, TWaiterPlace& AWaiter, int AWaitMs, bool AEmptying, int& VWaitedMs,
                 TPacket& VPacket) {
  VWaitedMs = 0;
  // Operations that keep completing within their calls (their data always there) must not leave
  // the set's other sockets unserved behind them.
  if (AWaiter.SetPacketsInARow < cPacketsInARow && TakePending(ASet, VPacket)) {
    ++AWaiter.SetPacketsInARow;
    return true;
  }
  AWaiter.SetPacketsInARow = 0;
  // The waiter turns its set's readiness into packets itself: no thread stands between a ready
  // socket and the thread that runs its completion. A set nobody serves is looked at soon.
  const int slice = AnyUnserved(APort, &ASet) ? std::min(AWaitMs, cStealTickMs) : AWaitMs;
  if (APort.QueueCount.load() != 0 || ASet.PendingCount.load(std::memory_order_relaxed) != 0) {
    // Packets wait: a look at what is ready, without waiting, before taking them.
    PollInto(APort, ASet, 0);
  } else {
    ASet.Polling.store(true);
    if (APort.QueueCount.load() == 0 && !APort.Closed.load() && PollInto(APort, ASet, slice) == 0) VWaitedMs = slice;
    ASet.Polling.store(false);
  }
  if (TakePending(ASet, VPacket)) return true;
  // Sets whose waiter is away are looked at too, also between queued packets.
  return !APort.Closed.load() && Steal(APort, &ASet, VPacket, AEmptying);
}

}  // namespace

bool GetQueuedCompletionStatus(HANDLE APort, uint32_t* VBytes, NativeUInt* VKey, TOverlapped** VOverlapped,
                               uint32_t AMilliseconds) {
  if (VOverlapped) *VOverlapped = nullptr;
  // Held by the thread (see FindWaitedPort) for as long as the call lasts.
  TPort* const port = FindWaitedPort(APort);
  if (!port) {
    SetLastOSError(EBADF);
    return false;
  }
  // The clock is read once a wait has brought nothing: a call that finds its packet, or gets
  // it from its first wait, costs no reading. A first wait that ran out counts as waited.
  uint64_t start = 0;
  bool started = false;
  const auto startClock = [&](int AWaitedMs) {
    if (started) return;
    start = GetTickCount64();
    start -= std::min<uint64_t>(start, static_cast<uint64_t>(AWaitedMs));
    started = true;
  };
  TWaiterPlace& waiter = tlWaiter;
  if (waiter.Port != port) {
    waiter.Port = port;
    waiter.OwnSet = SIZE_MAX;
  }
  TPacket packet{};
  for (;;) {
    if (port->Closed.load()) {
      ForgetWaitedPort();
      SetLastError(ERROR_ABANDONED_WAIT_0);
      return false;
    }
    if (TakeQueuedPacket(*port, waiter, packet)) break;
    const uint64_t elapsed = started ? GetTickCount64() - start : 0;
    // Up after one look at the sets at least: a call that does not wait still takes what a
    // set holds.
    if (AMilliseconds != INFINITE && started && elapsed >= AMilliseconds) {
      SetLastError(WAIT_TIMEOUT);
      return false;
    }
    int wait = cPollTickMs;
    if (AMilliseconds != INFINITE) wait = static_cast<int>(std::min<uint64_t>(AMilliseconds - elapsed, cPollTickMs));
    TPollSet* set = TakeOwnSet(*port, waiter.OwnSet);
    if (!set) {
      startClock(0);
      WaitForAFreeSet(*port, wait);
      continue;
    }
    int waitedMs = 0;
    const bool got = ServeOwnSet(*port, *set, waiter, wait, AMilliseconds == 0, waitedMs, packet);
    ReleaseSet(*set);
    if (got) break;
    startClock(waitedMs);
  }
  if (VBytes) *VBytes = packet.Bytes;
  if (VKey) *VKey = packet.Key;
  if (VOverlapped) *VOverlapped = packet.Overlapped;
  if (packet.Error == 0) return true;
  SetLastError(packet.Error);
  return false;
}

bool PostQueuedCompletionStatus(HANDLE APort, uint32_t ABytes, NativeUInt AKey, TOverlapped* AOverlapped) {
  TPortPtr port = FindPort(APort);
  std::vector<TPacket> packet{TPacket{ABytes, AKey, AOverlapped, 0}};
  if (!port || !port->Push(packet)) {
    SetLastOSError(EBADF);
    return false;
  }
  return true;
}

bool PostCompletionPacket(HANDLE APort, uint32_t ABytes, NativeUInt AKey, TOverlapped* AOverlapped, uint32_t AError) {
  if (AOverlapped) {
    AOverlapped->Internal = AError;
    AOverlapped->InternalHigh = ABytes;
  }
  const TPacket packet{ABytes, AKey, AOverlapped, AError};
  // An operation that completed within a call made by one of the port's own waiters (a pool
  // thread answering a completion): that thread takes the packet when it waits again, which it
  // is about to, so no other is woken to take it (a hand-over to another thread is what costs).
  TPort* kept = tlWaitedPort.get();
  if (kept && kept == APort && !kept->Closed.load(std::memory_order_relaxed)) {
    if (kept->PushOne(packet, false)) return true;
    SetLastOSError(EBADF);
    return false;
  }
  TPortPtr port = FindPort(APort);
  if (!port || !port->PushOne(packet, true)) {
    SetLastOSError(EBADF);
    return false;
  }
  return true;
}

// GCC 12 sees a null shared_ptr count in the copied list's destructor that cannot be there (as in
// CheckSendTimeouts; seen once this is compiled apart from it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
bool CloseHandle(HANDLE APort) {
  if (const TIocpHandleKind* kind = gHandleKind.load()) {
    bool ok = false;
    if (kind->Close(APort, ok)) return ok;
  }
  TPortPtr port;
  {
    std::unique_lock<std::shared_mutex> g(gPortsLock);
    auto it = gPorts.find(static_cast<TPort*>(APort));
    if (it == gPorts.end()) {
      SetLastOSError(EBADF);
      return false;
    }
    port = it->second;
    gPorts.erase(it);
  }
  // The closing thread's own hold as a waiter goes now (see FindWaitedPort); another waiter's
  // goes with its next call or its end.
  if (tlWaitedPort == port) ForgetWaitedPort();
  {
    std::lock_guard<std::mutex> g(port->Lock);
    port->Closed.store(true);
    port->Queue.clear();
    port->QueueCount.store(0);
  }
  port->WakeAll();
  // Its sockets leave it; what waited on them is forgotten.
  std::vector<TSocketStatePtr> states;
  {
    std::unique_lock<std::shared_mutex> g(gSocketsLock);
    for (TSocketStatePtr& slot : gSockets)
      if (slot && slot->Port == port) states.push_back(std::move(slot));
  }
  for (const TSocketStatePtr& state : states) {
    std::lock_guard<TLightMutex> g(state->Lock);
    state->Recvs.clear();
    state->Sends.clear();
    TakeOutOfSet(state);
  }
  {
    std::lock_guard<std::mutex> g(port->TimedLock);
    port->Timed.clear();
    port->TimedCount.store(0, std::memory_order_relaxed);
  }
  // Other layers' descriptors leave it too, and their owners are told.
  std::vector<TSocketStatePtr> sources;
  {
    std::lock_guard<std::mutex> g(port->SourcesLock);
    sources.assign(port->Sources.begin(), port->Sources.end());
    port->Sources.clear();
  }
  std::vector<std::shared_ptr<TIocpSource>> told;
  for (const TSocketStatePtr& state : sources) {
    std::lock_guard<TLightMutex> g(state->Lock);
    if (state->Dead) continue;
    state->SourceGone.store(true, std::memory_order_release);
    TakeOutOfSet(state);
    told.push_back(state->Source);
  }
  for (const auto& source : told) source->IocpPortClosed();
  return true;
}
#pragma GCC diagnostic pop

}  // namespace vrn
