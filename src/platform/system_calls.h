// The socket and wait calls made for every message, straight to the kernel: the C library's
// wrappers make each a cancellation point, whose bookkeeping costs more than the rest of the way
// there, and no thread here is ever cancelled. A thread-checking build keeps the library's
// calls, whose hand-over of data between threads it models.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vrn::syscalls {

#if defined(__SANITIZE_THREAD__)
#define VRN_LIBRARY_SYSTEM_CALLS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRN_LIBRARY_SYSTEM_CALLS 1
#endif
#endif

#if defined(VRN_LIBRARY_SYSTEM_CALLS)
inline ssize_t Recv(int fd, void* VBuf, size_t ALen, int AFlags) { return ::recv(fd, VBuf, ALen, AFlags); }
inline ssize_t Send(int fd, const void* ABuf, size_t ALen, int AFlags) { return ::send(fd, ABuf, ALen, AFlags); }
inline ssize_t RecvMsg(int fd, msghdr* AMsg, int AFlags) { return ::recvmsg(fd, AMsg, AFlags); }
inline ssize_t SendMsg(int fd, const msghdr* AMsg, int AFlags) { return ::sendmsg(fd, AMsg, AFlags); }
inline int EpollWait(int AEpoll, epoll_event* VEvents, int AMax, int ATimeoutMs) {
  return ::epoll_wait(AEpoll, VEvents, AMax, ATimeoutMs);
}
#else
#if defined(__x86_64__)
// The instruction itself: the C library's syscall() adds a call, a shuffle of all six
// arguments and its own errno path to each message's two calls.
inline long Kernel6(long ANumber, long A1, long A2, long A3, long A4, long A5, long A6) {
  register long r10 __asm__("r10") = A4;
  register long r8 __asm__("r8") = A5;
  register long r9 __asm__("r9") = A6;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(ANumber), "D"(A1), "S"(A2), "d"(A3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  // The kernel answers -errno.
  if (static_cast<unsigned long>(result) > static_cast<unsigned long>(-4096L)) [[unlikely]] {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}
#else
inline long Kernel6(long ANumber, long A1, long A2, long A3, long A4, long A5, long A6) {
  return syscall(ANumber, A1, A2, A3, A4, A5, A6);
}
#endif
inline ssize_t Recv(int fd, void* VBuf, size_t ALen, int AFlags) {
  return Kernel6(SYS_recvfrom, fd, reinterpret_cast<long>(VBuf), static_cast<long>(ALen), AFlags, 0, 0);
}
inline ssize_t Send(int fd, const void* ABuf, size_t ALen, int AFlags) {
  return Kernel6(SYS_sendto, fd, reinterpret_cast<long>(ABuf), static_cast<long>(ALen), AFlags, 0, 0);
}
inline ssize_t RecvMsg(int fd, msghdr* AMsg, int AFlags) {
  return Kernel6(SYS_recvmsg, fd, reinterpret_cast<long>(AMsg), AFlags, 0, 0, 0);
}
inline ssize_t SendMsg(int fd, const msghdr* AMsg, int AFlags) {
  return Kernel6(SYS_sendmsg, fd, reinterpret_cast<long>(AMsg), AFlags, 0, 0, 0);
}
// epoll_pwait without a signal mask is epoll_wait (which not every architecture has).
inline int EpollWait(int AEpoll, epoll_event* VEvents, int AMax, int ATimeoutMs) {
  return static_cast<int>(
      Kernel6(SYS_epoll_pwait, AEpoll, reinterpret_cast<long>(VEvents), AMax, ATimeoutMs, 0, _NSIG / 8));
}
#endif
#undef VRN_LIBRARY_SYSTEM_CALLS

}  // namespace vrn::syscalls
