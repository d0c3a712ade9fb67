// The HTTP Server API server with 64 peers that send and never read, twice as many as its pool
// has threads: the echoes they are owed pile up until their connections stop being read, while
// another connection keeps echoing and new ones connect and are served.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_status.h"
#include "common/ws_wire.h"
#include "platform/http_server_api_fixture.h"
#include "server_httpapi_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A masked client frame (FIN, opcode AOpcode) carrying APayload.
std::string ClientFrame(uint8_t AOpcode, const std::string& APayload) {
  std::string f;
  f += static_cast<char>(0x80 | AOpcode);
  const size_t n = APayload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(APayload[i] ^ mask[i % 4]);
  return f;
}

// The payload of the first whole server frame in AData (unmasked), or false while incomplete.
bool FirstFrame(const std::string& AData, std::string& VPayload) {
  if (AData.size() < 2) return false;
  size_t n = static_cast<uint8_t>(AData[1]) & 0x7F;
  size_t at = 2;
  if (n == 126) {
    if (AData.size() < 4) return false;
    n = (size_t(uint8_t(AData[2])) << 8) | uint8_t(AData[3]);
    at = 4;
  } else if (n == 127) {
    if (AData.size() < 10) return false;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | uint8_t(AData[2 + i]);
    at = 10;
  }
  if (AData.size() < at + n) return false;
  VPayload = AData.substr(at, n);
  return true;
}

const std::string kWsUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A raw WebSocket client over loopback: the upgrade, then one text echo at a time.
struct TWsPeer {
  explicit TWsPeer(int APort) : Raw(APort) {}
  bool Open() {
    if (!Raw.Connected || !Raw.Send(kWsUpgrade)) return false;
    const std::string head = Raw.ReadHead();
    const size_t end = head.find("\r\n\r\n");
    if (head.compare(0, 12, "HTTP/1.1 101") != 0 || end == std::string::npos) return false;
    Raw.Data.erase(0, end + 4);
    return true;
  }
  // Sends AText and waits for its echo.
  bool Echo(const std::string& AText) {
    if (!Raw.Send(ClientFrame(1, AText))) return false;
    std::string payload;
    Raw.ReadUntil([&](const std::string& s) { return FirstFrame(s, payload); }, 20000);
    if (!FirstFrame(Raw.Data, payload)) return false;
    Raw.Data.clear();
    return payload == AText;
  }
  TRawClient Raw;
};

