// The throttling intercept: the delay per chunk, which direction each limit slows, that the rest
// of the chain runs first, and (over a loopback connection) a lower bound on the time a transfer
// takes at a set rate.
#include <gtest/gtest.h>

#include "transport/loopback_fixture.h"
#include "transport/io/throttle.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Records the delays instead of sleeping them.
class TRecordingThrottler : public TIdInterceptThrottler {
 public:
  using TIdInterceptThrottler::TIdInterceptThrottler;
  std::vector<Int64> Delays;

 protected:
  void Delay(Int64 AMSec) override { Delays.push_back(AMSec); }
};

TEST(Throttle, DelayPerChunk) {
  struct Case {
    Int64 Bytes;
    Integer BitsPerSec;
    Int64 Milliseconds;
  } cases[] = {
      {1000, 8000, 1000},
      {1000, 0, 0},                        // no limit
      {1000, -5, 0},
      {1, 8001, 0},                        // rounded down
      {3, 7000, 3},                        // 24000 / 7000 = 3.43
      {Int64(1) << 31, 8000, Int64(1) << 31},  // no 32-bit overflow
      {Int64(1) << 40, 1, (Int64(1) << 40) * 8000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThrottleDelay(c.Bytes, c.BitsPerSec), c.Milliseconds) << c.Bytes << " at " << c.BitsPerSec;
}

TEST(Throttle, EachDirectionByItsOwnLimitAfterTheChain) {
  TOwned<TRecordingThrottler> t(Make<TRecordingThrottler>(nullptr));
  EXPECT_EQ(t->BitsPerSec(), 0);
  t->SetBitsPerSec(8000);
  EXPECT_EQ(t->RecvBitsPerSec(), 8000);
  EXPECT_EQ(t->SendBitsPerSec(), 8000);
  TIdBytes chunk(1000);
  t->Receive(chunk);
  t->Send(chunk);
  EXPECT_EQ(t->Delays, (std::vector<Int64>{1000, 1000}));

  // Receives pass unslowed while sends keep their limit.
  t->Delays.clear();
  t->SetRecvBitsPerSec(0);
  t->Receive(chunk);
  t->Send(chunk);
  EXPECT_EQ(t->Delays, (std::vector<Int64>{0, 1000}));
  EXPECT_EQ(t->BitsPerSec(), 8000);

  // The delay is for what the chain and the events left of the chunk.
  t->Delays.clear();
  t->OnReceive = [](TIdConnectionIntercept*, TIdBytes& ABuffer) { ABuffer.resize(500); };
  t->OnSend = [](TIdConnectionIntercept*, TIdBytes& ABuffer) { ABuffer.resize(250); };
  t->SetRecvBitsPerSec(8000);
  TIdBytes in(1000), out(1000);
  t->Receive(in);
  t->Send(out);
  EXPECT_EQ(t->Delays, (std::vector<Int64>{500, 250}));
}

struct ThrottleLoopback : LoopbackTest {};

// 1000 bytes at 40000 bits per second take at least 200 ms each way.
TEST_F(ThrottleLoopback, TransfersTakeAtLeastTheirTime) {
  TOwned<TIdInterceptThrottler> t(Make<TIdInterceptThrottler>(nullptr));
  t->SetBitsPerSec(40000);
  Client->SetIntercept(t.get());
  const TIdBytes data(1000, 'x');

  UInt64 start = GetTickCount64();
  Client->Write(data);
  EXPECT_GE(GetTickCount64() - start, 200u);
  EXPECT_EQ(PeerReceive().size(), data.size());

  start = GetTickCount64();
  PeerSend(data);
  TIdBytes got;
  Client->ReadBytes(got, 1000, false);
  // Each received chunk's delay is rounded down: at most 1 ms lost per chunk.
  EXPECT_GE(GetTickCount64() - start, 190u);
  EXPECT_EQ(got, data);
}

}  // namespace
