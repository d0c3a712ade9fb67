/*
 * Puts a WebSocket server on top of an HTTP server, so plain requests can be answered as well.
 * GetTCPServer creates the inner server on first use and routes its events into this object. A GET
 * event runs down a chain in which each stage may answer and end it: forwarding to another server,
 * credentials, a file of the document root, then the application's handler. Uploads take a second
 * path, with a file stream made before the body is read and kept or unpacked after it. The inner
 * server calls into this object, so it has to be stopped and freed first.
 */
#include "server/ws_http_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "client/http_client_wrapper.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "server/http_helpers.h"
#include "transport/text/uri.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TvrnWSHTTPCustomServer
// ---------------------------------------------------------------------------------------------

bool TvrnWSHTTPCustomServer::DoQuerySSLPortEvent(Word APort) {
  // Without a handler the answer is yes for every port; with one it starts as no, so the handler
  // has to turn TLS on for each port that wants it.
  bool useSSL = !OnComponentQuerySSLPort;
  if (OnComponentQuerySSLPort) OnComponentQuerySSLPort(APort, useSSL);
  return useSSL;
}

void TvrnWSHTTPCustomServer::DoConnectEvent(TIdContext* AContext) {
  TIdTCPConnection* tcp = AContext->Connection();
  // Set before the inherited connect event, so whatever that event starts already finds the port's
  // choice between TLS and plain bytes. Port 0 stands for a connection without a binding.
  if (auto* iocp = dynamic_cast<TvrnNet_IOHandler_IOCP_OpenSSL*>(tcp ? tcp->IOHandler() : nullptr))
    iocp->SetPassThrough(!DoQuerySSLPortEvent(iocp->Binding() ? iocp->Binding()->Port() : 0));
  TIdCustomHTTPServer::DoConnectEvent(AContext);
}

void TvrnWSHTTPCustomServer::StartServer() {
  TIdCustomHTTPServer::StartServer();
  if (OnStartup) OnStartup(this);
}

void TvrnWSHTTPCustomServer::StopServer() {
  TIdCustomHTTPServer::StopServer();
  if (OnShutdown) OnShutdown(this);
}

// ---------------------------------------------------------------------------------------------
// TvrnWSHTTPServer: life
// ---------------------------------------------------------------------------------------------

TvrnWSHTTPServer::TvrnWSHTTPServer(TComponent* AOwner) : TvrnWSServer_Net_Base(AOwner) { ServerType = wsHTTP; }

TvrnWSHTTPServer::~TvrnWSHTTPServer() {
  // Its events hold a pointer to this object, so it goes before the members those events use.
  // After BeforeDestruction it is normally gone already and this does nothing.
  FHTTPServer.reset();
  FPushPromises.reset();
  std::lock_guard<std::mutex> g(FUploadsLock);
  // The map holds plain pointers, so what is still in it is freed by hand.
  for (auto& entry : FHTTP2Uploads) entry.second->Free();
  FHTTP2Uploads.clear();
}

void TvrnWSHTTPServer::BeforeDestruction() {
  TvrnWSServer_Net_Base::BeforeDestruction();
  if (!FHTTPServer) return;
  // Connection threads still reach the HTTP server while it stops, so it goes only afterwards.
  if (FHTTPServer->Active()) {
    try {
      DisconnectAll();
      FHTTPServer->SetActive(false);
    } catch (...) {
      // The server is being freed: it goes whatever the stop raised.
    }
    FHTTPServer->Bindings()->Clear();
  }
  FHTTPServer.reset();
}

