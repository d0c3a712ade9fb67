// TLS's close notice (close_notify) at the orderly end of a connection that another thread is
// writing to, on the run's engine: a peer that ends with its own notice while the server's
// writer still writes gets the server's notice behind what it was sent, in every round; a write
// that comes after the end is told the connection closed gracefully.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_process.h"
#include "engine/ws_component_base.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {

TEST(TLSCloseNotify, APeerThatEndsWhileAnotherThreadWritesGetsTheServersNotice) {
  // The fault this guards against missed the notice in a few percent of such ends.
  constexpr int cRounds = 200;
  constexpr int cWrites = 64;
  TServerFixture f;
  std::mutex lock;
  std::vector<std::thread> writers;
  std::map<std::string, int> errors;
  const std::string message(4096, 'm');
  f.Server->OnConnect = [&](TvrnWSConnection* aConnection) {
    TvrnWSConnectionPtr connection = SharedConnection(aConnection);
    std::lock_guard<std::mutex> g(lock);
    // Not the connection's own thread: it writes while the peer's end comes in.
    writers.emplace_back([&, connection] {
      try {
        for (int i = 0; i < cWrites && !connection->Disconnected(); ++i) connection->WriteData(message);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g2(lock);
        ++errors[e.what()];
      }
    });
  };
  TTestCertificates::Serve(*f.Server);
  f.Start();
  TPeerProcess peer(PythonPeer("tls_end_rounds.py", {"127.0.0.1", std::to_string(f.Port), TTestCertificates::Get().CA,
                                                      std::to_string(cRounds)}));
  std::map<std::string, int> ends;
  for (int round = 1; round <= cRounds; ++round) {
    const std::optional<std::string> line = peer.ReadLine(60000 * cSlowBuildFactor);
    ASSERT_TRUE(line && line->rfind("ROUND ", 0) == 0) << peer.AllOutput();
    const size_t how = line->find(' ', line->find(' ') + 1) + 1;
    ++ends[line->substr(how, line->find(' ', how) - how)];
  }
  EXPECT_EQ(ends, (std::map<std::string, int>{{"notify", cRounds}}));
  EXPECT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == cRounds; }, 30000 * cSlowBuildFactor));
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> g(lock);
    ended.swap(writers);
  }
  for (std::thread& writer : ended) writer.join();
  std::lock_guard<std::mutex> g(lock);
  // Whatever a writer met after the end reads as the orderly end it was (or, once the ended
  // connection let go of its transport, as a connection no longer there), never as a broken
  // socket.
  for (const auto& [text, count] : errors)
    EXPECT_TRUE(text.find("Connection Closed Gracefully") != std::string::npos ||
                text == "Error writing message Not Connected.")
        << count << " times: " << text;
}

}  // namespace vrn::test
