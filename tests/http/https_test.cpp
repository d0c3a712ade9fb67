// HTTPS in the HTTP suite. The server: curl over TLS 1.2 and 1.3 (GET, POST, keep-alive, a
// served file), ports the query keeps plain, and peers that speak no TLS or nothing at all. The
// client: against our own HTTPS server and Python's ssl-wrapped http.server, with verification
// and the host-name check, its own handler trusting only the system's authorities, redirects
// between http and https, and a CONNECT proxy carrying the TLS connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/peer_process.h"
#include "common/wait_until.h"
#include "http/http_client.h"
#include "http/http_server.h"
#include "http_client_fixture.h"
#include "http_server_fixture.h"
#include "tls/ssl_io_handler.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

struct TToolRun {
  int Exit;
  std::string Output;
};

TToolRun RunTLSTool(const std::vector<std::string>& AArgs) {
  TPeerProcess p(AArgs);
  p.CloseInput();
  int code = p.Wait(60000);
  std::string out = p.AllOutput(2000);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {code, out};
}

bool HaveCurl() { return access("/usr/bin/curl", X_OK) == 0; }

std::vector<std::string> Curl(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert", TTestCertificates::Get().CA});
  return AArgs;
}

// The system's trusted authorities, as the library reads them, for one test: the client's own
// handler verifies against these and nothing else.
struct TSystemAuthorities {
  explicit TSystemAuthorities(const std::string& AFile) { setenv("SSL_CERT_FILE", AFile.c_str(), 1); }
  ~TSystemAuthorities() { unsetenv("SSL_CERT_FILE"); }
};

// Our HTTP server with TLS on its port (the port query says yes), serving a few paths.
struct THTTPSServer : THTTPServerFixture {
  explicit THTTPSServer(const std::string& ACert = TTestCertificates::Get().Leaf,
                        const std::string& AKey = TTestCertificates::Get().LeafKey) {
    TLS = MakeOwned<TIdServerIOHandlerSSLOpenSSL>(nullptr);
    TLS->SSLOptions()->CertFile = ACert;
    TLS->SSLOptions()->KeyFile = AKey;
    TLS->SSLOptions()->SetMethod(sslvSSLv23);
    TLS->SSLOptions()->Mode = sslmServer;
    Server->SetIOHandler(TLS.get());
    Server->KeepAlive = true;
    // Asked with the port the connection came in on.
    Server->OnQuerySSLPort = [this](Word APort, bool& VUseSSL) { VUseSSL = APort == Port; };
    Server->OnConnect = [this](TIdContext*) { ++Connects; };
    Handler = [this](TIdContext* C, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
      const std::string& doc = Rq->Document;
      if (doc == "/echo") {
        TStream* body = Rq->PostStream();
        Rs->ContentText = Rq->Command + " " + (body ? ReadTextFromStream(body, -1, Shared8BitEncoding()) : "");
      } else if (doc == "/tls") {
        auto* io = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(C->Connection()->IOHandler());
        Rs->ContentText = io && !io->PassThrough() ? io->GetSSLVersion() : "plain";
      } else if (doc == "/file") {
        Rs->ServeFile(C, File);
      } else if (OnPath) {
        OnPath(doc, Rs);
      } else {
        Rs->ContentText = "hello";
      }
      Rs->SetContentType("text/plain");
    };
  }
  ~THTTPSServer() {
    Server.reset();
    TLS.reset();
  }
  std::string HttpsUrl(const std::string& APath, const std::string& AHost = "localhost") const {
    return "https://" + AHost + ":" + std::to_string(Port) + APath;
  }

  TOwned<TIdServerIOHandlerSSLOpenSSL> TLS;
  std::atomic<int> Connects{0};
  std::string File;
  std::function<void(const std::string&, TIdHTTPResponseInfo*)> OnPath;
};

TOwned<TIdHTTP> NewHttp() {
  TOwned<TIdHTTP> http = MakeOwned<TIdHTTP>(nullptr);
  http->SetReadTimeout(10000);
  return http;
}

