// The socket and wait calls made for every message, straight to the kernel: the C library's
// wrappers make each a cancellation point, whose bookkeeping costs more than the rest of the way
// there, and no thread here is ever cancelled. A thread-checking build keeps the library's
// calls, whose hand-over of data between threads it models.
#pragma once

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
inline ssize_t Recv(int fd, void* VBuf, size_t ALen, int AFlags) {
  return syscall(SYS_recvfrom, fd, VBuf, ALen, AFlags, nullptr, nullptr);
}
inline ssize_t Send(int fd, const void* ABuf, size_t ALen, int AFlags) {
  return syscall(SYS_sendto, fd, ABuf, ALen, AFlags, nullptr, 0);
}
inline ssize_t RecvMsg(int fd, msghdr* AMsg, int AFlags) { return syscall(SYS_recvmsg, fd, AMsg, AFlags); }
inline ssize_t SendMsg(int fd, const msghdr* AMsg, int AFlags) { return syscall(SYS_sendmsg, fd, AMsg, AFlags); }
// epoll_pwait without a signal mask is epoll_wait (which not every architecture has).
inline int EpollWait(int AEpoll, epoll_event* VEvents, int AMax, int ATimeoutMs) {
  return static_cast<int>(syscall(SYS_epoll_pwait, AEpoll, VEvents, AMax, ATimeoutMs, nullptr, _NSIG / 8));
}
#endif
#undef VRN_LIBRARY_SYSTEM_CALLS

}  // namespace vrn::syscalls
