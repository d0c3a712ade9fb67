// The signers: the RFC 7515 appendix A examples byte for byte, every algorithm with keys of the
// sizes RFC 7518 calls for, our ES signatures checked by the openssl tool, key forms, wrong keys
// and the failures with their texts.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/jwt_signers.h"
#include "auth_fixtures.h"
#include "engine/pack_helpers.h"
#include "tls/openssl_api.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string cInput = rfc7515::cHS256Header + "." + rfc7515::cPayload;

TEST(JWTSigners, RFC7515HS256ByteForByte) {
  TvrnHTTP_JWT_HMAC hmac;
  const TIdBytes key = DecodeJWTSegment(rfc7515::cHS256Key);
  EXPECT_EQ(EncodeJWTSegment(hmac.SignHMAC256(BytesOf(cInput), key)), rfc7515::cHS256Signature);
  const std::string secret(key.begin(), key.end());
  EXPECT_TRUE(hmac.ValidateHMAC256(rfc7515::cHS256Header, rfc7515::cPayload, rfc7515::cHS256Signature, secret));
  EXPECT_FALSE(hmac.ValidateHMAC256(rfc7515::cHS256Header, rfc7515::cPayload, rfc7515::cHS256Signature, secret + "x"));
  // The signature text is compared exactly: a "=" fill is another text.
  EXPECT_FALSE(hmac.ValidateHMAC256(rfc7515::cHS256Header, rfc7515::cPayload, rfc7515::cHS256Signature + "=", secret));
}

TEST(JWTSigners, RFC7515RS256ByteForByte) {
  TvrnHTTP_JWT_RSA rsa;
  const std::string input = rfc7515::cRS256Header + "." + rfc7515::cPayload;
  EXPECT_EQ(EncodeJWTSegment(rsa.SignRSA256(BytesOf(input), BytesOf(rfc7515::cRS256PrivateKey))),
            rfc7515::cRS256Signature);
  EXPECT_TRUE(rsa.ValidateRSA256(rfc7515::cRS256Header, rfc7515::cPayload, rfc7515::cRS256Signature,
                                 rfc7515::cRS256PublicKeyPKCS1));
  std::string tampered = rfc7515::cRS256Signature;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(
      rsa.ValidateRSA256(rfc7515::cRS256Header, rfc7515::cPayload, tampered, rfc7515::cRS256PublicKeyPKCS1));
}

TEST(JWTSigners, RFC7515ES256Verified) {
  TvrnHTTP_JWT_ES es;
  EXPECT_TRUE(
      es.ValidateES256(rfc7515::cES256Header, rfc7515::cPayload, rfc7515::cES256Signature, rfc7515::cES256PublicKey));
  EXPECT_FALSE(es.ValidateES256(rfc7515::cES256Header, rfc7515::cHS256Header, rfc7515::cES256Signature,
                                rfc7515::cES256PublicKey));
  // Halves split without a length test: a signature of another length verifies false.
  EXPECT_FALSE(es.ValidateES256(rfc7515::cES256Header, rfc7515::cPayload, rfc7515::cES256Signature.substr(0, 40),
                                rfc7515::cES256PublicKey));
}

