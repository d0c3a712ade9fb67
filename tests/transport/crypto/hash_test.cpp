/*
 * Checks the MD4, MD5, SHA-1 and SHA-2 hash classes on native code and through a digest provider.
 * A fake provider is in force for as long as its scope object lives, and its static switches and
 * counters control and show which route a digest takes. The same vectors run on both routes for
 * the classes that have native code, while SHA-2 gives a digest here only through the provider.
 * Further tests cover stream ranges, text encoding and creation through a class reference.
 */
#include <gtest/gtest.h>

#include <string>

#include "transport/fake_digest_provider.h"
#include "transport/text/coder_mime.h"
#include "transport/crypto/hash.h"
#include "transport/byte_literals.h"

using namespace vrn;
using vrn::test::TFakeDigestProvider;
using vrn::test::TFakeProviderScope;

namespace {

using vrn::test::B;

// A null digest means that the value is not checked for that input. The hex is upper case, as
// HashStringAsHex returns it.
struct TVector {
  const char* Input;
  const char* MD4;
  const char* MD5;
  const char* SHA1;
};

// RFC 1320, RFC 1321 and FIPS 180 test values; SHA-1 of the longer texts from FIPS 180-1.
const TVector kVectors[] = {
    {"", "31D6CFE0D16AE931B73C59D7E0C089C0", "D41D8CD98F00B204E9800998ECF8427E",
     "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"a", "BDE52CB31DE33E46245E05FBDBD6FB24", "0CC175B9C0F1B6A831C399E269772661", nullptr},
    {"abc", "A448017AAF21D8525FC10AE87AA6729D", "900150983CD24FB0D6963F7D28E17F72",
     "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"message digest", "D9130A8164549FE818874806E1C7014B", "F96B697D7CB7938D525A2F31AAF161D0", nullptr},
    {"abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9", "C3FCD3D76192E4007DFB496CCA67E13B", nullptr},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043F8582F241DB351CE627E153E7F0E4",
     "D174AB98D277D9F5A5611C2C9F419D9F", nullptr},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "E33B4DDC9C38F2199C3E7B164FCC0536", "57EDF4A22BE3C955AC49DA2E2107B67A", nullptr},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr, nullptr,
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
};

// The caller picks the route by having a fake provider in scope or not. The three objects are
// reused for every row, so state left over from one digest would spoil the next.
void CheckVectors() {
  TIdHashMessageDigest4 md4;
  TIdHashMessageDigest5 md5;
  TIdHashSHA1 sha1;
  for (const auto& v : kVectors) {
    if (v.MD4) { EXPECT_EQ(md4.HashStringAsHex(v.Input), v.MD4) << v.Input; }
    if (v.MD5) { EXPECT_EQ(md5.HashStringAsHex(v.Input), v.MD5) << v.Input; }
    if (v.SHA1) { EXPECT_EQ(sha1.HashStringAsHex(v.Input), v.SHA1) << v.Input; }
  }
  // The padding edges: 55 bytes need one final block, 56 two; and a long input.
  EXPECT_EQ(sha1.HashStringAsHex(std::string(55, 'a')), "C1C8BBDC22796E28C0E15163D20899B65621D65A");
  EXPECT_EQ(sha1.HashStringAsHex(std::string(56, 'a')), "C2DB330F6083854C99D4B5BFB6E8F29F201BE699");
  EXPECT_EQ(md5.HashStringAsHex(std::string(55, 'a')), "EF1772B6DFF9A122358552954AD0DF65");
  EXPECT_EQ(md5.HashStringAsHex(std::string(56, 'a')), "3B0C8AC703F828B04C6C197006D17218");
  EXPECT_EQ(sha1.HashBytesAsHex(B(std::string(1000000, 'a'))), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
  // Passed as bytes, because as text these values would go through an encoding first.
  const TIdBytes high = {0x80, 0xFF, 0xC3, 0xA9};
  EXPECT_EQ(sha1.HashBytesAsHex(high), "8AFCBA6CE5471185AC3237089BD14C13C267C62E");
  EXPECT_EQ(md5.HashBytesAsHex(high), "580CF1C1AFCDB9EC974136B7C155539E");
}

TEST(Hash, KnownAnswersNatively) {
  // With a provider installed the vectors would not reach the native code, so the test stops here
  // in that case.
  ASSERT_FALSE(ProviderHashingAvailable());
  CheckVectors();
}

TEST(Hash, KnownAnswersThroughTheLibrary) {
  TFakeProviderScope fake;
  CheckVectors();
  // Without this check the test would also pass if the native code had done all the work.
  EXPECT_GT(TFakeDigestProvider::Finals, 0);
  // Equal counts mean that each context opened was also finished.
  EXPECT_EQ(TFakeDigestProvider::News, TFakeDigestProvider::Finals);
}

TEST(Hash, ChoiceIsMadeOnEveryDigest) {
  // One object is used before, during and after the provider's time, so a route fixed at
  // construction would be noticed.
  TIdHashMessageDigest5 md5;
  const std::string expected = md5.HashStringAsHex("abc");
  {
    TFakeProviderScope fake;
    TFakeDigestProvider::Digests = 1u << idaMD4;  // the library lacks MD5: native code serves
    EXPECT_EQ(md5.HashStringAsHex("abc"), expected);
    EXPECT_EQ(TFakeDigestProvider::News, 0);
    // Sets the low eight bits of the mask, MD5's among them, so the next digest opens one provider
    // context.
    TFakeDigestProvider::Digests = 0xFF;
    EXPECT_EQ(md5.HashStringAsHex("abc"), expected);
    EXPECT_EQ(TFakeDigestProvider::News, 1);
  }
  // The scope has ended, and the same object is back on native code.
  EXPECT_EQ(md5.HashStringAsHex("abc"), expected);
}

TEST(Hash, AvailabilityFollowsTheProvider) {
  EXPECT_FALSE(TIdHashSHA256::IsAvailable());
  EXPECT_FALSE(TIdHashSHA384::IsAvailable());
  EXPECT_FALSE(TIdHashSHA512::IsAvailable());
  EXPECT_TRUE(TIdHashSHA1::IsAvailable());
  EXPECT_TRUE(TIdHashMessageDigest5::IsAvailable());
  // Without the library SHA-2 gives no digest; callers ask IsAvailable first.
  EXPECT_TRUE(TIdHashSHA256().HashString("abc").empty());
  {
    TFakeProviderScope fake;
    EXPECT_TRUE(TIdHashSHA256::IsAvailable());
    EXPECT_EQ(TIdHashSHA256().HashStringAsHex("abc"),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Sizes are in bytes: 512 / 8 = 64 and 384 / 8 = 48.
    EXPECT_EQ(TIdHashSHA512().HashBytes(B("abc")).size(), 64u);
    EXPECT_EQ(TIdHashSHA384().HashBytes(B("abc")).size(), 48u);
    // Clears the single bit for SHA-384 and leaves the others set.
    TFakeDigestProvider::Digests = ~(1u << idaSHA384);
    EXPECT_FALSE(TIdHashSHA384::IsAvailable());
    // This switch outweighs the mask: SHA-256 still has its bit but becomes unavailable, while
    // SHA-1 falls back on native code.
    TFakeDigestProvider::Hashing = false;  // as under the 1.1 interface
    EXPECT_FALSE(TIdHashSHA256::IsAvailable());
    EXPECT_TRUE(TIdHashSHA1::IsAvailable());
  }
}

TEST(Hash, LibraryContextIsReleasedWhenAnUpdateFails) {
  TFakeProviderScope fake;
  // The update fails after the context has been opened, so the final call must still be made or
  // the context would leak.
  TFakeDigestProvider::FailUpdate = true;
  TIdHashSHA256 sha;
  EXPECT_THROW(sha.HashString("abc"), EIdDigestInitEx);
  EXPECT_EQ(TFakeDigestProvider::News, 1);
  EXPECT_EQ(TFakeDigestProvider::Finals, 1);
  TFakeDigestProvider::FailUpdate = false;
  EXPECT_EQ(sha.HashStringAsHex("abc").size(), 64u);  // the object stays usable
}

TEST(Hash, StreamRangesAndChunks) {
  TIdHashSHA1 sha;
  TIdHashMessageDigest5 md5;
  TBytesStream twelve(B("0123456789AB"));
  // The arguments are start and length. Only 2 of the 5 bytes asked for exist after offset 10, so
  // the range is cut to AB.
  EXPECT_EQ(sha.HashStream(&twelve, 10, 5), sha.HashBytes(B("AB")));
  twelve.SetPosition(3);
  // Without a range, hashing starts at the current position, here 3, and runs to the end.
  EXPECT_EQ(md5.HashStream(&twelve), md5.HashBytes(B("3456789AB")));
  // An explicit start of 0 counts from the beginning, wherever the position was left.
  EXPECT_EQ(md5.HashStream(&twelve, 0, 4), md5.HashBytes(B("0123")));

  // A stream longer than one library chunk, hashed both ways.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += char(i * 31);
  // Taken before the fake is installed, so it is the native value that the provider's must equal.
  const std::string native = sha.HashBytesAsHex(B(big));
  TFakeProviderScope fake;
  TBytesStream stream(B(big));
  EXPECT_EQ(sha.HashStreamAsHex(&stream), native);
  EXPECT_EQ(TFakeDigestProvider::Updates, 3);  // 2048 + 2048 + 904
}

TEST(Hash, StringsUseTheSuiteDefaultEncoding) {
  TIdHashMessageDigest5 md5;
  // ASCII turns e-acute into "?"; UTF-8 hashes its two bytes.
  EXPECT_EQ(md5.HashStringAsHex("\xC3\xA9"), md5.HashStringAsHex("?"));
  EXPECT_EQ(md5.HashStringAsHex("\xC3\xA9", SharedUTF8Encoding()), md5.HashBytesAsHex({0xC3, 0xA9}));
}

TEST(Hash, WebSocketAcceptValue) {
  TIdHashSHA1 sha;
  // The text is a client key followed by the fixed GUID of the WebSocket protocol. The Base64 form
  // of its SHA-1 is what a server sends back in the handshake.
  const TIdBytes digest = sha.HashString("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(TIdEncoderMIME::EncodeBytes(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Hash, ClassReferences) {
  // The class reference is the address of a factory function, so calling it creates the object to
  // use.
  TIdHashClass cls = &CreateHashOf<TIdHashSHA1>;
  EXPECT_EQ(cls()->HashStringAsHex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

}  // namespace
