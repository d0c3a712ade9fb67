// The execute pass of a server connection and the classification of its first request.
#include <algorithm>
#include <new>

#include "engine/pack_helpers.h"
#include "engine/ws_protocol.h"
#include "rtl/sysutils.h"
#include "server/builtin_files.h"
#include "server/http_helpers.h"
#include "server/request_head.h"
#include "server/ws_server.h"

namespace vrn {


// ---------------------------------------------------------------------------------------------
// The pass
// ---------------------------------------------------------------------------------------------

namespace {

bool IsHTTP2Transport(TwsTransport aTransport) { return aTransport == trpHTTP2 || aTransport == trpRFC8441; }

uint64_t MsLeft(uint64_t aSince, Integer aLimit) {
  const uint64_t end = aSince + static_cast<uint64_t>(std::max<Integer>(aLimit, 0));
  const uint64_t now = GetTickCount64();
  return end > now ? end - now : 0;
}

}  // namespace

TvrnNet_IOHandler_IOCP* TvrnWSServer_Net_Base::IOCPHandlerOf(TIdContext* AContext) {
  TIdTCPConnection* tcp = AContext ? AContext->Connection() : nullptr;
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  return io ? io->CompletionPortHandler() : nullptr;
}

TvrnWSServer_Net_Base::TLimitPass::~TLimitPass() {
  if (!FConnection) return;
  // An HTTP/2 connection keeps its own times, on either transport.
  if (IsHTTP2Transport(FConnection->Transport())) {
    try {
      FServer.HTTP2PassEnded(*FConnection, FHandler);
    } catch (...) {
    }
  }
  // A connection in the HTTP request loop keeps its own times.
  if (!FHandler || FConnection->HTTPLoop.Active) return;
  try {
    if (FConnection->Disconnected())
      FHandler->RequestPassAfter(static_cast<Integer>(MsLeft(FConnection->DisconnectedSince(GetTickCount64()),
                                                             FServer.DisconnectTimeOut)) + 1);
    else if (!FConnection->Enabled())
      FHandler->RequestPassAfter(static_cast<Integer>(MsLeft(FConnection->AcceptTicks(), FServer.RequestTimeOut)) + 1);
  } catch (...) {
  }
}

void TvrnWSServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection = ContextConnection(AContext);
  TLimitPass limitPass(*this, AContext, connection);
  TIdTCPConnection* tcp = AContext->Connection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  // While messages keep coming, the connection's passes follow one another here instead of
  // going back through the thread's loop between them; one that only reads gets ReadPass.
  bool onlyReads = false;
  for (;;) {
    const UInt64 reads = io ? io->TransportReads() : 0;
    if (!(onlyReads ? ReadPass(connection) : ServerPass(AContext, connection, limitPass.Handler()))) return;
    // A completion-port connection's passes come with its completions.
    if (limitPass.Handler() || !PassGoesOnHere(AContext, connection, io, reads)) return;
    onlyReads = OnlyReads(*connection);
  }
}

bool TvrnWSServer::ReadPass(const TvrnWSConnectionServerPtr& aConnection) {
  TvrnWSConnectionServer& connection = *aConnection;
  // BeginPass and ServerPass as they go for such a connection: no queue to flush, no request or
  // authentication to see to, nothing for a completion port.
  const bool waited = connection.WaitWhileIdle();
  std::optional<TvrnWSConnection_Net::TInputLock> hold(std::in_place, connection);
  const bool input = connection.WaitForData(waited ? 0 : Options()->ReadTimeOut(), *hold);
  if (!input || connection.Disconnected()) {
    hold.reset();
    if (connection.Disconnected()) EndPassOfDisconnected(connection, nullptr);
    return false;
  }
  try {
    connection.DoRead(true);
  } catch (...) {
    hold.reset();
    EndPassWithException(aConnection);
    return false;
  }
  return true;
}

