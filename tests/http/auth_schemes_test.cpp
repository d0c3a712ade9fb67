// The client's authentication schemes: challenge parsing, the Basic and Digest answers against
// published examples, the step machine the client drives, the registry and the manager.
#include <gtest/gtest.h>

#include <set>

#include "common/expect_raises.h"
#include "http/auth_digest.h"
#include "http/authentication.h"
#include "tls/openssl_api.h"
#include "tls/openssl_digest.h"
#include "transport/text/coder_mime.h"

using namespace vrn;

namespace {

// Sets up a scheme with one challenge and the credentials but does not call Next, so a caller can
// look at the state before the challenge is read. The default empty user is what leads to
// wnAskTheProgram.
template <class T>
TOwned<T> Scheme(const std::string& AChallenge, const std::string& AUser = "", const std::string& APass = "") {
  TOwned<T> a = MakeOwned<T>();
  a->AuthParams()->Add(AChallenge);
  a->SetUsername(AUser);
  a->SetPassword(APass);
  return a;
}

}  // namespace

// When several names for the charset are given, charset wins over accept-charset, that over
// encoding, and that over enc; with none, ISO-8859-1 is reported. The last row has a comma inside
// quotes, which must not end the realm.
TEST(AuthBasicTest, RealmAndCharsetComeFromTheChallenge) {
  struct Case {
    const char* Challenge;
    const char* Realm;
    const char* Charset;
  } cases[] = {
      {R"(Basic realm="a \"quoted\" realm")", R"(a "quoted" realm)", "ISO-8859-1"},
      {R"(Basic realm=plain, charset="UTF-8")", "plain", "UTF-8"},
      {R"(Basic realm="r", enc=x, encoding=y, accept-charset=z, charset=UTF-8)", "r", "UTF-8"},
      {R"(Basic realm="r", enc=x, encoding=y, accept-charset=z)", "r", "z"},
      {R"(Basic realm="r", enc=x, encoding=y)", "r", "y"},
      {R"(Basic realm="r", enc=x)", "r", "x"},
      {R"(Basic realm="a, b", charset=utf-8)", "a, b", "utf-8"},
  };
  for (const Case& c : cases) {
    auto a = Scheme<TIdBasicAuthentication>(c.Challenge, "u");
    EXPECT_EQ(a->Next(), wnDoRequest) << c.Challenge;
    EXPECT_EQ(a->Realm(), c.Realm) << c.Challenge;
    EXPECT_EQ(a->Charset(), c.Charset) << c.Challenge;
  }
}

TEST(AuthBasicTest, AnswersWithBase64OfUserAndPassword) {
  auto a = Scheme<TIdBasicAuthentication>("Basic realm=\"x\"", "user", "pass");
  EXPECT_EQ(a->Next(), wnDoRequest);
  EXPECT_EQ(a->Authentication(), "Basic dXNlcjpwYXNz");
  // Basic never advances, so each challenge gives another request; the client bounds them.
  EXPECT_EQ(a->Next(), wnDoRequest);
  EXPECT_EQ(a->Steps(), 1);
  EXPECT_FALSE(a->KeepAlive());
}

TEST(AuthBasicTest, NonAsciiCredentialsGoOutInUTF8UnlessTheChallengeNamesACharset) {
  auto a = Scheme<TIdBasicAuthentication>("Basic realm=\"x\"", "j\xC3\xBCrgen", "p");
  a->Next();
  // Six characters are the scheme name and its space. The accented letter is C3 BC in UTF-8 and
  // stays so, even though Charset reports ISO-8859-1 for a challenge that names none.
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes(a->Authentication().substr(6)),
            TIdBytes({'j', 0xC3, 0xBC, 'r', 'g', 'e', 'n', ':', 'p'}));
  auto b = Scheme<TIdBasicAuthentication>("Basic realm=\"x\", charset=ISO-8859-1", "j\xC3\xBCrgen", "p");
  b->Next();
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes(b->Authentication().substr(6)),
            TIdBytes({'j', 0xFC, 'r', 'g', 'e', 'n', ':', 'p'}));
}

TEST(AuthBasicTest, AnEmptyUserAsksTheProgram) {
  auto a = Scheme<TIdBasicAuthentication>("Basic realm=\"x\"");
  EXPECT_EQ(a->Next(), wnAskTheProgram);
}

