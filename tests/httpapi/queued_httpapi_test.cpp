// The server.sys server with its outgoing queue levels set: a queued echo goes out without the
// peer sending anything more (no close frame needed to bring it), and the messages an
// application thread queues while another thread closes the connection all go, each level's in
// order, before the close frame (tests/common/queued_close_rounds.h), plain and over TLS.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/queued_close_rounds.h"
#include "https_fixture.h"
#include "server_httpapi_fixture.h"
#include "transport/raw_peer.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A masked client frame of up to 125 octets.
std::string HttpApiQueuedFrame(uint8_t aOpCode, const std::string& aPayload) {
  std::string f = {static_cast<char>(0x80 | aOpCode), static_cast<char>(0x80 | aPayload.size())};
  const char key[4] = {0x21, 0x43, 0x65, 0x07};
  f.append(key, 4);
  for (size_t i = 0; i < aPayload.size(); ++i) f += static_cast<char>(aPayload[i] ^ key[i % 4]);
  return f;
}

// One unmasked frame of the server as "opcode:payload" (up to 125 octets), empty when none came
// within aTimeoutMs.
std::string HttpApiQueuedServerFrame(TRawPeer& aPeer, int aTimeoutMs) {
  const std::string head = aPeer.Receive(2, aTimeoutMs);
  if (head.size() < 2) return "";
  const size_t length = static_cast<uint8_t>(head[1]) & 0x7F;
  return std::to_string(static_cast<uint8_t>(head[0]) & 0x0F) + ":" + (length ? aPeer.Receive(length, aTimeoutMs) : "");
}

}  // namespace

TEST(HttpApiQueuedMessages, QueuedEchoesGoOutWithoutWaitingForInput) {
  THttpApiServerFixture fx([](TvrnWebSocketServer_HTTPAPI& s) {
    s.QueueOptions()->Text()->Level = qmLevel0;
    s.QueueOptions()->Binary()->Level = qmLevel0;
  });
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(static_cast<Word>(fx.Port)));
  ASSERT_TRUE(
      peer.Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string c = peer.Receive(1, 10000 * cSlowBuildFactor);
    if (c.empty()) break;
    head += c;
  }
  ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
  ASSERT_TRUE(
      peer.Send(HttpApiQueuedFrame(1, "first") + HttpApiQueuedFrame(2, "second") + HttpApiQueuedFrame(1, "third")));
  // Nothing more comes from the peer until every echo is in (they were sent only at its close
  // frame before).
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    std::string frame = HttpApiQueuedServerFrame(peer, 30000 * cSlowBuildFactor);
    if (frame.empty()) break;
    got.push_back(frame);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:first", "2:second", "1:third"}));
  ASSERT_TRUE(peer.Send(HttpApiQueuedFrame(8, std::string("\x03\xE8", 2))));
  EXPECT_EQ(HttpApiQueuedServerFrame(peer, 10000 * cSlowBuildFactor), std::string("8:\x03\xE8", 4));
}

// Plain and over TLS, each a test of its own (the rounds take a while under the sanitizers).
class HttpApiQueuedClose : public ::testing::TestWithParam<bool> {};

TEST_P(HttpApiQueuedClose, EveryMessageQueuedBeforeAnotherThreadsCloseGoesInItsLevelsOrder) {
  const bool tls = GetParam();
  std::optional<THttpsSetup> https;
  if (tls) https.emplace();
  std::mutex lock;
  std::vector<std::string> guids, errors;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.QueueOptions()->Text()->Level = qmLevel0;
    s.QueueOptions()->Binary()->Level = qmLevel1;
    // What the peer says to keep the pool busy needs no answer.
    s.OnMessage = [](TvrnWSConnection*, const std::string&) {};
    s.OnBinary = [](TvrnWSConnection*, TMemoryStream&) {};
    s.OnError = [&](TvrnWSConnection*, const std::string& e) {
      std::lock_guard<std::mutex> g(lock);
      errors.push_back(e);
    };
    s.OnConnect = [&](TvrnWSConnection* c) {
      std::lock_guard<std::mutex> g(lock);
      guids.push_back(c->Guid());
    };
    if (tls) {
      s.SetSSL(true);
      s.SSLOptions()->Hash = https->Thumbprint;
    }
  });
  const std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(fx.Port) + "/";
  const std::vector<std::string> faults =
      PlayQueuedCloseRounds(url, tls ? TTestCertificates::Get().CA : "",
                            [&](int aRound) { return QueuedCloseRoundConnection(*fx.Server, lock, guids, aRound); });
  int bad = 0;
  const std::string summary = QueuedCloseSummary(faults, bad);
  EXPECT_EQ(static_cast<int>(faults.size()), cQueuedCloseRounds) << summary;
  EXPECT_EQ(bad, 0) << summary;
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpApiQueuedClose, ::testing::Values(false, true),
                         [](const auto& aInfo) { return aInfo.param ? "TLS" : "Plain"; });
