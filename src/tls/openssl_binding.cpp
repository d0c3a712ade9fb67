/*
 * Opens libcrypto and libssl at run time and fills the function pointers in namespace ossl,
 * through which the library is then called. BindOpenSSL walks a table of names, LoadOpenSSL binds,
 * initialises the library, records its version and publishes GLoaded, and ReleaseOpenSSL undoes
 * this. The chosen 1.0 or 1.1 interface decides which missing names make a load fail, and it stays
 * frozen while the library is loaded. The later functions rebuild OpenSSL's C macros over those
 * pointers and unpack error codes by the runtime version. A static object registers the loader and
 * the digest provider at start-up.
 */
#include "tls/openssl_api.h"

#include <dlfcn.h>

#include <vector>

#include "rtl/sysutils.h"
#include "tls/ssl_exceptions.h"
#include "transport/core/tls_provider_hooks.h"
#include "transport/socket/stack.h"

namespace vrn {

// The digest, HMAC and FIPS implementations (openssl_digest.cpp).
const TIdDigestProvider& OpenSSLDigestProvider();

namespace {

using namespace ossl;

// ---------------------------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------------------------

std::atomic<uint8_t> GAPIOption{oslAPI_1_0};
// The option in force at the first successful load; kNotFrozen before.
constexpr int kNotFrozen = -1;
// Held as an int so that -1 can stand beside the enum values. ReleaseOpenSSL puts kNotFrozen back,
// so the next load freezes whatever option is set by then.
std::atomic<int> GFrozenAPI{kNotFrozen};
// The number the library itself reports, 0 while nothing is loaded. It is independent of the API
// option: option 1.0 can run on an OpenSSL 3 library.
std::atomic<uint32_t> GRuntimeVersion{0};
// Set last in a load and cleared first in a release, so true means that the slots, the version and
// the frozen option are all in place.
std::atomic<bool> GLoaded{false};
// Both handles change only with LoadLock held. They can be non-null while GLoaded is false,
// because a failed bind keeps what it managed to open.
void* GCryptoHandle = nullptr;
void* GSSLHandle = nullptr;

// Recursive because LoadOpenSSL and ReleaseOpenSSL hold it while they call BindOpenSSL and
// UnbindOpenSSL, which take it again. A plain mutex would deadlock there.
std::recursive_mutex& LoadLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The libraries are tried in this order; a failure names the first.
const char* const kCryptoFiles[] = {"libcrypto.so.3", "libcrypto.so", "libcrypto.so.1.1"};
// Kept in step with kCryptoFiles, the same release at the same index, because the two lists are
// searched separately and the two libraries have to belong together.
const char* const kSSLFiles[] = {"libssl.so.3", "libssl.so", "libssl.so.1.1"};

// ---------------------------------------------------------------------------------------------
// Shims: the 1.0 interface's calls that OpenSSL 1.1 and 3 replaced or made macros
// ---------------------------------------------------------------------------------------------

// Every initialisation asks the library not to clean itself up at exit (the first one decides):
// a connection thread that frees itself may still be ending while the process exits, and the
// clean-up would take the library's state from under it and lose that thread's own state.
int InitSSL(uint64_t AOptions) {
  // The result 0 means failure, as it does for OPENSSL_init_ssl itself, so a library without that
  // call is reported as not initialised.
  return ossl::OPENSSL_init_ssl ? ossl::OPENSSL_init_ssl(AOptions | OPENSSL_INIT_NO_ATEXIT, nullptr) : 0;
}
void InitCrypto(uint64_t AOptions) {
  // Without OPENSSL_init_crypto this does nothing and reports nothing. The slot is filled by
  // BindOpenSSL, so the shims must not run before it.
  if (ossl::OPENSSL_init_crypto) ossl::OPENSSL_init_crypto(AOptions | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Takes the place of SSL_library_init, whose success value is 1. LoadOpenSSL treats anything below
// 1 as a failed load.
int ShimSSLLibraryInit() { return InitSSL(0); }
// This shim and the one above are stored in real slots and run only after binding, so it does not
// matter that the OPENSSL_init_ssl row comes after theirs in the table.
void ShimSSLLoadErrorStrings() { InitSSL(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS); }
// LoadOpenSSL calls this and the digest shim directly, since their table rows have no slot to call
// through.
void ShimAddAllCiphers() { InitCrypto(OPENSSL_INIT_ADD_ALL_CIPHERS); }
void ShimAddAllDigests() { InitCrypto(OPENSSL_INIT_ADD_ALL_DIGESTS); }
void ShimAddAllAlgorithms() { InitCrypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS); }
// The library locks by itself since 1.1: one lock index, and the callback is never called.
int ShimNumLocks() { return 1; }
// The rows that use this shim and the next five have no slot, so nothing is called through the
// table. Their non-null address just keeps a name that newer libraries dropped from being counted
// as missing.
void ShimSetLockingCallback(void*) {}
void ShimLock(int, int, const char*, int) {}
void ShimNoArgs() {}
int ShimMemCtrl(int) { return 0; }
int ShimMemLeaks(void*) { return 1; }
int ShimSetMemDebugFunctions(void*, void*, void*, void*, void*) { return 1; }
// OpenSSL 3 turned X509_NAME_hash into a macro over X509_NAME_hash_ex. The two null arguments
// select the default library context and properties. A failed hash comes back as 0, and the ok
// flag is not passed on.
unsigned long ShimNameHash(const X509_NAME* x) {
  int ok = 0;
  return ossl::X509_NAME_hash_ex ? ossl::X509_NAME_hash_ex(x, nullptr, nullptr, &ok) : 0;
}
unsigned long ShimCipherCtxFlags(const EVP_CIPHER_CTX* ctx) {
  // Both slots may have been filled from their older names, EVP_CIPHER_CTX_cipher and
  // EVP_CIPHER_flags, so this test holds for 1.x libraries as well.
  if (!ossl::EVP_CIPHER_CTX_get0_cipher || !ossl::EVP_CIPHER_get_flags) return 0;
  const EVP_CIPHER* c = ossl::EVP_CIPHER_CTX_get0_cipher(ctx);
  // A context that has no cipher set yet yields null here, and its flags are reported as 0.
  return c ? ossl::EVP_CIPHER_get_flags(c) : 0;
}
// Windows-only seeding calls; the library seeds itself from the kernel.
void ShimRandScreen() {}
// The result 1 means that the generator has enough seed, in line with RAND_status.
int ShimRandEvent(unsigned, long, long) { return 1; }

// ---------------------------------------------------------------------------------------------
// The lookup table
// ---------------------------------------------------------------------------------------------

enum TNeed : uint8_t { nOptional, nBoth, n10, n11 };

// One row of the lookup. BindOpenSSL tries Name, then Second, then falls back to Shim, stores the
// result in Slot if there is one, and uses Need to decide whether a null result fails the load. A
// row without a slot still counts: a library that lacks SSL_set_fd is refused although no pointer
// to it is kept.
struct TEntry {
  bool Crypto;
  const char* Name;
  const char* Second;  // tried when Name is missing; nullptr for none
  // The values n10 and n11 make a name compulsory under that interface alone. The lookup itself is
  // done for every row, so a slot marked n11 is also filled under option 1.0 if the library
  // exports the name.
  TNeed Need;
  void** Slot;         // nullptr: only its presence is checked
  void* Shim;          // used when neither name is exported
  // Matters when a library exports both spellings: the 1.1 interface then starts with Second and
  // the 1.0 interface with Name. Rows that set this must have a Second, because a std::string is
  // built from it.
  bool Stack = false;  // under the 1.1 interface looked up with the "OPENSSL_" prefix
};

// Views a typed function pointer in ossl as a plain void* slot, so that one loop can fill and
// clear pointers of many different signatures. The type in the ossl declaration must therefore
// match the real function, since nothing checks it here.
#define S(fn) reinterpret_cast<void**>(&ossl::fn)
// Turns a shim into the same void* form that dlsym returns, so both can go into a slot. POSIX
// systems with dlsym allow this conversion.
#define SH(fn) reinterpret_cast<void*>(&fn)

// The single list of what is looked up, built anew on each call; the rows hold addresses of slots,
// so copies work on the same pointers. A second name covers a rename, for example SSLv23_method is
// filled with TLS_method where the old name is gone. To bind another function, declare its pointer
// in ossl and add a row here; clearing then follows by itself through AllSlots.
std::vector<TEntry> Entries() {
  // Short names for the Crypto column: T looks a name up in libssl, C in libcrypto. A row with the
  // wrong letter can fail the load even though the function exists in the other library.
  const bool T = false, C = true;
  return {
      // Required TLS names.
      {T, "SSL_CTX_set_cipher_list", nullptr, nBoth, S(SSL_CTX_set_cipher_list), nullptr},
      {T, "SSL_CTX_new", nullptr, nBoth, S(SSL_CTX_new), nullptr},
      {T, "SSL_CTX_free", nullptr, nBoth, S(SSL_CTX_free), nullptr},
      {T, "SSL_set_fd", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_CTX_use_PrivateKey_file", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_CTX_use_PrivateKey", nullptr, nBoth, S(SSL_CTX_use_PrivateKey), nullptr},
      {T, "SSL_CTX_use_certificate", nullptr, nBoth, S(SSL_CTX_use_certificate), nullptr},
      {T, "SSL_CTX_use_certificate_file", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_state_string_long", nullptr, nBoth, S(SSL_state_string_long), nullptr},
      {T, "SSL_alert_desc_string_long", nullptr, nBoth, S(SSL_alert_desc_string_long), nullptr},
      {T, "SSL_alert_type_string_long", nullptr, nBoth, S(SSL_alert_type_string_long), nullptr},
      {T, "SSL_get_peer_certificate", "SSL_get1_peer_certificate", nBoth, S(SSL_get_peer_certificate), nullptr},
      {T, "SSL_CTX_set_verify", nullptr, nBoth, S(SSL_CTX_set_verify), nullptr},
      {T, "SSL_CTX_set_verify_depth", nullptr, nBoth, S(SSL_CTX_set_verify_depth), nullptr},
      {T, "SSL_CTX_get_verify_depth", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_CTX_set_default_passwd_cb", nullptr, nBoth, S(SSL_CTX_set_default_passwd_cb), nullptr},
      {T, "SSL_CTX_set_default_passwd_cb_userdata", nullptr, nBoth, S(SSL_CTX_set_default_passwd_cb_userdata), nullptr},
      {T, "SSL_CTX_check_private_key", nullptr, nBoth, S(SSL_CTX_check_private_key), nullptr},
      {T, "SSL_new", nullptr, nBoth, S(SSL_new), nullptr},
      {T, "SSL_free", nullptr, nBoth, S(SSL_free), nullptr},
      {T, "SSL_accept", nullptr, nBoth, S(SSL_accept), nullptr},
      {T, "SSL_connect", nullptr, nBoth, S(SSL_connect), nullptr},
      {T, "SSL_read", nullptr, nBoth, S(SSL_read), nullptr},
      {T, "SSL_write", nullptr, nBoth, S(SSL_write), nullptr},
      {T, "SSL_ctrl", nullptr, nBoth, S(SSL_ctrl), nullptr},
      {T, "SSL_callback_ctrl", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_CTX_ctrl", nullptr, nBoth, S(SSL_CTX_ctrl), nullptr},
      {T, "SSL_CTX_callback_ctrl", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_get_error", nullptr, nBoth, S(SSL_get_error), nullptr},
      {T, "SSL_shutdown", nullptr, nBoth, S(SSL_shutdown), nullptr},
      {T, "SSL_set_shutdown", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_CTX_load_verify_locations", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_get_session", nullptr, nBoth, S(SSL_get_session), nullptr},
      {T, "SSL_SESSION_get_id", nullptr, nBoth, S(SSL_SESSION_get_id), nullptr},
      {T, "SSL_copy_session_id", nullptr, nBoth, S(SSL_copy_session_id), nullptr},
      {T, "SSL_load_client_CA_file", nullptr, nBoth, nullptr, nullptr},
      {T, "SSL_CTX_set_client_CA_list", nullptr, nBoth, S(SSL_CTX_set_client_CA_list), nullptr},
      {T, "SSL_CTX_set_default_verify_paths", nullptr, nBoth, S(SSL_CTX_set_default_verify_paths), nullptr},
      {T, "SSL_CTX_set_session_id_context", nullptr, nBoth, S(SSL_CTX_set_session_id_context), nullptr},
      {T, "SSL_CIPHER_description", nullptr, nBoth, S(SSL_CIPHER_description), nullptr},
      {T, "SSL_get_current_cipher", nullptr, nBoth, S(SSL_get_current_cipher), nullptr},
      {T, "SSL_CIPHER_get_name", nullptr, nBoth, S(SSL_CIPHER_get_name), nullptr},
      {T, "SSL_CIPHER_get_version", nullptr, nBoth, S(SSL_CIPHER_get_version), nullptr},
      {T, "SSL_CIPHER_get_bits", nullptr, nBoth, S(SSL_CIPHER_get_bits), nullptr},
      {T, "SSL_CTX_get_cert_store", nullptr, nBoth, S(SSL_CTX_get_cert_store), nullptr},
      // TLS names of one interface.
      {T, "SSL_load_error_strings", nullptr, n10, S(SSL_load_error_strings), SH(ShimSSLLoadErrorStrings)},
      {T, "SSL_library_init", nullptr, n10, S(SSL_library_init), SH(ShimSSLLibraryInit)},
      {T, "TLS_method", nullptr, n11, S(TLS_method), nullptr},
      {T, "SSL_get_version", nullptr, n11, S(SSL_get_version), nullptr},
      {T, "SSL_get_ex_data_X509_STORE_CTX_idx", nullptr, n11, S(SSL_get_ex_data_X509_STORE_CTX_idx), nullptr},
      // Optional TLS names.
      {T, "OPENSSL_init_ssl", nullptr, nOptional, S(OPENSSL_init_ssl), nullptr},
      {T, "TLS_client_method", nullptr, nOptional, S(TLS_client_method), nullptr},
      {T, "TLS_server_method", nullptr, nOptional, S(TLS_server_method), nullptr},
      {T, "SSLv2_method", nullptr, nOptional, S(SSLv2_method), nullptr},
      {T, "SSLv2_server_method", nullptr, nOptional, S(SSLv2_server_method), nullptr},
      {T, "SSLv2_client_method", nullptr, nOptional, S(SSLv2_client_method), nullptr},
      {T, "SSLv3_method", nullptr, nOptional, S(SSLv3_method), nullptr},
      {T, "SSLv3_server_method", nullptr, nOptional, S(SSLv3_server_method), nullptr},
      {T, "SSLv3_client_method", nullptr, nOptional, S(SSLv3_client_method), nullptr},
      {T, "SSLv23_method", "TLS_method", nOptional, S(SSLv23_method), nullptr},
      {T, "SSLv23_server_method", "TLS_server_method", nOptional, S(SSLv23_server_method), nullptr},
      {T, "SSLv23_client_method", "TLS_client_method", nOptional, S(SSLv23_client_method), nullptr},
      {T, "TLSv1_method", nullptr, nOptional, S(TLSv1_method), nullptr},
      {T, "TLSv1_server_method", nullptr, nOptional, S(TLSv1_server_method), nullptr},
      {T, "TLSv1_client_method", nullptr, nOptional, S(TLSv1_client_method), nullptr},
      {T, "TLSv1_1_method", nullptr, nOptional, S(TLSv1_1_method), nullptr},
      {T, "TLSv1_1_server_method", nullptr, nOptional, S(TLSv1_1_server_method), nullptr},
      {T, "TLSv1_1_client_method", nullptr, nOptional, S(TLSv1_1_client_method), nullptr},
      {T, "TLSv1_2_method", nullptr, nOptional, S(TLSv1_2_method), nullptr},
      {T, "TLSv1_2_server_method", nullptr, nOptional, S(TLSv1_2_server_method), nullptr},
      {T, "TLSv1_2_client_method", nullptr, nOptional, S(TLSv1_2_client_method), nullptr},
      {T, "SSL_CTX_set_options", nullptr, nOptional, S(SSL_CTX_set_options), nullptr},
      {T, "SSL_CTX_clear_options", nullptr, nOptional, S(SSL_CTX_clear_options), nullptr},
      {T, "SSL_CTX_get_default_passwd_cb", nullptr, nOptional, S(SSL_CTX_get_default_passwd_cb), nullptr},
      {T, "SSL_CTX_get_default_passwd_cb_userdata", nullptr, nOptional, S(SSL_CTX_get_default_passwd_cb_userdata), nullptr},
      {T, "SSL_CTX_set_info_callback", nullptr, nOptional, S(SSL_CTX_set_info_callback), nullptr},
      {T, "SSL_CTX_use_certificate_chain_file", nullptr, nOptional, S(SSL_CTX_use_certificate_chain_file), nullptr},
      {T, "SSL_CTX_set_alpn_protos", nullptr, nOptional, S(SSL_CTX_set_alpn_protos), nullptr},
      {T, "SSL_CTX_set_alpn_select_cb", nullptr, nOptional, S(SSL_CTX_set_alpn_select_cb), nullptr},
      {T, "SSL_get0_alpn_selected", nullptr, nOptional, S(SSL_get0_alpn_selected), nullptr},
      {T, "SSL_set_ex_data", nullptr, nOptional, S(SSL_set_ex_data), nullptr},
      {T, "SSL_get_ex_data", nullptr, nOptional, S(SSL_get_ex_data), nullptr},
      {T, "SSL_set_bio", nullptr, nOptional, S(SSL_set_bio), nullptr},
      {T, "SSL_peek", nullptr, nOptional, S(SSL_peek), nullptr},
      {T, "SSL_pending", nullptr, nOptional, S(SSL_pending), nullptr},
      {T, "SSL_get_state", nullptr, nOptional, S(SSL_get_state), nullptr},
      {T, "SSL_state", nullptr, nOptional, S(SSL_state), nullptr},
      {T, "SSL_is_init_finished", nullptr, nOptional, S(SSL_is_init_finished), nullptr},
      {T, "SSL_get0_param", nullptr, nOptional, S(SSL_get0_param), nullptr},
      {T, "SSL_COMP_free_compression_methods", nullptr, nOptional, S(SSL_COMP_free_compression_methods), nullptr},
      // Required crypto names.
      {C, "d2i_X509_NAME", nullptr, nBoth, nullptr, nullptr},
      {C, "i2d_X509_NAME", nullptr, nBoth, nullptr, nullptr},
      {C, "X509_NAME_oneline", nullptr, nBoth, S(X509_NAME_oneline), nullptr},
      {C, "X509_NAME_cmp", nullptr, nBoth, S(X509_NAME_cmp), nullptr},
      {C, "X509_NAME_hash", nullptr, nBoth, S(X509_NAME_hash), SH(ShimNameHash)},
      {C, "X509_get_issuer_name", nullptr, nBoth, S(X509_get_issuer_name), nullptr},
      {C, "X509_get_subject_name", nullptr, nBoth, S(X509_get_subject_name), nullptr},
      {C, "X509_digest", nullptr, nBoth, S(X509_digest), nullptr},
      {C, "X509_STORE_add_cert", nullptr, nBoth, S(X509_STORE_add_cert), nullptr},
      {C, "X509_STORE_add_crl", nullptr, nBoth, S(X509_STORE_add_crl), nullptr},
      {C, "X509_STORE_CTX_get_error", nullptr, nBoth, S(X509_STORE_CTX_get_error), nullptr},
      {C, "X509_STORE_CTX_get_error_depth", nullptr, nBoth, S(X509_STORE_CTX_get_error_depth), nullptr},
      {C, "X509_STORE_CTX_get_current_cert", nullptr, nBoth, S(X509_STORE_CTX_get_current_cert), nullptr},
      {C, "X509_STORE_add_lookup", nullptr, nBoth, S(X509_STORE_add_lookup), nullptr},
      {C, "X509_STORE_load_locations", nullptr, nBoth, S(X509_STORE_load_locations), nullptr},
      {C, "i2d_DSAPrivateKey", nullptr, nBoth, nullptr, nullptr},
      {C, "d2i_DSAPrivateKey", nullptr, nBoth, nullptr, nullptr},
      {C, "d2i_PrivateKey", nullptr, nBoth, nullptr, nullptr},
      {C, "d2i_PrivateKey_bio", nullptr, nBoth, S(d2i_PrivateKey_bio), nullptr},
      {C, "X509V3_set_ctx", nullptr, nBoth, nullptr, nullptr},
      {C, "RAND_bytes", nullptr, nBoth, nullptr, nullptr},
      {C, "RAND_pseudo_bytes", nullptr, nBoth, nullptr, nullptr},
      {C, "RAND_seed", nullptr, nBoth, nullptr, nullptr},
      {C, "RAND_add", nullptr, nBoth, nullptr, nullptr},
      {C, "RAND_status", nullptr, nBoth, nullptr, nullptr},
      {C, "RAND_screen", nullptr, nBoth, nullptr, SH(ShimRandScreen)},
      {C, "RAND_event", nullptr, nBoth, nullptr, SH(ShimRandEvent)},
      {C, "DES_set_odd_parity", "_ossl_old_des_set_odd_parity", nBoth, S(DES_set_odd_parity), nullptr},
      {C, "DES_set_key", "_ossl_old_des_set_key", nBoth, S(DES_set_key), nullptr},
      {C, "DES_ecb_encrypt", "_ossl_old_des_ecb_encrypt", nBoth, S(DES_ecb_encrypt), nullptr},
      {C, "ERR_peek_last_error", nullptr, nBoth, S(ERR_peek_last_error), nullptr},
      {C, "ERR_clear_error", nullptr, nBoth, S(ERR_clear_error), nullptr},
      {C, "DH_free", nullptr, nBoth, S(DH_free), nullptr},
      {C, "BIO_new", nullptr, nBoth, S(BIO_new), nullptr},
      {C, "BIO_free", nullptr, nBoth, S(BIO_free), nullptr},
      {C, "BIO_new_mem_buf", nullptr, nBoth, S(BIO_new_mem_buf), nullptr},
      {C, "BIO_s_mem", nullptr, nBoth, S(BIO_s_mem), nullptr},
      {C, "BIO_ctrl", nullptr, nBoth, S(BIO_ctrl), nullptr},
      {C, "BIO_new_file", nullptr, nBoth, nullptr, nullptr},
      {C, "d2i_X509_bio", nullptr, nBoth, S(d2i_X509_bio), nullptr},
      {C, "d2i_PKCS12_bio", nullptr, nBoth, S(d2i_PKCS12_bio), nullptr},
      {C, "PKCS12_parse", nullptr, nBoth, S(PKCS12_parse), nullptr},
      {C, "d2i_X509", nullptr, nBoth, nullptr, nullptr},
      {C, "d2i_DHparams", nullptr, nBoth, nullptr, nullptr},
      {C, "i2d_NETSCAPE_CERT_SEQUENCE", nullptr, nBoth, nullptr, nullptr},
      {C, "X509_get_default_cert_file", nullptr, nBoth, S(X509_get_default_cert_file), nullptr},
      {C, "X509_get_default_cert_file_env", nullptr, nBoth, S(X509_get_default_cert_file_env), nullptr},
      {C, "X509_free", nullptr, nBoth, S(X509_free), nullptr},
      {C, "X509_NAME_new", nullptr, nBoth, nullptr, nullptr},
      {C, "X509_NAME_free", nullptr, nBoth, S(X509_NAME_free), nullptr},
      {C, "X509_NAME_add_entry_by_txt", nullptr, nBoth, nullptr, nullptr},
      {C, "X509_INFO_free", nullptr, nBoth, S(X509_INFO_free), nullptr},
      {C, "X509_get_serialNumber", nullptr, nBoth, S(X509_get_serialNumber), nullptr},
      {C, "PEM_X509_INFO_read_bio", nullptr, nBoth, S(PEM_X509_INFO_read_bio), nullptr},
      {C, "PEM_read_bio_X509_AUX", nullptr, nBoth, S(PEM_read_bio_X509_AUX), nullptr},
      {C, "EVP_sha1", nullptr, nBoth, S(EVP_sha1), nullptr},
      {C, "EVP_md5", nullptr, nBoth, S(EVP_md5), nullptr},
      {C, "EVP_des_cfb64", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_DigestInit", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_DigestInit_ex", nullptr, nBoth, S(EVP_DigestInit_ex), nullptr},
      {C, "EVP_DigestUpdate", nullptr, nBoth, S(EVP_DigestUpdate), nullptr},
      {C, "EVP_DigestFinal_ex", nullptr, nBoth, S(EVP_DigestFinal_ex), nullptr},
      {C, "EVP_EncryptUpdate", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_DecryptUpdate", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_PKEY_type", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_PKEY_new", nullptr, nBoth, S(EVP_PKEY_new), nullptr},
      {C, "EVP_PKEY_free", nullptr, nBoth, S(EVP_PKEY_free), nullptr},
      {C, "EVP_PKEY_assign", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_get_cipherbyname", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_get_digestbyname", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_MD_type", "EVP_MD_get_type", nBoth, nullptr, nullptr},
      {C, "EVP_MD_size", "EVP_MD_get_size", nBoth, nullptr, nullptr},
      {C, "EVP_MD_block_size", "EVP_MD_get_block_size", nBoth, nullptr, nullptr},
      {C, "EVP_MD_CTX_md", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_CIPHER_flags", "EVP_CIPHER_get_flags", nBoth, S(EVP_CIPHER_get_flags), nullptr},
      {C, "EVP_CIPHER_type", "EVP_CIPHER_get_type", nBoth, nullptr, nullptr},
      {C, "EVP_CIPHER_CTX_cipher", "EVP_CIPHER_CTX_get0_cipher", nBoth, S(EVP_CIPHER_CTX_get0_cipher), nullptr},
      {C, "EVP_CIPHER_CTX_get_app_data", nullptr, nBoth, nullptr, nullptr},
      {C, "EVP_CIPHER_CTX_set_app_data", nullptr, nBoth, nullptr, nullptr},
      {C, "HMAC_Init_ex", nullptr, nBoth, S(HMAC_Init_ex), nullptr},
      {C, "HMAC_Update", nullptr, nBoth, S(HMAC_Update), nullptr},
      {C, "HMAC_Final", nullptr, nBoth, S(HMAC_Final), nullptr},
      {C, "OBJ_obj2nid", nullptr, nBoth, nullptr, nullptr},
      {C, "OBJ_nid2obj", nullptr, nBoth, nullptr, nullptr},
      {C, "OBJ_nid2ln", nullptr, nBoth, S(OBJ_nid2ln), nullptr},
      {C, "OBJ_nid2sn", nullptr, nBoth, nullptr, nullptr},
      {C, "ASN1_INTEGER_set", nullptr, nBoth, nullptr, nullptr},
      {C, "ASN1_INTEGER_get", nullptr, nBoth, nullptr, nullptr},
      {C, "ASN1_INTEGER_to_BN", nullptr, nBoth, nullptr, nullptr},
      {C, "ASN1_STRING_type_new", nullptr, nBoth, nullptr, nullptr},
      {C, "ASN1_STRING_free", nullptr, nBoth, nullptr, nullptr},
      {C, "ASN1_dup", nullptr, nBoth, nullptr, nullptr},
      {C, "CRYPTO_set_mem_functions", nullptr, nBoth, nullptr, nullptr},
      {C, "CRYPTO_malloc", nullptr, nBoth, S(CRYPTO_malloc), nullptr},
      {C, "CRYPTO_free", nullptr, nBoth, S(CRYPTO_free), nullptr},
      {C, "CRYPTO_mem_ctrl", nullptr, nBoth, nullptr, SH(ShimMemCtrl)},
      {C, "PKCS12_create", nullptr, nBoth, nullptr, nullptr},
      {C, "i2d_PKCS12_bio", nullptr, nBoth, nullptr, nullptr},
      {C, "PKCS12_free", nullptr, nBoth, S(PKCS12_free), nullptr},
      {C, "sk_num", "OPENSSL_sk_num", nBoth, S(OPENSSL_sk_num), nullptr, true},
      {C, "sk_new", "OPENSSL_sk_new", nBoth, S(OPENSSL_sk_new), nullptr, true},
      {C, "sk_new_null", "OPENSSL_sk_new_null", nBoth, S(OPENSSL_sk_new_null), nullptr, true},
      {C, "sk_free", "OPENSSL_sk_free", nBoth, S(OPENSSL_sk_free), nullptr, true},
      {C, "sk_push", "OPENSSL_sk_push", nBoth, S(OPENSSL_sk_push), nullptr, true},
      {C, "sk_dup", "OPENSSL_sk_dup", nBoth, nullptr, nullptr, true},
      {C, "sk_find", "OPENSSL_sk_find", nBoth, S(OPENSSL_sk_find), nullptr, true},
      {C, "sk_value", "OPENSSL_sk_value", nBoth, S(OPENSSL_sk_value), nullptr, true},
      // Crypto names of one interface.
      {C, "SSLeay_version", "OpenSSL_version", n10, nullptr, nullptr},
      {C, "SSLeay", "OpenSSL_version_num", n10, S(SSLeay), nullptr},
      {C, "CRYPTO_lock", nullptr, n10, nullptr, SH(ShimLock)},
      {C, "CRYPTO_num_locks", nullptr, n10, nullptr, SH(ShimNumLocks)},
      {C, "CRYPTO_set_locking_callback", nullptr, n10, nullptr, SH(ShimSetLockingCallback)},
      {C, "ERR_free_strings", nullptr, n10, nullptr, SH(ShimNoArgs)},
      {C, "EVP_MD_CTX_init", "EVP_MD_CTX_reset", n10, S(EVP_MD_CTX_init), nullptr},
      {C, "EVP_MD_CTX_cleanup", "EVP_MD_CTX_reset", n10, S(EVP_MD_CTX_cleanup), nullptr},
      {C, "EVP_CIPHER_CTX_flags", nullptr, n10, nullptr, SH(ShimCipherCtxFlags)},
      {C, "HMAC_CTX_init", "HMAC_CTX_reset", n10, S(HMAC_CTX_init), nullptr},
      {C, "HMAC_CTX_cleanup", "HMAC_CTX_reset", n10, S(HMAC_CTX_cleanup), nullptr},
      {C, "CRYPTO_mem_leaks", nullptr, n10, nullptr, SH(ShimMemLeaks)},
      {C, "CRYPTO_set_mem_debug_functions", nullptr, n10, nullptr, SH(ShimSetMemDebugFunctions)},
      {C, "OpenSSL_add_all_ciphers", nullptr, n10, nullptr, SH(ShimAddAllCiphers)},
      {C, "OpenSSL_add_all_digests", nullptr, n10, nullptr, SH(ShimAddAllDigests)},
      {C, "EVP_cleanup", nullptr, n10, nullptr, SH(ShimNoArgs)},
      {C, "OpenSSL_add_all_algorithms", "OPENSSL_add_all_algorithms_noconf", n10, nullptr, SH(ShimAddAllAlgorithms)},
      {C, "OpenSSL_version_num", nullptr, n11, S(OpenSSL_version_num), nullptr},
      {C, "OpenSSL_version", nullptr, n11, S(OpenSSL_version), nullptr},
      // Optional crypto names.
      {C, "OPENSSL_init_crypto", nullptr, nOptional, S(OPENSSL_init_crypto), nullptr},
      {C, "ERR_get_error", nullptr, nOptional, S(ERR_get_error), nullptr},
      {C, "ERR_peek_error", nullptr, nOptional, S(ERR_peek_error), nullptr},
      {C, "ERR_error_string_n", nullptr, nOptional, S(ERR_error_string_n), nullptr},
      {C, "ERR_put_error", nullptr, nOptional, S(ERR_put_error), nullptr},
      {C, "ERR_new", nullptr, nOptional, S(ERR_new), nullptr},
      {C, "ERR_set_debug", nullptr, nOptional, S(ERR_set_debug), nullptr},
      {C, "ERR_set_error", nullptr, nOptional, S(ERR_set_error), nullptr},
      {C, "BIO_read", nullptr, nOptional, S(BIO_read), nullptr},
      {C, "BIO_write", nullptr, nOptional, S(BIO_write), nullptr},
      {C, "BIO_test_flags", nullptr, nOptional, S(BIO_test_flags), nullptr},
      {C, "PEM_read_bio_X509", nullptr, nOptional, S(PEM_read_bio_X509), nullptr},
      {C, "PEM_read_bio_PrivateKey", nullptr, nOptional, S(PEM_read_bio_PrivateKey), nullptr},
      {C, "PEM_read_bio_DHparams", nullptr, nOptional, S(PEM_read_bio_DHparams), nullptr},
      {C, "X509_NAME_dup", nullptr, nOptional, S(X509_NAME_dup), nullptr},
      {C, "X509_NAME_hash_ex", nullptr, nOptional, S(X509_NAME_hash_ex), nullptr},
      {C, "X509_get_version", nullptr, nOptional, S(X509_get_version), nullptr},
      {C, "X509_get0_signature", nullptr, nOptional, S(X509_get0_signature), nullptr},
      {C, "X509_get_signature_nid", nullptr, nOptional, S(X509_get_signature_nid), nullptr},
      {C, "X509_get0_notBefore", nullptr, nOptional, S(X509_get0_notBefore), nullptr},
      {C, "X509_get0_notAfter", nullptr, nOptional, S(X509_get0_notAfter), nullptr},
      {C, "X509_print", nullptr, nOptional, S(X509_print), nullptr},
      {C, "ASN1_STRING_length", nullptr, nOptional, S(ASN1_STRING_length), nullptr},
      {C, "ASN1_STRING_type", nullptr, nOptional, S(ASN1_STRING_type), nullptr},
      {C, "ASN1_STRING_get0_data", nullptr, nOptional, S(ASN1_STRING_get0_data), nullptr},
      {C, "X509_LOOKUP_ctrl", nullptr, nOptional, S(X509_LOOKUP_ctrl), nullptr},
      {C, "X509_LOOKUP_meth_new", nullptr, nOptional, S(X509_LOOKUP_meth_new), nullptr},
      {C, "X509_LOOKUP_meth_set_ctrl", nullptr, nOptional, S(X509_LOOKUP_meth_set_ctrl), nullptr},
      {C, "X509_LOOKUP_meth_free", nullptr, nOptional, S(X509_LOOKUP_meth_free), nullptr},
      {C, "X509_LOOKUP_get_store", nullptr, nOptional, S(X509_LOOKUP_get_store), nullptr},
      {C, "X509_STORE_CTX_get_ex_data", nullptr, nOptional, S(X509_STORE_CTX_get_ex_data), nullptr},
      {C, "X509_VERIFY_PARAM_set1_host", nullptr, nOptional, S(X509_VERIFY_PARAM_set1_host), nullptr},
      {C, "X509_VERIFY_PARAM_set1_ip_asc", nullptr, nOptional, S(X509_VERIFY_PARAM_set1_ip_asc), nullptr},
      {C, "sk_pop", "OPENSSL_sk_pop", nOptional, S(OPENSSL_sk_pop), nullptr, true},
      {C, "sk_pop_free", "OPENSSL_sk_pop_free", nOptional, S(OPENSSL_sk_pop_free), nullptr, true},
      {C, "EVP_md4", nullptr, nOptional, S(EVP_md4), nullptr},
      {C, "EVP_sha224", nullptr, nOptional, S(EVP_sha224), nullptr},
      {C, "EVP_sha256", nullptr, nOptional, S(EVP_sha256), nullptr},
      {C, "EVP_sha384", nullptr, nOptional, S(EVP_sha384), nullptr},
      {C, "EVP_sha512", nullptr, nOptional, S(EVP_sha512), nullptr},
      {C, "EVP_MD_CTX_new", "EVP_MD_CTX_create", nOptional, S(EVP_MD_CTX_new), nullptr},
      {C, "EVP_MD_CTX_free", "EVP_MD_CTX_destroy", nOptional, S(EVP_MD_CTX_free), nullptr},
      {C, "EVP_MD_CTX_reset", nullptr, nOptional, S(EVP_MD_CTX_reset), nullptr},
      {C, "HMAC_CTX_new", nullptr, nOptional, S(HMAC_CTX_new), nullptr},
      {C, "HMAC_CTX_free", nullptr, nOptional, S(HMAC_CTX_free), nullptr},
      {C, "HMAC_CTX_reset", nullptr, nOptional, S(HMAC_CTX_reset), nullptr},
      {C, "FIPS_mode", nullptr, nOptional, S(FIPS_mode), nullptr},
      {C, "FIPS_mode_set", nullptr, nOptional, S(FIPS_mode_set), nullptr},
      {C, "EVP_default_properties_is_fips_enabled", nullptr, nOptional, S(EVP_default_properties_is_fips_enabled),
       nullptr},
      {C, "EVP_default_properties_enable_fips", nullptr, nOptional, S(EVP_default_properties_enable_fips), nullptr},
      {C, "ERR_remove_thread_state", nullptr, nOptional, S(ERR_remove_thread_state), nullptr},
      // Keys and signatures for the JWT signers; OpenSSL 1.1 has the sign update as a macro.
      {C, "PEM_read_bio_RSAPrivateKey", nullptr, nOptional, S(PEM_read_bio_RSAPrivateKey), nullptr},
      {C, "PEM_read_bio_RSAPublicKey", nullptr, nOptional, S(PEM_read_bio_RSAPublicKey), nullptr},
      {C, "RSA_free", nullptr, nOptional, S(RSA_free), nullptr},
      {C, "EVP_PKEY_set1_RSA", nullptr, nOptional, S(EVP_PKEY_set1_RSA), nullptr},
      {C, "EVP_PKEY_get1_EC_KEY", nullptr, nOptional, S(EVP_PKEY_get1_EC_KEY), nullptr},
      {C, "EVP_DigestSignInit", nullptr, nOptional, S(EVP_DigestSignInit), nullptr},
      {C, "EVP_DigestSignUpdate", "EVP_DigestUpdate", nOptional, S(EVP_DigestSignUpdate), nullptr},
      {C, "EVP_DigestSignFinal", nullptr, nOptional, S(EVP_DigestSignFinal), nullptr},
  };
}

#undef S
#undef SH

// Every slot of the table, for ClearOpenSSLEntryPoints.
std::vector<void**> AllSlots() {
  // Taken from the same table that BindOpenSSL uses, so a newly added row cannot be forgotten when
  // the slots are cleared.
  std::vector<void**> slots;
  for (const TEntry& e : Entries())
    if (e.Slot) slots.push_back(e.Slot);
  // BindOpenSSL resolves this pointer outside the table, so it has to be added by hand or it would
  // be left pointing into a closed library.
  slots.push_back(reinterpret_cast<void**>(&ossl::ERR_remove_state));
  return slots;
}

// Returns the first file that opens, or null if none does. The folder is put straight in front of
// the name, so it must end with a separator; with an empty folder dlopen gets a bare file name and
// searches the system's usual places.
void* LoadFile(const std::string& AFolder, const char* const* ANames, size_t ACount) {
  // RTLD_NOW resolves the library's own references at once, so a broken library fails here and the
  // next name is tried, instead of failing later in the middle of a call. RTLD_LOCAL keeps its
  // symbols from serving other libraries loaded later.
  for (size_t i = 0; i < ACount; ++i)
    if (void* h = dlopen((AFolder + ANames[i]).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  return nullptr;
}

// Tells whether a missing name fails the load. For example, SSL_get_version is n11: its absence is
// an error under oslAPI_1_1 and ignored under oslAPI_1_0. Optional names give false under both.
bool Required(TNeed ANeed, TwsOpenSSLAPI AAPI) {
  return ANeed == nBoth || (ANeed == n10 && AAPI == oslAPI_1_0) || (ANeed == n11 && AAPI == oslAPI_1_1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State access
// ---------------------------------------------------------------------------------------------

void SetOpenSSLAPIVersion(TwsOpenSSLAPI AValue) { GAPIOption.store(AValue); }

TwsOpenSSLAPI OpenSSLAPIVersion() {
  const int frozen = GFrozenAPI.load();
  return frozen == kNotFrozen ? static_cast<TwsOpenSSLAPI>(GAPIOption.load()) : static_cast<TwsOpenSSLAPI>(frozen);
}

// Zero means that no load has completed; otherwise the packed number, such as 0x30000000 for
// 3.0.0.
uint32_t OpenSSLRuntimeVersion() { return GRuntimeVersion.load(); }

// Holds the names or files that the latest BindOpenSSL could not find. If LoadOpenSSL returns
// false and this list is empty, the names were all found and the library's own initialisation
// failed.
TStringList& OpenSSLFailedLoads() {
  static TStringList list;
  return list;
}

// The acquire pairs with the release store in LoadOpenSSL: a thread that sees true here also sees
// the filled slots.
bool OpenSSLIsLoaded() { return GLoaded.load(std::memory_order_acquire); }
void* GetCryptoLibraryHandle() { return GCryptoHandle; }
void* GetSSLLibraryHandle() { return GSSLHandle; }

// This lock and the two below are function-local statics, so they are built on first use and can
// be taken from the constructors of static objects in other files. They are recursive, so a thread
// that already holds one can take it again.
std::recursive_mutex& InfoCallbackLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::recursive_mutex& PasswordCallbackLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::recursive_mutex& VerifyCallbackLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ---------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------

bool BindOpenSSL() {
  // Opens the libraries and fills the slots, but neither initialises OpenSSL nor sets GLoaded.
  // LoadOpenSSL does that afterwards, under the same lock.
  std::lock_guard<std::recursive_mutex> guard(LoadLock());
  TStringList& failed = OpenSSLFailedLoads();
  // Emptied first, because the result at the end is simply whether this list is still empty.
  // Leftovers from an earlier attempt would make a good load fail.
  failed.Clear();
  const std::string folder = GetOpenSSLLibraryFolder();
  // The pending option is read here, not OpenSSLAPIVersion, since it is frozen only once the load
  // has succeeded.
  const TwsOpenSSLAPI api = static_cast<TwsOpenSSLAPI>(GAPIOption.load());
  // A handle left by an earlier attempt is used again. If libcrypto opened but libssl did not, a
  // retry opens only libssl, and a changed folder does not affect the handle already held until
  // UnbindOpenSSL.
  if (!GCryptoHandle) {
    GCryptoHandle = LoadFile(folder, kCryptoFiles, std::size(kCryptoFiles));
    if (!GCryptoHandle) {
      // Three files were tried, but the message names the first one, with its folder.
      failed.Add(Format(RSOSSLFailedToLoad, {folder + kCryptoFiles[0]}));
      return false;
    }
  }
  if (!GSSLHandle) {
    GSSLHandle = LoadFile(folder, kSSLFiles, std::size(kSSLFiles));
    if (!GSSLHandle) {
      failed.Add(Format(RSOSSLFailedToLoad, {folder + kSSLFiles[0]}));
      // The crypto handle stays open on this path and the slots are not touched.
      return false;
    }
  }
  // Goes on after a missing name, so that one failed load lists all the gaps instead of the first
  // one.
  for (const TEntry& e : Entries()) {
    void* lib = e.Crypto ? GCryptoHandle : GSSLHandle;
    // For a row such as sk_num the 1.1 interface begins with OPENSSL_sk_num, and 1.0 begins with
    // sk_num and reaches the prefixed name as its second try. The name chosen here is also the one
    // reported if the lookup fails.
    const std::string first = e.Stack && api == oslAPI_1_1 ? std::string(e.Second) : std::string(e.Name);
    void* fn = dlsym(lib, first.c_str());
    if (!fn && e.Second) fn = dlsym(lib, e.Second);
    // A shim counts as found, so a row that has one cannot fail the load. It comes last, so a
    // library that still exports the real function keeps using it.
    if (!fn) fn = e.Shim;
    // Null is written too. That wipes a pointer from an earlier bind and lets callers test a slot
    // to learn whether an optional function exists.
    if (e.Slot) *e.Slot = fn;
    if (!fn && Required(e.Need, api)) failed.Add(first);
  }
  // One of the two thread-state calls is needed; the older one only without the newer.
  if (ossl::ERR_remove_thread_state) {
    // At most one of the two pointers is set, so code that ends a thread can test them and call
    // the one that is there.
    ossl::ERR_remove_state = nullptr;
  } else {
    ossl::ERR_remove_state = reinterpret_cast<ossl::ERR_remove_state_t>(dlsym(GCryptoHandle, "ERR_remove_state"));
    // Handled apart from the table because the need for this name depends on another name being
    // absent, which TNeed cannot express.
    if (!ossl::ERR_remove_state) failed.Add("ERR_remove_state");
  }
  return failed.Count() == 0;
}

// After this a call through any of these slots is a call through null, and the probes below report
// their protocols as unavailable.
void ClearOpenSSLEntryPoints() {
  for (void** slot : AllSlots()) *slot = nullptr;
}

// No thread may still be inside the library, and no SSL object may be used afterwards, because its
// code can be unmapped here. Works after a partial bind too, since each handle is tested on its
// own.
void UnbindOpenSSL() {
  std::lock_guard<std::recursive_mutex> guard(LoadLock());
  if (GSSLHandle) {
    // Has to run before dlclose: it frees the compression table that libssl allocated, and the
    // function itself lives in that library.
    if (ossl::SSL_COMP_free_compression_methods) ossl::SSL_COMP_free_compression_methods();
    // libssl is closed before libcrypto because it depends on it.
    dlclose(GSSLHandle);
    GSSLHandle = nullptr;
  }
  if (GCryptoHandle) {
    dlclose(GCryptoHandle);
    GCryptoHandle = nullptr;
  }
  // Done even if no handle was open, so no slot is left pointing at code that has been unmapped.
  ClearOpenSSLEntryPoints();
}

// Safe to call repeatedly: once loaded, it returns true without taking the lock. On failure
// GLoaded stays false and open handles are kept, so a later call binds again from where this one
// stopped.
bool LoadOpenSSL() {
  if (GLoaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> guard(LoadLock());
  // Tested again under the lock, because another thread may have finished the load while this one
  // waited. Without it the slots would be rewritten while that thread is already using them.
  if (GLoaded.load()) return true;
  if (!BindOpenSSL()) return false;
  const TwsOpenSSLAPI api = static_cast<TwsOpenSSLAPI>(GAPIOption.load());
  if (api == oslAPI_1_0) {
    // The 1.0 sequence; under OpenSSL 1.1 and 3 these are the shims' one-time initialisation.
    ShimAddAllCiphers();
    // Called as a shim, not through a slot; where OPENSSL_init_crypto is missing it has no effect.
    ShimAddAllDigests();
    // The slot holds the library's own function or, where that name is gone,
    // ShimSSLLoadErrorStrings. Either way the error texts are in place before SSL_library_init
    // runs.
    if (ossl::SSL_load_error_strings) ossl::SSL_load_error_strings();
    // With libssl.so.3 the slot holds ShimSSLLibraryInit, which passes on the 1 from
    // OPENSSL_init_ssl, and the load goes on. A 0 leaves here before the option is frozen or
    // GLoaded is set.
    if (!ossl::SSL_library_init || ossl::SSL_library_init() < 1) return false;
  } else {
    // Under the 1.1 interface one call covers both steps: it initialises the library and loads the
    // TLS and crypto error texts.
    InitSSL(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS);
  }
  // The library's shape: the version decides error packing and state calls, whatever the option.
  unsigned long version = 0;
  // This slot is filled whenever the library exports the name, whatever the option, so a 1.1 or 3
  // library is recognised under option 1.0 too. SSLeay serves the libraries before 1.1.
  if (ossl::OpenSSL_version_num) version = ossl::OpenSSL_version_num();
  else if (ossl::SSLeay) version = ossl::SSLeay();
  // OpenSSL's version number fits in 32 bits, so nothing is lost from the wider unsigned long.
  GRuntimeVersion.store(static_cast<uint32_t>(version));
  GFrozenAPI.store(api);
  // Must stay the last store. Threads that take the fast path at the top rely on it to see the
  // version, the frozen option and the slots; set earlier, they could run with a half-finished
  // load.
  GLoaded.store(true, std::memory_order_release);
  return true;
}

// The caller must make sure that OpenSSL is no longer in use. Afterwards the option can be
// changed, and a new LoadOpenSSL starts from the beginning.
void ReleaseOpenSSL() {
  std::lock_guard<std::recursive_mutex> guard(LoadLock());
  // Cleared before the slots go, so a thread that now calls LoadOpenSSL misses the fast path,
  // waits for the lock and then loads afresh.
  GLoaded.store(false, std::memory_order_release);
  UnbindOpenSSL();
  // From here on OpenSSLAPIVersion reports the pending option again.
  GFrozenAPI.store(kNotFrozen);
  GRuntimeVersion.store(0);
}

// ---------------------------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------------------------

bool IsSSLv2Available() { return ossl::SSLv2_method && ossl::SSLv2_server_method && ossl::SSLv2_client_method; }
// Like the other method probes, this looks at the slots, so it is false before a load and after a
// release. Many builds leave SSLv3 out, which is why these names are optional in the table.
bool IsSSLv3Available() { return ossl::SSLv3_method && ossl::SSLv3_server_method && ossl::SSLv3_client_method; }
bool IsTLSv1Available() { return ossl::TLSv1_method && ossl::TLSv1_server_method && ossl::TLSv1_client_method; }
// All three methods are required, so that a protocol counts as available for the general, the
// server and the client role together.
bool IsTLSv1_1Available() {
  return ossl::TLSv1_1_method && ossl::TLSv1_1_server_method && ossl::TLSv1_1_client_method;
}
bool IsTLSv1_2Available() {
  return ossl::TLSv1_2_method && ossl::TLSv1_2_server_method && ossl::TLSv1_2_client_method;
}
// OpenSSL has no method function specific to TLS 1.3; it is reached through the general
// TLS_method. There is no slot to test, so the answer follows the interface in force.
bool IsTLSv1_3Available() { return OpenSSLAPIVersion() == oslAPI_1_1; }
// Bound slots are not enough: under the 1.1 interface this is false even if all three functions
// were found.
bool IsOpenSSLDigestAvailable() {
  return ossl::EVP_DigestInit_ex && ossl::EVP_DigestUpdate && ossl::EVP_DigestFinal_ex &&
         OpenSSLAPIVersion() == oslAPI_1_0;
}

// ---------------------------------------------------------------------------------------------
// Macro stand-ins
// ---------------------------------------------------------------------------------------------

namespace {
// Goes by the library's number, not the API option, because the library decides how it packs its
// codes. Version 1.1.1 starts with 0x10101 and gives false, 3.0.0 is 0x30000000 and gives true.
// With nothing loaded the version is 0 and the older packing applies.
bool ThreeZeroPacking() { return GRuntimeVersion.load() >= 0x30000000u; }
}  // namespace

// Example for 1.x: 0x14094438 shifted right by 24 is 0x14, library 20. Example for 3.x: 0x0A000086
// shifted right by 23 is also 20. Using the wrong shift would name another library, which is why
// the version is asked first.
int ERR_GET_LIB(unsigned long e) {
  if (ThreeZeroPacking()) {
    // In version 3 the top bit marks an operating system error and the rest is the errno value,
    // with no library field. For 0x80000002 the shift below would give 0 instead of ERR_LIB_SYS.
    if (e & 0x80000000ul) return ERR_LIB_SYS;
    return static_cast<int>((e >> 23) & 0xFF);
  }
  return static_cast<int>((e >> 24) & 0xFF);
}

// Takes the low bits that belong to the reason. In 1.x that is 12 bits: 0x14094438 gives 0x438, or
// 1080, and the function code in the bits above is dropped. In 3.x it is 23 bits: 0x0A000086 gives
// 0x86, or 134.
int ERR_GET_REASON(unsigned long e) {
  if (ThreeZeroPacking()) {
    // Drops the marker bit and leaves the errno value, so 0x80000002 becomes 2.
    if (e & 0x80000000ul) return static_cast<int>(e & 0x7FFFFFFF);
    return static_cast<int>(e & 0x7FFFFF);
  }
  return static_cast<int>(e & 0xFFF);
}

std::string OpenSSLErrorText(unsigned long e) {
  // Keeps error reporting working while the library, and with it the text function, is not
  // available: the caller then gets the bare code in hexadecimal.
  if (!ossl::ERR_error_string_n) return Format("error:%.8X", {static_cast<int64_t>(e)});
  char buffer[161] = {};
  // The size is passed on, so a longer text is cut to fit and still ends with a zero byte.
  ossl::ERR_error_string_n(e, buffer, sizeof(buffer));
  return buffer;
}

// Adds an error to the calling thread's OpenSSL queue. If the library offers neither way of doing
// so, the call has no effect.
void PutOpenSSLError(int ALib, int AFunc, int AReason) {
  // OpenSSL 3 has ERR_put_error only as a macro, so this slot is null there and the three-call
  // form below is used.
  if (ossl::ERR_put_error) {
    ossl::ERR_put_error(ALib, AFunc, AReason, nullptr, 0);
  } else if (ossl::ERR_new && ossl::ERR_set_debug && ossl::ERR_set_error) {
    // OpenSSL 3 records no function code.
    ossl::ERR_new();
    // The order is fixed: ERR_new opens a fresh record, and this call and the next fill it in.
    // Without ERR_new they would change the record that is already on top of the queue.
    ossl::ERR_set_debug(nullptr, 0, nullptr);
    ossl::ERR_set_error(ALib, AReason, nullptr);
  }
}

// OpenSSL defines this call and those below as macros, so there is no symbol for dlsym to find and
// they are rebuilt over the control functions. The pointers are used without a test, so a load
// must come first. Mode bits are added to those already set, and the result is the new mask.
long SSL_CTX_set_mode(SSL_CTX* ctx, long op) { return ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, op, nullptr); }
// Returns 1 on success and 0 if the version is refused. Version 0 means the lowest one the library
// supports, and for the maximum below it means the highest.
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, int version) {
  return ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr);
}
long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, int version) {
  return ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr);
}
// The context keeps its own copy of the parameters, so the caller still owns dh and has to free
// it.
long SSL_CTX_set_tmp_dh(SSL_CTX* ctx, DH* dh) { return ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_DH, 0, dh); }
// Matters for 1.0.2; from 1.1.0 on the library chooses the curve by itself and this setting has no
// effect.
long SSL_CTX_set_ecdh_auto(SSL_CTX* ctx, int onoff) {
  return ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_ECDH_AUTO, onoff, nullptr);
}
// The 0 hands over the caller's reference, so x509 must not be freed after a success; after a
// failure it still belongs to the caller. This control adds to the chain of the context's current
// certificate, so that certificate should be set first.
long SSL_CTX_add_extra_chain_cert(SSL_CTX* ctx, X509* x509) {
  return ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, x509);
}
// Replaces the chain of the current certificate with none, which frees the certificates that
// SSL_CTX_add_extra_chain_cert put there. It pairs with that function, as both work on the same
// chain.
long SSL_CTX_clear_extra_chain_certs(SSL_CTX* ctx) { return ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN, 0, nullptr); }

// Sets the server name sent in the ClientHello, so it has to be called before the handshake
// starts. The library refuses a name longer than 255 characters and returns 0.
long SSL_set_tlsext_host_name(SSL* s, const std::string& name) {
  return ossl::SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(name.c_str()));
}

// OpenSSL keeps index 0 of the extra data for the application, so no index has to be registered.
// The pointer is stored as it is, and the caller keeps the object alive for as long as the SSL
// refers to it.
int SSL_set_app_data(SSL* s, void* arg) { return ossl::SSL_set_ex_data(s, 0, arg); }
void* SSL_get_app_data(const SSL* s) { return ossl::SSL_get_ex_data(s, 0); }
// Points pp into the BIO's own buffer and returns the length. The data is not zero-terminated,
// must not be freed, and stays valid only until the BIO is written, read or freed.
long BIO_get_mem_data(BIO* b, char** pp) { return ossl::BIO_ctrl(b, BIO_CTRL_INFO, 0, pp); }
// Counts the bytes waiting to be read, without taking them out.
size_t BIO_pending(BIO* b) { return static_cast<size_t>(ossl::BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr)); }
// Ask this straight after a read or write that returned 0 or less: true means try again later,
// false means the end of the data or a real error.
bool BIO_should_retry(BIO* b) { return ossl::BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY) != 0; }
// Chooses what a read from an empty memory BIO returns. With 0 it looks like the end of the data;
// a non-zero value such as -1 also sets the retry flag, meaning that more may follow.
void BIO_set_mem_eof_return(BIO* b, int v) { ossl::BIO_ctrl(b, BIO_C_SET_BUF_MEM_EOF_RETURN, v, nullptr); }

bool SSLHandshakeDone(const SSL* s) {
  // Tried first because the library then judges its own state. Before 1.1 this name was a macro
  // over SSL_state, so the slot is null there and the last line decides.
  if (ossl::SSL_is_init_finished) return ossl::SSL_is_init_finished(s) != 0;
  // The two state calls number their states differently, so each must be compared with its own
  // constant, TLS_ST_OK here and SSL_ST_OK below.
  if (ossl::SSL_get_state) return ossl::SSL_get_state(s) == TLS_ST_OK;
  // If none of the three functions was bound, the handshake is reported as not done.
  return ossl::SSL_state && ossl::SSL_state(s) == SSL_ST_OK;
}

// ---------------------------------------------------------------------------------------------
// Error texts
// ---------------------------------------------------------------------------------------------

uint32_t TakeQueuedError() { return ossl::ERR_get_error ? static_cast<uint32_t>(ossl::ERR_get_error()) : 0; }

// Puts the caller's message on a line of its own above the library's text. With an empty message
// the library's text stands alone, with no blank line before it.
std::string CryptoErrorText(uint32_t AErrCode, const std::string& AMsg) {
  std::string text = OpenSSLErrorText(AErrCode);
  return AMsg.empty() ? text : AMsg + "\r\n" + text;
}

// The code is handed in, so the caller must have taken it from the queue already, for instance
// with TakeQueuedError; nothing is read from OpenSSL's queue here.
void RaiseUnderlyingCryptoError(uint32_t AErrCode, const std::string& AMsg) {
  RaiseCryptoErrorCode<EIdOSSLUnderlyingCryptoError>(AErrCode, AMsg);
}

// The usage count is raised before GStackInstance is touched, so the call does not depend on the
// thread already holding a stack.
void RaiseLastSocketErrorOfThread() {
  TIdStack::IncUsage();
  struct TRelease {
    // A destructor does the release because the next statement is expected to leave by throwing,
    // and a plain call after it would be skipped and the count would stay too high.
    ~TRelease() { TIdStack::DecUsage(); }
  } release;
  GStackInstance->RaiseLastSocketError();
}

// ---------------------------------------------------------------------------------------------
// Unit initialisation: the loader behind EnsureOpenSSLLoaded and the digest provider
// ---------------------------------------------------------------------------------------------

namespace {
// Its constructor runs while static objects are being built. It hands over LoadOpenSSL as a
// function pointer and does not call it, so the API option can still be set before the first load.
struct TRegisterOpenSSL {
  TRegisterOpenSSL() {
    SetOpenSSLLoader(&LoadOpenSSL);
    SetDigestProvider(&OpenSSLDigestProvider());
  }
} gRegisterOpenSSL;
}  // namespace

}  // namespace vrn
