// The client's requests: verbs, form bodies, the request loop, the choice and opening of the
// connection (direct, proxy or CONNECT tunnel) and the request writer.
#include "http/http_client.h"

#include "tls/ssl_io_handler.h"
#include "transport/core/bytes.h"
#include "transport/core/global.h"
#include "transport/core/protocol_utils.h"
#include "transport/io/io_handler_socket.h"
#include "transport/text/charsets.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Request and protocol objects
// ---------------------------------------------------------------------------------------------

TIdHTTPRequest::TIdHTTPRequest(TIdCustomHTTP* AHTTP) : TIdRequestHeaderInfo(AHTTP), FHTTP(AHTTP) {}

// Each instance has its own request and response, so SendRequestThrough can create a second one
// for a CONNECT exchange without touching the headers and status of the caller's request.
TIdHTTPProtocol::TIdHTTPProtocol(TIdCustomHTTP* AConnection) : FHTTP(AConnection) {
  FRequest.reset(Make<TIdHTTPRequest>(AConnection));
  FResponse.reset(Make<TIdHTTPResponse>(AConnection));
}

TIdHTTPProtocol::~TIdHTTPProtocol() = default;

// Works in the order fill, check, write. Request headers, proxy headers and cookies are all
// gathered in one raw list first, so a single check covers them and a refusal leaves the
// connection unused by this request.
void TIdHTTPProtocol::BuildAndSendRequest(TIdURI* AURI) {
  if (FRequest->Authentication()) {
    TIdAuthentication* auth = FRequest->Authentication();
    // The credentials object gets the method and target before BuildRawHeaders runs. By then URL
    // holds the text for the request line, not the URL the caller passed.
    auth->SetRequest(FRequest->Method, FRequest->URL);
  }
  FRequest->BuildRawHeaders();
  // BuildRawHeaders must come first: the proxy's headers and the cookies are added to the list it
  // has built.
  FHTTP->ProxyParams()->SetHeaders(FRequest->RawHeaders());
  // The CONNECT exchange passes a null AURI, so the cookies of the target site are not sent to the
  // proxy.
  if (AURI) FHTTP->AddRequestCookies(AURI, FRequest.get());

  // Nothing reaches the wire that could end a line early: the method, the target and every
  // header (cookies and credentials included) are checked before the first byte goes out.
  CheckRequestTarget(FRequest->Method);
  CheckRequestTarget(FRequest->URL);
  CheckHeaderLines(FRequest->RawHeaders());

  TIdIOHandler* io = FHTTP->IOHandler();
  // If a caller already has write buffering open, the lines join that buffer and the caller
  // decides when it is flushed. Otherwise this method opens the buffer, and closes it on success
  // or cancels it on failure.
  bool buffering = io->WriteBufferingActive();
  if (!buffering) io->WriteBufferOpen();
  try {
    io->WriteLn(FRequest->Method + " " + FRequest->URL + " HTTP/" + (FHTTP->ProtocolVersion == pv1_0 ? "1.0" : "1.1"));
    TIdHeaderList* raw = FRequest->RawHeaders();
    // Empty entries are skipped because an empty line ends the header block, and the headers after
    // it would be read as the body.
    for (int i = 0; i < raw->Count(); ++i)
      if (!raw->Strings(i).empty()) io->WriteLn(raw->Strings(i));
    io->WriteLn("");
    if (!buffering) io->WriteBufferClose();
  } catch (...) {
    if (!buffering) io->WriteBufferCancel();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdCustomHTTP: life cycle
// ---------------------------------------------------------------------------------------------

void TIdCustomHTTP::PrepareComponent() {
  // Request(), Response() and ProxyParams() use the objects made here without a null check, so
  // this must have run before a verb or property is used.
  TIdTCPClientCustom::PrepareComponent();
  RegisterAuthenticationOps();
  FURI = std::make_unique<TIdURI>();
  FHTTPProto.reset(CreateProtocol());
  FProxyParameters = MakeOwned<TIdProxyConnectionInfo>();
}

TIdCustomHTTP::~TIdCustomHTTP() {
  FHTTPProto.reset();
  FURI.reset();
  FProxyParameters.reset();
  // Passing null to the setters withdraws this client's free notifications, and for the cookie
  // manager it also frees one that the client made itself.
  SetCookieManager(nullptr);
  SetAuthenticationManager(nullptr);
  SetCompressor(nullptr);
}

TIdHTTPProtocol* TIdCustomHTTP::CreateProtocol() { return new TIdHTTPProtocol(this); }

// A manager the client made for itself is freed when replaced, while one that was handed in is
// only let go. The implicit flag is cleared on each change, so code that installs an implicit
// manager must set the flag after this call.
void TIdCustomHTTP::SetCookieManager(TIdCookieManager* AValue) {
  if (FCookieManager == AValue) return;
  if (FCookieManager) {
    if (FImplicitCookieManager) {
      TIdCookieManager* old = FCookieManager;
      // The member is cleared before Free, so a removal notice arriving during the destruction
      // finds no matching pointer in Notification.
      FCookieManager = nullptr;
      old->Free();
    } else {
      FCookieManager->RemoveFreeNotification(this);
    }
  }
  FImplicitCookieManager = false;
  FCookieManager = AValue;
  if (AValue) AValue->FreeNotification(this);
}

void TIdCustomHTTP::SetAuthenticationManager(TIdAuthenticationManager* AValue) {
  if (FAuthenticationManager == AValue) return;
  if (FAuthenticationManager) FAuthenticationManager->RemoveFreeNotification(this);
  FAuthenticationManager = AValue;
  if (AValue) AValue->FreeNotification(this);
}

void TIdCustomHTTP::SetCompressor(TIdZLibCompressorBase* AValue) {
  if (FCompressor == AValue) return;
  if (FCompressor) FCompressor->RemoveFreeNotification(this);
  FCompressor = AValue;
  if (AValue) AValue->FreeNotification(this);
}

// Drops the pointer to a component that is being freed, so that later requests and the destructor
// do not use it. Only removals matter here.
void TIdCustomHTTP::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdTCPClientCustom::Notification(AComponent, AOperation);
  if (AOperation != opRemove) return;
  if (AComponent == FCookieManager) {
    FCookieManager = nullptr;
    FImplicitCookieManager = false;
  }
  if (AComponent == FAuthenticationManager) FAuthenticationManager = nullptr;
  if (AComponent == FCompressor) FCompressor = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Verbs
// ---------------------------------------------------------------------------------------------

std::string TIdCustomHTTP::ReadBodyAsString(const std::function<void(TStream*)>& ADo) {
  // The body is collected in memory and decoded only after ADo returns, because the charset comes
  // from the reply that the request ended with. If ADo throws, no text is returned.
  TMemoryStream body;
  ADo(&body);
  body.SetPosition(0);
  return StreamToStringInCharset(&body, Response()->CharSet);
}

void TIdCustomHTTP::Get(const std::string& AURL, TStream* AResponseContent,
                        const std::vector<int16_t>& AIgnoreReplies) {
  ExecuteRequest("GET", AURL, nullptr, AResponseContent, AIgnoreReplies);
}

std::string TIdCustomHTTP::Get(const std::string& AURL, const std::vector<int16_t>& AIgnoreReplies) {
  return ReadBodyAsString([&](TStream* s) { Get(AURL, s, AIgnoreReplies); });
}

void TIdCustomHTTP::Head(const std::string& AURL) { ExecuteRequest("HEAD", AURL, nullptr, nullptr, {}); }

void TIdCustomHTTP::Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  TIdHTTPProtocolVersion saved = ProtocolVersion;
  // The destructor puts the version back on normal return and on an exception alike. It runs after
  // ExecuteRequest has finished, so redirects and authentication rounds of this post all use the
  // same version.
  struct TRestore {
    TIdCustomHTTP* Self;
    TIdHTTPProtocolVersion Version;
    ~TRestore() { Self->ProtocolVersion = Version; }
  } restore{this, saved};
  if (!HTTPOptions.Contains(hoKeepOrigProtocol)) {
    if (Connected()) Disconnect();
    ProtocolVersion = pv1_0;
  }
  ExecuteRequest("POST", AURL, ASource, AResponseContent, {});
}

std::string TIdCustomHTTP::Post(const std::string& AURL, TStream* ASource) {
  return ReadBodyAsString([&](TStream* s) { Post(AURL, ASource, s); });
}

void TIdCustomHTTP::PostFile(const std::string& AURL, const std::string& ASourceFile, TStream* AResponseContent) {
  // The stream lives until Post returns, so the file stays open through each round in which the
  // body is sent.
  TIdReadFileExclusiveStream file(ASourceFile);
  Post(AURL, &file, AResponseContent);
}

std::string TIdCustomHTTP::PostFile(const std::string& AURL, const std::string& ASourceFile) {
  return ReadBodyAsString([&](TStream* s) { PostFile(AURL, ASourceFile, s); });
}

void TIdCustomHTTP::Post(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
                         const IIdTextEncodingPtr& AByteEncoding) {
  // A content type set by the caller, such as text/plain, is kept. Only an empty or HTML type is
  // replaced with the form type.
  if (Request()->ContentType().empty() || IsHtmlContent(Request()))
    Request()->SetContentType("application/x-www-form-urlencoded");
  if (!ASource) {
    // The cast selects the stream overload. With no source, ResolveRequestTarget sets the content
    // length of a POST to 0.
    Post(AURL, static_cast<TStream*>(nullptr), AResponseContent);
    return;
  }
  TMemoryStream body;
  // UTF-8: encoded forms are ASCII anyway, and a form posted unencoded keeps its characters.
  WriteTextToStream(&body, BuildFormBody(ASource, AByteEncoding), SharedUTF8Encoding());
  // Writing leaves the position at the end, so the stream is rewound before it is sent.
  body.SetPosition(0);
  Post(AURL, &body, AResponseContent);
}

std::string TIdCustomHTTP::Post(const std::string& AURL, TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadBodyAsString([&](TStream* s) { Post(AURL, ASource, s, AByteEncoding); });
}

void TIdCustomHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent) {
  Assert(ASource != nullptr, "A multipart post needs its source stream");
  // The stream names its own content type, which replaces whatever the request held from an
  // earlier call.
  Request()->SetContentType(ASource->RequestContentType());
  Post(AURL, static_cast<TStream*>(ASource), AResponseContent);
}

