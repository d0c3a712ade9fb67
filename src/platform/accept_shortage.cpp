#include "platform/accept_shortage.h"

#include <atomic>

namespace vrn {

namespace {
std::atomic<uint64_t> GAcceptShortageTries{0};
}  // namespace

uint64_t AcceptShortageTries() { return GAcceptShortageTries.load(std::memory_order_relaxed); }

bool TAcceptShortage::Failed(uint64_t aNow, const std::string& aCause, bool aRefused, TAcceptShortageNews& aNews) {
  GAcceptShortageTries.fetch_add(1, std::memory_order_relaxed);
  if (!aRefused) FWaiting = true;
  if (!FShort || aNow - FLastFailure >= cvrnAcceptShortageInterval || aCause != FCause) {
    // A shortage begins: said at once, and counted from here.
    FShort = true;
    FCause = aCause;
    FLastFailure = aNow;
    FLastReport = aNow;
    FWaited = 0;
    FRefused = 0;
    aNews = TAcceptShortageNews{};
    return true;
  }
  FLastFailure = aNow;
  if (aRefused) ++FRefused;
  if (aNow - FLastReport < cvrnAcceptShortageInterval) return false;
  aNews.Again = true;
  aNews.Waited = FWaited;
  aNews.Refused = FRefused;
  aNews.Elapsed = aNow - FLastReport;
  FLastReport = aNow;
  FWaited = 0;
  FRefused = 0;
  return true;
}

}  // namespace vrn
