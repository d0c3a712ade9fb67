// The WebSocket and HTTP server: WebSocket, HTTP/1.1 and HTTP/2 on one port with real peers
// (curl, nghttp), uploads, forwarding to a backend, the document root and credentials, and
// hostile input (traversal, broken multipart bodies, oversized uploads) ending within bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/expect_raises.h"
#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/run_program.h"
#include "common/wait_until.h"
#include "server/ws_http_server.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

std::string ReadFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& aName, const std::string& aText) { std::ofstream(aName, std::ios::binary) << aText; }

std::string Binary(size_t aSize, unsigned aSeed) {
  std::string out(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) {
    aSeed = aSeed * 1103515245u + 12345u;
    out[i] = static_cast<char>((aSeed >> 16) & 0xFF);
  }
  return out;
}

// Names in a folder, sorted.
std::vector<std::string> List(const std::string& aFolder) {
  std::vector<std::string> names;
  FILE* p = popen(("ls -A '" + aFolder + "'").c_str(), "r");
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  if (p) pclose(p);
  return names;
}

// A raw HTTP/1.1 exchange: the whole reply (the server closes after it).
std::string RawRequest(Word aPort, const std::string& aRequest, int aTimeoutMs = 10000) {
  TRawPeer peer;
  if (!peer.Connect(aPort) || !peer.Send(aRequest)) return "";
  return peer.Receive(16 * 1024 * 1024, aTimeoutMs);
}

struct TFolder {
  TFolder() {
    std::string pattern = "/tmp/vrn-wshttp-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Path = pattern + "/";
  }
  ~TFolder() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string Path;
};

// A WebSocket and HTTP server on 127.0.0.1 with HTTP/2 on. OnCommandGet answers "<METHOD>
// <document> <body>" and records what it saw.
struct TWSHTTPFixture : TWSHTTPServerFixture {
  TWSHTTPFixture() {
    Server->HTTP2Options()->Enabled = true;
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
    auto answer = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      // The HTTP/1 loop keeps a form body in FormParams only.
      std::string body = q->FormParams;
      if (TStream* s = q->PostStream()) {
        body.resize(static_cast<size_t>(s->Size()));
        s->SetPosition(0);
        if (!body.empty()) s->ReadBuffer(body.data(), s->Size());
      }
      if (body.size() > 1000) body = std::to_string(body.size()) + " bytes";
      {
        std::lock_guard<std::mutex> g(Lock);
        Document = q->Document;
        QueryParams = q->QueryParams;
        Params = q->Params()->Text();
        Version = q->Version;
        Raw = q->RawHeaders()->Text();
        ++Requests;
      }
      r->ContentText = q->Command + " " + q->Document + " " + body;
      r->SetContentType("text/plain");
    };
    Server->OnCommandGet = answer;
    Server->OnCommandOther = answer;
  }
  // The server stops before what its handlers write to goes.
  ~TWSHTTPFixture() { Server.reset(); }
  std::string Seen(const std::string& aWhat) {
    std::lock_guard<std::mutex> g(Lock);
    if (aWhat == "document") return Document;
    if (aWhat == "query") return QueryParams;
    if (aWhat == "params") return Params;
    if (aWhat == "version") return Version;
    return Raw;
  }

  std::mutex Lock;
  std::string Document, QueryParams, Params, Version, Raw;
  std::atomic<int> Requests{0};
};

// On the completion-port engine each request of the HTTP loop is collected across passes: a
// head and a body in pieces, keep-alive requests and pipelined ones are all answered.
TEST(WSHTTPServer, TheCompletionPortEngineRunsTheRequestLoop) {
  TWSHTTPFixture fx;
  UseCompletionPort(*fx.Server);
  fx.Server->SetKeepAlive(true);
  fx.Start();
  EXPECT_NE(dynamic_cast<TvrnIdSchedulerOfIOCP*>(fx.Server->GetTCPServer()->Scheduler()), nullptr);
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(fx.Port));
  const std::string first = "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nfirst body!";
  // In pieces, each taken by the server before the next comes.
  for (size_t at = 0; at < first.size(); at += 7) {
    ASSERT_TRUE(peer.Send(first.substr(at, 7)));
    ASSERT_TRUE(WaitUntilQuiet());
  }
  std::string replies;
  EXPECT_TRUE(WaitUntil([&] {
    replies += peer.Receive(4096, 20);
    return replies.find("POST /one first body!") != std::string::npos;
  })) << replies;
  // Two pipelined requests in one packet, the last closing.
  ASSERT_TRUE(peer.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  replies = peer.Receive(1 << 16, 5000);
  EXPECT_NE(replies.find("GET /two "), std::string::npos) << replies;
  EXPECT_NE(replies.find("GET /three "), std::string::npos) << replies;
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(fx.Requests.load(), 3);
}