std::string TIdCustomHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource) {
  return ReadBodyAsString([&](TStream* s) { Post(AURL, ASource, s); });
}

// Unlike Post, this verb does not switch the protocol version. PUT, PATCH, DELETE, OPTIONS and
// TRACE need pv1_1, and ResolveRequestTarget raises an exception under any other setting.
void TIdCustomHTTP::Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  ExecuteRequest("PUT", AURL, ASource, AResponseContent, {});
}
std::string TIdCustomHTTP::Put(const std::string& AURL, TStream* ASource) {
  return ReadBodyAsString([&](TStream* s) { Put(AURL, ASource, s); });
}
void TIdCustomHTTP::Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  ExecuteRequest("PATCH", AURL, ASource, AResponseContent, {});
}
std::string TIdCustomHTTP::Patch(const std::string& AURL, TStream* ASource) {
  return ReadBodyAsString([&](TStream* s) { Patch(AURL, ASource, s); });
}
void TIdCustomHTTP::Delete(const std::string& AURL, TStream* AResponseContent) {
  ExecuteRequest("DELETE", AURL, nullptr, AResponseContent, {});
}
std::string TIdCustomHTTP::Delete(const std::string& AURL) {
  return ReadBodyAsString([&](TStream* s) { Delete(AURL, s); });
}
void TIdCustomHTTP::Options(const std::string& AURL, TStream* AResponseContent) {
  ExecuteRequest("OPTIONS", AURL, nullptr, AResponseContent, {});
}
std::string TIdCustomHTTP::Options(const std::string& AURL) {
  return ReadBodyAsString([&](TStream* s) { Options(AURL, s); });
}
void TIdCustomHTTP::Trace(const std::string& AURL, TStream* AResponseContent) {
  ExecuteRequest("TRACE", AURL, nullptr, AResponseContent, {});
}
std::string TIdCustomHTTP::Trace(const std::string& AURL) {
  return ReadBodyAsString([&](TStream* s) { Trace(AURL, s); });
}

