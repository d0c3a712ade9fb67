// The HTTP Server API server component: the URLs a start registers, start and stop with their
// reports, WebSocket echo through our client (with a JWT gate), and plain HTTP with curl as the
// peer: built-in files, 404, handler answers, Basic and bearer gates, uploads, forwarding and
// https through a certificate binding.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include "auth/jwt_client.h"
#include "auth/jwt_server.h"
#include "auth/oauth2_server.h"
#include "client/client_fixtures.h"
#include "https_fixture.h"
#include "common/run_program.h"
#include "server_httpapi_fixture.h"
#include "tls/schannel_fixtures.h"
#include "tls/tls_fixtures.h"
#include "transport/raw_peer.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The file names in aFolder.
std::set<std::string> FilesIn(const std::string& aFolder) {
  std::set<std::string> names;
  if (DIR* d = opendir(aFolder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

std::string Token(const std::string& aSecret) {
  auto signer = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  signer->JWTOptions()->Header()->alg = jwtHS256;
  signer->JWTOptions()->Algorithms()->HS()->Secret = aSecret;
  signer->JWTOptions()->RefreshTokenAfter = 60;
  return signer->Sign();
}

TEST(HttpApiServerUrls, StartsRegisterTheirURLList) {
  TOwned<TvrnWebSocketServer_HTTPAPI> server(Make<TvrnWebSocketServer_HTTPAPI>(nullptr));
  std::vector<std::string> bound;
  auto build = [&] {
    bound.clear();
    server->BuildURLList([&](const std::string& h, Integer p, const std::string& hash, const std::string& store) {
      bound.push_back(h + ":" + std::to_string(p) + " " + hash + " " + store);
    });
    std::vector<std::string> urls;
    for (int i = 0; i < server->URLs()->Count(); ++i) urls.push_back(server->URLs()->Get(i));
    return urls;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(build(), L{"http://127.0.0.1:80/"});
  // Login URLs with both mechanisms on.
  server->Authentication()->Enabled = true;
  EXPECT_EQ(build(), (L{"http://127.0.0.1:80/", "http://127.0.0.1:80/vrn/req/auth/session/",
                        "http://127.0.0.1:80/vrn/auth/session/", "http://127.0.0.1:80/vrn/auth/url/"}));
  server->Authentication()->Enabled = false;
  // https on 443 binds the certificate to every address of the port.
  server->SetSSL(true);
  server->SetPort(443);
  server->SSLOptions()->Hash = "AB01";
  server->SSLOptions()->CertStoreName = "MY";
  EXPECT_EQ(build(), L{"https://127.0.0.1:443/"});
  EXPECT_EQ(bound, L{"0.0.0.0:443 AB01 MY"});
  server->BindingOptions()->ConfigureSSLCertificate = false;
  build();
  EXPECT_TRUE(bound.empty());
  // Bindings follow the main URL; one that repeats it (in another case) is not listed twice;
  // an OAuth2 component adds its two endpoints.
  server->SetSSL(false);
  server->SetHost("");
  server->Bindings()->NewBinding("Example.org", 8080, "chat", false, "", ipV4, "");
  server->Bindings()->NewBinding("example.ORG", 8080, "chat", false, "", ipV4, "");
  auto oauth2 = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
  server->Authentication()->OAuth()->OAuth2 = oauth2.get();
  EXPECT_EQ(build(), (L{"http://Example.org:8080/chat/", "http://Example.org:8080/vrn/oauth2/auth",
                        "http://Example.org:8080/vrn/oauth2/token"}));
  server->Authentication()->OAuth()->OAuth2 = nullptr;
}

TEST(HttpApiServerLifecycle, StartStopAndAFailedStart) {
  THttpApiServerFixture fx;
  EXPECT_TRUE(fx.Server->Active());
  EXPECT_EQ(fx.Startups, 1);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", fx.Base() + "/none"}), "404");
  fx.Server->SetActive(false);
  EXPECT_FALSE(fx.Server->Active());
  EXPECT_TRUE(WaitUntil([&] { return fx.Shutdowns == 1; }, 10000));
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", fx.Base() + "/none"}), "000");
  // Again, with a handler that takes every URL away: running, serving nothing.
  fx.Server->OnBeforeBinding = [](TObject*, TStrings* aURLs) { aURLs->Clear(); };
  fx.Start();
  EXPECT_TRUE(fx.Server->Active());
  EXPECT_EQ(fx.Startups, 2);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", fx.Base() + "/none"}), "000");
  fx.Server->SetActive(false);
  // https without a thumbprint: the start fails and leaves nothing running.
  fx.Server->OnBeforeBinding = nullptr;
  fx.Server->SetSSL(true);
  try {
    fx.Server->SetActive(true);
    ADD_FAILURE() << "no exception";
  } catch (const TvrnWSException& e) {
    EXPECT_EQ(e.Message(), "Error SSL Hash not found.");
  }
  EXPECT_FALSE(fx.Server->Active());
  EXPECT_EQ(fx.Startups, 2);
}

// A stop while WebSocket clients are connected ends each of them and frees the connections
// only after the engine is gone; the server starts again afterwards.
TEST(HttpApiServerLifecycle, StopWithLiveConnections) {
  THttpApiServerFixture fx;
  std::vector<std::unique_ptr<TClientEvents>> events;
  std::vector<TOwned<TvrnWebSocketClient>> clients;
  for (int i = 0; i < 3; ++i) {
    events.push_back(std::make_unique<TClientEvents>());
    clients.push_back(NewClient(fx.URL("/live"), events.back().get()));
    ASSERT_TRUE(clients.back()->Connect(cConnectMs)) << events.back()->LastException();
    clients.back()->Connection()->WriteData("ping " + std::to_string(i));
  }
  ASSERT_TRUE(WaitUntil([&] { return fx.Server->Count() == 3; }, cConnectMs));
  fx.Server->SetActive(false);
  EXPECT_EQ(fx.Server->Count(), 0);
  for (auto& e : events) EXPECT_TRUE(WaitUntil([&] { return e->Disconnects == 1; }, cConnectMs));
  EXPECT_TRUE(WaitUntil([&] { return fx.Shutdowns == 1; }, cConnectMs));
  fx.Start();
  TClientEvents again;
  auto client = NewClient(fx.URL("/again"), &again);
  EXPECT_TRUE(client->Connect(cConnectMs)) << again.LastException();
}

// A server whose listener ran short of memory (connections it accepted and could not make are
// closed unserved) says, as it stops by Active := False, what the shortage cost since it was
// said, whatever its notify mode: its stop drops its connections' events from its start, and
// dropped this report with them.
TEST(HttpApiServerLifecycle, AStopSaysWhatTheListenersShortageCostSince) {
  for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::mutex lock;
    std::vector<std::string> said;
    auto saidNow = [&] {
      std::lock_guard<std::mutex> g(lock);
      return said;
    };
    THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
      s.SetNotifyEvents(mode);
      s.OnException = [&](TvrnWSConnection* c, Exception& e) {
        std::lock_guard<std::mutex> g(lock);
        if (!c) said.push_back(e.ClassName() + ": " + e.Message());
      };
    });
    const uint64_t tries = AcceptShortageTries();
    SetHttpApiAcceptMemoryFaults(amConnection, 2);
    for (int i = 0; i < 2; ++i) {
      TRawPeer peer;
      ASSERT_TRUE(peer.Connect(static_cast<Word>(fx.Port)));
      // The main thread runs what is handed to it meanwhile: a synchronised report holds the
      // thread that accepts until it has.
      EXPECT_TRUE(WaitUntil([&] { return peer.WaitClosed(10); }));
    }
    // Said when it began; the second was counted within it.
    ASSERT_TRUE(WaitUntil([&] { return AcceptShortageTries() == tries + 2 && !saidNow().empty(); }));
    fx.Server->SetActive(false);
    ASSERT_TRUE(WaitUntil([&] { return saidNow().size() == 2; })) << saidNow().size();
    EXPECT_EQ(saidNow()[0], "EIdOutOfMemory: Out of memory: the connection was closed unserved");
    EXPECT_TRUE(std::regex_match(saidNow()[1], std::regex(R"(EIdAcceptShortage: Could not accept connections until )"
                                                          R"(it stopped, in the last \d+ s: 0 waited, 1 was closed )"
                                                          R"(unserved \(EIdOutOfMemory: Out of memory: the )"
                                                          R"(connection was closed unserved\))")))
        << saidNow()[1];
  }
}

TEST(HttpApiServerWebSocket, EchoAndTheBearerGate) {
  auto validator = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  validator->JWTOptions()->Algorithms()->HS()->Secret = "shared";
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.Authentication()->Enabled = true;
    s.Authentication()->JWT()->JWT = validator.get();
  });
  struct TCase {
    std::string Secret;
    bool Admitted;
  };
  for (const TCase& c : {TCase{"shared", true}, TCase{"wrong", false}}) {
    SCOPED_TRACE(c.Secret);
    auto jwt = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
    jwt->JWTOptions()->Header()->alg = jwtHS256;
    jwt->JWTOptions()->Algorithms()->HS()->Secret = c.Secret;
    jwt->JWTOptions()->RefreshTokenAfter = 60;
    TClientEvents events;
    auto client = NewClient(fx.URL("/chat"), &events);
    client->Authentication()->Enabled = true;
    client->Authentication()->Token()->Enabled = true;
    client->Authentication()->Token()->JWT = jwt.get();
    ASSERT_EQ(client->Connect(cConnectMs), c.Admitted) << events.LastException();
    if (!c.Admitted) continue;
    client->Connection()->WriteData("hello");
    const std::string big(300000, 'b');
    TMemoryStream data;
    data.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
    client->Connection()->WriteData(&data);
    ASSERT_TRUE(WaitUntil([&] { return events.Messages > 0 && events.Binaries > 0; }, cConnectMs));
    EXPECT_EQ(events.Message(0), "hello");
    EXPECT_EQ(events.Binary(0), big);
    EXPECT_EQ(fx.Server->Count(), 1);
    client->Disconnect(cConnectMs);
    EXPECT_TRUE(WaitUntil([&] { return fx.Disconnects == 1 && fx.Server->Count() == 0; }, cConnectMs));
  }
  EXPECT_EQ(fx.Connects, 1);
  // Plain requests need the token too.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", fx.Base() + "/x"}), "401");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + Token("shared"),
                  fx.Base() + "/x"}),
            "404");
}

