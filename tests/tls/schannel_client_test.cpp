// The WebSocket client and the HTTP client wrapper with TLSOptions.IOHandler iohSChannel: against
// our wss:// server on both engines and Python websockets over TLS (messages of every size
// class both ways, pings, close codes), and against our HTTPS server and Python's ssl-wrapped
// http.server (keep-alive, POST, the server verified by name).
#include <gtest/gtest.h>

#include "client/client_fixtures.h"
#include "client/http_client_wrapper.h"
#include "http/http_server_fixture.h"
#include "schannel_fixtures.h"
#include "server/server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A client of aURL through SChannel.
TOwned<TvrnWebSocketClient> SChannelWSClient(const std::string& aURL, TClientEvents* aEvents) {
  // The client comes back unconnected, so a caller can still set options such as VerifyCertificate
  // before it calls Connect.
  TOwned<TvrnWebSocketClient> client = NewClient(aURL, aEvents);
  client->TLSOptions()->IOHandler = iohSChannel;
  return client;
}

// Texts and binaries of every length class of a frame, up to 1 MiB, echoed back in order.
void ExchangeAllSizes(TvrnWebSocketClient& aClient, TClientEvents& aEvents) {
  // The sizes sit on the edges of the WebSocket length encodings: up to 125 fits the 7-bit field,
  // 126 to 65535 takes the 16-bit field, and 65536 upwards the 64-bit one. Zero covers the empty
  // message.
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20};
  std::vector<std::string> sent;
  for (size_t size : sizes) {
    std::string text(size, 'a');
    // Cycling through letters keeps the text valid UTF-8, and a lost or shifted piece shows up in
    // the comparison.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    aClient.WriteData(text);
    sent.push_back(text);
    TMemoryStream binary;
    std::string bytes(size, '\0');
    // Because 7 is odd, the bytes run through all 256 values before repeating: index 36 gives 252,
    // index 37 gives 259, which is cut to 3.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    binary.WriteBuffer(bytes.data(), static_cast<Integer>(size));
    // Writing leaves the position at the end, so the stream is rewound to its first byte before it
    // is handed over.
    binary.SetPosition(0);
    aClient.WriteData(&binary);
    sent.push_back(bytes);
  }
  const int count = static_cast<int>(std::size(sizes));
  // Both counts must be complete before the loop below may index the received messages. A failed
  // ASSERT leaves this helper only, so the calling test still runs on after it.
  ASSERT_TRUE(WaitUntil([&] { return aEvents.Messages >= count && aEvents.Binaries >= count; }, 60000))
      << aEvents.Messages << " " << aEvents.Binaries << " " << aEvents.LastException();
  for (int i = 0; i < count; ++i) {
    // Texts and binaries alternate in sent, so size i has its text at 2i and its binary at 2i + 1:
    // for 126, i is 3 and the entries are 6 and 7. Comparing inside EXPECT_TRUE keeps a mismatch
    // from printing up to a megabyte; only the size is shown.
    EXPECT_TRUE(aEvents.Message(static_cast<size_t>(i)) == sent[2 * static_cast<size_t>(i)]) << sizes[i];
    EXPECT_TRUE(aEvents.Binary(static_cast<size_t>(i)) == sent[2 * static_cast<size_t>(i) + 1]) << sizes[i];
  }
  EXPECT_TRUE(aClient.Ping(10000, "are you there"));
}

}  // namespace

TEST(SChannelClients, WebSocketClientAgainstOurWssServerOnBothEngines) {
  const TTestCertificates& c = TTestCertificates::Get();
  for (bool completionPort : {false, true}) {
    SCOPED_TRACE(completionPort ? "completion port" : "thread per connection");
    // A fresh root for each pass, declared before the server and the clients so that it outlives
    // them and the environment variable is restored last.
    TStoreRoot root;
    // The client below verifies the chain, which ends in the test authority; without this trust
    // its Connect would fail.
    root.TrustTestCA();
    TServerFixture f;
    f.Server->SSLOptions()->CertFile = c.Leaf;
    f.Server->SSLOptions()->KeyFile = c.LeafKey;
    f.Server->SetSSL(true);
    // A text starting with "close:" makes the server close with the number after it, so
    // "close:4001" gives substr(6) = "4001". Other texts are echoed. Binaries don't pass through
    // here.
    f.Server->OnMessage = [](TvrnWSConnection* aConnection, const std::string& t) {
      if (t.rfind("close:", 0) == 0) aConnection->Close(StrToInt(t.substr(6)));
      else aConnection->WriteData(t);
    };
    if (completionPort) UseCompletionPort(*f.Server);
    f.Start();
    // Verified by name, the way a browser would.
    TClientEvents events;
    auto client = SChannelWSClient("wss://localhost:" + std::to_string(f.Port) + "/schannel", &events);
    client->TLSOptions()->VerifyCertificate = true;
    ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
    ExchangeAllSizes(*client, events);
    client->WriteData("close:4001");
    ASSERT_TRUE(WaitUntil([&] { return events.Disconnects >= 1; }, 10000));
    // Comparing the whole vector also proves that exactly one close code was recorded.
    EXPECT_EQ(events.CloseCodes(), std::vector<Integer>{4001});
    // The client's own clean close reaches the server as 1000.
    TClientEvents second;
    auto clean = SChannelWSClient("wss://127.0.0.1:" + std::to_string(f.Port) + "/", &second);
    clean->Options()->CleanDisconnect = true;
    ASSERT_TRUE(clean->Connect(cConnectMs)) << second.LastException();
    EXPECT_TRUE(clean->Disconnect(10000));
    // The server drops its connections in its own time, hence the wait. Zero needs both clients
    // gone, the one the server closed and the one that left by itself.
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 10000));
    EXPECT_TRUE(events.ErrorTexts().empty());
  }
}