void TvrnWSHTTPServer::SetupHTTPServerEvents(TvrnWSHTTPCustomServer& s) {
  // Every handler captures this object by pointer, so the inner server must not outlive it.
  s.OnConnect = [this](TIdContext* c) { OnServerConnectEvent(c); };
  s.OnDisconnect = [this](TIdContext* c) { OnServerDisconnectEvent(c); };
  s.OnExecute = [this](TIdContext* c) { OnServerExecuteEvent(c); };
  s.OnException = [this](TIdContext* c, Exception& e) { OnHTTPExceptionEvent(c, e); };
  s.OnListenException = [this](TIdListenerThread* t, Exception& e) { OnServerListenExceptionEvent(t, e); };
  s.OnStartup = [this](TObject* o) { OnServerStartupEvent(o); };
  s.OnShutdown = [this](TObject* o) { OnServerShutdownEvent(o); };
  s.OnComponentQuerySSLPort = [this](Integer p, bool& v) { OnServerQuerySSLPortEvent(p, v); };
  s.OnParseAuthentication = [this](TIdContext* c, const std::string& t, const std::string& d, std::string& u,
                                   std::string& p, bool& h) { OnHTTPParseAuthenticationEvent(c, t, d, u, p, h); };
  s.OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    OnHTTPCommandGetEvent(c, q, r);
  };
  s.OnCommandOther = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    OnHTTPCommandOtherEvent(c, q, r);
  };
  // The application's session handlers are looked up at each call, so they may be assigned or
  // changed after the inner server was created.
  s.OnCreateSession = [this](TIdContext* c, TIdHTTPSessionPtr& v) {
    if (OnCreateSession) OnCreateSession(c, v);
  };
  s.OnInvalidSession = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r, bool& v,
                              const std::string& id) {
    if (OnInvalidSession) OnInvalidSession(c, q, r, v, id);
  };
  s.OnSessionStart = [this](TIdHTTPSession* S) {
    if (OnSessionStart) OnSessionStart(S);
  };
  s.OnSessionEnd = [this](TIdHTTPSession* S) {
    if (OnSessionEnd) OnSessionEnd(S);
  };
  s.OnCreatePostStream = [this](TIdContext* c, TIdHeaderList* h, TStream*& v) { OnHTTPCreatePostStreamEvent(c, h, v); };
  s.OnDoneWithPostStream = [this](TIdContext* c, TIdHTTPRequestInfo* q, bool& v) {
    OnHTTPDoneWithPostStreamEvent(c, q, v);
  };
}

TIdCustomTCPServer* TvrnWSHTTPServer::GetTCPServer() {
  if (!FHTTPServer) {
    FHTTPServer = MakeOwned<TvrnWSHTTPCustomServer>(nullptr);
    // Lets a restarted server bind its port while closed connections of the last run still linger
    // in the system.
    FHTTPServer->SetReuseSocket(rsTrue);
    FHTTPServer->ServerSoftware = cvrnWSHTTPServerSoftware;
    SetupHTTPServerEvents(*FHTTPServer);
  }
  return FHTTPServer.get();
}

const std::string& TvrnWSHTTPServer::DocumentRoot() {
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\')) FDocumentRoot.pop_back();
  return FDocumentRoot;
}

void TvrnWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const TStrings* aLinks) {
  std::lock_guard<std::mutex> g(FPushLock);
  if (!FPushPromises) FPushPromises = MakeOwned<TvrnHTTP2PushPromiseList>();
  FPushPromises->AddPushPromise(aPathMatch, aLinks);
}

void TvrnWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch) {
  std::lock_guard<std::mutex> g(FPushLock);
  if (FPushPromises) FPushPromises->DeleteItem(aPathMatch);
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.x requests
// ---------------------------------------------------------------------------------------------

void TvrnWSHTTPServer::OnHTTPCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo) {
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  if (DoForwardHTTP(connection.get(), ARequestInfo, AResponseInfo)) return;
  if (!CheckHTTPAuthentication(connection.get(), ARequestInfo, AResponseInfo)) {
    // The challenge goes out, then the connection ends.
    AResponseInfo->SetCloseConnection(true);
    return;
  }
  // A file, or a refusal of the path, ends the request here, so the application sees only what the
  // document root does not answer.
  if (GetDocumentRootFile(AContext, ARequestInfo, AResponseInfo)) return;
  if (OnCommandGet) {
    OnCommandGet(AContext, ARequestInfo, AResponseInfo);
    AddAltSvcHeader(connection.get(), AResponseInfo);
  }
}

void TvrnWSHTTPServer::OnHTTPCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                               TIdHTTPResponseInfo* AResponseInfo) {
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  if (DoForwardHTTP(connection.get(), ARequestInfo, AResponseInfo)) return;
  if (!CheckHTTPAuthentication(connection.get(), ARequestInfo, AResponseInfo)) {
    AResponseInfo->SetCloseConnection(true);
    return;
  }
  // Runs the same stages as a GET except for the document root: files are not looked up for these
  // commands.
  if (OnCommandOther) {
    OnCommandOther(AContext, ARequestInfo, AResponseInfo);
    AddAltSvcHeader(connection.get(), AResponseInfo);
  }
}

