// The HTTP/2 side of the WebSocket and HTTP server: each request of an HTTP/2 connection is
// mapped onto the HTTP server's request and response objects, passes the same forwarding,
// credential, session and document-root steps as an HTTP/1 request, and its response goes out
// as HEADERS (with push promises) and DATA. Uploads of HTTP/2 requests go to files as HTTP/1
// ones do.
#include <unistd.h>

#include "engine/http2/http2_frame.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "server/http2_response.h"
#include "server/ws_http_server.h"
#include "transport/text/uri.h"

namespace vrn {

void TvrnWSHTTPServer::StartHTTP2Connection(TvrnWSConnectionServer& aConnection) {
  TvrnHTTP2_Frame* reader = aConnection.HTTP2FrameRead();
  TvrnWSConnection* connection = &aConnection;
  reader->OnReadCreatePostStream = [this, connection](TvrnHTTP2_Frame*, TStringList* h, TStream*& s) {
    OnHTTP2ReadCreatePostStreamEvent(connection, h, s);
  };
  reader->OnReadDonePostStream = [this, connection](TvrnHTTP2_Frame*, TStringList* h, TStream* s) {
    OnHTTP2ReadDonePostStreamEvent(connection, h, s);
  };
  // Idle as an HTTP/1.1 keep-alive connection is idle: the wait for a request (HTTP2Options'
  // own IdleTimeOut, when set, goes before it).
  aConnection.HTTP2IdleTimeOut = HTTPServer()->HeaderTimeOut;
  TvrnWSServer_Net_Base::StartHTTP2Connection(aConnection);
}

void TvrnWSHTTPServer::OnServerDisconnectEvent(TIdContext* AContext) {
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  TvrnWSServer_Net_Base::OnServerDisconnectEvent(AContext);
  if (!connection) return;
  // Uploads the connection never finished are of no use to anyone.
  std::lock_guard<std::mutex> g(FUploadsLock);
  auto range = FHTTP2Uploads.equal_range(connection.get());
  for (auto it = range.first; it != range.second; ++it) it->second->Free();
  FHTTP2Uploads.erase(range.first, range.second);
}

void TvrnWSHTTPServer::OnHTTP2ReadCreatePostStreamEvent(TvrnWSConnection* aConnection, TStringList* aHeaders,
                                                        TStream*& aStream) {
  TStream* stream = CreateUploadStream(aHeaders->Values("content-length"), aHeaders->Values("content-type"));
  if (!stream) return;
  std::lock_guard<std::mutex> g(FUploadsLock);
  FHTTP2Uploads.emplace(aConnection, static_cast<TvrnFileStream*>(stream));
  aStream = stream;
}

void TvrnWSHTTPServer::OnHTTP2ReadDonePostStreamEvent(TvrnWSConnection* aConnection, TStringList* aHeaders,
                                                      TStream* aStream) {
  if (!aStream || HTTPUploadFiles()->StreamType != pstFileStream || typeid(*aStream) != typeid(TvrnFileStream)) return;
  {
    std::lock_guard<std::mutex> g(FUploadsLock);
    bool found = false;
    auto range = FHTTP2Uploads.equal_range(aConnection);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == aStream) {
        FHTTP2Uploads.erase(it);
        found = true;
        break;
      }
    if (!found) return;
  }
  auto* stream = static_cast<TvrnFileStream*>(aStream);
  stream->SetPosition(0);
  if (HTTPUploadFiles()->RemoveBoundaries) {
    FinishUpload(stream, aHeaders->Values("content-type"), aConnection);
  } else {
    stream->DeleteOnFree = false;
    stream->Free();
  }
}