TEST(HttpApiServerHTTP, FilesHandlersAndBasicCredentials) {
  THttpApiServerFixture fx([](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnHTTPRequest = [](TvrnWSConnection_HTTPAPI*, const THttpServerRequest& r, THttpServerResponse& a) {
      if (r.Document == "/moved") {
        a.ResponseNo = 302;
        return;
      }
      if (r.Document == "/fail") throw Exception("handler failed");
      if (r.Document == "/bytes") {
        static TStringStream binary([] {
          std::string all;
          for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
          return all;
        }());
        a.ResponseNo = 200;
        a.ContentType = "application/octet-stream";
        a.ContentStream = &binary;
        return;
      }
      a.ResponseNo = 200;
      a.ContentType = "text/plain";
      a.CustomHeaders = "X-Seen: " + r.Method;
      a.ContentText = r.Method + " " + r.Document + " " + r.QueryParams + " " + r.Content;
    };
  });
  // A built-in file, with the script type of this server.
  std::string out = Curl({"-i", fx.Base() + "/js/vrnWebSockets.js"});
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out.substr(0, 300);
  EXPECT_NE(out.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_NE(out.find("vrnWebSocket"), std::string::npos);
  // The handler's answers; a code other than 200 is answered 404, a handler that raised 500.
  out = Curl({"-i", "--data-binary", "body", fx.Base() + "/some%20where?a=1"});
  EXPECT_NE(out.find("X-Seen: POST"), std::string::npos) << out;
  EXPECT_NE(out.find("Server: vrnWebSockets 4.5.0"), std::string::npos);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "POST /some where a=1 body");
  out = Curl({"-i", fx.Base() + "/moved"});
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_NE(out.find("Server: vrnWebSockets 4.5.0"), std::string::npos);
  out = Curl({"-i", fx.Base() + "/fail"});
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  // A stream body goes out as its bytes, whatever they are.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string file = NewTempFolder() + "body";
  EXPECT_EQ(Curl({"-o", file, "-w", "%{http_code} %{content_type}", fx.Base() + "/bytes"}),
            "200 application/octet-stream");
  EXPECT_EQ(ReadTextFile(file), bytes);
  // Without a handler: 404. (Handlers change while the server is stopped.)
  fx.Server->SetActive(false);
  fx.Server->OnHTTPRequest = nullptr;
  fx.Start();
  out = Curl({"-i", fx.Base() + "/nothing"});
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 404 Not Found");

  // Basic credentials: a challenge without them or with wrong ones, the handler with them.
  fx.Server->SetActive(false);
  fx.Server->Authentication()->Enabled = true;
  fx.Server->Authentication()->Basic()->Enabled = true;
  fx.Server->Authentication()->AuthUsers()->Add("ann=secret");
  fx.Server->OnHTTPRequest = [](TvrnWSConnection_HTTPAPI*, const THttpServerRequest& r, THttpServerResponse& a) {
    a.ResponseNo = 200;
    a.ContentText = "hello " + r.AuthUsername;
  };
  fx.Start();
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-u", "ann:wrong"}}) {
    std::vector<std::string> args = {"-i", fx.Base() + "/private"};
    args.insert(args.begin(), extra.begin(), extra.end());
    out = Curl(args);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 401 Unauthorized") << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"vrnWebSockets 4.5.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  }
  EXPECT_EQ(Curl({"-u", "ann:secret", fx.Base() + "/private"}), "hello ann");
}

