// The HTTP client's cookie jar: takes the cookies that servers set (after the RFC 6265 checks of
// TIdCookie and the application's veto) and writes the Cookie header of each request. Several
// clients may share one manager across threads: every access to the jar goes through the
// collection's multi-reader lock, and the only value readers write (a cookie's LastAccessed) is
// atomic.
#pragma once

#include <functional>
#include <memory>

#include "http/cookies.h"
#include "transport/core/base_component.h"
#include "transport/text/header_list.h"
#include "transport/text/uri.h"

namespace vrn {

using TOnCookieManagerEvent = std::function<void(TObject* ASender, TIdCookies* ACookieCollection)>;
using TOnNewCookieEvent = std::function<void(TObject* ASender, TIdCookie* ACookie, bool& VAccept)>;

class TIdCookieManager : public TIdBaseComponent {
 public:
  explicit TIdCookieManager(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TIdCookieManager() override;
  VRN_CLASSNAME(TIdCookieManager)
  // Purges expired cookies and fires OnDestroy while the jar still exists.
  void BeforeDestruction() override;

  // A Set-Cookie value received for AURL; kept when it parses, is allowed for AURL and the
  // application accepts it. Nothing is reported to the caller.
  void AddServerCookie(const std::string& ACookie, TIdURI* AURL);
  void AddServerCookies(const TStrings* ACookies, TIdURI* AURL);
  // Copies of ASource's cookies, without checks or veto.
  void AddCookies(TIdCookieManager* ASource);
  // A copy of ACookie; kept when it has a domain and the application accepts it.
  void CopyCookie(TIdCookie* ACookie);
  // Appends one "Cookie" header for the cookies allowed for AURL (Secure ones only with
  // SecureOnly): longer paths first, then older ones; Headers stays unchanged when none is.
  void GenerateClientCookies(TIdURI* AURL, bool SecureOnly, TIdHeaderList* Headers);
  void PurgeExpiredCookies();

  TIdCookies* CookieCollection() const { return FCookieCollection.get(); }

  TOnCookieManagerEvent OnCreate;
  TOnCookieManagerEvent OnDestroy;
  TOnNewCookieEvent OnNewCookie;

 protected:
  void PrepareComponent() override;
  virtual void DoCreateEvent();
  virtual void DoDestroyEvent();
  virtual bool DoNewCookieEvent(TIdCookie* ACookie);

 private:
  std::unique_ptr<TIdCookies> FCookieCollection;
  bool FDestroyed = false;
};

}  // namespace vrn
