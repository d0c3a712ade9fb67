// The run-time bindings of the socket layer: the stub rule and its errors, extension
// functions, the name-resolution fallback with its IPv4-only emulation, IDN and the IP Helper
// fallbacks.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/socket_errors.h"
#include "transport/socket/stack_linux.h"
#include "transport/socket/winsock_binding.h"

using namespace vrn;

namespace {

// Holds the process-wide stack (and so the loaded libraries) for a test.
struct StackBindingTest : ::testing::Test {
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }
};

// Runs the call and hands back the stub error by value, so a test can check its code and texts
// after the call has ended. Any other exception type passes through. When nothing is thrown, the
// failure is recorded and a placeholder with code 0 comes back, so the caller's later lines still
// run.
template <class F>
EIdWinsockStubError StubErrorOf(F AFunc) {
  try {
    AFunc();
  } catch (const EIdWinsockStubError& e) {
    return e;
  }
  ADD_FAILURE() << "no EIdWinsockStubError";
  return EIdWinsockStubError(0, "none", {});
}

std::string EntryText(const TAddrInfoW* AEntry) {
  const auto* a = reinterpret_cast<const TSockAddrIn*>(AEntry->Addr);
  return std::to_string(a->Addr[0]) + "." + std::to_string(a->Addr[1]) + "." + std::to_string(a->Addr[2]) + "." +
         std::to_string(a->Addr[3]) + ":" + std::to_string((winsock::ntohs)(a->Port));
}

}  // namespace

TEST_F(StackBindingTest, ABindingBeforeTheLibraryIsLoadedRaises10093AndStaysUnbound) {
  // Both steps are needed: with the library gone but the bindings kept, a function bound earlier
  // would still be called and no lookup would fail.
  UnloadWinsockLibrary();
  ResetWinsockBindings();
  EIdWinsockStubError e = StubErrorOf([] { winsock::socket(Id_AF_INET, Id_SOCK_STREAM, 0); });
  EXPECT_EQ(e.Win32Error(), 10093u);
  EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function socket");
  EXPECT_EQ(e.Message(), e.Title() + ": " + e.Win32ErrorMessage());
  // The failed lookup must leave no trace, since the same binding is called again below without a
  // reset and has to succeed once the library is loaded.
  EXPECT_FALSE(winsock::socket.Bound());
  LoadWinsockLibrary();
  TSocket s = winsock::socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  EXPECT_NE(s, Id_INVALID_SOCKET);
  EXPECT_TRUE(winsock::socket.Bound());
  winsock::closesocket(s);
}

