#include "transport/socket/socket_handle.h"

#include <algorithm>
#include <cerrno>

#include "rtl/sysutils.h"
#include "transport/core/base_component.h"
#include "transport/socket/socket_drain.h"
#include "transport/socket/winsock_binding.h"

namespace vrn {

namespace {

// The most unread input dropped before a stream socket closes (DropUnreadInput).
constexpr size_t cUnreadDroppedOnClose = 1u << 20;

// What the peer sent and nobody read, dropped before its socket closes: left there it makes the
// close a reset, which takes from the peer what it has still to read of the last sends (a stray
// line end after a request, TLS's close notice sent right behind one). What the caller's last
// call reported stays its own.
void DropUnreadInput(TIdStackSocketHandle ASocket) {
  const int lastError = LastSocketError();
  const int lastErrno = errno;
  char sink[16384];
  for (size_t dropped = 0; dropped < cUnreadDroppedOnClose;) {
    const Integer n = winsock::recv(ASocket, sink, static_cast<Integer>(sizeof(sink)), Id_MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  SetLastSocketError(lastError);
  errno = lastErrno;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdSocketHandle
// ---------------------------------------------------------------------------------------------

void TIdSocketHandle::TUse::ReleasePending() {
  std::vector<TIdStackSocketHandle> release;
  {
    std::lock_guard<std::mutex> g(FOwner->FUseLock);
    if (FOwner->FUsers.load() == 0) {
      release.swap(FOwner->FPendingRelease);
      FOwner->FHasPendingRelease.store(false);
    }
  }
  // The release runs at the end of someone else's call (a receive just posted, a send): what
  // that call reported stays its own, not the close's.
  const int lastError = LastSocketError();
  const int lastErrno = errno;
  for (TIdStackSocketHandle h : release) {
    try {
      FOwner->ReleaseSocket(h);
    } catch (...) {
      // The socket is closed either way; a failed linger setting is nobody's business here.
    }
  }
  SetLastSocketError(lastError);
  errno = lastErrno;
}

TIdSocketHandle::TIdSocketHandle(TCollection* ACollection) : TCollectionItem(ACollection) {
  // The handle closes its socket through the stack, so it keeps the stack alive as long as
  // it lives, whoever owns it.
  TIdStack::IncUsage();
  if (auto* handles = dynamic_cast<TIdSocketHandles*>(ACollection)) FPort = handles->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
  try {
    CloseSocket();
  } catch (...) {
    // A destructor cannot raise; the descriptor is released either way.
  }
  TIdStack::DecUsage();
}

void TIdSocketHandle::SetHandle(TIdStackSocketHandle AHandle) {
  {
    std::lock_guard<std::mutex> g(FUseLock);
    FHandle.store(AHandle);
    FHandleAllocated.store(AHandle != Id_INVALID_SOCKET_HANDLE);
    FReceiveTimeout.store(0);
    FSendTimeout.store(0);
    FSendStalled.store(false);
    if (AHandle != Id_INVALID_SOCKET_HANDLE) FSendCut.store(false);
  }
  if (AHandle == Id_INVALID_SOCKET_HANDLE) {
    FSocketType = 0;
    return;
  }
  // A new socket closes plainly unless asked otherwise for it.
  FDrainOnClose.store(false);
  GStackInstance->GetSocketOption(AHandle, Id_SOL_SOCKET, Id_SO_TYPE, FSocketType);
  if (FSocketType == Id_SOCK_STREAM) {
    Integer noDelay = 0;
    GStackInstance->GetSocketOption(AHandle, Id_IPPROTO_TCP, Id_TCP_NODELAY, noDelay);
    FUseNagle = noDelay == 0;
  }
}

void TIdSocketHandle::AllocateSocket(Integer ASocketType, Integer AProtocol) {
  CloseSocket();
  SetHandle(GStackInstance->NewSocketHandle(ASocketType, AProtocol, FIPVersion, FOverLapped));
}

void TIdSocketHandle::ReleaseSocket(TIdStackSocketHandle ASocket) { GStackInstance->Disconnect(ASocket); }

void TIdSocketHandle::CloseForSendTimeOut() {
  FSendCut.store(true);
  CloseSocket();
}

void TIdSocketHandle::CloseSocket() {
  std::lock_guard<TIdCriticalSection> conn(FConnectionLock);
  TIdStackSocketHandle h;
  bool deferred;
  {
    std::lock_guard<std::mutex> g(FUseLock);
    if (!FHandleAllocated.load()) return;
    FHandleAllocated.store(false);
    h = FHandle.load();
    // Said before the count is read: a call leaving meanwhile either is seen here or sees this.
    FHasPendingRelease.store(true);
    deferred = FUsers.load() > 0;
    if (deferred) FPendingRelease.push_back(h);
    else FHasPendingRelease.store(!FPendingRelease.empty());
  }
  if (deferred) {
    // Calls are under way on the socket: waking them is all a close may do now; the last of
    // them releases the number.
    winsock::shutdown(h, Id_SD_BOTH);
    FDrainOnClose.store(false);
    SetHandle(Id_INVALID_SOCKET_HANDLE);
    return;
  }
  if (FDrainOnClose.exchange(false) && TIdSocketDrain::Instance().Take(h)) {
    SetHandle(Id_INVALID_SOCKET_HANDLE);
    return;
  }
  if (FSocketType == Id_SOCK_STREAM) DropUnreadInput(h);
  try {
    ReleaseSocket(h);
  } catch (...) {
    SetHandle(Id_INVALID_SOCKET_HANDLE);
    throw;
  }
  SetHandle(Id_INVALID_SOCKET_HANDLE);
}

void TIdSocketHandle::Reset(bool AResetLocal) {
  SetHandle(Id_INVALID_SOCKET_HANDLE);
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::SetBinding(const std::string& AIP, Word APort, TIdIPVersion AIPVersion) {
  FIP = AIP;
  FPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::SetPeer(const std::string& AIP, Word APort, TIdIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::UpdateBindingLocal() { GStackInstance->GetSocketName(Handle(), FIP, FPort, FIPVersion); }

void TIdSocketHandle::UpdateBindingPeer() {
  GStackInstance->GetPeerName(Handle(), FPeerIP, FPeerPort, FIPVersion);
}

bool TIdSocketHandle::TryBind(const std::string& AIP, Word APort, TIdIPVersion AIPVersion) {
  try {
    GStackInstance->Bind(Handle(), AIP, APort, AIPVersion);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

void TIdSocketHandle::Bind() {
  SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, FReuseSocket == rsTrue ? 1 : 0);
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMin > FClientPortMax)
      throw EIdInvalidPortRange(FormatInvariant(RSInvalidPortRange, {FClientPortMin, FClientPortMax}));
    for (Integer port = FClientPortMax; port >= FClientPortMin; --port)
      if (TryBind(FIP, static_cast<Word>(port), FIPVersion)) {
        UpdateBindingLocal();
        return;
      }
    throw EIdCanNotBindPortInRange(FormatInvariant(RSCannotBindRange, {FClientPortMin, FClientPortMax}));
  }
  try {
    GStackInstance->Bind(Handle(), FIP, FPort, FIPVersion);
  } catch (const Exception&) {
    RaiseAsOuterException(EIdCouldNotBindSocket(RSCouldNotBindSocket));
  }
  UpdateBindingLocal();
}

void TIdSocketHandle::Listen(Integer AQueueCount) { GStackInstance->Listen(Handle(), AQueueCount); }

void TIdSocketHandle::RefreshAddresses() {
  // A connect timed out and closed by another thread leaves the addresses alone.
  std::lock_guard<TIdCriticalSection> conn(FConnectionLock);
  if (!HandleAllocated()) return;
  UpdateBindingLocal();
  UpdateBindingPeer();
}

void TIdSocketHandle::Connect() {
  {
    TUse use(this);
    if (!use.Valid()) GStackInstance->RaiseSocketError(WSAENOTSOCK);
    GStackInstance->Connect(use.Handle(), FPeerIP, FPeerPort, FIPVersion);
  }
  RefreshAddresses();
}

bool TIdSocketHandle::ConnectWithin(Integer AMSec) {
  {
    TUse use(this);
    if (!use.Valid()) GStackInstance->RaiseSocketError(WSAENOTSOCK);
    TIdStackSocketHandle h = use.Handle();
    // The connect waits here, on the calling thread, so no second thread ever touches a socket
    // that the time-out closes.
    auto setBlocking = [h](bool ABlocking) {
      Cardinal arg = ABlocking ? 0 : 1;
      GStackInstance->CheckForSocketError(GStackInstance->IOControl(h, Id_FIONBIO, arg));
    };
    setBlocking(false);
    Integer err = 0;
    try {
      GStackInstance->Connect(h, FPeerIP, FPeerPort, FIPVersion);
    } catch (const EIdSocketError& e) {
      err = e.LastError();
    }
    if (err == WSAEWOULDBLOCK) {
      TWSAPollFd fd{h, Id_POLLOUT, 0};
      // One wait, unless an anti-freeze wants its turns in between (steps of at most 125 ms).
      const bool antiFreeze = TIdAntiFreezeBase::ShouldUse();
      const Integer step = antiFreeze ? std::min<Integer>(TIdAntiFreezeBase::IdleStep(), 125) : AMSec;
      Integer left = AMSec;
      Integer ready = 0;
      while (left > 0) {
        ready = winsock::WSAPoll(&fd, 1, std::min(left, step));
        if (ready != 0 || !antiFreeze) break;
        TIdAntiFreezeBase::DoProcess(true);
        left -= step;
      }
      if (ready == Id_SOCKET_ERROR) err = GStackInstance->WSGetLastError();
      else if (ready == 0) err = WSAETIMEDOUT;
      else GStackInstance->GetSocketOption(h, Id_SOL_SOCKET, Id_SO_ERROR, err);
    }
    setBlocking(true);
    if (err == WSAETIMEDOUT) return false;
    if (err != 0) GStackInstance->RaiseSocketError(err);
  }
  RefreshAddresses();
  return true;
}

bool TIdSocketHandle::Accept(TIdStackSocketHandle ASocket) {
  Reset(true);
  std::string ip;
  Word port = 0;
  TIdIPVersion version = Id_IPv4;
  TIdStackSocketHandle accepted = GStackInstance->Accept(ASocket, ip, port, version);
  if (accepted == Id_INVALID_SOCKET_HANDLE) return false;
  SetHandle(accepted);
  UpdateBindingLocal();
  SetPeer(ip, port, version);
  return true;
}

Integer TIdSocketHandle::Receive(TIdBytes& VBuffer) {
  TUse use(this);
  // Closed by another thread: nothing more will come.
  if (!use.Valid()) return 0;
  return GStackInstance->Receive(use.Handle(), VBuffer);
}

Integer TIdSocketHandle::ReceiveWithin(TIdBytes& VBuffer, Integer ATimeout) {
  return ReceiveWithin(VBuffer.data(), static_cast<Integer>(VBuffer.size()), ATimeout);
}

Integer TIdSocketHandle::ReceiveWithin(uint8_t* VData, Integer ALength, Integer ATimeout) {
  TUse use(this);
  // Closed by another thread: nothing more will come.
  if (!use.Valid()) return 0;
  Integer flags = 0;
  if (ATimeout == 0) {
    flags = Id_MSG_DONTWAIT;
  } else {
    Integer limit = ATimeout < 0 ? 0 : ATimeout;
    if (FReceiveTimeout.load(std::memory_order_relaxed) != limit) {
      GStackInstance->SetSocketOption(use.Handle(), Id_SOL_SOCKET, Id_SO_RCVTIMEO, limit);
      FReceiveTimeout.store(limit, std::memory_order_relaxed);
    }
  }
  Integer r = winsock::recv(use.Handle(), reinterpret_cast<char*>(VData), ALength, flags);
  if (r != Id_SOCKET_ERROR) return r;
  // A blocking receive that ran out of its time-out reports WSAETIMEDOUT; a poll that found
  // nothing says "would block", which is the same thing here.
  Integer err = GStackInstance->WSGetLastError();
  if (err != WSAETIMEDOUT && err != WSAEWOULDBLOCK) GStackInstance->RaiseSocketError(err);
  GStackInstance->WSSetLastError(WSAETIMEDOUT);
  return Id_SOCKET_ERROR;
}

Integer TIdSocketHandle::SendPartOfWrite(const TIdBytes& ABuffer, Integer AOffset, Integer ASize,
                                         uint64_t& VWriteStart) {
  TUse use(this);
  if (!use.Valid()) GStackInstance->RaiseSocketError(WSAESHUTDOWN);
  const Integer count = BytesRangeLength(ABuffer, ASize, AOffset);
  // A zero-length send still reaches the socket.
  const uint8_t* data = count > 0 ? ABuffer.data() + AOffset : nullptr;
  Integer sent;
  if (FSendStalled.load(std::memory_order_relaxed)) {
    sent = SendAfterStall(use.Handle(), data, count);
  } else {
    sent = RawSendOnce(use.Handle(), data, count, Id_MSG_DONTWAIT);
    if (sent != count) sent = SendWaiting(use.Handle(), data, count, sent, VWriteStart);
  }
  if (sent < 0) GStackInstance->RaiseSocketError(GStackInstance->WSGetLastError());
  return sent;
}

Integer TIdSocketHandle::RawSendOnce(TIdStackSocketHandle ASocket, const uint8_t* AData, Integer ALength,
                                     Integer AFlags) {
  return winsock::send(ASocket, reinterpret_cast<const char*>(AData), ALength, AFlags);
}

Integer TIdSocketHandle::SendUnboundOrStalled(const TUse& AUse, const uint8_t* AData, Integer ALength) {
  if (!AUse.Valid()) {
    GStackInstance->WSSetLastError(WSAESHUTDOWN);
    return Id_SOCKET_ERROR;
  }
  return SendAfterStall(AUse.Handle(), AData, ALength);
}

Integer TIdSocketHandle::SendWaiting(TIdStackSocketHandle ASocket, const uint8_t* AData, Integer ALength,
                                     Integer ASent, uint64_t& VStart) {
  if (ASent < 0 && GStackInstance->WSGetLastError() != WSAEWOULDBLOCK) return ASent;
  Integer done = std::max<Integer>(ASent, 0);
  const Integer limit = FSendTimeout.load(std::memory_order_relaxed);
  if (VStart == 0) VStart = GetTickCount64();
  const uint64_t start = VStart;
  for (;;) {
    Integer wait = -1;
    if (limit > 0) {
      const uint64_t spent = GetTickCount64() - start;
      if (spent >= static_cast<uint64_t>(limit)) break;
      wait = limit - static_cast<Integer>(spent);
    }
    // The wait goes on through signals, with what is left of the time-out.
    TWSAPollFd fd{ASocket, Id_POLLOUT, 0};
    const Integer ready = winsock::WSAPoll(&fd, 1, wait);
    if (ready == Id_SOCKET_ERROR) return done > 0 ? done : Id_SOCKET_ERROR;
    if (ready == 0) continue;
    const Integer n = RawSendOnce(ASocket, AData + done, ALength - done, Id_MSG_DONTWAIT);
    if (n > 0) {
      done += n;
      if (done == ALength) return done;
      continue;
    }
    if (n < 0 && GStackInstance->WSGetLastError() == WSAEWOULDBLOCK) continue;
    // A failure (the peer's reset, a shutdown): what went is told, the next send finds it again.
    return done > 0 ? done : n;
  }
  // The peer took too little for the whole time-out: it has stopped reading. Nothing of this
  // send is said to have gone, so the write fails rather than waiting on with the rest.
  FSendStalled.store(true, std::memory_order_relaxed);
  GStackInstance->WSSetLastError(WSAETIMEDOUT);
  return Id_SOCKET_ERROR;
}

Integer TIdSocketHandle::SendAfterStall(TIdStackSocketHandle ASocket, const uint8_t* AData, Integer ALength) {
  const Integer sent = RawSendOnce(ASocket, AData, ALength, Id_MSG_DONTWAIT);
  if (sent == ALength) {
    FSendStalled.store(false, std::memory_order_relaxed);
  } else if (sent < 0 && GStackInstance->WSGetLastError() == WSAEWOULDBLOCK) {
    GStackInstance->WSSetLastError(WSAETIMEDOUT);
  }
  return sent;
}

Integer TIdSocketHandle::Send(const std::string& AData, const IIdTextEncodingPtr& AByteEncoding) {
  TIdBytes bytes = TextToBytes(AData, AByteEncoding);
  Integer sent = 0;
  const Integer total = static_cast<Integer>(bytes.size());
  while (sent < total) sent += Send(bytes, sent, total - sent);
  return sent;
}

void TIdSocketHandle::SendTo(const std::string& AIP, Word APort, const TIdBytes& ABuffer, TIdIPVersion AIPVersion) {
  SendTo(AIP, APort, ABuffer, 0, -1, AIPVersion);
}

void TIdSocketHandle::SendTo(const std::string& AIP, Word APort, const TIdBytes& ABuffer, Integer AOffset,
                             Integer ASize, TIdIPVersion AIPVersion) {
  TUse use(this);
  if (!use.Valid()) GStackInstance->RaiseSocketError(WSAENOTSOCK);
  GStackInstance->SendTo(use.Handle(), ABuffer, AOffset, ASize, AIP, APort, AIPVersion);
}

void TIdSocketHandle::SendTo(const std::string& AIP, Word APort, const std::string& AData, TIdIPVersion AIPVersion,
                             const IIdTextEncodingPtr& AByteEncoding) {
  SendTo(AIP, APort, TextToBytes(AData, AByteEncoding), AIPVersion);
}

Integer TIdSocketHandle::RecvFrom(TIdBytes& ABuffer, std::string& VIP, Word& VPort, TIdIPVersion& VIPVersion) {
  TUse use(this);
  if (!use.Valid()) GStackInstance->RaiseSocketError(WSAENOTSOCK);
  return GStackInstance->ReceiveFrom(use.Handle(), ABuffer, VIP, VPort, VIPVersion);
}

void TIdSocketHandle::Broadcast(const TIdBytes& AData, Word APort, const std::string& AIP) {
  std::string ip = Trim(AIP);
  if (!ip.empty()) {
    ip = GStackInstance->ResolveHost(ip, FIPVersion);
  } else if (FIPVersion == Id_IPv4) {
    ip = "255.255.255.255";
  } else {
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
  SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, 1);
  try {
    SendTo(ip, APort, AData, FIPVersion);
  } catch (...) {
    SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, FBroadcastEnabled ? 1 : 0);
    throw;
  }
  SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, FBroadcastEnabled ? 1 : 0);
}

void TIdSocketHandle::Broadcast(const std::string& AData, Word APort, const std::string& AIP,
                                const IIdTextEncodingPtr& AByteEncoding) {
  Broadcast(TextToBytes(AData, AByteEncoding), APort, AIP);
}

bool TIdSocketHandle::PeerClosed() {
  TUse use(this);
  if (!use.Valid()) return true;
  char probe;
  Integer r = winsock::recv(use.Handle(), &probe, 1, Id_MSG_PEEK | Id_MSG_DONTWAIT);
  if (r > 0) return false;
  if (r == 0) return true;  // the orderly end, and nothing before it left unread
  // A reset or another failure ends the connection too; "would block" means alive and idle.
  return GStackInstance->WSGetLastError() != WSAEWOULDBLOCK;
}

bool TIdSocketHandle::Readable(Integer AMSec) {
  if (AMSec == IdTimeoutDefault) AMSec = IdTimeoutInfinite;
  // One wait, unless an anti-freeze wants its turns in between.
  if (TIdAntiFreezeBase::ShouldUse()) return ReadableInSteps(AMSec);
  if (!HandleAllocated()) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return Select(AMSec);
}

bool TIdSocketHandle::ReadableInSteps(Integer AMSec) {
  const Integer step = TIdAntiFreezeBase::IdleStep();
  for (;;) {
    // The anti-freeze's turn after a step may have closed the socket.
    if (!HandleAllocated()) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    if (AMSec != IdTimeoutInfinite && AMSec <= step) return Select(AMSec);
    if (Select(step)) return true;
    if (AMSec != IdTimeoutInfinite) AMSec -= step;
  }
}

bool TIdSocketHandle::Select(Integer ATimeout) {
  bool ready;
  {
    TUse use(this);
    // Closed meanwhile: a close counts as readable, so the caller goes on to find it.
    if (!use.Valid()) return true;
    TWSAPollFd fd{use.Handle(), Id_POLLIN, 0};
    Integer r = GStackInstance->CheckForSocketError(winsock::WSAPoll(&fd, 1, ATimeout < 0 ? -1 : ATimeout));
    ready = r > 0 && fd.REvents != 0;
  }
  TIdAntiFreezeBase::DoProcess(!ready);
  return ready;
}

void TIdSocketHandle::SetSockOpt(Integer ALevel, Integer AOptName, Integer AOptVal) {
  GStackInstance->SetSocketOption(Handle(), ALevel, AOptName, AOptVal);
  // ReceiveWithin sets the receive time-out only when it differs from what it knows.
  if (ALevel == Id_SOL_SOCKET && AOptName == Id_SO_RCVTIMEO) FReceiveTimeout.store(std::max<Integer>(AOptVal, 0));
  if (ALevel == Id_SOL_SOCKET && AOptName == Id_SO_SNDTIMEO) FSendTimeout.store(std::max<Integer>(AOptVal, 0));
}

void TIdSocketHandle::GetSockOpt(Integer ALevel, Integer AOptName, Integer& VOptVal) {
  GStackInstance->GetSocketOption(Handle(), ALevel, AOptName, VOptVal);
}

void TIdSocketHandle::SetNagleOpt(bool AEnabled) {
  if (HandleAllocated() && FSocketType == Id_SOCK_STREAM) SetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, AEnabled ? 0 : 1);
}

void TIdSocketHandle::SetUseNagle(bool AValue) {
  if (FUseNagle == AValue) return;
  FUseNagle = AValue;
  SetNagleOpt(AValue);
}

void TIdSocketHandle::SetBroadcastEnabled(bool AValue) {
  if (FBroadcastEnabled == AValue) return;
  FBroadcastEnabled = AValue;
  if (HandleAllocated()) SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, AValue ? 1 : 0);
}

void TIdSocketHandle::SetTTL(Integer AValue) {
  if (FIPVersion == Id_IPv4) SetSockOpt(Id_IPPROTO_IP, Id_IP_TTL, AValue);
  else SetSockOpt(Id_IPPROTO_IPV6, Id_IPV6_UNICAST_HOPS, AValue);
}

void TIdSocketHandle::SetKeepAliveValues(bool AEnabled, Integer ATimeMS, Integer AInterval) {
  GStackInstance->SetKeepAliveValues(Handle(), AEnabled, ATimeMS, AInterval);
}

void TIdSocketHandle::SetLoopBack(bool AValue) { GStackInstance->SetLoopBack(Handle(), AValue, FIPVersion); }

void TIdSocketHandle::SetMulticastTTL(Byte AValue) { GStackInstance->SetMulticastTTL(Handle(), AValue, FIPVersion); }

void TIdSocketHandle::AddMulticastMembership(const std::string& AGroupIP) {
  GStackInstance->AddMulticastMembership(Handle(), AGroupIP, FIP, FIPVersion);
}

void TIdSocketHandle::DropMulticastMembership(const std::string& AGroupIP) {
  GStackInstance->DropMulticastMembership(Handle(), AGroupIP, FIP, FIPVersion);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  if (HandleAllocated()) throw EIdCannotSetIPVersionWhenConnected(RSCannotSetIPVersionWhenConnected);
  FIPVersion = AValue;
}

void TIdSocketHandle::SetLingerState(Integer AValue) {
  FLingerState = AValue;
  GStackInstance->SetLingerState(AValue);
}

void TIdSocketHandle::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TIdSocketHandle*>(Source);
  if (!src) {
    TCollectionItem::Assign(Source);
    return;
  }
  FIP = src->FIP;
  FPort = src->FPort;
  FPeerIP = src->FPeerIP;
  FPeerPort = src->FPeerPort;
  FIPVersion = src->FIPVersion;
}

// ---------------------------------------------------------------------------------------------
// TIdSocketHandles
// ---------------------------------------------------------------------------------------------

TIdSocketHandles::TIdSocketHandles(TComponent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* ACollection) { return new TIdSocketHandle(ACollection); }) {}

TIdSocketHandle* TIdSocketHandles::Add() {
  auto* item = static_cast<TIdSocketHandle*>(TOwnedCollection::Add());
  item->SetPort(FDefaultPort);
  return item;
}

TIdSocketHandle* TIdSocketHandles::Items(int AIndex) const {
  return static_cast<TIdSocketHandle*>(TOwnedCollection::Items(AIndex));
}

void TIdSocketHandles::SetItems(int AIndex, const TIdSocketHandle* AValue) { Items(AIndex)->Assign(AValue); }

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TIdStackSocketHandle AHandle) const {
  for (int i = Count() - 1; i >= 0; --i)
    if (Items(i)->Handle() == AHandle) return Items(i);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TIdIPAddress
// ---------------------------------------------------------------------------------------------

std::unique_ptr<TIdIPAddress> TIdIPAddress::MakeAddressObject(const std::string& AIP) {
  auto result = MakeAddressObject(AIP, Id_IPv6);
  return result ? std::move(result) : MakeAddressObject(AIP, Id_IPv4);
}

std::unique_ptr<TIdIPAddress> TIdIPAddress::MakeAddressObject(const std::string& AIP, TIdIPVersion AIPVersion) {
  auto result = std::make_unique<TIdIPAddress>();
  bool error = true;
  if (AIPVersion == Id_IPv6) {
    TryIPv6TextToAddress(AIP, result->IPv6, error);
  } else if (!AIP.empty()) {
    result->IPv4 = IPv4TextToUInt32(AIP, error);
  }
  if (error) return nullptr;
  result->AddrType = AIPVersion;
  return result;
}

Integer TIdIPAddress::CompareAddress(const std::string& AIP, bool& VErr) const {
  auto other = MakeAddressObject(AIP);
  VErr = !other || other->AddrType != AddrType;
  if (VErr) return 0;
  if (AddrType == Id_IPv4) return IPv4 > other->IPv4 ? 1 : IPv4 < other->IPv4 ? -1 : 0;
  for (size_t i = 0; i < IPv6.size(); ++i)
    if (IPv6[i] != other->IPv6[i]) return IPv6[i] > other->IPv6[i] ? 1 : -1;
  return 0;
}

TIdBytes TIdIPAddress::HToNBytes() const {
  TIdBytes result;
  if (AddrType == Id_IPv4) {
    for (int shift = 24; shift >= 0; shift -= 8) result.push_back(static_cast<Byte>(IPv4 >> shift));
  } else {
    for (Word group : IPv6) {
      result.push_back(static_cast<Byte>(group >> 8));
      result.push_back(static_cast<Byte>(group));
    }
  }
  return result;
}

std::string TIdIPAddress::IPv4AsString() const { return AddrType == Id_IPv4 ? UInt32ToIPv4Text(IPv4) : ""; }

std::string TIdIPAddress::IPv6AsString() const { return AddrType == Id_IPv6 ? IPv6AddressToText(IPv6) : ""; }

std::string TIdIPAddress::IPAsString() const { return AddrType == Id_IPv4 ? IPv4AsString() : IPv6AsString(); }

}  // namespace vrn
