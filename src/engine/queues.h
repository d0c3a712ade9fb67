// Thread-safe containers of items that carry a string ID: the storage of the servers'
// connection and channel registries, the HTTP/2 stream lists and the token stores.
//
// - TvrnQueueBase/TvrnQueue: a locked list of items addressed by ID or index.
// - TvrnFIFOQueue: holds at most MaxItems items, dropping the oldest.
// - TvrnCacheQueue: a queue with a small FIFO cache of recently found items in front of it.
// - TvrnCacheQueueListBase/TvrnCacheQueueList: items spread over TvrnCacheQueue buckets by the
//   first GroupLevel characters of their ID.
// - TvrnQueueNameListBase: a list of named queues (one per channel, say).
// - TvrnQueueObject/TvrnQueueList: the messages waiting in a connection's outgoing queue levels.
//
// Every operation takes its container's lock (re-entrant) for its own duration; operations on
// a bucket or named queue nest that queue's lock inside the list's lock. An item returned by
// GetItem stays valid only until another thread deletes it: callers that keep using it hold the
// container's LockList/UnlockList around their work.
#pragma once

#include <memory>
#include <string>

#include "engine/locks.h"
#include "engine/ws_types.h"
#include "rtl/classes.h"
#include "rtl/streams.h"

namespace vrn {

class TvrnQueueItemBase : public TObject {
 public:
  VRN_CLASSNAME(TvrnQueueItemBase)
  std::string ID;
};

// An item that names the queue it belongs to.
class TvrnQueueNameItemBase : public TvrnQueueItemBase {
 public:
  VRN_CLASSNAME(TvrnQueueNameItemBase)
  std::string Queue;
};

// A locked list of T that frees the items it deletes when OwnObjects is set.
template <class T>
class TvrnQueueCommonOf : public TvrnThreadListOf<T> {
 public:
  ~TvrnQueueCommonOf() override { TvrnQueueCommonOf::Clear(); }
  VRN_CLASSNAME(TvrnQueueCommon)

  // From the last item to the first: frees it when OwnObjects, and removes it.
  void Clear() override {
    std::lock_guard<TvrnCriticalSection> g(this->FLock);
    for (int i = this->FList.Count() - 1; i >= 0; --i)
      if (i < this->FList.Count()) DeleteAt(i);  // an item's destructor may have taken others with it
    TvrnThreadListOf<T>::Clear();
  }
  int Count() {
    std::lock_guard<TvrnCriticalSection> g(this->FLock);
    return this->FList.Count();
  }

  bool OwnObjects = false;

 protected:
  // Under the lock: removes the entry at Index and frees it when OwnObjects.
  void DeleteAt(int Index) {
    T* item = this->FList[Index];
    this->FList.Delete(Index);
    this->CountChanged();
    if (OwnObjects) FreeObject(item);
  }
};

// A locked list of TvrnQueueItemBase items. Items with the same ID are accepted; lookups by ID
// find the first one added.
class TvrnQueueBase : public TvrnQueueCommonOf<TvrnQueueItemBase> {
 public:
  VRN_CLASSNAME(TvrnQueueBase)

  // The item at Index, or nullptr when Index >= Count; a negative Index raises the list's
  // index error.
  virtual TvrnQueueItemBase* GetItemByIndex(int Index);
  // Appends without checking the ID.
  virtual void AddItem(TvrnQueueItemBase* aItem);
  // Removes the first item whose ID equals aID exactly (freeing it when OwnObjects).
  bool DeleteItem(const std::string& aID);
  bool DeleteItem(int Index);
  TvrnQueueItemBase* GetItem(const std::string& aID);
  TvrnQueueItemBase* GetItem(int Index) { return GetItemByIndex(Index); }

 protected:
  // Under the lock: the index of the first item with aID, -1 when none.
  int IndexOfID(const std::string& aID);
};

class TvrnQueue : public TvrnQueueBase {
 public:
  VRN_CLASSNAME(TvrnQueue)
};

// A queue of at most MaxItems items (0: no limit); adding to a full queue first deletes the
// oldest item.
class TvrnFIFOQueue : public TvrnQueueBase {
 public:
  VRN_CLASSNAME(TvrnFIFOQueue)
  void AddItem(TvrnQueueItemBase* aItem) override;
  int MaxItems = 0;
};

class TvrnQueueNameBase : public TvrnQueueBase {
 public:
  VRN_CLASSNAME(TvrnQueueNameBase)
  std::string QueueName;
};

// A queue with a FIFO cache of up to CacheSize recently found items in front of it. The cache
// only refers to items the queue holds; deletions through this class keep both consistent
// (the queue's lock covers each whole operation), deletions from Queue() directly do not.
class TvrnCacheQueue : public TComponent {
 public:
  explicit TvrnCacheQueue(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
  ~TvrnCacheQueue() override;
  VRN_CLASSNAME(TvrnCacheQueue)

  virtual TvrnQueueItemBase* GetItemByIndex(int Index);
  // Appends to the queue only; lookups fill the cache.
  virtual void AddItem(TvrnQueueItemBase* aItem);
  TvrnQueueItemBase* GetItem(const std::string& aID);
  bool DeleteItem(const std::string& aID);
  void Clear();

  int CacheSize();
  void SetCacheSize(int Value);
  bool OwnObjects();
  void SetOwnObjects(bool Value);
  int Count();
  // Created on first use.
  TvrnQueue* Queue();
  TvrnFIFOQueue* Cache();

  std::string QueueName;

 private:
  std::unique_ptr<TvrnFIFOQueue> FCache;
  std::unique_ptr<TvrnQueue> FQueue;
};

// Items spread over TvrnCacheQueue buckets (owned) by the first GroupLevel characters of their
// ID; with GroupLevel 0 or less every item shares one bucket. Items added are owned by their
// bucket. Looking up an ID whose bucket does not exist yet creates that (empty) bucket.
class TvrnCacheQueueListBase : public TvrnQueueCommonOf<TvrnCacheQueue> {
 public:
  TvrnCacheQueueListBase() { OwnObjects = true; }
  VRN_CLASSNAME(TvrnCacheQueueListBase)

