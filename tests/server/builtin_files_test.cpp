// The built-in files: the embedded resources, the registry's lists, and GET requests over
// loopback (a table of request lines with the reply each gets), with the placeholders of the
// page filled from the address the client reached, over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/peer_process.h"
#include "engine/ws_connection.h"
#include "server/builtin_files.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The whole reply to aRequest, read until the server closes (built-in files close after one
// reply); "" when the server closed without one.
std::string Fetch(Word aPort, const std::string& aPath, bool aIPv6 = false) {
  int fd = ::socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (aIPv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(aPort);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::string reply;
  const std::string request = "GET " + aPath + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (rc == 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const uint64_t start = GetTickCount64();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int left = 5000 - static_cast<int>(GetTickCount64() - start);
      if (left <= 0 || ::poll(&p, 1, left) <= 0) {
        reply += "<no close>";
        break;
      }
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::string Body(const std::string& aReply) {
  const size_t at = aReply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : aReply.substr(at + 4);
}

const std::string kLibrary = GetResourceText("VRN_JS_VRNWEBSOCKETS");
const std::string kFlash = GetResourceText("VRN_JS_VRNWEBSOCKETSFLASH");
const std::string kEventSource = GetResourceText("VRN_JS_VRNWEBSOCKETSEVENTSOURCE");

TEST(BuiltInFiles, ResourcesAreEmbedded) {
  for (const char* name : {"VRN_JS_VRNWEBSOCKETS", "VRN_JS_VRNWEBSOCKETSFLASH", "VRN_JS_VRNWEBSOCKETSEVENTSOURCE",
                           "VRN_HTML_VRNWEBSOCKETS", "vrn_js_vrnwebsockets"})
    EXPECT_FALSE(GetResourceText(name).empty()) << name;
  EXPECT_NE(kLibrary.find("vrnWebSocket"), std::string::npos);
  EXPECT_NE(kLibrary.find("/vrn/auth/url/"), std::string::npos);
  EXPECT_NE(kLibrary.find("/vrn/xhr/"), std::string::npos);
  EXPECT_EQ(GetResourceText(""), "");
  try {
    GetResourceText("VRN_NONE");
    ADD_FAILURE();
  } catch (const EResNotFound& e) {
    EXPECT_EQ(e.Message(), "Resource VRN_NONE not found");
  }
  TMemoryStream stream;
  EXPECT_FALSE(LoadResourceStream("VRN_WEBSOCKETMAIN_SWF", stream));
  EXPECT_FALSE(LoadResourceStream("", stream));
  ASSERT_TRUE(LoadResourceStream("VRN_HTML_VRNWEBSOCKETS", stream));
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(GetResourceText("VRN_HTML_VRNWEBSOCKETS").size()));
}

TEST(BuiltInFiles, ResponseMessageFollowsTheNamedOrder) {
  EXPECT_EQ(TvrnWSHTTPResponse::GetResponseMessage("vrnWebSocketsFlash.js,nothing.js,VRNWEBSOCKETS.JS"),
            kFlash + "\r\n" + kLibrary + "\r\n");
  EXPECT_EQ(TvrnWSHTTPResponse::GetResponseMessage("nothing.js"), "");
  EXPECT_EQ(TvrnWSHTTPResponse::GetResponseMessage(""), "");
}

TEST(BuiltInFiles, PlaceholdersIgnoreCase) {
  EXPECT_EQ(ReplaceBuiltInPlaceholders("http{%SSL%}://{%host%}:{%Port%}/ ws{%ssl%}://{%HOST%}", "[::1]", 81, true),
            "https://[::1]:81/ wss://[::1]");
  EXPECT_EQ(ReplaceBuiltInPlaceholders("{%ssl%}{%port%}", "h", 5, false), "5");
}

struct TFileCase {
  const char* Path;
  std::function<void(TvrnWebSocketServer&)> Setup;
  std::string Status;       // "" : closed without a reply
  std::string ContentType;  // checked when not empty
  std::string Body;         // checked when not empty
};

TEST(BuiltInFiles, ServedByRequestLine) {
  auto fallbacks = [](TvrnWebSocketServer& s) {
    s.FallBack()->Flash()->Enabled = true;
    s.FallBack()->ServerSentEvents()->Enabled = true;
  };
  auto html = [](TvrnWebSocketServer& s) { s.Options()->HTMLFiles = true; };
  const std::string js = "text/javascript; charset=utf-8";
  const TFileCase cases[] = {
      {"/vrnWebSockets.js", nullptr, "HTTP/1.1 200 OK", js, kLibrary + "\r\n"},
      {"/vrnWebSockets.js", fallbacks, "HTTP/1.1 200 OK", js,
       kEventSource + "\r\n" + kFlash + "\r\n" + kLibrary + "\r\n"},
      {"/js/vrnWebSockets.js", fallbacks, "HTTP/1.1 200 OK", js,
       kEventSource + "\r\n" + kFlash + "\r\n" + kLibrary + "\r\n"},
      {"/VRNWEBSOCKETS.JS", fallbacks, "HTTP/1.1 200 OK", js, kLibrary + "\r\n"},
      {"/vrnWebSocketsEventSource.js", nullptr, "HTTP/1.1 200 OK", js, kEventSource + "\r\n"},
      {"/missing.js", nullptr, "HTTP/1.1 404 Not Found", "", ""},
      {"/vrnWebSockets.js?x=1", nullptr, "", "", ""},
      {"/vrnWebSockets.js", [](TvrnWebSocketServer& s) { s.Options()->JavascriptFiles = false; }, "", "", ""},
      {"/favicon.ico", nullptr, "", "", ""},
      {"/WebSocketMain.swf", nullptr, "", "", ""},
      {"/vrnWebSockets.html", nullptr, "", "", ""},
      {"/vrnWebSockets.html", html, "HTTP/1.1 200 OK", "text/html", ""},
      {"/style.css", html, "HTTP/1.1 404 Not Found", "", ""},
  };
  for (const TFileCase& c : cases) {
    SCOPED_TRACE(c.Path);
    TServerFixture f;
    if (c.Setup) c.Setup(*f.Server);
    f.Start();
    const std::string reply = Fetch(f.Port, c.Path);
    if (c.Status.empty()) {
      EXPECT_EQ(reply, "");
      continue;
    }
    EXPECT_EQ(reply.compare(0, c.Status.size() + 2, c.Status + "\r\n"), 0) << reply.substr(0, 200);
    if (!c.ContentType.empty()) {
      EXPECT_NE(reply.find("\r\nServer: vrnWebSockets 4.5.0\r\n"), std::string::npos);
      EXPECT_NE(reply.find("\r\nContent-Type: " + c.ContentType + "\r\n"), std::string::npos);
    }
    // The reply's body ends with a line end of its own, then the server closes.
    if (!c.Body.empty()) {
      EXPECT_TRUE(Body(reply) == c.Body + "\r\n") << Body(reply).size() << " " << c.Body.size();
    }
    EXPECT_EQ(f.Events.Connects.load(), 0);
  }
}

// The page names the address the client reached: the host in brackets over IPv6, the schemes
// with "s" under TLS (the placeholder test above covers that value).
TEST(BuiltInFiles, PageNamesTheAddressReached) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TServerFixture f;
    f.Server->Options()->HTMLFiles = true;
    if (v6) {
      f.Server->Bindings()->Items(0)->SetIP("::1");
      f.Server->Bindings()->Items(0)->SetIPVersion(Id_IPv6);
    }
    f.Start();
    const std::string body = Body(Fetch(f.Port, "/vrnWebSockets.html", v6));
    // The transport writes IPv6 addresses in full.
    const std::string host = (v6 ? "[0:0:0:0:0:0:0:1]:" : "127.0.0.1:") + std::to_string(f.Port);
    EXPECT_NE(body.find("src=\"http://" + host + "/vrnWebSockets.js\""), std::string::npos) << body.substr(0, 600);
    EXPECT_NE(body.find("\"ws://" + host + "/\""), std::string::npos);
    EXPECT_EQ(body.find("{%"), std::string::npos);
  }
}

