// The WebSocket server without a transport, for a server whose requests arrive already read
// (the HTTP Server API server, ws_server_httpapi.h, is the one descendant).
//
// - TvrnWSConnectionServer_Base: the server side of the upgrade as reply header lines (the
//   descendant sends them), the origin and subprotocol checks, the credential rules of one
//   connection and the built-in files it may be answered with.
// - TvrnWSServer_Base: the option groups, the one-time login sessions, the classification of
//   a request head, the authentication gate of an upgrade, broadcast and pings, the heartbeat
//   time-out and the watchdog. The live connection list and the network belong to the
//   descendant, which supplies the list (by shared reference) under a reader/writer lock.
//
// Ownership: the server owns its option groups, timers and login sessions; the live list holds
// its connections by shared reference (so does every operation in flight on one).
//
// Threads: requests, data and disconnects arrive on the descendant's worker threads, several
// at once; event handlers run there (NotifyEvents neNoSync by default). The live list is never
// held while a connection is written to or ended: walks collect under the lock and act after
// releasing it, since ending a connection reaches handlers that take the list again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ws_connection_net.h"
#include "engine/ws_server_client_base.h"
#include "server/handshake_server.h"
#include "server/server_options.h"
#include "server/server_thread.h"
#include "server/ws_connection_server.h"

namespace vrn {

class TvrnWSServer_Base;
class TvrnWSConnectionServer_Base;
using TvrnWSConnectionServer_BasePtr = std::shared_ptr<TvrnWSConnectionServer_Base>;

using TvrnWSOnBeforeHeartBeatEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* Connection, bool& Handled)>;

// A classification's answer: the upgrade goes on, a reply went out (the connection stays only
// for a fallback), or the descendant deals with the request (plain HTTP) or drops it.
constexpr Integer cvrnClassifyUpgrade = 101;
constexpr Integer cvrnClassifyAnswered = 200;
constexpr Integer cvrnClassifyOther = 404;

class TvrnWSConnectionServer_Base : public TvrnWSConnection_Base_Net {
 public:
  TvrnWSConnectionServer_Base();
  ~TvrnWSConnectionServer_Base() override;
  VRN_CLASSNAME(TvrnWSConnectionServer_Base)

  // The parsed upgrade request (raises the parser's TvrnWSException for a malformed one);
  // made by the descendant from HeadersRequest on first use.
  virtual TvrnWSHandShakeServer_Base* HandShake() = 0;
  // Created on first use.
  TvrnWSConnectionAuthentication* Authentication();
  Integer AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(); }
  void SetAuthenticationCloseCode(const Integer aCloseCode) { FAuthenticationCloseCode.store(aCloseCode); }
  TvrnWSAuthenticationEvent OnAuthentication;
  // Comma list of allowed Origin masks.
  std::string ServerOriginsAllowed;
  // A handler answers this connection's heartbeat itself.
  std::atomic<bool> CustomHeartBeat{false};

  // The request's extension offer becomes the connection's extensions.
  virtual void ApplyRequestExtensions();
  // Raises "Origin %s not allowed" for an Origin that no mask of ServerOriginsAllowed matches.
  virtual void CheckOrigin();
  // Protocol becomes the first served name the URL holds, else ''.
  virtual void SelectProtocolByURL();
  // OnAuthentication, when assigned, decides with the recorded user and password; returns
  // Authenticated.
  virtual bool DoAuthenticate();
  // The 401 challenge for Basic credentials.
  virtual void SendBasicUnauthorized() = 0;
  // "426 Upgrade Required" naming the version served (13), for an RFC 6455 upgrade that asks
  // for another one.
  virtual void RefuseVersion();

  // The reply lines of the upgrade in HeadersResponse, after the subprotocol choice ("Error
  // Protocol: %s not supported." when none offered is served), the origin check and the
  // extensions; then OnHandshake may change them. Sends nothing: the descendant does. An RFC
  // 6455 request for a version other than 13 gets RefuseVersion and raises "Error Decoding
  // Header: WebSocket Version" (a request without the version line is let through).
  void DoHandshake() override;
  // The request path (GET, else POST), kept once found.
  std::string URL() override;

  // -- Credential rules ------------------------------------------------------------------------

  // "/vrn/auth/url/<user>/<password>": user and password from the path, then DoAuthenticate.
  void AuthenticateByURL();
  // An "Authorization: Basic" line with exactly one colon in its credentials.
  void AuthenticateByBasic();
  // The answer to "/vrn/req/auth/session/<user>/<password>": when authenticated, a 200 reply
  // with the session id, the extensions and the subprotocol, one per line; else 404. Nothing
  // for a shorter path.
  void DoSessionReply();

  // The built-in files aFileNames (comma list) with {%host%}, {%port%} and {%ssl%} filled from
  // the local address and the URL's scheme: sent with aContentType, then the connection is
  // dropped (true); nothing registered: 404 and the drop with aSend404 (true), else false.
  bool SendBuiltInFile(const std::string& aFileNames, const std::string& aContentType, bool aSend404);
  // Enabled without a handshake (a fallback or an accepted unknown protocol).
  void EnableConnection() { SetEnabled(true); }

 private:
  std::mutex FAuthenticationLock;
  TOwned<TvrnWSConnectionAuthentication> FAuthentication;
  std::atomic<Integer> FAuthenticationCloseCode{1000};
  std::string FURL;  // under FStateLock
};

