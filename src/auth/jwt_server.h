// TvrnHTTPComponentServer_JWT: decides whether a bearer token is a valid JSON Web Token. The
// WebSocket servers name one in their JWT authentication option and ask it for every request
// or connection that must be authorized; a false answer makes them refuse.
//
// Validation splits the token, reads the algorithm from its header, verifies the signature with
// the enabled family (HS with the shared secret, RS and ES with a PEM public key) and, for a good
// signature, tests the time claims iat, nbf and exp (exact to the second, no skew). A header or
// payload that names a member twice is refused (readers differ on which one counts), and so is
// a header with "crit": no JWS extension is understood here (RFC 7515 sections 4 and 4.1.11). Events let
// the application skip the check, choose the key per token and overrule the verdict.
//
// Failures: IsJWTTokenValid never raises to the server and fails closed: any exception inside a
// validation (an unreadable token or key, a claim that is no number) gives false and goes to
// OnJWTException. The reason of a refusal reaches only OnJWTAfterValidateToken.
// Threads: the servers call it from many connection threads at once; the component keeps no
// per-call state, reads its options without writing them and makes its verifiers once. Events
// fire on the calling thread. The secret and keys are never logged or reported.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "auth/jwt_model.h"
#include "auth/jwt_signers.h"
#include "auth/token_base.h"
#include "engine/ws_connection.h"
#include "server/token_check.h"

namespace vrn {

constexpr const char* RSJWTCannotSplit = "JWT is invalid, cannot be splitted.";
constexpr const char* RSJWTCannotValidate = "JWT cannot be validated";
constexpr const char* RSJWTInvalidSignature = "Invalid signature";
constexpr const char* RSJWTHSNotSupported = "HS Algorithm not supported";
constexpr const char* RSJWTRSNotSupported = "RS Algorithm not supported";
constexpr const char* RSJWTESNotSupported = "ES Algorithm not supported";
constexpr const char* RSJWTInvalidIat = "Invalid iat value. ";
constexpr const char* RSJWTInvalidNbf = "Invalid nbf value. ";
constexpr const char* RSJWTInvalidExp = "Invalid exp value. ";
constexpr const char* RSJWTHeaderUnreadable = "JWT header cannot be read: %s";
constexpr const char* RSJWTDuplicateMember = "JWT %s has the member \"%s\" twice";
constexpr const char* RSJWTCriticalExtension = "JWT header names critical extensions that are not supported: %s";

using TvrnHTTPJWTBeforeRequestEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* aConnection, TStringList* aHeaders, bool& Cancel)>;
using TvrnHTTPJWTBeforeValidateTokenEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* aConnection, const std::string& aToken, bool& Cancel)>;
using TvrnHTTPJWTBeforeValidateSignatureEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* aConnection, const std::string& aHeader,
                       const std::string& aPayload, std::string& Secret)>;
using TvrnHTTPJWTAfterValidateTokenEvent =
    std::function<void(TObject* Sender, TvrnWSConnection* aConnection, const std::string& aToken,
                       const std::string& aHeader, const std::string& aPayload, const std::string& aError, bool& Valid)>;
using TvrnHTTPJWTExceptionEvent = std::function<void(TObject* Sender, TvrnWSConnection* aConnection, Exception& E)>;

class TvrnHTTP_JWT_Server_Validations_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_Validations_Options)
  void Assign(const TPersistent* Source) override;
  bool Expiration = true;
  bool Issued = true;
  bool NotBefore = true;
};

class TvrnHTTP_JWT_Server_Algorithm_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_Algorithm_Options)
  void Assign(const TPersistent* Source) override;
  bool Enabled = true;
};

class TvrnHTTP_JWT_Server_HS_Options : public TvrnHTTP_JWT_Server_Algorithm_Options {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_HS_Options)
  // From the same class: Enabled, then Secret.
  void Assign(const TPersistent* Source) override;
  std::string Secret;
};

