/*
 * Takes a bearer token from the request lines or directly, proves its signature with the
 * configured key, and then tests its time claims. A token passes through splitting, the header's
 * algorithm, the header checks, the family check with its key, and last the claims, which are read
 * only after a good signature. Refusals travel in two ways: a false result with an error text, or
 * an exception that the token overload of IsJWTTokenValid turns into false and Validate lets
 * through. The options objects copy values into children they already own, and the three verifiers
 * are made on first use and then shared by the calling threads.
 */
#include "auth/jwt_server.h"

#include <typeinfo>

#include "engine/json/json.h"
#include "engine/pack_helpers.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

void TvrnHTTP_JWT_Server_Validations_Options::Assign(const TPersistent* Source) {
  // A descendant of this class is accepted as a source too. Null or an unrelated object makes the
  // cast give null and is left to TPersistent::Assign.
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Server_Validations_Options*>(Source)) {
    Expiration = src->Expiration;
    Issued = src->Issued;
    NotBefore = src->NotBefore;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnHTTP_JWT_Server_Algorithm_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Server_Algorithm_Options*>(Source)) {
    Enabled = src->Enabled;
    return;
  }
  TPersistent::Assign(Source);
}

// A source that is only the base algorithm options fails the cast, so Enabled is not copied on its
// own without a Secret.
void TvrnHTTP_JWT_Server_HS_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Server_HS_Options*>(Source)) {
    Enabled = src->Enabled;
    Secret = src->Secret;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnHTTP_JWT_Server_Key_Options::Assign(const TPersistent* Source) {
  // RS keys from RS options and ES keys from ES options only.
  if (Source && typeid(*Source) == typeid(*this)) {
    // The typeid test has proved both objects to be of the same class, so a static_cast is enough.
    // The test for null must come before typeid, because typeid of a dereferenced null pointer
    // throws.
    auto* src = static_cast<const TvrnHTTP_JWT_Server_Key_Options*>(Source);
    Enabled = src->Enabled;
    // The lines are copied as text into the list this object already owns, so the two options
    // objects do not share a list afterwards.
    FPublicKey->SetText(src->FPublicKey->Text());
    return;
  }
  TPersistent::Assign(Source);
}

TvrnHTTP_JWT_Server_Algorithms_Options::TvrnHTTP_JWT_Server_Algorithms_Options()
    : FES(MakeOwned<TvrnHTTP_JWT_Server_ES_Options>()),
      FHS(MakeOwned<TvrnHTTP_JWT_Server_HS_Options>()),
      FRS(MakeOwned<TvrnHTTP_JWT_Server_RS_Options>()) {}

// Copies into the three existing children instead of replacing them, so a pointer got earlier from
// HS(), RS() or ES() still points at the live options.
void TvrnHTTP_JWT_Server_Algorithms_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Server_Algorithms_Options*>(Source)) {
    FES->Assign(src->FES.get());
    FHS->Assign(src->FHS.get());
    FRS->Assign(src->FRS.get());
    return;
  }
  TPersistent::Assign(Source);
}

TvrnHTTP_JWT_Server_Options::TvrnHTTP_JWT_Server_Options()
    : FAlgorithms(MakeOwned<TvrnHTTP_JWT_Server_Algorithms_Options>()),
      FValidations(MakeOwned<TvrnHTTP_JWT_Server_Validations_Options>()) {}