// ---------------------------------------------------------------------------------------------
// Form bodies
// ---------------------------------------------------------------------------------------------

std::string TIdCustomHTTP::FormUrlEncodeText(const std::string& AText, const IIdTextEncodingPtr& AEncoding) {
  if (AText.empty()) return {};
  // Walks the text one character at a time, so that all the bytes of a multi-byte character are
  // encoded together. For example, "a b&c" becomes "a+b%26c": the space turns into a plus sign and
  // the ampersand, byte 26 hexadecimal, is escaped.
  const IIdTextEncodingPtr& encoding = AEncoding ? AEncoding : SharedUTF8Encoding();
  std::string out;
  int64_t i = 1, n = static_cast<int64_t>(AText.size());
  while (i <= n) {
    // The position i counts from 1, hence the i - 1 in substr. The lower bound of 1 guarantees
    // that the loop moves forward.
    int size = std::max(1, UTF16CharSizeAt(AText, i));
    std::string ch = AText.substr(static_cast<size_t>(i - 1), static_cast<size_t>(size));
    char c = ch[0];
    if (c == ' ') {
      out += '+';
    } else if (size == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '*' || c == '-' || c == '.' || c == '_')) {
      out += c;
    } else {
      TIdBytes bytes = encoding->GetBytes(ch);
      // A question mark in the output for some other character is taken as the encoder's
      // substitute for one it cannot hold; a real "?" is exempt. A euro sign that comes back as
      // "?" is therefore written as "&#8364;".
      bool representable = !bytes.empty() && (ch == "?" || std::find(bytes.begin(), bytes.end(), '?') == bytes.end());
      if (representable) {
        for (uint8_t b : bytes) out += "%" + ByteToHexStr(b);
      } else {
        out += "&#" + UIntToStr(UTF16CodePointAt(AText, i)) + ";";
      }
    }
    i += size;
  }
  return out;
}

