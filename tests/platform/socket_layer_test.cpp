// The socket layer under the transport: its one error table, the translation of Windows
// option numbers and records, and the Linux hygiene its exports add (close-on-exec, IPv6-only
// sockets, no SIGPIPE, time-outs reported as 10060, a close that wakes a blocked reader).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait_until.h"

#include "platform/idn.h"
#include "platform/ip_helper.h"
#include "platform/layer_library.h"
#include "platform/socket_errors.h"
#include "platform/winsock.h"
#include "rtl/sysutils.h"

using namespace vrn;

namespace {

// The exports, called the way the transport's bindings call them.
struct TWs2 {
  // Must stay the first member: the pointers below are filled by Get, which reads Lib, and members
  // are initialised in the order they are declared.
  HMODULE Lib = LoadLayerLibrary("WS2_32.DLL");
  template <class Sig>
  Sig* Get(const char* AName) {
    // Sig is a function type, so Sig* is the pointer to call through. A missing export is reported
    // by name, but the null pointer is still returned, because ASSERT_NE needs a function
    // returning void.
    auto* p = reinterpret_cast<Sig*>(GetLayerProc(Lib, AName));
    EXPECT_NE(p, nullptr) << AName;
    return p;
  }
  // Inside this struct the member names hide the C library's functions, so the calls in Pair go
  // through the layer and not straight to the kernel.
  ws2fn::socket* socket = Get<ws2fn::socket>("socket");
  ws2fn::closesocket* closesocket = Get<ws2fn::closesocket>("closesocket");
  ws2fn::bind* bind = Get<ws2fn::bind>("bind");
  ws2fn::listen* listen = Get<ws2fn::listen>("listen");
  ws2fn::connect* connect = Get<ws2fn::connect>("connect");
  ws2fn::accept* accept = Get<ws2fn::accept>("accept");
  ws2fn::recv* recv = Get<ws2fn::recv>("recv");
  ws2fn::send* send = Get<ws2fn::send>("send");
  ws2fn::getsockname* getsockname = Get<ws2fn::getsockname>("getsockname");
  ws2fn::getsockopt* getsockopt = Get<ws2fn::getsockopt>("getsockopt");
  ws2fn::setsockopt* setsockopt = Get<ws2fn::setsockopt>("setsockopt");
  ws2fn::WSAGetLastError* WSAGetLastError = Get<ws2fn::WSAGetLastError>("WSAGetLastError");

