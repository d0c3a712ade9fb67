/*
 * Carries out the raw socket calls, name lookups and local address queries behind the stack, and
 * keeps handle lists that can be waited on. Outgoing addresses are packed by BuildSockAddr into a
 * zeroed storage block and incoming ones unpacked by ReadSockAddr, so ports and address bytes
 * change byte order at that border. Create must have bound the libraries before other calls are
 * made. Socket errors are mostly turned into exceptions on the spot, but a few raw calls hand the
 * failing result back for the caller to judge. The socket lists copy their handles under a lock
 * and poll the copies, so a long wait does not block Add or Remove.
 */
#include "transport/socket/stack_linux.h"

#include <cstring>
#include <vector>

#include "rtl/streams.h"
#include "transport/core/global.h"
#include "transport/socket/winsock_binding.h"

namespace vrn {

// The stack made by the latest successful Create, or null. This pointer does not own the object;
// the caller of Create does.
TIdStackLinux* GLinuxStackInstance = nullptr;

namespace {

// The four library bindings have been made; touched only inside stack construction, which
// runs under the stack lock.
bool gLinuxStackStarted = false;

// Frees a GetAddrInfo result list when it goes out of scope.
struct TAddrInfoGuard {
  // Starts null because GetAddrInfo may fail without filling it, and the destructor then has
  // nothing to free.
  TAddrInfoW* List = nullptr;
  ~TAddrInfoGuard() {
    if (List) winsock::FreeAddrInfo(List);
  }
};

// Points into the given address, so the result lives only as long as that address. A family other
// than IPv4 is read as IPv6, so the caller must have settled the family first, by a check or by
// the lookup hints.
const uint8_t* AddrBytes(const TSockAddr* AAddr) {
  if (AAddr->Family == Id_AF_INET) return reinterpret_cast<const TSockAddrIn*>(AAddr)->Addr;
  return reinterpret_cast<const TSockAddrIn6*>(AAddr)->Addr;
}

}  // namespace

TIdStack* CreateDefaultStack() { return TIdStackLinux::Create(); }
TIdSocketList* CreateDefaultSocketList() { return Make<TIdSocketListLinux>(); }

// Builds the stack, binds the libraries on the first successful run only, then publishes the
// pointer. The caller receives ownership.
TIdStackLinux* TIdStackLinux::Create() {
  // Held by an owner until the end, so a failed binding destroys the new object. Its destructor
  // leaves GLinuxStackInstance alone, because that does not point to it yet.
  TOwned<TIdStackLinux> stack(Make<TIdStackLinux>());
  if (!gLinuxStackStarted) {
    try {
      LoadWinsockLibrary();
      LoadNameResolution();
      LoadIDNLibraries();
      LoadIPHelperLibrary();
    } catch (const Exception& e) {
      // Callers see one exception type for all four bindings; the original error travels along as
      // the inner exception.
      EIdStackInitializationFailed failed(e.Message());
      failed.InnerException = std::current_exception();
      throw failed;
    }
    // Set only after all four bindings succeeded. If the third one raises, the flag stays false
    // and the next Create starts again from the first.
    gLinuxStackStarted = true;
  }
  // The libraries stay bound until the process ends: nothing on Linux needs releasing, and a
  // detached thread may still call them during exit.
  GLinuxStackInstance = stack.release();
  return GLinuxStackInstance;
}

// Clears the pointer only if it still refers to this object, so destroying an older stack does not
// hide a newer one.
TIdStackLinux::~TIdStackLinux() {
  if (GLinuxStackInstance == this) GLinuxStackInstance = nullptr;
}

// Fills VAddr for the version and returns the length that bind, connect or sendto must be given.
// An empty AIP leaves the address bytes zero, which is the "any address" form; Connect and
// WSSendTo therefore deal with empty text before they call this.
int TIdStackLinux::BuildSockAddr(const std::string& AIP, Word APort, TIdIPVersion AIPVersion,
                                 TSockAddrStorage& VAddr) {
  // The caller's storage may be uninitialised. Fields not set below, and the address itself for an
  // empty AIP, rely on these zeros.
  std::memset(&VAddr, 0, sizeof(VAddr));
  switch (AIPVersion) {
    case Id_IPv4: {
      auto* a = reinterpret_cast<TSockAddrIn*>(&VAddr);
      a->Family = Id_AF_INET;
      // The port is stored in network order: 80 becomes the bytes 0 and 80.
      a->Port = HostToNetwork(APort);
      if (!AIP.empty()) TranslateStringToTInAddr(AIP, a->Addr, Id_IPv4);
      return Id_SOCKADDR_IN_LEN;
    }
    case Id_IPv6: {
      auto* a = reinterpret_cast<TSockAddrIn6*>(&VAddr);
      a->Family = Id_AF_INET6;
      a->Port = HostToNetwork(APort);
      if (!AIP.empty()) TranslateStringToTInAddr(AIP, a->Addr, Id_IPv6);
      return Id_SOCKADDR_IN6_LEN;
    }
    default:
      throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
}

// The reverse of BuildSockAddr. The family found in the storage decides the layout and the
// reported version; an unknown family raises before any output is changed.
void TIdStackLinux::ReadSockAddr(const TSockAddrStorage& AAddr, std::string& VIP, Word& VPort,
                                 TIdIPVersion& VIPVersion) {
  if (AAddr.Family == Id_AF_INET) {
    const auto* a = reinterpret_cast<const TSockAddrIn*>(&AAddr);
    VIP = TranslateTInAddrToString(a->Addr, Id_IPv4);
    VPort = NetworkToHost(a->Port);
    VIPVersion = Id_IPv4;
  } else if (AAddr.Family == Id_AF_INET6) {
    const auto* a = reinterpret_cast<const TSockAddrIn6*>(&AAddr);
    VIP = TranslateTInAddrToString(a->Addr, Id_IPv6);
    VPort = NetworkToHost(a->Port);
    VIPVersion = Id_IPv6;
  } else {
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
}

// Resolves a name to the text of the first address returned; further results are ignored. An
// unsupported version raises in FamilyOf before any lookup is made.
std::string TIdStackLinux::LookupHostAddress(const std::string& AHostName, TIdIPVersion AIPVersion) {
  Integer family = FamilyOf(AIPVersion);
  std::string name = IDNConversionAvailable() ? HostNameToPunycode(AHostName) : AHostName;
  TAddrInfoW hints{};
  // Restricting the family is what allows the result to be read below as an address of AIPVersion.
  hints.Family = family;
  hints.SockType = Id_SOCK_STREAM;
  TAddrInfoGuard result;
  int r = winsock::GetAddrInfo(name.c_str(), nullptr, &hints, &result.List);
  if (r != 0) RaiseSocketError(AddrInfoErrorToSocketError(r));
  // A lookup can succeed without giving a usable address. That is reported as host not found, and
  // it keeps the next line from following a null pointer.
  if (!result.List || !result.List->Addr) RaiseSocketError(WSAHOST_NOT_FOUND);
  return TranslateTInAddrToString(AddrBytes(result.List->Addr), AIPVersion);
}

// Works in two steps: the address text is parsed into a socket address, then that address is
// looked up for its name.
std::string TIdStackLinux::HostByAddress(const std::string& AAddress, TIdIPVersion AIPVersion) {
  Integer family = FamilyOf(AIPVersion);
  TAddrInfoW hints{};
  // Accepts numeric text only, so a host name passed by mistake fails here instead of being
  // resolved.
  hints.Flags = Id_AI_NUMERICHOST;
  hints.Family = family;
  hints.SockType = Id_SOCK_STREAM;
  TAddrInfoGuard result;
  int r = winsock::GetAddrInfo(AAddress.c_str(), nullptr, &hints, &result.List);
  if (r != 0) RaiseSocketError(AddrInfoErrorToSocketError(r));
  char host[Id_NI_MAXHOST] = {};
  // With the name-required flag, an address without a name is an error. Otherwise the call would
  // hand the numeric text back as if it were a name.
  r = winsock::GetNameInfo(result.List->Addr, static_cast<int>(result.List->AddrLen), host, sizeof(host), nullptr, 0,
                           Id_NI_NAMEREQD);
  if (r != 0) RaiseSocketError(AddrInfoErrorToSocketError(r));
  return host;
}

// Returns an empty string on failure instead of raising.
std::string TIdStackLinux::QueryLocalHostName() {
  char buf[251] = {};
  if (winsock::gethostname(buf, 250) == Id_SOCKET_ERROR) return "";
  // A name cut off at 250 characters may arrive without a terminator; the extra byte of the buffer
  // guarantees one.
  buf[250] = 0;
  return buf;
}

TIdStackSocketHandle TIdStackLinux::Accept(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                                           TIdIPVersion& VIPVersion) {
  TSockAddrStorage addr{};
  int len = sizeof(addr);
  TIdStackSocketHandle s = winsock::accept(ASocket, reinterpret_cast<TSockAddr*>(&addr), &len);
  // Failure is returned, not raised, and the address outputs stay untouched.
  if (s == Id_INVALID_SOCKET_HANDLE) return s;
  if (addr.Family != Id_AF_INET && addr.Family != Id_AF_INET6) {
    // The caller never gets to see this handle once the exception is raised, so it has to be
    // closed here or it would leak.
    winsock::closesocket(s);
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
  ReadSockAddr(addr, VIP, VPort, VIPVersion);
  return s;
}

void TIdStackLinux::Bind(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort, TIdIPVersion AIPVersion) {
  TSockAddrStorage addr;
  int len = BuildSockAddr(AIP, APort, AIPVersion, addr);
  CheckForSocketError(winsock::bind(ASocket, reinterpret_cast<TSockAddr*>(&addr), len));
}

void TIdStackLinux::Connect(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort,
                            TIdIPVersion AIPVersion) {
  TSockAddrStorage addr;
  // Called only for its check: an unsupported version raises before the address text is looked at.
  FamilyOf(AIPVersion);
  // Always from AIP: an empty text is no address to connect to.
  if (AIP.empty()) TranslateStringToTInAddr(AIP, &addr, AIPVersion);
  int len = BuildSockAddr(AIP, APort, AIPVersion, addr);
  CheckForSocketError(winsock::connect(ASocket, reinterpret_cast<TSockAddr*>(&addr), len));
}

// Closes in one of two ways, depending on the process-wide linger value. Negative, the default,
// shuts down sending and then closes; zero or more sets the linger option first, without a
// shutdown.
void TIdStackLinux::Disconnect(TIdStackSocketHandle ASocket) {
  Integer linger = LingerState();
  if (linger < 0) {
    RawShutdown(ASocket, Id_SD_SEND);
  } else {
    // The option field has 16 bits, so only the low half of the value counts: 65541 becomes 5
    // seconds. With 0, closing drops unsent data and resets the connection.
    TLinger l{1, static_cast<Word>(linger & 0xFFFF)};
    try {
      SetSocketOption(ASocket, Id_SOL_SOCKET, Id_SO_LINGER, &l, sizeof(l));
    } catch (...) {
      RawCloseSocket(ASocket);  // the socket goes either way; only the error is reported
      throw;
    }
  }
  RawCloseSocket(ASocket);
}

// Returns the raw result and does not raise; arg is both input and output.
Integer TIdStackLinux::IOControl(TIdStackSocketHandle s, Cardinal cmd, Cardinal& arg) {
  return winsock::ioctlsocket(s, cmd, &arg);
}

void TIdStackLinux::GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                                TIdIPVersion& VIPVersion) {
  TSockAddrStorage addr{};
  int len = sizeof(addr);
  CheckForSocketError(winsock::getpeername(ASocket, reinterpret_cast<TSockAddr*>(&addr), &len));
  ReadSockAddr(addr, VIP, VPort, VIPVersion);
}

void TIdStackLinux::GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                                  TIdIPVersion& VIPVersion) {
  TSockAddrStorage addr{};
  int len = sizeof(addr);
  CheckForSocketError(winsock::getsockname(ASocket, reinterpret_cast<TSockAddr*>(&addr), &len));
  ReadSockAddr(addr, VIP, VPort, VIPVersion);
}

Word TIdStackLinux::HostToNetwork(Word AValue) { return winsock::htons(AValue); }
Cardinal TIdStackLinux::HostToNetwork(Cardinal AValue) { return winsock::htonl(AValue); }
// Converts each 32-bit half and swaps the halves. On a little-endian machine 0x0102030405060708
// has the low half 0x05060708, which becomes 0x08070605 and moves to the top, giving
// 0x0807060504030201.
UInt64 TIdStackLinux::HostToNetwork(UInt64 AValue) {
  return (static_cast<UInt64>(winsock::htonl(static_cast<Cardinal>(AValue))) << 32) |
         winsock::htonl(static_cast<Cardinal>(AValue >> 32));
}
Word TIdStackLinux::NetworkToHost(Word AValue) { return winsock::ntohs(AValue); }
Cardinal TIdStackLinux::NetworkToHost(Cardinal AValue) { return winsock::ntohl(AValue); }
UInt64 TIdStackLinux::NetworkToHost(UInt64 AValue) {
  return (static_cast<UInt64>(winsock::ntohl(static_cast<Cardinal>(AValue))) << 32) |
         winsock::ntohl(static_cast<Cardinal>(AValue >> 32));
}

void TIdStackLinux::Listen(TIdStackSocketHandle ASocket, Integer ABackLog) {
  CheckForSocketError(winsock::listen(ASocket, ABackLog));
}

Integer TIdStackLinux::WSGetLastError() { return winsock::WSAGetLastError(); }

void TIdStackLinux::WSSetLastError(Integer AErr) { winsock::WSASetLastError(AErr); }

std::string TIdStackLinux::WSTranslateSocketErrorMsg(Integer AErr) {
  if (AErr == WSAHOST_NOT_FOUND) return FormatInvariant(RSStackError, {AErr, RSHostNotFound});
  return TIdStackBSDBase::WSTranslateSocketErrorMsg(AErr);
}

// Receives one message together with its control records, and fills APkt with the sender, and with
// the local address, interface and hop limit where records for them arrive. VBuffer must already
// have the size wanted; it is not shrunk, so only the returned count says how much of it is valid.
Cardinal TIdStackLinux::ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo* APkt) {
  std::vector<char> control(VBuffer.size() + 32);
  TSockAddrStorage from{};
  TWSABuf data{static_cast<uint32_t>(VBuffer.size()), reinterpret_cast<char*>(VBuffer.data())};
  TWSAMsg msg{};
  msg.Name = reinterpret_cast<TSockAddr*>(&from);
  msg.NameLen = sizeof(from);
  msg.Buffers = &data;
  msg.BufferCount = 1;
  msg.Control = {static_cast<uint32_t>(control.size()), control.data()};
  uint32_t received = 0;
  CheckForSocketError(winsock::WSARecvMsg(ASocket, &msg, &received, nullptr, nullptr));
  // Reset only after the receive has succeeded, so a failed call leaves the old packet details in
  // place. Fields without a control record keep their reset values.
  APkt->Reset();
  ReadSockAddr(from, APkt->SourceIP, APkt->SourcePort, APkt->SourceIPVersion);
  for (const TWSACMsgHdr* h = WSA_CMSG_FIRSTHDR(msg); h; h = WSA_CMSG_NXTHDR(msg, h)) {
    // A record shorter than its own header cannot be measured, and the step to the next record
    // depends on this length, so the walk ends.
    if (h->Len < Id_CMSG_HDR_LEN) break;
    const uint8_t* d = WSA_CMSG_DATA(h);
    size_t dataLen = h->Len - Id_CMSG_HDR_LEN;
    if (h->Type == Id_IP_PKTINFO_TYPE) {
      // The packet record holds the address followed by a 4-byte interface index, so it needs at
      // least 8 bytes for IPv4 and 20 for IPv6. The sender's version decides which layout applies.
      size_t addrLen = APkt->SourceIPVersion == Id_IPv4 ? 4 : 16;
      if (dataLen < addrLen + 4) continue;
      Cardinal index;
      // Copied bytewise because the record data need not be aligned for a 32-bit read.
      std::memcpy(&index, d + addrLen, 4);
      APkt->DestIP = TranslateTInAddrToString(d, APkt->SourceIPVersion);
      APkt->DestIF = index;
      APkt->DestIPVersion = APkt->SourceIPVersion;
    } else if (h->Type == Id_IPV6_HOPLIMIT_TYPE && dataLen >= 1) {
      APkt->TTL = d[0];
    }
  }
  return received;
}

// Looks for the family in the system's protocol list. The first call passes no buffer and only
// learns the size needed.
bool TIdStackLinux::SupportsFamily(Integer AFamily) {
  std::vector<TWSAProtocolInfo> buffer;
  uint32_t length = 0;
  int count;
  for (;;) {
    count = winsock::WSAEnumProtocols(nullptr, buffer.empty() ? nullptr : buffer.data(), &length);
    if (count != Id_SOCKET_ERROR) break;
    // Too small a buffer is the one error worth another try; others count as "not supported" and
    // do not raise.
    if (WSGetLastError() != WSAENOBUFS) return false;
    // The call has put the needed byte count into length. The extra element covers the rounding
    // down, and the loop repeats in case the list grew in between.
    buffer.resize(length / sizeof(TWSAProtocolInfo) + 1);
  }
  for (int i = 0; i < count; ++i)
    if (buffer[i].AddressFamily == AFamily) return true;
  return false;
}

bool TIdStackLinux::SupportsIPv4() { return SupportsFamily(Id_AF_INET); }
bool TIdStackLinux::SupportsIPv6() { return SupportsFamily(Id_AF_INET6); }

// The time and interval take effect only on the first branch. When disabling, or on an older
// reported version, just the on/off option is set.
void TIdStackLinux::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, Integer ATimeMS,
                                       Integer AInterval) {
  if (AEnabled && WindowsVersionAtLeast(5, 0)) {
    TTcpKeepAlive vals{1, static_cast<uint32_t>(ATimeMS), static_cast<uint32_t>(AInterval)};
    uint32_t returned = 0;
    winsock::WSAIoctl(ASocket, Id_SIO_KEEPALIVE_VALS, &vals, sizeof(vals), nullptr, 0, &returned, nullptr, nullptr);
    return;
  }
  SetSocketOption(ASocket, Id_SOL_SOCKET, Id_SO_KEEPALIVE, AEnabled ? 1 : 0);
}

