// The roots of the token components: the HTTP helper components' base, the client-side root of
// every component that obtains a bearer token (the JWT client and the OAuth clients), and the
// server-side root of the components that validate one (the JWT server, the OAuth2 server).
//
// The clients reach a token source through IvrnAuthTokenSource (client/token_source.h), which
// the client root implements.
#pragma once

#include <string>

#include "client/token_source.h"
#include "engine/base_component.h"
#include "rtl/types.h"

namespace vrn {

class TvrnHTTPComponent_Base : public TvrnComponent_Base {
 public:
  using TvrnComponent_Base::TvrnComponent_Base;
  VRN_CLASSNAME(TvrnHTTPComponent_Base)
};

class TvrnHTTPComponentClient_Base : public TvrnHTTPComponent_Base {
 public:
  using TvrnHTTPComponent_Base::TvrnHTTPComponent_Base;
  VRN_CLASSNAME(TvrnHTTPComponentClient_Base)
};

// The root of the components that obtain a bearer token for a client.
class TvrnHTTPComponentClientAuthToken_Base : public TvrnHTTPComponentClient_Base, public IvrnAuthTokenSource {
 public:
  using TvrnHTTPComponentClient_Base::TvrnHTTPComponentClient_Base;
  VRN_CLASSNAME(TvrnHTTPComponentClientAuthToken_Base)

 protected:
  // OnAuthToken (Sender = this) when assigned.
  virtual void DoAuthTokenEvent(const std::string& TokenType, const std::string& Token, const std::string& Data);
  // OnAuthTokenError (Sender = this) when assigned.
  virtual void DoAuthTokenErrorEvent(const std::string& Error, const std::string& ErrorDescription,
                                     const std::string& Data);
};

class TvrnHTTPComponentServer_Base : public TvrnHTTPComponent_Base {
 public:
  using TvrnHTTPComponent_Base::TvrnHTTPComponent_Base;
  VRN_CLASSNAME(TvrnHTTPComponentServer_Base)
};

// The root of the components that validate bearer tokens for a server.
class TvrnHTTPComponentServerAuthToken_Base : public TvrnHTTPComponentServer_Base {
 public:
  using TvrnHTTPComponentServer_Base::TvrnHTTPComponentServer_Base;
  VRN_CLASSNAME(TvrnHTTPComponentServerAuthToken_Base)
};

}  // namespace vrn
