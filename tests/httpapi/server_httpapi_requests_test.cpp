// The server.sys server's requests from real clients over loopback: bodies sent with a length or
// in chunks arrive whole (in OnHTTPRequest, through an upload and through a forward), bodies past
// the bound are refused unread, the gates answer before any body is read, long-poll and protocol
// posts reach their handlers, the event-stream fallback streams after a response head and is
// let go when it ends, a HEAD of a built-in file is answered as its GET, an upgrade for another
// version gets 426, and a connection's end found by a writer waits for its reader.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "auth/jwt_server.h"
#include "client/client_fixtures.h"
#include "common/run_program.h"
#include "common/temp_file.h"
#include "platform/http_server_api_fixture.h"
#include "server_httpapi_fixture.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Binary bytes with every value, CR, LF and NUL among them.
char BodyByte(size_t aIndex) { return static_cast<char>((aIndex * 131 + aIndex / 977) & 0xFF); }

std::string BodyOf(size_t aSize) {
  std::string body(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) body[i] = BodyByte(i);
  return body;
}

// What a handler saw, and how often it was reached.
struct TSeenRequests {
  void Note(const THttpServerRequest& aRequest) {
    std::lock_guard<std::mutex> g(Lock);
    Content = aRequest.Content;
    Method = aRequest.Method;
    ++Count;
  }
  std::string LastContent() {
    std::lock_guard<std::mutex> g(Lock);
    return Content;
  }
  std::mutex Lock;
  std::string Content, Method;
  std::atomic<int> Count{0};
};

// A handler that records the request and answers with its body's length.
void AnswerWithLength(TvrnWebSocketServer_HTTPAPI& s, TSeenRequests& aSeen) {
  s.OnHTTPRequest = [&aSeen](TvrnWSConnection_HTTPAPI*, const THttpServerRequest& r, THttpServerResponse& a) {
    aSeen.Note(r);
    a.ResponseNo = 200;
    a.ContentText = r.Method + " " + std::to_string(r.Content.size());
  };
}

const std::vector<std::string> cChunked = {"-H", "Transfer-Encoding: chunked"};

std::vector<std::string> With(std::vector<std::string> aArgs, const std::vector<std::string>& aMore) {
  aArgs.insert(aArgs.end(), aMore.begin(), aMore.end());
  return aArgs;
}

// The socket ends with a reset: the listener hears of it at once, with or without a receive.
void Reset(TRawClient& aClient) {
  const linger abort{1, 0};
  ::setsockopt(aClient.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  aClient.Close();
}

std::string RawUpgradeWithVersion(const std::string& aVersion) {
  return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
         aVersion + "\r\n\r\n";
}

// A masked text frame of a client.
std::string MaskedText(const std::string& aText) {
  std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | aText.size())};
  const char key[4] = {0x21, 0x43, 0x65, 0x07};
  f.append(key, 4);
  for (size_t i = 0; i < aText.size(); ++i) f += static_cast<char>(aText[i] ^ key[i % 4]);
  return f;
}

// -- Bodies -----------------------------------------------------------------------------------

TEST(HttpApiServerBodies, LengthAndChunkedBodiesArriveWhole) {
  constexpr size_t cSize = 1024 * 1024;
  const std::string expected = BodyOf(cSize);
  TTempFile data("httpapi_body", cSize, BodyByte);
  TSeenRequests seen;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) { AnswerWithLength(s, seen); });
  struct TCase {
    const char* Name;
    std::vector<std::string> Framing;
  };
  const TCase cases[] = {{"length", {}}, {"chunks", cChunked}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int before = seen.Count;
    EXPECT_EQ(Curl(With({"--data-binary", "@" + data.Path(), fx.Base() + "/in"}, c.Framing)),
              "POST " + std::to_string(cSize));
    EXPECT_EQ(seen.Count, before + 1);
    EXPECT_TRUE(seen.LastContent() == expected);
  }
}

TEST(HttpApiServerBodies, ChunkedUploadIsExtractedWhole) {
  constexpr size_t cSize = 1024 * 1024;
  TTempFile part("httpapi_part", cSize, BodyByte);
  const std::string save = NewTempFolder();
  TSeenRequests seen;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.HTTPUploadFiles()->StreamType = pstFileStream;
    s.HTTPUploadFiles()->SaveDirectory = save;
    s.HTTPUploadFiles()->RemoveBoundaries = true;
    AnswerWithLength(s, seen);
  });
  // The body goes to the upload's file, not to Content.
  EXPECT_EQ(Curl(With({"-F", "file=@" + part.Path(), fx.Base() + "/up"}, cChunked)), "POST 0");
  const std::string name = part.Path().substr(part.Path().rfind('/') + 1);
  EXPECT_TRUE(ReadTextFile(save + name) == BodyOf(cSize));
  std::system(("rm -rf '" + save + "'").c_str());
}

