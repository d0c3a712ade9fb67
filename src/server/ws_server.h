// The WebSocket server on the TCP transport.
//
// - TvrnWSCustomServer: a TIdTCPServer that also reports the end of its start and stop
//   (OnStartup, OnShutdown) and asks which ports speak TLS (OnQuerySSLPort).
// - TvrnWSServer_Net_Base: what the servers on the TCP transport share: option groups, thread
//   pool, the set-up and end of each accepted connection, the request classification's answers
//   (long-poll and protocol posts), activation and access to the live connections.
// - TvrnWSServer: binds it to a TvrnWSCustomServer, which it owns, and runs the execute pass of
//   every connection (ws_server_execute.cpp).
// - TvrnWebSocketServer: the component applications place.
//
// Ownership: the server owns its TCP server, option groups, pool scheduler and log intercept.
// Each accepted TCP connection's context holds its TvrnWSConnectionServer through a
// TvrnWSContextData (a shared reference); the context's Data is changed only under the TCP
// server's context-list lock, so walks of the live connections (which hold that lock) never
// meet a released holder.
//
// Threads: connect, execute passes and disconnect of a connection run on its thread (its own,
// or a pooled one); Active changes on the calling thread, or on a start/stop thread (Start,
// Stop, ReStart), which the server waits for when it goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/options.h"
#include "engine/ws_log.h"
#include "engine/ws_server_client_base.h"
#include "server/load_balancer_client.h"
#include "server/server_options.h"
#include "server/request_head.h"
#include "server/server_thread.h"
#include "server/ws_connection_server.h"
#include "transport/iocp/iocp_scheduler.h"
#include "transport/tcp/scheduler.h"
#include "tls/iocp_ssl_io_handler.h"
#include "tls/ssl_io_handler.h"
#include "transport/tcp/tcp_server.h"

