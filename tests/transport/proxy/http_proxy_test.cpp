// The HTTP CONNECT proxy against scripted proxies on loopback: the request lines, the tunnel
// after a 200, the 407 retry with Basic credentials on the same connection or after a reconnect,
// and every refusal, empty, garbled or missing answer with its exception.
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "transport/proxy/http_proxy.h"
#include "transport/io/intercept.h"
#include "transport/proxy_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string Connect443 = "CONNECT target.test:443 HTTP/1.0\r\n\r\n";
// base64 of "user:pass"
const std::string Authorized443 = "CONNECT target.test:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
const std::string Challenge = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n";
const std::string Established = "HTTP/1.1 200 Connection established\r\n\r\n";

// A 200 whose header block goes on past what an HTTP server accepts in a request head.
std::string EndlessHeaders() {
  std::string answer = "HTTP/1.1 200 OK\r\n";
  for (Integer i = 0; i <= IdHTTPProxyMaxHeaderLines; ++i) answer += "X-Filler: " + std::to_string(i) + "\r\n";
  return answer;
}

struct HttpProxyTest : ProxyClientTest<TIdConnectThroughHttpProxy> {
  void SetUp() override {
    ProxyClientTest::SetUp();
    Proxy->SetEnabled(true);
  }
};

TEST_F(HttpProxyTest, TunnelsOpenOnTwoHundredAndAfterAChallenge) {
  struct Case {
    const char* Name;
    std::string Host;
    std::string User;
    int Connections;
    std::vector<std::string> Requests;  // the heads the proxy expects, in order
    std::vector<std::string> Answers;   // sent after each head; the last one with the greeting
  } cases[] = {
      {"200 without headers", "target.test", "", 1, {Connect443}, {Established}},
      {"IPv6 literal in brackets", "::1", "", 1, {"CONNECT [::1]:443 HTTP/1.0\r\n\r\n"}, {"HTTP/1.0 200 OK\r\n\r\n"}},
      {"407 with a body, then credentials on the same connection", "target.test", "user", 1,
       {Connect443, Authorized443}, {Challenge + "Content-Length: 10\r\n\r\n0123456789", Established}},
      {"407 that closes: reconnect, then credentials", "target.test", "user", 2, {Connect443, Authorized443},
       {Challenge + "Proxy-Connection: Close\r\nContent-Length: 0\r\n\r\n", Established}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> heads;
    TScriptedProxy proxy(
        [&](TIdIOHandlerStack* h, int AIndex) {
          const size_t last = c.Answers.size() - 1;
          for (size_t i = c.Connections == 1 ? 0 : static_cast<size_t>(AIndex); i <= last; ++i) {
            heads.push_back(ReadHead(h));
            h->Write(c.Answers[i]);
            if (i == last) {
              h->Write(Hello);
              PlayTarget(h);
            }
            if (c.Connections > 1) break;  // one answer per connection, then it closes
          }
        },
        c.Connections);
    Proxy->SetPort(proxy.Port());
    Proxy->SetUsername(c.User);
    Proxy->SetPassword(c.User.empty() ? "" : "pass");
    Client->Connect(c.Host, 443);
    ExpectTunnel();
    proxy.Join();
    Client->Disconnect();
    EXPECT_EQ(proxy.Failure, "");
    EXPECT_EQ(heads, c.Requests);
  }
}

// Nothing but a 200 opens a tunnel; the client is left disconnected after each failure.
TEST_F(HttpProxyTest, RefusalsAndBrokenAnswersRaise) {
  struct Case {
    const char* Name;
    std::string User;
    std::vector<std::string> Answers;  // one per request head; then the proxy waits for the close
    std::string Class, Message;
  } cases[] = {
      {"407 without credentials", "", {Challenge + "\r\n"}, "EIdHttpProxyError", "407 Proxy Authentication Required"},
      {"407 after the credentials",
       "user",
       {Challenge + "\r\n", Challenge + "\r\n"},
       "EIdHttpProxyError",
       "407 Proxy Authentication Required"},
      {"201 is no tunnel", "", {"HTTP/1.1 201 Created\r\n\r\n"}, "EIdHttpProxyError", "201 Created"},
      {"403 with a body",
       "",
       {"HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<html>no</html>"},
       "EIdHttpProxyError",
       "403 Forbidden"},
      {"empty status line", "", {"\r\n"}, "EIdHttpProxyError", "The HTTP proxy sent an empty status line."},
      {"another protocol",
       "",
       {"SSH-2.0-OpenSSH_9.6\r\n"},
       "EIdHttpProxyError",
       "The HTTP proxy sent an invalid status line: SSH-2.0-OpenSSH_9.6"},
      {"no code",
       "",
       {"HTTP/1.1 OK\r\n\r\n"},
       "EIdHttpProxyError",
       "The HTTP proxy sent an invalid status line: HTTP/1.1 OK"},
      {"a code that is no decimal number",
       "",
       {"HTTP/1.1 $C8 OK\r\n\r\n"},
       "EIdHttpProxyError",
       "The HTTP proxy sent an invalid status line: HTTP/1.1 $C8 OK"},
      // Only Content-Length bodies are skipped: the chunked body's first line is read as the
      // answer to the authenticated request.
      {"407 with a chunked body",
       "user",
       {Challenge + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
       "EIdHttpProxyError",
       "The HTTP proxy sent an invalid status line: 5"},
      {"silent proxy", "", {""}, "EIdReadTimeout", "Read timed out."},
      {"silence inside the headers", "", {"HTTP/1.1 200 OK\r\nVia: 1.1 p\r\n"}, "EIdReadTimeout", "Read timed out."},
      {"closed without an answer", "", {}, "EIdConnClosedGracefully", "Connection Closed Gracefully."},
      {"header lines without end",
       "",
       {EndlessHeaders()},
       "EIdMaxCaptureLineExceeded",
       "Maximum number of line allowed exceeded"},
  };
  Client->SetReadTimeout(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
      ReadHead(h);
      for (size_t i = 0; i < c.Answers.size(); ++i) {
        if (i > 0) ReadHead(h);
        h->Write(c.Answers[i]);
      }
      if (!c.Answers.empty()) WaitForClose(h);
    });
    Proxy->SetPort(proxy.Port());
    Proxy->SetUsername(c.User);
    Proxy->SetPassword(c.User.empty() ? "" : "pass");
    try {
      Client->Connect("target.test", 443);
      ADD_FAILURE() << "the tunnel was taken as open";
    } catch (const Exception& e) {
      EXPECT_EQ(e.ClassName(), c.Class);
      EXPECT_EQ(e.Message(), c.Message);
    }
    EXPECT_FALSE(Client->Connected());
    proxy.Join();
    EXPECT_EQ(proxy.Failure, "");
  }
}

