// The run-time binding of OpenSSL: the library is loaded on first use with dlopen and every
// entry point the system calls is looked up by name into the process-wide table below. Nothing
// here includes OpenSSL's headers: the types are opaque declarations of our own, the constants
// are the values of the library's documented interface, and the function types follow its
// documented signatures.
//
// Both interface options load the installed OpenSSL 3 (then a 1.1 library): names that OpenSSL
// 3 renamed or turned into macros are bound through an alias table, and the 1.0 interface's
// initialisation and locking calls through small shims of our own. What depends on the shape of
// the loaded library (error-code packing, state calls, the verify callback's index) follows the
// library; what is policy (version probes, minimum and maximum, digest availability) follows the
// interface option, which is frozen at the first successful load.
//
// Threads: LoadOpenSSL and ReleaseOpenSSL serialise on one process-wide lock; the table is
// written only while that lock is held and no session exists, and read without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/ws_types.h"
#include "rtl/strings.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Library types and constants
// ---------------------------------------------------------------------------------------------

namespace ossl {

struct SSL_CTX;
struct SSL;
struct SSL_METHOD;
struct SSL_CIPHER;
struct SSL_SESSION;
struct BIO;
struct BIO_METHOD;
struct X509;
struct X509_NAME;
struct X509_STORE;
struct X509_STORE_CTX;
struct X509_LOOKUP;
struct X509_LOOKUP_METHOD;
struct X509_CRL;
struct X509_VERIFY_PARAM;
struct X509_ALGOR;
struct EVP_PKEY;
struct EVP_MD;
struct EVP_MD_CTX;
struct EVP_CIPHER;
struct EVP_CIPHER_CTX;
struct HMAC_CTX;
struct ENGINE;
struct OSSL_LIB_CTX;
struct PKCS12;
struct DH;
struct ASN1_STRING;
struct OPENSSL_STACK;
struct RSA;
struct EC_KEY;
struct EVP_PKEY_CTX;
using ASN1_INTEGER = ASN1_STRING;
using ASN1_TIME = ASN1_STRING;
using ASN1_BIT_STRING = ASN1_STRING;
// A DES key and its schedule, sized as the library lays them out (16 rounds of two 32-bit
// words); the NTLM responses need nothing else of DES.
using DES_cblock = unsigned char[8];
struct DES_key_schedule {
  uint32_t ks[32];
};
// The public head of the library's PEM info record: the certificate and CRL of one entry.
struct X509_INFO {
  X509* x509;
  X509_CRL* crl;
};

using pem_password_cb = int (*)(char* buf, int size, int rwflag, void* userdata);
using SSL_verify_cb = int (*)(int preverify_ok, X509_STORE_CTX* ctx);
using SSL_info_cb = void (*)(const SSL* ssl, int where, int ret);
using SSL_alpn_select_cb = int (*)(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                                   unsigned int inlen, void* arg);
using X509_LOOKUP_ctrl_fn = int (*)(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char** ret);
using OPENSSL_sk_compfunc = int (*)(const void*, const void*);
using OPENSSL_sk_freefunc = void (*)(void*);

// SSL_get_error classes.
constexpr int SSL_ERROR_NONE = 0;
constexpr int SSL_ERROR_SSL = 1;
constexpr int SSL_ERROR_WANT_READ = 2;
constexpr int SSL_ERROR_WANT_WRITE = 3;
constexpr int SSL_ERROR_SYSCALL = 5;
constexpr int SSL_ERROR_ZERO_RETURN = 6;
constexpr int SSL_ERROR_WANT_CONNECT = 7;
constexpr int SSL_ERROR_WANT_ACCEPT = 8;

// Options and modes.
constexpr uint64_t SSL_OP_IGNORE_UNEXPECTED_EOF = 0x80;
constexpr uint64_t SSL_OP_NO_SSLv2 = 0x01000000;
constexpr uint64_t SSL_OP_NO_SSLv3 = 0x02000000;
constexpr uint64_t SSL_OP_NO_TLSv1 = 0x04000000;
constexpr uint64_t SSL_OP_NO_TLSv1_2 = 0x08000000;
constexpr uint64_t SSL_OP_NO_TLSv1_1 = 0x10000000;
constexpr uint64_t SSL_OP_NO_TLSv1_3 = 0x20000000;
constexpr long SSL_MODE_AUTO_RETRY = 4;
constexpr int SSL_VERIFY_PEER = 1;
constexpr int SSL_VERIFY_FAIL_IF_NO_PEER_CERT = 2;
constexpr int SSL_VERIFY_CLIENT_ONCE = 4;
constexpr int SSL_TLSEXT_ERR_OK = 0;
constexpr int SSL_TLSEXT_ERR_NOACK = 3;
constexpr int TLS_ST_OK = 1;
constexpr int SSL_ST_OK = 3;

// Control codes.
constexpr int SSL_CTRL_SET_TMP_DH = 3;
constexpr int SSL_CTRL_OPTIONS = 32;
constexpr int SSL_CTRL_MODE = 33;
constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr int SSL_CTRL_CLEAR_OPTIONS = 77;
constexpr int SSL_CTRL_CHAIN = 88;
constexpr int SSL_CTRL_CHAIN_CERT = 89;
constexpr int SSL_CTRL_SET_ECDH_AUTO = 94;
constexpr int SSL_CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr int SSL_CTRL_SET_MAX_PROTO_VERSION = 124;
constexpr int TLSEXT_NAMETYPE_host_name = 0;
constexpr int BIO_CTRL_INFO = 3;
constexpr int BIO_CTRL_PENDING = 10;
constexpr int BIO_C_SET_BUF_MEM_EOF_RETURN = 130;
constexpr int BIO_FLAGS_SHOULD_RETRY = 8;
constexpr int X509_L_FILE_LOAD = 1;
constexpr int X509_FILETYPE_PEM = 1;
constexpr int X509_FILETYPE_ASN1 = 2;
constexpr int X509_FILETYPE_DEFAULT = 3;
constexpr int V_ASN1_UTCTIME = 23;
constexpr int V_ASN1_GENERALIZEDTIME = 24;

// Info callback positions.
constexpr int SSL_CB_LOOP = 0x01;
constexpr int SSL_CB_EXIT = 0x02;
constexpr int SSL_CB_READ = 0x04;
constexpr int SSL_CB_WRITE = 0x08;
constexpr int SSL_CB_ALERT = 0x4000;
constexpr int SSL_CB_HANDSHAKE_START = 0x10;
constexpr int SSL_CB_HANDSHAKE_DONE = 0x20;
constexpr int SSL_ST_CONNECT = 0x1000;
constexpr int SSL_ST_ACCEPT = 0x2000;

// Error libraries and reasons the loaders put on the queue.
constexpr int ERR_LIB_SYS = 2;
constexpr int ERR_LIB_PEM = 9;
constexpr int ERR_LIB_X509 = 11;
constexpr int ERR_LIB_SSL = 20;
constexpr int PEM_R_NO_START_LINE = 108;

// Initialisation flags of OPENSSL_init_crypto / OPENSSL_init_ssl.
constexpr uint64_t OPENSSL_INIT_LOAD_CRYPTO_STRINGS = 0x00000002;
constexpr uint64_t OPENSSL_INIT_ADD_ALL_CIPHERS = 0x00000004;
constexpr uint64_t OPENSSL_INIT_ADD_ALL_DIGESTS = 0x00000008;
constexpr uint64_t OPENSSL_INIT_LOAD_SSL_STRINGS = 0x00200000;
constexpr uint64_t OPENSSL_INIT_NO_ATEXIT = 0x00080000;

// ---------------------------------------------------------------------------------------------
// The entry-point table: one slot per function the system calls, nil until bound.
// ---------------------------------------------------------------------------------------------

#define VRN_OSSL_API(ret, name, params) \
  using name##_t = ret(*) params;       \
  inline name##_t name = nullptr;

// TLS library.
VRN_OSSL_API(int, OPENSSL_init_ssl, (uint64_t opts, const void* settings))
VRN_OSSL_API(int, SSL_library_init, ())
VRN_OSSL_API(void, SSL_load_error_strings, ())
VRN_OSSL_API(const SSL_METHOD*, TLS_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLS_client_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLS_server_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv2_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv2_server_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv2_client_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv3_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv3_server_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv3_client_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv23_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv23_server_method, ())
VRN_OSSL_API(const SSL_METHOD*, SSLv23_client_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_server_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_client_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_1_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_1_server_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_1_client_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_2_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_2_server_method, ())
VRN_OSSL_API(const SSL_METHOD*, TLSv1_2_client_method, ())
VRN_OSSL_API(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method))
VRN_OSSL_API(void, SSL_CTX_free, (SSL_CTX * ctx))
VRN_OSSL_API(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op))
VRN_OSSL_API(uint64_t, SSL_CTX_clear_options, (SSL_CTX * ctx, uint64_t op))
VRN_OSSL_API(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg))
VRN_OSSL_API(int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str))
VRN_OSSL_API(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX * ctx, pem_password_cb cb))
VRN_OSSL_API(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u))
VRN_OSSL_API(pem_password_cb, SSL_CTX_get_default_passwd_cb, (SSL_CTX * ctx))
VRN_OSSL_API(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx))
VRN_OSSL_API(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx))
VRN_OSSL_API(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx))
VRN_OSSL_API(void, SSL_CTX_set_info_callback, (SSL_CTX * ctx, SSL_info_cb cb))
VRN_OSSL_API(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb))
VRN_OSSL_API(void, SSL_CTX_set_verify_depth, (SSL_CTX * ctx, int depth))
VRN_OSSL_API(int, SSL_CTX_set_session_id_context, (SSL_CTX * ctx, const unsigned char* sid_ctx, unsigned int len))
VRN_OSSL_API(void, SSL_CTX_set_client_CA_list, (SSL_CTX * ctx, OPENSSL_STACK* list))
VRN_OSSL_API(int, SSL_CTX_set_alpn_protos, (SSL_CTX * ctx, const unsigned char* protos, unsigned int len))
VRN_OSSL_API(void, SSL_CTX_set_alpn_select_cb, (SSL_CTX * ctx, SSL_alpn_select_cb cb, void* arg))
VRN_OSSL_API(int, SSL_CTX_use_certificate, (SSL_CTX * ctx, X509* x))
VRN_OSSL_API(int, SSL_CTX_use_PrivateKey, (SSL_CTX * ctx, EVP_PKEY* pkey))
VRN_OSSL_API(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx))
VRN_OSSL_API(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file))
VRN_OSSL_API(SSL*, SSL_new, (SSL_CTX * ctx))
VRN_OSSL_API(void, SSL_free, (SSL * ssl))
VRN_OSSL_API(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data))
VRN_OSSL_API(void*, SSL_get_ex_data, (const SSL* ssl, int idx))
VRN_OSSL_API(void, SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio))
VRN_OSSL_API(int, SSL_connect, (SSL * ssl))
VRN_OSSL_API(int, SSL_accept, (SSL * ssl))
VRN_OSSL_API(int, SSL_read, (SSL * ssl, void* buf, int num))
VRN_OSSL_API(int, SSL_peek, (SSL * ssl, void* buf, int num))
VRN_OSSL_API(int, SSL_write, (SSL * ssl, const void* buf, int num))
VRN_OSSL_API(int, SSL_pending, (const SSL* ssl))
VRN_OSSL_API(int, SSL_get_error, (const SSL* ssl, int ret))
VRN_OSSL_API(int, SSL_shutdown, (SSL * ssl))
VRN_OSSL_API(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg))
VRN_OSSL_API(X509*, SSL_get_peer_certificate, (const SSL* ssl))
VRN_OSSL_API(const SSL_CIPHER*, SSL_get_current_cipher, (const SSL* ssl))
VRN_OSSL_API(const char*, SSL_CIPHER_get_name, (const SSL_CIPHER* c))
VRN_OSSL_API(const char*, SSL_CIPHER_get_version, (const SSL_CIPHER* c))
VRN_OSSL_API(int, SSL_CIPHER_get_bits, (const SSL_CIPHER* c, int* alg_bits))
VRN_OSSL_API(char*, SSL_CIPHER_description, (const SSL_CIPHER* c, char* buf, int size))
VRN_OSSL_API(const char*, SSL_get_version, (const SSL* ssl))
VRN_OSSL_API(void, SSL_get0_alpn_selected, (const SSL* ssl, const unsigned char** data, unsigned int* len))
VRN_OSSL_API(SSL_SESSION*, SSL_get_session, (const SSL* ssl))
VRN_OSSL_API(const unsigned char*, SSL_SESSION_get_id, (const SSL_SESSION* s, unsigned int* len))
VRN_OSSL_API(int, SSL_copy_session_id, (SSL * to, const SSL* from))
VRN_OSSL_API(int, SSL_get_ex_data_X509_STORE_CTX_idx, ())
VRN_OSSL_API(const char*, SSL_state_string_long, (const SSL* ssl))
VRN_OSSL_API(const char*, SSL_alert_type_string_long, (int value))
VRN_OSSL_API(const char*, SSL_alert_desc_string_long, (int value))
VRN_OSSL_API(int, SSL_get_state, (const SSL* ssl))
VRN_OSSL_API(int, SSL_state, (const SSL* ssl))
VRN_OSSL_API(int, SSL_is_init_finished, (const SSL* ssl))
VRN_OSSL_API(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl))
VRN_OSSL_API(void, SSL_COMP_free_compression_methods, ())

