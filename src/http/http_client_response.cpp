// The client's replies: the status line and header block, the decision on what comes next
// (redirect, authentication round, body, error) and keep-alive.
#include "http/http_client.h"

#include "transport/core/global.h"
#include "transport/text/charsets.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TIdHTTPResponse
// ---------------------------------------------------------------------------------------------

TIdHTTPResponse::TIdHTTPResponse(TIdCustomHTTP* AHTTP) : TIdResponseHeaderInfo(AHTTP), FHTTP(AHTTP) {
  FMetaHTTPEquiv.reset(Make<TIdMetaHTTPEquiv>(this));
}

TIdHTTPResponse::~TIdHTTPResponse() = default;

// The META headers go together with the reply's own, so those of one page cannot show up in the
// next reply.
void TIdHTTPResponse::Clear() {
  TIdResponseHeaderInfo::Clear();
  if (FMetaHTTPEquiv) FMetaHTTPEquiv->Clear();
}

// Stores the status line and resets the code to -1, which makes ResponseCode parse it on first
// use. The version is the three characters from position 6, counted from 1: "HTTP/1.1 200 OK"
// gives 1.1. Anything unknown counts as 1.0.
void TIdHTTPResponse::SetResponseText(const std::string& AValue) {
  FResponseText = AValue;
  FResponseCode = -1;
  FResponseVersion = pv1_0;
  std::string version = Copy(AValue, 6, 3);
  if (EqualsNoCase(version, "1.0")) FResponseVersion = pv1_0;
  else if (EqualsNoCase(version, "1.1")) FResponseVersion = pv1_1;
}

// Parses the second word of the status line once and keeps it. A part after a dot is cut off, so
// "HTTP/1.1 401.2 Unauthorized" gives 401. An unreadable code stays -1, is tried again at each
// call, and ends up in the error branch of ProcessResponse.
Integer TIdHTTPResponse::ResponseCode() {
  if (FResponseCode == -1) {
    std::string s = FResponseText;
    CutToken(s, " ");
    s = Trim(s);
    s = CutToken(s, " ");
    s = CutToken(s, ".");
    FResponseCode = TrimStrToIntDef(s, -1);
  }
  return FResponseCode;
}

// Works the answer out afresh at each call, overwriting FKeepAlive: the connection must be up, the
// request must not have asked to close, and the reply must agree. Through a proxy the
// Proxy-Connection values have to agree as well.
bool TIdHTTPResponse::KeepAlive() {
  TIdCustomHTTP* http = FHTTP;
  // Looks at the socket first, so that a close by the peer is noticed before Connected is asked.
  if (http->Connected()) http->IOHandler()->CheckForDisconnect(false, false);
  FKeepAlive = http->Connected();
  TIdHTTPRequest* request = http->Request();
  bool proxied = request->UseProxy() == ctProxy || request->UseProxy() == ctSSLProxy;
  auto is = [](const std::string& AValue, const char* AWord) { return EqualsNoCase(Trim(AValue), AWord); };
  if (FKeepAlive) {
    FKeepAlive = !is(request->Connection, "CLOSE");
    if (FKeepAlive && proxied) FKeepAlive = !is(request->ProxyConnection, "CLOSE");
  }
  if (FKeepAlive) {
    // The default turns on the client's own ProtocolVersion: under 1.0 the reply must say
    // keep-alive, while otherwise it only must not say close. A reply without a Connection header
    // thus ends the connection in the first case and keeps it in the second.
    if (http->ProtocolVersion == pv1_0) {
      FKeepAlive = is(Connection, "KEEP-ALIVE");
      if (FKeepAlive && proxied) FKeepAlive = is(ProxyConnection, "KEEP-ALIVE");
    } else {
      FKeepAlive = !is(Connection, "CLOSE");
      if (FKeepAlive && proxied) FKeepAlive = !is(ProxyConnection, "CLOSE");
    }
  }
  return FKeepAlive;
}

// Lets the page's META headers replace the reply's raw headers of the same name. Works on
// ContentStream, so ReadResponseBody calls it while the decoded body is there in memory.
void TIdHTTPResponse::ApplyMetaHeaders() {
  FMetaHTTPEquiv->ProcessMetaHTTPEquiv(ContentStream);
  TIdHeaderList* meta = FMetaHTTPEquiv->RawHeaders();
  if (meta->Count() > 0) {
    for (int i = 0; i < meta->Count(); ++i) {
      std::string name = meta->GetName(i);
      if (!name.empty()) RawHeaders()->SetValue(name, meta->GetValue(name));
    }
    // The response's fields are filled from the raw headers, so they are parsed again after the
    // replacements.
    ParseRawHeaders();
  }
  // Comes last so that parsing the headers again cannot undo the charset found in the page.
  if (!FMetaHTTPEquiv->CharSet.empty()) CharSet = FMetaHTTPEquiv->CharSet;
}

