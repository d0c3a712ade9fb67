// Redirects, authentication rounds and proxies of the HTTP client against scripted loopback
// peers: the method rules of each redirect code, the redirect limit, credentials that must not
// follow a redirect to another origin, the retry bound of a server that keeps refusing, and the
// CONNECT tunnel whose refusal ends the request.
#include <gtest/gtest.h>

#include "http/auth_digest.h"
#include "http/http_client.h"
#include "http_client_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The read timeout turns a reply that never comes into a failed test after five seconds, where a
// missing timeout could block the run.
TOwned<TIdHTTP> NewClient() {
  TOwned<TIdHTTP> http = MakeOwned<TIdHTTP>(nullptr);
  http->SetReadTimeout(5000);
  return http;
}

}  // namespace

TEST(HttpClientRedirectTest, EachCodeKeepsOrChangesTheMethodAsSpecified) {
  struct Case {
    int Code;
    bool Treat302Like303;
    const char* Method;  // of the followed request
    bool Body;
  } cases[] = {
      {301, false, "POST", true}, {302, false, "POST", true}, {302, true, "GET", false},
      {303, false, "GET", false}, {307, false, "POST", true}, {308, false, "POST", true},
  };
  // Each case gets its own server and client, so the recorded requests start at index 0: seen[0]
  // is the POST to /from and seen[1] is the request that followed the redirect.
  for (const Case& c : cases) {
    TScriptedServer server([&](const TSeenRequest& r) {
      // The blanks around the path make it match the whole request target, so the followed request
      // to /to falls through to the 200.
      if (r.Line().find(" /from ") != std::string::npos)
        return TScriptedReply{HttpReply("HTTP/1.1 " + std::to_string(c.Code) + " Moved", {"Location: /to"}, "moved")};
      return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {}, "landed")};
    });
    auto http = NewClient();
    http->HandleRedirects = true;
    if (c.Treat302Like303) http->HTTPOptions.Include(hoTreat302Like303);
    TStringStream source("payload");
    EXPECT_EQ(http->Post(server.Url("/from"), &source), "landed") << c.Code;
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u) << c.Code;
    // A POST goes out as HTTP/1.0 by default, and the followed request keeps that version, even
    // where 303 or hoTreat302Like303 has made it a GET.
    EXPECT_EQ(seen[1].Line(), std::string(c.Method) + " /to HTTP/1.0") << c.Code;
    // The body must arrive complete the second time, although the first request has already read
    // the source stream to its end.
    EXPECT_EQ(seen[1].Body, c.Body ? "payload" : "") << c.Code;
    EXPECT_EQ(http->RedirectCount(), 1);
  }
}

TEST(HttpClientRedirectTest, NotFollowedRedirectsAndTheLimit) {
  TScriptedServer server([](const TSeenRequest& r) {
    // Skips the five characters of "GET /"; atoi then stops at the blank after the number. "GET /3
    // HTTP/1.1" gives 3, and the reply points to /4, so the chain has no end of its own.
    int n = std::atoi(r.Line().c_str() + 5);  // "GET /<n> ..."
    return TScriptedReply{HttpReply("HTTP/1.1 302 Found", {"Location: /" + std::to_string(n + 1)}, "x")};
  });
  auto http = NewClient();
  try {
    http->Get(server.Url("/0"));
    FAIL();
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 302);
    // Unless redirects are handled, a 302 is raised like an error reply, with the status line as
    // the message.
    EXPECT_EQ(e.Message(), "HTTP/1.1 302 Found");
  }
  http->HandleRedirects = true;
  http->RedirectMaximum = 15;
  http->Get(server.Url("/0"));
  // Reaching the limit raises nothing: the last redirect reply is handed to the caller as it is.
  // The requests run from /0 to /14, fifteen in number, and the reply to /14 names /15. The one
  // extra request in the count below is the Get that raised above.
  EXPECT_EQ(http->ResponseCode(), 302);
  EXPECT_EQ(http->Response()->Location, "/15");
  EXPECT_EQ(server.Requests().size(), 1u + 15u);  // 14 followed, the 15th reply returned

  // A handler that takes the redirect without HandleRedirects only suppresses the error.
  auto other = NewClient();
  other->OnRedirect = [](TObject*, std::string& ADest, Integer&, bool& AHandled, std::string&) {
    ADest = "/changed";
    AHandled = true;
  };
  // No second request is made to /changed. The call returns with the 302, and Location shows the
  // address as the handler altered it.
  other->Get(server.Url("/0"));
  EXPECT_EQ(other->ResponseCode(), 302);
  EXPECT_EQ(other->Response()->Location, "/changed");
}

