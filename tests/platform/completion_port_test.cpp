// Completion ports on epoll: one packet per accepted operation, in order, with the Windows
// results the transport tests for (bytes, 0 at the peer's close, an error at a reset, 995 when
// cancelled or closed, 10060 for a send the peer never takes), wake-ups of every waiter, and
// descriptors past 1023.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/wait_until.h"
#include "platform/completion_port.h"
#include "platform/layer_library.h"
#include "platform/socket_errors.h"
#include "rtl/sysutils.h"

using namespace vrn;

namespace {

// The layer's closesocket, as the transport reaches it.
int LayerClose(TSocket s) {
  static auto* fn = reinterpret_cast<ws2fn::closesocket*>(GetLayerProc(LoadLayerLibrary("WS2_32.DLL"), "closesocket"));
  return fn(s);
}

// A connected loopback pair of plain descriptors.
void Pair(int& VA, int& VB) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  VA = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(VA, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  VB = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(VB, 0);
  ::close(l);
}

struct TPacketSeen {
  bool Ok = false;
  uint32_t Bytes = 0;
  NativeUInt Key = 0;
  TOverlapped* Overlapped = nullptr;
  uint32_t Error = 0;
};

TPacketSeen Take(HANDLE APort, uint32_t AMs = 20000) {
  TPacketSeen p;
  p.Ok = GetQueuedCompletionStatus(APort, &p.Bytes, &p.Key, &p.Overlapped, AMs);
  if (!p.Ok) p.Error = GetLastError();
  return p;
}

// Reads APeer on a thread of its own into VGot until aWanted bytes came or the socket ended: a
// peer that takes what a large send holds back.
std::thread ReadOnThread(int APeer, std::string& VGot, size_t aWanted) {
  return std::thread([APeer, &VGot, aWanted] {
    char buf[65536];
    while (VGot.size() < aWanted) {
      ssize_t n = ::recv(APeer, buf, sizeof(buf), 0);
      if (n <= 0) break;
      VGot.append(buf, static_cast<size_t>(n));
    }
  });
}

// Takes aCount packets from APort: each key below aCount comes once, with its own record
// (aOvs[key]). Then closes the pairs (aMine through the layer) and the port.
void ExpectEachKeyOnceThenClose(HANDLE APort, int aCount, const TOverlapped* aOvs, const int* aMine,
                                const int* aPeer) {
  std::vector<bool> seen(aCount);
  for (int i = 0; i < aCount; ++i) {
    TPacketSeen p = Take(APort);
    ASSERT_TRUE(p.Ok);
    ASSERT_LT(p.Key, static_cast<NativeUInt>(aCount));
    EXPECT_EQ(p.Overlapped, &aOvs[p.Key]);
    seen[p.Key] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), aCount);
  for (int i = 0; i < aCount; ++i) {
    LayerClose(static_cast<TSocket>(aMine[i]));
    ::close(aPeer[i]);
  }
  CloseHandle(APort);
}

// A port with one end of a pair on it (key 7) and the other end plain.
struct TPortFixture {
  TPortFixture() {
    Port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    EXPECT_NE(Port, nullptr);
    Pair(Mine, Peer);
    EXPECT_EQ(CreateIoCompletionPort(static_cast<TSocket>(Mine), Port, 7, 0), Port);
  }
  ~TPortFixture() {
    if (Mine >= 0) LayerClose(static_cast<TSocket>(Mine));
    if (Peer >= 0) ::close(Peer);
    CloseHandle(Port);
  }
  int Receive(TOverlapped& AOv, char* ABuf, uint32_t ALen) {
    TWSABuf b{ALen, ABuf};
    uint32_t got = 0, flags = 0;
    return WSARecv(static_cast<TSocket>(Mine), &b, 1, &got, &flags, &AOv, nullptr);
  }
  HANDLE Port = nullptr;
  int Mine = -1, Peer = -1;
};

TEST(CompletionPort, PostedPacketsComeBackInOrderAndAWaitTimesOut) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(port, nullptr);
  TOverlapped a{}, b{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 11, &a));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 2, 22, &b));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0xF0F0F0F0, nullptr));
  TPacketSeen p = Take(port);
  EXPECT_TRUE(p.Ok);
  EXPECT_EQ(p.Overlapped, &a);
  EXPECT_EQ(p.Key, 11u);
  EXPECT_EQ(p.Bytes, 1u);
  EXPECT_EQ(Take(port).Overlapped, &b);
  p = Take(port);
  EXPECT_TRUE(p.Ok);
  EXPECT_EQ(p.Key, 0xF0F0F0F0u);
  EXPECT_EQ(p.Overlapped, nullptr);
  p = Take(port, 20);
  EXPECT_FALSE(p.Ok);
  EXPECT_EQ(p.Overlapped, nullptr);
  EXPECT_EQ(p.Error, WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_FALSE(CloseHandle(port));
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
}

