// Drained closes over loopback: what was sent last reaches a peer that is still sending (where
// a plain close resets the connection and throws the unsent part away), the peer's own end
// releases the socket, a peer that never stops is let go within the drain's bounds, and a
// close that must wake a waiting call stays the plain one.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait_until.h"
#include "transport/loopback_fixture.h"
#include "transport/raw_peer.h"
#include "transport/socket/socket_drain.h"
#include "transport/socket/socket_handle.h"

using namespace vrn;

namespace {

using vrn::test::BoundHandle;
using vrn::test::THandle;
using vrn::test::TRawPeer;

struct SocketDrainTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    Listener = BoundHandle();
  }
  void TearDown() override {
    Listener.reset();
    TIdStack::DecUsage();
  }
  // A peer with a small receive buffer, connected, and the server's side of it.
  void Connect(TRawPeer& APeer, THandle& VServer) {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(APeer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_TRUE(APeer.Connect(Listener->Port()));
    VServer.reset(Make<TIdSocketHandle>(nullptr));
    ASSERT_TRUE(VServer->Accept(Listener->Handle()));
  }
  static size_t Held() { return TIdSocketDrain::Instance().Count(); }

  THandle Listener;
};

// The server sends more than the peer's full receive buffer holds and closes while the peer's
// bytes wait unread, and the peer sends more after the close: drained, all of it arrives and
// then the end; plain, the reset that the bytes coming after the close cause throws the unsent
// rest away (what waited unread at the close is dropped before it, and makes no reset).
TEST_F(SocketDrainTest, WhatWasSentLastReachesAPeerThatIsStillSending) {
  struct TRow {
    const char* Name;
    bool Drained;
  } rows[] = {{"drained", true}, {"plain", false}};
  const std::string sent(256 * 1024, 'r');
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TRawPeer peer;
    THandle server;
    Connect(peer, server);
    ASSERT_TRUE(peer.Send(std::string(64 * 1024, 'p')));
    TIdBytes out(sent.begin(), sent.end());
    ASSERT_EQ(server->Send(out), static_cast<Integer>(out.size()));
    server->SetDrainOnClose(row.Drained);
    server->CloseSocket();
    EXPECT_FALSE(server->HandleAllocated());
    ASSERT_TRUE(peer.Send(std::string(4 * 1024, 'q')));
    if (!row.Drained) {
      EXPECT_EQ(Held(), 0u);
    }
    const std::string got = peer.Receive(sent.size() + 1, 10000);
    if (row.Drained) {
      EXPECT_EQ(got, sent);
      EXPECT_TRUE(peer.WaitClosed(10000));
    } else {
      EXPECT_LT(got.size(), sent.size());
    }
    // The peer's end releases a drained socket.
    peer.Close();
    EXPECT_TRUE(vrn::test::WaitUntil([] { return Held() == 0; }, 10000));
  }
}

// A peer that goes on sending is let go all the same: one that trickles when the drain's time
// is up, one that floods when it has sent the drain's bytes. Either finds its sends refused.
TEST_F(SocketDrainTest, APeerThatNeverStopsIsLetGoWithinTheBounds) {
  struct TRow {
    const char* Name;
    size_t Chunk;
    bool Paced;
  } rows[] = {{"a trickle", 16, true}, {"a flood", 256 * 1024, false}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TRawPeer peer;
    THandle server;
    Connect(peer, server);
    std::atomic<bool> stop{false};
    std::atomic<bool> refused{false};
    std::thread sender([&] {
      const std::string chunk(row.Chunk, 'f');
      while (!stop.load()) {
        if (!peer.Send(chunk)) {
          refused = true;
          return;
        }
        if (row.Paced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    server->SetDrainOnClose(true);
    server->CloseSocket();
    EXPECT_TRUE(vrn::test::WaitUntil([] { return Held() == 0; }, 10000 * vrn::test::cSlowBuildFactor));
    EXPECT_TRUE(vrn::test::WaitUntil([&] { return refused.load(); }, 10000 * vrn::test::cSlowBuildFactor));
    stop = true;
    // A sender stuck on a full socket is woken by its end.
    ::shutdown(peer.Fd(), SHUT_RDWR);
    sender.join();
  }
}

// A call waiting on the socket must be woken by the close, which a drained close would not do:
// the close stays the plain one, and nothing is held.
TEST_F(SocketDrainTest, ACloseThatMustWakeAWaitingCallStaysPlain) {
  TRawPeer peer;
  THandle server;
  Connect(peer, server);
  std::atomic<bool> returned{false};
  std::atomic<long> tid{0};
  std::thread reader([&] {
    tid = vrn::test::CurrentTid();
    TIdBytes buffer(16);
    try {
      server->ReceiveWithin(buffer, 20000);
    } catch (const std::exception&) {
      // Woken either way.
    }
    returned = true;
  });
  ASSERT_TRUE(vrn::test::WaitUntil([&] { return tid.load() != 0; }));
  ASSERT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::SocketWaits()));
  server->SetDrainOnClose(true);
  server->CloseSocket();
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return returned.load(); }, 10000));
  reader.join();
  EXPECT_EQ(Held(), 0u);
  EXPECT_TRUE(peer.WaitClosed(10000));
}

}  // namespace
