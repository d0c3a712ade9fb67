/*
 * Runs the client side of TLS over a connected socket, using an SSPI security package and crypt32.
 * SChannelStart binds the libraries, makes credentials, drives the handshake, checks the server's
 * certificate if asked and returns a session for SChannelFree to release. From then on reads
 * decrypt records from RecvBuffer into DataBuffer, and writes encrypt one record at a time in
 * SendBuffer. Reader and writers share a turn at sending (SendLock, Sending, Queued), which keeps
 * the messages of a renegotiation, handled inside a read, in order with the records. Failure texts
 * are kept per thread.
 */
#include "tls/schannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/crypt32.h"
#include "platform/layer_library.h"
#include "platform/wide_text.h"
#include "rtl/streams.h"
#include "rtl/sysutils.h"
#include "tls/schannel_package.h"
#include "tls/ssl_io_handler.h"
#include "transport/socket/socket_handle.h"
#include "transport/socket/winsock_binding.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Certificate settings and the file helper
// ---------------------------------------------------------------------------------------------

void TvrnSChannelCertificate::Assign(const TPersistent* Source) {
  // The cast gives null for a null source and for one of another class; both go on to the base
  // class.
  if (const auto* s = dynamic_cast<const TvrnSChannelCertificate*>(Source)) {
    CertFilePassword = s->CertFilePassword;
    CertHash = s->CertHash;
    CertFile = s->CertFile;
    CertStoreName = s->CertStoreName;
    CertStorePath = s->CertStorePath;
    VerifyCertificate = s->VerifyCertificate;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnSChannelStream::LoadFromFile(const std::string& aFileName) {
  std::ifstream in(aFileName, std::ios::binary);
  if (!in) throw EFOpenError(Format("Cannot open file \"%s\". %s", {aFileName, SysErrorMessage(ENOENT)}));
  in.seekg(0, std::ios::end);
  // tellg gives -1 when the size cannot be told; the resize below then leaves the data empty, as
  // for an empty file.
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  FData.resize(size > 0 ? static_cast<size_t>(size) : 0);
  if (!FData.empty() && !in.read(reinterpret_cast<char*>(FData.data()), size))
    throw EFOpenError(Format("Cannot open file \"%s\". %s", {aFileName, SysErrorMessage(EIO)}));
}

void TvrnSChannelStream::LoadFromStream(TStream* aSource) {
  // Loads from the source's current position to its end, not the whole stream; a position at or
  // past the end leaves the data empty.
  const Int64 rest = aSource->Size() - aSource->Position();
  FData.resize(static_cast<size_t>(std::max<Int64>(rest, 0)));
  if (!FData.empty()) aSource->ReadBuffer(FData.data(), static_cast<Integer>(FData.size()));
}

namespace {

// ---------------------------------------------------------------------------------------------
// Binding and the one-time initialisation
// ---------------------------------------------------------------------------------------------

constexpr uint32_t kContextRequirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
constexpr uint32_t kStoreEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The size of the receive buffer during the handshake. It has to hold whatever the package has not
// consumed yet, since Receive fails on a full buffer; Handshake changes it to the record size
// afterwards.
constexpr Integer kHandshakeBuffer = 65536;
// In milliseconds, used where the session's own timeout is 0 or less.
constexpr Integer kDefaultHandshakeTimeout = 30000;
// What a receive that waited in vain returns inside the engine.
constexpr Integer kNothingYet = -2;

// Kept per thread: a failure's text has to be fetched on the thread whose call failed, and a
// reader's failure does not overwrite what a writer's thread sees.
thread_local std::string GLastError;
// The policy status of this thread's latest certificate check; SChannelStart sets it back to 0.
thread_local Cardinal GCertStatus = 0;

using TCertOpenSystemStoreW = decltype(&CertOpenSystemStoreW);
using TCertOpenStore = decltype(&CertOpenStore);
using TCertCloseStore = decltype(&CertCloseStore);
using TCertFindCertificateInStore = decltype(&CertFindCertificateInStore);
using TCertFindChainInStore = decltype(&CertFindChainInStore);
using TCertGetCertificateChain = decltype(&CertGetCertificateChain);
using TCertVerifyCertificateChainPolicy = decltype(&CertVerifyCertificateChainPolicy);
using TCertFreeCertificateChain = decltype(&CertFreeCertificateChain);
using TCertFreeCertificateContext = decltype(&CertFreeCertificateContext);
using TPFXImportCertStore = decltype(&PFXImportCertStore);

// State for the whole process. Lock guards the loading and the initialisation; SSPI and MyStore
// are filled in once under it and read without it afterwards, so a session may use them only after
// Initialise has returned true.
struct TBinding {
  std::mutex Lock;
  bool Bound = false;
  HMODULE Crypt32 = nullptr;
  HMODULE Secur32 = nullptr;
  bool Initialised = false;
  std::string InitFailure;  // empty when the initialisation succeeded
  SecurityFunctionTableW SSPI{};
  HCERTSTORE MyStore = nullptr;
};

TBinding& Binding() {
  static TBinding* binding = new TBinding;  // sessions may be freed from exit-time code
  return *binding;
}

// Loads both libraries once; raises with the system's text when one is missing.
void BindLibraries() {
  // Bound is set last: after a raise the next call tries again and keeps a library that had
  // already been loaded.
  TBinding& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  if (b.Bound) return;
  // Our package's engine is the TLS room's: present whenever this engine is.
  InstallSChannelPackage();
  if (!b.Crypt32) b.Crypt32 = LoadLayerLibrary("crypt32.dll");
  if (!b.Crypt32) throw Exception(SysErrorMessage(GetLastError()));
  if (!b.Secur32) b.Secur32 = LoadLayerLibrary("secur32.dll");
  if (!b.Secur32) throw Exception(SysErrorMessage(GetLastError()));
  b.Bound = true;
}

// A crypt32 function, looked up on its first use.
template <class F>
F Crypt32(const char* AName) {
  // Needs the library handle, so BindLibraries must have run. It takes no lock, because Initialise
  // calls it while holding Binding().Lock, and a std::mutex cannot be taken twice by the same
  // thread.
  TBinding& b = Binding();
  auto function = reinterpret_cast<F>(GetLayerProc(b.Crypt32, AName));
  if (!function) throw Exception(Format("%s is missing from crypt32.dll", {AName}));
  return function;
}

// Makes one attempt for the process. A reason kept in InitFailure is reported again by later calls
// rather than tried anew. BindLibraries takes and releases the same lock, so it has to run before
// the guard below.
bool Initialise() {
  BindLibraries();
  TBinding& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  if (!b.Initialised) {
    b.Initialised = true;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetLayerProc(b.Secur32, "InitSecurityInterfaceW"));
    SecurityFunctionTableW* table = init ? init() : nullptr;
    if (!table) {
      b.InitFailure = "InitSecurityInterface() returns nil";
    } else {
      b.SSPI = *table;
      // Opened once and shared by the sessions: CertificateFromIssuers searches it for a client
      // certificate.
      b.MyStore = Crypt32<TCertOpenSystemStoreW>("CertOpenSystemStoreW")(0, u"MY");
      if (!b.MyStore) b.InitFailure = "CertOpenSystemStore(0, 'MY') returns 0";
    }
  }
  // Assigned on success too, which clears an older text on this thread.
  GLastError = b.InitFailure;
  return b.InitFailure.empty();
}

// The function pointers in this table are null until Initialise has filled it.
const SecurityFunctionTableW& SSPI() { return Binding().SSPI; }

std::string Hex8(Cardinal AValue) { return IntToHex(AValue, 8); }

// Why the package says the context failed, after ": " (nothing when it gave no reason).
std::string FailureWords(TSSLInfo& S) {
  // Without a context there is nothing to query; this can happen when a step fails before the
  // first token was made.
  if (!S.Init.Contains(iContext)) return {};
  SecPkgContext_VrnFailure failure{};
  if (SSPI().QueryContextAttributesW(&S.Context, SECPKG_ATTR_VRN_FAILURE, &failure) != SEC_E_OK || !failure.Text[0])
    return {};
  return std::string(": ") + failure.Text;
}

// A chain policy status in words.
const char* ChainStatusWords(Cardinal AStatus) {
  switch (AStatus) {
    case CERT_E_UNTRUSTEDROOT: return "the chain ends in a root that is not trusted";
    case CERT_E_CHAINING: return "no chain to a trusted root could be built";
    case CERT_E_EXPIRED: return "the certificate is expired or not yet valid";
    case CERT_E_CN_NO_MATCH: return "the certificate does not name the host";
    case CERT_E_WRONG_USAGE: return "the certificate is not for a server";
    case CRYPT_E_REVOKED: return "the certificate was revoked";
    default: return "the certificate could not be verified";
  }
}

// ---------------------------------------------------------------------------------------------
// Socket I/O
// ---------------------------------------------------------------------------------------------

Integer SendAll(TSSLInfo& S, const uint8_t* AData, Integer ALength) {
  // send may take just part of the data, so the loop goes on behind what was taken: of 10000 bytes
  // with 4000 accepted, the next call offers 6000 from offset 4000. Success returns the full
  // length. A length of 0 returns 0, which callers read as failure, so they do not pass empty
  // data.
  Integer total = 0;
  while (total < ALength) {
    const int sent = S.Socket->UseHandle([&](TIdStackSocketHandle h) {
      return winsock::send(h, reinterpret_cast<const char*>(AData + total), ALength - total, 0);
    });
    if (sent <= 0) {
      GLastError = "send returns " + IntToStr(winsock::WSAGetLastError());
      // What an earlier round sent is not reported: a record cut in the middle leaves the stream
      // of no use to the server.
      return sent;
    }
    total += sent;
  }
  return total;
}

// One receive behind the bytes held. AWaitMs below 0 blocks; otherwise at most that long for
// the first byte, kNothingYet when none came.
Integer Receive(TSSLInfo& S, Integer AWaitMs) {
  const Integer room = static_cast<Integer>(S.RecvBuffer.size()) - S.RecvCount;
  // Asking recv for 0 bytes could return 0, which would look like a closed connection, so a full
  // buffer is an error of its own.
  if (room <= 0) {
    GLastError = "recv buffer full";
    return -1;
  }
  // A wait of 0 just polls. The result -2 stays distinct from 0, the server's close, and from -1,
  // an error.
  if (AWaitMs >= 0 && !S.Socket->Select(AWaitMs)) return kNothingYet;
  const int result = S.Socket->UseHandle([&](TIdStackSocketHandle h) {
    return winsock::recv(h, reinterpret_cast<char*>(S.RecvBuffer.data() + S.RecvCount), room, 0);
  });
  if (result <= 0) {
    // Read at once, before another socket call on this thread can replace the code.
    S.Error = static_cast<Cardinal>(winsock::WSAGetLastError());
    GLastError = "recv returns " + Hex8(static_cast<Cardinal>(result)) +
                 (result == 0 ? ": the server closed the connection"
                              : ": socket error " + IntToStr(static_cast<Integer>(S.Error.load())));
    return result;
  }
  // New bytes are added behind the old ones, so a record that arrives in pieces grows until the
  // package can use it.
  S.RecvCount += result;
  return result;
}

// Sends a token the package allocated, then returns it to the package.
bool SendToken(TSSLInfo& S, SecBuffer& AToken) {
  // A step that has nothing to send counts as sent.
  if (AToken.cbBuffer == 0 || !AToken.pvBuffer) return true;
  const Integer sent = SendAll(S, static_cast<const uint8_t*>(AToken.pvBuffer), static_cast<Integer>(AToken.cbBuffer));
  // After a failed send the token is still allocated, which is why callers follow up with
  // ReleaseToken. After a successful one pvBuffer is null and that call does nothing.
  if (sent <= 0) return false;
  SSPI().FreeContextBuffer(AToken.pvBuffer);
  AToken.pvBuffer = nullptr;
  AToken.cbBuffer = 0;
  return true;
}

void ReleaseToken(SecBuffer& AToken) {
  if (AToken.pvBuffer) SSPI().FreeContextBuffer(AToken.pvBuffer);
  AToken.pvBuffer = nullptr;
}

// Ends the calling thread's turn at sending (S.Sending, taken under S.SendLock), whose own send
// succeeded when ASent: what other threads made meanwhile goes out first, then a waiting writer
// may make its record. False when a send failed (what was queued is dropped: the connection
// is lost).
bool EndSending(TSSLInfo& S, bool ASent) {
  std::unique_lock<std::mutex> lock(S.SendLock);
  // The queue is looked at again under the lock after each send, so bytes added while the last
  // batch was on its way are sent before the turn ends.
  while (ASent && !S.Queued.empty()) {
    std::vector<uint8_t> bytes;
    bytes.swap(S.Queued);
    // The socket send runs without the lock, so the reader can still add to Queued when this send
    // blocks.
    lock.unlock();
    ASent = SendAll(S, bytes.data(), static_cast<Integer>(bytes.size())) > 0;
    lock.lock();
  }
  S.Queued.clear();
  S.Sending = false;
  lock.unlock();
  // SChannelWrite waits on this until Sending is false. It is told after a failure as well, or it
  // would wait for good.
  S.SendIdle.notify_all();
  return ASent;
}

// ---------------------------------------------------------------------------------------------
// Credentials and client certificates
// ---------------------------------------------------------------------------------------------

uint32_t ProtocolsOf(TwsTLSVersions AVersion) {
  // A chosen version is the one enabled, not the lowest one allowed: tls1_2 sets the TLS 1.2 bits
  // and none for TLS 1.3.
  switch (AVersion) {
    case tls1_0: return 0xF0;
    case tls1_1: return SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_1_CLIENT;
    case tls1_2: return SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_2_CLIENT;
    case tls1_3: return SP_PROT_TLS1_3_SERVER | SP_PROT_TLS1_3_CLIENT;
    default: return 0;  // the package's own choice
  }
}

// S.SChannel must be filled in beforehand. The target is a parameter so that
// AcquireWithCertificate can make new credentials while the session still holds its old ones.
SECURITY_STATUS AcquireInto(TSSLInfo& S, CredHandle& VCredentials) {
  return SSPI().AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                          nullptr, &S.SChannel, nullptr, nullptr, &VCredentials, nullptr);
}

// New credentials with one certificate, replacing the old ones when they could be made.
bool AcquireWithCertificate(TSSLInfo& S, PCCERT_CONTEXT ACertificate) {
  S.SChannel.cCreds = 1;
  // Points at this function's own parameter, so it is cleared right after the call and cannot
  // dangle.
  S.SChannel.paCred = &ACertificate;
  CredHandle fresh{};
  const SECURITY_STATUS status = AcquireInto(S, fresh);
  S.SChannel.paCred = nullptr;
  if (status != SEC_E_OK) {
    // Back to no certificates, to match the cleared pointer.
    S.SChannel.cCreds = 0;
    GLastError = "AcquireCredentialsHandle returns " + Hex8(static_cast<Cardinal>(status));
    return false;
  }
  // The old credentials go only once the new ones exist. After a failure S.Credentials is still
  // valid, both for a handshake that goes on without a certificate and for SChannelFree.
  SSPI().FreeCredentialsHandle(&S.Credentials);
  S.Credentials = fresh;
  return true;
}

const char16_t* StoreNameOf(TvrnSChannelCertStoreName AName) {
  switch (AName) {
    case scsnRoot: return u"Root";
    case scsnTrust: return u"Trust";
    case scsnCA: return u"CA";
    // Every other value means the personal store.
    default: return u"MY";
  }
}

bool CertificateFromStore(TSSLInfo& S) {
  const uint32_t location =
      S.CertStorePath == scspStoreLocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  const char16_t* name = StoreNameOf(S.CertStoreName);
  // The flag for existing stores makes a missing store fail here instead of being created empty.
  HCERTSTORE store = Crypt32<TCertOpenStore>("CertOpenStore")(CERT_STORE_PROV_SYSTEM, kStoreEncoding, 0,
                                                               location | CERT_STORE_OPEN_EXISTING_FLAG, name);
  if (!store) {
    GLastError = "Cannot Open Certificate Store.";
    return false;
  }
  // Closes the store on each way out below, including an exception.
  struct TClose {
    HCERTSTORE Store;
    ~TClose() { Crypt32<TCertCloseStore>("CertCloseStore")(Store, 0); }
  } close{store};
  // A SHA-1 hash is 20 bytes, thus 40 hex digits. Testing this first keeps the conversion within
  // hash[20], and a hash written with separators is refused here because it is longer.
  if (S.CertHash.size() != 40) {
    GLastError = Format("Invalid Certificate Hash Length, must be %d.", {40});
    return false;
  }
  const std::u16string hex = Utf8ToWide(S.CertHash);
  uint8_t hash[20];
  uint32_t size = sizeof(hash);
  if (!CryptStringToBinaryW(hex.c_str(), 40, CRYPT_STRING_HEX, hash, &size, nullptr, nullptr)) {
    GLastError = "Error calling method CryptStringToBinary.";
    return false;
  }
  // By now size holds the number of bytes the conversion wrote.
  CRYPT_HASH_BLOB blob{size, hash};
  PCCERT_CONTEXT certificate =
      Crypt32<TCertFindCertificateInStore>("CertFindCertificateInStore")(store, kStoreEncoding, 0, CERT_FIND_HASH, &blob, nullptr);
  if (!certificate) {
    GLastError = Format("Certificate not found in Store %s with Hash %s", {WideToUtf8(name), S.CertHash});
    return false;
  }
  const bool acquired = AcquireWithCertificate(S, certificate);
  // The search handed out a context that is ours to free, whether or not credentials came of it.
  Crypt32<TCertFreeCertificateContext>("CertFreeCertificateContext")(certificate);
  return acquired;
}

// For a PFX an empty password and no password are different things, so ANoPassword passes a null
// pointer instead of an empty string. The returned store is the caller's to close.
HCERTSTORE ImportPFX(TvrnSChannelStream& AFile, const std::string& APassword, bool ANoPassword) {
  CRYPT_DATA_BLOB blob{static_cast<uint32_t>(AFile.DataSize()), AFile.Data()};
  const std::u16string password = Utf8ToWide(APassword);
  return Crypt32<TPFXImportCertStore>("PFXImportCertStore")(&blob, ANoPassword ? nullptr : password.c_str(), 0);
}

bool CertificateFromFile(TSSLInfo& S) {
  TvrnSChannelStream file;
  file.LoadFromFile(S.CertFile);
  HCERTSTORE store = ImportPFX(file, S.CertFilePassword, false);
  // A file without a password may have been made in either form, so when the setting is empty the
  // second form is tried too. With a password set there is one attempt.
  if (!store && S.CertFilePassword.empty()) store = ImportPFX(file, S.CertFilePassword, true);
  PCCERT_CONTEXT certificate =
      store ? Crypt32<TCertFindCertificateInStore>("CertFindCertificateInStore")(store, kStoreEncoding, 0,
                                                                                 CERT_FIND_ANY, nullptr, nullptr)
            : nullptr;
  bool acquired = false;
  if (!certificate) GLastError = "Cannot import the certificate.";
  else acquired = AcquireWithCertificate(S, certificate);
  // Copes with each state reached above: no store, a store without a certificate, or both. The
  // certificate is freed before its store is closed.
  if (certificate) Crypt32<TCertFreeCertificateContext>("CertFreeCertificateContext")(certificate);
  if (store) Crypt32<TCertCloseStore>("CertCloseStore")(store, 0);
  return acquired;
}

bool CertificateFromIssuers(TSSLInfo& S) {
  // Runs before the issuer list is fetched and the store is searched; the search goes on whatever
  // it did.
  if (S.CredentialsCallBack) S.CredentialsCallBack(&S, S.UserData);
  SecPkgContext_IssuerListInfoEx issuers{};
  // The list names the authorities whose client certificates the server accepts. The package
  // allocates its entries, so they are given back to it at the end.
  const SECURITY_STATUS status = SSPI().QueryContextAttributesW(&S.Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
  if (status != SEC_E_OK) {
    GLastError = "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " + Hex8(static_cast<Cardinal>(status));
    return false;
  }
  CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
  para.cbSize = sizeof(para);
  para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
  para.cIssuer = issuers.cIssuers;
  para.rgIssuer = issuers.aIssuers;
  auto find = Crypt32<TCertFindChainInStore>("CertFindChainInStore");
  bool acquired = false;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The search frees the chain passed in as the previous one, so the loop holds one at a time.
  // acquired is tested first, so a chain that worked is not passed in again and is left for the
  // free below. Each chain offers its first element, the client's own certificate.
  while (!acquired &&
         (chain = find(Binding().MyStore, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain)) != nullptr)
    acquired = AcquireWithCertificate(S, chain->rgpChain[0]->rgpElement[0]->pCertContext);
  if (chain) Crypt32<TCertFreeCertificateChain>("CertFreeCertificateChain")(chain);
  if (issuers.aIssuers) SSPI().FreeContextBuffer(issuers.aIssuers);
  if (!acquired) GLastError = "CertFindChainInStore returns nil";
  return acquired;
}

// ---------------------------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------------------------

// The handshake after the first step: 0 when it is done.
Integer HandshakeLoop(TSSLInfo& S) {
  // The wait covers the whole handshake: a server that answers a little at a time cannot
  // stretch it.
  const Integer wait = S.HandshakeTimeout > 0 ? S.HandshakeTimeout : kDefaultHandshakeTimeout;
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(wait);
  // The first token is already out, so the loop begins by waiting for the server's answer.
  bool readFirst = true;
  for (;;) {
    if (readFirst) {
      // Each receive gets what is left of the total: with 30000 ms allowed and 12000 gone, this
      // one may wait 18000.
      const uint64_t now = GetTickCount64();
      const Integer received = now >= deadline ? kNothingYet : Receive(S, static_cast<Integer>(deadline - now));
      if (received == kNothingYet) {
        // A server that stays silent fails the start as a receive that timed out.
        S.Error = WSAETIMEDOUT;
        GLastError = NoAnswerText(S.Socket->PeerIP(), S.Socket->PeerPort(), wait);
        return -1;
      }
      // The server's end before the handshake is done fails it (a result of 0 is no success).
      if (received <= 0) return -1;
    }
    // The second buffer starts empty so that the package has a place to report bytes it did not
    // use.
    SecBuffer in[2] = {{static_cast<uint32_t>(S.RecvCount), SECBUFFER_TOKEN, S.RecvBuffer.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    uint32_t attributes = 0;
    const SECURITY_STATUS status =
        SSPI().InitializeSecurityContextW(&S.Credentials, &S.Context, nullptr, kContextRequirements, 0,
                                          SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &outDesc, &attributes, nullptr);
    // Kept for the caller whatever the outcome, so after a failure S.Error holds the package's
    // status.
    S.Error = static_cast<Cardinal>(status);
    // Sent before the status is judged: when a step fails the package may have made an alert,
    // which should still reach the server.
    const bool sent = SendToken(S, out);
    ReleaseToken(out);
    if (!sent) return -1;
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      const Integer extra = static_cast<Integer>(in[1].cbBuffer);
      // The unused bytes are the last ones held. With 5000 held and 1200 left over, they move from
      // offset 3800 to the front and RecvCount becomes 1200. The two ranges may overlap, hence
      // memmove.
      std::memmove(S.RecvBuffer.data(), S.RecvBuffer.data() + S.RecvCount - extra, static_cast<size_t>(extra));
      S.RecvCount = extra;
    } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
      // Without leftovers everything was used. An incomplete message is the exception: nothing was
      // used, so the bytes stay and the next receive adds to them.
      S.RecvCount = 0;
    }
    if (status == SEC_E_OK) return 0;
    if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
      readFirst = true;
    } else if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // A hash goes before a file, and a file before a search by issuer. A certificate that was
      // named but cannot be used fails the handshake.
      if (!S.CertHash.empty()) {
        if (!CertificateFromStore(S)) return -1;
      } else if (!S.CertFile.empty()) {
        if (!CertificateFromFile(S)) return -1;
      } else {
        // Without a certificate of ours the handshake goes on without one.
        CertificateFromIssuers(S);
      }
      // The server is now waiting for our answer, so the next step runs at once; a read here would
      // wait for bytes that do not come.
      readFirst = false;
    } else if (status < 0) {
      GLastError = "InitializeSecurityContext returns " + Hex8(static_cast<Cardinal>(status)) + FailureWords(S);
      return -1;
    } else {
      readFirst = false;
    }
  }
}

