// TLS sessions between our own client and server handlers on loopback: echo over TLS 1.2 and
// 1.3, a reader and writers on one session at once, host-name verification, a peer that goes
// away, a silent peer and garbage during the handshake (each a clear error in bounded time), an
// empty server name, and a TLS 1.0-only method under the system's security level.
#include <signal.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tls/ssl_exceptions.h"
#include "tls_fixtures.h"
#include "transport/raw_peer.h"

using namespace vrn;
using namespace vrn::test;

namespace {

TEST(TLSSession, EchoOverTLS12And13) {
  struct {
    TIdSSLVersion ServerMethod;
    const char* Version;
  } cases[] = {{sslvTLSv1_2, "TLSv1.2"}, {sslvTLSv1_3, "TLSv1.3"}, {sslvSSLv23, "TLSv1.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Version);
    TTLSEchoServer server;
    server.Handler->SSLOptions()->SetMethod(c.ServerMethod);
    // The server picks from what the client offers.
    server.Handler->OnALPNSelect = [](TObject*, TStringList* offered, std::string& chosen) {
      if (offered->IndexOf("vrn-test") >= 0) chosen = "vrn-test";
    };
    const Word port = server.Start();
    TTLSClient client;
    client.Handler->ALPNProtocols()->Add("other");
    client.Handler->ALPNProtocols()->Add("vrn-test");
    std::string cipher;
    client.Handler->OnStatusInfo = [&](const std::string& m) {
      if (m.rfind("Cipher: name = ", 0) == 0) cipher = m;
    };
    client.Connect(port);
    EXPECT_EQ(client.Handler->GetSSLVersion(), c.Version);
    EXPECT_EQ(client.Handler->GetALPNProtocol(), "vrn-test");
    EXPECT_NE(cipher.find("; bits = "), std::string::npos) << cipher;
    for (const std::string& line : std::vector<std::string>{"one", std::string(100000, 'x'), "three"}) {
      client.Client->IOHandler()->WriteLn(line);
      EXPECT_EQ(client.Client->IOHandler()->ReadLn(LF, 10000, 200000), line);
    }
  }
}

// One session used by a reader and two writers at the same moment, on both sides: every line
// arrives whole and in its writer's order.
TEST(TLSSession, ReaderAndWritersShareOneSession) {
  constexpr int kLines = 2000;
  TTLSEchoServer server;
  std::atomic<int> pushed{0};
  server.OnExecute = [&](TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    // The server's own writer pushes while its connection thread reads and echoes.
    std::thread pusher([&] {
      for (int i = 0; i < kLines; ++i) io->WriteLn("push " + std::to_string(i));
      pushed = 1;
    });
    for (int i = 0; i < 2 * kLines; ++i) io->WriteLn(io->ReadLn());
    pusher.join();
    AContext->Connection()->Disconnect();
  };
  const Word port = server.Start();
  TTLSClient client;
  client.Connect(port);
  TIdIOHandler* io = client.Client->IOHandler();
  std::mutex writeOrder;
  std::thread a([&] {
    for (int i = 0; i < kLines; ++i) {
      std::lock_guard<std::mutex> g(writeOrder);
      io->WriteLn("a " + std::to_string(i));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kLines; ++i) {
      std::lock_guard<std::mutex> g(writeOrder);
      io->WriteLn("b " + std::to_string(i));
    }
  });
  std::map<std::string, int> next;
  for (int i = 0; i < 3 * kLines; ++i) {
    const std::string line = io->ReadLn(LF, 20000);
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string tag = line.substr(0, space);
    ASSERT_EQ(line.substr(space + 1), std::to_string(next[tag]++)) << tag;
  }
  a.join();
  b.join();
  EXPECT_EQ(next["a"], kLines);
  EXPECT_EQ(next["b"], kLines);
  EXPECT_EQ(next["push"], kLines);
}

TEST(TLSSession, VerificationChecksTheHostName) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    std::string URI;  // the name the client means to reach
    std::string Root;
    bool Ok;
  } cases[] = {
      {"name in the certificate", "https://localhost/", certs.CA, true},
      {"address in the certificate", "", certs.CA, true},
      {"other name", "https://wrong.example/", certs.CA, false},
      {"untrusted issuer", "https://localhost/", certs.Stranger, false},
  };
  TTLSEchoServer server;
  server.Handler->SSLOptions()->CertFile = certs.Chain;
  const Word port = server.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTLSClient client;
    client.Handler->SSLOptions()->RootCertFile = c.Root;
    client.Handler->SSLOptions()->VerifyMode = {sslvrfPeer};
    client.Handler->SSLOptions()->VerifyDepth = 9;
    client.Handler->SetURIToCheck(c.URI);
    if (c.Ok) {
      client.Connect(port);
      client.Client->IOHandler()->WriteLn("verified");
      EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "verified");
    } else {
      ExpectRaisesStartingWith([&] { client.Connect(port); }, "Error connecting with SSL.");
    }
  }
}

