// TIdSSLSocket: one OpenSSL session on one connected socket, created by an OpenSSL I/O handler
// when TLS starts and owned by it. The session never touches the socket itself: it runs on two
// memory BIOs, and the socket's bytes are moved by our own calls through the handler's binding
// (TIdSocketHandle), outside the session lock. So one SSL object is only ever inside one call at
// a time, a reader blocked in a receive holds no lock that a writer needs, a dead peer costs a
// socket error rather than a signal, and a close from another thread wakes the reader through
// the binding.
//
// Locks, in order: the send lock (held while ciphertext is taken from the session and sent, so
// records leave in the order the session made them), then the session lock (held for each
// OpenSSL call, never across a blocking socket call). A reader never waits for the send lock
// while it holds the session lock.
//
// Threads: one reader (Recv, Readable) and any number of serialised writers (Send) at once; the
// handshake runs before either. Failures of a transfer are results (see Recv/Send); failures of
// the handshake raise.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtl/strings.h"
#include "rtl/threads.h"
#include "tls/ssl_context.h"
#include "tls/x509.h"
#include "transport/core/bytes.h"

namespace vrn {

class TIdSocketHandle;

namespace ossl {
struct SSL;
struct BIO;
}  // namespace ossl

struct TIdSSLByteArray {
  Cardinal Length = 0;
  const uint8_t* Data = nullptr;
};

using TALPNSelectEvent = std::function<void(TObject* Sender, TStringList* aProtocols, std::string& aProtocol)>;
using TSSLAsyncSendEvent = std::function<void(TObject* Sender, const TIdBytes& Buffer)>;

class TIdSSLSocket : public TObject {
 public:
  explicit TIdSSLSocket(TObject* AParent);
  ~TIdSSLSocket() override;
  VRN_CLASSNAME(TIdSSLSocket)

  // The handshakes on the connected ABinding, as server or as client (with HostName as the TLS
  // server name, and as the name the peer's certificate must carry when the context verifies
  // peers). Each waits for the peer at most HandshakeTimeout ms in all. Raise
  // EIdOSSLCreatingSessionError, EIdOSSLDataBindingError, or EIdOSSLAcceptError /
  // EIdOSSLConnectError with the library's text (a peer that closes mid-handshake: the
  // protocol-violation text); a socket failure raises the socket error.
  void Accept(TIdSocketHandle* ABinding);
  void Connect(TIdSocketHandle* ABinding);
  // The handshakes on the memory buffers alone, for an owner that moves the ciphertext itself
  // (the session is asynchronous from here): the session starts as server or as client (the
  // client's first message goes to OnSSLAsyncSend before this returns), and the handshake goes
  // on in Recv with each ciphertext the owner receives; nothing waits for the peer. Raise what
  // Accept and Connect raise for a session that cannot be made.
  void StartAccept();
  void StartConnect();
  // No handshake started by StartAccept or StartConnect is under way.
  bool HandshakeDone() const { return !FHandshaking.load(std::memory_order_acquire); }

  // Blocking form: fills ABuffer with plaintext, receiving as needed; the count, 0 when the peer
  // ended the session (close_notify or a plain TCP close), -1 for a session failure (its class
  // in LastCallError). A socket failure raises the socket error.
  // Asynchronous form: ABuffer holds received ciphertext on entry and the plaintext on return:
  // its count (0: no whole record yet, or the handshake is not done), or -1 when the session
  // ended (close_notify) or failed in these bytes (LastCallError; a failure's library error is
  // still queued on the calling thread), with the plaintext of the records before in ABuffer.
  // While a handshake started by StartAccept or StartConnect is under way the ciphertext takes
  // it on (what the session answers goes to OnSSLAsyncSend) and the count stays 0 until it is
  // over; the records that came behind its last message are read then. A handshake that fails
  // raises as Accept and Connect do (its alert has gone to OnSSLAsyncSend).
  Integer Recv(TIdBytes& ABuffer);
  // Blocking form: encrypts and sends the range; ALength, 0 when the session is closed, -1 for
  // a session failure (LastCallError). A socket failure raises the socket error.
  // Asynchronous form: the ciphertext goes to OnSSLAsyncSend, under the send lock, so records
  // are handed on in the order the session made them.
  Integer Send(const TIdBytes& ABuffer, Integer AOffset, Integer ALength);
  // Whether plaintext can be read within AMSec (-1 or -2: no limit): plaintext decrypted and
  // waiting, or received bytes that make some, or the peer's end. Bytes that make no plaintext
  // yet (a partial record, a session ticket) do not count, so a read after a true never waits
  // on a peer that stopped half-way.
  bool Readable(Integer AMSec);
  // Plaintext decrypted and waiting, without touching the socket.
  bool HasPendingPlaintext();
  // Queues close_notify, once, and sends it: blocking, when no write is under way (a writer
  // may be stuck on a peer that does not read); asynchronous, behind the records of a write
  // under way (whose thread never waits on the peer), handed to OnSSLAsyncSend. With ATwoWay,
  // and not asynchronous, waits up to AMSec for the peer's. Without AWaitForRoom the notice
  // takes only the room the socket has at once. Never raises. Once the notice is out, Send
  // takes nothing more: it raises EIdConnClosedGracefully.
  void Shutdown(bool ATwoWay, Integer AMSec = 1000, bool AWaitForRoom = true);
  // Our close_notify went (to the socket, or to OnSSLAsyncSend).
  bool NoticeSent() const { return FNoticeSent.load(std::memory_order_acquire); }

