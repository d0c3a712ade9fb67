// The client's one-time session login: before the upgrade the client asks the server over HTTP
// for a session with its user and password, and spends the session id on the upgrade's path.
#include "client/client_connection.h"
#include "client/http_client_wrapper.h"
#include "client/ws_client.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {
constexpr Integer cHTTPReadTimeOut = 10000;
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

}  // namespace vrn
