// TvrnWSComponent: the common base of the WebSocket servers and the client. On top of event
// dispatch it keeps the endpoint alive (heartbeat pings, the heartbeat time-out that drops
// silent peers, the watchdog that restarts a stopped endpoint), routes the events of
// connections with a subprotocol to registered protocol objects and those of plain connections
// to a registered API object, sends a connection's queued messages and raises the handshake
// event. It owns its option groups and timers; protocol objects it created by name are its
// own, all others stay the application's.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/extensions.h"
#include "engine/options.h"
#include "engine/timer.h"
#include "engine/ws_component_base.h"
#include "engine/ws_protocol.h"

namespace vrn {

// The text reported when a peer has not answered the heartbeat in time.
extern const char* const RSHeartBeatTimeoutExceeded;

class TvrnWSComponent : public TvrnWSComponent_Base {
 public:
  explicit TvrnWSComponent(TComponent* AOwner = nullptr);
  ~TvrnWSComponent() override;
  VRN_CLASSNAME(TvrnWSComponent)

  // Ends the component's timers before anything else goes.
  void BeforeDestruction() override;

  // -- Option groups (the setters copy with Assign) --------------------------------------------

  TvrnWSSpecifications* Specifications() const { return FSpecifications.get(); }
  virtual void SetSpecifications(const TvrnWSSpecifications* aValue) { FSpecifications->Assign(aValue); }
  virtual TvrnWSLogFile* LogFile() const { return FLogFile.get(); }
  virtual void SetLogFile(const TvrnWSLogFile* aValue) { FLogFile->Assign(aValue); }
  TvrnWSHeartBeat_Options* HeartBeat() const { return FHeartBeat.get(); }
  virtual void SetHeartBeat(const TvrnWSHeartBeat_Options* aValue) { FHeartBeat->Assign(aValue); }
  TvrnTCPKeepAlive* TCPKeepAlive() const { return FTCPKeepAlive.get(); }
  void SetTCPKeepAlive(const TvrnTCPKeepAlive* aValue) { FTCPKeepAlive->Assign(aValue); }
  TvrnWSExtensions* Extensions() const { return FExtensions.get(); }
  virtual void SetExtensions(const TvrnWSExtensions* aValue) { FExtensions->Assign(aValue); }

  // Also hands the value to the timers that exist.
  void SetNotifyEvents(TwsNotifyEvent aValue) override;

  // The length, in milliseconds, of a second of the option groups' Interval and Timeout
  // values (1000). Tests shorten it so timers fire in milliseconds.
  Integer TimeUnitMs() const { return FTimeUnitMs.load(); }
  void SetTimeUnitMs(Integer aValue) { FTimeUnitMs.store(aValue); }

  // -- Subprotocol and API objects -------------------------------------------------------------

  // Whether a connection that negotiated aProtocol belongs to aObject (names compared without
  // case, also in the Guid + "." + name form; a comma list names several).
  virtual bool IsProtocol(const std::string& aProtocol, TvrnWSProtocol* aObject);
  // Registers aObject (not owned) with the component's NotifyEvents; returns its index.
  virtual Integer DoRegisterProtocol(TvrnWSProtocol* aObject);
  // Creates and registers an object of the component's own for aProtocol, with a copy of the
  // component's seven event handlers; returns it.
  virtual TvrnWSProtocol* DoRegisterProtocol(const std::string& aProtocol);
  // Takes aObject out (without freeing it) and returns it.
  virtual TvrnWSProtocol* DoUnRegisterProtocol(TvrnWSProtocol* aObject);
  // Takes out every object whose Protocol is exactly aProtocol; the component's own are freed
  // once no event routed to them is still running.
  virtual void DoUnRegisterProtocol(const std::string& aProtocol);
  // The registered protocol objects, in registration order.
  std::vector<TvrnWSProtocol*> ProtocolObjects();
  // Runs aUse with the first registered object (in registration order) that serves aProtocol,
  // kept alive meanwhile; false when none does.
  bool WithProtocolObject(const std::string& aProtocol, const std::function<void(TvrnWSProtocol&)>& aUse);

