// Run-time binding of the socket layer's libraries (platform/layer_library.h): Winsock from
// WS2_32.DLL, the name-resolution functions with their IPv4-only emulation, IDN conversion
// from Normaliz.dll and the IP Helper functions from iphlpapi.dll.
//
// Every Winsock function is reached through a binding: a process-wide pointer that starts
// empty; the first call looks the export up by name, stores it and completes the call, later
// calls go straight to it. A binding called before WS2_32.DLL is loaded, or whose export is
// missing, raises EIdWinsockStubError and stays unbound, so a later call tries again.
// Loading and unloading run under the stack lock (transport/socket/stack.h).
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>

#include "platform/idn.h"
#include "platform/ip_helper.h"
#include "platform/layer_library.h"
#include "platform/winsock.h"
#include "transport/core/exceptions.h"

namespace vrn {

// A binding or a library of the socket layer failed. Win32Error is the code (0: none),
// Win32ErrorMessage the system's text for it, Title the formatted title; the message is
// "Title: text", or the title alone for code 0.
class EIdWinsockStubError : public EIdException {
 public:
  EIdWinsockStubError(Cardinal AWin32Error, const std::string& ATitle, std::initializer_list<TVarRec> AArgs);
  std::string ClassName() const override { return "EIdWinsockStubError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  Cardinal Win32Error() const { return FWin32Error; }
  const std::string& Win32ErrorMessage() const { return FWin32ErrorMessage; }
  const std::string& Title() const { return FTitle; }

 private:
  Cardinal FWin32Error;
  std::string FWin32ErrorMessage;
  std::string FTitle;
};

constexpr const char* RSWinsockLoadError = "Error on loading Winsock2 library (%s)";
constexpr const char* RSWinsockCallError = "Error on call to Winsock2 library function %s";

// ---------------------------------------------------------------------------------------------
// Winsock library
// ---------------------------------------------------------------------------------------------

// Loads WS2_32.DLL and starts Winsock 2.2 once; raises EIdWinsockStubError "Error on loading
// Winsock2 library (WS2_32.DLL): <text>" when the library is absent or WSAStartup fails (the
// library is then released again, so the next call starts over).
void LoadWinsockLibrary();
// Calls WSACleanup and releases the library; the bindings keep their addresses.
void UnloadWinsockLibrary();
HMODULE WinsockLibraryHandle();
bool WinsockLibraryLoaded();

// The export F of WS2_32.DLL; raises EIdWinsockStubError 10093 when the library is not loaded
// and 10022 when it lacks F.
void* BindWinsockExport(const char* AName);
// An extension function asked of a socket by its GUID (SIO_GET_EXTENSION_FUNCTION_POINTER);
// raises EIdWinsockStubError with WSAGetLastError's code when the socket does not offer it.
void* BindExtensionFunction(TSocket ASocket, const std::string& AName, const TGUID& AGuid);

// The common part of the bindings: the name and the bound address (empty: the stub).
class TWinsockBindingBase {
 public:
  constexpr explicit TWinsockBindingBase(const char* AName) : FName(AName) {}
  const char* Name() const { return FName; }
  bool Bound() const { return FProc.load(std::memory_order_acquire) != nullptr; }
  // Back to the stub (for the module's start and for tests).
  void Reset() { FProc.store(nullptr, std::memory_order_release); }

 protected:
  // The bound address; the first call binds it with ABind (which may raise, leaving the stub).
  // Concurrent first calls each bind and store the same address.
  template <class FBind>
  void* Resolve(FBind ABind) const {
    void* p = FProc.load(std::memory_order_acquire);
    if (!p) {
      p = ABind();
      FProc.store(p, std::memory_order_release);
    }
    return p;
  }

  const char* FName;
  mutable std::atomic<void*> FProc{nullptr};
};

template <class Sig>
class TWinsockBinding;

// A WS2_32.DLL function bound by its export name.
template <class R, class... A>
class TWinsockBinding<R(A...)> : public TWinsockBindingBase {
 public:
  using TWinsockBindingBase::TWinsockBindingBase;
  R operator()(A... AArgs) const {
    void* p = Resolve([this] { return BindWinsockExport(FName); });
    return reinterpret_cast<R (*)(A...)>(p)(AArgs...);
  }
};

inline TSocket ExtensionSocketOf(TSocket s) { return s; }
inline TSocket ExtensionSocketOf(const TWSAPollFd* AFds) { return AFds ? AFds->Fd : Id_INVALID_SOCKET; }

template <class Sig>
class TWinsockExtensionBinding;

// An extension function: the first call asks the socket of its first argument for it; the
// address then serves every later call in the process.
template <class R, class First, class... A>
class TWinsockExtensionBinding<R(First, A...)> : public TWinsockBindingBase {
 public:
  constexpr TWinsockExtensionBinding(const char* AName, const TGUID& AGuid)
      : TWinsockBindingBase(AName), FGuid(AGuid) {}
  R operator()(First AFirst, A... AArgs) const {
    void* p = Resolve([&] { return BindExtensionFunction(ExtensionSocketOf(AFirst), FName, FGuid); });
    return reinterpret_cast<R (*)(First, A...)>(p)(AFirst, AArgs...);
  }

