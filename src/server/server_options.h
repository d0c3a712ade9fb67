// The option groups of the WebSocket servers: connection options, origin security, queue
// levels, authentication switches, fallbacks, HTTP/2 settings, uploads, the thread pool, the
// I/O handler with its completion-port group and the load-balancer link; also the
// authentication record of one server connection and the URL bindings of the HTTP Server API
// server.
//
// Each group is owned by its server (or by a group that holds it) and never replaced: a
// property write copies the given object into the owned one with Assign, which copies from an
// object of the same class (or a descendant) and otherwise raises TPersistent's EConvertError
// "Cannot assign a %s to a %s". Plain settings are public data members.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "engine/http2/http2_types.h"
#include "engine/options.h"
#include "engine/ws_types.h"
#include "rtl/classes.h"
#include "rtl/strings.h"
#include "server/login_sessions.h"
#include "server/token_check.h"

namespace vrn {

class TvrnWSConnection;

// (Connection, user, password, var Authenticated).
using TvrnWSAuthenticationEvent = std::function<void(TvrnWSConnection* Connection, const std::string& aUser,
                                                     const std::string& aPassword, bool& Authenticated)>;

// Which kind of server a component is: on the plain TCP transport or on an HTTP server.
enum TwsServerType : uint8_t { wsTCP, wsHTTP };
// Where a multipart/form-data request body is collected.
enum TwsPostStreamType : uint8_t { pstMemoryStream, pstFileStream };

// ---------------------------------------------------------------------------------------------
// Connection options, security, queues
// ---------------------------------------------------------------------------------------------

// The send time-out of accepted sockets when the options set none (ms), on either engine.
constexpr Integer cvrnWriteTimeOutDefault = 30000;
// Room for the framing of a message of aSize octets on its way out: its frame heads, and the
// HTTP/2 DATA frames and TLS records that may carry it, take well under a 64th of it; 1 MiB at
// least.
constexpr Int64 QueuedOutputFraming(Int64 aSize) { return aSize / 64 > (Int64(1) << 20) ? aSize / 64 : Int64(1) << 20; }
// What one connection may hold waiting to be sent when the options set no bound and read
// messages of any size (MaxMessageSize 0): the default largest message with room for its framing
// (65 MiB). With a largest message the bound follows it (QueuedOutputBound).
constexpr Int64 cvrnMaxQueuedOutputDefault = DefaultWSMaxMessageSize + QueuedOutputFraming(DefaultWSMaxMessageSize);

class TvrnWSOptionsServer : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSOptionsServer)
  // Copies everything but WriteTimeOut (MaxQueuedOutput and MaxMessageSize included);
  // ReadTimeOut goes through its accessor.
  void Assign(const TPersistent* Source) override;

  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  // How long a pass waits for input (ms). Never below 1: a stored 0 or less becomes 1 on read.
  Integer ReadTimeOut() const;
  void SetReadTimeOut(Integer aValue) { FReadTimeOut.store(aValue); }
  // Send time-out of every accepted socket (ms): a send that waits longer ends its connection
  // (a peer that stops reading). 0: cvrnWriteTimeOutDefault.
  Integer WriteTimeOut = 0;
  // The largest message a connection of the server reads, after decompression (0: no limit);
  // a larger one closes the connection with 1009. Copied into every connection.
  Int64 MaxMessageSize = DefaultWSMaxMessageSize;
  // The most bytes one connection may hold written and not yet taken by its socket, where
  // writes do not wait for the socket (the completion-port engine, the HTTP Server API
  // server): a write that would take it past this, behind bytes already waiting, ends the
  // connection at once, as one whose peer stopped reading (the error event says why), and
  // nothing more is sent to it. A single write larger than the bound with nothing waiting before
  // it still goes (it is in memory already). 0: the largest message the server reads
  // (MaxMessageSize) with room for its framing, so the echo of any message the server takes in
  // fits (65 MiB by default; cvrnMaxQueuedOutputDefault when MaxMessageSize is 0). A reply body
  // from a stream or a file, over HTTP/1 or HTTP/2, is read as the socket takes it and never
  // comes near the bound. Where writes wait for the socket (a thread per connection) the write
  // time-out bounds them instead, except what an HTTP/2 connection holds for its peer in memory
  // (a tunnel's messages, replies its peer's windows hold back): that counts toward the bound on
  // either engine, the peer being granted no window while half of it is held, and a write past
  // it ending the connection as above.
  Int64 MaxQueuedOutput = 0;
  // MaxQueuedOutput with its default applied.
  Int64 QueuedOutputBound() const;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;

 private:
  // Read by every connection thread, so the store of 1 on read must not race.
  mutable std::atomic<Integer> FReadTimeOut{10};
};

