// The server over loopback TCP: the upgrade replies (a table of requests), echo of text and
// binary with a raw client and with the engine's client-side connection, the close, refusal
// of a TCP connection, deactivation with connections open, the thread pool, and the
// start/stop thread.
#include <gtest/gtest.h>

#include <thread>

#include "engine/tcp_link.h"
#include "common/text_lines.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

struct TReplyCase {
  const char* Name;
  std::function<void(TvrnWebSocketServer&)> Setup;
  std::string Request;
  std::vector<std::string> Reply;  // empty: the connection closes without a reply
  std::string Error = {};          // what OnError reports, if anything
};

const char* const kServerLine = "Server: vrnWebSockets 4.5.0";

std::vector<TReplyCase> ReplyCases() {
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + cSampleAccept;
  const std::vector<std::string> plain = {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                          accept, kServerLine, ""};
  auto serve = [](TvrnWebSocketServer& s) { s.RegisterProtocol("superchat"); };
  const std::vector<std::string> badKey = {"HTTP/1.1 400 Bad Request", "Connection: close", "Content-Length: 0",
                                           kServerLine, ""};
  const std::string keyError = "Error Decoding Header: WebSocket-Key";
  return {
      {"RFC 6455 sample", nullptr, UpgradeRequest(), plain},
      {"without a version line", nullptr,
       "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           std::string(cSampleKey) + "\r\n\r\n",
       plain},
      {"version 8", nullptr, UpgradeRequest("/chat", {}).replace(UpgradeRequest().find("Version: 13") + 9, 2, "8"),
       {"HTTP/1.1 426 Upgrade Required", "Sec-WebSocket-Version: 13", kServerLine, ""},
       "Error Decoding Header: WebSocket Version"},
      {"second of two offered subprotocols", serve, UpgradeRequest("/chat", {"Sec-WebSocket-Protocol: chat,superchat"}),
       {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Protocol: superchat", accept, kServerLine, ""}},
      {"names are not trimmed", serve, UpgradeRequest("/chat", {"Sec-WebSocket-Protocol: chat, superchat"}), {},
       "Error Protocol: chat\r\n superchat\r\n not supported."},
      {"origin allowed by a mask", [](TvrnWebSocketServer& s) { s.SecurityOptions()->OriginsAllowed = "http://a.*,http://b.*"; },
       UpgradeRequest("/chat", {"Origin: http://b.example"}), plain},
      {"origin refused", [](TvrnWebSocketServer& s) { s.SecurityOptions()->OriginsAllowed = "http://a.*"; },
       UpgradeRequest("/chat", {"Origin: http://evil.example"}), {}, "Origin http://evil.example not allowed"},
      {"no origin passes the masks", [](TvrnWebSocketServer& s) { s.SecurityOptions()->OriginsAllowed = "http://a.*"; },
       UpgradeRequest(), plain},
      {"OnHandshake adds a line",
       [](TvrnWebSocketServer& s) { s.OnHandshake = [](TvrnWSConnection*, TStringList& h) { h.Add("X-Test: 1"); }; },
       UpgradeRequest(),
       {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", accept, kServerLine,
        "X-Test: 1", ""}},
      {"permessage-deflate", [](TvrnWebSocketServer& s) { s.Extensions()->PerMessage_Deflate()->SetEnabled(true); },
       UpgradeRequest("/chat", {"Sec-WebSocket-Extensions: permessage-deflate"}), {}},
      {"HTTP/1.0", nullptr, "GET /chat HTTP/1.0\r\nUpgrade: websocket\r\nSec-WebSocket-Key: x\r\n\r\n", {},
       "Error Decoding Header: GET"},
      {"RFC 6455 switched off", [](TvrnWebSocketServer& s) { s.Specifications()->RFC6455 = false; }, UpgradeRequest(),
       plain},
      // The key is the base64 text of 16 bytes; spaces around a value are not part of it.
      {"key with spaces around it", nullptr, UpgradeRequest("/chat", {}, std::string("  ") + cSampleKey + " "), plain},
      {"key of one letter", nullptr, UpgradeRequest("/chat", {}, "x"), badKey, keyError},
      {"empty key", nullptr, UpgradeRequest("/chat", {}, ""), badKey, keyError},
      {"16 bytes not in base64", nullptr, UpgradeRequest("/chat", {}, "0123456789abcdef"), badKey, keyError},
      {"base64 of 15 bytes", nullptr, UpgradeRequest("/chat", {}, "dGhlIHNhbXBsZSBub25j"), badKey, keyError},
      {"base64 of 17 bytes", nullptr, UpgradeRequest("/chat", {}, "dGhlIHNhbXBsZSBub25jZQ0="), badKey, keyError},
      {"a character outside base64", nullptr, UpgradeRequest("/chat", {}, "dGhlIHNhbXBsZSBub25j*Q=="), badKey, keyError},
      {"24 characters without the padding", nullptr, UpgradeRequest("/chat", {}, "dGhlIHNhbXBsZSBub25jZQAA"), badKey,
       keyError},
      {"no key line", nullptr,
       "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       {}, keyError},
  };
}

TEST(WSServer, AnswersUpgradeRequests) {
  for (const TReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.Name);
    TServerFixture f;
    if (c.Setup) c.Setup(*f.Server);
    f.Start();
    TRawPeer peer;
    std::string head = f.Upgrade(peer, c.Request);
    if (std::string(c.Name) == "permessage-deflate") {
      EXPECT_NE(head.find("\r\nSec-WebSocket-Extensions: permessage-deflate"), std::string::npos) << head;
      EXPECT_NE(head.find(kServerLine), std::string::npos);
      continue;
    }
    if (c.Reply.empty()) {
      EXPECT_EQ(head, "");
      EXPECT_TRUE(peer.WaitClosed(5000));
    } else {
      EXPECT_EQ(CRLFLines(head), c.Reply) << head;
    }
    if (!c.Error.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return f.Events.HasError(c.Error); })) << c.Error;
      EXPECT_TRUE(peer.WaitClosed(5000));
    }
    if (std::string(c.Name) == "RFC 6455 switched off") {
      EXPECT_TRUE(peer.WaitClosed(5000));
      EXPECT_EQ(f.Events.Connects.load(), 0);
    }
  }
}

