// The engine under the HTTP Server API server: a thread that owns the API's server session, URL
// group and request queue, takes each new request from the queue and posts it to a pool of
// threads waiting on one completion port. The per-request connections (ws_connection_httpapi.h)
// make their overlapped calls against the same port, so every piece of work (a new request,
// received WebSocket data, a finished send, a closed connection) reaches the server through the
// pool's one dispatch routine on a pool thread. The engine also carries the settings the API
// keeps on the URL group: URLs, time-outs, connection and bandwidth limits, the request log,
// Basic authentication and the TLS certificate binding of a port.
//
// - TvrnHTTPAPIContext: one outstanding operation. Its address is the OVERLAPPED handed to the
//   API and returned by the port. Contexts of new requests are listed in the engine's FContexts
//   from their receive until their dispatch is over; every other context belongs to the
//   operation, then to the pool thread that takes its completion. Each is released exactly
//   once, with ReleaseContext (which also takes it off the list).
// - TvrnThreadPool, TvrnServer_ThreadPool, TvrnHTTP_ThreadPool, TvrnThreadPool_Thread: the pool.
// - TvrnHTTPServerAPI: the engine (a TThread running the receive loop).
//
// The receive loop takes a new request only while fewer than the pool's threads are being
// dispatched (or wait on the port to be): the rest wait in the API's queue, bounded (1,000, then
// 503) and timed, not in the port's, which is neither.
//
// Threads: OnStartup and OnShutdown run on the receive thread; OnAsynchronous, OnConnect and
// OnDisconnect on pool threads, several at once (the completions of one connection may run on
// two pool threads at once). Settings are made from the owner's thread before requests come.
//
// Failures: a platform call the engine checks raises TvrnWSException with the system's text for
// its code; a missing httpapi.dll raises Exception "Unable to find httpapi.dll" from creation.
// Nothing raised by a handler ends the receive thread or a pool thread: a dispatch that raises
// releases its context and the pool goes on.
//
// Freeing the engine (Free): the receive loop is ended (the queue closed) and waited for first,
// then the pool is shut down and what is still queued on its port released, then the contexts
// still listed; so nothing is posted to a port that is gone and no context is released twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpapi/http_api_binding.h"
#include "httpapi/srw_locks.h"
#include "platform/layer_library.h"
#include "rtl/threads.h"
#include "transport/core/bytes.h"

namespace vrn {

class TvrnWSConnection_HTTPAPI;
class TvrnHTTPServerAPI;
class TvrnThreadPool_Thread;

enum THTTPAPIMethods : uint8_t {
  mthUnknown,
  mthReceiveHttpRequest,
  mthSendHttpResponse,
  mthReceiveRequestEntityBody,
  mthSendResponseEntityBody,
  mthSendDisconnect,
  mthWaitForDisconnect,
  mthCancelHttpRequest,
  // A posted packet: the connection's outgoing queues are to be sent (a message was queued).
  mthFlushQueues
};

// The OVERLAPPED comes first (as the base), so the port's OVERLAPPED pointer is the context.
struct TvrnHTTPAPIContext : TOverlapped {
  TvrnHTTPAPIContext() : TOverlapped{} {}
  TvrnHTTPAPIContext(const TvrnHTTPAPIContext&) = delete;
  TvrnHTTPAPIContext& operator=(const TvrnHTTPAPIContext&) = delete;

  THTTPAPIMethods method = mthUnknown;
  HANDLE reqqueue = nullptr;
  HANDLE iocompletition = nullptr;
  // A new request: the record at the start of buffer.
  HTTP_REQUEST_V2* request = nullptr;
  // The receive buffer of a new request, or of an entity-body receive.
  TIdBytes buffer;
  // The chunk of a send, and the bytes it points to when the send owns a copy of them.
  std::unique_ptr<HTTP_DATA_CHUNK> datachunk;
  TIdBytes data;
  // The connection the operation belongs to, held until the context is released.
  std::shared_ptr<TvrnWSConnection_HTTPAPI> connection;
};

// A new context of aMethod for aConnection (nullptr: none).
TvrnHTTPAPIContext* NewHTTPAPIContext(THTTPAPIMethods aMethod,
                                      const std::shared_ptr<TvrnWSConnection_HTTPAPI>& aConnection);
// Releases a context that is listed nowhere (a send's, a receive's of entity bodies, a wait's).
void FreeHTTPAPIContext(TvrnHTTPAPIContext* aContext);

using TvrnHTTPAPIContextEvent = std::function<void(TObject* Sender, TvrnHTTPAPIContext& aConnection)>;
// Handled: the handler has taken the context (and releases it with the engine's ReleaseContext).
using TvrnHTTPAPIAsynchronousEvent =
    std::function<void(TObject* Sender, TvrnHTTPAPIContext& aConnection, bool& Handled)>;

// The pool: aThreads threads on one completion port. Made with Make<T>: the threads start and
// the handle is associated with the port once construction is complete. Free() shuts it down:
// a quit packet per thread, a wait of up to 10 s for all of them (at most 64), then every packet
// still queued is handed to ReleaseQueued and the port closed.
class TvrnThreadPool : public TObject {
 public:
  // aFileHandle: the handle whose completions the pool serves (INVALID_HANDLE_VALUE: none);
  // aCompletionPort: an existing port, or nullptr for a new one; aThreads 0 counts as 1. Making
  // it raises the last OS error when a new port cannot be made (EOSError: Too many open files
  // at the process's open-file limit) and EThread when a thread cannot be; nothing of it is
  // left then.
  TvrnThreadPool(HANDLE aFileHandle, HANDLE aCompletionPort, Integer aThreads);
  ~TvrnThreadPool() override;
  VRN_CLASSNAME(TvrnThreadPool)

