// The transport-neutral server base: the classification of request heads, the authentication
// gate and login sessions, the handshake's reply lines, broadcast targets, and the heartbeat
// time-out ending connections whose end reaches back into the live list.
#include <gtest/gtest.h>

#include <thread>

#include "auth/jwt_client.h"
#include "auth/jwt_server.h"
#include "base_fixture.h"
#include "engine/pack_helpers.h"
#include "httpapi/http_api.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The lock is probed from other threads, since the main thread is the holder. The Try calls report
// a refusal instead of blocking, so the joins come back even when the lock is held.
TEST(SRWLock, ReadersShareWritersExclude) {
  TvrnSRWLock lock;
  lock.AcquireShared();
  std::atomic<int> shared{0}, exclusive{0};
  std::thread other([&] {
    shared = lock.TryAcquireShared() ? 1 : 0;
    if (shared) lock.ReleaseShared();
    // Tried after this thread has given back its own shared hold, so a refusal can only come from
    // the main thread's hold.
    exclusive = lock.TryAcquireExclusive() ? 1 : 0;
  });
  other.join();
  EXPECT_EQ(shared.load(), 1);
  EXPECT_EQ(exclusive.load(), 0);
  lock.ReleaseShared();
  lock.AcquireExclusive();
  // Reuses the flag, which is 1 from the first probe, so the 0 expected below has to be written by
  // this refused attempt.
  std::thread third([&] { shared = lock.TryAcquireShared() ? 1 : 0; });
  third.join();
  EXPECT_EQ(shared.load(), 0);
  lock.ReleaseExclusive();
}

TEST(HttpApiTables, ReasonsVerbsAndHeaderNames) {
  // The first four codes have a text of their own; 299 and 418 have none, and the answer is then
  // the number itself as text.
  const std::pair<Integer, const char*> reasons[] = {
      {101, "Switching Protocols"}, {302, "Moved Temporarily"}, {401, "Unauthorized"}, {503, "Service Unavailable"},
      {299, "299"},                 {418, "418"}};
  for (const auto& r : reasons) EXPECT_EQ(StatusReasonText(r.first), r.second) << r.first;
  EXPECT_EQ(HttpVerbName(hvMKCOL), "MKCOL");
  EXPECT_EQ(HttpVerbName(hvGET), "GET");
  EXPECT_EQ(HttpVerbName(hvUnknown), "");
  // The index is the header's id in the HTTP Server API. Ids from 20 on name different headers for
  // requests and responses, which is why there are two tables: 28 is Host in one, while 29 is
  // WWW-Authenticate in the other.
  EXPECT_STREQ(cvrnHttpRequestHeaderNames[28], "Host");
  EXPECT_STREQ(cvrnHttpRequestHeaderNames[40], "User-Agent");
  EXPECT_STREQ(cvrnHttpResponseHeaderKeys[1], "_CONNECTION:");
  EXPECT_STREQ(cvrnHttpResponseHeaderKeys[29], "WWW-AUTHENTICATE:");
}

