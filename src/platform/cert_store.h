// The certificate stores of this system: what the Windows certificate stores are to the
// SChannel client (through the crypt32 stand-in, platform/crypt32.h) and to the HTTP Server
// API's TLS bindings (by thumbprint).
//
// A store is a folder of PEM files:
//
//   <root>/CurrentUser/<store name>/*.pem      (also *.crt and *.cer)
//   <root>/LocalMachine/<store name>/*.pem
//
// <root> is the folder named by the environment variable VRN_CERT_STORE (CertStoreRootVariable),
// read at every call; when it is unset or empty, the per-user default
// $XDG_DATA_HOME/vrnLoadrun/certificates (XDG_DATA_HOME defaulting to ~/.local/share). The
// usual store names are "MY" (certificates with their private keys), "Root" (trusted
// authorities, added to the system's for chain checks), "CA" (intermediate authorities) and
// "Trust"; a name matches its folder without regard to case.
//
// A file gives one entry per certificate it holds, in order. The file's private key (the first
// "PRIVATE KEY" block of any kind, unencrypted) belongs to its first certificate, and that entry's
// chain is the file's further certificates. So "cat cert.pem key.pem intermediate.pem >
// server.pem" makes one usable entry. An entry is found by its thumbprint: the SHA-1 of the
// certificate's DER bytes as 40 hexadecimal digits.
//
// The crypto (reading certificates, thumbprints, PKCS#12 files, chain checks) is the TLS
// room's, over OpenSSL: it installs its table with SetCertificateCrypto. Programs get it by
// calling InstallCertificateStoreCrypto() of tls/schannel_package.h once (the SChannel client
// does so itself). Without it every store reads as empty and a lookup finds nothing.
//
// Threads: every function may be called from any thread; each reads the folder afresh (stores
// are small), so a file added meanwhile is seen by the next call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrn {

constexpr const char* CertStoreRootVariable = "VRN_CERT_STORE";

enum TCertStoreLocation : uint8_t { cslCurrentUser, cslLocalMachine };

// One certificate of a store.
struct TStoredCertificate {
  std::string Thumbprint;              // SHA-1 of DER: 40 upper-case hexadecimal digits
  std::vector<uint8_t> DER;            // the certificate
  std::string CertificatePEM;          // the same as one PEM block
  std::string PrivateKeyPEM;           // its private key as unencrypted PKCS#8 PEM; empty when none
  std::string ChainPEM;                // the further certificates of its file (PEM), in order
  std::vector<uint8_t> SubjectName;    // DER of the subject name
  std::vector<uint8_t> IssuerName;     // DER of the issuer name
  bool ClientAuthentication = false;   // its key usage allows TLS client authentication
  std::string FileName;                // the file it came from; empty when it came from memory
};

// The store root with a trailing "/".
std::string CertStoreRoot();
// The folder of a store, with a trailing "/": an existing folder whose name matches AStoreName
// without regard to case, else the folder of that name (which need not exist).
std::string CertStoreFolder(TCertStoreLocation ALocation, std::string_view AStoreName);
// Reads every entry of a store, files in name order. False when its folder does not exist (an
// empty store then); files that hold no certificate are passed over.
bool ReadCertificateStore(TCertStoreLocation ALocation, std::string_view AStoreName,
                          std::vector<TStoredCertificate>& VCertificates);
// Finds a certificate by thumbprint (40 hexadecimal digits in either case; spaces and colons
// between them are ignored). False when the store or the certificate is not there.
bool FindStoredCertificate(std::string_view AStoreName, std::string_view AThumbprint, TStoredCertificate& VCertificate,
                           TCertStoreLocation ALocation = cslCurrentUser);
// Writes PEM text (certificate, optional key, optional chain: a file as described above) into a
// store as "<thumbprint>.pem", creating the folders (0700) and the file (0600, as it may hold a
// key). The thumbprint of its first certificate; empty when the text holds no certificate or
// the file cannot be written.
std::string AddStoredCertificate(TCertStoreLocation ALocation, std::string_view AStoreName, const std::string& APEMText);

// Thumbprint text: 40 hexadecimal digits of 20 bytes, upper-case.
std::string ThumbprintText(const uint8_t* ABytes, size_t ALength);

// ---------------------------------------------------------------------------------------------
// The crypto behind the stores (installed by the TLS room)
// ---------------------------------------------------------------------------------------------

// Chain-policy statuses of a server certificate check (the Windows trust codes).
constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
constexpr uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
constexpr uint32_t CRYPT_E_REVOKED = 0x80092010;

struct TCertificateCrypto {
  // Reads PEM text: every certificate in order (everything but the key, chain and file name
  // filled) and the first private key as unencrypted PKCS#8 PEM (empty when there is none or it
  // is encrypted). False when the text holds no certificate.
  bool (*ReadPEM)(const std::string& AText, std::vector<TStoredCertificate>& VCertificates,
                  std::string& VPrivateKeyPEM);
  // Describes one DER certificate as ReadPEM does; false when it is none.
  bool (*ReadDER)(const uint8_t* AData, size_t ALength, TStoredCertificate& VCertificate);
  // Reads a PKCS#12 file with APassword (nil: none): the certificate of its key first, with the
  // key, then the others. False when the file or the password is wrong.
  bool (*ReadPFX)(const std::vector<uint8_t>& AData, const char* APassword,
                  std::vector<TStoredCertificate>& VCertificates);
  // Checks a server certificate: a chain through AIntermediates to the system's authorities or
  // to one of ARoots, valid now, for AServerName (a host name or an IP address; empty: no name
  // check) and, with AServerUsage, for TLS server use. 0 or one of the statuses above.
  uint32_t (*VerifyServerChain)(const TStoredCertificate& ALeaf,
                                const std::vector<TStoredCertificate>& AIntermediates,
                                const std::vector<TStoredCertificate>& ARoots, const std::string& AServerName,
                                bool AServerUsage);
};

// Installs the table (static, never freed); nil removes it.
void SetCertificateCrypto(const TCertificateCrypto* ACrypto);
// The installed table, nil when none.
const TCertificateCrypto* CertificateCrypto();

}  // namespace vrn
