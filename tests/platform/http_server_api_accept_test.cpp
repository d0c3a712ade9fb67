// The HTTP listener of a process that runs out of descriptors: the peers wait in the port's
// backlog, the URL group's accept-failure handler is told once (not at every retry), the peer
// is served once descriptors are free, and a shortage that comes back within the minute is not
// told again (it goes on the first), and what it cost since is told as the group's server stops;
// a process that only used its last descriptor, with nobody else waiting, is not short.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accept_shortage.h"
#include "platform/http_server_api_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Every descriptor the process may have in use but AFree; Release gives them all back.
class TDescriptorsHeld {
 public:
  explicit TDescriptorsHeld(int AFree) {
    getrlimit(RLIMIT_NOFILE, &FSaved);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = FSaved;
    low.rlim_cur = static_cast<rlim_t>(probe + 32);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(probe)) >= 0;) FHeld.push_back(fd);
    Exhausted = errno == EMFILE;
    FHeld.push_back(probe);
    for (int i = 0; i < AFree && !FHeld.empty(); ++i) {
      ::close(FHeld.back());
      FHeld.pop_back();
    }
  }
  ~TDescriptorsHeld() { Release(); }
  void Release() {
    for (int fd : FHeld) ::close(fd);
    FHeld.clear();
    setrlimit(RLIMIT_NOFILE, &FSaved);
  }
  bool Exhausted = false;

 private:
  rlimit FSaved{};
  std::vector<int> FHeld;
};

// A loopback client whose socket is made first and connected later, when the process may have
// no descriptor left for it.
class TLateClient {
 public:
  TLateClient() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~TLateClient() { ::close(FFd); }
  TLateClient(const TLateClient&) = delete;
  TLateClient& operator=(const TLateClient&) = delete;

