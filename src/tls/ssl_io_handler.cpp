/*
 * Carries a socket connection either in the clear or through an OpenSSL session, chosen by
 * FPassThrough, and accepts such connections for a server. A client builds its context, connects
 * over plain TCP and then handshakes. A server prepares one context in Init, which must come
 * before Accept, and gives it to the handlers it accepts into. Both sides start TLS in
 * NegotiateSSL, after which reads and writes go through the session socket. Transfers fetch that
 * socket once as a shared pointer, so a Close from another thread cannot free it under them.
 */
#include "tls/ssl_io_handler.h"

#include "platform/socket_errors.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "transport/text/uri.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TIdSSLIOHandlerSocketBase
// ---------------------------------------------------------------------------------------------

void TIdSSLIOHandlerSocketBase::PrepareComponent() {
  TIdIOHandlerStack::PrepareComponent();
  FPassThrough = true;
}

// The flag is looked at on each call, so a switch to or from TLS takes effect with the next
// transfer and nothing else in the read path has to know of it.
Integer TIdSSLIOHandlerSocketBase::ReadDataFromSource(TIdBytes& VBuffer) {
  return FPassThrough ? TIdIOHandlerStack::ReadDataFromSource(VBuffer) : ReadThroughSSL(VBuffer);
}

Integer TIdSSLIOHandlerSocketBase::WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  return FPassThrough ? TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength)
                      : WriteThroughSSL(ABuffer, AOffset, ALength);
}

Integer TIdSSLIOHandlerSocketBase::ReadThroughSSL(TIdBytes&) { throw EAbstractError(SAbstractError); }
Integer TIdSSLIOHandlerSocketBase::WriteThroughSSL(const TIdBytes&, Integer, Integer) {
  throw EAbstractError(SAbstractError);
}
Int64 TIdSSLIOHandlerSocketBase::WriteFile(const std::string& AFile, bool AEnableTransferFile) {
  return TIdIOHandlerStack::WriteFile(AFile, AEnableTransferFile && FPassThrough);
}

std::string TIdSSLIOHandlerSocketBase::ServerNameToSend() {
  if (!FURIToCheck.empty()) return TIdURI(FURIToCheck).Host();
  TIdCustomTransparentProxy* proxy = FTransparentProxy;  // reading the property would make one
  // The walk ends at the first link that is disabled. With proxies A, B and C chained, all
  // enabled, the name is C's; with B disabled it is A's, even if C is enabled.
  if (proxy && proxy->Enabled()) {
    while (proxy->ChainedProxy() && proxy->ChainedProxy()->Enabled()) proxy = proxy->ChainedProxy();
    return proxy->Host();
  }
  return Host();
}

void TIdSSLIOHandlerSocketBase::EstablishConnectionInTheClear() {
  // Taken before the TCP connect, so that HandshakeLimit can take the time spent on it off
  // ConnectTimeout.
  FConnectStarted = GetTickCount64();
  const bool passThrough = FPassThrough;
  // A transparent proxy's dialogue runs over this same handler while it connects. With the flag
  // off, its reads and writes would be sent to a session that does not exist yet.
  FPassThrough = true;
  try {
    TIdIOHandlerStack::EstablishConnection();
  } catch (...) {
    FPassThrough = passThrough;
    throw;
  }
  // Written to the field directly: SetPassThrough(false) would start the handshake at once,
  // because the binding exists by now.
  FPassThrough = passThrough;
}

void TIdSSLIOHandlerSocketBase::StartHandshakeOfConnect() {
  FInConnect = true;
  try {
    StartSSL();
  } catch (...) {
    // Cleared on failure too, or a later handshake outside a connect would be measured against the
    // old start time.
    FInConnect = false;
    throw;
  }
  FInConnect = false;
}

Integer TIdSSLIOHandlerSocketBase::HandshakeLimit() const {
  constexpr Integer kDefaultHandshakeMs = 30000;
  // With a ConnectTimeout of 10000 and 4000 ms spent connecting, the handshake gets 6000. Once
  // 10000 ms or more are spent it gets 1; the test also keeps the unsigned subtraction from
  // wrapping round.
  if (FInConnect && ConnectTimeout() > 0) {
    const uint64_t spent = GetTickCount64() - FConnectStarted;
    const uint64_t limit = static_cast<uint64_t>(ConnectTimeout());
    return spent >= limit ? 1 : static_cast<Integer>(limit - spent);
  }
  // Outside a connect, or in one without a timeout, a ReadTimeout of zero or below does not mean
  // an endless wait here: it becomes 30000 ms.
  return ReadTimeout() > 0 ? ReadTimeout() : kDefaultHandshakeMs;
}

