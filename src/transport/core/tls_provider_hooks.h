// What the transport's digests, HMAC and helpers need of the TLS layer, without depending on it:
// the process-wide digest provider table, the OpenSSL load hook and the library folder.
// Every entry starts as "not available"; the OpenSSL binding installs its own table and load
// hook when the program starts. The table is a process-wide, read-mostly object owned by
// whoever installed it (it must outlive every use).
#pragma once

#include <cstdint>
#include <string>

#include "rtl/types.h"
#include "transport/core/exceptions.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// The OpenSSL error roots the provider entries raise; the TLS layer adds the rest of the tree.
// ---------------------------------------------------------------------------------------------

VRN_EXCEPTION(EIdOpenSSLError, EIdException)

// A failed crypto library call; ErrorCode is the library's queued error code (0 when none).
class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
 public:
  using EIdOpenSSLError::EIdOpenSSLError;
  EIdOpenSSLAPICryptoError(std::string msg, uint32_t code)
      : EIdOpenSSLError(std::move(msg)), ErrorCode(code) {}
  std::string ClassName() const override { return "EIdOpenSSLAPICryptoError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  uint32_t ErrorCode = 0;
};

VRN_EXCEPTION(EIdDigestError, EIdOpenSSLAPICryptoError)
VRN_EXCEPTION(EIdDigestInitEx, EIdDigestError)
VRN_EXCEPTION(EIdDigestFinalEx, EIdDigestError)

inline constexpr const char* RSOSSLEVPDigestInitExError = "EVP_DigestInit_ex error";
inline constexpr const char* RSOSSLEVPDigestUpdateError = "EVP_DigestUpdate error";
inline constexpr const char* RSOSSLEVPDigestFinalExError = "EVP_DigestFinal_ex error";

// ---------------------------------------------------------------------------------------------
// The digest provider table
// ---------------------------------------------------------------------------------------------

// The digests a provider may offer. HMAC is offered for MD5 and the SHA family only.
enum TIdDigestAlgorithm : uint8_t {
  idaMD2, idaMD4, idaMD5, idaSHA1, idaSHA224, idaSHA256, idaSHA384, idaSHA512
};

// An opaque library context; whoever gets one from a New entry passes it to the matching
// Final entry exactly once, which releases it.
using TIdDigestContext = void*;

struct TIdDigestProvider {
  bool (*HashingAvailable)();
  bool (*DigestAvailable)(TIdDigestAlgorithm AAlgorithm);
  TIdDigestContext (*NewDigest)(TIdDigestAlgorithm AAlgorithm);
  void (*UpdateDigest)(TIdDigestContext AContext, const TBytes& ABytes);
  TBytes (*FinalDigest)(TIdDigestContext AContext);
  bool (*HMACAvailable)();
  bool (*HMACDigestAvailable)(TIdDigestAlgorithm AAlgorithm);
  TIdDigestContext (*NewHMAC)(TIdDigestAlgorithm AAlgorithm, const TBytes& AKey);
  void (*UpdateHMAC)(TIdDigestContext AContext, const TBytes& ABytes);
  TBytes (*FinalHMAC)(TIdDigestContext AContext);
};

// The "not available" table the process starts with: no entry raises, New gives no context,
// Update ignores its bytes and Final returns an empty array.
const TIdDigestProvider& DefaultDigestProvider();
// Installs AProvider (nullptr: the default table). AProvider must stay valid until replaced.
void SetDigestProvider(const TIdDigestProvider* AProvider);
const TIdDigestProvider& CurrentDigestProvider();

// The entries through which the digest and HMAC classes reach the library.
bool ProviderHashingAvailable();
bool ProviderDigestAvailable(TIdDigestAlgorithm AAlgorithm);
// Raises EIdDigestInitEx when the library refuses to initialise the digest.
TIdDigestContext ProviderNewDigest(TIdDigestAlgorithm AAlgorithm);
// Raises EIdDigestInitEx "EVP_DigestUpdate error" when the library reports a failure.
void ProviderUpdateDigest(TIdDigestContext AContext, const TBytes& ABytes);
// Releases the context; raises EIdDigestFinalEx when the library reports a failure.
TBytes ProviderFinalDigest(TIdDigestContext AContext);
bool ProviderHMACAvailable();
bool ProviderHMACDigestAvailable(TIdDigestAlgorithm AAlgorithm);
TIdDigestContext ProviderNewHMAC(TIdDigestAlgorithm AAlgorithm, const TBytes& AKey);
void ProviderUpdateHMAC(TIdDigestContext AContext, const TBytes& ABytes);
TBytes ProviderFinalHMAC(TIdDigestContext AContext);

// Runs AFeed (the updates of a new context), then AFinal turns the context into its value and
// releases it. When AFeed raises, the context is still released and AFeed's exception goes on.
template <class TFeed>
TBytes FeedAndFinal(TIdDigestContext AContext, TFeed&& AFeed, TBytes (*AFinal)(TIdDigestContext)) {
  try {
    AFeed();
  } catch (...) {
    try {
      AFinal(AContext);
    } catch (...) {
      // the first failure is the one reported
    }
    throw;
  }
  return AFinal(AContext);
}

// ---------------------------------------------------------------------------------------------
// Loading OpenSSL
// ---------------------------------------------------------------------------------------------

using TIdOpenSSLLoader = bool (*)();

// Loads and initialises OpenSSL once per process through the installed loader; true once it
// is loaded, false when it cannot be (never raises). Without a loader it is always false.
bool EnsureOpenSSLLoaded();
// Installed by the OpenSSL binding (nullptr removes it).
void SetOpenSSLLoader(TIdOpenSSLLoader ALoader);

// Stores the folder the OpenSSL libraries are loaded from: aPath with a trailing delimiter, or
// empty for the system's default search. Libraries already loaded stay loaded.
void SetOpenSSLLibraryFolder(const std::string& aPath);
std::string GetOpenSSLLibraryFolder();

}  // namespace vrn
