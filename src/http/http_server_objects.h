// What the HTTP server hands to the application: the request (TIdHTTPRequestInfo), the reply
// with its writer (TIdHTTPResponseInfo), and the session kept across requests (TIdHTTPSession)
// with its list, its cleaner thread and the server's locked MIME table.
//
// Ownership and threads: a request and its reply belong to one connection thread for one pass
// of the request loop. Sessions are shared: the list holds one reference and every request that
// found a session holds another, so ending a session (a purge by the cleaner thread, EndSession,
// CloseSession, Clear) never frees it under a request that is still running; it only leaves
// the list, and its OnSessionEnd fires once. Session time-outs run on the monotonic clock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "http/cookies.h"
#include "http/http_header_info.h"
#include "rtl/streams.h"
#include "rtl/strings.h"
#include "transport/core/base_component.h"
#include "transport/core/thread.h"
#include "transport/tcp/tcp_connection.h"
#include "transport/text/mime_table.h"

namespace vrn {

class TIdContext;
class TIdCustomHTTPServer;
class TIdHTTPCustomSessionList;

enum THTTPCommandType : uint8_t { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };
// The command text's type (ASCII case ignored); hcUnknown for anything else.
THTTPCommandType DecodeHTTPCommand(const std::string& ACmd);

VRN_EXCEPTION(EIdHTTPServerError, EIdException)
VRN_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError)
VRN_EXCEPTION(EIdHTTPErrorParsingCommand, EIdHTTPServerError)
VRN_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError)
VRN_EXCEPTION(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError)
VRN_EXCEPTION(EIdHTTPCannotSwitchSessionIDCookieNameWhenActive, EIdHTTPServerError)

constexpr const char* RSHTTPHeaderAlreadyWritten = "Header has already been written.";
constexpr const char* RSHTTPUnknownResponseCode = "Unknown Response Code";
constexpr const char* IdDefaultServerSoftware = "vrnNet/1.0";
// Session ids: this many characters of the alphabet below (no digit zero).
constexpr int IdSessionIDLength = 15;
constexpr const char* IdSessionIDChars = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM123456789";

// The status text of a code ("Unknown Response Code" for codes the table does not hold).
std::string HTTPResponseText(Integer AResponseNo);

class TIdHTTPSession;
using TIdHTTPSessionPtr = std::shared_ptr<TIdHTTPSession>;
using TIdHTTPSessionStartEvent = std::function<void(TIdHTTPSession* Sender)>;
using TIdHTTPSessionEndEvent = std::function<void(TIdHTTPSession* Sender)>;

// ---------------------------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------------------------

class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
 public:
  explicit TIdHTTPRequestInfo(TPersistent* AOwner = nullptr);
  ~TIdHTTPRequestInfo() override;
  VRN_CLASSNAME(TIdHTTPRequestInfo)
  void AfterConstruction() override;

  // Params from "a=1&b=c+d%21": every "&" piece, "+" as a space, URL-decoded in CharSet.
  virtual void SplitAndDecodeParams(const std::string& AValue);
  bool IsVersionAtLeast(Integer AMajor, Integer AMinor) const;

  bool AuthExists = false;
  std::string AuthPassword;
  std::string AuthUsername;
  std::string Command;
  THTTPCommandType CommandType = hcUnknown;
  std::string Document;
  std::string URI;
  std::string RawHTTPCommand;
  std::string RemoteIP;
  std::string UnparsedParams;
  std::string FormParams;
  std::string QueryParams;
  std::string Version;
  Integer VersionMajor = -1;
  Integer VersionMinor = -1;

  TIdCookies* Cookies() const { return FCookies.get(); }
  TStrings* Params() const { return FParams.get(); }
  // The body; owned while set. Setting another frees the one held.
  TStream* PostStream() const { return FPostStream; }
  void SetPostStream(TStream* AValue);
  // Detaches the body without freeing it.
  TStream* ReleasePostStream();
  const TIdHTTPSessionPtr& Session() const { return FSession; }
  void SetSession(const TIdHTTPSessionPtr& AValue) { FSession = AValue; }

 private:
  std::unique_ptr<TIdCookies> FCookies;
  std::unique_ptr<TStringList> FParams;
  TStream* FPostStream = nullptr;
  TIdHTTPSessionPtr FSession;
};

// ---------------------------------------------------------------------------------------------
// Reply
// ---------------------------------------------------------------------------------------------

