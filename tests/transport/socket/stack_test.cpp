// The socket stack over loopback: its lifetime, sockets in both IP versions, errors with their
// Winsock codes and texts, name resolution, address texts, linger, keep-alive, options, the
// poll-based socket list and the whole-file sender.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "platform/socket_errors.h"
#include "transport/core/global.h"
#include "transport/socket/stack_linux.h"

using namespace vrn;

namespace {

// Holds one use of the shared stack for each test and closes the sockets the test made. Helpers
// put each handle into Sockets as soon as they have it, so a test that stops at a failed assertion
// still leaves nothing open.
struct StackTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    // The cast is unchecked and relies on the shared stack being the Linux one.
    Stack = static_cast<TIdStackLinux*>(GStackInstance);
  }
  void TearDown() override {
    // The sockets go first, while the stack is sure to exist. The linger state belongs to the
    // stack, which outlives the test if someone else uses it, so it is put back to its default
    // before the use is given up.
    for (TIdStackSocketHandle s : Sockets) Stack->Disconnect(s);
    Stack->SetLingerState(-1);
    TIdStack::DecUsage();
  }
  TIdStackSocketHandle NewTcp(TIdIPVersion AVersion = Id_IPv4) {
    TIdStackSocketHandle s = Stack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_TCP, AVersion);
    Sockets.push_back(s);
    return s;
  }
  // Hands over a socket that NewTcp did not make, such as an accepted or a datagram one, for
  // closing at the end of the test.
  TIdStackSocketHandle Keep(TIdStackSocketHandle s) {
    Sockets.push_back(s);
    return s;
  }
  // A listener on the loopback address of the version, port chosen by the kernel.
  TIdStackSocketHandle Listener(TIdIPVersion AVersion, Word& VPort) {
    TIdStackSocketHandle l = NewTcp(AVersion);
    // Port 0 lets the kernel pick a free one, which is then read back through GetSocketName for
    // the caller to connect to.
    Stack->Bind(l, AVersion == Id_IPv4 ? "127.0.0.1" : "::1", 0, AVersion);
    Stack->Listen(l, 5);
    std::string ip;
    Stack->GetSocketName(l, ip, VPort);
    return l;
  }
  // A connected pair over loopback.
  void Pair(TIdIPVersion AVersion, TIdStackSocketHandle& VClient, TIdStackSocketHandle& VServer) {
    Word port;
    TIdStackSocketHandle l = Listener(AVersion, port);
    VClient = NewTcp(AVersion);
    // Connect and accept can run one after the other on a single thread, because the kernel
    // completes the connection into the listener's queue before Accept is called.
    Stack->Connect(VClient, AVersion == Id_IPv4 ? "127.0.0.1" : "::1", port, AVersion);
    std::string ip;
    Word peerPort;
    VServer = Keep(Stack->Accept(l, ip, peerPort));
  }
  // Disconnects a socket the fixture holds.
  void Disconnect(TIdStackSocketHandle s) {
    // Taken off the list before the close: otherwise TearDown would close the same number again,
    // which the kernel may have given to another socket by then.
    std::erase(Sockets, s);
    Stack->Disconnect(s);
  }
  // Returns the error by value for checks after the call. Exceptions of other types pass through,
  // and a call that does not throw is recorded as a failure, with a placeholder of code 0
  // returned.
  template <class F>
  EIdSocketError SocketErrorOf(F AFunc) {
    try {
      AFunc();
    } catch (const EIdSocketError& e) {
      return e;
    }
    ADD_FAILURE() << "no EIdSocketError";
    return EIdSocketError(0, "");
  }

  // Borrowed: the use taken in SetUp keeps it alive, and the fixture never deletes it.
  TIdStackLinux* Stack = nullptr;
  // Every handle still to be closed, each once.
  std::vector<TIdStackSocketHandle> Sockets;
};

}  // namespace

