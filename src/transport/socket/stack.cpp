/*
 * Keeps the process-wide stack object alive by reference count and supplies the TIdStack logic
 * that needs no direct system call. The first IncUsage builds the object through GStackClassRef
 * and the last DecUsage frees it, both under one lock, so a user must hold a reference while it
 * works through GStackInstance. Failed socket results pass through CheckForSocketError, which
 * reads the last error and turns it into an exception carrying a text from the table here. Host
 * names, address checks and local address lists are built on the virtual lookups of the concrete
 * stack.
 */
#include "transport/socket/stack.h"

#include <algorithm>
#include <cstdlib>

#include "platform/socket_errors.h"
#include "transport/core/global.h"

namespace vrn {

// The default classes are the Linux stack's (transport/socket/stack_linux.cpp).
TIdStack* CreateDefaultStack();
TIdSocketList* CreateDefaultSocketList();
Int64 TransmitFileToSocket(TIdStackSocketHandle ASocket, const std::string& AFileName);

TIdStack* GStackInstance = nullptr;
// IncUsage reads this only when the count is zero, so a replacement set while a stack is in use
// takes effect after the last release.
TIdStackClass GStackClassRef = &CreateDefaultStack;
TIdSocketListClass GSocketListClassRef = &CreateDefaultSocketList;
TIdTransmitFileProc GTransmitFileProc = &TransmitFileToSocket;

namespace {

// IncUsage creates the stack when this leaves 0 and DecUsage frees it when it returns to 0. Read
// or change it only under StackCriticalSection.
Cardinal gStackUsageCount = 0;

// Guards the stack instance and its count; lives for the whole process (users may release
// their reference during exit).
TCriticalSection& StackCriticalSection() {
  // The object is never deleted, so no static destructor can take the lock away during exit. C++
  // makes the first initialisation of a local static thread-safe.
  static TCriticalSection* cs = new TCriticalSection;
  return *cs;
}

struct TSocketErrorText {
  Integer Code;
  const char* Text;
};

// Searched from start to end by SocketErrorMessage, so the order of rows has no meaning and a new
// code needs only its own row.
const TSocketErrorText kSocketErrorTexts[] = {
    {WSAEINTR, "Interrupted system call."},
    {WSAEBADF, "Bad file number."},
    {WSAEACCES, "Access denied."},
    {WSAEFAULT, "Buffer fault."},
    {WSAEINVAL, "Invalid argument."},
    {WSAEMFILE, "Too many open files."},
    {WSAEWOULDBLOCK, "Operation would block."},
    {WSAEINPROGRESS, "Operation now in progress."},
    {WSAEALREADY, "Operation already in progress."},
    {WSAENOTSOCK, "Socket operation on non-socket."},
    {WSAEDESTADDRREQ, "Destination address required."},
    {WSAEMSGSIZE, "Message too long."},
    {WSAEPROTOTYPE, "Protocol wrong type for socket."},
    {WSAENOPROTOOPT, "Bad protocol option."},
    {WSAEPROTONOSUPPORT, "Protocol not supported."},
    {WSAESOCKTNOSUPPORT, "Socket type not supported."},
    {WSAEOPNOTSUPP, "Operation not supported on socket."},
    {WSAEPFNOSUPPORT, "Protocol family not supported."},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol family."},
    {WSAEADDRINUSE, "Address already in use."},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address."},
    {WSAENETDOWN, "Network is down."},
    {WSAENETUNREACH, "Network is unreachable."},
    {WSAENETRESET, "Net dropped connection or reset."},
    {WSAECONNABORTED, "Software caused connection abort."},
    {WSAECONNRESET, "Connection reset by peer."},
    {WSAENOBUFS, "No buffer space available."},
    {WSAEISCONN, "Socket is already connected."},
    {WSAENOTCONN, "Socket is not connected."},
    {WSAESHUTDOWN, "Cannot send or receive after socket is closed."},
    {WSAETOOMANYREFS, "Too many references, cannot splice."},
    {WSAETIMEDOUT, "Connection timed out."},
    {WSAECONNREFUSED, "Connection refused."},
    {WSAELOOP, "Too many levels of symbolic links."},
    {WSAENAMETOOLONG, "File name too long."},
    {WSAEHOSTDOWN, "Host is down."},
    {WSAEHOSTUNREACH, "No route to host."},
    {WSAENOTEMPTY, "Directory not empty"},
};

}  // namespace

// The value is a snapshot: another thread may change the count as soon as the lock is released.
Cardinal GStackUsageCount() {
  std::lock_guard<TCriticalSection> g(StackCriticalSection());
  return gStackUsageCount;
}

// ---------------------------------------------------------------------------------------------

void TIdPacketInfo::Reset() {
  // Puts every field back to its declared default, so an object reused for another datagram
  // carries nothing over from the last one.
  SourceIP.clear();
  SourcePort = 0;
  SourceIF = 0;
  SourceIPVersion = Id_IPv4;
  DestIP.clear();
  DestPort = 0;
  DestIF = 0;
  DestIPVersion = Id_IPv4;
  TTL = 0;
}

// The factory given to TCollection makes the items the collection creates by itself; these start
// as IPv4 with an empty address.
TIdStackLocalAddressList::TIdStackLocalAddressList()
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TIdStackLocalAddress(c, Id_IPv4, ""); }) {}

