// Bounded waits for tests: poll a condition, running the main thread's queued calls meanwhile;
// wait until another thread is parked in a system call, or until a peer has closed a socket.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn::test {

// How many times longer a bound on elapsed time is under the sanitizers, whose builds run
// several times slower and take seconds of their own on a busy machine.
#if defined(VRN_ASAN) || defined(VRN_TSAN)
inline constexpr uint32_t cSlowBuildFactor = 4;
#else
inline constexpr uint32_t cSlowBuildFactor = 1;
#endif

// True as soon as Done() holds; false after TimeoutMs. On the main thread it keeps running
// queued and synchronised calls while it waits.
inline bool WaitUntil(const std::function<bool()>& Done, uint32_t TimeoutMs = 5000) {
  uint64_t start = GetTickCount64();
  while (!Done()) {
    if (GetTickCount64() - start > TimeoutMs) return false;
    if (IsMainThread()) CheckSynchronize(5);
    else Sleep(1);
  }
  return true;
}

// For work whose speed depends on the machine's load (thousands of threads, megabytes through
// the sanitizers): true as soon as Done() holds; false once Progress() has stayed the same for
// StallMs, or after MaxMs in all. A slow machine that still moves is waited for.
inline bool WaitWhileMoving(const std::function<bool()>& Done, const std::function<int64_t()>& Progress,
                            uint32_t StallMs = 20000, uint32_t MaxMs = 240000) {
  const uint64_t start = GetTickCount64();
  uint64_t movedAt = start;
  int64_t last = Progress();
  while (!Done()) {
    const uint64_t now = GetTickCount64();
    const int64_t current = Progress();
    if (current != last) {
      last = current;
      movedAt = now;
    }
    if (now - movedAt > StallMs || now - start > MaxMs) return false;
    if (IsMainThread()) CheckSynchronize(5);
    else Sleep(1);
  }
  return true;
}

// WaitUntil without running the main thread's queued calls: what waits there stays there.
inline bool WaitUntilNotPumping(const std::function<bool()>& Done, uint32_t TimeoutMs = 5000) {
  uint64_t start = GetTickCount64();
  while (!Done()) {
    if (GetTickCount64() - start > TimeoutMs) return false;
    Sleep(1);
  }
  return true;
}

// Runs the main thread's queued calls for about Ms milliseconds.
inline void PumpFor(uint32_t Ms) {
  uint64_t start = GetTickCount64();
  while (GetTickCount64() - start < Ms) CheckSynchronize(5);
}

// The system call thread aTid of this process sleeps in, or -1 while it runs (or is gone). The
// kernel shows both in /proc/self/task/<tid>/: the state letter after the name in "stat", and
// the call's number first in "syscall".
inline long SleepingSyscall(long aTid) {
  const std::string dir = "/proc/self/task/" + std::to_string(aTid) + "/";
  std::ifstream stat(dir + "stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return -1;
  const char state = line[close + 2];
  if (state != 'S' && state != 'D') return -1;
  std::ifstream call(dir + "syscall");
  long number = -1;
  if (!(call >> number)) return -1;  // "running"
  return number;
}

// The calls a thread blocks in when it waits for a socket.
inline const std::vector<long>& SocketWaits() {
  static const std::vector<long> calls{SYS_read,   SYS_recvfrom, SYS_recvmsg,    SYS_poll,       SYS_ppoll,
                                       SYS_select, SYS_pselect6, SYS_accept,     SYS_accept4,    SYS_connect,
                                       SYS_sendto, SYS_write,    SYS_epoll_wait, SYS_epoll_pwait};
  return calls;
}
// The call a thread blocks in when it waits for a lock, a condition or a join.
inline const std::vector<long>& LockWaits() {
  static const std::vector<long> calls{SYS_futex};
  return calls;
}

// Thread aTid sleeps in one of aCalls now.
inline bool IsParked(long aTid, const std::vector<long>& aCalls) {
  const long now = SleepingSyscall(aTid);
  for (long c : aCalls)
    if (now == c) return true;
  return false;
}

// True once thread aTid is parked in one of aCalls; false after TimeoutMs. On the main thread
// it runs queued calls while it waits, so a thread parked in a synchronised call may be
// released by it: wait with WaitUntilNotPumping and IsParked there.
inline bool WaitUntilParked(long aTid, const std::vector<long>& aCalls, uint32_t TimeoutMs = 5000) {
  return WaitUntil([&] { return IsParked(aTid, aCalls); }, TimeoutMs);
}

// True once every thread of the process but the caller sleeps in a system call at the same
// moment: whatever the others were handed has been taken up (a server thread that read the
// bytes sent to it waits for more); false after TimeoutMs.
inline bool WaitUntilQuiet(uint32_t TimeoutMs = 5000) {
  const long self = static_cast<long>(::syscall(SYS_gettid));
  return WaitUntil(
      [&] {
        DIR* dir = ::opendir("/proc/self/task");
        if (!dir) return false;
        bool quiet = true;
        while (dirent* entry = ::readdir(dir)) {
          if (entry->d_name[0] == '.') continue;
          long tid = std::strtol(entry->d_name, nullptr, 10);
          if (tid != self && SleepingSyscall(tid) < 0) {
            quiet = false;
            break;
          }
        }
        ::closedir(dir);
        return quiet;
      },
      TimeoutMs);
}

// The calling thread's kernel id, for a thread that another waits to see parked.
inline long CurrentTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// True once the peer of socket aFd has closed its side (its end of stream is next to read, or
// the connection was reset); false after TimeoutMs. Nothing is consumed.
inline bool WaitForPeerClose(int aFd, uint32_t TimeoutMs = 5000) {
  return WaitUntil(
      [&] {
        pollfd p{aFd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
        char c;
        ssize_t r = ::recv(aFd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      },
      TimeoutMs);
}

}  // namespace vrn::test