// Writes 16 bytes to each output: the destination parsed from AIP, and the local source address
// the system would use to reach it. WriteChecksum needs both, because the IPv6 checksum covers
// them.
void TIdStackLinux::QueryIPv6Route(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort,
                                   uint8_t* VSource, uint8_t* VDest) {
  TSockAddrStorage dest;
  int len = BuildSockAddr(AIP, APort, Id_IPv6, dest);
  std::memcpy(VDest, reinterpret_cast<TSockAddrIn6*>(&dest)->Addr, 16);
  TSockAddrStorage source{};
  uint32_t returned = 0;
  CheckForSocketError(winsock::WSAIoctl(ASocket, Id_SIO_ROUTING_INTERFACE_QUERY, &dest, static_cast<uint32_t>(len),
                                        &source, Id_SOCKADDR_IN6_LEN, &returned, nullptr, nullptr));
  std::memcpy(VSource, reinterpret_cast<TSockAddrIn6*>(&source)->Addr, 16);
}

void TIdStackLinux::WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, Integer AOffset, const std::string& AIP,
                                  Word APort, TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4:
      BytesStoreUInt16(CalcCheckSum(VBuffer), VBuffer, AOffset);
      return;
    case Id_IPv6: {
      // A scratch copy with the 40-byte IPv6 pseudo-header in front: source at 0, destination at
      // 16, length at 32, next header at 39. An 8-byte message gives 48 bytes, with the length
      // stored as 0, 0, 0, 8.
      TIdBytes data(40 + VBuffer.size());
      QueryIPv6Route(s, AIP, APort, data.data(), data.data() + 16);
      Cardinal length = HostToNetwork(static_cast<Cardinal>(VBuffer.size()));
      std::memcpy(data.data() + 32, &length, 4);
      data[39] = Id_IPPROTO_ICMPV6;  // the next header, behind three zero bytes
      if (!VBuffer.empty()) std::memcpy(data.data() + 40, VBuffer.data(), VBuffer.size());
      // The checksum field must count as zero in its own sum. With AOffset 2 that is bytes 42 and
      // 43 of the copy; VBuffer itself receives only the final value.
      BytesStoreUInt16(0, data, 40 + AOffset);
      BytesStoreUInt16(CalcCheckSum(data), VBuffer, AOffset);
      return;
    }
    default:
      throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
}

