// The server over TLS on either transport (the suite runs once more on the completion-port
// engine): our client and Python websockets over wss:// (small to large messages, fragments,
// pings, closes from either side), the openssl tool's handshake with ALPN, and peers that send
// no TLS, reset in the middle of the handshake or send a record that does not decrypt, each
// ended alone while a wss:// connection opened before goes on; a stop during a handshake, and
// TLS on one binding only.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "client/client_fixtures.h"
#include "common/loopback_ports.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// An echo server on 127.0.0.1 speaking TLS with the test CA's certificate for localhost and
// 127.0.0.1; "close:<code>" asks it to close with that code.
struct TSecureServer : TServerFixture {
  TSecureServer() {
    TTestCertificates::Serve(*Server);
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) {
      if (t.rfind("close:", 0) == 0) c->Close(StrToInt(t.substr(6, t.find(':', 6) - 6)));
      else c->WriteData(t);
    };
    // Failures of a connection's transport reach the TCP server.
    Server->GetTCPServer()->OnException = [this](TIdContext*, Exception& e) { Events.Add("error", e.Message()); };
    Server->Options()->CleanDisconnect = true;
  }
  std::string URL(const std::string& aHost = "127.0.0.1") const {
    return "wss://" + aHost + ":" + std::to_string(Port) + "/tls";
  }
};

// Our client, connected over wss:// and echoing.
struct TSecureClient {
  TSecureClient(const TSecureServer& aServer) : Client(NewClient(aServer.URL(), &Events)) {}
  bool Echoes(const std::string& aText, int aTimeoutMs = 20000) {
    const int before = Events.Messages.load();
    Client->WriteData(aText);
    return WaitUntil([&] { return Events.Messages.load() > before; }, aTimeoutMs) &&
           Events.Message(static_cast<size_t>(before)) == aText;
  }
  TClientEvents Events;
  TOwned<TvrnWebSocketClient> Client;
};

TEST(ServerTLS, OurClientEchoesEverySizeAndClosesEitherWay) {
  TSecureServer f;
  f.Start();
  if (CompletionPortRun()) {
    EXPECT_NE(dynamic_cast<TvrnIdServerIOHandlerIOCPOpenSSL*>(f.Server->HandlerSSL()), nullptr);
  }
  TSecureClient c(f);
  ASSERT_TRUE(c.Client->Connect(10000)) << c.Events.LastException();
  // Sizes around the record size (16384) and the receive size, up to several records per receive.
  for (size_t size : {size_t(0), size_t(1), size_t(125), size_t(16383), size_t(16384), size_t(16385),
                      size_t(65536), size_t(1) << 20, size_t(4) << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, 't');
    if (size > 0) text[size - 1] = 'z';
    EXPECT_TRUE(c.Echoes(text));
    std::string bytes(size, '\xfe');
    TStringStream stream(bytes);
    const int before = c.Events.Binaries.load();
    c.Client->WriteData(&stream);
    ASSERT_TRUE(WaitUntil([&] { return c.Events.Binaries.load() > before; }, 20000));
    EXPECT_TRUE(c.Events.Binary(static_cast<size_t>(before)) == bytes);
  }
  EXPECT_TRUE(c.Client->Ping(5000, "over tls"));
  // The client closes: the server sees it.
  EXPECT_TRUE(c.Client->Disconnect(5000));
  EXPECT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1; }, 10000));
  // The server closes: the client sees its code.
  TSecureClient second(f);
  ASSERT_TRUE(second.Client->Connect(10000)) << second.Events.LastException();
  second.Client->WriteData("close:4003");
  ASSERT_TRUE(WaitUntil([&] { return second.Events.Disconnects.load() == 1; }, 10000));
  EXPECT_EQ(second.Events.CloseCodes(), std::vector<Integer>{4003});
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 10000));
}

TEST(ServerTLS, PythonWebSocketsPlaysItsExchangeOverWss) {
  TSecureServer f;
  f.Server->Options()->ValidateUTF8 = true;
  f.Start();
  TPeerProcess peer(PythonPeer("ws_client.py", {f.URL("localhost"), "--cafile", TTestCertificates::Get().CA}));
  EXPECT_EQ(peer.Wait(150000), 0) << peer.AllOutput();
  EXPECT_NE(peer.Output().find("OK"), std::string::npos) << peer.Output();
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 10000));
}

