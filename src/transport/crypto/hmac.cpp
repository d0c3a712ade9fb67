/*
 * Computes keyed digests by one of two routes, chosen at each HashValue call: a context of the
 * crypto library, or two nested digests built here with FHash. Prepare has to fill in the sizes
 * before either route runs, since the length of a generated key comes from them. FKey is shared
 * state: it may be filled or shortened on use and is kept for later calls.
 */
#include "transport/crypto/hmac.h"

#include "rtl/sysutils.h"

namespace vrn {

void RaiseHMACHashNotAvailable(const char* ADisplayName) {
  throw EIdHMACHashNotAvailable(Format(RSHMACHashNotAvailable, {ADisplayName}));
}

// The setup calls virtual methods, which reach the derived class only once its constructor is
// done.
void TIdHMAC::AfterConstruction() {
  TObject::AfterConstruction();
  Prepare();
}

void TIdHMAC::Prepare() {
  if (FPrepared) return;
  SetHashParameters();
  if (!ProviderHMACAvailable()) FHash = CreateHashObject();
  FPrepared = true;
}

TIdBytes TIdHMAC::HashValue(const TIdBytes& ABuffer, int ATruncateTo) {
  Prepare();  // for an object made without Make
  TIdBytes result = IsHMACIntfAvailable() ? LibraryHashValue(ABuffer) : OwnHashValue(ABuffer);
  if (ATruncateTo >= 0 && static_cast<size_t>(ATruncateTo) < result.size()) result.resize(static_cast<size_t>(ATruncateTo));
  return result;
}

TIdBytes TIdHMAC::LibraryHashValue(const TIdBytes& ABuffer) {
  if (FKey.empty()) FKey = TIdHMACKeyBuilder::Key(FHashSize);
  TIdDigestContext context = CreateHMACContext(FKey);
  return FeedAndFinal(context, [&] { ProviderUpdateHMAC(context, ABuffer); }, &ProviderFinalHMAC);
}

TIdBytes TIdHMAC::OwnHashValue(const TIdBytes& ABuffer) {
  // The library may offer HMAC in general but not this digest; then no digest object was
  // made at construction and we make it now.
  if (!FHash) FHash = CreateHashObject();
  if (FKey.empty()) FKey = TIdHMACKeyBuilder::Key(FHashSize);
  // A key longer than a block is replaced by its digest in FKey itself, so Key() returns that
  // digest from then on. With SHA-256, 100 bytes become 32, which the padding below fills up to 64
  // with zeros.
  if (static_cast<int>(FKey.size()) > FBlockSize) FKey = FHash->HashBytes(FKey);

  TIdBytes padded = FKey;
  padded.resize(static_cast<size_t>(FBlockSize), 0);
  TIdBytes inner(padded.size() + ABuffer.size());
  for (size_t i = 0; i < padded.size(); ++i) inner[i] = padded[i] ^ 0x36;
  std::copy(ABuffer.begin(), ABuffer.end(), inner.begin() + static_cast<std::ptrdiff_t>(padded.size()));
  const TIdBytes innerDigest = FHash->HashBytes(inner);

  TIdBytes outer(padded.size() + innerDigest.size());
  for (size_t i = 0; i < padded.size(); ++i) outer[i] = padded[i] ^ 0x5C;
  std::copy(innerDigest.begin(), innerDigest.end(), outer.begin() + static_cast<std::ptrdiff_t>(padded.size()));
  return FHash->HashBytes(outer);
}

namespace {
// ASize random bytes from 0 to 254 (255 is drawn again, so the rest stay uniform).
TIdBytes RandomBytesBelow255(int ASize) {
  // Refills the pool until enough bytes are kept: 70 bytes need at least two draws, as one yields
  // 64 at most.
  TIdBytes result;
  if (ASize <= 0) return result;
  result.reserve(static_cast<size_t>(ASize));
  uint8_t pool[64];
  while (static_cast<int>(result.size()) < ASize) {
    GetRandomBytes(pool, sizeof(pool));
    for (uint8_t b : pool) {
      if (b == 255) continue;
      result.push_back(b);
      if (static_cast<int>(result.size()) == ASize) break;
    }
  }
  return result;
}
}  // namespace

TIdBytes TIdHMACKeyBuilder::Key(int ASize) { return RandomBytesBelow255(ASize); }

TIdBytes TIdHMACKeyBuilder::IV(int ASize) { return RandomBytesBelow255(ASize); }

}  // namespace vrn
