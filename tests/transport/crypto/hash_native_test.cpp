/*
 * Compares the built-in SHA-2 code with known digests and checks that data fed in pieces gives the
 * same digest as a single call. The provider tests cover the default state, in which the
 * algorithms asked for are reported absent and calls give null or empty results, and then the
 * loader hook, the library folder and the exception types. The loader and the folder are global
 * settings, so the test that changes them clears them at its end for whichever test runs next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/crypto/hash_native.h"
#include "transport/core/tls_provider_hooks.h"

using namespace vrn;

namespace {

// Writes lower-case hex, high nibble first, so 0xA3 gives a3. The case has to match the tables,
// because digests are compared as text.
std::string NativeHex(const TBytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Copies byte for byte with no encoding step, so values from 0x80 up stay as they are.
TBytes NativeBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// The message is Input repeated Repeat times. A null digest would leave out that check for the
// row.
struct TSHA2Vector {
  std::string Input;
  size_t Repeat;
  const char* SHA256;
  const char* SHA384;
  const char* SHA512;
};

// FIPS 180 examples, plus bytes >= 0x80 so that no text re-encoding can slip in unnoticed.
const TSHA2Vector kSHA2Vectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    {std::string("\x80\xff\xc3\xa9", 4), 1,
     "f3614fd97f11371afb0a57b0766597bba5fb304f74bd88054c401cd8ab26c8ca",
     "a3b801b8814b77bd1ebc9590f8b7d34d2b517a9d3998f4b0ed4a7dc6e7229bfec20d8226685f534718972562bb37c644",
     "acd4310df9a8c64786c004117ed304ac178c25b2c595200e5217bf12ec0e1f8adc51589d2d5b2862f907f05a15105c8d8b5ccf912e89f0afa5c378e0b56dcd9d"},
};

TEST(NativeSHA2, KnownAnswers) {
  for (const auto& v : kSHA2Vectors) {
    std::string input;
    // One row repeats a single byte a million times, so the space is reserved up front.
    input.reserve(v.Input.size() * v.Repeat);
    for (size_t i = 0; i < v.Repeat; ++i) input += v.Input;
    if (v.SHA256) { EXPECT_EQ(NativeHex(NativeSHA256Digest(NativeBytes(input))), v.SHA256) << v.Input; }
    if (v.SHA384) { EXPECT_EQ(NativeHex(NativeSHA384Digest(NativeBytes(input))), v.SHA384) << v.Input; }
    if (v.SHA512) { EXPECT_EQ(NativeHex(NativeSHA512Digest(NativeBytes(input))), v.SHA512) << v.Input; }
  }
}

TEST(NativeSHA2, IncrementalEqualsOneShotAcrossBlockEdges) {
  std::string data;
  // The factor 7 is odd, so the byte pattern repeats only after 256 bytes, and swapped or dropped
  // pieces change the digest.
  for (int i = 0; i < 300; ++i) data += char(i * 7 + 3);
  for (auto kind : {TIdNativeSHA2::nsSHA256, TIdNativeSHA2::nsSHA384, TIdNativeSHA2::nsSHA512}) {
    // The lengths lie around the padding edges. SHA-256 has 64-byte blocks and needs 1 marker byte
    // and 8 length bytes, so 55 bytes still fit in one block and 56 do not. SHA-384 and SHA-512
    // have 128-byte blocks and 16 length bytes, which puts the edge at 111 and 112.
    for (size_t len : {55u, 56u, 63u, 64u, 111u, 112u, 127u, 128u, 300u}) {
      TIdNativeSHA2 whole(kind), pieces(kind);
      whole.Update(data.data(), len);
      // Pieces of 13 bytes do not divide a block evenly, so they straddle its edges. The last one
      // is cut to what is left: 55 bytes make four pieces of 13 and one of 3.
      for (size_t i = 0; i < len; i += 13) pieces.Update(data.data() + i, std::min<size_t>(13, len - i));
      EXPECT_EQ(NativeHex(whole.Final()), NativeHex(pieces.Final())) << len;
    }
  }
}

TEST(DigestProvider, DefaultsReportNotAvailable) {
  const auto& p = CurrentDigestProvider();
  // Depends on no other provider being installed, so a test that installs one has to restore the
  // default.
  EXPECT_EQ(&p, &DefaultDigestProvider());
  EXPECT_FALSE(ProviderHashingAvailable());
  EXPECT_FALSE(ProviderHMACAvailable());
  for (auto a : {idaMD2, idaMD4, idaMD5, idaSHA1, idaSHA224, idaSHA256, idaSHA384, idaSHA512}) {
    EXPECT_FALSE(ProviderDigestAvailable(a));
    EXPECT_FALSE(ProviderHMACDigestAvailable(a));
    TIdDigestContext ctx = ProviderNewDigest(a);
    EXPECT_EQ(ctx, nullptr);
    // The null context from ProviderNewDigest may be passed on: the update accepts it, and the
    // final call returns an empty digest.
    ProviderUpdateDigest(ctx, NativeBytes("x"));
    EXPECT_TRUE(ProviderFinalDigest(ctx).empty());
    EXPECT_EQ(ProviderNewHMAC(a, NativeBytes("key")), nullptr);
    EXPECT_TRUE(ProviderFinalHMAC(nullptr).empty());
  }
  EXPECT_FALSE(EnsureOpenSSLLoaded());
}

TEST(DigestProvider, LoaderAndLibraryFolder) {
  // Static, so the lambda can count without capturing anything.
  static int calls = 0;
  SetOpenSSLLoader([] { ++calls; return true; });
  EXPECT_TRUE(EnsureOpenSSLLoaded());
  // Setting the loader and asking for the library run it once in all.
  EXPECT_EQ(calls, 1);
  SetOpenSSLLoader(nullptr);
  EXPECT_FALSE(EnsureOpenSSLLoaded());

  // A folder gets a closing slash if it lacks one and no second one if it has it. An empty folder
  // stays empty, as a lone slash would name the root.
  SetOpenSSLLibraryFolder("/opt/ssl");
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "/opt/ssl/");
  SetOpenSSLLibraryFolder("/opt/ssl/");
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "/opt/ssl/");
  SetOpenSSLLibraryFolder("");
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "");
}

TEST(DigestProvider, ExceptionTree) {
  try {
    // Thrown as the derived type and caught through a base reference, so ClassName and the message
    // must survive the catch.
    throw EIdDigestInitEx(RSOSSLEVPDigestInitExError);
  } catch (const EIdOpenSSLAPICryptoError& e) {
    EXPECT_EQ(e.ClassName(), "EIdDigestInitEx");
    EXPECT_STREQ(e.what(), "EVP_DigestInit_ex error");
  }
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((std::is_base_of_v<EIdException, EIdDigestFinalEx>));
  EXPECT_TRUE((std::is_base_of_v<EIdDigestError, EIdDigestFinalEx>));
}

}  // namespace
