/*
 * Keeps a WebSocket endpoint alive with timers and hands each connection's events to the object
 * that should handle them. A connection with a subprotocol is matched against a snapshot of the
 * registered protocol objects, a plain one goes to the API object, and what neither takes falls
 * through to the base class events. The heartbeat handler arms the time-out timer, whose handler
 * checks connections and reports silent ones through DoException. FTimersLock guards the timer
 * pointers and FProtocolsLock the registry; neither is held while a routed event runs or a timer
 * is waited for. Timer handlers capture the component, so the timers must end before it does.
 */
#include "engine/ws_component.h"

#include <algorithm>

#include "engine/pack_helpers.h"

namespace vrn {

const char* const RSHeartBeatTimeoutExceeded = "HeartBeat Timeout exceeded.";

namespace {
const char* const BrokerProtocol = "broker.kelmoranet";
}  // namespace

// One registered protocol object; the entry frees the objects the component created itself.
struct TvrnWSComponent::TProtocolEntry {
  TvrnWSProtocol* Object = nullptr;
  // Changed by the unregister calls once the entry has left the list; it decides whether dropping
  // the last reference to the entry frees Object.
  bool Owned = false;
  ~TProtocolEntry() {
    if (Owned) Object->Free();
  }
};

TvrnWSComponent::TvrnWSComponent(TComponent* AOwner)
    : TvrnWSComponent_Base(AOwner),
      FSpecifications(MakeOwned<TvrnWSSpecifications>()),
      FLogFile(MakeOwned<TvrnWSLogFile>()),
      FHeartBeat(MakeOwned<TvrnWSHeartBeat_Options>()),
      FTCPKeepAlive(MakeOwned<TvrnTCPKeepAlive>()),
      FExtensions(MakeOwned<TvrnWSExtensions>()) {
  FSpecifications->RFC6455 = true;
  FSpecifications->RFC8441 = false;
  FSpecifications->Drafts()->Hixie76 = true;
  // With these defaults neither heartbeat timer starts: StartHeartBeat returns while Enabled is
  // false and StartHeartBeatTimeout returns while Timeout is below 1. The 300 counts time units,
  // so it means 300 seconds while FTimeUnitMs is 1000.
  FHeartBeat->Enabled = false;
  FHeartBeat->Interval = 300;
  FHeartBeat->Timeout = 0;
  FTCPKeepAlive->Enabled = false;
  FTCPKeepAlive->Time = 7200000;
  FTCPKeepAlive->Interval = 1000;
}

TvrnWSComponent::~TvrnWSComponent() {
  // After BeforeDestruction has run, this finds null pointers and does nothing.
  FreeTimers();
  std::vector<TProtocolEntryPtr> entries;
  {
    std::lock_guard<std::mutex> g(FProtocolsLock);
    // Swapped out so that the entries, and the objects they own, are released after the lock. The
    // mutex is not recursive, so freeing an object under it would deadlock if that led back into
    // the registry.
    entries.swap(FProtocols);
  }
}

void TvrnWSComponent::BeforeDestruction() {
  // The timer handlers call virtual methods that descendants supply, so the timers have to end
  // here, while the derived part of the object still exists.
  FreeTimers();
  TvrnWSComponent_Base::BeforeDestruction();
}

void TvrnWSComponent::FreeTimers() {
  FreeHeartBeatTimers();
  TvrnTimer* watchDog;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    // Taking the pointer and clearing it in one step under the lock means that just one caller
    // gets to free the timer, even if StopWatchDog runs at the same time.
    watchDog = std::exchange(FWatchDogTimer, nullptr);
  }
  // Outside the lock: a handler that is running may still want it.
  FreeTimerAndWait(watchDog);
}

void TvrnWSComponent::FreeTimerAndWait(TvrnTimer*& aTimer) {
  TvrnTimer* timer = std::exchange(aTimer, nullptr);
  if (!timer) return;
  // From inside one of its handlers (on its thread, or on the main thread for a queued or
  // synchronised timer) it cannot be waited for: it frees itself later, and the handler is the
  // caller, so it is not using the component any more once this returns.
  bool handlerOnMain = timer->NotifyEvents() != neNoSync && IsMainThread() && timer->IsExecuting();
  if (timer->IsCurrentThread() || handlerOnMain) {
    TerminateAndFreeThread(timer);
    return;
  }
  // Otherwise a handler running on the timer's thread is waited for: it uses the component.
  timer->Terminate();
  timer->Free();
}

void TvrnWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) {
  // The new value is set before the lock is taken. A timer created before the loop below is
  // updated by it, and one created afterwards reads the new value in NewTimer.
  TvrnWSComponent_Base::SetNotifyEvents(aValue);
  std::lock_guard<std::mutex> g(FTimersLock);
  for (TvrnTimer* timer : {FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer})
    if (timer) timer->SetNotifyEvents(aValue);
}

Integer TvrnWSComponent::SecondsToMs(Integer aSeconds) const {
  // Multiplied in 64 bits and then clamped: 300 seconds at 1000 ms give 300000, while 3000000
  // seconds would give 3000000000, which does not fit, and become 2147483647 instead of wrapping
  // to a negative interval.
  Int64 ms = static_cast<Int64>(aSeconds) * FTimeUnitMs.load();
  return static_cast<Integer>(std::clamp<Int64>(ms, INT32_MIN, INT32_MAX));
}

TvrnTimer* TvrnWSComponent::NewTimer(const std::string& aName, TNotifyEvent aOnTimer,
                                     TvrnTimerOnException aOnException) {
  TvrnTimer* timer = Make<TvrnTimer>(true);
  timer->DebugName = aName;
  timer->SetThreadName(aName);
  timer->SetNotifyEvents(NotifyEvents());
  // The handlers are in place before the timer is handed back, because StartTimer may enable it
  // straight away.
  timer->OnTimer = std::move(aOnTimer);
  timer->OnException = std::move(aOnException);
  return timer;
}

// -- Subprotocol and API objects ------------------------------------------------------------------

bool TvrnWSComponent::IsProtocol(const std::string& aProtocol, TvrnWSProtocol* aObject) {
  if (!aObject) return false;
  const std::string& guid = aObject->Guid;
  const std::string& protocol = aObject->Protocol();
  auto matches = [&](const std::string& aName) {
    return SameText(aProtocol, guid + "." + aName) || SameText(aProtocol, aName);
  };
  // The whole text is tried first, which settles the single-name case without splitting. With Guid
  // "g1" and Protocol "chat,news", the first test fails for "NEWS" and for "g1.news", and both
  // then match the second name in the loop below.
  if (matches(protocol)) return true;
  if (protocol.find(',') == std::string::npos) return false;
  TvrnDelimitedStringList names;
  names.SetDelimitedText(protocol);
  for (int i = 0; i < names.Count(); ++i)
    if (matches(names[i])) return true;
  return false;
}

Integer TvrnWSComponent::DoRegisterProtocol(TvrnWSProtocol* aObject) {
  aObject->SetNotifyEvents(NotifyEvents());
  auto entry = std::make_shared<TProtocolEntry>();
  entry->Object = aObject;
  // Asks the object to report its own destruction, so that Notification can drop the entry.
  // Without this the list would keep a dangling pointer to an object the application has freed.
  FreeNotification(aObject);
  std::lock_guard<std::mutex> g(FProtocolsLock);
  FProtocols.push_back(std::move(entry));
  // The index is read under the same lock as the insertion, so it belongs to this object. Removing
  // an earlier entry later shifts it.
  return static_cast<Integer>(FProtocols.size()) - 1;
}

TvrnWSProtocol* TvrnWSComponent::DoRegisterProtocol(const std::string& aProtocol) {
  // Held by the registry rather than by the component's owner list, so an object taken out
  // by name is freed only after the events routed to it have finished.
  TvrnWSProtocol* object = Make<TvrnWSProtocol>(nullptr);
  object->SetProtocol(aProtocol);
  // The handlers are copied as they are now; assigning a new handler to the component later does
  // not change this object.
  object->OnConnect = OnConnect;
  object->OnDisconnect = OnDisconnect;
  object->OnMessage = OnMessage;
  object->OnBinary = OnBinary;
  object->OnFragmented = OnFragmented;
  object->OnError = OnError;
  object->OnException = OnException;
  object->SetNotifyEvents(NotifyEvents());
  auto entry = std::make_shared<TProtocolEntry>();
  entry->Object = object;
  entry->Owned = true;
  std::lock_guard<std::mutex> g(FProtocolsLock);
  FProtocols.push_back(std::move(entry));
  return object;
}

