// The client's load-balancer lookup against a stand-in balancer: the balancer's binding decides
// where the client connects; without an answer a line of Servers does; without either the client
// keeps its own address. Failures of the lookup reach OnLoadBalancerError only.
#include <gtest/gtest.h>

#include "client_fixtures.h"
#include "common/balancer_standin.h"
#include "common/loopback_ports.h"

using namespace vrn;
using namespace vrn::test;

namespace {

struct TLookupErrors {
  std::mutex Lock;
  std::vector<std::string> Texts;
  void Attach(TvrnWSClient& aClient) {
    aClient.OnLoadBalancerError = [this](TObject*, const std::string& e) {
      std::lock_guard<std::mutex> g(Lock);
      Texts.push_back(e);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(Lock);
    return Texts.size();
  }
};

TEST(LoadBalancerLookup, TheBalancerNamesTheServer) {
  TEchoServer server;
  TBalancerStandIn balancer;
  balancer.SetBindingReply("{\"method\":\"vrn@lb@server@binding\",\"host\":\"127.0.0.1\",\"port\":" +
                           std::to_string(server.Port) + ",\"ssl\":false}");
  TClientEvents events;
  TLookupErrors errors;
  // The configured address is one where nobody listens.
  auto client = NewClient("ws://127.0.0.1:" + std::to_string(FreePort()), &events);
  errors.Attach(*client);
  client->LoadBalancer()->Enabled = true;
  client->LoadBalancer()->Host = "127.0.0.1";
  client->LoadBalancer()->Port = balancer.Port;
  ASSERT_TRUE(client->Connect(10000)) << events.LastException();
  EXPECT_EQ(client->Port, server.Port);
  EXPECT_FALSE(client->TLS);
  EXPECT_EQ(server.Accepted.load(), 1);
  ASSERT_EQ(balancer.Requests().size(), 1u);
  EXPECT_EQ(balancer.Requests()[0], "GET /vrn@lb@client@get@binding HTTP/1.1");
  EXPECT_EQ(errors.Count(), 0u);
}

TEST(LoadBalancerLookup, FallsBackToServersThenToItsOwnAddress) {
  TEchoServer server;
  const std::string closed = std::to_string(FreePort());
  struct TCase {
    const char* Name;
    std::vector<std::string> Servers;
    bool BalancerAnswersEmpty;
    size_t Errors;
  };
  const TCase cases[] = {
      // Unreachable balancer: reported; a line of Servers is taken.
      {"servers", {"ws://127.0.0.1:" + std::to_string(server.Port)}, false, 1},
      // Lines that are no address are skipped; after ten picks the client keeps its address.
      {"no usable server", {"nothing here"}, false, 1},
      {"empty list", {}, false, 1},
      // A balancer with nothing to say is no error.
      {"empty answer", {}, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBalancerStandIn balancer;
    TClientEvents events;
    TLookupErrors errors;
    auto client = NewClient(server.URL(), &events);
    errors.Attach(*client);
    client->LoadBalancer()->Enabled = true;
    client->LoadBalancer()->Host = "127.0.0.1";
    client->LoadBalancer()->Port = c.BalancerAnswersEmpty ? balancer.Port : std::stoi(closed);
    for (const std::string& line : c.Servers) client->LoadBalancer()->Servers()->Add(line);
    if (c.Name == std::string("servers")) client->Port = std::stoi(closed);
    EXPECT_TRUE(client->Connect(10000)) << events.LastException();
    EXPECT_EQ(client->Port, server.Port);
    EXPECT_EQ(errors.Count(), c.Errors);
    EXPECT_TRUE(events.ExceptionTexts().empty());
  }
}

// A Servers line whose port is no number fails the connect.
TEST(LoadBalancerLookup, ServerLineWithABadPortFailsTheConnect) {
  TClientEvents events;
  auto client = NewClient("ws://127.0.0.1:" + std::to_string(FreePort()), &events);
  client->LoadBalancer()->Enabled = true;
  client->LoadBalancer()->Host = "127.0.0.1";
  client->LoadBalancer()->Port = FreePort();
  client->LoadBalancer()->Servers()->Add("ws://127.0.0.1:port");
  EXPECT_FALSE(client->Connect(5000));
  EXPECT_EQ(events.ExceptionTexts(), std::vector<std::string>{"'port' is not a valid integer value"});
}

}  // namespace
