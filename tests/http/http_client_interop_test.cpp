// The HTTP client against a real server, Python's http.server (tests/peers/http_peer.py):
// keep-alive, chunked and close-delimited bodies, every redirect code, cookies kept across
// requests, Basic and Digest, and the same through a CONNECT proxy written in the test.
#include <gtest/gtest.h>

#include "common/peer_process.h"
#include "http/http_client.h"
#include "http_client_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The suite shares one server process, while gtest builds a new fixture object, and so a new
// client, for each test. Cookies, credentials and connections therefore start out empty in every
// test, but whatever the peer itself remembers does not.
class HttpClientInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peer = new TPeerProcess(PythonPeer("http_peer.py"));
    Port = Peer->Port();
  }
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
  }
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so a peer without a port shows
    // up here with its own output and not as a connection error later.
    ASSERT_GT(Port, 0) << (Peer ? Peer->Output() : "");
    Http = MakeOwned<TIdHTTP>(nullptr);
    Http->SetReadTimeout(10000);
  }
  static std::string Url(const std::string& APath) { return "http://127.0.0.1:" + std::to_string(Port) + APath; }

  static inline TPeerProcess* Peer = nullptr;
  static inline int Port = 0;
  TOwned<TIdHTTP> Http;
};

}  // namespace

TEST_F(HttpClientInteropTest, BodiesByLengthChunksAndClose) {
  EXPECT_EQ(Http->Get(Url("/hello")), "hello");
  EXPECT_EQ(Http->Get(Url("/chunked")), "chunked body");
  EXPECT_EQ(Http->Response()->RawHeaders()->GetValue("X-Trailer"), "done");
  EXPECT_TRUE(Http->Connected());  // kept alive across both
  EXPECT_EQ(Http->Get(Url("/close")), "closed body");
  EXPECT_FALSE(Http->Connected());
  Http->Head(Url("/hello"));
  EXPECT_EQ(Http->Response()->ContentLength(), 5);
  EXPECT_EQ(Http->Get(Url("/hello")), "hello");  // the HEAD left nothing unread
}

TEST_F(HttpClientInteropTest, VerbsCarryTheirBodies) {
  TStringStream body("data");
  EXPECT_EQ(Http->Post(Url("/echo"), &body), "POST data");
  // The same stream goes out three times, and each reply must show the whole "data" again, so a
  // request may not depend on where the previous one left the stream.
  EXPECT_EQ(Http->Put(Url("/echo"), &body), "PUT data");
  EXPECT_EQ(Http->Patch(Url("/echo"), &body), "PATCH data");
  // The echo puts a space between the verb and the body, so a request without a body leaves that
  // space at the end.
  EXPECT_EQ(Http->Delete(Url("/echo")), "DELETE ");
  TStringList form;
  form.Add("k=v w");
  EXPECT_EQ(Http->Post(Url("/echo"), &form), "POST k=v+w");
}

TEST_F(HttpClientInteropTest, RedirectsByCode) {
  Http->HandleRedirects = true;
  struct Case {
    int Code;
    const char* Reply;
  } cases[] = {{301, "POST data"}, {302, "POST data"}, {303, "GET "}, {307, "POST data"}, {308, "POST data"}};
  for (const Case& c : cases) {
    TStringStream body("data");
    // The target keeps "/echo" as a parameter, and the echoed verb and body tell what the second
    // request was. Only 303 turns the POST into a GET and drops the body.
    EXPECT_EQ(Http->Post(Url("/redirect/" + std::to_string(c.Code) + "?to=/echo"), &body), c.Reply) << c.Code;
  }
  // The inner "?" and "=" are percent-encoded so that they stay part of the outer parameter: 302
  // leads to /redirect/301?to=/hello, and that leads to /hello. The count of 2 leaves out the
  // redirects of the loop above, because it starts again with each request.
  EXPECT_EQ(Http->Get(Url("/redirect/302?to=/redirect/301%3Fto%3D/hello")), "hello");
  EXPECT_EQ(Http->RedirectCount(), 2);
}

TEST_F(HttpClientInteropTest, CookiesAreKeptAcrossRequests) {
  Http->Get(Url("/cookie/set"));
  EXPECT_EQ(Http->Get(Url("/cookie/show")), "b=2; a=1");  // the longer path first
  EXPECT_EQ(Http->Get(Url("/echo")), "GET ");
  EXPECT_EQ(Http->CookieManager()->CookieCollection()->Count(), 2);
  Http->AllowCookies = false;
  EXPECT_EQ(Http->Get(Url("/cookie/show")), "");
}

TEST_F(HttpClientInteropTest, BasicAuthentication) {
  Http->HTTPOptions.Include(hoInProcessAuth);
  try {
    Http->Get(Url("/basic"));
    FAIL();
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 401);  // no credentials and nobody to ask
  }
  Http->Request()->Username = "user";
  Http->Request()->Password = "pass";
  EXPECT_EQ(Http->Get(Url("/basic")), "basic ok");
  Http->Request()->Password = "wrong";
  // Drops the authentication object left by the successful round, so that the next request has to
  // start over with the changed password.
  Http->Request()->SetAuthentication(nullptr);
  EXPECT_THROW(Http->Get(Url("/basic")), EIdHTTPProtocolException);
}

TEST_F(HttpClientInteropTest, DigestAuthentication) {
  Http->HTTPOptions.Include(hoInProcessAuth);
  Http->Request()->Username = "Mufasa";
  Http->Request()->Password = "Circle Of Life";
  EXPECT_EQ(Http->Get(Url("/digest")), "digest ok GET ");
  // The server offers auth and auth-int; the answer is auth, so a body does not break it.
  TStringStream body("with body");
  // Without this option a POST goes out as HTTP/1.0; with it the digest round runs under HTTP/1.1.
  Http->HTTPOptions.Include(hoKeepOrigProtocol);
  EXPECT_EQ(Http->Post(Url("/digest"), &body), "digest ok POST with body");
}

TEST_F(HttpClientInteropTest, ThroughAConnectProxy) {
  // Port is a static member, so the lambda needs no capture. In the reply it names the port to
  // which the proxy joins the connection after its 200.
  TScriptedServer proxy([](const TSeenRequest& r) {
    if (r.Line() == "CONNECT 127.0.0.1:" + std::to_string(Port) + " HTTP/1.1")
      return TScriptedReply{"HTTP/1.1 200 Connection established\r\n\r\n", false, Port};
    return TScriptedReply{HttpReply("HTTP/1.1 403 Forbidden", {}, ""), true};
  });
  // A plain http URL would otherwise be sent to the proxy as an ordinary request with an absolute
  // URL.
  Http->HTTPOptions += {hoNonSSLProxyUseConnectVerb, hoInProcessAuth};
  Http->ProxyParams()->SetProxyServer("127.0.0.1");
  Http->ProxyParams()->SetProxyPort(proxy.Port);
  Http->Request()->Username = "Mufasa";
  Http->Request()->Password = "Circle Of Life";
  EXPECT_EQ(Http->Get(Url("/chunked")), "chunked body");
  EXPECT_EQ(Http->Get(Url("/digest")), "digest ok GET ");
  EXPECT_EQ(proxy.Requests().size(), 1u);  // one tunnel served both
}