// Checks the server's certificate in two steps: crypt32 builds a chain for it, then the SSL policy
// judges that chain against the host name. HandshakeLoop must have finished, as the certificate is
// asked from the context.
bool VerifyServer(TSSLInfo& S) {
  PCCERT_CONTEXT certificate = nullptr;
  const SECURITY_STATUS status = SSPI().QueryContextAttributesW(&S.Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK) {
    GLastError = "QueryCredentialsAttributes returns " + Hex8(static_cast<Cardinal>(status));
    return false;
  }
  const char* usages[] = {szOID_PKIX_KP_SERVER_AUTH, szOID_SERVER_GATED_CRYPTO, szOID_SGC_NETSCAPE};
  // One of the three usages is enough, as they are matched with OR.
  CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_OR, {3, usages}}};
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Stays false when either crypt32 call fails, so a check that could not be made counts as not
  // passed.
  bool passed = false;
  // The certificate's own store is passed along because it holds the other certificates the server
  // sent, which may be needed to reach a root.
  if (Crypt32<TCertGetCertificateChain>("CertGetCertificateChain")(nullptr, certificate, nullptr,
                                                                   certificate->hCertStore, &para, 0, nullptr, &chain)) {
    const std::u16string name = Utf8ToWide(S.Servername);
    // The name the certificate has to match. The string must live until the policy call returns,
    // since the structure just points to it.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), AUTHTYPE_SERVER, 0, name.c_str()};
    CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
    CERT_CHAIN_POLICY_STATUS result{sizeof(result), 0, 0, 0, nullptr};
    if (Crypt32<TCertVerifyCertificateChainPolicy>("CertVerifyCertificateChainPolicy")(CERT_CHAIN_POLICY_SSL, chain,
                                                                                       &policy, &result)) {
      // Stored for a pass as well, so SChannelCertStatus gives 0 after a good check.
      GCertStatus = result.dwError;
      // An untrusted root would pass only if someone vouched for it; nobody does here.
      passed = result.dwError == 0;
      if (!passed)
        GLastError = "CertVerifyCertificateChainPolicy.vStatus = " + Hex8(result.dwError) + ": " +
                     ChainStatusWords(result.dwError);
    }
    Crypt32<TCertFreeCertificateChain>("CertFreeCertificateChain")(chain);
  }
  Crypt32<TCertFreeCertificateContext>("CertFreeCertificateContext")(certificate);
  return passed;
}

