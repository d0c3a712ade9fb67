// The certificate functions of Windows' crypt32 as the SChannel client calls them, over the
// certificate stores of platform/cert_store.h, and our stand-in for the library behind them
// ("crypt32.dll" of platform/layer_library.h).
//
// Stores and certificate contexts are reference-counted: a context keeps its store alive, so a
// context found in a store outlives the store's close, as on Windows. Chain contexts own the
// contexts of their elements. Only the fields and constants the client uses are declared.
//
// A system store reads its folder afresh when a search starts (a search that goes on from a
// previous result stays with what it started with), so it sees certificates added meanwhile.
//
// Threads: a handle may be used from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cert_store.h"
#include "platform/socket_errors.h"

namespace vrn {

using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;

constexpr uint32_t X509_ASN_ENCODING = 0x00000001;
constexpr uint32_t PKCS_7_ASN_ENCODING = 0x00010000;
constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
constexpr uintptr_t CERT_STORE_PROV_SYSTEM_W = 10;
constexpr uintptr_t CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;
constexpr uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr uint32_t CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr uint32_t CERT_FIND_ANY = 0;
constexpr uint32_t CERT_FIND_HASH = 0x00010000;
constexpr uint32_t CERT_FIND_SHA1_HASH = CERT_FIND_HASH;
constexpr uint32_t CERT_CHAIN_FIND_BY_ISSUER = 1;
constexpr uint32_t CRYPT_STRING_HEX = 0x00000004;
constexpr uintptr_t CERT_CHAIN_POLICY_SSL = 4;
constexpr uint32_t AUTHTYPE_CLIENT = 1;
constexpr uint32_t AUTHTYPE_SERVER = 2;
constexpr uint32_t USAGE_MATCH_TYPE_AND = 0;
constexpr uint32_t USAGE_MATCH_TYPE_OR = 1;
constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
constexpr const char* szOID_SERVER_GATED_CRYPTO = "1.3.6.1.4.1.311.10.3.3";
constexpr const char* szOID_SGC_NETSCAPE = "2.16.840.1.113730.4.1";

// Win32 errors of these functions (GetLastError after a failure), with ERROR_INVALID_PARAMETER
// of platform/socket_errors.h.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004;
constexpr uint32_t CRYPT_E_BAD_ENCODE = 0x80092002;
constexpr uint32_t ERROR_INVALID_PASSWORD = 0x56;

struct CRYPT_DATA_BLOB {
  uint32_t cbData;
  uint8_t* pbData;
};
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;

struct CERT_CONTEXT {
  uint32_t dwCertEncodingType;
  uint8_t* pbCertEncoded;
  uint32_t cbCertEncoded;
  void* pCertInfo;  // not kept here: always nil
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_TRUST_STATUS {
  uint32_t dwErrorStatus;
  uint32_t dwInfoStatus;
};

struct CERT_CHAIN_ELEMENT {
  uint32_t cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
};

struct CERT_SIMPLE_CHAIN {
  uint32_t cbSize;
  CERT_TRUST_STATUS TrustStatus;
  uint32_t cElement;
  CERT_CHAIN_ELEMENT** rgpElement;
};

struct CERT_CHAIN_CONTEXT {
  uint32_t cbSize;
  CERT_TRUST_STATUS TrustStatus;
  uint32_t cChain;
  CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_ENHKEY_USAGE {
  uint32_t cUsageIdentifier;
  const char** rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
  uint32_t dwType;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  uint32_t cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
  uint32_t cbSize;
  const char* pszUsageIdentifier;
  uint32_t dwKeySpec;
  uint32_t dwAcquirePrivateKeyFlags;
  uint32_t cIssuer;
  CERT_NAME_BLOB* rgIssuer;
  void* pfnFindCallback;
  void* pvFindArg;
};

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  uint32_t cbSize;
  uint32_t dwAuthType;
  uint32_t fdwChecks;
  const char16_t* pwszServerName;
};

struct CERT_CHAIN_POLICY_PARA {
  uint32_t cbSize;
  uint32_t dwFlags;
  void* pvExtraPolicyPara;
};

struct CERT_CHAIN_POLICY_STATUS {
  uint32_t cbSize;
  uint32_t dwError;
  int32_t lChainIndex;
  int32_t lElementIndex;
  void* pvExtraPolicyStatus;
};

// Opens a system store of the current user by name (AProv unused); one whose folder is missing
// opens empty. Nil (last error ERROR_INVALID_PARAMETER) only for an unusable name.
HCERTSTORE CertOpenSystemStoreW(uintptr_t AProv, const char16_t* ASubsystemProtocol);
// CERT_STORE_PROV_SYSTEM_W: the store named by pvPara (UTF-16) at the location of the flags;
// with CERT_STORE_OPEN_EXISTING_FLAG a missing folder fails (ERROR_FILE_NOT_FOUND).
// CERT_STORE_PROV_MEMORY: a new empty store. Other providers fail.
HCERTSTORE CertOpenStore(uintptr_t AStoreProvider, uint32_t AEncodingType, uintptr_t ACryptProv, uint32_t AFlags,
                         const void* pvPara);
bool CertCloseStore(HCERTSTORE AStore, uint32_t AFlags);
// CERT_FIND_ANY or CERT_FIND_HASH (pvFindPara a CRYPT_HASH_BLOB of 20 bytes), after
// APrevCertContext (which it frees) or from the start. Nil with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE AStore, uint32_t AEncodingType, uint32_t AFindFlags,
                                          uint32_t AFindType, const void* pvFindPara, PCCERT_CONTEXT APrevCertContext);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT AContext);
