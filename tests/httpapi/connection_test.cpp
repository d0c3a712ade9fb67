// The per-request connection over loopback, on the engine: the upgrade answered with a 101 in
// opaque mode, frames that came with the head, split over two receives or several in one, the
// addresses and URL kept after the request record is gone, the end of the TCP connection, and
// plain requests turned into request records (a claimed body length allocates nothing up front).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "httpapi/ws_connection_httpapi.h"

using namespace vrn;
using namespace vrn::test;

namespace {

class TAPITestConnection : public TvrnWSConnection_HTTPAPI {
 public:
  VRN_CLASSNAME(TAPITestConnection)
  TvrnWSHandShakeServer_Base* HandShake() override {
    if (!FHandshake) FHandshake = MakeOwned<TvrnWSHandShakeServer_Base>(HeadersRequest());
    return FHandshake.get();
  }
  void SendBasicUnauthorized() override {}

 private:
  TOwned<TvrnWSHandShakeServer_Base> FHandshake;
};

// The engine with a server of the least kind on it: upgrades echo every text message, plain
// requests are recorded and answered 200.
struct TServer : TEngineFixture {
  explicit TServer(bool aAsynchronous, TvrnHTTPAPICreatePostStreamEvent aOnCreatePostStream = {})
      : OnCreatePostStream(std::move(aOnCreatePostStream)) {
    Engine->OnConnect = [this, aAsynchronous](TObject*, TvrnHTTPAPIContext& aContext) {
      auto c = MakeShared<TAPITestConnection>();
      c->HTTPReqQueue = aContext.reqqueue;
      c->HTTPRequest = aContext.request;
      c->SetHTTPRequestId(aContext.request->RequestId);
      c->HTTPConnectionId = aContext.request->ConnectionId;
      c->iocompletition = aContext.iocompletition;
      c->Asynchronous = aAsynchronous;
      c->OnMessage = [](TvrnWSConnection* aConnection, const std::string& aText) {
        aConnection->WriteData("echo:" + aText);
      };
      c->OnDisconnect = [this](TvrnWSConnection* aConnection, Integer) {
        ++PeerGone;
        NoteEnd(aConnection);
      };
      c->OnUpdate = [this](TvrnWSConnection*, Integer) {
        if (OnUpgraded) OnUpgraded();
      };
      c->OnCreatePostStream = OnCreatePostStream;
      c->OnDonePostStream = [this](const THttpServerRequest&, TvrnWSConnection*, TStrings*, TStream*) { ++Done; };
      aContext.connection = c;
      c->DoReadHeaders();
      {
        std::lock_guard<std::mutex> g(Lock);
        Heads.push_back(c->HeadersRequest()->Text());
      }
      if (!c->HeadersRequest()->Values("Upgrade").empty()) {
        c->SetTransport(trpRFC6455);
        {
          std::lock_guard<std::mutex> g(Lock);
          Live.push_back(c);
        }
        try {
          c->DoRead(true);
        } catch (...) {
          // A refused upgrade is dropped, as the server's connection does.
          c->DisconnectPeer();
          throw;
        }
        return;
      }
      THttpServerRequest request;
      c->GetHttpServerRequest(request);
      {
        std::lock_guard<std::mutex> g(Lock);
        Requests.push_back(request);
      }
      AnswerRequest(aContext, 200, "ok");
      c->DisconnectPeer();
    };
    Engine->OnDisconnect = [this](TObject*, TvrnHTTPAPIContext& aContext) {
      if (aContext.method != mthWaitForDisconnect) return;
      ++WaitsEnded;
      NoteEnd(aContext.connection.get());
    };
    Start();
  }
  // The pool stops before the members its handlers use go.
  ~TServer() { FreeEngine(); }
  std::shared_ptr<TAPITestConnection> Connection(size_t aIndex) {
    std::lock_guard<std::mutex> g(Lock);
    return aIndex < Live.size() ? Live[aIndex] : nullptr;
  }
  void NoteEnd(TvrnWSConnection* aConnection) {
    std::lock_guard<std::mutex> g(Lock);
    Ended.insert(aConnection);
  }
  // The end of the connection was reported, by the wait's completion or by a call that found
  // the connection gone.
  bool EndReported(const std::shared_ptr<TAPITestConnection>& aConnection) {
    std::lock_guard<std::mutex> g(Lock);
    return Ended.count(aConnection.get()) != 0;
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> g(Lock);
    return Requests.size();
  }
  std::string Head(size_t aIndex) {
    std::lock_guard<std::mutex> g(Lock);
    return aIndex < Heads.size() ? Heads[aIndex] : std::string();
  }
  THttpServerRequest Request(size_t aIndex) {
    std::lock_guard<std::mutex> g(Lock);
    return aIndex < Requests.size() ? Requests[aIndex] : THttpServerRequest{};
  }

