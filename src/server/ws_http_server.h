// The WebSocket and HTTP server: one port serves WebSocket upgrades, the fallbacks (Flash
// policy, server-sent events, long-poll and protocol posts), plain HTTP/1.x requests (the HTTP
// server's request loop, answered through OnCommandGet / OnCommandOther or from a document
// folder), HTTP/2 (prior-knowledge preface, or ALPN "h2" on TLS) mapped onto the same request
// and response objects, and requests forwarded to another server.
//
// - TvrnWSHTTPCustomServer: the listening TCP server, an HTTP server whose execute step is the
//   component's pass; the HTTP request loop runs only when the pass hands a connection to it.
// - TvrnWSHTTPServer: the component. It owns the HTTP server and the push-promise table.
//
// Threads: every handler runs on the connection's thread (thread per connection, pool, or its
// worker on the completion-port engine, where the HTTP request loop takes each request once it
// has all arrived); HTTP/2 requests and their uploads on the thread that reads the HTTP/2
// connection. Application events are called on those threads directly.
//
// Bearer tokens: with an OAuth2 or JWT component named in the authentication options, every HTTP
// request (HTTP/1 and HTTP/2, over TLS or not) needs a bearer token that component accepts, and
// WebSocket upgrades (RFC 8441 ones too) pass the upgrade gate, where a valid token admits; over TLS the OAuth2 component's endpoints (its
// authorization page, sign-in and token requests) are served before anything else.
//
// What comes from outside is kept in bounds: a document path with "..", a backslash or NUL is
// refused (403) and a served file must lie inside the real path of DocumentRoot; uploads are
// collected in files created exclusively and capped at the HTTP server's MaximumBodySize; HTTP/2
// requests pass the same credential checks as HTTP/1 ones.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "engine/http2_push_promises.h"
#include "engine/ws_forward.h"
#include "http/http_server.h"
#include "server/multipart_upload.h"
#include "server/ws_server.h"

namespace vrn {

constexpr const char* RSErrorStartingSSL = "Error starting SSL connection.";
constexpr const char* RSAuthenticationDenied = "Authentication Denied";
constexpr const char* cvrnWSHTTPServerSoftware = "vrnWebSockets 4.5.0";

// (Connection, the request, var the forward settings): enable the forward and set its URL.
using TvrnWSOnBeforeForwardHTTP =
    std::function<void(TvrnWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo, TvrnWSServerForwardHTTP* aForward)>;
// (Connection, the request, the response, E): the outcome of a forward (E nil on success).
using TvrnWSOnAfterForwardHTTP = std::function<void(TvrnWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                                    TIdHTTPResponseInfo* AResponseInfo, Exception* E)>;

class TvrnWSHTTPCustomServer : public TIdHTTPServer {
 public:
  explicit TvrnWSHTTPCustomServer(TComponent* AOwner = nullptr) : TIdHTTPServer(AOwner) {}
  VRN_CLASSNAME(TvrnWSHTTPCustomServer)

  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TvrnWSQuerySSLPortEvent OnComponentQuerySSLPort;

  // The HTTP request loop on AContext (keep-alive included); ends with the connection closed.
  void DoExecuteHTTP(TIdContext* AContext) { TIdCustomHTTPServer::ExecuteContext(AContext); }

 protected:
  // A pass of the component (OnExecute), not the request loop.
  bool ExecuteContext(TIdContext* AContext) override { return TIdCustomTCPServer::ExecuteContext(AContext); }
  // TLS where the component's OnQuerySSLPort says so (the handshake bounded by HeaderTimeOut).
  bool DoQuerySSLPortEvent(Word APort) override;
  void StartServer() override;
  void StopServer() override;
  // TLS on the completion port's handler too, where OnQuerySSLPort says so.
  void DoConnectEvent(TIdContext* AContext) override;
};

class TvrnWSHTTPServer : public TvrnWSServer_Net_Base {
 public:
  explicit TvrnWSHTTPServer(TComponent* AOwner = nullptr);
  ~TvrnWSHTTPServer() override;
  VRN_CLASSNAME(TvrnWSHTTPServer)
  void BeforeDestruction() override;

  TIdCustomTCPServer* GetTCPServer() override;
  TvrnWSHTTPCustomServer* HTTPServer() { return static_cast<TvrnWSHTTPCustomServer*>(GetTCPServer()); }

  // -- Properties ------------------------------------------------------------------------------

