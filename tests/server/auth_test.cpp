// Authentication of upgrades over loopback: credentials in the path, HTTP Basic, one-time
// sessions (their reply, single use, expiry and cap, random ids), other Authorization schemes,
// anonymous clients decided by OnAuthentication; refusals (a bare TCP close, or the handshake
// followed by a close frame with the application's code) never announce the connection. Raw
// sockets, our client and the Python websockets client play the client.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "client/token_source.h"
#include "client/ws_client.h"
#include "common/peer_process.h"
#include "engine/pack_helpers.h"
#include "server/token_check.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// An echo server with authentication on and one user, "alice" with password "Secret".
struct TAuthFixture : TServerFixture {
  TAuthFixture() {
    Server->Authentication()->Enabled = true;
    Server->Authentication()->AuthUsers()->Add("alice=Secret");
  }
  // The whole reply to an HTTP GET of aPath (up to the server's close).
  std::string HttpGet(const std::string& aPath) {
    TRawPeer peer;
    if (!peer.Connect(Port) || !peer.Send("GET " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
    return peer.Receive(4096, 5000);
  }
  // The session id a session request for aUser/aPassword got ('' when refused).
  std::string Login(const std::string& aUser = "alice", const std::string& aPassword = "Secret") {
    const std::string reply = HttpGet("/vrn/req/auth/session/" + aUser + "/" + aPassword);
    const size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200 OK", 0) != 0 || body == std::string::npos) return "";
    const std::string rest = reply.substr(body + 4);
    return rest.substr(0, rest.find("\r\n"));
  }
  // Our client for ws://127.0.0.1:Port/chat, its events on its own threads.
  TOwned<TvrnWebSocketClient> ChatClient() {
    TOwned<TvrnWebSocketClient> client(Make<TvrnWebSocketClient>(nullptr));
    client->SetNotifyEvents(neNoSync);
    client->SetURL("ws://127.0.0.1:" + std::to_string(Port) + "/chat");
    client->ConnectTimeout = 5000;
    return client;
  }
  // The reply head to an upgrade of aPath with extra lines; '' when the server closed without one.
  std::string UpgradeWith(TRawPeer& aPeer, const std::string& aPath, const std::vector<std::string>& aExtra = {}) {
    return Upgrade(aPeer, UpgradeRequest(aPath, aExtra));
  }
  bool Admitted(const std::string& aPath, const std::vector<std::string>& aExtra = {}) {
    TRawPeer peer;
    const std::string head = UpgradeWith(peer, aPath, aExtra);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      // A refusal is the TCP close without any reply.
      EXPECT_EQ(head, "");
      EXPECT_TRUE(peer.WaitClosed());
      return false;
    }
    // Admitted: the connection echoes.
    EXPECT_TRUE(peer.Send(ClientFrame(0x1, "ping-pong")));
    uint8_t op = 0;
    std::string text;
    EXPECT_TRUE(ReadServerFrame(peer, op, text));
    EXPECT_EQ(text, "ping-pong");
    return true;
  }
};

std::string Basic(const std::string& aCredentials) {
  return "Authorization: Basic " + EncodeBase64Text(aCredentials, true);
}

TEST(ServerAuthentication, CredentialsDecideTheUpgrade) {
  struct TCase {
    const char* Name;
    bool BasicOn;
    std::string Path;
    std::vector<std::string> Extra;
    bool Admitted;
  };
  const TCase cases[] = {
      {"basic", true, "/chat", {Basic("alice:Secret")}, true},
      {"basic, user in other letter case", true, "/chat", {Basic("ALICE:Secret")}, true},
      {"basic, password in other letter case", true, "/chat", {Basic("alice:secret")}, false},
      {"basic, no colon", true, "/chat", {Basic("aliceSecret")}, false},
      {"basic, a colon in the password", true, "/chat", {Basic("alice:Sec:ret")}, false},
      {"basic, not base64", true, "/chat", {"Authorization: Basic !!!"}, false},
      // A failed Basic check decides alone: the right path credentials do not help.
      {"basic fails before the path", true, "/vrn/auth/url/alice/Secret", {Basic("alice:wrong")}, false},
      {"basic off: the header is another scheme", false, "/chat", {Basic("alice:Secret")}, false},
      {"path", false, "/vrn/auth/url/alice/Secret", {}, true},
      {"path, wrong password", false, "/vrn/auth/url/alice/secret", {}, false},
      {"path without the password", false, "/vrn/auth/url/alice", {}, false},
      {"unknown session id", false, "/vrn/auth/session/0123456789ABCDEF0123456789ABCDEF", {}, false},
      {"empty session id", false, "/vrn/auth/session/", {}, false},
      {"nothing at all", false, "/chat", {}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAuthFixture f;
    f.Server->Authentication()->Basic()->Enabled = c.BasicOn;
    f.Start();
    EXPECT_EQ(f.Admitted(c.Path, c.Extra), c.Admitted);
    EXPECT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == (c.Admitted ? 1 : 0); }));
  }
}