std::string NoAnswerText(const std::string& AHost, Integer APort, Integer AMSec) {
  // A bare IPv6 address needs brackets to keep its colons apart from the port's: "::1", 443 and
  // 5000 give "no answer from [::1]:443 within 5000 ms". A host that already starts with a bracket
  // is left as it is.
  const bool literal6 = AHost.find(':') != std::string::npos && !AHost.empty() && AHost.front() != '[';
  return Format("no answer from %s:%d within %d ms", {literal6 ? "[" + AHost + "]" : AHost, APort, AMSec});
}

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketBase::Clone() { throw EAbstractError(SAbstractError); }
void TIdSSLIOHandlerSocketBase::StartSSL() { throw EAbstractError(SAbstractError); }

// ---------------------------------------------------------------------------------------------
// TIdServerIOHandlerSSLBase
// ---------------------------------------------------------------------------------------------

TIdIOHandler* TIdServerIOHandlerSSLBase::MakeClientIOHandler(TIdYarn*) { return MakeClientIOHandler(); }
TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLBase::MakeClientIOHandler() { throw EAbstractError(SAbstractError); }
TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLBase::MakeFTPSvrPort() { throw EAbstractError(SAbstractError); }
TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLBase::MakeFTPSvrPasv() { throw EAbstractError(SAbstractError); }

// ---------------------------------------------------------------------------------------------
// The provider registry
// ---------------------------------------------------------------------------------------------

TIdSSLRegEntry& TIdSSLRegistry::Add() {
  std::lock_guard<std::mutex> guard(FLock);
  FItems.emplace_back();
  return FItems.back();
}

int TIdSSLRegistry::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FItems.size());
}

// Returns a copy made under the lock, so the caller can use the entry while others are added or
// replaced.
TIdSSLRegEntry TIdSSLRegistry::GetItem(int Index) const {
  std::lock_guard<std::mutex> guard(FLock);
  // The test has to share the lock with the access below, and it relies on ListIndexError not
  // returning.
  if (Index < 0 || Index >= static_cast<int>(FItems.size())) ListIndexError(Index);
  return FItems[static_cast<size_t>(Index)];
}

void TIdSSLRegistry::SetItem(int Index, const TIdSSLRegEntry& Value) {
  std::lock_guard<std::mutex> guard(FLock);
  if (Index < 0 || Index >= static_cast<int>(FItems.size())) ListIndexError(Index);
  FItems[static_cast<size_t>(Index)] = Value;
}

// Built on the first call, which C++ makes thread-safe. Providers register from constructors of
// global objects, whose order across source files is not fixed; a plain global could be used
// before it was constructed.
TIdSSLRegistry& GIdSSLRegistry() {
  static TIdSSLRegistry registry;
  return registry;
}

void RegisterTLSProvider(const std::string& AProduct, const std::string& AVendor, const std::string& ALegalNotice,
                         const std::string& ADescription, const std::string& AURL,
                         std::function<TIdSSLIOHandlerSocketBase*(TComponent*)> AClientClass,
                         std::function<TIdServerIOHandlerSSLBase*(TComponent*)> AServerClass) {
  TIdSSLRegEntry entry{AProduct, AVendor, ALegalNotice, ADescription, AURL, std::move(AClientClass),
                       std::move(AServerClass)};
  GIdSSLRegistry().Add() = std::move(entry);
}

// ---------------------------------------------------------------------------------------------
// Status texts
// ---------------------------------------------------------------------------------------------