bool TvrnWSHTTPServer::DecodeHTTP2Request(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                          TStrings* aHeaders, const TIdBytes& aBody) {
  TIdHeaderList* head = aConnection.HeadersRequest();
  head->Clear();
  for (int i = 0; i < aHeaders->Count(); ++i) head->Add(aHeaders->Get(i));
  if (!aBody.empty()) aRequestInfo->SetPostStream(new TStringStream(StringOf(aBody)));
  aRequestInfo->Version = "HTTP/2";
  aRequestInfo->VersionMajor = 2;
  aRequestInfo->VersionMinor = 0;
  // The raw headers read like an HTTP/1 head ("Name: value"), so that forwarding and the
  // application see the same thing either way; pseudo-headers stay out.
  TIdHeaderList* raw = aRequestInfo->RawHeaders();
  raw->Clear();
  std::string method, path, authority;
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    const size_t eq = line.find('=', 1);
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == ":method") method = value;
    else if (name == ":path") path = value;
    else if (name == ":authority") authority = value;
    else if (!name.empty() && name[0] != ':') raw->AddValue(name, value);
  }
  aRequestInfo->ParseRawHeaders();
  if (aConnection.Context && aConnection.Context->Binding()) aRequestInfo->RemoteIP = aConnection.Context->Binding()->PeerIP();
  aRequestInfo->RawHTTPCommand = method + " " + path + " HTTP/2";
  const size_t q = path.find('?');
  aRequestInfo->URI = path.substr(0, q);
  aRequestInfo->QueryParams = q == std::string::npos ? std::string() : path.substr(q + 1);
  {
    std::unique_ptr<TIdURI> uri(Make<TIdURI>(aRequestInfo->URI));
    aRequestInfo->Document = TIdURI::URLDecode(uri->Path(), SharedUTF8Encoding()) +
                             TIdURI::URLDecode(uri->Document(), SharedUTF8Encoding());
  }
  aRequestInfo->Host = authority;
  aRequestInfo->Command = method;
  aRequestInfo->CommandType = DecodeHTTPCommand(method);
  const bool form = aRequestInfo->PostStream() && SameText(aRequestInfo->ContentType(), "application/x-www-form-urlencoded");
  if (form) aRequestInfo->FormParams = StringOf(aBody);
  aRequestInfo->UnparsedParams = aRequestInfo->FormParams;
  if (!aRequestInfo->QueryParams.empty())
    aRequestInfo->UnparsedParams = aRequestInfo->UnparsedParams.empty()
                                       ? aRequestInfo->QueryParams
                                       : aRequestInfo->UnparsedParams + "&" + aRequestInfo->QueryParams;
  aRequestInfo->SplitAndDecodeParams(form ? aRequestInfo->UnparsedParams : aRequestInfo->QueryParams);
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    if (line.compare(0, 7, "cookie=") == 0) aRequestInfo->Cookies()->AddClientCookies(line.substr(7));
  }
  return true;
}

void TvrnWSHTTPServer::WriteHTTP2Response(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                          TIdHTTPResponseInfo* aResponseInfo, Integer aStreamId, Integer aPushId) {
  if (!aResponseInfo->AuthRealm.empty()) {
    aResponseInfo->SetResponseNo(401);
    if (aResponseInfo->WWWAuthenticate()->Count() == 0)
      aResponseInfo->WWWAuthenticate()->Add("Basic realm=\"" + aResponseInfo->AuthRealm + "\"");
    if (aResponseInfo->ContentText.empty() && !aResponseInfo->ContentStream()) {
      aResponseInfo->SetContentType("text/html; charset=utf-8");
      aResponseInfo->ContentText = "<HTML><BODY><B>" + IntToStr(aResponseInfo->ResponseNo()) + " " +
                                   aResponseInfo->ResponseText + "</B></BODY></HTML>";
    }
  }
  const bool content = !aResponseInfo->ContentText.empty() || aResponseInfo->ContentStream();
  if (aResponseInfo->ContentType().empty() && content)
    aResponseInfo->SetContentType("text/html; charset=" +
                                  (aResponseInfo->CharSet.empty() ? std::string("ISO-8859-1") : aResponseInfo->CharSet));
  if (aResponseInfo->Date <= 0) aResponseInfo->Date = Now();
  if (aRequestInfo->CommandType == hcHEAD) {
    // A HEAD answer tells the size and carries no body.
    Int64 size = static_cast<Int64>(aResponseInfo->ContentText.size());
    if (aResponseInfo->ContentStream()) size = aResponseInfo->ContentStream()->Size();
    aResponseInfo->ContentText.clear();
    aResponseInfo->SetContentStream(nullptr);
    aResponseInfo->SetContentLength(size);
  }
  // The server line is the HTTP/2 writer's.
  aResponseInfo->SetServerSoftware("");
  TStringList links;
  bool push = false;
  if (aConnection.HTTP2Settings()->EnablePush && aRequestInfo->CommandType == hcGET) {
    std::lock_guard<std::mutex> g(FPushLock);
    if (FPushPromises) {
      TvrnHTTP2PushPromiseList::TLocked locked(*FPushPromises);
      if (TStrings* found = FPushPromises->GetPushPromiseLinks(aRequestInfo->Document)) {
        links.Assign(found);
        push = true;
      }
    }
  }
  TvrnHTTP2ResponseInfo response(*aResponseInfo);
  aConnection.DoWriteHTTP2Response(response, push ? &links : nullptr, aRequestInfo->Host, aStreamId, aPushId);
}

