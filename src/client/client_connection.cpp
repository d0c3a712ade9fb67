/*
 * Takes one client connection from a fresh TCP link through the WebSocket handshake and down
 * again. DoInitialize picks the path by transport, and DoHandshake reads the answer. FKey and
 * FOffered remember what was sent, so that the reply can be checked against it. On the HTTP/2 path
 * frames drive the steps: the server's SETTINGS bring out the CONNECT, and its HEADERS enable the
 * connection. Closing steps run inside RunClosing, whose per-thread mark holds OnTransportDown
 * back until the outermost step is over.
 */
#include "client/client_connection.h"

#include "engine/http2/http2_frame.h"
#include "tls/schannel_io_handler.h"
#include "tls/ssl_io_handler.h"

#include <algorithm>
#include <vector>

#include "engine/pack_helpers.h"
#include "transport/text/coder_mime.h"

namespace vrn {

namespace {

constexpr const char* cExtensionsHeader = "Sec-WebSocket-Extensions:";

// The client connections whose close sequence each thread is inside, innermost last.
thread_local std::vector<const TvrnWSConnectionClient*> tlClosing;

// The Host header's value: the port follows unless it is 80 or 443.
std::string Authority(const std::string& aHost, Integer aPort) {
  std::string authority = URLHost(aHost);
  if (aPort != 80 && aPort != 443) authority += ":" + IntToStr(aPort);
  return authority;
}

// The extension's name in an offer or answer item ("permessage-deflate; client_max_window_bits"
// gives "permessage-deflate"), lower case.
std::string ExtensionName(const std::string& aItem) {
  return LowerCase(Trim(aItem.substr(0, aItem.find(';'))));
}

}  // namespace

std::string URLHost(const std::string& aHost) {
  // A colon marks an IPv6 literal, so ::1 becomes [::1] while [::1] stays as it is. An empty host
  // has no colon, which keeps front() from being reached.
  const bool literal6 = aHost.find(':') != std::string::npos && aHost.front() != '[';
  return literal6 ? "[" + aHost + "]" : aHost;
}

Integer ScanCloseReply(const Byte* aData, Integer aSize, TvrnCloseReplyScan& aScan) {
  Integer used = 0;
  while (!aScan.Closed && used < aSize) {
    if (aScan.Skip > 0) {
      // The minimum is taken in 64 bits because a frame's length may exceed Integer; the result is
      // at most the bytes at hand, so the cast back fits.
      const Integer n = static_cast<Integer>(std::min<UInt64>(aScan.Skip, static_cast<UInt64>(aSize - used)));
      aScan.Skip -= static_cast<UInt64>(n);
      used += n;
      continue;
    }
    const Byte* head = aData + used;
    const Integer left = aSize - used;
    if (left < 2) break;
    const bool masked = (head[1] & 0x80) != 0;
    UInt64 length = head[1] & 0x7F;
    // A 7-bit length of 126 announces a 2-byte length and 127 an 8-byte one. A masked frame adds a
    // 4-byte key, so a masked frame with 126 has a head of 2 + 2 + 4 = 8 bytes.
    const Integer width = length == 126 ? 2 : length == 127 ? 8 : 0;
    const Integer headSize = 2 + width + (masked ? 4 : 0);
    if (left < headSize) break;
    if (width > 0) {
      length = 0;
      // The length comes high byte first: 0x01 0x00 gives 256.
      for (Integer i = 0; i < width; ++i) length = (length << 8) | head[2 + i];
    }
    if ((head[0] & 0x0F) != 0x8) {
      // Only the head is used up here. The payload goes through aScan.Skip, which survives the
      // call, so a frame may be spread over several reads.
      used += headSize;
      aScan.Skip = length;
      continue;
    }
    // The close frame: its code when it has one and it has come.
    if (length >= 2) {
      // The head is left unused as well, so the next call parses the close frame again once its
      // code has come.
      if (left < headSize + 2) break;
      Byte code[2] = {head[headSize], head[headSize + 1]};
      if (masked)
        for (Integer i = 0; i < 2; ++i) code[i] = static_cast<Byte>(code[i] ^ head[headSize - 4 + i]);
      // The bytes 0x03 0xE8 give 1000. With masking, the key is the last four bytes of the head,
      // which is why the lines above start at headSize - 4.
      aScan.Code = (code[0] << 8) | code[1];
    }
    aScan.Closed = true;
    // The rest of the payload may still be on its way. Closed ends the scan for good, so it is
    // enough to use up what is here.
    used += headSize + static_cast<Integer>(std::min<UInt64>(length, static_cast<UInt64>(left - headSize)));
  }
  return used;
}

// ---------------------------------------------------------------------------------------------
// TvrnWSHandShakeClient
// ---------------------------------------------------------------------------------------------

TvrnWSHandShakeClient::TvrnWSHandShakeClient(TIdTCPConnection* aConnection, TIdHeaderList* aHeaders) {
  (void)aConnection;
  // RFC 6455 4.1: a reply that does not upgrade to websocket fails the connection.
  bool upgrade = false;
  bool connection = false;
  for (int i = 0; i < aHeaders->Count(); ++i) {
    std::string line = (*aHeaders)[i];
    if (MatchesWildcard(line, "HTTP/*")) {
      try {
        // Copy counts from 1 and "HTTP/1.1 " has nine characters, so position 10 is where the
        // status code begins.
        if (!MatchesWildcard(Copy(line, 10), "*101*")) throw TvrnWSException(RSErrorDecodingSwitchingProtocols);
      } catch (const Exception& e) {
        throw Exception(e.Message() + " [" + line + "]");
      }
    } else if (MatchesWildcard(line, "Upgrade: *")) {
      if (!MatchesWildcard(line, "* websocket")) throw TvrnWSException(RSErrorDecodingUpgrade);
      upgrade = true;
    } else if (MatchesWildcard(line, "Connection: *")) {
      if (!MatchesWildcard(line, "*Upgrade*")) throw TvrnWSException(RSErrorDecodingUpgrade);
      connection = true;
    } else if (MatchesWildcard(line, "Sec-WebSocket-Accept: *")) {
      FAccept = Copy(line, 23);
    } else if (MatchesWildcard(line, "Sec-WebSocket-Protocol: *")) {
      FProtocols = Copy(line, 25);
    } else if (MatchesWildcard(line, "Sec-WebSocket-Extensions: *")) {
      FExtensions = Copy(line, 27);
    }
  }
  // A wrong value has raised in the loop already; this catches a reply in which one of the two
  // lines is absent.
  if (!upgrade || !connection) throw TvrnWSException(RSErrorDecodingUpgrade);
}

// ---------------------------------------------------------------------------------------------
// TvrnWSConnectionClient
// ---------------------------------------------------------------------------------------------

TvrnWSConnectionClient::TvrnWSConnectionClient()
    : FOptions(MakeOwned<TvrnWSOptionsClient>()), FAuthentication(MakeOwned<TvrnWSAuthenticationClient_Options>()) {
  // RFC 6455 requires a client to mask the frames it sends.
  Masked = true;
  Extensions()->SetMode(appClient);
}

void TvrnWSConnectionClient::DoInitialize(TIdTCPConnection* aConnection) {
  SetTCPConnection(aConnection);
  switch (Transport()) {
    case trpTCP:
      SetEnabled(true);
      if (OnEnabled) OnEnabled(this);
      break;
    case trpRFC8441:
      // Without "h2" from ALPN the server speaks HTTP/1.1: the ordinary upgrade it is.
      if (ALPNProtocol() != "h2") {
        // The transport changes before the request goes out because DoHandshake chooses its way of
        // reading the reply by it.
        SetTransport(trpRFC6455);
        WriteUpgradeRequest();
        break;
      }
      // Our side of HTTP/2 first: the preface and SETTINGS; the CONNECT follows the server's.
      StartHTTP2TunnelClient();
      break;
    default:
      WriteUpgradeRequest();
      break;
  }
}

std::string TvrnWSConnectionClient::NewKey() {
  TIdBytes key(16);
  for (Byte& b : key) {
    // Drawing again, instead of reducing the byte, keeps the 255 remaining values equally likely.
    do {
      GetRandomBytes(&b, 1);
    } while (b == 255);
  }
  return TIdEncoderMIME::EncodeBytes(key);
}

void TvrnWSConnectionClient::AddAuthorizationLines(TStrings* aHeaders) {
  if (!FAuthentication->Enabled) return;
  if (FAuthentication->Basic()->Enabled)
    aHeaders->Add("Authorization: Basic " + EncodeBase64Text(FAuthentication->User + ":" + FAuthentication->Password, false));
  if (FAuthentication->Token()->Enabled)
    aHeaders->Add("Authorization: " + FAuthentication->Token()->AuthName + " " + FAuthentication->Token()->AuthToken);
}

void TvrnWSConnectionClient::WriteUpgradeRequest() {
  // On the client the names are turned round: the outgoing request is built in HeadersResponse,
  // and DoHandshake reads the server's reply into HeadersRequest.
  TStringList* headers = HeadersResponse();
  headers->Clear();
  headers->Add("GET " + FOptions->Parameters() + " HTTP/1.1");
  headers->Add("Host: " + Authority(FHost, FServerPort));
  headers->Add("Upgrade: websocket");
  headers->Add("Connection: Upgrade");
  FKey = NewKey();
  headers->Add("Sec-WebSocket-Key: " + FKey);
  headers->Add("Origin: " + (FOptions->Origin.empty() ? FHost : FOptions->Origin));
  if (!OfferedProtocols.empty()) headers->Add("Sec-WebSocket-Protocol: " + OfferedProtocols);
  AddAuthorizationLines(headers);
  Extensions()->WriteHeader(headers);
  headers->Add("Sec-WebSocket-Version: 13");
  // A handler may change the lines but must leave Sec-WebSocket-Key alone: the reply is checked
  // against FKey, which is not read back from the list.
  if (OnHandshake) OnHandshake(this, *headers);
  // What is offered is what went out, after the handshake event had its say.
  FOffered.Clear();
  for (int i = 0; i < headers->Count(); ++i) {
    std::string line = (*headers)[i];
    if (!StartsWithNoCase(line, cExtensionsHeader)) continue;
    TvrnDelimitedStringList items;
    items.SetDelimitedText(line.substr(std::string(cExtensionsHeader).size()));
    for (int j = 0; j < items.Count(); ++j) FOffered.Add(ExtensionName(items[j]));
  }
  // Straight into the I/O handler's write buffer, one send: the request is text, which a
  // traffic log keeps as it is (frames go through the connection's write hooks instead).
  TvrnConnectionLock lock(*this);
  TTransportUse use(*this);
  TIdIOHandler* io = use.IOHandler();
  if (!io) throw EIdNotConnected(RSNotConnected);
  io->WriteBufferOpen();
  try {
    for (int i = 0; i < headers->Count(); ++i) io->WriteLn((*headers)[i]);
    // The empty line ends the request's header; without it the server would go on waiting for more
    // lines.
    io->WriteLn("");
    io->WriteBufferClose();
  } catch (...) {
    // Drops the lines collected so far, so that half a request does not stay in the write buffer.
    io->WriteBufferCancel();
    throw;
  }
}

void TvrnWSConnectionClient::DoHandshake() {
  TIdHeaderList* reply = HeadersRequest();
  reply->Clear();
  // This path may return with the connection not yet enabled, since the server's frames can take
  // several reads to arrive.
  if (Transport() == trpRFC8441) {
    DoReadRFC8441Reply();
    return;
  }
  {
    // The input lock covers only the reading of the lines; it is let go before the checks and
    // before OnEnabled runs application code.
    TInputLock lock(*this);
    TIdIOHandler* io = lock.IOHandler();
    if (!io) throw EIdNotConnected(RSNotConnected);
    Integer maxLines = io->MaxCapturedLines();
    io->SetMaxCapturedLines(cvrnMaxReplyLines);
    try {
      // Capture stops at the empty line that ends the header. Frames sent right behind it stay in
      // the input buffer for the frame reader.
      io->Capture(reply, "", false);
    } catch (...) {
      io->SetMaxCapturedLines(maxLines);
      throw;
    }
    io->SetMaxCapturedLines(maxLines);
  }
  FHandshake = MakeOwned<TvrnWSHandShakeClient>(GetTCPConnection(), reply);
  // The expected value is derived from the key of this very request, so a stale or canned reply
  // does not match.
  if (FHandshake->Accept() != TvrnWSHandshake::GetSecWebSocketAccept(FKey))
    throw TvrnWSException(RSHandshakeInvalidAcceptKey);
  const std::string& replied = FHandshake->Protocols();
  // The check runs when either side named a protocol. An offer of chat answered with no protocol
  // fails, because the empty name is not in the list, and so does a protocol named when none was
  // offered.
  if (!OfferedProtocols.empty() || !replied.empty()) {
    TvrnDelimitedStringList offered;
    offered.SetDelimitedText(OfferedProtocols);
    if (offered.IndexOf(replied) < 0) throw TvrnWSException(Format(RSProtocolNotSupported, {replied}));
  }
  // Protocol and extensions are settled before the connection is enabled, so an OnEnabled handler
  // that sends at once finds them in place.
  Protocol = replied;
  ApplyReplyExtensions();
  SetEnabled(true);
  if (OnEnabled) {
    TEventScope scope(*this);
    OnEnabled(this);
  }
}

void TvrnWSConnectionClient::ApplyReplyExtensions() {
  TvrnDelimitedStringList items;
  items.SetDelimitedText(FHandshake ? FHandshake->Extensions() : std::string());
  std::string accepted;
  for (int i = 0; i < items.Count(); ++i) {
    const std::string name = ExtensionName(items[i]);
    if (name.empty()) continue;
    // RFC 6455 4.1: a reply that uses an extension the request did not offer fails the
    // connection.
    if (FOffered.IndexOf(name) < 0) throw TvrnWSException(Format(RSExtensionNotOffered, {name}));
    if (!accepted.empty()) accepted += ",";
    // Only the name is compared with the offer, but the whole item is passed on, so that its
    // parameters reach DecodeExtensions.
    accepted += items[i];
  }
  Extensions()->DecodeExtensions(accepted);
}

std::string TvrnWSConnectionClient::ALPNProtocol() {
  TTransportUse use(*this);
  TIdIOHandler* io = use.IOHandler();
  // A dynamic_cast of a null handler gives null, so a connection without a transport falls through
  // to the empty result.
  if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(io)) return tls->GetALPNProtocol();
  // The SChannel handler negotiates as well: "h2" from it means the server speaks HTTP/2 only
  // on this connection, and an HTTP/1.1 upgrade would never be answered.
  if (auto* schannel = dynamic_cast<TvrnIdSSLIOHandlerSocketSChannel*>(io)) return schannel->GetALPNProtocol();
  return "";
}

