// Our iphlpapi.dll: the machine's adapters and addresses (from getifaddrs) in the shape the
// transport's local address list reads, and the IPv4 prefix-to-mask conversion. Only the
// fields the transport reads are declared. Missing exports of the real library
// (GetIpAddrTable, GetUniDirectionalAdapterInfo) are left out, so the binding's fallbacks apply.
#pragma once

#include <cstdint>

#include "platform/winsock.h"

namespace vrn {

enum : uint32_t {
  Id_IF_TYPE_ETHERNET_CSMACD = 6,
  Id_IF_TYPE_SOFTWARE_LOOPBACK = 24,
  Id_IP_ADAPTER_RECEIVE_ONLY = 0x08,
  Id_IpDadStatePreferred = 4,
  Id_GAA_FLAG_SKIP_ANYCAST = 0x02,
  Id_GAA_FLAG_SKIP_MULTICAST = 0x04,
  Id_GAA_FLAG_SKIP_DNS_SERVER = 0x08,
  Id_GAA_FLAG_SKIP_FRIENDLY_NAME = 0x20,
};

struct TSocketAddress {
  TSockAddr* Sockaddr;
  int SockaddrLength;
};

struct TIpAdapterUnicastAddress {
  TIpAdapterUnicastAddress* Next;
  TSocketAddress Address;
  uint32_t DadState;
  uint8_t OnLinkPrefixLength;
};

struct TIpAdapterAddresses {
  TIpAdapterAddresses* Next;
  uint32_t IfIndex;  // IPv4 interface index
  char* AdapterName;
  TIpAdapterUnicastAddress* FirstUnicastAddress;
  uint32_t Flags;
  uint32_t IfType;
  uint32_t Ipv6IfIndex;
};

struct TIpAddrString {
  TIpAddrString* Next;
  char IpAddress[16];
  char IpMask[16];
};

struct TIpAdapterInfo {
  TIpAdapterInfo* Next;
  char AdapterName[260];
  uint32_t Index;
  TIpAddrString IpAddressList;
};

namespace iphlpfn {
// Fill the caller's buffer of *VSize bytes; ERROR_BUFFER_OVERFLOW with *VSize set to what is
// needed when it is too small; ERROR_NO_DATA when there is nothing to report.
using GetAdaptersAddresses = uint32_t(uint32_t AFamily, uint32_t AFlags, void* AReserved,
                                      TIpAdapterAddresses* VAddresses, uint32_t* VSize);
using GetAdaptersInfo = uint32_t(TIpAdapterInfo* VInfo, uint32_t* VSize);
// VMask receives the mask in network order.
using ConvertLengthToIpv4Mask = uint32_t(uint32_t AMaskLength, uint32_t* VMask);
// The records of the two functions the layer does not provide; only the size output is used.
using GetUniDirectionalAdapterInfo = uint32_t(void* VInfo, uint32_t* VSize);
using GetIpAddrTable = uint32_t(void* VTable, uint32_t* VSize, int32_t AOrder);
}  // namespace iphlpfn

}  // namespace vrn
