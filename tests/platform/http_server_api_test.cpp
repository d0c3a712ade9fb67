// The HTTP listener through its sixteen exports: the request laid out in the caller's buffer,
// responses with their flags, bodies, opaque (upgraded) streams with completions on a port,
// routing by URL prefix and host, and the end of connections.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_server_api_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string Str(const char* AText, size_t ALength) { return std::string(AText ? AText : "", ALength); }

TEST(HttpServerApi, BindsByNameAndCanBeHidden) {
  HMODULE lib = LoadLayerLibrary("httpapi.dll");
  ASSERT_NE(lib, nullptr);
  for (const char* name :
       {"HttpInitialize", "HttpTerminate", "HttpReceiveHttpRequest", "HttpSendHttpResponse",
        "HttpReceiveRequestEntityBody", "HttpSetServiceConfiguration", "HttpDeleteServiceConfiguration",
        "HttpSendResponseEntityBody", "HttpCreateServerSession", "HttpCreateRequestQueue",
        "HttpSetServerSessionProperty", "HttpCreateUrlGroup", "HttpAddUrlToUrlGroup", "HttpRemoveUrlFromUrlGroup",
        "HttpSetUrlGroupProperty", "HttpWaitForDisconnect"})
    EXPECT_NE(GetLayerProc(lib, name), nullptr) << name;
  SetLayerLibraryHidden("httpapi.dll", true);
  EXPECT_EQ(LoadLayerLibrary("httpapi.dll"), nullptr);
  SetLayerLibraryHidden("httpapi.dll", false);
  EXPECT_NE(LoadLayerLibrary("httpapi.dll"), nullptr);
  EXPECT_EQ(Win32ErrorMessage(ERROR_CONNECTION_INVALID), "An operation was attempted on a nonexistent network connection.");
}

