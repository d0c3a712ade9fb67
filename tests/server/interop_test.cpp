// The server against outside WebSocket clients (Python websockets, Node ws): text and binary
// of 0 B to 1 MiB, fragmented messages, ping and pong, closes started by either side, with and
// without permessage-deflate.
#include <gtest/gtest.h>

#include "common/peer_process.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

struct TPeerCase {
  const char* Name;
  bool Node;
  bool Deflate;
};

// Echoes; "close:<code>:<reason>" asks the server to close with that code.
void EchoWithCloseRequests(TServerFixture& f) {
  f.Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) {
    if (t.rfind("close:", 0) == 0) {
      c->Close(StrToInt(t.substr(6, t.find(':', 6) - 6)));
      return;
    }
    c->WriteData(t);
  };
  // The client's close is answered with a close frame before the TCP connection ends.
  f.Server->Options()->CleanDisconnect = true;
  f.Server->Options()->ValidateUTF8 = true;
}

TEST(ServerInterop, OutsideClientsPlayTheirExchange) {
  const TPeerCase cases[] = {
      {"python", false, false}, {"python deflate", false, true}, {"node", true, false}, {"node deflate", true, true}};
  for (const TPeerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerFixture f;
    EchoWithCloseRequests(f);
    f.Server->Extensions()->PerMessage_Deflate()->SetEnabled(c.Deflate);
    std::atomic<bool> compressed{false};
    f.Server->OnConnect = [&](TvrnWSConnection* conn) {
      if (conn->Extensions()->Compression()) compressed = true;
    };
    f.Start();
    const std::string url = "ws://127.0.0.1:" + std::to_string(f.Port) + "/interop";
    std::vector<std::string> args;
    if (c.Deflate) args.push_back("--deflate");
    args.insert(args.begin(), url);
    TPeerProcess peer(c.Node ? NodePeer("ws_client.js", args) : PythonPeer("ws_client.py", args));
    EXPECT_EQ(peer.Wait(150000), 0) << peer.AllOutput();
    EXPECT_NE(peer.Output().find("OK"), std::string::npos) << peer.Output();
    EXPECT_EQ(compressed.load(), c.Deflate);
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }, 10000));
  }
}

}  // namespace
