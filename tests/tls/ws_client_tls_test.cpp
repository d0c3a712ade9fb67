// The WebSocket client and the OpenSSL client handler against real TLS servers: the openssl
// tool's server (TLS 1.2 and 1.3, ALPN, a server name it insists on, a client certificate it
// requires) and Python websockets over wss://, with certificate and host-name verification; and
// a client without the library fails plainly.
#include <gtest/gtest.h>

#include "client/client_fixtures.h"
#include "tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The openssl tool's server on 127.0.0.1 (or aAddress; port 0), reversing each line it gets;
// one connection.
struct TOpenSSLServer {
  explicit TOpenSSLServer(std::vector<std::string> aArgs, const std::string& aAddress = "127.0.0.1") {
    const TTestCertificates& certs = TTestCertificates::Get();
    aArgs.insert(aArgs.begin(), {"openssl", "s_server", "-accept", aAddress + ":0", "-naccept", "1", "-rev", "-cert",
                                 certs.Leaf, "-key", certs.LeafKey});
    Process = std::make_unique<TPeerProcess>(aArgs);
    if (auto line = Process->WaitForLine("ACCEPT", 10000)) Port = static_cast<Word>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  std::unique_ptr<TPeerProcess> Process;
  Word Port = 0;
};

TEST(WSClientTLS, TheOpenSSLServerIsReached) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    std::vector<std::string> ServerArgs;
    std::function<void(TTLSClient&)> Setup;
    bool Ok;
    std::string Version, ALPN;
  } cases[] = {
      {"TLS 1.2", {"-tls1_2"}, nullptr, true, "TLSv1.2", ""},
      {"TLS 1.3", {"-tls1_3"}, nullptr, true, "TLSv1.3", ""},
      {"ALPN", {"-alpn", "h2"}, [](TTLSClient& c) { c.Handler->ALPNProtocols()->Add("h2"); }, true, "TLSv1.3", "h2"},
      {"the server name it insists on",
       {"-servername", "localhost", "-cert2", certs.Leaf, "-key2", certs.LeafKey, "-servername_fatal"},
       [](TTLSClient& c) { c.Handler->SetURIToCheck("https://localhost/"); }, true, "TLSv1.3", ""},
      {"another server name",
       {"-servername", "localhost", "-cert2", certs.Leaf, "-key2", certs.LeafKey, "-servername_fatal"},
       [](TTLSClient& c) { c.Handler->SetURIToCheck("https://other.example/"); }, false, "", ""},
      {"a client certificate it requires",
       {"-Verify", "1", "-CAfile", certs.CA},
       [&](TTLSClient& c) {
         c.Handler->SSLOptions()->CertFile = certs.Client;
         c.Handler->SSLOptions()->KeyFile = certs.ClientKey;
       },
       true, "TLSv1.3", ""},
      {"no client certificate where one is required", {"-Verify", "1", "-CAfile", certs.CA}, nullptr, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TOpenSSLServer server(c.ServerArgs);
    ASSERT_NE(server.Port, 0) << server.Process->AllOutput();
    TTLSClient client;
    if (c.Setup) c.Setup(client);
    client.Handler->SetReadTimeout(10000);
    bool exchanged = false;
    try {
      client.Connect(server.Port);
      client.Client->IOHandler()->WriteLn("hello");
      // Under TLS 1.3 a refused client certificate shows at the first read.
      exchanged = client.Client->IOHandler()->ReadLn(LF, 10000) == "olleh";
    } catch (const Exception& e) {
      EXPECT_FALSE(c.Ok) << e.ClassName() << ": " << e.Message();
    }
    EXPECT_EQ(exchanged, c.Ok);
    if (exchanged) {
      EXPECT_EQ(client.Handler->GetSSLVersion(), c.Version);
      EXPECT_EQ(client.Handler->GetALPNProtocol(), c.ALPN);
    }
  }
}

