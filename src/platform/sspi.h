// The Security Support Provider Interface as the HTTP client's SSPI scheme and the SChannel
// client see it: the records and status codes they pass, the function table that
// InitSecurityInterfaceW hands out, and our stand-in for the library behind it ("security.dll"
// and "secur32.dll" of platform/layer_library.h).
//
// The stand-in offers two client packages. "NTLM" (here): credentials with an explicit identity
// (there is no logged-on Windows user here, so a request for the current user's credentials gets
// SEC_E_NO_CREDENTIALS), and contexts that produce the negotiate message and then answer the
// challenge. The messages themselves come from an engine the HTTP suite installs
// (SetSSPINTLMEngine); without one the package does not exist. Server contexts, signing,
// impersonation and context attributes answer SEC_E_UNSUPPORTED_FUNCTION, and CompleteAuthToken
// is absent from the table, as on a system that never needs it. The TLS package, "Microsoft
// Unified Security Protocol Provider", is platform/sspi_schannel.h; the library hands it every
// call for its name or its handles.
//
// Threads: handles are looked up under one process-wide lock; each credentials or context handle
// is meant for one caller at a time, as with the system's provider.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/types.h"

namespace vrn {

using SECURITY_STATUS = int32_t;
using SEC_WCHAR = char16_t;

// A credentials or context handle: two words, all bits set once freed.
struct SecHandle {
  NativeUInt dwLower;
  NativeUInt dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using TimeStamp = int64_t;

struct SecBuffer {
  uint32_t cbBuffer;
  uint32_t BufferType;
  void* pvBuffer;
};

struct SecBufferDesc {
  uint32_t ulVersion;
  uint32_t cBuffers;
  SecBuffer* pBuffers;
};

struct SecPkgInfoW {
  uint32_t fCapabilities;
  uint16_t wVersion;
  uint16_t wRPCID;
  uint32_t cbMaxToken;
  SEC_WCHAR* Name;
  SEC_WCHAR* Comment;
};

// An explicit identity; lengths count characters without the terminating zero.
struct SEC_WINNT_AUTH_IDENTITY_W {
  const SEC_WCHAR* User;
  uint32_t UserLength;
  const SEC_WCHAR* Domain;
  uint32_t DomainLength;
  const SEC_WCHAR* Password;
  uint32_t PasswordLength;
  uint32_t Flags;
};

constexpr uint32_t SECPKG_CRED_INBOUND = 1;
constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr uint32_t SECPKG_CRED_BOTH = 3;
constexpr uint32_t SECBUFFER_VERSION = 0;
constexpr uint32_t SECBUFFER_TOKEN = 2;
constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;
constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = static_cast<SECURITY_STATUS>(0x80090310);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);
constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = static_cast<SECURITY_STATUS>(0x8009035D);

using ACQUIRE_CREDENTIALS_HANDLE_FN_W = SECURITY_STATUS (*)(const SEC_WCHAR* pszPrincipal, const SEC_WCHAR* pszPackage,
                                                           uint32_t fCredentialUse, void* pvLogonId, void* pAuthData,
                                                           void* pGetKeyFn, void* pvGetKeyArgument,
                                                           CredHandle* phCredential, TimeStamp* ptsExpiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(CredHandle* phCredential);
using INITIALIZE_SECURITY_CONTEXT_FN_W =
    SECURITY_STATUS (*)(CredHandle* phCredential, CtxtHandle* phContext, const SEC_WCHAR* pszTargetName,
                        uint32_t fContextReq, uint32_t Reserved1, uint32_t TargetDataRep, SecBufferDesc* pInput,
                        uint32_t Reserved2, CtxtHandle* phNewContext, SecBufferDesc* pOutput, uint32_t* pfContextAttr,
                        TimeStamp* ptsExpiry);
using ACCEPT_SECURITY_CONTEXT_FN =
    SECURITY_STATUS (*)(CredHandle* phCredential, CtxtHandle* phContext, SecBufferDesc* pInput, uint32_t fContextReq,
                        uint32_t TargetDataRep, CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                        uint32_t* pfContextAttr, TimeStamp* ptsExpiry);
using COMPLETE_AUTH_TOKEN_FN = SECURITY_STATUS (*)(CtxtHandle* phContext, SecBufferDesc* pToken);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle* phContext);
using QUERY_CONTEXT_ATTRIBUTES_FN_W = SECURITY_STATUS (*)(CtxtHandle* phContext, uint32_t ulAttribute, void* pBuffer);
using IMPERSONATE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle* phContext);
using REVERT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle* phContext);
using MAKE_SIGNATURE_FN = SECURITY_STATUS (*)(CtxtHandle* phContext, uint32_t fQOP, SecBufferDesc* pMessage,
                                              uint32_t MessageSeqNo);
using VERIFY_SIGNATURE_FN = SECURITY_STATUS (*)(CtxtHandle* phContext, SecBufferDesc* pMessage, uint32_t MessageSeqNo,
                                                uint32_t* pfQOP);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* pvContextBuffer);
using QUERY_SECURITY_PACKAGE_INFO_FN_W = SECURITY_STATUS (*)(const SEC_WCHAR* pszPackageName,
                                                             SecPkgInfoW** ppPackageInfo);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle* phContext, uint32_t fQOP, SecBufferDesc* pMessage,
                                               uint32_t MessageSeqNo);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle* phContext, SecBufferDesc* pMessage, uint32_t MessageSeqNo,
                                               uint32_t* pfQOP);

// The entries of the system's table that the scheme calls; nil for what a provider lacks.
struct SecurityFunctionTableW {
  uint32_t dwVersion;
  ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
  INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
  ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
  QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
  IMPERSONATE_SECURITY_CONTEXT_FN ImpersonateSecurityContext;
  REVERT_SECURITY_CONTEXT_FN RevertSecurityContext;
  MAKE_SIGNATURE_FN MakeSignature;
  VERIFY_SIGNATURE_FN VerifySignature;
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
  QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;
  ENCRYPT_MESSAGE_FN EncryptMessage;
  DECRYPT_MESSAGE_FN DecryptMessage;
};
using INIT_SECURITY_INTERFACE_W = SecurityFunctionTableW* (*)();

// The NTLM messages of the package (texts in UTF-8; the engine names this computer as the
// workstation); each returns a status and never raises: the negotiate message for the
// identity's domain, and the authenticate message answering a challenge (SEC_E_INVALID_TOKEN
// when it is none).
struct TSSPINTLMEngine {
  SECURITY_STATUS (*Negotiate)(const std::string& ADomain, std::vector<uint8_t>& VMessage);
  SECURITY_STATUS (*Authenticate)(const std::vector<uint8_t>& AChallenge, const std::string& ADomain,
                                  const std::string& AUser, const std::string& APassword,
                                  std::vector<uint8_t>& VMessage);
};
// Installs the engine (static, never freed); nil removes it.
void SetSSPINTLMEngine(const TSSPINTLMEngine* AEngine);

// The package's largest token.
constexpr uint32_t SSPINTLMMaxToken = 2888;

// For the library's packages: a package record with its name and comment in one block (freed by
// FreeContextBuffer); SEC_E_INSUFFICIENT_MEMORY when there is no memory for it.
SECURITY_STATUS NewSecPkgInfo(const char16_t* AName, const char16_t* AComment, uint16_t ARPCID, uint32_t AMaxToken,
                              SecPkgInfoW** VInfo);

}  // namespace vrn
