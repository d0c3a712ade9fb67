// What the server does with peers that misbehave: each gets the protocol's refusal or a closed
// connection in bounded time while a good client keeps being served, and nothing is left
// running or spinning afterwards. Also a slow but valid upgrade, and long-poll posts.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <map>

#include "common/thread_probe.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

constexpr Integer kRequestTimeOut = 1000;

// Process CPU time (user + system) in ms.
uint64_t CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000ull + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// A good client that stays upgraded and checks an echo on demand.
struct TGoodClient {
  explicit TGoodClient(TServerFixture& f) { Upgraded = f.Upgrade(Peer).find(" 101 ") != std::string::npos; }
  bool Echo(const std::string& aText) {
    if (!Peer.Send(ClientFrame(1, aText))) return false;
    uint8_t op = 0;
    std::string got;
    return ReadServerFrame(Peer, op, got) && op == 1 && got == aText;
  }
  TRawPeer Peer;
  bool Upgraded = false;
};

struct TBadCase {
  const char* Name;
  std::function<void(TRawPeer&, const std::string& aGuid)> Act;
  std::string Reply;  // the reply's beginning, or empty for none
  std::string Error;  // OnError's text, or empty for not checked
};

std::vector<TBadCase> BadCases() {
  auto send = [](std::string aData) { return [aData](TRawPeer& p, const std::string&) { p.Send(aData); }; };
  auto post = [](const std::string& aPath, const std::string& aLength) {
    return [aPath, aLength](TRawPeer& p, const std::string& aGuid) {
      p.Send("POST " + aPath + aGuid + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + aLength + "\r\n\r\nabc");
    };
  };
  return {
      {"garbage bytes", send(std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 17)), "", ""},
      {"an oversized head", send("GET / HTTP/1.1\r\nX-Big: " + std::string(6000, 'a')), "", ""},
      // Whole, so its end is in the first read: the size still refuses it.
      {"a whole upgrade past the head limit", send(UpgradeRequest("/chat", {"X-Big: " + std::string(6000, 'a')})), "", ""},
      {"a head that never ends", send("GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"), "", ""},
      {"a silent peer", [](TRawPeer&, const std::string&) {}, "", ""},
      {"half a request line", send("GET /ch"), "", ""},
      {"Hixie-76 without its key bytes",
       send("GET /demo HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n"),
       "", "Error Decoding Header: WebSocket-Key"},
      {"long-poll post with a negative length", post("/vrn/xhr/", "-5"), "", ""},
      {"long-poll post longer than a head may be", post("/vrn/xhr/", "999999999"), "", ""},
      {"long-poll post whose body never comes", post("/vrn/xhr/", "100"), "", ""},
      {"protocol post longer than a head may be", post("/vrn/protocol/chat/", "999999999"), "", ""},
      {"an upgrade for HTTP/1.0", send("GET / HTTP/1.0\r\nUpgrade: websocket\r\n\r\n"), "", "Error Decoding Header: GET"},
      {"a session request with authentication off", send("GET /vrn/req/auth/session/u/p HTTP/1.1\r\n\r\n"), "", ""},
      {"a request for a file", send("GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n"), "", ""},
  };
}

TEST(ServerBadInput, EachBadPeerIsClosedWhileAGoodOneIsServed) {
  TServerFixture f;
  f.Server->RequestTimeOut = kRequestTimeOut;
  f.Server->MaxReadBufferSize = 4096;
  f.Start();
  TGoodClient good(f);
  ASSERT_TRUE(good.Upgraded);
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 1 && f.Server->GetConnectionByIndex(0); }));
  const std::string guid = f.Server->GetConnectionByIndex(0)->Guid();
  const int threadsBefore = CountThreads();
  for (const TBadCase& c : BadCases()) {
    SCOPED_TRACE(c.Name);
    TRawPeer bad;
    ASSERT_TRUE(bad.Connect(f.Port));
    c.Act(bad, guid);
    EXPECT_TRUE(good.Echo("during"));
    const uint64_t start = GetTickCount64();
    std::string reply = TServerFixture::ReadHead(bad, kRequestTimeOut + 4000);
    if (c.Reply.empty()) {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_EQ(reply.rfind(c.Reply, 0), 0u) << reply;
    }
    EXPECT_TRUE(bad.WaitClosed(kRequestTimeOut + 4000));
    EXPECT_LT(GetTickCount64() - start, uint64_t(kRequestTimeOut + 4000));
    if (!c.Error.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return f.Events.HasError(c.Error); }));
    }
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 1; }));
    EXPECT_TRUE(good.Echo("after"));
  }
  // Nothing of the bad peers stays: no context, no thread.
  EXPECT_TRUE(WaitUntil([&] { return CountThreads() <= threadsBefore; })) << CountThreads() << " " << threadsBefore;
}