  void AfterConstruction() override;
  void BeforeDestruction() override;

  // One completion (aContext is the OVERLAPPED of a successful operation or a posted packet).
  virtual void DispatchCompletion(TvrnThreadPool_Thread* aThread, uint32_t aBytes, TOverlapped* aContext) = 0;
  // A completion that no dispatch will see: a failed operation, a dispatch that raised, or a
  // packet still queued at shutdown. Releases its memory; nothing else is told.
  virtual void ReleaseCompletion(TOverlapped* aContext) = 0;

  // The threads a pool asked for aThreads has.
  static Integer ThreadsFor(Integer aThreads) { return aThreads <= 0 ? 1 : aThreads; }

  // The port (nullptr once the pool is shut down).
  HANDLE FIOCompletition = nullptr;
  Integer ThreadCount() const { return static_cast<Integer>(FThreadList.size()); }
  // The threads' identifiers (0 for one that has not begun to run yet).
  std::vector<TThreadID> ThreadsID() const;

 protected:
  // The handle whose completions come to the port, associated after the threads started.
  HANDLE FFileHandle;

 private:
  friend class TvrnThreadPool_Thread;
  void Shutdown();

  Integer FThreads;
  bool FShutDown = false;
  std::vector<TOwned<TvrnThreadPool_Thread>> FThreadList;
};

class TvrnServer_ThreadPool : public TvrnThreadPool {
 public:
  TvrnServer_ThreadPool(HANDLE aFileHandle, TvrnHTTPServerAPI* aServer, HANDLE aCompletionPort, Integer aThreads)
      : TvrnThreadPool(aFileHandle, aCompletionPort, aThreads), FServer(aServer) {}
  VRN_CLASSNAME(TvrnServer_ThreadPool)

 protected:
  TvrnHTTPServerAPI* FServer;
};

class TvrnHTTP_ThreadPool : public TvrnServer_ThreadPool {
 public:
  using TvrnServer_ThreadPool::TvrnServer_ThreadPool;
  VRN_CLASSNAME(TvrnHTTP_ThreadPool)

  // By the context's method: a new request goes to the server's OnConnect, received entity
  // bodies to their connection's DoReadData, the ends of connections to OnDisconnect; the
  // context is released afterwards (also when the handler raises), unless OnAsynchronous took it.
  void DispatchCompletion(TvrnThreadPool_Thread* aThread, uint32_t aBytes, TOverlapped* aContext) override;
  void ReleaseCompletion(TOverlapped* aContext) override;
};

class TvrnThreadPool_Thread : public TThread {
 public:
  // Starts at once (with Make).
  explicit TvrnThreadPool_Thread(TvrnThreadPool* Owner);
  VRN_CLASSNAME(TvrnThreadPool_Thread)

  std::atomic<bool> FShutdown{false};
  TvrnThreadPool* FOwner;

 protected:
  void Execute() override;
};

// What an engine makes besides its connections' sockets: its pool (threads and port), its
// receive thread, and, when it is the process's first, the listener's I/O threads with their
// descriptors (platform/http_server_api.h). Creation makes exactly this, so a check of a run's
// limits that asks for it counts what the engine really takes.
struct TvrnHTTPServerAPIShape {
  Integer PoolThreads = 0;
  Integer ReceiveThreads = 1;
  // The pool's port: its epoll sets and their wake-up descriptors.
  Integer PoolDescriptors = 0;
  Integer ListenerThreads = 0;
  Integer ListenerDescriptors = 0;
  Integer Threads() const { return PoolThreads + ReceiveThreads + ListenerThreads; }
  Integer Descriptors() const { return PoolDescriptors + ListenerDescriptors; }
};

class TvrnHTTPServerAPI : public TThread {
 public:
  // Made with Make<TvrnHTTPServerAPI>(CreateSuspended, aThreads): creation initialises the API,
  // makes the session, URL group, queue and pool (raising when one fails: the API's text, or
  // for the pool the last OS error or EThread), then starts the receive loop unless
  // CreateSuspended.
  TvrnHTTPServerAPI(bool CreateSuspended, Integer aThreads);
  ~TvrnHTTPServerAPI() override;
  VRN_CLASSNAME(TvrnHTTPServerAPI)

  void AfterConstruction() override;
  void BeforeDestruction() override;

