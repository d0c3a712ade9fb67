// The server's completion-port engine under load and under bad peers: echo of 0 B to 16 MiB
// (on either transport), 10,000 connections held open and echoing on a fixed number of threads
// and then closed with nothing left over, and peers that reset, stop reading while the server
// writes, or half-close, each ended in bounded time while another connection goes on.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "server_fixture.h"
#include "tls/tls_fixtures.h"
#include "transport/iocp/iocp_io_handler.h"

using namespace vrn;
using namespace vrn::test;

namespace {

TEST(ServerExchange, EchoesEverySizeUpTo16MiB) {
  TServerFixture f;
  f.Start();
  TRawPeer peer;
  ASSERT_NE(f.Upgrade(peer).find(" 101 "), std::string::npos);
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20};
  for (size_t size : sizes) {
    for (uint8_t op : {uint8_t(1), uint8_t(2)}) {
      SCOPED_TRACE(std::to_string(size) + (op == 1 ? " text" : " binary"));
      std::string payload(size, op == 1 ? 'e' : '\x7f');
      if (size > 0) payload[size - 1] = 'z';
      ASSERT_TRUE(peer.Send(ClientFrame(op, payload)));
      uint8_t gotOp = 0;
      std::string got;
      ASSERT_TRUE(ReadServerFrame(peer, gotOp, got, 20000))
          << f.Events.Disconnects.load() << " disconnects; errors: " << ::testing::PrintToString(f.Events.Get("error"));
      EXPECT_EQ(gotOp, op);
      EXPECT_TRUE(got == payload);
    }
  }
  // Closes both ways: the client's code reaches OnDisconnect, the server's reaches the client.
  ASSERT_TRUE(peer.Send(ClientFrame(8, std::string("\x0f\xa1", 2))));
  uint8_t op = 0;
  std::string got;
  ASSERT_TRUE(ReadServerFrame(peer, op, got));
  EXPECT_EQ(op, 8);
  EXPECT_TRUE(peer.WaitClosed(5000));
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1; }));
  TRawPeer second;
  ASSERT_NE(f.Upgrade(second).find(" 101 "), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 1 && f.Server->GetConnectionByIndex(0); }));
  f.Server->GetConnectionByIndex(0)->Close(4002);
  ASSERT_TRUE(ReadServerFrame(second, op, got));
  EXPECT_EQ(op, 8);
  EXPECT_EQ(got, std::string("\x0f\xa2", 2));
}

// Many raw non-blocking clients driven by one thread through epoll.
class TClientSwarm {
 public:
  explicit TClientSwarm(Word APort) : FPort(APort), FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~TClientSwarm() {
    CloseAll();
    ::close(FEpoll);
  }

  // Connects and upgrades ACount clients, at most AInFlight at a time; false past ADeadline.
  bool Open(int ACount, int AInFlight, uint64_t ADeadline) {
    FClients.resize(static_cast<size_t>(ACount));
    int started = 0, upgraded = 0, inFlight = 0;
    const std::string request = UpgradeRequest();
    while (upgraded < ACount) {
      while (started < ACount && inFlight < AInFlight) {
        TClient& c = FClients[static_cast<size_t>(started)];
        c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.Fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(FPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) return false;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(started);
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Fd, &ev);
        ++started;
        ++inFlight;
      }
      if (GetTickCount64() > ADeadline) return false;
      Poll([&](TClient& c, uint32_t events) {
        if ((events & EPOLLOUT) && !c.Sent) {
          c.Sent = ::send(c.Fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u32 = static_cast<uint32_t>(&c - FClients.data());
          ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.Fd, &ev);
        }
        if ((events & EPOLLIN) && !c.Upgraded) {
          ReadInto(c);
          if (c.In.find("\r\n\r\n") != std::string::npos) {
            c.Upgraded = c.In.rfind("HTTP/1.1 101", 0) == 0;
            c.In.clear();
            ++upgraded;
            --inFlight;
          }
        }
      });
    }
    return std::all_of(FClients.begin(), FClients.end(), [](const TClient& c) { return c.Upgraded; });
  }

  // Every client sends one text message and reads its echo; false past ADeadline or when an
  // echo differs.
  bool EchoRound(int ARound, uint64_t ADeadline) {
    size_t done = 0;
    for (size_t i = 0; i < FClients.size(); ++i) {
      TClient& c = FClients[i];
      c.Expected = "round " + std::to_string(ARound) + " client " + std::to_string(i);
      const std::string frame = ClientFrame(1, c.Expected);
      if (::send(c.Fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
      c.Echoed = false;
    }
    bool same = true;
    while (done < FClients.size()) {
      if (GetTickCount64() > ADeadline) return false;
      Poll([&](TClient& c, uint32_t) {
        if (c.Echoed) return;
        ReadInto(c);
        const size_t want = 2 + c.Expected.size();
        if (c.In.size() < want) return;
        same = same && c.In.substr(2, c.Expected.size()) == c.Expected && c.In[0] == '\x81';
        c.In.erase(0, want);
        c.Echoed = true;
        ++done;
      });
    }
    return same;
  }

  void CloseAll() {
    for (TClient& c : FClients)
      if (c.Fd >= 0) ::close(c.Fd);
    FClients.clear();
  }

 private:
  struct TClient {
    int Fd = -1;
    bool Sent = false;
    bool Upgraded = false;
    bool Echoed = false;
    std::string In;
    std::string Expected;
  };

  template <class F>
  void Poll(F&& AOnEvent) {
    epoll_event events[256];
    int n = ::epoll_wait(FEpoll, events, 256, 100);
    for (int i = 0; i < n; ++i) AOnEvent(FClients[events[i].data.u32], events[i].events);
  }

  static void ReadInto(TClient& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.Fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      c.In.append(buf, static_cast<size_t>(n));
    }
  }

  Word FPort;
  int FEpoll;
  std::vector<TClient> FClients;
};