void StatusInfoTexts(ossl::SSL* ASSL, Integer AWhere, Integer ARet, std::string& VType, std::string& VMsg) {
  auto state = [&] {
    // The library's functions are pointers filled in at run time, so this one is tested along with
    // the session. Either being null gives an empty text.
    const char* s = ASSL && ossl::SSL_state_string_long ? ossl::SSL_state_string_long(ASSL) : nullptr;
    return std::string(s ? s : "");
  };
  // Building a std::string from a null pointer is undefined, so null becomes an empty text.
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  // For a connect, an ARet of -1 gives "Connect Error", 0 gives "Connect Failed" and 1 gives
  // "Connect Exit".
  auto exitText = [&](const char* AWhat) {
    return std::string(AWhat) + (ARet < 0 ? " Error" : ARet == 0 ? " Failed" : " Exit");
  };
  VType.clear();
  VMsg.clear();
  // The values are sums: 4096 for connect or 8192 for accept, plus 1 for a loop step or 2 for an
  // exit; 16384 for an alert, plus 4 when read or 8 when written. They are compared whole, so any
  // other combination leaves both texts empty.
  switch (AWhere) {
    case 16: VType = "Handshake Start"; VMsg = state(); break;
    case 32: VType = "Handshake Done"; VMsg = state(); break;
    case 4097: VType = "Connect Loop"; VMsg = state(); break;
    case 4098: VType = exitText("Connect"); VMsg = state(); break;
    case 8193: VType = "Accept Loop"; VMsg = state(); break;
    case 8194: VType = exitText("Accept"); VMsg = state(); break;
    case 16384:
      VType = Format("%s Alert", {text(ossl::SSL_alert_type_string_long(ARet))});
      VMsg = text(ossl::SSL_alert_type_string_long(ARet));
      break;
    // An alert's ARet packs its level in the high byte and its description in the low one. 552 is
    // 2 * 256 + 40, so the type reads "fatal Read Alert" and the message "handshake failure".
    case 16388:
      VType = Format("%s Read Alert", {text(ossl::SSL_alert_type_string_long(ARet))});
      VMsg = text(ossl::SSL_alert_desc_string_long(ARet));
      break;
    case 16392:
      VType = Format("%s Write Alert", {text(ossl::SSL_alert_type_string_long(ARet))});
      VMsg = text(ossl::SSL_alert_desc_string_long(ARet));
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdSSLIOHandlerSocketOpenSSL
// ---------------------------------------------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner) : TIdSSLIOHandlerSocketBase(AOwner) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  // The session socket goes first, while the handler it calls back into still has its context and
  // options.
  SetSocket(nullptr);
  FSSLContext.Set(nullptr);
  FSSLOptions.Release();
  FALPNProtocols.reset();
}

void TIdSSLIOHandlerSocketOpenSSL::PrepareComponent() {
  TIdSSLIOHandlerSocketBase::PrepareComponent();
  // A handler begins on the client side. The server paths set this afterwards, and NegotiateSSL
  // consults it when the context's mode does not settle the side.
  IsPeer = false;
}

TIdSSLSocket* TIdSSLIOHandlerSocketOpenSSL::SSLSocket() const { return CurrentSocket().get(); }

TStringList* TIdSSLIOHandlerSocketOpenSSL::ALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return FALPNProtocols.get();
}

void TIdSSLIOHandlerSocketOpenSSL::SetALPNProtocols(const TStrings* AValue) {
  if (FALPNProtocols) FALPNProtocols->Assign(AValue);
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() const {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket || !ossl::SSL_get0_alpn_selected) return {};
  // Held over both the test and the call, so that the session cannot go away between them.
  auto lock = socket->LockSession();
  if (!socket->Session()) return {};
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  ossl::SSL_get0_alpn_selected(socket->Session(), &data, &length);
  // ALPN names are counted bytes without a closing zero, so the length has to be passed.
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() const {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket || !ossl::SSL_get_version) return {};
  auto lock = socket->LockSession();
  const char* version = socket->Session() ? ossl::SSL_get_version(socket->Session()) : nullptr;
  return version ? version : "";
}

void TIdSSLIOHandlerSocketOpenSSL::PrepareClientContext() {
  // A context already in place is kept. This is how an accepted connection stays with the server's
  // context, which Accept sets before it calls AfterAccept.
  if (FSSLContext.Get()) return;
  auto context = std::make_shared<TIdSSLContext>();
  context->Parent = this;
  context->TakeOptions(*FSSLOptions.Get());
  // Whether these events exist is noted once, here. One assigned later is not noticed until Close
  // has dropped the context and the next connect builds a new one.
  context->VerifyOn = static_cast<bool>(OnVerifyPeer);
  context->StatusInfoOn = static_cast<bool>(OnStatusInfo) || static_cast<bool>(OnStatusInfoEx);
  // The list is null when nobody has read ALPNProtocols, and then the context is given nothing to
  // offer.
  if (FALPNProtocols) context->ALPNProtocols()->Assign(FALPNProtocols.get());
  context->PrepareContext(sslCtxClient);
  // Stored only after PrepareContext has succeeded. A throw leaves the slot empty, and the next
  // attempt builds the context afresh.
  FSSLContext.Set(std::move(context));
}

