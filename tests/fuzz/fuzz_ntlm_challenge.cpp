// Arbitrary bytes as an NTLM challenge (type 2) message: its reader, the time stamp search in its
// target information, the NTLMv2 answer built from what it accepted, and the SSPI library's
// client context, which takes the same bytes from a server. None may crash or read out of
// bounds; a refusal is EIdNTLMError, or SEC_E_INVALID_TOKEN from the library.
#include <cstddef>
#include <cstdint>

#include "http/auth_ntlm.h"
#include "http/auth_sspi.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TIdBytes message(data, data + size);
  try {
    const TIdNTLMChallenge challenge = DecodeNtlmType2(message);
    UInt64 stamp = 0;
    (void)NtlmTargetTimestamp(challenge.TargetInfo, stamp);
    (void)NtlmAuthenticateBytes(challenge, "DOMAIN", "HOST", "user", "password", true);
  } catch (const EIdNTLMError&) {
    // not a challenge message
  }

  static TSSPINTLMPackage* package = new TSSPINTLMPackage;
  TSSPIWinNTCredentials credentials(package);
  credentials.Acquire(scuOutBound, "DOMAIN", "user", "password");
  TSSPIClientConnectionContext context(&credentials);
  TIdBytes token;
  context.GenerateInitialChallenge("", token);
  try {
    context.UpdateAndGenerateReply(message, token);
  } catch (const ESSPIException&) {
    // refused by the library
  }
  return 0;
}