TEST(WSHTTPServer, WebSocketHTTP1AndHTTP2OnOnePort) {
  TWSHTTPFixture fx;
  fx.Start();
  // WebSocket: upgrade, then an echo.
  TRawPeer ws;
  ASSERT_TRUE(ws.Connect(fx.Port));
  ASSERT_TRUE(ws.Send(UpgradeRequest("/chat")));
  const std::string head = TServerFixture::ReadHead(ws);
  EXPECT_NE(head.find("101"), std::string::npos) << head;
  EXPECT_NE(head.find(cSampleAccept), std::string::npos);
  ASSERT_TRUE(ws.Send(ClientFrame(1, "over the same port")));
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(ws, op, payload));
  EXPECT_EQ(op, 1);
  EXPECT_EQ(payload, "over the same port");

  int code = -1;
  EXPECT_EQ(Curl({fx.Base + "/hello?a=1"}, &code), "GET /hello ");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fx.Seen("version"), "HTTP/1.1");
  EXPECT_EQ(Curl({"--data-binary", "posted body", fx.Base + "/post"}), "POST /post posted body");
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", "put body", fx.Base + "/put"}), "PUT /put put body");
  // Two requests on one kept-alive connection.
  EXPECT_EQ(Curl({fx.Base + "/one", fx.Base + "/two"}), "GET /one GET /two ");

  EXPECT_EQ(Curl({"--http2-prior-knowledge", fx.Base + "/h2"}, &code), "GET /h2 ");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fx.Seen("version"), "HTTP/2");
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "--data-binary", "h2 body", fx.Base + "/h2post"}),
            "POST /h2post h2 body");
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_version} %{response_code}",
                  fx.Base + "/v"}),
            "2 200");
  const std::string out = RunProgram({"nghttp", "-v", fx.Base + "/nghttp"}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /nghttp "), std::string::npos) << out;
  // The WebSocket is still there after all of that.
  ASSERT_TRUE(ws.Send(ClientFrame(1, "still here")));
  ASSERT_TRUE(ReadServerFrame(ws, op, payload));
  EXPECT_EQ(payload, "still here");
}

// An upgrade whose key is not the base64 text of 16 bytes is refused as a bad request here too,
// and a good one on the same server still gets its 101.
TEST(WSHTTPServer, AnUpgradeWithAMalformedKeyIsABadRequest) {
  TWSHTTPFixture fx;
  fx.Start();
  const std::string reply = RawRequest(fx.Port, UpgradeRequest("/chat", {}, "not-a-key"));
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_TRUE(WaitUntil([&] { return fx.Events.Has("error", "Error Decoding Header: WebSocket-Key"); }));
  TRawPeer good;
  ASSERT_TRUE(good.Connect(fx.Port));
  ASSERT_TRUE(good.Send(UpgradeRequest("/chat")));
  EXPECT_NE(TServerFixture::ReadHead(good).find(" 101 "), std::string::npos);
}

TEST(WSHTTPServer, HTTP2RequestsAreMappedOntoTheRequestObject) {
  TWSHTTPFixture fx;
  fx.Start();
  EXPECT_EQ(Curl({"--http2-prior-knowledge", fx.Base + "/a%20b?x=1&y=2"}), "GET /a b ");
  EXPECT_EQ(fx.Seen("document"), "/a b");
  EXPECT_EQ(fx.Seen("query"), "x=1&y=2");
  EXPECT_EQ(fx.Seen("params"), "x=1\r\ny=2\r\n");
  EXPECT_EQ(fx.Seen("version"), "HTTP/2");
  // A form body joins the query's parameters.
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "--data", "f=3", fx.Base + "/form?q=4"}), "POST /form f=3");
  EXPECT_EQ(fx.Seen("params"), "f=3\r\nq=4\r\n");
  // Request headers read like an HTTP/1 head; no pseudo-header among them.
  const std::string raw = fx.Seen("raw");
  EXPECT_NE(raw.find("user-agent: curl/"), std::string::npos) << raw;
  EXPECT_EQ(raw.find(":path"), std::string::npos) << raw;
}

