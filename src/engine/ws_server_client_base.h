// The abstract bases between TvrnWSComponent and the concrete servers and client.
//
// - TvrnWSComponent_Server: keeps a registry of live connections by Guid and of channel
//   memberships, parks closed connections and lets them go on a timer, owns the server's
//   watchdog settings and asks the application about unknown subprotocols.
// - TvrnWSComponent_Client: owns the client's watchdog settings, keeps the last closed
//   connection alive until the next one closes, and accepts only client-side API objects.
// - TvrnWSComponent_WSClient: the client's address and TLS settings and Active.
// - TvrnWSAPI_client: an API object bound to one client; it takes part in the client's
//   keep-alive and reconnection. Owned by the application.
//
// Registries and the parked list hold connections by shared (or weak) reference, never by raw
// pointer: an entry never reaches a connection that has gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/queues.h"
#include "engine/ws_component.h"

namespace vrn {

// Asked when a client requests a subprotocol the server does not serve.
using TvrnWSUnknownProtocolEvent = std::function<void(TvrnWSConnection* Connection, bool& Accept)>;

// A queue item that refers to a connection without keeping it alive; setting a connection
// also sets ID to its Guid.
template <class Base>
class TvrnConnectionItem : public Base {
 public:
  TvrnWSConnectionPtr Connection() const { return FConnection.lock(); }
  void SetConnection(const TvrnWSConnectionPtr& aValue) {
    FConnection = aValue;
    if (aValue) this->ID = aValue->Guid();
  }

 private:
  std::weak_ptr<TvrnWSConnection> FConnection;
};

// A live connection in the registry; ID is its Guid.
class TvrnQueueItemConnection : public TvrnConnectionItem<TvrnQueueItemBase> {
 public:
  VRN_CLASSNAME(TvrnQueueItemConnection)
};

// The registry of live connections, bucketed by the first GroupLevel characters of the Guid.
class TvrnCacheQueueListConnections : public TvrnCacheQueueList {
 public:
  using TvrnCacheQueueList::TvrnCacheQueueList;
  VRN_CLASSNAME(TvrnCacheQueueListConnections)
  // The connection registered under aGuid, or nullptr.
  TvrnWSConnectionPtr GetConnection(const std::string& aGuid);
};

// One connection's membership of a channel: Queue is the channel, ID the connection's Guid.
class TvrnQueueItemChannel : public TvrnConnectionItem<TvrnQueueNameItemBase> {
 public:
  VRN_CLASSNAME(TvrnQueueItemChannel)
};

// One named queue per channel.
class TvrnQueueListChannels : public TvrnQueueNameListBase {
 public:
  VRN_CLASSNAME(TvrnQueueListChannels)
  // Appends the names of the channels, from the last to the first, whose queue holds aID.
  void GetChannels(const std::string& aID, std::vector<std::string>& aList);
  // Appends the live connections of aChannel, from the last member to the first; nothing for a
  // channel nobody joined, which is not created (the name may come from a peer).
  void GetConnections(const std::string& aChannel, std::vector<TvrnWSConnectionPtr>& aList);
};

class TvrnWSComponent_Server : public TvrnWSComponent {
 public:
  explicit TvrnWSComponent_Server(TComponent* AOwner = nullptr);
  ~TvrnWSComponent_Server() override;
  VRN_CLASSNAME(TvrnWSComponent_Server)

  void BeforeDestruction() override;

  // -- Sending (the concrete servers) ----------------------------------------------------------

