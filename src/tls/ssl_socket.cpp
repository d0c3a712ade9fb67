#include "tls/ssl_socket.h"

#include <arpa/inet.h>

#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "tls/ssl_io_handler.h"
#include "transport/socket/socket_handle.h"

namespace vrn {

using namespace ossl;

namespace {

thread_local Integer GLastCallError = 0;

// The thread inside a send under the send lock, for as long as it is there.
class TSendOwnerScope {
 public:
  explicit TSendOwnerScope(std::atomic<TThreadID>& AOwner) : FOwner(AOwner) {
    FOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
  }
  ~TSendOwnerScope() { FOwner.store(0, std::memory_order_relaxed); }
  TSendOwnerScope(const TSendOwnerScope&) = delete;
  TSendOwnerScope& operator=(const TSendOwnerScope&) = delete;

 private:
  std::atomic<TThreadID>& FOwner;
};

// Received bytes are taken from the socket in pieces of this size.
constexpr size_t kReadChunk = 32 * 1024;
// A write at least this large has its time-out counted from its start (see Send).
constexpr Integer kWriteTimedFromItsStart = 64 * 1024;

// An IPv6 literal as a URL writes it, in brackets, without them.
std::string UnbracketedHost(const std::string& AHost) {
  return AHost.size() > 2 && AHost.front() == '[' && AHost.back() == ']' ? AHost.substr(1, AHost.size() - 2) : AHost;
}

bool IsIPLiteral(const std::string& AHost) {
  unsigned char address[16];
  const std::string host = UnbracketedHost(AHost);
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Milliseconds until ADeadline (a tick count), at least 0.
Integer RemainingMs(uint64_t ADeadline) {
  const uint64_t now = GetTickCount64();
  return now >= ADeadline ? 0 : static_cast<Integer>(std::min<uint64_t>(ADeadline - now, 0x7FFFFFFF));
}

}  // namespace

TIdSSLSocket::TIdSSLSocket(TObject* AParent) : FParent(AParent) {}

TIdSSLSocket::~TIdSSLSocket() {
  FPeerCert.reset();
  FCipher.reset();
  // The BIOs belong to the session.
  if (FSSL) ossl::SSL_free(FSSL);
}

Integer TIdSSLSocket::LastCallError() { return GLastCallError; }

Integer TIdSSLSocket::SessionError(Integer ARetCode) {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSSL ? ossl::SSL_get_error(FSSL, ARetCode) : SSL_ERROR_SSL;
}

// ---------------------------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------------------------

void TIdSSLSocket::NewSession(bool AServer) {
  Assert(FSSL == nullptr, "The TLS session socket is used for one session");
  Assert(FContext != nullptr && FContext->Context() != nullptr, "The TLS session socket has no context");
  ossl::SSL* ssl = ossl::SSL_new(FContext->Context());
  if (!ssl) throw EIdOSSLCreatingSessionError(RSOSSLCreatingSessionError);
  if (SSL_set_app_data(ssl, this) < 1) {
    const int error = ossl::SSL_get_error(ssl, 0);
    ossl::SSL_free(ssl);
    RaiseSSLErrorCode<EIdOSSLDataBindingError>(error, 0, RSOSSLDataBindingError);
  }
  ossl::BIO* in = ossl::BIO_new(ossl::BIO_s_mem());
  ossl::BIO* out = ossl::BIO_new(ossl::BIO_s_mem());
  if (!in || !out) {
    if (in) ossl::BIO_free(in);
    if (out) ossl::BIO_free(out);
    ossl::SSL_free(ssl);
    RaiseSSLErrorCode<EIdOSSLFDSetError>(SSL_ERROR_SSL, 0, RSOSSLFDSetError);
  }
  ossl::SSL_set_bio(ssl, in, out);
  {
    // Published whole under the session's lock: a stop on another thread may look for it.
    std::lock_guard<std::mutex> guard(FSessionLock);
    FIn = in;
    FOut = out;
    FSSL = ssl;
  }
  (void)AServer;
}

void TIdSSLSocket::Accept(TIdSocketHandle* ABinding) {
  FBinding = ABinding;
  FServerSide = true;
  NewSession(true);
  Handshake(true);
  ReportCipher();
}

void TIdSSLSocket::Connect(TIdSocketHandle* ABinding) {
  FBinding = ABinding;
  FServerSide = false;
  NewSession(false);
  PrepareClientSession();
  Handshake(false);
  ReportCipher();
}

void TIdSSLSocket::StartAccept() {
  FServerSide = true;
  NewSession(true);
  FAsynchronous = true;
  FHandshaking.store(true, std::memory_order_release);
}

void TIdSSLSocket::StartConnect() {
  FServerSide = false;
  NewSession(false);
  PrepareClientSession();
  FAsynchronous = true;
  FHandshaking.store(true, std::memory_order_release);
  // The client speaks first.
  TIdBytes none;
  AsyncHandshake(none);
}

void TIdSSLSocket::PrepareClientSession() {
  IIdSSLOpenSSLCallbackHelper* helper = CallbackHelperOf(FParent);
  TIdSSLIOHandlerSocketOpenSSL* owner = helper ? helper->OwningHandler() : nullptr;
  if (owner && owner->SSLSocket() && owner->SSLSocket() != this && owner->SSLSocket()->Session())
    ossl::SSL_copy_session_id(FSSL, owner->SSLSocket()->Session());
  // A host name goes out as the server name; a literal address never does (RFC 6066 section 3).
  // An empty name is refused by the library, and the error it leaves queued must not be taken
  // for a failure of the next call.
  const bool address = IsIPLiteral(FHostName);
  if (!address && SSL_set_tlsext_host_name(FSSL, FHostName) != 1) ossl::ERR_clear_error();
  // With verification on, the certificate must also name the host we meant to reach.
  if (FContext->VerifyMode.Contains(sslvrfPeer) && !FHostName.empty() && ossl::SSL_get0_param) {
    X509_VERIFY_PARAM* param = ossl::SSL_get0_param(FSSL);
    if (address) ossl::X509_VERIFY_PARAM_set1_ip_asc(param, UnbracketedHost(FHostName).c_str());
    else ossl::X509_VERIFY_PARAM_set1_host(param, FHostName.c_str(), FHostName.size());
  }
}

void TIdSSLSocket::RaiseHandshakeError(Integer AErr, Integer ARet, const std::string& AText) {
  const char* message = FServerSide ? RSOSSLAcceptError : RSOSSLConnectError;
  if (FServerSide) {
    if (AText.empty()) RaiseSSLErrorCode<EIdOSSLAcceptError>(AErr, ARet, message);
    throw EIdOSSLAcceptError(std::string(message) + "\r\n" + AText, AErr, ARet);
  }
  if (AText.empty()) RaiseSSLErrorCode<EIdOSSLConnectError>(AErr, ARet, message);
  throw EIdOSSLConnectError(std::string(message) + "\r\n" + AText, AErr, ARet);
}

void TIdSSLSocket::Handshake(bool AServer) {
  auto fail = [&](Integer AErr, Integer ARet, const std::string& AText) { RaiseHandshakeError(AErr, ARet, AText); };
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(std::max<Integer>(HandshakeTimeout, 1));
  for (;;) {
    int result, error = SSL_ERROR_NONE;
    TIdBytes output;
    {
      std::lock_guard<std::mutex> guard(FSessionLock);
      ossl::ERR_clear_error();
      result = AServer ? ossl::SSL_accept(FSSL) : ossl::SSL_connect(FSSL);
      if (result != 1) error = ossl::SSL_get_error(FSSL, result);
      output = TakeOutputLocked();
    }
    // What the session wrote goes out first, a failure's alert included.
    if (!output.empty()) {
      std::lock_guard<std::mutex> guard(FSendLock);
      SendAll(output);
    }
    if (result == 1) return;
    if (error == SSL_ERROR_WANT_WRITE) continue;
    if (error != SSL_ERROR_WANT_READ) fail(error, result, "");
    if (FPeerEOF) fail(SSL_ERROR_SYSCALL, 0, "");
    const Integer remaining = RemainingMs(deadline);
    if (remaining == 0 || !FBinding->Readable(remaining))
      fail(error, result, NoAnswerText(FBinding->PeerIP(), FBinding->PeerPort(), HandshakeTimeout));
    FillFromSocket();
  }
}

void TIdSSLSocket::ReportCipher() {
  IIdSSLOpenSSLCallbackHelper* helper = CallbackHelperOf(FParent);
  TIdSSLIOHandlerSocketOpenSSL* owner = helper ? helper->OwningHandler() : nullptr;
  if (!owner || !owner->OnStatusInfo) return;
  TIdSSLCipher* cipher = Cipher();
  owner->DoStatusInfoEvent("Cipher: name = " + cipher->Name() + "; " + "description = " + cipher->Description() +
                           "; " + "bits = " + IntToStr(cipher->Bits()) + "; " + "version = " + cipher->Version() +
                           "; ");
}

// ---------------------------------------------------------------------------------------------
// Moving ciphertext
// ---------------------------------------------------------------------------------------------

TIdBytes TIdSSLSocket::TakeOutputLocked() {
  TIdBytes bytes;
  const size_t pending = FOut ? BIO_pending(FOut) : 0;
  if (pending == 0) return bytes;
  bytes.resize(pending);
  const int read = ossl::BIO_read(FOut, bytes.data(), static_cast<int>(pending));
  bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
  return bytes;
}

void TIdSSLSocket::FlushOutput() {
  std::lock_guard<std::mutex> send(FSendLock);
  TIdBytes output;
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    output = TakeOutputLocked();
  }
  SendAll(output);
}

void TIdSSLSocket::SendAll(const TIdBytes& ABytes, uint64_t& VWriteStart) {
  // A clock that ran out long ago: a send takes what the socket has room for, or fails.
  if (FSendFailed) [[unlikely]] VWriteStart = 1;
  Integer offset = 0;
  const Integer size = static_cast<Integer>(ABytes.size());
  while (offset < size) {
    Integer sent;
    try {
      sent = FBinding->SendPartOfWrite(ABytes, offset, size - offset, VWriteStart);
    } catch (const EIdSocketError&) {
      FSendFailed = true;
      throw;
    }
    if (sent <= 0) {
      // A socket closed from another thread: what was not sent is the peer's loss, reported
      // as the reset the peer will see.
      GStackInstance->RaiseSocketError(WSAESHUTDOWN);
    }
    offset += sent;
  }
}

bool TIdSSLSocket::FillFromSocket() {
  if (FReadChunk.size() != kReadChunk) FReadChunk.assign(kReadChunk, 0);
  const Integer count = FBinding->Receive(FReadChunk);
  std::lock_guard<std::mutex> guard(FSessionLock);
  if (count <= 0) {
    // The session sees the end of input: close_notify already read, or a plain TCP close, which
    // the context treats alike.
    FPeerEOF = true;
    BIO_set_mem_eof_return(FIn, 0);
    return false;
  }
  ossl::BIO_write(FIn, FReadChunk.data(), count);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Transfer
// ---------------------------------------------------------------------------------------------

Integer TIdSSLSocket::Recv(TIdBytes& ABuffer) {
  if (FAsynchronous) return AsyncRecv(ABuffer);
  for (;;) {
    int result, error = SSL_ERROR_NONE;
    bool output;
    {
      std::lock_guard<std::mutex> guard(FSessionLock);
      ossl::ERR_clear_error();
      if (!FProbeFailure.empty()) {
        // The probe took the failure's reason from the library: it goes back for the caller.
        for (uint32_t e : FProbeFailure) PutOpenSSLError(ERR_GET_LIB(e), 0, ERR_GET_REASON(e));
        FProbeFailure.clear();
        GLastCallError = SSL_ERROR_SSL;
        return -1;
      }
      result = ossl::SSL_read(FSSL, ABuffer.data(), static_cast<int>(ABuffer.size()));
      if (result <= 0) error = ossl::SSL_get_error(FSSL, result);
      // Reading may make the session answer (a key update, a close).
      output = BIO_pending(FOut) > 0;
    }
    if (output) FlushOutput();
    if (result > 0) return result;
    switch (error) {
      case SSL_ERROR_WANT_READ:
        if (FPeerEOF) return 0;
        FillFromSocket();
        continue;
      case SSL_ERROR_WANT_WRITE:
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        GLastCallError = error;
        return -1;
    }
  }
}

bool TIdSSLSocket::HasPendingPlaintext() {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSSL && ossl::SSL_pending(FSSL) > 0;
}

bool TIdSSLSocket::Readable(Integer AMSec) {
  const bool unlimited = AMSec < 0;
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(unlimited ? 0 : AMSec);
  for (;;) {
    bool output = false;
    {
      std::lock_guard<std::mutex> guard(FSessionLock);
      if (ossl::SSL_pending(FSSL) > 0 || FPeerEOF) return true;
      if (BIO_pending(FIn) > 0) {
        ossl::ERR_clear_error();
        char probe;
        const int result = ossl::SSL_peek(FSSL, &probe, 1);
        if (result > 0) return true;
        const int error = ossl::SSL_get_error(FSSL, result);
        // The end or a failure: the read that follows reports it.
        if (error == SSL_ERROR_SSL)
          while (uint32_t e = TakeQueuedError()) FProbeFailure.push_back(e);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return true;
        output = BIO_pending(FOut) > 0;
      }
    }
    if (output) FlushOutput();
    const Integer wait = unlimited ? IdTimeoutInfinite : RemainingMs(deadline);
    if (!FBinding->Readable(wait)) return false;
    if (!FillFromSocket()) return true;
  }
}

Integer TIdSSLSocket::Send(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  if (FAsynchronous) return AsyncSend(ABuffer, AOffset, ALength);
  std::lock_guard<std::mutex> send(FSendLock);
  // After our notice the session is closed for sending: the connection ended in order.
  if (FNoticeSent.load(std::memory_order_relaxed)) [[unlikely]]
    throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  // One clock for the whole write: each send of its records waits only for what is left of the
  // time-out. A large write starts it now, so that encrypting it counts too; a small one, which
  // encrypts in no time, when a send of it first has to wait (no clock read when the socket
  // takes it at once).
  uint64_t started = ALength >= kWriteTimedFromItsStart ? GetTickCount64() : 0;
  Integer total = 0;
  while (ALength > 0) {
    int result, error = SSL_ERROR_NONE;
    TIdBytes output;
    {
      std::lock_guard<std::mutex> guard(FSessionLock);
      ossl::ERR_clear_error();
      result = ossl::SSL_write(FSSL, ABuffer.data() + AOffset, ALength);
      if (result <= 0) error = ossl::SSL_get_error(FSSL, result);
      output = TakeOutputLocked();
    }
    SendAll(output, started);
    if (result > 0) {
      AOffset += result;
      ALength -= result;
      total += result;
      continue;
    }
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) continue;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    GLastCallError = error;
    return -1;
  }
  return total;
}

void TIdSSLSocket::Shutdown(bool ATwoWay, Integer AMSec, bool AWaitForRoom) {
  try {
    std::unique_lock<std::mutex> send(FSendLock, std::defer_lock);
    if (FAsynchronous) {
      // An asynchronous writer only encrypts and queues under the lock: the notice waits for it
      // and goes behind what it wrote. The writer's own thread, closing from inside its send,
      // holds the lock already and sends none.
      if (FSendOwner.load(std::memory_order_relaxed) == GetCurrentThreadId()) return;
      send.lock();
    } else if (!send.try_lock()) {
      // A blocking writer still sending owns the stream (it may wait on a peer that does not
      // read): the notice would cut into its record.
      return;
    }
    if (FNoticeSent.load(std::memory_order_relaxed) && !ATwoWay) return;
    int result;
    TIdBytes output;
    {
      // The session may be in the making on the connection's thread while a stop comes here.
      // An asynchronous one has no socket of its own: its owner sends the notice.
      std::lock_guard<std::mutex> guard(FSessionLock);
      if (!FSSL || (!FBinding && !FAsynchronous) || !SSLHandshakeDone(FSSL)) return;
      ossl::ERR_clear_error();
      result = ossl::SSL_shutdown(FSSL);
      output = TakeOutputLocked();
      if (result >= 0) FNoticeSent.store(true, std::memory_order_release);
    }
    // Asynchronous: the notice queues behind the records written before it.
    if (FAsynchronous) {
      if (OnSSLAsyncSend && !output.empty()) OnSSLAsyncSend(this, output);
      return;
    }
    // A clock that ran out long ago: the socket takes what it has room for now.
    uint64_t start = AWaitForRoom ? 0 : 1;
    SendAll(output, start);
    if (!ATwoWay || result != 0) return;
    // Waits for the peer's notice; whatever data comes before it is dropped.
    const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(std::max<Integer>(AMSec, 0));
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(FSessionLock);
        ossl::ERR_clear_error();
        if (ossl::SSL_shutdown(FSSL) == 1) return;
      }
      const Integer remaining = RemainingMs(deadline);
      if (remaining == 0 || !FBinding->Readable(remaining) || !FillFromSocket()) return;
    }
  } catch (...) {
    // The peer is gone: nothing is left to tell it.
    ossl::ERR_clear_error();
  }
}