TEST(ServerBadInput, PeerThatClosesMidHandshake) {
  TServerFixture f;
  f.Start();
  for (const std::string& part : {std::string("GET /chat HTTP/1.1\r\nHost:"), std::string("GET /demo HTTP/1.1\r\nUpgrade: WebSocket\r\n"
                                  "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\nab")}) {
    TRawPeer bad;
    ASSERT_TRUE(bad.Connect(f.Port));
    bad.Send(part);
    ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 1; }));
    bad.Close();
    // Gone well before the request's time would be up.
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 3000));
  }
  TRawPeer good;
  EXPECT_NE(f.Upgrade(good).find(" 101 "), std::string::npos);
}

TEST(ServerBadInput, UpgradeHeadInSlowPacketsIsAnswered) {
  TServerFixture f;
  f.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(f.Port));
  const std::string request = UpgradeRequest();
  // Pieces far apart compared with the 10 ms read time-out.
  for (size_t at = 0; at < request.size(); at += 40) {
    ASSERT_TRUE(peer.Send(request.substr(at, 40)));
    Sleep(60);
  }
  std::string head = TServerFixture::ReadHead(peer);
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  ASSERT_TRUE(peer.Send(ClientFrame(1, "slow")));
  uint8_t op;
  std::string got;
  ASSERT_TRUE(ReadServerFrame(peer, op, got));
  EXPECT_EQ(got, "slow");
}

TEST(ServerBadInput, LongPollPostReachesItsConnection) {
  TServerFixture f;
  // The wait for a quiet server below may take seconds on a busy machine; the post's time to
  // deliver its body must outlast it.
  f.Server->RequestTimeOut = 60000;
  f.Start();
  TGoodClient target(f);
  ASSERT_TRUE(target.Upgraded);
  // A post finds its connection once the server has announced it, which may come a moment
  // after the 101 has gone out.
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 1 && f.Server->GetConnectionByIndex(0) != nullptr; }));
  const std::string guid = f.Server->GetConnectionByIndex(0)->Guid();
  TRawPeer poster;
  ASSERT_TRUE(poster.Connect(f.Port));
  // The body comes in a packet of its own.
  ASSERT_TRUE(poster.Send("POST /vrn/xhr/" + guid + " HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(WaitUntilQuiet());  // the server has the head and waits for the body
  ASSERT_TRUE(poster.Send("hello"));
  std::string head = TServerFixture::ReadHead(poster);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_TRUE(poster.WaitClosed());
  // The text went to the target's message handler, which echoes it to the target.
  uint8_t op;
  std::string got;
  ASSERT_TRUE(ReadServerFrame(target.Peer, op, got));
  EXPECT_EQ(got, "hello");
}

TEST(ServerBadInput, IdlePeersCostNoCpu) {
  TServerFixture f;
  f.Server->RequestTimeOut = 60000;
  f.Start();
  std::vector<std::unique_ptr<TRawPeer>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<TRawPeer>());
    ASSERT_TRUE(idle.back()->Connect(f.Port));
  }
  idle[0]->Send("GET /chat HTTP/1.1\r\n");  // half a head
  TRawPeer upgraded;
  ASSERT_NE(f.Upgrade(upgraded).find(" 101 "), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 6; }));
  const uint64_t cpuBefore = CpuMs();
  const uint64_t wallBefore = GetTickCount64();
  Sleep(1000);
  const uint64_t cpu = CpuMs() - cpuBefore;
  const uint64_t wall = GetTickCount64() - wallBefore;
  // Six waiting connection threads poll at most every few ms; a spinning one would take a
  // whole core.
  EXPECT_LT(cpu, wall / 2) << cpu << " ms of CPU in " << wall << " ms";
}

