/*
 * Checks how server and client bases track WebSocket connections, by calling their connect,
 * disconnect, free and tick entry points directly on test connections instead of opening sockets.
 * The server tests follow a connection into the connection and channel registries and out again,
 * then through parking, where a closed connection is held until a tick, a stop or the server's
 * destruction. The client tests cover the single closed connection a client holds back, the
 * pairing of a client with its API object, and the watchdog. Release is observed through Freed()
 * or an expired weak pointer, so who still holds a reference matters throughout.
 */
#include "engine/ws_server_client_base.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/wait_until.h"
#include "engine/component_fixtures.h"

namespace vrn::test {
namespace {

// Parking is off unless a test asks for it, so by default a disconnect is expected to free the
// connection at once. The parking tests pass true.
TOwned<TTestServer> NewServer(bool aParking = false) {
  TOwned<TTestServer> server = MakeOwned<TTestServer>(nullptr);
  server->Optimizations()->ConnectionsFree()->Enabled = aParking;
  return server;
}

TEST(ServerRegistry, ConnectionsAndChannelsFollowConnectAndDisconnect) {
  TOwned<TTestServer> server = NewServer();
  TTestWSConnectionPtr a = NewTestConnection();
  TTestWSConnectionPtr b = NewTestConnection();
  server->HandleConnect(a);
  server->HandleConnect(b);
  EXPECT_EQ(server->ConnectionRegistry()->GetConnection(a->Guid()), a);
  EXPECT_EQ(server->ConnectionRegistry()->Count(), 2);
  EXPECT_TRUE(server->WriteData(b->Guid(), "direct"));
  EXPECT_EQ(b->Writes(), std::vector<std::string>{"T:direct"});

  EXPECT_TRUE(server->AddToChannel(a, "news"));
  EXPECT_TRUE(server->AddToChannel(b, "news"));
  EXPECT_TRUE(server->AddToChannel(a, "sport"));
  // A repeated join answers false and adds no second entry: the member list below holds a once.
  EXPECT_FALSE(server->AddToChannel(a, "news"));
  std::vector<std::string> channels;
  server->ChannelRegistry()->GetChannels(a->Guid(), channels);
  // The expected order is exact, latest join first: a joined news and then sport, so sport leads.
  // The same holds for the members b, a and for the delimited text further down.
  EXPECT_EQ(channels, (std::vector<std::string>{"sport", "news"}));
  std::vector<TvrnWSConnectionPtr> members;
  server->ChannelRegistry()->GetConnections("news", members);
  EXPECT_EQ(members, (std::vector<TvrnWSConnectionPtr>{b, a}));
  // A channel nobody joined answers nothing and is not created by the lookup.
  members.clear();
  server->ChannelRegistry()->GetConnections("empty", members);
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(server->ChannelRegistry()->GetQueuesDelimitedText(), "sport,news");

  // One disconnect has to undo the registry entry and both memberships. The test still holds a, so
  // its Guid stays usable for the lookups that must now fail.
  server->HandleDisconnect(a);
  EXPECT_EQ(server->ConnectionRegistry()->GetConnection(a->Guid()), nullptr);
  EXPECT_FALSE(server->WriteData(a->Guid(), "gone"));
  channels.clear();
  server->ChannelRegistry()->GetChannels(a->Guid(), channels);
  EXPECT_TRUE(channels.empty());
  members.clear();
  server->ChannelRegistry()->GetConnections("news", members);
  EXPECT_EQ(members, std::vector<TvrnWSConnectionPtr>{b});
  EXPECT_TRUE(server->RemoveFromChannel(b, "news"));
  EXPECT_FALSE(server->RemoveFromChannel(b, "unknown"));
}

TEST(ServerRegistry, DisabledRegistryKnowsNoEarlierConnection) {
  TOwned<TTestServer> server = NewServer();
  server->Optimizations()->Connections()->Enabled = false;
  TTestWSConnectionPtr a = NewTestConnection();
  server->HandleConnect(a);
  // Switched on again before the lookup, so the nullptr comes from the connect having gone
  // unrecorded, not from a registry that is off.
  server->Optimizations()->Connections()->Enabled = true;
  EXPECT_EQ(server->ConnectionRegistry()->GetConnection(a->Guid()), nullptr);
}

// Connection threads come and go while another thread looks them up; the registry ends empty
// and a lookup never returns a connection other than the one asked for.
TEST(ServerRegistry, ConcurrentConnectsLookupsAndDisconnects) {
  TOwned<TTestServer> server = NewServer();
  server->Optimizations()->Connections()->CacheSize = 4;
  constexpr int Threads = 4;
  constexpr int PerThread = 100;
  std::vector<TTestWSConnectionPtr> all;
  // All 400 connections exist before a thread starts. The vector never changes afterwards, so
  // reader and workers may index it without a lock.
  for (int i = 0; i < Threads * PerThread; ++i) all.push_back(NewTestConnection());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      // A stride of 7 visits indexes 0, 7, up to 399, which is 58 lookups a round spread over the
      // slices of all four workers.
      for (size_t i = 0; i < all.size(); i += 7) {
        TvrnWSConnectionPtr found = server->ConnectionRegistry()->GetConnection(all[i]->Guid());
        // Null is a valid answer here, as the connection may not have connected yet or may already
        // be gone. Only a different connection counts as wrong.
        if (found && found != all[i]) wrong.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        // Each worker has its own slice, for example t = 2 and i = 5 give index 205. No connection
        // is handled by two workers; what they contend for is the registries and the shared
        // channel.
        const TTestWSConnectionPtr& c = all[t * PerThread + i];
        server->HandleConnect(c);
        server->AddToChannel(c, "room");
        server->HandleDisconnect(c);
      }
    });
  for (auto& t : threads) t.join();
  // Set only after the workers are joined, so lookups go on during the whole run. The reader must
  // be joined too before the locals it captures go out of scope.
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server->ConnectionRegistry()->Count(), 0);
  // The channel itself must disappear with its last member, not just become empty.
  EXPECT_EQ(server->ChannelRegistry()->Count(), 0);
  for (auto& c : all) EXPECT_TRUE(c->Freed());
}

