// A WebSocket in an RFC 8441 tunnel that is closed while its reader delivers a message: the close
// ends the tunnel and the server lets go of the WebSocket at once (its disconnect event runs on
// the closing thread), but the message the reader hands to the application stays whole until
// the reader is out; the connection's buffers go then.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "server_fixture.h"

namespace vrn::test {
namespace {

// One frame's type and stream from the server, skipping its payload; type 0xFF when none came.
std::pair<uint8_t, uint32_t> TunnelReadFrame(TRawPeer& aPeer) {
  const std::string h = aPeer.Receive(9, 5000);
  if (h.size() < 9) return {0xFF, 0};
  const size_t len = (size_t(uint8_t(h[0])) << 16) | (size_t(uint8_t(h[1])) << 8) | uint8_t(h[2]);
  if (len > 0 && aPeer.Receive(len, 5000).size() < len) return {0xFF, 0};
  const uint32_t stream = (uint32_t(uint8_t(h[5]) & 0x7F) << 24) | (uint32_t(uint8_t(h[6])) << 16) |
                          (uint32_t(uint8_t(h[7])) << 8) | uint8_t(h[8]);
  return {uint8_t(h[3]), stream};
}

// The extended CONNECT of RFC 8441 for /chat as a literal header block: :method CONNECT,
// :protocol websocket, :scheme http (static 6), :path /chat (name static 4), :authority h.
std::string TunnelConnectBlock() {
  const std::string lit = std::string("\x00", 1);
  return std::string("\x02\x07", 2) + "CONNECT" + lit + "\x09" + ":protocol" + "\x09" + "websocket" +
         "\x86\x04\x05" + "/chat" + "\x01\x01" + "h";
}

enum TTunnelCloser { tcAnotherThread, tcTheHandler };
enum TTunnelMessage { tmText, tmBinary, tmFragment };

}  // namespace

// What the handler saw of its message before and after the close, for each kind of delivery,
// with the close made on another thread (which the handler waits for) or by the handler itself.
TEST(HTTP2Tunnel, AMessageOutlivesACloseUntilItsReaderIsOut) {
  struct {
    const char* Name;
    TTunnelMessage Message;
    TTunnelCloser Closer;
  } cases[] = {
      {"a text closed from another thread", tmText, tcAnotherThread},
      {"a binary closed from another thread", tmBinary, tcAnotherThread},
      {"a binary closed by its handler", tmBinary, tcTheHandler},
      {"a fragment closed from another thread", tmFragment, tcAnotherThread},
  };
  const std::string payload = "a tunnelled message of some length";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerFixture fx;
    fx.Server->HTTP2Options()->Enabled = true;
    fx.Server->HTTP2Options()->Settings()->EnableConnectProtocol = true;
    fx.Server->Specifications()->RFC8441 = true;
    if (c.Message == tmFragment) fx.Server->Options()->FragmentedMessages = frgOnlyFragmented;
    std::mutex lock;
    std::string before, after;
    int disconnectsAfterClose = -1;
    std::atomic<bool> handled{false};
    TvrnWSConnection* connection = nullptr;
    // The close, and what the handler then finds of the message it was given.
    auto closeAndLook = [&](TvrnWSConnection* aConnection, const std::function<std::string()>& aLook) {
      const std::string seen = aLook();
      if (c.Closer == tcTheHandler) {
        aConnection->Close(1000);
      } else {
        std::thread closer([aConnection] { aConnection->Close(1000); });
        closer.join();
      }
      std::lock_guard<std::mutex> g(lock);
      connection = aConnection;
      before = seen;
      disconnectsAfterClose = fx.Events.Disconnects.load();
      after = aLook();
      handled = true;
    };
    fx.Server->OnMessage = [&](TvrnWSConnection* aConnection, const std::string&) {
      closeAndLook(aConnection, [aConnection] { return aConnection->MsgReceived(); });
    };
    fx.Server->OnBinary = [&](TvrnWSConnection* aConnection, TMemoryStream& aData) {
      closeAndLook(aConnection, [&aData] {
        return std::string(reinterpret_cast<const char*>(aData.Memory()), static_cast<size_t>(aData.Size()));
      });
    };
    fx.Server->OnFragmented = [&](TvrnWSConnection* aConnection, TMemoryStream& aData, TOpcode, bool) {
      closeAndLook(aConnection, [&aData] {
        return std::string(reinterpret_cast<const char*>(aData.Memory()), static_cast<size_t>(aData.Size()));
      });
    };
    fx.Start();
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(fx.Port));
    ASSERT_TRUE(peer.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + HTTP2Frame(4, 0, 0, "")));
    ASSERT_TRUE(peer.Send(HTTP2Frame(1, 4, 1, TunnelConnectBlock())));
    std::pair<uint8_t, uint32_t> f{0, 0};
    for (int i = 0; i < 10 && f != std::pair<uint8_t, uint32_t>{1, 1} && f.first != 0xFF; ++i) f = TunnelReadFrame(peer);
    ASSERT_EQ(f, (std::pair<uint8_t, uint32_t>{1, 1})) << "the CONNECT was not answered";
    ASSERT_TRUE(WaitUntil([&] { return fx.Events.Connects.load() == 1; }));
    const uint8_t opcode = c.Message == tmText ? 1 : 2;
    ASSERT_TRUE(peer.Send(HTTP2Frame(0, 0, 1, ClientFrame(opcode, payload, c.Message != tmFragment))));
    ASSERT_TRUE(WaitUntil([&] { return handled.load(); }));
    std::lock_guard<std::mutex> g(lock);
    // The WebSocket was over and let go of when the close returned.
    EXPECT_EQ(disconnectsAfterClose, 1);
    EXPECT_EQ(before, payload);
    EXPECT_EQ(after, payload);
    // Once the reader is out, the last text goes with the other buffers.
    if (c.Message == tmText) {
      EXPECT_TRUE(WaitUntil([&] { return connection->MsgReceived().empty(); }));
    }
  }
}

}  // namespace vrn::test