void TIdSSLIOHandlerSocketOpenSSL::EstablishConnection() {
  try {
    // Done before the TCP connect, so a context that cannot be prepared fails the call before the
    // network is touched.
    PrepareClientContext();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    // A handler not asked for TLS works without the library.
    if (!FPassThrough) throw;
  }
  EstablishConnectionInTheClear();
  // Despite its name, the event fires when the TCP connection already stands and the handshake is
  // still to come.
  DoBeforeConnectEvent();
  StartHandshakeOfConnect();
}

void TIdSSLIOHandlerSocketOpenSSL::AfterAccept() {
  try {
    TIdSSLIOHandlerSocketBase::AfterAccept();
    try {
      // Does nothing for a handler from the server's Accept, which already holds the shared
      // context.
      PrepareClientContext();
    } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
      if (!FPassThrough) throw;
    }
    StartSSL();
  } catch (...) {
    // A connection whose setup failed must not stay open; the exception still reaches the caller.
    Close();
    throw;
  }
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (!FPassThrough) NegotiateSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::AssignPassThrough(bool AValue) {
  if (AValue == FPassThrough) return;
  if (AValue) {
    if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket()) {
      // The session is ended and its socket then dropped, because NegotiateSSL refuses a socket
      // that already has a context.
      socket->Shutdown(true);
      // A later switch back to TLS starts a fresh session.
      SetSocket(nullptr);
    }
  } else if (BindingAllocated()) {
    // Connecting in the clear lets a missing library pass, which leaves no context. The error the
    // connect held back is raised here, when TLS is really asked for. Without a binding only the
    // flag changes, and the later connect does the handshake.
    if (!FSSLContext.Get()) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
    NegotiateSSL();
  }
  // Reached only when the shutdown or the handshake did not throw, so a failed switch leaves the
  // flag as it was.
  FPassThrough = AValue;
}

void TIdSSLIOHandlerSocketOpenSSL::NegotiateSSL() {
  Assert(FBinding != nullptr, "The TLS handler has no binding");
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  // Accept and Clone put a socket in place beforehand, to choose whose events the session's
  // callbacks reach. Only a handler without one makes its own, which reports to itself.
  if (!socket) {
    socket = std::make_shared<TIdSSLSocket>(this);
    SetSocket(socket);
  }
  Assert(socket->Context() == nullptr, "The TLS session socket has a context already");
  // The local reference keeps the context alive through the handshake, even if a Close from
  // another thread empties the slot meanwhile.
  const std::shared_ptr<TIdSSLContext> context = FSSLContext.Get();
  socket->SetContext(context);
  if (OnALPNSelect) socket->OnALPNSelect = OnALPNSelect;
  const TIdSSLMode mode = context ? context->Mode : sslmUnassigned;
  // An explicit mode wins over IsPeer: sslmServer accepts and sslmClient connects in either case.
  // With sslmBoth, or with no mode assigned, IsPeer true means server and false means client.
  const bool server = mode == sslmServer || (mode != sslmClient && IsPeer);
  // The handshake waits for the peer as long as a read would, a client's within what its
  // connect has left, and never without limit.
  socket->HandshakeTimeout = HandshakeLimit();
  if (server) {
    socket->SetHostName("");
    socket->Accept(FBinding.get());
  } else {
    socket->SetHostName(ServerNameToSend());
    socket->Connect(FBinding.get());
  }
  FPassThrough = false;
}

Integer TIdSSLIOHandlerSocketOpenSSL::ReadThroughSSL(TIdBytes& ABuffer) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  // Without a session the result is 0, which by socket convention is how a read reports the end of
  // the connection.
  return socket ? socket->Recv(ABuffer) : 0;
}

Integer TIdSSLIOHandlerSocketOpenSSL::WriteThroughSSL(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket) {
    // A session that Close has already dropped looks like a socket shut down for sending.
    // RaiseIOError passes this code to the plain handler's error path.
    GStackInstance->WSSetLastError(WSAESHUTDOWN);
    return Id_SOCKET_ERROR;
  }
  try {
    return socket->Send(ABuffer, AOffset, ALength);
  } catch (const EIdSocketError& e) {
    // As the plain handler: the write loop closes the handler before it raises.
    GStackInstance->WSSetLastError(e.LastError());
    return Id_SOCKET_ERROR;
  }
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(Integer AMSec) {
  if (FPassThrough) return TIdIOHandlerStack::Readable(AMSec);
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  // With TLS on but no session there is nothing to wait for, so the answer comes at once. A
  // session whose binding is gone counts as a closed connection instead.
  if (!socket) return false;
  if (!FBinding) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return socket->Readable(AMSec);
}

