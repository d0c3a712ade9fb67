// Completion ports over epoll (see completion_port.h for the contract).
//
// Ownership: a port's packets are owned by its FIFO; an accepted operation by its socket's
// state (one FIFO of receives, one of sends) until the poller, a cancel or a close turns it
// into a packet. Locks: a socket state's lock may be held while a port's lock is taken (to
// queue packets), never the other way round; the registries' locks are leaves.
#include "platform/completion_port.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/socket_errors.h"
#include "platform/system_calls.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn {

namespace {

// How often the poller looks at sends that wait on a peer, for their time-out, and the
// longest one wait of a waiter.
constexpr int cPollTickMs = 200;
// Readiness taken per wait of a set: its waiter runs what it takes, one packet per call.
constexpr int cPollBatch = 16;
// How long a waiter waits on its own set while another set has nobody waiting on it: it then
// looks at that one (a set whose waiter is busy or gone is served by whoever is idle).
constexpr int cStealTickMs = 5;
// The most epoll sets a port spreads its sockets over.
constexpr uint32_t cMaxSets = 64;
// Closed sockets' states a set keeps for its next wait before it frees them without one.
constexpr size_t cRetiredMax = 256;
// Packets a waiter takes in a row from one place (the port's queue, or the packets its set holds)
// before it looks at the other: operations that keep completing within their calls never leave
// either place empty, and neither may keep the other waiting.
constexpr uint32_t cPacketsInARow = 8;

struct TPacket {
  uint32_t Bytes;
  NativeUInt Key;
  TOverlapped* Overlapped;
  uint32_t Error;
};

// One accepted operation; Iov()/IovCount() cover what is still to move. A single buffer (the
// usual case) is held in place: an operation costs no allocation.
struct TOp {
  TOverlapped* Overlapped = nullptr;
  iovec One{};
  std::vector<iovec> Many;
  size_t First = 0;
  size_t Count = 0;
  uint32_t Done = 0;
  iovec* Iov() { return (Many.empty() ? &One : Many.data()) + First; }
  const iovec* Iov() const { return (Many.empty() ? &One : Many.data()) + First; }
  size_t IovCount() const { return Count - First; }
};

// A FIFO of accepted operations that keeps its storage: a socket's receives come and go one at
// a time, and a queue that took and freed blocks as they did would allocate every few calls.
// Slots past the live ones stay constructed and are filled again in place, so an operation
// costs no construction or destruction of its record either.
class TOpQueue {
 public:
  using iterator = std::vector<TOp>::iterator;
  bool empty() const { return FFirst == FEnd; }
  TOp& front() { return FOps[FFirst]; }
  void push_back(TOp&& AOp) { Slot() = std::move(AOp); }
  // A new, empty operation at the back, filled in place.
  TOp& emplace_back() {
    TOp& op = Slot();
    op.Overlapped = nullptr;
    op.One = iovec{};
    if (!op.Many.empty()) op.Many.clear();
    op.First = 0;
    op.Count = 0;
    op.Done = 0;
    return op;
  }
  void pop_front() {
    // The usual queue of one: emptied at once.
    if (++FFirst == FEnd) {
      clear();
      return;
    }
    if (FFirst >= cCompactAt && FFirst * 2 >= FEnd) {
      // A queue that never empties (sends backed up) drops what it has done now and then.
      std::move(FOps.begin() + Offset(FFirst), FOps.begin() + Offset(FEnd), FOps.begin());
      FEnd -= FFirst;
      FFirst = 0;
    }
  }
  void clear() {
    FFirst = 0;
    FEnd = 0;
  }
  iterator begin() { return FOps.begin() + Offset(FFirst); }
  iterator end() { return FOps.begin() + Offset(FEnd); }
  iterator erase(iterator AWhere) {
    std::move(AWhere + 1, end(), AWhere);
    --FEnd;
    return AWhere;
  }

