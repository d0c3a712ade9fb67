// Keyed digests after RFC 2104. The crypto library computes them when its provider offers HMAC
// for the digest; otherwise the object builds the inner and outer digests itself with a digest
// object it owns. Make them with Make<T>()/MakeOwned<T>() (construction picks the path and may
// raise EIdHMACHashNotAvailable); one thread uses an object at a time.
#pragma once

#include <memory>
#include <string>

#include "transport/crypto/hash.h"

namespace vrn {

inline constexpr const char* RSHMACHashNotAvailable = "HMAC hash algorithm \"%s\" is not available";

class TIdHMAC : public TObject {
 public:
  VRN_CLASSNAME(TIdHMAC)
  void AfterConstruction() override;

  int HashSize() const { return FHashSize; }
  int BlockSize() const { return FBlockSize; }
  const std::string& HashName() const { return FHashName; }
  // Empty until set, or until the first HashValue generates a random one and keeps it.
  const TIdBytes& Key() const { return FKey; }
  void SetKey(const TIdBytes& AValue) { FKey = AValue; }

  // The HMAC of ABuffer under Key; only the first ATruncateTo bytes when 0 <= ATruncateTo is
  // below the digest length.
  TIdBytes HashValue(const TIdBytes& ABuffer, int ATruncateTo = -1);

 protected:
  // Raises EIdHMACHashNotAvailable when the digest class is not available.
  virtual std::unique_ptr<TIdHash> CreateHashObject() = 0;
  virtual void SetHashParameters() = 0;
  virtual bool IsHMACIntfAvailable() const { return ProviderHMACAvailable(); }
  virtual TIdDigestContext CreateHMACContext(const TIdBytes& AKey) = 0;

  // Creates a T, or raises the not-available error naming ADisplayName.
  template <class T>
  static std::unique_ptr<TIdHash> CreateHashIfAvailable(const char* ADisplayName);

  int FHashSize = 0;
  int FBlockSize = 0;
  TIdBytes FKey;
  std::unique_ptr<TIdHash> FHash;
  std::string FHashName;

 private:
  void Prepare();
  TIdBytes LibraryHashValue(const TIdBytes& ABuffer);
  TIdBytes OwnHashValue(const TIdBytes& ABuffer);
  bool FPrepared = false;
};

[[noreturn]] void RaiseHMACHashNotAvailable(const char* ADisplayName);

template <class T>
std::unique_ptr<TIdHash> TIdHMAC::CreateHashIfAvailable(const char* ADisplayName) {
  if (!T::IsAvailable()) RaiseHMACHashNotAvailable(ADisplayName);
  return std::make_unique<T>();
}

// One HMAC class per digest: its sizes, name, digest class and provider entry.
template <class THash, TIdDigestAlgorithm AAlgorithm, int AHashSize, int ABlockSize>
class TIdHMACOf : public TIdHMAC {
 protected:
  void SetHashParameters() override {
    FHashSize = AHashSize;
    FBlockSize = ABlockSize;
    FHashName = Name();
  }
  std::unique_ptr<TIdHash> CreateHashObject() override { return CreateHashIfAvailable<THash>(DisplayName()); }
  bool IsHMACIntfAvailable() const override {
    return ProviderHMACAvailable() && ProviderHMACDigestAvailable(AAlgorithm);
  }
  TIdDigestContext CreateHMACContext(const TIdBytes& AKey) override { return ProviderNewHMAC(AAlgorithm, AKey); }
  virtual const char* Name() const = 0;
  virtual const char* DisplayName() const = 0;
};

class TIdHMACMD5 : public TIdHMACOf<TIdHashMessageDigest5, idaMD5, 16, 64> {
 public:
  VRN_CLASSNAME(TIdHMACMD5)
 protected:
  const char* Name() const override { return "MD5"; }
  const char* DisplayName() const override { return "MD5"; }
};

class TIdHMACSHA1 : public TIdHMACOf<TIdHashSHA1, idaSHA1, 20, 64> {
 public:
  VRN_CLASSNAME(TIdHMACSHA1)
 protected:
  const char* Name() const override { return "SHA1"; }
  const char* DisplayName() const override { return "SHA-1"; }
};

class TIdHMACSHA256 : public TIdHMACOf<TIdHashSHA256, idaSHA256, 32, 64> {
 public:
  VRN_CLASSNAME(TIdHMACSHA256)
 protected:
  const char* Name() const override { return "SHA256"; }
  const char* DisplayName() const override { return "SHA-256"; }
};

class TIdHMACSHA384 : public TIdHMACOf<TIdHashSHA384, idaSHA384, 48, 128> {
 public:
  VRN_CLASSNAME(TIdHMACSHA384)
 protected:
  const char* Name() const override { return "SHA384"; }
  const char* DisplayName() const override { return "SHA-384"; }
};

class TIdHMACSHA512 : public TIdHMACOf<TIdHashSHA512, idaSHA512, 64, 128> {
 public:
  VRN_CLASSNAME(TIdHMACSHA512)
 protected:
  const char* Name() const override { return "SHA512"; }
  const char* DisplayName() const override { return "SHA-512"; }
};

// Random key and initialisation-vector bytes from the kernel's generator, each 0 to 254.
class TIdHMACKeyBuilder {
 public:
  static TIdBytes Key(int ASize);
  static TIdBytes IV(int ASize);
};

}  // namespace vrn
