/*
 * Turns an NTLM login for the HTTP client into calls on the security library's function table. A
 * scheme object steps through Authentication, which goes through the client object to the
 * connection context and ends in one InitializeSecurityContextW call per round. Credentials must
 * be acquired before a round can run, and the context handle from the first round is what links
 * the second round to it. AdvanceStep and Authentication share FCurrentStep, and both move it.
 * Negative statuses become ESSPIException, while positive ones steer the exchange.
 */
#include "http/auth_sspi.h"

#include <algorithm>

#include "http/auth_ntlm.h"
#include "transport/core/global.h"
#include "transport/core/protocol_utils.h"
#include "transport/core/text_encoding.h"
#include "transport/text/coder_mime.h"

namespace vrn {

namespace {

// Builds each UTF-16 unit from two little-endian bytes, low byte first, so the result does not
// depend on the byte order of the machine. The bytes 0x41 0x00 become 0x0041. A character outside
// the basic plane takes two units, so size() counts units and not characters.
std::u16string Wide(const std::string& AText) {
  const TIdBytes bytes = TextToBytes(AText, SharedUTF16LEEncoding());
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

// The reverse of Wide for a zero-terminated library string. Each unit is split low byte first to
// match the UTF-16LE decoder: 0x00E9 is pushed as 0xE9, 0x00. A null pointer gives an empty
// string.
std::string Narrow(const SEC_WCHAR* AText) {
  if (!AText) return {};
  TIdBytes bytes;
  for (; *AText; ++AText) {
    bytes.push_back(static_cast<uint8_t>(*AText));
    bytes.push_back(static_cast<uint8_t>(*AText >> 8));
  }
  return BytesToText(bytes, SharedUTF16LEEncoding());
}

// Code is unsigned because the failure codes have the top bit set, while the status travels
// through the rest of the code as a signed Integer. Callers cast before the lookup.
struct TStatusText {
  Cardinal Code;
  const char* Text;
};

// One sentence per status code the security packages report.
const TStatusText kStatusTexts[] = {
    {0x00000000, "Successfull API call"},
    {0x00090312, "The function completed successfully, but must be called again to complete the context"},
    {0x00090313, "The function completed successfully, but CompleteToken must be called"},
    {0x00090314,
     "The function completed successfully, but both CompleteToken and this function must be called to complete the "
     "context"},
    {0x00090315,
     "The logon was completed, but no network authority was available. The logon was made using locally known "
     "information"},
    {0x00090320, "The context has expired and can no longer be used"},
    {0x00090321, "The context data must be renegotiated with the peer"},
    {0x00090323, "There is no LSA mode context associated with this context"},
    {0x0009035C, "A signature operation must be performed before the user can authenticate"},
    {0x00090360, "The recipient rejected the renegotiation request"},
    {0x80090300, "Not enough memory is available to complete this request"},
    {0x80090301, "The handle specified is invalid"},
    {0x80090302, "The function requested is not supported"},
    {0x80090303, "The specified target is unknown or unreachable"},
    {0x80090304, "The Local Security Authority cannot be contacted"},
    {0x80090305, "The requested security package does not exist"},
    {0x80090306, "The caller is not the owner of the desired credentials"},
    {0x80090307, "The security package failed to initialize, and cannot be installed"},
    {0x80090308, "The token supplied to the function is invalid"},
    {0x80090309, "The security package is not able to marshall the logon buffer, so the logon attempt has failed"},
    {0x8009030A, "The per-message Quality of Protection is not supported by the security package"},
    {0x8009030B, "The security context does not allow impersonation of the client"},
    {0x8009030C, "The logon attempt failed"},
    {0x8009030D, "The credentials supplied to the package were not recognized"},
    {0x8009030E, "No credentials are available in the security package"},
    {0x8009030F, "The message or signature supplied for verification has been altered"},
    {0x80090310, "The message supplied for verification is out of sequence"},
    {0x80090311, "No authority could be contacted for authentication."},
    {0x80090316, "The requested security package does not exist"},
    {0x80090317, "The context has expired and can no longer be used"},
    {0x80090318, "The supplied message is incomplete. The signature was not verified"},
    {0x80090320, "The credentials supplied were not complete, and could not be verified"},
    {0x80090321, "The buffers supplied to a function was too small"},
    {0x80090322, "The target principal name is incorrect"},
    {0x80090324, "The clocks on the client and server machines are skewed"},
    {0x80090325, "The certificate chain was issued by an authority that is not trusted"},
    {0x80090326, "The message received was unexpected or badly formatted"},
    {0x80090327, "An unknown error occurred while processing the certificate"},
    {0x80090328, "The received certificate has expired"},
    {0x80090329, "The specified data could not be encrypted"},
    {0x80090330, "The specified data could not be decrypted"},
    {0x80090331, "The client and server cannot communicate, because they do not possess a common algorithm"},
    {0x80090332, "The security context could not be established due to a failure in the requested quality of service"},
    {0x80090333, "A security context was deleted before the context was completed. This is considered a logon failure"},
    {0x80090334, "The client is trying to negotiate a context and the server requires user-to-user but did not send "
                 "a ticket granting ticket reply"},
    {0x80090335, "Unable to accomplish the requested task because the local machine does not have any IP addresses"},
    {0x80090336, "The supplied credential handle does not match the credential associated with the security context"},
    {0x80090337, "The crypto system or checksum function is invalid because a required function is unavailable"},
    {0x80090338, "The number of maximum ticket referrals has been exceeded"},
    {0x80090339, "The local machine must be a Kerberos KDC (domain controller) and it is not"},
    {0x8009033A,
     "The other end of the security negotiation requires strong crypto but it is not supported on the local machine"},
    {0x8009033B, "The KDC reply contained more than one principal name"},
    {0x8009033C, "Expected to find PA data for a hint of what etype to use, but it was not found"},
    {0x8009033D,
     "The client certificate does not contain a valid UPN, or does not match the client name in the logon request"},
    {0x8009033E, "Smartcard logon is required and was not used"},
    {0x8009033F, "A system shutdown is in progress"},
    {0x80090340, "An invalid request was sent to the KDC"},
    {0x80090341, "The KDC was unable to generate a referral for the service requested"},
    {0x80090342, "The encryption type requested is not supported by the KDC"},
    {0x80090343, "An unsupported preauthentication mechanism was presented to the Kerberos package"},
    {0x80090345, "The requested operation cannot be completed. The computer must be trusted for delegation and the "
                 "current user account must be configured to allow delegation"},
    {0x80090346, "Client's supplied SSPI channel bindings were incorrect"},
    {0x80090347, "The received certificate was mapped to multiple accounts"},
    {0x80090348, "SEC_E_NO_KERB_KEY"},
    {0x80090349, "The certificate is not valid for the requested usage"},
    {0x80090350, "The system detected a possible attempt to compromise security. Please ensure that you can "
                 "contact the server that authenticated you"},
    {0x80090351, "The smartcard certificate used for authentication has been revoked"},
    {0x80090352,
     "An untrusted certificate authority was detected while processing the smartcard certificate used for "
     "authentication"},
    {0x80090353,
     "The revocation status of the smartcard certificate used for authentication could not be determined"},
    {0x80090354, "The smartcard certificate used for authentication was not trusted"},
    {0x80090355, "The smartcard certificate used for authentication has expired"},
    {0x80090356, "The Kerberos subsystem encountered an error. A service for user protocol request was made against "
                 "a domain controller which does not support service for user"},
    {0x80090357, "An attempt was made by this server to make a Kerberos constrained delegation request for a target "
                 "outside of the server's realm"},
    {0x80090358, "The revocation status of the domain controller certificate used for smartcard authentication could "
                 "not be determined"},
    {0x80090359, "An untrusted certificate authority was detected while processing the domain controller certificate "
                 "used for authentication"},
    {0x8009035A, "The domain controller certificate used for smartcard logon has expired"},
    {0x8009035B, "The domain controller certificate used for smartcard logon has been revoked"},
    {0x8009035D, "One or more of the parameters passed to the function was invalid"},
    {0x8009035E, "Client policy does not allow credential delegation to target server"},
    {0x8009035F, "Client policy does not allow credential delegation to target server with NTLM only authentication"},
    {0x80090361, "The requested security context does not exist"},
    {0x80090362, "The PKU2U protocol encountered an error while attempting to utilize the associated certificates"},
    {0x80090363, "The identity of the server computer could not be verified"},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------------------------

std::string ESSPIException::GetErrorMessageByNo(Cardinal AErrorNo) {
  // A linear scan that stops at the first match, so the order of the table matters only if a code
  // were listed twice.
  for (const TStatusText& t : kStatusTexts)
    if (t.Code == AErrorNo) return t.Text;
  return "Unknown error";
}

// Builds the exception without throwing it; the caller throws. The status goes into the text
// twice, as signed decimal and as hex, because the two look unrelated: -2146893042 is 0x8009030E,
// whose sentence is "No credentials are available in the security package".
ESSPIException ESSPIException::CreateError(Integer AErrorNo, const std::string& AFailedFuncName) {
  if (AErrorNo == 0) return ESSPIException(AFailedFuncName);
  // The cast turns the negative Integer back into the unsigned form the table is keyed by.
  return ESSPIException(Format(RSSSPIErrorFormat, {AFailedFuncName, AErrorNo, AErrorNo,
                                                   GetErrorMessageByNo(static_cast<Cardinal>(AErrorNo))}));
}

// ---------------------------------------------------------------------------------------------
// TSSPIInterface
// ---------------------------------------------------------------------------------------------

TSSPIInterface::~TSSPIInterface() {
  // The function pointers in fTable, and in copies handed out by FunctionTable, point into this
  // library and must not be called after this. The process-wide instance is never deleted, so this
  // does not run for it.
  if (fDLLHandle) FreeLayerLibrary(fDLLHandle);
}

// Does the loading on the first call and afterwards only returns the stored answer. That first
// call writes several members without a lock, so it must be finished before other threads share
// the object.
bool TSSPIInterface::IsAvailable() {
  if (fIsAvailable || !fLoadPending) return fIsAvailable;
  // Cleared before the attempt, so that each early return below leaves a lasting "not available"
  // and not a retry.
  fLoadPending = false;
  fPFunctionTable = nullptr;
  // Windows 9x kept the interface in secur32.dll; the NT family in security.dll.
  fDLLHandle = LoadLayerLibrary(WindowsPlatformId() == 1 ? "secur32.dll" : "security.dll");
  // fIsAvailable is still false here, so later calls give the same answer.
  if (!fDLLHandle) return false;
  auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetLayerProc(fDLLHandle, "InitSecurityInterfaceW"));
  SecurityFunctionTableW* table = init ? init() : nullptr;
  if (!table) return false;
  // Works on a private copy of the table, so that the entries filled in below are not written into
  // the library's own structure.
  fTable = *table;
  fPFunctionTable = &fTable;
  const SecurityFunctionTableW& t = fTable;
  // The result is true only if each of these entries is present. CompleteAuthToken is not among
  // them, which is why UpdateAndGenerateReply tests it before use.
  fIsAvailable = t.AcquireCredentialsHandleW && t.FreeCredentialsHandle && t.InitializeSecurityContextW &&
                 t.AcceptSecurityContext && t.DeleteSecurityContext && t.QueryContextAttributesW &&
                 t.ImpersonateSecurityContext && t.RevertSecurityContext && t.MakeSignature && t.VerifySignature &&
                 t.FreeContextBuffer && t.QuerySecurityPackageInfoW;
  // Some tables leave the two message functions empty although the library exports them by name.
  // They are looked up as a supplement and do not affect the result, so either may still be null
  // when IsAvailable returns true.
  if (!fTable.EncryptMessage)
    fTable.EncryptMessage = reinterpret_cast<ENCRYPT_MESSAGE_FN>(GetLayerProc(fDLLHandle, "EncryptMessage"));
  if (!fTable.DecryptMessage)
    fTable.DecryptMessage = reinterpret_cast<DECRYPT_MESSAGE_FN>(GetLayerProc(fDLLHandle, "DecryptMessage"));
  return fIsAvailable;
}

void TSSPIInterface::EnsureAvailable() {
  if (!IsAvailable()) throw ESSPIInterfaceInitFailed(RSSSPIInterfaceInitFailed);
}

SecurityFunctionTableW TSSPIInterface::FunctionTable() {
  // fPFunctionTable stays null when no table was obtained, so this check has to come before the
  // dereference.
  EnsureAvailable();
  return *fPFunctionTable;
}

void TSSPIInterface::RaiseIfError(Integer aStatus, const std::string& aFunctionName) {
  // Only the sign decides. 0x00090312, "must be called again", is 590610 and passes through for
  // the caller to handle, while 0x80090308 is -2146893048 as an Integer and raises.
  if (aStatus < 0) throw ESSPIException::CreateError(aStatus, aFunctionName);
}

// The static is initialised by a lambda, so the language lets one thread run it while others
// calling at the same time wait for it. The object is created with new and never deleted, so
// packages and credentials destroyed late in shutdown can still reach the table.
TSSPIInterface& SSPIInterface() {
  // Read by schemes until the process ends. The library's NTLM package is ours (auth_ntlm.h):
  // it is there whenever the instance is.
  static TSSPIInterface* instance = [] {
    // Done before the instance exists, so nobody can ask for a package through this function
    // before ours has been installed.
    InstallNTLMSecurityPackage();
    auto* sspi = new TSSPIInterface;
    // Loaded here, once, so every later caller only reads it.
    sspi->IsAvailable();
    return sspi;
  }();
  return *instance;
}

// ---------------------------------------------------------------------------------------------
// Packages
// ---------------------------------------------------------------------------------------------

const SecPkgInfoW* TSSPIPackage::PSecPkgInfo() const {
  // Guards both accessors below, which would otherwise read through a null pointer in a package
  // that never received its information.
  if (!fPSecPkgInfo) throw ESSPIException(RSSSPINoPkgInfoSpecified);
  return fPSecPkgInfo;
}

// UpdateAndGenerateReply sizes its output buffer with this value, the largest token the package
// declares.
Cardinal TSSPIPackage::MaxToken() const { return PSecPkgInfo()->cbMaxToken; }

std::string TSSPIPackage::Name() const { return Narrow(PSecPkgInfo()->Name); }

// Asks the library for the package by name. Besides the failure of the query itself, FunctionTable
// raises ESSPIInterfaceInitFailed if the interface could not be loaded.
TCustomSSPIPackage::TCustomSSPIPackage(const std::string& aPkgName) {
  const std::u16string name = Wide(aPkgName);
  SecPkgInfoW* info = nullptr;
  const SECURITY_STATUS status = SSPIInterface().FunctionTable().QuerySecurityPackageInfoW(name.c_str(), &info);
  // Checked before the pointer is stored. When this throws, the destructor of this class does not
  // run, and there is nothing stored to give back.
  TSSPIInterface::RaiseIfError(status, "QuerySecurityPackageInfoW");
  fPSecPkgInfo = info;
}

TCustomSSPIPackage::~TCustomSSPIPackage() {
  // The library allocated this block, so it must go back through FreeContextBuffer and not through
  // delete. The returned status is ignored.
  if (fPSecPkgInfo) SSPIInterface().FunctionTable().FreeContextBuffer(fPSecPkgInfo);
}

// ---------------------------------------------------------------------------------------------
// Credentials
// ---------------------------------------------------------------------------------------------

TSSPICredentials::~TSSPICredentials() {
  // Release can raise when the library refuses the handle, and an exception leaving a destructor
  // would end the process. The virtual FreeHandle it calls resolves to this class's version here,
  // because derived parts are already gone.
  try {
    Release();
  } catch (const std::exception&) {
    // Nothing to be done about a handle the library will not take back.
  }
}

SecHandle& TSSPICredentials::Handle() {
  if (!fAcquired) throw ESSPIException(RSSSPINoCredentialHandle);
  return fHandle;
}

// Setting the current value again is accepted even while a handle is held, which lets Acquire be
// repeated with the same use. With scuOutBound acquired, scuOutBound returns quietly and scuBoth
// raises.
void TSSPICredentials::SetUse(TSSPICredentialsUse AValue) {
  if (AValue == fUse) return;
  if (fAcquired) throw ESSPIException(RSSSPICanNotChangeCredentials);
  fUse = AValue;
}

void TSSPICredentials::AcquireHandle(void* aPrincipal, void* aLogonId, void* aAuthData) {
  // The old handle goes first because fHandle is about to be overwritten and would otherwise be
  // lost. If a later step here fails, the object is left without credentials and does not fall
  // back to the earlier ones.
  Release();
  uint32_t use;
  switch (fUse) {
    case scuInBound: use = SECPKG_CRED_INBOUND; break;
    case scuOutBound: use = SECPKG_CRED_OUTBOUND; break;
    case scuBoth: use = SECPKG_CRED_BOTH; break;
    // Reached only with a value outside the enum, for example through a cast.
    default: throw ESSPIException(RSSSPIUnknownCredentialsUse);
  }
  const std::u16string package = Wide(fPackage->Name());
  const SECURITY_STATUS status = SSPIInterface().FunctionTable().AcquireCredentialsHandleW(
      static_cast<const SEC_WCHAR*>(aPrincipal), package.c_str(), use, aLogonId, aAuthData, nullptr, nullptr,
      &fHandle, &fExpiry);
  TSSPIInterface::RaiseIfError(status, "AcquireCredentialsHandleW");
  // Set only after the status check, so a failed call never leaves a handle that Release would try
  // to free.
  fAcquired = true;
}

void TSSPICredentials::FreeHandle() {
  const SECURITY_STATUS status = SSPIInterface().FunctionTable().FreeCredentialsHandle(&fHandle);
  TSSPIInterface::RaiseIfError(status, "FreeCredentialsHandle");
  // Goes back to the all-ones value of a new object. This is skipped if the library reported an
  // error, but fAcquired is already false by then, so Handle() refuses in both cases.
  fHandle = {~NativeUInt(0), ~NativeUInt(0)};
}

void TSSPICredentials::Release() {
  if (!fAcquired) return;
  // Cleared before the call that may raise. After a failed release the destructor then finds
  // nothing to do and does not free the same handle twice.
  fAcquired = false;
  FreeHandle();
}

void TSSPIWinNTCredentials::Acquire(TSSPICredentialsUse aUse) { Acquire(aUse, "", "", ""); }

void TSSPIWinNTCredentials::Acquire(TSSPICredentialsUse aUse, const std::string& aDomain,
                                    const std::string& aUserName, const std::string& aPassword) {
  // Comes first so that a change of use while a handle is held raises before that handle is
  // touched.
  SetUse(aUse);
  // The password is not part of this test: with a domain and a user name, an empty password is
  // still sent as an explicit identity.
  if (aDomain.empty() || aUserName.empty()) {
    AcquireHandle(nullptr, nullptr, nullptr);
    return;
  }
  const std::u16string user = Wide(aUserName), domain = Wide(aDomain), password = Wide(aPassword);
  // The identity holds bare pointers into the three local strings, so they must outlive the
  // AcquireHandle call below. Lengths are in UTF-16 units without the terminator, and the flag
  // marks the strings as wide.
  SEC_WINNT_AUTH_IDENTITY_W identity{user.c_str(),     static_cast<uint32_t>(user.size()),
                                     domain.c_str(),   static_cast<uint32_t>(domain.size()),
                                     password.c_str(), static_cast<uint32_t>(password.size()),
                                     SEC_WINNT_AUTH_IDENTITY_UNICODE};
  AcquireHandle(nullptr, nullptr, &identity);
}

// ---------------------------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------------------------

TSSPIContext::~TSSPIContext() {
  // Release calls a virtual FreeHandle, which in a destructor is this class's; that is the one
  // that returns the handle.
  if (!fHasHandle) return;
  fHasHandle = false;
  // Its status is dropped, unlike in FreeHandle, because a destructor has no way to report it.
  SSPIInterface().FunctionTable().DeleteSecurityContext(&fHandle);
}

SecHandle& TSSPIContext::Handle() {
  if (!fHasHandle) throw ESSPIException(RSSSPINoCredentialHandle);
  return fHandle;
}

// The value comes from the most recent InitializeSecurityContextW call, so it can change from one
// round to the next.
TimeStamp TSSPIContext::Expiry() {
  if (!fHasHandle) throw ESSPIException(RSSSPINoCredentialHandle);
  return fExpiry;
}

// Leaves fHandle as it is. fHasHandle alone tells whether the value means anything, so call this
// through Release, which clears that flag.
void TSSPIContext::FreeHandle() {
  const SECURITY_STATUS status = SSPIInterface().FunctionTable().DeleteSecurityContext(&fHandle);
  TSSPIInterface::RaiseIfError(status, "DeleteSecurityContext");
}

void TSSPIContext::Release() {
  if (!fHasHandle) return;
  // Cleared first for the same reason as in the credentials: if deleting raises, no second attempt
  // is made on the handle. FreeHandle is virtual, so a connection context resets its status as
  // well.
  fHasHandle = false;
  FreeHandle();
}

// fHasHandle selects the kind of call. The first round passes no context and no input, even if aIn
// has bytes, and the library fills fHandle. Later rounds pass that handle together with the peer's
// token.
SECURITY_STATUS TSSPIContext::InitializeContext(const std::string& aTargetName, SecBufferDesc* aIn,
                                                SecBufferDesc* aOut,
                                                std::initializer_list<SECURITY_STATUS> aAccepted) {
  const std::u16string target = Wide(aTargetName);
  uint32_t established = 0;
  const SECURITY_STATUS status = SSPIInterface().FunctionTable().InitializeSecurityContextW(
      &fCredentials->Handle(), fHasHandle ? &fHandle : nullptr, target.c_str(), RequestedFlags(), 0,
      SECURITY_NATIVE_DREP, fHasHandle ? aIn : nullptr, 0, &fHandle, aOut, &established, &fExpiry);
  // A rejected status throws before fHasHandle is set. A failed first round therefore leaves no
  // context, and a failed later round keeps the existing one for Release to delete.
  if (status < 0 && std::find(aAccepted.begin(), aAccepted.end(), status) == aAccepted.end())
    throw ESSPIException::CreateError(status, "InitializeSecurityContextW");
  fHasHandle = true;
  // Hands the flags the library granted to the derived class, which may differ from those
  // requested.
  KeepEstablishedFlags(established);
  return status;
}

bool TCustomSSPIConnectionContext::Authenticated() {
  // This test matters for a fresh context: fStatus starts at 0, which equals SEC_E_OK, and would
  // otherwise read as authenticated.
  if (!fHasHandle) throw ESSPIException(RSSSPINoCredentialHandle);
  return fStatus == SEC_E_OK;
}

void TCustomSSPIConnectionContext::FreeHandle() {
  TSSPIContext::FreeHandle();
  // Replaces the last status, so that a finished login does not leave SEC_E_OK behind once its
  // context is gone.
  fStatus = SEC_E_INVALID_HANDLE;
}

// Wraps the peer's bytes and a new output vector in buffer descriptors, lets the derived class run
// the round, and copies out what was written. A failing status leaves as an exception, so false
// means only that the exchange ended with nothing to send.
bool TCustomSSPIConnectionContext::UpdateAndGenerateReply(const TIdBytes& aFromPeerToken, TIdBytes& aToPeerToken) {
  if (!fCredentials->Acquired()) throw ESSPIException(RSSSPIDoAuquireCredentialHandle);
  // A copy is needed because the buffer structure takes a non-const pointer and the parameter is
  // const.
  TIdBytes peer = aFromPeerToken;
  fInBuff.BufferType = SECBUFFER_TOKEN;
  fInBuff.cbBuffer = static_cast<uint32_t>(peer.size());
  if (!peer.empty()) fInBuff.pvBuffer = peer.data();
  fInBuffDesc.pBuffers = &fInBuff;
  // Freed in every case with the vector.
  TIdBytes output(fCredentials->Package()->MaxToken());
  // cbBuffer works in both directions: it goes in as the capacity and comes back as the number of
  // bytes written.
  SecBuffer outBuff{static_cast<uint32_t>(output.size()), SECBUFFER_TOKEN, output.data()};
  fOutBuffDesc.pBuffers = &outBuff;
  SECURITY_STATUS status = ProduceReplyToken(&fInBuffDesc, &fOutBuffDesc);
  if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
    COMPLETE_AUTH_TOKEN_FN complete = SSPIInterface().FunctionTable().CompleteAuthToken;
    // IsAvailable does not require this entry, so it can be null even on an interface that counts
    // as available.
    if (!complete) throw ESSPIException(RSSSPICompleteTokenNotSupported);
    status = complete(&fHandle, &fOutBuffDesc);
    TSSPIInterface::RaiseIfError(status, "CompleteAuthToken");
  }
  // Authenticated reads this later. After a round that ended with "must be called again", it is
  // not SEC_E_OK and the answer is false.
  fStatus = status;
  // The peer's bytes live only for this call.
  fInBuff.pvBuffer = nullptr;
  // outBuff is a local variable, so the member must not keep its address after the return.
  fOutBuffDesc.pBuffers = nullptr;
  const bool more = status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
  // aToPeerToken is left untouched on this path. When another round is wanted the result is true
  // even if the token is empty.
  if (!more && outBuff.cbBuffer == 0) return false;
  // Copies only the written part: with a capacity of 3000 and 40 bytes reported, the token is 40
  // bytes long. The min keeps the range inside the vector if a larger count is reported.
  aToPeerToken.assign(output.begin(), output.begin() + std::min<size_t>(outBuff.cbBuffer, output.size()));
  return true;
}

SECURITY_STATUS TSSPIClientConnectionContext::ProduceReplyToken(SecBufferDesc* aIn, SecBufferDesc* aOut) {
  // The empty list accepts no failure, so each negative status raises. The stored target name
  // keeps all rounds of one exchange on the same target.
  return InitializeContext(fTargetName, aIn, aOut, {});
}

bool TSSPIClientConnectionContext::GenerateInitialChallenge(const std::string& aTargetName,
                                                            TIdBytes& aToPeerToken) {
  // Without this, InitializeContext would see the old handle and continue the previous exchange
  // instead of starting one.
  Release();
  fTargetName = aTargetName;
  // The empty peer token is right for an opening round, which has no input.
  return UpdateAndGenerateReply({}, aToPeerToken);
}

// ---------------------------------------------------------------------------------------------
// TNetSSPINTLMClient
// ---------------------------------------------------------------------------------------------

TNetSSPINTLMClient::TNetSSPINTLMClient()
    : fNTLMPackage(std::make_unique<TSSPINTLMPackage>()),
      fCredentials(std::make_unique<TSSPIWinNTCredentials>(fNTLMPackage.get())),
      fContext(std::make_unique<TSSPIClientConnectionContext>(fCredentials.get())) {}

// The context points at the credentials and the credentials at the package through raw pointers,
// so users go before what they use. The members are declared in an order that would give the same
// sequence, and reordering them would not disturb this one.
TNetSSPINTLMClient::~TNetSSPINTLMClient() {
  fContext.reset();
  fCredentials.reset();
  fNTLMPackage.reset();
}

void TNetSSPINTLMClient::SetCredentials(const std::string& aDomain, const std::string& aUserName,
                                        const std::string& aPassword) {
  // Can be called again for each login: the use is the same each time, so SetUse does not object,
  // and AcquireHandle replaces the old handle. An existing context stays until
  // InitAndBuildType1Message releases it.
  fCredentials->Acquire(scuOutBound, aDomain, aUserName, aPassword);
}

void TNetSSPINTLMClient::SetCredentialsAsCurrentUser() { fCredentials->Acquire(scuOutBound); }

TIdBytes TNetSSPINTLMClient::InitAndBuildType1Message() {
  TIdBytes token;
  // The target name is left empty. The bool is not needed, because the token stays empty when the
  // round produced nothing.
  fContext->GenerateInitialChallenge("", token);
  return token;
}

// Must follow InitAndBuildType1Message on the same object. Without a context handle the server's
// bytes would not be passed on, and the call would open a new exchange.
TIdBytes TNetSSPINTLMClient::UpdateAndBuildType3Message(const TIdBytes& aServerType2Message) {
  TIdBytes token;
  fContext->UpdateAndGenerateReply(aServerType2Message, token);
  return token;
}

// ---------------------------------------------------------------------------------------------
// TIdSSPINTLMAuthentication
// ---------------------------------------------------------------------------------------------

TIdSSPINTLMAuthentication::TIdSSPINTLMAuthentication() : FSSPIClient(std::make_unique<TNetSSPINTLMClient>()) {
  // Gives a plain user name a domain to go with. The credentials code uses an explicit identity
  // only if both are present.
  SetDomain(LocalComputerName());
}

TIdSSPINTLMAuthentication::~TIdSSPINTLMAuthentication() = default;

void TIdSSPINTLMAuthentication::SetUsername(const std::string& AValue) {
  const size_t slash = AValue.find('\\');
  if (slash == std::string::npos) {
    TIdAuthentication::SetUsername(AValue);
    return;
  }
  SetDomain(AValue.substr(0, slash));
  // Calls the base setter directly, so a further backslash in the rest is not split again.
  TIdAuthentication::SetUsername(AValue.substr(slash + 1));
}

// A full login moves 0 to 1 here, sends the first message, moves 1 to 2 here, and then
// Authentication itself goes from 2 to 3 once the answer is built. Being asked again at step 4
// means the finished exchange was not accepted.
TIdAuthWhatsNext TIdSSPINTLMAuthentication::AdvanceStep() {
  switch (FCurrentStep) {
    case 0:
    case 1:
    case 3:
      ++FCurrentStep;
      return wnDoRequest;
    case 2:
      // The step is left alone because Authentication moves it on, so repeated calls before the
      // answer is built do not skip it.
      return wnDoRequest;
    case 4:
      FCurrentStep = 0;
      if (Username().empty()) return wnAskTheProgram;
      // Forgets the refused login so that a new attempt cannot repeat it. An empty name has no
      // backslash and leaves the domain alone, which is why the domain is put back separately.
      SetUsername("");
      SetPassword("");
      SetDomain(LocalComputerName());
      return wnFail;
    default:
      return wnDoRequest;
  }
}

std::string TIdSSPINTLMAuthentication::Authentication() {
  switch (FCurrentStep) {
    case 1: {
      // Credentials are acquired anew at each step 1, so a name or password changed since the last
      // attempt takes effect here.
      if (!Username().empty()) FSSPIClient->SetCredentials(Domain(), Username(), Password());
      else FSSPIClient->SetCredentialsAsCurrentUser();
      std::string result = "NTLM " + TIdEncoderMIME::EncodeBytes(FSSPIClient->InitAndBuildType1Message());
      // Drops the challenge of an earlier exchange. Step 2 reads the response only when this is
      // empty and would otherwise answer an outdated challenge.
      FNTLMInfo.clear();
      return result;
    }
    case 2: {
      if (FNTLMInfo.empty()) {
        std::string line = ChallengeLineFor("NTLM");
        // Takes off the scheme word so that only the base64 part is left: "NTLM abc=" becomes
        // "abc=".
        CutToken(line, " ");
        FNTLMInfo = Trim(line);
      }
      if (FNTLMInfo.empty()) {
        // Has to come before Abort, which raises and so ends the method here.
        Reset();
        Abort();
      }
      std::string result = "NTLM " + TIdEncoderMIME::EncodeBytes(FSSPIClient->UpdateAndBuildType3Message(
                                         TIdDecoderMIME::DecodeBytes(FNTLMInfo)));
      // Set only after the answer was built. If decoding or the security call raises, the step
      // stays at 2.
      FCurrentStep = 3;
      return result;
    }
    case 3:
      // Nothing is left to send, so the result is empty, and the move to 4 makes the next
      // AdvanceStep start over.
      FCurrentStep = 4;
      return {};
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

bool RegisterSSPIAuthSchemes(TSSPIInterface& AInterface,
                             const std::function<void(const std::string&, TIdAuthenticationClass)>& ARegister) {
  // Also triggers the load if AInterface has not been asked before. On false, ARegister has not
  // been called, so the caller's registry is unchanged.
  if (!AInterface.IsAvailable()) return false;
  ARegister("NTLM", AuthenticationClassOf<TIdSSPINTLMAuthentication>());
  ARegister("Negotiate", AuthenticationClassOf<TIdSSPINTLMAuthentication>());
  return true;
}

}  // namespace vrn