TEST(CompletionPort, ClosingThePortWakesEveryWaiter) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 4);
  std::atomic<int> abandoned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (Take(port, INFINITE).Error == ERROR_ABANDONED_WAIT_0) ++abandoned;
    });
  // Every waiter parked in the port before it goes.
  EXPECT_TRUE(vrn::test::WaitUntilQuiet());
  CloseHandle(port);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(abandoned.load(), 4);
}

// A port's descriptors (its epoll sets and their wake-ups) go once it is closed and its
// waiters are done with it: the one that waited when it closed, and the one that had taken a
// packet from it before and has ended since.
TEST(CompletionPort, AClosedPortsDescriptorsGoOnceItsWaitersAreDone) {
  const auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = openFds();
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 4);
  ASSERT_NE(port, nullptr);
  EXPECT_GT(openFds(), before);
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 1, nullptr));
  std::thread earlier([&] { EXPECT_TRUE(Take(port).Ok); });
  earlier.join();
  std::thread waiting([&] { EXPECT_EQ(Take(port, INFINITE).Error, ERROR_ABANDONED_WAIT_0); });
  EXPECT_TRUE(vrn::test::WaitUntilQuiet());
  ASSERT_TRUE(CloseHandle(port));
  waiting.join();
  EXPECT_EQ(openFds(), before);
}

TEST(CompletionPort, ReceiveCompletesWithTheBytesThenZeroAtThePeersClose) {
  TPortFixture f;
  TOverlapped ov{};
  char buf[64];
  ASSERT_EQ(f.Receive(ov, buf, sizeof(buf)), -1);
  EXPECT_EQ(LastSocketError(), WSA_IO_PENDING);
  EXPECT_FALSE(Take(f.Port, 30).Ok);  // nothing yet
  ASSERT_EQ(::send(f.Peer, "hello", 5, 0), 5);
  TPacketSeen p = Take(f.Port);
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Overlapped, &ov);
  EXPECT_EQ(p.Key, 7u);
  EXPECT_EQ(std::string(buf, p.Bytes), "hello");
  EXPECT_EQ(ov.InternalHigh, 5u);
  // The peer's orderly close: one zero-byte completion.
  ASSERT_EQ(f.Receive(ov, buf, sizeof(buf)), -1);
  ::shutdown(f.Peer, SHUT_WR);
  p = Take(f.Port);
  EXPECT_TRUE(p.Ok);
  EXPECT_EQ(p.Overlapped, &ov);
  EXPECT_EQ(p.Bytes, 0u);
  EXPECT_FALSE(Take(f.Port, 30).Ok);
}

// The set reports readiness once: what came while no receive waited is read by the next one,
// within its call when the socket skips packets on success, else through its packet.
TEST(CompletionPort, WhatCameWhileNoReceiveWaitedIsReadByTheNextOne) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipping packets on success" : "packets always");
    TPortFixture f;
    if (skip) {
      ASSERT_TRUE(SetFileCompletionNotificationModes(static_cast<TSocket>(f.Mine), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    }
    TOverlapped ov{};
    char buf[64];
    // A receive that waited and emptied the socket.
    ASSERT_EQ(f.Receive(ov, buf, sizeof(buf)), -1);
    ASSERT_EQ(::send(f.Peer, "first", 5, 0), 5);
    ASSERT_TRUE(Take(f.Port).Ok);
    ASSERT_EQ(::send(f.Peer, "early", 5, 0), 5);
    EXPECT_FALSE(Take(f.Port, 50).Ok);  // the readiness is seen with nothing waiting
    TWSABuf b{sizeof(buf), buf};
    uint32_t got = 0, flags = 0;
    const int result = WSARecv(static_cast<TSocket>(f.Mine), &b, 1, &got, &flags, &ov, nullptr);
    if (skip) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(got, 5u);
      EXPECT_EQ(ov.InternalHigh, 5u);
      EXPECT_FALSE(Take(f.Port, 30).Ok);  // no packet follows
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(LastSocketError(), WSA_IO_PENDING);
      TPacketSeen p = Take(f.Port);
      EXPECT_TRUE(p.Ok);
      EXPECT_EQ(p.Overlapped, &ov);
      EXPECT_EQ(p.Bytes, 5u);
    }
    EXPECT_EQ(std::string(buf, 5), "early");
    // The peer's close before the next receive: it still ends with zero bytes, each time.
    ::shutdown(f.Peer, SHUT_WR);
    EXPECT_FALSE(Take(f.Port, 50).Ok);
    for (int i = 0; i < 2; ++i) {
      got = 99;
      const int end = WSARecv(static_cast<TSocket>(f.Mine), &b, 1, &got, &flags, &ov, nullptr);
      if (skip) {
        EXPECT_EQ(end, 0);
        EXPECT_EQ(got, 0u);
      } else {
        TPacketSeen p = Take(f.Port);
        EXPECT_TRUE(p.Ok);
        EXPECT_EQ(p.Bytes, 0u);
      }
    }
  }
}