std::string TIdCustomHTTP::BuildFormBody(TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding) {
  // Trimming first removes the final line break, which would otherwise become a trailing "&". The
  // lines "a=1" and "b=2" give "a=1&b=2".
  auto join = [](TStrings* AList) {
    if (AList->Count() < 2) return Trim(AList->Text());
    return ReplaceEvery(Trim(AList->Text()), "\r\n", "&");
  };
  // Without this option the lines are joined as they stand, so the caller must already have
  // escaped any "&" or "=" inside a value.
  if (!HTTPOptions.Contains(hoForceEncodeParams)) return join(ASource);
  // Encoding is done on a copy, which leaves the caller's list unchanged. It happens before the
  // joining, so an ampersand inside a value is already escaped when the real separators are
  // inserted.
  TStringList copy;
  copy.Assign(ASource);
  for (int i = 0; i < copy.Count(); ++i) {
    std::string line = copy.Strings(i);
    // Only the first separator splits the line; later ones belong to the value and are encoded
    // with it. A line without a separator is encoded whole.
    size_t p = line.find(copy.NameValueSeparator);
    if (p == std::string::npos) copy.Put(i, FormUrlEncodeText(line, AByteEncoding));
    else
      copy.Put(i, FormUrlEncodeText(line.substr(0, p), AByteEncoding) + "=" +
                      FormUrlEncodeText(line.substr(p + 1), AByteEncoding));
  }
  return join(&copy);
}

// ---------------------------------------------------------------------------------------------
// The request loop
// ---------------------------------------------------------------------------------------------

