// Socket handles over loopback: binding (plain, port range, busy port), connect and accept with
// their addresses, options read back from the socket, waiting, a close from another thread
// while a call waits on the socket, the bindings collection and parsed IP addresses.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "common/expect_raises.h"

#include "common/loopback_ports.h"
#include "common/wait_until.h"

#include "platform/completion_port.h"
#include "transport/loopback_fixture.h"
#include "transport/socket/socket_handle.h"

using namespace vrn;

namespace {

using vrn::test::BoundHandle;
using vrn::test::THandle;

struct SocketHandleTest : ::testing::Test {
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }

  static THandle NewHandle() { return THandle(Make<TIdSocketHandle>(nullptr)); }
  static THandle Listener() { return BoundHandle(); }
  // A connected pair: the client connects to the listener, the server accepts.
  static void Pair(TIdSocketHandle* AListener, THandle& VClient, THandle& VServer) {
    VClient = NewHandle();
    VClient->AllocateSocket();
    VClient->SetPeer("127.0.0.1", AListener->Port());
    VClient->Connect();
    VServer = NewHandle();
    ASSERT_TRUE(VServer->Accept(AListener->Handle()));
  }
};

TEST_F(SocketHandleTest, ConnectAndAcceptRefreshBothAddresses) {
  THandle l = Listener();
  EXPECT_EQ(l->IP(), "127.0.0.1");
  EXPECT_NE(l->Port(), 0);
  EXPECT_EQ(l->SocketType(), Id_SOCK_STREAM);
  THandle c, s;
  Pair(l.get(), c, s);
  EXPECT_EQ(c->PeerIP(), "127.0.0.1");
  EXPECT_EQ(c->PeerPort(), l->Port());
  EXPECT_NE(c->Port(), 0);
  EXPECT_EQ(s->PeerPort(), c->Port());
  EXPECT_EQ(s->Port(), l->Port());
  EXPECT_TRUE(s->HandleAllocated());

  TIdBytes out{'h', 'i'};
  EXPECT_EQ(c->Send(out), 2);
  TIdBytes in(8);
  EXPECT_EQ(s->Receive(in), 2);
  EXPECT_EQ(in[0], 'h');
  EXPECT_EQ(c->Send(std::string("text")), 4);
}

TEST_F(SocketHandleTest, NagleIsReadBackFromTheSocketAndWrittenThrough) {
  THandle l = Listener();
  EXPECT_TRUE(l->UseNagle());
  l->SetUseNagle(false);
  Integer noDelay = 0;
  l->GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, noDelay);
  EXPECT_NE(noDelay, 0);

  THandle later = NewHandle();
  later->SetUseNagle(false);  // no socket yet: only stored
  EXPECT_FALSE(later->UseNagle());
  later->AllocateSocket();  // a new socket has Nagle on, and the handle says so
  EXPECT_TRUE(later->UseNagle());
}

TEST_F(SocketHandleTest, ClientPortRangeIsTriedFromTheTopDown) {
  // The listener occupies the top of the range.
  THandle busy = BoundHandle(5, static_cast<Word>(vrn::test::QuietPortRangeTop(3)));
  const Word top = busy->Port();
  ASSERT_GT(top, 1024 + 2);
  THandle c = NewHandle();
  c->AllocateSocket();
  c->SetClientPortMin(top - 2);
  c->SetClientPortMax(top);
  c->Bind();
  EXPECT_LT(c->Port(), top);
  EXPECT_GE(c->Port(), top - 2);

  // A set port wins over the range; one bound alone is no range.
  THandle fixed = NewHandle();
  fixed->AllocateSocket();
  fixed->SetClientPortMin(top - 2);
  fixed->SetClientPortMax(top - 1);
  THandle other = Listener();
  Word free = other->Port();
  other.reset();
  fixed->SetPort(free);
  fixed->Bind();
  EXPECT_EQ(fixed->Port(), free);
  THandle half = NewHandle();
  half->AllocateSocket();
  half->SetClientPortMax(top);
  half->Bind();
  EXPECT_NE(half->Port(), top);
}