TEST(WSServer, AnswersHixie76WithTheChallengeBytes) {
  TServerFixture f;
  f.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(f.Port));
  // The key bytes come in a packet of their own, after the head.
  ASSERT_TRUE(peer.Send("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                        "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                        "Origin: http://example.com\r\n\r\n"));
  ASSERT_TRUE(WaitUntilQuiet());  // the server has the head and waits for the rest
  ASSERT_TRUE(peer.Send("^n:ds[4U"));
  std::string head = TServerFixture::ReadHead(peer);
  EXPECT_EQ(CRLFLines(head), (std::vector<std::string>{"HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket",
                                                   "Connection: Upgrade", "Sec-WebSocket-Origin: http://example.com",
                                                   "Sec-WebSocket-Location: ws://example.com/demo",
                                                   "Sec-WebSocket-Protocol: *", kServerLine, ""}));
  EXPECT_EQ(peer.Receive(16), "8jKS'y:G*Co,Wxa-");
  // A Hixie-76 text frame comes back the same way.
  ASSERT_TRUE(peer.Send(std::string("\x00hello\xff", 7)));
  EXPECT_EQ(peer.Receive(7), std::string("\x00hello\xff", 7));
}

TEST(WSServer, EchoesTextAndBinaryToARawClientAndCloses) {
  TServerFixture f;
  std::atomic<Integer> closeCode{-1};
  f.Server->OnDisconnect = [&](TvrnWSConnection* c, Integer) {
    closeCode = c->CloseCode();
    ++f.Events.Disconnects;
  };
  f.Start();
  TRawPeer peer;
  ASSERT_NE(f.Upgrade(peer).find("101 Switching Protocols"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 1; }));
  EXPECT_EQ(f.Server->Count(), 1);
  const std::pair<uint8_t, std::string> messages[] = {
      {1, ""}, {1, "hello"}, {2, std::string("\x00\x01\xff", 3)}, {1, std::string(70000, 'x')}, {2, std::string(200, '\0')}};
  for (const auto& [op, payload] : messages) {
    ASSERT_TRUE(peer.Send(ClientFrame(op, payload)));
    uint8_t gotOp = 0;
    std::string got;
    ASSERT_TRUE(ReadServerFrame(peer, gotOp, got));
    EXPECT_EQ(gotOp, op);
    EXPECT_EQ(got, payload);
  }
  // A fragmented text message comes back whole.
  ASSERT_TRUE(peer.Send(ClientFrame(1, "frag", false) + ClientFrame(0, "ment")));
  uint8_t op = 0;
  std::string got;
  ASSERT_TRUE(ReadServerFrame(peer, op, got));
  EXPECT_EQ(got, "fragment");
  // A ping is answered with its payload.
  ASSERT_TRUE(peer.Send(ClientFrame(9, "p")));
  ASSERT_TRUE(ReadServerFrame(peer, op, got));
  EXPECT_EQ(op, 10);
  EXPECT_EQ(got, "p");
  ASSERT_TRUE(peer.Send(ClientFrame(8, std::string("\x03\xe8", 2))));
  EXPECT_TRUE(peer.WaitClosed(5000));
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1; }));
  EXPECT_EQ(closeCode.load(), 1000);
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
}

