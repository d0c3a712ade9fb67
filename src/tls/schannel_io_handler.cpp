#include "tls/schannel_io_handler.h"

#include "platform/socket_errors.h"
#include "transport/socket/socket_handle.h"
#include "transport/socket/winsock_binding.h"

namespace vrn {

TvrnIdSSLIOHandlerSocketSChannel::TvrnIdSSLIOHandlerSocketSChannel(TComponent* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner), FCertificate(std::make_unique<TvrnSChannelCertificate>()) {}

TvrnIdSSLIOHandlerSocketSChannel::~TvrnIdSSLIOHandlerSocketSChannel() {
  std::lock_guard<std::mutex> g(FSessionLock);
  FSSL.reset();
}

TStringList* TvrnIdSSLIOHandlerSocketSChannel::ALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return FALPNProtocols.get();
}

TvrnIdSSLIOHandlerSocketSChannel::TSession TvrnIdSSLIOHandlerSocketSChannel::CurrentSession() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSSL;
}

void TvrnIdSSLIOHandlerSocketSChannel::CredentialsHook(PSSLInfo, void* AUserData) {
  auto* self = static_cast<TvrnIdSSLIOHandlerSocketSChannel*>(AUserData);
  if (self->FOnCredentials) self->FOnCredentials(self);
}

void TvrnIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent AValue) {
  FOnCredentials = std::move(AValue);
  if (TSession session = CurrentSession())
    SChannelSetCredentialsCallback(session.get(), FOnCredentials ? &CredentialsHook : nullptr,
                                   FOnCredentials ? this : nullptr);
}

TIdSSLIOHandlerSocketBase* TvrnIdSSLIOHandlerSocketSChannel::Clone() {
  return Make<TvrnIdSSLIOHandlerSocketSChannel>(nullptr);
}

void TvrnIdSSLIOHandlerSocketSChannel::EstablishConnection() {
  EstablishConnectionInTheClear();
  StartHandshakeOfConnect();
}

void TvrnIdSSLIOHandlerSocketSChannel::StartSSL() {
  if (!FPassThrough) StartSession();
}

void TvrnIdSSLIOHandlerSocketSChannel::AssignPassThrough(bool AValue) {
  if (AValue == FPassThrough) return;
  if (!AValue && BindingAllocated()) StartSession();
  FPassThrough = AValue;
}

void TvrnIdSSLIOHandlerSocketSChannel::StartSession() {
  Assert(FBinding != nullptr, "The TLS handler has no binding");
  // The handshake waits for the server as long as a read would, within what the connect has
  // left, and never without limit. OnCredentials goes with the session from the start: the
  // server asks for a certificate in the handshake, before the session could be handed back.
  PSSLInfo session = SChannelStart(FBinding.get(), FCertificate.get(), ServerNameToSend(), TLSVersion,
                                   FALPNProtocols.get(), HandshakeLimit(),
                                   FOnCredentials ? &CredentialsHook : nullptr, FOnCredentials ? this : nullptr);
  if (!session) throw SChannelError(RSSChannelInitializationError + SChannelLastError(), SChannelCertStatus());
  std::lock_guard<std::mutex> g(FSessionLock);
  FSSL = TSession(session, &SChannelFree);
}

void TvrnIdSSLIOHandlerSocketSChannel::Close() {
  TSession session;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    session = std::move(FSSL);
  }
  // The socket goes first: a reader blocked in it wakes, and the session follows once it has left.
  TIdSSLIOHandlerSocketBase::Close();
  session.reset();
}

bool TvrnIdSSLIOHandlerSocketSChannel::Connected() {
  if (FPassThrough) return TIdSSLIOHandlerSocketBase::Connected();
  TSession session = CurrentSession();
  if (!session) return false;
  // Input the session holds is still to be read; otherwise a peer that has gone (seen without
  // reading: any thread may ask) ends the connection.
  if (SChannelHoldsInput(session.get())) return true;
  return TIdIOHandlerStack::Connected();
}

bool TvrnIdSSLIOHandlerSocketSChannel::Readable(Integer AMSec) {
  if (FPassThrough) return TIdSSLIOHandlerSocketBase::Readable(AMSec);
  TSession session = CurrentSession();
  if (!session) return false;
  if (AMSec == IdTimeoutDefault) AMSec = IdTimeoutInfinite;
  return SChannelReadable(session.get(), AMSec);
}

Integer TvrnIdSSLIOHandlerSocketSChannel::ReadThroughSSL(TIdBytes& ABuffer) {
  TSession session = CurrentSession();
  if (!session) return 0;
  const Integer result = SChannelRead(session.get(), ABuffer.data(), static_cast<Integer>(ABuffer.size()));
  if (result > 0 || session->EndedBySocket) return result;
  // The peer's close_notify is an orderly end; any other end of the session is its failure.
  if (session->Error == static_cast<Cardinal>(SEC_I_CONTEXT_EXPIRED)) return 0;
  FReadFailure = SChannelLastError();
  return -1;
}

Integer TvrnIdSSLIOHandlerSocketSChannel::CheckIOResult(Integer ALastResult) {
  if (FPassThrough || ALastResult >= 0 || FReadFailure.empty()) return TIdSSLIOHandlerSocketBase::CheckIOResult(ALastResult);
  throw SChannelError(RSSChannelReadError + std::exchange(FReadFailure, {}), 0);
}

Integer TvrnIdSSLIOHandlerSocketSChannel::WriteThroughSSL(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  TSession session = CurrentSession();
  if (!session) {
    GStackInstance->WSSetLastError(WSAESHUTDOWN);
    return Id_SOCKET_ERROR;
  }
  Integer total = 0;
  while (ALength > 0) {
    winsock::WSASetLastError(0);
    const Integer written = SChannelWrite(session.get(), ABuffer.data() + AOffset, ALength);
    if (written <= 0) {
      // A session that cannot encrypt ends the connection as an abort would.
      if (winsock::WSAGetLastError() == 0) GStackInstance->WSSetLastError(WSAECONNABORTED);
      return written;
    }
    AOffset += written;
    ALength -= written;
    total += written;
  }
  return total;
}

std::string TvrnIdSSLIOHandlerSocketSChannel::GetALPNProtocol() const {
  TSession session = CurrentSession();
  return session ? SChannelGetALPN(session.get()) : std::string();
}

}  // namespace vrn
