/*
 * Answers a server's Digest challenge with the credentials value for one request. AdvanceStep
 * parses the challenge into the fields and moves from step 0 to step 1; Authentication then hashes
 * those fields with the user name, password, method and URI, and returns to step 0. The challenge
 * must therefore be parsed before each answer, with the method and URI already set. The nonce and
 * its use count outlive that cycle, so repeated use of one nonce is counted.
 */
#include "http/auth_digest.h"

#include "tls/openssl_digest.h"
#include "transport/core/global.h"
#include "transport/crypto/hash.h"

namespace vrn {

namespace {

// Hashes the UTF-8 bytes of the text: ASCII as the wire has it, other characters intact.
std::string MD5Hex(const std::string& AText) {
  TIdHashMessageDigest5 md5;
  return LowerCase(md5.HashBytesAsHex(TIdBytes(AText.begin(), AText.end())));
}

std::string RandomCNonce() {
  uint8_t bytes[16];
  GetRandomBytes(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

}  // namespace

// Every response is an MD5 digest: in FIPS mode the scheme cannot exist.
TIdDigestAuthentication::TIdDigestAuthentication() { CheckFIPSAllowsMD5(); }
TIdDigestAuthentication::~TIdDigestAuthentication() = default;

TIdAuthWhatsNext TIdDigestAuthentication::AdvanceStep() {
  if (FCurrentStep != 0) return wnDoRequest;
  if (!FDomain) FDomain = std::make_unique<TStringList>();
  else FDomain->Clear();
  if (!FQopOptions) FQopOptions = std::make_unique<TStringList>();
  else FQopOptions->Clear();

  TStringList params;
  ParseChallenge("Digest", &params);
  FRealm = params.Values("realm");
  std::string nonce = params.Values("nonce");
  // The count restarts only with a new nonce. When the server repeats one, it goes on from the
  // value Authentication left, since a server may reject a count it has already seen.
  if (nonce != FNonce) {
    FNonceCount = 1;
    FNonce = nonce;
  }
  SplitTextToList(params.Values("domain"), FDomain.get(), false, " ");
  FOpaque = params.Values("opaque");
  FStale = EqualsNoCase(params.Values("stale"), "True");
  FAlgorithm = params.Values("algorithm");
  SplitTextToList(params.Values("qop"), FQopOptions.get(), true, ",");
  if (FAlgorithm.empty()) FAlgorithm = "MD5";
  else if (!EqualsNoCase(FAlgorithm, "MD5") && !EqualsNoCase(FAlgorithm, "MD5-sess"))
    throw EIdInvalidAlgorithm(RSHTTPAuthInvalidHash);
  // The step stays 0 here, so the next call parses the challenge again and goes on once there is a
  // user name.
  if (Username().empty()) return wnAskTheProgram;
  FCurrentStep = 1;
  return wnDoRequest;
}

std::string TIdDigestAuthentication::Authentication() {
  if (FCurrentStep == 0) return "Digest";
  if (FCurrentStep != 1) return {};

  std::string cnonce = CNonceSource ? CNonceSource() : RandomCNonce();
  std::string a1 = Username() + ":" + FRealm + ":" + Password();
  // The client nonce is drawn once per answer because this hash, the response and the cnonce field
  // must agree on it.
  if (EqualsNoCase(FAlgorithm, "MD5-sess")) a1 = MD5Hex(a1) + ":" + FNonce + ":" + cnonce;

  std::string a2 = FMethod + ":" + FUri;
  // "auth" whenever it is offered: "auth-int" hashes EntityBody, which the client leaves empty
  // unless the application fills it, so preferring it would fail every request with a body.
  auto offered = [&](const char* AQop) {
    for (int i = 0; FQopOptions && i < FQopOptions->Count(); ++i)
      if (EqualsNoCase(Trim(FQopOptions->Strings(i)), AQop)) return true;
    return false;
  };
  std::string qop;
  if (offered("auth")) qop = "auth";
  else if (offered("auth-int")) qop = "auth-int";
  if (qop == "auth-int") a2 += ":" + MD5Hex(FEntityBody);

  std::string nc = IntToHex(static_cast<uint32_t>(FNonceCount), 8);
  // Without a qop this part is empty and the response covers only the nonce between the two
  // hashes. With one, a first use contributes 00000001 as its count.
  std::string s = qop.empty() ? std::string() : nc + ":" + cnonce + ":" + qop + ":";
  std::string response = MD5Hex(MD5Hex(a1) + ":" + FNonce + ":" + s + MD5Hex(a2));

  std::string result = "Digest username=\"" + Username() + "\", realm=\"" + FRealm + "\", nonce=\"" + FNonce +
                       "\", algorithm=\"" + FAlgorithm + "\", uri=\"" + FUri + "\"";
  if (!qop.empty()) result += ", qop=\"" + qop + "\", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
  result += ", response=\"" + response + "\"";
  if (!FOpaque.empty()) result += ", opaque=\"" + FOpaque + "\"";
  ++FNonceCount;
  FCurrentStep = 0;
  return result;
}

}  // namespace vrn
