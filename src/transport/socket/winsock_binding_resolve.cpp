// Name resolution, IDN and IP Helper bindings, and the IPv4-only resolver emulation.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/socket_errors.h"
#include "transport/core/global.h"
#include "transport/socket/winsock_binding.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Name resolution bindings
// ---------------------------------------------------------------------------------------------

namespace {

// The three resolver pointers are set together, native or emulated, because a result list must be
// freed by the counterpart of the function that allocated it. Null means LoadNameResolution has
// not run.
std::atomic<ws2fn::GetAddrInfoW*> gGetAddrInfo{nullptr};
std::atomic<ws2fn::GetNameInfoW*> gGetNameInfo{nullptr};
std::atomic<ws2fn::FreeAddrInfoW*> gFreeAddrInfo{nullptr};
// Set only when WS2_32.DLL lacks GetAddrInfoW; UnloadNameResolution releases it.
std::atomic<HMODULE> gWship6Library{nullptr};

// Unlike TWinsockBinding, this never looks an export up on demand: the choice of library belongs
// to LoadNameResolution, so an empty pointer is an error here.
template <class F>
F* Bound(std::atomic<F*>& ABinding, const char* AName) {
  F* f = ABinding.load(std::memory_order_acquire);
  if (!f) throw EIdWinsockStubError(WSANOTINITIALISED, RSWinsockCallError, {AName});
  return f;
}

}  // namespace

namespace winsock {
int GetAddrInfo(const char* ANodeName, const char* AServiceName, const TAddrInfoW* AHints, TAddrInfoW** VResult) {
  return Bound(gGetAddrInfo, "GetAddrInfoW")(ANodeName, AServiceName, AHints, VResult);
}
int GetNameInfo(const TSockAddr* AAddr, int AAddrLen, char* VHost, uint32_t AHostLen, char* VServ,
                uint32_t AServLen, int AFlags) {
  return Bound(gGetNameInfo, "GetNameInfoW")(AAddr, AAddrLen, VHost, AHostLen, VServ, AServLen, AFlags);
}
void FreeAddrInfo(TAddrInfoW* AInfo) { Bound(gFreeAddrInfo, "FreeAddrInfoW")(AInfo); }
}  // namespace winsock

// Chooses one provider for all three functions. An exception from LoadWinsockLibrary passes
// through to the caller.
void LoadNameResolution() {
  if (!WinsockLibraryLoaded()) LoadWinsockLibrary();
  HMODULE lib = WinsockLibraryHandle();
  if (!GetLayerProc(lib, "GetAddrInfoW")) {
    HMODULE wship6 = LoadLayerLibrary("Wship6.dll");  // a missing library is no error
    gWship6Library.store(wship6);
    lib = wship6;
  }
  auto* getAddrInfo = reinterpret_cast<ws2fn::GetAddrInfoW*>(GetLayerProc(lib, "GetAddrInfoW"));
  auto* getNameInfo = reinterpret_cast<ws2fn::GetNameInfoW*>(GetLayerProc(lib, "GetNameInfoW"));
  auto* freeAddrInfo = reinterpret_cast<ws2fn::FreeAddrInfoW*>(GetLayerProc(lib, "FreeAddrInfoW"));
  // All three must come from the same library; a partial set is dropped in favour of the
  // emulation.
  if (getAddrInfo && getNameInfo && freeAddrInfo) {
    gGetAddrInfo.store(getAddrInfo);
    gGetNameInfo.store(getNameInfo);
    gFreeAddrInfo.store(freeAddrInfo);
    return;
  }
  // Releases a Wship6.dll that proved incomplete. It has to precede the stores below, since it
  // also clears the three pointers.
  UnloadNameResolution();
  gGetAddrInfo.store(&EmulatedGetAddrInfo);
  gGetNameInfo.store(&EmulatedGetNameInfo);
  gFreeAddrInfo.store(&EmulatedFreeAddrInfo);
}

void UnloadNameResolution() {
  // The exchange takes the handle out in one step, so a repeated call finds null and does not
  // release the library twice.
  if (HMODULE wship6 = gWship6Library.exchange(nullptr)) FreeLayerLibrary(wship6);
  gGetAddrInfo.store(nullptr);
  gGetNameInfo.store(nullptr);
  gFreeAddrInfo.store(nullptr);
}