TEST_F(StackBindingTest, AMissingExportRaises10022AndALaterCallTriesAgain) {
  // The binding may already be bound from earlier use in the process; unless it is dropped, the
  // hidden export would not be looked up at all.
  winsock::listen.Reset();
  SetLayerExportHidden("WS2_32.DLL", "listen", true);
  EIdWinsockStubError e = StubErrorOf([] { winsock::listen(Id_INVALID_SOCKET, 1); });
  SetLayerExportHidden("WS2_32.DLL", "listen", false);
  EXPECT_EQ(e.Win32Error(), 10022u);
  EXPECT_EQ(e.ClassName(), "EIdWinsockStubError");
  EXPECT_NE(e.Message().find("Error on call to Winsock2 library function listen: "), std::string::npos);
  EXPECT_FALSE(winsock::listen.Bound());
  EXPECT_EQ(winsock::listen(Id_INVALID_SOCKET, 1), -1);  // bound now; fails as a call
  EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(StackBindingTest, AnExtensionFunctionIsAskedOfASocket) {
  winsock::TransmitFile.Reset();
  // The lookup itself goes through the socket passed, so an invalid one fails as a stub error
  // carrying the socket's code, not as a result of the call.
  EIdWinsockStubError e = StubErrorOf([] { winsock::TransmitFile(Id_INVALID_SOCKET, -1, 0, 0, nullptr, nullptr, 0); });
  EXPECT_EQ(e.Win32Error(), static_cast<Cardinal>(WSAENOTSOCK));
  EXPECT_NE(e.Message().find("function TransmitFile"), std::string::npos);
  EXPECT_FALSE(winsock::TransmitFile.Bound());
  // Any socket binds it for the whole process.
  TSocket s = winsock::socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  TWSAPollFd fd{s, Id_POLLIN, 0};
  // Dropped only once a valid socket is at hand, so the next call has to bind through the socket
  // in the poll array. Its time-out of 0 returns at once, and either 0 or 1 ready sockets will do.
  winsock::WSAPoll.Reset();
  EXPECT_GE(winsock::WSAPoll(&fd, 1, 0), 0);
  EXPECT_TRUE(winsock::WSAPoll.Bound());
  winsock::closesocket(s);
}

TEST(WinsockStubError, CodeZeroGivesTheTitleAlone) {
  // Code 0 means no system error: the title is still formatted with its arguments, but no colon
  // and error text follow it.
  EIdWinsockStubError e(0, "Error on loading Winsock2 library (%s)", {"WS2_32.DLL"});
  EXPECT_EQ(e.Message(), "Error on loading Winsock2 library (WS2_32.DLL)");
  EXPECT_EQ(e.Win32ErrorMessage(), "");
}

TEST(NameResolutionBinding, AddrInfoErrorsMapToSocketErrors) {
  // Pairs of resolver code and expected socket error. Codes 1 and 8 both become 11001, so the
  // mapping cannot be reversed; the last two rows show codes that are already socket errors
  // passing through unchanged.
  const std::pair<int, int> cases[] = {{1, 11001},  {2, 11002}, {3, 10022},     {4, 11003},
                                       {5, 10047},  {6, 8},     {7, 11004},     {8, 11001},
                                       {9, 10109},  {10, 10044}, {11001, 11001}, {10061, 10061}};
  for (auto [in, out] : cases) EXPECT_EQ(AddrInfoErrorToSocketError(in), out) << in;
}

TEST_F(StackBindingTest, WithoutGetAddrInfoInWinsockTheEmulationResolves) {
  ASSERT_FALSE(NameResolutionEmulated());
  SetLayerExportHidden("WS2_32.DLL", "GetAddrInfoW", true);
  LoadNameResolution();  // no Wship6.dll here either
  bool emulated = NameResolutionEmulated();
  std::string address;
  // The exception is swallowed so that the export is made visible again whatever happens; a failed
  // lookup then shows as an empty address. The checks wait until after the restore for the same
  // reason.
  try {
    address = GStackInstance->LookupHostAddress("localhost", Id_IPv4);
  } catch (...) {
  }
  SetLayerExportHidden("WS2_32.DLL", "GetAddrInfoW", false);
  LoadNameResolution();
  EXPECT_TRUE(emulated);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_FALSE(NameResolutionEmulated());
}

TEST_F(StackBindingTest, EmulatedGetAddrInfo) {
  TAddrInfoW hints{};
  TAddrInfoW* r = nullptr;

  // Without a node, the passive flag gives the any-address. With a numeric service and no socket
  // type asked for, the result is one stream and one datagram entry, in that order.
  hints.Flags = Id_AI_PASSIVE;
  ASSERT_EQ(EmulatedGetAddrInfo(nullptr, "80", &hints, &r), 0);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->Next, nullptr);
  EXPECT_EQ(r->SockType, Id_SOCK_STREAM);
  EXPECT_EQ(EntryText(r), "0.0.0.0:80");
  EXPECT_EQ(r->Next->SockType, Id_SOCK_DGRAM);
  EXPECT_EQ(EntryText(r->Next), "0.0.0.0:80");
  EXPECT_EQ(r->Next->Next, nullptr);
  EmulatedFreeAddrInfo(r);

  // Without a service there is a single stream entry with port 0, and the literal address is
  // marked as numeric in the result's flags.
  ASSERT_EQ(EmulatedGetAddrInfo("127.0.0.1", nullptr, nullptr, &r), 0);
  EXPECT_EQ(r->SockType, Id_SOCK_STREAM);
  EXPECT_EQ(r->Flags, Id_AI_NUMERICHOST);
  EXPECT_EQ(EntryText(r), "127.0.0.1:0");
  EXPECT_EQ(r->Next, nullptr);
  EmulatedFreeAddrInfo(r);

  // The assignment inside the argument clears the passive flag first. With neither node nor
  // service there is nothing to resolve, and the result pointer, which still held the freed list,
  // must come back null.
  ASSERT_EQ(EmulatedGetAddrInfo(nullptr, nullptr, &(hints = TAddrInfoW{}), &r), WSAHOST_NOT_FOUND);
  EXPECT_EQ(r, nullptr);

  hints = TAddrInfoW{};
  hints.Flags = Id_AI_CANONNAME;
  ASSERT_EQ(EmulatedGetAddrInfo("localhost", nullptr, &hints, &r), 0);
  EXPECT_EQ(EntryText(r), "127.0.0.1:0");
  ASSERT_NE(r->CanonName, nullptr);
  EXPECT_STREQ(r->CanonName, "localhost");
  EmulatedFreeAddrInfo(r);

  // Each row fails for one reason. The two with an unknown service differ only in the socket type:
  // left open, the error is host not found; set to stream, it is type not found.
  struct TCase {
    const char* Node;
    const char* Service;
    int Flags, Family, SockType;
    int Result;
  } errors[] = {
      {"127.0.0.1", nullptr, 0, Id_AF_INET6, 0, WSAEAFNOSUPPORT},
      {"127.0.0.1", nullptr, 0, 0, 7, WSAESOCKTNOSUPPORT},
      {nullptr, "80", Id_AI_CANONNAME, 0, 0, WSAEINVAL},
      {"localhost", nullptr, Id_AI_NUMERICHOST, 0, 0, WSAHOST_NOT_FOUND},
      {"127.0.0.1", "no-such-service", 0, 0, 0, WSAHOST_NOT_FOUND},
      {"127.0.0.1", "no-such-service", 0, 0, Id_SOCK_STREAM, WSATYPE_NOT_FOUND},
      {"no-such-host.invalid", nullptr, 0, 0, 0, WSAHOST_NOT_FOUND},
  };
  for (const TCase& c : errors) {
    hints = TAddrInfoW{};
    hints.Flags = c.Flags;
    hints.Family = c.Family;
    hints.SockType = c.SockType;
    // A non-null dummy that is never dereferenced: the null check below then proves that the
    // failing call itself cleared the pointer.
    r = reinterpret_cast<TAddrInfoW*>(1);
    EXPECT_EQ(EmulatedGetAddrInfo(c.Node, c.Service, &hints, &r), c.Result) << (c.Node ? c.Node : "-");
    EXPECT_EQ(r, nullptr);
  }
  hints = TAddrInfoW{};
  // The length belongs to results, not hints; even 16, the right size for an IPv4 address, is
  // refused.
  hints.AddrLen = 16;
  EXPECT_EQ(EmulatedGetAddrInfo("127.0.0.1", nullptr, &hints, &r), WSANO_RECOVERY);
}

