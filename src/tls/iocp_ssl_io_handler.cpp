#include "tls/iocp_ssl_io_handler.h"

#include "tls/openssl_api.h"
#include "transport/io/intercept.h"
#include "transport/socket/socket_handle.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TvrnNet_IOHandler_IOCP_OpenSSL
// ---------------------------------------------------------------------------------------------

TvrnNet_IOHandler_IOCP_OpenSSL::TvrnNet_IOHandler_IOCP_OpenSSL(TComponent* AOwner, TvrnNet_IOCP_Engine* aIOCPEngine,
                                                               TIdYarn* aYarn)
    : TvrnNet_IOHandler_IOCP(AOwner, aIOCPEngine, aYarn) {}

TvrnNet_IOHandler_IOCP_OpenSSL::~TvrnNet_IOHandler_IOCP_OpenSSL() {
  SetSocket(nullptr);
  FSSLContext.reset();
  FSSLOptions.Release();
}

std::string TvrnNet_IOHandler_IOCP_OpenSSL::GetALPNProtocol() const {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket || !ossl::SSL_get0_alpn_selected) return {};
  auto lock = socket->LockSession();
  if (!socket->Session()) return {};
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  ossl::SSL_get0_alpn_selected(socket->Session(), &data, &length);
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string TvrnNet_IOHandler_IOCP_OpenSSL::GetSSLVersion() const {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket || !ossl::SSL_get_version) return {};
  auto lock = socket->LockSession();
  const char* version = socket->Session() ? ossl::SSL_get_version(socket->Session()) : nullptr;
  return version ? version : "";
}

void TvrnNet_IOHandler_IOCP_OpenSSL::SetPassThrough(bool AValue) {
  if (AValue == FPassThrough.load()) return;
  if (AValue) {
    if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket()) {
      socket->Shutdown(false);
      SetSocket(nullptr);
    }
    FTLSPending.store(false);
    FPassThrough.store(true);
    return;
  }
  if (!BindingAllocated()) {
    FPassThrough.store(false);
    return;
  }
  if (!FSSLContext) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
  RequestTLS();
  if (OnConnectionWorker()) StartPendingTLS(true);
  else QueueExecutePass();
}

void TvrnNet_IOHandler_IOCP_OpenSSL::RequestTLS() {
  // In this order: a writer that finds the stream no longer clear finds its writes held, and
  // a receive that finds it so finds the session to start.
  FHandshaking.store(true);
  FTLSPending.store(true);
  FPassThrough.store(false);
}

void TvrnNet_IOHandler_IOCP_OpenSSL::StartPendingTLS(bool ARaise) {
  if (!FTLSPending.load() || !OnConnectionWorker() || !FTLSPending.exchange(false)) return;
  try {
    NegotiateSSL();
  } catch (...) {
    if (ARaise) throw;
    FailConnection(std::current_exception());
  }
}

void TvrnNet_IOHandler_IOCP_OpenSSL::NegotiateSSL() {
  Assert(FBinding != nullptr, "The TLS handler has no binding");
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket) {
    socket = std::make_shared<TIdSSLSocket>(this);
    SetSocket(socket);
  }
  socket->SetContext(FSSLContext);
  if (OnALPNSelect) socket->OnALPNSelect = OnALPNSelect;
  socket->OnSSLAsyncSend = [this](TObject* Sender, const TIdBytes& aBuffer) { OnSSLAsyncSend(Sender, aBuffer); };
  const TIdSSLMode mode = FSSLContext->Mode;
  if (mode == sslmServer || (mode != sslmClient && IsPeer)) {
    socket->SetHostName("");
    socket->StartAccept();
  } else {
    socket->SetHostName(Host());
    socket->StartConnect();
  }
}

void TvrnNet_IOHandler_IOCP_OpenSSL::ReleaseHeldWrites(TIdSSLSocket& ASocket) {
  std::lock_guard<std::mutex> g(FHeldLock);
  if (!FHeld.empty()) {
    TIdBytes held;
    held.swap(FHeld);
    // A failure here has marked the connection broken; the pass that follows sees it.
    try {
      ASocket.Send(held, 0, static_cast<Integer>(held.size()));
    } catch (const Exception&) {
      CloseGracefully();
    }
  }
  FHandshaking.store(false);
}

