/*
 * Handles the part of a WebSocket server that does not depend on its transport: a request head
 * that was already read is sorted into an upgrade, an answered request or one left to the
 * descendant. ClassifyRequest is the way in; it puts upgrades through the authentication gate and
 * otherwise tries session logins, posts, fallbacks and built-in files in a fixed order. For an
 * upgrade, DoHandshake then builds the reply lines. Worker threads, timers and application calls
 * share the live list, so broadcasts and time-out checks copy shared references under its lock and
 * act after releasing it. SetActive ties the transport hooks to the timers and the watchdog
 * secret.
 */
#include "httpapi/ws_server_base.h"

#include <algorithm>

#include "client/ws_client.h"
#include "engine/pack_helpers.h"
#include "engine/ws_protocol.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "server/builtin_files.h"
#include "server/http_helpers.h"

namespace vrn {

namespace {

// The heartbeat's ping text: the local time to the millisecond.
constexpr const char* cPingTimeFormat = "yyyymmddhhnnsszzz";

// The GET line a request for a built-in file comes with: a HEAD asks for the same file (the
// transport sends its answer without the body).
std::string BuiltInRequestLine(const TStrings* aHeaders) {
  const std::string get = GetRequestLineGET(aHeaders);
  // With no lines at all there is no first line to read below, so the empty result is returned
  // here.
  if (!get.empty() || aHeaders->Count() == 0) return get;
  const std::string first = aHeaders->Get(0);
  // Searching back from position 0 tests the prefix alone. "HEAD /a.js HTTP/1.1" loses its first
  // five characters and becomes "GET /a.js HTTP/1.1"; another method gives an empty line.
  return first.rfind("HEAD ", 0) == 0 ? "GET " + first.substr(5) : std::string();
}

// Holds a server's live list under its exclusive (resp. shared) lock for a scope.
struct TExclusive {
  // Items refers to the list that the lock call returns, so the list cannot be reached through
  // this object before the lock is held.
  explicit TExclusive(TvrnWSServer_Base& aServer) : Server(aServer), Items(*aServer.LockConnections()) {}
  ~TExclusive() { Server.UnLockConnections(); }
  // A copy would release the same lock a second time.
  TExclusive(const TExclusive&) = delete;
  TExclusive& operator=(const TExclusive&) = delete;
  TvrnWSServer_Base& Server;
  TvrnWSServer_Base::TConnections& Items;
};

// Items is const here because other readers may walk the list at the same time; a change needs
// TExclusive.
struct TShared {
  explicit TShared(TvrnWSServer_Base& aServer) : Server(aServer), Items(*aServer.ShareConnections()) {}
  ~TShared() { Server.UnShareConnections(); }
  TShared(const TShared&) = delete;
  TShared& operator=(const TShared&) = delete;
  TvrnWSServer_Base& Server;
  const TvrnWSServer_Base::TConnections& Items;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnWSConnectionServer_Base
// ---------------------------------------------------------------------------------------------

TvrnWSConnectionServer_Base::TvrnWSConnectionServer_Base() {
  // RFC 6455 has a server send its frames unmasked; masking is for the client's side.
  Masked = false;
  Extensions()->SetMode(appServer);
}

TvrnWSConnectionServer_Base::~TvrnWSConnectionServer_Base() = default;

TvrnWSConnectionAuthentication* TvrnWSConnectionServer_Base::Authentication() {
  // Two threads may ask for the object first at the same moment; the lock makes them share one.
  // The connection keeps ownership of what is returned.
  std::lock_guard<std::mutex> g(FAuthenticationLock);
  if (!FAuthentication) FAuthentication = MakeOwned<TvrnWSConnectionAuthentication>();
  return FAuthentication.get();
}

void TvrnWSConnectionServer_Base::ApplyRequestExtensions() {
  Extensions()->DecodeExtensions(HandShake()->Extensions());
}

void TvrnWSConnectionServer_Base::CheckOrigin() { CheckOriginAllowed(ServerOriginsAllowed, HandShake()->Origin()); }

void TvrnWSConnectionServer_Base::SelectProtocolByURL() { Protocol = ProtocolByURL(Protocol, URL()); }

bool TvrnWSConnectionServer_Base::DoAuthenticate() { return Authentication()->Ask(this, OnAuthentication); }

void TvrnWSConnectionServer_Base::RefuseVersion() {
  RefuseWebSocketVersion(*this);
}

void TvrnWSConnectionServer_Base::DoHandshake() {
  TvrnWSHandShakeServer_Base* request = HandShake();
  Specification = request->Specification();
  // RFC 6455 4.2.2: a version this server does not speak is answered with the one it does.
  if (Specification == spRFC6455 && request->IsVersion() && request->Version() != "13") {
    // The refusal must go out before the throw, which abandons the handshake with no reply lines
    // built.
    RefuseVersion();
    throw TvrnWSException(RSErrorDecodingVersion);
  }
  // Protocol goes in as the list of served names and comes out as the one chosen from the
  // request's offers, which the reply lines below then name.
  Protocol = SelectServedProtocol(Protocol, request->Protocols());
  HeadersResponse()->Clear();
  // Checked while the response is still empty: a refused origin raises here, before any line
  // accepting the upgrade exists.
  CheckOrigin();
  // Must come before the RFC 6455 reply lines, which are built from the Extensions that this
  // fills.
  ApplyRequestExtensions();
  if (Specification == spHixie76) {
    if (Transport() == trpUndefined) SetTransport(trpHixie76);
    AddHixie76ReplyLines(HeadersResponse(), *request, Protocol);
  } else {
    if (Transport() == trpUndefined) SetTransport(trpRFC6455);
    AddRFC6455ReplyLines(HeadersResponse(), *request, Protocol, Extensions());
  }
  // Called last, so the handler sees the complete reply and nothing below overwrites its changes.
  if (OnHandshake) OnHandshake(this, *HeadersResponse());
}

std::string TvrnWSConnectionServer_Base::URL() {
  std::lock_guard<std::mutex> g(FStateLock);
  // An empty result is not kept as an answer: a call made before the request head is there looks
  // again next time.
  if (FURL.empty()) {
    FURL = GetRequestPathGET(HeadersRequest());
    if (FURL.empty()) FURL = GetRequestPathPOST(HeadersRequest());
  }
  return FURL;
}

void TvrnWSConnectionServer_Base::AuthenticateByURL() {
  // "", vrn, auth, url, the user and the password.
  const std::vector<std::string> items = SplitPathItems(GetRequestPathGET(HeadersRequest()));
  // "/vrn/auth/url/ann/pw" splits into six items, with ann at 4 and pw at 5. A path without the
  // password has five and returns with the authentication state untouched.
  if (items.size() <= 5) return;
  TvrnWSConnectionAuthentication* auth = Authentication();
  auth->SetAuthType(authURL);
  auth->SetUser(items[4]);
  auth->SetPassword(items[5]);
  // User and password have to be recorded before this call, because the handler is asked with the
  // recorded values.
  DoAuthenticate();
}

void TvrnWSConnectionServer_Base::AuthenticateByBasic() {
  std::string credentials;
  try {
    credentials = GetBasicCredentials(HeadersRequest());
  } catch (const Exception&) {
    return;  // not base64: no credentials
  }
  const size_t colon = credentials.find(':');
  // "ann:pw" gives user ann and password pw. Text without a colon, or with a second one as in
  // "ann:p:w", is ignored and no handler is asked.
  if (colon == std::string::npos || credentials.find(':', colon + 1) != std::string::npos) return;
  TvrnWSConnectionAuthentication* auth = Authentication();
  auth->SetAuthType(authBasic);
  auth->SetUser(credentials.substr(0, colon));
  auth->SetPassword(credentials.substr(colon + 1));
  DoAuthenticate();
}

void TvrnWSConnectionServer_Base::DoSessionReply() {
  // "", vrn, req, auth, session, the user and the password.
  const std::vector<std::string> items = SplitPathItems(GetRequestPathGET(HeadersRequest()));
  // Six items are enough here: "/vrn/req/auth/session/ann" is a login with an empty password, and
  // a seventh item is the password.
  if (items.size() <= 5) return;
  TvrnWSConnectionAuthentication* auth = Authentication();
  auth->SetAuthType(authSession);
  auth->SetUser(items[5]);
  auth->SetPassword(items.size() > 6 ? items[6] : std::string());
  if (!DoAuthenticate()) {
    DoSendResponseCode(404, "Not Found");
    return;
  }
  std::string extensions;
  TStringList* names = Extensions()->List();
  // The list may be null. Names a and b become "a", CRLF, "b", CRLF, and the Trim below takes off
  // the last line break.
  for (int i = 0; names && i < names->Count(); ++i) extensions += names->Get(i) + "\r\n";
  // Without extensions the second line stays empty and the subprotocol is on the third; with two
  // extensions it moves to the fourth. A client has to read the body with that in mind.
  DoSendResponseHTTP(Trim(auth->SessionID()) + "\r\n" + Trim(extensions) + "\r\n" + Trim(Protocol) + "\r\n",
                     "text/plain", nullptr, 0);
}

bool TvrnWSConnectionServer_Base::SendBuiltInFile(const std::string& aFileNames, const std::string& aContentType,
                                                  bool aSend404) {
  std::string text = TvrnWSHTTPResponse::GetResponseMessage(aFileNames);
  // Leaves before any reply or disconnect, so the caller can still treat the request as something
  // else.
  if (text.empty() && !aSend404) return false;
  if (text.empty()) {
    DoSendResponseCode(404, "Not Found");
  } else {
    const bool ssl = SameText(Copy(URL(), 1, 5), "HTTPS");
    DoSendResponseHTTP(ReplaceBuiltInPlaceholders(text, LocalIP(), LocalPort(), ssl), aContentType, nullptr, 0);
  }
  // Both the file and the 404 end the connection, so after a true result the caller must not
  // answer on it again.
  DisconnectPeer();
  return true;
}

// ---------------------------------------------------------------------------------------------
// TvrnWSServer_Base: creation, end, options
// ---------------------------------------------------------------------------------------------

TvrnWSServer_Base::TvrnWSServer_Base(TComponent* AOwner) : TvrnWSComponent_Server(AOwner) {
  // The start/stop threads reach the server through this gate, which BeforeDestruction closes
  // before it tears anything down.
  FServerThreadGate->Server = this;
}

TvrnWSServer_Base::~TvrnWSServer_Base() = default;

void TvrnWSServer_Base::AfterConstruction() {
  TvrnWSComponent_Server::AfterConstruction();
  SetNotifyEvents(neNoSync);
  Extensions()->SetMode(appServer);
}

void TvrnWSServer_Base::BeforeDestruction() {
  // No start/stop thread may reach the server once it begins to go.
  TServerThread::CloseGate(*FServerThreadGate);
  TvrnWSComponent_Server::BeforeDestruction();
  // Timers stop before the wait below; otherwise a new handler could start while the running ones
  // are waited for.
  StopTimers();
  // A heartbeat or watchdog handler whose timer was stopped before may still be running.
  WaitForTimerHandlers();
  // Done here and not in the destructor because it takes the list through the descendant's virtual
  // lock methods, which are gone once the base destructor runs.
  FreeConnections();
}

void TvrnWSServer_Base::StopTimers() {
  StopWatchDog();
  FreeHeartBeatTimers();
  StopConnectionsFree();
}

TvrnWSBindings* TvrnWSServer_Base::Bindings() {
  std::lock_guard<std::mutex> g(FBindingsLock);
  // Created on demand, so code that merely wants to know whether bindings exist tests FBindings
  // first, as WatchDogSelfTest does.
  if (!FBindings) FBindings = MakeOwned<TvrnWSBindings>();
  return FBindings.get();
}

// ---------------------------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Base::SetActive(bool aValue) {
  // One change at a time: the application's and those of the start/stop threads.
  EnterCS();
  try {
    // Setting the state the server already has matches neither branch and does nothing.
    if (aValue && !Active()) {
      // The transport comes up first: if it raises, no timer has been started yet and the
      // exception reaches the caller after LeaveCS.
      ServerStarting();
      StartHeartBeat();
      StartConnectionsFree();
      WatchDogEnabled = WatchDog()->Enabled;
      if (WatchDogEnabled) StartWatchDog();
    } else if (!aValue && Active()) {
      WatchDogEnabled = false;
      // The watchdog stops before the transport, because its handler starts a server that it finds
      // inactive and would undo the stop.
      StopWatchDog();
      StopConnectionsFree();
      StopHeartBeatTimeout();
      StopHeartBeat();
      ServerStopping();
    }
  } catch (...) {
    LeaveCS();
    throw;
  }
  LeaveCS();
}

void TvrnWSServer_Base::ServerStarting() {
  std::lock_guard<std::mutex> g(FSecretLock);
  // A new secret for each start, so a self-test path from an earlier run no longer matches.
  FWatchDogMonitorSecret = NewGuidHex();
}

void TvrnWSServer_Base::ServerStopping() {
  std::lock_guard<std::mutex> g(FSecretLock);
  // While the secret is empty, ClassifyRequest marks no connection as internal and
  // WatchDogSelfTest reports success without connecting.
  FWatchDogMonitorSecret.clear();
}

std::string TvrnWSServer_Base::WatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(FSecretLock);
  return FWatchDogMonitorSecret;
}

// ---------------------------------------------------------------------------------------------
// Live connections
// ---------------------------------------------------------------------------------------------

TList<TObject*>* TvrnWSServer_Base::LockList() {
  // The lock stays held on return and UnLockList releases it. That hold also protects
  // FLockedConnections, the one buffer all callers share, and keeps the raw pointers in it valid,
  // since the live list still owns the connections.
  TConnections* connections = LockConnections();
  FLockedConnections.Clear();
  for (const TvrnWSConnectionServer_BasePtr& c : *connections) FLockedConnections.Add(c.get());
  return &FLockedConnections;
}

void TvrnWSServer_Base::UnLockList() { UnLockConnections(); }

std::vector<TvrnWSConnectionServer_BasePtr> TvrnWSServer_Base::LiveConnections() {
  TShared list(*this);
  // The copy is made before the lock is released, and its shared references keep the connections
  // alive even if they leave the list meanwhile.
  return {list.Items.begin(), list.Items.end()};
}

Integer TvrnWSServer_Base::Count() {
  TShared list(*this);
  return list.Items.Count();
}

void TvrnWSServer_Base::AddConnection(const TvrnWSConnectionServer_BasePtr& aConnection) {
  TExclusive list(*this);
  list.Items.Add(aConnection);
}

bool TvrnWSServer_Base::RemoveConnection(const TvrnWSConnectionServer_BasePtr& aConnection) {
  if (!aConnection) return false;
  const std::string guid = aConnection->Guid();
  // Search and removal happen under one exclusive lock, so of several threads reporting the same
  // connection just one gets true. OnServerDisconnectEvent relies on this.
  TExclusive list(*this);
  for (int i = list.Items.Count() - 1; i >= 0; --i)
    if (list.Items[i]->Guid() == guid) {
      list.Items.Delete(i);
      return true;
    }
  return false;
}

void TvrnWSServer_Base::FreeConnections() {
  std::vector<TvrnWSConnectionServer_BasePtr> taken;
  {
    TExclusive list(*this);
    // The swap empties the live list in one step; the connections are then freed outside the lock,
    // since ending one may reach code that takes the list again.
    taken.swap(list.Items.Vector());
  }
  for (TvrnWSConnectionServer_BasePtr& connection : taken)
    if (connection) TvrnSocketComponent_Base::FreeConnection(std::move(connection));
}

// The result is a shared reference, so the caller can go on using the connection after it has been
// removed from the list.
TvrnWSConnectionServer_BasePtr TvrnWSServer_Base::GetConnectionByGuid(const std::string& aGUID) {
  TShared list(*this);
  for (const TvrnWSConnectionServer_BasePtr& connection : list.Items)
    if (connection->Guid() == aGUID) return connection;
  return nullptr;
}

TvrnWSConnectionServer_BasePtr TvrnWSServer_Base::GetConnectionByIndex(Integer Index) {
  TShared list(*this);
  // Count and this method lock separately, so an index taken from Count may be past the end by now
  // and gives null. A loop over indexes can also miss a connection when another one leaves;
  // LiveConnections gives a stable copy.
  if (Index < 0 || Index >= list.Items.Count()) return nullptr;
  return list.Items[Index];
}

void TvrnWSServer_Base::DisconnectAll() {
  std::vector<TvrnWSConnectionServer_BasePtr> active;
  {
    TShared list(*this);
    // With A, B and C listed, active becomes C, B, A, and the reversed walk below drops A first.
    for (int i = list.Items.Count() - 1; i >= 0; --i)
      if (list.Items[i]->Active() && !list.Items[i]->Disconnected()) active.push_back(list.Items[i]);
  }
  // Collected from the last to the first; dropped from the last collected to the first.
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    // Caught for each connection, so one that fails to disconnect does not keep the rest open.
    try {
      (*it)->DisconnectPeer();
    } catch (const Exception&) {
      // Going anyway.
    }
  }
}

