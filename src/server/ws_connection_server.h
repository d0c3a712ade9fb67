// TvrnWSConnectionServer: the server's connection for one accepted TCP connection. It carries
// the request head, the parsed upgrade request and the authentication state, answers the
// upgrade (RFC 6455 or the draft Hixie-76) after checking the Origin and choosing the
// subprotocol, and from then on is a full WebSocket connection of the engine. The server
// creates it on connect and holds it by shared_ptr; the TCP connection stays the context's.
//
// Threads: the handshake runs on the connection's thread inside the server's execute pass.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine/ws_connection_tcp.h"
#include "http/http_server.h"
#include "server/handshake_server.h"
#include "server/server_options.h"

namespace vrn {

class TIdContext;
class TvrnWSConnectionServer;
using TvrnWSConnectionServerPtr = std::shared_ptr<TvrnWSConnectionServer>;

// How long a new connection has, by default, to deliver its first request (ms).
constexpr Integer cvrnRequestTimeOutDefault = 5000;

class TvrnWSConnectionServer : public TvrnWSConnection_Net {
 public:
  TvrnWSConnectionServer();
  ~TvrnWSConnectionServer() override;
  VRN_CLASSNAME(TvrnWSConnectionServer)

  // -- Set by the server on connect ------------------------------------------------------------

  // Comma list of allowed Origin masks.
  std::string ServerOriginsAllowed;
  bool ServerSSL = false;
  // The application answered the heartbeat itself.
  std::atomic<bool> CustomHeartBeat{false};
  // The TCP server's context; not owned.
  TIdContext* Context = nullptr;
  TvrnWSAuthenticationEvent OnAuthentication;
  TwsIPVersion IPVersion = ipV4;
  // Counters of the HTTP-based server.
  Integer ReadCount = 0;
  Integer ReadStartSSLCount = 0;
  // The HTTP request loop of the HTTP-based server on a transport whose reads never wait (the
  // completion port): where the current request stands. On the connection's worker only.
  struct THTTPLoopState {
    bool Active = false;
    uint64_t IdleSince = 0;  // the wait for the current request began
    uint64_t BodySince = 0;  // its head was complete (0: not yet)
    uint64_t LastInput = 0;  // input last arrived
    TIdHTTPExpectation Expectation = heAsk;
  } HTTPLoop;
  // How long the request and what it needs (the Hixie-76 key bytes, a post's body) may take,
  // counted from the accept (ms).
  Integer RequestTimeOut = cvrnRequestTimeOutDefault;
  // When the TCP connection was accepted, on the monotonic clock (ms).
  uint64_t AcceptTicks() const { return FAcceptTicks; }

  // -- Handshake -------------------------------------------------------------------------------

  // The parsed upgrade request; nullptr before the handshake.
  TvrnWSHandShakeServer* HandShake() const { return FHandshake.get(); }
  // Created on first use.
  TvrnWSConnectionAuthentication* Authentication();
  Integer AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(); }
  void SetAuthenticationCloseCode(Integer aCloseCode) { FAuthenticationCloseCode.store(aCloseCode); }
  // With OnAuthentication assigned: asks it with the recorded user and password and stores the
  // answer. Returns Authenticated.
  bool DoAuthentication();
  // Set when the authentication gate refused the connection: a handshake still answered (a
  // close code other than 1000 was asked for) then closes at once and the connection is never
  // announced (no connect event, no registry entry).
  bool AuthenticationRefused() const { return FAuthenticationRefused.load(); }
  void SetAuthenticationRefused(bool aValue) { FAuthenticationRefused.store(aValue); }

  // Parses HeadersRequest, checks it, writes the 101 reply and enables the connection (its
  // update event then fires with 1, unless authentication refused it). With an
  // AuthenticationCloseCode other than 1000 a close frame with that code follows the reply. An RFC 6455 request whose version is not 13 gets "426
  // Upgrade Required" instead, and the handshake fails. Raises before anything is written for a
  // malformed request, an Origin not allowed or subprotocols none of which is served.
  void DoHandshake() override;
  // Stores the transport; on a completion-port handler a framed transport (RFC 6455,
  // Hixie-76, Flash, raw TCP, HTTP/2) switches reads to the engine's workers and keeps writes
  // on the writer's thread. Server-sent events and plain HTTP leave the handler as it is.
  void SetTransport(TwsTransport aValue) override;
  // The first offered subprotocol (client's order and spelling) that Protocol, the served comma
  // list, holds (names compared without case, not trimmed); '' when none was offered. Raises
  // "Error Protocol: %s not supported." when none is served.
  std::string SelectProtocol();
  // Raises "Origin %s not allowed" when ServerOriginsAllowed is set, an Origin was sent and no
  // mask matches it.
  virtual void CheckOrigin();
  virtual void DoDecodeExtensions();
  // Protocol becomes the first served name the URL holds, else ''.
  virtual void SelectProtocolByURL();

  // The request path (GET, else POST), remembered once found.
  std::string URL() override;
  // A 200 reply with a text body.
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);

  // The registered files aFileNames (a comma list) with the placeholders filled from the
  // local address the peer reached (in brackets over IPv6): a 200 reply of aContentType (true);
  // nothing registered: 404 with aSend404 (true), else nothing (false). A trpHTTP connection's
  // TCP connection is closed after a reply.
  bool DoSendBuiltInFile(const std::string& aFileNames, const std::string& aContentType, bool aSend404,
                         Integer aStreamIdentifier);

  // Enabled without a handshake (a fallback or an accepted unknown protocol); with aNotify the
  // update event fires with 1.
  void EnableConnection(bool aNotify);

  // -- Ending ----------------------------------------------------------------------------------

  // Ticks when the server first found the connection marked disconnected (0: not yet).
  uint64_t DisconnectedSince(uint64_t aNow);

 private:
  // "426 Upgrade Required" naming version 13.
  void RefuseVersion();
  // "400 Bad Request", for an upgrade whose key is not one (RFC 6455 4.2.1).
  void RefuseBadKey();

  const uint64_t FAcceptTicks;
  TOwned<TvrnWSHandShakeServer> FHandshake;
  std::mutex FAuthenticationLock;
  TOwned<TvrnWSConnectionAuthentication> FAuthentication;
  std::atomic<Integer> FAuthenticationCloseCode{1000};
  std::atomic<bool> FAuthenticationRefused{false};
  std::string FURL;
  std::atomic<uint64_t> FDisconnectedSince{0};
};

}  // namespace vrn
