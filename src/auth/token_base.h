// The roots of the token components: the HTTP helper components' base, the client-side root of
// every component that obtains a bearer token (the JWT client and the OAuth clients), and the
// server-side root of the components that validate one (the JWT server, the OAuth2 server).
//
// A token source reports through OnAuthToken or OnAuthTokenError, on the thread that made the
// token: the JWT client before its Start returns, an OAuth client later on a thread of its own.
// Nothing is queued to the main thread. The clients that use a source (the WebSocket client,
// the HTTP client wrapper) set those two events and call Start; they reach a source through
// IvrnAuthTokenSource, so a test may stand in for one.
#pragma once

#include <functional>
#include <string>

#include "engine/base_component.h"
#include "rtl/types.h"

namespace vrn {

using TvrnOnAuthToken = std::function<void(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                           const std::string& Data)>;
using TvrnOnAuthTokenError = std::function<void(TObject* Sender, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string& Data)>;

// What a bearer-token source offers the clients: Start asks for a token; the answer comes
// through OnAuthToken or OnAuthTokenError, on the calling thread before Start returns or later
// on a thread of the source's own.
class IvrnAuthTokenSource {
 public:
  virtual ~IvrnAuthTokenSource() = default;
  virtual void Start() = 0;
  // Seconds after which a token it made is to be renewed (a JWT source's RefreshTokenAfter).
  virtual Integer RefreshTokenAfter() const { return 0; }
  TvrnOnAuthToken OnAuthToken;
  TvrnOnAuthTokenError OnAuthTokenError;
};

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
