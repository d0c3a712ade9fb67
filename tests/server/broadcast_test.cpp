// Broadcast, pings, writes by Guid, the heartbeat that drops silent peers and the watchdog
// that restarts a stopped server or one that fails its self-test, over loopback with raw
// peers, our client and the Python websockets client. Timer units are shortened to 100 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "client/ws_client.h"
#include "common/peer_process.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

constexpr Integer cUnitMs = 100;

// The frames a raw peer receives up to the text "end" (true when it came).
bool FramesUntilEnd(TRawPeer& aPeer, std::vector<std::pair<uint8_t, std::string>>& aFrames) {
  for (;;) {
    uint8_t op = 0;
    std::string payload;
    if (!ReadServerFrame(aPeer, op, payload)) return false;
    if (op == 0x1 && payload == "end") return true;
    aFrames.emplace_back(op, payload);
  }
}

// Raw peers on "/<channels>/<name>" that subscribe to <channels> on connect; the server knows
// each one's Guid by name.
struct TChannelFixture : TServerFixture {
  explicit TChannelFixture(bool aRegistry) {
    Server->Optimizations()->Channels()->Enabled = aRegistry;
    Server->OnConnect = [this](TvrnWSConnection* c) {
      const std::string url = static_cast<TvrnWSConnectionServer*>(c)->URL();
      const size_t slash = url.find('/', 1);
      const std::string channels = url.substr(1, slash - 1);
      if (channels != "-") c->DoSubscribe(channels);
      std::lock_guard<std::mutex> g(Lock);
      Guids[url.substr(slash + 1)] = c->Guid();
      ++Events.Connects;
    };
    // A subprotocol served by an object of the server's own (it takes the component's events).
    Server->RegisterProtocol("chat");
  }
  void Open(const std::string& aName, const std::string& aChannels, const std::string& aProtocol = "") {
    auto peer = std::make_unique<TRawPeer>();
    std::vector<std::string> extra;
    if (!aProtocol.empty()) extra.push_back("Sec-WebSocket-Protocol: " + aProtocol);
    const std::string head = Upgrade(*peer, UpgradeRequest("/" + aChannels + "/" + aName, extra));
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    Peers[aName] = std::move(peer);
  }
  std::string Guid(const std::string& aName) {
    std::lock_guard<std::mutex> g(Lock);
    return Guids[aName];
  }
  // Who got aText since the last call (each peer is sent "end" by Guid and read up to it).
  std::string Receivers(const std::string& aText) {
    std::string names;
    for (auto& [name, peer] : Peers) {
      EXPECT_TRUE(Server->WriteData(Guid(name), "end"));
      std::vector<std::pair<uint8_t, std::string>> frames;
      EXPECT_TRUE(FramesUntilEnd(*peer, frames)) << name;
      for (const auto& [op, payload] : frames)
        if (payload == aText) names += (names.empty() ? "" : ",") + name;
    }
    return names;
  }
  std::mutex Lock;
  std::map<std::string, std::string> Guids;
  std::map<std::string, std::unique_ptr<TRawPeer>> Peers;
};

TEST(ServerBroadcast, ChannelsSubprotocolsAndGuidLists) {
  for (bool registry : {false, true}) {
    SCOPED_TRACE(registry ? "channel registry" : "context walk");
    TChannelFixture f(registry);
    f.Start();
    f.Open("p0", "A");
    f.Open("p1", "B");
    f.Open("p2", "A", "chat");
    f.Open("p3", "A,B");
    f.Open("p4", "-");
    ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 5; }));
    struct TCase {
      const char* Name;
      const char* Text;
      std::function<void()> Send;
      const char* Receivers;
    };
    const TCase cases[] = {
        {"all without a subprotocol", "m1", [&] { f.Server->Broadcast("m1"); }, "p0,p1,p3,p4"},
        {"channel A", "m2", [&] { f.Server->Broadcast("m2", "A"); }, "p0,p3"},
        {"channel B", "m3", [&] { f.Server->Broadcast("m3", "B"); }, "p1,p3"},
        {"channel A, subprotocol chat in other letter case", "m4", [&] { f.Server->Broadcast("m4", "A", "CHAT"); }, "p2"},
        {"exclude", "m5", [&] { f.Server->Broadcast("m5", "", "", f.Guid("p0") + "," + f.Guid("p4")); }, "p1,p3"},
        {"include, Guids in other letter case",
         "m6", [&] { f.Server->Broadcast("m6", "", "", "", LowerCase(f.Guid("p1")) + "," + f.Guid("p2")); }, "p1"},
        {"binary to channel A",
         "m7", [&] {
           TMemoryStream data;
           data.WriteBuffer("m7", 2);
           f.Server->Broadcast(&data, "A", "", "", "", 0, stmNone);
         },
         "p0,p3"},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      c.Send();
      EXPECT_EQ(f.Receivers(c.Text), c.Receivers);
    }
    EXPECT_FALSE(f.Server->WriteData("0123456789ABCDEF0123456789ABCDEF", "x"));
    EXPECT_EQ(f.Events.Count("error"), 0u);
  }
}

