// The SSPI scheme and its object layer over our SSPI library: availability and what a missing
// library or function does to the registry, the status texts, packages, credentials and
// contexts with their refusals, and the scheme's steps.
#include <gtest/gtest.h>

#include "http/auth_ntlm.h"
#include "http/auth_sspi.h"
#include "ntlm_fixture.h"
#include "transport/text/coder_mime.h"
#include "transport/core/protocol_utils.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Makes a library or one of its exports look absent for one test.
struct THidden {
  // Without an export name the whole library is hidden, with one just that function. The hiding
  // acts outside this object, so it must be in place before the code under test first loads the
  // library.
  THidden(const char* ALibrary, const char* AExport = nullptr) : Library(ALibrary), Export(AExport) {
    if (Export) SetLayerExportHidden(Library, Export, true);
    else SetLayerLibraryHidden(Library, true);
  }
  // Shows again what the constructor hid, also when an assertion leaves the test early. The
  // pointers are kept as given, so the strings must live as long as the object; the callers pass
  // literals.
  ~THidden() {
    if (Export) SetLayerExportHidden(Library, Export, false);
    else SetLayerLibraryHidden(Library, false);
  }
  const char* Library;
  const char* Export;
};

// Catches ESSPIException and what derives from it, so an unrelated exception still fails the test.
// The marker text differs from the expected messages, so a call that raises nothing fails the
// comparison instead of passing.
template <class TFn>
std::string RaisedText(TFn AFn) {
  try {
    AFn();
  } catch (const ESSPIException& e) {
    return e.Message();
  }
  return "<nothing raised>";
}

const TIdBytes kChallenge = Hex("0123456789abcdef");

}  // namespace

TEST(SSPIInterfaceTest, AvailableWithEveryFunctionAndTheEncryptionPairFromTheExports) {
  TSSPIInterface sspi;
  ASSERT_TRUE(sspi.IsAvailable());
  const SecurityFunctionTableW table = sspi.FunctionTable();
  EXPECT_NE(table.EncryptMessage, nullptr);
  EXPECT_NE(table.DecryptMessage, nullptr);
  EXPECT_EQ(table.CompleteAuthToken, nullptr);
  // The global registry took both names for the SSPI scheme, "NTLM" in its place.
  EXPECT_EQ(FindAuthSchemeClass("NTLM"), AuthenticationClassOf<TIdSSPINTLMAuthentication>());
  EXPECT_EQ(FindAuthSchemeClass("negotiate"), AuthenticationClassOf<TIdSSPINTLMAuthentication>());
}

TEST(SSPIInterfaceTest, WithoutTheLibraryOrOneFunctionNothingIsRegistered) {
  struct Case {
    const char* Name;
    const char* Export;
  } cases[] = {
      {"no library", nullptr}, {"no MakeSignature", "MakeSignature"}, {"no FreeContextBuffer", "FreeContextBuffer"}};
  for (const Case& c : cases) {
    THidden hidden("security.dll", c.Export);
    TSSPIInterface sspi;
    EXPECT_FALSE(sspi.IsAvailable()) << c.Name;
    EXPECT_EQ(RaisedText([&] { sspi.EnsureAvailable(); }), "SSPI interface has failed to initialise properly")
        << c.Name;
    std::vector<std::string> registered;
    // The registering function is passed in, so the names can be collected here and the global
    // registry keeps its entries. An unavailable interface must give false and offer no name.
    EXPECT_FALSE(RegisterSSPIAuthSchemes(sspi, [&](const std::string& AName, TIdAuthenticationClass) {
      registered.push_back(AName);
    })) << c.Name;
    EXPECT_TRUE(registered.empty()) << c.Name;
  }
  // The load is tried once: showing the library again changes nothing for that object.
  TSSPIInterface sspi;
  {
    // The interface already exists when the library is hidden and still reports it missing, so
    // loading happens at the first question and not in the constructor.
    THidden hidden("security.dll");
    EXPECT_FALSE(sspi.IsAvailable());
  }
  EXPECT_FALSE(sspi.IsAvailable());
}

// Failure codes have the top bit set and are negative as Integer: 0x80090308 reads as -2146893048,
// while 0x00090312 is the positive 590610 and loses its leading zeros in the hex. Status 0 gives
// the function name alone. A code without a sentence gives its symbolic name or, failing that,
// Unknown error.
TEST(SSPIErrorTest, StatusesReadAsTheirSentences) {
  struct Case {
    Integer Status;
    const char* Function;
    const char* Text;
  } cases[] = {
      {static_cast<Integer>(0x80090308), "InitializeSecurityContextW",
       "SSPI InitializeSecurityContextW returns error #-2146893048(0x80090308): The token supplied to the function is "
       "invalid"},
      {static_cast<Integer>(0x8009030C), "F",
       "SSPI F returns error #-2146893044(0x8009030C): The logon attempt failed"},
      {0x00090312, "F",
       "SSPI F returns error #590610(0x90312): The function completed successfully, but must be called again to "
       "complete the context"},
      {static_cast<Integer>(0x80090348), "F", "SSPI F returns error #-2146892984(0x80090348): SEC_E_NO_KERB_KEY"},
      {static_cast<Integer>(0x80090344), "F", "SSPI F returns error #-2146892988(0x80090344): Unknown error"},
      {0, "AcquireCredentialsHandleW", "AcquireCredentialsHandleW"},
  };
  for (const Case& c : cases) EXPECT_EQ(ESSPIException::CreateError(c.Status, c.Function).Message(), c.Text);
  EXPECT_EQ(ESSPIException::GetErrorMessageByNo(0), "Successfull API call");
  EXPECT_EQ(ESSPIException::GetErrorMessageByNo(0x80090305), ESSPIException::GetErrorMessageByNo(0x80090316));
  EXPECT_EQ(ESSPIException::GetErrorMessageByNo(0x80090311), "No authority could be contacted for authentication.");
  // Positive statuses pass RaiseIfError.
  EXPECT_NO_THROW(TSSPIInterface::RaiseIfError(0x00090312, "F"));
}

