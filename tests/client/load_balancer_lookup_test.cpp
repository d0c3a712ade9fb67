// The client's load-balancer lookup against a stand-in balancer: the balancer's binding decides
// where the client connects; without an answer a line of Servers does; without either the client
// keeps its own address. Failures of the lookup reach OnLoadBalancerError only.
#include <gtest/gtest.h>

#include "client_fixtures.h"
#include "common/balancer_standin.h"
#include "common/loopback_ports.h"
#include "tls/tls_fixtures.h"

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

// An https peer whose certificate a private authority signed (the tests' CA): it answers the
// balancer's binding request, the session login, and the upgrade that spends the session.
class TPrivateAuthorityPeer {
 public:
  explicit TPrivateAuthorityPeer(std::string aBinding) : FBinding(std::move(aBinding)) {
    FServer.OnExecute = [this](TIdContext* aContext) { Serve(aContext->Connection()); };
    Port = FServer.Start();
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
  }
  Word Port = 0;

 private:
  void Serve(TIdTCPConnection* aConnection) {
    TIdIOHandler* io = aConnection->IOHandler();
    const std::string request = io->ReadLn(LF, 10000, 16384);
    std::string key;
    for (std::string line = io->ReadLn(LF, 10000, 16384); !line.empty(); line = io->ReadLn(LF, 10000, 16384))
      if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19);
    {
      std::lock_guard<std::mutex> g(FLock);
      FRequests.push_back(request);
    }
    auto answer = [&](const std::string& aBody) {
      io->Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(aBody.size()) +
                "\r\nConnection: close\r\n\r\n" + aBody);
      aConnection->Disconnect();
    };
    if (request.rfind("GET /vrn@lb@client@get@binding ", 0) == 0) return answer(FBinding);
    if (request.rfind("GET /vrn/req/auth/session/u/p ", 0) == 0) return answer("s1\r\n\r\n\r\n");
    io->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + TvrnWSHandshake::GetSecWebSocketAccept(key) + "\r\n\r\n");
    // Holds the connection until the client ends it.
    while (aConnection->Connected()) io->CheckForDataOnSource(100);
    aConnection->Disconnect();
  }

  std::string FBinding;
  TTLSEchoServer FServer;
  std::mutex FLock;
  std::vector<std::string> FRequests;
};

// The balancer lookup and the session login go over https with the client's TLS settings: a
// peer signed by a private authority is reached when the client trusts that authority, and
// refused (the lookup reports it, the login fails the connect) when it verifies without it.
TEST(LoadBalancerLookup, HttpsWithTheClientsTLSSettings) {
  const TTestCertificates& certs = TTestCertificates::Get();
  TEchoServer server;
  TPrivateAuthorityPeer peer("{\"method\":\"vrn@lb@server@binding\",\"host\":\"127.0.0.1\",\"port\":" +
                             std::to_string(server.Port) + ",\"ssl\":false}");
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    auto secure = [&](TvrnWSClient& aClient) {
      aClient.TLSOptions()->VerifyCertificate = true;
      // The upgrade's own TLS walks the chain up to the authority too.
      aClient.TLSOptions()->VerifyDepth = 9;
      if (trusted) aClient.TLSOptions()->RootCertFile = certs.CA;
    };
    // The balancer names the plain echo server; the configured address is one where nobody
    // listens.
    TClientEvents events;
    TLookupErrors errors;
    auto client = NewClient("wss://127.0.0.1:" + std::to_string(FreePort()), &events);
    errors.Attach(*client);
    secure(*client);
    client->LoadBalancer()->Enabled = true;
    client->LoadBalancer()->Host = "127.0.0.1";
    client->LoadBalancer()->Port = peer.Port;
    EXPECT_EQ(client->Connect(cConnectMs), trusted) << events.LastException();
    EXPECT_EQ(errors.Count(), trusted ? 0u : 1u);
    EXPECT_EQ(client->Port, trusted ? server.Port : client->Port) << "the balancer's port";
    // The session login, then the upgrade with the session on the same peer.
    TClientEvents loginEvents;
    auto login = NewClient("wss://127.0.0.1:" + std::to_string(peer.Port) + "/", &loginEvents);
    secure(*login);
    login->Authentication()->Enabled = true;
    login->Authentication()->Session()->Enabled = true;
    login->Authentication()->User = "u";
    login->Authentication()->Password = "p";
    EXPECT_EQ(login->Connect(cConnectMs), trusted) << loginEvents.LastException();
    EXPECT_EQ(login->Authentication()->Session()->ID, trusted ? "s1" : "");
    EXPECT_EQ(login->Options()->Parameters(), trusted ? "/vrn/auth/session/s1" : "/");
    EXPECT_EQ(loginEvents.ExceptionsWithoutConnection, trusted ? 0 : 1);
  }
  // Only the trusted round reached the peer's requests.
  EXPECT_EQ(peer.Requests(), (std::vector<std::string>{"GET /vrn@lb@client@get@binding HTTP/1.1",
                                                        "GET /vrn/req/auth/session/u/p HTTP/1.1",
                                                        "GET /vrn/auth/session/s1 HTTP/1.1"}));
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
