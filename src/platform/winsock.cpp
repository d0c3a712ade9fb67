// Our WS2_32.DLL: the Winsock exports over Linux sockets.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/completion_port.h"
#include "platform/layer_library.h"
#include "platform/socket_errors.h"
#include "platform/system_calls.h"
#include "platform/winsock_internal.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace ws2impl {

// Families are numbered differently on the two sides, so a Winsock value must pass through here
// before it reaches a Linux call. The answer -1 means an unsupported family and stays distinct
// from AF_UNSPEC, which is valid but which NewSocket refuses separately.
int LinuxFamily(int AFamily) {
  switch (AFamily) {
    case Id_AF_UNSPEC:
      return AF_UNSPEC;
    case Id_AF_INET:
      return AF_INET;
    case Id_AF_INET6:
      return AF_INET6;
    default:
      return -1;
  }
}

int WindowsFamily(int ALinuxFamily) {
  switch (ALinuxFamily) {
    case AF_UNSPEC:
      return Id_AF_UNSPEC;
    case AF_INET:
      return Id_AF_INET;
    case AF_INET6:
      return Id_AF_INET6;
    default:
      return -1;
  }
}

// Builds the Linux address for bind_, connect_, sendto_ and the routing query. On failure the
// Winsock error is already set, so callers just return -1; VOutLen is written only on success.
bool ToLinuxAddr(const TSockAddr* AAddr, int ALen, sockaddr_storage& VOut, socklen_t& VOutLen) {
  std::memset(&VOut, 0, sizeof(VOut));
  // The length must cover the family field before that field may be read; the full length is
  // checked once the family is known.
  if (!AAddr || ALen < static_cast<int>(sizeof(Word))) {
    FailWith(WSAEFAULT);
    return false;
  }
  if (AAddr->Family == Id_AF_INET) {
    if (ALen < Id_SOCKADDR_IN_LEN) {
      FailWith(WSAEFAULT);
      return false;
    }
    const auto* in = reinterpret_cast<const TSockAddrIn*>(AAddr);
    auto* out = reinterpret_cast<sockaddr_in*>(&VOut);
    out->sin_family = AF_INET;
    // Ports are in network byte order on both sides, so they are copied without swapping, here and
    // in FromLinuxAddr.
    out->sin_port = in->Port;
    std::memcpy(&out->sin_addr, in->Addr, 4);
    VOutLen = sizeof(sockaddr_in);
    return true;
  }
  if (AAddr->Family == Id_AF_INET6) {
    if (ALen < Id_SOCKADDR_IN6_LEN) {
      FailWith(WSAEFAULT);
      return false;
    }
    const auto* in = reinterpret_cast<const TSockAddrIn6*>(AAddr);
    auto* out = reinterpret_cast<sockaddr_in6*>(&VOut);
    out->sin6_family = AF_INET6;
    out->sin6_port = in->Port;
    out->sin6_flowinfo = in->FlowInfo;
    std::memcpy(&out->sin6_addr, in->Addr, 16);
    out->sin6_scope_id = in->ScopeId;
    VOutLen = sizeof(sockaddr_in6);
    return true;
  }
  FailWith(WSAEAFNOSUPPORT);
  return false;
}

// The length of the Winsock form of an address, with 0 for a family that has none; FromLinuxAddr
// turns that 0 into an error.
int WindowsAddrLen(const sockaddr* AAddr) {
  if (AAddr->sa_family == AF_INET) return Id_SOCKADDR_IN_LEN;
  if (AAddr->sa_family == AF_INET6) return Id_SOCKADDR_IN6_LEN;
  return 0;
}

// VLen is both input and output: the room in VOut on entry, the length used on return. On failure
// neither is touched and the error is set.
bool FromLinuxAddr(const sockaddr* AAddr, TSockAddr* VOut, int* VLen) {
  int need = WindowsAddrLen(AAddr);
  if (need == 0) {
    FailWith(WSAEAFNOSUPPORT);
    return false;
  }
  if (!VOut || !VLen || *VLen < need) {
    FailWith(WSAEFAULT);
    return false;
  }
  if (AAddr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(AAddr);
    TSockAddrIn out{};
    out.Family = Id_AF_INET;
    out.Port = in->sin_port;
    std::memcpy(out.Addr, &in->sin_addr, 4);
    // This copies sizeof(out) bytes, while the room was checked against the Id_ length, so the
    // record and its constant must stay the same size. Copying from a zeroed local also leaves no
    // stray stack bytes in the unused fields.
    std::memcpy(VOut, &out, sizeof(out));
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(AAddr);
    TSockAddrIn6 out{};
    out.Family = Id_AF_INET6;
    out.Port = in->sin6_port;
    out.FlowInfo = in->sin6_flowinfo;
    std::memcpy(out.Addr, &in->sin6_addr, 16);
    out.ScopeId = in->sin6_scope_id;
    std::memcpy(VOut, &out, sizeof(out));
  }
  *VLen = need;
  return true;
}

}  // namespace ws2impl

namespace {

using namespace ws2impl;

// Balances WSAStartup_ against WSACleanup_ and nothing more: no other call here looks at it, so
// sockets work whatever its value.
std::atomic<int> gStartupCount{0};

// The descriptor of a handle; -1 (which fails with "not a socket") for a value no fd can have.
int Fd(TSocket s) { return s > static_cast<TSocket>(INT_MAX) ? -1 : static_cast<int>(s); }

// The blocking mode of the sockets made, accepted and switched here, by descriptor: a read that
// ran out of its time then needs no system call to tell a time-out from "would block".
enum TSocketMode : uint8_t { smUnknown, smBlocking, smNonBlocking };
// A descriptor at or above this number is simply not recorded, and IsBlocking asks the kernel
// about it instead.
constexpr int cModeSlots = 65536;
// Static storage starts at zero, which is smUnknown. Slots are independent of each other, so
// relaxed atomic access is enough.
std::atomic<uint8_t> gSocketModes[cModeSlots];

// Whatever changes a socket's blocking mode must report it here. A slot left stale would make
// FailIo confuse a time-out with "would block".
void NoteMode(int fd, TSocketMode AMode) {
  if (fd >= 0 && fd < cModeSlots) gSocketModes[fd].store(AMode, std::memory_order_relaxed);
}

// Trusts a recorded mode and falls back to fcntl for an unrecorded one. A descriptor fcntl
// rejects, such as -1, counts as not blocking, so its error is never turned into a time-out.
bool IsBlocking(int fd) {
  if (fd >= 0 && fd < cModeSlots) {
    const uint8_t mode = gSocketModes[fd].load(std::memory_order_relaxed);
    if (mode != smUnknown) return mode == smBlocking;
  }
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) == 0;
}