 private:
  static constexpr size_t cCompactAt = 32;
  static std::ptrdiff_t Offset(size_t AIndex) { return static_cast<std::ptrdiff_t>(AIndex); }
  // The slot behind the live operations, made when there is none to fill again.
  TOp& Slot() {
    if (FEnd == FOps.size()) FOps.emplace_back();
    return FOps[FEnd++];
  }
  std::vector<TOp> FOps;
  size_t FFirst = 0;
  size_t FEnd = 0;
};

struct TPort;

struct TPollSet;

struct TSocketState {
  int Fd = -1;
  std::shared_ptr<TPort> Port;
  // The port's set the socket is in.
  TPollSet* Set = nullptr;
  NativeUInt Key = 0;
  TLightMutex Lock;
  TOpQueue Recvs;
  TOpQueue Sends;
  bool Dead = false;
  bool SkipOnSuccess = false;
  // The set is edge-triggered: readiness is reported once, when it appears. Readable: the last
  // read did not find the socket empty (or readiness came since), so the next receive reads
  // at once; Ended: the peer's close or an error was reported, every later read answers at
  // once. (Sends need no such flag: a send is tried at once whenever none waits.)
  bool Readable = true;
  bool Ended = false;
  // Send time-out in ms (0: none) and when the socket's sends last moved.
  uint32_t SendTimeoutMs = 0;
  uint64_t SendProgress = 0;
  // A descriptor of another layer (AttachIocpSource): its readiness goes to it, no operation
  // waits here. Set before the state joins its set, kept until the state is freed (a waiter
  // may hold an event of it after it left); SourceGone tells that it left.
  std::shared_ptr<TIocpSource> Source;
  // Source's object, published before the descriptor joins the set (read with no lock).
  std::atomic<TIocpSource*> SourceObject{nullptr};
  std::atomic<bool> SourceGone{false};
};
using TSocketStatePtr = std::shared_ptr<TSocketState>;

// One epoll set of a port with the sockets given to it. A waiter takes a set for the length of
// its call (Taken) and keeps coming back to the same one, so each thread serves its own
// sockets: no lock and no hand-over between the readiness and the thread that runs it.
struct TPollSet {
  // Its place in the port's list.
  uint32_t Index = 0;
  int Epoll = -1;
  int Wake = -1;
  std::atomic<bool> Taken{false};
  // Some waiter has taken it once: new sockets go to such sets only, so a port with one
  // waiter keeps all its sockets where that waiter looks.
  std::atomic<bool> Used{false};
  // Its taker is inside epoll_wait on it (a posted packet wakes it through Wake).
  std::atomic<bool> Polling{false};
  std::atomic<int> Sockets{0};
  // Since when it is seen free (ms): a set free for longer than cStealTickMs has lost its
  // waiter for now, and an idle one serves it. Its taker clears it on letting it go (no clock
  // read per call); the first idle waiter that finds it free then starts the time.
  std::atomic<uint64_t> ReleasedAt{0};
  // States of sockets that left the set, kept until its next wait: an event read before a
  // socket left names its state directly, so the state lives until no wait can hold it.
  std::mutex RetiredLock;
  std::vector<std::shared_ptr<TSocketState>> Retired;
  std::atomic<size_t> RetiredCount{0};
  // Packets read from the set and not yet returned; only its taker touches Pending.
  std::vector<TPacket> Pending;
  size_t PendingFirst = 0;
  std::atomic<size_t> PendingCount{0};

