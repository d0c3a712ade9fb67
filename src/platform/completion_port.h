// Completion ports on epoll: the Windows calls the completion-port transport makes (port
// creation and association, queued and posted completion packets, overlapped receives and
// sends on sockets, cancellation), with the Windows contract its code relies on and Linux
// underneath.
//
// A port is a FIFO of posted packets and a few epoll sets (one per thread it is made for, the
// concurrency value) over which its sockets are dealt out. No thread of its own serves it: a
// thread waiting in GetQueuedCompletionStatus that finds no packet takes a set (the one it
// served last, when free), waits in epoll_wait on it and turns what is ready into packets, so
// a socket's readiness reaches a waiting thread with one wake-up and each thread keeps serving
// the same sockets, with no lock or queue between them. A set whose waiter is busy elsewhere or
// gone is looked at by the waiters that have nothing to do (within a few milliseconds). An
// overlapped operation is owned by the port layer from the moment it is accepted (the call
// returned 0 or 997) until its one packet is queued; after that the layer never touches the
// OVERLAPPED or the buffers again. Every accepted operation yields exactly one packet: the
// bytes moved, 0 bytes for a receive that met the peer's orderly close, an error for a reset,
// 995 for an operation cancelled by CancelIoEx or by closing its socket. A call that fails at
// once queues nothing.
//
// Receives on a socket complete in the order they were posted, and so do sends; a send
// completes only once all its bytes were taken (or it failed). Sockets stay blocking for the
// calls that do not go through the port; the layer uses non-blocking calls of its own. A
// socket joins the epoll set once, edge-triggered, so no operation costs a call to arm it: the
// layer remembers readiness that came while nothing waited, and a receive posted then reads at
// once (a send is always tried at once when none waits before it).
//
// A send that makes no progress for the socket's send time-out (SO_SNDTIMEO; none by default)
// completes with 10060, as a blocking send would: a peer that stops reading cannot keep an
// overlapped send for ever.
//
// Sockets are closed through closesocket of the socket layer, which calls IocpSocketClosing
// first, so no descriptor leaves the registry behind the layer's back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/winsock.h"

