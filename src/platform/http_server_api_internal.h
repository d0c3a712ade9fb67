// Inside the HTTP listener (platform/http_server_api.h): the objects behind the handles and ids,
// the connection state machine and the I/O threads. Shared by the listener's source files only.
//
// Objects: the kernel (one per process) holds server sessions, URL groups, request queues and
// endpoints (one per listening port, with its routes and listening sockets) under its
// configuration lock, and the live connections by request id and connection id under its
// connection lock. Connections are shared_ptrs: a loop's registry, a queue's waiting list, the
// id maps and (while a port's waiters serve it) its place on the port each hold one; memory
// goes with the last holder. A connection's descriptor is closed only by its loop thread, after
// the connection has left every path that could use it (its place on a port included).
//
// Locks, in the order they may be taken: a connection's Lock, then a queue's Lock or the
// kernel's ConnLock or configuration Lock (shared) or the completion port's own locks (its place
// on a port); a loop's Lock is a leaf. A port's waiter calls IocpReady holding none. Completion
// packets are gathered under a connection's lock and queued on their ports after it is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/completion_port.h"
#include "platform/http_server_api.h"
#include "platform/http_server_api_parser.h"

namespace vrn::httpapi {

struct TConn;
struct TLoop;
class TLogWriter;

// A completion to queue on a port once the connection's lock is released.
using TPacketOut = TIocpPacketOut;
using TPackets = std::vector<TPacketOut>;

// Where an overlapped operation's packet goes (no OVERLAPPED: a blocking caller).
struct TCompletionTarget {
  TOverlapped* Overlapped = nullptr;
  HANDLE Port = nullptr;
  NativeUInt Key = 0;
};
void PostPackets(TPackets& APackets);
// The same for packets of a connection's own operations: those for the port whose waiters
// serve the connection (AHold, taken under its lock) go where its readiness is served.
void PostPackets(const TIocpSourceHold& AHold, TPackets& APackets);

// Time limits in seconds. A head has the TCP servers' request time-out (from the accept for a
// connection's first request), not the 120 s of the other limits.
constexpr uint32_t cDefaultHeaderWait = 5;
struct TTimeouts {
  uint32_t EntityBody = 120;
  uint32_t RequestQueue = 120;
  uint32_t IdleConnection = 120;
  uint32_t HeaderWait = cDefaultHeaderWait;
};

struct TRequestQueue {
  uint32_t Handle = 0;
  std::mutex Lock;
  std::condition_variable Ready;
  // Connections whose request head waits to be received, oldest first.
  std::deque<std::shared_ptr<TConn>> Waiting;
  bool Closed = false;
  // The completion port the queue is associated with, and its key (read without the lock by
  // every overlapped call).
  std::atomic<HANDLE> Port{nullptr};
  std::atomic<NativeUInt> Key{0};
};
using TQueuePtr = std::shared_ptr<TRequestQueue>;

// The most output a connection may hold queued when its URL group sets none: the largest
// message the server reads by default (64 MiB) and room for its frame heads.
constexpr uint64_t cDefaultMaxOutput = (uint64_t(64) << 20) + (uint64_t(1) << 20);

// A URL group's accept-failure handler. Called under Lock (a recursive one: the handler may
// remove itself), so a removal waits until a call on another thread is over.
struct TAcceptFailureSlot {
  std::recursive_mutex Lock;
  THttpApiAcceptFailureHandler Handler;
};
using TAcceptFailureSlotPtr = std::shared_ptr<TAcceptFailureSlot>;

struct TUrlGroup {
  HTTP_URL_GROUP_ID Id = 0;
  HTTP_SERVER_SESSION_ID Session = 0;
  TQueuePtr Queue;
  TTimeouts Timeouts;
  uint32_t MaxConnections = HTTP_LIMIT_INFINITE;
  std::atomic<uint64_t> MaxOutput{cDefaultMaxOutput};
  bool Basic = false;
  std::shared_ptr<TLogWriter> Log;
  const TAcceptFailureSlotPtr AcceptFailure = std::make_shared<TAcceptFailureSlot>();
};
using TGroupPtr = std::shared_ptr<TUrlGroup>;

enum THostKind : uint8_t { hkStrong, hkNamed, hkWeak };

struct TRoute {
  std::string Url;  // as registered
  THostKind HostKind = hkNamed;
  std::string Host;  // lower case, for hkNamed
  std::string Path;  // lower case, ends with "/"
  TGroupPtr Group;
  HTTP_URL_CONTEXT Context = 0;
};

struct TListener {
  uint64_t Id = 0;
  int Fd = -1;
  bool Any = false;     // bound to every address
  std::string Address;  // the bound address, for a specific one
};

// One listening port.
struct TEndpoint {
  uint16_t Port = 0;
  bool Secure = false;
  std::vector<TRoute> Routes;
  std::vector<TListener> Listeners;
  std::atomic<int> Connections{0};
  // The smallest limits among the URL groups routed here (recomputed on every change).
  TTimeouts Timeouts;
  uint32_t MaxConnections = HTTP_LIMIT_INFINITE;
};
using TEndpointPtr = std::shared_ptr<TEndpoint>;

// Received bytes not yet consumed, read from the front.
class TInput {
 public:
  const char* Data() const { return FData.data() + FPos; }
  size_t Size() const { return FData.size() - FPos; }
  bool Empty() const { return Size() == 0; }
  void Consume(size_t ACount);
  void Append(const char* AData, size_t ACount) { FData.append(AData, ACount); }
  // Room for ACount more bytes at the end: returns where to write them; Commit tells how many
  // were written.
  char* Reserve(size_t ACount);
  void Commit(size_t AReserved, size_t AWritten) {
    FData.resize(FData.size() - AReserved + AWritten);
    if (AWritten == 0) Consume(0);  // an empty buffer keeps no memory
  }
  void Clear() {
    FData.clear();
    FPos = 0;
  }
  std::string_view View() const { return {Data(), Size()}; }