// ---------------------------------------------------------------------------------------------
// Asynchronous form: ciphertext in and out through the owner
// ---------------------------------------------------------------------------------------------

Integer TIdSSLSocket::AsyncHandshake(TIdBytes& ABuffer) {
  int result, error = SSL_ERROR_NONE;
  {
    // Only the owner's reader uses the session while it shakes hands (the owner holds its
    // writes meanwhile); the send lock keeps a close notice from cutting in all the same.
    std::lock_guard<std::mutex> send(FSendLock);
    TSendOwnerScope owner(FSendOwner);
    TIdBytes output;
    {
      std::lock_guard<std::mutex> guard(FSessionLock);
      if (!ABuffer.empty() && ossl::BIO_write(FIn, ABuffer.data(), static_cast<int>(ABuffer.size())) <= 0)
        throw Exception("Connection closed");
      ossl::ERR_clear_error();
      result = FServerSide ? ossl::SSL_accept(FSSL) : ossl::SSL_connect(FSSL);
      if (result != 1) error = ossl::SSL_get_error(FSSL, result);
      output = TakeOutputLocked();
    }
    // What the session wrote goes out first, a failure's alert included.
    if (!output.empty() && OnSSLAsyncSend) OnSSLAsyncSend(this, output);
  }
  ABuffer.clear();
  if (result != 1) {
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    RaiseHandshakeError(error, result, "");
  }
  FHandshaking.store(false, std::memory_order_release);
  ReportCipher();
  // Records that came with the peer's last handshake message are in the session already.
  return AsyncRecv(ABuffer);
}