TEST(ServerBroadcast, PingsCarryTheTimeAndOnBeforeHeartBeatMayTakeOver) {
  TChannelFixture f(false);
  std::atomic<int> asked{0};
  f.Server->OnBeforeHeartBeat = [&](TObject*, TvrnWSConnection* c, bool& handled) {
    ++asked;
    handled = static_cast<TvrnWSConnectionServer*>(c)->URL() == "/-/p1";
  };
  f.Start();
  f.Open("p0", "-");
  f.Open("p1", "-");
  f.Open("p2", "-", "chat");
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 3; }));
  f.Server->Ping();
  for (const char* name : {"p0", "p1", "p2"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(f.Server->WriteData(f.Guid(name), "end"));
    std::vector<std::pair<uint8_t, std::string>> frames;
    ASSERT_TRUE(FramesUntilEnd(*f.Peers[name], frames));
    if (std::string(name) == "p1") {
      EXPECT_TRUE(frames.empty());
      EXPECT_TRUE(f.Server->GetConnectionByGuid(f.Guid(name))->CustomHeartBeat.load());
      continue;
    }
    // Every subprotocol gets the ping: "yyyymmddhhnnsszzz".
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x9);
    EXPECT_EQ(frames[0].second.size(), 17u);
    EXPECT_EQ(frames[0].second.find_first_not_of("0123456789"), std::string::npos) << frames[0].second;
  }
  EXPECT_EQ(asked.load(), 3);
}

TEST(ServerBroadcast, ReachesAThousandConnections) {
  constexpr int cCount = 1000;
  TServerFixture f;
  f.Start();
  // One upgrade after the other, each answered before the next: the listener's queue is short.
  std::vector<std::unique_ptr<TRawPeer>> peers;
  for (int i = 0; i < cCount; ++i) {
    peers.push_back(std::make_unique<TRawPeer>());
    ASSERT_EQ(f.Upgrade(*peers.back(), UpgradeRequest("/many")).rfind("HTTP/1.1 101", 0), 0u) << i;
  }
  ASSERT_TRUE(WaitWhileMoving([&] { return f.Events.Connects.load() == cCount; },
                              [&] { return static_cast<int64_t>(f.Events.Connects.load()); }));
  const uint64_t start = GetTickCount64();
  f.Server->Broadcast("to everybody");
  int received = 0;
  for (auto& peer : peers) {
    uint8_t op = 0;
    std::string text;
    if (ReadServerFrame(*peer, op, text, 30000) && op == 0x1 && text == "to everybody") ++received;
  }
  EXPECT_EQ(received, cCount);
  // Bounded: a broadcast to a thousand local peers is a matter of seconds at most.
  EXPECT_LT(GetTickCount64() - start, 60000u);
  peers.clear();
  EXPECT_TRUE(WaitWhileMoving([&] { return f.Server->Count() == 0; },
                              [&] { return static_cast<int64_t>(f.Server->Count()); }));
}

// -- Heartbeat ------------------------------------------------------------------------------

