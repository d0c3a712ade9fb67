// The JWT client and server components: the tokens the client makes and reports, and the
// server's verdicts with their texts and events, its events and its fail-closed claims step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "auth/jwt_client.h"
#include "auth/jwt_server.h"
#include "auth_fixtures.h"
#include "engine/json/json.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// What a client component reported.
struct TReports {
  explicit TReports(TvrnHTTPComponentClient_JWT& aClient) {
    aClient.OnAuthToken = [this](TObject* s, const std::string& t, const std::string& k, const std::string& d) {
      Sender = s;
      Lines.push_back("token " + t + " " + k + (d.empty() ? "" : " data"));
    };
    aClient.OnAuthTokenError = [this](TObject* s, const std::string& e, const std::string& m, const std::string& d) {
      Sender = s;
      Lines.push_back("error " + e + ": " + m + (d.empty() ? "" : " data"));
    };
  }
  TObject* Sender = nullptr;
  std::vector<std::string> Lines;
};

std::string PayloadOf(const std::string& aToken) {
  const size_t a = aToken.find('.'), b = aToken.find('.', a + 1);
  return DecodeJWTSegmentText(aToken.substr(a + 1, b - a - 1));
}

TOwned<TvrnHTTPComponentClient_JWT> HSClient(const std::string& aSecret, TvrnHTTP_JWT_Algorithm aAlg = jwtHS256) {
  auto client = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  client->JWTOptions()->Header()->alg = aAlg;
  client->JWTOptions()->Algorithms()->HS()->Secret = aSecret;
  return client;
}

TEST(JWTClient, TokensAndReports) {
  auto client = HSClient("s3cret");
  client->JWTOptions()->Payload()->iss = "vrn";
  client->JWTOptions()->Payload()->sub = "user";
  TReports reports(*client);
  client->Start();
  ASSERT_EQ(reports.Lines.size(), 1u);
  EXPECT_EQ(reports.Sender, client.get());
  const std::string token = reports.Lines[0].substr(std::string("token Bearer ").size());
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  EXPECT_EQ(PayloadOf(token), R"({"iss":"vrn","sub":"user"})");
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");

  client->JWTOptions()->Header()->kid = "key-1";
  EXPECT_EQ(DecodeJWTSegmentText(client->Sign().substr(0, client->Sign().find('.'))),
            R"({"alg":"HS256","typ":"JWT","kid":"key-1"})");

  // With RefreshTokenAfter every token is issued now and expires that many seconds later.
  client->JWTOptions()->RefreshTokenAfter = 3600;
  const Int64 before = JWTUnixNow();
  TvrnJSON json;
  ASSERT_TRUE(json.Read(PayloadOf(client->Sign())));
  const Int64 iat = json.GetNode("iat")->Value().AsInt64(), exp = json.GetNode("exp")->Value().AsInt64();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, JWTUnixNow());
  EXPECT_TRUE(exp == iat + 3600 || exp == iat + 3601) << iat << " " << exp;
}

TEST(JWTClient, FailuresReachTheErrorEvent) {
  struct TCase {
    std::function<void(TvrnHTTPComponentClient_JWT&)> Setup;
    std::string Line;
  } cases[] = {
      {[](TvrnHTTPComponentClient_JWT&) {}, "error JWT Error: JWT Token cannot be empty."},
      {[](TvrnHTTPComponentClient_JWT& c) { c.JWTOptions()->Header()->alg = jwtRS256; },
       "error JWT Error: Unable to load private key"},
      {[](TvrnHTTPComponentClient_JWT& c) {
         c.JWTOptions()->Header()->alg = jwtES384;
         SetLines(c.JWTOptions()->Algorithms()->ES()->PrivateKey(), TJWTKeys::Get().RSAPrivate.Text);
       },
       "error JWT Error: Unable to get EC Key"},
  };
  for (const TCase& c : cases) {
    auto client = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
    c.Setup(*client);
    TReports reports(*client);
    client->Start();
    EXPECT_EQ(reports.Lines, std::vector<std::string>{c.Line});
    // Without handlers nothing shows and nothing raises.
    client->OnAuthToken = nullptr;
    client->OnAuthTokenError = nullptr;
    EXPECT_NO_THROW(client->Start());
  }
}

TEST(JWTClient, OptionsCopyWithoutCustomClaims) {
  TvrnHTTP_JWT_Client_Options from, to;
  from.Header()->alg = jwtES256;
  from.Payload()->aud = "a";
  from.Payload()->AddKeyValue("custom", "1");
  from.Algorithms()->HS()->Secret = "x";
  SetLines(from.Algorithms()->RS()->PrivateKey(), "line1\nline2");
  from.RefreshTokenAfter = 60;
  to.SetHeader(from.Header());
  to.Assign(&from);
  EXPECT_EQ(to.Header()->alg, jwtES256);
  EXPECT_EQ(to.Payload()->JSONText(), R"({"aud":"a"})");
  EXPECT_EQ(to.Algorithms()->HS()->Secret, "x");
  EXPECT_EQ(to.Algorithms()->RS()->PrivateKey()->Text(), "line1\r\nline2\r\n");
  EXPECT_EQ(to.RefreshTokenAfter, 60);
  EXPECT_THROW(to.Algorithms()->ES()->Assign(from.Algorithms()->RS()), EConvertError);
}

