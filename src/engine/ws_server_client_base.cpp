/*
 * Follows a server's connections from connect to release, and keeps a client, its watchdog and its
 * bound API object in step. On a server the enabled update leads to HandleConnect, which registers
 * the connection; HandleDisconnect takes it out of the channels and the registry, and
 * FreeConnection parks it until a timer tick lets it go. A client instead holds on to the last
 * closed connection alone. Timers, registries, parked and delayed connections are guarded by
 * separate mutexes, and waiting for a timer or letting connections go happens after the mutex is
 * released.
 */
#include "engine/ws_server_client_base.h"

#include <algorithm>

namespace vrn {

namespace {

const char* const RSAPINotSupported = "Error API: %s not supported.";

bool Contains(const std::vector<TvrnWSConnectionPtr>& aList, const TvrnWSConnectionPtr& aItem) {
  return std::find(aList.begin(), aList.end(), aItem) != aList.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry items
// ---------------------------------------------------------------------------------------------

TvrnWSConnectionPtr TvrnCacheQueueListConnections::GetConnection(const std::string& aGuid) {
  // Under the registry's lock, so the item cannot be deleted while it is read.
  TvrnCacheQueueListBase::TLocked g(*QueueList());
  // The registry holds only connection items.
  auto* item = static_cast<TvrnQueueItemConnection*>(GetItem(aGuid));
  // The item holds a weak reference, so nullptr means either no entry or an entry whose connection
  // is already gone.
  return item ? item->Connection() : nullptr;
}

void TvrnQueueListChannels::GetChannels(const std::string& aID, std::vector<std::string>& aList) {
  TLocked g(*this);
  // With queues A, B and C and aID in A and C, this appends C, then A.
  for (int i = FList.Count() - 1; i >= 0; --i) {
    TvrnQueueNameBase* queue = FList[i];
    if (queue->GetItem(aID)) aList.push_back(queue->QueueName);
  }
}

// Takes the list's lock first and the queue's second; code that needs both must keep this order or
// risk a deadlock. Members whose weak reference has expired are skipped, so the result can be
// shorter than the queue.
void TvrnQueueListChannels::GetConnections(const std::string& aChannel, std::vector<TvrnWSConnectionPtr>& aList) {
  TLocked g(*this);
  TvrnQueueNameBase* queue = GetQueueByName(aChannel);
  if (!queue) return;
  TvrnQueueNameBase::TLocked items(*queue);
  // A channel queue holds only channel items.
  for (int i = items.Count() - 1; i >= 0; --i)
    if (TvrnWSConnectionPtr connection = static_cast<TvrnQueueItemChannel*>(items[i])->Connection())
      aList.push_back(std::move(connection));
}

// ---------------------------------------------------------------------------------------------
// TvrnWSComponent_Server
// ---------------------------------------------------------------------------------------------

TvrnWSComponent_Server::TvrnWSComponent_Server(TComponent* AOwner)
    : TvrnWSComponent(AOwner),
      FOptimizations(MakeOwned<TvrnWSOptimization_Options>()),
      FWatchDog(MakeOwned<TvrnWSWatchDogServer_Options>()) {
  // Tracking and parking are on by default. GroupLevel 1 buckets connections by the first
  // character of their Guid, and the ConnectionsFree interval is in seconds.
  FOptimizations->Connections()->Enabled = true;
  FOptimizations->Connections()->CacheSize = 100;
  FOptimizations->Connections()->GroupLevel = 1;
  FOptimizations->Channels()->Enabled = true;
  FOptimizations->ConnectionsFree()->Enabled = true;
  FOptimizations->ConnectionsFree()->Interval = 60;
  FWatchDog->Enabled = false;
  FWatchDog->Interval = 60;
  FWatchDog->Attempts = 0;
  FWatchDog->Monitor()->Enabled = false;
  FWatchDog->Monitor()->TimeOut = 10;
  SetNotifyEvents(neNoSync);
}

// The timer ends first, so no tick runs while the last parked connections are let go.
TvrnWSComponent_Server::~TvrnWSComponent_Server() {
  StopConnectionsFreeTimer();
  ReleaseAllParked();
}

void TvrnWSComponent_Server::BeforeDestruction() {
  StopConnectionsFreeTimer();
  TvrnWSComponent::BeforeDestruction();
}

// The pointer is taken out under the lock, so a later call cannot end the same timer twice. The
// wait comes after unlocking, because a tick or another thread may need FTimersLock meanwhile.
void TvrnWSComponent_Server::StopConnectionsFreeTimer() {
  TvrnTimer* timer;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    timer = std::exchange(FConnectionsFreeTimer, nullptr);
  }
  FreeTimerAndWait(timer);
}

// A ConnectionsFree timer that already exists must be told of the new mode too. The constructor
// also calls this, before there is a timer.
void TvrnWSComponent_Server::SetNotifyEvents(TwsNotifyEvent aValue) {
  TvrnWSComponent::SetNotifyEvents(aValue);
  std::lock_guard<std::mutex> g(FTimersLock);
  if (FConnectionsFreeTimer) FConnectionsFreeTimer->SetNotifyEvents(aValue);
}

// -- Registries ------------------------------------------------------------------------------------

TvrnCacheQueueListConnections* TvrnWSComponent_Server::ConnectionRegistry() {
  // The lock keeps two threads from each creating a registry. CacheSize and GroupLevel are read
  // only at creation, so changing these options later does not alter an existing registry. The
  // server keeps ownership of the returned pointer.
  std::lock_guard<std::mutex> g(FRegistriesLock);
  if (!FConnections) {
    FConnections = MakeOwned<TvrnCacheQueueListConnections>(nullptr);
    FConnections->SetCacheSize(FOptimizations->Connections()->CacheSize);
    FConnections->SetGroupLevel(FOptimizations->Connections()->GroupLevel);
  }
  return FConnections.get();
}

TvrnQueueListChannels* TvrnWSComponent_Server::ChannelRegistry() {
  std::lock_guard<std::mutex> g(FRegistriesLock);
  if (!FChannels) FChannels = MakeOwned<TvrnQueueListChannels>();
  return FChannels.get();
}

// SetConnection also sets the item's ID to the Guid, which RemoveFromChannel and HandleDisconnect
// later use to find it. If AddItem refuses the item, it is freed here; once accepted it belongs to
// the queue, hence the release.
bool TvrnWSComponent_Server::AddToChannel(const TvrnWSConnectionPtr& aConnection, const std::string& aChannel) {
  if (!aConnection) return false;
  TOwned<TvrnQueueItemChannel> item = MakeOwned<TvrnQueueItemChannel>();
  item->Queue = aChannel;
  item->SetConnection(aConnection);
  if (!ChannelRegistry()->AddItem(item.get())) return false;
  item.release();
  return true;
}

bool TvrnWSComponent_Server::RemoveFromChannel(const TvrnWSConnectionPtr& aConnection, const std::string& aChannel) {
  if (!aConnection) return false;
  return ChannelRegistry()->DeleteItem(aChannel, aConnection->Guid());
}

// The text is stored on the connection before routing, so a handler can also read it from there.
// An Exception thrown on the way is reported for this connection and does not reach the caller.
void TvrnWSComponent_Server::OnServerMessageEvent(TvrnWSConnection* aConnection, const std::string& aText) {
  if (IsDestroying()) return;
  try {
    aConnection->SetMsgReceived(aText);
    HandleMessage(SharedConnection(aConnection), aText);
  } catch (Exception& e) {
    DoError(SharedConnection(aConnection), e.Message());
  }
}

void TvrnWSComponent_Server::OnServerBinaryEvent(TvrnWSConnection* aConnection, TMemoryStream& aData) {
  if (IsDestroying()) return;
  try {
    TMemoryStream* received = aConnection->MsgBinaryReceived();
    // aData may be the connection's own buffer; clearing it then would destroy the message before
    // it was copied.
    if (received != &aData) {
      received->Clear();
      received->CopyFrom(&aData, 0);
      // Rewound so that the handler reads from the first byte, not from where the copy ended.
      received->SetPosition(0);
    }
    HandleBinary(SharedConnection(aConnection));
  } catch (Exception& e) {
    DoError(SharedConnection(aConnection), e.Message());
  }
}

void TvrnWSComponent_Server::OnServerFragmentedEvent(TvrnWSConnection* aConnection, TMemoryStream& aData,
                                                    TOpcode aOpCode, bool aContinuation) {
  if (IsDestroying()) return;
  try {
    HandleFragmented(SharedConnection(aConnection), aData, aOpCode, aContinuation);
  } catch (Exception& e) {
    DoError(SharedConnection(aConnection), e.Message());
  }
}

void TvrnWSComponent_Server::OnServerUpdateEvent(TvrnWSConnection* aConnection, Integer aType) {
  if (aType != cvrnUpdateEnabled || IsDestroying()) return;
  // A connection using a specification that is switched off is dropped before the application
  // hears of it.
  if ((aConnection->Specification == spRFC6455 && !Specifications()->RFC6455) ||
      (aConnection->Specification == spHixie76 && !Specifications()->Drafts()->Hixie76))
    aConnection->Disconnect();
  // The state is read after the refusal above, so a connection closed there raises no connect
  // event.
  if (aConnection->Enabled() && !aConnection->Disconnected() && !aConnection->Internal)
    HandleConnect(SharedConnection(aConnection));
}

// Entered is initialised before FServer, so the lambda must use the aServer parameter and not the
// member.
TvrnWSComponent_Server::TTimerHandlerUse::TTimerHandlerUse(TvrnWSComponent_Server& aServer)
    : Entered([&] {
        std::lock_guard<std::mutex> g(aServer.FTimerHandlersLock);
        ++aServer.FTimerHandlers;
        // Counted in first, so the server's end either sees this handler or the handler sees it.
        return !aServer.IsDestroying();
      }()),
      FServer(aServer) {}

TvrnWSComponent_Server::TTimerHandlerUse::~TTimerHandlerUse() {
  std::lock_guard<std::mutex> g(FServer.FTimerHandlersLock);
  // Notified while the lock is held, so the waiting thread cannot go on to destroy the condition
  // variable before this call is done with it.
  if (--FServer.FTimerHandlers == 0) FServer.FTimerHandlersIdle.notify_all();
}

// Returns at once when the count is zero. Calling it from inside a counted handler would block
// forever, since that handler's own count never drops.
void TvrnWSComponent_Server::WaitForTimerHandlers() {
  std::unique_lock<std::mutex> lock(FTimerHandlersLock);
  FTimerHandlersIdle.wait(lock, [this] { return FTimerHandlers == 0; });
}

void TvrnWSComponent_Server::OnHeartBeatTimeoutExceptionEvent(TObject*, Exception& E) {
  HandleComponentException(E.Message(), &E);
}

void TvrnWSComponent_Server::OnHeartBeatExceptionEvent(TObject*, Exception& E) {
  HandleComponentException(E.Message(), &E);
}

void TvrnWSComponent_Server::OnWatchDogExceptionEvent(TObject*, Exception& E) {
  HandleComponentException(E.Message(), &E);
}

// The lambdas capture a raw this, so the component must outlive any event these connections still
// raise. They call virtual methods, so a subclass's override takes effect.
void TvrnWSComponent_Server::BindServerConnectionEvents(TvrnWSConnection& aConnection) {
  aConnection.OnMessage = [this](TvrnWSConnection* c, const std::string& t) { OnServerMessageEvent(c, t); };
  aConnection.OnBinary = [this](TvrnWSConnection* c, TMemoryStream& d) { OnServerBinaryEvent(c, d); };
  aConnection.OnFragmented = [this](TvrnWSConnection* c, TMemoryStream& d, TOpcode o, bool f) {
    OnServerFragmentedEvent(c, d, o, f);
  };
  aConnection.OnUpdate = [this](TvrnWSConnection* c, Integer t) { OnServerUpdateEvent(c, t); };
}

void TvrnWSComponent_Server::HandleConnect(const TvrnWSConnectionPtr& Connection) {
  // Registered before the base class handles the connect, so a connect handler can already find
  // the connection by Guid.
  if (!IsDestroying() && Connection && FOptimizations->Connections()->Enabled) {
    TOwned<TvrnQueueItemConnection> item = MakeOwned<TvrnQueueItemConnection>();
    item->SetConnection(Connection);
    ConnectionRegistry()->AddItem(item.get());
    item.release();
  }
  TvrnWSComponent::HandleConnect(Connection);
}

void TvrnWSComponent_Server::HandleDisconnect(const TvrnWSConnectionPtr& Connection) {
  if (!IsDestroying() && Connection) {
    // Memberships and the registry entry go before the base class handles the disconnect, so by
    // then the Guid no longer resolves through the registry.
    std::string guid = Connection->Guid();
    if (FOptimizations->Channels()->Enabled) ChannelRegistry()->DeleteItem(guid);
    if (FOptimizations->Connections()->Enabled) ConnectionRegistry()->DeleteItem(guid);
  }
  TvrnWSComponent::HandleDisconnect(Connection);
}

// Without a handler the unknown subprotocol is refused.
bool TvrnWSComponent_Server::DoUnknownProtocolEvent(const TvrnWSConnectionPtr& Connection) {
  bool accept = false;
  if (OnUnknownProtocol) OnUnknownProtocol(Connection.get(), accept);
  return accept;
}

// -- Parked connections ----------------------------------------------------------------------------

void TvrnWSComponent_Server::FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection) {
  TvrnWSConnectionPtr connection = std::dynamic_pointer_cast<TvrnWSConnection>(aConnection);
  // An ended connection keeps only what late callers may still touch.
  if (connection) connection->ReleaseBuffers();
  // Parking applies only to a TvrnWSConnection and only while the option is on; anything else goes
  // straight to the base class.
  if (!connection || !FOptimizations->ConnectionsFree()->Enabled) {
    TvrnWSComponent::FreeConnection(std::move(aConnection));
    return;
  }
  std::lock_guard<std::mutex> g(FParkedLock);
  // A connection freed twice is parked once, so it is also let go once.
  if (!Contains(FParked, connection)) FParked.push_back(connection);
}

int TvrnWSComponent_Server::ParkedCount() {
  std::lock_guard<std::mutex> g(FParkedLock);
  return static_cast<int>(FParked.size());
}

void TvrnWSComponent_Server::ReleaseParked(std::vector<TvrnWSConnectionPtr>& aConnections) {
  // The qualified call bypasses this class's FreeConnection, which would park the connection
  // again.
  for (TvrnWSConnectionPtr& connection : aConnections) TvrnSocketComponent_Base::FreeConnection(connection);
  aConnections.clear();
}

void TvrnWSComponent_Server::ReleaseAllParked() {
  std::vector<TvrnWSConnectionPtr> parked;
  {
    std::lock_guard<std::mutex> g(FParkedLock);
    // Swapping empties the list in one step, so connections are let go without holding FParkedLock
    // and others can be parked meanwhile.
    parked.swap(FParked);
  }
  ReleaseParked(parked);
}

// Can be called repeatedly: an existing timer is kept and only switched back on. The interval is
// set at creation, 60 giving 60000 ms, so a changed option needs a new timer.
void TvrnWSComponent_Server::StartConnectionsFree() {
  TvrnWSConnectionsFree_Options* options = FOptimizations->ConnectionsFree();
  if (!options->Enabled) return;
  std::lock_guard<std::mutex> g(FTimersLock);
  if (!FConnectionsFreeTimer) {
    FConnectionsFreeTimer = NewTimer(
        "ConnectionsFree", [this](TObject* s) { OnConnectionsFreeEvent(s); },
        [this](TObject* s, Exception& e) { OnConnectionsFreeExceptionEvent(s, e); });
    FConnectionsFreeTimer->SetInterval(SecondsToMs(options->Interval));
  }
  if (!FConnectionsFreeTimer->Enabled()) FConnectionsFreeTimer->SetEnabled(true);
}

void TvrnWSComponent_Server::StopConnectionsFree() {
  TvrnTimer* timer;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    // Without a running timer nothing is released here; parked connections then stay until a later
    // tick or the destructor.
    if (!FConnectionsFreeTimer || !FConnectionsFreeTimer->Enabled()) return;
    FConnectionsFreeTimer->SetEnabled(false);
    timer = std::exchange(FConnectionsFreeTimer, nullptr);
  }
  TerminateAndFreeThread(timer);
  ReleaseAllParked();
}