bool TIdSSLIOHandlerSocketOpenSSL::Connected() {
  // Bytes the session holds are input still to be read, however the socket looks.
  if (!FPassThrough)
    if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket(); socket && socket->HasPendingPlaintext())
      return TIdIOHandlerSocket::Connected() || Opened();
  return TIdIOHandlerStack::Connected();
}

Integer TIdSSLIOHandlerSocketOpenSSL::CheckIOResult(Integer ALastResult) {
  if (FPassThrough || ALastResult >= 0) return TIdIOHandlerStack::CheckIOResult(ALastResult);
  // The call takes no session and tells of the latest one used, so it has to be read before any
  // other TLS call is made.
  const Integer error = TIdSSLSocket::LastCallError();
  // No session class: the socket failed under the session.
  if (error == ossl::SSL_ERROR_NONE || error == ossl::SSL_ERROR_SYSCALL)
    return TIdIOHandlerStack::CheckIOResult(Id_SOCKET_ERROR);
  // Does not return, which is why no value follows. The result goes along as RetCode.
  RaiseSSLErrorCode<EIdOpenSSLAPISSLError>(error, ALastResult, "");
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseIOError(Integer AError) {
  // These codes speak of the socket and not of TLS, so the transport raises its usual exceptions
  // for them. WSAESHUTDOWN is also what WriteThroughSSL sets when it finds no session.
  if (FPassThrough || AError == WSAESHUTDOWN || AError == WSAECONNABORTED || AError == WSAECONNRESET ||
      AError == WSAETIMEDOUT)
    TIdIOHandlerStack::RaiseIOError(AError);
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  // Without a session the failure is classed as SSL_ERROR_SSL, for which RaiseSSLErrorCode raises
  // the oldest error in the thread's queue.
  RaiseSSLErrorCode<EIdOpenSSLAPISSLError>(socket ? socket->SessionError(AError) : ossl::SSL_ERROR_SSL, AError, "");
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  // This has to come before the inherited Close, which takes away the connection that the closing
  // notice travels on.
  if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket()) {
    // The notice goes out only when no write is under way; a dead peer costs nothing.
    if (!FPassThrough && BindingAllocated()) socket->Shutdown(false);
    SetSocket(nullptr);
  }
  // A context the server shares is only let go of.
  FSSLContext.Set(nullptr);
  TIdSSLIOHandlerSocketBase::Close();
}

void TIdSSLIOHandlerSocketOpenSSL::EndSendingOrderly() {
  if (FPassThrough || !BindingAllocated()) return;
  // Unlike Close, this keeps the session socket in the handler, so reads still find their session
  // afterwards.
  if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket()) socket->Shutdown(false, 0, false);
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
  SetOpened(false);
  TIdSSLIOHandlerSocketBase::Open();
}

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketOpenSSL::Clone() {
  auto* clone = Make<TIdSSLIOHandlerSocketOpenSSL>(nullptr);
  // The options are copied, so later changes on either side do not reach the other.
  clone->SSLOptions()->Assign(FSSLOptions.Get());
  // The forwarding lambdas hold a plain pointer to this handler, which therefore has to outlive
  // the clone's use of them. They call the virtual event methods, so a descendant's overrides are
  // reached too.
  clone->OnStatusInfo = [this](const std::string& m) { DoStatusInfoEvent(m); };
  clone->OnGetPassword = [this](std::string& p) { DoGetPasswordEvent(p); };
  clone->OnVerifyPeer = [this](TIdX509* c, bool ok, Integer d, Integer e) { return DoVerifyPeerEvent(c, ok, d, e); };
  // Copied as a function and not forwarded, so it is called with the clone as the sender.
  clone->OnGetPasswordEx = OnGetPasswordEx;
  // The clone's session reaches the clone's own events.
  clone->SetSocket(std::make_shared<TIdSSLSocket>(clone));
  return clone;
}

