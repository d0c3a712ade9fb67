// The multi-binding TCP server. It owns its listening bindings and one listener thread per
// binding; each accepted connection becomes a TIdTCPConnection wrapped in a context that a
// scheduler runs on a yarn (by default a thread of its own). On that yarn the server raises
// OnConnect once, OnExecute for as long as the connection stays connected, OnDisconnect once,
// and OnException after OnDisconnect when a pass failed. TIdTCPServer requires OnExecute.
//
// Ownership: the server owns its bindings, its listener threads and, when it made them itself,
// its scheduler and I/O handler (assigned ones are referenced and forgotten when freed). A
// context owns its connection; the yarn's owner frees the context. The server intercept hands
// out one connection intercept per connection, which the server frees when the connection ends.
//
// Stopping (Active := False, or freeing the server) closes the listeners, disconnects every
// connection and returns only when every context is gone, so no connection code runs on after
// the stop; it waits without a time limit for connection code that does not return.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/io/intercept.h"
#include "transport/socket/socket_handle.h"
#include "transport/tcp/scheduler.h"
#include "transport/tcp/server_io_handler.h"
#include "transport/tcp/tcp_connection.h"
#include "transport/text/reply.h"

namespace vrn {

VRN_EXCEPTION(EIdTCPServerError, EIdException)
VRN_EXCEPTION(EIdTCPNoOnExecute, EIdTCPServerError)

constexpr const char* RSNoOnExecute = "You must have an OnExecute event.";
constexpr const char* RSTCPServerSchedulerAlreadyActive = "Cannot change the scheduler while the server is Active.";
constexpr const char* RSTCPServerDefaultName = "IdCustomTCPServer";
constexpr const char* RSTCPServerListenerName = " Listener #";
constexpr const char* RSTCPServerSchedulerNameSuffix = "Scheduler";

class TIdCustomTCPServer;
class TIdListenerThread;

using TIdServerThreadEvent = std::function<void(TIdContext* AContext)>;
using TIdServerThreadExceptionEvent = std::function<void(TIdContext* AContext, Exception& AException)>;
using TIdListenExceptionEvent = std::function<void(TIdListenerThread* AThread, Exception& AException)>;
using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* AHandle)>;

// The context of a server connection: a TIdContext that knows its server. The server counts
// its live contexts, so a stop can wait until the last one is gone.
class TIdServerContext : public TIdContext {
 public:
  TIdServerContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextList* AList = nullptr)
      : TIdContext(AConnection, AYarn, AList) {}
  ~TIdServerContext() override;
  VRN_CLASSNAME(TIdServerContext)

  TIdCustomTCPServer* Server() const { return FServer; }
  // Set once, by the listener that made the context.
  void SetServer(TIdCustomTCPServer* AValue);
  // Its connection is closed unserved (before it was answered) for want of memory: counted once
  // as a connection its listener could not serve, which the listener says as it says its own
  // shortages, within its wait for the next connection (250 ms), or at its stop. Any thread;
  // allocates nothing, as memory is short.
  void ClosedUnserved() override {
    if (FUnserved && !FCountedUnserved.exchange(true)) FUnserved->fetch_add(1);
  }

 private:
  friend class TIdCustomTCPServer;
  TIdCustomTCPServer* FServer = nullptr;
  // Its listener's count of connections closed unserved (set by the listener; it outlives the
  // listener), and whether this one was counted.
  std::shared_ptr<std::atomic<uint64_t>> FUnserved;
  std::atomic<bool> FCountedUnserved{false};
};

using TIdServerContextClass =
    std::function<TIdServerContext*(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextList* AList)>;

// What a listener's shortage keeps (platform/accept_shortage.h), used by its thread's passes, and
// after the thread ended by its server's stop, which says what it cost since it was last said.
struct TIdListenerShortage {
  TAcceptShortage Shortage;
  // Connections the listener accepted that were closed unserved for want of memory, not yet
  // counted into Shortage: their threads count them here (TIdServerContext::ClosedUnserved: a
  // thread short of memory can do little more), the listener's pass or its wait takes them.
  std::shared_ptr<std::atomic<uint64_t>> Unserved = std::make_shared<std::atomic<uint64_t>>(0);
};

// Accepts on one listening binding of a server, one connection per pass, until it is stopped.
// While it waits for a connection it counts those closed unserved meanwhile (ListenerWaiting).
class TIdListenerThread : public TIdThread, public IIdListenerWaiting {
 public:
  // Suspended, looping, without a name.
  TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding);
  VRN_CLASSNAME(TIdListenerThread)

  TIdSocketHandle* Binding() const { return FBinding; }
  TIdCustomTCPServer* Server() const { return FServer; }

  TIdNotifyThreadEvent OnBeforeRun;

  // Between two waits for a connection: the connections closed unserved since are counted, and
  // said when the shortage rule says so.
  void ListenerWaiting() override;

 protected:
  void PrepareRun() override;
  // One accept pass; nothing it raises leaves it.
  void Run() override;
  // Closes the listening socket.
  void AfterRun() override;

 private:
  friend class TIdCustomTCPServer;
  TIdCustomTCPServer* FServer;
  TIdSocketHandle* FBinding;
  // When a failed pass is reported; used by this thread only while it runs, then by the stop.
  std::shared_ptr<TIdListenerShortage> FShortage = std::make_shared<TIdListenerShortage>();
};

