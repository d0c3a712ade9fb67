// https for the server.sys server's tests: a certificate for 127.0.0.1 (and localhost) in the
// store, and the bindings' file in a folder of the test's own; set SSL and SSLOptions()->Hash =
// Thumbprint on the server.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "tls/schannel_fixtures.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {

struct THttpsSetup {
  THttpsSetup()
      : Thumbprint(Store.Add("MY", {TTestCertificates::Get().Leaf, TTestCertificates::Get().LeafKey})),
        Config(NewTempFolder()) {
    setenv("VRN_HTTPAPI_CONFIG_DIR", Config.c_str(), 1);
  }
  ~THttpsSetup() { unsetenv("VRN_HTTPAPI_CONFIG_DIR"); }
  THttpsSetup(const THttpsSetup&) = delete;
  THttpsSetup& operator=(const THttpsSetup&) = delete;
  std::string Curl(std::vector<std::string> aArgs) const {
    aArgs.insert(aArgs.begin(), {"--cacert", TTestCertificates::Get().CA});
    return vrn::test::Curl(aArgs);
  }
  TStoreRoot Store;
  std::string Thumbprint;
  std::string Config;
};

}  // namespace vrn::test