// RS and ES: the public key as PEM lines.
class TvrnHTTP_JWT_Server_Key_Options : public TvrnHTTP_JWT_Server_Algorithm_Options {
 public:
  TvrnHTTP_JWT_Server_Key_Options() : FPublicKey(MakeOwned<TStringList>()) {}
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_Key_Options)
  // From the same class: Enabled, then the PublicKey lines.
  void Assign(const TPersistent* Source) override;
  TStringList* PublicKey() const { return FPublicKey.get(); }
  void SetPublicKey(const TStrings* aValue) { FPublicKey->Assign(aValue); }

 private:
  TOwned<TStringList> FPublicKey;
};

class TvrnHTTP_JWT_Server_RS_Options : public TvrnHTTP_JWT_Server_Key_Options {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_RS_Options)
};

class TvrnHTTP_JWT_Server_ES_Options : public TvrnHTTP_JWT_Server_Key_Options {
 public:
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_ES_Options)
};

class TvrnHTTP_JWT_Server_Algorithms_Options : public TPersistent {
 public:
  TvrnHTTP_JWT_Server_Algorithms_Options();
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_Algorithms_Options)
  void Assign(const TPersistent* Source) override;
  TvrnHTTP_JWT_Server_ES_Options* ES() const { return FES.get(); }
  void SetES(const TvrnHTTP_JWT_Server_ES_Options* aValue) { FES->Assign(aValue); }
  TvrnHTTP_JWT_Server_HS_Options* HS() const { return FHS.get(); }
  void SetHS(const TvrnHTTP_JWT_Server_HS_Options* aValue) { FHS->Assign(aValue); }
  TvrnHTTP_JWT_Server_RS_Options* RS() const { return FRS.get(); }
  void SetRS(const TvrnHTTP_JWT_Server_RS_Options* aValue) { FRS->Assign(aValue); }

 private:
  TOwned<TvrnHTTP_JWT_Server_ES_Options> FES;
  TOwned<TvrnHTTP_JWT_Server_HS_Options> FHS;
  TOwned<TvrnHTTP_JWT_Server_RS_Options> FRS;
};

class TvrnHTTP_JWT_Server_Options : public TPersistent {
 public:
  TvrnHTTP_JWT_Server_Options();
  VRN_CLASSNAME(TvrnHTTP_JWT_Server_Options)
  void Assign(const TPersistent* Source) override;
  TvrnHTTP_JWT_Server_Algorithms_Options* Algorithms() const { return FAlgorithms.get(); }
  void SetAlgorithms(const TvrnHTTP_JWT_Server_Algorithms_Options* aValue) { FAlgorithms->Assign(aValue); }
  TvrnHTTP_JWT_Server_Validations_Options* Validations() const { return FValidations.get(); }
  void SetValidations(const TvrnHTTP_JWT_Server_Validations_Options* aValue) { FValidations->Assign(aValue); }

 private:
  TOwned<TvrnHTTP_JWT_Server_Algorithms_Options> FAlgorithms;
  TOwned<TvrnHTTP_JWT_Server_Validations_Options> FValidations;
};

class TvrnHTTPComponentServer_JWT : public TvrnHTTPComponentServerAuthToken_Base, public IvrnAuthTokenCheck {
 public:
  explicit TvrnHTTPComponentServer_JWT(TComponent* AOwner = nullptr);
  VRN_CLASSNAME(TvrnHTTPComponentServer_JWT)

  TvrnHTTP_JWT_Server_Options* JWTOptions() const { return FJWTOptions.get(); }
  void SetJWTOptions(const TvrnHTTP_JWT_Server_Options* aValue) { FJWTOptions->Assign(aValue); }

