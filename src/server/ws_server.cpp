#include "server/ws_server.h"

#include <algorithm>

#include "engine/pack_helpers.h"
#include "platform/winsock.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "transport/io/throttle.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TvrnWSCustomServer
// ---------------------------------------------------------------------------------------------

void TvrnWSCustomServer::DoConnectEvent(TIdContext* AContext) {
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler* io = connection ? connection->IOHandler() : nullptr;
  auto useSSL = [&](TIdIOHandlerSocket* ATLS) {
    bool use = !OnQuerySSLPort;
    if (OnQuerySSLPort) OnQuerySSLPort(ATLS->Binding() ? ATLS->Binding()->Port() : 0, use);
    return use;
  };
  // The handshake runs here, on the connection's own thread (its worker on the completion port).
  if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(io)) tls->SetPassThrough(!useSSL(tls));
  else if (auto* iocp = dynamic_cast<TvrnNet_IOHandler_IOCP_OpenSSL*>(io)) iocp->SetPassThrough(!useSSL(iocp));
  TIdTCPServer::DoConnectEvent(AContext);
}

void TvrnWSCustomServer::StartServer() {
  TIdTCPServer::StartServer();
  if (OnStartup) OnStartup(this);
}

void TvrnWSCustomServer::StopServer() {
  TIdTCPServer::StopServer();
  if (OnShutdown) OnShutdown(this);
}

// ---------------------------------------------------------------------------------------------
// TvrnWSServer_Net_Base: creation and end
// ---------------------------------------------------------------------------------------------

TvrnWSServer_Net_Base::TvrnWSServer_Net_Base(TComponent* AOwner)
    : TvrnWSComponent_Server(AOwner),
      FSSLOptions(MakeOwned<TvrnWSSSL_Options>()),
      FHTTP2Options(MakeOwned<TvrnWSHTTP2Server_Options>()),
      FThreadPoolOptions(MakeOwned<TvrnWSThreadPool_Options>()),
      FIOHandlerOptions(MakeOwned<TvrnWSIOHandler_Options>()),
      FLoadBalancer(MakeOwned<TvrnWSLoadBalancerServer_Options>()) {
  FServerThreadGate->Server = this;
  FThreadPoolOptions->PoolSize = 32;
  FLoadBalancer->Enabled = false;
  FHTTP2Options->Enabled = false;
}

TvrnWSServer_Net_Base::~TvrnWSServer_Net_Base() = default;

void TvrnWSServer_Net_Base::AfterConstruction() {
  TvrnWSComponent_Server::AfterConstruction();
  Extensions()->SetMode(appServer);
  // The TCP server exists from here on.
  SetPort(80);
}

void TvrnWSServer_Net_Base::BeforeDestruction() {
  // No start/stop thread may reach the server once it begins to go.
  TServerThread::CloseGate(*FServerThreadGate);
  // The link's events reach into the server: it goes first.
  FreeLoadBalancer();
  TvrnWSComponent_Server::BeforeDestruction();
  StopTimers();
  // A heartbeat or watchdog handler whose timer was stopped before (it frees itself) may still
  // be running; each is bounded (the self-test by Monitor.TimeOut), so this wait is too.
  WaitForTimerHandlers();
}

int TvrnWSServer_Net_Base::ServerThreadsPending() { return TServerThread::Pending(*FServerThreadGate); }

