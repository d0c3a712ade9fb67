/*
 * Carries out TIdStack's operations in terms of Berkeley-style socket calls. Byte arrays become a
 * pointer and a length, address text becomes network-order bytes, and an IP version becomes an
 * address family or option level. Receiving goes through CheckForSocketError, so failures there
 * surface as exceptions, while Send hands back the raw result. Multicast joins and leaves share
 * one routine that builds the request structure and sets it as a socket option.
 */
#include "transport/socket/stack_bsd.h"

#include <cstring>

#include "transport/core/global.h"

namespace vrn {

TIdStackBSDBase::TIdStackBSDBase() = default;

// Also serves as a version check: some callers discard the result and rely on the exception for an
// unsupported version.
Integer TIdStackBSDBase::FamilyOf(TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4:
      return Id_AF_INET;
    case Id_IPv6:
      return Id_AF_INET6;
    default:
      throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
}

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(Integer ASocketType, Integer AProtocol, TIdIPVersion AIPVersion,
                                                      bool ANonBlocking) {
  TIdStackSocketHandle s = WSSocket(FamilyOf(AIPVersion), ASocketType, AProtocol, ANonBlocking);
  // The last error is read directly after the failed call, before anything else can replace it.
  if (s == Id_INVALID_SOCKET_HANDLE) RaiseLastSocketError();
  return s;
}

void TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName,
                                      Integer& AOptVal) {
  // A local receives the value, so AOptVal keeps its old content if the inner call throws.
  Integer value = 0;
  Integer len = sizeof(value);
  GetSocketOption(ASocket, ALevel, AOptName, &value, len);
  AOptVal = value;
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName,
                                      Integer AOptVal) {
  SetSocketOption(ASocket, ALevel, AOptName, &AOptVal, static_cast<Integer>(sizeof(AOptVal)));
}

// The size of VBuffer sets the most that can be read, so size it beforehand. It is not shrunk
// afterwards; only the returned number of leading bytes is new data.
Integer TIdStackBSDBase::Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) {
  return CheckForSocketError(RawRecv(ASocket, VBuffer.data(), static_cast<Integer>(VBuffer.size()), 0));
}

Integer TIdStackBSDBase::Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset,
                              Integer ASize) {
  // For a 10-byte buffer with offset 4 and size -1 the count is 6, and sending starts at the fifth
  // byte. The result of RawSend is returned without a check here, and it may be less than the
  // count.
  Integer count = BytesRangeLength(ABuffer, ASize, AOffset);
  // A zero-length send still reaches the socket.
  return RawSend(ASocket, count > 0 ? ABuffer.data() + AOffset : nullptr, count, 0);
}

Integer TIdStackBSDBase::ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, std::string& VIP, Word& VPort,
                                     TIdIPVersion& VIPVersion) {
  return CheckForSocketError(
      RecvFrom(ASocket, VBuffer.data(), static_cast<Integer>(VBuffer.size()), 0, VIP, VPort, VIPVersion));
}

Integer TIdStackBSDBase::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset,
                                Integer ASize, const std::string& AIP, Word APort, TIdIPVersion AIPVersion) {
  Integer count = BytesRangeLength(ABuffer, ASize, AOffset);
  WSSendTo(ASocket, count > 0 ? ABuffer.data() + AOffset : nullptr, count, 0, AIP, APort, AIPVersion);
  // This is the length worked out above, not a figure reported by WSSendTo.
  return count;
}

void TIdStackBSDBase::SetMulticastTTL(TIdStackSocketHandle AHandle, Byte AValue, TIdIPVersion AIPVersion) {
  Integer level = AIPVersion == Id_IPv4 ? Id_IPPROTO_IP : Id_IPPROTO_IPV6;
  // The line above treats every version but IPv4 as IPv6; this call throws for an unsupported one
  // before the option is set.
  FamilyOf(AIPVersion);
  SetSocketOption(AHandle, level, Id_IP_MULTICAST_TTL, static_cast<Integer>(AValue));
}

void TIdStackBSDBase::SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) {
  Integer level = AIPVersion == Id_IPv4 ? Id_IPPROTO_IP : Id_IPPROTO_IPV6;
  FamilyOf(AIPVersion);
  SetSocketOption(AHandle, level, Id_IP_MULTICAST_LOOP, AValue ? 1 : 0);
}

