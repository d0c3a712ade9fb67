/*
 * Copies, derives and guards the settings that the WebSocket servers run on. Groups own their
 * sub-groups from construction, and an Assign on an outer group passes down to each sub-group it
 * copies, so pointers handed out by the getters stay valid while the contents change.
 * TvrnWSServerOptionGroups sits on top: its setters feed Assign, and ApplyConnectionOptions
 * carries the settings into a connection. Login data takes a separate path: RecordSession stores
 * the credentials of a session login under its ID, and TakeSession later moves them into the
 * authentication record of another connection. That record guards its strings with one mutex and
 * its flags with atomics.
 */
#include "server/server_options.h"

#include <cstdint>

#include "engine/pack_helpers.h"
#include "engine/ws_connection.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Connection options, security
// ---------------------------------------------------------------------------------------------

Integer TvrnWSOptionsServer::ReadTimeOut() const {
  // The value is loaded once into a local, so the number tested is the number returned even if
  // another thread writes in between. A stored -5 is returned as 1, and the field then holds 1 as
  // well.
  Integer value = FReadTimeOut.load();
  if (value > 0) return value;
  FReadTimeOut.store(1);
  return 1;
}

// An explicit bound wins; a negative one counts as unset, like 0. Otherwise the bound follows
// MaxMessageSize: 256 MiB gives 4 MiB of framing and a bound of 260 MiB, while 1 KiB gets the 1
// MiB minimum and ends at 1 MiB plus 1 KiB.
Int64 TvrnWSOptionsServer::QueuedOutputBound() const {
  if (MaxQueuedOutput > 0) return MaxQueuedOutput;
  if (MaxMessageSize <= 0) return cvrnMaxQueuedOutputDefault;
  const Int64 framing = QueuedOutputFraming(MaxMessageSize);
  // The test subtracts instead of adding because signed overflow is undefined. Framing is at most
  // a 64th of the size or 1 MiB, so the subtraction itself cannot overflow, and a sum that would
  // not fit becomes INT64_MAX.
  return MaxMessageSize > INT64_MAX - framing ? INT64_MAX : MaxMessageSize + framing;
}

void TvrnWSOptionsServer::Assign(const TPersistent* Source) {
  // The cast yields null for a foreign class and also for a null Source, so both leave through the
  // inherited Assign at the end. The other Assign methods here follow the same pattern; a new
  // field must be added to its class's list or it is silently left out of copies.
  if (auto* src = dynamic_cast<const TvrnWSOptionsServer*>(Source)) {
    ValidateUTF8 = src->ValidateUTF8;
    CleanDisconnect = src->CleanDisconnect;
    JavascriptFiles = src->JavascriptFiles;
    HTMLFiles = src->HTMLFiles;
    // Going through the accessor hands over the corrected value: a source holding 0 gives 1 here
    // and is itself set to 1.
    SetReadTimeOut(src->ReadTimeOut());
    RaiseDisconnectExceptions = src->RaiseDisconnectExceptions;
    FragmentedMessages = src->FragmentedMessages;
    // The raw field is copied, not QueuedOutputBound(). A 0 therefore stays 0, and the target's
    // bound keeps following its own MaxMessageSize if that changes later.
    MaxQueuedOutput = src->MaxQueuedOutput;
    MaxMessageSize = src->MaxMessageSize;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnWSSecurity_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSSecurity_Options*>(Source)) {
    OriginsAllowed = src->OriginsAllowed;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// Authentication
// ---------------------------------------------------------------------------------------------

void TvrnWSAuthenticationServer_JWT::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSAuthenticationServer_JWT*>(Source)) {
    // Only the pointer is copied, so both groups then refer to the same component, which must
    // outlive its use through either of them.
    JWT = src->JWT;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnWSAuthenticationServer_OAuth::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSAuthenticationServer_OAuth*>(Source)) {
    OAuth2 = src->OAuth2;
    return;
  }
  TPersistent::Assign(Source);
}

// Every sub-group exists once construction ends, so the getters return non-null pointers and
// Assign can copy into the sub-groups without checking them.
TvrnWSAuthenticationServer_Options::TvrnWSAuthenticationServer_Options()
    : FAuthUsers(MakeOwned<TStringList>()),
      FURL(MakeOwned<TvrnWSAuthenticationServer_URL>()),
      FSession(MakeOwned<TvrnWSAuthenticationServer_Session>()),
      FBasic(MakeOwned<TvrnWSAuthenticationServer_Basic>()),
      FJWT(MakeOwned<TvrnWSAuthenticationServer_JWT>()),
      FOAuth(MakeOwned<TvrnWSAuthenticationServer_OAuth>()) {}