// A child process (its own descriptor table: the open-file limit cannot be raised here) that
// runs a swarm of clients; the parent steps it through its phases over a pipe pair.
class TSwarmProcess {
 public:
  TSwarmProcess(Word APort, int AClients) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      RunChild(APort, AClients, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    FToChild = down[1];
    FFromChild = up[0];
  }
  ~TSwarmProcess() {
    if (FToChild >= 0) ::close(FToChild);
    if (FFromChild >= 0) ::close(FFromChild);
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  bool Started() const { return FPid > 0; }
  // Tells the child to go on and returns its answer ('+' for success), 0 on time-out.
  char Step(int ATimeoutMs) {
    char go = 'g';
    if (::write(FToChild, &go, 1) != 1) return 0;
    pollfd p{FFromChild, POLLIN, 0};
    if (::poll(&p, 1, ATimeoutMs) <= 0) return 0;
    char answer = 0;
    return ::read(FFromChild, &answer, 1) == 1 ? answer : 0;
  }
  // Waits for the child to end; its exit status.
  int Finish() {
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  [[noreturn]] static void RunChild(Word APort, int AClients, int AIn, int AOut) {
    auto wait = [&] {
      char c;
      return ::read(AIn, &c, 1) == 1;
    };
    auto say = [&](bool ok) {
      char c = ok ? '+' : '-';
      return ::write(AOut, &c, 1) == 1;
    };
    const uint64_t deadline = GetTickCount64() + 180000;
    TClientSwarm swarm(APort);
    if (!wait() || !say(swarm.Open(AClients, 512, deadline))) ::_exit(1);
    for (int round = 0; round < 3; ++round)
      if (!wait() || !say(swarm.EchoRound(round, deadline))) ::_exit(2);
    wait();
    swarm.CloseAll();
    ::_exit(0);
  }

  pid_t FPid = -1;
  int FToChild = -1;
  int FFromChild = -1;
};

TEST(ServerCompletionPort, HoldsTenThousandEchoingConnectionsOnAFixedSetOfThreads) {
  if (CompletionPortRun()) GTEST_SKIP() << "runs in the plain test run";
#if defined(VRN_ASAN) || defined(VRN_TSAN)
  // Under the sanitizers the swarm's connects outlast any bound on a small machine; the
  // optimised build holds the full count.
  GTEST_SKIP() << "the optimised build runs the ten thousand";
#endif
  constexpr int kClients = 10000;
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < static_cast<rlim_t>(kClients + 500)) GTEST_SKIP() << "open-file limit " << r.rlim_cur;
  const int fdsBefore = CountOpenFds();
  const int threadsBefore = CountThreads();
  const size_t unitsBefore = TvrnNet_IOCP_Engine::LiveUnitsOfProcess();
  {
    TServerFixture f;
    UseCompletionPort(*f.Server);
    f.Server->GetTCPServer()->SetListenQueue(1024);
    f.Start();
    TSwarmProcess swarm(f.Port, kClients);
    ASSERT_TRUE(swarm.Started());
    ASSERT_EQ(swarm.Step(180000), '+');
    ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == kClients; }, 30000)) << f.Events.Connects.load();
    EXPECT_EQ(f.Server->Count(), kClients);
    const int threadsRunning = CountThreads();
    for (int round = 0; round < 3; ++round) ASSERT_EQ(swarm.Step(120000), '+') << round;
    // No thread per connection: the few the engine started, and no more.
    EXPECT_EQ(CountThreads(), threadsRunning);
    EXPECT_LE(threadsRunning - threadsBefore, 12);
    swarm.Step(0);
    EXPECT_EQ(swarm.Finish(), 0);
    ASSERT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == kClients; }, 60000))
        << f.Events.Disconnects.load();
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 10000));
  }
  EXPECT_TRUE(WaitUntil([&] { return CountOpenFds() <= fdsBefore; }, 10000)) << CountOpenFds() << " " << fdsBefore;
  EXPECT_TRUE(WaitUntil([&] { return CountThreads() <= threadsBefore; }, 10000)) << CountThreads() << " " << threadsBefore;
  EXPECT_EQ(TvrnNet_IOCP_Engine::LiveUnitsOfProcess(), unitsBefore);
}

