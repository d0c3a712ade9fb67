// The server.sys server's orderly ends: the close handshake ends the connection once the close
// frames have crossed, over TLS with the server's close notice (close_notify) behind them; an
// event stream whose client ends its sending side, or leaves, ends with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/peer_process.h"
#include "common/temp_file.h"
#include "https_fixture.h"
#include "server_httpapi_fixture.h"
#include "transport/raw_peer.h"

using namespace vrn;
using namespace vrn::test;

TEST(HttpApiServerOrderlyEnds, TheCloseHandshakeEndsTheConnectionWithTheServersNotice) {
  struct TCase {
    const char* Name;
    bool TLS;
    bool ServerStarts;
  };
  const TCase cases[] = {{"server closes", false, true},
                         {"peer closes", false, false},
                         {"server closes, TLS", true, true},
                         {"peer closes, TLS", true, false}};
  THttpsSetup https;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
      s.OnMessage = [](TvrnWSConnection* aConnection, const std::string& aText) {
        if (aText == "close") aConnection->Close(1000);
      };
      if (c.TLS) {
        s.SetSSL(true);
        s.SSLOptions()->Hash = https.Thumbprint;
      }
    });
    std::vector<std::string> args = {"127.0.0.1", std::to_string(fx.Port), "--limit",
                                     std::to_string(20 * cSlowBuildFactor)};
    if (c.TLS) args.insert(args.end(), {"--tls", TTestCertificates::Get().CA});
    if (c.ServerStarts) args.insert(args.end(), {"--say", "close"});
    else args.insert(args.end(), {"--start", "4000"});
    TPeerProcess peer(PythonPeer("close_handshake_client.py", args));
    const std::optional<std::string> line = peer.ReadLine(60000 * cSlowBuildFactor);
    ASSERT_TRUE(line) << peer.AllOutput();
    EXPECT_EQ(*line, std::string("CLOSED 1000") + (c.TLS ? " notify 0" : " fin 0")) << peer.AllOutput();
    EXPECT_TRUE(WaitUntil([&] { return fx.Disconnects == 1; }));
  }
}

namespace {

const std::string cOrderlyEventStreamRequest =
    "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";

}  // namespace

// An event stream never ends by itself: a client that ends its sending side (a FIN, over TLS its
// close notice, or both) ends it, once what was queued for it has gone (the stream's head and
// the events written before the end came), then the connection (over TLS with the server's
// notice); the disconnect comes and the connection leaves the list.
TEST(HttpApiServerOrderlyEnds, AnEventStreamEndsWithItsClientsSending) {
  struct TEnd {
    const char* Name;
    bool TLS;
    std::vector<std::string> Args;
  };
  const TEnd ends[] = {{"FIN", false, {}},
                       {"TLS, FIN", true, {}},
                       {"TLS, close_notify and FIN", true, {"--notify"}},
                       {"TLS, close_notify alone", true, {"--notify", "--no-fin"}}};
  THttpsSetup https;
  const TTempFile request("httpapi_orderly_sse_request", 0, [](uint64_t) { return 'x'; }),
      answer("httpapi_orderly_sse_answer", 0, [](uint64_t) { return 'x'; });
  std::ofstream(request.Path(), std::ios::binary | std::ios::trunc) << cOrderlyEventStreamRequest;
  for (const TEnd& end : ends) {
    SCOPED_TRACE(end.Name);
    THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
      s.FallBack()->ServerSentEvents()->Enabled = true;
      if (end.TLS) {
        s.SetSSL(true);
        s.SSLOptions()->Hash = https.Thumbprint;
      }
    });
    std::vector<std::string> args = {"127.0.0.1", std::to_string(fx.Port), request.Path(), answer.Path()};
    if (end.TLS) args.insert(args.end(), {"--tls", TTestCertificates::Get().CA});
    args.insert(args.end(), end.Args.begin(), end.Args.end());
    TPeerProcess peer(PythonPeer("half_close_client.py", args));
    const std::optional<std::string> line = peer.ReadLine(60000 * cSlowBuildFactor);
    ASSERT_TRUE(line) << peer.AllOutput();
    EXPECT_EQ(line->rfind("END ", 0), 0u) << *line << "\n" << peer.AllOutput();
    EXPECT_EQ(line->substr(line->rfind(' ') + 1), end.TLS ? "notify" : "fin") << *line;
    const std::string got = ReadTextFile(answer.Path());
    // The events the start wrote before the end reached the server, each whole.
    EXPECT_TRUE(std::regex_search(got, std::regex("\r\n\r\nretry: 3000000\r\n(data: [0-9A-F]{32}\r\n){0,2}$")))
        << got;
    EXPECT_TRUE(WaitUntil([&] { return fx.Disconnects == 1 && fx.Server->Count() == 0; }));
  }
}

// Clients that leave an event stream (curl killed) hold nothing of the server: each one's
// connection ends with its end, and the process's descriptors come back to what they were, plain
// and over TLS, however long the application sends nothing.
TEST(HttpApiServerOrderlyEnds, EventStreamClientsThatLeaveHoldNoDescriptor) {
  constexpr int cClients = 50;
  THttpsSetup https;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
      s.FallBack()->ServerSentEvents()->Enabled = true;
      if (tls) {
        s.SetSSL(true);
        s.SSLOptions()->Hash = https.Thumbprint;
      }
    });
    const int baseConnections = HttpApiConnectionCount();
    const int baseDescriptors = CountOpenFds();
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(fx.Port) + "/events";
    {
      std::vector<std::unique_ptr<TPeerProcess>> clients;
      for (int i = 0; i < cClients; ++i) {
        std::vector<std::string> args = {"curl", "-sN", "-H", "Accept: text/event-stream", url};
        if (tls) args.insert(args.end(), {"--cacert", TTestCertificates::Get().CA});
        clients.push_back(std::make_unique<TPeerProcess>(args));
      }
      ASSERT_TRUE(WaitUntil([&] { return fx.Connects == cClients; }, 30000 * cSlowBuildFactor)) << fx.Connects;
      for (auto& client : clients) ::kill(client->Pid(), SIGKILL);
      for (auto& client : clients) client->Wait(10000);
    }
    EXPECT_TRUE(WaitUntil([&] { return fx.Disconnects == cClients && fx.Server->Count() == 0; }, 15000 * cSlowBuildFactor))
        << fx.Disconnects << " of " << cClients << " ended";
    EXPECT_TRUE(WaitUntil([&] { return HttpApiConnectionCount() == baseConnections; }, 15000 * cSlowBuildFactor))
        << HttpApiConnectionCount() - baseConnections << " connections held";
    EXPECT_TRUE(WaitUntil([&] { return CountOpenFds() <= baseDescriptors; }, 15000 * cSlowBuildFactor))
        << CountOpenFds() - baseDescriptors << " descriptors held";
  }
}
