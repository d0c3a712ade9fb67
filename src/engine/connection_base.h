// Transport-neutral roots of the connection and socket-component classes.
//
// - TvrnSocketConnection_Base: the root of every connection: its main lock and six indexed
//   locks, identifier, addresses, byte counters and state flags.
// - TvrnTCPConnection_Base: the last received text and binary messages and the end-of-message
//   marker of the raw TCP transport.
// - TvrnSocketComponent_Base: the root of the socket components: locks, where events are raised,
//   and the one place where a component lets go of a connection.
//
// A connection is reached by many threads (its reader, writers, timers, registries, queued
// events), so it is held by std::shared_ptr (create it with MakeShared<T>()); the last holder
// releases it. "Freed" is a state flag on a live object: a component that has let go of a
// connection marks it so that events still queued for it skip it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base_component.h"
#include "engine/locks.h"
#include "engine/ws_types.h"
#include "rtl/streams.h"
#include "transport/core/bytes.h"

namespace vrn {

// Number of indexed locks of every connection and socket component; index 0 guards a
// connection's subscriptions.
constexpr int cvrnIndexedLocks = 6;

class TvrnSocketConnection_Base : public TObject,
                                  public std::enable_shared_from_this<TvrnSocketConnection_Base> {
 public:
  TvrnSocketConnection_Base();
  // Drops any call still queued for the main thread on the connection's behalf.
  ~TvrnSocketConnection_Base() override;
  VRN_CLASSNAME(TvrnSocketConnection_Base)

  // Marks the connection freed on its way out.
  void BeforeDestruction() override;

  // The main lock (frame writes) and the indexed locks 0..5; re-entrant for their holder.
  virtual void EnterCS();
  virtual void EnterCS(Integer aIndex);
  virtual void LeaveCS();
  virtual void LeaveCS(Integer aIndex);
  // Takes the main lock only when nobody else holds it (LeaveCS after a true).
  virtual bool TryEnterCS() { return FLock.TryAcquire(); }

  // The transport is up.
  virtual bool Active() = 0;
  // 32 upper-case hexadecimal digits, fixed for the connection's life; GuidOf() also takes a
  // null connection.
  virtual std::string Guid() const { return FGuid; }
  virtual std::string IP() { return FIP; }
  virtual std::string LocalIP() { return FLocalIP; }
  virtual Integer LocalPort() { return FLocalPort; }
  virtual Integer Port() { return FPort; }
  virtual TwsIPVersion GetIPVersion() { return FIPVersion; }

  TwsTransport Transport() const { return FTransport.load(std::memory_order_acquire); }
  // Derived classes react to a change of transport.
  virtual void SetTransport(TwsTransport aValue) { FTransport.store(aValue, std::memory_order_release); }

  // Bytes read and written through the transport primitives.
  Int64 RecBytes() const { return FRecBytes.load(std::memory_order_relaxed); }
  Int64 SendBytes() const { return FSendBytes.load(std::memory_order_relaxed); }

  // The exception last raised on the connection, kept for the component's exception event.
  std::exception_ptr RawException();
  void SetRawException(std::exception_ptr aValue);

  // The component that owns the connection has let go of it (see the file comment).
  bool Freed() const { return FFreed.load(std::memory_order_acquire); }
  void MarkFreed() { FFreed.store(true, std::memory_order_release); }

  // Internal to a component (a load-balancer link, say): no connect, disconnect or error
  // events are raised for it.
  bool Internal = false;
  // A free slot for the application; not owned.
  TObject* Data = nullptr;

 protected:
  void AddRecBytes(Int64 aCount) { FRecBytes.fetch_add(aCount, std::memory_order_relaxed); }
  void AddSendBytes(Int64 aCount) { FSendBytes.fetch_add(aCount, std::memory_order_relaxed); }

  // Filled by the transport binding.
  std::string FIP;
  std::string FLocalIP;
  Integer FLocalPort = 0;
  Integer FPort = 0;
  TwsIPVersion FIPVersion = ipV4;

  // Guard the small values that several threads read and write (see derived classes);
  // FStateChanged is signalled whenever one that somebody may wait for changes.
  std::mutex FStateLock;
  std::condition_variable FStateChanged;

 private:
  TvrnCriticalSection FLock;
  TvrnCriticalSection FLocks[cvrnIndexedLocks];
  const std::string FGuid;
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<Int64> FRecBytes{0};
  std::atomic<Int64> FSendBytes{0};
  std::atomic<bool> FFreed{false};
  std::exception_ptr FRawException;
};

// Holds a connection's main lock (aIndex -1) or one of its indexed locks for a scope.
class TvrnConnectionLock {
 public:
  explicit TvrnConnectionLock(TvrnSocketConnection_Base& aConnection, Integer aIndex = -1)
      : FConnection(aConnection), FIndex(aIndex) {
    if (FIndex < 0) FConnection.EnterCS();
    else FConnection.EnterCS(FIndex);
  }
  ~TvrnConnectionLock() {
    if (FIndex < 0) FConnection.LeaveCS();
    else FConnection.LeaveCS(FIndex);
  }
  TvrnConnectionLock(const TvrnConnectionLock&) = delete;
  TvrnConnectionLock& operator=(const TvrnConnectionLock&) = delete;