  // Keeps aObject (not owned) as the API object, replacing an earlier one.
  virtual void RegisterAPI(TvrnWSAPI* aObject);
  // Forgets the API object, whatever aObject is.
  virtual void UnRegisterAPI(TvrnWSAPI* aObject);
  TvrnWSAPI* API() const { return FAPI.load(); }

  // The subprotocols the component serves, as comma text ("broker.kelmoranet" first).
  std::string GetProtocolsCommaText();

  // -- Routing of the entry points -------------------------------------------------------------

  void HandleConnect(const TvrnWSConnectionPtr& Connection) override;
  void HandleDisconnect(const TvrnWSConnectionPtr& Connection) override;
  void HandleMessage(const TvrnWSConnectionPtr& Connection) override;
  void HandleMessage(const TvrnWSConnectionPtr& Connection, const std::string& aText) override;
  void HandleBinary(const TvrnWSConnectionPtr& Connection) override;
  void HandleFragmented(const TvrnWSConnectionPtr& Connection, TMemoryStream& Data, TOpcode OpCode,
                        bool Continuation) override;
  void HandleError(const TvrnWSConnectionPtr& Connection) override;
  void HandleException(const TvrnWSConnectionPtr& Connection) override;

  // -- Keep-alive ------------------------------------------------------------------------------

  // Starts the "HeartBeat" timer (HeartBeat.Enabled, Interval above 0); a timer that was
  // stopped stays stopped until FreeHeartBeatTimers.
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();
  // The "HeartBeatTimeout" timer (HeartBeat.Timeout of 1 or more).
  void StartHeartBeatTimeout();
  void StopHeartBeatTimeout();
  // Ends and frees both heartbeat timers; the next starts create new ones.
  void FreeHeartBeatTimers();
  // Creates (when there is none) and starts the "WatchDog" timer when the watchdog is enabled.
  virtual void StartWatchDog();
  // Ends and frees the watchdog timer; safe from the watchdog's own handler.
  virtual void StopWatchDog();
  virtual TvrnTCPWatchDog_Options* GetWatchDogOptions() = 0;
  // Watchdog firings since the last successful connect.
  Integer WatchDogAttempts() const { return FWatchDogAttempts.load(); }
  void SetWatchDogAttempts(Integer aValue) { FWatchDogAttempts.store(aValue); }
  // Set and read by the concrete servers and client around their restarts.
  std::atomic<bool> WatchDogEnabled{false};

  bool HeartBeatTimerExists();
  bool HeartBeatTimeoutTimerExists();
  bool WatchDogTimerExists();

  // Whether aConnection has left the heartbeat unanswered too long: with T = HeartBeat.Timeout
  // and I = HeartBeat.Interval, no pong within T of the last ping and either (I >= T) T since
  // the last ping or (T >= I) T since the first ping. Measured on the monotonic clock; a
  // connection never pinged has nothing to answer.
  bool HeartBeatTimedOut(TvrnWSConnection& aConnection);
  // For a connection speaking RFC 6455, Hixie-76, the Flash bridge or RFC 8441: on a time-out
  // reports "HeartBeat Timeout exceeded." through DoException (which drops the connection) and
  // returns true.
  bool CheckHeartBeatTimeout(const TvrnWSConnectionPtr& aConnection);

  // -- Queues and handshake --------------------------------------------------------------------

  // Sends the connection's queued messages, level 0 to 2, each in order (nothing while the
  // connection is not Enabled). On a failed send the messages taken out and not sent are
  // freed and the exception is raised.
  virtual void FlushQueues(const TvrnWSConnectionPtr& Connection);
  // Raises OnHandshake for the connection's reply headers: at once with neNoSync, else on the
  // main thread while the caller waits.
  virtual void HandleHandshake(const TvrnWSConnectionPtr& Connection);

  TvrnWSHandshakeEvent OnHandshake;

