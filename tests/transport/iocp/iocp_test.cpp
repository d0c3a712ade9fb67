// The completion-port engine, handler and scheduler under a TCP server on loopback: the
// engine's settings and threads, the first pass after the context is attached, echo in order,
// each kind of peer end (close, half-close, reset, server-side close, a write that finds the
// peer gone) ending its connection once with nothing left, chunked sends, reads that never
// wait, and stops that leave no unit, descriptor or thread behind.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread_probe.h"
#include "common/wait_until.h"
#include "transport/iocp/iocp_scheduler.h"
#include "transport/raw_peer.h"
#include "transport/tcp/tcp_server.h"

using namespace vrn;
using namespace vrn::test;

namespace {

TEST(IOCPEngine, SettingsNormaliseOnRead) {
  struct {
    Integer Stored;
    Integer IOCPThreads, WorkOpThreads;
  } cases[] = {{0, 8, 32}, {100, 64, 64}, {-5, 1, 1}, {3, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    TOwned<TvrnNet_IOCP_Engine> engine = MakeOwned<TvrnNet_IOCP_Engine>(nullptr);
    engine->SetIOCPThreads(c.Stored);
    engine->SetWorkOpThreads(c.Stored);
    EXPECT_EQ(engine->IOCPThreads(), c.IOCPThreads);
    EXPECT_EQ(engine->WorkOpThreads(), c.WorkOpThreads);
  }
  TOwned<TvrnNet_IOCP_Engine> engine = MakeOwned<TvrnNet_IOCP_Engine>(nullptr);
  EXPECT_EQ(engine->TimeOut(), 10000);
}

TEST(IOCPEngine, IdleEngineEndsWithoutWaitingItsTimeOut) {
  TIdStack::IncUsage();
  const int threadsBefore = CountThreads();
  TOwned<TvrnNet_IOCP_Engine> engine = MakeOwned<TvrnNet_IOCP_Engine>(nullptr);
  engine->SetIOCPThreads(2);
  engine->SetWorkOpThreads(2);
  engine->Initialize();
  EXPECT_EQ(engine->EngineThreadCount(), 2);
  ASSERT_TRUE(WaitUntil([] { return AnyThreadNamed("Thread IOCP 1"); }));
  const uint64_t start = GetTickCount64();
  engine.reset();
  EXPECT_LT(GetTickCount64() - start, 2000u);
  EXPECT_TRUE(WaitUntil([&] { return CountThreads() <= threadsBefore; }));
  TIdStack::DecUsage();
}

// A TCP server on the completion-port pair whose OnExecute echoes what is buffered.
struct IOCPServerTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    FdsBefore = CountOpenFds();
    ThreadsBefore = CountThreads();
    UnitsBefore = TvrnNet_IOCP_Engine::LiveUnitsOfProcess();
    Server.reset(Make<TIdTCPServer>(nullptr));
    Scheduler.reset(Make<TvrnIdSchedulerOfIOCP>(nullptr));
    Handler.reset(Make<TvrnIdServerIOHandlerIOCP>(nullptr));
    Handler->IOCPThreads = 2;
    Handler->WorkOpThreads = 4;
    Server->SetScheduler(Scheduler.get());
    Server->SetIOHandler(Handler.get());
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->OnConnect = [this](TIdContext*) { ++Connects; };
    Server->OnDisconnect = [this](TIdContext*) { ++Disconnects; };
    Server->OnExecute = [this](TIdContext* AContext) {
      ++Passes;
      TIdIOHandler* io = AContext->Connection()->IOHandler();
      if (io->InputBufferIsEmpty()) return;
      std::string data = io->InputBuffer()->ExtractToString(-1, Shared8BitEncoding());
      if (OnData) OnData(AContext, data);
      else io->Write(data, Shared8BitEncoding());
    };
  }
  void TearDown() override {
    Server.reset();
    Handler.reset();
    Scheduler.reset();
    EXPECT_TRUE(WaitUntil([&] { return CountOpenFds() <= FdsBefore; })) << CountOpenFds() << " " << FdsBefore;
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() <= ThreadsBefore; }));
    EXPECT_EQ(TvrnNet_IOCP_Engine::LiveUnitsOfProcess(), UnitsBefore);
    TIdStack::DecUsage();
  }
  Word Start() {
    Server->SetActive(true);
    return Server->Bindings()->Items(0)->Port();
  }
  TvrnNet_IOCP_Engine* Engine() { return Handler->Engine(); }

  TOwned<TIdTCPServer> Server;
  TOwned<TvrnIdSchedulerOfIOCP> Scheduler;
  TOwned<TvrnIdServerIOHandlerIOCP> Handler;
  std::function<void(TIdContext*, const std::string&)> OnData;
  std::atomic<int> Connects{0}, Disconnects{0}, Passes{0};
  int FdsBefore = 0, ThreadsBefore = 0;
  size_t UnitsBefore = 0;
};

