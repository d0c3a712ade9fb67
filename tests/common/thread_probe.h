// What the kernel shows of this process's threads, for tests that check how a thread behaves.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "common/wait_until.h"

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

// Some thread of this process has a name that starts with aPrefix.
inline bool AnyThreadNamed(const std::string& aPrefix) {
  for (const auto& entry : ThreadNames())
    if (entry.second.rfind(aPrefix, 0) == 0) return true;
  return false;
}

// How often thread aTid has gone to sleep of its own accord so far; -1 once it has gone.
inline long VoluntarySwitches(long aTid) {
  std::ifstream status("/proc/self/task/" + std::to_string(aTid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
  return -1;
}

// The time-out (ms) of the poll thread aTid sleeps in; -1 while it sleeps in none. The kernel
// shows the call's arguments after its number in /proc/self/task/<tid>/syscall.
inline long PollTimeoutMs(long aTid) {
  if (SleepingSyscall(aTid) != SYS_poll) return -1;
  std::ifstream call("/proc/self/task/" + std::to_string(aTid) + "/syscall");
  long number = -1;
  std::string fds, count, timeout;
  if (!(call >> number >> fds >> count >> timeout) || number != SYS_poll) return -1;
  return static_cast<long>(static_cast<int>(std::strtoul(timeout.c_str(), nullptr, 16)));
}

// How long (ms) thread aTid takes to go to sleep aCount more times; aWithinMs when it has not
// by then.
inline uint64_t MsForSleeps(long aTid, long aCount, uint32_t aWithinMs) {
  const long from = VoluntarySwitches(aTid);
  const uint64_t start = GetTickCount64();
  WaitUntil([&] { return VoluntarySwitches(aTid) - from >= aCount; }, aWithinMs);
  return GetTickCount64() - start;
}

}  // namespace vrn::test
