// TvrnWSClient's connect path: construction and end, the TCP client, Active/Connect/Disconnect/
// Start/Stop, URL and settings, and the connection's set-up and end. The message path is in
// ws_client_messages.cpp, authentication in ws_client_auth.cpp.
#include "client/ws_client.h"

#include "client/tls_io_handler.h"
#include "client/ws_client_main_lock.h"
#include "tls/schannel_io_handler.h"
#include "engine/pack_helpers.h"
#include "tls/openssl_api.h"
#include "transport/proxy/http_proxy.h"
#include "transport/io/proxy_base.h"

namespace vrn {

namespace {

// How long a stop of the read thread gives a read that is under way (polls of 1 ms).
constexpr int cReadEndPolls = 10;
// How long a stop waits at most for a pass that delivers nothing (a wait for input, a link
// check, a flush of the queues) before it leaves it to end by itself.
constexpr uint64_t cQuietPassMs = 2000;

TSocksVersion SocksVersionOf(TwsProxy aType) {
  switch (aType) {
    case pxySocks4: return svSocks4;
    case pxySocks4A: return svSocks4A;
    default: return svSocks5;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TClientThread
// ---------------------------------------------------------------------------------------------

TClientThread::TClientThread(const std::string& aMethod, TvrnWSClient* aClient)
    : TThread(false), FMethod(aMethod), FLink(aClient ? aClient->FLink : nullptr) {
  SetFreeOnTerminate(true);
}

void TClientThread::Start(TvrnWSClient* aClient) { Make<TClientThread>("start", aClient); }

void TClientThread::Stop(TvrnWSClient* aClient) { Make<TClientThread>("stop", aClient); }

void TClientThread::Execute() {
  if (!FLink) return;
  // Held for the whole call: the client waits for it before it goes.
  std::lock_guard<std::recursive_mutex> g(FLink->Lock);
  TvrnWSClient* client = FLink->Client;
  if (!client) return;
  client->EnterCS();
  try {
    client->SetActive(FMethod == "start");
  } catch (...) {
    // SetActive reports what its sequences raise through the client's exception event; this
    // thread has nobody else to tell.
  }
  client->LeaveCS();
}

// ---------------------------------------------------------------------------------------------
// Construction and end
// ---------------------------------------------------------------------------------------------

TvrnWSClient::TvrnWSClient(TComponent* AOwner)
    : TvrnWSComponent_Client_Net(AOwner),
      FOptions(MakeOwned<TvrnWSOptionsClient>()),
      FProxy(MakeOwned<TvrnWSProxy_Options>()),
      FAuthentication(MakeOwned<TvrnWSAuthenticationClient_Options>()),
      FLoadBalancer(MakeOwned<TvrnWSLoadBalancerClient_Options>()),
      FQueueOptions(MakeOwned<TvrnWSQueueOptions>()) {
  Port = 80;
  FProxy->Port = 8080;
  FProxy->ProxyType = pxyHTTP;
  Extensions()->SetMode(appClient);
  TvrnWSComponent::Specifications()->Drafts()->Hixie76 = false;
  FLink->Client = this;
}

TvrnWSClient::~TvrnWSClient() {
  FGoing.store(true);
  // Only when BeforeDestruction did not run (a constructor that failed).
  std::lock_guard<std::recursive_mutex> g(FLink->Lock);
  FLink->Client = nullptr;
}

void TvrnWSClient::BeforeDestruction() {
  FGoing.store(true);
  // From here on no event reaches the application. The peer is told (with CleanDisconnect), and
  // the socket is shut so that nothing stays blocked on it: not a timer's ping, not a read.
  if (TvrnWSConnectionClientPtr connection = Connection()) {
    if (FOptions->CleanDisconnect && !FDisconnecting.load()) {
      try {
        connection->Close();
      } catch (...) {
        // The client is going: a close frame that cannot be sent changes nothing.
      }
    }
    connection->SetMustDisconnect(true);
    try {
      connection->ShutdownTransport();
    } catch (...) {
      // The client is going and the socket is released with it.
    }
  }
  // Timers end, calls queued for the main thread are dropped.
  TvrnWSComponent_Client_Net::BeforeDestruction();
  {
    // A start/stop thread that runs is waited for; one that has not run yet finds no client.
    std::lock_guard<std::recursive_mutex> g(FLink->Lock);
    FLink->Client = nullptr;
  }
  {
    TClientMainLock g(*this);
    if (TvrnWSCustomClient* tcp = FTCPClient.load()) {
      try {
        tcp->Disconnect(false);
      } catch (...) {
        // The client is going: nobody is left to tell.
      }
    }
  }
  ReleaseTCPClients(true);
  TakeConnection();
}

// ---------------------------------------------------------------------------------------------
// The TCP client
// ---------------------------------------------------------------------------------------------

TvrnWSCustomClient* TvrnWSClient::TCPClient() { return FTCPClient.load(); }

TvrnWSCustomClient* TvrnWSClient::NewTCPClient() {
  TvrnWSCustomClient* tcp = Make<TvrnWSCustomClient>(nullptr);
  // A client kept after the component has gone (see LetGo) must not call it.
  std::shared_ptr<std::atomic<bool>> alive = AliveToken();
  tcp->OnConnected = [this, tcp, alive](TObject*) {
    if (alive->load()) OnClientConnectedEvent(tcp);
  };
  tcp->OnStatus = [this, tcp, alive](TObject*, TIdStatus aStatus, const std::string& aText) {
    if (alive->load()) OnClientStatusEvent(tcp, aStatus, aText);
  };
  // Every pass and every read reach this component through the sink, which LetGo clears.
  tcp->SetReadSink(this);
  // Queued messages go out from the read thread's passes (see OnClientThread).
  tcp->MayWaitWhileIdle = [this, alive] {
    return alive->load() && FQueueOptions->NoneQueued();
  };
  tcp->OnReadException = [this, tcp, alive](Exception& e) {
    if (alive->load()) OnClientReadException(tcp, e);
  };
  TClientMainLock g(*this);
  FTCPClient.store(tcp);
  return tcp;
}

void TvrnWSClient::ReleaseTCPClients(bool aEnd) {
  std::vector<TKeptClient> clients;
  {
    TClientMainLock g(*this);
    clients.swap(FKept);
    if (TvrnWSCustomClient* current = FTCPClient.exchange(nullptr)) {
      current->TerminateReadThread();
      clients.push_back({current, FClientConnection});
      // The TLS handler goes with its TCP client.
      FHandlerSSL = nullptr;
    }
    FClientConnection.reset();
  }
  std::vector<TKeptClient> kept;
  for (TKeptClient& k : clients) {
    if (!aEnd && InUse(k.Client)) {
      // A read thread busy on another thread may wait on the socket: wake it.
      if (!k.Client->InCallOnThisThread() && !k.Client->ReadThread()->IsOwnThread())
        if (TIdIOHandlerSocket* socket = k.Client->Socket())
          if (TIdSocketHandle* binding = socket->Binding()) binding->CloseSocket();
      kept.push_back(std::move(k));
      continue;
    }
    // Unbinding waits for calls of other threads that use the TCP client (a write, a close).
    TvrnWSConnectionClientPtr connection = k.Connection.lock();
    if (connection && connection->GetTCPConnection() == k.Client) connection->SetTCPConnection(nullptr);
    if (aEnd) LetGo(k.Client);
    else k.Client->Free();
  }
  if (kept.empty()) return;
  TClientMainLock g(*this);
  FKept.insert(FKept.end(), kept.begin(), kept.end());
}

bool TvrnWSClient::InUse(TvrnWSCustomClient* aClient) {
  if (aClient->InCallOnThisThread()) return true;
  TvrnTCPReadThread* thread = aClient->ReadThread();
  return thread && aClient->ReadThreadRunning() && (thread->Busy() || thread->IsOwnThread());
}

void TvrnWSClient::LetGo(TvrnWSCustomClient* aClient) {
  // Whatever becomes of the client, it reaches the component no more.
  aClient->SetReadSink(nullptr);
  // The component goes from inside the client's Connect or Disconnect on this thread (one of
  // its events): the client cannot go under the call, and nothing is left to free it later.
  if (aClient->InCallOnThisThread()) return;
  TvrnTCPReadThread* thread = aClient->ReadThread();
  if (thread && thread->IsOwnThread()) {
    // From inside one of its read events: the thread frees the client once its body has ended,
    // and nothing of the component's may be reached from it meanwhile.
    aClient->SetIntercept(nullptr);
    if (aClient->FreeWhenReadThreadEnds()) return;
  }
  // Waits for a read thread that is still inside an event: it uses the component.
  aClient->Free();
}

TvrnWSConnectionClientPtr TvrnWSClient::Connection() {
  std::lock_guard<std::mutex> g(FConnectionLock);
  return FWSConnection;
}

TvrnWSConnectionClientPtr TvrnWSClient::TakeConnection() {
  std::lock_guard<std::mutex> g(FConnectionLock);
  TvrnWSConnectionClientPtr taken = std::exchange(FWSConnection, nullptr);
  NoteLiveConnection();
  return taken;
}

bool TvrnWSClient::IsLiveConnection(const TObject* aConnection) {
  std::lock_guard<std::mutex> g(FConnectionLock);
  return aConnection && static_cast<const TObject*>(FWSConnection.get()) == aConnection;
}

// ---------------------------------------------------------------------------------------------
// Active, Connect, Disconnect, Start, Stop
// ---------------------------------------------------------------------------------------------

bool TvrnWSClient::Active() {
  TClientMainLock g(*this);
  TvrnWSCustomClient* tcp = FTCPClient.load();
  if (!tcp) return false;
  try {
    return tcp->Connected();
  } catch (...) {
    return false;
  }
}

// Both sequences run in one exception frame: a failure ends the sequence, goes to OnException
// (a connection, when there is one, is dropped afterwards) and restarts an armed watchdog.
void TvrnWSClient::SetActive(bool aValue) {
  if (IsDestroying()) return;
  // Serialises the sequences of all threads (the start/stop threads hold it already).
  TClientMainLock lock(*this);
  TvrnWSComponent_Client_Net::SetActive(aValue);
  try {
    if (!aValue) DisconnectSequence();
    else if (!Active()) ConnectSequence();
  } catch (...) {
    FConnecting.store(false);
    FStateChanged.SetEvent();
    HandleCurrentException([&](Exception& e) { DoException(Connection(), e.Message(), &e); });
    RestartWatchDog();
  }
}

void TvrnWSClient::ConnectSequence() {
  // A fresh TCP client, TLS handler and proxy objects for every connect.
  FreeHeartBeatTimers();
  ReleaseTCPClients(false);
  if (OnBeforeConnect) OnBeforeConnect(this);
  if (FLoadBalancer->Enabled) GetLoadBalancerBinding();
  TvrnWSCustomClient* tcp = NewTCPClient();
  // The TLS handler belongs to the TCP client it is made for.
  UpdateHandlerSSL();
  tcp->SetHost(Host);
  tcp->SetPort(static_cast<Word>(Port));
  tcp->SetUseNagle(UseNagle);
  tcp->SetIPVersion(IPVersion);
  // A Connect call's own time-out bounds the connect it starts as ConnectTimeout would.
  const Integer call = FCallTimeout.load();
  FConnectLimit =
      call > 0 && (ConnectTimeout <= 0 || call < ConnectTimeout) ? call : std::max<Integer>(ConnectTimeout, 0);
  tcp->SetConnectTimeout(FConnectLimit);
  tcp->SetReadTimeout(ReadTimeout);
  tcp->SetBoundPortMin(BoundPortMin);
  tcp->SetBoundPortMax(BoundPortMax);
  tcp->SetLingerState(LingerState);
  if (FProxy->Enabled) SetUpProxy(tcp);
  tcp->SetIntercept(ChooseIntercept());
  WatchDogEnabled.store(WatchDog()->Enabled);
  if (FAuthentication->Enabled && !Authenticate()) return;
  FConnecting.store(true);
  FConnectStart = GetTickCount64();
  // OnClientConnectedEvent runs inside, on this thread; the read thread starts after it.
  tcp->Connect();
}

void TvrnWSClient::DisconnectSequence() {
  WatchDogEnabled.store(false);
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection || FDisconnecting.load()) return;
  StopHeartBeatTimeout();
  StopHeartBeat();
  // RFC 6455 7.1.1: after its close frame the client waits for the server's (and for the server
  // to end the TCP connection), bounded by the connection's CloseTimeOut. This thread reads it
  // once the read thread has stopped; from a handler on the read thread, or while that thread
  // is still inside a handler elsewhere, the link is dropped after the close frame as before.
  TvrnWSCustomClient* current = FTCPClient.load();
  const bool awaitReply = FOptions->CleanDisconnect && connection->Enabled() && !connection->Disconnected() &&
                          connection->Transport() == trpRFC6455 && current &&
                          TvrnIdTCPClient::ReadingOnThisThread() != current;
  if (awaitReply) {
    TerminateReadThread();
    connection->Close();
    TvrnWSCustomClient* tcp = FTCPClient.load();
    if (tcp == current && !tcp->ReadThreadRunning()) connection->AwaitCloseReply(connection->CloseTimeOut);
  } else {
    if (FOptions->CleanDisconnect) connection->Close();
    TerminateReadThread();
  }
  TClientMainLock g(*this);
  TvrnWSCustomClient* tcp = FTCPClient.load();
  if (!tcp) return;
  if (TIdIOHandler* io = tcp->IOHandler()) io->WriteBufferClear();
  tcp->ClearInputBuffer();
  tcp->Disconnect(false);
  // The OAuth component's redirect server has served its purpose.
  if (IvrnAuthTokenSource* oauth = FAuthentication->Token()->OAuth) oauth->Stop();
}

bool TvrnWSClient::Connect(Integer aTimeout) {
  // The time the connect itself takes (TCP, TLS) is part of the wait, and bounded by it.
  const Cardinal start = static_cast<Cardinal>(TickCountNow());
  // While the call waits, an unanswered upgrade is its to report (false): the read thread does
  // not end the connection under it, and the caller decides what becomes of it.
  struct TWaiter {
    std::atomic<int>& Count;
    explicit TWaiter(std::atomic<int>& aCount) : Count(aCount) { ++Count; }
    ~TWaiter() { --Count; }
  } waiter(FConnectWaiters);
  FCallTimeout.store(std::max<Integer>(aTimeout, 0));
  SetActive(true);
  FCallTimeout.store(0);
  if (aTimeout <= 0) return false;
  for (;;) {
    TvrnWSConnectionClientPtr connection = Connection();
    if (!connection && !FConnecting.load()) return false;
    if (connection && connection->Enabled()) return true;
    const uint64_t deadline = FUpgradeDeadline.load();
    if ((deadline != 0 && GetTickCount64() >= deadline) || !WaitForStateChange(start, aTimeout)) {
      // Given up on: the half-open connection is the caller's now.
      if (connection && !connection->Enabled()) FUpgradeDeadline.store(0);
      return false;
    }
  }
}

bool TvrnWSClient::Disconnect(Integer aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  Cardinal start = static_cast<Cardinal>(TickCountNow());
  for (;;) {
    if (!Connection()) return true;
    if (!WaitForStateChange(start, aTimeout)) return false;
  }
}

bool TvrnWSClient::WaitForStateChange(Cardinal aStart, Integer aTimeout) {
  const Cardinal elapsed = TicksElapsed(aStart, static_cast<Cardinal>(TickCountNow()));
  if (elapsed >= static_cast<Cardinal>(aTimeout)) return false;
  // A change that sets no signal is still seen within the cap.
  constexpr Cardinal cap = 10;
  FStateChanged.WaitFor(std::min(static_cast<Cardinal>(aTimeout) - elapsed, cap));
  return true;
}

void TvrnWSClient::Start() {
  if (IsDestroying()) return;
  FThreadStart.store(true);
  try {
    TClientThread::Start(this);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(nullptr, e.Message()); });
  }
}

void TvrnWSClient::Stop() {
  if (IsDestroying()) return;
  try {
    TClientThread::Stop(this);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(nullptr, e.Message()); });
  }
}