// Crypto library.
VRN_OSSL_API(int, OPENSSL_init_crypto, (uint64_t opts, const void* settings))
VRN_OSSL_API(unsigned long, OpenSSL_version_num, ())
VRN_OSSL_API(const char*, OpenSSL_version, (int type))
VRN_OSSL_API(unsigned long, SSLeay, ())
VRN_OSSL_API(unsigned long, ERR_get_error, ())
VRN_OSSL_API(unsigned long, ERR_peek_error, ())
VRN_OSSL_API(unsigned long, ERR_peek_last_error, ())
VRN_OSSL_API(void, ERR_clear_error, ())
VRN_OSSL_API(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len))
VRN_OSSL_API(void, ERR_put_error, (int lib, int func, int reason, const char* file, int line))
VRN_OSSL_API(void, ERR_new, ())
VRN_OSSL_API(void, ERR_set_debug, (const char* file, int line, const char* func))
VRN_OSSL_API(void, ERR_set_error, (int lib, int reason, const char* fmt, ...))
VRN_OSSL_API(void, ERR_remove_thread_state, (void*))
VRN_OSSL_API(void, ERR_remove_state, (unsigned long pid))
VRN_OSSL_API(BIO*, BIO_new, (const BIO_METHOD* type))
VRN_OSSL_API(const BIO_METHOD*, BIO_s_mem, ())
VRN_OSSL_API(BIO*, BIO_new_mem_buf, (const void* buf, int len))
VRN_OSSL_API(int, BIO_free, (BIO * a))
VRN_OSSL_API(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg))
VRN_OSSL_API(int, BIO_read, (BIO * b, void* data, int dlen))
VRN_OSSL_API(int, BIO_write, (BIO * b, const void* data, int dlen))
VRN_OSSL_API(int, BIO_test_flags, (const BIO* b, int flags))
VRN_OSSL_API(X509*, PEM_read_bio_X509, (BIO * bp, X509** x, pem_password_cb cb, void* u))
VRN_OSSL_API(X509*, PEM_read_bio_X509_AUX, (BIO * bp, X509** x, pem_password_cb cb, void* u))
VRN_OSSL_API(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * bp, EVP_PKEY** x, pem_password_cb cb, void* u))
VRN_OSSL_API(DH*, PEM_read_bio_DHparams, (BIO * bp, DH** x, pem_password_cb cb, void* u))
VRN_OSSL_API(OPENSSL_STACK*, PEM_X509_INFO_read_bio, (BIO * bp, OPENSSL_STACK* sk, pem_password_cb cb, void* u))
VRN_OSSL_API(X509*, d2i_X509_bio, (BIO * bp, X509** x))
VRN_OSSL_API(EVP_PKEY*, d2i_PrivateKey_bio, (BIO * bp, EVP_PKEY** a))
VRN_OSSL_API(PKCS12*, d2i_PKCS12_bio, (BIO * bp, PKCS12** p12))
VRN_OSSL_API(int, PKCS12_parse, (PKCS12 * p12, const char* pass, EVP_PKEY** pkey, X509** cert, OPENSSL_STACK** ca))
VRN_OSSL_API(void, PKCS12_free, (PKCS12 * a))
VRN_OSSL_API(void, DH_free, (DH * dh))
VRN_OSSL_API(void, EVP_PKEY_free, (EVP_PKEY * pkey))
VRN_OSSL_API(void, X509_free, (X509 * a))
VRN_OSSL_API(X509_NAME*, X509_get_subject_name, (const X509* a))
VRN_OSSL_API(X509_NAME*, X509_get_issuer_name, (const X509* a))
VRN_OSSL_API(X509_NAME*, X509_NAME_dup, (const X509_NAME* a))
VRN_OSSL_API(void, X509_NAME_free, (X509_NAME * a))
VRN_OSSL_API(int, X509_NAME_cmp, (const X509_NAME* a, const X509_NAME* b))
VRN_OSSL_API(char*, X509_NAME_oneline, (const X509_NAME* a, char* buf, int size))
VRN_OSSL_API(unsigned long, X509_NAME_hash, (const X509_NAME* x))
VRN_OSSL_API(unsigned long, X509_NAME_hash_ex, (const X509_NAME* x, void* libctx, const char* propq, int* ok))
VRN_OSSL_API(int, X509_digest, (const X509* data, const EVP_MD* type, unsigned char* md, unsigned int* len))
VRN_OSSL_API(ASN1_INTEGER*, X509_get_serialNumber, (X509 * x))
VRN_OSSL_API(long, X509_get_version, (const X509* x))
VRN_OSSL_API(void, X509_get0_signature, (const ASN1_BIT_STRING** psig, const X509_ALGOR** palg, const X509* x))
VRN_OSSL_API(int, X509_get_signature_nid, (const X509* x))
VRN_OSSL_API(const ASN1_TIME*, X509_get0_notBefore, (const X509* x))
VRN_OSSL_API(const ASN1_TIME*, X509_get0_notAfter, (const X509* x))
VRN_OSSL_API(int, X509_print, (BIO * bp, X509* x))
VRN_OSSL_API(int, ASN1_STRING_length, (const ASN1_STRING* x))
VRN_OSSL_API(int, ASN1_STRING_type, (const ASN1_STRING* x))
VRN_OSSL_API(const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING* x))
VRN_OSSL_API(const char*, OBJ_nid2ln, (int n))
VRN_OSSL_API(int, X509_STORE_add_cert, (X509_STORE * ctx, X509* x))
VRN_OSSL_API(int, X509_STORE_add_crl, (X509_STORE * ctx, X509_CRL* x))
VRN_OSSL_API(int, X509_STORE_load_locations, (X509_STORE * ctx, const char* file, const char* dir))
VRN_OSSL_API(X509_LOOKUP*, X509_STORE_add_lookup, (X509_STORE * v, X509_LOOKUP_METHOD* m))
VRN_OSSL_API(int, X509_LOOKUP_ctrl, (X509_LOOKUP * ctx, int cmd, const char* argc, long argl, char** ret))
VRN_OSSL_API(X509_LOOKUP_METHOD*, X509_LOOKUP_meth_new, (const char* name))
VRN_OSSL_API(int, X509_LOOKUP_meth_set_ctrl, (X509_LOOKUP_METHOD * method, X509_LOOKUP_ctrl_fn ctrl_fn))
VRN_OSSL_API(void, X509_LOOKUP_meth_free, (X509_LOOKUP_METHOD * method))
VRN_OSSL_API(X509_STORE*, X509_LOOKUP_get_store, (const X509_LOOKUP* ctx))
VRN_OSSL_API(int, X509_STORE_CTX_get_error, (const X509_STORE_CTX* ctx))
VRN_OSSL_API(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx))
VRN_OSSL_API(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx))
VRN_OSSL_API(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx))
VRN_OSSL_API(void, X509_INFO_free, (X509_INFO * a))
VRN_OSSL_API(const char*, X509_get_default_cert_file, ())
VRN_OSSL_API(const char*, X509_get_default_cert_file_env, ())
VRN_OSSL_API(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * param, const char* name, size_t namelen))
VRN_OSSL_API(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc))
VRN_OSSL_API(int, OPENSSL_sk_num, (const OPENSSL_STACK* st))
VRN_OSSL_API(void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i))
VRN_OSSL_API(OPENSSL_STACK*, OPENSSL_sk_new, (OPENSSL_sk_compfunc cmp))
VRN_OSSL_API(OPENSSL_STACK*, OPENSSL_sk_new_null, ())
VRN_OSSL_API(void, OPENSSL_sk_free, (OPENSSL_STACK * st))
VRN_OSSL_API(int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void* data))
VRN_OSSL_API(int, OPENSSL_sk_find, (OPENSSL_STACK * st, const void* data))
VRN_OSSL_API(void*, OPENSSL_sk_pop, (OPENSSL_STACK * st))
VRN_OSSL_API(void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, OPENSSL_sk_freefunc func))
VRN_OSSL_API(void, DES_set_odd_parity, (DES_cblock * key))
VRN_OSSL_API(int, DES_set_key, (const DES_cblock* key, DES_key_schedule* schedule))
VRN_OSSL_API(void, DES_ecb_encrypt, (const DES_cblock* input, DES_cblock* output, DES_key_schedule* ks, int enc))
VRN_OSSL_API(const EVP_MD*, EVP_md4, ())
VRN_OSSL_API(const EVP_MD*, EVP_md5, ())
VRN_OSSL_API(const EVP_MD*, EVP_sha1, ())
VRN_OSSL_API(const EVP_MD*, EVP_sha224, ())
VRN_OSSL_API(const EVP_MD*, EVP_sha256, ())
VRN_OSSL_API(const EVP_MD*, EVP_sha384, ())
VRN_OSSL_API(const EVP_MD*, EVP_sha512, ())
VRN_OSSL_API(EVP_MD_CTX*, EVP_MD_CTX_new, ())
VRN_OSSL_API(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx))
VRN_OSSL_API(int, EVP_MD_CTX_reset, (EVP_MD_CTX * ctx))
VRN_OSSL_API(int, EVP_MD_CTX_init, (EVP_MD_CTX * ctx))
VRN_OSSL_API(int, EVP_MD_CTX_cleanup, (EVP_MD_CTX * ctx))
VRN_OSSL_API(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl))
VRN_OSSL_API(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt))
VRN_OSSL_API(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s))
VRN_OSSL_API(HMAC_CTX*, HMAC_CTX_new, ())
VRN_OSSL_API(void, HMAC_CTX_free, (HMAC_CTX * ctx))
VRN_OSSL_API(int, HMAC_CTX_reset, (HMAC_CTX * ctx))
VRN_OSSL_API(int, HMAC_CTX_init, (HMAC_CTX * ctx))
VRN_OSSL_API(int, HMAC_CTX_cleanup, (HMAC_CTX * ctx))
VRN_OSSL_API(int, HMAC_Init_ex, (HMAC_CTX * ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl))
VRN_OSSL_API(int, HMAC_Update, (HMAC_CTX * ctx, const unsigned char* data, size_t len))
VRN_OSSL_API(int, HMAC_Final, (HMAC_CTX * ctx, unsigned char* md, unsigned int* len))
// FIPS mode: a switch of its own before OpenSSL 3; from 3 on, FIPS as the default properties of
// a library context (nullptr: the default context).
VRN_OSSL_API(int, FIPS_mode, ())
VRN_OSSL_API(int, FIPS_mode_set, (int r))
VRN_OSSL_API(int, EVP_default_properties_is_fips_enabled, (OSSL_LIB_CTX * libctx))
VRN_OSSL_API(int, EVP_default_properties_enable_fips, (OSSL_LIB_CTX * libctx, int enable))
VRN_OSSL_API(const EVP_CIPHER*, EVP_CIPHER_CTX_get0_cipher, (const EVP_CIPHER_CTX* ctx))
VRN_OSSL_API(unsigned long, EVP_CIPHER_get_flags, (const EVP_CIPHER* cipher))
VRN_OSSL_API(void, CRYPTO_free, (void* ptr, const char* file, int line))
// Keys and signatures (the JWT signers).
VRN_OSSL_API(void*, CRYPTO_malloc, (size_t num, const char* file, int line))
VRN_OSSL_API(RSA*, PEM_read_bio_RSAPrivateKey, (BIO * bp, RSA** x, pem_password_cb cb, void* u))
VRN_OSSL_API(RSA*, PEM_read_bio_RSAPublicKey, (BIO * bp, RSA** x, pem_password_cb cb, void* u))
VRN_OSSL_API(void, RSA_free, (RSA * r))
VRN_OSSL_API(EVP_PKEY*, EVP_PKEY_new, ())
VRN_OSSL_API(int, EVP_PKEY_set1_RSA, (EVP_PKEY * pkey, RSA* key))
VRN_OSSL_API(EC_KEY*, EVP_PKEY_get1_EC_KEY, (EVP_PKEY * pkey))
VRN_OSSL_API(int, EVP_DigestSignInit,
             (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey))
