/*
 * Stores cookies received from servers and builds the Cookie header for a request. An incoming
 * cookie is created in the collection first, then parsed, offered to the application and added to
 * the jar, and it is deleted if one of these steps refuses it or throws. Purging takes the
 * collection's write lock and header building its read lock, both released on exceptions too.
 */
#include "http/cookie_manager.h"

#include <algorithm>
#include <vector>

#include "rtl/datetime.h"

namespace vrn {

TIdCookieManager::~TIdCookieManager() = default;

void TIdCookieManager::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  // The collection must exist before the event, which passes it to the application.
  FCookieCollection = std::make_unique<TIdCookies>(this);
  DoCreateEvent();
}

void TIdCookieManager::BeforeDestruction() {
  // FDestroyed keeps the purge and OnDestroy from running twice; without a collection both are
  // skipped.
  if (!FDestroyed && FCookieCollection) {
    FDestroyed = true;
    PurgeExpiredCookies();
    DoDestroyEvent();
  }
  TIdBaseComponent::BeforeDestruction();
}

void TIdCookieManager::DoCreateEvent() {
  if (OnCreate) OnCreate(this, FCookieCollection.get());
}

void TIdCookieManager::DoDestroyEvent() {
  if (OnDestroy) OnDestroy(this, FCookieCollection.get());
}

bool TIdCookieManager::DoNewCookieEvent(TIdCookie* ACookie) {
  bool accept = true;
  if (OnNewCookie) OnNewCookie(this, ACookie, accept);
  return accept;
}

void TIdCookieManager::AddServerCookie(const std::string& ACookie, TIdURI* AURL) {
  TIdCookie* cookie = FCookieCollection->Add();
  bool kept = false;
  try {
    // The order matters: the application is asked only about cookies that parsed, and the jar sees
    // only those it accepted.
    kept = cookie->ParseServerCookie(ACookie, AURL) && DoNewCookieEvent(cookie) &&
           FCookieCollection->AddCookie(cookie, AURL, true);
  } catch (...) {
    delete cookie;
    throw;
  }
  if (!kept) delete cookie;
}

void TIdCookieManager::AddServerCookies(const TStrings* ACookies, TIdURI* AURL) {
  for (int i = 0; i < ACookies->Count(); ++i) AddServerCookie(ACookies->Strings(i), AURL);
}

void TIdCookieManager::AddCookies(TIdCookieManager* ASource) {
  // A null source or the manager itself is ignored.
  if (ASource && ASource != this) FCookieCollection->AddCookies(ASource->CookieCollection());
}

void TIdCookieManager::CopyCookie(TIdCookie* ACookie) {
  TIdCookie* cookie = ACookie->Clone();
  cookie->SetCollection(FCookieCollection.get());
  bool kept = false;
  try {
    // No URL is at hand to supply a domain, so a cookie without one is refused before the
    // application is asked.
    kept = !cookie->Domain.empty() && DoNewCookieEvent(cookie) && FCookieCollection->AddCookie(cookie, nullptr, true);
  } catch (...) {
    delete cookie;
    throw;
  }
  if (!kept) delete cookie;
}

void TIdCookieManager::PurgeExpiredCookies() {
  TIdCookieList* list = FCookieCollection->LockCookieList(caReadWrite);
  try {
    // Runs backwards so that a deletion does not shift entries still to be visited.
    for (int i = list->Count() - 1; i >= 0; --i) {
      TIdCookie* cookie = list->GetCookie(i);
      if (cookie->IsExpired()) {
        // Leaves the list before it is freed, so the list holds no dangling pointer.
        list->Delete(i);
        delete cookie;
      }
    }
  } catch (...) {
    FCookieCollection->UnlockCookieList(caReadWrite);
    throw;
  }
  FCookieCollection->UnlockCookieList(caReadWrite);
}

void TIdCookieManager::GenerateClientCookies(TIdURI* AURL, bool SecureOnly, TIdHeaderList* Headers) {
  // Done before the read lock is taken, since purging needs the write lock.
  PurgeExpiredCookies();
  std::string value;
  TIdCookieList* list = FCookieCollection->LockCookieList(caRead);
  try {
    std::vector<TIdCookie*> chosen;
    for (int i = 0; i < list->Count(); ++i)
      if (list->GetCookie(i)->IsAllowed(AURL, SecureOnly)) chosen.push_back(list->GetCookie(i));
    std::sort(chosen.begin(), chosen.end(), [](const TIdCookie* A, const TIdCookie* B) {
      // A cookie for /docs precedes one for /; equal lengths fall through to creation time.
      if (A->Path.size() != B->Path.size()) return A->Path.size() > B->Path.size();
      return A->CreatedAt < B->CreatedAt;
    });
    if (!chosen.empty()) {
      // Readers of the jar run side by side; LastAccessed is the one value they write, atomically.
      TDateTime now = Now();
      for (TIdCookie* c : chosen) {
        c->SetLastAccessed(now);
        if (!value.empty()) value += "; ";
        value += c->ClientCookie();
      }
    }
  } catch (...) {
    FCookieCollection->UnlockCookieList(caRead);
    throw;
  }
  FCookieCollection->UnlockCookieList(caRead);
  // The text was copied into value, so the header is added with the lock already released.
  if (!value.empty()) Headers->AddValue("Cookie", value);
}

}  // namespace vrn