TvrnWSProtocol* TvrnWSComponent::DoUnRegisterProtocol(TvrnWSProtocol* aObject) {
  TProtocolEntryPtr taken;
  {
    std::lock_guard<std::mutex> g(FProtocolsLock);
    auto it = std::find_if(FProtocols.begin(), FProtocols.end(),
                           [&](const TProtocolEntryPtr& e) { return e->Object == aObject; });
    // An object that is not registered, or null, comes back unchanged.
    if (it == FProtocols.end()) return aObject;
    taken = *it;
    FProtocols.erase(it);
  }
  // Taken out, not freed: the caller gets it back.
  if (!taken->Owned) RemoveFreeNotification(aObject);
  // Clearing the flag keeps the entry's destructor from freeing an object that now belongs to the
  // caller. An event already being routed may still hold the same entry in its snapshot.
  taken->Owned = false;
  return aObject;
}

void TvrnWSComponent::DoUnRegisterProtocol(const std::string& aProtocol) {
  std::vector<TProtocolEntryPtr> taken;
  {
    std::lock_guard<std::mutex> g(FProtocolsLock);
    // Walks backwards so that erasing an element does not shift the ones still to be visited.
    for (int i = static_cast<int>(FProtocols.size()) - 1; i >= 0; --i) {
      // Compares the full text with its case, unlike IsProtocol: "chat" does not take out an
      // object registered as "chat,news" or "Chat".
      if (FProtocols[i]->Object->Protocol() != aProtocol) continue;
      taken.push_back(FProtocols[i]);
      FProtocols.erase(FProtocols.begin() + i);
    }
  }
  for (const TProtocolEntryPtr& entry : taken) {
    if (entry->Owned) continue;  // freed with the last reference to the entry
    // An object of the application's is freed here, as asked; it no longer needs to tell us.
    RemoveFreeNotification(entry->Object);
    // Turns an application object into an owned one, so it too is freed by the last reference to
    // its entry. If another thread is still routing an event to it, that thread's snapshot delays
    // the free until the event is done.
    entry->Owned = true;
  }
}

std::vector<TvrnWSProtocol*> TvrnWSComponent::ProtocolObjects() {
  std::vector<TvrnWSProtocol*> result;
  std::lock_guard<std::mutex> g(FProtocolsLock);
  for (const TProtocolEntryPtr& entry : FProtocols) result.push_back(entry->Object);
  return result;
}

std::vector<TvrnWSComponent::TProtocolEntryPtr> TvrnWSComponent::ProtocolSnapshot() {
  std::lock_guard<std::mutex> g(FProtocolsLock);
  // Copies the shared pointers, so each entry outlives its removal from the list for as long as
  // the copy exists. Callers can then run handlers without the lock, and a handler may register or
  // unregister objects without deadlocking.
  return FProtocols;
}

bool TvrnWSComponent::WithProtocolObject(const std::string& aProtocol,
                                         const std::function<void(TvrnWSProtocol&)>& aUse) {
  // Has to stay in scope until aUse returns, since it is what keeps an owned object from being
  // freed meanwhile.
  const std::vector<TProtocolEntryPtr> entries = ProtocolSnapshot();
  TvrnWSProtocol* object = FirstMatching(entries, aProtocol);
  if (!object) return false;
  aUse(*object);
  return true;
}

TvrnWSProtocol* TvrnWSComponent::FirstMatching(const std::vector<TProtocolEntryPtr>& aEntries,
                                               const std::string& aProtocol) {
  for (const TProtocolEntryPtr& entry : aEntries)
    if (IsProtocol(aProtocol, entry->Object)) return entry->Object;
  return nullptr;
}

