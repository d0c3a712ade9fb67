/*
 * Checks the HMAC classes against published vectors and on both of their routes: a whole HMAC from
 * the digest provider, or their own computation over plain digests. A helper runs one key and
 * message through a new object and returns lower-case hex, the form of the expected values. Tests
 * that compute SHA-2 values put a fake provider in scope first, because those classes cannot be
 * constructed without one, while MD5 and SHA-1 also run on native digests. The remaining tests
 * cover long keys, generated keys, truncation and the release of contexts after a failure.
 */
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include <string>

#include "transport/fake_digest_provider.h"
#include "rtl/sysutils.h"
#include "transport/crypto/hmac.h"
#include "transport/byte_literals.h"

using namespace vrn;
using vrn::test::TFakeDigestProvider;
using vrn::test::TFakeProviderScope;

namespace {

using vrn::test::B;
// The parentheses matter: they ask for n copies of b, while braces would ask for a list holding
// the two values.
TIdBytes Repeat(uint8_t b, size_t n) { return TIdBytes(n, b); }
// Gives the bytes 1, 2 and so on up to n. The cast would wrap after 255, well above the lengths
// used here.
TIdBytes Counting(size_t n) {
  TIdBytes r;
  for (size_t i = 1; i <= n; ++i) r.push_back(static_cast<uint8_t>(i));
  return r;
}
std::string Hex(const TIdBytes& b) { return LowerCase(BytesToHexStr(b)); }

// The length to keep is in bytes, and -1 keeps the whole value. The key has to be set before
// HashValue, since an object without one generates a random key and the result could not be
// compared.
template <class T>
std::string Hmac(const TIdBytes& key, const TIdBytes& data, int truncate = -1) {
  auto h = MakeOwned<T>();
  h->SetKey(key);
  return Hex(h->HashValue(data, truncate));
}

const std::string kLarge1 = "Test Using Larger Than Block-Size Key - Hash Key First";

TEST(HMAC, RFC2202MD5) {
  EXPECT_EQ(Hmac<TIdHMACMD5>(Repeat(0x0b, 16), B("Hi There")), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(Hmac<TIdHMACMD5>(B("Jefe"), B("what do ya want for nothing?")), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(Hmac<TIdHMACMD5>(Repeat(0xaa, 16), Repeat(0xdd, 50)), "56be34521d144c88dbb8c733f0e8b3f6");
  EXPECT_EQ(Hmac<TIdHMACMD5>(Counting(25), Repeat(0xcd, 50)), "697eaf0aca3a3aea3a75164746ffaa79");
  // Keeps the first 12 of 16 bytes, so 24 hex digits are expected.
  EXPECT_EQ(Hmac<TIdHMACMD5>(Repeat(0x0c, 16), B("Test With Truncation"), 12), "56461ef2342edc00f9bab995");
  // An 80-byte key is longer than the 64-byte block of MD5, so it is hashed before use. The next
  // check adds a message longer than a block.
  EXPECT_EQ(Hmac<TIdHMACMD5>(Repeat(0xaa, 80), B(kLarge1)), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  EXPECT_EQ(Hmac<TIdHMACMD5>(Repeat(0xaa, 80),
                             B("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")),
            "6f630fad67cda0ee1fb1f562db3aa53e");
}

TEST(HMAC, RFC2202SHA1) {
  EXPECT_EQ(Hmac<TIdHMACSHA1>(Repeat(0x0b, 20), B("Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(Hmac<TIdHMACSHA1>(B("Jefe"), B("what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Hmac<TIdHMACSHA1>(Repeat(0xaa, 20), Repeat(0xdd, 50)), "125d7342b9ac11cd91a39af48aa17b4f63f175d3");
  EXPECT_EQ(Hmac<TIdHMACSHA1>(Counting(25), Repeat(0xcd, 50)), "4c9007f4026250c6bc8414f9bf50c86c2d7235da");
  // The text speaks of truncation, but no length is passed, so all 20 bytes are compared.
  EXPECT_EQ(Hmac<TIdHMACSHA1>(Repeat(0x0c, 20), B("Test With Truncation")),
            "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04");
  EXPECT_EQ(Hmac<TIdHMACSHA1>(Repeat(0xaa, 80), B(kLarge1)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

// Every row gives all three digests, so they are compared without a null check.
struct TSHA2Case {
  TIdBytes Key;
  TIdBytes Data;
  const char* SHA256;
  const char* SHA384;
  const char* SHA512;
};

// RFC 4231 cases 1-4, 6 and 7 (keys up to and above the block sizes).
std::vector<TSHA2Case> RFC4231() {
  // Keys of 131 bytes exceed even the 128-byte block of SHA-384 and SHA-512, so in the last two
  // rows all three classes hash the key first.
  return {
      {Repeat(0x0b, 20), B("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {B("Jefe"), B("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {Counting(25), Repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {Repeat(0xaa, 131), B(kLarge1), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {Repeat(0xaa, 131),
       B("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
             "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
}

// Computes 18 values, six rows by three classes, each on a new object. A provider must be in scope
// before the call, or the constructors throw.
void CheckRFC4231() {
  for (const auto& c : RFC4231()) {
    EXPECT_EQ(Hmac<TIdHMACSHA256>(c.Key, c.Data), c.SHA256);
    EXPECT_EQ(Hmac<TIdHMACSHA384>(c.Key, c.Data), c.SHA384);
    EXPECT_EQ(Hmac<TIdHMACSHA512>(c.Key, c.Data), c.SHA512);
  }
}

TEST(HMAC, RFC4231OwnComputationOverLibraryDigests) {
  TFakeProviderScope fake;  // digests from the library, HMAC computed here
  CheckRFC4231();
}

TEST(HMAC, RFC4231ThroughTheLibrary) {
  TFakeProviderScope fake;
  // Lets the fake offer whole HMACs; without it the same vectors go over its plain digests, as in
  // the test above.
  TFakeDigestProvider::HMAC = true;
  CheckRFC4231();
  // The classes' own computation needs an inner and an outer digest for each value, so exactly 18
  // contexts show that the library did the whole work.
  EXPECT_EQ(TFakeDigestProvider::News, 3 * 6);  // one library HMAC context per value
}

TEST(HMAC, LibraryWithoutThisDigestFallsBackToOwnComputation) {
  TFakeProviderScope fake;
  TFakeDigestProvider::HMAC = true;
  // HMAC support as a whole is on and only the SHA-256 bit is cleared, so support has to be
  // checked for the single digest.
  TFakeDigestProvider::HMACDigests = ~(1u << idaSHA256);
  auto h = MakeOwned<TIdHMACSHA256>();  // no digest object kept at construction
  h->SetKey(B("Jefe"));
  // The key and message are those of the second RFC 4231 row, so the fallback must give the same
  // value.
  EXPECT_EQ(Hex(h->HashValue(B("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HMAC, NotAvailableWithoutTheLibrary) {
  // No provider is in scope, so it is the construction that fails and not a later HashValue.
  EXPECT_RAISES(MakeOwned<TIdHMACSHA256>(), EIdHMACHashNotAvailable,
                "HMAC hash algorithm \"SHA-256\" is not available");
  EXPECT_THROW(MakeOwned<TIdHMACSHA512>(), EIdHMACHashNotAvailable);
  auto sha1 = MakeOwned<TIdHMACSHA1>();  // native digests always serve
  EXPECT_EQ(sha1->HashSize(), 20);
  EXPECT_EQ(sha1->HashName(), "SHA1");
}

TEST(HMAC, LongKeyIsReplacedByItsDigestAndKept) {
  TFakeProviderScope fake;
  // At 100 bytes the key is longer than the 64-byte block of SHA-256, so it has to be shortened to
  // its 32-byte digest.
  const TIdBytes longKey = Counting(100);
  auto a = MakeOwned<TIdHMACSHA256>();
  a->SetKey(longKey);
  const TIdBytes va = a->HashValue(B("data"));
  // The key read back is the digest, so the original long key can no longer be had from the
  // object.
  EXPECT_EQ(a->Key(), TFakeDigestProvider::Digest(idaSHA256, longKey));
  auto b = MakeOwned<TIdHMACSHA256>();
  // This key already fits in a block and is used as it stands, so equal results show that the long
  // key and its digest are interchangeable.
  b->SetKey(TFakeDigestProvider::Digest(idaSHA256, longKey));
  EXPECT_EQ(b->HashValue(B("data")), va);
  EXPECT_EQ(a->BlockSize(), 64);
  EXPECT_EQ(MakeOwned<TIdHMACSHA384>()->BlockSize(), 128);
}

TEST(HMAC, GeneratedKeyIsRandomKeptAndBelow255) {
  auto h = MakeOwned<TIdHMACSHA1>();
  // No key has been set, so the first call generates one as long as the digest, 20 bytes for
  // SHA-1.
  const TIdBytes first = h->HashValue(B("x"));
  ASSERT_EQ(h->Key().size(), 20u);
  EXPECT_EQ(h->HashValue(B("x")), first);  // the same generated key is used again
  auto other = MakeOwned<TIdHMACSHA1>();
  other->HashValue(B("x"));
  // Two random keys of 20 bytes could be equal only by a chance too small to matter.
  EXPECT_NE(other->Key(), h->Key());

  // 4096 bytes spread over 255 values give about 16 of each, so few values should be missing, and
  // the bound of 240 below leaves ample room for chance.
  const TIdBytes key = TIdHMACKeyBuilder::Key(4096);
  ASSERT_EQ(key.size(), 4096u);
  int histogram[256] = {};
  for (uint8_t b : key) ++histogram[b];
  // Generated bytes run from 0 to 254; the value 255 must not occur.
  EXPECT_EQ(histogram[255], 0);
  int seen = 0;
  // Adds one for each value that occurred at least once.
  for (int i = 0; i < 255; ++i) seen += histogram[i] > 0;
  EXPECT_GT(seen, 240);  // spread over the range, not a fixed pattern
  EXPECT_EQ(TIdHMACKeyBuilder::IV(16).size(), 16u);
  EXPECT_NE(TIdHMACKeyBuilder::IV(16), TIdHMACKeyBuilder::IV(16));
  // Asking for zero bytes gives an empty key, not one of a default length.
  EXPECT_TRUE(TIdHMACKeyBuilder::Key(0).empty());
}

TEST(HMAC, Truncation) {
  TFakeProviderScope fake;
  auto h = MakeOwned<TIdHMACSHA256>();
  h->SetKey(B("k"));
  // Lengths are in bytes: 16 cuts the value, 40 is more than there is and gives the full 32, -1
  // means no cut, and 0 gives an empty result.
  EXPECT_EQ(h->HashValue(B("d"), 16).size(), 16u);
  EXPECT_EQ(h->HashValue(B("d"), 40).size(), 32u);
  EXPECT_EQ(h->HashValue(B("d"), -1).size(), 32u);
  EXPECT_EQ(h->HashValue(B("d"), 0).size(), 0u);
}

TEST(HMAC, LibraryContextIsReleasedWhenAnUpdateFails) {
  TFakeProviderScope fake;
  TFakeDigestProvider::HMAC = true;
  TFakeDigestProvider::FailUpdate = true;
  // No key is set, so a generated one is used. That does not matter here, as the update fails
  // whatever the key.
  auto h = MakeOwned<TIdHMACSHA256>();
  EXPECT_THROW(h->HashValue(B("d")), EIdDigestInitEx);
  // The counts must balance even though HashValue left by an exception, or a library context would
  // stay open.
  EXPECT_EQ(TFakeDigestProvider::Finals, TFakeDigestProvider::News);
}

}  // namespace
