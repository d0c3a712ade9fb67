// JSON Web Tokens between our components and Python's jwt module (a real peer): tokens Python
// signs pass our server, ours pass Python, and both sides refuse the same bad tokens (ours with
// the text and event it reports).
#include <gtest/gtest.h>

#include "auth/jwt_client.h"
#include "auth/jwt_server.h"
#include "auth_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const std::string cSecret = "a shared secret of sixty-four bytes for every HS algorithm......";

struct TFamily {
  TvrnHTTP_JWT_Algorithm Alg;
  std::string PrivateKey;  // as the peer takes it
  std::string PublicKey;
};

std::vector<TFamily> Families() {
  const TJWTKeys& k = TJWTKeys::Get();
  std::vector<TFamily> families;
  for (TvrnHTTP_JWT_Algorithm alg : {jwtHS256, jwtHS384, jwtHS512})
    families.push_back({alg, "secret:" + cSecret, "secret:" + cSecret});
  for (TvrnHTTP_JWT_Algorithm alg : {jwtRS256, jwtRS384, jwtRS512, jwtES256, jwtES384, jwtES512})
    families.push_back({alg, "file:" + k.Private(alg).Path, "file:" + k.Public(alg).Path});
  return families;
}

TOwned<TvrnHTTPComponentServer_JWT> Server() {
  const TJWTKeys& k = TJWTKeys::Get();
  auto server = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  server->JWTOptions()->Algorithms()->HS()->Secret = cSecret;
  SetLines(server->JWTOptions()->Algorithms()->RS()->PublicKey(), k.RSAPublic.Text);
  return server;
}

// The ES public key of the algorithm's curve.
void UseCurve(TvrnHTTPComponentServer_JWT& aServer, TvrnHTTP_JWT_Algorithm aAlg) {
  if (IsJWTAlgorithmES(aAlg)) SetLines(aServer.JWTOptions()->Algorithms()->ES()->PublicKey(), TJWTKeys::Get().Public(aAlg).Text);
}

TEST(JWTInterop, PythonTokensPassOurServerAndOursPassPython) {
  TJWTPeer python;
  const std::string exp = std::to_string(JWTUnixNow() + 600);
  for (const TFamily& f : Families()) {
    const std::string alg = JWTAlgorithmToString(f.Alg);
    SCOPED_TRACE(alg);
    auto server = Server();
    UseCurve(*server, f.Alg);
    const std::string theirs = python.Sign(alg, f.PrivateKey, R"({"sub":"alice","iss":"py","exp":)" + exp + "}");
    ASSERT_FALSE(theirs.empty());
    std::string error;
    server->OnJWTException = [&](TObject*, TvrnWSConnection*, Exception& E) { error = E.Message(); };
    EXPECT_TRUE(server->IsJWTTokenValid(nullptr, theirs)) << error;

    auto client = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
    client->JWTOptions()->Header()->alg = f.Alg;
    client->JWTOptions()->Algorithms()->HS()->Secret = cSecret;
    SetLines(client->JWTOptions()->Algorithms()->RS()->PrivateKey(), TJWTKeys::Get().RSAPrivate.Text);
    if (IsJWTAlgorithmES(f.Alg))
      SetLines(client->JWTOptions()->Algorithms()->ES()->PrivateKey(), TJWTKeys::Get().Private(f.Alg).Text);
    client->JWTOptions()->Payload()->sub = "bob";
    client->JWTOptions()->Payload()->AddKeyValue("admin", true);
    client->JWTOptions()->RefreshTokenAfter = 600;
    const std::string ours = client->Sign();
    const std::string verdict = python.Verify(alg, f.PublicKey, ours);
    EXPECT_EQ(verdict.rfind("VALID ", 0), 0u) << verdict;
    EXPECT_NE(verdict.find(R"("sub":"bob")"), std::string::npos) << verdict;
    EXPECT_NE(verdict.find(R"("admin":true)"), std::string::npos) << verdict;
  }
}

