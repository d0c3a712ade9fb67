#include "httpapi/ws_server_httpapi.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <typeinfo>

#include "client/http_client_wrapper.h"
#include "engine/pack_helpers.h"
#include "httpapi/http_api_binding.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "server/handshake_server.h"
#include "server/http_helpers.h"
#include "server/multipart_upload.h"
#include "server/ws_http_server.h"
#include "tls/httpapi_tls.h"
#include "transport/socket/stack.h"
#include "transport/tcp/server_io_handler.h"
#include "transport/text/uri.h"

namespace vrn {

namespace {

constexpr const char* cSoftwareName = "vrnWebSockets 4.5.0";
constexpr const char* cUnauthorizedBody = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";

// Request headers a forward does not pass on: the target's client writes its own Host and
// length, and hop-by-hop headers belong to this connection alone.
bool IsHopHeader(const std::string& aName) {
  static const char* const names[] = {"host",    "content-length",      "connection",          "keep-alive",
                                      "te",      "trailer",             "transfer-encoding",   "upgrade",
                                      "expect",  "proxy-authorization", "proxy-authenticate",  "proxy-connection"};
  const std::string name = LowerCase(Trim(aName));
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// aStream's bytes from its start.
std::string StreamBytes(TStream* aStream) {
  std::string bytes;
  if (!aStream) return bytes;
  aStream->SetPosition(0);
  const int64_t size = aStream->Size();
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    bytes.resize(static_cast<size_t>(aStream->Read(bytes.data(), size)));
  }
  return bytes;
}

// A body past the server's bound: 413, with the phrase the reason table lacks.
void RefuseTooLarge(TvrnWSConnectionServer_HTTPAPI& aConnection) {
  TStringList lines;
  lines.Add(cvrnServerHeader);
  aConnection.SendHTTPAPIResponse(&lines, 413, nullptr, "", "Request Entity Too Large");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Option groups
// ---------------------------------------------------------------------------------------------

void TvrnWSTimeouts_HTTPAPI::Assign(const TPersistent* Source) {
  auto* s = dynamic_cast<const TvrnWSTimeouts_HTTPAPI*>(Source);
  if (!s) return TPersistent::Assign(Source);
  DrainEntityBody = s->DrainEntityBody;
  Enabled = s->Enabled;
  EntityBody = s->EntityBody;
  HeaderWait = s->HeaderWait;
  IdleConnection = s->IdleConnection;
  MinSendRate = s->MinSendRate;
  RequestQueue = s->RequestQueue;
}

void TvrnWSBindings_Options_HTTPAPI::Assign(const TPersistent* Source) {
  auto* s = dynamic_cast<const TvrnWSBindings_Options_HTTPAPI*>(Source);
  if (!s) return TPersistent::Assign(Source);
  ConfigureSSLCertificate = s->ConfigureSSLCertificate;
}

void TvrnWSSSL_Options_HTTPAPI::Assign(const TPersistent* Source) {
  auto* s = dynamic_cast<const TvrnWSSSL_Options_HTTPAPI*>(Source);
  if (!s) return TPersistent::Assign(Source);
  CertStoreName = s->CertStoreName;
  Hash = s->Hash;
}

// ---------------------------------------------------------------------------------------------
// TvrnWSConnectionServer_HTTPAPI
// ---------------------------------------------------------------------------------------------

TvrnWSConnectionServer_HTTPAPI::TvrnWSConnectionServer_HTTPAPI() = default;

TvrnWSConnectionServer_HTTPAPI::~TvrnWSConnectionServer_HTTPAPI() = default;

TvrnWSHandShakeServer_Base* TvrnWSConnectionServer_HTTPAPI::HandShake() {
  std::lock_guard<std::mutex> g(FHandshakeLock);
  if (!FHandshake) FHandshake = MakeOwned<TvrnWSHandShakeServer_HTTPAPI>(HeadersRequest());
  return FHandshake.get();
}

void TvrnWSConnectionServer_HTTPAPI::DoRead(bool aMaskRequired) {
  TvrnWSConnection_HTTPAPI::DoRead(aMaskRequired);
  if (Enabled() && IsBound() && (Disconnected() || MustDisconnect())) {
    // A close begun on another thread meanwhile (an application's Close) sends its frame first.
    WaitForCloseUnderWay();
    DisconnectPeer();
  }
}

void TvrnWSConnectionServer_HTTPAPI::SendHTTPAPIResponse(TStrings* aHeaders, Integer aStatus, TStream* aBody,
                                                         const std::string& aContentType, const std::string& aReason) {
  if (!IsBound()) return;
  HTTP_RESPONSE_V2 response{};
  std::vector<HTTP_UNKNOWN_HEADER> unknown(64);
  const std::string headerText = aHeaders ? aHeaders->Text() : std::string();
  // The body goes out as its bytes: a binary body stays what it is.
  const std::string body = StreamBytes(aBody);
  response.Version = {1, 1};
  std::string reason;
  FillResponseStatus(response, aStatus, reason);
  if (!aReason.empty()) {
    reason = aReason;
    response.pReason = reason.c_str();
    response.ReasonLength = static_cast<uint16_t>(std::min<size_t>(reason.size(), UINT16_MAX));
  }
  HTTP_DATA_CHUNK chunk{};
  AttachResponseBody(response, chunk, body, aContentType);
  ParseResponseHeaders(response, headerText, unknown);
  TvrnHTTPAPIContext* context = Asynchronous ? NewHTTPAPIContext(mthSendHttpResponse, Self()) : nullptr;
  uint32_t sent = 0;
  // The call takes the head and the body's bytes: the texts above may go when it returns.
  const uint32_t result = HttpSendHttpResponse(
      HTTPReqQueue, HTTPRequestId(), HTTP_SEND_RESPONSE_FLAG_MORE_DATA | HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA,
      &response, nullptr, context ? nullptr : &sent, nullptr, 0, context, HTTPLogData);
  if (result == NO_ERROR || (context && result == ERROR_IO_PENDING)) {
    FResponseSent = true;
    return;
  }
  FreeHTTPAPIContext(context);
  DisconnectTransport();
}

void TvrnWSConnectionServer_HTTPAPI::DoSendResponseHTTP(TStream* aStream, const std::string& aContentType,
                                                        TStrings* aCustomHeaders, Integer) {
  TStringList lines;
  lines.Add("HTTP/1.1 200 OK");
  lines.Add("Cache-Control: no-cache");
  lines.Add("Content-Type: " + aContentType);
  if (!AltSvc.empty()) lines.Add(AltSvc);
  for (int i = 0; aCustomHeaders && i < aCustomHeaders->Count(); ++i) lines.Add(aCustomHeaders->Get(i));
  lines.Add(cvrnServerHeader);
  SendHTTPAPIResponse(&lines, 200, aStream, aContentType);
}

void TvrnWSConnectionServer_HTTPAPI::DoSendResponseCode(Integer aCode, const std::string&) {
  TStringList lines;
  lines.Add(cvrnServerHeader);
  SendHTTPAPIResponse(&lines, aCode, nullptr, "");
}

void TvrnWSConnectionServer_HTTPAPI::DoSendResponseRedirect(const std::string& aLocation) {
  TStringList lines;
  lines.Add("HTTP/1.1 302 Moved Temporarily");
  lines.Add("Connection: close");
  // One line: a location with a line break cannot add headers of its own.
  lines.Add("Location: " + StringReplace(StringReplace(aLocation, "\r", "", {rfReplaceAll}), "\n", "", {rfReplaceAll}));
  lines.Add(cvrnServerHeader);
  lines.Add("");
  SendHTTPAPIResponse(&lines, 302, nullptr, "");
}

void TvrnWSConnectionServer_HTTPAPI::DoSendResponse(Integer aCode, const std::string&, TStrings* aHeaders,
                                                    const std::string& aBody, const std::string& aContentType,
                                                    Integer) {
  TStringList lines;
  for (int i = 0; aHeaders && i < aHeaders->Count(); ++i) lines.Add(aHeaders->Get(i));
  lines.Add(cvrnServerHeader);
  TStringStream body(aBody);
  SendHTTPAPIResponse(&lines, aCode, &body, aContentType);
}

void TvrnWSConnectionServer_HTTPAPI::SendBasicUnauthorized() {
  TStringList lines;
  lines.Add("HTTP/1.1 401 Unauthorized");
  lines.Add("Cache-Control: no-cache");
  lines.Add("Content-Type: text/html; charset=utf-8");
  lines.Add(cvrnServerHeader);
  lines.Add(std::string("WWW-Authenticate: Basic realm=\"") + cSoftwareName + "\"");
  lines.Add("");
  TStringStream body(cUnauthorizedBody);
  SendHTTPAPIResponse(&lines, 401, &body, "text/html");
}

void TvrnWSConnectionServer_HTTPAPI::RefuseVersion() {
  TStringList lines;
  lines.Add("Sec-WebSocket-Version: 13");
  lines.Add(cvrnServerHeader);
  SendHTTPAPIResponse(&lines, 426, nullptr, "", "Upgrade Required");
}

// ---------------------------------------------------------------------------------------------
// TvrnWSServer_HTTPAPI: creation, end, options
// ---------------------------------------------------------------------------------------------

TvrnWSServer_HTTPAPI::TvrnWSServer_HTTPAPI(TComponent* AOwner)
    : TvrnWSServer_Base(AOwner),
      FTimeouts(MakeOwned<TvrnWSTimeouts_HTTPAPI>()),
      FBindingOptions(MakeOwned<TvrnWSBindings_Options_HTTPAPI>()),
      FSSLOptions(MakeOwned<TvrnWSSSL_Options_HTTPAPI>()) {}

TvrnWSServer_HTTPAPI::~TvrnWSServer_HTTPAPI() = default;

void TvrnWSServer_HTTPAPI::AfterConstruction() {
  TvrnWSServer_Base::AfterConstruction();
  SetNotifyEvents(neNoSync);
}

void TvrnWSServer_HTTPAPI::BeforeDestruction() {
  // A server freed while it runs stops as Active := false stops it (its shutdown is reported).
  try {
    SetActive(false);
  } catch (const Exception&) {
    // Going anyway.
  }
  TvrnWSServer_Base::BeforeDestruction();
  FreeEngine();
}

bool TvrnWSServer_HTTPAPI::IsDestroying() const {
  return FIsStopping.load() || TvrnWSServer_Base::IsDestroying();
}

std::string TvrnWSServer_HTTPAPI::Host() {
  std::lock_guard<std::mutex> g(FHostLock);
  return FHost;
}

void TvrnWSServer_HTTPAPI::SetHost(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FHostLock);
  FHost = aValue;
}

// ---------------------------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------------------------

bool TvrnWSServer_HTTPAPI::Active() {
  const bool running = FHasEngine.load();
  SetActiveFlag(running);
  return running;
}

void TvrnWSServer_HTTPAPI::SetActive(bool aValue) {
  EnterCS();
  SetActiveFlag(FHasEngine.load());
  LeaveCS();
  TvrnWSServer_Base::SetActive(aValue);
}

Integer TvrnWSServer_HTTPAPI::AddBindingURL(const std::string& aURL) {
  for (int i = 0; i < FURLs.Count(); ++i)
    if (SameText(FURLs.Get(i), aURL)) return i;
  return FURLs.Add(aURL);
}

void TvrnWSServer_HTTPAPI::AddAuthenticationURLs(const std::string& aURL) {
  std::string protocol, host, port, path, params;
  SplitURLParts(aURL, protocol, host, port, path, params);
  const std::string base = protocol + "://" + host + ":" + port;
  TvrnWSAuthenticationServer_Options* auth = Authentication();
  if (auth->Enabled) {
    if (auth->Session()->Enabled) {
      AddBindingURL(base + "/vrn/req/auth/session/");
      AddBindingURL(base + "/vrn/auth/session/");
    }
    if (auth->URL()->Enabled) AddBindingURL(base + "/vrn/auth/url/");
  }
  if (IvrnAuthTokenCheck* oauth2 = auth->OAuth()->OAuth2)
    for (const std::string& endpoint : oauth2->EndpointURLs()) AddBindingURL(base + endpoint);
}

void TvrnWSServer_HTTPAPI::BuildURLList(
    const std::function<void(const std::string&, Integer, const std::string&, const std::string&)>& aBindCertificate) {
  FURLs.Clear();
  const std::string host = Host();
  const Integer port = Port();
  if (!host.empty() && port > 0) {
    const std::string url = std::string("http") + (SSL() ? "s" : "") + "://" + host + ":" + IntToStr(port) + "/";
    AddBindingURL(url);
    AddAuthenticationURLs(url);
    if (SSL() && BindingOptions()->ConfigureSSLCertificate)
      aBindCertificate("0.0.0.0", port, SSLOptions()->Hash, SSLOptions()->CertStoreName);
  }
  TvrnWSBindings* bindings = Bindings();
  for (int i = 0; i < bindings->Count(); ++i) {
    const std::string url = bindings->GetURL(i);
    AddBindingURL(url);
    AddAuthenticationURLs(url);
    TvrnWSBinding* binding = bindings->Items(i);
    if (binding->SSL && BindingOptions()->ConfigureSSLCertificate)
      aBindCertificate("0.0.0.0", binding->Port, binding->SSLHash, binding->SSLCertStoreName);
  }
}

void TvrnWSServer_HTTPAPI::ServerStarting() {
  TvrnWSServer_Base::ServerStarting();
  FIsStopping = false;
  bool tls = SSL();
  for (int i = 0; i < Bindings()->Count(); ++i) tls = tls || Bindings()->Items(i)->SSL;
  // https endpoints speak through the TLS library's engine.
  if (tls) InstallHttpApiTlsEngine();
  // The receive loop starts once the settings and URLs are in place: it reads the Basic switch
  // when it begins, and its start-up report says the URLs are served.
  FTCPServer.reset(Make<TvrnHTTPServerAPI>(true, ThreadPoolSize));
  FHasEngine = true;
  TvrnHTTPServerAPI* engine = FTCPServer.get();
  engine->OnConnect = [this](TObject* s, TvrnHTTPAPIContext& c) { OnHTTPAPIConnectEvent(s, c); };
  engine->OnDisconnect = [this](TObject* s, TvrnHTTPAPIContext& c) { OnHTTPAPIDisconnectEvent(s, c); };
  engine->OnStartup = [this](TObject* s) { OnHTTPAPIStartupEvent(s); };
  engine->OnShutdown = [this](TObject* s) { OnHTTPAPIShutdownEvent(s); };
  if (OnAsynchronous)
    engine->OnAsynchronous = [this](TObject* s, TvrnHTTPAPIContext& c, bool& h) { OnHTTPAPIAsynchronousEvent(s, c, h); };
  try {
    if (LogFile() && LogFile()->Enabled)
      engine->LogStart(ExtractFileDir(LogFile()->FileName), hltW3C, cSoftwareName, hlrDaily, 0,
                       THttpApiLogFields::FromBits(cvrnHttpApiAllLogFields), {hlfUseUTF8Conversion});
    if (Timeouts()->Enabled)
      engine->SetTimeouts(Timeouts()->EntityBody, Timeouts()->DrainEntityBody, Timeouts()->RequestQueue,
                          Timeouts()->IdleConnection, Timeouts()->HeaderWait, Timeouts()->MinSendRate);
    if (MaxConnections > 0) engine->SetMaxConnections(MaxConnections);
    if (MaxBandwidth > 0) engine->SetMaxBandwidth(MaxBandwidth);
    engine->SetMaxQueuedOutput(Options()->QueuedOutputBound());
    engine->SetReadBufferSize(ReadBufferSize);
    engine->SetBasicAuthentication(Authentication()->Enabled && Authentication()->Basic()->Enabled);
    BuildURLList([engine](const std::string& aHost, Integer aPort, const std::string& aHash,
                          const std::string& aStore) { engine->ConfigureSSLCert(aHost, aPort, aHash, aStore); });
    if (OnBeforeBinding) OnBeforeBinding(this, &FURLs);
    // Before the URLs: the listener may run short at its first connection. The listener's own
    // call, beside the bound ones (another library bound in its place tells nothing).
    SetHttpApiAcceptFailureHandler(engine->UrlGroupID(), [this](uint32_t aError, const TAcceptShortageNews& aNews) {
      OnHTTPAPIAcceptFailureEvent(aError, aNews);
    });
    for (int i = 0; i < FURLs.Count(); ++i) engine->AddUrl(FURLs.Get(i));
    // The server's timer threads, then the receive thread, whose start reports that the server
    // serves: a start that cannot have them fails before that.
    StartHeartBeat();
    StartConnectionsFree();
    engine->Start();
  } catch (...) {
    // A start that fails leaves nothing running: no URL of it is served and Active reads false.
    FreeEngine();
    FreeHeartBeatTimers();
    StopConnectionsFree();
    throw;
  }
}

void TvrnWSServer_HTTPAPI::ServerStopping() {
  TvrnWSServer_Base::ServerStopping();
  FIsStopping = true;
  FURLs.Clear();
  if (FTCPServer && LogFile() && LogFile()->Enabled) FTCPServer->LogStop();
  DisconnectAll();
  // The engine goes before the connections: its queue is closed and its port drained, so no
  // completion reaches a connection once the list lets go of it.
  FreeEngine();
  FreeConnections();
  SetActiveFlag(false);
}

void TvrnWSServer_HTTPAPI::FreeEngine() {
  // What a shortage cost since it was last said is said as the server stops. Then the handler is
  // taken back, and waited for when it runs: the group may outlive the engine and this server.
  if (FTCPServer && FTCPServer->UrlGroupID() != 0) {
    try {
      HttpApiAcceptShortageStopped(FTCPServer->UrlGroupID());
    } catch (...) {
      // No memory to say it: the stop goes on without it.
    }
    SetHttpApiAcceptFailureHandler(FTCPServer->UrlGroupID(), nullptr);
  }
  TOwned<TvrnHTTPServerAPI> engine;
  {
    EnterCS();
    FHasEngine = false;
    engine = std::move(FTCPServer);
    LeaveCS();
  }
  engine.reset();
}

// ---------------------------------------------------------------------------------------------
// The engine's events
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_HTTPAPI::OnHTTPAPIStartupEvent(TObject*) {
  if (IsDestroying()) return;
  SetActiveFlag(true);
  if (OnStartup) OnStartup(this);
}

void TvrnWSServer_HTTPAPI::OnHTTPAPIShutdownEvent(TObject*) {
  // A stop reports it; the component's own end does not.
  if (TvrnWSServer_Base::IsDestroying()) return;
  SetActiveFlag(false);
  if (OnShutdown) OnShutdown(this);
}

void TvrnWSServer_HTTPAPI::OnHTTPAPIAcceptFailureEvent(uint32_t aError, const TAcceptShortageNews& aNews) {
  // The report made as the server stops comes on the stopping thread (FreeEngine), after the stop
  // began to drop its connections' events (FIsStopping): only the component's own end drops it.
  if (aNews.Stopped ? TvrnWSServer_Base::IsDestroying() : IsDestroying()) return;
  // The listener's error as the failure the TCP servers report: the socket error of an accept
  // (10024, 10055), or a connection it accepted and closed unserved for want of memory.
  auto failure = [](uint32_t aCode) -> std::exception_ptr {
    if (aCode == ERROR_OUTOFMEMORY) return std::make_exception_ptr(EIdOutOfMemory(RSOutOfMemory));
    const Integer code = aCode == ERROR_TOO_MANY_OPEN_FILES ? WSAEMFILE : WSAENOBUFS;
    return std::make_exception_ptr(EIdSocketError(code, SocketErrorMessage(code)));
  };
  auto report = [&](const std::function<void(Exception&)>& aReport) {
    try {
      std::rethrow_exception(failure(aError));
    } catch (Exception& e) {
      aReport(e);
    }
  };
  if (!aNews.Again) {
    report([&](Exception& e) { HandleComponentException(e.Message(), &e); });
    return;
  }
  // Every cause met since, named by the listener's error number, as its failure.
  TAcceptShortageNews news = aNews;
  for (TAcceptShortageCause& cause : news.Causes) {
    cause.Error = failure(static_cast<uint32_t>(std::strtoul(cause.Text.c_str(), nullptr, 10)));
    try {
      std::rethrow_exception(cause.Error);
    } catch (const Exception& each) {
      cause.Text = each.ClassName() + ": " + each.Message();
    }
  }
  report([&](Exception& e) {
    EIdAcceptShortage again(news, e);
    if (news.Stopped) HandleStopException(again.Message(), &again);
    else HandleComponentException(again.Message(), &again);
  });
}

void TvrnWSServer_HTTPAPI::OnHTTPAPIAsynchronousEvent(TObject*, TvrnHTTPAPIContext& aContext, bool& Handled) {
  if (IsDestroying()) return;
  if (OnAsynchronous) OnAsynchronous(this, aContext, Handled);
}

void TvrnWSServer_HTTPAPI::OnHTTPAPIConnectEvent(TObject* Sender, TvrnHTTPAPIContext& aContext) {
  if (IsDestroying() || !aContext.request) return;
  // The engine that dispatches (a stop may be letting go of the server's hold on it).
  auto connection = NewHTTPAPIConnection(dynamic_cast<TvrnHTTPServerAPI*>(Sender), aContext);
  aContext.connection = connection;
  connection->DoReadHeaders();
  Integer result;
  if (!ClassifyHTTPAPIRequest(connection, result)) return;
  if (result == cvrnClassifyUpgrade) StartUpgradedConnection(connection);
  else if (result == cvrnClassifyAnswered) KeepAnsweredConnection(connection);
  else if (connection->Transport() != trpHTTP) connection->DisconnectPeer();
  else ServePlainRequest(*connection);
}

TvrnWSConnectionServer_HTTPAPIPtr TvrnWSServer_HTTPAPI::NewHTTPAPIConnection(TvrnHTTPServerAPI* aEngine,
                                                                           const TvrnHTTPAPIContext& aContext) {
  HTTP_REQUEST_V2* request = aContext.request;
  auto connection = MakeShared<TvrnWSConnectionServer_HTTPAPI>();
  connection->HTTPReqQueue = aContext.reqqueue;
  connection->HTTPRequest = request;
  connection->SetHTTPRequestId(request->RequestId);
  connection->HTTPConnectionId = request->ConnectionId;
  connection->HTTPLogData = aEngine ? aEngine->LogData() : nullptr;
  connection->iocompletition = aContext.iocompletition;
  connection->Asynchronous = Asynchronous;
  connection->ReadBufferSize = ReadBufferSize;
  connection->ServerOriginsAllowed = SecurityOptions()->OriginsAllowed;
  ApplyConnectionOptions(*connection);
  connection->Extensions()->Assign(Extensions());
  connection->Masked = false;
  connection->Protocol = GetProtocolsCommaText();
  connection->OnHandshake = OnHandshake;
  BindServerConnectionEvents(*connection);
  BindHTTPAPIConnectionEvents(connection);
  connection->MaxContentSize = MaximumBodySize;
  return connection;
}

void TvrnWSServer_HTTPAPI::BindHTTPAPIConnectionEvents(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection) {
  std::weak_ptr<TvrnWSConnectionServer_HTTPAPI> weak = aConnection;
  // Reached once per connection, never while its data is being read (the connection's gate).
  aConnection->OnDisconnect = [this, weak](TvrnWSConnection*, Integer) {
    auto c = weak.lock();
    if (!c) return;
    try {
      try {
        OnServerDisconnectEvent(c);
      } catch (const Exception&) {
        c->DisconnectPeer();
      }
    } catch (Exception& e) {
      DoError(c, e.Message());
    }
  };
  if (Authentication()->Enabled)
    aConnection->OnAuthentication = [this](TvrnWSConnection* c, const std::string& u, const std::string& p, bool& ok) {
      OnServerAuthenticationEvent(c, u, p, ok);
    };
  aConnection->OnQueuedSendError = [this, weak](TvrnWSConnection*, const std::string& e) {
    if (auto c = weak.lock()) DoError(c, e);
  };
  aConnection->OnCreatePostStream = [this](const THttpServerRequest& r, TvrnWSConnection* c, TStrings* h,
                                           TStream*& s) { OnCreatePostStreamEvent(r, c, h, s); };
  aConnection->OnDonePostStream = [this](const THttpServerRequest& r, TvrnWSConnection* c, TStrings* h,
                                         TStream* s) { OnDonePostStreamEvent(r, c, h, s); };
}

bool TvrnWSServer_HTTPAPI::ClassifyHTTPAPIRequest(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection,
                                                  Integer& aResult) {
  try {
    aResult = ClassifyRequest(aConnection);
  } catch (Exception& e) {
    // A handler of a post or of the event stream's start raised: reported, and the request
    // ended rather than left waiting.
    DoError(aConnection, e.Message());
    aConnection->DisconnectPeer();
    return false;
  } catch (...) {
    aConnection->DisconnectPeer();
    throw;
  }
  return true;
}

void TvrnWSServer_HTTPAPI::StartUpgradedConnection(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection) {
  AddConnection(aConnection);
  try {
    aConnection->DoRead(true);
  } catch (...) {
    // A refused upgrade (version, subprotocol, origin, a malformed request) leaves the list at once.
    RemoveConnection(aConnection);
    aConnection->DisconnectPeer();
    throw;
  }
}

void TvrnWSServer_HTTPAPI::KeepAnsweredConnection(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection) {
  // An event stream was listed by its start; a Flash policy connection stays.
  if (aConnection->Transport() == trpFlash) AddConnection(aConnection);
  else if (aConnection->Transport() != trpSSE) aConnection->DisconnectPeer();
}

void TvrnWSServer_HTTPAPI::ServePlainRequest(TvrnWSConnectionServer_HTTPAPI& aConnection) {
  // Whatever a handler raises, the request is answered (500 when nothing went out yet) and
  // its connection closed.
  try {
    THttpServerRequest httpRequest;
    aConnection.GetHttpServerRequestHead(httpRequest);
    HandleHTTPRequest(aConnection, httpRequest);
  } catch (...) {
    try {
      if (!aConnection.ResponseSent()) aConnection.DoSendResponseCode(500, "Internal Server Error");
      aConnection.DisconnectPeer();
    } catch (...) {
      // Closing anyway.
    }
    throw;
  }
  aConnection.DisconnectPeer();
}

void TvrnWSServer_HTTPAPI::OnHTTPAPIDisconnectEvent(TObject*, TvrnHTTPAPIContext& aContext) {
  if (IsDestroying()) return;
  auto connection = std::dynamic_pointer_cast<TvrnWSConnectionServer_HTTPAPI>(aContext.connection);
  if (!connection || !connection->Enabled()) return;
  // After any read of its data that another pool thread is doing: the end lets go of the
  // buffers that read uses.
  connection->SetDisconnected(true);
  connection->ReportEndWhenNotReading();
}

void TvrnWSServer_HTTPAPI::StartEventStream(const TvrnWSConnectionServer_BasePtr& aConnection) {
  auto connection = std::dynamic_pointer_cast<TvrnWSConnectionServer_HTTPAPI>(aConnection);
  if (!connection) return TvrnWSServer_Base::StartEventStream(aConnection);
  AddConnection(aConnection);
  try {
    TvrnWSServer_Base::StartEventStream(aConnection);
  } catch (...) {
    connection->DisconnectPeer();
    connection->DoPeerDisconnected();
    throw;
  }
  if (!connection->Disconnected()) connection->WaitForDisconnect();
  // A start whose writes (or wait) failed has ended it: its end is reported here when no failed
  // call did (it is reported once).
  if (connection->Disconnected()) connection->DoPeerDisconnected();
}

// ---------------------------------------------------------------------------------------------
// Plain HTTP requests
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_HTTPAPI::RequestLines(TvrnWSConnectionServer_HTTPAPI& aConnection,
                                        const THttpServerRequest& aRequest, TStringList& aLines) {
  aLines.SetText(aConnection.HeadersRequest()->Text());
  if (!aRequest.Content.empty()) {
    aLines.Add("");
    aLines.Add(aRequest.Content);
  }
}

void TvrnWSServer_HTTPAPI::HandleHTTPRequest(TvrnWSConnectionServer_HTTPAPI& aConnection,
                                             THttpServerRequest& aRequest) {
  THttpServerResponse response;
  if (DoForwardHTTP(aConnection, aRequest, response)) {
    // Below 0: answered already (a body past the bound), or the peer is gone.
    if (response.ResponseNo >= 0) SendHTTPResponse(aConnection, aRequest, response);
    return;
  }
  // The gates decide on the head: nothing of a body is read for a request they refuse.
  bool bodyRead = false;
  TvrnWSAuthenticationServer_Options* auth = Authentication();
  if (auth->Enabled) {
    if (IvrnAuthTokenCheck* oauth2 = auth->OAuth()->OAuth2) {
      // The authorization server's own endpoints (sign-in page, token requests), which carry
      // passwords and secrets: only for a request that came over TLS, whatever else the server
      // serves. A token request's form is its body.
      const bool secure = aConnection.HTTPRequest && aConnection.HTTPRequest->Secure;
      if (secure && IsRequestForPath(aConnection.HeadersRequest(), oauth2->FormEndpointURL(), "POST")) {
        if (!ReadContentInMemory(aConnection, aRequest, MaxReadBufferSize)) return;
        bodyRead = true;
      }
      TStringList lines;
      RequestLines(aConnection, aRequest, lines);
      if (secure && oauth2->DoProcessHTTP(&aConnection, &lines)) return;
      if (!oauth2->IsTokenValid(&aConnection, &lines)) {
        SendBearerUnauthorized(aConnection, &lines);
        return;
      }
    } else if (IvrnAuthTokenCheck* jwt = auth->JWT()->JWT) {
      TStringList lines;
      RequestLines(aConnection, aRequest, lines);
      if (!jwt->IsTokenValid(&aConnection, &lines)) {
        SendBearerUnauthorized(aConnection, &lines);
        return;
      }
    } else if (auth->Basic()->Enabled) {
      ReadBasicCredentials(aConnection, aRequest);
      if (!CheckBasicAuthentication(aConnection, aRequest, response)) return;
    }
  }
  if (!bodyRead && !ReadContent(aConnection, aRequest)) return;
  DoHTTPRequestEvent(aConnection, aRequest, response);
}

bool TvrnWSServer_HTTPAPI::ReadContent(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest) {
  if (!aConnection.HasRequestBody()) return true;
  const TvrnHTTPAPIBodyRead read = aConnection.ReadRequestBody(aRequest);
  // An upload file is let go of once its body is in (see OnDonePostStreamEvent).
  if (aRequest.Stream && typeid(*aRequest.Stream) == typeid(TvrnFileStream)) {
    aRequest.Stream->Free();
    aRequest.Stream = nullptr;
  }
  if (read == hbrTooLarge) RefuseTooLarge(aConnection);
  return read == hbrWhole;
}

bool TvrnWSServer_HTTPAPI::ReadContentInMemory(TvrnWSConnectionServer_HTTPAPI& aConnection,
                                               THttpServerRequest& aRequest, Int64 aMax) {
  aRequest.Content.clear();
  const TvrnHTTPAPIBodyRead read = aConnection.ReadEntityBody(aRequest.Content, nullptr, aMax);
  if (read == hbrTooLarge) RefuseTooLarge(aConnection);
  return read == hbrWhole;
}

bool TvrnWSServer_HTTPAPI::ReadPostBody(TvrnWSConnectionServer_Base& aConnection, std::string& aBody) {
  auto* connection = dynamic_cast<TvrnWSConnectionServer_HTTPAPI*>(&aConnection);
  if (!connection) return TvrnWSServer_Base::ReadPostBody(aConnection, aBody);
  aBody.clear();
  const TvrnHTTPAPIBodyRead read = connection->ReadEntityBody(aBody, nullptr, MaxReadBufferSize);
  if (read == hbrTooLarge) RefuseTooLarge(*connection);
  return read == hbrWhole;
}

void TvrnWSServer_HTTPAPI::SendBearerUnauthorized(TvrnWSConnectionServer_HTTPAPI& aConnection, TStrings* aLines) {
  // RFC 6750 section 3: the scheme and realm, and the error when a token came and was refused.
  std::string challenge = std::string("WWW-Authenticate: Bearer realm=\"") + cSoftwareName + "\"";
  if (!GetBearerToken(aLines).empty()) challenge += ", error=\"invalid_token\"";
  TStringList headers;
  headers.Add("Cache-Control: no-cache");
  headers.Add(challenge);
  aConnection.DoSendResponse(401, "Unauthorized", &headers, cUnauthorizedBody, "text/html; charset=utf-8", 0);
}

void TvrnWSServer_HTTPAPI::ReadBasicCredentials(TvrnWSConnectionServer_HTTPAPI& aConnection,
                                                THttpServerRequest& aRequest) {
  const HTTP_REQUEST_V2* request = aConnection.HTTPRequest;
  if (!request) return;
  for (uint16_t i = 0; i < request->RequestInfoCount; ++i) {
    const HTTP_REQUEST_INFO& info = request->pRequestInfo[i];
    if (info.InfoType != HttpRequestInfoTypeAuth || !info.pInfo) continue;
    if (static_cast<const HTTP_REQUEST_AUTH_INFO*>(info.pInfo)->AuthType != HttpRequestAuthTypeBasic) continue;
    std::string credentials;
    try {
      credentials = GetBasicCredentials(aConnection.HeadersRequest());
    } catch (const Exception&) {
      return;  // not base64: no credentials
    }
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos || credentials.find(':', colon + 1) != std::string::npos) return;
    aRequest.AuthExists = true;
    aRequest.AuthUsername = credentials.substr(0, colon);
    aRequest.AuthPassword = credentials.substr(colon + 1);
    return;
  }
}

bool TvrnWSServer_HTTPAPI::CheckBasicAuthentication(TvrnWSConnectionServer_HTTPAPI& aConnection,
                                                    THttpServerRequest& aRequest, THttpServerResponse&) {
  bool authenticated = false;
  if (aRequest.AuthExists) {
    authenticated = Authentication()->IsAuthUser(aRequest.AuthUsername, aRequest.AuthPassword);
    if (!authenticated && OnAuthentication)
      OnAuthentication(&aConnection, aRequest.AuthUsername, aRequest.AuthPassword, authenticated);
  }
  if (!authenticated) aConnection.SendBasicUnauthorized();
  return authenticated;
}

void TvrnWSServer_HTTPAPI::DoHTTPRequestEvent(TvrnWSConnectionServer_HTTPAPI& aConnection,
                                              THttpServerRequest& aRequest, THttpServerResponse& aResponse) {
  if (!OnHTTPRequest) {
    aConnection.DoSendResponseCode(404, "Not Found");
    return;
  }
  OnHTTPRequest(&aConnection, aRequest, aResponse);
  // Below 0: the handler answered by itself.
  if (aResponse.ResponseNo >= 0) SendHTTPResponse(aConnection, aRequest, aResponse);
}

void TvrnWSServer_HTTPAPI::SendHTTPResponse(TvrnWSConnectionServer_HTTPAPI& aConnection,
                                            const THttpServerRequest&, THttpServerResponse& aResponse) {
  if (aResponse.ResponseNo != 200) {
    aConnection.DoSendResponseCode(404, "Not Found");
    return;
  }
  TStringList headers;
  headers.SetText(aResponse.CustomHeaders);
  if (aResponse.ContentStream)
    aConnection.DoSendResponseHTTP(aResponse.ContentStream, aResponse.ContentType, &headers, 0);
  else
    aConnection.DoSendResponseHTTP(aResponse.ContentText, aResponse.ContentType, &headers, 0);
}

bool TvrnWSServer_HTTPAPI::DoForwardHTTP(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest,
                                         THttpServerResponse& aResponse) {
  if (!OnBeforeForwardHTTP) return false;
  TvrnWSServerForwardHTTP* forward = aConnection.Forward_HTTP();
  forward->Enabled = false;
  forward->Document = aRequest.Document;
  OnBeforeForwardHTTP(&aConnection, aRequest, forward);
  if (!forward->Enabled) return false;
  // The target gets the body whole, however it came; one past the bound is not forwarded.
  if (!ReadContentInMemory(aConnection, aRequest, MaximumBodySize)) {
    aResponse.ResponseNo = -1;
    return true;
  }

  // The document comes from the peer, decoded: no ".." may climb out of the target's path, and
  // it goes out encoded, so it cannot change the target's host or request line.
  std::string unused;
  const std::string& document = forward->Document;
  if (TvrnWSHTTPServer::ResolveDocumentPath("/", document, unused) < 0 || (!document.empty() && document[0] != '/')) {
    aResponse.ResponseNo = 403;
    return true;
  }
  const std::string url = forward->URL + TIdURI::PathEncode(document);

  TOwned<TvrnIdHTTP> http = MakeOwned<TvrnIdHTTP>(nullptr);
  http->TLSOptions()->Assign(forward->TLSOptions());
  TIdHTTPRequest* request = http->Request();
  request->AcceptEncoding = aRequest.AcceptEncoding;
  TStringList headers;
  headers.SetText(aRequest.Headers);
  for (int i = 0; i < headers.Count(); ++i) {
    const std::string line = headers.Get(i);
    const size_t colon = line.find(':');
    if (colon == std::string::npos || IsHopHeader(line.substr(0, colon))) continue;
    request->CustomHeaders()->Add(line);
  }
  request->CustomHeaders()->Add("X-Forwarded-For: " + aConnection.IP());
  TStringStream reply("");
  TStringStream content(aRequest.Content);
  try {
    const std::string& method = aRequest.Method;
    if (method == "GET") http->Get(url, &reply);
    else if (method == "POST") http->Post(url, &content, &reply);
    else if (method == "HEAD") http->Head(url);
    else if (method == "DELETE") http->Delete(url, &reply);
    else if (method == "PUT") http->Put(url, &content, &reply);
    else if (method == "TRACE") http->Trace(url, &reply);
    else if (method == "OPTIONS") http->Options(url, &reply);
    aResponse.ResponseNo = http->ResponseCode();
    aResponse.ContentType = http->Response()->ContentType();
    aResponse.ContentText = reply.DataString();
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(&aConnection, aRequest, aResponse, nullptr);
  } catch (Exception& e) {
    const Integer code = http->ResponseCode();
    aResponse.ResponseNo = code >= 1 ? code : 500;
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(&aConnection, aRequest, aResponse, &e);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Uploads
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_HTTPAPI::OnCreatePostStreamEvent(const THttpServerRequest& Request, TvrnWSConnection*, TStrings*,
                                                   TStream*& Stream) {
  TvrnHTTPUploadFilesServer* upload = HTTPUploadFiles();
  if (upload->StreamType != pstFileStream || LowerCase(Request.ContentType).find("multipart/form-data") == std::string::npos)
    return;
  // The name says when; the exclusive creation makes it unique even within one millisecond.
  for (int attempt = 0;; ++attempt) {
    std::string name = upload->SaveDirectory + FormatDateTime("yyyymmddhhnnsszzz", Now());
    if (attempt > 0) name += "-" + std::to_string(attempt);
    name += ".vrn_ps";
    if (TvrnFileStream* stream = TvrnFileStream::TryCreate(name)) {
      // A temporary until its body is in whole.
      stream->DeleteOnFree = true;
      Stream = stream;
      return;
    }
    if (attempt >= 1000) throw EFCreateError(Format("Cannot create file \"%s\". %s", {name, "File exists"}));
  }
}

void TvrnWSServer_HTTPAPI::OnDonePostStreamEvent(const THttpServerRequest& Request, TvrnWSConnection* Connection,
                                                 TStrings*, TStream* aStream) {
  auto* file = dynamic_cast<TvrnFileStream*>(aStream);
  if (!file || typeid(*aStream) != typeid(TvrnFileStream) || HTTPUploadFiles()->StreamType != pstFileStream) return;
  // A body cut off halfway leaves nothing behind.
  if (file->Size() < Request.ContentLength) return;
  if (!HTTPUploadFiles()->RemoveBoundaries) {
    file->DeleteOnFree = false;
    return;
  }
  try {
    file->SetPosition(0);
    TOwned<TvrnHTTPMultipartFormDataDecoder> decoder = MakeOwned<TvrnHTTPMultipartFormDataDecoder>(nullptr);
    decoder->ExtractFiles(file, GetMultipartBoundary(Request.ContentType), HTTPUploadFiles()->SaveDirectory);
  } catch (Exception& e) {
    // The upload stays as it came: its files are not lost.
    file->DeleteOnFree = false;
    if (Connection) DoError(SharedConnection(Connection), e.Message());
  }
}

}  // namespace vrn