// Every algorithm signs and verifies with keys of its RFC 7518 size; signatures have the
// family's length, and a key of the same kind that is not the signer's verifies false.
TEST(JWTSigners, EveryAlgorithmWithItsKeySizes) {
  const TJWTKeys& keys = TJWTKeys::Get();
  TvrnHTTP_JWT_HMAC hmac;
  TvrnHTTP_JWT_RSA rsa;
  TvrnHTTP_JWT_ES es;
  const std::string header = "eyJhbGciOiJub25lIn0", payload = "eyJzdWIiOiJ4In0";
  const TIdBytes input = BytesOf(header + "." + payload);
  struct TCase {
    TvrnHTTP_JWT_Algorithm Alg;
    size_t Length;
  } cases[] = {{jwtHS256, 32}, {jwtHS384, 48}, {jwtHS512, 64}, {jwtRS256, 256}, {jwtRS384, 256},
               {jwtRS512, 256}, {jwtES256, 64}, {jwtES384, 96}, {jwtES512, 132}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(JWTAlgorithmToString(c.Alg));
    TIdBytes signature;
    bool good = false, wrong = true;
    if (IsJWTAlgorithmHS(c.Alg)) {
      // A secret as long as the hash output.
      const std::string secret(c.Length, 'k');
      const auto sign = c.Alg == jwtHS256 ? &TvrnHTTP_JWT_HMAC::SignHMAC256
                        : c.Alg == jwtHS384 ? &TvrnHTTP_JWT_HMAC::SignHMAC384
                                            : &TvrnHTTP_JWT_HMAC::SignHMAC512;
      const auto validate = c.Alg == jwtHS256 ? &TvrnHTTP_JWT_HMAC::ValidateHMAC256
                            : c.Alg == jwtHS384 ? &TvrnHTTP_JWT_HMAC::ValidateHMAC384
                                                : &TvrnHTTP_JWT_HMAC::ValidateHMAC512;
      signature = (hmac.*sign)(input, BytesOf(secret));
      good = (hmac.*validate)(header, payload, EncodeJWTSegment(signature), secret);
      wrong = (hmac.*validate)(header, payload, EncodeJWTSegment(signature), secret.substr(1));
    } else if (IsJWTAlgorithmRS(c.Alg)) {
      const auto sign = c.Alg == jwtRS256 ? &TvrnHTTP_JWT_RSA::SignRSA256
                        : c.Alg == jwtRS384 ? &TvrnHTTP_JWT_RSA::SignRSA384
                                            : &TvrnHTTP_JWT_RSA::SignRSA512;
      const auto validate = c.Alg == jwtRS256 ? &TvrnHTTP_JWT_RSA::ValidateRSA256
                            : c.Alg == jwtRS384 ? &TvrnHTTP_JWT_RSA::ValidateRSA384
                                                : &TvrnHTTP_JWT_RSA::ValidateRSA512;
      signature = (rsa.*sign)(input, BytesOf(keys.RSAPrivate.Text));
      good = (rsa.*validate)(header, payload, EncodeJWTSegment(signature), keys.RSAPublic.Text) &&
             (rsa.*validate)(header, payload, EncodeJWTSegment(signature), keys.RSAPublicPKCS1.Text);
      wrong = (rsa.*validate)(header, payload, EncodeJWTSegment(signature), keys.OtherRSAPublic.Text);
      // The traditional form of the same key makes the same (deterministic) signature.
      EXPECT_EQ((rsa.*sign)(input, BytesOf(keys.RSAPrivateTraditional.Text)), signature);
    } else {
      const auto sign = c.Alg == jwtES256 ? &TvrnHTTP_JWT_ES::SignES256
                        : c.Alg == jwtES384 ? &TvrnHTTP_JWT_ES::SignES384
                                            : &TvrnHTTP_JWT_ES::SignES512;
      const auto validate = c.Alg == jwtES256 ? &TvrnHTTP_JWT_ES::ValidateES256
                            : c.Alg == jwtES384 ? &TvrnHTTP_JWT_ES::ValidateES384
                                                : &TvrnHTTP_JWT_ES::ValidateES512;
      signature = (es.*sign)(input, BytesOf(keys.Private(c.Alg).Text));
      good = (es.*validate)(header, payload, EncodeJWTSegment(signature), keys.Public(c.Alg).Text);
      wrong = c.Alg == jwtES256 &&
              (es.*validate)(header, payload, EncodeJWTSegment(signature), keys.OtherEC256Public.Text);
    }
    EXPECT_EQ(signature.size(), c.Length);
    EXPECT_TRUE(good);
    EXPECT_FALSE(wrong);
  }
}