TEST(HttpApiServerBodies, ChunkedBodyIsForwardedWhole) {
  constexpr size_t cSize = 1024 * 1024;
  TTempFile data("httpapi_forward", cSize, BodyByte);
  TSeenRequests seen;
  THttpApiServerFixture backend([&](TvrnWebSocketServer_HTTPAPI& s) { AnswerWithLength(s, seen); });
  THttpApiServerFixture front([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnBeforeForwardHTTP = [&](TvrnWSConnection_HTTPAPI*, const THttpServerRequest&, TvrnWSServerForwardHTTP* f) {
      f->URL = backend.Base();
      f->Enabled = true;
    };
  });
  EXPECT_EQ(Curl(With({"--data-binary", "@" + data.Path(), front.Base() + "/p"}, cChunked)),
            "POST " + std::to_string(cSize));
  EXPECT_TRUE(seen.LastContent() == BodyOf(cSize));
}

// A body kept in memory is bounded (by its length before anything is read, by its chunks as
// they come); an upload's stream is not.
TEST(HttpApiServerBodies, BodiesPastTheBoundAreRefused) {
  TSeenRequests seen;
  const std::string save = NewTempFolder();
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.MaximumBodySize = 1000;
    s.HTTPUploadFiles()->StreamType = pstFileStream;
    s.HTTPUploadFiles()->SaveDirectory = save;
    s.HTTPUploadFiles()->RemoveBoundaries = true;
    AnswerWithLength(s, seen);
  });
  TTempFile part("httpapi_bound", 5000, BodyByte);
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Code;
    bool Handled;
  };
  const TCase cases[] = {
      {"length at the bound", {"--data-binary", std::string(1000, 'a')}, "200", true},
      {"length past the bound", {"--data-binary", std::string(1001, 'a')}, "413", false},
      {"chunks past the bound", With({"--data-binary", "@" + part.Path()}, cChunked), "413", false},
      {"upload past the bound", {"-F", "file=@" + part.Path()}, "200", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int before = seen.Count;
    EXPECT_EQ(Curl(With({"-o", "/dev/null", "-w", "%{http_code}", fx.Base() + "/b"}, c.Args)), c.Code);
    EXPECT_EQ(seen.Count, before + (c.Handled ? 1 : 0));
  }
  const std::string name = part.Path().substr(part.Path().rfind('/') + 1);
  EXPECT_EQ(ReadTextFile(save + name).size(), 5000u);
  std::system(("rm -rf '" + save + "'").c_str());
}

// The gates decide on the head: a refused request is answered while its body has not even been
// sent, and its handler never runs.
TEST(HttpApiServerBodies, GatesAnswerBeforeTheBodyIsRead) {
  auto validator = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  validator->JWTOptions()->Algorithms()->HS()->Secret = "shared";
  struct TCase {
    const char* Name;
    bool Jwt;
    std::string Framing;
    std::string Status;
  };
  const TCase cases[] = {
      {"Basic, a length", false, "Content-Length: 900000000\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"Basic, chunks", false, "Transfer-Encoding: chunked\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"bearer, a length", true, "Content-Length: 900000000\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSeenRequests seen;
    THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
      s.Authentication()->Enabled = true;
      if (c.Jwt) s.Authentication()->JWT()->JWT = validator.get();
      else s.Authentication()->Basic()->Enabled = true;
      AnswerWithLength(s, seen);
    });
    TRawClient client(fx.Port);
    ASSERT_TRUE(client.Send("POST /private HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fx.Port) + "\r\n" +
                            c.Framing + "\r\n"));
    const std::string head = client.ReadHead();
    EXPECT_EQ(head.substr(0, c.Status.size()), c.Status) << head.substr(0, 200);
    EXPECT_EQ(seen.Count, 0);
  }
}

// -- Posts ------------------------------------------------------------------------------------

