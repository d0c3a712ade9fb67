// The WebSocket client's TCP client: TvrnIdTCPClient owns one read thread, TvrnTCPReadThread,
// which polls the socket in 10 ms waits and calls the client back (OnRead) whenever received
// bytes wait in the input buffer; writes go out on the caller's thread without passing through
// it. TvrnWSCustomClient is the class the WebSocket client instantiates.
//
// Threads: the read thread is the only reader of the socket; OnRead, OnThread and
// OnReadException run on it. The client's lock (EnterCS) is held by the read thread while it
// waits for data into the client's own input buffer and by Disconnect while it drops unread
// input. TvrnWSCustomClient's wait and drop go through its WebSocket connection's input lock
// instead (unbinding the connection waits for the wait's use of the TCP client, so input the
// client then drops under its own lock is no longer the wait's). A pass is
// busy while it may run the application's code (its events, and the I/O handler's status events
// inside the wait); it is marked busy before it looks for a stop request, so a thread that is
// not busy when it is stopped runs no code of anybody's any more and can be joined at once.
//
// Lifetime: the client owns its read thread. Freeing the client from another thread joins the
// thread (after shutting the socket down, so a blocked read ends); freeing it on the read thread
// itself (from one of its events) leaves the thread to end its pass without touching the client
// again and to free itself. FreeWhenReadThreadEnds hands a client whose read thread is still in
// one of its events over to that thread, which frees it once its body has ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/locks.h"
#include "engine/timer.h"
#include "engine/ws_connection_tcp.h"
#include "transport/tcp/tcp_client.h"

namespace vrn {

// tcpmDefault: a connect starts a fresh read thread and a disconnect ends it. tcpmCommands: the
// thread outlives disconnects and only stops polling.
enum TvrnTCPMode : uint8_t { tcpmDefault, tcpmCommands };

using TvrnReadThreadExceptionEvent = std::function<void(Exception& aException)>;

class TvrnIdTCPClient;

class TvrnTCPReadThread : public TvrnIdThread {
 public:
  // Created suspended so that its events can be bound first; the client starts it.
  explicit TvrnTCPReadThread(TvrnIdTCPClient* aClient);
  VRN_CLASSNAME(TvrnTCPReadThread)

  // Poll the socket; false at creation.
  bool ReadSocket() const { return FReadSocket.load(std::memory_order_acquire); }
  void SetReadSocket(bool aValue) { FReadSocket.store(aValue, std::memory_order_release); }
  TvrnTCPMode TCPMode() const { return FTCPMode; }
  // The thread has run at least one pass.
  bool Executed() const { return FExecuted.load(); }
  // The calling code runs on this thread.
  bool IsOwnThread() const { return ThreadID() == GetCurrentThreadId(); }

  // In tcpmDefault mode a request that comes before the first pass is remembered and honoured
  // by that pass (the thread would otherwise poll on after a disconnect that asked it to stop).
  void Terminate() override;
  // Terminate, and whether a pass is under way (busy); a thread that is not busy starts no
  // pass any more.
  bool StopReading();
  // A pass is under way: it may be running the application's code.
  bool Busy() const { return FBusy.load(); }
  // The pass is delivering input or an exception (the application's code may run). A pass
  // that is busy without delivering after StopReading delivers nothing more: it ends once its
  // wait for input does.
  bool Delivering() const { return IsExecuting(); }

  // On this thread only: the connection it reads, aSource's, taken once and then kept until the
  // thread's body ends, so that a pass neither looks it up nor counts a reference to it (empty
  // while aSource has none).
  const std::shared_ptr<TvrnWSConnection>& ReadConnection(const std::weak_ptr<TvrnWSConnection_Net>& aSource);
  // On this thread only: a hold of the read connection's input taken by a wait that is kept for
  // the read after it (OnReadMessage), so that a pass takes its input once. The pass lets go of
  // it after OnReadMessage, before anything else runs; the reader may let go of it earlier.
  TvrnWSConnection_Net::TInputLock& HoldInput();
  void EndInputHold() { FInputHold.reset(); }
  // On this thread: the read connection while a hold covers its input (nullptr without a hold),
  // for the read that follows the wait.
  const std::shared_ptr<TvrnWSConnection>* HeldConnection() const { return FInputHold ? &FReadConnection : nullptr; }

  // Unassigned, these two fire the client's OnRead and OnThread (DoReadEvent, DoThreadEvent).
  TNotifyEvent OnReadMessage;
  TNotifyEvent OnReadThread;
  TvrnReadThreadExceptionEvent OnReadException;

