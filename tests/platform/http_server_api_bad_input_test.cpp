// The HTTP listener facing bad peers over loopback: refusals with the right status, closes
// within the time limits, no request reaching the program, no growth, and the other clients
// served all along.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_server_api_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The status of a refusal, or "" when the connection just closed.
std::string StatusOf(const std::string& AReply) { return AReply.size() >= 12 ? AReply.substr(9, 3) : ""; }

int64_t ProcessResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// A client that asks on one connection now and then and must be answered each time (on a new
// connection when the server has closed an idle one).
class TSteadyClient {
 public:
  explicit TSteadyClient(THttpApiServer& AServer) : FServer(AServer) {}
  void Ask() {
    if (!FClient || WaitForPeerClose(FClient->Fd(), 0)) FClient = std::make_unique<TRawClient>(FServer.Number);
    TRawClient& client = *FClient;
    client.Data.clear();
    ASSERT_TRUE(client.Send("GET /steady HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    TReceived got;
    FServer.Receive(got);
    ASSERT_EQ(got.Result, 0u);
    ASSERT_EQ(std::string(got.Request()->pRawUrl, got.Request()->RawUrlLength), "/steady");
    ASSERT_EQ(FServer.Respond(got.Request()->RequestId, 200, "still here"), 0u);
    EXPECT_NE(client.ReadHead(10).find("still here"), std::string::npos);
    EXPECT_FALSE(client.PeerClosed);
  }

 private:
  THttpApiServer& FServer;
  std::unique_ptr<TRawClient> FClient;
};

TEST(HttpServerApiBadInput, RefusedOrClosedInBoundedTime) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    const char* Status;  // "": closed without an answer
  };
  const TCase cases[] = {
      {"garbage request line", "\x16\x03\x01\x02\x01 hello\r\n\r\n", "400"},
      {"no version", "GET /\r\nHost: 127.0.0.1\r\n\r\n", "400"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", "400"},
      {"folded header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n  2\r\n\r\n", "400"},
      {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"huge length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "413"},
      {"other coding", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"version 2", "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", "505"},
      {"head over 16 KB", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(17000, 'a'), "431"},
      {"head that never ends", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "408"},
      {"says nothing", "", ""},
      {"leaves mid-head", "GET / HTTP/1.1\r\nHo", "close"},
  };
  THttpApiServer server;
  server.SetTimeouts(1, 1, 1);
  TSteadyClient steady(server);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client(server.Number);
    ASSERT_TRUE(client.Connected);
    client.Send(c.Bytes);
    if (std::string(c.Status) == "close") {
      client.Close();
    } else {
      const uint64_t start = GetTickCount64();
      const std::string reply = client.ReadToClose(8000);
      EXPECT_TRUE(client.PeerClosed);
      EXPECT_EQ(StatusOf(reply), c.Status) << reply;
      EXPECT_LT(GetTickCount64() - start, 6000u * cSlowBuildFactor);
    }
    steady.Ask();
  }
  // Nothing is left but the steady client's connection.
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() <= 1; }, 8000));
}

// Bytes that cannot begin an HTTP request are refused at once, whatever the head time-out
// (here a minute, longer than the test waits): a TLS hello on the plain port, a policy-file
// request, binary noise, a method longer than any. A method split over reads is still one.
TEST(HttpServerApiBadInput, NonHttpBytesAreRefusedAtOnce) {
  THttpApiServer server;
  server.SetTimeouts(0, 60, 60);
  const std::string tlsHello("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11);
  const std::string cases[] = {tlsHello, std::string("<policy-file-request/>\0", 23), std::string("\0\1\2", 3),
                               std::string(40, 'G'), " GET / HTTP/1.1\r\n"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    TRawClient client(server.Number);
    ASSERT_TRUE(client.Send(bytes));
    EXPECT_EQ(StatusOf(client.ReadToClose(20000)), "400");
    EXPECT_TRUE(client.PeerClosed);
  }
  TRawClient split(server.Number);
  ASSERT_TRUE(split.Send("GE"));
  ASSERT_TRUE(WaitUntilQuiet());
  ASSERT_TRUE(split.Send("T /split HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  EXPECT_EQ(std::string(got.Request()->pRawUrl, got.Request()->RawUrlLength), "/split");
}

// Slow and silent peers with the listener's own limits (none set): each goes within the TCP
// servers' head time-out of 5 s from its accept, not the two minutes of the other limits,
// also one whose head keeps dripping in; a peer that said nothing gets no answer.
TEST(HttpServerApiBadInput, SlowAndSilentPeersGoWithinTheHeadTimeOut) {
  THttpApiServer server;
  struct TSlowPeer {
    std::unique_ptr<TRawClient> Client;
    const char* Status;
    bool Drips;
  };
  std::vector<TSlowPeer> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back({std::make_unique<TRawClient>(server.Number), "", false});
    peers.push_back({std::make_unique<TRawClient>(server.Number), "408", false});
    ASSERT_TRUE(peers.back().Client->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    peers.push_back({std::make_unique<TRawClient>(server.Number), "408", true});
  }
  // The drippers send a byte of a never-ending header now and then until they are cut off.
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
    size_t at = 0;
    while (!stop) {
      for (TSlowPeer& p : peers)
        if (p.Drips) p.Client->Send(std::string(1, at < head.size() ? head[at] : 'a'));
      ++at;
      Sleep(200);
    }
  });
  // Six times the head time-out, for a busy machine, and a quarter of the two minutes they
  // were held before.
  constexpr uint64_t cAllGoneMs = 30000;
  const uint64_t start = GetTickCount64();
  for (TSlowPeer& p : peers) {
    const uint64_t spent = GetTickCount64() - start;
    const std::string reply = p.Client->ReadToClose(static_cast<uint32_t>(cAllGoneMs - std::min(spent, cAllGoneMs)));
    EXPECT_TRUE(p.Client->PeerClosed);
    EXPECT_EQ(StatusOf(reply), p.Status) << reply;
  }
  const uint64_t took = GetTickCount64() - start;
  stop = true;
  dripper.join();
  std::printf("[   INFO   ] %zu slow or silent peers let go after %llu ms\n", peers.size(),
              static_cast<unsigned long long>(took));
  EXPECT_LT(took, cAllGoneMs);
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }, 10000));
}

