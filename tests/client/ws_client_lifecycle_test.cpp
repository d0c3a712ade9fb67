// The client's connects that fail, its keep-alive (heartbeat, heartbeat time-out, watchdog), the
// start/stop threads, and its lifetime against threads that are still at work: a read thread
// inside a handler while the client reconnects or goes, a start thread that has not run yet.
#include <gtest/gtest.h>

#include <thread>

#include "auth/jwt_client.h"
#include "client_fixtures.h"
#include "common/loopback_ports.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Timer seconds of these tests, in ms.
constexpr Integer cTimeUnitMs = 20;

}  // namespace

// Each failed connect ends with OnException (no connection, the transport's or the handshake's
// text) and Connect false within its time-out.
TEST(WSClientLifecycle, FailedConnects) {
  TRefusingPort closed;
  struct {
    const char* Name;
    std::string URL;
    Integer Timeout;
    const char* Text;
  } cases[] = {
      {"closed port", "ws://127.0.0.1:" + std::to_string(closed.Port), 5000, "Connection refused."},
      {"unknown host", "ws://no-such-host.invalid:80", 10000, "Host not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TClientEvents events;
    auto client = NewClient(c.URL, &events);
    EXPECT_FALSE(client->Connect(c.Timeout));
    EXPECT_EQ(events.Exceptions, 1);
    EXPECT_EQ(events.ExceptionsWithoutConnection, 1);
    EXPECT_NE(events.LastException().find(c.Text), std::string::npos) << events.LastException();
    EXPECT_EQ(events.LastExceptionClass(), "EIdSocketError");
    EXPECT_EQ(events.Connects + events.Disconnects, 0);
    EXPECT_FALSE(client->Active());
  }
}

// A server that takes the connection and never answers: Connect gives up at its time-out; the
// half-open connection goes with Disconnect. The heartbeat, whose timer runs from the TCP connect,
// never beats on a connection whose upgrade was not answered.
TEST(WSClientLifecycle, ServerThatNeverAnswers) {
  TRawServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  client->SetTimeUnitMs(cTimeUnitMs);
  client->HeartBeat()->Enabled = true;
  client->HeartBeat()->Interval = 1;
  std::atomic<int> beats{0};
  client->OnBeforeHeartBeat = [&](TObject*, TvrnWSConnection*, bool&) { ++beats; };
  EXPECT_FALSE(client->Connect(300));
  EXPECT_EQ(beats, 0);
  ASSERT_TRUE(server.Accept());
  EXPECT_FALSE(server.ReadHead().empty());
  EXPECT_EQ(events.Connects, 0);
  EXPECT_TRUE(client->Disconnect(5000));
  EXPECT_TRUE(server.WaitClosed());
}

// With a ConnectTimeout the whole connect takes no longer, against a server that takes the
// connection and says nothing (the handshake would otherwise wait 30 s, the upgrade for ever).
// The TLS handshake of either handler, and the upgrade's answer when nobody waits in Connect,
// end with "no answer from host:port within N ms" and the client is left closed. A Connect that
// waits returns false at the limit, and the half-open connection is its caller's, as at the
// call's own time-out (which bounds the connect the same way).
TEST(WSClientLifecycle, ASilentServerEndsTheConnectWithinItsTimeOut) {
  constexpr Integer cLimitMs = 300;
  struct {
    const char* Name;
    const char* Scheme;
    TwsTLSIOHandler Handler;
    Integer ConnectTimeout, Waits;  // Waits: Connect's time-out, 0: Active := true alone
    const char* Text;               // nullptr: no exception, the caller is told by Connect
  } cases[] = {
      {"TLS through OpenSSL", "wss", iohOpenSSL, cLimitMs, cConnectMs,
       "Error connecting with SSL.\r\nno answer from 127.0.0.1:"},
      {"TLS through SChannel", "wss", iohSChannel, cLimitMs, cConnectMs,
       "SChannel initialization error: no answer from 127.0.0.1:"},
      {"TLS within Connect's own time-out", "wss", iohOpenSSL, 0, cLimitMs,
       "Error connecting with SSL.\r\nno answer from 127.0.0.1:"},
      {"the upgrade, nobody waiting", "ws", iohOpenSSL, cLimitMs, 0, "no answer from 127.0.0.1:"},
      {"the upgrade, Connect waiting", "ws", iohOpenSSL, cLimitMs, cConnectMs, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawServer server;
    TClientEvents events;
    auto client = NewClient(std::string(c.Scheme) + "://127.0.0.1:" + std::to_string(server.Port) + "/", &events);
    client->TLSOptions()->IOHandler = c.Handler;
    client->ConnectTimeout = c.ConnectTimeout;
    const uint64_t start = GetTickCount64();
    if (c.Waits > 0) {
      EXPECT_FALSE(client->Connect(c.Waits));
    } else {
      client->SetActive(true);
    }
    if (!c.Text) {
      EXPECT_LT(GetTickCount64() - start, static_cast<uint64_t>(cConnectMs));
      EXPECT_EQ(events.Exceptions.load(), 0);
      EXPECT_TRUE(client->Connection());
      EXPECT_TRUE(client->Disconnect(cConnectMs));
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return events.Exceptions.load() == 1; }, cConnectMs));
    // Well within what the handshake used to wait alone.
    EXPECT_LT(GetTickCount64() - start, static_cast<uint64_t>(cConnectMs));
    EXPECT_EQ(events.LastException().rfind(c.Text, 0), 0u) << events.LastException();
    EXPECT_NE(events.LastException().find(" ms"), std::string::npos) << events.LastException();
    EXPECT_TRUE(WaitUntil([&] { return !client->Connection() && !client->Active(); }, cConnectMs));
    EXPECT_EQ(events.Connects.load(), 0);
    EXPECT_EQ(events.Exceptions.load(), 1);
  }
}

