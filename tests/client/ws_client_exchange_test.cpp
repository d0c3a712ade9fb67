// The client component against a WebSocket server over loopback TCP (the transport's TCP server
// with the engine's connection): messages of every size both ways, how each side ends, many
// clients at once, and the calls that have nothing to work on.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "client_fixtures.h"
#include "common/thread_probe.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string Content(size_t aSize, size_t aSeed) {
  std::string s(aSize, 'a');
  for (size_t i = 0; i < aSize; ++i) s[i] = static_cast<char>('a' + (i * 7 + aSeed) % 26);
  return s;
}

}  // namespace

TEST(WSClientExchange, TextAndBinaryOfEverySize) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
  struct TSend {
    size_t Size;
    Integer FragmentSize;
  };
  std::vector<TSend> sends;
  for (size_t size : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(1) << 20})
    sends.push_back({size, 0});
  sends.push_back({100000, 30000});
  for (size_t i = 0; i < sends.size(); ++i) {
    client->WriteData(Content(sends[i].Size, i), sends[i].FragmentSize);
    TStringStream binary(Content(sends[i].Size, i + 100));
    client->WriteData(&binary, sends[i].FragmentSize);
  }
  ASSERT_TRUE(WaitUntil([&] { return events.Messages == int(sends.size()) && events.Binaries == int(sends.size()); },
                        30000));
  for (size_t i = 0; i < sends.size(); ++i) {
    EXPECT_TRUE(events.Message(i) == Content(sends[i].Size, i)) << i;
    EXPECT_TRUE(events.Binary(i) == Content(sends[i].Size, i + 100)) << i;
  }
  EXPECT_EQ(client->WriteAndWaitData("ask", 5000), "ask");
  EXPECT_TRUE(client->Ping(5000, "are you there"));
  EXPECT_EQ(events.Errors + events.Exceptions, 0);
}

// With CleanDisconnect the server gets a close frame with 1000; without, only the TCP end (1006).
TEST(WSClientExchange, ClientEndsWithOrWithoutACloseFrame) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean);
    TEchoServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->Options()->CleanDisconnect = clean;
    ASSERT_TRUE(client->Connect(cConnectMs));
    EXPECT_TRUE(client->Disconnect(5000));
    EXPECT_EQ(events.Disconnects, 1);
    ASSERT_TRUE(WaitUntil([&] { return server.Ended == 1; }));
    EXPECT_EQ(server.CloseCodes(), std::vector<Integer>{clean ? 1000 : 1006});
    EXPECT_FALSE(client->Active());
  }
}

// With CleanDisconnect the client waits after its close frame for the server's before it drops
// the link (RFC 6455 7.1.1), so the server's code reaches OnDisconnect; a server that never
// answers is waited for no longer than the connection's CloseTimeOut.
TEST(WSClientExchange, CleanDisconnectWaitsForTheServersClose) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the server answers" : "the server is silent");
    TRawServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->Options()->CleanDisconnect = true;
    client->Connect(0);
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send(TRawServer::Reply101(server.ReadHead())));
    ASSERT_TRUE(WaitUntil([&] { return events.Connects == 1; }, cConnectMs));
    // Long enough that only the answer ends the wait in the first case.
    client->Connection()->CloseTimeOut = answers ? 60000 : 200;
    std::atomic<bool> disconnected{false};
    std::thread stopper([&] { disconnected = client->Disconnect(cConnectMs); });
    // The client's close frame: code 1000, masked.
    const std::string close = server.Receive(8, cConnectMs);
    ASSERT_EQ(close.size(), 8u);
    EXPECT_EQ(static_cast<Byte>(close[0]), 0x88);
    if (answers) {
      EXPECT_TRUE(server.Send(TRawServer::Frame(0x88, std::string("\x0f\xa1", 2))));
    }
    EXPECT_TRUE(server.WaitClosed(cConnectMs));
    stopper.join();
    EXPECT_TRUE(disconnected);
    ASSERT_EQ(events.CloseCodes().size(), 1u);
    if (answers) {
      EXPECT_EQ(events.CloseCodes()[0], 4001);
    }
    EXPECT_EQ(events.Exceptions + events.Errors, 0) << events.LastException();
  }
}

// The server's close code reaches OnDisconnect; a server that only drops the TCP connection is
// reported as a disconnect exception (RaiseDisconnectExceptions) and a disconnect.
TEST(WSClientExchange, ServerEnds) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close);
    TEchoServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    ASSERT_TRUE(client->Connect(cConnectMs));
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted == 1 && server.Connections()[0]->Enabled(); }));
    TTCPTestConnectionPtr peer = server.Connections()[0];
    if (close) SendClose(*peer, 4001);
    else peer->DisconnectPeer();
    ASSERT_TRUE(WaitUntil([&] { return events.Disconnects == 1; }));
    EXPECT_FALSE(client->Connection());
    if (close) {
      EXPECT_EQ(events.CloseCodes(), std::vector<Integer>{4001});
      EXPECT_EQ(events.Exceptions, 0);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return events.Exceptions == 1; }));
      EXPECT_EQ(events.LastException(), "Connection Closed Gracefully.");
    }
  }
}