TEST(AuthRegistryTest, FindsBuiltInSchemesIgnoringCaseAndKeepsChanges) {
  EXPECT_EQ(FindAuthSchemeClass("basic"), AuthenticationClassOf<TIdBasicAuthentication>());
  EXPECT_EQ(FindAuthSchemeClass("DIGEST"), AuthenticationClassOf<TIdDigestAuthentication>());
  EXPECT_EQ(FindAuthSchemeClass("Bearer"), nullptr);

  RegisterAuthScheme("X-Test", AuthenticationClassOf<TIdBasicAuthentication>());
  EXPECT_EQ(FindAuthSchemeClass("x-test"), AuthenticationClassOf<TIdBasicAuthentication>());
  // Registering a name again in another case replaces the class instead of adding a second entry.
  // A name of its own keeps the built-in schemes out of this, and it is removed at the end because
  // the registry is shared by the process.
  RegisterAuthScheme("x-TEST", AuthenticationClassOf<TIdDigestAuthentication>());
  EXPECT_EQ(FindAuthSchemeClass("X-Test"), AuthenticationClassOf<TIdDigestAuthentication>());
  UnregisterAuthScheme("X-test");
  EXPECT_EQ(FindAuthSchemeClass("X-Test"), nullptr);

  TOwned<TIdAuthentication> made(FindAuthSchemeClass("Basic")->Create());
  EXPECT_EQ(made->ClassName(), "TIdBasicAuthentication");
}

TEST(AuthManagerTest, KeepsTheURLAndACopyOfTheParams) {
  auto manager = MakeOwned<TIdAuthenticationManager>(nullptr);
  auto a = Scheme<TIdBasicAuthentication>("Basic realm=\"x\"", "u", "p");
  TIdURI url("http://example.com:8080/a/b?c=d");
  manager->AddAuthentication(a.get(), &url);
  // Changing the user after the call tells a copy from a kept reference: the item must still show
  // u.
  a->SetUsername("changed");
  ASSERT_EQ(manager->Authentications()->Count(), 1);
  TIdAuthenticationItem* item = manager->Authentications()->GetAuthItem(0);
  EXPECT_EQ(item->URL()->Host(), "example.com");
  EXPECT_EQ(item->URL()->Port(), "8080");
  EXPECT_EQ(item->URL()->Document(), "b");
  EXPECT_NE(item->Params()->Text().find("Username: u"), std::string::npos) << item->Params()->Text();
}

// ---------------------------------------------------------------------------------------------
// Digest
// ---------------------------------------------------------------------------------------------

namespace {

constexpr const char* Rfc2617Challenge =
    R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";

// The response is computed over the client nonce too, so a fixed one replaces the random source;
// without that no expected value could be written down. The lambda holds its own copy because it
// is called after this function has returned.
TOwned<TIdDigestAuthentication> Digest(const std::string& AChallenge, const std::string& ACNonce = "0a4f113b") {
  auto a = Scheme<TIdDigestAuthentication>(AChallenge, "Mufasa", "Circle Of Life");
  a->CNonceSource = [ACNonce] { return ACNonce; };
  return a;
}

}  // namespace

TEST(AuthDigestTest, Rfc2617ExampleGivesTheDocumentedResponse) {
  auto a = Digest(Rfc2617Challenge);
  EXPECT_EQ(a->Authentication(), "Digest");  // step 0, before any challenge is read
  ASSERT_EQ(a->Next(), wnDoRequest);
  a->SetRequest("GET", "/dir/index.html");
  // The whole header is compared, which also fixes the order of the fields and their quotes: qop
  // is quoted and nc is not. The challenge offers auth and auth-int and names no algorithm; the
  // answer takes auth and says MD5.
  EXPECT_EQ(a->Authentication(),
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(algorithm="MD5", uri="/dir/index.html", qop="auth", nc=00000001, cnonce="0a4f113b", )"
            R"(response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  EXPECT_EQ(a->CurrentStep(), 0);
}

TEST(AuthDigestTest, Rfc7616Md5ExampleGivesTheDocumentedResponse) {
  // The Digest helper does not fit because the password differs: this example spells "of" in lower
  // case, and the hash depends on letter case. The qop list also has a blank after its comma,
  // which must not hide auth.
  auto a = Scheme<TIdDigestAuthentication>(
      R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=MD5, )"
      R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
      "Mufasa", "Circle of Life");
  a->CNonceSource = [] { return "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"; };
  ASSERT_EQ(a->Next(), wnDoRequest);
  a->SetRequest("GET", "/dir/index.html");
  std::string h = a->Authentication();
  EXPECT_NE(h.find(R"(response="8ca523f5e9506fed4657c9700eebdbec")"), std::string::npos) << h;
  EXPECT_NE(h.find(R"(qop="auth", nc=00000001)"), std::string::npos) << h;
}