TEST(StackLifetime, UsersShareOneStackThatTheLastOneFrees) {
  // Other users in the process may already hold the stack, so the counts are compared with this
  // start value, and the checks for a freed stack run only when it is 0.
  Cardinal base = GStackUsageCount();
  TIdStack::IncUsage();
  TIdStack* first = GStackInstance;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GLinuxStackInstance, first);
  TIdStack::IncUsage();
  EXPECT_EQ(GStackInstance, first);
  EXPECT_EQ(GStackUsageCount(), base + 2);
  TIdStack::DecUsage();
  TIdStack::DecUsage();
  EXPECT_EQ(GStackUsageCount(), base);
  if (base == 0) {
    EXPECT_EQ(GStackInstance, nullptr);
    EXPECT_EQ(GLinuxStackInstance, nullptr);
    TIdStack::DecUsage();  // an unmatched release changes nothing
    EXPECT_EQ(GStackUsageCount(), 0u);
    TIdStack::IncUsage();  // a later user builds a new one
    EXPECT_NE(GStackInstance, nullptr);
    TIdStack::DecUsage();
  }
}

TEST_F(StackTest, TcpOverLoopbackInBothVersions) {
  for (TIdIPVersion v : {Id_IPv4, Id_IPv6}) {
    Word port;
    TIdStackSocketHandle l = Listener(v, port);
    EXPECT_NE(port, 0);
    TIdStackSocketHandle c = NewTcp(v);
    Stack->Connect(c, v == Id_IPv4 ? "127.0.0.1" : "::1", port, v);
    std::string ip;
    Word peerPort = 0;
    TIdIPVersion peerVersion;
    TIdStackSocketHandle s = Keep(Stack->Accept(l, ip, peerPort, peerVersion));
    ASSERT_NE(s, Id_INVALID_SOCKET_HANDLE);
    EXPECT_EQ(peerVersion, v);
    // The stack writes IPv6 addresses with all eight groups, not in the short form that Connect
    // was given.
    EXPECT_EQ(ip, v == Id_IPv4 ? "127.0.0.1" : "0:0:0:0:0:0:0:1");
    std::string localIP;
    Word localPort;
    Stack->GetSocketName(c, localIP, localPort);
    // The client's own port is the one the server saw as its peer's, and the client's peer port
    // below is the listener's.
    EXPECT_EQ(localPort, peerPort);
    Stack->GetPeerName(c, localIP, localPort);
    EXPECT_EQ(localPort, port);

    TIdBytes data = {'h', 'e', 'l', 'l', 'o', '!'};
    EXPECT_EQ(Stack->Send(c, data, 1, 4), 4);  // "ello"
    TIdBytes got(16);
    Integer n = Stack->Receive(s, got);
    // Receive fills at most the buffer's present size and returns the count, so the buffer is cut
    // to the bytes that came. It must be made 16 long again before the next receive, or only four
    // bytes would fit.
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(BytesToText(got), "ello");
    EXPECT_EQ(Stack->Send(s, data, 6), 0);  // offset at the end: one empty send
    EXPECT_EQ(Stack->Send(s, data), 6);
    got.assign(16, 0);
    got.resize(static_cast<size_t>(Stack->Receive(c, got)));
    EXPECT_EQ(BytesToText(got), "hello!");
  }
}

TEST_F(StackTest, ARefusedConnectRaisesSocketError10061) {
  // A bound socket that does not listen refuses connections, and keeps the port taken.
  TIdStackSocketHandle b = NewTcp();
  Stack->Bind(b, "127.0.0.1", 0);
  std::string ip;
  Word port;
  Stack->GetSocketName(b, ip, port);
  TIdStackSocketHandle c = NewTcp();
  EIdSocketError e = SocketErrorOf([&] { Stack->Connect(c, "127.0.0.1", port); });
  EXPECT_EQ(e.LastError(), 10061);
  EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(e.ClassName(), "EIdSocketError");
}

