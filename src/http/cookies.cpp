/*
 * Parses Cookie and Set-Cookie text into TIdCookie objects, decides which requests a cookie may go
 * out with, and keeps the accepted ones in a TIdCookies jar. An object made from text enters the
 * collection through Add, is parsed, and only then joins FCookieList under the write lock; one
 * that fails is deleted. A deleted cookie takes itself off FCookieList in its destructor, which
 * keeps the list free of dead references. Domain and path rules are applied to server text on
 * arrival and again by IsAllowed before sending.
 */
#include "http/cookies.h"

#include <limits>
#include <vector>

#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "transport/core/global.h"
#include "transport/core/protocol_utils.h"
#include "transport/text/internet_dates.h"

namespace vrn {

namespace {

// The result is a reference, so the null case needs a string that outlives the call, hence the
// static. A null AURI reads as an empty host, which IsDomainMatch refuses.
const std::string& UriHost(const TIdURI* AURI) {
  static const std::string empty;
  return AURI ? AURI->Host() : empty;
}
const std::string& UriPath(const TIdURI* AURI) {
  static const std::string empty;
  return AURI ? AURI->Path() : empty;
}
// A null AURI counts as not HTTP, so IsAllowed withholds an HttpOnly cookie and ParseServerCookie
// refuses one when no address is given.
bool IsHTTPProtocol(const TIdURI* AURI) {
  return AURI && (SameText(AURI->Protocol(), "http") || SameText(AURI->Protocol(), "https"));
}

// Seconds from now; a negative count is the earliest date there is.
TDateTime SecondsFromNow(Int64 ASeconds) {
  // That date lies before the current time, so IsExpired is true at once and AddCookie refuses the
  // cookie.
  if (ASeconds < 0) return EncodeDate(1, 1, 1);
  // TDateTime counts in days: 43200 seconds add 0.5.
  return Now() + static_cast<double>(ASeconds) / SecsPerDay;
}

// Keeps the text between the first two quotes and ignores what follows: "ab"c gives ab, as end is
// 3 and the length 2. Without a closing quote the rest is taken.
std::string Unquote(const std::string& AValue) {
  if (!AValue.empty() && AValue[0] == '"') {
    size_t end = AValue.find('"', 1);
    return AValue.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return AValue;
}

// Holds the jar's write side for a scope.
class TWriteLock {
 public:
  explicit TWriteLock(TMultiReadExclusiveWriteSynchronizer& ALock) : FLock(ALock) { FLock.BeginWrite(); }
  ~TWriteLock() { FLock.EndWrite(); }

 private:
  TMultiReadExclusiveWriteSynchronizer& FLock;
};

// Shared counterpart of TWriteLock; AddCookies holds it on the source jar while it copies.
class TReadLock {
 public:
  explicit TReadLock(TMultiReadExclusiveWriteSynchronizer& ALock) : FLock(ALock) { FLock.BeginRead(); }
  ~TReadLock() { FLock.EndRead(); }

 private:
  TMultiReadExclusiveWriteSynchronizer& FLock;
};

}  // namespace

bool IsDomainMatch(const std::string& AHost, const std::string& ADomain) {
  if (AHost.empty() || ADomain.empty()) return false;
  if (SameText(AHost, ADomain)) return true;
  // The host must be longer than the domain here, or the index on the next line would wrap below
  // zero.
  if (AHost.size() <= ADomain.size() || !EndsText(ADomain, AHost)) return false;
  return AHost[AHost.size() - ADomain.size() - 1] == '.' && IsNonIPHost(AHost);
}

// A prefix counts only when it ends at a slash: /foo matches /foo/bar but not /foobar, and /foo/
// matches whatever starts with it.
bool IsPathMatch(const std::string& AUriPath, const std::string& ACookiePath) {
  if (SameText(AUriPath, ACookiePath)) return true;
  if (ACookiePath.empty() || !StartsText(ACookiePath, AUriPath)) return false;
  return ACookiePath.back() == '/' || (AUriPath.size() > ACookiePath.size() && AUriPath[ACookiePath.size()] == '/');
}

// Cuts at the last slash and leaves it out: /a/b gives /a. For /a the last slash is at 0, so the
// result is "/", as it is for a path without a leading slash.
std::string CookieDefaultPath(const std::string& AUriPath) {
  if (!AUriPath.empty() && AUriPath[0] == '/') {
    size_t last = AUriPath.rfind('/');
    if (last > 0) return AUriPath.substr(0, last);
  }
  return "/";
}

// ---------------------------------------------------------------------------------------------
// TIdCookie
// ---------------------------------------------------------------------------------------------

TIdCookie::TIdCookie(TCollection* ACollection) : TCollectionItem(ACollection) {
  CreatedAt = Now();
  FLastAccessed.store(CreatedAt);
}

// A clone outside a collection has no owner and skips the list. The write lock may already be held
// by this thread, as in Clear or AddCookie, so it has to be re-entrant.
TIdCookie::~TIdCookie() {
  if (auto* owner = dynamic_cast<TIdCookies*>(Collection())) {
    TWriteLock lock(owner->FRWLock);
    owner->FCookieList.Remove(this);
  }
}

// Copies the values only; the collection this cookie belongs to does not change.
void TIdCookie::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TIdCookie*>(Source)) {
    Domain = src->Domain;
    Expires = src->Expires;
    HttpOnly = src->HttpOnly;
    CookieName = src->CookieName;
    Path = src->Path;
    Secure = src->Secure;
    Value = src->Value;
    CreatedAt = src->CreatedAt;
    HostOnly = src->HostOnly;
    SetLastAccessed(src->LastAccessed());
    Persistent = src->Persistent;
    return;
  }
  TCollectionItem::Assign(Source);
}