TEST(SChannelClients, WebSocketClientRefusesAServerItCannotTrust) {
  // The root stays empty here, so no authority is trusted. The server's certificate is
  // self-signed, which is why the status is 800B0109 (an untrusted root) and not 800B010A (no
  // chain could be built).
  TStoreRoot root;
  TServerFixture f;
  f.Server->SSLOptions()->CertFile = TTestCertificates::Get().Stranger;
  f.Server->SSLOptions()->KeyFile = TTestCertificates::Get().StrangerKey;
  f.Server->SetSSL(true);
  f.Start();
  TClientEvents events;
  auto client = SChannelWSClient("wss://localhost:" + std::to_string(f.Port) + "/", &events);
  client->TLSOptions()->VerifyCertificate = true;
  // A failed handshake makes Connect return false, and the exception's text and class arrive
  // through the events. The HTTP wrapper in the last test throws instead.
  EXPECT_FALSE(client->Connect(cConnectMs));
  EXPECT_EQ(events.LastException(),
            "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B0109: the chain ends in a "
            "root that is not trusted");
  EXPECT_EQ(events.LastExceptionClass(), "SChannelError");
}

// With RFC 8441 on, a server whose ALPN answer is "h2" gets the WebSocket through the extended
// CONNECT, never an HTTP/1.1 upgrade: Node's http2 server, which speaks HTTP/2 only, and ours.
TEST(SChannelClients, WebSocketOverHTTP2WhenALPNChoosesH2) {
  const TTestCertificates& c = TTestCertificates::Get();
  for (bool node : {true, false}) {
    SCOPED_TRACE(node ? "Node's http2 server" : "our server");
    TStoreRoot root;
    root.TrustTestCA();
    std::unique_ptr<TPeerProcess> peer;
    std::unique_ptr<TServerFixture> ours;
    // Starts at -1 for "no connection yet" and is atomic because the server's callback writes it
    // while the test polls it.
    std::atomic<int> transport{-1};
    Word port = 0;
    if (node) {
      peer = std::make_unique<TPeerProcess>(NodePeer("h2_ws_echo_server.js", {c.Leaf, c.LeafKey}));
      port = static_cast<Word>(peer->Port());
      ASSERT_GT(port, 0) << peer->AllOutput();
    } else {
      ours = std::make_unique<TServerFixture>();
      ours->Server->SSLOptions()->CertFile = c.Leaf;
      ours->Server->SSLOptions()->KeyFile = c.LeafKey;
      ours->Server->SetSSL(true);
      ours->Server->HTTP2Options()->Enabled = true;
      // RFC 8441 lets a client send the extended CONNECT only after the server has announced this
      // setting, so enabling HTTP/2 alone would not do.
      ours->Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
      ours->Server->Specifications()->RFC8441 = true;
      ours->Server->OnConnect = [&](TvrnWSConnection* aConnection) { transport = aConnection->Transport(); };
      ours->Start();
      port = ours->Port;
    }
    TClientEvents events;
    auto client = SChannelWSClient("wss://localhost:" + std::to_string(port) + "/h2", &events);
    client->Specifications()->RFC8441 = true;
    client->TLSOptions()->VerifyCertificate = true;
    ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
    TvrnWSConnectionClientPtr connection = client->Connection();
    ASSERT_TRUE(connection);
    // ALPN shows what TLS agreed on, the transport how the WebSocket is really carried; the
    // server's own view is checked next.
    EXPECT_EQ(connection->ALPNProtocol(), "h2");
    EXPECT_EQ(connection->Transport(), trpRFC8441);
    if (node) {
      EXPECT_TRUE(peer->WaitForLine("CONNECT websocket /h2", 10000).has_value()) << peer->Output();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return transport.load() == trpRFC8441; }, 10000));
    }
    // At HTTP/2's default limits, a 16384-byte frame and a 65535-byte window, 100000 bytes need
    // several DATA frames and a window update on the way.
    const std::string big(100000, 'h');
    client->WriteData("over h2 through schannel");
    client->WriteData(big);
    EXPECT_TRUE(WaitUntil([&] { return events.Messages.load() >= 2; }, 10000)) << events.LastException();
    EXPECT_EQ(events.Message(0), "over h2 through schannel");
    EXPECT_TRUE(events.Message(1) == big);
    EXPECT_TRUE(client->Ping(10000, "still there"));
    EXPECT_TRUE(client->Disconnect(cConnectMs));
    EXPECT_TRUE(events.ErrorTexts().empty());
  }
}