TEST(WSHTTPServer, AnHTTP2RequestWithoutAHandlerIsStillAnswered) {
  TWSHTTPFixture fx;
  fx.Server->OnCommandGet = nullptr;
  fx.Start();
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/none"}), "200");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/none"}), "200");
}

TEST(WSHTTPServer, AFailingHandlerCostsItsStreamA500) {
  TWSHTTPFixture fx;
  fx.Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    if (q->Document == "/fail") throw Exception("handler failed");
    r->ContentText = "fine";
  };
  fx.Start();
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "-w", " %{response_code}", fx.Base + "/fail"}), "handler failed 500");
  EXPECT_EQ(Curl({"-w", " %{response_code}", fx.Base + "/fail"}), "handler failed 500");
  // Streams after the failed one are served on the same connection.
  const std::string out = RunProgram({"nghttp", fx.Base + "/fail", fx.Base + "/ok"});
  EXPECT_NE(out.find("fine"), std::string::npos) << out;
}

TEST(WSHTTPServer, PushPromisesGoWithTheirPath) {
  TWSHTTPFixture fx;
  TStringList links;
  links.Add("/style.css");
  fx.Server->PushPromiseAddPreLoadLinks("/index.html", &links);
  fx.Start();
  std::string out = RunProgram({"nghttp", "-v", fx.Base + "/index.html"});
  EXPECT_NE(out.find("recv PUSH_PROMISE"), std::string::npos) << out;
  EXPECT_NE(out.find(":path: /style.css"), std::string::npos) << out;
  fx.Server->PushPromiseRemovePreLoadLinks("/index.html");
  out = RunProgram({"nghttp", "-v", fx.Base + "/index.html"});
  EXPECT_EQ(out.find("PUSH_PROMISE"), std::string::npos) << out;
}

TEST(WSHTTPServer, OverTLSBothVersionsAndWebSocketShareThePort) {
  const TTestCertificates& certs = TTestCertificates::Get();
  TWSHTTPFixture fx;
  fx.Server->SSLOptions()->CertFile = certs.Leaf;
  fx.Server->SSLOptions()->KeyFile = certs.LeafKey;
  fx.Server->SetSSL(true);
  fx.Start();
  const std::string url = "https://localhost:" + std::to_string(fx.Port) + "/secure";
  // ALPN "h2" gives HTTP/2; a client that offers only HTTP/1.1 gets the request loop.
  EXPECT_EQ(Curl({"--cacert", certs.CA, "-w", " %{http_version}", url}), "GET /secure  2");
  EXPECT_EQ(Curl({"--cacert", certs.CA, "--http1.1", "-w", " %{http_version}", url}), "GET /secure  1.1");
  EXPECT_EQ(fx.Seen("version"), "HTTP/1.1");
}

// -- Uploads ---------------------------------------------------------------------------------

struct TUploadFixture : TWSHTTPFixture {
  TUploadFixture() {
    Save = Folder.Path + "save/";
    ::mkdir(Save.c_str(), 0700);
    Server->HTTPUploadFiles()->StreamType = pstFileStream;
    Server->HTTPUploadFiles()->SaveDirectory = Save;
    Server->HTTPUploadFiles()->RemoveBoundaries = true;
  }
  TFolder Folder;
  std::string Save;
};

TEST(WSHTTPServer, UploadsOfSeveralFilesArriveByteForByte) {
  for (const bool http2 : {false, true}) {
    TUploadFixture fx;
    fx.Start();
    const std::string small = Binary(1000, 1), large = Binary(2 * 1024 * 1024 + 17, 2), text = "plain text\r\n--\r\n";
    WriteFile(fx.Folder.Path + "small.bin", small);
    WriteFile(fx.Folder.Path + "large.bin", large);
    WriteFile(fx.Folder.Path + "text.txt", text);
    std::vector<std::string> args = {"-F", "small=@" + fx.Folder.Path + "small.bin",
                                     "-F", "field=just a field",
                                     "-F", "large=@" + fx.Folder.Path + "large.bin",
                                     "-F", "text=@" + fx.Folder.Path + "text.txt;filename=my text.txt",
                                     "-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/upload"};
    if (http2) args.insert(args.begin(), "--http2-prior-knowledge");
    EXPECT_EQ(Curl(args), "200") << http2;
    // The files are extracted once the reply is out; the temporary body goes then.
    const std::vector<std::string> expected{"large.bin", "my text.txt", "small.bin"};
    EXPECT_TRUE(WaitUntil([&] { return List(fx.Save) == expected; }, 20000)) << http2;
    EXPECT_EQ(List(fx.Save), expected) << http2;
    EXPECT_TRUE(ReadFile(fx.Save + "small.bin") == small) << http2;
    EXPECT_TRUE(ReadFile(fx.Save + "large.bin") == large) << http2;
    EXPECT_EQ(ReadFile(fx.Save + "my text.txt"), text) << http2;
  }
}