void TvrnWSServer_Base::OnServerDisconnectEvent(const TvrnWSConnectionServer_BasePtr& aConnection) {
  // During destruction BeforeDestruction frees the listed connections itself, and no disconnect
  // event is raised.
  if (IsDestroying() || !aConnection) return;
  // Every report of the connection's end may arrive (its wait for the disconnect, a failed
  // receive or send): the one that takes it out of the list raises the event.
  if (!RemoveConnection(aConnection)) return;
  try {
    HandleDisconnect(aConnection);
  } catch (...) {
    // The connection is out of the list by now, so FreeConnections would no longer find it; it
    // must be freed here even when the handler raises.
    FreeConnection(aConnection);
    throw;
  }
  FreeConnection(aConnection);
}

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                  const std::string& aProtocol, const std::string& Exclude,
                                  const std::string& Include) {
  DoBroadcast(aMessage, nullptr, opText, aChannel, aProtocol, Exclude, Include, 0, stmNone);
}

void TvrnWSServer_Base::Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                                  const std::string& Exclude, const std::string& Include, Integer aSize,
                                  TwsStreaming aStreaming) {
  DoBroadcast("", aStream, opBinary, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

void TvrnWSServer_Base::DoBroadcast(const std::string& aText, TStream* aStream, TOpcode aOpCode,
                                    const std::string& aChannel, const std::string& aProtocol,
                                    const std::string& Exclude, const std::string& Include, Integer aSize,
                                    TwsStreaming aStreaming) {
  TvrnDelimitedStringList excluded, included;
  if (!Exclude.empty()) excluded.SetDelimitedText(Exclude);
  if (!Include.empty()) included.SetDelimitedText(Include);
  const std::string protocol = UpperCase(aProtocol);
  std::vector<TvrnWSConnectionServer_BasePtr> targets;
  {
    TShared list(*this);
    for (const TvrnWSConnectionServer_BasePtr& connection : list.Items) {
      // A message goes only where the upgrade's answer went out before it; a ping also asks a
      // closing connection whether it is there.
      if (aOpCode == opPing ? !connection->Enabled() && !connection->Disconnected()
                            : !connection->Enabled() || connection->Disconnected())
        continue;
      const std::string guid = connection->Guid();
      if (excluded.Count() > 0 && excluded.IndexOf(guid) >= 0) continue;
      // The test is on the Include text: with "A" given and A and B listed, B has index -1 and is
      // skipped. An empty text lets both through.
      if (!Include.empty() && included.IndexOf(guid) < 0) continue;
      targets.push_back(connection);
    }
  }
  for (const TvrnWSConnectionServer_BasePtr& connection : targets) {
    try {
      if (aOpCode == opPing) {
        // Tested again because the state may have changed since the list was released. Connections
        // found closing are ended here instead of pinged.
        if (connection->Disconnected() || !connection->Enabled()) {
          connection->DisconnectPeer();
          continue;
        }
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
        // Remembered for OnHeartBeatTimeoutEvent, which leaves out the connections whose heartbeat
        // the handler has taken over.
        connection->CustomHeartBeat = handled;
        if (!handled) connection->Ping(aText);
        continue;
      }
      // Pings have left the loop body by now, so the subprotocol and channel restrict text and
      // binary messages alone.
      if (UpperCase(connection->Protocol) != protocol || !connection->Subscribed(aChannel)) continue;
      if (aOpCode == opText) connection->WriteData(aText);
      else connection->WriteData(aStream, aSize, aStreaming);
    } catch (Exception& e) {
      // Reported for this connection (which is dropped); the others still get theirs.
      DoException(connection, e.Message(), &e);
    }
  }
}

void TvrnWSServer_Base::DoPing() {
  // In this format nn stands for minutes, as mm is the month. The text has 4+2+2+2+2+2+3 = 17
  // digits. The empty channel and subprotocol play no part for a ping.
  DoBroadcast(FormatDateTime(cPingTimeFormat, Now()), nullptr, opPing, "", "", "", "", 0, stmNone);
}

bool TvrnWSServer_Base::WriteData(const std::string& aGUID, const std::string& aMessage) {
  // Holding this reference keeps the connection alive through the write, even if it is removed
  // from the list meanwhile.
  TvrnWSConnectionServer_BasePtr connection = GetConnectionByGuid(aGUID);
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aMessage);
  } catch (Exception& e) {
    // The caller gets false for a failed write as for an unknown Guid; the error handler is what
    // tells the two apart.
    DoError(connection, e.Message());
    return false;
  }
  return true;
}