  virtual void AddItem(TvrnQueueItemBase* aItem);
  bool DeleteItem(const std::string& aID);
  TvrnQueueItemBase* GetItem(const std::string& aID);
  // The number of items in all buckets.
  int Count();
  std::string GetQueueKey(const std::string& aID) const;
  // The bucket for aKey, created when there is none (find and create are one step).
  TvrnCacheQueue* GetQueue(const std::string& aKey);

  // Apply to buckets created afterwards.
  int CacheSize = 0;
  int GroupLevel = 1;

 protected:
  // Under the lock: a new bucket for aKey, appended to the list.
  TvrnCacheQueue* CreateQueue(const std::string& aKey);
};

// A component holding one TvrnCacheQueueListBase.
class TvrnCacheQueueList : public TComponent {
 public:
  explicit TvrnCacheQueueList(TComponent* aOwner = nullptr);
  VRN_CLASSNAME(TvrnCacheQueueList)

  virtual int Count();
  virtual void AddItem(TvrnQueueItemBase* aItem);
  virtual bool DeleteItem(const std::string& aID);
  TvrnQueueItemBase* GetItem(const std::string& aID);
  int CacheSize() const { return FList->CacheSize; }
  void SetCacheSize(int Value) { FList->CacheSize = Value; }
  int GroupLevel() const { return FList->GroupLevel; }
  void SetGroupLevel(int Value) { FList->GroupLevel = Value; }
  // The buckets, for callers that walk them under LockList/UnlockList.
  TvrnCacheQueueListBase* QueueList() { return FList.get(); }

 private:
  std::unique_ptr<TvrnCacheQueueListBase> FList;
};

// A list of named queues (owned), each owning its items. A queue comes into being with its first
// item; looking up a name (which may come from a peer) creates nothing.
class TvrnQueueNameListBase : public TvrnQueueCommonOf<TvrnQueueNameBase> {
 public:
  TvrnQueueNameListBase() { OwnObjects = true; }
  VRN_CLASSNAME(TvrnQueueNameListBase)

  // Adds aItem to the queue it names; false, adding nothing (the item stays the caller's),
  // when that queue already holds an item with its ID.
  virtual bool AddItem(TvrnQueueNameItemBase* aItem);
  // Deletes the item aID from every queue, from the last queue to the first.
  void DeleteItem(const std::string& aID);
  // Deletes aID from the queue aQueueName: true when the queue exists (whether or not it held
  // the item), false when it does not.
  bool DeleteItem(const std::string& aQueueName, const std::string& aID);
  // The queue named aQueueName, or nullptr when there is none.
  TvrnQueueNameBase* GetQueueByName(const std::string& aQueueName);
  // The number of items in all queues.
  int Count();
  // The queue names from the last to the first, comma-separated; a name with a space, comma or
  // quote is quoted.
  std::string GetQueuesDelimitedText();

 protected:
  // Under the lock: a new named queue, appended to the list.
  TvrnQueueNameBase* CreateQueue(const std::string& aQueueName);
};

// One message waiting in a connection's outgoing queue levels.
class TvrnQueueObject : public TObject {
 public:
  VRN_CLASSNAME(TvrnQueueObject)

  TStream* Stream() const { return FStream.get(); }
  // Keeps a copy of aStream's whole content (aStream stays the caller's); nullptr drops it.
  void SetStream(TStream* aStream);

  Integer Size = 0;
  TwsStreaming Streaming = stmNone;
  std::string Text;
  TOpcode OpCode = opText;

 private:
  std::unique_ptr<TMemoryStream> FStream;
};

// A locked list of the queue objects it owns.
class TvrnQueueList : public TvrnThreadListOf<TvrnQueueObject> {
 public:
  ~TvrnQueueList() override;
  VRN_CLASSNAME(TvrnQueueList)
  // Frees and removes every queue object, from the first.
  void FreeObjects();
};

}  // namespace vrn
