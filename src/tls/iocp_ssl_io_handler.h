// TLS on the completion-port engine: the server I/O handler that owns an engine and accepts
// into TLS completion-port handlers, and that per-connection handler.
//
// A connection is accepted in the clear (PassThrough). When the server's connect step asks for
// TLS (PassThrough false, in the connection's first execution pass, on its worker) the session
// starts on memory buffers and the handshake is driven by the connection's receives like any
// other input: no thread waits for the peer, so a peer that never speaks holds only its own
// connection (the server's request time ends it). Writes that come before the handshake is
// over wait in the handler and follow it. After it every completed receive is decrypted on the
// worker before the protocol sees it (its ciphertext never meets the plaintext waiting in the
// input buffer), and every write is encrypted on the writer's thread, its records queued as
// send units in the order the session made them. Everything else is the plain completion-port
// handler's, outgoing connections included (a client handler with PassThrough false starts TLS
// as soon as it is connected, on its worker).
//
// A stream that breaks as it arrives (a record that fails to decrypt, a fatal alert) ends that
// one connection: what came before is still input, the failure is reported to the server as a
// failed pass would be, and the other connections on the worker go on.
//
// Ownership: the handler owns its session socket; the options and the context come from the
// server handler and outlive the connection (the context through shared ownership).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "tls/ssl_io_handler.h"
#include "transport/iocp/iocp_io_handler.h"
#include "transport/iocp/iocp_scheduler.h"

namespace vrn {

// The engine a TLS completion-port server owns: the plain engine.
class TvrnNet_IOCP_Engine_OpenSSL : public TvrnNet_IOCP_Engine {
 public:
  using TvrnNet_IOCP_Engine::TvrnNet_IOCP_Engine;
  VRN_CLASSNAME(TvrnNet_IOCP_Engine_OpenSSL)
};

class TvrnNet_IOHandler_IOCP_OpenSSL : public TvrnNet_IOHandler_IOCP, public IIdSSLOpenSSLCallbackHelper {
 public:
  TvrnNet_IOHandler_IOCP_OpenSSL(TComponent* AOwner, TvrnNet_IOCP_Engine* aIOCPEngine, TIdYarn* aYarn);
  ~TvrnNet_IOHandler_IOCP_OpenSSL() override;
  VRN_CLASSNAME(TvrnNet_IOHandler_IOCP_OpenSSL)

  // True: the bytes pass as they are. Setting false on a connected handler starts the
  // handshake (as server for a peer handler or a server context, else as client): at once on
  // the connection's worker, which raises a session that cannot be made; from another thread
  // the worker starts it at its next turn. Before the connect, the connect starts it. Setting
  // true again ends the session.
  bool PassThrough() const { return FPassThrough.load(); }
  void SetPassThrough(bool AValue);
  // TLS was asked for and its handshake is not over yet (writes wait meanwhile).
  bool Handshaking() const { return FHandshaking.load(); }
  bool IsPeer = false;

  // Its own options, or a server handler's shared ones (never freed here).
  TIdSSLOptions* SSLOptions() const { return FSSLOptions.Get(); }
  void ShareSSLOptions(TIdSSLOptions* AOptions) { FSSLOptions.Share(AOptions); }
  TIdSSLContext* SSLContext() const { return FSSLContext.get(); }
  void SetSSLContext(std::shared_ptr<TIdSSLContext> AValue) { FSSLContext = std::move(AValue); }
  // The session socket (nil until TLS starts), kept alive for the caller.
  std::shared_ptr<TIdSSLSocket> CurrentSocket() const { return FSSLSocket.Get(); }
  void SetSocket(std::shared_ptr<TIdSSLSocket> ASocket) { FSSLSocket.Set(std::move(ASocket)); }
  // What ALPN selected and the session's protocol version; empty without a session.
  std::string GetALPNProtocol() const;
  std::string GetSSLVersion() const;
  // Routed to the session socket's ALPN selection (server side).
  TALPNSelectEvent OnALPNSelect;
  // The events of an outgoing connection's session (an accepted one's reach the server
  // handler): the key's password, as for the OpenSSL handler (OnGetPasswordEx first, then
  // OnGetPassword while it is still empty; a server handler's MakeClientIOHandler binds both to
  // its own), the check of each certificate of the peer's chain (when assigned before the
  // connect; unassigned, the library's verdict stands) and the handshake's status texts.
  TCallbackEvent OnStatusInfo;
  TPasswordEvent OnGetPassword;
  TPasswordEventEx OnGetPasswordEx;
  TVerifyPeerEvent OnVerifyPeer;