bool TvrnWSServer_Base::WriteData(const std::string& aGUID, TStream* aStream, Integer aSize,
                                  TwsStreaming aStreaming) {
  TvrnWSConnectionServer_BasePtr connection = GetConnectionByGuid(aGUID);
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
  } catch (Exception& e) {
    DoError(connection, e.Message());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

Integer TvrnWSServer_Base::ClassifyRequest(const TvrnWSConnectionServer_BasePtr& aConnection) {
  TvrnWSConnectionServer_Base& connection = *aConnection;
  TIdHeaderList* headers = connection.HeadersRequest();
  if (IsWebSocketRequest(headers)) {
    if (WatchDog()->Enabled && WatchDog()->Monitor()->Enabled) {
      const std::string secret = WatchDogMonitorSecret();
      // The watchdog's own client connects on a path holding the secret. Marking it internal lets
      // it past the authentication gate below, so the self-test needs no credentials.
      if (!secret.empty() && RequestLineHasSegment(headers, secret)) connection.Internal = true;
    }
    // The order matters: the gate runs just for outside connections while authentication is on. A
    // failed check still goes on to the upgrade when AllowNonAuth is set or the close code was
    // changed from its initial 1000.
    if (Authentication()->Enabled && !connection.Internal && !AuthenticateUpgrade(connection) &&
        !Authentication()->AllowNonAuth && connection.AuthenticationCloseCode() == 1000) {
      // With the head cleared and the transport not set to trpHTTP, the descendant has no request
      // left to serve.
      headers->Clear();
      return cvrnClassifyOther;
    }
    return cvrnClassifyUpgrade;
  }
  if (IsSessionRequest(headers)) {
    if (Authentication()->Enabled && Authentication()->Session()->Enabled) connection.DoSessionReply();
    return cvrnClassifyAnswered;
  }
  if (IsXHRRequest(headers)) {
    DoXHRRequest(connection);
    return cvrnClassifyAnswered;
  }
  if (IsProtocolPostRequest(headers)) {
    DoProtocolRequest(connection);
    return cvrnClassifyAnswered;
  }
  if (IsFlashPolicyRequest(headers)) {
    // Set even when the fallback is switched off, so the descendant can tell this 404 result from
    // a plain HTTP request. The event stream below does the same.
    connection.SetTransport(trpFlash);
    if (!FallBack()->Flash()->Enabled) return cvrnClassifyOther;
    SendFlashPolicy(connection);
    return cvrnClassifyAnswered;
  }
  if (IsEventStreamRequest(headers)) {
    connection.SetTransport(trpSSE);
    if (!FallBack()->ServerSentEvents()->Enabled) return cvrnClassifyOther;
    StartEventStream(aConnection);
    return cvrnClassifyAnswered;
  }
  // Tried before the plain HTTP test, which would otherwise claim these requests. Without a 404
  // for a missing file, the request moves on to that test.
  if (ServeBuiltInFile(connection, BuiltInRequestLine(headers), false)) return cvrnClassifyAnswered;
  if (IsHTTP1Request(headers)) {
    connection.SetTransport(trpHTTP);
    return cvrnClassifyOther;
  }
  if (DoUnknownProtocolEvent(aConnection)) {
    connection.EnableConnection();
    return cvrnClassifyUpgrade;
  }
  return cvrnClassifyOther;
}

bool TvrnWSServer_Base::AuthenticateUpgrade(TvrnWSConnectionServer_Base& aConnection) {
  TvrnWSAuthenticationServer_Options* options = Authentication();
  TvrnWSConnectionAuthentication* auth = aConnection.Authentication();
  TIdHeaderList* headers = aConnection.HeadersRequest();
  // Starts from the connection's earlier verdict, which stands when none of the mechanisms below
  // applies.
  bool authenticated = auth->Authenticated();
  // The chain stops at the first match. With an OAuth2 component assigned, a bad token is final:
  // JWT, URL, session, Basic and the event are not tried after it.
  if (options->OAuth()->OAuth2) {
    authenticated = IsOAuth2TokenValid(aConnection, headers);
    if (authenticated) auth->SetAuthType(authOAuth2);
  } else if (options->JWT()->JWT) {
    authenticated = IsJWTTokenValid(aConnection, headers);
    if (authenticated) auth->SetAuthType(authJWT);
  } else if (options->URL()->Enabled && IsURLAuthentication(headers)) {
    aConnection.AuthenticateByURL();
    authenticated = auth->Authenticated();
  } else if (options->Session()->Enabled && IsSessionAuthentication(headers)) {
    authenticated = CheckSession(aConnection, GetRequestPathGET(headers));
  } else if (options->Basic()->Enabled && HasBasicAuthorization(headers)) {
    aConnection.AuthenticateByBasic();
    authenticated = auth->Authenticated();
  } else if (OnAuthentication) {
    // The last resort: the application decides without a user or password, and the flag it is
    // handed carries the earlier verdict.
    OnAuthentication(&aConnection, "", "", authenticated);
  }
  // The token branches change just the local flag, so the verdict is written back here for later
  // readers.
  auth->SetAuthenticated(authenticated);
  return authenticated;
}

bool TvrnWSServer_Base::CheckSession(TvrnWSConnectionServer_Base& aConnection, const std::string& aPath) {
  // "", vrn, auth, session and the id.
  const std::vector<std::string> items = SplitPathItems(aPath);
  // "/vrn/auth/session/abc" gives five items with the id abc at 4. A missing or empty id is
  // refused without asking the session store, where a found id is used up.
  return items.size() > 4 && !items[4].empty() && TakeSession(items[4], *aConnection.Authentication());
}

void TvrnWSServer_Base::OnServerAuthenticationEvent(TvrnWSConnection* Connection, const std::string& aUser,
                                                    const std::string& aPassword, bool& Authenticated) {
  // The user list can turn the flag to true but not to false. The event after it sees the outcome
  // and may overturn it either way.
  if (Authentication()->IsAuthUser(aUser, aPassword)) Authenticated = true;
  DoAuthenticationEvent(Connection, aUser, aPassword, Authenticated);
  auto* connection = dynamic_cast<TvrnWSConnectionServer_Base*>(Connection);
  // Recorded after the event, so a login that the application refuses leaves no session behind.
  if (Authenticated && connection) RecordSession(*connection->Authentication(), aUser, aPassword);
}

void TvrnWSServer_Base::DoAuthenticationEvent(TvrnWSConnection* aConnection, const std::string& aUser,
                                              const std::string& aPassword, bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, Authenticated);
}

