/*
 * Runs the HTTP/1 side of a TCP server: takes one request at a time from a connection's IO
 * handler, checks it, passes it to the event handlers and writes the reply. ExecuteContext loops
 * over a whole connection, ExecuteBufferedRequest runs a single request; both go through
 * GuardRequests, which decides on disconnecting, into HandleRequest. A caller that collects
 * requests first asks BufferedRequestProgress, may settle an Expect header with AnswerExpectation,
 * and passes that outcome on. The read helpers report a bad request as THTTPRefusal, which
 * HandleRequest turns into a closing reply. Connections share the session list, so StartServer
 * prepares it before they begin and StopServer removes or empties it after they end.
 */
#include "http/http_server.h"

#include <utility>

#include "rtl/sysutils.h"
#include "tls/ssl_io_handler.h"
#include "transport/core/global.h"
#include "transport/core/text_encoding.h"
#include "transport/io/io_handler.h"
#include "transport/socket/stack.h"
#include "transport/tcp/scheduler.h"
#include "transport/text/coder_mime.h"
#include "transport/text/uri.h"

namespace vrn {

namespace {

// A request the loop refuses: answered with Code, then the connection closes.
struct THTTPRefusal {
  // The HTTP status of the reply: 431 for a head over its size or line limit, 400 for an overlong
  // chunk line.
  Integer Code;
};

// The connection's peer is gone: the loop ends without a word.
bool IsQuietSocketError(const EIdSocketError& E) {
  // GuardRequests turns these three codes into a plain false; a socket error with another code is
  // rethrown after the disconnect.
  return E.LastError() == 10053 || E.LastError() == 10054 || E.LastError() == 10058;
}

// One line of a request head within the head's deadline (0: none) and byte budget.
std::string ReadHeadLine(TIdIOHandler* AIO, UInt64 ADeadline, Integer ABudget) {
  Integer wait = -1;  // without a deadline, the handler's read time-out
  if (ADeadline != 0) {
    UInt64 now = ReadTickCount64();
    // The deadline is a fixed point in time, so each line gets only what is left of it, and a head
    // sent line by line cannot stretch it. This test also keeps the unsigned subtraction below
    // from wrapping: with the deadline at 15000 and now at 12000, the wait is 3000.
    if (now >= ADeadline) throw EIdReadTimeout(RSReadTimeout);
    wait = static_cast<Integer>(std::min<UInt64>(ADeadline - now, 0x7FFFFFFF));
  }
  std::string line;
  try {
    // A budget that is used up still goes in as 1, so the limit stays positive; the header loop
    // checks for a negative budget itself after each line.
    line = AIO->ReadLn(LF, wait, std::max(ABudget, 1), Shared8BitEncoding());
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    throw THTTPRefusal{431};
  }
  // The expired wait shows as a flag, not as an exception. Without this test an empty result would
  // pass for the blank line that ends the head.
  if (AIO->ReadLnTimedout()) throw EIdReadTimeout(RSReadTimeout);
  return line;
}

// A line of a chunked body within the handler's read time-out and ADeadline (0: none):
// EIdReadTimeout when it does not come in time, THTTPRefusal{400} when it is longer than
// AMaxLength.
std::string ReadBodyLine(TIdIOHandler* AIO, UInt64 ADeadline, Integer AMaxLength) {
  Integer wait = IdTimeoutDefault;
  if (ADeadline != 0) {
    const UInt64 now = ReadTickCount64();
    if (now >= ADeadline) throw EIdReadTimeout(RSReadTimeout);
    const Integer left = static_cast<Integer>(std::min<UInt64>(ADeadline - now, 0x7FFFFFFF));
    // The shorter wait wins: a read time-out of 30000 with 5000 left to the deadline waits 5000. A
    // read time-out of 0 or less counts as none, so the time left applies alone.
    wait = AIO->ReadTimeout() > 0 ? std::min(AIO->ReadTimeout(), left) : left;
  }
  std::string line;
  try {
    line = AIO->ReadLn(LF, wait, std::max(AMaxLength, 1), Shared8BitEncoding());
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    throw THTTPRefusal{400};
  }
  // An empty line is the correct end of a chunk's data, so a timed-out read must not come back
  // looking like one.
  if (AIO->ReadLnTimedout()) throw EIdReadTimeout(RSReadTimeout);
  return line;
}

// Moves ACount body bytes into AStream as they arrive. Each wait lasts at most the handler's
// read time-out (EIdReadTimeout past it), and all of them end by ADeadline (0: none): false when
// the deadline came first. A peer that goes before the end raises EIdConnClosedGracefully.
bool ReadBodyBytes(TIdIOHandler* AIO, TStream* AStream, UInt64 ACount, UInt64 ADeadline) {
  TIdBuffer* input = AIO->InputBuffer();
  const Integer own = AIO->ReadTimeout() > 0 ? AIO->ReadTimeout() : -1;
  while (ACount > 0) {
    // Waiting, and with it the deadline test, happens only when the buffer is empty. Bytes that
    // have already arrived are moved even if the deadline has passed meanwhile.
    if (input->Size() == 0) {
      Integer wait = own;
      const UInt64 start = ReadTickCount64();
      if (ADeadline != 0) {
        if (start >= ADeadline) return false;
        const Integer left = static_cast<Integer>(std::min<UInt64>(ADeadline - start, 0x7FFFFFFF));
        wait = wait < 0 ? left : std::min(wait, left);
      }
      if (!AIO->CheckForDataOnSource(wait < 0 ? IdTimeoutInfinite : wait)) {
        AIO->CheckForDisconnect(true, true);
        const UInt64 now = ReadTickCount64();
        // Thrown only when the full read time-out went by with the deadline still ahead. With a
        // time-out of 30000 and 5000 left, the wait ends after 5000, nothing is thrown here, and
        // the next turn returns false. A wait that ends early simply starts again.
        if (own >= 0 && now - start >= static_cast<UInt64>(own) && (ADeadline == 0 || now < ADeadline))
          throw EIdReadTimeout(RSReadTimeout);
      }
      continue;
    }
    // Takes no more than the body still needs, since what follows belongs to the next chunk line
    // or request: with 10 bytes wanted and 25 buffered, 15 stay in the buffer.
    const Integer n = static_cast<Integer>(std::min<UInt64>(ACount, static_cast<UInt64>(input->Size())));
    input->ExtractToStream(AStream, n);
    ACount -= static_cast<UInt64>(n);
  }
  return true;
}

// The major and minor numbers of "HTTP/1.1" (-1 for a part that is missing or no number).
void ParseVersion(const std::string& AVersion, Integer& VMajor, Integer& VMinor) {
  // "HTTP/1.1" loses everything up to the slash, and "1.1" splits at the dot into 1 and 1.
  // "HTTP/2" gives 2 and -1, and text without a slash is parsed from its start.
  std::string v = AVersion;
  const size_t slash = v.find('/');
  if (slash != std::string::npos) v.erase(0, slash + 1);
  const size_t dot = v.find('.');
  VMajor = TrimStrToIntDef(v.substr(0, dot), -1);
  VMinor = dot == std::string::npos ? -1 : TrimStrToIntDef(v.substr(dot + 1), -1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

TIdCustomHTTPServer::~TIdCustomHTTPServer() {
  // The flag marks a list that StartServer made itself; one set from outside is not freed here.
  // BeforeDestruction clears the flag after freeing, so the list is not freed twice.
  if (FImplicitSessionList) FreeAndNil(FSessionList);
}

void TIdCustomHTTPServer::BeforeDestruction() {
  TIdCustomTCPServer::BeforeDestruction();
  if (FImplicitSessionList) {
    FreeAndNil(FSessionList);
    FImplicitSessionList = false;
  }
}

void TIdCustomHTTPServer::PrepareComponent() {
  TIdCustomTCPServer::PrepareComponent();
  SetDefaultPort(80);
  FMIMETable = std::make_unique<TIdThreadSafeMimeTable>(false);
}

void TIdCustomHTTPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdCustomTCPServer::Notification(AComponent, AOperation);
  // SetSessionList registers for this notice. Dropping the pointer here keeps StopServer and the
  // session lookups from using a list that is being destroyed.
  if (AOperation == opRemove && AComponent == FSessionList) {
    FSessionList = nullptr;
    FImplicitSessionList = false;
  }
}

void TIdCustomHTTPServer::SetSessionState(bool AValue) {
  // Connection threads read this flag without a lock, so it may not change while the server is
  // active. Setting the value it already has is allowed, as are design mode and loading.
  if (AValue != FSessionState && Active() && !InDesignMode() && !InLoadingState())
    throw EIdHTTPCannotSwitchSessionStateWhenActive(RSHTTPCannotSwitchSessionStateWhenActive);
  FSessionState = AValue;
}

void TIdCustomHTTPServer::SetSessionIDCookieName(const std::string& AValue) {
  if (Active() && !InDesignMode() && !InLoadingState())
    throw EIdHTTPCannotSwitchSessionIDCookieNameWhenActive(RSHTTPCannotSwitchSessionIDCookieNameWhenActive);
  if (Trim(AValue).empty()) throw EIdException(RSHTTPInvalidCookieName);
  FSessionIDCookieName = AValue;
}

void TIdCustomHTTPServer::SetSessionList(TIdHTTPCustomSessionList* AValue) {
  // Must come before the freeing below: setting the server's own implicit list again would
  // otherwise destroy it and then store the dead pointer.
  if (AValue == FSessionList) return;
  if (Active()) throw EIdException(RSHTTPCannotSwitchSessionListWhenActive);
  // An implicit list is destroyed with the switch, while a list from outside only loses its
  // registration and stays with its owner.
  if (FImplicitSessionList) {
    FreeAndNil(FSessionList);
    FImplicitSessionList = false;
  } else if (FSessionList) {
    FSessionList->RemoveFreeNotification(this);
  }
  FSessionList = AValue;
  if (FSessionList) FSessionList->FreeNotification(this);
}

void TIdCustomHTTPServer::StartServer() {
  // Without a list set from outside the server makes its own. It gets no owner, so
  // FImplicitSessionList alone decides who frees it.
  if (!FSessionList) {
    FSessionList = Make<TIdHTTPDefaultSessionList>(nullptr);
    FImplicitSessionList = true;
  }
  // A SessionTimeOut of 0 turns sessions off: FSessionState becomes false, no cleaner thread
  // starts and CreateSession returns null.
  if (SessionTimeOut != 0) FSessionList->SessionTimeout = SessionTimeOut;
  else FSessionState = false;
  // The list calls the Do methods instead of holding copies of the handlers, so a handler assigned
  // later is still found.
  FSessionList->OnSessionStart = [this](TIdHTTPSession* S) { DoSessionStartEvent(S); };
  FSessionList->OnSessionEnd = [this](TIdHTTPSession* S) { DoSessionEndEvent(S); };
  // Sessions are ready before the first connection can ask for one.
  if (FSessionState) FSessionCleanupThread = Make<TIdHTTPSessionCleanerThread>(FSessionList);
  // If the listener cannot start, the cleaner must not stay behind. The exchange empties the field
  // before the thread is freed, so a later StopServer does not free it again.
  try {
    TIdCustomTCPServer::StartServer();
  } catch (...) {
    if (TIdHTTPSessionCleanerThread* t = std::exchange(FSessionCleanupThread, nullptr)) t->Free();
    throw;
  }
}

void TIdCustomHTTPServer::StopServer() {
  // The cleaner works on FSessionList, so it is ended and waited for before the list is freed or
  // cleared below. Without sessions there is no thread and this step is skipped.
  if (TIdHTTPSessionCleanerThread* t = std::exchange(FSessionCleanupThread, nullptr)) {
    t->SetPriority(tpNormal);
    t->TerminateAndWaitFor();
    t->Free();
  }
  // The connections end first: none of them may be inside the session list when it goes.
  TIdCustomTCPServer::StopServer();
  // No session outlives a stop. The server's own list goes and the next StartServer makes a new
  // one; a list from outside stays in place but is emptied.
  if (FImplicitSessionList) {
    FreeAndNil(FSessionList);
    FImplicitSessionList = false;
  } else if (FSessionList) {
    FSessionList->Clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

void TIdCustomHTTPServer::DoConnectEvent(TIdContext* AContext) {
  TIdIOHandler* io = AContext->Connection() ? AContext->Connection()->IOHandler() : nullptr;
  if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(io)) {
    // Without a binding the port is 0, which counts as plain text unless an OnQuerySSLPort handler
    // says otherwise.
    const Word port = tls->Binding() ? tls->Binding()->Port() : 0;
    if (DoQuerySSLPortEvent(port)) {
      // The handshake runs here, on the connection's thread, and waits for the peer no longer
      // than a request head may take.
      const Integer readTimeout = tls->ReadTimeout();
      if (HeaderTimeOut > 0) tls->SetReadTimeout(HeaderTimeOut);
      // Puts the handler's own read time-out back when the block ends, also when the handshake
      // throws, so the short handshake limit does not carry over to the requests.
      struct TRestore {
        TIdIOHandler* IO;
        Integer Value;
        ~TRestore() { IO->SetReadTimeout(Value); }
      } restore{tls, readTimeout};
      tls->SetPassThrough(false);
    } else {
      tls->SetPassThrough(true);
    }
  }
  TIdCustomTCPServer::DoConnectEvent(AContext);
}

void TIdCustomHTTPServer::DoCreatePostStreamEvent(TIdContext* AContext, TIdHeaderList* AHeaders,
                                                  TStream*& VPostStream) {
  if (OnCreatePostStream) OnCreatePostStream(AContext, AHeaders, VPostStream);
}

void TIdCustomHTTPServer::DoDoneWithPostStreamEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo) {
  // By default the request drops the stream here. A handler that sets canFree to false takes the
  // stream over, so the request only lets go of it and the handler must free it.
  bool canFree = true;
  if (OnDoneWithPostStream) OnDoneWithPostStream(AContext, ARequestInfo, canFree);
  if (canFree) ARequestInfo->SetPostStream(nullptr);
  else ARequestInfo->ReleasePostStream();
}

void TIdCustomHTTPServer::DoCreateSessionEvent(TIdContext* AContext, TIdHTTPSessionPtr& VNewSession) {
  // Cleared first, so that CreateSession can tell a session supplied by the handler from none and
  // let the list create one instead.
  VNewSession = nullptr;
  if (OnCreateSession) OnCreateSession(AContext, VNewSession);
}

void TIdCustomHTTPServer::DoInvalidSessionEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                                TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                                const std::string& AInvalidSessionID) {
  if (OnInvalidSession) OnInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing, AInvalidSessionID);
}

void TIdCustomHTTPServer::DoCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo) {
  if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::DoCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                              TIdHTTPResponseInfo* AResponseInfo) {
  if (OnCommandOther) OnCommandOther(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::DoCommandErrorEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                              TIdHTTPResponseInfo* AResponseInfo, Exception& AException) {
  if (OnCommandError) OnCommandError(AContext, ARequestInfo, AResponseInfo, AException);
}

bool TIdCustomHTTPServer::DoHeadersAvailableEvent(TIdContext* AContext, const std::string& AUri,
                                                  TIdHeaderList* AHeaders) {
  // Without a handler the headers are accepted. A false here makes HandleRequest answer with what
  // DoHeadersBlockedEvent supplies and close the connection.
  bool result = true;
  if (OnHeadersAvailable) OnHeadersAvailable(AContext, AUri, AHeaders, result);
  return result;
}

void TIdCustomHTTPServer::DoHeadersBlockedEvent(TIdContext* AContext, TIdHeaderList* AHeaders, Integer& VResponseNo,
                                                std::string& VResponseText, std::string& VContentText) {
  // The defaults are set before the handler runs because HandleRequest passes its code variable in
  // without a value; with no handler the reply is a 403 with no text of its own.
  VResponseNo = 403;
  VResponseText.clear();
  VContentText.clear();
  if (OnHeadersBlocked) OnHeadersBlocked(AContext, AHeaders, VResponseNo, VResponseText, VContentText);
}

bool TIdCustomHTTPServer::DoHeaderExpectationsEvent(TIdContext* AContext, const std::string& AExpectations) {
  // The default accepts "100-continue" in upper or lower case and nothing else; an expectation
  // turned down here ends in a 417.
  bool result = SameText(AExpectations, "100-continue");
  if (OnHeaderExpectations) OnHeaderExpectations(AContext, AExpectations, result);
  return result;
}

bool TIdCustomHTTPServer::DoQuerySSLPortEvent(Word APort) {
  bool result = APort == 443;
  if (OnQuerySSLPort) OnQuerySSLPort(APort, result);
  return result;
}

void TIdCustomHTTPServer::DoSessionEndEvent(TIdHTTPSession* Sender) {
  if (OnSessionEnd) OnSessionEnd(Sender);
}

void TIdCustomHTTPServer::DoSessionStartEvent(TIdHTTPSession* Sender) {
  if (OnSessionStart) OnSessionStart(Sender);
}

// ---------------------------------------------------------------------------------------------
// Sessions and credentials
// ---------------------------------------------------------------------------------------------

TIdHTTPSessionPtr TIdCustomHTTPServer::CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* HTTPResponse,
                                                     TIdHTTPRequestInfo* HTTPRequest) {
  // Null is a normal result when sessions are off, so callers must test for it.
  if (!FSessionState || !FSessionList) return nullptr;
  TIdHTTPSessionPtr session;
  DoCreateSessionEvent(AContext, session);
  // A session built by the handler is unknown to the list until it is added here; otherwise the
  // list creates one for the peer's address.
  if (session) FSessionList->Add(session);
  else session = FSessionList->CreateUniqueSession(HTTPRequest->RemoteIP);
  TIdCookie* cookie = HTTPResponse->Cookies()->Add();
  // This must be the name LookupSessionByCookie searches for, or the session is not found on the
  // next request. The path "/" makes the client send the cookie for the whole host.
  cookie->CookieName = FSessionIDCookieName;
  cookie->Value = session->SessionID();
  cookie->Path = "/";
  HTTPResponse->SetSession(session);
  HTTPRequest->SetSession(session);
  return session;
}