void TvrnWSServer_Net_Base::StopTimers() {
  StopWatchDog();
  FreeHeartBeatTimers();
  StopConnectionsFree();
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------

Integer TvrnWSServer_Net_Base::Port() { return GetTCPServer()->DefaultPort(); }
void TvrnWSServer_Net_Base::SetPort(Integer aValue) { GetTCPServer()->SetDefaultPort(static_cast<Word>(aValue)); }
TIdSocketHandles* TvrnWSServer_Net_Base::Bindings() { return GetTCPServer()->Bindings(); }
Integer TvrnWSServer_Net_Base::MaxConnections() { return GetTCPServer()->MaxConnections(); }
void TvrnWSServer_Net_Base::SetMaxConnections(Integer aValue) { GetTCPServer()->SetMaxConnections(aValue); }

TvrnWSThrottle* TvrnWSServer_Net_Base::Throttle() {
  std::lock_guard<std::mutex> g(FThrottleLock);
  if (!FThrottle) FThrottle = MakeOwned<TvrnWSThrottle>();
  return FThrottle.get();
}

void TvrnWSServer_Net_Base::SetSSL(bool aValue) {
  FSSL = aValue;
  TIdCustomTCPServer* tcp = GetTCPServer();
  if (aValue) {
    if (HandlerSSL()) return;
    TIdServerIOHandlerSSLBase* handler = nullptr;
    CreateHandlerSSL(sslServer, handler);
    tcp->SetIOHandler(handler);
  } else if (HandlerSSL()) {
    tcp->SetIOHandler(nullptr);
    FHandlerSSL.reset();
    FSuppliedHandlerSSL = nullptr;
  }
}

void TvrnWSServer_Net_Base::CreateHandlerSSL(TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (aHandler) {
    FSuppliedHandlerSSL = aHandler;
    return;
  }
  TOwned<TIdServerIOHandlerSSLOpenSSL> handler;
  if (IOHandlerOptions()->IOHandlerType == iohIOCP) {
    TOwned<TvrnIdServerIOHandlerIOCPOpenSSL> iocp = MakeOwned<TvrnIdServerIOHandlerIOCPOpenSSL>(nullptr);
    iocp->IOCPThreads = IOHandlerOptions()->IOCP()->IOCPThreads;
    iocp->WorkOpThreads = IOHandlerOptions()->IOCP()->WorkOpThreads;
    iocp->TimeOut = IOHandlerOptions()->IOCP()->TimeOut;
    handler.reset(iocp.release());
  } else {
    handler = MakeOwned<TIdServerIOHandlerSSLOpenSSL>(nullptr);
  }
  handler->OnGetPassword = [this](std::string& p) { OnSSLGetPasswordEvent(p); };
  SetOpenSSLAPIVersion(FSSLOptions->OpenSSL_Options()->APIVersion);
  if (FSSLOptions->OpenSSL_Options()->LibPath == oslpDefaultFolder) AssignOpenSSLLibraryFolder(ProgramFolder());
  TIdSSLOptions* ssl = handler->SSLOptions();
  static const TIdSSLVersion kMethods[] = {sslvSSLv23, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  ssl->SetMethod(kMethods[FSSLOptions->Version]);
  ssl->Mode = sslmServer;
  if (FSSLOptions->OpenSSL_Options()->ECDHE) ssl->CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
  if (FSSLOptions->VerifyCertificate) {
    ssl->VerifyMode = {sslvrfPeer};
    if (FSSLOptions->VerifyDepth >= 0) ssl->VerifyDepth = FSSLOptions->VerifyDepth;
  } else {
    ssl->VerifyMode = {};
  }
  handler->OnALPNSelect = [this](TObject* Sender, TStringList* aProtocols, std::string& aProtocol) {
    OnSSLALPNSelectEvent(Sender, aProtocols, aProtocol);
  };
  aHandler = handler.get();
  FHandlerSSL = std::move(handler);
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler);
}

void TvrnWSServer_Net_Base::OnSSLALPNSelectEvent(TObject* Sender, TStringList* aProtocols, std::string& aProtocol) {
  if (FHTTP2Options->Enabled && aProtocols->IndexOf("h2") >= 0) aProtocol = "h2";
  else if (OnSSLALPNSelect) OnSSLALPNSelect(Sender, aProtocols, aProtocol);
}

bool TvrnWSServer_Net_Base::ThreadPool() {
  return dynamic_cast<TIdSchedulerOfThreadPool*>(GetTCPServer()->Scheduler()) != nullptr;
}

void TvrnWSServer_Net_Base::SetThreadPool(bool aValue) {
  TIdCustomTCPServer* tcp = GetTCPServer();
  if (aValue) {
    if (FSchedulerThreadPool) return;
    TOwned<TIdSchedulerOfThreadPool> pool = MakeOwned<TIdSchedulerOfThreadPool>(nullptr);
    tcp->SetScheduler(pool.get());
    FSchedulerThreadPool = std::move(pool);
  } else if (FSchedulerThreadPool) {
    tcp->SetScheduler(nullptr);
    FSchedulerThreadPool.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------------------------

bool TvrnWSServer_Net_Base::Active() { return GetTCPServer()->Active(); }

void TvrnWSServer_Net_Base::SetActive(bool aValue) {
  // One change at a time: the application's and those of the start/stop threads (which the
  // watchdog starts) would otherwise run into each other.
  struct TMainLock {
    explicit TMainLock(TvrnWSServer_Net_Base& aServer) : Server(aServer) { Server.EnterCS(); }
    ~TMainLock() { Server.LeaveCS(); }
    TMainLock(const TMainLock&) = delete;
    TMainLock& operator=(const TMainLock&) = delete;
    TvrnWSServer_Net_Base& Server;
  } lock(*this);
  TIdCustomTCPServer* tcp = GetTCPServer();
  if (aValue) {
    if (FSSL) {
      if (auto* openssl = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(HandlerSSL())) {
        openssl->SSLOptions()->CertFile = FSSLOptions->CertFile;
        openssl->SSLOptions()->KeyFile = FSSLOptions->KeyFile;
        openssl->SSLOptions()->RootCertFile = FSSLOptions->RootCertFile;
      }
    }
    if (ThreadPool() && FSchedulerThreadPool) {
      FSchedulerThreadPool->SetMaxThreads(FThreadPoolOptions->MaxThreads);
      FSchedulerThreadPool->SetPoolSize(FThreadPoolOptions->PoolSize);
    }
    SetUpIOCP();
    if (LogFile()->Enabled) {
      if (!FInterceptLogFile) {
        FInterceptLogFile = MakeOwned<TvrnWSIdLogFileServer>(nullptr);
        FInterceptLogFile->SetReplaceCRLF(false);
      }
      FInterceptLogFile->SetFilename(LogFile()->FileName);
      FInterceptLogFile->SetUnMaskFrames(LogFile()->UnMaskFrames);
      tcp->SetIntercept(FInterceptLogFile.get());
    } else {
      tcp->SetIntercept(nullptr);
    }
  }
  if (tcp->Active()) DisconnectAll();
  else StopTimers();
  tcp->SetUseNagle(UseNagle);
  // A start makes the server's timer threads before it listens and says it serves: a start that
  // cannot have them fails before that.
  const bool starting = aValue && !tcp->Active();
  try {
    if (starting) {
      StartHeartBeat();
      StartConnectionsFree();
    }
    tcp->SetActive(aValue);
  } catch (...) {
    if (starting) StopTimers();
    throw;
  }
  if (tcp->Active()) StartLoadBalancer();
  else StopLoadBalancer();
  if (tcp->Active()) {
    StartHeartBeat();
    StartConnectionsFree();
    WatchDogEnabled.store(WatchDog()->Enabled);
    // A start by the watchdog itself does not bring back a watchdog that has used its attempts.
    const Integer attempts = WatchDog()->Attempts;
    if (WatchDogEnabled.load() && (attempts <= 0 || WatchDogAttempts() < attempts)) StartWatchDog();
  } else {
    WatchDogEnabled.store(false);
    StopTimers();
  }
}

void TvrnWSServer_Net_Base::SetUpIOCP() {
  TIdCustomTCPServer* tcp = GetTCPServer();
  const bool iocp = IOHandlerOptions()->IOHandlerType == iohIOCP;
  if (FSSL && FHandlerSSL && !iocp && dynamic_cast<TvrnIdServerIOHandlerIOCPOpenSSL*>(FHandlerSSL.get()))
    RemakeHandlerSSL();
  // TLS runs on the completion port only through the TLS variant of its handler (a handler an
  // application supplied stays on its own transport).
  if (!iocp || (FSSL && !FHandlerSSL)) {
    if (FHandlerIOCP) {
      if (tcp->IOHandler() == FHandlerIOCP.get()) tcp->SetIOHandler(nullptr);
      FHandlerIOCP.reset();
    }
    if (FSchedulerIOCP) {
      if (tcp->Scheduler() == FSchedulerIOCP.get()) tcp->SetScheduler(nullptr);
      FSchedulerIOCP.reset();
    }
    return;
  }
  // The scheduler first: the handler refuses any other scheduler it is paired with.
  if (!dynamic_cast<TvrnIdSchedulerOfIOCP*>(tcp->Scheduler())) {
    if (tcp->Scheduler() == FSchedulerThreadPool.get()) {
      tcp->SetScheduler(nullptr);
      FSchedulerThreadPool.reset();
    }
    tcp->SetScheduler(nullptr);
    FSchedulerIOCP = MakeOwned<TvrnIdSchedulerOfIOCP>(nullptr);
    tcp->SetScheduler(FSchedulerIOCP.get());
  }
  if (FSSL) {
    // Made before the engine was asked for: the variant takes the place of the plain one.
    if (!dynamic_cast<TvrnIdServerIOHandlerIOCPOpenSSL*>(FHandlerSSL.get())) RemakeHandlerSSL();
  } else if (!dynamic_cast<TvrnIdServerIOHandlerIOCP*>(tcp->IOHandler())) {
    tcp->SetIOHandler(nullptr);
    FHandlerIOCP = MakeOwned<TvrnIdServerIOHandlerIOCP>(nullptr);
    FHandlerIOCP->IOCPThreads = IOHandlerOptions()->IOCP()->IOCPThreads;
    FHandlerIOCP->WorkOpThreads = IOHandlerOptions()->IOCP()->WorkOpThreads;
    FHandlerIOCP->TimeOut = IOHandlerOptions()->IOCP()->TimeOut;
    tcp->SetIOHandler(FHandlerIOCP.get());
  }
  for (int i = 0; i < tcp->Bindings()->Count(); ++i) tcp->Bindings()->Items(i)->SetOverLapped(true);
}

void TvrnWSServer_Net_Base::RemakeHandlerSSL() {
  TIdCustomTCPServer* tcp = GetTCPServer();
  if (tcp->IOHandler() == FHandlerSSL.get()) tcp->SetIOHandler(nullptr);
  FHandlerSSL.reset();
  TIdServerIOHandlerSSLBase* handler = nullptr;
  CreateHandlerSSL(sslServer, handler);
  tcp->SetIOHandler(handler);
  if (auto* openssl = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(handler)) {
    openssl->SSLOptions()->CertFile = FSSLOptions->CertFile;
    openssl->SSLOptions()->KeyFile = FSSLOptions->KeyFile;
    openssl->SSLOptions()->RootCertFile = FSSLOptions->RootCertFile;
  }
}

void TvrnWSServer_Net_Base::OnServerListenExceptionEvent(TIdListenerThread* /*AThread*/, Exception& E) {
  HandleComponentException(E.Message(), &E);
}

void TvrnWSServer_Net_Base::OnServerStartupEvent(TObject* /*Sender*/) {
  {
    std::lock_guard<std::mutex> g(FSecretLock);
    FWatchDogMonitorSecret = NewGuidHex();
  }
  if (OnStartup) OnStartup(this);
}

void TvrnWSServer_Net_Base::OnServerShutdownEvent(TObject* /*Sender*/) {
  {
    std::lock_guard<std::mutex> g(FSecretLock);
    FWatchDogMonitorSecret.clear();
  }
  if (OnShutdown) OnShutdown(this);
}

std::string TvrnWSServer_Net_Base::WatchDogMonitorSecret() {
  std::lock_guard<std::mutex> g(FSecretLock);
  return FWatchDogMonitorSecret;
}

void TvrnWSServer_Net_Base::OnServerQuerySSLPortEvent(Integer aPort, bool& aUseSSL) {
  if (FSSLOptions->Port == 0 || FSSLOptions->Port == aPort) aUseSSL = true;
}

// ---------------------------------------------------------------------------------------------
// Live connections
// ---------------------------------------------------------------------------------------------

TvrnWSConnectionServerPtr TvrnWSServer_Net_Base::ContextConnection(TIdContext* AContext) {
  auto* data = AContext ? static_cast<TvrnWSContextData*>(AContext->Data()) : nullptr;
  return data ? data->Connection : nullptr;
}

void TvrnWSServer_Net_Base::SetContextConnection(TIdContext* AContext, TvrnWSConnectionServerPtr aConnection) {
  TOwned<TvrnWSContextData> data(aConnection ? Make<TvrnWSContextData>(std::move(aConnection)) : nullptr);
  TOwned<TObject> old;
  // The old data may be the handler's direct reader: passes read until the next one is set.
  if (TvrnNet_IOHandler_IOCP* handler = IOCPHandlerOf(AContext)) handler->SetDirectReader(nullptr);
  {
    TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
    old.reset(AContext->Data());
    AContext->SetData(data.release());
  }
}

void TvrnWSServer_Net_Base::ReleaseConnection(const TvrnWSConnectionServerPtr& aConnection) {
  if (!aConnection) return;
  aConnection->SetTCPConnection(nullptr);
  TvrnSocketComponent_Base::FreeConnection(aConnection);
}

Integer TvrnWSServer_Net_Base::Count() {
  TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
  return contexts->Count();
}

void TvrnWSServer_Net_Base::DisconnectAll() {
  TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
  for (int i = contexts->Count() - 1; i >= 0; --i) {
    TvrnWSConnectionServerPtr connection = ContextConnection((*contexts)[i]);
    if (!connection) continue;
    try {
      if (connection->Active() && !connection->Disconnected()) connection->DisconnectPeer();
    } catch (Exception& e) {
      DoException(connection, e.Message(), &e);
    }
  }
}

TvrnWSConnectionServerPtr TvrnWSServer_Net_Base::GetConnectionByGuid(const std::string& aGuid) {
  if (Optimizations()->Connections()->Enabled)
    return std::dynamic_pointer_cast<TvrnWSConnectionServer>(ConnectionRegistry()->GetConnection(aGuid));
  TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
  for (int i = 0; i < contexts->Count(); ++i) {
    TvrnWSConnectionServerPtr connection = ContextConnection((*contexts)[i]);
    try {
      if (connection && connection->Guid() == aGuid) return connection;
    } catch (Exception& e) {
      DoException(connection, e.Message(), &e);
    }
  }
  return nullptr;
}

TvrnWSConnectionServerPtr TvrnWSServer_Net_Base::GetConnectionByIndex(Integer aIndex) {
  TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
  if (aIndex < 0 || aIndex >= contexts->Count()) return nullptr;
  return ContextConnection((*contexts)[aIndex]);
}

TList<TObject*>* TvrnWSServer_Net_Base::LockList() {
  TList<TIdContext*>* contexts = GetTCPServer()->Contexts()->LockList();
  FLockedContexts.Clear();
  for (int i = 0; i < contexts->Count(); ++i) FLockedContexts.Add((*contexts)[i]);
  return &FLockedContexts;
}

void TvrnWSServer_Net_Base::UnLockList() { GetTCPServer()->Contexts()->UnlockList(); }

void TvrnWSServer_Net_Base::DropConnection(const TvrnWSConnectionServerPtr& aConnection) {
  if (!aConnection) return;
  TvrnWSConnection_Net::TTransportUse use(*aConnection);
  if (TIdTCPConnection* tcp = use.Connection()) {
    tcp->OnDisconnected = nullptr;
    try {
      tcp->Disconnect(false);
    } catch (const EIdSilentException&) {
    }
  }
}

void TvrnWSServer_Net_Base::DiscardConnection(TIdContext* AContext) {
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  if (!connection) return;
  connection->ClearInputBuffer();
  SetContextConnection(AContext, nullptr);
  DropConnection(connection);
  ReleaseConnection(connection);
}

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::DoSendResponseHTTP(TvrnWSConnectionServer& aConnection, const std::string& aContent,
                                               const std::string& aContentType) {
  aConnection.SendResponseHTTP(aContent, aContentType);
}

// ---------------------------------------------------------------------------------------------
// Connections: set-up, events, end
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::OnServerConnectEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection;
  try {
    TIdTCPConnection* tcp = AContext->Connection();
    TIdSocketHandle* binding = AContext->Binding();
    // A peer that stops reading must not hold its writer for ever (the completion-port
    // handler's sockets get the same default).
    if (binding)
      binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO,
                          Options()->WriteTimeOut > 0 ? Options()->WriteTimeOut : cvrnWriteTimeOutDefault);
    // Where writes do not wait for the socket, what a peer leaves unread is bounded instead.
    if (TvrnNet_IOHandler_IOCP* iocp = IOCPHandlerOf(AContext)) iocp->SetMaxQueuedOutput(Options()->QueuedOutputBound());
    // The peer's end of its sending side ends only our reading: a message another thread is
    // writing still goes out (the connection's end waits for it, OnServerDisconnectEvent).
    else if (TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr) io->SetKeepTransportAtPeerEnd(true);
    if (binding && TCPKeepAlive()->Enabled)
      binding->SetKeepAliveValues(true, TCPKeepAlive()->Time, TCPKeepAlive()->Interval);

    connection = MakeShared<TvrnWSConnectionServer>();
    connection->ServerSSL = FSSL;
    connection->ServerOriginsAllowed = SecurityOptions()->OriginsAllowed;
    ApplyConnectionOptions(*connection);
    connection->SetExtensions(Extensions());
    connection->Masked = false;
    connection->Protocol = GetProtocolsCommaText();
    connection->ReadTimeOut = Options()->ReadTimeOut();
    connection->RequestTimeOut = RequestTimeOut;
    connection->SetTCPConnection(tcp);

    BindServerConnectionEvents(*connection);
    connection->OnHandshake = OnHandshake;
    if (IOHandlerOptions()->IOHandlerType == iohIOCP) {
      // The completion-port handler learns of the close at once. Its orderly-close exception
      // is no failure of whoever disconnected (a stopping server among them). Set under the
      // contexts lock: a server stopping meanwhile disconnects this context, and so calls this
      // event, under that lock from its own thread.
      TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
      tcp->OnDisconnected = [tcp](TObject*) {
        try {
          tcp->CheckForGracefulDisconnect(true);
        } catch (const EIdConnClosedGracefully&) {
        }
      };
    }
    connection->Context = AContext;
    if (FSSL && FHTTP2Options->AltSvc()->Enabled)
      connection->AltSvc = "Alt-Svc: h2=\":" + std::to_string(FSSLOptions->Port) + "\"";
    if (Optimizations()->Channels()->Enabled) {
      connection->OnSubscription = [this](TvrnWSConnection* c, const std::string& aChannel) {
        if (!IsDestroying() && c) AddToChannel(SharedConnection(c), aChannel);
      };
      connection->OnUnSubscription = [this](TvrnWSConnection* c, const std::string& aChannel) {
        if (!IsDestroying() && c) RemoveFromChannel(SharedConnection(c), aChannel);
      };
    }
    if (Authentication()->Enabled)
      connection->OnAuthentication = [this](TvrnWSConnection* c, const std::string& u, const std::string& p, bool& a) {
        OnServerAuthenticationEvent(c, u, p, a);
      };
    if (Throttle()->Enabled) {
      TIdIOHandler* io = tcp->IOHandler();
      TOwned<TIdInterceptThrottler> throttler = MakeOwned<TIdInterceptThrottler>(nullptr);
      throttler->SetBitsPerSec(Throttle()->BitsPerSec);
      // A traffic log the server gave the connection stays in the chain.
      throttler->SetIntercept(io->Intercept());
      io->SetIntercept(throttler.release());
    }
    SetContextConnection(AContext, connection);
    if (binding) connection->IPVersion = binding->IPVersion() == Id_IPv6 ? ipV6 : ipV4;
    if (OnTCPConnect) {
      bool accept = true;
      OnTCPConnect(connection.get(), accept);
      if (!accept) throw TvrnWSException(RSConnectionRejected);
    }
  } catch (Exception& e) {
    DoError(connection, e.Message());
  }
}

void TvrnWSServer_Net_Base::OnServerDisconnectEvent(TIdContext* AContext) {
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  // A peer that ended only its sending side still gets the message being written to it.
  if (connection) connection->FinishWriteAtPeerEnd();
  if (connection && connection->Enabled()) {
    try {
      connection->SetDisconnected(true);
      // The watchdog's own test connection was never announced, so its end is not either.
      if (!IsDestroying() && !connection->Internal) HandleDisconnect(connection);
    } catch (Exception& e) {
      DoError(connection, e.Message());
    }
  }
  // A throttle that chained the server's log hands the log back, which the TCP server frees.
  TIdIOHandler* io = AContext->Connection() ? AContext->Connection()->IOHandler() : nullptr;
  if (auto* throttler = io ? dynamic_cast<TIdInterceptThrottler*>(io->Intercept()) : nullptr) {
    if (TIdConnectionIntercept* chained = throttler->Intercept()) {
      TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
      throttler->SetIntercept(nullptr);
      io->SetIntercept(chained);
      throttler->Free();
    }
  }
  // The context frees its TCP connection next; queued events keep the connection itself.
  if (connection) {
    SetContextConnection(AContext, nullptr);
    if (connection->Enabled()) connection->SetTCPConnection(nullptr);
    else ReleaseConnection(connection);
  }
}

void TvrnWSServer_Net_Base::OnServerUpdateEvent(TvrnWSConnection* aConnection, Integer aType) {
  if (IsDestroying()) return;
  if (aType == cvrnUpdateTunnelEnded) {
    // The WebSocket of an RFC 8441 tunnel is over: announced as any WebSocket's end; its
    // connection goes on as HTTP/2, whose own end is announced as HTTP/2's are.
    if (!aConnection->Internal) HandleDisconnect(SharedConnection(aConnection));
    aConnection->ConnectNotification = HTTP2Options()->Events()->OnConnect;
    aConnection->DisconnectNotification = HTTP2Options()->Events()->OnDisconnect;
    aConnection->Protocol.clear();
    return;
  }
  TvrnWSComponent_Server::OnServerUpdateEvent(aConnection, aType);
}

// ---------------------------------------------------------------------------------------------
// TvrnWSServer
// ---------------------------------------------------------------------------------------------

TvrnWSServer::~TvrnWSServer() { FreeTCPServer(); }

void TvrnWSServer::BeforeDestruction() {
  TvrnWSServer_Net_Base::BeforeDestruction();
  FreeTCPServer();
}

void TvrnWSServer::FreeTCPServer() {
  if (!FTCPServer) return;
  // Connection threads still reach the TCP server while it stops, so it goes only afterwards.
  if (FTCPServer->Active()) {
    try {
      DisconnectAll();
      FTCPServer->SetActive(false);
    } catch (...) {
      // The server is being freed: it goes whatever the stop raised, and nobody is left to tell.
    }
    FTCPServer->Bindings()->Clear();
  }
  FTCPServer.reset();
}

TIdCustomTCPServer* TvrnWSServer::GetTCPServer() {
  if (!FTCPServer) {
    FTCPServer = MakeOwned<TvrnWSCustomServer>(nullptr);
    // A stop, restart or watchdog restart binds the same port again at once, while the
    // connections it closed are still in TIME_WAIT.
    FTCPServer->SetReuseSocket(rsTrue);
    FTCPServer->OnConnect = [this](TIdContext* c) { OnServerConnectEvent(c); };
    FTCPServer->OnDisconnect = [this](TIdContext* c) { OnServerDisconnectEvent(c); };
    FTCPServer->OnExecute = [this](TIdContext* c) { OnServerExecuteEvent(c); };
    FTCPServer->OnListenException = [this](TIdListenerThread* t, Exception& e) { OnServerListenExceptionEvent(t, e); };
    FTCPServer->OnQuerySSLPort = [this](Integer p, bool& s) { OnServerQuerySSLPortEvent(p, s); };
    FTCPServer->OnStartup = [this](TObject* s) { OnServerStartupEvent(s); };
    FTCPServer->OnShutdown = [this](TObject* s) { OnServerShutdownEvent(s); };
  }
  return FTCPServer.get();
}

void TvrnWSServer::OnServerDisconnectEvent(TIdContext* AContext) { TvrnWSServer_Net_Base::OnServerDisconnectEvent(AContext); }

}  // namespace vrn