void TvrnHTTP_JWT_Server_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Server_Options*>(Source)) {
    // As in the algorithms options, the children stay the same objects and only their values
    // change.
    FAlgorithms->Assign(src->FAlgorithms.get());
    FValidations->Assign(src->FValidations.get());
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// The component
// ---------------------------------------------------------------------------------------------

TvrnHTTPComponentServer_JWT::TvrnHTTPComponentServer_JWT(TComponent* AOwner)
    : TvrnHTTPComponentServerAuthToken_Base(AOwner), FJWTOptions(MakeOwned<TvrnHTTP_JWT_Server_Options>()) {}

// call_once lets many connection threads ask at the same time while one of them makes the
// verifier; the others wait and then see the finished object. If making it throws, the flag stays
// unset and the next call tries again.
TvrnHTTP_JWT_HMAC& TvrnHTTPComponentServer_JWT::HMAC() {
  std::call_once(FHMACOnce, [this] { FHMAC = MakeOwned<TvrnHTTP_JWT_HMAC>(); });
  return *FHMAC;
}

TvrnHTTP_JWT_RSA& TvrnHTTPComponentServer_JWT::RSA() {
  std::call_once(FRSAOnce, [this] { FRSA = MakeOwned<TvrnHTTP_JWT_RSA>(); });
  return *FRSA;
}

TvrnHTTP_JWT_ES& TvrnHTTPComponentServer_JWT::ES() {
  std::call_once(FESOnce, [this] { FES = MakeOwned<TvrnHTTP_JWT_ES>(); });
  return *FES;
}

bool TvrnHTTPComponentServer_JWT::IsJWTTokenValid(TvrnWSConnection* aConnection, TStringList* aHeaders) {
  bool result = false;
  if (OnJWTBeforeRequest) {
    // The handler's Cancel is this result: true accepts the request with no token read at all. It
    // runs before the test of aHeaders, so a handler can be given a null list.
    OnJWTBeforeRequest(this, aConnection, aHeaders, result);
    if (result) return true;
  }
  if (!aHeaders || !HasAuthorizationHeader(aHeaders)) return false;
  // An empty token is refused here, so the token events do not fire for it.
  const std::string token = GetBearerToken(aHeaders);
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TvrnHTTPComponentServer_JWT::IsJWTTokenValid(TvrnWSConnection* aConnection, const std::string& aToken) {
  try {
    bool cancel = false;
    if (OnJWTBeforeValidateToken) {
      // Cancel has the opposite meaning to the one in OnJWTBeforeRequest: here it refuses the
      // token. The after-validation event does not fire then.
      OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
      if (cancel) return false;
    }
    std::string error, header, payload;
    bool result = DoValidateSignature(aConnection, aToken, header, payload, error);
    // A disabled family has already written its own reason; a signature that merely does not match
    // leaves the text empty and gets the general one.
    if (!result && error.empty()) error = RSJWTInvalidSignature;
    if (result) result = ValidateClaims(payload, error);
    // The handler receives result by reference, so what it leaves there is the verdict. Tokens
    // that raised an exception on the way do not get here.
    if (OnJWTAfterValidateToken) OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, result);
    return result;
  } catch (Exception& e) {
    // Every path fails closed, the claims step included: a token is valid only when it was
    // read whole.
    try {
      // The handler has its own try block, because an exception leaving it would otherwise escape
      // from this catch clause to the server.
      if (OnJWTException) OnJWTException(this, aConnection, e);
    } catch (...) {
      // the handler's own failure changes nothing
    }
    return false;
  } catch (...) {
    // Something thrown that is no Exception cannot be handed to OnJWTException, so it only gives
    // false.
    return false;
  }
}

bool TvrnHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                                           std::string& aError) {
  // The later steps append to aError, so text left from an earlier call has to go first.
  aError.clear();
  return DoValidateSignature(nullptr, aJWT, aHeader, aPayload, aError);
}

void TvrnHTTPComponentServer_JWT::SplitToken(const std::string& aToken, std::string& aHeader,
                                             std::string& aPayload, std::string& aSignature) {
  TStringList items;
  items.Delimiter = '.';
  // Read as the run-time library reads text: up to its first NUL.
  items.SetDelimitedText(aToken.substr(0, aToken.find('\0')));
  // "a.b.c" gives three items and goes on; "a.b" gives two and "a.b.c.d" four, and both raise. The
  // items are still encoded at this point.
  if (items.Count() != 3) throw Exception(RSJWTCannotSplit);
  aHeader = items[0];
  aPayload = items[1];
  aSignature = items[2];
}

TvrnHTTP_JWT_Algorithm TvrnHTTPComponentServer_JWT::GetHeaderAlgorithm(const std::string& aHeaderSegment) {
  std::string text;
  try {
    text = DecodeJWTSegmentText(aHeaderSegment);
  } catch (const Exception&) {
    // A header that cannot be read names no algorithm.
    return jwtNone;
  }
  TvrnJSON json;
  // The result of Read is not tested here. DoValidateSignature passes the same decoded text to
  // CheckJWTHeader, which refuses what cannot be read, before a key is used.
  json.Read(text);
  IvrnObjectJSONPtr alg = FindJSONMember(json, "alg");
  // A number or a list as "alg" names no algorithm, just as a missing member does.
  if (!alg || alg->JSONType() != vrnJSONString) return jwtNone;
  return StringToJWTAlgorithm(JSONStringValue(alg->Value().AsString()));
}

