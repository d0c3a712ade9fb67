// The execute pass of a connection of the WebSocket and HTTP server and the classification of
// its first request: WebSocket upgrades and the fallbacks are served here, any other HTTP/1
// request goes to the HTTP server's request loop, an HTTP/2 preface starts an HTTP/2 session.
//
// On the completion-port engine no read waits, so the request loop cannot run as a loop there:
// each request is collected in the input buffer across passes and run once it is complete (or
// once its time is up, to be answered 408), and the connection then waits for the next one in
// passes of its own. A reply body read as the socket takes it (the handler's WriteBody) holds
// the next request back until its end, which brings the connection's next pass; the wait for
// the next request begins then.
#include <algorithm>

#include "engine/pack_helpers.h"
#include "engine/ws_protocol.h"
#include "rtl/sysutils.h"
#include "server/request_head.h"
#include "server/ws_http_server.h"
#include "tls/iocp_ssl_io_handler.h"
#include "tls/ssl_io_handler.h"

namespace vrn {

namespace {

// The body of a request whose head (aHeadLength bytes) waits in the input, read where it waits:
// it stays there for the request loop. Only a body within aMax bytes, and only while the
// request's time lasts; false otherwise.
bool PeekRequestBody(TvrnWSConnectionServer& aConnection, Integer aHeadLength, Int64 aMax, Integer aRequestTimeOut,
                     std::string& aBody) {
  int64_t length = 0;
  if (!TryStrToInt64(Trim(aConnection.HeadersRequest()->Values("Content-Length")), length) || length < 0 ||
      length > aMax)
    return false;
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdIOHandler* io = lock.IOHandler();
  TIdBuffer* input = lock.InputBuffer();
  if (!io || !input) return false;
  const uint64_t deadline = aConnection.AcceptTicks() + static_cast<uint64_t>(std::max<Integer>(aRequestTimeOut, 0));
  // A transport that does not wait has what has come: a pass never loops for input.
  const bool passes = InputComesInPasses(io);
  while (input->Size() < aHeadLength + length) {
    const uint64_t now = GetTickCount64();
    if (passes || now >= deadline || io->ClosedGracefully()) return false;
    if (!io->CheckForDataOnSource(static_cast<Integer>(std::min<uint64_t>(deadline - now, 250))) && !io->Connected())
      return false;
  }
  aBody = input->AsString().substr(static_cast<size_t>(aHeadLength), static_cast<size_t>(length));
  return true;
}

// The OAuth2 component's endpoints (on a connection that speaks TLS, where the server serves
// them): true when it answered the request, which then goes.
bool AnswerOAuth2Request(IvrnAuthTokenCheck& aOAuth2, TvrnWSConnectionServer& aConnection,
                         Integer aHeadLength, Int64 aMaxBody, Integer aRequestTimeOut) {
  TIdHeaderList* headers = aConnection.HeadersRequest();
  TStringList request;
  request.Assign(headers);
  // A token request's form body follows its head's empty line.
  if (IsRequestForPath(headers, aOAuth2.FormEndpointURL(), "POST")) {
    std::string body;
    if (PeekRequestBody(aConnection, aHeadLength, aMaxBody, aRequestTimeOut, body)) {
      request.Add("");
      request.Add(body);
    }
  }
  if (!aOAuth2.DoProcessHTTP(&aConnection, &request)) return false;
  aConnection.SetTransport(trpHTTP);
  return true;
}

// Whether a connection speaks TLS on its port (not merely on a server that has a TLS port).
bool SpeaksTLS(TIdContext* AContext) {
  TIdTCPConnection* tcp = AContext ? AContext->Connection() : nullptr;
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(io)) return !tls->PassThrough();
  if (auto* iocp = dynamic_cast<TvrnNet_IOHandler_IOCP_OpenSSL*>(io)) return !iocp->PassThrough();
  return false;
}

uint64_t Later(uint64_t aFrom, Integer aLimit) {
  return aLimit > 0 ? aFrom + static_cast<uint64_t>(aLimit) : 0;
}

}  // namespace

bool TvrnWSHTTPServer::ConnectionSpeaksTLS(TIdContext* AContext) { return SpeaksTLS(AContext); }

void TvrnWSHTTPServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  TLimitPass limitPass(*this, AContext, connection);
  bool input = false;
  // An upgraded connection's input, held once for the pass's wait and its read.
  std::optional<TvrnWSConnection_Net::TInputLock> hold;
  if (!BeginPass(AContext, connection, limitPass.Handler(), input, &hold)) return;
  if (connection->HTTPLoop.Active) {
    try {
      RunBufferedRequests(AContext, connection, input);
    } catch (...) {
      EndPassWithException(connection);
    }
    return;
  }
  if (!input) {
    if (connection->Enabled()) return;
    // A connection that never says what it wants goes after ReadEmptySource empty passes, and
    // in any case once its time for the first request is up.
    const bool overTime =
        GetTickCount64() - connection->AcceptTicks() >= static_cast<uint64_t>(std::max<Integer>(RequestTimeOut, 0));
    if (ReadEmptySource > 0 && ++connection->ReadCount >= ReadEmptySource) {
      SetContextConnection(AContext, nullptr);
      DropConnection(connection);
      ReleaseConnection(connection);
    } else if (overTime) {
      DiscardConnection(AContext);
    } else if (ReadEmptySource > 0) {
      // The completion port passes only on input: the empty passes are counted at the pace a
      // connection thread would make them.
      if (TvrnNet_IOHandler_IOCP* iocp = IOCPHandlerOf(AContext)) iocp->RequestPassAfter(Options()->ReadTimeOut());
    }
    return;
  }
  connection->ReadCount = 0;
  bool neverStarted = false;
  try {
    if (connection->Enabled()) {
      connection->DoRead(true);
      return;
    }
    hold.reset();
    const TvrnPrefaceState preface = HTTP2Options()->Enabled ? HTTP2PrefaceState(*connection) : psNone;
    if (preface == psComplete) {
      StartHTTP2Connection(*connection);
      return;
    }
    if (preface == psPartial) return;
    // A request that comes a byte at a time is collected like any other, until its time is up.
    Integer headLength = 0;
    // Its request loop collects a body itself, within BodyTimeOut.
    switch (CollectHead(*connection, headLength, false)) {
      case hsRefused:
        // A peer on a TLS port that got no further than one byte never started its request.
        neverStarted = SpeaksTLS(AContext) && connection->BytesAvailable() == 1;
        if (neverStarted) connection->HeadersRequest()->Clear();
        DiscardConnection(AContext);
        break;
      case hsIncomplete:
        return;
      default:
        if (ClassifyRequest(AContext, connection, headLength)) connection->DoRead(true);
        break;
    }
  } catch (...) {
    hold.reset();
    EndPassWithException(connection);
  }
  // Outside the guard: the TCP server ends the connection and reports it.
  if (neverStarted) throw TvrnWSException(RSErrorStartingSSL);
}

void TvrnWSHTTPServer::ExecuteHTTPContext(TIdContext* AContext) {
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  if (!connection || !IOCPHandlerOf(AContext)) {
    HTTPServer()->DoExecuteHTTP(AContext);
    DiscardConnection(AContext);
    return;
  }
  // The first request's wait began at the accept.
  connection->HTTPLoop.Active = true;
  connection->HTTPLoop.IdleSince = connection->AcceptTicks();
  connection->HTTPLoop.LastInput = GetTickCount64();
  RunBufferedRequests(AContext, connection, true);
}

