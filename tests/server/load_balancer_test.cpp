// The server's link to a load balancer, against a stand-in balancer: what the server announces
// (itself, its bindings, its connections), messages routed both ways, the link dropping and
// coming back (a link that is down reports failure or delivers here instead), bounded start and
// stop of the link, and where the watchdog's self-test connects.
#include <gtest/gtest.h>

#include "common/balancer_standin.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

struct TLinkEvents {
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::mutex Lock;
  std::vector<std::string> Errors;
  std::vector<std::string> ErrorList() {
    std::lock_guard<std::mutex> g(Lock);
    return Errors;
  }
};

// Points the fixture's server at aBalancer.
void Link(TServerFixture& f, TBalancerStandIn& aBalancer, TLinkEvents& aEvents, Integer aAutoRestart = 0) {
  TvrnWSLoadBalancerServer_Options* lb = f.Server->LoadBalancer();
  lb->Enabled = true;
  lb->Host = "127.0.0.1";
  lb->Port = aBalancer.Port;
  lb->Guid = "SRV-1";
  lb->AutoRegisterBindings = true;
  lb->AutoRestart = aAutoRestart;
  f.Server->OnLoadBalancerConnect = [&aEvents](TObject*) { ++aEvents.Connects; };
  f.Server->OnLoadBalancerDisconnect = [&aEvents](TObject*) { ++aEvents.Disconnects; };
  f.Server->OnLoadBalancerError = [&aEvents](TObject*, const std::string& e) {
    std::lock_guard<std::mutex> g(aEvents.Lock);
    aEvents.Errors.push_back(e);
  };
}

size_t CountText(TBalancerStandIn& aBalancer, const std::string& aText) {
  size_t n = 0;
  for (const std::string& t : aBalancer.Texts()) n += t == aText;
  return n;
}

bool WaitForMessage(TBalancerStandIn& aBalancer, const std::string& aData, bool aBinary = false) {
  return WaitUntil(
      [&] {
        for (const TBalancerStandIn::TMessage& m : aBalancer.Messages())
          if (m.Binary == aBinary && m.Data == aData) return true;
        return false;
      },
      10000);
}

std::string ConnectionMessage(bool aActive, const std::string& aGuid) {
  return std::string("{\"method\":\"vrn@lb@client@connection\",\"active\":") + (aActive ? "true" : "false") +
         ",\"guid\":\"" + aGuid + "\",\"ip\":\"127.0.0.1\",\"channel\":\"\",\"protocol\":\"\"}";
}

// A text message of the balancer's format.
std::string BalancerText(const std::string& aGuid, const std::string& aText) {
  TvrnWSLoadBalancerMessage m(nullptr);
  m.Guid = aGuid;
  m.Text = aText;
  return m.Write();
}

