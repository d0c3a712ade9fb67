// The frame writer, close and pings, byte for byte through the in-memory transport.
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "common/wait_until.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "compression_fixtures.h"
#include "memory_connection.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::shared_ptr<TMemoryConnection> Server() {
  auto c = MakeShared<TMemoryConnection>();
  c->Open(true);
  return c;
}

std::shared_ptr<TMemoryConnection> Client() {
  auto c = MakeShared<TMemoryConnection>();
  c->Open(false);
  return c;
}

// One frame read back from written bytes.
struct TFrame {
  Byte B0 = 0;
  bool Masked = false;
  TBytes Key;
  TBytes Payload;  // unmasked
};

std::vector<TFrame> SplitFrames(const TBytes& aWire) {
  std::vector<TFrame> frames;
  size_t i = 0;
  while (i < aWire.size()) {
    TFrame f;
    f.B0 = aWire.at(i++);
    Byte b1 = aWire.at(i++);
    f.Masked = b1 & 0x80;
    UInt64 len = b1 & 0x7F;
    int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (extra) len = 0;
    for (int k = 0; k < extra; ++k) len = (len << 8) | aWire.at(i++);
    if (f.Masked) {
      f.Key.assign(aWire.begin() + i, aWire.begin() + i + 4);
      i += 4;
    }
    f.Payload.assign(aWire.begin() + i, aWire.begin() + i + len);
    i += len;
    if (f.Masked)
      for (size_t k = 0; k < f.Payload.size(); ++k) f.Payload[k] ^= f.Key[k % 4];
    frames.push_back(f);
  }
  return frames;
}

std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

// A server connection that, once told to, holds the first writer that has sent a text frame
// right after the frame, until the test lets it go (where a writer sending several messages
// stands between two of them).
class THeldWriterConnection : public TMemoryConnection {
 public:
  void HoldNextWriter() {
    std::lock_guard<std::mutex> g(FHoldLock);
    FHold = true;
  }
  bool Holding() {
    std::lock_guard<std::mutex> g(FHoldLock);
    return FHeld;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(FHoldLock);
      FHold = false;
    }
    FHoldChanged.notify_all();
  }

 protected:
  void DoLogSendText(TOpcode, const std::string&, bool) override {
    std::unique_lock<std::mutex> g(FHoldLock);
    if (!FHold || FHeld) return;
    FHeld = true;
    FHoldChanged.wait(g, [this] { return !FHold; });
  }

 private:
  std::mutex FHoldLock;
  std::condition_variable FHoldChanged;
  bool FHold = false;
  bool FHeld = false;
};

// The frames of aWire as "opcode:payload".
std::vector<std::string> FrameTexts(const TBytes& aWire) {
  std::vector<std::string> texts;
  for (const TFrame& f : SplitFrames(aWire)) texts.push_back(std::to_string(f.B0 & 0x0F) + ":" + Text(f.Payload));
  return texts;
}

}  // namespace

