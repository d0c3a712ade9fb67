// The BSD-socket-shaped middle of the stack: the process-wide linger value, the data and option
// operations of TIdStack written once over a few raw virtual operations, address text
// conversion and the multicast option records. The concrete stack supplies the raw operations.
#pragma once

#include <atomic>

#include "rtl/strings.h"
#include "transport/socket/stack.h"

namespace vrn {

class TIdStackBSDBase : public TIdStack {
 public:
  TIdStackBSDBase();
  VRN_CLASSNAME(TIdStackBSDBase)

  using TIdStack::GetSocketOption;
  using TIdStack::SetSocketOption;
  using TIdStack::SendTo;

  void SetLingerState(Integer AValue) override { FLingerState.store(AValue); }
  Integer LingerState() const { return FLingerState.load(); }

  TIdStackSocketHandle NewSocketHandle(Integer ASocketType, Integer AProtocol,
                                       TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION,
                                       bool ANonBlocking = false) override;
  void GetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, Integer& AOptVal) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, Integer AOptVal) override;
  Integer Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) override;
  Integer Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset = 0,
               Integer ASize = -1) override;
  Integer ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, std::string& VIP, Word& VPort,
                      TIdIPVersion& VIPVersion) override;
  // Returns the number of bytes it was asked to send (a short send raised).
  Integer SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, Integer AOffset, Integer ASize,
                 const std::string& AIP, Word APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void SetMulticastTTL(TIdStackSocketHandle AHandle, Byte AValue, TIdIPVersion AIPVersion) override;
  void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) override;
  // A group that is not a multicast group of the version is ignored silently.
  void DropMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                               const std::string& ALocalIP, TIdIPVersion AIPVersion) override;
  void AddMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                              const std::string& ALocalIP, TIdIPVersion AIPVersion) override;

  // Raw operations of the concrete stack.
  virtual void RawCloseSocket(TIdStackSocketHandle ASocket) = 0;  // failures ignored
  virtual Integer RawRecv(TIdStackSocketHandle ASocket, void* VBuffer, Integer ALength, Integer AFlags) = 0;
  virtual Integer RawSend(TIdStackSocketHandle ASocket, const void* ABuffer, Integer ALength, Integer AFlags) = 0;
  virtual void RawShutdown(TIdStackSocketHandle ASocket, Integer AHow) = 0;  // failures ignored
  virtual bool CheckIPVersionSupport(TIdIPVersion AIPVersion) = 0;
  // Raw options of any size; raise on failure.
  virtual void GetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, void* VOptVal,
                               Integer& VOptLen) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, Integer ALevel, Integer AOptName, const void* AOptVal,
                               Integer AOptLen) = 0;
  // The port of a service name or number; raises EIdInvalidServiceName.
  virtual Word WSGetServByName(const std::string& AServiceName) = 0;
  // The names of the service on a port, in a list the caller owns.
  virtual std::unique_ptr<TStrings> WSGetServByPort(Word APortNumber);
  virtual void AddServByPortToList(Word APortNumber, TStrings* AAddresses) = 0;
  virtual Integer RecvFrom(TIdStackSocketHandle ASocket, void* VBuffer, Integer ALength, Integer AFlags,
                           std::string& VIP, Word& VPort, TIdIPVersion& VIPVersion) = 0;
  // Raises on failure or short send.
  virtual void WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, Integer ABufferLength, Integer AFlags,
                        const std::string& AIP, Word APort, TIdIPVersion AIPVersion) = 0;
  // A new socket, or the invalid handle.
  virtual TIdStackSocketHandle WSSocket(Integer AFamily, Integer AStruct, Integer AProtocol, bool ANonBlocking) = 0;
  virtual void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) = 0;
  virtual bool WouldBlock(Integer AResult) = 0;

  // The text of 4 (IPv4) or 16 (IPv6) address bytes in network order: dotted decimal, or eight
  // upper-case hexadecimal groups without leading zeros and without compression.
  std::string TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion);
  // The address bytes of a text. Raises EConvertError for an IPv4 text that is not four
  // numbers of 0 to 255, EIdInvalidIPv6Address for a text that is no IPv6 address.
  void TranslateStringToTInAddr(const std::string& AIP, void* VInAddr, TIdIPVersion AIPVersion);
  void SetMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                              const std::string& ALocalIP, Integer AOption, TIdIPVersion AIPVersion);

 protected:
  // Address family of a version (2 or 23); raises EIdIPVersionUnsupported for another.
  static Integer FamilyOf(TIdIPVersion AIPVersion);

 private:
  // Written by any thread, read by every Disconnect: the last writer wins.
  std::atomic<Integer> FLingerState{-1};
};

}  // namespace vrn
