/*
 * Turns reports about WebSocket connections into calls of the application's handlers, at once on
 * the reporting thread or through records drained on the main thread. Record appends to the list
 * of its kind and schedules DoNotify with the record's sequence number; DoNotify takes records out
 * singly for Deliver, which calls the same event operations as the direct path. While
 * QueueMessages is set, those operations park text, binary and fragment messages, and QueueRelease
 * later sends them through again. A handler may free the component, so the loops that run handlers
 * hold a copy of the alive flag and check it before touching members again.
 */
#include "engine/ws_component_base.h"

#include "rtl/system.h"
#include "transport/core/thread.h"

namespace vrn {

namespace {

using TLock = std::lock_guard<TvrnCriticalSection>;

// Calls aProc with the exception aException holds (nullptr for none), seen as an Exception.
void WithException(const std::exception_ptr& aException, const std::function<void(Exception*)>& aProc) {
  // An empty exception_ptr must not reach rethrow_exception, which requires one that holds an
  // exception; the null is passed on so that DoExceptionEvent can build its own Exception from the
  // text.
  if (!aException) {
    aProc(nullptr);
    return;
  }
  try {
    std::rethrow_exception(aException);
  } catch (...) {
    // aProc runs inside the catch block, so the pointer it gets is good only for the duration of
    // the call.
    HandleCurrentException([&](Exception& e) { aProc(&e); });
  }
}

// The transport of a connection whose error was reported goes, also when the handler raised.
void DropAfterError(const TvrnWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  try {
    aConnection->DisconnectOnError();
  } catch (...) {
    // The error that led here was reported; the transport is being dropped whatever this was.
  }
}

// The exception being handled, raised by an application's OnException handler, where nobody
// else is left to hear of it: it goes to the process's error output rather than nowhere.
void WriteLostHandlerException() {
  // Works on the exception in flight, so it may only be called from inside a catch block, as
  // ReportException does.
  try {
    HandleCurrentException(
        [](Exception& e) { WriteErrLn("OnException handler raised " + e.ClassName() + ": " + e.Message()); });
  } catch (...) {
    WriteErrLn("OnException handler raised an exception that is no std::exception");
  }
}

}  // namespace

TvrnWSConnectionPtr SharedConnection(TvrnWSConnection* aConnection) {
  if (!aConnection) return nullptr;
  // shared_from_this joins the existing ownership instead of starting a second count, which would
  // delete the connection twice. It needs a connection already held by a shared_ptr, so this
  // cannot be called from a connection's constructor.
  return std::static_pointer_cast<TvrnWSConnection>(aConnection->shared_from_this());
}

std::exception_ptr CaptureException(const Exception* E) {
  if (!E) return nullptr;
  try {
    // Throwing and catching is what turns a plain Exception pointer into an exception_ptr; the
    // null at the end is reached only if Raise returns.
    E->Raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TvrnWSNotifyObject, TvrnWSObjectList
// ---------------------------------------------------------------------------------------------

TMemoryStream* TvrnWSNotifyObject::Stream() {
  if (!FStream) FStream = MakeOwned<TMemoryStream>();
  return FStream.get();
}

TvrnWSObjectList::~TvrnWSObjectList() { DeleteAll(false); }

TvrnWSNotifyObject* TvrnWSObjectList::Append(const TvrnWSConnectionPtr& aConnection,
                                             const std::function<void(TvrnWSNotifyObject&)>& aFill) {
  // The item is built and filled before this method takes the lock, and stays owned here until the
  // list has it, so a fill that raises leaves the list unchanged and leaks nothing.
  TOwned<TvrnWSNotifyObject> item = MakeOwned<TvrnWSNotifyObject>();
  item->Connection = aConnection;
  if (aFill) aFill(*item);
  TLock g(FLock);
  // The number is drawn under the list's lock, so numbers rise from the front of a list to its
  // end, which ExtractFirst relies on when it looks at the first item only. The first record of a
  // component gets 0 + 1 = 1; items of a list without a source keep 0.
  if (SequenceSource) item->Sequence = SequenceSource->fetch_add(1) + 1;
  FList.Add(item.get());
  CountChanged();
  return item.release();
}

TvrnWSNotifyObject* TvrnWSObjectList::AddNotifyObject(const TvrnWSConnectionPtr& aConnection) {
  return Append(aConnection, nullptr);
}

TvrnWSNotifyObject* TvrnWSObjectList::AddNotifyObject(const TvrnWSConnectionPtr& aConnection, Integer aParam) {
  return Append(aConnection, [&](TvrnWSNotifyObject& o) { o.Int = aParam; });
}

TvrnWSNotifyObject* TvrnWSObjectList::AddNotifyObject(const TvrnWSConnectionPtr& aConnection,
                                                      const std::string& aParam) {
  return Append(aConnection, [&](TvrnWSNotifyObject& o) { o.Text = aParam; });
}

TvrnWSNotifyObject* TvrnWSObjectList::AddNotifyObject(const TvrnWSConnectionPtr& aConnection,
                                                      TMemoryStream& aParam) {
  return Append(aConnection, [&](TvrnWSNotifyObject& o) { o.Stream()->LoadFromStream(&aParam); });
}

TvrnWSNotifyObject* TvrnWSObjectList::AddNotifyObject(const TvrnWSConnectionPtr& aConnection,
                                                      const std::string& aParam, const std::string& aParam1) {
  return Append(aConnection, [&](TvrnWSNotifyObject& o) {
    o.Text = aParam;
    o.Text1 = aParam1;
  });
}

TvrnWSNotifyObject* TvrnWSObjectList::AddNotifyObject(const TvrnWSConnectionPtr& aConnection,
                                                      TMemoryStream& aStream, TOpcode aOpCode, bool aBoolean) {
  return Append(aConnection, [&](TvrnWSNotifyObject& o) {
    o.Stream()->LoadFromStream(&aStream);
    o.Int = aOpCode;
    // Deliver and DeliverParked turn this back into a bool by comparing with "1", and cast Int
    // back to the opcode, so both sides must change together.
    o.Text1.assign(1, aBoolean ? '1' : '0');
  });
}

TvrnWSNotifyObject* TvrnWSObjectList::AddNotifyObject(const TvrnWSConnectionPtr& aConnection,
                                                      const std::string& aParam, std::exception_ptr aException) {
  return Append(aConnection, [&](TvrnWSNotifyObject& o) {
    o.Text = aParam;
    o.RawException = std::move(aException);
  });
}

void TvrnWSObjectList::DeleteAll(bool aFreeConnection) {
  TLock g(FLock);
  while (FList.Count() > 0) {
    TvrnWSNotifyObject* item = FList[0];
    // The item leaves the list before it is freed, so the list never holds a pointer to a freed
    // object. The lock is held for the whole loop, which keeps other threads from adding or
    // extracting meanwhile.
    FList.Delete(0);
    CountChanged();
    if (aFreeConnection && item->Connection && !item->Connection->Freed()) {
      try {
        item->Connection->MarkFreed();
      } catch (...) {
        // The record goes with its list; a connection that cannot be marked is let go as it is.
      }
    }
    item->Free();
  }
}

TOwned<TvrnWSNotifyObject> TvrnWSObjectList::ExtractFirst(UInt64 aMaxSequence) {
  TLock g(FLock);
  if (FList.Count() == 0) return nullptr;
  TvrnWSNotifyObject* item = FList[0];
  // A first item beyond the limit ends the search, since those behind it have higher numbers. With
  // items 4 and 6 and a limit of 5, the first call returns 4 and the second returns nullptr while
  // 6 stays. Parked items have number 0 and so pass whatever the limit.
  if (item->Sequence > aMaxSequence) return nullptr;
  FList.Delete(0);
  CountChanged();
  return TOwned<TvrnWSNotifyObject>(item);
}

int TvrnWSObjectList::Count() {
  TLock g(FLock);
  return FList.Count();
}

// ---------------------------------------------------------------------------------------------
// TvrnWSComponent_Base
// ---------------------------------------------------------------------------------------------

TvrnWSComponent_Base::TvrnWSComponent_Base(TComponent* AOwner) : TvrnTCPComponent_Base(AOwner) {
  SetNotifyEvents(neNoSync);
}

TvrnWSComponent_Base::~TvrnWSComponent_Base() {
  // Both flags are set again for a destruction that did not go through BeforeDestruction; storing
  // the same values twice does no harm.
  FDestroying.store(true, std::memory_order_release);
  FAlive->store(false);
  // Connections whose disconnect was never delivered are let go of here.
  if (FNotifyLists[nkDisconnect]) FNotifyLists[nkDisconnect]->DeleteAll(true);
}

void TvrnWSComponent_Base::BeforeDestruction() {
  FDestroying.store(true, std::memory_order_release);
  FAlive->store(false);
  TvrnTCPComponent_Base::BeforeDestruction();
}

TvrnWSObjectList* TvrnWSComponent_Base::NotifyList(TKind aKind) {
  // The lock covers creation only. The pointer stays good after it is released because a list,
  // once made, is kept until the component is destroyed.
  std::lock_guard<std::mutex> g(FListsLock);
  auto& list = FNotifyLists[aKind];
  if (!list) {
    list = MakeOwned<TvrnWSObjectList>();
    list->SequenceSource = &FSequence;
  }
  return list.get();
}

TvrnWSObjectList* TvrnWSComponent_Base::ParkedList(TParked aKind) {
  std::lock_guard<std::mutex> g(FListsLock);
  auto& list = FParkedLists[aKind];
  // No SequenceSource is set here: parked messages are released kind by kind, without regard to
  // order across kinds.
  if (!list) list = MakeOwned<TvrnWSObjectList>();
  return list.get();
}

// -- Entry points --------------------------------------------------------------------------------

void TvrnWSComponent_Base::HandleConnect(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying() || !Connection || Connection->Internal || !Connection->ConnectNotification) return;
  if (NotifyEvents() == neNoSync) DoConnectEvent(Connection);
  else Record(nkConnect, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection); });
}