  // Connects and sends a request for /a.
  bool Request(int APort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(APort));
    const std::string request = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::send(FFd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // The listener closed the connection unanswered (reset: the request was not read), within 10 s.
  bool Closed() {
    pollfd p{FFd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 10000) > 0 && ::recv(FFd, &byte, 1, 0) <= 0;
  }
  // The response's body came within 10 s.
  bool Answered(const std::string& ABody) {
    std::string in;
    pollfd p{FFd, POLLIN, 0};
    const uint64_t start = GetTickCount64();
    while (in.find(ABody) == std::string::npos && GetTickCount64() - start < 10000) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
    return in.find(ABody) != std::string::npos;
  }

 private:
  int FFd;
};

// Takes the next request and answers it with ABody.
void Serve(THttpApiServer& AServer, const std::string& ABody) {
  TReceived got;
  AServer.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  EXPECT_EQ(AServer.Respond(got.Request()->RequestId, 200, ABody), 0u);
}

TEST(HttpApiAcceptFailure, TheGroupIsToldOnceAShortageAndThePeerIsServedAfterwards) {
#if defined(VRN_ASAN)
  // The undefined-behaviour checks of this build need descriptors of their own.
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  THttpApiServer server;
  std::mutex lock;
  std::vector<uint32_t> told;
  std::vector<bool> again;
  std::vector<bool> stopped;
  uint64_t waited = 0;
  auto toldCount = [&] {
    std::lock_guard<std::mutex> g(lock);
    return told.size();
  };
  EXPECT_EQ(SetHttpApiAcceptFailureHandler(server.Group + 1000, [](uint32_t, const TAcceptShortageNews&) {}),
            ERROR_INVALID_HANDLE);
  ASSERT_EQ(SetHttpApiAcceptFailureHandler(server.Group,
                                           [&](uint32_t AError, const TAcceptShortageNews& ANews) {
                                             std::lock_guard<std::mutex> g(lock);
                                             told.push_back(AError);
                                             again.push_back(ANews.Again);
                                             stopped.push_back(ANews.Stopped);
                                             waited = ANews.Waited;
                                           }),
            0u);

  {
    // The accept takes the last descriptor; the next try finds none, but nobody waits.
    TLateClient last;
    TLateClient waiting;
    TDescriptorsHeld held(1);
    ASSERT_TRUE(held.Exhausted);
    ASSERT_TRUE(last.Request(server.Number));
    Serve(server, "last");
    EXPECT_TRUE(last.Answered("last"));
    EXPECT_EQ(toldCount(), 0u);
    // Now one waits that cannot be accepted.
    ASSERT_TRUE(waiting.Request(server.Number));
    ASSERT_TRUE(WaitUntil([&] { return toldCount() == 1; }));
    // The port tries again every 100 ms meanwhile; none of the tries is told again.
    const uint64_t tries = AcceptShortageTries();
    ASSERT_TRUE(WaitUntil([&] { return AcceptShortageTries() >= tries + 2; }));
    EXPECT_EQ(toldCount(), 1u);
    held.Release();
    Serve(server, "waited");
    EXPECT_TRUE(waiting.Answered("waited"));
  }
  // The connections of the first shortage are closed (the listener closes an ended one a
  // moment later, which would give a descriptor back in the middle of the next one).
  ASSERT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }));
  {
    // It accepted in between, but within the minute: the shortage goes on, and is not told
    // again at its tries (it used to be told at every shortage after an accept, which under
    // steady overload is every freed descriptor).
    TLateClient later;
    TDescriptorsHeld held(0);
    ASSERT_TRUE(held.Exhausted);
    const uint64_t tries = AcceptShortageTries();
    ASSERT_TRUE(later.Request(server.Number));
    ASSERT_TRUE(WaitUntil([&] { return AcceptShortageTries() >= tries + 2; }));
    EXPECT_EQ(toldCount(), 1u);
    held.Release();
    Serve(server, "later");
    EXPECT_TRUE(later.Answered("later"));
  }
  // Its server stops: what the shortage cost since it was told (the two peers that waited) is
  // told now, once (it used to be dropped).
  EXPECT_EQ(HttpApiAcceptShortageStopped(server.Group), 0u);
  EXPECT_EQ(HttpApiAcceptShortageStopped(server.Group), 0u);
  EXPECT_EQ(HttpApiAcceptShortageStopped(server.Group + 1000), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetHttpApiAcceptFailureHandler(server.Group, nullptr), 0u);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(told, std::vector<uint32_t>(2, ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(again, (std::vector<bool>{false, true}));
  EXPECT_EQ(stopped, (std::vector<bool>{false, true}));
  EXPECT_EQ(waited, 2u);
}

// What a URL group's handler was told.
struct TGroupTold {
  uint32_t Error;
  bool Again;
  bool Stopped;
  uint64_t Waited;
  uint64_t Refused;
  bool operator==(const TGroupTold&) const = default;
};
void PrintTo(const TGroupTold& ATold, std::ostream* AOut) {
  *AOut << "{error " << ATold.Error << (ATold.Again ? ", again" : "") << (ATold.Stopped ? ", stopped" : "")
        << ", waited " << ATold.Waited << ", refused " << ATold.Refused << "}";
}

// Records what the handler of AGroup is told.
class TGroupToldRecord {
 public:
  explicit TGroupToldRecord(HTTP_URL_GROUP_ID AGroup) : FGroup(AGroup) {
    EXPECT_EQ(SetHttpApiAcceptFailureHandler(AGroup,
                                             [this](uint32_t AError, const TAcceptShortageNews& ANews) {
                                               std::lock_guard<std::mutex> g(FLock);
                                               FTold.push_back(
                                                   {AError, ANews.Again, ANews.Stopped, ANews.Waited, ANews.Refused});
                                             }),
              0u);
  }
  ~TGroupToldRecord() { SetHttpApiAcceptFailureHandler(FGroup, nullptr); }
  std::vector<TGroupTold> Told() {
    std::lock_guard<std::mutex> g(FLock);
    return FTold;
  }

 private:
  HTTP_URL_GROUP_ID FGroup;
  std::mutex FLock;
  std::vector<TGroupTold> FTold;
};

// A port short of memory: no room for what a pass takes (the peer waits in the backlog and is
// served a moment later), no memory for a connection it accepted (closed unserved), and no memory
// even to note the failed try: its accepting I/O thread, which serves connections too, goes on
// (it ended the process), and each try is counted. Memory is one cause, told once to every group
// the port routes to; as one group's server stops it is told what the shortage cost since, which
// the port's other group still hears as its own server stops (the first stop used to take it).
TEST(HttpApiAcceptMemory, APortShortOfMemoryTellsItsGroupsAndEndsNoThread) {
  THttpApiServer server;
  const std::string port = std::to_string(server.Number);
  HTTP_URL_GROUP_ID other = 0;
  ASSERT_EQ(Api().HttpCreateUrlGroup(server.Session, &other, 0), 0u);
  HTTP_BINDING_INFO binding{{1}, server.Queue};
  ASSERT_EQ(Api().HttpSetUrlGroupProperty(other, HttpServerBindingProperty, &binding, sizeof binding), 0u);
  const std::string otherUrl = "http://127.0.0.1:" + port + "/other/";
  ASSERT_EQ(Api().HttpAddUrlToUrlGroup(other, otherUrl.c_str(), 0, 0), 0u);
  TGroupToldRecord first(server.Group), second(other);

  // No memory for the pass, nor for the note of it: nothing is told, the peer is served.
  const uint64_t tries = AcceptShortageTries();
  SetHttpApiAcceptMemoryFaults(amPass, 1);
  SetHttpApiAcceptMemoryFaults(amShortage, 1);
  TLateClient unnoted;
  ASSERT_TRUE(unnoted.Request(server.Number));
  Serve(server, "unnoted");
  EXPECT_TRUE(unnoted.Answered("unnoted"));
  EXPECT_EQ(AcceptShortageTries(), tries + 1);
  // No memory for the pass: the shortage is told now, to both groups.
  SetHttpApiAcceptMemoryFaults(amPass, 1);
  TLateClient waited;
  ASSERT_TRUE(waited.Request(server.Number));
  Serve(server, "waited");
  EXPECT_TRUE(waited.Answered("waited"));
  const std::vector<TGroupTold> begun{{ERROR_NOT_ENOUGH_MEMORY, false, false, 0, 0}};
  EXPECT_EQ(first.Told(), begun);
  EXPECT_EQ(second.Told(), begun);
  // No memory for a connection it accepted: closed unserved, the same cause, not told again.
  SetHttpApiAcceptMemoryFaults(amConnection, 1);
  TLateClient closed;
  ASSERT_TRUE(closed.Request(server.Number));
  EXPECT_TRUE(closed.Closed());
  // Counted once the pass is over.
  EXPECT_TRUE(WaitUntil([&] { return AcceptShortageTries() == tries + 3; }));
  EXPECT_EQ(first.Told(), begun);
  // The port holds no connection of it: the two served are all it holds.
  EXPECT_EQ(HttpApiConnectionCount(), 2);

  // The other group's server stops while the port goes on for the first: it is told.
  const TGroupTold cost{ERROR_NOT_ENOUGH_MEMORY, true, true, 2, 1};
  EXPECT_EQ(HttpApiAcceptShortageStopped(other), 0u);
  EXPECT_EQ(second.Told(), (std::vector<TGroupTold>{begun[0], cost}));
  EXPECT_EQ(first.Told(), begun);
  ASSERT_EQ(Api().HttpRemoveUrlFromUrlGroup(other, otherUrl.c_str(), 0), 0u);
  // The first group's, whose port goes with it: told the same, once.
  EXPECT_EQ(HttpApiAcceptShortageStopped(server.Group), 0u);
  EXPECT_EQ(HttpApiAcceptShortageStopped(server.Group), 0u);
  EXPECT_EQ(first.Told(), (std::vector<TGroupTold>{begun[0], cost}));
  EXPECT_EQ(second.Told(), (std::vector<TGroupTold>{begun[0], cost}));
}

}  // namespace
