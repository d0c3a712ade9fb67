// The OpenSSL binding: both interface options load the installed OpenSSL 3 and keep the one
// in force at the first load; error codes unpack with the loaded library's layout; and with the
// library folder pointed at a folder without the libraries every TLS user fails plainly, the
// failure list naming the file that was missing.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/peer_process.h"
#include "engine/pack_helpers.h"
#include "rtl/system.h"
#include "tls/openssl_api.h"
#include "tls_fixtures.h"
#include "transport/crypto/hash.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Where the system's loader finds aName.
std::string SystemLibraryPath(const char* aName) {
  void* handle = dlopen(aName, RTLD_NOW | RTLD_LOCAL);
  link_map* map = nullptr;
  std::string path = handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "";
  if (handle) dlclose(handle);
  return path;
}

std::vector<std::string> FailedLoads() {
  std::vector<std::string> lines;
  for (int i = 0; i < OpenSSLFailedLoads().Count(); ++i) lines.push_back(OpenSSLFailedLoads().Strings(i));
  return lines;
}

TEST(OpenSSLBinding, BothInterfacesLoadOpenSSL3AndKeepTheFirst) {
  for (TwsOpenSSLAPI api : {oslAPI_1_0, oslAPI_1_1}) {
    SCOPED_TRACE(api);
    ReleaseOpenSSL();
    SetOpenSSLAPIVersion(api);
    ASSERT_TRUE(LoadOpenSSL()) << OpenSSLFailedLoads().Text();
    EXPECT_TRUE(FailedLoads().empty());
    EXPECT_GE(OpenSSLRuntimeVersion(), 0x30000000u);
    // A later writer changes nothing until the process loads again.
    SetOpenSSLAPIVersion(api == oslAPI_1_0 ? oslAPI_1_1 : oslAPI_1_0);
    EXPECT_EQ(OpenSSLAPIVersion(), api);
    EXPECT_EQ(IsTLSv1_3Available(), api == oslAPI_1_1);
    EXPECT_EQ(IsOpenSSLDigestAvailable(), api == oslAPI_1_0);
    EXPECT_FALSE(IsSSLv2Available());
    EXPECT_FALSE(IsSSLv3Available());
    EXPECT_TRUE(IsTLSv1_2Available());
    // A context of either interface can be made.
    TIdSSLContext context;
    context.Mode = sslmClient;
    context.Method = sslvTLSv1_2;
    EXPECT_NO_THROW(context.PrepareContext(sslCtxClient));
  }
  ReleaseOpenSSL();
  SetOpenSSLAPIVersion(oslAPI_1_0);
}

TEST(OpenSSLBinding, ErrorCodesUnpackWithTheLoadedLibrarysLayout) {
  ASSERT_TRUE(LoadOpenSSL());
  // PEM "no start line" as OpenSSL 3 packs it: library 9, reason 108 (the 1.x layout would
  // read library 4 and take the normal end of a PEM file for a failure).
  EXPECT_EQ(ERR_GET_LIB(0x0480006Cul), 9);
  EXPECT_EQ(ERR_GET_REASON(0x0480006Cul), 108);
  EXPECT_EQ(ERR_GET_LIB(0x80000002ul), ossl::ERR_LIB_SYS);
  EXPECT_EQ(ERR_GET_REASON(0x80000002ul), 2);
}