VRN_OSSL_API(int, EVP_DigestSignUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt))
VRN_OSSL_API(int, EVP_DigestSignFinal, (EVP_MD_CTX * ctx, unsigned char* sigret, size_t* siglen))

#undef VRN_OSSL_API

}  // namespace ossl

// ---------------------------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------------------------

// The interface option, written by whoever is about to create an OpenSSL handler (the last
// writer wins until the first successful load).
void SetOpenSSLAPIVersion(TwsOpenSSLAPI AValue);
// The interface in effect: the option frozen at the first successful load, the current option
// before that. Every policy decision (version probes, minimum and maximum, digest hooks) reads it.
TwsOpenSSLAPI OpenSSLAPIVersion();
// OpenSSL_version_num of the loaded library (0 while not loaded).
uint32_t OpenSSLRuntimeVersion();
// What went wrong in the last binding attempt: "Failed to load %s." lines and the names of
// missing required entry points, in lookup order.
TStringList& OpenSSLFailedLoads();
bool OpenSSLIsLoaded();
// The loaded libraries (nil while not loaded), for callers that bind further names.
void* GetCryptoLibraryHandle();
void* GetSSLLibraryHandle();

// Loads both files and binds the table (Part of LoadOpenSSL); false with the failure list filled.
bool BindOpenSSL();
// Frees both files and clears the table.
void UnbindOpenSSL();
void ClearOpenSSLEntryPoints();
// Loads, binds and initialises once per process; the installed loader of EnsureOpenSSLLoaded
// (transport/core/tls_provider_hooks.h). A failure leaves the process unloaded and the next call tries
// again.
bool LoadOpenSSL();
// Undoes LoadOpenSSL (the libraries may stay mapped: OpenSSL 3 pins itself).
void ReleaseOpenSSL();