 protected:
  // The passes: see the .cpp.
  void Run() override;
  // Frees a client handed over with FreeWhenReadThreadEnds, then the inherited end.
  void DoTerminate() override;
  // Fire the events; OnReadMessage and OnReadException run with IsExecuting set.
  virtual void DoReadMessage();
  virtual void DoReadException(Exception& E);
  virtual void DoReadThread();

 private:
  friend class TvrnIdTCPClient;
  // One pass of Run.
  void Pass();
  // Waits (WaitForData) up to 10 ms for input when none is buffered; true (and
  // IsExecuting set) when OnReadMessage is to fire.
  bool TakeInput();
  // Under the client's lock: the peer's end raises EIdConnClosedGracefully.
  void CheckLinkStep();
  void HandlePassException();
  // False when the body has already ended (the caller frees the client then).
  bool HandOverClient();

  TvrnIdTCPClient* FClient;
  TvrnTCPMode FTCPMode = tcpmDefault;
  std::atomic<bool> FReadSocket{false};
  std::atomic<bool> FExecuted{false};
  std::atomic<bool> FTerminateAsked{false};
  // Set on this thread when the client went from inside one of its events.
  bool FClientGone = false;
  // Set at the start of a pass, ordered with StopReading's request to stop (see Pass).
  std::atomic<bool> FBusy{false};
  // The connection this thread reads (see ReadConnection; a TvrnWSConnection_Net, whose input
  // HoldInput holds); this thread only.
  std::shared_ptr<TvrnWSConnection> FReadConnection;
  // The last pass read input (this thread only): the connection cannot have been quiet since,
  // so the next pass asks nothing about an idle wait.
  bool FLastPassTook = false;
  std::optional<TvrnWSConnection_Net::TInputLock> FInputHold;
  // Under FLock:
  bool FFreeClient = false;
  bool FBodyEnded = false;
};

class TvrnIdTCPClient : public TIdTCPClient {
 public:
  explicit TvrnIdTCPClient(TComponent* AOwner = nullptr) : TIdTCPClient(AOwner) {}
  VRN_CLASSNAME(TvrnIdTCPClient)

  // Ends the read thread (see the file comment), then the inherited end.
  void BeforeDestruction() override;

  // tcpmDefault: ends an existing read thread first. Then the inherited connect (OnConnected
  // fires inside it); then the read thread polls (created here when there is none).
  void Connect() override;
  using TIdTCPClient::Connect;
  // Asks the read thread to stop (tcpmCommands: to stop polling) and gives it 10 ms, then the
  // inherited disconnect and the unread input dropped; a thread that never ran a pass is waited
  // for. From the read thread itself nothing waits. The end of a connection is reported
  // (OnStatus hsDisconnected) by the first Disconnect after it, also when a failed read or
  // write closed the I/O handler before (which the inherited disconnect would pass over).
  void Disconnect(bool ANotifyPeer) override;
  using TIdTCPClient::Disconnect;

  // The client's lock: held by the read thread only while it waits for data into the client's
  // own input buffer (see the file comment).
  virtual void EnterCS() { FCS.Acquire(); }
  virtual void LeaveCS() { FCS.Release(); }

  // The read thread, created (and started) on first use.
  TvrnTCPReadThread* TCPRead();
  // The read thread if it has been created, without creating it.
  TvrnTCPReadThread* ReadThread() const { return FTCPRead.load(std::memory_order_acquire); }
  // The read thread is in a pass (see the file comment) on another thread.
  bool ReadingElsewhere() const;
  // Terminates the read thread; true when a pass is under way (a thread that is not busy now
  // runs no pass any more).
  bool TerminateReadThread();
  // The read thread exists and its body has not ended.
  bool ReadThreadRunning() const;
  // The calling thread is inside this client's Connect or Disconnect (whose events may run the
  // application's code): the client cannot be freed from there.
  bool InCallOnThisThread() const;
  // The client whose read thread runs a pass on the calling thread (nullptr elsewhere): it stays
  // while the pass runs.
  static TvrnIdTCPClient* ReadingOnThisThread();
  // Terminates the read thread and makes it free this client when its body ends; false (and
  // nothing changed but the terminate) when there is no running body to do it, in which case
  // the caller frees the client.
  bool FreeWhenReadThreadEnds();

  TvrnTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TvrnTCPMode aValue) { FTCPMode = aValue; }

  TNotifyEvent OnThread;
  TNotifyEvent OnRead;
  TvrnReadThreadExceptionEvent OnReadException;

 protected:
  // The connection is up: its end is due to be reported.
  void DoConnectedEvent() override;
  // The read thread's events: they fire OnThread, OnRead and OnReadException.
  virtual void DoThreadEvent();
  virtual void DoReadEvent();
  virtual void DoReadExceptionEvent(Exception& aException);

