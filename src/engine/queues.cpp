/*
 * Keeps items that are found by a string ID, using a linear scan of a locked list. The two-level
 * containers pick a bucket or named queue under their own lock and call into it while still
 * holding that lock, so locks are taken from the outer list inwards. Methods that hold a lock call
 * others that take it again, which works only because the lock is re-entrant. Buckets and named
 * queues are freed by their list and items by their queue, while a cache merely borrows pointers
 * to items the queue holds.
 */
#include "engine/queues.h"

#include "rtl/strings.h"

namespace vrn {

namespace {

using TLock = std::lock_guard<TvrnCriticalSection>;

// The first queue of AList (buckets or named queues) called AName; nullptr when none.
template <class T>
T* FindQueueNamed(TList<T*>& AList, const std::string& AName) {
  // Takes no lock itself, so the caller must hold the list's lock. Names match exactly, case
  // included.
  for (T* queue : AList)
    if (queue->QueueName == AName) return queue;
  return nullptr;
}

// The number of items in all queues of AList.
template <class T>
int TotalCount(TList<T*>& AList) {
  int total = 0;
  // A cached bucket reports only what its queue holds, so an item that is also in the cache counts
  // once.
  for (T* queue : AList) total += queue->Count();
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnQueueBase
// ---------------------------------------------------------------------------------------------

int TvrnQueueBase::IndexOfID(const std::string& aID) {
  for (int i = 0; i < FList.Count(); ++i)
    if (FList[i]->ID == aID) return i;
  return -1;
}

TvrnQueueItemBase* TvrnQueueBase::GetItemByIndex(int Index) {
  TLock g(FLock);
  if (Index >= FList.Count()) return nullptr;
  return FList.Items(Index);
}

void TvrnQueueBase::AddItem(TvrnQueueItemBase* aItem) {
  TLock g(FLock);
  FList.Add(aItem);
  CountChanged();
}

bool TvrnQueueBase::DeleteItem(const std::string& aID) {
  TLock g(FLock);
  // The search and the removal share one hold of the lock. If it were released in between, another
  // thread could shift the entries and i would point at a different item.
  int i = IndexOfID(aID);
  if (i < 0) return false;
  DeleteAt(i);
  return true;
}

bool TvrnQueueBase::DeleteItem(int Index) {
  TLock g(FLock);
  if (Index >= FList.Count()) return false;
  FList.Items(Index);  // a negative index raises the list's index error
  DeleteAt(Index);
  return true;
}

TvrnQueueItemBase* TvrnQueueBase::GetItem(const std::string& aID) {
  TLock g(FLock);
  int i = IndexOfID(aID);
  return i < 0 ? nullptr : FList[i];
}

// ---------------------------------------------------------------------------------------------
// TvrnFIFOQueue
// ---------------------------------------------------------------------------------------------

void TvrnFIFOQueue::AddItem(TvrnQueueItemBase* aItem) {
  TLock g(FLock);
  // Makes room before appending: with MaxItems 3 and items a, b, c, adding d deletes a and leaves
  // b, c, d. The ID passed is a reference into the item being deleted, which works because
  // DeleteItem has finished comparing before it frees anything.
  if (MaxItems > 0 && FList.Count() >= MaxItems) DeleteItem(FList[0]->ID);
  TvrnQueueBase::AddItem(aItem);
}

// ---------------------------------------------------------------------------------------------
// TvrnCacheQueue
// ---------------------------------------------------------------------------------------------

TvrnCacheQueue::~TvrnCacheQueue() { Clear(); }

TvrnQueue* TvrnCacheQueue::Queue() {
  if (!FQueue) FQueue = std::make_unique<TvrnQueue>();
  return FQueue.get();
}

TvrnFIFOQueue* TvrnCacheQueue::Cache() {
  // OwnObjects keeps its default of false here, so an item pushed out of the cache is not freed
  // and stays in the queue.
  if (!FCache) FCache = std::make_unique<TvrnFIFOQueue>();
  return FCache.get();
}

// The queue's lock is taken around each whole operation: otherwise a lookup could put an item
// into the cache just after another thread deleted (and freed) it.
TvrnQueueItemBase* TvrnCacheQueue::GetItem(const std::string& aID) {
  TvrnQueue* queue = Queue();
  queue->LockList();
  TvrnQueueItemBase* item = nullptr;
  try {
    // A size of 0 has to bypass the cache, because TvrnFIFOQueue reads MaxItems 0 as no limit and
    // would grow with each new ID found.
    if (CacheSize() <= 0) {
      item = queue->GetItem(aID);
    } else {
      item = Cache()->GetItem(aID);
      if (!item) {
        item = queue->GetItem(aID);
        // Reached only on a cache miss, so an ID is not cached twice. A hit does not renew an
        // item's place: with size 2, looking up a, b, a, c drops a and leaves b, c.
        if (item) Cache()->AddItem(item);
      }
    }
  } catch (...) {
    queue->UnlockList();
    throw;
  }
  queue->UnlockList();
  return item;
}

bool TvrnCacheQueue::DeleteItem(const std::string& aID) {
  TvrnQueue* queue = Queue();
  queue->LockList();
  bool deleted;
  try {
    // The cache goes first because the queue may free the item, and a cache entry left behind
    // would point to freed memory. The result comes from the queue alone, since an item need not
    // be cached.
    if (CacheSize() > 0) Cache()->DeleteItem(aID);
    deleted = queue->DeleteItem(aID);
  } catch (...) {
    queue->UnlockList();
    throw;
  }
  queue->UnlockList();
  return deleted;
}

void TvrnCacheQueue::AddItem(TvrnQueueItemBase* aItem) { Queue()->AddItem(aItem); }

TvrnQueueItemBase* TvrnCacheQueue::GetItemByIndex(int Index) {
  return Queue()->GetItemByIndex(Index);
}

void TvrnCacheQueue::Clear() {
  TvrnQueue* queue = Queue();
  queue->LockList();
  // Drops the borrowed pointers before the queue frees the items they point to.
  Cache()->Clear();
  queue->UnlockList();
  queue->Clear();
}

int TvrnCacheQueue::CacheSize() { return Cache()->MaxItems; }
void TvrnCacheQueue::SetCacheSize(int Value) { Cache()->MaxItems = Value; }
bool TvrnCacheQueue::OwnObjects() { return Queue()->OwnObjects; }
void TvrnCacheQueue::SetOwnObjects(bool Value) { Queue()->OwnObjects = Value; }
int TvrnCacheQueue::Count() { return Queue()->Count(); }

// ---------------------------------------------------------------------------------------------
// TvrnCacheQueueListBase
// ---------------------------------------------------------------------------------------------

std::string TvrnCacheQueueListBase::GetQueueKey(const std::string& aID) const {
  if (GroupLevel <= 0) return {};
  // Copy counts from 1, so ID "abcd" gives "a" at GroupLevel 1 and "ab" at 2. The key is worked
  // out anew on each call, so set GroupLevel before adding items: a later change sends lookups to
  // other buckets.
  return Copy(aID, 1, GroupLevel);
}

TvrnCacheQueue* TvrnCacheQueueListBase::CreateQueue(const std::string& aKey) {
  TLock g(FLock);
  auto* queue = Make<TvrnCacheQueue>(nullptr);
  queue->SetCacheSize(CacheSize);
  queue->QueueName = aKey;
  // The bucket frees its items and the list frees the bucket, so deleting a bucket takes its items
  // with it.
  queue->SetOwnObjects(true);
  FList.Add(queue);
  CountChanged();
  return queue;
}

TvrnCacheQueue* TvrnCacheQueueListBase::GetQueue(const std::string& aKey) {
  TLock g(FLock);
  TvrnCacheQueue* queue = FindQueueNamed(FList, aKey);
  return queue ? queue : CreateQueue(aKey);
}

void TvrnCacheQueueListBase::AddItem(TvrnQueueItemBase* aItem) {
  TLock g(FLock);
  GetQueue(GetQueueKey(aItem->ID))->AddItem(aItem);
}

bool TvrnCacheQueueListBase::DeleteItem(const std::string& aID) {
  TLock g(FLock);
  return GetQueue(GetQueueKey(aID))->DeleteItem(aID);
}

TvrnQueueItemBase* TvrnCacheQueueListBase::GetItem(const std::string& aID) {
  TLock g(FLock);
  return GetQueue(GetQueueKey(aID))->GetItem(aID);
}

int TvrnCacheQueueListBase::Count() {
  TLock g(FLock);
  return TotalCount(FList);
}

// ---------------------------------------------------------------------------------------------
// TvrnCacheQueueList
// ---------------------------------------------------------------------------------------------

TvrnCacheQueueList::TvrnCacheQueueList(TComponent* aOwner)
    : TComponent(aOwner), FList(std::make_unique<TvrnCacheQueueListBase>()) {}

int TvrnCacheQueueList::Count() { return FList->Count(); }
void TvrnCacheQueueList::AddItem(TvrnQueueItemBase* aItem) { FList->AddItem(aItem); }
bool TvrnCacheQueueList::DeleteItem(const std::string& aID) { return FList->DeleteItem(aID); }
TvrnQueueItemBase* TvrnCacheQueueList::GetItem(const std::string& aID) {
  return FList->GetItem(aID);
}

// ---------------------------------------------------------------------------------------------
// TvrnQueueNameListBase
// ---------------------------------------------------------------------------------------------

TvrnQueueNameBase* TvrnQueueNameListBase::CreateQueue(const std::string& aQueueName) {
  // Does not check whether the name is taken. AddItem looks it up first, under the same hold of
  // the lock.
  TLock g(FLock);
  auto* queue = Make<TvrnQueueNameBase>();
  queue->OwnObjects = true;
  queue->QueueName = aQueueName;
  FList.Add(queue);
  CountChanged();
  return queue;
}

TvrnQueueNameBase* TvrnQueueNameListBase::GetQueueByName(const std::string& aQueueName) {
  TLock g(FLock);
  return FindQueueNamed(FList, aQueueName);
}

bool TvrnQueueNameListBase::AddItem(TvrnQueueNameItemBase* aItem) {
  TLock g(FLock);
  TvrnQueueNameBase* queue = FindQueueNamed(FList, aItem->Queue);
  // A new queue is empty and needs no duplicate check. The list's lock stays held from the check
  // to the add, so two threads adding the same ID through this list cannot both pass.
  if (!queue) queue = CreateQueue(aItem->Queue);
  else if (queue->GetItem(aItem->ID)) return false;
  queue->AddItem(aItem);
  return true;
}

void TvrnQueueNameListBase::DeleteItem(const std::string& aID) {
  TLock g(FLock);
  // Only items are removed; a queue left empty stays in the list under its name.
  for (int i = FList.Count() - 1; i >= 0; --i) FList[i]->DeleteItem(aID);
}

bool TvrnQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID) {
  TLock g(FLock);
  for (int i = FList.Count() - 1; i >= 0; --i) {
    auto* queue = FList[i];
    if (queue->QueueName == aQueueName) {
      queue->DeleteItem(aID);
      return true;
    }
  }
  return false;
}

int TvrnQueueNameListBase::Count() {
  TLock g(FLock);
  return TotalCount(FList);
}

std::string TvrnQueueNameListBase::GetQueuesDelimitedText() {
  TStringList names;
  TLock g(FLock);
  // Queues created in the order a, b, c give "c,b,a".
  for (int i = FList.Count() - 1; i >= 0; --i) names.Add(FList[i]->QueueName);
  return names.DelimitedText();
}

// ---------------------------------------------------------------------------------------------
// TvrnQueueObject, TvrnQueueList
// ---------------------------------------------------------------------------------------------

void TvrnQueueObject::SetStream(TStream* aStream) {
  FStream.reset();
  if (!aStream) return;
  FStream = std::make_unique<TMemoryStream>();
  // Rewinds the caller's stream so the copy starts at its first byte, wherever it stood; its old
  // position is not restored. The count of 0 below asks for the whole stream.
  aStream->SetPosition(0);
  FStream->CopyFrom(aStream, 0);
}

TvrnQueueList::~TvrnQueueList() {
  // Must come before Clear, which would leave no entries to free.
  FreeObjects();
  Clear();
}

void TvrnQueueList::FreeObjects() {
  TLock g(FLock);
  while (FList.Count() > 0) {
    TvrnQueueObject* item = FList[0];
    // The entry leaves the list before its object is freed, so the list never holds a pointer to a
    // freed object. Taking index 0 and reading Count afresh on each pass avoids relying on a stale
    // index.
    FList.Delete(0);
    FreeObject(item);
  }
  // Reported once after the loop rather than per object, and also when the list was already empty.
  CountChanged();
}

}  // namespace vrn
