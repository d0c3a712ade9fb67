/*
 * Answers the upgrade request of an accepted connection and turns it into an enabled WebSocket
 * connection. DoHandshake parses the stored request lines, then settles version, key, subprotocol,
 * Origin and extensions in that order before it writes the 101, so a refusal leaves no half-sent
 * reply. Its choices travel in shared state: Protocol enters as the served list and leaves as the
 * chosen name, and HeadersResponse gathers the lines that OnHandshake may still change.
 * Connections that take no handshake are switched on through EnableConnection alone, or are
 * answered as plain HTTP with a text body or a registered file.
 */
#include "server/ws_connection_server.h"

#include "engine/pack_helpers.h"
#include "server/builtin_files.h"
#include "rtl/sysutils.h"
#include "transport/iocp/iocp_io_handler.h"

namespace vrn {

TvrnWSConnectionServer::TvrnWSConnectionServer() : FAcceptTicks(GetTickCount64()) {
  // RFC 6455 has the client mask its frames and forbids it to the server.
  Masked = false;
  Extensions()->SetMode(appServer);
}

TvrnWSConnectionServer::~TvrnWSConnectionServer() = default;

void TvrnWSConnectionServer::SetTransport(TwsTransport aValue) {
  TvrnWSConnection_Net::SetTransport(aValue);
  switch (aValue) {
    case trpRFC6455:
    case trpHixie76:
    case trpFlash:
    case trpTCP:
    case trpHTTP2: break;
    default: return;
  }
  TTransportUse use(*this);
  if (TIdIOHandler* io = use.IOHandler(); TvrnNet_IOHandler_IOCP* iocp = io ? io->CompletionPortHandler() : nullptr) {
    iocp->SetWriteAsync(false);
    iocp->SetReadAsync(true);
  }
}

TvrnWSConnectionAuthentication* TvrnWSConnectionServer::Authentication() {
  // Whichever thread asks first creates the object; it is not replaced afterwards, so the pointer
  // can be used outside the lock.
  std::lock_guard<std::mutex> g(FAuthenticationLock);
  if (!FAuthentication) FAuthentication = MakeOwned<TvrnWSConnectionAuthentication>();
  return FAuthentication.get();
}

std::string TvrnWSConnectionServer::URL() {
  std::lock_guard<std::mutex> g(FStateLock);
  // An empty path is not kept: asked before the request lines are there, it is looked for again on
  // the next call.
  if (FURL.empty()) {
    FURL = GetRequestPathGET(HeadersRequest());
    if (FURL.empty()) FURL = GetRequestPathPOST(HeadersRequest());
  }
  return FURL;
}

void TvrnWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
  DoSendResponseHTTP(aContent, aContentType, nullptr, 0);
}

void TvrnWSConnectionServer::EnableConnection(bool aNotify) {
  SetEnabled(true);
  if (aNotify && OnUpdate) {
    TEventScope scope(*this);
    OnUpdate(this, 1);
  }
}

bool TvrnWSConnectionServer::DoSendBuiltInFile(const std::string& aFileNames, const std::string& aContentType,
                                               bool aSend404, Integer aStreamIdentifier) {
  std::string text = TvrnWSHTTPResponse::GetResponseMessage(aFileNames);
  if (text.empty() && !aSend404) return false;
  if (text.empty()) {
    DoSendResponseCode(404, "Not Found");
  } else {
    // A port may follow the host in a URL, so an IPv6 address needs brackets: ::1 becomes [::1].
    const std::string host = IPVersion == ipV6 ? "[" + LocalIP() + "]" : LocalIP();
    text = ReplaceBuiltInPlaceholders(text, host, LocalPort(), ServerSSL);
    DoSendResponseHTTP(text, aContentType, nullptr, aStreamIdentifier);
  }
  if (Transport() == trpHTTP) {
    TTransportUse use(*this);
    if (TIdTCPConnection* tcp = use.Connection()) {
      // Dropped first, so this deliberate close does not call the handler.
      tcp->OnDisconnected = nullptr;
      tcp->Disconnect(false);
    }
  }
  return true;
}

