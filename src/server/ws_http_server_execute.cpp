// The execute pass of a connection of the WebSocket and HTTP server and the classification of
// its first request: WebSocket upgrades and the fallbacks are served here, any other HTTP/1
// request goes to the HTTP server's request loop, an HTTP/2 preface starts an HTTP/2 session.
#include <algorithm>

#include "auth/oauth2_server.h"
#include "engine/pack_helpers.h"
#include "engine/ws_protocol.h"
#include "rtl/sysutils.h"
#include "server/request_head.h"
#include "server/ws_http_server.h"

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
  while (input->Size() < aHeadLength + length) {
    const uint64_t now = GetTickCount64();
    if (now >= deadline || io->ClosedGracefully()) return false;
    if (!io->CheckForDataOnSource(static_cast<Integer>(std::min<uint64_t>(deadline - now, 250))) && !io->Connected())
      return false;
  }
  aBody = input->AsString().substr(static_cast<size_t>(aHeadLength), static_cast<size_t>(length));
  return true;
}

// The OAuth2 component's endpoints (over TLS, where the server serves them): true when it
// answered the request, which then goes.
bool AnswerOAuth2Request(TvrnHTTPComponentServer_OAuth2& aOAuth2, TvrnWSConnectionServer& aConnection,
                         Integer aHeadLength, Int64 aMaxBody, Integer aRequestTimeOut) {
  TIdHeaderList* headers = aConnection.HeadersRequest();
  TStringList request;
  request.Assign(headers);
  // A token request's form body follows its head's empty line.
  if (IsRequestForPath(headers, aOAuth2.OAuth2Options()->Token()->URL, "POST")) {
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

}  // namespace


void TvrnWSHTTPServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  bool input = false;
  if (!BeginPass(AContext, connection, input)) return;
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
    }
    return;
  }
  connection->ReadCount = 0;
  if (!connection->Enabled() && SSL() && connection->BytesAvailable() == 1) {
    if (++connection->ReadStartSSLCount > ReadStartSSL) {
      connection->HeadersRequest()->Clear();
      connection->ClearInputBuffer();
      throw TvrnWSException(RSErrorStartingSSL);
    }
    return;
  }
  try {
    if (connection->Enabled()) {
      connection->DoRead(true);
      return;
    }
    if (HTTP2Options()->Enabled && StartsWithHTTP2Preface(*connection)) {
      StartHTTP2Connection(*connection);
      return;
    }
    Integer headLength = 0;
    if (CollectHead(*connection, headLength) == hsRefused) {
      DiscardConnection(AContext);
      return;
    }
    if (ClassifyRequest(AContext, connection, headLength)) connection->DoRead(true);
  } catch (...) {
    EndPassWithException(connection);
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
  TvrnHTTPComponentServer_OAuth2* oauth2 = Authentication()->OAuth()->OAuth2;
  if (SSL() && Authentication()->Enabled && oauth2 && aHeadLength > 0 && IsHTTP1Request(headers) &&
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
    DiscardConnection(AContext);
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