class TvrnWSSecurity_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSSecurity_Options)
  void Assign(const TPersistent* Source) override;
  // Comma list of Origin masks; empty lets every origin in.
  std::string OriginsAllowed;
};

class TvrnWSQueueServer_Options : public TvrnWSQueueOptions {
 public:
  VRN_CLASSNAME(TvrnWSQueueServer_Options)
};

// ---------------------------------------------------------------------------------------------
// Authentication
// ---------------------------------------------------------------------------------------------

class TvrnWSAuthenticationServer_URL : public TvrnWSAuthentication_URL {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationServer_URL)
};

class TvrnWSAuthenticationServer_Session : public TvrnWSAuthentication_Session {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationServer_Session)
};

class TvrnWSAuthenticationServer_Basic : public TvrnWSAuthentication_Basic {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationServer_Basic)
};

// Names the JWT server component that validates bearer tokens (a TvrnHTTPComponentServer_JWT,
// reached through its token check); not owned.
class TvrnWSAuthenticationServer_JWT : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationServer_JWT)
  void Assign(const TPersistent* Source) override;
  IvrnAuthTokenCheck* JWT = nullptr;
};

// Names the OAuth2 server component that validates bearer tokens and serves its endpoints (a
// TvrnHTTPComponentServer_OAuth2, reached through its token check); not owned.
class TvrnWSAuthenticationServer_OAuth : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSAuthenticationServer_OAuth)
  void Assign(const TPersistent* Source) override;
  IvrnAuthTokenCheck* OAuth2 = nullptr;
};

class TvrnWSAuthenticationServer_Options : public TvrnWSAuthentication_Options {
 public:
  TvrnWSAuthenticationServer_Options();
  VRN_CLASSNAME(TvrnWSAuthenticationServer_Options)
  // Enabled, the sub-groups, AllowNonAuth and the AuthUsers lines.
  void Assign(const TPersistent* Source) override;

  bool AllowNonAuth = false;
  // aUser is a name of AuthUsers (without case) whose value is exactly aPassword.
  bool IsAuthUser(const std::string& aUser, const std::string& aPassword) const;
  // "user=password" lines.
  TStringList* AuthUsers() const { return FAuthUsers.get(); }
  void SetAuthUsers(const TStrings* aValue) { FAuthUsers->Assign(aValue); }
  TvrnWSAuthenticationServer_URL* URL() const { return FURL.get(); }
  void SetURL(const TvrnWSAuthenticationServer_URL* aValue) { FURL->Assign(aValue); }
  TvrnWSAuthenticationServer_Session* Session() const { return FSession.get(); }
  void SetSession(const TvrnWSAuthenticationServer_Session* aValue) { FSession->Assign(aValue); }
  TvrnWSAuthenticationServer_Basic* Basic() const { return FBasic.get(); }
  void SetBasic(const TvrnWSAuthenticationServer_Basic* aValue) { FBasic->Assign(aValue); }
  TvrnWSAuthenticationServer_JWT* JWT() const { return FJWT.get(); }
  void SetJWT(const TvrnWSAuthenticationServer_JWT* aValue) { FJWT->Assign(aValue); }
  TvrnWSAuthenticationServer_OAuth* OAuth() const { return FOAuth.get(); }
  void SetOAuth(const TvrnWSAuthenticationServer_OAuth* aValue) { FOAuth->Assign(aValue); }

 private:
  TOwned<TStringList> FAuthUsers;
  TOwned<TvrnWSAuthenticationServer_URL> FURL;
  TOwned<TvrnWSAuthenticationServer_Session> FSession;
  TOwned<TvrnWSAuthenticationServer_Basic> FBasic;
  TOwned<TvrnWSAuthenticationServer_JWT> FJWT;
  TOwned<TvrnWSAuthenticationServer_OAuth> FOAuth;
};

// The authentication state of one server connection. Safe from any thread.
class TvrnWSConnectionAuthentication : public TObject {
 public:
  VRN_CLASSNAME(TvrnWSConnectionAuthentication)