class TIdCustomTCPServer : public TIdComponent {
 public:
  explicit TIdCustomTCPServer(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  ~TIdCustomTCPServer() override;
  VRN_CLASSNAME(TIdCustomTCPServer)
  // Stops a running server (through the most derived StopServer) and lets an implicit I/O
  // handler go.
  void BeforeDestruction() override;

  // Opens a listening socket and a listener thread for every binding that has none yet.
  // A bind failure closes the sockets opened so far and raises.
  void StartListening();
  // Ends every listener thread and closes its socket. What a listener's shortage cost since it
  // was last said is said then (OnListenException), or, in a stop of the server, once its
  // connections are gone too. (The WebSocket server on this transport passes it on to its
  // OnException when it is stopped by Active := False; one freed while it runs stops as it goes,
  // and says nothing more then, as it says nothing else.)
  void StopListening();

  bool Active() const { return FActive.load(); }
  void SetActive(bool AValue) { AssignActive(AValue); }
  TIdSocketHandles* Bindings() const { return FBindings.get(); }
  void SetBindings(TIdSocketHandles* AValue) { AssignBindings(AValue); }
  Word DefaultPort() const { return FBindings->DefaultPort(); }
  void SetDefaultPort(Word AValue) { AssignDefaultPort(AValue); }
  TIdServerIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdServerIntercept* AValue) { AssignIntercept(AValue); }
  TIdServerIOHandler* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TIdServerIOHandler* AValue) { AssignIOHandler(AValue); }
  // The backlog of every listening socket; by default the system's largest (a burst of
  // connects is queued, not dropped and retried by the clients seconds later).
  Integer ListenQueue() const { return FListenQueue; }
  void SetListenQueue(Integer AValue) { FListenQueue = AValue; }
  // 0: no limit.
  Integer MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(Integer AValue) { FMaxConnections = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue) { FUseNagle = AValue; }
  // Stored only: a stop waits without a limit.
  Integer TerminateWaitTime() const { return FTerminateWaitTime; }
  void SetTerminateWaitTime(Integer AValue) { FTerminateWaitTime = AValue; }
  TIdScheduler* Scheduler() const { return FScheduler; }
  // EIdException "Cannot change the scheduler while the server is Active." while active.
  void SetScheduler(TIdScheduler* AValue) { AssignScheduler(AValue); }
  // The contexts of the running connections (not owned by the list).
  TIdContextList* Contexts() const { return FContexts.get(); }
  const TIdServerContextClass& ContextClass() const { return FContextClass; }
  void SetContextClass(TIdServerContextClass AValue) { FContextClass = std::move(AValue); }
  bool ImplicitIOHandler() const { return FImplicitIOHandler; }
  bool ImplicitScheduler() const { return FImplicitScheduler; }

  TIdSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TIdNotifyThreadEvent OnBeforeListenerRun;
  TIdServerThreadEvent OnContextCreated;
  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnDisconnect;
  TIdServerThreadExceptionEvent OnException;
  // On the listener thread, when an accept pass failed (a failed accept of a readable socket
  // that the handler retried is no failure). A failure that repeats pass after pass while a
  // shortage lasts (the process out of descriptors: EIdSocketError 10024; no thread to be had)
  // is reported when the shortage begins, and while it lasts at most once a minute more, as
  // EIdAcceptShortage with what it cost since (platform/accept_shortage.h); the listener pauses
  // about 50 ms after each failed pass. A connection the listener accepted that is closed for
  // want of memory before it was served counts as such a failure (EIdOutOfMemory, a connection
  // closed unserved), reported the same way within the listener's wait for its next connection
  // (at most 250 ms later): one that failed so before anything was read from it, or one its
  // protocol says so of (TIdServerContext::ClosedUnserved); so is a want of memory in the accept
  // pass itself (EIdOutOfMemory, the connection closed unserved when it had been accepted). When
  // the listener stops, what its shortage cost since it was last said (connections that waited
  // or were closed unserved) is said at once, as EIdAcceptShortage whose News says Stopped (and
  // Over, with how long before, when the shortage had ended before the stop), on the stopping
  // thread with no listener thread (AThread nil). So, with AThread nil, is a connection closed
  // unserved for want of memory that the stop counts, by the same rule: the first report of a
  // shortage it begins is that EIdOutOfMemory itself.
  TIdListenExceptionEvent OnListenException;
  TIdServerThreadEvent OnExecute;

 protected:
  void PrepareComponent() override;
  // A scheduler, intercept or I/O handler freed elsewhere is forgotten.
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  // Raising refuses activation.
  virtual void ValidateActivation() {}
  virtual void DoContextCreatedEvent(TIdContext* AContext);
  // On the yarn before the first pass: the connection intercept, then OnConnect. A connection
  // that starts while the server stops is disconnected first.
  virtual void ContextBeforeRun(TIdContext* AContext);
  // On the yarn after the last pass: OnDisconnect, then the connection intercept is
  // disconnected and freed.
  virtual void ContextAfterRun(TIdContext* AContext);
  // A new connection without owner. The listener does not call it.
  virtual TIdTCPConnection* NewConnection();
  virtual void DoBeforeBindEvent(TIdSocketHandle* AHandle);
  virtual void DoAfterBindEvent();
  virtual void DoBeforeListenerRunEvent(TIdThread* AThread);
  virtual void DoConnectEvent(TIdContext* AContext);
  virtual void DoDisconnectEvent(TIdContext* AContext);
  virtual void DoExceptionEvent(TIdContext* AContext, Exception& AException);
  // One pass: OnExecute, then whether the connection is still connected. When the pass read
  // the transport and left its handler open, that read has already answered (a peer's close
  // reads as 0 bytes and closes the handler) and no liveness probe is made; otherwise the
  // connection's Connected decides, which looks at the socket.
  virtual bool ExecuteContext(TIdContext* AContext);
  virtual void DoListenExceptionEvent(TIdListenerThread* AThread, Exception& AException);
  // Called with the accepted handler of a connection refused over MaxConnections.
  virtual void ConnectionLimitReached(TIdIOHandler* AIOHandler) { (void)AIOHandler; }
  // Closes the connection without notifying the peer.
  virtual void DisconnectContext(TIdContext* AContext);
  virtual void WriteGreeting(TIdContext* AContext, TIdReply* AGreeting);
  virtual void AssignActive(bool AValue);
  virtual void AssignBindings(TIdSocketHandles* AValue);
  virtual void AssignDefaultPort(Word AValue);
  virtual void AssignIntercept(TIdServerIntercept* AValue);
  virtual void AssignIOHandler(TIdServerIOHandler* AValue);
  virtual void AssignScheduler(TIdScheduler* AValue);
  virtual void StartServer();
  virtual void StopServer();

  // Disconnects every context, then waits until every yarn is released and every context is
  // gone.
  void DisconnectAllContexts();

 private:
  friend class TIdListenerThread;
  friend class TIdServerContext;

  // One accept pass of AThread.
  void AcceptConnection(TIdListenerThread* AThread);
  // A failed pass of AThread (nil: a listener that stopped), reported when the shortage rule of
  // AShortage says so. AAccepted: a connection had been accepted and was closed for it.
  void ShortageFailure(TIdListenerThread* AThread, TIdListenerShortage& AShortage, bool AAccepted,
                       Exception& AException);
  // Counts into AShortage the connections of AThread's that were closed unserved for want of
  // memory since it last looked.
  void CountUnserved(TIdListenerThread* AThread, TIdListenerShortage& AShortage);
  // Ends the listener threads, keeping their shortages for ReportStoppedShortages.
  void StopListenerThreads();
  // The shortages of the listeners that stopped: what each cost since it was last said.
  void ReportStoppedShortages();
  void ContextCreated() { FLiveContexts.fetch_add(1); }
  void ContextFreed() { FLiveContexts.fetch_sub(1); }
  void WaitForContextsFreed();
  // Closes the sockets of the bindings from AFrom to the last.
  void CloseBindingSockets(int AFrom);
  // Lets the referenced component go (freed when implicit, else unhooked) and references
  // AValue, which is then not implicit.
  template <class T>
  void ReplaceReference(T*& VField, bool& VImplicit, T* AValue);

  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  std::unique_ptr<TIdSocketHandles> FBindings;
  std::unique_ptr<TIdContextList> FContexts;
  std::unique_ptr<TIdThreadSafeObjectList<TIdListenerThread>> FListenerThreads;
  // The shortages of listeners that stopped, until ReportStoppedShortages (under FStoppedLock).
  std::mutex FStoppedLock;
  std::vector<std::shared_ptr<TIdListenerShortage>> FStoppedShortages;
  TIdServerContextClass FContextClass;
  TIdServerIntercept* FIntercept = nullptr;
  TIdServerIOHandler* FIOHandler = nullptr;
  bool FImplicitIOHandler = false;
  TIdScheduler* FScheduler = nullptr;
  bool FImplicitScheduler = false;
  Integer FListenQueue = Id_SOMAXCONN;
  Integer FMaxConnections = 0;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  Integer FTerminateWaitTime = 5000;
  std::atomic<int> FLiveContexts{0};
};

// The TCP server with OnExecute required.
class TIdTCPServer : public TIdCustomTCPServer {
 public:
  explicit TIdTCPServer(TComponent* AOwner = nullptr) : TIdCustomTCPServer(AOwner) {}
  VRN_CLASSNAME(TIdTCPServer)

 protected:
  // EIdTCPNoOnExecute "You must have an OnExecute event." without OnExecute.
  void ValidateActivation() override;
};

}  // namespace vrn
