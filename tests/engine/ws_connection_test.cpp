/*
 * Exercises a WebSocket connection without a transport: a subclass records the writes and pings
 * that would otherwise be framed, so a test can tell a message sent at once from one held in a
 * queue level. The queue tests pick a level per message kind, write, then compare the recorded
 * vectors with the locked queue lists. The others cover channel subscriptions and the calls that
 * wait for an answer, with extra threads acting as the peer or as rival subscribers.
 */
#include <gtest/gtest.h>

#include "common/wait_until.h"

#include <atomic>
#include <thread>
#include <vector>

#include "engine/ws_connection.h"

using namespace vrn;

namespace {

// Records the unqueued writes and pings instead of framing them.
class TRecordingConnection : public TvrnWSConnection {
 public:
  std::string URL() override { return "/"; }
  bool Active() override { return true; }
  void DoWriteData(const std::string& aText, Integer, TwsStreaming) override {
    Texts.push_back(aText);
    ++TextCount;
  }
  void DoWriteData(TStream* aStream, Integer, TwsStreaming) override { Streams.push_back(aStream->Size()); }
  void SendPing(const std::string& aText) override { Pings.push_back(aText); }
  std::vector<std::string> Texts;
  // Raised after the push and atomic, so another thread can wait for a write without reading
  // Texts, which has no lock.
  std::atomic<int> TextCount{0};
  std::vector<Int64> Streams;
  std::vector<std::string> Pings;
};

int Count(TvrnQueueList* aList) { return TvrnQueueList::TLocked(*aList).Count(); }

// The lock ends on return, so use the pointer only while the item stays queued.
TvrnQueueObject* Item(TvrnQueueList* aList, int aIndex) { return TvrnQueueList::TLocked(*aList)->Items(aIndex); }

}  // namespace

TEST(WSConnection, QueuedWritesWaitInTheNamedLevel) {
  auto c = MakeShared<TRecordingConnection>();
  // A different level for each kind makes a message in the wrong queue show up in the counts.
  c->QueueOptions()->Text()->Level = qmLevel1;
  c->QueueOptions()->Binary()->Level = qmLevel2;
  c->QueueOptions()->Ping()->Level = qmLevel0;
  c->WriteData("hello", 0, stmNone);
  TStringStream data("abc");
  c->WriteData(&data, 2, stmFirst);
  c->Ping("p");
  EXPECT_TRUE(c->Texts.empty());
  EXPECT_TRUE(c->Streams.empty());
  EXPECT_TRUE(c->Pings.empty());
  ASSERT_EQ(Count(c->QueueLevel(1)), 1);
  EXPECT_EQ(Item(c->QueueLevel(1), 0)->Text, "hello");
  EXPECT_EQ(Item(c->QueueLevel(1), 0)->OpCode, opText);
  ASSERT_EQ(Count(c->QueueLevel(2)), 1);
  TvrnQueueObject* bin = Item(c->QueueLevel(2), 0);
  EXPECT_EQ(bin->OpCode, opBinary);
  // Size holds the fragment size given to WriteData, not the data length, which is 3.
  EXPECT_EQ(bin->Size, 2);
  EXPECT_EQ(bin->Streaming, stmFirst);
  EXPECT_NE(bin->Stream(), &data);  // its own copy
  EXPECT_EQ(bin->Stream()->Size(), 3);
  ASSERT_EQ(Count(c->QueueLevel(0)), 1);
  EXPECT_EQ(Item(c->QueueLevel(0), 0)->OpCode, opPing);
  EXPECT_EQ(Item(c->QueueLevel(0), 0)->Text, "p");

  c->QueueOptions()->Text()->Level = qmNone;
  // With qmNone the write goes out before the call returns, while "hello" stays queued and so is
  // absent from Texts.
  c->WriteData("now");
  EXPECT_EQ(c->Texts, std::vector<std::string>{"now"});
}