// A handler of the application's: the test authority, verification and the host-name check.
TIdSSLIOHandlerSocketOpenSSL* VerifyingHandler(TIdHTTP* AHttp, bool AVerify = true) {
  auto* tls = Make<TIdSSLIOHandlerSocketOpenSSL>(AHttp);
  tls->SSLOptions()->SetMethod(sslvSSLv23);
  tls->SSLOptions()->Mode = sslmClient;
  tls->SSLOptions()->RootCertFile = TTestCertificates::Get().CA;
  tls->SSLOptions()->VerifyDepth = 9;
  if (AVerify) tls->SSLOptions()->VerifyMode = {sslvrfPeer};
  AHttp->SetIOHandler(tls);
  return tls;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------------------------

TEST(HttpsServerTest, CurlSpeaksHTTPSAtEitherVersion) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  THTTPSServer s;
  s.Start();
  struct Case {
    const char* Version;
    std::vector<std::string> Args;
  } cases[] = {{"TLSv1.2", {"--tlsv1.2", "--tls-max", "1.2"}}, {"TLSv1.3", {"--tlsv1.3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Version);
    const int before = s.Connects.load();
    std::vector<std::string> get = Curl(c.Args);
    get.insert(get.end(), {s.HttpsUrl("/tls"), s.HttpsUrl("/hello")});
    EXPECT_EQ(RunTLSTool(get).Output, std::string(c.Version) + "hello");
    EXPECT_EQ(s.Connects.load(), before + 1);  // both requests on one kept-alive connection

    std::vector<std::string> post = Curl(c.Args);
    post.insert(post.end(), {"-H", "Content-Type: application/octet-stream", "--data-binary", "payload",
                             s.HttpsUrl("/echo")});
    EXPECT_EQ(RunTLSTool(post).Output, "POST payload");
  }
  // A client that leaves is a graceful close, over TLS as in the clear.
  for (const std::string& e : s.GetErrors())
    EXPECT_EQ(e, "EIdConnClosedGracefully: Connection Closed Gracefully.");
}

// The system's file transmission would write the file past the session, in the clear.
TEST(HttpsServerTest, ServedFilesGoThroughTheSession) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  THTTPSServer s;
  s.File = NewTempFolder() + "served.bin";
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  WriteTextFile(s.File, content);
  s.Start();
  EXPECT_EQ(RunTLSTool(Curl({s.HttpsUrl("/file")})).Output, content);
}

TEST(HttpsServerTest, PortsTheQueryRefusesStayPlain) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  struct Case {
    const char* Name;
    bool Assigned;
  } cases[] = {{"no query: only 443 speaks TLS", false}, {"the query says no", true}};
  for (const Case& c : cases) {
    THTTPSServer s;
    s.Server->OnQuerySSLPort = nullptr;
    if (c.Assigned) s.Server->OnQuerySSLPort = [](Word, bool& VUseSSL) { VUseSSL = false; };
    s.Start();
    EXPECT_EQ(RunTLSTool(Curl({s.Url("/tls")})).Output, "plain") << c.Name;
  }
}

TEST(HttpsServerTest, PeersThatSpeakNoTLSAreClosedInBoundedTime) {
  THTTPSServer s;
  s.Server->HeaderTimeOut = 1000;
  s.Start();
  const uint64_t start = GetTickCount64();
  {
    // A plain request is no handshake; nothing is answered in the clear.
    TRawPeer plain;
    ASSERT_TRUE(plain.Connect(s.Port));
    ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ReadAll(plain, 10000).find("HTTP/1.1"), std::string::npos);
    // A peer that sends nothing waits no longer than a request head may take.
    TRawPeer silent;
    ASSERT_TRUE(silent.Connect(s.Port));
    EXPECT_EQ(ReadAll(silent, 10000), "");
  }
  EXPECT_LT(GetTickCount64() - start, 9000u);
  EXPECT_TRUE(WaitUntil([&] { return s.GetErrors().size() >= 2; }, 5000));
  EXPECT_EQ(s.Requests.load(), 0);
  // The server goes on serving.
  auto http = NewHttp();
  VerifyingHandler(http.get());
  EXPECT_EQ(http->Get(s.HttpsUrl("/hello")), "hello");
}

