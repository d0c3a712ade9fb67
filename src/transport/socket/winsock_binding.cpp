/*
 * Defines the process-wide Winsock bindings and the loading, start-up and release of WS2_32.DLL
 * behind them. LoadWinsockLibrary publishes the module handle that BindWinsockExport reads when a
 * binding is first called, so loading has to come before calls through the winsock names.
 * Extension functions take a second path: they are asked of a socket through WSAIoctl, which is
 * itself a binding. Failures on these paths surface as EIdWinsockStubError, which joins the
 * failing name with the system's text for the code.
 */
#include "transport/socket/winsock_binding.h"

#include <cstring>

#include "platform/socket_errors.h"
#include "transport/core/global.h"

namespace vrn {

// Calling recv before the library is loaded, for example, gives code 10093 and the title "Error on
// call to Winsock2 library function recv", followed by ": " and the system text.
EIdWinsockStubError::EIdWinsockStubError(Cardinal AWin32Error, const std::string& ATitle,
                                         std::initializer_list<TVarRec> AArgs)
    : FWin32Error(AWin32Error), FTitle(FormatInvariant(ATitle, AArgs)) {
  if (AWin32Error != 0) {
    FWin32ErrorMessage = WinsockSystemErrorText(static_cast<int>(AWin32Error));
    SetMessage(FTitle + ": " + FWin32ErrorMessage);
  } else {
    SetMessage(FTitle);
  }
}

namespace {
// Null means not loaded. BindWinsockExport looks exports up in this module, so it must be set
// before a binding resolves.
std::atomic<HMODULE> gWinsockLibrary{nullptr};
}  // namespace

namespace winsock {
TWinsockBinding<ws2fn::WSAStartup> WSAStartup{"WSAStartup"};
TWinsockBinding<ws2fn::WSACleanup> WSACleanup{"WSACleanup"};
TWinsockBinding<ws2fn::accept> accept{"accept"};
TWinsockBinding<ws2fn::bind> bind{"bind"};
TWinsockBinding<ws2fn::closesocket> closesocket{"closesocket"};
TWinsockBinding<ws2fn::connect> connect{"connect"};
TWinsockBinding<ws2fn::ioctlsocket> ioctlsocket{"ioctlsocket"};
TWinsockBinding<ws2fn::getpeername> getpeername{"getpeername"};
TWinsockBinding<ws2fn::getsockname> getsockname{"getsockname"};
TWinsockBinding<ws2fn::getsockopt> getsockopt{"getsockopt"};
TWinsockBinding<ws2fn::setsockopt> setsockopt{"setsockopt"};
TWinsockBinding<ws2fn::htonl> htonl{"htonl"};
TWinsockBinding<ws2fn::htons> htons{"htons"};
TWinsockBinding<ws2fn::ntohl> ntohl{"ntohl"};
TWinsockBinding<ws2fn::ntohs> ntohs{"ntohs"};
TWinsockBinding<ws2fn::inet_addr> inet_addr{"inet_addr"};
TWinsockBinding<ws2fn::inet_ntoa> inet_ntoa{"inet_ntoa"};
TWinsockBinding<ws2fn::listen> listen{"listen"};
TWinsockBinding<ws2fn::recv> recv{"recv"};
TWinsockBinding<ws2fn::recvfrom> recvfrom{"recvfrom"};
TWinsockBinding<ws2fn::send> send{"send"};
TWinsockBinding<ws2fn::sendto> sendto{"sendto"};
TWinsockBinding<ws2fn::shutdown> shutdown{"shutdown"};
TWinsockBinding<ws2fn::socket> socket{"socket"};
TWinsockBinding<ws2fn::gethostbyaddr> gethostbyaddr{"gethostbyaddr"};
TWinsockBinding<ws2fn::gethostbyname> gethostbyname{"gethostbyname"};
TWinsockBinding<ws2fn::gethostname> gethostname{"gethostname"};
TWinsockBinding<ws2fn::getservbyport> getservbyport{"getservbyport"};
TWinsockBinding<ws2fn::getservbyname> getservbyname{"getservbyname"};
TWinsockBinding<ws2fn::WSASetLastError> WSASetLastError{"WSASetLastError"};
TWinsockBinding<ws2fn::WSAGetLastError> WSAGetLastError{"WSAGetLastError"};
TWinsockBinding<ws2fn::WSAEnumProtocols> WSAEnumProtocols{"WSAEnumProtocolsW"};
TWinsockBinding<ws2fn::WSAIoctl> WSAIoctl{"WSAIoctl"};
TWinsockBinding<ws2fn::WSASocket> WSASocket{"WSASocketW"};
// Extension functions are found by GUID; the name only appears in the error text.
TWinsockExtensionBinding<ws2fn::TransmitFile> TransmitFile{"TransmitFile", WSAID_TRANSMITFILE};
TWinsockExtensionBinding<ws2fn::WSARecvMsg> WSARecvMsg{"WSARecvMsg", WSAID_WSARECVMSG};
TWinsockExtensionBinding<ws2fn::WSAPoll> WSAPoll{"WSAPoll", WSAID_WSAPOLL};
}  // namespace winsock

// The list is kept by hand: a binding added above must be added here too, or it keeps its old
// address after a reset.
void ResetWinsockBindings() {
  using namespace winsock;
  TWinsockBindingBase* all[] = {
      &WSAStartup, &WSACleanup, &accept, &bind, &closesocket, &connect, &ioctlsocket, &getpeername,
      &getsockname, &getsockopt, &setsockopt, &htonl, &htons, &ntohl, &ntohs, &inet_addr, &inet_ntoa,
      &listen, &recv, &recvfrom, &send, &sendto, &shutdown, &socket, &gethostbyaddr, &gethostbyname,
      &gethostname, &getservbyport, &getservbyname, &WSASetLastError, &WSAGetLastError, &WSAEnumProtocols,
      &WSAIoctl, &WSASocket, &TransmitFile, &WSARecvMsg, &WSAPoll};
  for (TWinsockBindingBase* b : all) b->Reset();
}

HMODULE WinsockLibraryHandle() { return gWinsockLibrary.load(); }

bool WinsockLibraryLoaded() { return gWinsockLibrary.load() != nullptr; }

void LoadWinsockLibrary() {
  if (WinsockLibraryLoaded()) return;
  Cardinal err;
  HMODULE lib = LoadLayerLibrary("WS2_32.DLL");
  if (lib) {
    // The handle must be stored before WSAStartup is called, because that binding resolves its own
    // export through it.
    gWinsockLibrary.store(lib);
    TWSAData data;
    int r = winsock::WSAStartup(Id_WINSOCK_VERSION, &data);
    if (r == 0) return;
    gWinsockLibrary.store(nullptr);
    FreeLayerLibrary(lib);
    // WSAStartup returns its error code directly, since WSAGetLastError cannot be relied on before
    // a successful start.
    err = static_cast<Cardinal>(r);
  } else {
    err = GetLastError();
  }
  throw EIdWinsockStubError(err, RSWinsockLoadError, {"WS2_32.DLL"});
}

void UnloadWinsockLibrary() {
  HMODULE lib = gWinsockLibrary.load();
  if (!lib) return;
  // Runs while the handle is still stored: an unbound WSACleanup needs it to find its export.
  winsock::WSACleanup();
  gWinsockLibrary.store(nullptr);
  FreeLayerLibrary(lib);
}

void* BindWinsockExport(const char* AName) {
  HMODULE lib = gWinsockLibrary.load();
  if (!lib) throw EIdWinsockStubError(WSANOTINITIALISED, RSWinsockCallError, {AName});
  void* p = GetLayerProc(lib, AName);
  if (!p) throw EIdWinsockStubError(WSAEINVAL, RSWinsockCallError, {AName});
  return p;
}

void* BindExtensionFunction(TSocket ASocket, const std::string& AName, const TGUID& AGuid) {
  TGUID guid = AGuid;
  void* proc = nullptr;
  uint32_t returned = 0;
  if (winsock::WSAIoctl(ASocket, Id_SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &proc,
                        sizeof(proc), &returned, nullptr, nullptr) != 0)
    throw EIdWinsockStubError(static_cast<Cardinal>(winsock::WSAGetLastError()), RSWinsockCallError, {AName});
  return proc;
}

bool FDSetContains(const TFDSet& ASet, TSocket ASocket) {
  // Bounded by the array's capacity as well as Count, so an oversized Count cannot read past the
  // array.
  for (uint32_t i = 0; i < ASet.Count && i < Id_FD_SETSIZE; ++i)
    if (ASet.Array[i] == ASocket) return true;
  return false;
}

const TWSACMsgHdr* WSA_CMSG_FIRSTHDR(const TWSAMsg& AMsg) {
  if (AMsg.Control.Len < Id_CMSG_HDR_LEN) return nullptr;
  return reinterpret_cast<const TWSACMsgHdr*>(AMsg.Control.Buf);
}

// A null header starts the walk, so a loop can begin with nullptr. With 8-byte alignment a header
// of Len 20 at offset 0 is stepped by 24; in a 40-byte buffer 24 + 16 = 40 still fits and the
// second header is returned, while in 39 bytes the walk ends.
const TWSACMsgHdr* WSA_CMSG_NXTHDR(const TWSAMsg& AMsg, const TWSACMsgHdr* AHeader) {
  if (!AHeader) return WSA_CMSG_FIRSTHDR(AMsg);
  if (AHeader->Len < Id_CMSG_HDR_LEN) return nullptr;  // a malformed header ends the walk
  const char* next = reinterpret_cast<const char*>(AHeader) + WSA_CMSG_ALIGN(AHeader->Len);
  if (next + Id_CMSG_HDR_LEN > AMsg.Control.Buf + AMsg.Control.Len) return nullptr;
  return reinterpret_cast<const TWSACMsgHdr*>(next);
}

}  // namespace vrn
