// The WebSocket and HTTP server on the HTTP Server API: its URLs are registered with the API's
// listener through the engine (http_api_engine.h), every new request becomes a
// TvrnWSConnectionServer_HTTPAPI, the neutral base classifies it, and it is then upgraded,
// answered from the fallbacks or the built-in files, or handed to the application as a plain
// HTTP request (forwarding, the OAuth2, JWT and Basic gates, OnHTTPRequest, uploads).
//
// - TvrnWSTimeouts_HTTPAPI, TvrnWSBindings_Options_HTTPAPI, TvrnWSSSL_Options_HTTPAPI: the
//   server's own option groups (the API's time-outs, the certificate binding switch, the
//   certificate's store and thumbprint).
// - TvrnWSConnectionServer_HTTPAPI: the server's connection, with the parsed upgrade request
//   and the replies, each one response of the API.
// - TvrnWSServer_HTTPAPI: the component; TvrnWebSocketServer_HTTPAPI the one applications use.
//
// Activation: Active := true makes the engine (its pool starts), applies the settings, builds
// the URL list from Host, Port and Bindings (with the login and OAuth2 URLs, and the certificate
// bindings of https URLs), lets OnBeforeBinding change it, registers it and starts the receive
// loop, whose start reports OnStartup. Active := false drops every connection, frees the engine
// (its queue closed, its pool drained) and then the connections; OnShutdown reports the loop's
// end. Active reads whether the engine exists.
//
// Threads: new requests, received data and disconnects are handled on the engine's pool
// threads, several at once (event handlers run there with NotifyEvents neNoSync, the default);
// OnStartup and OnShutdown on the receive thread; start and stop on the thread that writes
// Active (or a start/stop thread of the base).
//
// Failures: a URL the API refuses raises TvrnWSException with the system's text out of the start,
// an https URL without a thumbprint "Error SSL Hash not found."; such a start leaves the server
// stopped (nothing registered stays served). A handler that raises while a request is handled still gets the request
// answered or closed, and the connection let go.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "httpapi/srw_locks.h"
#include "httpapi/ws_connection_httpapi.h"
#include "httpapi/ws_server_base.h"
#include "platform/accept_shortage.h"

namespace vrn {

class TvrnWSServer_HTTPAPI;

// The API's time-outs (seconds; MinSendRate in bytes per second), applied when Enabled.
class TvrnWSTimeouts_HTTPAPI : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSTimeouts_HTTPAPI)
  void Assign(const TPersistent* Source) override;
  Integer DrainEntityBody = 120;
  bool Enabled = false;
  Integer EntityBody = 120;
  Integer HeaderWait = 120;
  Integer IdleConnection = 120;
  Integer MinSendRate = 150;
  Integer RequestQueue = 120;
};

class TvrnWSBindings_Options_HTTPAPI : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSBindings_Options_HTTPAPI)
  void Assign(const TPersistent* Source) override;
  // https URLs bind their port to the certificate at every start.
  bool ConfigureSSLCertificate = true;
};

class TvrnWSSSL_Options_HTTPAPI : public TvrnWSSSL_Options_Base {
 public:
  VRN_CLASSNAME(TvrnWSSSL_Options_HTTPAPI)
  void Assign(const TPersistent* Source) override;
  // The certificate store ("MY" when empty) and the certificate's SHA-1 thumbprint (hexadecimal).
  std::string CertStoreName;
  std::string Hash;
};

// The upgrade request parser on this server's connections.
class TvrnWSHandShakeServer_HTTPAPI : public TvrnWSHandShakeServer_Base {
 public:
  using TvrnWSHandShakeServer_Base::TvrnWSHandShakeServer_Base;
  VRN_CLASSNAME(TvrnWSHandShakeServer_HTTPAPI)
};

class TvrnWSConnectionServer_HTTPAPI : public TvrnWSConnection_HTTPAPI {
 public:
  TvrnWSConnectionServer_HTTPAPI();
  ~TvrnWSConnectionServer_HTTPAPI() override;
  VRN_CLASSNAME(TvrnWSConnectionServer_HTTPAPI)

  // Parsed from HeadersRequest on first use.
  TvrnWSHandShakeServer_Base* HandShake() override;

  // One response of the API for the request: aStatus with aReason (the table's phrase when
  // empty), the header lines of aHeaders (a Content-Type line among them replaces aContentType;
  // status lines are skipped) and aBody's bytes from its start, unchanged (none without a
  // body). The response stays open: the connection's DisconnectPeer completes it. A failed send
  // drops the connection.
  virtual void SendHTTPAPIResponse(TStrings* aHeaders, Integer aStatus, TStream* aBody,
                                   const std::string& aContentType, const std::string& aReason = std::string());

