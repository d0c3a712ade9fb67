/*
 * Obtains an OAuth2 access token with the authorization-code flow for a program that has a browser
 * at hand. Start sets a fresh state, opens a local HTTP server and sends the browser to the
 * authorization URL, then returns without waiting for the sign-in. The redirect arrives later at
 * OnLocalServerCommandGetEvent, which checks the state and has ExchangeCode trade the code for a
 * token by a POST to the token URL. The outcome is reported through the token or the error event.
 * FState links the two halves and is touched under FStateLock only, because the redirect is
 * handled apart from the call of Start.
 */
#include "auth/oauth_client.h"

#include <spawn.h>
#include <sys/wait.h>

#include "auth/oauth_params.h"
#include "engine/json/json.h"
#include "engine/pack_helpers.h"
#include "rtl/sysutils.h"
#include "server/http_helpers.h"
#include "tls/ssl_io_handler.h"
#include "transport/socket/socket_handle.h"

// POSIX leaves this declaration to the program. The child needs the environment to find the user's
// desktop session.
extern char** environ;

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

void TvrnHTTPOAuth_AuthorizationServer::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTPOAuth_AuthorizationServer*>(Source)) {
    AuthURL = src->AuthURL;
    TokenURL = src->TokenURL;
    // Copies the list's contents, so each object keeps its own list.
    FScope->Assign(src->FScope.get());
    return;
  }
  TPersistent::Assign(Source);
}

std::string TvrnHTTPOAuth_AuthorizationServer::GetScope() const {
  std::string scope;
  for (int i = 0; i < FScope->Count(); ++i) {
    if (!scope.empty()) scope += ' ';
    scope += Trim(FScope->Get(i));
  }
  // Encoded here as one value, so AuthorizationRequestURL appends it without encoding it again.
  return EncodeURLValue(scope);
}

void TvrnHTTPOAuth_LocalServerOptions::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTPOAuth_LocalServerOptions*>(Source)) {
    IP = src->IP;
    RedirectURL = src->RedirectURL;
    Port = src->Port;
    SSL = src->SSL;
    FSSLOptions->Assign(src->FSSLOptions.get());
    return;
  }
  TPersistent::Assign(Source);
}

// The authorization request and the token request both send this value, and a server may compare
// the two, so the options must not change between Start and the exchange.
std::string TvrnHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!RedirectURL.empty()) return RedirectURL;
  return std::string(SSL ? "https://" : "http://") + IP + ":" + IntToStr(Port);
}

// ---------------------------------------------------------------------------------------------
// The base
// ---------------------------------------------------------------------------------------------

TvrnHTTPComponentClient_OAuth::TvrnHTTPComponentClient_OAuth(TComponent* AOwner)
    : TvrnHTTPComponentClientAuthToken_Base(AOwner),
      FAuthorizationServerOptions(MakeOwned<TvrnHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(MakeOwned<TvrnHTTPOAuth_LocalServerOptions>()) {}

TvrnHTTPComponentClient_OAuth::~TvrnHTTPComponentClient_OAuth() = default;

// The server goes while the object is still whole, because its handler captures this. A failing
// stop is swallowed so that the release and the inherited step still run.
void TvrnHTTPComponentClient_OAuth::BeforeDestruction() {
  try {
    StopLocalServer();
  } catch (...) {
    // going anyway
  }
  FLocalServer.reset();
  TvrnHTTPComponentClientAuthToken_Base::BeforeDestruction();
}

void TvrnHTTPComponentClient_OAuth::Start() { throw EAbstractError(SAbstractError); }

void TvrnHTTPComponentClient_OAuth::Stop() { StopLocalServer(); }

void TvrnHTTPComponentClient_OAuth::OnLocalServerCommandGetEvent(TIdContext*, TIdHTTPRequestInfo*,
                                                                 TIdHTTPResponseInfo*) {
  throw EAbstractError(SAbstractError);
}

// The server object is made once and reused by later starts. While it is active the call changes
// nothing, so altered options take effect only after StopLocalServer.
void TvrnHTTPComponentClient_OAuth::StartLocalServer() {
  if (!FLocalServer) {
    FLocalServer = MakeOwned<TvrnWSHTTPServer>(nullptr);
    FLocalServer->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
      OnLocalServerCommandGetEvent(c, rq, rs);
    };
  }
  if (FLocalServer->Active()) return;
  TvrnHTTPOAuth_LocalServerOptions* options = FLocalServerOptions.get();
  FLocalServer->SetPort(options->Port);
  FLocalServer->SetSSL(options->SSL);
  FLocalServer->SetSSLOptions(options->SSLOptions());
  TIdSocketHandle* binding = FLocalServer->Bindings()->Add();
  binding->SetIP(options->IP);
  binding->SetPort(static_cast<Word>(FLocalServer->SSL() ? options->SSLOptions()->Port : options->Port));
  FLocalServer->SetActive(true);
}

