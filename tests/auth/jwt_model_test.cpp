// The JWT model: algorithm names, the JSON texts of header and payload with their custom
// claims, and the segment encodings.
#include <gtest/gtest.h>

#include <functional>

#include "auth/jwt_model.h"
#include "rtl/sysutils.h"

using namespace vrn;

namespace {

TEST(JWTModel, AlgorithmNamesRoundTripExactly) {
  for (uint8_t i = jwtNone; i <= jwtES512; ++i) {
    const auto alg = static_cast<TvrnHTTP_JWT_Algorithm>(i);
    EXPECT_EQ(StringToJWTAlgorithm(JWTAlgorithmToString(alg)), alg);
  }
  EXPECT_EQ(JWTAlgorithmToString(jwtES384), "ES384");
  for (const char* other : {"", "none", "hs256", "HS256 ", "RS1024"}) EXPECT_EQ(StringToJWTAlgorithm(other), jwtNone);
}

TEST(JWTModel, HeaderMembers) {
  struct TCase {
    std::function<void(TvrnHTTP_JWTHeader&)> Setup;
    std::string JSON;
  } cases[] = {
      {[](TvrnHTTP_JWTHeader&) {}, R"({"alg":"","typ":"JWT"})"},
      {[](TvrnHTTP_JWTHeader& h) { h.alg = jwtHS256; }, R"({"alg":"HS256","typ":"JWT"})"},
      {[](TvrnHTTP_JWTHeader& h) { h.typ = ""; h.kid = ""; }, R"({"alg":"","typ":""})"},
      {[](TvrnHTTP_JWTHeader& h) { h.alg = jwtES512; h.kid = "k/1"; }, R"({"alg":"ES512","typ":"JWT","kid":"k\/1"})"},
  };
  for (const TCase& c : cases) {
    TvrnHTTP_JWTHeader header;
    c.Setup(header);
    EXPECT_EQ(header.JSONText(), c.JSON);
  }
  TvrnHTTP_JWTHeader hs;
  hs.alg = jwtHS256;
  EXPECT_EQ(EncodeJWTSegment(hs.JSONText()), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
}

TEST(JWTModel, PayloadMembersAndCustomClaims) {
  struct TCase {
    std::function<void(TvrnHTTP_JWTPayload&)> Setup;
    std::string JSON;
  } cases[] = {
      {[](TvrnHTTP_JWTPayload&) {}, "{}"},
      {[](TvrnHTTP_JWTPayload& p) {
         p.jti = "j";
         p.aud = "a";
         p.sub = "s";
         p.iss = "i";
         p.nbf = 3;
         p.exp = 2;
         p.iat = 1;
       },
       R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})"},
      {[](TvrnHTTP_JWTPayload& p) { p.iat = -5; p.exp = 0; }, "{}"},
      {[](TvrnHTTP_JWTPayload& p) {
         p.AddKeyValue("n", "42");
         p.AddKeyValue("m", "-7");
         p.AddKeyValue("e", "");
         p.AddKeyValue("T", "TRUE");
         p.AddKeyValue("t", "true");
         p.AddKeyValue("f", false);
         p.AddKeyValue("q", "a\"b/c\xc3\xa9");
       },
       R"({"n":42,"m":-7,"e":"","T":"TRUE","t":true,"f":false,"q":"a\"b\/c\u00E9"})"},
      // A claim named like a registered member takes its place.
      {[](TvrnHTTP_JWTPayload& p) {
         p.iss = "first";
         p.sub = "s";
         p.AddKeyValue("iss", "x");
       },
       R"({"iss":"x","sub":"s"})"},
  };
  for (const TCase& c : cases) {
    TvrnHTTP_JWTPayload payload;
    c.Setup(payload);
    EXPECT_EQ(payload.JSONText(), c.JSON);
  }
}

TEST(JWTModel, TextFollowsLaterChangesAndAssignKeepsCustomClaims) {
  TvrnHTTP_JWTPayload a, b;
  a.iss = "one";
  a.AddKeyValue("role", "admin");
  EXPECT_EQ(a.JSONText(), R"({"iss":"one","role":"admin"})");
  a.iss = "two";
  a.ClearKeyValues();
  EXPECT_EQ(a.JSONText(), R"({"iss":"two"})");
  b.AddKeyValue("mine", true);
  a.exp = 9;
  b.Assign(&a);
  EXPECT_EQ(b.JSONText(), R"({"iss":"two","exp":9,"mine":true})");
  TvrnHTTP_JWTHeader h;
  EXPECT_THROW(h.Assign(&a), EConvertError);
}

TEST(JWTModel, SegmentEncodings) {
  EXPECT_EQ(Base64ToBase64URL("ab+/\r\ncd\nef\rg=="), "ab-_cdefg");
  EXPECT_EQ(Base64URLToBase64("a"), "a===");
  EXPECT_EQ(Base64URLToBase64("ab-_c"), "ab+/c===");
  EXPECT_EQ(Base64URLToBase64("abcd"), "abcd");
  for (size_t n = 0; n < 8; ++n) {
    TIdBytes bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(0xF0 + i));
    const std::string segment = EncodeJWTSegment(bytes);
    EXPECT_EQ(segment.find_first_of("=+/"), std::string::npos) << segment;
    EXPECT_EQ(DecodeJWTSegment(segment), bytes);
  }
  // A segment is read exactly as written, or not at all.
  for (const char* bad : {"a", "ab!d", "ab=c", "Zm9v.", "Zm9v Zg"}) EXPECT_THROW(DecodeJWTSegment(bad), EConvertError);
}

}  // namespace