void TvrnWSHTTPServer::DoHTTP2CommandGet(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                         TIdHTTPResponseInfo* aResponseInfo, Integer aStreamId, Integer aPushId) {
  if (OnCommandGet) {
    OnCommandGet(aConnection.Context, aRequestInfo, aResponseInfo);
    AddAltSvcHeader(&aConnection, aResponseInfo);
  }
  // Answered even without a handler, as an HTTP/1 request would be: a stream left open keeps
  // the peer waiting for nothing.
  WriteHTTP2Response(aConnection, aRequestInfo, aResponseInfo, aStreamId, aPushId);
}

void TvrnWSHTTPServer::DoHTTP2CommandOther(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                           TIdHTTPResponseInfo* aResponseInfo, Integer aStreamId) {
  if (OnCommandOther) {
    OnCommandOther(aConnection.Context, aRequestInfo, aResponseInfo);
    AddAltSvcHeader(&aConnection, aResponseInfo);
  }
  WriteHTTP2Response(aConnection, aRequestInfo, aResponseInfo, aStreamId, 0);
}

bool TvrnWSHTTPServer::CheckHTTP2Credentials(TvrnWSConnectionServer& aConnection, TStringList* aHeaders,
                                             TIdHTTPRequestInfo* aRequestInfo, TIdHTTPResponseInfo* aResponseInfo) {
  // The credentials of an HTTP/2 request are checked as those of an HTTP/1 one: a scheme
  // nobody understands, and then the Basic check, refuse with 401 on the stream.
  const std::string authorization = aHeaders->Values("authorization");
  if (!authorization.empty()) {
    const size_t space = authorization.find(' ');
    const std::string scheme = authorization.substr(0, space);
    const std::string data = space == std::string::npos ? std::string() : Trim(authorization.substr(space + 1));
    aRequestInfo->AuthExists = HTTPServer()->DoParseAuthenticationEvent(aConnection.Context, scheme, data,
                                                                        aRequestInfo->AuthUsername,
                                                                        aRequestInfo->AuthPassword);
    if (Authentication()->Enabled && !aRequestInfo->AuthExists) {
      aResponseInfo->SetResponseNo(401);
      aResponseInfo->ContentText = RSHTTPUnsupportedAuthorisationScheme;
      aResponseInfo->SetContentType("text/plain");
      aResponseInfo->WWWAuthenticate()->Add("Basic");
      return false;
    }
  }
  return CheckHTTPAuthentication(&aConnection, aRequestInfo, aResponseInfo);
}

