// The concrete socket stack on Linux: TIdStack's operations on the socket layer's Winsock face
// (transport/socket/winsock_binding.h), name resolution and the local address list through their
// bindings. IncUsage constructs it as the process's one stack; its first construction loads
// the libraries. Also the poll-based socket list and the whole-file sender.
#pragma once

#include "platform/socket_errors.h"
#include "transport/socket/stack_bsd.h"

namespace vrn {

class TIdStackLinux : public TIdStackBSDBase {
 public:
  TIdStackLinux() = default;
  ~TIdStackLinux() override;
  VRN_CLASSNAME(TIdStackLinux)
  // Constructs the stack; the first successful construction in the process binds Winsock, name
  // resolution, IDN and IP Helper; a failure raises EIdStackInitializationFailed with the
  // cause's message (and the cause as inner exception), and the next construction retries.
  static TIdStackLinux* Create();

  using TIdStack::Accept;
  using TIdStack::GetPeerName;
  using TIdStack::GetSocketName;
  using TIdStackBSDBase::GetSocketOption;
  using TIdStackBSDBase::SetSocketOption;
  using TIdStack::HostToNetwork;
  using TIdStack::NetworkToHost;

  std::string LookupHostAddress(const std::string& AHostName, TIdIPVersion AIPVersion) override;
  std::string QueryLocalHostName() override;
  TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                              TIdIPVersion& VIPVersion) override;
  void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort,
            TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort,
               TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void Disconnect(TIdStackSocketHandle ASocket) override;
  Integer IOControl(TIdStackSocketHandle s, Cardinal cmd, Cardinal& arg) override;
  void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort, TIdIPVersion& VIPVersion) override;
  void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, Word& VPort,
                     TIdIPVersion& VIPVersion) override;
  std::string HostByAddress(const std::string& AAddress, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  Word HostToNetwork(Word AValue) override;
  Cardinal HostToNetwork(Cardinal AValue) override;
  UInt64 HostToNetwork(UInt64 AValue) override;
  Word NetworkToHost(Word AValue) override;
  Cardinal NetworkToHost(Cardinal AValue) override;
  UInt64 NetworkToHost(UInt64 AValue) override;
  void Listen(TIdStackSocketHandle ASocket, Integer ABackLog) override;
  Integer WSGetLastError() override;
  void WSSetLastError(Integer AErr) override;
  std::string WSTranslateSocketErrorMsg(Integer AErr) override;
  Cardinal ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo* APkt) override;
  bool SupportsIPv4() override;
  bool SupportsIPv6() override;
  // Enabled: keep-alive with the idle time and interval in milliseconds (whole seconds on
  // Linux); disabled: SO_KEEPALIVE off.
  void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, Integer ATimeMS, Integer AInterval) override;
  void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, Integer AOffset, const std::string& AIP, Word APort,
                     TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void GetLocalAddressList(TIdStackLocalAddressList* AAddresses) override;

  void RawCloseSocket(TIdStackSocketHandle ASocket) override;
  Integer RawRecv(TIdStackSocketHandle ASocket, void* VBuffer, Integer ALength, Integer AFlags) override;
  Integer RawSend(TIdStackSocketHandle ASocket, const void* ABuffer, Integer ALength, Integer AFlags) override;
  void RawShutdown(TIdStackSocketHandle ASocket, Integer AHow) override;
  bool CheckIPVersionSupport(TIdIPVersion AIPVersion) override;
  void GetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, void* VOptVal,
                       Integer& VOptLen) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, const void* AOptVal,
                       Integer AOptLen) override;
  Word WSGetServByName(const std::string& AServiceName) override;
  void AddServByPortToList(Word APortNumber, TStrings* AAddresses) override;
  Integer RecvFrom(TIdStackSocketHandle ASocket, void* VBuffer, Integer ALength, Integer AFlags, std::string& VIP,
                   Word& VPort, TIdIPVersion& VIPVersion) override;
  void WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, Integer ABufferLength, Integer AFlags,
                const std::string& AIP, Word APort, TIdIPVersion AIPVersion) override;
  TIdStackSocketHandle WSSocket(Integer AFamily, Integer AStruct, Integer AProtocol, bool ANonBlocking) override;
  void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) override;
  bool WouldBlock(Integer AResult) override { return AResult == WSAEWOULDBLOCK; }

  // The local address the kernel routes to AIP/APort from (VSource) and AIP's bytes (VDest).
  void QueryIPv6Route(TIdStackSocketHandle ASocket, const std::string& AIP, Word APort, uint8_t* VSource,
                      uint8_t* VDest);

 private:
  // The socket address of a text and port; returns its length.
  int BuildSockAddr(const std::string& AIP, Word APort, TIdIPVersion AIPVersion, TSockAddrStorage& VAddr);
  // The text, port and version of a socket address; raises EIdIPVersionUnsupported for another family.
  void ReadSockAddr(const TSockAddrStorage& AAddr, std::string& VIP, Word& VPort, TIdIPVersion& VIPVersion);
  bool ListAddressesByAdapterAddresses(TIdStackLocalAddressList* AAddresses);
  void ListAddressesByAdapterInfo(TIdStackLocalAddressList* AAddresses);
  bool SupportsFamily(Integer AFamily);
};

// The socket list over poll (any number of descriptor values), holding at most 64 sockets.
class TIdSocketListLinux : public TIdSocketList {
 public:
  VRN_CLASSNAME(TIdSocketListLinux)
  // Raises EIdStackSetSizeExceeded "Set Size Exceeded." when full or for a bad index.
  TIdStackSocketHandle GetItem(Integer AIndex) override;
  void Add(TIdStackSocketHandle AHandle) override;
  TIdSocketList* Clone() override;
  Integer Count() override;
  void Remove(TIdStackSocketHandle AHandle) override;
  void Clear() override;
  bool ContainsSocket(TIdStackSocketHandle AHandle) override;
  bool SelectRead(Integer ATimeout = -2) override;
  bool SelectReadList(TIdSocketList*& VSocketList, Integer ATimeout = -2) override;
  // One wait over the given lists (nullptr: absent); each given list is replaced by its ready
  // sockets (empty after a time-out).
  static bool Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                     Integer ATimeout = -2);
  void GetFDSet(TFDSet& VSet);
  void SetFDSet(const TFDSet& VSet);

 private:
  TFDSet FFDSet{};
};

constexpr const char* RSSetSizeExceeded = "Set Size Exceeded.";
constexpr const char* RSPackageSizeTooBig = "Package Size Too Big.";
constexpr const char* RSNotAllBytesSent = "Not all bytes sent.";
constexpr const char* RSHostNotFound = "Host not found.";
constexpr const char* RSInvalidServiceName = "%s is not a valid service.";

// Sends a whole file on a socket; the file's size, or 0 when it cannot be opened or sent.
Int64 TransmitFileToSocket(TIdStackSocketHandle ASocket, const std::string& AFileName);

// The Linux stack of the process, while it exists (nullptr otherwise).
extern TIdStackLinux* GLinuxStackInstance;

}  // namespace vrn