TEST(ServerCompletionPort, BadPeersAreEndedInBoundedTimeWhileAnotherConnectionGoesOn) {
  if (CompletionPortRun()) GTEST_SKIP() << "runs in the plain test run";
  constexpr Integer kWriteTimeOut = 1000;
  constexpr Integer kSlack = 5000 * cSlowBuildFactor;
  TServerFixture f;
  UseCompletionPort(*f.Server);
  f.Server->Options()->WriteTimeOut = kWriteTimeOut;
  // "flood" asks for more than the socket buffers of a peer that reads nothing can hold.
  f.Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) {
    if (t != "flood") {
      c->WriteData(t);
      return;
    }
    const std::string block(1 << 20, 'f');
    for (int i = 0; i < 48; ++i) c->WriteData(block);
  };
  f.Start();
  TRawPeer good;
  ASSERT_NE(f.Upgrade(good).find(" 101 "), std::string::npos);
  auto echo = [&](const std::string& aText) {
    uint8_t op = 0;
    std::string got;
    // A connection pinned to the same worker as the flooding one waits until the flood's write
    // time-out has ended it; on any other worker it is answered at once.
    return good.Send(ClientFrame(1, aText)) && ReadServerFrame(good, op, got, kWriteTimeOut + 2 * kSlack) &&
           got == aText;
  };
  struct TCase {
    const char* Name;
    std::function<void(TRawPeer&)> Act;
  } cases[] = {
      {"reset in the middle of a frame",
       [](TRawPeer& p) {
         p.Send(ClientFrame(1, std::string(1000, 'r')).substr(0, 300));
         linger l{1, 0};
         ::setsockopt(p.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
         p.Close();
       }},
      {"stops reading while the server writes", [](TRawPeer& p) { p.Send(ClientFrame(1, "flood")); }},
      {"half-close", [](TRawPeer& p) { ::shutdown(p.Fd(), SHUT_WR); }},
  };
  int ended = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawPeer bad;
    ASSERT_NE(f.Upgrade(bad).find(" 101 "), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == ended + 2; }));
    const uint64_t start = GetTickCount64();
    c.Act(bad);
    EXPECT_TRUE(echo("while"));
    ++ended;
    ASSERT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == ended; }, kWriteTimeOut + 2 * kSlack));
    EXPECT_LT(GetTickCount64() - start, uint64_t(kWriteTimeOut + kSlack));
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 1; }));
    EXPECT_TRUE(echo("after"));
  }
}

// A client for the turn test below, over ws:// or wss://.
struct TTurnPeer {
  virtual ~TTurnPeer() = default;
  // Upgrades; true on a 101.
  virtual bool Upgrade(TServerFixture& aServer) = 0;
  virtual bool Send(const std::string& aBytes) = 0;
};

struct TPlainTurnPeer : TTurnPeer {
  bool Upgrade(TServerFixture& aServer) override { return aServer.Upgrade(Peer).find(" 101 ") != std::string::npos; }
  bool Send(const std::string& aBytes) override { return Peer.Send(aBytes); }
  TRawPeer Peer;
};

