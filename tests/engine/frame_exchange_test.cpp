// A server and a client connection joined by an in-memory pipe, each with its own reader
// thread, exchange messages of every kind and size in both directions while pings fly, then
// close.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "compression_fixtures.h"
#include "memory_connection.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The comparison covers the kind as well as the bytes, so a text delivered as binary counts as
// wrong even when its data is intact.
struct TMessage {
  bool Text = false;
  TBytes Data;
  bool operator==(const TMessage&) const = default;
};

// What one side receives.
struct TInbox {
  // The handlers hold a pointer to this inbox and run on the connection's reader thread, so the
  // inbox must outlive that thread.
  void Attach(TMemoryConnection& aConnection) {
    aConnection.OnMessage = [this](TvrnWSConnection*, const std::string& t) {
      Add({true, TBytes(t.begin(), t.end())});
    };
    aConnection.OnBinary = [this](TvrnWSConnection*, TMemoryStream& d) {
      Add({false, TBytes(d.Memory(), d.Memory() + d.Size())});
    };
  }
  // Count goes up only after the message is stored. Exchange waits for the full count and then
  // reads Messages without the lock, which relies on this order.
  void Add(TMessage aMessage) {
    std::lock_guard<std::mutex> g(Lock);
    Messages.push_back(std::move(aMessage));
    ++Count;
  }
  std::mutex Lock;
  std::vector<TMessage> Messages;
  std::atomic<size_t> Count{0};
};

// Builds valid UTF-8 of exactly aSize bytes, the same for the same seed. It stops at the first
// character that would not fit and fills up with dots: for size 1, a drawn emoji of 4 bytes gives
// ".".
TBytes TextOf(size_t aSize, uint32_t aSeed) {
  // Multi-byte characters, so that cut frames split some of them.
  static const std::string pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "z"};
  TBytes out;
  uint32_t x = aSeed;
  while (out.size() < aSize) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short cycle, so the index is taken from
    // higher ones.
    const std::string& p = pieces[(x >> 16) % 6];
    if (out.size() + p.size() > aSize) break;
    out.insert(out.end(), p.begin(), p.end());
  }
  while (out.size() < aSize) out.push_back('.');
  return out;
}

struct TPlan {
  TMessage Message;
  // 0 sends the message unfragmented.
  Integer FragmentSize;
};

std::vector<TPlan> Plan(uint32_t aSeed, size_t aLargest) {
  std::vector<TPlan> plan;
  // The sizes sit on both sides of the points where the length field of a frame changes form: 125
  // and 126, 65535 and 65536.
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 300000, size_t(1) << 20};
  uint32_t seed = aSeed;
  for (size_t size : sizes) {
    for (bool text : {true, false}) {
      TBytes data = text ? TextOf(size, ++seed) : RandomBytes(size, ++seed);
      plan.push_back({{text, data}, 0});
      // Gives three fragments when uncompressed. For 65536 the size is 21846, which leaves 21844
      // for the last one; without the 1 a fourth frame would carry a single byte.
      if (size > 1000) plan.push_back({{text, data}, static_cast<Integer>(size / 3 + 1)});
    }
  }
  if (aLargest) {
    // Exchange turns ValidateUTF8 on, so the bytes of this text message have to be valid UTF-8.
    plan.push_back({{true, CompressibleBytes(aLargest, ++seed)}, 0});
    // At 16 MiB this makes 16 fragments of 1 MiB.
    plan.push_back({{false, RandomBytes(aLargest, ++seed)}, 1 << 20});
  }
  return plan;
}

void Send(TMemoryConnection& aConnection, const TPlan& aPlan) {
  const TMessage& m = aPlan.Message;
  if (m.Text) {
    aConnection.WriteData(std::string(m.Data.begin(), m.Data.end()), aPlan.FragmentSize, stmNone);
  } else {
    TBytesStream s(m.Data);
    aConnection.WriteData(&s, aPlan.FragmentSize, stmNone);
  }
}

int PendingPings(TMemoryConnection& aConnection) {
  // The temporary TLocked lives until the end of the statement, so the count is taken while it
  // still exists.
  return TvrnThreadListQueuePings::TLocked(*aConnection.GetQueuePingList()).Count();
}