TEST(HttpClientRedirectTest, CredentialsStayWithTheirOrigin) {
  // Declared before origin, whose handler refers to it. Locals are destroyed in reverse order, so
  // target outlives the server that uses it.
  TScriptedServer target([](const TSeenRequest&) { return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {}, "t")}; });
  TScriptedServer origin([&](const TSeenRequest& r) {
    if (r.Line().find(" /same ") != std::string::npos)
      return TScriptedReply{HttpReply("HTTP/1.1 302 Found", {"Location: /after"}, "")};
    if (r.Line().find(" /away ") != std::string::npos)
      return TScriptedReply{HttpReply("HTTP/1.1 302 Found", {"Location: " + target.Url("/landed")}, "")};
    return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {}, "o")};
  });
  struct Case {
    const char* Name;
    // Puts credentials on the client in one of two ways: through the user name and password, or as
    // a ready header line. The rule about origins must hold for both, though the client builds
    // only the first header itself.
    std::function<void(TIdHTTP*)> SetUp;
    const char* Sent;
  } cases[] = {
      {"basic",
       [](TIdHTTP* h) {
         h->Request()->BasicAuthentication = true;
         h->Request()->Username = "user";
         h->Request()->Password = "pass";
       },
       "Basic dXNlcjpwYXNz"},
      {"custom line", [](TIdHTTP* h) { h->Request()->CustomHeaders()->AddValue("Authorization", "Bearer token"); },
       "Bearer token"},
  };
  for (const Case& c : cases) {
    auto http = NewClient();
    http->HandleRedirects = true;
    c.SetUp(http.get());
    // Both servers serve all cases, so counts are taken as differences. The first case goes from 0
    // to 2 with /same and then to 3 with /away; the second starts at 3 and expects 5.
    size_t before = origin.Requests().size();
    http->Get(origin.Url("/same"));
    auto seen = origin.Requests();
    ASSERT_EQ(seen.size(), before + 2) << c.Name;
    // The last request is the one to /after on the same host and port, and there the credentials
    // must still be present.
    EXPECT_EQ(seen.back().Header("Authorization"), c.Sent) << c.Name;

    size_t landedBefore = target.Requests().size();
    http->Get(origin.Url("/away"));  // another port: another origin
    auto landed = target.Requests();
    ASSERT_EQ(landed.size(), landedBefore + 1) << c.Name;
    EXPECT_FALSE(landed.back().HasHeader("Authorization")) << c.Name << ": " << landed.back().Head;
    // Leaving the header out of one request is not enough: the authentication object must be gone
    // as well, or later requests could send the credentials again.
    EXPECT_EQ(http->Request()->Authentication(), nullptr);
  }
}

TEST(HttpClientAuthTest, BasicRetriesAreBoundedByMaxAuthRetries) {
  TScriptedServer server([](const TSeenRequest&) {
    return TScriptedReply{HttpReply("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, "no")};
  });
  auto http = NewClient();
  http->HTTPOptions.Include(hoInProcessAuth);
  http->Request()->Username = "user";
  http->Request()->Password = "wrong";
  try {
    http->Get(server.Url("/"));
    FAIL();
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 401);
    EXPECT_EQ(e.ErrorMessage, "no");
  }
  auto seen = server.Requests();
  // One request without credentials, then three attempts with them. The server never relents, so
  // only the client's own bound ends the exchange, and the last 401 is raised with its body.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].Header("Authorization"), "Basic dXNlcjp3cm9uZw==");
}

// Without hoInProcessAuth a 401 counts as a normal result: no exception, no second request, and
// the body is returned. The authentication object is still created from the challenge, so that the
// program can fill it in and repeat the request itself.
TEST(HttpClientAuthTest, WithoutInProcessAuthThe401BodyReachesTheCaller) {
  TScriptedServer server([](const TSeenRequest&) {
    return TScriptedReply{HttpReply("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, "denied")};
  });
  auto http = NewClient();
  http->Request()->Username = "u";
  EXPECT_EQ(http->Get(server.Url("/")), "denied");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(http->Request()->Authentication(), nullptr);
}

TEST(HttpClientAuthTest, TheProgramIsAskedForMissingCredentials) {
  TScriptedServer server([](const TSeenRequest& r) {
    if (r.Header("Authorization") == "Basic YXNrZWQ6c2VjcmV0")
      return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {}, "in")};
    return TScriptedReply{HttpReply("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, "")};
  });
  auto http = NewClient();
  http->HTTPOptions.Include(hoInProcessAuth);
  int asked = 0;
  // Called because the request has no user name or password when the 401 arrives. Setting AHandled
  // makes the client try again with what the handler supplied.
  http->OnAuthorization = [&](TObject*, TIdAuthentication* AAuth, bool& AHandled) {
    ++asked;
    AAuth->SetUsername("asked");
    AAuth->SetPassword("secret");
    AHandled = true;
  };
  EXPECT_EQ(http->Get(server.Url("/")), "in");
  EXPECT_EQ(asked, 1);
  // The credentials are also stored in the request itself, not just in the authentication object
  // that the handler was given.
  EXPECT_EQ(http->Request()->Username, "asked");
}

TEST(HttpClientProxyTest, PlainProxyGetsTheAbsoluteURL) {
  TScriptedServer proxy([](const TSeenRequest&) { return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {}, "via proxy")}; });
  auto http = NewClient();
  http->ProxyParams()->SetProxyServer("127.0.0.1");
  http->ProxyParams()->SetProxyPort(proxy.Port);
  // Makes the client send the proxy credentials at once, without waiting for a 407. That is why
  // one request is enough here.
  http->ProxyParams()->BasicAuthentication = true;
  http->ProxyParams()->ProxyUsername = "pu";
  http->ProxyParams()->ProxyPassword = "pp";
  // Names under .invalid never resolve, so the request can succeed only if the client leaves the
  // lookup to the proxy.
  EXPECT_EQ(http->Get("http://u:p@example.invalid:8080/a?b=c"), "via proxy");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Credentials in the URL never reach the proxy's request line.
  EXPECT_EQ(seen[0].Line(), "GET http://example.invalid:8080/a?b=c HTTP/1.1");
  // Host names the server in the URL with its port, not the proxy to which the connection goes.
  EXPECT_EQ(seen[0].Header("Host"), "example.invalid:8080");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");
}

TEST(HttpClientProxyTest, ConnectTunnelCarriesTheRequestToTheServer) {
  TScriptedServer server([](const TSeenRequest&) { return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {}, "tunnelled")}; });
  TScriptedServer proxy([&](const TSeenRequest& r) {
    if (r.Line() == "CONNECT 127.0.0.1:" + std::to_string(server.Port) + " HTTP/1.1")
      return TScriptedReply{"HTTP/1.1 200 Connection established\r\n\r\n", false, server.Port};
    return TScriptedReply{HttpReply("HTTP/1.1 400 Bad Request", {}, ""), true};
  });
  auto http = NewClient();
  http->HTTPOptions.Include(hoNonSSLProxyUseConnectVerb);
  http->ProxyParams()->SetProxyServer("127.0.0.1");
  http->ProxyParams()->SetProxyPort(proxy.Port);
  EXPECT_EQ(http->Get(server.Url("/in")), "tunnelled");
  auto connect = proxy.Requests();
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0].Header("Proxy-Connection"), "keep-alive");
  EXPECT_EQ(connect[0].Header("Pragma"), "no-cache");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Inside the tunnel the request line still carries the absolute URL, as it would for a plain
  // proxy, and not just the path.
  EXPECT_EQ(seen[0].Line(), "GET http://127.0.0.1:" + std::to_string(server.Port) + "/in HTTP/1.1");
}

