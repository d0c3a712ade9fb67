/*
 * Tests the connection base through a stub with no transport: its identifier, its end-of-frame
 * bytes, its release by a component and its numbered locks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/connection_base.h"

using namespace vrn;

namespace {

class TTestConnection : public TvrnTCPConnection {
 public:
  bool Active() override { return true; }
};

}  // namespace

TEST(ConnectionBase, GuidIsFixedUpperHexAndDiffersBetweenConnections) {
  auto a = MakeShared<TTestConnection>();
  auto b = MakeShared<TTestConnection>();
  std::string g = a->Guid();
  EXPECT_EQ(g.size(), 32u);
  EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(a->Guid(), g);
  EXPECT_NE(b->Guid(), g);
  EXPECT_EQ(GuidOf(a.get()), g);
  EXPECT_EQ(GuidOf(nullptr), "");
}

TEST(ConnectionBase, TCPEndOfFrameMarker) {
  auto c = MakeShared<TTestConnection>();
  c->AddTCPEndOfFrame(13);
  c->AddTCPEndOfFrame(10);
  // Bytes are kept in call order: 13 then 10 gives 0D 0A.
  EXPECT_EQ(c->TCPEndOfFrame, (TIdBytes{0x0D, 0x0A}));
  c->ClearTCPEndOfFrame();
  EXPECT_TRUE(c->TCPEndOfFrame.empty());
}

// The component lets go of the connection; another holder keeps a live object that says so.
TEST(ConnectionBase, FreeConnectionMarksTheConnectionFreed) {
  TvrnSocketComponent_Base component;
  auto c = MakeShared<TTestConnection>();
  std::weak_ptr<TTestConnection> watch = c;
  component.FreeConnection(c);
  EXPECT_TRUE(c->Freed());
  // This drops the test's only owning pointer, so the weak pointer expires only if the component
  // kept no reference of its own.
  c.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ConnectionBase, IndexedLocksAreSeparateAndReentrant) {
  auto c = MakeShared<TTestConnection>();
  c->EnterCS(0);
  c->EnterCS(0);
  std::atomic<bool> got{false};
  std::thread t([&] {
    // The main thread still holds index 0, so if both indexes shared one lock this would block and
    // the join below would hang.
    c->EnterCS(1);  // another index is free
    got = true;
    c->LeaveCS(1);
  });
  t.join();
  EXPECT_TRUE(got);
  // One leave for each of the two enters above.
  c->LeaveCS(0);
  c->LeaveCS(0);
  EXPECT_THROW(c->EnterCS(6), EAssertionFailed);
}