void TvrnWSConnectionClient::DoReadRFC8441Reply() {
  TvrnHTTP2_Frame* reader = HTTP2FrameRead();
  // This method runs once for each read, but the handler is set only the first time. It has to be
  // in place before the bytes below are parsed.
  if (!reader->OnReadFrameHeaders) {
    reader->OnReadFrameHeaders = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* aFrame) {
      auto* headers = static_cast<TvrnHTTP2_Frame_Headers*>(aFrame);
      // Once the connection is enabled, or for another stream, a HEADERS frame is not the answer
      // to the CONNECT and is passed over.
      if (Enabled() || headers->StreamIdentifier != HTTP2TunnelStream()) return;
      if (headers->Status() != 200) throw TvrnWSException(RSRFC8441Status);
      Protocol = headers->HeaderValue("sec-websocket-protocol");
      SetEnabled(true);
      if (OnEnabled) {
        TEventScope scope(*this);
        OnEnabled(this);
      }
    };
  }
  TIdBytes bytes;
  RawReadBytes(bytes, -1);
  if (!bytes.empty()) HTTP2ReadAndAnswer(bytes);
}

void TvrnWSConnectionClient::OnHTTP2ReadFrameSettingsEvent(TvrnHTTP2_Frame_Base* aFrame) {
  TvrnWSConnection_Net::OnHTTP2ReadFrameSettingsEvent(aFrame);
  auto* settings = static_cast<TvrnHTTP2_Frame_Settings*>(aFrame);
  // An ACK only confirms our own SETTINGS. A tunnel stream other than 0 means the CONNECT has gone
  // out, so later SETTINGS do not send a second one.
  if (settings->ACK || HTTP2TunnelStream() != 0) return;
  if (!HTTP2PeerSettings()->EnableConnectProtocol) throw TvrnWSException(RSRFC8441NotEnabled);
  DoWriteRFC8441Connect();
  // "name = value" lines become HTTP/2 fields (names lower-cased by the encoder).
  TStringList fields;
  TStringList* lines = HeadersResponse();
  for (int i = 0; i < lines->Count(); ++i) {
    const std::string line = lines->Get(i);
    // The " = " form is tried first because pseudo-header names begin with a colon: ":path = /ws"
    // becomes ":path: /ws". Lines such as Authorization, already in the colon form, pass
    // unchanged, and a line with neither separator is left out.
    const size_t eq = line.find(" = ");
    const size_t colon = line.find(": ");
    if (eq != std::string::npos) fields.Add(Trim(line.substr(0, eq)) + ": " + Trim(line.substr(eq + 3)));
    else if (colon != std::string::npos) fields.Add(line);
  }
  SendHTTP2TunnelConnect(&fields);
}