 private:
  TvrnSocketConnection_Base& FConnection;
  Integer FIndex;
};

// The identifier of aConnection, empty for none.
std::string GuidOf(const TvrnSocketConnection_Base* aConnection);

class TvrnSocketConnection : public TvrnSocketConnection_Base {
 public:
  VRN_CLASSNAME(TvrnSocketConnection)
};

class TvrnTCPConnection_Base : public TvrnSocketConnection {
 public:
  TvrnTCPConnection_Base();
  VRN_CLASSNAME(TvrnTCPConnection_Base)

  // The last text message the component took from the connection (WriteAndWaitData waits
  // for it). Safe from any thread.
  std::string MsgReceived();
  void SetMsgReceived(const std::string& aValue);
  // The last binary message; the reading thread fills it.
  TMemoryStream* MsgBinaryReceived() const { return FMsgBinaryReceived.get(); }
  // Text of the last exception on the connection. Safe from any thread.
  std::string MsgException();
  void SetMsgException(const std::string& aValue);

  // The end-of-message marker of the raw TCP transport and how the reader looks for it.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
  TIdBytes TCPEndOfFrame;
  void AddTCPEndOfFrame(Byte aByte) { TCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() { TCPEndOfFrame.clear(); }

  // Drops the transport after an error the component reported; nothing at this level.
  virtual void DisconnectOnError() {}
  // The connection has ended and its reader is done with it: its message buffers go, so that
  // a connection kept for late callers (a server's parked list) holds little beyond the object
  // itself; such a caller finds the last messages empty. Each level releases its own.
  virtual void ReleaseBuffers();

 protected:
  // Waits up to aTimeOutMs for MsgReceived to be non-empty; returns it (empty on time-out).
  std::string WaitForMsgReceived(Integer aTimeOutMs);

 private:
  // Under FMsgLock, a light lock of its own: the reader sets it for every message. A waiter
  // holds FStateLock around its look at it (see WaitForMsgReceived).
  std::string FMsgReceived;
  TLightMutex FMsgLock;
  // Threads inside WaitForMsgReceived: without one, setting the text wakes nobody.
  std::atomic<int> FMsgWaiters{0};
  std::string FMsgException;
  TOwned<TMemoryStream> FMsgBinaryReceived;
};

class TvrnTCPConnection : public TvrnTCPConnection_Base {
 public:
  VRN_CLASSNAME(TvrnTCPConnection)
};

// Root of the socket components (servers and clients).
class TvrnSocketComponent_Base : public TvrnComponent_Base {
 public:
  explicit TvrnSocketComponent_Base(TComponent* AOwner = nullptr) : TvrnComponent_Base(AOwner) {}
  VRN_CLASSNAME(TvrnSocketComponent_Base)

  virtual void EnterCS() { FLock.Acquire(); }
  virtual void EnterCS(Integer aIndex);
  virtual void LeaveCS() { FLock.Release(); }
  virtual void LeaveCS(Integer aIndex);
  // The locks exist for the component's whole life.
  virtual bool AssignedCS() const { return true; }
  virtual bool AssignedCS(Integer aIndex) const { return aIndex >= 0 && aIndex < cvrnIndexedLocks; }

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(std::memory_order_acquire); }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue, std::memory_order_release); }

  // The component lets go of aConnection: marks it freed and drops this reference; the object
  // goes when its last holder lets go. Servers override it to park closed connections.
  virtual void FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection);

 private:
  TvrnCriticalSection FLock;
  TvrnCriticalSection FLocks[cvrnIndexedLocks];
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

class TvrnTCPComponent_Base : public TvrnSocketComponent_Base {
 public:
  using TvrnSocketComponent_Base::TvrnSocketComponent_Base;
  VRN_CLASSNAME(TvrnTCPComponent_Base)
};

}  // namespace vrn