void TvrnHTTPComponentClient_OAuth::StopLocalServer() {
  if (!FLocalServer || !FLocalServer->Active()) return;
  FLocalServer->SetActive(false);
  // Each start adds a binding; without this the next one would also listen on the old address.
  FLocalServer->Bindings()->Clear();
}

// ---------------------------------------------------------------------------------------------
// The authorization-code flow
// ---------------------------------------------------------------------------------------------

namespace {

// Starts "xdg-open aURL" (an argument, never a shell line) and waits for it to hand over.
bool OpenWithDesktop(const std::string& aURL) {
  const char* argv[] = {"xdg-open", aURL.c_str(), nullptr};
  pid_t pid = 0;
  // The result is an error number, and non-zero means no child was started, so there is nothing to
  // wait for.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  // Waiting also reaps the child. Only a normal exit with code 0 counts as success; death by a
  // signal does not.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A missing member and one that is not a string both give an empty text, so callers need one test:
// "access_token": 123 reads as no token.
std::string StringMember(const IvrnJSON& aJSON, const std::string& aName) {
  IvrnObjectJSONPtr node = aJSON.GetNode(aName);
  if (!node || node->JSONType() != vrnJSONString) return {};
  return JSONStringValue(node->Value().AsString());
}

}  // namespace

TvrnHTTPComponentClient_OAuth2::TvrnHTTPComponentClient_OAuth2(TComponent* AOwner)
    : TvrnHTTPComponentClient_OAuth(AOwner), FTLSOptions(MakeOwned<TvrnIdHTTPTLS_Options>()) {
  // The token request carries the client secret: only to a server that proves who it is.
  FTLSOptions->VerifyCertificate = true;
}

std::string TvrnHTTPComponentClient_OAuth2::AuthorizationRequestURL() {
  std::string state;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    state = FState;
  }
  const std::string& auth = AuthorizationServerOptions()->AuthURL;
  // An AuthURL ending in "/auth" continues with "?response_type=code", one ending in "/auth?x=1"
  // with "&response_type=code".
  return auth + (auth.find('?') == std::string::npos ? "?" : "&") + "response_type=code&client_id=" +
         OAuthFormEncode(ClientId) + "&redirect_uri=" + OAuthFormEncode(LocalServerOptions()->GetURL()) +
         "&scope=" + AuthorizationServerOptions()->GetScope() + "&state=" + OAuthFormEncode(state);
}

// The state is set before the server listens and the browser opens, so even an immediate redirect
// finds it. A second Start replaces the state, and a sign-in still open from the first is then
// refused. Exceptions end in the error event.
void TvrnHTTPComponentClient_OAuth2::Start() {
  try {
    {
      // A new state for every start: the redirect must bring back this one.
      std::lock_guard<std::mutex> g(FStateLock);
      FState = LowerCase(NewGuidHex());
    }
    // FStateLock must be free by now: AuthorizationRequestURL takes it again, and a std::mutex is
    // not re-entrant.
    StartLocalServer();
    const std::string url = AuthorizationRequestURL();
    // An assigned OnOpenBrowser replaces the desktop launcher entirely.
    if (OnOpenBrowser) OnOpenBrowser(this, url);
    else if (!OpenWithDesktop(url)) DoAuthTokenErrorEvent(RSOAuthError, "The browser cannot be opened.", "");
  } catch (const Exception& e) {
    DoAuthTokenErrorEvent(RSOAuthError, e.Message(), "");
  }
}