// ---------------------------------------------------------------------------------------------
// Headers and the next step
// ---------------------------------------------------------------------------------------------

void TIdHTTPProtocol::RetrieveHeaders(Integer AMaxHeaderCount) {
  // Starts from an empty response, since lines are added one by one and would otherwise mix with
  // those of the previous reply.
  FResponse->Clear();
  try {
    std::string line = FHTTP->ReadHeaderLine();
    Integer taken = 0;
    // A limit below 1 means no limit; this loop then ends only at the blank line, and the dropping
    // loop after it has nothing to do.
    while (!line.empty() && (AMaxHeaderCount < 1 || taken < AMaxHeaderCount)) {
      FResponse->RawHeaders()->Add(line);
      ++taken;
      line = FHTTP->ReadHeaderLine();
    }
    // Lines past the limit are read and dropped up to the end of the block, so they are not
    // taken for the body or the next reply; a block that never ends is cut off.
    Integer dropped = 0;
    while (!line.empty()) {
      // With a limit of 100, the first 100 lines are kept, the next 1000 are dropped and the one
      // after them throws.
      if (++dropped > AMaxHeaderCount * 10) throw EIdMaxCaptureLineExceeded(RSMaxCaptureLineExceeded);
      line = FHTTP->ReadHeaderLine();
    }
  } catch (const EIdConnClosedGracefully&) {
    // A close in the middle of the block is not an error here: the lines that did arrive are still
    // parsed below.
    FHTTP->Disconnect();
  } catch (...) {
    // A failing Disconnect must not hide the first error; once its exception is swallowed, the
    // bare throw passes on the original one.
    try {
      FHTTP->Disconnect();
    } catch (const std::exception&) {
    }
    throw;
  }
  FResponse->ParseRawHeaders();
  // The body's length is read as the server reads a request's: digits only, one value however
  // often it is given; anything else leaves the framing unknown, so the connection goes.
  const std::string coding = Trim(FResponse->TransferEncoding);
  // Under any other transfer coding the length does not frame the body, so Content-Length is not
  // examined here.
  if (coding.empty() || EqualsNoCase(coding, "identity")) {
    UInt64 length = 0;
    bool present = false;
    // Values above INT64_MAX are refused as well, because the cast to Int64 below would make them
    // negative.
    if (!ContentLengthOf(FResponse->RawHeaders(), length, present) ||
        (present && length > static_cast<UInt64>(INT64_MAX))) {
      const std::string shown = Copy(FResponse->RawHeaders()->GetValue("Content-Length"), 1, 64);
      try {
        FHTTP->Disconnect();
      } catch (const std::exception&) {
      }
      throw EIdHTTPInvalidContentLength(Format(RSHTTPInvalidContentLength, {shown}));
    }
    if (present) FResponse->SetContentLength(static_cast<Int64>(length));
  }
}