void TvrnWSComponent_Base::HandleDisconnect(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying() || !Connection) return;
  // No event is due here, but the connection still has to be released, which otherwise happens
  // after the disconnect event.
  if (Connection->Internal || !Connection->DisconnectNotification) {
    FreeConnection(Connection);
    return;
  }
  if (NotifyEvents() != neNoSync) {
    // The connection is not freed yet: the record keeps it alive, and Deliver frees it once the
    // handler has run.
    Record(nkDisconnect, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, Connection->CloseCode()); });
    return;
  }
  // The connection is done with whatever the handler does.
  try {
    DoDisconnectEvent(Connection, Connection->CloseCode());
  } catch (...) {
    FreeConnection(Connection);
    throw;
  }
  FreeConnection(Connection);
}

void TvrnWSComponent_Base::HandleMessage(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying() || !Connection || Connection->Internal) return;
  const std::string text = Connection->MsgReceived();
  // The qualified name switches off virtual dispatch, so a descendant's override of the
  // two-argument form is not run from here.
  TvrnWSComponent_Base::HandleMessage(Connection, text);
}

void TvrnWSComponent_Base::HandleMessage(const TvrnWSConnectionPtr& Connection, const std::string& aText) {
  if (IsDestroying()) return;
  DeliverMessage(Connection, aText);
}