// ---------------------------------------------------------------------------------------------
// The client against our server
// ---------------------------------------------------------------------------------------------

TEST(HttpsClientTest, AVerifyingClientKeepsItsConnectionAcrossRequests) {
  THTTPSServer s;
  s.Start();
  auto http = NewHttp();
  VerifyingHandler(http.get());
  EXPECT_EQ(http->Get(s.HttpsUrl("/hello")), "hello");
  EXPECT_EQ(http->Get(s.HttpsUrl("/tls")), "TLSv1.3");
  EXPECT_EQ(s.Connects.load(), 1);
  TStringStream body("data");
  http->HTTPOptions.Include(hoKeepOrigProtocol);
  EXPECT_EQ(http->Post(s.HttpsUrl("/echo"), &body), "POST data");
  EXPECT_EQ(s.Connects.load(), 1);
  EXPECT_TRUE(http->Connected());
}

TEST(HttpsClientTest, AWrongHostNameIsRefusedWhenVerificationIsOn) {
  const TTestCertificates& certs = TTestCertificates::Get();
  THTTPSServer s(certs.LocalhostOnly, certs.LocalhostOnlyKey);
  s.Start();
  struct Case {
    const char* Host;
    bool Verify;
    bool Ok;
  } cases[] = {{"localhost", true, true}, {"127.0.0.1", true, false}, {"127.0.0.1", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + (c.Verify ? " verified" : " unverified"));
    auto http = NewHttp();
    VerifyingHandler(http.get(), c.Verify);
    if (c.Ok) EXPECT_EQ(http->Get(s.HttpsUrl("/hello", c.Host)), "hello");
    else ExpectRaisesStartingWith([&] { http->Get(s.HttpsUrl("/hello", c.Host)); }, "Error connecting with SSL.");
  }
}

TEST(HttpsClientTest, ItsOwnHandlerTrustsOnlyTheSystemsAuthorities) {
  const TTestCertificates& certs = TTestCertificates::Get();
  THTTPSServer trusted;
  trusted.Start();
  THTTPSServer stranger(certs.Stranger, certs.StrangerKey);
  stranger.Start();
  TSystemAuthorities authorities(certs.CA);
  auto http = NewHttp();
  EXPECT_EQ(http->Get(trusted.HttpsUrl("/tls")), "TLSv1.3");  // any version the two agree on
  ASSERT_NE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(http->IOHandler()), nullptr);
  EXPECT_TRUE(http->ManagedIOHandler());
  auto other = NewHttp();
  ExpectRaisesStartingWith([&] { other->Get(stranger.HttpsUrl("/hello")); }, "Error connecting with SSL.");
  EXPECT_FALSE(other->Connected());
  EXPECT_EQ(stranger.Requests.load(), 0);
}

TEST(HttpsClientTest, RedirectsBetweenHttpAndHttpsSwitchHandlers) {
  TSystemAuthorities authorities(TTestCertificates::Get().CA);
  THTTPSServer secure;
  THTTPServerFixture plain;
  plain.Server->KeepAlive = true;
  secure.Start();
  plain.Start();
  const std::string plainBase = "http://localhost:" + std::to_string(plain.Port);
  plain.Handler = [&](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    if (Rq->Document == "/start") Rs->Redirect(secure.HttpsUrl("/back"));
    else Rs->ContentText = "end over " + std::string(Rq->Document);
  };
  secure.OnPath = [&](const std::string& ADoc, TIdHTTPResponseInfo* Rs) {
    if (ADoc == "/back") Rs->Redirect(plainBase + "/end");
  };
  auto http = NewHttp();
  http->HandleRedirects = true;
  EXPECT_EQ(http->Get(plainBase + "/start"), "end over /end");
  EXPECT_EQ(http->RedirectCount(), 2);
  EXPECT_EQ(secure.Requests.load(), 1);
  // The plain handler made for the first request gave way to a TLS one, which carries the last
  // request in the clear.
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(http->IOHandler());
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(tls->PassThrough());
  EXPECT_EQ(http->Get(secure.HttpsUrl("/tls")), "TLSv1.3");
}

