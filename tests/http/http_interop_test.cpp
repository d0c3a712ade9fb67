// The server against real clients: curl for the methods, bodies by length and by chunks,
// keep-alive, ranges, cookies, Basic and Digest authentication, sessions and large bodies both
// ways; ab for many concurrent connections. Loopback only; each run is bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "common/peer_process.h"
#include "http/http_server.h"
#include "http_server_fixture.h"
#include "transport/crypto/hash.h"
#include "transport/text/header_list.h"

namespace vrn {
namespace {

// Drives the HTTP server with outside programs run as child processes and compares what they print
// with fixed text. A test sets the server's options, calls Start, builds a command line from Curl
// and Url, and passes it to RunTool, which brings back the exit code and output as a TToolRun. On
// the server's side the fixture counts each request and hands it to Serve, which picks a canned
// reply by document path. Url is usable only after Start, because the port is not known before.
// The counters are atomic since the server's threads raise them while the test's thread reads
// them.
struct TToolRun {
  int Exit;
  std::string Output;
};

TToolRun RunTool(const std::vector<std::string>& AArgs, uint32_t ATimeoutMs = 60000) {
  test::TPeerProcess p(AArgs);
  p.CloseInput();
  int code = p.Wait(ATimeoutMs);
  std::string out = p.AllOutput(2000);
  if (!out.empty() && out.back() == '\n') out.pop_back();  // the reader ends every line with one
  return {code, out};
}

// Takes a full path: access does not search PATH, so a bare program name would be looked for in
// the current directory.
bool HaveTool(const char* AName) { return access(AName, X_OK) == 0; }

// The process id keeps test processes running side by side off each other's files. Within one
// process the tag alone tells files apart.
std::string TempFile(const std::string& ATag) {
  return "/tmp/vrn_http_" + ATag + "_" + std::to_string(getpid());
}

// The lower case matters for Digest: these hex digits are hashed again as text and compared with
// the ones curl computes, which are lower case.
std::string Md5Hex(const std::string& AData) {
  TIdHashMessageDigest5 md5;
  return LowerCase(md5.HashStringAsHex(AData, Shared8BitEncoding()));
}

class HTTPInteropTest : public ::testing::Test, public test::THTTPServerFixture {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test starts a server that it
    // has no client for.
    if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed (.ci/deps.sh installs it)";
    Server->KeepAlive = true;
    Server->OnConnect = [this](TIdContext*) { ++Connects; };
    Handler = [this](TIdContext* C, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) { Serve(C, Rq, Rs); };
  }
  std::vector<std::string> Curl(std::vector<std::string> AArgs) {
    // A raw body, not a form: a form body is read into FormParams and its stream let go.
    AArgs.insert(AArgs.begin(), {"/usr/bin/curl", "-sS", "--max-time", "60", "-H", "Content-Type: application/octet-stream"});
    return AArgs;
  }