 private:
  std::string FData;
  size_t FPos = 0;
};

// Bytes waiting for the socket; a send's completion goes when its last byte is out.
struct TOutChunk {
  std::string Data;
  size_t Pos = 0;
  TOverlapped* Overlapped = nullptr;
  HANDLE Port = nullptr;
  NativeUInt Key = 0;
  uint32_t Bytes = 0;  // the send's size, for its completion
};

// An entity-body receive waiting for bytes.
struct TReceive {
  char* Buffer = nullptr;
  uint32_t Length = 0;
  uint32_t Got = 0;
  bool Fill = false;
  TOverlapped* Overlapped = nullptr;  // nullptr: a blocking caller waits on the connection
  HANDLE Port = nullptr;
  NativeUInt Key = 0;
  bool Done = false;
  uint32_t Result = 0;
};

struct TDisconnectWaiter {
  TOverlapped* Overlapped;  // nullptr: a blocking caller
  HANDLE Port;
  NativeUInt Key;
};

enum TConnState : uint8_t {
  csHead,      // reading a request head
  csQueued,    // the head waits in its queue
  csActive,    // the program holds the request
  csOpaque,    // upgraded: a raw byte stream
  csDraining,  // the answer is out, our side shut: reading until the peer closes
  csClosed,    // the descriptor is the loop's to close
};

enum TDeadline : uint8_t { dlNone, dlIdle, dlHead, dlQueue, dlBody, dlDrain };

// The TLS session of an https connection (platform/http_server_api.h, THttpApiTlsSession).
extern std::atomic<int> gConnectionRecords;

// Served by its loop thread until its stream is upgraded and the program receives from it
// through a completion port: then the threads waiting on that port serve its readiness
// (IocpReady), so a message costs the thread that takes its completion and no other.
struct TConn : TIocpSource, std::enable_shared_from_this<TConn> {
  TConn() { gConnectionRecords.fetch_add(1); }
  ~TConn() override { gConnectionRecords.fetch_sub(1); }
  void IocpReady(uint32_t AEvents, std::vector<TIocpPacketOut>& VPackets) override;
  void IocpPortClosed() override;
  TConn(const TConn&) = delete;
  TConn& operator=(const TConn&) = delete;

