// The HTTP Server API engine against the process's limits: it makes exactly what its Shape says
// (so that a check of a run's limits can count on it), and a server whose listener or pool cannot
// be made does not start.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/loopback_ports.h"
#include "common/lowered_limit.h"
#include "common/process_status.h"
#include "common/wait_until.h"
#include "httpapi/http_api_engine.h"
#include "httpapi/ws_server_httpapi.h"

namespace vrn::test {
namespace {

// What creation makes, counted in the process: the pool's threads and port, the receive thread,
// and the listener's I/O threads and their descriptors when no engine runs them already.
TEST(HTTPAPIEngineShape, CreationMakesWhatTheShapeSays) {
  for (const Integer threads : {0, 5, 100}) {
    SCOPED_TRACE(threads);
    const TvrnHTTPServerAPIShape shape = TvrnHTTPServerAPI::Shape(threads);
    const bool listening = HttpApiIoThreadCount() > 0;
    const int descriptorsBefore = OpenDescriptors();
    const int threadsBefore = ProcessThreads();
    TOwned<TvrnHTTPServerAPI> engine(Make<TvrnHTTPServerAPI>(false, threads));
    EXPECT_EQ(engine->FThreadPool->ThreadCount(), shape.PoolThreads);
    const int made = shape.PoolDescriptors + (listening ? 0 : shape.ListenerDescriptors);
    EXPECT_EQ(OpenDescriptorsSettlingAt(descriptorsBefore + made) - descriptorsBefore, made);
    EXPECT_EQ(ProcessThreads() - threadsBefore,
              shape.PoolThreads + shape.ReceiveThreads + (listening ? 0 : shape.ListenerThreads));
    engine.reset();
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= threadsBefore; }));
    EXPECT_EQ(OpenDescriptorsSettlingAt(descriptorsBefore), descriptorsBefore);
  }
}

// A server whose engine cannot have its descriptors (the process is at its open-file limit)
// fails to start with the cause, neither listening nor saying it started: for want of the
// listener's I/O threads' epoll sets (the listener's own code), and for want of the pool's port
// (the system's error). The server used to start with a pool of no threads, so that every
// request waited for ever, or with a listener whose loops had no epoll set.
TEST(HTTPAPIServerLimits, AServerWhoseEngineCannotBeMadeDoesNotStart) {
#if defined(VRN_ASAN)
  // UBSan checks objects through a pipe of its own, which a process out of descriptors cannot
  // open: it would report every such check made meanwhile.
  GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
  const THttpApiIoShape listener = HttpApiIoShape();
  const struct {
    const char* Name;
    // Descriptors the engine may open.
    int Room;
    bool ListenerFails;
  } cases[] = {{"listener", listener.Descriptors - 1, true}, {"pool", listener.Descriptors + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The listener's threads run while another server of the process runs.
    if (HttpApiIoThreadCount() > 0) GTEST_SKIP() << "the listener runs already";
    const int port = FreePort();
    TOwned<TvrnWebSocketServer_HTTPAPI> server(Make<TvrnWebSocketServer_HTTPAPI>(nullptr));
    server->SetHost("127.0.0.1");
    server->SetPort(port);
    std::atomic<int> startups{0};
    server->OnStartup = [&](TObject*) { ++startups; };
    const int descriptors = OpenDescriptors();
    const int threads = ProcessThreads();
    {
      TLoweredLimit files(RLIMIT_NOFILE, OpenFileLimitLeaving(c.Room));
      ASSERT_TRUE(files.Ok());
      try {
        server->SetActive(true);
        ADD_FAILURE() << "the server started";
      } catch (const EOSError& e) {
        EXPECT_FALSE(c.ListenerFails) << e.Message();
        EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(EMFILE)) << e.Message();
      } catch (const TvrnWSException& e) {
        EXPECT_TRUE(c.ListenerFails) << e.Message();
        EXPECT_EQ(e.Message(), Win32ErrorMessage(ERROR_TOO_MANY_OPEN_FILES));
      }
    }
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(startups, 0);
    EXPECT_FALSE(Listening(port));
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= threads; }));
    EXPECT_EQ(OpenDescriptorsSettlingAt(descriptors), descriptors);
    EXPECT_EQ(HttpApiIoThreadCount(), 0);
    // With the limit back it starts.
    server->SetActive(true);
    EXPECT_TRUE(WaitUntil([&] { return startups == 1; }));
    EXPECT_TRUE(Listening(port));
    server->SetActive(false);
  }
}

}  // namespace
}  // namespace vrn::test