TEST_F(IOCPServerTest, OnlyACompletionPortSchedulerPairsWithTheHandler) {
  TOwned<TIdSchedulerOfThreadDefault> threads = MakeOwned<TIdSchedulerOfThreadDefault>(nullptr);
  try {
    Handler->SetScheduler(threads.get());
    FAIL() << "a thread scheduler was accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Scheduler not a IOCP scheduler");
  }
  Handler->SetScheduler(nullptr);
  Handler->SetScheduler(Scheduler.get());
}

TEST_F(IOCPServerTest, EchoesInOrderOnBoundedThreadsWithoutParkingUnits) {
  // Made on first need: when the listener first waits to accept, which may be before Start
  // returns.
  EXPECT_EQ(Engine(), nullptr);
  // The connection's worker is one of those of its socket's set on the port.
  std::atomic<Integer> worker{-2}, set{-2}, sets{-2};
  OnData = [&](TIdContext* AContext, const std::string& data) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    const TvrnIOCPConnectionPtr& connection = static_cast<TvrnNet_IOHandler_IOCP*>(io)->Connection();
    worker = connection->ThreadId.load();
    set = connection->PortSet.load();
    sets = connection->PortSets.load();
    io->Write(data, Shared8BitEncoding());
  };
  const Word port = Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return Connects.load() == 1; }));
  ASSERT_NE(Engine(), nullptr);
  EXPECT_TRUE(AnyThreadNamed("Thread WorkOp "));
  std::string expected, got;
  for (int i = 0; i < 300; ++i) {
    std::string message = "m" + std::to_string(i) + ";";
    expected += message;
    ASSERT_TRUE(peer.Send(message));
    if (i % 3 == 0) got += peer.Receive(expected.size() - got.size(), 5000);
  }
  got += peer.Receive(expected.size() - got.size(), 5000);
  EXPECT_EQ(got, expected);
  // Two engine threads (two sets) and four workers: the set's are set and set + 2.
  EXPECT_EQ(sets.load(), 2);
  EXPECT_GE(set.load(), 0);
  EXPECT_GE(worker.load(), 0);
  EXPECT_EQ(worker.load() % 2, set.load());
  // Every unit of a finished receive went: one receive outstanding at most.
  EXPECT_LE(Engine()->LiveUnits(), 2u);
  peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return Server->Contexts()->IsEmpty(); }));
}

TEST_F(IOCPServerTest, EveryKindOfEndEndsTheConnectionOnceWhileAnotherGoesOn) {
  const Word port = Start();
  TRawPeer good;
  ASSERT_TRUE(good.Connect(port));
  struct TCase {
    const char* Name;
    std::function<void(TRawPeer&)> End;
  } cases[] = {
      {"orderly close", [](TRawPeer& p) { p.Close(); }},
      {"half-close", [](TRawPeer& p) { ::shutdown(p.Fd(), SHUT_WR); }},
      {"reset", [](TRawPeer& p) {
         linger l{1, 0};
         ::setsockopt(p.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
         p.Close();
       }},
      {"data then close", [](TRawPeer& p) {
         p.Send("last words");
         p.Close();
       }},
  };
  int ended = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawPeer bad;
    ASSERT_TRUE(bad.Connect(port));
    ASSERT_TRUE(bad.Send("hi"));
    ASSERT_EQ(bad.Receive(2), "hi");
    c.End(bad);
    ++ended;
    ASSERT_TRUE(WaitUntil([&] { return Disconnects.load() == ended; }));
    EXPECT_TRUE(WaitUntil([&] { return Server->Contexts()->Count() == 1; }));
    // The half-closed peer sees the server's end of the connection.
    if (std::string(c.Name) == "half-close") {
      EXPECT_TRUE(bad.WaitClosed(5000));
    }
    ASSERT_TRUE(good.Send("still"));
    EXPECT_EQ(good.Receive(5), "still");
  }
  // Once every thread is idle, no connection has ended a second time.
  EXPECT_TRUE(WaitUntilQuiet());
  EXPECT_EQ(Disconnects.load(), ended);
}

