#include "transport/crypto/hash.h"

#include <algorithm>
#include <cstring>

#include "transport/crypto/hash_native.h"

namespace vrn {

namespace {

constexpr int64_t kLibraryChunk = 2048;

// Feeds the next ASize bytes of the stream through ATransform in 64-byte blocks held in
// ABlock, then pads the last block (0x80, zeros, the 64-bit bit count in the given byte order)
// and transforms it. Stops early when the stream ends; the count covers what was read.
template <class TTransform>
void NativeDigestBlocks(TStream* AStream, int64_t ASize, uint8_t* ABlock, TTransform ATransform,
                        bool ABigEndianLength) {
  uint64_t total = 0;
  size_t used = 0;
  uint8_t chunk[4096];
  int64_t remaining = ASize > 0 ? ASize : 0;
  while (remaining > 0) {
    const int64_t want = std::min<int64_t>(remaining, sizeof(chunk));
    const int64_t got = AStream->Read(chunk, want);
    if (got <= 0) break;
    total += static_cast<uint64_t>(got);
    remaining -= got;
    size_t i = 0;
    while (i < static_cast<size_t>(got)) {
      const size_t take = std::min<size_t>(64 - used, static_cast<size_t>(got) - i);
      std::memcpy(ABlock + used, chunk + i, take);
      used += take;
      i += take;
      if (used == 64) {
        ATransform();
        used = 0;
      }
    }
    if (got < want) break;
  }
  ABlock[used++] = 0x80;
  if (used > 56) {
    std::memset(ABlock + used, 0, 64 - used);
    ATransform();
    used = 0;
  }
  std::memset(ABlock + used, 0, 56 - used);
  const uint64_t bits = total * 8;
  for (int k = 0; k < 8; ++k) {
    const int shift = ABigEndianLength ? 8 * (7 - k) : 8 * k;
    ABlock[56 + k] = static_cast<uint8_t>(bits >> shift);
  }
  ATransform();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdHash
// ---------------------------------------------------------------------------------------------

TIdBytes TIdHash::HashStream(TStream* AStream, int64_t AStartPos, int64_t ASize) {
  if (AStartPos >= 0) AStream->SetPosition(AStartPos);
  int64_t count = std::max<int64_t>(0, AStream->Size() - AStream->Position());
  if (ASize >= 0 && ASize < count) count = ASize;
  return DigestStream(AStream, count);
}

TIdBytes TIdHash::HashBytes(const TIdBytes& ASrc) {
  TBytesStream stream(ASrc);
  return DigestStream(&stream, stream.Size());
}

TIdBytes TIdHash::HashString(const std::string& ASrc, const IIdTextEncodingPtr& ADestEncoding) {
  TBytesStream stream(TextToBytes(ASrc, ADestEncoding ? ADestEncoding : SharedDefaultEncoding()));
  return DigestStream(&stream, stream.Size());
}

std::string TIdHash::HashStreamAsHex(TStream* AStream, int64_t AStartPos, int64_t ASize) {
  return DigestToHex(HashStream(AStream, AStartPos, ASize));
}

std::string TIdHash::HashBytesAsHex(const TIdBytes& ASrc) { return DigestToHex(HashBytes(ASrc)); }

std::string TIdHash::HashStringAsHex(const std::string& ASrc, const IIdTextEncodingPtr& ADestEncoding) {
  return DigestToHex(HashString(ASrc, ADestEncoding));
}

std::string TIdHash::DigestToHex(const TIdBytes& AHash) { return BytesToHexStr(AHash); }

// ---------------------------------------------------------------------------------------------
// Library and native paths
// ---------------------------------------------------------------------------------------------

TIdBytes TIdHashIntF::DigestStream(TStream* AStream, int64_t ASize) {
  TIdDigestContext context = CreateDigestContext();
  auto feed = [&] {
    TIdBytes buffer(kLibraryChunk);
    int64_t remaining = ASize;
    while (remaining > 0) {
      const int64_t got = AStream->Read(buffer.data(), std::min(remaining, kLibraryChunk));
      if (got < 1) break;
      if (got < kLibraryChunk) {
        ProviderUpdateDigest(context, TIdBytes(buffer.begin(), buffer.begin() + got));
        break;
      }
      ProviderUpdateDigest(context, buffer);
      remaining -= got;
    }
  };
  return FeedAndFinal(context, feed, &ProviderFinalDigest);
}

TIdBytes TIdHashNativeAndIntF::DigestStream(TStream* AStream, int64_t ASize) {
  if (IsIntfAvailable()) return TIdHashIntF::DigestStream(AStream, ASize);
  return NativeDigestStream(AStream, ASize);
}

TIdBytes TIdHashNativeAndIntF::NativeDigestStream(TStream*, int64_t) { return {}; }

void TIdHashMessageDigest::ClearBlock() { std::fill(FCBuffer.begin(), FCBuffer.end(), uint8_t(0)); }

void TIdHashMessageDigest4::TransformBlock() { MD4TransformBlock(FState, FCBuffer.data()); }

void TIdHashMessageDigest5::TransformBlock() { MD5TransformBlock(FState, FCBuffer.data()); }

TIdBytes TIdHashMessageDigest4::NativeDigestStream(TStream* AStream, int64_t ASize) {
  static constexpr uint32_t kInit[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  std::copy(std::begin(kInit), std::end(kInit), FState);
  ClearBlock();
  NativeDigestBlocks(AStream, ASize, FCBuffer.data(), [this] { TransformBlock(); }, false);
  TIdBytes result(16);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) result[4 * i + k] = static_cast<uint8_t>(FState[i] >> (8 * k));
  return result;
}

TIdBytes TIdHashSHA1::NativeDigestStream(TStream* AStream, int64_t ASize) {
  static constexpr uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::copy(std::begin(kInit), std::end(kInit), FCheckSum);
  std::fill(FCBuffer.begin(), FCBuffer.end(), uint8_t(0));
  NativeDigestBlocks(AStream, ASize, FCBuffer.data(), [this] { SHA1TransformBlock(FCheckSum, FCBuffer.data()); }, true);
  TIdBytes result(20);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) result[4 * i + k] = static_cast<uint8_t>(FCheckSum[i] >> (8 * (3 - k)));
  return result;
}

}  // namespace vrn
