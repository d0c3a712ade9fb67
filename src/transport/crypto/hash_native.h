// Our own digest code: the MD4, MD5, SHA-1, SHA-256 and SHA-512 compression functions and
// one-shot SHA-2 digests. The digest classes use these when no crypto library serves them, and
// the pack's SHA-2 helpers fall back on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/types.h"

namespace vrn {

// Each transform folds one block into the state; blocks are 64 bytes (128 for SHA-512).
void MD4TransformBlock(uint32_t AState[4], const uint8_t* ABlock);
void MD5TransformBlock(uint32_t AState[4], const uint8_t* ABlock);
void SHA1TransformBlock(uint32_t AState[5], const uint8_t* ABlock);
void SHA256TransformBlock(uint32_t AState[8], const uint8_t* ABlock);
void SHA512TransformBlock(uint64_t AState[8], const uint8_t* ABlock);

// Incremental SHA-2 with a 64-byte (SHA-256) or 128-byte (SHA-384/512) block; Final returns
// the digest (32, 48 or 64 bytes) and leaves the object to be reset with Init.
class TIdNativeSHA2 {
 public:
  enum TKind : uint8_t { nsSHA256, nsSHA384, nsSHA512 };
  explicit TIdNativeSHA2(TKind AKind) : FKind(AKind) { Init(); }
  void Init();
  void Update(const void* AData, size_t ALength);
  TBytes Final();
  size_t DigestSize() const;

 private:
  size_t BlockSize() const { return FKind == nsSHA256 ? 64 : 128; }
  void Transform(const uint8_t* ABlock);

  TKind FKind;
  uint32_t FState32[8] = {};
  uint64_t FState64[8] = {};
  uint8_t FBlock[128] = {};
  size_t FUsed = 0;
  uint64_t FTotal = 0;  // bytes hashed; the bit count never passes 2^64 here
};

// One-shot digests of exactly the given bytes.
TBytes NativeSHA256Digest(const void* AData, size_t ALength);
TBytes NativeSHA384Digest(const void* AData, size_t ALength);
TBytes NativeSHA512Digest(const void* AData, size_t ALength);
inline TBytes NativeSHA256Digest(const TBytes& ABytes) { return NativeSHA256Digest(ABytes.data(), ABytes.size()); }
inline TBytes NativeSHA384Digest(const TBytes& ABytes) { return NativeSHA384Digest(ABytes.data(), ABytes.size()); }
inline TBytes NativeSHA512Digest(const TBytes& ABytes) { return NativeSHA512Digest(ABytes.data(), ABytes.size()); }

}  // namespace vrn