TEST_F(IOCPServerTest, ServerSideCloseAndAForeignWriteToAGonePeerEndTheConnectionOnItsWorker) {
  std::mutex lock;
  TIdContext* last = nullptr;
  OnData = [&](TIdContext* AContext, const std::string& data) {
    if (data == "close") AContext->Connection()->Disconnect(false);
    std::lock_guard<std::mutex> g(lock);
    last = AContext;
  };
  const Word port = Start();
  {
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.Send("close"));
    EXPECT_TRUE(peer.WaitClosed(5000));
    ASSERT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
  }
  // A thread that is not the connection's writes after the peer has reset: the write fails
  // on that thread, and the connection goes on its worker afterwards.
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send("x"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return last != nullptr && Connects.load() == 2;
  }));
  {
    // The context cannot go while the test holds the list.
    TIdListLock<TIdContext> contexts(Server->Contexts());
    ASSERT_EQ(contexts->Count(), 1);
    TIdIOHandler* io = (*contexts)[0]->Connection()->IOHandler();
    linger l{1, 0};
    ::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    peer.Close();
    bool raised = false;
    std::thread writer([&] {
      try {
        for (int i = 0; i < 200; ++i) {
          io->Write(std::string(65536, 'w'));
          Sleep(1);
        }
      } catch (const EIdException&) {
        raised = true;
      }
    });
    writer.join();
    EXPECT_TRUE(raised);
  }
  EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 2 && Server->Contexts()->IsEmpty(); }));
}

TEST_F(IOCPServerTest, ReadsNeverWaitAndAtMostOneReceiveIsOutstanding) {
  struct {
    Integer PendingAfterTwoAsks = -1;
    size_t ReadBytesGot = 99;
    Integer FillResult = 0;
    bool InputEmptyAfterFill = false;
    std::string Line = "?";
    bool LineTimedOut = false;
  } seen;
  std::atomic<bool> checked{false};
  Server->OnExecute = [&](TIdContext* AContext) {
    auto* io = static_cast<TvrnNet_IOHandler_IOCP*>(AContext->Connection()->IOHandler());
    if (checked.load()) return;
    if (io->InputBuffer()->Size() < 6) return;  // "abcd" and "ef"
    // A pass that asks twice posts one receive.
    io->CheckForDataOnSource(0);
    io->CheckForDataOnSource(0);
    seen.PendingAfterTwoAsks = io->PendingReads();
    // Ten bytes asked with six buffered: nothing, and no second receive.
    TIdBytes got;
    io->ReadBytes(got, 10);
    seen.ReadBytesGot = got.size();
    // The inherited read step finds no blocking read: a time-out, nothing appended.
    io->InputBuffer()->Clear();
    seen.FillResult = io->FillInputBuffer(false, 0, false);
    seen.InputEmptyAfterFill = io->InputBufferIsEmpty();
    // A line not all there: "" with the time-out flag; a complete one comes out whole.
    io->InputBuffer()->Write(std::string("no end"));
    seen.Line = io->ReadLn(LF, -1);
    seen.LineTimedOut = io->ReadLnTimedout();
    io->InputBuffer()->Write(std::string("\r\n"));
    seen.Line += "|" + io->ReadLn(LF, -1);
    checked = true;
    if (io->PendingReads() > 1) seen.PendingAfterTwoAsks = io->PendingReads();
  };
  const Word port = Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send("abcdef"));
  ASSERT_TRUE(WaitUntil([&] { return checked.load(); }));
  EXPECT_EQ(seen.PendingAfterTwoAsks, 1);
  EXPECT_EQ(seen.ReadBytesGot, 0u);
  EXPECT_EQ(seen.FillResult, -1);
  EXPECT_TRUE(seen.InputEmptyAfterFill);
  EXPECT_EQ(seen.Line, "|no end");
  EXPECT_TRUE(seen.LineTimedOut);
  // Stopped while the locals its handler reads are still there.
  Server->SetActive(false);
}