void TvrnWSHTTPServer::AddAltSvcHeader(TvrnWSConnectionServer* aConnection, TIdHTTPResponseInfo* aResponseInfo) {
  if (!aConnection || aConnection->AltSvc.empty()) return;
  const std::string& line = aConnection->AltSvc;
  // AltSvc is a whole header line, split at its first colon because the value may hold more:
  // 'Alt-Svc: h3=":443"' gives the name Alt-Svc and the value h3=":443".
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  aResponseInfo->CustomHeaders()->AddValue(line.substr(0, colon), Trim(line.substr(colon + 1)));
}

void TvrnWSHTTPServer::OnHTTPExceptionEvent(TIdContext* AContext, Exception& AException) {
  if (IsDestroying()) return;
  // Ends of connections are no errors of the server.
  if (dynamic_cast<EIdSilentException*>(&AException)) return;
  ReportException(ContextConnection(AContext), AException.Message(), &AException);
}

void TvrnWSHTTPServer::OnHTTPParseAuthenticationEvent(TIdContext* AContext, const std::string& AAuthType,
                                                      const std::string& AAuthData, std::string& VUsername,
                                                      std::string& VPassword, bool& VHandled) {
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  const bool tokens = Authentication()->OAuth()->OAuth2 || Authentication()->JWT()->JWT;
  if (tokens && SameText(AAuthType, "BEARER")) {
    // The scheme is understood; the token is judged with the request it came with
    // (CheckHTTPAuthentication), so a refusal carries the Bearer challenge.
    VHandled = true;
    return;
  }
  if (OnUnknownAuthentication)
    OnUnknownAuthentication(connection.get(), AAuthType, AAuthData, VUsername, VPassword, VHandled);
  // Where a token component guards the requests, other credentials meet its check and its
  // challenge too, never the Basic one.
  if (tokens) VHandled = true;
}

bool TvrnWSHTTPServer::CheckHTTPAuthentication(TvrnWSConnectionServer* aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                               TIdHTTPResponseInfo* aResponseInfo) {
  TvrnWSAuthenticationServer_Options* auth = Authentication();
  if (!auth->Enabled) return true;
  // A named token component guards every request, over TLS or not, and each request is judged
  // by its own Authorization header: what an earlier request on the connection proved (on a
  // kept-alive connection or another HTTP/2 stream) does not carry over.
  IvrnAuthTokenCheck* oauth2 = auth->OAuth()->OAuth2;
  IvrnAuthTokenCheck* jwt = auth->JWT()->JWT;
  if (oauth2 || jwt) {
    const std::string authorization = Trim(aRequestInfo->RawHeaders()->GetValue("Authorization"));
    // Takes the scheme as the text before the first space: "bearer abc" gives the token "abc",
    // while "abc" alone has no space, leaves the token empty and is refused without asking a
    // component.
    const size_t space = authorization.find(' ');
    const bool bearer = space != std::string::npos && SameText(authorization.substr(0, space), "Bearer");
    const std::string token = bearer ? Trim(authorization.substr(space + 1)) : std::string();
    bool valid = false;
    // With both components named, OAuth2 decides alone and the JWT component is not asked.
    if (!token.empty())
      valid = oauth2 ? oauth2->IsTokenValid(aConnection, token) : jwt->IsTokenValid(aConnection, token);
    if (aConnection) {
      // Recorded for refusals too, so a failed request clears the mark an earlier one left on the
      // connection.
      aConnection->Authentication()->SetAuthType(oauth2 ? authOAuth2 : authJWT);
      aConnection->Authentication()->SetAuthenticated(valid);
    }
    if (valid) return true;
    // RFC 6750 section 3: the scheme and realm, and the error when a token came and was refused.
    aResponseInfo->SetResponseNo(401);
    aResponseInfo->WWWAuthenticate()->Add(BearerChallenge(!token.empty()));
    return false;
  }
  if (!auth->Basic()->Enabled) return true;
  return CheckBasicAuthentication(aConnection, aRequestInfo, aResponseInfo);
}

