// The TCP server on loopback: event order and exceptions of a connection, the connection limit,
// listener and connection thread names, activation rules, many concurrent connections with the
// thread-per-connection and the pool scheduler, and a stop with connected clients that ends
// every connection thread and leaves no descriptor behind.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "common/wait_until.h"
#include "transport/raw_peer.h"
#include "transport/tcp/tcp_client.h"
#include "transport/tcp/tcp_server.h"

using namespace vrn;
using vrn::test::CountOpenFds;
using vrn::test::CountThreads;
using vrn::test::TRawPeer;
using vrn::test::WaitUntil;

namespace {

// What the connection threads report, in order.
class TEventLog {
 public:
  void Add(const std::string& AEvent) {
    std::lock_guard<std::mutex> g(FLock);
    // Repeated passes count as one entry.
    if (FEvents.empty() || FEvents.back() != AEvent || AEvent != "execute") FEvents.push_back(AEvent);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  bool Contains(const std::string& AEvent) {
    std::lock_guard<std::mutex> g(FLock);
    return std::find(FEvents.begin(), FEvents.end(), AEvent) != FEvents.end();
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FEvents;
};

// Echoes a line; "bye" closes the connection from the server's side.
void EchoLine(TIdContext* AContext) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  std::string line = io->ReadLn();
  if (line == "bye") AContext->Connection()->Disconnect();
  else io->WriteLn(line);
}

struct TCPServerTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    Server.reset(Make<TIdTCPServer>(nullptr));
  }
  void TearDown() override {
    Server.reset();
    TIdStack::DecUsage();
  }
  TIdSocketHandle* AddLoopbackBinding() {
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    return binding;
  }
  // Starts the server on one loopback binding; its port.
  Word Start() {
    TIdSocketHandle* binding = AddLoopbackBinding();
    Server->SetActive(true);
    return binding->Port();
  }
  TOwned<TIdTCPServer> Server;
};

TEST_F(TCPServerTest, ConnectionEventsRunInOrderAndExceptionsComeAfterDisconnect) {
  struct {
    const char* Name;
    std::function<void(TIdTCPClient*)> Act;
    std::string Exception;  // class: message, empty when none is expected
  } cases[] = {
      {"OnExecute raises", [](TIdTCPClient* c) { c->IOHandler()->WriteLn("boom"); }, "EIdException: boom"},
      {"peer closes", [](TIdTCPClient* c) { c->Disconnect(); },
       "EIdConnClosedGracefully: Connection Closed Gracefully."},
      {"OnExecute closes the connection", [](TIdTCPClient* c) { c->IOHandler()->WriteLn("bye"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TEventLog log;
    std::atomic<int> passes{0};
    Server.reset(Make<TIdTCPServer>(nullptr));
    Server->OnConnect = [&](TIdContext*) { log.Add("connect"); };
    Server->OnExecute = [&](TIdContext* AContext) {
      log.Add("execute");
      ++passes;
      TIdIOHandler* io = AContext->Connection()->IOHandler();
      std::string line = io->ReadLn();
      if (line == "boom") throw EIdException("boom");
      if (line == "bye") AContext->Connection()->Disconnect();
      else io->WriteLn(line);
    };
    Server->OnDisconnect = [&](TIdContext*) { log.Add("disconnect"); };
    Server->OnException = [&](TIdContext*, Exception& E) { log.Add(E.ClassName() + ": " + E.Message()); };
    Word port = Start();

    TOwned<TIdTCPClient> client(Make<TIdTCPClient>(nullptr));
    client->SetReadTimeout(5000);
    client->Connect("127.0.0.1", port);
    client->IOHandler()->WriteLn("hi");
    EXPECT_EQ(client->IOHandler()->ReadLn(), "hi");
    // The second pass has begun: the server reads when the client acts (a close seen between
    // two passes would end the connection without a failed read).
    ASSERT_TRUE(WaitUntil([&] { return passes.load() == 2; }));
    c.Act(client.get());
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("disconnect"); }));
    // The stop returns once every context is gone, so every event has fired by then.
    Server->SetActive(false);
    std::vector<std::string> expected{"connect", "execute", "disconnect"};
    if (!c.Exception.empty()) expected.push_back(c.Exception);
    EXPECT_EQ(log.Events(), expected);
  }
}