// Any assignment while the connection is still up discards what waits, even False.
TEST(WSConnection, MarkingDisconnectedDiscardsQueuedMessages) {
  auto c = MakeShared<TRecordingConnection>();
  c->QueueOptions()->Text()->Level = qmLevel0;
  c->WriteData("a");
  c->SetDisconnected(false);
  EXPECT_EQ(Count(c->QueueLevel(0)), 0);
  EXPECT_FALSE(c->Disconnected());
  c->WriteData("b");
  c->Close(4000);
  EXPECT_TRUE(c->Disconnected());
  EXPECT_EQ(Count(c->QueueLevel(0)), 0);
}

TEST(WSConnection, SubscriptionsSplitAtCommasAndIgnoreCase) {
  auto c = MakeShared<TRecordingConnection>();
  std::vector<std::string> added, removed;
  c->OnSubscription = [&](TvrnWSConnection*, const std::string& s) { added.push_back(s); };
  c->OnUnSubscription = [&](TvrnWSConnection*, const std::string& s) { removed.push_back(s); };
  EXPECT_TRUE(c->Subscribed(""));
  c->DoSubscribe("a,b, c");
  // Names are not trimmed: " c" keeps its space, which is why "c" is not found below.
  EXPECT_EQ(added, (std::vector<std::string>{"a", "b", " c"}));
  c->DoSubscribe("A");
  EXPECT_EQ(added.size(), 3u);
  EXPECT_EQ(c->Subscriptions()->Count(), 3);
  // One match in the list is enough: "x" is unknown, but "B" matches "b".
  EXPECT_TRUE(c->Subscribed("x,B"));
  EXPECT_FALSE(c->Subscribed("c"));
  c->DoUnSubscribe("B,zz");
  // The event carries the name as passed, "B" rather than the stored "b"; "zz" was not subscribed
  // and raises none.
  EXPECT_EQ(removed, std::vector<std::string>{"B"});
  EXPECT_FALSE(c->Subscribed("b"));
}

// The test and the add are one step: racing subscribers add a channel once.
TEST(WSConnection, ConcurrentSubscribeAddsOnce) {
  auto c = MakeShared<TRecordingConnection>();
  std::atomic<int> events{0};
  c->OnSubscription = [&](TvrnWSConnection*, const std::string&) { ++events; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each thread goes round the 50 names 4 times, so 800 calls compete for 50 additions.
      for (int i = 0; i < 200; ++i) c->DoSubscribe("ch" + std::to_string(i % 50));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->Subscriptions()->Count(), 50);
  EXPECT_EQ(events.load(), 50);
}

TEST(WSConnection, WriteAndWaitDataReturnsTheReplyOrNothing) {
  auto c = MakeShared<TRecordingConnection>();
  c->SetMsgReceived("stale");
  EXPECT_EQ(c->WriteAndWaitData("q0", 0), "");
  EXPECT_EQ(c->MsgReceived(), "");  // cleared before the write

  std::thread reply([&] {
    // "q0" was write 1, so count 2 means "q1" is out and the old reply already cleared; an answer
    // set earlier would be wiped.
    EXPECT_TRUE(vrn::test::WaitUntil([&] { return c->TextCount >= 2; }));
    c->SetMsgReceived("answer");
  });
  std::string got = c->WriteAndWaitData("q1", 5000);
  reply.join();
  EXPECT_EQ(got, "answer");
  // The earlier "answer" must not be returned again.
  EXPECT_EQ(c->WriteAndWaitData("q2", 30), "");
}

TEST(WSConnection, PingWithoutTimeOutReturnsFalseAtOnce) {
  auto c = MakeShared<TRecordingConnection>();
  EXPECT_FALSE(c->Ping("x", 0));
  // The ping still went out: false only means that no pong was awaited.
  EXPECT_EQ(c->Pings, std::vector<std::string>{"x"});
  // Nothing answers: false after the time-out.
  EXPECT_FALSE(c->Ping("y", 20));
}