namespace {

// The dotted mask of an IPv4 prefix length; "" when the conversion fails.
std::string PrefixLengthToMaskText(TIdStackBSDBase* AStack, uint8_t APrefix) {
  // The mask is delivered in network byte order, as the text conversion expects: a prefix of 24
  // gives 255.255.255.0.
  uint32_t mask = 0;
  if (iphlp::ConvertLengthToIpv4Mask(APrefix, &mask) != ERROR_SUCCESS) return "";
  return AStack->TranslateTInAddrToString(&mask, Id_IPv4);
}

// Calls an IP Helper list function with a growing buffer. Returns the code; the buffer holds
// the result on ERROR_SUCCESS.
template <class F>
uint32_t CallWithBuffer(std::vector<uint64_t>& VBuffer, F AFunc) {
  // Holds the buffer size in bytes on the way in. On overflow the list function replaces it with
  // the size it needs, and the loop allocates that.
  uint32_t size = 15360;
  for (;;) {
    // Elements of 64 bits keep the structures aligned. 15360 bytes make 1920 elements, plus one to
    // cover a size that is not a multiple of 8.
    VBuffer.assign(size / sizeof(uint64_t) + 1, 0);
    uint32_t r = AFunc(VBuffer.data(), &size);
    if (r != ERROR_BUFFER_OVERFLOW) return r;
  }
}

}  // namespace