// A read that fills the buffer may leave bytes behind: the next receive takes them at once; a
// read that did not fill it waits for what comes next.
TEST(CompletionPort, AFullReadLeavesTheRestForTheNextReceive) {
  TPortFixture f;
  ASSERT_TRUE(SetFileCompletionNotificationModes(static_cast<TSocket>(f.Mine), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  TOverlapped ov{};
  char buf[4];
  ASSERT_EQ(f.Receive(ov, buf, 2), -1);
  ASSERT_EQ(::send(f.Peer, "abcde", 5, 0), 5);
  TPacketSeen p = Take(f.Port);
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(std::string(buf, p.Bytes), "ab");
  TWSABuf b{sizeof(buf), buf};
  uint32_t got = 0, flags = 0;
  ASSERT_EQ(WSARecv(static_cast<TSocket>(f.Mine), &b, 1, &got, &flags, &ov, nullptr), 0);
  EXPECT_EQ(std::string(buf, got), "cde");
  ASSERT_EQ(f.Receive(ov, buf, sizeof(buf)), -1);
  EXPECT_EQ(LastSocketError(), WSA_IO_PENDING);
  EXPECT_FALSE(Take(f.Port, 30).Ok);
  ASSERT_EQ(::send(f.Peer, "f", 1, 0), 1);
  p = Take(f.Port);
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(std::string(buf, p.Bytes), "f");
}

TEST(CompletionPort, AResetCompletesTheReceiveWithAnError) {
  TPortFixture f;
  TOverlapped ov{};
  char buf[16];
  ASSERT_EQ(f.Receive(ov, buf, sizeof(buf)), -1);
  linger l{1, 0};
  ::setsockopt(f.Peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(f.Peer);
  f.Peer = -1;
  TPacketSeen p = Take(f.Port);
  EXPECT_FALSE(p.Ok);
  EXPECT_EQ(p.Overlapped, &ov);
  EXPECT_EQ(p.Error, static_cast<uint32_t>(WSAECONNRESET));
}

TEST(CompletionPort, ClosingOrCancellingAWaitingReceiveGivesOne995) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "CancelIoEx" : "closesocket");
    TPortFixture f;
    TOverlapped ov{};
    char buf[16];
    ASSERT_EQ(f.Receive(ov, buf, sizeof(buf)), -1);
    if (cancel) {
      EXPECT_TRUE(CancelIoEx(static_cast<TSocket>(f.Mine), &ov));
      EXPECT_FALSE(CancelIoEx(static_cast<TSocket>(f.Mine), &ov));
    } else {
      LayerClose(static_cast<TSocket>(f.Mine));
      f.Mine = -1;
    }
    TPacketSeen p = Take(f.Port);
    EXPECT_FALSE(p.Ok);
    EXPECT_EQ(p.Overlapped, &ov);
    EXPECT_EQ(p.Error, ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(Take(f.Port, 50).Ok);
  }
}

TEST(CompletionPort, FailedCallsQueueNothing) {
  TPortFixture f;
  HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  // A socket joins one port only.
  EXPECT_EQ(CreateIoCompletionPort(static_cast<TSocket>(f.Mine), other, 1, 0), nullptr);
  TOverlapped ov{};
  char buf[8];
  TWSABuf b{8, buf};
  uint32_t got = 0, flags = 0;
  EXPECT_EQ(WSARecv(static_cast<TSocket>(f.Peer), &b, 1, &got, &flags, &ov, nullptr), -1);
  EXPECT_EQ(LastSocketError(), WSAEINVAL);  // on no port
  EXPECT_EQ(WSARecv(static_cast<TSocket>(99999), &b, 1, &got, &flags, &ov, nullptr), -1);
  EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
  EXPECT_FALSE(Take(f.Port, 30).Ok);
  CloseHandle(other);
}

// A hold of a socket's place on its port serves receives and sends as the descriptor does; once
// the socket closes, calls through it fail with 10038, also after the number went to another
// socket on the same port, which they never reach.
TEST(CompletionPort, AHeldSocketIsServedUntilItClosesAndNeverReachesItsSuccessor) {
  TPortFixture f;
  EXPECT_FALSE(HoldIocpSocket(static_cast<TSocket>(f.Peer)));  // on no port
  TIocpSocketHold hold = HoldIocpSocket(static_cast<TSocket>(f.Mine));
  ASSERT_TRUE(hold);
  char out[] = "ping";
  TWSABuf ob{4, out};
  TOverlapped sov{};
  uint32_t sent = 0;
  ASSERT_EQ(WSASend(hold, &ob, 1, &sent, &sov), 0);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(Take(f.Port).Overlapped, &sov);  // the packet of a send done within its call
  char got[8] = {};
  ASSERT_EQ(::recv(f.Peer, got, sizeof(got), 0), 4);
  TOverlapped rov{};
  char in[8];
  TWSABuf ib{8, in};
  uint32_t bytes = 0;
  ASSERT_EQ(WSARecv(hold, &ib, 1, &bytes, &rov), -1);
  EXPECT_EQ(LastSocketError(), WSA_IO_PENDING);
  ASSERT_EQ(::send(f.Peer, "pong", 4, 0), 4);
  TPacketSeen p = Take(f.Port);
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Overlapped, &rov);
  EXPECT_EQ(std::string(in, p.Bytes), "pong");
  // Closed, then its number given to a new socket on the same port.
  const int number = f.Mine;
  LayerClose(static_cast<TSocket>(f.Mine));
  f.Mine = -1;
  int a = -1, b = -1;
  Pair(a, b);
  if (a != number) std::swap(a, b);
  ASSERT_EQ(a, number);
  ASSERT_EQ(CreateIoCompletionPort(static_cast<TSocket>(a), f.Port, 8, 0), f.Port);
  EXPECT_EQ(WSARecv(hold, &ib, 1, &bytes, &rov), -1);
  EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
  EXPECT_EQ(WSASend(hold, &ob, 1, &sent, &sov), -1);
  EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
  EXPECT_FALSE(WSARecv(TIocpSocketHold(), &ib, 1, &bytes, &rov) == 0);
  EXPECT_EQ(LastSocketError(), WSAEINVAL);
  EXPECT_FALSE(Take(f.Port, 30).Ok);
  char none;
  EXPECT_EQ(::recv(b, &none, 1, MSG_DONTWAIT), -1);  // nothing reached the successor's peer
  LayerClose(static_cast<TSocket>(a));
  ::close(b);
}