void TvrnWSComponent::RegisterAPI(TvrnWSAPI* aObject) {
  if (!aObject) return;
  aObject->SetNotifyEvents(NotifyEvents());
  FreeNotification(aObject);
  TvrnWSAPI* previous = FAPI.exchange(aObject);
  // Registering the same object again must not remove the notification that was requested just
  // above.
  if (previous && previous != aObject) RemoveFreeNotification(previous);
}

void TvrnWSComponent::UnRegisterAPI(TvrnWSAPI* aObject) {
  (void)aObject;
  TvrnWSAPI* previous = FAPI.exchange(nullptr);
  if (previous) RemoveFreeNotification(previous);
}

void TvrnWSComponent::Notification(TComponent* AComponent, TOperation Operation) {
  TvrnWSComponent_Base::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent) return;
  TvrnWSAPI* api = FAPI.load();
  // Clears the pointer only if it still holds the object that is going. If another thread
  // registered a new API object after the load, that one stays.
  if (api == AComponent) FAPI.compare_exchange_strong(api, nullptr);
  std::lock_guard<std::mutex> g(FProtocolsLock);
  // Owned entries are left alone here, because their object is freed by the entry itself.
  FProtocols.erase(std::remove_if(FProtocols.begin(), FProtocols.end(),
                                  [&](const TProtocolEntryPtr& e) { return !e->Owned && e->Object == AComponent; }),
                   FProtocols.end());
}

std::string TvrnWSComponent::GetProtocolsCommaText() {
  TStringList list;
  std::vector<TProtocolEntryPtr> entries = ProtocolSnapshot();
  // The broker name is added once and first, however many objects carry it; the second loop skips
  // those objects.
  for (const TProtocolEntryPtr& entry : entries)
    if (entry->Object->Protocol() == BrokerProtocol) {
      list.Add(BrokerProtocol);
      break;
    }
  for (const TProtocolEntryPtr& entry : entries) {
    TvrnWSProtocol* object = entry->Object;
    const std::string& protocol = object->Protocol();
    if (protocol == BrokerProtocol) continue;
    // The prefix goes before each name of a comma list: Guid "g1" with "chat,news" yields
    // "g1.chat" and "g1.news". These are forms that IsProtocol accepts.
    std::string prefix = object->Guid.empty() ? std::string() : object->Guid + ".";
    if (protocol.find(',') == std::string::npos) {
      list.Add(prefix + protocol);
      continue;
    }
    TvrnDelimitedStringList names;
    names.SetDelimitedText(protocol);
    for (int i = 0; i < names.Count(); ++i) list.Add(prefix + names[i]);
  }
  return list.CommaText();
}

// -- Routing ---------------------------------------------------------------------------------------

bool TvrnWSComponent::RouteToProtocols(const TvrnWSConnectionPtr& aConnection, const TRoute& aRoute) {
  if (!aConnection || aConnection->Protocol.empty()) return false;
  // The loop keeps the temporary snapshot alive until it ends, so a handler that unregisters an
  // object does not disturb the iteration.
  for (const TProtocolEntryPtr& entry : ProtocolSnapshot())
    if (IsProtocol(aConnection->Protocol, entry->Object)) aRoute(*entry->Object);
  // True even if nothing matched: the subprotocol alone decides that the event is not offered to
  // the API object or the component's own event.
  return true;
}

bool TvrnWSComponent::RouteToObjects(const TvrnWSConnectionPtr& aConnection, const TRoute& aRoute) {
  if (RouteToProtocols(aConnection, aRoute)) return true;
  TvrnWSAPI* api = aConnection ? API() : nullptr;
  // An API object with RawMessages set does not take the event over, so the caller goes on to the
  // component's own event.
  if (!api || api->RawMessages) return false;
  aRoute(*api);
  return true;
}

void TvrnWSComponent::HandleConnect(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying()) return;
  if (RouteToProtocols(Connection, [&](TvrnWSComponent_Base& o) { o.HandleConnect(Connection); })) return;
  if (TvrnWSAPI* api = Connection ? API() : nullptr) {
    api->HandleConnect(Connection);
    // With RawMessages set, both the API object and the component's own event see the connect.
    if (!api->RawMessages) return;
  }
  TvrnWSComponent_Base::HandleConnect(Connection);
}

