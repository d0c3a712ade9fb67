// The HTTP/2 branch of the WebSocket server: starting a session on a connection that opened
// with the client preface (cleartext, or after ALPN chose "h2"), its requests, and RFC 8441
// WebSockets carried on one stream of it.
#include "engine/http2/http2_frame.h"
#include "rtl/sysutils.h"
#include "server/ws_server.h"
#include "transport/iocp/iocp_io_handler.h"

namespace vrn {

void TvrnWSServer_Net_Base::StartHTTP2Connection(TvrnWSConnectionServer& aConnection) {
  if (!HTTP2Options()->Enabled) throw TvrnWSException(RSHTTP2NotAvailable);
  TvrnWSHTTP2Server_Options* options = HTTP2Options();
  aConnection.SetTransport(trpHTTP2);
  aConnection.ConnectNotification = options->Events()->OnConnect;
  aConnection.DisconnectNotification = options->Events()->OnDisconnect;
  TvrnHTTP2_Frame_Settings* settings = aConnection.HTTP2Settings();
  TvrnHTTP2ServerSettings* ours = options->Settings();
  settings->EnableConnectProtocol = ours->EnableConnectProtocol;
  settings->EnablePush = ours->EnablePush;
  settings->HeaderTableSize = ours->HeaderTableSize;
  settings->InitialWindowSize = ours->InitialWindowSize;
  settings->MaxConcurrentStreams = ours->MaxConcurrentStreams;
  settings->MaxFrameSize = ours->MaxFrameSize;
  settings->MaxHeaderListSize = ours->MaxHeaderListSize;
  aConnection.HTTP2FrameRead()->FragmentedData = options->FragmentedData;
  aConnection.HTTP2FrameRead()->HeaderListBudget = ours->HeaderListBudget;
  // The server's own idle time, unless the options name one (a server with a keep-alive idle
  // time of its own has set it already).
  if (options->IdleTimeOut >= 0) aConnection.HTTP2IdleTimeOut = options->IdleTimeOut;
  else if (aConnection.HTTP2IdleTimeOut < 0) aConnection.HTTP2IdleTimeOut = cvrnHTTP2IdleTimeOutDefault;
  aConnection.HTTP2WindowTimeOut = options->WindowTimeOut;
  // What the DATA queue holds for the peer counts toward the connection's bound on either engine.
  aConnection.HTTP2MaxQueuedOutput = Options()->QueuedOutputBound();
  if (IOCPHandlerOf(aConnection.Context)) {
    // Writes do not wait for the socket here: bodies go to it as it takes them, the next turns
    // when what it holds runs low (as a reply body over HTTP/1 does), so a large window reads no
    // file ahead of the socket. Low against a bound set low.
    TvrnHTTP2_Write_Data_Frames* queue = aConnection.HTTP2FrameWrite()->WriteDataFrames();
    const Int64 bound = aConnection.HTTP2MaxQueuedOutput;
    const Int64 mark = std::max<Int64>(std::min<Int64>(static_cast<Int64>(cIOCPBodyLowWater), bound / 4), 1);
    queue->TransportLowMark = mark;
    TvrnWSConnectionServer* connection = &aConnection;
    queue->TransportPending = [connection]() -> Int64 {
      TvrnWSConnection_Net::TTransportUse use(*connection);
      TIdIOHandler* io = use.IOHandler();
      TvrnNet_IOHandler_IOCP* iocp = io ? io->CompletionPortHandler() : nullptr;
      return iocp ? static_cast<Int64>(iocp->PendingSendBytes()) : 0;
    };
    queue->OnTransportFull = [connection, mark] {
      TvrnWSConnection_Net::TTransportUse use(*connection);
      TIdIOHandler* io = use.IOHandler();
      TvrnNet_IOHandler_IOCP* iocp = io ? io->CompletionPortHandler() : nullptr;
      // Gone: nothing more goes out, and nothing needs to wait for it.
      return iocp && !iocp->PassWhenSendsBelow(static_cast<size_t>(mark));
    };
  }
  aConnection.OnHTTP2Request = [this](TvrnWSConnection* c, TStringList* h, const TIdBytes& b, Integer r, Integer p,
                                      TStream* s) { OnServerHTTP2RequestEvent(c, h, b, r, p, s); };
  aConnection.StartHTTP2Session();
  // The preface is cut; the frames that came with it are read now.
  {
    TvrnWSConnection_Net::TInputLock lock(aConnection);
    if (TIdBuffer* input = lock.InputBuffer()) input->Remove(std::min<Integer>(24, input->Size()));
  }
  if (aConnection.BytesAvailable() > 0) aConnection.DoRead(true);
}

void TvrnWSServer_Net_Base::HTTP2PassEnded(TvrnWSConnectionServer& aConnection, TvrnNet_IOHandler_IOCP* aIOCP) {
  if (aConnection.Disconnected()) return;
  // Bodies that waited for the socket to take what it held go on (the pass its drain asked for).
  aConnection.ResumeHTTP2Output();
  const uint64_t due = aConnection.CheckHTTP2TimeOuts();
  // A completion-port connection gets a pass only with input: one is asked for at the limit.
  if (due == 0 || !aIOCP || !aConnection.HTTP2PassWanted(due)) return;
  const uint64_t now = GetTickCount64();
  aIOCP->RequestPassAfter(static_cast<Integer>(std::min<uint64_t>(due > now ? due - now : 0, 0x7FFFFFFE)) + 1);
}

namespace {

// What the gate writes into a connection (its request head and its verdict), put back as it was
// when the request that met the gate has been dealt with.
class TKeptAuthentication {
 public:
  explicit TKeptAuthentication(TvrnWSConnectionServer& aConnection)
      : FConnection(aConnection),
        FAuthenticated(aConnection.Authentication()->Authenticated()),
        FAuthType(aConnection.Authentication()->AuthType()),
        FUser(aConnection.Authentication()->User()),
        FPassword(aConnection.Authentication()->Password()) {
    FHead.Assign(aConnection.HeadersRequest());
  }
  ~TKeptAuthentication() {
    TvrnWSConnectionAuthentication* auth = FConnection.Authentication();
    auth->SetAuthenticated(FAuthenticated);
    auth->SetAuthType(FAuthType);
    auth->SetUser(FUser);
    auth->SetPassword(FPassword);
    FConnection.HeadersRequest()->Assign(&FHead);
  }
  TKeptAuthentication(const TKeptAuthentication&) = delete;
  TKeptAuthentication& operator=(const TKeptAuthentication&) = delete;

