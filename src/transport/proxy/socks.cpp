#include "transport/proxy/socks.h"

#include <algorithm>

#include "transport/core/global.h"
#include "transport/io/io_handler_socket.h"
#include "transport/io/proxy_base.h"
#include "transport/socket/stack.h"

namespace vrn {

namespace {

constexpr Byte SocksCmdConnect = 1;
constexpr Byte SocksCmdBind = 2;
constexpr Byte SocksCmdUDPAssociate = 3;
constexpr Byte Socks5NoAuthentication = 0;
constexpr Byte Socks5UsernamePassword = 2;
constexpr size_t SocksMaxField = 255;

void AppendPort(TIdBytes& VBytes, Word APort) {
  VBytes.push_back(static_cast<Byte>(APort >> 8));
  VBytes.push_back(static_cast<Byte>(APort));
}

Word PortAt(const TIdBytes& ABytes, Integer AIndex) {
  return static_cast<Word>((ABytes[static_cast<size_t>(AIndex)] << 8) | ABytes[static_cast<size_t>(AIndex) + 1]);
}

// The four bytes of a dotted IPv4 text, each the decimal value of its part.
void AppendIPv4(TIdBytes& VBytes, std::string AText) {
  for (int i = 0; i < 4; ++i) VBytes.push_back(static_cast<Byte>(TrimStrToIntDef(CutToken(AText, ".", true, true), 0)));
}

// Encoded text cut to the 255 bytes a SOCKS length byte can announce.
TIdBytes SocksField(const std::string& AText, const IIdTextEncodingPtr& AEncoding = nullptr) {
  TIdBytes bytes = TextToBytes(AText, AEncoding);
  if (bytes.size() > SocksMaxField) bytes.resize(SocksMaxField);
  return bytes;
}

TIdIPVersion VersionOfAddress(const TIdSocksAddress& AAddress, TIdIPVersion AForName) {
  if (AAddress.AddressType == IdSocksAddrIPv4) return Id_IPv4;
  if (AAddress.AddressType == IdSocksAddrDomain) return AForName;
  return Id_IPv6;
}

// Appends ACount bytes of the proxy's answer to VBuffer. A close, a time-out or a socket error
// while waiting for it becomes "Socks server did not respond." with that error inside.
void ReadSocksReply(TIdIOHandler* AIOHandler, TIdBytes& VBuffer, Integer ACount) {
  try {
    AIOHandler->ReadBytes(VBuffer, ACount, true);
  } catch (const Exception&) {
    RaiseAsOuterException(EIdSocksServerRespondError(RSSocksServerRespondError));
  }
}

// A SOCKS 4 or 4A request (CONNECT or BIND). SOCKS 4 sends the target resolved for IPv4;
// SOCKS 4A sends 0.0.0.1 and the name after the user id, for the proxy to resolve.
TIdBytes MakeSocks4Request(const TIdSocksInfo& AProxy, TIdIOHandler* AIOHandler, Byte ACommand,
                           const std::string& AHost, Word APort) {
  TIdBytes request{4, ACommand};
  AppendPort(request, APort);
  AppendIPv4(request, AProxy.Version() == svSocks4A ? "0.0.0.1" : GStackInstance->ResolveHost(AHost, Id_IPv4));
  BytesAppend(request, TextToBytes(AProxy.Username(), AIOHandler->DefStringEncoding()));
  request.push_back(0);
  if (AProxy.Version() == svSocks4A) {
    BytesAppend(request, TextToBytes(AHost, AIOHandler->DefStringEncoding()));
    request.push_back(0);
  }
  return request;
}

// The 8-byte SOCKS 4 reply: the result is checked as soon as its two bytes are in, then the
// port and IPv4 address follow.
TIdBytes ReadSocks4Reply(TIdIOHandler* AIOHandler) {
  TIdBytes reply;
  ReadSocksReply(AIOHandler, reply, 2);
  CheckSocks4Result(reply[1]);
  ReadSocksReply(AIOHandler, reply, 6);
  return reply;
}

TIdBytes MakeSocks5Request(Byte ACommand, const std::string& AHost, Word APort) {
  TIdBytes request{5, ACommand, 0};
  BytesAppend(request, MakeSocks5Address(AHost, APort));
  return request;
}

// The method choice and, for user name and password, the RFC 1929 sub-negotiation. The
// credentials go past the handler's intercepts.
void AuthenticateSocks5(const TIdSocksInfo& AProxy, TIdIOHandler* AIOHandler) {
  const Byte method =
      AProxy.Authentication() == saUsernamePassword ? Socks5UsernamePassword : Socks5NoAuthentication;
  AIOHandler->WriteDirect(TIdBytes{5, 1, method});
  TIdBytes reply;
  ReadSocksReply(AIOHandler, reply, 2);
  if (reply[1] != method) throw EIdSocksAuthMethodError(RSSocksAuthMethodError);
  if (method != Socks5UsernamePassword) return;
  const TIdBytes user = SocksField(AProxy.Username());
  TIdBytes password = SocksField(AProxy.Password());
  TIdBytes request{1, static_cast<Byte>(user.size())};
  BytesAppend(request, user);
  request.push_back(static_cast<Byte>(password.size()));
  BytesAppend(request, password);
  SendProxyBytes(AIOHandler, request, true);
  std::fill(request.begin(), request.end(), 0);
  std::fill(password.begin(), password.end(), 0);
  reply.clear();
  ReadSocksReply(AIOHandler, reply, 2);
  if (reply[1] != 0) throw EIdSocksAuthError(RSSocksAuthError);
}

// One SOCKS 5 reply, read to its exact length and checked; the bound address and port it
// carries. A reply with an unknown address type cannot be measured: its result's error is
// raised, or "Unknown socks error." for a success.
TIdSocksAddress ReadSocks5Reply(TIdIOHandler* AIOHandler) {
  TIdBytes reply;
  ReadSocksReply(AIOHandler, reply, 5);
  const Integer rest = Socks5ReplyRemainder(reply);
  if (rest < 0) {
    CheckSocks5Result(reply[1]);
    throw EIdSocksUnknownError(RSSocksUnknownError);
  }
  ReadSocksReply(AIOHandler, reply, rest);
  CheckSocks5Result(reply[1]);
  TIdSocksAddress bound;
  ReadSocks5Address(reply, static_cast<Integer>(reply.size()), 3, bound);
  return bound;
}

// The address a SOCKS 5 reply names, as a peer: a name is resolved for AIPVersion.
void SetPeerFromReply(TIdSocketHandle* ABinding, const TIdSocksAddress& AAddress, TIdIPVersion AIPVersion) {
  const TIdIPVersion version = VersionOfAddress(AAddress, AIPVersion);
  const std::string ip =
      AAddress.AddressType == IdSocksAddrDomain ? GStackInstance->ResolveHost(AAddress.Host, version) : AAddress.Host;
  ABinding->SetPeer(ip, AAddress.Port, version);
}

// Connects AHandler straight to AProxy's host and port, with no transparent proxy in the way,
// and leaves AProxy as the handler's transparent proxy. The handler's own implicit proxy is
// kept out of the way by switching its version off (a SOCKS proxy is enabled by its version
// alone); any other proxy, which others may be using meanwhile, is unhooked instead. A failure
// leaves the handler closed.
void ConnectStraightToProxy(TIdSocksInfo& AProxy, TIdIOHandlerSocket* AHandler, TIdIPVersion AIPVersion) {
  const bool own = AHandler->TransparentProxy() == &AProxy && AProxy.Owner() == AHandler;
  const TSocksVersion version = AProxy.Version();
  auto restore = [&] {
    if (own) AProxy.SetVersion(version);
    else AHandler->SetTransparentProxy(&AProxy);
  };
  AHandler->SetHost(AProxy.Host());
  AHandler->SetPort(AProxy.Port());
  AHandler->SetIPVersion(AIPVersion);
  if (own) AProxy.SetVersion(svNoSocks);
  else AHandler->SetTransparentProxy(nullptr);
  try {
    AHandler->Open();
  } catch (...) {
    restore();
    try {
      AHandler->Close();
    } catch (...) {
      // The connect's own error is the one to report.
    }
    throw;
  }
  restore();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wire formats
// ---------------------------------------------------------------------------------------------

TIdBytes MakeSocks5Address(const std::string& AHost, Word APort) {
  TIdBytes result;
  const bool ipv4 = GStackInstance->IsIP(AHost);
  TIdIPv6Address ipv6{};
  bool notIPv6 = true;
  if (!ipv4) TryIPv6TextToAddress(AHost, ipv6, notIPv6);
  if (ipv4) {
    result.push_back(IdSocksAddrIPv4);
    AppendIPv4(result, AHost);
  } else if (!notIPv6) {
    result.push_back(IdSocksAddrIPv6);
    for (Word group : ipv6) AppendPort(result, group);
  } else {
    const TIdBytes name = SocksField(AHost);
    result.push_back(IdSocksAddrDomain);
    result.push_back(static_cast<Byte>(name.size()));
    BytesAppend(result, name);
  }
  AppendPort(result, APort);
  return result;
}

Integer ReadSocks5Address(const TIdBytes& ABytes, Integer ALength, Integer AIndex, TIdSocksAddress& VAddress) {
  const Integer length = std::clamp<Integer>(ALength, 0, static_cast<Integer>(ABytes.size()));
  if (AIndex < 0 || AIndex >= length) return -1;
  const Byte type = ABytes[static_cast<size_t>(AIndex)];
  Integer p = AIndex + 1;
  std::string host;
  if (type == IdSocksAddrIPv4) {
    if (length - p < 4 + 2) return -1;
    host = ReadIPv4TextAt(ABytes, p);
    p += 4;
  } else if (type == IdSocksAddrDomain) {
    if (length - p < 1) return -1;
    const Integer nameLength = ABytes[static_cast<size_t>(p)];
    ++p;
    if (length - p < nameLength + 2) return -1;
    host = BytesToText(ABytes, p, nameLength);
    p += nameLength;
  } else {
    if (length - p < 16 + 2) return -1;
    TIdIPv6Address address{};
    for (size_t i = 0; i < address.size(); ++i) address[i] = PortAt(ABytes, p + static_cast<Integer>(2 * i));
    host = IPv6AddressToText(address);
    p += 16;
  }
  VAddress.AddressType = type;
  VAddress.Host = std::move(host);
  VAddress.Port = PortAt(ABytes, p);
  return p + 2;
}

Integer Socks5ReplyRemainder(const TIdBytes& AHead) {
  Assert(AHead.size() >= 5, "A SOCKS 5 reply head has five bytes");
  switch (AHead[3]) {
    case IdSocksAddrIPv4:
      return 4 - 1 + 2;
    case IdSocksAddrIPv6:
      return 16 - 1 + 2;
    case IdSocksAddrDomain:
      return AHead[4] + 2;
    default:
      return -1;
  }
}

namespace {

// A refusal code of a proxy's reply and the error it raises.
struct TSocksRefusal {
  Byte Code;
  void (*Raise)(const std::string& AMessage);
  const char* Message;
};

constexpr TSocksRefusal Socks4Refusals[] = {
    {91, &EIdSocksRequestFailed::Toss, RSSocksRequestFailed},
    {92, &EIdSocksRequestServerFailed::Toss, RSSocksRequestServerFailed},
    {93, &EIdSocksRequestIdentFailed::Toss, RSSocksRequestIdentFailed},
};

constexpr TSocksRefusal Socks5Refusals[] = {
    {1, &EIdSocksServerGeneralError::Toss, RSSocksServerGeneralError},
    {2, &EIdSocksServerPermissionError::Toss, RSSocksServerPermissionError},
    {3, &EIdSocksServerNetUnreachableError::Toss, RSSocksServerNetUnreachableError},
    {4, &EIdSocksServerHostUnreachableError::Toss, RSSocksServerHostUnreachableError},
    {5, &EIdSocksServerConnectionRefusedError::Toss, RSSocksServerConnectionRefusedError},
    {6, &EIdSocksServerTTLExpiredError::Toss, RSSocksServerTTLExpiredError},
    {7, &EIdSocksServerCommandError::Toss, RSSocksServerCommandError},
    {8, &EIdSocksServerAddressError::Toss, RSSocksServerAddressError},
};

template <size_t N>
void CheckResult(Byte AResult, Byte ASuccess, const TSocksRefusal (&ARefusals)[N]) {
  if (AResult == ASuccess) return;
  for (const TSocksRefusal& refusal : ARefusals)
    if (refusal.Code == AResult) refusal.Raise(refusal.Message);
  throw EIdSocksUnknownError(RSSocksUnknownError);
}

}  // namespace

void CheckSocks4Result(Byte AResult) { CheckResult(AResult, 90, Socks4Refusals); }

void CheckSocks5Result(Byte AResult) { CheckResult(AResult, 0, Socks5Refusals); }

Integer UnpackSocksUDPDatagram(const TIdBytes& AData, Integer ALength, TIdBytes& VBuffer, std::string& VPeerIP,
                               Word& VPeerPort, TIdIPVersion& VIPVersion) {
  const Integer length = std::clamp<Integer>(ALength, 0, static_cast<Integer>(AData.size()));
  // Reserved (2 bytes) and fragment come before the sender's address field. Fragments are not
  // reassembled here, so a datagram that is one is dropped (RFC 1928 section 7).
  if (length >= 3 && AData[2] != 0) return -1;
  TIdSocksAddress sender;
  const Integer payload = ReadSocks5Address(AData, length, 3, sender);
  if (payload < 0) return -1;
  VPeerIP = sender.Host;
  VPeerPort = sender.Port;
  if (sender.AddressType != IdSocksAddrDomain) VIPVersion = VersionOfAddress(sender, VIPVersion);
  const Integer count = std::min<Integer>(length - payload, static_cast<Integer>(VBuffer.size()));
  std::copy_n(AData.begin() + payload, count, VBuffer.begin());
  return count;
}

void SendProxyBytes(TIdIOHandler* AIOHandler, const TIdBytes& ABytes, bool AHideFromIntercepts) {
  TIdConnectionIntercept* intercept = AHideFromIntercepts ? AIOHandler->Intercept() : nullptr;
  if (!intercept) {
    AIOHandler->WriteDirect(ABytes);
    return;
  }
  AIOHandler->SetIntercept(nullptr);
  try {
    AIOHandler->WriteDirect(ABytes);
  } catch (...) {
    AIOHandler->SetIntercept(intercept);
    throw;
  }
  AIOHandler->SetIntercept(intercept);
}

// ---------------------------------------------------------------------------------------------
// TIdSocksInfo: the exchanges
// ---------------------------------------------------------------------------------------------

namespace {

// UDP goes through SOCKS 5 only; without any SOCKS version the base's refusal applies.
void CheckUDPVersion(TSocksVersion AVersion) {
  if (AVersion == svSocks4 || AVersion == svSocks4A)
    throw EIdSocksUDPNotSupportedBySOCKSVersion(RSSocksUDPNotSupported);
  if (AVersion == svNoSocks) throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyUDPNotSupported);
}

}  // namespace

void TIdSocksInfo::OpenSocks4Tunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort) {
  AIOHandler->WriteDirect(MakeSocks4Request(*this, AIOHandler, SocksCmdConnect, AHost, APort));
  ReadSocks4Reply(AIOHandler);
}

void TIdSocksInfo::OpenSocks5Tunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort) {
  AuthenticateSocks5(*this, AIOHandler);
  AIOHandler->WriteDirect(MakeSocks5Request(SocksCmdConnect, AHost, APort));
  ReadSocks5Reply(AIOHandler);
}