TEST(HttpServerApi, RequestIsLaidOutInTheCallersBuffer) {
  THttpApiServer server;
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Connected);
  ASSERT_TRUE(client.Send("MKCOL /a/./b/../Docs%41?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(server.Number) +
                          "\r\nContent-Type:  text/plain \r\nX-One: 1\r\nX-Two: two\r\nContent-Type: second\r\n"
                          "Authorization: Basic dTpw\r\n\r\n"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  HTTP_REQUEST_V2& r = *got.Request();
  // Every pointer lies inside the buffer, within the size the call reported.
  const char* begin = reinterpret_cast<const char*>(got.Buffer.data());
  const char* end = begin + got.Bytes;
  for (const void* p : {static_cast<const void*>(r.pRawUrl), static_cast<const void*>(r.CookedUrl.pFullUrl),
                        static_cast<const void*>(r.Headers.pUnknownHeaders),
                        static_cast<const void*>(r.Address.pRemoteAddress)})
    EXPECT_TRUE(p >= begin && p < end);
  EXPECT_EQ(r.Verb, 16u);  // MKCOL
  EXPECT_EQ(r.Version.MajorVersion, 1);
  EXPECT_EQ(r.Version.MinorVersion, 1);
  EXPECT_EQ(Str(r.pRawUrl, r.RawUrlLength), "/a/./b/../Docs%41?x=1&y=%20");
  EXPECT_EQ(Str(r.CookedUrl.pFullUrl, r.CookedUrl.FullUrlLength),
            "http://127.0.0.1:" + std::to_string(server.Number) + "/a/DocsA?x=1&y=%20");
  EXPECT_EQ(Str(r.CookedUrl.pAbsPath, r.CookedUrl.AbsPathLength), "/a/DocsA");
  EXPECT_EQ(Str(r.CookedUrl.pQueryString, r.CookedUrl.QueryStringLength), "?x=1&y=%20");
  // The first of a repeated header is the known one; later ones travel as unknown headers.
  EXPECT_EQ(got.Known(HttpHeaderContentType), "text/plain");
  EXPECT_EQ(got.Known(HttpHeaderAuthorization), "Basic dTpw");
  ASSERT_EQ(r.Headers.UnknownHeaderCount, 3);
  const HTTP_UNKNOWN_HEADER* u = r.Headers.pUnknownHeaders;
  EXPECT_EQ(Str(u[0].pName, u[0].NameLength) + "=" + Str(u[0].pRawValue, u[0].RawValueLength), "X-One=1");
  EXPECT_EQ(Str(u[1].pName, u[1].NameLength) + "=" + Str(u[1].pRawValue, u[1].RawValueLength), "X-Two=two");
  EXPECT_EQ(Str(u[2].pName, u[2].NameLength) + "=" + Str(u[2].pRawValue, u[2].RawValueLength),
            "Content-Type=second");
  // Basic information only where the URL group asks for it.
  EXPECT_EQ(r.RequestInfoCount, 0);
  const auto* remote = reinterpret_cast<const TSockAddrIn*>(r.Address.pRemoteAddress);
  EXPECT_EQ(remote->Family, Id_AF_INET);
  EXPECT_EQ(ntohs(remote->Port), client.LocalPort());
  const auto* local = reinterpret_cast<const TSockAddrIn*>(r.Address.pLocalAddress);
  EXPECT_EQ(ntohs(local->Port), server.Number);
  EXPECT_EQ(local->Addr[0], 127);
  EXPECT_NE(r.RequestId, 0u);
  EXPECT_NE(r.ConnectionId, 0u);

  ASSERT_EQ(server.Respond(r.RequestId, 200, "hello", 0, {{"Server", "test"}}), 0u);
  const std::string reply = client.ReadHead(5);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(reply.find("\r\nServer: test\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nContent-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 9), "\r\n\r\nhello");
  // Done with the request: its id is no longer good.
  EXPECT_EQ(server.SendEntity(r.RequestId, "late", 0), ERROR_CONNECTION_INVALID);
}

TEST(HttpServerApi, UnknownVerbAndBasicInformation) {
  THttpApiServer server;
  HTTP_SERVER_AUTHENTICATION_INFO auth{};
  auth.Flags.Present = 1;
  auth.AuthSchemes = HTTP_AUTH_ENABLE_BASIC;
  ASSERT_EQ(Api().HttpSetUrlGroupProperty(server.Group, HttpServerAuthenticationProperty, &auth, sizeof auth), 0u);
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: basic dTpw\r\n\r\n"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  HTTP_REQUEST_V2& r = *got.Request();
  EXPECT_EQ(r.Verb, 1u);
  EXPECT_EQ(Str(r.pUnknownVerb, r.UnknownVerbLength), "BREW");
  ASSERT_EQ(r.RequestInfoCount, 1);
  EXPECT_EQ(r.pRequestInfo[0].InfoType, 0u);
  EXPECT_EQ(static_cast<HTTP_REQUEST_AUTH_INFO*>(r.pRequestInfo[0].pInfo)->AuthType, HttpRequestAuthTypeBasic);
}

// A request that does not fit is refused with 431 and reported with the size it needs.
TEST(HttpServerApi, TooSmallBufferAnswers431) {
  THttpApiServer server;
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(3000, 'a') + "\r\n\r\n"));
  TReceived small(1024);
  server.Receive(small);
  EXPECT_EQ(small.Result, ERROR_MORE_DATA);
  EXPECT_GT(small.Bytes, 3000u);
  EXPECT_EQ(client.ReadToClose().substr(0, 12), "HTTP/1.1 431");
  EXPECT_TRUE(client.PeerClosed);
}

TEST(HttpServerApi, BodiesByLengthAndChunked) {
  struct TCase {
    const char* Name;
    std::string Head;
    std::string Body;  // as sent
    std::string Expected;
  };
  const std::string big(100000, 'q');
  const TCase cases[] = {
      {"length", "Content-Length: 100000\r\n", big, big},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "hello world"},
  };
  THttpApiServer server;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client(server.Number);
    ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.Head + "\r\n"));
    TReceived got;
    server.Receive(got);
    ASSERT_EQ(got.Result, 0u);
    const HTTP_REQUEST_ID id = got.Request()->RequestId;
    // The body arrives while a blocking receive waits for it to fill the buffer.
    std::thread sender([&] { client.Send(c.Body); });
    std::string body;
    std::vector<char> buf(70000);
    uint32_t result = 0;
    for (;;) {
      uint32_t n = 0;
      result = Api().HttpReceiveRequestEntityBody(server.Queue, id, HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER,
                                                  buf.data(), static_cast<uint32_t>(buf.size()), &n, nullptr);
      if (result != 0) break;
      body.append(buf.data(), n);
      if (body.size() < c.Expected.size()) {
        EXPECT_EQ(n, buf.size());  // filled
      }
    }
    sender.join();
    EXPECT_EQ(result, ERROR_HANDLE_EOF);
    EXPECT_EQ(body, c.Expected);
    ASSERT_EQ(server.Respond(id, 200, "ok"), 0u);
    EXPECT_NE(client.ReadHead(2).find("\r\n\r\nok"), std::string::npos);
  }
}