TEST(CompletionPort, SendsWaitForThePeerInOrderAndSkipPacketsOnSuccess) {
  TPortFixture f;
  ASSERT_TRUE(SetFileCompletionNotificationModes(static_cast<TSocket>(f.Mine), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  std::string small = "abc";
  TWSABuf b{3, small.data()};
  uint32_t sent = 0;
  TOverlapped ov1{}, ov2{}, ov3{};
  ASSERT_EQ(WSASend(static_cast<TSocket>(f.Mine), &b, 1, &sent, 0, &ov1, nullptr), 0);
  EXPECT_EQ(sent, 3u);
  EXPECT_FALSE(Take(f.Port, 30).Ok);  // skipped on success
  // More than the socket buffers hold while the peer does not read.
  std::string big(8 << 20, 'x');
  std::string tail = "tail";
  TWSABuf bb{static_cast<uint32_t>(big.size()), big.data()};
  TWSABuf tb{4, tail.data()};
  ASSERT_EQ(WSASend(static_cast<TSocket>(f.Mine), &bb, 1, &sent, 0, &ov2, nullptr), -1);
  EXPECT_EQ(LastSocketError(), WSA_IO_PENDING);
  ASSERT_EQ(WSASend(static_cast<TSocket>(f.Mine), &tb, 1, &sent, 0, &ov3, nullptr), -1);
  std::string got;
  std::thread reader = ReadOnThread(f.Peer, got, 3 + big.size() + 4);
  TPacketSeen p = Take(f.Port);
  EXPECT_TRUE(p.Ok);
  EXPECT_EQ(p.Overlapped, &ov2);
  EXPECT_EQ(p.Bytes, big.size());
  p = Take(f.Port);
  EXPECT_EQ(p.Overlapped, &ov3);
  EXPECT_EQ(p.Bytes, 4u);
  reader.join();
  EXPECT_EQ(got, small + big + tail);
}

TEST(CompletionPort, ASendNowTakesWhatTheSocketTakesAndNothingBehindAWaitingSend) {
  TPortFixture f;
  TIocpSocketHold hold = HoldIocpSocket(static_cast<TSocket>(f.Mine));
  ASSERT_TRUE(hold);
  uint32_t sent = 99;
  ASSERT_EQ(WSASendNow(hold, "abc", 3, &sent), 0);
  EXPECT_EQ(sent, 3u);
  EXPECT_FALSE(Take(f.Port, 30).Ok);  // no packet
  // More than the socket buffers hold: part goes, and the call returns without waiting.
  std::string big(8 << 20, 'x');
  ASSERT_EQ(WSASendNow(static_cast<TSocket>(f.Mine), big.data(), static_cast<uint32_t>(big.size()), &sent), 0);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  // An overlapped send waits for the rest; behind it nothing is taken now, even once the
  // socket has room again.
  TWSABuf rest{static_cast<uint32_t>(big.size() - sent), big.data() + sent};
  TOverlapped ov{};
  uint32_t unused = 0;
  ASSERT_EQ(WSASend(hold, &rest, 1, &unused, &ov), -1);
  EXPECT_EQ(LastSocketError(), WSA_IO_PENDING);
  ASSERT_EQ(WSASendNow(hold, "tail", 4, &sent), 0);
  EXPECT_EQ(sent, 0u);
  std::string got;
  std::thread reader = ReadOnThread(f.Peer, got, 3 + big.size() + 4);
  TPacketSeen p = Take(f.Port);
  EXPECT_TRUE(p.Ok);
  EXPECT_EQ(p.Overlapped, &ov);
  // Now it goes, once the reader has made room.
  const char* tail = "tail";
  uint32_t done = 0;
  EXPECT_TRUE(vrn::test::WaitUntil([&] {
    if (WSASendNow(hold, tail + done, 4 - done, &sent) == 0) done += sent;
    return done == 4;
  }));
  reader.join();
  EXPECT_EQ(got, "abc" + big + "tail");
  // A closed socket's hold, a socket on no port and no hold fail as WSASend does.
  EXPECT_EQ(WSASendNow(static_cast<TSocket>(f.Peer), "x", 1, &sent), -1);
  EXPECT_EQ(LastSocketError(), WSAEINVAL);
  EXPECT_EQ(WSASendNow(TIocpSocketHold(), "x", 1, &sent), -1);
  EXPECT_EQ(LastSocketError(), WSAEINVAL);
  LayerClose(static_cast<TSocket>(f.Mine));
  f.Mine = -1;
  EXPECT_EQ(WSASendNow(hold, "x", 1, &sent), -1);
  EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
}

TEST(CompletionPort, ASendThePeerNeverTakesEndsAfterTheSendTimeOut) {
  TPortFixture f;
  timeval tv{0, 300 * 1000};
  ASSERT_EQ(::setsockopt(f.Mine, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)), 0);
  std::string big(8 << 20, 'x');
  TWSABuf b{static_cast<uint32_t>(big.size()), big.data()};
  uint32_t sent = 0;
  TOverlapped ov{};
  ASSERT_EQ(WSASend(static_cast<TSocket>(f.Mine), &b, 1, &sent, 0, &ov, nullptr), -1);
  const uint64_t start = GetTickCount64();
  TPacketSeen p = Take(f.Port);
  EXPECT_FALSE(p.Ok);
  EXPECT_EQ(p.Overlapped, &ov);
  EXPECT_EQ(p.Error, static_cast<uint32_t>(WSAETIMEDOUT));
  EXPECT_GE(GetTickCount64() - start, 250u);
  EXPECT_LT(p.Bytes, big.size());
}

TEST(CompletionPort, ServesDescriptorsPast1023) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < 4400) GTEST_SKIP() << "open-file limit " << r.rlim_cur;
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  constexpr int kPairs = 2000;
  std::vector<int> mine(kPairs), peer(kPairs);
  std::vector<TOverlapped> ovs(kPairs);
  std::vector<char> bufs(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    Pair(mine[i], peer[i]);
    ASSERT_EQ(CreateIoCompletionPort(static_cast<TSocket>(mine[i]), port, static_cast<NativeUInt>(i), 0), port);
    TWSABuf b{1, &bufs[i]};
    uint32_t got = 0, flags = 0;
    ASSERT_EQ(WSARecv(static_cast<TSocket>(mine[i]), &b, 1, &got, &flags, &ovs[i], nullptr), -1);
  }
  EXPECT_GT(mine.back(), 1023);
  for (int i = 0; i < kPairs; ++i) ASSERT_EQ(::send(peer[i], "k", 1, 0), 1);
  ExpectEachKeyOnceThenClose(port, kPairs, ovs.data(), mine.data(), peer.data());
}