TEST(HttpApiTables, ReplyLinesSortIntoKnownAndUnknownHeaders) {
  std::vector<std::string> known, unknown;
  // Sorts one reply into both lists, emptied first so that each check sees the lines of one call.
  // Known headers are kept as "id=value", the others as "name=value".
  auto sort = [&](const std::string& aText) {
    known.clear();
    unknown.clear();
    SortResponseHeaderLines(
        aText, [&](int i, std::string_view v) { known.push_back(std::to_string(i) + "=" + std::string(v)); },
        [&](std::string_view n, std::string_view v) { unknown.push_back(std::string(n) + "=" + std::string(v)); });
  };
  sort("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: abc=\r\nServer: vrnWebSockets 4.5.0\r\n");
  // Upgrade has id 7 and Server id 26. The status line lands in neither list.
  EXPECT_EQ(known, (std::vector<std::string>{"7=websocket", "26=vrnWebSockets 4.5.0"}));
  // Connection has an id too, but its key in the table is "_CONNECTION:" with a leading
  // underscore, so the line is expected among the unknown headers under its own name.
  EXPECT_EQ(unknown, (std::vector<std::string>{"Connection=Upgrade", "Sec-WebSocket-Accept=abc="}));
  // Case of the name, a space before the colon, a tab in a value, a line without a colon, a NUL.
  sort(std::string("content-type:  text/html\nContent-Type : x\r\nX-A: one\ttwo\r\nno colon\r\n\0Vary: b", 75));
  // The explicit length of 75 (25 + 18 + 14 + 10 + 8 octets) carries the text past the NUL, where
  // a plain C string would end. A bare LF ends a line as CRLF does, and the spaces before the
  // value are dropped.
  EXPECT_EQ(known, (std::vector<std::string>{"12=text/html"}));
  // The space before the colon stays in the name, which then matches no known header. The value
  // "one\ttwo" is cut at its tab, and neither the line without a colon nor the one starting with
  // NUL yields anything.
  EXPECT_EQ(unknown, (std::vector<std::string>{"Content-Type =x", "X-A=one"}));
}

// Result is what Serve returns, not necessarily what went out: the 404 rows expect an empty
// output, so there the code reaches the caller alone.
struct TClassifyCase {
  const char* Name;
  std::vector<std::string> Head;
  Integer Result;
  TwsTransport Transport;
  const char* OutputHas;  // '' for nothing sent
};

TEST(ServerBaseClassify, HeadsGetTheirAnswer) {
  const TClassifyCase cases[] = {
      {"upgrade", Upgrade("/chat"), 101, trpRFC6455, "HTTP/1.1 101"},
      {"main script", {"GET /vrnWebSockets.js HTTP/1.1", "Host: h"}, 200, trpUndefined, "Content-Type: text/javascript"},
      {"main script by HEAD", {"HEAD /vrnWebSockets.js HTTP/1.1", "Host: h"}, 200, trpUndefined, "Content-Type: text/javascript"},
      {"plain HEAD", {"HEAD /other HTTP/1.1", "Host: h"}, 404, trpHTTP, ""},
      {"page off by default", {"GET /vrnWebSockets.html HTTP/1.1", "Host: h"}, 404, trpHTTP, ""},
      {"plain get", {"GET /other HTTP/1.1", "Host: h"}, 404, trpHTTP, ""},
      {"favicon", {"GET /favicon.ico HTTP/1.1", "Host: h"}, 404, trpHTTP, ""},
      {"event stream off", {"GET /events HTTP/1.1", "Accept: text/event-stream"}, 404, trpSSE, ""},
      {"not http", {"hello there"}, 404, trpUndefined, ""},
  };
  for (const TClassifyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh server for each row, so no connection or setting of one case reaches the next.
    TBaseFixture f;
    TTestConnectionPtr connection = f.Server->NewConnection(c.Head);
    EXPECT_EQ(f.Server->Serve(connection), c.Result);
    EXPECT_EQ(connection->Transport(), c.Transport);
    if (*c.OutputHas) EXPECT_NE(connection->Output().find(c.OutputHas), std::string::npos) << connection->Output();
    else EXPECT_EQ(connection->Output(), "");
  }
}

TEST(ServerBaseClassify, FallbacksAndUnknownProtocols) {
  TBaseFixture f;
  f.Server->FallBack()->ServerSentEvents()->Enabled = true;
  // Retry counts in seconds while the stream's retry field counts in milliseconds, hence "retry:
  // 2000" below.
  f.Server->FallBack()->ServerSentEvents()->Retry = 2;
  std::atomic<int> connects{0};
  f.Server->OnConnect = [&](TvrnWSConnection*) { ++connects; };
  TTestConnectionPtr sse = f.Server->NewConnection({"GET /events HTTP/1.1", "Accept: text/event-stream"});
  EXPECT_EQ(f.Server->Serve(sse), 200);
  EXPECT_TRUE(sse->Enabled());
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(f.Server->Count(), 1);
  EXPECT_NE(sse->Output().find("retry: 2000"), std::string::npos) << sse->Output();
  EXPECT_NE(sse->Output().find(sse->Guid()), std::string::npos);

  // The same head gets 404 in the table above, where no handler is set; here the handler's aAccept
  // turns it into 101.
  f.Server->OnUnknownProtocol = [](TvrnWSConnection*, bool& aAccept) { aAccept = true; };
  TTestConnectionPtr raw = f.Server->NewConnection({"hello there"});
  // Classifying alone enables the connection, without going through Serve.
  EXPECT_EQ(f.Server->ClassifyRequest(raw), 101);
  EXPECT_TRUE(raw->Enabled());
}