TEST(HttpApiServerHTTP, UploadsKeptOrExtracted) {
  const std::string folder = NewTempFolder();
  const std::string part = folder + "part.txt";
  {
    std::ofstream f(part);
    f << "the uploaded file";
  }
  const std::string save = NewTempFolder();
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.HTTPUploadFiles()->StreamType = pstFileStream;
    s.HTTPUploadFiles()->SaveDirectory = save;
    s.HTTPUploadFiles()->RemoveBoundaries = false;
    s.OnHTTPRequest = [](TvrnWSConnection_HTTPAPI*, const THttpServerRequest& r, THttpServerResponse& a) {
      a.ResponseNo = 200;
      a.ContentText = "content [" + r.Content + "]";
    };
  });
  // The whole body stays in a ".vrn_ps" file.
  EXPECT_EQ(Curl({"-F", "file=@" + part, fx.Base() + "/up"}), "content []");
  std::set<std::string> files = FilesIn(save);
  ASSERT_EQ(files.size(), 1u);
  const std::string kept = *files.begin();
  EXPECT_EQ(kept.substr(kept.size() - 7), ".vrn_ps");
  EXPECT_NE(ReadTextFile(save + kept).find("the uploaded file"), std::string::npos);
  // With RemoveBoundaries the file part is written on its own and the body goes.
  fx.Server->SetActive(false);
  fx.Server->HTTPUploadFiles()->RemoveBoundaries = true;
  fx.Start();
  EXPECT_EQ(Curl({"-F", "file=@" + part, fx.Base() + "/up"}), "content []");
  files = FilesIn(save);
  EXPECT_EQ(files, (std::set<std::string>{kept, "part.txt"}));
  EXPECT_EQ(ReadTextFile(save + "part.txt"), "the uploaded file");
  std::system(("rm -rf '" + save + "' '" + folder + "'").c_str());
}