// The engine's client-side connection on a TCP client, read by a thread of the test.
struct TEngineClient {
  explicit TEngineClient(Word aPort) {
    TCPClient.reset(Make<TIdTCPClient>(nullptr));
    TCPClient->SetHost("127.0.0.1");
    TCPClient->SetPort(aPort);
    TCPClient->Connect();
    Client = MakeShared<TTCPTestConnection>(false);
    Client->OnMessage = [this](TvrnWSConnection*, const std::string& t) {
      std::lock_guard<std::mutex> g(Lock);
      Texts.push_back(t);
    };
    Client->OnBinary = [this](TvrnWSConnection*, TMemoryStream& d) {
      std::lock_guard<std::mutex> g(Lock);
      Binaries.emplace_back(reinterpret_cast<const char*>(d.Memory()), static_cast<size_t>(d.Size()));
    };
    Client->SetTCPConnection(TCPClient.get());
    Client->SendUpgrade();
    Reader = std::thread([this] {
      try {
        while (Client->ReadPass(false, 10)) {
        }
      } catch (...) {
      }
      Done = true;
    });
  }
  ~TEngineClient() {
    Client->SetMustDisconnect(true);
    Reader.join();
    Client->SetTCPConnection(nullptr);
    TCPClient.reset();
  }
  size_t Received() {
    std::lock_guard<std::mutex> g(Lock);
    return Texts.size() + Binaries.size();
  }
  TOwned<TIdTCPClient> TCPClient;
  TTCPTestConnectionPtr Client;
  std::thread Reader;
  std::atomic<bool> Done{false};
  std::mutex Lock;
  std::vector<std::string> Texts, Binaries;
};

TEST(WSServer, EchoesToTheEngineClientConnectionWithAndWithoutCompression) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression);
    TServerFixture f;
    f.Server->Extensions()->PerMessage_Deflate()->SetEnabled(compression);
    f.Start();
    TEngineClient c(f.Port);
    ASSERT_TRUE(WaitUntil([&] { return c.Client->Enabled(); }));
    EXPECT_EQ(c.Client->Extensions()->Compression(), false);  // the test client offers nothing
    c.Client->WriteData(std::string("text one"));
    TStringStream binary(std::string(100000, 'b'));
    c.Client->WriteData(&binary);
    ASSERT_TRUE(WaitUntil([&] { return c.Received() == 2; }));
    EXPECT_EQ(c.Texts[0], "text one");
    EXPECT_EQ(c.Binaries[0], std::string(100000, 'b'));
    SendClose(*c.Client, 1000);
    EXPECT_TRUE(WaitUntil([&] { return f.Events.Disconnects.load() == 1; }));
  }
}