// Adds the IPv4 and IPv6 addresses of the adapters. False means only that the call is not
// supported and the older query should be tried; having no addresses is a valid answer and returns
// true.
bool TIdStackLinux::ListAddressesByAdapterAddresses(TIdStackLocalAddressList* AAddresses) {
  std::vector<uint64_t> buffer;
  uint32_t r = CallWithBuffer(buffer, [](void* p, uint32_t* size) {
    uint32_t flags = Id_GAA_FLAG_SKIP_ANYCAST | Id_GAA_FLAG_SKIP_MULTICAST | Id_GAA_FLAG_SKIP_DNS_SERVER |
                     Id_GAA_FLAG_SKIP_FRIENDLY_NAME;
    return iphlp::GetAdaptersAddresses(Id_AF_UNSPEC, flags, nullptr, static_cast<TIpAdapterAddresses*>(p), size);
  });
  if (r == ERROR_NOT_SUPPORTED) return false;
  if (r == ERROR_NO_DATA || r == 1228) return true;
  if (r != ERROR_SUCCESS) RaiseLastOSError(r);
  AAddresses->BeginUpdate();
  for (auto* ad = reinterpret_cast<TIpAdapterAddresses*>(buffer.data()); ad; ad = ad->Next) {
    // Loopback adapters, and those that can only receive, offer no address worth listing as local.
    if (ad->IfType == Id_IF_TYPE_SOFTWARE_LOOPBACK || (ad->Flags & Id_IP_ADAPTER_RECEIVE_ONLY)) continue;
    for (TIpAdapterUnicastAddress* u = ad->FirstUnicastAddress; u; u = u->Next) {
      // Addresses still being checked for duplicates, or already deprecated, are left out.
      if (u->DadState != Id_IpDadStatePreferred || !u->Address.Sockaddr) continue;
      const TSockAddr* sa = u->Address.Sockaddr;
      if (sa->Family == Id_AF_INET) {
        // Older Windows read the mask from GetIpAddrTable, which this platform does not offer.
        std::string mask = WindowsVersionAtLeast(6, 0) ? PrefixLengthToMaskText(this, u->OnLinkPrefixLength) : "";
        auto* item = new TIdStackLocalAddressIPv4(AAddresses, TranslateTInAddrToString(AddrBytes(sa), Id_IPv4), mask);
        item->InterfaceName = ad->AdapterName ? ad->AdapterName : "";
        item->InterfaceIndex = ad->IfIndex;
      } else if (sa->Family == Id_AF_INET6) {
        auto* item = new TIdStackLocalAddressIPv6(AAddresses, TranslateTInAddrToString(AddrBytes(sa), Id_IPv6));
        item->InterfaceName = ad->AdapterName ? ad->AdapterName : "";
        // IPv6 has an interface index of its own, separate from the IPv4 one.
        if (WindowsVersionAtLeast(5, 1)) item->InterfaceIndex = ad->Ipv6IfIndex;
      }
    }
  }
  AAddresses->EndUpdate();
  return true;
}