TEST(WSHTTPServer, UploadNamesStayInTheSaveFolderAndReplaceNothing) {
  TUploadFixture fx;
  fx.Start();
  WriteFile(fx.Folder.Path + "data", "payload");
  for (const char* name : {"../../evil.txt", "/tmp/evil.txt", "..\\evil.txt", "evil.txt"}) {
    EXPECT_EQ(Curl({"-F", "f=@" + fx.Folder.Path + "data;filename=" + name, "-o", "/dev/null", "-w",
                    "%{response_code}", fx.Base + "/up"}),
              "200")
        << name;
  }
  // Four uploads of one name: four files, none replaced, all inside the save folder.
  const std::vector<std::string> expected{"evil (1).txt", "evil (2).txt", "evil (3).txt", "evil.txt"};
  EXPECT_TRUE(WaitUntil([&] { return List(fx.Save) == expected; }, 10000));
  EXPECT_EQ(List(fx.Save), expected);
  EXPECT_EQ(List(fx.Folder.Path), (std::vector<std::string>{"data", "save"}));
  EXPECT_FALSE(::access("/tmp/evil.txt", F_OK) == 0 && ReadFile("/tmp/evil.txt") == "payload");
}

TEST(WSHTTPServer, HostileMultipartBodiesEndCleanly) {
  TUploadFixture fx;
  fx.Server->HTTPServer()->MaximumBodySize = 200000;
  fx.Start();
  auto post = [&](const std::string& aContentType, const std::string& aBody, bool aChunked = false) {
    std::string request = "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + aContentType + "\r\n";
    if (aChunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t i = 0; i < aBody.size(); i += 65536) {
        const std::string chunk = aBody.substr(i, 65536);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        request += size + chunk + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(aBody.size()) + "\r\n\r\n" + aBody;
    }
    return RawRequest(fx.Port, request);
  };
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n\r\nfile\r\n--b--\r\n";

  // No boundary: nothing can be extracted, so the upload stays as it came.
  std::string reply = post("multipart/form-data", part);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
  std::vector<std::string> files = List(fx.Save);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find(".vrn_ps"), std::string::npos);
  EXPECT_EQ(ReadFile(fx.Save + files[0]), part);
  ::unlink((fx.Save + files[0]).c_str());

  // A quoted boundary is found.
  reply = post("multipart/form-data; boundary=\"b\"", part);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
  EXPECT_EQ(List(fx.Save), std::vector<std::string>{"f.txt"});
  ::unlink((fx.Save + "f.txt").c_str());

  // Part headers that never end: decoding stops, the upload is kept.
  reply = post("multipart/form-data; boundary=b", "--b\r\n" + std::string(150000, 'h') + "\r\n");
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
  EXPECT_EQ(List(fx.Save).size(), 1u);
  std::system(("rm -f '" + fx.Save + "'*").c_str());

  // Bodies past MaximumBodySize: refused, by length or by chunks, and no temporary file stays.
  const std::string huge = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" +
                           std::string(300000, 'x') + "\r\n--b--\r\n";
  reply = post("multipart/form-data; boundary=b", huge);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply.substr(0, 100);
  reply = post("multipart/form-data; boundary=b", huge, true);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply.substr(0, 100);
  EXPECT_TRUE(List(fx.Save).empty());
  // The same over HTTP/2: the stream's connection ends, its temporary goes with it.
  WriteFile(fx.Folder.Path + "big", std::string(300000, 'x'));
  int code = -1;
  Curl({"--http2-prior-knowledge", "-F", "f=@" + fx.Folder.Path + "big", fx.Base + "/up"}, &code);
  EXPECT_NE(code, 0);
  EXPECT_TRUE(WaitUntil([&] { return List(fx.Save).empty(); }, 10000));
  // And the server still answers.
  EXPECT_EQ(Curl({fx.Base + "/after"}), "GET /after ");
}

