// Persistent option groups that the socket and WebSocket components publish: keep-alive, log
// file, throttling, TLS (OpenSSL and SChannel), proxy, watchdogs, heartbeat, queue levels,
// accepted specifications, server optimisations and authentication switches.
//
// Each group is owned by its component (or by a group that contains it) and copied with Assign:
// from an object of the same class or one derived from it Assign copies the group's fields;
// from anything else it hands over to the base class, which ends in TPersistent's
// EConvertError "Cannot assign a %s to a %s". Plain settings are public data members; a group
// that holds another group owns it, and its setter copies the given object into the owned one.
#pragma once

#include <string>

#include "engine/ws_types.h"
#include "rtl/classes.h"
#include "rtl/strings.h"

namespace vrn {

enum TvrnSChannelCertStoreName : uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TvrnSChannelCertStorePath : uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };

// ---------------------------------------------------------------------------------------------
// Socket and TCP option groups
// ---------------------------------------------------------------------------------------------

// TCP keep-alive of a component's sockets; the owning component sets the defaults (ms).
class TvrnSocketKeepAlive : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSocketKeepAlive)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  Integer Interval = 0;
  Integer Time = 0;
};

class TvrnTCPKeepAlive : public TvrnSocketKeepAlive {
 public:
  VRN_CLASSNAME(TvrnTCPKeepAlive)
};

class TvrnSocketLogFile : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSocketLogFile)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  std::string FileName;
};

class TvrnTCPLogFile : public TvrnSocketLogFile {
 public:
  VRN_CLASSNAME(TvrnTCPLogFile)
};

class TvrnSocketThrottle : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSocketThrottle)
  void Assign(const TPersistent* Source) override;
  Integer BitsPerSec = 0;
  bool Enabled = false;
};

class TvrnTCPThrottle : public TvrnSocketThrottle {
 public:
  VRN_CLASSNAME(TvrnTCPThrottle)
};

class TvrnWSThrottle : public TvrnSocketThrottle {
 public:
  VRN_CLASSNAME(TvrnWSThrottle)
};

class TvrnSocketOpenSSL_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSocketOpenSSL_Options)
  void Assign(const TPersistent* Source) override;
  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath LibPath = oslpNone;
};

class TvrnOpenSSLClient_Options : public TvrnSocketOpenSSL_Options {
 public:
  VRN_CLASSNAME(TvrnOpenSSLClient_Options)
};

class TvrnTCPOpenSSL_Options : public TvrnSocketOpenSSL_Options {
 public:
  VRN_CLASSNAME(TvrnTCPOpenSSL_Options)
};

class TvrnSocketSChannel_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSocketSChannel_Options)
  void Assign(const TPersistent* Source) override;
  std::string CertHash;
  TvrnSChannelCertStoreName CertStoreName = scsnMY;
  TvrnSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
};

class TvrnSChannelClient_Options : public TvrnSocketSChannel_Options {
 public:
  VRN_CLASSNAME(TvrnSChannelClient_Options)
};

// Certificate, key and verification settings shared by every TLS option group. Password is a
// secret: it is kept for the TLS provider and never written anywhere.
class TvrnSocketTLS_Options_Base : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSocketTLS_Options_Base)
  void Assign(const TPersistent* Source) override;
  std::string CertFile;
  std::string KeyFile;
  std::string Password;
  std::string RootCertFile;
  bool VerifyCertificate = false;
  Integer VerifyDepth = 0;
  TwsTLSVersions Version = tlsUndefined;
};

class TvrnTCPTLS_Options_Base : public TvrnSocketTLS_Options_Base {
 public:
  VRN_CLASSNAME(TvrnTCPTLS_Options_Base)
};

// A client's TLS settings: the common ones plus ALPN, the provider and each provider's options.
class TvrnSocketTLS_Options : public TvrnSocketTLS_Options_Base {
 public:
  TvrnSocketTLS_Options();
  VRN_CLASSNAME(TvrnSocketTLS_Options)
  // From another TLS options object copies everything, the common settings included: a client
  // handed a group that asks for certificate verification must verify.
  void Assign(const TPersistent* Source) override;

  TStringList* ALPNProtocols() const { return FALPNProtocols.get(); }
  void SetALPNProtocols(const TStrings* Value) { FALPNProtocols->Assign(Value); }
  TvrnOpenSSLClient_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
  void SetOpenSSL_Options(const TvrnOpenSSLClient_Options* Value) { FOpenSSL_Options->Assign(Value); }
  TvrnSChannelClient_Options* SChannel_Options() const { return FSChannel_Options.get(); }
  void SetSChannel_Options(const TvrnSChannelClient_Options* Value) { FSChannel_Options->Assign(Value); }

  TwsTLSIOHandler IOHandler = iohOpenSSL;