// One step of a new handshake the server asked for in the middle of the session (TLS 1.2),
// which runs in the reader's reads: the package answered a record with SEC_I_RENEGOTIATE, so
// what the session has to send goes out now. Writers wait until the handshake is over
// (AwaitRenegotiation); the server is checked again then, as at the start. False when it failed.
bool RenegotiationStep(TSSLInfo& S) {
  // No input buffers: the package has already taken in the server's request through
  // DecryptMessage.
  SecBufferDesc inDesc{SECBUFFER_VERSION, 0, nullptr};
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  uint32_t attributes = 0;
  SECURITY_STATUS status;
  bool sent;
  {
    // The messages are made in the send order: a record the writer encrypted before them goes
    // out first, and one it encrypts once the handshake is over (under the new keys) after them.
    std::unique_lock<std::mutex> send(S.SendLock);
    status = SSPI().InitializeSecurityContextW(&S.Credentials, &S.Context, nullptr, kContextRequirements, 0,
                                               SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &outDesc, &attributes,
                                               nullptr);
    if (S.Sending) {
      // A writer's send is under way, and may wait for a server that waits for this reader to
      // read: the messages go out behind it, from that writer.
      const auto* token = static_cast<const uint8_t*>(out.pvBuffer);
      if (token) S.Queued.insert(S.Queued.end(), token, token + out.cbBuffer);
      // Queued counts as sent here; should the socket fail, the writer finds out in EndSending.
      sent = true;
    } else {
      // The turn is taken before the lock is released, so a writer that arrives during the socket
      // send waits on SendIdle instead of sending into the middle of these messages.
      S.Sending = true;
      send.unlock();
      sent = EndSending(S, SendToken(S, out));
    }
  }
  ReleaseToken(out);
  bool going = sent && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK);
  if (!going && sent)
    GLastError = "InitializeSecurityContext returns " + Hex8(static_cast<Cardinal>(status)) + FailureWords(S);
  // The handshake may end with another certificate than the first one, so it is not accepted on
  // the strength of the earlier check.
  if (going && status == SEC_E_OK && S.CertVerify) going = VerifyServer(S);
  const bool underWay = going && status == SEC_I_CONTINUE_NEEDED;
  {
    std::lock_guard<std::mutex> g(S.RenegotiationLock);
    // Changed under the lock that AwaitRenegotiation tests it with, so a waiting writer cannot
    // miss the change. A failed step clears it too, and the writer wakes at once rather than
    // waiting out its time.
    S.Renegotiating = underWay;
  }
  if (!underWay) S.RenegotiationDone.notify_all();
  return going;
}

