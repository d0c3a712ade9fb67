/*
 * Stores push links under a path and looks them up again, with the path as the queue item's ID so
 * that GetItem can find it.
 */
#include "engine/http2_push_promises.h"

namespace vrn {

TStringList* TvrnHTTP2PushPromiseItem::Links() {
  if (!FLinks) FLinks = MakeOwned<TStringList>();
  return FLinks.get();
}

void TvrnHTTP2PushPromiseList::AddPushPromise(const std::string& aPath, const TStrings* aLinks) {
  auto* item = Make<TvrnHTTP2PushPromiseItem>();
  item->ID = aPath;
  if (aLinks) item->Links()->SetText(aLinks->Text());
  AddItem(item);
}

TStrings* TvrnHTTP2PushPromiseList::GetPushPromiseLinks(const std::string& aPath) {
  auto* item = dynamic_cast<TvrnHTTP2PushPromiseItem*>(GetItem(aPath));
  // An item without links answers like an unknown path.
  if (!item || item->Links()->Count() == 0) return nullptr;
  return item->Links();
}

}  // namespace vrn