TEST_F(SocketHandleTest, PortRangeAndBindFailures) {
  THandle busy = Listener();
  THandle h = NewHandle();
  h->AllocateSocket();
  h->SetClientPortMin(6000);
  h->SetClientPortMax(5000);
  EXPECT_RAISES(h->Bind(), EIdInvalidPortRange, "Invalid Port Range (6000 - 5000)");
  h->SetClientPortMin(busy->Port());
  h->SetClientPortMax(busy->Port());
  EXPECT_RAISES(h->Bind(), EIdCanNotBindPortInRange,
                Format("Can not bind in port range (%d - %d)", {busy->Port(), busy->Port()}));
  THandle same = NewHandle();
  same->AllocateSocket();
  same->SetBinding("127.0.0.1", busy->Port());
  try {
    same->Bind();
    FAIL();
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket.");
    try {
      std::rethrow_exception(e.InnerException);
    } catch (const EIdSocketError& inner) {
      EXPECT_EQ(inner.LastError(), WSAEADDRINUSE);
    }
  }
}

TEST_F(SocketHandleTest, CloseTwiceResetAndIPVersion) {
  THandle h = NewHandle();
  h->AllocateSocket();
  EXPECT_THROW(h->SetIPVersion(Id_IPv6), EIdCannotSetIPVersionWhenConnected);
  h->SetIPVersion(Id_IPv4);  // unchanged: nothing
  h->CloseSocket();
  h->CloseSocket();
  EXPECT_FALSE(h->HandleAllocated());
  EXPECT_EQ(h->Handle(), Id_INVALID_SOCKET_HANDLE);
  EXPECT_EQ(h->SocketType(), 0);
  h->SetIPVersion(Id_IPv6);
  h->SetBinding("::1", 5);
  h->SetPeer("::1", 7, Id_IPv6);
  h->Reset(false);
  EXPECT_EQ(h->IP(), "::1");
  EXPECT_EQ(h->PeerIP(), "");
  EXPECT_EQ(h->PeerPort(), 0);
  EXPECT_EQ(h->IPVersion(), Id_IPv4);
  h->Reset(true);
  EXPECT_EQ(h->IP(), "");
  EXPECT_EQ(h->Port(), 0);
}

// A close during a call leaves the socket's release to the end of that call; the release must
// not change what the call reported (a receive posted as pending would look refused).
struct TReleaseSetsAnError : TIdSocketHandle {
  explicit TReleaseSetsAnError() : TIdSocketHandle(nullptr) {}
  int Released = 0;

 protected:
  void ReleaseSocket(TIdStackSocketHandle ASocket) override {
    TIdSocketHandle::ReleaseSocket(ASocket);
    ++Released;
    SetLastSocketError(WSAENOTCONN);
    errno = ENOTCONN;
  }
};

TEST_F(SocketHandleTest, ReleaseAtTheEndOfACallKeepsThatCallsError) {
  TOwned<TReleaseSetsAnError> h(Make<TReleaseSetsAnError>());
  h->AllocateSocket();
  const int result = h->UseHandle([&](TIdStackSocketHandle AHandle) {
    EXPECT_NE(AHandle, Id_INVALID_SOCKET_HANDLE);
    h->CloseSocket();
    EXPECT_EQ(h->Released, 0);  // still in use: released when the call leaves
    errno = EAGAIN;
    return FailWith(WSA_IO_PENDING);
  });
  EXPECT_EQ(h->Released, 1);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(LastSocketError(), WSA_IO_PENDING);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SocketHandleTest, ReadableWaitsPollsAndRefusesWithoutASocket) {
  THandle l = Listener();
  THandle c, s;
  Pair(l.get(), c, s);
  EXPECT_FALSE(s->Readable(0));
  EXPECT_FALSE(s->Readable(20));
  c->Send(TIdBytes{1});
  EXPECT_TRUE(s->Readable(-1));
  s->CloseSocket();
  EXPECT_RAISES(s->Readable(0), EIdConnClosedGracefully, "Connection Closed Gracefully.");
}

