/*
 * Builds and signs a JSON Web Token from the component's options and reports the outcome through
 * events. Start calls Sign, which stamps the times and picks a family from the header's alg; the
 * matching SignToken method turns the secret or key into bytes, signs the text from
 * GetSigningInput and has Token append the signature. Header and payload are rendered once for
 * signing and again for the finished token, so they must not change in between. The Assign methods
 * copy settings into option objects the target already owns.
 */
#include "auth/jwt_client.h"

#include <typeinfo>

#include "engine/pack_helpers.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

void TvrnHTTP_JWT_Client_HS_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Client_HS_Options*>(Source)) {
    Secret = src->Secret;
    return;
  }
  TvrnHTTP_JWT_Client_Algorithm_Options::Assign(Source);
}

void TvrnHTTP_JWT_Client_Key_Options::Assign(const TPersistent* Source) {
  // RS keys from RS options and ES keys from ES options only.
  if (Source && typeid(*Source) == typeid(*this)) {
    FPrivateKey->SetText(static_cast<const TvrnHTTP_JWT_Client_Key_Options*>(Source)->FPrivateKey->Text());
    return;
  }
  TvrnHTTP_JWT_Client_Algorithm_Options::Assign(Source);
}

// All three option objects exist from construction on, so the accessors and setters can use them
// without a null test.
TvrnHTTP_JWT_Client_Algorithms_Options::TvrnHTTP_JWT_Client_Algorithms_Options()
    : FES(MakeOwned<TvrnHTTP_JWT_Client_ES_Options>()),
      FHS(MakeOwned<TvrnHTTP_JWT_Client_HS_Options>()),
      FRS(MakeOwned<TvrnHTTP_JWT_Client_RS_Options>()) {}

void TvrnHTTP_JWT_Client_Algorithms_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Client_Algorithms_Options*>(Source)) {
    FES->Assign(src->FES.get());
    FHS->Assign(src->FHS.get());
    FRS->Assign(src->FRS.get());
    return;
  }
  TPersistent::Assign(Source);
}

TvrnHTTP_JWTHeader* TvrnHTTP_JWT_Client_Options::Header() {
  if (!FHeader) FHeader = MakeOwned<TvrnHTTP_JWTHeader>();
  return FHeader.get();
}

TvrnHTTP_JWTPayload* TvrnHTTP_JWT_Client_Options::Payload() {
  if (!FPayload) FPayload = MakeOwned<TvrnHTTP_JWTPayload>();
  return FPayload.get();
}

