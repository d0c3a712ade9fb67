// Message digests: MD4, MD5 and SHA-1 computed by the crypto library when its digest provider
// serves them and by our own code otherwise, and SHA-256/384/512 through the library only.
// A digest object holds its native state, so one thread uses it at a time; whoever makes one
// owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtl/streams.h"
#include "transport/core/bytes.h"
#include "transport/core/text_encoding.h"
#include "transport/core/tls_provider_hooks.h"

namespace vrn {

class TIdHash : public TObject {
 public:
  VRN_CLASSNAME(TIdHash)
  // Whether the digest can be computed now.
  static bool IsAvailable() { return true; }

  // AStartPos >= 0 first moves the stream there; hashes the rest of the stream, cut to ASize
  // when ASize >= 0.
  TIdBytes HashStream(TStream* AStream, int64_t AStartPos, int64_t ASize);
  // From the stream's position to its end.
  TIdBytes HashStream(TStream* AStream) { return HashStream(AStream, -1, -1); }
  TIdBytes HashBytes(const TIdBytes& ASrc);
  // The text's bytes in ADestEncoding (the suite default, ASCII, when none is given).
  TIdBytes HashString(const std::string& ASrc, const IIdTextEncodingPtr& ADestEncoding = nullptr);

  // The same digests as two upper-case hexadecimal digits per byte.
  std::string HashStreamAsHex(TStream* AStream, int64_t AStartPos = -1, int64_t ASize = -1);
  std::string HashBytesAsHex(const TIdBytes& ASrc);
  std::string HashStringAsHex(const std::string& ASrc, const IIdTextEncodingPtr& ADestEncoding = nullptr);

  // The digest of the next ASize bytes of the stream; a stream that ends early gives the
  // digest of what it delivered.
  virtual TIdBytes DigestStream(TStream* AStream, int64_t ASize) = 0;
  virtual std::string DigestToHex(const TIdBytes& AHash);
};

// A digest the crypto library computes through the digest provider table.
class TIdHashIntF : public TIdHash {
 public:
  VRN_CLASSNAME(TIdHashIntF)
  static bool IsAvailable() { return ProviderHashingAvailable(); }
  TIdBytes DigestStream(TStream* AStream, int64_t ASize) override;
  // Whether the library serves this object's digest now.
  virtual bool IsIntfAvailable() const { return ProviderHashingAvailable(); }

 protected:
  virtual TIdDigestContext CreateDigestContext() = 0;
  // True when the provider reports hashing and this digest.
  static bool LibraryServes(TIdDigestAlgorithm AAlgorithm) {
    return ProviderHashingAvailable() && ProviderDigestAvailable(AAlgorithm);
  }
};

// A digest with our own implementation besides the library's: the choice is made again on
// every digest, so one object may switch once OpenSSL is loaded (the values are the same).
class TIdHashNativeAndIntF : public TIdHashIntF {
 public:
  VRN_CLASSNAME(TIdHashNativeAndIntF)
  // Our own code serves whenever the library does not.
  static bool IsAvailable() { return true; }
  TIdBytes DigestStream(TStream* AStream, int64_t ASize) override;

 protected:
  virtual TIdBytes NativeDigestStream(TStream* AStream, int64_t ASize);
};

// The 64-byte block machinery of MD4 and MD5.
class TIdHashMessageDigest : public TIdHashNativeAndIntF {
 public:
  VRN_CLASSNAME(TIdHashMessageDigest)

 protected:
  virtual void TransformBlock() = 0;
  void ClearBlock();
  TIdBytes FCBuffer = TIdBytes(64);
};

class TIdHashMessageDigest4 : public TIdHashMessageDigest {
 public:
  VRN_CLASSNAME(TIdHashMessageDigest4)
  bool IsIntfAvailable() const override { return LibraryServes(idaMD4); }

 protected:
  void TransformBlock() override;
  TIdBytes NativeDigestStream(TStream* AStream, int64_t ASize) override;
  TIdDigestContext CreateDigestContext() override { return ProviderNewDigest(idaMD4); }
  uint32_t FState[4] = {};
};

class TIdHashMessageDigest5 : public TIdHashMessageDigest4 {
 public:
  VRN_CLASSNAME(TIdHashMessageDigest5)
  bool IsIntfAvailable() const override { return LibraryServes(idaMD5); }

 protected:
  void TransformBlock() override;
  TIdDigestContext CreateDigestContext() override { return ProviderNewDigest(idaMD5); }
};

class TIdHashSHA1 : public TIdHashNativeAndIntF {
 public:
  VRN_CLASSNAME(TIdHashSHA1)
  bool IsIntfAvailable() const override { return LibraryServes(idaSHA1); }

 protected:
  TIdBytes NativeDigestStream(TStream* AStream, int64_t ASize) override;
  TIdDigestContext CreateDigestContext() override { return ProviderNewDigest(idaSHA1); }
  uint32_t FCheckSum[5] = {};
  TIdBytes FCBuffer = TIdBytes(64);
};

// SHA-2 exists only through the library: IsAvailable follows the provider's answers, and using
// an object while it is false gives an empty digest. Callers ask IsAvailable first.
template <TIdDigestAlgorithm AAlgorithm>
class TIdHashLibraryOnly : public TIdHashIntF {
 public:
  static bool IsAvailable() { return LibraryServes(AAlgorithm); }
  bool IsIntfAvailable() const override { return LibraryServes(AAlgorithm); }

 protected:
  TIdDigestContext CreateDigestContext() override { return ProviderNewDigest(AAlgorithm); }
};

class TIdHashSHA256 : public TIdHashLibraryOnly<idaSHA256> {
 public:
  VRN_CLASSNAME(TIdHashSHA256)
};

class TIdHashSHA384 : public TIdHashLibraryOnly<idaSHA384> {
 public:
  VRN_CLASSNAME(TIdHashSHA384)
};

class TIdHashSHA512 : public TIdHashLibraryOnly<idaSHA512> {
 public:
  VRN_CLASSNAME(TIdHashSHA512)
};

// A class reference: makes a new digest object of one class.
using TIdHashClass = std::unique_ptr<TIdHash> (*)();
template <class T>
std::unique_ptr<TIdHash> CreateHashOf() {
  return std::make_unique<T>();
}

}  // namespace vrn