TEST_F(StackTest, ABusyPortRaisesAddressInUse) {
  Word port;
  Listener(Id_IPv4, port);
  TIdStackSocketHandle second = NewTcp();
  EIdSocketError e = SocketErrorOf([&] { Stack->Bind(second, "127.0.0.1", port); });
  EXPECT_EQ(e.LastError(), 10048);
  EXPECT_EQ(e.Message(), "Socket Error # 10048\r\nAddress already in use.");
  // An IPv6 listener may share the port number with an IPv4 one (IPv6 sockets are IPv6 only).
  TIdStackSocketHandle six = NewTcp(Id_IPv6);
  EXPECT_NO_THROW(Stack->Bind(six, "", port, Id_IPv6));
}

TEST_F(StackTest, NotASocketRaisesItsOwnClass) {
  TIdBytes buf(4);
  // Caught here by its own class, since SocketErrorOf returns a plain EIdSocketError and the exact
  // type would be lost.
  try {
    Stack->Receive(Id_INVALID_SOCKET_HANDLE, buf);
    FAIL();
  } catch (const EIdNotASocket& e) {
    EXPECT_EQ(e.LastError(), 10038);
    EXPECT_EQ(e.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
}

TEST_F(StackTest, HostResolution) {
  EXPECT_EQ(Stack->ResolveHost("localhost", Id_IPv4), "127.0.0.1");
  // Host names ignore case. The loopback address comes back short here, while the IPv6 literal two
  // lines below is written out in full and in upper case.
  EXPECT_EQ(Stack->ResolveHost("LocalHost", Id_IPv6), "::1");
  EXPECT_EQ(Stack->ResolveHost("10.0.0.1", Id_IPv4), "10.0.0.1");
  EXPECT_EQ(Stack->ResolveHost("fe80::1", Id_IPv6), "FE80:0:0:0:0:0:0:1");
  EXPECT_EQ(Stack->LookupHostAddress("localhost", Id_IPv4), "127.0.0.1");
  EXPECT_EQ(Stack->HostByAddress("127.0.0.1"), "localhost");
  EIdSocketError e = SocketErrorOf([&] { Stack->ResolveHost("no-such-host.invalid", Id_IPv4); });
  EXPECT_EQ(e.LastError(), 11001);
  EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
  // A value outside the enumeration, cast in to reach the version check.
  EXPECT_THROW(Stack->ResolveHost("x", static_cast<TIdIPVersion>(7)), EIdIPVersionUnsupported);
  EXPECT_FALSE(Stack->HostName().empty());
}

TEST_F(StackTest, AddressTexts) {
  // The remaining 12 bytes are zero, and each zero group is written out as a single 0.
  uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8};
  EXPECT_EQ(Stack->TranslateTInAddrToString(v6, Id_IPv6), "2001:DB8:0:0:0:0:0:0");
  uint8_t v4[4] = {192, 168, 0, 1};
  EXPECT_EQ(Stack->TranslateTInAddrToString(v4, Id_IPv4), "192.168.0.1");
  uint8_t out[16] = {};
  Stack->TranslateStringToTInAddr("::ffff:1.2.3.4", out, Id_IPv6);
  EXPECT_EQ(Stack->TranslateTInAddrToString(out, Id_IPv6), "0:0:0:0:0:FFFF:102:304");
  // A leading blank is accepted, and an IPv4 address fills just the first 4 of the 16 bytes.
  Stack->TranslateStringToTInAddr(" 10.0.0.255", out, Id_IPv4);
  EXPECT_EQ(Stack->TranslateTInAddrToString(out, Id_IPv4), "10.0.0.255");
  // A part above 255 is no address: not wrapped to its low 8 bits (10.0.0.300 is not 10.0.0.44).
  for (const char* bad : {"10.0.0.300", "1.2.3", "256.1.1.1", "-1.0.0.0", "a.b.c.d", ""})
    EXPECT_THROW(Stack->TranslateStringToTInAddr(bad, out, Id_IPv4), EConvertError) << bad;
  EXPECT_THROW(Stack->TranslateStringToTInAddr("1::2::3", out, Id_IPv6), EIdInvalidIPv6Address);
  TIdStackSocketHandle s = NewTcp();
  EXPECT_THROW(Stack->Bind(s, "10.0.0.300", 0), EConvertError);
}

TEST_F(StackTest, IPv4LiteralsAndMulticastGroups) {
  // A leading blank and one trailing dot are tolerated; an empty part, a wrong number of parts or
  // a part above 255 is not.
  struct {
    const char* Text;
    bool IsIP;
  } cases[] = {{"1.2.3.4", true},  {" 1.2.3.4", true},   {"1.2.3.4.", true}, {"0.0.0.0", true},
               {"1.2.3", false},   {"1.2.3.4.5", false}, {"1.2.3.256", false}, {"a.b.c.d", false},
               {"", false},        {"1..2.3", false}};
  for (auto& c : cases) EXPECT_EQ(Stack->IsIP(c.Text), c.IsIP) << c.Text;
  // IPv4 groups have a first byte from 224 to 239, so the two refused addresses lie just outside
  // at either end.
  EXPECT_TRUE(Stack->IsValidIPv4MulticastGroup("239.255.255.250"));
  EXPECT_TRUE(Stack->IsValidIPv4MulticastGroup("224.0.0.1"));
  EXPECT_FALSE(Stack->IsValidIPv4MulticastGroup("240.0.0.1"));
  EXPECT_FALSE(Stack->IsValidIPv4MulticastGroup("223.0.0.1"));
  EXPECT_TRUE(Stack->IsValidIPv6MulticastGroup("ff02::1"));
  EXPECT_FALSE(Stack->IsValidIPv6MulticastGroup("fe80::1"));
  EXPECT_FALSE(Stack->IsValidIPv6MulticastGroup("nonsense"));
}

TEST_F(StackTest, ErrorTextsAndChecks) {
  EXPECT_EQ(Stack->WSTranslateSocketErrorMsg(10061), "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(Stack->WSTranslateSocketErrorMsg(10066), "Socket Error # 10066\r\nDirectory not empty");
  EXPECT_EQ(Stack->WSTranslateSocketErrorMsg(10060), "Socket Error # 10060\r\nConnection timed out.");
  // An unknown code still gives the heading and the line break, with no text after them.
  EXPECT_EQ(Stack->WSTranslateSocketErrorMsg(99999), "Socket Error # 99999\r\n");
  // Results other than the error value pass through untouched, without a look at the last error.
  EXPECT_EQ(Stack->CheckForSocketError(5), 5);
  Stack->WSSetLastError(10035);
  // An error on the ignore list is not raised; its code is returned in place of the -1, so the
  // caller can tell which one it was. The same call with 10054 set raises, as that code is not on
  // the list.
  EXPECT_EQ(Stack->CheckForSocketError(-1, {10035}), 10035);
  EXPECT_TRUE(Stack->WouldBlock(Stack->WSGetLastError()));
  Stack->WSSetLastError(10054);
  EIdSocketError e = SocketErrorOf([&] { Stack->CheckForSocketError(-1, {10035}); });
  EXPECT_EQ(e.LastError(), 10054);
  EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
}

TEST_F(StackTest, ChecksumAndByteOrder) {
  EXPECT_EQ(Stack->CalcCheckSum({}), 0xFFFF);
  // Bytes pair up low byte first and an odd last byte stands alone: the sum is 0x0001 and its
  // complement 0xFFFE. The empty input sums to 0, hence 0xFFFF.
  EXPECT_EQ(Stack->CalcCheckSum({0x01}), 0xFFFE);
  // Bytes 2 and 3 are the checksum's place and must be zero beforehand. The words add up to
  // 0x105F8, the carry is folded in to give 0x05F9, and the complement 0xFA06 is stored, so that
  // summing the whole packet again gives 0xFFFF.
  TIdBytes packet = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  Stack->WriteChecksum(Id_INVALID_SOCKET_HANDLE, packet, 2, "127.0.0.1", 0);
  EXPECT_EQ(Stack->CalcCheckSum(packet), 0);  // a correct checksum sums to all ones
  // The swapped values hold on a little-endian host, which these expectations assume.
  EXPECT_EQ(Stack->HostToNetwork(Word(0x1234)), 0x3412);
  EXPECT_EQ(Stack->NetworkToHost(Cardinal(0x12345678)), 0x78563412u);
  EXPECT_EQ(Stack->HostToNetwork(UInt64(0x0102030405060708ull)), 0x0807060504030201ull);
  EXPECT_EQ(Stack->NetworkToHost(UInt64(0x0807060504030201ull)), 0x0102030405060708ull);
  TIdIPv6Address a = {1, 2, 3, 4, 5, 6, 7, 0x0800};
  // Each of the eight groups is swapped in place; their order does not change.
  EXPECT_EQ(Stack->HostToNetwork(a)[7], 0x0008);
}

TEST_F(StackTest, LingerDecidesHowAPeerSeesTheClose) {
  TIdStackSocketHandle c, s;
  TIdBytes buf(8);
  // The default (-1): shut down sending, then close; the peer reads an orderly end.
  Pair(Id_IPv4, c, s);
  Disconnect(s);
  EXPECT_EQ(Stack->Receive(c, buf), 0);
  // 0: close at once, discarding what is unsent; the peer sees a reset.
  Pair(Id_IPv4, c, s);
  // Set after the pair was made: the state in force when the socket is disconnected decides, not
  // the one at its creation.
  Stack->SetLingerState(0);
  EXPECT_EQ(Stack->LingerState(), 0);
  Disconnect(s);
  EIdSocketError e = SocketErrorOf([&] {
    // Repeated because a receive may return before the reset is seen; the first one that raises
    // ends the loop.
    for (int i = 0; i < 100; ++i) Stack->Receive(c, buf);
  });
  EXPECT_EQ(e.LastError(), 10054);
  // 5: a graceful close that waits up to 5 seconds for the data to leave.
  Pair(Id_IPv4, c, s);
  Stack->SetLingerState(5);
  Stack->Send(s, TIdBytes{'b', 'y', 'e'});
  Disconnect(s);
  buf.assign(8, 0);
  // The close must not overtake the data: the three bytes are read first, and only then the
  // orderly end.
  EXPECT_EQ(Stack->Receive(c, buf), 3);
  EXPECT_EQ(Stack->Receive(c, buf), 0);
}

TEST_F(StackTest, KeepAliveAndIntegerOptions) {
  TIdStackSocketHandle s = NewTcp();
  int fd = static_cast<int>(s);
  // Times are given in milliseconds, while the kernel's options count seconds: 30000 reads back as
  // 30 and 1000 as 1.
  Stack->SetKeepAliveValues(s, true, 30000, 1000);
  int v = 0;
  socklen_t len = sizeof(v);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 30);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
  EXPECT_EQ(v, 1);
  Stack->SetKeepAliveValues(s, false, 30000, 1000);
  Integer opt = -1;
  Stack->GetSocketOption(s, Id_SOL_SOCKET, Id_SO_KEEPALIVE, opt);
  EXPECT_EQ(opt, 0);
  Stack->GetSocketOption(s, Id_SOL_SOCKET, Id_SO_TYPE, opt);
  EXPECT_EQ(opt, Id_SOCK_STREAM);
  // An option number the kernel does not know is reported as an unsupported option.
  EIdSocketError e = SocketErrorOf([&] { Stack->SetSocketOption(s, Id_SOL_SOCKET, 0x7777, 1); });
  EXPECT_EQ(e.LastError(), 10042);
}

TEST_F(StackTest, NonBlockingAcceptReturnsTheInvalidHandle) {
  Word port;
  TIdStackSocketHandle l = Listener(Id_IPv4, port);
  Stack->SetBlocking(l, false);
  std::string ip;
  Word peerPort;
  // An empty queue on a non-blocking listener is no exception: the invalid handle comes back, and
  // the last error, read straight after, tells it from a real failure.
  EXPECT_EQ(Stack->Accept(l, ip, peerPort), Id_INVALID_SOCKET_HANDLE);
  EXPECT_TRUE(Stack->WouldBlock(Stack->WSGetLastError()));
}

TEST_F(StackTest, DatagramsAndPacketInfo) {
  TIdStackSocketHandle r = Keep(Stack->NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP));
  Stack->Bind(r, "127.0.0.1", 0);
  std::string ip;
  Word port;
  Stack->GetSocketName(r, ip, port);
  // Switched on before anything is sent, since the kernel attaches the destination address and
  // interface only to datagrams that arrive with the option set.
  Stack->SetSocketOption(r, Id_IPPROTO_IP, Id_IP_PKTINFO, 1);
  TIdStackSocketHandle w = Keep(Stack->NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP));
  TIdBytes data = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(Stack->SendTo(w, data, 1, "127.0.0.1", port), 3);  // the count asked for
  TIdBytes got(16);
  TIdPacketInfo info;
  EXPECT_EQ(Stack->ReceiveMsg(r, got, &info), 3u);
  EXPECT_EQ(info.SourceIP, "127.0.0.1");
  EXPECT_EQ(info.DestIP, "127.0.0.1");
  EXPECT_NE(info.DestIF, 0u);
  std::string wip;
  Word wport;
  // The sender was never bound; its first send gave it a port, so the name can only be read now.
  Stack->GetSocketName(w, wip, wport);
  EXPECT_EQ(info.SourcePort, wport);
  Stack->SendTo(w, data, 0, 2, "127.0.0.1", port);
  std::string from;
  Word fromPort;
  TIdIPVersion fromVersion;
  got.assign(16, 0);
  EXPECT_EQ(Stack->ReceiveFrom(r, got, from, fromPort, fromVersion), 2);
  EXPECT_EQ(fromPort, wport);
  // A group that is not multicast is ignored silently.
  EXPECT_NO_THROW(Stack->AddMulticastMembership(r, "10.0.0.1", "127.0.0.1", Id_IPv4));
}