TEST(SChannelClients, WebSocketClientAgainstPythonWebSocketsOverTLS) {
  const TTestCertificates& c = TTestCertificates::Get();
  TPeerProcess peer(PythonPeer("ws_echo_server.py", {"--tls", c.Leaf, c.LeafKey}));
  const int port = peer.Port();
  ASSERT_GT(port, 0) << peer.AllOutput();
  TClientEvents events;
  auto client = SChannelWSClient("wss://localhost:" + std::to_string(port) + "/", &events);
  // No store root is set up because VerifyCertificate is left alone, unlike in the tests above.
  ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
  ExchangeAllSizes(*client, events);
  client->WriteData("close:4002:bye");
  ASSERT_TRUE(WaitUntil([&] { return events.Disconnects >= 1; }, 10000));
  EXPECT_EQ(events.CloseCodes(), std::vector<Integer>{4002});
  EXPECT_TRUE(peer.WaitForLine("CLOSE ", 10000).has_value()) << peer.Output();
}

TEST(SChannelClients, HTTPClientWrapperAgainstOurHTTPSServerAndPythons) {
  const TTestCertificates& c = TTestCertificates::Get();
  TStoreRoot root;
  root.TrustTestCA();
  // Ours: TLS on the port it listens on, keep-alive, a certificate for "localhost" only.
  THTTPServerFixture ours;
  TOwned<TIdServerIOHandlerSSLOpenSSL> tls = MakeOwned<TIdServerIOHandlerSSLOpenSSL>(nullptr);
  tls->SSLOptions()->CertFile = c.LocalhostOnly;
  tls->SSLOptions()->KeyFile = c.LocalhostOnlyKey;
  tls->SSLOptions()->SetMethod(sslvSSLv23);
  tls->SSLOptions()->Mode = sslmServer;
  ours.Server->SetIOHandler(tls.get());
  ours.Server->KeepAlive = true;
  // The answer ignores the port number, so TLS applies to whatever port the fixture was given.
  ours.Server->OnQuerySSLPort = [&](Word, bool& VUseSSL) { VUseSSL = true; };
  // Counts accepted connections, not requests, which is what lets the test see keep-alive at work.
  std::atomic<int> connects{0};
  ours.Server->OnConnect = [&](TIdContext*) { ++connects; };
  // Any path but "/hello" answers with the method, a space and the body, so the POST below yields
  // "POST over schannel". A request without a body has a null stream, read as empty text.
  ours.Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    TStream* body = Rq->PostStream();
    Rs->ContentText = Rq->Document == "/hello" ? std::string("hello")
                                                : Rq->Command + " " + (body ? ReadTextFromStream(body, -1) : "");
  };
  ours.Start();
  TPeerProcess python(PythonPeer("http_peer.py", {"--tls", c.Leaf, c.LeafKey}));
  const int pythonPort = python.Port();
  ASSERT_GT(pythonPort, 0) << python.AllOutput();

  for (const int port : {static_cast<int>(ours.Port), pythonPort}) {
    SCOPED_TRACE(port == ours.Port ? "ours" : "Python's");
    TOwned<TvrnIdHTTP> http = MakeOwned<TvrnIdHTTP>(nullptr);
    http->TLSOptions()->IOHandler = iohSChannel;
    http->TLSOptions()->VerifyCertificate = true;
    const std::string base = "https://localhost:" + std::to_string(port);
    EXPECT_EQ(http->Get(base + "/hello"), "hello");
    // Proves that the option really selected the SChannel class. The pointer kept below then shows
    // that the same handler also serves the POST.
    ASSERT_NE(dynamic_cast<TvrnIdSSLIOHandlerSocketSChannel*>(http->TLSHandler()), nullptr);
    TIdSSLIOHandlerSocketBase* first = http->TLSHandler();
    EXPECT_EQ(http->Get(base + "/hello"), "hello");
    // The second request went over the first one's connection.
    if (port == ours.Port) {
      EXPECT_EQ(connects.load(), 1);
    }
    TStringStream body("over schannel");
    EXPECT_EQ(http->Post(base + "/echo", &body), "POST over schannel");
    EXPECT_EQ(http->TLSHandler(), first);
  }

  // A name the certificate does not carry.
  TOwned<TvrnIdHTTP> wrong = MakeOwned<TvrnIdHTTP>(nullptr);
  wrong->TLSOptions()->IOHandler = iohSChannel;
  wrong->TLSOptions()->VerifyCertificate = true;
  try {
    wrong->Get("https://127.0.0.1:" + std::to_string(ours.Port) + "/hello");
    ADD_FAILURE() << "reached";
  } catch (const SChannelError& e) {
    EXPECT_EQ(e.Message(),
              "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B010F: the certificate "
              "does not name the host");
  }
}
