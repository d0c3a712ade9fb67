// TIdSocketHandle: one operating-system socket with its local binding, its peer address and the
// per-socket options the transport sets. A socket I/O handler owns one free-standing handle per
// connection; a server keeps its listening handles in a TIdSocketHandles collection, which owns
// them. TIdIPAddress is a parsed IPv4 or IPv6 address, owned by whoever made it.
//
// Every call goes through the process-wide socket stack. A handle is used by the thread that
// owns the connection, but another thread may close it (a server stopping, a connection being
// dropped from outside): each call that can wait holds the socket number for its duration, and
// a close that finds calls under way shuts the socket down (which wakes them) and leaves the
// release of the number to the last of them, so no call ever lands on a number that the
// system has meanwhile given to another socket.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket_errors.h"
#include "rtl/classes.h"
#include "transport/core/bytes.h"
#include "transport/core/exceptions.h"
#include "transport/core/global.h"
#include "transport/core/text_encoding.h"
#include "transport/socket/stack.h"

namespace vrn {

enum TIdReuseSocket : uint8_t { rsOSDependent, rsTrue, rsFalse };

constexpr const char* RSCannotBindRange = "Can not bind in port range (%d - %d)";
constexpr const char* RSInvalidPortRange = "Invalid Port Range (%d - %d)";
constexpr const char* RSCouldNotBindSocket = "Could not bind socket.";
constexpr const char* RSCannotSetIPVersionWhenConnected = "Cannot change IPVersion when connected";
constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";

// A read or wait limit in milliseconds: -1 the component's default, -2 no limit, 0 a poll.
constexpr Integer IdTimeoutDefault = -1;
constexpr Integer IdTimeoutInfinite = -2;

class TIdSocketHandle : public TCollectionItem {
 public:
  explicit TIdSocketHandle(TCollection* ACollection = nullptr);
  ~TIdSocketHandle() override;  // closes the socket
  VRN_CLASSNAME(TIdSocketHandle)

  // Closes any held socket, then takes a new one of the type and protocol with IPVersion and
  // OverLapped. Raises the stack's socket error when none can be made.
  void AllocateSocket(Integer ASocketType = Id_SOCK_STREAM, Integer AProtocol = Id_IPPROTO_IP);
  // SO_REUSEADDR per ReuseSocket, then the client port range from the top down (Port 0 with
  // both bounds set), else IP:Port. Raises EIdInvalidPortRange, EIdCanNotBindPortInRange or
  // EIdCouldNotBindSocket (the stack's error as inner exception).
  void Bind();
  void Listen(Integer AQueueCount = 5);
  // Connects to PeerIP:PeerPort, blocking; raises the stack's socket error. The addresses are
  // refreshed afterwards unless the socket was closed meanwhile.
  virtual void Connect();
  // Connects with a limit of AMSec milliseconds (above 0), waiting on the calling thread: in
  // one wait, or while an anti-freeze is in use in steps of its IdleTimeOut (125 ms at most)
  // with its turn after each step that ends without the connect done. False when the limit ran
  // out: the connect is still under way and the caller closes the socket. A failed connect
  // raises the stack's socket error.
  bool ConnectWithin(Integer AMSec);
  // Forgets any handle, accepts one connection of the listening socket ASocket and takes it;
  // false when none was accepted.
  bool Accept(TIdStackSocketHandle ASocket);
  // Releases the socket; any number of calls close it once.
  virtual void CloseSocket();
  // Makes the next close a drained one (transport/socket/socket_drain.h): the peer gets what
  // was sent last even while it is still sending. When a call is still under way on the socket
  // at the close, the close is the plain one (it must wake that call).
  void SetDrainOnClose(bool AValue) { FDrainOnClose.store(AValue, std::memory_order_release); }
  // Drops the handle without closing it, clears the peer address and the IP version, and with
  // AResetLocal the local address.
  void Reset(bool AResetLocal = true);
  void SetBinding(const std::string& AIP, Word APort, TIdIPVersion AIPVersion = Id_IPv4);
  void SetPeer(const std::string& AIP, Word APort, TIdIPVersion AIPVersion = Id_IPv4);
  void UpdateBindingLocal();
  void UpdateBindingPeer();