  ~TPollSet() {
    if (Epoll >= 0) ::close(Epoll);
    if (Wake >= 0) ::close(Wake);
  }
  void WakeUp() {
    uint64_t one = 1;
    (void)!::write(Wake, &one, sizeof(one));
  }
  // Under the socket state's lock (the caller holds the state too): AState has left the set
  // (taken out of epoll). A set nobody waits on frees them itself now and then.
  void Retire(std::shared_ptr<TSocketState> AState) {
    std::vector<std::shared_ptr<TSocketState>> gone;
    {
      std::lock_guard<std::mutex> g(RetiredLock);
      Retired.push_back(std::move(AState));
      RetiredCount.store(Retired.size(), std::memory_order_relaxed);
      if (Retired.size() < cRetiredMax || Taken.exchange(true, std::memory_order_acquire)) return;
      gone.swap(Retired);
      RetiredCount.store(0, std::memory_order_relaxed);
      Taken.store(false, std::memory_order_release);
    }
  }
  // By its taker before a wait: no event of an earlier wait is in use any more.
  void FreeRetired() {
    if (RetiredCount.load(std::memory_order_relaxed) == 0) return;
    std::vector<std::shared_ptr<TSocketState>> gone;
    {
      std::lock_guard<std::mutex> g(RetiredLock);
      gone.swap(Retired);
      RetiredCount.store(0, std::memory_order_relaxed);
    }
  }
};

struct TPort {
  // Posted packets and those queued outside the sets' waiters.
  std::mutex Lock;
  std::deque<TPacket> Queue;
  std::atomic<size_t> QueueCount{0};
  std::atomic<bool> Closed{false};
  uint32_t Concurrency = 0;
  std::vector<std::unique_ptr<TPollSet>> Sets;
  std::atomic<uint32_t> NextSet{0};
  // Waiters that found every set taken wait here (under Lock).
  std::condition_variable Idle;
  int IdleWaiters = 0;
  std::atomic<uint64_t> LastTick{0};
  // Sockets with a send waiting under a time-out; the poller's to check.
  std::mutex TimedLock;
  std::unordered_set<TSocketStatePtr> Timed;
  // Timed's size, read without the lock: a poll with no send waiting under a time-out reads no
  // clock for them.
  std::atomic<size_t> TimedCount{0};
  // Descriptors of other layers in its sets (AttachIocpSource), told when it closes.
  std::mutex SourcesLock;
  std::unordered_set<std::shared_ptr<TSocketState>> Sources;