// A tick lets go of every connection parked since the previous one, however recently; one
// parked after it waits for the next.
TEST(ParkedConnections, ATickReleasesEverythingParkedSinceThePrevious) {
  TOwned<TTestServer> server = NewServer(true);
  TTestWSConnectionPtr a = NewTestConnection();
  // Observes the object's lifetime without owning it, so it can expire once the last shared
  // reference is dropped.
  std::weak_ptr<TTestWSConnection> watch = a;
  server->HandleDisconnect(a);
  server->FreeConnection(a);  // parked once only
  EXPECT_EQ(server->ParkedCount(), 1);
  EXPECT_FALSE(a->Freed());
  a.reset();
  EXPECT_FALSE(watch.expired());  // the parked list still holds it
  server->Tick();
  EXPECT_TRUE(watch.expired());
  TTestWSConnectionPtr b = NewTestConnection();
  server->FreeConnection(b);
  EXPECT_FALSE(b->Freed());
  server->Tick();
  EXPECT_TRUE(b->Freed());
  EXPECT_EQ(server->ParkedCount(), 0);
}

// An ended connection gives back its last messages before it is parked: a late caller that
// still holds it finds them empty.
TEST(ParkedConnections, AParkedConnectionKeepsNoMessage) {
  // The messages must be emptied on both paths, parked or freed at once; the trace tells which
  // setting failed.
  for (bool parking : {true, false}) {
    SCOPED_TRACE(parking);
    TOwned<TTestServer> server = NewServer(parking);
    TTestWSConnectionPtr a = NewTestConnection();
    a->SetMsgReceived(std::string(1 << 20, 'm'));
    a->MsgBinaryReceived()->SetSize(1 << 20);
    server->HandleDisconnect(a);
    EXPECT_EQ(a->MsgReceived(), "");
    EXPECT_EQ(a->MsgBinaryReceived()->Size(), 0);
    EXPECT_EQ(server->ParkedCount(), parking ? 1 : 0);
  }
}

