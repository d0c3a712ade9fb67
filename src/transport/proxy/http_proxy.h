// TIdConnectThroughHttpProxy: the transparent proxy that opens a tunnel through an HTTP proxy
// server with the CONNECT method, answering a 407 challenge once with Basic credentials. A
// socket I/O handler holds it in its TransparentProxy like a SOCKS proxy; the WebSocket client
// selects it for its HTTP proxy option. Owned like any component (by its owner, or by the
// handler that copied an owner-less one).
#pragma once

#include <string>

#include "transport/io/proxy_base.h"

namespace vrn {

constexpr const char* RSHTTPProxyNoStatus = "The HTTP proxy sent an empty status line.";
constexpr const char* RSHTTPProxyInvalidStatus = "The HTTP proxy sent an invalid status line: %s";
// A proxy's answer may carry this many header lines, as many as an HTTP server accepts in a
// request head; one more raises EIdMaxCaptureLineExceeded "Maximum number of line allowed
// exceeded" (each line is bounded by the handler's MaxLineLength).
constexpr Integer IdHTTPProxyMaxHeaderLines = 1024;

// A CONNECT answer's status line: the numeric code and the status text (the line without its
// version). A line that is empty, or whose second word is no decimal code, raises
// EIdHttpProxyError (RSHTTPProxyNoStatus, RSHTTPProxyInvalidStatus): it is no answer of an
// HTTP proxy (a silent proxy, another protocol, the tail of an unread body). Pure: no I/O.
struct TIdHttpProxyStatus {
  Integer Code = 0;
  std::string Text;
};
TIdHttpProxyStatus ParseHttpProxyStatusLine(const std::string& AStatusLine);

class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
 public:
  explicit TIdConnectThroughHttpProxy(TComponent* AOwner = nullptr) : TIdCustomTransparentProxy(AOwner) {}
  VRN_CLASSNAME(TIdConnectThroughHttpProxy)

  TIdCustomTransparentProxy* NewSameClass(TComponent* AOwner) const override;
  // From another HTTP proxy: Enabled, then the base fields.
  void Assign(const TPersistent* Source) override;

 protected:
  bool CurrentEnabled() override { return FEnabled; }
  void AssignEnabled(bool AValue) override { FEnabled = AValue; }
  // NegotiateTunnel, with credentials at once while a reconnect after a 407 is under way.
  void OpenTunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion AIPVersion) override;
  // Sends "CONNECT host:port HTTP/1.0" (an IPv6 literal in brackets), with AWithAuth the
  // "Proxy-Authorization: Basic" line (sent past the handler's intercepts, so no traffic log
  // records it), and reads the answer. 200 opens the tunnel. A 407 while credentials are set
  // and not yet sent is answered once: on the same connection, or after reconnecting to the
  // proxy when it said "close". Anything else raises EIdHttpProxyError with the status text
  // (the status line without its version); an empty status line or one without a numeric code
  // raises EIdHttpProxyError too, more than IdHTTPProxyMaxHeaderLines header lines
  // EIdMaxCaptureLineExceeded, and a time-out while waiting for the answer EIdReadTimeout.
  // The connection stays open for the caller to close.
  virtual void NegotiateTunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, bool AWithAuth);

  bool FEnabled = false;
  // Set only around the reconnect after a 407 answered with "close".
  bool FAuthorizationRequired = false;
};

}  // namespace vrn