bool TvrnWSServer_Base::IsOAuth2TokenValid(TvrnWSConnectionServer_Base& aConnection, TStrings* aHeaders) {
  IvrnAuthTokenCheck* oauth2 = Authentication()->OAuth()->OAuth2;
  auto* headers = dynamic_cast<TStringList*>(aHeaders);
  // Answers false when no component is assigned or the headers are not a TStringList, so a token
  // that cannot be checked does not admit anyone.
  return oauth2 && headers && oauth2->IsTokenValid(&aConnection, headers);
}

bool TvrnWSServer_Base::IsJWTTokenValid(TvrnWSConnectionServer_Base& aConnection, TStrings* aHeaders) {
  IvrnAuthTokenCheck* jwt = Authentication()->JWT()->JWT;
  auto* headers = dynamic_cast<TStringList*>(aHeaders);
  return jwt && headers && jwt->IsTokenValid(&aConnection, headers);
}

bool TvrnWSServer_Base::ReadPostBody(TvrnWSConnectionServer_Base& aConnection, std::string& aBody) {
  TIdHeaderList* headers = aConnection.HeadersRequest();
  aBody.clear();
  bool inBody = false;
  // The first empty line ends the head and is not part of the body. Lines "POST ...", "", "a", "b"
  // give "a", CRLF, "b".
  for (int i = 0; i < headers->Count(); ++i) {
    if (inBody) aBody += (aBody.empty() ? "" : "\r\n") + headers->Get(i);
    else inBody = headers->Get(i).empty();
  }
  // The limit itself still passes: with the default, 1024000 bytes are accepted and 1024001 are
  // not, and the body is then emptied for the caller.
  if (static_cast<Int64>(aBody.size()) <= MaxReadBufferSize) return true;
  aBody.clear();
  return false;
}

