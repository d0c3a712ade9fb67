// The transport's tests are those of a program without the TLS room: its digests come from the
// built-in code or from a fake provider, and nothing loads OpenSSL. Some linkers take the TLS
// room's binding into this program anyway (its unit installs the loader and the provider when
// the program starts), so the tests begin from the defaults whatever was linked in.
#include <gtest/gtest.h>

#include "transport/core/tls_provider_hooks.h"

namespace {

class TWithoutTLSRoom : public testing::Environment {
 public:
  void SetUp() override {
    vrn::SetOpenSSLLoader(nullptr);
    vrn::SetDigestProvider(nullptr);
  }
};

[[maybe_unused]] testing::Environment* const gWithoutTLSRoom = testing::AddGlobalTestEnvironment(new TWithoutTLSRoom);

}  // namespace
