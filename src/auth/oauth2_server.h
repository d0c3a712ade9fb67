// The OAuth2 authorization server (RFC 6749, authorization-code grant with refresh tokens) that
// a WebSocket server names in its OAuth2 authentication option, and the bearer validation of
// the access tokens it issued.
//
// - TvrnHTTPComponentServer_OAuth: the registered applications (in memory).
// - TvrnHTTPComponentServer_OAuth2: the two endpoints ("/vrn/oauth2/auth": the authorization
//   page and its sign-in; "/vrn/oauth2/token": the code and refresh grants with JSON replies),
//   the store of authorization requests and the bearer validation.
//
// What comes from outside is kept in bounds: the redirect URI of a request must equal the
// application's registered one (else 404, never a redirect elsewhere); every value put into the
// page is HTML-escaped; an authorization request line longer than cOAuth2MaxRequestLine, or a
// value longer than cOAuth2MaxParameter, is answered 431 and nothing of it is kept; requests
// that have not reached an access token expire after Authorization.RequestTimeOut seconds, at
// most Authorization.MaxRequests of them are kept and together they hold at most
// Authorization.MaxRequestsMemory bytes (beyond, the oldest large ones go first, then the
// oldest); codes, request ids and tokens come from the kernel's random source; a code serves
// once, and a second use revokes what it issued; a wrong client secret is answered
// "invalid_client" without echoing any value. Query and body values are percent-decoded (form
// encoding) before use. The sign-in password is handed to OnOAuth2Authentication and not kept,
// and a refused sign-in changes nothing.
//
// The token endpoint answers as RFC 6749 section 5 asks: 200 with the tokens, 400 with the error
// JSON, 401 with a Basic challenge for "invalid_client", and "Cache-Control: no-store" and
// "Pragma: no-cache" on all of them. A client authenticates with HTTP Basic (section 2.3.1) or
// with client_id and client_secret in the body. An access token validates until it expires; its
// refresh token stays usable for Token.RefreshTimeOut seconds more, whatever else is validated
// meanwhile.
//
// Threads: the servers call DoProcessHTTP and IsOAuth2TokenValid from many connection threads.
// Applications and requests are shared objects (std::shared_ptr): a request stays alive for a
// handler that holds it while another thread takes it out of the store. The store's lock is
// re-entrant and no handler runs under it. A bearer check finds its request by the token's value
// in the store's index, which has a lock of its own held for the look-up only (lock order: the
// store's, a request's fields', the index's, a token's). A request's fields have a lock of their
// own.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/oauth_params.h"
#include "auth/token_base.h"
#include "engine/queues.h"
#include "engine/ws_connection.h"
#include "rtl/datetime.h"
#include "server/token_check.h"

namespace vrn {

constexpr const char* RSOAuth2AppNotAssigned = "Application is not Assigned.";
constexpr const char* RSOAuth2CodeNotFound = "Authorization Code not found %s";
constexpr const char* RSOAuth2InvalidRequest = "Invalid request";
constexpr const char* RSOAuth2RedirectDiffers = "Redirect_URI %s is different from previous value %s";
constexpr const char* RSOAuth2ClientIdDiffers = "Client_Id %s is different from previous value %s";
constexpr const char* RSOAuth2ClientAuthenticationFailed = "Client authentication failed";
constexpr const char* RSOAuth2RefreshTokenNotFound = "Refresh Token not found %s";
constexpr const char* RSOAuth2ScopeDiffers = "Scope %s is different from previous value %s";
constexpr const char* RSOAuth2RefreshTokenExpired = "Refresh Token expired";
constexpr const char* RSOAuth2TwoClientAuthentications = "Client credentials sent twice";
constexpr const char* cOAuth2PageResource = "VRN_HTML_OAUTH2_AUTHORIZATION";
// The longest authorization request line read (an HTTP head line's bound) and the longest value
// in it; longer ones are answered 431 and nothing is kept.
constexpr size_t cOAuth2MaxRequestLine = 16384;
constexpr size_t cOAuth2MaxParameter = 4096;

enum TvrnOAuth2CurrentState : uint8_t { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

// A registered application; its settings do not change once it is in the list.
class TvrnHTTPOAuthApp : public TvrnQueueItemBase {
 public:
  VRN_CLASSNAME(TvrnHTTPOAuthApp)
  std::string AppName;
  // The item's ID.
  const std::string& ClientId() const { return ID; }
  // A secret: compared in token requests, never sent or logged.
  std::string ClientSecret;
  // Lifetime of access tokens (seconds).
  Integer ExpiresIn = 3600;
  // An authorization request must name exactly this redirect URI.
  std::string RedirectURI;
  // Whether code-grant replies carry a refresh token.
  bool RefreshToken = true;
};
using TvrnHTTPOAuthAppPtr = std::shared_ptr<TvrnHTTPOAuthApp>;

// The applications: a locked list, looked up by ClientId.
class TvrnHTTPOAuthApps : public TObject {
 public:
  VRN_CLASSNAME(TvrnHTTPOAuthApps)
  // Appends a new application (no duplicate test).
  TvrnHTTPOAuthAppPtr AddApp(const std::string& aName, const std::string& aRedirectURI, const std::string& aClientId,
                             const std::string& aClientSecret, Integer aExpiresIn, bool aRefreshToken);
  // Deletes the first application whose ClientId equals aClientId.
  bool RemoveApp(const std::string& aClientId);
  // The first application whose ClientId (resp. AppName) equals the text, or nil.
  TvrnHTTPOAuthAppPtr GetItem(const std::string& aClientId);
  TvrnHTTPOAuthAppPtr GetItemByName(const std::string& aName);
  int Count();