void Exchange(TMemoryLink& aLink, size_t aLargest) {
  TInbox atServer, atClient;
  atServer.Attach(*aLink.Server);
  atClient.Attach(*aLink.Client);
  aLink.Server->ValidateUTF8 = true;
  aLink.Client->ValidateUTF8 = true;
  // The handlers and options above have to be in place first, since the reader threads use them
  // from here on.
  aLink.Server->StartReader();
  aLink.Client->StartReader();

  // Different seeds give the two directions different data, so a message that ends up on the wrong
  // side does not match.
  std::vector<TPlan> toServer = Plan(1, aLargest), toClient = Plan(1000, aLargest);
  std::atomic<bool> sending{true};
  std::thread pinger([&] {
    for (int n = 0; sending; ++n) {
      // The pings fall between messages and between the fragments of one, where they must disturb
      // neither. The number makes each text unique, so a pong can be matched to its ping.
      aLink.Client->Ping("c" + std::to_string(n));
      aLink.Server->Ping("s" + std::to_string(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Sends from a thread of its own, so that both directions carry messages at the same time.
  std::thread serverSends([&] {
    for (const TPlan& p : toClient) Send(*aLink.Server, p);
  });
  for (const TPlan& p : toServer) Send(*aLink.Client, p);
  serverSends.join();
  // Cleared only after both senders are done, so the pings last as long as the messages do.
  sending = false;
  pinger.join();

  EXPECT_TRUE(WaitUntil([&] { return atServer.Count == toServer.size() && atClient.Count == toClient.size(); }, 120000));
  // The pongs of thousands of pings come behind the messages: as long as those took, at most.
  EXPECT_TRUE(WaitUntil([&] { return PendingPings(*aLink.Server) == 0 && PendingPings(*aLink.Client) == 0; }, 120000));
  // With a time-out, Ping succeeds only on its own pong, so this shows that both readers still
  // work after all the traffic.
  EXPECT_TRUE(aLink.Server->Ping("sync", 60000));
  // A failed count above does not end the test, so min keeps the index inside the messages that
  // did arrive.
  for (size_t i = 0; i < std::min(toServer.size(), atServer.Messages.size()); ++i)
    ASSERT_TRUE(atServer.Messages[i] == toServer[i].Message) << "message " << i << " to the server";
  for (size_t i = 0; i < std::min(toClient.size(), atClient.Messages.size()); ++i)
    ASSERT_TRUE(atClient.Messages[i] == toClient[i].Message) << "message " << i << " to the client";

  // The client closes with 4000; the server answers 1000 and drops the transport.
  aLink.Client->Close(4000);
  EXPECT_TRUE(WaitUntil([&] { return aLink.Server->Disconnected(); }, 10000));
  // Both reader threads have to end before the checks below look at what they left behind.
  aLink.Server->JoinReader();
  aLink.Client->JoinReader();
  // The server keeps the code its peer sent, not the 1000 it answers with.
  EXPECT_EQ(aLink.Server->CloseCode(), 4000);
  EXPECT_EQ(aLink.Server->DisconnectPeerCalls.load(), 1);
  // The answer still lies in the client's input, unread, because its reader stopped after its own
  // Close. 03 e8 is 1000, and a server's frame has no mask.
  EXPECT_EQ(ToHex(aLink.Client->In().TakeAll()), "88 02 03 e8");
  EXPECT_FALSE(aLink.Server->ReaderError());
  EXPECT_FALSE(aLink.Client->ReaderError());
}

}  // namespace

TEST(FrameExchange, Plain) {
  TMemoryLink link;
  Exchange(link, 16u << 20);
}

TEST(FrameExchange, PerMessageDeflate) {
  TMemoryLink link;
  link.NegotiateCompression(true);
  // Checked first because the exchange would succeed just as well without compression.
  ASSERT_TRUE(link.Server->Extensions()->Compression());
  ASSERT_TRUE(link.Client->Extensions()->Compression());
  Exchange(link, 16u << 20);
}

TEST(FrameExchange, DeflateFrame) {
  TMemoryLink link;
  link.NegotiateCompression(false);
  ASSERT_TRUE(link.Server->Extensions()->PerFrameCompression());
  // 0 leaves the two largest messages out of the plan.
  Exchange(link, 0);
}

// A fragmented message is compressed once and cut; only its first frame carries RSV1, and
// any RFC 7692 peer inflates the joined payloads.
TEST(FrameExchange, FragmentedCompressedMessageOnTheWire) {
  TMemoryLink link;
  link.NegotiateCompression(true);
  TBytes text = CompressibleBytes(20000, 7);
  link.Server->WriteData(std::string(text.begin(), text.end()), 100, stmNone);
  // No reader was started on this link, so the frames still wait in the client's input exactly as
  // they were written.
  TBytes wire = link.Client->In().TakeAll();
  TBytes joined;
  size_t i = 0, frames = 0;
  while (i < wire.size()) {
    Byte b0 = wire[i], b1 = wire[i + 1];
    // The parsing below expects the payload right after the length, without a mask key between
    // them, so a masked frame has to stop the test.
    ASSERT_EQ(b1 & 0x80, 0);
    EXPECT_EQ(b0 & 0x40, frames == 0 ? 0x40 : 0) << "frame " << frames;
    EXPECT_EQ(b0 & 0x0F, frames == 0 ? 1 : 0);
    size_t len = b1 & 0x7F;
    i += 2;
    if (len == 126) {
      // The 16-bit length has its high byte first: 01 2c is 300. Fragments of 100 bytes never need
      // the 64-bit form.
      len = (wire[i] << 8) | wire[i + 1];
      i += 2;
    }
    joined.insert(joined.end(), wire.begin() + i, wire.begin() + i + len);
    i += len;
    ++frames;
    if (b0 & 0x80) break;
  }
  // Nothing may follow the frame that carries FIN.
  EXPECT_EQ(i, wire.size());
  EXPECT_GT(frames, 1u);
  TReferenceInflater peer;
  EXPECT_EQ(peer.Inflate(joined), text);
}

// RFC 7692 section 7.2.3: a server's "Hello", twice, sharing the window.
TEST(FrameExchange, PerMessageDeflateWireExample) {
  TMemoryLink link;
  link.NegotiateCompression(true);
  link.Server->WriteData("Hello");
  link.Server->WriteData("Hello");
  // c1 is FIN, RSV1 and text. The second payload is 5 bytes instead of 7, as it only refers back
  // to the first.
  EXPECT_EQ(ToHex(link.Client->In().TakeAll()), "c1 07 f2 48 cd c9 c9 07 00 c1 05 f2 00 11 00 00");
  // A second link is used so that "a" is compressed with an empty window.
  TMemoryLink fresh;
  fresh.NegotiateCompression(true);
  fresh.Server->WriteData("a");
  EXPECT_EQ(ToHex(fresh.Client->In().TakeAll()), "c1 03 4a 04 00");
}