// Decides by status what follows the headers. wnGoToURL and wnAuthRequest ask the caller to send
// again, with the request already changed for it; wnJustExit ends the exchange. Bodies are read,
// dropped or turned into an exception on the way.
TIdHTTPWhatsNext TIdHTTPProtocol::ProcessResponse(const std::vector<int16_t>& AIgnoreReplies) {
  if (FHTTP->OnHeadersAvailable) {
    bool proceed = true;
    FHTTP->OnHeadersAvailable(FHTTP, FResponse->RawHeaders(), proceed);
    if (!proceed) {
      // The body stays unread, so the connection cannot carry another reply. Setting the flag
      // alone would not last, as KeepAlive recomputes it; the "close" in Connection is what makes
      // it answer false.
      FResponse->SetKeepAlive(false);
      FResponse->Connection = "close";
      return wnJustExit;
    }
  }
  Integer code = FResponse->ResponseCode();
  // 304 is no redirect and falls through to CheckProtocolError at the end, which raises unless the
  // options or the ignore list say otherwise.
  if (code / 100 == 3 && code != 304) {
    if (FResponse->Location.empty()) {
      CheckProtocolError(AIgnoreReplies);
      return wnJustExit;
    }
    // Counted before the event, so the handler sees the number of the redirect it is asked about,
    // and the comparison with RedirectMaximum includes it.
    ++FHTTP->FRedirectCount;
    std::string location = FResponse->Location;
    std::string method = FRequest->Method;
    // Works on local copies of location and method, which the handler may rewrite; they reach the
    // request only if the redirect is followed.
    if (!FHTTP->DoRedirectEvent(location, method, FHTTP->FRedirectCount)) {
      CheckProtocolError(AIgnoreReplies);
      return wnJustExit;
    }
    TIdHTTPWhatsNext result;
    if (FHTTP->HandleRedirects && FHTTP->FRedirectCount < FHTTP->RedirectMaximum) {
      result = wnGoToURL;
      // Compares the target with FURI, so it has to run while FURI still describes the server that
      // sent the redirect.
      FHTTP->DropCredentialsForRedirect(FRequest.get(), location);
      FRequest->URL = location;
      // A POST answered with 303 goes on as a GET without a body. For 307, or for 302 without
      // hoTreat302Like303, the source stays and the method is the one the handler left.
      if (code == 303 || (code == 302 && FHTTP->HTTPOptions.Contains(hoTreat302Like303))) {
        FRequest->Source = nullptr;
        FRequest->Method = "GET";
      } else {
        FRequest->Method = method;
      }
      FRequest->MethodOverride.clear();
    } else {
      result = wnJustExit;
      // A redirect that is not followed still shows the caller the handler's version of the
      // location.
      FResponse->Location = location;
    }
    if (FHTTP->Connected()) DiscardResponseBody();
    return result;
  }
  if (code / 100 == 2) {
    ReadContent();
    return wnJustExit;
  }
  // What follows a 101 belongs to the protocol switched to, so nothing is read as a body.
  if (code == 101) {
    FResponse->SetKeepAlive(true);
    return wnJustExit;
  }
  if (code == 401 || code == 407) {
    bool proxy = code == 407;
    // A reference, because the Negotiate methods raise the same counter. The limit is tested
    // before they are called, so once it is reached no further round begins.
    Integer& retries = proxy ? FHTTP->FAuthProxyRetries : FHTTP->FAuthRetries;
    if (retries < FHTTP->MaxAuthRetries &&
        (proxy ? FHTTP->NegotiateProxyAuthorization(FRequest.get(), FResponse.get())
               : FHTTP->NegotiateAuthorization(FRequest.get(), FResponse.get()))) {
      // With hoInProcessAuth the refusal's body is dropped and the request is to be repeated at
      // once. Otherwise the body goes to the caller, and the prepared authentication stays in
      // place for a later request.
      if (FHTTP->HTTPOptions.Contains(hoInProcessAuth)) {
        DiscardResponseBody();
        return wnAuthRequest;
      }
      ReadContent();
      return wnJustExit;
    }
    TIdAuthentication* auth = proxy ? FHTTP->ProxyParams()->Authentication() : FRequest->Authentication();
    // A failed exchange is wound back so that a later request does not resume it halfway.
    if (auth) auth->Reset();
    CheckProtocolError(AIgnoreReplies);
    return wnJustExit;
  }
  CheckProtocolError(AIgnoreReplies);
  return wnJustExit;
}

void TIdHTTPProtocol::ReadContent() {
  auto isHead = [&](const std::string& AMethod) { return EqualsNoCase(AMethod, "HEAD"); };
  // A null stream still lets ReadResponseBody take in unexpected bytes when
  // hoWaitForUnexpectedData is set, but keeps them out of the caller's content.
  if (isHead(FRequest->Method) || isHead(FRequest->MethodOverride) || FResponse->ResponseCode() == 204)
    DiscardResponseBody();
  else
    FHTTP->ReadResponseBody(this);
}

// Reads the body of a reply that is no success and raises if wanted. When raising, the body goes
// to a temporary stream and into the exception; for an ignored status it is dropped, or stored in
// the caller's stream under hoWantProtocolErrorContent.
void TIdHTTPProtocol::CheckProtocolError(const std::vector<int16_t>& AIgnoreReplies) {
  Integer code = FResponse->ResponseCode();
  bool raise = true, discard = true;
  if (FHTTP->HTTPOptions.Contains(hoNoProtocolErrorException) ||
      FindInSmallIntArray(static_cast<int16_t>(code), AIgnoreReplies) >= 0) {
    raise = false;
    discard = !FHTTP->HTTPOptions.Contains(hoWantProtocolErrorContent);
  }
  TMemoryStream temp;
  TStream* saved = FResponse->ContentStream;
  // Every way out must put the saved stream back, because temp dies with this method.
  FResponse->ContentStream = raise ? &temp : (discard ? nullptr : saved);
  try {
    FHTTP->ReadResponseBody(this);
  } catch (const EIdConnClosedGracefully&) {
    // A lost connection does not replace the protocol error: it is still raised below, with as
    // much of the body as arrived.
    FHTTP->Disconnect();
  } catch (...) {
    FResponse->ContentStream = saved;
    try {
      FHTTP->Disconnect();
    } catch (const std::exception&) {
    }
    throw;
  }
  FResponse->ContentStream = saved;
  if (raise) {
    temp.SetPosition(0);
    // CharSet is read after the body, so a charset named in the error page itself can already be
    // in effect.
    throw EIdHTTPProtocolException(code, FResponse->ResponseText(), StreamToStringInCharset(&temp, FResponse->CharSet));
  }
}

