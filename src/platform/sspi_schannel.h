// The second package of our SSPI library (platform/sspi.h): the system's TLS provider,
// "Microsoft Unified Security Protocol Provider", for clients. It takes SCHANNEL_CRED
// credentials (protocol versions, manual validation, one client certificate of the stores of
// platform/crypt32.h) and gives contexts whose handshake, message encryption and attributes
// behave as the SChannel client expects of them.
//
// Records first: the package reads TLS record headers itself and hands the engine only whole
// records, one at a time. So a partial record is SEC_E_INCOMPLETE_MESSAGE with nothing taken,
// the bytes behind the last handshake record (or behind the one record a DecryptMessage takes)
// come back as SECBUFFER_EXTRA, and what the engine makes of a record never depends on bytes
// that follow it. Post-handshake messages (session tickets, key updates) are taken in by
// DecryptMessage and answered as SEC_E_OK without data. A TLS 1.2 server's renegotiation request
// starts a new handshake: its records (and application data among them) keep going through
// DecryptMessage, which answers SEC_I_RENEGOTIATE (with the record's plaintext, if any) whenever
// the session has handshake messages to send or has finished; InitializeSecurityContext with no
// input then hands them out and answers SEC_I_CONTINUE_NEEDED, or SEC_E_OK at the end. Until that
// end EncryptMessage answers SEC_E_OUT_OF_SEQUENCE: messages wait.
//
// The cryptography is an engine the TLS room installs over OpenSSL (SetSChannelEngine); without
// one the package does not exist (SEC_E_SECPKG_NOT_FOUND).
//
// Threads: a context is used by one call at a time (a lock per context), so a reader and a
// writer may share it; a context deleted while a call runs on it goes once that call is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/sspi.h"

namespace vrn {

constexpr const char16_t* UNISP_NAME_W = u"Microsoft Unified Security Protocol Provider";

// SCHANNEL_CRED.
constexpr uint32_t SCHANNEL_CRED_VERSION = 4;
constexpr uint32_t SP_PROT_SSL3_SERVER = 0x00000010;
constexpr uint32_t SP_PROT_SSL3_CLIENT = 0x00000020;
constexpr uint32_t SP_PROT_TLS1_0_SERVER = 0x00000040;
constexpr uint32_t SP_PROT_TLS1_0_CLIENT = 0x00000080;
constexpr uint32_t SP_PROT_TLS1_1_SERVER = 0x00000100;
constexpr uint32_t SP_PROT_TLS1_1_CLIENT = 0x00000200;
constexpr uint32_t SP_PROT_TLS1_2_SERVER = 0x00000400;
constexpr uint32_t SP_PROT_TLS1_2_CLIENT = 0x00000800;
constexpr uint32_t SP_PROT_TLS1_3_SERVER = 0x00001000;
constexpr uint32_t SP_PROT_TLS1_3_CLIENT = 0x00002000;
constexpr uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x00000008;
constexpr uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x00000010;

struct SCHANNEL_CRED {
  uint32_t dwVersion;
  uint32_t cCreds;
  PCCERT_CONTEXT* paCred;
  HCERTSTORE hRootStore;
  uint32_t cMappers;
  void** aphMappers;
  uint32_t cSupportedAlgs;
  uint32_t* palgSupportedAlgs;
  uint32_t grbitEnabledProtocols;
  uint32_t dwMinimumCipherStrength;
  uint32_t dwMaximumCipherStrength;
  uint32_t dwSessionLifespan;
  uint32_t dwFlags;
  uint32_t dwCredFormat;
};

// Context requirements and the attributes granted.
constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x00000004;
constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x00000008;
constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x00000010;
constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr uint32_t ISC_REQ_EXTENDED_ERROR = 0x00004000;
constexpr uint32_t ISC_REQ_STREAM = 0x00008000;

// Buffer types beyond SECBUFFER_TOKEN.
constexpr uint32_t SECBUFFER_EMPTY = 0;
constexpr uint32_t SECBUFFER_DATA = 1;
constexpr uint32_t SECBUFFER_MISSING = 4;
constexpr uint32_t SECBUFFER_EXTRA = 5;
constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;
constexpr uint32_t SECBUFFER_APPLICATION_PROTOCOLS = 18;

// Context attributes.
constexpr uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
constexpr uint32_t SECPKG_ATTR_APPLICATION_PROTOCOL = 35;
constexpr uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr uint32_t SECPKG_ATTR_ISSUER_LIST_EX = 0x59;

struct SecPkgContext_StreamSizes {
  uint32_t cbHeader;
  uint32_t cbTrailer;
  uint32_t cbMaximumMessage;
  uint32_t cBuffers;
  uint32_t cbBlockSize;
};

// One block, freed with FreeContextBuffer.
struct SecPkgContext_IssuerListInfoEx {
  CERT_NAME_BLOB* aIssuers;
  uint32_t cIssuers;
};

constexpr uint32_t SecApplicationProtocolNegotiationStatus_None = 0;
constexpr uint32_t SecApplicationProtocolNegotiationStatus_Success = 1;
constexpr uint32_t SecApplicationProtocolNegotiationExt_ALPN = 2;

// Our package's own attribute: why the context failed, in words (the alert the server sent, the
// reason the library gave, bytes that are no TLS record); empty while it has not failed.
constexpr uint32_t SECPKG_ATTR_VRN_FAILURE = 0x80000101;
struct SecPkgContext_VrnFailure {
  char Text[256];  // NUL-terminated
};

struct SecPkgContext_ApplicationProtocol {
  uint32_t ProtoNegoStatus;
  uint32_t ProtoNegoExt;
  uint8_t ProtocolIdSize;
  uint8_t ProtocolId[255];
};

constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090317);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<SECURITY_STATUS>(0x80090322);
constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = static_cast<SECURITY_STATUS>(0x80090325);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090327);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090328);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<SECURITY_STATUS>(0x80090331);