// The verdict of the server component on one token, with the texts it reported.
struct TVerdict {
  bool Valid = false;
  std::string Error;      // what OnJWTAfterValidateToken was told
  std::string Exception;  // what OnJWTException was told
  bool AfterFired = false;
};

TVerdict Judge(TvrnHTTPComponentServer_JWT& aServer, const std::string& aToken) {
  TVerdict v;
  aServer.OnJWTAfterValidateToken = [&](TObject*, TvrnWSConnection*, const std::string&, const std::string&,
                                        const std::string&, const std::string& aError, bool&) {
    v.AfterFired = true;
    v.Error = aError;
  };
  aServer.OnJWTException = [&](TObject*, TvrnWSConnection*, Exception& E) { v.Exception = E.Message(); };
  v.Valid = aServer.IsJWTTokenValid(nullptr, aToken);
  return v;
}

std::string SignedHS(const std::string& aPayload, const std::string& aSecret = "s3cret",
                     const std::string& aHeader = R"({"alg":"HS256","typ":"JWT"})") {
  const std::string input = EncodeJWTSegment(aHeader) + "." + EncodeJWTSegment(aPayload);
  TvrnHTTP_JWT_HMAC hmac;
  return input + "." + EncodeJWTSegment(hmac.SignHMAC256(BytesOf(input), BytesOf(aSecret)));
}