// The caller owns the result until SetCollection hands it to a jar, as AddCookies does.
TIdCookie* TIdCookie::Clone() const {
  auto* c = new TIdCookie(nullptr);
  c->Assign(this);
  return c;
}

Int64 TIdCookie::MaxAge() const {
  if (Expires == 0) return -1;
  double seconds = (Expires - Now()) * SecsPerDay;
  // Both limits are tested before the cast, because converting a double outside the Int64 range is
  // undefined.
  if (seconds >= static_cast<double>(std::numeric_limits<Int64>::max())) return std::numeric_limits<Int64>::max();
  if (seconds <= static_cast<double>(std::numeric_limits<Int64>::min())) return std::numeric_limits<Int64>::min();
  return static_cast<Int64>(seconds);
}

bool TIdCookie::IsExpired() const { return Expires != 0 && Now() > Expires; }

std::string TIdCookie::ServerCookie() const {
  std::string r = CookieName + "=" + Value;
  if (!Path.empty()) r += "; Path=" + Path;
  if (!Domain.empty()) r += "; Domain=" + Domain;
  if (Secure) r += "; Secure";
  if (HttpOnly) r += "; HttpOnly";
  Int64 maxAge = MaxAge();
  // A cookie past its date by a second or more has a negative MaxAge, so only its Expires
  // attribute is written.
  if (maxAge >= 0) r += "; Max-Age=" + IntToStr(maxAge);
  if (Expires != 0) r += "; Expires=" + LocalToCookieDateText(Expires, true);
  return r;
}

// A HostOnly cookie needs the same host, while others also reach hosts below Domain. Expiry is not
// tested here, so a caller has to check IsExpired itself.
bool TIdCookie::IsAllowed(const TIdURI* AURI, bool SecureOnly) const {
  bool domainOk = HostOnly ? SameText(UriHost(AURI), Domain) : IsDomainMatch(UriHost(AURI), Domain);
  return domainOk && IsPathMatch(UriPath(AURI), Path) && (!Secure || SecureOnly) && (!HttpOnly || IsHTTPProtocol(AURI));
}

