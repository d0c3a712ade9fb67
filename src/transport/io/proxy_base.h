// Transparent proxies: a socket I/O handler connects its socket to the proxy, then asks it, over
// that same connection, for a tunnel to the real target; afterwards the connection carries the
// application's bytes unchanged. TIdCustomTransparentProxy holds the proxy's address and
// credentials and walks a chain of proxies; TIdSocksInfo is the SOCKS proxy's settings (the
// SOCKS exchanges themselves live with the SOCKS protocol code). A socket I/O handler holds one
// proxy in its TransparentProxy: its own (implicit) one or one that somebody else owns.
#pragma once

#include <memory>
#include <string>

#include "transport/socket/network_component.h"
#include "transport/socket/socket_handle.h"

namespace vrn {

class TIdIOHandler;
class TIdIOHandlerSocket;

VRN_EXCEPTION(EIdTransparentProxyCircularLink, EIdException)
VRN_EXCEPTION(EIdTransparentProxyUDPNotSupported, EIdException)
VRN_EXCEPTION(EIdSocksUDPNotSupportedBySOCKSVersion, EIdException)

constexpr const char* RSTransparentProxyCircularLink = "%s: Circular links are not allowed";
constexpr const char* RSTransparentProxyCannotBind = "Transparent proxy cannot bind.";
constexpr const char* RSTransparentProxyUDPNotSupported = "UDP Not supported by this proxy.";

class TIdCustomTransparentProxy : public TIdComponent {
 public:
  explicit TIdCustomTransparentProxy(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  VRN_CLASSNAME(TIdCustomTransparentProxy)

  // A new proxy of this object's class, owned by AOwner (a handler copies an owner-less proxy
  // it is given into one of these).
  virtual TIdCustomTransparentProxy* NewSameClass(TComponent* AOwner) const = 0;

  // Called by the socket I/O handler once its socket is connected to this proxy; AHost:APort
  // is the final target. An enabled ChainedProxy is reached first (always as IPv4), and the
  // chain continues over the same connection.
  void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion AIPVersion);
  // Bind(AIOHandler, "0.0.0.0", APort, Id_IPv4).
  void Bind(TIdIOHandler* AIOHandler, Word APort);
  // Base: EIdTransparentProxyCantBind "Transparent proxy cannot bind.".
  virtual void Bind(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion AIPVersion);
  virtual bool Listen(TIdIOHandler* AIOHandler, Integer ATimeOut);
  // Base: EIdTransparentProxyUDPNotSupported "UDP Not supported by this proxy.".
  virtual void OpenUDP(TIdSocketHandle* AHandle, const std::string& AHost = "", Word APort = 0,
                       TIdIPVersion AIPVersion = Id_IPv4);
  virtual void CloseUDP(TIdSocketHandle* AHandle);
  virtual Integer RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, std::string& VPeerIP, Word& VPeerPort,
                              TIdIPVersion& VIPVersion, Integer AMSec = IdTimeoutDefault);
  virtual void SendToUDP(TIdSocketHandle* AHandle, const std::string& AHost, Word APort, TIdIPVersion AIPVersion,
                         const TIdBytes& ABuffer);

  // From another transparent proxy: Host, Password, Port, IPVersion and Username (not the chain).
  void Assign(const TPersistent* Source) override;

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& AValue) { FHost = AValue; }
  Word Port() const { return FPort; }
  void SetPort(Word AValue) { FPort = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  TIdCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
  // Not owned; forgotten when destroyed. A chain that leads back here raises
  // EIdTransparentProxyCircularLink and leaves the chain as it was.
  void SetChainedProxy(TIdCustomTransparentProxy* AValue);
  bool Enabled() { return CurrentEnabled(); }
  void SetEnabled(bool AValue) { AssignEnabled(AValue); }

 protected:
  void PrepareComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  virtual bool CurrentEnabled() = 0;
  virtual void AssignEnabled(bool AValue) { (void)AValue; }
  // Asks the proxy, over AIOHandler's connection, for a tunnel to AHost:APort.
  virtual void OpenTunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort,
                          TIdIPVersion AIPVersion) = 0;

  std::string FHost;
  Word FPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FUsername;
  std::string FPassword;

 private:
  TIdCustomTransparentProxy* FChainedProxy = nullptr;
};

enum TSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication : uint8_t { saNoAuthentication, saUsernamePassword };

constexpr Word IdPORT_SOCKS = 1080;

// The SOCKS proxy: enabled for SOCKS 4, 4A and 5 (writing Enabled changes nothing); port 1080
// by default. Owns the TCP connection of a UDP association.
class TIdSocksInfo : public TIdCustomTransparentProxy {
 public:
  explicit TIdSocksInfo(TComponent* AOwner = nullptr);
  ~TIdSocksInfo() override;
  VRN_CLASSNAME(TIdSocksInfo)

  TIdCustomTransparentProxy* NewSameClass(TComponent* AOwner) const override;
  // Also copies Version and Authentication from another TIdSocksInfo.
  void Assign(const TPersistent* Source) override;

  // The SOCKS BIND, its wait and the SOCKS 5 UDP association; supplied with the SOCKS protocol
  // code. Without a SOCKS version Bind and the UDP operations refuse as the base does and
  // Listen answers false.
  using TIdCustomTransparentProxy::Bind;
  void Bind(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion AIPVersion) override;
  bool Listen(TIdIOHandler* AIOHandler, Integer ATimeOut) override;
  void OpenUDP(TIdSocketHandle* AHandle, const std::string& AHost = "", Word APort = 0,
               TIdIPVersion AIPVersion = Id_IPv4) override;
  void CloseUDP(TIdSocketHandle* AHandle) override;
  Integer RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, std::string& VPeerIP, Word& VPeerPort,
                      TIdIPVersion& VIPVersion, Integer AMSec = IdTimeoutDefault) override;
  void SendToUDP(TIdSocketHandle* AHandle, const std::string& AHost, Word APort, TIdIPVersion AIPVersion,
                 const TIdBytes& ABuffer) override;

  TSocksVersion Version() const { return FVersion; }
  void SetVersion(TSocksVersion AValue) { FVersion = AValue; }
  TSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication AValue) { FAuthentication = AValue; }
  // The control connection of a UDP association; owned.
  TIdIOHandlerSocket* UDPSocksAssociation() const { return FUDPSocksAssociation; }

 protected:
  void PrepareComponent() override;
  bool CurrentEnabled() override;
  // SOCKS 4 and 4A run the SOCKS 4 connect, SOCKS 5 the SOCKS 5 connect; no SOCKS nothing.
  void OpenTunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion AIPVersion) override;
  // The CONNECT exchanges with the proxy, supplied with the SOCKS protocol code.
  virtual void OpenSocks4Tunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort);
  virtual void OpenSocks5Tunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort);

  TSocksVersion FVersion = svNoSocks;
  TSocksAuthentication FAuthentication = saNoAuthentication;
  TIdIOHandlerSocket* FUDPSocksAssociation = nullptr;
};

}  // namespace vrn
