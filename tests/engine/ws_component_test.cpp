/*
 * Tests how a component takes the events of its connections and passes them on, and how it keeps
 * those connections alive. The routing tests call the Handle methods by hand and compare the order
 * of entries in a TSeen list, which shows whether a subprotocol object, the API object or the
 * component itself got the event. The timer tests shorten the time unit to milliseconds and check
 * lower bounds on elapsed time, because a loaded machine may be late but must not be early. The
 * last tests cover the order in which queued messages leave and the thread on which the handshake
 * handler runs. Where a handler is due on the main thread, the test waits with WaitUntil, so that
 * the handler can run meanwhile.
 */
#include "engine/ws_component.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/wait_until.h"
#include "engine/component_fixtures.h"
#include "engine/memory_connection.h"

namespace vrn::test {
namespace {

// Thread-safe list of what handlers saw.
struct TSeen {
  std::mutex Lock;
  // Tests clear this directly, without the lock, which is allowed only while no other thread can
  // deliver an event.
  std::vector<std::string> Items;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(Lock);
    Items.push_back(s);
  }
  // Returns a copy made under the lock, so a caller can compare it while handlers go on adding.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(Lock);
    return Items;
  }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> g(Lock);
    return std::find(Items.begin(), Items.end(), s) != Items.end();
  }
};

// Tags every entry with aWho, so one shared list shows both who got an event and in which order.
// The handlers hold aSeen by reference, so it must exist as long as one of them can still run;
// aWho is copied into each.
void Listen(TvrnWSComponent_Base& aComponent, TSeen& aSeen, const std::string& aWho) {
  aComponent.OnConnect = [&aSeen, aWho](TvrnWSConnection*) { aSeen.Add(aWho + " connect"); };
  aComponent.OnDisconnect = [&aSeen, aWho](TvrnWSConnection*, Integer) { aSeen.Add(aWho + " disconnect"); };
  aComponent.OnMessage = [&aSeen, aWho](TvrnWSConnection*, const std::string& t) { aSeen.Add(aWho + " message " + t); };
  aComponent.OnBinary = [&aSeen, aWho](TvrnWSConnection*, TMemoryStream&) { aSeen.Add(aWho + " binary"); };
  aComponent.OnError = [&aSeen, aWho](TvrnWSConnection*, const std::string&) { aSeen.Add(aWho + " error"); };
  aComponent.OnException = [&aSeen, aWho](TvrnWSConnection*, Exception& e) {
    aSeen.Add(aWho + " exception " + e.Message());
  };
}

// Takes one connection through its events in the order connect, message, binary, error,
// disconnect, on the calling thread. The text has to be set before HandleMessage, which gets only
// the connection and reads the message from it.
void Life(TvrnWSComponent& aComponent, const TvrnWSConnectionPtr& c, const std::string& aText) {
  aComponent.HandleConnect(c);
  c->SetMsgReceived(aText);
  aComponent.HandleMessage(c);
  aComponent.HandleBinary(c);
  aComponent.HandleError(c);
  aComponent.HandleDisconnect(c);
}

class TMyProtocol : public TvrnWSProtocol {
 public:
  // aProtocol may be a comma-separated list, which makes one object serve several names. With a
  // Guid, a name can also be asked for as Guid, dot, name.
  explicit TMyProtocol(const std::string& aProtocol, const std::string& aGuid = "") {
    SetProtocol(aProtocol);
    Guid = aGuid;
  }
  VRN_CLASSNAME(TMyProtocol)
};

// Claims a text only if it starts with "api:"; rfind with position 0 looks at the start alone, so
// "x api:" is not claimed. The routing test relies on this once RawMessages is on.
class TMyAPI : public TvrnWSAPI {
 public:
  VRN_CLASSNAME(TMyAPI)
  bool IsAPIMessage(const std::string& aText) override { return aText.rfind("api:", 0) == 0; }
};

