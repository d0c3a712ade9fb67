// TvrnWSClient (published as TvrnWebSocketClient): one WebSocket connection from the program to
// a server, or with a "tcp" URL a plain TCP peer, over a TvrnWSCustomClient whose read thread
// polls the socket. Connecting runs on the calling thread (TCP connect, then the upgrade request
// in the TCP client's connected event); the reply and every frame are read on the read thread,
// where the message, connect and disconnect events run with NotifyEvents neNoSync. Heartbeat
// pings, the heartbeat time-out and the reconnecting watchdog run on timer threads; Start and
// Stop connect and disconnect on short-lived threads (TClientThread).
//
// Ownership: the component owns its option groups, timers, traffic intercepts and TCP client
// (a fresh one at every connect, which owns its proxy objects). A TCP client whose read thread
// is still inside an event when the component lets go of it is kept until that thread has
// ended: a connect never frees it under the running thread, and the component's end waits for
// it (from that very thread it is left to free itself). The connection is held by shared_ptr;
// it is unbound from its TCP client before the client goes. Start/stop threads reach the
// component through a shared link that the component clears (waiting for a running one) when
// it goes.
//
// Locks, in order: the component's main lock (EnterCS: held by Active's reader and writer, the
// start/stop threads and whatever uses the TCP client from outside its read thread), the TCP
// client's lock, the connection's locks. The application's handlers never run under a
// connection's lock: a disconnect noticed inside the close sequence is reported after it.
//
// TLS (TLS on, a wss or tcps URL) runs through a handler that each TCP client owns: OpenSSL's, or
// with TLSOptions.IOHandler iohSChannel the SChannel one (tls/schannel_io_handler.h). With
// TLSOptions.VerifyCertificate the server's certificate must verify and name Host.
//
// Authentication: credentials in the path, a one-time session obtained over HTTP first, HTTP
// Basic, or a bearer token, given or obtained from a token component (a JWT client, which
// answers while the connect runs, or an OAuth client, whose token arrives later on a thread of
// its own and starts the TCP connect then; its errors reach OnException). With
// LoadBalancer.Enabled the connect first asks the balancer which server to use
// (load_balancer_lookup.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_connection.h"
#include "client/client_options.h"
#include "client/http_client_wrapper.h"
#include "client/tcp_client.h"
#include "engine/ws_client_net.h"
#include "engine/ws_log.h"
#include "tls/ssl_io_handler.h"
#include "transport/io/throttle.h"

namespace vrn {


class TvrnWSClient;

// Handled true keeps the client from pinging (OnBeforeHeartBeat) or reconnecting
// (OnBeforeWatchDog).
using TvrnWSBeforeHeartBeatEvent = std::function<void(TObject* Sender, TvrnWSConnection* Connection, bool& Handled)>;
using TvrnWSBeforeWatchDogEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TvrnWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;
// A handler the application supplies for aType (left nil: the client makes its own).
using TvrnWSClientOnSSLGetHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aSSLHandler)>;
using TvrnWSClientOnSSLAfterCreateHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase* aSSLHandler)>;
using TvrnWSOnSSLVerifyPeer = std::function<void(TObject* Sender, TIdX509* Certificate, bool AOk, Integer ADepth,
                                                 Integer AError, bool& Accept)>;

// What a start/stop thread holds instead of the client: the client clears it when it goes.
struct TvrnWSClientLink {
  std::recursive_mutex Lock;
  TvrnWSClient* Client = nullptr;
};

// Sets the client's Active (true for "start", false for "stop") under its main lock, then
// frees itself. Runs as soon as it is made.
class TClientThread : public TThread {
 public:
  TClientThread(const std::string& aMethod, TvrnWSClient* aClient);
  VRN_CLASSNAME(TClientThread)

  static void Start(TvrnWSClient* aClient);
  static void Stop(TvrnWSClient* aClient);

 protected:
  void Execute() override;

 private:
  std::string FMethod;
  std::shared_ptr<TvrnWSClientLink> FLink;
};

