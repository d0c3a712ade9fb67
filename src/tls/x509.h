// Read-only views on OpenSSL certificates and ciphers, for handler events and components:
// TIdX509 (one certificate) with its names, fingerprints and signature, and TIdSSLCipher (the
// cipher of a session). Every value is computed on demand from the library object; the wrappers
// copy nothing, so a wrapper must not outlive the object under it. A TIdX509 frees its
// certificate only when it was made with aCanFreeX509.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtl/strings.h"
#include "rtl/types.h"

namespace vrn {

namespace ossl {
struct X509;
struct X509_NAME;
struct EVP_MD;
}  // namespace ossl

class TIdSSLSocket;

struct TIdSSLEVP_MD {
  Cardinal Length = 0;
  uint8_t MD[64] = {};
};

union TIdSSLULong {
  uint8_t B[4];
  Word W[2];
  Integer L;
  Cardinal C;
};

// Two lower-case hexadecimal digits per byte, joined by ":".
std::string BytesToColonHex(const uint8_t* AData, size_t ALength);

// A UTCTime ("YYMMDDHHMMSS...") or GeneralizedTime ("YYYYMMDDHHMMSS...") text as local time;
// false when the text cannot be decoded. A two-digit year below 50 is 20YY, otherwise 19YY.
bool DecodeX509Time(const std::string& AText, bool AGeneralized, TDateTime& VValue);

class TIdX509Name : public TObject {
 public:
  explicit TIdX509Name(ossl::X509_NAME* aX509Name) : FX509Name(aX509Name) {}
  VRN_CLASSNAME(TIdX509Name)
  std::string OneLine() const;
  TIdSSLULong Hash() const;
  // Eight lower-case hexadecimal digits.
  std::string HashAsString() const;
  ossl::X509_NAME* CertificateName() const { return FX509Name; }

 private:
  ossl::X509_NAME* FX509Name;
};

class TIdX509Info : public TObject {
 public:
  explicit TIdX509Info(ossl::X509* aX509) : FX509(aX509) {}
  VRN_CLASSNAME(TIdX509Info)
  ossl::X509* Certificate() const { return FX509; }

 protected:
  ossl::X509* FX509;
};

class TIdX509Fingerprints : public TIdX509Info {
 public:
  using TIdX509Info::TIdX509Info;
  VRN_CLASSNAME(TIdX509Fingerprints)
  // MD5 raises EIdFIPSAlgorithmNotAllowed in FIPS mode; a SHA-2 digest the library lacks is
  // empty (length 0).
  TIdSSLEVP_MD MD5() const;
  TIdSSLEVP_MD SHA1() const;
  TIdSSLEVP_MD SHA224() const;
  TIdSSLEVP_MD SHA256() const;
  TIdSSLEVP_MD SHA384() const;
  TIdSSLEVP_MD SHA512() const;
  std::string MD5AsString() const;
  std::string SHA1AsString() const;
  std::string SHA224AsString() const;
  std::string SHA256AsString() const;
  std::string SHA384AsString() const;
  std::string SHA512AsString() const;
};

class TIdX509SigInfo : public TIdX509Info {
 public:
  using TIdX509Info::TIdX509Info;
  VRN_CLASSNAME(TIdX509SigInfo)
  // The signature bytes as hex text.
  std::string Signature() const;
  // The signature algorithm's identifier (for example sha256WithRSAEncryption), 0 when unknown.
  Integer SigType() const;
  std::string SigTypeAsString() const;
};

class TIdX509 : public TObject {
 public:
  TIdX509(ossl::X509* aX509, bool aCanFreeX509 = true);
  ~TIdX509() override;
  VRN_CLASSNAME(TIdX509)

  // 0 for version 1, 2 for version 3.
  Integer Version() const;
  TIdX509SigInfo* SigInfo() { return &FSigInfo; }
  TIdX509Fingerprints* Fingerprints() { return &FFingerprints; }
  // MD5, without the FIPS check.
  TIdSSLEVP_MD Fingerprint() const;
  std::string FingerprintAsString() const;
  TIdX509Name* Subject();
  TIdX509Name* Issuer();
  TDateTime notBefore() const;
  TDateTime notAfter() const;
  std::string SerialNumber() const;
  TStrings* DisplayInfo();
  ossl::X509* Certificate() const { return FX509; }

 private:
  ossl::X509* FX509;
  bool FCanFreeX509;
  TIdX509Fingerprints FFingerprints;
  TIdX509SigInfo FSigInfo;
  std::unique_ptr<TIdX509Name> FSubject;
  std::unique_ptr<TIdX509Name> FIssuer;
  std::unique_ptr<TStringList> FDisplayInfo;
};

// The cipher of a session, asked of the session at every read.
class TIdSSLCipher : public TObject {
 public:
  explicit TIdSSLCipher(TIdSSLSocket* AOwner) : FSSLSocket(AOwner) {}
  VRN_CLASSNAME(TIdSSLCipher)
  std::string Description() const;
  std::string Name() const;
  Integer Bits() const;
  std::string Version() const;

 private:
  TIdSSLSocket* FSSLSocket;
};

}  // namespace vrn