void TvrnWSServer_Base::DoXHRRequest(TvrnWSConnectionServer_Base& aConnection) {
  // "/vrn/xhr/ABC" leaves ABC, the Guid of the connection the message is meant for.
  const std::string guid = ReplaceAllStr(GetRequestPathPOST(aConnection.HeadersRequest()), "/vrn/xhr/", "");
  if (guid.empty()) return;
  TvrnWSConnectionServer_BasePtr target = GetConnectionByGuid(guid);
  if (!target) return;
  std::string body;
  if (!ReadPostBody(aConnection, body) || body.empty()) return;
  // The text is raised on the target connection, not on the one that posted it, which just gets
  // the empty reply below.
  if (target->OnMessage) target->OnMessage(target.get(), body);
  DoSendResponseHTTP(aConnection, "", "text/html");
}

void TvrnWSServer_Base::DoProtocolRequest(TvrnWSConnectionServer_Base& aConnection) {
  std::string name, params;
  if (!SplitProtocolPath(GetRequestPathPOST(aConnection.HeadersRequest()), name, params)) return;
  // The first object that serves the name answers; one request gets one reply.
  WithProtocolObject(name, [&](TvrnWSProtocol& aObject) {
    std::string body;
    // Nothing is sent here, because a descendant's ReadPostBody may already have answered; a
    // second reply would go out on the same request.
    if (!ReadPostBody(aConnection, body)) return;
    DoSendResponseHTTP(aConnection, aObject.DoHTTPRequest(&aConnection, params, body), "text/html");
  });
}

