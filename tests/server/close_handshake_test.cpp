// The close handshake's end on the TCP servers (on the run's engine): once the close frames have
// crossed, whoever sent the first, the server ends the TCP connection at once, not when its
// DisconnectTimeOut is up, and over TLS it sends its close notice (close_notify) first, once,
// behind everything else it sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peer_process.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {

TEST(CloseHandshake, TheServerEndsTheConnectionAsSoonAsTheCloseFramesHaveCrossed) {
  struct TCase {
    const char* Name;
    bool TLS;
    // The server's application closes (asked by the peer's message), or the peer does.
    bool ServerStarts;
    bool WSHTTP;
  };
  const TCase cases[] = {
      {"server closes", false, true, false},         {"peer closes", false, false, false},
      {"server closes, TLS", true, true, false},     {"peer closes, TLS", true, false, false},
      {"server closes, HTTP server", false, true, true}, {"server closes, HTTP server, TLS", true, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<TServerFixture> ws;
    std::optional<TWSHTTPServerFixture> http;
    TvrnWSServer_Net_Base* server;
    if (c.WSHTTP) server = http.emplace().Server.get();
    else server = ws.emplace().Server.get();
    // Far beyond what the peer waits: a server that waits for it instead of ending the
    // connection when the peer's answer comes is seen holding it.
    server->DisconnectTimeOut = 120000;
    server->OnMessage = [](TvrnWSConnection* aConnection, const std::string& aText) {
      if (aText == "close") aConnection->Close(1000);
    };
    if (c.TLS) TTestCertificates::Serve(*server);
    if (c.WSHTTP) http->Start();
    else ws->Start();
    const Word port = c.WSHTTP ? http->Port : ws->Port;
    std::vector<std::string> args = {"127.0.0.1", std::to_string(port), "--limit", std::to_string(20 * cSlowBuildFactor)};
    if (c.TLS) args.insert(args.end(), {"--tls", TTestCertificates::Get().CA});
    if (c.ServerStarts) args.insert(args.end(), {"--say", "close"});
    else args.insert(args.end(), {"--start", "4000"});
    TPeerProcess peer(PythonPeer("close_handshake_client.py", args));
    const std::optional<std::string> line = peer.ReadLine(60000 * cSlowBuildFactor);
    ASSERT_TRUE(line) << peer.AllOutput();
    // The server answers a peer's close with 1000.
    const std::string code = "1000";
    // Nothing after the close frame; over TLS the notice, once, then the TCP end.
    EXPECT_EQ(*line, "CLOSED " + code + (c.TLS ? " notify 0" : " fin 0")) << peer.AllOutput();
  }
}

}  // namespace vrn::test