  bool Authenticated() const { return FAuthenticated.load(); }
  void SetAuthenticated(bool aValue) { FAuthenticated.store(aValue); }
  TwsAuthentication AuthType() const { return FAuthType.load(); }
  void SetAuthType(TwsAuthentication aValue) { FAuthType.store(aValue); }
  std::string User();
  void SetUser(const std::string& aValue);
  std::string Password();
  void SetPassword(const std::string& aValue);
  // Created on first read (32 hexadecimal digits from the kernel's random source), then fixed.
  std::string SessionID();
  void SetSessionID(const std::string& aValue);
  // With aEvent assigned: asks it with the recorded user and password (Authenticated as it
  // stands) and stores the answer. Returns Authenticated.
  bool Ask(TvrnWSConnection* aConnection, const TvrnWSAuthenticationEvent& aEvent);

 private:
  std::atomic<bool> FAuthenticated{false};
  std::atomic<TwsAuthentication> FAuthType{authNone};
  std::mutex FLock;
  std::string FUser;
  std::string FPassword;
  std::string FSessionID;
};

// ---------------------------------------------------------------------------------------------
// Fallbacks
// ---------------------------------------------------------------------------------------------

// The answer to a Flash socket-policy request.
class TvrnWSFallBack_Flash : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSFallBack_Flash)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  std::string Domain = "*";
  std::string Ports = "*";
  // The policy document for Domain and Ports, ending in the NUL the Flash player waits for.
  std::string PolicyText() const {
    return "<cross-domain-policy><allow-access-from domain=\"" + Domain + "\" to-ports=\"" + Ports +
           "\" /></cross-domain-policy>" + std::string(1, '\0');
  }
};

// The server-sent-events fallback; the "retry:" line carries Retry * 1000.
class TvrnWSFallBack_SSE : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSFallBack_SSE)
  void Assign(const TPersistent* Source) override;
  bool Enabled = false;
  Integer Retry = 3000;
};

class TvrnWSFallBack_Options : public TPersistent {
 public:
  TvrnWSFallBack_Options();
  VRN_CLASSNAME(TvrnWSFallBack_Options)
  void Assign(const TPersistent* Source) override;

  TvrnWSFallBack_Flash* Flash() const { return FFlash.get(); }
  void SetFlash(const TvrnWSFallBack_Flash* aValue) { FFlash->Assign(aValue); }
  TvrnWSFallBack_SSE* ServerSentEvents() const { return FServerSentEvents.get(); }
  void SetServerSentEvents(const TvrnWSFallBack_SSE* aValue) { FServerSentEvents->Assign(aValue); }

 private:
  TOwned<TvrnWSFallBack_Flash> FFlash;
  TOwned<TvrnWSFallBack_SSE> FServerSentEvents;
};

// ---------------------------------------------------------------------------------------------
// HTTP/2 and uploads
// ---------------------------------------------------------------------------------------------

class TvrnWSHTTP2AlternateService : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSHTTP2AlternateService)
  void Assign(const TPersistent* Source) override;
  bool Enabled = true;
};

// Whether the server's connect and disconnect events fire for HTTP/2 connections.
class TvrnHTTP2ServerEvents : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTP2ServerEvents)
  void Assign(const TPersistent* Source) override;
  bool OnConnect = false;
  bool OnDisconnect = false;
};

// What the decoded header lists of one HTTP/2 connection may take by default (octets).
constexpr Int64 cvrnHTTP2HeaderListBudgetDefault = Int64(4) << 20;

// The SETTINGS the server announces, and the budget of decoded header lists beside them.
class TvrnHTTP2ServerSettings : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTP2ServerSettings)
  void Assign(const TPersistent* Source) override;
  Integer HeaderTableSize = 4096;
  bool EnablePush = true;
  // Announced (SETTINGS_MAX_CONCURRENT_STREAMS), so a peer cannot pin unbounded streams;
  // 2147483647 announces nothing.
  Integer MaxConcurrentStreams = 100;
  Integer InitialWindowSize = 65535;
  Integer MaxFrameSize = 16384;
  Integer MaxHeaderListSize = 2147483647;
  // Not announced: the most octets (counted as a header list's size is, name, value and 32 a
  // field) the decoded header lists of one connection's open streams and waiting requests may
  // take together, whatever they cost on the wire; a new stream whose list would take them past
  // it is refused (RST_STREAM REFUSED_STREAM, counted as a reset against the connection's
  // allowance). 0: no bound.
  Int64 HeaderListBudget = cvrnHTTP2HeaderListBudgetDefault;
  // SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441).
  bool EnableConnectProtocol = false;
};