void TIdCustomHTTP::ExecuteRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                                   TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
  FRedirectCount = 0;
  FAuthRetries = 0;
  FAuthProxyRetries = 0;
  // Remembers where the caller's stream stood, so that the body of a redirect reply can be removed
  // without losing earlier content. If the stream began at 100 and the redirect wrote 60 bytes,
  // both position and size return to 100.
  Int64 startPos = AResponseContent ? AResponseContent->Position() : 0;
  Request()->URL = AURL;
  Request()->Method = AMethod;
  Request()->Source = ASource;
  Response()->ContentStream = AResponseContent;
  try {
    for (;;) {
      // Runs on every pass, because a redirect may change the host, the port and the method, and
      // with them the Host header and the content length.
      ResolveRequestTarget(Request());
      // The TLS server name, and the name the certificate must carry when it is verified.
      if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler())) tls->SetURIToCheck(TargetURIText());
      SendRequestThrough(Request(), Response());
      ReadStatusAndHeaders(FHTTPProto.get(), true);
      TIdHTTPWhatsNext next = FHTTPProto->ProcessResponse(AIgnoreReplies);
      if (next == wnGoToURL) {
        if (AResponseContent) {
          AResponseContent->SetPosition(startPos);
          AResponseContent->SetSize(startPos);
        }
        // The new target gets a fresh set of authentication attempts. FRedirectCount is not reset
        // here, as it covers the whole call.
        FAuthRetries = 0;
        FAuthProxyRetries = 0;
        continue;
      }
      if (next == wnAuthRequest) {
        Request()->URL = AURL;
        continue;
      }
      break;
    }
  } catch (const EIdHTTPProtocolException&) {
    // An error reply was read whole: the connection follows the keep-alive rules.
    try {
      // A failure while closing is swallowed so that the caller receives the original error reply
      // and not a secondary exception.
      if (!Response()->KeepAlive()) Disconnect();
    } catch (const std::exception&) {
    }
    throw;
  } catch (...) {
    // Anything else may have left part of a reply unread: the connection is out of step.
    try {
      Disconnect();
    } catch (const std::exception&) {
    }
    throw;
  }
  if (!Response()->KeepAlive()) Disconnect();
}

void TIdCustomHTTP::ReadStatusAndHeaders(TIdHTTPProtocol* AProtocol, bool ASkipInterim) {
  // An interim reply such as 100 is followed by another status line, so the loop reads on. It
  // stops at 101, after which the connection no longer continues with an ordinary HTTP reply. A
  // status line without a number gives -1, which also ends the loop.
  for (;;) {
    AProtocol->Response()->SetResponseText(ReadHeaderLine());
    AProtocol->RetrieveHeaders(MaxHeaderLines);
    StoreResponseCookies(AProtocol->Response());
    Integer code = AProtocol->Response()->ResponseCode();
    if (!ASkipInterim || code / 100 != 1 || code == 101) break;
  }
}

void TIdCustomHTTP::ResolveRequestTarget(TIdHTTPRequest* ARequest) {
  TIdURI uri(ARequest->URL);
  // User information in the URL replaces the request's credentials. A URL without it leaves them
  // as they were.
  if (!uri.Username().empty()) {
    ARequest->Username = uri.Username();
    ARequest->Password = uri.Password();
  }
  FURI->SetUsername(ARequest->Username);
  FURI->SetPassword(ARequest->Password);
  FURI->SetPath(ResolveRelativePath(FURI->Path(), uri.Path(), '/'));
  FURI->SetDocument(uri.Document());
  FURI->SetParams(uri.Params());
  if (!uri.Host().empty()) FURI->SetHost(uri.Host());
  if (!uri.Protocol().empty()) FURI->SetProtocol(uri.Protocol());
  else if (!EqualsNoCase(FURI->Protocol(), "https")) FURI->SetProtocol("http");

  // The default port follows the protocol written in the new URL, not the one inherited from FURI,
  // so a relative URL keeps a non-standard port. If neither the URL nor an earlier request
  // supplies a port, there is nowhere to connect and the request fails here.
  if (!uri.Port().empty()) FURI->SetPort(uri.Port());
  else if (EqualsNoCase(uri.Protocol(), "http")) FURI->SetPort("80");
  else if (EqualsNoCase(uri.Protocol(), "https")) FURI->SetPort("443");
  else if (FURI->Port().empty()) throw EIdUnknownProtocol(RSHTTPUnknownProtocol);

  auto isMethod = [&](const char* AName) {
    return EqualsNoCase(ARequest->Method, AName) || EqualsNoCase(ARequest->MethodOverride, AName);
  };
  // For OPTIONS, "*" asks about the server as a whole and must reach the request line as it is,
  // not as a path.
  if (isMethod("OPTIONS") && uri.Document() == "*") ARequest->URL = "*";
  else ARequest->URL = FURI->GetPathAndParams();
  ARequest->IPVersion = uri.IPVersion();
  FURI->SetIPVersion(uri.IPVersion());

  for (const char* m : {"TRACE", "PUT", "OPTIONS", "DELETE", "PATCH"})
    if (isMethod(m) && ProtocolVersion != pv1_1) throw EIdException(RSHTTPMethodRequiresVersion);

  // The length is fixed before the headers are built. A POST or PUT without a source declares 0,
  // which tells the server not to wait for a body; for other methods -1 stands for no length,
  // since 0 is itself a valid one.
  if (ARequest->Source) ARequest->SetContentLength(ARequest->Source->Size());
  else if (EqualsNoCase(ARequest->Method, "POST") || EqualsNoCase(ARequest->Method, "PUT")) ARequest->SetContentLength(0);
  else ARequest->SetContentLength(-1);

  std::string host = FURI->Host();
  // The brackets keep the colons of an IPv6 address apart from the one before the port: "::1" on
  // port 8080 becomes "[::1]:8080".
  if (FURI->IPVersion() == Id_IPv6 && !NormalizeIPv6Address(host).empty()) host = "[" + host + "]";
  // The port is left out only when it is the default of the protocol in use, so https on port 80
  // still sends "h:80".
  if ((EqualsNoCase(FURI->Protocol(), "http") && FURI->Port() == "80") ||
      (EqualsNoCase(FURI->Protocol(), "https") && FURI->Port() == "443"))
    ARequest->Host = host;
  else
    ARequest->Host = host + ":" + FURI->Port();
}