  // A connected loopback pair: VClient, VServer; the listener is closed again.
  void Pair(TSocket& VClient, TSocket& VServer) {
    // One thread can do all of this because the kernel completes the connection against the listen
    // backlog, before accept is called. A failed ASSERT here leaves only Pair, not the test that
    // called it.
    TSocket l = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
    TSockAddrIn a{};
    // The port stays zero, so bind picks a free one; getsockname then writes it into the same
    // record, which connect uses as its target.
    a.Family = Id_AF_INET;
    a.Addr[0] = 127;
    a.Addr[3] = 1;
    ASSERT_EQ(bind(l, reinterpret_cast<TSockAddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    int len = sizeof(a);
    ASSERT_EQ(getsockname(l, reinterpret_cast<TSockAddr*>(&a), &len), 0);
    VClient = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
    ASSERT_EQ(connect(VClient, reinterpret_cast<TSockAddr*>(&a), sizeof(a)), 0);
    VServer = accept(l, nullptr, nullptr);
    ASSERT_NE(VServer, Id_INVALID_SOCKET);
    closesocket(l);
  }
};

}  // namespace

TEST(SocketErrors, ErrnoAndResolverCodesMapToWinsockCodes) {
  // Several errno values may share one code: EPIPE and ECONNRESET both read 10054, EBADF and
  // ENOTSOCK both 10038. Zero has to stay zero, so that success never turns into an error.
  const std::pair<int, int> errnos[] = {
      {ECONNREFUSED, 10061}, {EADDRINUSE, 10048}, {ECONNABORTED, 10053}, {ECONNRESET, 10054},
      {EPIPE, 10054},        {ESHUTDOWN, 10058},  {ETIMEDOUT, 10060},    {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036}, {ENOTSOCK, 10038},    {EBADF, 10038},
      {EMFILE, 10024},       {EHOSTUNREACH, 10065}, {0, 0}};
  for (auto [e, w] : errnos) EXPECT_EQ(ErrnoToWinsockError(e), w) << e;
  EXPECT_EQ(ResolverErrorToWinsockError(EAI_NONAME), WSAHOST_NOT_FOUND);
  EXPECT_EQ(ResolverErrorToWinsockError(EAI_AGAIN), WSATRY_AGAIN);
  EXPECT_EQ(ResolverErrorToWinsockError(EAI_FAIL), WSANO_RECOVERY);
  EXPECT_EQ(ResolverErrorToWinsockError(EAI_FAMILY), WSAEAFNOSUPPORT);
  EXPECT_EQ(ResolverErrorToWinsockError(EAI_SERVICE), WSATYPE_NOT_FOUND);
  EXPECT_EQ(HostErrorToWinsockError(HOST_NOT_FOUND), WSAHOST_NOT_FOUND);
  // The slot is per thread.
  SetLastSocketError(10061);
  // Starts at -1 so that the 0 expected below proves the thread ran and read a fresh slot of its
  // own. The join comes before the read, so the two threads never touch the variable at once.
  int other = -1;
  std::thread([&] { other = LastSocketError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(LastSocketError(), 10061);
  // This code has no errno counterpart on Linux and still needs a text; a code that has one, as
  // the next line shows, gives the system's own message.
  EXPECT_FALSE(WinsockSystemErrorText(WSANOTINITIALISED).empty());
  EXPECT_EQ(WinsockSystemErrorText(WSAECONNREFUSED), SysErrorMessage(ECONNREFUSED));
}

TEST(LayerLibrary, LibrariesAndExportsCanBeMissing) {
  EXPECT_NE(LoadLayerLibrary("ws2_32.dll"), nullptr);  // file names ignore case
  EXPECT_EQ(LoadLayerLibrary("Wship6.dll"), nullptr);
  EXPECT_EQ(LoadLayerLibrary("IdnDL.dll"), nullptr);
  HMODULE ws2 = LoadLayerLibrary("WS2_32.DLL");
  EXPECT_EQ(GetLayerProc(ws2, "WSAAsyncSelect"), nullptr);
  EXPECT_EQ(GetLayerProc(ws2, "Socket"), nullptr);  // export names keep their case
  // Hiding works on a library handle obtained earlier too. It has to be undone before the test
  // ends, since TWs2 looks up listen for the other tests in this process.
  SetLayerExportHidden("WS2_32.DLL", "listen", true);
  EXPECT_EQ(GetLayerProc(ws2, "listen"), nullptr);
  SetLayerExportHidden("WS2_32.DLL", "listen", false);
  EXPECT_NE(GetLayerProc(ws2, "listen"), nullptr);
  SetLayerLibraryHidden("iphlpapi.dll", true);
  EXPECT_EQ(LoadLayerLibrary("iphlpapi.dll"), nullptr);
  SetLayerLibraryHidden("iphlpapi.dll", false);
  EXPECT_NE(LoadLayerLibrary("iphlpapi.dll"), nullptr);
}

TEST(SocketLayer, DescriptorsAreCloseOnExecAndIPv6SocketsIPv6Only) {
  TWs2 ws;
  TSocket client, server;
  ws.Pair(client, server);
  // A TSocket holds the plain Linux descriptor, so its flags can be read from the kernel directly.
  EXPECT_TRUE(::fcntl(static_cast<int>(client), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(static_cast<int>(server), F_GETFD) & FD_CLOEXEC);  // accepted ones too
  // Linux normally lets an IPv6 socket take IPv4 traffic as well, so the 1 read back must have
  // been set by the layer's socket export.
  TSocket v6 = ws.socket(Id_AF_INET6, Id_SOCK_STREAM, 0);
  int only = 0;
  int len = sizeof(only);
  ASSERT_EQ(ws.getsockopt(v6, Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, reinterpret_cast<char*>(&only), &len), 0);
  EXPECT_EQ(only, 1);
  ws.closesocket(v6);
  ws.closesocket(client);
  ws.closesocket(server);
}

TEST(SocketLayer, OptionsUseWindowsNumbersAndRecords) {
  TWs2 ws;
  TSocket s = ws.socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  // The raw descriptor lets the test ask the kernel what was really set. Reading back through the
  // layer alone would miss two wrong translations that cancel each other out.
  int fd = static_cast<int>(s);

  int type = 0, len = 4;
  ASSERT_EQ(ws.getsockopt(s, Id_SOL_SOCKET, Id_SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
  EXPECT_EQ(type, Id_SOCK_STREAM);

  int one = 1;
  ASSERT_EQ(ws.setsockopt(s, Id_IPPROTO_TCP, Id_TCP_NODELAY, reinterpret_cast<char*>(&one), 4), 0);
  int v = 0;
  socklen_t vl = sizeof(v);
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl);
  EXPECT_EQ(v, 1);

  TLinger lw{1, 7};
  ASSERT_EQ(ws.setsockopt(s, Id_SOL_SOCKET, Id_SO_LINGER, reinterpret_cast<char*>(&lw), sizeof(lw)), 0);
  linger ll{};
  socklen_t lln = sizeof(ll);
  ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &ll, &lln);
  EXPECT_EQ(ll.l_onoff, 1);
  EXPECT_EQ(ll.l_linger, 7);
  // The way back is translated as well: the kernel's linger record has to arrive as a TLinger with
  // the same two values.
  TLinger back{};
  len = sizeof(back);
  ASSERT_EQ(ws.getsockopt(s, Id_SOL_SOCKET, Id_SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back.OnOff, 1);
  EXPECT_EQ(back.Linger, 7);

  // Windows takes this time-out as a count of milliseconds, Linux as a timeval: 1500 becomes 1
  // second and 500000 microseconds.
  uint32_t ms = 1500;
  ASSERT_EQ(ws.setsockopt(s, Id_SOL_SOCKET, Id_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), 4), 0);
  timeval tv{};
  socklen_t tvl = sizeof(tv);
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvl);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);

  // Linux's own numbers mean nothing here: SO_REUSEADDR is 2 on Linux, a Windows level-1 option
  // is unknown.
  EXPECT_EQ(ws.setsockopt(s, Id_SOL_SOCKET, 2, reinterpret_cast<char*>(&one), 4), -1);
  EXPECT_EQ(ws.WSAGetLastError(), WSAENOPROTOOPT);
  // The two refusals differ: an unknown option at a known level gives WSAENOPROTOOPT, an unknown
  // level WSAEINVAL. Level 1 is SOL_SOCKET on Linux, so numbers passed on untranslated would have
  // succeeded here.
  EXPECT_EQ(ws.setsockopt(s, 1, 2, reinterpret_cast<char*>(&one), 4), -1);
  EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);
  // Two bytes are too short for the four-byte option value, which is reported as WSAEFAULT.
  EXPECT_EQ(ws.setsockopt(s, Id_SOL_SOCKET, Id_SO_KEEPALIVE, reinterpret_cast<char*>(&one), 2), -1);
  EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);
  ws.closesocket(s);
}

TEST(SocketLayer, BlockingReceiveTimeoutReads10060AndNonBlockingReads10035) {
  TWs2 ws;
  TSocket client, server;
  ws.Pair(client, server);
  uint32_t ms = 50;
  // Linux reports EAGAIN both for an expired receive time-out and for an empty non-blocking
  // socket. The error table maps EAGAIN to 10035 only, so recv itself has to tell the two apart;
  // this test checks both outcomes.
  ws.setsockopt(server, Id_SOL_SOCKET, Id_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), 4);
  char buf[8];
  EXPECT_EQ(ws.recv(server, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(ws.WSAGetLastError(), WSAETIMEDOUT);

  auto* ioctl = reinterpret_cast<ws2fn::ioctlsocket*>(GetLayerProc(ws.Lib, "ioctlsocket"));
  uint32_t nb = 1;
  ASSERT_EQ(ioctl(client, Id_FIONBIO, &nb), 0);
  EXPECT_EQ(ws.recv(client, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_EQ(ws.send(server, "abc", 3, 0), 3);
  uint32_t pending = 0;
  // The bytes may not be readable the moment send returns, so the count is polled. A count of zero
  // is also a successful call, hence the second condition.
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return ioctl(client, Id_FIONREAD, &pending) == 0 && pending != 0; }));
  EXPECT_EQ(pending, 3u);
  EXPECT_EQ(ws.recv(client, buf, sizeof(buf), Id_MSG_PEEK), 3);  // peeking leaves the bytes
  EXPECT_EQ(ws.recv(client, buf, sizeof(buf), 0), 3);
  ws.closesocket(client);
  ws.closesocket(server);
}

TEST(SocketLayer, DontWaitPeekOnABlockingSocketReads10035ThenDataThenTheEnd) {
  TWs2 ws;
  TSocket client, server;
  ws.Pair(client, server);
  char buf[8];
  // The flag applies to the single call and the socket stays blocking. The three results tell a
  // caller the state of the connection: -1 with 10035 is idle, 1 is data waiting, 0 is closed by
  // the peer.
  const int peek = Id_MSG_PEEK | Id_MSG_DONTWAIT;
  EXPECT_EQ(ws.recv(client, buf, 1, peek), -1);  // nothing there: no wait, no time-out
  EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(ws.send(server, "x", 1, 0), 1);
  ws.closesocket(server);
  int r = -1;
  // Polls until the peer's byte arrives; r keeps the result of the last try for the check below.
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return (r = ws.recv(client, buf, 1, peek)) >= 0; }));
  EXPECT_EQ(r, 1);  // the byte before the end is seen first, and stays
  EXPECT_EQ(ws.recv(client, buf, sizeof(buf), 0), 1);
  EXPECT_EQ(ws.recv(client, buf, 1, peek), 0);  // then the orderly end
  ws.closesocket(client);
}