TEST_F(StackTest, ServiceNames) {
  EXPECT_EQ(Stack->WSGetServByName("http"), 80);
  // Digits are taken as the port itself, without a service lookup, but must fit a port number:
  // 70000 and -1 are refused like an unknown name.
  EXPECT_EQ(Stack->WSGetServByName("8080"), 8080);
  for (const char* bad : {"70000", "no-such-service", "-1"}) {
    EXPECT_RAISES(Stack->WSGetServByName(bad), EIdInvalidServiceName, std::string(bad) + " is not a valid service.");
  }
  auto names = Stack->WSGetServByPort(80);
  EXPECT_GE(names->IndexOf("http"), 0);
}

TEST_F(StackTest, LocalAddressesLeaveLoopbackOut) {
  TIdStackLocalAddressList list;
  Stack->GetLocalAddressList(&list);
  for (int i = 0; i < list.Count(); ++i) {
    TIdStackLocalAddress* a = list.Addresses(i);
    EXPECT_NE(a->IPAddress, "127.0.0.1");
    EXPECT_NE(a->IPAddress, "0:0:0:0:0:0:0:1");
    EXPECT_FALSE(a->InterfaceName.empty());
    // Only IPv4 entries carry a subnet mask, so IPv6 ones are skipped here.
    if (auto* v4 = dynamic_cast<TIdStackLocalAddressIPv4*>(a)) {
      EXPECT_TRUE(Stack->IsIP(v4->SubNetMask));
    }
    // Finding each address at its own position also shows that no address is listed twice.
    EXPECT_EQ(list.IndexOfIP(a->IPAddress), i);
  }
  TStrings* strings = Stack->LocalAddresses();
  for (int i = 0; i < strings->Count(); ++i) EXPECT_TRUE(Stack->IsIP(strings->Get(i)));
  // The single local address is the first of the IPv4 list, or empty on a machine that has only
  // loopback.
  EXPECT_EQ(Stack->LocalAddress(), strings->Count() > 0 ? strings->Get(0) : "");
  EXPECT_TRUE(Stack->SupportsIPv4());
  EXPECT_TRUE(Stack->SupportsIPv6());
}

