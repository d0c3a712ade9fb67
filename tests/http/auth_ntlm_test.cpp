// NTLM computed by our own code: the responses against the worked examples of the published
// NTLM documentation (user "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aa...aa, time 0), the byte layouts of the three messages,
// bad challenge messages, and the step machine the HTTP client drives.
#include <gtest/gtest.h>

#include "http/auth_ntlm.h"
#include "ntlm_fixture.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "tls/ssl_exceptions.h"
#include "tls/tls_fixtures.h"
#include "transport/core/protocol_utils.h"
#include "transport/core/tls_provider_hooks.h"
#include "transport/text/coder_mime.h"

using namespace vrn;
using namespace vrn::test;

namespace {

const TIdBytes kServerChallenge = Hex("0123456789abcdef");
const TIdBytes kClientChallenge = Hex("aaaaaaaaaaaaaaaa");
// MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", end.
const TIdBytes kTargetInfo = Hex(
    "02000c00 44006f006d00610069006e00"
    "01000c00 530065007200760065007200"
    "00000000");

}  // namespace

// The rows go from the password hashes to the responses built on them, so the first failing row
// points at the broken step. Of the NTLMv2 response just the leading 16 bytes, the proof, are
// compared; the rest is the blob passed in, which the next test covers.
TEST(NtlmKnownAnswers, PiecesAndResponsesMatchThePublishedExamples) {
  const TIdBytes v2 = NtlmV2Hash("User", "Domain", "Password");
  const TIdBytes blob = NtlmV2Blob(0, kClientChallenge, kTargetInfo);
  struct Case {
    const char* Name;
    TIdBytes Value;
    const char* Expected;
  } cases[] = {
      // DES under the password halves, and MD4 of its UTF-16LE form.
      {"LM hash", NtlmLmHash("Password"), "e50ad92fe673450930a80f8c0a5b027b"},
      {"NT hash", NtlmNtHash("Password"), "a46ecfd7d3e5be03630ec990b6f5164d"},
      {"LMv1 response", LmResponse("Password", kServerChallenge), "98f0c4d0369b4567fea66138811999832e6e9354604419db"},
      {"NTLMv1 response", NtResponse("Password", kServerChallenge),
       "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
      // HMAC-MD5 over the upper-cased user and the domain.
      {"NTLMv2 hash", v2, "0c868a403bfd7a93a3001ef22ef02e3f"},
      {"LMv2 response", LmV2Response(v2, kServerChallenge, kClientChallenge),
       "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"},
      {"NTLMv2 proof", CopyBytesRange(NtlmV2Response(v2, kServerChallenge, blob), 16),
       "68cd0ab851e51c96aabc927bebef6a1c"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(c.Value), c.Expected) << c.Name;
}

TEST(NtlmKnownAnswers, TheNTLMv2BlobCarriesTimeClientChallengeAndTargetInfo) {
  // Eight different time bytes show the byte order: 0x0102030405060708 must go out lowest byte
  // first, as 08 07 06 05 04 03 02 01. Time 0 would look the same either way round.
  EXPECT_EQ(HexOf(NtlmV2Blob(0x0102030405060708ULL, kClientChallenge, kTargetInfo)),
            "0101000000000000" "0807060504030201" "aaaaaaaaaaaaaaaa" "00000000" + HexOf(kTargetInfo) + "00000000");
  // Without the server's pairs the blob still ends its list.
  EXPECT_EQ(HexOf(NtlmV2Blob(0, kClientChallenge, {})),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" "00000000" "00000000");
  const TIdBytes response = NtlmV2Response(NtlmV2Hash("User", "Domain", "Password"), kServerChallenge,
                                           NtlmV2Blob(0, kClientChallenge, kTargetInfo));
  // 16 bytes of proof, 28 fixed blob bytes (8 header, 8 time, 8 client challenge, 4 zero), the 36
  // bytes of pairs and 4 closing zeros: 84 in all.
  EXPECT_EQ(response.size(), 16 + 28 + kTargetInfo.size() + 4);
}

TEST(NtlmKnownAnswers, OnlyTheFirstFourteenPasswordBytesReachTheLMResponse) {
  // The two passwords differ in case and in length, yet the responses match: the LM side
  // upper-cases the password and drops what follows N, the fourteenth character.
  EXPECT_EQ(LmResponse("abcdefghijklmnOPQ", kServerChallenge), LmResponse("ABCDEFGHIJKLMN", kServerChallenge));
  EXPECT_NE(NtResponse("abcdefghijklmnOPQ", kServerChallenge), NtResponse("abcdefghijklmn", kServerChallenge));
  // A weak DES key (the empty password's halves) is a key like any other here.
  EXPECT_EQ(HexOf(NtlmLmHash("")), "aad3b435b51404eeaad3b435b51404ee");
}

TEST(NtlmMessages, TypeOneNamesTheUpperCasedDomainAndHost) {
  EXPECT_EQ("NTLM " + EncodeNtlmType1("", "HOST"), "NTLM TlRMTVNTUAABAAAAB7IAAAAAAAAgAAAABAAEACAAAABIT1NU");
  // Three letters each give 32 header bytes + 3 + 3 = 38. In the header each name has its length
  // twice and then its offset, low byte first: the domain at 0x20 = 32, the host right behind it
  // at 0x23 = 35.
  const TIdBytes m = NtlmType1Bytes("dom", "wsx");
  ASSERT_EQ(m.size(), 38u);
  EXPECT_EQ(HexOf(CopyBytesRange(m, 32)),
            "4e544c4d53535000" "01000000" "07b20000" "0300" "0300" "20000000" "0300" "0300" "23000000");
  EXPECT_EQ(std::string(m.begin() + 32, m.end()), "DOMWSX");
}

TEST(NtlmMessages, TypeThreeLaysOutItsBuffersInOrder) {
  const TIdBytes lm(24, 0x11), nt(30, 0x22);
  const TIdBytes m = NtlmType3Bytes("dom", "ws", "Us\xC3\xA9r", lm, nt);
  const TNtlmType3 t = ParseNtlmType3(m);
  EXPECT_EQ(t.Flags, 0x00018205u);
  EXPECT_EQ(t.Lm, lm);
  EXPECT_EQ(t.Nt, nt);
  EXPECT_EQ(t.Domain, "DOM");
  EXPECT_EQ(t.User, "Us\xC3\xA9r");  // unchanged, UTF-16LE on the wire
  EXPECT_EQ(t.Host, "WS");
  // Offsets follow one another from 64; the empty session key names user and host lengths.
  EXPECT_EQ(Cardinal(m[16] | m[17] << 8), 64u);
  EXPECT_EQ(Cardinal(m[24] | m[25] << 8), 64u + 24);
  EXPECT_EQ(Cardinal(m[32] | m[33] << 8), 64u + 24 + 30);
  // The user takes 4 UTF-16 units, 8 bytes, and the host 2 units, 4 bytes: 8 + 4 = 12, the 0x0c
  // seen here after a zero length.
  EXPECT_EQ(HexOf(CopyBytesRange(m, 8, 52)), "00000000" "0c000000");
  EXPECT_EQ(m.size(), 64u + 24 + 30 + 6 + 8 + 4);
}

TEST(NtlmMessages, ChallengeMessagesAreCheckedBeforeUse) {
  const TIdBytes good = NtlmType2Bytes(kServerChallenge, kTargetInfo);
  const TIdNTLMChallenge c = DecodeNtlmType2(good);
  EXPECT_EQ(c.ServerChallenge, kServerChallenge);
  EXPECT_EQ(c.TargetInfo, kTargetInfo);
  EXPECT_TRUE(c.Flags & NTLMSSP_NEGOTIATE_TARGET_INFO);

  // Overwrites a few bytes in a copy of the good message, so that a row is wrong in the field it
  // names and is not refused for something else.
  auto with = [&](size_t AAt, std::initializer_list<uint8_t> ABytes) {
    TIdBytes m = good;
    std::copy(ABytes.begin(), ABytes.end(), m.begin() + static_cast<std::ptrdiff_t>(AAt));
    return m;
  };
  TIdBytes brokenPairs = good;
  // The pairs start at offset 48 and a pair's length is its third byte: 12 becomes 255, far over
  // the 36 bytes of the block, while the outer length and offset stay right.
  brokenPairs[48 + 2] = 0xFF;  // the first pair claims more than the block holds
  struct Case {
    const char* Name;
    TIdBytes Message;
  } bad[] = {
      {"empty", {}},
      {"shorter than 48 bytes", CopyBytesRange(good, 47)},
      {"another signature", with(0, {'N', 'T', 'L', 'M', 'S', 'S', 'X'})},
      {"a type 3 message", with(8, {3})},
      {"target info past the end", with(40, {0xFF, 0x00, 0xFF, 0x00})},
      {"target info offset past the end", with(44, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"pairs past their block", brokenPairs},
  };
  for (const Case& b : bad) {
    try {
      DecodeNtlmType2(b.Message);
      ADD_FAILURE() << b.Name;
    } catch (const EIdNTLMError& e) {
      EXPECT_STREQ(e.what(), RSNTLMInvalidType2) << b.Name;
    }
  }
  UInt64 stamp = 0;
  EXPECT_FALSE(NtlmTargetTimestamp(kTargetInfo, stamp));
  EXPECT_TRUE(NtlmTargetTimestamp(Hex("07000800 0807060504030201 00000000"), stamp));
  EXPECT_EQ(stamp, 0x0102030405060708ULL);
}

TEST(NtlmMessages, TheAuthenticateMessageAnswersWithNTLMv2UnlessToldOtherwise) {
  struct Case {
    const char* Name;
    TIdBytes TargetInfo;
    bool V2;
  } cases[] = {
      {"NTLMv2 with the server's pairs", kTargetInfo, true},
      {"NTLMv2 with the server's time", Hex("07000800 0807060504030201 00000000"), true},
      {"LM and NTLMv1", kTargetInfo, false},
  };
  for (const Case& c : cases) {
    TIdNTLMChallenge challenge{0, kServerChallenge, c.TargetInfo};
    const TNtlmType3 t = ParseNtlmType3(NtlmAuthenticateBytes(challenge, "Domain", "ws", "User", "Password", c.V2));
    EXPECT_EQ(t.Domain, "DOMAIN") << c.Name;
    EXPECT_TRUE(VerifyNtlmType3(t, "Password", kServerChallenge)) << c.Name;
    // The two passwords differ in case alone. The LMv1 response cannot tell them apart, as it
    // upper-cases, so the last row holds just because the check also looks at the NT response.
    EXPECT_FALSE(VerifyNtlmType3(t, "password", kServerChallenge)) << c.Name;
    if (!c.V2) {
      EXPECT_EQ(t.Lm, LmResponse("Password", kServerChallenge));
      EXPECT_EQ(t.Nt, NtResponse("Password", kServerChallenge));
      continue;
    }
    UInt64 serverTime = 0;
    if (NtlmTargetTimestamp(c.TargetInfo, serverTime)) {
      EXPECT_EQ(t.Lm, TIdBytes(24)) << c.Name;  // the protocol's answer when the server gives the time
      // Byte 24 is 16 bytes of proof plus 8 of blob header, where the blob's time starts: it must
      // be the server's time and not the local clock.
      EXPECT_EQ(HexOf(CopyBytesRange(t.Nt, 8, 24)), "0807060504030201") << c.Name;
    } else {
      EXPECT_EQ(t.Lm.size(), 24u) << c.Name;
    }
  }
}

// The first backslash splits the name: a\b\c gives domain a and user b\c, and a leading one gives
// an empty domain. Username still returns the text as it was set.
TEST(NtlmScheme, AUserNameWithABackslashNamesItsDomain) {
  struct Case {
    const char* Name;
    const char* Domain;
    const char* User;
  } cases[] = {{"DOM\\alice", "DOM", "alice"}, {"alice", "", "alice"}, {"a\\b\\c", "a", "b\\c"}, {"\\x", "", "x"}};
  for (const Case& c : cases) {
    auto a = MakeOwned<TIdNTLMAuthentication>();
    a->SetUsername(c.Name);
    EXPECT_EQ(a->Domain(), c.Domain) << c.Name;
    EXPECT_EQ(a->User(), c.User) << c.Name;
    EXPECT_EQ(a->Username(), c.Name);
  }
}

TEST(NtlmScheme, StepsRunNegotiateThenAuthenticateThenFail) {
  auto a = MakeOwned<TIdNTLMAuthentication>();
  EXPECT_EQ(a->Steps(), 3);
  EXPECT_TRUE(a->KeepAlive());
  a->AuthParams()->Add("NTLM");
  // Asking takes no step: with a user set, the same challenge leads to the first request below.
  EXPECT_EQ(a->Next(), wnAskTheProgram);  // no user yet
  a->SetUsername("dom\\alice");
  a->SetPassword("Password");
  EXPECT_EQ(a->Next(), wnDoRequest);
  EXPECT_EQ(a->Authentication(), "NTLM " + EncodeNtlmType1("dom", LocalComputerName()));

  a->AuthParams()->Clear();
  a->AuthParams()->Add("NTLM " + TIdEncoderMIME::EncodeBytes(NtlmType2Bytes(kServerChallenge, kTargetInfo)));
  EXPECT_EQ(a->Next(), wnDoRequest);
  EXPECT_EQ(a->CurrentStep(), 2);
  const std::string header = a->Authentication();
  ASSERT_EQ(header.substr(0, 5), "NTLM ");
  const TNtlmType3 t = ParseNtlmType3(TIdDecoderMIME::DecodeBytes(header.substr(5)));
  EXPECT_EQ(t.User, "alice");
  EXPECT_EQ(t.Domain, "DOM");
  EXPECT_TRUE(VerifyNtlmType3(t, "Password", kServerChallenge));
  // Later requests carry the same answer; a further challenge gives one more round, then failure.
  EXPECT_EQ(a->CurrentStep(), 2);
  EXPECT_EQ(a->Next(), wnDoRequest);
  // The extra round has no answer left to send, hence the empty header; the Next after it fails
  // and puts the step back to 0.
  EXPECT_EQ(a->Authentication(), "");
  EXPECT_EQ(a->Next(), wnFail);
  EXPECT_EQ(a->CurrentStep(), 0);
}

TEST(NtlmScheme, ASecondExchangeAnswersItsOwnChallenge) {
  // The scheme outlives a connection; the next connection's challenge is the one to answer.
  auto a = MakeOwned<TIdNTLMAuthentication>();
  a->SetUsername("alice");
  a->SetPassword("Password");
  for (const char* challenge : {"0123456789abcdef", "fedcba9876543210"}) {
    // Reset takes the scheme back to its start. Without it the second pass would go on from step
    // 2, where the test above gets an empty answer instead of a type 1 message.
    a->Reset();
    a->AuthParams()->Clear();
    a->AuthParams()->Add("NTLM");
    a->Next();
    a->Authentication();
    a->AuthParams()->Clear();
    a->AuthParams()->Add("NTLM " + TIdEncoderMIME::EncodeBytes(NtlmType2Bytes(Hex(challenge), kTargetInfo)));
    a->Next();
    const TNtlmType3 t = ParseNtlmType3(TIdDecoderMIME::DecodeBytes(a->Authentication().substr(5)));
    EXPECT_TRUE(VerifyNtlmType3(t, "Password", Hex(challenge))) << challenge;
  }
}

TEST(NtlmScheme, AMissingChallengeAbortsSilentlyAndABadOneSaysSo) {
  auto a = MakeOwned<TIdNTLMAuthentication>();
  a->SetUsername("alice");
  a->AuthParams()->Add("Basic realm=\"x\"");
  // Two steps lead to the point where a type 2 message is needed. Next does not complain about the
  // wrong entry; the missing challenge shows when the answer is built, and the step goes back to
  // 0, so the same object can start again below.
  a->Next();
  a->Next();
  EXPECT_THROW(a->Authentication(), EAbort);
  EXPECT_EQ(a->CurrentStep(), 0);

  a->AuthParams()->Clear();
  // 40 of the 48 fixed bytes: a challenge is there but cannot be read, which raises an NTLM error
  // and not the silent abort.
  a->AuthParams()->Add("NTLM " + TIdEncoderMIME::EncodeBytes(CopyBytesRange(NtlmType2Bytes(kServerChallenge, {}), 40)));
  a->Next();
  a->Next();
  EXPECT_THROW(a->Authentication(), EIdNTLMError);
}

TEST(NtlmScheme, WithoutTheLibraryTheSchemeCannotBeMade) {
  // A library already loaded would go on serving, so it is released before the loader is pointed
  // at a fresh folder.
  ReleaseOpenSSL();
  SetOpenSSLLibraryFolder(NewTempFolder());
  // The folder and the library are shared by the whole process. The destructor also runs when FAIL
  // leaves the test early, so the changed folder does not reach later tests.
  struct TRestore {
    ~TRestore() {
      SetOpenSSLLibraryFolder("");
      ReleaseOpenSSL();
    }
  } restore;
  try {
    MakeOwned<TIdNTLMAuthentication>();
    FAIL();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
    EXPECT_STREQ(e.what(), "Could not load SSL library.");
  }
  EXPECT_THROW(LmResponse("x", kServerChallenge), EIdOSSLCouldNotLoadSSLLibrary);
}