bool CertFreeCertificateContext(PCCERT_CONTEXT AContext);
// CERT_CHAIN_FIND_BY_ISSUER: the next certificate of the store (after APrevChainContext, which
// it frees) that has a private key, the usage asked for, and a chain (through the store and the
// CA and Root stores) one of whose certificates was issued by a name of the list (any, when the
// list is empty). Nil with CRYPT_E_NOT_FOUND at the end.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE AStore, uint32_t AEncodingType, uint32_t AFindFlags,
                                          uint32_t AFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT APrevChainContext);
// The chain of a certificate through the certificates of its own store and of the CA and Root
// stores; the usage asked for is kept for the policy check.
bool CertGetCertificateChain(HCERTCHAINENGINE AChainEngine, PCCERT_CONTEXT ACertContext, void* ATime,
                             HCERTSTORE AAdditionalStore, const CERT_CHAIN_PARA* AChainPara, uint32_t AFlags,
                             void* AReserved, PCCERT_CHAIN_CONTEXT* VChainContext);
// CERT_CHAIN_POLICY_SSL for a server (AUTHTYPE_SERVER, the name of the extra parameter): the
// result is true and the status in dwError (0 when the chain passes).
bool CertVerifyCertificateChainPolicy(uintptr_t APolicyOID, PCCERT_CHAIN_CONTEXT AChainContext,
                                      const CERT_CHAIN_POLICY_PARA* APolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* VPolicyStatus);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT AChainContext);
// A memory store with the PKCS#12 file's certificates (the first one with its key); nil with
// ERROR_INVALID_PASSWORD when the file or password is wrong. A nil password is none.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* APFX, const char16_t* APassword, uint32_t AFlags);
// CRYPT_STRING_HEX: hexadecimal digit pairs (white space between them allowed) into bytes. With
// nil ABinary the size needed; false when the text is no such digits or the buffer is small.
bool CryptStringToBinaryW(const char16_t* AString, uint32_t AStringLength, uint32_t AFlags, uint8_t* ABinary,
                          uint32_t* VBinaryLength, uint32_t* VSkip, uint32_t* VFlags);

// For the layer's own security package: the stored certificate behind a context (nil for
// nil), and a context (to be freed) for the first of ACertificates in a new memory store of
// them all.
const TStoredCertificate* StoredCertificateOf(PCCERT_CONTEXT AContext);
PCCERT_CONTEXT NewMemoryCertificateContext(std::vector<TStoredCertificate> ACertificates);

}  // namespace vrn
