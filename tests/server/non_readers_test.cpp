// Many peers at once that write to an echo server and read nothing: each connection ends when
// one write has waited out the write time-out. A write that waited that long and then still went
// out (the peer's socket made a little room) gave the next write a whole time-out of its own, and
// held the connection about twice as long.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

constexpr Integer kNonReadersWriteTimeOut = 1500;
constexpr int kNonReaders = 12;

// Writes of the echo that took long, by how they ended: failed ones that took half the write
// time-out or more, successful ones that took the whole of it or more.
struct TLongWrites {
  std::mutex Lock;
  int Succeeded = 0;
  int Failed = 0;
};

}  // namespace

TEST(ServerNonReaders, ManyPeersThatReadNothingAllEndWithinTheWriteTimeOut) {
  // The completion port's writes do not wait on the socket.
  if (CompletionPortRun()) GTEST_SKIP();
  TServerFixture f;
  f.Server->Options()->WriteTimeOut = kNonReadersWriteTimeOut;
  TLongWrites writes;
  f.Server->OnBinary = [&](TvrnWSConnection* c, TMemoryStream& d) {
    const uint64_t began = GetTickCount64();
    bool ok = false;
    try {
      c->WriteData(&d);
      ok = true;
    } catch (...) {
      if (GetTickCount64() - began >= kNonReadersWriteTimeOut / 2) {
        std::lock_guard<std::mutex> g(writes.Lock);
        ++writes.Failed;
      }
      throw;
    }
    // The fault's writes waited the whole time-out in one send and went on; a sound write that
    // got room late still ends before its time-out, by a scheduling slip at most.
    if (ok && GetTickCount64() - began >= kNonReadersWriteTimeOut) {
      std::lock_guard<std::mutex> g(writes.Lock);
      ++writes.Succeeded;
    }
  };
  f.Start();
  const std::string frame = ClientFrame(2, std::string(size_t(1) << 20, 'n'));
  std::atomic<int> upgraded{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kNonReaders; ++i)
    peers.emplace_back([&] {
      TRawPeer peer;
      if (f.Upgrade(peer).find(" 101 ") == std::string::npos) return;
      ++upgraded;
      // As fast as the server takes them, until it lets the connection go.
      const uint64_t start = GetTickCount64();
      while (GetTickCount64() - start < uint64_t(20 * kNonReadersWriteTimeOut) && peer.Send(frame)) {
      }
    });
  for (std::thread& t : peers) t.join();
  EXPECT_EQ(upgraded.load(), kNonReaders);
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
  std::lock_guard<std::mutex> g(writes.Lock);
  // Each connection's first write that waits out the time-out is its last.
  EXPECT_EQ(writes.Succeeded, 0);
  EXPECT_GE(writes.Failed, 1);
}
