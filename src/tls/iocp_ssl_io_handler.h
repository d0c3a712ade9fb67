// TLS on the completion-port engine: the server I/O handler that owns an engine and accepts
// into TLS completion-port handlers, and that per-connection handler.
//
// A connection is accepted in the clear (PassThrough). When the server's connect step asks for
// TLS (PassThrough false, in the connection's first execution pass, on its worker) the
// handshake runs on the socket in blocking style, bounded by the read time-out. After it the
// session works on memory buffers only: every completed receive is decrypted on the worker
// before the protocol sees it (its ciphertext never meets the plaintext waiting in the input
// buffer), and every write is encrypted on the writer's thread, its records queued as send
// units in the order the session made them. Everything else is the plain completion-port
// handler's.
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

class TvrnNet_IOHandler_IOCP_OpenSSL : public TvrnNet_IOHandler_IOCP {
 public:
  TvrnNet_IOHandler_IOCP_OpenSSL(TComponent* AOwner, TvrnNet_IOCP_Engine* aIOCPEngine, TIdYarn* aYarn);
  ~TvrnNet_IOHandler_IOCP_OpenSSL() override;
  VRN_CLASSNAME(TvrnNet_IOHandler_IOCP_OpenSSL)

  // True: the bytes pass as they are. Setting false on a connected handler runs the handshake
  // (as server for a peer handler or a server context, else as client) and raises its failure;
  // setting true again ends the session.
  bool PassThrough() const { return FPassThrough.load(); }
  void SetPassThrough(bool AValue);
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

  // Ciphertext the session made: queued for sending as one unit of its own.
  void OnSSLAsyncSend(TObject* Sender, const TIdBytes& aBuffer);
  // Sends close_notify (queued behind what was written) when a session runs, then closes.
  void Close() override;
  TReceiveDecoding DecodeReceived(const TIdBytes& AData, Integer ACount, TIdBytes& VData) override;

 protected:
  // Encrypts the range; its records go out as send units. -1 (the socket error set) when the
  // session or the socket failed.
  Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override;

 private:
  void NegotiateSSL();
  // Plaintext that arrived before the session's end or failure, into the input buffer.
  void AppendPlaintext(TIdBytes& ABytes);

  std::atomic<bool> FPassThrough{true};
  TIdHandlerSSLOptions FSSLOptions{this};
  std::shared_ptr<TIdSSLContext> FSSLContext;
  TIdSSLSocketSlot FSSLSocket;
  // Set by OnSSLAsyncSend when queuing failed (writes are serialised by the caller).
  bool FAsyncSendFailed = false;
};

class TvrnIdServerIOHandlerIOCPOpenSSL : public TIdServerIOHandlerSSLOpenSSL {
 public:
  explicit TvrnIdServerIOHandlerIOCPOpenSSL(TComponent* AOwner = nullptr);
  ~TvrnIdServerIOHandlerIOCPOpenSSL() override;
  VRN_CLASSNAME(TvrnIdServerIOHandlerIOCPOpenSSL)

  // As the plain completion-port handler's accept, into a TLS completion-port handler that is
  // still in the clear and shares this handler's options and context; nil when the accept
  // failed or the listener stopped.
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  // A TLS completion-port handler in the clear with a copy of the options and no context.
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