TEST_F(StackTest, SocketListWaitsWithPoll) {
  TIdStackSocketHandle c, s;
  Pair(Id_IPv4, c, s);
  TOwned<TIdSocketList> list(TIdSocketList::CreateSocketList());
  list->Add(s);
  list->Add(c);
  EXPECT_EQ(list->Count(), 2);
  EXPECT_TRUE(list->ContainsSocket(s));
  uint64_t start = GetTickCount64();
  EXPECT_FALSE(list->SelectRead(100));  // nothing to read: the time-out passes
  // Ten milliseconds of slack, for a clock that is coarser than the wait.
  EXPECT_GE(GetTickCount64() - start, 90u);
  Stack->Send(c, TIdBytes{'x'});
  EXPECT_TRUE(list->SelectRead(-2));
  // Starts as null, so the call creates the list of ready sockets, and the caller has to free it.
  TIdSocketList* ready = nullptr;
  EXPECT_TRUE(list->SelectReadList(ready, 1000));
  TOwned<TIdSocketList> owned(ready);
  ASSERT_EQ(ready->Count(), 1);
  EXPECT_EQ(ready->Items(0), s);
  EXPECT_EQ(list->Count(), 2);  // the list itself is unchanged

  TOwned<TIdSocketList> writable(list->Clone());
  // A time-out of 0 only polls. Neither send buffer is full, so both sockets stay in the list; it
  // is a clone so that the original is left out of it.
  EXPECT_TRUE(TIdSocketListLinux::Select(nullptr, writable.get(), nullptr, 0));
  EXPECT_EQ(writable->Count(), 2);

  list->Remove(s);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Items(0), c);
  list->Clear();
  // An empty list is an error at once instead of a wait that nothing could end.
  EIdSocketError e = SocketErrorOf([&] { list->SelectRead(0); });
  EXPECT_EQ(e.LastError(), 10022);
}