// A handler on the read thread that disconnects (from the connection or the component) does not
// wait for the read thread it runs on.
TEST(WSClientExchange, DisconnectFromInsideOnMessage) {
  for (bool componentLevel : {false, true}) {
    SCOPED_TRACE(componentLevel);
    TEchoServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->Options()->CleanDisconnect = true;
    std::atomic<bool> returned{false};
    TvrnWSClient* c = client.get();
    client->OnMessage = [&](TvrnWSConnection* aConnection, const std::string&) {
      if (componentLevel) EXPECT_FALSE(c->Disconnect(0));
      else aConnection->Disconnect();
      returned = true;
    };
    ASSERT_TRUE(client->Connect(cConnectMs));
    client->WriteData("bye");
    EXPECT_TRUE(WaitUntil([&] { return returned && events.Disconnects == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return server.Ended == 1; }));
    EXPECT_EQ(server.CloseCodes(), std::vector<Integer>{1000});
    TvrnTCPReadThread* thread = client->TCPClient()->ReadThread();
    EXPECT_TRUE(WaitUntil([&] { return thread->Finished(); }));
  }
}

// A connection ended from another thread while its reader is still delivering a message: the
// end is reported and the client is closed, and the text the handler was given (the connection's
// own buffer) and the connection's message stay whole until the handler is done with them (under
// AddressSanitizer a buffer let go of early would show).
TEST(WSClientExchange, AnEndFromAnotherThreadLeavesTheMessageBeingDelivered) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  const std::string sent = Content(1 << 20, 3);
  std::atomic<bool> inside{false}, ended{false};
  std::atomic<int> whole{-1};
  client->OnMessage = [&](TvrnWSConnection* aConnection, const std::string& aText) {
    inside = true;
    WaitUntil([&] { return ended.load(); }, cConnectMs);
    whole = aText == sent && aConnection->MsgReceived() == sent;
  };
  ASSERT_TRUE(client->Connect(cConnectMs));
  client->WriteData(sent);
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, cConnectMs));
  EXPECT_TRUE(client->Disconnect(cConnectMs));
  EXPECT_EQ(events.Disconnects.load(), 1);
  EXPECT_FALSE(client->Connection());
  ended = true;
  EXPECT_TRUE(WaitUntil([&] { return whole.load() >= 0; }, cConnectMs));
  EXPECT_EQ(whole.load(), 1);
}

TEST(WSClientExchange, ManyClientsAtOnce) {
  constexpr int cClients = 200, cMessages = 5;
  TEchoServer server;
  std::atomic<int> echoes{0}, disconnects{0};
  std::vector<TOwned<TvrnWebSocketClient>> clients;
  for (int i = 0; i < cClients; ++i) {
    auto client = NewClient(server.URL());
    client->Options()->CleanDisconnect = true;
    client->OnMessage = [&](TvrnWSConnection* aConnection, const std::string& aText) {
      int n = std::stoi(aText);
      ++echoes;
      if (n + 1 < cMessages) aConnection->WriteData(std::to_string(n + 1));
      else aConnection->Disconnect();
    };
    client->OnDisconnect = [&](TvrnWSConnection*, Integer) { ++disconnects; };
    ASSERT_TRUE(client->Connect(10000)) << i;
    clients.push_back(std::move(client));
  }
  for (auto& client : clients) client->WriteData("0");
  EXPECT_TRUE(WaitUntil([&] { return disconnects == cClients; }, 60000));
  EXPECT_EQ(echoes, cClients * cMessages);
  EXPECT_TRUE(WaitUntil([&] { return server.Ended == cClients; }, 30000));
}

TEST(WSClientExchange, NothingToWorkOn) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  // Without a connection every write and ping does nothing.
  client->WriteData("x");
  TStringStream stream("x");
  client->WriteData(&stream);
  client->Ping();
  EXPECT_FALSE(client->Ping(100, "p"));
  EXPECT_EQ(client->WriteAndWaitData("x", 100), "");
  EXPECT_TRUE(client->Disconnect(100));
  EXPECT_EQ(events.Errors + events.Exceptions + events.Disconnects, 0);
  // Connect(0) starts the connect and returns at once; the connection comes anyway.
  EXPECT_FALSE(client->Connect(0));
  EXPECT_TRUE(WaitUntil([&] { return events.Connects == 1; }));
  EXPECT_TRUE(client->Connect(0) == false && client->Connection());
}

// The read thread of a client whose server has been quiet for a second wakes a few times a
// second instead of a hundred, and a message after the quiet is still answered.
TEST(WSClientExchange, QuietReadThreadWakesRarelyAndStillReads) {
  TEchoServer server;
  TClientEvents events;
  ASSERT_TRUE(WaitUntilQuiet());
  const std::map<long, std::string> before = ThreadNames();
  auto client = NewClient(server.URL(), &events);
  ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
  // The server's connection thread is named after its scheduler; the client's read thread is
  // the other one that came with the connect.
  std::vector<long> readers;
  for (const auto& [tid, name] : ThreadNames())
    if (!before.count(tid) && name.rfind("IdThread", 0) == 0) readers.push_back(tid);
  ASSERT_EQ(readers.size(), 1u);
  const long tid = readers[0];
  // Past the quiet second the thread waits on its socket with the long time-out, and ten of
  // its sleeps take at least a quarter second (on 10 ms waits they take a tenth of one).
  EXPECT_TRUE(WaitUntil([&] { return PollTimeoutMs(tid) == cvrnIdleWaitMs; }, 10000 * cSlowBuildFactor));
  EXPECT_GE(MsForSleeps(tid, 10, 10000), 250u);
  EXPECT_EQ(client->WriteAndWaitData("after the quiet", 5000), "after the quiet");
  EXPECT_EQ(events.Errors + events.Exceptions, 0);
}