std::string StreamText(TMemoryStream& aStream) {
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

// A raw WebSocket peer of the server; its Guid once the server has it.
std::string OpenPeer(TServerFixture& f, TRawPeer& aPeer, int aConnects) {
  if (f.Upgrade(aPeer).rfind("HTTP/1.1 101", 0) != 0) return "";
  if (!WaitUntil([&] { return f.Events.Connects.load() >= aConnects; })) return "";
  for (int i = 0; i < f.Server->Count(); ++i)
    if (TvrnWSConnectionServerPtr c = f.Server->GetConnectionByIndex(i)) return c->Guid();
  return "";
}

TEST(LoadBalancerLink, AnnouncesTheServerAndItsConnections) {
  TBalancerStandIn balancer;
  // Before the server: its handlers may run until it has gone.
  TLinkEvents events;
  TServerFixture f;
  Link(f, balancer, events);
  f.Server->LoadBalancer()->Bindings()->Add("wss://lb.example.com:8443");
  f.Server->LoadBalancer()->Bindings()->Add("not an address");
  f.Server->LoadBalancer()->Bindings()->Add("ws://host:port");
  f.Start();
  ASSERT_TRUE(WaitUntil([&] { return CountText(balancer, "vrn@lb@server@ready") == 1; }, 10000));
  ASSERT_EQ(balancer.Requests().size(), 1u);
  EXPECT_EQ(balancer.Requests()[0].rfind("GET /vrn@load_balancer_client HTTP/1.1", 0), 0u);
  const std::vector<std::string> announced = {
      "{\"method\":\"vrn@lb@server@data\",\"guid\":\"SRV-1\"}",
      "{\"method\":\"vrn@lb@server@binding\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(f.Port) +
          ",\"ssl\":false}",
      "{\"method\":\"vrn@lb@server@binding\",\"host\":\"lb.example.com\",\"port\":8443,\"ssl\":true}",
      "vrn@lb@server@ready"};
  EXPECT_EQ(balancer.Texts(), announced);
  EXPECT_EQ(events.Connects.load(), 1);

  // Each connection is announced after its connect event and before its disconnect event.
  balancer.ClearMessages();
  TRawPeer peer;
  const std::string guid = OpenPeer(f, peer, 1);
  ASSERT_FALSE(guid.empty());
  EXPECT_TRUE(WaitForMessage(balancer, ConnectionMessage(true, guid)));
  peer.Close();
  EXPECT_TRUE(WaitForMessage(balancer, ConnectionMessage(false, guid)));
  EXPECT_EQ(balancer.Texts().size(), 2u);
  EXPECT_TRUE(events.ErrorList().empty());
}

TEST(LoadBalancerLink, RoutesMessagesBothWays) {
  TBalancerStandIn balancer;
  // Before the server: its handlers may run until it has gone.
  TLinkEvents events;
  TServerFixture f;
  Link(f, balancer, events);
  f.Start();
  ASSERT_TRUE(WaitUntil([&] { return CountText(balancer, "vrn@lb@server@ready") == 1; }, 10000));
  TRawPeer peer;
  const std::string guid = OpenPeer(f, peer, 1);
  ASSERT_FALSE(guid.empty());
  ASSERT_TRUE(WaitForMessage(balancer, ConnectionMessage(true, guid)));
  const std::string other = "0123456789ABCDEF0123456789ABCDEF";

  // Server to balancer: a write for a connection held elsewhere, broadcasts (sent only there).
  EXPECT_TRUE(f.Server->WriteData(other, "for another server"));
  EXPECT_TRUE(WaitForMessage(balancer, BalancerText(other, "for another server")));
  f.Server->Broadcast("to all", "", "", guid, "");
  TvrnWSLoadBalancerMessage broadcast(nullptr);
  broadcast.Exclude = guid;
  broadcast.Text = "to all";
  EXPECT_TRUE(WaitForMessage(balancer, broadcast.Write()));
  // Binary: the Guid's length and the Guid before the data; the caller's stream is left as it was.
  TMemoryStream data;
  data.WriteBuffer("\x01\x02", 2);
  EXPECT_TRUE(f.Server->WriteData(other, &data, 0, stmNone));
  EXPECT_TRUE(WaitForMessage(balancer, "0000000032" + other + std::string("\x01\x02", 2), true));
  EXPECT_EQ(StreamText(data), std::string("\x01\x02", 2));
  f.Server->Broadcast(&data, "", "", "", "", 0, stmNone);
  EXPECT_TRUE(WaitForMessage(balancer, std::string("0000000000\x01\x02", 12), true));
  EXPECT_EQ(StreamText(data), std::string("\x01\x02", 2));

  // Balancer to server: to one connection, and broadcasts delivered here. The first frame the
  // peer sees is the balancer's, so the server's own broadcasts above did not go out locally.
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(balancer.Send(BalancerText(guid, "direct")));
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(op, 1);
  EXPECT_EQ(payload, "direct");
  ASSERT_TRUE(balancer.Send(BalancerText("", "everyone")));
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(payload, "everyone");
  ASSERT_TRUE(balancer.Send("0000000032" + guid + "bin", true));
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(op, 2);
  EXPECT_EQ(payload, "bin");
  ASSERT_TRUE(balancer.Send("0000000000all-bin", true));
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(op, 2);
  EXPECT_EQ(payload, "all-bin");
  // An excluded or unknown receiver gets nothing; a message the balancer got wrong is reported
  // and the link stays.
  TvrnWSLoadBalancerMessage excluded(nullptr);
  excluded.Exclude = guid;
  excluded.Text = "not for you";
  ASSERT_TRUE(balancer.Send(excluded.Write()));
  ASSERT_TRUE(balancer.Send(BalancerText(other, "nobody here")));
  ASSERT_TRUE(balancer.Send("xyz"));
  ASSERT_TRUE(balancer.Send("short", true));
  ASSERT_TRUE(WaitUntil([&] { return events.ErrorList().size() == 2; }));
  EXPECT_EQ(events.ErrorList()[0], "'xyz' is not a valid integer value");
  EXPECT_EQ(events.ErrorList()[1], "Stream read error");
  ASSERT_TRUE(balancer.Send(BalancerText(guid, "still linked")));
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(payload, "still linked");
  EXPECT_EQ(balancer.Links.load(), 1);
  EXPECT_EQ(f.Events.Connects.load(), 1);
  peer.Close();
  EXPECT_TRUE(WaitForMessage(balancer, ConnectionMessage(false, guid)));
  EXPECT_EQ(events.ErrorList().size(), 2u) << events.ErrorList().back();
}

// The link drops, stays down while the balancer refuses it, and comes back through its
// reconnects. While it is down a write for another server reports failure and a broadcast is
// delivered here; back up, the server announces itself and its connections again.
TEST(LoadBalancerLink, DropsAndComesBack) {
  TBalancerStandIn balancer;
  // Before the server: its handlers may run until it has gone.
  TLinkEvents events;
  TServerFixture f;
  Link(f, balancer, events, 1);
  f.Start();
  ASSERT_TRUE(WaitUntil([&] { return CountText(balancer, "vrn@lb@server@ready") == 1; }, 10000));
  TRawPeer peer;
  const std::string guid = OpenPeer(f, peer, 1);
  ASSERT_FALSE(guid.empty());
  ASSERT_TRUE(WaitForMessage(balancer, ConnectionMessage(true, guid)));

  balancer.LinkMode = TBalancerStandIn::lmRefuse;
  balancer.DropLink();
  ASSERT_TRUE(WaitUntil([&] { return events.Disconnects.load() == 1; }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return !f.Server->ClientLoadBalancer()->Active(); }));
  EXPECT_FALSE(f.Server->WriteData("0123456789ABCDEF0123456789ABCDEF", "lost"));
  TMemoryStream data;
  data.WriteBuffer("b", 1);
  EXPECT_FALSE(f.Server->WriteData("0123456789ABCDEF0123456789ABCDEF", &data, 0, stmNone));
  f.Server->Broadcast("while down");
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(payload, "while down");
  // The connection's own Guid is still written here.
  EXPECT_TRUE(f.Server->WriteData(guid, "local"));
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(payload, "local");
  // At least one reconnect was refused before the balancer takes links again.
  ASSERT_TRUE(WaitUntil([&] { return balancer.Requests().size() >= 2; }, 10000));
  balancer.ClearMessages();
  balancer.LinkMode = TBalancerStandIn::lmAccept;
  ASSERT_TRUE(WaitUntil([&] { return CountText(balancer, "vrn@lb@server@ready") == 1; }, 15000));
  EXPECT_EQ(balancer.Links.load(), 2);
  EXPECT_EQ(events.Connects.load(), 2);
  const std::vector<std::string> texts = balancer.Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], ConnectionMessage(true, guid));
  EXPECT_TRUE(f.Server->WriteData("0123456789ABCDEF0123456789ABCDEF", "found"));
}

