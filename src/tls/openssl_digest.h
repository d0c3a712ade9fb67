// The OpenSSL implementations of the digest provider table (transport/core/tls_provider_hooks.h),
// installed when the binding unit starts, and the FIPS mode checks. Each entry reports a digest
// available only while the library is loaded, the entry points it needs are bound and the
// library can actually initialise that digest (OpenSSL 3 refuses MD4 without its legacy
// provider), so the transport's own code serves whatever the library does not.
#pragma once

#include "transport/core/exceptions.h"
#include "transport/core/tls_provider_hooks.h"

namespace vrn {

VRN_EXCEPTION(EIdFIPSAlgorithmNotAllowed, EIdException)

constexpr const char* RSFIPSAlgorithmNotAllowed = "Algorithm %s not permitted in FIPS mode";

const TIdDigestProvider& OpenSSLDigestProvider();

// The library's FIPS mode: from OpenSSL 3 on, whether FIPS is its default context's default
// property (which holds even where no FIPS provider is installed: then nothing can be fetched);
// before, its FIPS switch. False when the library has neither (or is not loaded).
bool GetFIPSMode();
// Sets the same; false when the library refuses or has no such switch.
bool SetFIPSMode(bool AMode);
// Raise EIdFIPSAlgorithmNotAllowed naming the algorithm in FIPS mode.
void CheckFIPSAllowsMD4();
void CheckFIPSAllowsMD5();

}  // namespace vrn
