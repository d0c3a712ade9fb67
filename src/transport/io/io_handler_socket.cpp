/*
 * Turns a host, a port and bind settings into a connected socket and moves bytes through it. Open
 * resets or creates the binding, then calls the virtual EstablishConnection: the socket level
 * allocates and binds, and the stack level runs that first, then resolves, connects and lets an
 * enabled proxy open its tunnel. Reads, writes and state checks then work on the same FBinding,
 * which outlives Close with its socket closed. Results travel back as byte counts or as
 * Id_SOCKET_ERROR plus the stack's last error, which CheckIOResult sorts out.
 */
#include "transport/io/io_handler_socket.h"

#include <cstdlib>
#include <typeinfo>

#include "platform/socket_errors.h"
#include "transport/core/base_component.h"
#include "transport/core/global.h"

namespace vrn {

namespace {
// A TCP client without a handler of its own gets one of these.
struct TRegisterDefaultIOHandler {
  // Registration happens in the constructor of a namespace-scope object, so it runs during static
  // initialisation without an explicit call.
  TRegisterDefaultIOHandler() { TIdIOHandler::SetDefaultClass(IOHandlerClassOf<TIdIOHandlerStack>()); }
} gRegisterDefaultIOHandler;
}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdIOHandlerSocket
// ---------------------------------------------------------------------------------------------

void TIdIOHandlerSocket::PrepareComponent() {
  TIdIOHandler::PrepareComponent();
  FUseNagle = true;
  FLingerState = -1;
  FIPVersion = Id_IPv4;
}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  ReleaseTransparentProxy();
  FBinding.reset();
}

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  if (FBinding) {
    // A socket still held from an earlier session would leak once the binding forgets it.
    FBinding->CloseSocket();
    FBinding->Reset(true);
  } else {
    FBinding.reset(Make<TIdSocketHandle>(nullptr));
  }
  // Set even when no connection follows, so a binding opened without a host or port already
  // carries the range.
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  if (!Host().empty() && Port() > 0) EstablishConnection();
}

// The event order matters to handlers: OnBeforeBind runs before a socket is allocated,
// OnSocketAllocated before the bind, OnAfterBind once the options are set. The bound address,
// ports and reuse setting are read after the first two events, so either can still change them;
// FIPVersion is read before the allocation, so only OnBeforeBind can change it in time.
void TIdIOHandlerSocket::EstablishConnection() {
  DoBeforeBindEvent();
  FBinding->SetIPVersion(FIPVersion);
  FBinding->AllocateSocket(Id_SOCK_STREAM, 0);
  DoSocketAllocatedEvent();
  if (!FBoundIP.empty()) FBinding->SetIP(FBoundIP);
  FBinding->SetPort(FBoundPort);
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  // Address, ports and reuse must all be set before Bind, because they govern how the socket is
  // bound.
  FBinding->SetReuseSocket(FReuseSocket);
  FBinding->Bind();
  // The handler's own copies are pushed here, so they replace Nagle and linger values set directly
  // on the binding beforehand.
  FBinding->SetUseNagle(FUseNagle);
  FBinding->SetLingerState(FLingerState);
  DoAfterBindEvent();
}

void TIdIOHandlerSocket::DoBeforeBindEvent() {
  if (OnBeforeBind) OnBeforeBind(this);
}

void TIdIOHandlerSocket::DoAfterBindEvent() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdIOHandlerSocket::DoSocketAllocatedEvent() {
  if (OnSocketAllocated) OnSocketAllocated(this);
}

void TIdIOHandlerSocket::Close() {
  if (FBinding) FBinding->CloseSocket();
  TIdIOHandler::Close();
}

bool TIdIOHandlerSocket::Connected() {
  // Buffered input alone keeps the answer true, so a reader can drain what arrived before the
  // socket went away.
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TIdIOHandlerSocket::AfterAccept() {
  TIdIOHandler::AfterAccept();
  // Here the binding decides and the handler follows, the reverse of EstablishConnection, which
  // pushes FIPVersion into the binding.
  if (FBinding) FIPVersion = FBinding->IPVersion();
}

Integer TIdIOHandlerSocket::CheckIOResult(Integer ALastResult) {
  if (ALastResult != Id_SOCKET_ERROR) return ALastResult;
  // Read at once, because a further socket call could replace the last error.
  Integer err = GStackInstance->WSGetLastError();
  // A closed or reset connection and a time-out are the write loop's to handle.
  if (err == WSAESHUTDOWN || err == WSAECONNABORTED || err == WSAECONNRESET || err == WSAETIMEDOUT) return err;
  // The qualified call skips virtual dispatch, so the [[noreturn]] version of this class runs and
  // no return value is needed after it.
  TIdIOHandlerSocket::RaiseIOError(err);
}

void TIdIOHandlerSocket::RaiseIOError(Integer AError) {
  GStackInstance->RaiseSocketError(AError);
  std::abort();  // the stack's RaiseSocketError never returns, whichever class overrides it
}

Int64 TIdIOHandlerSocket::WriteFile(const std::string& AFile, bool AEnableTransferFile) {
  if (!FileExists(AFile)) return 0;
  // Write buffering rules out the direct path because the file would overtake bytes still waiting
  // in the buffer. Without a transmit hook or a held socket the base version does the work too.
  if (GTransmitFileProc && AEnableTransferFile && !WriteBufferingActive() && BindingAllocated())
    return GTransmitFileProc(FBinding->Handle(), AFile);
  return TIdIOHandler::WriteFile(AFile, AEnableTransferFile);
}

TIdReuseSocket TIdIOHandlerSocket::ReuseSocket() const { return FBinding ? FBinding->ReuseSocket() : FReuseSocket; }

void TIdIOHandlerSocket::SetReuseSocket(TIdReuseSocket AValue) {
  // The handler's copy is stored even when a binding exists, since EstablishConnection applies
  // that copy at the next connect. The Nagle and linger setters follow the same rule.
  FReuseSocket = AValue;
  if (FBinding) FBinding->SetReuseSocket(AValue);
}

bool TIdIOHandlerSocket::UseNagle() const { return FBinding ? FBinding->UseNagle() : FUseNagle; }

void TIdIOHandlerSocket::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (FBinding) FBinding->SetUseNagle(AValue);
}

