/*
 * Supplies the common part of transparent proxies and the settings side of the SOCKS proxy.
 * Connect runs over a handler whose socket already reaches the first proxy; it walks the chain of
 * enabled proxies and calls OpenTunnel for each hop, which TIdSocksInfo directs to the exchange
 * for its version. Links between proxies are kept free of cycles and are dropped when the linked
 * component is removed.
 */
#include "transport/io/proxy_base.h"

#include "transport/io/io_handler_socket.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TIdCustomTransparentProxy
// ---------------------------------------------------------------------------------------------

void TIdCustomTransparentProxy::PrepareComponent() {
  TIdComponent::PrepareComponent();
  FIPVersion = Id_IPv4;
}

void TIdCustomTransparentProxy::Connect(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort,
                                        TIdIPVersion AIPVersion) {
  // If A chains to B, A opens a tunnel to B's host and port, then B connects to the target through
  // the same handler. A disabled chained proxy is skipped together with whatever is chained behind
  // it.
  if (FChainedProxy && FChainedProxy->Enabled()) {
    OpenTunnel(AIOHandler, FChainedProxy->Host(), FChainedProxy->Port(), Id_IPv4);
    FChainedProxy->Connect(AIOHandler, AHost, APort, AIPVersion);
  } else {
    OpenTunnel(AIOHandler, AHost, APort, AIPVersion);
  }
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler* AIOHandler, Word APort) {
  Bind(AIOHandler, "0.0.0.0", APort, Id_IPv4);
}

// The base class can't bind, listen or relay UDP, so these operations raise until a descendant
// overrides them.
void TIdCustomTransparentProxy::Bind(TIdIOHandler*, const std::string&, Word, TIdIPVersion) {
  throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
}

bool TIdCustomTransparentProxy::Listen(TIdIOHandler*, Integer) {
  throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
}

void TIdCustomTransparentProxy::OpenUDP(TIdSocketHandle*, const std::string&, Word, TIdIPVersion) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyUDPNotSupported);
}

void TIdCustomTransparentProxy::CloseUDP(TIdSocketHandle*) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyUDPNotSupported);
}

Integer TIdCustomTransparentProxy::RecvFromUDP(TIdSocketHandle*, TIdBytes&, std::string&, Word&, TIdIPVersion&,
                                               Integer) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyUDPNotSupported);
}

void TIdCustomTransparentProxy::SendToUDP(TIdSocketHandle*, const std::string&, Word, TIdIPVersion,
                                          const TIdBytes&) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyUDPNotSupported);
}

void TIdCustomTransparentProxy::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TIdCustomTransparentProxy*>(Source);
  // A null source also lands here, since dynamic_cast of null yields null.
  if (!src) {
    TIdComponent::Assign(Source);
    return;
  }
  // FChainedProxy isn't copied: the target keeps the link it had.
  FHost = src->FHost;
  FPassword = src->FPassword;
  FPort = src->FPort;
  FIPVersion = src->FIPVersion;
  FUsername = src->FUsername;
}

void TIdCustomTransparentProxy::SetChainedProxy(TIdCustomTransparentProxy* AValue) {
  if (AValue == FChainedProxy) return;
  // Connect follows these links recursively, so a cycle of enabled proxies would never end. With A
  // linked to B and B to C, linking C to A walks A, B, C, meets itself and raises before anything
  // has changed. Passing the proxy itself is caught on the first step.
  for (TIdCustomTransparentProxy* link = AValue; link; link = link->FChainedProxy)
    if (link == this)
      throw EIdTransparentProxyCircularLink(FormatInvariant(RSTransparentProxyCircularLink, {ClassName()}));
  // The notification request moves with the link, so the old proxy no longer reports its removal
  // here and the new one does.
  if (FChainedProxy) FChainedProxy->RemoveFreeNotification(this);
  FChainedProxy = AValue;
  if (FChainedProxy) FChainedProxy->FreeNotification(this);
}

void TIdCustomTransparentProxy::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FChainedProxy) FChainedProxy = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

// ---------------------------------------------------------------------------------------------
// TIdSocksInfo
// ---------------------------------------------------------------------------------------------

TIdSocksInfo::TIdSocksInfo(TComponent* AOwner) : TIdCustomTransparentProxy(AOwner) {}

TIdSocksInfo::~TIdSocksInfo() = default;  // the association handler is an owned component

void TIdSocksInfo::PrepareComponent() {
  TIdCustomTransparentProxy::PrepareComponent();
  FPort = IdPORT_SOCKS;
  // A fresh proxy is therefore disabled, and one created implicitly by a handler leaves its
  // connections direct.
  FVersion = svNoSocks;
  FAuthentication = saNoAuthentication;
  // This creates a handler inside a proxy, and handlers can create proxies in turn. It ends here
  // only because a handler makes its implicit proxy on first request, not while it is being
  // prepared.
  FUDPSocksAssociation = Make<TIdIOHandlerStack>(this);
}

// AssignTransparentProxy compares exact types, so a descendant has to override this to be copied
// as its own class.
TIdCustomTransparentProxy* TIdSocksInfo::NewSameClass(TComponent* AOwner) const { return Make<TIdSocksInfo>(AOwner); }

void TIdSocksInfo::Assign(const TPersistent* Source) {
  TIdCustomTransparentProxy::Assign(Source);
  // A source of another proxy class passes on just the shared settings; version and authentication
  // stay as they were.
  if (auto* src = dynamic_cast<const TIdSocksInfo*>(Source)) {
    FVersion = src->FVersion;
    FAuthentication = src->FAuthentication;
  }
}

// The version alone decides; an empty host or a zero port doesn't disable the proxy.
bool TIdSocksInfo::CurrentEnabled() { return FVersion == svSocks4 || FVersion == svSocks4A || FVersion == svSocks5; }

void TIdSocksInfo::OpenTunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion) {
  switch (FVersion) {
    case svSocks4:
    case svSocks4A:
      OpenSocks4Tunnel(AIOHandler, AHost, APort);
      break;
    case svSocks5:
      OpenSocks5Tunnel(AIOHandler, AHost, APort);
      break;
    // Nothing is exchanged, so the handler's stream stays untouched.
    case svNoSocks:
      break;
  }
}

// OpenSocks4Tunnel, OpenSocks5Tunnel, Bind, Listen and the UDP operations live with the SOCKS
// exchanges (socks.cpp).

}  // namespace vrn