void TvrnNet_IOHandler_IOCP_OpenSSL::FailConnection(std::exception_ptr AFailure) {
  ossl::ERR_clear_error();
  if (AFailure)
    if (TIdYarnOfIOCP* yarn = Connection() ? Connection()->Yarn.load() : nullptr) yarn->SetFailure(AFailure);
  CloseGracefully();
}

void TvrnNet_IOHandler_IOCP_OpenSSL::AppendPlaintext(TIdBytes& ABytes) {
  if (ABytes.empty()) return;
  if (TIdConnectionIntercept* intercept = Intercept()) intercept->Receive(ABytes);
  if (!ABytes.empty()) InputBuffer()->Write(ABytes);
}

void TvrnNet_IOHandler_IOCP_OpenSSL::WorkOpCompleted(TvrnIdWorkOpUnit* AUnit) {
  StartPendingTLS(false);
  TvrnNet_IOHandler_IOCP::WorkOpCompleted(AUnit);
}

TvrnNet_IOHandler_IOCP::TReceiveDecoding TvrnNet_IOHandler_IOCP_OpenSSL::DecodeReceived(const TIdBytes& AData,
                                                                                        Integer ACount,
                                                                                        TIdBytes& VData) {
  StartPendingTLS(false);
  if (FPassThrough.load()) return rdAsReceived;
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  VData.assign(AData.begin(), AData.begin() + ACount);
  if (!socket) {
    VData.clear();
    CloseGracefully();
    return rdEnded;
  }
  std::exception_ptr failure;
  try {
    const bool handshaking = FHandshaking.load();
    if (socket->Recv(VData) >= 0) {
      if (handshaking && socket->HandshakeDone()) ReleaseHeldWrites(*socket);
      return rdDecoded;
    }
    const Integer error = TIdSSLSocket::LastCallError();
    // close_notify: the peer's orderly end, of its sending side only (what was written to it
    // still goes, and the session still encrypts it). Anything else broke the stream: kept for
    // the server's error report (the library's reason is still queued on this thread).
    if (error == ossl::SSL_ERROR_ZERO_RETURN) {
      ossl::ERR_clear_error();
      // The notice may come with the handshake's last message: what waited for its end goes.
      if (handshaking && socket->HandshakeDone()) ReleaseHeldWrites(*socket);
      EndOfInput();
      return rdEnded;
    }
    try {
      RaiseSSLErrorCode<EIdOpenSSLAPISSLError>(error, -1, "");
    } catch (...) {
      failure = std::current_exception();
    }
  } catch (...) {
    // A handshake that failed, or ciphertext the session could not take.
    VData.clear();
    failure = std::current_exception();
  }
  FailConnection(failure);
  return rdEnded;
}

void TvrnNet_IOHandler_IOCP_OpenSSL::OnSSLAsyncSend(TObject* Sender, const TIdBytes& aBuffer) {
  (void)Sender;
  if (aBuffer.empty()) return;
  if (TvrnNet_IOHandler_IOCP::WriteDataToTarget(aBuffer, 0, static_cast<Integer>(aBuffer.size())) < 0)
    FAsyncSendFailed.store(true, std::memory_order_relaxed);
}

Integer TvrnNet_IOHandler_IOCP_OpenSSL::WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) {
  if (FPassThrough.load()) return TvrnNet_IOHandler_IOCP::WriteDataToTarget(ABuffer, AOffset, ALength);
  if (ALength <= 0) return 0;
  if (FHandshaking.load()) {
    std::lock_guard<std::mutex> g(FHeldLock);
    // Rechecked under the lock: the end of the handshake sends what is held before it clears
    // the flag.
    if (FHandshaking.load()) {
      FHeld.insert(FHeld.end(), ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + ALength);
      return ALength;
    }
  }
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket) {
    FailWith(WSAESHUTDOWN);
    return Id_SOCKET_ERROR;
  }
  FAsyncSendFailed.store(false, std::memory_order_relaxed);
  Integer written;
  try {
    // After our close notice (an orderly end) it raises EIdConnClosedGracefully to the writer.
    written = socket->Send(ABuffer, AOffset, ALength);
  } catch (const EIdSocketError& e) {
    FailWith(e.LastError());
    return Id_SOCKET_ERROR;
  }
  // The socket error is set by the send that failed.
  if (FAsyncSendFailed.load(std::memory_order_relaxed)) return Id_SOCKET_ERROR;
  if (written <= 0) {
    // A session that ended or failed takes nothing more: to the writer it is a broken stream.
    ossl::ERR_clear_error();
    FailWith(written == 0 ? WSAESHUTDOWN : WSAECONNABORTED);
    return Id_SOCKET_ERROR;
  }
  return written;
}