TEST(ServerTLS, TheOpenSSLClientHandshakesWithALPN) {
  struct {
    const char* Name;
    bool HTTP2;
    std::string Offer, Expect;
  } cases[] = {
      {"h2 with HTTP/2 on", true, "http/1.1,h2", "ALPN protocol: h2"},
      {"the application's choice", false, "h2,vrn", "ALPN protocol: vrn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSecureServer f;
    f.Server->HTTP2Options()->Enabled = c.HTTP2;
    if (!c.HTTP2)
      f.Server->OnSSLALPNSelect = [](TObject*, TStringList* offered, std::string& chosen) {
        chosen = offered->Strings(offered->Count() - 1);
      };
    f.Start();
    TPeerProcess tool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(f.Port), "-alpn", c.Offer,
                       "-CAfile", TTestCertificates::Get().CA, "-verify_return_error"});
    tool.WaitForLine("Verify return code", 10000);
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0) << tool.AllOutput();
    EXPECT_NE(tool.AllOutput().find(c.Expect), std::string::npos) << tool.AllOutput();
    EXPECT_NE(tool.AllOutput().find("Verify return code: 0 (ok)"), std::string::npos) << tool.AllOutput();
  }
}

// A TLS client on the TCP client that has upgraded to WebSocket; its socket can also be
// written to past the session.
struct TUpgradedTLSClient : TTLSClient {
  bool Upgrade(Word aPort) {
    Handler->SetReadTimeout(10000);
    Connect(aPort);
    Client->IOHandler()->Write(UpgradeRequest());
    for (std::string line = Client->IOHandler()->ReadLn(LF, 10000);; line = Client->IOHandler()->ReadLn(LF, 10000)) {
      if (line.find(" 101 ") != std::string::npos) Upgraded = true;
      if (line.empty()) return Upgraded;
    }
  }
  // Raw bytes on the socket, not through the session.
  void SendRaw(const std::string& aBytes) {
    TIdBytes bytes(aBytes.begin(), aBytes.end());
    Handler->Binding()->Send(bytes, 0, static_cast<Integer>(bytes.size()));
  }
  bool Upgraded = false;
};

TEST(ServerTLS, BadPeersAreEndedAloneWhileOthersGoOn) {
  // A handshake record cut short: the rest never comes.
  const std::string partialHello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'r');
  struct {
    const char* Name;
    std::function<bool(TSecureServer&)> Run;  // whether the server ended the peer
  } cases[] = {
      {"plain HTTP instead of TLS",
       [](TSecureServer& f) {
         TRawPeer peer;
         return peer.Connect(f.Port) && peer.Send(UpgradeRequest()) && peer.WaitClosed(10000);
       }},
      {"random bytes instead of TLS",
       [](TSecureServer& f) {
         TRawPeer peer;
         return peer.Connect(f.Port) && peer.Send(std::string(300, '\x5a')) && peer.WaitClosed(10000);
       }},
      {"reset in the middle of the handshake",
       [&](TSecureServer& f) {
         TRawPeer peer;
         if (!peer.Connect(f.Port) || !peer.Send(partialHello)) return false;
         linger abort{1, 0};
         ::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
         peer.Close();
         return WaitUntil([&] { return f.Server->Count() == 1; }, 10000);
       }},
      {"closed in the middle of the handshake",
       [&](TSecureServer& f) {
         TRawPeer peer;
         if (!peer.Connect(f.Port) || !peer.Send(partialHello)) return false;
         ::shutdown(peer.Fd(), SHUT_WR);
         return peer.WaitClosed(10000);
       }},
      // A record that does not decrypt, on a connection past its upgrade: read on the worker
      // on the completion port, where it must end this connection only.
      {"a record that does not decrypt",
       [&](TSecureServer& f) {
         TUpgradedTLSClient peer;
         if (!peer.Upgrade(f.Port)) return false;
         peer.SendRaw(std::string("\x17\x03\x03\x00\x40", 5) + std::string(64, '\x33'));
         const bool ended = WaitUntil([&] { return f.Server->Count() == 1; }, 10000);
         // Reported as the connection's failure, with the library's reason (the report may
         // come after the connection has left the server's list).
         EXPECT_TRUE(WaitUntil([&] { return !f.Events.Get("error").empty(); }, 10000));
         const std::vector<std::string> errors = f.Events.Get("error");
         if (!errors.empty()) {
           EXPECT_NE(errors.front().find("bad record mac"), std::string::npos) << ::testing::PrintToString(errors);
         }
         return ended;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSecureServer f;
    f.Start();
    TSecureClient good(f);
    ASSERT_TRUE(good.Client->Connect(10000)) << good.Events.LastException();
    ASSERT_TRUE(good.Echoes("before"));
    EXPECT_TRUE(c.Run(f));
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 1; }, 10000));
    EXPECT_TRUE(good.Echoes("after"));
    // And new peers are still served.
    TSecureClient later(f);
    ASSERT_TRUE(later.Client->Connect(10000)) << later.Events.LastException();
    EXPECT_TRUE(later.Echoes("later"));
  }
}