// The fallback for IPv4 addresses only. Unlike the main query it returns quietly when the call is
// unsupported, since nothing is left to try.
void TIdStackLinux::ListAddressesByAdapterInfo(TIdStackLocalAddressList* AAddresses) {
  // Addresses of receive-only adapters would be left out; the platform reports none.
  if (WindowsVersionAtLeast(5, 1)) {
    uint32_t size = 0;
    iphlp::GetUniDirectionalAdapterInfo(nullptr, &size);  // not offered here: nothing to leave out
  }
  std::vector<uint64_t> buffer;
  uint32_t r = CallWithBuffer(
      buffer, [](void* p, uint32_t* size) { return iphlp::GetAdaptersInfo(static_cast<TIpAdapterInfo*>(p), size); });
  if (r == ERROR_NOT_SUPPORTED || r == ERROR_NO_DATA) return;
  if (r != ERROR_SUCCESS) RaiseLastOSError(r);
  AAddresses->BeginUpdate();
  for (auto* info = reinterpret_cast<TIpAdapterInfo*>(buffer.data()); info; info = info->Next)
    for (TIpAddrString* a = &info->IpAddressList; a; a = a->Next) {
      std::string ip = a->IpAddress;
      // An adapter without an address still has one entry in its list, holding 0.0.0.0.
      if (ip.empty() || ip == "0.0.0.0") continue;
      auto* item = new TIdStackLocalAddressIPv4(AAddresses, ip, a->IpMask);
      // The length is bounded by the array, so a name that fills it without a terminator is not
      // read past its end.
      item->InterfaceName = std::string(info->AdapterName, strnlen(info->AdapterName, sizeof(info->AdapterName)));
      item->InterfaceIndex = info->Index;
    }
  AAddresses->EndUpdate();
}