// Testing one pointer is enough, because the emulated functions are stored as a set.
bool NameResolutionEmulated() { return gGetAddrInfo.load() == &EmulatedGetAddrInfo; }

int AddrInfoErrorToSocketError(int AError) {
  switch (AError) {
    // "Address family of the name not supported": no address of the asked family exists for
    // the name, which the caller sees as an unknown host (never as a code 0 "error").
    case 1:
      return WSAHOST_NOT_FOUND;
    case 2:
      return WSATRY_AGAIN;
    case 3:
      return WSAEINVAL;
    case 4:
      return WSANO_RECOVERY;
    case 5:
      return WSAEAFNOSUPPORT;
    case 6:
      return WSA_NOT_ENOUGH_MEMORY;
    case 7:
      return WSANO_DATA;
    case 8:
      return WSAHOST_NOT_FOUND;
    case 9:
      return WSATYPE_NOT_FOUND;
    case 10:
      return WSAESOCKTNOSUPPORT;
    case 11:
      // Raises instead of returning, so control does not run on into the default branch.
      RaiseLastOSError();
    default:
      return AError;
  }
}

// ---------------------------------------------------------------------------------------------
// The IPv4-only emulation
// ---------------------------------------------------------------------------------------------

namespace {

// Counts the terminating zero, so names are cut to 1024 characters.
constexpr size_t kNameBufferSize = 1025;

// A zeroed entry with its own IPv4 address; nullptr when memory runs out.
TAddrInfoW* NewEntry(int ASockType, int AProtocol, Word APort, uint32_t AAddr) {
  // Entry and address are separate blocks because EmulatedFreeAddrInfo frees them separately.
  // Zeroed memory also leaves Next and CanonName null, which the list code and the release rely
  // on.
  auto* e = static_cast<TAddrInfoW*>(std::calloc(1, sizeof(TAddrInfoW)));
  auto* a = static_cast<TSockAddrIn*>(std::calloc(1, sizeof(TSockAddrIn)));
  // Freeing null does nothing, so one branch covers either allocation failing.
  if (!e || !a) {
    std::free(e);
    std::free(a);
    return nullptr;
  }
  a->Family = Id_AF_INET;
  // Port and address arrive in network byte order and are stored unchanged.
  a->Port = APort;
  std::memcpy(a->Addr, &AAddr, 4);
  e->Family = Id_AF_INET;
  e->SockType = ASockType;
  e->Protocol = AProtocol;
  e->AddrLen = sizeof(TSockAddrIn);
  e->Addr = reinterpret_cast<TSockAddr*>(a);
  return e;
}

// Digits only: "80" is a number, while "", "+80" and " 80" are treated as service names.
bool IsDecimal(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// An IPv4 literal for the emulation: exactly three dots and accepted by inet_addr.
bool DottedLiteral(const char* ANode, uint32_t& VAddr) {
  // inet_addr also accepts short forms such as "127.1"; the dot count keeps those out, so they are
  // handled as host names.
  int dots = 0;
  for (const char* p = ANode; *p; ++p) dots += *p == '.';
  if (dots != 3) return false;
  VAddr = winsock::inet_addr(ANode);
  return VAddr != 0xFFFFFFFFu;
}

// Keeps "try again" and "no recovery" distinct, since they tell a caller whether a retry can help;
// other codes become "host not found".
int MapHostError(int ACode) {
  return ACode == WSATRY_AGAIN || ACode == WSANO_RECOVERY ? ACode : WSAHOST_NOT_FOUND;
}

// Builds the result in order without walking it: Tail points at the link the next entry goes into,
// which is Head while the list is empty. Because Tail can point into the object itself, pass the
// list by reference and do not copy it.
struct TEntryList {
  TAddrInfoW* Head = nullptr;
  TAddrInfoW** Tail = &Head;
  // Takes ownership of the entry. A null entry means NewEntry ran out of memory; the list is then
  // unchanged and false is returned.
  bool Append(TAddrInfoW* AEntry) {
    if (!AEntry) return false;
    *Tail = AEntry;
    Tail = &AEntry->Next;
    return true;
  }
  void Free() {
    EmulatedFreeAddrInfo(Head);
    Head = nullptr;
  }
};

// Step 6: the host lookup. Appends one entry per IPv4 address; VAlias receives the last alias.
int LookupNode(const char* ANode, int ASockType, int AProtocol, Word APort, TEntryList& VList, std::string& VAlias) {
  std::string name(ANode, std::min(std::strlen(ANode), kNameBufferSize - 1));
  std::string alias;
  for (int round = 1;; ++round) {
    THostEnt* he = winsock::gethostbyname(ANode);
    // The error is read at once, before another Winsock call can replace it.
    if (!he) return MapHostError(winsock::WSAGetLastError());
    // The host entry lives in storage owned by Winsock that a later lookup reuses, so the name and
    // addresses are copied out.
    alias.assign(he->Name ? he->Name : "");
    if (alias.size() > kNameBufferSize - 1) alias.resize(kNameBufferSize - 1);
    if (he->AddrType == Id_AF_INET && he->Length == 4) {
      for (char** a = he->AddrList; a && *a; ++a) {
        uint32_t addr;
        // Copied bytewise because a char pointer promises no alignment for a 32-bit read.
        std::memcpy(&addr, *a, 4);
        // On failure the entries added so far stay in VList for the caller to free.
        if (!VList.Append(NewEntry(ASockType, AProtocol, APort, addr))) return WSA_NOT_ENOUGH_MEMORY;
      }
      VAlias = alias;
      return 0;
    }
    if (alias.empty() || alias == name || round == 16) return WSANO_RECOVERY;
    std::swap(name, alias);
  }
}

}  // namespace

int EmulatedGetAddrInfo(const char* ANodeName, const char* AServiceName, const TAddrInfoW* AHints,
                        TAddrInfoW** VResult) {
  if (!VResult) return WSAEFAULT;
  *VResult = nullptr;
  if (!ANodeName && !AServiceName) return WSAHOST_NOT_FOUND;
  int flags = 0, sockType = 0, protocol = 0;
  if (AHints) {
    // Hints may carry only flags, family, socket type and protocol; the remaining fields must be
    // zero or null.
    if (AHints->AddrLen != 0 || AHints->CanonName || AHints->Addr || AHints->Next) return WSANO_RECOVERY;
    flags = AHints->Flags;
    if ((flags & Id_AI_CANONNAME) && !ANodeName) return WSAEINVAL;
    if (AHints->Family != Id_AF_UNSPEC && AHints->Family != Id_AF_INET) return WSAEAFNOSUPPORT;
    sockType = AHints->SockType;
    // Accepts 0 for unspecified and 1 to 3 for stream, datagram and raw.
    if (sockType < 0 || sockType > 3) return WSAESOCKTNOSUPPORT;
    protocol = AHints->Protocol;
  }

  // Step 3: the service.
  Word port = 0, udpPort = 0;
  bool clone = false;
  if (AServiceName) {
    if (IsDecimal(AServiceName)) {
      port = winsock::htons(static_cast<Word>(std::strtoul(AServiceName, nullptr, 10)));
      udpPort = port;
      // A bare number belongs to no particular protocol, so an unspecified type yields both stream
      // and datagram entries.
      if (sockType == 0) {
        sockType = Id_SOCK_STREAM;
        clone = true;
      }
    } else {
      Word tcpPort = 0;
      // The service entry already holds its port in network byte order, so no htons is applied.
      // The UDP port is kept apart because it may differ from the TCP one and the twins need it.
      if (sockType == 0 || sockType == Id_SOCK_DGRAM)
        if (TServEnt* se = winsock::getservbyname(AServiceName, "udp")) udpPort = static_cast<Word>(se->Port);
      if (sockType == 0 || sockType == Id_SOCK_STREAM)
        if (TServEnt* se = winsock::getservbyname(AServiceName, "tcp")) tcpPort = static_cast<Word>(se->Port);
      // TCP wins when both are known. With only a UDP port and no requested type, the entries are
      // datagram ones and no twins follow.
      port = tcpPort ? tcpPort : udpPort;
      // With a requested type the service is unknown for that type; without one it is unknown
      // altogether, hence two codes.
      if (port == 0) return sockType != 0 ? WSATYPE_NOT_FOUND : WSAHOST_NOT_FOUND;
      if (sockType == 0) {
        sockType = tcpPort ? Id_SOCK_STREAM : Id_SOCK_DGRAM;
        clone = tcpPort && udpPort;
      }
    }
  }
  // Reached with type 0 only when no service was given; such a result has stream entries and no
  // twins.
  if (sockType == 0) sockType = Id_SOCK_STREAM;

  TEntryList list;
  uint32_t addr = 0;
  std::string canon;
  if (!ANodeName || DottedLiteral(ANodeName, addr)) {
    // Step 4: no node (any or loopback address) or a literal.
    if (!ANodeName) addr = winsock::htonl((flags & Id_AI_PASSIVE) ? 0 : 0x7F000001u);
    TAddrInfoW* e = NewEntry(sockType, protocol, port, addr);
    if (!list.Append(e)) return WSA_NOT_ENOUGH_MEMORY;
    if (ANodeName) {
      e->Flags |= Id_AI_NUMERICHOST;
      // A literal is its own canonical name, written back in inet_ntoa's form.
      if (flags & Id_AI_CANONNAME) canon = winsock::inet_ntoa(addr);
    }
  } else if (flags & Id_AI_NUMERICHOST) {
    return WSAHOST_NOT_FOUND;  // step 5
  } else {
    int r = LookupNode(ANodeName, sockType, protocol, port, list, canon);
    if (r != 0) {
      // The lookup can fail after adding some entries, so the partial list is released here.
      list.Free();
      return r;
    }
  }

  // Only the first entry carries the canonical name. It is a strdup copy because
  // EmulatedFreeAddrInfo releases it with free, and it is set before the twins are made, so they
  // have none.
  if ((flags & Id_AI_CANONNAME) && list.Head) {
    list.Head->CanonName = strdup(canon.c_str());
    if (!list.Head->CanonName) {
      list.Free();
      return WSA_NOT_ENOUGH_MEMORY;
    }
  }
  // Step 7: a datagram twin behind each entry.
  if (clone)
    for (TAddrInfoW* e = list.Head; e; e = e->Next) {
      uint32_t a;
      std::memcpy(&a, reinterpret_cast<TSockAddrIn*>(e->Addr)->Addr, 4);
      TAddrInfoW* twin = NewEntry(Id_SOCK_DGRAM, e->Protocol, udpPort, a);
      if (!twin) {
        list.Free();
        return WSA_NOT_ENOUGH_MEMORY;
      }
      twin->Next = e->Next;
      e->Next = twin;
      // Steps onto the twin so that the loop moves on to the next original entry; otherwise it
      // would clone its own twins without end. A, B becomes A, A', B, B'.
      e = twin;
    }
  *VResult = list.Head;
  return 0;
}

// Releases a whole list, and accepts null. Every block must come from the C allocator, as NewEntry
// and strdup provide.
void EmulatedFreeAddrInfo(TAddrInfoW* AInfo) {
  while (AInfo) {
    // Read before the entry that holds it is freed.
    TAddrInfoW* next = AInfo->Next;
    std::free(AInfo->CanonName);
    std::free(AInfo->Addr);
    std::free(AInfo);
    AInfo = next;
  }
}

namespace {
// Copies a result text into a caller buffer; 11003 when it does not fit with its zero.
int PutText(const std::string& AText, char* VBuf, uint32_t ALen) {
  // The zero needs a place too: "mail" needs 5 bytes, and a 4-byte buffer is refused.
  if (AText.size() >= ALen) return WSANO_RECOVERY;
  std::memcpy(VBuf, AText.c_str(), AText.size() + 1);
  return 0;
}
}  // namespace

// Writes the service first and the host second, so an error from the host part can leave VServ
// already filled. A null or zero-length buffer means that part is not wanted, and at least one
// must be.
int EmulatedGetNameInfo(const TSockAddr* AAddr, int AAddrLen, char* VHost, uint32_t AHostLen, char* VServ,
                        uint32_t AServLen, int AFlags) {
  // The length is checked before any field of the address is read.
  if (!AAddr || AAddrLen < static_cast<int>(sizeof(TSockAddrIn))) return WSANO_RECOVERY;
  if (AAddr->Family != Id_AF_INET) return WSAEAFNOSUPPORT;
  bool hasHost = VHost && AHostLen > 0;
  bool hasServ = VServ && AServLen > 0;
  if (!hasHost && !hasServ) return WSAHOST_NOT_FOUND;
  if ((AFlags & Id_NI_NUMERICHOST) && (AFlags & Id_NI_NAMEREQD)) return WSAEINVAL;
  const auto* in = reinterpret_cast<const TSockAddrIn*>(AAddr);
  if (hasServ) {
    // The decimal text is the default; it stays when a numeric service is asked for or the lookup
    // finds nothing. getservbyport takes the port in network byte order, so only this text needs
    // ntohs.
    std::string serv = IntToStr(winsock::ntohs(in->Port));
    if (!(AFlags & Id_NI_NUMERICSERV))
      if (TServEnt* se = winsock::getservbyport(in->Port, (AFlags & Id_NI_DGRAM) ? "udp" : nullptr))
        serv = se->Name;
    if (int r = PutText(serv, VServ, AServLen)) return r;
  }
  if (hasHost) {
    uint32_t addr;
    std::memcpy(&addr, in->Addr, 4);
    std::string host;
    if (AFlags & Id_NI_NUMERICHOST) {
      host = winsock::inet_ntoa(addr);
    } else if (THostEnt* he = winsock::gethostbyaddr(reinterpret_cast<const char*>(in->Addr), 4, Id_AF_INET)) {
      host = he->Name ? he->Name : "";
      // Cuts at the first dot, so "host.lan" becomes "host"; without a dot, find returns npos and
      // the whole name stays.
      if (AFlags & Id_NI_NOFQDN) host = host.substr(0, host.find('.'));
    } else if (AFlags & Id_NI_NAMEREQD) {
      // The caller insisted on a name, so a failed lookup is an error here, while the branch below
      // falls back to the numeric address.
      return MapHostError(winsock::WSAGetLastError());
    } else {
      host = winsock::inet_ntoa(addr);
    }
    if (int r = PutText(host, VHost, AHostLen)) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// IDN
// ---------------------------------------------------------------------------------------------

namespace {
std::atomic<HMODULE> gIdnDLLibrary{nullptr};
std::atomic<HMODULE> gNormalizLibrary{nullptr};
std::atomic<normalizfn::IdnToAscii*> gIdnToAscii{nullptr};
std::atomic<normalizfn::IdnToUnicode*> gIdnToUnicode{nullptr};
}  // namespace

void LoadIDNLibraries() {
  // Each library is guarded by its own handle: one already loaded is not loaded again, and one
  // that was missing is tried again on the next call.
  if (!gIdnDLLibrary.load()) gIdnDLLibrary.store(LoadLayerLibrary("IdnDL.dll"));
  if (!gNormalizLibrary.load()) {
    HMODULE lib = LoadLayerLibrary("Normaliz.dll");
    gNormalizLibrary.store(lib);
    if (lib) {
      gIdnToAscii.store(reinterpret_cast<normalizfn::IdnToAscii*>(GetLayerProc(lib, "IdnToAscii")));
      gIdnToUnicode.store(reinterpret_cast<normalizfn::IdnToUnicode*>(GetLayerProc(lib, "IdnToUnicode")));
    }
  }
}

void UnloadIDNLibraries() {
  if (HMODULE lib = gIdnDLLibrary.exchange(nullptr)) FreeLayerLibrary(lib);
  if (HMODULE lib = gNormalizLibrary.exchange(nullptr)) FreeLayerLibrary(lib);
  gIdnToAscii.store(nullptr);
  gIdnToUnicode.store(nullptr);
}

bool IDNConversionAvailable() {
  return !WindowsVersionAtLeast(6, 2) && gIdnToAscii.load() && gIdnToUnicode.load();
}

// Calls the converter twice: with no buffer it returns the length needed, then it fills a buffer
// of that size. The input length is passed explicitly, so no terminating zero is counted in the
// result.
std::string HostNameToPunycode(const std::string& AHostName) {
  normalizfn::IdnToAscii* toAscii = gIdnToAscii.load();
  if (!toAscii) return "";
  int len = toAscii(0, AHostName.c_str(), static_cast<int>(AHostName.size()), nullptr, 0);
  if (len == 0) RaiseLastOSError();
  std::string out(static_cast<size_t>(len), '\0');
  len = toAscii(0, AHostName.c_str(), static_cast<int>(AHostName.size()), out.data(), len);
  if (len == 0) RaiseLastOSError();
  // Trims to the length the second call reports.
  out.resize(static_cast<size_t>(len));
  return out;
}

// ---------------------------------------------------------------------------------------------
// IP Helper
// ---------------------------------------------------------------------------------------------

namespace {

std::atomic<HMODULE> gIpHelperLibrary{nullptr};

// The fallbacks below share their exports' signatures, so a binding can call either through one
// pointer. The size is zeroed so that a caller sizing its buffer from the first call does not use
// a stale value.
uint32_t FallbackGetIpAddrTable(void*, uint32_t* VSize, int32_t) {
  if (VSize) *VSize = 0;
  return ERROR_NOT_SUPPORTED;
}
uint32_t FallbackGetUniDirectionalAdapterInfo(void*, uint32_t* VSize) {
  if (VSize) *VSize = 0;
  return ERROR_NOT_SUPPORTED;
}
uint32_t FallbackGetAdaptersInfo(TIpAdapterInfo*, uint32_t* VSize) {
  if (VSize) *VSize = 0;
  return ERROR_NOT_SUPPORTED;
}
uint32_t FallbackGetAdaptersAddresses(uint32_t, uint32_t, void*, TIpAdapterAddresses*, uint32_t* VSize) {
  if (VSize) *VSize = 0;
  return ERROR_NOT_SUPPORTED;
}
// Separates a bad argument from a missing function: length 24 gives "not supported", length 33
// "invalid parameter". Either way the mask is set to all ones.
uint32_t FallbackConvertLengthToIpv4Mask(uint32_t AMaskLength, uint32_t* VMask) {
  if (VMask) *VMask = 0xFFFFFFFFu;
  return AMaskLength <= 32 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
}

}  // namespace

namespace iphlp {
TIpHelperBinding<iphlpfn::GetIpAddrTable> GetIpAddrTable{"GetIpAddrTable", &FallbackGetIpAddrTable};
TIpHelperBinding<iphlpfn::GetUniDirectionalAdapterInfo> GetUniDirectionalAdapterInfo{
    "GetUniDirectionalAdapterInfo", &FallbackGetUniDirectionalAdapterInfo};
TIpHelperBinding<iphlpfn::GetAdaptersInfo> GetAdaptersInfo{"GetAdaptersInfo", &FallbackGetAdaptersInfo};
TIpHelperBinding<iphlpfn::GetAdaptersAddresses> GetAdaptersAddresses{"GetAdaptersAddresses",
                                                                     &FallbackGetAdaptersAddresses};
TIpHelperBinding<iphlpfn::ConvertLengthToIpv4Mask> ConvertLengthToIpv4Mask{"ConvertLengthToIpv4Mask",
                                                                           &FallbackConvertLengthToIpv4Mask};
}  // namespace iphlp

HMODULE IPHelperLibraryHandle() { return gIpHelperLibrary.load(); }

// A fallback is stored like a real address, so a binding that has settled on one looks for the
// export again only after a reset.
void ResetIPHelperBindings() {
  iphlp::GetIpAddrTable.Reset();
  iphlp::GetUniDirectionalAdapterInfo.Reset();
  iphlp::GetAdaptersInfo.Reset();
  iphlp::GetAdaptersAddresses.Reset();
  iphlp::ConvertLengthToIpv4Mask.Reset();
}

// Has to run before the first call through iphlp: a binding called earlier has stored its
// fallback, and loading alone does not replace it.
void LoadIPHelperLibrary() {
  if (!gIpHelperLibrary.load()) gIpHelperLibrary.store(LoadLayerLibrary("iphlpapi.dll"));
}

void UnloadIPHelperLibrary() {
  if (HMODULE lib = gIpHelperLibrary.exchange(nullptr)) FreeLayerLibrary(lib);
  // Drops addresses that pointed into the released module; later calls then bind the fallbacks
  // until the library is loaded and the bindings are reset again.
  ResetIPHelperBindings();
}

}  // namespace vrn