// The DER form of an r || s signature, as the openssl tool reads it.
std::string DERSignature(const TIdBytes& aRS) {
  auto integer = [](const uint8_t* p, size_t n) {
    while (n > 1 && *p == 0) ++p, --n;
    std::string v(reinterpret_cast<const char*>(p), n);
    if (static_cast<uint8_t>(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
  };
  const size_t half = aRS.size() / 2;
  const std::string body = integer(aRS.data(), half) + integer(aRS.data() + half, half);
  std::string length = body.size() < 128 ? std::string(1, static_cast<char>(body.size()))
                                         : std::string("\x81", 1) + static_cast<char>(body.size());
  return "\x30" + length + body;
}

// Our ES signatures, put into DER, verify with the openssl tool; P-521 halves are 66 bytes and
// every other signature has a shorter r or s that must be left-filled.
TEST(JWTSigners, ESSignaturesVerifiedByTheOpenSSLTool) {
  const TJWTKeys& keys = TJWTKeys::Get();
  TvrnHTTP_JWT_ES es;
  const std::string input = "eyJhbGciOiJFUzUxMiJ9.eyJpc3MiOiJ2cm4ifQ";
  // The key folder is shared by the program's processes: the files of this test go elsewhere.
  const std::string folder = NewTempFolder();
  const std::string inputFile = folder + "es-input.txt";
  WriteTextFile(inputFile, input);
  struct TCase {
    TvrnHTTP_JWT_Algorithm Alg;
    const char* Digest;
    int Rounds;
  } cases[] = {{jwtES256, "-sha256", 2}, {jwtES384, "-sha384", 2}, {jwtES512, "-sha512", 6}};
  for (const TCase& c : cases) {
    for (int round = 0; round < c.Rounds; ++round) {
      SCOPED_TRACE(JWTAlgorithmToString(c.Alg) + " round " + std::to_string(round));
      const TIdBytes signature = c.Alg == jwtES256   ? es.SignES256(BytesOf(input), BytesOf(keys.EC256Private.Text))
                                 : c.Alg == jwtES384 ? es.SignES384(BytesOf(input), BytesOf(keys.EC384Private.Text))
                                                     : es.SignES512(BytesOf(input), BytesOf(keys.EC521Private.Text));
      ASSERT_EQ(signature.size(), TvrnHTTP_JWT_ES::SignatureLength(c.Alg));
      const std::string sigFile = folder + "es-signature.der";
      WriteTextFile(sigFile, DERSignature(signature));
      EXPECT_NE(RunOpenSSL({"dgst", c.Digest, "-verify", keys.Public(c.Alg).Path, "-signature", sigFile, inputFile})
                    .find("Verified OK"),
                std::string::npos);
    }
  }
}

// A P-384 key cannot make an ES256 signature: its numbers do not fit the halves.
TEST(JWTSigners, ESKeyOfALargerCurveIsRefused) {
  TvrnHTTP_JWT_ES es;
  const TJWTKeys& keys = TJWTKeys::Get();
  try {
    es.SignES256(BytesOf("a.b"), BytesOf(keys.EC384Private.Text));
    ADD_FAILURE() << "signed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unable to sign ECDSA");
  }
}

TEST(JWTSigners, UnusableKeysRaiseTheirTexts) {
  const TJWTKeys& keys = TJWTKeys::Get();
  TvrnHTTP_JWT_RSA rsa;
  TvrnHTTP_JWT_ES es;
  struct TCase {
    const char* Text;
    std::function<void()> Call;
  } cases[] = {
      {"Unable to load private key", [&] { rsa.SignRSA256(BytesOf("a.b"), {}); }},
      {"Unable to load private key", [&] { rsa.SignRSA256(BytesOf("a.b"), BytesOf(keys.EC256Private.Text)); }},
      {"Cannot Load Public Key.", [&] { rsa.ValidateRSA256("a", "b", "c", "not a key"); }},
      {"Unable to load private key", [&] { es.SignES256(BytesOf("a.b"), BytesOf("garbage")); }},
      {"Unable to get EC Key", [&] { es.SignES256(BytesOf("a.b"), BytesOf(keys.RSAPrivate.Text)); }},
      {"Cannot Load Public Key.", [&] { es.ValidateES256("a", "b", "c", ""); }},
      {"Cannot get EC_KEY.", [&] { es.ValidateES256("a", "b", "c", keys.RSAPublic.Text); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      c.Call();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Text);
      EXPECT_EQ(e.ClassName(), "Exception");
    }
    // Nothing is left on the thread's error queue for a TLS session to trip over.
    EXPECT_EQ(ossl::ERR_peek_error(), 0u);
  }
}

TEST(JWTSigners, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

}  // namespace