TEST_F(TCPServerTest, ConnectionOverTheLimitIsClosedAtOnceWithoutListenException) {
  std::atomic<int> listenExceptions{0};
  Server->SetMaxConnections(1);
  Server->OnExecute = EchoLine;
  Server->OnListenException = [&](TIdListenerThread*, Exception&) { ++listenExceptions; };
  Word port = Start();

  TRawPeer first;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(first.Send("one\n"));
  EXPECT_EQ(first.Receive(5), "one\r\n");  // its context runs, so it counts
  TRawPeer second;
  ASSERT_TRUE(second.Connect(port));
  EXPECT_TRUE(second.WaitClosed());
  ASSERT_TRUE(first.Send("two\n"));
  EXPECT_EQ(first.Receive(5), "two\r\n");
  EXPECT_EQ(listenExceptions.load(), 0);
}

// With MaxThreads 1 at most two yarns are active: one connection's and the one the listener
// holds for the next. Beyond that the listener's passes fail; it reports the failure once,
// though it repeats pass after pass, does not spin, and serves the waiting client once a
// connection ends.
TEST_F(TCPServerTest, ListenerOutOfThreadsReportsCalmlyAndServesLater) {
  TOwned<TIdSchedulerOfThreadDefault> scheduler(Make<TIdSchedulerOfThreadDefault>(nullptr));
  scheduler->SetMaxThreads(1);
  Server->SetScheduler(scheduler.get());
  std::atomic<int> listenExceptions{0};
  std::mutex lock;
  std::string message;
  Server->OnListenException = [&](TIdListenerThread*, Exception& E) {
    std::lock_guard<std::mutex> g(lock);
    ++listenExceptions;
    message = E.ClassName() + ": " + E.Message();
  };
  Server->OnExecute = EchoLine;
  Word port = Start();
  TRawPeer first, second, third;
  for (TRawPeer* peer : {&first, &second}) {
    ASSERT_TRUE(peer->Connect(port));
    ASSERT_TRUE(peer->Send("a\n"));
    EXPECT_EQ(peer->Receive(3), "a\r\n");
  }
  ASSERT_TRUE(third.Connect(port));
  ASSERT_TRUE(third.Send("c\n"));
  ASSERT_TRUE(WaitUntil([&] { return listenExceptions.load() >= 1; }));
  // A pass fails every 50 ms meanwhile; none of them is said again.
  EXPECT_EQ(third.Receive(3, 300), "");
  EXPECT_EQ(listenExceptions.load(), 1);
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(message, "EIdSchedulerMaxThreadsExceeded: The maximum number of threads for this scheduler is exceeded.");
  }
  ASSERT_TRUE(first.Send("bye\n"));
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_EQ(third.Receive(3), "c\r\n");
  Server->SetActive(false);  // before the scheduler goes
}