TEST(ServerAuthentication, AnonymousAndOtherSchemesGoToTheirHandlers) {
  TAuthFixture f;
  std::vector<std::string> asked;
  std::mutex lock;
  f.Server->OnAuthentication = [&](TvrnWSConnection*, const std::string& u, const std::string& p, bool& a) {
    std::lock_guard<std::mutex> g(lock);
    asked.push_back(u + "|" + p);
    a = true;
  };
  f.Start();
  // No credentials: OnAuthentication with empty ones decides.
  EXPECT_TRUE(f.Admitted("/chat"));
  // Another scheme without OnUnknownAuthentication is refused, though anonymous clients are let in.
  EXPECT_FALSE(f.Admitted("/chat", {"Authorization: Digest username=\"alice\""}));
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(asked, std::vector<std::string>{"|"});
  }
  // With OnUnknownAuthentication (set before the server runs) the scheme and its data are its
  // to judge.
  std::string seen;  // outlives the server that writes it
  TAuthFixture g;
  g.Server->OnUnknownAuthentication = [&](TvrnWSConnection* c, const std::string& t, const std::string& d,
                                          std::string& u, std::string&, bool& a) {
    std::lock_guard<std::mutex> l(lock);
    seen = t + "|" + d;
    u = "token-user";
    a = d == "good-token";
    EXPECT_NE(c, nullptr);
  };
  g.Start();
  EXPECT_TRUE(g.Admitted("/chat", {"Authorization: Custom good-token"}));
  {
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(seen, "Custom|good-token");
  }
  EXPECT_FALSE(g.Admitted("/chat", {"Authorization: Custom bad-token"}));
}