  TLoop* Loop = nullptr;
  int Fd = -1;
  HTTP_CONNECTION_ID Id = 0;
  TEndpointPtr Endpoint;
  // The addresses as the records show them, and as text for routing and logs.
  TSockAddrStorage Remote{};
  TSockAddrStorage Local{};
  std::string RemoteText;
  std::string LocalText;
  uint16_t RemotePort = 0;
  uint16_t LocalPort = 0;
  // The time limits in force: the endpoint's until a request is routed, then its group's.
  TTimeouts Limits;

  std::mutex Lock;
  std::condition_variable Changed;  // blocking callers wait here
  TConnState State = csHead;
  TInput In;
  size_t ScanFrom = 0;
  bool Readable = true;  // the socket may hold bytes (edge-triggered readiness)
  bool PeerEnded = false;  // the peer's close (or an error) was reported: reads never wait again
  bool Ended = false;    // the program sees the connection as gone
  bool CloseAfterFlush = false;
  std::unique_ptr<THttpApiTlsSession> Tls;
  // How the session's input ended: open; the peer's close_notify (an orderly end, read as a
  // FIN); a failure. Once ended nothing more comes in.
  THttpApiTlsSession::TReceived TlsEnd = THttpApiTlsSession::trOpen;
  // Its place on a completion port's sets while the port's waiters serve it (empty: its loop
  // thread does).
  TIocpSourceHold Attached;

  // The request.
  HTTP_REQUEST_ID RequestId = 0;
  std::string HeadText;
  TRequestHead Head;
  std::string CookedUrl;
  uint16_t CookedHostLength = 0;
  uint16_t CookedPathLength = 0;
  uint16_t CookedQueryLength = 0;
  TGroupPtr Group;
  TQueuePtr Queue;
  HTTP_URL_CONTEXT UrlContext = 0;
  bool Basic = false;
  std::shared_ptr<TLogWriter> Log;
  uint64_t Started = 0;
  bool ContinueDue = false;
  // Its body.
  enum : uint8_t { bmNone, bmLength, bmChunked } BodyMode = bmNone;
  uint64_t BodyLeft = 0;
  TChunkedDecoder Chunks;
  bool BodyDone = true;
  bool BodyTimed = false;
  uint64_t BodyBytes = 0;
  TReceive Recv;
  bool RecvPending = false;
  // Its response.
  bool HeadSent = false;
  bool ResponseDone = false;
  bool KeepAlive = false;
  // The answer never ends by itself (an event stream: text/event-stream sent in pieces): the
  // peer's end of sending ends it, once what waits for the peer has gone.
  bool EndsWithPeer = false;
  uint16_t Status = 0;
  bool LogIt = false;
  bool Logged = false;
  std::string LogUser;
  uint64_t SentBytes = 0;

  std::deque<TOutChunk> Out;
  size_t OutBytes = 0;
  // The most it may hold queued (its group's bound once a request is routed): a send past it
  // ends the connection.
  uint64_t MaxOutput = cDefaultMaxOutput;
  uint64_t LastProgress = 0;
  // Since when more than the bound is queued (0: not over it). While over it the connection
  // reads nothing more, and it ends when it stays over it for the write time-out.
  uint64_t FullSince = 0;
  std::vector<TDisconnectWaiter> DisconnectWaiters;

