// The completion-port engine against the process's limits: it makes exactly what its Shape says
// (so that a check of a run's limits can count on it), a server whose engine cannot be made does
// not start, and an engine that cannot have all its threads leaves none running.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/lowered_limit.h"
#include "common/process_status.h"
#include "common/wait_until.h"
#include "transport/iocp/iocp_scheduler.h"
#include "transport/tcp/tcp_server.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// What Initialize makes, counted in the process: the port's descriptors and every thread, for
// the default settings, settings of its own and settings past the bound.
TEST(IOCPEngineShape, InitializeMakesWhatTheShapeSays) {
  const struct {
    Integer IOCPThreads, WorkOpThreads;
  } cases[] = {{0, 0}, {3, 5}, {100, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.IOCPThreads) + " " + std::to_string(c.WorkOpThreads));
    const TvrnIOCPEngineShape shape = TvrnNet_IOCP_Engine::Shape(c.IOCPThreads, c.WorkOpThreads);
    const int descriptors = OpenDescriptors();
    const int threads = ProcessThreads();
    TOwned<TvrnNet_IOCP_Engine> engine = MakeOwned<TvrnNet_IOCP_Engine>(nullptr);
    engine->SetIOCPThreads(c.IOCPThreads);
    engine->SetWorkOpThreads(c.WorkOpThreads);
    engine->Initialize();
    EXPECT_EQ(shape.EngineThreads, engine->IOCPThreads());
    EXPECT_EQ(shape.Workers, engine->WorkOpThreads());
    EXPECT_EQ(OpenDescriptorsSettlingAt(descriptors + shape.Descriptors) - descriptors, shape.Descriptors);
    EXPECT_EQ(ProcessThreads() - threads, shape.Threads());
    engine.reset();
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= threads; }));
    EXPECT_EQ(OpenDescriptorsSettlingAt(descriptors), descriptors);
  }
}

// A server on the completion port whose engine cannot have its port (the process is at its
// open-file limit) fails to start with the engine's error: it neither listens nor keeps anything
// of the engine. It used to start, make the engine at its first accept, fail there, and leave
// every connection it accepted unserved.
TEST(IOCPServerLimits, AServerWhoseEngineCannotBeMadeDoesNotStart) {
#if defined(VRN_ASAN)
  // UBSan checks objects through a pipe of its own, which a process out of descriptors cannot
  // open: it would report every such check made meanwhile.
  GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
  TIdStack::IncUsage();
  {
    TOwned<TIdTCPServer> server = MakeOwned<TIdTCPServer>(nullptr);
    TOwned<TvrnIdSchedulerOfIOCP> scheduler = MakeOwned<TvrnIdSchedulerOfIOCP>(nullptr);
    TOwned<TvrnIdServerIOHandlerIOCP> handler = MakeOwned<TvrnIdServerIOHandlerIOCP>(nullptr);
    server->SetScheduler(scheduler.get());
    server->SetIOHandler(handler.get());
    TIdSocketHandle* binding = server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    server->OnExecute = [](TIdContext*) {};
    const int descriptors = OpenDescriptors();
    const int threads = ProcessThreads();
    {
      // Room for the listening socket, none for the port's epoll sets.
      TLoweredLimit files(RLIMIT_NOFILE, OpenFileLimitLeaving(2));
      ASSERT_TRUE(files.Ok());
      try {
        server->SetActive(true);
        ADD_FAILURE() << "the server started";
      } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(EMFILE)) << e.Message();
      }
    }
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(handler->Engine(), nullptr);
    EXPECT_EQ(binding->Handle(), Id_INVALID_SOCKET);
    EXPECT_EQ(OpenDescriptorsSettlingAt(descriptors), descriptors);
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= threads; }));
    // With the limit back the same server starts, its engine made before it listens.
    server->SetActive(true);
    EXPECT_NE(handler->Engine(), nullptr);
    server->SetActive(false);
  }
  TIdStack::DecUsage();
}

// An engine that gets some of its threads and not the rest (the address space left holds a few
// thread stacks) fails to initialise with the thread's error and leaves none of them running and
// none of its descriptors open; the workers made before used to run on for good.
TEST(IOCPEngineLimits, AnEngineShortOfThreadsLeavesNoneRunning) {
#if defined(VRN_ASAN) || defined(VRN_TSAN)
  GTEST_SKIP() << "a sanitizer's reservations are more address space than any limit here";
#else
  const int descriptors = OpenDescriptors();
  const int threads = ProcessThreads();
  TOwned<TvrnNet_IOCP_Engine> engine = MakeOwned<TvrnNet_IOCP_Engine>(nullptr);
  engine->SetIOCPThreads(64);
  engine->SetWorkOpThreads(64);
  bool raised = false;
  std::string message;
  {
    // Room for a dozen 1 MiB stacks more: with those the C library keeps from threads that
    // ended (up to 40 MiB of them), far fewer than the engine's 129 threads.
    TLoweredLimit space(RLIMIT_AS, static_cast<uint64_t>(ProcessStatusValue("VmSize") + 12 * 1024) * 1024);
    ASSERT_TRUE(space.Ok());
    try {
      engine->Initialize();
    } catch (const EThread& e) {
      raised = true;
      message = e.Message();
    } catch (...) {
      message = "another exception";
    }
  }
  ASSERT_TRUE(raised) << message;
  EXPECT_EQ(message.rfind("Thread creation error: ", 0), 0u) << message;
  EXPECT_EQ(engine->Port(), nullptr);
  EXPECT_EQ(engine->WorkOpPool(), nullptr);
  EXPECT_EQ(engine->EngineThreadCount(), 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= threads; })) << ProcessThreads() << " " << threads;
  EXPECT_EQ(OpenDescriptorsSettlingAt(descriptors), descriptors);
  // The same engine initialises once it can.
  engine->Initialize();
  EXPECT_EQ(engine->EngineThreadCount(), 64);
#endif
}

}  // namespace