// With an interval of 60, a connection parked just after a tick stays for almost a minute, while
// one parked just before it goes almost at once.
void TvrnWSComponent_Server::OnConnectionsFreeEvent(TObject* Sender) {
  (void)Sender;
  // Every connection parked since the previous tick, however recently.
  ReleaseAllParked();
}

void TvrnWSComponent_Server::OnConnectionsFreeExceptionEvent(TObject* Sender, Exception& E) {
  (void)Sender;
  HandleComponentException(E.Message(), &E);
}

// ---------------------------------------------------------------------------------------------
// TvrnWSComponent_Client, TvrnWSComponent_WSClient
// ---------------------------------------------------------------------------------------------

TvrnWSComponent_Client::TvrnWSComponent_Client(TComponent* AOwner)
    : TvrnWSComponent(AOwner), FWatchDog(MakeOwned<TvrnWSWatchDogClient_Options>()) {
  FWatchDog->Enabled = false;
  FWatchDog->Interval = 10;
  // Zero means no limit: TvrnWSAPI_client::HandleDisconnect then starts the watchdog whatever the
  // number of attempts so far.
  FWatchDog->Attempts = 0;
  FreeConnectionOnDestroy.store(NotifyEvents() == neNoSync);
}

TvrnWSComponent_Client::~TvrnWSComponent_Client() {
  TvrnWSConnectionPtr delayed;
  {
    std::lock_guard<std::mutex> g(FDelayedLock);
    delayed.swap(FDelayedConnection);
  }
  // The qualified call is needed because this class's own FreeConnection could store the
  // connection in FDelayedConnection again.
  if (delayed) TvrnSocketComponent_Base::FreeConnection(delayed);
}

