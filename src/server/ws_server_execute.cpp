// The execute pass of a server connection and the classification of its first request.
#include <algorithm>

#include "engine/pack_helpers.h"
#include "engine/ws_protocol.h"
#include "rtl/sysutils.h"
#include "server/builtin_files.h"
#include "server/ws_server.h"

namespace vrn {

namespace {

// Request methods whose line, once complete, is worth waiting for.
const char* const cMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};

// The first aCount buffered bytes (fewer when fewer are there), one character each.
std::string Peek(TIdBuffer& aBuffer, Integer aCount) {
  std::string out;
  const Integer n = std::min(aCount, aBuffer.Size());
  out.reserve(static_cast<size_t>(std::max(n, 0)));
  for (Integer i = 0; i < n; ++i) out += static_cast<char>(aBuffer.PeekByte(i));
  return out;
}

// Whether the start of the input is (or may still become) an HTTP request line.
bool LooksLikeHTTPStart(const std::string& aStart) {
  for (const char* method : cMethods) {
    const std::string m(method);
    const size_t n = std::min(m.size(), aStart.size());
    if (aStart.compare(0, n, m, 0, n) == 0) return true;
  }
  return false;
}

// Lines split at CR LF, CR or LF.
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

// Whether the input begins with the HTTP/2 client preface; waits (within the connection's
// read time) for the rest of it while what has come could still be one.
bool StartsWithHTTP2Preface(TvrnWSConnectionServer& aConnection) {
  static const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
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

// ---------------------------------------------------------------------------------------------
// The pass
// ---------------------------------------------------------------------------------------------

namespace {

// The completion-port handler of a context's connection, or nullptr.
TvrnNet_IOHandler_IOCP* IOCPHandlerOf(TIdContext* AContext) {
  TIdTCPConnection* tcp = AContext ? AContext->Connection() : nullptr;
  return tcp ? dynamic_cast<TvrnNet_IOHandler_IOCP*>(tcp->IOHandler()) : nullptr;
}

uint64_t MsLeft(uint64_t aSince, Integer aLimit) {
  const uint64_t end = aSince + static_cast<uint64_t>(std::max<Integer>(aLimit, 0));
  const uint64_t now = GetTickCount64();
  return end > now ? end - now : 0;
}

}  // namespace

void TvrnWSServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  // A completion-port connection runs a pass only when something arrives: a connection with a
  // time limit running (its first request, the peer's answer to our close) gets a pass when
  // the limit is up as well.
  struct TLimitPass {
    TvrnNet_IOHandler_IOCP* Handler;
    TvrnWSServer& Server;
    const TvrnWSConnectionServerPtr& Connection;
    ~TLimitPass() {
      if (!Handler || !Connection) return;
      try {
        if (Connection->Disconnected())
          Handler->RequestPassAfter(
              static_cast<Integer>(MsLeft(Connection->DisconnectedSince(GetTickCount64()), Server.DisconnectTimeOut)) + 1);
        else if (!Connection->Enabled())
          Handler->RequestPassAfter(static_cast<Integer>(MsLeft(Connection->AcceptTicks(), Server.RequestTimeOut)) + 1);
      } catch (...) {
      }
    }
  } limitPass{IOCPHandlerOf(AContext), *this, connection};
  if (!connection) {
    // Detached: whatever is left of the TCP connection goes.
    TIdTCPConnection* tcp = AContext->Connection();
    if (TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr)
      if (io->InputBuffer()) io->InputBuffer()->Clear();
    if (tcp) tcp->Disconnect(false);
    return;
  }
  const bool input = connection->WaitForData(Options()->ReadTimeOut());
  if (connection->Disconnected()) {
    connection->ClearInputBuffer();
    // A peer that never answers the close must not keep the thread.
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
    // A connection that says nothing is closed once its time for the first request is up.
    if (!connection->Enabled() &&
        GetTickCount64() - connection->AcceptTicks() >= static_cast<uint64_t>(std::max<Integer>(RequestTimeOut, 0)))
      DiscardConnection(AContext);
    return;
  }
  try {
    bool readOn = true;
    if (!connection->Enabled() && HTTP2Options()->Enabled && StartsWithHTTP2Preface(*connection)) {
      StartHTTP2Connection(*connection);
      return;
    }
    if (!connection->Enabled()) {
      Integer headLength = 0;
      switch (CollectHead(*connection, headLength)) {
        case hsRefused:
          DiscardConnection(AContext);
          return;
        case hsIncomplete:
          return;
        default:
          readOn = ClassifyRequest(AContext, connection, headLength);
      }
    }
    if (readOn && Authentication()->Enabled && !connection->Internal &&
        !connection->Authentication()->Authenticated()) {
      DoAuthentication(*connection);
      if (!connection->Authentication()->Authenticated()) {
        // Refused: the context lets go of the connection. With the default close code the TCP
        // connection just closes; another code is answered with the handshake and a close
        // frame carrying it, and the connection is never announced.
        connection->SetAuthenticationRefused(true);
        if (connection->AuthenticationCloseCode() == 1000) {
          DiscardConnection(AContext);
          return;
        }
        SetContextConnection(AContext, nullptr);
        try {
          connection->DoRead(true);
        } catch (...) {
          // The refusal is decided; a peer that went meanwhile is no error of anybody's.
        }
        DropConnection(connection);
        ReleaseConnection(connection);
        return;
      }
    }
    if (readOn) connection->DoRead(true);
  } catch (const EIdSilentException&) {
    throw;
  } catch (Exception& e) {
    DoError(connection, e.Message());
  } catch (const std::exception& e) {
    DoError(connection, e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Collecting the head
// ---------------------------------------------------------------------------------------------

TvrnWSServer::THeadState TvrnWSServer::CollectHead(TvrnWSConnectionServer& aConnection, Integer& aHeadLength) {
  aHeadLength = 0;
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdIOHandler* io = lock.IOHandler();
  TIdBuffer* input = lock.InputBuffer();
  if (!io || !input) return hsRefused;
  const Int64 limit = MaxReadBufferSize;
  const Integer readTimeOut = Options()->ReadTimeOut();
  const uint64_t deadline = aConnection.AcceptTicks() + static_cast<uint64_t>(std::max<Integer>(RequestTimeOut, 0));
  Integer scanned = 0;
  bool http = false;
  for (;;) {
    // An HTTP request head is collected up to its empty line, however it is cut into packets;
    // anything else (a policy request, a raw protocol) takes what comes in a short burst.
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
    if (input->Size() > limit) {
      if (http) return hsRefused;
      break;
    }
    if (!http) {
      if (!io->CheckForDataOnSource(readTimeOut)) break;
      continue;
    }
    const uint64_t now = GetTickCount64();
    if (now >= deadline || IsDestroying()) return hsRefused;
    // A transport that does not wait brings the rest to a later pass.
    if (dynamic_cast<TvrnNet_IOHandler_IOCP*>(io)) return io->ClosedGracefully() ? hsRefused : hsIncomplete;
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

void TvrnWSServer::CaptureHead(TvrnWSConnectionServer& aConnection) {
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdHeaderList* headers = aConnection.HeadersRequest();
  headers->Clear();
  if (TIdIOHandler* io = lock.IOHandler()) io->Capture(headers, "", true);
}

// ---------------------------------------------------------------------------------------------
// Classification
// ---------------------------------------------------------------------------------------------

bool TvrnWSServer::ClassifyRequest(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                                   Integer aHeadLength) {
  TvrnWSConnectionServer& connection = *aConnection;
  TIdHeaderList* headers = connection.HeadersRequest();

  if (IsSessionRequest(headers)) {
    if (Authentication()->Enabled && Authentication()->Session()->Enabled) DoSessionRequest(connection);
    DiscardConnection(AContext);
    return false;
  }
  if (IsWebSocketRequest(headers)) {
    // What follows the head (Hixie-76 key bytes, early frames) stays for the handshake.
    if (aHeadLength > 0) {
      TvrnWSConnection_Net::TInputLock lock(connection);
      if (TIdBuffer* input = lock.InputBuffer()) input->Remove(aHeadLength);
    }
    if (WatchDog()->Enabled && WatchDog()->Monitor()->Enabled) {
      const std::string secret = WatchDogMonitorSecret();
      if (!secret.empty() && RequestLineHasSegment(headers, secret)) connection.Internal = true;
    }
    return true;
  }
  if (IsXHRRequest(headers)) {
    connection.SetTransport(trpHTTP);
    CaptureHead(connection);
    DoXHRMessage(connection);
    DiscardConnection(AContext);
    return false;
  }
  if (IsFlashPolicyRequest(headers)) {
    connection.SetTransport(trpFlash);
    headers->Clear();
    connection.ClearInputBuffer();
    if (FallBack()->Flash()->Enabled) {
      SendFlashPolicy(connection);
      return true;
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
      return true;
    }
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
  const std::string getLine = GetRequestLineGET(headers);
  if (ServeBuiltInFile(connection, getLine, true, 0)) {
    if (connection.Transport() == trpUndefined) connection.SetTransport(trpHTTP);
    DiscardConnection(AContext);
    return false;
  }
  if (DoUnknownProtocolEvent(aConnection)) {
    connection.EnableConnection(true);
    connection.DoRead(false);
    return true;
  }
  DiscardConnection(AContext);
  return false;
}

void TvrnWSServer::SendFlashPolicy(TvrnWSConnectionServer& aConnection) {
  TvrnWSFallBack_Flash* flash = FallBack()->Flash();
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + flash->Domain + "\" to-ports=\"" +
                       flash->Ports + "\" /></cross-domain-policy>";
  policy += '\0';
  TvrnConnectionLock lock(aConnection);
  aConnection.WriteInOneBuffer([&] { aConnection.WriteLine(policy); });
}

void TvrnWSServer::StartServerSentEvents(const TvrnWSConnectionServerPtr& aConnection) {
  aConnection->SelectProtocolByURL();
  HandleConnect(aConnection);
  // The event-stream writer sends only on an enabled connection.
  aConnection->EnableConnection(false);
  aConnection->WriteData("retry: " + std::to_string(Int64(FallBack()->ServerSentEvents()->Retry) * 1000));
  aConnection->WriteData(aConnection->Guid());
  aConnection->WriteData(aConnection->Guid());
}

// ---------------------------------------------------------------------------------------------
// Posts
// ---------------------------------------------------------------------------------------------

bool TvrnWSServer_Net_Base::ReadPostBody(TvrnWSConnectionServer& aConnection, std::string& aBody) {
  aBody.clear();
  const Int64 length = StrToInt64(Trim(aConnection.HeadersRequest()->Values("Content-Length")));
  // A body is read only when it fits what the server takes for a head, and only while the
  // request's time lasts.
  if (length < 0 || length > MaxReadBufferSize) return false;
  if (length == 0) return true;
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdIOHandler* io = lock.IOHandler();
  TIdBuffer* input = lock.InputBuffer();
  if (!io || !input) return false;
  const uint64_t deadline = aConnection.AcceptTicks() + static_cast<uint64_t>(std::max<Integer>(RequestTimeOut, 0));
  while (input->Size() < length) {
    const uint64_t now = GetTickCount64();
    if (now >= deadline || io->ClosedGracefully()) return false;
    if (!io->CheckForDataOnSource(static_cast<Integer>(std::min<uint64_t>(deadline - now, 250))) && !io->Connected())
      return false;
  }
  aBody = input->ExtractToString(static_cast<Integer>(length), SharedUTF8Encoding());
  return true;
}

void TvrnWSServer_Net_Base::DoXHRMessage(TvrnWSConnectionServer& aConnection) {
  const std::string guid = ReplaceAllStr(GetRequestPathPOST(aConnection.HeadersRequest()), "/vrn/xhr/", "");
  if (guid.empty()) return;
  TvrnWSConnectionServerPtr target = GetConnectionByGuid(guid);
  if (!target) return;
  std::string body;
  if (!ReadPostBody(aConnection, body) || body.empty()) return;
  if (target->OnMessage) target->OnMessage(target.get(), body);
  DoSendResponseHTTP(aConnection, "", "text/html");
}

void TvrnWSServer_Net_Base::DoProtocolRequest(TvrnWSConnectionServer& aConnection) {
  const std::string rest = ReplaceAllStr(GetRequestPathPOST(aConnection.HeadersRequest()), "/vrn/protocol/", "");
  TStringList items;
  items.Delimiter = '/';
  items.SetDelimitedText(rest);
  if (items.Count() == 0 || items.Strings(0).empty()) return;
  // No protocol object of this system answers posts; the body is not read for nobody.
  (void)aConnection;
}

bool TvrnWSServer_Net_Base::ServeBuiltInFile(TvrnWSConnectionServer& aConnection, const std::string& aRequestLine,
                                             bool aSend404, Integer aStreamIdentifier) {
  auto asHTTP = [&] {
    if (aConnection.Transport() == trpUndefined) aConnection.SetTransport(trpHTTP);
  };
  const std::string name = GetRequestFileName(aRequestLine);
  if (MatchesWildcard(aRequestLine, "GET *.js *")) {
    if (!Options()->JavascriptFiles) return false;
    asHTTP();
    std::string list = name;
    // The library asked for by its exact name comes with the fallbacks switched on, each
    // before what needs it.
    if (name == TvrnWSProtocol_JS_Base::GetFileName()) {
      if (FallBack()->Flash()->Enabled) list = TvrnWSProtocol_JS_Flash::GetFileName() + "," + list;
      if (FallBack()->ServerSentEvents()->Enabled) list = TvrnWSProtocol_JS_EventSource::GetFileName() + "," + list;
    }
    return aConnection.DoSendBuiltInFile(list, "text/javascript; charset=utf-8", aSend404, aStreamIdentifier);
  }
  if (MatchesWildcard(aRequestLine, "GET *.html *")) {
    if (!Options()->HTMLFiles) return false;
    asHTTP();
    return aConnection.DoSendBuiltInFile(name, "text/html", aSend404, aStreamIdentifier);
  }
  if (MatchesWildcard(aRequestLine, "GET *.css *")) {
    if (!Options()->HTMLFiles) return false;
    asHTTP();
    return aConnection.DoSendBuiltInFile(name, "text/css", aSend404, aStreamIdentifier);
  }
  if (MatchesWildcard(aRequestLine, "GET *WebSocketMain.swf *")) {
    asHTTP();
    // No movie is shipped: the request counts as answered and gets nothing.
    TMemoryStream movie;
    if (LoadResourceStream("VRN_WEBSOCKETMAIN_SWF", movie))
      aConnection.DoSendResponseHTTP(&movie, "application/x-shockwave-flash", nullptr, aStreamIdentifier);
    return true;
  }
  if (MatchesWildcard(aRequestLine, "GET *favicon*")) {
    asHTTP();
    return aSend404;
  }
  return false;
}

}  // namespace vrn