TEST_F(TCPServerTest, ListenerAndConnectionThreadsAreNamedAfterTheServer) {
  struct {
    std::string ServerName;
    std::string ListenerBase;
    std::string ConnectionThread;
  } cases[] = {{"", "IdCustomTCPServer", "Scheduler User"}, {"Echo", "Echo", "EchoScheduler User"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ServerName);
    Server.reset(Make<TIdTCPServer>(nullptr));
    Server->SetName(c.ServerName);
    std::mutex lock;
    std::vector<std::string> listeners;
    std::vector<TThreadPriority> priorities;
    std::string connectionThread;
    Server->OnBeforeListenerRun = [&](TIdThread* AThread) {
      std::lock_guard<std::mutex> g(lock);
      listeners.push_back(AThread->Name());
      priorities.push_back(AThread->Priority());
    };
    Server->OnConnect = [&](TIdContext*) {
      std::lock_guard<std::mutex> g(lock);
      connectionThread = static_cast<TIdThread*>(TThread::CurrentThread())->Name();
    };
    Server->OnExecute = EchoLine;
    AddLoopbackBinding();
    Word port = Start();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(lock);
      return listeners.size() == 2;
    }));
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.Send("x\n"));
    EXPECT_EQ(peer.Receive(3), "x\r\n");
    Server->SetActive(false);
    std::sort(listeners.begin(), listeners.end());
    EXPECT_EQ(listeners, (std::vector<std::string>{c.ListenerBase + " Listener #1", c.ListenerBase + " Listener #2"}));
    EXPECT_EQ(priorities, (std::vector<TThreadPriority>{tpHighest, tpHighest}));
    EXPECT_EQ(connectionThread, c.ConnectionThread);
  }
}

TEST_F(TCPServerTest, ActivationRules) {
  // Without OnExecute a TIdTCPServer refuses to start, and nothing was started.
  int fds = CountOpenFds();
  AddLoopbackBinding();
  EXPECT_RAISES(Server->SetActive(true), EIdTCPNoOnExecute, "You must have an OnExecute event.");
  EXPECT_FALSE(Server->Active());
  EXPECT_EQ(CountOpenFds(), fds);

  // Starting twice binds once; stopping twice is harmless.
  int afterBind = 0;
  Server->OnAfterBind = [&](TObject*) { ++afterBind; };
  Server->OnExecute = EchoLine;
  Server->SetActive(true);
  Server->SetActive(true);
  EXPECT_EQ(afterBind, 1);

  // The scheduler stays while the server runs.
  TOwned<TIdSchedulerOfThreadPool> pool(Make<TIdSchedulerOfThreadPool>(nullptr));
  TIdScheduler* implicit = Server->Scheduler();
  EXPECT_RAISES(Server->SetScheduler(pool.get()), EIdException,
                "Cannot change the scheduler while the server is Active.");
  EXPECT_EQ(Server->Scheduler(), implicit);
  EXPECT_TRUE(Server->ImplicitScheduler());
  Server->SetActive(false);
  Server->SetActive(false);
  EXPECT_EQ(Server->Scheduler(), nullptr);
  EXPECT_TRUE(Server->ImplicitIOHandler());

  // A bind failure stops the server again, closes what it opened and reaches the caller.
  TRawPeer taken;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken.Fd(), 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(taken.Fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  Server->Bindings()->Clear();
  AddLoopbackBinding();
  AddLoopbackBinding()->SetPort(ntohs(addr.sin_port));
  fds = CountOpenFds();
  EXPECT_THROW(Server->SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(Server->Active());
  EXPECT_FALSE(Server->Bindings()->Items(0)->HandleAllocated());
  EXPECT_EQ(CountOpenFds(), fds);
  // Assigned scheduler: used as it is, forgotten when it is freed.
  Server->SetScheduler(pool.get());
  EXPECT_FALSE(Server->ImplicitScheduler());
  pool.reset();
  EXPECT_EQ(Server->Scheduler(), nullptr);
}

TEST_F(TCPServerTest, CustomServerWithoutOnExecuteKeepsTheConnectionWhileItIsConnected) {
  TOwned<TIdCustomTCPServer> server(Make<TIdCustomTCPServer>(nullptr));
  std::atomic<int> connects{0}, disconnects{0};
  server->OnConnect = [&](TIdContext*) { ++connects; };
  server->OnDisconnect = [&](TIdContext*) { ++disconnects; };
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  server->SetActive(true);
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(binding->Port()));
  ASSERT_TRUE(WaitUntil([&] { return connects.load() == 1; }));
  EXPECT_EQ(disconnects.load(), 0);
  peer.Close();
  EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }));
}