void TvrnWSAuthenticationServer_Options::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TvrnWSAuthenticationServer_Options*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  // The inherited part is copied first by the base class; the lines below add what this class
  // declares itself.
  TvrnWSAuthentication_Options::Assign(Source);
  FSession->Assign(src->Session());
  FURL->Assign(src->URL());
  FBasic->Assign(src->Basic());
  FOAuth->Assign(src->OAuth());
  FJWT->Assign(src->JWT());
  AllowNonAuth = src->AllowNonAuth;
  // The user list travels as text, so the lines replace the old ones as a whole and users known
  // only to the target are dropped.
  FAuthUsers->SetText(src->AuthUsers()->Text());
}

// Returns a copy made under the lock, so a SetUser on another thread cannot change the string
// while the caller reads it.
std::string TvrnWSConnectionAuthentication::User() {
  std::lock_guard<std::mutex> g(FLock);
  return FUser;
}

void TvrnWSConnectionAuthentication::SetUser(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FLock);
  FUser = aValue;
}

std::string TvrnWSConnectionAuthentication::Password() {
  std::lock_guard<std::mutex> g(FLock);
  return FPassword;
}

void TvrnWSConnectionAuthentication::SetPassword(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FLock);
  FPassword = aValue;
}

std::string TvrnWSConnectionAuthentication::SessionID() {
  std::lock_guard<std::mutex> g(FLock);
  // Test and creation happen under one lock, so two threads making the first read get the same ID.
  if (FSessionID.empty()) FSessionID = NewGuidHex();
  return FSessionID;
}

// An ID set before the first read prevents one from being generated. Setting an empty string makes
// the next SessionID() create a fresh one.
void TvrnWSConnectionAuthentication::SetSessionID(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FLock);
  FSessionID = aValue;
}

// ---------------------------------------------------------------------------------------------
// Fallbacks
// ---------------------------------------------------------------------------------------------

void TvrnWSFallBack_Flash::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSFallBack_Flash*>(Source)) {
    Enabled = src->Enabled;
    Domain = src->Domain;
    Ports = src->Ports;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnWSFallBack_SSE::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSFallBack_SSE*>(Source)) {
    Enabled = src->Enabled;
    Retry = src->Retry;
    return;
  }
  TPersistent::Assign(Source);
}

TvrnWSFallBack_Options::TvrnWSFallBack_Options()
    : FFlash(MakeOwned<TvrnWSFallBack_Flash>()), FServerSentEvents(MakeOwned<TvrnWSFallBack_SSE>()) {}

void TvrnWSFallBack_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSFallBack_Options*>(Source)) {
    FFlash->Assign(src->Flash());
    FServerSentEvents->Assign(src->ServerSentEvents());
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// HTTP/2 and uploads
// ---------------------------------------------------------------------------------------------

void TvrnWSHTTP2AlternateService::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSHTTP2AlternateService*>(Source)) {
    Enabled = src->Enabled;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnHTTP2ServerEvents::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP2ServerEvents*>(Source)) {
    // These are on/off switches, not handlers, so copying them moves no callback from one server
    // to another.
    OnConnect = src->OnConnect;
    OnDisconnect = src->OnDisconnect;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnHTTP2ServerSettings::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP2ServerSettings*>(Source)) {
    // The numbers are taken as they stand, with no range check at this point.
    EnableConnectProtocol = src->EnableConnectProtocol;
    EnablePush = src->EnablePush;
    HeaderTableSize = src->HeaderTableSize;
    InitialWindowSize = src->InitialWindowSize;
    MaxConcurrentStreams = src->MaxConcurrentStreams;
    MaxFrameSize = src->MaxFrameSize;
    MaxHeaderListSize = src->MaxHeaderListSize;
    HeaderListBudget = src->HeaderListBudget;
    return;
  }
  TPersistent::Assign(Source);
}

TvrnWSHTTP2Server_Options::TvrnWSHTTP2Server_Options()
    : FAltSvc(MakeOwned<TvrnWSHTTP2AlternateService>()),
      FEvents(MakeOwned<TvrnHTTP2ServerEvents>()),
      FSettings(MakeOwned<TvrnHTTP2ServerSettings>()) {}

void TvrnWSHTTP2Server_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSHTTP2Server_Options*>(Source)) {
    Enabled = src->Enabled;
    FSettings->Assign(src->Settings());
    FragmentedData = src->FragmentedData;
    // The -1 default is copied unresolved, so the target still falls back to the idle time of its
    // own server and not to that of the source's.
    IdleTimeOut = src->IdleTimeOut;
    WindowTimeOut = src->WindowTimeOut;
    FAltSvc->Assign(src->AltSvc());
    FEvents->Assign(src->Events());
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnHTTPUploadFilesServer::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTPUploadFilesServer*>(Source)) {
    StreamType = src->StreamType;
    SaveDirectory = src->SaveDirectory;
    MinSize = src->MinSize;
    RemoveBoundaries = src->RemoveBoundaries;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------------------------

void TvrnWSBinding::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSBinding*>(Source)) {
    Host = src->Host;
    Port = src->Port;
    Parameters = src->Parameters;
    SSL = src->SSL;
    SSLHash = src->SSLHash;
    SSLCertStoreName = src->SSLCertStoreName;
    IPVersion = src->IPVersion;
    return;
  }
  TPersistent::Assign(Source);
}

