// The socket stack: the transport's one gateway to the operating system's sockets. Every
// socket call (create, bind, listen, accept, connect, send, receive, options, name resolution,
// byte order, error texts) goes through TIdStack. Exactly one stack object exists per process
// (GStackInstance); components and buffers take a usage reference on it with IncUsage and
// release it with DecUsage, and the last release frees it. Users never construct it.
//
// Addresses travel as text (dotted decimal; IPv6 as eight upper-case hexadecimal groups),
// ports in host byte order, socket handles with all bits set as the invalid value.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/winsock.h"
#include "rtl/classes.h"
#include "rtl/strings.h"
#include "rtl/threads.h"
#include "transport/core/bytes.h"
#include "transport/core/exceptions.h"
#include "transport/core/ip_version.h"

namespace vrn {

constexpr TIdIPVersion ID_DEFAULT_IP_VERSION = Id_IPv4;

using TIdStackSocketHandle = TSocket;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET_HANDLE = Id_INVALID_SOCKET;

constexpr const char* RSStackError = "Socket Error # %d\r\n%s";
constexpr const char* RSIPVersionUnsupported = "The requested IPVersion / Address family is not supported.";
constexpr const char* RSStackAlreadyCreated = "Stack already created.";
constexpr const char* RSStackClassUndefined = "Stack Class is undefined.";

// A failed socket call: LastError is the Winsock code, the message "Socket Error # %d", a line
// break and the text of the code.
class EIdSocketError : public EIdException {
 public:
  using EIdException::EIdException;
  EIdSocketError(Integer AErr, const std::string& AMsg) : EIdException(AMsg), FLastError(AErr) {}
  static EIdSocketError CreateError(Integer AErr, const std::string& AMsg) { return EIdSocketError(AErr, AMsg); }
  std::string ClassName() const override { return "EIdSocketError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  Integer LastError() const { return FLastError; }

 private:
  Integer FLastError = 0;
};

// Socket error 10038: the handle is no socket (for example one that was already closed).
class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
  std::string ClassName() const override { return "EIdNotASocket"; }
  [[noreturn]] void Raise() const override { throw *this; }
};

VRN_EXCEPTION(EIdStackError, EIdException)
VRN_EXCEPTION(EIdIPVersionUnsupported, EIdStackError)
VRN_EXCEPTION(EIdInvalidServiceName, EIdException)
VRN_EXCEPTION(EIdStackInitializationFailed, EIdStackError)
VRN_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError)

// What ReceiveMsg learns about a datagram.
class TIdPacketInfo : public TObject {
 public:
  VRN_CLASSNAME(TIdPacketInfo)
  void Reset();
  std::string SourceIP;
  Word SourcePort = 0;
  Cardinal SourceIF = 0;
  TIdIPVersion SourceIPVersion = Id_IPv4;
  std::string DestIP;
  Word DestPort = 0;
  Cardinal DestIF = 0;  // the receiving interface index
  TIdIPVersion DestIPVersion = Id_IPv4;
  Byte TTL = 0;
};

// One address of the machine; owned by its TIdStackLocalAddressList.
class TIdStackLocalAddress : public TCollectionItem {
 public:
  TIdStackLocalAddress(TCollection* ACollection, TIdIPVersion AIPVersion, const std::string& AIPAddress)
      : TCollectionItem(ACollection), IPVersion(AIPVersion), IPAddress(AIPAddress) {}
  VRN_CLASSNAME(TIdStackLocalAddress)
  TIdIPVersion IPVersion;
  std::string IPAddress;
  std::string InterfaceName;
  Cardinal InterfaceIndex = 0;
};

class TIdStackLocalAddressIPv4 : public TIdStackLocalAddress {
 public:
  TIdStackLocalAddressIPv4(TCollection* ACollection, const std::string& AIPAddress, const std::string& ASubNetMask)
      : TIdStackLocalAddress(ACollection, Id_IPv4, AIPAddress), SubNetMask(ASubNetMask) {}
  VRN_CLASSNAME(TIdStackLocalAddressIPv4)
  std::string SubNetMask;  // dotted text
};

class TIdStackLocalAddressIPv6 : public TIdStackLocalAddress {
 public:
  TIdStackLocalAddressIPv6(TCollection* ACollection, const std::string& AIPAddress)
      : TIdStackLocalAddress(ACollection, Id_IPv6, AIPAddress) {}
  VRN_CLASSNAME(TIdStackLocalAddressIPv6)
};