TEST(ParkedConnections, TimerReleasesAndStopLetsAllGo) {
  TOwned<TTestServer> server = NewServer(true);
  // A unit of 20 ms makes the interval of 5 last 5 * 20 = 100 ms, which keeps the wait below
  // short.
  server->SetTimeUnitMs(20);
  server->Optimizations()->ConnectionsFree()->Interval = 5;  // 100 ms
  server->StartConnectionsFree();
  TTestWSConnectionPtr a = NewTestConnection();
  server->FreeConnection(a);
  ASSERT_TRUE(WaitUntil([&] { return a->Freed(); }));
  TTestWSConnectionPtr b = NewTestConnection();
  server->FreeConnection(b);
  // A tick may fall between parking b and this call; b must be freed by the time it returns either
  // way.
  server->StopConnectionsFree();
  EXPECT_TRUE(b->Freed());
  // Without parking a closed connection goes at once.
  server->Optimizations()->ConnectionsFree()->Enabled = false;
  TTestWSConnectionPtr c = NewTestConnection();
  server->HandleDisconnect(c);
  EXPECT_TRUE(c->Freed());
}

TEST(ParkedConnections, ServerDestructionLetsParkedConnectionsGo) {
  TTestWSConnectionPtr a = NewTestConnection();
  {
    TOwned<TTestServer> server = NewServer(true);
    // No timer was started and no tick is called, so only the server's destruction can release a,
    // which outlives the scope through the test's own reference.
    server->FreeConnection(a);
  }
  EXPECT_TRUE(a->Freed());
}

// -- Client ------------------------------------------------------------------------------------------

class TMyAPIClient : public TvrnWSAPI_client {
 public:
  VRN_CLASSNAME(TMyAPIClient)
  std::string URL() override { return "ws://127.0.0.1:1/api"; }
  // Counts the preparations, so a test can tell whether a repeated activation ran another one.
  void DoBeforeConnect() override { ++BeforeConnects; }
  int BeforeConnects = 0;
};

TEST(ClientBase, KeepsTheLastClosedConnectionWhileEventsRunOnTheReader) {
  TOwned<TTestClient> client = MakeOwned<TTestClient>(nullptr);
  EXPECT_TRUE(client->FreeConnectionOnDestroy.load());
  TTestWSConnectionPtr first = NewTestConnection();
  TTestWSConnectionPtr second = NewTestConnection();
  client->HandleDisconnect(first);
  EXPECT_FALSE(first->Freed());
  EXPECT_EQ(client->DelayedConnection(), first);
  // The client holds back one closed connection at a time: the second takes the place of the
  // first, which is freed then.
  client->HandleDisconnect(second);
  EXPECT_TRUE(first->Freed());
  EXPECT_EQ(client->DelayedConnection(), second);
  client.reset();
  EXPECT_TRUE(second->Freed());

  TOwned<TTestClient> queued = MakeOwned<TTestClient>(nullptr);
  // Asynchronous events turn the flag off, so the third connection is freed with neither a further
  // disconnect nor the client's destruction.
  queued->SetNotifyEvents(neAsynchronous);
  EXPECT_FALSE(queued->FreeConnectionOnDestroy.load());
  TTestWSConnectionPtr third = NewTestConnection();
  // The join ends the disconnect call, but the free may come later, hence the wait on the next
  // line.
  std::thread([&] { queued->HandleDisconnect(third); }).join();
  EXPECT_TRUE(WaitUntil([&] { return third->Freed(); }));
}

TEST(ClientBase, AcceptsOnlyClientAPIObjects) {
  TOwned<TTestClient> client = MakeOwned<TTestClient>(nullptr);
  TOwned<TvrnWSAPI> plain = MakeOwned<TvrnWSAPI>();
  try {
    client->RegisterAPI(plain.get());
    FAIL() << "accepted a server-side API";
  } catch (Exception& e) {
    EXPECT_EQ(e.Message(), "Error API: TvrnWSAPI not supported.");
  }
  EXPECT_THROW(client->UnRegisterAPI(plain.get()), Exception);
  EXPECT_EQ(client->API(), nullptr);
  // A server takes it.
  TOwned<TTestServer> server = NewServer();
  server->RegisterAPI(plain.get());
  EXPECT_EQ(server->API(), plain.get());

  TOwned<TMyAPIClient> api = MakeOwned<TMyAPIClient>();
  // Set before registering, because the API object is expected to take over the client's mode
  // then, while the client takes its URL from the API.
  client->SetNotifyEvents(neAsynchronous);
  client->RegisterAPI(api.get());
  EXPECT_EQ(client->API(), api.get());
  EXPECT_EQ(api->Client(), client.get());
  EXPECT_EQ(api->NotifyEvents(), neAsynchronous);
  EXPECT_EQ(client->URL, "ws://127.0.0.1:1/api");
  client->SetActive(true);
  client->SetActive(true);  // already active: no second preparation
  EXPECT_EQ(api->BeforeConnects, 1);
}