void TvrnWSConnectionClient::DoWriteRFC8441Connect() {
  TStringList* headers = HeadersResponse();
  headers->Clear();
  headers->Add(":method = CONNECT");
  headers->Add(":protocol = websocket");
  // The scheme can be fixed because DoInitialize stays on this path only when ALPN, which is part
  // of TLS, chose h2.
  headers->Add(":scheme = https");
  headers->Add(":path = " + FOptions->Parameters());
  headers->Add(":authority = " + Authority(FHost, FServerPort));
  headers->Add("origin = " + (FOptions->Origin.empty() ? FHost : FOptions->Origin));
  if (!OfferedProtocols.empty()) headers->Add("sec-websocket-protocol = " + OfferedProtocols);
  AddAuthorizationLines(headers);
  TStringList offers;
  Extensions()->WriteHeader(&offers);
  for (int i = 0; i < offers.Count(); ++i)
    headers->Add(ReplaceAllStr(offers[i], "sec-websocket-extensions:", "sec-websocket-extensions = "));
  headers->Add("sec-webSocket-version = 13");
  // The HTTP/2 fields are built from this list after the method returns, so what the handler
  // changes is what goes out.
  if (OnHandshake) OnHandshake(this, *headers);
}

void TvrnWSConnectionClient::FireBeforeDisconnect() {
  // The exchange lets one caller through, even when DoClose is followed by DoCloseConnection or
  // two threads close at once.
  if (FBeforeDisconnect.exchange(true)) return;
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TvrnWSConnectionClient::DoClose(Integer aCloseCode) {
  FireBeforeDisconnect();
  TvrnWSConnection_Net::DoClose(aCloseCode);
}

bool TvrnWSConnectionClient::ClosingOnThisThread() const {
  // Close steps can nest, also across connections, so the whole stack is searched and not just its
  // last entry.
  return std::find(tlClosing.begin(), tlClosing.end(), this) != tlClosing.end();
}

template <class F>
void TvrnWSConnectionClient::RunClosing(F aStep) {
  // The application hears of the end outside the connection's lock, which the close sequence
  // holds while it drops the transport: its handler may then connect again or take other locks.
  auto done = [this] {
    // The mark goes first, since ReportTransportDown does nothing while this thread still counts
    // as closing. In a nested step the outer mark remains, and the report waits for the outer
    // step.
    tlClosing.pop_back();
    ReportTransportDown();
  };
  tlClosing.push_back(this);
  try {
    aStep();
  } catch (...) {
    // Without this the thread would count as closing this connection from then on, and its
    // OnTransportDown would be held back.
    tlClosing.pop_back();
    // An error that ends the connection inside its read (a protocol error) is reported first:
    // the reader's report drops the connection (DisconnectOnError), and the end follows it.
    if (!ReadingOnThisThread()) ReportTransportDown();
    throw;
  }
  // This stands outside the try so that an exception from the application's handler does not reach
  // the catch, which would remove a second mark.
  done();
}

bool TvrnWSConnectionClient::AwaitCloseReply(Integer aTimeOut) {
  if (aTimeOut <= 0) return false;
  const uint64_t start = GetTickCount64();
  // The scan lives across the passes of the loop, so a frame cut off by one read is continued in
  // the next.
  TvrnCloseReplyScan scan;
  TInputLock lock(*this);
  for (;;) {
    TIdIOHandler* io = lock.IOHandler();
    TIdBuffer* input = io ? io->InputBuffer() : nullptr;
    if (!input) return true;
    // Only the bytes the scan used are removed; an incomplete frame head stays in the buffer until
    // more arrives.
    if (input->Size() > 0) input->Remove(ScanCloseReply(input->HeadData(), input->Size(), scan));
    if (scan.Closed) {
      // A close frame without a code leaves the scan's Code at 0, and the connection's CloseCode
      // is then not touched.
      if (scan.Code != 0) SetCloseCode(scan.Code);
      return true;
    }
    const uint64_t waited = GetTickCount64() - start;
    if (waited >= static_cast<uint64_t>(aTimeOut)) return false;
    // Waiting in steps of at most 50 ms lets the loop look at the handler and the clock again: a
    // limit of 120 ms gives steps of about 50, 50 and 20.
    const Integer step = static_cast<Integer>(std::min<uint64_t>(static_cast<uint64_t>(aTimeOut) - waited, 50));
    try {
      // A step without data ends the wait only when the link is closed as well; otherwise the
      // server is just quiet and the loop goes on.
      if (!io->CheckForDataOnSource(step) && (!io->Opened() || io->ClosedGracefully())) return true;
    } catch (const EIdException&) {
      // The link is gone: nothing more will come.
      return true;
    }
  }
}

void TvrnWSConnectionClient::ReportTransportDown() {
  // A plain read settles the usual case, in which nothing waits, without an atomic exchange.
  if (!FTransportDown.load(std::memory_order_relaxed)) return;
  // The order matters: if the exchange came first, a call from inside the close sequence would
  // clear the flag and the report would be lost. The exchange also keeps two threads from both
  // firing the event.
  if (!ClosingOnThisThread() && FTransportDown.exchange(false) && OnTransportDown) OnTransportDown(this);
}

void TvrnWSConnectionClient::DoCloseConnection(const std::string& aMessage, Integer aCloseCode) {
  // Called ahead of RunClosing, so the handler runs before this step marks the thread as closing.
  FireBeforeDisconnect();
  RunClosing([&] { TvrnWSConnection_Net::DoCloseConnection(aMessage, aCloseCode); });
}

void TvrnWSConnectionClient::CloseReceived() {
  RunClosing([&] { TvrnWSConnection_Net::CloseReceived(); });
}

// When an earlier step failed inside the read, FTransportDown is still set, and the end of this
// step delivers the waiting report.
void TvrnWSConnectionClient::DisconnectOnError() {
  RunClosing([&] { TvrnWSConnection_Net::DisconnectOnError(); });
}

}  // namespace vrn