// The three locks the OpenSSL callbacks run under (re-entrant, as handlers may call back in).
std::recursive_mutex& InfoCallbackLock();
std::recursive_mutex& PasswordCallbackLock();
std::recursive_mutex& VerifyCallbackLock();

// Availability probes.
bool IsSSLv2Available();
bool IsSSLv3Available();
bool IsTLSv1Available();
bool IsTLSv1_1Available();
bool IsTLSv1_2Available();
bool IsTLSv1_3Available();
bool IsOpenSSLDigestAvailable();

// ---------------------------------------------------------------------------------------------
// Stand-ins for the library's macros
// ---------------------------------------------------------------------------------------------

// Error codes unpacked with the loaded library's layout (OpenSSL 3 differs from 1.x).
int ERR_GET_LIB(unsigned long e);
int ERR_GET_REASON(unsigned long e);
// The library's text for an error code, cut to 160 characters.
std::string OpenSSLErrorText(unsigned long e);
// Puts an error on the calling thread's queue: library, function and reason codes.
void PutOpenSSLError(int ALib, int AFunc, int AReason);
inline void SSLerr(int AFunc, int AReason) { PutOpenSSLError(ossl::ERR_LIB_SSL, AFunc, AReason); }
inline void X509err(int AFunc, int AReason) { PutOpenSSLError(ossl::ERR_LIB_X509, AFunc, AReason); }