TEST(ComponentRouting, IsProtocolMatchesNamesPrefixesAndLists) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  // Protocol and Guid describe the registered object, Asked is the name a connection brings. For
  // "a,b" with Guid "G", the asked "G.b" matches the second name behind the prefix. Case is
  // ignored in both prefix and name, and the whole list text counts as a match too.
  struct TCase {
    const char* Protocol;
    const char* Guid;
    const char* Asked;
    bool Match;
  } cases[] = {
      {"chat", "", "chat", true},
      {"chat", "", "CHAT", true},
      {"chat", "", ".chat", true},  // empty Guid: the prefixed form is "." + name
      {"chat", "G1", "g1.chat", true},
      {"chat", "G1", "G2.chat", false},
      {"a,b", "", "b", true},
      {"a,b", "G", "G.b", true},
      {"a, b", "", "b", false},  // spaces stay part of a name
      {"a,b", "", "a,b", true},
      {"a,b", "", "c", false},
  };
  for (const TCase& c : cases) {
    TOwned<TMyProtocol> object = MakeOwned<TMyProtocol>(c.Protocol, c.Guid);
    EXPECT_EQ(server->IsProtocol(c.Asked, object.get()), c.Match) << c.Protocol << " / " << c.Asked;
  }
}

TEST(ComponentRouting, ProtocolsCommaTextPutsTheBrokerFirst) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  server->RegisterProtocol("chat");
  // Held by a raw pointer because the test frees it by hand below. Its two names share one Guid,
  // so it adds two entries, G.x and G.y.
  TMyProtocol* listed = Make<TMyProtocol>("x,y", "G");
  server->RegisterProtocol(listed);
  // Registered last on purpose: its first place in the text can then not come from the order of
  // registration.
  server->RegisterProtocol("broker.kelmoranet");
  EXPECT_EQ(server->GetProtocolsCommaText(), "broker.kelmoranet,chat,G.x,G.y");
  // Unregistering by pointer takes the object out of the list but leaves it alive, so the caller
  // still has to free it.
  server->UnRegisterProtocol(listed);
  listed->Free();
  EXPECT_EQ(server->GetProtocolsCommaText(), "broker.kelmoranet,chat");
}

TEST(ComponentRouting, SubprotocolConnectionsGoToTheirObjects) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  // With this option off, the connection is expected to be freed by the time Life returns, which
  // the check of Freed() relies on.
  server->Optimizations()->ConnectionsFree()->Enabled = false;
  TSeen seen;
  Listen(*server, seen, "component");
  TOwned<TMyProtocol> chat = MakeOwned<TMyProtocol>("chat");
  // The list contains "chat", so this object matches the same connection as the one before it, and
  // registration order decides which comes first.
  TOwned<TMyProtocol> chat2 = MakeOwned<TMyProtocol>("chat,news");
  Listen(*chat, seen, "chat");
  Listen(*chat2, seen, "chat2");
  server->RegisterProtocol(chat.get());
  server->RegisterProtocol(chat2.get());

  TTestWSConnectionPtr c = NewTestConnection();
  c->Protocol = "chat";
  Life(*server, c, "hi");
  // Every matching object gets the events; only the first the disconnect.
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"chat connect", "chat2 connect", "chat message hi",
                                                  "chat2 message hi", "chat binary", "chat2 binary", "chat error",
                                                  "chat2 error", "chat disconnect"}));
  EXPECT_TRUE(c->Freed());

  // A subprotocol nobody serves: no events, except that the disconnect reaches the component.
  seen.Items.clear();
  // A new connection is needed because the first one was freed by its disconnect.
  TTestWSConnectionPtr other = NewTestConnection();
  other->Protocol = "nobody";
  Life(*server, other, "x");
  EXPECT_EQ(seen.Get(), std::vector<std::string>{"component disconnect"});

  // A broker connection that matches no name falls back to the broker object for its disconnect.
  seen.Items.clear();
  TvrnWSProtocol* broker = server->RegisterProtocol("broker.kelmoranet");
  Listen(*broker, seen, "broker");
  TTestWSConnectionPtr brokered = NewTestConnection();
  // The extra "G." in front and ".v2" behind keep this from equalling the registered name, even
  // with case ignored. That leaves the fallback as the only way to the broker object.
  brokered->Protocol = "G.Broker.KelmoraNet.v2";
  server->HandleDisconnect(brokered);
  EXPECT_EQ(seen.Get(), std::vector<std::string>{"broker disconnect"});
}