// The status line alone: its code and text, or the error that says it is no HTTP answer.
TEST(HttpProxyStatusLine, CodeAndTextOrTheError) {
  struct {
    const char* Line;
    Integer Code;
    const char* Text;
    const char* Error;
  } cases[] = {
      {"HTTP/1.1 200 Connection established", 200, "200 Connection established", nullptr},
      {"HTTP/1.0 407 Proxy Authentication Required", 407, "407 Proxy Authentication Required", nullptr},
      {"HTTP/1.1   200", 200, "200", nullptr},
      {"HTTP/1.1 204 ", 204, "204 ", nullptr},
      {"", 0, nullptr, "The HTTP proxy sent an empty status line."},
      {"HTTP/1.1", 0, nullptr, "The HTTP proxy sent an invalid status line: HTTP/1.1"},
      {"HTTP/1.1 OK", 0, nullptr, "The HTTP proxy sent an invalid status line: HTTP/1.1 OK"},
      {"HTTP/1.1 -200 OK", 0, nullptr, "The HTTP proxy sent an invalid status line: HTTP/1.1 -200 OK"},
      {"HTTP/1.1 $C8 OK", 0, nullptr, "The HTTP proxy sent an invalid status line: HTTP/1.1 $C8 OK"},
      {"HTTP/1.1 99999999999 Big", 0, nullptr, "The HTTP proxy sent an invalid status line: HTTP/1.1 99999999999 Big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    if (c.Error) {
      EXPECT_RAISES(ParseHttpProxyStatusLine(c.Line), EIdHttpProxyError, c.Error);
      continue;
    }
    TIdHttpProxyStatus status = ParseHttpProxyStatusLine(c.Line);
    EXPECT_EQ(status.Code, c.Code);
    EXPECT_EQ(status.Text, c.Text);
  }
}

TEST_F(HttpProxyTest, CredentialsNeverPassTheIntercepts) {
  TOwned<TIdConnectionIntercept> log(Make<TIdConnectionIntercept>(nullptr));
  std::string seen;
  log->OnSend = [&](TIdConnectionIntercept*, TIdBytes& ABuffer) { seen += std::string(ABuffer.begin(), ABuffer.end()); };
  IO->SetIntercept(log.get());
  std::string second;
  TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
    ReadHead(h);
    h->Write(Challenge + "\r\n");
    second = ReadHead(h);
    h->Write(Established);
    h->Write(Hello);
    PlayTarget(h);
  });
  Proxy->SetPort(proxy.Port());
  Proxy->SetUsername("user");
  Proxy->SetPassword("pass");
  Client->Connect("target.test", 443);
  ExpectTunnel();
  proxy.Join();
  EXPECT_EQ(second, Authorized443);
  EXPECT_EQ(seen, Connect443 + "ping\r\n");  // the first CONNECT and the tunnel, not the credentials
  EXPECT_EQ(IO->Intercept(), log.get());
  Client->Disconnect();
}

TEST_F(HttpProxyTest, SettingsAndCopies) {
  TOwned<TIdConnectThroughHttpProxy> loose(Make<TIdConnectThroughHttpProxy>(nullptr));
  EXPECT_FALSE(loose->Enabled());
  EXPECT_EQ(loose->Port(), 0);
  loose->SetEnabled(true);
  loose->SetHost("proxy.test");
  loose->SetPort(3128);
  loose->SetUsername("u");
  loose->SetPassword("p");

  // A handler given an owner-less proxy keeps a copy of the same class.
  TOwned<TIdIOHandlerStack> handler(Make<TIdIOHandlerStack>(nullptr));
  handler->SetTransparentProxy(loose.get());
  TIdCustomTransparentProxy* copy = handler->TransparentProxy();
  EXPECT_NE(copy, loose.get());
  EXPECT_EQ(copy->ClassName(), "TIdConnectThroughHttpProxy");
  EXPECT_TRUE(copy->Enabled());
  EXPECT_EQ(copy->Host(), "proxy.test");
  EXPECT_EQ(copy->Port(), 3128);
  EXPECT_EQ(copy->Password(), "p");

  // From another kind of proxy only the common fields come over.
  TOwned<TIdSocksInfo> socks(Make<TIdSocksInfo>(nullptr));
  socks->SetVersion(svSocks5);
  TOwned<TIdConnectThroughHttpProxy> other(Make<TIdConnectThroughHttpProxy>(nullptr));
  other->Assign(socks.get());
  EXPECT_FALSE(other->Enabled());
  EXPECT_EQ(other->Port(), 1080);
}

}  // namespace