 private:
  std::mutex FLock;
  std::vector<TvrnHTTPOAuthAppPtr> FList;
};

// An access token and its refresh token (64 lower-case hexadecimal digits each, from the
// kernel's random source) with their expiry. The store finds a request by its tokens only as
// they were when it last heard of them (TvrnHTTPOAuth2Requests::TokensChanged).
class TvrnHTTPOAuth2AccessToken : public TObject {
 public:
  VRN_CLASSNAME(TvrnHTTPOAuth2AccessToken)
  std::string AccessToken();
  void SetAccessToken(const std::string& aValue);
  std::string RefreshToken();
  void SetRefreshToken(const std::string& aValue);
  // When the access token expires (local time, for people).
  TDateTime Expires();
  // Whole seconds until the expiry (rounded up), -1 once it has passed. Measured on the
  // monotonic clock.
  Integer ExpiresIn();
  // New access and refresh tokens valid aSeconds from now.
  virtual void RenewTokens(Integer aSeconds);
  // A new access token valid aSeconds from now; the refresh token stays.
  virtual void RenewAccessToken(Integer aSeconds);
  // The refresh token may still be used: tokens were issued and the access token expired less
  // than aSeconds ago (or has not expired).
  bool RefreshUsable(Integer aSeconds);
  // Both tokens emptied: neither validates nor refreshes again.
  void Revoke();

 private:
  void SetExpiry(Integer aSeconds);
  std::mutex FLock;
  std::string FAccessToken;
  std::string FRefreshToken;
  TDateTime FExpires = 0;
  uint64_t FExpiresTicks = 0;
};

// One authorization request, from the page dispatch to its access token.
class TvrnHTTPOAuth2Request : public TvrnQueueItemBase {
 public:
  // ID: 64 lower-case hexadecimal digits; AuthorizationCode: 32; both from the kernel's random
  // source.
  TvrnHTTPOAuth2Request();
  VRN_CLASSNAME(TvrnHTTPOAuth2Request)

  TvrnHTTPOAuthAppPtr App() const;
  void SetApp(const TvrnHTTPOAuthAppPtr& aValue);
  // The user of the accepted sign-in (its password is not kept: it goes only to
  // OnOAuth2Authentication).
  std::string User() const;
  void SetUser(const std::string& aValue);
  const std::string& AuthorizationCode() const { return FAuthorizationCode; }
  std::string Client_Id() const;
  TvrnOAuth2CurrentState CurrentState() const;
  void SetCurrentState(TvrnOAuth2CurrentState aValue);
  std::string Redirect_URI() const;
  std::string Response_Type() const;
  std::string Scope() const;
  std::string State() const;
  // Made with the request; tokens are made by NewToken.
  TvrnHTTPOAuth2AccessToken* Token() { return FToken.get(); }
  // Raise "Application is not Assigned." without an application.
  void NewToken();
  void RefreshToken();
  // When the request was made (monotonic milliseconds).
  uint64_t CreatedTicks() const { return FCreatedTicks; }
  // The lock of the fields (re-entrant): held by a step that tests fields and changes them.
  std::recursive_mutex& FieldLock() const { return FLock; }

