// The WebSocket client's option groups: TvrnWSOptionsClient (the connection's options, copied
// into every connection), the authentication options with their four ways (credentials in the
// path, a one-time session, HTTP Basic, a bearer token) and the load-balancer lookup settings.
// Each group is owned by the client component (or by the group that contains it) and copied
// with Assign. User, Password and the token are secrets: kept for the request, never logged.
#pragma once

#include <string>

#include "client/token_source.h"
#include "engine/options.h"
#include "engine/ws_types.h"
#include "rtl/classes.h"
#include "rtl/strings.h"

namespace vrn {

class TvrnWSOptionsClient : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSOptionsClient)
  // From another TvrnWSOptionsClient: Parameters (as read), Origin, ValidateUTF8,
  // CleanDisconnect, RaiseDisconnectExceptions and FragmentedMessages.
  void Assign(const TPersistent* Source) override;

  // Send a close frame (code 1000) before disconnecting.
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // The Origin header's value; the host when empty.
  std::string Origin;
  // Report a disconnect by the peer (a silent exception of the read thread) as an exception.
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;

  // The request path with its query. Reading prefixes "/" when the text does not begin with
  // one and keeps the result, so an empty value reads "/".
  const std::string& Parameters();
  void SetParameters(const std::string& aValue) { FParameters = aValue; }

 private:
  std::string FParameters;
};

// Credentials in the request path ("/vrn/auth/url/<user>/<password>").
class TvrnWSAuthenticationClient_URL : public TvrnWSAuthentication_URL {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationClient_URL)
};

// A one-time session obtained over HTTP; the server's reply fills ID, Extensions and Protocols.
class TvrnWSAuthenticationClient_Session : public TvrnWSAuthentication_Session {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationClient_Session)
  std::string Extensions;
  std::string Protocols;
  std::string ID;
};

// An "Authorization: Basic" header in the upgrade request.
class TvrnWSAuthenticationClient_Basic : public TvrnWSAuthentication_Basic {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationClient_Basic)
};

// A bearer token, given or obtained from a token component (JWT or OAuth client); the
// components are the application's (not owned).
class TvrnWSAuthenticationClient_Token : public TvrnWSAuthentication_Token {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationClient_Token)
  IvrnAuthTokenSource* JWT = nullptr;
  IvrnAuthTokenSource* OAuth = nullptr;
};

class TvrnWSAuthenticationClient_Options : public TvrnWSAuthentication_Options {
 public:
  TvrnWSAuthenticationClient_Options();
  VRN_CLASSNAME(TvrnWSAuthenticationClient_Options)
  // From another TvrnWSAuthenticationClient_Options: Enabled, User, Password, then each
  // sub-object through its own Assign.
  void Assign(const TPersistent* Source) override;

  TvrnWSAuthenticationClient_URL* URL() const { return FURL.get(); }
  void SetURL(const TvrnWSAuthenticationClient_URL* aValue) { FURL->Assign(aValue); }
  TvrnWSAuthenticationClient_Session* Session() const { return FSession.get(); }
  void SetSession(const TvrnWSAuthenticationClient_Session* aValue) { FSession->Assign(aValue); }
  TvrnWSAuthenticationClient_Basic* Basic() const { return FBasic.get(); }
  void SetBasic(const TvrnWSAuthenticationClient_Basic* aValue) { FBasic->Assign(aValue); }
  TvrnWSAuthenticationClient_Token* Token() const { return FToken.get(); }
  void SetToken(const TvrnWSAuthenticationClient_Token* aValue) { FToken->Assign(aValue); }
  std::string User;
  std::string Password;

 private:
  TOwned<TvrnWSAuthenticationClient_URL> FURL;
  TOwned<TvrnWSAuthenticationClient_Session> FSession;
  TOwned<TvrnWSAuthenticationClient_Basic> FBasic;
  TOwned<TvrnWSAuthenticationClient_Token> FToken;
};

// Where the client asks which server to use. Each line of Servers is scheme "://" host ":" port.
class TvrnWSLoadBalancerClient_Options : public TPersistent {
 public:
  TvrnWSLoadBalancerClient_Options();
  VRN_CLASSNAME(TvrnWSLoadBalancerClient_Options)
  // From another TvrnWSLoadBalancerClient_Options: all four settings.
  void Assign(const TPersistent* Source) override;

  bool Enabled = false;
  std::string Host;
  Integer Port = 0;
  TStringList* Servers() const { return FServers.get(); }
  void SetServers(const TStrings* aValue) { FServers->Assign(aValue); }

 private:
  TOwned<TStringList> FServers;
};

}  // namespace vrn