// Sets the host and port to connect to and closes an open connection that leads elsewhere, but
// does not open a new one. The comparisons must precede SetHost and SetPort, which overwrite the
// old values.
TIdHTTPConnectionType TIdCustomHTTP::ChooseConnectTarget() {
  bool secure = EqualsNoCase(FURI->Protocol(), "HTTPS");
  if (ProxyParams()->ProxyServer().empty()) {
    if (Connected() && Socket() && Socket()->Binding() && Socket()->Binding()->IPVersion() != FURI->IPVersion())
      Disconnect();
    Integer port = StrToIntDef(FURI->Port(), 80);
    if (Connected() && (!EqualsNoCase(FURI->Host(), Host()) || port != Port())) Disconnect();
    SetHost(FURI->Host());
    SetPort(static_cast<Word>(port));
    return secure ? ctSSL : ctNormal;
  }
  // With a proxy, Host and Port name the proxy, so a change of target server goes unnoticed here.
  // SendRequestThrough compares the destination itself for tunnels.
  if (Connected() && (!EqualsNoCase(ProxyParams()->ProxyServer(), Host()) || ProxyParams()->ProxyPort() != Port()))
    Disconnect();
  SetHost(ProxyParams()->ProxyServer());
  SetPort(static_cast<Word>(ProxyParams()->ProxyPort()));
  return secure ? ctSSLProxy : ctProxy;
}