TEST(WSServer, RefusedTCPConnectionGetsNoReply) {
  TServerFixture f;
  f.Server->OnTCPConnect = [](TvrnWSConnection*, bool& accept) { accept = false; };
  f.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(f.Port));
  peer.Send(UpgradeRequest());
  EXPECT_EQ(peer.Receive(1, 3000), "");
  EXPECT_TRUE(peer.WaitClosed(5000));
  EXPECT_TRUE(WaitUntil([&] { return f.Events.HasError("Connection rejected by server."); }));
  EXPECT_EQ(f.Events.Connects.load(), 0);
}

// A connection whose upgrade was read but could not be answered for want of memory was closed
// unserved: the server's listener says so, as it says a shortage of its own (of such a server
// short of address space, it used to tell of a tenth of the connections it closed), within its
// wait for the next connection, and what the shortage cost since as the server stops. It used to
// be said only at the listener's next accept, so the last of a burst never, and the count was
// dropped at the stop.
TEST(WSServer, AnUpgradeNotAnsweredForWantOfMemoryIsTheListenersShortage) {
  TServerFixture f;
  std::atomic<int> shortOfMemory{2};
  f.Server->OnHandshake = [&](TvrnWSConnection*, TStringList&) {
    if (shortOfMemory.fetch_sub(1) > 0) throw std::bad_alloc();
  };
  std::mutex lock;
  std::vector<std::string> failures;
  f.Server->OnException = [&](TvrnWSConnection* c, Exception& e) {
    std::lock_guard<std::mutex> g(lock);
    if (!c) failures.push_back(e.ClassName() + ": " + e.Message());
  };
  auto said = [&] {
    std::lock_guard<std::mutex> g(lock);
    return failures;
  };
  f.Start();
  for (int i = 0; i < 2; ++i) {
    TRawPeer peer;
    EXPECT_EQ(f.Upgrade(peer), "");
    EXPECT_TRUE(peer.WaitClosed());
  }
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> errors = f.Events.Get("error");
    return std::count(errors.begin(), errors.end(), "std::bad_alloc") == 2;
  }));
  // Said with no connection after them.
  ASSERT_TRUE(WaitUntil([&] { return !said().empty(); }));
  EXPECT_EQ(said(), std::vector<std::string>{"EIdOutOfMemory: Out of memory: the connection was closed unserved"});
  TRawPeer served;
  EXPECT_EQ(f.Upgrade(served).rfind("HTTP/1.1 101", 0), 0u);
  f.Server->SetActive(false);
  ASSERT_TRUE(WaitUntil([&] { return said().size() == 2; }));
  // The second was counted within the shortage the first began.
  EXPECT_TRUE(std::regex_match(said()[1], std::regex(R"(EIdAcceptShortage: Could not accept connections until it )"
                                                     R"(stopped, in the last \d+ s: 0 waited, 1 was closed unserved )"
                                                     R"(\(EIdOutOfMemory: Out of memory: the connection was closed )"
                                                     R"(unserved\))")))
      << said()[1];
}

TEST(WSServer, DeactivationDropsConnectionsBeforeShutdown) {
  TServerFixture f;
  f.Server->OnShutdown = [&](TObject*) { f.Events.Add("log", "shutdown"); };
  f.Start();
  TRawPeer a, b;
  ASSERT_NE(f.Upgrade(a).find(" 101 "), std::string::npos);
  ASSERT_NE(f.Upgrade(b).find(" 101 "), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 2; }));
  f.Server->SetActive(false);
  EXPECT_FALSE(f.Server->Active());
  EXPECT_EQ(f.Events.Get("log"), (std::vector<std::string>{"disconnect", "disconnect", "shutdown"}));
  EXPECT_TRUE(a.WaitClosed(5000));
  EXPECT_TRUE(b.WaitClosed(5000));
  // It serves again after a restart.
  f.Start();
  TRawPeer c;
  EXPECT_NE(f.Upgrade(c).find(" 101 "), std::string::npos);
}

