#include "transport/crypto/hash_native.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vrn {

namespace {

inline uint32_t Rol(uint32_t x, int n) { return std::rotl(x, n); }

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) {
  return (uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, uint32_t(v >> 32));
  StoreBE32(p + 4, uint32_t(v));
}

// The SHA-512 round constants; SHA-256 uses the high halves of the first 64.
constexpr uint64_t kSHA512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t kSHA512Init[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr uint64_t kSHA384Init[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

// MD5's sine-derived constants: floor(|sin(i + 1)| * 2^32).
const uint32_t* MD5Constants() {
  static const auto table = [] {
    struct T {
      uint32_t v[64];
    } t{};
    for (int i = 0; i < 64; ++i)
      t.v[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
    return t;
  }();
  return table.v;
}

}  // namespace

void MD4TransformBlock(uint32_t AState[4], const uint8_t* ABlock) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(ABlock + 4 * i);
  uint32_t a = AState[0], b = AState[1], c = AState[2], d = AState[3];

  static constexpr int kS1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    uint32_t f = (b & c) | (~b & d);
    uint32_t t = Rol(a + f + x[i], kS1[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  static constexpr int kK2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kS2[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    uint32_t g = (b & c) | (b & d) | (c & d);
    uint32_t t = Rol(a + g + x[kK2[i]] + 0x5A827999u, kS2[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  static constexpr int kK3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kS3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t h = b ^ c ^ d;
    uint32_t t = Rol(a + h + x[kK3[i]] + 0x6ED9EBA1u, kS3[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  AState[0] += a;
  AState[1] += b;
  AState[2] += c;
  AState[3] += d;
}

void MD5TransformBlock(uint32_t AState[4], const uint8_t* ABlock) {
  static constexpr int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  const uint32_t* k = MD5Constants();
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(ABlock + 4 * i);
  uint32_t a = AState[0], b = AState[1], c = AState[2], d = AState[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rol(a + f + k[i] + x[g], kS[i / 16][i % 4]);
    a = t;
  }
  AState[0] += a;
  AState[1] += b;
  AState[2] += c;
  AState[3] += d;
}

void SHA1TransformBlock(uint32_t AState[5], const uint8_t* ABlock) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(ABlock + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = AState[0], b = AState[1], c = AState[2], d = AState[3], e = AState[4];
  auto round = [&](uint32_t f, uint32_t k, uint32_t word) {
    uint32_t t = Rol(a, 5) + f + e + k + word;
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  };
  // Four loops of twenty rounds keep the round function out of the inner branch.
  for (int i = 0; i < 20; ++i) round((b & c) | (~b & d), 0x5A827999u, w[i]);
  for (int i = 20; i < 40; ++i) round(b ^ c ^ d, 0x6ED9EBA1u, w[i]);
  for (int i = 40; i < 60; ++i) round((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[i]);
  for (int i = 60; i < 80; ++i) round(b ^ c ^ d, 0xCA62C1D6u, w[i]);
  AState[0] += a;
  AState[1] += b;
  AState[2] += c;
  AState[3] += d;
  AState[4] += e;
}

namespace {

// The SHA-256 (32-bit words, 64 rounds) and SHA-512 (64-bit words, 80 rounds) compressions
// differ only in word size, round count, constants and rotation amounts.
template <class W>
struct TSHA2Params;

template <>
struct TSHA2Params<uint32_t> {
  static constexpr int Rounds = 64;
  static constexpr int S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25}, s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10};
  static uint32_t K(int i) { return uint32_t(kSHA512K[i] >> 32); }
  static uint32_t Load(const uint8_t* p) { return LoadBE32(p); }
};

template <>
struct TSHA2Params<uint64_t> {
  static constexpr int Rounds = 80;
  static constexpr int S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41}, s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6};
  static uint64_t K(int i) { return kSHA512K[i]; }
  static uint64_t Load(const uint8_t* p) { return LoadBE64(p); }
};

template <class W>
void SHA2Transform(W AState[8], const uint8_t* ABlock) {
  using P = TSHA2Params<W>;
  W w[P::Rounds];
  for (int i = 0; i < 16; ++i) w[i] = P::Load(ABlock + sizeof(W) * i);
  for (int i = 16; i < P::Rounds; ++i) {
    const W x = w[i - 15], y = w[i - 2];
    const W s0 = std::rotr(x, P::s0[0]) ^ std::rotr(x, P::s0[1]) ^ (x >> P::s0[2]);
    const W s1 = std::rotr(y, P::s1[0]) ^ std::rotr(y, P::s1[1]) ^ (y >> P::s1[2]);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  W a = AState[0], b = AState[1], c = AState[2], d = AState[3];
  W e = AState[4], f = AState[5], g = AState[6], h = AState[7];
  for (int i = 0; i < P::Rounds; ++i) {
    const W S1 = std::rotr(e, P::S1[0]) ^ std::rotr(e, P::S1[1]) ^ std::rotr(e, P::S1[2]);
    const W t1 = h + S1 + ((e & f) ^ (~e & g)) + P::K(i) + w[i];
    const W S0 = std::rotr(a, P::S0[0]) ^ std::rotr(a, P::S0[1]) ^ std::rotr(a, P::S0[2]);
    const W t2 = S0 + ((a & b) ^ (a & c) ^ (b & c));
    h = g; g = f; f = e; e = d + t1;
    d = c; c = b; b = a; a = t1 + t2;
  }
  AState[0] += a; AState[1] += b; AState[2] += c; AState[3] += d;
  AState[4] += e; AState[5] += f; AState[6] += g; AState[7] += h;
}

}  // namespace

void SHA256TransformBlock(uint32_t AState[8], const uint8_t* ABlock) { SHA2Transform(AState, ABlock); }

void SHA512TransformBlock(uint64_t AState[8], const uint8_t* ABlock) { SHA2Transform(AState, ABlock); }

// ---------------------------------------------------------------------------------------------

void TIdNativeSHA2::Init() {
  for (int i = 0; i < 8; ++i) {
    FState32[i] = uint32_t(kSHA512Init[i] >> 32);
    FState64[i] = FKind == nsSHA384 ? kSHA384Init[i] : kSHA512Init[i];
  }
  FUsed = 0;
  FTotal = 0;
}

size_t TIdNativeSHA2::DigestSize() const {
  switch (FKind) {
    case nsSHA256: return 32;
    case nsSHA384: return 48;
    default: return 64;
  }
}

void TIdNativeSHA2::Transform(const uint8_t* ABlock) {
  if (FKind == nsSHA256) SHA256TransformBlock(FState32, ABlock);
  else SHA512TransformBlock(FState64, ABlock);
}

void TIdNativeSHA2::Update(const void* AData, size_t ALength) {
  const auto* p = static_cast<const uint8_t*>(AData);
  const size_t block = BlockSize();
  FTotal += ALength;
  if (FUsed > 0) {
    size_t take = std::min(block - FUsed, ALength);
    std::memcpy(FBlock + FUsed, p, take);
    FUsed += take;
    p += take;
    ALength -= take;
    if (FUsed < block) return;
    Transform(FBlock);
    FUsed = 0;
  }
  for (; ALength >= block; p += block, ALength -= block) Transform(p);
  if (ALength > 0) {
    std::memcpy(FBlock, p, ALength);
    FUsed = ALength;
  }
}

TBytes TIdNativeSHA2::Final() {
  const size_t block = BlockSize();
  const size_t lengthBytes = block == 64 ? 8 : 16;
  const uint64_t bits = FTotal * 8;
  FBlock[FUsed++] = 0x80;
  if (FUsed > block - lengthBytes) {
    std::memset(FBlock + FUsed, 0, block - FUsed);
    Transform(FBlock);
    FUsed = 0;
  }
  std::memset(FBlock + FUsed, 0, block - FUsed);
  // The length field is 64 or 128 bits; inputs here never pass 2^61 bytes, so the high part
  // of a 128-bit field stays zero.
  StoreBE64(FBlock + block - 8, bits);
  Transform(FBlock);

  TBytes result(DigestSize());
  if (FKind == nsSHA256) {
    for (int i = 0; i < 8; ++i) StoreBE32(result.data() + 4 * i, FState32[i]);
  } else {
    uint8_t full[64];
    for (int i = 0; i < 8; ++i) StoreBE64(full + 8 * i, FState64[i]);
    std::memcpy(result.data(), full, result.size());
  }
  return result;
}

namespace {
TBytes OneShot(TIdNativeSHA2::TKind AKind, const void* AData, size_t ALength) {
  TIdNativeSHA2 sha(AKind);
  sha.Update(AData, ALength);
  return sha.Final();
}
}  // namespace

TBytes NativeSHA256Digest(const void* AData, size_t ALength) {
  return OneShot(TIdNativeSHA2::nsSHA256, AData, ALength);
}
TBytes NativeSHA384Digest(const void* AData, size_t ALength) {
  return OneShot(TIdNativeSHA2::nsSHA384, AData, ALength);
}
TBytes NativeSHA512Digest(const void* AData, size_t ALength) {
  return OneShot(TIdNativeSHA2::nsSHA512, AData, ALength);
}

}  // namespace vrn
