// The execute pass of a connection of the WebSocket and HTTP server and the classification of
// its first request: WebSocket upgrades and the fallbacks are served here, any other HTTP/1
// request goes to the HTTP server's request loop, an HTTP/2 preface starts an HTTP/2 session.
#include <algorithm>

#include "engine/pack_helpers.h"
#include "engine/ws_protocol.h"
#include "rtl/sysutils.h"
#include "server/ws_http_server.h"

namespace vrn {

namespace {

const char* const cMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};
const char* const cPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Peek(TIdBuffer& aBuffer, Integer aCount) {
  std::string out;
  const Integer n = std::min(aCount, aBuffer.Size());
  for (Integer i = 0; i < n; ++i) out += static_cast<char>(aBuffer.PeekByte(i));
  return out;
}

bool LooksLikeHTTPStart(const std::string& aStart) {
  for (const char* method : cMethods) {
    const std::string m(method);
    const size_t n = std::min(m.size(), aStart.size());
    if (aStart.compare(0, n, m, 0, n) == 0) return true;
  }
  return false;
}

void SplitLines(const std::string& aText, TStrings& aLines) {
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      aLines.Add(aText.substr(start));
      break;
    }
    aLines.Add(aText.substr(start, end - start));
    start = end + ((aText[end] == '\r' && end + 1 < aText.size() && aText[end + 1] == '\n') ? 2 : 1);
  }
}

// Whether the input begins with the HTTP/2 client preface; waits (within the read time) for the
// rest of it while what came could still be one.
bool StartsWithPreface(TvrnWSConnectionServer& aConnection) {
  const std::string preface(cPreface);
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdBuffer* input = lock.InputBuffer();
  TIdIOHandler* io = lock.IOHandler();
  if (!input || !io) return false;
  for (;;) {
    const std::string start = Peek(*input, 24);
    if (preface.compare(0, start.size(), start) != 0) return false;
    if (start.size() == preface.size()) return true;
    if (!io->CheckForDataOnSource(std::max<Integer>(aConnection.ReadTimeOut, 1) * 10)) return false;
  }
}

}  // namespace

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
    if (HTTP2Options()->Enabled && StartsWithPreface(*connection)) {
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

TvrnWSHTTPServer::THeadState TvrnWSHTTPServer::CollectHead(TvrnWSConnectionServer& aConnection, Integer& aHeadLength) {
  aHeadLength = 0;
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdIOHandler* io = lock.IOHandler();
  TIdBuffer* input = lock.InputBuffer();
  if (!io || !input) return hsRefused;
  const Integer readTimeOut = Options()->ReadTimeOut();
  const uint64_t deadline = aConnection.AcceptTicks() + static_cast<uint64_t>(std::max<Integer>(RequestTimeOut, 0));
  Integer scanned = 0;
  bool http = false;
  for (;;) {
    const Integer lineEnd = input->Size() > 0 ? input->IndexOf(Byte('\n')) : -1;
    if (lineEnd < 0) {
      http = LooksLikeHTTPStart(Peek(*input, 8));
    } else {
      std::string first = Peek(*input, lineEnd);
      if (!first.empty() && first.back() == '\r') first.pop_back();
      http = MatchesWildcard(first, "*HTTP/1.*");
      if (http) {
        const Integer from = std::max(scanned - 3, 0);
        Integer end = input->IndexOf(std::string("\r\n\r\n"), from);
        Integer length = end >= 0 ? end + 4 : 0;
        if (end < 0) {
          end = input->IndexOf(std::string("\n\n"), from);
          if (end >= 0) length = end + 2;
        }
        if (length > 0) {
          aHeadLength = length;
          break;
        }
        scanned = input->Size();
      }
    }
    if (input->Size() > MaxReadBufferSize) {
      if (http) return hsRefused;
      break;
    }
    if (!http) {
      if (!io->CheckForDataOnSource(readTimeOut)) break;
      continue;
    }
    const uint64_t now = GetTickCount64();
    if (now >= deadline || IsDestroying()) return hsRefused;
    const Integer wait = static_cast<Integer>(std::min<uint64_t>(deadline - now, 250));
    if (!io->CheckForDataOnSource(wait) && (io->ClosedGracefully() || !io->Connected())) return hsRefused;
  }
  std::string text = input->AsString();
  if (aHeadLength > 0) text.resize(static_cast<size_t>(aHeadLength));
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  TIdHeaderList* headers = aConnection.HeadersRequest();
  headers->Clear();
  SplitLines(text, *headers);
  return aHeadLength > 0 ? hsComplete : hsOther;
}

void TvrnWSHTTPServer::CaptureHead(TvrnWSConnectionServer& aConnection) {
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdHeaderList* headers = aConnection.HeadersRequest();
  headers->Clear();
  if (TIdIOHandler* io = lock.IOHandler()) io->Capture(headers, "", true);
}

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