// A connection thread that holds back before its run until a condition holds.
class THeldBackThread : public TIdThreadWithTask {
 public:
  THeldBackThread(TIdTask* ATask, const std::string& AName, std::function<bool()> AUntil)
      : TIdThreadWithTask(ATask, AName), FUntil(std::move(AUntil)) {}

 protected:
  void PrepareRun() override {
    WaitUntil(FUntil, 10000);
    TIdThreadWithTask::PrepareRun();
  }

 private:
  std::function<bool()> FUntil;
};

// The stop has disconnected the listed contexts and ended the yarns it could before this
// connection joins Contexts and starts to read: it must still end, and the stop return.
TEST_F(TCPServerTest, ConnectionStartingDuringTheStopEndsToo) {
  TOwned<TIdSchedulerOfThreadDefault> scheduler(Make<TIdSchedulerOfThreadDefault>(nullptr));
  TIdSocketHandle* binding = AddLoopbackBinding();
  // The listeners have stopped and closed their sockets; the stop then disconnects the listed
  // contexts and makes its first round over the yarns at once, well within the pause.
  auto pastFirstRound = [binding, since = uint64_t(0)]() mutable {
    if (binding->HandleAllocated()) return false;
    if (since == 0) since = GetTickCount64();
    return GetTickCount64() - since > 100;
  };
  scheduler->ThreadClass = [&](TIdTask* ATask, const std::string& AName) -> TIdThreadWithTask* {
    return Make<THeldBackThread>(ATask, AName, pastFirstRound);
  };
  Server->SetScheduler(scheduler.get());
  std::atomic<int> created{0}, disconnects{0};
  Server->OnContextCreated = [&](TIdContext*) { ++created; };
  Server->OnDisconnect = [&](TIdContext*) { ++disconnects; };
  Server->OnExecute = EchoLine;
  Server->SetActive(true);
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(binding->Port()));
  ASSERT_TRUE(WaitUntil([&] { return created.load() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    Server->SetActive(false);
    stopped.store(true);
  });
  bool returned = WaitUntil([&] { return stopped.load(); }, 10000);
  if (!returned) peer.Close();  // lets a stuck stop finish, so the test can end
  stopper.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_TRUE(peer.WaitClosed());
}

// ---------------------------------------------------------------------------------------------
// Many connections, and stopping with connections open, with both thread schedulers.
// ---------------------------------------------------------------------------------------------

enum TSchedulerKind { skDefault, skPool };

struct TCPServerLoadTest : TCPServerTest, ::testing::WithParamInterface<TSchedulerKind> {
  void SetUp() override {
    TCPServerTest::SetUp();
    Fds = CountOpenFds();
    Threads = CountThreads();
    if (GetParam() == skPool) {
      Pool.reset(Make<TIdSchedulerOfThreadPool>(nullptr));
      Pool->SetPoolSize(8);
      Server->SetScheduler(Pool.get());
    }
    Server->OnDisconnect = [this](TIdContext* AContext) {
      std::lock_guard<std::mutex> g(Lock);
      ++Disconnects[AContext];
    };
  }
  void TearDown() override {
    Server.reset();
    Pool.reset();
    // Nothing of the server is left: its threads have ended and its sockets are closed.
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() == Threads; })) << CountThreads() << " threads, " << Threads
                                                                      << " before";
    EXPECT_EQ(CountOpenFds(), Fds);
    TCPServerTest::TearDown();
  }
  int DisconnectCount() {
    std::lock_guard<std::mutex> g(Lock);
    int total = 0;
    for (const auto& [context, count] : Disconnects) {
      EXPECT_EQ(count, 1) << "OnDisconnect fired more than once";
      total += count;
    }
    return total;
  }
  TOwned<TIdSchedulerOfThreadPool> Pool;
  std::mutex Lock;
  std::map<TIdContext*, int> Disconnects;
  int Fds = 0;
  int Threads = 0;
};

