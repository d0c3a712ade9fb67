/*
 * Turns an OpenSSL certificate and the cipher of a live session into plain strings, numbers and
 * local dates. The certificate getters read straight from one X509 pointer, and the name,
 * fingerprint and signature views work on that same certificate, so they must not outlive it.
 * Names and the text dump are built on first request and then kept, with no lock taken here. The
 * cipher getters hold no cipher of their own: each looks it up again in the socket's session,
 * under the session lock.
 */
#include "tls/x509.h"

#include <cctype>
#include <cstdio>

#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "tls/openssl_digest.h"
#include "tls/ssl_loaders.h"
#include "tls/ssl_socket.h"

namespace vrn {

using namespace ossl;

// The colon goes in front of each byte but the first, so 0a ff gives "0a:ff" with nothing
// trailing, and a zero length gives an empty string without reading AData.
std::string BytesToColonHex(const uint8_t* AData, size_t ALength) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < ALength; ++i) {
    if (i) text += ':';
    text += kDigits[AData[i] >> 4];
    text += kDigits[AData[i] & 15];
  }
  return text;
}

// Reads YYMMDDHHMMSS, or YYYYMMDDHHMMSS when AGeneralized is set, as UTC and returns it as local
// time. What follows those digits is not examined. VValue is written only on success.
bool DecodeX509Time(const std::string& AText, bool AGeneralized, TDateTime& VValue) {
  const size_t digits = AGeneralized ? 14 : 12;
  if (AText.size() < digits) return false;
  // With the length and digits checked first, std::stoi in num cannot throw on this text.
  for (size_t i = 0; i < digits; ++i)
    if (!std::isdigit(static_cast<unsigned char>(AText[i]))) return false;
  auto num = [&](size_t at, size_t count) { return std::stoi(AText.substr(at, count)); };
  size_t at = 0;
  int year;
  if (AGeneralized) {
    year = num(0, 4);
    at = 4;
  } else {
    // Two-digit years cover 1950 to 2049: 50 stays 1950, while 49 gives 1949 and becomes 2049.
    year = 1900 + num(0, 2);
    if (year < 1950) year += 100;
    at = 2;
  }
  TDateTime date, time;
  // Both forms agree from the month on, so offsets count from the end of the year: with a
  // two-digit year the month is at 2, the day at 4 and the hour at 6.
  if (!TryEncodeDate(year, num(at, 2), num(at + 2, 2), date)) return false;
  if (!TryEncodeTime(num(at + 4, 2), num(at + 6, 2), num(at + 8, 2), 0, time)) return false;
  VValue = UTCToLocal(date + time);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TIdX509Name
// ---------------------------------------------------------------------------------------------

std::string TIdX509Name::OneLine() const {
  if (!FX509Name) return {};
  char buffer[2049] = {};
  // Passing a buffer keeps OpenSSL from allocating a string that would have to be freed. A longer
  // name is cut to fit.
  ossl::X509_NAME_oneline(FX509Name, buffer, sizeof(buffer) - 1);
  return buffer;
}

TIdSSLULong TIdX509Name::Hash() const {
  TIdSSLULong result{};
  if (FX509Name) result.C = static_cast<Cardinal>(ossl::X509_NAME_hash(FX509Name));
  return result;
}

std::string TIdX509Name::HashAsString() const {
  // Eight hex digits and the terminator; a hash of 1a2b is padded to "00001a2b".
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(Hash().C));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Fingerprints and signature
// ---------------------------------------------------------------------------------------------

namespace {

// AFunction is a loaded library pointer and may be null. Length is set only when the digest
// succeeds, and HexOf reads just that many bytes of MD.
TIdSSLEVP_MD DigestOf(X509* AX509, EVP_md5_t AFunction) {
  TIdSSLEVP_MD result;
  if (!AX509 || !AFunction) return result;
  unsigned int length = 0;
  if (ossl::X509_digest(AX509, AFunction(), result.MD, &length) == 1) result.Length = length;
  return result;
}

std::string HexOf(const TIdSSLEVP_MD& AValue) { return BytesToColonHex(AValue.MD, AValue.Length); }

}  // namespace

TIdSSLEVP_MD TIdX509Fingerprints::MD5() const {
  // Comes before the digest, so if it raises, nothing is computed; MD5AsString passes through here
  // too.
  CheckFIPSAllowsMD5();
  return DigestOf(FX509, ossl::EVP_md5);
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA1() const { return DigestOf(FX509, ossl::EVP_sha1); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA224() const { return DigestOf(FX509, ossl::EVP_sha224); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA256() const { return DigestOf(FX509, ossl::EVP_sha256); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA384() const { return DigestOf(FX509, ossl::EVP_sha384); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA512() const { return DigestOf(FX509, ossl::EVP_sha512); }
std::string TIdX509Fingerprints::MD5AsString() const { return HexOf(MD5()); }
std::string TIdX509Fingerprints::SHA1AsString() const { return HexOf(SHA1()); }
std::string TIdX509Fingerprints::SHA224AsString() const { return HexOf(SHA224()); }
std::string TIdX509Fingerprints::SHA256AsString() const { return HexOf(SHA256()); }
std::string TIdX509Fingerprints::SHA384AsString() const { return HexOf(SHA384()); }
std::string TIdX509Fingerprints::SHA512AsString() const { return HexOf(SHA512()); }

std::string TIdX509SigInfo::Signature() const {
  if (!FX509 || !ossl::X509_get0_signature) return {};
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  // The get0 call lends pointers into the certificate, so nothing is freed here.
  ossl::X509_get0_signature(&sig, &alg, FX509);
  if (!sig) return {};
  return BytesToColonHex(ossl::ASN1_STRING_get0_data(sig), static_cast<size_t>(ossl::ASN1_STRING_length(sig)));
}

// The signature algorithm's own identifier: a key type looked up from it would always be 0.
Integer TIdX509SigInfo::SigType() const {
  if (!FX509 || !ossl::X509_get_signature_nid) return 0;
  return ossl::X509_get_signature_nid(FX509);
}

std::string TIdX509SigInfo::SigTypeAsString() const {
  // The lookup gives null for an identifier the library does not know, and a std::string must not
  // be built from null.
  const char* name = ossl::OBJ_nid2ln(SigType());
  return name ? name : "";
}

// ---------------------------------------------------------------------------------------------
// TIdX509
// ---------------------------------------------------------------------------------------------

TIdX509::TIdX509(X509* aX509, bool aCanFreeX509)
    : FX509(aX509), FCanFreeX509(aCanFreeX509), FFingerprints(aX509), FSigInfo(aX509) {}

// Frees the certificate only when the constructor was told it may; otherwise the pointer is
// borrowed and its owner must keep it alive as long as this object.
TIdX509::~TIdX509() {
  if (FCanFreeX509 && FX509 && ossl::X509_free) ossl::X509_free(FX509);
}

Integer TIdX509::Version() const {
  // The encoded number counts from zero, so a v3 certificate gives 2.
  return FX509 && ossl::X509_get_version ? static_cast<Integer>(ossl::X509_get_version(FX509)) : 0;
}

TIdSSLEVP_MD TIdX509::Fingerprint() const { return DigestOf(FX509, ossl::EVP_md5); }

std::string TIdX509::FingerprintAsString() const { return HexOf(Fingerprint()); }

TIdX509Name* TIdX509::Subject() {
  // The X509_NAME belongs to the certificate, and the wrapper belongs to this object: callers free
  // neither.
  if (!FSubject) FSubject = std::make_unique<TIdX509Name>(FX509 ? ossl::X509_get_subject_name(FX509) : nullptr);
  return FSubject.get();
}

TIdX509Name* TIdX509::Issuer() {
  if (!FIssuer) FIssuer = std::make_unique<TIdX509Name>(FX509 ? ossl::X509_get_issuer_name(FX509) : nullptr);
  return FIssuer.get();
}

namespace {
// Returns 0 for a missing or unreadable time, so callers must take 0 as "no date". The text is
// built with its explicit length rather than up to a terminator.
TDateTime TimeOf(const ASN1_TIME* ATime) {
  if (!ATime) return 0;
  const std::string text(reinterpret_cast<const char*>(ossl::ASN1_STRING_get0_data(ATime)),
                         static_cast<size_t>(ossl::ASN1_STRING_length(ATime)));
  TDateTime value = 0;
  // Dates from 2050 on are GeneralizedTime, with a four-digit year.
  return DecodeX509Time(text, ossl::ASN1_STRING_type(ATime) == V_ASN1_GENERALIZEDTIME, value) ? value : 0;
}
}  // namespace

TDateTime TIdX509::notBefore() const {
  return FX509 && ossl::X509_get0_notBefore ? TimeOf(ossl::X509_get0_notBefore(FX509)) : 0;
}

TDateTime TIdX509::notAfter() const {
  return FX509 && ossl::X509_get0_notAfter ? TimeOf(ossl::X509_get0_notAfter(FX509)) : 0;
}

std::string TIdX509::SerialNumber() const {
  if (!FX509) return {};
  const ASN1_INTEGER* serial = ossl::X509_get_serialNumber(FX509);
  if (!serial) return {};
  // OpenSSL keeps the magnitude, most significant byte first, so serial 256 reads "01:00".
  return BytesToColonHex(ossl::ASN1_STRING_get0_data(serial), static_cast<size_t>(ossl::ASN1_STRING_length(serial)));
}

TStrings* TIdX509::DisplayInfo() {
  if (!FDisplayInfo) {
    FDisplayInfo = std::make_unique<TStringList>();
    // The dump is made once; later calls return the same list, including changes a caller made to
    // it.
    DumpCertificate(FDisplayInfo.get(), FX509);
  }
  return FDisplayInfo.get();
}

// ---------------------------------------------------------------------------------------------
// TIdSSLCipher
// ---------------------------------------------------------------------------------------------

namespace {
// Runs AFn on the session's current cipher with the session lock held throughout. AFn gets null
// when there is no session or no cipher yet, and must return a copy, not a pointer into the
// session. The lock is not recursive, so neither the caller nor AFn may hold or take it.
template <class TFn>
auto WithCipher(TIdSSLSocket* ASocket, TFn AFn) -> decltype(AFn(nullptr)) {
  auto lock = ASocket->LockSession();
  SSL* ssl = ASocket->Session();
  const SSL_CIPHER* cipher = ssl ? ossl::SSL_get_current_cipher(ssl) : nullptr;
  return AFn(cipher);
}
}  // namespace

std::string TIdSSLCipher::Description() const {
  return WithCipher(FSSLSocket, [](const SSL_CIPHER* c) -> std::string {
    if (!c) return {};
    char buffer[1024] = {};
    ossl::SSL_CIPHER_description(c, buffer, sizeof(buffer) - 1);
    return buffer;
  });
}

std::string TIdSSLCipher::Name() const {
  return WithCipher(FSSLSocket, [](const SSL_CIPHER* c) -> std::string {
    const char* name = c ? ossl::SSL_CIPHER_get_name(c) : nullptr;
    return name ? name : "";
  });
}

Integer TIdSSLCipher::Bits() const {
  return WithCipher(FSSLSocket, [](const SSL_CIPHER* c) -> Integer {
    int bits = 0;
    // Takes the out-parameter, the bits the algorithm processes, not the returned secret bits:
    // triple DES gives 168 here, not 112. Without a cipher the result stays 0.
    if (c) ossl::SSL_CIPHER_get_bits(c, &bits);
    return bits;
  });
}

std::string TIdSSLCipher::Version() const {
  return WithCipher(FSSLSocket, [](const SSL_CIPHER* c) -> std::string {
    // OpenSSL names the protocol that first defined the cipher, which can be older than the one
    // the session negotiated.
    const char* version = c ? ossl::SSL_CIPHER_get_version(c) : nullptr;
    return version ? version : "";
  });
}

}  // namespace vrn