// A balancer that takes the link and never answers holds up neither the server's start nor its
// stop; a stopped server's link does not reconnect, and a new start links again.
TEST(LoadBalancerLink, StartAndStopAreBounded) {
  TBalancerStandIn balancer;
  balancer.LinkMode = TBalancerStandIn::lmSilent;
  // Before the server: its handlers may run until it has gone.
  TLinkEvents events;
  TServerFixture f;
  Link(f, balancer, events, 1);
  f.Server->ClientLoadBalancer()->ConnectTimeout = 2000;
  f.Server->ClientLoadBalancer()->DisconnectWaitTimeOut = 2000;
  uint64_t start = GetTickCount64();
  f.Start();
  EXPECT_LT(GetTickCount64() - start, 2000u);
  ASSERT_TRUE(WaitUntil([&] { return balancer.Requests().size() == 1; }, 10000));
  start = GetTickCount64();
  f.Server->SetActive(false);
  EXPECT_LT(GetTickCount64() - start, 5000u);
  EXPECT_FALSE(f.Server->ClientLoadBalancer()->Active());
  // No reconnect follows the stop (the watchdog would try every second).
  const size_t requests = balancer.Requests().size();
  EXPECT_FALSE(WaitUntil([&] { return balancer.Requests().size() > requests; }, 2500));

  // Each start takes a new port: the one the server gave up may have been handed to another
  // test's connection on this machine meanwhile.
  balancer.LinkMode = TBalancerStandIn::lmAccept;
  f.Server->Bindings()->Items(0)->SetPort(0);
  f.Server->SetActive(true);
  EXPECT_TRUE(WaitUntil([&] { return CountText(balancer, "vrn@lb@server@ready") == 1; }, 10000));
  f.Server->SetActive(false);
  EXPECT_TRUE(WaitUntil([&] { return !balancer.HasLink(); }, 5000));
  // Gone with the server while linked.
  f.Server->Bindings()->Items(0)->SetPort(0);
  f.Server->SetActive(true);
  EXPECT_TRUE(WaitUntil([&] { return CountText(balancer, "vrn@lb@server@ready") == 2; }, 10000));
  start = GetTickCount64();
  f.Server.reset();
  EXPECT_LT(GetTickCount64() - start, 5000u);
  EXPECT_TRUE(WaitUntil([&] { return !balancer.HasLink(); }, 5000));
}