 private:
  TOwned<TStringList> FALPNProtocols;
  TOwned<TvrnOpenSSLClient_Options> FOpenSSL_Options;
  TOwned<TvrnSChannelClient_Options> FSChannel_Options;
};

class TvrnTCPTLS_Options : public TvrnSocketTLS_Options {
 public:
  VRN_CLASSNAME(TvrnTCPTLS_Options)
};

class TvrnWSTLS_Options : public TvrnTCPTLS_Options {
 public:
  VRN_CLASSNAME(TvrnWSTLS_Options)
};

// An outgoing proxy. Password is a secret, kept only for the proxy handshake.
class TvrnSocketProxy_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnSocketProxy_Options)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  std::string Host;
  std::string Password;
  Integer Port = 0;
  TwsProxy ProxyType = pxyHTTP;
  std::string Username;
};

class TvrnTCPProxy_Options : public TvrnSocketProxy_Options {
 public:
  VRN_CLASSNAME(TvrnTCPProxy_Options)
};

class TvrnWSProxy_Options : public TvrnSocketProxy_Options {
 public:
  VRN_CLASSNAME(TvrnWSProxy_Options)
};

// The restart or reconnect timer: Interval seconds between attempts, Attempts 0 = unlimited.
class TvrnTCPWatchDog_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnTCPWatchDog_Options)
  void Assign(const TPersistent* Source) override;
  Integer Attempts = 0;
  bool Enabled = false;
  Integer Interval = 60;
};

// ---------------------------------------------------------------------------------------------
// WebSocket component option groups
// ---------------------------------------------------------------------------------------------

// An on/off switch; each group built on it copies only from its own class (and descendants).
template <class Self>
class TvrnWSSwitch_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override {
    if (auto* src = dynamic_cast<const Self*>(Source)) {
      Enabled = src->Enabled;
      return;
    }
    TPersistent::Assign(Source);
  }
  bool Enabled = false;
};

// Heartbeat pings: Interval seconds apart; a connection that answers none for Timeout seconds
// (0 = never) is dropped. The component sets its defaults (False, 300, 0).
class TvrnWSHeartBeat_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSHeartBeat_Options)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  Integer Interval = 0;
  Integer Timeout = 0;
};

class TvrnWSQueue : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSQueue)
  void Assign(const TPersistent* Source) override;
  TwsQueueMsgLevels Level = qmNone;
};

// The outgoing queue level of text messages, binary messages and pings.
class TvrnWSQueueOptions : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSQueueOptions)
  void Assign(const TPersistent* Source) override;

  TvrnWSQueue* Binary() const { return &FBinary; }
  void SetBinary(const TvrnWSQueue* Value) { FBinary.Assign(Value); }
  TvrnWSQueue* Ping() const { return &FPing; }
  void SetPing(const TvrnWSQueue* Value) { FPing.Assign(Value); }
  TvrnWSQueue* Text() const { return &FText; }
  void SetText(const TvrnWSQueue* Value) { FText.Assign(Value); }
  // Nothing of any kind is queued: the read thread then has no queue to flush.
  bool NoneQueued() const { return FText.Level == qmNone && FBinary.Level == qmNone && FPing.Level == qmNone; }

 private:
  // Held in the options object itself rather than each in an allocation of its own: every read
  // pass and every write reads their levels, and this way they lie together.
  mutable TvrnWSQueue FBinary;
  mutable TvrnWSQueue FPing;
  mutable TvrnWSQueue FText;
};

class TvrnWSDrafts : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSDrafts)
  void Assign(const TPersistent* Source) override;
  bool Hixie76 = false;
};

// Which handshakes a server accepts and a client uses. The component sets its defaults
// (Hixie76 True, RFC6455 True, RFC8441 False).
class TvrnWSSpecifications : public TPersistent {
 public:
  TvrnWSSpecifications();
  VRN_CLASSNAME(TvrnWSSpecifications)
  void Assign(const TPersistent* Source) override;

  TvrnWSDrafts* Drafts() const { return FDrafts.get(); }
  void SetDrafts(const TvrnWSDrafts* Value) { FDrafts->Assign(Value); }
  bool RFC6455 = false;
  bool RFC8441 = false;

 private:
  TOwned<TvrnWSDrafts> FDrafts;
};

// The traffic log of a component's connections; UnMaskFrames logs masked payloads unmasked.
class TvrnWSLogFile : public TvrnTCPLogFile {
 public:
  VRN_CLASSNAME(TvrnWSLogFile)
  void Assign(const TPersistent* Source) override;
  bool UnMaskFrames = true;
};

// The server's connection registry (the server sets True, 100, 1).
class TvrnWSConnections_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSConnections_Options)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  Integer CacheSize = 0;
  Integer GroupLevel = 0;
};

// The server's channel registry (the server sets True).
class TvrnWSChannels_Options : public TvrnWSSwitch_Options<TvrnWSChannels_Options> {
 public:
  VRN_CLASSNAME(TvrnWSChannels_Options)
};