  // A text to every connection that matches the channel, subprotocol and the exclude and
  // include lists of Guids.
  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                         const std::string& Exclude, const std::string& Include) = 0;
  virtual void Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                         const std::string& Exclude, const std::string& Include, Integer aSize,
                         TwsStreaming aStreaming) = 0;
  // To one connection by Guid; false when there is none.
  virtual bool WriteData(const std::string& aGuid, const std::string& aMessage) = 0;
  virtual bool WriteData(const std::string& aGuid, TStream* aStream, Integer aSize, TwsStreaming aStreaming) = 0;

  // -- Parked connections ----------------------------------------------------------------------

  // Starts the "ConnectionsFree" timer (Optimizations.ConnectionsFree.Enabled).
  virtual void StartConnectionsFree();
  // When the timer exists and runs: ends it and lets every parked connection go.
  virtual void StopConnectionsFree();
  // Connections parked since the last tick.
  int ParkedCount();

  // -- Registries (created on first use) -------------------------------------------------------

  TvrnCacheQueueListConnections* ConnectionRegistry();
  TvrnQueueListChannels* ChannelRegistry();
  // Adds aConnection to aChannel's members; false when it is a member already.
  bool AddToChannel(const TvrnWSConnectionPtr& aConnection, const std::string& aChannel);
  // Removes aConnection from aChannel; false when there is no such channel.
  bool RemoveFromChannel(const TvrnWSConnectionPtr& aConnection, const std::string& aChannel);

  // The list of live connections (the transport's), locked until UnLockList.
  virtual TList<TObject*>* LockList() = 0;
  virtual void UnLockList() = 0;

  // -- Options and events ----------------------------------------------------------------------

  TvrnWSOptimization_Options* Optimizations() const { return FOptimizations.get(); }
  void SetOptimizations(const TvrnWSOptimization_Options* aValue) { FOptimizations->Assign(aValue); }
  TvrnWSWatchDogServer_Options* WatchDog() const { return FWatchDog.get(); }
  virtual void SetWatchDog(const TvrnWSWatchDogServer_Options* aValue) { FWatchDog->Assign(aValue); }
  TvrnTCPWatchDog_Options* GetWatchDogOptions() override { return FWatchDog.get(); }

  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  // Parks the connection (Optimizations.ConnectionsFree.Enabled) instead of letting it go.
  void FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection) override;
  void HandleConnect(const TvrnWSConnectionPtr& Connection) override;
  void HandleDisconnect(const TvrnWSConnectionPtr& Connection) override;

  void RegisterProtocol(TvrnWSProtocol* aObject) { DoRegisterProtocol(aObject); }
  TvrnWSProtocol* RegisterProtocol(const std::string& aProtocol) { return DoRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(TvrnWSProtocol* aObject) { DoUnRegisterProtocol(aObject); }
  void UnRegisterProtocol(const std::string& aProtocol) { DoUnRegisterProtocol(aProtocol); }

  // Accept starts false; OnUnknownProtocol may set it.
  virtual bool DoUnknownProtocolEvent(const TvrnWSConnectionPtr& Connection);
  TvrnWSUnknownProtocolEvent OnUnknownProtocol;

 protected:
  // The handlers a server installs on each of its connections (BindServerConnectionEvents):
  // a received text or binary message and a fragment go to the component's routing (an
  // exception of the application's handler is reported for the connection through DoError);
  // the update with aType 1 (the connection became enabled) refuses a specification that is
  // switched off, then raises the connect event (not for an internal connection).
  virtual void OnServerMessageEvent(TvrnWSConnection* aConnection, const std::string& aText);
  virtual void OnServerBinaryEvent(TvrnWSConnection* aConnection, TMemoryStream& aData);
  virtual void OnServerFragmentedEvent(TvrnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                                       bool aContinuation);
  virtual void OnServerUpdateEvent(TvrnWSConnection* aConnection, Integer aType);
  // Points aConnection's OnMessage, OnBinary, OnFragmented and OnUpdate at the four above.
  void BindServerConnectionEvents(TvrnWSConnection& aConnection);

  // Counts a server's timer handler in for a scope (Entered false when the component has begun
  // to go: the handler then does nothing) and out again. A handler whose timer was stopped while
  // it ran (a stopped timer frees itself later) is still waited for by WaitForTimerHandlers,
  // which the server calls on its way out after stopping its timers.
  class TTimerHandlerUse {
   public:
    explicit TTimerHandlerUse(TvrnWSComponent_Server& aServer);
    ~TTimerHandlerUse();
    TTimerHandlerUse(const TTimerHandlerUse&) = delete;
    TTimerHandlerUse& operator=(const TTimerHandlerUse&) = delete;
    const bool Entered;

   private:
    TvrnWSComponent_Server& FServer;
  };
  void WaitForTimerHandlers();
  // A server's timers report their failures as exceptions of the component.
  void OnHeartBeatTimeoutExceptionEvent(TObject* Sender, Exception& E) override;
  void OnHeartBeatExceptionEvent(TObject* Sender, Exception& E) override;
  void OnWatchDogExceptionEvent(TObject* Sender, Exception& E) override;

  // A tick of the "ConnectionsFree" timer: lets go of every connection parked since the
  // previous tick, however recently (a parked connection has given back its buffers already;
  // late callers hold it by their own references).
  virtual void OnConnectionsFreeEvent(TObject* Sender);
  virtual void OnConnectionsFreeExceptionEvent(TObject* Sender, Exception& E);

 private:
  void ReleaseParked(std::vector<TvrnWSConnectionPtr>& aConnections);
  // Lets go of every parked connection.
  void ReleaseAllParked();
  void StopConnectionsFreeTimer();

  TOwned<TvrnWSOptimization_Options> FOptimizations;
  TOwned<TvrnWSWatchDogServer_Options> FWatchDog;
  std::mutex FRegistriesLock;  // creation of the registries
  TOwned<TvrnCacheQueueListConnections> FConnections;
  TOwned<TvrnQueueListChannels> FChannels;
  TvrnTimer* FConnectionsFreeTimer = nullptr;  // under FTimersLock
  std::mutex FTimerHandlersLock;
  std::condition_variable FTimerHandlersIdle;
  int FTimerHandlers = 0;
  // Parked since the last tick.
  std::mutex FParkedLock;
  std::vector<TvrnWSConnectionPtr> FParked;
};