  // Sets the fields of the authorization request.
  void SetRequest(const std::string& aResponseType, const std::string& aClientId, const std::string& aRedirectURI,
                  const std::string& aScope, const std::string& aState);
  // Whether the authorization request carried a state (a redirect carries it back only then).
  bool StateSent() const;
  void SetStateSent(bool aValue);
  // The bytes the request holds, counted when its fields were set.
  size_t MemorySize() const { return FMemorySize.load(); }

 private:
  mutable std::recursive_mutex FLock;
  TvrnHTTPOAuthAppPtr FApp;
  std::string FUser;
  std::string FAuthorizationCode;
  std::string FClient_Id;
  TvrnOAuth2CurrentState FCurrentState = oat2RequestAuthorization;
  std::string FRedirect_URI;
  std::string FResponse_Type;
  std::string FScope;
  std::string FState;
  TOwned<TvrnHTTPOAuth2AccessToken> FToken;
  uint64_t FCreatedTicks;
  bool FStateSent = false;
  std::atomic<size_t> FMemorySize{0};
};
using TvrnHTTPOAuth2RequestPtr = std::shared_ptr<TvrnHTTPOAuth2Request>;

// The store of authorization requests, in insertion order, with an index of the requests in it
// by the values of their tokens.
class TvrnHTTPOAuth2Requests : public TObject {
 public:
  VRN_CLASSNAME(TvrnHTTPOAuth2Requests)
  // Appends, after dropping pending requests older than aTimeOutSeconds and, beyond aMaxPending
  // pending ones or aMaxBytes held by pending ones, the oldest: first the oldest of those larger
  // than an ordinary request, so a flood of large requests does not push out the sign-ins of
  // others.
  void AddRequest(const TvrnHTTPOAuth2RequestPtr& aRequest, Integer aTimeOutSeconds, Integer aMaxPending,
                  Int64 aMaxBytes = INT64_MAX);
  bool DeleteRequest(const TvrnHTTPOAuth2Request* aRequest);
  TvrnHTTPOAuth2RequestPtr GetRequest(const std::string& aID);
  // The first request whose code equals the text exactly; an empty text never matches.
  TvrnHTTPOAuth2RequestPtr GetRequestByAuthorizationCode(const std::string& aCode);
  // The request whose access (resp. refresh) token equals the text exactly, found by its value;
  // an empty text never matches.
  TvrnHTTPOAuth2RequestPtr GetRequestByAccessToken(const std::string& aAccessToken);
  TvrnHTTPOAuth2RequestPtr GetRequestByRefreshToken(const std::string& aRefreshToken);
  // The tokens of aRequest were issued, renewed or revoked: it is found by their new values only.
  // A request no longer in the store stays out of the index.
  void TokensChanged(const TvrnHTTPOAuth2Request* aRequest);
  int Count();
  // The bytes pending requests (those without an access token) hold.
  size_t PendingMemory();
  // Pending requests older than aTimeOutSeconds go (expired codes with them), and, with
  // aRefreshTimeOutSeconds 0 or more, requests whose refresh token can no longer be used.
  void DropExpired(Integer aTimeOutSeconds, Integer aRefreshTimeOutSeconds = -1);
  // The lock of the walk (re-entrant).
  std::recursive_mutex& Lock() { return FLock; }
  // Under Lock(): the requests, newest last (changed only through the methods above, which keep
  // the index).
  const std::vector<TvrnHTTPOAuth2RequestPtr>& List() const { return FList; }

 private:
  // An entry of the index: a request of FList, with the token values it is found by.
  struct TIndexed {
    TvrnHTTPOAuth2RequestPtr Request;
    std::string AccessToken;
    std::string RefreshToken;
  };
  using TTokenMap = std::unordered_map<std::string, TIndexed*>;
  // Under FLock: aRequest enters (resp. leaves) the index with the tokens it has now.
  void Index(const TvrnHTTPOAuth2RequestPtr& aRequest);
  void Unindex(const TvrnHTTPOAuth2Request* aRequest);
  // Under FIndexLock: aEntry's token values taken out of (resp. read and put into) the maps.
  void UnmapTokens(const TIndexed& aEntry);
  void MapTokens(TIndexed& aEntry);
  // The request aMap holds under aValue.
  TvrnHTTPOAuth2RequestPtr Find(const TTokenMap& aMap, const std::string& aValue);

