// TvrnWSComponent_Client_Net: the base of the WebSocket client components on the TCP transport;
// it adds the bandwidth limit (Throttle) that the client applies to its connection with a
// throttling intercept. The component owns the option object.
#pragma once

#include <mutex>

#include "engine/options.h"
#include "engine/ws_server_client_base.h"

namespace vrn {

class TvrnWSComponent_Client_Net : public TvrnWSComponent_WSClient {
 public:
  explicit TvrnWSComponent_Client_Net(TComponent* AOwner = nullptr) : TvrnWSComponent_WSClient(AOwner) {}
  VRN_CLASSNAME(TvrnWSComponent_Client_Net)

  // Created on first use; the same object afterwards.
  virtual TvrnWSThrottle* Throttle();
  // Copies aValue's settings (Assign).
  void SetThrottle(const TvrnWSThrottle* aValue) { Throttle()->Assign(aValue); }

 private:
  std::mutex FThrottleLock;
  TOwned<TvrnWSThrottle> FThrottle;
};

}  // namespace vrn