// Takes the body off the connection without storing it, so that the next reply begins at its
// status line. A close by the peer counts as done; other errors disconnect and are passed on.
void TIdHTTPProtocol::DiscardResponseBody() {
  TStream* saved = FResponse->ContentStream;
  FResponse->ContentStream = nullptr;
  try {
    FHTTP->ReadResponseBody(this);
  } catch (const EIdConnClosedGracefully&) {
    FHTTP->Disconnect();
  } catch (...) {
    FResponse->ContentStream = saved;
    try {
      FHTTP->Disconnect();
    } catch (const std::exception&) {
    }
    throw;
  }
  FResponse->ContentStream = saved;
}

// ---------------------------------------------------------------------------------------------
// Redirects and authentication
// ---------------------------------------------------------------------------------------------

bool TIdCustomHTTP::DoRedirectEvent(std::string& Location, std::string& VMethod, Integer ARedirectCount) {
  // Without a handler HandleRedirects is the answer. A handler may accept a redirect although
  // HandleRedirects is off; ProcessResponse then raises no error but does not follow it either.
  bool handled = HandleRedirects;
  if (OnRedirect) {
    // A copy, so a handler that changes the number does not alter the real count.
    Integer num = ARedirectCount;
    OnRedirect(this, Location, num, handled, VMethod);
  }
  return handled;
}

// Keeps the login only if protocol, host and port all stay the same. Going from http to https on
// one host already counts as another origin. Proxy credentials are not touched.
void TIdCustomHTTP::DropCredentialsForRedirect(TIdHTTPRequest* ARequest, const std::string& ALocation) {
  TIdURI target(ALocation);
  if (target.Host().empty()) return;  // relative: the same origin
  // Fills in the default port, so that an https location with an explicit 443 equals one without a
  // port.
  auto portOf = [](const TIdURI& AURI) {
    if (!AURI.Port().empty()) return AURI.Port();
    return std::string(EqualsNoCase(AURI.Protocol(), "https") ? "443" : "80");
  };
  // A location such as "//host/path" names no protocol and takes the current one; it is set on a
  // copy so that portOf picks the matching default.
  std::string protocol = target.Protocol().empty() ? FURI->Protocol() : target.Protocol();
  TIdURI resolved(ALocation);
  resolved.SetProtocol(protocol);
  if (EqualsNoCase(protocol, FURI->Protocol()) && EqualsNoCase(target.Host(), FURI->Host()) &&
      portOf(resolved) == portOf(*FURI))
    return;
  ARequest->SetAuthentication(nullptr);
  ARequest->BasicAuthentication = false;
  ARequest->Username.clear();
  ARequest->Password.clear();
  FURI->SetUsername("");
  FURI->SetPassword("");
  TIdHeaderList* custom = ARequest->CustomHeaders();
  // Runs backwards because deleting an entry moves the later ones down, and a forward loop would
  // skip the next one.
  for (int i = custom->Count() - 1; i >= 0; --i)
    if (EqualsNoCase(Trim(custom->GetName(i)), "Authorization")) custom->Delete(i);
}

namespace {

// The class of the first challenge whose scheme is registered, or none.
TIdAuthenticationClass FirstKnownAuthScheme(TIdHeaderList* AChallenges) {
  for (int i = 0; i < AChallenges->Count(); ++i) {
    std::string line = AChallenges->Strings(i);
    // The first word of a challenge is its scheme, so the order the server lists them in decides
    // between several known ones.
    if (TIdAuthenticationClass cls = FindAuthSchemeClass(CutToken(line, " "))) return cls;
  }
  return nullptr;
}

}  // namespace