namespace {

// The decoded header must be one JSON object whose member names are unique and that asks for no
// extension: "crit" lists extensions the recipient must understand, and none is understood here.
void CheckJWTHeader(const std::string& aHeader) {
  TvrnJSON json;
  // An array can be well-formed JSON, but it has no named members, so it is refused along with
  // unreadable text.
  if (!json.Read(aHeader) || json.IsArray()) throw Exception(Format(RSJWTHeaderUnreadable, {json.ReadError()}));
  const std::string duplicate = FirstDuplicateJSONMember(json);
  if (!duplicate.empty()) throw Exception(Format(RSJWTDuplicateMember, {std::string("header"), duplicate}));
  // The presence of the member is enough to refuse, whatever its value, an empty list included.
  // The two forms below serve only the message: a list or object is shown as its JSON text, a
  // plain value as a string.
  if (IvrnObjectJSONPtr crit = FindJSONMember(json, "crit")) {
    const bool list = crit->JSONType() == vrnJSONList || crit->JSONType() == vrnJSONObject;
    throw Exception(Format(RSJWTCriticalExtension, {list ? crit->JSONObject()->Text() : crit->Value().AsString()}));
  }
}

}  // namespace

bool TvrnHTTPComponentServer_JWT::DoValidateSignature(TvrnWSConnection* aConnection, const std::string& aToken,
                                                      std::string& aHeader, std::string& aPayload,
                                                      std::string& aError) {
  std::string headerSegment, payloadSegment, signatureSegment;
  SplitToken(aToken, headerSegment, payloadSegment, signatureSegment);
  const TvrnHTTP_JWT_Algorithm alg = GetHeaderAlgorithm(headerSegment);
  // "none" and unknown names both arrive as jwtNone, so an unsigned token stops here, before any
  // key is looked up.
  if (alg == jwtNone) throw Exception(RSJWTCannotValidate);
  // The decoded texts are for the checks, the events and the caller. The family checks still get
  // the encoded segments, since the signature covers those exact characters.
  aHeader = DecodeJWTSegmentText(headerSegment);
  CheckJWTHeader(aHeader);
  aPayload = DecodeJWTSegmentText(payloadSegment);
  TvrnHTTP_JWT_Server_Algorithms_Options* algorithms = FJWTOptions->Algorithms();
  if (IsJWTAlgorithmHS(alg)) {
    // Enabled is tested before the family check, so OnJWTBeforeValidateSignature does not fire for
    // a disabled family. The header and payload are already filled in, and the after-validation
    // event can show them beside the reason.
    if (algorithms->HS()->Enabled)
      return DoValidateHS(aConnection, alg, headerSegment, payloadSegment, signatureSegment, aHeader, aPayload);
    aError += RSJWTHSNotSupported;
    return false;
  }
  if (IsJWTAlgorithmRS(alg)) {
    if (algorithms->RS()->Enabled)
      return DoValidateRS(aConnection, alg, headerSegment, payloadSegment, signatureSegment, aHeader, aPayload);
    aError += RSJWTRSNotSupported;
    return false;
  }
  // With jwtNone, HS and RS dealt with above, the ES range is what remains. A new algorithm family
  // needs its own branch ahead of this one.
  if (algorithms->ES()->Enabled)
    return DoValidateES(aConnection, alg, headerSegment, payloadSegment, signatureSegment, aHeader, aPayload);
  aError += RSJWTESNotSupported;
  return false;
}

std::string TvrnHTTPComponentServer_JWT::KeyText(TvrnWSConnection* aConnection, const std::string& aKey,
                                                 const std::string& aHeader, const std::string& aPayload) {
  // The handler works on a copy, so a key it picks for one token, for instance by the header's
  // "kid", does not change the options that other threads read. The header and payload it sees are
  // not yet proved by a signature.
  std::string key = aKey;
  if (OnJWTBeforeValidateSignature) OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, key);
  return key;
}

