/*
 * Resolves by name the extra OpenSSL functions the TLS code calls and hands out one shared table
 * of them. A call first makes sure the libraries are loaded, then, under a lock, looks the names
 * up only if the crypto library's handle differs from the one bound before. The table is all or
 * nothing: callers get null unless every name was found, so they need not test single entries.
 */
#include "tls/schannel_openssl.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "transport/core/tls_provider_hooks.h"

namespace vrn {

namespace schannel_ossl {

const TEntryPoints* EntryPoints() {
  static std::mutex lock;
  static TEntryPoints entries;
  static void* boundFor = nullptr;
  static bool complete = false;
  if (!EnsureOpenSSLLoaded()) return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  void* ssl = GetSSLLibraryHandle();
  void* crypto = GetCryptoLibraryHandle();
  if (!ssl || !crypto) return nullptr;
  if (boundFor != crypto) {
    // Recorded before the lookups, so an incomplete library is remembered too: later calls return
    // null without searching again until the handle changes.
    boundFor = crypto;
    complete = true;
    auto bind = [&](void* ALibrary, const char* AName, auto& VSlot) {
      // The cast takes its type from the slot, so a signature is written just once, in
      // TEntryPoints.
      VSlot = reinterpret_cast<std::remove_reference_t<decltype(VSlot)>>(dlsym(ALibrary, AName));
      // One missing name keeps this false through the remaining lookups.
      complete = complete && VSlot != nullptr;
    };
    bind(ssl, "SSL_set_connect_state", entries.SSL_set_connect_state);
    bind(ssl, "SSL_do_handshake", entries.SSL_do_handshake);
    bind(ssl, "SSL_set_alpn_protos", entries.SSL_set_alpn_protos);
    bind(ssl, "SSL_CTX_set_client_cert_cb", entries.SSL_CTX_set_client_cert_cb);
    bind(ssl, "SSL_get_client_CA_list", entries.SSL_get_client_CA_list);
    bind(ssl, "SSL_get_peer_cert_chain", entries.SSL_get_peer_cert_chain);
    bind(crypto, "d2i_X509", entries.d2i_X509);
    bind(crypto, "i2d_X509", entries.i2d_X509);
    bind(crypto, "i2d_X509_NAME", entries.i2d_X509_NAME);
    bind(crypto, "PEM_write_bio_X509", entries.PEM_write_bio_X509);
    bind(crypto, "PEM_write_bio_PrivateKey", entries.PEM_write_bio_PrivateKey);
    bind(crypto, "X509_STORE_new", entries.X509_STORE_new);
    bind(crypto, "X509_STORE_free", entries.X509_STORE_free);
    bind(crypto, "X509_STORE_set_default_paths", entries.X509_STORE_set_default_paths);
    bind(crypto, "X509_STORE_CTX_new", entries.X509_STORE_CTX_new);
    bind(crypto, "X509_STORE_CTX_init", entries.X509_STORE_CTX_init);
    bind(crypto, "X509_STORE_CTX_free", entries.X509_STORE_CTX_free);
    bind(crypto, "X509_STORE_CTX_set_purpose", entries.X509_STORE_CTX_set_purpose);
    bind(crypto, "X509_STORE_CTX_get0_param", entries.X509_STORE_CTX_get0_param);
    bind(crypto, "X509_verify_cert", entries.X509_verify_cert);
    bind(crypto, "X509_get_extended_key_usage", entries.X509_get_extended_key_usage);
  }
  return complete ? &entries : nullptr;
}

}  // namespace schannel_ossl

}  // namespace vrn