  // The read thread's use of the input buffer, under the client's lock (TvrnWSCustomClient's:
  // under its connection's input lock). WaitForData waits up to aTimeOut ms for input when none
  // is buffered (one readiness wait and one receive: no
  // liveness probe) and tells whether input waits; CheckLink raises EIdConnClosedGracefully
  // once the peer has ended the connection and nothing is left to read.
  virtual bool WaitForData(Integer aTimeOut);
  virtual void CheckLink();
  // Before each wait of the read thread, outside the client's lock: a client whose connection
  // has been quiet may wait longer on its socket alone; true when it did and nothing came.
  // Nothing here.
  virtual bool WaitWhileIdle() { return false; }

 public:
  // Drops unread input; safe from any thread (input that a reader on another thread is using is
  // left to it).
  virtual void ClearInputBuffer();

 private:
  friend class TvrnTCPReadThread;
  // Ends and frees aThread: joined from another thread, left to free itself on its own.
  void ReleaseReadThread(TvrnTCPReadThread* aThread);

  std::atomic<TvrnTCPReadThread*> FTCPRead{nullptr};
  // The connection came up and its end has not been reported yet.
  std::atomic<bool> FEndDue{false};
  // Held by a disconnect while it closes the handler and reports the end (recursive: a handler
  // of that report may disconnect again).
  std::recursive_mutex FDisconnectLock;
  // Makes the read thread once.
  std::mutex FReadThreadLock;
  TvrnTCPMode FTCPMode = tcpmDefault;
  TvrnCriticalSection FCS;
};

// Holds a TvrnIdTCPClient's lock for a scope.
class TvrnTCPClientLock {
 public:
  explicit TvrnTCPClientLock(TvrnIdTCPClient& aClient) : FClient(aClient) { FClient.EnterCS(); }
  ~TvrnTCPClientLock() { FClient.LeaveCS(); }
  TvrnTCPClientLock(const TvrnTCPClientLock&) = delete;
  TvrnTCPClientLock& operator=(const TvrnTCPClientLock&) = delete;

 private:
  TvrnIdTCPClient& FClient;
};

class TvrnWSCustomClient;

// The component a TvrnWSCustomClient reports its read thread's passes and input to: straight,
// where OnThread and OnRead would cost a call through a function object each on every pass (an
// assigned OnThread or OnRead still fires instead). Set by the component that makes the client,
// and cleared by it before the client can outlive it.
class IvrnWSReadSink {
 public:
  // Every pass (OnThread's place) and input waiting (OnRead's place), on the read thread.
  virtual void ReadPassStarts(TvrnWSCustomClient* aClient) = 0;
  virtual void ReadInputWaits(TvrnWSCustomClient* aClient) = 0;

 protected:
  ~IvrnWSReadSink() = default;
};

// The TCP client of TvrnWSClient. Once its WebSocket connection is bound to it, the read thread
// fills and checks the input buffer under that connection's input lock (the connection may drop
// input from any thread while it closes).
class TvrnWSCustomClient : public TvrnIdTCPClient {
 public:
  explicit TvrnWSCustomClient(TComponent* AOwner = nullptr) : TvrnIdTCPClient(AOwner) {}
  VRN_CLASSNAME(TvrnWSCustomClient)

  // Set once, before the read thread starts.
  void SetWSConnection(const std::shared_ptr<TvrnWSConnection_Net>& aConnection) { FWSConnection = aConnection; }
  std::shared_ptr<TvrnWSConnection_Net> WSConnection() const { return FWSConnection.lock(); }

  void ClearInputBuffer() override;

  // See IvrnWSReadSink; nullptr stops the reports (a pass under way may still be making one).
  void SetReadSink(IvrnWSReadSink* aSink) { FReadSink.store(aSink, std::memory_order_release); }

  // Whether a quiet connection's read thread may skip passes until input comes (nothing
  // queued to flush on them); unset: no.
  std::function<bool()> MayWaitWhileIdle;

 protected:
  bool WaitForData(Integer aTimeOut) override;
  void CheckLink() override;
  bool WaitWhileIdle() override;
  // OnThread and OnRead when assigned, else the read sink's.
  void DoThreadEvent() override;
  void DoReadEvent() override;

 public:
  // On the read thread: lets go of the input a wait holds for the read (see HoldInput).
  void EndInputHold();

 private:
  std::weak_ptr<TvrnWSConnection_Net> FWSConnection;
  std::atomic<IvrnWSReadSink*> FReadSink{nullptr};
};

}  // namespace vrn
