// A limit of the test process lowered for a while (its soft value only, so that it can be put
// back whoever runs the test), and the descriptors the process holds: for tests of what a
// component does when the process meets its limits.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <set>

#include "common/wait_until.h"

namespace vrn::test {

// Open descriptors of the process (the one that reads the list is not counted).
inline int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;
}

// The count once it is aExpected, or after a while: a thread of the process may hold a
// descriptor for an instant (a sanitizer checks memory through a pipe of its own).
inline int OpenDescriptorsSettlingAt(int aExpected) {
  int count = OpenDescriptors();
  WaitUntil([&] { return (count = OpenDescriptors()) == aExpected; }, 2000);
  return count;
}

// The open-file limit under which the process can open aRoom more descriptors: the limit bounds
// the numbers of new descriptors, which take the lowest free ones (an inherited descriptor with a
// high number leaves more room below it).
inline uint64_t OpenFileLimitLeaving(int aRoom) {
  std::set<int> open;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    open.erase(dirfd(dir));
    closedir(dir);
  }
  int limit = 0;
  for (int room = 0; room < aRoom; ++limit)
    if (!open.count(limit)) ++room;
  return static_cast<uint64_t>(limit);
}

// Sets aResource's soft limit to aSoft until Restore or the end of the scope. Ok() is false when
// it could not be set (the limit is then as it was).
class TLoweredLimit {
 public:
  TLoweredLimit(int aResource, uint64_t aSoft) : FResource(aResource) {
    if (getrlimit(FResource, &FSaved) != 0) return;
    rlimit lowered = FSaved;
    lowered.rlim_cur = static_cast<rlim_t>(aSoft);
    FSet = setrlimit(FResource, &lowered) == 0;
  }
  ~TLoweredLimit() { Restore(); }
  TLoweredLimit(const TLoweredLimit&) = delete;
  TLoweredLimit& operator=(const TLoweredLimit&) = delete;

  bool Ok() const { return FSet; }
  void Restore() {
    if (FSet) setrlimit(FResource, &FSaved);
    FSet = false;
  }

 private:
  int FResource;
  rlimit FSaved{};
  bool FSet = false;
};

}  // namespace vrn::test