TEST(HttpApiServerHTTP, ForwardingToABackend) {
  std::string seen;
  std::mutex seenLock;
  THttpApiServerFixture backend([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnHTTPRequest = [&](TvrnWSConnection_HTTPAPI* c, const THttpServerRequest& r, THttpServerResponse& a) {
      {
        std::lock_guard<std::mutex> g(seenLock);
        seen = r.Method + " " + r.Document + "\n" + c->HeadersRequest()->Text();
      }
      a.ResponseNo = 200;
      a.ContentType = "text/plain";
      a.ContentText = "backend " + r.Method + " " + r.Content;
    };
  });
  THttpApiServerFixture front([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnBeforeForwardHTTP = [&](TvrnWSConnection_HTTPAPI*, const THttpServerRequest&, TvrnWSServerForwardHTTP* f) {
      f->URL = backend.Base();
      f->Enabled = true;
    };
  });
  EXPECT_EQ(Curl({front.Base() + "/a%20b"}), "backend GET ");
  EXPECT_EQ(Curl({"--data-binary", "posted", front.Base() + "/p"}), "backend POST posted");
  EXPECT_EQ(Curl({"-X", "OPTIONS", front.Base() + "/o"}), "backend OPTIONS ");
  std::lock_guard<std::mutex> g(seenLock);
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "OPTIONS /o");
  // One Host (the backend's), the peer named, nothing of the first hop's connection.
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(backend.Port)), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Host: 127.0.0.1:" + std::to_string(front.Port)), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Forwarded-For: 127.0.0.1"), std::string::npos) << seen;
  // A document that would climb out of the target's path is not forwarded.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "--path-as-is", front.Base() + "/x/%2e%2e/%2e%2e/etc"}),
            "404");
}