// ---------------------------------------------------------------------------------------------
// URL and settings
// ---------------------------------------------------------------------------------------------

void TvrnWSClient::SetURL(const std::string& aValue) {
  std::string protocol, host, port, path, params;
  SplitURLParts(aValue, protocol, host, port, path, params);
  Host = host;
  // A bracketed IPv6 address (the only host with a ":") is reached over IPv6.
  if (host.find(':') != std::string::npos) IPVersion = Id_IPv6;
  bool secure = protocol == "wss" || protocol == "tcps";
  TLS = secure;
  Port = port.empty() ? (secure ? 443 : 80) : StrToInt(port);
  // The TCP client holds 16 bits: a larger number would quietly become another port.
  if (Port < 0 || Port > 65535) throw EConvertError(Format("'%s' is not a valid port", {port}));
  Specifications()->RFC6455 = protocol != "tcp" && protocol != "tcps";
  FOptions->SetParameters(path);
  if (!params.empty()) FOptions->SetParameters(FOptions->Parameters() + "?" + params);
}

TvrnWSSpecifications* TvrnWSClient::Specifications() {
  TvrnWSSpecifications* specifications = TvrnWSComponent::Specifications();
  if (specifications->Drafts()->Hixie76) specifications->Drafts()->Hixie76 = false;
  return specifications;
}

