// TIdInterceptThrottler: a connection intercept that keeps a connection's average transfer rate
// at or below a limit by sleeping, on the thread that reads or writes, after each chunk has been
// passed on (each chunk itself moves at full speed). The WebSocket client's and server's
// throttle options attach one to their connections. Owned by whoever made it; handlers and the
// chain only point at it. The limits may be changed while a connection uses it.
#pragma once

#include <atomic>

#include "transport/io/intercept.h"

namespace vrn {

// Milliseconds that ABytes take at ABitsPerSec: ABytes * 8000 / ABitsPerSec rounded down, in
// 64-bit arithmetic; 0 when ABitsPerSec is not above 0 (no limit).
Int64 ThrottleDelay(Int64 ABytes, Integer ABitsPerSec);

class TIdInterceptThrottler : public TIdConnectionIntercept {
 public:
  explicit TIdInterceptThrottler(TComponent* AOwner = nullptr) : TIdConnectionIntercept(AOwner) {}
  VRN_CLASSNAME(TIdInterceptThrottler)

  // The rest of the chain and OnReceive first, then the sleep for what they left.
  void Receive(TIdBytes& VBuffer) override;
  // The inherited send (OnSend, then the chain) first, then the sleep.
  void Send(TIdBytes& VBuffer) override;

  // Bits per second; 0 (the default) means no limit. Writing BitsPerSec sets all three; the
  // other two can then be set apart.
  Integer BitsPerSec() const { return FBitsPerSec.load(std::memory_order_relaxed); }
  void SetBitsPerSec(Integer AValue);
  Integer RecvBitsPerSec() const { return FRecvBitsPerSec.load(std::memory_order_relaxed); }
  void SetRecvBitsPerSec(Integer AValue) { FRecvBitsPerSec.store(AValue, std::memory_order_relaxed); }
  Integer SendBitsPerSec() const { return FSendBitsPerSec.load(std::memory_order_relaxed); }
  void SetSendBitsPerSec(Integer AValue) { FSendBitsPerSec.store(AValue, std::memory_order_relaxed); }

 protected:
  // Sleeps AMSec milliseconds through the anti-freeze sleep, in pieces it can take.
  virtual void Delay(Int64 AMSec);

 private:
  std::atomic<Integer> FBitsPerSec{0};
  std::atomic<Integer> FRecvBitsPerSec{0};
  std::atomic<Integer> FSendBitsPerSec{0};
};

}  // namespace vrn