TEST(SocketLayer, SendToAResetPeerIsAnErrorNotASignal) {
  TWs2 ws;
  TSocket client, server;
  ws.Pair(client, server);
  // Linger switched on with a time of zero makes close drop the connection with a reset instead of
  // an orderly end.
  TLinger abort{1, 0};
  ws.setsockopt(server, Id_SOL_SOCKET, Id_SO_LINGER, reinterpret_cast<char*>(&abort), sizeof(abort));
  ws.closesocket(server);  // the peer resets
  // With the default action a SIGPIPE would end the process.
  struct sigaction old {};
  // The default action is set explicitly, because a SIGPIPE ignored elsewhere in the process would
  // hide a signal raised by send. The old action is put back after the sends.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  char data[1024] = {};
  int r = 0;
  // A send can still succeed before the reset has arrived, so it is repeated until one fails.
  // Later failures may come as EPIPE, which the error table also turns into 10054.
  vrn::test::WaitUntil([&] { return (r = ws.send(client, data, sizeof(data), 0)) < 0; }, 1000);
  int err = ws.WSAGetLastError();
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << err;
  ws.closesocket(client);
}

TEST(SocketLayer, ClosingASocketWakesAThreadBlockedOnIt) {
  TWs2 ws;
  TSocket client, server;
  ws.Pair(client, server);
  // Starts at 1, which is neither an end (0) nor an error (-1), so the final check fails if the
  // reader never stores its result.
  std::atomic<int> result{1};
  std::atomic<long> tid{0};
  std::thread reader([&] {
    // Published before the receive, so that the main thread knows which thread to watch.
    tid = vrn::test::CurrentTid();
    char buf[4];
    result = ws.recv(server, buf, sizeof(buf), 0);
  });
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return tid.load() != 0; }));
  // The close must come only once the reader is really blocked in the kernel; an earlier one would
  // merely test a receive on a closed socket.
  EXPECT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::SocketWaits()));
  ws.closesocket(server);
  reader.join();  // returns: without the shutdown in closesocket this would hang
  EXPECT_LE(result, 0);
  ws.closesocket(client);
}