class TIdStackLocalAddressList : public TCollection {
 public:
  TIdStackLocalAddressList();
  VRN_CLASSNAME(TIdStackLocalAddressList)
  TIdStackLocalAddress* Addresses(int AIndex) const { return static_cast<TIdStackLocalAddress*>(Items(AIndex)); }
  // The first item whose IPAddress equals AIP exactly (and, in the second form, whose version
  // matches); -1 when none.
  int IndexOfIP(const std::string& AIP) const;
  int IndexOfIP(const std::string& AIP, TIdIPVersion AIPVersion) const;
};

// A lockable set of sockets to wait on for readability. The concrete list comes from
// CreateSocketList (GSocketListClassRef).
class TIdSocketList : public TObject {
 public:
  VRN_CLASSNAME(TIdSocketList)
  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }
  virtual TIdStackSocketHandle GetItem(Integer AIndex) = 0;
  TIdStackSocketHandle Items(Integer AIndex) { return GetItem(AIndex); }
  virtual void Add(TIdStackSocketHandle AHandle) = 0;
  // A new list (owned by the caller) holding the same sockets.
  virtual TIdSocketList* Clone() = 0;
  virtual Integer Count() = 0;
  virtual void Remove(TIdStackSocketHandle AHandle) = 0;
  virtual void Clear() = 0;
  virtual bool ContainsSocket(TIdStackSocketHandle AHandle) = 0;
  // Waits up to ATimeout ms (-2: no limit) until a socket of the list is readable.
  virtual bool SelectRead(Integer ATimeout = -2) = 0;
  // As SelectRead; when something is ready, VSocketList (created when nullptr, then owned by
  // the caller) receives the ready sockets.
  virtual bool SelectReadList(TIdSocketList*& VSocketList, Integer ATimeout = -2) = 0;
  // The three-list wait of the base class: nothing is ever ready.
  static bool Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                     Integer ATimeout = -2);
  // A new list of the process's socket-list class; owned by the caller.
  static TIdSocketList* CreateSocketList();

 protected:
  TCriticalSection FLock;
};

// The message of socket error AErr as the stack words it ("Socket Error # %d", a line break and
// the code's text), for code that reports a socket failure it learnt of without the stack.
std::string SocketErrorMessage(Integer AErr);

class TIdStack : public TObject {
 public:
  TIdStack();
  ~TIdStack() override;
  VRN_CLASSNAME(TIdStack)

  // Take and release one usage reference on the process-wide stack; the first creates it
  // (raising EIdStackError or the stack's own construction error), the last frees it.
  static void IncUsage();
  static void DecUsage();