TEST(ServerAuthentication, SessionsServeOnce) {
  TAuthFixture f;
  f.Start();
  const std::string reply = f.HttpGet("/vrn/req/auth/session/alice/Secret");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos);
  // Three lines: the id, the extensions (none yet), the subprotocols (none served); the
  // reply's own line end follows the body.
  const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  ASSERT_EQ(body.size(), 40u) << body;
  EXPECT_EQ(body.substr(32), "\r\n\r\n\r\n\r\n");
  const std::string id = body.substr(0, 32);
  EXPECT_EQ(f.Server->SessionCount(), 1);
  EXPECT_TRUE(f.Admitted("/vrn/auth/session/" + id));
  EXPECT_FALSE(f.Admitted("/vrn/auth/session/" + id));
  EXPECT_EQ(f.Server->SessionCount(), 0);
  // Wrong or missing credentials get "404 Not Found" and no session.
  EXPECT_EQ(f.HttpGet("/vrn/req/auth/session/alice/secret").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(f.HttpGet("/vrn/req/auth/session/alice").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(f.Server->SessionCount(), 0);
  EXPECT_EQ(f.Events.Connects.load(), 1);
}

TEST(ServerAuthentication, SessionIdsAreRandomAndUnguessable) {
  TAuthFixture f;
  f.Start();
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = f.Login();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    // A random (version 4) id: no clock or counter in it.
    EXPECT_EQ(id[12], '4') << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  // Ids do not follow from each other: consecutive ones share no long common prefix.
  auto it = ids.begin();
  std::string previous = *it;
  for (++it; it != ids.end(); ++it) {
    size_t same = 0;
    while (same < 32 && (*it)[same] == previous[same]) ++same;
    EXPECT_LT(same, 8u);
    previous = *it;
  }
}

TEST(ServerAuthentication, UnusedSessionsExpireAndAreCapped) {
  {
    TAuthFixture f;
    f.Server->SessionTimeOut = 200;
    f.Start();
    const std::string id = f.Login();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(WaitUntil([&] { return f.Server->SessionCount() == 0; }));
    EXPECT_FALSE(f.Admitted("/vrn/auth/session/" + id));
  }
  {
    TAuthFixture f;
    f.Server->MaxSessions = 3;
    f.Start();
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(f.Login());
    EXPECT_EQ(f.Server->SessionCount(), 3);
    // The oldest went; the newest still serve.
    EXPECT_FALSE(f.Admitted("/vrn/auth/session/" + ids[0]));
    EXPECT_FALSE(f.Admitted("/vrn/auth/session/" + ids[1]));
    EXPECT_TRUE(f.Admitted("/vrn/auth/session/" + ids[3]));
    EXPECT_TRUE(f.Admitted("/vrn/auth/session/" + ids[2]));
    EXPECT_TRUE(f.Admitted("/vrn/auth/session/" + ids[4]));
    EXPECT_EQ(f.Server->SessionCount(), 0);
  }
}

// A refusal with a close code of the application's: the 101, a close frame with the code, the
// TCP close; and nothing of it reaches the application or the registry.
TEST(ServerAuthentication, RefusalWithACloseCodeIsNeverAnnounced) {
  TAuthFixture f;
  f.Server->OnAuthentication = [](TvrnWSConnection* c, const std::string&, const std::string&, bool& a) {
    static_cast<TvrnWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
    a = false;
  };
  f.Start();
  for (int i = 0; i < 3; ++i) {
    TRawPeer peer;
    const std::string head = f.UpgradeWith(peer, "/vrn/auth/url/alice/wrong");
    ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    uint8_t op = 0;
    std::string payload;
    ASSERT_TRUE(ReadServerFrame(peer, op, payload));
    EXPECT_EQ(op, 0x8);
    ASSERT_GE(payload.size(), 2u);
    EXPECT_EQ((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]), 4001);
    EXPECT_TRUE(peer.WaitClosed());
  }
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
  EXPECT_EQ(f.Events.Connects.load(), 0);
  EXPECT_EQ(f.Events.Disconnects.load(), 0);
  EXPECT_EQ(f.Server->ConnectionRegistry()->Count(), 0);
  EXPECT_EQ(f.Events.Count("error"), 0u);
}