TEST_F(IOCPServerTest, WritesGoInChunksOf16KiBAndFilesAreSent) {
  const std::string file = "/tmp/vrn-iocp-writefile-" + std::to_string(getpid());
  {
    std::ofstream out(file);
    out << std::string(20000, 'F');
  }
  std::mutex lock;
  std::map<TSocket, std::vector<uint32_t>> sends;
  SetWSASendObserver([&](TSocket s, uint32_t n) {
    std::lock_guard<std::mutex> g(lock);
    sends[s].push_back(n);
  });
  std::atomic<TSocket> socket{Id_INVALID_SOCKET};
  OnData = [&](TIdContext* AContext, const std::string& data) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    if (data == "chunks") {
      socket = static_cast<TIdIOHandlerSocket*>(io)->Binding()->Handle();
      io->Write(std::string(40000, 'c'));
    } else if (data == "file") {
      EXPECT_EQ(io->WriteFile(file), 20000);
    }
  };
  const Word port = Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send("chunks"));
  EXPECT_EQ(peer.Receive(40000), std::string(40000, 'c'));
  // The last chunk's call is recorded after it returns, which may be after the peer has it.
  WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return sends[socket.load()].size() >= 3;
  });
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(sends[socket.load()], (std::vector<uint32_t>{16384, 16384, 7232}));
  }
  ASSERT_TRUE(peer.Send("file"));
  EXPECT_EQ(peer.Receive(20000), std::string(20000, 'F'));
  SetWSASendObserver(nullptr);
  std::remove(file.c_str());
}

// Bytes written straight (a frame from where it was built) leave as far as the socket takes
// them; the rest waits in a unit and goes before anything written after it.
TEST_F(IOCPServerTest, AStraightWriteTheSocketCannotTakeAtOnceKeepsItsOrder) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::atomic<int> straight{-1};
  OnData = [&](TIdContext* AContext, const std::string& data) {
    if (data != "go") return;
    auto* io = static_cast<TIdIOHandlerSocket*>(AContext->Connection()->IOHandler());
    io->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDBUF, 4096);
    straight = io->WriteStraight(reinterpret_cast<const uint8_t*>(big.data()), static_cast<Integer>(big.size()));
    io->Write(std::string("tail"));
  };
  const Word port = Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send("go"));
  ASSERT_TRUE(WaitUntil([&] { return straight.load() >= 0; }));
  EXPECT_EQ(straight.load(), 1);
  const std::string got = peer.Receive(big.size() + 4, 20000);
  ASSERT_EQ(got.size(), big.size() + 4);
  EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
  EXPECT_EQ(got.substr(big.size()), "tail");
}

// A write the worker makes (WriteAsync) to a socket that takes a little at a time waits for the
// peer again and again: each completion goes on with it, and every byte arrives, in order.
TEST_F(IOCPServerTest, AWorkerWriteThatWaitsForThePeerManyTimesSendsEveryByte) {
  std::string big(size_t(1) << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 11 + i / 4096) % 26);
  OnData = [&](TIdContext* AContext, const std::string& data) {
    if (data != "go") return;
    auto* io = static_cast<TvrnNet_IOHandler_IOCP*>(AContext->Connection()->IOHandler());
    io->SetWriteAsync(true);
    io->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDBUF, 4096);
    io->Write(big, Shared8BitEncoding());
  };
  const Word port = Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send("go"));
  const std::string got = peer.Receive(big.size(), 20000);
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_EQ(Disconnects.load(), 0);
}

