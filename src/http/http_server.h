// TIdCustomHTTPServer: the HTTP/1.x server on the TCP server. Every accepted connection runs
// the request loop on its own thread: read the request line and headers, decide keep-alive,
// read the body, collect parameters, cookies and credentials, find or start a session, hand the
// request to OnCommandGet / OnCommandOther and write the reply. TIdHTTPServer is the same class.
//
// Limits on what a peer sends (each answered, then the connection is closed): the request line
// and header block must arrive within HeaderTimeOut and fit MaximumHeaderSize bytes and
// MaximumHeaderLineCount lines (431, or 408 for a head cut off by the time-out); a body may not
// exceed MaximumBodySize (413), by Content-Length or by its chunks together; a Content-Length or
// chunk size that is not a plain number is a 400. Body reads wait at most ReadTimeOut per read,
// and a whole body at most BodyTimeOut (408, so a body that drips cannot hold the connection).
//
// On transports whose reads never wait (the completion-port engine) the loop cannot run as a
// loop: the caller collects each request in the input buffer (HTTPRequestProgress) and runs
// it once it is complete, or once its time is up (ExecuteBufferedRequest).
//
// Threads: command events run on the connection threads, concurrently. The properties are read
// without a lock and must not change while the server is active (the session setters refuse).
// The session cleaner thread runs beside the connections and meets them only in the session
// list.
//
// HTTPS: with a TLS server handler as the IOHandler (TIdServerIOHandlerSSLOpenSSL), each
// connection asks DoQuerySSLPortEvent with its local port (true for 443 unless OnQuerySSLPort
// says otherwise) and runs the TLS handshake on its own thread before the first request; the
// handshake waits for the peer at most HeaderTimeOut. Other ports stay plain HTTP.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/http_server_objects.h"
#include "transport/tcp/tcp_server.h"

namespace vrn {

constexpr const char* RSHTTPErrorParsingCommand = "Error in parsing command.";
constexpr const char* RSHTTPUnsupportedAuthorisationScheme = "Unsupported authorization scheme.";
constexpr const char* RSHTTPCannotSwitchSessionStateWhenActive = "Cannot change session state when the server is active.";
constexpr const char* RSHTTPCannotSwitchSessionIDCookieNameWhenActive =
    "Cannot change session ID cookie name when the server is active.";
constexpr const char* RSHTTPCannotSwitchSessionListWhenActive = "Cannot change session list when the server is active.";
constexpr const char* RSHTTPInvalidCookieName = "Invalid cookie name";
constexpr const char* IdSessionIDCookieName = "IDHTTPSESSIONID";
constexpr Int64 IdDefaultMaximumBodySize = 64LL * 1024 * 1024;
constexpr Integer IdDefaultMaximumHeaderSize = 64 * 1024;
constexpr Integer IdDefaultHeaderTimeOut = 30000;
constexpr Integer IdDefaultHTTPReadTimeOut = 60000;
constexpr Integer IdDefaultBodyTimeOut = 300000;

// How far the HTTP/1 request at the front of some bytes has come.
struct TIdHTTPRequestProgress {
  enum TState : uint8_t {
    rpIncomplete,  // its head is not all there
    rpHead,        // its head is there, its body not yet
    rpComplete     // all of it, or what the request loop refuses without waiting for more
  };
  TState State = rpIncomplete;
  // With rpHead: the request line's version and the head's Expect value.
  std::string Version;
  std::string Expect;
  // With rpHead: body bytes already there.
  bool BodyStarted = false;
};

// The limits the request loop applies, which decide when a request it refuses is complete.
struct TIdHTTPRequestLimits {
  Int64 MaxHead = IdDefaultMaximumHeaderSize;  // bytes of the request line and header lines
  Integer MaxLines = 1024;                     // header lines
  Int64 MaxBody = IdDefaultMaximumBodySize;    // below 0: no limit
  Int64 MaxChunkLine = 16384;                  // a chunk-size line
};

// Where the request at the front of AData stands. A head past the limits, a Content-Length or
// Transfer-Encoding the loop refuses, a broken chunk or a body past MaxBody makes it rpComplete
// at once: the loop refuses it without reading further. Never raises.
TIdHTTPRequestProgress HTTPRequestProgress(const Byte* AData, size_t ASize, const TIdHTTPRequestLimits& ALimits);

// A request's chunk-size line: at most 16 hexadecimal digits, extensions after ";". The
// request loop and HTTPRequestProgress must agree on it, so both read it here.
bool ParseRequestChunkSize(const std::string& ALine, UInt64& ASize);

// What has become of a head's Expect before its request runs.
enum TIdHTTPExpectation : uint8_t { heAsk, heMet, heRefused };

using TIdHTTPCommandEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)>;
using TIdHTTPCommandError = std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                               TIdHTTPResponseInfo* AResponseInfo, Exception& AException)>;
using TIdHTTPCreatePostStream =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream)>;
using TIdHTTPDoneWithPostStream =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree)>;
using TIdHTTPCreateSession = std::function<void(TIdContext* ASender, TIdHTTPSessionPtr& VHTTPSession)>;
using TIdHTTPInvalidSessionEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                       bool& VContinueProcessing, const std::string& AInvalidSessionID)>;
using TIdHTTPParseAuthenticationEvent =
    std::function<void(TIdContext* AContext, const std::string& AAuthType, const std::string& AAuthData,
                       std::string& VUsername, std::string& VPassword, bool& VHandled)>;