void TvrnHTTP_JWT_Client_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWT_Client_Options*>(Source)) {
    // Header() and Payload() create their object when it is missing, so they are not const.
    // Copying can therefore add a default header or payload to the source, and the target then
    // receives those defaults instead of keeping its old values.
    auto* from = const_cast<TvrnHTTP_JWT_Client_Options*>(src);
    Header()->Assign(from->Header());
    Payload()->Assign(from->Payload());
    FAlgorithms->Assign(src->FAlgorithms.get());
    RefreshTokenAfter = src->RefreshTokenAfter;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// The component
// ---------------------------------------------------------------------------------------------

TvrnHTTPComponentClient_JWT::TvrnHTTPComponentClient_JWT(TComponent* AOwner)
    : TvrnHTTPComponentClientAuthToken_Base(AOwner), FJWTOptions(MakeOwned<TvrnHTTP_JWT_Client_Options>()) {}

TvrnHTTP_JWT_HMAC& TvrnHTTPComponentClient_JWT::HMAC() {
  if (!FHMAC) FHMAC = MakeOwned<TvrnHTTP_JWT_HMAC>();
  return *FHMAC;
}

TvrnHTTP_JWT_RSA& TvrnHTTPComponentClient_JWT::RSA() {
  if (!FRSA) FRSA = MakeOwned<TvrnHTTP_JWT_RSA>();
  return *FRSA;
}

TvrnHTTP_JWT_ES& TvrnHTTPComponentClient_JWT::ES() {
  if (!FES) FES = MakeOwned<TvrnHTTP_JWT_ES>();
  return *FES;
}

std::string TvrnHTTPComponentClient_JWT::Sign() {
  TvrnHTTP_JWT_Client_Options* options = FJWTOptions.get();
  // The times go in before any segment is rendered, so the signature covers them. With
  // RefreshTokenAfter at 300 and a clock at 1700000000, iat is 1700000000 and exp 1700000300. At 0
  // or below, the payload keeps the iat and exp it already had.
  if (options->RefreshTokenAfter > 0) {
    options->Payload()->iat = JWTUnixNow();
    options->Payload()->exp = JWTUnixNow() + options->RefreshTokenAfter;
  }
  const TvrnHTTP_JWT_Algorithm alg = options->Header()->alg;
  if (IsJWTAlgorithmHS(alg)) return SignTokenHS();
  if (IsJWTAlgorithmRS(alg)) return SignTokenRS();
  if (IsJWTAlgorithmES(alg)) return SignTokenES();
  // An alg outside the three families gives an empty token, which Start reports as an error.
  return {};
}

void TvrnHTTPComponentClient_JWT::Start() {
  std::string token;
  // Only signing sits inside the try, so an exception from the token event's handler does not
  // cause an additional error event here.
  try {
    token = Sign();
  } catch (const Exception& e) {
    DoAuthTokenErrorEvent(RSJWTError, e.Message(), "");
    return;
  }
  if (token.empty()) DoAuthTokenErrorEvent(RSJWTError, RSJWTTokenEmpty, "");
  else DoAuthTokenEvent("Bearer", token, "");
}

TIdBytes TvrnHTTPComponentClient_JWT::GetSigningInput() {
  const std::string text = EncodeJWTSegment(FJWTOptions->Header()->JSONText()) + "." +
                           EncodeJWTSegment(FJWTOptions->Payload()->JSONText());
  return TIdBytes(text.begin(), text.end());
}

TIdBytes TvrnHTTPComponentClient_JWT::KeyBytes(const TStringList* aLines) {
  const std::string text = aLines->Text();
  return TIdBytes(text.begin(), text.end());
}

// Renders both segments afresh. The signature matches only if they come out byte for byte as they
// did in GetSigningInput.
std::string TvrnHTTPComponentClient_JWT::Token(const TIdBytes& aSignature) {
  return EncodeJWTSegment(FJWTOptions->Header()->JSONText()) + "." +
         EncodeJWTSegment(FJWTOptions->Payload()->JSONText()) + "." + EncodeSegment(aSignature);
}

// The characters of Secret are the HMAC key as they stand, with no base64 decoding. Sign comes
// here for HS algorithms, so the default branch serves HS256; the RS and ES methods use the same
// pattern.
std::string TvrnHTTPComponentClient_JWT::SignTokenHS() {
  const std::string& secret = FJWTOptions->Algorithms()->HS()->Secret;
  const TIdBytes key(secret.begin(), secret.end());
  const TIdBytes input = GetSigningInput();
  switch (FJWTOptions->Header()->alg) {
    case jwtHS384:
      return Token(HMAC().SignHMAC384(input, key));
    case jwtHS512:
      return Token(HMAC().SignHMAC512(input, key));
    default:
      return Token(HMAC().SignHMAC256(input, key));
  }
}

std::string TvrnHTTPComponentClient_JWT::SignTokenRS() {
  const TIdBytes key = KeyBytes(FJWTOptions->Algorithms()->RS()->PrivateKey());
  const TIdBytes input = GetSigningInput();
  switch (FJWTOptions->Header()->alg) {
    case jwtRS384:
      return Token(RSA().SignRSA384(input, key));
    case jwtRS512:
      return Token(RSA().SignRSA512(input, key));
    default:
      return Token(RSA().SignRSA256(input, key));
  }
}

std::string TvrnHTTPComponentClient_JWT::SignTokenES() {
  const TIdBytes key = KeyBytes(FJWTOptions->Algorithms()->ES()->PrivateKey());
  const TIdBytes input = GetSigningInput();
  switch (FJWTOptions->Header()->alg) {
    case jwtES384:
      return Token(ES().SignES384(input, key));
    case jwtES512:
      return Token(ES().SignES512(input, key));
    default:
      return Token(ES().SignES256(input, key));
  }
}

}  // namespace vrn