// Closed connections are parked and released every Interval seconds.
class TvrnWSConnectionsFree_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSConnectionsFree_Options)
  void Assign(const TPersistent* Source) override;
  bool Enabled = true;
  Integer Interval = 60;
};

class TvrnWSOptimization_Options : public TPersistent {
 public:
  TvrnWSOptimization_Options();
  VRN_CLASSNAME(TvrnWSOptimization_Options)
  void Assign(const TPersistent* Source) override;

  TvrnWSConnections_Options* Connections() const { return FConnections.get(); }
  void SetConnections(const TvrnWSConnections_Options* Value) { FConnections->Assign(Value); }
  TvrnWSChannels_Options* Channels() const { return FChannels.get(); }
  void SetChannels(const TvrnWSChannels_Options* Value) { FChannels->Assign(Value); }
  TvrnWSConnectionsFree_Options* ConnectionsFree() const { return FConnectionsFree.get(); }
  void SetConnectionsFree(const TvrnWSConnectionsFree_Options* Value) { FConnectionsFree->Assign(Value); }

 private:
  TOwned<TvrnWSConnections_Options> FConnections;
  TOwned<TvrnWSChannels_Options> FChannels;
  TOwned<TvrnWSConnectionsFree_Options> FConnectionsFree;
};

class TvrnWSWatchDog_Options : public TvrnTCPWatchDog_Options {
 public:
  VRN_CLASSNAME(TvrnWSWatchDog_Options)
};

// The client's reconnect timer (the client sets Interval 10).
class TvrnWSWatchDogClient_Options : public TvrnWSWatchDog_Options {
 public:
  VRN_CLASSNAME(TvrnWSWatchDogClient_Options)
};

// Lets a server's watchdog test the server by connecting to it, waiting at most TimeOut s.
class TvrnWSWatchDogMonitorServer_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSWatchDogMonitorServer_Options)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  Integer TimeOut = 10;
};

class TvrnWSWatchDogServer_Options : public TvrnWSWatchDog_Options {
 public:
  TvrnWSWatchDogServer_Options();
  VRN_CLASSNAME(TvrnWSWatchDogServer_Options)
  void Assign(const TPersistent* Source) override;

  TvrnWSWatchDogMonitorServer_Options* Monitor() const { return FMonitor.get(); }
  void SetMonitor(const TvrnWSWatchDogMonitorServer_Options* Value) { FMonitor->Assign(Value); }

 private:
  TOwned<TvrnWSWatchDogMonitorServer_Options> FMonitor;
};

class TvrnWSAuthentication_Options : public TvrnWSSwitch_Options<TvrnWSAuthentication_Options> {
 public:
  VRN_CLASSNAME(TvrnWSAuthentication_Options)
};

class TvrnWSAuthentication_Session : public TvrnWSSwitch_Options<TvrnWSAuthentication_Session> {
 public:
  VRN_CLASSNAME(TvrnWSAuthentication_Session)
};

class TvrnWSAuthentication_URL : public TvrnWSSwitch_Options<TvrnWSAuthentication_URL> {
 public:
  VRN_CLASSNAME(TvrnWSAuthentication_URL)
};

class TvrnWSAuthentication_Basic : public TvrnWSSwitch_Options<TvrnWSAuthentication_Basic> {
 public:
  VRN_CLASSNAME(TvrnWSAuthentication_Basic)
};

// The client's token authentication: an "Authorization: <AuthName> <AuthToken>" header.
// AuthToken is a secret: kept for the header, never logged.
class TvrnWSAuthentication_Token : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSAuthentication_Token)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  std::string AuthName = "Bearer";
  std::string AuthToken;
};

class TvrnOpenSSLServer_Options : public TvrnTCPOpenSSL_Options {
 public:
  VRN_CLASSNAME(TvrnOpenSSLServer_Options)
  void Assign(const TPersistent* Source) override;
  // Use the ECDHE cipher list.
  bool ECDHE = false;
};

// A server's TLS settings: the common ones, the OpenSSL options and the port that speaks TLS.
class TvrnWSSSL_Options : public TvrnTCPTLS_Options_Base {
 public:
  TvrnWSSSL_Options();
  VRN_CLASSNAME(TvrnWSSSL_Options)
  // The common TLS settings from any TLS options object; Port and OpenSSL_Options only from
  // another TvrnWSSSL_Options.
  void Assign(const TPersistent* Source) override;

  TvrnOpenSSLServer_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
  void SetOpenSSL_Options(const TvrnOpenSSLServer_Options* Value) { FOpenSSL_Options->Assign(Value); }
  Integer Port = 0;

 private:
  TOwned<TvrnOpenSSLServer_Options> FOpenSSL_Options;
};

}  // namespace vrn