bool TvrnWSHTTPServer::CheckBasicAuthentication(TvrnWSConnectionServer* aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                                TIdHTTPResponseInfo* aResponseInfo) {
  bool authenticated = false;
  if (aRequestInfo->AuthExists) {
    TStringList* users = Authentication()->AuthUsers();
    // A name in the user list is decided by the list alone: a wrong password there does not reach
    // OnAuthentication, which is asked only for names the list lacks.
    const int i = users->Count() > 0 ? users->IndexOfName(aRequestInfo->AuthUsername) : -1;
    if (i >= 0) {
      authenticated = users->ValueFromIndex(i) == aRequestInfo->AuthPassword;
    } else if (OnAuthentication) {
      OnAuthentication(aConnection, aRequestInfo->AuthUsername, aRequestInfo->AuthPassword, authenticated);
    }
  }
  if (authenticated && aConnection) {
    aConnection->Authentication()->SetUser(aRequestInfo->AuthUsername);
    aConnection->Authentication()->SetAuthenticated(true);
  }
  if (!authenticated) aResponseInfo->AuthRealm = cvrnWSHTTPServerSoftware;
  return authenticated;
}

// ---------------------------------------------------------------------------------------------
// Document root
// ---------------------------------------------------------------------------------------------

int TvrnWSHTTPServer::ResolveDocumentPath(const std::string& aRoot, const std::string& aDocument, std::string& aPath) {
  // The result is 1 with aPath filled for a regular file, 0 when there is nothing to serve and -1
  // when the path is refused. aPath stays empty unless the result is 1.
  aPath.clear();
  // A NUL would end the C string early, so realpath would see a shorter path than the one checked
  // here. Backslashes are refused outright, since the segment check below splits only at "/".
  if (aDocument.find('\0') != std::string::npos || aDocument.find('\\') != std::string::npos) return -1;
  // Every segment is looked at, so "..", however it was encoded, never leaves the root.
  size_t start = 0;
  // Compares whole segments: "/a/../b" splits into "", "a", ".." and "b" and is refused, while
  // "/a..b" passes. The bound is <= so that the last segment is checked even when it is empty; the
  // loop ends once start is size + 1.
  while (start <= aDocument.size()) {
    size_t end = aDocument.find('/', start);
    if (end == std::string::npos) end = aDocument.size();
    if (aDocument.compare(start, end - start, "..") == 0) return -1;
    start = end + 1;
  }
  char rootReal[PATH_MAX];
  // The root is resolved as well, since it may itself be a link and the comparison below needs two
  // resolved paths.
  if (!::realpath(aRoot.c_str(), rootReal)) return 0;
  const std::string root(rootReal);
  const std::string joined = root + (aDocument.empty() || aDocument[0] != '/' ? "/" : "") + aDocument;
  char real[PATH_MAX];
  if (!::realpath(joined.c_str(), real)) return 0;
  // A shared prefix is not enough, the next character must be "/": with the root /srv/www the path
  // /srv/www2/a starts alike but goes on with "2" and is refused. The root "/" already ends in the
  // separator and is exempt.
  const std::string path(real);
  // A link that leads out of the root is refused like "..".
  if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/' && root != "/"))
    return -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  aPath = path;
  return 1;
}

bool TvrnWSHTTPServer::ServeDocumentRootFile(TIdHTTPRequestInfo* aRequestInfo, TIdHTTPResponseInfo* aResponseInfo) {
  const std::string root = DocumentRoot();
  if (root.empty()) return false;
  std::string path;
  const int found = ResolveDocumentPath(root, aRequestInfo->Document, path);
  if (found < 0) {
    aResponseInfo->SetResponseNo(403);
    aResponseInfo->ContentText = "Forbidden";
    aResponseInfo->SetContentType("text/plain");
    return true;
  }
  if (found == 0) return false;
  // Opened, never loaded: the reply reads it as the socket takes it, on every engine and
  // protocol, so a large file costs no memory of its size and its first bytes go at once.
  TOwned<TStream> stream(new TFileStream(path, fmOpenRead | fmShareDenyWrite));
  stream->SetPosition(0);
  aResponseInfo->SetContentType(HTTPServer()->MIMETable()->GetFileMIMEType(path));
  aResponseInfo->CharSet = Charset;
  // From here the response frees the stream. It is released last, so an exception from the lookup
  // of the type still frees it through the local owner.
  aResponseInfo->FreeContentStream = true;
  aResponseInfo->SetContentStream(stream.release());
  return true;
}

