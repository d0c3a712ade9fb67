// Winsock error numbers of the socket layer and the calling thread's last socket error.
// Every failure of a socket, resolver or IP Helper call of this layer is reported as the Winsock
// code the transport tests for; the one errno and resolver mapping lives here.
#pragma once

#include <string>

namespace vrn {

enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAENOTEMPTY = 10066,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSATYPE_NOT_FOUND = 10109,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
  WSA_NOT_ENOUGH_MEMORY = 8,
};

// Windows system error codes that the IP Helper and library stand-ins return.
enum : unsigned {
  ERROR_SUCCESS = 0,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_BUFFER_OVERFLOW = 111,
  ERROR_NO_DATA = 232,
};

// The Winsock code for an errno value. Unknown values pass through unchanged, so they still
// read as an error and keep their system text.
int ErrnoToWinsockError(int AErrno);
// The Winsock code for a getaddrinfo/getnameinfo result (EAI_*); EAI_SYSTEM maps errno.
int ResolverErrorToWinsockError(int AEaiCode);
// The Winsock code for a gethostbyname_r h_errno value.
int HostErrorToWinsockError(int AHErrno);

// The calling thread's last socket error (what WSAGetLastError reports).
int LastSocketError();
void SetLastSocketError(int ACode);
// Sets the last socket error from errno and returns -1, for the usual failure return.
int FailWithErrno();
int FailWith(int ACode);

// The operating system's text for a Winsock code, as the platform would word it; codes outside
// the Winsock ranges are errno values and get the C library's text.
std::string WinsockSystemErrorText(int ACode);

}  // namespace vrn
