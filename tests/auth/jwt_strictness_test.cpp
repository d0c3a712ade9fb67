// What a JSON Web Token is held to besides a matching signature: an HS secret is never a public
// key or certificate, header and payload name each member once and ask for no extension, an
// ECDSA signature has its algorithm's width on its algorithm's curve, and a signature segment
// has one spelling. The tokens come from outside where they can (Python's jwt and cryptography
// modules through tests/peers/jwt_peer.py), and Python's verdict is set beside ours where both
// judge the same rule.
#include <gtest/gtest.h>

#include "auth/jwt_client.h"
#include "auth/jwt_server.h"
#include "auth/jwt_signers.h"
#include "auth_fixtures.h"
#include "transport/core/tls_provider_hooks.h"
#include "transport/crypto/hmac.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string cStrictSecret = "a shared secret for the strictness tests";

struct TStrictVerdict {
  bool Valid = false;
  std::string Error;      // what OnJWTAfterValidateToken was told
  std::string Exception;  // what OnJWTException was told
};

TStrictVerdict StrictJudge(TvrnHTTPComponentServer_JWT& aServer, const std::string& aToken) {
  TStrictVerdict v;
  aServer.OnJWTAfterValidateToken = [&](TObject*, TvrnWSConnection*, const std::string&, const std::string&,
                                        const std::string&, const std::string& aError, bool&) { v.Error = aError; };
  aServer.OnJWTException = [&](TObject*, TvrnWSConnection*, Exception& E) { v.Exception = E.Message(); };
  v.Valid = aServer.IsJWTTokenValid(nullptr, aToken);
  return v;
}

// aHeader and aPayload signed with HMAC-SHA-256 under aKey as it stands, as anybody who holds
// the key text can do (our signer refuses some keys: this does not ask it).
std::string StrictHS256(const std::string& aHeader, const std::string& aPayload, const std::string& aKey) {
  EnsureOpenSSLLoaded();
  const std::string input = EncodeJWTSegment(aHeader) + "." + EncodeJWTSegment(aPayload);
  TIdHMACSHA256 hmac;
  hmac.SetKey(BytesOf(aKey));
  return input + "." + EncodeJWTSegment(hmac.HashValue(BytesOf(input)));
}

TOwned<TvrnHTTPComponentServer_JWT> StrictServer() {
  const TJWTKeys& k = TJWTKeys::Get();
  auto server = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  server->JWTOptions()->Algorithms()->HS()->Secret = cStrictSecret;
  SetLines(server->JWTOptions()->Algorithms()->RS()->PublicKey(), k.RSAPublic.Text);
  SetLines(server->JWTOptions()->Algorithms()->ES()->PublicKey(), k.EC256Public.Text);
  return server;
}

TEST(JWTStrictness, KeyTextsThatAreNoSecrets) {
  const TJWTKeys& k = TJWTKeys::Get();
  struct TCase {
    std::string Name;
    std::string Text;
    bool Asymmetric;
  } cases[] = {
      {"SubjectPublicKeyInfo", k.RSAPublic.Text, true},
      {"PKCS#1 public key", k.RSAPublicPKCS1.Text, true},
      {"EC public key", k.EC256Public.Text, true},
      {"PKCS#8 private key", k.RSAPrivate.Text, true},
      {"traditional private key", k.RSAPrivateTraditional.Text, true},
      {"EC private key", k.EC384Private.Text, true},
      {"certificate", ReadTextFile(TTestCertificates::Get().Leaf), true},
      {"after other text", "Bag Attributes\n" + k.EC256Public.Text, true},
      {"SSH2 public key", "---- BEGIN SSH2 PUBLIC KEY ----\nAAAAB3NzaC1yc2E=\n---- END SSH2 PUBLIC KEY ----\n", true},
      {"OpenSSH public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG4c user@host", true},
      {"OpenSSH EC public key", "  ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY=", true},
      {"plain secret", cStrictSecret, false},
      {"secret that names a key", "BEGIN PUBLIC KEY, said the note", false},
      {"dashes without a label", "-----BEGIN -----", false},
      {"lower-case armour", "-----begin public key-----", false},
      {"empty", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsAsymmetricKeyText(c.Text), c.Asymmetric);
  }
}