// The list stores plain pointers, so the bindings have to be freed explicitly through Clear.
TvrnWSBindings::~TvrnWSBindings() { Clear(); }

TvrnWSBinding* TvrnWSBindings::NewBinding(const std::string& aHost, Integer aPort, const std::string& aParameters,
                                          bool aSSL, const std::string& aSSLHash, TwsIPVersion aIPVersion,
                                          const std::string& aCertStoreName) {
  TOwned<TvrnWSBinding> binding = MakeOwned<TvrnWSBinding>();
  binding->Host = aHost;
  binding->Port = aPort;
  binding->Parameters = aParameters;
  binding->SSL = aSSL;
  binding->SSLHash = aSSLHash;
  binding->IPVersion = aIPVersion;
  binding->SSLCertStoreName = aCertStoreName;
  // The binding is added while the local owner still holds it: if Add throws, the owner frees it.
  // Only after that does release() leave it to the list. The caller gets a borrowed pointer, valid
  // until Clear or the destruction of this object.
  FList.Add(binding.get());
  return binding.release();
}

TvrnWSBinding* TvrnWSBindings::NewBinding(const TvrnWSBinding* aBinding) {
  TOwned<TvrnWSBinding> binding = MakeOwned<TvrnWSBinding>();
  // Copying before the list sees the object means that an exception from Assign leaves no
  // half-filled binding behind.
  binding->Assign(aBinding);
  FList.Add(binding.get());
  return binding.release();
}

std::string TvrnWSBindings::GetURL(Integer aIndex) const {
  if (aIndex >= FList.Count()) return "";
  const TvrnWSBinding* binding = FList[aIndex];
  std::string url = std::string("http") + (binding->SSL ? "s" : "") + "://" + binding->Host + ":" +
                    std::to_string(binding->Port);
  if (!binding->Parameters.empty()) {
    // Parameters may be stored with or without a leading slash; "chat" and "/chat" give the same
    // URL.
    if (binding->Parameters[0] != '/') url += "/";
    url += binding->Parameters;
  }
  if (url.back() != '/') url += "/";
  return url;
}

void TvrnWSBindings::Clear() {
  // Each entry leaves the list before its object is freed, so the list never holds a dangling
  // pointer. Going backwards keeps the indexes still to be visited unchanged.
  for (int i = FList.Count() - 1; i >= 0; --i) {
    TvrnWSBinding* binding = FList[i];
    FList.Delete(i);
    binding->Free();
  }
  FList.Clear();
}

// ---------------------------------------------------------------------------------------------
// Thread pool, I/O handler, load balancer
// ---------------------------------------------------------------------------------------------

void TvrnWSThreadPool_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSThreadPool_Options*>(Source)) {
    MaxThreads = src->MaxThreads;
    PoolSize = src->PoolSize;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnWSIOHandler_IOCP_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSIOHandler_IOCP_Options*>(Source)) {
    IOCPThreads = src->IOCPThreads;
    TimeOut = src->TimeOut;
    WorkOpThreads = src->WorkOpThreads;
    return;
  }
  TPersistent::Assign(Source);
}

TvrnWSIOHandler_Options::TvrnWSIOHandler_Options() : FIOCP(MakeOwned<TvrnWSIOHandler_IOCP_Options>()) {}

void TvrnWSIOHandler_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSIOHandler_Options*>(Source)) {
    IOHandlerType = src->IOHandlerType;
    // Copies into the existing completion-port group, so a pointer obtained earlier from IOCP()
    // sees the new values.
    FIOCP->Assign(src->IOCP());
    return;
  }
  TPersistent::Assign(Source);
}

TvrnWSLoadBalancerServer_Options::TvrnWSLoadBalancerServer_Options() : FBindings(MakeOwned<TStringList>()) {}

// ---------------------------------------------------------------------------------------------
// Authentication helpers and the shared option groups
// ---------------------------------------------------------------------------------------------

bool TvrnWSAuthenticationServer_Options::IsAuthUser(const std::string& aUser, const std::string& aPassword) const {
  // With no users listed nobody matches, whatever name and password are given.
  if (FAuthUsers->Count() == 0) return false;
  const int index = FAuthUsers->IndexOfName(aUser);
  // The index test must come first, as an unknown name gives a negative index that must not reach
  // ValueFromIndex.
  return index >= 0 && FAuthUsers->ValueFromIndex(index) == aPassword;
}