TEST(ComponentRouting, APIObjectTakesPlainConnections) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  TSeen seen;
  Listen(*server, seen, "component");
  TOwned<TMyAPI> api = MakeOwned<TMyAPI>();
  Listen(*api, seen, "api");
  server->RegisterAPI(api.get());

  // Without RawMessages the API object takes all five events of a connection that has no
  // subprotocol, and the component's own handlers stay silent.
  Life(*server, NewTestConnection(), "hello");
  EXPECT_EQ(seen.Get(),
            (std::vector<std::string>{"api connect", "api message hello", "api binary", "api error", "api disconnect"}));

  seen.Items.clear();
  // Now connect and disconnect reach both, the API object first, while messages are split by
  // IsAPIMessage.
  api->RawMessages = true;
  TTestWSConnectionPtr c = NewTestConnection();
  server->HandleConnect(c);
  // "api:ping" is claimed by the API object and leaves no entry in either set of handlers; "plain"
  // is not claimed and goes to the component.
  for (const char* text : {"api:ping", "plain"}) {
    c->SetMsgReceived(text);
    server->HandleMessage(c);
  }
  server->HandleBinary(c);
  server->HandleDisconnect(c);
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"api connect", "component connect", "component message plain",
                                                  "component binary", "api disconnect", "component disconnect"}));

  // An API object that is freed is forgotten.
  api.reset();
  EXPECT_EQ(server->API(), nullptr);
}

TEST(ComponentRouting, ObjectsCreatedByNameCopyHandlersAndGoWhenUnregistered) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  TSeen seen;
  Listen(*server, seen, "component");
  // Set before the registration, like the handlers, because the object made by name takes over
  // what the component has at that moment.
  server->SetNotifyEvents(neAsynchronous);
  TvrnWSProtocol* named = server->RegisterProtocol("chat");
  EXPECT_EQ(named->NotifyEvents(), neAsynchronous);
  EXPECT_EQ(named->Protocol(), "chat");
  TTestWSConnectionPtr c = NewTestConnection();
  c->Protocol = "chat";
  // The message comes from another thread, so in asynchronous mode the handler need not have run
  // when the join returns. The list is therefore polled instead of being checked once.
  std::thread([&] {
    c->SetMsgReceived("via object");
    server->HandleMessage(c);
  }).join();
  EXPECT_TRUE(WaitUntil([&] { return seen.Has("component message via object"); }));

  // A user's object that is freed while registered takes itself out.
  TMyProtocol* mine = Make<TMyProtocol>("chat");
  server->RegisterProtocol(mine);
  // One object made by name and one of the user's serve the same subprotocol, so a name can have
  // several objects.
  EXPECT_EQ(server->ProtocolObjects().size(), 2u);
  mine->Free();
  EXPECT_EQ(server->ProtocolObjects().size(), 1u);
  server->UnRegisterProtocol("chat");
  EXPECT_TRUE(server->ProtocolObjects().empty());
}