TEST(WSHTTPServer, WithoutRemoveBoundariesTheUploadIsTheFile) {
  TUploadFixture fx;
  fx.Server->HTTPUploadFiles()->RemoveBoundaries = false;
  fx.Start();
  WriteFile(fx.Folder.Path + "a.txt", "aaa");
  EXPECT_EQ(Curl({"-F", "f=@" + fx.Folder.Path + "a.txt", "-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/u"}),
            "200");
  const std::vector<std::string> files = List(fx.Save);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(fx.Save + files[0]).find("aaa"), std::string::npos);
}

// -- Document root and traversal ---------------------------------------------------------------

struct TDocumentRootFixture : TWSHTTPFixture {
  TDocumentRootFixture() {
    Root = Folder.Path + "www";
    ::mkdir(Root.c_str(), 0700);
    ::mkdir((Root + "/css").c_str(), 0700);
    WriteFile(Root + "/css/site.css", "body{}");
    WriteFile(Folder.Path + "secret.txt", "TOP-SECRET");
    ::symlink((Folder.Path + "secret.txt").c_str(), (Root + "/link.txt").c_str());
    Server->SetDocumentRoot(Root + "/");
    Server->Charset = "utf-8";
  }
  TFolder Folder;
  std::string Root;
};

TEST(WSHTTPServer, DocumentRootServesItsFilesAndFallsThroughForMissingOnes) {
  TDocumentRootFixture fx;
  fx.Start();
  EXPECT_EQ(fx.Server->DocumentRoot(), fx.Root);
  const std::string reply = RawRequest(fx.Port, "GET /css/site.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
  EXPECT_NE(reply.find("Content-Type: text/css; charset=utf-8"), std::string::npos) << reply;
  ASSERT_GE(reply.size(), 6u);
  EXPECT_EQ(reply.substr(reply.size() - 6), "body{}");
  EXPECT_EQ(Curl({"--http2-prior-knowledge", fx.Base + "/css/site.css"}), "body{}");
  EXPECT_EQ(Curl({fx.Base + "/missing.css"}), "GET /missing.css ");
}

TEST(WSHTTPServer, TraversalNeverLeavesTheDocumentRoot) {
  TDocumentRootFixture fx;
  fx.Start();
  const std::string paths[] = {"/../secret.txt",      "/%2e%2e/secret.txt",  "/css/../../secret.txt",
                               "/css/%2E%2E/%2e%2e/secret.txt",             "/..%2fsecret.txt",
                               "/..%5csecret.txt",    "/%5c..%5csecret.txt", "/link.txt",
                               "/css/site.css%00.txt", "/%00",               "//etc/passwd",
                               "/etc/passwd"};
  for (const std::string& path : paths) {
    const std::string h1 = RawRequest(fx.Port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h1.find("TOP-SECRET"), std::string::npos) << path;
    EXPECT_EQ(h1.find("root:"), std::string::npos) << path;
    EXPECT_FALSE(h1.empty()) << path;
    const std::string h2 = Curl({"--http2-prior-knowledge", "--path-as-is", "-w", " %{response_code}", fx.Base + path});
    EXPECT_EQ(h2.find("TOP-SECRET"), std::string::npos) << path;
    EXPECT_EQ(h2.find("root:"), std::string::npos) << path;
  }
  // Refused outright rather than handed to the application.
  EXPECT_EQ(Curl({"--path-as-is", "-w", " %{response_code}", fx.Base + "/%2e%2e/secret.txt"}), "Forbidden 403");
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "--path-as-is", "-w", " %{response_code}", fx.Base + "/link.txt"}),
            "Forbidden 403");
}