// A handshake reply cut off in the middle: the read thread waits in it, and Disconnect still ends
// the connection.
TEST(WSClientLifecycle, DisconnectDuringAnIncompleteReply) {
  TRawServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  client->Connect(0);
  ASSERT_TRUE(server.Accept());
  server.ReadHead();
  server.Send("HTTP/1.1 101 Switching Protocols\r\nUpgr");
  EXPECT_FALSE(client->Connect(200));
  EXPECT_TRUE(client->Disconnect(5000));
  EXPECT_TRUE(server.WaitClosed());
}

// The options that need parts not built yet refuse the connect plainly.
// The session login goes first over HTTP; a server whose answer holds no session leaves the
// path as it was, so the upgrade goes out without session credentials (this server takes it).
TEST(WSClientLifecycle, AnAnswerWithoutASessionLeavesThePath) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL() + "/plain", &events);
  client->Authentication()->Enabled = true;
  client->Authentication()->Session()->Enabled = true;
  client->Authentication()->User = "u";
  client->Authentication()->Password = "p";
  EXPECT_TRUE(client->Connect(5000));
  EXPECT_EQ(client->Authentication()->Session()->ID, "");
  EXPECT_EQ(client->Options()->Parameters(), "/plain");
  // The session request came first, then the upgrade.
  EXPECT_EQ(server.Accepted.load(), 2);
}

