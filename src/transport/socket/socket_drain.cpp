#include "transport/socket/socket_drain.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/completion_port.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"
#include "transport/socket/winsock_binding.h"

namespace vrn {

TIdSocketDrain& TIdSocketDrain::Instance() {
  static TIdSocketDrain drain;
  return drain;
}

TIdSocketDrain::TIdSocketDrain() { FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TIdSocketDrain::~TIdSocketDrain() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  if (FWake >= 0) {
    const uint64_t one = 1;
    (void)!::write(FWake, &one, sizeof(one));
  }
  if (FThread.joinable()) FThread.join();
  // Taken after the thread's last look: closed at once.
  std::vector<TEntry> late;
  {
    std::lock_guard<std::mutex> g(FLock);
    late.swap(FNew);
  }
  for (const TEntry& entry : late) Release(entry.Socket);
  if (FWake >= 0) ::close(FWake);
}

bool TIdSocketDrain::Take(TIdStackSocketHandle ASocket) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStop || FWake < 0 || FHeld >= cIdDrainMaxSockets) return false;
    if (!FThread.joinable()) {
      try {
        FThread = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    ++FHeld;
  }
  // The socket is closed through the stack later, which must still be there then.
  TIdStack::IncUsage();
  // Its completion-port operations end now, as a close ends them; the number stays ours.
  IocpSocketClosing(ASocket);
  try {
    winsock::shutdown(ASocket, Id_SD_SEND);
  } catch (const EIdException&) {
    // Without the end the peer still sees the close, only later.
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FNew.push_back({ASocket, GetTickCount64() + cIdDrainTimeMs, 0});
  }
  const uint64_t one = 1;
  (void)!::write(FWake, &one, sizeof(one));
  return true;
}

size_t TIdSocketDrain::Count() {
  std::lock_guard<std::mutex> g(FLock);
  return FHeld;
}

void TIdSocketDrain::Release(TIdStackSocketHandle ASocket) {
  try {
    winsock::closesocket(ASocket);
  } catch (const EIdException&) {
    // The stack was there when the socket was taken; nothing is left to do either way.
  }
  TIdStack::DecUsage();
}

bool TIdSocketDrain::DrainSome(TEntry& AEntry, std::vector<char>& ASink) {
  const int fd = static_cast<int>(AEntry.Socket);
  // A few reads a round: one peer that sends fast does not starve the others.
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, ASink.data(), ASink.size(), MSG_DONTWAIT);
    if (n > 0) {
      AEntry.Read += static_cast<size_t>(n);
      if (AEntry.Read >= cIdDrainBytes) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EWOULDBLOCK is EAGAIN on Linux.
    return n == 0 || errno != EAGAIN;
  }
  return false;
}

void TIdSocketDrain::Run() {
  TThread::NameThreadForDebugging("vrnSocketDrain");
  std::vector<TEntry> held;
  std::vector<pollfd> fds;
  std::vector<char> sink(64 * 1024);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FStop) break;
      held.insert(held.end(), FNew.begin(), FNew.end());
      FNew.clear();
    }
    // Entries go that are past their time or were closed on the last wake.
    const uint64_t now = GetTickCount64();
    size_t released = 0;
    auto done = [&](TEntry& e) {
      if (e.Deadline > now && e.Read < cIdDrainBytes && e.Socket != Id_INVALID_SOCKET_HANDLE) return false;
      if (e.Socket != Id_INVALID_SOCKET_HANDLE) Release(e.Socket);
      ++released;
      return true;
    };
    held.erase(std::remove_if(held.begin(), held.end(), done), held.end());
    if (released > 0) {
      std::lock_guard<std::mutex> g(FLock);
      FHeld -= released;
    }
    uint64_t next = 0;
    fds.assign(1, pollfd{FWake, POLLIN, 0});
    for (const TEntry& e : held) {
      fds.push_back(pollfd{static_cast<int>(e.Socket), POLLIN, 0});
      next = next == 0 ? e.Deadline : std::min(next, e.Deadline);
    }
    const int wait = next == 0 ? -1 : static_cast<int>(next > now ? next - now : 0);
    if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!::read(FWake, &count, sizeof(count));
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      TEntry& e = held[i - 1];
      if (DrainSome(e, sink)) {
        // Closed now; the entry leaves the list on the next round.
        Release(e.Socket);
        e.Socket = Id_INVALID_SOCKET_HANDLE;
      }
    }
  }
  for (const TEntry& e : held)
    if (e.Socket != Id_INVALID_SOCKET_HANDLE) Release(e.Socket);
  std::lock_guard<std::mutex> g(FLock);
  FHeld = FNew.size();
}

}  // namespace vrn
