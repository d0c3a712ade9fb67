// The WebSocket server over TLS against real peers: the openssl tool's client (TLS 1.2 and 1.3,
// ALPN, server name, client certificates, a host name that does not match) and Python
// websockets over wss://; and activations that cannot work fail plainly.
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A WebSocket echo server on 127.0.0.1 speaking TLS with aCert/aKey.
void SecureServer(TServerFixture& f, const std::string& aCert, const std::string& aKey) {
  f.Server->SSLOptions()->CertFile = aCert;
  f.Server->SSLOptions()->KeyFile = aKey;
  f.Server->SetSSL(true);
}

struct TClientRun {
  bool Connected;
  std::string Output;
};

// The openssl tool's client against 127.0.0.1:aPort; whether its handshake succeeded.
TClientRun OpenSSLClient(Word aPort, std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(aPort)});
  TPeerProcess tool(aArgs);
  tool.WaitForLine("Verify return code", 10000);
  tool.CloseInput();
  const int status = tool.Wait(10000);
  std::string output = tool.AllOutput();
  return {status == 0 && output.find("CONNECTED") != std::string::npos, output};
}

TEST(WSServerTLS, TheOpenSSLClientConnects) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    std::function<void(TServerFixture&)> Setup;
    std::vector<std::string> Args;
    bool Ok;
    std::string Expect;  // in the tool's output
  } cases[] = {
      {"TLS 1.2", nullptr, {"-tls1_2"}, true, "New, TLSv1.2"},
      {"TLS 1.3", nullptr, {"-tls1_3"}, true, "New, TLSv1.3"},
      {"only TLS 1.2 on the server", [](TServerFixture& f) { f.Server->SSLOptions()->Version = tls1_2; },
       {"-tls1_3"}, false, ""},
      {"ALPN h2 with HTTP/2 on", [](TServerFixture& f) { f.Server->HTTP2Options()->Enabled = true; },
       {"-alpn", "http/1.1,h2"}, true, "ALPN protocol: h2"},
      {"ALPN left to the application",
       [](TServerFixture& f) {
         f.Server->OnSSLALPNSelect = [](TObject*, TStringList* offered, std::string& chosen) {
           chosen = offered->Strings(offered->Count() - 1);
         };
       },
       {"-alpn", "h2,vrn"}, true, "ALPN protocol: vrn"},
      {"server name and host check", nullptr,
       {"-servername", "localhost", "-CAfile", certs.CA, "-verify_hostname", "localhost", "-verify_return_error"},
       true, "Verify return code: 0 (ok)"},
      {"host name that does not match", nullptr,
       {"-servername", "wrong.example", "-CAfile", certs.CA, "-verify_hostname", "wrong.example",
        "-verify_return_error"},
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerFixture f;
    // Settings the handler is made from come first.
    if (c.Setup) c.Setup(f);
    SecureServer(f, certs.Chain, certs.LeafKey);
    f.Start();
    TClientRun run = OpenSSLClient(f.Port, c.Args);
    EXPECT_EQ(run.Connected, c.Ok) << run.Output;
    if (!c.Expect.empty()) {
      EXPECT_NE(run.Output.find(c.Expect), std::string::npos) << run.Output;
    }
  }
}

// A server that asks for client certificates takes one its CA issued and refuses others.
TEST(WSServerTLS, ClientCertificatesAreChecked) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    std::vector<std::string> Args;
    bool Ok;
  } cases[] = {
      {"issued by the CA", {"-cert", certs.Client, "-key", certs.ClientKey}, true},
      {"self-signed", {"-cert", certs.Stranger, "-key", certs.StrangerKey}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerFixture f;
    SecureServer(f, certs.Leaf, certs.LeafKey);
    f.Server->SSLOptions()->RootCertFile = certs.CA;
    f.Server->SSLOptions()->VerifyCertificate = true;
    f.Server->SSLOptions()->VerifyDepth = 9;
    f.Server->OnSSLAfterCreateHandler = [](TObject*, TwsSSLHandler, TIdServerIOHandlerSSLBase* h) {
      static_cast<TIdServerIOHandlerSSLOpenSSL*>(h)->SSLOptions()->VerifyMode += {sslvrfFailIfNoPeerCert};
    };
    // The option is read when the handler is made.
    f.Server->SetSSL(false);
    f.Server->SetSSL(true);
    f.Start();
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-tls1_3", "-CAfile", certs.CA});
    TPeerProcess tool([&] {
      std::vector<std::string> a = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(f.Port)};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }());
    // Under TLS 1.3 the server's verdict on the client comes after the client's handshake: an
    // upgrade request answered with 101 shows it was accepted.
    tool.WriteInput("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The tool's own lines may run into the reply, so it is looked for anywhere in a line.
    bool upgraded = false;
    for (const uint64_t start = GetTickCount64(); !upgraded && GetTickCount64() - start < 10000;)
      if (auto line = tool.ReadLine(500)) upgraded = line->find("HTTP/1.1 101") != std::string::npos;
      else if (tool.Wait(0) >= 0) break;
    tool.CloseInput();
    tool.Wait(10000);
    EXPECT_EQ(upgraded, c.Ok) << tool.AllOutput();
  }
}

TEST(WSServerTLS, PythonWebSocketsPlaysItsExchangeOverWss) {
  const TTestCertificates& certs = TTestCertificates::Get();
  TServerFixture f;
  SecureServer(f, certs.Leaf, certs.LeafKey);
  f.Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) {
    if (t.rfind("close:", 0) == 0) c->Close(StrToInt(t.substr(6, t.find(':', 6) - 6)));
    else c->WriteData(t);
  };
  f.Server->Options()->CleanDisconnect = true;
  f.Start();
  TPeerProcess peer(PythonPeer("ws_client.py", {"wss://localhost:" + std::to_string(f.Port) + "/tls", "--cafile", certs.CA}));
  EXPECT_EQ(peer.Wait(150000), 0) << peer.AllOutput();
  EXPECT_NE(peer.Output().find("OK"), std::string::npos) << peer.Output();
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 10000));
}

TEST(WSServerTLS, ActivationsThatCannotServeTLSFailPlainly) {
  const TTestCertificates& certs = TTestCertificates::Get();
  {
    TServerFixture f;
    SecureServer(f, certs.Dir + "none.pem", certs.LeafKey);
    ExpectRaisesStartingWith([&] { f.Start(); }, "Could not load certificate.");
    EXPECT_FALSE(f.Server->Active());
  }
  ReleaseOpenSSL();
  SetOpenSSLLibraryFolder(NewTempFolder());
  {
    TServerFixture f;
    SecureServer(f, certs.VrnPem, certs.VrnPem);
    ExpectRaisesStartingWith([&] { f.Start(); }, "Could not load SSL library.");
    EXPECT_FALSE(f.Server->Active());
  }
  SetOpenSSLLibraryFolder("");
}

}  // namespace
