// The certificate stores' crypto over OpenSSL (platform/cert_store.h, TCertificateCrypto).
#include <arpa/inet.h>

#include "platform/cert_store.h"
#include "tls/schannel_openssl.h"
#include "tls/schannel_package.h"

namespace vrn {

namespace {

using namespace ossl;
using schannel_ossl::TEntryPoints;

// Chain errors (X509_V_ERR_...) and the trust statuses they are reported as.
struct TChainError {
  int Error;
  uint32_t Status;
};
// VerifyServerChain looks the verification error up here. A code not listed, such as 20 (issuer
// not found), leaves its default CERT_E_CHAINING in place.
const TChainError kChainErrors[] = {
    {18, CERT_E_UNTRUSTEDROOT},  // self-signed certificate
    {19, CERT_E_UNTRUSTEDROOT},  // self-signed certificate in the chain
    {9, CERT_E_EXPIRED},         // not yet valid
    {10, CERT_E_EXPIRED},        // expired
    {62, CERT_E_CN_NO_MATCH},    // host name
    {64, CERT_E_CN_NO_MATCH},    // IP address
    {26, CERT_E_WRONG_USAGE},    // unsuitable purpose
    {23, CRYPT_E_REVOKED},
};

// Answers a passphrase request with an empty one. Without a callback OpenSSL would ask on the
// terminal and could block the process.
int NoPassword(char*, int, int, void*) { return 0; }

// The data pointer leads into the BIO's own buffer, so the text is copied here and the caller may
// free the BIO straight afterwards. An empty BIO gives an empty string.
std::string BioText(BIO* ABio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(ABio, &data);
  return data && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Encodes in two passes: a null output only asks for the length, the second pass fills the buffer.
// The encoder moves the pointer it is given past the bytes written, hence the separate variable. A
// null object or a failed length query gives an empty vector.
template <class TObject>
std::vector<uint8_t> Encoded(int (*AEncode)(const TObject*, unsigned char**), const TObject* AObject) {
  std::vector<uint8_t> der;
  const int length = AObject ? AEncode(AObject, nullptr) : 0;
  if (length <= 0) return der;
  der.resize(static_cast<size_t>(length));
  unsigned char* at = der.data();
  AEncode(AObject, &at);
  return der;
}

// Fails only without an encoding or a SHA-1 thumbprint; a PEM text or name that cannot be made is
// left empty. For a certificate without extended usage OpenSSL reports all bits set, so the client
// bit tests true.
bool Describe(const TEntryPoints& AApi, X509* AX509, TStoredCertificate& VCertificate) {
  // Clearing everything first lets ReadPFX reuse one variable: no private key or name of the
  // previous certificate carries over.
  VCertificate = TStoredCertificate();
  VCertificate.DER = Encoded(AApi.i2d_X509, static_cast<const X509*>(AX509));
  unsigned char digest[20];
  unsigned int length = 0;
  if (VCertificate.DER.empty() || !EVP_sha1 || X509_digest(AX509, EVP_sha1(), digest, &length) != 1 || length != 20)
    return false;
  VCertificate.Thumbprint = ThumbprintText(digest, length);
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (AApi.PEM_write_bio_X509(bio, AX509) == 1) VCertificate.CertificatePEM = BioText(bio);
    BIO_free(bio);
  }
  VCertificate.SubjectName = Encoded(AApi.i2d_X509_NAME, static_cast<const X509_NAME*>(X509_get_subject_name(AX509)));
  VCertificate.IssuerName = Encoded(AApi.i2d_X509_NAME, static_cast<const X509_NAME*>(X509_get_issuer_name(AX509)));
  // No extended usage at all allows every use.
  VCertificate.ClientAuthentication = (AApi.X509_get_extended_key_usage(AX509) & schannel_ossl::XKU_SSL_CLIENT) != 0;
  return true;
}

// No cipher is passed, so the PEM text can be read back without a passphrase. Empty when writing
// fails.
std::string KeyText(const TEntryPoints& AApi, EVP_PKEY* AKey) {
  std::string text;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (AApi.PEM_write_bio_PrivateKey(bio, AKey, nullptr, nullptr, 0, nullptr, nullptr) == 1) text = BioText(bio);
    BIO_free(bio);
  }
  return text;
}

// The caller owns the result, null when the bytes do not parse. d2i_X509 advances the pointer it
// gets, so it works on a local copy.
X509* ParseDER(const TEntryPoints& AApi, const std::vector<uint8_t>& ADER) {
  const unsigned char* data = ADER.data();
  return AApi.d2i_X509(nullptr, &data, static_cast<long>(ADER.size()));
}

// Success depends on the certificates alone: a text holding just a key returns false, though
// VPrivateKeyPEM is filled. The size limit is there because BIO_new_mem_buf takes an int length.
bool ReadPEM(const std::string& AText, std::vector<TStoredCertificate>& VCertificates, std::string& VPrivateKeyPEM) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  VCertificates.clear();
  VPrivateKeyPEM.clear();
  if (!api || AText.size() > 0x7FFFFFFF) return false;
  if (BIO* bio = BIO_new_mem_buf(AText.data(), static_cast<int>(AText.size()))) {
    while (X509* x509 = PEM_read_bio_X509(bio, nullptr, &NoPassword, nullptr)) {
      TStoredCertificate certificate;
      if (Describe(*api, x509, certificate)) VCertificates.push_back(std::move(certificate));
      X509_free(x509);
    }
    BIO_free(bio);
  }
  // A second BIO over the same text starts again at the beginning, since the first loop has
  // consumed its own. The key is thus found whether it stands before or after the certificates.
  if (BIO* bio = BIO_new_mem_buf(AText.data(), static_cast<int>(AText.size()))) {
    if (EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassword, nullptr)) {
      VPrivateKeyPEM = KeyText(*api, key);
      EVP_PKEY_free(key);
    }
    BIO_free(bio);
  }
  // The end of the text leaves "no start line" queued.
  ERR_clear_error();
  return !VCertificates.empty();
}