// A second thread that waits on APort until a packet is posted (it holds one of the port's sets),
// and an empty wait of this thread's, which takes another.
void StartSecondWaiter(HANDLE APort, std::thread& VOther) {
  VOther = std::thread([APort] { EXPECT_TRUE(Take(APort, INFINITE).Ok); });
  ASSERT_TRUE(vrn::test::WaitUntilQuiet());
  EXPECT_FALSE(Take(APort, 20).Ok);
}

// Sockets are dealt out over the sets the port's waiters serve; a set whose waiter has gone is
// served by the waiter that is left, so every completion still comes back.
TEST(CompletionPort, ASetWhoseWaiterIsGoneIsServedByTheOneLeft) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
  ASSERT_NE(port, nullptr);
  // A second thread waits (it holds one set) while this one waits too (it takes the other).
  std::thread other;
  ASSERT_NO_FATAL_FAILURE(StartSecondWaiter(port, other));
  constexpr int kPairs = 4;
  int mine[kPairs], peer[kPairs];
  for (int i = 0; i < kPairs; ++i) {
    Pair(mine[i], peer[i]);
    ASSERT_EQ(CreateIoCompletionPort(static_cast<TSocket>(mine[i]), port, static_cast<NativeUInt>(i), 0), port);
  }
  // The other waiter takes a posted packet and is gone.
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 99, nullptr));
  other.join();
  TOverlapped ovs[kPairs]{};
  char bufs[kPairs];
  for (int i = 0; i < kPairs; ++i) {
    TWSABuf b{1, &bufs[i]};
    uint32_t got = 0, flags = 0;
    ASSERT_EQ(WSARecv(static_cast<TSocket>(mine[i]), &b, 1, &got, &flags, &ovs[i], nullptr), -1);
    ASSERT_EQ(::send(peer[i], "k", 1, 0), 1);
  }
  ExpectEachKeyOnceThenClose(port, kPairs, ovs, mine, peer);
}

