// Plain POSIX loopback clients for server tests, and counts of the process's descriptors and
// threads (to show that a server leaves nothing behind). Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rtl/sysutils.h"

namespace vrn::test {

// Entries of a /proc directory, without "." and "..".
inline int CountProcEntries(const char* APath) {
  DIR* dir = opendir(APath);
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Open descriptors of the process (the one that reads the list is not counted).
inline int CountOpenFds() { return CountProcEntries("/proc/self/fd") - 1; }
inline int CountThreads() { return CountProcEntries("/proc/self/task"); }

// A blocking TCP client socket on 127.0.0.1.
class TRawPeer {
 public:
  TRawPeer() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~TRawPeer() { Close(); }
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;

  int Fd() const { return FFd; }
  bool Connect(Word APort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(APort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    do {
      r = ::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r < 0 && errno == EINTR);
    return r == 0;
  }
  void SetNoDelay() {
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  bool Send(const std::string& AData) {
    size_t sent = 0;
    while (sent < AData.size()) {
      ssize_t n = ::send(FFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Whatever arrives within ATimeoutMs, up to ACount bytes (fewer when the peer closes or the
  // time runs out).
  std::string Receive(size_t ACount, int ATimeoutMs = 5000) {
    std::string result;
    uint64_t start = GetTickCount64();
    while (result.size() < ACount) {
      int left = ATimeoutMs - static_cast<int>(GetTickCount64() - start);
      if (left <= 0 || !WaitReadable(left)) break;
      char buf[4096];
      ssize_t n = ::recv(FFd, buf, std::min(sizeof(buf), ACount - result.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.append(buf, static_cast<size_t>(n));
    }
    return result;
  }
  // True when the peer ends the connection within ATimeoutMs (unread data is skipped).
  bool WaitClosed(int ATimeoutMs = 5000) {
    uint64_t start = GetTickCount64();
    for (;;) {
      int left = ATimeoutMs - static_cast<int>(GetTickCount64() - start);
      if (left <= 0 || !WaitReadable(left)) return false;
      char buf[4096];
      ssize_t n = ::recv(FFd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  bool WaitReadable(int ATimeoutMs) {
    pollfd p{FFd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, ATimeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  int FFd;
};

}  // namespace vrn::test