  // IIdSSLOpenSSLCallbackHelper
  std::string AskPassword(bool IsWrite) override;
  void ReportStatus(ossl::SSL* ASSL, Integer AWhere, Integer ARet, const std::string& AStatus) override;
  bool CheckPeer(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) override;
  TIdSSLIOHandlerSocketOpenSSL* OwningHandler() override { return nullptr; }

  // Ciphertext the session made: queued for sending as one unit of its own.
  void OnSSLAsyncSend(TObject* Sender, const TIdBytes& aBuffer);
  // Sends close_notify (queued behind what was written) when a session runs, then closes.
  void Close() override;
  TReceiveDecoding DecodeReceived(const TIdBytes& AData, Integer ACount, TIdBytes& VData) override;
  // Starts a TLS that was asked for from another thread, then as the plain handler.
  void WorkOpCompleted(TvrnIdWorkOpUnit* AUnit) override;

 protected:
  // After the peer's orderly end (its close_notify, or a TCP FIN alone), ours goes first, once,
  // behind everything the peer was sent: the connection ends in the pass after it has gone. A
  // session that failed ends as the plain handler does, without one.
  void EndAfterInput() override;
  // Encrypts the range; its records go out as send units. -1 (the socket error set) when the
  // session or the socket failed. During the handshake the range waits (and counts as
  // written).
  Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override;
  // The plain handler's connect; with PassThrough false TLS starts with the connect's
  // completion (a client context made from SSLOptions when none was given).
  void EstablishConnection() override;

 private:
  // Asks for TLS: writes wait from now on, and the session starts on the connection's worker.
  void RequestTLS();
  // On the connection's worker: starts the session asked for. A session that cannot be made
  // raises with ARaise, else ends the connection with the failure reported.
  void StartPendingTLS(bool ARaise);
  void NegotiateSSL();
  // The handshake is over: what writers handed in meanwhile goes out, in order, and writes go
  // straight to the session from now on.
  void ReleaseHeldWrites(TIdSSLSocket& ASocket);
  // The connection broke outside a pass: AFailure is reported as a pass's failure would be.
  void FailConnection(std::exception_ptr AFailure);
  // Plaintext that arrived before the session's end or failure, into the input buffer.
  void AppendPlaintext(TIdBytes& ABytes);

  std::atomic<bool> FPassThrough{true};
  // TLS was asked for and the session is not started yet (the worker starts it).
  std::atomic<bool> FTLSPending{false};
  // From the request for TLS until its handshake is over: writes go to FHeld.
  std::atomic<bool> FHandshaking{false};
  std::mutex FHeldLock;
  TIdBytes FHeld;
  TIdHandlerSSLOptions FSSLOptions{this};
  std::shared_ptr<TIdSSLContext> FSSLContext;
  TIdSSLSocketSlot FSSLSocket;
  // Set by OnSSLAsyncSend when queuing failed (writes are serialised by the caller; a close
  // notice may be queued from another thread meanwhile).
  std::atomic<bool> FAsyncSendFailed{false};
};

class TvrnIdServerIOHandlerIOCPOpenSSL : public TIdServerIOHandlerSSLOpenSSL {
 public:
  explicit TvrnIdServerIOHandlerIOCPOpenSSL(TComponent* AOwner = nullptr);
  ~TvrnIdServerIOHandlerIOCPOpenSSL() override;
  VRN_CLASSNAME(TvrnIdServerIOHandlerIOCPOpenSSL)

  // The TLS context, then the engine, before the server listens: a server whose engine cannot
  // have its port or its threads does not start.
  void Init() override;
  // As the plain completion-port handler's accept, into a TLS completion-port handler that is
  // still in the clear and shares this handler's options and context; nil when the accept
  // failed or the listener stopped.
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  // A TLS completion-port handler in the clear with a copy of the options and no context, for
  // this handler's engine (made now when no accept has made it).
  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
  using TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler;
  // Nil or a completion-port scheduler; anything else raises "Scheduler not a IOCP scheduler".
  void SetScheduler(TIdScheduler* AScheduler) override;
  // Frees the engine (a restarted server gets a fresh one) and lets go of the context.
  void Shutdown() override;

  // 0: the engine's defaults (8, 32 and 10000 ms).
  Integer IOCPThreads = 0;
  Integer WorkOpThreads = 0;
  Integer TimeOut = 0;
  TvrnNet_IOCP_Engine* Engine() const { return FIOCPEngine.get(); }

 private:
  void EnsureEngine();

  std::mutex FEngineLock;
  TOwned<TvrnNet_IOCP_Engine_OpenSSL> FIOCPEngine;
};

}  // namespace vrn
