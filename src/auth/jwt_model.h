// The data model of a JSON Web Token as the system builds and reads it: the algorithm names,
// the header and payload objects that write themselves as compact JSON, their custom claims,
// and the base64url encodings of the three token segments.
//
// The JSON text is rebuilt on every read of JSONText, so later changes show in the next read.
// Header and payload are plain objects: one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "engine/json/json.h"
#include "rtl/classes.h"
#include "rtl/strings.h"
#include "transport/core/bytes.h"

namespace vrn {

// The algorithms; the families are the ordinal ranges 1-3 (HMAC), 4-6 (RSA), 7-9 (ECDSA).
enum TvrnHTTP_JWT_Algorithm : uint8_t {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

inline bool IsJWTAlgorithmHS(TvrnHTTP_JWT_Algorithm a) { return a >= jwtHS256 && a <= jwtHS512; }
inline bool IsJWTAlgorithmRS(TvrnHTTP_JWT_Algorithm a) { return a >= jwtRS256 && a <= jwtRS512; }
inline bool IsJWTAlgorithmES(TvrnHTTP_JWT_Algorithm a) { return a >= jwtES256 && a <= jwtES512; }

// The header's "alg" name ('' for jwtNone).
std::string JWTAlgorithmToString(TvrnHTTP_JWT_Algorithm aValue);
// Exact, case-sensitive match with one of the nine names; anything else gives jwtNone.
TvrnHTTP_JWT_Algorithm StringToJWTAlgorithm(const std::string& aValue);

// The part header and payload share: a JSON document rebuilt on each read and a list of custom
// claims ("name=value" lines, in the order added).
class TvrnHTTP_JWTBase_JSON : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWTBase_JSON)

  // The compact JSON text: the registered members, then one member per custom claim.
  std::string JSONText();
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
  void AddKeyValue(const std::string& aKey, bool aValue);
  void ClearKeyValues();
  // The custom claims (made on first use).
  TStringList* KeyValue();

 protected:
  // Clears the document; descendants add their registered members after calling it.
  virtual void DoWriteMembers();
  // One member per custom claim: "true"/"false" as Booleans, a 64-bit integer as a number,
  // anything else as an escaped string; a name already present takes the new value in place.
  void DoWriteKeyValues();
  IvrnJSON& JSON();

 private:
  std::shared_ptr<IvrnJSON> FJSON;
  TOwned<TStringList> FKeyValue;
};

class TvrnHTTP_JWTHeader : public TvrnHTTP_JWTBase_JSON {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWTHeader)
  // From another header: alg, typ and kid (not the custom claims).
  void Assign(const TPersistent* Source) override;

  TvrnHTTP_JWT_Algorithm alg = jwtNone;
  std::string kid;
  std::string typ = "JWT";

 protected:
  // "alg", "typ" (also when empty), then "kid" when set.
  void DoWriteMembers() override;
};

class TvrnHTTP_JWTPayload : public TvrnHTTP_JWTBase_JSON {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWTPayload)
  // From another payload: the seven registered claims (not the custom claims).
  void Assign(const TPersistent* Source) override;

  std::string aud;
  Int64 exp = 0;
  Int64 iat = 0;
  Int64 nbf = 0;
  std::string iss;
  std::string jti;
  std::string sub;

 protected:
  // "iss", "sub", "aud", "jti" when not empty, then "iat", "exp", "nbf" when above 0.
  void DoWriteMembers() override;
};

// ---------------------------------------------------------------------------------------------
// Segment encodings
// ---------------------------------------------------------------------------------------------

// Standard base64 of the bytes.
std::string BytesToBase64Text(const TIdBytes& aBytes);
// Line breaks and trailing "=" removed, "+" as "-" and "/" as "_".
std::string Base64ToBase64URL(const std::string& aText);
// "=" appended up to a multiple of four, "-" as "+" and "_" as "/".
std::string Base64URLToBase64(const std::string& aText);
// Standard base64 decoding. Raises EConvertError "Invalid base64 text" for a character outside
// the alphabet, a "=" that is not trailing fill, or a length that is no multiple of four: a
// segment is taken exactly as written or not at all.
TIdBytes Base64TextToBytes(const std::string& aText);

// A token segment: base64url without "=" of the bytes (or of the text's bytes).
std::string EncodeJWTSegment(const TIdBytes& aBytes);
std::string EncodeJWTSegment(const std::string& aText);
// The bytes of a segment (raises as Base64TextToBytes), and the same as text (one character per
// byte: UTF-8 claims pass through unchanged).
TIdBytes DecodeJWTSegment(const std::string& aSegment);
std::string DecodeJWTSegmentText(const std::string& aSegment);
// A signature segment read strictly (RFC 7515 section 2): only the base64url alphabet, no "="
// fill, no length that leaves a lone character, and zero in the bits the last character does
// not fill. False for anything else, so one signature has exactly one spelling that verifies.
bool DecodeJWTSignatureSegment(const std::string& aSegment, TIdBytes& aBytes);

// The name of the first member of aJSON whose name (escapes resolved, so "\u0061lg" is "alg")
// an earlier member already has; '' when every name is unique.
std::string FirstDuplicateJSONMember(const IvrnJSON& aJSON);
// The first member of aJSON named aName once escapes are resolved, or nil.
IvrnObjectJSONPtr FindJSONMember(const IvrnJSON& aJSON, const std::string& aName);

// The current time as whole Unix seconds (UTC).
Int64 JWTUnixNow();

}  // namespace vrn