// Reads the pairs in a loop but keeps only the first; AddClientCookies therefore splits a header
// before it calls this. On false the fields are unchanged.
bool TIdCookie::ParseClientCookie(const std::string& ACookieText) {
  std::string s = Trim(ACookieText);
  std::vector<std::pair<std::string, std::string>> entries;
  while (!s.empty()) {
    // Whichever separator comes first decides: a name ended by ";" or by the end of the text gets
    // an empty value.
    size_t p = s.find_first_of("=;");
    if (p == std::string::npos) {
      entries.emplace_back(s, std::string());
      break;
    }
    std::string name = TrimRight(s.substr(0, p));
    char sep = s[p];
    s = TrimLeft(s.substr(p + 1));
    std::string value;
    if (sep == '=' && !s.empty()) {
      // A quoted value may contain ";", so the search for the next pair starts at the closing
      // quote.
      if (s[0] == '"') {
        size_t end = s.find('"', 1);
        value = s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        size_t semi = end == std::string::npos ? std::string::npos : s.find(';', end);
        s = semi == std::string::npos ? std::string() : TrimLeft(s.substr(semi + 1));
      } else {
        size_t semi = s.find(';');
        value = Trim(s.substr(0, semi));
        s = semi == std::string::npos ? std::string() : TrimLeft(s.substr(semi + 1));
      }
    }
    if (!name.empty()) entries.emplace_back(name, value);
  }
  if (entries.empty()) return false;
  CookieName = entries[0].first;
  Value = entries[0].second;
  return true;
}

// False for a missing "=" or an empty name leaves the object untouched. The later domain and
// HttpOnly refusals come after fields were written, so the object should then be dropped, as
// AddServerCookie does.
bool TIdCookie::ParseServerCookie(const std::string& ACookieText, const TIdURI* AURI) {
  size_t semi = ACookieText.find(';');
  std::string nameValue = ACookieText.substr(0, semi);
  std::string attributes = semi == std::string::npos ? std::string() : ACookieText.substr(semi + 1);
  size_t eq = nameValue.find('=');
  if (eq == std::string::npos) return false;
  std::string name = Trim(nameValue.substr(0, eq));
  if (name.empty()) return false;
  std::string value = Unquote(Trim(nameValue.substr(eq + 1)));

  // Attributes are gathered first and applied after the loop, so their order in the text does not
  // matter. Of a repeated attribute the last usable one counts.
  bool haveMaxAge = false, haveExpires = false, haveDomain = false, havePath = false;
  bool secure = false, httpOnly = false;
  TDateTime maxAge = 0, expires = 0;
  std::string domain, path;
  while (!attributes.empty()) {
    size_t next = attributes.find(';');
    std::string attr = attributes.substr(0, next);
    attributes = next == std::string::npos ? std::string() : attributes.substr(next + 1);
    size_t aeq = attr.find('=');
    std::string aname = Trim(attr.substr(0, aeq));
    std::string avalue = aeq == std::string::npos ? std::string() : Unquote(Trim(attr.substr(aeq + 1)));
    if (SameText(aname, "Expires")) {
      // A plain integer is taken as seconds from now, as for Max-Age. Other text is read as a
      // date, and one that gives 0 is ignored.
      if (IsIntegerText(avalue)) {
        expires = SecondsFromNow(StrToInt64(avalue));
        haveExpires = true;
      } else {
        TDateTime t = CookieDateToLocalTime(avalue);
        if (t != 0) {
          expires = t;
          haveExpires = true;
        }
      }
    } else if (SameText(aname, "Max-Age")) {
      if (IsIntegerText(avalue)) {
        maxAge = SecondsFromNow(StrToInt64(avalue));
        haveMaxAge = true;
      }
    } else if (SameText(aname, "Domain")) {
      if (!avalue.empty()) {
        // A leading dot and a port are cut off: ".Example.com:80" becomes "example.com".
        if (avalue[0] == '.') avalue.erase(0, 1);
        size_t colon = avalue.find(':');
        if (colon != std::string::npos) avalue.resize(colon);
        domain = LowerCase(avalue);
        haveDomain = true;
      }
    } else if (SameText(aname, "Path")) {
      // A path that does not start with a slash is replaced by the directory of the request path.
      path = (avalue.empty() || avalue[0] != '/') ? CookieDefaultPath(UriPath(AURI)) : avalue;
      havePath = true;
    } else if (SameText(aname, "Secure")) {
      secure = true;
    } else if (SameText(aname, "HttpOnly")) {
      httpOnly = true;
    }
  }

  CookieName = name;
  Value = value;
  CreatedAt = Now();
  SetLastAccessed(CreatedAt);
  // Max-Age wins over Expires when both are present.
  if (haveMaxAge) {
    Expires = maxAge;
    Persistent = true;
  } else if (haveExpires) {
    Expires = expires;
    Persistent = true;
  } else {
    // With neither attribute the cookie gets a far-off date, so IsExpired stays false; Persistent
    // is what marks it as a session cookie.
    Persistent = false;
    Expires = EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
  }
  if (!haveDomain) {
    HostOnly = true;
    Domain = UriHost(AURI);
  } else {
    if (!IsDomainMatch(UriHost(AURI), domain)) return false;
    // Without a public-suffix list, a one-label domain ("com") would reach every host under it.
    if (domain.find('.') == std::string::npos && !SameText(domain, UriHost(AURI))) return false;
    HostOnly = false;
    Domain = domain;
  }
  Path = havePath ? path : CookieDefaultPath(UriPath(AURI));
  Secure = secure;
  HttpOnly = httpOnly;
  return !HttpOnly || IsHTTPProtocol(AURI);
}

