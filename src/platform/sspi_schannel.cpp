/*
 * Implements a TLS client package on top of an installed engine that does the protocol work.
 * Credentials carry the engine's settings and an optional client certificate; a context made from
 * them owns an engine session and moves through the stages of TStage. InitializeSecurityContextW
 * feeds the handshake record by record until the context is open, after which EncryptMessage and
 * DecryptMessage carry the data. Credentials are found under the state's lock and contexts under
 * their shard's; both are shared pointers, so a call in progress keeps its object alive while
 * another thread frees the handle. Each context's own lock then serialises the work on its
 * session.
 */
#include "platform/sspi_schannel.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/wide_text.h"

namespace vrn {

// Returns the full length of the record at AData, 0 when more bytes are needed, or -1 when this
// cannot be a TLS record. Type and major version are checked as soon as their byte is there, so
// wrong data is refused from its first byte. With 22 3 3 0 80 the body is 80, so 85 is returned
// once 85 bytes are present and 0 before that.
long TLSRecordSizeAt(const uint8_t* AData, size_t ALength) {
  if (ALength >= 1 && (AData[0] < 20 || AData[0] > 23)) return -1;
  if (ALength >= 2 && AData[1] != 3) return -1;
  if (ALength < SChannelHeaderSize) return 0;
  // The length is big-endian: bytes 1 and 44 give 1 << 8 | 44 = 300.
  const size_t body = static_cast<size_t>(AData[3]) << 8 | AData[4];
  if (body > SChannelMaximumRecordBody) return -1;
  return ALength < SChannelHeaderSize + body ? 0 : static_cast<long>(SChannelHeaderSize + body);
}

namespace {

// Tags in the second word of a handle, apart from the NTLM package's.
constexpr NativeUInt kCredentialsTag = 0x544C5343;  // "TLSC"
constexpr NativeUInt kContextTag = 0x544C5358;      // "TLSX"
constexpr TimeStamp kNever = std::numeric_limits<TimeStamp>::max();
const char16_t kPackageName[] = u"Microsoft Unified Security Protocol Provider";
const char16_t kPackageComment[] = u"Schannel Security Package";
constexpr uint32_t kMaxToken = 24576;
// What a caller may ask for and see granted; InitializeSecurityContextW reports the intersection
// of this mask and the request, so other requested bits come back cleared.
constexpr uint32_t kGrantedRequirements = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;

// Shared between the handle map and the contexts made from it, and not copyable because it owns
// the engine's handle.
struct TCredentials {
  const TSChannelEngine* Engine = nullptr;
  void* Handle = nullptr;
  bool ManualValidation = false;
  // NewCredentials is given a plain pointer to this copy. Members are destroyed after the
  // destructor's body, so the certificate outlives the engine's handle.
  std::unique_ptr<TStoredCertificate> Certificate;
  TCredentials() = default;
  TCredentials(const TCredentials&) = delete;
  TCredentials& operator=(const TCredentials&) = delete;
  ~TCredentials() {
    if (Handle) Engine->FreeCredentials(Handle);
  }
};

// stRenegotiate: a new handshake the server asked for is under way; its records go through
// DecryptMessage (application data may come among them) and what the session sends for it
// through InitializeSecurityContext.
enum TStage : uint8_t { stHandshake, stAwaitCredentials, stRenegotiate, stOpen, stClosed, stFailed };

// Lock guards the stage, the session and the failure text. Code that already holds it may take the
// state's lock, as the client certificate step does, so the state's lock must not be held while
// waiting for this one.
struct TContext {
  std::mutex Lock;
  const TSChannelEngine* Engine = nullptr;
  // Keeps the engine's credentials alive after the caller frees their handle. The destructor's
  // body frees the session first, and this reference goes only afterwards.
  std::shared_ptr<TCredentials> Credentials;
  void* Session = nullptr;
  TStage Stage = stHandshake;
  std::string ServerName;
  // Why it failed (SECPKG_ATTR_VRN_FAILURE).
  std::string Failure;
  TContext() = default;
  TContext(const TContext&) = delete;
  TContext& operator=(const TContext&) = delete;
  ~TContext() {
    if (Session) Engine->FreeSession(Session);
  }
};

// Contexts are looked up at every message: they are spread over shards with a lock each, so the
// connections of a process do not queue on one lock.
struct TContextShard {
  std::mutex Lock;
  std::unordered_map<NativeUInt, std::shared_ptr<TContext>> Contexts;
};
constexpr size_t kContextShards = 64;

// Lock covers the engine pointer, the counter and the credentials, but not the shards, which have
// their own locks.
struct TState {
  std::mutex Lock;
  const TSChannelEngine* Engine = nullptr;
  NativeUInt NextHandle = 1;
  std::map<NativeUInt, std::shared_ptr<TCredentials>> Credentials;
  TContextShard Shards[kContextShards];
  // Handle numbers are consecutive, so the remainder spreads them evenly: 130 falls into shard 2,
  // 131 into shard 3. Insert, lookup and erase must all go through this function to meet in the
  // same shard.
  TContextShard& ShardOf(NativeUInt AId) { return Shards[AId % kContextShards]; }
};

TState& State() {
  static TState* state = new TState;  // handles may be freed from exit-time code: never destroyed
  return *state;
}

const TSChannelEngine* Engine() {
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  return s.Engine;
}

// Returns a reference of its own, so the credentials stay valid after the lock is released, even
// when another thread frees the handle meanwhile. Nil, foreign and freed handles all give nullptr.
std::shared_ptr<TCredentials> FindCredentials(const CredHandle* AHandle) {
  if (!AHandle || AHandle->dwUpper != kCredentialsTag) return nullptr;
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto found = s.Credentials.find(AHandle->dwLower);
  return found == s.Credentials.end() ? nullptr : found->second;
}

// Holds the shard's lock just for the lookup; the caller takes the context's lock afterwards, so
// slow work on one connection does not block others in the shard.
std::shared_ptr<TContext> FindContext(const CtxtHandle* AHandle) {
  if (!AHandle || AHandle->dwUpper != kContextTag) return nullptr;
  TContextShard& shard = State().ShardOf(AHandle->dwLower);
  std::lock_guard<std::mutex> g(shard.Lock);
  auto found = shard.Contexts.find(AHandle->dwLower);
  return found == shard.Contexts.end() ? nullptr : found->second;
}

// Only the low 12 bits are the type, so flags above them are ignored. The first match wins, and
// nil stands for a missing description or buffer.
SecBuffer* BufferOfType(SecBufferDesc* ADesc, uint32_t AType) {
  if (!ADesc || !ADesc->pBuffers) return nullptr;
  for (uint32_t i = 0; i < ADesc->cBuffers; ++i)
    if ((ADesc->pBuffers[i].BufferType & 0xFFF) == AType) return &ADesc->pBuffers[i];
  return nullptr;
}

// Reads little-endian. The top byte is widened to unsigned first, since shifting a value of 128 or
// more up by 24 would overflow an int.
uint32_t ReadU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The ALPN list of a SEC_APPLICATION_PROTOCOLS buffer, in wire form; false when the buffer is
// malformed. Lists of other extensions are passed over.
bool ParseApplicationProtocols(const SecBuffer* ABuffer, std::vector<uint8_t>& VList) {
  VList.clear();
  // No buffer is not an error: the list stays empty and no protocol is offered.
  if (!ABuffer) return true;
  const auto* data = static_cast<const uint8_t*>(ABuffer->pvBuffer);
  if (!data || ABuffer->cbBuffer < 4) return false;
  // The leading four bytes give the size of what follows. A size beyond the buffer is cut to the
  // buffer, so the walk below stays inside it.
  const size_t end = std::min<size_t>(ABuffer->cbBuffer, 4 + static_cast<size_t>(ReadU32(data)));
  size_t at = 4;
  // Each entry is a four-byte extension, a two-byte length and the list. Offering h2 and http/1.1
  // takes 3 + 9 = 12 list bytes, so with the 6-byte entry header the size field says 18 and the
  // buffer holds 22.
  while (at < end) {
    if (end - at < 6) return false;
    const uint32_t extension = ReadU32(data + at);
    const size_t length = data[at + 4] | data[at + 5] << 8;
    at += 6;
    if (end - at < length) return false;
    if (extension == SecApplicationProtocolNegotiationExt_ALPN) {
      // Each name has a one-byte length before it, and the names must fill the list exactly. For
      // the 12 bytes of h2 and http/1.1, k goes 0, 3, 12; an empty name or one that runs past the
      // end is refused.
      for (size_t k = 0; k < length;) {
        const size_t name = data[at + k];
        if (name == 0 || k + 1 + name > length) return false;
        k += 1 + name;
      }
      VList.assign(data + at, data + at + length);
    }
    at += length;
  }
  return true;
}

// Delivers a token in one of two ways: in a block from malloc that the caller frees with
// FreeContextBuffer, or in the caller's own buffer, where cbBuffer is the capacity on entry. An
// empty token succeeds either way and leaves a size of 0; without an output buffer it is the only
// token that succeeds.
SECURITY_STATUS WriteToken(SecBuffer* AOut, uint32_t AContextReq, const std::vector<uint8_t>& AToken) {
  if (!AOut) return AToken.empty() ? SEC_E_OK : SEC_E_INVALID_PARAMETER;
  if (AContextReq & ISC_REQ_ALLOCATE_MEMORY) {
    AOut->pvBuffer = nullptr;
    AOut->cbBuffer = 0;
    if (AToken.empty()) return SEC_E_OK;
    void* block = std::malloc(AToken.size());
    if (!block) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(block, AToken.data(), AToken.size());
    AOut->pvBuffer = block;
  } else {
    if (AToken.size() > AOut->cbBuffer || (!AOut->pvBuffer && !AToken.empty())) return SEC_E_BUFFER_TOO_SMALL;
    if (!AToken.empty()) std::memcpy(AOut->pvBuffer, AToken.data(), AToken.size());
  }
  AOut->cbBuffer = static_cast<uint32_t>(AToken.size());
  return SEC_E_OK;
}

// The stored certificates of a DER chain (those the crypto cannot read left out).
std::vector<TStoredCertificate> DescribeChain(const std::vector<std::vector<uint8_t>>& AChain) {
  std::vector<TStoredCertificate> certificates;
  const TCertificateCrypto* crypto = CertificateCrypto();
  for (const std::vector<uint8_t>& der : AChain) {
    TStoredCertificate certificate;
    if (crypto && crypto->ReadDER(der.data(), der.size(), certificate)) certificates.push_back(std::move(certificate));
  }
  return certificates;
}

// Without manual validation the package checks the server itself, as the SSL policy would.
SECURITY_STATUS ValidateServer(TContext& AContext) {
  std::vector<std::vector<uint8_t>> chain;
  AContext.Engine->PeerChain(AContext.Session, chain);
  PCCERT_CONTEXT leaf = NewMemoryCertificateContext(DescribeChain(chain));
  if (!leaf) return SEC_E_CERT_UNKNOWN;
  const char* usages[] = {szOID_PKIX_KP_SERVER_AUTH, szOID_SERVER_GATED_CRYPTO, szOID_SGC_NETSCAPE};
  // The OR match accepts a certificate that carries any one of the three server usages.
  CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_OR, {3, usages}}};
  PCCERT_CHAIN_CONTEXT chainContext = nullptr;
  // Assumed until the policy check has given its verdict, so a chain that cannot be built, or a
  // check that cannot run, ends as SEC_E_UNTRUSTED_ROOT and not as success.
  uint32_t status = CERT_E_CHAINING;
  if (CertGetCertificateChain(nullptr, leaf, nullptr, nullptr, &para, 0, nullptr, &chainContext)) {
    // The policy parameters only point to this text, so it must live until the check below has
    // returned.
    const std::u16string name = Utf8ToWide(AContext.ServerName);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), AUTHTYPE_SERVER, 0, name.c_str()};
    CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
    CERT_CHAIN_POLICY_STATUS result{sizeof(result), 0, 0, 0, nullptr};
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chainContext, &policy, &result)) status = result.dwError;
    CertFreeCertificateChain(chainContext);
  }
  CertFreeCertificateContext(leaf);
  switch (status) {
    case 0: return SEC_E_OK;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: return SEC_E_UNTRUSTED_ROOT;
    case CERT_E_EXPIRED: return SEC_E_CERT_EXPIRED;
    case CERT_E_CN_NO_MATCH: return SEC_E_WRONG_PRINCIPAL;
    default: return SEC_E_CERT_UNKNOWN;
  }
}

