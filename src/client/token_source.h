// IvrnAuthTokenSource: what the clients (the WebSocket client, the HTTP client wrapper) ask of a
// component that obtains a bearer token for them. The token components (the JWT client, the
// OAuth clients) implement it; a client names one in its token options and never needs to know
// which kind it holds, so a test may stand in for one.
//
// A source reports through OnAuthToken or OnAuthTokenError, on the thread that made the token:
// the JWT client before its Start returns, an OAuth client later on a thread of its own. Nothing
// is queued to the main thread. The client that uses a source sets those two events and calls
// Start; sources are the application's (referenced by the clients, not owned).
#pragma once

#include <functional>
#include <string>

#include "rtl/types.h"

namespace vrn {

using TvrnOnAuthToken = std::function<void(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                           const std::string& Data)>;
using TvrnOnAuthTokenError = std::function<void(TObject* Sender, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string& Data)>;

// Start asks for a token; the answer comes through OnAuthToken or OnAuthTokenError, on the
// calling thread before Start returns or later on a thread of the source's own.
class IvrnAuthTokenSource {
 public:
  virtual ~IvrnAuthTokenSource() = default;
  virtual void Start() = 0;
  // Ends what Start left running once the client no longer waits for it (an OAuth client's
  // redirect server); nothing for a source that answers at once.
  virtual void Stop() {}
  // Seconds after which a token it made is to be renewed (a JWT source's RefreshTokenAfter).
  virtual Integer RefreshTokenAfter() const { return 0; }
  TvrnOnAuthToken OnAuthToken;
  TvrnOnAuthTokenError OnAuthTokenError;
};

}  // namespace vrn
