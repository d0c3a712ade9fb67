// Authentication of the server's connections: the gate an upgrade (or an RFC 8441 WebSocket's
// extended CONNECT) passes before it may read frames, the credential checks behind it, and the
// one-time login sessions a client obtains with a session request and spends on its upgrade
// (login_sessions.h).
#include "engine/http2/http2_frames.h"
#include "engine/pack_helpers.h"
#include "rtl/sysutils.h"
#include "server/http_helpers.h"
#include "server/ws_server.h"

namespace vrn {

namespace {

// Some line of the head contains aText (without ASCII case).
bool AnyLineContains(const TStrings* aHeaders, const std::string& aText) {
  for (int i = 0; i < aHeaders->Count(); ++i)
    if (ContainsNoCase(aHeaders->Get(i), aText)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The gate
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::DoAuthentication(TvrnWSConnectionServer& aConnection) {
  TvrnWSAuthenticationServer_Options* options = Authentication();
  TvrnWSConnectionAuthentication* auth = aConnection.Authentication();
  TIdHeaderList* headers = aConnection.HeadersRequest();
  const std::string getLine = GetRequestLineGET(headers);

  // A valid bearer token admits; an invalid one leaves the decision to the checks below.
  if (options->OAuth()->OAuth2 && IsOAuth2TokenValid(aConnection, headers)) {
    auth->SetAuthType(authOAuth2);
    auth->SetAuthenticated(true);
    return;
  }
  if (options->JWT()->JWT && IsJWTTokenValid(aConnection, headers)) {
    auth->SetAuthType(authJWT);
    auth->SetAuthenticated(true);
    return;
  }
  // From here the first check whose condition holds decides alone.
  if (options->Basic()->Enabled) {
    for (int i = 0; i < headers->Count(); ++i) {
      const std::string line = headers->Get(i);
      if (!ContainsNoCase(line, "Authorization: Basic")) continue;
      std::string credentials;
      try {
        credentials = DecodeBase64Text(Trim(Copy(line, 22)));
      } catch (const Exception&) {
        // Not base64: wrong credentials like any other.
      }
      // Exactly one colon: a user and a password.
      const size_t colon = credentials.find(':');
      bool authenticated = false;
      if (colon != std::string::npos && credentials.find(':', colon + 1) == std::string::npos) {
        auth->SetAuthType(authBasic);
        auth->SetUser(credentials.substr(0, colon));
        auth->SetPassword(credentials.substr(colon + 1));
        authenticated = aConnection.DoAuthentication();
      }
      auth->SetAuthenticated(authenticated);
      return;
    }
  }
  if (options->URL()->Enabled && ContainsNoCase(getLine, "GET /vrn/auth/url/")) {
    const std::vector<std::string> items = SplitPathItems(GetRequestPathGET(headers));
    bool authenticated = false;
    if (items.size() > 5) {
      auth->SetAuthType(authURL);
      auth->SetUser(items[4]);
      auth->SetPassword(items[5]);
      authenticated = aConnection.DoAuthentication();
    }
    auth->SetAuthenticated(authenticated);
    return;
  }
  if (options->Session()->Enabled && ContainsNoCase(getLine, "GET /vrn/auth/session/")) {
    auth->SetAuthenticated(CheckSession(aConnection, GetRequestPathGET(headers)));
    return;
  }
  if (AnyLineContains(headers, "Authorization: ") || AnyLineContains(headers, "authorization=")) {
    bool authenticated = false;
    if (OnUnknownAuthentication) {
      const std::string value = Trim(headers->Values("Authorization"));
      const size_t space = value.find(' ');
      const std::string authType = space == std::string::npos ? value : value.substr(0, space);
      const std::string authData = space == std::string::npos ? std::string() : value.substr(space + 1);
      std::string user = auth->User();
      std::string password = auth->Password();
      OnUnknownAuthentication(&aConnection, authType, authData, user, password, authenticated);
      if (authenticated) {
        auth->SetUser(user);
        auth->SetPassword(password);
      }
    }
    auth->SetAuthenticated(authenticated);
    return;
  }
  bool authenticated = auth->Authenticated();
  if (OnAuthentication) OnAuthentication(&aConnection, "", "", authenticated);
  auth->SetAuthenticated(authenticated);
}

bool TvrnWSServer_Net_Base::AuthenticateHTTP2Tunnel(TvrnWSConnectionServer& aConnection, TStrings* aHeaders,
                                                    Integer aStreamIdentifier) {
  // The head an HTTP/1.1 upgrade of the same path would have brought, so that every check of
  // the gate (and the token components) reads it as it reads an upgrade's.
  TIdHeaderList* head = aConnection.HeadersRequest();
  head->Clear();
  std::string path, authority;
  std::vector<std::string> lines;
  bool bearer = false;
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    const size_t eq = line.find('=', 1);
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == ":path") path = value;
    else if (name == ":authority") authority = value;
    else if (name[0] != ':') {
      lines.push_back(name + ": " + value);
      if (SameText(name, "authorization") && StartsWithNoCase(Trim(value), "bearer ")) bearer = true;
    }
  }
  head->Add("GET " + (path.empty() ? std::string("/") : path) + " HTTP/1.1");
  if (!authority.empty()) head->Add("Host: " + authority);
  for (const std::string& line : lines) head->Add(line);
  // Each WebSocket is judged by what its own CONNECT brings: what a request on another stream
  // of the connection proved does not admit it.
  TvrnWSConnectionAuthentication* auth = aConnection.Authentication();
  auth->SetAuthenticated(false);
  DoAuthentication(aConnection);
  if (auth->Authenticated() || AdmitsUnauthenticatedUpgrades()) return true;
  // Refused: 401 on the stream, with the challenge of each scheme that has one.
  TvrnWSAuthenticationServer_Options* options = Authentication();
  TStringList answer;
  answer.Add(std::string("server: ") + cvrnHTTP2ServerValue);
  if (options->OAuth()->OAuth2 || options->JWT()->JWT) answer.Add("www-authenticate: " + BearerChallenge(bearer));
  if (options->Basic()->Enabled)
    answer.Add(std::string("www-authenticate: Basic realm=\"") + cvrnHTTP2ServerValue + "\"");
  aConnection.DoSendHTTP2Response(aStreamIdentifier, 401, &answer, TIdBytes(), true);
  return false;
}

std::string TvrnWSServer_Net_Base::BearerChallenge(bool aTokenRefused) {
  std::string challenge = std::string("Bearer realm=\"") + cvrnHTTP2ServerValue + "\"";
  if (aTokenRefused) challenge += ", error=\"invalid_token\"";
  return challenge;
}

bool TvrnWSServer_Net_Base::IsOAuth2TokenValid(TvrnWSConnectionServer& aConnection, TStrings* aHeaders) {
  IvrnAuthTokenCheck* oauth2 = Authentication()->OAuth()->OAuth2;
  auto* headers = dynamic_cast<TStringList*>(aHeaders);
  return oauth2 && headers && oauth2->IsTokenValid(&aConnection, headers);
}

bool TvrnWSServer_Net_Base::IsJWTTokenValid(TvrnWSConnectionServer& aConnection, TStrings* aHeaders) {
  IvrnAuthTokenCheck* jwt = Authentication()->JWT()->JWT;
  auto* headers = dynamic_cast<TStringList*>(aHeaders);
  return jwt && headers && jwt->IsTokenValid(&aConnection, headers);
}

// ---------------------------------------------------------------------------------------------
// The credential check
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::OnServerAuthenticationEvent(TvrnWSConnection* Connection, const std::string& aUser,
                                                        const std::string& aPassword, bool& Authenticated) {
  if (Authentication()->IsAuthUser(aUser, aPassword)) Authenticated = true;
  DoAuthenticationEvent(Connection, aUser, aPassword, Authenticated);
  auto* connection = dynamic_cast<TvrnWSConnectionServer*>(Connection);
  if (Authenticated && connection) RecordSession(*connection->Authentication(), aUser, aPassword);
}

void TvrnWSServer_Net_Base::DoAuthenticationEvent(TvrnWSConnection* aConnection, const std::string& aUser,
                                                  const std::string& aPassword, bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, Authenticated);
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::DoSessionRequest(TvrnWSConnectionServer& aConnection) {
  // "", vrn, req, auth, session, the user and the password.
  const std::vector<std::string> items = SplitPathItems(GetRequestPathGET(aConnection.HeadersRequest()));
  if (items.size() <= 5) return;
  TvrnWSConnectionAuthentication* auth = aConnection.Authentication();
  auth->SetAuthType(authSession);
  auth->SetUser(items[5]);
  auth->SetPassword(items.size() > 6 ? items[6] : std::string());
  if (!aConnection.DoAuthentication()) {
    aConnection.DoSendResponseCode(404, "Not Found");
    return;
  }
  std::string extensions;
  TStringList* names = aConnection.Extensions()->List();
  for (int i = 0; names && i < names->Count(); ++i) extensions += names->Get(i) + "\r\n";
  DoSendResponseHTTP(aConnection,
                     Trim(auth->SessionID()) + "\r\n" + Trim(extensions) + "\r\n" + Trim(aConnection.Protocol) + "\r\n",
                     "text/plain");
}

bool TvrnWSServer_Net_Base::CheckSession(TvrnWSConnectionServer& aConnection, const std::string& aPath) {
  // "", vrn, auth, session and the id.
  const std::vector<std::string> items = SplitPathItems(aPath);
  return items.size() > 4 && !items[4].empty() && TakeSession(items[4], *aConnection.Authentication());
}

}  // namespace vrn