 protected:
  virtual void DoHandshakeEvent(const TvrnWSConnectionPtr& Connection, TStringList& Headers);

  // The timers' handlers; the concrete servers and client supply them. OnHeartBeatEvent sends
  // the heartbeat and calls StartHeartBeatTimeout; OnHeartBeatTimeoutEvent checks the
  // connections (CheckHeartBeatTimeout).
  virtual void OnHeartBeatTimeoutEvent(TObject* Sender) = 0;
  virtual void OnHeartBeatTimeoutExceptionEvent(TObject* Sender, Exception& E) = 0;
  virtual void OnHeartBeatEvent(TObject* Sender) = 0;
  virtual void OnHeartBeatExceptionEvent(TObject* Sender, Exception& E) = 0;
  // Counts the firing; stops the watchdog when Attempts (above 0) is reached. The concrete
  // servers and client restart first, then call this.
  virtual void OnWatchDogEvent(TObject* Sender);
  virtual void OnWatchDogExceptionEvent(TObject* Sender, Exception& E) = 0;

  // Ends and frees a timer on the component's way out, waiting for a handler that runs on the
  // timer's own thread (unlike TerminateAndFreeThread, which leaves it running).
  static void FreeTimerAndWait(TvrnTimer*& aTimer);
  // A stopped timer named aName with the component's NotifyEvents and the given handlers.
  TvrnTimer* NewTimer(const std::string& aName, TNotifyEvent aOnTimer, TvrnTimerOnException aOnException);
  // aSeconds of the option groups in milliseconds (see TimeUnitMs).
  Integer SecondsToMs(Integer aSeconds) const;

  // Component-level clean-up when a registered object goes.
  void Notification(TComponent* AComponent, TOperation Operation) override;

  std::mutex FTimersLock;  // the timer pointers of this class and its descendants

 private:
  struct TProtocolEntry;
  using TProtocolEntryPtr = std::shared_ptr<TProtocolEntry>;
  using TRoute = std::function<void(TvrnWSComponent_Base& aObject)>;
  // A connection with a subprotocol goes to every protocol object that serves it (true, also
  // when none does).
  bool RouteToProtocols(const TvrnWSConnectionPtr& aConnection, const TRoute& aRoute);
  // The same, or else to an API object that takes all events (RawMessages false).
  bool RouteToObjects(const TvrnWSConnectionPtr& aConnection, const TRoute& aRoute);
  std::vector<TProtocolEntryPtr> ProtocolSnapshot();
  TvrnWSProtocol* FirstMatching(const std::vector<TProtocolEntryPtr>& aEntries, const std::string& aProtocol);
  void FreeTimers();
  // Creates aTimer when there is none, sets its interval to aSeconds and starts it when that
  // is above 0 and it has not been started.
  void StartTimer(TvrnTimer*& aTimer, const std::string& aName, TNotifyEvent aOnTimer,
                  TvrnTimerOnException aOnException, Integer aSeconds);

  TOwned<TvrnWSSpecifications> FSpecifications;
  TOwned<TvrnWSLogFile> FLogFile;
  TOwned<TvrnWSHeartBeat_Options> FHeartBeat;
  TOwned<TvrnTCPKeepAlive> FTCPKeepAlive;
  TOwned<TvrnWSExtensions> FExtensions;

  TvrnTimer* FHeartBeatTimer = nullptr;
  TvrnTimer* FHeartBeatTimeoutTimer = nullptr;
  TvrnTimer* FWatchDogTimer = nullptr;
  std::atomic<Integer> FWatchDogAttempts{0};
  std::atomic<Integer> FTimeUnitMs{1000};

  // Routing takes a snapshot, so registering and unregistering never races a connection
  // thread, and an object the component frees stays alive while an event routed to it runs.
  std::mutex FProtocolsLock;
  std::vector<TProtocolEntryPtr> FProtocols;
  std::atomic<TvrnWSAPI*> FAPI{nullptr};
};

}  // namespace vrn
