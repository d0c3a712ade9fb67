/*
 * Builds and reads the NTLM messages as little-endian byte blocks and computes the password
 * responses they carry. A type 2 message is checked and decoded, its server challenge and target
 * information feed the response functions, and the results are laid out behind the type 3 header.
 * The HTTP scheme spreads this over several steps and keeps the host name and the received
 * challenge between calls, while the security package at the end runs the same functions without
 * state of its own.
 */
#include "http/auth_ntlm.h"

#include <ctime>

#include "platform/sspi.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "tls/openssl_digest.h"
#include "tls/ssl_exceptions.h"
#include "transport/core/global.h"
#include "transport/core/protocol_utils.h"
#include "transport/core/text_encoding.h"
#include "transport/core/tls_provider_hooks.h"
#include "transport/crypto/hash.h"
#include "transport/crypto/hmac.h"
#include "transport/text/coder_mime.h"

namespace vrn {

namespace {

// The closing zero is part of the signature, so all 8 bytes are written and compared.
const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// 8 signature bytes, 4 for the message type, six descriptors of 8 bytes and 4 for the flags make
// 64; the buffers start right behind.
constexpr size_t kType3HeaderSize = 64;
constexpr Word kMsvAvEOL = 0;
constexpr Word kMsvAvTimestamp = 7;
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr UInt64 kFileTimeOf1970 = 116444736000000000ULL;

// Low byte first, as in every number of these messages: 0xB207 is stored as 07 B2. The caller must
// have sized the array, since nothing is grown here.
void PutWord(TIdBytes& ABytes, size_t AAt, Word AValue) {
  ABytes[AAt] = static_cast<uint8_t>(AValue);
  ABytes[AAt + 1] = static_cast<uint8_t>(AValue >> 8);
}

void PutCardinal(TIdBytes& ABytes, size_t AAt, Cardinal AValue) {
  for (int i = 0; i < 4; ++i) ABytes[AAt + i] = static_cast<uint8_t>(AValue >> (8 * i));
}

// Reads two bytes without a bounds check, so callers compare the size first, as DecodeNtlmType2
// and WalkTargetInfo do.
Word GetWord(const TIdBytes& ABytes, size_t AAt) {
  return static_cast<Word>(ABytes[AAt] | (ABytes[AAt + 1] << 8));
}

Cardinal GetCardinal(const TIdBytes& ABytes, size_t AAt) {
  Cardinal v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | ABytes[AAt + i];
  return v;
}

void Append(TIdBytes& ATo, const TIdBytes& AFrom) { ATo.insert(ATo.end(), AFrom.begin(), AFrom.end()); }

// Length, maximum length (the same) and offset of one buffer.
void PutDescriptor(TIdBytes& ABytes, size_t AAt, size_t ALength, size_t AOffset) {
  // Both length fields are 16 bits wide, so a buffer has to stay below 65536 bytes for its
  // descriptor to be right.
  PutWord(ABytes, AAt, static_cast<Word>(ALength));
  PutWord(ABytes, AAt + 2, static_cast<Word>(ALength));
  PutCardinal(ABytes, AAt + 4, static_cast<Cardinal>(AOffset));
}

TIdBytes Utf16(const std::string& AText) { return TextToBytes(AText, SharedUTF16LEEncoding()); }

TIdBytes Md4(const TIdBytes& AData) {
  TIdHashMessageDigest4 md4;
  return md4.HashBytes(AData);
}

TIdBytes HmacMd5(const TIdBytes& AKey, const TIdBytes& AData) {
  TOwned<TIdHMACMD5> hmac = MakeOwned<TIdHMACMD5>();
  hmac->SetKey(AKey);
  return hmac->HashValue(AData);
}

// The DES calls are bound with the library; without them there is no LM or NTLMv1 response.
bool DESAvailable() { return ossl::DES_set_odd_parity && ossl::DES_set_key && ossl::DES_ecb_encrypt; }

void RequireDES() {
  // Loading comes first because the DES pointers are filled only when the library is bound.
  if (!EnsureOpenSSLLoaded() || !DESAvailable()) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
}

// AData (8 bytes) encrypted under the 56 key bits of AKey7, spread over 8 bytes with odd parity.
void DesEncrypt(const uint8_t* AKey7, const uint8_t* AData, uint8_t* VOut) {
  ossl::DES_cblock key;
  key[0] = AKey7[0];
  // Each output byte takes seven key bits in its upper positions and leaves the lowest for parity.
  // Key bytes FF 00 give FF and 80 at first: the last bit of the first byte moves to the top of
  // the second. Setting odd parity then turns FF into FE and leaves 80 as it is.
  for (int i = 1; i < 7; ++i) key[i] = static_cast<uint8_t>((AKey7[i - 1] << (8 - i)) | (AKey7[i] >> i));
  key[7] = static_cast<uint8_t>(AKey7[6] << 1);
  ossl::DES_set_odd_parity(&key);
  ossl::DES_key_schedule schedule;
  // The unchecked setter: weak keys (the LM hash of an empty password) are valid here.
  ossl::DES_set_key(&key, &schedule);
  ossl::DES_cblock in, out;
  std::copy(AData, AData + 8, in);
  ossl::DES_ecb_encrypt(&in, &out, &schedule, 1);
  std::copy(out, out + 8, VOut);
}

UInt64 FileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Seconds become ten million units each and nanoseconds are divided by 100, so one second after
  // the start of 1970 gives 116444736010000000.
  return kFileTimeOf1970 + static_cast<UInt64>(now.tv_sec) * 10000000ULL + static_cast<UInt64>(now.tv_nsec) / 100;
}

// Walks the AV pairs; false when one runs past the block or the end marker is missing.
template <class TVisit>
bool WalkTargetInfo(const TIdBytes& AInfo, TVisit AVisit) {
  size_t at = 0;
  // A pair is a 2-byte id, a 2-byte length and the value, so an 8-byte time stamp takes 12 bytes.
  // The length is checked before the visitor sees the pair, which lets visitors read the value
  // without checks. Pairs ahead of a broken one have already been visited when false is returned,
  // and bytes behind the end marker are ignored.
  while (at + 4 <= AInfo.size()) {
    Word id = GetWord(AInfo, at), len = GetWord(AInfo, at + 2);
    if (at + 4 + len > AInfo.size()) return false;
    if (id == kMsvAvEOL) return true;
    AVisit(id, at + 4, len);
    at += 4 + static_cast<size_t>(len);
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------

TIdBytes NtlmType1Bytes(const std::string& ADomain, const std::string& AHost) {
  const std::string domain = UpperCase(ADomain), host = UpperCase(AHost);
  TIdBytes m(32);
  std::copy(std::begin(kSignature), std::end(kSignature), m.begin());
  PutCardinal(m, 8, 1);
  PutCardinal(m, 12, NTLMType1Flags);
  // The names follow the 32-byte header directly, domain first. With CORP and PC1 the domain lies
  // at 32, the host at 36, and the message is 39 bytes long.
  PutDescriptor(m, 16, domain.size(), 32);
  PutDescriptor(m, 24, host.size(), 32 + domain.size());
  m.insert(m.end(), domain.begin(), domain.end());
  m.insert(m.end(), host.begin(), host.end());
  return m;
}

std::string EncodeNtlmType1(const std::string& ADomain, const std::string& AHost) {
  return TIdEncoderMIME::EncodeBytes(NtlmType1Bytes(ADomain, AHost));
}

TIdNTLMChallenge DecodeNtlmType2(const TIdBytes& AMessage) {
  auto invalid = [] { return EIdNTLMError(RSNTLMInvalidType2); };
  // 48 bytes are the least that holds the target information descriptor at 40 to 47, so the fixed
  // fields below can be read without further checks.
  if (AMessage.size() < 48 || !std::equal(std::begin(kSignature), std::end(kSignature), AMessage.begin()) ||
      GetCardinal(AMessage, 8) != 2)
    throw invalid();
  TIdNTLMChallenge result;
  result.Flags = GetCardinal(AMessage, 20);
  result.ServerChallenge.assign(AMessage.begin() + 24, AMessage.begin() + 32);
  const size_t length = GetWord(AMessage, 40), offset = GetCardinal(AMessage, 44);
  if (length > 0) {
    // The offset is tested first so that the subtraction cannot wrap; adding offset and length
    // instead could overflow where size_t has 32 bits.
    if (offset > AMessage.size() || length > AMessage.size() - offset) throw invalid();
    result.TargetInfo.assign(AMessage.begin() + static_cast<std::ptrdiff_t>(offset),
                             AMessage.begin() + static_cast<std::ptrdiff_t>(offset + length));
    // This walk only validates. NtlmTargetTimestamp can then ignore the result of its own walk
    // over a decoded challenge.
    if (!WalkTargetInfo(result.TargetInfo, [](Word, size_t, size_t) {})) throw invalid();
  }
  return result;
}

TIdBytes NtlmType3Bytes(const std::string& ADomain, const std::string& AHost, const std::string& AUser,
                        const TIdBytes& ALmResponse, const TIdBytes& ANtResponse) {
  // The names are converted before the layout because descriptors count bytes, not characters: a
  // four-letter ASCII name takes 8.
  const TIdBytes domain = Utf16(UpperCase(ADomain)), user = Utf16(AUser), host = Utf16(UpperCase(AHost));
  TIdBytes m(kType3HeaderSize);
  std::copy(std::begin(kSignature), std::end(kSignature), m.begin());
  PutCardinal(m, 8, 3);
  // Running offset of the next buffer. With two 24-byte responses the domain starts at 64 + 48 =
  // 112.
  size_t at = kType3HeaderSize;
  PutDescriptor(m, 12, ALmResponse.size(), at);
  at += ALmResponse.size();
  PutDescriptor(m, 20, ANtResponse.size(), at);
  at += ANtResponse.size();
  PutDescriptor(m, 28, domain.size(), at);
  at += domain.size();
  PutDescriptor(m, 36, user.size(), at);
  at += user.size();
  PutDescriptor(m, 44, host.size(), at);
  // An empty session key; its offset is the one this message has always carried.
  PutDescriptor(m, 52, 0, user.size() + host.size());
  PutCardinal(m, 60, NTLMType3Flags);
  // The order must match the one in which the offsets were handed out above, or the descriptors
  // point at the wrong buffers.
  for (const TIdBytes* part : {&ALmResponse, &ANtResponse, &domain, &user, &host}) Append(m, *part);
  return m;
}

std::string EncodeNtlmType3(const std::string& ADomain, const std::string& AHost, const std::string& AUser,
                            const std::string& APassword, const TIdBytes& AChallenge) {
  return TIdEncoderMIME::EncodeBytes(
      NtlmType3Bytes(ADomain, AHost, AUser, LmResponse(APassword, AChallenge), NtResponse(APassword, AChallenge)));
}

TIdBytes NtlmAuthenticateBytes(const TIdNTLMChallenge& AChallenge, const std::string& ADomain,
                               const std::string& AHost, const std::string& AUser, const std::string& APassword,
                               bool AUseV2) {
  if (!AUseV2)
    return NtlmType3Bytes(ADomain, AHost, AUser, LmResponse(APassword, AChallenge.ServerChallenge),
                          NtResponse(APassword, AChallenge.ServerChallenge));
  // The hash takes the domain as the message carries it, so the server computes the same.
  const TIdBytes hash = NtlmV2Hash(AUser, UpperCase(ADomain), APassword);
  TIdBytes client(8);
  GetRandomBytes(client.data(), client.size());
  UInt64 stamp = 0;
  const bool serverTime = NtlmTargetTimestamp(AChallenge.TargetInfo, stamp);
  if (!serverTime) stamp = FileTimeNow();
  // The same client challenge goes into the blob here and into the LMv2 response below. The target
  // information is passed on unchanged, so the server finds its own pairs in the blob.
  const TIdBytes nt =
      NtlmV2Response(hash, AChallenge.ServerChallenge, NtlmV2Blob(stamp, client, AChallenge.TargetInfo));
  // The zeros have the length of a real LMv2 response, 16 bytes of HMAC and 8 of client challenge.
  const TIdBytes lm = serverTime ? TIdBytes(24) : LmV2Response(hash, AChallenge.ServerChallenge, client);
  return NtlmType3Bytes(ADomain, AHost, AUser, lm, nt);
}

// ---------------------------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------------------------

TIdBytes DesResponse24(const TIdBytes& AKeys21, const TIdBytes& AChallenge8) {
  Assert(AKeys21.size() == 21 && AChallenge8.size() == 8, "DesResponse24 takes 21 key bytes and 8 data bytes");
  RequireDES();
  TIdBytes out(24);
  // Key bytes 0 to 6, 7 to 13 and 14 to 20 each encrypt the same challenge, and each result fills
  // the next 8 bytes of the output.
  for (int i = 0; i < 3; ++i) DesEncrypt(AKeys21.data() + 7 * i, AChallenge8.data(), out.data() + 8 * i);
  return out;
}

TIdBytes NtlmLmHash(const std::string& APassword) {
  static const uint8_t kMagic[8] = {0x4B, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24, 0x25};  // "KGS!@#$%"
  RequireDES();
  TIdBytes key = TextToBytes(UpperCase(APassword), SharedOSDefaultEncoding());
  // Cuts a longer password and fills a shorter one with zeros, so both 7-byte halves below exist:
  // ABC becomes three letters and eleven zeros.
  key.resize(14);
  TIdBytes hash(16);
  DesEncrypt(key.data(), kMagic, hash.data());
  DesEncrypt(key.data() + 7, kMagic, hash.data() + 8);
  return hash;
}

TIdBytes NtlmNtHash(const std::string& APassword) {
  // NTLMv1 and NTLMv2 both start from this hash, so in FIPS mode neither can be computed.
  CheckFIPSAllowsMD4();
  return Md4(Utf16(APassword));
}

TIdBytes LmResponse(const std::string& APassword, const TIdBytes& AChallenge) {
  TIdBytes keys = NtlmLmHash(APassword);
  // The 16 hash bytes are filled with five zeros to make three DES keys; the third key holds only
  // the last two bytes of the hash. NtResponse does the same with the NT hash.
  keys.resize(21);
  return DesResponse24(keys, AChallenge);
}

TIdBytes NtResponse(const std::string& APassword, const TIdBytes& AChallenge) {
  TIdBytes keys = NtlmNtHash(APassword);
  keys.resize(21);
  return DesResponse24(keys, AChallenge);
}

TIdBytes NtlmV2Hash(const std::string& AUser, const std::string& ADomain, const std::string& APassword) {
  // Only the user is upper-cased here. The domain is hashed as given, so the caller must pass it
  // in the form the type 3 message will carry.
  return HmacMd5(NtlmNtHash(APassword), Utf16(UpperCase(AUser) + ADomain));
}

TIdBytes NtlmV2Blob(UInt64 ATimestamp, const TIdBytes& AClientChallenge, const TIdBytes& ATargetInfo) {
  // With an 8-byte client challenge the layout is: two version bytes, six zeros, the time stamp at
  // 8, the client challenge at 16, four zeros, the target information at 28 and four more zeros.
  // Without target information that makes 36 bytes.
  TIdBytes blob(16);
  blob[0] = 1;
  blob[1] = 1;
  for (int i = 0; i < 8; ++i) blob[8 + i] = static_cast<uint8_t>(ATimestamp >> (8 * i));
  Append(blob, AClientChallenge);
  blob.resize(blob.size() + 4);
  // Four zero bytes are a pair with id 0 and length 0, which is the end marker.
  Append(blob, ATargetInfo.empty() ? TIdBytes(4) : ATargetInfo);
  blob.resize(blob.size() + 4);
  return blob;
}

TIdBytes NtlmV2Response(const TIdBytes& AV2Hash, const TIdBytes& AServerChallenge, const TIdBytes& ABlob) {
  TIdBytes data = AServerChallenge;
  Append(data, ABlob);
  TIdBytes response = HmacMd5(AV2Hash, data);
  // The blob travels behind its 16-byte HMAC because the server needs the time stamp and client
  // challenge in it to repeat the calculation. It must be the very bytes that were hashed.
  Append(response, ABlob);
  return response;
}

TIdBytes LmV2Response(const TIdBytes& AV2Hash, const TIdBytes& AServerChallenge, const TIdBytes& AClientChallenge) {
  TIdBytes data = AServerChallenge;
  Append(data, AClientChallenge);
  TIdBytes response = HmacMd5(AV2Hash, data);
  Append(response, AClientChallenge);
  return response;
}

bool NtlmTargetTimestamp(const TIdBytes& ATargetInfo, UInt64& VTimestamp) {
  bool found = false;
  WalkTargetInfo(ATargetInfo, [&](Word AId, size_t AAt, size_t ALen) {
    // A time stamp pair of another length is skipped as if it were absent, and VTimestamp then
    // keeps the caller's value.
    if (AId != kMsvAvTimestamp || ALen != 8) return;
    VTimestamp = 0;
    for (int i = 7; i >= 0; --i) VTimestamp = (VTimestamp << 8) | ATargetInfo[AAt + static_cast<size_t>(i)];
    found = true;
  });
  return found;
}

void SplitDomainUser(const std::string& AName, std::string& VDomain, std::string& VUser) {
  // Only the first backslash splits, so a later one stays in the user part. A name such as
  // user@example has none and is kept whole, with an empty domain.
  const size_t slash = AName.find('\\');
  VDomain = slash == std::string::npos ? std::string() : AName.substr(0, slash);
  VUser = slash == std::string::npos ? AName : AName.substr(slash + 1);
}

// ---------------------------------------------------------------------------------------------
// TIdNTLMAuthentication
// ---------------------------------------------------------------------------------------------

TIdNTLMAuthentication::TIdNTLMAuthentication() { RequireDES(); }

void TIdNTLMAuthentication::SetUsername(const std::string& AValue) {
  if (AValue == Username()) return;
  TIdAuthentication::SetUsername(AValue);
  SplitDomainUser(AValue, FDomain, FUser);
}

// Authentication sends what belongs to the step reached here, so the scheme has to be advanced
// before each new message. Without a user name the step stays 0 and the exchange can still start
// later.
TIdAuthWhatsNext TIdNTLMAuthentication::AdvanceStep() {
  switch (FCurrentStep) {
    case 0:
      if (Username().empty()) return wnAskTheProgram;
      FCurrentStep = 1;
      return wnDoRequest;
    case 1:
    case 2:
      ++FCurrentStep;
      return wnDoRequest;
    case 3:
      Reset();
      return wnFail;
    default:
      return wnDoRequest;
  }
}

std::string TIdNTLMAuthentication::Authentication() {
  switch (FCurrentStep) {
    case 1:
      // Kept in a field so that the type 3 message names the same workstation as this one.
      FHost = LocalComputerName();
      // A new exchange answers the challenge it will get, not one of an earlier connection.
      FNTLMInfo.clear();
      return "NTLM " + EncodeNtlmType1(FDomain, FHost);
    case 2: {
      // The challenge is read once and kept, so a repeated call in step 2 answers the same one
      // without looking for another header line. The message is still computed afresh, with a new
      // client challenge under NTLMv2.
      if (FNTLMInfo.empty()) {
        std::string line = ChallengeLineFor("NTLM");
        CutToken(line, " ");
        FNTLMInfo = Trim(line);
      }
      if (FNTLMInfo.empty()) {
        // The reset has to come first, since Abort raises and nothing after it runs.
        Reset();
        Abort();
      }
      const TIdNTLMChallenge challenge = DecodeNtlmType2(TIdDecoderMIME::DecodeBytes(FNTLMInfo));
      const TIdBytes message = NtlmAuthenticateBytes(challenge, FDomain, FHost, FUser, Password(), UseNTLMv2);
      return "NTLM " + TIdEncoderMIME::EncodeBytes(message);
    }
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------------------------
// The SSPI layer's NTLM package
// ---------------------------------------------------------------------------------------------

namespace {

// The layer's calls return statuses and never raise.
SECURITY_STATUS PackageNegotiate(const std::string& ADomain, TIdBytes& VMessage) {
  try {
    VMessage = NtlmType1Bytes(ADomain, LocalComputerName());
    return SEC_E_OK;
  } catch (const std::exception&) {
    return SEC_E_INTERNAL_ERROR;
  }
}

SECURITY_STATUS PackageAuthenticate(const TIdBytes& AChallenge, const std::string& ADomain, const std::string& AUser,
                                    const std::string& APassword, TIdBytes& VMessage) {
  try {
    // Decoding stands inside the try block because a malformed challenge raises, and it must reach
    // the caller as an invalid token. This path always uses the NTLMv2 responses.
    VMessage =
        NtlmAuthenticateBytes(DecodeNtlmType2(AChallenge), ADomain, LocalComputerName(), AUser, APassword, true);
    return SEC_E_OK;
  } catch (const EIdNTLMError&) {
    return SEC_E_INVALID_TOKEN;
  } catch (const std::exception&) {
    return SEC_E_INTERNAL_ERROR;
  }
}

}  // namespace

void InstallNTLMSecurityPackage() {
  // Static, so the table outlives this call and the pointer handed to the layer stays valid; a
  // repeated call passes the same pointer.
  static const TSSPINTLMEngine engine{&PackageNegotiate, &PackageAuthenticate};
  SetSSPINTLMEngine(&engine);
}

}  // namespace vrn