void TvrnWSComponent::HandleDisconnect(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying()) return;
  if (Connection && !Connection->Protocol.empty()) {
    // Only the first object that serves the connection lets it go.
    std::vector<TProtocolEntryPtr> entries = ProtocolSnapshot();
    TvrnWSProtocol* object = FirstMatching(entries, Connection->Protocol);
    // When no object serves the negotiated text as a whole, such as "broker.kelmoranet,chat", the
    // first object that serves the broker name alone takes the disconnect.
    if (!object && ContainsText(Connection->Protocol, BrokerProtocol)) object = FirstMatching(entries, BrokerProtocol);
    if (object) {
      object->HandleDisconnect(Connection);
      return;
    }
  } else if (TvrnWSAPI* api = Connection ? API() : nullptr) {
    api->HandleDisconnect(Connection);
    if (!api->RawMessages) return;
  }
  // A disconnect also arrives here when the connection has a subprotocol that no object serves,
  // whereas HandleConnect stops at RouteToProtocols in that case.
  TvrnWSComponent_Base::HandleDisconnect(Connection);
}

void TvrnWSComponent::HandleMessage(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying()) return;
  if (RouteToObjects(Connection, [&](TvrnWSComponent_Base& o) { o.HandleMessage(Connection); })) return;
  // An API that sees raw messages still keeps its own texts from the component's event.
  if (TvrnWSAPI* api = Connection ? API() : nullptr)
    if (api->IsAPIMessage(Connection->MsgReceived())) return;
  TvrnWSComponent_Base::HandleMessage(Connection);
}

void TvrnWSComponent::HandleMessage(const TvrnWSConnectionPtr& Connection, const std::string& aText) {
  if (IsDestroying()) return;
  // Nothing routes (no protocol on the connection, no API): straight to the component's event.
  TvrnWSAPI* api = Connection ? API() : nullptr;
  if (Connection && Connection->Protocol.empty() && !api) {
    // IsDestroying was asked above.
    DeliverMessage(Connection, aText);
    return;
  }
  if (RouteToObjects(Connection, [&](TvrnWSComponent_Base& o) { o.HandleMessage(Connection); })) return;
  // Reached with an API object only when its RawMessages is set. Texts it recognises as its own
  // end here; the others go on to the component's event.
  if (api && api->IsAPIMessage(aText)) return;
  TvrnWSComponent_Base::HandleMessage(Connection, aText);
}

void TvrnWSComponent::HandleBinary(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying()) return;
  // There is no IsAPIMessage test for binary data, so with RawMessages set it goes straight to the
  // component's event.
  if (!RouteToObjects(Connection, [&](TvrnWSComponent_Base& o) { o.HandleBinary(Connection); }))
    TvrnWSComponent_Base::HandleBinary(Connection);
}

void TvrnWSComponent::HandleFragmented(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data, TOpcode OpCode,
                                       bool Continuation) {
  if (IsDestroying()) return;
  if (!RouteToObjects(Connection,
                      [&](TvrnWSComponent_Base& o) { o.HandleFragmented(Connection, Data, OpCode, Continuation); }))
    TvrnWSComponent_Base::HandleFragmented(Connection, Data, OpCode, Continuation);
}

void TvrnWSComponent::HandleError(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying()) return;
  if (!RouteToObjects(Connection, [&](TvrnWSComponent_Base& o) { o.HandleError(Connection); }))
    TvrnWSComponent_Base::HandleError(Connection);
}

void TvrnWSComponent::HandleException(const TvrnWSConnectionPtr& Connection) {
  if (IsDestroying()) return;
  if (!RouteToObjects(Connection, [&](TvrnWSComponent_Base& o) { o.HandleException(Connection); }))
    TvrnWSComponent_Base::HandleException(Connection);
}

// -- Keep-alive --------------------------------------------------------------------------------------