void TvrnWSClient::UpdateHandlerSSL() {
  TvrnWSCustomClient* tcp = FTCPClient.load();
  if (!TLS || FHandlerSSL || !tcp) return;
  if (Specifications()->RFC8441 && TLSOptions()->ALPNProtocols()->IndexOf("h2") < 0)
    TLSOptions()->ALPNProtocols()->Add("h2");
  TIdSSLIOHandlerSocketBase* handler = nullptr;
  CreateHandlerSSL(sslClient, handler);
  tcp->SetIOHandler(handler);
}

void TvrnWSClient::CreateHandlerSSL(TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aHandler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (!aHandler) {
    // Owned by the TCP client, which goes (after its read thread) at the next connect.
    aHandler = TLSOptions()->IOHandler == iohSChannel ? NewSChannelHandler() : NewOpenSSLHandler();
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler);
  }
  FHandlerSSL = aHandler;
}

TIdSSLIOHandlerSocketBase* TvrnWSClient::NewSChannelHandler() {
  TvrnWSTLS_Options* tls = TLSOptions();
  auto* handler = Make<TvrnIdSSLIOHandlerSocketSChannel>(FTCPClient.load());
  handler->SetPassThrough(false);
  handler->TLSVersion = tls->Version;
  TvrnSChannelCertificate* certificate = handler->Certificate();
  certificate->VerifyCertificate = tls->VerifyCertificate;
  certificate->CertHash = tls->SChannel_Options()->CertHash;
  certificate->CertStorePath = tls->SChannel_Options()->CertStorePath;
  certificate->CertStoreName = tls->SChannel_Options()->CertStoreName;
  handler->ALPNProtocols()->Assign(tls->ALPNProtocols());
  certificate->CertFile = tls->CertFile;
  certificate->CertFilePassword = tls->Password;
  return handler;
}