  // The received frames, then the next receive. A connection that ended while they were read
  // (a close frame sent or answered, a protocol error) posts no receive: its TCP connection is
  // closed here, as nothing else would close it, once a close another thread began meanwhile
  // has sent its close frame.
  void DoRead(bool aMaskRequired) override;

  // A response went out for the request.
  bool ResponseSent() const { return FResponseSent.load(); }

  // 200 with aStream's bytes.
  void DoSendResponseHTTP(TStream* aStream, const std::string& aContentType, TStrings* aCustomHeaders,
                          Integer aStreamIdentifier) override;
  using TvrnWSConnection_Base_Net::DoSendResponseHTTP;
  // aCode with its reason phrase and no body (aText is not used).
  void DoSendResponseCode(Integer aCode, const std::string& aText) override;
  void DoSendResponseRedirect(const std::string& aLocation) override;
  // 401 with the Basic challenge of realm "vrnWebSockets 4.5.0".
  void SendBasicUnauthorized() override;
  // "426 Upgrade Required" with "Sec-WebSocket-Version: 13".
  void RefuseVersion() override;
  // aCode with aHeaders and aBody (the API adds the length and ends the connection after it).
  void DoSendResponse(Integer aCode, const std::string& aText, TStrings* aHeaders, const std::string& aBody,
                      const std::string& aContentType, Integer aStreamIdentifier) override;

 private:
  std::mutex FHandshakeLock;
  TOwned<TvrnWSHandShakeServer_HTTPAPI> FHandshake;
  std::atomic<bool> FResponseSent{false};
};
using TvrnWSConnectionServer_HTTPAPIPtr = std::shared_ptr<TvrnWSConnectionServer_HTTPAPI>;

using TvrnHTTPAPIRequestEvent = std::function<void(TvrnWSConnection_HTTPAPI* aConnection,
                                                   const THttpServerRequest& aRequestInfo,
                                                   THttpServerResponse& aResponseInfo)>;
using TvrnHTTPAPIBeforeForwardEvent = std::function<void(
    TvrnWSConnection_HTTPAPI* Connection, const THttpServerRequest& aRequestInfo, TvrnWSServerForwardHTTP* aForward)>;
// E: what the forward raised, or nullptr after a success.
using TvrnHTTPAPIAfterForwardEvent =
    std::function<void(TvrnWSConnection* Connection, const THttpServerRequest& aRequestInfo,
                       THttpServerResponse& aResponseInfo, Exception* E)>;
using TvrnHTTPAPIBeforeBindingEvent = std::function<void(TObject* Sender, TStrings* Bindings)>;

// The engine's pool threads a server has unless told otherwise (ThreadPoolSize).
constexpr Integer cvrnThreadPoolSizeDefault = 32;

class TvrnWSServer_HTTPAPI : public TvrnWSServer_Base {
 public:
  explicit TvrnWSServer_HTTPAPI(TComponent* AOwner = nullptr);
  ~TvrnWSServer_HTTPAPI() override;
  VRN_CLASSNAME(TvrnWSServer_HTTPAPI)

  void AfterConstruction() override;
  void BeforeDestruction() override;

  // Also true while the server stops.
  bool IsDestroying() const override;

  // -- Options ---------------------------------------------------------------------------------

  TvrnWSTimeouts_HTTPAPI* Timeouts() const { return FTimeouts.get(); }
  void SetTimeouts(const TvrnWSTimeouts_HTTPAPI* aValue) { FTimeouts->Assign(aValue); }
  TvrnWSBindings_Options_HTTPAPI* BindingOptions() const { return FBindingOptions.get(); }
  void SetBindingOptions(const TvrnWSBindings_Options_HTTPAPI* aValue) { FBindingOptions->Assign(aValue); }
  TvrnWSSSL_Options_HTTPAPI* SSLOptions() const { return FSSLOptions.get(); }
  virtual void SetSSLOptions(const TvrnWSSSL_Options_HTTPAPI* aValue) { FSSLOptions->Assign(aValue); }