// An application that hands a PEM key back as the secret of an HS token (the key event is not
// told which algorithm asks) accepts nothing keyed with that text, whatever its spelling; Python's
// jwt refuses such a secret too. Our client does not sign with one either.
TEST(JWTStrictness, APublicKeyIsNoHSSecret) {
  TJWTPeer python;
  const TJWTKeys& k = TJWTKeys::Get();
  const std::string payload = R"({"sub":"mallory","admin":true})";
  struct TCase {
    std::string Name;
    const TPemFile* Key;
    bool CRLF;  // the lines as the key options hold them
  } cases[] = {
      {"RSA SubjectPublicKeyInfo", &k.RSAPublic, false},      {"RSA SubjectPublicKeyInfo, CR LF", &k.RSAPublic, true},
      {"RSA PKCS#1", &k.RSAPublicPKCS1, false},               {"EC P-256", &k.EC256Public, false},
      {"EC P-256, CR LF", &k.EC256Public, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringList lines;
    lines.SetText(c.Key->Text);
    const std::string key = c.CRLF ? lines.Text() : c.Key->Text;
    auto server = StrictServer();
    server->OnJWTBeforeValidateSignature = [&](TObject*, TvrnWSConnection*, const std::string&, const std::string&,
                                               std::string& aSecret) { aSecret = key; };
    const std::string forged = StrictHS256(R"({"alg":"HS256","typ":"JWT"})", payload, key);
    const TStrictVerdict v = StrictJudge(*server, forged);
    EXPECT_FALSE(v.Valid);
    EXPECT_EQ(v.Exception, RSJWTHSKeyIsAsymmetric);
    // Python reads the same file as its secret.
    const std::string file = NewTempFolder() + "key.pem";
    WriteTextFile(file, key);
    EXPECT_EQ(python.Verify("HS256", "file:" + file, forged), "INVALID InvalidKeyError");
  }
  auto client = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  client->JWTOptions()->Header()->alg = jwtHS256;
  client->JWTOptions()->Algorithms()->HS()->Secret = k.RSAPublic.Text;
  std::string error;
  client->OnAuthTokenError = [&](TObject*, const std::string&, const std::string& aDescription, const std::string&) {
    error = aDescription;
  };
  client->Start();
  EXPECT_EQ(error, RSJWTHSKeyIsAsymmetric);
}

// A member named twice leaves the verdict to whichever one a reader takes (Python takes the
// last, our JSON reader the first): such a token is refused. So is a header that asks for an
// extension ("crit"), since none is understood here.
TEST(JWTStrictness, DuplicateMembersAndCriticalExtensionsAreRefused) {
  TJWTPeer python;
  const std::string later = std::to_string(JWTUnixNow() + 600), earlier = std::to_string(JWTUnixNow() - 600);
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  struct TCase {
    std::string Name;
    std::string Header, Payload;
    std::string Exception;  // '' for a valid token
    std::string Python;     // Python's verdict, '' when not asked
  } cases[] = {
      {"alg twice", R"({"alg":"HS256","alg":"none"})", R"({"sub":"a"})", R"(JWT header has the member "alg" twice)",
       "INVALID InvalidAlgorithmError"},
      {"alg twice, escaped", R"({"alg":"HS256","\u0061lg":"HS384"})", R"({"sub":"a"})",
       R"(JWT header has the member "alg" twice)", ""},
      {"exp twice", hs, R"({"sub":"a","exp":)" + later + R"(,"exp":)" + earlier + "}",
       R"(JWT payload has the member "exp" twice)", "INVALID ExpiredSignatureError"},
      {"sub twice", hs, R"({"sub":"a","sub":"b"})", R"(JWT payload has the member "sub" twice)", ""},
      {"crit with an unknown name", R"({"alg":"HS256","crit":["x-vrn"],"x-vrn":1})", R"({"sub":"a"})",
       R"(JWT header names critical extensions that are not supported: ["x-vrn"])", ""},
      {"crit empty", R"({"alg":"HS256","crit":[]})", R"({"sub":"a"})",
       "JWT header names critical extensions that are not supported: []", ""},
      {"alg escaped once", R"({"\u0061lg":"HS256"})", R"({"sub":"a"})", "", "VALID {\"sub\":\"a\"}"},
      {"twice only inside a claim", hs, R"({"sub":"a","data":{"k":1,"k":2}})", "", ""},
      {"each member once", hs, R"({"sub":"a","exp":)" + later + "}", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string token = StrictHS256(c.Header, c.Payload, cStrictSecret);
    auto server = StrictServer();
    const TStrictVerdict v = StrictJudge(*server, token);
    EXPECT_EQ(v.Valid, c.Exception.empty());
    EXPECT_EQ(v.Exception, c.Exception);
    if (!c.Python.empty()) {
      EXPECT_EQ(python.Verify("HS256", "secret:" + cStrictSecret, token), c.Python);
    }
  }
}

// ECDSA signatures made by Python's cryptography module: exactly r and s at the algorithm's
// width verify, and only with a key on the algorithm's curve. A wider, longer or refilled
// signature is refused (by Python's jwt too); a key of another curve raises.
TEST(JWTStrictness, ECDSASignaturesHaveTheirAlgorithmsWidthAndCurve) {
  TJWTPeer python;
  const TJWTKeys& k = TJWTKeys::Get();
  const std::string payload = R"({"sub":"alice"})";
  struct TCase {
    std::string Name;
    TvrnHTTP_JWT_Algorithm Alg;
    const TPemFile* Signer;
    const TPemFile* Verifier;
    std::string Hash;
    int Width;
    std::string Form;
    bool Valid;
    std::string Exception;
    bool PythonRefuses;
  } cases[] = {
      {"ES256 exact", jwtES256, &k.EC256Private, &k.EC256Public, "sha256", 32, "exact", true, "", false},
      {"ES256 one byte more", jwtES256, &k.EC256Private, &k.EC256Public, "sha256", 32, "extra", false, "", true},
      {"ES256 r and s of 64 bytes", jwtES256, &k.EC256Private, &k.EC256Public, "sha256", 32, "wide", false, "", true},
      {"ES512 exact", jwtES512, &k.EC521Private, &k.EC521Public, "sha512", 66, "exact", true, "", false},
      {"ES512 one byte more", jwtES512, &k.EC521Private, &k.EC521Public, "sha512", 66, "extra", false, "", true},
      {"ES256 by a P-384 key", jwtES256, &k.EC384Private, &k.EC384Public, "sha256", 48, "exact", false,
       "The EC key's curve is not the curve of ES256.", false},
      {"ES384 by a P-256 key", jwtES384, &k.EC256Private, &k.EC256Public, "sha384", 32, "exact", false,
       "The EC key's curve is not the curve of ES384.", false},
      {"ES384 by a P-256 key, filled to 48", jwtES384, &k.EC256Private, &k.EC256Public, "sha384", 48, "exact",
       false, "The EC key's curve is not the curve of ES384.", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string alg = JWTAlgorithmToString(c.Alg);
    const std::string answer = python.Call({"ecraw", R"({"alg":")" + alg + R"("})", payload, "file:" + c.Signer->Path,
                                            c.Hash, std::to_string(c.Width), c.Form});
    ASSERT_EQ(answer.rfind("TOKEN ", 0), 0u) << answer;
    const std::string token = answer.substr(6);
    auto server = StrictServer();
    SetLines(server->JWTOptions()->Algorithms()->ES()->PublicKey(), c.Verifier->Text);
    const TStrictVerdict v = StrictJudge(*server, token);
    EXPECT_EQ(v.Valid, c.Valid);
    EXPECT_EQ(v.Exception, c.Exception);
    if (c.Exception.empty()) {
      EXPECT_EQ(v.Error, c.Valid ? "" : "Invalid signature");
    }
    if (c.Valid || c.PythonRefuses) {
      EXPECT_EQ(python.Verify(alg, "file:" + c.Verifier->Path, token).rfind(c.Valid ? "VALID" : "INVALID", 0), 0u);
    }
  }
  // Our signer does not sign with a key of another curve.
  TvrnHTTP_JWT_ES es;
  EXPECT_THROW(es.SignES384(BytesOf("a.b"), BytesOf(k.EC256Private.Text)), Exception);
}

// A signature segment decodes in one way only: no "=" fill, no "+" or "/", nothing in the bits
// the last character leaves over. Every other spelling of the same bytes is refused.
TEST(JWTStrictness, ASignatureHasOneSpelling) {
  TJWTPeer python;
  const TJWTKeys& k = TJWTKeys::Get();
  const std::string later = std::to_string(JWTUnixNow() + 600);
  for (const char* alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    const std::string key = std::string(alg) == "RS256" ? k.RSAPrivate.Path : k.EC256Private.Path;
    // A token whose signature holds a "-" or "_" (tried again otherwise) to spell with "+" or "/".
    std::string token;
    for (int i = 0; i < 50; ++i) {
      token = python.Sign(alg, "file:" + key, R"({"sub":"alice","n":)" + std::to_string(i) + R"(,"exp":)" + later + "}");
      const std::string signature = token.substr(token.rfind('.') + 1);
      if (signature.find_first_of("-_") != std::string::npos) break;
    }
    const size_t dot = token.rfind('.') + 1;
    const std::string signature = token.substr(dot);
    ASSERT_NE(signature.find_first_of("-_"), std::string::npos);
    ASSERT_NE(signature.size() % 4, 0u);  // 256 and 64 bytes leave 4 bits over
    std::string standard = signature;
    for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    std::string loose = signature;
    // The last character's value with its lowest (unused) bit set.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    loose.back() = alphabet[alphabet.find(loose.back()) | 1];
    const std::string spellings[] = {signature + "==", standard, loose};
    auto server = StrictServer();
    EXPECT_TRUE(StrictJudge(*server, token).Valid);
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(spelling.substr(spelling.size() - 4));
      const TStrictVerdict v = StrictJudge(*server, token.substr(0, dot) + spelling);
      EXPECT_FALSE(v.Valid);
      EXPECT_EQ(v.Error, "Invalid signature");
    }
  }
  // The decoder's own table.
  struct TCase {
    std::string Text;
    bool Strict;
    size_t Bytes;
  } cases[] = {{"", true, 0},       {"AA", true, 1},      {"AB", false, 0},  {"AAA", true, 2},
               {"AAB", false, 0},   {"AAAA", true, 3},    {"A", false, 0},   {"AA==", false, 0},
               {"-_-_", true, 3},   {"+/+/", false, 0},   {"QQ", true, 1},   {"QR", false, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TIdBytes bytes;
    EXPECT_EQ(DecodeJWTSignatureSegment(c.Text, bytes), c.Strict);
    if (c.Strict) {
      EXPECT_EQ(bytes.size(), c.Bytes);
    }
  }
}

}  // namespace