void TvrnWSServer_Base::SendFlashPolicy(TvrnWSConnectionServer_Base& aConnection) {
  const std::string policy = FallBack()->Flash()->PolicyText();
  aConnection.WriteBuffered(TIdBytes(policy.begin(), policy.end()));
}

void TvrnWSServer_Base::StartEventStream(const TvrnWSConnectionServer_BasePtr& aConnection) {
  // Chosen before HandleConnect, so that the connect handler already sees the subprotocol.
  aConnection->SelectProtocolByURL();
  HandleConnect(aConnection);
  // Broadcasts skip connections that are not enabled, so doing this after HandleConnect keeps
  // messages from arriving before the connection was announced.
  aConnection->EnableConnection();
  // An event stream's retry field is in milliseconds: a Retry of 3 is sent as "retry: 3000". The
  // product is computed in 64 bits so that a large setting does not overflow.
  aConnection->WriteData("retry: " + std::to_string(Int64(FallBack()->ServerSentEvents()->Retry) * 1000));
  // This is the id that DoXHRRequest looks up in the path of a post.
  aConnection->WriteData(aConnection->Guid());
  aConnection->WriteData(aConnection->Guid());
}

bool TvrnWSServer_Base::ServeBuiltInFile(TvrnWSConnectionServer_Base& aConnection, const std::string& aRequestLine,
                                         bool aSend404) {
  std::string names;
  switch (BuiltInRequest(aRequestLine, FallBack()->Flash()->Enabled, FallBack()->ServerSentEvents()->Enabled, names)) {
    case bikScript:
      // With the option off nothing is sent and the result is false, so the request stays open to
      // the caller's other handling.
      return Options()->JavascriptFiles && aConnection.SendBuiltInFile(names, "text/javascript", aSend404);
    case bikPage:
      return Options()->HTMLFiles && aConnection.SendBuiltInFile(names, "text/html; charset=utf-8", aSend404);
    case bikStyle:
      return Options()->HTMLFiles && aConnection.SendBuiltInFile(names, "text/css", aSend404);
    case bikFlashMovie: {
      // No movie is shipped: the request counts as answered and gets nothing.
      TMemoryStream movie;
      if (LoadResourceStream("VRN_WEBSOCKETMAIN_SWF", movie))
        aConnection.DoSendResponseHTTP(&movie, "application/x-shockwave-flash", nullptr, 0);
      return true;
    }
    // Nothing is sent for an icon. ClassifyRequest passes false, so there the request goes on as
    // plain HTTP.
    case bikFavicon: return aSend404;
    default: return false;
  }
}

