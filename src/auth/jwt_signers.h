// The JWT signature algorithms (RFC 7518): HMAC with SHA-2 (HS256/384/512) on the transport's
// HMAC classes, RSASSA-PKCS1-v1_5 (RS256/384/512) and ECDSA (ES256/384/512) on OpenSSL, which
// is loaded at run time. The JWT client signs with them, the JWT server verifies.
//
// The signers keep no state between calls: one instance serves any number of threads at once.
// Keys arrive as PEM text (no pass phrase). Sign raises Exception with the texts below for a key
// or library that cannot be used; Validate answers false for a signature that does not match
// and raises for a key or library that cannot be used. Everything taken from OpenSSL is freed
// on every path, and the thread's OpenSSL error queue is left empty, so a connection thread
// that also speaks TLS never meets a stale entry.
//
// Entry points the common binding does not carry are looked up by name in the loaded crypto
// library ("Method <name> cannot be loaded." when one is missing).
#pragma once

#include <string>

#include "auth/jwt_model.h"
#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

constexpr const char* RSJWTSHA256NotAvailable = "SHA256 hashing is not available!";
constexpr const char* RSJWTSHA384NotAvailable = "SHA384 hashing is not available!";
constexpr const char* RSJWTSHA512NotAvailable = "SHA512 hashing is not available!";
constexpr const char* RSJWTMethodNotLoaded = "Method %s cannot be loaded.";
constexpr const char* RSJWTUnableLoadPrivateKey = "Unable to load private key";
constexpr const char* RSJWTUnableExtractPrivateKey = "Unable to extract private key";
constexpr const char* RSJWTUnableInitContext = "Unable to init context";
constexpr const char* RSJWTUnableUpdateContext = "Unable to update context with payload";
constexpr const char* RSJWTCannotLoadPublicKey = "Cannot Load Public Key.";
constexpr const char* RSJWTUnableGetECKey = "Unable to get EC Key";
constexpr const char* RSJWTUnableSignECDSA = "Unable to sign ECDSA";
constexpr const char* RSJWTCannotGetECKey = "Cannot get EC_KEY.";
constexpr const char* RSJWTHSKeyIsAsymmetric =
    "The HS secret is an asymmetric key or certificate and cannot be used as an HMAC secret.";
constexpr const char* RSJWTECCurveMismatch = "The EC key's curve is not the curve of %s.";

// The key text is an asymmetric key or a certificate: it holds a PEM begin line ("-----BEGIN
// PUBLIC KEY-----", "-----BEGIN CERTIFICATE-----", ...), or starts with an OpenSSH public key's
// type ("ssh-rsa ", "ecdsa-sha2-nistp256 ", ...). Such text is public or structured, never a
// shared secret: a server that takes it as an HS secret would accept tokens anybody can make
// from its public key.
bool IsAsymmetricKeyText(const std::string& aText);

class TvrnHTTP_JWT_Base : public TObject {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Base)
};

class TvrnHTTP_JWT_HMAC : public TvrnHTTP_JWT_Base {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_HMAC)
  // The MAC of aValue under aKey (32, 48 or 64 bytes). An empty key is not refused: the HMAC
  // classes then take a random key, so nobody can verify the result. A key that is an
  // asymmetric key or certificate (IsAsymmetricKeyText) raises RSJWTHSKeyIsAsymmetric, when
  // signing and when validating.
  TIdBytes SignHMAC256(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtHS256); }
  TIdBytes SignHMAC384(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtHS384); }
  TIdBytes SignHMAC512(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtHS512); }
  // The signature segment made again from aHeader "." aPayload under aSecret equals aSignature,
  // compared in constant time.
  bool ValidateHMAC256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return DoValidate(aHeader, aPayload, aSignature, aSecret, jwtHS256);
  }
  bool ValidateHMAC384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return DoValidate(aHeader, aPayload, aSignature, aSecret, jwtHS384);
  }
  bool ValidateHMAC512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return DoValidate(aHeader, aPayload, aSignature, aSecret, jwtHS512);
  }

 protected:
  virtual TIdBytes DoSign(const TIdBytes& aValue, const TIdBytes& aKey, TvrnHTTP_JWT_Algorithm aAlgorithm);
  bool DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                  const std::string& aSecret, TvrnHTTP_JWT_Algorithm aAlgorithm);
};

class TvrnHTTP_JWT_RSA : public TvrnHTTP_JWT_Base {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_RSA)
  // Signature bytes (the key's modulus length) of aValue under the PEM private key aKey (a
  // traditional RSA key or unencrypted PKCS#8).
  TIdBytes SignRSA256(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtRS256); }
  TIdBytes SignRSA384(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtRS384); }
  TIdBytes SignRSA512(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtRS512); }
  // aPublicKey: PKCS#1 ("-----BEGIN RSA PUBLIC KEY-----") or SubjectPublicKeyInfo PEM. A
  // signature segment that is not strict base64url verifies false.
  bool ValidateRSA256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtRS256);
  }
  bool ValidateRSA384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtRS384);
  }
  bool ValidateRSA512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtRS512);
  }

 protected:
  // Binds the entry points the verification needs (raises "Method <name> cannot be loaded.").
  virtual void LoadMethods();
  virtual TIdBytes DoSign(const TIdBytes& aValue, const TIdBytes& aKey, TvrnHTTP_JWT_Algorithm aAlgorithm);
  bool DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                  const std::string& aPublicKey, TvrnHTTP_JWT_Algorithm aAlgorithm);
};

class TvrnHTTP_JWT_ES : public TvrnHTTP_JWT_Base {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_ES)
  // r then s, each big-endian and left-filled to half of 64, 96 or 132 bytes. A key whose curve
  // is not the algorithm's (P-256, P-384, P-521) raises "Unable to sign ECDSA".
  TIdBytes SignES256(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtES256); }
  TIdBytes SignES384(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtES384); }
  TIdBytes SignES512(const TIdBytes& aValue, const TIdBytes& aKey) { return DoSign(aValue, aKey, jwtES512); }
  // aPublicKey: SubjectPublicKeyInfo PEM of an EC key on the algorithm's curve (another curve
  // raises RSJWTECCurveMismatch). The signature segment must be strict base64url of exactly
  // SignatureLength bytes; any other verifies false.
  bool ValidateES256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES256);
  }
  bool ValidateES384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES384);
  }
  bool ValidateES512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES512);
  }

  // The signature length of an ES algorithm (0 for another).
  static size_t SignatureLength(TvrnHTTP_JWT_Algorithm aAlgorithm);
  // The OpenSSL curve (NID) an ES algorithm signs on: P-256, P-384, P-521 (0 for another).
  static int CurveOf(TvrnHTTP_JWT_Algorithm aAlgorithm);

 protected:
  virtual void LoadMethods();
  virtual TIdBytes DoSign(const TIdBytes& aValue, const TIdBytes& aKey, TvrnHTTP_JWT_Algorithm aAlgorithm);
  virtual bool DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                          const std::string& aPublicKey, TvrnHTTP_JWT_Algorithm aAlgorithm);
};

// Equal length and bytes, in time that depends only on the lengths.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace vrn