// With an anti-freeze in use a wait is cut into steps of its IdleTimeOut, with its turn after
// each step that found nothing; data ends the wait at the step that sees it, and a socket that
// a turn closed ends it as the peer's close.
TEST_F(SocketHandleTest, AnAntiFreezeGetsTurnsBetweenTheStepsOfAWait) {
  enum TTurnDoes { tdNothing, tdPeerSends, tdCloses };
  struct {
    const char* Name;
    Integer Wait;
    TTurnDoes Does;  // at the second turn
    bool Readable;
    bool Raises;
    int Turns;
  } cases[] = {
      // 100 ms in steps of 20: four whole steps while more than a step is left, then the rest.
      {"nothing comes", 100, tdNothing, false, false, 5},
      {"data after the second turn, no limit", -1, tdPeerSends, true, false, 2},
      {"data after the second turn, within the limit", 5000, tdPeerSends, true, false, 2},
      {"the second turn closes the socket", 5000, tdCloses, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THandle l = Listener();
    THandle client, server;
    Pair(l.get(), client, server);
    TOwned<vrn::test::TTurnCountingAntiFreeze> antiFreeze(Make<vrn::test::TTurnCountingAntiFreeze>(nullptr));
    antiFreeze->IdleTimeOut = 20;
    antiFreeze->OnTurn = [&](int aTurn) {
      if (aTurn != 2) return;
      if (c.Does == tdPeerSends) client->Send(TIdBytes{1});
      if (c.Does == tdCloses) server->CloseSocket();
    };
    if (c.Raises) {
      EXPECT_RAISES(server->Readable(c.Wait), EIdConnClosedGracefully, "Connection Closed Gracefully.");
    } else {
      EXPECT_EQ(server->Readable(c.Wait), c.Readable);
    }
    EXPECT_EQ(antiFreeze->Turns, c.Turns);
  }
}

// A thread waiting on the socket is woken by a close from another thread, and its next
// receive sees the end instead of a socket that the number was given to meanwhile.
TEST_F(SocketHandleTest, CloseFromAnotherThreadWakesAWaitingCall) {
  THandle l = Listener();
  THandle c, s;
  Pair(l.get(), c, s);
  std::atomic<int> woke{-1};
  std::atomic<int> received{-1};
  std::atomic<long> tid{0};
  std::thread reader([&] {
    tid = vrn::test::CurrentTid();
    woke = s->Select(-2) ? 1 : 0;
    TIdBytes buf(4);
    received = s->Receive(buf);
  });
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::SocketWaits()));
  s->CloseSocket();
  reader.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(received, 0);
  EXPECT_THROW(s->Send(TIdBytes{1}), EIdSocketError);
}

// Signals delivered to a thread whose send waits for room do not cut the send short: it goes on
// within its time-out and goes out whole (a signal once read as the time-out dropped the rest).
std::atomic<int> gSendSignals{0};