struct TSecureTurnPeer : TTurnPeer {
  bool Upgrade(TServerFixture& aServer) override {
    Client.Connect(aServer.Port);
    TIdIOHandler* io = Client.Client->IOHandler();
    io->Write(UpgradeRequest());
    const std::string status = io->ReadLn();
    while (!io->ReadLn().empty()) {
    }
    return status.find(" 101 ") != std::string::npos;
  }
  bool Send(const std::string& aBytes) override {
    Client.Client->IOHandler()->Write(TIdBytes(aBytes.begin(), aBytes.end()));
    return true;
  }
  TTLSClient Client;
};

// A large message is read in turns with the other connections of its worker: a small message
// that arrived after the large one is delivered before it, although every byte of the large
// one is waiting in the socket. The worker is held while both arrive, so that the order in
// which its units queue is known.
TEST(ServerCompletionPort, ALargeMessageIsReadInTurnsWithTheOtherConnectionsOfItsWorker) {
  if (CompletionPortRun()) GTEST_SKIP() << "runs in the plain test run";
  // Far more than one turn takes.
  constexpr size_t kLargeSize = size_t(1) << 20;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TServerFixture f;
    if (tls) {
      TTestCertificates::Serve(*f.Server);
    }
    UseCompletionPort(*f.Server);
    // One worker: every connection's units are served by it, one after another.
    f.Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 1;
    std::atomic<bool> held{false}, release{false};
    std::atomic<TvrnNet_IOCP_WorkOpThread*> worker{nullptr};
    std::mutex lock;
    std::vector<TSocket> sockets;
    std::vector<std::string> delivered;
    f.Server->OnConnect = [&](TvrnWSConnection* c) {
      auto* io =
          static_cast<TIdIOHandlerSocket*>(static_cast<TvrnWSConnection_Net*>(c)->GetTCPConnection()->IOHandler());
      // Room for the whole large message before the server reads any of it.
      io->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVBUF, 4 << 20);
      std::lock_guard<std::mutex> g(lock);
      sockets.push_back(io->Binding()->Handle());
    };
    f.Server->OnMessage = [&](TvrnWSConnection*, const std::string& t) {
      if (t == "hold") {
        worker = TvrnNet_IOCP_Engine::CurrentWorker();
        held = true;
        WaitUntil([&] { return release.load(); }, 60000);
        return;
      }
      std::lock_guard<std::mutex> g(lock);
      delivered.push_back(t);
    };
    f.Server->OnBinary = [&](TvrnWSConnection*, TMemoryStream& d) {
      std::lock_guard<std::mutex> g(lock);
      delivered.push_back("large " + std::to_string(d.Size()));
    };
    f.Start();
    // However the test ends, the worker is let go before the server stops.
    struct TRelease {
      std::atomic<bool>& Flag;
      ~TRelease() { Flag = true; }
    } releaseAtEnd{release};
    auto connected = [&] {
      std::lock_guard<std::mutex> g(lock);
      return sockets.size();
    };
    std::unique_ptr<TTurnPeer> holder, large, small;
    for (std::unique_ptr<TTurnPeer>* p : {&holder, &large, &small}) {
      if (tls) *p = std::make_unique<TSecureTurnPeer>();
      else *p = std::make_unique<TPlainTurnPeer>();
      const size_t before = connected();
      ASSERT_TRUE((*p)->Upgrade(f));
      ASSERT_TRUE(WaitUntil([&] { return connected() == before + 1; }));
    }
    const TSocket largeSocket = sockets[1];
    ASSERT_TRUE(holder->Send(ClientFrame(1, "hold")));
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    ASSERT_NE(worker.load(), nullptr);
    // The large message's first receive waits for the worker; the rest of it is in the socket.
    ASSERT_TRUE(large->Send(ClientFrame(2, std::string(kLargeSize, 'L'))));
    ASSERT_TRUE(WaitUntil([&] {
      int queued = 0;
      ::ioctl(static_cast<int>(largeSocket), FIONREAD, &queued);
      return worker.load()->WorkOpCount() >= 1 && queued >= static_cast<int>(kLargeSize) - cIOCPReceiveBufferSize;
    }));
    ASSERT_TRUE(small->Send(ClientFrame(1, "small")));
    ASSERT_TRUE(WaitUntil([&] { return worker.load()->WorkOpCount() >= 2; }));
    release = true;
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(lock);
      return delivered.size() == 2;
    }, 20000));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(delivered, (std::vector<std::string>{"small", "large " + std::to_string(kLargeSize)}));
  }
}

}  // namespace