void TIdCustomHTTP::SendRequestThrough(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  // Bytes left over from an earlier reply would otherwise be read as the status line of this one.
  if (IOHandler()) IOHandler()->InputBuffer()->Clear();
  std::string destination = FURI->Host() + ":" + FURI->Port();
  TIdHTTPConnectionType type = ChooseConnectTarget();
  // FUseProxy and Destination still describe the previous request at this point, so they are
  // compared before being updated. Going from http to https through the same proxy keeps host and
  // port equal, yet the open connection has no tunnel and cannot be reused.
  if (type != ARequest->FUseProxy) {
    if (Connected()) Disconnect();
  } else if (type == ctSSLProxy && !EqualsNoCase(ARequest->Destination, destination)) {
    if (Connected()) Disconnect();
  }
  ARequest->FUseProxy = type;
  ARequest->Destination = destination;

  bool tunnel = false;
  switch (type) {
    case ctNormal:
    case ctSSL:
      // HTTP/1.0 closes the connection after each reply unless asked otherwise; HTTP/1.1 keeps it
      // open by default.
      if (ProtocolVersion == pv1_0 && ARequest->Connection.empty()) ARequest->Connection = "keep-alive";
      break;
    case ctProxy:
      // Without user information: credentials go in headers, never on the proxy's request line.
      ARequest->URL = FURI->GetFullURI(TIdURIOptionalFieldsSet{});
      if (ProtocolVersion == pv1_0 && ARequest->Connection.empty()) ARequest->ProxyConnection = "keep-alive";
      tunnel = HTTPOptions.Contains(hoNonSSLProxyUseConnectVerb) && !Connected();
      break;
    case ctSSLProxy:
      // A connection still open here already holds the tunnel to this destination, since the
      // checks above closed it otherwise. CONNECT is sent only on a new one.
      tunnel = !Connected();
      break;
  }

  // With a ready compressor, an empty value grows to "deflate, gzip" and then to "deflate, gzip,
  // identity". The containment checks keep codings from being added twice when the same request
  // object goes through here again.
  if (FCompressor && FCompressor->IsReady()) {
    for (const char* coding : {"deflate", "gzip"}) {
      if (ARequest->AcceptEncoding.empty()) ARequest->AcceptEncoding = coding;
      else if (!ContainsText(ARequest->AcceptEncoding, coding)) ARequest->AcceptEncoding += std::string(", ") + coding;
    }
  }
  if (!ARequest->AcceptEncoding.empty() && !ContainsText(ARequest->AcceptEncoding, "identity"))
    ARequest->AcceptEncoding += ", identity";

  if (tunnel) {
    std::unique_ptr<TIdHTTPProtocol> proto(CreateProtocol());
    TIdHTTPRequest* req = proto->Request();
    req->UserAgent = ARequest->UserAgent;
    req->Host = ARequest->Host;
    req->Pragma = "no-cache";
    req->URL = ARequest->Destination;
    req->Method = "CONNECT";
    req->ProxyConnection = "keep-alive";
    // OpenConnectionFor reads the connection type from the request it is given, so the CONNECT
    // request must carry it too.
    req->FUseProxy = ARequest->FUseProxy;
    for (;;) {
      // Called on every round: after an authentication challenge it keeps the connection if the
      // proxy allows that and opens a new one if not.
      OpenConnectionFor(req, proto->Response());
      proto->BuildAndSendRequest(nullptr);
      std::string status = ReadHeaderLine();
      // An empty line in place of a status line is taken as acceptance. No headers are read in
      // that case, and the made-up status lets the test below treat it like any 2xx reply.
      if (status.empty()) {
        proto->Response()->SetResponseText("HTTP/1.0 200 OK");
        proto->Response()->Connection = "close";
      } else {
        proto->Response()->SetResponseText(status);
        proto->RetrieveHeaders(MaxHeaderLines);
        StoreResponseCookies(proto->Response());
      }
      if (proto->Response()->ResponseCode() / 100 == 2) {
        // The tunnel stands: TLS with the server starts inside it.
        if (type == ctSSLProxy)
          if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler())) tls->SetPassThrough(false);
        break;
      }
      TIdHTTPWhatsNext next;
      try {
        next = proto->ProcessResponse({});
      } catch (const EIdHTTPProtocolException&) {
        Disconnect();  // the proxy's connection is no tunnel: nothing more goes over it
        throw;
      }
      if (next == wnAuthRequest) {
        req->URL = ARequest->Destination;
        continue;
      }
      if (next == wnGoToURL) {
        FAuthRetries = 0;
        FAuthProxyRetries = 0;
        continue;
      }
      // A refused tunnel ends the request: what was meant for the server must not go to the
      // proxy in clear text, whatever the error options say.
      std::string line = proto->Response()->ResponseText();
      Integer code = proto->Response()->ResponseCode();
      Disconnect();
      throw EIdHTTPProtocolException(code, Format(RSHTTPTunnelRefused, {line}), "");
    }
  } else {
    OpenConnectionFor(ARequest, AResponse);
  }

  // With a tunnel, the real request goes out only now, after the proxy has accepted. The body
  // follows the headers, so a request refused by the header checks sends none of it.
  FHTTPProto->BuildAndSendRequest(FURI.get());
  if (ARequest->Source) IOHandler()->Write(ARequest->Source, 0);
}

