// TvrnIdHTTP: the HTTP client the rest of the system uses for one request at a time (the
// WebSocket client's session login and load-balancer lookup, the servers' HTTP forwarding). It
// is TIdHTTP with a TLS handler chosen per request from the URL's scheme and built from
// TLSOptions, an optional traffic log, a bearer token obtained from a token source, and its
// own user agent.
//
// Ownership: the component owns its option groups, the TLS handler it built and its log
// intercept; token sources are the application's (referenced, not owned).
// Threads: one request at a time on the calling thread, no locks held across the request. A
// token source may answer on a thread of its own; the request waits for it (bounded by
// Token.ReadTimeout).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/token_source.h"
#include "engine/options.h"
#include "http/http_client.h"
#include "rtl/classes.h"
#include "rtl/datetime.h"
#include "transport/tcp/traffic_log.h"

namespace vrn {

class TIdSSLIOHandlerSocketBase;

constexpr const char* cvrnIdHTTPUserAgent = "Mozilla/5.0 (vrnWebSockets 4.5.0)";
constexpr const char* RSAuthTokenError = "Error %s. %s";

// TLS settings of the client; copied from any TCP TLS group (the WebSocket client's among them).
class TvrnIdHTTPTLS_Options : public TvrnTCPTLS_Options {
 public:
  VRN_CLASSNAME(TvrnIdHTTPTLS_Options)
  // From any TvrnTCPTLS_Options: certificate, key, password, root, version, verification,
  // provider, ALPN list and the providers' options (VerifyDepth is not taken).
  void Assign(const TPersistent* Source) override;
};

class TvrnHttpLogFile : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHttpLogFile)
  void Assign(const TPersistent* Source) override;
  std::string FileName;
};

// The token sources a client may take a bearer token from; referenced, not owned.
class TvrnHTTPAuthentication_Token : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTPAuthentication_Token)
  // From the same class: the two sources and ReadTimeout.
  void Assign(const TPersistent* Source) override;
  IvrnAuthTokenSource* OAuth = nullptr;
  IvrnAuthTokenSource* JWT = nullptr;
  // How long a request waits for a token (ms).
  Integer ReadTimeout = 60000;
};

class TvrnIdHTTPAuthentication_Options : public TPersistent {
 public:
  TvrnIdHTTPAuthentication_Options() : FToken(MakeOwned<TvrnHTTPAuthentication_Token>()) {}
  VRN_CLASSNAME(TvrnIdHTTPAuthentication_Options)
  void Assign(const TPersistent* Source) override;
  TvrnHTTPAuthentication_Token* Token() const { return FToken.get(); }
  void SetToken(const TvrnHTTPAuthentication_Token* aValue) { FToken->Assign(aValue); }

 private:
  TOwned<TvrnHTTPAuthentication_Token> FToken;
};

class TvrnIdHTTP : public TIdHTTP {
 public:
  explicit TvrnIdHTTP(TComponent* AOwner = nullptr) : TIdHTTP(AOwner) {}
  ~TvrnIdHTTP() override;
  VRN_CLASSNAME(TvrnIdHTTP)

  // Before the inherited request: the bearer token, the log intercept, and the TLS handler
  // for an "https" URL (any case) or none for another. Raises "Error %s. %s" when the token
  // source reports an error.
  void ExecuteRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                      TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) override;

  bool Log() const { return FLog; }
  // Off frees the log intercept; the next request with Log on starts a new one.
  void SetLog(bool aValue);
  TvrnHttpLogFile* LogOptions() const { return FLogOptions.get(); }
  void SetLogOptions(const TvrnHttpLogFile* aValue) { FLogOptions->Assign(aValue); }
  TvrnIdHTTPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  void SetTLSOptions(const TPersistent* aValue) { FTLSOptions->Assign(aValue); }
  TvrnIdHTTPAuthentication_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TvrnIdHTTPAuthentication_Options* aValue) { FAuthentication->Assign(aValue); }
  static std::string Version() { return "4.5.0"; }

  // The TLS handler built for HTTPS requests (nil until one is needed, and after a plain
  // request).
  TIdSSLIOHandlerSocketBase* TLSHandler() const { return FTLSHandler.get(); }
  // The traffic log while logging.
  TvrnIdLogFileClient* LogIntercept() const { return FLogIntercept.get(); }
  // The token in use ('' without one).
  std::string AuthToken();

 protected:
  void PrepareComponent() override;
  // TLSOptions.Password.
  virtual void OnSSLGetPasswordEvent(std::string& aPassword) { aPassword = FTLSOptions->Password; }
  // Obtains a token when a source is set and none is held (or a JWT token is due), then puts
  // "Authorization: <type> <token>" in the custom headers in place of any Authorization line.
  virtual void DoAuthToken();
  virtual void OnAuthTokenErrorEvent(TObject* Sender, const std::string& Error, const std::string& ErrorDescription,
                                     const std::string& Data);
  virtual void OnAuthTokenEvent(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data);

 private:
  void BuildTLSHandler();
  void DropTLSHandler();

  TOwned<TIdSSLIOHandlerSocketBase> FTLSHandler;
  TOwned<TvrnIdLogFileClient> FLogIntercept;
  bool FLog = false;
  TOwned<TvrnHttpLogFile> FLogOptions;
  TOwned<TvrnIdHTTPTLS_Options> FTLSOptions;
  std::mutex FTokenLock;
  std::string FAuthToken;
  std::string FAuthTokenType;
  std::string FAuthTokenError;
  TDateTime FAuthTokenExpiry = 0;
  TOwned<TvrnIdHTTPAuthentication_Options> FAuthentication;
};

}  // namespace vrn