void TvrnHTTPComponentClient_OAuth2::OnLocalServerCommandGetEvent(TIdContext*, TIdHTTPRequestInfo* ARequestInfo,
                                                                  TIdHTTPResponseInfo* AResponseInfo) {
  const TvrnOAuthParams params = SplitOAuthParams(ARequestInfo->QueryParams);
  const std::string code = OAuthParamValue(params, "code");
  const std::string error = OAuthParamValue(params, "error");
  bool stateMatches = false;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    // Test and clearing share one lock, so of two simultaneous redirects with the same state only
    // one passes. The empty test keeps a redirect with an empty state from matching after the
    // state was used.
    stateMatches = !FState.empty() && OAuthParamValue(params, "state") == FState;
    // A state serves one redirect.
    if (stateMatches) FState.clear();
  }
  auto page = [&](const std::string& aText) {
    AResponseInfo->SetContentType("text/html; charset=utf-8");
    AResponseInfo->ContentText = "<!DOCTYPE html><html><head><title>OAuth2</title></head><body><p>" +
                                 HTMLEscape(aText) + "</p></body></html>";
  };
  if (code.empty() && error.empty()) {
    // Not a redirect (a favicon, say): nothing for the flow.
    AResponseInfo->SetResponseNo(404);
    return;
  }
  // Comes before the error branch, so error texts are passed on only from a redirect that belongs
  // to this sign-in.
  if (!stateMatches) {
    page("This authorization does not belong to a sign-in of this application.");
    DoAuthTokenErrorEvent(RSOAuthError, "The redirect's state does not match", "");
    return;
  }
  if (!error.empty()) {
    page("The authorization was refused.");
    DoAuthTokenErrorEvent(error, OAuthParamValue(params, "error_description"), "");
    return;
  }
  std::string type, token, failure, description, reply;
  // Runs within the browser's request, so the page waits for the token server's answer.
  const bool ok = ExchangeCode(code, type, token, failure, description, reply);
  page(ok ? "Authorization complete. You may close this window." : "The authorization failed.");
  if (ok) DoAuthTokenEvent(type, token, reply);
  else DoAuthTokenErrorEvent(failure, description, reply);
}

// On true aTokenType and aToken are set, on false aError and aDescription. aReply holds the
// server's body whenever one was received.
bool TvrnHTTPComponentClient_OAuth2::ExchangeCode(const std::string& aCode, std::string& aTokenType,
                                                  std::string& aToken, std::string& aError,
                                                  std::string& aDescription, std::string& aReply) {
  const std::string body = "grant_type=authorization_code&code=" + OAuthFormEncode(aCode) +
                           "&redirect_uri=" + OAuthFormEncode(LocalServerOptions()->GetURL()) +
                           "&client_id=" + OAuthFormEncode(ClientId) +
                           "&client_secret=" + OAuthFormEncode(ClientSecret);
  try {
    TOwned<TvrnIdHTTP> http = MakeOwned<TvrnIdHTTP>(nullptr);
    http->SetTLSOptions(FTLSOptions.get());
    http->SetConnectTimeout(TokenTimeout);
    http->SetReadTimeout(TokenTimeout);
    http->Request()->SetContentType("application/x-www-form-urlencoded");
    TStringStream source(body);
    aReply = http->Post(AuthorizationServerOptions()->TokenURL, &source);
  } catch (const EIdHTTPProtocolException& e) {
    // A refusal comes as 400 (401 for the client's credentials) with the error JSON (RFC 6749
    // section 5.2).
    aReply = e.ErrorMessage;
    // A 400 or 401 with a body goes on to the JSON reading below: {"error":"invalid_grant"} has no
    // access_token, so aError becomes "invalid_grant". Another status, such as 500, or an empty
    // body fails here with the exception's message.
    if ((e.ErrorCode != 400 && e.ErrorCode != 401) || aReply.empty()) {
      aError = RSOAuthError;
      aDescription = e.Message();
      return false;
    }
  } catch (const Exception& e) {
    aError = RSOAuthError;
    aDescription = e.Message();
    return false;
  }
  TvrnJSON json;
  json.Read(aReply);
  aToken = StringMember(json, "access_token");
  // The token decides, not the status: a 200 reply without access_token is a failure too, with
  // RSOAuthError when it names no error.
  if (aToken.empty()) {
    aError = StringMember(json, "error");
    if (aError.empty()) aError = RSOAuthError;
    aDescription = StringMember(json, "error_description");
    return false;
  }
  aTokenType = StringMember(json, "token_type");
  if (aTokenType.empty()) aTokenType = "Bearer";
  return true;
}

}  // namespace vrn
