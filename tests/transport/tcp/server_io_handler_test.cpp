// The stack server I/O handler accepting on a loopback binding from a listener thread, giving
// up when its listener stops, and a server whose process has run out of descriptors: its
// listener says so once, waits instead of spinning, and serves the connection once descriptors
// are free.
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/wait_until.h"
#include "transport/loopback_fixture.h"
#include "transport/raw_peer.h"
#include "transport/tcp/server_io_handler.h"
#include "transport/tcp/tcp_server.h"

using namespace vrn;
using vrn::test::TRawPeer;
using vrn::test::WaitUntil;

namespace {

std::atomic<int> GLiveHandlers{0};

class TCountingHandler : public TIdIOHandlerStack {
 public:
  explicit TCountingHandler(TComponent* AOwner) : TIdIOHandlerStack(AOwner) { ++GLiveHandlers; }
  ~TCountingHandler() override { --GLiveHandlers; }
};

// Runs one Accept of the handler on the listening binding.
class TAcceptThread : public TIdThread {
 public:
  TAcceptThread(TIdServerIOHandler* AHandler, TIdSocketHandle* ABinding)
      : TIdThread(true, false, "Accept"), FHandler(AHandler), FBinding(ABinding) {}
  std::atomic<TIdIOHandler*> Accepted{nullptr};
  std::atomic<bool> Done{false};

 protected:
  void Run() override {
    Accepted.store(FHandler->Accept(FBinding, this, nullptr));
    Done.store(true);
  }

 private:
  TIdServerIOHandler* FHandler;
  TIdSocketHandle* FBinding;
};

struct ServerIOHandlerTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    GLiveHandlers.store(0);
    Listener = vrn::test::BoundHandle();
    Handler.reset(Make<TIdServerIOHandlerStack>(nullptr));
    Handler->IOHandlerSocketClass = [](TComponent* AOwner) -> TIdIOHandlerSocket* {
      return Make<TCountingHandler>(AOwner);
    };
  }
  void TearDown() override {
    Handler.reset();
    Listener.reset();
    TIdStack::DecUsage();
  }
  vrn::test::THandle Listener;
  TOwned<TIdServerIOHandlerStack> Handler;
};

TEST_F(ServerIOHandlerTest, AcceptsIntoAStackHandlerThatOwnsTheAcceptedSocket) {
  TOwned<TAcceptThread> thread(Make<TAcceptThread>(Handler.get(), Listener.get()));
  thread->Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(Listener->Port()));
  ASSERT_TRUE(WaitUntil([&] { return thread->Done.load(); }));
  TOwned<TIdIOHandler> accepted(thread->Accepted.load());
  auto* stack = dynamic_cast<TIdIOHandlerStack*>(accepted.get());
  ASSERT_NE(stack, nullptr);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(stack->Binding()->PeerIP(), "127.0.0.1");
  EXPECT_EQ(stack->Binding()->PeerPort(), ntohs(local.sin_port));
  EXPECT_EQ(stack->IPVersion(), Id_IPv4);
  stack->Write("ok");
  EXPECT_EQ(peer.Receive(2), "ok");
  // The handler the server does not use: a fresh, unconnected one.
  TOwned<TIdIOHandler> made(Handler->MakeClientIOHandler(nullptr));
  EXPECT_NE(dynamic_cast<TCountingHandler*>(made.get()), nullptr);
  EXPECT_FALSE(made->Connected());
}

TEST_F(ServerIOHandlerTest, StoppedListenerGetsNothingAndLeavesNoHandler) {
  TOwned<TAcceptThread> thread(Make<TAcceptThread>(Handler.get(), Listener.get()));
  thread->Start();
  ASSERT_TRUE(WaitUntil([] { return GLiveHandlers.load() == 1; }));
  thread->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return thread->Done.load(); }));
  EXPECT_EQ(thread->Accepted.load(), nullptr);
  EXPECT_EQ(GLiveHandlers.load(), 0);
}

// CPU time the thread has used, read again through the descriptor AFd of its schedstat file.
uint64_t ThreadCpuNs(int AFd) {
  char buf[128] = {};
  ssize_t n = ::pread(AFd, buf, sizeof(buf) - 1, 0);
  return n > 0 ? std::strtoull(buf, nullptr, 10) : 0;
}