TEST(IpHelperLayer, AdapterAddressesUseTheSizeProtocolAndMarkLoopback) {
  HMODULE lib = LoadLayerLibrary("iphlpapi.dll");
  auto* gaa = reinterpret_cast<iphlpfn::GetAdaptersAddresses*>(GetLayerProc(lib, "GetAdaptersAddresses"));
  ASSERT_NE(gaa, nullptr);
  uint32_t size = 0;
  // The first call passes no buffer and only asks for the size in bytes; the overflow result is
  // the expected answer.
  ASSERT_EQ(gaa(Id_AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  ASSERT_GT(size, 0u);
  // Eight-byte elements align the buffer for records that hold pointers. The count is rounded up:
  // 100 bytes would give 13 elements, or 104 bytes.
  std::vector<uint64_t> buf(size / 8 + 1);
  ASSERT_EQ(gaa(Id_AF_UNSPEC, 0, nullptr, reinterpret_cast<TIpAdapterAddresses*>(buf.data()), &size), ERROR_SUCCESS);
  bool sawLoopback = false;
  for (auto* a = reinterpret_cast<TIpAdapterAddresses*>(buf.data()); a; a = a->Next)
    if (a->IfType == Id_IF_TYPE_SOFTWARE_LOOPBACK) {
      sawLoopback = true;
      ASSERT_NE(a->FirstUnicastAddress, nullptr);
      const TSockAddr* sa = a->FirstUnicastAddress->Address.Sockaddr;
      EXPECT_TRUE(sa->Family == Id_AF_INET || sa->Family == Id_AF_INET6);
    }
  EXPECT_TRUE(sawLoopback);

  auto* mask = reinterpret_cast<iphlpfn::ConvertLengthToIpv4Mask*>(GetLayerProc(lib, "ConvertLengthToIpv4Mask"));
  uint32_t m = 0;
  EXPECT_EQ(mask(24, &m), ERROR_SUCCESS);
  // The mask is in network byte order, so it is checked byte by byte as it lies in memory: 24 bits
  // are 255.255.255.0.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&m);
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[2], 255);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(mask(0, &m), ERROR_SUCCESS);
  EXPECT_EQ(m, 0u);
  // A length of 0 is valid and gives an empty mask, but 33 exceeds the 32 bits of an address: the
  // call fails and still sets the output to all ones.
  EXPECT_EQ(mask(33, &m), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m, 0xFFFFFFFFu);
}

TEST(IdnLayer, ConvertsInternationalNames) {
  HMODULE lib = LoadLayerLibrary("Normaliz.dll");
  auto* toAscii = reinterpret_cast<normalizfn::IdnToAscii*>(GetLayerProc(lib, "IdnToAscii"));
  auto* toUnicode = reinterpret_cast<normalizfn::IdnToUnicode*>(GetLayerProc(lib, "IdnToUnicode"));
  ASSERT_NE(toAscii, nullptr);
  ASSERT_NE(toUnicode, nullptr);
  // The literal is split because a hexadecimal escape takes every hex digit that follows, and the
  // c of "cher" is one.
  const char* name = "b\xC3\xBC" "cher.example";
  // A length of -1 means the name ends at its NUL, and an empty buffer asks for the size. The
  // result, 21 here, does not count a terminator, so the string below compares equal without
  // trimming.
  int n = toAscii(0, name, -1, nullptr, 0);
  ASSERT_GT(n, 0);
  std::string out(static_cast<size_t>(n), '\0');
  ASSERT_EQ(toAscii(0, name, -1, out.data(), n), n);
  EXPECT_EQ(out, "xn--bcher-kva.example");
  char small[4];
  // A buffer that is too small yields 0, not a shortened name.
  EXPECT_EQ(toAscii(0, name, -1, small, sizeof(small)), 0);
  n = toUnicode(0, "xn--bcher-kva.example", -1, nullptr, 0);
  std::string back(static_cast<size_t>(n), '\0');
  toUnicode(0, "xn--bcher-kva.example", -1, back.data(), n);
  EXPECT_EQ(back, name);
  // An empty label and a byte that is not valid UTF-8 make even the size query return 0.
  EXPECT_EQ(toAscii(0, "bad..name\xFF", -1, nullptr, 0), 0);
}