// The rows change what is hashed. Without qop the nonce count and client nonce stay out of it;
// MD5-sess works both nonces into the first hash; auth-int is taken when it is the one value
// offered. The fixed client nonce from the helper keeps the expected values valid.
TEST(AuthDigestTest, ResponseFormsByQopAndAlgorithm) {
  struct Case {
    const char* Name;
    std::string Challenge;
    const char* Method;
    const char* Response;
    const char* Qop;  // nullptr: no qop, nc or cnonce fields
  } cases[] = {
      {"no qop (RFC 2069)", R"(Digest realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")",
       "GET", "670fd8c2df070c60b045671b8b24ff02", nullptr},
      {"MD5-sess",
       R"(Digest realm="testrealm@host.com", qop="auth", algorithm=MD5-sess, nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")",
       "GET", "8e3825c57e897f5a0dec6c2d4e5059d0", "auth"},
      {"auth-int only", R"(Digest realm="testrealm@host.com", qop="auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")",
       "POST", "4bb0e26e65bdae3e89570d68fd7a073b", "auth-int"},
  };
  for (const Case& c : cases) {
    auto a = Digest(c.Challenge);
    ASSERT_EQ(a->Next(), wnDoRequest) << c.Name;
    a->SetRequest(c.Method, "/dir/index.html");
    std::string h = a->Authentication();
    EXPECT_NE(h.find(std::string("response=\"") + c.Response + "\""), std::string::npos) << c.Name << ": " << h;
    if (c.Qop) {
      EXPECT_NE(h.find(std::string("qop=\"") + c.Qop + "\", nc=00000001, cnonce=\"0a4f113b\""), std::string::npos)
          << c.Name << ": " << h;
    } else {
      EXPECT_EQ(h.find("qop="), std::string::npos) << h;
      EXPECT_EQ(h.find("nc="), std::string::npos) << h;
      EXPECT_EQ(h.find("cnonce="), std::string::npos) << h;
    }
  }
}

TEST(AuthDigestTest, NonceCountRunsOnForTheSameNonceAndRestartsForANewOne) {
  auto a = Digest(Rfc2617Challenge);
  // Runs one full round and returns the eight digits after nc=. It refers to the scheme itself, so
  // a challenge swapped in between calls is the one used next.
  auto nc = [&] {
    EXPECT_EQ(a->Next(), wnDoRequest);
    a->SetRequest("GET", "/");
    std::string h = a->Authentication();
    size_t p = h.find("nc=");
    return p == std::string::npos ? std::string() : h.substr(p + 3, 8);
  };
  EXPECT_EQ(nc(), "00000001");
  EXPECT_EQ(nc(), "00000002");
  a->AuthParams()->Clear();
  a->AuthParams()->Add(R"(Digest realm="testrealm@host.com", qop="auth", nonce="fresh")");
  // The count belongs to the nonce: two answers went out under the old one, yet the new one starts
  // at 1 and not at 3.
  EXPECT_EQ(nc(), "00000001");

  auto none = Digest(R"(Digest realm="r", qop="auth")");
  ASSERT_EQ(none->Next(), wnDoRequest);
  EXPECT_NE(none->Authentication().find("nc=00000000"), std::string::npos);
}

TEST(AuthDigestTest, UnsupportedAlgorithmRaisesAndAnEmptyUserAsksTheProgram) {
  auto a = Digest(R"(Digest realm="r", nonce="n", algorithm=SHA-256)");
  try {
    a->Next();
    FAIL() << "no exception";
  } catch (const EIdInvalidAlgorithm& e) {
    EXPECT_STREQ(e.what(), "Unsupported hash algorithm. This implementation supports only MD5 encoding.");
  }
  auto b = Scheme<TIdDigestAuthentication>(R"(Digest realm="r", nonce="n")");
  EXPECT_EQ(b->Next(), wnAskTheProgram);
  EXPECT_EQ(b->Authentication(), "Digest");
}

