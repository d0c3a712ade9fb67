// The HTTP client wrapper against a Python peer (plain and TLS) and against our own WebSocket
// and HTTP server: the TLS handler chosen per URL, the traffic log, and bearer tokens from a
// token source, a renewed one taking the old Authorization line's place.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/http_client_wrapper.h"
#include "common/peer_process.h"
#include "common/wait_until.h"
#include "server/ws_http_server.h"
#include "tls/tls_fixtures.h"
#include "transport/socket/stack.h"

namespace vrn::test {
namespace {

// A token source: each Start hands out the next token, on the calling thread or on one of
// its own; or reports an error; or never answers.
class TFakeTokenSource : public IvrnAuthTokenSource {
 public:
  enum TMode { tmAnswer, tmAnswerLater, tmError, tmSilent };
  explicit TFakeTokenSource(TMode aMode, Integer aRefreshAfter = 0) : Mode(aMode), RefreshAfter(aRefreshAfter) {}
  // A std::thread destroyed while still joinable ends the program, so the join has to come before
  // FThread goes.
  ~TFakeTokenSource() override { Join(); }
  // Waits for an answer still on its way.
  void Join() {
    // The check makes Join harmless when no thread was ever started and lets it be called twice,
    // as a test and then the destructor do.
    if (FThread.joinable()) FThread.join();
  }
  // Every call counts and names its token after the count, even in the modes that never hand it
  // out. The third Start thus offers "token-3", and a test can tell from the token which call
  // produced it.
  void Start() override {
    const int n = ++Starts;
    const std::string token = "token-" + std::to_string(n);
    switch (Mode) {
      // The event fires inside Start, so the requester already has its token when Start returns.
      case tmAnswer:
        if (OnAuthToken) OnAuthToken(nullptr, "Bearer", token, "");
        break;
      case tmAnswerLater:
        // Assigning to a std::thread that is still joinable ends the program, so an earlier answer
        // is waited for first.
        if (FThread.joinable()) FThread.join();
        // The token is captured by value because Start's local is gone by the time the thread
        // answers. The source itself is captured by pointer and outlives the thread through the
        // join in its destructor.
        FThread = std::thread([this, token] {
          // Answers once the requester has parked to wait for the token.
          vrn::test::WaitUntilQuiet();
          if (OnAuthToken) OnAuthToken(nullptr, "Bearer", token, "");
        });
        break;
      case tmError:
        if (OnAuthTokenError) OnAuthTokenError(nullptr, "invalid_grant", "bad credentials", "");
        break;
      // Neither event fires, so only the requester's own ReadTimeout can end its wait.
      case tmSilent:
        break;
    }
  }
  Integer RefreshTokenAfter() const override { return RefreshAfter; }

  TMode Mode;
  Integer RefreshAfter;
  // Atomic, so a test can read the count whichever thread called Start.
  std::atomic<int> Starts{0};