Integer TIdIOHandlerSocket::LingerState() const { return FBinding ? FBinding->LingerState() : FLingerState; }

void TIdIOHandlerSocket::SetLingerState(Integer AValue) {
  FLingerState = AValue;
  if (FBinding) FBinding->SetLingerState(AValue);
}

std::string TIdIOHandlerSocket::CurrentDestination() {
  std::string result = Host();
  // With a default port of 80, port 8080 gives "host:8080", while port 80 or 0 gives just "host".
  if (Port() > 0 && Port() != FDefaultPort) result += ":" + IntToStr(Port());
  return result;
}

void TIdIOHandlerSocket::AssignDestination(const std::string& AValue) {
  // Searching from the end keeps the inner colons of a bracketed IPv6 host in the host part.
  size_t colon = AValue.rfind(':');
  if (colon == std::string::npos) return;
  TIdIOHandler::AssignDestination(AValue);
  SetHost(AValue.substr(0, colon));
  // Copy counts from 1 and rfind from 0, hence the 2: in "host:8080" the colon is at 4 and the
  // port text starts at character 6.
  std::string portText = Trim(Copy(AValue, static_cast<int64_t>(colon) + 2, 255));
  Integer port = 0;
  SetPort(TryStrToInt(portText, port) ? port : FDefaultPort);
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::CurrentTransparentProxy() {
  if (!FTransparentProxy) {
    FTransparentProxy = Make<TIdSocksInfo>(this);
    // The flag records that this handler made the proxy, which is what lets
    // ReleaseTransparentProxy free it.
    FImplicitTransparentProxy = true;
  }
  return FTransparentProxy;
}

void TIdIOHandlerSocket::ReleaseTransparentProxy() {
  TIdCustomTransparentProxy* proxy = FTransparentProxy;
  if (!proxy) return;
  // Cleared before Free, so a removal notice that arrives meanwhile finds no match in
  // Notification.
  FTransparentProxy = nullptr;
  if (FImplicitTransparentProxy) {
    FImplicitTransparentProxy = false;
    proxy->Free();
  } else {
    proxy->RemoveFreeNotification(this);
  }
}

void TIdIOHandlerSocket::AssignTransparentProxy(TIdCustomTransparentProxy* AValue) {
  if (AValue == FTransparentProxy) return;
  if (!AValue) {
    ReleaseTransparentProxy();
    return;
  }
  if (AValue->Owner()) {
    ReleaseTransparentProxy();
    FTransparentProxy = AValue;
    FImplicitTransparentProxy = false;
    // The proxy belongs to another owner and may be destroyed first; this request is what brings
    // the notice that Notification uses to drop the pointer.
    AValue->FreeNotification(this);
    return;
  }
  // An owner-less proxy is the caller's: copy its settings into one of our own.
  if (FTransparentProxy && (!FImplicitTransparentProxy || typeid(*FTransparentProxy) != typeid(*AValue)))
    ReleaseTransparentProxy();
  // Any proxy left here is an implicit one of exactly AValue's class and is reused. A linked proxy
  // was released above, so Assign can't overwrite settings in an object that belongs to someone
  // else.
  if (!FTransparentProxy) {
    FTransparentProxy = AValue->NewSameClass(this);
    FImplicitTransparentProxy = true;
  }
  FTransparentProxy->Assign(AValue);
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FTransparentProxy) {
    // Without this, the next connect would follow a pointer to a destroyed proxy.
    FTransparentProxy = nullptr;
    FImplicitTransparentProxy = false;
  }
  TIdIOHandler::Notification(AComponent, AOperation);
}

// ---------------------------------------------------------------------------------------------
// TIdIOHandlerStack
// ---------------------------------------------------------------------------------------------