// The program's way with an upgrade: 101 sent opaque, then the request's entity body is the
// peer's raw stream (first the bytes that came behind the head), entity sends write raw bytes,
// and every completion arrives on the port.
TEST(HttpServerApi, OpaqueStreamAfterUpgrade) {
  THttpApiServer server;
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nEARLY"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  const HTTP_REQUEST_ID id = got.Request()->RequestId;
  const HTTP_CONNECTION_ID connection = got.Request()->ConnectionId;

  TOverlapped sendOv{}, waitOv{}, recvOv{};
  ASSERT_EQ(server.Respond(id, 101, "", HTTP_SEND_RESPONSE_FLAG_OPAQUE | HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
                           {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, &sendOv),
            ERROR_IO_PENDING);
  TCompletion sent = TakeCompletion(server.Port);
  EXPECT_TRUE(sent.Ok);
  EXPECT_EQ(sent.Overlapped, &sendOv);
  EXPECT_EQ(sent.Key, 7u);
  const std::string head = client.ReadHead();
  EXPECT_EQ(head.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(head.find("Date:"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
  ASSERT_EQ(Api().HttpWaitForDisconnect(server.Queue, connection, &waitOv), ERROR_IO_PENDING);

  char buf[64];
  auto receive = [&] {
    return Api().HttpReceiveRequestEntityBody(server.Queue, id, 0, buf, sizeof buf, nullptr, &recvOv);
  };
  // An overlapped call is pending even when its bytes are there: the packet brings them.
  ASSERT_EQ(receive(), ERROR_IO_PENDING);
  TCompletion early = TakeCompletion(server.Port);
  ASSERT_TRUE(early.Ok);
  EXPECT_EQ(early.Overlapped, &recvOv);
  EXPECT_EQ(Str(buf, early.Bytes), "EARLY");

  ASSERT_EQ(receive(), ERROR_IO_PENDING);
  ASSERT_TRUE(client.Send("ping"));
  TCompletion data = TakeCompletion(server.Port);
  ASSERT_TRUE(data.Ok);
  EXPECT_EQ(Str(buf, data.Bytes), "ping");
  // Raw bytes out, synchronously.
  EXPECT_EQ(server.SendEntity(id, "pong", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), 0u);
  client.Data.clear();
  EXPECT_EQ(client.ReadUntil([](const std::string& s) { return s.size() >= 4; }), "pong");

  // The peer goes: the pending receive fails, the disconnect wait completes.
  ASSERT_EQ(receive(), ERROR_IO_PENDING);
  client.Close();
  bool receiveFailed = false, waitDone = false;
  for (int i = 0; i < 2; ++i) {
    TCompletion c = TakeCompletion(server.Port);
    if (c.Overlapped == &recvOv) receiveFailed = !c.Ok && c.Error == ERROR_CONNECTION_INVALID;
    if (c.Overlapped == &waitOv) waitDone = c.Ok;
  }
  EXPECT_TRUE(receiveFailed);
  EXPECT_TRUE(waitDone);
  EXPECT_EQ(server.SendEntity(id, "x", 0), ERROR_CONNECTION_INVALID);
  EXPECT_EQ(Api().HttpWaitForDisconnect(server.Queue, connection, nullptr), ERROR_CONNECTION_INVALID);
}

// DISCONNECT ends the response and the connection; without a length the body runs to the close.
TEST(HttpServerApi, MoreDataThenDisconnect) {
  THttpApiServer server;
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  const HTTP_REQUEST_ID id = got.Request()->RequestId;
  ASSERT_EQ(server.Respond(id, 200, "part1,",
                           HTTP_SEND_RESPONSE_FLAG_MORE_DATA | HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA),
            0u);
  ASSERT_EQ(server.SendEntity(id, "part2", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), 0u);
  ASSERT_EQ(server.SendEntity(id, "", HTTP_SEND_RESPONSE_FLAG_DISCONNECT), 0u);
  const std::string reply = client.ReadToClose();
  EXPECT_TRUE(client.PeerClosed);
  EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 15), "\r\n\r\npart1,part2");
  client.Close();
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }));
}