bool TIdCustomHTTPServer::EndSession(const std::string& SessionName, const std::string& RemoteIP) {
  if (!FSessionList) return false;
  TIdHTTPSessionPtr session = FSessionList->GetSession(SessionName, RemoteIP);
  if (!session) return false;
  session->Release();
  return true;
}

TIdHTTPSessionPtr TIdCustomHTTPServer::LookupSessionByCookie(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                                             TIdHTTPResponseInfo* AResponse, bool& VContinueProcessing) {
  VContinueProcessing = true;
  TIdHTTPSessionPtr session;
  if (FSessionState) {
    TIdCookies* cookies = ARequest->Cookies();
    // A client can send several cookies of this name, so each is tried until one leads to a
    // session. Given a stale id and then a valid one, the first raises the invalid-session event
    // and the second is used. A handler that clears VContinueProcessing ends the search, and then
    // no new session is started either.
    for (int i = cookies->GetCookieIndex(FSessionIDCookieName); i >= 0;
         i = cookies->GetCookieIndex(FSessionIDCookieName, i + 1)) {
      const std::string id = cookies->GetCookie(i)->Value;
      if (FSessionList) session = FSessionList->GetSession(id, ARequest->RemoteIP);
      if (session) break;
      DoInvalidSessionEvent(AContext, ARequest, AResponse, VContinueProcessing, id);
      if (!VContinueProcessing) break;
    }
    if (!session && VContinueProcessing && AutoStartSession) session = CreateSession(AContext, AResponse, ARequest);
  }
  // Set on both objects even when null, so request and response agree about the session.
  ARequest->SetSession(session);
  AResponse->SetSession(session);
  return session;
}