  std::atomic<uint64_t> DeadlineAt{0};
  TDeadline DeadlineKind = dlNone;
  // When queued output ends the connection unless it moved (0: none queued): no progress for
  // the idle time-out, or over the bound for the write time-out.
  std::atomic<uint64_t> StallAt{0};
};
using TConnPtr = std::shared_ptr<TConn>;

// One I/O thread with its epoll set and the connections dealt to it.
struct TLoop {
  int Epoll = -1;
  int Wake = -1;
  std::thread Thread;
  std::atomic<bool> Stop{false};
  std::mutex Lock;
  std::vector<TConnPtr> Added;  // handed over by the accepting thread
  std::vector<TConnPtr> Dead;   // to be closed by this thread
  // The loop thread's own registry.
  std::unordered_map<TConn*, TConnPtr> Conns;
  bool Accepts = false;  // listening sockets are in this set
};

struct TListenerEntry {
  TEndpointPtr Endpoint;
  int Fd = -1;
  std::atomic<uint64_t> PausedUntil{0};  // accepting rests until then (descriptors ran out)
  // When the groups are told that this port cannot accept: the accepting loop's thread, and a
  // stopping server (HttpApiAcceptShortageStopped), under ShortageLock.
  std::mutex ShortageLock;
  TAcceptShortage Shortage;
};

struct TKernel {
  std::shared_mutex Lock;
  int ServerInits = 0;
  uint64_t NextId = 0;
  std::unordered_map<HTTP_SERVER_SESSION_ID, uint32_t> Sessions;  // id -> bandwidth (not enforced)
  std::unordered_map<HTTP_URL_GROUP_ID, TGroupPtr> Groups;
  std::unordered_map<uint32_t, TQueuePtr> Queues;
  std::unordered_map<uint16_t, TEndpointPtr> Endpoints;
  std::vector<std::unique_ptr<TLoop>> Loops;
  std::atomic<uint32_t> NextLoop{0};
  std::unordered_map<uint64_t, TListenerEntry> ListenersById;
  std::atomic<bool> PausedListeners{false};