// A response head first, then its body in pieces as the program has them (server-sent events,
// a download): each piece reaches the peer when it is sent, and the stream ends by a last piece,
// by a DISCONNECT, or by the peer leaving, which the disconnect wait reports once a piece meets
// the peer's reset. A peer that ends its sending side meanwhile, with nothing waiting for it,
// still reads: a finite answer goes on to its last piece (its FIN alone tells nothing more),
// while an event stream, which never ends by itself, ends with it.
TEST(HttpServerApi, StreamedBodyReachesThePeerAsItIsSent) {
  enum TEnd { eLastPiece, eDisconnect, ePeerLeaves, ePeerEndsSending, ePeerEndsEventStream };
  for (TEnd end : {eLastPiece, eDisconnect, ePeerLeaves, ePeerEndsSending, ePeerEndsEventStream}) {
    SCOPED_TRACE(end);
    THttpApiServer server;
    TRawClient client(server.Number);
    ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
    TReceived got;
    server.Receive(got);
    ASSERT_EQ(got.Result, 0u);
    const HTTP_REQUEST_ID id = got.Request()->RequestId;
    // No piece before the head.
    EXPECT_EQ(server.SendEntity(id, "data: early\n\n", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), ERROR_INVALID_PARAMETER);
    const char* type = end == ePeerEndsSending ? "application/octet-stream" : "text/event-stream";
    ASSERT_EQ(server.Respond(id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
                             {{"Content-Type", type}, {"Cache-Control", "no-cache"}}),
              0u);
    const std::string head = client.ReadHead();
    EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
    TOverlapped waitOv{};
    ASSERT_EQ(Api().HttpWaitForDisconnect(server.Queue, got.Request()->ConnectionId, &waitOv), ERROR_IO_PENDING);
    for (const char* event : {"data: one\n\n", "data: two\n\n"}) {
      client.Data.clear();
      ASSERT_EQ(server.SendEntity(id, event, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), 0u);
      EXPECT_EQ(client.ReadUntil([&](const std::string& s) { return s.size() >= std::strlen(event); }), event);
      EXPECT_FALSE(client.PeerClosed);
    }
    client.Data.clear();
    if (end == ePeerEndsSending) {
      ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
      // Time to see the FIN: the stream is not ended for it.
      EXPECT_EQ(TakeCompletion(server.Port, 500).Overlapped, nullptr);
    }
    if (end == ePeerLeaves) {
      client.Close();
      EXPECT_TRUE(WaitUntil([&] { return server.SendEntity(id, "data: ping\n\n", HTTP_SEND_RESPONSE_FLAG_MORE_DATA) != 0; }));
    } else if (end == ePeerEndsEventStream) {
      // The stream ends with the peer's sending: the disconnect wait completes without a send.
      ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
      EXPECT_EQ(client.ReadToClose(), "");
      EXPECT_TRUE(client.PeerClosed);
    } else {
      ASSERT_EQ(server.SendEntity(id, "data: last\n\n", end == eDisconnect ? HTTP_SEND_RESPONSE_FLAG_DISCONNECT : 0),
                0u);
      EXPECT_EQ(client.ReadToClose(), "data: last\n\n");
      EXPECT_TRUE(client.PeerClosed);
    }
    TCompletion gone = TakeCompletion(server.Port);
    EXPECT_EQ(gone.Overlapped, &waitOv);
    EXPECT_TRUE(gone.Ok);
    EXPECT_EQ(server.SendEntity(id, "data: after\n\n", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), ERROR_CONNECTION_INVALID);
    client.Close();
    EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }));
  }
}