Integer TIdSSLSocket::AsyncRecv(TIdBytes& ABuffer) {
  if (FHandshaking.load(std::memory_order_acquire)) return AsyncHandshake(ABuffer);
  std::lock_guard<std::mutex> guard(FSessionLock);
  // The ciphertext is the session's once written; the same buffer then takes the plaintext.
  if (!ABuffer.empty() && ossl::BIO_write(FIn, ABuffer.data(), static_cast<int>(ABuffer.size())) <= 0)
    throw Exception("Connection closed");
  ABuffer.resize(16384);
  if (!SSLHandshakeDone(FSSL)) {
    ABuffer.clear();
    return 0;
  }
  size_t n = 0;
  for (;;) {
    ossl::ERR_clear_error();
    const int result = ossl::SSL_read(FSSL, ABuffer.data() + n, static_cast<int>(ABuffer.size() - n));
    if (result > 0) {
      n += static_cast<size_t>(result);
      if (n == ABuffer.size()) ABuffer.resize(ABuffer.size() + 16384);
      continue;
    }
    const int error = ossl::SSL_get_error(FSSL, result);
    if (error == SSL_ERROR_WANT_WRITE) continue;
    ABuffer.resize(n);
    if (error == SSL_ERROR_WANT_READ) return static_cast<Integer>(n);
    // The end (close_notify) or a failure, whose queued error the caller may read: the
    // plaintext of the records before it stays in ABuffer.
    GLastCallError = error;
    return -1;
  }
}