void TvrnNet_IOHandler_IOCP_OpenSSL::EstablishConnection() {
  const bool tls = !FPassThrough.load();
  if (tls && !FSSLContext) {
    // A client handler made without a context (a server handler's MakeClientIOHandler) gets
    // one from its options.
    auto context = std::make_shared<TIdSSLContext>();
    context->Parent = this;
    context->TakeOptions(*SSLOptions());
    context->VerifyOn = static_cast<bool>(OnVerifyPeer);
    context->StatusInfoOn = static_cast<bool>(OnStatusInfo);
    // An outgoing connection is its session's client, whatever options it was copied from.
    context->Mode = sslmClient;
    context->PrepareContext(sslCtxClient);
    FSSLContext = std::move(context);
  }
  // Writes wait from the start; the connect's completion starts the session on the worker.
  if (tls) RequestTLS();
  try {
    TvrnNet_IOHandler_IOCP::EstablishConnection();
  } catch (...) {
    FTLSPending.store(false);
    FHandshaking.store(false);
    throw;
  }
}

std::string TvrnNet_IOHandler_IOCP_OpenSSL::AskPassword(bool IsWrite) {
  std::string password;
  if (OnGetPasswordEx) OnGetPasswordEx(this, password, IsWrite);
  if (password.empty() && OnGetPassword) OnGetPassword(password);
  return password;
}

void TvrnNet_IOHandler_IOCP_OpenSSL::ReportStatus(ossl::SSL* /*ASSL*/, Integer /*AWhere*/, Integer /*ARet*/,
                                                  const std::string& AStatus) {
  if (OnStatusInfo) OnStatusInfo(AStatus);
}

bool TvrnNet_IOHandler_IOCP_OpenSSL::CheckPeer(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) {
  return OnVerifyPeer ? OnVerifyPeer(Certificate, AOk, ADepth, AError) : AOk;
}

void TvrnNet_IOHandler_IOCP_OpenSSL::EndAfterInput() {
  // The peer's orderly end (its close_notify, or a FIN alone; a broken session has failed the
  // connection already): ours goes once, behind everything it was sent.
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (socket && !socket->NoticeSent() && !FPassThrough.load() && BindingAllocated() && !Destroying() &&
      !ClosedGracefully()) {
    socket->Shutdown(false);
    // Its sends end in a pass, which ends the connection (or they went at once).
    if (OutputPending()) return;
  }
  TvrnNet_IOHandler_IOCP::EndAfterInput();
}

void TvrnNet_IOHandler_IOCP_OpenSSL::Close() {
  // A reply body still being written goes first, then the notice.
  if (CloseWaitsForBody()) return;
  if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket()) {
    // The notice goes behind what was written, when no write is under way and the socket is
    // still there; a handler being freed sends nothing more.
    if (!FPassThrough.load() && BindingAllocated() && !Destroying() && !ClosedGracefully()) socket->Shutdown(false);
  }
  TvrnNet_IOHandler_IOCP::Close();
}

// ---------------------------------------------------------------------------------------------
// TvrnIdServerIOHandlerIOCPOpenSSL
// ---------------------------------------------------------------------------------------------

TvrnIdServerIOHandlerIOCPOpenSSL::TvrnIdServerIOHandlerIOCPOpenSSL(TComponent* AOwner)
    : TIdServerIOHandlerSSLOpenSSL(AOwner) {
  // Sessions on this handler run on memory buffers.
  Asynchronous = true;
}

