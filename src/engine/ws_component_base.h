// The root of every WebSocket component (servers, the client, subprotocol and API objects):
// turns what happens on a connection into the application's events and runs each handler where
// NotifyEvents says - at once on the reporting thread, queued to the main thread, or on the
// main thread while the reporter waits. It can also park received messages (QueueMessages) and
// release them later in arrival order.
//
// - TvrnWSNotifyObject: one recorded happening; holds its connection by shared_ptr, so a record
//   never reaches a freed connection, and keeps its own copy of data and exception.
// - TvrnWSObjectList: a locked list of notify objects in arrival order, owning them.
//
// Events of one connection are delivered in the order they were reported, across kinds too:
// every record carries a component-wide sequence number, and a drain delivers only the records
// reported up to the call that queued it.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "engine/connection_base.h"
#include "engine/locks.h"
#include "engine/ws_connection.h"
#include "rtl/streams.h"

namespace vrn {

using TvrnWSConnectionPtr = std::shared_ptr<TvrnWSConnection>;

// The shared reference of a connection held by shared_ptr (as every connection is); nullptr for
// nullptr.
TvrnWSConnectionPtr SharedConnection(TvrnWSConnection* aConnection);

using TvrnWSConnectEvent = std::function<void(TvrnWSConnection* Connection)>;
using TvrnWSDisconnectEvent = std::function<void(TvrnWSConnection* Connection, Integer Code)>;
using TvrnWSErrorEvent = std::function<void(TvrnWSConnection* Connection, const std::string& Error)>;
// Connection is nullptr for an exception of the component itself.
using TvrnExceptionEvent = std::function<void(TvrnWSConnection* Connection, Exception& E)>;

// A copy of E with its class kept, to outlive the handler that owns E; empty for nullptr.
std::exception_ptr CaptureException(const Exception* E);

// One recorded happening.
class TvrnWSNotifyObject : public TObject {
 public:
  VRN_CLASSNAME(TvrnWSNotifyObject)

  // nullptr for an exception of the component itself.
  TvrnWSConnectionPtr Connection;
  // Close code (disconnect) or opcode (fragment).
  Integer Int = 0;
  // The exception, kept as a copy.
  std::exception_ptr RawException;
  // Message, error or exception text.
  std::string Text;
  // Continuation flag of a fragment: "1" or "0".
  std::string Text1;
  // A copy of the binary data or fragment, created on first use.
  TMemoryStream* Stream();
  bool HasStream() const { return FStream != nullptr; }
  // Order of reporting within the component (see the file comment).
  UInt64 Sequence = 0;

 private:
  TOwned<TMemoryStream> FStream;
};

// Notify objects in arrival order; the list owns them.
class TvrnWSObjectList : public TvrnThreadListOf<TvrnWSNotifyObject> {
 public:
  TvrnWSObjectList() { Duplicates = dupAccept; }
  ~TvrnWSObjectList() override;
  VRN_CLASSNAME(TvrnWSObjectList)

  // Each creates one notify object, fills it and appends it under the list's lock; they
  // return it (owned by the list).
  TvrnWSNotifyObject* AddNotifyObject(const TvrnWSConnectionPtr& aConnection);
  TvrnWSNotifyObject* AddNotifyObject(const TvrnWSConnectionPtr& aConnection, Integer aParam);
  TvrnWSNotifyObject* AddNotifyObject(const TvrnWSConnectionPtr& aConnection, const std::string& aParam);
  TvrnWSNotifyObject* AddNotifyObject(const TvrnWSConnectionPtr& aConnection, TMemoryStream& aParam);
  TvrnWSNotifyObject* AddNotifyObject(const TvrnWSConnectionPtr& aConnection, const std::string& aParam,
                                      const std::string& aParam1);
  TvrnWSNotifyObject* AddNotifyObject(const TvrnWSConnectionPtr& aConnection, TMemoryStream& aStream,
                                      TOpcode aOpCode, bool aBoolean);
  TvrnWSNotifyObject* AddNotifyObject(const TvrnWSConnectionPtr& aConnection, const std::string& aParam,
                                      std::exception_ptr aException);

  // Removes and frees every notify object, from the first; with aFreeConnection each
  // connection not yet freed is first marked freed (the list's reference then goes).
  void DeleteAll(bool aFreeConnection);
  // Takes the first object out of the list (nullptr when empty, or when its Sequence is above
  // aMaxSequence); the caller owns it.
  TOwned<TvrnWSNotifyObject> ExtractFirst(UInt64 aMaxSequence = ~UInt64(0));
  int Count();

  // Next sequence number source; set by the owning component so all its lists share one.
  std::atomic<UInt64>* SequenceSource = nullptr;

 private:
  TvrnWSNotifyObject* Append(const TvrnWSConnectionPtr& aConnection,
                             const std::function<void(TvrnWSNotifyObject&)>& aFill);
};

// The component root of event dispatch.
class TvrnWSComponent_Base : public TvrnTCPComponent_Base {
 public:
  explicit TvrnWSComponent_Base(TComponent* AOwner = nullptr);
  ~TvrnWSComponent_Base() override;
  VRN_CLASSNAME(TvrnWSComponent_Base)

  void BeforeDestruction() override;
  // Set from the first step of the component's end; safe from any thread.
  bool IsDestroying() const override { return FDestroying.load(std::memory_order_acquire); }

  // -- Entry points: the servers and the client report here ------------------------------------