// Does not check IsDestroying, so the caller must have done so. The choice between calling now and
// recording is made here for both forms of HandleMessage.
void TvrnWSComponent_Base::DeliverMessage(const TvrnWSConnectionPtr& Connection, const std::string& aText) {
  if (!Connection || Connection->Internal) return;
  if (NotifyEvents() == neNoSync) DoMessageEvent(Connection, aText);
  else Record(nkMessage, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, aText); });
}

void TvrnWSComponent_Base::HandleBinary(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying() || !Connection || Connection->Internal) return;
  // A reference to the connection's own stream: with neNoSync the handler works on that very
  // stream, while a record takes a copy and so does not depend on what the connection receives
  // next.
  TMemoryStream& data = *Connection->MsgBinaryReceived();
  if (NotifyEvents() == neNoSync) DoBinaryEvent(Connection, data);
  else Record(nkBinary, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, data); });
}

void TvrnWSComponent_Base::HandleFragmented(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data,
                                            TOpcode OpCode, bool Continuation) {
  if (IsDestroying() || !Connection || Connection->Internal) return;
  if (NotifyEvents() == neNoSync) DoFragmentedEvent(Connection, Data, OpCode, Continuation);
  else
    Record(nkFragmented,
           [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, Data, OpCode, Continuation); });
}

void TvrnWSComponent_Base::HandleError(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying() || !Connection || Connection->Internal) return;
  if (NotifyEvents() == neNoSync) DoErrorEvent(Connection, Connection->MsgError());
  else Record(nkError, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, Connection->MsgError()); });
}

void TvrnWSComponent_Base::HandleException(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying() || !Connection || Connection->Internal) return;
  std::string text = Connection->MsgException();
  std::exception_ptr raw = Connection->RawException();
  if (NotifyEvents() == neNoSync)
    WithException(raw, [&](Exception* e) { DoExceptionEvent(Connection, text, e); });
  else
    Record(nkException, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, text, raw); });
}