namespace vrn {

class TvrnWSServer_Net_Base;

constexpr const char* RSConnectionRejected = "Connection rejected by server.";
constexpr const char* RSHTTP2NotAvailable = "HTTP/2 is not available.";

using TvrnWSQuerySSLPortEvent = std::function<void(Integer aPort, bool& aSSL)>;
// A handler the application supplies for aType (left nil: the server makes its own).
using TvrnWSOnSSLGetHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aSSLHandler)>;
using TvrnWSOnSSLAfterCreateHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase* aSSLHandler)>;
using TvrnWSOnSSLALPNSelect = std::function<void(TObject* Sender, TStringList* aProtocols, std::string& aProtocol)>;
// (Connection, var Accept): a TCP connection the application may refuse.
using TvrnWSOnTCPConnect = std::function<void(TvrnWSConnection* Connection, bool& Accept)>;
// One HTTP/2 request of a connection (aHeaders: name=value lines, pseudo-headers included);
// the handler answers it through the connection (TvrnWSConnection_Base_HTTP2's senders).
using TvrnWSServerHTTP2RequestEvent = TvrnWSHTTP2RequestEvent;
using TvrnWSOnBeforeHeartBeatEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* Connection, bool& Handled)>;
using TvrnWSUnknownAuthenticationEvent =
    std::function<void(TvrnWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;
using TvrnWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;

class TvrnWSServer;

// A TCP context's hold on its server connection (the context's Data). On the completion port it
// also reads the connection's completed receives once the connection only reads frames (the
// server sets Server and Context then, and the handler's direct reader is cleared before the
// data goes).
class TvrnWSContextData : public TObject, public IvrnIOCPDirectReader {
 public:
  explicit TvrnWSContextData(TvrnWSConnectionServerPtr aConnection) : Connection(std::move(aConnection)) {}
  VRN_CLASSNAME(TvrnWSContextData)
  bool ReadReceived(TvrnNet_IOHandler_IOCP& AHandler) override;
  const TvrnWSConnectionServerPtr Connection;
  TvrnWSServer* Server = nullptr;
  TIdContext* Context = nullptr;
};

class TvrnWSCustomServer : public TIdTCPServer {
 public:
  explicit TvrnWSCustomServer(TComponent* AOwner = nullptr) : TIdTCPServer(AOwner) {}
  VRN_CLASSNAME(TvrnWSCustomServer)

  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TvrnWSQuerySSLPortEvent OnQuerySSLPort;

 protected:
  // With a TLS handler, TLS starts (the handshake, on the connection's thread) where
  // OnQuerySSLPort says so for the local port; then OnConnect.
  void DoConnectEvent(TIdContext* AContext) override;
  void StartServer() override;
  void StopServer() override;
};

// The TCP server's start/stop thread (server_thread.h).
using TServerThread = TServerThreadOf<TvrnWSServer_Net_Base>;

class TvrnWSServer_Net_Base : public TvrnWSComponent_Server, public TvrnWSServerOptionGroups {
 public:
  explicit TvrnWSServer_Net_Base(TComponent* AOwner = nullptr);
  ~TvrnWSServer_Net_Base() override;
  VRN_CLASSNAME(TvrnWSServer_Net_Base)

  // Port 80 and the groups' defaults (the TCP server exists from here on).
  void AfterConstruction() override;
  // Waits for the start/stop threads, then stops the server.
  void BeforeDestruction() override;

  // -- The TCP server ----------------------------------------------------------------------------

  // Created on first call; owned.
  virtual TIdCustomTCPServer* GetTCPServer() = 0;
  Integer Port();
  void SetPort(Integer aValue);
  TIdSocketHandles* Bindings();
  Integer MaxConnections();
  void SetMaxConnections(Integer aValue);
  bool UseNagle = false;
  // The largest request head the first read collects (bytes); also the largest long-poll or
  // protocol post body accepted.
  Int64 MaxReadBufferSize = 1024000;
  // How long a new connection has to deliver its first request and what it needs (ms); a
  // connection that takes longer is closed without a reply.
  Integer RequestTimeOut = cvrnRequestTimeOutDefault;
  // How long a connection marked disconnected may wait for its peer to answer our close frame
  // or end the TCP connection (ms) before it is dropped; an answer ends it at once.
  Integer DisconnectTimeOut = cvrnCloseTimeOutDefault;
  // How long a restart waits for the stop before it gives up (ms).
  Integer ReStartTimeOut = 30000;

  // -- Activation ------------------------------------------------------------------------------

  bool Active();
  // True configures and starts the TCP server, false stops it; on a running server either value
  // first drops every live connection. Runs under the component's main lock (EnterCS), so
  // changes from several threads (the watchdog's start and restart threads among them) follow
  // each other. Raises what the TCP server raises (a port in use, for one).
  virtual void SetActive(bool aValue);
  // The change on a start/stop thread; they return at once.
  void Start() { TServerThread::Start(this); }
  void Stop() { TServerThread::Stop(this); }
  void ReStart() { TServerThread::ReStart(this); }
  // Start/stop threads that have not ended.
  int ServerThreadsPending();
  TServerThread::TGatePtr ServerThreadGate() const { return FServerThreadGate; }

  // -- Option groups (the setters copy with Assign) --------------------------------------------

  // Options, SecurityOptions, QueueOptions, HTTPUploadFiles, Authentication and FallBack come
  // with the groups both servers own (TvrnWSServerOptionGroups).
  TvrnWSSSL_Options* SSLOptions() const { return FSSLOptions.get(); }
  virtual void SetSSLOptions(const TvrnWSSSL_Options* aValue) { FSSLOptions->Assign(aValue); }
  TvrnWSHTTP2Server_Options* HTTP2Options() const { return FHTTP2Options.get(); }
  void SetHTTP2Options(const TvrnWSHTTP2Server_Options* aValue) { FHTTP2Options->Assign(aValue); }
  TvrnWSThreadPool_Options* ThreadPoolOptions() const { return FThreadPoolOptions.get(); }
  virtual void SetThreadPoolOptions(const TvrnWSThreadPool_Options* aValue) { FThreadPoolOptions->Assign(aValue); }
  TvrnWSIOHandler_Options* IOHandlerOptions() const { return FIOHandlerOptions.get(); }
  virtual void SetIOHandlerOptions(const TvrnWSIOHandler_Options* aValue) { FIOHandlerOptions->Assign(aValue); }
  TvrnWSLoadBalancerServer_Options* LoadBalancer() const { return FLoadBalancer.get(); }
  // Always raises: the group has no copy of its own.
  void SetLoadBalancer(const TvrnWSLoadBalancerServer_Options* aValue) { FLoadBalancer->Assign(aValue); }
  // Created on first use.
  virtual TvrnWSThrottle* Throttle();
  virtual void SetThrottle(const TvrnWSThrottle* aValue) { Throttle()->Assign(aValue); }
  TwsServerType ServerType = wsTCP;

  // True makes the TLS server handler (CreateHandlerSSL) the TCP server's I/O handler; false
  // drops it. Each activation copies the certificate files into it and prepares its context (a
  // missing or bad file fails the activation).
  bool SSL() const { return FSSL; }
  virtual void SetSSL(bool aValue);
  TIdServerIOHandlerSSLBase* HandlerSSL() const { return FHandlerSSL ? FHandlerSSL.get() : FSuppliedHandlerSSL; }
  TvrnWSOnSSLGetHandler OnSSLGetHandler;
  TvrnWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TvrnWSOnSSLALPNSelect OnSSLALPNSelect;
  // The thread-pool scheduler instead of a thread per connection.
  virtual bool ThreadPool();
  virtual void SetThreadPool(bool aValue);
  TIdSchedulerOfThreadPool* SchedulerThreadPool() const { return FSchedulerThreadPool.get(); }
  // The completion-port handler and scheduler (IOHandlerType iohIOCP), made at activation.
  TvrnIdServerIOHandlerIOCP* HandlerIOCP() const { return FHandlerIOCP.get(); }
  TvrnIdSchedulerOfIOCP* SchedulerIOCP() const { return FSchedulerIOCP.get(); }

  // -- Live connections ------------------------------------------------------------------------

  // Live contexts.
  Integer Count();
  // Drops the transport of every live connection, the last first.
  void DisconnectAll();
  // From the registry (Optimizations.Connections.Enabled), else from a scan of the contexts.
  TvrnWSConnectionServerPtr GetConnectionByGuid(const std::string& aGuid);
  // nullptr at or past Count.
  TvrnWSConnectionServerPtr GetConnectionByIndex(Integer aIndex);
  // The contexts (TIdContext objects) under the TCP server's context-list lock, until UnLockList.
  TList<TObject*>* LockList() override;
  void UnLockList() override;
  // The connection a context holds (nullptr for none).
  static TvrnWSConnectionServerPtr ContextConnection(TIdContext* AContext);

  // Closes the TCP connection without a disconnect event and without notifying the peer.
  virtual void DropConnection(const TvrnWSConnectionServerPtr& aConnection);
  // Clears the input, detaches the connection from the context, drops and releases it.
  virtual void DiscardConnection(TIdContext* AContext);

  // -- Sending (ws_server_broadcast.cpp) ---------------------------------------------------------

  // To every enabled, connected connection that negotiated aProtocol (an empty one: those
  // without a subprotocol; compared without case), is subscribed to aChannel (any item of the
  // comma list; '' for all) and passes Exclude and Include (comma lists of Guids). A failed send
  // is reported for that connection and the rest still get theirs.
  // With LoadBalancer.Enabled a broadcast goes to the balancer, which sends it back to every
  // server (this one too); while the link is down it is delivered here at once instead.
  void Broadcast(const std::string& aMessage, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "") override;
  void Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, Integer aSize,
                 TwsStreaming aStreaming) override;
  // To the live connection aGuid; false when there is none, it is not enabled or closing, or
  // the send failed (reported through OnError). With LoadBalancer.Enabled a Guid not held here
  // goes to the balancer's link: true only when a live link took it.
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  bool WriteData(const std::string& aGuid, TStream* aStream, Integer aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // Pings every enabled connection with aText, or the local time as "yyyymmddhhnnsszzz" for ''.
  void Ping(const std::string& aText = "") { DoPing(aText); }
  virtual void DoPing(const std::string& aText);
  // The engine of Broadcast and Ping (opText, opBinary or opPing).
  virtual void DoBroadcast(const std::string& aMessage, TStream* aStream, TOpcode aOpCode, const std::string& aChannel,
                           const std::string& aProtocol, const std::string& Exclude, const std::string& Include,
                           Integer aSize, TwsStreaming aStreaming);

  // -- Authentication (ws_server_auth.cpp) -------------------------------------------------------

  // The server's credential check, the connections' OnAuthentication while Authentication is
  // enabled: an AuthUsers line for aUser (name without case) whose password is aPassword
  // exactly admits; then OnAuthentication may grant or revoke; an admitted session request
  // records a one-time session.
  virtual void OnServerAuthenticationEvent(TvrnWSConnection* Connection, const std::string& aUser,
                                           const std::string& aPassword, bool& Authenticated);
  // Fires OnAuthentication when assigned.
  virtual void DoAuthenticationEvent(TvrnWSConnection* aConnection, const std::string& aUser,
                                     const std::string& aPassword, bool& Authenticated);

  // The secret path segment of the watchdog's self-test; '' while inactive.
  std::string WatchDogMonitorSecret();
  // Where the self-test connects, so the secret stays on this host where it can: the loopback
  // address of the first binding's family when that binding listens on every address or on
  // loopback ("127.0.0.1" without a binding), else the binding's own address.
  std::string WatchDogMonitorHost();

  // -- Load balancer (ws_server_load_balancer.cpp) ----------------------------------------------

  // The link, made on first use from LoadBalancer and owned; started with the server and
  // stopped with it, reconnecting every AutoRestart seconds when that is above 0.
  TvrnWSLoadBalancerClient* ClientLoadBalancer();

  // A 200 reply with a text body.
  virtual void DoSendResponseHTTP(TvrnWSConnectionServer& aConnection, const std::string& aContent,
                                  const std::string& aContentType);

  // -- Events ----------------------------------------------------------------------------------

  TvrnWSOnTCPConnect OnTCPConnect;
  // HTTP/2 requests that no built-in file answered, raised on the connection's read thread.
  TvrnWSServerHTTP2RequestEvent OnHTTP2Request;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TvrnWSAuthenticationEvent OnAuthentication;
  TvrnWSUnknownAuthenticationEvent OnUnknownAuthentication;
  TvrnWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
  TNotifyEvent OnLoadBalancerConnect;
  TNotifyEvent OnLoadBalancerDisconnect;
  TvrnWSLoadBalancerErrorEvent OnLoadBalancerError;

  // The TCP server's hooks (bound by GetTCPServer).
  virtual void OnServerConnectEvent(TIdContext* AContext);
  virtual void OnServerDisconnectEvent(TIdContext* AContext);
  // The end of an RFC 8441 tunnel's WebSocket hands its connection back to HTTP/2.
  void OnServerUpdateEvent(TvrnWSConnection* aConnection, Integer aType) override;
  virtual void OnServerExecuteEvent(TIdContext* AContext) { (void)AContext; }
  // A failed accept pass of a listener (the process out of descriptors, say): the component's
  // OnException with no connection, on the listener thread (or queued as NotifyEvents says). The
  // TCP server reports a failure that repeats pass after pass once, until a connection was
  // accepted in between.
  virtual void OnServerListenExceptionEvent(TIdListenerThread* AThread, Exception& E);
  virtual void OnServerStartupEvent(TObject* Sender);
  virtual void OnServerShutdownEvent(TObject* Sender);
  // SSLOptions.Port 0 or aPort: TLS on aPort.
  virtual void OnServerQuerySSLPortEvent(Integer aPort, bool& aUseSSL);
  // OnSSLGetHandler's handler (used as it is), else an OpenSSL server handler set from
  // SSLOptions (then OnSSLAfterCreateHandler).
  virtual void CreateHandlerSSL(TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler);
  virtual void OnSSLGetPasswordEvent(std::string& Password) { Password = FSSLOptions->Password; }
  // "h2" when HTTP/2 is on and offered; otherwise OnSSLALPNSelect decides.
  virtual void OnSSLALPNSelectEvent(TObject* Sender, TStringList* aProtocols, std::string& aProtocol);

 protected:
  // -- The first request (ws_server_execute.cpp), shared by the servers' classifications -------

  // The completion-port handler of a context's connection, or nullptr.
  static TvrnNet_IOHandler_IOCP* IOCPHandlerOf(TIdContext* AContext);
  // Held through a pass: on the completion port, where a connection gets passes only when
  // something arrives, one with a time limit running (its first request, the peer's answer to
  // our close) is given a pass when the limit is up.
  class TLimitPass {
   public:
    TLimitPass(TvrnWSServer_Net_Base& aServer, TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection)
        : FServer(aServer), FHandler(IOCPHandlerOf(AContext)), FConnection(aConnection) {}
    // For a connection whose completion-port handler the caller knows.
    TLimitPass(TvrnWSServer_Net_Base& aServer, TvrnNet_IOHandler_IOCP& aHandler,
               const TvrnWSConnectionServerPtr& aConnection)
        : FServer(aServer), FHandler(&aHandler), FConnection(aConnection) {}
    ~TLimitPass();
    // The connection's completion-port handler (nullptr on a thread of its own), asked once.
    TvrnNet_IOHandler_IOCP* Handler() const { return FHandler; }
    TLimitPass(const TLimitPass&) = delete;
    TLimitPass& operator=(const TLimitPass&) = delete;

   private:
    TvrnWSServer_Net_Base& FServer;
    TvrnNet_IOHandler_IOCP* FHandler;
    const TvrnWSConnectionServerPtr& FConnection;
  };
  // The start of every pass of a connection: a detached context's TCP connection goes, the
  // connection waits for input (VInput), a disconnected one is dropped once its peer had time
  // to answer the close, and queued messages are flushed. False: the pass is over.
  // With aHold, an upgraded connection's input is held from its wait on, so that the pass's
  // read takes it no second time; the hold is taken only where nothing but that read follows
  // (no queues to flush, no request loop) and let go of here when the pass has nothing to read.
  // aIOCP: the connection's completion-port handler as its TLimitPass found it.
  // The end of a pass that found the connection disconnected: its input goes, but for the
  // peer's answer to our close frame; once that is read, or its peer had DisconnectTimeOut to
  // answer, the connection goes too (else a short sleep, without a completion port, so that the
  // thread does not spin).
  void EndPassOfDisconnected(TvrnWSConnectionServer& aConnection, TvrnNet_IOHandler_IOCP* aIOCP);
  bool BeginPass(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection, TvrnNet_IOHandler_IOCP* aIOCP,
                 bool& VInput, std::optional<TvrnWSConnection_Net::TInputLock>* aHold = nullptr);
  // From inside a catch block at the end of a pass: what the pass raised goes to the error
  // event; a silent exception (the transport's end of the connection) goes on to the scheduler.
  // A connection not yet answered that fails for want of memory is counted as closed unserved
  // (TIdServerContext::ClosedUnserved).
  void EndPassWithException(const TvrnWSConnectionServerPtr& aConnection);
  // hsIncomplete: the rest has not arrived and the transport does not wait (completion ports):
  // the next pass goes on.
  using THeadState = TvrnHeadState;
  // Collects the first request head; fills HeadersRequest and the head's length (0 when it has
  // no empty line).
  // aWithBody: see TvrnHeadLimits::WithBody.
  THeadState CollectHead(TvrnWSConnectionServer& aConnection, Integer& aHeadLength, bool aWithBody);
  // Reads the head again line by line into HeadersRequest (consuming it).
  void CaptureHead(TvrnWSConnectionServer& aConnection);
  // A WebSocket upgrade: the head leaves the input (what follows it, Hixie-76 key bytes or
  // early frames, stays for the handshake) and the watchdog's own self-test is marked internal.
  void TakeWebSocketHead(TvrnWSConnectionServer& aConnection, Integer aHeadLength);
  // An HTTP request answered at once by aAnswer, after which the connection goes.
  template <typename F>
  void AnswerHTTPRequest(TIdContext* AContext, TvrnWSConnectionServer& aConnection, F&& aAnswer) {
    aConnection.SetTransport(trpHTTP);
    CaptureHead(aConnection);
    aAnswer(aConnection);
    DiscardConnection(AContext);
  }
  // The Flash policy request and the event-stream request: true when the fallback is enabled
  // and the connection was served (it stays); false when it was discarded.
  bool AnswerFlashPolicyRequest(TIdContext* AContext, TvrnWSConnectionServer& aConnection);
  bool AnswerEventStreamRequest(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection);

  // A long-poll post for the connection its path names (delivered as a received text).
  virtual void DoXHRMessage(TvrnWSConnectionServer& aConnection);
  // A post "/vrn/protocol/<name>/<params>": the first registered subprotocol object serving the
  // name gets the body (Content-Length, within MaxReadBufferSize) and its DoHTTPRequest's text
  // goes back with 200 ("text/html"); no such object, no reply.
  virtual void DoProtocolRequest(TvrnWSConnectionServer& aConnection);
  // Switches a connection whose input begins with the HTTP/2 client preface to HTTP/2: our
  // SETTINGS from HTTP2Options go out, the preface is cut and what follows it is read at once.
  // Raises "HTTP/2 is not available." while HTTP2Options.Enabled is off.
  virtual void StartHTTP2Connection(TvrnWSConnectionServer& aConnection);
  // The end of a pass of an HTTP/2 connection: its time limits (idle, shut windows) end what
  // is due, and on the completion port (aIOCP) a pass is asked for when the next is.
  void HTTP2PassEnded(TvrnWSConnectionServer& aConnection, TvrnNet_IOHandler_IOCP* aIOCP);
  // A request of an HTTP/2 connection: an RFC 8441 WebSocket (extended CONNECT with
  // ":protocol websocket", when announced) that passes the authentication gate
  // (AuthenticateHTTP2Tunnel) becomes the connection's WebSocket; with authentication on, an
  // extended CONNECT of another protocol meets the same gate before OnHTTP2Request sees it (and
  // leaves the connection's head and verdict as they were); anything else goes to a built-in
  // file, then to OnHTTP2Request.
  virtual void OnServerHTTP2RequestEvent(TvrnWSConnection* aConnection, TStringList* aHeaders, const TIdBytes& aBytes,
                                         Integer aStreamIdentifierRequest, Integer aStreamIdentifierPush,
                                         TStream* aPostStream);
  // A built-in file for aRequestLine (builtin_files.h): the scripts ("GET *.js *", with
  // Options.JavascriptFiles), the page and style sheets (with Options.HTMLFiles), the Flash movie
  // (none is shipped: nothing is sent) and the favicon (nothing is sent); true when the request
  // was dealt with and the connection should close, false to let the caller go on.
  virtual bool ServeBuiltInFile(TvrnWSConnectionServer& aConnection, const std::string& aRequestLine,
                                bool aSend404, Integer aStreamIdentifier);
  // The authentication gate of an upgrade: the first check that applies decides (bearer
  // tokens, Basic, credentials in the path, a session id, another Authorization scheme, else
  // OnAuthentication with empty credentials) and leaves Authenticated set or not.
  virtual void DoAuthentication(TvrnWSConnectionServer& aConnection);
  // The gate of an RFC 8441 WebSocket: the extended CONNECT's headers (aHeaders, "name=value")
  // become the connection's request head as an upgrade would have written it, and pass
  // DoAuthentication with nothing that another stream of the connection proved. Refused, the
  // stream is answered 401 (with the challenges of the schemes that have one) and false comes
  // back; the caller then leaves the stream to be reset, and the connection goes on.
  bool AuthenticateHTTP2Tunnel(TvrnWSConnectionServer& aConnection, TStrings* aHeaders, Integer aStreamIdentifier);
  // Whether an upgrade the gate did not authenticate goes on all the same (none does here).
  virtual bool AdmitsUnauthenticatedUpgrades() { return false; }
  // The WWW-Authenticate value of a refused bearer request (RFC 6750 section 3): the realm, and
  // the error when a token came and was refused.
  static std::string BearerChallenge(bool aTokenRefused);
  // Answers a session request ("/vrn/req/auth/session/<user>/<password>"): 200 with the session
  // id, the extensions and the subprotocols, one line each, or "404 Not Found".
  virtual void DoSessionRequest(TvrnWSConnectionServer& aConnection);
  // The bearer token of the request lines, judged by the OAuth2 (resp. JWT) component the
  // authentication options name; false without one.
  virtual bool IsOAuth2TokenValid(TvrnWSConnectionServer& aConnection, TStrings* aHeaders);
  virtual bool IsJWTTokenValid(TvrnWSConnectionServer& aConnection, TStrings* aHeaders);
  // The watchdog's self-test: a client of our own connects on "/" + the monitor secret within
  // Monitor.TimeOut; false when it does not.
  virtual bool WatchDogSelfTest();

  // Reads the Content-Length body of a post (the head already taken) as text; false (nothing
  // read) for a length below 0 or above MaxReadBufferSize, or a body that does not arrive in
  // time.
  bool ReadPostBody(TvrnWSConnectionServer& aConnection, std::string& aBody);

  // Sets or clears a context's connection under the context-list lock.
  void SetContextConnection(TIdContext* AContext, TvrnWSConnectionServerPtr aConnection);
  // Unbinds the TCP connection and lets the component's reference go.
  void ReleaseConnection(const TvrnWSConnectionServerPtr& aConnection);

  // -- Load balancer (ws_server_load_balancer.cpp) ----------------------------------------------

  // The link's events. Connect: OnLoadBalancerConnect, then the server data, the bindings, the
  // connections and "vrn@lb@server@ready", in this order.
  virtual void OnLoadBalancerConnectEvent(TvrnWSConnection* aConnection);
  virtual void OnLoadBalancerDisconnectEvent(TvrnWSConnection* aConnection, Integer aCode);
  virtual void OnLoadBalancerErrorEvent(TvrnWSConnection* aConnection, const std::string& aError);
  virtual void OnLoadBalancerExceptionEvent(TvrnWSConnection* aConnection, Exception& E);
  // What the balancer asks of this server: a write to a local connection only (never back to
  // the balancer), or a local broadcast.
  virtual void OnLoadBalancerWriteDataTextEvent(const std::string& aGuid, const std::string& aMessage);
  virtual void OnLoadBalancerWriteDataBinaryEvent(const std::string& aGuid, TStream* aStream);
  virtual void OnLoadBalancerBroadCastTextEvent(const std::string& aText, const std::string& aChannel,
                                                const std::string& aProtocol, const std::string& aExclude,
                                                const std::string& aInclude);
  virtual void OnLoadBalancerBroadCastBinaryEvent(TStream* aStream, const std::string& aChannel,
                                                  const std::string& aProtocol, const std::string& aExclude,
                                                  const std::string& aInclude, Integer aSize, TwsStreaming aStreaming);
  // The client-connection message of aConnection.
  virtual std::string GetLoadBalancerConnectionMessage(TvrnWSConnection& aConnection, bool aActive);
  virtual void SendLoadBalancerServerData();
  // One server-binding message per listening binding (with AutoRegisterBindings), then one per
  // line of LoadBalancer.Bindings that reads as scheme:host:port.
  virtual void SendLoadBalancerBindings();
  virtual void SendLoadBalancerConnections();
  virtual void SendLoadBalancerReady();
  // With LoadBalancer.Enabled: the link connects on a start/stop thread of its own (the server's
  // start does not wait for it), and goes within its DisconnectWaitTimeOut.
  void StartLoadBalancer();
  void StopLoadBalancer();
  // The link when it has been made (nullptr otherwise, and once the server has begun to go).
  std::shared_ptr<TvrnWSLoadBalancerClient> ExistingLoadBalancer();
  // Stops the link and lets it go (the server's end).
  void FreeLoadBalancer();
  // Connect and disconnect events are announced to the balancer (after resp. before them).
  void HandleConnect(const TvrnWSConnectionPtr& Connection) override;
  void HandleDisconnect(const TvrnWSConnectionPtr& Connection) override;

  void OnHeartBeatTimeoutEvent(TObject* Sender) override;
  void OnHeartBeatEvent(TObject* Sender) override;
  void OnWatchDogEvent(TObject* Sender) override;

 private:
  void StopTimers();
  // The connections a walk visits, taken under the context-list lock and visited after it,
  // so no write (which may wait on a slow peer) holds the lock.
  std::vector<TvrnWSConnectionServerPtr> LiveConnections();
  // The session check: a known, unexpired id admits once.
  bool CheckSession(TvrnWSConnectionServer& aConnection, const std::string& aPath);

  TOwned<TvrnWSSSL_Options> FSSLOptions;
  TOwned<TvrnWSHTTP2Server_Options> FHTTP2Options;
  TOwned<TvrnWSThreadPool_Options> FThreadPoolOptions;
  TOwned<TvrnWSIOHandler_Options> FIOHandlerOptions;
  TOwned<TvrnWSLoadBalancerServer_Options> FLoadBalancer;
  std::mutex FThrottleLock;
  TOwned<TvrnWSThrottle> FThrottle;
  TOwned<TvrnWSIdLogFileServer> FInterceptLogFile;
  TOwned<TIdSchedulerOfThreadPool> FSchedulerThreadPool;
  TOwned<TvrnIdServerIOHandlerIOCP> FHandlerIOCP;
  TOwned<TvrnIdSchedulerOfIOCP> FSchedulerIOCP;
  // Puts the completion-port handler and scheduler on the TCP server, or takes them off.
  void SetUpIOCP();
  // Replaces the component's own TLS handler by a new one of the kind IOHandlerOptions asks for.
  void RemakeHandlerSSL();
  // The TLS handler the server made (nil when OnSSLGetHandler supplied one, which it keeps).
  TOwned<TIdServerIOHandlerSSLBase> FHandlerSSL;
  TIdServerIOHandlerSSLBase* FSuppliedHandlerSSL = nullptr;
  bool FSSL = false;
  std::mutex FSecretLock;
  std::string FWatchDogMonitorSecret;
  TList<TObject*> FLockedContexts;
  std::mutex FLoadBalancerLock;
  // Shared with the threads sending through it at the moment.
  std::shared_ptr<TvrnWSLoadBalancerClient> FClientLoadBalancer;
  TServerThread::TGatePtr FServerThreadGate = std::make_shared<TServerThread::TGate>();
};

class TvrnWSServer : public TvrnWSServer_Net_Base {
 public:
  explicit TvrnWSServer(TComponent* AOwner = nullptr) : TvrnWSServer_Net_Base(AOwner) {}
  ~TvrnWSServer() override;
  VRN_CLASSNAME(TvrnWSServer)

  // Made on the first call (during construction), then fixed until the server goes.
  TIdCustomTCPServer* GetTCPServer() override;
  TvrnWSCustomServer* TCPServer() { return static_cast<TvrnWSCustomServer*>(GetTCPServer()); }
  // Stops the TCP server, then frees it.
  void BeforeDestruction() override;

  void OnServerDisconnectEvent(TIdContext* AContext) override;
  // One pass of a connection's thread (ServerPass), and the passes that follow at once while
  // messages keep coming to a connection that only reads (ws_server_execute.cpp).
  void OnServerExecuteEvent(TIdContext* AContext) override;
  // A completion-port connection's completed receive, read without a pass (see
  // TvrnWSContextData): the pass's work for an upgraded connection that only reads. False
  // (nothing done) when the connection needs the whole pass.
  bool ReadReceived(TvrnNet_IOHandler_IOCP& AHandler, const TvrnWSConnectionServerPtr& aConnection);

 protected:
  // Stops and frees the TCP server before the rest goes.
  void FreeTCPServer();

 private:
  // One pass: waits for input, classifies the first request, then lets the connection read.
  // True when it read to the end (no exception, nothing refused or discarded).
  bool ServerPass(TIdContext* AContext, const TvrnWSConnectionServerPtr& connection, TvrnNet_IOHandler_IOCP* aIOCP);
  // The pass of a thread-per-connection connection that OnlyReads (checked just before): its
  // wait for input and its read, without the rest of ServerPass. True as for ServerPass.
  bool ReadPass(const TvrnWSConnectionServerPtr& aConnection);
  // After a pass that returned true: whether the next pass may follow at once on this thread
  // (aIO and aReadsBefore as they were before the pass).
  bool PassGoesOnHere(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection, TIdIOHandler* aIO,
                      UInt64 aReadsBefore);
  // An upgraded connection whose pass does nothing but read what arrived: no queues to flush,
  // no request loop, no authentication to wait for, not closing.
  bool OnlyReads(TvrnWSConnectionServer& aConnection);
  // After a pass: a completion-port connection that only reads gets its receives read
  // directly from now on.
  void ReadDirectlyFromNowOn(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                             TvrnNet_IOHandler_IOCP* aHandler);
  // The classification of the first request; returns read-on.
  bool ClassifyRequest(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection, Integer aHeadLength);

  TOwned<TvrnWSCustomServer> FTCPServer;
};

class TvrnWebSocketServer : public TvrnWSServer {
 public:
  explicit TvrnWebSocketServer(TComponent* AOwner = nullptr) : TvrnWSServer(AOwner) {}
  VRN_CLASSNAME(TvrnWebSocketServer)
};

}  // namespace vrn
