// TvrnIdSSLIOHandlerSocketSChannel: the client TLS I/O handler over the system's security package
// (the SChannel engine of tls/schannel.h). It connects in the clear, then (PassThrough false)
// runs the handshake on the calling thread, naming the host of URIToCheck, else the last enabled
// proxy's, else Host; its reads and writes go through the session. The WebSocket client and the
// HTTP client wrapper make it for TLSOptions.IOHandler iohSChannel.
//
// Ownership: the handler owns its certificate settings, its ALPN list and its session. Threads:
// one reader and one writer at a time; Close may come from any thread: the socket is shut down
// (waking a reader blocked in it) and the session goes once the last reader or writer inside it
// has left.
//
// TLSVersion: left at tlsUndefined (the default here) the package negotiates the best version
// both sides offer; an explicit version is the only one offered.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tls/schannel.h"
#include "tls/ssl_io_handler.h"

namespace vrn {

constexpr const char* RSSChannelInitializationError = "SChannel initialization error: ";
constexpr const char* RSSChannelReadError = "SChannel read error: ";

// A failure of the SChannel engine; CertStatus is its chain-policy status (0 when none).
class SChannelError : public Exception {
 public:
  SChannelError(std::string AMsg, Cardinal AStatus) : Exception(std::move(AMsg)), CertStatus(AStatus) {}
  std::string ClassName() const override { return "SChannelError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  Cardinal CertStatus = 0;
};

using TCredentialsEvent = std::function<void(TObject* Sender)>;

class TvrnIdSSLIOHandlerSocketSChannel : public TIdSSLIOHandlerSocketBase {
 public:
  explicit TvrnIdSSLIOHandlerSocketSChannel(TComponent* AOwner = nullptr);
  ~TvrnIdSSLIOHandlerSocketSChannel() override;
  VRN_CLASSNAME(TvrnIdSSLIOHandlerSocketSChannel)

  // Protocols to offer through ALPN; created on first read.
  TStringList* ALPNProtocols();
  void SetALPNProtocols(const TStrings* AValue) { ALPNProtocols()->Assign(AValue); }
  TvrnSChannelCertificate* Certificate() const { return FCertificate.get(); }
  void SetCertificate(const TvrnSChannelCertificate* AValue) { FCertificate->Assign(AValue); }
  const TCredentialsEvent& OnCredentials() const { return FOnCredentials; }
  // Stores the handler and attaches it to (or, for an empty one, detaches it from) a running
  // session: it fires before the engine searches the server's issuer list for a certificate.
  void SetOnCredentials(TCredentialsEvent AValue);
  TwsTLSVersions TLSVersion = tlsUndefined;

  // A new handler without owner and with the default settings.
  TIdSSLIOHandlerSocketBase* Clone() override;
  // Without PassThrough: starts the session; raises SChannelError "SChannel initialization
  // error: " + the engine's reason when it fails.
  void StartSSL() override;
  void Close() override;
  // With PassThrough the socket's answer; otherwise whether a session exists and holds input or
  // its socket has not seen the peer's end (looked at, never read).
  bool Connected() override;
  // With a session: plaintext waits, or a record that makes some arrives within AMSec, or the
  // session has ended (the read then says how). Without one and without PassThrough: false.
  bool Readable(Integer AMSec = IdTimeoutDefault) override;
  // A read the session failed (not the socket) raises SChannelError "SChannel read error: ".
  Integer CheckIOResult(Integer ALastResult) override;
  // The protocol ALPN selected; empty without a session.
  std::string GetALPNProtocol() const;

 protected:
  void EstablishConnection() override;
  Integer ReadThroughSSL(TIdBytes& ABuffer) override;
  Integer WriteThroughSSL(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override;
  void AssignPassThrough(bool AValue) override;

 private:
  using TSession = std::shared_ptr<TSSLInfo>;
  TSession CurrentSession() const;
  void StartSession();
  static void CredentialsHook(PSSLInfo ASSL, void* AUserData);

  std::unique_ptr<TStringList> FALPNProtocols;
  mutable std::mutex FSessionLock;
  TSession FSSL;
  TCredentialsEvent FOnCredentials;
  std::unique_ptr<TvrnSChannelCertificate> FCertificate;
  // The engine's text for a read the session failed, for CheckIOResult (reader's thread).
  std::string FReadFailure;
};

}  // namespace vrn
