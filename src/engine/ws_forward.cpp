/*
 * Creates the TLS settings under the lock, so racing first calls share one object.
 */
#include "engine/ws_forward.h"

namespace vrn {

TvrnTCPTLS_Options* TvrnWSServerForwardHTTP::TLSOptions() {
  std::lock_guard<std::mutex> g(FLock);
  if (!FTLSOptions) FTLSOptions = MakeOwned<TvrnTCPTLS_Options>();
  return FTLSOptions.get();
}

}  // namespace vrn