// https: the server binds its port to a certificate of the store and curl checks it against
// the authority that issued it.
TEST(HttpApiServerHTTP, HttpsThroughACertificateBinding) {
  THttpsSetup https;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.SetSSL(true);
    s.SSLOptions()->Hash = https.Thumbprint;
    s.OnHTTPRequest = [](TvrnWSConnection_HTTPAPI* c, const THttpServerRequest&, THttpServerResponse& a) {
      a.ResponseNo = 200;
      a.ContentText = "secure " + c->URL();
    };
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(fx.Port) + "/s";
  EXPECT_EQ(https.Curl({url}), "secure " + url);
  // The binding stays for the next start, which replaces it.
  EXPECT_NE(ReadTextFile(https.Config + "sslcert.conf").find("0.0.0.0:" + std::to_string(fx.Port)),
            std::string::npos);
  fx.Server->SetActive(false);
  fx.Start();
  EXPECT_EQ(https.Curl({url}), "secure " + url);
}

// The OAuth2 authorization server on server.sys over https: its page, the sign-in, the token
// request, and the bearer token then opening the server's plain requests.
TEST(HttpApiServerHTTP, OAuth2EndpointsAndBearerTokens) {
  THttpsSetup https;
  const std::string redirect = "https://app.example/cb";
  auto oauth2 = MakeOwned<TvrnHTTPComponentServer_OAuth2>(nullptr);
  std::string clientId, clientSecret;
  ASSERT_TRUE(oauth2->RegisterApp("Demo App", redirect, clientId, clientSecret));
  oauth2->OnOAuth2Authentication = [](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string& u,
                                      const std::string& p, bool& ok) { ok = u == "alice" && p == "pw"; };
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.SetSSL(true);
    s.SSLOptions()->Hash = https.Thumbprint;
    s.Authentication()->Enabled = true;
    s.Authentication()->OAuth()->OAuth2 = oauth2.get();
    s.OnHTTPRequest = [](TvrnWSConnection_HTTPAPI*, const THttpServerRequest& r, THttpServerResponse& a) {
      a.ResponseNo = 200;
      a.ContentText = "protected " + r.Document;
    };
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(fx.Port);
  const std::string page = https.Curl({base + "/vrn/oauth2/auth?response_type=code&client_id=" + clientId +
                                       "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&scope=read&state=xyz"});
  std::smatch id;
  ASSERT_TRUE(std::regex_search(page, id, std::regex("name=\"id\" value=\"([0-9a-f]{64})\""))) << page;
  const std::string signIn = https.Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                                         base + "/vrn/oauth2/auth?request_type=sign-in&username=alice&password=pw&id=" +
                                             id[1].str()});
  std::smatch code;
  ASSERT_TRUE(std::regex_match(signIn, code, std::regex(R"(302 https://app\.example/cb\?code=([0-9a-f]{32})&state=xyz)")))
      << signIn;
  const std::string tokens =
      https.Curl({"-d", "grant_type=authorization_code&code=" + code[1].str() +
                            "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&client_id=" + clientId +
                            "&client_secret=" + clientSecret,
                  base + "/vrn/oauth2/token"});
  std::smatch access;
  ASSERT_TRUE(std::regex_search(tokens, access, std::regex(R"re("access_token":"([0-9a-f]{64})")re"))) << tokens;
  EXPECT_EQ(https.Curl({"-H", "Authorization: Bearer " + access[1].str(), base + "/data"}), "protected /data");
  EXPECT_EQ(https.Curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/data"}), "401");
  EXPECT_EQ(https.Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + std::string(64, 'a'),
                        base + "/data"}),
            "401");
  fx.Server->SetActive(false);
  fx.Server->Authentication()->OAuth()->OAuth2 = nullptr;
}

}  // namespace