TEST(TCPServerDescriptors, ListenerSaysOnceThatDescriptorsRanOutWaitsAndServesAfterwards) {
#if defined(VRN_ASAN)
  // The undefined-behaviour checks that come with this build need a descriptor of their own to
  // look at an object's type; with none left they report sound objects as broken.
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  TIdStack::IncUsage();
  TOwned<TIdTCPServer> server(Make<TIdTCPServer>(nullptr));
  std::atomic<TThreadID> listenerId{0};
  std::mutex lock;
  std::vector<std::string> failures;
  auto failureCount = [&] {
    std::lock_guard<std::mutex> g(lock);
    return failures.size();
  };
  server->OnBeforeListenerRun = [&](TIdThread* AThread) { listenerId.store(AThread->ThreadID()); };
  server->OnListenException = [&](TIdListenerThread*, Exception& E) {
    std::lock_guard<std::mutex> g(lock);
    failures.push_back(E.ClassName() + ": " + E.Message());
  };
  server->OnExecute = [](TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    io->WriteLn(io->ReadLn());
  };
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  server->SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return listenerId.load() != 0; }));
  std::string statPath = "/proc/self/task/" + std::to_string(listenerId.load()) + "/schedstat";
  int statFd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(statFd, 0);
  {
    // One connection served first, so the accept path has run once before descriptors run out:
    // the sanitizers' runtime needs a descriptor the first time it checks a type, and would
    // report a false error without one.
    TRawPeer warm;
    ASSERT_TRUE(warm.Connect(binding->Port()));
    ASSERT_TRUE(warm.Send("warm\n"));
    EXPECT_EQ(warm.Receive(6), "warm\r\n");
  }
  // ... and ended, its thread and yarn gone (the one yarn left is the listener's, ready for the
  // next connection).
  ASSERT_TRUE(WaitUntil([&] { return server->Scheduler()->ActiveYarns()->IsCountLessThan(2); }));
  // The listener waits for the next connection again.
  EXPECT_TRUE(vrn::test::WaitUntilParked(listenerId.load(), vrn::test::SocketWaits()));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  // Uses up every descriptor the process may have; the peer's socket exists before.
  auto runOut = [&](const TRawPeer& APeer) {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(std::max(APeer.Fd(), statFd) + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(statFd)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
  };
  auto giveBack = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  };

  TRawPeer peer;
  runOut(peer);
  ASSERT_TRUE(peer.Connect(binding->Port()));  // completes in the kernel; accepting it fails
  ASSERT_TRUE(WaitUntil([&] { return failureCount() == 1; }));
  uint64_t before = ThreadCpuNs(statFd);
  Sleep(1000);
  uint64_t used = ThreadCpuNs(statFd) - before;
  // Said once, though the listener tried again every 50 ms of that second.
  EXPECT_EQ(failureCount(), 1u);
  giveBack();
  // A spinning listener burns most of a core in that second; a waiting one next to nothing.
  EXPECT_LT(used, 100'000'000u) << used / 1'000'000 << " ms of CPU";
  ASSERT_TRUE(peer.Send("still there\n"));
  EXPECT_EQ(peer.Receive(13), "still there\r\n");

  // It accepted in between, but within the minute: the shortage goes on and is not said again
  // (said at every shortage after an accept, a steady overload said it at every freed
  // descriptor).
  TRawPeer second;
  runOut(second);
  const uint64_t tries = AcceptShortageTries();
  ASSERT_TRUE(second.Connect(binding->Port()));
  ASSERT_TRUE(WaitUntil([&] { return AcceptShortageTries() >= tries + 2; }));
  EXPECT_EQ(failureCount(), 1u);
  giveBack();
  ASSERT_TRUE(second.Send("again\n"));
  EXPECT_EQ(second.Receive(7), "again\r\n");
  ::close(statFd);
  {
    std::lock_guard<std::mutex> g(lock);
    for (const std::string& failure : failures)
      EXPECT_EQ(failure, "EIdSocketError: Socket Error # 10024\r\nToo many open files.");
  }
  server.reset();
  TIdStack::DecUsage();
}

}  // namespace