void TIdStackLinux::GetLocalAddressList(TIdStackLocalAddressList* AAddresses) {
  if (!ListAddressesByAdapterAddresses(AAddresses)) ListAddressesByAdapterInfo(AAddresses);
}

void TIdStackLinux::RawCloseSocket(TIdStackSocketHandle ASocket) { winsock::closesocket(ASocket); }

// Returns a socket error as it is, whereas RawSend raises; the caller has to check the result.
Integer TIdStackLinux::RawRecv(TIdStackSocketHandle ASocket, void* VBuffer, Integer ALength, Integer AFlags) {
  return winsock::recv(ASocket, static_cast<char*>(VBuffer), ALength, AFlags);
}

Integer TIdStackLinux::RawSend(TIdStackSocketHandle ASocket, const void* ABuffer, Integer ALength, Integer AFlags) {
  return CheckForSocketError(winsock::send(ASocket, static_cast<const char*>(ABuffer), ALength, AFlags));
}

void TIdStackLinux::RawShutdown(TIdStackSocketHandle ASocket, Integer AHow) { winsock::shutdown(ASocket, AHow); }

// Tests support by opening a socket of the family and closing it again. A version unknown to
// FamilyOf raises instead of returning false.
bool TIdStackLinux::CheckIPVersionSupport(TIdIPVersion AIPVersion) {
  TIdStackSocketHandle s = WSSocket(FamilyOf(AIPVersion), Id_SOCK_STREAM, 0, false);
  if (s == Id_INVALID_SOCKET_HANDLE) return false;
  RawCloseSocket(s);
  return true;
}

// VOptLen must hold the size of the buffer on entry and holds the length written on return.
void TIdStackLinux::GetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, void* VOptVal,
                                    Integer& VOptLen) {
  CheckForSocketError(winsock::getsockopt(ASocket, ALevel, AOptName, static_cast<char*>(VOptVal), &VOptLen));
}

void TIdStackLinux::SetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName,
                                    const void* AOptVal, Integer AOptLen) {
  CheckForSocketError(winsock::setsockopt(ASocket, ALevel, AOptName, static_cast<const char*>(AOptVal), AOptLen));
}

// The services database is asked first, for any protocol, and only then is the text read as a
// number. "8080" is normally no service name, so it ends up as port 8080.
Word TIdStackLinux::WSGetServByName(const std::string& AServiceName) {
  if (TServEnt* se = winsock::getservbyname(AServiceName.c_str(), nullptr))
    return NetworkToHost(static_cast<Word>(se->Port));
  Integer port;
  try {
    port = TrimStrToInt(AServiceName);
  } catch (const EConvertError&) {
    EIdInvalidServiceName e(FormatInvariant(RSInvalidServiceName, {AServiceName}));
    e.InnerException = std::current_exception();
    throw e;
  }
  // Checked before the cast, which would otherwise wrap: 65536 would become port 0. Zero itself is
  // accepted.
  if (port < 0 || port > 65535) throw EIdInvalidServiceName(FormatInvariant(RSInvalidServiceName, {AServiceName}));
  return static_cast<Word>(port);
}