// Connection threads route events while the main thread registers and unregisters the
// subprotocol's objects; objects taken out by name are freed only after their events.
TEST(ComponentRouting, RegisteringWhileConnectionsRoute) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  std::atomic<int> delivered{0};
  // Set before any registration so that objects made by name carry it. The counter is atomic
  // because several connection threads run the handler at once.
  server->OnMessage = [&](TvrnWSConnection*, const std::string&) { delivered.fetch_add(1); };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      // Each thread has its own connection, so what the threads share is the server and its list
      // of objects, which is what the test is after.
      TTestWSConnectionPtr c = NewTestConnection();
      c->Protocol = "chat";
      c->SetMsgReceived("x");
      while (!stop) server->HandleMessage(c);
    });
  for (int i = 0; i < 200; ++i) {
    server->RegisterProtocol("chat");
    server->RegisterProtocol("chat");
    server->UnRegisterProtocol("chat");
  }
  // The loop ends with nothing registered, and a connection whose subprotocol nobody serves gets
  // no message events. Without this registration the count might never pass 100.
  server->RegisterProtocol("chat");
  EXPECT_TRUE(WaitUntil([&] { return delivered.load() > 100; }));
  // The threads use server and stop by reference, so they must be joined before these go out of
  // scope.
  stop = true;
  for (auto& t : threads) t.join();
}

// -- Heartbeat and watchdog ---------------------------------------------------------------------------

struct THeartBeatCase {
  TwsNotifyEvent Mode;
  Integer Interval;  // in units of 50 ms
  // In the same units as Interval. It may be shorter than Interval, as in the case 4 and 2, where
  // pings go out every 200 ms and the time-out is 100 ms.
  Integer Timeout;
};

class HeartBeat : public ::testing::TestWithParam<THeartBeatCase> {};

// Pings go out every Interval; a peer that stops answering is dropped with "HeartBeat Timeout
// exceeded." once Timeout has passed, and one that answers is kept.
TEST_P(HeartBeat, SilentPeerIsDroppedAndAnsweringPeerKept) {
  const THeartBeatCase& param = GetParam();
  constexpr Integer Unit = 50;
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  server->SetTimeUnitMs(Unit);
  server->SetNotifyEvents(param.Mode);
  server->HeartBeat()->Enabled = true;
  server->HeartBeat()->Interval = param.Interval;
  server->HeartBeat()->Timeout = param.Timeout;
  TSeen seen;
  // The prefix records whether the event named a connection, so the later check also proves that
  // the time-out was reported for one.
  server->OnException = [&](TvrnWSConnection* c, Exception& e) {
    seen.Add(std::string(c ? "conn " : "none ") + e.Message());
  };
  TTestWSConnectionPtr answering = NewTestConnection();
  answering->AnswerPings = true;
  TTestWSConnectionPtr silent = NewTestConnection();
  TTestWSConnectionPtr raw = NewTestConnection(trpTCP);  // not checked: no heartbeat on raw TCP
  for (auto& c : {answering, silent, raw}) server->Add(c);

  // Taken before the timer starts, so the measured time can only be longer than the real one and
  // the lower bounds hold.
  uint64_t start = GetTickCount64();
  server->StartHeartBeat();
  ASSERT_TRUE(WaitUntil([&] { return silent->PingCount.load() >= 1; }, 10000));
  EXPECT_GE(GetTickCount64() - start, static_cast<uint64_t>(param.Interval * Unit - 10));
  ASSERT_TRUE(WaitUntil([&] { return silent->DropCount.load() >= 1; }, 10000));
  // Checked without a wait: the exception event has to be delivered by the time the drop is seen.
  EXPECT_TRUE(seen.Has("conn HeartBeat Timeout exceeded."));
  // Dropped only after the time-out has passed since the first unanswered ping.
  EXPECT_GE(GetTickCount64() - start, static_cast<uint64_t>((param.Interval + param.Timeout) * Unit - 10));
  // Several further pings show that the answers really keep this peer, and not merely that its
  // time-out is still to come.
  ASSERT_TRUE(WaitUntil([&] { return answering->PingCount.load() >= 4; }, 10000));
  EXPECT_EQ(answering->DropCount.load(), 0);
  EXPECT_EQ(raw->DropCount.load(), 0);
  // Done while seen still exists: it is destroyed before server, whose exception handler writes to
  // it.
  server->FreeHeartBeatTimers();
  EXPECT_FALSE(server->HeartBeatTimerExists());
  EXPECT_FALSE(server->HeartBeatTimeoutTimerExists());
}