  // The bearer token of the request lines ("Authorization: Bearer" or "authorization=bearer");
  // false without one. OnJWTBeforeRequest setting Cancel makes it true without a check.
  bool IsJWTTokenValid(TvrnWSConnection* aConnection, TStringList* aHeaders);
  // One token with every event (aConnection may be nil).
  bool IsJWTTokenValid(TvrnWSConnection* aConnection, const std::string& aToken);
  // The servers' check: IsJWTTokenValid.
  bool IsTokenValid(TvrnWSConnection* aConnection, TStringList* aHeaders) override {
    return IsJWTTokenValid(aConnection, aHeaders);
  }
  bool IsTokenValid(TvrnWSConnection* aConnection, const std::string& aToken) override {
    return IsJWTTokenValid(aConnection, aToken);
  }
  // The signature test alone (no time claims; only OnJWTBeforeValidateSignature fires, with a nil
  // connection). aHeader and aPayload get the decoded JSON texts; aError the family text when the
  // family is disabled. Exceptions reach the caller.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload, std::string& aError);

  TvrnHTTPJWTBeforeRequestEvent OnJWTBeforeRequest;
  TvrnHTTPJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
  TvrnHTTPJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
  TvrnHTTPJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
  TvrnHTTPJWTExceptionEvent OnJWTException;

  // The token read as a "."-delimited list the run-time library's non-strict way (white space
  // also separates, a leading double quote starts a quoted item, a trailing "." adds an empty
  // item). Raises "JWT is invalid, cannot be splitted." unless there are exactly three items.
  static void SplitToken(const std::string& aToken, std::string& aHeader, std::string& aPayload,
                         std::string& aSignature);
  // The header segment's "alg"; jwtNone when it is missing, unknown or the segment unreadable.
  static TvrnHTTP_JWT_Algorithm GetHeaderAlgorithm(const std::string& aHeaderSegment);

 protected:
  // Split, algorithm, decoded texts, then the family check; raises "JWT cannot be validated"
  // without a known algorithm, and RSJWTDuplicateMember or RSJWTCriticalExtension for a header
  // that names a member twice or asks for an extension.
  virtual bool DoValidateSignature(TvrnWSConnection* aConnection, const std::string& aToken, std::string& aHeader,
                                   std::string& aPayload, std::string& aError);
  virtual bool DoValidateHS(TvrnWSConnection* aConnection, TvrnHTTP_JWT_Algorithm aAlgorithm,
                            const std::string& aHeaderSegment, const std::string& aPayloadSegment,
                            const std::string& aSignatureSegment, const std::string& aHeader,
                            const std::string& aPayload);
  virtual bool DoValidateRS(TvrnWSConnection* aConnection, TvrnHTTP_JWT_Algorithm aAlgorithm,
                            const std::string& aHeaderSegment, const std::string& aPayloadSegment,
                            const std::string& aSignatureSegment, const std::string& aHeader,
                            const std::string& aPayload);
  virtual bool DoValidateES(TvrnWSConnection* aConnection, TvrnHTTP_JWT_Algorithm aAlgorithm,
                            const std::string& aHeaderSegment, const std::string& aPayloadSegment,
                            const std::string& aSignatureSegment, const std::string& aHeader,
                            const std::string& aPayload);
  // iat, nbf, exp against now; appends each failure's text to aError. Raises for a payload that
  // is not a JSON object, names a member twice, or has a claim that is no number.
  virtual bool ValidateClaims(const std::string& aPayload, std::string& aError);

 private:
  std::string KeyText(TvrnWSConnection* aConnection, const std::string& aKey, const std::string& aHeader,
                      const std::string& aPayload);
  TvrnHTTP_JWT_HMAC& HMAC();
  TvrnHTTP_JWT_RSA& RSA();
  TvrnHTTP_JWT_ES& ES();

  TOwned<TvrnHTTP_JWT_Server_Options> FJWTOptions;
  std::once_flag FHMACOnce, FRSAOnce, FESOnce;
  TOwned<TvrnHTTP_JWT_HMAC> FHMAC;
  TOwned<TvrnHTTP_JWT_RSA> FRSA;
  TOwned<TvrnHTTP_JWT_ES> FES;
};

}  // namespace vrn