TEST(HttpsClientTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
  TScriptedServer silent([](const TSeenRequest&) { return TScriptedReply{"", false, 0, true}; });
  auto http = NewHttp();
  VerifyingHandler(http.get());
  http->SetReadTimeout(500);
  const uint64_t start = GetTickCount64();
  EXPECT_THROW(http->Get("https://localhost:" + std::to_string(silent.Port) + "/"), EIdException);
  EXPECT_LT(GetTickCount64() - start, 5000u * vrn::test::cSlowBuildFactor);
  EXPECT_FALSE(http->Connected());
}

// ---------------------------------------------------------------------------------------------
// The client against Python's ssl server, directly and through a CONNECT proxy
// ---------------------------------------------------------------------------------------------

class HttpsInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const TTestCertificates& certs = TTestCertificates::Get();
    Peer = new TPeerProcess(PythonPeer("http_peer.py", {"--tls", certs.Leaf, certs.LeafKey}));
    Port = Peer->Port();
  }
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
  }
  void SetUp() override { ASSERT_GT(Port, 0) << (Peer ? Peer->Output() : ""); }
  static std::string Url(const std::string& APath) { return "https://localhost:" + std::to_string(Port) + APath; }

  static inline TPeerProcess* Peer = nullptr;
  static inline int Port = 0;
};

TEST_F(HttpsInteropTest, BodiesVerbsAndVersions) {
  auto http = NewHttp();
  TIdSSLIOHandlerSocketOpenSSL* tls = VerifyingHandler(http.get());
  EXPECT_EQ(http->Get(Url("/hello")), "hello");
  EXPECT_EQ(http->Get(Url("/chunked")), "chunked body");
  EXPECT_EQ(http->Get(Url("/tls")), "TLSv1.3");
  EXPECT_TRUE(http->Connected());
  TStringStream body("data");
  EXPECT_EQ(http->Put(Url("/echo"), &body), "PUT data");
  EXPECT_EQ(http->Get(Url("/close")), "closed body");
  EXPECT_FALSE(http->Connected());
  // A fixed version is what the next connection speaks.
  tls->SSLOptions()->SetMethod(sslvTLSv1_2);
  EXPECT_EQ(http->Get(Url("/tls")), "TLSv1.2");
}

TEST_F(HttpsInteropTest, ACONNECTProxyCarriesTheTLSConnection) {
  const std::string target = "localhost:" + std::to_string(Port);
  TScriptedServer proxy([&](const TSeenRequest& r) {
    if (r.Line() == "CONNECT " + target + " HTTP/1.1")
      return TScriptedReply{"HTTP/1.1 200 Connection established\r\n\r\n", false, Port};
    return TScriptedReply{HttpReply("HTTP/1.1 403 Forbidden", {}, ""), true};
  });
  auto http = NewHttp();
  VerifyingHandler(http.get());
  http->ProxyParams()->SetProxyServer("127.0.0.1");
  http->ProxyParams()->SetProxyPort(proxy.Port);
  EXPECT_EQ(http->Get(Url("/hello")), "hello");
  EXPECT_EQ(http->Get(Url("/tls")), "TLSv1.3");
  // One tunnel for both; the proxy saw the CONNECT and nothing of what went through it.
  const std::vector<TSeenRequest> seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Line(), "CONNECT " + target + " HTTP/1.1");
  EXPECT_EQ(proxy.Connections(), 1);
}

TEST_F(HttpsInteropTest, ARefusedTunnelSendsNothingFurther) {
  TScriptedServer proxy(
      [](const TSeenRequest&) { return TScriptedReply{HttpReply("HTTP/1.1 403 Forbidden", {}, ""), true}; });
  auto http = NewHttp();
  VerifyingHandler(http.get());
  http->ProxyParams()->SetProxyServer("127.0.0.1");
  http->ProxyParams()->SetProxyPort(proxy.Port);
  try {
    http->Get(Url("/hello"));
    FAIL();
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 403);
  }
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Line().substr(0, 8), "CONNECT ");
}
