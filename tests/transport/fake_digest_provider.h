// A digest provider for tests that stands in for the crypto library: it reports what a test
// asks for, counts its calls, and computes values with our own code.
#pragma once

#include <memory>

#include "transport/core/tls_provider_hooks.h"
#include "transport/crypto/hash.h"
#include "transport/crypto/hash_native.h"

namespace vrn::test {

// Builds a table of digest callbacks whose answers come from static switches and whose results
// come from the project's own hash code. A new-context callback allocates a TContext, Update
// gathers input in it, and the final callback computes the result in one go and frees it. Switches
// and counters are static, so they outlive a test until Reset runs.
struct TFakeDigestProvider {
  struct TContext {
    TIdDigestAlgorithm Algorithm;
    TBytes Data;
    TBytes Key;
  };

  static inline bool Hashing = true;
  static inline uint32_t Digests = 0xFF;  // bit per TIdDigestAlgorithm
  static inline bool HMAC = false;
  static inline uint32_t HMACDigests = 0xFF;
  static inline bool FailUpdate = false;
  static inline int News = 0, Updates = 0, Finals = 0;

  static void Reset() {
    Hashing = true;
    Digests = 0xFF;
    HMAC = false;
    HMACDigests = 0xFF;
    FailUpdate = false;
    News = Updates = Finals = 0;
  }

  // The digest computed without the library (the default provider is put in place meanwhile).
  static TBytes Digest(TIdDigestAlgorithm AAlgorithm, const TBytes& AData) {
    // Remembers whichever table is active, so a call made from a final callback leaves the fake
    // installed afterwards.
    const TIdDigestProvider* saved = &CurrentDigestProvider();
    SetDigestProvider(nullptr);
    TBytes r;
    switch (AAlgorithm) {
      case idaMD4: r = TIdHashMessageDigest4().HashBytes(AData); break;
      case idaMD5: r = TIdHashMessageDigest5().HashBytes(AData); break;
      case idaSHA1: r = TIdHashSHA1().HashBytes(AData); break;
      case idaSHA256: r = NativeSHA256Digest(AData); break;
      case idaSHA384: r = NativeSHA384Digest(AData); break;
      case idaSHA512: r = NativeSHA512Digest(AData); break;
      // An algorithm not listed gives an empty result rather than an error.
      default: break;
    }
    SetDigestProvider(saved);
    return r;
  }

  static size_t BlockSizeOf(TIdDigestAlgorithm AAlgorithm) {
    return AAlgorithm == idaSHA384 || AAlgorithm == idaSHA512 ? 128 : 64;
  }

  static TBytes Hmac(TIdDigestAlgorithm AAlgorithm, TBytes AKey, const TBytes& AData) {
    const size_t block = BlockSizeOf(AAlgorithm);
    // Only a key longer than the block is hashed: with SHA-256 a 100-byte key shrinks to 32 bytes
    // and is then zero-padded to 64, while with SHA-512 it is just padded to 128.
    if (AKey.size() > block) AKey = Digest(AAlgorithm, AKey);
    AKey.resize(block, 0);
    TBytes inner, outer;
    for (uint8_t b : AKey) inner.push_back(b ^ 0x36);
    inner.insert(inner.end(), AData.begin(), AData.end());
    for (uint8_t b : AKey) outer.push_back(b ^ 0x5C);
    TBytes i = Digest(AAlgorithm, inner);
    outer.insert(outer.end(), i.begin(), i.end());
    return Digest(AAlgorithm, outer);
  }

  static void Update(TIdDigestContext c, const TBytes& b) {
    // Counted before the failure check, so a refused update still shows in Updates though its data
    // is not added.
    ++Updates;
    if (FailUpdate) throw EIdDigestInitEx(RSOSSLEVPDigestUpdateError);
    auto* ctx = static_cast<TContext*>(c);
    ctx->Data.insert(ctx->Data.end(), b.begin(), b.end());
  }

  static const TIdDigestProvider& Table() {
    // The entries are positional, five for plain digests and then five for HMAC. They read the
    // switches at call time, so a test can change them after installation.
    static const TIdDigestProvider table = {
        [] { return Hashing; },
        [](TIdDigestAlgorithm a) { return (Digests >> a & 1) != 0; },
        [](TIdDigestAlgorithm a) -> TIdDigestContext {
          ++News;
          return new TContext{a, {}, {}};
        },
        &Update,
        [](TIdDigestContext c) {
          ++Finals;
          // Takes ownership, so the context is freed even if hashing throws; the handle is dead
          // after this call.
          std::unique_ptr<TContext> ctx(static_cast<TContext*>(c));
          return Digest(ctx->Algorithm, ctx->Data);
        },
        [] { return HMAC; },
        [](TIdDigestAlgorithm a) { return (HMACDigests >> a & 1) != 0; },
        [](TIdDigestAlgorithm a, const TBytes& key) -> TIdDigestContext {
          // Shares its counter with plain digests, so News counts both kinds.
          ++News;
          return new TContext{a, {}, key};
        },
        &Update,
        [](TIdDigestContext c) {
          ++Finals;
          std::unique_ptr<TContext> ctx(static_cast<TContext*>(c));
          return Hmac(ctx->Algorithm, ctx->Key, ctx->Data);
        },
    };
    return table;
  }
};

// Installs the fake provider for one test and restores the default table afterwards.
struct TFakeProviderScope {
  TFakeProviderScope() {
    TFakeDigestProvider::Reset();
    SetDigestProvider(&TFakeDigestProvider::Table());
  }
  // Puts back the default table, not the previous one, so scopes must not be nested.
  ~TFakeProviderScope() { SetDigestProvider(nullptr); }
  TFakeProviderScope(const TFakeProviderScope&) = delete;
  TFakeProviderScope& operator=(const TFakeProviderScope&) = delete;
};

}  // namespace vrn::test