// A long-poll post delivers its body to the connection its path names, as a text that
// connection received; the poster gets an empty 200.
TEST(HttpApiServerPosts, LongPollPostsReachTheirConnection) {
  std::mutex guidLock;
  std::string guid;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnConnect = [&](TvrnWSConnection* c) {
      std::lock_guard<std::mutex> g(guidLock);
      guid = c->Guid();
    };
  });
  TClientEvents events;
  auto client = NewClient(fx.URL("/poll"), &events);
  ASSERT_TRUE(client->Connect(cConnectMs)) << events.LastException();
  // The connection is listed before its connect event has run: wait for the id the event keeps.
  std::string target;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(guidLock);
    target = guid;
    return !target.empty();
  }));
  struct TCase {
    const char* Name;
    std::vector<std::string> Framing;
  };
  const TCase cases[] = {{"length", {}}, {"chunks", cChunked}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const std::string text = std::string("posted ") + cases[i].Name;
    // The fixture's message handler echoes: the text comes back on the WebSocket.
    EXPECT_EQ(Curl(With({"-w", "%{http_code} %{content_type}", "--data-binary", text, fx.Base() + "/vrn/xhr/" + target},
                        cases[i].Framing)),
              "200 text/html");
    ASSERT_TRUE(WaitUntil([&] { return events.Messages.load() > static_cast<int>(i); }));
    EXPECT_EQ(events.Message(i), text);
  }
  // A post for no connection is refused, and delivers nothing.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "lost", fx.Base() + "/vrn/xhr/nobody"}),
            "400");
  client->Disconnect(cConnectMs);
  EXPECT_EQ(events.Messages.load(), 2);
}

TEST(HttpApiServerPosts, ProtocolPostsReachTheirObject) {
  std::atomic<int> calls{0};
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.MaxReadBufferSize = 100;
    s.RegisterProtocol("chat")->OnHTTPRequest = [&](TvrnWSConnection*, const std::string& p, const std::string& b,
                                                    std::string& r) {
      ++calls;
      r = "chat got [" + p + "] [" + b + "]";
    };
  });
  struct TCase {
    const char* Name;
    std::string Path;
    std::vector<std::string> Args;
    std::string Answer;
    int Calls;
  };
  const TCase cases[] = {
      {"length", "/vrn/protocol/chat//a/b", {"--data-binary", "body"}, "chat got [a/b] [body]\n200 text/html", 1},
      {"chunks", "/vrn/protocol/chat/x", With({"--data-binary", "chunked body"}, cChunked),
       "chat got [x] [chunked body]\n200 text/html", 1},
      {"past MaxReadBufferSize", "/vrn/protocol/chat/x", {"--data-binary", std::string(101, 'b')}, "\n413 ", 0},
      {"nobody serves it", "/vrn/protocol/other/x", {"--data-binary", "body"}, "\n400 ", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int before = calls;
    EXPECT_EQ(Curl(With({"-w", "\n%{http_code} %{content_type}", fx.Base() + c.Path}, c.Args)), c.Answer);
    EXPECT_EQ(calls, before + c.Calls);
  }
}

// -- The event-stream fallback -----------------------------------------------------------------

const std::string cEventStreamRequest = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";

TEST(HttpApiServerEventStream, StreamsAfterItsHeadUntilItsClientGoes) {
  std::mutex guidLock;
  std::string guid;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.FallBack()->ServerSentEvents()->Enabled = true;
    s.OnConnect = [&](TvrnWSConnection* c) {
      std::lock_guard<std::mutex> g(guidLock);
      guid = c->Guid();
      ++fx.Connects;
    };
  });
  TRawClient client(fx.Port);
  ASSERT_TRUE(client.Send(cEventStreamRequest));
  const std::string start = client.ReadUntil([](const std::string& s) {
    return std::regex_search(s, std::regex("\r\n\r\nretry: 3000000\r\ndata: [0-9A-F]{32}\r\ndata: [0-9A-F]{32}\r\n"));
  });
  EXPECT_EQ(start.substr(0, 17), "HTTP/1.1 200 OK\r\n") << start;
  EXPECT_NE(start.find("Content-Type: text/event-stream\r\n"), std::string::npos) << start;
  {
    std::lock_guard<std::mutex> g(guidLock);
    EXPECT_NE(start.find("\r\n\r\nretry: 3000000\r\ndata: " + guid + "\r\ndata: " + guid + "\r\n"), std::string::npos)
        << start;
  }
  // One head for the whole stream.
  EXPECT_EQ(start.find("HTTP/1.1", 1), std::string::npos) << start;
  EXPECT_EQ(fx.Server->Count(), 1);
  EXPECT_EQ(fx.Connects, 1);
  fx.Server->Broadcast("news");
  EXPECT_NE(client.ReadUntil([](const std::string& s) { return s.find("data: news\r\n") != std::string::npos; })
                .find("data: news\r\n"),
            std::string::npos);
  Reset(client);
  EXPECT_TRUE(WaitUntil([&] { return fx.Disconnects == 1 && fx.Server->Count() == 0; }));
}

