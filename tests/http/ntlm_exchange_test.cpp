// NTLM handshakes over HTTP against a test server that challenges each connection afresh: our
// client with the scheme the registry picks (the SSPI one, over our own NTLM package) and with
// our NTLM scheme set by the application (NTLMv2, or LM and NTLMv1), a wrong password, and
// curl's NTLM against the same server check, which holds our responses to another
// implementation's.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/peer_process.h"
#include "http/auth_ntlm.h"
#include "http/auth_sspi.h"
#include "http/http_client.h"
#include "ntlm_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

class NtlmExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ntlm.Passwords = {{"alice", "Secret1"}};
    Ntlm.Server->OnConnect = [this](TIdContext*) { ++Connects; };
    Ntlm.Start();
    Http = MakeOwned<TIdHTTP>(nullptr);
    Http->SetReadTimeout(10000);
    Http->HTTPOptions.Include(hoInProcessAuth);
  }
  std::string Url(const std::string& APath = "/x") { return Ntlm.Url(APath); }

  TNtlmServer Ntlm;
  TOwned<TIdHTTP> Http;
  std::atomic<int> Connects{0};
};

}  // namespace

TEST_F(NtlmExchangeTest, TheRegisteredSchemeAuthenticatesTheConnection) {
  Http->Request()->Username = "TEST\\alice";
  Http->Request()->Password = "Secret1";
  EXPECT_EQ(Http->Get(Url()), "hello TEST\\alice");
  // "Negotiate" came first in the challenge, and the SSPI scheme answered it with NTLM.
  ASSERT_NE(Http->Request()->Authentication(), nullptr);
  EXPECT_EQ(Http->Request()->Authentication()->ClassName(), "TIdSSPINTLMAuthentication");
  EXPECT_EQ(Ntlm.Challenges.load(), 1);
  EXPECT_EQ(Ntlm.Accepted.load(), 1);
  EXPECT_EQ(Ntlm.Requests.load(), 3);
  // The connection stayed open through the rounds and is authenticated for what follows.
  EXPECT_EQ(Http->Get(Url("/y")), "hello TEST\\alice");
  EXPECT_EQ(Connects.load(), 1);
}

TEST_F(NtlmExchangeTest, OurNTLMSchemeAuthenticatesWithEitherResponse) {
  for (bool v2 : {true, false}) {
    SCOPED_TRACE(v2 ? "NTLMv2" : "NTLMv1");
    Http->Disconnect();
    auto* ntlm = Make<TIdNTLMAuthentication>();
    ntlm->UseNTLMv2 = v2;
    Http->Request()->SetAuthentication(ntlm);
    Http->Request()->Username = "alice";
    Http->Request()->Password = "Secret1";
    EXPECT_EQ(Http->Get(Url()), "hello \\alice");
    // Later requests repeat the answer on the same connection.
    EXPECT_EQ(Http->Get(Url()), "hello \\alice");
  }
  EXPECT_EQ(Ntlm.Refused.load(), 0);
}

// The connection the exchange authenticated goes; the next one authenticates afresh, with either
// scheme, and the request that meets the new challenge succeeds.
TEST_F(NtlmExchangeTest, ANewConnectionAuthenticatesAgain) {
  struct Case {
    const char* Name;
    bool Ours;
  } cases[] = {{"SSPI scheme", false}, {"our NTLM scheme", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Http->Disconnect();
    Http->Request()->SetAuthentication(c.Ours ? Make<TIdNTLMAuthentication>() : nullptr);
    Http->Request()->Username = "TEST\\alice";
    Http->Request()->Password = "Secret1";
    const int challenges = Ntlm.Challenges.load();
    EXPECT_EQ(Http->Get(Url()), "hello TEST\\alice");
    EXPECT_EQ(Http->Get(Url()), "hello TEST\\alice");
    Http->Disconnect();
    EXPECT_EQ(Http->Get(Url()), "hello TEST\\alice");
    EXPECT_EQ(Ntlm.Challenges.load(), challenges + 2);
  }
  EXPECT_EQ(Ntlm.Refused.load(), 0);
}

TEST_F(NtlmExchangeTest, AWrongPasswordEndsInUnauthorized) {
  Http->Request()->Username = "TEST\\alice";
  Http->Request()->Password = "wrong";
  try {
    Http->Get(Url());
    FAIL();
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 401);
  }
  EXPECT_GE(Ntlm.Refused.load(), 1);
  EXPECT_EQ(Ntlm.Accepted.load(), 0);
}

TEST_F(NtlmExchangeTest, CurlsNTLMPassesTheSameCheck) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  struct Case {
    const char* Credentials;
    const char* Expected;
  } cases[] = {{"TEST\\alice:Secret1", "hello TEST\\alice 200"}, {"TEST\\alice:wrong", "who are you? 401"}};
  for (const Case& c : cases) {
    TPeerProcess curl({"/usr/bin/curl", "-sS", "--max-time", "30", "--ntlm", "-u", c.Credentials, "-w",
                       " %{http_code}", Url()});
    curl.CloseInput();
    EXPECT_EQ(curl.Wait(60000), 0);
    std::string out = curl.AllOutput(2000);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, c.Expected) << c.Credentials;
  }
  EXPECT_EQ(Ntlm.Accepted.load(), 1);
}