TIdSSLIOHandlerSocketBase* TvrnWSClient::NewOpenSSLHandler() {
  TvrnWSTLS_Options* tls = TLSOptions();
  auto* handler = Make<TvrnIdSSLIOHandlerSocketOpenSSL>(FTCPClient.load());
  handler->SetPassThrough(false);
  SetOpenSSLAPIVersion(tls->OpenSSL_Options()->APIVersion);
  if (tls->OpenSSL_Options()->LibPath == oslpDefaultFolder) AssignOpenSSLLibraryFolder(ProgramFolder());
  TIdSSLOptions* ssl = handler->SSLOptions();
  // Left undefined, any version the library and the server agree on: a fixed TLS 1.0 method
  // would reach no server at today's security levels.
  static const TIdSSLVersion kMethods[] = {sslvSSLv23, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  ssl->SetMethod(kMethods[tls->Version]);
  handler->ALPNProtocols()->Assign(tls->ALPNProtocols());
  ssl->Mode = sslmClient;
  ssl->RootCertFile = tls->RootCertFile;
  ssl->CertFile = tls->CertFile;
  ssl->KeyFile = tls->KeyFile;
  if (tls->VerifyCertificate) {
    ssl->VerifyMode = {sslvrfPeer};
    handler->OnVerifyPeer = [this](TIdX509* c, bool ok, Integer depth, Integer error) {
      return OnSSLVerifyPeerEvent(c, ok, depth, error);
    };
    if (tls->VerifyDepth >= 0) ssl->VerifyDepth = tls->VerifyDepth;
  } else {
    ssl->VerifyMode = {};
  }
  handler->OnGetPassword = [this](std::string& p) { OnSSLGetPasswordEvent(p); };
  return handler;
}

bool TvrnWSClient::OnSSLVerifyPeerEvent(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) {
  if (!OnSSLVerifyPeer) return AOk;
  bool accept = AOk;
  OnSSLVerifyPeer(this, Certificate, AOk, ADepth, AError, accept);
  return accept;
}

void TvrnWSClient::SetUpProxy(TvrnWSCustomClient* aClient) {
  // Owned by the TCP client: they go with it. With TLS the tunnel runs under the TLS handler.
  TIdIOHandlerStack* io = TLS && FHandlerSSL ? FHandlerSSL : Make<TIdIOHandlerStack>(aClient);
  aClient->SetIOHandler(io);
  if (TLS && FHandlerSSL && TLSOptions()->VerifyCertificate) FHandlerSSL->SetURIToCheck("http://" + Host);
  if (FProxy->ProxyType == pxyHTTP) {
    auto* http = Make<TIdConnectThroughHttpProxy>(aClient);
    http->SetHost(FProxy->Host);
    http->SetPort(static_cast<Word>(FProxy->Port));
    http->SetUsername(FProxy->Username);
    http->SetPassword(FProxy->Password);
    http->SetEnabled(FProxy->Enabled);
    io->SetTransparentProxy(http);
    return;
  }
  auto* socks = Make<TIdSocksInfo>(aClient);
  socks->SetHost(FProxy->Host);
  socks->SetPort(static_cast<Word>(FProxy->Port));
  socks->SetUsername(FProxy->Username);
  socks->SetPassword(FProxy->Password);
  socks->SetAuthentication(FProxy->Username.empty() ? saNoAuthentication : saUsernamePassword);
  socks->SetVersion(SocksVersionOf(FProxy->ProxyType));
  io->SetTransparentProxy(socks);
}

TIdConnectionIntercept* TvrnWSClient::ChooseIntercept() {
  TvrnWSLogFile* log = LogFile();
  bool useLog = log->Enabled && !log->FileName.empty();
  bool useThrottle = Throttle()->Enabled;
  if (useLog) {
    if (!FInterceptLogFile) {
      FInterceptLogFile = MakeOwned<TvrnWSIdLogFileClient>(nullptr);
      FInterceptLogFile->SetReplaceCRLF(false);
    }
    if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(log->FileName);
    FInterceptLogFile->SetActive(log->Enabled);
    FInterceptLogFile->SetUnMaskFrames(log->UnMaskFrames);
    FInterceptLogFile->SetIntercept(nullptr);
  }
  if (useThrottle) {
    if (!FInterceptThrottle) FInterceptThrottle = MakeOwned<TIdInterceptThrottler>(nullptr);
    FInterceptThrottle->SetBitsPerSec(Throttle()->BitsPerSec);
    FInterceptThrottle->SetIntercept(useLog ? FInterceptLogFile.get() : nullptr);
    return FInterceptThrottle.get();
  }
  return useLog ? FInterceptLogFile.get() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Connection set-up and events
// ---------------------------------------------------------------------------------------------

void TvrnWSClient::OnClientConnectedEvent(TvrnWSCustomClient* aClient) {
  FConnecting.store(false);
  if (IsDestroying()) return;
  TIdIOHandlerSocket* socket = aClient->Socket();
  TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
  if (binding && WriteTimeout > 0) binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, WriteTimeout);
  if (binding && TCPKeepAlive()->Enabled)
    binding->SetKeepAliveValues(true, TCPKeepAlive()->Time, TCPKeepAlive()->Interval);
  TvrnWSConnectionClientPtr connection;
  try {
    connection = MakeShared<TvrnWSConnectionClient>();
    connection->Specification = spRFC6455;
    TvrnWSSpecifications* specifications = Specifications();
    connection->SetTransport(specifications->RFC8441   ? trpRFC8441
                             : specifications->RFC6455 ? trpRFC6455
                             : specifications->Drafts()->Hixie76 ? trpHixie76
                                                                  : trpTCP);
    connection->SetExtensions(Extensions());
    connection->Masked = true;
    connection->OfferedProtocols = Protocol();
    connection->SetHost(aClient->Host());
    connection->SetPort(aClient->Port());
    connection->Options()->Assign(FOptions.get());
    connection->ValidateUTF8 = FOptions->ValidateUTF8;
    connection->CleanDisconnect = FOptions->CleanDisconnect;
    connection->RaiseDisconnectExceptions = FOptions->RaiseDisconnectExceptions;
    connection->FragmentedMessages = FOptions->FragmentedMessages;
    connection->SetQueueOptions(FQueueOptions.get());
    connection->Authentication()->Assign(FAuthentication.get());
    // A connection kept by the application after the component went must not call it.
    std::shared_ptr<std::atomic<bool>> alive = AliveToken();
    connection->OnHandshake = [this, alive](TvrnWSConnection* c, TStringList& h) {
      if (alive->load()) OnClientHandshakeEvent(c, h);
    };
    connection->OnMessage = [this, alive](TvrnWSConnection* c, const std::string& t) {
      if (alive->load()) OnClientMessageEvent(c, t);
    };
    connection->OnBinary = [this, alive](TvrnWSConnection* c, TMemoryStream& d) {
      if (alive->load()) OnClientBinaryEvent(c, d);
    };
    connection->OnFragmented = [this, alive](TvrnWSConnection* c, TMemoryStream& d, TOpcode o, bool f) {
      if (alive->load()) OnClientFragmentedEvent(c, d, o, f);
    };
    connection->OnEnabled = [this, alive](TObject* s) {
      if (alive->load()) OnClientEnabledEvent(s);
    };
    connection->OnBeforeDisconnect = [this, alive](TObject* s) {
      if (alive->load()) OnClientBeforeDisconnectEvent(s);
    };
    connection->OnTransportDown = [this, alive, aClient](TObject*) {
      if (alive->load() && !IsDestroying() && IsCurrentClient(aClient)) OnClientDisconnectedEvent(aClient);
    };
    // A WebSocket's upgrade is answered within what the connect has left.
    FUpgradeDeadline.store(FConnectLimit > 0 && connection->Transport() != trpTCP
                               ? FConnectStart + static_cast<uint64_t>(FConnectLimit)
                               : 0);
    {
      std::lock_guard<std::mutex> g(FConnectionLock);
      FWSConnection = connection;
      NoteLiveConnection();
    }
    {
      TClientMainLock g(*this);
      if (IsCurrentClient(aClient)) FClientConnection = connection;
    }
    // Before the read thread starts.
    aClient->SetWSConnection(connection);
    connection->DoInitialize(aClient);
    StartHeartBeat();
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

void TvrnWSClient::OnClientStatusEvent(TvrnWSCustomClient* aClient, TIdStatus aStatus, const std::string& aText) {
  (void)aText;
  if (aStatus != hsDisconnected || IsDestroying() || !IsCurrentClient(aClient)) return;
  // The application's handlers must not run where the end was noticed when locks are held
  // there: inside the connection's close sequence the dispatch waits for its end; inside the
  // read thread's wait for data the link check that follows reports it (OnClientReadException).
  TvrnWSConnectionClientPtr connection = Connection();
  // Inside the connection's read the end comes with an error, which is reported first: the
  // read's end reports the end after it (OnClientRead).
  if (connection && (connection->ClosingOnThisThread() || connection->ReadingOnThisThread())) {
    connection->DeferTransportDown();
    return;
  }
  TvrnTCPReadThread* thread = aClient->ReadThread();
  if (thread && thread->IsOwnThread() && !thread->IsExecuting()) return;
  OnClientDisconnectedEvent(aClient);
}

void TvrnWSClient::OnClientDisconnectedEvent(TvrnWSCustomClient* aClient) {
  if (IsDestroying()) return;
  TvrnWSConnectionClientPtr connection;
  try {
    if (aClient->Connected()) aClient->Disconnect(false);
    // Whoever takes the connection reports its end; another report of the same end finds none.
    connection = TakeConnection();
    if (connection) HandleDisconnect(connection);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

void TvrnWSClient::HandleDisconnect(const TvrnWSConnectionPtr& Connection) {
  FDisconnecting.store(true);
  {
    std::lock_guard<std::mutex> g(FConnectionLock);
    if (Connection && FWSConnection.get() == Connection.get()) {
      FWSConnection.reset();
      NoteLiveConnection();
    }
  }
  try {
    TvrnWSComponent_Client_Net::HandleDisconnect(Connection);
  } catch (...) {
    FDisconnecting.store(false);
    throw;
  }
  FDisconnecting.store(false);
}

void TvrnWSClient::OnClientEnabledEvent(TObject* Sender) {
  FUpgradeDeadline.store(0);
  if (IsDestroying()) return;
  TvrnWSConnectionPtr connection = SharedConnection(static_cast<TvrnWSConnection*>(Sender));
  try {
    HandleConnect(connection);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
  // After the application's connect event: Connect(timeout) returns to a connection it has seen.
  FStateChanged.SetEvent();
}

void TvrnWSClient::OnClientBeforeDisconnectEvent(TObject* Sender) {
  if (IsDestroying() || !IsLiveConnection(Sender)) return;
  try {
    StopHeartBeatTimeout();
    StopHeartBeat();
    TerminateReadThread();
  } catch (...) {
    HandleCurrentException(
        [&](Exception& e) { DoError(SharedConnection(static_cast<TvrnWSConnection*>(Sender)), e.Message()); });
  }
}

// ---------------------------------------------------------------------------------------------
// Stopping the read thread
// ---------------------------------------------------------------------------------------------

void TvrnWSClient::TerminateReadThread() {
  if (IsDestroying()) return;
  StopReadThread();
}

void TvrnWSClient::StopReadThread() {
  if (TvrnWSConnectionClientPtr connection = Connection()) connection->SetMustDisconnect(true);
  // From a pass of the current TCP client's own read thread (a read that ends the connection):
  // that client stays while the pass runs, so it is told to stop without the component's lock,
  // which a thread holding its connection's input lock must not wait for.
  TvrnWSCustomClient* current = FTCPClient.load();
  if (current && current == TvrnIdTCPClient::ReadingOnThisThread()) {
    current->TerminateReadThread();
    return;
  }
  TClientMainLock g(*this);
  TvrnWSCustomClient* tcp = FTCPClient.load();
  TvrnTCPReadThread* thread = tcp ? tcp->ReadThread() : nullptr;
  if (!thread) return;
  bool busy = tcp->TerminateReadThread();
  // The read thread cannot wait for itself (a handler of it that disconnects).
  if (thread->IsOwnThread()) return;
  if (busy) {
    // A pass that delivers nothing ends with its wait for input (10 ms, 50 ms once the
    // connection is quiet), however late a loaded machine runs it: it is waited for, so that
    // the close reply the caller may read next is not taken by the read thread.
    const uint64_t start = GetTickCount64();
    while (thread->Busy() && !thread->Delivering() && GetTickCount64() - start < cQuietPassMs) Sleep(1);
    for (int i = 0; i < cReadEndPolls && thread->Busy(); ++i) Sleep(1);
    // Still inside a read (the application's handlers may run there): it ends its pass by
    // itself, and the TCP client is kept until it has.
    if (thread->Busy()) return;
  }
  // Between passes and stopped: it runs nothing more, so this wait is short.
  thread->WaitFor();
}

}  // namespace vrn