bool TIdCustomHTTPServer::DoParseAuthenticationEvent(TIdContext* AContext, const std::string& AAuthType,
                                                     const std::string& AAuthData, std::string& VUsername,
                                                     std::string& VPassword) {
  bool handled = false;
  // The handler goes first and may take over a scheme, Basic included. What it leaves unhandled is
  // decoded here only if it is Basic; otherwise the false result leads to a 401.
  if (OnParseAuthentication) OnParseAuthentication(AContext, AAuthType, AAuthData, VUsername, VPassword, handled);
  if (!handled && SameText(AAuthType, "Basic")) {
    std::string text = TIdDecoderMIME::DecodeString(AAuthData, Shared8BitEncoding());
    // Splits at the first colon, since a password may contain more: "user:a:b" gives "user" and
    // "a:b". Without a colon the whole text is the user name and the password is empty.
    size_t colon = text.find(':');
    VUsername = text.substr(0, colon);
    VPassword = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    handled = true;
  }
  return handled;
}

// ---------------------------------------------------------------------------------------------
// Requests collected in the input buffer
// ---------------------------------------------------------------------------------------------

TIdHTTPRequestProgress TIdCustomHTTPServer::BufferedRequestProgress(TIdIOHandler* AIO) const {
  // These limits have to match the ones HandleRequest applies. If they were wider here, a request
  // it would refuse would be waited for; if narrower, it would be started before its bytes are
  // there.
  TIdHTTPRequestLimits limits;
  limits.MaxHead = MaximumHeaderSize > 0 ? MaximumHeaderSize : 0x7FFFFFFF;
  limits.MaxLines = MaximumHeaderLineCount;
  limits.MaxBody = MaximumBodySize;
  limits.MaxChunkLine = std::max<Integer>(AIO->MaxLineLength(), 1);
  TIdBuffer* input = AIO->InputBuffer();
  // An empty buffer gives the default result, the same one HTTPRequestProgress returns for a head
  // that has not fully arrived.
  if (!input || input->Size() == 0) return {};
  return HTTPRequestProgress(input->HeadData(), static_cast<size_t>(input->Size()), limits);
}

