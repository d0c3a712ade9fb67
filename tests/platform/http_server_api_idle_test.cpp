// Thousands of upgraded connections on the HTTP listener's fixed I/O threads: 5,000 idle
// streams, each with a receive waiting on the completion port as the server keeps one, while
// another connection echoes through the same port. Prints what the idle ones cost.
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_status.h"
#include "platform/http_server_api_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {


// Takes completions from the port while any come within a moment; how many were taken.
int TakeWhileComing(HANDLE APort, int& VFailed, int& VDone) {
  int taken = 0;
  for (;;) {
    TCompletion c = TakeCompletion(APort, 50);
    if (!c.Overlapped) return taken;
    ++taken;
    if (c.Ok) ++VDone;
    else ++VFailed;
  }
}

TEST(HttpServerApiIdle, FiveThousandIdleStreamsWhileAnotherEchoes) {
  constexpr int cIdle = 5000;
  constexpr int cAhead = 500;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of every connection are in this process.
  if (files.rlim_cur < static_cast<rlim_t>(2 * cIdle + 256))
    GTEST_SKIP() << "the open-file limit (" << files.rlim_cur << ") cannot hold " << cIdle << " loopback connections";

  // The streams' records outlive the queue: closing it completes what still waits on them.
  std::vector<TUpgradedStream> streams(cIdle + 1);
  THttpApiServer server;
  const int ioThreads = HttpApiIoThreadCount();
  ASSERT_GT(ioThreads, 0);
  const int64_t memoryBefore = ResidentKiB();

  // The server's receive thread: every request becomes an upgraded stream with a receive waiting.
  std::atomic<int> upgraded{0};
  std::thread receiver([&] {
    TReceived got;
    for (TUpgradedStream& stream : streams) {
      const uint32_t result =
          Api().HttpReceiveHttpRequest(server.Queue, HTTP_NULL_ID, 0, got.Request(),
                                       static_cast<uint32_t>(got.Buffer.size() * 8), &got.Bytes, nullptr);
      if (result != 0) return;
      AnswerUpgrade(server, *got.Request(), stream);
      upgraded.fetch_add(1);
    }
  });
  struct TJoin {
    THttpApiServer& Server;
    std::thread& Thread;
    ~TJoin() {
      // A receive still waiting ends with the queue.
      if (Thread.joinable()) {
        CloseHandle(Server.Queue);
        Server.Queue = nullptr;
        Thread.join();
      }
    }
  } join{server, receiver};

  const int threadsBefore = ProcessThreads();
  std::vector<std::unique_ptr<TRawClient>> clients;
  clients.reserve(cIdle);
  for (int i = 0; i < cIdle; ++i) {
    // The listener's queue holds 1,000 requests nobody has taken and answers 503 beyond: on a
    // loaded machine the receiving thread can fall that far behind the connecting one, so no
    // more than half of that is sent ahead of it.
    if (i - upgraded.load() >= cAhead) {
      ASSERT_TRUE(WaitWhileMoving([&] { return i - upgraded.load() < cAhead; },
                                  [&] { return int64_t(upgraded.load()); }))
          << i;
    }
    clients.push_back(std::make_unique<TRawClient>(server.Number));
    ASSERT_TRUE(clients.back()->Connected) << i;
    ASSERT_TRUE(clients.back()->Send(kUpgradeRequest));
  }
  ASSERT_TRUE(WaitWhileMoving([&] { return upgraded.load() == cIdle; }, [&] { return int64_t(upgraded.load()); }));
  for (auto& c : clients) c->ReadHead();
  EXPECT_EQ(HttpApiConnectionCount(), cIdle);
  // No thread per connection: the layer's threads are the ones it started with.
  EXPECT_EQ(HttpApiIoThreadCount(), ioThreads);
  EXPECT_EQ(ProcessThreads(), threadsBefore);
  const int64_t memoryIdle = ResidentKiB();

  // Another connection is served meanwhile: ten round trips through the port.
  TRawClient echo(server.Number);
  ASSERT_TRUE(echo.Send(kUpgradeRequest));
  receiver.join();
  ASSERT_EQ(upgraded.load(), cIdle + 1);
  TUpgradedStream& stream = streams.back();
  echo.ReadHead();
  for (int round = 0; round < 10; ++round) {
    echo.Data.clear();
    const std::string text = "round " + std::to_string(round);
    ASSERT_TRUE(echo.Send(text));
    TCompletion c = TakeCompletion(server.Port);
    ASSERT_TRUE(c.Ok);
    ASSERT_EQ(c.Overlapped, &stream.Receive);
    ASSERT_EQ(server.SendEntity(stream.Request, std::string(stream.Buffer, c.Bytes), HTTP_SEND_RESPONSE_FLAG_MORE_DATA),
              0u);
    ASSERT_EQ(Api().HttpReceiveRequestEntityBody(server.Queue, stream.Request, 0, stream.Buffer, sizeof stream.Buffer,
                                                 nullptr, &stream.Receive),
              ERROR_IO_PENDING);
    EXPECT_EQ(echo.ReadUntil([&](const std::string& s) { return s.size() >= text.size(); }), text);
  }
  std::printf("[   INFO   ] %d idle upgraded connections on %d I/O threads (%d in the process): %lld KiB resident for them (%lld "
              "bytes each, both ends and the test's records included)\n",
              cIdle, ioThreads, threadsBefore, static_cast<long long>(memoryIdle - memoryBefore),
              static_cast<long long>((memoryIdle - memoryBefore) * 1024 / cIdle));

  // They all go: every receive fails and every disconnect wait completes.
  clients.clear();
  int failed = 0, disconnected = 0;
  ASSERT_TRUE(WaitWhileMoving([&] { return failed == cIdle && disconnected == cIdle; },
                              [&] {
                                TakeWhileComing(server.Port, failed, disconnected);
                                return int64_t(failed) + disconnected;
                              }));
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 1; }, 20000));
}

}  // namespace