  std::shared_mutex ConnLock;
  std::unordered_map<HTTP_REQUEST_ID, TConnPtr> ByRequest;
  std::unordered_map<HTTP_CONNECTION_ID, TConnPtr> ByConnection;
  std::atomic<uint64_t> NextConnId{0};
  std::atomic<uint64_t> NextRequestId{0};
  std::atomic<int> Live{0};
};

TKernel& Kernel();

// The Win32 code for a descriptor, memory or thread that the system would not give (errno):
// ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY or ERROR_NO_SYSTEM_RESOURCES, else AOther.
uint32_t ResourceError(int AErrno, uint32_t AOther);

// Under the kernel's configuration lock (exclusive): starts and stops the I/O threads. StartLoops
// makes every loop of HttpApiIoShape or none (NO_ERROR, or the code of ResourceError).
uint32_t StartLoops(TKernel& AKernel);
void StopLoops(TKernel& AKernel);
// Under the kernel's configuration lock (exclusive): a listening socket joins or leaves the
// accepting loop.
bool WatchListener(TKernel& AKernel, const TEndpointPtr& AEndpoint, const TListener& AListener);
// HttpApiAcceptShortageStopped: what the ports routed to AGroup cost since they last told it.
uint32_t AcceptShortageStopped(HTTP_URL_GROUP_ID AGroup);
// SetHttpApiAcceptMemoryFaults.
void SetAcceptMemoryFaults(THttpApiAcceptMemoryStep AStep, int ACount);
void UnwatchListener(TKernel& AKernel, const TListener& AListener);

// Under the connection's lock.
// Arms the connection's one time limit (dlNone: none), AMs from now.
void SetDeadline(TConn& AConn, TDeadline AKind, uint64_t AMs);
void Pump(TConn& AConn, TPackets& VPackets);
void EndConn(TConn& AConn, bool AGraceful, TPackets& VPackets);
void Refuse(TConn& AConn, uint16_t AStatus, TPackets& VPackets);
// The size of the request's layout, and the layout itself into a buffer of at least that size.
size_t RequestLayoutSize(const TConn& AConn);
void LayOutRequest(const TConn& AConn, HTTP_REQUEST_V2* VRequest);
// Starts serving a receive (AConn.Recv set, RecvPending true).
void ServeReceive(TConn& AConn, TPackets& VPackets);
// Where the connection's readiness is served: by the waiters of APort (an overlapped receive
// on an upgraded stream), or by its loop thread again (a blocking receive, which no waiter of
// a port may be there to serve).
void ServeOnPort(TConn& AConn, HANDLE APort, TPackets& VPackets);
void ServeOnLoop(TConn& AConn, TPackets& VPackets);
// Marks the connection as over the bound of output that stops its reading, or no longer.
void SetFull(TConn& AConn, bool AFull);
// Queues bytes that must reach the peer before anything sent later (TLS records of the
// listener's own).
void QueueWire(TConn& AConn, std::string&& AWire, TPackets& VPackets);
// Sends what waits for the peer as far as the socket takes it; once all is out, a connection
// to be closed after it starts draining.
void FlushOut(TConn& AConn, TPackets& VPackets);
// Shuts our side and reads until the peer closes (for at most the drain time).
void StartDrain(TConn& AConn);
// Sends head and chunk bytes for the request: 0, or 1229 when the connection is gone.
uint32_t SendBytes(TConn& AConn, std::string_view AHead, uint16_t AChunkCount, const HTTP_DATA_CHUNK* AChunks,
                   const TCompletionTarget& ATarget, TPackets& VPackets);
// The response is complete: the next request, or the end.
void FinishRequest(TConn& AConn, TPackets& VPackets);
// The output the connection queues before it stops reading, and how long it may stay over it.
bool OutputFull(const TConn& AConn);
uint32_t WriteTimeOutMs();

// Finds the connection holding a request or with an id (nullptr when gone).
TConnPtr FindRequest(HTTP_REQUEST_ID AId);
TConnPtr FindConnection(HTTP_CONNECTION_ID AId);

// The Date header's value for now.
std::string HttpDateText();
// Adds or removes a certificate binding (the exports' checks done): a Win32 code.
uint32_t SetSslBinding(const HTTP_SERVICE_CONFIG_SSL_SET& ASet, bool ADelete);
// Text of a reason phrase for the listener's own answers.
std::string_view ReasonOf(uint16_t AStatus);

// The log line of a finished request (under the connection's lock).
void LogRequest(TConn& AConn);

// W3C log writer of a URL group.
class TLogWriter {
 public:
  TLogWriter(std::string ADirectory, std::string ASoftware, uint32_t AFields, bool ALocalTime);
  ~TLogWriter();
  struct TEntry {
    std::string ClientIp, UserName, ServerIp, Method, UriStem, UriQuery, UserAgent, Cookie, Referer, Version, Host;
    uint16_t Status = 0, SubStatus = 0, ServerPort = 0;
    uint32_t Win32Status = 0;
    uint64_t BytesSent = 0, BytesReceived = 0, TimeTakenMs = 0;
  };
  void Write(const TEntry& AEntry);

 private:
  std::mutex FLock;
  std::string FDirectory, FSoftware;
  uint32_t FFields;
  bool FLocalTime;
  int FFd = -1;
  std::string FFileDay;
};

// What the log shows of a path and a query, with credentials blanked out.
std::string RedactedPath(std::string_view APath);
std::string RedactedQuery(std::string_view AQuery);
std::string RedactedCookie(std::string_view ACookie);

// The server context of an https endpoint ip:port (nullptr when no binding or certificate
// serves it, or no TLS engine is installed).
std::shared_ptr<void> TlsContextFor(const TSockAddrStorage& ALocal);
const THttpApiTlsEngine* TlsEngine();

}  // namespace vrn::httpapi
