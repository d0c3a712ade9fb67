// The OAuth clients: components that obtain an access token through a browser sign-in.
//
// - TvrnHTTPComponentClient_OAuth: the base. It holds the authorization server's addresses, the
//   scopes to ask for, and a local HTTP server (a TvrnWSHTTPServer) that receives the browser's
//   redirect. Start and the redirect handler are left to a concrete flow (calling them here
//   raises "Abstract Error").
// - TvrnHTTPComponentClient_OAuth2: the authorization-code flow (RFC 6749 section 4.1) against
//   an authorization server such as TvrnHTTPComponentServer_OAuth2. Start opens the local server
//   and shows the browser the authorization URL (OnOpenBrowser, else "xdg-open"); the redirect
//   brings the code to the local server, whose thread exchanges it at TokenURL and reports the
//   token (OnAuthToken "Bearer", the access token, the JSON reply) or the error
//   (OnAuthTokenError). The redirect must carry the state this Start made, so a code injected by
//   another page is refused.
//
// Ownership: the component owns its options and the local server (made on the first start,
// freed with the component). Threads: Start and Stop on the caller's thread; the redirect and
// the token events on a thread of the local server. Stop must not be called from inside those
// events (the local server waits for its threads). The client secret is a secret: sent only in
// the token request, never logged or reported.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "auth/token_base.h"
#include "client/http_client_wrapper.h"
#include "engine/options.h"
#include "server/ws_http_server.h"

namespace vrn {

constexpr const char* RSOAuthError = "OAuth Error";

class TvrnHTTPOAuth_AuthorizationServer : public TPersistent {
 public:
  TvrnHTTPOAuth_AuthorizationServer() : FScope(MakeOwned<TStringList>()) {}
  VRN_CLASSNAME(TvrnHTTPOAuth_AuthorizationServer)
  // From the same class: AuthURL, TokenURL and the Scope lines.
  void Assign(const TPersistent* Source) override;
  // The Scope lines, each trimmed, joined by single spaces (a leading empty line adds nothing),
  // then URL-encoded.
  std::string GetScope() const;

  std::string AuthURL;
  TStringList* Scope() const { return FScope.get(); }
  void SetScope(const TStrings* aValue) { FScope->Assign(aValue); }
  std::string TokenURL;

 private:
  TOwned<TStringList> FScope;
};

// The local server's TLS settings (certificate, key, version and the TLS port).
class TvrnHTTPOAuthSSL_Options : public TvrnWSSSL_Options {
 public:
  VRN_CLASSNAME(TvrnHTTPOAuthSSL_Options)
};

class TvrnHTTPOAuth_LocalServerOptions : public TPersistent {
 public:
  TvrnHTTPOAuth_LocalServerOptions() : FSSLOptions(MakeOwned<TvrnHTTPOAuthSSL_Options>()) {}
  VRN_CLASSNAME(TvrnHTTPOAuth_LocalServerOptions)
  // From the same class: IP, RedirectURL, Port, SSL and the SSLOptions settings.
  void Assign(const TPersistent* Source) override;
  // RedirectURL when set, else "http://" (or "https://" with SSL) + IP + ":" + Port.
  std::string GetURL() const;

  std::string IP = "127.0.0.1";
  Integer Port = 8080;
  std::string RedirectURL;
  bool SSL = false;
  TvrnHTTPOAuthSSL_Options* SSLOptions() const { return FSSLOptions.get(); }
  void SetSSLOptions(const TvrnWSSSL_Options* aValue) { FSSLOptions->Assign(aValue); }

 private:
  TOwned<TvrnHTTPOAuthSSL_Options> FSSLOptions;
};

class TvrnHTTPComponentClient_OAuth : public TvrnHTTPComponentClientAuthToken_Base {
 public:
  explicit TvrnHTTPComponentClient_OAuth(TComponent* AOwner = nullptr);
  ~TvrnHTTPComponentClient_OAuth() override;
  VRN_CLASSNAME(TvrnHTTPComponentClient_OAuth)
  // Stops the local server before the parts go.
  void BeforeDestruction() override;

  TvrnHTTPOAuth_AuthorizationServer* AuthorizationServerOptions() const { return FAuthorizationServerOptions.get(); }
  void SetAuthorizationServerOptions(const TvrnHTTPOAuth_AuthorizationServer* aValue) {
    FAuthorizationServerOptions->Assign(aValue);
  }
  TvrnHTTPOAuth_LocalServerOptions* LocalServerOptions() const { return FLocalServerOptions.get(); }
  void SetLocalServerOptions(const TvrnHTTPOAuth_LocalServerOptions* aValue) { FLocalServerOptions->Assign(aValue); }
  // The local server (nil before the first start).
  TvrnWSHTTPServer* LocalServer() const { return FLocalServer.get(); }

  // Runs the flow; reports through OnAuthToken or OnAuthTokenError. Raises "Abstract Error" here.
  void Start() override;
  // Stops the local server.
  void Stop() override;

 protected:
  // The local server's OnCommandGet, where a flow reads the redirect. Raises "Abstract Error".
  virtual void OnLocalServerCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo);
  // Makes the local server on first use and starts it with one binding (IP and Port, or the TLS
  // port with SSL); nothing while it runs. Raises what the server's activation raises.
  virtual void StartLocalServer();
  // Stops it and clears its bindings (the next start binds afresh).
  virtual void StopLocalServer();

 private:
  TOwned<TvrnHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
  TOwned<TvrnHTTPOAuth_LocalServerOptions> FLocalServerOptions;
  TOwned<TvrnWSHTTPServer> FLocalServer;
};

using TvrnHTTPOAuthOpenBrowserEvent = std::function<void(TObject* Sender, const std::string& aURL)>;

class TvrnHTTPComponentClient_OAuth2 : public TvrnHTTPComponentClient_OAuth {
 public:
  explicit TvrnHTTPComponentClient_OAuth2(TComponent* AOwner = nullptr);
  VRN_CLASSNAME(TvrnHTTPComponentClient_OAuth2)

  // The application's registration at the authorization server.
  std::string ClientId;
  std::string ClientSecret;
  // TLS of the token request (an https TokenURL): the server's certificate is verified unless
  // VerifyCertificate is turned off (RootCertFile names the authority to trust, else the
  // system's).
  TvrnIdHTTPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  // How long the token request may take (ms).
  Integer TokenTimeout = 30000;
  // Shows aURL (the authorization request) to the user; unassigned, "xdg-open" is started.
  TvrnHTTPOAuthOpenBrowserEvent OnOpenBrowser;

  // Starts the local server and opens the authorization URL. Errors reach OnAuthTokenError
  // ("OAuth Error" and the text); nothing raises.
  void Start() override;
  // The authorization URL Start shows: AuthURL with response_type=code, client_id,
  // redirect_uri (the local server's URL), scope and state.
  std::string AuthorizationRequestURL();

 protected:
  // The redirect: a matching state and a code are exchanged at TokenURL; an "error" parameter,
  // a missing code or a state that does not match is reported as an error. The browser is told
  // how it ended in a short page.
  void OnLocalServerCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                    TIdHTTPResponseInfo* AResponseInfo) override;
  // POSTs the code at TokenURL and reads the JSON reply: true with the access token and its type,
  // false with the error and its description.
  virtual bool ExchangeCode(const std::string& aCode, std::string& aTokenType, std::string& aToken,
                            std::string& aError, std::string& aDescription, std::string& aReply);

 private:
  std::mutex FStateLock;
  std::string FState;
  TOwned<TvrnIdHTTPTLS_Options> FTLSOptions;
};

}  // namespace vrn