uint64_t TvrnWSConnectionServer::DisconnectedSince(uint64_t aNow) {
  uint64_t expected = 0;
  // Stores only while the value is still 0, so the first time wins: calls with 500 and then 900
  // both return 500.
  FDisconnectedSince.compare_exchange_strong(expected, aNow);
  return FDisconnectedSince.load();
}

// ---------------------------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------------------------

void TvrnWSConnectionServer::DoHandshake() {
  Assert(!Enabled(), "The handshake of an enabled connection");
  FHandshake = MakeOwned<TvrnWSHandShakeServer>(this, HeadersRequest(), RequestTimeOut);
  Specification = FHandshake->Specification();
  // RFC 6455 4.2.2: a version the server does not speak is answered with the one it does. A
  // request without the version line is let through as before.
  if (Specification == spRFC6455 && FHandshake->IsVersion() && FHandshake->Version() != "13") {
    RefuseVersion();
    throw TvrnWSException(RSErrorDecodingVersion);
  }
  if (Specification == spRFC6455 && !TvrnWSHandshake::IsValidSecWebSocketKey(FHandshake->Key())) {
    RefuseBadKey();
    throw TvrnWSException(RSErrorDecodingKey);
  }
  // From here on Protocol holds one name instead of the served list, so a second handshake would
  // choose from that name alone.
  Protocol = SelectProtocol();
  HeadersResponse()->Clear();
  CheckOrigin();
  DoDecodeExtensions();
  if (Specification == spHixie76) {
    if (Transport() == trpUndefined) SetTransport(trpHixie76);
    AddHixie76ReplyLines(HeadersResponse(), *FHandshake, Protocol);
  } else {
    if (Transport() == trpUndefined) SetTransport(trpRFC6455);
    AddRFC6455ReplyLines(HeadersResponse(), *FHandshake, Protocol, Extensions());
  }
  if (OnHandshake) {
    TEventScope scope(*this);
    OnHandshake(this, *HeadersResponse());
  }
  TIdBytes answer;
  // The draft's proof, computed from both key lines and the key bytes; it follows the empty line
  // as raw bytes, not as a header.
  if (Specification == spHixie76) answer = TvrnWSHandshake::GetHixie76Response(FHandshake->Key1(), FHandshake->Key2(), FHandshake->Key3());
  {
    // Held over the whole reply, so no other writer's data lands between its lines.
    TvrnConnectionLock lock(*this);
    WriteInOneBuffer([&] {
      TStringList* lines = HeadersResponse();
      for (int i = 0; i < lines->Count(); ++i) WriteLine(lines->Strings(i));
      WriteLine("");
      if (!answer.empty()) WriteBytes(answer);
    });
  }
  // A refused connection gets its close frame without ever being announced to the application.
  EnableConnection(!AuthenticationRefused());
  // 1000, the initial value, means no close was asked for. The frame can go out only after the
  // 101, once the peer reads frames.
  if (AuthenticationCloseCode() != 1000) Close(AuthenticationCloseCode());
}

bool TvrnWSConnectionServer::DoAuthentication() { return Authentication()->Ask(this, OnAuthentication); }

void TvrnWSConnectionServer::RefuseVersion() {
  RefuseWebSocketVersion(*this);
}

void TvrnWSConnectionServer::RefuseBadKey() {
  TvrnConnectionLock lock(*this);
  WriteInOneBuffer([&] {
    WriteLine("HTTP/1.1 400 Bad Request");
    WriteLine("Connection: close");
    WriteLine("Content-Length: 0");
    WriteLine(cvrnServerHeader);
    WriteLine("");
  });
}

std::string TvrnWSConnectionServer::SelectProtocol() {
  return FHandshake ? SelectServedProtocol(Protocol, FHandshake->Protocols()) : std::string();
}

void TvrnWSConnectionServer::CheckOrigin() {
  if (FHandshake) CheckOriginAllowed(ServerOriginsAllowed, FHandshake->Origin());
}

void TvrnWSConnectionServer::DoDecodeExtensions() {
  if (FHandshake) Extensions()->DecodeExtensions(FHandshake->Extensions());
}

void TvrnWSConnectionServer::SelectProtocolByURL() { Protocol = ProtocolByURL(Protocol, URL()); }

}  // namespace vrn