void TvrnWSComponent_Base::HandleComponentException(const std::string& Error, const Exception* E) {
  if (IsDestroying()) return;
  // A copy: the record outlives the handler that owns E.
  std::exception_ptr raw = CaptureException(E);
  if (NotifyEvents() == neNoSync)
    WithException(raw, [&](Exception* e) { DoExceptionEvent(nullptr, Error, e); });
  else
    Record(nkException, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(nullptr, Error, raw); });
}

void TvrnWSComponent_Base::HandleStopException(const std::string& Error, const Exception* E) {
  if (TvrnWSComponent_Base::IsDestroying()) return;
  std::exception_ptr raw = CaptureException(E);
  // Error and raw are captured by value because a queued call runs after this method has returned,
  // when its arguments may be gone.
  auto deliver = [this, Error, raw] {
    // Checked again because the component's end may have begun between queueing and running.
    if (TvrnWSComponent_Base::IsDestroying()) return;
    WithException(raw, [&](Exception* e) { DoExceptionEvent(nullptr, Error, e); });
  };
  // Not through the records: their drain drops what comes while the component counts itself
  // going. A call queued to the main thread is dropped with the component.
  if (NotifyEvents() == neNoSync) deliver();
  else if (NotifyEvents() == neSynchronous) SynchronizeWithMain(deliver);
  else QueueToMain(deliver);
}

// -- Recording and draining ------------------------------------------------------------------------

void TvrnWSComponent_Base::Record(TKind aKind, const std::function<TvrnWSNotifyObject*(TvrnWSObjectList&)>& aAdd) {
  TvrnWSObjectList* list = NotifyList(aKind);
  UInt64 sequence;
  {
    // Held until the sequence is read: a drain may take the record out at once.
    TvrnWSObjectList::TLocked g(*list);
    // The number becomes the limit of the drain scheduled below. Say message 4, disconnect 5 and
    // message 6 are recorded before the main thread gets to run: the first drain stops after 4,
    // the second delivers 5, the third 6. Without the limit the first would deliver 4 and 6, and
    // the disconnect would come after a message reported later.
    sequence = aAdd(*list)->Sequence;
  }
  auto drain = [this, aKind, sequence] { DoNotify(aKind, sequence); };
  // The list's lock has been released by now. Waiting for the main thread while holding it would
  // deadlock, as the drain needs the same lock there.
  if (NotifyEvents() == neSynchronous) SynchronizeWithMain(drain);
  else QueueToMain(drain);
}

void TvrnWSComponent_Base::DoNotify(TKind aKind, UInt64 aUpTo) {
  if (IsDestroying()) return;
  TvrnWSObjectList* list;
  {
    std::lock_guard<std::mutex> g(FListsLock);
    list = FNotifyLists[aKind].get();
  }
  if (!list) return;
  {
    TvrnWSObjectList::TLocked g(*list);
    // The limit only ever rises. If a handler lets the main thread process further calls, a nested
    // drain for 6 arriving while the outer one works up to 4 raises the limit to 6 and returns;
    // the outer loop reads the limit afresh on each pass and goes on to deliver 6, after the
    // current handler is done.
    if (aUpTo > FDrainUpTo[aKind]) FDrainUpTo[aKind] = aUpTo;
    // A drain of this kind further up the main thread's stack delivers the new records.
    if (FDraining[aKind]) return;
    FDraining[aKind] = true;
  }
  // Handlers run without the list's lock: reporting threads are not held up by them, and a
  // handler that frees the component leaves no lock behind. Each record is taken out before its
  // handler runs, so a handler that raises never sees the same record again.
  std::shared_ptr<std::atomic<bool>> alive = FAlive;
  try {
    for (;;) {
      TOwned<TvrnWSNotifyObject> item;
      {
        TvrnWSObjectList::TLocked g(*list);
        item = list->ExtractFirst(FDrainUpTo[aKind]);
        if (!item) {
          // Cleared under the same lock that found nothing to take, so a drain that raises the
          // limit either is seen by this loop or finds the flag down and runs itself.
          FDraining[aKind] = false;
          return;
        }
      }
      Deliver(aKind, *item);
      // The handler may have freed the component, and list and FDraining with it, so neither is
      // touched once the flag is down. The flag itself is still there because alive shares its
      // ownership.
      if (!alive->load()) return;
    }
  } catch (...) {
    // The kind must be opened again before the exception leaves, or every later drain of it would
    // return early. Records not yet taken out stay in the list for the next drain.
    if (alive->load()) {
      TvrnWSObjectList::TLocked g(*list);
      FDraining[aKind] = false;
    }
    throw;
  }
}

