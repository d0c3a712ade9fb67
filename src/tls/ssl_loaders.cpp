/*
 * Turns certificate, key, CA, CRL and Diffie-Hellman files into OpenSSL objects and installs them
 * in a context or store. Each loader builds a TFileBio, which has already queued the error if it
 * holds no BIO, then parses, installs and releases its own references. For a store,
 * LoadStoreLocations registers a custom lookup method; OpenSSL calls back into FileLookupControl,
 * which passes the file to the two IntoStore loaders. The thread's error queue is shared state:
 * several loaders decide from its last entry whether a PEM file ended normally, so the order of
 * clearing and peeking matters.
 */
#include "tls/ssl_loaders.h"

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "rtl/types.h"
#include "tls/openssl_api.h"

namespace vrn {

using namespace ossl;

namespace {

// Function codes (library 20 and 11) the loaders report with.
constexpr int kUsePrivateKeyFile = 176;
constexpr int kUseCertificateFile = 173;
constexpr int kUseCertificateChainFile = 220;
constexpr int kLoadClientCAFile = 185;
constexpr int kUseDHParamsFile = 213;
constexpr int kLoadCertFile = 111;
constexpr int kLoadCertCRLFile = 132;
constexpr int kByFileCtrl = 101;
// Reasons.
constexpr int kReasonSysLib = 2;
constexpr int kReasonBufLib = 7;
constexpr int kReasonPEMLib = 9;
constexpr int kReasonASN1Lib = 13;
constexpr int kReasonDHLib = 5;
constexpr int kReasonPKCS12Lib = 35;
constexpr int kReasonMallocFailure = 65;
constexpr int kReasonBadX509FileType = 100;
constexpr int kReasonLoadingDefaults = 104;
constexpr int kReasonBadSSLFileType = 124;

// The file's bytes in a read-only memory BIO that owns a copy of them; nil (with the error put)
// when the file cannot be read or no BIO can be made.
class TFileBio {
 public:
  // Any failure leaves FBio null with one error queued, so callers just test Bio() and return.
  // ALib and AFunc label that error. ABioReason is used only when the BIO cannot be made; an
  // unopened file reports kReasonSysLib.
  TFileBio(const std::string& AFileName, int ALib, int AFunc, int ABioReason = kReasonBufLib) {
    std::ifstream in(AFileName, std::ios::binary);
    if (!in) {
      PutOpenSSLError(ALib, AFunc, kReasonSysLib);
      return;
    }
    in.seekg(0, std::ios::end);
    // tellg gives -1 when the position cannot be told, and the clamp turns that into an empty
    // buffer instead of a huge size. An empty file still gets a BIO, so it fails later, in the
    // parser.
    FBytes.resize(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(FBytes.data(), static_cast<std::streamsize>(FBytes.size()));
    // The BIO points into FBytes and does not copy it, so FBytes must not change or move while the
    // BIO is in use.
    FBio = ossl::BIO_new_mem_buf(FBytes.data(), static_cast<int>(FBytes.size()));
    if (!FBio) PutOpenSSLError(ALib, AFunc, ABioReason);
  }
  // The body runs before the members are destroyed, so the BIO goes while the bytes it points to
  // still exist.
  ~TFileBio() {
    if (FBio) ossl::BIO_free(FBio);
  }
  // A copy would free the same BIO twice and read from the other object's buffer.
  TFileBio(const TFileBio&) = delete;
  TFileBio& operator=(const TFileBio&) = delete;
  BIO* Bio() const { return FBio; }
  const std::string& Bytes() const { return FBytes; }

 private:
  std::string FBytes;
  BIO* FBio = nullptr;
};

// The getter is a pointer resolved from the loaded library and may be null. PEM reads given a null
// callback use OpenSSL's default one.
pem_password_cb PasswordCallbackOf(SSL_CTX* ctx) {
  return ossl::SSL_CTX_get_default_passwd_cb ? ossl::SSL_CTX_get_default_passwd_cb(ctx) : nullptr;
}

void* PasswordUserDataOf(SSL_CTX* ctx) {
  return ossl::SSL_CTX_get_default_passwd_cb_userdata ? ossl::SSL_CTX_get_default_passwd_cb_userdata(ctx) : nullptr;
}

// The end of a PEM file: the last queued error is "no start line" of the PEM library, unpacked
// with the loaded library's layout.
bool EndOfPEMFile() {
  // Peeking leaves the error queued, so a caller that accepts the end of the file has to clear it.
  const unsigned long e = ossl::ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// Installs either the key (AKey true) or the certificate, never both, so a file that holds both
// needs two calls. The container is opened with the password from the context's callback.
int LoadPKCS12(SSL_CTX* ctx, const std::string& AFileName, int AFunc, bool AKey) {
  TFileBio file(AFileName, ERR_LIB_SSL, AFunc);
  if (!file.Bio()) return 0;
  // The callback fills at most 128 bytes; the last byte stays 0.
  char password[129] = {};
  if (pem_password_cb cb = PasswordCallbackOf(ctx)) cb(password, 128, 0, PasswordUserDataOf(ctx));
  PKCS12* p12 = ossl::d2i_PKCS12_bio(file.Bio(), nullptr);
  if (!p12) {
    SSLerr(AFunc, kReasonPKCS12Lib);
    return 0;
  }
  // These start as null because the cleanup below runs after a failed parse too and frees only
  // what was set.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  OPENSSL_STACK* ca = nullptr;
  int result = 0;
  if (ossl::PKCS12_parse(p12, password, &key, &cert, &ca) != 1) {
    SSLerr(kUseCertificateFile, kReasonPKCS12Lib);
  } else {
    // The context takes its own reference to what it accepts, so the key and certificate are still
    // freed below.
    result = AKey ? ossl::SSL_CTX_use_PrivateKey(ctx, key) : ossl::SSL_CTX_use_certificate(ctx, cert);
  }
  // The file's extra certificates are not used.
  if (ca) ossl::OPENSSL_sk_pop_free(ca, reinterpret_cast<OPENSSL_sk_freefunc>(ossl::X509_free));
  if (cert) ossl::X509_free(cert);
  if (key) ossl::EVP_PKEY_free(key);
  ossl::PKCS12_free(p12);
  std::fill(std::begin(password), std::end(password), 0);
  return result;
}

X509_LOOKUP_METHOD* FileLookupMethod();

}  // namespace

int LoadPKCS12Key(SSL_CTX* ctx, const std::string& AFileName) {
  return LoadPKCS12(ctx, AFileName, kUsePrivateKeyFile, true);
}

int LoadPKCS12Certificate(SSL_CTX* ctx, const std::string& AFileName) {
  return LoadPKCS12(ctx, AFileName, kUseCertificateFile, false);
}

// The file is read before AType is checked, so a missing file with an unknown type reports the
// missing file.
int LoadPrivateKeyFile(SSL_CTX* ctx, const std::string& AFileName, int AType) {
  TFileBio file(AFileName, ERR_LIB_SSL, kUsePrivateKeyFile);
  if (!file.Bio()) return 0;
  EVP_PKEY* key = nullptr;
  // Set together with the choice of parser, so that a failed parse is reported under the format
  // that was tried.
  int reason;
  if (AType == X509_FILETYPE_PEM) {
    reason = kReasonPEMLib;
    key = ossl::PEM_read_bio_PrivateKey(file.Bio(), nullptr, PasswordCallbackOf(ctx), PasswordUserDataOf(ctx));
  } else if (AType == X509_FILETYPE_ASN1) {
    reason = kReasonASN1Lib;
    key = ossl::d2i_PrivateKey_bio(file.Bio(), nullptr);
  } else {
    SSLerr(kUsePrivateKeyFile, kReasonBadSSLFileType);
    return 0;
  }
  if (!key) {
    SSLerr(kUsePrivateKeyFile, reason);
    return 0;
  }
  const int result = ossl::SSL_CTX_use_PrivateKey(ctx, key);
  ossl::EVP_PKEY_free(key);
  return result;
}

int LoadCertificateFile(SSL_CTX* ctx, const std::string& AFileName, int AType) {
  TFileBio file(AFileName, ERR_LIB_SSL, kUseCertificateFile);
  if (!file.Bio()) return 0;
  X509* cert = nullptr;
  int reason;
  if (AType == X509_FILETYPE_PEM) {
    reason = kReasonPEMLib;
    cert = ossl::PEM_read_bio_X509(file.Bio(), nullptr, PasswordCallbackOf(ctx), PasswordUserDataOf(ctx));
  } else if (AType == X509_FILETYPE_ASN1) {
    reason = kReasonASN1Lib;
    cert = ossl::d2i_X509_bio(file.Bio(), nullptr);
  } else {
    SSLerr(kUseCertificateFile, kReasonBadSSLFileType);
    return 0;
  }
  if (!cert) {
    SSLerr(kUseCertificateFile, reason);
    return 0;
  }
  const int result = ossl::SSL_CTX_use_certificate(ctx, cert);
  ossl::X509_free(cert);
  return result;
}

int LoadCertificateChainFile(SSL_CTX* ctx, const std::string& AFileName) {
  // The check after SSL_CTX_use_certificate treats any queued error as a failure, so leftovers
  // from earlier calls must go first.
  ossl::ERR_clear_error();
  TFileBio file(AFileName, ERR_LIB_SSL, kUseCertificateChainFile, kReasonBufLib);
  if (!file.Bio()) return 0;
  pem_password_cb cb = PasswordCallbackOf(ctx);
  void* u = PasswordUserDataOf(ctx);
  X509* leaf = ossl::PEM_read_bio_X509_AUX(file.Bio(), nullptr, cb, u);
  if (!leaf) {
    SSLerr(kUseCertificateChainFile, kReasonPEMLib);
    return 0;
  }
  int result = ossl::SSL_CTX_use_certificate(ctx, leaf);
  // The call can succeed and still queue an error, for instance when the certificate does not
  // match a key already loaded; that counts as a failure here.
  if (ossl::ERR_peek_error && ossl::ERR_peek_error() != 0) result = 0;
  if (result) {
    // Drops the chain of an earlier load, so loading again replaces it instead of appending to it.
    SSL_CTX_clear_extra_chain_certs(ctx);
    bool addFailed = false;
    // With three certificates in the file, the first is the leaf, two pass through this loop, and
    // the fourth read returns null with "no start line", which gives 1. A damaged second block
    // also returns null but with another error, which gives 0; the leaf is already installed by
    // then.
    while (X509* ca = ossl::PEM_read_bio_X509(file.Bio(), nullptr, cb, u)) {
      if (!SSL_CTX_add_extra_chain_cert(ctx, ca)) {
        // On success the context owns ca without taking an extra reference, so it is freed only
        // when the add fails.
        ossl::X509_free(ca);
        result = 0;
        addFailed = true;
        break;
      }
    }
    if (!addFailed) {
      // Running out of certificates is the normal end of the file; anything else is a fault.
      if (EndOfPEMFile()) ossl::ERR_clear_error();
      else result = 0;
    }
  }
  // Unlike the chain certificates, the leaf is reference counted by the context, so this reference
  // is always released.
  ossl::X509_free(leaf);
  return result;
}

OPENSSL_STACK* LoadClientCAFile(const std::string& AFileName) {
  // The stack passes pointers to its elements, hence the double indirection. The unary plus turns
  // the lambda into a plain function pointer, which the cast needs.
  OPENSSL_STACK* seen = ossl::OPENSSL_sk_new(reinterpret_cast<OPENSSL_sk_compfunc>(+[](const void* a, const void* b) {
    return ossl::X509_NAME_cmp(*static_cast<X509_NAME* const*>(a), *static_cast<X509_NAME* const*>(b));
  }));
  if (!seen) {
    SSLerr(kLoadClientCAFile, kReasonMallocFailure);
    return nullptr;
  }
  OPENSSL_STACK* result = nullptr;
  {
    TFileBio file(AFileName, ERR_LIB_SSL, kLoadClientCAFile, kReasonMallocFailure);
    if (file.Bio()) {
      bool failed = false;
      while (X509* cert = ossl::PEM_read_bio_X509(file.Bio(), nullptr, nullptr, nullptr)) {
        // Created on the first certificate, so a file without any returns null, not an empty
        // stack, and keeps its error queued.
        if (!result && !(result = ossl::OPENSSL_sk_new_null())) {
          SSLerr(kLoadClientCAFile, kReasonMallocFailure);
          ossl::X509_free(cert);
          failed = true;
          break;
        }
        X509_NAME* subject = ossl::X509_get_subject_name(cert);
        // The subject belongs to the certificate, which is freed next, so the name has to be
        // duplicated first.
        X509_NAME* copy = subject ? ossl::X509_NAME_dup(subject) : nullptr;
        ossl::X509_free(cert);
        if (!copy) {
          failed = true;
          break;
        }
        // Both stacks hold the same pointer, but only result owns it. Subjects A, B, A give a
        // result of A, B; the second copy of A is freed at once.
        if (ossl::OPENSSL_sk_find(seen, copy) < 0) {
          ossl::OPENSSL_sk_push(seen, copy);
          ossl::OPENSSL_sk_push(result, copy);
        } else {
          ossl::X509_NAME_free(copy);
        }
      }
      if (failed && result) {
        ossl::OPENSSL_sk_pop_free(result, reinterpret_cast<OPENSSL_sk_freefunc>(ossl::X509_NAME_free));
        result = nullptr;
      }
    }
  }
  // Frees the stack alone: its names belong to result or were already freed with it.
  ossl::OPENSSL_sk_free(seen);
  // Reading stopped at the end of the file, which left its error queued.
  if (result) ossl::ERR_clear_error();
  return result;
}

namespace {

// Called by OpenSSL through X509_LOOKUP_ctrl. The loaders return counts, which are reduced to 1 or
// 0 here because LoadStoreLocations compares the result with 1: a file with three certificates
// would otherwise look like a failure.
int FileLookupControl(X509_LOOKUP* ALookup, int ACmd, const char* AArg, long AType, char** /*ARet*/) {
  if (ACmd != X509_L_FILE_LOAD) return 0;
  if (AType == X509_FILETYPE_PEM) return LoadCertCRLFileIntoStore(ALookup, AArg ? AArg : "", X509_FILETYPE_PEM) != 0;
  if (AType == X509_FILETYPE_DEFAULT) {
    const char* env = std::getenv(ossl::X509_get_default_cert_file_env());
    // An environment variable that is set but empty is ignored in favour of the library's built-in
    // path.
    std::string file = env && *env ? env : ossl::X509_get_default_cert_file();
    const int count = LoadCertCRLFileIntoStore(ALookup, file, X509_FILETYPE_PEM);
    if (!count) X509err(kByFileCtrl, kReasonLoadingDefaults);
    return count != 0;
  }
  return LoadCertFileIntoStore(ALookup, AArg ? AArg : "", static_cast<int>(AType)) != 0;
}

// "Load file into cache": the store's file lookup with our own file reading, made once per
// loaded library.
X509_LOOKUP_METHOD* FileLookupMethod() {
  static std::mutex lock;
  static X509_LOOKUP_METHOD* method = nullptr;
  static void* library = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  // A different handle means the library was loaded anew. The old method belonged to the previous
  // one, so it is forgotten without being freed.
  if (library != GetCryptoLibraryHandle()) {
    method = nullptr;
    library = GetCryptoLibraryHandle();
  }
  // Where the library lacks either function the result is null, and LoadStoreLocations then fails
  // for any file name.
  if (!method && ossl::X509_LOOKUP_meth_new && ossl::X509_LOOKUP_meth_set_ctrl) {
    method = ossl::X509_LOOKUP_meth_new("Load file into cache");
    if (method) ossl::X509_LOOKUP_meth_set_ctrl(method, &FileLookupControl);
  }
  return method;
}

}  // namespace

// The file goes first, and if it fails the folder is not tried. If the folder fails, what the file
// added stays in the store.
int LoadStoreLocations(X509_STORE* AStore, const std::string& AFileName, const std::string& APathName) {
  if (!AFileName.empty()) {
    X509_LOOKUP_METHOD* method = FileLookupMethod();
    X509_LOOKUP* lookup = method ? ossl::X509_STORE_add_lookup(AStore, method) : nullptr;
    if (!lookup || ossl::X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, AFileName.c_str(), X509_FILETYPE_PEM, nullptr) != 1)
      return 0;
  }
  if (!APathName.empty() && ossl::X509_STORE_load_locations(AStore, nullptr, APathName.c_str()) != 1) return 0;
  return AFileName.empty() && APathName.empty() ? 0 : 1;
}

// Returns the number of certificates added, 0 on failure. An empty name counts as success and
// reads nothing.
int LoadCertFileIntoStore(X509_LOOKUP* ALookup, const std::string& AFileName, int AType) {
  if (AFileName.empty()) return 1;
  TFileBio file(AFileName, ERR_LIB_X509, kLoadCertFile);
  if (!file.Bio()) return 0;
  X509_STORE* store = ossl::X509_LOOKUP_get_store(ALookup);
  int count = 0;
  if (AType == X509_FILETYPE_PEM) {
    for (;;) {
      X509* cert = ossl::PEM_read_bio_X509_AUX(file.Bio(), nullptr, nullptr, nullptr);
      if (!cert) {
        // The end of the file is normal only after at least one certificate; a file without any is
        // reported as a PEM error. Certificates added before a later failure remain in the store.
        if (EndOfPEMFile() && count > 0) {
          ossl::ERR_clear_error();
          return count;
        }
        X509err(kLoadCertFile, kReasonPEMLib);
        return 0;
      }
      const int added = ossl::X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so this one is released whether or not the add worked.
      ossl::X509_free(cert);
      if (!added) return 0;
      ++count;
    }
  }
  if (AType == X509_FILETYPE_ASN1) {
    X509* cert = ossl::d2i_X509_bio(file.Bio(), nullptr);
    if (!cert) {
      X509err(kLoadCertFile, kReasonASN1Lib);
      return 0;
    }
    const int added = ossl::X509_STORE_add_cert(store, cert);
    ossl::X509_free(cert);
    return added;
  }
  X509err(kLoadCertFile, kReasonBadX509FileType);
  return 0;
}

// PEM files may mix certificates and CRLs; other types go to the certificate-only loader. The
// result counts the objects read, so two certificates and one CRL give 3.
int LoadCertCRLFileIntoStore(X509_LOOKUP* ALookup, const std::string& AFileName, int AType) {
  if (AType != X509_FILETYPE_PEM) return LoadCertFileIntoStore(ALookup, AFileName, AType);
  TFileBio file(AFileName, ERR_LIB_X509, kLoadCertCRLFile);
  if (!file.Bio()) return 0;
  OPENSSL_STACK* infos = ossl::PEM_X509_INFO_read_bio(file.Bio(), nullptr, nullptr, nullptr);
  if (!infos) {
    X509err(kLoadCertCRLFile, kReasonPEMLib);
    return 0;
  }
  X509_STORE* store = ossl::X509_LOOKUP_get_store(ALookup);
  int count = 0;
  for (int i = 0; i < ossl::OPENSSL_sk_num(infos); ++i) {
    auto* info = static_cast<X509_INFO*>(ossl::OPENSSL_sk_value(infos, i));
    // One entry can carry both a certificate and a CRL, so the two tests are independent.
    if (info->x509) {
      ossl::X509_STORE_add_cert(store, info->x509);
      ++count;
    }
    if (info->crl) {
      ossl::X509_STORE_add_crl(store, info->crl);
      ++count;
    }
  }
  // Frees each entry with its certificate and CRL; the store keeps references of its own.
  ossl::OPENSSL_sk_pop_free(infos, reinterpret_cast<OPENSSL_sk_freefunc>(ossl::X509_INFO_free));
  return count;
}

int LoadDHParamsFile(SSL_CTX* ctx, const std::string& AFileName, int AType) {
  TFileBio file(AFileName, ERR_LIB_SSL, kUseDHParamsFile);
  if (!file.Bio()) return 0;
  if (AType != X509_FILETYPE_PEM) {
    SSLerr(kUseDHParamsFile, kReasonBadSSLFileType);
    return 0;
  }
  // The reader may be missing from the loaded library; that takes the same error path as a file
  // that does not parse.
  DH* dh = ossl::PEM_read_bio_DHparams
               ? ossl::PEM_read_bio_DHparams(file.Bio(), nullptr, PasswordCallbackOf(ctx), PasswordUserDataOf(ctx))
               : nullptr;
  if (!dh) {
    SSLerr(kUseDHParamsFile, kReasonDHLib);
    return 0;
  }
  const int result = static_cast<int>(SSL_CTX_set_tmp_dh(ctx, dh));
  // The context does not take over dh, so it is freed whatever the result.
  ossl::DH_free(dh);
  return result;
}

void DumpCertificate(TStrings* AOutput, X509* AX509) {
  if (!ossl::X509_print || !AX509) return;
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (!bio) return;
  ossl::X509_print(bio, AX509);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The data lies inside the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  if (length > 0 && data) AOutput->SetText(std::string(data, static_cast<size_t>(length)));
  ossl::BIO_free(bio);
}

}  // namespace vrn
