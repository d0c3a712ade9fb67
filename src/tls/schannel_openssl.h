// The OpenSSL entry points the SChannel package and the certificate-store crypto need beyond the
// binding's table (tls/openssl_api.h): bound by name from the libraries the binding loaded, once
// per loaded library. Internal to the TLS room's SChannel files.
#pragma once

#include <cstdint>

#include "tls/openssl_api.h"

namespace vrn::schannel_ossl {

using ClientCertCallback = int (*)(ossl::SSL* ssl, ossl::X509** x509, ossl::EVP_PKEY** pkey);

struct TEntryPoints {
  void (*SSL_set_connect_state)(ossl::SSL* s);
  int (*SSL_do_handshake)(ossl::SSL* s);
  int (*SSL_set_alpn_protos)(ossl::SSL* s, const unsigned char* protos, unsigned int len);
  void (*SSL_CTX_set_client_cert_cb)(ossl::SSL_CTX* ctx, ClientCertCallback cb);
  ossl::OPENSSL_STACK* (*SSL_get_client_CA_list)(const ossl::SSL* s);
  ossl::OPENSSL_STACK* (*SSL_get_peer_cert_chain)(const ossl::SSL* s);
  ossl::X509* (*d2i_X509)(ossl::X509** a, const unsigned char** in, long len);
  int (*i2d_X509)(const ossl::X509* a, unsigned char** out);
  int (*i2d_X509_NAME)(const ossl::X509_NAME* a, unsigned char** out);
  int (*PEM_write_bio_X509)(ossl::BIO* bp, const ossl::X509* x);
  int (*PEM_write_bio_PrivateKey)(ossl::BIO* bp, const ossl::EVP_PKEY* x, const ossl::EVP_CIPHER* enc,
                                  const unsigned char* kstr, int klen, ossl::pem_password_cb cb, void* u);
  ossl::X509_STORE* (*X509_STORE_new)();
  void (*X509_STORE_free)(ossl::X509_STORE* v);
  int (*X509_STORE_set_default_paths)(ossl::X509_STORE* ctx);
  ossl::X509_STORE_CTX* (*X509_STORE_CTX_new)();
  int (*X509_STORE_CTX_init)(ossl::X509_STORE_CTX* ctx, ossl::X509_STORE* store, ossl::X509* x509,
                             ossl::OPENSSL_STACK* chain);
  void (*X509_STORE_CTX_free)(ossl::X509_STORE_CTX* ctx);
  int (*X509_STORE_CTX_set_purpose)(ossl::X509_STORE_CTX* ctx, int purpose);
  ossl::X509_VERIFY_PARAM* (*X509_STORE_CTX_get0_param)(const ossl::X509_STORE_CTX* ctx);
  int (*X509_verify_cert)(ossl::X509_STORE_CTX* ctx);
  uint32_t (*X509_get_extended_key_usage)(ossl::X509* x);
};

// The bound entry points, loading OpenSSL first when needed; nil when the library cannot be
// loaded or lacks one of them.
const TEntryPoints* EntryPoints();

constexpr int SSL_ERROR_WANT_X509_LOOKUP = 4;
constexpr int X509_PURPOSE_SSL_SERVER = 2;
constexpr uint32_t XKU_SSL_CLIENT = 0x2;

}  // namespace vrn::schannel_ossl