  virtual void HandleConnect(const TvrnWSConnectionPtr& Connection);
  virtual void HandleDisconnect(const TvrnWSConnectionPtr& Connection);
  // The connection's MsgReceived is a complete text message.
  virtual void HandleMessage(const TvrnWSConnectionPtr& Connection);
  // The same with the message's text, which the connection's MsgReceived holds too: the reader
  // hands it over as it is instead of having it copied back out.
  virtual void HandleMessage(const TvrnWSConnectionPtr& Connection, const std::string& aText);
  // HandleMessage's steps once the component is known not to be going: the message event, or
  // its record for a later notification.
  void DeliverMessage(const TvrnWSConnectionPtr& Connection, const std::string& aText);
  // The connection's MsgBinaryReceived is a complete binary message.
  virtual void HandleBinary(const TvrnWSConnectionPtr& Connection);
  virtual void HandleFragmented(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data, TOpcode OpCode,
                                bool Continuation);
  // The connection's MsgError holds an error.
  virtual void HandleError(const TvrnWSConnectionPtr& Connection);
  // The connection's MsgException and RawException hold an exception.
  virtual void HandleException(const TvrnWSConnectionPtr& Connection);
  // An exception with no connection (timer exception handlers use it); E may be nullptr.
  virtual void HandleComponentException(const std::string& Error, const Exception* E);
  // The same for a report the component makes as it stops, where its stop drops the other events
  // (a descendant's IsDestroying counts the stop): only the component's own end drops it. On this
  // thread with neNoSync, else on the main thread as NotifyEvents says.
  void HandleStopException(const std::string& Error, const Exception* E);

  // Reports an error of a connection (or of the component for nullptr) and drops the
  // connection's transport; never raises. An exception of the OnError handler is reported as
  // an exception.
  void DoError(const TvrnWSConnectionPtr& Connection, const std::string& Error);
  // The same for an exception; E may be nullptr.
  virtual void DoException(const TvrnWSConnectionPtr& Connection, const std::string& Error, const Exception* E);
  // DoException without the drop: OnException hears of the error; an exception of that handler
  // itself goes to the process's error output.
  void ReportException(const TvrnWSConnectionPtr& Connection, const std::string& Error, const Exception* E);

  // -- Parked messages -------------------------------------------------------------------------

  bool QueueMessages() const { return FQueueMessages.load(std::memory_order_acquire); }
  // Ignored while a release runs; storing false releases the parked messages (text first, then
  // binary, then fragments, each in arrival order) on the calling thread.
  virtual void SetQueueMessages(bool aValue);
  void QueueClear() { DoQueueClear(); }

  // -- Events ----------------------------------------------------------------------------------

  TvrnWSConnectEvent OnConnect;
  TvrnWSDisconnectEvent OnDisconnect;
  TvrnWSMessageEvent OnMessage;
  TvrnWSBinaryEvent OnBinary;
  TvrnWSFragmentedEvent OnFragmented;
  TvrnWSErrorEvent OnError;
  TvrnExceptionEvent OnException;

 protected:
  // The event operations: call the handler (or park the message).
  virtual void DoConnectEvent(const TvrnWSConnectionPtr& Connection);
  virtual void DoDisconnectEvent(const TvrnWSConnectionPtr& Connection, Integer Code);
  virtual void DoMessageEvent(const TvrnWSConnectionPtr& Connection, const std::string& Text);
  virtual void DoBinaryEvent(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data);
  virtual void DoFragmentedEvent(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data, TOpcode OpCode,
                                 bool Continuation);
  virtual void DoErrorEvent(const TvrnWSConnectionPtr& Connection, const std::string& Error);
  // E nullptr: the handler gets an Exception with message Error.
  virtual void DoExceptionEvent(const TvrnWSConnectionPtr& Connection, const std::string& Error, Exception* E);

  virtual void QueueRelease();
  virtual void DoQueueClear();

  // Cleared when the component starts going; callbacks that may outlive it hold a copy.
  std::shared_ptr<std::atomic<bool>> AliveToken() const { return FAlive; }

 private:
  enum TKind : uint8_t { nkConnect, nkDisconnect, nkMessage, nkBinary, nkFragmented, nkError, nkException, nkCount };
  enum TParked : uint8_t { pkText, pkBinary, pkFragments, pkCount };

  // The kind's notify list, created on first use.
  TvrnWSObjectList* NotifyList(TKind aKind);
  TvrnWSObjectList* ParkedList(TParked aKind);
  // Records a happening (fill runs under the list's lock) and hands the kind's drain to the
  // main thread as NotifyEvents says.
  void Record(TKind aKind, const std::function<TvrnWSNotifyObject*(TvrnWSObjectList&)>& aAdd);
  // The drain of one kind (runs on the main thread).
  void DoNotify(TKind aKind, UInt64 aUpTo);
  void Deliver(TKind aKind, TvrnWSNotifyObject& aObject);
  void ReleaseParked(TParked aKind);
  void DeliverParked(TParked aKind, TvrnWSNotifyObject& aObject);
  void Park(TParked aKind, const std::function<TvrnWSNotifyObject*(TvrnWSObjectList&)>& aAdd);

  std::atomic<bool> FDestroying{false};
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  std::atomic<UInt64> FSequence{0};

  std::mutex FListsLock;  // creation of the lists
  TOwned<TvrnWSObjectList> FNotifyLists[nkCount];
  TOwned<TvrnWSObjectList> FParkedLists[pkCount];
  // Under the kind's list lock: a drain of the kind runs, and the highest sequence the drains
  // called so far asked to deliver.
  bool FDraining[nkCount] = {};
  UInt64 FDrainUpTo[nkCount] = {};
};

}  // namespace vrn