TEST(HttpClientProxyTest, ARefusedTunnelEndsTheRequestWithNothingSentInClear) {
  // The refusal must raise in both modes. hoNoProtocolErrorException normally lets error replies
  // through as results, but here a quiet return would pass off the proxy's page as the server's
  // answer.
  for (bool suppressErrors : {false, true}) {
    TScriptedServer proxy([](const TSeenRequest&) {
      return TScriptedReply{HttpReply("HTTP/1.1 403 Forbidden", {}, "no tunnels")};
    });
    auto http = NewClient();
    http->HTTPOptions.Include(hoNonSSLProxyUseConnectVerb);
    if (suppressErrors) http->HTTPOptions.Include(hoNoProtocolErrorException);
    http->ProxyParams()->SetProxyServer("127.0.0.1");
    http->ProxyParams()->SetProxyPort(proxy.Port);
    http->Request()->BasicAuthentication = true;
    http->Request()->Username = "secret-user";
    try {
      http->Get("http://127.0.0.1:9/private");
      FAIL() << suppressErrors;
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ErrorCode, 403);
    }
    auto seen = proxy.Requests();
    // A single recorded request means that the GET was not sent after the refusal. The CONNECT
    // itself must not carry the server's credentials either, because it travels to the proxy
    // unprotected.
    ASSERT_EQ(seen.size(), 1u) << suppressErrors;
    EXPECT_EQ(seen[0].Line(), "CONNECT 127.0.0.1:9 HTTP/1.1");
    EXPECT_FALSE(seen[0].HasHeader("Authorization"));
    EXPECT_FALSE(http->Connected());
  }
}

TEST(HttpClientProxyTest, ProxyAuthenticationAnswersA407) {
  TScriptedServer proxy([](const TSeenRequest& r) {
    if (r.Header("Proxy-Authorization") == "Basic cHU6cHA=")
      return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {}, "allowed")};
    return TScriptedReply{HttpReply("HTTP/1.1 407 Proxy Authentication Required",
                                    {"Proxy-Authenticate: Basic realm=\"proxy\""}, "")};
  });
  auto http = NewClient();
  http->HTTPOptions.Include(hoInProcessAuth);
  http->ProxyParams()->SetProxyServer("127.0.0.1");
  http->ProxyParams()->SetProxyPort(proxy.Port);
  // Here BasicAuthentication stays unset, so the first request goes out without credentials. The
  // 407 brings the challenge, and the second request answers it.
  http->ProxyParams()->ProxyUsername = "pu";
  http->ProxyParams()->ProxyPassword = "pp";
  EXPECT_EQ(http->Get("http://example.invalid/x"), "allowed");
  EXPECT_EQ(proxy.Requests().size(), 2u);
}