// A large write takes turns with the other connections of its worker: it sends a share of its
// bytes, and a connection whose input was queued behind it is served before the rest goes,
// which then follows in order. The worker is held while both requests arrive, so that the
// order in which its units queue is known.
TEST_F(IOCPServerTest, ALargeWriteTakesTurnsWithTheOtherConnectionsOfItsWorker) {
  // Far more than one turn sends, and less than the socket takes at once from a peer that does
  // not read yet, so that a write without turns would send it all in one go.
  constexpr size_t kLargeWrite = size_t(1) << 20;
  std::string large(kLargeWrite, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 13 + i / 16384) % 26);
  Handler->WorkOpThreads = 1;
  std::atomic<bool> held{false}, release{false};
  std::atomic<TvrnNet_IOCP_WorkOpThread*> worker{nullptr};
  std::atomic<TvrnNet_IOHandler_IOCP*> writer{nullptr};
  std::atomic<size_t> pendingWhenSmallServed{SIZE_MAX};
  OnData = [&](TIdContext* AContext, const std::string& data) {
    auto* io = static_cast<TvrnNet_IOHandler_IOCP*>(AContext->Connection()->IOHandler());
    if (data == "hold") {
      worker = TvrnNet_IOCP_Engine::CurrentWorker();
      held = true;
      WaitUntil([&] { return release.load(); }, 60000);
    } else if (data == "write") {
      writer = io;
      io->Write(large, Shared8BitEncoding());
    } else if (data == "small") {
      pendingWhenSmallServed = writer.load() ? writer.load()->PendingSendBytes() : SIZE_MAX;
      io->Write(data, Shared8BitEncoding());
    }
  };
  const Word port = Start();
  // However the test ends, the worker is let go before the server stops.
  struct TRelease {
    std::atomic<bool>& Flag;
    ~TRelease() { Flag = true; }
  } releaseAtEnd{release};
  TRawPeer holder, big, small;
  for (TRawPeer* p : {&holder, &big, &small}) {
    const int before = Connects.load();
    ASSERT_TRUE(p->Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return Connects.load() == before + 1; }));
  }
  ASSERT_TRUE(holder.Send("hold"));
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  ASSERT_TRUE(big.Send("write"));
  ASSERT_TRUE(WaitUntil([&] { return worker.load()->WorkOpCount() >= 1; }));
  ASSERT_TRUE(small.Send("small"));
  ASSERT_TRUE(WaitUntil([&] { return worker.load()->WorkOpCount() >= 2; }));
  release = true;
  EXPECT_EQ(small.Receive(5), "small");
  // The large write had sent its turn's share, not all of it, when the small one was served.
  EXPECT_GT(pendingWhenSmallServed.load(), 0u);
  EXPECT_LT(pendingWhenSmallServed.load(), kLargeWrite);
  // The rest followed, in order.
  const std::string got = big.Receive(kLargeWrite, 20000);
  ASSERT_EQ(got.size(), kLargeWrite);
  EXPECT_TRUE(got == large);
  // Nothing failed on the way: every connection is still there.
  EXPECT_EQ(Disconnects.load(), 0);
}

