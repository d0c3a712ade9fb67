// Inside the completion ports (platform/completion_port.h): the port, its epoll sets, the socket
// states and the accepted operations, shared by the port's source files only.
//
// completion_port.cpp: the registries, the sockets' I/O and the sets' polling, a port made and a
// socket joined to it; completion_port_waiters.cpp: the port's calls (made, waited on, posted to,
// closed) and its waiters taking the sets; completion_port_sockets.cpp: the overlapped socket
// calls and the descriptors of other layers.
//
// Ownership: a port's packets are owned by its FIFO; an accepted operation by its socket's
// state (one FIFO of receives, one of sends) until the poller, a cancel or a close turns it
// into a packet. Locks: a socket state's lock may be held while a port's lock is taken (to
// queue packets), never the other way round; the registries' locks are leaves.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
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

#include "platform/completion_port.h"
#include "platform/socket_errors.h"
#include "platform/system_calls.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn::cport {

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
// Registries (completion_port.cpp)
// ---------------------------------------------------------------------------------------------

extern std::shared_mutex gPortsLock;
extern std::unordered_map<TPort*, TPortPtr> gPorts;
TPortPtr FindPort(HANDLE AHandle);

extern std::shared_mutex gSocketsLock;
extern std::vector<TSocketStatePtr> gSockets;
TSocketStatePtr FindSocket(int fd);

// ---------------------------------------------------------------------------------------------
// Used per operation by more than one of the port's files: inline, as they were in one file.
// ---------------------------------------------------------------------------------------------

inline int Fd(TSocket s) { return s > static_cast<TSocket>(INT_MAX) ? -1 : static_cast<int>(s); }

inline void SetLastOSError(int AErrno) { SetLastError(static_cast<uint32_t>(AErrno)); }

// A packet for AOp with its status written into the record first (after this the layer no
// longer owns the record).
inline TPacket Finish(TSocketState& AState, TOp& AOp, uint32_t ABytes, uint32_t AError) {
  AOp.Overlapped->Internal = AError;
  AOp.Overlapped->InternalHigh = ABytes;
  return TPacket{ABytes, AState.Key, AOp.Overlapped, AError};
}

inline size_t Remaining(const TOp& AOp) {
  // The usual single buffer held in place.
  if (AOp.Many.empty()) return AOp.First < AOp.Count ? AOp.One.iov_len : 0;
  size_t n = 0;
  for (size_t i = 0; i < AOp.IovCount(); ++i) n += AOp.Iov()[i].iov_len;
  return n;
}

// Takes ASet for the caller; false when another waiter has it.
inline bool TakeSet(TPollSet& ASet) {
  if (ASet.Taken.load(std::memory_order_relaxed)) return false;
  return !ASet.Taken.exchange(true, std::memory_order_acquire);
}

inline void ReleaseSet(TPollSet& ASet) {
  if (ASet.ReleasedAt.load(std::memory_order_relaxed) != 0) ASet.ReleasedAt.store(0, std::memory_order_relaxed);
  ASet.Taken.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// The sockets' I/O and the sets' polling (completion_port.cpp)
// ---------------------------------------------------------------------------------------------

// The send observer's look at what a send moved (completion_port_sockets.cpp).
void ObserveSend(TSocket s, size_t n);
// Drops ACount moved bytes from the front of AOp's buffers.
void Advance(TOp& AOp, size_t ACount);
// Under the state's lock: one read into AOp. False when the socket had nothing (AOp still
// waits); else true with *VBytes and *VError (0: data, or the peer's close with 0 bytes).
// A read that leaves room in the buffers found the socket empty: the next one waits for the
// set to report new data (which it does for anything that arrives after this read).
bool ReadInto(TSocketState& AState, TOp& AOp, uint32_t* VBytes, uint32_t* VError);
// Under the state's lock: every waiting operation completes with AError.
void FailAll(TSocketState& AState, uint32_t AError, std::vector<TPacket>& VPackets);
// Under the state's lock: AState leaves its set for good (marked dead, out of epoll). The set keeps
// the state until its next wait, since an event read before may still name it; the state lets go
// of its port (a kept state must not keep the port, which holds the set, alive). The port it was
// on.
TPortPtr TakeOutOfSet(const TSocketStatePtr& AState);
// One wait on ASet, which the caller has taken: what is ready becomes packets in VPackets.
// What epoll_wait returned (0: the wait ran out).
int PollOnce(TPort& APort, TPollSet& ASet, int ATimeoutMs, std::vector<TPacket>& VPackets);
HANDLE NewPort(uint32_t AConcurrency);
HANDLE Associate(int fd, HANDLE AExistingPort, NativeUInt AKey);

}  // namespace vrn::cport