class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
 public:
  TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo, TIdTCPConnection* AConnection);
  ~TIdHTTPResponseInfo() override;
  VRN_CLASSNAME(TIdHTTPResponseInfo)
  void AfterConstruction() override;
  void BuildRawHeaders() override;

  // 302 to AURL.
  void Redirect(const std::string& AURL);
  // The status line, headers, Set-Cookie lines and the empty line, in one send. Raises
  // EIdHTTPHeaderAlreadyWritten the second time, and EIdHTTPHeaderInjection (before writing
  // anything) for a status text, header or cookie with CR, LF or NUL.
  void WriteHeader();
  // The header when not yet written, then the body (none for HEAD, 1xx, 204 and 304). A body
  // from ContentStream is read from it as the socket takes it, a chunk at a time, never held in
  // memory whole: where writes wait for the socket the write does; on the completion port the
  // connection's handler reads it as its sends complete (a stream the reply does not own is
  // copied first, since it may go once the reply is written; a long ContentText goes the same
  // way), and the connection's next request waits for the body's end.
  void WriteContent();
  // Sends the file with its MIME type and an attachment disposition; the bytes sent (on the
  // completion port: accepted for sending, read from the file as the socket takes them). A file
  // that cannot be read gives 404 with nothing written (the request loop writes the reply).
  virtual Int64 ServeFile(TIdContext* AContext, const std::string& AFile);
  // 404 for a missing file, 304 when If-Modified-Since is within 2 s of the file's time,
  // otherwise ServeFile.
  Int64 SmartServeFile(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, const std::string& AFile);
  // Deletes the session cookie, sets an expired one in its place and ends the session.
  void CloseSession();

  std::string AuthRealm;
  std::string ContentText;
  bool FreeContentStream = true;
  bool HeaderHasBeenWritten = false;
  std::string ResponseText;

  Integer ResponseNo() const { return FResponseNo; }
  // Also sets ResponseText; 404 also closes the connection.
  void SetResponseNo(Integer AValue);
  bool CloseConnection() const { return FCloseConnection; }
  // Also sets the Connection header text ("close" or "keep-alive").
  void SetCloseConnection(bool AValue);
  TStream* ContentStream() const { return FContentStream; }
  // A stream held before and owned (FreeContentStream) is freed when replaced.
  void SetContentStream(TStream* AValue);
  // Hands the stream over to the caller without freeing it.
  TStream* TakeContentStream();
  TIdCookies* Cookies() const { return FCookies.get(); }
  void SetCookies(const TIdCookies* AValue) { FCookies->Assign(AValue); }
  TIdCustomHTTPServer* HTTPServer() const { return FServer; }
  const std::string& ServerSoftware() const { return Server; }
  void SetServerSoftware(const std::string& AValue) { Server = AValue; }
  const TIdHTTPSessionPtr& Session() const { return FSession; }
  void SetSession(const TIdHTTPSessionPtr& AValue) { FSession = AValue; }
  TIdHTTPRequestInfo* RequestInfo() const { return FRequestInfo; }
  TIdTCPConnection* TCPConnection() const { return FConnection; }

 private:
  bool NoBodyAllowed() const;
  void ReleaseContentStream();
  std::string DefaultBody() const;

  TIdCustomHTTPServer* FServer;
  TIdHTTPRequestInfo* FRequestInfo;
  TIdTCPConnection* FConnection;
  Integer FResponseNo = 200;
  bool FCloseConnection = false;
  TStream* FContentStream = nullptr;
  std::unique_ptr<TIdCookies> FCookies;
  TIdHTTPSessionPtr FSession;
};

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

class TIdHTTPSession : public TObject {
 public:
  // A session of AOwner; fires the owner's OnSessionStart.
  static TIdHTTPSessionPtr Create(TIdHTTPCustomSessionList* AOwner);
  // The same with its id and remote host set and its time stamp now.
  static TIdHTTPSessionPtr CreateInitialized(TIdHTTPCustomSessionList* AOwner, const std::string& ASessionID,
                                             const std::string& ARemoteIP);
  ~TIdHTTPSession() override;
  VRN_CLASSNAME(TIdHTTPSession)

  // Ends the session: OnSessionEnd (once, while it has an owner), then it leaves its list. The
  // object lives on until its last holder lets go.
  void Release();
  // True without an owner, or when it was not used for longer than the owner's SessionTimeout.
  virtual bool HasTimedOut() const;
  // The owner's OnSessionEnd, the first time only.
  virtual void NotifySessionEnd();
  // Marks the session as used now.
  void Touch();

  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }
  TStrings* Content() const { return FContent.get(); }
  void SetContent(const TStrings* AValue) { FContent->Assign(AValue); }
  // Wall-clock time of the last use, for people; time-outs use the monotonic clock.
  TDateTime LastTimeStamp() const { return FLastTimeStamp.load(); }
  const std::string& RemoteHost() const { return FRemoteHost; }
  const std::string& SessionID() const { return FSessionID; }
  TIdHTTPCustomSessionList* Owner() const { return FOwner.load(); }
  // Clears the owner link (the list does it when it drops the session).
  void ClearOwner() { FOwner.store(nullptr); }

 protected:
  explicit TIdHTTPSession(TIdHTTPCustomSessionList* AOwner);

 private:
  static TIdHTTPSessionPtr Start(TIdHTTPSessionPtr ASession);
  std::atomic<TIdHTTPCustomSessionList*> FOwner;
  std::string FSessionID;
  std::string FRemoteHost;
  std::atomic<TDateTime> FLastTimeStamp{0};
  std::atomic<UInt64> FLastTick{0};
  std::atomic<bool> FEnded{false};
  TCriticalSection FLock;
  std::unique_ptr<TStringList> FContent;
};