// A connection's own thread wakes a hundred times a second while its peer talks; once the
// peer has been quiet for a second it wakes only a few times a second, and a message after the
// quiet is still answered at once.
TEST(ServerBadInput, QuietConnectionsThreadWakesRarelyAndStillAnswers) {
  TServerFixture f;
  f.Start();
  ASSERT_TRUE(WaitUntilQuiet());
  const std::map<long, std::string> before = ThreadNames();
  TGoodClient peer(f);
  ASSERT_TRUE(peer.Upgraded);
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 1; }));
  std::vector<long> fresh;
  for (const auto& entry : ThreadNames())
    if (!before.count(entry.first)) fresh.push_back(entry.first);
  // The completion-port engine gives a connection no thread of its own.
  if (fresh.size() == 1) {
    const long tid = fresh[0];
    // Past the quiet second the thread waits on its socket with the long time-out, and ten
    // of its sleeps take at least a quarter second (on 10 ms waits they take a tenth of one).
    EXPECT_TRUE(WaitUntil([&] { return PollTimeoutMs(tid) == cvrnIdleWaitMs; }, 10000 * cSlowBuildFactor));
    EXPECT_GE(MsForSleeps(tid, 10, 10000), 250u);
  }
  EXPECT_TRUE(peer.Echo("after the quiet"));
  EXPECT_TRUE(peer.Echo("and again"));
}

}  // namespace

namespace {

// After the server's close frame a peer that never answers (nor ends the TCP connection) is
// dropped once DisconnectTimeOut has passed, instead of keeping its thread.
TEST(ServerBadInput, PeerThatNeverAnswersTheServersClose) {
  TServerFixture f;
  f.Server->DisconnectTimeOut = 300;
  f.Server->OnMessage = [](TvrnWSConnection* c, const std::string&) { c->Close(1000); };
  f.Start();
  TRawPeer peer;
  ASSERT_NE(f.Upgrade(peer).find(" 101 "), std::string::npos);
  ASSERT_TRUE(peer.Send(ClientFrame(1, "close me")));
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(op, 8);
  EXPECT_TRUE(peer.WaitClosed(5000));
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0 && f.Events.Disconnects.load() == 1; }));
}

}  // namespace

namespace {

// A peer that stops reading while the server writes to it is ended once a send has waited
// the server's WriteTimeOut, on either engine, while another connection goes on.
TEST(ServerBadInput, APeerThatNeverReadsIsEndedOnceASendWaitedTheWriteTimeOut) {
  // Without a WriteTimeOut of their own accepted sockets wait at most 30 s in a send.
  {
    TServerFixture f;
    f.Start();
    TGoodClient c(f);
    ASSERT_TRUE(c.Upgraded);
    Integer timeOut = 0;
    {
      TIdListLock<TIdContext> contexts(f.Server->GetTCPServer()->Contexts());
      ASSERT_EQ(contexts->Count(), 1);
      (*contexts)[0]->Binding()->GetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, timeOut);
    }
    EXPECT_EQ(timeOut, 30000);
  }
  constexpr Integer kWriteTimeOut = 500;
  TServerFixture f;
  f.Server->Options()->WriteTimeOut = kWriteTimeOut;
  // "flood" asks for more than the socket buffers of a peer that reads nothing can hold.
  f.Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) {
    if (t != "flood") {
      c->WriteData(t);
      return;
    }
    const std::string block(1 << 20, 'f');
    for (int i = 0; i < 32; ++i) c->WriteData(block);
  };
  f.Start();
  TGoodClient good(f);
  ASSERT_TRUE(good.Upgraded);
  TRawPeer bad;
  ASSERT_NE(f.Upgrade(bad).find(" 101 "), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 2; }));
  ASSERT_TRUE(bad.Send(ClientFrame(1, "flood")));
  EXPECT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1 && f.Server->Count() == 1; }, 30000));
  EXPECT_TRUE(bad.WaitClosed(10000));
  EXPECT_TRUE(good.Echo("after"));
}

}  // namespace
