// Persistent objects, components with owners and free notifications, collections and lists.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/sysutils.h"
#include "rtl/types.h"

namespace vrn {

// An object whose settings can be copied from another of the same class with Assign.
class TPersistent : public TObject {
 public:
  VRN_CLASSNAME(TPersistent)
  // Copies Source's settings; raises EConvertError "Cannot assign a %s to a %s" when the
  // classes do not match.
  virtual void Assign(const TPersistent* Source);
  virtual TPersistent* GetOwner() const { return nullptr; }

 protected:
  virtual void AssignTo(TPersistent* Dest) const;
};

enum TOperation : uint8_t { opInsert, opRemove };
enum TComponentStateItem : uint8_t { csLoading, csReading, csWriting, csDestroying, csDesigning };
using TComponentState = TSet<TComponentStateItem>;

// A component with an owner: the owner frees the components it owns when it is destroyed, and a
// component freed first leaves its owner's list. Components that asked with FreeNotification
// hear of each other's end through Notification(..., opRemove).
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;
  VRN_CLASSNAME(TComponent)

  void BeforeDestruction() override;

  TComponent* Owner() const { return FOwner; }
  TPersistent* GetOwner() const override { return FOwner; }
  const std::string& Name() const { return FName; }
  virtual void SetName(const std::string& NewName) { FName = NewName; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const;
  TComponent* FindComponent(const std::string& AName) const;
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  // Frees every owned component now.
  void DestroyComponents();

  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  TComponentState ComponentState() const { return FComponentState; }
  bool Destroying() const { return FComponentState.Contains(csDestroying); }
  intptr_t Tag = 0;

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Marks the component as being destroyed (idempotent).
  void SetDestroying() { FComponentState.Include(csDestroying); }

 private:
  void Remove(TComponent* AComponent);
  void Insert(TComponent* AComponent);
  void NotifyFreeing();

  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  TComponentState FComponentState;
};

// ---------------------------------------------------------------------------------------------
// Collections: a list of items of one class that the collection owns.
// ---------------------------------------------------------------------------------------------

class TCollection;

class TCollectionItem : public TPersistent {
 public:
  explicit TCollectionItem(TCollection* ACollection);
  ~TCollectionItem() override;
  VRN_CLASSNAME(TCollectionItem)

  TCollection* Collection() const { return FCollection; }
  void SetCollection(TCollection* Value);
  int Index() const;
  void SetIndex(int Value);
  int ID() const { return FID; }
  virtual std::string DisplayName() const { return ClassName(); }
  TPersistent* GetOwner() const override;

 protected:
  void Changed(bool AllItems);

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

enum TCollectionNotification : uint8_t { cnAdded, cnExtracting, cnDeleting };

class TCollection : public TPersistent {
 public:
  using TItemFactory = std::function<TCollectionItem*(TCollection*)>;
  explicit TCollection(TItemFactory ItemFactory);
  ~TCollection() override;
  VRN_CLASSNAME(TCollection)

  TCollectionItem* Add();
  TCollectionItem* Insert(int Index);
  void Delete(int Index);
  void Clear();
  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Items(int Index) const;
  TCollectionItem* FindItemID(int ID) const;
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }
  void Assign(const TPersistent* Source) override;

 protected:
  virtual void Update(TCollectionItem* /*Item*/) {}
  virtual void Notify(TCollectionItem* /*Item*/, TCollectionNotification /*Action*/) {}
  void Changed();

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);

  TItemFactory FItemFactory;
  std::vector<TCollectionItem*> FItems;
  int FNextID = 0;
  int FUpdateCount = 0;
};

// A collection whose owner is a persistent object.
class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TPersistent* AOwner, TItemFactory ItemFactory)
      : TCollection(std::move(ItemFactory)), FOwner(AOwner) {}
  VRN_CLASSNAME(TOwnedCollection)
  TPersistent* GetOwner() const override { return FOwner; }

 private:
  TPersistent* FOwner;
};

// ---------------------------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------------------------

[[noreturn]] void ListIndexError(int64_t index);

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

