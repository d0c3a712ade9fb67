// Our WS2_32.DLL's resolver exports: GetAddrInfoW/GetNameInfoW/FreeAddrInfoW over
// getaddrinfo/getnameinfo (converting international names to their ASCII form first, as the
// Windows resolver does), and the classic host and service lookups.
#include <arpa/inet.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket_errors.h"
#include "platform/winsock_internal.h"

namespace vrn::ws2impl {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would compare as negative numbers and
// pass for ASCII.
bool IsAscii(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

// The ASCII (punycode) form of a host name; false when the name is no valid international name.
bool AsciiHostName(const char* AName, std::string& VOut) {
  // ASCII names, numeric addresses among them, skip libidn2 and go to the resolver unchanged.
  if (IsAscii(AName)) {
    VOut = AName;
    return true;
  }
  char* out = nullptr;
  if (idn2_to_ascii_8z(AName, &out, IDN2_NONTRANSITIONAL) != IDN2_OK) return false;
  VOut = out;
  idn2_free(out);
  return true;
}

// The entry, its address and its canonical name are separate blocks from calloc and strdup, hence
// free for each; a null CanonName is fine for free.
void FreeEntry(TAddrInfoW* AEntry) {
  std::free(AEntry->CanonName);
  std::free(AEntry->Addr);
  std::free(AEntry);
}

}  // namespace

// Returns 0 or a Winsock code directly, without setting the last socket error itself. *VResult is
// cleared first, so it is null after any later failure. The system's list is copied into entries
// of our own, which the caller releases with FreeAddrInfoW and not with freeaddrinfo.
int GetAddrInfoW(const char* ANodeName, const char* AServiceName, const TAddrInfoW* AHints, TAddrInfoW** VResult) {
  if (!VResult) return WSAEFAULT;
  *VResult = nullptr;
  addrinfo hints{};
  if (AHints) {
    if (AHints->Flags & ~(Id_AI_PASSIVE | Id_AI_CANONNAME | Id_AI_NUMERICHOST)) return WSAEINVAL;
    int family = LinuxFamily(AHints->Family);
    if (family < 0) return WSAEAFNOSUPPORT;
    hints.ai_flags = AHints->Flags;  // the three flags have the same values on Linux
    hints.ai_family = family;
    hints.ai_socktype = AHints->SockType;
    hints.ai_protocol = AHints->Protocol;
  }
  std::string node;
  if (ANodeName && !AsciiHostName(ANodeName, node)) return WSAHOST_NOT_FOUND;
  addrinfo* list = nullptr;
  // Without AHints a null pointer goes through and not the zeroed hints, because glibc applies
  // default flags of its own for null hints. The error is translated at once, as EAI_SYSTEM makes
  // the translation read errno.
  int r = ::getaddrinfo(ANodeName ? node.c_str() : nullptr, AServiceName, AHints ? &hints : nullptr, &list);
  if (r != 0) return ResolverErrorToWinsockError(r);
  TAddrInfoW* head = nullptr;
  // tail points at the link to fill next, first head and then the Next of the last entry. This
  // keeps the resolver's order, and calloc leaves the final Next null.
  TAddrInfoW** tail = &head;
  for (addrinfo* a = list; a; a = a->ai_next) {
    int len = WindowsAddrLen(a->ai_addr);
    if (len == 0) continue;  // a family the transport does not know
    auto* e = static_cast<TAddrInfoW*>(std::calloc(1, sizeof(TAddrInfoW)));
    auto* addr = static_cast<TSockAddr*>(std::calloc(1, sizeof(TSockAddrStorage)));
    if (!e || !addr) {
      // One of the two allocations may have succeeded, so both are freed here; the entries already
      // linked go through FreeAddrInfoW.
      std::free(e);
      std::free(addr);
      FreeAddrInfoW(head);
      ::freeaddrinfo(list);
      return WSA_NOT_ENOUGH_MEMORY;
    }
    FromLinuxAddr(a->ai_addr, addr, &len);
    e->Flags = a->ai_flags & (Id_AI_PASSIVE | Id_AI_CANONNAME | Id_AI_NUMERICHOST);
    e->Family = WindowsFamily(a->ai_family);
    e->SockType = a->ai_socktype;
    e->Protocol = a->ai_protocol;
    e->AddrLen = static_cast<size_t>(len);
    e->Addr = addr;
    e->CanonName = a->ai_canonname ? strdup(a->ai_canonname) : nullptr;
    *tail = e;
    tail = &e->Next;
  }
  ::freeaddrinfo(list);
  // The lookup succeeded, but every address was of a family skipped above.
  if (!head) return WSANO_DATA;
  *VResult = head;
  return 0;
}

void FreeAddrInfoW(TAddrInfoW* AInfo) {
  while (AInfo) {
    TAddrInfoW* next = AInfo->Next;
    FreeEntry(AInfo);
    AInfo = next;
  }
}

int GetNameInfoW(const TSockAddr* AAddr, int AAddrLen, char* VHost, uint32_t AHostLen, char* VServ,
                 uint32_t AServLen, int AFlags) {
  sockaddr_storage sa;
  socklen_t len;
  if (!ToLinuxAddr(AAddr, AAddrLen, sa, len)) return LastSocketError();
  // The flags are translated one by one, and bits other than these five are dropped.
  int flags = 0;
  if (AFlags & Id_NI_NOFQDN) flags |= NI_NOFQDN;
  if (AFlags & Id_NI_NUMERICHOST) flags |= NI_NUMERICHOST;
  if (AFlags & Id_NI_NAMEREQD) flags |= NI_NAMEREQD;
  if (AFlags & Id_NI_NUMERICSERV) flags |= NI_NUMERICSERV;
  if (AFlags & Id_NI_DGRAM) flags |= NI_DGRAM;
  // A null output buffer is passed with length 0, which tells getnameinfo that this part is not
  // wanted.
  int r = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, VHost, VHost ? AHostLen : 0, VServ,
                        VServ ? AServLen : 0, flags);
  return r == 0 ? 0 : ResolverErrorToWinsockError(r);
}