TIdHTTPExpectation TIdCustomHTTPServer::AnswerExpectation(TIdContext* AContext,
                                                          const TIdHTTPRequestProgress& AProgress) {
  // As the loop does it: only an HTTP/1.1 (or later) head whose body has not begun.
  Integer major = -1, minor = -1;
  ParseVersion(AProgress.Version, major, minor);
  const bool http11 = major > 1 || (major == 1 && minor >= 1);
  // heAsk leaves the matter to HandleRequest, which makes its own checks. A version that cannot be
  // parsed gives -1 and so never counts as HTTP/1.1.
  if (AProgress.Expect.empty() || AProgress.BodyStarted || !http11) return heAsk;
  if (!DoHeaderExpectationsEvent(AContext, AProgress.Expect)) return heRefused;
  if (LowerCase(AProgress.Expect).find("100-continue") != std::string::npos) {
    // The client's version text is echoed into the status line, so one that holds a line break is
    // replaced; it could otherwise add lines to the reply.
    const std::string version = HasHeaderBreak(AProgress.Version) ? std::string("HTTP/1.1") : AProgress.Version;
    // EOL plus the line end from WriteLn forms the empty line that closes the interim reply.
    AContext->Connection()->IOHandler()->WriteLn(version + " 100 " + HTTPResponseText(100) + EOL);
  }
  // Tells HandleRequest that the expectation is settled, so it neither asks the handler again nor
  // sends a second 100.
  return heMet;
}