// A blocking call that ran out of its SO_RCVTIMEO/SO_SNDTIMEO reports EAGAIN on Linux; Winsock
// reports a time-out, which is what the transport tests for. A call that was asked not to wait
// (ALinuxFlags with MSG_DONTWAIT) would block: that is 10035.
int FailIo(int fd, int ALinuxFlags = 0) {
  // EWOULDBLOCK is EAGAIN on Linux.
  static_assert(EWOULDBLOCK == EAGAIN);
  // This relies on errno from the failed call, so nothing that may change errno can come between
  // that call and FailIo. A blocking socket whose receive time ran out gives WSAETIMEDOUT; the
  // same EAGAIN with MSG_DONTWAIT goes on to FailWithErrno.
  if (errno == EAGAIN && !(ALinuxFlags & MSG_DONTWAIT) && IsBlocking(fd)) return FailWith(WSAETIMEDOUT);
  return FailWithErrno();
}

// Translates the flags bit by bit, since the two systems may number them differently. The result
// may be used only when VOk is true; callers answer WSAEINVAL otherwise.
int LinuxMsgFlags(int AFlags, bool& VOk) {
  // Most calls pass none: nothing to translate.
  if (AFlags == 0) [[likely]] {
    VOk = true;
    return 0;
  }
  // One unknown bit refuses the whole call, rather than being dropped and leaving the caller with
  // behaviour it did not ask for.
  VOk = (AFlags & ~(Id_MSG_OOB | Id_MSG_PEEK | Id_MSG_WAITALL | Id_MSG_DONTWAIT)) == 0;
  int f = 0;
  if (AFlags & Id_MSG_OOB) f |= MSG_OOB;
  if (AFlags & Id_MSG_PEEK) f |= MSG_PEEK;
  if (AFlags & Id_MSG_WAITALL) f |= MSG_WAITALL;
  if (AFlags & Id_MSG_DONTWAIT) f |= MSG_DONTWAIT;
  return f;
}

// How an option's value is laid out on each side.
enum TOptKind : uint8_t {
  // The kind picks the branch in setsockopt_ and getsockopt_ that checks the length and converts
  // the value, so a new kind needs a case in both.
  okInt,       // 4-byte integer on both sides
  okLinger,    // TLinger <-> struct linger
  okTimeout,   // milliseconds <-> struct timeval
  okError,     // errno read back as a Winsock code
  okRecord,    // same record on both sides (multicast membership)
};

// One row pairs the Winsock level and name a caller passes with the Linux pair handed to the
// kernel.
struct TOptMap {
  int Level, Name;
  int LinuxLevel, LinuxName;
  TOptKind Kind;
};

// An option that is not in this table is refused. The two packet-information rows for IPv6 and its
// hop limit map to the IPV6_RECV... names, because on Linux those are what switch on delivery of
// the control messages that WSARecvMsg_ reads.
const TOptMap kOptions[] = {
    {Id_SOL_SOCKET, Id_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, okInt},
    {Id_SOL_SOCKET, Id_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, okInt},
    {Id_SOL_SOCKET, Id_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, okInt},
    {Id_SOL_SOCKET, Id_SO_LINGER, SOL_SOCKET, SO_LINGER, okLinger},
    {Id_SOL_SOCKET, Id_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, okInt},
    {Id_SOL_SOCKET, Id_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, okInt},
    {Id_SOL_SOCKET, Id_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO, okTimeout},
    {Id_SOL_SOCKET, Id_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO, okTimeout},
    {Id_SOL_SOCKET, Id_SO_ERROR, SOL_SOCKET, SO_ERROR, okError},
    {Id_SOL_SOCKET, Id_SO_TYPE, SOL_SOCKET, SO_TYPE, okInt},  // 1, 2, 3 on both sides
    {Id_IPPROTO_TCP, Id_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, okInt},
    {Id_IPPROTO_IP, Id_IP_TTL, IPPROTO_IP, IP_TTL, okInt},
    {Id_IPPROTO_IP, Id_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL, okInt},
    {Id_IPPROTO_IP, Id_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP, okInt},
    {Id_IPPROTO_IP, Id_IP_ADD_MEMBERSHIP, IPPROTO_IP, IP_ADD_MEMBERSHIP, okRecord},
    {Id_IPPROTO_IP, Id_IP_DROP_MEMBERSHIP, IPPROTO_IP, IP_DROP_MEMBERSHIP, okRecord},
    {Id_IPPROTO_IP, Id_IP_PKTINFO, IPPROTO_IP, IP_PKTINFO, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_UNICAST_HOPS, IPPROTO_IPV6, IPV6_UNICAST_HOPS, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_MULTICAST_HOPS, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_MULTICAST_LOOP, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_ADD_MEMBERSHIP, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, okRecord},
    {Id_IPPROTO_IPV6, Id_IPV6_DROP_MEMBERSHIP, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, okRecord},
    {Id_IPPROTO_IPV6, Id_IPV6_PKTINFO, IPPROTO_IPV6, IPV6_RECVPKTINFO, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_HOPLIMIT, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY, okInt},
};