// Over HTTP/2 (curl with prior knowledge) a built-in file is answered on its stream; a name
// that is not built in goes to OnHTTP2Request instead of a 404.
TEST(BuiltInFiles, ServedOverHTTP2) {
  TServerFixture f;
  f.Server->HTTP2Options()->Enabled = true;
  f.Server->Options()->HTMLFiles = true;
  std::atomic<int> passedOn{0};
  f.Server->OnHTTP2Request = [&](TvrnWSConnection* c, TStringList*, const TIdBytes&, Integer s, Integer, TStream*) {
    ++passedOn;
    static_cast<TvrnWSConnection_Base_HTTP2*>(c)->DoSendHTTP2ResponseText("application", "text/plain", nullptr, s);
  };
  f.Start();
  const std::string body =
      (std::filesystem::temp_directory_path() / ("vrn_h2_file_" + std::to_string(f.Port))).string();
  auto get = [&](const std::string& aPath) {
    TPeerProcess curl({"curl", "-s", "--http2-prior-knowledge", "-o", body, "-w",
                       "%{http_code} %{http_version} %{content_type}",
                       "http://127.0.0.1:" + std::to_string(f.Port) + aPath});
    curl.Wait(30000);
    std::string out = curl.AllOutput(1000);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::ifstream in(body, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return std::make_pair(out, content.str());
  };
  auto [status, content] = get("/vrnWebSockets.js");
  EXPECT_EQ(status, "200 2 text/javascript; charset=utf-8");
  EXPECT_TRUE(content == kLibrary + "\r\n") << content.size();
  std::tie(status, content) = get("/vrnWebSockets.html");
  EXPECT_EQ(status, "200 2 text/html");
  EXPECT_NE(content.find("\"ws://127.0.0.1:" + std::to_string(f.Port) + "/\""), std::string::npos);
  EXPECT_EQ(passedOn.load(), 0);
  std::tie(status, content) = get("/missing.js");
  EXPECT_EQ(status, "200 2 text/plain");
  EXPECT_EQ(content, "application");
  EXPECT_EQ(passedOn.load(), 1);
  std::remove(body.c_str());
}

}  // namespace