// ---------------------------------------------------------------------------------------------
// The request loop
// ---------------------------------------------------------------------------------------------

bool TIdCustomHTTPServer::GuardRequests(TIdContext* AContext, const std::function<bool(TIdIOHandler*)>& ARun) {
  TIdTCPConnection* connection = AContext->Connection();
  bool keep = false;
  try {
    TIdIOHandler* io = connection->IOHandler();
    // The server's ReadTimeOut only fills a gap; a time-out already set on the handler stays.
    if (ReadTimeOut > 0 && io->ReadTimeout() <= 0) io->SetReadTimeout(ReadTimeOut);
    keep = ARun(io);
  } catch (const EIdSocketError& e) {
    connection->Disconnect(false);
    if (IsQuietSocketError(e)) return false;
    throw;
  } catch (const EIdClosedSocket&) {
    // A socket that is already closed is an ordinary end, so no exception reaches the caller.
    connection->Disconnect(true);
    return false;
  } catch (...) {
    connection->Disconnect(false);
    throw;
  }
  // True leaves the connection open for the next request; this is the one path on which
  // GuardRequests does not disconnect.
  if (!keep) connection->Disconnect(false);
  return keep;
}

bool TIdCustomHTTPServer::ExecuteContext(TIdContext* AContext) {
  GuardRequests(AContext, [&](TIdIOHandler*) {
    // Each turn takes a fresh start time, so the idle wait between requests counts towards
    // HeaderTimeOut. The 0 lets HandleRequest work out the body deadline itself.
    while (HandleRequest(AContext, ReadTickCount64(), 0, heAsk)) {
    }
    return false;
  });
  return false;
}

bool TIdCustomHTTPServer::ExecuteBufferedRequest(TIdContext* AContext, UInt64 AIdleStart, UInt64 ABodyDeadline,
                                                 TIdHTTPExpectation AExpectation) {
  return GuardRequests(AContext,
                       [&](TIdIOHandler*) { return HandleRequest(AContext, AIdleStart, ABodyDeadline, AExpectation); });
}

