#include "platform/accept_shortage.h"

#include <algorithm>
#include <atomic>

namespace vrn {

namespace {
std::atomic<uint64_t> GAcceptShortageTries{0};
}  // namespace

uint64_t AcceptShortageTries() { return GAcceptShortageTries.load(std::memory_order_relaxed); }

bool TAcceptShortage::Failed(uint64_t aNow, const std::string& aCause, bool aRefused, TAcceptShortageNews& aNews,
                             std::exception_ptr aError, const std::string& aResource) {
  GAcceptShortageTries.fetch_add(1, std::memory_order_relaxed);
  if (!aRefused) FWaiting = true;
  const TAcceptShortageCause cause{aCause, aError, aResource};
  auto met = [&](const std::vector<TAcceptShortageCause>& aList) {
    return std::any_of(aList.begin(), aList.end(),
                       [&](const TAcceptShortageCause& c) { return c.Key() == cause.Key(); });
  };
  if (!FShort || aNow - FLastFailure >= cvrnAcceptShortageInterval) {
    // A shortage begins: said at once, and counted from here.
    FShort = true;
    FSaid.assign(1, cause);
    FSince.assign(1, cause);
    FLastFailure = aNow;
    FLastReport = aNow;
    FCountedFrom = aNow;
    FWaited = 0;
    FRefused = 0;
    aNews = TAcceptShortageNews{};
    aNews.Causes = FSince;
    return true;
  }
  FLastFailure = aNow;
  if (aRefused) ++FRefused;
  if (!met(FSince)) FSince.push_back(cause);
  if (!met(FSaid)) {
    // Another cause of the same shortage: said once, as it comes; what the shortage costs is
    // still counted from its last report that said so.
    FSaid.push_back(cause);
    FLastReport = aNow;
    aNews = TAcceptShortageNews{};
    aNews.Causes.push_back(cause);
    return true;
  }
  if (aNow - FLastReport < cvrnAcceptShortageInterval) return false;
  aNews.Again = true;
  aNews.Causes = std::move(FSince);
  aNews.Waited = FWaited;
  aNews.Refused = FRefused;
  aNews.Elapsed = aNow - FCountedFrom;
  FSince.clear();
  FLastReport = aNow;
  FCountedFrom = aNow;
  FWaited = 0;
  FRefused = 0;
  return true;
}

bool TAcceptShortage::Stopped(uint64_t aNow, TAcceptShortageNews& aNews) {
  if (!FShort || (FWaited == 0 && FRefused == 0)) return false;
  aNews = TAcceptShortageNews{};
  aNews.Again = true;
  aNews.Stopped = true;
  aNews.Causes = FSince.empty() ? FSaid : std::move(FSince);
  aNews.Waited = FWaited;
  aNews.Refused = FRefused;
  aNews.Elapsed = aNow - FCountedFrom;
  FSince.clear();
  FLastReport = aNow;
  FCountedFrom = aNow;
  FWaited = 0;
  FRefused = 0;
  return true;
}

}  // namespace vrn