bool TvrnHTTPComponentServer_JWT::DoValidateHS(TvrnWSConnection* aConnection, TvrnHTTP_JWT_Algorithm aAlgorithm,
                                               const std::string& aHeaderSegment, const std::string& aPayloadSegment,
                                               const std::string& aSignatureSegment, const std::string& aHeader,
                                               const std::string& aPayload) {
  const std::string key = KeyText(aConnection, FJWTOptions->Algorithms()->HS()->Secret, aHeader, aPayload);
  // The caller passes only HS algorithms, so the default case stands for jwtHS256. The RS and ES
  // checks below are built the same way.
  switch (aAlgorithm) {
    case jwtHS384:
      return HMAC().ValidateHMAC384(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
    case jwtHS512:
      return HMAC().ValidateHMAC512(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
    default:
      return HMAC().ValidateHMAC256(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
  }
}

bool TvrnHTTPComponentServer_JWT::DoValidateRS(TvrnWSConnection* aConnection, TvrnHTTP_JWT_Algorithm aAlgorithm,
                                               const std::string& aHeaderSegment, const std::string& aPayloadSegment,
                                               const std::string& aSignatureSegment, const std::string& aHeader,
                                               const std::string& aPayload) {
  // The configured lines become one PEM text, which the event may replace as a whole.
  const std::string key = KeyText(aConnection, FJWTOptions->Algorithms()->RS()->PublicKey()->Text(), aHeader, aPayload);
  switch (aAlgorithm) {
    case jwtRS384:
      return RSA().ValidateRSA384(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
    case jwtRS512:
      return RSA().ValidateRSA512(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
    default:
      return RSA().ValidateRSA256(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
  }
}

bool TvrnHTTPComponentServer_JWT::DoValidateES(TvrnWSConnection* aConnection, TvrnHTTP_JWT_Algorithm aAlgorithm,
                                               const std::string& aHeaderSegment, const std::string& aPayloadSegment,
                                               const std::string& aSignatureSegment, const std::string& aHeader,
                                               const std::string& aPayload) {
  const std::string key = KeyText(aConnection, FJWTOptions->Algorithms()->ES()->PublicKey()->Text(), aHeader, aPayload);
  switch (aAlgorithm) {
    case jwtES384:
      return ES().ValidateES384(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
    case jwtES512:
      return ES().ValidateES512(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
    default:
      return ES().ValidateES256(aHeaderSegment, aPayloadSegment, aSignatureSegment, key);
  }
}

bool TvrnHTTPComponentServer_JWT::ValidateClaims(const std::string& aPayload, std::string& aError) {
  TvrnJSON json;
  if (!json.Read(aPayload) || json.IsArray()) throw Exception("JWT payload cannot be read: " + json.ReadError());
  // Two "exp" members would leave the verdict to whichever one a reader takes.
  const std::string duplicate = FirstDuplicateJSONMember(json);
  if (!duplicate.empty()) throw Exception(Format(RSJWTDuplicateMember, {std::string("payload"), duplicate}));
  TvrnHTTP_JWT_Server_Validations_Options* validations = FJWTOptions->Validations();
  bool result = true;
  // A claim that is present must be a number; reading it raises otherwise.
  auto claim = [&](const char* aName, Int64& aValue) {
    // A missing claim gives false and its test is skipped, so a token without "exp" is not refused
    // for its age.
    IvrnObjectJSONPtr node = FindJSONMember(json, aName);
    if (!node) return false;
    if (node->JSONType() != vrnJSONNumber)
      throw Exception(std::string("JWT claim \"") + aName + "\" is not a number");
    aValue = node->Value().AsInt64();
    return true;
  };
  Int64 value = 0;
  // The order of the conditions matters: a switched-off test does not read its claim, so a wrong
  // type there does not raise, and value is set before it is compared. With the clock at 1000, an
  // "iat" of 1001 fails and 1000 passes.
  if (validations->Issued && claim("iat", value) && JWTUnixNow() < value) {
    aError += RSJWTInvalidIat;
    result = false;
  }
  // The tests do not stop at the first failure. A token that fails both "nbf" and "exp" collects
  // "Invalid nbf value. Invalid exp value. " in aError.
  if (validations->NotBefore && claim("nbf", value) && JWTUnixNow() < value) {
    aError += RSJWTInvalidNbf;
    result = false;
  }
  if (validations->Expiration && claim("exp", value) && JWTUnixNow() > value) {
    aError += RSJWTInvalidExp;
    result = false;
  }
  return result;
}

}  // namespace vrn