// Prepares the request's authentication for one more round; true means that the request should be
// sent again. Each call counts as a try, failed ones included.
bool TIdCustomHTTP::NegotiateAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  ++FAuthRetries;
  // The scheme is chosen only once. Later rounds keep the same object, because an exchange of
  // several steps holds its state there.
  if (!ARequest->Authentication()) {
    TIdHeaderList* challenges = AResponse->WWWAuthenticate();
    TIdAuthenticationClass cls = FirstKnownAuthScheme(challenges);
    if (OnSelectAuthorization) OnSelectAuthorization(this, cls, challenges);
    if (!cls) return false;
    ARequest->SetAuthentication(cls->Create());
  }
  TIdAuthentication* auth = ARequest->Authentication();
  auth->SetUsername(ARequest->Username);
  auth->SetPassword(ARequest->Password);
  auth->Params()->SetValue("Authorization", auth->Authentication());
  auth->SetAuthParams(AResponse->WWWAuthenticate());
  // Next moves the scheme on until it is ready or gives up. After the program has supplied a login
  // the loop calls Next again, so the new values are used in the same round.
  for (;;) {
    switch (auth->Next()) {
      case wnDoRequest:
        return true;
      case wnFail:
        return false;
      case wnAskTheProgram: {
        if (!OnAuthorization) return false;
        auth->SetUsername(ARequest->Username);
        auth->SetPassword(ARequest->Password);
        bool handled = false;
        OnAuthorization(this, auth, handled);
        if (!handled) return false;
        // The login is written back to the request because the next round loads the authentication
        // from there.
        ARequest->BasicAuthentication = true;
        ARequest->Username = auth->Username();
        ARequest->Password = auth->Password();
        break;
      }
    }
  }
}

// The counterpart for 407. Its state lives in ProxyParams and not in the request, so a redirect to
// another server leaves it alone.
bool TIdCustomHTTP::NegotiateProxyAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  (void)ARequest;
  ++FAuthProxyRetries;
  TIdProxyConnectionInfo* proxy = ProxyParams();
  if (!proxy->Authentication()) {
    TIdHeaderList* challenges = AResponse->ProxyAuthenticate();
    TIdAuthenticationClass cls = FirstKnownAuthScheme(challenges);
    if (OnSelectProxyAuthorization) OnSelectProxyAuthorization(this, cls, challenges);
    if (!cls) return false;
    proxy->SetAuthentication(cls->Create());
  }
  TIdAuthentication* auth = proxy->Authentication();
  auth->SetUsername(proxy->ProxyUsername);
  auth->SetPassword(proxy->ProxyPassword);
  auth->SetAuthParams(AResponse->ProxyAuthenticate());
  for (;;) {
    switch (auth->Next()) {
      case wnDoRequest:
        return true;
      case wnFail:
        return false;
      case wnAskTheProgram: {
        if (!OnProxyAuthorization) return false;
        auth->SetUsername(proxy->ProxyUsername);
        auth->SetPassword(proxy->ProxyPassword);
        bool handled = false;
        OnProxyAuthorization(this, auth, handled);
        if (!handled) return false;
        proxy->ProxyUsername = auth->Username();
        proxy->ProxyPassword = auth->Password();
        break;
      }
    }
  }
}

void TIdCustomHTTP::DoDisconnectedEvent() {
  // What the peer sent and nobody read belongs to the connection that is gone.
  if (IOHandler()) IOHandler()->InputBuffer()->Clear();
  TIdTCPClientCustom::DoDisconnectedEvent();
  // The rest works on the request, so it is skipped while no protocol object exists.
  if (!FHTTPProto) return;
  TIdAuthentication* auth = Request()->Authentication();
  // A completed exchange is handed to the manager together with its URI, if there is one, and
  // taken off the request either way; the next challenge then chooses a scheme anew.
  if (auth && auth->CurrentStep() == auth->Steps()) {
    if (FAuthenticationManager) FAuthenticationManager->AddAuthentication(auth, FURI.get());
    Request()->SetAuthentication(nullptr);
  } else if (auth && auth->KeepAlive()) {
    // A scheme that authenticates the connection (NTLM) went with it: the next connection
    // starts its exchange over instead of answering a challenge it never got.
    auth->Reset();
  }
  TIdAuthentication* proxyAuth = ProxyParams() ? ProxyParams()->Authentication() : nullptr;
  // The proxy's object is kept and only reset, whether its exchange was complete or bound to the
  // lost connection.
  if (proxyAuth && (proxyAuth->CurrentStep() == proxyAuth->Steps() || proxyAuth->KeepAlive())) proxyAuth->Reset();
}

}  // namespace vrn