// RFC 6455 section 5.7 and the length forms of section 5.2.
TEST(FrameWriter, ServerFramesByteForByte) {
  struct TCase {
    const char* Name;
    std::string Payload;
    bool Binary;
    std::string Head;
  };
  const TCase cases[] = {
      {"text Hello", "Hello", false, "81 05"},
      {"empty text", "", false, "81 00"},
      {"125 bytes", std::string(125, 'x'), true, "82 7d"},
      {"126 bytes", std::string(126, 'x'), true, "82 7e 00 7e"},
      {"256 bytes", std::string(256, 'x'), true, "82 7e 01 00"},
      {"65535 bytes", std::string(65535, 'x'), true, "82 7e ff ff"},
      {"65536 bytes", std::string(65536, 'x'), true, "82 7f 00 00 00 00 00 01 00 00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = Server();
    if (c.Binary) {
      TStringStream data(c.Payload);
      s->WriteData(&data);
    } else {
      s->WriteData(c.Payload);
    }
    TBytes expected = Hex(c.Head);
    expected.insert(expected.end(), c.Payload.begin(), c.Payload.end());
    EXPECT_EQ(s->Out().TakeAll(), expected);
  }
}

TEST(FrameWriter, ClientFramesAreMaskedWithFreshKeys) {
  auto c = Client();
  std::set<TBytes> keys;
  for (int i = 0; i < 64; ++i) {
    c->WriteData("Hello");
    TBytes wire = c->Out().TakeAll();
    ASSERT_EQ(wire.size(), 11u);
    EXPECT_EQ(wire[0], 0x81);
    EXPECT_EQ(wire[1], 0x85);
    TBytes key(wire.begin() + 2, wire.begin() + 6);
    for (Byte k : key) EXPECT_LE(k, 0xFE);
    keys.insert(key);
    EXPECT_EQ(Text(SplitFrames(wire)[0].Payload), "Hello");
  }
  EXPECT_GT(keys.size(), 60u);  // drawn at random for every frame
  // The masking helper: the payload XORed with the header's last four bytes.
  EXPECT_EQ(TvrnWSConnection_Base_Net::MaskPayload(Hex("81 85 37 fa 21 3d"), Bytes("Hello")),
            Hex("7f 9f 4d 51 58"));
}

// Each way a payload is copied and masked: the short copies, the masking in whole words, and
// either side of the largest frame built in place.
TEST(FrameWriter, EveryPayloadLengthArrivesIntact) {
  for (bool client : {false, true}) {
    for (size_t size : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 1000, 1005, 1006, 1007, 1008, 1009, 1013, 1500}) {
      SCOPED_TRACE(std::string(client ? "client " : "server ") + std::to_string(size));
      std::string payload(size, '\0');
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
      auto c = client ? Client() : Server();
      c->WriteData(payload);
      const std::vector<TFrame> frames = SplitFrames(c->Out().TakeAll());
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].B0, 0x81);
      EXPECT_EQ(frames[0].Masked, client);
      EXPECT_EQ(Text(frames[0].Payload), payload);
    }
  }
}

TEST(FrameWriter, FragmentationAndStreaming) {
  auto s = Server();
  // A 10-byte text in pieces of 4.
  s->WriteData("0123456789", 4, stmNone);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), ToHex(Hex("01 04 30 31 32 33 00 04 34 35 36 37 80 02 38 39")));
  // The caller streams a message in three calls.
  s->WriteData("Hel", 0, stmFirst);
  s->WriteData("l", 0, stmContinue);
  s->WriteData("o", 0, stmLast);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), ToHex(Hex("01 03 48 65 6c 00 01 6c 80 01 6f")));
  // The last piece of a streamed message, itself cut: continuation frames only.
  s->WriteData("abcde", 2, stmContinueAndLast);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), ToHex(Hex("00 02 61 62 00 02 63 64 80 01 65")));
  // A size not below the length sends one frame.
  s->WriteData("abc", 3, stmNone);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), ToHex(Hex("81 03 61 62 63")));
  TStringStream bin("xyz");
  s->WriteData(&bin, 2, stmNone);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), ToHex(Hex("02 02 78 79 80 01 7a")));
}

TEST(FrameWriter, NothingIsWrittenBeforeTheHandshake) {
  auto s = MakeShared<TMemoryConnection>();
  s->WriteData("Hello");
  TStringStream bin("x");
  s->WriteData(&bin);
  EXPECT_EQ(s->Out().Available(), 0u);
}

TEST(FrameWriter, CloseSendsTheCodeAndLeavesTheTransportOpen) {
  auto s = Server();
  s->Close(4000);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), "88 02 0f a0");
  EXPECT_TRUE(s->Disconnected());
  EXPECT_EQ(s->DisconnectPeerCalls.load(), 0);
  // The owner's later disconnect drops the transport without a second close frame.
  s->Disconnect();
  EXPECT_EQ(s->Out().Available(), 0u);
  EXPECT_EQ(s->DisconnectPeerCalls.load(), 1);
}