TEST(WSServer, ThreadPoolServesFromThePool) {
  if (CompletionPortRun()) GTEST_SKIP() << "the completion-port engine replaces the pool";
  TServerFixture f;
  f.Server->SetThreadPool(true);
  f.Server->ThreadPoolOptions()->PoolSize = 2;
  EXPECT_TRUE(f.Server->ThreadPool());
  f.Start();
  EXPECT_EQ(f.Server->SchedulerThreadPool()->PoolSize(), 2);
  for (int round = 0; round < 3; ++round) {
    TRawPeer peer;
    ASSERT_NE(f.Upgrade(peer).find(" 101 "), std::string::npos);
    ASSERT_TRUE(peer.Send(ClientFrame(1, "pooled")));
    uint8_t op;
    std::string got;
    ASSERT_TRUE(ReadServerFrame(peer, op, got));
    EXPECT_EQ(got, "pooled");
    peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
  }
  // Finished connections parked their threads for the next one.
  EXPECT_GE(f.Server->SchedulerThreadPool()->ThreadPool()->LockList()->Count(), 1);
  f.Server->SchedulerThreadPool()->ThreadPool()->UnlockList();
  f.Server->SetActive(false);
  f.Server->SetThreadPool(false);
  EXPECT_FALSE(f.Server->ThreadPool());
}

TEST(WSServer, StartStopAndReStartRunOnTheirOwnThread) {
  TServerFixture f;
  f.Server->OnStartup = [&](TObject*) { f.Events.Add("log", "startup"); };
  f.Server->OnShutdown = [&](TObject*) { f.Events.Add("log", "shutdown"); };
  f.Server->Start();
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Active() && f.Server->ServerThreadsPending() == 0; }));
  f.Server->ReStart();
  ASSERT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 0; }));
  EXPECT_TRUE(f.Server->Active());
  EXPECT_EQ(f.Events.Get("log"), (std::vector<std::string>{"startup", "shutdown", "startup"}));
  f.Server->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !f.Server->Active() && f.Server->ServerThreadsPending() == 0; }));
  // A restart of an inactive server only starts it.
  f.Server->ReStart();
  ASSERT_TRUE(WaitUntil([&] { return f.Server->Active() && f.Server->ServerThreadsPending() == 0; }));
}

TEST(WSServer, FreeingTheServerWhileItsStartStopThreadsArePending) {
  for (int round = 0; round < 5; ++round) {
    TServerFixture f;
    f.Start();
    f.Server->ReStart();
    f.Server->Stop();
    f.Server->Start();
    TServerThread::TGatePtr gate = f.Server->ServerThreadGate();
    f.Server.reset();
    // The threads end without reaching the freed server.
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(gate->Lock);
      return gate->Threads == 0;
    }));
  }
}

TEST(WSServer, ReStartGivesUpWhenTheStopNeverComes) {
  TServerFixture f;
  // Long enough that the test sees both threads pending even on a loaded machine.
  f.Server->ReStartTimeOut = 1500;
  f.Start();
  // The stop thread waits for the component lock the test holds.
  f.Server->EnterCS();
  f.Server->ReStart();
  // The restart thread and its stop thread, then the stop thread alone.
  EXPECT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 1; }));
  f.Server->LeaveCS();
  ASSERT_TRUE(WaitUntil([&] { return f.Server->ServerThreadsPending() == 0; }));
  // The restart ended without starting the server again.
  EXPECT_FALSE(f.Server->Active());
}

}  // namespace