// A socket's place names its set among the port's: sockets are dealt out over the sets their
// waiters took, so work that follows a socket's completions can stay with one thread.
TEST(CompletionPort, ASocketsPlaceIsOneOfThePortsSetsWhileItIsOnThePort) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
  ASSERT_NE(port, nullptr);
  // Two waiters: each has taken a set of its own.
  std::thread other;
  ASSERT_NO_FATAL_FAILURE(StartSecondWaiter(port, other));
  constexpr int kPairs = 4;
  int mine[kPairs], peer[kPairs];
  std::set<uint32_t> places;
  for (int i = 0; i < kPairs; ++i) {
    Pair(mine[i], peer[i]);
    uint32_t set = 99, sets = 0;
    EXPECT_FALSE(IocpSocketPlace(static_cast<TSocket>(mine[i]), set, sets));
    ASSERT_EQ(CreateIoCompletionPort(static_cast<TSocket>(mine[i]), port, static_cast<NativeUInt>(i), 0), port);
    ASSERT_TRUE(IocpSocketPlace(static_cast<TSocket>(mine[i]), set, sets));
    EXPECT_EQ(sets, 2u);
    EXPECT_LT(set, 2u);
    places.insert(set);
  }
  EXPECT_EQ(places.size(), 2u);
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 99, nullptr));
  other.join();
  for (int i = 0; i < kPairs; ++i) {
    LayerClose(static_cast<TSocket>(mine[i]));
    ::close(peer[i]);
    uint32_t set = 0, sets = 0;
    EXPECT_FALSE(IocpSocketPlace(static_cast<TSocket>(mine[i]), set, sets));
  }
  CloseHandle(port);
}

}  // namespace