void TvrnWSHTTPServer::OnServerHTTP2RequestEvent(TvrnWSConnection* aConnection, TStringList* aHeaders,
                                                 const TIdBytes& aBytes, Integer aStreamIdentifierRequest,
                                                 Integer aStreamIdentifierPush, TStream* aPostStream) {
  auto* connection = dynamic_cast<TvrnWSConnectionServer*>(aConnection);
  if (!connection || IsDestroying()) return;
  const std::string method = aHeaders->Values(":method");
  if (method == "CONNECT") {
    // RFC 8441 WebSockets (and refused tunnels) are the base server's: its gate judges them as
    // this server's upgrades are judged, not as HTTP requests. Any other CONNECT goes to
    // OnHTTP2Request as a request of this server, so with authentication on it brings its own
    // credentials first, as every other request does (AllowNonAuth, which is for WebSockets,
    // does not let it through).
    if (!Authentication()->Enabled || connection->Internal || SameText(aHeaders->Values(":protocol"), "websocket")) {
      TvrnWSServer_Net_Base::OnServerHTTP2RequestEvent(aConnection, aHeaders, aBytes, aStreamIdentifierRequest,
                                                       aStreamIdentifierPush, aPostStream);
      return;
    }
    TOwned<TIdHTTPRequestInfo> request(Make<TIdHTTPRequestInfo>(nullptr));
    TIdTCPConnection* tcp = connection->Context ? connection->Context->Connection() : nullptr;
    TOwned<TIdHTTPResponseInfo> response(Make<TIdHTTPResponseInfo>(HTTPServer(), request.get(), tcp));
    DecodeHTTP2Request(*connection, request.get(), aHeaders, aBytes);
    if (!CheckHTTP2Credentials(*connection, aHeaders, request.get(), response.get())) {
      // The session resets the stream after the answer, as it does every CONNECT it does not
      // carry.
      WriteHTTP2Response(*connection, request.get(), response.get(), aStreamIdentifierRequest, 0);
      return;
    }
    if (OnHTTP2Request)
      OnHTTP2Request(aConnection, aHeaders, aBytes, aStreamIdentifierRequest, aStreamIdentifierPush, aPostStream);
    return;
  }
  const std::string line = method + " " + aHeaders->Values(":path") + " HTTP/2";
  if (ServeBuiltInFile(*connection, line, false, aStreamIdentifierRequest)) return;

  TOwned<TIdHTTPRequestInfo> request(Make<TIdHTTPRequestInfo>(nullptr));
  TIdTCPConnection* tcp = connection->Context ? connection->Context->Connection() : nullptr;
  TOwned<TIdHTTPResponseInfo> response(Make<TIdHTTPResponseInfo>(HTTPServer(), request.get(), tcp));
  // The upload stream stays the reader's: it is lent to the request, never freed here.
  struct TLend {
    TIdHTTPRequestInfo* Request;
    TStream* Stream;
    ~TLend() {
      if (Stream && Request->PostStream() == Stream) Request->ReleasePostStream();
    }
  } lend{request.get(), aPostStream};
  TIdHTTPRequestInfo* req = request.get();
  TIdHTTPResponseInfo* resp = response.get();
  auto write = [&] { WriteHTTP2Response(*connection, req, resp, aStreamIdentifierRequest, aStreamIdentifierPush); };

  DecodeHTTP2Request(*connection, req, aHeaders, aBytes);
  try {
    if (DoForwardHTTP(connection, req, resp)) {
      write();
      return;
    }
    // The OAuth2 component's endpoints (on a TLS connection only, as on HTTP/1) answer on the
    // stream.
    IvrnAuthTokenCheck* oauth2 = Authentication()->OAuth()->OAuth2;
    if (oauth2 && Authentication()->Enabled && ConnectionSpeaksTLS(connection->Context)) {
      // Led by the request line, so the endpoints are found as in an HTTP/1 head (a path
      // without a query, as the token endpoint's, included).
      TStringList lines;
      lines.Add(line);
      lines.AddStrings(aHeaders);
      std::string body(aBytes.begin(), aBytes.end());
      if (body.empty() && aPostStream && aPostStream->Size() > 0 && aPostStream->Size() <= MaxReadBufferSize) {
        body.resize(static_cast<size_t>(aPostStream->Size()));
        aPostStream->SetPosition(0);
        aPostStream->ReadBuffer(body.data(), aPostStream->Size());
      }
      if (!body.empty()) {
        lines.Add("");
        lines.Add(body);
      }
      if (oauth2->DoProcessHTTP(connection, &lines)) return;
    }
    if (!CheckHTTP2Credentials(*connection, aHeaders, req, resp)) {
      write();
      return;
    }
    bool continueProcessing = true;
    HTTPServer()->LookupSessionByCookie(connection->Context, req, resp, continueProcessing);
    if (!continueProcessing) {
      write();
      return;
    }
    if (GetHTTP2DocumentRootFile(*connection, req, resp)) {
      write();
      return;
    }
    const THTTPCommandType type = req->CommandType;
    if (type == hcHEAD || type == hcGET || type == hcPOST) {
      if (type == hcPOST && aPostStream) {
        aPostStream->SetPosition(0);
        req->SetPostStream(aPostStream);
      }
      DoHTTP2CommandGet(*connection, req, resp, aStreamIdentifierRequest, aStreamIdentifierPush);
    } else {
      DoHTTP2CommandOther(*connection, req, resp, aStreamIdentifierRequest);
    }
  } catch (const EIdSilentException&) {
    throw;
  } catch (const EIdSocketError&) {
    throw;
  } catch (Exception& e) {
    // A failing handler costs its stream a 500, as an HTTP/1 request gets one; the connection
    // and its other streams go on.
    resp->SetResponseNo(500);
    resp->ContentText = e.Message();
    resp->SetContentStream(nullptr);
    write();
  }
}

}  // namespace vrn