  // Runs on the server's threads, possibly many at once under ab. It touches only its own request
  // and reply and a constant, so it needs no lock.
  void Serve(TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    const std::string& doc = Rq->Document;
    if (doc == "/echo") {
      std::string body = Rq->PostStream() ? ReadTextFromStream(Rq->PostStream(), -1, Shared8BitEncoding()) : "";
      Rs->SetContentType("text/plain");
      // Size and hash stand for the body, so that even a 24 MiB upload is checked by one short
      // line. A body sent by length has no transfer coding, so the line then ends in a space,
      // which the expected strings carry too.
      Rs->ContentText = Rq->Command + " " + std::to_string(body.size()) + " " + Md5Hex(body) + " " +
                        Rq->TransferEncoding;
    } else if (doc == "/text") {
      Rs->SetContentType("text/plain");
      Rs->ContentText = "0123456789";
      if (!Rq->Ranges()->Count()) return;
      // One byte range of the ten bytes.
      TIdEntityRange* r = Rq->Ranges()->GetRange(0);
      // For "2-5" first is 2 and last is 5, four bytes, "2345". For "-3" StartPos is negative, so
      // first is 10 - 3 = 7 and last is 9, "789". An open or too large end is held to 9, the last
      // byte.
      Int64 first = r->StartPos >= 0 ? r->StartPos : 10 - r->SuffixLength;
      Int64 last = r->StartPos >= 0 && r->EndPos >= 0 ? std::min<Int64>(r->EndPos, 9) : 9;
      Rs->SetResponseNo(206);
      Rs->ContentRangeStart = first;
      Rs->ContentRangeEnd = last;
      Rs->ContentRangeInstanceLength = 10;
      Rs->ContentText = Rs->ContentText.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    } else if (doc == "/big") {
      auto* s = new TMemoryStream();
      std::string chunk(1 << 20, 'b');
      for (int i = 0; i < 24; ++i) s->Write(chunk.data(), static_cast<int64_t>(chunk.size()));
      Rs->SetContentType("application/octet-stream");
      Rs->SetContentStream(s);
    } else if (doc == "/setcookie") {
      TIdCookie* c = Rs->Cookies()->Add();
      c->CookieName = "flavour";
      c->Value = "oat";
      c->Path = "/";
      Rs->ContentText = "set";
    } else if (doc == "/getcookie") {
      int i = Rq->Cookies()->GetCookieIndex("flavour");
      Rs->ContentText = i < 0 ? "none" : Rq->Cookies()->GetCookie(i)->Value;
    } else if (doc == "/basic") {
      // Setting AuthRealm is all a refusal takes: the reply writer turns it into a 401 with a
      // Basic challenge.
      if (Rq->AuthUsername == "user" && Rq->AuthPassword == "pass") Rs->ContentText = "welcome " + Rq->AuthUsername;
      else Rs->AuthRealm = "vrn";
    } else if (doc == "/digest") {
      // The user name is proof enough here, because OnParseAuthentication fills it in for Digest
      // only after the hash has matched. A first request without credentials gets the challenge
      // below, and curl then repeats it with an answer.
      if (Rq->AuthExists && Rq->AuthUsername == "user") {
        Rs->ContentText = "digest ok";
      } else {
        Rs->SetResponseNo(401);
        Rs->WWWAuthenticate()->Add("Digest realm=\"vrn\", nonce=\"" + std::string(cNonce) +
                                   "\", qop=\"auth\", algorithm=MD5");
      }
    } else if (doc == "/session") {
      TIdHTTPSessionPtr s = Rq->Session();
      Rs->ContentText = s ? s->SessionID() : "none";
    } else {
      Rs->ContentText = "hello";
    }
  }

  // One fixed nonce serves both the challenge and the check of the answer, so the two need no
  // shared state.
  static constexpr const char* cNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  std::atomic<int> Connects{0};
};

TEST_F(HTTPInteropTest, MethodsAndBodies) {
  Start();
  const std::string file = TempFile("upload");
  std::string data;
  for (int i = 0; i < 70000; ++i) data += static_cast<char>('a' + i % 26);
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl opens it.
    std::ofstream(file, std::ios::binary) << data;
  }
  const std::string sum = Md5Hex(data);
  struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Expected;
  } cases[] = {
      {"GET", {Url("/")}, "hello"},
      {"POST with length", {"--data-binary", "@" + file, Url("/echo")}, "POST 70000 " + sum + " "},
      {"POST chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, Url("/echo")},
       "POST 70000 " + sum + " chunked"},
      {"PUT", {"-T", file, Url("/echo")}, "PUT 70000 " + sum + " "},
      {"DELETE", {"-X", "DELETE", Url("/echo")}, "DELETE 0 " + Md5Hex("") + " "},
      {"Range", {"-r", "2-5", Url("/text")}, "2345"},
      {"suffix Range", {"-r", "-3", Url("/text")}, "789"},
  };
  for (const auto& c : cases) {
    TToolRun r = RunTool(Curl(c.Args));
    EXPECT_EQ(r.Exit, 0) << c.Name << r.Output;
    EXPECT_EQ(r.Output, c.Expected) << c.Name;
  }
  TToolRun head = RunTool(Curl({"-I", Url("/text")}));
  EXPECT_EQ(head.Exit, 0) << head.Output;
  EXPECT_NE(head.Output.find("HTTP/1.1 200 OK"), std::string::npos) << head.Output;
  EXPECT_NE(head.Output.find("Content-Length: 0"), std::string::npos) << head.Output;
  // The table above sees only bodies. With -i curl prints the head as well, so the status and
  // Content-Range of a partial reply can be checked.
  TToolRun range = RunTool(Curl({"-i", "-r", "2-5", Url("/text")}));
  EXPECT_NE(range.Output.find("HTTP/1.1 206 Partial Content"), std::string::npos) << range.Output;
  EXPECT_NE(range.Output.find("Content-Range: bytes 2-5/10"), std::string::npos) << range.Output;
  std::remove(file.c_str());
}