TEST(OpenSSLBinding, WithoutTheLibrariesEveryTLSUserFailsPlainly) {
  ReleaseOpenSSL();
  const std::string empty = NewTempFolder();
  SetOpenSSLLibraryFolder(empty);
  EXPECT_FALSE(EnsureOpenSSLLoaded());
  EXPECT_EQ(FailedLoads(), std::vector<std::string>{"Failed to load " + empty + "libcrypto.so.3."});

  // The context, a client handler asked for TLS, and a server handler.
  ExpectRaisesStartingWith([] { TIdSSLContext context; }, "Could not load SSL library.");
  {
    TIdStack::IncUsage();
    TOwned<TIdTCPServer> plain(Make<TIdTCPServer>(nullptr));
    plain->OnExecute = [](TIdContext* c) { c->Connection()->IOHandler()->WriteLn(c->Connection()->IOHandler()->ReadLn()); };
    TIdSocketHandle* binding = plain->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    plain->SetActive(true);
    {
      TTLSClient client;
      ExpectRaisesStartingWith([&] { client.Connect(binding->Port()); }, "Could not load SSL library.");
    }
    {
      // A handler not asked for TLS works without the library.
      TTLSClient client;
      client.Handler->SetPassThrough(true);
      client.Connect(binding->Port());
      client.Client->IOHandler()->WriteLn("plain");
      EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "plain");
    }
    plain->SetActive(false);
    plain.reset();
    TIdStack::DecUsage();
  }
  TIdServerIOHandlerSSLOpenSSL serverHandler;
  ExpectRaisesStartingWith([&] { serverHandler.Init(); }, "Could not load SSL library.");

  // The library's digests are unavailable; the pack's SHA-256 still answers with our own code.
  EXPECT_FALSE(TIdHashSHA256::IsAvailable());
  EXPECT_EQ(BytesToHexStr(SHA256Digest(TIdBytes{'a', 'b', 'c'})),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

  // With the crypto library there and the TLS library missing, the first TLS file is named.
  const std::string cryptoOnly = NewTempFolder();
  const std::string crypto = SystemLibraryPath("libcrypto.so.3");
  ASSERT_EQ(symlink(crypto.c_str(), (cryptoOnly + "libcrypto.so.3").c_str()), 0);
  SetOpenSSLLibraryFolder(cryptoOnly);
  EXPECT_FALSE(EnsureOpenSSLLoaded());
  EXPECT_EQ(FailedLoads(), std::vector<std::string>{"Failed to load " + cryptoOnly + "libssl.so.3."});

  SetOpenSSLLibraryFolder("");
  ReleaseOpenSSL();
  EXPECT_TRUE(EnsureOpenSSLLoaded());
}

// The switch of the process that plays the thread ending during exit, below.
constexpr const char* kExitChildSwitch = "thread-ending-at-exit";

std::atomic<bool> gExitReached{false};
std::thread* gLateThread = nullptr;

// A thread that used the library (its random generator and error queue, which the library keeps
// per thread) is still ending while the process exits, as a connection thread that frees itself
// can be. The library's state must outlive it, so that the thread's own state is freed as it
// ends: nothing is lost and nothing is freed under it. A child process plays it; under the
// sanitizers a leak at exit fails the child.
TEST(OpenSSLBinding, AThreadEndingDuringExitLosesNothing) {
  if (FindCmdLineSwitch(kExitChildSwitch)) {
    // Registered before the library is loaded, so it runs after any exit handler the library
    // registers: the thread ends after such a clean-up would have run.
    std::atexit([] {
      gExitReached = true;
      gExitReached.notify_all();
      gLateThread->join();
    });
    ASSERT_TRUE(LoadOpenSSL()) << OpenSSLFailedLoads().Text();
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(crypto, nullptr);
    using TRandBytes = int (*)(unsigned char*, int);
    auto randBytes = reinterpret_cast<TRandBytes>(dlsym(crypto, "RAND_bytes"));
    ASSERT_NE(randBytes, nullptr);
    std::atomic<bool> used{false};
    gLateThread = new std::thread([&] {
      unsigned char bytes[16];
      randBytes(bytes, sizeof bytes);
      ossl::ERR_clear_error();
      used = true;
      gExitReached.wait(false);
    });
    ASSERT_TRUE(WaitUntil([&] { return used.load(); }));
    return;
  }
  TPeerProcess child({"/proc/self/exe", "--gtest_filter=OpenSSLBinding.AThreadEndingDuringExitLosesNothing",
                      std::string("-") + kExitChildSwitch});
  while (child.ReadLine(60000)) {
  }
  EXPECT_EQ(child.Wait(60000), 0) << child.Output();
  EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
}

}  // namespace