Integer TIdSSLSocket::AsyncSend(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  // Records are handed on in the order the session made them, also against Shutdown.
  std::lock_guard<std::mutex> send(FSendLock);
  // After our notice the session is closed for sending: the connection ended in order.
  if (FNoticeSent.load(std::memory_order_relaxed)) [[unlikely]]
    throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  TSendOwnerScope owner(FSendOwner);
  TIdBytes output;
  Integer total = 0;
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    while (ALength > 0) {
      ossl::ERR_clear_error();
      const int result = ossl::SSL_write(FSSL, ABuffer.data() + AOffset, ALength);
      if (result > 0) {
        AOffset += result;
        ALength -= result;
        total += result;
        continue;
      }
      const int error = ossl::SSL_get_error(FSSL, result);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) continue;
      GLastCallError = error;
      total = error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      break;
    }
    output = TakeOutputLocked();
  }
  if (OnSSLAsyncSend && !output.empty()) OnSSLAsyncSend(this, output);
  return total;
}

// ---------------------------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------------------------

TIdSSLByteArray TIdSSLSocket::GetSessionID() {
  TIdSSLByteArray result;
  std::lock_guard<std::mutex> guard(FSessionLock);
  if (!FSSL || !ossl::SSL_get_session || !ossl::SSL_SESSION_get_id) return result;
  if (SSL_SESSION* session = ossl::SSL_get_session(FSSL)) {
    unsigned int length = 0;
    result.Data = ossl::SSL_SESSION_get_id(session, &length);
    result.Length = length;
  }
  return result;
}

std::string TIdSSLSocket::GetSessionIDAsString() {
  const TIdSSLByteArray id = GetSessionID();
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (Cardinal i = 0; i < id.Length; ++i) {
    text += kDigits[id.Data[i] >> 4];
    text += kDigits[id.Data[i] & 15];
  }
  return text;
}

TIdX509* TIdSSLSocket::PeerCert() {
  std::lock_guard<std::mutex> views(FViewsLock);
  if (!FPeerCert) {
    X509* cert = nullptr;
    {
      std::lock_guard<std::mutex> guard(FSessionLock);
      if (FSSL) cert = ossl::SSL_get_peer_certificate(FSSL);
    }
    // The library hands out a reference of its own, which the wrapper gives back.
    if (cert) FPeerCert = std::make_unique<TIdX509>(cert, true);
  }
  return FPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
  std::lock_guard<std::mutex> views(FViewsLock);
  if (!FCipher && FSSL) FCipher = std::make_unique<TIdSSLCipher>(this);
  return FCipher.get();
}

}  // namespace vrn
