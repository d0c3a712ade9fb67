// Arbitrary bytes through the client's scan of what a server sends after the client's close
// frame, fed in pieces as a socket would bring them: it must not crash, read out of bounds or
// stop going forward, and it uses up no more than it was given.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "client/client_connection.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sizes the pieces.
  const size_t piece = 1 + data[0] % 64;
  TvrnCloseReplyScan scan;
  // What arrived and was not used yet, as an input buffer holds it.
  TIdBytes pending;
  for (size_t at = 1; at < size && !scan.Closed; at += piece) {
    pending.insert(pending.end(), data + at, data + std::min(size, at + piece));
    const Integer used = ScanCloseReply(pending.data(), static_cast<Integer>(pending.size()), scan);
    if (used < 0 || static_cast<size_t>(used) > pending.size()) std::abort();
    pending.erase(pending.begin(), pending.begin() + used);
  }
  return 0;
}