TEST(ServerBaseHandshake, ReplyLinesProtocolAndOrigin) {
  TBaseFixture f;
  f.Server->SecurityOptions()->OriginsAllowed = "http://good.*";
  f.Server->RegisterProtocol("chat");
  // The client offers two protocols and only the second is registered, so the reply must name
  // "chat" alone rather than echo the offer.
  TTestConnectionPtr c = f.Server->NewConnection(
      Upgrade("/x", {"Sec-WebSocket-Protocol: other,chat", "Origin: http://good.example"}));
  c->DoHandshake();
  TStringList* lines = c->HeadersResponse();
  ASSERT_GE(lines->Count(), 5);
  EXPECT_EQ(lines->Get(0), "HTTP/1.1 101 Switching Protocols");
  EXPECT_GE(lines->IndexOf("Sec-WebSocket-Protocol: chat"), 0);
  // This value is derived from the request's key, so it holds only as long as Upgrade() sends the
  // matching fixed key.
  EXPECT_GE(lines->IndexOf("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), 0);
  EXPECT_GE(lines->IndexOf("Server: vrnWebSockets 4.5.0"), 0);

  TTestConnectionPtr origin = f.Server->NewConnection(Upgrade("/x", {"Origin: http://evil.example"}));
  // A refused handshake is reported by an exception, so a caller of DoHandshake has to expect one.
  EXPECT_THROW(origin->DoHandshake(), TvrnWSException);
  TTestConnectionPtr protocol = f.Server->NewConnection(Upgrade("/x", {"Sec-WebSocket-Protocol: nope"}));
  EXPECT_THROW(protocol->DoHandshake(), TvrnWSException);
}

TEST(ServerBaseAuthentication, GateRefusesClearsAndAdmits) {
  TBaseFixture f;
  f.Server->Authentication()->Enabled = true;
  f.Server->Authentication()->AuthUsers()->Add("ann=secret");
  // No credentials, no handler: refused, and the head is gone.
  TTestConnectionPtr none = f.Server->NewConnection(Upgrade("/chat"));
  EXPECT_EQ(f.Server->Serve(none), 404);
  EXPECT_EQ(none->HeadersRequest()->Count(), 0);
  // Another close code: the upgrade is still answered.
  TTestConnectionPtr coded = f.Server->NewConnection(Upgrade("/chat"));
  // A WebSocket close code travels in a close frame, which can only follow a finished handshake.
  // The 101 below therefore does not mean that the credentials were accepted.
  coded->SetAuthenticationCloseCode(4001);
  EXPECT_EQ(f.Server->Serve(coded), 101);
  // Credentials in the path.
  EXPECT_EQ(f.Server->Serve(f.Server->NewConnection(Upgrade("/vrn/auth/url/ann/secret"))), 101);
  EXPECT_EQ(f.Server->Serve(f.Server->NewConnection(Upgrade("/vrn/auth/url/ann/wrong"))), 404);
  // A token component named: it alone decides, on the bearer token.
  auto validator = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  validator->JWTOptions()->Algorithms()->HS()->Secret = "shared secret";
  f.Server->Authentication()->JWT()->JWT = validator.get();
  // Builds a whole Authorization header line with an HS256 token. Only the secret differs between
  // the two uses below, so the signature decides.
  auto token = [](const std::string& aSecret) {
    auto signer = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
    signer->JWTOptions()->Header()->alg = jwtHS256;
    signer->JWTOptions()->Algorithms()->HS()->Secret = aSecret;
    signer->JWTOptions()->RefreshTokenAfter = 60;
    return "Authorization: Bearer " + signer->Sign();
  };
  TTestConnectionPtr bearer = f.Server->NewConnection(Upgrade("/chat", {token("shared secret")}));
  EXPECT_EQ(f.Server->Serve(bearer), 101);
  EXPECT_EQ(bearer->Authentication()->AuthType(), authJWT);
  EXPECT_EQ(f.Server->Serve(f.Server->NewConnection(Upgrade("/chat", {token("another secret")}))), 404);
  // The very path that got 101 before the token component was set: valid user credentials no
  // longer count beside it.
  EXPECT_EQ(f.Server->Serve(f.Server->NewConnection(Upgrade("/vrn/auth/url/ann/secret"))), 404);
  // The server is given only a raw pointer, and validator, declared after f, is destroyed before
  // it. Clearing the pointer also ends the token-only rule for the steps that follow.
  f.Server->Authentication()->JWT()->JWT = nullptr;
  // The watchdog's own test passes the gate without credentials.
  f.Server->WatchDog()->Enabled = true;
  f.Server->WatchDog()->Monitor()->Enabled = true;
  f.Server->SetActive(true);
  // The request carries no credentials and authentication is still on; the monitor's secret as its
  // path is what lets it through and marks it Internal.
  TTestConnectionPtr internal = f.Server->NewConnection(Upgrade("/" + f.Server->WatchDogMonitorSecret()));
  EXPECT_EQ(f.Server->Serve(internal), 101);
  EXPECT_TRUE(internal->Internal);
  f.Server->SetActive(false);
}

TEST(ServerBaseAuthentication, SessionAdmitsOneUpgrade) {
  TBaseFixture f;
  f.Server->Authentication()->Enabled = true;
  f.Server->Authentication()->AuthUsers()->Add("ann=secret");
  TTestConnectionPtr login = f.Server->NewConnection({"GET /vrn/req/auth/session/ann/secret HTTP/1.1", "Host: h"});
  EXPECT_EQ(f.Server->Serve(login), 200);
  const std::string reply = login->Output();
  ASSERT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
  // The body starts after the blank line, and its first line is the session id that the upgrade
  // path must repeat.
  const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  const std::string id = body.substr(0, body.find("\r\n"));
  ASSERT_EQ(id.size(), 32u) << body;
  EXPECT_EQ(f.Server->SessionCount(), 1);
  EXPECT_EQ(f.Server->Serve(f.Server->NewConnection(Upgrade("/vrn/auth/session/" + id))), 101);
  // The first upgrade used the session up, so the same id is refused the second time.
  EXPECT_EQ(f.Server->Serve(f.Server->NewConnection(Upgrade("/vrn/auth/session/" + id))), 404);
  // A wrong password gets no session.
  TTestConnectionPtr wrong = f.Server->NewConnection({"GET /vrn/req/auth/session/ann/nope HTTP/1.1", "Host: h"});
  // Serve returns 200 because the login request was answered; the refusal itself is the 404 status
  // line in the output.
  EXPECT_EQ(f.Server->Serve(wrong), 200);
  EXPECT_NE(wrong->Output().find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_EQ(f.Server->SessionCount(), 0);
}

TEST(ServerBaseBroadcast, TargetsEnabledConnectionsByGuidLists) {
  TBaseFixture f;
  std::vector<TTestConnectionPtr> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(f.Server->NewConnection(Upgrade("/chat")));
    ASSERT_EQ(f.Server->Serve(c.back()), 101);
  }
  // Listed, but its upgrade not answered yet.
  TTestConnectionPtr pending = f.Server->NewConnection(Upgrade("/chat"));
  // Put in the list by hand, without Serve, so it is listed while not yet enabled.
  f.Server->AddConnection(pending);
  // Cuts off the handshake reply and leaves the frames sent after it. Output without a blank line
  // is returned whole.
  auto frames = [](TTestConnection& aConnection) {
    const std::string out = aConnection.Output();
    const size_t head = out.find("\r\n\r\n");
    return head == std::string::npos ? out : out.substr(head + 4);
  };
  f.Server->Broadcast("all");
  f.Server->Broadcast("one", "", "", "", c[1]->Guid());
  // The fourth argument excludes and the fifth includes. Named in both, c[2] gets nothing, so
  // exclusion wins.
  f.Server->Broadcast("none", "", "", c[2]->Guid(), c[2]->Guid());
  // 0x81 is a final text frame and 0x03 its unmasked payload length; "all" and "one" are both
  // three octets long.
  const std::string all = std::string("\x81\x03", 2) + "all";
  EXPECT_EQ(frames(*c[0]), all);
  EXPECT_EQ(frames(*c[1]), all + std::string("\x81\x03", 2) + "one");
  EXPECT_EQ(frames(*c[2]), all);
  EXPECT_EQ(pending->Output(), "");
  // A heartbeat leaves the pending upgrade alone.
  f.Server->Ping();
  EXPECT_EQ(pending->Drops.load(), 0);
  // The ping adds a 2-octet frame header and a 17-octet payload: 5 + 2 + 17 = 24.
  EXPECT_EQ(frames(*c[0]).size(), all.size() + 2 + 17u);
  // Count() is one past the last index, which gives null rather than an exception.
  EXPECT_EQ(f.Server->GetConnectionByIndex(f.Server->Count()), nullptr);
  EXPECT_EQ(f.Server->GetConnectionByGuid(c[1]->Guid()), c[1]);
}

TEST(ServerBaseHeartBeat, TimeOutEndsConnectionsWhoseEndTakesTheList) {
  TBaseFixture f;
  f.Server->SetTimeUnitMs(20);
  f.Server->HeartBeat()->Enabled = true;
  f.Server->HeartBeat()->Interval = 1;
  f.Server->HeartBeat()->Timeout = 2;
  std::atomic<int> disconnects{0};
  f.Server->OnDisconnect = [&](TvrnWSConnection*, Integer) { ++disconnects; };
  // Never answers a ping; its end is reported at once and takes it out of the list.
  TTestConnectionPtr silent = f.Server->NewConnection(Upgrade("/chat"));
  // Served before the server is activated, so the connection is already listed when the heartbeat
  // starts.
  ASSERT_EQ(f.Server->Serve(silent), 101);
  f.Server->SetActive(true);
  // The event follows the removal from the list, on the timer's thread.
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0 && disconnects.load() == 1; }, 10000));
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(silent->Drops.load(), 1);
  // Deactivated while the counter still exists: disconnects is declared after f and destroyed
  // before it, yet OnDisconnect refers to it.
  f.Server->SetActive(false);
}

TEST(ServerBaseConnections, DisconnectAllAndOneEventPerEnd) {
  TBaseFixture f;
  std::atomic<int> disconnects{0};
  f.Server->OnDisconnect = [&](TvrnWSConnection*, Integer) { ++disconnects; };
  std::vector<TTestConnectionPtr> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(f.Server->NewConnection(Upgrade("/chat")));
    ASSERT_EQ(f.Server->Serve(c.back()), 101);
  }
  // Reported twice (a failed send and the wait for the disconnect): one event.
  f.Server->OnServerDisconnectEvent(c[0]);
  f.Server->OnServerDisconnectEvent(c[0]);
  EXPECT_EQ(disconnects.load(), 1);
  f.Server->DisconnectAll();
  // One event from c[0] above and one each from the two connections still listed.
  EXPECT_EQ(disconnects.load(), 3);
  EXPECT_EQ(f.Server->Count(), 0);
  // Let go of: parked until the next ticks of the server's timer.
  EXPECT_EQ(f.Server->ParkedCount(), 3);
}

}  // namespace