class TvrnWSClient : public TvrnWSComponent_Client_Net, private IvrnWSReadSink {
 public:
  explicit TvrnWSClient(TComponent* AOwner = nullptr);
  ~TvrnWSClient() override;
  VRN_CLASSNAME(TvrnWSClient)

  // Closes (a close frame with CleanDisconnect), ends the timers, waits for a running start/
  // stop thread and for the read threads, and lets go of the TCP clients. No event is raised.
  void BeforeDestruction() override;
  // Final and inline: the read thread asks it several times per message. FGoing is set before
  // anything else the end does (the inherited flag only after it), and by the destructor.
  bool IsDestroying() const final { return FGoing.load(std::memory_order_acquire); }

  // -- Connecting --------------------------------------------------------------------------------

  // Whether the TCP client is connected.
  bool Active() override;
  // true: the connect sequence on the calling thread, unless the TCP client is connected;
  // false: the disconnect sequence. Failures go to OnException (see the .cpp); nothing raises.
  void SetActive(bool aValue) override;
  // Active := true, then waits until the handshake is done (true), the attempt ended or
  // aTimeout ms passed since the call (false); woken once the connect event has run. The
  // connect it starts takes no longer than aTimeout in all (nor than ConnectTimeout): an upgrade
  // still unanswered then makes it return false and is left to the caller (Disconnect ends it).
  // aTimeout <= 0: false at once.
  bool Connect(Integer aTimeout);
  // Active := false, then waits until no connection is left (true) or aTimeout ms passed.
  bool Disconnect(Integer aTimeout);
  // Connect or disconnect on a start/stop thread.
  void Start();
  void Stop();

  // "ws://host:port/path?query": Host, Port (80, or 443 for "wss" and "tcps"), TLS, the
  // specification (a "tcp" or "tcps" URL is plain TCP) and Options.Parameters. A port that is
  // no number raises EConvertError.
  void SetURL(const std::string& aValue) override;
  // The client never uses Hixie-76: reading turns it off.
  TvrnWSSpecifications* Specifications();

  // -- Settings (copied to each TCP client) -------------------------------------------------------

  // Above 0: the most a connect takes in all (ms), TCP connect, TLS handshake and the upgrade's
  // answer; one that runs out ends with "no answer from host:port within N ms" (OnException).
  Integer ConnectTimeout = 0;
  Integer ReadTimeout = -1;
  // Above 0: the socket's send time-out in ms.
  Integer WriteTimeout = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  bool UseNagle = false;
  Word BoundPortMin = 0;
  Word BoundPortMax = 0;
  Integer LingerState = -1;