// The comparison is on exact text, so an IPv6 address must be spelt as it is stored: a different
// letter case or a shortened form is not found.
int TIdStackLocalAddressList::IndexOfIP(const std::string& AIP) const {
  for (int i = 0; i < Count(); ++i)
    if (Addresses(i)->IPAddress == AIP) return i;
  return -1;
}

int TIdStackLocalAddressList::IndexOfIP(const std::string& AIP, TIdIPVersion AIPVersion) const {
  for (int i = 0; i < Count(); ++i)
    if (Addresses(i)->IPVersion == AIPVersion && Addresses(i)->IPAddress == AIP) return i;
  return -1;
}

// Returns at once, whatever the timeout.
bool TIdSocketList::Select(TIdSocketList*, TIdSocketList*, TIdSocketList*, Integer) { return false; }

TIdSocketList* TIdSocketList::CreateSocketList() { return GSocketListClassRef(); }

// ---------------------------------------------------------------------------------------------

TIdStack::TIdStack() = default;
TIdStack::~TIdStack() = default;

void TIdStack::IncUsage() {
  std::lock_guard<TCriticalSection> g(StackCriticalSection());
  // The instance is assigned only after the factory returns and the count is raised last. If the
  // factory throws, both stay as they were and a later IncUsage can try again.
  if (gStackUsageCount == 0) {
    if (GStackInstance) throw EIdStackError(RSStackAlreadyCreated);
    if (!GStackClassRef) throw EIdStackError(RSStackClassUndefined);
    GStackInstance = GStackClassRef();
  }
  ++gStackUsageCount;
}

void TIdStack::DecUsage() {
  std::lock_guard<TCriticalSection> g(StackCriticalSection());
  // A surplus release is ignored; without this test the unsigned count would wrap round to a huge
  // value.
  if (gStackUsageCount == 0) return;
  if (--gStackUsageCount == 0) {
    TIdStack* stack = GStackInstance;
    // The global is cleared before the object is freed, so code run by the destructor finds
    // nullptr rather than a half-destroyed stack.
    GStackInstance = nullptr;
    FreeObject(stack);
  }
}

TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort) {
  // The version is required by the full overload and dropped here; callers that handle both
  // families need that overload.
  TIdIPVersion version;
  return Accept(ASocket, VIP, VPort, version);
}

void TIdStack::GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort) {
  TIdIPVersion version;
  GetPeerName(ASocket, VIP, VPort, version);
}

void TIdStack::GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort) {
  TIdIPVersion version;
  GetSocketName(ASocket, VIP, VPort, version);
}

Integer TIdStack::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset,
                         const std::string& AIP, Word APort, TIdIPVersion AIPVersion) {
  // Size -1 stands for the rest of the buffer: with 10 bytes and offset 4, 6 bytes are sent.
  return SendTo(ASocket, ABuffer, AOffset, -1, AIP, APort, AIPVersion);
}

// Swaps bytes within each group as the host requires; the order of the groups stays the same.
TIdIPv6Address TIdStack::HostToNetwork(const TIdIPv6Address& AValue) {
  TIdIPv6Address r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = HostToNetwork(AValue[i]);
  return r;
}

TIdIPv6Address TIdStack::NetworkToHost(const TIdIPv6Address& AValue) {
  TIdIPv6Address r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = NetworkToHost(AValue[i]);
  return r;
}

std::string SocketErrorMessage(Integer AErr) {
  const char* text = "";
  // An unknown code leaves the text empty, so the message ends after the line break. For
  // WSAENOTSOCK it reads "Socket Error # 10038", then "Socket operation on non-socket."
  for (const TSocketErrorText& t : kSocketErrorTexts)
    if (t.Code == AErr) text = t.Text;
  return FormatInvariant(RSStackError, {AErr, text});
}

std::string TIdStack::WSTranslateSocketErrorMsg(Integer AErr) { return SocketErrorMessage(AErr); }

void TIdStack::RaiseSocketError(Integer AErr) {
  // EIdNotASocket derives from EIdSocketError, so a handler for the base class catches both; one
  // that must tell them apart has to list EIdNotASocket first.
  if (AErr == WSAENOTSOCK) throw EIdNotASocket(AErr, WSTranslateSocketErrorMsg(AErr));
  throw EIdSocketError(AErr, WSTranslateSocketErrorMsg(AErr));
}