std::string TIdSSLIOHandlerSocketOpenSSL::AskPassword(bool IsWrite) {
  std::string password;
  // The extended event is asked first, and the plain one only when that gave no password. If
  // neither answers, the result is empty.
  DoGetPasswordExEvent(password, IsWrite);
  if (password.empty()) DoGetPasswordEvent(password);
  return password;
}

void TIdSSLIOHandlerSocketOpenSSL::ReportStatus(ossl::SSL* ASSL, Integer AWhere, Integer ARet,
                                                const std::string& AStatus) {
  DoStatusInfoEvent(AStatus);
  // The texts are looked up only for a listener, which saves the library calls on each of a
  // handshake's many steps.
  if (!OnStatusInfoEx) return;
  std::string type, message;
  StatusInfoTexts(ASSL, AWhere, ARet, type, message);
  OnStatusInfoEx(this, ASSL, AWhere, ARet, type, message);
}

bool TIdSSLIOHandlerSocketOpenSSL::CheckPeer(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) {
  return DoVerifyPeerEvent(Certificate, AOk, ADepth, AError);
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnectEvent() {
  // Calling an empty std::function throws, so the events are tested before each call and an
  // unassigned one is skipped.
  if (OnBeforeConnect) OnBeforeConnect(this);
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfoEvent(const std::string& AMsg) {
  if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPasswordEvent(std::string& Password) {
  if (OnGetPassword) OnGetPassword(Password);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPasswordExEvent(std::string& VPassword, bool AIsWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TIdSSLIOHandlerSocketOpenSSL::DoVerifyPeerEvent(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) {
  return OnVerifyPeer ? OnVerifyPeer(Certificate, AOk, ADepth, AError) : true;
}

// ---------------------------------------------------------------------------------------------
// TIdServerIOHandlerSSLOpenSSL
// ---------------------------------------------------------------------------------------------

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner)
    : TIdServerIOHandlerSSLBase(AOwner), FSSLOptions(MakeOwned<TIdSSLOptions_Internal>(this)) {
  // Accept and MakeClientIOHandler both create their handlers through this function, so replacing
  // it changes the class for both.
  IOHandlerSocketClass = [](TComponent* AHandlerOwner) { return Make<TIdSSLIOHandlerSocketOpenSSL>(AHandlerOwner); };
}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() = default;

void TIdServerIOHandlerSSLOpenSSL::Init() {
  // A second Init needs a Shutdown in between.
  Assert(FSSLContext == nullptr, "The server TLS context is prepared already");
  auto context = std::make_shared<TIdSSLContext>();
  context->Parent = this;
  context->TakeOptions(*FSSLOptions);
  context->VerifyOn = static_cast<bool>(OnVerifyPeer);
  context->StatusInfoOn = static_cast<bool>(OnStatusInfo) || static_cast<bool>(OnStatusInfoEx);
  context->PrepareContext(sslCtxServer);
  // Set last, so a failed Init leaves no context behind and Accept refuses to run.
  FSSLContext = std::move(context);
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
  // Gives up only this handler's reference. Connections that hold the context keep it alive until
  // they close.
  FSSLContext.reset();
  TIdServerIOHandlerSSLBase::Shutdown();
}

TIdIOHandler* TIdServerIOHandlerSSLOpenSSL::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                                  TIdYarn* /*AYarn*/) {
  Assert(ASocket != nullptr, "Accept needs the listening binding");
  Assert(FSSLContext != nullptr, "Accept needs the server TLS context");
  // One handler is made ahead and waits through the loop until a connection arrives. TOwned frees
  // it if anything below throws or the listener stops.
  TOwned<TIdSSLIOHandlerSocketOpenSSL> handler(IOHandlerSocketClass(nullptr));
  handler->SetPassThrough(true);
  handler->Open();
  while (!AListenerThread->Stopped()) {
    // Each wait that ends without a connection goes back to the loop's test, so a stop is noticed
    // between waits as well as right after one.
    if (!WaitForConnection(ASocket, AListenerThread) || AListenerThread->Stopped()) continue;
    if (handler->Binding()->Accept(ASocket->Handle())) {
      handler->ShareSSLOptions(FSSLOptions.get());
      handler->IsPeer = true;
      // The context has to be in place before AfterAccept, which would otherwise build a client
      // context for the connection.
      handler->SetSSLContext(FSSLContext);
      // Callbacks of accepted sessions reach this handler's events.
      handler->SetSocket(std::make_shared<TIdSSLSocket>(this));
      // Forwards instead of copying, so an event assigned to the server later is still found, and
      // the event sees the server as its sender. NegotiateSSL passes this lambda on to the session
      // socket.
      handler->OnALPNSelect = [this](TObject*, TStringList* aProtocols, std::string& aProtocol) {
        if (OnALPNSelect) OnALPNSelect(this, aProtocols, aProtocol);
      };
      handler->AfterAccept();
      return handler.release();
    }
    CheckAcceptShortage();
  }
  // Null means that the listener was stopped, not that an accept failed.
  return nullptr;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() {
  TIdSSLIOHandlerSocketOpenSSL* handler = IOHandlerSocketClass(nullptr);
  handler->SetPassThrough(true);
  // A copy of the options and no context: the handler builds its own client context when it
  // connects.
  handler->SSLOptions()->Assign(FSSLOptions.get());
  handler->OnGetPassword = [this](std::string& p) { DoGetPasswordEvent(p); };
  handler->OnGetPasswordEx = OnGetPasswordEx;
  return handler;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPort() {
  auto* handler = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(MakeFTPSvrPasv());
  // With the server's context in place, connecting does not build another one. The handler shares
  // ownership, so the context survives a Shutdown of the server.
  handler->SetSSLContext(FSSLContext);
  return handler;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv() {
  // The cast holds as long as MakeClientIOHandler creates through IOHandlerSocketClass, which
  // returns this type; an override has to keep to that.
  auto* handler = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(MakeClientIOHandler());
  // Together with sslmBoth below, this makes NegotiateSSL take the server's side whichever end
  // opened the TCP connection. The mode is set in the handler's own copy of the options, so the
  // server's stay unchanged.
  handler->IsPeer = true;
  handler->SSLOptions()->Mode = sslmBoth;
  return handler;
}

std::string TIdServerIOHandlerSSLOpenSSL::AskPassword(bool IsWrite) {
  std::string password;
  DoGetPasswordExEvent(password, IsWrite);
  if (password.empty()) DoGetPasswordEvent(password);
  return password;
}

void TIdServerIOHandlerSSLOpenSSL::ReportStatus(ossl::SSL* ASSL, Integer AWhere, Integer ARet,
                                                const std::string& AStatus) {
  // Accepted sessions report here because Accept builds their sockets with this object. The events
  // can therefore be called for several connections at the same time.
  DoStatusInfoEvent(AStatus);
  if (!OnStatusInfoEx) return;
  std::string type, message;
  StatusInfoTexts(ASSL, AWhere, ARet, type, message);
  OnStatusInfoEx(this, ASSL, AWhere, ARet, type, message);
}

bool TIdServerIOHandlerSSLOpenSSL::CheckPeer(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) {
  return DoVerifyPeerEvent(Certificate, AOk, ADepth, AError);
}

void TIdServerIOHandlerSSLOpenSSL::DoStatusInfoEvent(const std::string& AMsg) {
  if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdServerIOHandlerSSLOpenSSL::DoGetPasswordEvent(std::string& Password) {
  if (OnGetPassword) OnGetPassword(Password);
}

void TIdServerIOHandlerSSLOpenSSL::DoGetPasswordExEvent(std::string& VPassword, bool AIsWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TIdServerIOHandlerSSLOpenSSL::DoVerifyPeerEvent(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) {
  return OnVerifyPeer ? OnVerifyPeer(Certificate, AOk, ADepth, AError) : true;
}

// ---------------------------------------------------------------------------------------------
// Unit initialisation: the provider entry and the I/O handler class
// ---------------------------------------------------------------------------------------------

namespace {
// The constructor of the global object below does the registering before main runs, so a program
// only has to link this code in. Each provider function returns a new handler under its base type.
struct TRegisterOpenSSLHandlers {
  TRegisterOpenSSLHandlers() {
    RegisterTLSProvider(
        "OpenSSL", "The OpenSSL Project", "Apache License 2.0", "TLS through the system's OpenSSL library", "",
        [](TComponent* AOwner) -> TIdSSLIOHandlerSocketBase* { return Make<TIdSSLIOHandlerSocketOpenSSL>(AOwner); },
        [](TComponent* AOwner) -> TIdServerIOHandlerSSLBase* { return Make<TIdServerIOHandlerSSLOpenSSL>(AOwner); });
    TIdIOHandler::RegisterIOHandler<TIdSSLIOHandlerSocketOpenSSL>();
  }
} gRegisterOpenSSLHandlers;
}  // namespace

}  // namespace vrn