TEST(ClientBase, MovingOrFreeingLeavesNoStaleReference) {
  // A raw pointer, since the test ends this client itself with Free() while the API still refers
  // to it.
  TTestClient* first = Make<TTestClient>(nullptr);
  TOwned<TTestClient> second = MakeOwned<TTestClient>(nullptr);
  TOwned<TMyAPIClient> api = MakeOwned<TMyAPIClient>();
  api->SetClient(first);
  EXPECT_EQ(first->API(), api.get());
  api->SetClient(second.get());
  EXPECT_EQ(first->API(), nullptr);
  EXPECT_EQ(second->API(), api.get());
  api->SetClient(first);
  first->Free();
  EXPECT_EQ(api->Client(), nullptr);
  api->SetClient(second.get());
  // The opposite direction: destroying the API must clear the client's pointer, or the client
  // would keep a dangling one.
  api.reset();
  EXPECT_EQ(second->API(), nullptr);
}

TEST(ClientBase, ClientAPITakesPartInWatchDogAndHeartBeat) {
  TOwned<TTestClient> client = MakeOwned<TTestClient>(nullptr);
  client->WatchDog()->Enabled = true;
  client->WatchDog()->Interval = 3600;
  client->WatchDog()->Attempts = 2;
  TOwned<TMyAPIClient> api = MakeOwned<TMyAPIClient>();
  api->SetClient(client.get());
  std::vector<std::string> seen;
  api->OnConnect = [&](TvrnWSConnection*) { seen.push_back("connect"); };
  api->OnDisconnect = [&](TvrnWSConnection*, Integer) { seen.push_back("disconnect"); };
  TTestWSConnectionPtr c = NewTestConnection();

  // With a limit of 2, a count of 2 leaves no attempt, so the disconnect starts no timer. A count
  // of 1 further down still leaves one, and the timer exists.
  client->SetWatchDogAttempts(2);
  client->HandleDisconnect(c);
  EXPECT_FALSE(client->WatchDogTimerExists());  // attempts used up
  // The API's disconnect went through the client's delayed free.
  EXPECT_EQ(client->DelayedConnection(), c);
  EXPECT_FALSE(c->Freed());
  client->SetWatchDogAttempts(1);
  // A new connection takes the delayed slot, which is what frees c.
  client->HandleDisconnect(NewTestConnection());
  EXPECT_TRUE(client->WatchDogTimerExists());
  EXPECT_TRUE(c->Freed());

  client->HandleConnect(c);
  EXPECT_FALSE(client->WatchDogTimerExists());
  EXPECT_EQ(client->WatchDogAttempts(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"disconnect", "disconnect", "connect"}));

  // With RawMessages the API stays out of keep-alive and raises nothing itself.
  api->RawMessages = true;
  // The same count started the timer earlier, so RawMessages alone accounts for its absence now.
  client->SetWatchDogAttempts(1);
  client->HandleDisconnect(NewTestConnection());
  EXPECT_FALSE(client->WatchDogTimerExists());
  EXPECT_EQ(seen.size(), 3u);

  // The client's own connect event stops the watchdog and clears the attempts.
  client->StartWatchDog();
  // A running timer and a nonzero count are both in place first, so the checks below can only pass
  // if the connect event resets them.
  client->SetWatchDogAttempts(5);
  client->Connected(c);
  EXPECT_FALSE(client->WatchDogTimerExists());
  EXPECT_EQ(client->WatchDogAttempts(), 0);
}

}  // namespace
}  // namespace vrn::test