bool TvrnWSServer::ServerPass(TIdContext* AContext, const TvrnWSConnectionServerPtr& connection,
                              TvrnNet_IOHandler_IOCP* aIOCP) {
  bool input = false;
  // An upgraded connection's input, held once for the pass's wait and its read; let go of
  // before anything that may run the application's code.
  std::optional<TvrnWSConnection_Net::TInputLock> hold;
  if (!BeginPass(AContext, connection, aIOCP, input, &hold)) return false;
  if (!input) {
    // A connection that says nothing is closed once its time for the first request is up.
    if (!connection->Enabled() &&
        GetTickCount64() - connection->AcceptTicks() >= static_cast<uint64_t>(std::max<Integer>(RequestTimeOut, 0)))
      DiscardConnection(AContext);
    return false;
  }
  bool readOn = true;
  try {
    if (!connection->Enabled() && HTTP2Options()->Enabled) {
      switch (HTTP2PrefaceState(*connection)) {
        case psComplete:
          StartHTTP2Connection(*connection);
          return false;
        case psPartial:
          return false;
        default:
          break;
      }
    }
    if (!connection->Enabled()) {
      Integer headLength = 0;
      switch (CollectHead(*connection, headLength, true)) {
        case hsRefused:
          DiscardConnection(AContext);
          return false;
        case hsIncomplete:
          return false;
        default:
          readOn = ClassifyRequest(AContext, connection, headLength);
      }
    }
    // An HTTP/2 connection's requests are the application's, and its RFC 8441 WebSocket met the
    // gate at its CONNECT (AuthenticateHTTP2Tunnel).
    if (readOn && Authentication()->Enabled && !connection->Internal && !IsHTTP2Transport(connection->Transport()) &&
        !connection->Authentication()->Authenticated()) {
      hold.reset();
      DoAuthentication(*connection);
      if (!connection->Authentication()->Authenticated()) {
        // Refused: the context lets go of the connection. With the default close code the TCP
        // connection just closes; another code is answered with the handshake and a close
        // frame carrying it, and the connection is never announced.
        connection->SetAuthenticationRefused(true);
        if (connection->Enabled()) {
          // Server-sent events and an accepted unknown protocol were announced before the gate:
          // their end is announced too (disconnect event, the balancer's notice, the registry).
          connection->SetDisconnected(true);
          HandleDisconnect(connection);
          DiscardConnection(AContext);
          return false;
        }
        if (connection->AuthenticationCloseCode() == 1000) {
          DiscardConnection(AContext);
          return false;
        }
        SetContextConnection(AContext, nullptr);
        try {
          connection->DoRead(true);
        } catch (...) {
          // The refusal is decided; a peer that went meanwhile is no error of anybody's.
        }
        DropConnection(connection);
        ReleaseConnection(connection);
        return false;
      }
    }
    if (readOn) connection->DoRead(true);
  } catch (...) {
    hold.reset();
    EndPassWithException(connection);
    return false;
  }
  ReadDirectlyFromNowOn(AContext, connection, aIOCP);
  return readOn;
}

bool TvrnWSServer::PassGoesOnHere(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                                  TIdIOHandler* aIO, UInt64 aReadsBefore) {
  // What the TCP server and the thread's loop would decide after the pass: another pass, since
  // this one read from a transport that is still open and the thread goes on. That pass would
  // begin with the same connection, and the same handler (whose completion-port kind or not
  // the pass keeps); anything else goes the whole way round.
  if (!aIO || aIO->TransportReads() == aReadsBefore || !aIO->Opened() || aIO->ClosedGracefully()) return false;
  TIdTCPConnection* tcp = AContext->Connection();
  if (!tcp || tcp->IOHandler() != aIO || IsDestroying() || !TIdThread::NextPassDue()) return false;
  auto* data = static_cast<TvrnWSContextData*>(AContext->Data());
  return data && data->Connection == aConnection;
}

bool TvrnWSServer::OnlyReads(TvrnWSConnectionServer& aConnection) {
  TvrnWSQueueServer_Options* queues = QueueOptions();
  return aConnection.Enabled() && !aConnection.Disconnected() && !aConnection.HTTPLoop.Active &&
         queues->Text()->Level == qmNone && queues->Binary()->Level == qmNone && queues->Ping()->Level == qmNone &&
         (!Authentication()->Enabled || aConnection.Internal || aConnection.Authentication()->Authenticated());
}

void TvrnWSServer::ReadDirectlyFromNowOn(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                                         TvrnNet_IOHandler_IOCP* handler) {
  if (!handler || handler->DirectReader() || !aConnection || !OnlyReads(*aConnection)) return;
  auto* data = static_cast<TvrnWSContextData*>(AContext->Data());
  if (!data || data->Connection != aConnection) return;
  data->Server = this;
  data->Context = AContext;
  handler->SetDirectReader(data);
}

bool TvrnWSContextData::ReadReceived(TvrnNet_IOHandler_IOCP& AHandler) {
  return Server->ReadReceived(AHandler, Connection);
}

bool TvrnWSServer::ReadReceived(TvrnNet_IOHandler_IOCP& AHandler, const TvrnWSConnectionServerPtr& aConnection) {
  // What the pass would do for this connection, without its waits and checks: its input is
  // there, and it only reads it. Anything else gets the pass.
  if (IsDestroying() || !OnlyReads(*aConnection)) return false;
  // The connection may leave the context while it reads.
  const TvrnWSConnectionServerPtr connection = aConnection;
  TLimitPass limitPass(*this, AHandler, connection);
  try {
    connection->DoRead(true);
  } catch (...) {
    EndPassWithException(connection);
  }
  return true;
}