const TOptMap* FindOption(int ALevel, int AName) {
  for (const TOptMap& m : kOptions)
    if (m.Level == ALevel && m.Name == AName) return &m;
  return nullptr;
}

// Separates an unknown option at a known level (WSAENOPROTOOPT) from an unknown level (WSAEINVAL).
// UDP counts as known although no row of kOptions has that level, so every UDP option gets
// WSAENOPROTOOPT.
int OptionNotFound(int ALevel) {
  bool knownLevel = ALevel == Id_SOL_SOCKET || ALevel == Id_IPPROTO_TCP || ALevel == Id_IPPROTO_IP ||
                    ALevel == Id_IPPROTO_IPV6 || ALevel == Id_IPPROTO_UDP;
  return FailWith(knownLevel ? WSAENOPROTOOPT : WSAEINVAL);
}

// ---------------------------------------------------------------------------------------------
// The exports
// ---------------------------------------------------------------------------------------------

int WSAStartup_(Word AVersionRequested, TWSAData* VData) {
  // The low byte is the major version, so a request for major version 0 is refused. Errors are
  // returned directly here and are not stored as the last socket error.
  if ((AVersionRequested & 0xFF) < 1) return WSAVERNOTSUPPORTED;
  if (!VData) return WSAEFAULT;
  // Grants the version asked for, capped at Id_WINSOCK_VERSION. The major byte is tested by itself
  // because the minor version sits in the high byte, so comparing whole words does not order
  // versions: 3.0 is 0x0003, smaller than 1.1, which is 0x0101.
  Word low = (AVersionRequested & 0xFF) > 2 || AVersionRequested > Id_WINSOCK_VERSION ? Id_WINSOCK_VERSION
                                                                                     : AVersionRequested;
  VData->Version = low;
  VData->HighVersion = Id_WINSOCK_VERSION;
  std::strncpy(VData->Description, "vrn socket layer on Linux sockets", sizeof(VData->Description) - 1);
  VData->Description[sizeof(VData->Description) - 1] = 0;
  ++gStartupCount;
  return 0;
}