// A connection carries its next request once the last one is answered in whole.
TEST(HttpServerApi, KeepAliveServesTheNextRequest) {
  THttpApiServer server;
  TRawClient client(server.Number);
  // Two requests in one write: the second waits until the first is answered.
  ASSERT_TRUE(client.Send("GET /1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  for (const char* path : {"/1", "/2"}) {
    TReceived got;
    server.Receive(got);
    ASSERT_EQ(got.Result, 0u);
    EXPECT_EQ(Str(got.Request()->pRawUrl, got.Request()->RawUrlLength), path);
    ASSERT_EQ(server.Respond(got.Request()->RequestId, 200, path), 0u);
  }
  const std::string replies = client.ReadUntil([](const std::string& s) { return s.find("/2") != std::string::npos; });
  EXPECT_NE(replies.find("\r\n\r\n/1HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_FALSE(client.PeerClosed);
}

// A peer that ends its sending side behind a kept-alive request has sent its last request, not
// given up its answer: what waits for it still goes out, then the connection ends.
TEST(HttpServerApi, AKeptAliveReplyGoesWholeToAPeerThatEndedItsSending) {
  THttpApiServer server;
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  // More than the sockets hold while the peer reads nothing: most of it waits in the layer.
  const std::string body(size_t(8) << 20, 'b');
  ASSERT_EQ(server.Respond(got.Request()->RequestId, 200, body), 0u);
  const std::string reply = client.ReadToClose();
  EXPECT_TRUE(client.PeerClosed);
  EXPECT_NE(reply.find("\r\nContent-Length: 8388608\r\n"), std::string::npos) << reply.substr(0, 200);
  const size_t head = reply.find("\r\n\r\n");
  EXPECT_EQ(head == std::string::npos ? 0 : reply.size() - head - 4, body.size());
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }));
}