// The server name goes out for a host name only: an address, given as the host or in
// URIToCheck, is never sent (RFC 6066 section 3). The openssl tool's server names what it got.
TEST(WSClientTLS, TheServerNameIsAHostNameNeverAnAddress) {
  const TTestCertificates& certs = TTestCertificates::Get();
  const std::string seen = "Hostname in TLS extension: ";
  struct {
    const char* Name;
    std::string Listen, Host, URIToCheck;
    std::string Sent;  // empty: none
  } cases[] = {
      {"a host name", "127.0.0.1", "localhost", "", "\"localhost\""},
      {"a host name to check", "127.0.0.1", "127.0.0.1", "https://localhost/", "\"localhost\""},
      {"an IPv4 address", "127.0.0.1", "127.0.0.1", "", ""},
      {"an IPv4 address to check", "127.0.0.1", "127.0.0.1", "https://127.0.0.1:8443/", ""},
      {"an IPv6 address", "[::1]", "::1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TOpenSSLServer server({"-servername", "localhost", "-cert2", certs.Leaf, "-key2", certs.LeafKey}, c.Listen);
    ASSERT_NE(server.Port, 0) << server.Process->AllOutput();
    {
      TTLSClient client;
      client.Client->SetHost(c.Host);
      if (c.Host.find(':') != std::string::npos) client.Client->SetIPVersion(Id_IPv6);
      if (!c.URIToCheck.empty()) client.Handler->SetURIToCheck(c.URIToCheck);
      client.Handler->SetReadTimeout(10000);
      client.Connect(server.Port);
      client.Client->IOHandler()->WriteLn("name");
      EXPECT_EQ(client.Client->IOHandler()->ReadLn(LF, 10000), "eman");
    }
    // One connection served: the server has ended and said all it had to.
    EXPECT_EQ(server.Process->Wait(10000), 0);
    const std::string& output = server.Process->AllOutput();
    if (c.Sent.empty()) EXPECT_EQ(output.find(seen), std::string::npos) << output;
    else EXPECT_NE(output.find(seen + c.Sent), std::string::npos) << output;
  }
}

// Python websockets' echo server over wss://, trusted through its CA, reached by name and by
// address; with verification on, a certificate that does not name the address is refused.
TEST(WSClientTLS, PythonWebSocketsEchoesOverWss) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    std::string Cert, Key, Host;
    bool Verify;
    bool Ok;
  } cases[] = {
      {"verified by name", certs.LocalhostOnly, certs.LocalhostOnlyKey, "localhost", true, true},
      {"verified by address", certs.Leaf, certs.LeafKey, "127.0.0.1", true, true},
      {"address the certificate does not name", certs.LocalhostOnly, certs.LocalhostOnlyKey, "127.0.0.1", true, false},
      {"unverified", certs.Stranger, certs.StrangerKey, "127.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPeerProcess peer(PythonPeer("ws_echo_server.py", {"--tls", c.Cert, c.Key}));
    const int port = peer.Port();
    ASSERT_GT(port, 0) << peer.AllOutput();
    TClientEvents events;
    auto client = NewClient("wss://" + c.Host + ":" + std::to_string(port) + "/tls", &events);
    client->TLSOptions()->VerifyCertificate = c.Verify;
    client->TLSOptions()->RootCertFile = certs.CA;
    client->TLSOptions()->VerifyDepth = 9;
    const bool connected = client->Connect(10000);
    EXPECT_EQ(connected, c.Ok) << events.LastException();
    if (!c.Ok) {
      EXPECT_EQ(events.LastException().rfind("Error connecting with SSL.", 0), 0u) << events.LastException();
      continue;
    }
    const std::string big(200000, 'w');
    client->WriteData("over tls");
    client->WriteData(big);
    EXPECT_TRUE(WaitUntil([&] { return events.Messages.load() >= 2; }, 10000));
    EXPECT_EQ(events.Message(0), "over tls");
    EXPECT_EQ(events.Message(1), big);
    EXPECT_TRUE(client->Disconnect(5000));
  }
}

TEST(WSClientTLS, WithoutTheLibraryTheConnectFailsPlainly) {
  ReleaseOpenSSL();
  SetOpenSSLLibraryFolder(NewTempFolder());
  TClientEvents events;
  auto client = NewClient("wss://127.0.0.1:1/", &events);
  EXPECT_FALSE(client->Connect(5000));
  EXPECT_EQ(events.LastException(), "Could not load SSL library.");
  SetOpenSSLLibraryFolder("");
}

}  // namespace