  // The process-wide linger value applied by Disconnect: below 0 shut down sending then close;
  // 0 or more SO_LINGER on with that many seconds, then close.
  virtual void SetLingerState(Integer AValue) = 0;
  // The text of the first address of the family for a name; raises a socket error when the
  // name does not resolve.
  virtual std::string LookupHostAddress(const std::string& AHostName, TIdIPVersion AIPVersion) = 0;
  virtual std::string QueryLocalHostName() = 0;
  // One pending connection; the invalid handle (nothing raised) when the accept fails.
  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                                      TIdIPVersion& VIPVersion) = 0;
  TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort);
  // Binds to AIP (empty: any address of the family) and APort.
  virtual void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort,
                    TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  // Connects to a numeric address.
  virtual void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort,
                       TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  // Applies the linger rule, then closes the socket.
  virtual void Disconnect(TIdStackSocketHandle ASocket) = 0;
  virtual Integer IOControl(TIdStackSocketHandle s, Cardinal cmd, Cardinal& arg) = 0;
  virtual void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                           TIdIPVersion& VIPVersion) = 0;
  void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort);
  virtual void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                             TIdIPVersion& VIPVersion) = 0;
  void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort);
  // Reverse lookup; a name is required.
  virtual std::string HostByAddress(const std::string& AAddress, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  virtual Word HostToNetwork(Word AValue) = 0;
  virtual Cardinal HostToNetwork(Cardinal AValue) = 0;
  virtual UInt64 HostToNetwork(UInt64 AValue) = 0;
  virtual TIdIPv6Address HostToNetwork(const TIdIPv6Address& AValue);
  virtual void Listen(TIdStackSocketHandle ASocket, Integer ABackLog) = 0;
  virtual Integer WSGetLastError() = 0;
  virtual void WSSetLastError(Integer AErr) = 0;
  virtual std::string WSTranslateSocketErrorMsg(Integer AErr);
  // Raises EIdNotASocket for 10038, else EIdSocketError, with the code and its text.
  [[noreturn]] virtual void RaiseSocketError(Integer AErr);
  // A new socket of the version's family; raises when none can be made.
  virtual TIdStackSocketHandle NewSocketHandle(Integer ASocketType, Integer AProtocol,
                                               TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION,
                                               bool ANonBlocking = false) = 0;
  virtual Word NetworkToHost(Word AValue) = 0;
  virtual Cardinal NetworkToHost(Cardinal AValue) = 0;
  virtual UInt64 NetworkToHost(UInt64 AValue) = 0;
  virtual TIdIPv6Address NetworkToHost(const TIdIPv6Address& AValue);
  // 4-byte options; level and name are Windows numbers (platform/winsock.h).
  virtual void GetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, Integer& AOptVal) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, Integer AOptVal) = 0;
  // Up to Length(VBuffer) bytes; the count (0: the peer closed).
  virtual Integer Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) = 0;
  // The range AOffset..(ASize -1: to the end); the count sent.
  virtual Integer Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset = 0,
                       Integer ASize = -1) = 0;
  virtual Integer ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, std::string& VIP, Word& VPort,
                              TIdIPVersion& VIPVersion) = 0;
  virtual Integer SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset, Integer ASize,
                         const std::string& AIP, Word APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  Integer SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset, const std::string& AIP,
                 Word APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  virtual Cardinal ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo* APkt) = 0;
  virtual bool SupportsIPv4() = 0;
  virtual bool SupportsIPv6() = 0;
  virtual void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, Integer ATimeMS, Integer AInterval);
  virtual void SetMulticastTTL(TIdStackSocketHandle AHandle, Byte AValue, TIdIPVersion AIPVersion) = 0;
  virtual void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) = 0;
  virtual void DropMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                       const std::string& ALocalIP, TIdIPVersion AIPVersion) = 0;
  virtual void AddMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                      const std::string& ALocalIP, TIdIPVersion AIPVersion) = 0;
  // The Internet checksum over the array as it lies in memory; 0xFFFF for an empty array.
  virtual Word CalcCheckSum(const TIdBytes& AData);
  virtual void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, Integer AOffset, const std::string& AIP,
                             Word APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  virtual void GetLocalAddressList(TIdStackLocalAddressList* AAddresses) = 0;

  // "localhost" -> the loopback address; literals pass (IPv6 normalised); other names resolve.
  std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  // True for an IPv4 literal: four parts 0..255 and nothing after them.
  bool IsIP(std::string AIP);
  bool IsValidIPv4MulticastGroup(const std::string& Value);
  bool IsValidIPv6MulticastGroup(const std::string& Value);
  // -1 raises the thread's last socket error; anything else is returned.
  Integer CheckForSocketError(Integer AResult);
  // As above, but a last error in AIgnore is returned (as the positive code) instead of raised.
  Integer CheckForSocketError(Integer AResult, std::initializer_list<Integer> AIgnore);
  [[noreturn]] void RaiseLastSocketError();
  // Appends the IPv4 addresses of the machine (not cleared first).
  void AddLocalAddressesToList(TStrings* AAddresses);

  std::string HostName() { return QueryLocalHostName(); }
  // The first IPv4 address of the machine, "" when none.
  std::string LocalAddress();
  // The IPv4 addresses of the machine, refilled on every read; owned by the stack.
  TStrings* LocalAddresses();

 private:
  std::unique_ptr<TStringList> FLocalAddresses;
};

using TIdStackClass = TIdStack* (*)();
using TIdSocketListClass = TIdSocketList* (*)();
using TIdTransmitFileProc = Int64 (*)(TIdStackSocketHandle ASocket, const std::string& AFileName);

// Process-wide state. GStackInstance is valid between a user's IncUsage and DecUsage.
extern TIdStack* GStackInstance;
extern TIdStackClass GStackClassRef;
extern TIdSocketListClass GSocketListClassRef;
extern TIdTransmitFileProc GTransmitFileProc;
Cardinal GStackUsageCount();

}  // namespace vrn
