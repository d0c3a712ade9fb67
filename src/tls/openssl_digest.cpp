/*
 * Computes digests and HMACs through OpenSSL functions bound at run time, and offers them as one
 * table of function pointers. A caller takes a context from NewDigest or NewHMAC, feeds it through
 * the matching update function and ends with the matching final function, which frees it.
 * Availability is a separate question, answered from whether the library is loaded, its entry
 * points are bound and, per algorithm, a trial initialisation worked; the trial answers are cached
 * in atomics that threads share. The FIPS functions stand apart from the table and ask the library
 * on each call.
 */
#include "tls/openssl_digest.h"

#include <atomic>

#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "tls/ssl_exceptions.h"

namespace vrn {

namespace {

using namespace ossl;

// Null stands both for an algorithm without a case here, such as idaMD2, and for one whose EVP
// function was not bound; callers treat the two alike.
const EVP_MD* DigestOf(TIdDigestAlgorithm AAlgorithm) {
  // The EVP getters share one signature, so the pointer type of EVP_md5 serves for them all.
  auto call = [](EVP_md5_t fn) -> const EVP_MD* { return fn ? fn() : nullptr; };
  switch (AAlgorithm) {
    case idaMD4: return call(ossl::EVP_md4);
    case idaMD5: return call(ossl::EVP_md5);
    case idaSHA1: return call(ossl::EVP_sha1);
    case idaSHA224: return call(ossl::EVP_sha224);
    case idaSHA256: return call(ossl::EVP_sha256);
    case idaSHA384: return call(ossl::EVP_sha384);
    case idaSHA512: return call(ossl::EVP_sha512);
    default: return nullptr;
  }
}

bool ContextCallsBound() {
  return ossl::EVP_MD_CTX_new && ossl::EVP_MD_CTX_free && ossl::EVP_DigestInit_ex && ossl::EVP_DigestUpdate &&
         ossl::EVP_DigestFinal_ex;
}

// Whether the loaded library initialises the digest: asked once per algorithm and load (0 not
// asked yet, 1 yes, 2 no), since a bound EVP function does not mean a usable digest.
std::atomic<uint8_t> GUsable[idaSHA512 + 1];
// The library version the answers in GUsable belong to.
std::atomic<uint32_t> GUsableVersion{0};

bool DigestUsable(TIdDigestAlgorithm AAlgorithm) {
  if (!OpenSSLIsLoaded() || !ContextCallsBound()) return false;
  const uint32_t version = OpenSSLRuntimeVersion();
  // The exchange stores the new version and yields the old one in a single step, so one thread
  // sees the change and clears the answers.
  if (GUsableVersion.exchange(version) != version)
    for (auto& u : GUsable) u.store(0);
  // The array ends at idaSHA512, so a later enum value must not get here.
  uint8_t known = GUsable[AAlgorithm].load();
  if (known) return known == 1;
  bool usable = false;
  if (const EVP_MD* md = DigestOf(AAlgorithm)) {
    if (EVP_MD_CTX* ctx = ossl::EVP_MD_CTX_new()) {
      // The trial runs on a throwaway context.
      usable = ossl::EVP_DigestInit_ex(ctx, md, nullptr) == 1;
      ossl::EVP_MD_CTX_free(ctx);
    }
    // A refused digest leaves its reason queued on this thread.
    if (!usable && ossl::ERR_clear_error) ossl::ERR_clear_error();
  }
  GUsable[AAlgorithm].store(usable ? 1 : 2);
  return usable;
}

bool HashingAvailable() { return OpenSSLIsLoaded() && IsOpenSSLDigestAvailable() && ContextCallsBound(); }

bool DigestAvailable(TIdDigestAlgorithm AAlgorithm) { return AAlgorithm != idaMD2 && DigestUsable(AAlgorithm); }

// The context belongs to the caller until FinalDigest frees it; on failure it is freed here before
// the raise.
TIdDigestContext NewDigest(TIdDigestAlgorithm AAlgorithm) {
  const EVP_MD* md = DigestOf(AAlgorithm);
  EVP_MD_CTX* ctx = ContextCallsBound() ? ossl::EVP_MD_CTX_new() : nullptr;
  if (!ctx || !md || ossl::EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    if (ctx) ossl::EVP_MD_CTX_free(ctx);
    RaiseCryptoError<EIdDigestInitEx>(RSOSSLEVPDigestInitExError);
  }
  return ctx;
}

void UpdateDigest(TIdDigestContext AContext, const TBytes& ABytes) {
  if (ossl::EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(AContext), ABytes.data(), ABytes.size()) != 1)
    RaiseCryptoError<EIdDigestInitEx>(RSOSSLEVPDigestUpdateError);
}

TBytes FinalDigest(TIdDigestContext AContext) {
  auto* ctx = static_cast<EVP_MD_CTX*>(AContext);
  // 64 bytes hold the longest digest here, SHA-512; the resize below cuts the rest, to 32 for
  // SHA-256.
  TBytes result(64);
  unsigned int length = 0;
  const int ok = ossl::EVP_DigestFinal_ex(ctx, result.data(), &length);
  // Freed before the result is judged, so a failed final call does not leak the context.
  ossl::EVP_MD_CTX_free(ctx);
  if (ok != 1) RaiseCryptoError<EIdDigestFinalEx>(RSOSSLEVPDigestFinalExError);
  result.resize(length);
  return result;
}

bool HMACCallsBound() {
  return ossl::HMAC_CTX_init && ossl::HMAC_CTX_cleanup && ossl::HMAC_CTX_new && ossl::HMAC_CTX_free &&
         ossl::HMAC_Init_ex && ossl::HMAC_Update && ossl::HMAC_Final;
}

bool HMACAvailable() { return OpenSSLIsLoaded() && HMACCallsBound(); }

bool HMACDigestAvailable(TIdDigestAlgorithm AAlgorithm) {
  return AAlgorithm >= idaMD5 && DigestUsable(AAlgorithm);
}

// Every HMAC call is checked: a failed one would otherwise hand back a MAC of garbage.
TIdDigestContext NewHMAC(TIdDigestAlgorithm AAlgorithm, const TBytes& AKey) {
  const EVP_MD* md = DigestOf(AAlgorithm);
  HMAC_CTX* ctx = HMACCallsBound() ? ossl::HMAC_CTX_new() : nullptr;
  // HMAC_Init_ex reads a null key as "keep the former key", and an empty vector's data() may be
  // null, so an empty key is passed as a real address with length 0.
  static const uint8_t kNoKey = 0;
  if (!ctx || !md ||
      ossl::HMAC_Init_ex(ctx, AKey.empty() ? &kNoKey : AKey.data(), static_cast<int>(AKey.size()), md, nullptr) != 1) {
    if (ctx) ossl::HMAC_CTX_free(ctx);
    RaiseCryptoError<EIdDigestInitEx>(RSOSSLHMACInitError);
  }
  return ctx;
}

void UpdateHMAC(TIdDigestContext AContext, const TBytes& ABytes) {
  if (ossl::HMAC_Update(static_cast<HMAC_CTX*>(AContext), ABytes.data(), ABytes.size()) != 1)
    RaiseCryptoError<EIdDigestError>(RSOSSLHMACUpdateError);
}

TBytes FinalHMAC(TIdDigestContext AContext) {
  auto* ctx = static_cast<HMAC_CTX*>(AContext);
  TBytes result(64);
  unsigned int length = 64;
  const int ok = ossl::HMAC_Final(ctx, result.data(), &length);
  ossl::HMAC_CTX_free(ctx);
  if (ok != 1) RaiseCryptoError<EIdDigestFinalEx>(RSOSSLHMACFinalError);
  result.resize(length);
  return result;
}

// Filled by position: the entries must follow the field order of TIdDigestProvider.
constexpr TIdDigestProvider kOpenSSLProvider = {
    HashingAvailable, DigestAvailable, NewDigest, UpdateDigest, FinalDigest,
    HMACAvailable,    HMACDigestAvailable, NewHMAC, UpdateHMAC, FinalHMAC,
};

}  // namespace

const TIdDigestProvider& OpenSSLDigestProvider() { return kOpenSSLProvider; }

bool GetFIPSMode() {
  if (ossl::EVP_default_properties_is_fips_enabled) return ossl::EVP_default_properties_is_fips_enabled(nullptr) == 1;
  return ossl::FIPS_mode && ossl::FIPS_mode() != 0;
}

bool SetFIPSMode(bool AMode) {
  // Chooses between the two interfaces as GetFIPSMode does, so both speak of the same switch.
  if (ossl::EVP_default_properties_enable_fips)
    return ossl::EVP_default_properties_enable_fips(nullptr, AMode ? 1 : 0) == 1;
  return ossl::FIPS_mode_set && ossl::FIPS_mode_set(AMode ? 1 : 0) == 1;
}

void CheckFIPSAllowsMD4() {
  if (GetFIPSMode()) throw EIdFIPSAlgorithmNotAllowed(Format(RSFIPSAlgorithmNotAllowed, {"MD4"}));
}

void CheckFIPSAllowsMD5() {
  if (GetFIPSMode()) throw EIdFIPSAlgorithmNotAllowed(Format(RSFIPSAlgorithmNotAllowed, {"MD5"}));
}

}  // namespace vrn
