// The execute pass of a connection of the WebSocket and HTTP server and the classification of
// its first request: WebSocket upgrades and the fallbacks are served here, any other HTTP/1
// request goes to the HTTP server's request loop, an HTTP/2 preface starts an HTTP/2 session.
#include <algorithm>

#include "engine/pack_helpers.h"
#include "engine/ws_protocol.h"
#include "rtl/sysutils.h"
#include "server/request_head.h"
#include "server/ws_http_server.h"

namespace vrn {


void TvrnWSHTTPServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  if (!connection) {
    TIdTCPConnection* tcp = AContext->Connection();
    if (TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr)
      if (io->InputBuffer()) io->InputBuffer()->Clear();
    if (tcp) tcp->Disconnect(false);
    return;
  }
  const bool input = connection->WaitForData(Options()->ReadTimeOut());
  if (connection->Disconnected()) {
    connection->ClearInputBuffer();
    const uint64_t now = GetTickCount64();
    if (now - connection->DisconnectedSince(now) >= static_cast<uint64_t>(std::max<Integer>(DisconnectTimeOut, 0)))
      connection->DisconnectPeer();
    else
      Sleep(1);
    return;
  }
  TvrnWSQueueServer_Options* queues = QueueOptions();
  if (queues->Text()->Level != qmNone || queues->Binary()->Level != qmNone || queues->Ping()->Level != qmNone)
    FlushQueues(connection);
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
  } catch (const EIdSilentException&) {
    throw;
  } catch (Exception& e) {
    DoError(connection, e.Message());
  } catch (const std::exception& e) {
    DoError(connection, e.what());
  }
}

TvrnWSHTTPServer::THeadState TvrnWSHTTPServer::CollectHead(TvrnWSConnectionServer& aConnection,
                                                            Integer& aHeadLength) {
  return CollectRequestHead(aConnection, {MaxReadBufferSize, Options()->ReadTimeOut(), RequestTimeOut},
                            [this] { return IsDestroying(); }, aHeadLength);
}

void TvrnWSHTTPServer::CaptureHead(TvrnWSConnectionServer& aConnection) { CaptureRequestHead(aConnection); }

bool TvrnWSHTTPServer::ClassifyRequest(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                                       Integer aHeadLength) {
  TvrnWSConnectionServer& connection = *aConnection;
  TIdHeaderList* headers = connection.HeadersRequest();

  if (IsWebSocketRequest(headers)) {
    if (WatchDog()->Enabled && WatchDog()->Monitor()->Enabled) {
      const std::string secret = WatchDogMonitorSecret();
      if (!secret.empty() && RequestLineHasSegment(headers, secret)) connection.Internal = true;
    }
    if (Authentication()->Enabled && !connection.Internal) {
      DoAuthentication(connection);
      if (!connection.Authentication()->Authenticated() && !Authentication()->AllowNonAuth &&
          connection.AuthenticationCloseCode() == 1000) {
        headers->Clear();
        connection.ClearInputBuffer();
        throw TvrnWSException(RSAuthenticationDenied);
      }
    }
    // What follows the head (Hixie-76 key bytes, early frames) stays for the handshake.
    if (aHeadLength > 0) {
      TvrnWSConnection_Net::TInputLock lock(connection);
      if (TIdBuffer* input = lock.InputBuffer()) input->Remove(aHeadLength);
    }
    return true;
  }
  if (IsSessionRequest(headers) && Authentication()->Enabled && Authentication()->Session()->Enabled) {
    DoAuthentication(connection);
    CaptureHead(connection);
    DiscardConnection(AContext);
    return false;
  }
  if (IsXHRRequest(headers)) {
    connection.SetTransport(trpHTTP);
    CaptureHead(connection);
    DoXHRMessage(connection);
    DiscardConnection(AContext);
    return false;
  }
  if (IsProtocolPostRequest(headers)) {
    connection.SetTransport(trpHTTP);
    CaptureHead(connection);
    DoProtocolRequest(connection);
    DiscardConnection(AContext);
    return false;
  }
  if (ServeBuiltInFile(connection, GetRequestLineGET(headers), false, 0)) {
    if (connection.Transport() == trpUndefined) connection.SetTransport(trpHTTP);
    CaptureHead(connection);
    DiscardConnection(AContext);
    return false;
  }
  if (IsFlashPolicyRequest(headers)) {
    connection.SetTransport(trpFlash);
    headers->Clear();
    connection.ClearInputBuffer();
    if (FallBack()->Flash()->Enabled) {
      SendFlashPolicy(connection);
      return false;
    }
    DiscardConnection(AContext);
    return false;
  }
  if (IsEventStreamRequest(headers)) {
    connection.SetTransport(trpSSE);
    CaptureHead(connection);
    connection.ClearInputBuffer();
    if (FallBack()->ServerSentEvents()->Enabled) {
      StartServerSentEvents(aConnection);
      return false;
    }
    DiscardConnection(AContext);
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

void TvrnWSHTTPServer::SendFlashPolicy(TvrnWSConnectionServer& aConnection) {
  TvrnWSFallBack_Flash* flash = FallBack()->Flash();
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + flash->Domain + "\" to-ports=\"" +
                       flash->Ports + "\" /></cross-domain-policy>";
  policy += '\0';
  TvrnConnectionLock lock(aConnection);
  aConnection.WriteInOneBuffer([&] { aConnection.WriteLine(policy); });
}

void TvrnWSHTTPServer::StartServerSentEvents(const TvrnWSConnectionServerPtr& aConnection) {
  aConnection->SelectProtocolByURL();
  HandleConnect(aConnection);
  aConnection->EnableConnection(false);
  aConnection->WriteData("retry: " + std::to_string(Int64(FallBack()->ServerSentEvents()->Retry) * 1000));
  aConnection->WriteData(aConnection->Guid());
  aConnection->WriteData(aConnection->Guid());
}

}  // namespace vrn