// Returns a shared reference, so the caller's copy stays valid even if the next close replaces the
// held connection.
TvrnWSConnectionPtr TvrnWSComponent_Client::DelayedConnection() {
  std::lock_guard<std::mutex> g(FDelayedLock);
  return FDelayedConnection;
}

void TvrnWSComponent_Client::SetNotifyEvents(TwsNotifyEvent aValue) {
  TvrnWSComponent::SetNotifyEvents(aValue);
  // This overwrites any value the application gave FreeConnectionOnDestroy, so a custom value must
  // be set after NotifyEvents.
  FreeConnectionOnDestroy.store(aValue == neNoSync);
}

// When A closes it is held; when B closes, B takes its place and A is let go. If the flag is
// switched off later, a connection already held stays until the destructor.
void TvrnWSComponent_Client::FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection) {
  TvrnWSConnectionPtr connection = std::dynamic_pointer_cast<TvrnWSConnection>(aConnection);
  if (!FreeConnectionOnDestroy.load() || !connection) {
    TvrnWSComponent::FreeConnection(std::move(aConnection));
    return;
  }
  TvrnWSConnectionPtr previous;
  {
    std::lock_guard<std::mutex> g(FDelayedLock);
    // The same connection closing again must not push itself out and be released while still held.
    if (FDelayedConnection == connection) return;
    previous = std::exchange(FDelayedConnection, connection);
  }
  if (previous) TvrnWSComponent::FreeConnection(previous);
}

