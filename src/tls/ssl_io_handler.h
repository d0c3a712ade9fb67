// TLS under the transport, as I/O handlers.
//
// - TIdSSLIOHandlerSocketBase: a socket handler that carries its connection in the clear
//   (PassThrough, the default) or through the TLS layer of a descendant. Its two transfer
//   overrides are the only place where the transport's buffered reads and writes meet TLS.
// - TIdServerIOHandlerSSLBase: a server's accept strategy that hands out one such handler per
//   accepted connection.
// - TIdSSLIOHandlerSocketOpenSSL: the OpenSSL per-connection handler. A client connects in the
//   clear, then (PassThrough false) runs the handshake with the server name on the calling
//   thread; a server's handler is handed over in the clear and starts TLS when the server sets
//   PassThrough false.
// - TIdServerIOHandlerSSLOpenSSL: prepares one server context at Init and shares it, with its
//   options, with every handler it accepts into.
// - TIdSSLRegistry: the process-wide list of TLS providers (written, read by nobody).
//
// Ownership: a handler owns its session socket, its options when it made them, and its context
// when it is the context's parent; a server handler's options and context are shared with the
// handlers it made and outlive them (the context through shared ownership). Threads: as for
// every I/O handler, one reader and one serialised writer at a time; Close may come from any
// thread, and the session socket stays alive for a reader or writer still inside it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tls/ssl_context.h"
#include "tls/ssl_socket.h"
#include "transport/tcp/server_io_handler.h"

namespace vrn {

VRN_EXCEPTION(EAbstractError, Exception)
constexpr const char* SAbstractError = "Abstract Error";

// ---------------------------------------------------------------------------------------------
// Bases
// ---------------------------------------------------------------------------------------------

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  explicit TIdSSLIOHandlerSocketBase(TComponent* AOwner = nullptr) : TIdIOHandlerStack(AOwner) {}
  VRN_CLASSNAME(TIdSSLIOHandlerSocketBase)

  bool PassThrough() const { return FPassThrough; }
  void SetPassThrough(bool AValue) { AssignPassThrough(AValue); }
  const std::string& URIToCheck() const { return FURIToCheck; }
  void SetURIToCheck(const std::string& AValue) { AssignURIToCheck(AValue); }
  bool IsPeer = false;

  // Each raises EAbstractError where a class does not implement it.
  virtual TIdSSLIOHandlerSocketBase* Clone();
  virtual void StartSSL();
  // The system's file transmission writes to the socket itself: with TLS on, the file goes
  // through the session like any other write.
  Int64 WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;

 protected:
  void PrepareComponent() override;
  Integer ReadDataFromSource(TIdBytes& VBuffer) override;
  Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override;
  virtual Integer ReadThroughSSL(TIdBytes& ABuffer);
  virtual Integer WriteThroughSSL(const TIdBytes& ABuffer, Integer AOffset, Integer ALength);
  virtual void AssignPassThrough(bool AValue) { FPassThrough = AValue; }
  virtual void AssignURIToCheck(const std::string& AValue) { FURIToCheck = AValue; }
  // The host a client names in the handshake: URIToCheck's, else the last enabled proxy's, else
  // Host.
  std::string ServerNameToSend();
  // A client's plain connect (through any transparent proxy) with PassThrough on for its
  // duration and restored afterwards, whatever happens. It notes when it began: a handshake
  // that follows at once (StartHandshakeOfConnect) shares ConnectTimeout with it.
  void EstablishConnectionInTheClear();
  // StartSSL right after EstablishConnectionInTheClear, as the last step of a client's connect:
  // the whole connect, TCP and TLS, takes at most ConnectTimeout when that is above 0.
  void StartHandshakeOfConnect();
  // How long a handshake may wait for the peer in all (ms, at least 1): inside a connect with a
  // ConnectTimeout, what is left of it; otherwise ReadTimeout when above 0, else 30 s.
  Integer HandshakeLimit() const;

  // Read by a Close from another thread (a server stopping) while the connection's own thread
  // may be switching it (its handshake just ended).
  std::atomic<bool> FPassThrough{true};
  std::string FURIToCheck;

 private:
  uint64_t FConnectStarted = 0;
  // Set while StartHandshakeOfConnect runs.
  bool FInConnect = false;
};

// The text of a handshake that found no answer in time: "no answer from host:port within N ms".
std::string NoAnswerText(const std::string& AHost, Integer APort, Integer AMSec);

class TIdServerIOHandlerSSLBase : public TIdServerIOHandler {
 public:
  explicit TIdServerIOHandlerSSLBase(TComponent* AOwner = nullptr) : TIdServerIOHandler(AOwner) {}
  VRN_CLASSNAME(TIdServerIOHandlerSSLBase)