// A body that drips: the program's read ends with the body's time limit, and the peer is told.
TEST(HttpServerApiBadInput, DrippingBodyEndsWithTheTimeLimit) {
  THttpApiServer server;
  server.SetTimeouts(1, 1, 1);
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nab"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop && client.Send("x")) Sleep(100);
  });
  char buf[2000];
  uint32_t result = 0;
  uint32_t total = 0;
  const uint64_t start = GetTickCount64();
  for (;;) {
    uint32_t n = 0;
    result = Api().HttpReceiveRequestEntityBody(server.Queue, got.Request()->RequestId,
                                                HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER, buf, sizeof buf, &n,
                                                nullptr);
    total += n;
    if (result != 0) break;
  }
  stop = true;
  dripper.join();
  EXPECT_EQ(result, ERROR_CONNECTION_INVALID);
  EXPECT_LT(total, 1000u);
  EXPECT_LT(GetTickCount64() - start, 5000u * cSlowBuildFactor);
  EXPECT_EQ(StatusOf(client.ReadToClose()), "408");
}

// A peer that leaves in the middle of a frame of an upgraded stream: the partial bytes come,
// then the receive fails and the disconnect wait completes.
TEST(HttpServerApiBadInput, LeavingMidFrameEndsTheStream) {
  THttpApiServer server;
  TRawClient client(server.Number);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n"));
  TReceived got;
  server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  const HTTP_REQUEST_ID id = got.Request()->RequestId;
  ASSERT_EQ(server.Respond(id, 101, "", HTTP_SEND_RESPONSE_FLAG_OPAQUE | HTTP_SEND_RESPONSE_FLAG_MORE_DATA), 0u);
  TOverlapped waitOv{};
  ASSERT_EQ(Api().HttpWaitForDisconnect(server.Queue, got.Request()->ConnectionId, &waitOv), ERROR_IO_PENDING);
  client.ReadHead();
  ASSERT_TRUE(client.Send("\x81\xfe\x01"));  // a frame head cut short
  client.Close();
  char buf[64];
  uint32_t n = 0;
  uint32_t first = Api().HttpReceiveRequestEntityBody(server.Queue, id, 0, buf, sizeof buf, &n, nullptr);
  if (first == 0) {
    EXPECT_EQ(n, 3u);
    first = Api().HttpReceiveRequestEntityBody(server.Queue, id, 0, buf, sizeof buf, &n, nullptr);
  }
  EXPECT_EQ(first, ERROR_CONNECTION_INVALID);
  TCompletion done = TakeCompletion(server.Port);
  EXPECT_TRUE(done.Ok);
  EXPECT_EQ(done.Overlapped, &waitOv);
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }));
}

// Ten thousand over-long heads, one connection after another: each is refused, nothing grows,
// and a client on a connection of its own is answered throughout.
TEST(HttpServerApiBadInput, TenThousandOverlongHeads) {
  THttpApiServer server;
  TSteadyClient steady(server);
  steady.Ask();
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(17000, 'a') + "\r\n\r\n";
  int64_t before = 0;
  for (int i = 0; i < 10000; ++i) {
    TRawClient bad(server.Number);
    ASSERT_TRUE(bad.Connected);
    bad.Send(head);
    const std::string reply = bad.ReadToClose();
    ASSERT_TRUE(bad.PeerClosed);
    // The refusal, unless the peer's unread bytes turned the close into a reset first.
    if (!reply.empty()) {
      ASSERT_EQ(StatusOf(reply), "431");
    }
    if (i == 999) before = ProcessResidentKiB();
    if (i % 1000 == 999) steady.Ask();
  }
#if !defined(VRN_ASAN) && !defined(VRN_TSAN)
  // (The sanitizers keep freed memory aside for a while: only the plain build's size tells.)
  EXPECT_LT(ProcessResidentKiB() - before, 32 * 1024);
#else
  (void)before;
#endif
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 1 && HttpApiConnectionRecords() == 1; }, 8000));
}

TEST(HttpServerApiBadInput, ConnectionLimitAndQueueTime) {
  THttpApiServer server;
  HTTP_CONNECTION_LIMIT_INFO limit{{1}, 2};
  HTTP_QOS_SETTING_INFO qos{HttpQosSettingTypeConnectionLimit, &limit};
  ASSERT_EQ(Api().HttpSetUrlGroupProperty(server.Group, HttpServerQosProperty, &qos, sizeof qos), 0u);
  server.SetTimeouts(0, 0, 0, 1);
  TRawClient first(server.Number), second(server.Number);
  ASSERT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 2; }));
  TRawClient third(server.Number);
  third.ReadToClose();
  EXPECT_TRUE(third.PeerClosed);
  EXPECT_TRUE(third.Data.empty());
  // A request nobody takes from the queue is answered 503 after the queue time.
  ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(first.ReadToClose()), "503");
}

}  // namespace