int WSACleanup_() {
  int n = gStartupCount.load();
  // The count is lowered only from a positive value. With a plain decrement, two threads cleaning
  // up after a single start-up could drive it to -1; here the failed exchange reloads n, and the
  // loser sees 0 and reports WSANOTINITIALISED.
  while (n > 0 && !gStartupCount.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return FailWith(WSANOTINITIALISED);
  return 0;
}

int WSAGetLastError_() { return LastSocketError(); }
void WSASetLastError_(int AError) { SetLastSocketError(AError); }

// The shared body of socket_ and WSASocket_. The type is passed to Linux unchanged because stream,
// datagram and raw have the same numbers on both sides.
TSocket NewSocket(int AFamily, int AType, int AProtocol) {
  int family = LinuxFamily(AFamily);
  if (family < 0 || family == AF_UNSPEC) {
    FailWith(WSAEAFNOSUPPORT);
    return Id_INVALID_SOCKET;
  }
  if (AType != Id_SOCK_STREAM && AType != Id_SOCK_DGRAM && AType != Id_SOCK_RAW) {
    FailWith(WSAESOCKTNOSUPPORT);
    return Id_INVALID_SOCKET;
  }
  // Every descriptor is close-on-exec: the program starts copies of itself.
  int fd = ::socket(family, AType | SOCK_CLOEXEC, AProtocol);
  if (fd < 0) {
    FailWithErrno();
    return Id_INVALID_SOCKET;
  }
  // Windows sockets of family 23 are IPv6 only; so an IPv6 and an IPv4 listener share a port.
  if (family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  // The socket was made without SOCK_NONBLOCK, so its mode is known without asking the kernel.
  NoteMode(fd, smBlocking);
  return static_cast<TSocket>(fd);
}

TSocket socket_(int AFamily, int AType, int AProtocol) { return NewSocket(AFamily, AType, AProtocol); }

// An overlapped socket is still a blocking socket; completion-port I/O is decided elsewhere.
TSocket WSASocket_(int AFamily, int AType, int AProtocol, void*, uint32_t, uint32_t) {
  return NewSocket(AFamily, AType, AProtocol);
}

int closesocket_(TSocket s) {
  int fd = Fd(s);
  // Operations waiting on a completion port complete (cancelled) before the number is freed.
  IocpSocketClosing(s);
  // Closing alone wakes no thread that is blocked on the socket; shutting it down does. An
  // abortive close (linger on, 0 seconds) must reach the peer as a reset, not as an orderly
  // end, so it shuts down only the receiving side.
  linger l{};
  // If the linger setting cannot be read, as with a bad descriptor, the close counts as an orderly
  // one, and ::close below reports the error.
  socklen_t len = sizeof(l);
  bool abortive = ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff && l.l_linger == 0;
  ::shutdown(fd, abortive ? SHUT_RD : SHUT_RDWR);
  // The mode has to be forgotten before the close. Once the number is free, another thread may
  // receive it for a new socket and record a mode, which a later store here would wipe out.
  NoteMode(fd, smUnknown);
  // Linux has already released the descriptor when close reports EINTR, so that counts as success.
  // Trying again could close a descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return FailWithErrno();
  return 0;
}

int shutdown_(TSocket s, int AHow) {
  if (AHow < Id_SD_RECEIVE || AHow > Id_SD_BOTH) return FailWith(WSAEINVAL);
  if (::shutdown(Fd(s), AHow) != 0) return FailWithErrno();  // SD_* equal SHUT_*
  return 0;
}

int bind_(TSocket s, const TSockAddr* AName, int ANameLen) {
  sockaddr_storage sa;
  socklen_t len;
  if (!ToLinuxAddr(AName, ANameLen, sa, len)) return -1;
  int fd = Fd(s);
  // Windows lets a server bind its port while old connections of it are in TIME_WAIT; Linux
  // needs SO_REUSEADDR for that (on Linux it never lets two listeners share a port).
  int type = 0;
  socklen_t tlen = sizeof(type);
  // The port is only compared with 0, so its byte order does not matter.
  Word port = reinterpret_cast<const sockaddr_in*>(&sa)->sin_port;  // same offset for IPv6
  // Only stream sockets with a fixed port get the option. On Linux it would let several datagram
  // sockets bind the same port, and with port 0 the kernel picks a free one anyway. If the type
  // cannot be read, the bind goes ahead and reports the error itself.
  if (port != 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return FailWithErrno();
  return 0;
}

int listen_(TSocket s, int ABacklog) {
  if (::listen(Fd(s), ABacklog) != 0) return FailWithErrno();
  return 0;
}

// Waits until a connect that was interrupted has finished, then reports its outcome.
int FinishInterruptedConnect(int fd) {
  // After EINTR the kernel carries on connecting, and a second connect would report that one is
  // already under way rather than the outcome. The socket turns writable when the attempt ends,
  // whether it worked or not, and the wait for that has no limit of its own.
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FailWithErrno();
    break;
  }
  // Being writable does not mean being connected: SO_ERROR holds the outcome, 0 for success or the
  // errno of the failure.
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailWithErrno();
  if (err != 0) return FailWith(ErrnoToWinsockError(err));
  return 0;
}

int connect_(TSocket s, const TSockAddr* AName, int ANameLen) {
  sockaddr_storage sa;
  socklen_t len;
  if (!ToLinuxAddr(AName, ANameLen, sa, len)) return -1;
  int fd = Fd(s);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return 0;
  if (errno == EINTR) return FinishInterruptedConnect(fd);
  // A non-blocking connect under way is "would block" in Winsock terms.
  if (errno == EINPROGRESS) return FailWith(WSAEWOULDBLOCK);
  return FailWithErrno();
}

// Returns the new socket, with the peer's address written only when both VAddr and VAddrLen are
// given. A signal restarts the wait.
TSocket accept_(TSocket s, TSockAddr* VAddr, int* VAddrLen) {
  int fd = Fd(s);
  sockaddr_storage sa;
  for (;;) {
    // The kernel overwrites the length with the size of the address, so each pass starts again
    // from the full size.
    socklen_t len = sizeof(sa);
    int nfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (nfd >= 0) {
      // When the address cannot be handed over, the caller learns of no socket, so the accepted
      // one must be closed here or its descriptor would leak.
      if (VAddr && VAddrLen && !FromLinuxAddr(reinterpret_cast<sockaddr*>(&sa), VAddr, VAddrLen)) {
        ::close(nfd);
        return Id_INVALID_SOCKET;
      }
      // On Linux an accepted socket does not take O_NONBLOCK from its listener, so it starts out
      // blocking even when the listener is not.
      NoteMode(nfd, smBlocking);
      return static_cast<TSocket>(nfd);
    }
    if (errno == EINTR) continue;
    FailIo(fd);
    return Id_INVALID_SOCKET;
  }
}

int recv_(TSocket s, char* VBuf, int ALen, int AFlags) {
  bool ok;
  int flags = LinuxMsgFlags(AFlags, ok);
  // A negative length has to be stopped here: cast to size_t it would become a huge one. The same
  // check guards recvfrom_, send_ and sendto_.
  if (!ok || ALen < 0) return FailWith(WSAEINVAL);
  int fd = Fd(s);
  for (;;) {
    ssize_t n = syscalls::Recv(fd, VBuf, static_cast<size_t>(ALen), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // The flags go along so that a call with MSG_DONTWAIT on a blocking socket gives "would block"
    // and not a time-out.
    return FailIo(fd, flags);
  }
}

int recvfrom_(TSocket s, char* VBuf, int ALen, int AFlags, TSockAddr* VFrom, int* VFromLen) {
  bool ok;
  int flags = LinuxMsgFlags(AFlags, ok);
  if (!ok || ALen < 0) return FailWith(WSAEINVAL);
  int fd = Fd(s);
  sockaddr_storage sa;
  for (;;) {
    socklen_t len = sizeof(sa);
    // If the kernel fills in no source address, the family then reads as 0 instead of whatever was
    // on the stack.
    std::memset(&sa, 0, sizeof(sa));
    ssize_t n = ::recvfrom(fd, VBuf, static_cast<size_t>(ALen), flags, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      if (VFrom && VFromLen && !FromLinuxAddr(reinterpret_cast<sockaddr*>(&sa), VFrom, VFromLen)) return -1;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    return FailIo(fd);
  }
}

int send_(TSocket s, const char* ABuf, int ALen, int AFlags) {
  bool ok;
  int flags = LinuxMsgFlags(AFlags, ok);
  if (!ok || ALen < 0) return FailWith(WSAEINVAL);
  int fd = Fd(s);
  for (;;) {
    // A send to a closed peer is an error code, never a signal.
    ssize_t n = syscalls::Send(fd, ABuf, static_cast<size_t>(ALen), flags | MSG_NOSIGNAL);
    // The count may be smaller than ALen; sending the rest is up to the caller.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return FailIo(fd, flags);
  }
}

int sendto_(TSocket s, const char* ABuf, int ALen, int AFlags, const TSockAddr* ATo, int AToLen) {
  bool ok;
  int flags = LinuxMsgFlags(AFlags, ok);
  if (!ok || ALen < 0) return FailWith(WSAEINVAL);
  sockaddr_storage sa;
  socklen_t len = 0;
  // Without a destination, len stays 0 and a null address is passed, which makes this a plain send
  // on a connected socket.
  if (ATo && !ToLinuxAddr(ATo, AToLen, sa, len)) return -1;
  int fd = Fd(s);
  for (;;) {
    ssize_t n = ::sendto(fd, ABuf, static_cast<size_t>(ALen), flags | MSG_NOSIGNAL,
                         ATo ? reinterpret_cast<sockaddr*>(&sa) : nullptr, len);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return FailIo(fd);
  }
}

int getpeername_(TSocket s, TSockAddr* VName, int* VNameLen) {
  sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailWithErrno();
  return FromLinuxAddr(reinterpret_cast<sockaddr*>(&sa), VName, VNameLen) ? 0 : -1;
}

int getsockname_(TSocket s, TSockAddr* VName, int* VNameLen) {
  sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailWithErrno();
  return FromLinuxAddr(reinterpret_cast<sockaddr*>(&sa), VName, VNameLen) ? 0 : -1;
}

// Looks the option up, converts the value by its kind and passes it to the kernel. Values go
// through memcpy because the caller's char buffer need not be aligned for an int or a record.
int setsockopt_(TSocket s, int ALevel, int AOptName, const char* AOptVal, int AOptLen) {
  const TOptMap* m = FindOption(ALevel, AOptName);
  if (!m) return OptionNotFound(ALevel);
  if (!AOptVal) return FailWith(WSAEFAULT);
  int fd = Fd(s);
  int r;
  switch (m->Kind) {
    case okInt:
    case okError: {
      if (AOptLen < 4) return FailWith(WSAEFAULT);
      int v;
      std::memcpy(&v, AOptVal, sizeof(v));
      r = ::setsockopt(fd, m->LinuxLevel, m->LinuxName, &v, sizeof(v));
      break;
    }
    case okLinger: {
      if (AOptLen < static_cast<int>(sizeof(TLinger))) return FailWith(WSAEFAULT);
      TLinger w;
      std::memcpy(&w, AOptVal, sizeof(w));
      // Any non-zero OnOff becomes 1. The time is in seconds on both sides and needs no
      // conversion.
      linger l{w.OnOff != 0 ? 1 : 0, w.Linger};
      r = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      break;
    }
    case okTimeout: {
      if (AOptLen < 4) return FailWith(WSAEFAULT);
      uint32_t ms;
      std::memcpy(&ms, AOptVal, sizeof(ms));
      // The time is split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
      // 0 means no time limit on both sides.
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      r = ::setsockopt(fd, m->LinuxLevel, m->LinuxName, &tv, sizeof(tv));
      break;
    }
    case okRecord:
    default:
      r = ::setsockopt(fd, m->LinuxLevel, m->LinuxName, AOptVal, static_cast<socklen_t>(AOptLen));
      break;
  }
  return r == 0 ? 0 : FailWithErrno();
}

// The reverse of setsockopt_. VOptLen gives the room on entry and receives the size written; a
// buffer too small for the kind is refused before the kernel is asked.
int getsockopt_(TSocket s, int ALevel, int AOptName, char* VOptVal, int* VOptLen) {
  const TOptMap* m = FindOption(ALevel, AOptName);
  if (!m) return OptionNotFound(ALevel);
  if (!VOptVal || !VOptLen) return FailWith(WSAEFAULT);
  int fd = Fd(s);
  switch (m->Kind) {
    case okInt:
    case okError: {
      if (*VOptLen < 4) return FailWith(WSAEFAULT);
      int v = 0;
      socklen_t len = sizeof(v);
      if (::getsockopt(fd, m->LinuxLevel, m->LinuxName, &v, &len) != 0) return FailWithErrno();
      // The pending error is an errno value, while callers compare it with Winsock codes. Reading
      // it also clears it in the kernel, so a second read does not give the same error again.
      if (m->Kind == okError) v = ErrnoToWinsockError(v);
      std::memcpy(VOptVal, &v, sizeof(v));
      *VOptLen = 4;
      return 0;
    }
    case okLinger: {
      if (*VOptLen < static_cast<int>(sizeof(TLinger))) return FailWith(WSAEFAULT);
      linger l{};
      socklen_t len = sizeof(l);
      if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return FailWithErrno();
      TLinger w{static_cast<Word>(l.l_onoff != 0 ? 1 : 0), static_cast<Word>(l.l_linger)};
      std::memcpy(VOptVal, &w, sizeof(w));
      *VOptLen = sizeof(w);
      return 0;
    }
    case okTimeout: {
      if (*VOptLen < 4) return FailWith(WSAEFAULT);
      timeval tv{};
      socklen_t len = sizeof(tv);
      if (::getsockopt(fd, m->LinuxLevel, m->LinuxName, &tv, &len) != 0) return FailWithErrno();
      // Joins the two parts back into milliseconds, dropping any fraction: 1 s and 500000 us give
      // 1500.
      uint32_t ms = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      std::memcpy(VOptVal, &ms, sizeof(ms));
      *VOptLen = 4;
      return 0;
    }
    case okRecord:
    default: {
      socklen_t len = static_cast<socklen_t>(*VOptLen);
      if (::getsockopt(fd, m->LinuxLevel, m->LinuxName, VOptVal, &len) != 0) return FailWithErrno();
      *VOptLen = static_cast<int>(len);
      return 0;
    }
  }
}

int ioctlsocket_(TSocket s, uint32_t ACmd, uint32_t* VArg) {
  if (!VArg) return FailWith(WSAEFAULT);
  int fd = Fd(s);
  if (ACmd == Id_FIONBIO) {
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return FailWithErrno();
    fl = *VArg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, fl) != 0) return FailWithErrno();
    // Recorded only after the kernel has accepted the change, so the table never claims a mode
    // that was refused.
    NoteMode(fd, *VArg ? smNonBlocking : smBlocking);
    return 0;
  }
  if (ACmd == Id_FIONREAD) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return FailWithErrno();
    *VArg = static_cast<uint32_t>(n);
    return 0;
  }
  return FailWith(WSAEINVAL);
}

uint32_t htonl_(uint32_t v) { return htonl(v); }
Word htons_(Word v) { return htons(v); }
uint32_t ntohl_(uint32_t v) { return ntohl(v); }
Word ntohs_(Word v) { return ntohs(v); }

uint32_t inet_addr_(const char* ACp) { return ACp ? ::inet_addr(ACp) : INADDR_NONE; }

char* inet_ntoa_(uint32_t AIn) {
  // Each thread has its own buffer, and the next call on that thread overwrites it. The caller
  // must copy a text it wants to keep and must not free it.
  thread_local char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = AIn;
  ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

int gethostname_(char* VName, int ANameLen) {
  if (!VName || ANameLen <= 0) return FailWith(WSAEFAULT);
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return FailWithErrno();
  // Equality is refused too, since the closing zero needs a place: a name of 5 characters needs
  // ANameLen of at least 6. This check is what keeps the strcpy below within VName.
  if (static_cast<int>(std::strlen(buf)) >= ANameLen) return FailWith(WSAEFAULT);
  std::strcpy(VName, buf);
  return 0;
}

// Which families and protocols this machine offers: whatever a socket can be made for.
int WSAEnumProtocols_(int* AProtocols, TWSAProtocolInfo* VBuffer, uint32_t* VBufferLength) {
  if (!VBufferLength) return FailWith(WSAEFAULT);
  // Two families times two socket types give at most four entries; a longer list below needs a
  // larger array.
  TWSAProtocolInfo found[4];
  int n = 0;
  const int families[] = {AF_INET, AF_INET6};
  for (int family : families) {
    const int types[][2] = {{SOCK_STREAM, IPPROTO_TCP}, {SOCK_DGRAM, IPPROTO_UDP}};
    for (const auto& t : types) {
      if (AProtocols) {
        bool wanted = false;
        // AProtocols is a list closed by 0. A null list means every protocol, while a list holding
        // only the 0 matches none.
        for (int* p = AProtocols; *p != 0; ++p) wanted = wanted || *p == t[1];
        if (!wanted) continue;
      }
      // The probe socket is closed at once; only whether it could be made counts. A machine
      // without IPv6, for instance, lists no IPv6 entries.
      int fd = ::socket(family, t[0] | SOCK_CLOEXEC, t[1]);
      if (fd < 0) continue;
      ::close(fd);
      found[n++] = {WindowsFamily(family), t[0], t[1]};
    }
  }
  uint32_t need = static_cast<uint32_t>(n * sizeof(TWSAProtocolInfo));
  // A caller can pass a null buffer to learn the size: the length needed is stored and the call
  // fails with WSAENOBUFS. A second call with that much room succeeds and returns the number of
  // entries.
  if (!VBuffer || *VBufferLength < need) {
    *VBufferLength = need;
    return FailWith(WSAENOBUFS);
  }
  std::memcpy(VBuffer, found, need);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Extension functions
// ---------------------------------------------------------------------------------------------

bool TransmitFile_(TSocket s, int AFile, uint32_t ABytesToWrite, uint32_t, void* AOverlapped, void* ABuffers,
                   uint32_t AFlags) {
  // Only the plain, synchronous form is offered. Header and trailer buffers, overlapped calls and
  // flags are refused before anything is sent.
  if (AOverlapped || ABuffers || AFlags != 0) {
    FailWith(WSAEOPNOTSUPP);
    return false;
  }
  int fd = Fd(s);
  // 0 means "up to the end of the file", expressed as a limit that is never reached.
  uint64_t limit = ABytesToWrite == 0 ? UINT64_MAX : ABytesToWrite;
  uint64_t sent = 0;
  while (sent < limit) {
    // Each call asks for at most 1 GiB, so a 64-bit remainder always fits in size_t: 2.5 GiB takes
    // at least three calls.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(limit - sent, 1u << 30));
    // With no offset given, sendfile reads from the file's own position and moves it on. That is
    // why the loop can continue after a partial send, and why the caller must set the position
    // beforehand.
    ssize_t n = ::sendfile(fd, AFile, nullptr, chunk);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // end of the file
    if (errno == EINTR) continue;
    FailIo(fd);
    return false;
  }
  return true;
}

// Copies one Linux control message into the Winsock layout; false when it does not fit.
bool PutCMsg(TWSABuf& AControl, size_t& VUsed, int ALevel, int AType, const void* AData, size_t ALen) {
  // The header records its length without the padding behind the data, whereas VUsed moves on by
  // the aligned length so that the next header starts on a proper boundary.
  size_t total = Id_CMSG_HDR_LEN + ALen;
  if (VUsed + total > AControl.Len) return false;
  TWSACMsgHdr h{total, ALevel, AType};
  std::memcpy(AControl.Buf + VUsed, &h, sizeof(h));
  std::memcpy(AControl.Buf + VUsed + Id_CMSG_HDR_LEN, AData, ALen);
  VUsed += WSA_CMSG_ALIGN(total);
  return true;
}

// Receives one message synchronously, then rewrites the sender's address and the control messages
// in Winsock form. An overlapped call is refused.
int WSARecvMsg_(TSocket s, TWSAMsg* VMsg, uint32_t* VBytesReceived, void* AOverlapped, void*) {
  if (!VMsg || AOverlapped) return FailWith(AOverlapped ? WSAEOPNOTSUPP : WSAEFAULT);
  int fd = Fd(s);
  std::vector<iovec> iov(VMsg->BufferCount);
  // The entries point straight at the caller's buffers, so the kernel fills them in order and
  // nothing is copied afterwards.
  for (uint32_t i = 0; i < VMsg->BufferCount; ++i) iov[i] = {VMsg->Buffers[i].Buf, VMsg->Buffers[i].Len};
  sockaddr_storage sa{};
  alignas(cmsghdr) char control[512];
  msghdr m{};
  m.msg_name = &sa;
  m.msg_namelen = sizeof(sa);
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  ssize_t n;
  for (;;) {
    n = ::recvmsg(fd, &m, 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return FailIo(fd);
  }
  if (VMsg->Name && !FromLinuxAddr(reinterpret_cast<sockaddr*>(&sa), VMsg->Name, &VMsg->NameLen)) return -1;
  size_t used = 0;
  // Translates the three kinds of control message known here and passes over any other. They
  // arrive only if the matching option was switched on through setsockopt_.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      const auto* pi = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
      // The record is the 4-byte address followed by the 4-byte interface index. The Linux
      // structure has a different layout, so it is rebuilt field by field.
      uint8_t rec[8];
      std::memcpy(rec, &pi->ipi_addr, 4);
      uint32_t ifx = static_cast<uint32_t>(pi->ipi_ifindex);
      std::memcpy(rec + 4, &ifx, 4);
      PutCMsg(VMsg->Control, used, Id_IPPROTO_IP, Id_IP_PKTINFO_TYPE, rec, sizeof(rec));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      const auto* pi = reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(c));
      // The same layout for IPv6: 16 bytes of address, then the interface index at offset 16.
      uint8_t rec[20];
      std::memcpy(rec, &pi->ipi6_addr, 16);
      uint32_t ifx = pi->ipi6_ifindex;
      std::memcpy(rec + 16, &ifx, 4);
      PutCMsg(VMsg->Control, used, Id_IPPROTO_IPV6, Id_IP_PKTINFO_TYPE, rec, sizeof(rec));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
      int hops;
      std::memcpy(&hops, CMSG_DATA(c), sizeof(hops));
      PutCMsg(VMsg->Control, used, Id_IPPROTO_IPV6, Id_IPV6_HOPLIMIT_TYPE, &hops, sizeof(hops));
    }
  }
  // On entry Control.Len was the room available, which PutCMsg checks against, so it may be
  // replaced by the length in use only after the loop.
  VMsg->Control.Len = static_cast<uint32_t>(used);
  VMsg->Flags = 0;
  if (VBytesReceived) *VBytesReceived = static_cast<uint32_t>(n);
  return 0;
}

int WSAPoll_(TWSAPollFd* VFds, uint32_t ACount, int ATimeout) {
  if (ACount > 0 && !VFds) return FailWith(WSAEFAULT);
  std::vector<pollfd> p(ACount);
  for (uint32_t i = 0; i < ACount; ++i) {
    short ev = 0;
    if (VFds[i].Events & Id_POLLIN) ev |= POLLIN;
    if (VFds[i].Events & Id_POLLPRI) ev |= POLLPRI;
    if (VFds[i].Events & Id_POLLOUT) ev |= POLLOUT;
    // An invalid handle becomes descriptor -1, which poll passes over and reports no events for.
    p[i] = {Fd(VFds[i].Fd), ev, 0};
  }
  uint64_t start = GetTickCount64();
  int r;
  for (;;) {
    int wait = ATimeout;
    // A signal restarts the wait with only the time that is left: with 1000 ms asked and 300
    // spent, 700 remain. Without this, repeated signals could stretch the wait for ever. A timeout
    // of 0 or below is passed on as it is, so a negative one waits without limit.
    if (ATimeout > 0) {
      uint64_t spent = GetTickCount64() - start;
      wait = spent >= static_cast<uint64_t>(ATimeout) ? 0 : ATimeout - static_cast<int>(spent);
    }
    r = ::poll(p.data(), p.size(), wait);
    if (r >= 0) break;
    if (errno == EINTR) continue;
    return FailWithErrno();
  }
  for (uint32_t i = 0; i < ACount; ++i) {
    short rv = 0;
    if (p[i].revents & POLLIN) rv |= Id_POLLRDNORM;
    if (p[i].revents & POLLPRI) rv |= Id_POLLPRI;
    if (p[i].revents & POLLOUT) rv |= Id_POLLWRNORM;
    // poll reports errors, hang-ups and bad descriptors even when they were not asked for, so
    // these are passed on whatever Events held.
    if (p[i].revents & POLLERR) rv |= Id_POLLERR;
    if (p[i].revents & POLLHUP) rv |= Id_POLLHUP;
    if (p[i].revents & POLLNVAL) rv |= Id_POLLNVAL;
    VFds[i].REvents = rv;
  }
  return r;
}

// An extension is found by its GUID through WSAIoctl_ and not by name. Proc has lost its
// signature, so the caller must cast it back to exactly the right one.
struct TExtension {
  const TGUID* Guid;
  void* Proc;
};

const TExtension kExtensions[] = {
    {&WSAID_TRANSMITFILE, reinterpret_cast<void*>(&TransmitFile_)},
    {&WSAID_WSARECVMSG, reinterpret_cast<void*>(&WSARecvMsg_)},
    {&WSAID_WSAPOLL, reinterpret_cast<void*>(&WSAPoll_)},
};

// SIO_KEEPALIVE_VALS: times in milliseconds; Linux counts whole seconds (at least 1).
int SetKeepAliveVals(int fd, const TTcpKeepAlive& AVals) {
  int on = AVals.OnOff ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return FailWithErrno();
  // The two times apply only while keep-alive is on, so switching it off leaves them alone.
  if (!on) return 0;
  // Division drops the fraction and the lower bound of 1 catches what falls to 0, a value Linux
  // refuses: 7500 ms gives 7 s, 500 ms gives 1 s.
  int idle = std::max<int>(1, static_cast<int>(AVals.KeepAliveTime / 1000));
  int intvl = std::max<int>(1, static_cast<int>(AVals.KeepAliveInterval / 1000));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) return FailWithErrno();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)) != 0) return FailWithErrno();
  return 0;
}

