// The request engine's receive loop under a pool that is busy: it takes no more new requests
// than the pool has threads, so the rest wait in the listener's bounded queue and those beyond
// its 1,000 are refused there with 503, instead of piling up on the completion port.
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

TEST(HttpApiEngineBackPressure, ABusyPoolLeavesRequestsInTheBoundedQueue) {
  constexpr int cQueued = 1000;  // what the listener's queue holds
  constexpr int cBeyond = 10;
  constexpr int cClients = 1 + cQueued + cBeyond;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(2 * cClients + 256))
    GTEST_SKIP() << "the open-file limit (" << files.rlim_cur << ") cannot hold " << cClients << " connections";

  TEngineFixture f(1);
  std::atomic<bool> release{false};
  std::atomic<int> answered{0};
  f.Engine->OnConnect = [&](TObject*, TvrnHTTPAPIContext& aContext) {
    // The first request holds the pool's one thread until the test lets it go.
    if (answered.fetch_add(1) == 0) WaitUntil([&] { return release.load(); }, 120000);
    AnswerRequest(aContext, 200, "ok");
  };
  f.Start();
  std::vector<std::unique_ptr<TRawClient>> clients;
  clients.push_back(std::make_unique<TRawClient>(f.Number));
  ASSERT_TRUE(clients.back()->Send(GetRequest("/first")));
  ASSERT_TRUE(WaitUntil([&] { return answered.load() == 1; }, 10000));
  for (int i = 1; i < cClients; ++i) {
    clients.push_back(std::make_unique<TRawClient>(f.Number));
    ASSERT_TRUE(clients.back()->Connected) << i;
    ASSERT_TRUE(clients.back()->Send(GetRequest("/" + std::to_string(i))));
  }
  // Those beyond the queue's room are refused at once; the others wait there.
  auto refused = [&] {
    int n = 0;
    for (auto& c : clients)
      if (WaitForPeerClose(c->Fd(), 0)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitWhileMoving([&] { return refused() >= cBeyond; }, [&] { return int64_t(refused()); }));
  EXPECT_LE(f.Engine->ContextCount(), 1);
  EXPECT_EQ(answered.load(), 1);

  // The pool frees: every waiting request is served, none of them refused.
  release = true;
  int ok = 0, unavailable = 0;
  for (auto& c : clients) {
    const std::string reply = c->ReadToClose(30000);
    if (reply.compare(0, 12, "HTTP/1.1 200") == 0) ++ok;
    else if (reply.compare(0, 12, "HTTP/1.1 503") == 0) ++unavailable;
  }
  EXPECT_EQ(ok, 1 + cQueued);
  EXPECT_EQ(unavailable, cBeyond);
  EXPECT_EQ(answered.load(), 1 + cQueued);
}

}  // namespace