// A session store. Sessions are found by id and remote address.
class TIdHTTPCustomSessionList : public TIdBaseComponent {
 public:
  explicit TIdHTTPCustomSessionList(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  VRN_CLASSNAME(TIdHTTPCustomSessionList)

  virtual void DetachSession(TIdHTTPSession* ASession) = 0;
  virtual void Clear() = 0;
  virtual void PurgeStaleSessions(bool PurgeAll = false) = 0;
  virtual TIdHTTPSessionPtr CreateUniqueSession(const std::string& RemoteIP) = 0;
  virtual TIdHTTPSessionPtr CreateSession(const std::string& RemoteIP, const std::string& SessionID) = 0;
  virtual TIdHTTPSessionPtr GetSession(const std::string& SessionID, const std::string& RemoteIP) = 0;
  virtual void Add(const TIdHTTPSessionPtr& ASession) = 0;

  // Milliseconds a session may stay unused.
  Integer SessionTimeout = 0;
  TIdHTTPSessionEndEvent OnSessionEnd;
  TIdHTTPSessionStartEvent OnSessionStart;
};

// The default store: a locked list. Events fire under its lock.
class TIdHTTPDefaultSessionList : public TIdHTTPCustomSessionList {
 public:
  explicit TIdHTTPDefaultSessionList(TComponent* AOwner = nullptr) : TIdHTTPCustomSessionList(AOwner) {}
  ~TIdHTTPDefaultSessionList() override;
  VRN_CLASSNAME(TIdHTTPDefaultSessionList)
  void BeforeDestruction() override;

  void DetachSession(TIdHTTPSession* ASession) override;
  void Clear() override;
  void PurgeStaleSessions(bool PurgeAll = false) override;
  TIdHTTPSessionPtr CreateUniqueSession(const std::string& RemoteIP) override;
  TIdHTTPSessionPtr CreateSession(const std::string& RemoteIP, const std::string& SessionID) override;
  TIdHTTPSessionPtr GetSession(const std::string& SessionID, const std::string& RemoteIP) override;
  void Add(const TIdHTTPSessionPtr& ASession) override;
  Integer Count() const;

  // A new id: 15 characters drawn from getrandom, uniformly over the 61-character alphabet.
  static std::string NewSessionID();

 private:
  void EndSessionAt(size_t AIndex);
  mutable TCriticalSection FLock;
  std::vector<TIdHTTPSessionPtr> FSessions;
};

// Purges timed-out sessions about once a second; everything once it is told to end.
class TIdHTTPSessionCleanerThread : public TIdThread {
 public:
  explicit TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* ASessionList);
  VRN_CLASSNAME(TIdHTTPSessionCleanerThread)

 protected:
  void Run() override;
  void ExecuteFinished() override;

 private:
  TIdHTTPCustomSessionList* FSessionList;
};

// The server's MIME table behind a lock: every operation holds it.
class TIdThreadSafeMimeTable : public TIdThreadSafe {
 public:
  explicit TIdThreadSafeMimeTable(bool AutoFill = false);
  ~TIdThreadSafeMimeTable() override;
  VRN_CLASSNAME(TIdThreadSafeMimeTable)

  void BuildCache();
  void AddMimeType(const std::string& Ext, const std::string& MIMEType, bool ARaiseOnError = true);
  std::string GetFileMIMEType(const std::string& AFileName);
  std::string GetDefaultFileExt(const std::string& MIMEType);
  void LoadFromStrings(TStrings* AStrings, char MimeSeparator = '=');
  void SaveToStrings(TStrings* AStrings, char MimeSeparator = '=');
  bool LoadTypesFromOS();
  void SetLoadTypesFromOS(bool AValue);
  void SetOnBuildCache(const TNotifyEvent& AValue);
  // Enters the lock and returns the inner table; Unlock leaves it.
  TIdMimeTable* LockTable();
  void UnlockTable() { Unlock(); }

 private:
  std::unique_ptr<TIdMimeTable> FTable;
};

}  // namespace vrn