  // SSL_get_error of the session for ARetCode.
  Integer SessionError(Integer ARetCode);
  // The SSL_get_error class of the calling thread's last failed Recv or Send.
  static Integer LastCallError();
  TIdSSLByteArray GetSessionID();
  std::string GetSessionIDAsString();
  // The cipher list belongs to the context.
  void SetCipherList(const std::string&) {}

  // The peer's certificate (nil when it sent none) and the session's cipher; owned.
  TIdX509* PeerCert();
  TIdSSLCipher* Cipher();

  TObject* Parent() const { return FParent; }
  TIdSSLContext* Context() const { return FContext.get(); }
  // Shared with the handler: a session's callbacks may still read it after the handler let go.
  void SetContext(std::shared_ptr<TIdSSLContext> AValue) { FContext = std::move(AValue); }
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& AValue) { FHostName = AValue; }
  bool Asynchronous() const { return FAsynchronous; }
  void SetAsynchronous(bool AValue) { FAsynchronous = AValue; }
  // The session (nil before the handshake) and its lock, for the views on it.
  ossl::SSL* Session() const { return FSSL; }
  std::unique_lock<std::mutex> LockSession() { return std::unique_lock<std::mutex>(FSessionLock); }

  // Milliseconds the handshake may wait for the peer in all.
  Integer HandshakeTimeout = 30000;
  // Set by the server's ALPN selection (it must live as long as the session).
  std::string ALPNProtocol;
  TALPNSelectEvent OnALPNSelect;
  TSSLAsyncSendEvent OnSSLAsyncSend;

 private:
  void NewSession(bool AServer);
  // The client's settings of a new session: resumption, server name, the name to verify.
  void PrepareClientSession();
  void Handshake(bool AServer);
  // The handshake's failure as the side's exception (AText: a text of our own, else the
  // library's).
  [[noreturn]] void RaiseHandshakeError(Integer AErr, Integer ARet, const std::string& AText);
  // One step of an asynchronous handshake with the ciphertext in ABuffer (see Recv).
  Integer AsyncHandshake(TIdBytes& ABuffer);
  // Takes everything the session has written (under the session lock).
  TIdBytes TakeOutputLocked();
  // Sends what the session has written, in order (takes the send lock).
  void FlushOutput();
  // Sends ABytes whole, under the send lock, as a piece of one write whose pieces share its
  // time-out from VWriteStart (see TIdSocketHandle::SendPartOfWrite). Once a send has failed
  // (a peer that stopped reading), later ones take only what the socket has room for at once:
  // the stream is cut inside a record, and what follows (a close frame, the close notice) must
  // not wait the time-out out again.
  void SendAll(const TIdBytes& ABytes, uint64_t& VWriteStart);
  void SendAll(const TIdBytes& ABytes) {
    uint64_t start = 0;
    SendAll(ABytes, start);
  }
  // One receive from the socket into the session; false at the peer's end.
  bool FillFromSocket();
  Integer AsyncRecv(TIdBytes& ABuffer);
  Integer AsyncSend(const TIdBytes& ABuffer, Integer AOffset, Integer ALength);
  void ReportCipher();

  TObject* FParent;
  std::shared_ptr<TIdSSLContext> FContext;
  TIdSocketHandle* FBinding = nullptr;
  std::string FHostName;
  bool FAsynchronous = false;
  bool FServerSide = false;
  // An asynchronous handshake is under way (set by StartAccept/StartConnect, cleared by the
  // reader when it is over).
  std::atomic<bool> FHandshaking{false};
  ossl::SSL* FSSL = nullptr;
  ossl::BIO* FIn = nullptr;
  ossl::BIO* FOut = nullptr;
  bool FPeerEOF = false;
  // The library's errors of a readability probe that found the session failed: the library
  // reports a failure once, so the read that follows the probe reports these.
  std::vector<uint32_t> FProbeFailure;
  TIdBytes FReadChunk;
  std::mutex FSendLock;
  // The thread inside an asynchronous send or handshake, which holds the send lock: a close
  // that its own send brings about there does not wait for that lock.
  std::atomic<TThreadID> FSendOwner{0};
  // A send failed (under the send lock).
  bool FSendFailed = false;
  // Shutdown queued our close_notify (under the send lock).
  std::atomic<bool> FNoticeSent{false};
  std::mutex FSessionLock;
  std::mutex FViewsLock;
  std::unique_ptr<TIdX509> FPeerCert;
  std::unique_ptr<TIdSSLCipher> FCipher;
};

// A handler's session socket (or its context), read by its readers and writers while another
// thread may replace it: each takes a reference of its own, so it goes only when nobody holds it.
template <class T>
class TIdSharedSlot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FItem;
  }
  void Set(std::shared_ptr<T> AItem) {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> guard(FLock);
      old = std::exchange(FItem, std::move(AItem));
    }
    // Freed here, outside the lock, unless a reader or writer still holds it.
  }

 private:
  mutable std::mutex FLock;
  std::shared_ptr<T> FItem;
};
using TIdSSLSocketSlot = TIdSharedSlot<TIdSSLSocket>;

}  // namespace vrn