TEST_F(HTTPInteropTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  // All three addresses go to one curl process, since only within a process can it reuse a
  // connection. The bodies come out joined with nothing between them.
  TToolRun r = RunTool(Curl({Url("/"), Url("/text"), Url("/")}));
  EXPECT_EQ(r.Exit, 0) << r.Output;
  EXPECT_EQ(r.Output, "hello0123456789hello");
  EXPECT_EQ(Requests, 3);
  EXPECT_EQ(Connects, 1);
}

TEST_F(HTTPInteropTest, CookiesAndSessions) {
  Server->SetSessionState(true);
  Server->SessionTimeOut = 600000;
  Server->AutoStartSession = true;
  Start();
  const std::string jar = TempFile("jar");
  TToolRun set = RunTool(Curl({"-c", jar, Url("/setcookie")}));
  EXPECT_EQ(set.Output, "set");
  // Each curl is a new process, so the jar is its only memory: -b reads the cookies from it and -c
  // writes them back, the session's among them.
  TToolRun get = RunTool(Curl({"-b", jar, "-c", jar, Url("/getcookie")}));
  EXPECT_EQ(get.Output, "oat");
  TToolRun s1 = RunTool(Curl({"-b", jar, "-c", jar, Url("/session")}));
  TToolRun s2 = RunTool(Curl({"-b", jar, "-c", jar, Url("/session")}));
  // Exactly fifteen letters or digits from 1 to 9. The "none" that Serve sends without a session
  // is too short to match, so this also shows that a session exists.
  EXPECT_TRUE(std::regex_match(s1.Output, std::regex("[A-Za-z1-9]{15}"))) << s1.Output;
  EXPECT_EQ(s1.Output, s2.Output);
  std::remove(jar.c_str());
}