 private:
  TvrnWSConnectionServer& FConnection;
  const bool FAuthenticated;
  const TwsAuthentication FAuthType;
  const std::string FUser, FPassword;
  TStringList FHead;
};

}  // namespace

void TvrnWSServer_Net_Base::OnServerHTTP2RequestEvent(TvrnWSConnection* aConnection, TStringList* aHeaders,
                                                      const TIdBytes& aBytes, Integer aStreamIdentifierRequest,
                                                      Integer aStreamIdentifierPush, TStream* aPostStream) {
  auto* connection = dynamic_cast<TvrnWSConnectionServer*>(aConnection);
  if (!connection || IsDestroying()) return;
  const std::string method = aHeaders->Values(":method");
  if (method == "CONNECT" && SameText(aHeaders->Values(":protocol"), "websocket")) {
    // RFC 8441: one WebSocket per connection; a second CONNECT is refused on its stream (and
    // reset by the session, as every CONNECT that does not become the WebSocket).
    if (connection->HTTP2TunnelStream() != 0 || connection->HTTP2TunnelEnded() || !Specifications()->RFC8441) {
      connection->DoSendHTTP2ResponseCode(501, aStreamIdentifierRequest);
      return;
    }
    // It is the connection's WebSocket upgrade, and passes the same gate as one over HTTP/1.1.
    if (Authentication()->Enabled && !connection->Internal &&
        !AuthenticateHTTP2Tunnel(*connection, aHeaders, aStreamIdentifierRequest))
      return;
    connection->Protocol = GetProtocolsCommaText();
    const std::string offered = aHeaders->Values("sec-websocket-protocol");
    std::string chosen;
    if (!offered.empty()) {
      TStringList served;
      served.SetCommaText(connection->Protocol);
      TStringList wanted;
      wanted.SetCommaText(offered);
      for (int i = 0; i < wanted.Count() && chosen.empty(); ++i)
        for (int k = 0; k < served.Count(); ++k)
          if (SameText(Trim(wanted.Get(i)), served.Get(k))) chosen = Trim(wanted.Get(i));
    }
    connection->Protocol = chosen;
    connection->AcceptHTTP2Tunnel(aStreamIdentifierRequest);
    // From now on it is a WebSocket connection like any other.
    connection->Specification = spRFC6455;
    connection->ConnectNotification = true;
    connection->DisconnectNotification = true;
    HandleConnect(SharedConnection(connection));
    return;
  }
  if (method == "CONNECT") {
    // Any other CONNECT asks for a tunnel as well, one the application would carry: it meets
    // the same gate, judged by its own headers, before the application sees it. The connection
    // is left as it was, since it may carry its WebSocket already.
    if (Authentication()->Enabled && !connection->Internal) {
      TKeptAuthentication kept(*connection);
      if (!AuthenticateHTTP2Tunnel(*connection, aHeaders, aStreamIdentifierRequest)) return;
      if (OnHTTP2Request)
        OnHTTP2Request(aConnection, aHeaders, aBytes, aStreamIdentifierRequest, aStreamIdentifierPush, aPostStream);
      return;
    }
  }
  const std::string line = method + " " + aHeaders->Values(":path") + " HTTP/2";
  if (ServeBuiltInFile(*connection, line, false, aStreamIdentifierRequest)) return;
  if (OnHTTP2Request)
    OnHTTP2Request(aConnection, aHeaders, aBytes, aStreamIdentifierRequest, aStreamIdentifierPush, aPostStream);
}

}  // namespace vrn