 private:
  std::thread FThread;
};

// Our server, recording the Authorization lines of each request.
struct TRecordingServer {
  TRecordingServer() {
    TIdStack::IncUsage();
    Server.reset(Make<TvrnWSHTTPServer>(nullptr));
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    // Port 0 lets the system pick a free port, so tests do not collide on a fixed one. The real
    // number is known only once the server is active, which is why Url is built last.
    binding->SetPort(0);
    Server->SetKeepAlive(true);
    // Without a token component the server hands bearer tokens to this event.
    Server->OnUnknownAuthentication = [](TvrnWSConnection*, const std::string& aType, const std::string&,
                                         std::string&, std::string&, bool& aHandled) { aHandled = aType == "Bearer"; };
    Server->OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      TStringList lines;
      q->RawHeaders()->Extract("Authorization", &lines);
      {
        std::lock_guard<std::mutex> g(Lock);
        // CommaText quotes an item that contains a space and joins several with commas. One line
        // gives "Bearer token-1" with its quotes, a leftover second line would show up beside it,
        // and a request without the header adds an empty string. Each request therefore adds
        // exactly one entry.
        Authorization.push_back(lines.CommaText());
        UserAgent = q->UserAgent;
      }
      r->ContentText = "ok";
    };
    Server->SetActive(true);
    Url = "http://127.0.0.1:" + std::to_string(Server->Bindings()->Items(0)->Port()) + "/r";
  }
  ~TRecordingServer() {
    // Members are destroyed in reverse order, so Server, declared first, would outlive the Lock
    // and the vector its handler uses. Resetting it here ends it while they still exist, and
    // before the stack usage it relies on is given back.
    Server.reset();
    TIdStack::DecUsage();
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // recording.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> g(Lock);
    return Authorization;
  }
  TOwned<TvrnWSHTTPServer> Server;
  std::string Url;
  std::mutex Lock;
  std::vector<std::string> Authorization;
  // Guarded by Lock like the vector, but without an accessor: a test takes the lock itself to read
  // it.
  std::string UserAgent;
};

TOwned<TvrnIdHTTP> NewClient() {
  TOwned<TvrnIdHTTP> http = MakeOwned<TvrnIdHTTP>(nullptr);
  // Finite timeouts turn a peer that never answers into a failed test instead of a hang.
  http->SetReadTimeout(10000);
  http->SetConnectTimeout(10000);
  return http;
}

TEST(HTTPClientWrapper, DefaultsAndOptionCopies) {
  TOwned<TvrnIdHTTP> http = NewClient();
  EXPECT_EQ(http->Request()->UserAgent, "Mozilla/5.0 (vrnWebSockets 4.5.0)");
  EXPECT_EQ(TvrnIdHTTP::Version(), "4.5.0");
  EXPECT_FALSE(http->Log());
  EXPECT_EQ(http->Authentication()->Token()->ReadTimeout, 60000);
  // From the WebSocket client's TLS group: all but VerifyDepth.
  TvrnWSTLS_Options ws;
  ws.CertFile = "c.pem";
  ws.RootCertFile = "ca.pem";
  ws.VerifyCertificate = true;
  // Set to something other than the target's 0, so a copy made by mistake would be noticed.
  ws.VerifyDepth = 7;
  ws.Version = tls1_2;
  ws.ALPNProtocols()->Add("h2");
  http->SetTLSOptions(&ws);
  EXPECT_EQ(http->TLSOptions()->CertFile, "c.pem");
  EXPECT_EQ(http->TLSOptions()->RootCertFile, "ca.pem");
  EXPECT_TRUE(http->TLSOptions()->VerifyCertificate);
  EXPECT_EQ(http->TLSOptions()->VerifyDepth, 0);
  EXPECT_EQ(http->TLSOptions()->Version, tls1_2);
  EXPECT_EQ(http->TLSOptions()->ALPNProtocols()->Text(), "h2\r\n");
  TvrnHttpLogFile log;
  EXPECT_THROW(http->TLSOptions()->Assign(&log), EConvertError);
}

// Both peers are started once and shared by all tests of the suite, while each test builds its own
// client, so no client state carries over.
class HTTPClientWrapperPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Plain = new TPeerProcess(PythonPeer("http_peer.py"));
    PlainPort = Plain->Port();
    const TTestCertificates& certs = TTestCertificates::Get();
    Secure = new TPeerProcess(PythonPeer("http_peer.py", {"--tls", certs.Leaf, certs.LeafKey}));
    SecurePort = Secure->Port();
  }
  static void TearDownTestSuite() {
    delete Plain;
    delete Secure;
    Plain = Secure = nullptr;
  }
  // A fatal failure here skips the test body, so a peer that did not start is reported as such and
  // not as a puzzling connection error.
  void SetUp() override {
    ASSERT_GT(PlainPort, 0);
    ASSERT_GT(SecurePort, 0);
  }
  static std::string PlainUrl(const std::string& aPath) { return "http://127.0.0.1:" + std::to_string(PlainPort) + aPath; }
  // The scheme is passed through unchanged so that tests can vary its case.
  static std::string SecureUrl(const std::string& aScheme, const std::string& aPath) {
    return aScheme + "://localhost:" + std::to_string(SecurePort) + aPath;
  }
  static inline TPeerProcess* Plain = nullptr;
  static inline TPeerProcess* Secure = nullptr;
  static inline int PlainPort = 0;
  static inline int SecurePort = 0;
};

