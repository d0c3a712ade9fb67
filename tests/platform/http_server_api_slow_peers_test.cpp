// The HTTP listener with peers that do not read what they are sent: a sender never waits for
// one, a connection with too much queued reads nothing more until it catches up, and one that
// stays that far behind for the write time-out is ended.
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/http_server_api_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A new upgrade from AClient, answered: the stream waits on the port, the 101 read and dropped.
void OpenStream(THttpApiServer& AServer, TRawClient& AClient, TUpgradedStream& VStream) {
  ASSERT_TRUE(AClient.Send(kUpgradeRequest));
  TReceived got;
  AServer.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  AnswerUpgrade(AServer, *got.Request(), VStream);
  if (::testing::Test::HasFatalFailure()) return;
  AClient.ReadHead();
  AClient.Data.clear();
}

// Blocking sends of 1 MiB pieces on another thread until the connection has more than its
// bound queued (the socket buffers of both ends take megabytes first): how many bytes were sent,
// 0 when a call did not return in time (a sender that waited for the peer would still be in
// it) or failed.
size_t SendUntilFull(THttpApiServer& AServer, HTTP_REQUEST_ID ARequest) {
  const std::string piece(1 << 20, 'x');
  auto sending = std::async(std::launch::async, [&]() -> size_t {
    size_t sent = 0;
    while (HttpApiFullConnectionCount() == 0 && sent < (size_t(64) << 20)) {
      if (AServer.SendEntity(ARequest, piece, HTTP_SEND_RESPONSE_FLAG_MORE_DATA) != 0) return 0;
      sent += piece.size();
    }
    return HttpApiFullConnectionCount() == 1 ? sent : 0;
  });
  if (sending.wait_for(std::chrono::seconds(20 * cSlowBuildFactor)) != std::future_status::ready) {
    ADD_FAILURE() << "a blocking send waits for a peer that does not read";
    // The stream's end releases it.
    CloseHandle(AServer.Queue);
    AServer.Queue = nullptr;
  }
  return sending.get();
}

// The old restored when the test ends.
struct TWriteTimeOut {
  explicit TWriteTimeOut(uint32_t AMs) : Old(SetHttpApiWriteTimeOut(AMs)) {}
  ~TWriteTimeOut() { SetHttpApiWriteTimeOut(Old); }
  uint32_t Old;
};

TEST(HttpServerApiSlowPeers, APeerThatStaysBehindIsEndedAfterTheWriteTimeOut) {
  TWriteTimeOut limit(1000);
  // The stream's records outlive the queue: closing it completes what still waits on them.
  TUpgradedStream stream;
  THttpApiServer server;
  TRawClient client(server.Number);
  OpenStream(server, client, stream);
  // Megabytes for a peer that reads nothing: every call returns, the rest waits in the queue.
  ASSERT_GT(SendUntilFull(server, stream.Request), 0u);
  // It stays behind: its connection ends, which its receive and its disconnect wait report.
  bool receiveFailed = false, disconnected = false;
  for (int i = 0; i < 2; ++i) {
    TCompletion c = TakeCompletion(server.Port);
    ASSERT_NE(c.Overlapped, nullptr);
    if (c.Overlapped == &stream.Receive) receiveFailed = !c.Ok && c.Error == ERROR_CONNECTION_INVALID;
    if (c.Overlapped == &stream.Disconnect) disconnected = c.Ok;
  }
  EXPECT_TRUE(receiveFailed);
  EXPECT_TRUE(disconnected);
  EXPECT_EQ(HttpApiFullConnectionCount(), 0);
  EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }, 5000));
  EXPECT_TRUE(WaitForPeerClose(client.Fd(), 5000));
}

TEST(HttpServerApiSlowPeers, APeerThatCatchesUpIsReadAgain) {
  TUpgradedStream stream;
  THttpApiServer server;
  TRawClient client(server.Number);
  OpenStream(server, client, stream);
  const size_t cSent = SendUntilFull(server, stream.Request);
  ASSERT_GT(cSent, 0u);
  // What it says meanwhile waits: nothing is read from it while that much is queued for it.
  ASSERT_TRUE(client.Send("hello"));
  // It reads everything: it is under the bound again, and what it said is received.
  EXPECT_EQ(client.ReadUntil([&](const std::string& s) { return s.size() >= cSent; }, 30000).size(), cSent);
  TCompletion c = TakeCompletion(server.Port);
  ASSERT_TRUE(c.Ok);
  ASSERT_EQ(c.Overlapped, &stream.Receive);
  EXPECT_EQ(std::string(stream.Buffer, c.Bytes), "hello");
  EXPECT_EQ(HttpApiFullConnectionCount(), 0);
  // The stream goes on.
  ASSERT_EQ(server.SendEntity(stream.Request, "more", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), 0u);
  EXPECT_EQ(client.ReadUntil([&](const std::string& s) { return s.size() >= cSent + 4; }).substr(cSent), "more");
}

}  // namespace