  std::recursive_mutex FLock;
  std::vector<TvrnHTTPOAuth2RequestPtr> FList;
  std::mutex FIndexLock;
  std::unordered_map<const TvrnHTTPOAuth2Request*, TIndexed> FIndexed;
  TTokenMap FByAccessToken;
  TTokenMap FByRefreshToken;
};

class TvrnHTTPComponentServer_OAuth : public TvrnHTTPComponentServerAuthToken_Base {
 public:
  using TvrnHTTPComponentServerAuthToken_Base::TvrnHTTPComponentServerAuthToken_Base;
  VRN_CLASSNAME(TvrnHTTPComponentServer_OAuth)

  TvrnHTTPOAuthApps* Apps();
  // When no application is called aName: registers one with a new ClientId and ClientSecret (32
  // upper-case hexadecimal digits each, from the kernel's random source), tokens for 3600 s with
  // refresh tokens; true. Otherwise false with the outputs untouched.
  bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                   std::string& ClientSecret);
  // Removes the application called aName (or, failing that, the one whose ClientId is aName).
  bool UnRegisterApp(const std::string& aName);
  // The application whose ClientId equals the text, or nil.
  TvrnHTTPOAuthAppPtr GetApp(const std::string& aName);

 private:
  std::once_flag FAppsOnce;
  TOwned<TvrnHTTPOAuthApps> FApps;
};

class TvrnHTTPOAuth2Server_Authorization : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTPOAuth2Server_Authorization)
  void Assign(const TPersistent* Source) override;
  bool Enabled = true;
  std::string URL = "/vrn/oauth2/auth";
  // Seconds an authorization request may wait for its sign-in and code exchange.
  Integer RequestTimeOut = 600;
  // Authorization requests kept while they wait; beyond, the oldest goes.
  Integer MaxRequests = 10000;
  // Bytes the waiting requests may hold together; beyond, the oldest large ones go.
  Int64 MaxRequestsMemory = 8 * 1024 * 1024;
};

class TvrnHTTPOAuth2Server_Token : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTPOAuth2Server_Token)
  void Assign(const TPersistent* Source) override;
  bool Enabled = true;
  std::string URL = "/vrn/oauth2/token";
  // Seconds a refresh token stays usable after its access token expired (one day).
  Integer RefreshTimeOut = 86400;
};

class TvrnHTTPOAuth2Server_Options : public TPersistent {
 public:
  TvrnHTTPOAuth2Server_Options();
  VRN_CLASSNAME(TvrnHTTPOAuth2Server_Options)
  void Assign(const TPersistent* Source) override;
  TvrnHTTPOAuth2Server_Authorization* Authorization() const { return FAuthorization.get(); }
  void SetAuthorization(const TvrnHTTPOAuth2Server_Authorization* aValue) { FAuthorization->Assign(aValue); }
  TvrnHTTPOAuth2Server_Token* Token() const { return FToken.get(); }
  void SetToken(const TvrnHTTPOAuth2Server_Token* aValue) { FToken->Assign(aValue); }

 private:
  TOwned<TvrnHTTPOAuth2Server_Authorization> FAuthorization;
  TOwned<TvrnHTTPOAuth2Server_Token> FToken;
};

