// The client's one-time session login: before the upgrade the client asks the server over HTTP
// for a session with its user and password, and spends the session id on the upgrade's path.
#include "client/ws_client.h"
#include "http/http_client.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"

namespace vrn {

namespace {
constexpr const char* cSessionUserAgent = "Mozilla/5.0 (vrnWebSockets 4.5.0)";
constexpr Integer cSessionReadTimeOut = 10000;
}  // namespace

bool TvrnWSClient::RequestAuthSession() {
  TOwned<TIdHTTP> http = MakeOwned<TIdHTTP>(nullptr);
  if (Proxy()->Enabled) {
    TIdProxyConnectionInfo* proxy = http->ProxyParams();
    proxy->SetProxyServer(Proxy()->Host);
    proxy->SetProxyPort(Proxy()->Port);
    proxy->ProxyUsername = Proxy()->Username;
    proxy->ProxyPassword = Proxy()->Password;
  }
  if (TLS) {
    // The same trust as the upgrade: the client's TLS settings decide whether the server's
    // certificate must verify.
    TvrnWSTLS_Options* tls = TLSOptions();
    auto* handler = Make<TIdSSLIOHandlerSocketOpenSSL>(http.get());
    SetOpenSSLAPIVersion(tls->OpenSSL_Options()->APIVersion);
    static const TIdSSLVersion kMethods[] = {sslvSSLv23, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
    TIdSSLOptions* ssl = handler->SSLOptions();
    ssl->SetMethod(kMethods[tls->Version]);
    ssl->Mode = sslmClient;
    ssl->RootCertFile = tls->RootCertFile;
    ssl->CertFile = tls->CertFile;
    ssl->KeyFile = tls->KeyFile;
    if (tls->VerifyCertificate) {
      ssl->VerifyMode = {sslvrfPeer};
      if (tls->VerifyDepth >= 0) ssl->VerifyDepth = tls->VerifyDepth;
    } else {
      ssl->VerifyMode = {};
    }
    http->SetIOHandler(handler);
  }
  if (ConnectTimeout > 0) http->SetConnectTimeout(ConnectTimeout);
  http->SetReadTimeout(cSessionReadTimeOut);
  http->Request()->UserAgent = cSessionUserAgent;
  const std::string body = GetAuthSessionBody();
  TStringStream reply;
  if (!body.empty()) reply.WriteString(body);
  http->Get(GetAuthSessionURL(), &reply);
  return ReadAuthSessionResponse(&reply);
}

}  // namespace vrn
