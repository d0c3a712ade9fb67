// The client component's bandwidth limit: the option object and, over loopback TCP, a transfer
// slowed by the throttling intercept the client makes from it.
#include <gtest/gtest.h>

#include "engine/ws_client_net.h"
#include "tcp_link.h"
#include "transport/io/throttle.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A client component with nothing behind its abstract operations.
class TBareClient : public TvrnWSComponent_Client_Net {
 public:
  using TvrnWSComponent_Client_Net::TvrnWSComponent_Client_Net;
  // The overrides below do nothing and exist so that the class can be created; the tests use only
  // its Throttle option.
  VRN_CLASSNAME(TBareClient)
  void WriteData(const std::string&, Integer, TwsStreaming) override {}
  void WriteData(TStream*, Integer, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, Integer) override { return {}; }
  void SetURL(const std::string&) override {}
  bool Active() override { return false; }

 protected:
  void OnHeartBeatEvent(TObject*) override {}
  void OnHeartBeatTimeoutEvent(TObject*) override {}
  void OnHeartBeatExceptionEvent(TObject*, Exception&) override {}
  void OnHeartBeatTimeoutExceptionEvent(TObject*, Exception&) override {}
  void OnWatchDogExceptionEvent(TObject*, Exception&) override {}
};

}  // namespace

TEST(WSClientNet, ThrottleIsMadeOnceAndWrittenByCopy) {
  TOwned<TBareClient> client(Make<TBareClient>(nullptr));
  TvrnWSThrottle* throttle = client->Throttle();
  // Repeated calls give the same object, so a caller may keep the pointer.
  EXPECT_EQ(client->Throttle(), throttle);
  EXPECT_FALSE(throttle->Enabled);
  EXPECT_EQ(throttle->BitsPerSec, 0);
  TOwned<TvrnWSThrottle> other(Make<TvrnWSThrottle>());
  other->Enabled = true;
  other->BitsPerSec = 64000;
  client->SetThrottle(other.get());
  // SetThrottle copies the values into the existing object: the earlier pointer stays good and the
  // test still owns the other one.
  EXPECT_EQ(client->Throttle(), throttle);
  EXPECT_TRUE(throttle->Enabled);
  EXPECT_EQ(throttle->BitsPerSec, 64000);
}

// 200000 bytes at 2000000 bits per second take at least 800 ms.
TEST(WSClientNet, ThrottleSlowsATransfer) {
  TOwned<TBareClient> client(Make<TBareClient>(nullptr));
  client->Throttle()->Enabled = true;
  client->Throttle()->BitsPerSec = 2000000;
  // Declared before the link and so destroyed after it, because the link's TCP client refers to it
  // as its intercept.
  TOwned<TIdInterceptThrottler> throttler(Make<TIdInterceptThrottler>(nullptr));
  TTCPLink link;
  std::atomic<Int64> received{0};
  link.ServerSetup = [&](TTCPTestConnection& s) {
    s.OnBinary = [&](TvrnWSConnection*, TMemoryStream& aData) { received = aData.Size(); };
  };
  // The bare client opens no connection, so the test carries its option over to the link's socket.
  // Open runs this before it connects.
  link.TCPClientSetup = [&](TIdTCPClient& tcp) {
    if (!client->Throttle()->Enabled) return;
    throttler->SetBitsPerSec(client->Throttle()->BitsPerSec);
    tcp.SetIntercept(throttler.get());
  };
  ASSERT_TRUE(link.Open());
  TStringStream data(std::string(200000, 't'));
  // Started after Open, which keeps the connection setup and handshake out of the measured time.
  uint64_t start = GetTickCount64();
  link.Client->WriteData(&data);
  // The throttling holds back the sender, so the time is taken when WriteData returns and not when
  // the data arrives.
  EXPECT_GE(GetTickCount64() - start, 800u);
  // The handler stores the size instead of adding it up, so this holds only if all the bytes came
  // as one message.
  EXPECT_TRUE(WaitUntil([&] { return received == 200000; }));
}