// A writer that waits for its sends to run low (PassWhenSendsBelow) writes its rest in the pass
// their drain asks for, even when the peer's end of its sending side is taken before that pass:
// the connection ends only after the rest has gone. The worker is held while the first send's
// completion and then the end queue for it, so that the drain comes first and the end second,
// both ahead of the pass.
TEST_F(IOCPServerTest, AWriterWaitingForItsSendsWritesItsRestWhenThePeerEndsBeforeItsPass) {
  constexpr size_t kTotal = size_t(1) << 20, kPiece = 16384, kMark = 65536;
  auto octet = [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 9973) % 26); };
  Handler->WorkOpThreads = 1;
  std::atomic<bool> held{false}, release{false}, waiting{false};
  std::atomic<TvrnNet_IOCP_WorkOpThread*> worker{nullptr};
  std::atomic<TIdContext*> writerContext{nullptr};
  std::atomic<TvrnNet_IOHandler_IOCP*> writer{nullptr};
  size_t written = 0;  // the writer's own, on its worker
  Server->OnExecute = [&](TIdContext* AContext) {
    auto* io = static_cast<TvrnNet_IOHandler_IOCP*>(AContext->Connection()->IOHandler());
    const std::string data =
        io->InputBufferIsEmpty() ? "" : io->InputBuffer()->ExtractToString(-1, Shared8BitEncoding());
    if (data == "hold") {
      worker = TvrnNet_IOCP_Engine::CurrentWorker();
      held = true;
      WaitUntil([&] { return release.load(); }, 60000);
      return;
    }
    if (data == "go") {
      // The socket takes little at once: the sends queue past the mark.
      io->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDBUF, 4096);
      writerContext = AContext;
      writer = io;
    }
    if (AContext != writerContext.load()) return;
    while (written < kTotal) {
      if (io->PendingSendBytes() >= kMark) {
        waiting = true;
        if (!io->PassWhenSendsBelow(kMark)) return;
        continue;
      }
      std::string piece(kPiece, '\0');
      for (size_t i = 0; i < kPiece; ++i) piece[i] = octet(written + i);
      io->Write(piece, Shared8BitEncoding());
      written += kPiece;
    }
  };
  const Word port = Start();
  struct TRelease {
    std::atomic<bool>& Flag;
    ~TRelease() { Flag = true; }
  } releaseAtEnd{release};
  TRawPeer holder, peer;
  for (TRawPeer* p : {&holder, &peer}) {
    const int before = Connects.load();
    ASSERT_TRUE(p->Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return Connects.load() == before + 1; }));
  }
  ASSERT_TRUE(peer.Send("go"));
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  ASSERT_TRUE(holder.Send("hold"));
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  // The socket takes everything now and the peer reads on: the first send's completion queues,
  // then the peer's end.
  writer.load()->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDBUF, 4 << 20);
  std::string got;
  std::thread reader([&] {
    for (;;) {
      const std::string part = peer.Receive(kTotal + 1 - got.size(), 30000);
      if (part.empty()) break;
      got += part;
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return worker.load()->WorkOpCount() >= 1; }));
  ::shutdown(peer.Fd(), SHUT_WR);
  EXPECT_TRUE(WaitUntil([&] { return worker.load()->WorkOpCount() >= 2; }));
  release = true;
  reader.join();
  ASSERT_EQ(got.size(), kTotal);
  size_t same = 0;
  while (same < kTotal && got[same] == octet(same)) ++same;
  EXPECT_EQ(same, kTotal);
  EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
}

TEST_F(IOCPServerTest, StopWhileConnectionsTalkEndsEachOnceOnItsWorker) {
  std::atomic<int> passes{0};
  OnData = [&passes](TIdContext* AContext, const std::string& data) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    ++passes;
    // Slow passes (work, not a wait): the stop comes while workers are inside them.
    Sleep(2);
    io->Write(data);
  };
  const Word port = Start();
  std::vector<std::unique_ptr<TRawPeer>> peers;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(std::make_unique<TRawPeer>());
    ASSERT_TRUE(peers.back()->Connect(port));
  }
  ASSERT_TRUE(WaitUntil([&] { return Connects.load() == 20; }));
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    while (!stop.load())
      for (auto& p : peers) p->Send("x");
  });
  // The workers are busy with the talk before the stop comes.
  ASSERT_TRUE(WaitUntil([&] { return passes.load() >= 40; }));
  Server->SetActive(false);
  stop = true;
  talker.join();
  EXPECT_EQ(Disconnects.load(), 20);
  EXPECT_TRUE(Server->Contexts()->IsEmpty());
  for (auto& p : peers) EXPECT_TRUE(p->WaitClosed(5000));
}

// A task that counts its after-run steps in the test's counter.
class TCountingTask : public TIdTask {
 public:
  TCountingTask(TIdYarn* AYarn, std::atomic<int>& AAfterRuns) : TIdTask(AYarn), FAfterRuns(AAfterRuns) {}

 protected:
  bool RunPass() override { return true; }
  void FinishRun() override { ++FAfterRuns; }

 private:
  std::atomic<int>& FAfterRuns;
};

TEST(IOCPScheduler, AYarnWhoseTaskNeverRanGetsNoAfterRun) {
  TOwned<TvrnIdSchedulerOfIOCP> scheduler = MakeOwned<TvrnIdSchedulerOfIOCP>(nullptr);
  std::atomic<int> afterRuns{0};
  TIdYarn* yarn = scheduler->AcquireYarn();
  // Its connection has no completion-port handler, so no pass is queued: the before-run step
  // never runs.
  scheduler->StartYarn(yarn, new TCountingTask(yarn, afterRuns));
  EXPECT_EQ(scheduler->ActiveYarns()->Count(), 1);
  scheduler->TerminateYarn(yarn);
  EXPECT_TRUE(scheduler->ActiveYarns()->IsEmpty());
  EXPECT_EQ(afterRuns.load(), 0);
}

}  // namespace