using TvrnHTTPOAuth2BeforeRequestEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* aConnection, TStringList* aHeaders, bool& Cancel)>;
using TvrnHTTPOAuth2BeforeDispatchPageEvent =
    std::function<void(TObject* Sender, TvrnHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TvrnHTTPOAuth2AuthenticationEvent =
    std::function<void(TvrnWSConnection* Connection, TvrnHTTPOAuth2Request* OAuth2, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
using TvrnHTTPOAuth2AfterAccessTokenEvent = std::function<void(TObject* Sender, TvrnWSConnection* Connection,
                                                               TvrnHTTPOAuth2Request* OAuth2, const std::string& aResponse)>;
using TvrnHTTPOAuth2AfterRefreshTokenEvent = TvrnHTTPOAuth2AfterAccessTokenEvent;
using TvrnHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* Connection, TvrnHTTPOAuth2Request* OAuth2, bool& IsValid)>;

class TvrnHTTPComponentServer_OAuth2 : public TvrnHTTPComponentServer_OAuth, public IvrnAuthTokenCheck {
 public:
  explicit TvrnHTTPComponentServer_OAuth2(TComponent* AOwner = nullptr);
  VRN_CLASSNAME(TvrnHTTPComponentServer_OAuth2)

  TvrnHTTPOAuth2Server_Options* OAuth2Options() const { return FOAuth2Options.get(); }
  void SetOAuth2Options(const TvrnHTTPOAuth2Server_Options* aValue) { FOAuth2Options->Assign(aValue); }
  TvrnHTTPOAuth2Requests* Requests();

  // True when the request was for one of the endpoints and has been answered on aConnection, or
  // when OnOAuth2BeforeRequest set Cancel (nothing sent); false leaves it to the server. For the
  // token endpoint the body follows the head's first empty line in aHeaders.
  bool DoProcessHTTP(TvrnWSConnection* aConnection, TStringList* aHeaders) override;
  // The bearer token of the request lines is an issued access token that has not expired (found
  // by its value; OnOAuth2AfterValidateAccessToken runs with no lock of the store held).
  bool IsOAuth2TokenValid(TvrnWSConnection* aConnection, TStringList* aHeaders);
  bool IsOAuth2TokenValid(TvrnWSConnection* aConnection, const std::string& aToken);
  // The servers' check: IsOAuth2TokenValid.
  bool IsTokenValid(TvrnWSConnection* aConnection, TStringList* aHeaders) override {
    return IsOAuth2TokenValid(aConnection, aHeaders);
  }
  bool IsTokenValid(TvrnWSConnection* aConnection, const std::string& aToken) override {
    return IsOAuth2TokenValid(aConnection, aToken);
  }
  // The token endpoint's URL (OAuth2Options.Token.URL).
  std::string FormEndpointURL() const override;
  // The URLs of the enabled endpoints: authorization, then token.
  std::vector<std::string> EndpointURLs() const override;

  TvrnHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;
  TvrnHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
  TvrnHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
  TvrnHTTPOAuth2AfterAccessTokenEvent OnOAuth2AfterAccessToken;
  TvrnHTTPOAuth2AfterRefreshTokenEvent OnOAuth2AfterRefreshToken;
  TvrnHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

 protected:
  virtual bool IsSignInRequest(const TvrnOAuthParams& aQuery);
  virtual bool DispatchAuthorizationPage(TvrnWSConnection* aConnection, const std::string& aQuery);
  virtual bool ReadAuthorizationRequest(TvrnHTTPOAuth2Request& aRequest, const std::string& aQuery);
  virtual bool DoSignIn(TvrnWSConnection* aConnection, const std::string& aQuery);
  virtual std::string GetSignInRedirect(const TvrnHTTPOAuth2RequestPtr& aRequest);
  virtual bool DoTokenRequest(TvrnWSConnection* aConnection, TStringList* aHeaders);
  // The JSON replies of the two grants (an error reply when a test fails).
  virtual std::string GetAccessTokenResponse(const TvrnHTTPOAuth2RequestPtr& aRequest, const std::string& aCode,
                                             const std::string& aRedirectURI, const std::string& aClientId,
                                             const std::string& aClientSecret);
  virtual std::string GetRefreshTokenResponse(const TvrnHTTPOAuth2RequestPtr& aRequest,
                                              const std::string& aRefreshToken, const std::string& aScope,
                                              const std::string& aClientId, const std::string& aClientSecret);
  // The code grant's tests and tokens, for a request waiting for its exchange (under its field
  // lock).
  std::string GetAccessTokenReply(const TvrnHTTPOAuth2RequestPtr& aRequest, const std::string& aRedirectURI,
                                  const std::string& aClientId, const std::string& aClientSecret);
  // A token endpoint reply: 200 for tokens, 400 for an error, 401 with a Basic challenge for
  // "invalid_client"; never stored by caches.
  virtual void SendTokenResponse(TvrnWSConnection* aConnection, const std::string& aJSON);

 private:
  TOwned<TvrnHTTPOAuth2Server_Options> FOAuth2Options;
  std::once_flag FRequestsOnce;
  TOwned<TvrnHTTPOAuth2Requests> FRequests;
};

}  // namespace vrn