  std::mutex Lock;
  std::vector<std::shared_ptr<TAPITestConnection>> Live;
  std::vector<THttpServerRequest> Requests;
  std::vector<std::string> Heads;
  std::set<TvrnWSConnection*> Ended;
  const TvrnHTTPAPICreatePostStreamEvent OnCreatePostStream;
  // Runs when a 101 has gone out, on the thread that dispatched the upgrade (set before a client
  // comes).
  std::function<void()> OnUpgraded;
  std::atomic<int> PeerGone{0}, WaitsEnded{0}, Done{0};
};

// A masked text frame as a client sends it.
std::string ClientText(const std::string& aText) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | aText.size());
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < aText.size(); ++i) f += static_cast<char>(aText[i] ^ key[i % 4]);
  return f;
}

std::string ServerText(const std::string& aText) {
  return std::string(1, static_cast<char>(0x81)) + static_cast<char>(aText.size()) + aText;
}

const std::string cUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

bool Ends(TRawClient& aClient, const std::string& aTail) {
  aClient.ReadUntil([&](const std::string& s) { return s.size() >= aTail.size() && s.find(aTail) != std::string::npos; });
  return aClient.Data.find(aTail) != std::string::npos;
}

TEST(HttpApiConnection, UpgradeEchoesFramesHoweverTheyArrive) {
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    TServer s(asynchronous);
    TRawClient client(s.Number);
    // The first frame comes right behind the head, in the same segment.
    ASSERT_TRUE(client.Send(cUpgrade + ClientText("one")));
    const std::string head = client.ReadHead();
    EXPECT_EQ(head.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_TRUE(Ends(client, ServerText("echo:one")));
    auto c = s.Connection(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(s.Head(0).substr(0, 18), "GET /ws HTTP/1.1\r\n");
    EXPECT_NE(s.Head(0).find("Host: 127.0.0.1\r\n"), std::string::npos);
    // Read when the request was bound; the record itself is long gone.
    EXPECT_EQ(c->IP(), "127.0.0.1");
    EXPECT_EQ(c->Port(), client.LocalPort());
    EXPECT_EQ(c->LocalIP(), "127.0.0.1");
    EXPECT_EQ(c->LocalPort(), s.Number);
    EXPECT_EQ(c->URL(), s.Url + "ws");

    // A frame split over two receives.
    const std::string two = ClientText("two");
    const Int64 before = c->RecBytes();
    ASSERT_TRUE(client.Send(two.substr(0, 3)));
    ASSERT_TRUE(WaitUntil([&] { return c->RecBytes() >= before + 3; }));
    ASSERT_TRUE(client.Send(two.substr(3)));
    EXPECT_TRUE(Ends(client, ServerText("echo:two")));
    // Several frames in one receive.
    ASSERT_TRUE(client.Send(ClientText("a") + ClientText("b") + ClientText("c")));
    EXPECT_TRUE(Ends(client, ServerText("echo:a") + ServerText("echo:b") + ServerText("echo:c")));

    // The client goes: the wait for the disconnect completes on the pool.
    client.Close();
    EXPECT_TRUE(WaitUntil([&] { return s.WaitsEnded.load() == 1 && s.EndReported(c); }));
  }
}

// The dispatching thread is held up right after the 101 (a slow connect event) while the client
// leaves: the end still comes through the wait for the disconnect.
TEST(HttpApiConnection, TheWaitReportsAnEndDuringTheUpgradesDispatch) {
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    // Outlive the server, whose pool thread may still be leaving the handler below.
    std::atomic<bool> held{false}, release{false};
    TServer s(asynchronous);
    s.OnUpgraded = [&] {
      held = true;
      WaitUntil([&] { return release.load(); }, 20000);
    };
    const int before = HttpApiConnectionCount();
    TRawClient client(s.Number);
    ASSERT_TRUE(client.Send(cUpgrade));
    EXPECT_EQ(client.ReadHead().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    const linger abort{1, 0};
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return HttpApiConnectionCount() == before; }));
    release = true;
    EXPECT_TRUE(WaitUntil([&] { return s.WaitsEnded.load() == 1 && s.EndReported(s.Connection(0)); }));
  }
}