// The idle time of an HTTP/2 connection on a server without one of its own (ms).
constexpr Integer cvrnHTTP2IdleTimeOutDefault = 30000;

class TvrnWSHTTP2Server_Options : public TPersistent {
 public:
  TvrnWSHTTP2Server_Options();
  VRN_CLASSNAME(TvrnWSHTTP2Server_Options)
  void Assign(const TPersistent* Source) override;

  bool Enabled = false;
  TvrnWSHTTP2AlternateService* AltSvc() const { return FAltSvc.get(); }
  void SetAltSvc(const TvrnWSHTTP2AlternateService* aValue) { FAltSvc->Assign(aValue); }
  TvrnHTTP2ServerEvents* Events() const { return FEvents.get(); }
  void SetEvents(const TvrnHTTP2ServerEvents* aValue) { FEvents->Assign(aValue); }
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  // A connection with no stream open for this long (ms) ends with GOAWAY, as an idle HTTP/1.1
  // keep-alive connection does; -1: the server's own idle time (the HTTP server's
  // HeaderTimeOut, else cvrnHTTP2IdleTimeOutDefault); 0: never.
  Integer IdleTimeOut = -1;
  // A stream whose body the peer's window keeps shut this long (ms) is reset, and a connection
  // whose own window stays shut this long ends; 0: never.
  Integer WindowTimeOut = 30000;
  TvrnHTTP2ServerSettings* Settings() const { return FSettings.get(); }
  void SetSettings(const TvrnHTTP2ServerSettings* aValue) { FSettings->Assign(aValue); }

 private:
  TOwned<TvrnWSHTTP2AlternateService> FAltSvc;
  TOwned<TvrnHTTP2ServerEvents> FEvents;
  TOwned<TvrnHTTP2ServerSettings> FSettings;
};

class TvrnHTTPUploadFilesServer : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnHTTPUploadFilesServer)
  void Assign(const TPersistent* Source) override;
  TwsPostStreamType StreamType = pstMemoryStream;
  // With pstFileStream, the Content-Length from which a file is used.
  Int64 MinSize = 0;
  bool RemoveBoundaries = true;
  std::string SaveDirectory;
};

// ---------------------------------------------------------------------------------------------
// URL bindings of the HTTP Server API server
// ---------------------------------------------------------------------------------------------

class TvrnWSBinding : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSBinding)
  void Assign(const TPersistent* Source) override;
  std::string Host;
  TwsIPVersion IPVersion = ipV4;
  // The path part.
  std::string Parameters;
  Integer Port = 0;
  bool SSL = false;
  std::string SSLCertStoreName;
  // The certificate thumbprint.
  std::string SSLHash;
};

// Owns its bindings.
class TvrnWSBindings : public TObject {
 public:
  ~TvrnWSBindings() override;
  VRN_CLASSNAME(TvrnWSBindings)

  TvrnWSBinding* NewBinding(const std::string& aHost, Integer aPort, const std::string& aParameters, bool aSSL,
                            const std::string& aSSLHash, TwsIPVersion aIPVersion, const std::string& aCertStoreName);
  // A copy of aBinding.
  TvrnWSBinding* NewBinding(const TvrnWSBinding* aBinding);
  // "http[s]://Host:Port/Parameters/" ('' past the end; a negative index raises EListError).
  std::string GetURL(Integer aIndex) const;
  // Frees every binding, the last first.
  void Clear();
  int Count() const { return FList.Count(); }
  TvrnWSBinding* Items(int aIndex) const { return FList[aIndex]; }

 private:
  TList<TvrnWSBinding*> FList;
};

// The base of the HTTP Server API server's TLS options.
class TvrnWSSSL_Options_Base : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSSSL_Options_Base)
};

// ---------------------------------------------------------------------------------------------
// Thread pool, I/O handler and load balancer
// ---------------------------------------------------------------------------------------------

// Taken into the pool scheduler at each activation.
class TvrnWSThreadPool_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSThreadPool_Options)
  void Assign(const TPersistent* Source) override;
  Integer MaxThreads = 0;
  Integer PoolSize = 0;
};

class TvrnWSIOHandler_IOCP_Options : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSIOHandler_IOCP_Options)
  void Assign(const TPersistent* Source) override;
  Integer IOCPThreads = 8;
  // The engine's wait (ms).
  Integer TimeOut = 10000;
  Integer WorkOpThreads = 32;
};

class TvrnWSIOHandler_Options : public TPersistent {
 public:
  TvrnWSIOHandler_Options();
  VRN_CLASSNAME(TvrnWSIOHandler_Options)
  // IOHandlerType and the completion-port group.
  void Assign(const TPersistent* Source) override;

