// What the TLS room gives the platform layer's SChannel stand-ins: the engine of the TLS package
// of our SSPI library (platform/sspi_schannel.h: OpenSSL sessions on memory BIOs, fed whole
// records) and the crypto behind the certificate stores (platform/cert_store.h: certificates,
// thumbprints, PKCS#12 files and chain checks). Both load OpenSSL on first use, not here.
#pragma once

namespace vrn {

// Installs the certificate stores' crypto. Idempotent; any thread.
void InstallCertificateStoreCrypto();
// Installs the TLS package's engine and the stores' crypto. Idempotent; any thread.
void InstallSChannelPackage();

}  // namespace vrn