  std::string Charset;
  // Reading drops one trailing "/" or "\\" (and keeps the result).
  const std::string& DocumentRoot();
  void SetDocumentRoot(const std::string& aValue) { FDocumentRoot = aValue; }
  // Consecutive empty passes after which a connection that is not Enabled is dropped; 0 =
  // never by count (RequestTimeOut still ends a connection that never sends its request).
  Integer ReadEmptySource = 0;
  // Kept for its users; passes are no longer counted: a peer on a TLS port that sends one byte
  // of its first request and stalls fails with "Error starting SSL connection." once the
  // request's time (RequestTimeOut) is up, and one that writes a byte at a time is collected.
  Integer ReadStartSSL = 10;
  // How long a forwarded request may take to connect and to wait for each read (ms).
  Integer ForwardTimeOut = 60000;
  bool AutoStartSession() { return HTTPServer()->AutoStartSession; }
  void SetAutoStartSession(bool aValue) { HTTPServer()->AutoStartSession = aValue; }
  bool KeepAlive() { return HTTPServer()->KeepAlive; }
  void SetKeepAlive(bool aValue) { HTTPServer()->KeepAlive = aValue; }
  bool ParseParams() { return HTTPServer()->ParseParams; }
  void SetParseParams(bool aValue) { HTTPServer()->ParseParams = aValue; }
  bool SessionState() { return HTTPServer()->SessionState(); }
  void SetSessionState(bool aValue) { HTTPServer()->SetSessionState(aValue); }
  Integer SessionTimeOut() { return HTTPServer()->SessionTimeOut; }
  void SetSessionTimeOut(Integer aValue) { HTTPServer()->SessionTimeOut = aValue; }
  TIdHTTPCustomSessionList* SessionList() { return HTTPServer()->SessionList(); }

  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPCreateSession OnCreateSession;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TIdHTTPSessionStartEvent OnSessionStart;
  TIdHTTPSessionEndEvent OnSessionEnd;
  TvrnWSOnBeforeForwardHTTP OnBeforeForwardHTTP;
  TvrnWSOnAfterForwardHTTP OnAfterForwardHTTP;

  // -- Push promises ---------------------------------------------------------------------------