TEST(HttpApiConnection, CloseFramesEndTheConnectionEitherWay) {
  TServer s(false);
  {
    // The client closes: its close frame is answered, then the TCP connection ends.
    TRawClient client(s.Number);
    ASSERT_TRUE(client.Send(cUpgrade));
    client.ReadHead();
    std::string close = "\x88\x82";
    const char key[4] = {1, 2, 3, 4};
    close.append(key, 4);
    close += static_cast<char>(0x03 ^ 1);
    close += static_cast<char>(0xE8 ^ 2);
    ASSERT_TRUE(client.Send(close));
    const std::string rest = client.ReadToClose();
    EXPECT_NE(rest.find("\x88\x02\x03\xE8"), std::string::npos);
    EXPECT_TRUE(client.PeerClosed);
    EXPECT_TRUE(WaitUntil([&] { return s.EndReported(s.Connection(0)); }));
  }
  {
    // The server closes with a code of its own.
    TRawClient client(s.Number);
    ASSERT_TRUE(client.Send(cUpgrade));
    client.ReadHead();
    ASSERT_TRUE(WaitUntil([&] { return s.Connection(1) != nullptr; }));
    s.Connection(1)->Disconnect(4001);
    const std::string rest = client.ReadToClose();
    EXPECT_NE(rest.find("\x88\x02\x0F\xA1"), std::string::npos);
    EXPECT_TRUE(client.PeerClosed);
    EXPECT_TRUE(WaitUntil([&] { return s.EndReported(s.Connection(1)); }));
  }
}

TEST(HttpApiConnection, EngineFreedWhileConnectionsTalk) {
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    auto s = std::make_unique<TServer>(asynchronous);
    constexpr int cClients = 8;
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < cClients; ++i) {
      clients.push_back(std::make_unique<TRawClient>(s->Number));
      ASSERT_TRUE(clients.back()->Send(cUpgrade));
      clients.back()->ReadHead();
    }
    // Every client keeps frames coming (and new requests arrive) while the engine goes: its
    // receive loop, its pool and every operation still in flight end without touching freed memory.
    std::atomic<bool> stop{false};
    std::vector<std::thread> talkers;
    for (int i = 0; i < cClients; ++i)
      talkers.emplace_back([&, i] {
        const std::string frame = ClientText("x");
        TRawClient& c = *clients[static_cast<size_t>(i)];
        char echoes[4096];
        while (!stop && c.Send(frame)) ::recv(c.Fd(), echoes, sizeof echoes, MSG_DONTWAIT);
      });
    EXPECT_TRUE(WaitUntil([&] { return s->Connection(cClients - 1) && s->Connection(cClients - 1)->RecBytes() > 100; }));
    const int number = s->Number;
    std::atomic<int> knocks{0};
    std::thread knocker([&] {
      while (!stop) {
        TRawClient c(number);
        if (!c.Send(cUpgrade)) break;
        ++knocks;
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return knocks.load() >= 5; }));
    s.reset();
    stop = true;
    for (auto& c : clients) ::shutdown(c->Fd(), SHUT_RDWR);
    for (auto& t : talkers) t.join();
    knocker.join();
  }
}