TvrnIdServerIOHandlerIOCPOpenSSL::~TvrnIdServerIOHandlerIOCPOpenSSL() { FIOCPEngine.reset(); }

void TvrnIdServerIOHandlerIOCPOpenSSL::EnsureEngine() {
  std::lock_guard<std::mutex> g(FEngineLock);
  if (FIOCPEngine) return;
  TOwned<TvrnNet_IOCP_Engine_OpenSSL> engine = MakeOwned<TvrnNet_IOCP_Engine_OpenSSL>(nullptr);
  engine->SetTimeOut(TimeOut);
  engine->SetIOCPThreads(IOCPThreads);
  engine->SetWorkOpThreads(WorkOpThreads);
  engine->Initialize();
  FIOCPEngine = std::move(engine);
}

void TvrnIdServerIOHandlerIOCPOpenSSL::Init() {
  TIdServerIOHandlerSSLOpenSSL::Init();
  EnsureEngine();
}

TIdIOHandler* TvrnIdServerIOHandlerIOCPOpenSSL::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                                       TIdYarn* AYarn) {
  Assert(ASocket != nullptr, "Accept needs the listening binding");
  Assert(AListenerThread != nullptr, "Accept needs the listener thread");
  Assert(SSLContext() != nullptr, "Accept needs the server TLS context");
  EnsureEngine();
  TOwned<TvrnNet_IOHandler_IOCP_OpenSSL> handler(
      Make<TvrnNet_IOHandler_IOCP_OpenSSL>(nullptr, FIOCPEngine.get(), AYarn));
  handler->SetPassThrough(true);
  handler->Open();
  while (!AListenerThread->Stopped()) {
    if (!WaitForConnection(ASocket, AListenerThread) || AListenerThread->Stopped()) continue;
    if (!handler->Binding()->Accept(ASocket->Handle())) {
      CheckAcceptShortage();
      continue;
    }
    handler->AfterAccept();
    handler->ShareSSLOptions(SSLOptions());
    handler->IsPeer = true;
    handler->SetSSLContext(SSLContextShared());
    // Callbacks of accepted sessions reach this handler's events.
    handler->SetSocket(std::make_shared<TIdSSLSocket>(this));
    handler->SetWriteAsync(false);
    handler->OnALPNSelect = [this](TObject*, TStringList* aProtocols, std::string& aProtocol) {
      if (OnALPNSelect) OnALPNSelect(this, aProtocols, aProtocol);
    };
    return handler.release();
  }
  return nullptr;
}

TIdIOHandler* TvrnIdServerIOHandlerIOCPOpenSSL::MakeClientIOHandler(TIdYarn* AYarn) {
  // A client handler connects through the port: the engine is made now when no accept made it.
  EnsureEngine();
  TvrnNet_IOCP_Engine* engine;
  {
    std::lock_guard<std::mutex> g(FEngineLock);
    engine = FIOCPEngine.get();
  }
  auto* handler = Make<TvrnNet_IOHandler_IOCP_OpenSSL>(nullptr, engine, AYarn);
  handler->SetPassThrough(true);
  handler->SSLOptions()->Assign(SSLOptions());
  handler->OnGetPassword = [this](std::string& p) { DoGetPasswordEvent(p); };
  handler->OnGetPasswordEx = OnGetPasswordEx;
  return handler;
}

void TvrnIdServerIOHandlerIOCPOpenSSL::SetScheduler(TIdScheduler* AScheduler) {
  if (AScheduler && !dynamic_cast<TvrnIdSchedulerOfIOCP*>(AScheduler)) throw EIdException(RSSchedulerNotIOCP);
  TIdServerIOHandlerSSLOpenSSL::SetScheduler(AScheduler);
}

void TvrnIdServerIOHandlerIOCPOpenSSL::Shutdown() {
  TOwned<TvrnNet_IOCP_Engine_OpenSSL> engine;
  {
    std::lock_guard<std::mutex> g(FEngineLock);
    engine = std::move(FIOCPEngine);
  }
  engine.reset();
  TIdServerIOHandlerSSLOpenSSL::Shutdown();
}

}  // namespace vrn