  std::string Host() override;
  void SetHost(const std::string& aValue) override;
  Integer Port() override { return FPort.load(); }
  void SetPort(Integer aValue) override { FPort.store(aValue); }
  // Sends carry a context and complete on the pool.
  bool Asynchronous = false;
  // 0: no limit.
  Integer MaxConnections = 0;
  Integer ThreadPoolSize = cvrnThreadPoolSizeDefault;
  // Bytes per second; 0: no limit.
  Integer MaxBandwidth = 0;
  // The room for a request's text, and the size of one receive of WebSocket data.
  Integer ReadBufferSize = 16384;
  // The most bytes of a plain request's body kept in memory (Content, and what a forward
  // sends on), by Content-Length or by its chunks together: 413 beyond (the TCP HTTP server's
  // bound of the same name). Below 0: no bound. A body that an upload's stream takes goes
  // there in pieces, whatever its size.
  Int64 MaximumBodySize = 64LL * 1024 * 1024;

  // The URLs registered at the last start.
  TStringList* URLs() { return &FURLs; }

  // -- Activation ------------------------------------------------------------------------------

  // Whether the engine exists.
  bool Active() override;
  void SetActive(bool aValue) override;

  // -- Events ----------------------------------------------------------------------------------

  TvrnHTTPAPIBeforeForwardEvent OnBeforeForwardHTTP;
  TvrnHTTPAPIAfterForwardEvent OnAfterForwardHTTP;
  TvrnHTTPAPIRequestEvent OnHTTPRequest;
  // The engine's first look at every completion (Handled: the handler took the context).
  TvrnHTTPAPIAsynchronousEvent OnAsynchronous;
  TvrnHTTPAPIBeforeBindingEvent OnBeforeBinding;

  // -- Live connections ------------------------------------------------------------------------

  TConnections* LockConnections() override { return FConnections.LockList(); }
  void UnLockConnections() override { FConnections.UnLockList(); }
  TConnections* ShareConnections() override { return FConnections.ShareList(); }
  void UnShareConnections() override { FConnections.UnShareList(); }

  // -- The engine's events ---------------------------------------------------------------------

  virtual void OnHTTPAPIConnectEvent(TObject* Sender, TvrnHTTPAPIContext& aContext);
  virtual void OnHTTPAPIDisconnectEvent(TObject* Sender, TvrnHTTPAPIContext& aContext);
  virtual void OnHTTPAPIStartupEvent(TObject* Sender);
  virtual void OnHTTPAPIShutdownEvent(TObject* Sender);
  // The listener could not accept a connection for want of descriptors or memory (aError:
  // ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY), said when the shortage begins and then
  // at most once a minute: the component's OnException with no connection and EIdSocketError
  // 10024 or 10055, then EIdAcceptShortage with what it cost since, as the TCP servers report it.
  // Runs on the listener's I/O thread.
  virtual void OnHTTPAPIAcceptFailureEvent(uint32_t aError, const TAcceptShortageNews& aNews);
  virtual void OnHTTPAPIAsynchronousEvent(TObject* Sender, TvrnHTTPAPIContext& aContext, bool& Handled);

  // -- Plain HTTP requests ---------------------------------------------------------------------

  // Forwarding, then the OAuth2, JWT and Basic gates, then DoHTTPRequestEvent. aRequest comes
  // from the head alone: the gates decide on it, and the body is read only for a request they
  // let through (or forward), into aRequest's Content or an upload's stream (ReadContent).
  virtual void HandleHTTPRequest(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest);
  // True when OnBeforeForwardHTTP enabled a forward (aResponse then holds the target's answer);
  // the handler sees the request's head, the target gets its body too.
  virtual bool DoForwardHTTP(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest,
                             THttpServerResponse& aResponse);
  // 200 with ContentStream or ContentText; any other ResponseNo: 404.
  virtual void SendHTTPResponse(TvrnWSConnectionServer_HTTPAPI& aConnection, const THttpServerRequest& aRequest,
                                THttpServerResponse& aResponse);
  // A user of AuthUsers with that exact password, else OnAuthentication; false after the 401.
  virtual bool CheckBasicAuthentication(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest,
                                        THttpServerResponse& aResponse);
  // OnHTTPRequest, answered unless it set ResponseNo below 0; without a handler: 404.
  virtual void DoHTTPRequestEvent(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest,
                                  THttpServerResponse& aResponse);
  // A file for a multipart/form-data POST when HTTPUploadFiles.StreamType is pstFileStream.
  virtual void OnCreatePostStreamEvent(const THttpServerRequest& Request, TvrnWSConnection* Connection,
                                       TStrings* aHeaders, TStream*& Stream);
  // The upload's files extracted (RemoveBoundaries), or the whole body kept.
  virtual void OnDonePostStreamEvent(const THttpServerRequest& Request, TvrnWSConnection* Connection,
                                     TStrings* aHeaders, TStream* aStream);