  // Queues APackets from outside a set's waiter and wakes one waiter; false when the port is
  // closed (they are dropped).
  bool Push(std::vector<TPacket>& APackets) {
    if (APackets.empty()) return true;
    bool idle;
    {
      std::lock_guard<std::mutex> g(Lock);
      if (Closed.load()) {
        APackets.clear();
        return false;
      }
      for (const TPacket& p : APackets) Queue.push_back(p);
      QueueCount.fetch_add(APackets.size());
      idle = IdleWaiters > 0;
    }
    APackets.clear();
    if (idle) {
      Idle.notify_one();
      return true;
    }
    WakeAPoller();
    return true;
  }
  // Wakes one waiter inside epoll_wait, which looks at the queue once woken; one that is not
  // there looks before it waits (it marks itself polling first, then reads the count).
  void WakeAPoller() {
    for (auto& set : Sets)
      if (set->Polling.load()) {
        set->WakeUp();
        return;
      }
  }
  // The set a new socket joins: sockets are dealt out over the sets some waiter has served (the
  // first set before any).
  TPollSet* NextServedSet() {
    const size_t sets = Sets.size();
    for (size_t tries = 0; tries < sets; ++tries) {
      TPollSet* candidate = Sets[NextSet.fetch_add(1) % sets].get();
      if (candidate->Used.load()) return candidate;
    }
    return Sets[0].get();
  }
  // Queues one packet from outside a set's waiter; AWake: one waiter is woken for it (else it
  // is taken by the next waiter that looks: the posting thread itself when it waits again, or
  // another within a poll tick). False when the port is closed (it is dropped).
  bool PushOne(const TPacket& APacket, bool AWake) {
    bool idle;
    {
      std::lock_guard<std::mutex> g(Lock);
      if (Closed.load()) return false;
      Queue.push_back(APacket);
      QueueCount.fetch_add(1);
      idle = IdleWaiters > 0;
    }
    if (!AWake) return true;
    if (idle) {
      Idle.notify_one();
      return true;
    }
    WakeAPoller();
    return true;
  }
  // Every waiter wakes (the port closes).
  void WakeAll() {
    Idle.notify_all();
    for (auto& set : Sets) set->WakeUp();
  }
  // Takes the oldest queued packet.
  bool TakeQueued(TPacket& VPacket) {
    if (QueueCount.load() == 0) return false;
    std::lock_guard<std::mutex> g(Lock);
    if (Queue.empty()) return false;
    VPacket = Queue.front();
    Queue.pop_front();
    QueueCount.fetch_sub(1);
    return true;
  }
};
using TPortPtr = std::shared_ptr<TPort>;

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

// Socket states by descriptor (a closed socket's state leaves at once: a reused descriptor
// gets a new one).
std::shared_mutex gSocketsLock;
std::vector<TSocketStatePtr> gSockets;

TSocketStatePtr FindSocket(int fd) {
  if (fd < 0) return nullptr;
  std::shared_lock<std::shared_mutex> g(gSocketsLock);
  return static_cast<size_t>(fd) < gSockets.size() ? gSockets[static_cast<size_t>(fd)] : nullptr;
}

std::function<void(TSocket, uint32_t)> gSendObserver;
std::mutex gSendObserverLock;
// Whether an observer is set: a send looks here first and takes the lock only when one is.
std::atomic<bool> gSendObserved{false};

int Fd(TSocket s) { return s > static_cast<TSocket>(INT_MAX) ? -1 : static_cast<int>(s); }

bool IsOpenFd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

void ObserveSend(TSocket s, size_t n) {
  if (!gSendObserved.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(gSendObserverLock);
  if (gSendObserver) gSendObserver(s, static_cast<uint32_t>(n));
}

uint32_t SocketTimeoutMs(int fd) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return 0;
  return static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// A packet for AOp with its status written into the record first (after this the layer no
// longer owns the record).
TPacket Finish(TSocketState& AState, TOp& AOp, uint32_t ABytes, uint32_t AError) {
  AOp.Overlapped->Internal = AError;
  AOp.Overlapped->InternalHigh = ABytes;
  return TPacket{ABytes, AState.Key, AOp.Overlapped, AError};
}

// Drops ACount moved bytes from the front of AOp's buffers.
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

size_t Remaining(const TOp& AOp) {
  // The usual single buffer held in place.
  if (AOp.Many.empty()) return AOp.First < AOp.Count ? AOp.One.iov_len : 0;
  size_t n = 0;
  for (size_t i = 0; i < AOp.IovCount(); ++i) n += AOp.Iov()[i].iov_len;
  return n;
}

// Under the state's lock: one read into AOp. False when the socket had nothing (AOp still
// waits); else true with *VBytes and *VError (0: data, or the peer's close with 0 bytes).
// A read that leaves room in the buffers found the socket empty: the next one waits for the
// set to report new data (which it does for anything that arrives after this read).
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

// Under the state's lock: every waiting operation completes with AError.
void FailAll(TSocketState& AState, uint32_t AError, std::vector<TPacket>& VPackets) {
  for (TOp& op : AState.Recvs) VPackets.push_back(Finish(AState, op, 0, AError));
  for (TOp& op : AState.Sends) VPackets.push_back(Finish(AState, op, op.Done, AError));
  AState.Recvs.clear();
  AState.Sends.clear();
}

// Under the state's lock: AState leaves its set for good (marked dead, out of epoll). The set keeps
// the state until its next wait, since an event read before may still name it; the state lets go
// of its port (a kept state must not keep the port, which holds the set, alive). The port it was
// on.
TPortPtr TakeOutOfSet(const TSocketStatePtr& AState) {
  AState->Dead = true;
  ::epoll_ctl(AState->Set->Epoll, EPOLL_CTL_DEL, AState->Fd, nullptr);
  AState->Set->Sockets.fetch_sub(1);
  AState->Set->Retire(AState);
  return std::move(AState->Port);
}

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

// One wait on ASet, which the caller has taken: what is ready becomes packets in VPackets.
// What epoll_wait returned (0: the wait ran out).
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

void SetLastOSError(int AErrno) { SetLastError(static_cast<uint32_t>(AErrno)); }

HANDLE NewPort(uint32_t AConcurrency) {
  auto port = std::make_shared<TPort>();
  port->Concurrency = AConcurrency;
  // One set per thread the port is meant for (0: one per processor).
  uint32_t sets = AConcurrency > 0 ? AConcurrency : std::max(1u, std::thread::hardware_concurrency());
  sets = std::min(sets, cMaxSets);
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

// Takes ASet for the caller; false when another waiter has it.
bool TakeSet(TPollSet& ASet) {
  if (ASet.Taken.load(std::memory_order_relaxed)) return false;
  return !ASet.Taken.exchange(true, std::memory_order_acquire);
}

void ReleaseSet(TPollSet& ASet) {
  if (ASet.ReleasedAt.load(std::memory_order_relaxed) != 0) ASet.ReleasedAt.store(0, std::memory_order_relaxed);
  ASet.Taken.store(false, std::memory_order_release);
}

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
