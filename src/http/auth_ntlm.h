// NTLM for the HTTP client, computed by our own code: the negotiate (type 1), challenge (type 2)
// and authenticate (type 3) messages, the LM and NTLMv1 responses and the NTLMv2 and LMv2
// responses. MD4 and HMAC-MD5 are ours; DES comes from the OpenSSL binding, so the scheme loads
// the library when it is made. TIdNTLMAuthentication is registered as "NTLM" unless the SSPI
// scheme (auth_sspi.h) takes that name; the SSPI layer's NTLM package is built on these
// functions too.
//
// The type 3 message carries the NTLMv2 and LMv2 responses unless a scheme is told otherwise:
// the LM and NTLMv1 responses let anyone who records one find the password offline, so they go
// out only to servers that know nothing newer and only when asked for (UseNTLMv2 false).
//
// Texts are UTF-8. The wire takes names in UTF-16LE (the type 1 message in 8-bit text), upper-
// cased where the message says so, and only the letters a to z change case.
#pragma once

#include <string>

#include "http/authentication.h"
#include "transport/core/bytes.h"
#include "transport/core/exceptions.h"

namespace vrn {

VRN_EXCEPTION(EIdNTLMError, EIdException)
constexpr const char* RSNTLMInvalidType2 = "The NTLM challenge is not a valid type 2 message.";

constexpr Cardinal NTLMType1Flags = 0x0000B207;
constexpr Cardinal NTLMType3Flags = 0x00018205;
// The challenge flag saying the message carries the server's target information.
constexpr Cardinal NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;

// ----- Messages -----

// The type 1 message: flags 0x0000B207, the domain and the host upper-cased.
TIdBytes NtlmType1Bytes(const std::string& ADomain, const std::string& AHost);
// The same as base64 text, as it follows "NTLM " on the wire.
std::string EncodeNtlmType1(const std::string& ADomain, const std::string& AHost);

struct TIdNTLMChallenge {
  Cardinal Flags = 0;
  TIdBytes ServerChallenge;  // 8 bytes
  TIdBytes TargetInfo;       // the AV pairs as sent; empty without them
};
// Reads a type 2 message. Raises EIdNTLMError RSNTLMInvalidType2 for anything else: another
// signature or message type, fewer than 48 bytes, target information that lies outside the
// message or whose pairs run past their block.
TIdNTLMChallenge DecodeNtlmType2(const TIdBytes& AMessage);

// The type 3 message with the given responses: flags 0x00018205, the domain and the host
// upper-cased, the user unchanged.
TIdBytes NtlmType3Bytes(const std::string& ADomain, const std::string& AHost, const std::string& AUser,
                        const TIdBytes& ALmResponse, const TIdBytes& ANtResponse);
// The type 3 message with the LM and NTLMv1 responses to AChallenge (8 bytes), as base64 text.
std::string EncodeNtlmType3(const std::string& ADomain, const std::string& AHost, const std::string& AUser,
                            const std::string& APassword, const TIdBytes& AChallenge);
// The type 3 message answering AChallenge: NTLMv2 and LMv2 responses with AUseV2, else LM and
// NTLMv1. The NTLMv2 blob takes the server's time stamp when the target information has one
// (the LMv2 response is then zeros, as the protocol asks), else the clock, and 8 random bytes.
TIdBytes NtlmAuthenticateBytes(const TIdNTLMChallenge& AChallenge, const std::string& ADomain,
                               const std::string& AHost, const std::string& AUser, const std::string& APassword,
                               bool AUseV2);

// ----- Responses -----

// The LM hash: DES of "KGS!@#$%" under the upper-cased password's first 14 bytes (16 bytes).
TIdBytes NtlmLmHash(const std::string& APassword);
// The NT hash: MD4 of the password in UTF-16LE (16 bytes). Raises in FIPS mode.
TIdBytes NtlmNtHash(const std::string& APassword);
// AChallenge8 encrypted under the three 7-byte keys of AKeys21 in turn (24 bytes).
TIdBytes DesResponse24(const TIdBytes& AKeys21, const TIdBytes& AChallenge8);
// The LM and NTLMv1 responses (24 bytes each).
TIdBytes LmResponse(const std::string& APassword, const TIdBytes& AChallenge);
TIdBytes NtResponse(const std::string& APassword, const TIdBytes& AChallenge);

// The NTLMv2 hash: HMAC-MD5 under the NT hash of the upper-cased user and the domain (16 bytes).
TIdBytes NtlmV2Hash(const std::string& AUser, const std::string& ADomain, const std::string& APassword);
// The blob the NTLMv2 response proves: version, time stamp (100 ns since 1601), client challenge
// (8 bytes), the target information (an empty one becomes the end marker alone).
TIdBytes NtlmV2Blob(UInt64 ATimestamp, const TIdBytes& AClientChallenge, const TIdBytes& ATargetInfo);
// The NTLMv2 response: HMAC-MD5 of the server challenge and the blob, then the blob.
TIdBytes NtlmV2Response(const TIdBytes& AV2Hash, const TIdBytes& AServerChallenge, const TIdBytes& ABlob);
// The LMv2 response: HMAC-MD5 of both challenges, then the client challenge (24 bytes).
TIdBytes LmV2Response(const TIdBytes& AV2Hash, const TIdBytes& AServerChallenge, const TIdBytes& AClientChallenge);

// The time stamp pair of the target information (MsvAvTimestamp); false when it has none.
bool NtlmTargetTimestamp(const TIdBytes& ATargetInfo, UInt64& VTimestamp);
// At the first backslash: the domain before it, the user after it; without one the domain is
// empty and the user is the whole name.
void SplitDomainUser(const std::string& AName, std::string& VDomain, std::string& VUser);

// ----- The scheme -----

// Steps: 0 nothing yet, 1 the type 1 message, 2 the type 3 message (repeated on later requests),
// 3 nothing; the step after that fails. The connection must stay open between the steps.
class TIdNTLMAuthentication : public TIdAuthentication {
 public:
  // Loads OpenSSL; raises EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library." when it
  // cannot, or when the library lacks the DES calls.
  TIdNTLMAuthentication();
  VRN_CLASSNAME(TIdNTLMAuthentication)
  static std::string StaticClassName() { return "TIdNTLMAuthentication"; }

  // Step 2 without an NTLM challenge resets the scheme and raises EAbort; an invalid type 2
  // message raises EIdNTLMError.
  std::string Authentication() override;
  bool KeepAlive() override { return true; }
  Integer Steps() override { return 3; }
  // A new value is stored and split into Domain and User (SplitDomainUser).
  void SetUsername(const std::string& AValue) override;

  const std::string& Domain() const { return FDomain; }
  const std::string& User() const { return FUser; }
  // The workstation the last type 1 message named.
  const std::string& Host() const { return FHost; }
  // False sends the LM and NTLMv1 responses instead of NTLMv2 and LMv2.
  bool UseNTLMv2 = true;

 protected:
  TIdAuthWhatsNext AdvanceStep() override;

 private:
  std::string FNTLMInfo;
  std::string FHost;
  std::string FDomain;
  std::string FUser;
};

// Gives the SSPI layer's NTLM package these messages. Idempotent.
void InstallNTLMSecurityPackage();

}  // namespace vrn
