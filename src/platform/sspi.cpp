/*
 * Serves the security library's exports: calls that carry a TLS package name or handle go on to
 * schannel_package, and the rest are answered here for NTLM. An NTLM client acquires credentials,
 * calls InitializeSecurityContextW_ once for the negotiate message and again with the server's
 * challenge, then deletes the context and frees the credentials. Handles are number and tag pairs
 * looked up in two maps of one process-wide state under one mutex. The installed engine builds the
 * messages with that mutex released, so the code copies what it needs first and looks the context
 * up again afterwards.
 */
#include "platform/sspi.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/layer_library.h"
#include "platform/sspi_schannel.h"
#include "platform/wide_text.h"

namespace vrn {

namespace {

// Tags in the second word of a handle, so a credentials handle is no context handle.
constexpr NativeUInt kCredentialsTag = 0x43524544;  // "CRED"
constexpr NativeUInt kContextTag = 0x43545854;      // "CTXT"
// The largest time value, reported as the expiry because no handle here runs out with time.
constexpr TimeStamp kNever = std::numeric_limits<TimeStamp>::max();
const char16_t kPackageName[] = u"NTLM";
const char16_t kPackageComment[] = u"NTLM Security Package";

struct TCredentials {
  uint32_t Use = 0;
  std::string Domain, User, Password;
};

// Keeps its own copy of the identity. The second call still needs a live credentials handle, but
// the names and password it answers with come from this copy.
struct TContext {
  TCredentials Identity;
  // Set once the authenticate message has reached the caller's buffer; a further call on the
  // context then gets SEC_E_OUT_OF_SEQUENCE.
  bool ChallengeAnswered = false;
};

struct TState {
  std::mutex Lock;
  const TSSPINTLMEngine* Engine = nullptr;
  // Shared by both maps and counted up for each new handle instead of reusing freed numbers, so a
  // stale handle misses its lookup.
  NativeUInt NextHandle = 1;
  std::map<NativeUInt, TCredentials> Credentials;
  std::map<NativeUInt, TContext> Contexts;
};

TState& State() {
  static TState* state = new TState;  // handles may be freed from exit-time code: never destroyed
  return *state;
}

// Takes and releases the lock itself. The mutex is not recursive, so callers must fetch the engine
// before they lock the state, as InitializeSecurityContextW_ does.
const TSSPINTLMEngine* Engine() {
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  return s.Engine;
}

// One text of an identity; a nil pointer is an empty text.
std::string IdentityText(const char16_t* AText, uint32_t ALength) {
  return AText ? WideToUtf8(AText, ALength) : std::string();
}

// Compares without regard to ASCII case; only the caller's letter is raised because kPackageName
// is already upper case. "ntlm" matches, while "NTLM2" fails at index 4, where '2' meets the
// terminating zero, so neither text is read past its end.
bool IsNTLMPackage(const SEC_WCHAR* AName) {
  if (!AName) return false;
  for (size_t i = 0;; ++i) {
    char16_t a = AName[i], b = kPackageName[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
    if (a != b) return false;
    if (!b) return true;
  }
}

// Finds the first token buffer by the low 12 bits of its type, so flags in the high bits do not
// hide it: 0x80000002 & 0xFFF is 2, SECBUFFER_TOKEN.
SecBuffer* TokenBuffer(SecBufferDesc* ADesc) {
  if (!ADesc || !ADesc->pBuffers) return nullptr;
  for (uint32_t i = 0; i < ADesc->cBuffers; ++i)
    if ((ADesc->pBuffers[i].BufferType & 0xFFF) == SECBUFFER_TOKEN) return &ADesc->pBuffers[i];
  return nullptr;
}

// cbBuffer is the capacity on entry and the token's length on success: a 40-byte token in a
// 2888-byte buffer leaves 40. When the token does not fit, the buffer and its size stay as they
// were.
SECURITY_STATUS WriteToken(SecBuffer* AOut, const std::vector<uint8_t>& AToken) {
  if (!AOut->pvBuffer || AOut->cbBuffer < AToken.size()) return SEC_E_BUFFER_TOO_SMALL;
  std::memcpy(AOut->pvBuffer, AToken.data(), AToken.size());
  AOut->cbBuffer = static_cast<uint32_t>(AToken.size());
  return SEC_E_OK;
}

// ----- The exports -----

SECURITY_STATUS QuerySecurityPackageInfoW_(const SEC_WCHAR* pszPackageName, SecPkgInfoW** ppPackageInfo) {
  if (schannel_package::IsPackage(pszPackageName)) return schannel_package::QuerySecurityPackageInfoW(ppPackageInfo);
  if (!ppPackageInfo) return SEC_E_INVALID_PARAMETER;
  *ppPackageInfo = nullptr;
  if (!IsNTLMPackage(pszPackageName) || !Engine()) return SEC_E_SECPKG_NOT_FOUND;
  return NewSecPkgInfo(kPackageName, kPackageComment, 10, SSPINTLMMaxToken, ppPackageInfo);
}

// Pairs with the calloc of NewSecPkgInfo and the malloc blocks of the TLS package, so those must
// stay on the C allocator. A nil pointer is accepted, as free ignores it.
SECURITY_STATUS FreeContextBuffer_(void* pvContextBuffer) {
  std::free(pvContextBuffer);
  return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleW_(const SEC_WCHAR*, const SEC_WCHAR* pszPackage, uint32_t fCredentialUse,
                                           void*, void* pAuthData, void*, void*, CredHandle* phCredential,
                                           TimeStamp* ptsExpiry) {
  if (schannel_package::IsPackage(pszPackage))
    return schannel_package::AcquireCredentialsHandleW(fCredentialUse, pAuthData, phCredential, ptsExpiry);
  if (!phCredential) return SEC_E_INVALID_PARAMETER;
  if (!IsNTLMPackage(pszPackage) || !Engine()) return SEC_E_SECPKG_NOT_FOUND;
  // The range admits 1 to 3. Inbound-only credentials can therefore be acquired, but
  // InitializeSecurityContextW_ refuses them because their outbound bit is missing.
  if (fCredentialUse < SECPKG_CRED_INBOUND || fCredentialUse > SECPKG_CRED_BOTH) return SEC_E_UNKNOWN_CREDENTIALS;
  // The logged-on user's credentials do not exist here.
  if (!pAuthData) return SEC_E_NO_CREDENTIALS;
  const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(pAuthData);
  // The texts are read as UTF-16 below, so an identity not marked as Unicode is refused before its
  // pointers are used.
  if (!(identity->Flags & SEC_WINNT_AUTH_IDENTITY_UNICODE)) return SEC_E_UNKNOWN_CREDENTIALS;
  TCredentials credentials;
  credentials.Use = fCredentialUse;
  credentials.Domain = IdentityText(identity->Domain, identity->DomainLength);
  credentials.User = IdentityText(identity->User, identity->UserLength);
  credentials.Password = IdentityText(identity->Password, identity->PasswordLength);
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  const NativeUInt id = s.NextHandle++;
  s.Credentials.emplace(id, std::move(credentials));
  *phCredential = {id, kCredentialsTag};
  if (ptsExpiry) *ptsExpiry = kNever;
  return SEC_E_OK;
}

// Erasing reports how many entries went, so a second free of the same handle finds none and
// returns SEC_E_INVALID_HANDLE.
SECURITY_STATUS FreeCredentialsHandle_(CredHandle* phCredential) {
  if (schannel_package::IsCredentials(phCredential)) return schannel_package::FreeCredentialsHandle(phCredential);
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  if (!phCredential || phCredential->dwUpper != kCredentialsTag || !s.Credentials.erase(phCredential->dwLower))
    return SEC_E_INVALID_HANDLE;
  return SEC_E_OK;
}

// A nil phContext starts a context and returns SEC_I_CONTINUE_NEEDED with the negotiate message. A
// context handle continues it: the challenge in pInput is answered with the authenticate message
// and SEC_E_OK.
SECURITY_STATUS InitializeSecurityContextW_(CredHandle* phCredential, CtxtHandle* phContext,
                                            const SEC_WCHAR* pszTargetName, uint32_t fContextReq, uint32_t, uint32_t,
                                            SecBufferDesc* pInput, uint32_t, CtxtHandle* phNewContext,
                                            SecBufferDesc* pOutput, uint32_t* pfContextAttr, TimeStamp* ptsExpiry) {
  // The context handle decides the package when there is one, and the credentials handle only on
  // the first call, so a TLS continuation reaches its package whatever credentials come with it.
  if (phContext ? schannel_package::IsContext(phContext) : schannel_package::IsCredentials(phCredential))
    return schannel_package::InitializeSecurityContextW(phCredential, phContext, pszTargetName, fContextReq, pInput,
                                                        phNewContext, pOutput, pfContextAttr, ptsExpiry);
  const TSSPINTLMEngine* engine = Engine();
  SecBuffer* out = TokenBuffer(pOutput);
  if (!out || !phNewContext) return SEC_E_INVALID_PARAMETER;
  // Both optional outputs are filled before the handle checks, so they hold defined values even
  // when the call fails further down.
  if (pfContextAttr) *pfContextAttr = 0;
  if (ptsExpiry) *ptsExpiry = kNever;
  TState& s = State();
  std::unique_lock<std::mutex> lock(s.Lock);
  if (!engine) return SEC_E_SECPKG_NOT_FOUND;
  if (!phCredential || phCredential->dwUpper != kCredentialsTag) return SEC_E_INVALID_HANDLE;
  auto cred = s.Credentials.find(phCredential->dwLower);
  if (cred == s.Credentials.end()) return SEC_E_INVALID_HANDLE;
  if (!(cred->second.Use & SECPKG_CRED_OUTBOUND)) return SEC_E_NO_CREDENTIALS;

  if (!phContext) {
    // Copied while the lock is held: once it is released, another thread may free these
    // credentials and the iterator would dangle.
    const TCredentials identity = cred->second;
    lock.unlock();
    std::vector<uint8_t> token;
    SECURITY_STATUS status = engine->Negotiate(identity.Domain, token);
    // The token is delivered before the context is recorded, so a buffer that is too small returns
    // an error without leaving behind a context the caller has no handle for.
    if (status == SEC_E_OK) status = WriteToken(out, token);
    if (status != SEC_E_OK) return status;
    lock.lock();
    const NativeUInt id = s.NextHandle++;
    s.Contexts.emplace(id, TContext{identity, false});
    *phNewContext = {id, kContextTag};
    return SEC_I_CONTINUE_NEEDED;
  }

  if (phContext->dwUpper != kContextTag) return SEC_E_INVALID_HANDLE;
  auto context = s.Contexts.find(phContext->dwLower);
  if (context == s.Contexts.end()) return SEC_E_INVALID_HANDLE;
  if (context->second.ChallengeAnswered) return SEC_E_OUT_OF_SEQUENCE;
  SecBuffer* in = TokenBuffer(pInput);
  if (!in || !in->pvBuffer || in->cbBuffer == 0) return SEC_E_INVALID_TOKEN;
  const TCredentials identity = context->second.Identity;
  const std::vector<uint8_t> challenge(static_cast<const uint8_t*>(in->pvBuffer),
                                       static_cast<const uint8_t*>(in->pvBuffer) + in->cbBuffer);
  lock.unlock();
  std::vector<uint8_t> token;
  SECURITY_STATUS status = engine->Authenticate(challenge, identity.Domain, identity.User, identity.Password, token);
  if (status == SEC_E_OK) status = WriteToken(out, token);
  if (status != SEC_E_OK) return status;
  lock.lock();
  // The context may have been deleted while the engine ran, so the old iterator cannot be trusted
  // and the handle is looked up again.
  context = s.Contexts.find(phContext->dwLower);
  if (context == s.Contexts.end()) return SEC_E_INVALID_HANDLE;
  // Set only after the message was delivered. A call that failed in the engine or for lack of
  // buffer space leaves the context ready for another try with the challenge.
  context->second.ChallengeAnswered = true;
  *phNewContext = *phContext;
  return SEC_E_OK;
}

SECURITY_STATUS DeleteSecurityContext_(CtxtHandle* phContext) {
  if (schannel_package::IsContext(phContext)) return schannel_package::DeleteSecurityContext(phContext);
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  if (!phContext || phContext->dwUpper != kContextTag || !s.Contexts.erase(phContext->dwLower))
    return SEC_E_INVALID_HANDLE;
  return SEC_E_OK;
}

// What neither client package does.
SECURITY_STATUS AcceptSecurityContext_(CredHandle*, CtxtHandle*, SecBufferDesc*, uint32_t, uint32_t, CtxtHandle*,
                                       SecBufferDesc*, uint32_t*, TimeStamp*) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS QueryContextAttributesW_(CtxtHandle* phContext, uint32_t ulAttribute, void* pBuffer) {
  if (schannel_package::IsContext(phContext))
    return schannel_package::QueryContextAttributesW(phContext, ulAttribute, pBuffer);
  return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS ImpersonateSecurityContext_(CtxtHandle*) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS RevertSecurityContext_(CtxtHandle*) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS MakeSignature_(CtxtHandle*, uint32_t, SecBufferDesc*, uint32_t) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS VerifySignature_(CtxtHandle*, SecBufferDesc*, uint32_t, uint32_t*) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}
// The quality-of-protection and sequence number arguments are dropped on the way, as the TLS
// package takes neither.
SECURITY_STATUS EncryptMessage_(CtxtHandle* phContext, uint32_t, SecBufferDesc* pMessage, uint32_t) {
  if (schannel_package::IsContext(phContext)) return schannel_package::EncryptMessage(phContext, pMessage);
  return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS DecryptMessage_(CtxtHandle* phContext, SecBufferDesc* pMessage, uint32_t, uint32_t*) {
  if (schannel_package::IsContext(phContext)) return schannel_package::DecryptMessage(phContext, pMessage);
  return SEC_E_UNSUPPORTED_FUNCTION;
}

// Declared ahead of its body because the export table below takes its address.
SecurityFunctionTableW* InitSecurityInterfaceW_();

// Turns function pointers of differing signatures into the one pointer type the table stores;
// whoever fetches an entry must cast it back to its exact signature before calling.
template <class F>
void* P(F f) {
  return reinterpret_cast<void*>(f);
}

const TLayerExport kSecurityExports[] = {
    {"InitSecurityInterfaceW", P(&InitSecurityInterfaceW_)},
    {"AcquireCredentialsHandleW", P(&AcquireCredentialsHandleW_)},
    {"FreeCredentialsHandle", P(&FreeCredentialsHandle_)},
    {"InitializeSecurityContextW", P(&InitializeSecurityContextW_)},
    {"AcceptSecurityContext", P(&AcceptSecurityContext_)},
    {"DeleteSecurityContext", P(&DeleteSecurityContext_)},
    {"QueryContextAttributesW", P(&QueryContextAttributesW_)},
    {"ImpersonateSecurityContext", P(&ImpersonateSecurityContext_)},
    {"RevertSecurityContext", P(&RevertSecurityContext_)},
    {"MakeSignature", P(&MakeSignature_)},
    {"VerifySignature", P(&VerifySignature_)},
    {"FreeContextBuffer", P(&FreeContextBuffer_)},
    {"QuerySecurityPackageInfoW", P(&QuerySecurityPackageInfoW_)},
    {"EncryptMessage", P(&EncryptMessage_)},
    {"DecryptMessage", P(&DecryptMessage_)},
};

// The table holds what the library exports (a hidden export is a missing entry).
SecurityFunctionTableW* InitSecurityInterfaceW_() {
  // One table for the process, refilled on each call under its own mutex, so every caller gets the
  // same address and must not free it.
  static SecurityFunctionTableW table;
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  HMODULE self = LoadLayerLibrary("security.dll");
  // Takes the entry by reference and casts the looked-up address to that entry's own type, so the
  // name and the member passed together must belong to the same function.
  auto get = [self](const char* AName, auto& VEntry) {
    VEntry = reinterpret_cast<std::remove_reference_t<decltype(VEntry)>>(GetLayerProc(self, AName));
  };
  // Clearing first drops entries of an earlier fill. CompleteAuthToken is not fetched below, so it
  // stays nil from here.
  table = {};
  table.dwVersion = 1;
  get("AcquireCredentialsHandleW", table.AcquireCredentialsHandleW);
  get("FreeCredentialsHandle", table.FreeCredentialsHandle);
  get("InitializeSecurityContextW", table.InitializeSecurityContextW);
  get("AcceptSecurityContext", table.AcceptSecurityContext);
  get("DeleteSecurityContext", table.DeleteSecurityContext);
  get("QueryContextAttributesW", table.QueryContextAttributesW);
  get("ImpersonateSecurityContext", table.ImpersonateSecurityContext);
  get("RevertSecurityContext", table.RevertSecurityContext);
  get("MakeSignature", table.MakeSignature);
  get("VerifySignature", table.VerifySignature);
  get("FreeContextBuffer", table.FreeContextBuffer);
  get("QuerySecurityPackageInfoW", table.QuerySecurityPackageInfoW);
  get("EncryptMessage", table.EncryptMessage);
  get("DecryptMessage", table.DecryptMessage);
  FreeLayerLibrary(self);
  return &table;
}

}  // namespace

SECURITY_STATUS NewSecPkgInfo(const char16_t* AName, const char16_t* AComment, uint16_t ARPCID, uint32_t AMaxToken,
                              SecPkgInfoW** VInfo) {
  // Counts the terminating zero too, so the copies below carry it along: "NTLM" gives 5.
  auto length = [](const char16_t* AText) {
    size_t n = 0;
    while (AText[n]) ++n;
    return n + 1;
  };
  const size_t nameLength = length(AName), commentLength = length(AComment);
  // One block: the record, then its two texts.
  auto* info = static_cast<SecPkgInfoW*>(
      std::calloc(1, sizeof(SecPkgInfoW) + (nameLength + commentLength) * sizeof(char16_t)));
  if (!info) return SEC_E_INSUFFICIENT_MEMORY;
  // The texts start right behind the record. For the NTLM package the name takes 5 units and the
  // comment 22, so 54 bytes follow the record and the comment begins 10 bytes into them. One free
  // releases everything.
  auto* name = reinterpret_cast<SEC_WCHAR*>(info + 1);
  std::memcpy(name, AName, nameLength * sizeof(char16_t));
  auto* comment = name + nameLength;
  std::memcpy(comment, AComment, commentLength * sizeof(char16_t));
  info->wVersion = 1;
  info->wRPCID = ARPCID;
  info->cbMaxToken = AMaxToken;
  info->Name = name;
  info->Comment = comment;
  *VInfo = info;
  return SEC_E_OK;
}

// The NTLM calls fetch the engine anew each time, so a change also reaches existing handles, while
// a call already running goes on with the pointer it took.
void SetSSPINTLMEngine(const TSSPINTLMEngine* AEngine) {
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Engine = AEngine;
}

// The table has no closing entry, so VCount is the only bound for a caller walking it.
const TLayerExport* SecurityExports(int& VCount) {
  VCount = static_cast<int>(std::size(kSecurityExports));
  return kSecurityExports;
}

}  // namespace vrn