void TIdStackLinux::AddServByPortToList(Word APortNumber, TStrings* AAddresses) {
  TServEnt* se = winsock::getservbyport(HostToNetwork(APortNumber), nullptr);
  // Raises before the list is touched, so a port without a service adds nothing.
  if (!se) RaiseLastSocketError();
  AAddresses->BeginUpdate();
  // The official name goes first, followed by its aliases.
  AAddresses->Add(se->Name);
  for (char** a = se->Aliases; a && *a; ++a) AAddresses->Add(*a);
  AAddresses->EndUpdate();
}

Integer TIdStackLinux::RecvFrom(TIdStackSocketHandle ASocket, void* VBuffer, Integer ALength, Integer AFlags,
                                std::string& VIP, Word& VPort, TIdIPVersion& VIPVersion) {
  TSockAddrStorage addr{};
  int len = sizeof(addr);
  Integer r = winsock::recvfrom(ASocket, static_cast<char*>(VBuffer), ALength, AFlags,
                                reinterpret_cast<TSockAddr*>(&addr), &len);
  // Zero is included because an empty datagram also has a sender. On failure the outputs are left
  // alone and the raw result goes back.
  if (r >= 0) ReadSockAddr(addr, VIP, VPort, VIPVersion);
  return r;
}

void TIdStackLinux::WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, Integer ABufferLength, Integer AFlags,
                             const std::string& AIP, Word APort, TIdIPVersion AIPVersion) {
  TSockAddrStorage addr;
  if (AIP.empty()) TranslateStringToTInAddr(AIP, &addr, AIPVersion);  // always from AIP
  int len = BuildSockAddr(AIP, APort, AIPVersion, addr);
  Integer r = winsock::sendto(ASocket, static_cast<const char*>(ABuffer), ABufferLength, AFlags,
                              reinterpret_cast<TSockAddr*>(&addr), len);
  if (r == Id_SOCKET_ERROR) {
    // An oversized datagram gets its own exception type, so callers can tell it from a network
    // failure.
    if (WSGetLastError() == WSAEMSGSIZE) throw EIdPackageSizeTooBig(RSPackageSizeTooBig);
    RaiseLastSocketError();
  }
  if (r != ABufferLength) throw EIdNotAllBytesSent(RSNotAllBytesSent);
}

TIdStackSocketHandle TIdStackLinux::WSSocket(Integer AFamily, Integer AStruct, Integer AProtocol, bool ANonBlocking) {
  if (ANonBlocking)
    return winsock::WSASocket(AFamily, AStruct, AProtocol, nullptr, 0, Id_WSA_FLAG_OVERLAPPED);
  return winsock::socket(AFamily, AStruct, AProtocol);
}

void TIdStackLinux::SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) {
  // The control call takes the opposite sense: 1 turns non-blocking mode on.
  uint32_t arg = ABlocking ? 0 : 1;
  CheckForSocketError(winsock::ioctlsocket(ASocket, Id_FIONBIO, &arg));
}

// ---------------------------------------------------------------------------------------------
// Socket list
// ---------------------------------------------------------------------------------------------

namespace {

// One poll over the sets (nullptr: absent); each given set is replaced by its ready handles.
// The sets are copies: the lists are not locked while waiting.
bool PollSets(TFDSet* AReadSet, TFDSet* AWriteSet, TFDSet* AExceptSet, Integer ATimeout) {
  // One flat list for all sets, in the order read, write, except. Two read handles and one write
  // handle occupy entries 0, 1 and 2; a handle in two sets has two entries.
  std::vector<TWSAPollFd> fds;
  TFDSet* sets[3] = {AReadSet, AWriteSet, AExceptSet};
  const int16_t events[3] = {Id_POLLIN, Id_POLLOUT, Id_POLLPRI};
  for (int k = 0; k < 3; ++k)
    if (sets[k])
      for (uint32_t i = 0; i < sets[k]->Count; ++i) fds.push_back({sets[k]->Array[i], events[k], 0});
  // An empty wait is an invalid argument, as it is to select.
  if (fds.empty()) GStackInstance->RaiseSocketError(WSAEINVAL);
  // A timeout of -2 is passed on as -1, which waits without limit.
  Integer r = GStackInstance->CheckForSocketError(
      winsock::WSAPoll(fds.data(), static_cast<uint32_t>(fds.size()), ATimeout == -2 ? -1 : ATimeout));
  // Runs on across the sets and must advance once per entry, ready or not, in the same order as
  // the list was filled. Otherwise results would be matched to the wrong set.
  size_t n = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // Built separately and then copied over the set, so after a timeout each given set is empty.
    TFDSet ready{};
    for (uint32_t i = 0; i < sets[k]->Count; ++i, ++n)
      if (fds[n].REvents != 0) ready.Array[ready.Count++] = fds[n].Fd;  // hang-up and error count too
    *sets[k] = ready;
  }
  return r > 0;
}

}  // namespace

// Positions are not stable: Remove moves the last handle into the gap, so an index taken earlier
// may name another handle or be out of range.
TIdStackSocketHandle TIdSocketListLinux::GetItem(Integer AIndex) {
  std::lock_guard<TCriticalSection> g(FLock);
  if (AIndex < 0 || static_cast<uint32_t>(AIndex) >= FFDSet.Count) throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
  return FFDSet.Array[AIndex];
}