void TvrnWSComponent_Client::DoConnectEvent(const TvrnWSConnectionPtr& Connection) {
  // Stopped before the event, so no reconnect attempt starts while the application handles the
  // connect. The attempt count is cleared only afterwards, so the handler can still read it.
  StopWatchDog();
  TvrnWSComponent::DoConnectEvent(Connection);
  SetWatchDogAttempts(0);
}

void TvrnWSComponent_Client::RegisterAPI(TvrnWSAPI* aObject) {
  if (!aObject) return;
  auto* api = dynamic_cast<TvrnWSAPI_client*>(aObject);
  if (!api) throw Exception(Format(RSAPINotSupported, {aObject->ClassName()}));
  auto* self = dynamic_cast<TvrnWSComponent_WSClient*>(this);
  // An unbound API takes a detour: SetClient stores this client and calls RegisterAPI again, and
  // that second call finds Client() equal to self and goes on to the registration below. Removing
  // either check would break the binding or recurse without end.
  if (self && api->Client() != self) {
    // Binding the API registers it back here.
    api->SetClient(self);
    return;
  }
  TvrnWSComponent::RegisterAPI(aObject);
  std::string url = api->URL();
  // An API with an empty URL leaves the client's own address as it is.
  if (!url.empty()) SetURL(url);
}