// A handshake that waits for its peer does not hold up a server stop (it would wait the read
// time-out otherwise, 30 s).
TEST(ServerTLS, AStopEndsAHandshakeUnderWay) {
  TSecureServer f;
  f.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(f.Port));
  ASSERT_TRUE(peer.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 1; }, 10000));
  const uint64_t start = GetTickCount64();
  f.Server->SetActive(false);
  EXPECT_LT(GetTickCount64() - start, 10000u);
  EXPECT_TRUE(peer.WaitClosed(5000));
  EXPECT_EQ(f.Server->Count(), 0);
}

// With SSLOptions.Port naming one binding, the other binding's connections stay in the clear
// and their bytes are read as they came.
TEST(ServerTLS, OnlyTheTLSPortSpeaksTLS) {
  TSecureServer f;
  const Word plainPort = static_cast<Word>(FreePort());
  const Word tlsPort = static_cast<Word>(FreePort());
  f.Server->Bindings()->Items(0)->SetPort(plainPort);
  TIdSocketHandle* secure = f.Server->Bindings()->Add();
  secure->SetIP("127.0.0.1");
  secure->SetPort(tlsPort);
  f.Server->SSLOptions()->Port = tlsPort;
  f.Start();
  TRawPeer plain;
  ASSERT_NE(f.Upgrade(plain).find(" 101 "), std::string::npos);
  ASSERT_TRUE(plain.Send(ClientFrame(1, "in the clear")));
  uint8_t op = 0;
  std::string got;
  ASSERT_TRUE(ReadServerFrame(plain, op, got));
  EXPECT_EQ(got, "in the clear");
  f.Port = tlsPort;
  TSecureClient c(f);
  ASSERT_TRUE(c.Client->Connect(10000)) << c.Events.LastException();
  EXPECT_TRUE(c.Echoes("over tls"));
}

}  // namespace

// On the completion port a TLS handshake is driven by its connection's receives and no pass
// waits for the socket: 64 peers that never start or never finish their handshakes, and one
// that drips a frame a byte per record, hold no worker, so an established connection and new
// ones served by the same (single) worker keep echoing while they are all there.
TEST(ServerTLS, SilentAndDrippingPeersHoldNoCompletionPortWorker) {
  if (CompletionPortRun()) GTEST_SKIP() << "runs in the plain test run";
  constexpr int kSilent = 64;
  TSecureServer f;
  UseCompletionPort(*f.Server);
  f.Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 1;
  // The silent peers stay for the whole test; a pass would wait this long for more of a frame.
  f.Server->RequestTimeOut = 120000;
  f.Server->Options()->SetReadTimeOut(1000);
  f.Start();
  TSecureClient established(f);
  ASSERT_TRUE(established.Client->Connect(10000)) << established.Events.LastException();
  ASSERT_TRUE(established.Echoes("before"));
  // Half never send a byte, half stop inside their ClientHello.
  std::vector<std::unique_ptr<TRawPeer>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<TRawPeer>());
    ASSERT_TRUE(silent.back()->Connect(f.Port));
    if (i % 2) {
      ASSERT_TRUE(silent.back()->Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == kSilent + 1; }, 20000));
  // A frame that is never finished, one byte per TLS record.
  TUpgradedTLSClient drip;
  ASSERT_TRUE(drip.Upgrade(f.Port));
  std::atomic<bool> stop{false};
  std::atomic<int> dripped{0};
  std::thread dripping([&] {
    const std::string head = ClientFrame(2, std::string(60000, 'd')).substr(0, 8);
    try {
      for (size_t i = 0; !stop.load(); ++i) {
        drip.Client->IOHandler()->Write(TIdBytes{static_cast<Byte>(i < head.size() ? head[i] : 'd')});
        ++dripped;
        // The pace of a slow peer, which is what this test is about, not a wait for state.
        Sleep(5);
      }
    } catch (const Exception&) {
      // Ended by the server: the count stops and the test says so.
    }
  });
  struct TJoin {
    std::atomic<bool>& Stop;
    std::thread& Thread;
    ~TJoin() {
      Stop = true;
      Thread.join();
    }
  } join{stop, dripping};
  ASSERT_TRUE(WaitUntil([&] { return dripped.load() > 20; }, 10000));
  for (const char* text : {"during 1", "during 2", "during 3"}) EXPECT_TRUE(established.Echoes(text));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    TSecureClient later(f);
    ASSERT_TRUE(later.Client->Connect(10000)) << later.Events.LastException();
    EXPECT_TRUE(later.Echoes("new"));
  }
  // They were all there meanwhile.
  EXPECT_GE(f.Server->Count(), kSilent + 2);
  const int before = dripped.load();
  EXPECT_TRUE(WaitUntil([&] { return dripped.load() > before + 5; }, 10000)) << "the dripping peer was ended";
}
