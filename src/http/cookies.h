// Cookies after RFC 6265: one cookie (TIdCookie) with the parsers of a server's Set-Cookie text
// and a client's Cookie header, both written forms and the send rule, and a locked collection
// (TIdCookies). The server's request holds the cookies the client sent and its reply the cookies
// to set; the client's jar keeps server cookies between requests.
//
// TIdCookies owns every cookie object. Beside its item list it keeps an internal list of the
// cookies accepted into the jar, behind a multi-reader lock whose write side is re-entrant (a
// cookie's destructor inside Clear takes it again). The item list itself is not guarded: adding
// with Add and reading GetCookie from several threads at once is not supported.
#pragma once

#include <atomic>
#include <string>

#include "rtl/classes.h"
#include "rtl/strings.h"
#include "rtl/threads.h"
#include "transport/text/uri.h"

namespace vrn {

class TIdCookies;

class TIdCookie : public TCollectionItem {
 public:
  // CreatedAt and LastAccessed become now.
  explicit TIdCookie(TCollection* ACollection);
  // Leaves the jar's internal list (under its write lock), then the collection.
  ~TIdCookie() override;
  VRN_CLASSNAME(TIdCookie)
  void Assign(const TPersistent* Source) override;
  // A new cookie of the same class, not in any collection, holding this one's values.
  virtual TIdCookie* Clone() const;

  std::string Domain;
  TDateTime Expires = 0;  // local; 0 = none
  bool HttpOnly = false;
  std::string CookieName;
  std::string Path;
  bool Secure = false;
  std::string Value;
  TDateTime CreatedAt = 0;
  bool HostOnly = false;
  bool Persistent = false;
  // Written by jar readers that hold only the read side of the lock: kept atomic.
  TDateTime LastAccessed() const { return FLastAccessed.load(std::memory_order_relaxed); }
  void SetLastAccessed(TDateTime AValue) { FLastAccessed.store(AValue, std::memory_order_relaxed); }

  // -1 when Expires is 0, else the whole seconds from now to Expires (negative once past).
  Int64 MaxAge() const;
  bool IsExpired() const;
  // The Set-Cookie form: "name=value; Path=p; Domain=d; Secure; HttpOnly; Max-Age=n; Expires=date".
  virtual std::string ServerCookie() const;
  std::string CookieText() const { return ServerCookie(); }
  virtual std::string ClientCookie() const { return CookieName + "=" + Value; }
  // Whether the cookie may be sent to AURI (SecureOnly: the connection is secure).
  virtual bool IsAllowed(const TIdURI* AURI, bool SecureOnly) const;
  // A Cookie header value: the first name=value pair; false when there is none.
  virtual bool ParseClientCookie(const std::string& ACookieText);
  // A Set-Cookie value received for AURI; false when it is malformed or not allowed for AURI's
  // host (a Domain that does not domain-match it, or a one-label Domain other than the host).
  virtual bool ParseServerCookie(const std::string& ACookieText, const TIdURI* AURI);

 private:
  std::atomic<TDateTime> FLastAccessed{0};
};

// References to cookies; does not own them.
class TIdCookieList : public TList<TIdCookie*> {
 public:
  TIdCookie* GetCookie(int Index) const { return Items(Index); }
  void SetCookie(int Index, TIdCookie* AValue) { SetItem(Index, AValue); }
  int IndexOfCookie(const TIdCookie* ACookie) const { return IndexOf(const_cast<TIdCookie*>(ACookie)); }
};

enum TIdCookieAccess : uint8_t { caRead, caReadWrite };

class TIdCookies : public TOwnedCollection {
 public:
  explicit TIdCookies(TPersistent* AOwner = nullptr);
  ~TIdCookies() override;
  VRN_CLASSNAME(TIdCookies)

  // A new cookie in the collection, not yet in the jar.
  TIdCookie* Add() { return static_cast<TIdCookie*>(TOwnedCollection::Add()); }
  // Puts ACookie into the jar. With AReplaceOld a stored cookie of the same name, domain and
  // path is replaced (kept and false when it is HttpOnly and AURI is not http or https). An
  // expired ACookie is not stored (false): an expired Set-Cookie deletes the stored one.
  bool AddCookie(TIdCookie* ACookie, const TIdURI* AURI = nullptr, bool AReplaceOld = true);
  TIdCookie* AddClientCookie(const std::string& ACookie);
  // Every ";"-separated piece of the text (empty pieces dropped).
  void AddClientCookies(const std::string& ACookie);
  // Every line: one Cookie header value each.
  void AddClientCookies(const TStrings* ACookies);
  TIdCookie* AddServerCookie(const std::string& ACookie, const TIdURI* AURI);
  void AddServerCookies(const TStrings* ACookies, const TIdURI* AURI);
  // Copies of every cookie of ASource's jar, added to this jar as they are.
  void AddCookies(const TIdCookies* ASource);
  void Assign(const TPersistent* Source) override;
  // Empties the jar and frees every cookie.
  void Clear();

  TIdCookie* GetCookie(int Index) const { return static_cast<TIdCookie*>(Items(Index)); }
  void SetCookie(int Index, const TIdCookie* AValue) { GetCookie(Index)->Assign(AValue); }
  TIdCookie* operator[](int Index) const { return GetCookie(Index); }
  int GetCookieIndex(const std::string& AName, int FirstIndex = 0) const;
  int GetCookieIndex(const std::string& AName, const std::string& ADomain, int FirstIndex = 0) const;
  TIdCookie* GetCookieByNameAndDomain(const std::string& AName, const std::string& ADomain) const;

  // Begins a read or write access and returns the jar's list; end it with UnlockCookieList of
  // the same kind.
  TIdCookieList* LockCookieList(TIdCookieAccess AAccessType);
  void UnlockCookieList(TIdCookieAccess AAccessType);

 private:
  friend class TIdCookie;
  TIdCookieList FCookieList;
  mutable TMultiReadExclusiveWriteSynchronizer FRWLock;
};

// The RFC 6265 domain match: AHost equals ADomain, or ends with "." + ADomain and is a host
// name rather than an address.
bool IsDomainMatch(const std::string& AHost, const std::string& ADomain);
// The RFC 6265 path match of a request path against a cookie path.
bool IsPathMatch(const std::string& AUriPath, const std::string& ACookiePath);
// The directory of AURI's path, "/" when it has none.
std::string CookieDefaultPath(const std::string& AUriPath);

}  // namespace vrn