  // The argument-less form; each raises EAbstractError where a class does not implement it.
  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
  virtual TIdSSLIOHandlerSocketBase* MakeClientIOHandler();
  virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPort();
  virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv();
};

struct TIdSSLRegEntry {
  std::string ProductName;
  std::string Vendor;
  std::string LegalNotice;
  std::string Description;
  std::string URL;
  std::function<TIdSSLIOHandlerSocketBase*(TComponent*)> ClientClass;
  std::function<TIdServerIOHandlerSSLBase*(TComponent*)> ServerClass;
};

class TIdSSLRegistry {
 public:
  TIdSSLRegEntry& Add();
  int Count() const;
  TIdSSLRegEntry GetItem(int Index) const;
  void SetItem(int Index, const TIdSSLRegEntry& Value);

 private:
  mutable std::mutex FLock;
  std::vector<TIdSSLRegEntry> FItems;
};

TIdSSLRegistry& GIdSSLRegistry();
void RegisterTLSProvider(const std::string& AProduct, const std::string& AVendor, const std::string& ALegalNotice,
                         const std::string& ADescription, const std::string& AURL,
                         std::function<TIdSSLIOHandlerSocketBase*(TComponent*)> AClientClass,
                         std::function<TIdServerIOHandlerSSLBase*(TComponent*)> AServerClass);

// ---------------------------------------------------------------------------------------------
// OpenSSL handlers
// ---------------------------------------------------------------------------------------------

class TIdSSLIOHandlerSocketOpenSSL;

using TCallbackEvent = std::function<void(const std::string& AMsg)>;
using TCallbackExEvent = std::function<void(TObject* ASender, ossl::SSL* AsslSocket, Integer AWhere, Integer Aret,
                                            const std::string& AType, const std::string& AMsg)>;
using TPasswordEvent = std::function<void(std::string& Password)>;
using TPasswordEventEx = std::function<void(TObject* ASender, std::string& VPassword, bool AIsWrite)>;
using TVerifyPeerEvent = std::function<bool(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError)>;
using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL* ASender)>;

// The type and message texts of one information event, chosen by where it happened.
void StatusInfoTexts(ossl::SSL* ASSL, Integer AWhere, Integer ARet, std::string& VType, std::string& VMsg);

class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase, public IIdSSLOpenSSLCallbackHelper {
 public:
  explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
  ~TIdSSLIOHandlerSocketOpenSSL() override;
  VRN_CLASSNAME(TIdSSLIOHandlerSocketOpenSSL)

  // Its own options, or a server handler's shared ones (which it never frees).
  TIdSSLOptions* SSLOptions() const { return FSSLOptions.Get(); }
  void SetSSLOptions(const TIdSSLOptions* AValue) { FSSLOptions->Assign(AValue); }
  // Uses AOptions (not owned) in place of its own.
  void ShareSSLOptions(TIdSSLOptions* AOptions) { FSSLOptions.Share(AOptions); }
  // The session socket, nil until TLS starts.
  TIdSSLSocket* SSLSocket() const;
  // The session socket for one call (it outlives a Close from another thread meanwhile).
  std::shared_ptr<TIdSSLSocket> CurrentSocket() const { return FSSLSocket.Get(); }
  // Gives the handler the socket its next session runs in (a server hands one to each accepted
  // connection); nil lets go of the current one.
  void SetSocket(std::shared_ptr<TIdSSLSocket> ASocket) { FSSLSocket.Set(std::move(ASocket)); }
  TIdSSLContext* SSLContext() const { return FSSLContext.Get().get(); }
  void SetSSLContext(std::shared_ptr<TIdSSLContext> AValue) { FSSLContext.Set(std::move(AValue)); }
  // Protocols to offer through ALPN; created on first read.
  TStringList* ALPNProtocols();
  void SetALPNProtocols(const TStrings* AValue);
  // What ALPN selected; empty without a session or a selection.
  std::string GetALPNProtocol() const;
  // The session's protocol version text; empty without a session.
  std::string GetSSLVersion() const;

  bool Connected() override;
  void Close() override;
  // The session's close notice (close_notify), behind what was written.
  void EndSendingOrderly() override;
  void Open() override;
  void AfterAccept() override;
  bool Readable(Integer AMSec = IdTimeoutDefault) override;
  Integer CheckIOResult(Integer ALastResult) override;
  [[noreturn]] void RaiseIOError(Integer AError) override;
  TIdSSLIOHandlerSocketBase* Clone() override;
  void StartSSL() override;