namespace vrn {

using HANDLE = void*;
// What CreateIoCompletionPort takes in place of a file to make a new port.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~NativeUInt(0));

// The operating system's part of an overlapped record: the status and the byte count of the
// completed operation are written into it before its packet is queued.
struct TOverlapped {
  NativeUInt Internal;
  NativeUInt InternalHigh;
  uint32_t Offset;
  uint32_t OffsetHigh;
  void* hEvent;
};

// Completion results and states, in the Windows numbering (none is an errno value).
enum : uint32_t {
  WAIT_TIMEOUT = 258,
  ERROR_ABANDONED_WAIT_0 = 735,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_PENDING = 997,
  ERROR_NOT_FOUND = 1168,
};
constexpr int WSA_IO_PENDING = 997;
constexpr int WSA_OPERATION_ABORTED = 995;

// SetFileCompletionNotificationModes: an operation that completes within its call queues no
// packet (the caller takes the result from the call).
constexpr uint8_t FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 1;

// With AFileHandle INVALID_HANDLE_VALUE and no AExistingPort: a new port (AConcurrency
// sets its number of epoll sets, 0 one per processor; it limits no thread). With a socket and AExistingPort: associates the socket with that
// port under ACompletionKey for its life and returns the port. nullptr on failure with the
// last OS error: EBADF for an unknown port, EINVAL for a socket already on another port,
// ENOTSOCK for no socket, or the system's error.
HANDLE CreateIoCompletionPort(HANDLE AFileHandle, HANDLE AExistingPort, NativeUInt ACompletionKey,
                              uint32_t AConcurrency);
// What a new port of AConcurrency holds for as long as it is open: its epoll sets (AConcurrency,
// or one per processor for 0; at most 64), each an epoll descriptor and an eventfd that wakes its
// waiter. CreateIoCompletionPort makes exactly these, and fails (EMFILE, ENFILE, ENOMEM) with
// none of them left open when one cannot be made.
uint32_t IocpPortSets(uint32_t AConcurrency);
uint32_t IocpPortDescriptors(uint32_t AConcurrency);
// The same for a socket handle.
HANDLE CreateIoCompletionPort(TSocket ASocket, HANDLE AExistingPort, NativeUInt ACompletionKey,
                              uint32_t AConcurrency);
// Takes the oldest packet, waiting up to AMilliseconds (INFINITE: no limit). True for a
// packet of a successful operation or a posted one. False with *VOverlapped set for a failed
// operation (its error is the last OS error); false with *VOverlapped nullptr for a time-out
// (WAIT_TIMEOUT) or a port closed while waiting (ERROR_ABANDONED_WAIT_0). With 0 ms it takes a
// packet wherever the port holds one (a port being emptied gives up every packet this way).
bool GetQueuedCompletionStatus(HANDLE APort, uint32_t* VBytes, NativeUInt* VKey, TOverlapped** VOverlapped,
                               uint32_t AMilliseconds);
// Queues a packet with these values and wakes one waiter. False (EBADF) for a closed port.
bool PostQueuedCompletionStatus(HANDLE APort, uint32_t ABytes, NativeUInt AKey, TOverlapped* AOverlapped);
// Closes a port: every waiter wakes (ERROR_ABANDONED_WAIT_0), queued packets
// are dropped without touching their records, and operations still waiting on its sockets are
// forgotten (their records are never touched again). False (EBADF) for an unknown handle.
// A thread keeps the port it last waited on between its waits: a closed port's descriptors go
// once the threads that waited on it have waited again, ended, or closed it themselves.
bool CloseHandle(HANDLE APort);

// Overlapped receive into ABuffers (one or more) on a socket associated with a port;
// AOverlapped is required and ACompletionRoutine must be nullptr. Returns -1 with
// WSAGetLastError 997: the packet comes when data, the peer's close or an error arrives (or is
// queued already). 0 when the socket skips packets on success and the receive completed within
// the call (*VBytesReceived; the record holds the result too; no packet follows).
// -1 with another code queues nothing: 10038 for a closed or unknown socket, 10022 for a
// socket on no port or a bad argument. VFlags is read as 0 and left 0.
int WSARecv(TSocket ASocket, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesReceived, uint32_t* VFlags,
            TOverlapped* AOverlapped, void* ACompletionRoutine);
// Send of ABuffers. Without AOverlapped: one blocking send of what the socket takes now (the
// count in *VBytesSent, 0 returned), as the plain send does. With AOverlapped on an associated
// socket: 0 when every byte was taken at once (*VBytesSent; a packet follows unless the socket
// skips them on success), else -1 with 997 and the rest goes out as the peer reads, in order
// after the socket's earlier sends; -1 with another code queues nothing.
int WSASend(TSocket ASocket, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesSent, uint32_t AFlags,
            TOverlapped* AOverlapped, void* ACompletionRoutine);
// A caller's hold of an associated socket's place on its port (opaque): overlapped receives and
// sends through it find the socket without the process-wide table every call by descriptor
// looks in. Empty for a socket on no port. Calls through a hold of a socket that has closed
// fail with 10038, also when its descriptor number has been given to another socket since.
using TIocpSocketHold = std::shared_ptr<void>;
TIocpSocketHold HoldIocpSocket(TSocket ASocket);
// WSARecv and WSASend (always overlapped) on the socket of AHold; an empty hold fails with 10022.
int WSARecv(const TIocpSocketHold& AHold, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesReceived,
            TOverlapped* AOverlapped);
int WSASend(const TIocpSocketHold& AHold, TWSABuf* ABuffers, uint32_t ABufferCount, uint32_t* VBytesSent,
            TOverlapped* AOverlapped);
// Sends of ALength bytes at AData what the socket of AHold (or ASocket) takes now, without
// waiting and without a packet: 0 with *VBytesSent the count taken (less than ALength, down to
// 0, when the socket is full or an overlapped send of the port waits before it: the caller
// sends the rest as an overlapped send). -1 with the socket error when the send failed; an
// empty hold, or a socket on no port, fails as WSASend does.
int WSASendNow(const TIocpSocketHold& AHold, const void* AData, uint32_t ALength, uint32_t* VBytesSent);
int WSASendNow(TSocket ASocket, const void* AData, uint32_t ALength, uint32_t* VBytesSent);
// Where an associated socket is served: its port spreads sockets over epoll sets, one per
// waiting thread, and a thread keeps to its own set. VSet is the socket's set (0 up to VSets - 1,
// VSets the port's count); false for a socket on no port. Work that follows a socket's
// completions is kept on the thread of its set this way, with no hand-over.
bool IocpSocketPlace(TSocket ASocket, uint32_t& VSet, uint32_t& VSets);
// Cancels AOverlapped (nullptr: every operation) waiting on ASocket: each completes with 995.
// False with ERROR_NOT_FOUND when none was waiting.
bool CancelIoEx(TSocket ASocket, TOverlapped* AOverlapped);
bool SetFileCompletionNotificationModes(TSocket ASocket, uint8_t AFlags);

// Called by the socket layer's closesocket before the descriptor closes: the socket leaves its
// port and each of its waiting operations completes with 995.
void IocpSocketClosing(TSocket ASocket);

// Handles of another kind of the platform layer (the HTTP listener's request queues) that
// CreateIoCompletionPort and CloseHandle also take. Each function answers false for a handle
// that is not of its kind; else it did the work and VOk tells whether it succeeded (the last OS
// error set when not). Installed once, never removed.
struct TIocpHandleKind {
  bool (*Associate)(HANDLE AHandle, HANDLE APort, NativeUInt AKey, bool& VOk);
  bool (*Close)(HANDLE AHandle, bool& VOk);
};
void SetIocpHandleKind(const TIocpHandleKind* AKind);
// Queues the packet of an operation of such a handle: its status and byte count are written
// into AOverlapped first (after this the layer no longer owns the record); AError 0 makes
// GetQueuedCompletionStatus return true, else false with AError as last error. False (EBADF)
// for a closed port: nothing is queued. Queued by one of the port's own waiters (a thread
// whose last wait was on this port, answering a completion), the packet wakes no other waiter:
// that thread takes it when it waits again, or another waiter at its next look (within a poll
// tick of 200 ms).
bool PostCompletionPacket(HANDLE APort, uint32_t ABytes, NativeUInt AKey, TOverlapped* AOverlapped, uint32_t AError);

// Descriptors of another kind of the platform layer (the HTTP listener's upgraded connections)
// whose readiness a port's waiters serve, as they serve its sockets: the waiter that finds one
// ready calls its IocpReady on its own thread, and the packets that call yields for this port
// are returned by that waiter itself (by its next calls), with no hand-over to another thread.
struct TIocpPacketOut {
  HANDLE Port;
  NativeUInt Key;
  TOverlapped* Overlapped;
  uint32_t Bytes;
  uint32_t Error;
};
class TIocpSource {
 public:
  virtual ~TIocpSource() = default;
  // On a waiter's thread, holding no lock of the layer; AEvents are epoll's. Packets for
  // another port are queued there. A call may still come just after the source was detached
  // (readiness read before): the source is kept alive for it and must find nothing to do.
  virtual void IocpReady(uint32_t AEvents, std::vector<TIocpPacketOut>& VPackets) = 0;
  // The port closed while the source was on it (it has left the port's sets).
  virtual void IocpPortClosed() = 0;
};
using TIocpSourceHold = std::shared_ptr<void>;
// Puts AFd in one of APort's sets for the epoll events AEvents (edge-triggered; errors and
// hang-ups always; readiness the descriptor has now is reported too). Empty for an unknown or
// closed port.
TIocpSourceHold AttachIocpSource(HANDLE APort, int AFd, uint32_t AEvents, std::shared_ptr<TIocpSource> ASource);
// Takes it out of its set before its descriptor closes (nothing when it left already).
void DetachIocpSource(const TIocpSourceHold& AHold);
// PostCompletionPacket for an operation of the source of AHold that completed within its call
// (its data was there): the packet joins those of the source's set, so the waiter that serves
// the source's readiness returns it, as it would have returned it had the operation waited. A
// set being waited on, or a source that left its port, gets it through the port's queue.
bool PostIocpSourcePacket(const TIocpSourceHold& AHold, const TIocpPacketOut& APacket);

// Test seam: sees every send WSASend makes (socket and length of each system call's data).
// Not for production code.
void SetWSASendObserver(std::function<void(TSocket, uint32_t)> AObserver);

}  // namespace vrn