namespace {

// A connection whose thread runs out of memory before it read anything was closed unserved: its
// listener counts it and says so as it says its own shortages (it used to be closed without a
// word, so a server short of address space told of a tenth of the connections it closed). One
// that had been read from was served, whatever ended it, and is not the listener's.
TEST(TCPServerMemory, AConnectionClosedUnservedForWantOfMemoryIsTheListenersShortage) {
  TIdStack::IncUsage();
  TOwned<TIdTCPServer> server(Make<TIdTCPServer>(nullptr));
  std::mutex lock;
  std::vector<std::string> failures;
  auto failuresSaid = [&] {
    std::lock_guard<std::mutex> g(lock);
    return failures;
  };
  server->OnListenException = [&](TIdListenerThread*, Exception& E) {
    std::lock_guard<std::mutex> g(lock);
    failures.push_back(E.ClassName() + ": " + E.Message());
  };
  // "unserved": no memory at the first read; "served": at the second; else an echo.
  std::atomic<int> mode{0};
  enum { mEcho, mUnserved, mServed };
  server->OnExecute = [&](TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    if (mode.load() == mUnserved) throw std::bad_alloc();
    const std::string line = io->ReadLn();
    if (mode.load() == mServed) throw std::bad_alloc();
    io->WriteLn(line);
  };
  // Raised after the connection's count: once it is, the count was made.
  std::atomic<int> ended{0};
  server->OnException = [&](TIdContext*, Exception&) { ended.fetch_add(1); };
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  server->SetActive(true);

  mode.store(mUnserved);
  const uint64_t tries = AcceptShortageTries();
  std::vector<std::unique_ptr<TRawPeer>> closed;
  for (int i = 0; i < 3; ++i) {
    closed.push_back(std::make_unique<TRawPeer>());
    ASSERT_TRUE(closed.back()->Connect(binding->Port()));
    EXPECT_TRUE(closed.back()->WaitClosed());
  }
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 3; }));
  // Said within the listener's wait, with no connection after them (it used to wait for the
  // next one): one line for the shortage, and each connection counted.
  ASSERT_TRUE(WaitUntil([&] { return AcceptShortageTries() >= tries + 3; }));
  EXPECT_EQ(failuresSaid(),
            std::vector<std::string>{"EIdOutOfMemory: Out of memory: the connection was closed unserved"});
  // No memory in the accept pass itself: the same shortage (the standard library's failure used
  // to come as an "Exception: std::bad_alloc" of its own, not taken for the listener's), and the
  // connection it had accepted closed unserved.
  std::atomic<int> passShort{1};
  server->OnContextCreated = [&](TIdContext*) {
    if (passShort.fetch_sub(1) > 0) throw std::bad_alloc();
  };
  mode.store(mEcho);
  TRawPeer refused;
  ASSERT_TRUE(refused.Connect(binding->Port()));
  EXPECT_TRUE(refused.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return AcceptShortageTries() >= tries + 4; }));
  EXPECT_EQ(failuresSaid().size(), 1u);
  TRawPeer next;
  ASSERT_TRUE(next.Connect(binding->Port()));
  ASSERT_TRUE(next.Send("next\n"));
  EXPECT_EQ(next.Receive(6), "next\r\n");

  // Read from, then out of memory: served, not counted.
  mode.store(mServed);
  TRawPeer served;
  ASSERT_TRUE(served.Connect(binding->Port()));
  ASSERT_TRUE(served.Send("served\n"));
  EXPECT_TRUE(served.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 4; }));
  mode.store(mEcho);
  const uint64_t before = AcceptShortageTries();
  TRawPeer last;
  ASSERT_TRUE(last.Connect(binding->Port()));
  ASSERT_TRUE(last.Send("last\n"));
  EXPECT_EQ(last.Receive(6), "last\r\n");
  // The listener's pass after that connection has begun: it found nothing more to count.
  TRawPeer after;
  ASSERT_TRUE(after.Connect(binding->Port()));
  ASSERT_TRUE(after.Send("after\n"));
  EXPECT_EQ(after.Receive(7), "after\r\n");
  EXPECT_EQ(AcceptShortageTries(), before);
  EXPECT_EQ(failuresSaid().size(), 1u);
  // As it stops, what the shortage cost since it was said: the three connections closed after
  // the first (it used to be dropped).
  server->SetActive(false);
  ASSERT_EQ(failuresSaid().size(), 2u);
  EXPECT_TRUE(std::regex_match(failuresSaid()[1],
                               std::regex(R"(EIdAcceptShortage: Could not accept connections until it stopped, in )"
                                          R"(the last \d+ s: 0 waited, 3 were closed unserved \(EIdOutOfMemory: Out )"
                                          R"(of memory: the connection was closed unserved\))")))
      << failuresSaid()[1];
  server.reset();
  TIdStack::DecUsage();
}

