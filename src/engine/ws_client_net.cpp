/*
 * Creates the throttle options under a lock, so concurrent first calls share one object.
 */
#include "engine/ws_client_net.h"

namespace vrn {

TvrnWSThrottle* TvrnWSComponent_Client_Net::Throttle() {
  std::lock_guard<std::mutex> g(FThrottleLock);
  if (!FThrottle) FThrottle = MakeOwned<TvrnWSThrottle>();
  return FThrottle.get();
}

}  // namespace vrn