TEST(WSClientLifecycle, UnavailableOptionsFailTheConnect) {
  TEchoServer server;
  // A token component that makes no token (no algorithm chosen).
  auto jwt = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  struct {
    const char* Text;
    const char* Class;
    std::function<void(TvrnWSClient&)> Setup;
  } cases[] = {
      {"JWT Error JWT Token cannot be empty.", "Exception",
       [&](TvrnWSClient& c) {
         c.Authentication()->Enabled = true;
         c.Authentication()->Token()->Enabled = true;
         c.Authentication()->Token()->JWT = jwt.get();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    c.Setup(*client);
    EXPECT_FALSE(client->Connect(5000));
    EXPECT_EQ(events.ExceptionTexts(), std::vector<std::string>{c.Text});
    EXPECT_EQ(events.LastExceptionClass(), c.Class);
    EXPECT_EQ(events.ExceptionsWithoutConnection, 1);
  }
  EXPECT_EQ(server.Accepted, 0);
}

// Pings go out every interval and the pongs keep the connection; a server that stops answering
// them is dropped with "HeartBeat Timeout exceeded.".
TEST(WSClientLifecycle, HeartBeat) {
  {
    TEchoServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->SetTimeUnitMs(cTimeUnitMs);
    client->HeartBeat()->Enabled = true;
    client->HeartBeat()->Interval = 1;
    client->HeartBeat()->Timeout = 10;
    std::atomic<int> beats{0};
    client->OnBeforeHeartBeat = [&](TObject*, TvrnWSConnection*, bool&) { ++beats; };
    ASSERT_TRUE(client->Connect(cConnectMs));
    ASSERT_TRUE(WaitUntil([&] { return beats >= 5; }));
    TvrnWSConnectionClientPtr connection = client->Connection();
    ASSERT_TRUE(connection);
    EXPECT_GT(connection->LastPongTicks(), 0u);
    EXPECT_EQ(events.Exceptions + events.Disconnects, 0);
  }
  {
    TRawServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->SetTimeUnitMs(cTimeUnitMs);
    client->HeartBeat()->Enabled = true;
    client->HeartBeat()->Interval = 1;
    client->HeartBeat()->Timeout = 2;
    client->Connect(0);
    ASSERT_TRUE(server.Accept());
    server.Send(TRawServer::Reply101(server.ReadHead()));
    // The ping carries the local time as 17 digits (yyyymmddhhnnsszzz), masked.
    std::string ping = server.Receive(2 + 4 + 17);
    ASSERT_EQ(ping.size(), 23u);
    EXPECT_EQ(Byte(ping[0]), 0x89);
    EXPECT_EQ(Byte(ping[1]), 0x80 | 17);
    for (size_t i = 0; i < 17; ++i) EXPECT_TRUE(isdigit(ping[6 + i] ^ ping[2 + i % 4])) << i;
    ASSERT_TRUE(WaitUntil([&] { return events.Disconnects == 1; }));
    EXPECT_EQ(events.ExceptionTexts()[0], "HeartBeat Timeout exceeded.");
    EXPECT_TRUE(server.WaitClosed());
  }
}

// The watchdog retries a connect that failed at most Attempts times.
TEST(WSClientLifecycle, WatchDogStopsAfterItsAttempts) {
  TRefusingPort closed;
  TClientEvents events;
  auto client = NewClient("ws://127.0.0.1:" + std::to_string(closed.Port), &events);
  client->SetTimeUnitMs(cTimeUnitMs);
  client->WatchDog()->Enabled = true;
  client->WatchDog()->Interval = 1;
  client->WatchDog()->Attempts = 3;
  EXPECT_FALSE(client->Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return events.Exceptions == 4; }));
  ASSERT_TRUE(WaitUntil([&] { return !client->WatchDogTimerExists(); }));
  EXPECT_FALSE(WaitUntil([&] { return events.Exceptions > 4; }, 20 * cTimeUnitMs));
}

// After a lost connection the watchdog connects again, and a connect clears its count.
TEST(WSClientLifecycle, WatchDogReconnectsAfterALoss) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  client->SetTimeUnitMs(cTimeUnitMs);
  client->WatchDog()->Enabled = true;
  client->WatchDog()->Interval = 1;
  client->WatchDog()->Attempts = 3;
  client->Options()->RaiseDisconnectExceptions = false;
  ASSERT_TRUE(client->Connect(cConnectMs));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted == 1 && server.Connections()[0]->Enabled(); }));
  server.Connections()[0]->DisconnectPeer();
  ASSERT_TRUE(WaitUntil([&] { return events.Connects == 2; }));
  EXPECT_EQ(events.Disconnects, 1);
  EXPECT_EQ(client->WatchDogAttempts(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !client->WatchDogTimerExists(); }));
  // Disconnecting disarms it.
  EXPECT_TRUE(client->Disconnect(5000));
  EXPECT_FALSE(client->WatchDogTimerExists());
}

// Two starts in a row: whichever runs second finds the client connected (the main lock orders
// them). A stop disconnects.
TEST(WSClientLifecycle, StartAndStopOnTheirOwnThreads) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  client->Start();
  client->Start();
  ASSERT_TRUE(WaitUntil([&] { return events.Connects == 1; }));
  EXPECT_FALSE(WaitUntil([&] { return server.Accepted > 1; }, 300));
  client->Stop();
  ASSERT_TRUE(WaitUntil([&] { return events.Disconnects == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !client->Connection(); }));
  EXPECT_EQ(events.Connects, 1);
}

// A client freed while its start or stop threads have not run (or still run) is never touched
// by them afterwards.
TEST(WSClientLifecycle, FreedWhileStartThreadsArePending) {
  TEchoServer server;
  for (int i = 0; i < 20; ++i) {
    auto client = NewClient(server.URL());
    client->Start();
    if (i % 2) client->Stop();
    client.reset();
  }
  SUCCEED();
}