// A server I/O handler whose next pass finds no memory once a connection waits, before it takes
// it from the queue.
class TShortPassHandler : public TIdServerIOHandlerStack {
 public:
  explicit TShortPassHandler(TComponent* AOwner) : TIdServerIOHandlerStack(AOwner) {}
  std::atomic<bool> Short{false};
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override {
    if (Short.load()) {
      while (!AListenerThread->Stopped() && !ASocket->Select(10)) {
      }
      if (AListenerThread->Stopped()) return nullptr;
      if (Short.exchange(false)) throw std::bad_alloc();
    }
    return TIdServerIOHandlerStack::Accept(ASocket, AListenerThread, AYarn);
  }
};

// No memory in the accept pass before it took a connection: the listener's shortage ("no
// connection could be accepted"), the peer waits in the queue and is served by the next pass,
// and the stop counts it as one that waited.
TEST(TCPServerMemory, APassShortOfMemoryBeforeItAcceptsLeavesThePeerWaiting) {
  TIdStack::IncUsage();
  TOwned<TShortPassHandler> handler(Make<TShortPassHandler>(nullptr));
  TOwned<TIdTCPServer> server(Make<TIdTCPServer>(nullptr));
  server->SetIOHandler(handler.get());
  std::mutex lock;
  std::vector<std::string> failures;
  auto failuresSaid = [&] {
    std::lock_guard<std::mutex> g(lock);
    return failures;
  };
  server->OnListenException = [&](TIdListenerThread*, Exception& E) {
    std::lock_guard<std::mutex> g(lock);
    failures.push_back(E.ClassName() + ": " + E.Message());
  };
  server->OnExecute = [](TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    io->WriteLn(io->ReadLn());
  };
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  server->SetActive(true);
  handler->Short.store(true);
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(binding->Port()));
  ASSERT_TRUE(peer.Send("waited\n"));
  EXPECT_EQ(peer.Receive(8), "waited\r\n");
  EXPECT_EQ(failuresSaid(),
            std::vector<std::string>{"EIdOutOfMemory: Out of memory: no connection could be accepted"});
  server->SetActive(false);
  ASSERT_EQ(failuresSaid().size(), 2u);
  EXPECT_TRUE(std::regex_match(failuresSaid()[1],
                               std::regex(R"(EIdAcceptShortage: Could not accept connections until it stopped, in )"
                                          R"(the last \d+ s: 1 waited, 0 were closed unserved \(EIdOutOfMemory: Out )"
                                          R"(of memory: no connection could be accepted\))")))
      << failuresSaid()[1];
  server.reset();
  handler.reset();
  TIdStack::DecUsage();
}

// What a report of a shortage that goes on says: while it lasts, and as the listener stops, of
// one that lasted until the stop and of one that was over before it (it used to be said as
// lasting until the stop, however long before it had ended).
TEST(TCPServerMemory, AStopReportSaysWhetherTheShortageLastedUntilTheStop) {
  const EIdOutOfMemory cause(RSOutOfMemory);
  const std::string counts =
      ": 1 waited, 2 were closed unserved (EIdOutOfMemory: Out of memory: the connection was closed unserved)";
  const struct {
    bool Stopped, Over;
    uint64_t OverFor;
    std::string Said;
  } cases[] = {
      {false, false, 0, "Still cannot accept connections after 60 s" + counts},
      {true, false, 0, "Could not accept connections until it stopped, in the last 60 s" + counts},
      {true, true, 3540000,
       "Could not accept connections until 3540 s before it stopped, in the last 60 s of the shortage" + counts},
      {true, true, 400, "Could not accept connections until it stopped, in the last 60 s" + counts},
  };
  for (const auto& c : cases) {
    TAcceptShortageNews news;
    news.Again = true;
    news.Stopped = c.Stopped;
    news.Over = c.Over;
    news.OverFor = c.OverFor;
    news.Waited = 1;
    news.Refused = 2;
    news.Elapsed = 60000;
    EXPECT_EQ(EIdAcceptShortage(news, cause).Message(), c.Said);
  }
}

}  // namespace