// The client is gone before the stream's first write: the connection is announced, then let go
// (its end reported, nothing left in the list).
TEST(HttpApiServerEventStream, AStartThatFailsLeavesNothingListed) {
  const int before = HttpApiConnectionCount();
  std::unique_ptr<TRawClient> client;
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.FallBack()->ServerSentEvents()->Enabled = true;
    s.OnConnect = [&](TvrnWSConnection*) {
      Reset(*client);
      WaitUntil([&] { return HttpApiConnectionCount() == before; });
    };
  });
  client = std::make_unique<TRawClient>(fx.Port);
  ASSERT_TRUE(client->Send(cEventStreamRequest));
  EXPECT_TRUE(WaitUntil([&] { return fx.Disconnects == 1; }));
  EXPECT_EQ(fx.Server->Count(), 0);
}

// -- Built-in files and upgrades --------------------------------------------------------------

TEST(HttpApiServerHTTP, HeadOfABuiltInFileIsAnsweredAsItsGet) {
  THttpApiServerFixture fx;
  for (const std::string verb : {"GET", "HEAD"}) {
    SCOPED_TRACE(verb);
    const std::string out = Curl({verb == "HEAD" ? "-I" : "-i", fx.Base() + "/js/vrnWebSockets.js"});
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK") << out.substr(0, 300);
    EXPECT_NE(out.find("Content-Type: text/javascript"), std::string::npos);
    const size_t end = out.find("\r\n\r\n");
    const std::string body = end == std::string::npos ? std::string() : out.substr(end + 4);
    EXPECT_EQ(body.find("vrnWebSocket") != std::string::npos, verb == "GET");
  }
}

TEST(HttpApiServerWebSocket, UpgradesForAnotherVersionGet426) {
  THttpApiServerFixture fx;
  for (const std::string version : {"8", "99", "13"}) {
    SCOPED_TRACE(version);
    TRawClient client(fx.Port);
    ASSERT_TRUE(client.Send(RawUpgradeWithVersion(version)));
    if (version == "13") {
      EXPECT_EQ(client.ReadHead().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
      continue;
    }
    const std::string reply = client.ReadToClose();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 426 Upgrade Required") << reply;
    EXPECT_NE(reply.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(client.PeerClosed);
  }
  EXPECT_TRUE(WaitUntil([&] { return fx.Connects == 1; }));
}

// A write on another thread finds the peer gone while the connection's reader is still inside
// its message handler: the end (OnDisconnect, which lets go of the buffers that reader uses)
// waits until the handler is back.
TEST(HttpApiServerWebSocket, AnEndFoundByAWriterWaitsForTheReader) {
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int> endsWhileInside{0};
  THttpApiServerFixture fx([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.OnMessage = [&](TvrnWSConnection*, const std::string&) {
      inside = true;
      WaitUntil([&] { return release.load(); }, 20000);
      inside = false;
    };
    s.OnDisconnect = [&](TvrnWSConnection*, Integer) {
      if (inside) ++endsWhileInside;
      ++fx.Disconnects;
    };
  });
  TRawClient client(fx.Port);
  ASSERT_TRUE(client.Send(RawUpgradeWithVersion("13")));
  client.ReadHead();
  ASSERT_TRUE(WaitUntil([&] { return fx.Server->Count() == 1; }));
  TvrnWSConnectionServer_BasePtr connection = fx.Server->GetConnectionByIndex(0);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client.Send(MaskedText("x")));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  // The peer goes quietly (everything it was sent was read): only a write finds out.
  client.Close();
  EXPECT_TRUE(WaitUntil([&] {
    connection->WriteData("y");
    return connection->Disconnected();
  }));
  EXPECT_EQ(fx.Disconnects, 0);
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return fx.Disconnects == 1 && fx.Server->Count() == 0; }));
  EXPECT_EQ(endsWhileInside, 0);
}

}  // namespace
