// Helpers shared by the socket layer's modules (sockets, resolver, IP Helper): translation of
// Windows socket addresses and families to Linux ones and back. Not for the transport.
#pragma once

#include <sys/socket.h>

#include "platform/winsock.h"

namespace vrn::ws2impl {

// Linux family of a Windows family, -1 when unknown.
int LinuxFamily(int AFamily);
// Windows family of a Linux family, -1 when unknown.
int WindowsFamily(int ALinuxFamily);
// Windows address -> Linux address. False (last socket error set) for a short length or an
// unknown family.
bool ToLinuxAddr(const TSockAddr* AAddr, int ALen, sockaddr_storage& VOut, socklen_t& VOutLen);
// Linux address -> Windows address into a caller buffer of *VLen bytes; *VLen receives the
// length used. False (last socket error set) when the buffer is too short or the family unknown.
bool FromLinuxAddr(const sockaddr* AAddr, TSockAddr* VOut, int* VLen);
// Length of the Windows form of a Linux address (0 for an unknown family).
int WindowsAddrLen(const sockaddr* AAddr);

}  // namespace vrn::ws2impl

namespace vrn::ws2impl {
// Resolver exports of WS2_32.DLL (platform/name_resolution.cpp).
ws2fn::GetAddrInfoW GetAddrInfoW;
ws2fn::GetNameInfoW GetNameInfoW;
ws2fn::FreeAddrInfoW FreeAddrInfoW;
ws2fn::gethostbyname GetHostByName;
ws2fn::gethostbyaddr GetHostByAddr;
ws2fn::getservbyname GetServByName;
ws2fn::getservbyport GetServByPort;
}  // namespace vrn::ws2impl