TEST(HttpApiConnection, RefusedUpgradeIsAnsweredAndClosed) {
  TServer s(false);
  TRawClient client(s.Number);
  const std::string offer = "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: nobody-serves-this\r\n";
  std::string wire = cUpgrade;
  wire.replace(wire.find("Sec-WebSocket-Version: 13\r\n"), 27, offer);
  ASSERT_TRUE(client.Send(wire));
  const std::string reply = client.ReadToClose();
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
  EXPECT_TRUE(client.PeerClosed);
}

TEST(HttpApiConnection, PlainRequestsBecomeRequestRecords) {
  TServer s(false);
  struct TCase {
    std::string Wire;
    std::string Method, Document, Query, Content;
    Integer Length;
  };
  const TCase cases[] = {
      {"MKCOL /dir%20one?x=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "MKCOL", "/dir one", "x=a b", "", 0},
      {"BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "BREW", "/pot", "", "", 0},
      {"POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", "POST",
       "/form", "", "hello", 5},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& t = cases[i];
    TRawClient client(s.Number);
    ASSERT_TRUE(client.Send(t.Wire));
    EXPECT_EQ(client.ReadToClose().substr(0, 15), "HTTP/1.1 200 OK") << i;
    ASSERT_TRUE(WaitUntil([&] { return s.RequestCount() > i; }));
    const THttpServerRequest r = s.Request(i);
    EXPECT_EQ(r.Method, t.Method) << i;
    EXPECT_EQ(r.Document, t.Document) << i;
    EXPECT_EQ(r.QueryParams, t.Query) << i;
    EXPECT_EQ(r.Content, t.Content) << i;
    EXPECT_EQ(r.ContentLength, t.Length) << i;
    EXPECT_NE(r.Headers.find("Host: 127.0.0.1"), std::string::npos) << i;
  }
  EXPECT_EQ(s.Request(2).ContentType, "text/plain");
}

TEST(HttpApiConnection, ClaimedBodyLengthsAllocateNothingUpFront) {
  TServer s(false);
  const std::pair<std::string, Integer> claims[] = {{"2000000000", 2000000000},
                                                    {"99999999999999999", 2147483647}};
  for (size_t i = 0; i < std::size(claims); ++i) {
    TRawClient client(s.Number);
    ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + claims[i].first +
                            "\r\n\r\n0123456789"));
    // The client stops sending: the body ends with what came.
    ::shutdown(client.Fd(), SHUT_WR);
    ASSERT_TRUE(WaitUntil([&] { return s.RequestCount() > i; }));
    const THttpServerRequest r = s.Request(i);
    EXPECT_EQ(r.ContentLength, claims[i].second) << i;
    EXPECT_EQ(r.Content, "0123456789") << i;
  }
}

TEST(HttpApiConnection, PostBodyGoesToTheHandlersStream) {
  auto stream = std::make_shared<TMemoryStream>();
  TServer s(false, [stream](const THttpServerRequest& r, TvrnWSConnection*, TStrings* aHeaders, TStream*& Stream) {
    EXPECT_EQ(r.ContentLength, 3);
    EXPECT_GE(aHeaders->Count(), 1);
    Stream = stream.get();
  });
  TRawClient client(s.Number);
  ASSERT_TRUE(client.Send("POST /f HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"));
  client.ReadToClose();
  ASSERT_TRUE(WaitUntil([&] { return s.RequestCount() > 0; }));
  EXPECT_EQ(s.Request(0).Content, "");
  EXPECT_EQ(s.Done.load(), 1);
  EXPECT_EQ(stream->Size(), 3);
}

}  // namespace