INSTANTIATE_TEST_SUITE_P(Cases, HeartBeat,
                         ::testing::Values(THeartBeatCase{neNoSync, 2, 4}, THeartBeatCase{neNoSync, 4, 2},
                                           THeartBeatCase{neAsynchronous, 2, 4},
                                           THeartBeatCase{neSynchronous, 3, 3}));

// A peer that answered and then falls silent is dropped, but not before the time-out has passed.
TEST(HeartBeatOptions, PeerThatStopsAnsweringGetsTheWholeTimeout) {
  constexpr Integer Unit = 50;
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  server->SetTimeUnitMs(Unit);
  server->HeartBeat()->Enabled = true;
  server->HeartBeat()->Interval = 2;
  server->HeartBeat()->Timeout = 6;
  TTestWSConnectionPtr peer = NewTestConnection();
  peer->AnswerPings = true;
  server->Add(peer);
  server->StartHeartBeat();
  ASSERT_TRUE(WaitUntil([&] { return peer->PingCount.load() >= 5; }, 10000));
  // Read before the answers are switched off, so the silence cannot have begun earlier than this.
  // With Timeout 6 the bound is 6 * 50 - 10, or 290 ms.
  uint64_t silentFrom = GetTickCount64();
  peer->AnswerPings = false;
  ASSERT_TRUE(WaitUntil([&] { return peer->DropCount.load() >= 1; }, 10000));
  // Never before the whole time-out has passed since the peer fell silent.
  EXPECT_GE(GetTickCount64() - silentFrom, static_cast<uint64_t>(6 * Unit - 10));
  server->FreeHeartBeatTimers();
}

// The same over real frames: the answering peer's reader sends pongs back, the silent peer
// reads nothing, and its server side is dropped.
TEST(HeartBeatOverFrames, SilentPeerIsDisconnected) {
  TMemoryLink answering;
  TMemoryLink silent;
  answering.Server->StartReader();
  answering.Client->StartReader();
  // The client end of this link gets no reader, so pings pile up unread in its input and no pong
  // comes back.
  silent.Server->StartReader();
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  server->SetTimeUnitMs(50);
  server->HeartBeat()->Enabled = true;
  server->HeartBeat()->Interval = 2;
  server->HeartBeat()->Timeout = 4;
  server->Add(answering.Server);
  server->Add(silent.Server);
  server->StartHeartBeat();
  ASSERT_TRUE(WaitUntil([&] { return silent.Server->DisconnectPeerCalls.load() >= 1; }, 10000));
  EXPECT_TRUE(silent.Server->Disconnected());
  // Its peer got pings it never answered.
  TIdBytes unread = silent.Client->In().TakeAll();
  ASSERT_FALSE(unread.empty());
  // 0x89 is the final-fragment bit 0x80 plus opcode 9, a ping, as the first byte of a WebSocket
  // frame.
  EXPECT_EQ(unread[0], 0x89);
  // Five heartbeats at 100 ms span more than the 200 ms time-out, so a peer whose pongs went
  // unnoticed would be dropped by then.
  ASSERT_TRUE(WaitUntil([&] { return answering.Server->LastPongTicks() != 0 && server->HeartBeats.load() >= 5; }, 10000));
  EXPECT_EQ(answering.Server->DisconnectPeerCalls.load(), 0);
  server->FreeHeartBeatTimers();
}