void TIdCustomHTTP::OpenConnectionFor(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  // AResponse still holds the previous exchange, whose keep-alive state decides whether the
  // connection may carry another request.
  if (!AResponse->KeepAlive()) Disconnect();
  if (IOHandler()) IOHandler()->InputBuffer()->Clear();
  // Notices a peer that closed the idle connection, so that the Connected test below does not
  // return early with a dead one.
  CheckForGracefulDisconnect(false);
  if (Connected()) return;
  SetIPVersion(FURI->IPVersion());
  const TIdHTTPConnectionType type = ARequest->UseProxy();
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
  if (type == ctSSL || type == ctSSLProxy) {
    if (!tls) tls = MakeTLSIOHandler();
    tls->SetURIToCheck(TargetURIText());
    // Through a proxy the connection starts in the clear: TLS follows the tunnel.
    tls->SetPassThrough(type == ctSSLProxy);
  } else if (tls) {
    // A TLS handler left from an https request, or set by the application, is switched to clear
    // text for a plain one.
    tls->SetPassThrough(true);
    tls->SetURIToCheck(TargetURIText());
  }
  Connect();
}

TIdSSLIOHandlerSocketBase* TIdCustomHTTP::MakeTLSIOHandler() {
  // A handler the application set is its choice; one this client made for plain requests
  // gives way.
  if (IOHandler() && !ManagedIOHandler()) throw EIdIOHandlerPropInvalid(RSIOHandlerPropInvalid);
  // The owned pointer frees the new handler if a later step throws; release hands it over only
  // once it is configured. When no provider exists the cast yields null and the exception follows.
  TOwned<TIdIOHandler> made(TIdIOHandler::TryMakeIOHandler(IOHandlerClassOf<TIdSSLIOHandlerSocketBase>()));
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(made.get());
  if (!tls) throw EIdIOHandlerPropInvalid(RSIOHandlerPropInvalid);
  // These settings apply only to the OpenSSL handler; another provider's handler is installed with
  // its own defaults.
  if (auto* openssl = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(tls)) {
    TIdSSLOptions* options = openssl->SSLOptions();
    // Any version the library and the server agree on, and a peer that proves who it is: a
    // certificate the system's authorities vouch for, naming the host of the URL.
    options->SetMethod(sslvSSLv23);
    options->Mode = sslmClient;
    options->VerifyMode = {sslvrfPeer};
    options->VerifyDepth = DefaultTLSVerifyDepth;
  }
  tls->OnStatus = OnStatus;
  SetIOHandler(made.release());
  // Records that the client made this handler, which the check at the top uses to tell it from one
  // set by the application.
  SetManagedIOHandler(true);
  return tls;
}

std::string TIdCustomHTTP::TargetURIText() const {
  // Without user information: the handler needs the host, not the credentials.
  return FURI->GetFullURI(TIdURIOptionalFieldsSet{});
}

void TIdCustomHTTP::AddRequestCookies(TIdURI* AURI, TIdHTTPRequest* ARequest) {
  // The flag tells the cookie manager whether the target is https, and the cookies go straight
  // into the raw headers that BuildAndSendRequest has just built.
  if (AllowCookies && FCookieManager)
    FCookieManager->GenerateClientCookies(AURI, EqualsNoCase(AURI->Protocol(), "HTTPS"), ARequest->RawHeaders());
}

void TIdCustomHTTP::StoreResponseCookies(TIdHTTPResponse* AResponse) {
  if (!AllowCookies) return;
  if (!FCookieManager) {
    // The manager is created only when the first reply is processed with cookies allowed. The flag
    // is set after the setter, which clears it, and makes a later replacement free this manager.
    SetCookieManager(Make<TIdCookieManager>(this));
    FImplicitCookieManager = true;
  }
  TStringList cookies;
  AResponse->RawHeaders()->Extract("Set-Cookie", &cookies);
  AResponse->MetaHTTPEquiv()->RawHeaders()->Extract("Set-Cookie", &cookies);
  FCookieManager->AddServerCookies(&cookies, FURI.get());
}

std::string TIdCustomHTTP::ReadHeaderLine() {
  std::string line = IOHandler()->ReadLn();
  // Without this check a timeout would look like an empty line, which ends a header block and, in
  // the CONNECT exchange, counts as acceptance.
  if (IOHandler()->ReadLnTimedout()) throw EIdReadTimeout(RSReadTimeout);
  return line;
}

}  // namespace vrn