// A write that found the session in a new handshake waits for the reader to end it: true to try
// again, false once the session has ended or the handshake's wait (from the first try, in
// VDeadline) has passed.
bool AwaitRenegotiation(TSSLInfo& S, uint64_t& VDeadline) {
  const uint64_t now = GetTickCount64();
  // The caller starts with 0 and passes the same variable on each try, so repeated waits share one
  // limit instead of beginning anew.
  if (VDeadline == 0)
    VDeadline = now + static_cast<uint64_t>(S.HandshakeTimeout > 0 ? S.HandshakeTimeout : kDefaultHandshakeTimeout);
  // Ended is positive while the session lives; Decrypt stores 0 or less when it ends.
  if (S.Ended.load() <= 0 || now >= VDeadline) return false;
  std::unique_lock<std::mutex> lock(S.RenegotiationLock);
  if (S.Renegotiating) {
    // True is returned even if this wait ran out: the writer then tries once more, and if it is
    // refused again the next call finds the deadline passed and returns false.
    S.RenegotiationDone.wait_for(lock, std::chrono::milliseconds(VDeadline - now), [&] { return !S.Renegotiating; });
  } else {
    // The reader has only just been asked and not marked it yet (or it has just ended).
    S.RenegotiationDone.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(VDeadline - now, 10)));
  }
  return true;
}