TEST(ServerAuthentication, OurClientByPathSessionBasicAndToken) {
  struct TCase {
    const char* Name;
    std::function<void(TvrnWSAuthenticationClient_Options&)> Set;
    std::string Password;
    bool Admitted;
    // The upgrade's path the server saw ("@" stands for the session id).
    std::string Path;
  };
  auto path = [](TvrnWSAuthenticationClient_Options&) {};
  auto session = [](TvrnWSAuthenticationClient_Options& a) { a.Session()->Enabled = true; };
  auto basic = [](TvrnWSAuthenticationClient_Options& a) {
    a.URL()->Enabled = false;
    a.Basic()->Enabled = true;
  };
  // A given bearer token goes in the Authorization header (here judged by the application).
  auto token = [](TvrnWSAuthenticationClient_Options& a) {
    a.URL()->Enabled = false;
    a.Token()->Enabled = true;
    a.Token()->AuthName = "Bearer";
    a.Token()->AuthToken = a.Password == "Secret" ? "t0k" : "forged";
  };
  // The path credentials stay on in the session case: the session alone is used.
  const TCase cases[] = {
      {"path", path, "Secret", true, "/vrn/auth/url/alice/Secret"},
      {"path, wrong password", path, "nope", false, ""},
      {"session", session, "Secret", true, "/vrn/auth/session/@"},
      {"session, wrong password", session, "nope", false, ""},
      {"basic", basic, "Secret", true, "/chat"},
      {"basic, wrong password", basic, "nope", false, ""},
      {"token", token, "Secret", true, "/chat"},
      {"token, forged", token, "nope", false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAuthFixture f;
    f.Server->Authentication()->Basic()->Enabled = true;
    f.Server->OnUnknownAuthentication = [](TvrnWSConnection*, const std::string& t, const std::string& d,
                                           std::string&, std::string&, bool& a) { a = t == "Bearer" && d == "t0k"; };
    std::string seenPath;
    f.Server->OnConnect = [&](TvrnWSConnection* conn) {
      seenPath = static_cast<TvrnWSConnectionServer*>(conn)->URL();
      ++f.Events.Connects;
    };
    f.Start();
    TOwned<TvrnWebSocketClient> client = f.ChatClient();
    std::atomic<int> exceptions{0};
    client->OnException = [&](TvrnWSConnection*, Exception&) { ++exceptions; };
    std::string echo;
    std::mutex lock;
    client->OnMessage = [&](TvrnWSConnection*, const std::string& t) {
      std::lock_guard<std::mutex> g(lock);
      echo = t;
    };
    client->Authentication()->Enabled = true;
    client->Authentication()->User = "alice";
    client->Authentication()->Password = c.Password;
    c.Set(*client->Authentication());
    EXPECT_EQ(client->Connect(5000), c.Admitted);
    if (c.Admitted) {
      client->WriteData("hello");
      EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return echo == "hello";
      }));
      EXPECT_EQ(f.Events.Connects.load(), 1);
      std::string expected = c.Path;
      if (expected.back() == '@') {
        EXPECT_EQ(client->Authentication()->Session()->ID.size(), 32u);
        expected = expected.substr(0, expected.size() - 1) + client->Authentication()->Session()->ID;
      }
      EXPECT_EQ(seenPath, expected);
    } else {
      EXPECT_EQ(f.Events.Connects.load(), 0);
      // A refused session request fails the connect through the exception event.
      if (c.Set.target_type() == typeid(session)) {
        EXPECT_GT(exceptions.load(), 0);
      }
    }
    client->Disconnect(5000);
  }
}

// A token source and a token check of the test's own, in the options' component slots: the
// client and the server reach token components only through these, whichever slot names them.
class TStandInTokenSource : public IvrnAuthTokenSource {
 public:
  explicit TStandInTokenSource(std::string aToken) : FToken(std::move(aToken)) {}
  void Start() override {
    if (OnAuthToken) OnAuthToken(nullptr, "Bearer", FToken, "");
  }
  void Stop() override { ++Stops; }
  std::atomic<int> Stops{0};

 private:
  std::string FToken;
};

class TStandInTokenCheck : public IvrnAuthTokenCheck {
 public:
  bool IsTokenValid(TvrnWSConnection*, TStringList* aHeaders) override {
    ++Asked;
    for (int i = 0; aHeaders && i < aHeaders->Count(); ++i)
      if (aHeaders->Get(i) == "Authorization: Bearer t0k") return true;
    return false;
  }
  bool IsTokenValid(TvrnWSConnection*, const std::string& aToken) override {
    ++Asked;
    return aToken == "t0k";
  }
  std::atomic<int> Asked{0};
};

