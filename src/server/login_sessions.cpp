#include "server/login_sessions.h"

#include "rtl/sysutils.h"

namespace vrn {

void TvrnWSLoginSessions::Add(const std::string& aID, const std::string& aUser, const std::string& aPassword) {
  std::lock_guard<std::mutex> g(FLock);
  const uint64_t now = GetTickCount64();
  Purge(now);
  if (FSessions.count(aID)) return;
  FSessions[aID] = TSession{aUser, aPassword, now};
  FOrder.push_back(aID);
  // Over the cap the oldest waiting session goes.
  while (FMaxSessions > 0 && FSessions.size() > static_cast<size_t>(FMaxSessions) && !FOrder.empty()) {
    FSessions.erase(FOrder.front());
    FOrder.pop_front();
  }
}

bool TvrnWSLoginSessions::Take(const std::string& aID, std::string& aUser, std::string& aPassword) {
  std::lock_guard<std::mutex> g(FLock);
  Purge(GetTickCount64());
  auto it = FSessions.find(aID);
  if (it == FSessions.end()) return false;
  // A session serves once.
  aUser = std::move(it->second.User);
  aPassword = std::move(it->second.Password);
  FSessions.erase(it);
  return true;
}

Integer TvrnWSLoginSessions::Count() {
  std::lock_guard<std::mutex> g(FLock);
  Purge(GetTickCount64());
  return static_cast<Integer>(FSessions.size());
}

void TvrnWSLoginSessions::Purge(uint64_t aNow) {
  // The order list is oldest first: expired ids and ids already used leave from its front.
  const uint64_t lifetime = FTimeOut > 0 ? static_cast<uint64_t>(FTimeOut) : 0;
  while (!FOrder.empty()) {
    auto it = FSessions.find(FOrder.front());
    if (it != FSessions.end()) {
      if (lifetime == 0 || aNow - it->second.Issued < lifetime) break;
      FSessions.erase(it);
    }
    FOrder.pop_front();
  }
  // Ids used out of order stay listed behind a waiting one; past a margin the list is rebuilt.
  if (FOrder.size() > 2 * FSessions.size() + 64) {
    std::deque<std::string> live;
    for (std::string& id : FOrder)
      if (FSessions.count(id)) live.push_back(std::move(id));
    FOrder.swap(live);
  }
}

}  // namespace vrn