bool TvrnWSConnectionAuthentication::Ask(TvrnWSConnection* aConnection, const TvrnWSAuthenticationEvent& aEvent) {
  if (aEvent) {
    bool authenticated = Authenticated();
    // User() and Password() each take the lock and release it before the event runs. The handler
    // can therefore call the accessors of this record; holding the non-recursive mutex here would
    // deadlock it.
    aEvent(aConnection, User(), Password(), authenticated);
    // The handler's answer is its reference parameter. A handler that calls SetAuthenticated
    // itself and leaves the parameter alone has its change overwritten here.
    SetAuthenticated(authenticated);
  }
  return Authenticated();
}

TvrnWSServerOptionGroups::TvrnWSServerOptionGroups()
    : FOptions(MakeOwned<TvrnWSOptionsServer>()),
      FSecurityOptions(MakeOwned<TvrnWSSecurity_Options>()),
      FQueueOptions(MakeOwned<TvrnWSQueueServer_Options>()),
      FHTTPUploadFiles(MakeOwned<TvrnHTTPUploadFilesServer>()),
      FAuthentication(MakeOwned<TvrnWSAuthenticationServer_Options>()),
      FFallBack(MakeOwned<TvrnWSFallBack_Options>()) {
  // These defaults are set on the server's own groups after they are built, so they hold whatever
  // the group classes start with. A later SetAuthentication, SetFallBack or SetQueueOptions copies
  // over them.
  FAuthentication->URL()->Enabled = true;
  FAuthentication->Session()->Enabled = true;
  FAuthentication->Basic()->Enabled = false;
  FFallBack->Flash()->Enabled = false;
  FFallBack->ServerSentEvents()->Enabled = false;
  FQueueOptions->Text()->Level = qmNone;
  FQueueOptions->Binary()->Level = qmNone;
  FQueueOptions->Ping()->Level = qmNone;
}

TvrnWSServerOptionGroups::~TvrnWSServerOptionGroups() = default;

// The caller keeps aValue; its contents are copied. WriteTimeOut is not part of that copy and has
// to be set on Options() directly.
void TvrnWSServerOptionGroups::SetOptions(const TvrnWSOptionsServer* aValue) { FOptions->Assign(aValue); }
void TvrnWSServerOptionGroups::SetSecurityOptions(const TvrnWSSecurity_Options* aValue) {
  FSecurityOptions->Assign(aValue);
}
void TvrnWSServerOptionGroups::SetQueueOptions(const TvrnWSQueueServer_Options* aValue) {
  FQueueOptions->Assign(aValue);
}
void TvrnWSServerOptionGroups::SetHTTPUploadFiles(const TvrnHTTPUploadFilesServer* aValue) {
  FHTTPUploadFiles->Assign(aValue);
}
void TvrnWSServerOptionGroups::SetAuthentication(const TvrnWSAuthenticationServer_Options* aValue) {
  FAuthentication->Assign(aValue);
}
void TvrnWSServerOptionGroups::SetFallBack(const TvrnWSFallBack_Options* aValue) { FFallBack->Assign(aValue); }

// The plain fields are copied by value, so changing the server's options later does not alter them
// in a connection already set up. The time-outs and the queued-output bound are not passed on
// here.
void TvrnWSServerOptionGroups::ApplyConnectionOptions(TvrnWSConnection& aConnection) const {
  aConnection.ValidateUTF8 = FOptions->ValidateUTF8;
  aConnection.CleanDisconnect = FOptions->CleanDisconnect;
  aConnection.RaiseDisconnectExceptions = FOptions->RaiseDisconnectExceptions;
  aConnection.FragmentedMessages = FOptions->FragmentedMessages;
  aConnection.MaxMessageSize = FOptions->MaxMessageSize;
  aConnection.SetQueueOptions(FQueueOptions.get());
}

void TvrnWSServerOptionGroups::RecordSession(TvrnWSConnectionAuthentication& aAuth, const std::string& aUser,
                                             const std::string& aPassword) {
  // Other kinds of login are ignored. Reading SessionID() creates the ID if the connection has
  // none yet, so the stored session and the connection share the same one.
  if (aAuth.AuthType() == authSession) FSessions.Add(aAuth.SessionID(), aUser, aPassword);
}

bool TvrnWSServerOptionGroups::TakeSession(const std::string& aID, TvrnWSConnectionAuthentication& aAuth) {
  std::string user, password;
  // The credentials land in locals first, so an ID that cannot be taken leaves aAuth untouched.
  if (!FSessions.Take(aID, user, password)) return false;
  // The connection adopts the ID it presented, so SessionID() returns that and generates no new
  // one. Authenticated is not changed here; that decision stays with the caller.
  aAuth.SetSessionID(aID);
  aAuth.SetUser(user);
  aAuth.SetPassword(password);
  return true;
}

}  // namespace vrn
