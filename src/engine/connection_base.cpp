#include "engine/connection_base.h"

#include <chrono>
#include <cstring>

#include "engine/pack_helpers.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TvrnSocketConnection_Base
// ---------------------------------------------------------------------------------------------

// The identifier is made at once: made lazily, two threads reading it first could see two.
TvrnSocketConnection_Base::TvrnSocketConnection_Base() : FGuid(NewGuidHex()) {}

TvrnSocketConnection_Base::~TvrnSocketConnection_Base() { TThread::RemoveQueuedEvents(this); }

void TvrnSocketConnection_Base::BeforeDestruction() {
  MarkFreed();
  TObject::BeforeDestruction();
}

void TvrnSocketConnection_Base::EnterCS() { FLock.Acquire(); }

void TvrnSocketConnection_Base::EnterCS(Integer aIndex) {
  Assert(aIndex >= 0 && aIndex < cvrnIndexedLocks, "Lock index out of range");
  FLocks[aIndex].Acquire();
}

void TvrnSocketConnection_Base::LeaveCS() { FLock.Release(); }

void TvrnSocketConnection_Base::LeaveCS(Integer aIndex) {
  Assert(aIndex >= 0 && aIndex < cvrnIndexedLocks, "Lock index out of range");
  FLocks[aIndex].Release();
}

std::exception_ptr TvrnSocketConnection_Base::RawException() {
  std::lock_guard<std::mutex> g(FStateLock);
  return FRawException;
}

void TvrnSocketConnection_Base::SetRawException(std::exception_ptr aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FRawException = std::move(aValue);
}

std::string GuidOf(const TvrnSocketConnection_Base* aConnection) {
  return aConnection ? aConnection->Guid() : std::string();
}

// ---------------------------------------------------------------------------------------------
// TvrnTCPConnection_Base
// ---------------------------------------------------------------------------------------------

TvrnTCPConnection_Base::TvrnTCPConnection_Base() : FMsgBinaryReceived(MakeOwned<TMemoryStream>()) {}

std::string TvrnTCPConnection_Base::MsgReceived() {
  std::lock_guard<TLightMutex> g(FMsgLock);
  return FMsgReceived;
}

void TvrnTCPConnection_Base::SetMsgReceived(const std::string& aValue) {
  {
    std::lock_guard<TLightMutex> g(FMsgLock);
    // Into the room of the last text: cut or grown to the length (only new room is filled),
    // then copied whole, without the general assignment's checks for overlap and sharing.
    if (&aValue != &FMsgReceived) {
      FMsgReceived.resize(aValue.size());
      CopySmall(FMsgReceived.data(), aValue.data(), aValue.size());
    }
  }
  // A waiter counts itself before it looks at the text, and looks under FMsgLock: either its
  // look comes after the store above and finds the text, or it came before, and then this
  // thread's taking of FMsgLock followed the waiter's letting go of it, so its count is seen
  // here. Its look and its sleep are one step under FStateLock, so taking that lock before the
  // wake-up cannot fall between them.
  if (FMsgWaiters.load(std::memory_order_relaxed) > 0) {
    { std::lock_guard<std::mutex> g(FStateLock); }
    FStateChanged.notify_all();
  }
}

std::string TvrnTCPConnection_Base::WaitForMsgReceived(Integer aTimeOutMs) {
  std::unique_lock<std::mutex> lock(FStateLock);
  FMsgWaiters.fetch_add(1, std::memory_order_seq_cst);
  FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeOutMs), [this] { return !MsgReceived().empty(); });
  FMsgWaiters.fetch_sub(1, std::memory_order_relaxed);
  lock.unlock();
  return MsgReceived();
}

void TvrnTCPConnection_Base::ReleaseBuffers() {
  std::string text;
  {
    std::lock_guard<TLightMutex> g(FMsgLock);
    text.swap(FMsgReceived);
  }
  FMsgBinaryReceived->Clear();
}

std::string TvrnTCPConnection_Base::MsgException() {
  std::lock_guard<std::mutex> g(FStateLock);
  return FMsgException;
}

void TvrnTCPConnection_Base::SetMsgException(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FMsgException = aValue;
}

// ---------------------------------------------------------------------------------------------
// TvrnSocketComponent_Base
// ---------------------------------------------------------------------------------------------

void TvrnSocketComponent_Base::EnterCS(Integer aIndex) {
  Assert(AssignedCS(aIndex), "Lock index out of range");
  FLocks[aIndex].Acquire();
}

void TvrnSocketComponent_Base::LeaveCS(Integer aIndex) {
  Assert(AssignedCS(aIndex), "Lock index out of range");
  FLocks[aIndex].Release();
}

void TvrnSocketComponent_Base::FreeConnection(std::shared_ptr<TvrnSocketConnection_Base> aConnection) {
  if (aConnection) aConnection->MarkFreed();
}

}  // namespace vrn
