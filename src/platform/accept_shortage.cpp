#include "platform/accept_shortage.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vrn {

namespace {
std::atomic<uint64_t> GAcceptShortageTries{0};
}  // namespace

uint64_t AcceptShortageTries() { return GAcceptShortageTries.load(std::memory_order_relaxed); }

void TAcceptShortage::Begin(uint64_t aNow) noexcept {
  FShort = true;
  FLastFailure = aNow;
  FLastReport = aNow;
  FCountedFrom = aNow;
  FWaited = 0;
  FRefused = 0;
}

bool TAcceptShortage::Failed(uint64_t aNow, const std::string& aCause, bool aRefused, TAcceptShortageNews& aNews,
                             std::exception_ptr aError, const std::string& aResource) {
  // Every copy it keeps is made first, and room for it: from the first change on nothing
  // allocates, so a want of memory leaves the shortage as it was.
  TAcceptShortageCause cause{aCause, aError, aResource};
  auto met = [&](const std::vector<TAcceptShortageCause>& aList) {
    return std::any_of(aList.begin(), aList.end(),
                       [&](const TAcceptShortageCause& c) { return c.Key() == cause.Key(); });
  };
  if (!FShort || aNow - FLastFailure >= cvrnAcceptShortageInterval) {
    // A shortage begins: said at once, and counted from here.
    std::vector<TAcceptShortageCause> said(1, cause);
    std::vector<TAcceptShortageCause> since(1, cause);
    TAcceptShortageNews news;
    news.Causes.push_back(std::move(cause));
    GAcceptShortageTries.fetch_add(1, std::memory_order_relaxed);
    if (!aRefused) FWaiting = true;
    Begin(aNow);
    FSaid = std::move(said);
    FSince = std::move(since);
    aNews = std::move(news);
    return true;
  }
  const bool newSince = !met(FSince);
  const bool newSaid = !met(FSaid);
  TAcceptShortageCause forSince, forSaid;
  TAcceptShortageNews news;
  if (newSince) {
    FSince.reserve(FSince.size() + 1);
    forSince = cause;
  }
  if (newSaid) {
    FSaid.reserve(FSaid.size() + 1);
    forSaid = cause;
    news.Causes.push_back(std::move(cause));
  }
  GAcceptShortageTries.fetch_add(1, std::memory_order_relaxed);
  if (!aRefused) FWaiting = true;
  FLastFailure = aNow;
  if (aRefused) ++FRefused;
  if (newSince) FSince.push_back(std::move(forSince));
  if (newSaid) {
    // Another cause of the same shortage: said once, as it comes; what the shortage costs is
    // still counted from its last report that said so.
    FSaid.push_back(std::move(forSaid));
    FLastReport = aNow;
    aNews = std::move(news);
    return true;
  }
  if (aNow - FLastReport < cvrnAcceptShortageInterval) return false;
  news.Again = true;
  news.Causes = std::move(FSince);
  news.Waited = FWaited;
  news.Refused = FRefused;
  news.Elapsed = aNow - FCountedFrom;
  aNews = std::move(news);
  FSince.clear();
  FLastReport = aNow;
  FCountedFrom = aNow;
  FWaited = 0;
  FRefused = 0;
  return true;
}

void TAcceptShortage::FailedUnnoted(uint64_t aNow, bool aRefused) noexcept {
  GAcceptShortageTries.fetch_add(1, std::memory_order_relaxed);
  if (!aRefused) FWaiting = true;
  if (!FShort || aNow - FLastFailure >= cvrnAcceptShortageInterval) {
    // Begun without a word: no cause of it was said, so the next one noted is (and a connection
    // closed now is counted, as no line implies it).
    Begin(aNow);
    FSaid.clear();
    FSince.clear();
  }
  FLastFailure = aNow;
  if (aRefused) ++FRefused;
}

bool TAcceptShortage::Left(uint64_t aNow, TAcceptShortageNews& aNews) const {
  if (!FShort || (FWaited == 0 && FRefused == 0)) return false;
  const std::vector<TAcceptShortageCause>& causes = FSince.empty() ? FSaid : FSince;
  // Nothing of it could be noted (memory ran out each time): nothing to name it by.
  if (causes.empty()) return false;
  TAcceptShortageNews news;
  news.Again = true;
  news.Stopped = true;
  news.Causes = causes;
  news.Waited = FWaited;
  news.Refused = FRefused;
  // A shortage lasts until an interval passes without a failed try: one that ended before the
  // stop is said as such, with what it cost up to its end.
  const uint64_t end = FLastFailure + cvrnAcceptShortageInterval;
  news.Over = aNow >= end;
  news.OverFor = news.Over ? aNow - end : 0;
  const uint64_t to = news.Over ? end : aNow;
  news.Elapsed = to > FCountedFrom ? to - FCountedFrom : 0;
  aNews = std::move(news);
  return true;
}

bool TAcceptShortage::Stopped(uint64_t aNow, TAcceptShortageNews& aNews) {
  if (!Left(aNow, aNews)) return false;
  FSince.clear();
  FLastReport = aNow;
  FCountedFrom = aNow;
  FWaited = 0;
  FRefused = 0;
  return true;
}

}  // namespace vrn