  // What an engine of aThreads makes (the listener's part counted whether or not it runs now).
  static TvrnHTTPServerAPIShape Shape(Integer aThreads);

  // HttpAddUrlToUrlGroup / HttpRemoveUrlFromUrlGroup; a failure raises. -1 without a call when
  // the engine has no queue or no library.
  Integer AddUrl(const std::string& aURL);
  Integer RemoveUrl(const std::string& aURL);

  // The API's request log in aLogFolder (raises for an empty folder or one over 212 characters);
  // when the API refuses it, logging stays off. LogStop: sends stop carrying log data.
  void LogStart(const std::string& aLogFolder, THttpApiLoggingType aType, const std::string& aSoftwareName,
                THttpApiLoggingRollOver aRolloverType, Cardinal aRolloverSize, THttpApiLogFields aLogFields,
                THttpApiLoggingFlags aFlags);
  void LogStop();
  // Seconds (each cut to 16 bits); aMinSendRate in bytes per second.
  void SetTimeouts(Integer aEntityBody, Integer aDrainEntityBody, Integer aRequestQueue, Integer aIdleConnection,
                   Integer aHeaderWait, Integer aMinSendRate);
  // 0: no limit.
  void SetMaxConnections(Integer aValue);
  // 0: no limit; below 1024 counts as 1024.
  void SetMaxBandwidth(Integer aValue);
  // The most bytes one connection may hold queued for sending (the listener's output bound):
  // a write past it ends the connection. 0 or less: the listener's default.
  void SetMaxQueuedOutput(Int64 aValue);
  // Binds the certificate with thumbprint aHash (hexadecimal) to aHost:aPort, replacing a
  // binding the address has. Raises "Error SSL Hash not found." for an empty hash.
  void ConfigureSSLCert(const std::string& aHost, Integer aPort, const std::string& aHash,
                        const std::string& aCertStoreName);

  // Releases a context, taking it off FContexts when it is listed there. The one way to release
  // a context the engine handed to a handler.
  void ReleaseContext(TvrnHTTPAPIContext* aContext);
  // Contexts of new requests received and not yet dispatched (tests look at it).
  Integer ContextCount();

  const HTTP_LOG_FIELDS_DATA* LogData() const { return FLogData.load(std::memory_order_acquire); }
  bool BasicAuthentication() const { return FBasicAuthentication; }
  void SetBasicAuthentication(bool aValue) { FBasicAuthentication = aValue; }
  Integer ReadBufferSize() const { return FReadBufferSize; }
  void SetReadBufferSize(Integer aValue) { FReadBufferSize = aValue; }
  HANDLE RequestQueue() const { return FReqQueue; }
  HTTP_URL_GROUP_ID UrlGroupID() const { return FUrlGroupID; }

  TvrnHTTPAPIContextEvent OnConnect;
  TvrnHTTPAPIContextEvent OnDisconnect;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TvrnHTTPAPIAsynchronousEvent OnAsynchronous;

  // Read by the receive loop for every request and, for Basic, once when the loop starts: set
  // them before the thread runs.
  std::atomic<Integer> FReadBufferSize{16384};
  std::atomic<bool> FBasicAuthentication{false};
  std::atomic<const HTTP_LOG_FIELDS_DATA*> FLogData{nullptr};
  TOwned<TvrnHTTP_ThreadPool> FThreadPool;

  virtual void DoHTTPAPIConnect(TvrnHTTPAPIContext& aContext);
  virtual void DoHTTPAPIDisconnect(TvrnHTTPAPIContext& aContext);
  virtual void DoHTTPAPIAsynchronous(TvrnHTTPAPIContext& aContext, bool& Handled);

 protected:
  void Execute() override;
  // The queue handle is closed: a receive blocked in it returns.
  void TerminatedSet() override;

 private:
  void Check(uint32_t aResult);
  void CloseQueue();
  void EnableBasicAuthentication();
  // Takes a listed context off the list; false when it was not listed.
  bool Unlist(TvrnHTTPAPIContext* aContext);
  // The receive loop waits while the pool has as many new requests as threads (or it ends):
  // requests stay in the API's bounded queue, whose refusal (503) holds, until a thread frees.
  bool WaitForPoolRoom();
  // Wakes the receive loop's WaitForPoolRoom to look again (the queue closed, or room made).
  void WakeRoomWaiter();

  TvrnSRWLockListOf<TvrnHTTPAPIContext*> FContexts;
  std::mutex FRoomLock;
  std::condition_variable FRoom;
  HMODULE FLibModule = nullptr;
  HTTP_LOGGING_TYPE FLogType = HttpLoggingTypeNCSA;
  HTTP_SERVER_SESSION_ID FServerSessionID = 0;
  HTTP_URL_GROUP_ID FUrlGroupID = 0;
  HANDLE FReqQueue = nullptr;
  std::atomic<bool> FQueueClosed{false};
  bool FServerInitialized = false;
  Integer FThreads;
  bool FCreateSuspended;
  HTTP_LOG_FIELDS_DATA FLogDataStorage{};
};

}  // namespace vrn