void TvrnWSComponent::StartTimer(TvrnTimer*& aTimer, const std::string& aName, TNotifyEvent aOnTimer,
                                 TvrnTimerOnException aOnException, Integer aSeconds) {
  // Held from the null test until the timer is enabled. Otherwise two threads could each create a
  // timer and lose one, or the timer could be freed between these steps.
  std::lock_guard<std::mutex> g(FTimersLock);
  if (!aTimer) aTimer = NewTimer(aName, std::move(aOnTimer), std::move(aOnException));
  aTimer->SetInterval(SecondsToMs(aSeconds));
  // An interval of zero or less leaves the timer created but not started. A timer that is already
  // enabled only gets the new interval.
  if (aTimer->Interval() > 0 && !aTimer->Enabled()) aTimer->SetEnabled(true);
}

void TvrnWSComponent::StartHeartBeat() {
  if (!FHeartBeat->Enabled) return;
  StartTimer(
      FHeartBeatTimer, "HeartBeat", [this](TObject* s) { OnHeartBeatEvent(s); },
      [this](TObject* s, Exception& e) { OnHeartBeatExceptionEvent(s, e); }, FHeartBeat->Interval);
}

void TvrnWSComponent::StopHeartBeat() {
  std::lock_guard<std::mutex> g(FTimersLock);
  // Only disables the timer and keeps the pointer; FreeHeartBeatTimers is what releases it.
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
}

void TvrnWSComponent::StartHeartBeatTimeout() {
  if (FHeartBeat->Timeout < 1) return;
  StartTimer(
      FHeartBeatTimeoutTimer, "HeartBeatTimeout", [this](TObject* s) { OnHeartBeatTimeoutEvent(s); },
      [this](TObject* s, Exception& e) { OnHeartBeatTimeoutExceptionEvent(s, e); }, FHeartBeat->Timeout);
}

void TvrnWSComponent::StopHeartBeatTimeout() {
  std::lock_guard<std::mutex> g(FTimersLock);
  if (FHeartBeatTimeoutTimer) FHeartBeatTimeoutTimer->SetEnabled(false);
}

void TvrnWSComponent::FreeHeartBeatTimers() {
  TvrnTimer* heartBeat;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    heartBeat = std::exchange(FHeartBeatTimer, nullptr);
  }
  // The heartbeat first, and a running heartbeat waited for: it uses the component and may
  // still start the time-out timer, which is taken only once it has finished.
  FreeTimerAndWait(heartBeat);
  TvrnTimer* timeout;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    // Read only now, after the wait above, so a time-out timer started by the last heartbeat is
    // found and freed as well.
    timeout = std::exchange(FHeartBeatTimeoutTimer, nullptr);
  }
  FreeTimerAndWait(timeout);
}

void TvrnWSComponent::StartWatchDog() {
  TvrnTCPWatchDog_Options* options = GetWatchDogOptions();
  if (!options || !options->Enabled) return;
  StartTimer(
      FWatchDogTimer, "WatchDog", [this](TObject* s) { OnWatchDogEvent(s); },
      [this](TObject* s, Exception& e) { OnWatchDogExceptionEvent(s, e); }, options->Interval);
}

void TvrnWSComponent::StopWatchDog() {
  TvrnTimer* timer;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    timer = std::exchange(FWatchDogTimer, nullptr);
  }
  // Does not wait for a running handler, because OnWatchDogEvent calls this from inside the
  // timer's own handler and would be waiting for itself.
  TerminateAndFreeThread(timer);
}

void TvrnWSComponent::OnWatchDogEvent(TObject* Sender) {
  (void)Sender;
  TvrnTCPWatchDog_Options* options = GetWatchDogOptions();
  // With Attempts at zero or below there is no limit, and the firing is not counted either.
  if (!options || options->Attempts <= 0) return;
  // fetch_add returns the old value, hence the added one. With Attempts at 3, the first two
  // firings leave the count at 1 and 2, and the third makes it 3 and stops the watchdog.
  if (FWatchDogAttempts.fetch_add(1) + 1 >= options->Attempts) StopWatchDog();
}