class TvrnWSAPI_client;

class TvrnWSComponent_Client : public TvrnWSComponent {
 public:
  explicit TvrnWSComponent_Client(TComponent* AOwner = nullptr);
  ~TvrnWSComponent_Client() override;
  VRN_CLASSNAME(TvrnWSComponent_Client)

  // Closed connections stay alive until the next one closes (set with NotifyEvents neNoSync,
  // when the disconnect event runs on the reading thread that still uses the connection).
  std::atomic<bool> FreeConnectionOnDestroy{true};
  // The closed connection kept alive, if any.
  TvrnWSConnectionPtr DelayedConnection();

  TvrnWSWatchDogClient_Options* WatchDog() const { return FWatchDog.get(); }
  virtual void SetWatchDog(const TvrnWSWatchDogClient_Options* aValue) { FWatchDog->Assign(aValue); }
  TvrnTCPWatchDog_Options* GetWatchDogOptions() override { return FWatchDog.get(); }

  virtual void WriteData(const std::string& aText, Integer aSize, TwsStreaming aStreaming) = 0;
  virtual void WriteData(TStream* aStream, Integer aSize, TwsStreaming aStreaming) = 0;
  virtual std::string WriteAndWaitData(const std::string& aText, Integer aTimeOut) = 0;
  // Sets the URL the client opens (the concrete client parses it).
  virtual void SetURL(const std::string& aValue) = 0;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection) override;
  // Raise "Error API: %s not supported." for an object that is not a TvrnWSAPI_client.
  void RegisterAPI(TvrnWSAPI* aObject) override;
  void UnRegisterAPI(TvrnWSAPI* aObject) override;

  void RegisterProtocol(TvrnWSProtocol* aObject) { DoRegisterProtocol(aObject); }
  TvrnWSProtocol* RegisterProtocol(const std::string& aProtocol) { return DoRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(TvrnWSProtocol* aObject) { DoUnRegisterProtocol(aObject); }
  void UnRegisterProtocol(const std::string& aProtocol) { DoUnRegisterProtocol(aProtocol); }

 protected:
  // Stops the watchdog, raises the event and clears the watchdog attempts.
  void DoConnectEvent(const TvrnWSConnectionPtr& Connection) override;

 private:
  TOwned<TvrnWSWatchDogClient_Options> FWatchDog;
  std::mutex FDelayedLock;
  TvrnWSConnectionPtr FDelayedConnection;
};

class TvrnWSComponent_WSClient : public TvrnWSComponent_Client {
 public:
  explicit TvrnWSComponent_WSClient(TComponent* AOwner = nullptr);
  VRN_CLASSNAME(TvrnWSComponent_WSClient)

  std::string Host;
  Integer Port = 0;
  bool TLS = false;
  TvrnWSTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  virtual void SetTLSOptions(const TvrnWSTLS_Options* aValue) { FTLSOptions->Assign(aValue); }

  virtual bool Active() = 0;
  // True first lets a registered client API prepare (DoBeforeConnect); the concrete client
  // calls this and then connects.
  virtual void SetActive(bool aValue);

 private:
  TOwned<TvrnWSTLS_Options> FTLSOptions;
};

class TvrnWSAPI_client : public TvrnWSAPI {
 public:
  explicit TvrnWSAPI_client(TComponent* AOwner = nullptr) : TvrnWSAPI(AOwner) {}
  VRN_CLASSNAME(TvrnWSAPI_client)

  TvrnWSComponent_WSClient* Client() const { return FClient; }
  // Binds the API to aValue (registering it there) and unbinds it from the client it had.
  virtual void SetClient(TvrnWSComponent_WSClient* aValue);
  // The URL the API wants its client to open; empty here.
  virtual std::string URL() { return {}; }
  // Just before the bound client connects.
  virtual void DoBeforeConnect() {}
  // The API's own keep-alive at the client's heartbeat; true when sent (the client then does
  // not ping).
  virtual bool DoHeartBeat() { return false; }
  // After the component's settings were read: registers on Client.
  virtual void Loaded();

  void HandleConnect(const TvrnWSConnectionPtr& Connection) override;
  void HandleDisconnect(const TvrnWSConnectionPtr& Connection) override;
  // Closed connections are let go of through the client (its delayed free).
  void FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection) override;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TvrnWSComponent_WSClient* FClient = nullptr;
};

}  // namespace vrn