// The package's stream sizes. The trailer leaves room for the record overhead and for what the
// session had to send unasked while decrypting (a key update, a warning), which goes out ahead
// of the next record; the engine refuses records that would leave more than SChannelPendingLimit
// bytes of such output.
constexpr uint32_t SChannelHeaderSize = 5;
constexpr uint32_t SChannelMaximumMessage = 16384;
constexpr uint32_t SChannelTrailerSize = 2048;
constexpr size_t SChannelPendingLimit = 1024;
// The largest record body TLS allows (a TLS 1.2 ciphertext).
constexpr size_t SChannelMaximumRecordBody = 16384 + 2048;

// The size of the whole record at the start of AData: 0 while it is not all there, -1 when the
// bytes are no TLS record header (unknown content type, major version other than 3, a body over
// SChannelMaximumRecordBody).
long TLSRecordSizeAt(const uint8_t* AData, size_t ALength);

// ---------------------------------------------------------------------------------------------
// The engine (installed by the TLS room)
// ---------------------------------------------------------------------------------------------

struct TSChannelEngineCredentials {
  uint16_t MinVersion = 0;  // protocol versions (0x0301 TLS 1.0 ... 0x0304 TLS 1.3); 0: the
  uint16_t MaxVersion = 0;  // library's own bound
  const TStoredCertificate* Certificate = nullptr;  // the client certificate with its key; nil: none
};