TEST(HttpServerApi, RoutesByLongestPrefixAndHost) {
  THttpApiServer server(false);
  const int port = FreePort();
  const std::string p = std::to_string(port);
  ASSERT_EQ(server.AddUrl("http://127.0.0.1:" + p + "/", 1), 0u);
  ASSERT_EQ(server.AddUrl("http://127.0.0.1:" + p + "/api/", 2), 0u);
  ASSERT_EQ(server.AddUrl("http://127.0.0.1:" + p + "/api/v2/", 3), 0u);
  ASSERT_EQ(server.AddUrl("http://*:" + p + "/weak/", 4), 0u);
  ASSERT_EQ(server.AddUrl("http://127.0.0.1:" + p + "/API/", 9), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(server.AddUrl("https://127.0.0.1:" + p + "/tls/", 9), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(server.AddUrl("ftp://127.0.0.1:" + p + "/", 9), ERROR_INVALID_PARAMETER);
  struct TCase {
    const char* Target;
    const char* Host;
    uint64_t Context;  // 0: refused with Status
    const char* Status;
  };
  const TCase cases[] = {
      {"/", "127.0.0.1", 1, ""},
      {"/api", "127.0.0.1", 2, ""},  // the prefix without its closing slash
      {"/Api/x", "127.0.0.1", 2, ""},
      {"/api/v2/z?q", "127.0.0.1:1", 3, ""},
      {"/api/v2/../v3", "127.0.0.1", 2, ""},
      {"/weak/x", "other.example", 4, ""},
      {"/x", "other.example", 0, "404"},  // the weak wildcard takes the host, no prefix matches
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    TRawClient client(port);
    ASSERT_TRUE(client.Send(std::string("GET ") + c.Target + " HTTP/1.1\r\nHost: " + c.Host + "\r\n\r\n"));
    if (c.Context == 0) {
      EXPECT_EQ(client.ReadToClose().substr(9, 3), c.Status);
      continue;
    }
    TReceived got;
    server.Receive(got);
    ASSERT_EQ(got.Result, 0u);
    EXPECT_EQ(got.Request()->UrlContext, c.Context);
    server.Respond(got.Request()->RequestId, 200, "", HTTP_SEND_RESPONSE_FLAG_DISCONNECT);
  }
  // No rule for a host at all: 400.
  ASSERT_EQ(Api().HttpRemoveUrlFromUrlGroup(server.Group, ("http://*:" + p + "/weak/").c_str(), 0), 0u);
  EXPECT_EQ(Api().HttpRemoveUrlFromUrlGroup(server.Group, ("http://*:" + p + "/weak/").c_str(), 0),
            ERROR_FILE_NOT_FOUND);
  TRawClient stranger(port);
  ASSERT_TRUE(stranger.Send("GET / HTTP/1.1\r\nHost: other.example\r\n\r\n"));
  EXPECT_EQ(stranger.ReadToClose().substr(0, 12), "HTTP/1.1 400");
}

TEST(HttpServerApi, StrongWildcardTakesEveryHost) {
  THttpApiServer server(false);
  const int port = FreePort();
  const std::string p = std::to_string(port);
  ASSERT_EQ(server.AddUrl("http://127.0.0.1:" + p + "/", 1), 0u);
  ASSERT_EQ(server.AddUrl("http://+:" + p + "/", 2), 0u);
  TRawClient client(port);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  EXPECT_EQ(got.Request()->UrlContext, 2u);
}

// Closing the queue wakes a blocked receive and cuts the requests it holds.
TEST(HttpServerApi, ClosingTheQueueEndsItsWork) {
  THttpApiServer server;
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  std::vector<uint64_t> buf(4096);
  std::atomic<long> tid{0};
  uint32_t blocked = 0;
  std::thread receiver([&] {
    tid = CurrentTid();
    uint32_t n = 0;
    blocked = Api().HttpReceiveHttpRequest(server.Queue, HTTP_NULL_ID, 0, reinterpret_cast<HTTP_REQUEST_V2*>(buf.data()),
                                           32768, &n, nullptr);
  });
  ASSERT_TRUE(WaitUntil([&] { return tid != 0 && IsParked(tid, LockWaits()); }));
  ASSERT_TRUE(CloseHandle(server.Queue));
  receiver.join();
  EXPECT_EQ(blocked, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(server.Respond(got.Request()->RequestId, 200, ""), ERROR_CONNECTION_INVALID);
  client.ReadToClose();
  EXPECT_TRUE(client.PeerClosed);
  EXPECT_FALSE(CloseHandle(server.Queue));
  server.Queue = nullptr;
}

}  // namespace

namespace {

// The W3C log: a line per request answered with log data, credentials blanked out.
TEST(HttpServerApi, LogLinesWithCredentialsBlanked) {
  THttpApiServer server;
  const std::string folder = ::testing::TempDir() + "vrn_httpapi_log_" + std::to_string(::getpid()) + "/";
  const std::string software = "vrnWebSockets 4.5.0";
  HTTP_LOGGING_INFO log{};
  log.Flags.Present = 1;
  log.LoggingFlags = 2;
  log.SoftwareName = software.c_str();
  log.SoftwareNameLength = static_cast<uint16_t>(software.size());
  log.DirectoryName = folder.c_str();
  log.DirectoryNameLength = static_cast<uint16_t>(folder.size());
  log.Format = 0;
  log.Fields = 0x3FFFFF;
  log.RolloverType = 1;
  ASSERT_EQ(Api().HttpSetUrlGroupProperty(server.Group, HttpServerLoggingProperty, &log, sizeof log), 0u);
  HTTP_LOG_FIELDS_DATA data{};
  for (const char* target : {"/vrn/auth/url/ann/s3cr3t1/ws?password=s3cr3t2&x=1", "/vrn/auth/session/id3", "/unlogged"}) {
    TRawClient client(server.Number);
    ASSERT_TRUE(client.Send(std::string("GET ") + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=s3cr3t4; b=s3cr3t5\r\nUser-Agent: probe 1\r\n\r\n"));
    TReceived got;
    server.Receive(got);
    ASSERT_EQ(got.Result, 0u);
    HTTP_RESPONSE_V2 r{};
    r.StatusCode = 204;
    const bool logged = std::string(target) != "/unlogged";
    ASSERT_EQ(Api().HttpSendHttpResponse(server.Queue, got.Request()->RequestId, HTTP_SEND_RESPONSE_FLAG_DISCONNECT, &r,
                                         nullptr, nullptr, nullptr, 0, nullptr, logged ? &data : nullptr),
              0u);
    client.ReadToClose();
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(files[0]).filename().string().substr(0, 4), "u_ex");
  std::ifstream in(files[0]);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "#Software: vrnWebSockets+4.5.0\r");
  EXPECT_EQ(lines[3].substr(0, 27), "#Fields: date time c-ip cs-");
  EXPECT_NE(lines[4].find(" GET /vrn/auth/url/ann/***/ws password=***&x=1 204 "), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(" probe+1 sid=***;+b=*** - HTTP/1.1 127.0.0.1 0\r"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find(" /vrn/auth/session/*** - 204 "), std::string::npos) << lines[5];
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  std::filesystem::remove_all(folder);
}

}  // namespace
