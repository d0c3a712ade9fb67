// Both clients verify a server the way the public authorities' chains are built: a root the
// client trusts, an intermediate authority the server sends, and the server's own certificate.
// With verification on and every other TLS option left at its default, the WebSocket client and
// the HTTP client wrapper reach the server (Python's websockets and http.server over TLS).
#include <gtest/gtest.h>

#include "client/http_client_wrapper.h"
#include "client_fixtures.h"
#include "common/peer_process.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The hosts a client names the server by: the certificate carries both.
const char* const cChainHosts[] = {"localhost", "127.0.0.1"};

}  // namespace

TEST(ClientTLSVerification, WebSocketClientTrustsAChainThroughAnIntermediate) {
  const TChainCertificates& chain = TChainCertificates::Get();
  TPeerProcess peer(PythonPeer("ws_echo_server.py", {"--tls", chain.Served, chain.LeafKey}));
  const int port = peer.Port();
  ASSERT_GT(port, 0) << peer.AllOutput();
  for (const char* host : cChainHosts) {
    SCOPED_TRACE(host);
    TClientEvents events;
    auto client = NewClient("wss://" + std::string(host) + ":" + std::to_string(port) + "/chain", &events);
    client->TLSOptions()->VerifyCertificate = true;
    client->TLSOptions()->RootCertFile = chain.Root;
    ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
    client->WriteData("through the intermediate");
    EXPECT_TRUE(WaitUntil([&] { return events.Messages.load() == 1; }, cConnectMs));
    EXPECT_EQ(events.Message(0), "through the intermediate");
    EXPECT_TRUE(client->Disconnect(cConnectMs));
  }
  // Without the root the same chain is refused: the verification is real.
  TClientEvents refused;
  auto stranger = NewClient("wss://localhost:" + std::to_string(port) + "/", &refused);
  stranger->TLSOptions()->VerifyCertificate = true;
  stranger->TLSOptions()->RootCertFile = TTestCertificates::Get().CA;
  EXPECT_FALSE(stranger->Connect(cConnectMs));
  EXPECT_EQ(refused.LastException().rfind("Error connecting with SSL.", 0), 0u) << refused.LastException();
}

TEST(ClientTLSVerification, HTTPClientWrapperTrustsAChainThroughAnIntermediate) {
  const TChainCertificates& chain = TChainCertificates::Get();
  TPeerProcess peer(PythonPeer("http_peer.py", {"--tls", chain.Served, chain.LeafKey}));
  const int port = peer.Port();
  ASSERT_GT(port, 0) << peer.AllOutput();
  for (const char* host : cChainHosts) {
    SCOPED_TRACE(host);
    TOwned<TvrnIdHTTP> http = MakeOwned<TvrnIdHTTP>(nullptr);
    http->TLSOptions()->VerifyCertificate = true;
    http->TLSOptions()->RootCertFile = chain.Root;
    http->SetConnectTimeout(cConnectMs);
    http->SetReadTimeout(cConnectMs);
    try {
      EXPECT_EQ(http->Get("https://" + std::string(host) + ":" + std::to_string(port) + "/hello"), "hello");
    } catch (const Exception& e) {
      ADD_FAILURE() << e.ClassName() << ": " << e.Message();
    }
  }
  TOwned<TvrnIdHTTP> stranger = MakeOwned<TvrnIdHTTP>(nullptr);
  stranger->TLSOptions()->VerifyCertificate = true;
  stranger->TLSOptions()->RootCertFile = TTestCertificates::Get().CA;
  EXPECT_THROW(stranger->Get("https://localhost:" + std::to_string(port) + "/hello"), Exception);
}