  // -- URL list ---------------------------------------------------------------------------------

  // Adds aURL unless the list holds it (without case); its index.
  virtual Integer AddBindingURL(const std::string& aURL);
  // The URL list of a start from Host, Port and Bindings, with the login and OAuth2 URLs;
  // aBindCertificate is called for each https URL whose certificate is to be bound
  // (host, port, thumbprint, store).
  void BuildURLList(
      const std::function<void(const std::string&, Integer, const std::string&, const std::string&)>& aBindCertificate);


  // A post's body from the request (to its end, whatever its framing), at most
  // MaxReadBufferSize bytes: a longer one is answered 413.
  bool ReadPostBody(TvrnWSConnectionServer_Base& aConnection, std::string& aBody) override;

 protected:
  void ServerStarting() override;
  void ServerStopping() override;
  // Listed before it is announced (as a TCP server's connection is from its accept), so that
  // whatever ends it reports its end and takes it out; one whose start failed is taken out at
  // once, else the wait for its client's leaving is posted.
  void StartEventStream(const TvrnWSConnectionServer_BasePtr& aConnection) override;
  // The body of a plain request into aRequest (Content, or an upload's stream, which goes when
  // it is full): false when it is not to be handled (413 answered for one past
  // MaximumBodySize, or the body was cut off).
  bool ReadContent(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest);
  // A body of at most aMax bytes into Content (no upload stream): false as ReadContent.
  bool ReadContentInMemory(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest, Int64 aMax);
  // The Basic credentials the API found on the request.
  void ReadBasicCredentials(TvrnWSConnectionServer_HTTPAPI& aConnection, THttpServerRequest& aRequest);
  // 401 with the Bearer challenge for a request a token component refused (aLines: its head).
  void SendBearerUnauthorized(TvrnWSConnectionServer_HTTPAPI& aConnection, TStrings* aLines);

 private:
  void AddAuthenticationURLs(const std::string& aURL);
  // The request head and body as one list (the token components read it).
  void RequestLines(TvrnWSConnectionServer_HTTPAPI& aConnection, const THttpServerRequest& aRequest,
                    TStringList& aLines);
  void FreeEngine();
  // The steps of OnHTTPAPIConnectEvent, in order. A connection for the context's request, with
  // the server's options and events (aEngine: the dispatching engine, for its log data).
  TvrnWSConnectionServer_HTTPAPIPtr NewHTTPAPIConnection(TvrnHTTPServerAPI* aEngine, const TvrnHTTPAPIContext& aContext);
  // The connection's own events: its end, the authentication and the post streams.
  void BindHTTPAPIConnectionEvents(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection);
  // ClassifyRequest into aResult; false when a handler raised (reported, the request ended).
  bool ClassifyHTTPAPIRequest(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection, Integer& aResult);
  // An upgrade: listed, then its handshake read; a refused one leaves the list and is ended.
  void StartUpgradedConnection(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection);
  // Answered by the classification: a Flash policy connection is listed and stays, an event
  // stream stays (its start listed it), anything else is ended.
  void KeepAnsweredConnection(const TvrnWSConnectionServer_HTTPAPIPtr& aConnection);
  // A plain request through HandleHTTPRequest; answered 500 if a handler raises, ended either way.
  void ServePlainRequest(TvrnWSConnectionServer_HTTPAPI& aConnection);

  std::atomic<bool> FIsStopping{false};
  std::mutex FHostLock;
  std::string FHost = "127.0.0.1";
  std::atomic<Integer> FPort{80};
  // Written under the component's main lock; FHasEngine is what other threads read.
  TOwned<TvrnHTTPServerAPI> FTCPServer;
  std::atomic<bool> FHasEngine{false};
  TvrnSRWLockListOf<TvrnWSConnectionServer_BasePtr> FConnections;
  TOwned<TvrnWSTimeouts_HTTPAPI> FTimeouts;
  TOwned<TvrnWSBindings_Options_HTTPAPI> FBindingOptions;
  TOwned<TvrnWSSSL_Options_HTTPAPI> FSSLOptions;
  TStringList FURLs;
};

// The server as applications use it.
class TvrnWebSocketServer_HTTPAPI : public TvrnWSServer_HTTPAPI {
 public:
  using TvrnWSServer_HTTPAPI::TvrnWSServer_HTTPAPI;
  VRN_CLASSNAME(TvrnWebSocketServer_HTTPAPI)
};

}  // namespace vrn
