// The socket layer's Windows Sockets 2 face: the Windows numbers (address families, option
// levels and names, flags, I/O controls), the records the transport passes, and the signatures
// of the exports of our WS2_32.DLL stand-in (platform/layer_library.h). The transport binds
// the exports by name (transport/socket/winsock_binding.h) and never calls the C library's sockets.
//
// Everything here carries Windows values; the layer translates them to Linux values inside its
// exports. The names carry the prefix Id_ because the C library defines the plain names as
// macros with other values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/sysutils.h"
#include "rtl/types.h"

namespace vrn {

// A socket handle; the invalid value has all bits set.
using TSocket = NativeUInt;
constexpr TSocket Id_INVALID_SOCKET = ~TSocket(0);
constexpr int Id_SOCKET_ERROR = -1;
// The listen backlog that asks for the system's largest queue (the kernel cuts any larger
// backlog to net.core.somaxconn).
constexpr int Id_SOMAXCONN = 0x7FFFFFFF;

enum : int {
  // Address families.
  Id_AF_UNSPEC = 0,
  Id_AF_INET = 2,
  Id_AF_INET6 = 23,
  // Socket types.
  Id_SOCK_STREAM = 1,
  Id_SOCK_DGRAM = 2,
  Id_SOCK_RAW = 3,
  // Protocols and option levels.
  Id_IPPROTO_IP = 0,
  Id_IPPROTO_ICMP = 1,
  Id_IPPROTO_TCP = 6,
  Id_IPPROTO_UDP = 17,
  Id_IPPROTO_IPV6 = 41,
  Id_IPPROTO_ICMPV6 = 58,
  Id_SOL_SOCKET = 0xFFFF,
  // SOL_SOCKET options.
  Id_SO_REUSEADDR = 0x0004,
  Id_SO_KEEPALIVE = 0x0008,
  Id_SO_BROADCAST = 0x0020,
  Id_SO_LINGER = 0x0080,
  Id_SO_SNDBUF = 0x1001,
  Id_SO_RCVBUF = 0x1002,
  Id_SO_SNDTIMEO = 0x1005,  // milliseconds
  Id_SO_RCVTIMEO = 0x1006,  // milliseconds
  Id_SO_ERROR = 0x1007,     // a Winsock code
  Id_SO_TYPE = 0x1008,
  // IPPROTO_TCP options.
  Id_TCP_NODELAY = 1,
  // IPPROTO_IP options.
  Id_IP_TTL = 4,
  Id_IP_MULTICAST_TTL = 10,
  Id_IP_MULTICAST_LOOP = 11,
  Id_IP_ADD_MEMBERSHIP = 12,
  Id_IP_DROP_MEMBERSHIP = 13,
  Id_IP_PKTINFO = 19,
  // IPPROTO_IPV6 options.
  Id_IPV6_UNICAST_HOPS = 4,
  Id_IPV6_MULTICAST_HOPS = 10,
  Id_IPV6_MULTICAST_LOOP = 11,
  Id_IPV6_ADD_MEMBERSHIP = 12,
  Id_IPV6_DROP_MEMBERSHIP = 13,
  Id_IPV6_PKTINFO = 19,
  Id_IPV6_HOPLIMIT = 21,
  Id_IPV6_V6ONLY = 27,
  // shutdown.
  Id_SD_RECEIVE = 0,
  Id_SD_SEND = 1,
  Id_SD_BOTH = 2,
  // send/recv flags.
  Id_MSG_OOB = 0x1,
  Id_MSG_PEEK = 0x2,
  Id_MSG_WAITALL = 0x8,
  // Our layer's own flag (Winsock has none): the call returns at once with 10035 instead of
  // waiting, whatever the socket's mode. A liveness check peeks with it from any thread.
  Id_MSG_DONTWAIT = 0x40,
  // WSASocket flags.
  Id_WSA_FLAG_OVERLAPPED = 0x01,
  // getaddrinfo / getnameinfo flags.
  Id_AI_PASSIVE = 0x01,
  Id_AI_CANONNAME = 0x02,
  Id_AI_NUMERICHOST = 0x04,
  Id_NI_NOFQDN = 0x01,
  Id_NI_NUMERICHOST = 0x02,
  Id_NI_NAMEREQD = 0x04,
  Id_NI_NUMERICSERV = 0x08,
  Id_NI_DGRAM = 0x10,
  Id_NI_MAXHOST = 1025,
  // WSAPoll events.
  Id_POLLRDNORM = 0x0100,
  Id_POLLRDBAND = 0x0200,
  Id_POLLIN = Id_POLLRDNORM | Id_POLLRDBAND,
  Id_POLLPRI = 0x0400,
  Id_POLLWRNORM = 0x0010,
  Id_POLLOUT = Id_POLLWRNORM,
  Id_POLLERR = 0x0001,
  Id_POLLHUP = 0x0002,
  Id_POLLNVAL = 0x0004,
  // Control-message types (WSARecvMsg).
  Id_IP_PKTINFO_TYPE = 19,
  Id_IPV6_HOPLIMIT_TYPE = 21,
};

// I/O control codes of ioctlsocket and WSAIoctl.
enum : uint32_t {
  Id_FIONBIO = 0x8004667E,
  Id_FIONREAD = 0x4004667F,
  Id_SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006,
  Id_SIO_KEEPALIVE_VALS = 0x98000004,
  Id_SIO_ROUTING_INTERFACE_QUERY = 0xC8000014,
};

constexpr Word Id_WINSOCK_VERSION = 0x0202;  // 2.2
constexpr int Id_FD_SETSIZE = 64;

// ---------------------------------------------------------------------------------------------
// Records. Addresses use the Windows family numbers; ports and addresses are in network order.
// ---------------------------------------------------------------------------------------------

struct TSockAddr {
  Word Family;
  uint8_t Data[14];
};

struct TSockAddrIn {  // 16 bytes
  Word Family;
  Word Port;
  uint8_t Addr[4];
  uint8_t Zero[8];
};

struct TSockAddrIn6 {  // 28 bytes
  Word Family;
  Word Port;
  uint32_t FlowInfo;
  uint8_t Addr[16];
  uint32_t ScopeId;
};

// Room for any address (the transport's 128-byte address buffer).
struct alignas(8) TSockAddrStorage {
  Word Family;
  uint8_t Data[126];
};

constexpr int Id_SOCKADDR_IN_LEN = sizeof(TSockAddrIn);
constexpr int Id_SOCKADDR_IN6_LEN = sizeof(TSockAddrIn6);

// The SO_LINGER value as Winsock lays it out: two 16-bit fields.
struct TLinger {
  Word OnOff;
  Word Linger;  // seconds
};

// The SIO_KEEPALIVE_VALS input: three 32-bit values, times in milliseconds.
struct TTcpKeepAlive {
  uint32_t OnOff;
  uint32_t KeepAliveTime;
  uint32_t KeepAliveInterval;
};

struct TWSAData {
  Word Version;
  Word HighVersion;
  char Description[257];
};

// A service entry (getservbyname/getservbyport); Port is in network order. The record lives in
// the calling thread's storage until its next call.
struct TServEnt {
  char* Name;
  char** Aliases;
  int16_t Port;
  char* Proto;
};

// A host entry (gethostbyname/gethostbyaddr), IPv4 only; same storage rule.
struct THostEnt {
  char* Name;
  char** Aliases;
  int16_t AddrType;
  int16_t Length;
  char** AddrList;
};

// One entry of a GetAddrInfoW result list; host and service names are UTF-8 here.
struct TAddrInfoW {
  int Flags;
  int Family;
  int SockType;
  int Protocol;
  size_t AddrLen;
  char* CanonName;
  TSockAddr* Addr;
  TAddrInfoW* Next;
};

// What WSAEnumProtocols tells of one protocol.
struct TWSAProtocolInfo {
  int AddressFamily;
  int SocketType;
  int Protocol;
};

// The Windows fd_set: a count followed by up to 64 handles.
struct TFDSet {
  uint32_t Count;
  TSocket Array[Id_FD_SETSIZE];
};

struct TWSAPollFd {
  TSocket Fd;
  int16_t Events;
  int16_t REvents;
};

struct TWSABuf {
  uint32_t Len;
  char* Buf;
};

struct TWSAMsg {
  TSockAddr* Name;
  int NameLen;
  TWSABuf* Buffers;
  uint32_t BufferCount;
  TWSABuf Control;
  uint32_t Flags;
};

// Control messages in the Winsock layout: a length of pointer size, the level and the type,
// then the data 16 bytes from the header's start; each header aligned to 8 bytes.
struct TWSACMsgHdr {
  size_t Len;
  int Level;
  int Type;
};
constexpr size_t Id_CMSG_HDR_LEN = 16;
constexpr size_t WSA_CMSG_ALIGN(size_t ALength) { return (ALength + 7) & ~size_t(7); }

// Extension functions fetched with SIO_GET_EXTENSION_FUNCTION_POINTER.
constexpr TGUID WSAID_TRANSMITFILE = {0xB5367DF0, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
constexpr TGUID WSAID_WSARECVMSG = {0xF689D7C8, 0x6F1F, 0x436B, {0x8A, 0x53, 0xE5, 0x4F, 0xE3, 0x51, 0xC3, 0x22}};
constexpr TGUID WSAID_WSAPOLL = {0x18C76F85, 0xDC66, 0x4964, {0x97, 0x2E, 0x23, 0xC2, 0x72, 0x38, 0x31, 0x2B}};

// ---------------------------------------------------------------------------------------------
// Signatures of the exports, named as the Windows functions. Failures return -1 (or the
// invalid socket, or nullptr) and leave a Winsock code for WSAGetLastError.
// ---------------------------------------------------------------------------------------------
namespace ws2fn {
using WSAStartup = int(Word AVersionRequested, TWSAData* VData);
using WSACleanup = int();
using accept = TSocket(TSocket s, TSockAddr* VAddr, int* VAddrLen);
using bind = int(TSocket s, const TSockAddr* AName, int ANameLen);
using closesocket = int(TSocket s);
using connect = int(TSocket s, const TSockAddr* AName, int ANameLen);
using ioctlsocket = int(TSocket s, uint32_t ACmd, uint32_t* VArg);
using getpeername = int(TSocket s, TSockAddr* VName, int* VNameLen);
using getsockname = int(TSocket s, TSockAddr* VName, int* VNameLen);
using getsockopt = int(TSocket s, int ALevel, int AOptName, char* VOptVal, int* VOptLen);
using setsockopt = int(TSocket s, int ALevel, int AOptName, const char* AOptVal, int AOptLen);
using htonl = uint32_t(uint32_t AValue);
using htons = Word(Word AValue);
using ntohl = uint32_t(uint32_t AValue);
using ntohs = Word(Word AValue);
using inet_addr = uint32_t(const char* ACp);
using inet_ntoa = char*(uint32_t AIn);
using listen = int(TSocket s, int ABacklog);
using recv = int(TSocket s, char* VBuf, int ALen, int AFlags);
using recvfrom = int(TSocket s, char* VBuf, int ALen, int AFlags, TSockAddr* VFrom, int* VFromLen);
using send = int(TSocket s, const char* ABuf, int ALen, int AFlags);
using sendto = int(TSocket s, const char* ABuf, int ALen, int AFlags, const TSockAddr* ATo, int AToLen);
using shutdown = int(TSocket s, int AHow);
using socket = TSocket(int AFamily, int AType, int AProtocol);
using gethostbyaddr = THostEnt*(const char* AAddr, int ALen, int AType);
using gethostbyname = THostEnt*(const char* AName);
using gethostname = int(char* VName, int ANameLen);
using getservbyport = TServEnt*(int APort, const char* AProto);
using getservbyname = TServEnt*(const char* AName, const char* AProto);
using WSAGetLastError = int();
using WSASetLastError = void(int AError);
using WSAEnumProtocols = int(int* AProtocols, TWSAProtocolInfo* VBuffer, uint32_t* VBufferLength);
using WSAIoctl = int(TSocket s, uint32_t ACode, void* AIn, uint32_t AInLen, void* VOut, uint32_t AOutLen,
                     uint32_t* VBytesReturned, void* AOverlapped, void* ACompletion);
using WSASocket = TSocket(int AFamily, int AType, int AProtocol, void* AProtocolInfo, uint32_t AGroup,
                          uint32_t AFlags);
using GetAddrInfoW = int(const char* ANodeName, const char* AServiceName, const TAddrInfoW* AHints,
                         TAddrInfoW** VResult);
using GetNameInfoW = int(const TSockAddr* AAddr, int AAddrLen, char* VHost, uint32_t AHostLen, char* VServ,
                         uint32_t AServLen, int AFlags);
using FreeAddrInfoW = void(TAddrInfoW* AInfo);
// Extension functions.
using TransmitFile = bool(TSocket s, int AFile, uint32_t ABytesToWrite, uint32_t ABytesPerSend,
                          void* AOverlapped, void* ABuffers, uint32_t AFlags);
using WSARecvMsg = int(TSocket s, TWSAMsg* VMsg, uint32_t* VBytesReceived, void* AOverlapped,
                       void* ACompletion);
using WSAPoll = int(TWSAPollFd* VFds, uint32_t ACount, int ATimeout);
}  // namespace ws2fn

}  // namespace vrn