bool TIdCustomHTTPServer::HandleRequest(TIdContext* AContext, UInt64 AIdleStart, UInt64 ABodyDeadline,
                                        TIdHTTPExpectation AExpectation) {
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler* io = connection->IOHandler();
  // One deadline covers the idle wait, the request line and the headers: a start at 100000 with a
  // HeaderTimeOut of 15000 ends them together at 115000.
  const UInt64 deadline = HeaderTimeOut > 0 ? AIdleStart + static_cast<UInt64>(HeaderTimeOut) : 0;
  Integer headBudget = MaximumHeaderSize > 0 ? MaximumHeaderSize : 0x7FFFFFFF;

  TOwned<TIdHTTPRequestInfo> request;
  TOwned<TIdHTTPResponseInfo> response;
  // Answers a refused request on a fresh reply and ends the connection. The peer may still be
  // sending what was refused (a body too large): the close lets it read the reply first.
  auto refuse = [&](Integer ACode) {
    // A refusal can come before the request object exists, and the reply needs one. The response
    // is replaced, so headers or content prepared so far do not slip into the refusal.
    if (!request) request.reset(Make<TIdHTTPRequestInfo>(this));
    response.reset(Make<TIdHTTPResponseInfo>(this, request.get(), connection));
    response->SetServerSoftware(Trim(ServerSoftware));
    response->SetResponseNo(ACode);
    response->SetCloseConnection(true);
    response->WriteContent();
    connection->DrainOnClose();
    return false;
  };

  // 1-2. The request line.
  std::string line;
  try {
    line = ReadHeadLine(io, deadline, headBudget);
  } catch (const EIdReadTimeout&) {
    // Nothing of a new request yet: an idle connection that just ends.
    if (io->InputBufferIsEmpty()) return false;
    // Part of a request line has arrived, so the peer is waiting for an answer and gets a 408.
    return refuse(408);
  } catch (const THTTPRefusal& r) {
    return refuse(r.Code);
  }
  headBudget -= static_cast<Integer>(line.size());
  // The last space is used because a target may itself hold spaces: "GET /a b HTTP/1.1" gives the
  // version "HTTP/1.1" and leaves "GET /a b". A line without a space throws, and GuardRequests
  // closes the connection without a reply.
  size_t lastSpace = line.rfind(' ');
  if (lastSpace == std::string::npos) throw EIdHTTPErrorParsingCommand(RSHTTPErrorParsingCommand);

  // 3-5.
  request.reset(Make<TIdHTTPRequestInfo>(this));
  response.reset(Make<TIdHTTPResponseInfo>(this, request.get(), connection));
  response->SetServerSoftware(Trim(ServerSoftware));
  io->SetMaxCapturedLines(MaximumHeaderLineCount);
  request->RawHTTPCommand = line;
  request->Version = line.substr(lastSpace + 1);
  ParseVersion(request->Version, request->VersionMajor, request->VersionMinor);
  line.resize(lastSpace);

  // 6. The header block.
  try {
    for (Integer count = 0;;) {
      std::string header = ReadHeadLine(io, deadline, headBudget);
      if (header.empty()) break;
      headBudget -= static_cast<Integer>(header.size());
      // Exactly MaximumHeaderLineCount lines pass and the next one is refused. HTTPRequestProgress
      // compares with one more because its count includes the request line.
      if (++count > MaximumHeaderLineCount || headBudget < 0) throw THTTPRefusal{431};
      request->RawHeaders()->Add(header);
    }
  } catch (const EIdReadTimeout&) {
    return refuse(408);
  } catch (const THTTPRefusal& r) {
    return refuse(r.Code);
  }
  request->ParseRawHeaders();
  TIdHeaderList* headers = request->RawHeaders();

  // 7. Keep-alive.
  if (!KeepAlive) response->SetCloseConnection(true);
  else if (request->IsVersionAtLeast(1, 1)) response->SetCloseConnection(SameText(request->Connection, "close"));
  else response->SetCloseConnection(!SameText(request->Connection, "keep-alive"));

  // 8-9. Command.
  {
    size_t space = line.find(' ');
    request->Command = UpperCase(line.substr(0, space));
    line = space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  // Only a POST may be overridden, and the first non-empty of the three sources wins. This has to
  // come before DecodeHTTPCommand: a POST overridden with "PUT" is then handled as a PUT
  // throughout.
  if (request->Command == "POST") {
    std::string over = request->MethodOverride;
    if (over.empty()) over = headers->GetValue("X-HTTP-Method");
    if (over.empty()) over = headers->GetValue("X-METHOD-OVERRIDE");
    if (!over.empty()) request->Command = UpperCase(over);
  }
  if (TIdSocketHandle* binding = AContext->Binding()) request->RemoteIP = binding->PeerIP();
  request->CommandType = DecodeHTTPCommand(request->Command);

  // 10. Target.
  {
    // "/a/b?x=1" gives the URI "/a/b" and the query "x=1". The query stays encoded here; only the
    // document is decoded.
    size_t q = line.find('?');
    request->URI = line.substr(0, q);
    request->QueryParams = q == std::string::npos ? std::string() : line.substr(q + 1);
    // "*" addresses the server itself and is no path, so it is not parsed as a URI.
    if (request->URI == "*") {
      request->Document = "*";
    } else {
      std::unique_ptr<TIdURI> uri(Make<TIdURI>(request->URI));
      request->Document = TIdURI::URLDecode(uri->Path(), SharedUTF8Encoding()) +
                          TIdURI::URLDecode(uri->Document(), SharedUTF8Encoding());
      // A host in an absolute target only fills an empty Host field. It does not replace the
      // header: the HTTP/1.1 check further down looks at the header list itself.
      if (!uri->Host().empty() && request->Host.empty()) request->Host = uri->Host();
    }
  }

  // 11. Header checks.
  if (!DoHeadersAvailableEvent(AContext, request->URI, headers)) {
    Integer code;
    std::string text, content;
    DoHeadersBlockedEvent(AContext, headers, code, text, content);
    response->SetResponseNo(code);
    if (!text.empty()) response->ResponseText = text;
    response->ContentText = content;
    response->SetCloseConnection(true);
    response->WriteContent();  // the body its header announces
    connection->DrainOnClose();
    return false;
  }
  if (request->IsVersionAtLeast(1, 1) && headers->GetValue("Host").empty()) return refuse(400);

  // Decides how the body is delimited. With another transfer coding, Content-Length is not
  // consulted.
  const bool identity = request->TransferEncoding.empty() || SameText(request->TransferEncoding, "identity");
  // A length must be one plain number, the same in every Content-Length line, and within the
  // limit; the text "-5", "0x10" or two different lengths would let two parsers disagree.
  UInt64 declaredLength = 0;
  bool hasLength = false;
  if (identity) {
    if (!ContentLengthOf(headers, declaredLength, hasLength)) return refuse(400);
    // Refusing on the announced size happens before a 100 is sent or a stream is created, so the
    // client is not invited to send a body that is too large. A negative MaximumBodySize means no
    // limit.
    if (hasLength && MaximumBodySize >= 0 && declaredLength > static_cast<UInt64>(MaximumBodySize)) return refuse(413);
  }

  const std::string expect = headers->GetValue("Expect");
  if (AExpectation == heRefused) return refuse(417);
  // Asked only if no body bytes are buffered, since a client that is already sending does not wait
  // for a 100. With heMet the caller has answered, and this block is skipped.
  if (AExpectation == heAsk && request->IsVersionAtLeast(1, 1) && io->InputBufferIsEmpty() && !expect.empty()) {
    if (!DoHeaderExpectationsEvent(AContext, expect)) return refuse(417);
    if (LowerCase(expect).find("100-continue") != std::string::npos) {
      const std::string version = HasHeaderBreak(request->Version) ? std::string("HTTP/1.1") : request->Version;
      io->WriteLn(version + " 100 " + HTTPResponseText(100) + EOL);
    }
  }

  // 12-13. Body.
  const std::string primaryType = HeaderPrimaryValue(headers->GetValue("Content-Type"));
  auto newPostStream = [&]() {
    TStream* stream = nullptr;
    DoCreatePostStreamEvent(AContext, headers, stream);
    if (!stream) stream = new TMemoryStream();
    request->SetPostStream(stream);
    stream->SetPosition(0);
    return stream;
  };
  // One deadline for the whole body, including chunk lines and trailers, so many small chunks
  // cannot extend it. The caller's value takes precedence, and 0 means there is none.
  const UInt64 bodyDeadline =
      ABodyDeadline != 0 ? ABodyDeadline : BodyTimeOut > 0 ? ReadTickCount64() + static_cast<UInt64>(BodyTimeOut) : 0;
  if (identity) {
    if (hasLength) {
      TStream* stream = newPostStream();
      // A declared length of 0 reads nothing, but the request still gets its empty stream.
      if (declaredLength > 0 && !ReadBodyBytes(io, stream, declaredLength, bodyDeadline)) return refuse(408);
      stream->SetPosition(0);
    } else if (request->CommandType == hcPOST || request->CommandType == hcPUT) {
      // A POST or PUT without a length may simply have no body. A brief look at the source
      // decides: if bytes are there, their extent is unknown and the answer is 411; otherwise the
      // request goes on without a body.
      if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(1);
      if (!io->InputBufferIsEmpty()) return refuse(411);
    }
  } else if (LowerCase(request->TransferEncoding).find("chunked") != std::string::npos) {
    TStream* stream = newPostStream();
    UInt64 total = 0;
    // A chunk line that does not fit a line is as broken as one that is no number; one that
    // does not come before the body's deadline ends it as the data's would.
    enum { clRead, clBroken, clLate } got = clRead;
    auto chunkLine = [&](std::string& VLine) {
      try {
        VLine = ReadBodyLine(io, bodyDeadline, io->MaxLineLength());
        return true;
      } catch (const THTTPRefusal&) {
        got = clBroken;
      } catch (const EIdReadTimeout&) {
        // A time-out before the deadline is the handler's own read time-out and goes on to
        // GuardRequests without a reply. Once the deadline has passed, it becomes a 408.
        if (bodyDeadline == 0 || ReadTickCount64() < bodyDeadline) throw;
        got = clLate;
      }
      return false;
    };
    for (;;) {
      UInt64 size;
      std::string sizeLine, dataEnd;
      if (!chunkLine(sizeLine)) return refuse(got == clLate ? 408 : 400);
      if (!ParseRequestChunkSize(sizeLine, size)) return refuse(400);
      if (size == 0) break;
      // Testing size alone first keeps the sum from overflowing, because both parts are then
      // within the limit. With a limit of 100, 80 bytes read and a chunk of 30, the sum of 110
      // gives a 413.
      if (MaximumBodySize >= 0 && (size > static_cast<UInt64>(MaximumBodySize) ||
                                   total + size > static_cast<UInt64>(MaximumBodySize)))
        return refuse(413);
      total += size;
      if (!ReadBodyBytes(io, stream, size, bodyDeadline)) return refuse(408);
      // The data must end where its size said; anything else means the framing is lost.
      if (!chunkLine(dataEnd)) return refuse(got == clLate ? 408 : 400);
      if (!dataEnd.empty()) return refuse(400);
    }
    // Trailer lines are read and dropped so that the next request starts at the right byte. They
    // draw on what the headers left of the size budget, but their line count starts anew.
    try {
      for (Integer count = 0;;) {
        std::string trailer = ReadHeadLine(io, bodyDeadline, headBudget);
        if (trailer.empty()) break;
        headBudget -= static_cast<Integer>(trailer.size());
        if (++count > MaximumHeaderLineCount || headBudget < 0) throw THTTPRefusal{431};
      }
    } catch (const THTTPRefusal& r) {
      return refuse(r.Code);
    } catch (const EIdReadTimeout&) {
      if (bodyDeadline == 0 || ReadTickCount64() < bodyDeadline) throw;
      return refuse(408);
    }
    stream->SetPosition(0);
  } else {
    return refuse(400);
  }

  // 14-20.
  auto doneWithPostStream = [&] {
    if (request->PostStream()) DoDoneWithPostStreamEvent(AContext, request.get());
  };
  try {
    // A form body becomes FormParams and its stream is given up at once, so the command handlers
    // read the fields and not the stream.
    if (request->PostStream() && SameText(primaryType, "application/x-www-form-urlencoded")) {
      request->PostStream()->SetPosition(0);
      request->FormParams = ReadTextFromStream(request->PostStream(), -1, Shared8BitEncoding());
      doneWithPostStream();
    }
    // Form fields come first, then the query: "a=1" and "b=2" become "a=1&b=2". Only a form
    // request has this joined text decoded; others have just their query split.
    request->UnparsedParams = request->FormParams;
    if (!request->QueryParams.empty())
      request->UnparsedParams =
          request->UnparsedParams.empty() ? request->QueryParams : request->UnparsedParams + "&" + request->QueryParams;
    if (ParseParams)
      request->SplitAndDecodeParams(SameText(primaryType, "application/x-www-form-urlencoded")
                                        ? request->UnparsedParams
                                        : request->QueryParams);
    // The cookies must be in place before LookupSessionByCookie searches them below.
    TStringList cookieLines;
    headers->Extract("Cookie", &cookieLines);
    request->Cookies()->AddClientCookies(&cookieLines);

    try {
      const std::string authorization = headers->GetValue("Authorization");
      if (!authorization.empty()) {
        std::string data = authorization;
        size_t space = data.find(' ');
        std::string scheme = data.substr(0, space);
        data = space == std::string::npos ? std::string() : data.substr(space + 1);
        request->AuthExists =
            DoParseAuthenticationEvent(AContext, scheme, data, request->AuthUsername, request->AuthPassword);
        if (!request->AuthExists)
          throw EIdHTTPUnsupportedAuthorisationScheme(RSHTTPUnsupportedAuthorisationScheme);
      }
      bool continueProcessing = true;
      LookupSessionByCookie(AContext, request.get(), response.get(), continueProcessing);
      // False means an OnInvalidSession handler stopped the request; no command event runs, and
      // the response goes out as that handler left it.
      if (continueProcessing) {
        if (request->CommandType == hcHEAD || request->CommandType == hcGET || request->CommandType == hcPOST)
          DoCommandGetEvent(AContext, request.get(), response.get());
        else
          DoCommandOtherEvent(AContext, request.get(), response.get());
      }
    } catch (const EIdSocketError&) {
      // With a failed socket there is nobody to send a 500 to, so the error goes on to
      // GuardRequests. This clause has to stand before the general one, which would otherwise
      // catch it.
      throw;
    } catch (const EIdHTTPUnsupportedAuthorisationScheme& e) {
      response->SetResponseNo(401);
      response->ContentText = e.Message();
      // A 401 has to name a scheme. The first word of each challenge is compared, so "Basic
      // realm=x" counts as Basic; the added space makes the search work for a bare "Basic" too.
      bool hasBasic = false;
      for (int i = 0; i < response->WWWAuthenticate()->Count(); ++i)
        hasBasic = hasBasic || SameText(Trim(Copy(response->WWWAuthenticate()->Strings(i), 1,
                                                   Pos(" ", response->WWWAuthenticate()->Strings(i) + " ") - 1)),
                                        "Basic");
      if (!hasBasic) response->WWWAuthenticate()->Add("Basic");
    } catch (Exception& e) {
      // The status and text are set before the event, so an OnCommandError handler can replace
      // them.
      response->SetResponseNo(500);
      response->ContentText = e.Message();
      DoCommandErrorEvent(AContext, request.get(), response.get(), e);
    }

    try {
      // A handler may already have sent the header itself, and it must not go out twice.
      if (!response->HeaderHasBeenWritten) response->WriteHeader();
      if (!response->ContentText.empty() || response->ContentStream()) response->WriteContent();
    } catch (const EIdHTTPHeaderInjection&) {
      // Nothing went out (the header is checked before it is written): a plain 500 instead.
      doneWithPostStream();
      return refuse(500);
    }
  } catch (...) {
    // The post stream is handed back on failure too, so a handler that wants to keep it is still
    // asked.
    doneWithPostStream();
    throw;
  }
  // Done only after the reply, so the stream stays usable while the response is written. For a
  // form body it was given up earlier, and this call finds nothing to do.
  doneWithPostStream();

  // 21.
  return !response->CloseConnection();
}

}  // namespace vrn