TEST(SSPIObjectsTest, PackagesAndCredentialsRefuseWhatTheyCannotDo) {
  TSSPINTLMPackage ntlm;
  EXPECT_EQ(ntlm.Name(), "NTLM");
  EXPECT_EQ(ntlm.MaxToken(), SSPINTLMMaxToken);
  // The constructor asks the system for the package's data, so an unknown package raises here and
  // no half-made object is left.
  EXPECT_EQ(RaisedText([] { TCustomSSPIPackage kerberos("Kerberos"); }),
            "SSPI QuerySecurityPackageInfoW returns error #-2146893051(0x80090305): The requested security package "
            "does not exist");

  TSSPIWinNTCredentials credentials(&ntlm);
  EXPECT_EQ(RaisedText([&] { credentials.Handle(); }), "No credential handle acquired");
  EXPECT_EQ(RaisedText([&] { credentials.Acquire(scuOutBound); }),
            "SSPI AcquireCredentialsHandleW returns error #-2146893042(0x8009030E): No credentials are available in "
            "the security package");
  credentials.Acquire(scuOutBound, "TEST", "alice", "Secret1");
  EXPECT_TRUE(credentials.Acquired());
  // A handle is acquired for one use, so a different use is refused while it is held; after
  // Release the change goes through.
  EXPECT_EQ(RaisedText([&] { credentials.SetUse(scuBoth); }),
            "Can not change credentials after handle aquired. Use Release first");
  credentials.SetUse(scuOutBound);  // no change, no complaint
  credentials.Release();
  credentials.SetUse(scuInBound);
  EXPECT_EQ(credentials.Use(), scuInBound);
}

TEST(SSPIObjectsTest, AClientContextMakesTheNTLMMessages) {
  TSSPINTLMPackage ntlm;
  TSSPIWinNTCredentials credentials(&ntlm);
  TSSPIClientConnectionContext context(&credentials);
  TIdBytes token;
  // Both calls lack a handle but are refused with different texts: the round has a check of its
  // own, while the state question gives the same message as asking the credentials for their
  // handle.
  EXPECT_EQ(RaisedText([&] { context.UpdateAndGenerateReply({}, token); }), "Do AcquireCredentialsHandle first");
  EXPECT_EQ(RaisedText([&] { context.Authenticated(); }), "No credential handle acquired");

  credentials.Acquire(scuOutBound, "test", "alice", "Secret1");
  ASSERT_TRUE(context.GenerateInitialChallenge("", token));
  EXPECT_EQ(token, NtlmType1Bytes("test", LocalComputerName()));
  EXPECT_FALSE(context.Authenticated());  // more rounds to come
  // A token that is no challenge message is refused by the system.
  TIdBytes reply;
  EXPECT_EQ(RaisedText([&] { context.UpdateAndGenerateReply(Hex("00010203"), reply); }),
            "SSPI InitializeSecurityContextW returns error #-2146893048(0x80090308): The token supplied to the "
            "function is invalid");

  // A new initial challenge starts the exchange over on the same context, after the round that
  // failed. The challenge message then carries target info of four zero bytes, a list with just
  // its end mark.
  ASSERT_TRUE(context.GenerateInitialChallenge("", token));
  ASSERT_TRUE(context.UpdateAndGenerateReply(NtlmType2Bytes(kChallenge, Hex("00000000")), reply));
  EXPECT_TRUE(context.Authenticated());
  const TNtlmType3 t = ParseNtlmType3(reply);
  EXPECT_EQ(t.User, "alice");
  EXPECT_EQ(t.Domain, "TEST");
  EXPECT_TRUE(VerifyNtlmType3(t, "Secret1", kChallenge));
  // The context is complete: a further round is out of sequence.
  EXPECT_NE(RaisedText([&] { context.UpdateAndGenerateReply(NtlmType2Bytes(kChallenge, {}), reply); })
                .find("0x80090310"),
            std::string::npos);
}