TEST(HttpApiServerSlowPeers, SixtyFourPeersThatNeverReadStallNobodyElse) {
  constexpr int cPeers = 64;
  // They stay behind for as long as the test takes (ending them is another test's).
  const uint32_t writeTimeOut = SetHttpApiWriteTimeOut(600000);
  struct TRestore {
    uint32_t Ms;
    ~TRestore() { SetHttpApiWriteTimeOut(Ms); }
  } restore{writeTimeOut};
  THttpApiServerFixture f;
  TWsPeer echo(f.Port);
  ASSERT_TRUE(echo.Open());
  ASSERT_TRUE(echo.Echo("first"));

  // The peers: a small receive buffer each, upgraded, then pushing frames without reading.
  std::vector<std::unique_ptr<TWsPeer>> peers;
  for (int i = 0; i < cPeers; ++i) {
    peers.push_back(std::make_unique<TWsPeer>(f.Port));
    const int small = 4096;
    ::setsockopt(peers.back()->Raw.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(peers.back()->Open()) << i;
    ::fcntl(peers.back()->Raw.Fd(), F_SETFL, ::fcntl(peers.back()->Raw.Fd(), F_GETFL) | O_NONBLOCK);
  }
  const std::string frame = ClientFrame(2, std::string(65536, 'p'));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pushed{0};
  std::thread pusher([&] {
    std::vector<size_t> at(cPeers, 0);
    while (!stop) {
      std::vector<pollfd> fds;
      for (auto& p : peers) fds.push_back(pollfd{p->Raw.Fd(), POLLOUT, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (int i = 0; i < cPeers; ++i) {
        if (!(fds[static_cast<size_t>(i)].revents & POLLOUT)) continue;
        const ssize_t n = ::send(fds[static_cast<size_t>(i)].fd, frame.data() + at[static_cast<size_t>(i)],
                                 frame.size() - at[static_cast<size_t>(i)], MSG_NOSIGNAL);
        if (n <= 0) continue;
        pushed.fetch_add(n);
        at[static_cast<size_t>(i)] = (at[static_cast<size_t>(i)] + static_cast<size_t>(n)) % frame.size();
      }
    }
  });
  struct TStop {
    std::atomic<bool>& Stop;
    std::thread& Thread;
    ~TStop() {
      Stop = true;
      Thread.join();
    }
  } stopPusher{stop, pusher};

  // The echo connection runs all along; the longest wait for an echo is kept.
  uint64_t longest = 0;
  int round = 0;
  auto echoOnce = [&] {
    const uint64_t start = GetTickCount64();
    const bool ok = echo.Echo("round " + std::to_string(round++));
    longest = std::max(longest, GetTickCount64() - start);
    return ok;
  };
  // Until every one of them has more queued than its connection's bound, and so is no longer
  // read (each would have held a pool thread for good while it waited for room).
  ASSERT_TRUE(WaitWhileMoving(
      [&] {
        EXPECT_TRUE(echoOnce());
        return HttpApiFullConnectionCount() >= cPeers;
      },
      [&] { return pushed.load(); }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(echoOnce()) << i;
  // New connections are served too.
  for (int i = 0; i < 8; ++i) {
    TWsPeer fresh(f.Port);
    ASSERT_TRUE(fresh.Open()) << i;
    ASSERT_TRUE(fresh.Echo("new " + std::to_string(i))) << i;
    ASSERT_TRUE(echoOnce());
  }
  std::printf("[   INFO   ] %d echoes beside %d non-reading peers (%lld bytes pushed): longest wait %llu ms\n", round,
              cPeers, static_cast<long long>(pushed.load()), static_cast<unsigned long long>(longest));
  // A stalled echo waits for a pool thread the non-readers hold for the write time-out (ten
  // minutes here); a sound one may wait a few hundred milliseconds on a busy core.
  EXPECT_LT(longest, 5000u * cSlowBuildFactor);
}

}  // namespace

namespace {

// The most this process held at once since the last reset (VmHWM), and the reset.
int64_t PeakResidentKiB() { return ProcessStatusValue("VmHWM"); }
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

char LargeEchoOctet(uint64_t AIndex) { return static_cast<char>('a' + (AIndex + AIndex / 4093) % 23); }

// Up to ACount octets from the socket, however many pieces they come in, before AEnd.
std::string ReceiveLargeEchoPart(TRawClient& AClient, size_t ACount, uint64_t AEnd) {
  std::string part(ACount, '\0');
  size_t got = 0;
  while (got < ACount) {
    const uint64_t now = GetTickCount64();
    pollfd p{AClient.Fd(), POLLIN, 0};
    if (now >= AEnd || ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(AEnd - now, 100))) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(AClient.Fd(), part.data() + got, ACount - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  part.resize(got);
  return part;
}

}  // namespace

// A message larger than the default bound echoed whole to a peer that reads it: with
// MaxMessageSize raised to 128 MiB the default bound follows it (a 100 MiB echo fits), and with a
// bound set below a message the single send of its echo, with nothing waiting before it, still
// goes. The connection goes on after it.
TEST(HttpApiServerSlowPeers, AnEchoLargerThanTheDefaultBoundGoesToAReader) {
  struct TCase {
    const char* Name;
    Int64 MaxMessageSize;
    Int64 Bound;
    uint64_t Size;
  };
  const TCase cases[] = {
      {"MaxMessageSize 128 MiB, a 100 MiB message", Int64(128) << 20, 0, uint64_t(100) << 20},
      {"a bound of 8 MiB, a 16 MiB message", DefaultWSMaxMessageSize, Int64(8) << 20, uint64_t(16) << 20}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpApiServerFixture f([&](TvrnWebSocketServer_HTTPAPI& s) {
      s.Options()->MaxMessageSize = c.MaxMessageSize;
      s.Options()->MaxQueuedOutput = c.Bound;
    });
    TWsPeer peer(f.Port);
    ASSERT_TRUE(peer.Open());
    ASSERT_TRUE(SendMessageInPieces([&](const std::string& aPiece) { return peer.Raw.Send(aPiece); }, c.Size, LargeEchoOctet));
    const uint64_t end = GetTickCount64() + static_cast<uint64_t>(60000 * cSlowBuildFactor);
    EXPECT_EQ(ReceiveMessageInPieces([&](size_t aCount) { return ReceiveLargeEchoPart(peer.Raw, aCount, end); }, LargeEchoOctet),
              c.Size);
    EXPECT_TRUE(peer.Echo("still here"));
    EXPECT_EQ(f.Disconnects.load(), 0);
  }
}

// A handler writes 200 messages of 1 MiB to a peer that reads nothing: the write that would
// take the connection past its output bound ends the connection at once and raises, which the
// error event reports; the process keeps no more than the bound for it (200 MB without it).
TEST(HttpApiServerSlowPeers, WritesFarPastTheOutputBoundEndANonReadingPeerAtOnce) {
  constexpr Int64 cBound = Int64(8) << 20;
  std::atomic<int> written{0};
  std::atomic<bool> returned{false};
  TEventRecorder errors;
  THttpApiServerFixture f([&](TvrnWebSocketServer_HTTPAPI& s) {
    s.Options()->MaxQueuedOutput = cBound;
    s.OnMessage = [&](TvrnWSConnection* c, const std::string&) {
      struct TReturned {
        std::atomic<bool>& Flag;
        ~TReturned() { Flag = true; }
      } mark{returned};
      const std::string piece(size_t(1) << 20, 'm');
      for (int i = 0; i < 200; ++i) {
        c->WriteData(piece);
        ++written;
      }
    };
    s.OnError = [&](TvrnWSConnection*, const std::string& e) { errors.Add("error", e); };
  });
  TWsPeer peer(f.Port);
  ASSERT_TRUE(peer.Open());
  const int64_t before = ResidentKiB();
  ResetPeakResident();
  ASSERT_TRUE(peer.Raw.Send(ClientFrame(1, "flood")));
  // Without the bound every write returned at once and the connection stayed for the write
  // time-out (30 s).
  ASSERT_TRUE(WaitUntil([&] { return returned.load() && f.Disconnects.load() == 1; }, 10000));
  EXPECT_LT(written.load(), 200);
  EXPECT_NE(errors.At("error", 0).find("MaxQueuedOutput"), std::string::npos) << errors.At("error", 0);
  const int64_t grew = PeakResidentKiB() - before;
  std::printf("[   INFO   ] %d messages of 1 MiB written, the process grew by %lld KiB at most\n", written.load(),
              static_cast<long long>(grew));
  // The sanitizers' builds keep freed memory a while: their peak says nothing of the queue.
  if (cSlowBuildFactor == 1) {
    EXPECT_LT(grew, 64 * 1024);
  }
  peer.Raw.ReadToClose(10000);
  EXPECT_TRUE(peer.Raw.PeerClosed);
}

// A 16 MiB message, and a 1 MiB one behind it, echoed to a peer that reads them slowly: the
// second echo waits behind the first, within the default bound, and both arrive whole.
TEST(HttpApiServerSlowPeers, SixteenMebibyteEchoesReachAPeerThatReadsSlowly) {
  THttpApiServerFixture f;
  TWsPeer peer(f.Port);
  ASSERT_TRUE(peer.Open());
  std::string payload(size_t(16) << 20, 'a');
  for (size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>('a' + (i / 4096) % 26);
  // Sent while the echoes are read: the server reads nothing more while it has much queued.
  const std::string small = payload.substr(0, size_t(1) << 20);
  const std::string frames = ClientFrame(2, payload) + ClientFrame(2, small);
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = peer.Raw.Send(frames); });
  struct TJoin {
    std::thread& Thread;
    ~TJoin() { Thread.join(); }
  } join{sender};
  // 64 KiB at a time with a pause between: the server's output waits for this peer meanwhile.
  std::string got;
  char buf[65536];
  const uint64_t end = GetTickCount64() + 60000 * cSlowBuildFactor;
  const size_t whole = payload.size() + 10 + small.size() + 10;
  while (got.size() < whole && GetTickCount64() < end) {
    pollfd p{peer.Raw.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(peer.Raw.Fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(got.size(), whole);
  EXPECT_TRUE(sent.load());
  std::string first;
  ASSERT_TRUE(FirstFrame(got, first));
  EXPECT_TRUE(first == payload);
  std::string second;
  ASSERT_TRUE(FirstFrame(got.substr(payload.size() + 10), second));
  EXPECT_TRUE(second == small);
  EXPECT_EQ(f.Disconnects.load(), 0);
}