TEST_F(StackBindingTest, EmulatedGetNameInfo) {
  TSockAddrIn a{};
  a.Family = Id_AF_INET;
  a.Port = (winsock::htons)(80);  // parenthesised: the C library may define htons as a macro
  a.Addr[0] = 127;
  a.Addr[3] = 1;
  const auto* sa = reinterpret_cast<const TSockAddr*>(&a);
  char host[64], serv[16];
  // One byte short of the 16 that an IPv4 socket address takes.
  EXPECT_EQ(EmulatedGetNameInfo(sa, 15, host, sizeof(host), serv, sizeof(serv), 0), WSANO_RECOVERY);
  EXPECT_EQ(EmulatedGetNameInfo(sa, 16, nullptr, 0, nullptr, 0, 0), WSAHOST_NOT_FOUND);
  // Asking for a numeric host and insisting on a name contradict each other.
  EXPECT_EQ(EmulatedGetNameInfo(sa, 16, host, sizeof(host), nullptr, 0, Id_NI_NUMERICHOST | Id_NI_NAMEREQD),
            WSAEINVAL);
  ASSERT_EQ(EmulatedGetNameInfo(sa, 16, host, sizeof(host), serv, sizeof(serv), Id_NI_NUMERICHOST | Id_NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_STREQ(serv, "80");
  ASSERT_EQ(EmulatedGetNameInfo(sa, 16, host, sizeof(host), serv, sizeof(serv), 0), 0);
  EXPECT_STREQ(host, "localhost");
  EXPECT_STREQ(serv, "http");
  EXPECT_EQ(EmulatedGetNameInfo(sa, 16, host, 5, nullptr, 0, Id_NI_NUMERICHOST), WSANO_RECOVERY);
  TSockAddrIn6 six{};
  six.Family = Id_AF_INET6;
  EXPECT_EQ(EmulatedGetNameInfo(reinterpret_cast<TSockAddr*>(&six), 28, host, sizeof(host), nullptr, 0, 0),
            WSAEAFNOSUPPORT);
}

TEST_F(StackBindingTest, IdnConversionIsLeftToTheResolverButAvailable) {
  LoadIDNLibraries();
  EXPECT_FALSE(IDNConversionAvailable());  // a current Windows: the resolver converts
  // The literal is split because a hex escape takes every hex digit after it, and the c of "cher"
  // is one.
  EXPECT_EQ(HostNameToPunycode("b\xC3\xBC" "cher.example"), "xn--bcher-kva.example");
  EXPECT_THROW(HostNameToPunycode("bad\xFF"), EOSError);
  // With the libraries unloaded the conversion gives an empty text instead of raising, so callers
  // must check for it. They are loaded again at the end for whatever runs next.
  UnloadIDNLibraries();
  EXPECT_EQ(HostNameToPunycode("b\xC3\xBC" "cher.example"), "");
  LoadIDNLibraries();
}

TEST_F(StackBindingTest, IpHelperFunctionsFallBackToNotSupported) {
  // Unloaded before it is hidden, so that the load below has to look for the library and miss it.
  UnloadIPHelperLibrary();
  SetLayerLibraryHidden("iphlpapi.dll", true);
  LoadIPHelperLibrary();
  // A start value other than 0 shows that the fallback writes the size; the mask below starts at 0
  // for the same reason, as its fallback sets all ones.
  uint32_t size = 99;
  EXPECT_EQ(iphlp::GetAdaptersAddresses(Id_AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(iphlp::GetAdaptersAddresses.IsFallback());
  uint32_t mask = 0;
  EXPECT_EQ(iphlp::ConvertLengthToIpv4Mask(24, &mask), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(mask, 0xFFFFFFFFu);
  // The fallback still checks its argument first: a prefix above 32 bits is invalid rather than
  // unsupported.
  EXPECT_EQ(iphlp::ConvertLengthToIpv4Mask(33, &mask), ERROR_INVALID_PARAMETER);
  TIdStackLocalAddressList none;
  GStackInstance->GetLocalAddressList(&none);
  EXPECT_EQ(none.Count(), 0);
  SetLayerLibraryHidden("iphlpapi.dll", false);
  UnloadIPHelperLibrary();
  LoadIPHelperLibrary();

  // Without GetAdaptersAddresses the adapter-information list serves: IPv4 entries only.
  SetLayerExportHidden("iphlpapi.dll", "GetAdaptersAddresses", true);
  // Makes the next call look its function up again and find the export hidden; the second reset
  // below brings the real function back.
  ResetIPHelperBindings();
  TIdStackLocalAddressList v4only;
  GStackInstance->GetLocalAddressList(&v4only);
  SetLayerExportHidden("iphlpapi.dll", "GetAdaptersAddresses", false);
  ResetIPHelperBindings();
  for (int i = 0; i < v4only.Count(); ++i) {
    EXPECT_EQ(v4only.Addresses(i)->IPVersion, Id_IPv4);
    EXPECT_NE(v4only.Addresses(i)->IPAddress, "127.0.0.1");
  }
  TIdStackLocalAddressList all;
  GStackInstance->GetLocalAddressList(&all);
  // The fallback may find less than the full list, which can hold IPv6 too, so only containment is
  // checked. With no address but loopback the loops do not run.
  for (int i = 0; i < v4only.Count(); ++i) EXPECT_GE(all.IndexOfIP(v4only.Addresses(i)->IPAddress, Id_IPv4), 0);
}
