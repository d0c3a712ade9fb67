// A write cut by the write time-out reads as a time-out ("Connection timed out", 10060), whether
// or not its peer ended its sending side before (the connection's end then waits for the write
// at most the time-out, and the write it cuts is still the time-out's), plain and over TLS. The
// time-out bounds the whole write. With one thread per connection: on the completion port no
// write waits for its peer (its time-out ends the connection instead).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/peer_process.h"
#include "common/temp_file.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {

TEST(WriteTimeOut, AWriteCutByTheTimeOutReadsAsATimeOut) {
  if (CompletionPortRun()) GTEST_SKIP() << "no write waits for its peer on the completion port";
  constexpr Integer cWriteTimeOut = 500;
  // Far more than the sockets' buffers take.
  const std::string message(size_t(8) << 20, 'w');
  // The fault this guards against read as the peer's orderly end in most rounds with a plain
  // half-closing peer (the end's own wait for the write cut it before the write's time-out
  // did): a few rounds of it.
  struct TCase {
    const char* Name;
    bool TLS;
    bool HalfClose;
    int Rounds;
  };
  const TCase cases[] = {{"plain", false, false, 1},
                         {"plain, the peer half-closes", false, true, 5},
                         {"TLS", true, false, 1},
                         {"TLS, the peer half-closes", true, true, 1}};
  const TTempFile request("write_time_out_request", 0, [](size_t) { return 'x'; }),
      answer("write_time_out_answer", 0, [](size_t) { return 'x'; });
  std::ofstream(request.Path(), std::ios::binary | std::ios::trunc) << UpgradeRequest();
  for (const TCase& c : cases) {
    TServerFixture f;
    f.Server->Options()->WriteTimeOut = cWriteTimeOut;
    if (c.TLS) TTestCertificates::Serve(*f.Server);
    f.Start();
    for (int round = 1; round <= c.Rounds; ++round) {
      SCOPED_TRACE(std::string(c.Name) + ", round " + std::to_string(round));
      // A peer that reads nothing once the message begins to arrive: a plain socket with a small
      // receive buffer, or a TLS peer that half-closes (or not) and then waits for minutes.
      TRawPeer raw;
      std::unique_ptr<TPeerProcess> tls;
      if (c.TLS) {
        // Once the message has begun to arrive.
        std::vector<std::string> args = {"127.0.0.1", std::to_string(f.Port), request.Path(), answer.Path(),
                                         "--tls",     TTestCertificates::Get().CA,
                                         "--after",   "65536",
                                         "--stall"};
        if (!c.HalfClose) args.push_back("--no-end");
        tls = std::make_unique<TPeerProcess>(PythonPeer("half_close_client.py", args));
      } else {
        const int receiveBuffer = 16 * 1024;
        ::setsockopt(raw.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        ASSERT_EQ(f.Upgrade(raw).rfind("HTTP/1.1 101", 0), 0u);
      }
      ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == round; }, 30000 * cSlowBuildFactor));
      std::string guid;
      ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < f.Server->Count() && guid.empty(); ++i)
          if (TvrnWSConnectionServerPtr each = f.Server->GetConnectionByIndex(i))
            if (!each->Disconnected()) guid = each->Guid();
        return !guid.empty();
      }));
      // Not the connection's own thread; its failure goes to the error event, and the
      // connection is dropped.
      std::thread writer([&] { EXPECT_FALSE(f.Server->WriteData(guid, message)); });
      if (!c.TLS) {
        pollfd p{raw.Fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000 * cSlowBuildFactor), 1);
        if (c.HalfClose) ::shutdown(raw.Fd(), SHUT_WR);
      }
      writer.join();
      const std::vector<std::string> errors = f.Events.Get("error");
      ASSERT_EQ(errors.size(), static_cast<size_t>(round));
      EXPECT_NE(errors.back().find("Connection timed out"), std::string::npos) << errors.back();
      EXPECT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == round; }, 30000 * cSlowBuildFactor))
          << "a peer that never reads is held";
      if (tls) ::kill(tls->Pid(), SIGKILL);
    }
  }
}

}  // namespace vrn::test