// Nothing follows the close frame: a text or binary message written afterwards, at once or
// through a queue, raises for its writer instead of vanishing; a ping then goes nowhere and
// raises nothing.
TEST(FrameWriter, AMessageWrittenAfterTheCloseRaises) {
  auto s = Server();
  s->Close(1000);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), "88 02 03 e8");
  EXPECT_RAISES(s->WriteData("late"), TvrnWSException, RSvrnWriteAfterClose);
  TStringStream bin("late");
  EXPECT_RAISES(s->WriteData(&bin), TvrnWSException, RSvrnWriteAfterClose);
  EXPECT_NO_THROW(s->Ping("p"));
  s->QueueOptions()->Text()->Level = qmLevel0;
  s->QueueOptions()->Ping()->Level = qmLevel0;
  EXPECT_RAISES(s->WriteData("queued"), TvrnWSException, RSvrnWriteAfterClose);
  EXPECT_NO_THROW(s->Ping("queued"));
  EXPECT_TRUE(s->QueueLevel(0)->IsEmpty());
  s->FlushQueues();
  EXPECT_EQ(s->Out().Available(), 0u);
  // A connection a protocol error closed names it to the writer, who may hear of it first.
  auto c = Server();
  c->RaiseDisconnectExceptions = false;
  c->In().Write(Hex("81 ff 80 00 00 00 00 00 00 01"));
  c->Pump();
  EXPECT_EQ(ToHex(c->Out().TakeAll()), "88 02 03 ea");
  EXPECT_RAISES(c->WriteData("late"), TvrnWSException,
                "Error writing message after the connection's close (Invalid payload length).");
}

// A flush under way (a pass of the connection's thread, say) and an application's Close on
// another thread take turns: the close sends what was queued meanwhile only once the flush has
// sent all it took, so each level keeps its order, nothing goes behind the close frame, and the
// close frame comes last. (The old close, run between two of the flush's messages, took t4 and
// b1 out and sent them and its close frame, and t2 and t3 went nowhere.)
TEST(FrameWriter, AFlushAndACloseOnAnotherThreadTakeTurns) {
  auto s = MakeShared<THeldWriterConnection>();
  s->Open(true);
  s->QueueOptions()->Text()->Level = qmLevel0;
  s->QueueOptions()->Binary()->Level = qmLevel1;
  for (const char* t : {"t1", "t2", "t3"}) s->WriteData(t);
  TStringStream bin("b1");
  s->WriteData(&bin);
  s->HoldNextWriter();
  std::thread pass([&] { s->FlushQueues(); });
  ASSERT_TRUE(WaitUntil([&] { return s->Holding(); }));
  // Queued while the pass is between its first and second message.
  s->WriteData("t4");
  std::atomic<long> closer{0};
  std::atomic<bool> closed{false};
  std::thread close([&] {
    closer = static_cast<long>(::syscall(SYS_gettid));
    s->Close(1000);
    closed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return closed || (closer.load() != 0 && IsParked(closer.load(), LockWaits())); }));
  s->Release();
  pass.join();
  close.join();
  EXPECT_EQ(FrameTexts(s->Out().TakeAll()),
            (std::vector<std::string>{"1:t1", "1:t2", "1:t3", "2:b1", "1:t4", std::string("8:\x03\xE8", 4)}));
}

TEST(FrameWriter, DisconnectRunsTheCloseSequence) {
  auto s = Server();
  s->Disconnect(1001);
  EXPECT_EQ(ToHex(s->Out().TakeAll()), "88 02 03 e9");
  EXPECT_EQ(s->DisconnectPeerCalls.load(), 1);

  auto quiet = Server();
  quiet->CleanDisconnect = false;
  quiet->Disconnect();
  EXPECT_EQ(quiet->Out().TakeAll(), TBytes{});
  EXPECT_EQ(quiet->DisconnectPeerCalls.load(), 1);
}

// A reader's protocol error and an application's Disconnect may start the sequence at once.
TEST(FrameWriter, CloseSequenceRunsOnceWhenTwoThreadsStartIt) {
  for (int round = 0; round < 50; ++round) {
    auto s = Server();
    std::atomic<int> ready{0};
    auto run = [&](Integer code) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      s->Disconnect(code);
    };
    std::thread a(run, 1000), b(run, 1001);
    a.join();
    b.join();
    std::vector<TFrame> frames = SplitFrames(s->Out().TakeAll());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].B0, 0x88);
    EXPECT_EQ(s->DisconnectPeerCalls.load(), 1);
  }
}