  // Responses to GET aPathMatch over HTTP/2 push aLinks (no duplicate check).
  void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const TStrings* aLinks);
  // Removes the first entry for exactly aPathMatch.
  void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);

  // The 22 standard headers FilterStandardHeaders drops.
  static bool IsStandardHeader(const std::string& aName);
  // The lines of aHeaders whose names are none of the standard headers, in order.
  static void FilterStandardHeaders(const TIdHeaderList* aHeaders, TIdHeaderList* aDest);
  // The file aDocument names inside aRoot: 1 found (aPath its real path), 0 no such file,
  // -1 refused (a ".." segment, a backslash or NUL, or a real path outside the root's).
  static int ResolveDocumentPath(const std::string& aRoot, const std::string& aDocument, std::string& aPath);

  // The connection's execute pass (ws_http_server_execute.cpp).
  void OnServerExecuteEvent(TIdContext* AContext) override;
  void OnServerDisconnectEvent(TIdContext* AContext) override;

 protected:
  // -- HTTP/2 ----------------------------------------------------------------------------------
  // Binds the upload events to the connection's HTTP/2 reader, then as the base.
  void StartHTTP2Connection(TvrnWSConnectionServer& aConnection) override;
  void OnServerHTTP2RequestEvent(TvrnWSConnection* aConnection, TStringList* aHeaders, const TIdBytes& aBytes,
                                 Integer aStreamIdentifierRequest, Integer aStreamIdentifierPush,
                                 TStream* aPostStream) override;
  // True = go on: the request's own Authorization header (a scheme nobody understands refuses
  // with 401), then CheckHTTPAuthentication. A refusal leaves a 401 in aResponseInfo.
  bool CheckHTTP2Credentials(TvrnWSConnectionServer& aConnection, TStringList* aHeaders,
                             TIdHTTPRequestInfo* aRequestInfo, TIdHTTPResponseInfo* aResponseInfo);
  virtual bool DecodeHTTP2Request(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                  TStrings* aHeaders, const TIdBytes& aBody);
  virtual void WriteHTTP2Response(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                  TIdHTTPResponseInfo* aResponseInfo, Integer aStreamId, Integer aPushId);
  virtual bool GetHTTP2DocumentRootFile(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                        TIdHTTPResponseInfo* aResponseInfo);
  virtual void DoHTTP2CommandGet(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                 TIdHTTPResponseInfo* aResponseInfo, Integer aStreamId, Integer aPushId);
  virtual void DoHTTP2CommandOther(TvrnWSConnectionServer& aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                   TIdHTTPResponseInfo* aResponseInfo, Integer aStreamId);
  virtual void OnHTTP2ReadCreatePostStreamEvent(TvrnWSConnection* aConnection, TStringList* aHeaders,
                                                TStream*& aStream);
  virtual void OnHTTP2ReadDonePostStreamEvent(TvrnWSConnection* aConnection, TStringList* aHeaders, TStream* aStream);

  // -- HTTP/1.x --------------------------------------------------------------------------------
  // True = go on. With authentication on and a token component named (OAuth2 first, then JWT):
  // only a request whose own bearer token (its Authorization header) that component accepts;
  // else the Basic check when Basic is on. A refusal leaves a 401 in aResponseInfo, with the
  // Bearer challenge where a token component guards the server.
  virtual bool CheckHTTPAuthentication(TvrnWSConnectionServer* aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                       TIdHTTPResponseInfo* aResponseInfo);
  // AllowNonAuth: an upgrade (or RFC 8441 WebSocket) the gate did not authenticate goes on.
  bool AdmitsUnauthenticatedUpgrades() override { return Authentication()->AllowNonAuth; }
  // The connection speaks TLS on its own port (not merely on a server that has a TLS port).
  static bool ConnectionSpeaksTLS(TIdContext* AContext);
  // Credentials against AuthUsers, else OnAuthentication; refused: AuthRealm set (a 401 Basic
  // challenge).
  virtual bool CheckBasicAuthentication(TvrnWSConnectionServer* aConnection, TIdHTTPRequestInfo* aRequestInfo,
                                        TIdHTTPResponseInfo* aResponseInfo);
  virtual void OnHTTPCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo);
  virtual void OnHTTPCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo);
  virtual void OnHTTPExceptionEvent(TIdContext* AContext, Exception& AException);
  virtual void OnHTTPParseAuthenticationEvent(TIdContext* AContext, const std::string& AAuthType,
                                              const std::string& AAuthData, std::string& VUsername,
                                              std::string& VPassword, bool& VHandled);
  virtual void OnHTTPCreatePostStreamEvent(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream);
  virtual void OnHTTPDoneWithPostStreamEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree);
  // A file of DocumentRoot for the request: true when it answered (the file, or 403 for a
  // refused path).
  virtual bool GetDocumentRootFile(TIdContext* AContext, TIdHTTPRequestInfo* aRequestInfo,
                                   TIdHTTPResponseInfo* aResponseInfo);
  virtual void AddAltSvcHeader(TvrnWSConnectionServer* aConnection, TIdHTTPResponseInfo* aResponseInfo);
  // Forwards the request when OnBeforeForwardHTTP enables it; true when it was forwarded (the
  // response then holds the outcome).
  virtual bool DoForwardHTTP(TvrnWSConnectionServer* aConnection, TIdHTTPRequestInfo* aRequestInfo,
                             TIdHTTPResponseInfo* aResponseInfo);
  // The HTTP server's request loop on the context, which ends with the connection discarded;
  // on the completion port the first request of it (see RunBufferedRequests).
  virtual void ExecuteHTTPContext(TIdContext* AContext);

 private:
  // On the completion port: each request of the HTTP loop that has all arrived runs; one still
  // coming waits for later passes, with a pass asked for when its time (HeaderTimeOut for a
  // head, BodyTimeOut or a stall of ReadTimeOut for a body) will be up, when it runs to be
  // answered 408. A connection the loop ends is discarded.
  void RunBufferedRequests(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection, bool aInput);
  // The classification of a first request; true: the connection reads on (DoRead).
  bool ClassifyRequest(TIdContext* AContext, const TvrnWSConnectionServerPtr& aConnection, Integer aHeadLength);
  // Both document-root lookups: the file is opened, never loaded, and read as its answer is
  // sent (HTTP/1 as the socket takes it, HTTP/2 as the peer's windows open).
  bool ServeDocumentRootFile(TIdHTTPRequestInfo* aRequestInfo, TIdHTTPResponseInfo* aResponseInfo);
  // A new ".vrn_ps" upload file for a multipart body of that type and length, or nullptr.
  TStream* CreateUploadStream(const std::string& aContentLength, const std::string& aContentType);
  // Extracts the files of a finished upload (with RemoveBoundaries), frees the stream and
  // deletes its file unless nothing was extracted from it.
  void FinishUpload(TvrnFileStream* aStream, const std::string& aContentType, TvrnWSConnection* aConnection);
  void SetupHTTPServerEvents(TvrnWSHTTPCustomServer& aServer);

  std::string FDocumentRoot;
  TOwned<TvrnWSHTTPCustomServer> FHTTPServer;
  std::mutex FPushLock;
  TOwned<TvrnHTTP2PushPromiseList> FPushPromises;
  // HTTP/2 uploads still being received, by connection: freed (their files deleted) when the
  // connection ends before they are done.
  std::mutex FUploadsLock;
  std::multimap<TvrnWSConnection*, TvrnFileStream*> FHTTP2Uploads;
};

}  // namespace vrn