class TvrnWSServer_Base : public TvrnWSComponent_Server, public TvrnWSServerOptionGroups {
 public:
  using TServerThread = TServerThreadOf<TvrnWSServer_Base>;
  using TConnections = TList<TvrnWSConnectionServer_BasePtr>;

  explicit TvrnWSServer_Base(TComponent* AOwner = nullptr);
  ~TvrnWSServer_Base() override;
  VRN_CLASSNAME(TvrnWSServer_Base)

  void AfterConstruction() override;
  // Closes the start/stop gate, stops the timers and frees the live connections.
  void BeforeDestruction() override;

  // Options, SecurityOptions, QueueOptions, HTTPUploadFiles, Authentication, FallBack and the
  // login sessions come with the groups both servers own (TvrnWSServerOptionGroups).

  // Extra URL bindings; created on first use.
  TvrnWSBindings* Bindings();
  // How long a restart waits for its stop (ms).
  Integer ReStartTimeOut = 30000;
  // The most bytes of a long-poll or protocol post's body, which is kept in memory (the TCP
  // servers' bound of the same name); a longer one is not read.
  Int64 MaxReadBufferSize = 1024000;

  // -- Transport (the descendant's) ------------------------------------------------------------

  virtual std::string Host() = 0;
  virtual void SetHost(const std::string& aValue) = 0;
  virtual Integer Port() = 0;
  virtual void SetPort(Integer aValue) = 0;
  bool SSL() const { return FSSL.load(); }
  virtual void SetSSL(bool aValue) { FSSL.store(aValue); }

  // -- Activation ------------------------------------------------------------------------------

  virtual bool Active() { return FActive.load(); }
  // True on an inactive server: ServerStarting (a new watchdog secret; the descendant starts
  // its transport), the heartbeat, the parked-connection timer and the watchdog. False on an
  // active one: the timers stop, then ServerStopping. The stored flag itself follows the
  // transport's start-up and shutdown reports (SetActiveFlag).
  virtual void SetActive(bool aValue);
  // The change on a start/stop thread (under the component's main lock); they return at once.
  void Start() { TServerThread::Start(this); }
  void Stop() { TServerThread::Stop(this); }
  void ReStart() { TServerThread::ReStart(this); }
  int ServerThreadsPending() { return TServerThread::Pending(*FServerThreadGate); }
  TServerThread::TGatePtr ServerThreadGate() const { return FServerThreadGate; }
  // The secret path segment of the watchdog's self-test; '' while stopped.
  std::string WatchDogMonitorSecret();

  // -- Live connections ------------------------------------------------------------------------

  // The descendant's list under its exclusive or shared lock; pair each with its release and
  // call nothing that may take the list again meanwhile.
  virtual TConnections* LockConnections() = 0;
  virtual void UnLockConnections() = 0;
  virtual TConnections* ShareConnections() = 0;
  virtual void UnShareConnections() = 0;
  // The component's slots: the connections as objects, under the exclusive lock.
  TList<TObject*>* LockList() override;
  void UnLockList() override;

  Integer Count();
  void AddConnection(const TvrnWSConnectionServer_BasePtr& aConnection);
  // False when the connection was not listed (taken out already).
  bool RemoveConnection(const TvrnWSConnectionServer_BasePtr& aConnection);
  // Lets every listed connection go (each is marked freed).
  void FreeConnections();
  TvrnWSConnectionServer_BasePtr GetConnectionByGuid(const std::string& aGUID);
  // nullptr at or past Count.
  TvrnWSConnectionServer_BasePtr GetConnectionByIndex(Integer Index);
  // Drops every active connection that is not closing, the last listed first.
  void DisconnectAll();

  // -- Sending ---------------------------------------------------------------------------------

