// What an ended connection holds: rounds of connections that each echo a 1 MiB message leave
// the heap near where it was once they have ended (their messages are given back at the end,
// not when the parked list is next emptied), and the parked list is emptied at the next tick.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/process_status.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

TEST(EndedConnections, RoundsOfLargeEchoesLeaveTheHeapNearItsBaseline) {
  // 50 connections a round: a connection that kept either of its 1 MiB buffers would leave
  // three times the bound behind.
  constexpr int cRounds = 2, cPeers = 10, cPerPeer = 5;
  constexpr size_t cMessage = size_t(1) << 20;
  TServerFixture f;
  f.Server->Optimizations()->ConnectionsFree()->Interval = 1;
  // A machine busy with many megabytes (and the sanitizers) may be slow to answer an upgrade.
  f.Server->RequestTimeOut = 60000;
  f.Start();
  const std::string text(cMessage, 't');
  const std::string frames[2] = {ClientFrame(1, text), ClientFrame(2, std::string(cMessage, '\xb0'))};
  const size_t baseline = HeapInUse();
  for (int round = 0; round < cRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> echoed{0};
    std::vector<std::thread> peers;
    for (int p = 0; p < cPeers; ++p)
      peers.emplace_back([&, p] {
        for (int i = 0; i < cPerPeer; ++i) {
          TRawPeer peer;
          if (!peer.Connect(f.Port) || !peer.Send(UpgradeRequest()) ||
              TServerFixture::ReadHead(peer, 60000).find(" 101 ") == std::string::npos ||
              !peer.Send(frames[(p + i) % 2]))
            continue;
          uint8_t op = 0;
          std::string got;
          if (ReadServerFrame(peer, op, got, 60000) && got.size() == cMessage) ++echoed;
        }
      });
    for (std::thread& peer : peers) peer.join();
    EXPECT_EQ(echoed.load(), cPeers * cPerPeer);
    ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 20000));
    // A round left every connection parked (the tick may have come meanwhile) with its 1 MiB
    // twice over (the message read and the message kept as the last one) given back.
    const size_t heap = HeapInUse();
    EXPECT_LT(heap, baseline + cMessage * 16) << heap << " bytes in use after round " << round << ", " << baseline
                                              << " before the first";
  }
  // The next tick lets go of every connection parked since the previous one.
  EXPECT_TRUE(WaitUntil([&] { return f.Server->ParkedCount() == 0; }, 10000));
}

}  // namespace