// Each entry returns a status and never raises. Sessions are used under their context's lock.
struct TSChannelEngine {
  // A client context for sessions of these credentials. Nil with SEC_E_SECPKG_NOT_FOUND when the
  // library cannot be loaded, SEC_E_UNKNOWN_CREDENTIALS when it refuses the certificate or key.
  void* (*NewCredentials)(const TSChannelEngineCredentials& ACredentials, SECURITY_STATUS& VStatus);
  void (*FreeCredentials)(void* ACredentials);
  // A session naming AServerName (empty, or an IP address: no server name goes out) and offering
  // the ALPN protocol list AALPN (wire form: length-prefixed names; empty: none). Nil when the
  // library fails.
  void* (*NewSession)(void* ACredentials, const std::string& AServerName, const std::vector<uint8_t>& AALPN);
  void (*FreeSession)(void* ASession);
  // Advances the handshake by one whole record (none on the first call), appending what the
  // session sends to VOutput: SEC_E_OK when it is done, SEC_I_CONTINUE_NEEDED when it waits for
  // more, SEC_I_INCOMPLETE_CREDENTIALS when the server asks for a certificate and none has been
  // decided, a negative status when it failed (its alert in VOutput).
  SECURITY_STATUS (*Handshake)(void* ASession, const uint8_t* ARecord, size_t ALength, std::vector<uint8_t>& VOutput);
  // Decides the certificate a waiting handshake gives the server (nil: none).
  void (*SetClientCertificate)(void* ASession, const TStoredCertificate* ACertificate);
  // One whole record after the handshake: its plaintext (none for a post-handshake message) into
  // VPlain, which has room for ACapacity bytes (the record's body: plaintext is never longer) and
  // may lie within the record; VLength its count. SEC_E_OK, SEC_I_CONTEXT_EXPIRED for
  // close_notify, SEC_I_RENEGOTIATE while a new handshake the server asked for runs and has
  // messages to send or has just ended (Handshake without a record hands them out), or a
  // negative status.
  SECURITY_STATUS (*Decrypt)(void* ASession, const uint8_t* ARecord, size_t ALength, uint8_t* VPlain,
                             size_t ACapacity, size_t& VLength);
  // One record of ALength (at most SChannelMaximumMessage) bytes, with whatever the session had
  // to send before it, into VOut (room for ACapacity bytes; it may hold AData); VLength their
  // count. SEC_E_BUFFER_TOO_SMALL when they do not fit.
  SECURITY_STATUS (*Encrypt)(void* ASession, const uint8_t* AData, size_t ALength, uint8_t* VOut, size_t ACapacity,
                             size_t& VLength);
  // The server's certificate chain as it came (its own certificate first; DER).
  void (*PeerChain)(void* ASession, std::vector<std::vector<uint8_t>>& VChain);
  // The authorities the server names in its certificate request (DER names).
  void (*IssuerList)(void* ASession, std::vector<std::vector<uint8_t>>& VNames);
  // The protocol ALPN selected; empty when none.
  std::string (*SelectedProtocol)(void* ASession);
  // Why the session's last failed step failed, in words; empty when it gave no reason.
  std::string (*FailureText)(void* ASession);
};

// Installs the engine (static, never freed); nil removes it.
void SetSChannelEngine(const TSChannelEngine* AEngine);

// The package behind the library's exports (platform/sspi.cpp hands every call for the package's
// name or handles here).
namespace schannel_package {

bool IsPackage(const SEC_WCHAR* AName);
bool IsCredentials(const CredHandle* AHandle);
bool IsContext(const CtxtHandle* AHandle);
SECURITY_STATUS QuerySecurityPackageInfoW(SecPkgInfoW** ppPackageInfo);
SECURITY_STATUS AcquireCredentialsHandleW(uint32_t fCredentialUse, void* pAuthData, CredHandle* phCredential,
                                          TimeStamp* ptsExpiry);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* phCredential);
SECURITY_STATUS InitializeSecurityContextW(CredHandle* phCredential, CtxtHandle* phContext,
                                           const SEC_WCHAR* pszTargetName, uint32_t fContextReq,
                                           SecBufferDesc* pInput, CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                                           uint32_t* pfContextAttr, TimeStamp* ptsExpiry);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* phContext);
SECURITY_STATUS QueryContextAttributesW(CtxtHandle* phContext, uint32_t ulAttribute, void* pBuffer);
SECURITY_STATUS EncryptMessage(CtxtHandle* phContext, SecBufferDesc* pMessage);
SECURITY_STATUS DecryptMessage(CtxtHandle* phContext, SecBufferDesc* pMessage);

}  // namespace schannel_package

}  // namespace vrn