  TwsIOHandler IOHandlerType = iohDefault;
  TvrnWSIOHandler_IOCP_Options* IOCP() const { return FIOCP.get(); }
  void SetIOCP(const TvrnWSIOHandler_IOCP_Options* aValue) { FIOCP->Assign(aValue); }

 private:
  TOwned<TvrnWSIOHandler_IOCP_Options> FIOCP;
};

// The link to a load balancer. It has no copy of its own: assigning one raises, so its fields
// are set one by one.
class TvrnWSLoadBalancerServer_Options : public TPersistent {
 public:
  TvrnWSLoadBalancerServer_Options();
  VRN_CLASSNAME(TvrnWSLoadBalancerServer_Options)

  bool AutoRegisterBindings = false;
  // Seconds between reconnection attempts of the link; 0: none.
  Integer AutoRestart = 0;
  bool Enabled = false;
  std::string Host;
  Integer Port = 0;
  // Extra addresses to announce.
  TStringList* Bindings() const { return FBindings.get(); }
  void SetBindings(const TStrings* aValue) { FBindings->Assign(aValue); }
  // The server's identity towards the balancer.
  std::string Guid;

 private:
  TOwned<TStringList> FBindings;
};

// ---------------------------------------------------------------------------------------------
// What both WebSocket servers own
// ---------------------------------------------------------------------------------------------

// The option groups both WebSocket servers own, with their defaults (URL and session
// credentials on, Basic off, no fallback, no queue level), and the one-time login sessions.
class TvrnWSServerOptionGroups {
 public:
  TvrnWSServerOptionGroups();
  virtual ~TvrnWSServerOptionGroups();
  TvrnWSServerOptionGroups(const TvrnWSServerOptionGroups&) = delete;
  TvrnWSServerOptionGroups& operator=(const TvrnWSServerOptionGroups&) = delete;

  // The setters copy with Assign.
  TvrnWSOptionsServer* Options() const { return FOptions.get(); }
  void SetOptions(const TvrnWSOptionsServer* aValue);
  TvrnWSSecurity_Options* SecurityOptions() const { return FSecurityOptions.get(); }
  void SetSecurityOptions(const TvrnWSSecurity_Options* aValue);
  TvrnWSQueueServer_Options* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TvrnWSQueueServer_Options* aValue);
  TvrnHTTPUploadFilesServer* HTTPUploadFiles() const { return FHTTPUploadFiles.get(); }
  void SetHTTPUploadFiles(const TvrnHTTPUploadFilesServer* aValue);
  TvrnWSAuthenticationServer_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TvrnWSAuthenticationServer_Options* aValue);
  TvrnWSFallBack_Options* FallBack() const { return FFallBack.get(); }
  void SetFallBack(const TvrnWSFallBack_Options* aValue);

  // A new connection's options from the groups: UTF-8 checks, clean disconnect, raised
  // disconnect errors, fragment delivery, the largest message and the queue levels.
  void ApplyConnectionOptions(TvrnWSConnection& aConnection) const;

  // How long an issued login session may wait for the connection that uses it (ms; 0 or less:
  // until used), and how many may wait at once (0 or less: no cap); past the cap the oldest
  // goes.
  Integer SessionTimeOut = 60000;
  Integer MaxSessions = 10000;
  // Login sessions issued and not yet used (expired ones are not counted).
  Integer SessionCount() { return FSessions.Count(); }

 protected:
  // An authenticated session login (aAuth's AuthType authSession) records its one-time session.
  void RecordSession(TvrnWSConnectionAuthentication& aAuth, const std::string& aUser, const std::string& aPassword);
  // Takes the one-time session aID: true with its user and password, recorded in aAuth.
  bool TakeSession(const std::string& aID, TvrnWSConnectionAuthentication& aAuth);

 private:
  TOwned<TvrnWSOptionsServer> FOptions;
  TOwned<TvrnWSSecurity_Options> FSecurityOptions;
  TOwned<TvrnWSQueueServer_Options> FQueueOptions;
  TOwned<TvrnHTTPUploadFilesServer> FHTTPUploadFiles;
  TOwned<TvrnWSAuthenticationServer_Options> FAuthentication;
  TOwned<TvrnWSFallBack_Options> FFallBack;
  TvrnWSLoginSessions FSessions{SessionTimeOut, MaxSessions};
};

}  // namespace vrn
