// What the kernel shows of this process's threads, for tests that check how a thread behaves
// (not for waits: see wait_until.h).
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace vrn::test {

// The kernel ids of this process's threads with their names.
inline std::map<long, std::string> ThreadNames() {
  std::map<long, std::string> threads;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      threads[std::strtol(entry->d_name, nullptr, 10)] = name;
    }
    ::closedir(dir);
  }
  return threads;
}

// How often thread aTid has gone to sleep of its own accord so far; -1 once it has gone.
inline long VoluntarySwitches(long aTid) {
  std::ifstream status("/proc/self/task/" + std::to_string(aTid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
  return -1;
}

}  // namespace vrn::test