TEST(ServerHeartBeat, DropsSilentPeersAndKeepsAnsweringOnes) {
  // Declared before the server, which may still report an exception while it stops.
  std::vector<std::string> exceptions;
  std::mutex lock;
  TServerFixture f;
  f.Server->OnException = [&](TvrnWSConnection*, Exception& e) {
    std::lock_guard<std::mutex> g(lock);
    exceptions.push_back(e.Message());
  };
  // A ping every 500 ms, and a peer dropped once it has left them unanswered for 6 s: an
  // answering peer (a Python process, our client's read thread) starved for seconds on a busy
  // machine still answers one of them in time.
  f.Server->SetTimeUnitMs(500);
  f.Server->HeartBeat()->Enabled = true;
  f.Server->HeartBeat()->Interval = 1;
  f.Server->HeartBeat()->Timeout = 12;
  f.Start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(f.Port) + "/beat";
  // Our client and Python's answer pings by themselves; the raw peer does not.
  TOwned<TvrnWebSocketClient> client(Make<TvrnWebSocketClient>(nullptr));
  client->SetNotifyEvents(neNoSync);
  client->SetURL(url);
  ASSERT_TRUE(client->Connect(5000));
  // Python stays until told; what is waited for is its report, however long it takes to start.
  TPeerProcess python(PythonPeer("ws_auth_client.py", {url, "--hold"}));
  ASSERT_TRUE(python.WaitForLine("OPEN ", 120000)) << python.AllOutput();
  TRawPeer silent;
  ASSERT_EQ(f.Upgrade(silent, UpgradeRequest("/beat")).rfind("HTTP/1.1 101", 0), 0u);
  // The silent peer is dropped with the heartbeat's text, within two checks of its time-out.
  EXPECT_TRUE(silent.WaitClosed(60000));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return !exceptions.empty();
  }));
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_FALSE(exceptions.empty());
    EXPECT_EQ(exceptions[0], "HeartBeat Timeout exceeded.");
  }
  // The answering peers were checked as often, and kept.
  python.CloseInput();
  std::optional<std::string> verdict;
  while ((verdict = python.ReadLine(60000)) && *verdict != "STILL OPEN" && verdict->rfind("DROPPED", 0) != 0) {
  }
  EXPECT_EQ(verdict.value_or("(no report)"), "STILL OPEN") << python.AllOutput();
  EXPECT_EQ(python.Wait(30000), 0) << python.AllOutput();
  EXPECT_NE(client->Connection(), nullptr);
  EXPECT_TRUE(client->Active());
  // Only the silent peer timed out (a ping to a peer that was just leaving may fail to write).
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(std::count(exceptions.begin(), exceptions.end(), "HeartBeat Timeout exceeded."), 1);
  client->Disconnect(5000);
}

// -- Watchdog -------------------------------------------------------------------------------

struct TWatchDogFixture : TServerFixture {
  TWatchDogFixture() {
    Server->SetTimeUnitMs(cUnitMs);
    Server->WatchDog()->Enabled = true;
    Server->WatchDog()->Interval = 1;
    Server->OnStartup = [this](TObject*) { ++Startups; };
  }
  std::atomic<int> Startups{0};
};

TEST(ServerWatchDog, StartsAServerThatStoppedAndClientsReconnect) {
  TWatchDogFixture f;
  f.Start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(f.Port) + "/again";
  // What the client hears, for the record of a reconnect that does not come (made before the
  // client, which may still report while it goes).
  std::mutex lock;
  std::string heard;
  TOwned<TvrnWebSocketClient> client(Make<TvrnWebSocketClient>(nullptr));
  client->SetNotifyEvents(neNoSync);
  client->SetURL(url);
  client->OnError = [&](TvrnWSConnection*, const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    heard += "error: " + e + "\n";
  };
  client->OnException = [&](TvrnWSConnection*, Exception& e) {
    std::lock_guard<std::mutex> g(lock);
    heard += "exception: " + e.Message() + "\n";
  };
  ASSERT_TRUE(client->Connect(5000));
  // The listener stops under the component (a failure, not a deactivation); the component's
  // lock keeps the watchdog's start from running into the stop.
  f.Server->EnterCS();
  f.Server->GetTCPServer()->SetActive(false);
  f.Server->LeaveCS();
  EXPECT_TRUE(WaitUntil([&] { return !client->Active(); }));
  // The next tick starts it again on the same port.
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Active() && f.Startups.load() == 2; }, 10000));
  // Our client comes back. A try may still meet the end of its previous connection; one that
  // fails leaves its half-open connection to the caller, which drops it before the next.
  int tries = 0;
  const bool back = WaitUntil(
      [&] {
        ++tries;
        if (client->Connect(2000)) return true;
        const bool active = client->Active();
        const TvrnWSConnectionClientPtr half = client->Connection();
        {
          std::lock_guard<std::mutex> g(lock);
          heard += "try " + std::to_string(tries) + " failed: active " + std::to_string(active) + ", connection " +
                   (half ? (half->Enabled() ? "enabled" : "not enabled") : std::string("none")) + "\n";
        }
        client->Disconnect(2000);
        return false;
      },
      30000);
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(back) << heard << "server errors:\n" << f.Events.Errors();
  }
  // What is waited for is Python's report, however long it takes to start on a busy machine.
  TPeerProcess python(PythonPeer("ws_auth_client.py", {url}));
  EXPECT_EQ(python.WaitForLine("OPEN ", 120000).value_or("(no report)"), "auth-check") << python.AllOutput();
  EXPECT_EQ(python.Wait(30000), 0) << python.AllOutput();
  client->Disconnect(5000);
}