bool Handshake(TSSLInfo& S) {
  std::memset(&S.SChannel, 0, sizeof(S.SChannel));
  S.SChannel.dwVersion = SCHANNEL_CRED_VERSION;
  S.SChannel.grbitEnabledProtocols = ProtocolsOf(S.Version);
  // With these flags the package neither picks a client certificate by itself nor judges the
  // server's. A request for a certificate comes back to HandshakeLoop as
  // SEC_I_INCOMPLETE_CREDENTIALS, and VerifyServer does the judging when S.CertVerify is set.
  S.SChannel.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  SECURITY_STATUS status = AcquireInto(S, S.Credentials);
  if (status != SEC_E_OK) {
    GLastError = "AcquireCredentialsHandle returns " + Hex8(static_cast<Cardinal>(status));
    return false;
  }
  // Marked as soon as the handle exists, so that a failure further down still releases it.
  S.Init.Include(iCredentials);

  // The protocols to offer, in the package's layout; the whole of it fits in 128 bytes.
  uint8_t protocols[128] = {};
  uint32_t list = 0;
  for (int i = 0; S.ALPNProtocols && i < S.ALPNProtocols->Count(); ++i) {
    const std::string name = S.ALPNProtocols->Strings(i);
    if (name.empty()) continue;
    // A name's length has to fit in one byte, and the list behind its 10 header bytes must fit in
    // the array. Too much is an error rather than a list cut short.
    if (name.size() > 255 || 10 + list + 1 + name.size() > sizeof(protocols)) {
      GLastError = "ALPN protocol list too long";
      return false;
    }
    // Each name follows its length byte. For h2 and http/1.1 the entries take 3 and 9 bytes, so
    // list ends at 12.
    protocols[10 + list] = static_cast<uint8_t>(name.size());
    std::memcpy(protocols + 11 + list, name.data(), name.size());
    list += static_cast<uint32_t>(1 + name.size());
  }
  // Counts what follows this 4-byte field: 4 bytes of extension type, 2 of list size and the list.
  // A list of 12 gives 18, and the whole buffer is 22 bytes.
  const uint32_t listsSize = list + 6;
  std::memcpy(protocols, &listsSize, 4);
  protocols[4] = SecApplicationProtocolNegotiationExt_ALPN;
  // The list size takes two bytes, the low one first.
  protocols[8] = static_cast<uint8_t>(list);
  protocols[9] = static_cast<uint8_t>(list >> 8);
  SecBuffer alpn{10 + list, SECBUFFER_APPLICATION_PROTOCOLS, protocols};
  // Without names no input buffer is passed, and no protocols are offered.
  SecBufferDesc inDesc{SECBUFFER_VERSION, list ? 1u : 0u, &alpn};

  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  uint32_t attributes = 0;
  const std::u16string target = Utf8ToWide(S.Servername);
  // The null context asks for a new one, which is written to S.Context. The host name is given in
  // this first call; the later steps work on the context made here.
  status = SSPI().InitializeSecurityContextW(&S.Credentials, nullptr, target.c_str(), kContextRequirements, 0,
                                             SECURITY_NATIVE_DREP, &inDesc, 0, &S.Context, &outDesc, &attributes,
                                             nullptr);
  // The first call can do no more than make the opening message, so any status but a request to
  // continue is a failure, SEC_E_OK included.
  if (status != SEC_I_CONTINUE_NEEDED) {
    ReleaseToken(out);
    GLastError = "First call to InitializeSecurityContext returns " + Hex8(static_cast<Cardinal>(status));
    return false;
  }
  S.Init.Include(iContext);
  const bool sent = SendToken(S, out);
  ReleaseToken(out);
  if (!sent) return false;
  S.RecvBuffer.assign(kHandshakeBuffer, 0);
  S.RecvCount = 0;

  if (HandshakeLoop(S) < 0) return false;
  if (S.CertVerify && !VerifyServer(S)) return false;
  // The sizes depend on the cipher that was agreed on, so they can be asked only after the
  // handshake.
  status = SSPI().QueryContextAttributesW(&S.Context, SECPKG_ATTR_STREAM_SIZES, &S.BuffSizes);
  if (status != SEC_E_OK) {
    GLastError = "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + Hex8(static_cast<Cardinal>(status));
    return false;
  }
  // The bytes that came behind the last handshake message stay: they are the first records.
  const size_t record = S.BuffSizes.cbHeader + S.BuffSizes.cbMaximumMessage + S.BuffSizes.cbTrailer;
  // One full record has to fit, or a large one could never be completed. The larger of the two
  // sizes is taken so that bytes already received are not cut off.
  S.RecvBuffer.resize(std::max(record, static_cast<size_t>(S.RecvCount)));
  // Room for one record: header, the largest message and trailer, one behind the other as
  // SChannelWrite lays them out.
  S.SendBuffer.assign(record, 0);
  S.DataCount = 0;
  S.DataStart = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// Decrypts until plaintext waits: its count, 0 or less when the session ended (kept for every
// later call), or kNothingYet when AWaitMs (0 or more) passed first. AWaitMs below 0 blocks.
Integer Decrypt(TSSLInfo& S, Integer AWaitMs) {
  // Plaintext left from an earlier record comes before the test for the end, so what was decrypted
  // before the session ended can still be read.
  if (S.DataCount != S.DataStart) return S.DataCount - S.DataStart;
  if (S.Ended <= 0) return S.Ended;
  S.DataCount = 0;
  S.DataStart = 0;
  const uint64_t deadline = AWaitMs >= 0 ? GetTickCount64() + static_cast<uint64_t>(AWaitMs) : 0;
  // Stores the result that later calls will repeat. ABySocket tells an end met while receiving
  // from one the package reported.
  auto end = [&](Integer AResult, bool ABySocket) {
    S.Ended = AResult;
    S.EndedBySocket = ABySocket;
    return AResult;
  };
  for (;;) {
    S.Error = 0;
    SECURITY_STATUS status = SEC_E_OK;
    SecBuffer parts[4];
    do {
      // Bytes left behind the last record are tried first, and the socket is read only when there
      // are none or they are not a whole record. Receiving first could wait although a complete
      // record is already held.
      if (S.RecvCount == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
        Integer wait = -1;
        if (AWaitMs >= 0) {
          const uint64_t now = GetTickCount64();
          // A deadline that has passed becomes 0, a poll; a negative wait would block.
          wait = now >= deadline ? 0 : static_cast<Integer>(deadline - now);
        }
        const Integer received = Receive(S, wait);
        // Bytes of an unfinished record stay in RecvBuffer, and the next call goes on from there.
        if (received == kNothingYet) return kNothingYet;
        if (received < 1) return end(received, true);
      }
      // The package rewrites these entries and decrypts in place, so they are set up again for
      // each attempt.
      parts[0] = {static_cast<uint32_t>(S.RecvCount), SECBUFFER_DATA, S.RecvBuffer.data()};
      parts[1] = parts[2] = parts[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
      status = SSPI().DecryptMessage(&S.Context, &desc, 0, nullptr);
    } while (status == SEC_E_INCOMPLETE_MESSAGE);
    // The server has closed its side of the TLS session. It is kept as an end of -1, not as an end
    // by the socket.
    if (status == SEC_I_CONTEXT_EXPIRED) {
      GLastError = "DecryptMessage returns SEC_I_CONTEXT_EXPIRED";
      S.Error = static_cast<Cardinal>(status);
      return end(-1, false);
    }
    // The old count is kept as an upper limit for the leftover size below. RecvCount goes to 0
    // because the record is used up, and is raised again if bytes follow it.
    const Integer held = S.RecvCount;
    S.RecvCount = 0;
    uint8_t* extra = nullptr;
    Integer extraSize = 0;
    for (int i = 1; i < 4; ++i) {
      if (parts[i].BufferType == SECBUFFER_DATA && parts[i].cbBuffer) {
        // The plaintext lies inside the receive buffer, so it must be copied out before the
        // leftover bytes are moved to the front over it. DataBuffer grows when needed.
        const size_t at = static_cast<size_t>(S.DataCount);
        if (S.DataBuffer.size() < at + parts[i].cbBuffer) S.DataBuffer.resize(at + parts[i].cbBuffer);
        std::memcpy(S.DataBuffer.data() + at, parts[i].pvBuffer, parts[i].cbBuffer);
        S.DataCount += static_cast<Integer>(parts[i].cbBuffer);
      }
      if (parts[i].BufferType == SECBUFFER_EXTRA && parts[i].cbBuffer) {
        extra = static_cast<uint8_t*>(parts[i].pvBuffer);
        extraSize = std::min<Integer>(static_cast<Integer>(parts[i].cbBuffer), held);
      }
    }
    // EXTRA points into the receive buffer: the bytes move to its front.
    if (extraSize > 0) {
      std::memmove(S.RecvBuffer.data(), extra, static_cast<size_t>(extraSize));
      S.RecvCount = extraSize;
    }
    if (status == SEC_I_RENEGOTIATE) {
      // A new handshake the server asked for (TLS 1.2) has messages of ours to send, or has
      // ended: it runs within the reads, and the read goes on. Refusing it would lose the
      // connection with most servers that ask.
      if (!RenegotiationStep(S)) return end(-1, false);
      // Plaintext that came along goes to the caller first; otherwise the loop reads on, so a
      // renegotiation by itself does not end the read.
      if (S.DataCount > 0) return S.DataCount;
      continue;
    }
    if (status != SEC_E_OK) {
      S.Error = static_cast<Cardinal>(status);
      GLastError = "DecryptMessage returns " + Hex8(static_cast<Cardinal>(status)) + FailureWords(S);
      return end(-1, false);
    }
    // A record may carry no plaintext. Returning 0 would tell the caller that the session ended,
    // so the loop takes the next record instead.
    if (S.DataCount > 0) return S.DataCount;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The engine's operations
// ---------------------------------------------------------------------------------------------

PSSLInfo SChannelStart(TIdSocketHandle* aSocket, const TvrnSChannelCertificate* aCertificate,
                       const std::string& aServerName, TwsTLSVersions aVersion, const TStrings* aALPNProtocols,
                       Integer aHandshakeTimeout, TCredentialsCallBack aCallback, void* aUserData) {
  // Clears what an earlier session left on this thread, so that the text and status read
  // afterwards belong to this start.
  GCertStatus = 0;
  GLastError.clear();
  if (!Initialise()) return nullptr;
  auto* session = new TSSLInfo;
  // The socket and the protocol list are kept as pointers, not copies: the socket must outlive the
  // session's use, and the list has to last through the handshake.
  session->Socket = aSocket;
  session->Servername = aServerName;
  session->Version = aVersion;
  session->ALPNProtocols = aALPNProtocols;
  session->HandshakeTimeout = aHandshakeTimeout;
  // Set before the handshake, since that is where the callback is called.
  SChannelSetCredentialsCallback(session, aCallback, aUserData);
  // Without settings the session keeps the defaults of TSSLInfo.
  if (aCertificate) {
    session->CertVerify = aCertificate->VerifyCertificate;
    session->CertHash = aCertificate->CertHash;
    session->CertFile = aCertificate->CertFile;
    session->CertFilePassword = aCertificate->CertFilePassword;
    session->CertStorePath = aCertificate->CertStorePath;
    session->CertStoreName = aCertificate->CertStoreName;
  }
  // Some failures arrive as exceptions, such as a certificate file that cannot be opened or a
  // function missing from crypt32. The session is released and the exception goes on to the
  // caller; other failures give null and leave their text in GLastError.
  try {
    if (Handshake(*session)) return session;
  } catch (...) {
    SChannelFree(session);
    throw;
  }
  SChannelFree(session);
  return nullptr;
}

// Accepts null and a session whose start failed halfway: Init tells which handles were made. No
// other thread may still be reading or writing, as the locks go with the session.
void SChannelFree(PSSLInfo aSession) {
  if (!aSession) return;
  if (aSession->Init.Contains(iCredentials)) SSPI().FreeCredentialsHandle(&aSession->Credentials);
  if (aSession->Init.Contains(iContext)) SSPI().DeleteSecurityContext(&aSession->Context);
  aSession->Init = {};
  delete aSession;
}

// Blocks until there is plaintext or the session ends; 0 or less means the end. What does not fit
// stays for the next call: with 5000 bytes decrypted and a buffer of 2000, three reads return
// 2000, 2000 and 1000.
Integer SChannelRead(PSSLInfo aSession, uint8_t* aBuffer, Integer aSize) {
  const Integer result = Decrypt(*aSession, -1);
  if (result <= 0) return result;
  const Integer count = std::min(result, aSize);
  std::memcpy(aBuffer, aSession->DataBuffer.data() + aSession->DataStart, static_cast<size_t>(count));
  aSession->DataStart += count;
  return count;
}

// True for an ended session as well, so that the caller goes on to read and learns of the end. It
// may receive and decrypt a record, which then waits in DataBuffer, so it belongs on the reading
// thread. A negative time is taken as 0, because Decrypt would block on it.
bool SChannelReadable(PSSLInfo aSession, Integer aMSec) {
  return Decrypt(*aSession, std::max<Integer>(aMSec, 0)) != kNothingYet;
}

// Looks at the buffers without touching the socket. Undecrypted bytes count too and may be just
// part of a record, so true does not promise that a read returns at once.
bool SChannelHoldsInput(PSSLInfo aSession) {
  return aSession->DataCount != aSession->DataStart || aSession->RecvCount > 0;
}

Integer SChannelWrite(PSSLInfo aSession, const uint8_t* aData, Integer aLength) {
  TSSLInfo& S = *aSession;
  Integer taken = 0;
  uint64_t renegotiationDeadline = 0;
  while (taken < aLength) {
    // One record per round: with a largest message of 16384, 40000 bytes go out as 16384, 16384
    // and 7232.
    const Integer n = std::min<Integer>(aLength - taken, static_cast<Integer>(S.BuffSizes.cbMaximumMessage));
    std::unique_lock<std::mutex> send(S.SendLock);
    // Another thread's send (a handshake message of the reader's) goes first.
    S.SendIdle.wait(send, [&] { return !S.Sending; });
    uint8_t* header = S.SendBuffer.data();
    // Encryption works in place, so the plaintext is copied in. A record that has to wait for a
    // renegotiation is copied again on its next try, as taken has not moved.
    std::memcpy(header + S.BuffSizes.cbHeader, aData + taken, static_cast<size_t>(n));
    SecBuffer parts[4] = {{S.BuffSizes.cbHeader, SECBUFFER_STREAM_HEADER, header},
                          {static_cast<uint32_t>(n), SECBUFFER_DATA, header + S.BuffSizes.cbHeader},
                          {S.BuffSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, header + S.BuffSizes.cbHeader + n},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    // Done under SendLock, because records must reach the server in the order they were encrypted.
    const SECURITY_STATUS status = SSPI().EncryptMessage(&S.Context, 0, &desc, 0);
    if (status == SEC_E_OUT_OF_SEQUENCE) {
      // A new handshake is under way: the record waits for it (the reader sends its messages).
      send.unlock();
      // When the wait is given up, the status is still an error and the test below returns -1.
      if (AwaitRenegotiation(S, renegotiationDeadline)) continue;
    }
    if (status < 0) {
      GLastError = "EncryptMessage returns " + Hex8(static_cast<Cardinal>(status));
      return -1;
    }
    // Taken before the lock is released: other writers wait for Sending to clear, so SendBuffer
    // stays unchanged while it is being sent.
    S.Sending = true;
    send.unlock();
    // The lengths are read back from the parts, since the package may use less trailer than it
    // reserved; sending the reserved size would add stray bytes.
    const Integer sent =
        SendAll(S, header, static_cast<Integer>(parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer));
    // If this record went out but bytes queued behind it did not, the result is -1; otherwise it
    // is the failed send's own result.
    if (!EndSending(S, sent > 0)) return sent > 0 ? -1 : sent;
    taken += n;
  }
  return taken;
}

// The callback is called from CertificateFromIssuers, when the server asks for a certificate and
// neither a hash nor a file was set.
void SChannelSetCredentialsCallback(PSSLInfo aSession, TCredentialsCallBack aCallback, void* aUserData) {
  aSession->CredentialsCallBack = aCallback;
  aSession->UserData = aUserData;
}

// An empty result means either that no protocol was agreed on or that the query failed; only the
// failure sets the error and its text.
std::string SChannelGetALPN(PSSLInfo aSession) {
  // Asked from any thread: the answer is filled in here, not in the shared record.
  SecPkgContext_ApplicationProtocol alpn{};
  const SECURITY_STATUS status =
      SSPI().QueryContextAttributesW(&aSession->Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn);
  if (status != SEC_E_OK) {
    aSession->Error = static_cast<Cardinal>(status);
    GLastError = "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " + Hex8(static_cast<Cardinal>(status));
    return {};
  }
  if (alpn.ProtoNegoStatus != SecApplicationProtocolNegotiationStatus_Success ||
      alpn.ProtoNegoExt != SecApplicationProtocolNegotiationExt_ALPN)
    return {};
  return std::string(reinterpret_cast<const char*>(alpn.ProtocolId), alpn.ProtocolIdSize);
}

std::string SChannelLastError() { return GLastError; }
Cardinal SChannelCertStatus() { return GCertStatus; }

}  // namespace vrn