// ---------------------------------------------------------------------------------------------
// TIdCookies
// ---------------------------------------------------------------------------------------------

TIdCookies::TIdCookies(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* C) -> TCollectionItem* { return new TIdCookie(C); }) {}

// Clear has to run here, while the object is still a TIdCookies: in the base destructor the
// cookies' dynamic_cast to their owner would fail and FCookieList would be gone.
TIdCookies::~TIdCookies() { Clear(); }

bool TIdCookies::AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld) {
  TWriteLock lock(FRWLock);
  if (AReplaceOld) {
    for (int i = 0; i < FCookieList.Count(); ++i) {
      TIdCookie* old = FCookieList.GetCookie(i);
      // Skipping ACookie itself keeps the loop from deleting the object that is being stored.
      if (old == ACookie || !SameText(old->CookieName, ACookie->CookieName) || !SameText(old->Domain, ACookie->Domain) ||
          !SameText(old->Path, ACookie->Path))
        continue;
      if (AURI && !IsHTTPProtocol(AURI) && old->HttpOnly) return false;
      // The replacement takes over the creation time of the cookie it replaces, so an update does
      // not make it look newer.
      ACookie->CreatedAt = old->CreatedAt;
      FCookieList.Delete(i);
      delete old;  // leaves the collection too
      break;
    }
  }
  // Tested after the removal above, so an expired cookie first takes out the stored one and is
  // then refused.
  if (ACookie->IsExpired()) return false;
  FCookieList.Add(ACookie);
  return true;
}

// Goes straight to the list without AddCookie, so cookies of the same name stay side by side.
// Parsing is done before the lock is taken.
TIdCookie* TIdCookies::AddClientCookie(const std::string& ACookie) {
  TIdCookie* cookie = Add();
  try {
    if (cookie->ParseClientCookie(ACookie)) {
      TWriteLock lock(FRWLock);
      FCookieList.Add(cookie);
      return cookie;
    }
  } catch (...) {
    delete cookie;
    throw;
  }
  delete cookie;
  return nullptr;
}

// Text such as "a=1; b=2" gives two cookies, each piece parsed on its own.
void TIdCookies::AddClientCookies(const std::string& ACookie) {
  std::string s = Trim(ACookie);
  while (!s.empty()) {
    size_t semi = s.find(';');
    std::string piece = Trim(s.substr(0, semi));
    s = semi == std::string::npos ? std::string() : s.substr(semi + 1);
    if (!piece.empty()) AddClientCookie(piece);
  }
}

