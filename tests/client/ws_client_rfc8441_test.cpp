// WebSocket over HTTP/2 (RFC 8441): our client to our server over TLS with ALPN "h2", and the
// fallback to the RFC 6455 upgrade when the server's HTTP/2 is off; also curl's h2 over TLS
// against the server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client_fixtures.h"
#include "common/peer_process.h"
#include "common/wait_until.h"
#include "engine/http2/http2_frame.h"
#include "server/server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

// Has to run before the server starts. Only the HTTP/2 switch follows aHTTP2; RFC 8441 stays
// enabled in both cases, so the fallback test differs from the others in that one setting.
void SecureHTTP2Server(TServerFixture& f, bool aHTTP2) {
  TTestCertificates::Serve(*f.Server);
  f.Server->HTTP2Options()->Enabled = aHTTP2;
  // A client may send the extended CONNECT only after the server has announced this setting.
  f.Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
  f.Server->Specifications()->RFC8441 = true;
}

// The client reports into aEvents, so callers declare the events first and the client is destroyed
// before them.
TOwned<TvrnWebSocketClient> RFC8441Client(Word aPort, TClientEvents& aEvents) {
  auto client = NewClient("wss://127.0.0.1:" + std::to_string(aPort) + "/h2", &aEvents);
  client->Specifications()->RFC8441 = true;
  // Verification is on with the test CA as root, so connecting also proves the certificate chain.
  client->TLSOptions()->VerifyCertificate = true;
  client->TLSOptions()->RootCertFile = TTestCertificates::Get().CA;
  client->TLSOptions()->VerifyDepth = 9;
  return client;
}

TEST(WSClientRFC8441, ExchangesMessagesOverHTTP2AndCloses) {
  TServerFixture fx;
  SecureHTTP2Server(fx, true);
  std::atomic<int> transport{-1};
  fx.Server->OnConnect = [&](TvrnWSConnection* c) {
    // Stored before the counter goes up: once the test sees Connects at 1, the transport is known
    // to be set.
    transport = c->Transport();
    ++fx.Events.Connects;
  };
  fx.Start();
  TClientEvents events;
  auto client = RFC8441Client(fx.Port, events);
  ASSERT_TRUE(client->Connect(10000)) << events.LastException();
  EXPECT_TRUE(WaitUntil([&] { return fx.Events.Connects.load() == 1; }, 5000));
  EXPECT_EQ(transport.load(), trpRFC8441);
  // Larger than HTTP/2's default frame (16,384 bytes) and default flow window (65,535), so with
  // default settings the message is split and has to wait for window updates.
  const std::string big(100000, 'q');
  client->WriteData("over h2");
  client->WriteData(big);
  EXPECT_TRUE(WaitUntil([&] { return events.Messages.load() >= 2; }, 10000)) << events.LastException();
  EXPECT_EQ(events.Message(0), "over h2");
  EXPECT_EQ(events.Message(1), big);
  EXPECT_TRUE(client->Disconnect(5000));
  EXPECT_TRUE(WaitUntil([&] { return fx.Events.Disconnects.load() == 1; }, 5000));
}

// A message written while the session's writer is busy (its reader answering a frame holds the
// writer and then takes the connection's lock) waits for the writer before it takes the
// connection's lock, so the answer gets through and the message follows.
TEST(WSClientRFC8441, AWriteWaitsForTheSessionWriterBeforeTheConnection) {
  TServerFixture fx;
  SecureHTTP2Server(fx, true);
  fx.Start();
  TClientEvents events;
  auto client = RFC8441Client(fx.Port, events);
  ASSERT_TRUE(client->Connect(10000)) << events.LastException();
  TvrnWSConnectionClientPtr connection = client->Connection();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Transport(), trpRFC8441);
  // Held by the test's own thread in place of a busy reader. The mutex is recursive, so the
  // blocked write must come from another thread.
  std::unique_lock<std::recursive_mutex> session(connection->HTTP2FrameWrite()->WriteLock());
  std::atomic<long> writerTid{0};
  std::thread writer([&] {
    // Published before the write, so the test can watch this thread block.
    writerTid = CurrentTid();
    client->WriteData("after the answer");
  });
  ASSERT_TRUE(WaitUntil([&] { return writerTid.load() != 0; }));
  // The writer must already be waiting on a lock before the reader starts. Otherwise the reader
  // could take the connection's lock first and the test would pass whichever order the write used.
  ASSERT_TRUE(WaitUntilParked(writerTid.load(), LockWaits()));
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    // Had the writer taken the connection's lock before waiting for the session, this would block
    // until the unlock below and the five-second wait would fail.
    TvrnConnectionLock lock(*connection);
    answered = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, 5000));
  // Released before the joins, because the writer cannot finish while the session lock is held.
  session.unlock();
  writer.join();
  reader.join();
  EXPECT_TRUE(WaitUntil([&] { return events.Messages.load() >= 1; }, 10000)) << events.LastException();
  EXPECT_EQ(events.Message(0), "after the answer");
  EXPECT_TRUE(client->Disconnect(5000));
}

// The client still asks for RFC 8441; with HTTP/2 off at the server, the same Connect call must
// succeed through the ordinary upgrade.
TEST(WSClientRFC8441, WithoutServerHTTP2FallsBackToTheUpgrade) {
  TServerFixture fx;
  SecureHTTP2Server(fx, false);
  std::atomic<int> transport{-1};
  fx.Server->OnConnect = [&](TvrnWSConnection* c) { transport = c->Transport(); };
  fx.Start();
  TClientEvents events;
  auto client = RFC8441Client(fx.Port, events);
  ASSERT_TRUE(client->Connect(10000)) << events.LastException();
  client->WriteData("over h1");
  EXPECT_TRUE(WaitUntil([&] { return events.Messages.load() >= 1; }, 10000));
  EXPECT_EQ(events.Message(0), "over h1");
  EXPECT_EQ(transport.load(), trpRFC6455);
  EXPECT_TRUE(client->Disconnect(5000));
}

TEST(WSClientRFC8441, CurlSpeaksH2OverTLSWithALPN) {
  TServerFixture fx;
  SecureHTTP2Server(fx, true);
  fx.Server->OnHTTP2Request = [](TvrnWSConnection* c, TStringList* h, const TIdBytes&, Integer s, Integer, TStream*) {
    // The callback passes the base connection type, and the reply has to name stream `s`, since
    // one HTTP/2 connection carries many.
    static_cast<TvrnWSConnection_Base_HTTP2*>(c)->DoSendHTTP2ResponseText("tls " + h->Values(":path"), "text/plain",
                                                                           nullptr, s);
  };
  fx.Start();
  // The `-w` text is printed after the body, so "tls /a" followed by " 2" makes the eight
  // characters compared below.
  TPeerProcess curl({"curl", "-s", "--http2", "--cacert", TTestCertificates::Get().CA, "-w", " %{http_version}",
                     "https://127.0.0.1:" + std::to_string(fx.Port) + "/a"});
  EXPECT_EQ(curl.Wait(30000), 0);
  std::string out = curl.AllOutput(1000);
  EXPECT_EQ(out.substr(0, 8), "tls /a 2") << out;
}

}  // namespace
}  // namespace vrn::test