// A component freed, or its heartbeat timers freed, while a heartbeat runs on the timer's
// thread waits for it: the handler still uses the component, and the time-out timer it starts
// goes with the others.
TEST(HeartBeatOptions, FreeingWaitsForARunningHandler) {
  for (bool wholeComponent : {true, false}) {
    SCOPED_TRACE(wholeComponent ? "component freed" : "heartbeat timers freed");
    TTestServer* server = Make<TTestServer>(nullptr);
    server->SetTimeUnitMs(50);
    server->HeartBeat()->Enabled = true;
    server->HeartBeat()->Interval = 2;
    server->HeartBeat()->Timeout = 4;
    // These flags order the two threads: entered tells the main thread that the handler runs,
    // freeing tells the handler that the free is about to begin, and left proves that the handler
    // finished first. They are locals of the test, so left can still be read after the server is
    // gone.
    std::atomic<bool> entered{false};
    std::atomic<bool> freeing{false};
    std::atomic<bool> left{false};
    const long mainTid = vrn::test::CurrentTid();
    server->DuringHeartBeat = [&] {
      // Only the first heartbeat is held up; a later one finds the flag set and returns at once.
      if (entered.exchange(true)) return;
      // The handler ends only once the free is waiting for it.
      EXPECT_TRUE(WaitUntil([&] { return freeing.load(); }));
      // The main thread parked on a lock shows that the free is blocked on this handler. A free
      // that did not wait would return with left still false and fail the checks below.
      EXPECT_TRUE(vrn::test::WaitUntilParked(mainTid, vrn::test::LockWaits()));
      left = true;
    };
    server->StartHeartBeat();
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    // Must come before the free, because the handler does not end until it sees this flag, and the
    // free waits for the handler.
    freeing = true;
    if (!wholeComponent) {
      server->FreeHeartBeatTimers();
      EXPECT_TRUE(left.load());
      EXPECT_FALSE(server->HeartBeatTimerExists());
      EXPECT_FALSE(server->HeartBeatTimeoutTimerExists());
    }
    server->Free();
    EXPECT_TRUE(left.load());
  }
}

TEST(HeartBeatOptions, ZeroIntervalOrTimeoutStartsNothing) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  server->SetTimeUnitMs(10);
  server->StartHeartBeat();  // not enabled
  EXPECT_FALSE(server->HeartBeatTimerExists());
  server->HeartBeat()->Enabled = true;
  server->HeartBeat()->Interval = 0;
  server->StartHeartBeat();
  // The two zeros act differently: an Interval of 0 still creates the heartbeat timer, which then
  // never fires, while a Timeout of 0 creates no timer at all.
  EXPECT_TRUE(server->HeartBeatTimerExists());
  server->StartHeartBeatTimeout();  // Timeout 0
  EXPECT_FALSE(server->HeartBeatTimeoutTimerExists());
  // Five time units of 10 ms, enough for a timer wrongly running at the shortest interval to show
  // up in the count.
  PumpFor(50);
  EXPECT_EQ(server->HeartBeats.load(), 0);
}

TEST(WatchDog, StopsAfterAttemptsAndKeepsCountingUntilAConnect) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  server->SetTimeUnitMs(20);
  server->WatchDog()->Enabled = true;
  server->WatchDog()->Interval = 5;
  server->WatchDog()->Attempts = 3;
  server->StartWatchDog();
  // The watchdog removes its own timer when the attempts are used up: with Attempts 3 and 100 ms
  // between firings, after about 300 ms.
  ASSERT_TRUE(WaitUntil([&] { return !server->WatchDogTimerExists(); }, 10000));
  EXPECT_EQ(server->WatchDogFirings.load(), 3);
  EXPECT_EQ(server->WatchDogAttempts(), 3);
  // The counter is kept, so a new countdown stops at its first firing.
  server->StartWatchDog();
  ASSERT_TRUE(WaitUntil([&] { return !server->WatchDogTimerExists(); }, 10000));
  EXPECT_EQ(server->WatchDogFirings.load(), 4);
  // Unlimited attempts: runs until stopped.
  server->WatchDog()->Attempts = 0;
  server->StartWatchDog();
  // The count stands at 4, so reaching 6 takes two more firings, past the point where the kept
  // counter stopped the previous countdown.
  ASSERT_TRUE(WaitUntil([&] { return server->WatchDogFirings.load() >= 6; }, 10000));
  EXPECT_TRUE(server->WatchDogTimerExists());
  server->StopWatchDog();
  EXPECT_FALSE(server->WatchDogTimerExists());
}