// The read thread sits in a message handler; meanwhile the application disconnects (which does
// not wait for a read under way) and connects again. The old TCP client stays until that thread
// has left it, the new connection works, and the end of the client waits for both threads.
TEST(WSClientLifecycle, ReconnectWhileTheReadThreadIsInsideAHandler) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  std::atomic<bool> inside{false}, release{false}, left{false};
  client->OnMessage = [&](TvrnWSConnection*, const std::string& aText) {
    if (aText != "block") return;
    inside = true;
    while (!release) Sleep(1);
    left = true;
  };
  ASSERT_TRUE(client->Connect(cConnectMs));
  TvrnWSCustomClient* first = client->TCPClient();
  client->WriteData("block");
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  EXPECT_TRUE(client->Disconnect(5000));
  ASSERT_TRUE(client->Connect(cConnectMs));
  EXPECT_NE(client->TCPClient(), first);
  EXPECT_EQ(client->WriteAndWaitData("after", 5000), "after");
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return left.load(); }));
  client.reset();
}

// The same with the client freed from another thread: the end waits for the handler.
TEST(WSClientLifecycle, FreedWhileTheReadThreadIsInsideAHandler) {
  TEchoServer server;
  auto client = NewClient(server.URL());
  std::atomic<bool> inside{false}, release{false}, freed{false};
  TvrnWSClient* c = client.get();
  std::string host;
  client->OnMessage = [&](TvrnWSConnection*, const std::string&) {
    inside = true;
    while (!release) Sleep(1);
    host = c->Host;
  };
  ASSERT_TRUE(client->Connect(cConnectMs));
  client->WriteData("block");
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  TvrnWebSocketClient* raw = client.release();
  std::thread freer([&] {
    raw->Free();
    freed = true;
  });
  EXPECT_FALSE(WaitUntil([&] { return freed.load(); }, 100));
  release = true;
  freer.join();
  EXPECT_EQ(host, "127.0.0.1");
}

// The read thread and the application's threads end the connection at once: a server closes
// on the message the application waits a reply to (WriteAndWaitData) while another thread
// stops the client. Nothing waits on anybody for ever, and the end is reported once.
TEST(WSClientLifecycle, EndedFromSeveralThreadsAtOnce) {
  TEchoServer server([](TTCPTestConnection& c) {
    c.OnMessage = [](TvrnWSConnection* aConnection, const std::string& aText) {
      if (aText == "bye") aConnection->Disconnect();
      else aConnection->WriteData(aText);
    };
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->Options()->CleanDisconnect = true;
    ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
    EXPECT_EQ(client->WriteAndWaitData("hello", cConnectMs), "hello");
    std::thread stopper([&] { client->Disconnect(cConnectMs); });
    client->WriteAndWaitData("bye", 50);
    stopper.join();
    EXPECT_TRUE(WaitUntil([&] { return events.Disconnects == 1; }, cConnectMs));
    EXPECT_FALSE(client->Connection());
  }
  EXPECT_TRUE(WaitUntil([&] { return server.Ended == 20; }, cConnectMs));
}

// A reconnect from the disconnect handler, on the read thread of the connection that ended.
TEST(WSClientLifecycle, ReconnectFromTheDisconnectHandler) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  client->Options()->RaiseDisconnectExceptions = false;
  TvrnWSClient* c = client.get();
  std::atomic<int> disconnects{0};
  client->OnDisconnect = [&](TvrnWSConnection*, Integer) {
    if (++disconnects == 1) c->Connect(0);
  };
  ASSERT_TRUE(client->Connect(cConnectMs));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted == 1 && server.Connections()[0]->Enabled(); }));
  SendClose(*server.Connections()[0], 4000);
  ASSERT_TRUE(WaitUntil([&] { return events.Connects == 2; }));
  EXPECT_EQ(client->WriteAndWaitData("again", 5000), "again");
  client.reset();
}

// The same read thread frees the client from its handler.
TEST(WSClientLifecycle, FreedFromItsOwnHandler) {
  TEchoServer server;
  TvrnWebSocketClient* client = NewClient(server.URL()).release();
  std::atomic<bool> freed{false};
  client->OnMessage = [&](TvrnWSConnection*, const std::string&) {
    // The handler goes with the client: what it needs afterwards is copied first.
    std::atomic<bool>* done = &freed;
    client->Free();
    *done = true;
  };
  ASSERT_TRUE(client->Connect(cConnectMs));
  client->WriteData("x");
  EXPECT_TRUE(WaitUntil([&] { return freed.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return server.Ended == 1; }));
}
