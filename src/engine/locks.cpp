#include "engine/locks.h"

#include "engine/pack_helpers.h"

namespace vrn {

namespace {
const char* const RSDuplicateItem = "List does not allow duplicates ($0%x)";
}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnThreadList
// ---------------------------------------------------------------------------------------------

TvrnThreadList::~TvrnThreadList() {
  // Nobody may still hold the lock when it goes.
  FLock.Acquire();
  FList.Clear();
  FLock.Release();
}

TList<TObject*>* TvrnThreadList::LockList() {
  FLock.Acquire();
  return &FList;
}

void TvrnThreadList::UnlockList() {
  CountChanged();
  FLock.Release();
}

void TvrnThreadList::Add(TObject* Item) {
  std::lock_guard<TvrnCriticalSection> g(FLock);
  if (Duplicates == dupAccept || FList.IndexOf(Item) < 0) {
    FList.Add(Item);
    CountChanged();
  } else if (Duplicates == dupError) {
    throw EListError(Format(RSDuplicateItem, {reinterpret_cast<uintptr_t>(Item)}));
  }
}

void TvrnThreadList::AddKey(TObject* Item, const std::string& aKey) {
  (void)aKey;
  Add(Item);
}

void TvrnThreadList::Clear() {
  std::lock_guard<TvrnCriticalSection> g(FLock);
  FList.Clear();
  CountChanged();
}

void TvrnThreadList::Delete(int Index) {
  std::lock_guard<TvrnCriticalSection> g(FLock);
  FList.Delete(Index);
  CountChanged();
}

void TvrnThreadList::DeleteKey(int Index, const std::string& aKey) {
  (void)aKey;
  Delete(Index);
}

void TvrnThreadList::RemoveItem(TObject* Item, TDirection Direction) {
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

TObject* TvrnThreadList::GetValue(const std::string& aKey) const {
  (void)aKey;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TvrnCallGate
// ---------------------------------------------------------------------------------------------

bool TvrnCallGate::Run(const TThreadMethod& Method) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FOpen) return false;
    ++FRunning;
  }
  struct TLeave {
    TvrnCallGate* Gate;
    ~TLeave() {
      std::lock_guard<std::mutex> g(Gate->FLock);
      if (--Gate->FRunning == 0) Gate->FIdle.notify_all();
    }
  } leave{this};
  Method();
  return true;
}

void TvrnCallGate::Queue(const void* Owner, TThreadMethod Method) {
  QueueToMainThread(Owner, [gate = shared_from_this(), m = std::move(Method)] { gate->Run(m); });
}

void TvrnCallGate::Synchronize(const void* Owner, TThreadMethod Method) {
  SynchronizeWithMainThread(Owner,
                            [gate = shared_from_this(), m = std::move(Method)] { gate->Run(m); });
}

void TvrnCallGate::Close() {
  std::unique_lock<std::mutex> lk(FLock);
  FOpen = false;
  if (!IsMainThread()) FIdle.wait(lk, [&] { return FRunning == 0; });
}

bool TvrnCallGate::IsOpen() {
  std::lock_guard<std::mutex> g(FLock);
  return FOpen;
}

}  // namespace vrn
