// What a component reported, recorded from whichever thread raised it: named lists of texts
// (one per event kind) under one lock, read back as copies. Tests wait on it with WaitUntil.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vrn::test {

class TEventRecorder {
 public:
  void Add(const std::string& aKind, const std::string& aText = {}) {
    std::lock_guard<std::mutex> g(FLock);
    FEvents[aKind].push_back(aText);
    FOrder.push_back(aKind + (aText.empty() ? "" : ":" + aText));
  }
  // The texts recorded under aKind, oldest first.
  std::vector<std::string> Get(const std::string& aKind) const {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FEvents.find(aKind);
    return it == FEvents.end() ? std::vector<std::string>() : it->second;
  }
  size_t Count(const std::string& aKind) const {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FEvents.find(aKind);
    return it == FEvents.end() ? 0 : it->second.size();
  }
  bool Has(const std::string& aKind, const std::string& aText) const {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FEvents.find(aKind);
    if (it == FEvents.end()) return false;
    for (const std::string& t : it->second)
      if (t == aText) return true;
    return false;
  }
  // The text of aKind at aIndex, empty when there is none yet.
  std::string At(const std::string& aKind, size_t aIndex) const {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FEvents.find(aKind);
    return it == FEvents.end() || aIndex >= it->second.size() ? std::string() : it->second[aIndex];
  }
  // Every event in the order recorded, as "kind" or "kind:text".
  std::vector<std::string> Order() const {
    std::lock_guard<std::mutex> g(FLock);
    return FOrder;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(FLock);
    FEvents.clear();
    FOrder.clear();
  }

 private:
  mutable std::mutex FLock;
  std::map<std::string, std::vector<std::string>> FEvents;
  std::vector<std::string> FOrder;
};

}  // namespace vrn::test