 private:
  TGUID FGuid;
};

// The bindings the transport calls, named as the Windows functions.
namespace winsock {
extern TWinsockBinding<ws2fn::WSAStartup> WSAStartup;
extern TWinsockBinding<ws2fn::WSACleanup> WSACleanup;
extern TWinsockBinding<ws2fn::accept> accept;
extern TWinsockBinding<ws2fn::bind> bind;
extern TWinsockBinding<ws2fn::closesocket> closesocket;
extern TWinsockBinding<ws2fn::connect> connect;
extern TWinsockBinding<ws2fn::ioctlsocket> ioctlsocket;
extern TWinsockBinding<ws2fn::getpeername> getpeername;
extern TWinsockBinding<ws2fn::getsockname> getsockname;
extern TWinsockBinding<ws2fn::getsockopt> getsockopt;
extern TWinsockBinding<ws2fn::setsockopt> setsockopt;
extern TWinsockBinding<ws2fn::htonl> htonl;
extern TWinsockBinding<ws2fn::htons> htons;
extern TWinsockBinding<ws2fn::ntohl> ntohl;
extern TWinsockBinding<ws2fn::ntohs> ntohs;
extern TWinsockBinding<ws2fn::inet_addr> inet_addr;
extern TWinsockBinding<ws2fn::inet_ntoa> inet_ntoa;
extern TWinsockBinding<ws2fn::listen> listen;
extern TWinsockBinding<ws2fn::recv> recv;
extern TWinsockBinding<ws2fn::recvfrom> recvfrom;
extern TWinsockBinding<ws2fn::send> send;
extern TWinsockBinding<ws2fn::sendto> sendto;
extern TWinsockBinding<ws2fn::shutdown> shutdown;
extern TWinsockBinding<ws2fn::socket> socket;
extern TWinsockBinding<ws2fn::gethostbyaddr> gethostbyaddr;
extern TWinsockBinding<ws2fn::gethostbyname> gethostbyname;
extern TWinsockBinding<ws2fn::gethostname> gethostname;
extern TWinsockBinding<ws2fn::getservbyport> getservbyport;
extern TWinsockBinding<ws2fn::getservbyname> getservbyname;
extern TWinsockBinding<ws2fn::WSASetLastError> WSASetLastError;
extern TWinsockBinding<ws2fn::WSAGetLastError> WSAGetLastError;
// The unsuffixed names bind the wide exports.
extern TWinsockBinding<ws2fn::WSAEnumProtocols> WSAEnumProtocols;
extern TWinsockBinding<ws2fn::WSAIoctl> WSAIoctl;
extern TWinsockBinding<ws2fn::WSASocket> WSASocket;
// Extension functions.
extern TWinsockExtensionBinding<ws2fn::TransmitFile> TransmitFile;
extern TWinsockExtensionBinding<ws2fn::WSARecvMsg> WSARecvMsg;
extern TWinsockExtensionBinding<ws2fn::WSAPoll> WSAPoll;
}  // namespace winsock

// Points every Winsock binding back at its stub.
void ResetWinsockBindings();

// fd_set helpers.
bool FDSetContains(const TFDSet& ASet, TSocket ASocket);
inline void FDSetClear(TFDSet& VSet) { VSet.Count = 0; }

// Control-message helpers (the Winsock layout: 16-byte headers, 8-byte alignment).
const TWSACMsgHdr* WSA_CMSG_FIRSTHDR(const TWSAMsg& AMsg);
const TWSACMsgHdr* WSA_CMSG_NXTHDR(const TWSAMsg& AMsg, const TWSACMsgHdr* AHeader);
inline const uint8_t* WSA_CMSG_DATA(const TWSACMsgHdr* AHeader) {
  return reinterpret_cast<const uint8_t*>(AHeader) + Id_CMSG_HDR_LEN;
}
constexpr size_t WSA_CMSG_LEN(size_t ADataLength) { return ADataLength + Id_CMSG_HDR_LEN; }

// ---------------------------------------------------------------------------------------------
// Name resolution
// ---------------------------------------------------------------------------------------------

// Binds GetAddrInfoW/GetNameInfoW/FreeAddrInfoW from WS2_32.DLL (loading Winsock first when
// needed), else from Wship6.dll, else the built-in IPv4-only emulation. Raises nothing for a
// missing library.
void LoadNameResolution();
void UnloadNameResolution();

namespace winsock {
// The bound resolver; raises EIdWinsockStubError 10093 before LoadNameResolution.
int GetAddrInfo(const char* ANodeName, const char* AServiceName, const TAddrInfoW* AHints, TAddrInfoW** VResult);
int GetNameInfo(const TSockAddr* AAddr, int AAddrLen, char* VHost, uint32_t AHostLen, char* VServ,
                uint32_t AServLen, int AFlags);
void FreeAddrInfo(TAddrInfoW* AInfo);
}  // namespace winsock

// True when the emulation serves name resolution.
bool NameResolutionEmulated();

// Maps the classic getaddrinfo error numbers 1 to 11 to Winsock codes (11 raises the last OS
// error); any other value passes unchanged.
int AddrInfoErrorToSocketError(int AError);

// The IPv4-only resolver on the classic Winsock lookups; results and errors as GetAddrInfoW
// and GetNameInfoW (Winsock codes).
int EmulatedGetAddrInfo(const char* ANodeName, const char* AServiceName, const TAddrInfoW* AHints,
                        TAddrInfoW** VResult);
int EmulatedGetNameInfo(const TSockAddr* AAddr, int AAddrLen, char* VHost, uint32_t AHostLen, char* VServ,
                        uint32_t AServLen, int AFlags);
void EmulatedFreeAddrInfo(TAddrInfoW* AInfo);

// ---------------------------------------------------------------------------------------------
// IDN
// ---------------------------------------------------------------------------------------------

// Binds IdnToAscii and IdnToUnicode from Normaliz.dll (IdnDL.dll loaded first when present).
// Missing libraries or exports leave them unbound; nothing is raised.
void LoadIDNLibraries();
void UnloadIDNLibraries();
// True only on a Windows older than 6.2 with both functions bound; newer resolvers convert
// international names themselves.
bool IDNConversionAvailable();
// The ASCII (punycode) form of a host name; "" without IdnToAscii. Raises the OS error when
// the name is rejected.
std::string HostNameToPunycode(const std::string& AHostName);

// ---------------------------------------------------------------------------------------------
// IP Helper
// ---------------------------------------------------------------------------------------------

template <class Sig>
class TIpHelperBinding;

// An iphlpapi.dll function; a missing library or export binds the fallback, which answers
// "not supported".
template <class R, class... A>
class TIpHelperBinding<R(A...)> : public TWinsockBindingBase {
 public:
  constexpr TIpHelperBinding(const char* AName, R (*AFallback)(A...))
      : TWinsockBindingBase(AName), FFallback(AFallback) {}
  R operator()(A... AArgs) const {
    void* p = Resolve([this] {
      void* bound = BindIpHelperExport(FName);
      return bound ? bound : reinterpret_cast<void*>(FFallback);
    });
    return reinterpret_cast<R (*)(A...)>(p)(AArgs...);
  }
  bool IsFallback() const { return FProc.load() == reinterpret_cast<void*>(FFallback); }

 private:
  static void* BindIpHelperExport(const char* AName);
  R (*FFallback)(A...);
};

void LoadIPHelperLibrary();
void UnloadIPHelperLibrary();
void ResetIPHelperBindings();
HMODULE IPHelperLibraryHandle();

namespace iphlp {
extern TIpHelperBinding<iphlpfn::GetIpAddrTable> GetIpAddrTable;
extern TIpHelperBinding<iphlpfn::GetUniDirectionalAdapterInfo> GetUniDirectionalAdapterInfo;
extern TIpHelperBinding<iphlpfn::GetAdaptersInfo> GetAdaptersInfo;
extern TIpHelperBinding<iphlpfn::GetAdaptersAddresses> GetAdaptersAddresses;
extern TIpHelperBinding<iphlpfn::ConvertLengthToIpv4Mask> ConvertLengthToIpv4Mask;
}  // namespace iphlp

template <class R, class... A>
void* TIpHelperBinding<R(A...)>::BindIpHelperExport(const char* AName) {
  HMODULE lib = IPHelperLibraryHandle();
  return lib ? GetLayerProc(lib, AName) : nullptr;
}

}  // namespace vrn
