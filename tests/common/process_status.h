// What this test process holds right now (from /proc/self/status and its allocator), and the
// processes another one started.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(VRN_ASAN) || defined(VRN_TSAN)
// The sanitizer runtime's count of the bytes its allocator has handed out and not taken back.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// Heap bytes in use in this process (where a server under test runs): the sanitizer's own count
// where its allocator replaces the C library's.
inline size_t HeapInUse() {
#if defined(VRN_ASAN) || defined(VRN_TSAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The most the heap rose above where it was when the watch began, sampled every 2 ms on a thread
// of its own until Stop (which ends the sampling at once, not at the next sample).
class THeapPeakWatch {
 public:
  THeapPeakWatch() : FBase(HeapInUse()) {
    FThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(FLock);
      while (!FWake.wait_for(lock, std::chrono::milliseconds(2), [this] { return FStop; })) Sample();
    });
  }
  ~THeapPeakWatch() { Stop(); }
  THeapPeakWatch(const THeapPeakWatch&) = delete;
  THeapPeakWatch& operator=(const THeapPeakWatch&) = delete;
  size_t Base() const { return FBase; }
  size_t Stop() {
    if (FThread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
      }
      FWake.notify_all();
      FThread.join();
    }
    Sample();
    return FMost.load();
  }

 private:
  void Sample() {
    const size_t now = HeapInUse();
    if (now > FBase && now - FBase > FMost.load()) FMost = now - FBase;
  }
  const size_t FBase;
  std::atomic<size_t> FMost{0};
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

// The processes aPid started (its threads' children).
inline std::vector<pid_t> ChildProcesses(pid_t aPid) {
  std::vector<pid_t> children;
  const std::string dir = "/proc/" + std::to_string(aPid) + "/task";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream list(dir + "/" + e->d_name + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  if (d) closedir(d);
  return children;
}

}  // namespace vrn::test
