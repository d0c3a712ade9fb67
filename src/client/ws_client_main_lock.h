// The WebSocket client's main lock held for a scope, for the files of TvrnWSClient (internal).
#pragma once

#include "client/ws_client.h"

namespace vrn {

// Holds a client's main lock for a scope.
class TClientMainLock {
 public:
  explicit TClientMainLock(TvrnWSClient& aClient) : FClient(aClient) { FClient.EnterCS(); }
  ~TClientMainLock() { FClient.LeaveCS(); }
  TClientMainLock(const TClientMainLock&) = delete;
  TClientMainLock& operator=(const TClientMainLock&) = delete;

 private:
  TvrnWSClient& FClient;
};

}  // namespace vrn