using TIdHTTPHeadersAvailableEvent = std::function<void(TIdContext* AContext, const std::string& AUri,
                                                        TIdHeaderList* AHeaders, bool& VContinueProcessing)>;
using TIdHTTPHeadersBlockedEvent =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, Integer& VResponseNo, std::string& VResponseText,
                       std::string& VContentText)>;
using TIdHTTPHeaderExpectationsEvent =
    std::function<void(TIdContext* AContext, const std::string& AExpectations, bool& VContinueProcessing)>;
using TIdHTTPQuerySSLPortEvent = std::function<void(Word APort, bool& VUseSSL)>;

class TIdCustomHTTPServer : public TIdCustomTCPServer {
 public:
  explicit TIdCustomHTTPServer(TComponent* AOwner = nullptr) : TIdCustomTCPServer(AOwner) {}
  ~TIdCustomHTTPServer() override;
  VRN_CLASSNAME(TIdCustomHTTPServer)
  void BeforeDestruction() override;

  // A new session for the request when sessions are on (the handler's, or a unique one), with
  // its cookie set on the reply; nil otherwise.
  TIdHTTPSessionPtr CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* HTTPResponse,
                                  TIdHTTPRequestInfo* HTTPRequest);
  // Ends the session of that id and address; false when there is none.
  bool EndSession(const std::string& SessionName, const std::string& RemoteIP = "");
  // The session named by the request's session cookies (or a new one with AutoStartSession).
  TIdHTTPSessionPtr LookupSessionByCookie(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                          TIdHTTPResponseInfo* AResponse, bool& VContinueProcessing);
  // -- Requests collected in the input buffer (transports whose reads never wait) -------------

  // Where the request at the front of AIO's input stands, under this server's limits.
  TIdHTTPRequestProgress BufferedRequestProgress(TIdIOHandler* AIO) const;
  // The Expect of a head whose body has not come: the expectation is asked (OnHeaderExpectations)
  // and, when met with "100-continue", "100 Continue" is written.
  TIdHTTPExpectation AnswerExpectation(TIdContext* AContext, const TIdHTTPRequestProgress& AProgress);
  // One request of AContext from its input buffer, run once it is complete or once its time is
  // up: AIdleStart (when the wait for it began) bounds its head by HeaderTimeOut, ABodyDeadline
  // (a tick count; 0: BodyTimeOut from now) its body; one cut off by either is answered 408.
  // AExpectation: what AnswerExpectation gave (heAsk: the request asks itself). False when the
  // connection is over (it has been disconnected); raises what the request loop raises.
  bool ExecuteBufferedRequest(TIdContext* AContext, UInt64 AIdleStart, UInt64 ABodyDeadline,
                              TIdHTTPExpectation AExpectation);

  // OnParseAuthentication, else Basic; whether the credentials were understood.
  virtual bool DoParseAuthenticationEvent(TIdContext* AContext, const std::string& AAuthType,
                                          const std::string& AAuthData, std::string& VUsername,
                                          std::string& VPassword);

  bool AutoStartSession = false;
  bool KeepAlive = false;
  Integer MaximumHeaderLineCount = 1024;
  bool ParseParams = true;
  std::string ServerSoftware;
  // Session idle limit in milliseconds; 0 switches sessions off at start-up.
  Integer SessionTimeOut = 0;
  // Most bytes of one request body (Content-Length, or all chunks together); 413 beyond.
  Int64 MaximumBodySize = IdDefaultMaximumBodySize;
  // Most bytes of one request line plus header block; 431 beyond.
  Integer MaximumHeaderSize = IdDefaultMaximumHeaderSize;
  // Milliseconds for a request line and header block, from the start of the wait for it
  // (keep-alive idle time included); 0 = no limit.
  Integer HeaderTimeOut = IdDefaultHeaderTimeOut;
  // Milliseconds one read of a body may wait, given to connections whose handler has no
  // read time-out of its own; 0 = no limit.
  Integer ReadTimeOut = IdDefaultHTTPReadTimeOut;
  // Milliseconds a whole request body may take, from the end of its head; 0 = no limit. A body
  // cut off by it is answered 408 and the connection closes.
  Integer BodyTimeOut = IdDefaultBodyTimeOut;

  bool SessionState() const { return FSessionState; }
  // Raises EIdHTTPCannotSwitchSessionStateWhenActive on an active server.
  void SetSessionState(bool AValue);
  const std::string& SessionIDCookieName() const { return FSessionIDCookieName; }
  // Raises on an active server, and "Invalid cookie name" for a blank name.
  void SetSessionIDCookieName(const std::string& AValue);
  TIdHTTPCustomSessionList* SessionList() const { return FSessionList; }
  // Raises on an active server; an implicit list is freed first.
  void SetSessionList(TIdHTTPCustomSessionList* AValue);
  TIdThreadSafeMimeTable* MIMETable() const { return FMIMETable.get(); }

  TIdHTTPCreatePostStream OnCreatePostStream;
  TIdHTTPDoneWithPostStream OnDoneWithPostStream;
  TIdHTTPCreateSession OnCreateSession;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TIdHTTPParseAuthenticationEvent OnParseAuthentication;
  TIdHTTPSessionEndEvent OnSessionEnd;
  TIdHTTPSessionStartEvent OnSessionStart;
  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPCommandError OnCommandError;
  TIdHTTPHeadersAvailableEvent OnHeadersAvailable;
  TIdHTTPHeadersBlockedEvent OnHeadersBlocked;
  TIdHTTPHeaderExpectationsEvent OnHeaderExpectations;
  TIdHTTPQuerySSLPortEvent OnQuerySSLPort;

 protected:
  void PrepareComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  void DoConnectEvent(TIdContext* AContext) override;
  // The request loop; returns false, so the connection's thread runs it once.
  bool ExecuteContext(TIdContext* AContext) override;
  void StartServer() override;
  void StopServer() override;

  virtual void DoCreatePostStreamEvent(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream);
  virtual void DoDoneWithPostStreamEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo);
  virtual void DoCreateSessionEvent(TIdContext* AContext, TIdHTTPSessionPtr& VNewSession);
  virtual void DoInvalidSessionEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                     const std::string& AInvalidSessionID);
  virtual void DoCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                 TIdHTTPResponseInfo* AResponseInfo);
  virtual void DoCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                   TIdHTTPResponseInfo* AResponseInfo);
  virtual void DoCommandErrorEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                   TIdHTTPResponseInfo* AResponseInfo, Exception& AException);
  virtual bool DoHeadersAvailableEvent(TIdContext* AContext, const std::string& AUri, TIdHeaderList* AHeaders);
  virtual void DoHeadersBlockedEvent(TIdContext* AContext, TIdHeaderList* AHeaders, Integer& VResponseNo,
                                     std::string& VResponseText, std::string& VContentText);
  virtual bool DoHeaderExpectationsEvent(TIdContext* AContext, const std::string& AExpectations);
  virtual bool DoQuerySSLPortEvent(Word APort);
  virtual void DoSessionEndEvent(TIdHTTPSession* Sender);
  virtual void DoSessionStartEvent(TIdHTTPSession* Sender);

 private:
  // One request on the connection; false when the connection is to close. ABodyDeadline: the
  // body's deadline (0: BodyTimeOut from the end of the head).
  bool HandleRequest(TIdContext* AContext, UInt64 AIdleStart, UInt64 ABodyDeadline, TIdHTTPExpectation AExpectation);
  // Runs requests by ARun (false: the connection is to close) and ends the connection as the
  // loop does: a peer that went quietly is no error; the rest is raised after the close.
  bool GuardRequests(TIdContext* AContext, const std::function<bool(TIdIOHandler*)>& ARun);

  bool FSessionState = false;
  std::string FSessionIDCookieName = IdSessionIDCookieName;
  TIdHTTPCustomSessionList* FSessionList = nullptr;
  bool FImplicitSessionList = false;
  std::unique_ptr<TIdThreadSafeMimeTable> FMIMETable;
  TIdHTTPSessionCleanerThread* FSessionCleanupThread = nullptr;
};

class TIdHTTPServer : public TIdCustomHTTPServer {
 public:
  explicit TIdHTTPServer(TComponent* AOwner = nullptr) : TIdCustomHTTPServer(AOwner) {}
  VRN_CLASSNAME(TIdHTTPServer)
};

}  // namespace vrn