TEST(JWTServer, VerdictsAndTheirTexts) {
  const std::string good = HSClient("s3cret")->Sign();
  std::string tampered = good;
  tampered[tampered.find('.') + 2] ^= 1;
  struct TCase {
    std::string Name;
    std::string Token;
    std::function<void(TvrnHTTPComponentServer_JWT&)> Setup;
    bool Valid;
    std::string Error;
    std::string Exception;
  } cases[] = {
      {"client token", good, nullptr, true, "", ""},
      {"tampered payload", tampered, nullptr, false, "Invalid signature", ""},
      {"wrong secret", HSClient("other")->Sign(), nullptr, false, "Invalid signature", ""},
      {"four parts", good + ".x", nullptr, false, "", "JWT is invalid, cannot be splitted."},
      {"two parts", good.substr(0, good.rfind('.')), nullptr, false, "", "JWT is invalid, cannot be splitted."},
      {"white space splits", good.substr(0, good.rfind('.')) + " x", nullptr, false, "Invalid signature", ""},
      {"empty signature", good.substr(0, good.rfind('.') + 1), nullptr, false, "Invalid signature", ""},
      {"ends at a NUL", good.substr(0, good.rfind('.')) + std::string(1, '\0') + ".x.y", nullptr, false, "",
       "JWT is invalid, cannot be splitted."},
      {"alg none", EncodeJWTSegment(R"({"alg":"none"})") + "." + EncodeJWTSegment("{}") + ".", nullptr, false, "",
       "JWT cannot be validated"},
      {"alg in lower case", SignedHS("{}", "s3cret", R"({"alg":"hs256"})"), nullptr, false, "",
       "JWT cannot be validated"},
      {"header not base64", "e!.e30.x", nullptr, false, "", "JWT cannot be validated"},
      {"HS disabled", good, [](auto& s) { s.JWTOptions()->Algorithms()->HS()->Enabled = false; }, false,
       "HS Algorithm not supported", ""},
      {"RS disabled", SignedHS("{}", "s3cret", R"({"alg":"RS256"})"),
       [](auto& s) { s.JWTOptions()->Algorithms()->RS()->Enabled = false; }, false, "RS Algorithm not supported", ""},
      {"no time claims", SignedHS(R"({"sub":"x"})"), nullptr, true, "", ""},
      {"exp passed", SignedHS(R"({"exp":)" + std::to_string(JWTUnixNow() - 2) + "}"), nullptr, false,
       "Invalid exp value. ", ""},
      {"exp passed, not checked", SignedHS(R"({"exp":1})"),
       [](auto& s) { s.JWTOptions()->Validations()->Expiration = false; }, true, "", ""},
      {"not yet valid", SignedHS(R"({"nbf":)" + std::to_string(JWTUnixNow() + 600) + "}"), nullptr, false,
       "Invalid nbf value. ", ""},
      {"all three fail", SignedHS(R"({"iat":9999999999,"nbf":9999999999,"exp":1})"), nullptr, false,
       "Invalid iat value. Invalid nbf value. Invalid exp value. ", ""},
      // A claim that is no number fails the token (it used to be left undecided).
      {"exp not a number", SignedHS(R"({"exp":"soon"})"), nullptr, false, "", "JWT claim \"exp\" is not a number"},
      {"payload not JSON", SignedHS("not json"), nullptr, false, "", "JWT payload cannot be read: "},
      {"secret from the event", HSClient("per-kid")->Sign(),
       [](auto& s) {
         s.OnJWTBeforeValidateSignature = [](TObject*, TvrnWSConnection*, const std::string& h, const std::string&,
                                             std::string& aSecret) {
           if (h.find("HS256") != std::string::npos) aSecret = "per-kid";
         };
       },
       true, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto server = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
    server->JWTOptions()->Algorithms()->HS()->Secret = "s3cret";
    if (c.Setup) c.Setup(*server);
    const TVerdict v = Judge(*server, c.Token);
    EXPECT_EQ(v.Valid, c.Valid);
    EXPECT_EQ(v.Error, c.Error);
    EXPECT_EQ(v.Exception.substr(0, c.Exception.size()), c.Exception);
    // The after-event fires for every token that was read, never after an exception.
    EXPECT_EQ(v.AfterFired, c.Exception.empty());
  }
}

// A token is still valid in the second its exp names. Tried again when the second turns between
// making the token and judging it.
TEST(JWTServer, ValidInTheSecondOfItsExp) {
  auto server = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  server->JWTOptions()->Algorithms()->HS()->Secret = "s3cret";
  bool judged = false;
  for (int attempt = 0; attempt < 50 && !judged; ++attempt) {
    const Int64 now = JWTUnixNow();
    const bool valid = server->IsJWTTokenValid(nullptr, SignedHS(R"({"exp":)" + std::to_string(now) + "}"));
    if (JWTUnixNow() != now) continue;
    EXPECT_TRUE(valid);
    judged = true;
  }
  EXPECT_TRUE(judged);
}

TEST(JWTServer, EventsDecide) {
  auto server = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  server->JWTOptions()->Algorithms()->HS()->Secret = "s3cret";
  const std::string good = HSClient("s3cret")->Sign(), bad = HSClient("x")->Sign();
  server->OnJWTAfterValidateToken = [](TObject*, TvrnWSConnection*, const std::string&, const std::string&,
                                       const std::string&, const std::string&, bool& Valid) { Valid = !Valid; };
  EXPECT_FALSE(server->IsJWTTokenValid(nullptr, good));
  EXPECT_TRUE(server->IsJWTTokenValid(nullptr, bad));
  server->OnJWTAfterValidateToken = nullptr;
  server->OnJWTBeforeValidateToken = [](TObject*, TvrnWSConnection*, const std::string&, bool& Cancel) {
    Cancel = true;
  };
  EXPECT_FALSE(server->IsJWTTokenValid(nullptr, good));
  server->OnJWTBeforeValidateToken = nullptr;

  // The request-lines form: the bearer token of the first authorization line.
  TStringList headers;
  headers.Add("GET /chat HTTP/1.1");
  EXPECT_FALSE(server->IsJWTTokenValid(nullptr, &headers));
  headers.Add("Authorization: Bearer " + good);
  EXPECT_TRUE(server->IsJWTTokenValid(nullptr, &headers));
  TStringList h2;
  h2.Add(":path=/x");
  h2.Add("authorization=bearer " + good);
  EXPECT_TRUE(server->IsJWTTokenValid(nullptr, &h2));
  h2.Put(1, "authorization=bearer " + bad);
  EXPECT_FALSE(server->IsJWTTokenValid(nullptr, &h2));
  server->OnJWTBeforeRequest = [](TObject*, TvrnWSConnection*, TStringList*, bool& Cancel) { Cancel = true; };
  TStringList none;
  EXPECT_TRUE(server->IsJWTTokenValid(nullptr, &none));

  // Validate: the signature alone, with the decoded texts.
  std::string header, payload, error;
  EXPECT_TRUE(server->Validate(SignedHS(R"({"exp":1})"), header, payload, error));
  EXPECT_EQ(payload, R"({"exp":1})");
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_THROW(server->Validate("a.b", header, payload, error), Exception);
}

// Many connection threads validate at once, each family on its lazily made verifier.
TEST(JWTServer, ConcurrentValidation) {
  const TJWTKeys& keys = TJWTKeys::Get();
  auto server = MakeOwned<TvrnHTTPComponentServer_JWT>(nullptr);
  server->JWTOptions()->Algorithms()->HS()->Secret = "s3cret";
  SetLines(server->JWTOptions()->Algorithms()->RS()->PublicKey(), keys.RSAPublic.Text);
  SetLines(server->JWTOptions()->Algorithms()->ES()->PublicKey(), keys.EC256Public.Text);
  std::vector<std::string> tokens;
  for (TvrnHTTP_JWT_Algorithm alg : {jwtHS256, jwtRS256, jwtES256}) {
    auto client = HSClient("s3cret", alg);
    SetLines(client->JWTOptions()->Algorithms()->RS()->PrivateKey(), keys.RSAPrivate.Text);
    SetLines(client->JWTOptions()->Algorithms()->ES()->PrivateKey(), keys.EC256Private.Text);
    tokens.push_back(client->Sign());
  }
  std::atomic<int> valid{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i)
        if (server->IsJWTTokenValid(nullptr, tokens[static_cast<size_t>(t + i) % tokens.size()])) ++valid;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(valid.load(), 120);
}

}  // namespace
