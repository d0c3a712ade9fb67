// The engine's locks: the re-entrant critical section, the typed list guarded by its own lock
// (the base of the queue classes, the pending pings and the components' notify lists) and the gate that keeps calls
// handed to the main thread from running on an object that is going away.
//
// Lock order in the engine: component lock -> registry/list lock -> bucket (queue) lock ->
// a bucket's cache lock. Never call Synchronize while holding any of them.
//
// A connection's locks come after the component's and the lists': component lock -> (a client's
// TCP client lock, held by its read thread while it waits for input) -> the connection's input
// lock (its reader) -> (over an RFC 8441 tunnel, the session's write lock) -> its main lock
// (writers) -> its drop lock, or one of its outgoing queue levels' locks. The main lock is the
// connection's write turn: besides each frame, a flush of the outgoing queues holds it from
// taking the messages out until the last has gone, and a close from sending what is queued to
// marking the connection disconnected, so two flushes never interleave. The application's event
// handlers run under none of a connection's locks: the reader lets go of the input lock while
// an event runs (TvrnWSConnection_Base_Net::TEventScope), and a client reports a connection's
// end once its close sequence has let go of the main lock. So a handler may write, disconnect,
// connect again or stop its component, as any other thread may.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rtl/classes.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn {

// One re-entrant lock: a thread holding it may take it again (each Acquire needs its Release).
class TvrnCriticalSection : public TCriticalSection {
 public:
  VRN_CLASSNAME(TvrnCriticalSection)
  // Takes the lock only when it is free or already held by the caller.
  bool TryAcquire() { return TryEnter(); }
};

enum TvrnThreadListType : uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum TDirection : uint8_t { FromBeginning, FromEnd };

// The text of EListError for a duplicate in a list that refuses them (%x: the item's address).
constexpr const char* RSvrnDuplicateItem = "List does not allow duplicates ($0%x)";

// A list of pointers to T guarded by its own TvrnCriticalSection. The list never frees its items
// (descendants that own them say so). Each operation holds the lock for its own duration;
// callers that need several operations to be atomic hold a TLocked (or LockList/UnlockList)
// around them.
template <class T>
class TvrnThreadListOf : public TObject {
 public:
  using TItem = T;
  TvrnThreadListOf() = default;
  ~TvrnThreadListOf() override {
    // Nobody may still hold the lock when it goes.
    FLock.Acquire();
    FList.Clear();
    FLock.Release();
  }

  // Holds the list's lock for a scope and gives its items.
  class TLocked {
   public:
    explicit TLocked(TvrnThreadListOf& aList) : FOwner(aList), FItems(aList.LockList()) {}
    ~TLocked() { FOwner.UnlockList(); }
    TLocked(const TLocked&) = delete;
    TLocked& operator=(const TLocked&) = delete;
    TList<T*>& Items() const { return *FItems; }
    TList<T*>* operator->() const { return FItems; }
    int Count() const { return FItems->Count(); }
    T* operator[](int aIndex) const { return (*FItems)[aIndex]; }

   private:
    TvrnThreadListOf& FOwner;
    TList<T*>* FItems;
  };

  // Takes the lock and returns the list; pair every call with UnlockList.
  TList<T*>* LockList() {
    FLock.Acquire();
    return &FList;
  }
  void UnlockList() {
    CountChanged();
    FLock.Release();
  }
  // Appends unless the item is present: dupIgnore skips it, dupAccept appends it again and
  // dupError raises EListError "List does not allow duplicates ($0%x)".
  void Add(T* Item) {
    std::lock_guard<TvrnCriticalSection> g(FLock);
    if (Duplicates == dupAccept || FList.IndexOf(Item) < 0) {
      FList.Add(Item);
      CountChanged();
    } else if (Duplicates == dupError) {
      throw EListError(Format(RSvrnDuplicateItem, {reinterpret_cast<uintptr_t>(Item)}));
    }
  }
  // The key is not used.
  void AddKey(T* Item, const std::string& /*aKey*/) { Add(Item); }
  // Empties the list without freeing the items.
  virtual void Clear() {
    std::lock_guard<TvrnCriticalSection> g(FLock);
    FList.Clear();
    CountChanged();
  }
  // Raises the list's index error for a bad index.
  void Delete(int Index) {
    std::lock_guard<TvrnCriticalSection> g(FLock);
    FList.Delete(Index);
    CountChanged();
  }
  void DeleteKey(int Index, const std::string& /*aKey*/) { Delete(Index); }
  void Remove(T* Item) { RemoveItem(Item, FromBeginning); }
  // Removes the first occurrence searched from the given end.
  void RemoveItem(T* Item, TDirection Direction) {
    std::lock_guard<TvrnCriticalSection> g(FLock);
    if (Direction == FromBeginning) {
      FList.Remove(Item);
    } else {
      for (int i = FList.Count() - 1; i >= 0; --i) {
        if (FList[i] == Item) {
          FList.Delete(i);
          break;
        }
      }
    }
    CountChanged();
  }
  T* GetValue(const std::string& /*aKey*/) const { return nullptr; }
  // Reads the count without the lock: a hint for a quick test before locking.
  bool IsEmpty() const { return FCount.load(std::memory_order_acquire) == 0; }

  // Always tdlOnlyThread; writing changes nothing.
  TvrnThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TvrnThreadListType Value) { (void)Value; }

  TDuplicates Duplicates = dupIgnore;

 protected:
  // Publishes the count for IsEmpty; call under the lock after changing FList.
  void CountChanged() { FCount.store(FList.Count(), std::memory_order_release); }

  TvrnCriticalSection FLock;
  TList<T*> FList;

 private:
  std::atomic<int> FCount{0};
};

// A list of any objects.
class TvrnThreadList : public TvrnThreadListOf<TObject> {
 public:
  VRN_CLASSNAME(TvrnThreadList)
};

// Lets calls handed to the main thread run only while their object lives. The object holds the
// gate by shared_ptr and so does every call it queues; the object closes the gate before it
// goes, after which no call starts, and Close waits for one that is running. Gated calls run on
// the main thread, so Close on the main thread never waits: a running call is then the caller.
class TvrnCallGate : public std::enable_shared_from_this<TvrnCallGate> {
 public:
  // Runs Method unless the gate is closed; true when it ran. Method's exception propagates.
  bool Run(const TThreadMethod& Method);
  // Hand Method to the main thread as a call of Owner (QueueToMainThread or
  // SynchronizeWithMainThread) that runs through this gate. The gate must be held by shared_ptr.
  void Queue(const void* Owner, TThreadMethod Method);
  void Synchronize(const void* Owner, TThreadMethod Method);
  void Close();
  bool IsOpen();

 private:
  std::mutex FLock;
  std::condition_variable FIdle;
  bool FOpen = true;
  int FRunning = 0;
};

}  // namespace vrn