// Marks the context failed with AStatus, keeping the reason in words: AText, else the engine's.
SECURITY_STATUS Fail(TContext& AContext, SECURITY_STATUS AStatus, const std::string& AText = {}) {
  AContext.Stage = stFailed;
  AContext.Failure = !AText.empty() ? AText : AContext.Engine->FailureText(AContext.Session);
  return AStatus;
}

constexpr const char* cNoRecord = "what the server sent is no TLS record";

// Gives the version number TLS uses on the wire. The caller passes only the four TLS client bits,
// so the default case stands for TLS 1.3.
uint16_t VersionOf(uint32_t AProtocolBit) {
  switch (AProtocolBit) {
    case SP_PROT_TLS1_0_CLIENT: return 0x0301;
    case SP_PROT_TLS1_1_CLIENT: return 0x0302;
    case SP_PROT_TLS1_2_CLIENT: return 0x0303;
    default: return 0x0304;
  }
}

}  // namespace

// Affects credentials acquired from now on. Existing ones keep the engine they were made with and
// pass it to their contexts, so a session is freed by the engine that created it.
void SetSChannelEngine(const TSChannelEngine* AEngine) {
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Engine = AEngine;
}

namespace schannel_package {

// Both sides are raised to upper case because this package name is in mixed case. The comparison
// ends at the first difference or at the common terminating zero.
bool IsPackage(const SEC_WCHAR* AName) {
  if (!AName) return false;
  for (size_t i = 0;; ++i) {
    char16_t a = AName[i], b = kPackageName[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
    if (a != b) return false;
    if (!b) return true;
  }
}

// Looks at the tag alone, not at whether the handle is still live. That is enough to choose the
// package, which then answers SEC_E_INVALID_HANDLE for a number it no longer knows.
bool IsCredentials(const CredHandle* AHandle) { return AHandle && AHandle->dwUpper == kCredentialsTag; }
bool IsContext(const CtxtHandle* AHandle) { return AHandle && AHandle->dwUpper == kContextTag; }

SECURITY_STATUS QuerySecurityPackageInfoW(SecPkgInfoW** ppPackageInfo) {
  if (!ppPackageInfo) return SEC_E_INVALID_PARAMETER;
  *ppPackageInfo = nullptr;
  if (!Engine()) return SEC_E_SECPKG_NOT_FOUND;
  return NewSecPkgInfo(kPackageName, kPackageComment, 14, kMaxToken, ppPackageInfo);
}

// Without pAuthData the credentials have no client certificate, no version limits from the caller,
// and the package validates the server itself.
SECURITY_STATUS AcquireCredentialsHandleW(uint32_t fCredentialUse, void* pAuthData, CredHandle* phCredential,
                                          TimeStamp* ptsExpiry) {
  if (!phCredential) return SEC_E_INVALID_PARAMETER;
  const TSChannelEngine* engine = Engine();
  if (!engine) return SEC_E_SECPKG_NOT_FOUND;
  // A client package: there are no server credentials.
  if (fCredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  auto credentials = std::make_shared<TCredentials>();
  credentials->Engine = engine;
  TSChannelEngineCredentials request;
  if (pAuthData) {
    const auto* cred = static_cast<const SCHANNEL_CRED*>(pAuthData);
    if (cred->dwVersion != SCHANNEL_CRED_VERSION || (cred->cCreds && !cred->paCred)) return SEC_E_UNKNOWN_CREDENTIALS;
    credentials->ManualValidation = (cred->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION) != 0;
    if (cred->cCreds) {
      const TStoredCertificate* certificate = StoredCertificateOf(cred->paCred[0]);
      // A certificate without its private key cannot prove anything.
      if (!certificate || certificate->PrivateKeyPEM.empty()) return SEC_E_NO_CREDENTIALS;
      // A copy, so the caller may release its certificate context once this call returns. Only the
      // first certificate of the array is used.
      credentials->Certificate = std::make_unique<TStoredCertificate>(*certificate);
    }
    // Enabled protocols: the lowest and highest client version asked for; SSL 3 is not offered.
    const uint32_t protocols = cred->grbitEnabledProtocols & ~(SP_PROT_SSL3_CLIENT | SP_PROT_SSL3_SERVER);
    // Asking for nothing but SSL 3 leaves no protocol and fails here, whereas a mask of zero sets
    // no limits and passes.
    if (cred->grbitEnabledProtocols && !protocols) return SEC_E_ALGORITHM_MISMATCH;
    // A server bit stands for its client bit, one place up.
    const uint32_t client = (protocols | protocols << 1) & (SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT |
                                                           SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    // The client bits lie two places apart, hence the shift by 2. The first hit sets the minimum
    // and each hit moves the maximum: TLS 1.0 with TLS 1.2 gives 0x0301 to 0x0303. The request
    // holds just these two ends, so a gap between them is not expressed.
    for (uint32_t bit = SP_PROT_TLS1_0_CLIENT; bit <= SP_PROT_TLS1_3_CLIENT; bit <<= 2)
      if (client & bit) {
        if (!request.MinVersion) request.MinVersion = VersionOf(bit);
        request.MaxVersion = VersionOf(bit);
      }
  }
  request.Certificate = credentials->Certificate.get();
  SECURITY_STATUS status = SEC_E_OK;
  credentials->Handle = engine->NewCredentials(request, status);
  // A nil handle must not be reported as success, so a status that is no error is replaced by
  // SEC_E_INTERNAL_ERROR.
  if (!credentials->Handle) return status < 0 ? status : SEC_E_INTERNAL_ERROR;
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  const NativeUInt id = s.NextHandle++;
  s.Credentials.emplace(id, std::move(credentials));
  *phCredential = {id, kCredentialsTag};
  if (ptsExpiry) *ptsExpiry = kNever;
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* phCredential) {
  // Declared outside the block so that the last reference, and with it the engine's
  // FreeCredentials, goes after the state's lock is released.
  std::shared_ptr<TCredentials> credentials;
  {
    TState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    auto found = phCredential ? s.Credentials.find(phCredential->dwLower) : s.Credentials.end();
    if (found == s.Credentials.end()) return SEC_E_INVALID_HANDLE;
    credentials = std::move(found->second);
    s.Credentials.erase(found);
  }
  // Released here, outside the lock (a context may still hold them).
  return SEC_E_OK;
}

// The first call, without phContext, creates the session and returns its opening message. Later
// calls pass the server's bytes in and return what must be sent back, until SEC_E_OK opens the
// context. Bytes not used are reported through the second input buffer.
SECURITY_STATUS InitializeSecurityContextW(CredHandle* phCredential, CtxtHandle* phContext,
                                           const SEC_WCHAR* pszTargetName, uint32_t fContextReq,
                                           SecBufferDesc* pInput, CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                                           uint32_t* pfContextAttr, TimeStamp* ptsExpiry) {
  if (pfContextAttr) *pfContextAttr = fContextReq & kGrantedRequirements;
  if (ptsExpiry) *ptsExpiry = kNever;
  SecBuffer* out = BufferOfType(pOutput, SECBUFFER_TOKEN);
  // Cleared before anything can fail, so a caller that frees the buffer after an error does not
  // free a leftover pointer.
  if (out && (fContextReq & ISC_REQ_ALLOCATE_MEMORY)) {
    out->pvBuffer = nullptr;
    out->cbBuffer = 0;
  }
  std::vector<uint8_t> output;

  if (!phContext) {
    std::shared_ptr<TCredentials> credentials = FindCredentials(phCredential);
    if (!credentials) return SEC_E_INVALID_HANDLE;
    if (!phNewContext) return SEC_E_INVALID_PARAMETER;
    std::vector<uint8_t> alpn;
    if (!ParseApplicationProtocols(BufferOfType(pInput, SECBUFFER_APPLICATION_PROTOCOLS), alpn))
      return SEC_E_INVALID_TOKEN;
    auto context = std::make_shared<TContext>();
    context->Engine = credentials->Engine;
    context->Credentials = credentials;
    context->ServerName = WideToUtf8(pszTargetName);
    context->Session = context->Engine->NewSession(credentials->Handle, context->ServerName, alpn);
    if (!context->Session) return SEC_E_INTERNAL_ERROR;
    // With no input the engine produces the client's first message. The handshake cannot be
    // finished at this point, so a result other than SEC_I_CONTINUE_NEEDED counts as failure, and
    // leaving drops the context together with its session.
    SECURITY_STATUS status = context->Engine->Handshake(context->Session, nullptr, 0, output);
    if (status != SEC_I_CONTINUE_NEEDED) return status < 0 ? status : SEC_E_INTERNAL_ERROR;
    // Written before the context gets a handle, so a failure here leaves nothing registered that
    // the caller could not delete.
    status = WriteToken(out, fContextReq, output);
    if (status != SEC_E_OK) return status;
    TState& s = State();
    NativeUInt id;
    {
      // The lock covers only drawing the number and is released before the shard's lock is taken,
      // so the two are never held together here.
      std::lock_guard<std::mutex> g(s.Lock);
      id = s.NextHandle++;
    }
    TContextShard& shard = s.ShardOf(id);
    std::lock_guard<std::mutex> g(shard.Lock);
    shard.Contexts.emplace(id, std::move(context));
    *phNewContext = {id, kContextTag};
    return SEC_I_CONTINUE_NEEDED;
  }

  std::shared_ptr<TContext> context = FindContext(phContext);
  if (!context) return SEC_E_INVALID_HANDLE;
  // From here on the session belongs to this call; encrypting, decrypting or querying on the same
  // context waits.
  std::lock_guard<std::mutex> lock(context->Lock);
  if (phNewContext) *phNewContext = *phContext;
  // Input is not read in this stage, because the server's handshake records arrive through
  // DecryptMessage. The caller comes here to collect what must be sent in reply.
  if (context->Stage == stRenegotiate) {
    // What the session has to send for the new handshake, and whether it is over.
    SECURITY_STATUS status = context->Engine->Handshake(context->Session, nullptr, 0, output);
    if (status == SEC_E_OK) {
      // The server may present another certificate in a new handshake, so it is validated again; a
      // refusal turns the stage just set into stFailed.
      context->Stage = stOpen;
      if (!context->Credentials->ManualValidation) status = ValidateServer(*context);
    }
    if (status < 0) Fail(*context, status);
    const SECURITY_STATUS written = WriteToken(out, fContextReq, output);
    return written != SEC_E_OK ? written : status;
  }
  if (context->Stage != stHandshake && context->Stage != stAwaitCredentials) return SEC_E_OUT_OF_SEQUENCE;
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  if (context->Stage == stAwaitCredentials) {
    // The credentials of this call answer the server's request (new ones, or the same without a
    // certificate).
    std::shared_ptr<TCredentials> credentials = FindCredentials(phCredential);
    if (!credentials) return SEC_E_INVALID_HANDLE;
    // A nil certificate tells the engine to go on without one. The handshake is then resumed
    // without input, since the server's request was already consumed by the earlier call.
    context->Engine->SetClientCertificate(context->Session, credentials->Certificate.get());
    context->Stage = stHandshake;
    status = context->Engine->Handshake(context->Session, nullptr, 0, output);
  }
  SecBuffer* in = BufferOfType(pInput, SECBUFFER_TOKEN);
  const auto* data = in ? static_cast<const uint8_t*>(in->pvBuffer) : nullptr;
  const size_t total = data ? in->cbBuffer : 0;
  size_t taken = 0;
  long missing = 0;
  bool noRecord = false;
  // Feeds whole records one at a time and stops as soon as the engine wants something other than
  // more input, so records behind that point stay untouched for the caller.
  while (status == SEC_I_CONTINUE_NEEDED && taken < total) {
    const long size = TLSRecordSizeAt(data + taken, total - taken);
    if (size < 0) {
      status = SEC_E_ILLEGAL_MESSAGE;
      noRecord = true;
      break;
    }
    if (size == 0) {
      // Either the rest of the header or the rest of the record. With 30 bytes there and a body
      // length of 80, 5 + 80 - 30 = 55 are missing.
      missing = total - taken < SChannelHeaderSize
                    ? static_cast<long>(SChannelHeaderSize - (total - taken))
                    : static_cast<long>(SChannelHeaderSize + (data[taken + 3] << 8 | data[taken + 4]) - (total - taken));
      break;
    }
    status = context->Engine->Handshake(context->Session, data + taken, static_cast<size_t>(size), output);
    taken += static_cast<size_t>(size);
  }
  // Nothing taken and nothing to say: the first record is not all there yet.
  if (status == SEC_I_CONTINUE_NEEDED && taken == 0 && output.empty()) {
    // The second buffer is used for the report unless it is the token buffer itself. With no input
    // at all, missing is 0 and a header's length is asked for.
    if (pInput && pInput->pBuffers && pInput->cBuffers > 1 && in != &pInput->pBuffers[1]) {
      pInput->pBuffers[1].BufferType = SECBUFFER_MISSING;
      pInput->pBuffers[1].cbBuffer = static_cast<uint32_t>(missing > 0 ? missing : SChannelHeaderSize);
    }
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  // The unused bytes are the last cbBuffer bytes of the token buffer: with 200 given and 150 taken
  // it says 50, and the caller must keep them for its next call. This also covers a partial record
  // behind complete ones, which is not reported as missing.
  if (taken < total && pInput && pInput->pBuffers && pInput->cBuffers > 1 && in != &pInput->pBuffers[1]) {
    pInput->pBuffers[1].BufferType = SECBUFFER_EXTRA;
    pInput->pBuffers[1].cbBuffer = static_cast<uint32_t>(total - taken);
  }
  if (status == SEC_E_OK) {
    context->Stage = stOpen;
    if (!context->Credentials->ManualValidation) status = ValidateServer(*context);
  } else if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
    context->Stage = stAwaitCredentials;
  }
  if (status < 0) Fail(*context, status, noRecord ? cNoRecord : "");
  // The output is delivered even when the status is an error, so whatever the engine still
  // produced can be sent. Failing to deliver it outranks the handshake's own status.
  const SECURITY_STATUS written = WriteToken(out, fContextReq, output);
  return written != SEC_E_OK ? written : status;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* phContext) {
  // Lives past the block, so the session is freed after the shard's lock is released and does not
  // hold up other connections.
  std::shared_ptr<TContext> context;
  {
    if (!phContext) return SEC_E_INVALID_HANDLE;
    TContextShard& shard = State().ShardOf(phContext->dwLower);
    std::lock_guard<std::mutex> g(shard.Lock);
    auto found = shard.Contexts.find(phContext->dwLower);
    if (found == shard.Contexts.end()) return SEC_E_INVALID_HANDLE;
    context = std::move(found->second);
    shard.Contexts.erase(found);
  }
  // A call still running on it keeps it until that call is done.
  return SEC_E_OK;
}

// Waits for the context's lock like the message calls do. It does not check the stage, so the
// failure text can still be read from a failed context.
SECURITY_STATUS QueryContextAttributesW(CtxtHandle* phContext, uint32_t ulAttribute, void* pBuffer) {
  std::shared_ptr<TContext> context = FindContext(phContext);
  if (!context) return SEC_E_INVALID_HANDLE;
  if (!pBuffer) return SEC_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(context->Lock);
  switch (ulAttribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
      // The caller sizes its buffers from these: header, trailer and largest message in bytes,
      // then 4 buffers, which matches the one data and three empty buffers DecryptMessage needs.
      auto* sizes = static_cast<SecPkgContext_StreamSizes*>(pBuffer);
      *sizes = {SChannelHeaderSize, SChannelTrailerSize, SChannelMaximumMessage, 4, 16};
      return SEC_E_OK;
    }
    case SECPKG_ATTR_VRN_FAILURE: {
      auto* failure = static_cast<SecPkgContext_VrnFailure*>(pBuffer);
      // A text longer than the field is cut so that the terminating zero still fits.
      const size_t length = std::min(context->Failure.size(), sizeof(failure->Text) - 1);
      std::memcpy(failure->Text, context->Failure.data(), length);
      failure->Text[length] = '\0';
      return SEC_E_OK;
    }
    case SECPKG_ATTR_APPLICATION_PROTOCOL: {
      auto* protocol = static_cast<SecPkgContext_ApplicationProtocol*>(pBuffer);
      // The zeroed record is the answer when no protocol was agreed; a name too long for the field
      // is treated the same way. Asking is therefore no error in either case.
      std::memset(protocol, 0, sizeof(*protocol));
      const std::string selected = context->Engine->SelectedProtocol(context->Session);
      protocol->ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
      if (!selected.empty() && selected.size() <= sizeof(protocol->ProtocolId)) {
        protocol->ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
        protocol->ProtocolIdSize = static_cast<uint8_t>(selected.size());
        std::memcpy(protocol->ProtocolId, selected.data(), selected.size());
      }
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      std::vector<std::vector<uint8_t>> chain;
      context->Engine->PeerChain(context->Session, chain);
      PCCERT_CONTEXT leaf = NewMemoryCertificateContext(DescribeChain(chain));
      *static_cast<PCCERT_CONTEXT*>(pBuffer) = leaf;
      return leaf ? SEC_E_OK : SEC_E_NO_CREDENTIALS;
    }
    case SECPKG_ATTR_ISSUER_LIST_EX: {
      std::vector<std::vector<uint8_t>> names;
      context->Engine->IssuerList(context->Session, names);
      auto* list = static_cast<SecPkgContext_IssuerListInfoEx*>(pBuffer);
      list->aIssuers = nullptr;
      list->cIssuers = 0;
      if (names.empty()) return SEC_E_OK;
      // One block, freed by FreeContextBuffer: the blobs, then their bytes.
      size_t size = names.size() * sizeof(CERT_NAME_BLOB);
      for (const auto& name : names) size += name.size();
      auto* blobs = static_cast<CERT_NAME_BLOB*>(std::malloc(size));
      if (!blobs) return SEC_E_INSUFFICIENT_MEMORY;
      // The name bytes begin behind the last blob, and each blob points into this same block, so
      // the blobs must not be used after the block is freed.
      auto* bytes = reinterpret_cast<uint8_t*>(blobs + names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        std::memcpy(bytes, names[i].data(), names[i].size());
        blobs[i] = {static_cast<uint32_t>(names[i].size()), bytes};
        bytes += names[i].size();
      }
      list->aIssuers = blobs;
      list->cIssuers = static_cast<uint32_t>(names.size());
      return SEC_E_OK;
    }
    default: return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

// Turns one message into TLS records spread over the caller's header, data and trailer buffers.
// Afterwards each cbBuffer tells how many bytes to send from that buffer.
SECURITY_STATUS EncryptMessage(CtxtHandle* phContext, SecBufferDesc* pMessage) {
  std::shared_ptr<TContext> context = FindContext(phContext);
  if (!context) return SEC_E_INVALID_HANDLE;
  SecBuffer* header = BufferOfType(pMessage, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = BufferOfType(pMessage, SECBUFFER_DATA);
  SecBuffer* trailer = BufferOfType(pMessage, SECBUFFER_STREAM_TRAILER);
  if (!header || !data || !trailer || !header->pvBuffer || !trailer->pvBuffer || (!data->pvBuffer && data->cbBuffer))
    return SEC_E_INVALID_TOKEN;
  if (data->cbBuffer > SChannelMaximumMessage) return SEC_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(context->Lock);
  if (context->Stage == stClosed) return SEC_E_CONTEXT_EXPIRED;
  if (context->Stage != stOpen) return SEC_E_OUT_OF_SEQUENCE;
  // The bytes go out header, data, trailer: they fill the three in that order, in place when the
  // three are one stretch of memory (as the SChannel client lays them out).
  SecBuffer* parts[] = {header, data, trailer};
  const size_t capacity = static_cast<size_t>(header->cbBuffer) + data->cbBuffer + trailer->cbBuffer;
  auto* start = static_cast<uint8_t*>(header->pvBuffer);
  // The plaintext then lies inside the output area, a header's length behind its start, so the
  // engine has to encrypt over its own input. Otherwise a separate block takes the output and is
  // copied out below.
  const bool oneStretch = data->pvBuffer == start + header->cbBuffer &&
                          trailer->pvBuffer == start + header->cbBuffer + data->cbBuffer;
  std::vector<uint8_t> separate;
  if (!oneStretch) separate.resize(capacity);
  uint8_t* out = oneStretch ? start : separate.data();
  size_t length = 0;
  const SECURITY_STATUS status = context->Engine->Encrypt(
      context->Session, static_cast<const uint8_t*>(data->pvBuffer), data->cbBuffer, out, capacity, length);
  if (status != SEC_E_OK) {
    context->Stage = stFailed;
    return status;
  }
  size_t at = 0;
  for (SecBuffer* part : parts) {
    // The trailer takes whatever is left. With buffers of 5, 100 and 40 and 130 bytes of output,
    // the parts become 5, 100 and 25; capacity is their sum, so the rest fits as long as the
    // engine stays within it.
    const size_t n = part == trailer ? length - at : std::min<size_t>(part->cbBuffer, length - at);
    if (!oneStretch && n) std::memcpy(part->pvBuffer, out + at, n);
    part->cbBuffer = static_cast<uint32_t>(n);
    at += n;
  }
  return SEC_E_OK;
}

// Decrypts the first record of the data buffer and rewrites the four buffers to describe its
// parts. It handles one record per call, so the caller passes the extra bytes in again.
SECURITY_STATUS DecryptMessage(CtxtHandle* phContext, SecBufferDesc* pMessage) {
  std::shared_ptr<TContext> context = FindContext(phContext);
  if (!context) return SEC_E_INVALID_HANDLE;
  SecBuffer* record = BufferOfType(pMessage, SECBUFFER_DATA);
  // The record's buffer and three empty ones for its parts and what follows it.
  SecBuffer* spare[3] = {};
  size_t spares = 0;
  // Collects the empty buffers in the order given, which fixes their roles: plaintext, trailer,
  // extra. The data buffer may stand anywhere among them.
  for (uint32_t i = 0; pMessage && pMessage->pBuffers && i < pMessage->cBuffers && spares < 3; ++i)
    if (&pMessage->pBuffers[i] != record && (pMessage->pBuffers[i].BufferType & 0xFFF) == SECBUFFER_EMPTY)
      spare[spares++] = &pMessage->pBuffers[i];
  if (!record || spares < 3 || (!record->pvBuffer && record->cbBuffer)) return SEC_E_INVALID_TOKEN;
  std::lock_guard<std::mutex> lock(context->Lock);
  if (context->Stage == stClosed) return SEC_E_CONTEXT_EXPIRED;
  if (context->Stage != stOpen && context->Stage != stRenegotiate) return SEC_E_OUT_OF_SEQUENCE;
  auto* bytes = static_cast<uint8_t*>(record->pvBuffer);
  const size_t total = record->cbBuffer;
  const long size = TLSRecordSizeAt(bytes, total);
  if (size < 0) return Fail(*context, SEC_E_ILLEGAL_MESSAGE, cNoRecord);
  // Nothing was consumed and the stage is unchanged, so the caller reads more, appends it and
  // calls again with the whole record.
  if (size == 0) {
    spare[0]->BufferType = SECBUFFER_MISSING;
    spare[0]->cbBuffer = static_cast<uint32_t>(
        total < SChannelHeaderSize ? SChannelHeaderSize - total
                                   : SChannelHeaderSize + (bytes[3] << 8 | bytes[4]) - total);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  // In place: the plaintext goes behind the record's header (it is never longer than the body).
  const size_t body = static_cast<size_t>(size) - SChannelHeaderSize;
  size_t plain = 0;
  SECURITY_STATUS status =
      context->Engine->Decrypt(context->Session, bytes, static_cast<size_t>(size), bytes + SChannelHeaderSize, body, plain);
  if (status < 0) return Fail(*context, status);
  // Closing and renegotiation are no errors: the buffers are still filled below and the status
  // tells the caller. After a close both message calls answer SEC_E_CONTEXT_EXPIRED.
  if (status == SEC_I_CONTEXT_EXPIRED) context->Stage = stClosed;
  else if (status == SEC_I_RENEGOTIATE) context->Stage = stRenegotiate;
  // Example: an 85-byte record has a body of 80. With 60 bytes of plaintext, the data starts at
  // offset 5, the trailer covers 20 bytes from offset 65, and in a buffer of 100 the last 15 bytes
  // are extra.
  uint8_t* after = bytes + size;
  *record = {SChannelHeaderSize, SECBUFFER_STREAM_HEADER, bytes};
  *spare[0] = {static_cast<uint32_t>(plain), SECBUFFER_DATA, bytes + SChannelHeaderSize};
  *spare[1] = {static_cast<uint32_t>(body - plain), SECBUFFER_STREAM_TRAILER, bytes + SChannelHeaderSize + plain};
  // When nothing follows the record this buffer keeps its type SECBUFFER_EMPTY, which is how the
  // caller tells that no bytes are left over.
  if (total > static_cast<size_t>(size)) *spare[2] = {static_cast<uint32_t>(total - size), SECBUFFER_EXTRA, after};
  return status;
}

}  // namespace schannel_package

}  // namespace vrn
