/*
 * Paces a connection by turning the size each inherited intercept step leaves, with that
 * direction's limit, into a sleep.
 */
#include "transport/io/throttle.h"

#include <algorithm>
#include <limits>

#include "transport/core/base_component.h"

namespace vrn {

Int64 ThrottleDelay(Int64 ABytes, Integer ABitsPerSec) {
  if (ABitsPerSec <= 0 || ABytes <= 0) return 0;
  // 8 bits times 1000 ms: 1500 bytes at 1000000 bits per second give 12 ms, while 100 bytes round
  // down to no sleep.
  return ABytes * 8000 / ABitsPerSec;
}

void TIdInterceptThrottler::SetBitsPerSec(Integer AValue) {
  FBitsPerSec.store(AValue, std::memory_order_relaxed);
  FRecvBitsPerSec.store(AValue, std::memory_order_relaxed);
  FSendBitsPerSec.store(AValue, std::memory_order_relaxed);
}

void TIdInterceptThrottler::Receive(TIdBytes& VBuffer) {
  TIdConnectionIntercept::Receive(VBuffer);
  Delay(ThrottleDelay(static_cast<Int64>(VBuffer.size()), RecvBitsPerSec()));
}

void TIdInterceptThrottler::Send(TIdBytes& VBuffer) {
  TIdConnectionIntercept::Send(VBuffer);
  Delay(ThrottleDelay(static_cast<Int64>(VBuffer.size()), SendBitsPerSec()));
}

void TIdInterceptThrottler::Delay(Int64 AMSec) {
  while (AMSec > 0) {
    // The sleep takes an int, and 1000000 bytes at 1 bit per second already need 8000000000 ms.
    const Int64 piece = std::min<Int64>(AMSec, std::numeric_limits<int>::max());
    TIdAntiFreezeBase::Sleep(static_cast<int>(piece));
    AMSec -= piece;
  }
}

}  // namespace vrn