void TIdStackBSDBase::DropMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                              const std::string& ALocalIP, TIdIPVersion AIPVersion) {
  SetMulticastMembership(AHandle, AGroupIP, ALocalIP, Id_IP_DROP_MEMBERSHIP, AIPVersion);
}

void TIdStackBSDBase::AddMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                             const std::string& ALocalIP, TIdIPVersion AIPVersion) {
  SetMulticastMembership(AHandle, AGroupIP, ALocalIP, Id_IP_ADD_MEMBERSHIP, AIPVersion);
}

// A group address that is not multicast is skipped silently: no option is set and nothing is
// raised.
void TIdStackBSDBase::SetMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                             const std::string& ALocalIP, Integer AOption, TIdIPVersion AIPVersion) {
  // Without this check an unsupported version would fall into the IPv4 branch.
  FamilyOf(AIPVersion);
  if (AIPVersion == Id_IPv6) {
    if (!IsValidIPv6MulticastGroup(AGroupIP)) return;
    // 16 address bytes and a 4-byte index. Index 0 leaves the choice of interface to the system,
    // and ALocalIP is not used for IPv6.
    uint8_t mreq[20] = {};  // group address, then interface index 0
    TranslateStringToTInAddr(AGroupIP, mreq, Id_IPv6);
    SetSocketOption(AHandle, Id_IPPROTO_IPV6, AOption, mreq, sizeof(mreq));
  } else {
    if (!IsValidIPv4MulticastGroup(AGroupIP)) return;
    uint8_t mreq[8] = {};  // group address, then local interface address
    TranslateStringToTInAddr(AGroupIP, mreq, Id_IPv4);
    TranslateStringToTInAddr(ALocalIP, mreq + 4, Id_IPv4);
    SetSocketOption(AHandle, Id_IPPROTO_IP, AOption, mreq, sizeof(mreq));
  }
}

std::unique_ptr<TStrings> TIdStackBSDBase::WSGetServByPort(Word APortNumber) {
  // The unique_ptr owns the list from the start, so it is freed if filling it throws.
  auto list = std::make_unique<TStringList>();
  AddServByPortToList(APortNumber, list.get());
  return list;
}

std::string TIdStackBSDBase::TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion) {
  const auto* b = static_cast<const uint8_t*>(AInAddr);
  switch (AIPVersion) {
    case Id_IPv4:
      return FormatInvariant("%d.%d.%d.%d", {b[0], b[1], b[2], b[3]});
    case Id_IPv6: {
      std::string r;
      for (int i = 0; i < 8; ++i) {
        Word group;
        // Copied rather than read through a Word pointer, because the address bytes may not be
        // aligned.
        std::memcpy(&group, b + 2 * i, 2);
        if (i > 0) r += ':';
        // Groups are written without leading zeros and runs of zeros are not shortened, so
        // loopback becomes 0:0:0:0:0:0:0:1.
        r += FormatInvariant("%x", {NetworkToHost(group)});
      }
      return r;
    }
    default:
      throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
}

// VInAddr must have room for 4 bytes with IPv4 and 16 with IPv6.
void TIdStackBSDBase::TranslateStringToTInAddr(const std::string& AIP, void* VInAddr, TIdIPVersion AIPVersion) {
  auto* b = static_cast<uint8_t*>(VInAddr);
  switch (AIPVersion) {
    case Id_IPv4: {
      std::string s = AIP;
      // Parts are gathered here first, so a bad one throws before the caller's memory is touched.
      uint8_t bytes[4];
      for (int i = 0; i < 4; ++i) {
        Integer part = TrimStrToInt(CutToken(s, ".", true, true));
        // A part outside 0..255 is no address (keeping its low 8 bits would silently name
        // another host).
        if (part < 0 || part > 255) throw EConvertError(FormatInvariant("'%s' is not a valid IPv4 address", {AIP}));
        bytes[i] = static_cast<uint8_t>(part);
      }
      std::memcpy(b, bytes, 4);
      return;
    }
    case Id_IPv6: {
      TIdIPv6Address addr;
      IPv6TextToAddress(AIP, addr);
      // Puts each group in network order, so that 0xFF02 lies in memory as FF 02 on any host.
      addr = HostToNetwork(addr);
      std::memcpy(b, addr.data(), 16);
      return;
    }
    default:
      throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
}

}  // namespace vrn