TEST(ServerWatchDog, GivesUpAfterItsAttempts) {
  TWatchDogFixture f;
  f.Server->WatchDog()->Attempts = 3;
  f.Start();
  EXPECT_TRUE(WaitUntil([&] { return !f.Server->WatchDogTimerExists(); }, 10000));
  EXPECT_EQ(f.Server->WatchDogAttempts(), 3);
  EXPECT_TRUE(f.Server->Active());
  EXPECT_EQ(f.Startups.load(), 1);
}

TEST(ServerWatchDog, SelfTestPassesWithoutCredentialsOrEvents) {
  TWatchDogFixture f;
  f.Server->WatchDog()->Attempts = 3;
  f.Server->WatchDog()->Monitor()->Enabled = true;
  f.Server->Authentication()->Enabled = true;
  std::atomic<int> asked{0};
  f.Server->OnAuthentication = [&](TvrnWSConnection*, const std::string&, const std::string&, bool&) { ++asked; };
  std::atomic<int> accepted{0};
  f.Server->OnTCPConnect = [&](TvrnWSConnection*, bool&) { ++accepted; };
  f.Start();
  EXPECT_TRUE(WaitUntil([&] { return !f.Server->WatchDogTimerExists(); }, 10000));
  // Three self-tests came in, none was asked for credentials or announced, none failed.
  EXPECT_EQ(accepted.load(), 3);
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(f.Events.Connects.load(), 0);
  EXPECT_EQ(f.Events.Disconnects.load(), 0);
  EXPECT_EQ(f.Startups.load(), 1);
}

TEST(ServerWatchDog, AFailedSelfTestRestartsWithinItsTime) {
  TWatchDogFixture f;
  f.Server->WatchDog()->Attempts = 1;
  f.Server->WatchDog()->Monitor()->Enabled = true;
  f.Server->WatchDog()->Monitor()->TimeOut = 3;
  // The first self-test's connection hangs in the application's handler until released.
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> held{0};
  f.Server->OnTCPConnect = [&](TvrnWSConnection*, bool&) {
    if (held.fetch_add(1) != 0) return;
    std::unique_lock<std::mutex> g(lock);
    changed.wait_for(g, std::chrono::seconds(20), [&] { return released; });
  };
  f.Start();
  // The tick ends (the self-test gave up after its time) while the connection still hangs...
  EXPECT_TRUE(WaitUntil([&] { return f.Server->WatchDogAttempts() == 1; }, 10000));
  EXPECT_EQ(held.load(), 1);
  {
    std::lock_guard<std::mutex> g(lock);
    released = true;
  }
  changed.notify_all();
  // ...and the server is restarted.
  EXPECT_TRUE(WaitUntil([&] { return f.Startups.load() == 2 && f.Server->Active(); }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 0; }, 20000));
}

// A server stopped and freed while its watchdog's self-test still waits: the end waits for
// the test (bounded by Monitor.TimeOut) instead of freeing what it uses.
TEST(ServerWatchDog, FreedWhileASelfTestWaits) {
  auto f = std::make_unique<TWatchDogFixture>();
  f->Server->WatchDog()->Attempts = 1;
  f->Server->WatchDog()->Monitor()->Enabled = true;
  f->Server->WatchDog()->Monitor()->TimeOut = 30;
  std::atomic<int> held{0};
  f->Server->OnTCPConnect = [&](TvrnWSConnection*, bool&) {
    if (held.fetch_add(1) != 0) return;
    // A slow application handler: the self-test's upgrade is answered late.
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock<std::mutex> g(lock);
    never.wait_for(g, std::chrono::milliseconds(1500), [] { return false; });
  };
  f->Start();
  ASSERT_TRUE(WaitUntil([&] { return held.load() == 1; }, 10000));
  const uint64_t start = GetTickCount64();
  f->Server->SetActive(false);
  f.reset();
  EXPECT_LT(GetTickCount64() - start, 20000u);
}

TEST(ServerWatchDog, ARestartWhoseStopHangsGivesUp) {
  TServerFixture f;
  f.Server->ReStartTimeOut = 300;
  f.Start();
  // The main lock held here keeps the stop thread from stopping the server.
  f.Server->EnterCS();
  f.Server->ReStart();
  EXPECT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 2; }));
  // The restart waits its time out and ends; the stop still waits for the lock.
  EXPECT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 1; }, 10000));
  EXPECT_TRUE(f.Server->Active());
  f.Server->LeaveCS();
  EXPECT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 0; }));
  // The restart gave up, so nothing starts the server again.
  EXPECT_FALSE(f.Server->Active());
}

}  // namespace