void TIdStack::RaiseLastSocketError() {
  RaiseSocketError(WSGetLastError());
  std::abort();  // RaiseSocketError never returns, whichever class overrides it
}

// Call this straight after the socket call, because another call in between may replace the last
// error that it reads.
Integer TIdStack::CheckForSocketError(Integer AResult) {
  if (AResult == Id_SOCKET_ERROR) RaiseLastSocketError();
  return AResult;
}

Integer TIdStack::CheckForSocketError(Integer AResult, std::initializer_list<Integer> AIgnore) {
  if (AResult != Id_SOCKET_ERROR) return AResult;
  Integer err = WSGetLastError();
  // The result is then the error code and not -1: with WSAEWOULDBLOCK ignored, the caller gets
  // 10035 and must not take it for a byte count.
  if (std::find(AIgnore.begin(), AIgnore.end(), err) != AIgnore.end()) return err;
  RaiseSocketError(err);
  std::abort();
}

// This base version switches keep-alive on or off and ignores the time and interval.
void TIdStack::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, Integer, Integer) {
  SetSocketOption(ASocket, Id_SOL_SOCKET, Id_SO_KEEPALIVE, AEnabled ? 1 : 0);
}

Word TIdStack::CalcCheckSum(const TIdBytes& AData) {
  uint32_t sum = 0;
  size_t n = AData.size();
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += ReadUInt16At(AData, static_cast<Integer>(i));
  // An odd last byte is added by itself, as a value from 0 to 255.
  if (i < n) sum += AData[i];
  // Folds the carries back into 16 bits. The second fold is needed because the first can carry
  // again: 0x1FFFF gives 0x10000, then 0x10001, and the complement's low 16 bits are 0xFFFE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<Word>(~sum);
}

// Localhost and literals are answered without a lookup, so only real names can cost a resolver
// call or fail in one.
std::string TIdStack::ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4:
      if (EqualsNoCase(AHost, "LOCALHOST")) return "127.0.0.1";
      if (IsIP(AHost)) return AHost;
      return LookupHostAddress(AHost, Id_IPv4);
    case Id_IPv6: {
      if (EqualsNoCase(AHost, "LOCALHOST")) return "::1";
      std::string r = NormalizeIPv6Address(AHost);
      // An empty result from NormalizeIPv6Address means the text is no IPv6 literal, so it is
      // looked up as a name.
      return r.empty() ? LookupHostAddress(AHost, Id_IPv6) : r;
    }
    default:
      throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
}

bool TIdStack::IsIP(std::string AIP) {
  for (int i = 0; i < 4; ++i) {
    Integer part = TrimStrToIntDef(CutToken(AIP, ".", true, true), -1);
    if (part < 0 || part > 255) return false;
  }
  return AIP.empty();
}

bool TIdStack::IsValidIPv4MulticastGroup(const std::string& Value) {
  if (!IsIP(Value)) return false;
  std::string s = Value;
  Integer first = TrimStrToIntDef(CutToken(s, ".", true, true), -1);
  return first >= 224 && first <= 239;
}

bool TIdStack::IsValidIPv6MulticastGroup(const std::string& Value) {
  std::string s = NormalizeIPv6Address(Value);
  // Multicast IPv6 addresses have FF as their top byte; ff02::1 passes once normalised.
  return !s.empty() && HasPrefixNoCase(s, "FF");
}

void TIdStack::AddLocalAddressesToList(TStrings* AAddresses) {
  TIdStackLocalAddressList list;
  GetLocalAddressList(&list);
  if (list.Count() == 0) return;
  AAddresses->BeginUpdate();
  for (int i = 0; i < list.Count(); ++i)
    if (list.Addresses(i)->IPVersion == Id_IPv4) AAddresses->Add(list.Addresses(i)->IPAddress);
  AAddresses->EndUpdate();
}

std::string TIdStack::LocalAddress() {
  TIdStackLocalAddressList list;
  GetLocalAddressList(&list);
  for (int i = 0; i < list.Count(); ++i)
    if (list.Addresses(i)->IPVersion == Id_IPv4) return list.Addresses(i)->IPAddress;
  return "";
}

// Each call refills the same list, so a pointer kept from an earlier call shows the new content.
// Callers must not free it.
TStrings* TIdStack::LocalAddresses() {
  if (!FLocalAddresses) FLocalAddresses = std::make_unique<TStringList>();
  FLocalAddresses->BeginUpdate();
  FLocalAddresses->Clear();
  AddLocalAddressesToList(FLocalAddresses.get());
  FLocalAddresses->EndUpdate();
  return FLocalAddresses.get();
}

}  // namespace vrn