TEST_P(TCPServerLoadTest, ServesFiveHundredConcurrentConnections) {
  constexpr int Clients = 500;
  constexpr int Drivers = 4;
  Server->SetListenQueue(Clients);
  Server->OnExecute = EchoLine;
  Word port = Start();

  std::vector<std::unique_ptr<TRawPeer>> peers(Clients);
  std::atomic<int> connected{0}, echoed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> drivers;
  for (int d = 0; d < Drivers; ++d) {
    drivers.emplace_back([&, d] {
      for (int i = d; i < Clients; i += Drivers) {
        peers[i] = std::make_unique<TRawPeer>();
        if (peers[i]->Connect(port)) ++connected;
      }
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = d; i < Clients; i += Drivers) peers[i]->Send("client " + std::to_string(i) + "\n");
      for (int i = d; i < Clients; i += Drivers) {
        std::string expected = "client " + std::to_string(i) + "\r\n";
        if (peers[i]->Receive(expected.size(), 20000) == expected) ++echoed;
      }
      // Ended by the server, so every connection ends without an exception (and a pooled
      // thread goes back to its pool).
      for (int i = d; i < Clients; i += Drivers) peers[i]->Send("bye\n");
      for (int i = d; i < Clients; i += Drivers) peers[i]->WaitClosed(20000);
      for (int i = d; i < Clients; i += Drivers) peers[i]->Close();
    });
  }
  // Every connection is open and served at the same time before any of them talks.
  bool allRunning = vrn::test::WaitWhileMoving([&] { return Server->Contexts()->Count() == Clients; },
                                               [&] { return Server->Contexts()->Count(); });
  go.store(true);
  for (auto& t : drivers) t.join();
  EXPECT_TRUE(allRunning) << Server->Contexts()->Count() << " contexts";
  EXPECT_EQ(connected.load(), Clients);
  EXPECT_EQ(echoed.load(), Clients);
  EXPECT_TRUE(WaitUntil([&] { return DisconnectCount() == Clients; }, 30000)) << DisconnectCount();
  EXPECT_TRUE(WaitUntil([&] { return Server->Contexts()->Count() == 0; }));
  if (GetParam() == skPool) {
    EXPECT_TRUE(WaitUntil([&] { return Pool->ThreadPool()->Count() == 8; }));
  }
  Server->SetActive(false);
  if (GetParam() == skPool) {
    EXPECT_EQ(Pool->ThreadPool()->Count(), 0);
  }
}

TEST_P(TCPServerLoadTest, StopEndsEveryConnectionOnceAndFreesEverything) {
  constexpr int Clients = 20;
  std::atomic<int> executing{0};
  Server->OnExecute = [&](TIdContext* AContext) {
    ++executing;
    EchoLine(AContext);  // blocks in its read until the stop closes the connection
  };
  Word port = Start();
  std::vector<std::unique_ptr<TRawPeer>> peers;
  for (int i = 0; i < Clients; ++i) {
    peers.push_back(std::make_unique<TRawPeer>());
    ASSERT_TRUE(peers.back()->Connect(port));
  }
  ASSERT_TRUE(WaitUntil([&] { return executing.load() == Clients; }));
  // Some connections end by themselves while the server stops.
  std::thread closer([&] {
    for (int i = 0; i < Clients; i += 2) peers[i]->Close();
  });
  Server->SetActive(false);
  closer.join();
  EXPECT_EQ(DisconnectCount(), Clients);
  EXPECT_EQ(Server->Contexts()->Count(), 0);
  for (int i = 1; i < Clients; i += 2) EXPECT_TRUE(peers[i]->WaitClosed()) << i;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, TCPServerLoadTest, ::testing::Values(skDefault, skPool),
                         [](const auto& aInfo) { return aInfo.param == skDefault ? "ThreadPerConnection" : "Pool"; });

}  // namespace