  // IIdSSLOpenSSLCallbackHelper
  std::string AskPassword(bool IsWrite) override;
  void ReportStatus(ossl::SSL* ASSL, Integer AWhere, Integer ARet, const std::string& AStatus) override;
  bool CheckPeer(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) override;
  TIdSSLIOHandlerSocketOpenSSL* OwningHandler() override { return this; }

  virtual void DoBeforeConnectEvent();
  virtual void DoStatusInfoEvent(const std::string& AMsg);
  virtual void DoGetPasswordEvent(std::string& Password);
  virtual void DoGetPasswordExEvent(std::string& VPassword, bool AIsWrite);
  virtual bool DoVerifyPeerEvent(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError);

  TCallbackEvent OnStatusInfo;
  TCallbackExEvent OnStatusInfoEx;
  TPasswordEvent OnGetPassword;
  TPasswordEventEx OnGetPasswordEx;
  TVerifyPeerEvent OnVerifyPeer;
  TIOHandlerNotify OnBeforeConnect;
  // Routed to a new session socket's OnALPNSelect (server side).
  TALPNSelectEvent OnALPNSelect;

 protected:
  void PrepareComponent() override;
  void EstablishConnection() override;
  Integer ReadThroughSSL(TIdBytes& ABuffer) override;
  Integer WriteThroughSSL(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override;
  void AssignPassThrough(bool AValue) override;
  // Starts TLS on the connected socket: the handshake as client or server.
  virtual void NegotiateSSL();
  // Builds the client context from the options when there is none.
  void PrepareClientContext();

 private:
  TIdHandlerSSLOptions FSSLOptions{this};
  // A server's stop closes the handler from its own thread while a handshake reads the context.
  TIdSharedSlot<TIdSSLContext> FSSLContext;
  TIdSSLSocketSlot FSSLSocket;
  std::unique_ptr<TStringList> FALPNProtocols;
};

class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLBase, public IIdSSLOpenSSLCallbackHelper {
 public:
  explicit TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner = nullptr);
  ~TIdServerIOHandlerSSLOpenSSL() override;
  VRN_CLASSNAME(TIdServerIOHandlerSSLOpenSSL)

  TIdSSLOptions* SSLOptions() const { return FSSLOptions.get(); }
  void SetSSLOptions(const TIdSSLOptions* AValue) { FSSLOptions->Assign(AValue); }
  // The shared server context; nil outside Init..Shutdown.
  TIdSSLContext* SSLContext() const { return FSSLContext.get(); }
  // The same, for a connection's handler to hold.
  std::shared_ptr<TIdSSLContext> SSLContextShared() const { return FSSLContext; }

  // Prepares the server context from SSLOptions; a failure propagates (the server does not start).
  void Init() override;
  // Polls the listening socket as the plain socket handler does and hands the connection to a
  // new OpenSSL handler, still in the clear, sharing this handler's options and context.
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  void Shutdown() override;
  using TIdServerIOHandlerSSLBase::MakeClientIOHandler;
  TIdSSLIOHandlerSocketBase* MakeClientIOHandler() override;
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() override;
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() override;

  // IIdSSLOpenSSLCallbackHelper
  std::string AskPassword(bool IsWrite) override;
  void ReportStatus(ossl::SSL* ASSL, Integer AWhere, Integer ARet, const std::string& AStatus) override;
  bool CheckPeer(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) override;
  TIdSSLIOHandlerSocketOpenSSL* OwningHandler() override { return nullptr; }

  virtual void DoStatusInfoEvent(const std::string& AMsg);
  virtual void DoGetPasswordEvent(std::string& Password);
  virtual void DoGetPasswordExEvent(std::string& VPassword, bool AIsWrite);
  virtual bool DoVerifyPeerEvent(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError);

  TCallbackEvent OnStatusInfo;
  TCallbackExEvent OnStatusInfoEx;
  TPasswordEvent OnGetPassword;
  TPasswordEventEx OnGetPasswordEx;
  TVerifyPeerEvent OnVerifyPeer;
  TALPNSelectEvent OnALPNSelect;
  // Whether accepted sessions run asynchronously (on memory buffers the handler feeds): set by
  // the completion-port variant, stored only here.
  bool Asynchronous = false;
  // The class of the per-connection handlers (the OpenSSL handler by default).
  std::function<TIdSSLIOHandlerSocketOpenSSL*(TComponent*)> IOHandlerSocketClass;

 private:
  TOwned<TIdSSLOptions_Internal> FSSLOptions;
  std::shared_ptr<TIdSSLContext> FSSLContext;
};

}  // namespace vrn