void TvrnWSServer_Net_Base::EndPassWithException(const TvrnWSConnectionServerPtr& aConnection) {
  // A connection not yet answered that fails for want of memory is one its listener could not
  // serve, as one it could not accept: counted with the listener's shortage.
  auto unserved = [&] {
    if (aConnection && !aConnection->Enabled() && aConnection->Context) aConnection->Context->ClosedUnserved();
  };
  try {
    throw;
  } catch (const EIdSilentException&) {
    throw;
  } catch (Exception& e) {
    if (e.Message() == std::bad_alloc().what()) unserved();
    DoError(aConnection, e.Message());
  } catch (const std::bad_alloc& e) {
    unserved();
    DoError(aConnection, e.what());
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Collecting the head
// ---------------------------------------------------------------------------------------------

bool TvrnWSServer_Net_Base::BeginPass(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection,
                                      TvrnNet_IOHandler_IOCP* aIOCP, bool& VInput,
                                      std::optional<TvrnWSConnection_Net::TInputLock>* aHold) {
  VInput = false;
  if (!aConnection) {
    // Detached: whatever is left of the TCP connection goes.
    TIdTCPConnection* tcp = AContext->Connection();
    if (TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr)
      if (io->InputBuffer()) io->InputBuffer()->Clear();
    if (tcp) tcp->Disconnect(false);
    return false;
  }
  TvrnWSQueueServer_Options* queues = QueueOptions();
  const bool queued =
      queues->Text()->Level != qmNone || queues->Binary()->Level != qmNone || queues->Ping()->Level != qmNone;
  // An upgraded connection that has been quiet for a while and has nothing queued to flush
  // needs no pass until something arrives (a completion-port connection gets none anyway).
  const bool waited = !queued && aConnection->Enabled() && !aConnection->Disconnected() && !aIOCP &&
                      aConnection->WaitWhileIdle();
  if (aHold && !queued && aConnection->Enabled() && !aConnection->HTTPLoop.Active) aHold->emplace(*aConnection);
  const Integer wait = waited ? 0 : Options()->ReadTimeOut();
  VInput = aHold && aHold->has_value() ? aConnection->WaitForData(wait, **aHold) : aConnection->WaitForData(wait);
  if (aHold && (!VInput || aConnection->Disconnected())) aHold->reset();
  if (aConnection->Disconnected()) {
    EndPassOfDisconnected(*aConnection, aIOCP);
    return false;
  }
  if (queued) FlushQueues(aConnection);
  return true;
}

void TvrnWSServer_Net_Base::EndPassOfDisconnected(TvrnWSConnectionServer& aConnection, TvrnNet_IOHandler_IOCP* aIOCP) {
  // After our close frame the peer's answer ends the wait for it: both close frames have
  // crossed, and the connection ends as soon as the answer is read (RFC 6455 7.1.1).
  const bool answered = aConnection.ReadCloseAnswer();
  // A peer that never answers the close must not keep the thread.
  const uint64_t now = GetTickCount64();
  if (answered ||
      now - aConnection.DisconnectedSince(now) >= static_cast<uint64_t>(std::max<Integer>(DisconnectTimeOut, 0)))
    aConnection.DisconnectPeer();
  else if (!aIOCP)
    Sleep(1);  // a completion-port connection gets its pass when the time is up
}

TvrnWSServer_Net_Base::THeadState TvrnWSServer_Net_Base::CollectHead(TvrnWSConnectionServer& aConnection,
                                                                      Integer& aHeadLength, bool aWithBody) {
  return CollectRequestHead(aConnection, {MaxReadBufferSize, Options()->ReadTimeOut(), RequestTimeOut, aWithBody},
                            [this] { return IsDestroying(); }, aHeadLength);
}

void TvrnWSServer_Net_Base::CaptureHead(TvrnWSConnectionServer& aConnection) { CaptureRequestHead(aConnection); }

void TvrnWSServer_Net_Base::TakeWebSocketHead(TvrnWSConnectionServer& aConnection, Integer aHeadLength) {
  if (aHeadLength > 0) {
    TvrnWSConnection_Net::TInputLock lock(aConnection);
    if (TIdBuffer* input = lock.InputBuffer()) input->Remove(aHeadLength);
  }
  if (WatchDog()->Enabled && WatchDog()->Monitor()->Enabled) {
    const std::string secret = WatchDogMonitorSecret();
    if (!secret.empty() && RequestLineHasSegment(aConnection.HeadersRequest(), secret)) aConnection.Internal = true;
  }
}

bool TvrnWSServer_Net_Base::AnswerFlashPolicyRequest(TIdContext* AContext, TvrnWSConnectionServer& aConnection) {
  aConnection.SetTransport(trpFlash);
  aConnection.HeadersRequest()->Clear();
  aConnection.ClearInputBuffer();
  if (!FallBack()->Flash()->Enabled) {
    DiscardConnection(AContext);
    return false;
  }
  const std::string policy = FallBack()->Flash()->PolicyText();
  TvrnConnectionLock lock(aConnection);
  aConnection.WriteInOneBuffer([&] { aConnection.WriteLine(policy); });
  return true;
}

bool TvrnWSServer_Net_Base::AnswerEventStreamRequest(TIdContext* AContext,
                                                     const TvrnWSConnectionServerPtr& aConnection) {
  aConnection->SetTransport(trpSSE);
  CaptureHead(*aConnection);
  aConnection->ClearInputBuffer();
  if (!FallBack()->ServerSentEvents()->Enabled) {
    DiscardConnection(AContext);
    return false;
  }
  aConnection->SelectProtocolByURL();
  HandleConnect(aConnection);
  // The event-stream writer sends only on an enabled connection.
  aConnection->EnableConnection(false);
  aConnection->WriteData("retry: " + std::to_string(Int64(FallBack()->ServerSentEvents()->Retry) * 1000));
  aConnection->WriteData(aConnection->Guid());
  aConnection->WriteData(aConnection->Guid());
  return true;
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
    TakeWebSocketHead(connection, aHeadLength);
    return true;
  }
  if (IsXHRRequest(headers)) {
    AnswerHTTPRequest(AContext, connection, [this](auto& c) { DoXHRMessage(c); });
    return false;
  }
  if (IsFlashPolicyRequest(headers)) return AnswerFlashPolicyRequest(AContext, connection);
  if (IsEventStreamRequest(headers)) return AnswerEventStreamRequest(AContext, aConnection);
  if (IsProtocolPostRequest(headers)) {
    AnswerHTTPRequest(AContext, connection, [this](auto& c) { DoProtocolRequest(c); });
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
  // A transport that does not wait has what has come: a pass never loops for input.
  const bool passes = InputComesInPasses(io);
  while (input->Size() < length) {
    const uint64_t now = GetTickCount64();
    if (passes || now >= deadline || io->ClosedGracefully()) return false;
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
  std::string name, params;
  if (!SplitProtocolPath(GetRequestPathPOST(aConnection.HeadersRequest()), name, params)) return;
  // The first object that serves the name answers; one request gets one reply.
  WithProtocolObject(name, [&](TvrnWSProtocol& aObject) {
    std::string body;
    if (!ReadPostBody(aConnection, body)) return;
    DoSendResponseHTTP(aConnection, aObject.DoHTTPRequest(&aConnection, params, body), "text/html");
  });
}

bool TvrnWSServer_Net_Base::ServeBuiltInFile(TvrnWSConnectionServer& aConnection, const std::string& aRequestLine,
                                             bool aSend404, Integer aStreamIdentifier) {
  std::string names;
  const TvrnBuiltInKind kind =
      BuiltInRequest(aRequestLine, FallBack()->Flash()->Enabled, FallBack()->ServerSentEvents()->Enabled, names);
  if (kind == bikNone || (kind == bikScript && !Options()->JavascriptFiles) ||
      ((kind == bikPage || kind == bikStyle) && !Options()->HTMLFiles))
    return false;
  if (aConnection.Transport() == trpUndefined) aConnection.SetTransport(trpHTTP);
  switch (kind) {
    case bikScript: return aConnection.DoSendBuiltInFile(names, "text/javascript; charset=utf-8", aSend404, aStreamIdentifier);
    case bikPage: return aConnection.DoSendBuiltInFile(names, "text/html", aSend404, aStreamIdentifier);
    case bikStyle: return aConnection.DoSendBuiltInFile(names, "text/css", aSend404, aStreamIdentifier);
    case bikFlashMovie: {
      // No movie is shipped: the request counts as answered and gets nothing.
      TMemoryStream movie;
      if (LoadResourceStream("VRN_WEBSOCKETMAIN_SWF", movie))
        aConnection.DoSendResponseHTTP(&movie, "application/x-shockwave-flash", nullptr, aStreamIdentifier);
      return true;
    }
    default: return aSend404;
  }
}

}  // namespace vrn
