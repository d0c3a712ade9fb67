// An application thread writes numbered messages through the outgoing queues (texts on level 0,
// binaries on level 1) while another thread closes the connection with Close(1000): the peer
// (Python websockets) gets every message queued before the call, each level's in order with
// none missing, then the close frame (tests/common/queued_close_rounds.h). Meanwhile the
// connection's passes (its own thread's, or the completion port's that each queued message asks
// for) flush the same queues. Both TCP servers, the run's engine, plain and TLS.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/queued_close_rounds.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

// Starts aFixture with the two queue levels and plays the rounds against it.
template <class TFixture>
std::vector<std::string> QueuedCloseOnTCPServer(TFixture& aFixture, bool aTLS) {
  std::mutex lock;
  std::vector<std::string> guids;
  aFixture.Server->QueueOptions()->Text()->Level = qmLevel0;
  aFixture.Server->QueueOptions()->Binary()->Level = qmLevel1;
  // What the peer says to keep the passes coming needs no answer.
  aFixture.Server->OnMessage = [](TvrnWSConnection*, const std::string&) {};
  aFixture.Server->OnBinary = [](TvrnWSConnection*, TMemoryStream&) {};
  aFixture.Server->OnConnect = [&](TvrnWSConnection* c) {
    std::lock_guard<std::mutex> g(lock);
    guids.push_back(c->Guid());
  };
  if (aTLS) TTestCertificates::Serve(*aFixture.Server);
  aFixture.Start();
  const std::string url = std::string(aTLS ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(aFixture.Port) + "/";
  return PlayQueuedCloseRounds(url, aTLS ? TTestCertificates::Get().CA : "", [&](int aRound) {
    return QueuedCloseRoundConnection(*aFixture.Server, lock, guids, aRound);
  });
}

struct TQueuedCloseCase {
  const char* Name;
  bool HTTP;
  bool TLS;
};

// What the test's name shows of its case.
void PrintTo(const TQueuedCloseCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class QueuedMessagesAndClose : public ::testing::TestWithParam<TQueuedCloseCase> {};

TEST_P(QueuedMessagesAndClose, EveryMessageQueuedBeforeAnotherThreadsCloseGoesInItsLevelsOrder) {
  std::vector<std::string> faults, errors;
  if (GetParam().HTTP) {
    TWSHTTPServerFixture f;
    faults = QueuedCloseOnTCPServer(f, GetParam().TLS);
    errors = f.Events.Get("error");
  } else {
    TServerFixture f;
    faults = QueuedCloseOnTCPServer(f, GetParam().TLS);
    errors = f.Events.Get("error");
  }
  // No flush failed on the server's side either.
  EXPECT_EQ(errors, std::vector<std::string>{});
  int bad = 0;
  const std::string summary = QueuedCloseSummary(faults, bad);
  EXPECT_EQ(static_cast<int>(faults.size()), cQueuedCloseRounds) << summary;
  EXPECT_EQ(bad, 0) << summary;
}

INSTANTIATE_TEST_SUITE_P(Servers, QueuedMessagesAndClose,
                         ::testing::Values(TQueuedCloseCase{"WebSocketServer", false, false},
                                           TQueuedCloseCase{"WebSocketServerTLS", false, true},
                                           TQueuedCloseCase{"WebSocketAndHTTPServer", true, false},
                                           TQueuedCloseCase{"WebSocketAndHTTPServerTLS", true, true}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
}  // namespace vrn::test