  TvrnWSOptionsClient* Options() const { return FOptions.get(); }
  virtual void SetOptions(const TvrnWSOptionsClient* aValue) { FOptions->Assign(aValue); }
  TvrnWSProxy_Options* Proxy() const { return FProxy.get(); }
  virtual void SetProxy(const TvrnWSProxy_Options* aValue) { FProxy->Assign(aValue); }
  TvrnWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TvrnWSAuthenticationClient_Options* aValue) { FAuthentication->Assign(aValue); }
  TvrnWSLoadBalancerClient_Options* LoadBalancer() const { return FLoadBalancer.get(); }
  void SetLoadBalancer(const TvrnWSLoadBalancerClient_Options* aValue) { FLoadBalancer->Assign(aValue); }
  TvrnWSQueueOptions* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TvrnWSQueueOptions* aValue) { FQueueOptions->Assign(aValue); }

  // The live connection, or nullptr.
  TvrnWSConnectionClientPtr Connection();
  // The subprotocols offered: the registered protocol objects as comma text.
  virtual std::string Protocol() { return GetProtocolsCommaText(); }
  // The current TCP client (nullptr before the first connect); valid until the next connect or
  // the component's end. For diagnostics.
  TvrnWSCustomClient* TCPClient();

  // -- Messages -----------------------------------------------------------------------------------

  // To the live connection; nothing without one. Errors go to OnError (the connection is then
  // dropped).
  void WriteData(const std::string& aText, Integer aSize = 0, TwsStreaming aStreaming = stmNone) override;
  void WriteData(TStream* aStream, Integer aSize = 0, TwsStreaming aStreaming = stmNone) override;
  // The connection's WriteAndWaitData; empty without a connection.
  std::string WriteAndWaitData(const std::string& aText, Integer aTimeOut) override;
  // A ping with aText, or with the local time "yyyymmddhhnnsszzz" when empty; the second form
  // waits up to aTimeout ms for its pong. Without a connection nothing (false).
  void Ping(const std::string& aText = "");
  bool Ping(Integer aTimeout, const std::string& aText = "");

  // -- Events ---------------------------------------------------------------------------------------

  TNotifyEvent OnBeforeConnect;
  TvrnWSClientOnSSLGetHandler OnSSLGetHandler;
  TvrnWSClientOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TvrnWSOnSSLVerifyPeer OnSSLVerifyPeer;
  TvrnWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TvrnWSBeforeWatchDogEvent OnBeforeWatchDog;
  TvrnWSLoadBalancerErrorEvent OnLoadBalancerError;

 protected:
  // Stops the read thread: marks the connection to stop reading, terminates the thread and
  // waits for it, except when it is inside a read (given 10 ms, then left to finish; from the
  // read thread itself nothing waits). Nothing while destroying.
  virtual void TerminateReadThread();

  // -- Authentication and load balancer ----------------------------------------------------------

  // The HTTP client of the session login and the balancer lookup: the client's proxy and TLS
  // settings, 10 s to connect (ConnectTimeout when set) and to read.
  TOwned<TvrnIdHTTP> NewHTTPClient();
  // The one-time session login: an HTTP GET of GetAuthSessionURL (NewHTTPClient) read by
  // ReadAuthSessionResponse. An HTTP error or a server that cannot be reached raises, which
  // fails the connect.
  virtual bool RequestAuthSession();
  virtual std::string GetAuthSessionURL();
  virtual std::string GetAuthSessionBody() { return {}; }
  // Three or more lines: ID, Extensions and Protocols; true when the ID is not empty.
  virtual bool ReadAuthSessionResponse(TStringStream* aStream);
  // A token component's answer: with a token, the connect goes on; an empty one is an error.
  virtual void OnAuthTokenEvent(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data);
  virtual void OnAuthTokenErrorEvent(TObject* Sender, const std::string& Error, const std::string& ErrorDescription,
                                     const std::string& Data);
  // Host, Port and TLS from the balancer's answer to "GET /vrn@lb@client@get@binding" (its
  // failures go to OnLoadBalancerError), else from a random line of LoadBalancer.Servers (ten
  // tries; a port that is no number raises); false leaves them as they were.
  virtual bool GetLoadBalancerBinding();
  // TLS on: adds "h2" to the offered protocols for RFC 8441, makes the TLS handler
  // (CreateHandlerSSL) and installs it on the TCP client.
  virtual void UpdateHandlerSSL();
  // OnSSLGetHandler's handler, or one owned by the TCP client and set from TLSOptions (SChannel's
  // for iohSChannel, else OpenSSL's; then OnSSLAfterCreateHandler).
  virtual void CreateHandlerSSL(TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aHandler);
  virtual void OnSSLGetPasswordEvent(std::string& Password) { Password = TLSOptions()->Password; }
  // OnSSLVerifyPeer's verdict, starting from AOk.
  virtual bool OnSSLVerifyPeerEvent(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError);

  // -- Connection and TCP client events ----------------------------------------------------------

  virtual void OnClientConnectedEvent(TvrnWSCustomClient* aClient);
  virtual void OnClientStatusEvent(TvrnWSCustomClient* aClient, TIdStatus aStatus, const std::string& aText);
  virtual void OnClientDisconnectedEvent(TvrnWSCustomClient* aClient);
  virtual void OnClientEnabledEvent(TObject* Sender);
  virtual void OnClientBeforeDisconnectEvent(TObject* Sender);
  virtual void OnClientMessageEvent(TvrnWSConnection* aConnection, const std::string& aText);
  virtual void OnClientBinaryEvent(TvrnWSConnection* aConnection, TMemoryStream& aData);
  virtual void OnClientFragmentedEvent(TvrnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                                       bool aContinuation);
  virtual void OnClientHandshakeEvent(TvrnWSConnection* aConnection, TStringList& aHeaders);
  // The read thread's events: every pass, input waiting, a pass that raised.
  virtual void OnClientThread(TvrnWSCustomClient* aClient);
  virtual void OnClientRead(TvrnWSCustomClient* aClient);
  virtual void OnClientReadException(TvrnWSCustomClient* aClient, Exception& E);

  virtual void DoPing(const std::string& aText);
  virtual bool DoPingWait(Integer aTimeout, const std::string& aText);
  // What a connection whose upgrade found no answer within ConnectTimeout is ended with: "no
  // answer from host:port within N ms".
  virtual std::string UpgradeTimeOutText(const TvrnWSConnectionClientPtr& aConnection);

  // The connection is no longer the live one for the whole dispatch.
  void HandleDisconnect(const TvrnWSConnectionPtr& Connection) override;
  // Stops the heartbeat timers, raises OnDisconnect, then restarts the watchdog when armed.
  void DoDisconnectEvent(const TvrnWSConnectionPtr& Connection, Integer Code) override;

  void OnHeartBeatEvent(TObject* Sender) override;
  void OnHeartBeatExceptionEvent(TObject* Sender, Exception& E) override;
  void OnHeartBeatTimeoutEvent(TObject* Sender) override;
  void OnHeartBeatTimeoutExceptionEvent(TObject* Sender, Exception& E) override;
  void OnWatchDogEvent(TObject* Sender) override;
  void OnWatchDogExceptionEvent(TObject* Sender, Exception& E) override;

 private:
  friend class TClientThread;

  // The read sink of the TCP clients this component makes: OnClientThread and OnClientRead.
  void ReadPassStarts(TvrnWSCustomClient* aClient) override { OnClientThread(aClient); }
  void ReadInputWaits(TvrnWSCustomClient* aClient) override { OnClientRead(aClient); }

  void ConnectSequence();
  void DisconnectSequence();
  // The authentication step; false when the connect waits for a token.
  bool Authenticate();
  void SetUpProxy(TvrnWSCustomClient* aClient);
  // The TLS handlers of CreateHandlerSSL, set from TLSOptions and owned by the TCP client.
  TIdSSLIOHandlerSocketBase* NewSChannelHandler();
  TIdSSLIOHandlerSocketBase* NewOpenSSLHandler();
  TIdConnectionIntercept* ChooseIntercept();
  TvrnWSCustomClient* NewTCPClient();
  // Lets go of the current TCP client and of kept ones whose read threads have ended; aEnd
  // (the component's end) waits for every read thread but the calling one.
  void ReleaseTCPClients(bool aEnd);
  // A client let go of while one of its calls or read events is under way cannot be freed yet.
  static bool InUse(TvrnWSCustomClient* aClient);
  // At the component's end: frees aClient, waiting for its read thread (see the .cpp).
  static void LetGo(TvrnWSCustomClient* aClient);
  bool IsCurrentClient(const TvrnWSCustomClient* aClient) const { return FTCPClient.load() == aClient; }
  // Takes the live connection (the next taker gets nullptr).
  TvrnWSConnectionClientPtr TakeConnection();
  // After a write that failed on a thread other than the reader's (its error reported, the
  // connection dropped): the end of aConnection, when it is still the live one, is reported
  // here. The drop stops the read thread, which may have found the link gone in its wait for
  // data and left the report to the link check its stop now skips: nobody else reports it.
  void ReportDroppedAfterWrite(const TvrnWSConnectionClientPtr& aConnection);
  bool IsLiveConnection(const TObject* aConnection);
  // The watchdog restarts unless it is disarmed or its attempts are used up.
  void RestartWatchDog();
  // True when a registered protocol object (or, without a subprotocol, the API object) sent
  // the heartbeat itself.
  bool ProtocolHeartBeat(const TvrnWSConnectionClientPtr& aConnection);
  void StopReadThread();
  // OnClientThread's work once a queue is in use: kept out of the pass that has none, which
  // then sets up no frame for it.
  [[gnu::noinline]] void FlushReadThreadQueues(TvrnWSCustomClient* aClient);

  TOwned<TvrnWSOptionsClient> FOptions;
  TOwned<TvrnWSProxy_Options> FProxy;
  TOwned<TvrnWSAuthenticationClient_Options> FAuthentication;
  TOwned<TvrnWSLoadBalancerClient_Options> FLoadBalancer;
  TOwned<TvrnWSQueueOptions> FQueueOptions;
  TOwned<TvrnWSIdLogFileClient> FInterceptLogFile;
  TOwned<TIdInterceptThrottler> FInterceptThrottle;

  // The TLS handler of the current TCP client (owned by it unless OnSSLGetHandler gave it).
  TIdSSLIOHandlerSocketBase* FHandlerSSL = nullptr;
  // The TCP client (changed and used under the main lock; read without it only to compare).
  std::atomic<TvrnWSCustomClient*> FTCPClient{nullptr};
  // Clients let go of while still in use (with the connection made for each); freed once their
  // read threads have ended.
  struct TKeptClient {
    TvrnWSCustomClient* Client;
    std::weak_ptr<TvrnWSConnectionClient> Connection;
  };
  std::vector<TKeptClient> FKept;

  std::mutex FConnectionLock;
  TvrnWSConnectionClientPtr FWSConnection;
  // FWSConnection's object, stored under FConnectionLock with it: a read pass compares its own
  // connection with it instead of taking the lock.
  std::atomic<TvrnWSConnection_Net*> FLiveConnection{nullptr};
  void NoteLiveConnection() {
    FLiveConnection.store(FWSConnection.get(), std::memory_order_release);
    FStateChanged.SetEvent();
  }
  // Set when the connection comes, opens or goes, or a connect attempt ends: Connect and
  // Disconnect with a time-out wait on it instead of polling, so opening many connections one
  // after another does not cost a scheduler tick each.
  TEvent FStateChanged{false, false};
  // Waits for FStateChanged at most until aTimeout ms from aStart; false once that has passed.
  bool WaitForStateChange(Cardinal aStart, Integer aTimeout);
  // The connection a read pass of aClient serves: its own while it is still the component's.
  // aHeld: the connection the pass's wait found input on (nullptr: aClient's is looked up),
  // returned itself when it is the one served; anything else is returned in aOther.
  const TvrnWSConnectionPtr& ReaderConnection(TvrnWSCustomClient* aClient, const TvrnWSConnectionPtr* aHeld,
                                              TvrnWSConnectionPtr& aOther);
  // The connection made for the current TCP client (unbound before that client goes).
  std::weak_ptr<TvrnWSConnectionClient> FClientConnection;

  // When the current connect began (under the main lock), and when its upgrade must have been
  // answered (0: no limit, or answered): with ConnectTimeout above 0 the whole connect, TCP, TLS
  // and upgrade, takes at most that long.
  uint64_t FConnectStart = 0;
  std::atomic<uint64_t> FUpgradeDeadline{0};
  // The limit of the current connect (ms, 0: none): ConnectTimeout, or the time-out of the
  // Connect call that started it when that is shorter (FCallTimeout while it runs).
  Integer FConnectLimit = 0;
  std::atomic<Integer> FCallTimeout{0};
  // Connect calls waiting: the upgrade deadline is theirs to answer for meanwhile.
  std::atomic<int> FConnectWaiters{0};
  // On the read thread, once the upgrade deadline has passed: ends a connection still waiting for
  // its answer (raises, which ends the pass and reports it).
  [[gnu::noinline]] void CheckUpgradeDeadline(TvrnWSCustomClient* aClient);

  std::atomic<bool> FGoing{false};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FThreadStart{false};
  std::shared_ptr<TvrnWSClientLink> FLink = std::make_shared<TvrnWSClientLink>();
};

// The client as the application uses it.
class TvrnWebSocketClient : public TvrnWSClient {
 public:
  explicit TvrnWebSocketClient(TComponent* AOwner = nullptr) : TvrnWSClient(AOwner) {}
  VRN_CLASSNAME(TvrnWebSocketClient)
};

}  // namespace vrn