bool ReadDER(const uint8_t* AData, size_t ALength, TStoredCertificate& VCertificate) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  if (!api) return false;
  const unsigned char* data = AData;
  X509* x509 = api->d2i_X509(nullptr, &data, static_cast<long>(ALength));
  const bool ok = x509 && Describe(*api, x509, VCertificate);
  if (x509) X509_free(x509);
  ERR_clear_error();
  return ok;
}

// The certificate that belongs to the key comes first and is the only one given the key: a file
// with a leaf and two authorities yields three entries, the key on entry 0. If no certificate
// matches the key, just the others are listed.
bool ReadPFX(const std::vector<uint8_t>& AData, const char* APassword, std::vector<TStoredCertificate>& VCertificates) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  VCertificates.clear();
  if (!api || AData.empty() || AData.size() > 0x7FFFFFFF) return false;
  BIO* bio = BIO_new_mem_buf(AData.data(), static_cast<int>(AData.size()));
  PKCS12* p12 = bio ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  OPENSSL_STACK* others = nullptr;
  const bool parsed = p12 && PKCS12_parse(p12, APassword, &key, &x509, &others) == 1;
  if (p12) PKCS12_free(p12);
  if (parsed) {
    TStoredCertificate certificate;
    if (x509 && Describe(*api, x509, certificate)) {
      if (key) certificate.PrivateKeyPEM = KeyText(*api, key);
      VCertificates.push_back(std::move(certificate));
    }
    for (int i = 0; others && i < OPENSSL_sk_num(others); ++i)
      if (Describe(*api, static_cast<X509*>(OPENSSL_sk_value(others, i)), certificate))
        VCertificates.push_back(std::move(certificate));
  }
  if (key) EVP_PKEY_free(key);
  if (x509) X509_free(x509);
  // Frees the stack together with the certificates in it; Describe has copied what it needed from
  // them.
  if (others) OPENSSL_sk_pop_free(others, reinterpret_cast<OPENSSL_sk_freefunc>(X509_free));
  ERR_clear_error();
  return parsed && !VCertificates.empty();
}

// Returns 0 for a chain that verifies, else a trust status. Any failure to set up, an unreadable
// leaf included, keeps the initial CERT_E_CHAINING, so an error is never taken for success.
uint32_t VerifyServerChain(const TStoredCertificate& ALeaf, const std::vector<TStoredCertificate>& AIntermediates,
                           const std::vector<TStoredCertificate>& ARoots, const std::string& AServerName,
                           bool AServerUsage) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  if (!api) return CERT_E_CHAINING;
  X509* leaf = ParseDER(*api, ALeaf.DER);
  X509_STORE* store = api->X509_STORE_new();
  OPENSSL_STACK* untrusted = OPENSSL_sk_new_null();
  X509_STORE_CTX* context = api->X509_STORE_CTX_new();
  uint32_t status = CERT_E_CHAINING;
  if (leaf && store && untrusted && context) {
    // The system's authorities and the Root stores'.
    api->X509_STORE_set_default_paths(store);
    for (const TStoredCertificate& root : ARoots)
      if (X509* x509 = ParseDER(*api, root.DER)) {
        X509_STORE_add_cert(store, x509);
        // The store holds its own reference, so ours is released whether or not the add succeeded.
        X509_free(x509);
      }
    for (const TStoredCertificate& intermediate : AIntermediates)
      if (X509* x509 = ParseDER(*api, intermediate.DER))
        if (!OPENSSL_sk_push(untrusted, x509)) X509_free(x509);
    if (api->X509_STORE_CTX_init(context, store, leaf, untrusted) == 1) {
      if (AServerUsage) api->X509_STORE_CTX_set_purpose(context, schannel_ossl::X509_PURPOSE_SSL_SERVER);
      if (!AServerName.empty()) {
        X509_VERIFY_PARAM* param = api->X509_STORE_CTX_get0_param(context);
        unsigned char address[16];
        // An address literal has to match the certificate's IP entries, not its DNS names, so the
        // two kinds take different checks. An empty server name skips both.
        const bool ip = inet_pton(AF_INET, AServerName.c_str(), address) == 1 ||
                        inet_pton(AF_INET6, AServerName.c_str(), address) == 1;
        if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, AServerName.c_str());
        else X509_VERIFY_PARAM_set1_host(param, AServerName.c_str(), AServerName.size());
      }
      if (api->X509_verify_cert(context) == 1) {
        status = 0;
      } else {
        const int error = X509_STORE_CTX_get_error(context);
        for (const TChainError& known : kChainErrors)
          if (known.Error == error) status = known.Status;
      }
    }
  }
  // The context goes first because it refers to the leaf, the untrusted stack and the store
  // without owning them all.
  if (context) api->X509_STORE_CTX_free(context);
  if (untrusted) OPENSSL_sk_pop_free(untrusted, reinterpret_cast<OPENSSL_sk_freefunc>(X509_free));
  if (store) api->X509_STORE_free(store);
  if (leaf) X509_free(leaf);
  ERR_clear_error();
  return status;
}

// Filled by position: the order must follow the fields of TCertificateCrypto.
const TCertificateCrypto kCrypto{&ReadPEM, &ReadDER, &ReadPFX, &VerifyServerChain};

}  // namespace

// Passes a pointer to a constant of static lifetime, so the table stays valid after this returns.
void InstallCertificateStoreCrypto() { SetCertificateCrypto(&kCrypto); }

}  // namespace vrn
