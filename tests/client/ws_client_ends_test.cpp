// However a connection ends while the client is busy writing, OnDisconnect fires once and the
// client is left as a closed one (no connection, not active): a TLS server that breaks its record
// stream in the middle of a 16 MB message, and a plain server that resets the connection there.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "client_fixtures.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// What a server takes of the client's message before it breaks the stream.
constexpr size_t cBreakAfter = 1 << 20;
constexpr size_t cMessageSize = 16 << 20;

// What a forging server does after its record: it reads on until the client has gone, reads no
// more (the client's write is held in the socket when its read fails) until it is released, or
// ends the connection at once.
enum TAfterForging : uint8_t { afReadOn, afReadNoMore, afEnd };

// A wss:// server that answers the upgrade, reads cBreakAfter bytes of what follows and then
// writes a record of its own making straight onto the socket, past its TLS session: the client
// cannot decrypt it.
class TForgingServer {
 public:
  explicit TForgingServer(TAfterForging aAfter) : FAfter(aAfter) {
    FServer.OnExecute = [this](TIdContext* AContext) { Serve(AContext); };
    FServer.Start();
  }
  ~TForgingServer() { Release(); }
  std::string URL() const { return "wss://127.0.0.1:" + std::to_string(FServer.Port); }
  void Release() { FReleased = true; }
  std::atomic<int> Forged{0};

 private:
  void Serve(TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    try {
      std::string head;
      for (std::string line = io->ReadLn(); !line.empty(); line = io->ReadLn()) head += line + "\r\n";
      io->Write(TRawServer::Reply101(head));
      TIdBytes taken;
      for (size_t got = 0; got < cBreakAfter; got += taken.size()) io->ReadBytes(taken, 65536, false);
      // Application data as the header says, with a body that no key made.
      TIdBytes forged{0x17, 0x03, 0x03, 0x00, 0x40};
      for (int i = 0; i < 0x40; ++i) forged.push_back(static_cast<Byte>(i * 37 + 11));
      TIdSocketHandle* binding = AContext->Connection()->Socket()->Binding();
      binding->Send(forged);
      ++Forged;
      switch (FAfter) {
        case afReadOn:
          for (;;) io->ReadBytes(taken, 1, false);
        case afReadNoMore:
          WaitUntil([this] { return FReleased.load(); }, cConnectMs);
          break;
        case afEnd:
          binding->UseHandle([](TIdStackSocketHandle aHandle) { return ::shutdown(aHandle, SHUT_RDWR); });
          break;
      }
    } catch (...) {
      // The client has gone: the connection ends here.
    }
    AContext->Connection()->Disconnect();
  }

  const TAfterForging FAfter;
  std::atomic<bool> FReleased{false};
  TTLSEchoServer FServer;
};

// Writes a message of cMessageSize on the calling thread while aBreak breaks the connection
// under it; then the end must be reported once and the client be a closed one.
void ExpectOneReportedEnd(TvrnWebSocketClient& aClient, TClientEvents& aEvents, const std::function<void()>& aBreak) {
  ASSERT_TRUE(aClient.Connect(cConnectMs)) << aEvents.LastException();
  std::thread breaker(aBreak);
  aClient.WriteData(std::string(cMessageSize, 'm'));
  breaker.join();
  EXPECT_TRUE(WaitUntil([&] { return aEvents.Disconnects.load() >= 1; }, cConnectMs))
      << "errors " << aEvents.Errors << ", exceptions " << aEvents.Exceptions << ": " << aEvents.LastException();
  // Every thread that could still report an end has finished: the read thread is out.
  TvrnWSCustomClient* tcp = aClient.TCPClient();
  EXPECT_TRUE(WaitUntil([&] { return !tcp || !tcp->ReadThreadRunning(); }, cConnectMs));
  EXPECT_EQ(aEvents.Disconnects.load(), 1);
  EXPECT_FALSE(aClient.Connection());
  EXPECT_FALSE(aClient.Active());
  // What ended it was reported too.
  EXPECT_GE(aEvents.Errors + aEvents.Exceptions, 1);
}

}  // namespace

TEST(WSClientEnds, ATLSServerThatBreaksItsRecordsMidWrite) {
  const char* afters[] = {"the server reads on", "the server reads no more", "the server ends the connection"};
  for (int run = 0; run < 6; ++run) {
    const auto after = static_cast<TAfterForging>(run % 3);
    SCOPED_TRACE("run " + std::to_string(run) + ", " + afters[after]);
    TForgingServer server(after);
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    ExpectOneReportedEnd(*client, events, [&] { WaitUntil([&] { return server.Forged.load() == 1; }, cConnectMs); });
    EXPECT_EQ(server.Forged.load(), 1);
    server.Release();
  }
}

TEST(WSClientEnds, APlainServerThatResetsMidWrite) {
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TRawServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    std::thread accept([&] {
      if (server.Accept(cConnectMs)) server.Send(TRawServer::Reply101(server.ReadHead(cConnectMs)));
    });
    bool reset = false;
    ExpectOneReportedEnd(*client, events, [&] {
      accept.join();
      reset = server.Receive(cBreakAfter, cConnectMs).size() == cBreakAfter && server.Reset();
    });
    if (accept.joinable()) accept.join();
    EXPECT_TRUE(reset);
  }
}
