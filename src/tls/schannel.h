// The SChannel client engine: TLS on one connected socket through the system's security package
// (our SSPI library's "Microsoft Unified Security Protocol Provider", platform/sspi_schannel.h)
// and its certificate functions (platform/crypt32.h), both bound by name on first use. A session
// (TSSLInfo) does the client handshake with SNI and ALPN, gives a client certificate when the
// server asks (from a store by SHA-1 hash, from a PFX file, or from the server's list of
// accepted issuers), checks the server's chain when asked, and reads and writes records. Its
// only user is the SChannel I/O handler (tls/schannel_io_handler.h).
//
// Failures: a start that fails returns nil and leaves its reason in the calling thread's last
// error text (SChannelLastError) and, for chain checks, its CertStatus; reads and writes report
// failure by results of 0 or less. Missing libraries raise Exception with the system's message.
//
// Threads: a session is used by one reader and one writer at a time; the reader owns the receive
// and plaintext buffers, the writer the send buffer, and the package serialises its own calls on
// the session. A new handshake the server asks for (TLS 1.2 renegotiation) is run by the reader
// inside its read; a write meanwhile waits for it, and the reader's messages go out behind a
// send under way (see SendLock). Bytes of the session's socket are moved with the socket number
// held (TIdSocketHandle::UseHandle), so a close from another thread wakes a blocked reader and
// never hands it another socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/options.h"
#include "engine/ws_types.h"
#include "platform/sspi_schannel.h"
#include "rtl/classes.h"
#include "rtl/strings.h"

namespace vrn {

class TIdSocketHandle;
class TStream;

// The certificate settings of an SChannel client (owned by its I/O handler).
class TvrnSChannelCertificate : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSChannelCertificate)
  // From another TvrnSChannelCertificate: all six; otherwise the inherited Assign.
  void Assign(const TPersistent* Source) override;

  std::string CertFilePassword;
  std::string CertHash;  // SHA-1 thumbprint of the client certificate, 40 hexadecimal digits
  std::string CertFile;  // PFX file of the client certificate
  TvrnSChannelCertStoreName CertStoreName = scsnMY;
  TvrnSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  bool VerifyCertificate = false;
};

// A whole file or the rest of a stream in memory.
class TvrnSChannelStream {
 public:
  TvrnSChannelStream() = default;
  TvrnSChannelStream(const TvrnSChannelStream&) = delete;
  TvrnSChannelStream& operator=(const TvrnSChannelStream&) = delete;
  // Raises EFOpenError when the file cannot be opened for reading.
  void LoadFromFile(const std::string& aFileName);
  void LoadFromStream(TStream* aSource);
  uint8_t* Data() { return FData.data(); }
  Integer DataSize() const { return static_cast<Integer>(FData.size()); }

 private:
  std::vector<uint8_t> FData;
};

enum TSSLInitItem : uint8_t { iCredentials, iContext };
using TSSLInit = TSet<TSSLInitItem>;

struct TSSLInfo;
using PSSLInfo = TSSLInfo*;
using TCredentialsCallBack = void (*)(PSSLInfo SSL, void* UserData);

// One session (created by SChannelStart, released by SChannelFree).
struct TSSLInfo {
  TSSLInit Init;
  std::atomic<Cardinal> Error{0};  // last status of a receive or a package call
  TCredentialsCallBack CredentialsCallBack = nullptr;
  void* UserData = nullptr;
  TIdSocketHandle* Socket = nullptr;
  std::string Servername;
  SCHANNEL_CRED SChannel{};
  CredHandle Credentials{};
  CtxtHandle Context{};
  // The reader's; the counts are atomic only so that another thread may ask whether input is held.
  std::vector<uint8_t> RecvBuffer;
  std::atomic<Integer> RecvCount{0};
  std::vector<uint8_t> DataBuffer;
  std::atomic<Integer> DataCount{0};
  std::atomic<Integer> DataStart{0};
  SecPkgContext_StreamSizes BuffSizes{};
  std::vector<uint8_t> SendBuffer;
  TwsTLSVersions Version = tlsUndefined;
  const TStrings* ALPNProtocols = nullptr;  // the caller's list, not owned
  bool CertVerify = false;
  std::string CertHash;
  std::string CertFile;
  std::string CertFilePassword;
  TvrnSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  TvrnSChannelCertStoreName CertStoreName = scsnMY;
  // Milliseconds a handshake receive waits for the server (0: 30000).
  Integer HandshakeTimeout = 0;
  // How the reads ended once they have: the result every later read returns (1: not ended).
  // Written by the reader; a writer looks at it.
  std::atomic<Integer> Ended{1};
  // Whether that end was the socket's (its error is in Error) rather than the session's.
  bool EndedBySocket = false;
  // The order records and handshake messages leave in. Each is made under SendLock, which no
  // thread holds across a socket send: the one sending (Sending) sends what others made
  // meanwhile (Queued) right behind its own, and a writer waits (SendIdle) before it makes
  // its next record. So a reader's handshake message never waits for a writer's send, which
  // may wait for a peer that itself waits for the reader.
  std::mutex SendLock;
  std::condition_variable SendIdle;
  bool Sending = false;
  std::vector<uint8_t> Queued;
  // A new handshake the server asked for, run by the reader; a writer waits for its end.
  std::mutex RenegotiationLock;
  std::condition_variable RenegotiationDone;
  bool Renegotiating = false;
};

// A new session after a successful handshake on the connected aSocket, or nil (see above).
// aHandshakeTimeout: how long a handshake receive waits (0: 30 s). A credentials hook given here
// is attached before the handshake, so it fires when the server asks for a certificate then.
PSSLInfo SChannelStart(TIdSocketHandle* aSocket, const TvrnSChannelCertificate* aCertificate,
                       const std::string& aServerName, TwsTLSVersions aVersion, const TStrings* aALPNProtocols,
                       Integer aHandshakeTimeout = 0, TCredentialsCallBack aCallback = nullptr,
                       void* aUserData = nullptr);
// Releases the package's handles and the record; nil is ignored.
void SChannelFree(PSSLInfo aSession);
// Decrypted bytes into aBuffer, at most aSize; 0 or less when the session closed or failed
// (the end is kept: every later read returns it at once).
Integer SChannelRead(PSSLInfo aSession, uint8_t* aBuffer, Integer aSize);
// Whether a read would return at once: plaintext waits, or a record that makes some arrives
// within aMSec (taken in meanwhile), or the session has ended. Reader's thread only.
bool SChannelReadable(PSSLInfo aSession, Integer aMSec);
// Whether the session holds received input not yet read (plaintext, or records still to be
// decrypted), without touching the socket. Any thread.
bool SChannelHoldsInput(PSSLInfo aSession);
// Encrypts and sends; the plaintext bytes taken, 0 or less on failure.
Integer SChannelWrite(PSSLInfo aSession, const uint8_t* aData, Integer aLength);
void SChannelSetCredentialsCallback(PSSLInfo aSession, TCredentialsCallBack aCallback, void* aUserData);
// The protocol ALPN selected; empty when none.
std::string SChannelGetALPN(PSSLInfo aSession);

// The calling thread's last failure text and chain-policy status.
std::string SChannelLastError();
Cardinal SChannelCertStatus();

}  // namespace vrn