TEST(JWTInterop, BothSidesRefuseTheSameTokens) {
  TJWTPeer python;
  const TJWTKeys& k = TJWTKeys::Get();
  const std::string hsKey = "secret:" + cSecret;
  const std::string later = std::to_string(JWTUnixNow() + 600);
  const std::string good = python.Sign("HS256", hsKey, R"({"sub":"alice","exp":)" + later + "}");
  ASSERT_FALSE(good.empty());
  const size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  struct TCase {
    std::string Name;
    std::string Alg;        // what both sides expect
    std::string VerifyKey;  // the peer's key for it
    std::string Token;
    std::string PythonRefusal;
    std::string OurError;      // after-event text
    std::string OurException;  // exception-event text
  } cases[] = {
      {"alg none", "HS256", hsKey, python.Call({"none", R"({"sub":"alice"})"}).substr(6), "InvalidAlgorithmError", "",
       "JWT cannot be validated"},
      {"wrong secret", "HS256", hsKey, python.Sign("HS256", "secret:another secret", R"({"sub":"alice"})"),
       "InvalidSignatureError", "Invalid signature", ""},
      {"wrong RSA key", "RS256", "file:" + k.RSAPublic.Path,
       python.Sign("RS256", "file:" + k.OtherRSAPrivate.Path, R"({"sub":"alice"})"), "InvalidSignatureError",
       "Invalid signature", ""},
      {"wrong EC key", "ES256", "file:" + k.EC256Public.Path,
       python.Sign("ES256", "file:" + k.OtherEC256Private.Path, R"({"sub":"alice"})"), "InvalidSignatureError",
       "Invalid signature", ""},
      {"tampered header", "HS256", hsKey,
       EncodeJWTSegment(R"({"alg":"HS256","typ":"JWT","kid":"x"})") + good.substr(dot1), "InvalidSignatureError",
       "Invalid signature", ""},
      {"tampered payload", "HS256", hsKey,
       good.substr(0, dot1 + 1) + EncodeJWTSegment(R"({"sub":"mallory","exp":)" + later + "}") + good.substr(dot2),
       "InvalidSignatureError", "Invalid signature", ""},
      {"expired", "HS256", hsKey, python.Sign("HS256", hsKey, R"({"sub":"alice","exp":)" + std::to_string(JWTUnixNow() - 10) + "}"),
       "ExpiredSignatureError", "Invalid exp value. ", ""},
      {"not yet valid", "HS256", hsKey, python.Sign("HS256", hsKey, R"({"sub":"alice","nbf":)" + later + "}"),
       "ImmatureSignatureError", "Invalid nbf value. ", ""},
      {"malformed", "HS256", hsKey, good.substr(0, dot2), "DecodeError", "", "JWT is invalid, cannot be splitted."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Token.empty());
    EXPECT_EQ(python.Verify(c.Alg, c.VerifyKey, c.Token), "INVALID " + c.PythonRefusal);
    auto server = Server();
    SetLines(server->JWTOptions()->Algorithms()->ES()->PublicKey(), k.EC256Public.Text);
    std::string error = "(none)", exception;
    server->OnJWTAfterValidateToken = [&](TObject*, TvrnWSConnection*, const std::string&, const std::string&,
                                          const std::string&, const std::string& aError, bool&) { error = aError; };
    server->OnJWTException = [&](TObject*, TvrnWSConnection*, Exception& E) { exception = E.Message(); };
    EXPECT_FALSE(server->IsJWTTokenValid(nullptr, c.Token));
    EXPECT_EQ(error, c.OurException.empty() ? c.OurError : "(none)");
    EXPECT_EQ(exception, c.OurException);
  }
  // The untouched token passes both.
  EXPECT_EQ(python.Verify("HS256", hsKey, good).rfind("VALID", 0), 0u);
  EXPECT_TRUE(Server()->IsJWTTokenValid(nullptr, good));
}

}  // namespace
