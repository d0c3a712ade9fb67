// A peer that stops reading while the server writes to it: the write's time-out (WriteTimeOut)
// bounds the whole write, not each piece the socket takes, so the connection ends once that
// time is up, over ws:// and wss:// alike.
#include <gtest/gtest.h>

#include <atomic>

#include "common/wait_until.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

constexpr Integer kSlowReaderWriteTimeOut = 2000;
// More than the kernel buffers of both ends hold for a peer that reads nothing (about 4 MB on
// loopback), so the write has to wait for the peer.
constexpr size_t kSlowReaderWriteSize = size_t(10) << 20;

// An echo server that, asked with "big", writes kSlowReaderWriteSize bytes in one message and
// notes when that write began and when the connection ended.
struct TSlowReaderServer : TServerFixture {
  explicit TSlowReaderServer(bool aTLS) {
    if (aTLS) {
      const TTestCertificates& certs = TTestCertificates::Get();
      Server->SSLOptions()->CertFile = certs.Leaf;
      Server->SSLOptions()->KeyFile = certs.LeafKey;
      Server->SetSSL(true);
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
};

struct TPlainNonReader : TNonReader {
  bool UpgradeAndSend(Word aPort, const std::string& aFrame) override {
    if (!Peer.Connect(aPort) || !Peer.Send(UpgradeRequest())) return false;
    if (TServerFixture::ReadHead(Peer).find(" 101 ") == std::string::npos) return false;
    return Peer.Send(aFrame);
  }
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
  TTLSClient Client;
};

}  // namespace

TEST(ServerSlowReader, AWriteToAPeerThatReadsNothingEndsWithinTheWriteTimeOut) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TSlowReaderServer f(tls);
    f.Start();
    std::unique_ptr<TNonReader> peer;
    if (tls) peer = std::make_unique<TSecureNonReader>();
    else peer = std::make_unique<TPlainNonReader>();
    ASSERT_TRUE(peer->UpgradeAndSend(f.Port, ClientFrame(1, "big")));
    // Each piece restarting the time-out took two or three times as long.
    ASSERT_TRUE(WaitUntil([&] { return f.Ended.load() != 0; }, 10 * kSlowReaderWriteTimeOut * cSlowBuildFactor));
    ASSERT_NE(f.WriteStarted.load(), 0u);
    const uint64_t took = f.Ended.load() - f.WriteStarted.load();
    EXPECT_GE(took + 50, uint64_t(kSlowReaderWriteTimeOut)) << took;
    // A time-out restarted by each piece the socket takes ends it at two or three times the
    // time-out. The sanitizers' builds spend seconds of their own around a 10 MiB write on a
    // busy machine, as much as that difference: there only the end itself is checked.
    if (cSlowBuildFactor == 1) {
      EXPECT_LE(took, uint64_t(kSlowReaderWriteTimeOut + 1500)) << took;
    }
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
  }
}