TEST(ServerAuthentication, TokenComponentsAreReachedThroughTheirInterfaces) {
  struct TCase {
    const char* Name;
    bool ServerOAuth2;  // else the JWT slot
    bool ClientOAuth;   // else the JWT slot
    std::string Token;
    bool Admitted;
  };
  const TCase cases[] = {
      {"jwt slots", false, false, "t0k", true},
      {"oauth slots", true, true, "t0k", true},
      {"oauth2 check, jwt source, forged", true, false, "forged", false},
      {"jwt check, oauth source, forged", false, true, "forged", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStandInTokenCheck check;
    TStandInTokenSource source(c.Token);
    TAuthFixture f;
    if (c.ServerOAuth2) f.Server->Authentication()->OAuth()->OAuth2 = &check;
    else f.Server->Authentication()->JWT()->JWT = &check;
    std::atomic<TwsAuthentication> seenType{authNone};
    f.Server->OnConnect = [&](TvrnWSConnection* conn) {
      seenType = static_cast<TvrnWSConnectionServer*>(conn)->Authentication()->AuthType();
      ++f.Events.Connects;
    };
    f.Start();
    TOwned<TvrnWebSocketClient> client = f.ChatClient();
    client->Authentication()->Enabled = true;
    client->Authentication()->URL()->Enabled = false;
    client->Authentication()->Token()->Enabled = true;
    if (c.ClientOAuth) client->Authentication()->Token()->OAuth = &source;
    else client->Authentication()->Token()->JWT = &source;
    EXPECT_EQ(client->Connect(5000), c.Admitted);
    EXPECT_GT(check.Asked.load(), 0);
    if (c.Admitted) {
      EXPECT_EQ(client->Authentication()->Token()->AuthToken, "t0k");
      // The client is connected once the 101 is in; the server's event may come just after.
      EXPECT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == 1; }));
      EXPECT_EQ(seenType.load(), c.ServerOAuth2 ? authOAuth2 : authJWT);
    } else {
      EXPECT_EQ(f.Events.Connects.load(), 0);
    }
    client->Disconnect(5000);
    // The client ends what an OAuth source left running once it no longer needs it.
    if (c.Admitted) {
      if (c.ClientOAuth) EXPECT_GE(source.Stops.load(), 1);
      else EXPECT_EQ(source.Stops.load(), 0);
    }
    client.reset();
    f.Server->SetActive(false);
  }
}

TEST(ServerAuthentication, PythonClientByPathSessionAndBasic) {
  TAuthFixture f;
  f.Server->Authentication()->Basic()->Enabled = true;
  // Set before the server runs; it changes nothing until the last case turns it on.
  std::atomic<bool> closeWithCode{false};
  f.Server->OnAuthentication = [&](TvrnWSConnection* c, const std::string&, const std::string&, bool& a) {
    if (closeWithCode.load() && !a) static_cast<TvrnWSConnectionServer*>(c)->SetAuthenticationCloseCode(4003);
  };
  f.Start();
  const std::string base = "127.0.0.1:" + std::to_string(f.Port);
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Expected;
  };
  const TCase cases[] = {
      {"path", {"ws://" + base + "/vrn/auth/url/alice/Secret"}, "OPEN auth-check"},
      {"path, wrong", {"ws://" + base + "/vrn/auth/url/alice/nope"}, "REFUSED"},
      {"basic", {"ws://" + base + "/chat", "--basic", "alice:Secret"}, "OPEN auth-check"},
      {"basic, wrong", {"ws://" + base + "/chat", "--basic", "alice:nope"}, "REFUSED"},
      {"session", {"ws://" + base, "--session", "http://" + base + "/vrn/req/auth/session/alice/Secret"},
       "OPEN auth-check"},
      {"session, wrong", {"ws://" + base, "--session", "http://" + base + "/vrn/req/auth/session/alice/nope"},
       "HTTP 404"},
  };
  int admitted = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPeerProcess peer(PythonPeer("ws_auth_client.py", c.Args));
    EXPECT_EQ(peer.Wait(60000), 0) << peer.AllOutput();
    EXPECT_NE(peer.Output().find(std::string(c.Expected) + "\n"), std::string::npos) << peer.AllOutput();
    if (std::string(c.Expected).rfind("OPEN", 0) == 0) ++admitted;
    EXPECT_TRUE(WaitUntil([&] { return f.Events.Connects.load() == admitted; }));
  }
  // A refusal with a close code reaches the Python client as that close.
  closeWithCode = true;
  TPeerProcess peer(PythonPeer("ws_auth_client.py", {"ws://" + base + "/vrn/auth/url/alice/nope"}));
  EXPECT_EQ(peer.Wait(60000), 0) << peer.AllOutput();
  EXPECT_NE(peer.Output().find("CLOSED 4003\n"), std::string::npos) << peer.AllOutput();
  EXPECT_EQ(f.Events.Connects.load(), admitted);
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
  EXPECT_EQ(f.Events.Disconnects.load(), admitted);
}

}  // namespace
