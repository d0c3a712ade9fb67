/*
 * Lists the host's running interfaces and their IP addresses as Windows adapter records, and turns
 * prefix lengths into IPv4 masks. The two list calls take a fresh snapshot through ReadInterfaces,
 * add up the bytes needed, claim the caller's buffer and carve the records out of it one after
 * another. The records are linked by pointers into that same buffer, so it must stay in place
 * while they are read. Interfaces may change between a call that asks for the size and the one
 * that fills, so the second can report overflow again.
 */
#include "platform/ip_helper.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/layer_library.h"
#include "platform/socket_errors.h"
#include "platform/winsock_internal.h"

namespace vrn {

namespace {

struct TIfAddress {
  sockaddr_storage Addr;
  int PrefixLength;
};

struct TInterface {
  std::string Name;
  bool Loopback = false;
  uint32_t Index = 0;
  std::vector<TIfAddress> Addresses;
};

int PrefixLength(const sockaddr* AMask) {
  if (!AMask) return 0;
  const uint8_t* p;
  size_t n;
  if (AMask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(AMask)->sin_addr);
    n = 4;
  } else if (AMask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(AMask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  return bits;
}

// The interfaces that are up, with their IPv4/IPv6 addresses (family 0: both), in the order
// the kernel reports them.
std::vector<TInterface> ReadInterfaces(int ALinuxFamily) {
  std::vector<TInterface> result;
  ifaddrs* list = nullptr;
  // A failed getifaddrs gives an empty list, so both list functions answer ERROR_NO_DATA for it,
  // as for a host without addresses.
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    if (ALinuxFamily != AF_UNSPEC && fam != ALinuxFamily) continue;
    // getifaddrs gives one entry per address, so entries are merged by interface name. The pointer
    // is looked up anew for every entry, because push_back may move the elements. An interface is
    // added only when an address follows, so no Addresses list stays empty.
    TInterface* itf = nullptr;
    for (TInterface& i : result)
      if (i.Name == a->ifa_name) itf = &i;
    if (!itf) {
      result.push_back(TInterface{a->ifa_name, (a->ifa_flags & IFF_LOOPBACK) != 0, ::if_nametoindex(a->ifa_name), {}});
      itf = &result.back();
    }
    TIfAddress addr{};
    std::memcpy(&addr.Addr, a->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    addr.PrefixLength = PrefixLength(a->ifa_netmask);
    itf->Addresses.push_back(addr);
  }
  ::freeifaddrs(list);
  return result;
}

// Rounds up to a multiple of 8, which keeps the records placed after a name aligned: the 5 bytes
// of "eth0" with its zero take 8, and 13 would take 16.
constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// The caller's buffer, zeroed, when its *VSize bytes hold ANeed; else nullptr with *VSize set
// to ANeed (the caller answers ERROR_BUFFER_OVERFLOW).
uint8_t* ClaimBuffer(void* ABuffer, uint32_t* VSize, size_t ANeed) {
  if (!ABuffer || *VSize < ANeed) {
    *VSize = static_cast<uint32_t>(ANeed);
    return nullptr;
  }
  std::memset(ABuffer, 0, ANeed);
  return static_cast<uint8_t*>(ABuffer);
}

uint32_t GetAdaptersAddresses_(uint32_t AFamily, uint32_t, void*, TIpAdapterAddresses* VAddresses,
                               uint32_t* VSize) {
  if (!VSize) return ERROR_INVALID_PARAMETER;
  int family = ws2impl::LinuxFamily(static_cast<int>(AFamily));
  if (family < 0) return ERROR_INVALID_PARAMETER;
  std::vector<TInterface> itfs = ReadInterfaces(family);
  if (itfs.empty()) return ERROR_NO_DATA;
  // This sum must match the steps by which p advances below, since the filling loop has no bounds
  // check of its own.
  size_t need = 0;
  for (const TInterface& i : itfs) {
    need += Align8(sizeof(TIpAdapterAddresses)) + Align8(i.Name.size() + 1);
    need += i.Addresses.size() * (Align8(sizeof(TIpAdapterUnicastAddress)) + sizeof(TSockAddrStorage));
  }
  uint8_t* p = ClaimBuffer(VAddresses, VSize, need);
  if (!p) return ERROR_BUFFER_OVERFLOW;
  TIpAdapterAddresses* prev = nullptr;
  for (const TInterface& i : itfs) {
    auto* ad = reinterpret_cast<TIpAdapterAddresses*>(p);
    p += Align8(sizeof(TIpAdapterAddresses));
    ad->AdapterName = reinterpret_cast<char*>(p);
    std::memcpy(ad->AdapterName, i.Name.c_str(), i.Name.size() + 1);
    p += Align8(i.Name.size() + 1);
    ad->IfIndex = i.Index;
    ad->Ipv6IfIndex = i.Index;
    ad->IfType = i.Loopback ? Id_IF_TYPE_SOFTWARE_LOOPBACK : Id_IF_TYPE_ETHERNET_CSMACD;
    TIpAdapterUnicastAddress* prevU = nullptr;
    for (const TIfAddress& a : i.Addresses) {
      auto* u = reinterpret_cast<TIpAdapterUnicastAddress*>(p);
      p += Align8(sizeof(TIpAdapterUnicastAddress));
      auto* sa = reinterpret_cast<TSockAddr*>(p);
      p += sizeof(TSockAddrStorage);
      int len = sizeof(TSockAddrStorage);
      ws2impl::FromLinuxAddr(reinterpret_cast<const sockaddr*>(&a.Addr), sa, &len);
      u->Address = {sa, len};
      // The kernel reports no duplicate-address state here: an assigned address is usable.
      u->DadState = Id_IpDadStatePreferred;
      u->OnLinkPrefixLength = static_cast<uint8_t>(a.PrefixLength);
      // The first address hangs on the adapter, later ones on their predecessor. The last Next
      // needs no store, because ClaimBuffer zeroed the memory.
      if (prevU) prevU->Next = u;
      else ad->FirstUnicastAddress = u;
      prevU = u;
    }
    if (prev) prev->Next = ad;
    prev = ad;
  }
  return ERROR_SUCCESS;
}

// The host-order IPv4 mask of a prefix length of 0 to 32.
uint32_t PrefixToMask(uint32_t APrefix) { return APrefix == 0 ? 0 : 0xFFFFFFFFu << (32 - APrefix); }

void MaskText(int APrefix, char* VOut) {
  in_addr a;
  a.s_addr = htonl(PrefixToMask(static_cast<uint32_t>(std::clamp(APrefix, 0, 32))));
  ::inet_ntop(AF_INET, &a, VOut, 16);
}

// IPv4 only, loopback left out (as the adapter-information list does).
uint32_t GetAdaptersInfo_(TIpAdapterInfo* VInfo, uint32_t* VSize) {
  if (!VSize) return ERROR_INVALID_PARAMETER;
  std::vector<TInterface> itfs = ReadInterfaces(AF_INET);
  std::erase_if(itfs, [](const TInterface& i) { return i.Loopback; });
  if (itfs.empty()) return ERROR_NO_DATA;
  // A record already holds its first address, so an interface with three addresses takes one
  // TIpAdapterInfo and two more TIpAddrString. The subtraction cannot wrap, as ReadInterfaces
  // returns no interface without an address.
  size_t need = 0;
  for (const TInterface& i : itfs)
    need += sizeof(TIpAdapterInfo) + (i.Addresses.size() - 1) * sizeof(TIpAddrString);
  uint8_t* p = ClaimBuffer(VInfo, VSize, need);
  if (!p) return ERROR_BUFFER_OVERFLOW;
  TIpAdapterInfo* prev = nullptr;
  for (const TInterface& i : itfs) {
    auto* info = reinterpret_cast<TIpAdapterInfo*>(p);
    p += sizeof(TIpAdapterInfo);
    // Copies at most 259 characters into a zeroed field of 260, so the name stays terminated even
    // when cut.
    std::strncpy(info->AdapterName, i.Name.c_str(), sizeof(info->AdapterName) - 1);
    info->Index = i.Index;
    TIpAddrString* s = &info->IpAddressList;
    for (size_t k = 0; k < i.Addresses.size(); ++k) {
      if (k > 0) {
        auto* next = reinterpret_cast<TIpAddrString*>(p);
        p += sizeof(TIpAddrString);
        s->Next = next;
        s = next;
      }
      const auto* in = reinterpret_cast<const sockaddr_in*>(&i.Addresses[k].Addr);
      ::inet_ntop(AF_INET, &in->sin_addr, s->IpAddress, sizeof(s->IpAddress));
      MaskText(i.Addresses[k].PrefixLength, s->IpMask);
    }
    if (prev) prev->Next = info;
    prev = info;
  }
  return ERROR_SUCCESS;
}

uint32_t ConvertLengthToIpv4Mask_(uint32_t AMaskLength, uint32_t* VMask) {
  if (!VMask) return ERROR_INVALID_PARAMETER;
  if (AMaskLength > 32) {
    *VMask = 0xFFFFFFFFu;
    return ERROR_INVALID_PARAMETER;
  }
  *VMask = htonl(PrefixToMask(AMaskLength));
  return ERROR_SUCCESS;
}

const TLayerExport kIpHelperExports[] = {
    {"GetAdaptersAddresses", reinterpret_cast<void*>(&GetAdaptersAddresses_)},
    {"GetAdaptersInfo", reinterpret_cast<void*>(&GetAdaptersInfo_)},
    {"ConvertLengthToIpv4Mask", reinterpret_cast<void*>(&ConvertLengthToIpv4Mask_)},
};

}  // namespace

const TLayerExport* IpHelperExports(int& VCount) {
  VCount = static_cast<int>(std::size(kIpHelperExports));
  return kIpHelperExports;
}

}  // namespace vrn
