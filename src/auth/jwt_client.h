// TvrnHTTPComponentClient_JWT: issues a signed JSON Web Token that a client presents as its
// bearer token. The WebSocket client and the HTTP client wrapper name one in their token
// options, set its two events and call Start; the token (or the error) is reported before Start
// returns, on the calling thread.
//
// Ownership: the component owns its options and its three signers (made on first use). It takes
// no lock: Sign writes iat and exp into the payload when RefreshTokenAfter is set, so a component
// shared by several clients must not be started from two threads at once. The HS secret and the
// private keys are secrets: used for signing, never logged or reported.
#pragma once

#include <string>

#include "auth/jwt_model.h"
#include "auth/jwt_signers.h"
#include "auth/token_base.h"

namespace vrn {

constexpr const char* RSJWTError = "JWT Error";
constexpr const char* RSJWTTokenEmpty = "JWT Token cannot be empty.";

class TvrnHTTP_JWT_Client_Algorithm_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Client_Algorithm_Options)
};

class TvrnHTTP_JWT_Client_HS_Options : public TvrnHTTP_JWT_Client_Algorithm_Options {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Client_HS_Options)
  void Assign(const TPersistent* Source) override;
  std::string Secret;
};

// RS and ES: the private key as PEM lines.
class TvrnHTTP_JWT_Client_Key_Options : public TvrnHTTP_JWT_Client_Algorithm_Options {
 public:
  TvrnHTTP_JWT_Client_Key_Options() : FPrivateKey(MakeOwned<TStringList>()) {}
  VRN_CLASSNAME(TvrnHTTP_JWT_Client_Key_Options)
  // From the same class: the PrivateKey lines.
  void Assign(const TPersistent* Source) override;
  TStringList* PrivateKey() const { return FPrivateKey.get(); }
  void SetPrivateKey(const TStrings* aValue) { FPrivateKey->Assign(aValue); }

 private:
  TOwned<TStringList> FPrivateKey;
};

class TvrnHTTP_JWT_Client_RS_Options : public TvrnHTTP_JWT_Client_Key_Options {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Client_RS_Options)
};

class TvrnHTTP_JWT_Client_ES_Options : public TvrnHTTP_JWT_Client_Key_Options {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Client_ES_Options)
};

class TvrnHTTP_JWT_Client_Algorithms_Options : public TPersistent {
 public:
  TvrnHTTP_JWT_Client_Algorithms_Options();
  VRN_CLASSNAME(TvrnHTTP_JWT_Client_Algorithms_Options)
  void Assign(const TPersistent* Source) override;
  TvrnHTTP_JWT_Client_ES_Options* ES() const { return FES.get(); }
  void SetES(const TvrnHTTP_JWT_Client_ES_Options* aValue) { FES->Assign(aValue); }
  TvrnHTTP_JWT_Client_HS_Options* HS() const { return FHS.get(); }
  void SetHS(const TvrnHTTP_JWT_Client_HS_Options* aValue) { FHS->Assign(aValue); }
  TvrnHTTP_JWT_Client_RS_Options* RS() const { return FRS.get(); }
  void SetRS(const TvrnHTTP_JWT_Client_RS_Options* aValue) { FRS->Assign(aValue); }

 private:
  TOwned<TvrnHTTP_JWT_Client_ES_Options> FES;
  TOwned<TvrnHTTP_JWT_Client_HS_Options> FHS;
  TOwned<TvrnHTTP_JWT_Client_RS_Options> FRS;
};

class TvrnHTTP_JWT_Client_Options : public TPersistent {
 public:
  TvrnHTTP_JWT_Client_Options() : FAlgorithms(MakeOwned<TvrnHTTP_JWT_Client_Algorithms_Options>()) {}
  VRN_CLASSNAME(TvrnHTTP_JWT_Client_Options)
  // From the same class: Header, Payload (without their custom claims), Algorithms and
  // RefreshTokenAfter.
  void Assign(const TPersistent* Source) override;
  TvrnHTTP_JWT_Client_Algorithms_Options* Algorithms() const { return FAlgorithms.get(); }
  void SetAlgorithms(const TvrnHTTP_JWT_Client_Algorithms_Options* aValue) { FAlgorithms->Assign(aValue); }
  // Made on first use (typ "JWT", alg jwtNone; an empty payload).
  TvrnHTTP_JWTHeader* Header();
  void SetHeader(const TvrnHTTP_JWTHeader* aValue) { Header()->Assign(aValue); }
  TvrnHTTP_JWTPayload* Payload();
  void SetPayload(const TvrnHTTP_JWTPayload* aValue) { Payload()->Assign(aValue); }
  // Seconds; above 0 every Sign sets iat to now and exp to now plus this.
  Integer RefreshTokenAfter = 0;

 private:
  TOwned<TvrnHTTP_JWT_Client_Algorithms_Options> FAlgorithms;
  TOwned<TvrnHTTP_JWTHeader> FHeader;
  TOwned<TvrnHTTP_JWTPayload> FPayload;
};

class TvrnHTTPComponentClient_JWT : public TvrnHTTPComponentClientAuthToken_Base {
 public:
  explicit TvrnHTTPComponentClient_JWT(TComponent* AOwner = nullptr);
  VRN_CLASSNAME(TvrnHTTPComponentClient_JWT)

  TvrnHTTP_JWT_Client_Options* JWTOptions() const { return FJWTOptions.get(); }
  void SetJWTOptions(const TvrnHTTP_JWT_Client_Options* aValue) { FJWTOptions->Assign(aValue); }

  // The token; '' when Header.alg is jwtNone. The signers' exceptions pass through.
  std::string Sign();
  // Sign, then exactly one event: OnAuthToken("Bearer", token, "") or OnAuthTokenError("JWT
  // Error", "JWT Token cannot be empty." or the exception's message, ""). Raises nothing of
  // class Exception.
  void Start() override;
  Integer RefreshTokenAfter() const override { return FJWTOptions->RefreshTokenAfter; }

 protected:
  // The complete token of each family.
  virtual std::string SignTokenHS();
  virtual std::string SignTokenRS();
  virtual std::string SignTokenES();
  // segment(header) "." segment(payload), as bytes.
  TIdBytes GetSigningInput();
  static std::string EncodeSegment(const TIdBytes& aBytes) { return EncodeJWTSegment(aBytes); }

 private:
  // The lines of a key option, each followed by CR LF, as UTF-8.
  static TIdBytes KeyBytes(const TStringList* aLines);
  std::string Token(const TIdBytes& aSignature);
  TvrnHTTP_JWT_HMAC& HMAC();
  TvrnHTTP_JWT_RSA& RSA();
  TvrnHTTP_JWT_ES& ES();

  TOwned<TvrnHTTP_JWT_Client_Options> FJWTOptions;
  TOwned<TvrnHTTP_JWT_HMAC> FHMAC;
  TOwned<TvrnHTTP_JWT_RSA> FRSA;
  TOwned<TvrnHTTP_JWT_ES> FES;
};

}  // namespace vrn