// The server name goes out always; the empty one the library refuses leaves no error behind
// that the handshake's next call would take for its own.
TEST(TLSSession, AnEmptyServerNameLeavesNoStaleError) {
  TTLSEchoServer server;
  const Word port = server.Start();
  TTLSClient client;
  client.Handler->SetURIToCheck("https://");
  client.Connect(port);
  EXPECT_EQ(client.Handler->SSLSocket()->HostName(), "");
  EXPECT_EQ(ossl::ERR_peek_error(), 0ul);
  client.Client->IOHandler()->WriteLn("no name");
  EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "no name");
}

TEST(TLSSession, ATLS10OnlyMethodIsRefusedAtTheSecurityLevel) {
  TTLSEchoServer server;
  const Word port = server.Start();
  TTLSClient client;
  client.Handler->SSLOptions()->SetMethod(sslvTLSv1);
  ExpectRaisesStartingWith([&] { client.Connect(port); }, "Error connecting with SSL.");
}

// Writing on after the peer has gone ends in a socket error: no signal, no hang.
TEST(TLSSession, APeerThatGoesAwayGivesASocketError) {
  struct sigaction old {};
  sigaction(SIGPIPE, nullptr, &old);
  TTLSEchoServer server;
  std::atomic<bool> gone{false};
  server.OnExecute = [&](TIdContext* AContext) {
    AContext->Connection()->IOHandler()->ReadLn();
    AContext->Connection()->Disconnect();
    gone = true;
  };
  const Word port = server.Start();
  TTLSClient client;
  client.Connect(port);
  client.Client->IOHandler()->WriteLn("bye");
  ASSERT_TRUE(WaitUntil([&] { return gone.load(); }));
  EXPECT_THROW(
      {
        for (int i = 0; i < 1000; ++i) client.Client->IOHandler()->WriteLn(std::string(10000, 'z'));
      },
      EIdException);
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, old.sa_handler);
}

TEST(TLSSession, SilentOrGarbledPeersGetAClearErrorInBoundedTime) {
  TTLSEchoServer server;
  const Word port = server.Start();
  // A client that never completes the handshake, then one that sends garbage.
  {
    TRawPeer silent;
    ASSERT_TRUE(silent.Connect(port));
    TRawPeer garbage;
    ASSERT_TRUE(garbage.Connect(port));
    ASSERT_TRUE(garbage.Send(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_TRUE(WaitUntil([&] { return !server.TakeErrors().empty(); }, 10000));
  }
  // The server goes on serving.
  TTLSClient client;
  client.Connect(port);
  client.Client->IOHandler()->WriteLn("still here");
  EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "still here");

  // A server that never answers the client's hello: the client's handshake gives up in its time.
  TIdStack::IncUsage();
  {
    TOwned<TIdTCPServer> mute(Make<TIdTCPServer>(nullptr));
    std::atomic<bool> stop{false};
    mute->OnExecute = [&](TIdContext*) {
      WaitUntil([&] { return stop.load(); }, 10000);
    };
    TIdSocketHandle* binding = mute->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    mute->SetActive(true);
    TTLSClient waiting;
    waiting.Client->SetReadTimeout(300);
    const uint64_t start = GetTickCount64();
    ExpectRaisesStartingWith([&] { waiting.Connect(binding->Port()); }, "Error connecting with SSL.");
    EXPECT_LT(GetTickCount64() - start, 5000u);
    stop = true;
    mute->SetActive(false);
  }
  TIdStack::DecUsage();
}

}  // namespace