void TvrnWSComponent_Client::UnRegisterAPI(TvrnWSAPI* aObject) {
  // A null object passes this check and is left to the base class.
  if (aObject && !dynamic_cast<TvrnWSAPI_client*>(aObject))
    throw Exception(Format(RSAPINotSupported, {aObject->ClassName()}));
  TvrnWSComponent::UnRegisterAPI(aObject);
}

TvrnWSComponent_WSClient::TvrnWSComponent_WSClient(TComponent* AOwner)
    : TvrnWSComponent_Client(AOwner), FTLSOptions(MakeOwned<TvrnWSTLS_Options>()) {}

void TvrnWSComponent_WSClient::SetActive(bool aValue) {
  // Only true has an effect here; disconnecting is left to the concrete client.
  if (!aValue) return;
  auto* api = dynamic_cast<TvrnWSAPI_client*>(API());
  // A client that is already active is not prepared again.
  if (api && api->Client() && !api->Client()->Active()) api->DoBeforeConnect();
}

// ---------------------------------------------------------------------------------------------
// TvrnWSAPI_client
// ---------------------------------------------------------------------------------------------

void TvrnWSAPI_client::SetClient(TvrnWSComponent_WSClient* aValue) {
  TvrnWSComponent_WSClient* previous = FClient;
  // Binding to the same client is a no-op, which also ends any call that comes back through
  // RegisterAPI.
  if (previous == aValue) return;
  if (previous) {
    RemoveFreeNotification(previous);
    // The earlier client must not keep using an API that has moved on.
    if (previous->API() == this) previous->UnRegisterAPI(this);
  }
  // Must be set before RegisterAPI, which compares Client() with itself and would otherwise call
  // SetClient again.
  FClient = aValue;
  if (aValue) {
    FreeNotification(aValue);
    aValue->RegisterAPI(this);
  }
}