bool TvrnWSComponent::HeartBeatTimerExists() {
  std::lock_guard<std::mutex> g(FTimersLock);
  // A heartbeat timer that was stopped but not freed still counts as existing.
  return FHeartBeatTimer != nullptr;
}

bool TvrnWSComponent::HeartBeatTimeoutTimerExists() {
  std::lock_guard<std::mutex> g(FTimersLock);
  return FHeartBeatTimeoutTimer != nullptr;
}

bool TvrnWSComponent::WatchDogTimerExists() {
  std::lock_guard<std::mutex> g(FTimersLock);
  return FWatchDogTimer != nullptr;
}

bool TvrnWSComponent::HeartBeatTimedOut(TvrnWSConnection& aConnection) {
  // At least 1, since it is the divisor below.
  UInt64 unit = static_cast<UInt64>(std::max(1, FTimeUnitMs.load()));
  UInt64 timeout = static_cast<UInt64>(std::max(0, FHeartBeat->Timeout));
  UInt64 interval = static_cast<UInt64>(std::max(0, FHeartBeat->Interval));
  UInt64 lastPing = aConnection.LastPingTicks();
  if (lastPing == 0) return false;
  // Whole time units between two moments, as an absolute difference.
  auto units = [unit](UInt64 a, UInt64 b) { return (a > b ? a - b : b - a) / unit; };
  UInt64 lastPong = aConnection.LastPongTicks();
  if (lastPong != 0 && units(lastPing, lastPong) < timeout) {
    // The peer has answered, so the period of unanswered pings measured from the first ping starts
    // afresh.
    aConnection.ResetFirstPing();
    return false;
  }
  UInt64 now = GetTickCount64();
  // Suits pings that are spaced at least a time-out apart. With Interval 30 and Timeout 10, a ping
  // at second 30 that gets no pong times out at second 40.
  if (interval >= timeout && units(now, lastPing) >= timeout) return true;
  // Also reached with Interval equal to Timeout, where each ping comes just before the time
  // since the last one would reach Timeout.
  UInt64 firstPing = aConnection.FirstPingTicks();
  // When pings come faster than the time-out, the last ping is always too recent to judge by. With
  // Interval 10 and Timeout 30, pings at seconds 0, 10 and 20 without a pong time out at second
  // 30, counted from the first.
  return timeout >= interval && firstPing != 0 && units(now, firstPing) >= timeout;
}

bool TvrnWSComponent::CheckHeartBeatTimeout(const TvrnWSConnectionPtr& aConnection) {
  if (!aConnection) return false;
  switch (aConnection->Transport()) {
    case trpRFC6455:
    case trpHixie76:
    case trpFlash:
    case trpRFC8441:
      break;
    default:
      // Other transports are not checked, so they never time out through this method.
      return false;
  }
  if (!HeartBeatTimedOut(*aConnection)) return false;
  // The time-out is reported with a text and a null exception object.
  DoException(aConnection, RSHeartBeatTimeoutExceeded, nullptr);
  return true;
}

// -- Queues and handshake --------------------------------------------------------------------------

void TvrnWSComponent::FlushQueues(const TvrnWSConnectionPtr& Connection) {
  if (Connection) Connection->FlushQueues();
}

void TvrnWSComponent::HandleHandshake(const TvrnWSConnectionPtr& Connection) {
  if (!Connection) return;
  if (NotifyEvents() == neNoSync) {
    DoHandshakeEvent(Connection, *Connection->HeadersResponse());
    return;
  }
  // The connection travels with the call rather than through a shared list, and the caller
  // waits in both modes, so the reply is sent only after the handler has run.
  SynchronizeWithMain([this, Connection] { DoHandshakeEvent(Connection, *Connection->HeadersResponse()); });
}

void TvrnWSComponent::DoHandshakeEvent(const TvrnWSConnectionPtr& Connection, TStringList& Headers) {
  // Headers refers to the connection's own reply headers, not a copy made here, so the handler
  // works directly on that list. Without a handler nothing happens.
  if (OnHandshake) OnHandshake(Connection.get(), Headers);
}

}  // namespace vrn