  // Data. Each passes the handle to the stack operation of the same kind; errors are raised
  // by the stack. A socket closed by another thread receives 0 bytes and sends nothing (-1,
  // last socket error 10058).
  Integer Receive(TIdBytes& VBuffer);
  // Receive that waits at most ATimeout ms for the first byte (-1 and -2 no limit, 0 not at
  // all): the count, 0 when the peer has ended the connection, -1 with the stack's last error
  // WSAETIMEDOUT when the limit passed; other failures raise as in Receive. The limit is the
  // socket's own receive time-out, set only when it changes, so a read with a limit costs the
  // one system call a read without one does.
  Integer ReceiveWithin(TIdBytes& VBuffer, Integer ATimeout);
  // The same into ALength bytes at VData.
  Integer ReceiveWithin(uint8_t* VData, Integer ALength, Integer ATimeout);
  //
  // A send time-out (SO_SNDTIMEO set through SetSockOpt) bounds a whole send, not each piece
  // the socket takes, and a signal does not cut it short: a send that cannot go out whole within
  // it fails with WSAETIMEDOUT (raised by Send), whatever part of it went, since the peer has
  // stopped reading. From then on the socket's sends take only what it has room for at once,
  // failing with WSAETIMEDOUT when it has none, until one send goes out whole; so a close frame
  // after it does not wait once more.
  Integer Send(const TIdBytes& ABuffer, Integer AOffset = 0, Integer ASize = -1) {
    uint64_t start = 0;
    return SendPartOfWrite(ABuffer, AOffset, ASize, start);
  }
  // Send as one piece of a longer write whose pieces share one time-out: VWriteStart is when the
  // write's clock started (GetTickCount64), or 0 for not yet, and then the first send of it that
  // has to wait sets it. A piece waits only for what is left of the time-out, and one sent after
  // it ran out takes only what the socket has room for at once (failing as above otherwise).
  Integer SendPartOfWrite(const TIdBytes& ABuffer, Integer AOffset, Integer ASize, uint64_t& VWriteStart);
  // Closes the socket for a write another thread is in, once the write's send time-out has run
  // out elsewhere (an owner that waited that long for it): that write fails as a time-out
  // (SendsTimedOut), not as a connection that ended.
  void CloseForSendTimeOut();
  // A send on the socket waited out the send time-out (until one goes whole), or the socket was
  // closed by CloseForSendTimeOut (until the next socket).
  bool SendsTimedOut() const {
    return FSendStalled.load(std::memory_order_relaxed) || FSendCut.load(std::memory_order_relaxed);
  }
  // One send of ALength bytes at AData on the socket, without raising: ALength, or
  // Id_SOCKET_ERROR with the socket error set (WSAESHUTDOWN once the socket is closed), or (after
  // a failure other than the time-out) the count that went before it.
  Integer SendStraight(const uint8_t* AData, Integer ALength) {
    TUse use(this);
    if (!use.Valid() || FSendStalled.load(std::memory_order_relaxed)) [[unlikely]]
      return SendUnboundOrStalled(use, AData, ALength);
    // A send that does not wait: the one that must is timed from here, on its own path.
    const Integer sent = RawSendOnce(use.Handle(), AData, ALength, Id_MSG_DONTWAIT);
    if (sent != ALength) [[unlikely]] {
      uint64_t start = 0;
      return SendWaiting(use.Handle(), AData, ALength, sent, start);
    }
    return sent;
  }
  Integer Send(const std::string& AData, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void SendTo(const std::string& AIP, Word APort, const TIdBytes& ABuffer, TIdIPVersion AIPVersion = Id_IPv4);
  void SendTo(const std::string& AIP, Word APort, const TIdBytes& ABuffer, Integer AOffset, Integer ASize,
              TIdIPVersion AIPVersion = Id_IPv4);
  void SendTo(const std::string& AIP, Word APort, const std::string& AData, TIdIPVersion AIPVersion = Id_IPv4,
              const IIdTextEncodingPtr& AByteEncoding = nullptr);
  Integer RecvFrom(TIdBytes& ABuffer, std::string& VIP, Word& VPort, TIdIPVersion& VIPVersion);
  void Broadcast(const TIdBytes& AData, Word APort, const std::string& AIP = "");
  void Broadcast(const std::string& AData, Word APort, const std::string& AIP = "",
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Looks at the socket without taking anything from it and without waiting: true when the
  // peer has ended the connection (or it failed) and no received byte is pending. Safe from
  // any thread.
  bool PeerClosed();

  // Waiting. Readable: -1 waits without limit; raises EIdConnClosedGracefully when no socket
  // is held. While an anti-freeze is in use (TIdAntiFreezeBase::ShouldUse) the wait is cut into
  // steps of its IdleTimeOut, each a Select of its own (which runs the anti-freeze's turn) that
  // first makes sure a socket is still held; otherwise it is one Select. Select: readable (data
  // or a close) within ATimeout (-2 no limit, 0 a poll), then the anti-freeze's turn.
  bool Readable(Integer AMSec = IdTimeoutDefault);
  bool Select(Integer ATimeout = IdTimeoutInfinite);

  // Options.
  void SetSockOpt(Integer ALevel, Integer AOptName, Integer AOptVal);
  void GetSockOpt(Integer ALevel, Integer AOptName, Integer& VOptVal);
  void SetNagleOpt(bool AEnabled);
  void SetTTL(Integer AValue);
  void SetKeepAliveValues(bool AEnabled, Integer ATimeMS, Integer AInterval);
  void SetLoopBack(bool AValue);
  void SetMulticastTTL(Byte AValue);
  void AddMulticastMembership(const std::string& AGroupIP);
  void DropMulticastMembership(const std::string& AGroupIP);

  // Copies IP, Port, PeerIP, PeerPort and IPVersion from another handle.
  void Assign(const TPersistent* Source) override;

  const std::string& IP() const { return FIP; }
  void SetIP(const std::string& AValue) { FIP = AValue; }
  Word Port() const { return FPort; }
  void SetPort(Word AValue) { FPort = AValue; }
  const std::string& PeerIP() const { return FPeerIP; }
  Word PeerPort() const { return FPeerPort; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Raises EIdCannotSetIPVersionWhenConnected while a socket is held.
  void SetIPVersion(TIdIPVersion AValue);
  Word ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(Word AValue) { FClientPortMin = AValue; }
  Word ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(Word AValue) { FClientPortMax = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue);
  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool AValue);
  Integer LingerState() const { return FLingerState; }
  // Also sets the stack's process-wide linger value, which every later close applies.
  void SetLingerState(Integer AValue);
  // The send time-out as set through SetSockOpt (ms; 0 none): how long one send may wait.
  Integer SendTimeout() const { return FSendTimeout.load(std::memory_order_relaxed); }
  // Runs AFn with the socket number held for its duration, as the calls above hold it, so a
  // close meanwhile cannot hand the number to another socket under it; AFn gets the invalid
  // handle when no socket is held.
  template <class F>
  auto UseHandle(F&& AFn) {
    TUse use(this);
    return AFn(use.Handle());
  }
  bool OverLapped() const { return FOverLapped; }
  void SetOverLapped(bool AValue) { FOverLapped = AValue; }
  TIdStackSocketHandle Handle() const { return FHandle.load(std::memory_order_acquire); }
  bool HandleAllocated() const { return FHandleAllocated.load(std::memory_order_acquire); }
  Integer SocketType() const { return FSocketType; }

 protected:
  // Hands the socket to the stack's Disconnect (linger rule, then close).
  virtual void ReleaseSocket(TIdStackSocketHandle ASocket);

 private:
  // Readable while an anti-freeze is in use: the wait in its steps.
  bool ReadableInSteps(Integer AMSec);
  class TUse;
  // SendStraight without a socket, or after a send that waited out the time-out.
  [[gnu::noinline]] Integer SendUnboundOrStalled(const TUse& AUse, const uint8_t* AData, Integer ALength);
  // One send(2) through the platform layer (its flags the Winsock ones).
  static Integer RawSendOnce(TIdStackSocketHandle ASocket, const uint8_t* AData, Integer ALength, Integer AFlags);
  // The rest of a send whose first try (ASent: the count, or Id_SOCKET_ERROR with the socket
  // error set) did not take it whole: waits for room, at most the send time-out from VStart
  // (now when 0, and VStart is set so) in all (signals only shorten a wait), and sends on.
  // Returns as SendStraight does; the time-out running out stalls the socket.
  [[gnu::noinline]] Integer SendWaiting(TIdStackSocketHandle ASocket, const uint8_t* AData, Integer ALength,
                                        Integer ASent, uint64_t& VStart);
  // A send after the time-out ran out: what the socket takes at once; "would block" becomes
  // the time-out. A send that goes out whole ends the stall.
  Integer SendAfterStall(TIdStackSocketHandle ASocket, const uint8_t* AData, Integer ALength);

  // The socket number held for one call; invalid when no socket is held.
  class TUse {
   public:
    // Inline: every receive and send takes one. The call is counted before the socket is
    // looked at, and a close clears the socket before it reads the count: either the close sees
    // this call (and leaves the release to it) or this call sees the close (and takes no
    // socket). No lock either way.
    explicit TUse(TIdSocketHandle* AOwner) : FOwner(AOwner), FHandle(Id_INVALID_SOCKET_HANDLE) {
      FOwner->FUsers.fetch_add(1);
      if (FOwner->FHandleAllocated.load()) FHandle = FOwner->FHandle.load();
      if (!Valid()) Leave();
    }
    ~TUse() {
      if (Valid()) Leave();
    }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    bool Valid() const { return FHandle != Id_INVALID_SOCKET_HANDLE; }
    TIdStackSocketHandle Handle() const { return FHandle; }

   private:
    // Uncounts the call; only the last call to leave may have sockets to release (a close that
    // saw calls under way left them to it).
    void Leave() {
      if (FOwner->FUsers.fetch_sub(1) != 1 || !FOwner->FHasPendingRelease.load()) return;
      ReleasePending();
    }
    // The last one out releases the sockets closed while calls ran.
    void ReleasePending();
    TIdSocketHandle* FOwner;
    TIdStackSocketHandle FHandle;
  };

  void SetHandle(TIdStackSocketHandle AHandle);
  bool TryBind(const std::string& AIP, Word APort, TIdIPVersion AIPVersion);
  void RefreshAddresses();

  std::string FIP;
  Word FPort = 0;
  std::string FPeerIP;
  Word FPeerPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  Word FClientPortMin = 0;
  Word FClientPortMax = 0;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  bool FBroadcastEnabled = false;
  Integer FLingerState = 0;
  bool FOverLapped = false;
  Integer FSocketType = 0;
  // The socket's receive time-out as last set (ms, 0 none), as a new socket starts.
  std::atomic<Integer> FReceiveTimeout{0};
  // The send time-out as set through SetSockOpt (ms, 0 none), and whether a send has waited it
  // out without a send going out whole since.
  std::atomic<Integer> FSendTimeout{0};
  std::atomic<bool> FSendStalled{false};
  // Closed by CloseForSendTimeOut (kept past the close, until the next socket).
  std::atomic<bool> FSendCut{false};
  std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET_HANDLE};
  std::atomic<bool> FHandleAllocated{false};
  std::atomic<bool> FDrainOnClose{false};
  // Serialises CloseSocket with the address refresh that ends a connect.
  TIdCriticalSection FConnectionLock;
  // Guards the sockets closed while calls ran (and a close against SetHandle); calls count
  // themselves without it and take it only when they leave last and such a socket may wait.
  std::mutex FUseLock;
  std::atomic<Integer> FUsers{0};
  std::vector<TIdStackSocketHandle> FPendingRelease;
  std::atomic<bool> FHasPendingRelease{false};
};

// A server's listening bindings; owns its items.
class TIdSocketHandles : public TOwnedCollection {
 public:
  explicit TIdSocketHandles(TComponent* AOwner);
  VRN_CLASSNAME(TIdSocketHandles)
  // A new binding whose Port is DefaultPort.
  TIdSocketHandle* Add();
  TIdSocketHandle* Items(int AIndex) const;
  void SetItems(int AIndex, const TIdSocketHandle* AValue);
  // The last binding whose Handle is AHandle, nil when none.
  TIdSocketHandle* BindingByHandle(TIdStackSocketHandle AHandle) const;
  Word DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(Word AValue) { FDefaultPort = AValue; }

 private:
  Word FDefaultPort = 0;
};

// An IPv4 or IPv6 address parsed from its text.
class TIdIPAddress : public TObject {
 public:
  VRN_CLASSNAME(TIdIPAddress)
  // AIP as IPv6 text first, then as IPv4 text; nil when it is neither.
  static std::unique_ptr<TIdIPAddress> MakeAddressObject(const std::string& AIP);
  // AIP only as the given version; nil when it is not.
  static std::unique_ptr<TIdIPAddress> MakeAddressObject(const std::string& AIP, TIdIPVersion AIPVersion);
  // 1, 0 or -1 as this address is above, equal to or below AIP; VErr (and 0) when AIP is no
  // address or of the other version.
  Integer CompareAddress(const std::string& AIP, bool& VErr) const;
  // Network byte order: 4 bytes for IPv4, 16 for IPv6.
  TIdBytes HToNBytes() const;
  std::string IPv4AsString() const;
  std::string IPv6AsString() const;
  std::string IPAsString() const;

  TIdIPVersion AddrType = Id_IPv4;
  Cardinal IPv4 = 0;  // host order
  TIdIPv6Address IPv6{};
};

}  // namespace vrn