TEST_F(StackTest, SocketListHoldsAtMost64Sockets) {
  TOwned<TIdSocketList> list(TIdSocketList::CreateSocketList());
  // These are plain numbers, not open sockets: the list stores handles without checking them. They
  // run from 1000 to 1063.
  for (int i = 0; i < 64; ++i) list->Add(static_cast<TIdStackSocketHandle>(1000 + i));
  // Removal does not keep the order: 1063 moves from the end to index 0. The next Add brings the
  // count back to 64, so the one after it is the first too many.
  list->Remove(1000);  // the last one takes its place
  EXPECT_EQ(list->Items(0), 1063u);
  list->Add(2000);
  EXPECT_RAISES(list->Add(2001), EIdStackSetSizeExceeded, "Set Size Exceeded.");
  // With 64 sockets held the valid indexes are 0 to 63.
  EXPECT_THROW(list->Items(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(list->Items(-1), EIdStackSetSizeExceeded);
}

TEST_F(StackTest, TransmitFileSendsAWholeFile) {
  // The process id keeps test runs going on at the same time from sharing a file.
  std::string name = GetTempDir() + "vrn_stack_transmit_" + std::to_string(::getpid()) + ".bin";
  {
    // The inner scope closes the stream, so all bytes are in the file before it is sent.
    std::ofstream f(name, std::ios::binary);
    for (int i = 0; i < 3000; ++i) f.put(static_cast<char>(i & 0xFF));
  }
  TIdStackSocketHandle c, s;
  Pair(Id_IPv4, c, s);
  // Nobody reads yet, which works because 3000 bytes fit into the socket buffers; a much larger
  // file would block here.
  EXPECT_EQ(GTransmitFileProc(c, name), 3000);
  std::remove(name.c_str());
  EXPECT_EQ(GTransmitFileProc(c, name), 0);  // no such file
  // Closing the sending end lets the loop below finish: Receive returns 0 once everything has been
  // read.
  Disconnect(c);
  size_t total = 0;
  TIdBytes buf(1024);
  for (Integer n; (n = Stack->Receive(s, buf)) > 0;) {
    // Each byte is the low part of its position in the file, so lost, repeated or reordered data
    // shows up. The total carries the position across receives, of which a buffer of 1024 needs at
    // least three.
    for (Integer i = 0; i < n; ++i) EXPECT_EQ(buf[i], static_cast<uint8_t>((total + i) & 0xFF));
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(total, 3000u);
}