TEST_F(HTTPClientWrapperPeers, TheTLSHandlerFollowsTheURLScheme) {
  TOwned<TvrnIdHTTP> http = NewClient();
  http->TLSOptions()->VerifyCertificate = true;
  http->TLSOptions()->RootCertFile = TTestCertificates::Get().CA;
  EXPECT_EQ(http->Get(PlainUrl("/hello")), "hello");
  EXPECT_EQ(http->TLSHandler(), nullptr);
  // "https" in any case: one handler, kept across HTTPS requests.
  EXPECT_EQ(http->Get(SecureUrl("https", "/hello")), "hello");
  TIdSSLIOHandlerSocketBase* first = http->TLSHandler();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(http->IOHandler(), first);
  // Only the prefix is compared, which leaves the negotiated TLS version open.
  EXPECT_EQ(http->Get(SecureUrl("HTTPS", "/tls")).compare(0, 4, "TLSv"), 0);
  EXPECT_EQ(http->TLSHandler(), first);
  // A plain request in between lets it go; the next HTTPS request builds one anew.
  TStringStream body("data");
  EXPECT_EQ(http->Post(PlainUrl("/echo"), &body), "POST data");
  EXPECT_EQ(http->TLSHandler(), nullptr);
  EXPECT_EQ(http->Get(SecureUrl("Https", "/hello")), "hello");
  // Checked against null only: the first handler has been let go, and a new one might be given the
  // same address.
  EXPECT_NE(http->TLSHandler(), nullptr);
}

TEST_F(HTTPClientWrapperPeers, AVerifyingClientRefusesAServerItCannotTrust) {
  TOwned<TvrnIdHTTP> http = NewClient();
  http->TLSOptions()->VerifyCertificate = true;
  // A root that did not sign the peer's certificate, so the chain cannot be verified.
  http->TLSOptions()->RootCertFile = TTestCertificates::Get().Stranger;
  EXPECT_THROW(http->Get(SecureUrl("https", "/hello")), Exception);
  // Without verification (the default) the same server is reached.
  TOwned<TvrnIdHTTP> lax = NewClient();
  EXPECT_EQ(lax->Get(SecureUrl("https", "/hello")), "hello");
}

TEST_F(HTTPClientWrapperPeers, TheLogStartsAfreshAfterBeingTurnedOff) {
  const std::string folder = NewTempFolder();
  TOwned<TvrnIdHTTP> http = NewClient();
  http->LogOptions()->FileName = folder + "first.log";
  http->SetLog(true);
  EXPECT_EQ(http->Get(PlainUrl("/hello")), "hello");
  ASSERT_NE(http->LogIntercept(), nullptr);
  http->SetLog(false);
  EXPECT_EQ(http->LogIntercept(), nullptr);
  EXPECT_EQ(http->Get(PlainUrl("/hello")), "hello");
  http->LogOptions()->FileName = folder + "second.log";
  http->SetLog(true);
  TStringStream body("second");
  EXPECT_EQ(http->Post(PlainUrl("/echo"), &body), "POST second");
  // The client is destroyed before the files are read, so anything written as its log closes is
  // included.
  http.reset();
  const std::string first = ReadTextFile(folder + "first.log"), second = ReadTextFile(folder + "second.log");
  EXPECT_NE(first.find("GET /hello HTTP/1.1"), std::string::npos) << first;
  // The POST was sent after the file name changed, so it may appear in the second log only.
  EXPECT_EQ(first.find("POST /echo"), std::string::npos) << first;
  EXPECT_NE(second.find("POST /echo HTTP/1."), std::string::npos) << second;
  EXPECT_NE(second.find("User-Agent: Mozilla/5.0 (vrnWebSockets 4.5.0)"), std::string::npos) << second;
}