bool TvrnWSHTTPServer::GetDocumentRootFile(TIdContext*, TIdHTTPRequestInfo* aRequestInfo,
                                           TIdHTTPResponseInfo* aResponseInfo) {
  return ServeDocumentRootFile(aRequestInfo, aResponseInfo);
}

bool TvrnWSHTTPServer::GetHTTP2DocumentRootFile(TvrnWSConnectionServer&, TIdHTTPRequestInfo* aRequestInfo,
                                                TIdHTTPResponseInfo* aResponseInfo) {
  // A large file asked for many times over a shut window must not sit in memory many times.
  return ServeDocumentRootFile(aRequestInfo, aResponseInfo);
}

// ---------------------------------------------------------------------------------------------
// Forwarding
// ---------------------------------------------------------------------------------------------

bool TvrnWSHTTPServer::IsStandardHeader(const std::string& aName) {
  // Headers named here are not copied as custom lines; a forwarded message keeps those it needs
  // through ParseRawHeaders, which reads them into properties.
  static const char* const kNames[] = {
      "Cache-control",     "Connection",       "Content-Version", "Content-Disposition", "Content-Encoding",
      "Content-Language",  "Content-Type",     "Content-Length",  "Content-Range",       "Date",
      "Last-Modified",     "Expires",          "ETag",            "Pragma",              "Transfer-Encoding",
      "Location",          "Server",           "Proxy-Connection", "WWW-Authenticate",   "Proxy-Authenticate",
      "Accept-Patch",      "Accept-Ranges"};
  const std::string name = Trim(aName);
  for (const char* n : kNames)
    if (SameText(name, n)) return true;
  return false;
}

void TvrnWSHTTPServer::FilterStandardHeaders(const TIdHeaderList* aHeaders, TIdHeaderList* aDest) {
  aDest->Clear();
  for (int i = 0; i < aHeaders->Count(); ++i)
    if (!IsStandardHeader(aHeaders->GetName(i))) aDest->Add(aHeaders->Get(i));
}

namespace {

// Lines of aCustom whose names the request or response writes from its own properties (they
// would go out twice).
void DropBuiltHeaders(TIdEntityHeaderInfo& aInfo, TIdHeaderList* aCustom) {
  TIdHeaderList kept(QuoteHTTP);
  kept.Assign(aCustom);
  // Taken out before BuildRawHeaders, so what it builds comes from the properties alone. Left in
  // place, a custom line could find itself among the built ones and be dropped.
  aCustom->Clear();
  aInfo.BuildRawHeaders();
  TIdHeaderList* built = aInfo.RawHeaders();
  for (int i = 0; i < kept.Count(); ++i)
    if (built->IndexOfName(Trim(kept.GetName(i))) < 0) aCustom->Add(kept.Get(i));
}

}  // namespace