TEST(SSPISchemeTest, DomainComesFromTheUserNameOrIsThisComputer) {
  // Username returns the part after the backslash, while the scheme in auth_ntlm.h returns the
  // full text; a name without a domain leaves this computer's name in place.
  auto a = MakeOwned<TIdSSPINTLMAuthentication>();
  EXPECT_EQ(a->Domain(), LocalComputerName());
  a->SetUsername("alice");
  EXPECT_EQ(a->Username(), "alice");
  EXPECT_EQ(a->Domain(), LocalComputerName());
  a->SetUsername("TEST\\bob");
  EXPECT_EQ(a->Username(), "bob");
  EXPECT_EQ(a->Domain(), "TEST");
}

TEST(SSPISchemeTest, StepsAnswerTheNTLMChallengeEvenForNegotiate) {
  auto a = MakeOwned<TIdSSPINTLMAuthentication>();
  a->SetUsername("TEST\\alice");
  a->SetPassword("Secret1");
  // The answer depends on the state: it is false before the exchange and turns true with the first
  // Next.
  EXPECT_FALSE(a->KeepAlive());
  a->AuthParams()->Add("Negotiate");
  a->AuthParams()->Add("NTLM");
  EXPECT_EQ(a->Next(), wnDoRequest);
  EXPECT_TRUE(a->KeepAlive());
  const std::string first = a->Authentication();
  // Negotiate stands first in the list, but the scheme looks for the NTLM entry and answers under
  // that name.
  EXPECT_EQ(first, "NTLM " + EncodeNtlmType1("TEST", LocalComputerName()));

  a->AuthParams()->Clear();
  a->AuthParams()->Add("Negotiate");
  a->AuthParams()->Add("NTLM " + TIdEncoderMIME::EncodeBytes(NtlmType2Bytes(kChallenge, Hex("00000000"))));
  EXPECT_EQ(a->Next(), wnDoRequest);
  const std::string third = a->Authentication();
  ASSERT_EQ(third.substr(0, 5), "NTLM ");
  EXPECT_TRUE(VerifyNtlmType3(ParseNtlmType3(TIdDecoderMIME::DecodeBytes(third.substr(5))), "Secret1", kChallenge));
  // Here Authentication moves the step itself: 3 after the type 3 message, 4 after the empty
  // answer that follows. At 4 a further challenge counts as a refusal.
  EXPECT_EQ(a->CurrentStep(), 3);
  EXPECT_EQ(a->Authentication(), "");
  EXPECT_EQ(a->CurrentStep(), 4);
  // Another challenge now: the exchange failed, and the credentials go.
  EXPECT_EQ(a->Next(), wnFail);
  EXPECT_EQ(a->CurrentStep(), 0);
  EXPECT_EQ(a->Username(), "");
  EXPECT_EQ(a->Password(), "");
  EXPECT_EQ(a->Domain(), LocalComputerName());
}

TEST(SSPISchemeTest, WithoutAUserTheLoggedOnUserIsAskedFor) {
  auto a = MakeOwned<TIdSSPINTLMAuthentication>();
  a->AuthParams()->Add("NTLM");
  EXPECT_EQ(a->Next(), wnDoRequest);  // the program is not asked first
  // There is no logged-on user to speak for.
  EXPECT_EQ(RaisedText([&] { a->Authentication(); }),
            "SSPI AcquireCredentialsHandleW returns error #-2146893042(0x8009030E): No credentials are available in "
            "the security package");
  // An emptied domain means the logged-on user's credentials, user name or not.
  auto b = MakeOwned<TIdSSPINTLMAuthentication>();
  b->SetUsername("alice");
  b->SetDomain("");
  b->Next();
  EXPECT_NE(RaisedText([&] { b->Authentication(); }).find("0x8009030E"), std::string::npos);
}

TEST(SSPISchemeTest, AfterAFailedRoundWithoutAUserTheProgramIsAsked) {
  auto a = MakeOwned<TIdSSPINTLMAuthentication>();
  a->SetUsername("TEST\alice");
  a->AuthParams()->Add("NTLM");
  a->Next();
  a->Authentication();
  a->AuthParams()->Clear();
  a->AuthParams()->Add("NTLM " + TIdEncoderMIME::EncodeBytes(NtlmType2Bytes(kChallenge, {})));
  a->Next();
  a->Authentication();
  a->Authentication();
  ASSERT_EQ(a->CurrentStep(), 4);
  // With a user set, a challenge at step 4 would give wnFail; without one the program is asked for
  // credentials instead. Either way the step goes back to 0.
  a->SetUsername("");
  EXPECT_EQ(a->Next(), wnAskTheProgram);
  EXPECT_EQ(a->CurrentStep(), 0);
}

TEST(SSPISchemeTest, AMissingChallengeAbortsSilently) {
  auto a = MakeOwned<TIdSSPINTLMAuthentication>();
  a->SetUsername("TEST\\alice");
  a->AuthParams()->Add("Negotiate");
  a->Next();
  // The first answer goes through although just Negotiate was offered, as it needs nothing from
  // the server. The second step needs an NTLM challenge, finds none and aborts, with the step back
  // at 0.
  a->Authentication();
  a->Next();
  EXPECT_THROW(a->Authentication(), EAbort);
  EXPECT_EQ(a->CurrentStep(), 0);
}