void TvrnWSServer_Base::DoSendResponseHTTP(TvrnWSConnectionServer_Base& aConnection, const std::string& aContent,
                                           const std::string& aContentType) {
  aConnection.DoSendResponseHTTP(aContent, aContentType, nullptr, 0);
}

void TvrnWSServer_Base::SendUnauthorized(TvrnWSConnectionServer_Base& aConnection) {
  aConnection.DoSendResponseCode(401, "Unauthorized");
}

// ---------------------------------------------------------------------------------------------
// Heartbeat and watchdog
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Base::OnHeartBeatEvent(TObject*) {
  TTimerHandlerUse use(*this);
  if (!use.Entered) return;
  DoPing();
  // Started after the pings went out, so that the wait for answers counts from them.
  StartHeartBeatTimeout();
}

void TvrnWSServer_Base::OnHeartBeatTimeoutEvent(TObject*) {
  TTimerHandlerUse use(*this);
  if (!use.Entered) return;
  // Checked after the list is let go: ending a connection reaches its disconnect handling,
  // which takes the list.
  for (const TvrnWSConnectionServer_BasePtr& connection : LiveConnections()) {
    // DoPing sent no ping to these, so a missing answer says nothing about them.
    if (connection->CustomHeartBeat) continue;
    CheckHeartBeatTimeout(connection);
  }
}