long SSL_CTX_set_mode(ossl::SSL_CTX* ctx, long op);
long SSL_CTX_set_min_proto_version(ossl::SSL_CTX* ctx, int version);
long SSL_CTX_set_max_proto_version(ossl::SSL_CTX* ctx, int version);
long SSL_CTX_set_tmp_dh(ossl::SSL_CTX* ctx, ossl::DH* dh);
long SSL_CTX_set_ecdh_auto(ossl::SSL_CTX* ctx, int onoff);
long SSL_CTX_add_extra_chain_cert(ossl::SSL_CTX* ctx, ossl::X509* x509);
long SSL_CTX_clear_extra_chain_certs(ossl::SSL_CTX* ctx);
// The TLS server name of a session.
long SSL_set_tlsext_host_name(ossl::SSL* s, const std::string& name);
int SSL_set_app_data(ossl::SSL* s, void* arg);
void* SSL_get_app_data(const ossl::SSL* s);
long BIO_get_mem_data(ossl::BIO* b, char** pp);
size_t BIO_pending(ossl::BIO* b);
bool BIO_should_retry(ossl::BIO* b);
// Makes an empty memory BIO report the end of input (0) instead of "retry".
void BIO_set_mem_eof_return(ossl::BIO* b, int v);
// Whether the session's handshake has completed (SSL_get_state or SSL_state by library).
bool SSLHandshakeDone(const ossl::SSL* s);

}  // namespace vrn