void TIdSocksInfo::Bind(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort, TIdIPVersion AIPVersion) {
  auto* socket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
  // Without SOCKS (or without a socket to bind) nothing can be bound: say so rather than
  // report a bind that never happened.
  if (!CurrentEnabled() || !socket) {
    TIdCustomTransparentProxy::Bind(AIOHandler, AHost, APort, AIPVersion);
    return;
  }
  ConnectStraightToProxy(*this, socket, FVersion == svSocks5 ? FIPVersion : Id_IPv4);
  if (FVersion == svSocks5) {
    AuthenticateSocks5(*this, socket);
    socket->WriteDirect(MakeSocks5Request(SocksCmdBind, AHost, APort));
    SetPeerFromReply(socket->Binding(), ReadSocks5Reply(socket), socket->IPVersion());
  } else {
    socket->WriteDirect(MakeSocks4Request(*this, socket, SocksCmdBind, AHost, APort));
    const TIdBytes reply = ReadSocks4Reply(socket);
    // Where the proxy listens for the peer.
    socket->Binding()->SetBinding(ReadIPv4TextAt(reply, 4), PortAt(reply, 2), Id_IPv4);
  }
}

bool TIdSocksInfo::Listen(TIdIOHandler* AIOHandler, Integer ATimeOut) {
  auto* socket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
  if (!CurrentEnabled() || !socket || !socket->Binding()) return false;
  // The second reply may already be buffered behind the first.
  if (socket->InputBufferIsEmpty() && !socket->Binding()->Readable(ATimeOut)) return false;
  if (FVersion == svSocks5) {
    SetPeerFromReply(socket->Binding(), ReadSocks5Reply(socket), socket->IPVersion());
  } else {
    const TIdBytes reply = ReadSocks4Reply(socket);
    socket->Binding()->SetPeer(ReadIPv4TextAt(reply, 4), PortAt(reply, 2), Id_IPv4);
  }
  return true;
}