// SIO_ROUTING_INTERFACE_QUERY: the local address the kernel would send from to the given one.
int RoutingInterfaceQuery(const TSockAddr* ADest, int ADestLen, TSockAddr* VOut, int AOutLen,
                          uint32_t* VBytesReturned) {
  sockaddr_storage sa;
  socklen_t len;
  if (!ToLinuxAddr(ADest, ADestLen, sa, len)) return -1;
  // A datagram socket serves as the probe because connecting it sends nothing: the kernel only
  // picks the route and with it the local address, which getsockname then reads.
  int probe = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return FailWithErrno();
  sockaddr_storage local{};
  socklen_t llen = sizeof(local);
  int r = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), len);
  if (r == 0) r = ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &llen);
  if (r != 0) {
    // The error is recorded before the close, which could change errno.
    FailWithErrno();
    ::close(probe);
    return -1;
  }
  ::close(probe);
  // FromLinuxAddr takes the room available and gives back the length written through the same
  // variable, and that length is what the caller receives.
  int outLen = AOutLen;
  if (!FromLinuxAddr(reinterpret_cast<sockaddr*>(&local), VOut, &outLen)) return -1;
  if (VBytesReturned) *VBytesReturned = static_cast<uint32_t>(outLen);
  return 0;
}

int WSAIoctl_(TSocket s, uint32_t ACode, void* AIn, uint32_t AInLen, void* VOut, uint32_t AOutLen,
              uint32_t* VBytesReturned, void* AOverlapped, void*) {
  if (AOverlapped) return FailWith(WSAEOPNOTSUPP);
  int fd = Fd(s);
  int type = 0;
  socklen_t tlen = sizeof(type);
  // Reading the type serves only as a check that the handle is a socket, so a bad one fails the
  // same way for every code, including those that never use fd.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) return FailWithErrno();
  switch (ACode) {
    case Id_SIO_GET_EXTENSION_FUNCTION_POINTER: {
      if (!AIn || AInLen < sizeof(TGUID) || !VOut || AOutLen < sizeof(void*)) return FailWith(WSAEFAULT);
      TGUID g;
      std::memcpy(&g, AIn, sizeof(g));
      for (const TExtension& e : kExtensions)
        if (*e.Guid == g) {
          // VOut receives the function's address itself, copied bytewise because the caller's
          // buffer need not be aligned for a pointer.
          std::memcpy(VOut, &e.Proc, sizeof(void*));
          if (VBytesReturned) *VBytesReturned = sizeof(void*);
          return 0;
        }
      return FailWith(WSAEINVAL);
    }
    case Id_SIO_KEEPALIVE_VALS: {
      if (!AIn || AInLen < sizeof(TTcpKeepAlive)) return FailWith(WSAEFAULT);
      TTcpKeepAlive vals;
      std::memcpy(&vals, AIn, sizeof(vals));
      if (VBytesReturned) *VBytesReturned = 0;
      return SetKeepAliveVals(fd, vals);
    }
    case Id_SIO_ROUTING_INTERFACE_QUERY:
      return RoutingInterfaceQuery(static_cast<const TSockAddr*>(AIn), static_cast<int>(AInLen),
                                   static_cast<TSockAddr*>(VOut), static_cast<int>(AOutLen), VBytesReturned);
    default:
      return FailWith(WSAEINVAL);
  }
}

