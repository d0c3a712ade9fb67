// The client's authentication step of the connect (credentials in the path, a one-time session,
// or a token from a token component, whose answer goes on with the connect), and the session
// login: before the upgrade the client asks the server over HTTP for a session with its user and
// password, and spends the session id on the upgrade's path.
#include "client/client_connection.h"
#include "client/http_client_wrapper.h"
#include "client/ws_client.h"
#include "client/ws_client_main_lock.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {
constexpr Integer cHTTPReadTimeOut = 10000;

// The lines of aText; CR LF, LF and CR each end one.
std::vector<std::string> TextLines(const std::string& aText) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < aText.size(); ++i) {
    char c = aText[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}
}  // namespace

TOwned<TvrnIdHTTP> TvrnWSClient::NewHTTPClient() {
  TOwned<TvrnIdHTTP> http = MakeOwned<TvrnIdHTTP>(nullptr);
  if (Proxy()->Enabled) {
    TIdProxyConnectionInfo* proxy = http->ProxyParams();
    proxy->SetProxyServer(Proxy()->Host);
    proxy->SetProxyPort(Proxy()->Port);
    proxy->ProxyUsername = Proxy()->Username;
    proxy->ProxyPassword = Proxy()->Password;
  }
  // The same trust as the upgrade: an https request verifies the server as the client's TLS
  // settings say.
  http->SetTLSOptions(TLSOptions());
  // The copy leaves the depth out; the chain is walked as deep as the upgrade's.
  http->TLSOptions()->VerifyDepth = TLSOptions()->VerifyDepth;
  http->SetReadTimeout(cHTTPReadTimeOut);
  http->SetConnectTimeout(ConnectTimeout > 0 ? ConnectTimeout : cHTTPReadTimeOut);
  http->Request()->UserAgent = cvrnIdHTTPUserAgent;
  return http;
}

bool TvrnWSClient::RequestAuthSession() {
  TOwned<TvrnIdHTTP> http = NewHTTPClient();
  const std::string body = GetAuthSessionBody();
  TStringStream reply;
  if (!body.empty()) reply.WriteString(body);
  http->Get(GetAuthSessionURL(), &reply);
  return ReadAuthSessionResponse(&reply);
}

bool TvrnWSClient::Authenticate() {
  TvrnWSAuthenticationClient_Token* token = FAuthentication->Token();
  if (token->Enabled) {
    // A token component answers through OnAuthTokenEvent, which connects: the JWT component
    // before its Start returns, an OAuth component later, on a thread of its own. A given
    // token needs no component.
    IvrnAuthTokenSource* source = nullptr;
    if (token->OAuth) source = token->OAuth;
    else if (token->JWT) source = token->JWT;
    if (!source) return true;
    std::shared_ptr<std::atomic<bool>> alive = AliveToken();
    source->OnAuthToken = [this, alive](TObject* s, const std::string& t, const std::string& k, const std::string& d) {
      if (alive->load()) OnAuthTokenEvent(s, t, k, d);
    };
    source->OnAuthTokenError = [this, alive](TObject* s, const std::string& e, const std::string& m,
                                             const std::string& d) {
      if (alive->load()) OnAuthTokenErrorEvent(s, e, m, d);
    };
    source->Start();
    return false;
  }
  if (FAuthentication->Session()->Enabled) {
    if (RequestAuthSession()) FOptions->SetParameters("/vrn/auth/session/" + FAuthentication->Session()->ID);
    return true;
  }
  if (FAuthentication->URL()->Enabled)
    FOptions->SetParameters("/vrn/auth/url/" + FAuthentication->User + "/" + FAuthentication->Password);
  return true;
}

std::string TvrnWSClient::GetAuthSessionURL() {
  return std::string(TLS ? "https://" : "http://") + URLHost(Host) + ":" + IntToStr(Port) + "/vrn/req/auth/session/" +
         FAuthentication->User + "/" + FAuthentication->Password;
}

bool TvrnWSClient::ReadAuthSessionResponse(TStringStream* aStream) {
  std::vector<std::string> lines = TextLines(aStream ? aStream->DataString() : std::string());
  if (lines.size() <= 2) return false;
  TvrnWSAuthenticationClient_Session* session = FAuthentication->Session();
  session->ID = lines[0];
  session->Extensions = lines[1];
  session->Protocols = lines[2];
  return !session->ID.empty();
}

void TvrnWSClient::OnAuthTokenEvent(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                    const std::string& Data) {
  (void)Sender;
  (void)Data;
  if (Token.empty()) {
    OnAuthTokenErrorEvent(this, "OAuth Error", "Token is empty", "");
    return;
  }
  FAuthentication->Token()->AuthName = TokenType;
  FAuthentication->Token()->AuthToken = Token;
  TClientMainLock g(*this);
  TvrnWSCustomClient* tcp = FTCPClient.load();
  if (!tcp || tcp->Connected()) return;
  try {
    FConnecting.store(true);
    FConnectStart = GetTickCount64();
    tcp->Connect();
  } catch (...) {
    FConnecting.store(false);
    FStateChanged.SetEvent();
    HandleCurrentException([&](Exception& e) { DoException(Connection(), e.Message(), &e); });
    RestartWatchDog();
  }
}

void TvrnWSClient::OnAuthTokenErrorEvent(TObject* Sender, const std::string& Error,
                                         const std::string& ErrorDescription, const std::string& Data) {
  (void)Sender;
  (void)Data;
  DoException(nullptr, Trim(Error + " " + ErrorDescription), nullptr);
}

}  // namespace vrn
