// The SOCKS 4, 4A and 5 wire formats (RFC 1928 with the RFC 1929 user name and password
// sub-negotiation) behind TIdSocksInfo (proxy_base.h), whose CONNECT, BIND, listen and UDP
// operations are defined in socks.cpp. The routines here build requests and read replies and
// datagrams; everything a proxy sends is outside input, so each reader checks lengths before it
// looks at a byte. Plain functions without state.
#pragma once

#include <string>

#include "transport/core/bytes.h"
#include "transport/core/ip_version.h"

namespace vrn {

class TIdIOHandler;

constexpr const char* RSSocksRequestFailed = "Request rejected or failed.";
constexpr const char* RSSocksRequestServerFailed = "Request rejected because SOCKS server cannot connect.";
constexpr const char* RSSocksRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
constexpr const char* RSSocksUnknownError = "Unknown socks error.";
constexpr const char* RSSocksServerRespondError = "Socks server did not respond.";
constexpr const char* RSSocksAuthMethodError = "Invalid socks authentication method.";
constexpr const char* RSSocksAuthError = "Authentication error to socks server.";
constexpr const char* RSSocksServerGeneralError = "General SOCKS server failure.";
constexpr const char* RSSocksServerPermissionError = "Connection not allowed by ruleset.";
constexpr const char* RSSocksServerNetUnreachableError = "Network unreachable.";
constexpr const char* RSSocksServerHostUnreachableError = "Host unreachable.";
constexpr const char* RSSocksServerConnectionRefusedError = "Connection refused.";
constexpr const char* RSSocksServerTTLExpiredError = "TTL expired.";
constexpr const char* RSSocksServerCommandError = "Command not supported.";
constexpr const char* RSSocksServerAddressError = "Address type not supported.";
constexpr const char* RSSocksUDPNotSupported = "UDP is not support in this SOCKS version.";

// SOCKS 5 address types.
constexpr Byte IdSocksAddrIPv4 = 1;
constexpr Byte IdSocksAddrDomain = 3;
constexpr Byte IdSocksAddrIPv6 = 4;
// The longest SOCKS 5 UDP header: reserved, fragment, type, a 255-byte name with its length, port.
constexpr Integer IdSocksMaxUDPHeaderLength = 4 + 1 + 255 + 2;

// One address field of a SOCKS 5 reply or UDP header.
struct TIdSocksAddress {
  Byte AddressType = 0;
  std::string Host;  // dotted IPv4, eight IPv6 groups, or the name
  Word Port = 0;
};

// The address field (type, address, port) that carries AHost:APort: type 1 for an IPv4 literal,
// 4 for an IPv6 literal, else 3 with the name in the suite's default encoding cut to 255 bytes.
// The name is never resolved here. Needs the socket stack.
TIdBytes MakeSocks5Address(const std::string& AHost, Word APort);

// Reads the address field that starts at AIndex within the first ALength bytes of ABytes. Types
// other than 1 and 3 read as a 16-byte IPv6 address. Returns the index after the port, or -1
// (VAddress untouched) when the field does not fit in ALength.
Integer ReadSocks5Address(const TIdBytes& ABytes, Integer ALength, Integer AIndex, TIdSocksAddress& VAddress);

// How many bytes of a SOCKS 5 reply follow its first five (AHead: version, result, reserved,
// type, and the first address byte); -1 when the address type is none of 1, 3 and 4.
Integer Socks5ReplyRemainder(const TIdBytes& AHead);

// Raises the SOCKS error of a reply's result byte; nothing for success (SOCKS 4: 90, SOCKS 5: 0).
void CheckSocks4Result(Byte AResult);
void CheckSocks5Result(Byte AResult);

// Takes apart the first ALength bytes of a datagram from a SOCKS 5 UDP relay: the sender's
// address goes to VPeerIP and VPeerPort, VIPVersion is set by the address type (a name leaves
// it alone), and the payload is copied to VBuffer from index 0, cut to VBuffer's length.
// Returns the length copied; -1, with nothing set, for a datagram shorter than its header or one
// whose fragment byte is not 0 (a piece of a fragmented datagram, which is not reassembled).
Integer UnpackSocksUDPDatagram(const TIdBytes& AData, Integer ALength, TIdBytes& VBuffer, std::string& VPeerIP,
                               Word& VPeerPort, TIdIPVersion& VIPVersion);

// Sends ABytes at once (past any write buffering). With AHideFromIntercepts the handler's
// intercept chain does not see them, so proxy credentials never reach a traffic log.
void SendProxyBytes(TIdIOHandler* AIOHandler, const TIdBytes& ABytes, bool AHideFromIntercepts = false);

}  // namespace vrn