TEST(HTTPClientWrapperTokens, ARenewedTokenReplacesTheAuthorizationLine) {
  TRecordingServer server;
  // Declared before the client and so destroyed after it: the client holds a plain pointer to the
  // source.
  TFakeTokenSource jwt(TFakeTokenSource::tmAnswer, 0);
  TOwned<TvrnIdHTTP> http = NewClient();
  http->Authentication()->Token()->JWT = &jwt;
  // A line the application put there is replaced as well.
  http->Request()->CustomHeaders()->AddValue("Authorization", "Bearer stale");
  EXPECT_EQ(http->Get(server.Url), "ok");
  // RefreshTokenAfter 0: due again at the next request.
  EXPECT_EQ(http->Get(server.Url), "ok");
  EXPECT_EQ(http->Get(server.Url), "ok");
  // One entry per request with a single token in each shows that neither the stale line nor the
  // previous token was sent along.
  EXPECT_EQ(server.Seen(), (std::vector<std::string>{"\"Bearer token-1\"", "\"Bearer token-2\"", "\"Bearer token-3\""}));
  EXPECT_EQ(jwt.Starts.load(), 3);
  {
    std::lock_guard<std::mutex> g(server.Lock);
    EXPECT_EQ(server.UserAgent, "Mozilla/5.0 (vrnWebSockets 4.5.0)");
  }
}

TEST(HTTPClientWrapperTokens, ATokenIsKeptUntilItIsDue) {
  TRecordingServer server;
  // An interval far longer than the test, so the second request reuses token-1 and Starts stays at
  // 1.
  TFakeTokenSource jwt(TFakeTokenSource::tmAnswer, 3600);
  TOwned<TvrnIdHTTP> http = NewClient();
  http->Authentication()->Token()->JWT = &jwt;
  EXPECT_EQ(http->Get(server.Url), "ok");
  EXPECT_EQ(http->Get(server.Url), "ok");
  EXPECT_EQ(jwt.Starts.load(), 1);
  EXPECT_EQ(server.Seen(), (std::vector<std::string>{"\"Bearer token-1\"", "\"Bearer token-1\""}));
  // The bare token, without the "Bearer" type that goes before it on the wire.
  EXPECT_EQ(http->AuthToken(), "token-1");
}

TEST(HTTPClientWrapperTokens, ATokenFromAnotherThreadIsWaitedFor) {
  TRecordingServer server;
  TFakeTokenSource oauth(TFakeTokenSource::tmAnswerLater);
  TOwned<TvrnIdHTTP> http = NewClient();
  http->Authentication()->Token()->OAuth = &oauth;
  EXPECT_EQ(http->Get(server.Url), "ok");
  // Had the request not waited for the thread, the entry would be an empty string.
  EXPECT_EQ(server.Seen(), std::vector<std::string>{"\"Bearer token-1\""});
  // The source's thread is done with the client before the client goes.
  oauth.Join();
}

TEST(HTTPClientWrapperTokens, ErrorsFailTheRequestAndSilenceSendsItBare) {
  TRecordingServer server;
  TFakeTokenSource failing(TFakeTokenSource::tmError);
  TOwned<TvrnIdHTTP> http = NewClient();
  http->Authentication()->Token()->OAuth = &failing;
  // Stays empty if Get does not throw, which makes the comparison below fail.
  std::string message;
  try {
    http->Get(server.Url);
  } catch (const Exception& e) {
    message = e.Message();
  }
  EXPECT_EQ(message, "Error invalid_grant. bad credentials");
  // The error stops the request before it is sent, so the server has recorded nothing.
  EXPECT_TRUE(server.Seen().empty());

  TFakeTokenSource silent(TFakeTokenSource::tmSilent);
  TOwned<TvrnIdHTTP> waiting = NewClient();
  waiting->Authentication()->Token()->OAuth = &silent;
  // Replaces the default of 60000 to keep the wait for the silent source short.
  waiting->Authentication()->Token()->ReadTimeout = 50;
  EXPECT_EQ(waiting->Get(server.Url), "ok");
  // One empty entry means one request arrived without an Authorization line; an empty vector would
  // mean that none arrived.
  EXPECT_EQ(server.Seen(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace vrn::test