void TvrnWSHTTPServer::RunBufferedRequests(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                                           bool aInput) {
  TvrnWSHTTPCustomServer* http = HTTPServer();
  TvrnWSConnectionServer::THTTPLoopState& state = aConnection->HTTPLoop;
  TvrnNet_IOHandler_IOCP* io = IOCPHandlerOf(AContext);
  if (!io) {
    DiscardConnection(AContext);
    return;
  }
  if (aInput) state.LastInput = GetTickCount64();
  // The last reply's body is still going out: its end brings the next pass.
  if (io->BodyPending()) return;
  if (state.IdleSince == 0) state.IdleSince = GetTickCount64();
  for (;;) {
    TIdHTTPRequestProgress progress;
    {
      TvrnWSConnection_Net::TInputLock lock(*aConnection);
      progress = http->BufferedRequestProgress(io);
    }
    const uint64_t now = GetTickCount64();
    uint64_t bodyDeadline = 0;
    if (progress.State != TIdHTTPRequestProgress::rpComplete) {
      uint64_t deadline;
      if (progress.State == TIdHTTPRequestProgress::rpHead) {
        if (state.BodySince == 0) state.BodySince = now;
        if (state.Expectation == heAsk) state.Expectation = http->AnswerExpectation(AContext, progress);
        // A body ends by its overall time and must not stall longer than a read may wait.
        const uint64_t whole = Later(state.BodySince, http->BodyTimeOut);
        const uint64_t stall = Later(state.LastInput, http->ReadTimeOut);
        bodyDeadline = whole == 0 ? stall : stall == 0 ? whole : std::min(whole, stall);
        deadline = state.Expectation == heRefused ? now : bodyDeadline;
      } else {
        deadline = Later(state.IdleSince, http->HeaderTimeOut);
      }
      if (deadline == 0) return;
      if (now < deadline) {
        io->RequestPassAfter(static_cast<Integer>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF)) + 1);
        return;
      }
      // Its time is up: the request runs with what came and is answered 408.
    }
    const bool keep = http->ExecuteBufferedRequest(AContext, state.IdleSince, bodyDeadline, state.Expectation);
    if (!keep) {
      DiscardConnection(AContext);
      return;
    }
    state.IdleSince = GetTickCount64();
    state.BodySince = 0;
    state.Expectation = heAsk;
    if (io->BodyPending()) {
      // The wait for the next request begins with the body's end.
      state.IdleSince = 0;
      return;
    }
    if (aConnection->BytesAvailable() == 0) {
      if (http->HeaderTimeOut > 0) io->RequestPassAfter(http->HeaderTimeOut + 1);
      return;
    }
  }
}

bool TvrnWSHTTPServer::ClassifyRequest(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                                       Integer aHeadLength) {
  TvrnWSConnectionServer& connection = *aConnection;
  TIdHeaderList* headers = connection.HeadersRequest();

  if (IsWebSocketRequest(headers)) {
    TakeWebSocketHead(connection, aHeadLength);
    if (Authentication()->Enabled && !connection.Internal) {
      DoAuthentication(connection);
      if (!connection.Authentication()->Authenticated() && !Authentication()->AllowNonAuth &&
          connection.AuthenticationCloseCode() == 1000) {
        headers->Clear();
        connection.ClearInputBuffer();
        throw TvrnWSException(RSAuthenticationDenied);
      }
    }
    return true;
  }
  if (IsSessionRequest(headers) && Authentication()->Enabled && Authentication()->Session()->Enabled) {
    DoSessionRequest(connection);
    CaptureHead(connection);
    DiscardConnection(AContext);
    return false;
  }
  if (IsXHRRequest(headers)) {
    AnswerHTTPRequest(AContext, connection, [this](auto& c) { DoXHRMessage(c); });
    return false;
  }
  if (IsProtocolPostRequest(headers)) {
    AnswerHTTPRequest(AContext, connection, [this](auto& c) { DoProtocolRequest(c); });
    return false;
  }
  // Sign-in and token requests carry passwords and secrets: judged by the connection, a plain port
  // of a server that also has a TLS port does not serve them (the request meets the token check).
  IvrnAuthTokenCheck* oauth2 = Authentication()->OAuth()->OAuth2;
  if (Authentication()->Enabled && oauth2 && SpeaksTLS(AContext) && aHeadLength > 0 && IsHTTP1Request(headers) &&
      AnswerOAuth2Request(*oauth2, connection, aHeadLength, MaxReadBufferSize, RequestTimeOut)) {
    DiscardConnection(AContext);
    return false;
  }
  if (ServeBuiltInFile(connection, GetRequestLineGET(headers), false, 0)) {
    if (connection.Transport() == trpUndefined) connection.SetTransport(trpHTTP);
    CaptureHead(connection);
    DiscardConnection(AContext);
    return false;
  }
  // Both fallbacks end the classification here, served or discarded.
  if (IsFlashPolicyRequest(headers)) {
    AnswerFlashPolicyRequest(AContext, connection);
    return false;
  }
  if (IsEventStreamRequest(headers)) {
    AnswerEventStreamRequest(AContext, aConnection);
    return false;
  }
  if (aHeadLength > 0 && IsHTTP1Request(headers)) {
    connection.SetTransport(trpHTTP);
    ExecuteHTTPContext(AContext);
    return false;
  }
  if (DoUnknownProtocolEvent(aConnection)) {
    connection.EnableConnection(true);
    connection.DoRead(false);
    return false;
  }
  DiscardConnection(AContext);
  return false;
}

}  // namespace vrn