TEST_F(HTTPInteropTest, BasicAndDigestAuthentication) {
  // The server's side of Digest is the application's check in OnParseAuthentication.
  Server->OnParseAuthentication = [](TIdContext*, const std::string& AType, const std::string& AData,
                                     std::string& VUser, std::string&, bool& VHandled) {
    // Returning with VHandled untouched leaves Basic credentials to the server's own parsing.
    if (!SameText(AType, "Digest")) return;
    VHandled = true;
    std::map<std::string, std::string> p;
    // Group 2 takes a quoted value, which may hold commas, and group 3 a bare one, as in qop=auth,
    // which ends at a comma or space.
    std::regex param("(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))");
    for (std::sregex_iterator it(AData.begin(), AData.end(), param), end; it != end; ++it)
      p[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    // The realm and password must match what Serve announces and what the cases below send. The
    // method in the second hash is fixed, as these requests are all GET.
    const std::string ha1 = Md5Hex(p["username"] + ":vrn:pass");
    const std::string ha2 = Md5Hex("GET:" + p["uri"]);
    const std::string expected =
        Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    // A parameter that was not sent reads as an empty string and so fails the comparison. VUser is
    // then left alone and Serve answers 401.
    if (p["nonce"] == cNonce && p["response"] == expected) VUser = p["username"];
  };
  Start();
  struct {
    std::vector<std::string> Args;
    std::string Body;
    bool Authorized;
  } cases[] = {
      {{"-u", "user:pass", Url("/basic")}, "welcome user", true},
      {{"-u", "user:wrong", Url("/basic")}, "", false},
      {{"--digest", "-u", "user:pass", Url("/digest")}, "digest ok", true},
      {{"--digest", "-u", "user:wrong", Url("/digest")}, "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    // The status code is printed on a line of its own after the body: "welcome user", newline,
    // "200". Splitting at the last newline gives both parts, even if the body has newlines of its
    // own.
    args.insert(args.begin(), {"-w", "\n%{http_code}"});
    TToolRun r = RunTool(Curl(args));
    // curl exits with 0 on a 401 too, because a complete HTTP reply counts as success for it
    // without -f.
    EXPECT_EQ(r.Exit, 0) << r.Output;
    std::string code = r.Output.substr(r.Output.rfind('\n') + 1);
    EXPECT_EQ(code, c.Authorized ? "200" : "401") << args.back() << r.Output;
    if (c.Authorized) { EXPECT_EQ(r.Output.substr(0, r.Output.rfind('\n')), c.Body); }
  }
}

TEST_F(HTTPInteropTest, LargeBodiesBothWays) {
  Start();
  const std::string out = TempFile("download");
  TToolRun down = RunTool(Curl({"-o", out, "-w", "%{size_download}", Url("/big")}));
  EXPECT_EQ(down.Exit, 0) << down.Output;
  EXPECT_EQ(down.Output, std::to_string(24 << 20));
  struct stat st {};
  // The size is read from the file as well, so curl's own count is not the only witness. ASSERT is
  // needed because st says nothing if stat fails.
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 24 << 20);
  // The same file goes back up, by length and by chunks.
  std::string data(24 << 20, 'b');
  for (const char* te : {"", "Transfer-Encoding: chunked"}) {
    std::vector<std::string> args = {"--data-binary", "@" + out, Url("/echo")};
    if (*te) args.insert(args.begin(), {"-H", te});
    TToolRun up = RunTool(Curl(args));
    EXPECT_EQ(up.Exit, 0) << up.Output;
    // Cutting at the last space drops the coding, "chunked" or nothing, so both rounds compare
    // with the same text.
    EXPECT_EQ(up.Output.substr(0, up.Output.rfind(' ')), "POST " + std::to_string(24 << 20) + " " + Md5Hex(data)) << te;
  }
  std::remove(out.c_str());
}

TEST_F(HTTPInteropTest, LoadToolWithOneHundredConcurrentConnections) {
  if (!HaveTool("/usr/bin/ab")) GTEST_SKIP() << "ab is not installed (.ci/deps.sh installs apache2-utils)";
#if defined(VRN_ASAN) || defined(VRN_TSAN)
  // A thread per connection costs the sanitizers most: fewer rounds, the same concurrency, so
  // that the tests running beside this one still get their share of the machine.
  const char* cRequests = "400";
#else
  const char* cRequests = "2000";
#endif
  Start();
  // With -k the connections are reused; without it every request opens a new one, which loads
  // accepting and closing as well.
  for (bool keepAlive : {true, false}) {
    std::vector<std::string> args = {"/usr/bin/ab", "-q", "-n", cRequests, "-c", "100", "-s", "30"};
    if (keepAlive) args.push_back("-k");
    args.push_back(Url("/text"));
    TToolRun r = RunTool(args, 120000);
    EXPECT_EQ(r.Exit, 0) << r.Output;
    // The run of spaces is part of ab's report layout and has to match exactly.
    EXPECT_NE(r.Output.find(std::string("Complete requests:      ") + cRequests), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("Failed requests:        0"), std::string::npos) << r.Output;
    // ab prints this line only when there were such replies, so its absence is the check.
    EXPECT_EQ(r.Output.find("Non-2xx responses"), std::string::npos) << r.Output;
  }
  // A client closing a kept connection between requests is the normal end of it.
  for (const std::string& e : GetErrors()) EXPECT_EQ(e.rfind("EIdConnClosedGracefully", 0), 0u) << e;
}

}  // namespace
}  // namespace vrn