// An indexed list with the platform's operations; indexes are checked and raise EListError
// "List index out of bounds (%d)".
template <class T>
class TList {
 public:
  virtual ~TList() = default;
  int Add(const T& Item) {
    FItems.push_back(Item);
    return static_cast<int>(FItems.size()) - 1;
  }
  void Insert(int Index, const T& Item) {
    if (Index < 0 || Index > Count()) ListIndexError(Index);
    FItems.insert(FItems.begin() + Index, Item);
  }
  virtual void Delete(int Index) {
    Check(Index);
    FItems.erase(FItems.begin() + Index);
  }
  int IndexOf(const T& Item) const {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
  }
  bool Contains(const T& Item) const { return IndexOf(Item) >= 0; }
  // Removes the first occurrence; returns its index or -1.
  int Remove(const T& Item) {
    int i = IndexOf(Item);
    if (i >= 0) Delete(i);
    return i;
  }
  // Removes the first occurrence without freeing it.
  T Extract(const T& Item) {
    int i = IndexOf(Item);
    if (i < 0) return T{};
    T r = FItems[i];
    FItems.erase(FItems.begin() + i);
    return r;
  }
  virtual void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  void SetCount(int NewCount) { FItems.resize(static_cast<size_t>(std::max(0, NewCount))); }
  int Capacity() const { return static_cast<int>(FItems.capacity()); }
  void SetCapacity(int C) { FItems.reserve(static_cast<size_t>(std::max(0, C))); }
  const T& Items(int Index) const {
    Check(Index);
    return FItems[Index];
  }
  T& Items(int Index) {
    Check(Index);
    return FItems[Index];
  }
  void SetItem(int Index, const T& Item) {
    Check(Index);
    FItems[Index] = Item;
  }
  const T& operator[](int Index) const { return Items(Index); }
  T& operator[](int Index) { return Items(Index); }
  const T& First() const { return Items(0); }
  const T& Last() const { return Items(Count() - 1); }
  void Exchange(int A, int B) {
    Check(A);
    Check(B);
    std::swap(FItems[A], FItems[B]);
  }
  void Move(int CurIndex, int NewIndex) {
    if (CurIndex == NewIndex) return;
    Check(CurIndex);
    Check(NewIndex);
    T item = FItems[CurIndex];
    FItems.erase(FItems.begin() + CurIndex);
    FItems.insert(FItems.begin() + NewIndex, item);
  }
  template <class Less>
  void Sort(Less less) {
    std::stable_sort(FItems.begin(), FItems.end(), less);
  }
  auto begin() { return FItems.begin(); }
  auto end() { return FItems.end(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  std::vector<T>& Vector() { return FItems; }

 protected:
  void Check(int Index) const {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
  }
  std::vector<T> FItems;
};

// A list of objects that it frees on Delete, Remove and Clear when OwnsObjects is set.
template <class T>
class TObjectList : public TList<T*> {
 public:
  explicit TObjectList(bool AOwnsObjects = true) : OwnsObjects(AOwnsObjects) {}
  ~TObjectList() override { Clear(); }
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;
  void Delete(int Index) override {
    this->Check(Index);
    T* item = this->FItems[Index];
    this->FItems.erase(this->FItems.begin() + Index);
    if (OwnsObjects) Release(item);
  }
  void Clear() override {
    std::vector<T*> items;
    items.swap(this->FItems);
    if (OwnsObjects)
      for (T* item : items) Release(item);
  }
  bool OwnsObjects;

 private:
  static void Release(T* item) {
    if constexpr (std::is_base_of_v<TObject, T>) FreeObject(item);
    else delete item;
  }
};

// A list guarded by its own recursive lock: LockList/UnlockList around every use.
template <class T>
class TThreadList {
 public:
  TList<T>* LockList() {
    FLock.lock();
    return &FList;
  }
  void UnlockList() { FLock.unlock(); }
  void Add(const T& Item) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (Duplicates == dupAccept || FList.IndexOf(Item) < 0) FList.Add(Item);
    else if (Duplicates == dupError) throw EListError("List does not allow duplicates");
  }
  void Remove(const T& Item) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FList.Remove(Item);
  }
  void Clear() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FList.Clear();
  }
  int Count() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FList.Count();
  }
  bool Contains(const T& Item) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FList.IndexOf(Item) >= 0;
  }
  TDuplicates Duplicates = dupIgnore;

 private:
  std::recursive_mutex FLock;
  TList<T> FList;
};

}  // namespace vrn