void TvrnWSComponent_Base::Deliver(TKind aKind, TvrnWSNotifyObject& aObject) {
  const TvrnWSConnectionPtr& connection = aObject.Connection;
  switch (aKind) {
    case nkConnect:
      DoConnectEvent(connection);
      break;
    case nkDisconnect: {
      std::shared_ptr<std::atomic<bool>> alive = FAlive;
      // Runs after the handler on both the normal and the raising path. It does nothing if the
      // handler freed the component, on which FreeConnection would be called, or if the connection
      // was freed already.
      auto release = [&] {
        if (!alive->load() || !connection || connection->Freed()) return;
        try {
          FreeConnection(connection);
        } catch (...) {
          // The disconnect was delivered; the connection is released whatever its freeing raised.
        }
      };
      try {
        DoDisconnectEvent(connection, aObject.Int);
      } catch (...) {
        release();
        throw;
      }
      release();
      break;
    }
    case nkMessage:
      DoMessageEvent(connection, aObject.Text);
      break;
    case nkBinary:
      DoBinaryEvent(connection, *aObject.Stream());
      break;
    case nkFragmented:
      DoFragmentedEvent(connection, *aObject.Stream(), static_cast<TOpcode>(aObject.Int), aObject.Text1 == "1");
      break;
    case nkError:
      DoErrorEvent(connection, aObject.Text);
      break;
    case nkException:
      // The exception is rethrown for the length of the call to give the handler a usable
      // Exception; a record without one passes nullptr and the handler gets an Exception made from
      // the text.
      WithException(aObject.RawException, [&](Exception* e) { DoExceptionEvent(connection, aObject.Text, e); });
      break;
    case nkCount:
      break;
  }
}

// -- Event operations ------------------------------------------------------------------------------

void TvrnWSComponent_Base::DoConnectEvent(const TvrnWSConnectionPtr& Connection) {
  if (OnConnect) OnConnect(Connection.get());
}

void TvrnWSComponent_Base::DoDisconnectEvent(const TvrnWSConnectionPtr& Connection, Integer Code) {
  if (OnDisconnect) OnDisconnect(Connection.get(), Code);
}

void TvrnWSComponent_Base::DoMessageEvent(const TvrnWSConnectionPtr& Connection, const std::string& Text) {
  // Without a handler the message is dropped rather than parked, so setting OnMessage later does
  // not bring back earlier messages. Binary messages and fragments follow the same rule.
  if (!OnMessage) return;
  if (QueueMessages()) Park(pkText, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, Text); });
  else OnMessage(Connection.get(), Text);
}

void TvrnWSComponent_Base::DoBinaryEvent(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data) {
  if (!OnBinary) return;
  if (QueueMessages()) Park(pkBinary, [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, Data); });
  else OnBinary(Connection.get(), Data);
}

void TvrnWSComponent_Base::DoFragmentedEvent(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data,
                                             TOpcode OpCode, bool Continuation) {
  if (!OnFragmented) return;
  if (QueueMessages())
    Park(pkFragments,
         [&](TvrnWSObjectList& l) { return l.AddNotifyObject(Connection, Data, OpCode, Continuation); });
  else OnFragmented(Connection.get(), Data, OpCode, Continuation);
}

void TvrnWSComponent_Base::DoErrorEvent(const TvrnWSConnectionPtr& Connection, const std::string& Error) {
  if (OnError) OnError(Connection.get(), Error);
}

void TvrnWSComponent_Base::DoExceptionEvent(const TvrnWSConnectionPtr& Connection, const std::string& Error,
                                            Exception* E) {
  if (!OnException) return;
  if (E) {
    // Only an empty message is filled in; an exception that has its own text keeps it, and Error
    // is then not shown to the handler.
    if (E->Message().empty()) E->SetMessage(Error);
    OnException(Connection.get(), *E);
    return;
  }
  Exception e(Error);
  OnException(Connection.get(), e);
}

// -- Errors and exceptions ---------------------------------------------------------------------------