// Does not look for duplicates: a handle added twice is stored twice and needs two Remove calls. A
// full set raises and stays as it was.
void TIdSocketListLinux::Add(TIdStackSocketHandle AHandle) {
  std::lock_guard<TCriticalSection> g(FLock);
  if (FFDSet.Count >= Id_FD_SETSIZE) throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
  FFDSet.Array[FFDSet.Count++] = AHandle;
}

// Goes through a local copy, so the two lists' locks are never held together. The caller owns the
// new list.
TIdSocketList* TIdSocketListLinux::Clone() {
  auto* list = Make<TIdSocketListLinux>();
  TFDSet set;
  GetFDSet(set);
  list->SetFDSet(set);
  return list;
}

Integer TIdSocketListLinux::Count() {
  std::lock_guard<TCriticalSection> g(FLock);
  return static_cast<Integer>(FFDSet.Count);
}

void TIdSocketListLinux::Remove(TIdStackSocketHandle AHandle) {
  std::lock_guard<TCriticalSection> g(FLock);
  for (uint32_t i = 0; i < FFDSet.Count; ++i)
    if (FFDSet.Array[i] == AHandle) {
      // The last handle fills the gap, so order is not kept: removing 5 from 5, 7, 9 leaves 9, 7.
      // An absent handle is ignored.
      FFDSet.Array[i] = FFDSet.Array[FFDSet.Count - 1];
      FFDSet.Array[--FFDSet.Count] = 0;
      return;
    }
}

void TIdSocketListLinux::Clear() {
  std::lock_guard<TCriticalSection> g(FLock);
  FDSetClear(FFDSet);
}

bool TIdSocketListLinux::ContainsSocket(TIdStackSocketHandle AHandle) {
  std::lock_guard<TCriticalSection> g(FLock);
  return FDSetContains(FFDSet, AHandle);
}

void TIdSocketListLinux::GetFDSet(TFDSet& VSet) {
  std::lock_guard<TCriticalSection> g(FLock);
  VSet = FFDSet;
}

void TIdSocketListLinux::SetFDSet(const TFDSet& VSet) {
  std::lock_guard<TCriticalSection> g(FLock);
  FFDSet = VSet;
}

// Polls a copy, so this list keeps its handles and only the answer comes back.
bool TIdSocketListLinux::SelectRead(Integer ATimeout) {
  TFDSet set;
  GetFDSet(set);
  return PollSets(&set, nullptr, nullptr, ATimeout);
}

// This list stays unchanged and the ready handles go into VSocketList. On a timeout VSocketList is
// not touched, so a null one stays null.
bool TIdSocketListLinux::SelectReadList(TIdSocketList*& VSocketList, Integer ATimeout) {
  TFDSet set;
  GetFDSet(set);
  if (!PollSets(&set, nullptr, nullptr, ATimeout)) return false;
  // Created only once something is ready; the caller then owns the list.
  if (!VSocketList) VSocketList = CreateSocketList();
  if (auto* list = dynamic_cast<TIdSocketListLinux*>(VSocketList)) {
    list->SetFDSet(set);
  } else {
    // A list of another class is filled through its public methods, since its set cannot be
    // assigned directly.
    VSocketList->Clear();
    for (uint32_t i = 0; i < set.Count; ++i) VSocketList->Add(set.Array[i]);
  }
  return true;
}

// Unlike SelectReadList, this overwrites the given lists with their ready handles, so a caller
// that polls repeatedly must fill them again. After a timeout they are empty. A null list is
// skipped.
bool TIdSocketListLinux::Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                                Integer ATimeout) {
  TIdSocketList* lists[3] = {AReadList, AWriteList, AExceptList};
  TFDSet sets[3] = {};
  for (int k = 0; k < 3; ++k)
    if (lists[k])
      for (Integer i = 0, n = lists[k]->Count(); i < n; ++i) sets[k].Array[sets[k].Count++] = lists[k]->Items(i);
  bool ready = PollSets(AReadList ? &sets[0] : nullptr, AWriteList ? &sets[1] : nullptr,
                        AExceptList ? &sets[2] : nullptr, ATimeout);
  for (int k = 0; k < 3; ++k)
    if (lists[k]) {
      lists[k]->Clear();
      for (uint32_t i = 0; i < sets[k].Count; ++i) lists[k]->Add(sets[k].Array[i]);
    }
  return ready;
}

// ---------------------------------------------------------------------------------------------

Int64 TransmitFileToSocket(TIdStackSocketHandle ASocket, const std::string& AFileName) {
  TOwned<TFileStream> file;
  try {
    file.reset(new TFileStream(AFileName, fmOpenRead | fmShareDenyWrite));
  } catch (const EFOpenError&) {
    return 0;
  }
  // A byte count of 0 asks for the entire file, and the second 0 leaves the block size to the
  // system.
  if (!winsock::TransmitFile(ASocket, file->Handle(), 0, 0, nullptr, nullptr, 0)) return 0;
  return file->Size();
}

}  // namespace vrn