bool TvrnWSHTTPServer::DoForwardHTTP(TvrnWSConnectionServer* aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                     TIdHTTPResponseInfo* aResponseInfo) {
  if (!OnBeforeForwardHTTP || !aConnection) return false;
  TvrnWSServerForwardHTTP* forward = aConnection->Forward_HTTP();
  // Cleared before the handler is asked, so forwarding is chosen anew for each request.
  forward->Enabled = false;
  // The handler may rewrite the document; the check below therefore looks at forward->Document and
  // not at the request's.
  forward->Document = aRequestInfo->Document;
  OnBeforeForwardHTTP(aConnection, aRequestInfo, forward);
  if (!forward->Enabled) return false;

  // The document comes from the peer: no ".." may climb out of the target's path, and it goes
  // out encoded, so it cannot change the target's host or request line.
  std::string unused;
  const std::string& document = forward->Document;
  // ResolveDocumentPath serves only for its refusals here: 0 and 1 both go on, since a local file
  // of that name does not matter. The leading "/" is required because the document is appended
  // directly to the target: "inner" with "x" would name the host "innerx".
  if (ResolveDocumentPath("/", document, unused) < 0 || (!document.empty() && document[0] != '/')) {
    aResponseInfo->SetResponseNo(403);
    aResponseInfo->ContentText = "Forbidden";
    aResponseInfo->SetContentType("text/plain");
    return true;
  }
  // Document "/a b" with query "x=1" adds "/a%20b?x=1" to the target; the query goes on as it
  // came.
  std::string url = forward->URL + TIdURI::PathEncode(document);
  if (!aRequestInfo->QueryParams.empty()) url += "?" + aRequestInfo->QueryParams;

  TOwned<TvrnIdHTTP> http = MakeOwned<TvrnIdHTTP>(nullptr);
  http->TLSOptions()->Assign(forward->TLSOptions());
  http->SetConnectTimeout(ForwardTimeOut);
  http->SetReadTimeout(ForwardTimeOut);
  TIdHTTPRequest* request = http->Request();
  request->RawHeaders()->Assign(aRequestInfo->RawHeaders());
  request->ParseRawHeaders();
  // The body is sent from a stream that has already been read in, so the peer's chunking and
  // length no longer apply; -1 leaves the length to be counted anew.
  request->TransferEncoding.clear();
  request->SetContentLength(-1);
  FilterStandardHeaders(aRequestInfo->RawHeaders(), request->CustomHeaders());
  DropBuiltHeaders(*request, request->CustomHeaders());
  std::string peerIP;
  if (aConnection->Context && aConnection->Context->Binding()) peerIP = aConnection->Context->Binding()->PeerIP();
  else peerIP = aRequestInfo->RemoteIP;
  request->CustomHeaders()->Add("X-Forwarded-For: " + peerIP);
  request->CustomHeaders()->Add("X-Forwarded-Host: " + aRequestInfo->Host);

  // The whole answer is collected in memory before anything goes back, so a failure halfway can
  // still be answered with an error status.
  TOwned<TMemoryStream> reply = MakeOwned<TMemoryStream>();
  TStream* body = aRequestInfo->PostStream();
  // A form body the HTTP server has already taken into FormParams goes on as it came.
  TStringStream form(aRequestInfo->FormParams);
  if (!body && !aRequestInfo->FormParams.empty()) body = &form;
  // The stream may stand at its end after the body was written to it; sent from there it would be
  // empty.
  if (body) body->SetPosition(0);
  try {
    switch (aRequestInfo->CommandType) {
      case hcHEAD: http->Head(url); break;
      case hcGET: http->Get(url, reply.get()); break;
      case hcPOST: http->Post(url, body, reply.get()); break;
      case hcDELETE: http->Delete(url, reply.get()); break;
      case hcPUT: http->Put(url, body, reply.get()); break;
      case hcTRACE: http->Trace(url, reply.get()); break;
      case hcOPTION: http->Options(url, reply.get()); break;
      default: break;
    }
    TIdHTTPResponse* answer = http->Response();
    aResponseInfo->RawHeaders()->Assign(answer->RawHeaders());
    aResponseInfo->ParseRawHeaders();
    aResponseInfo->TransferEncoding.clear();
    // The body goes out as it was read (decoded from chunks): its length is counted anew.
    aResponseInfo->SetContentLength(-1);
    FilterStandardHeaders(answer->RawHeaders(), aResponseInfo->CustomHeaders());
    aResponseInfo->SetResponseNo(http->ResponseCode());
    aResponseInfo->ResponseText = HTTPResponseText(http->ResponseCode());
    // With content the stream passes to the response, which frees it; an empty one stays here and
    // is freed with the local owner.
    if (reply->Size() > 0) {
      reply->SetPosition(0);
      aResponseInfo->FreeContentStream = true;
      aResponseInfo->SetContentStream(reply.release());
    }
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(aConnection, aRequestInfo, aResponseInfo, nullptr);
  } catch (Exception& e) {
    // A status the target sent before the exception is passed on, so its 404 stays 404; without
    // one (a code below 1) the peer gets 500.
    const Integer code = http->ResponseCode();
    aResponseInfo->SetResponseNo(code >= 1 ? code : 500);
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(aConnection, aRequestInfo, aResponseInfo, &e);
  }
  // Also true after a failure: the reply is set, and the request must not fall through to the
  // later stages.
  return true;
}

// ---------------------------------------------------------------------------------------------
// Uploads
// ---------------------------------------------------------------------------------------------