TEST(FrameWriter, PingsAreRecordedUntilAnswered) {
  auto s = Server();
  s->Ping("Hello");
  EXPECT_EQ(ToHex(s->Out().TakeAll()), "89 05 48 65 6c 6c 6f");
  s->Ping("x");
  auto* pings = s->GetQueuePingList();
  EXPECT_EQ(pings->LockList()->Count(), 2);
  pings->UnlockList();
  EXPECT_GT(s->FirstPing(), 0.0);
  EXPECT_GE(s->LastPing(), s->FirstPing());
  EXPECT_GT(s->LastPingTicks(), 0u);
}

// A control frame may carry at most 125 bytes; a longer one is refused, not sent.
TEST(FrameWriter, OversizedControlPayloadRaises) {
  auto s = Server();
  EXPECT_THROW(s->Ping(std::string(126, 'p')), TvrnWSException);
  EXPECT_THROW(s->DoWriteText(std::string(126, 'p'), opPong, false), TvrnWSException);
  EXPECT_EQ(s->Out().Available(), 0u);
  EXPECT_EQ(TvrnThreadListQueuePings::TLocked(*s->GetQueuePingList()).Count(), 0);
  s->Ping(std::string(125, 'p'));
  EXPECT_EQ(s->Out().Available(), 127u);
}

// A peer that never answers does not make the pending pings pile up: past the cap the oldest
// goes. Pongs that come after all are taken: those of dropped pings as unasked ones.
TEST(FrameWriter, PendingPingsAreCapped) {
  TMemoryLink link;
  const int sent = cvrnMaxPendingPings + 10;
  for (int i = 0; i < sent; ++i) link.Client->Ping("p" + std::to_string(i));
  {
    TvrnThreadListQueuePings::TLocked pings(*link.Client->GetQueuePingList());
    ASSERT_EQ(pings.Count(), cvrnMaxPendingPings);
    EXPECT_EQ(pings[0]->Text, "p10");
    EXPECT_EQ(pings[pings.Count() - 1]->Text, "p" + std::to_string(sent - 1));
  }
  link.Server->Pump();  // answers every ping
  link.Client->Pump();  // reads the pongs
  EXPECT_EQ(TvrnThreadListQueuePings::TLocked(*link.Client->GetQueuePingList()).Count(), 0);
  EXPECT_FALSE(link.Client->Disconnected());
}

TEST(FrameWriter, WriteErrorsAreReportedAsWSExceptions) {
  auto s = Server();
  s->Out().Close();
  EXPECT_RAISES(s->WriteData("Hello"), TvrnWSException, "Error writing message Not Connected..");
  // The lock was released: another thread can still take it.
  std::thread([&] { TvrnConnectionLock lock(*s); }).join();
}

TEST(FrameWriter, OtherTransports) {
  const std::string sseHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-store, max-age=0, "
      "must-revalidate\r\nExpires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  auto sse = MakeShared<TMemoryConnection>();
  sse->Open(true, trpSSE);
  sse->WriteData("hello");
  EXPECT_EQ(Text(sse->Out().TakeAll()), sseHead + "data: hello\r\n");
  sse->DoWriteSSE("retry: 5000");
  EXPECT_EQ(Text(sse->Out().TakeAll()), sseHead + "retry: 5000\r\n");
  sse->Ping("p");
  EXPECT_EQ(Text(sse->Out().TakeAll()), sseHead + "event: Ping\ndata: p\r\n");

  auto tcp = MakeShared<TMemoryConnection>();
  tcp->Open(true, trpTCP);
  tcp->WriteData("raw");
  TStringStream bin("bin");
  tcp->WriteData(&bin);
  EXPECT_EQ(Text(tcp->Out().TakeAll()), "rawbin");
  tcp->Close(1000);  // no frames: the close sequence drops the transport
  EXPECT_EQ(tcp->Out().Available(), 0u);
  EXPECT_EQ(tcp->DisconnectPeerCalls.load(), 1);

  auto hixie = MakeShared<TMemoryConnection>();
  hixie->Open(true, trpHixie76);
  hixie->Specification = spHixie76;
  hixie->WriteData("hi");
  hixie->DoWriteHixie76("", opClose);
  EXPECT_EQ(ToHex(hixie->Out().TakeAll()), "00 68 69 ff ff 00");
}

