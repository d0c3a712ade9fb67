// What this test process holds right now, from /proc/self/status.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vrn::test {

// The value of a "Name:" line, 0 when there is none.
inline int64_t ProcessStatusValue(const std::string& aName) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(aName + ":", 0) == 0) return std::stoll(line.substr(aName.size() + 1));
  return 0;
}

inline int64_t ResidentKiB() { return ProcessStatusValue("VmRSS"); }
inline int ProcessThreads() { return static_cast<int>(ProcessStatusValue("Threads")); }

}  // namespace vrn::test