// A balancer that takes the link and never answers the upgrade is given ConnectTimeout, then
// dropped and tried again.
TEST(LoadBalancerLink, AnUnansweredUpgradeIsTriedAgain) {
  TBalancerStandIn balancer;
  balancer.LinkMode = TBalancerStandIn::lmSilent;
  // Before the server: its handlers may run until it has gone.
  TLinkEvents events;
  TServerFixture f;
  Link(f, balancer, events, 1);
  f.Server->ClientLoadBalancer()->ConnectTimeout = 500;
  f.Start();
  ASSERT_TRUE(WaitUntil([&] { return !events.ErrorList().empty(); }, 10000));
  EXPECT_EQ(events.ErrorList()[0], RSLBHandshakeTimeOut);
  balancer.LinkMode = TBalancerStandIn::lmAccept;
  EXPECT_TRUE(WaitUntil([&] { return CountText(balancer, "vrn@lb@server@ready") == 1; }, 15000));
  EXPECT_GE(balancer.Requests().size(), 2u);
  EXPECT_EQ(events.Connects.load(), 1);
}

TEST(LoadBalancerLink, WithoutTheBalancerNothingIsSentThere) {
  TServerFixture f;
  f.Start();
  TRawPeer peer;
  ASSERT_FALSE(OpenPeer(f, peer, 1).empty());
  EXPECT_FALSE(f.Server->WriteData("0123456789ABCDEF0123456789ABCDEF", "x"));
  f.Server->Broadcast("here");
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(peer, op, payload));
  EXPECT_EQ(payload, "here");
}

// The self-test stays on this host where the binding allows it.
TEST(WatchDogMonitor, ConnectsOverLoopbackWhereItCan) {
  struct TCase {
    const char* IP;
    TIdIPVersion Version;
    const char* Host;
  };
  const TCase cases[] = {
      {"", Id_IPv4, "127.0.0.1"},
      {"0.0.0.0", Id_IPv4, "127.0.0.1"},
      {"127.0.0.2", Id_IPv4, "127.0.0.2"},
      {"192.0.2.7", Id_IPv4, "192.0.2.7"},
      {"::", Id_IPv6, "::1"},
      {"0:0:0:0:0:0:0:0", Id_IPv6, "::1"},
      {"::1", Id_IPv6, "::1"},
      {"2001:db8::7", Id_IPv6, "2001:db8::7"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.IP);
    TServerFixture f;
    TIdSocketHandle* binding = f.Server->Bindings()->Items(0);
    binding->SetIP(c.IP);
    binding->SetIPVersion(c.Version);
    EXPECT_EQ(f.Server->WatchDogMonitorHost(), c.Host);
  }
  TServerFixture none;
  none.Server->Bindings()->Clear();
  EXPECT_EQ(none.Server->WatchDogMonitorHost(), "127.0.0.1");
}

}  // namespace