void TIdIOHandlerStack::EstablishConnection() {
  TIdIOHandlerSocket::EstablishConnection();
  TIdCustomTransparentProxy* proxy = FTransparentProxy;  // reading the property would make one
  const bool useProxy = proxy && proxy->Enabled();
  // With an enabled proxy the socket's peer is the proxy itself; the real destination is used only
  // for the tunnel at the end.
  const std::string host = useProxy ? proxy->Host() : Host();
  const Word port = static_cast<Word>(useProxy ? proxy->Port() : Port());
  const TIdIPVersion version = useProxy ? proxy->IPVersion() : FIPVersion;
  bool literal = version == Id_IPv4 ? GStackInstance->IsIP(host) : !NormalizeIPv6Address(host).empty();
  std::string address = host;
  if (!literal) {
    ReportStatus(hsResolving, {host});
    address = GStackInstance->ResolveHost(host, version);
  }
  FBinding->SetPeer(address, port, version);
  ReportStatus(hsConnecting, {FBinding->PeerIP()});
  // A ConnectTimeout of 5000 gives 5000; 0 gives 120000 while the anti-freeze is in use, and
  // otherwise 0, which selects the plain Connect without a limit.
  Integer limit = ConnectTimeout() > 0 ? ConnectTimeout() : TIdAntiFreezeBase::ShouldUse() ? 120000 : 0;
  if (limit > 0) {
    if (!FBinding->ConnectWithin(limit)) {
      // Closing before the throw keeps the handler from holding a half-connected socket.
      Close();
      throw EIdConnectTimeout(RSConnectTimeout);
    }
  } else {
    FBinding->Connect();
  }
  if (useProxy) proxy->Connect(this, Host(), static_cast<Word>(Port()), FIPVersion);
}

Integer TIdIOHandlerStack::ReadDataFromSource(TIdBytes& VBuffer) {
  Assert(FBinding != nullptr, "The I/O handler has no binding");
  return FBinding->Receive(VBuffer);
}

Integer TIdIOHandlerStack::ReadDataFromSourceWithin(TIdBytes& VBuffer, Integer ATimeout) {
  // A descendant that reads otherwise (a TLS handler decrypting) keeps the readiness wait
  // before its own ReadDataFromSource, unless it overrides this too.
  if (typeid(*this) != typeid(TIdIOHandlerStack) || TIdAntiFreezeBase::ShouldUse())
    return TIdIOHandlerSocket::ReadDataFromSourceWithin(VBuffer, ATimeout);
  Assert(FBinding != nullptr, "The I/O handler has no binding");
  return FBinding->ReceiveWithin(VBuffer, ATimeout);
}

Integer TIdIOHandlerStack::WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  Assert(FBinding != nullptr, "The I/O handler has no binding");
  try {
    return FBinding->Send(ABuffer, AOffset, ALength);
  } catch (const EIdSocketError& e) {
    // Put back as the last error because CheckIOResult looks there when it is given
    // Id_SOCKET_ERROR.
    GStackInstance->WSSetLastError(e.LastError());
    return Id_SOCKET_ERROR;
  }
}

bool TIdIOHandlerStack::SendsStraight() { return typeid(*this) == typeid(TIdIOHandlerStack); }

Integer TIdIOHandlerStack::SendStraight(const uint8_t* AData, Integer ALength) {
  if (!FBinding) {
    // WSAESHUTDOWN is among the codes CheckIOResult returns instead of raising, so a missing
    // binding is treated like a closed connection.
    GStackInstance->WSSetLastError(WSAESHUTDOWN);
    return Id_SOCKET_ERROR;
  }
  return FBinding->SendStraight(AData, ALength);
}

bool TIdIOHandlerStack::ReceivesStraight() { return typeid(*this) == typeid(TIdIOHandlerStack); }

Integer TIdIOHandlerStack::ReceiveStraightWithin(uint8_t* VData, Integer ALength, Integer ATimeout) {
  Assert(FBinding != nullptr, "The I/O handler has no binding");
  return FBinding->ReceiveWithin(VData, ALength, ATimeout);
}

bool TIdIOHandlerStack::Readable(Integer AMSec) {
  // Returning false would look like a wait that ran out, so a missing binding raises instead.
  if (!FBinding) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return FBinding->Readable(AMSec);
}

bool TIdIOHandlerStack::Connected() {
  // BindingAllocated comes before PeerClosed because it also guards against a null FBinding.
  if (Opened() && !ClosedGracefully() && BindingAllocated() && FBinding->PeerClosed()) SetClosedGracefully(true);
  return TIdIOHandlerSocket::Connected();
}

void TIdIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool disconnected;
  if (ClosedGracefully()) {
    // A transport kept past the peer's end stays for the writes until its owner closes it.
    if (BindingAllocated() && !InputEndedOnly()) {
      Close();
      ReportStatus(hsDisconnected);
    }
    disconnected = true;
  } else {
    disconnected = !BindingAllocated();
  }
  // With 10 bytes still buffered the default arguments raise nothing, so they can be read first;
  // AIgnoreBuffer set to true raises regardless.
  if (disconnected && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
    throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
}

}  // namespace vrn
