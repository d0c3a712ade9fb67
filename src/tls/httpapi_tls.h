// The TLS engine of the HTTP listener's https endpoints (platform/http_server_api.h,
// THttpApiTlsEngine): OpenSSL server sessions on memory buffers, one per connection, fed the
// bytes the listener reads and giving back the records it sends. Contexts are made from the
// PEM certificate (with its chain) and key of the certificate binding's store entry.
#pragma once

namespace vrn {

// Installs the engine and the certificate stores' crypto (the listener finds the binding's
// certificate by thumbprint through them). Idempotent; any thread; OpenSSL loads on first use.
void InstallHttpApiTlsEngine();

}  // namespace vrn