void TIdSocksInfo::OpenUDP(TIdSocketHandle* AHandle, const std::string&, Word, TIdIPVersion) {
  CheckUDPVersion(FVersion);
  TIdIOHandlerSocket* association = FUDPSocksAssociation;
  association->SetHost(FHost);
  association->SetPort(FPort);
  association->SetIPVersion(FIPVersion);
  try {
    association->Open();
    AuthenticateSocks5(*this, association);
    association->WriteDirect(MakeSocks5Request(SocksCmdUDPAssociate, FIPVersion == Id_IPv4 ? "0.0.0.0" : "::0", 0));
    const TIdSocksAddress relay = ReadSocks5Reply(association);
    // The relay listens on the proxy's own address; the reply gives its port.
    AHandle->SetPeer(association->Binding()->PeerIP(), relay.Port, VersionOfAddress(relay, FIPVersion));
    AHandle->Connect();
  } catch (...) {
    try {
      association->Close();
    } catch (...) {
      // The association's own error is the one to report.
    }
    throw;
  }
}

void TIdSocksInfo::CloseUDP(TIdSocketHandle*) {
  CheckUDPVersion(FVersion);
  FUDPSocksAssociation->Close();
}

Integer TIdSocksInfo::RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, std::string& VPeerIP, Word& VPeerPort,
                                  TIdIPVersion& VIPVersion, Integer AMSec) {
  CheckUDPVersion(FVersion);
  VPeerIP.clear();
  VPeerPort = 0;
  VIPVersion = Id_IPv4;
  if (!AHandle->Readable(AMSec)) return 0;
  // Room for the longest header, so a payload that fits ABuffer is never cut by the receive.
  TIdBytes datagram(ABuffer.size() + IdSocksMaxUDPHeaderLength);
  std::string relayIP;
  Word relayPort = 0;
  TIdIPVersion version = Id_IPv4;
  const Integer received = AHandle->RecvFrom(datagram, relayIP, relayPort, version);
  const Integer count = UnpackSocksUDPDatagram(datagram, received, ABuffer, VPeerIP, VPeerPort, version);
  if (count < 0) return 0;  // shorter than its header, or a fragment: no payload and no sender
  VIPVersion = version;
  return count;
}

void TIdSocksInfo::SendToUDP(TIdSocketHandle* AHandle, const std::string& AHost, Word APort, TIdIPVersion,
                             const TIdBytes& ABuffer) {
  CheckUDPVersion(FVersion);
  TIdBytes datagram{0, 0, 0};  // reserved, reserved, fragment 0
  BytesAppend(datagram, MakeSocks5Address(AHost, APort));
  BytesAppend(datagram, ABuffer);
  AHandle->Send(datagram);
}

}  // namespace vrn
