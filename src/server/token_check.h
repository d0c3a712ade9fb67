// IvrnAuthTokenCheck: what the servers (thread-per-connection, completion-port and server.sys)
// ask of the bearer-token component their authentication options name. The token components
// (the JWT server, the OAuth2 authorization server) implement it; a server only judges tokens
// through it and lets an authorization server answer the requests for its own endpoints.
//
// Threads: the servers call it from many connection threads at once. Components are the
// application's (referenced by the options, not owned).
#pragma once

#include <string>
#include <vector>

namespace vrn {

class TStringList;
class TvrnWSConnection;

class IvrnAuthTokenCheck {
 public:
  virtual ~IvrnAuthTokenCheck() = default;
  // The bearer token of the request lines ("Authorization: Bearer ..." or
  // "authorization=bearer ...") is valid; false without one.
  virtual bool IsTokenValid(TvrnWSConnection* aConnection, TStringList* aHeaders) = 0;
  // One token, without its scheme (aConnection may be nil).
  virtual bool IsTokenValid(TvrnWSConnection* aConnection, const std::string& aToken) = 0;

  // For a component with endpoints of its own (an authorization server's sign-in page and token
  // requests): true when the request was for one and has been answered on aConnection, or was
  // cancelled by the component's own event (nothing sent); false leaves it to the server. A
  // POSTed form follows the head's first empty line in aHeaders. None by default.
  virtual bool DoProcessHTTP(TvrnWSConnection* aConnection, TStringList* aHeaders) {
    (void)aConnection;
    (void)aHeaders;
    return false;
  }
  // The path of the endpoint whose POST requests carry a form, which the server reads before
  // DoProcessHTTP; '' without one.
  virtual std::string FormEndpointURL() const { return {}; }
  // The paths of the enabled endpoints, for a server that must reserve its URLs.
  virtual std::vector<std::string> EndpointURLs() const { return {}; }
};

}  // namespace vrn