void TvrnWSServer_Base::OnWatchDogEvent(TObject* Sender) {
  TTimerHandlerUse use(*this);
  if (!use.Entered) return;
  // An inactive server is started and an active one that fails its self-test is restarted. Both
  // calls return at once and leave the work to a start/stop thread, so the timer handler does not
  // wait for it.
  if (!Active()) Start();
  else if (WatchDog()->Monitor()->Enabled && !WatchDogSelfTest()) ReStart();
  TvrnWSComponent_Server::OnWatchDogEvent(Sender);
}

bool TvrnWSServer_Base::WatchDogSelfTest() {
  const std::string secret = WatchDogMonitorSecret();
  // No secret means the server was stopped meanwhile; reporting success keeps the watchdog from
  // restarting it.
  if (secret.empty()) return true;
  std::string host = Host();
  Integer port = Port();
  std::string parameters;
  bool ssl = SSL();
  // FBindings is tested first because Bindings() would create the object just for this question.
  // The first binding replaces Host, Port and SSL as a set.
  if (FBindings && Bindings()->Count() > 0) {
    TvrnWSBinding* binding = Bindings()->Items(0);
    host = binding->Host;
    port = binding->Port;
    parameters = binding->Parameters;
    ssl = binding->SSL;
  }
  // A wildcard binding is reached on this host.
  if (host.empty() || host == "+" || host == "*" || host == "0.0.0.0") host = "127.0.0.1";
  // With the secret S, the parameters "/ws/", "/ws" and "ws" all give "/ws/S", and empty ones give
  // "/S".
  parameters = (!parameters.empty() && parameters.back() == '/') ? parameters + secret
               : (!parameters.empty() && parameters.front() == '/') ? parameters + "/" + secret
                                                                   : "/" + parameters + (parameters.empty() ? "" : "/") + secret;
  // A setting of 0 becomes 1 ms, so the client is not handed a zero time-out.
  const Integer timeOut = std::max<Integer>(SecondsToMs(WatchDog()->Monitor()->TimeOut), 1);
  TOwned<TvrnWSClient> client(Make<TvrnWSClient>(nullptr));
  client->SetNotifyEvents(neNoSync);
  client->Host = host;
  client->Port = port;
  client->TLS = ssl;
  if (ssl) {
    // The self-test speaks TLS through the system's security provider.
    client->TLSOptions()->IOHandler = iohSChannel;
    client->TLSOptions()->Version = tls1_2;
  }
  client->ConnectTimeout = timeOut;
  client->ReadTimeout = timeOut;
  client->WriteTimeout = timeOut;
  client->Options()->SetParameters(parameters);
  bool connected = false;
  try {
    connected = client->Connect(timeOut);
  } catch (const Exception&) {
    connected = false;
  }
  // The result is already held in connected, so the test connection is closed whether or not the
  // attempt worked.
  client->Disconnect(timeOut);
  return connected;
}

}  // namespace vrn