void TvrnWSComponent_Base::DoError(const TvrnWSConnectionPtr& Connection, const std::string& Error) {
  if (IsDestroying()) return;
  try {
    if (OnError) {
      if (Connection) {
        // Stored on the connection first because HandleError takes no text and reads it back from
        // there.
        Connection->SetMsgError(Error);
        HandleError(Connection);
      } else {
        DoErrorEvent(nullptr, Error);
      }
    }
  } catch (...) {
    // The application's error handler failed: its exception goes to the exception event.
    HandleCurrentException([&](Exception& e) { ReportException(Connection, e.Message(), &e); });
  }
  // Comes after the report, so with neNoSync the handler has run before the transport goes; a
  // handler queued to the main thread may run after the drop.
  DropAfterError(Connection);
}

void TvrnWSComponent_Base::DoException(const TvrnWSConnectionPtr& Connection, const std::string& Error,
                                       const Exception* E) {
  if (IsDestroying()) return;
  ReportException(Connection, Error, E);
  DropAfterError(Connection);
}

void TvrnWSComponent_Base::ReportException(const TvrnWSConnectionPtr& Connection, const std::string& Error,
                                           const Exception* E) {
  try {
    if (OnException) {
      if (Connection) {
        Connection->SetMsgException(Error);
        // Set for a null E as well, so that an exception left from an earlier report is not
        // delivered along with the new text.
        Connection->SetRawException(CaptureException(E));
        HandleException(Connection);
      } else {
        HandleComponentException(Error, E);
      }
    }
  } catch (...) {
    WriteLostHandlerException();
  }
}

// -- Parked messages ----------------------------------------------------------------------------------

void TvrnWSComponent_Base::Park(TParked aKind, const std::function<TvrnWSNotifyObject*(TvrnWSObjectList&)>& aAdd) {
  aAdd(*ParkedList(aKind));
}

void TvrnWSComponent_Base::SetQueueMessages(bool aValue) {
  // A handler running during a release cannot switch parking back on. If it could, ReleaseParked
  // would take a message out, the event operation would park it again at the end of the same list,
  // and the loop would not finish.
  if (FQueueProcessing.load()) return;
  // Must be stored before the release for the same reason: released messages pass through the
  // event operations, which look at this flag.
  FQueueMessages.store(aValue, std::memory_order_release);
  if (!aValue) QueueRelease();
}

void TvrnWSComponent_Base::QueueRelease() {
  FQueueProcessing.store(true);
  std::shared_ptr<std::atomic<bool>> alive = FAlive;
  try {
    for (TParked kind : {pkText, pkBinary, pkFragments}) {
      ReleaseParked(kind);
      // FQueueProcessing belongs to the component and is left alone if a handler has freed it.
      if (!alive->load()) return;
    }
  } catch (...) {
    // Lowered so that SetQueueMessages works again after a handler raised. The message being
    // delivered is gone, the rest stay parked, and another SetQueueMessages(false) releases them.
    if (alive->load()) FQueueProcessing.store(false);
    throw;
  }
  FQueueProcessing.store(false);
}

void TvrnWSComponent_Base::ReleaseParked(TParked aKind) {
  TvrnWSObjectList* list;
  {
    std::lock_guard<std::mutex> g(FListsLock);
    list = FParkedLists[aKind].get();
  }
  if (!list) return;
  std::shared_ptr<std::atomic<bool>> alive = FAlive;
  // Taken out one at a time, outside the lock while its handler runs (see DoNotify).
  while (TOwned<TvrnWSNotifyObject> item = list->ExtractFirst()) {
    DeliverParked(aKind, *item);
    if (!alive->load()) return;
  }
}

void TvrnWSComponent_Base::DeliverParked(TParked aKind, TvrnWSNotifyObject& aObject) {
  switch (aKind) {
    case pkText:
      DoMessageEvent(aObject.Connection, aObject.Text);
      break;
    case pkBinary:
      DoBinaryEvent(aObject.Connection, *aObject.Stream());
      break;
    case pkFragments:
      DoFragmentedEvent(aObject.Connection, *aObject.Stream(), static_cast<TOpcode>(aObject.Int),
                        aObject.Text1 == "1");
      break;
    case pkCount:
      break;
  }
}

void TvrnWSComponent_Base::DoQueueClear() {
  // The lock on the lists is taken before each list's own. Code that holds a list must therefore
  // not call NotifyList or ParkedList, as the opposite order could deadlock.
  std::lock_guard<std::mutex> g(FListsLock);
  for (auto& list : FParkedLists)
    if (list) list->DeleteAll(false);
}

}  // namespace vrn