// -- Queued messages and the handshake event ----------------------------------------------------------

TTestWSConnectionPtr QueuedConnection() {
  // The levels are chosen so that the order of writing below, t1, bin, p1, t2, differs from the
  // order by level. The connection is not enabled yet, so the writes stay queued.
  TTestWSConnectionPtr c = NewTestConnection();
  c->QueueOptions()->Text()->Level = qmLevel1;
  c->QueueOptions()->Binary()->Level = qmLevel2;
  c->QueueOptions()->Ping()->Level = qmLevel0;
  c->WriteData("t1");
  // This stream is gone when the function returns, yet its bytes are expected in a later flush, so
  // the queued message must not depend on it.
  TStringStream data("bin");
  c->WriteData(&data);
  c->Ping("p1");
  c->WriteData("t2");
  return c;
}

TEST(FlushQueues, SendsLevelByLevelOnlyWhenEnabled) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  TTestWSConnectionPtr c = QueuedConnection();
  // Flushing a connection that is not enabled sends nothing and must also lose nothing: the queue
  // is still filled afterwards.
  server->FlushQueues(c);
  EXPECT_TRUE(c->Writes().empty());
  EXPECT_FALSE(c->QueueLevel(1)->IsEmpty());
  c->Enable();
  server->FlushQueues(c);
  // Level 0 goes first with the ping, then level 1 with both texts in the order written, then
  // level 2 with the binary message.
  EXPECT_EQ(c->Writes(), (std::vector<std::string>{"P:p1", "T:t1", "T:t2", "B:bin"}));
  for (int level = 0; level < cvrnQueueLevels; ++level) EXPECT_TRUE(c->QueueLevel(level)->IsEmpty());
}

TEST(FlushQueues, AFailedSendFreesWhatWasTakenOut) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  TTestWSConnectionPtr c = QueuedConnection();
  c->Enable();
  c->FailAfter = 2;  // the ping and t1 go, t2 fails
  // The failure is passed on to the caller, and what went out before it stays sent.
  EXPECT_THROW(server->FlushQueues(c), TvrnWSException);
  EXPECT_EQ(c->Writes(), (std::vector<std::string>{"P:p1", "T:t1"}));
  EXPECT_TRUE(c->QueueLevel(1)->IsEmpty());     // t2 was taken out and freed
  EXPECT_FALSE(c->QueueLevel(2)->IsEmpty());    // the binary level was not reached
}

TEST(Handshake, HandlerRunsOnTheMainThreadBeforeTheCallerGoesOn) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  std::thread::id handlerThread;
  server->OnHandshake = [&](TvrnWSConnection*, TStringList& headers) {
    handlerThread = std::this_thread::get_id();
    headers.Add("X-Test: 1");
  };
  TTestWSConnectionPtr c = NewTestConnection();
  server->HandleHandshake(c);  // neNoSync: at once, here
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  // The handler can add response headers, so even in asynchronous mode the connection thread has
  // to wait for it.
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    server->SetNotifyEvents(mode);
    TTestWSConnectionPtr other = NewTestConnection();
    std::atomic<bool> done{false};
    std::string headerSeen;
    std::thread connectionThread([&] {
      server->HandleHandshake(other);
      // Read straight after the call: the header is there only if HandleHandshake returned after
      // the handler had run.
      headerSeen = other->HeadersResponse()->Text();
      done = true;
    });
    // The main thread must wait here and not in join, since the handler runs on it. Joining first
    // would leave both threads waiting for each other.
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    connectionThread.join();
    // A handler run on the connection thread would have replaced the id stored by the first call.
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    EXPECT_NE(headerSeen.find("X-Test: 1"), std::string::npos) << mode;
  }
}

}  // namespace
}  // namespace vrn::test
