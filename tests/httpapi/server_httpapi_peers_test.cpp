// The server.sys server against outside WebSocket clients (Python websockets, Node ws: text and
// binary of 0 B to 1 MiB, fragmented messages, ping and pong, closes started by either side,
// with and without permessage-deflate), and thousands of idle connections held on its fixed
// threads while another client echoes.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/client_fixtures.h"
#include "common/peer_process.h"
#include "common/process_status.h"
#include "platform/http_server_api_fixture.h"
#include "server_httpapi_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Echoes; "close:<code>:<reason>" asks the server to close with that code.
void EchoWithCloseRequests(TvrnWebSocketServer_HTTPAPI& s) {
  s.OnMessage = [](TvrnWSConnection* c, const std::string& t) {
    if (t.rfind("close:", 0) == 0) {
      c->Close(StrToInt(t.substr(6, t.find(':', 6) - 6)));
      return;
    }
    c->WriteData(t);
  };
  s.Options()->CleanDisconnect = true;
  s.Options()->ValidateUTF8 = true;
}

TEST(HttpApiServerInterop, OutsideClientsPlayTheirExchange) {
  struct TPeerCase {
    const char* Name;
    bool Node;
    bool Deflate;
  };
  const TPeerCase cases[] = {
      {"python", false, false}, {"python deflate", false, true}, {"node", true, false}, {"node deflate", true, true}};
  for (const TPeerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<bool> compressed{false};
    THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
      EchoWithCloseRequests(s);
      s.Extensions()->PerMessage_Deflate()->SetEnabled(c.Deflate);
      s.OnConnect = [&](TvrnWSConnection* conn) {
        if (conn->Extensions()->Compression()) compressed = true;
      };
    });
    std::vector<std::string> args = {fx.URL("/interop")};
    if (c.Deflate) args.push_back("--deflate");
    TPeerProcess peer(c.Node ? NodePeer("ws_client.js", args) : PythonPeer("ws_client.py", args));
    EXPECT_EQ(peer.Wait(150000), 0) << peer.AllOutput();
    EXPECT_NE(peer.Output().find("OK"), std::string::npos) << peer.Output();
    EXPECT_EQ(compressed.load(), c.Deflate);
    EXPECT_TRUE(WaitUntil([&] { return fx.Server->Count() == 0; }, 10000));
  }
}

TEST(HttpApiServerThousands, FiveThousandIdleConnectionsWhileAnotherEchoes) {
  constexpr int cIdle = 5000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of every connection are in this process.
  if (files.rlim_cur < static_cast<rlim_t>(2 * cIdle + 256))
    GTEST_SKIP() << "the open-file limit (" << files.rlim_cur << ") cannot hold " << cIdle << " loopback connections";
  THttpApiServerFixture fx;
  const int threadsBefore = ProcessThreads();
  const std::string upgrade = "GET /idle HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fx.Port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<std::unique_ptr<TRawClient>> idle;
  idle.reserve(cIdle);
  // In bursts the listener's request queue holds (a request beyond its 1000 is answered 503).
  constexpr int cBurst = 500;
  for (int i = 0; i < cIdle; ++i) {
    idle.push_back(std::make_unique<TRawClient>(fx.Port));
    ASSERT_TRUE(idle.back()->Connected) << i;
    ASSERT_TRUE(idle.back()->Send(upgrade)) << i;
    if ((i + 1) % cBurst == 0) {
      ASSERT_TRUE(WaitWhileMoving([&] { return fx.Server->Count() == i + 1; },
                                  [&] { return int64_t(fx.Server->Count()); }))
          << fx.Server->Count() << " of " << i + 1 << ": " << [&] {
            for (auto& c : idle) {
              c->ReadHead(0, 10);
              if (c->Data.rfind("HTTP/1.1 101", 0) != 0) return c->Data;
            }
            return std::string("all 101");
          }();
    }
  }
  for (auto& c : idle) {
    c->ReadHead();
    ASSERT_EQ(c->Data.substr(0, c->Data.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  }
  // No thread per connection.
  EXPECT_EQ(ProcessThreads(), threadsBefore);

  TClientEvents events;
  auto client = NewClient(fx.URL("/busy"), &events);
  ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
  for (int i = 0; i < 20; ++i) {
    client->Connection()->WriteData("round " + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return events.Messages == i + 1; }, cConnectMs)) << i;
    EXPECT_EQ(events.Message(static_cast<size_t>(i)), "round " + std::to_string(i));
  }
  EXPECT_EQ(fx.Server->Count(), cIdle + 1);
  client->Disconnect(cConnectMs);
  // The idle ones leave as their peers close.
  idle.clear();
  EXPECT_TRUE(WaitWhileMoving([&] { return fx.Server->Count() == 0; }, [&] { return int64_t(fx.Server->Count()); }))
      << fx.Server->Count();
}

}  // namespace