// Writers of every kind serialise on the connection's lock, so concurrent messages never
// interleave on the wire.
TEST(FrameWriter, ConcurrentWritersNeverInterleave) {
  auto hixie = MakeShared<TMemoryConnection>();
  hixie->Open(true, trpHixie76);
  hixie->Specification = spHixie76;
  auto ws = Server();
  const int perThread = 200;
  std::vector<std::thread> threads;
  for (char c : {'a', 'b', 'c'})
    threads.emplace_back([&, c] {
      std::string text(300, c);
      for (int i = 0; i < perThread; ++i) {
        hixie->WriteData(text);
        ws->WriteData(text, 100, stmNone);
        if (i % 10 == 0) ws->Ping(std::string(1, c));
      }
    });
  for (auto& t : threads) t.join();

  TBytes h = hixie->Out().TakeAll();
  ASSERT_EQ(h.size(), 3u * perThread * 302);
  for (size_t i = 0; i < h.size(); i += 302) {
    ASSERT_EQ(h[i], 0x00);
    ASSERT_EQ(h[i + 301], 0xFF);
    ASSERT_EQ(std::count(h.begin() + i + 1, h.begin() + i + 301, h[i + 1]), 300);
  }
  // Each fragmented message's three frames stay together, pings only between messages.
  std::vector<TFrame> frames = SplitFrames(ws->Out().TakeAll());
  size_t i = 0, messages = 0;
  while (i < frames.size()) {
    if (frames[i].B0 == 0x89) {
      ++i;
      continue;
    }
    ASSERT_EQ(frames[i].B0, 0x01);
    ASSERT_EQ(frames[i + 1].B0, 0x00);
    ASSERT_EQ(frames[i + 2].B0, 0x80);
    Byte c = frames[i].Payload[0];
    for (int k = 0; k < 3; ++k) ASSERT_EQ(frames[i + k].Payload, TBytes(100, c));
    i += 3;
    ++messages;
  }
  EXPECT_EQ(messages, 3u * perThread);
}

// After an error the component reported, the transport goes without a close frame, and the
// close sequence does not run again afterwards.
TEST(FrameWriter, DisconnectOnErrorDropsWithoutCloseFrame) {
  auto s = Server();
  s->DisconnectOnError();
  EXPECT_TRUE(s->Disconnected());
  EXPECT_EQ(s->DisconnectPeerCalls.load(), 1);
  s->Disconnect();
  s->DisconnectOnError();
  EXPECT_EQ(s->DisconnectPeerCalls.load(), 1);
  EXPECT_EQ(s->Out().Available(), 0u);
}

// Dropping the transport waits for the frame being written; what reached the wire is whole
// frames, the close frame last.
TEST(FrameWriter, DisconnectWhileOthersWrite) {
  for (int round = 0; round < 20; ++round) {
    auto s = Server();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
      writers.emplace_back([&] {
        while (!stop) {
          try {
            s->WriteData(std::string(1000, 'w'), 300, stmNone);
          } catch (const TvrnWSException&) {
            // the writes after the close fail: that is what the writers run into
          }
        }
      });
    // The close comes while messages are going out.
    EXPECT_TRUE(vrn::test::WaitUntil([&] { return s->Out().Available() > 0; }));
    s->Disconnect(1001);
    stop = true;
    for (auto& w : writers) w.join();
    std::vector<TFrame> frames = SplitFrames(s->Out().TakeAll());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().B0, 0x88);
    EXPECT_EQ(frames.back().Payload, Hex("03 e9"));
    for (size_t i = 0; i + 1 < frames.size(); i += 4) {
      ASSERT_EQ(frames[i].B0, 0x01);
      ASSERT_EQ(frames[i + 3].B0, 0x80);
    }
  }
}