void TvrnWSAPI_client::Loaded() {
  // FClient is already set, so RegisterAPI skips the binding step and registers directly.
  if (FClient) FClient->RegisterAPI(this);
}

void TvrnWSAPI_client::Notification(TComponent* AComponent, TOperation Operation) {
  TvrnWSAPI::Notification(AComponent, Operation);
  // Drops the pointer when the client is removed, so the other methods see no client instead of a
  // dangling one.
  if (Operation == opRemove && AComponent && AComponent == FClient) FClient = nullptr;
}

void TvrnWSAPI_client::HandleConnect(const TvrnWSConnectionPtr& Connection) {
  // With RawMessages on, the client raises its own connect event, and DoConnectEvent there handles
  // the watchdog.
  if (!FClient || RawMessages) return;
  FClient->StopWatchDog();
  FClient->SetWatchDogAttempts(0);
  TvrnWSAPI::HandleConnect(Connection);
}

void TvrnWSAPI_client::HandleDisconnect(const TvrnWSConnectionPtr& Connection) {
  if (!FClient || RawMessages) return;
  // Both heartbeat timers stop before the watchdog may start, so they do not act on the closed
  // connection during reconnection.
  FClient->StopHeartBeatTimeout();
  FClient->StopHeartBeat();
  Integer attempts = FClient->WatchDog()->Attempts;
  // With a limit of 3, the watchdog starts after 2 attempts but not after 3; a limit of 0 always
  // starts it.
  if (attempts == 0 || attempts > FClient->WatchDogAttempts()) FClient->StartWatchDog();
  TvrnWSAPI::HandleDisconnect(Connection);
}

void TvrnWSAPI_client::FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection) {
  // Going through the client lets its delayed release apply, so the connection may outlive this
  // call.
  if (FClient) FClient->FreeConnection(std::move(aConnection));
  else TvrnWSAPI::FreeConnection(std::move(aConnection));
}

}  // namespace vrn
