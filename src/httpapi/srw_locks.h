// Slim reader/writer locks of the HTTP Server API server: many readers of a list (broadcasts,
// look-ups, counts) share it, additions and removals take it alone.
//
// - TvrnSRWLock: one such lock (std::shared_mutex underneath).
// - TvrnSRWLockListOf<T>: a list of T guarded by one TvrnSRWLock. The list does not own what
//   its items point to; the engine keeps its outstanding receive contexts in one, the server
//   component its live connections (by shared reference) in another.
//
// Neither lock is re-entrant: a thread that holds a list, shared or exclusive, must not ask for
// it again (it would wait for itself). Code that calls out while walking a list (ending a
// connection reaches handlers that remove it from the list) collects under the lock and calls
// after releasing it. A lock never moves: neither class can be copied.
#pragma once

#include <shared_mutex>

#include "rtl/classes.h"

namespace vrn {

class TvrnSRWLock : public TObject {
 public:
  TvrnSRWLock() = default;
  TvrnSRWLock(const TvrnSRWLock&) = delete;
  TvrnSRWLock& operator=(const TvrnSRWLock&) = delete;
  VRN_CLASSNAME(TvrnSRWLock)

  void AcquireShared() { fHandle.lock_shared(); }
  void ReleaseShared() { fHandle.unlock_shared(); }
  void AcquireExclusive() { fHandle.lock(); }
  void ReleaseExclusive() { fHandle.unlock(); }
  // True when the lock was taken; never waits.
  bool TryAcquireShared() { return fHandle.try_lock_shared(); }
  bool TryAcquireExclusive() { return fHandle.try_lock(); }

 private:
  std::shared_mutex fHandle;
};

template <class T>
class TvrnSRWLockListOf : public TObject {
 public:
  TvrnSRWLockListOf() = default;
  TvrnSRWLockListOf(const TvrnSRWLockListOf&) = delete;
  TvrnSRWLockListOf& operator=(const TvrnSRWLockListOf&) = delete;
  VRN_CLASSNAME(TvrnSRWLockListOf)

  // The list under the exclusive lock; pair with UnLockList.
  TList<T>* LockList() {
    FLock.AcquireExclusive();
    return &FList;
  }
  void UnLockList() { FLock.ReleaseExclusive(); }
  // The list under the shared lock (read it only); pair with UnShareList.
  TList<T>* ShareList() {
    FLock.AcquireShared();
    return &FList;
  }
  void UnShareList() { FLock.ReleaseShared(); }

  // Scoped forms of the two pairs.
  class TLocked {
   public:
    explicit TLocked(TvrnSRWLockListOf& aList) : FOwner(aList), FItems(aList.LockList()) {}
    ~TLocked() { FOwner.UnLockList(); }
    TLocked(const TLocked&) = delete;
    TLocked& operator=(const TLocked&) = delete;
    TList<T>* operator->() const { return FItems; }
    TList<T>& Items() const { return *FItems; }

   private:
    TvrnSRWLockListOf& FOwner;
    TList<T>* FItems;
  };
  class TShared {
   public:
    explicit TShared(TvrnSRWLockListOf& aList) : FOwner(aList), FItems(aList.ShareList()) {}
    ~TShared() { FOwner.UnShareList(); }
    TShared(const TShared&) = delete;
    TShared& operator=(const TShared&) = delete;
    const TList<T>* operator->() const { return FItems; }
    const TList<T>& Items() const { return *FItems; }

   private:
    TvrnSRWLockListOf& FOwner;
    TList<T>* FItems;
  };

 private:
  TvrnSRWLock FLock;
  TList<T> FList;
};

}  // namespace vrn