void TIdCookies::AddClientCookies(const TStrings* ACookies) {
  if (!ACookies) return;
  for (int i = 0; i < ACookies->Count(); ++i) AddClientCookies(ACookies->Strings(i));
}

// Null means the text was malformed, not allowed for AURI or expired; the object is already
// deleted then. A returned cookie belongs to the collection.
TIdCookie* TIdCookies::AddServerCookie(const std::string& ACookie, const TIdURI* AURI) {
  TIdCookie* cookie = Add();
  try {
    if (cookie->ParseServerCookie(ACookie, AURI) && AddCookie(cookie, AURI, true)) return cookie;
  } catch (...) {
    delete cookie;
    throw;
  }
  delete cookie;
  return nullptr;
}

void TIdCookies::AddServerCookies(const TStrings* ACookies, const TIdURI* AURI) {
  if (!ACookies) return;
  for (int i = 0; i < ACookies->Count(); ++i) AddServerCookie(ACookies->Strings(i), AURI);
}

void TIdCookies::AddCookies(const TIdCookies* ASource) {
  if (!ASource || ASource == this) return;
  TReadLock readLock(ASource->FRWLock);
  TWriteLock writeLock(FRWLock);
  for (int i = 0; i < ASource->FCookieList.Count(); ++i) {
    TIdCookie* copy = ASource->FCookieList.GetCookie(i)->Clone();
    try {
      // Until this call succeeds the copy has no owner, so the handler must free it. Afterwards
      // the collection does.
      copy->SetCollection(this);
    } catch (...) {
      delete copy;
      throw;
    }
    FCookieList.Add(copy);
  }
}

void TIdCookies::Assign(const TPersistent* Source) {
  if (!Source || dynamic_cast<const TIdCookies*>(Source)) {
    // Held across both steps, and taken again inside them, so other threads that lock the jar
    // never see it emptied but not yet filled. A null Source just empties it.
    TWriteLock lock(FRWLock);
    Clear();
    AddCookies(static_cast<const TIdCookies*>(Source));
    return;
  }
  TOwnedCollection::Assign(Source);
}

void TIdCookies::Clear() {
  TWriteLock lock(FRWLock);
  // The references go first, so none outlives its object while the collection frees the cookies.
  FCookieList.Clear();
  TCollection::Clear();
}

// Searches the collection's items and not FCookieList, without a lock, so a cookie from Add that
// is not yet in the jar is found too. Pass the last hit plus one to go on; a negative start counts
// as 0.
int TIdCookies::GetCookieIndex(const std::string& AName, int FirstIndex) const {
  for (int i = std::max(FirstIndex, 0); i < Count(); ++i)
    if (SameText(GetCookie(i)->CookieName, AName)) return i;
  return -1;
}

int TIdCookies::GetCookieIndex(const std::string& AName, const std::string& ADomain, int FirstIndex) const {
  for (int i = std::max(FirstIndex, 0); i < Count(); ++i)
    if (SameText(GetCookie(i)->CookieName, AName) && SameText(GetCookie(i)->Domain, ADomain)) return i;
  return -1;
}

TIdCookie* TIdCookies::GetCookieByNameAndDomain(const std::string& AName, const std::string& ADomain) const {
  int i = GetCookieIndex(AName, ADomain);
  return i < 0 ? nullptr : GetCookie(i);
}

// The pointer is to the live list, not a copy, so it may be used only until the matching unlock.
TIdCookieList* TIdCookies::LockCookieList(TIdCookieAccess AAccessType) {
  if (AAccessType == caRead) FRWLock.BeginRead();
  else FRWLock.BeginWrite();
  return &FCookieList;
}

void TIdCookies::UnlockCookieList(TIdCookieAccess AAccessType) {
  if (AAccessType == caRead) FRWLock.EndRead();
  else FRWLock.EndWrite();
}

}  // namespace vrn
