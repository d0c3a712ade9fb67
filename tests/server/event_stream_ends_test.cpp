// An event stream never ends by itself: on the TCP servers (on the run's engine), plain and over
// TLS, a client that ends its sending side ends it, once what was queued for it has gone, and a
// client that leaves (curl killed) holds nothing of the server afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/peer_process.h"
#include "common/temp_file.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {

namespace {

// The WebSocket server, or the WebSocket and HTTP server, with server-sent events on, over TLS
// or not, counting its connects and disconnects.
struct TEventStreamServer {
  TEventStreamServer(bool aHTTP, bool aTLS) {
    if (aHTTP) Server = Http.emplace().Server.get();
    else Server = Ws.emplace().Server.get();
    Server->FallBack()->ServerSentEvents()->Enabled = true;
    Server->OnConnect = [this](TvrnWSConnection*) { ++Connects; };
    Server->OnDisconnect = [this](TvrnWSConnection*, Integer) { ++Disconnects; };
    if (aTLS) TTestCertificates::Serve(*Server);
    if (aHTTP) {
      Http->Start();
      Port = Http->Port;
    } else {
      Ws->Start();
      Port = Ws->Port;
    }
  }
  // The server's contexts (its TCP connections).
  int Contexts() {
    TIdListLock<TIdContext> contexts(Server->GetTCPServer()->Contexts());
    return contexts->Count();
  }

  std::optional<TServerFixture> Ws;
  std::optional<TWSHTTPServerFixture> Http;
  TvrnWSServer_Net_Base* Server = nullptr;
  Word Port = 0;
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
};

}  // namespace

TEST(EventStreamEnds, AnEventStreamEndsWithItsClientsSending) {
  struct TEnd {
    const char* Name;
    bool TLS;
    std::vector<std::string> Args;
  };
  const TEnd ends[] = {{"FIN", false, {}},
                       {"TLS, FIN", true, {}},
                       {"TLS, close_notify and FIN", true, {"--notify"}},
                       {"TLS, close_notify alone", true, {"--notify", "--no-fin"}}};
  const TTempFile request("sse_ends_request", 0, [](size_t) { return 'x'; }),
      answer("sse_ends_answer", 0, [](size_t) { return 'x'; });
  std::ofstream(request.Path(), std::ios::binary | std::ios::trunc)
      << "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (const bool http : {false, true}) {
    for (const TEnd& end : ends) {
      SCOPED_TRACE(std::string(http ? "WebSocket and HTTP server, " : "WebSocket server, ") + end.Name);
      TEventStreamServer f(http, end.TLS);
      std::vector<std::string> args = {"127.0.0.1", std::to_string(f.Port), request.Path(), answer.Path()};
      if (end.TLS) args.insert(args.end(), {"--tls", TTestCertificates::Get().CA});
      args.insert(args.end(), end.Args.begin(), end.Args.end());
      TPeerProcess peer(PythonPeer("half_close_client.py", args));
      const std::optional<std::string> line = peer.ReadLine(60000 * cSlowBuildFactor);
      ASSERT_TRUE(line) << peer.AllOutput();
      EXPECT_EQ(line->rfind("END ", 0), 0u) << *line << "\n" << peer.AllOutput();
      EXPECT_EQ(line->substr(line->rfind(' ') + 1), end.TLS ? "notify" : "fin") << *line;
      // The events the start wrote before the end reached the server, each whole (each write
      // of these servers carries the stream's head).
      const std::string got = ReadTextFile(answer.Path());
      EXPECT_TRUE(std::regex_match(
          got, std::regex("(HTTP/1\\.1 200 OK\r\n[^]*?\r\n\r\n(retry: 3000000|data: [0-9A-F]{32})\r\n)+")))
          << got;
      EXPECT_NE(got.find("\r\n\r\nretry: 3000000\r\n"), std::string::npos) << got;
      EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == 1 && f.Contexts() == 0; }));
    }
  }
}

TEST(EventStreamEnds, EventStreamClientsThatLeaveHoldNoDescriptor) {
  constexpr int cClients = 50;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TEventStreamServer f(false, tls);
    const int baseDescriptors = CountOpenFds();
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(f.Port) + "/events";
    {
      std::vector<std::unique_ptr<TPeerProcess>> clients;
      for (int i = 0; i < cClients; ++i) {
        std::vector<std::string> args = {"curl", "-sN", "-H", "Accept: text/event-stream", url};
        if (tls) args.insert(args.end(), {"--cacert", TTestCertificates::Get().CA});
        clients.push_back(std::make_unique<TPeerProcess>(args));
      }
      ASSERT_TRUE(WaitUntil([&] { return f.Connects == cClients; }, 30000 * cSlowBuildFactor)) << f.Connects;
      for (auto& client : clients) ::kill(client->Pid(), SIGKILL);
      for (auto& client : clients) client->Wait(10000);
    }
    EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == cClients && f.Contexts() == 0; }, 15000 * cSlowBuildFactor))
        << f.Disconnects << " of " << cClients << " ended";
    EXPECT_TRUE(WaitUntil([&] { return CountOpenFds() <= baseDescriptors; }, 15000 * cSlowBuildFactor))
        << CountOpenFds() - baseDescriptors << " descriptors held";
  }
}

}  // namespace vrn::test
