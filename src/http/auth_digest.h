// RFC 2617 / RFC 7616 Digest access authentication of the client, MD5 and MD5-sess, with the
// RFC 2069 response when the server offers no qop. Registered as "Digest".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/authentication.h"

namespace vrn {

VRN_EXCEPTION(EIdInvalidAlgorithm, EIdException)
constexpr const char* RSHTTPAuthInvalidHash = "Unsupported hash algorithm. This implementation supports only MD5 encoding.";

class TIdDigestAuthentication : public TIdAuthentication {
 public:
  // Raises EIdFIPSAlgorithmNotAllowed "Algorithm MD5 not permitted in FIPS mode" when the
  // OpenSSL library runs in FIPS mode.
  TIdDigestAuthentication();
  ~TIdDigestAuthentication() override;
  VRN_CLASSNAME(TIdDigestAuthentication)
  static std::string StaticClassName() { return "TIdDigestAuthentication"; }

  std::string Authentication() override;
  Integer Steps() override { return 1; }
  void SetRequest(const std::string& AMethod, const std::string& AUri) override {
    FMethod = AMethod;
    FUri = AUri;
  }

  const std::string& Method() const { return FMethod; }
  void SetMethod(const std::string& AValue) { FMethod = AValue; }
  const std::string& Uri() const { return FUri; }
  void SetUri(const std::string& AValue) { FUri = AValue; }
  // Hashed into the response with qop "auth-int".
  const std::string& EntityBody() const { return FEntityBody; }
  void SetEntityBody(const std::string& AValue) { FEntityBody = AValue; }
  const std::string& Realm() const { return FRealm; }
  const std::string& Nonce() const { return FNonce; }
  const std::string& Opaque() const { return FOpaque; }
  const std::string& Algorithm() const { return FAlgorithm; }
  bool Stale() const { return FStale; }
  Integer NonceCount() const { return FNonceCount; }
  TStringList* Domain() const { return FDomain.get(); }
  TStringList* QopOptions() const { return FQopOptions.get(); }

  // Where the client nonce comes from: 16 bytes of getrandom as 32 lower-case hexadecimal
  // digits unless set (tests set it to reproduce published examples).
  std::function<std::string()> CNonceSource;

 protected:
  // Parses the "Digest" challenge; raises EIdInvalidAlgorithm for an algorithm other than MD5
  // and MD5-sess.
  TIdAuthWhatsNext AdvanceStep() override;

 private:
  std::string FRealm;
  bool FStale = false;
  std::string FOpaque;
  std::unique_ptr<TStringList> FDomain;
  std::string FNonce;
  Integer FNonceCount = 0;
  std::string FAlgorithm;
  std::string FMethod;
  std::string FUri;
  std::string FEntityBody;
  std::unique_ptr<TStringList> FQopOptions;
};

}  // namespace vrn