TEST(AuthDigestTest, ClientNoncesAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    // Built with Scheme and not Digest, which would put in the fixed client nonce.
    auto a = Scheme<TIdDigestAuthentication>(R"(Digest realm="r", qop="auth", nonce="n")", "u", "p");
    ASSERT_EQ(a->Next(), wnDoRequest);
    std::string h = a->Authentication();
    size_t p = h.find("cnonce=\"");
    ASSERT_NE(p, std::string::npos);
    // The text searched for is 8 characters long, so the value runs from p + 8 to the next quote;
    // its 32 hex digits stand for 16 bytes.
    std::string cnonce = h.substr(p + 8, h.find('"', p + 8) - p - 8);
    EXPECT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
    seen.insert(cnonce);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// Every Digest response is an MD5 digest: with the library in FIPS mode the scheme cannot be
// made, neither directly nor through the registry; outside it, it is made as usual.
namespace {
// The refusal must come while the scheme is being made, before a challenge is seen, and both ways
// of making it have to reach that check. The caller sets the FIPS state beforehand and restores
// it.
void ExpectDigestSchemeFollowsFIPS(bool aFIPS) {
  SCOPED_TRACE(aFIPS ? "FIPS mode" : "no FIPS mode");
  auto make = [] { return TOwned<TIdAuthentication>(FindAuthSchemeClass("Digest")->Create()); };
  if (aFIPS) {
    EXPECT_RAISES(MakeOwned<TIdDigestAuthentication>(), EIdFIPSAlgorithmNotAllowed,
                  "Algorithm MD5 not permitted in FIPS mode");
    EXPECT_RAISES(make(), EIdFIPSAlgorithmNotAllowed, "Algorithm MD5 not permitted in FIPS mode");
  } else {
    EXPECT_NE(make(), nullptr);
  }
}
}  // namespace

// A library before OpenSSL 3 has a FIPS switch of its own (stood in for here).
TEST(AuthDigestTest, FIPSModeOfAnOlderLibraryRefusesTheSchemeAtItsCreation) {
  static bool fipsMode = false;
  // These function pointers are shared by the process. Their values are saved when restore is
  // created, so it has to stand before the assignments below.
  struct TRestore {
    ossl::FIPS_mode_t Mode = ossl::FIPS_mode;
    ossl::EVP_default_properties_is_fips_enabled_t Properties = ossl::EVP_default_properties_is_fips_enabled;
    ~TRestore() {
      ossl::FIPS_mode = Mode;
      ossl::EVP_default_properties_is_fips_enabled = Properties;
    }
  } restore;
  ossl::FIPS_mode = [] { return fipsMode ? 1 : 0; };
  // A null pointer is how a function missing from the loaded library looks; it steers the FIPS
  // check to the old switch even when OpenSSL 3 is loaded.
  ossl::EVP_default_properties_is_fips_enabled = nullptr;
  for (const bool fips : {false, true}) {
    fipsMode = fips;
    ExpectDigestSchemeFollowsFIPS(fips);
  }
}

// OpenSSL 3 has no such switch: FIPS is its default properties. Switching them holds whether or
// not a FIPS provider is installed (without one nothing can be fetched until they are restored).
TEST(AuthDigestTest, FIPSDefaultPropertiesOfOpenSSL3RefuseTheScheme) {
  ASSERT_TRUE(LoadOpenSSL()) << OpenSSLFailedLoads().Text();
  if (!ossl::EVP_default_properties_enable_fips || !ossl::EVP_default_properties_is_fips_enabled)
    GTEST_SKIP() << "the library loaded is older than OpenSSL 3";
  const int before = ossl::EVP_default_properties_is_fips_enabled(nullptr);
  struct TRestore {
    int Before;
    ~TRestore() { ossl::EVP_default_properties_enable_fips(nullptr, Before); }
  } restore{before};
  for (const bool fips : {false, true}) {
    // Null stands for the default library context. 1 is the success return; if the switch fails,
    // the assertion leaves the test and restore still runs.
    ASSERT_EQ(ossl::EVP_default_properties_enable_fips(nullptr, fips ? 1 : 0), 1);
    EXPECT_EQ(GetFIPSMode(), fips);
    ExpectDigestSchemeFollowsFIPS(fips);
  }
}
