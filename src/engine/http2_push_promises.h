// The table of resources to push per path that the HTTP server components keep: a locked list of
// the engine's queues, so it lives beside them rather than with the HTTP/2 vocabulary below them.
#pragma once

#include <string>

#include "engine/queues.h"
#include "rtl/classes.h"
#include "rtl/strings.h"

namespace vrn {

// One path whose responses push the resources in Links.
class TvrnHTTP2PushPromiseItem : public TvrnQueueItemBase {
 public:
  VRN_CLASSNAME(TvrnHTTP2PushPromiseItem)
  const std::string& Path() const { return ID; }
  // Created on first use, owned.
  TStringList* Links();

 private:
  TOwned<TStringList> FLinks;
};

// A locked list of push-promise items that owns them.
class TvrnHTTP2PushPromiseList : public TvrnQueue {
 public:
  TvrnHTTP2PushPromiseList() { OwnObjects = true; }
  VRN_CLASSNAME(TvrnHTTP2PushPromiseList)
  // Appends an item for aPath with a copy of aLinks; items for one path may coexist.
  void AddPushPromise(const std::string& aPath, const TStrings* aLinks);
  // The links of the first item for exactly aPath when it has at least one, else nullptr. The
  // list stays the item's: hold LockList while using it if other threads may delete items.
  TStrings* GetPushPromiseLinks(const std::string& aPath);
};

}  // namespace vrn