// Turns any function pointer into the untyped one the export table holds. The signature is lost,
// so a changed parameter list shows up in no compile error here.
template <class F>
void* P(F* f) {
  return reinterpret_cast<void*>(f);
}

// Maps each name a program imports to its function here. The trailing underscore keeps these
// functions apart from the C library's of the same name. TransmitFile_, WSARecvMsg_ and WSAPoll_
// are absent because they are handed out through WSAIoctl_.
const TLayerExport kWs2Exports[] = {
    {"WSAStartup", P(&WSAStartup_)},
    {"WSACleanup", P(&WSACleanup_)},
    {"accept", P(&accept_)},
    {"bind", P(&bind_)},
    {"closesocket", P(&closesocket_)},
    {"connect", P(&connect_)},
    {"ioctlsocket", P(&ioctlsocket_)},
    {"getpeername", P(&getpeername_)},
    {"getsockname", P(&getsockname_)},
    {"getsockopt", P(&getsockopt_)},
    {"htonl", P(&htonl_)},
    {"htons", P(&htons_)},
    {"inet_addr", P(&inet_addr_)},
    {"inet_ntoa", P(&inet_ntoa_)},
    {"listen", P(&listen_)},
    {"ntohl", P(&ntohl_)},
    {"ntohs", P(&ntohs_)},
    {"recv", P(&recv_)},
    {"recvfrom", P(&recvfrom_)},
    {"send", P(&send_)},
    {"sendto", P(&sendto_)},
    {"setsockopt", P(&setsockopt_)},
    {"shutdown", P(&shutdown_)},
    {"socket", P(&socket_)},
    {"gethostbyaddr", P(&ws2impl::GetHostByAddr)},
    {"gethostbyname", P(&ws2impl::GetHostByName)},
    {"gethostname", P(&gethostname_)},
    {"getservbyport", P(&ws2impl::GetServByPort)},
    {"getservbyname", P(&ws2impl::GetServByName)},
    {"WSASetLastError", P(&WSASetLastError_)},
    {"WSAGetLastError", P(&WSAGetLastError_)},
    {"WSAEnumProtocolsW", P(&WSAEnumProtocols_)},
    {"WSAIoctl", P(&WSAIoctl_)},
    {"WSASocketW", P(&WSASocket_)},
    {"GetAddrInfoW", P(&ws2impl::GetAddrInfoW)},
    {"GetNameInfoW", P(&ws2impl::GetNameInfoW)},
    {"FreeAddrInfoW", P(&ws2impl::FreeAddrInfoW)},
};

}  // namespace

// Returns the static table itself and stores its length in VCount. It lives as long as the
// program, and the caller must not free it.
const TLayerExport* Ws2Exports(int& VCount) {
  VCount = static_cast<int>(std::size(kWs2Exports));
  return kWs2Exports;
}

}  // namespace vrn