TStream* TvrnWSHTTPServer::CreateUploadStream(const std::string& aContentLength, const std::string& aContentType) {
  TvrnHTTPUploadFilesServer* upload = HTTPUploadFiles();
  // nullptr leaves the body to the HTTP server's own stream.
  if (upload->StreamType != pstFileStream) return nullptr;
  Int64 size = 0;
  // A missing or unreadable Content-Length counts as 0, so with a minimum of 1000 a chunked upload
  // without a length is not written to a file here.
  if (upload->MinSize > 0) size = StrToInt64Def(Trim(aContentLength), 0);
  if ((upload->MinSize != 0 && size < upload->MinSize) ||
      LowerCase(aContentType).find("multipart/form-data") == std::string::npos)
    return nullptr;
  // The name says when; the exclusive creation makes it unique even within one millisecond.
  for (int attempt = 0;; ++attempt) {
    // SaveDirectory is put in front unchanged and so needs its closing separator. The first try
    // has the time alone, later ones add "-1", "-2" and so on before the suffix.
    std::string name = upload->SaveDirectory + FormatDateTime("yyyymmddhhnnsszzz", Now());
    if (attempt > 0) name += "-" + std::to_string(attempt);
    name += ".vrn_ps";
    if (TvrnFileStream* stream = TvrnFileStream::TryCreate(name)) {
      stream->MaxSize = HTTPServer()->MaximumBodySize;
      // Until the body is complete it is a temporary: a request cut off or refused halfway
      // takes its file with it.
      stream->DeleteOnFree = true;
      return stream;
    }
    if (attempt >= 1000) throw EFCreateError(Format("Cannot create file \"%s\". %s", {name, "File exists"}));
  }
}

void TvrnWSHTTPServer::FinishUpload(TvrnFileStream* aStream, const std::string& aContentType,
                                    TvrnWSConnection* aConnection) {
  // Takes the stream over: the caller must not use or free it afterwards.
  TOwned<TvrnFileStream> stream(aStream);
  const std::string fileName = stream->FileName();
  // Whether the file goes is now decided by keep below, not by freeing the stream. It starts as
  // true and changes only after a successful extraction, so a decoder that raises leaves the
  // upload on disk.
  stream->DeleteOnFree = false;
  bool keep = true;
  try {
    TOwned<TvrnHTTPMultipartFormDataDecoder> decoder = MakeOwned<TvrnHTTPMultipartFormDataDecoder>(nullptr);
    decoder->ExtractFiles(stream.get(), GetMultipartBoundary(aContentType), HTTPUploadFiles()->SaveDirectory);
    // An upload nothing came out of stays as it came: its files are not lost.
    keep = decoder->ExtractedFiles()->Count() == 0;
  } catch (Exception& e) {
    if (aConnection) DoError(SharedConnection(aConnection), e.Message());
  }
  // Closed before the file is removed; the name was copied above because the stream is gone now.
  stream.reset();
  if (!keep) ::unlink(fileName.c_str());
}

void TvrnWSHTTPServer::OnHTTPCreatePostStreamEvent(TIdContext*, TIdHeaderList* AHeaders, TStream*& VPostStream) {
  if (TStream* stream = CreateUploadStream(AHeaders->Values("Content-Length"), AHeaders->Values("Content-Type")))
    VPostStream = stream;
}

void TvrnWSHTTPServer::OnHTTPDoneWithPostStreamEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                                     bool& VCanFree) {
  TStream* stream = ARequestInfo->PostStream();
  // Only the exact class counts, which marks a body that CreateUploadStream put in a file and
  // makes the casts below valid; a body below the minimum size or not multipart ends here.
  if (!stream || HTTPUploadFiles()->StreamType != pstFileStream || typeid(*stream) != typeid(TvrnFileStream)) return;
  if (!HTTPUploadFiles()->RemoveBoundaries) {
    // The complete body is the upload: it stays when the server frees the stream.
    static_cast<TvrnFileStream*>(stream)->DeleteOnFree = false;
    return;
  }
  // Ownership moves to FinishUpload: the request lets go of the stream and VCanFree stops the HTTP
  // server from freeing it, else it would be freed twice.
  ARequestInfo->ReleasePostStream();
  VCanFree = false;
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  FinishUpload(static_cast<TvrnFileStream*>(stream), ARequestInfo->RawHeaders()->Values("Content-Type"),
               connection.get());
}

}  // namespace vrn
