/*
 * Translates errno, getaddrinfo and h_errno codes into Winsock codes, keeps the last socket error
 * for each thread, and turns Winsock codes into text. One table serves errno in both directions:
 * forwards for the code, backwards for the message. The error belongs to the calling thread and is
 * not cleared by success here, so it means something only right after a failed call.
 */
#include "platform/socket_errors.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "rtl/sysutils.h"

namespace vrn {

namespace {

struct TErrnoMap {
  int Errno;
  int Winsock;
};

// The one errno table. EBADF reads as "not a socket": that is what Winsock reports for a socket
// handle that was closed, and what callers test for. EPIPE is a send to a reset peer.
constexpr TErrnoMap kErrnoMap[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
};

thread_local int tLastSocketError = 0;

}  // namespace

int ErrnoToWinsockError(int AErrno) {
  if (AErrno == 0) return 0;
  // Covers a platform where EWOULDBLOCK differs from EAGAIN; on Linux they are equal and the table
  // would give the same answer.
  if (AErrno == EWOULDBLOCK) return WSAEWOULDBLOCK;
  for (const TErrnoMap& m : kErrnoMap)
    if (m.Errno == AErrno) return m.Winsock;
  // An errno outside the table passes through unchanged, and WinsockSystemErrorText later hands
  // such a code to SysErrorMessage as it is.
  return AErrno;
}

int ResolverErrorToWinsockError(int AEaiCode) {
  switch (AEaiCode) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    // No address of the asked family for the name: for the caller the host is not found.
    case EAI_ADDRFAMILY:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM:
      // The real cause is in errno, so the translation must run before another call can change it.
      return ErrnoToWinsockError(errno);
    default:
      return WSANO_RECOVERY;
  }
}

int HostErrorToWinsockError(int AHErrno) {
  switch (AHErrno) {
    case 0:
      return 0;
    case HOST_NOT_FOUND:
      return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
      return WSATRY_AGAIN;
    case NO_RECOVERY:
      return WSANO_RECOVERY;
    case NO_DATA:
      return WSANO_DATA;
    // Other values, such as the negative NETDB_INTERNAL, count as a failure that cannot be
    // recovered from.
    default:
      return WSANO_RECOVERY;
  }
}

int LastSocketError() { return tLastSocketError; }

void SetLastSocketError(int ACode) { tLastSocketError = ACode; }

// Meant for use as "return FailWithErrno();" directly after a failed system call, while errno
// still holds its reason; the -1 is the usual socket failure result.
int FailWithErrno() {
  tLastSocketError = ErrnoToWinsockError(errno);
  return -1;
}

int FailWith(int ACode) {
  tLastSocketError = ACode;
  return -1;
}

// Codes without an errno counterpart get their text first. The rest are searched backwards in
// kErrnoMap, where the first row wins, so the table's order matters: WSAECONNRESET reads as
// ECONNRESET and not as EPIPE, which maps to the same code further down.
std::string WinsockSystemErrorText(int ACode) {
  switch (ACode) {
    case WSANOTINITIALISED:
      return "The socket library has not been started (WSAStartup was not called or failed).";
    case WSAVERNOTSUPPORTED:
      return "The requested socket library version is not supported.";
    case WSATYPE_NOT_FOUND:
      return "The specified class was not found.";
    case WSAHOST_NOT_FOUND:
      return gai_strerror(EAI_NONAME);
    case WSATRY_AGAIN:
      return gai_strerror(EAI_AGAIN);
    case WSANO_RECOVERY:
      return gai_strerror(EAI_FAIL);
    case WSANO_DATA:
      return "The requested name is valid, but no data of the requested type was found.";
    default:
      break;
  }
  // The Winsock codes of the table read as their errno's text.
  for (const TErrnoMap& m : kErrnoMap)
    if (m.Winsock == ACode) return SysErrorMessage(static_cast<uint32_t>(m.Errno));
  return SysErrorMessage(static_cast<uint32_t>(ACode));
}

}  // namespace vrn