TEST(WSHTTPServer, ResolveDocumentPathTable) {
  TFolder folder;
  ::mkdir((folder.Path + "r").c_str(), 0700);
  WriteFile(folder.Path + "r/a.txt", "a");
  WriteFile(folder.Path + "outside", "o");
  ::symlink((folder.Path + "outside").c_str(), (folder.Path + "r/out").c_str());
  ::symlink((folder.Path + "r/a.txt").c_str(), (folder.Path + "r/in").c_str());
  struct TCase {
    std::string Document;
    int Expected;
  } cases[] = {{"/a.txt", 1},  {"a.txt", 1},         {"/in", 1},          {"/missing", 0}, {"/", 0},
               {"/out", -1},   {"/../outside", -1},  {"/x/../a.txt", -1}, {"/..", -1},     {"/a\\b", -1},
               {std::string("/a.txt\0x", 8), -1}};
  for (const TCase& c : cases) {
    std::string path;
    EXPECT_EQ(TvrnWSHTTPServer::ResolveDocumentPath(folder.Path + "r", c.Document, path), c.Expected) << c.Document;
    if (c.Expected == 1) {
      EXPECT_EQ(ReadFile(path), "a");
    }
  }
}

// -- Credentials -------------------------------------------------------------------------------

TEST(WSHTTPServer, BasicCredentialsAreCheckedOverHTTP1AndHTTP2Alike) {
  TWSHTTPFixture fx;
  fx.Server->Authentication()->Enabled = true;
  fx.Server->Authentication()->Basic()->Enabled = true;
  fx.Server->Authentication()->AuthUsers()->Add("user=secret");
  // Set before the server runs; it admits nobody AuthUsers refuses until the last check.
  std::atomic<bool> eventUser{false};
  fx.Server->OnAuthentication = [&](TvrnWSConnection*, const std::string& u, const std::string& p, bool& ok) {
    if (eventUser.load()) ok = u == "event" && p == "pw";
  };
  fx.Start();
  struct TCase {
    std::vector<std::string> Args;
    std::string Expected;
  } cases[] = {
      {{}, "401"},
      {{"-u", "user:wrong"}, "401"},
      {{"-u", "other:secret"}, "401"},
      {{"-H", "Authorization: Bearer abc"}, "401"},
      {{"-u", "user:secret"}, "200"},
  };
  for (const bool http2 : {false, true}) {
    for (const TCase& c : cases) {
      std::vector<std::string> args = c.Args;
      args.insert(args.end(), {"-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/private"});
      if (http2) args.insert(args.begin(), "--http2-prior-knowledge");
      EXPECT_EQ(Curl(args), c.Expected) << http2 << " " << (c.Args.empty() ? "" : c.Args.back());
    }
  }
  // The HTTP/2 refusal carries the challenge and the HTML body.
  const std::string out = Curl({"--http2-prior-knowledge", "-i", fx.Base + "/private"});
  EXPECT_NE(out.find("www-authenticate: Basic realm=\"vrnWebSockets 4.5.0\""), std::string::npos) << out;
  EXPECT_NE(out.find("<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"), std::string::npos) << out;
  // OnAuthentication decides for users AuthUsers does not name.
  eventUser = true;
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "-u", "event:pw", "-o", "/dev/null", "-w", "%{response_code}",
                  fx.Base + "/private"}),
            "200");
}

// -- Forwarding --------------------------------------------------------------------------------

// The backend: an HTTP server that answers with what it received.
struct TBackend {
  TBackend() {
    Server.reset(Make<TIdHTTPServer>(nullptr));
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      std::string body = q->FormParams;
      if (TStream* s = q->PostStream()) {
        body.resize(static_cast<size_t>(s->Size()));
        s->SetPosition(0);
        if (!body.empty()) s->ReadBuffer(body.data(), s->Size());
      }
      {
        std::lock_guard<std::mutex> g(Lock);
        Raw = q->RawHeaders()->Text();
      }
      r->ContentText = "backend " + q->Command + " " + q->Document + "?" + q->QueryParams + " " + body;
      r->SetContentType("text/plain");
      r->CustomHeaders()->AddValue("X-Backend", "yes");
      if (q->Document == "/api/missing") r->SetResponseNo(404);
    };
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }
  std::string Headers() {
    std::lock_guard<std::mutex> g(Lock);
    return Raw;
  }
  TOwned<TIdHTTPServer> Server;
  Word Port = 0;
  std::mutex Lock;
  std::string Raw;
};