  // To every connection whose upgrade is answered (Enabled) and that is not closing, that
  // negotiated aProtocol (an empty one: those without a subprotocol; compared without case),
  // is subscribed to aChannel and passes Exclude and Include (comma lists of Guids; Exclude wins).
  void Broadcast(const std::string& aMessage, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "") override;
  void Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, Integer aSize,
                 TwsStreaming aStreaming) override;
  // To the connection aGUID when it is enabled and not closing; a failed write is reported
  // through OnError and gives false.
  bool WriteData(const std::string& aGUID, const std::string& aMessage) override;
  bool WriteData(const std::string& aGUID, TStream* aStream, Integer aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // Pings every enabled connection with the local time ("yyyymmddhhnnsszzz").
  void Ping() { DoPing(); }
  virtual void DoBroadcast(const std::string& aText, TStream* aStream, TOpcode aOpCode, const std::string& aChannel,
                           const std::string& aProtocol, const std::string& Exclude, const std::string& Include,
                           Integer aSize, TwsStreaming aStreaming);
  virtual void DoPing();

  // -- Requests --------------------------------------------------------------------------------

  // The classification of a request head the descendant put in HeadersRequest: 101 (go on with
  // the upgrade), 200 (answered; a fallback connection stays) or 404 (a plain HTTP request
  // when the transport is trpHTTP, else nothing to do). A HEAD of a built-in file is answered
  // as its GET (the descendant's transport leaves the body out).
  virtual Integer ClassifyRequest(const TvrnWSConnectionServer_BasePtr& aConnection);
  // The built-in file a GET line asks for; true when the request was dealt with.
  virtual bool ServeBuiltInFile(TvrnWSConnectionServer_Base& aConnection, const std::string& aRequestLine,
                                bool aSend404);
  // A post for a registered subprotocol object.
  virtual void DoProtocolRequest(TvrnWSConnectionServer_Base& aConnection);
  // A 200 reply with a text body.
  virtual void DoSendResponseHTTP(TvrnWSConnectionServer_Base& aConnection, const std::string& aContent,
                                  const std::string& aContentType);
  // "401 Unauthorized".
  virtual void SendUnauthorized(TvrnWSConnectionServer_Base& aConnection);
  // The body of a post (long-poll and protocol posts), at most MaxReadBufferSize bytes: the
  // lines after the head's empty line here; a descendant whose heads carry no body reads it
  // from its request. False: there is none to be had (too long, cut off); the descendant may
  // have answered.
  virtual bool ReadPostBody(TvrnWSConnectionServer_Base& aConnection, std::string& aBody);

  // -- Authentication --------------------------------------------------------------------------

  // The handler the server installs on its connections when Authentication.Enabled: a user of
  // AuthUsers with that exact password, then OnAuthentication; an authenticated session login
  // records a one-time session.
  void OnServerAuthenticationEvent(TvrnWSConnection* Connection, const std::string& aUser,
                                   const std::string& aPassword, bool& Authenticated);
  virtual void DoAuthenticationEvent(TvrnWSConnection* aConnection, const std::string& aUser,
                                     const std::string& aPassword, bool& Authenticated);
  // Bearer tokens: the Authorization line of aHeaders checked by the OAuth2 or JWT server
  // component that Authentication names (false when it names none).
  virtual bool IsOAuth2TokenValid(TvrnWSConnectionServer_Base& aConnection, TStrings* aHeaders);
  virtual bool IsJWTTokenValid(TvrnWSConnectionServer_Base& aConnection, TStrings* aHeaders);

  // -- Events ----------------------------------------------------------------------------------

  TvrnWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TvrnWSAuthenticationEvent OnAuthentication;

  // A connection's end (its disconnect handler): out of the list, then the disconnect event,
  // once per connection however many reports of its end arrive.
  virtual void OnServerDisconnectEvent(const TvrnWSConnectionServer_BasePtr& aConnection);

 protected:
  // The start and stop hooks (the descendant starts and stops its transport here).
  virtual void ServerStarting();
  virtual void ServerStopping();
  // The transport reports its start-up and shutdown.
  void SetActiveFlag(bool aValue) { FActive.store(aValue); }

  // The authentication gate of an upgrade (not for an internal connection): the first mechanism
  // that applies decides; false leaves the connection refused.
  bool AuthenticateUpgrade(TvrnWSConnectionServer_Base& aConnection);
  // The session check of "/vrn/auth/session/<id>": a known id admits once.
  bool CheckSession(TvrnWSConnectionServer_Base& aConnection, const std::string& aPath);
  // The long-poll post: the body goes to the connection its path names as a received text.
  void DoXHRRequest(TvrnWSConnectionServer_Base& aConnection);
  // The Flash policy document, written as raw bytes.
  virtual void SendFlashPolicy(TvrnWSConnectionServer_Base& aConnection);
  // The event-stream start: the connection is announced and enabled, then the retry line and
  // its Guid twice.
  virtual void StartEventStream(const TvrnWSConnectionServer_BasePtr& aConnection);

  void OnHeartBeatTimeoutEvent(TObject* Sender) override;
  void OnHeartBeatEvent(TObject* Sender) override;
  void OnWatchDogEvent(TObject* Sender) override;
  // The watchdog's self-test: a client of our own connects to the first binding (or Host and
  // Port) on the monitor secret's path within Monitor.TimeOut; over TLS it speaks through the
  // system's security provider. False when it does not connect.
  virtual bool WatchDogSelfTest();

  // The live connections, taken under the shared lock.
  std::vector<TvrnWSConnectionServer_BasePtr> LiveConnections();

 private:
  void StopTimers();

  std::mutex FBindingsLock;
  TOwned<TvrnWSBindings> FBindings;
  std::mutex FSecretLock;
  std::string FWatchDogMonitorSecret;
  std::atomic<bool> FActive{false};
  std::atomic<bool> FSSL{false};
  TList<TObject*> FLockedConnections;
  TServerThread::TGatePtr FServerThreadGate = std::make_shared<TServerThread::TGate>();
};

}  // namespace vrn
