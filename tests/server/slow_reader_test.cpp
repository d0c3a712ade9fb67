// A peer that stops reading, or reads only a trickle, while the server writes to it. With one
// thread per connection the write's time-out (WriteTimeOut) bounds the whole write, not each
// piece the socket takes; on the completion-port engine a send that waits that long ends the
// connection. Both are told by what happens rather than by how soon: the bounds leave a busy
// machine seconds to spare.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "common/wait_until.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

constexpr Integer kSlowReaderWriteTimeOut = 1000;
// More than the kernel buffers of both ends hold for a peer that reads nothing (about 4 MB on
// loopback), also with what a trickle of kTricklePiece every kTricklePaceMs takes in
// kTrickleEndBound.
constexpr size_t kSlowReaderWriteSize = size_t(16) << 20;
// About 320 KB/s: the socket takes a piece now and then, so a time-out restarted by each piece
// never runs out.
constexpr size_t kTricklePiece = 16384;
constexpr uint32_t kTricklePaceMs = 50;
// From the write's start for a peer that reads nothing: half the 30 s default that would apply
// if WriteTimeOut did not, and room for a machine whose cores are all busy making and
// encrypting the 16 MiB message over wss://.
constexpr uint64_t kSlowReaderEndBound = 15000;
// The same for a trickle, which a time-out restarted by each piece would never end: only a
// failing run waits it out.
constexpr uint64_t kTrickleEndBound = 20 * kSlowReaderWriteTimeOut;

// An echo server that, asked with "big", writes kSlowReaderWriteSize bytes in one message and
// notes when that write began and when the connection ended.
struct TSlowReaderServer : TServerFixture {
  explicit TSlowReaderServer(bool aTLS) {
    if (aTLS) {
      TTestCertificates::Serve(*Server);
    }
    Server->Options()->WriteTimeOut = kSlowReaderWriteTimeOut;
    Server->OnMessage = [this](TvrnWSConnection* c, const std::string& t) {
      if (t != "big") return c->WriteData(t);
      // Only the write is timed, not the making of its payload.
      std::string big(kSlowReaderWriteSize, 'w');
      WriteStarted = GetTickCount64();
      c->WriteData(big);
    };
    Server->OnDisconnect = [this](TvrnWSConnection*, Integer) { Ended = GetTickCount64(); };
  }
  std::atomic<uint64_t> WriteStarted{0};
  std::atomic<uint64_t> Ended{0};
};

// What the test needs of a client that upgrades, asks for the big message and then reads
// nothing more.
struct TNonReader {
  virtual ~TNonReader() = default;
  // Upgrades and sends aFrame; true when the upgrade was answered with 101.
  virtual bool UpgradeAndSend(Word aPort, const std::string& aFrame) = 0;
  // The client's socket, for a reader of its own.
  virtual int Fd() = 0;
};

struct TPlainNonReader : TNonReader {
  bool UpgradeAndSend(Word aPort, const std::string& aFrame) override {
    if (!Peer.Connect(aPort) || !Peer.Send(UpgradeRequest())) return false;
    if (TServerFixture::ReadHead(Peer).find(" 101 ") == std::string::npos) return false;
    return Peer.Send(aFrame);
  }
  int Fd() override { return Peer.Fd(); }
  TRawPeer Peer;
};

struct TSecureNonReader : TNonReader {
  bool UpgradeAndSend(Word aPort, const std::string& aFrame) override {
    Client.Connect(aPort);
    TIdIOHandler* io = Client.Client->IOHandler();
    io->Write(UpgradeRequest());
    const std::string status = io->ReadLn();
    while (!io->ReadLn().empty()) {
    }
    if (status.find(" 101 ") == std::string::npos) return false;
    io->Write(TIdBytes(aFrame.begin(), aFrame.end()));
    return true;
  }
  int Fd() override { return static_cast<int>(Client.Handler->Binding()->Handle()); }
  TTLSClient Client;
};

std::unique_ptr<TNonReader> MakeNonReader(bool aTLS) {
  if (aTLS) return std::make_unique<TSecureNonReader>();
  return std::make_unique<TPlainNonReader>();
}

// Reads kTricklePiece bytes of aFd every kTricklePaceMs until it goes.
class TTrickleReader {
 public:
  explicit TTrickleReader(int aFd)
      : FThread([this, aFd] {
          std::string piece(kTricklePiece, '\0');
          while (!FStop.load()) {
            const ssize_t n = ::recv(aFd, piece.data(), piece.size(), MSG_DONTWAIT);
            if (n == 0) return;
            if (n > 0) Taken.fetch_add(static_cast<size_t>(n));
            Sleep(kTricklePaceMs);
          }
        }) {}
  ~TTrickleReader() {
    FStop = true;
    FThread.join();
  }
  std::atomic<size_t> Taken{0};

 private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace

// The peer reads nothing: the write's time-out ends the connection on either engine, not the
// 30 s default (and not before the time-out).
TEST(ServerSlowReader, AWriteToAPeerThatReadsNothingEndsWithinTheWriteTimeOut) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TSlowReaderServer f(tls);
    f.Start();
    std::unique_ptr<TNonReader> peer = MakeNonReader(tls);
    ASSERT_TRUE(peer->UpgradeAndSend(f.Port, ClientFrame(1, "big")));
    ASSERT_TRUE(WaitUntil([&] { return f.Ended.load() != 0; }, 2 * kSlowReaderEndBound * cSlowBuildFactor));
    ASSERT_NE(f.WriteStarted.load(), 0u);
    const uint64_t took = f.Ended.load() - f.WriteStarted.load();
    EXPECT_GE(took + 50, uint64_t(kSlowReaderWriteTimeOut)) << took;
    // The sanitizers' builds spend seconds of their own around a 16 MiB write over wss:// (up to
    // eleven with ThreadSanitizer on a busy machine): there only the end itself is checked.
    if (cSlowBuildFactor == 1) {
      EXPECT_LE(took, kSlowReaderEndBound) << took;
    }
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
  }
}

// The peer takes a small piece now and then, so every piece of the write goes out in time but
// the whole would take most of a minute: a whole-write bound ends the connection, while a
// time-out restarted by each piece would never run out (the write would end and the connection
// live on). Told by whether it ends at all. Over wss:// the sends of the records the session
// makes of the message share the one write's time-out too. The trickle takes the ciphertext
// as it is; nothing here needs it read.
TEST(ServerSlowReader, AWriteToAPeerThatReadsATrickleEndsWithinTheWriteTimeOut) {
  if (CompletionPortRun()) GTEST_SKIP() << "a completion-port send ends only when it waits the time-out out";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TSlowReaderServer f(tls);
    f.Start();
    std::unique_ptr<TNonReader> peer = MakeNonReader(tls);
    ASSERT_TRUE(peer->UpgradeAndSend(f.Port, ClientFrame(1, "big")));
    TTrickleReader trickle(peer->Fd());
    // Making the payload is not the write's time: the bound runs from the write's start.
    ASSERT_TRUE(WaitUntil([&] { return f.WriteStarted.load() != 0; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return f.Ended.load() != 0; }, kTrickleEndBound * cSlowBuildFactor))
        << "still writing after " << trickle.Taken.load() << " bytes taken";
    EXPECT_GE(f.Ended.load() - f.WriteStarted.load() + 50, uint64_t(kSlowReaderWriteTimeOut));
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
  }
}
