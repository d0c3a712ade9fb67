// The WebSocket client's TCP client and its polling read thread, against a raw loopback peer:
// input reaches OnRead, the peer's close ends the thread with one OnReadException, a stop asked
// before the first pass is not lost, the commands mode keeps its thread, and the client may go
// from inside its own read event or while that event runs on the read thread.
#include <gtest/gtest.h>

#include "common/wait_until.h"

#include <thread>

#include "client_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

struct TTCPClientTest : ::testing::Test {
  void SetUp() override {
    Client.reset(Make<TvrnIdTCPClient>(nullptr));
    Client->SetHost("127.0.0.1");
    Client->SetPort(Server.Port);
    Client->OnRead = [this](TObject*) {
      TIdBytes bytes;
      Client->IOHandler()->InputBuffer()->ExtractToBytes(bytes);
      std::lock_guard<std::mutex> g(Lock);
      Received.append(bytes.begin(), bytes.end());
    };
    Client->OnReadException = [this](Exception& e) {
      std::lock_guard<std::mutex> g(Lock);
      ExceptionClasses.push_back(e.ClassName());
    };
  }
  // The client goes first: its read thread may still report into the lists below while it ends.
  void TearDown() override { Client.reset(); }
  std::string Got() {
    std::lock_guard<std::mutex> g(Lock);
    return Received;
  }
  std::vector<std::string> Exceptions() {
    std::lock_guard<std::mutex> g(Lock);
    return ExceptionClasses;
  }

  TRawServer Server;
  TOwned<TvrnIdTCPClient> Client;
  std::mutex Lock;
  std::string Received;
  std::vector<std::string> ExceptionClasses;
};

}  // namespace

TEST_F(TTCPClientTest, InputReachesOnReadAndThePeersCloseEndsTheThreadOnce) {
  Client->Connect();
  ASSERT_TRUE(Server.Accept());
  ASSERT_TRUE(Server.Send("abc"));
  ASSERT_TRUE(WaitUntil([&] { return Got() == "abc"; }));
  ASSERT_TRUE(Server.Send("def"));
  ASSERT_TRUE(WaitUntil([&] { return Got() == "abcdef"; }));
  Server.CloseClient();
  TvrnTCPReadThread* thread = Client->ReadThread();
  ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }));
  EXPECT_EQ(Exceptions(), std::vector<std::string>{"EIdConnClosedGracefully"});
  EXPECT_TRUE(thread->Terminated());
}

// A stop asked before the thread's first pass is remembered: the pass ends the thread.
TEST_F(TTCPClientTest, AStopAskedBeforeTheFirstPassEndsTheThread) {
  TOwned<TvrnTCPReadThread> thread(Make<TvrnTCPReadThread>(Client.get()));
  thread->SetReadSocket(true);
  thread->Terminate();
  EXPECT_FALSE(thread->Terminated());
  thread->Start();
  EXPECT_TRUE(WaitUntil([&] { return thread->Finished(); }));
  EXPECT_TRUE(thread->Executed());
}

// Disconnect right after Connect, when the read thread may not have run a pass yet, returns and
// leaves no thread polling.
TEST_F(TTCPClientTest, DisconnectRightAfterConnectReturns) {
  for (int i = 0; i < 20; ++i) {
    Client->Connect();
    ASSERT_TRUE(Server.Accept());
    TvrnTCPReadThread* thread = Client->ReadThread();
    Client->Disconnect();
    EXPECT_TRUE(WaitUntil([&] { return thread->Finished(); })) << i;
    EXPECT_TRUE(Server.WaitClosed());
  }
}

TEST_F(TTCPClientTest, CommandsModeKeepsTheThreadAndOnlyStopsPolling) {
  Client->SetTCPMode(tcpmCommands);
  Client->Connect();
  ASSERT_TRUE(Server.Accept());
  TvrnTCPReadThread* thread = Client->ReadThread();
  Client->Disconnect();
  EXPECT_TRUE(Server.WaitClosed());
  EXPECT_EQ(Client->ReadThread(), thread);
  EXPECT_FALSE(thread->ReadSocket());
  EXPECT_FALSE(thread->Terminated());
  Client->Connect();
  ASSERT_TRUE(Server.Accept());
  EXPECT_EQ(Client->ReadThread(), thread);
  ASSERT_TRUE(Server.Send("again"));
  EXPECT_TRUE(WaitUntil([&] { return Got() == "again"; }));
}

// Freed from inside its own read event: the thread ends its pass without the client and frees
// itself.
TEST_F(TTCPClientTest, FreedFromItsOwnReadEvent) {
  std::atomic<bool> freed{false};
  Client->OnRead = [&](TObject*) {
    // The handler goes with the client: what it needs afterwards is copied first.
    std::atomic<bool>* done = &freed;
    Client.reset();
    *done = true;
  };
  Client->Connect();
  ASSERT_TRUE(Server.Accept());
  ASSERT_TRUE(Server.Send("x"));
  EXPECT_TRUE(WaitUntil([&] { return freed.load(); }));
  EXPECT_TRUE(Server.WaitClosed());
}

// Freed from another thread while the read thread is inside its read event: the free waits for
// the event, which may still use the client.
TEST_F(TTCPClientTest, FreeWaitsForAReadEventUnderWay) {
  std::atomic<bool> inside{false}, release{false}, freed{false};
  std::string host;
  TvrnIdTCPClient* client = Client.get();
  Client->OnRead = [&](TObject*) {
    inside = true;
    while (!release) Sleep(1);
    host = client->Host();
  };
  Client->Connect();
  ASSERT_TRUE(Server.Accept());
  ASSERT_TRUE(Server.Send("x"));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  Client.release();
  std::thread freer([&] {
    client->Free();
    freed = true;
  });
  EXPECT_FALSE(WaitUntil([&] { return freed.load(); }, 100));
  release = true;
  freer.join();
  EXPECT_EQ(host, "127.0.0.1");
}

// Two threads disconnecting one client at once: its end is reported once. The report of the
// closing waits (a little) for the other thread to report its closing too, so both would be past
// the check of an open handler before either closed it; a sound client lets only one of them in.
TEST_F(TTCPClientTest, TwoThreadsDisconnectingAtOnceReportTheEndOnce) {
  std::atomic<int> ends{0};
  std::atomic<int> closing{0};
  Client->OnStatus = [&](TObject*, TIdStatus aStatus, const std::string&) {
    if (aStatus == hsDisconnecting) {
      closing.fetch_add(1);
      WaitUntil([&] { return closing.load() >= 2; }, 200);
    }
    if (aStatus == hsDisconnected) ends.fetch_add(1);
  };
  for (int i = 0; i < 10; ++i) {
    ends = 0;
    closing = 0;
    Client->Connect();
    ASSERT_TRUE(Server.Accept());
    std::atomic<int> ready{0};
    auto disconnect = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      Client->Disconnect();
    };
    std::thread a(disconnect), b(disconnect);
    a.join();
    b.join();
    EXPECT_EQ(ends.load(), 1) << i;
    EXPECT_TRUE(Server.WaitClosed());
  }
}