TEST_F(SocketHandleTest, SignalsDuringALongSendDoNotEndIt) {
  THandle l = Listener();
  THandle c, s;
  Pair(l.get(), c, s);
  c->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 20000);
  struct sigaction action {}, previous{};
  action.sa_handler = [](int) { gSendSignals.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  gSendSignals = 0;
  // Far more than both ends' buffers hold: the send waits for the reader below.
  const TIdBytes out(size_t(16) << 20, 's');
  std::atomic<bool> started{false}, done{false};
  std::atomic<pthread_t> sender{};
  std::atomic<Integer> sent{0};
  std::string failure;
  std::thread writer([&] {
    sender = ::pthread_self();
    started = true;
    try {
      const Integer total = static_cast<Integer>(out.size());
      Integer at = 0;
      while (at < total) at += c->Send(out, at, total - at);
      sent = at;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  std::thread signaller([&] {
    while (!started) std::this_thread::yield();
    while (!done) {
      ::pthread_kill(sender.load(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The reader begins once the waiting send has been interrupted many times.
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return gSendSignals.load() >= 50 || done.load(); }));
  size_t received = 0;
  TIdBytes buf(size_t(1) << 20);
  while (received < out.size()) {
    const Integer n = s->ReceiveWithin(buf, 5000);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  writer.join();
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(sent.load(), static_cast<Integer>(out.size()));
  EXPECT_EQ(received, out.size());
  EXPECT_GE(gSendSignals.load(), 50);
}

// The pieces of one write share its time-out: a piece sent once the write's clock has run out
// takes what the socket has room for at once and fails, rather than waiting a time-out of its
// own; one that goes out whole at once still goes. Told by a wait of several seconds against
// none at all.
TEST_F(SocketHandleTest, PiecesOfOneWriteShareItsTimeOut) {
  THandle l = Listener();
  THandle c, s;
  Pair(l.get(), c, s);
  constexpr Integer kLimit = 6000;
  c->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, kLimit);
  uint64_t clock = GetTickCount64() - kLimit;
  EXPECT_EQ(c->SendPartOfWrite(TIdBytes(16, 'p'), 0, -1, clock), 16);
  // Far more than both ends' buffers hold, and nobody reads.
  const TIdBytes big(size_t(16) << 20, 'p');
  const uint64_t began = GetTickCount64();
  try {
    c->SendPartOfWrite(big, 0, -1, clock);
    ADD_FAILURE() << "the piece went whole";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), WSAETIMEDOUT);
  }
  EXPECT_LT(GetTickCount64() - began, static_cast<uint64_t>(kLimit / 3));
}

TEST_F(SocketHandleTest, PeerClosedLooksWithoutTakingAnything) {
  THandle l = Listener();
  THandle c, s;
  Pair(l.get(), c, s);
  EXPECT_FALSE(s->PeerClosed());
  c->Send(TIdBytes{'a', 'b'});
  c->CloseSocket();
  ASSERT_TRUE(s->Readable(2000));
  EXPECT_FALSE(s->PeerClosed());  // the bytes come first
  TIdBytes buf(8);
  EXPECT_EQ(s->Receive(buf), 2);
  EXPECT_TRUE(s->PeerClosed());
}

// A receive with a limit waits on the socket's own receive time-out, which follows the limit
// (none for -2), and a poll waits not at all; running out is -1 with WSAETIMEDOUT, no
// exception, and the bytes and the peer's end still come through as counts.
TEST_F(SocketHandleTest, ReceiveWithinWaitsAtMostItsLimit) {
  THandle l = Listener();
  THandle c, s;
  Pair(l.get(), c, s);
  TIdBytes buf(8);
  for (Integer limit : {0, 40, 40, 0, 25}) {
    SCOPED_TRACE(limit);
    uint64_t start = GetTickCount64();
    EXPECT_EQ(s->ReceiveWithin(buf, limit), Id_SOCKET_ERROR);
    EXPECT_EQ(GStackInstance->WSGetLastError(), WSAETIMEDOUT);
    EXPECT_GE(GetTickCount64() - start, static_cast<uint64_t>(limit / 2));
    if (limit > 0) {
      Integer timeOut = -1;
      s->GetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeOut);
      EXPECT_NEAR(timeOut, limit, 10);  // the kernel keeps it in clock ticks
    }
  }
  c->Send(TIdBytes{1, 2});
  EXPECT_EQ(s->ReceiveWithin(buf, -2), 2);
  Integer timeOut = -1;
  s->GetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeOut);
  EXPECT_EQ(timeOut, 0);
  c->CloseSocket();
  EXPECT_EQ(s->ReceiveWithin(buf, 5000), 0);
}

TEST_F(SocketHandleTest, BindingsCollection) {
  TIdSocketHandles handles(nullptr);
  handles.SetDefaultPort(8080);
  TIdSocketHandle* a = handles.Add();
  TIdSocketHandle* b = handles.Add();
  EXPECT_EQ(a->Port(), 8080);
  b->AllocateSocket();
  EXPECT_EQ(handles.BindingByHandle(b->Handle()), b);
  EXPECT_EQ(handles.BindingByHandle(Id_INVALID_SOCKET_HANDLE), a);  // a holds none
  a->SetPeer("10.0.0.1", 80);
  b->Assign(a);
  EXPECT_EQ(b->PeerIP(), "10.0.0.1");
  EXPECT_TRUE(b->HandleAllocated());  // the socket is not copied
}

TEST(IPAddress, ParsesComparesAndConverts) {
  auto v6 = TIdIPAddress::MakeAddressObject("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->AddrType, Id_IPv6);
  EXPECT_EQ(v6->IPv4AsString(), "");
  EXPECT_EQ(v6->HToNBytes().size(), 16u);
  EXPECT_EQ(v6->HToNBytes()[15], 1);

  auto v4 = TIdIPAddress::MakeAddressObject("10.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->AddrType, Id_IPv4);
  EXPECT_EQ(v4->HToNBytes(), (TIdBytes{10, 0, 0, 1}));
  EXPECT_EQ(v4->IPAsString(), "10.0.0.1");
  EXPECT_EQ(v4->IPv6AsString(), "");

  struct {
    const char* Other;
    Integer Result;
    bool Err;
  } cases[] = {{"10.0.0.2", -1, false}, {"10.0.0.1", 0, false}, {"9.255.255.255", 1, false},
               {"::1", 0, true},        {"host", 0, true}};
  for (const auto& c : cases) {
    bool err = !c.Err;
    EXPECT_EQ(v4->CompareAddress(c.Other, err), c.Result) << c.Other;
    EXPECT_EQ(err, c.Err) << c.Other;
  }
  bool err = true;
  EXPECT_EQ(v6->CompareAddress("::2", err), -1);
  EXPECT_FALSE(err);

  EXPECT_FALSE(TIdIPAddress::MakeAddressObject("not an address"));
  EXPECT_FALSE(TIdIPAddress::MakeAddressObject(""));
  EXPECT_FALSE(TIdIPAddress::MakeAddressObject("::1", Id_IPv4));
}

}  // namespace