// ---------------------------------------------------------------------------------------------
// Classic lookups. Their records live in the calling thread's storage until its next call.
// ---------------------------------------------------------------------------------------------

namespace {

// Out is the Windows-shaped record handed to the caller, and its pointers lead to data that the
// system call placed in Buf. Each lookup function has its own store per thread, so GetHostByAddr
// does not overwrite what GetHostByName returned.
struct THostStore {
  hostent He;
  THostEnt Out;
  std::vector<char> Buf = std::vector<char>(8192);
};

// ERANGE means that Buf was too small for the answer; it is reported as WSAENOBUFS and not retried
// with a larger one. When the resolver left AHErr at 0, HOST_NOT_FOUND stands in, because 0 would
// translate to "no error" beside a null result.
THostEnt* HostResult(THostStore& AStore, int ARet, hostent* AResult, int AHErr) {
  if (ARet != 0 || !AResult) {
    SetLastSocketError(ARet == ERANGE ? WSAENOBUFS : HostErrorToWinsockError(AHErr ? AHErr : HOST_NOT_FOUND));
    return nullptr;
  }
  AStore.Out.Name = AResult->h_name;
  AStore.Out.Aliases = AResult->h_aliases;
  AStore.Out.AddrType = static_cast<int16_t>(WindowsFamily(AResult->h_addrtype));
  AStore.Out.Length = static_cast<int16_t>(AResult->h_length);
  AStore.Out.AddrList = AResult->h_addr_list;
  return &AStore.Out;
}

struct TServStore {
  servent Se;
  TServEnt Out;
  char Buf[4096];
};

// The caller drops the system call's return code, so a failure of any kind reads as WSANO_DATA
// here.
TServEnt* ServResult(TServStore& AStore, servent* AResult) {
  if (!AResult) {
    SetLastSocketError(WSANO_DATA);
    return nullptr;
  }
  AStore.Out.Name = AResult->s_name;
  AStore.Out.Aliases = AResult->s_aliases;
  // The port stays in network order and the cast keeps its 16 bits, though the number may turn
  // negative: 443 on a little-endian machine is 0xBB01, which reads as -17663.
  AStore.Out.Port = static_cast<int16_t>(AResult->s_port);
  AStore.Out.Proto = AResult->s_proto;
  return &AStore.Out;
}

}  // namespace

THostEnt* GetHostByName(const char* AName) {
  thread_local THostStore store;
  if (!AName) {
    SetLastSocketError(WSAEFAULT);
    return nullptr;
  }
  hostent* result = nullptr;
  int herr = 0;
  int r = ::gethostbyname_r(AName, &store.He, store.Buf.data(), store.Buf.size(), &result, &herr);
  return HostResult(store, r, result, herr);
}

THostEnt* GetHostByAddr(const char* AAddr, int ALen, int AType) {
  thread_local THostStore store;
  if (!AAddr) {
    SetLastSocketError(WSAEFAULT);
    return nullptr;
  }
  int family = LinuxFamily(AType);
  // An unspecified family is refused too, since a reverse lookup has to know how to read the
  // address bytes.
  if (family != AF_INET && family != AF_INET6) {
    SetLastSocketError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  hostent* result = nullptr;
  int herr = 0;
  int r = ::gethostbyaddr_r(AAddr, static_cast<socklen_t>(ALen), family, &store.He, store.Buf.data(),
                            store.Buf.size(), &result, &herr);
  return HostResult(store, r, result, herr);
}

TServEnt* GetServByName(const char* AName, const char* AProto) {
  thread_local TServStore store;
  if (!AName) {
    SetLastSocketError(WSAEFAULT);
    return nullptr;
  }
  servent* result = nullptr;
  ::getservbyname_r(AName, AProto, &store.Se, store.Buf, sizeof(store.Buf), &result);
  return ServResult(store, result);
}

// APort is expected in network order, as getservbyport_r takes it. A null AProto matches any
// protocol.
TServEnt* GetServByPort(int APort, const char* AProto) {
  thread_local TServStore store;
  servent* result = nullptr;
  ::getservbyport_r(APort, AProto, &store.Se, store.Buf, sizeof(store.Buf), &result);
  return ServResult(store, result);
}

}  // namespace vrn::ws2impl
