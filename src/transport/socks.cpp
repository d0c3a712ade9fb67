/*
 * Refuses to open SOCKS 4 and SOCKS 5 tunnels by raising EIdSocksError, and passes binding,
 * listening and the UDP calls unchanged to TIdCustomTransparentProxy, adding no state or checks of
 * its own.
 */
#include "transport/io_handler.h"
#include "transport/proxy_base.h"

namespace vrn {

// Throws before using any argument, so the handler is left exactly as the caller passed it.
void TIdSocksInfo::OpenSocks4Tunnel(TIdIOHandler*, const std::string&, Word) {
  throw EIdSocksError("The SOCKS 4 exchange is not available.");
}

void TIdSocksInfo::OpenSocks5Tunnel(TIdIOHandler*, const std::string&, Word) {
  throw EIdSocksError("The SOCKS 5 exchange is not available.");
}

void TIdSocksInfo::Bind(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion AIPVersion) {
  // The class qualifier is essential: a plain Bind here would find this same method and recurse
  // without end; the other forwarders rely on it too.
  TIdCustomTransparentProxy::Bind(AIOHandler, AHost, APort, AIPVersion);
}

bool TIdSocksInfo::Listen(TIdIOHandler* AIOHandler, Integer ATimeOut) {
  return TIdCustomTransparentProxy::Listen(AIOHandler, ATimeOut);
}

void TIdSocksInfo::OpenUDP(TIdSocketHandle* AHandle, const std::string& AHost, Word APort, TIdIPVersion AIPVersion) {
  TIdCustomTransparentProxy::OpenUDP(AHandle, AHost, APort, AIPVersion);
}

void TIdSocksInfo::CloseUDP(TIdSocketHandle* AHandle) { TIdCustomTransparentProxy::CloseUDP(AHandle); }

Integer TIdSocksInfo::RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, std::string& VPeerIP, Word& VPeerPort,
                                  TIdIPVersion& VIPVersion, Integer AMSec) {
  // The buffer and the V parameters go on by reference, so whatever the inherited call writes
  // reaches the caller directly.
  return TIdCustomTransparentProxy::RecvFromUDP(AHandle, ABuffer, VPeerIP, VPeerPort, VIPVersion, AMSec);
}

void TIdSocksInfo::SendToUDP(TIdSocketHandle* AHandle, const std::string& AHost, Word APort, TIdIPVersion AIPVersion,
                             const TIdBytes& ABuffer) {
  TIdCustomTransparentProxy::SendToUDP(AHandle, AHost, APort, AIPVersion, ABuffer);
}

}  // namespace vrn