TEST(WSHTTPServer, RequestsAreForwardedWithTheForwardedHeaders) {
  TBackend backend;
  TWSHTTPFixture fx;
  std::atomic<int> after{0};
  std::string failure;
  fx.Server->OnBeforeForwardHTTP = [&](TvrnWSConnection*, TIdHTTPRequestInfo*, TvrnWSServerForwardHTTP* f) {
    if (f->Document.compare(0, 5, "/api/") == 0) {
      f->Enabled = true;
      f->URL = "http://127.0.0.1:" + std::to_string(backend.Port);
    } else if (f->Document == "/refused") {
      f->Enabled = true;
      f->URL = "http://127.0.0.1:1";
    }
  };
  fx.Server->OnAfterForwardHTTP = [&](TvrnWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, Exception* e) {
    if (e) failure = e->Message();
    ++after;
  };
  fx.Start();
  const std::string host = "127.0.0.1:" + std::to_string(fx.Port);
  std::string out = Curl({"-i", "-H", "X-Custom: kept", fx.Base + "/api/x?q=1&r=2"});
  EXPECT_NE(out.find("backend GET /api/x?q=1&r=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("X-Backend: yes"), std::string::npos) << out;
  std::string seen = backend.Headers();
  EXPECT_NE(seen.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Forwarded-Host: " + host + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Custom: kept\r\n"), std::string::npos) << seen;
  // Each header once: the forwarding client's own lines are not repeated from the request.
  EXPECT_EQ(seen.find("\nHost:"), seen.rfind("\nHost:")) << seen;
  EXPECT_EQ(seen.find("\nUser-Agent:"), seen.rfind("\nUser-Agent:")) << seen;

  EXPECT_EQ(Curl({"--data-binary", "to the backend", fx.Base + "/api/post"}), "backend POST /api/post? to the backend");
  EXPECT_EQ(Curl({"--http2-prior-knowledge", fx.Base + "/api/h2?z=9"}), "backend GET /api/h2?z=9 ");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/api/missing"}), "404");
  // Not forwarded: the server's own handler.
  EXPECT_EQ(Curl({fx.Base + "/local"}), "GET /local ");
  // A target that refuses the connection: 500, and the handler hears of the exception.
  after = 0;
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/refused"}), "500");
  EXPECT_EQ(after.load(), 1);
  EXPECT_FALSE(failure.empty());
  // A document that climbs out of the target's path is not forwarded.
  EXPECT_EQ(Curl({"--path-as-is", "-o", "/dev/null", "-w", "%{response_code}", fx.Base + "/api/%2e%2e/admin"}), "403");
}

TEST(WSHTTPServer, FilterStandardHeadersKeepsTheOthersInOrder) {
  TIdHeaderList in(QuoteHTTP), out(QuoteHTTP);
  for (const char* line : {"Host: h", "content-length: 3", "X-A: 1", "Connection: close", "Accept: */*",
                           "WWW-Authenticate: Basic", "Accept-Ranges: bytes", "X-B: 2", "ETag: \"e\""})
    in.Add(line);
  TvrnWSHTTPServer::FilterStandardHeaders(&in, &out);
  EXPECT_EQ(out.Text(), "Host: h\r\nX-A: 1\r\nAccept: */*\r\nX-B: 2\r\n");
}

// -- Slow peers ----------------------------------------------------------------------------------

// A body that drips a byte at a time, each well within the read time-out, is cut off by the
// body's overall time: 408, then the connection closes; the handler never sees it.
TEST(WSHTTPServer, ADrippingBodyIsAnswered408) {
  TWSHTTPFixture fx;
  fx.Server->HTTPServer()->BodyTimeOut = 1000;
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(fx.Port));
  ASSERT_TRUE(peer.Send("POST /drip HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  std::string reply;
  const uint64_t start = GetTickCount64();
  while (reply.find("\r\n\r\n") == std::string::npos && GetTickCount64() - start < 30000) {
    if (!peer.Send("d")) break;
    reply += peer.Receive(4096, 50);
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(fx.Requests.load(), 0);
}

// A client that writes its request a byte at a time is collected until the request's time, on
// the TLS port and on the server's cleartext port alike.
TEST(WSHTTPServer, AClientWritingAByteAtATimeIsServedOnBothPorts) {
  const TTestCertificates& certs = TTestCertificates::Get();
  TWSHTTPFixture fx;
  const Word tlsPort = static_cast<Word>(FreePort());
  TIdSocketHandle* secure = fx.Server->Bindings()->Add();
  secure->SetIP("127.0.0.1");
  secure->SetPort(tlsPort);
  fx.Server->SSLOptions()->Port = tlsPort;
  fx.Server->SSLOptions()->CertFile = certs.Leaf;
  fx.Server->SSLOptions()->KeyFile = certs.LeafKey;
  fx.Server->SetSSL(true);
  fx.Start();
  const std::string request = "GET /bytes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  TRawPeer plain;
  ASSERT_TRUE(plain.Connect(fx.Port));
  plain.SetNoDelay();
  for (char c : request) {
    ASSERT_TRUE(plain.Send(std::string(1, c)));
    // The server has taken the byte (and, were it to count such passes, ended the connection).
    ASSERT_TRUE(WaitUntilQuiet());
  }
  EXPECT_NE(plain.Receive(4096, 10000).find("GET /bytes "), std::string::npos);

  TTLSClient tls;
  tls.Handler->SetReadTimeout(10000);
  tls.Connect(tlsPort);
  for (char c : request) {
    // One record per byte.
    tls.Client->IOHandler()->Write(std::string(1, c));
    ASSERT_TRUE(WaitUntilQuiet());
  }
  EXPECT_EQ(tls.Client->IOHandler()->ReadLn(LF, 10000), "HTTP/1.1 200 OK");
  EXPECT_EQ(fx.Requests.load(), 2);
  EXPECT_EQ(fx.Seen("document"), "/bytes");
}

// A request refused at its head ends the connection with its reply even while the peer goes on
// sending what was refused, and the replies before it that still wait in the server's socket
// (for a peer whose small receive buffer is full) reach it too. A plain close with the peer's
// bytes unread would reset the connection and throw away whatever the server had not sent yet.
TEST(WSHTTPServer, ARefusalReachesAPeerThatIsStillSending) {
  struct TRow {
    const char* Name;
    std::string Request;
    const char* Status;
  } rows[] = {
      {"a body past MaximumBodySize", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "413"},
      {"a Content-Length that is no number", "POST /bad HTTP/1.1\r\nHost: x\r\nContent-Length: 1e9\r\n\r\n", "400"},
      {"a head past MaximumHeaderSize",
       "GET /long HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(32768, 'h') + "\r\n\r\n", "431"},
      {"a head line past MaximumHeaderSize", "GET /long HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(32768, 'h'),
       "431"},
      {"a head the application blocks", "POST /blocked HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n", "403"},
  };
  constexpr int cGets = 200;
  std::string gets;
  for (int i = 0; i < cGets; ++i) gets += "GET /r HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string after(512 * 1024, 'b');
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TWSHTTPFixture fx;
    fx.Server->SetKeepAlive(true);
    fx.Server->HTTPServer()->MaximumBodySize = 1000;
    fx.Server->HTTPServer()->MaximumHeaderSize = 16384;
    fx.Server->HTTPServer()->OnHeadersAvailable = [](TIdContext*, const std::string& aUri, TIdHeaderList*,
                                                     bool& aGoOn) { aGoOn = aUri != "/blocked"; };
    fx.Start();
    TRawPeer peer;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_TRUE(peer.Connect(fx.Port));
    // Not checked: what the server does not read is the point.
    peer.Send(gets + row.Request + after);
    ASSERT_TRUE(WaitUntil(
        [&] {
          TIdListLock<TIdContext> contexts(fx.Server->GetTCPServer()->Contexts());
          return contexts->Count() == 0;
        },
        10000 * cSlowBuildFactor));
    const std::string replies = peer.Receive(16 * 1024 * 1024, 10000);
    int answered = 0;
    for (size_t at = replies.find("HTTP/1.1 200 "); at != std::string::npos; at = replies.find("HTTP/1.1 200 ", at + 1))
      ++answered;
    EXPECT_EQ(answered, cGets);
    const size_t last = replies.rfind("HTTP/1.1 ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(replies.substr(last, 12), std::string("HTTP/1.1 ") + row.Status);
    EXPECT_TRUE(peer.WaitClosed(10000));
  }
}

// -- Connections that say nothing ----------------------------------------------------------------

TEST(WSHTTPServer, ReadEmptySourceDropsASilentConnection) {
  TWSHTTPFixture fx;
  fx.Server->ReadEmptySource = 3;
  fx.Server->RequestTimeOut = 60000;
  fx.Server->Options()->SetReadTimeOut(20);
  fx.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(fx.Port));
  const uint64_t start = GetTickCount64();
  EXPECT_TRUE(WaitForPeerClose(peer.Fd(), 10000));
  EXPECT_LT(GetTickCount64() - start, 10000u);
}

}  // namespace
}  // namespace vrn::test
