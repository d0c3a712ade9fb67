// The library's digests and HMACs behind the transport's digest classes: SHA-2 against the
// RFC 6234 vectors, HMAC-SHA-2 against RFC 4231, MD4 (which OpenSSL 3 refuses) from our own
// code, and an HMAC call the library fails raised rather than turned into a MAC.
#include <gtest/gtest.h>

#include "engine/pack_helpers.h"
#include "tls/openssl_api.h"
#include "tls/ssl_exceptions.h"
#include "transport/crypto/hash.h"
#include "transport/crypto/hmac.h"

using namespace vrn;

namespace {

TIdBytes Bytes(const std::string& aText) { return TIdBytes(aText.begin(), aText.end()); }
TIdBytes Repeat(uint8_t aByte, size_t aCount) { return TIdBytes(aCount, aByte); }

// The expected values are in lower case, while BytesToHexStr gives upper case.
std::string Hex(const TIdBytes& aBytes) { return LowerCase(BytesToHexStr(aBytes)); }

TEST(OpenSSLDigests, SHA2MatchesRFC6234) {
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  // SHA256Digest, for one, also answers without the library, so a right value alone would not show
  // that the library is in use. The availability checks here and in the loop settle that first.
  ASSERT_TRUE(ProviderHashingAvailable());
  // The lengths force the padding into another block. This text has 56 bytes, and with SHA-256's 9
  // bytes of minimum padding makes 65, one more than a 64-byte block. The text below has 112
  // bytes, and with the 17 of SHA-384 and SHA-512 makes 129 against a block of 128.
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string four = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                           "lmnopqrsmnopqrstnopqrstu";
  struct {
    TIdDigestAlgorithm Algorithm;
    std::string Input;
    std::string Digest;
  } cases[] = {
      {idaSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {idaSHA256, two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {idaSHA384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {idaSHA384, four,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {idaSHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
      {idaSHA512, four,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
       "5e96e55b874be909"},
      {idaSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    ASSERT_TRUE(ProviderDigestAvailable(c.Algorithm));
    // The last branch takes whatever is neither SHA-256 nor SHA-384, so a new algorithm in the
    // table needs a branch of its own.
    TIdBytes digest = c.Algorithm == idaSHA256   ? TIdHashSHA256().HashBytes(Bytes(c.Input))
                      : c.Algorithm == idaSHA384 ? TIdHashSHA384().HashBytes(Bytes(c.Input))
                                                 : TIdHashSHA512().HashBytes(Bytes(c.Input));
    EXPECT_EQ(Hex(digest), c.Digest);
  }
}

TEST(OpenSSLDigests, HMACMatchesRFC4231) {
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  ASSERT_TRUE(ProviderHMACAvailable());
  // At 131 bytes the key exceeds the block of all three hashes (64 bytes for SHA-256, 128 for the
  // others), so HMAC must hash it first. The 20-byte and 4-byte keys of the other cases are padded
  // with zeros instead.
  const TIdBytes bigKey = Repeat(0xaa, 131);
  const TIdBytes bigData = Bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  struct {
    const char* Name;
    TIdBytes Key;
    TIdBytes Data;
    std::string SHA256, SHA384, SHA512;
  } cases[] = {
      {"case 1", Repeat(0x0b, 20), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f170"
       "2e696c203a126854"},
      {"case 2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b"
       "636e070a38bce737"},
      {"case 6", bigKey, bigData, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec"
       "8b915a985d786598"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Takes ownership of the object it is given and frees it on return, so each call starts with a
    // fresh HMAC and no key or state carries over. The pointer's type is deduced, which lets one
    // body serve all three classes.
    auto run = [&](auto* hmac) {
      TOwned<std::remove_pointer_t<decltype(hmac)>> owned(hmac);
      owned->SetKey(c.Key);
      return Hex(owned->HashValue(c.Data));
    };
    EXPECT_EQ(run(Make<TIdHMACSHA256>()), c.SHA256);
    EXPECT_EQ(run(Make<TIdHMACSHA384>()), c.SHA384);
    EXPECT_EQ(run(Make<TIdHMACSHA512>()), c.SHA512);
  }
}

TEST(OpenSSLDigests, MD4StaysOursAndAFailedHMACRaises) {
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  // OpenSSL 3 binds MD4 but refuses to initialise it without its legacy provider.
  EXPECT_FALSE(ProviderDigestAvailable(idaMD4));
  // The class must still give the right MD4 value while the provider reports it unavailable.
  EXPECT_EQ(Hex(TIdHashMessageDigest4().HashBytes(Bytes("abc"))), "a448017aaf21d8525fc10ae87aa6729d");
  // The refused MD4 must not leave its error in the queue, where a later TLS call on this thread
  // could take it for its own.
  EXPECT_EQ(ossl::ERR_peek_error(), 0ul);
  // Both calls stand inside the try, so the test does not depend on which of them raises. Reaching
  // ADD_FAILURE means that neither did.
  try {
    TIdDigestContext context = ProviderNewHMAC(idaMD4, Bytes("key"));
    ProviderFinalHMAC(context);
    ADD_FAILURE() << "an HMAC over a refused digest gave a value";
  } catch (const EIdDigestInitEx& e) {
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(e.Message().rfind("HMAC_Init_ex error", 0), 0u) << e.Message();
  }
}

TEST(OpenSSLDigests, UnderTheNewerInterfaceTheDigestsAreOurs) {
  // The interface is fixed at the first load, so the library has to be released before another one
  // can take effect.
  ReleaseOpenSSL();
  SetOpenSSLAPIVersion(oslAPI_1_1);
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  EXPECT_FALSE(ProviderHashingAvailable());
  EXPECT_FALSE(TIdHashSHA256::IsAvailable());
  // The same value as the library gives for "abc" above, now without its digests: callers see no
  // difference between the two sources.
  EXPECT_EQ(Hex(SHA256Digest(Bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The setting belongs to the process. Left at the newer interface, the tests that require the
  // provider's hashing would fail if they ran after this one.
  ReleaseOpenSSL();
  SetOpenSSLAPIVersion(oslAPI_1_0);
}

}  // namespace
