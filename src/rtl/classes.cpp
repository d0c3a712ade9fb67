/*
 * Implements ownership trees of components, mutual end-of-life notices and collections of owned
 * items. Links are raw pointers recorded at both ends, so both ends must be cleared together. A
 * dying component first tells its notice partners, then frees its children, then leaves its owner.
 * Items enter and leave a collection through its insert and remove calls, which is why freeing an
 * item is enough to shrink the list. Change reports to a collection are held back while its update
 * counter is above zero.
 */
#include "rtl/classes.h"

namespace vrn {

void ListIndexError(int64_t index) {
  throw EListError(Format("List index out of bounds (%d)", {index}));
}

// ---------------------------------------------------------------------------------------------
// TPersistent
// ---------------------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* Source) {
  // The source does the copying through AssignTo, so a class can support a copy by overriding
  // either side. The base versions of both end in an exception, and a null source is named "nil"
  // in it.
  if (Source) {
    Source->AssignTo(this);
    return;
  }
  throw EConvertError(Format("Cannot assign a %s to a %s", {"nil", ClassName()}));
}

void TPersistent::AssignTo(TPersistent* Dest) const {
  throw EConvertError(Format("Cannot assign a %s to a %s", {ClassName(), Dest->ClassName()}));
}

// ---------------------------------------------------------------------------------------------
// TComponent
// ---------------------------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
  // The owner's opInsert notification runs here, before any derived constructor body, so a handler
  // must not rely on the new component's derived parts.
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Covers destruction that did not pass through BeforeDestruction. If that has already run, its
  // emptied list means no partner is told twice.
  SetDestroying();
  NotifyFreeing();
  DestroyComponents();
  if (FOwner) FOwner->RemoveComponent(this);
}

// Tells everyone who asked that we are going, so they drop their references. Done before the
// derived destructors run when the component is freed through Free().
void TComponent::NotifyFreeing() {
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    // The partner's back link goes before the call, and the loop reads the list afresh each round,
    // so a handler may drop further links.
    auto& theirs = other->FFreeNotifies;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    other->Notification(this, opRemove);
  }
}

void TComponent::BeforeDestruction() {
  SetDestroying();
  NotifyFreeing();
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) ListIndexError(Index);
  return FComponents[Index];
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->FName, AName)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  Insert(AComponent);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  // Notified while the component is still listed and owned. It must belong to this component,
  // because Remove clears its owner without checking.
  Notification(AComponent, opRemove);
  Remove(AComponent);
}

void TComponent::Insert(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  AComponent->FOwner = nullptr;
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), AComponent), FComponents.end());
}

void TComponent::DestroyComponents() {
  // Detach first, so a child's end does not call back into an owner that is half destroyed.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    Remove(child);
    child->Free();
  }
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  auto add = [](std::vector<TComponent*>& list, TComponent* c) {
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  };
  // The link is symmetric: whichever of the two ends first, the other is told. Asking twice adds
  // nothing.
  add(FFreeNotifies, AComponent);
  add(AComponent->FFreeNotifies, this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  auto del = [](std::vector<TComponent*>& list, TComponent* c) {
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
  };
  del(FFreeNotifies, AComponent);
  del(AComponent->FFreeNotifies, this);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
}

// ---------------------------------------------------------------------------------------------
// Collections
// ---------------------------------------------------------------------------------------------

TCollectionItem::TCollectionItem(TCollection* ACollection) { SetCollection(ACollection); }

TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* Value) {
  if (FCollection == Value) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (Value) Value->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int Value) {
  int cur = Index();
  if (cur < 0 || cur == Value) return;
  auto& items = FCollection->FItems;
  if (Value < 0 || Value >= static_cast<int>(items.size())) ListIndexError(Value);
  // Value is the final position, counted after the item is taken out: moving A to 2 in A, B, C
  // leaves B, C, then gives B, C, A.
  items.erase(items.begin() + cur);
  items.insert(items.begin() + Value, this);
  Changed(true);
}

TPersistent* TCollectionItem::GetOwner() const { return FCollection; }

void TCollectionItem::Changed(bool AllItems) {
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

TCollection::TCollection(TItemFactory ItemFactory) : FItemFactory(std::move(ItemFactory)) {}

TCollection::~TCollection() {
  // Clear's own pair takes the counter from 1 to 2 and back to 1, so it never reaches zero.
  // Derived Notify overrides are already out of reach here.
  FUpdateCount = 1;  // no Update calls while tearing down
  Clear();
}

TCollectionItem* TCollection::Add() {
  TCollectionItem* item = FItemFactory(this);
  // The factory may return an item that its constructor has already attached, or a loose one.
  if (item->FCollection != this) item->SetCollection(this);
  item->AfterConstruction();
  return item;
}

TCollectionItem* TCollection::Insert(int Index) {
  TCollectionItem* item = Add();
  item->SetIndex(Index);
  return item;
}

void TCollection::Delete(int Index) {
  TCollectionItem* item = Items(Index);
  Notify(item, cnDeleting);
  item->Free();
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  while (!FItems.empty()) {
    TCollectionItem* item = FItems.back();
    Notify(item, cnDeleting);
    // The item's destructor calls RemoveItem, and the loop ends only because of that.
    item->Free();
  }
  EndUpdate();
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FItems[Index];
}

TCollectionItem* TCollection::FindItemID(int ID) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == ID) return item;
  return nullptr;
}

void TCollection::EndUpdate() {
  // Pairs nest: after two BeginUpdate calls the first EndUpdate goes 2 to 1 silently, the second
  // reaches 0 and reports once. A surplus call is ignored.
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TCollection*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  BeginUpdate();
  try {
    Clear();
    for (TCollectionItem* item : src->FItems) Add()->Assign(item);
  } catch (...) {
    // Without this the counter would stay raised after a failed copy and silence later updates.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::InsertItem(TCollectionItem* Item) {
  FItems.push_back(Item);
  Item->FCollection = this;
  // IDs are not reused: after items 0 and 1 are deleted, the next gets 2. An item moved to another
  // collection gets a new ID there.
  Item->FID = FNextID++;
  Notify(Item, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  auto it = std::find(FItems.begin(), FItems.end(), Item);
  if (it == FItems.end()) return;
  FItems.erase(it);
  Item->FCollection = nullptr;
  Changed();
}

}  // namespace vrn
