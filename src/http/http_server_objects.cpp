/*
 * Holds what one HTTP request and its reply carry, and the sessions that outlive them. A reply is
 * filled in first; writing its header settles status, type and length and sends the block once,
 * and the body then follows from text, a stream or a file. Sessions are shared pointers in a list
 * guarded by one lock. A session is ended either from its own side, which detaches it from the
 * list, or by the list when the cleaner thread purges or the list is cleared; a flag in the
 * session keeps the end event to one firing. The MIME table wraps a plain table with a lock around
 * its calls.
 */
#include "http/http_server_objects.h"

#include <unistd.h>

#include <cmath>
#include <utility>

#include "http/http_server.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "transport/core/bytes.h"
#include "transport/core/global.h"
#include "transport/core/protocol_utils.h"
#include "transport/io/io_handler.h"
#include "transport/iocp/iocp_io_handler.h"
#include "transport/tcp/scheduler.h"
#include "transport/text/charsets.h"
#include "transport/text/internet_dates.h"
#include "transport/text/uri.h"

namespace vrn {

namespace {

// DecodeHTTPCommand casts the index found here to THTTPCommandType, so the order must stay that of
// the enum.
constexpr const char* cCommandNames[] = {"UNKNOWN", "HEAD", "GET", "POST", "DELETE", "PUT", "TRACE", "OPTIONS"};

struct TStatusText {
  Integer Code;
  const char* Text;
};

// Searched from the top for an exact code. A code without a row gets RSHTTPUnknownResponseCode as
// its text, so a new status needs a row here to be worded properly.
constexpr TStatusText cStatusTexts[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method not allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Long"},
    {414, "Request-URI Too Long. 256 Chars max"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {511, "Network Authentication Required"},
};

// Copies byte for byte, with no charset conversion, so the header block goes out exactly as it was
// assembled.
TIdBytes RawBytes(const std::string& AText) { return TIdBytes(AText.begin(), AText.end()); }

// The file name inside a quoted-string: backslash and quote escaped, control characters
// (which no header may carry) replaced.
std::string QuotedFileName(const std::string& AName) {
  // The name a"b becomes a\"b. The test runs on the unsigned value: with a signed char, the bytes
  // of UTF-8 letters (0x80 and up) would be negative, count as below 0x20 and turn into
  // underscores.
  std::string r;
  for (char c : AName) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      r += '\\';
      r += c;
    } else if (u < 0x20 || u == 0x7F) {
      r += '_';
    } else {
      r += c;
    }
  }
  return r;
}

}  // namespace

// The match ignores case, so "get" gives index 2 just as "GET" does; a method outside the table is
// hcUnknown.
THTTPCommandType DecodeHTTPCommand(const std::string& ACmd) {
  for (size_t i = 0; i < std::size(cCommandNames); ++i)
    if (SameText(ACmd, cCommandNames[i])) return static_cast<THTTPCommandType>(i);
  return hcUnknown;
}

std::string HTTPResponseText(Integer AResponseNo) {
  for (const TStatusText& s : cStatusTexts)
    if (s.Code == AResponseNo) return s.Text;
  return RSHTTPUnknownResponseCode;
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPRequestInfo
// ---------------------------------------------------------------------------------------------

TIdHTTPRequestInfo::TIdHTTPRequestInfo(TPersistent* AOwner)
    : TIdRequestHeaderInfo(AOwner), FCookies(std::make_unique<TIdCookies>(this)), FParams(std::make_unique<TStringList>()) {}

// Frees the post stream unless ReleasePostStream has taken it away before.
TIdHTTPRequestInfo::~TIdHTTPRequestInfo() { SetPostStream(nullptr); }

void TIdHTTPRequestInfo::AfterConstruction() {
  TIdRequestHeaderInfo::AfterConstruction();
  // -1 stands for "no length given", which a real length of 0 must not be confused with.
  SetContentLength(-1);
}

// The request owns the stream it is given and frees the one it replaces. Setting the same pointer
// again must do nothing, or the stream just kept would be freed.
void TIdHTTPRequestInfo::SetPostStream(TStream* AValue) {
  if (FPostStream == AValue) return;
  TStream* old = FPostStream;
  FPostStream = AValue;
  FreeObject(old);
}

// Ownership passes to the caller; the field becomes null, so the destructor has nothing left to
// free.
TStream* TIdHTTPRequestInfo::ReleasePostStream() { return std::exchange(FPostStream, nullptr); }

// The minor number counts only when the majors are equal: 2.0 is at least 1.1, 1.0 is not.
bool TIdHTTPRequestInfo::IsVersionAtLeast(Integer AMajor, Integer AMinor) const {
  return VersionMajor > AMajor || (VersionMajor == AMajor && VersionMinor >= AMinor);
}

// Replaces the parameters with those in AValue, each kept as one "name=value" string.
// "a=1+2&b=%2B" gives "a=1 2" and "b=+". An empty piece between two ampersands is added as an
// empty entry, while an ampersand at the very end adds nothing.
void TIdHTTPRequestInfo::SplitAndDecodeParams(const std::string& AValue) {
  FParams->BeginUpdate();
  try {
    FParams->Clear();
    IIdTextEncodingPtr enc = EncodingForCharset(CharSet);
    std::string rest = AValue;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      // Splitting comes before decoding, so an encoded ampersand (%26) stays part of its value.
      std::string piece = rest.substr(0, amp);
      rest = amp == std::string::npos ? std::string() : rest.substr(amp + 1);
      // Plus signs become spaces before URLDecode runs; afterwards a plus that came from %2B could
      // no longer be told from one that meant a space.
      for (char& c : piece)
        if (c == '+') c = ' ';
      FParams->Add(TIdURI::URLDecode(piece, enc));
    }
  } catch (...) {
    // BeginUpdate must be matched on the failing path too, or the list would stay in its updating
    // state.
    FParams->EndUpdate();
    throw;
  }
  FParams->EndUpdate();
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPResponseInfo
// ---------------------------------------------------------------------------------------------

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdTCPConnection* AConnection)
    : TIdResponseHeaderInfo(AServer),
      FServer(AServer),
      FRequestInfo(ARequestInfo),
      FConnection(AConnection),
      FCookies(std::make_unique<TIdCookies>(this)) {}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() { ReleaseContentStream(); }

// Gives a fresh reply its defaults: 200, and a length of -1, which tells WriteHeader to work the
// length out itself.
void TIdHTTPResponseInfo::AfterConstruction() {
  TIdResponseHeaderInfo::AfterConstruction();
  FreeContentStream = true;
  SetResponseNo(200);
  SetContentLength(-1);
  Server = IdDefaultServerSoftware;
}

// Overwrites ResponseText, so a wording of one's own must be set after the number. A 404 also
// marks the connection to close, and choosing another number later does not take that back.
void TIdHTTPResponseInfo::SetResponseNo(Integer AValue) {
  FResponseNo = AValue;
  ResponseText = HTTPResponseText(AValue);
  if (AValue == 404) SetCloseConnection(true);
}

// Sets the flag and the Connection header together so that they cannot disagree.
void TIdHTTPResponseInfo::SetCloseConnection(bool AValue) {
  FCloseConnection = AValue;
  Connection = AValue ? "close" : "keep-alive";
}

// The old stream is released under the present value of FreeContentStream. Changing that flag for
// the new stream before this call would therefore decide the fate of the old one.
void TIdHTTPResponseInfo::SetContentStream(TStream* AValue) {
  if (FContentStream == AValue) return;
  ReleaseContentStream();
  FContentStream = AValue;
}

TStream* TIdHTTPResponseInfo::TakeContentStream() { return std::exchange(FContentStream, nullptr); }

// The field is cleared in either case; FreeContentStream decides whether the stream is freed or
// left to whoever owns it.
void TIdHTTPResponseInfo::ReleaseContentStream() {
  TStream* s = std::exchange(FContentStream, nullptr);
  if (FreeContentStream) FreeObject(s);
}

// Nothing is sent yet. With no text, stream or length set, WriteHeader supplies the default page
// as the body.
void TIdHTTPResponseInfo::Redirect(const std::string& AURL) {
  SetResponseNo(302);
  Location = AURL;
}

// Replies to HEAD and the statuses 1xx, 204 and 304 end with their header. WriteHeader,
// WriteContent and ServeFile share this test so that header and body agree.
bool TIdHTTPResponseInfo::NoBodyAllowed() const {
  return (FRequestInfo && FRequestInfo->CommandType == hcHEAD) || (FResponseNo >= 100 && FResponseNo < 200) ||
         FResponseNo == 204 || FResponseNo == 304;
}

// For a 404 with its standard text: <HTML><BODY><B>404 Not Found</B></BODY></HTML>.
std::string TIdHTTPResponseInfo::DefaultBody() const {
  return "<HTML><BODY><B>" + IntToStr(FResponseNo) + " " + ResponseText + "</B></BODY></HTML>";
}

void TIdHTTPResponseInfo::BuildRawHeaders() {
  TIdResponseHeaderInfo::BuildRawHeaders();
  TIdHeaderList* h = RawHeaders();
  if (!Server.empty()) h->SetValue("Server", Server);
  if (!Location.empty()) h->SetValue("Location", Location);
  if (LastModified > 0) h->SetValue("Last-Modified", LocalToHttpDateText(LastModified));
  // Explicit challenges take precedence over AuthRealm. With several, a line already present is
  // removed first and each challenge is then added as a line of its own, since SetValue would keep
  // just one.
  if (WWWAuthenticate()->Count() == 0) {
    if (!AuthRealm.empty()) h->SetValue("WWW-Authenticate", "Basic realm=\"" + AuthRealm + "\"");
  } else {
    int i = h->IndexOfName("WWW-Authenticate");
    if (i >= 0) h->Delete(i);
    for (int k = 0; k < WWWAuthenticate()->Count(); ++k) h->AddValue("WWW-Authenticate", WWWAuthenticate()->Strings(k));
  }
  for (int k = 0; k < ProxyAuthenticate()->Count(); ++k)
    h->AddValue("Proxy-Authenticate", ProxyAuthenticate()->Strings(k));
  // Must come last, so that the check covers the values set above as well.
  CheckHeaderLines(h);
}

// Settles whatever the handler left open, then sends status line, headers and cookies in one
// block. A second call raises.
void TIdHTTPResponseInfo::WriteHeader() {
  if (HeaderHasBeenWritten) throw EIdHTTPHeaderAlreadyWritten(RSHTTPHeaderAlreadyWritten);
  // A realm turns the reply into a 401 whatever number was set before. The length goes back to -1
  // so that it is measured again from the page put in here.
  if (!AuthRealm.empty()) {
    SetResponseNo(401);
    if (ContentText.empty() && !FContentStream) {
      SetContentType("text/html; charset=utf-8");
      ContentText = DefaultBody();
      SetContentLength(-1);
    }
  }
  if (ContentType().empty() && (!ContentText.empty() || FContentStream))
    SetContentType("text/html; charset=" + (CharSet.empty() ? std::string("ISO-8859-1") : CharSet));
  // A length the caller set is kept, and a transfer encoding other than "identity" gets none. Text
  // wins over a stream, the same order WriteContent follows. Text is measured in encoded bytes,
  // not characters: "é" counts 2 in UTF-8.
  if (ContentLength() == -1 && (TransferEncoding.empty() || SameText(TransferEncoding, "identity"))) {
    if (NoBodyAllowed()) {
      SetContentLength(0);
    } else if (!ContentText.empty()) {
      SetContentLength(static_cast<Int64>(TextToBytes(ContentText, EncodingForCharset(CharSet)).size()));
    } else if (FContentStream) {
      SetContentLength(FContentStream->Size());
    } else {
      SetContentType("text/html; charset=utf-8");
      // Kept in ContentText so that WriteContent sends the very page measured here.
      ContentText = DefaultBody();
      SetContentLength(static_cast<Int64>(TextToBytes(ContentText, EncodingForCharset(CharSet)).size()));
    }
  }
  if (Date <= 0) Date = Now();
  BuildRawHeaders();

  // Everything is checked before the first byte goes out, so a refused header leaves the
  // connection clean for the error reply.
  std::string block = "HTTP/1.1 " + IntToStr(FResponseNo) + " " + ResponseText + "\r\n";
  if (HasHeaderBreak(ResponseText)) throw EIdHTTPHeaderInjection(RSHTTPHeaderInjection);
  for (int i = 0; i < RawHeaders()->Count(); ++i) block += RawHeaders()->Strings(i) + "\r\n";
  // Cookies are not part of RawHeaders, so CheckHeaderLines has not seen them and each is checked
  // here.
  for (int i = 0; i < FCookies->Count(); ++i) {
    std::string cookie = FCookies->GetCookie(i)->ServerCookie();
    CheckHeaderText("Set-Cookie", cookie);
    block += "Set-Cookie: " + cookie + "\r\n";
  }
  block += "\r\n";
  // Set before the write: if that fails halfway, a later attempt raises instead of sending a
  // second status line into the same reply.
  HeaderHasBeenWritten = true;
  TIdIOHandler* io = FConnection->IOHandler();
  // Buffering the caller already opened is left for the caller to close or cancel; only a buffer
  // opened here is ended here.
  const bool openedHere = !io->WriteBufferingActive();
  if (openedHere) io->WriteBufferOpen();
  try {
    io->Write(RawBytes(block));
    if (openedHere) io->WriteBufferClose();
  } catch (...) {
    if (openedHere) io->WriteBufferCancel();
    throw;
  }
}

// Sends the header if that has not happened, then the body from the text, else the stream, else
// the default page.
void TIdHTTPResponseInfo::WriteContent() {
  if (!HeaderHasBeenWritten) WriteHeader();
  if (!NoBodyAllowed()) {
    TIdIOHandler* io = FConnection->IOHandler();
    // Null on transports other than the completion port; the branches below choose by it.
    TvrnNet_IOHandler_IOCP* iocp = io->CompletionPortHandler();
    IIdTextEncodingPtr enc = EncodingForCharset(CharSet);
    if (!ContentText.empty()) {
      TIdBytes body = TextToBytes(ContentText, enc);
      // On the completion port a long text goes as a body read as the socket takes it, so it
      // never waits whole in the send queue.
      const Int64 size = static_cast<Int64>(body.size());
      // The size was taken beforehand because this statement moves the bytes out of body.
      if (iocp && body.size() > cIOCPBodyLowWater) iocp->WriteBody(new TBytesStream(std::move(body)), size, true);
      else io->Write(body);
    } else if (!FContentStream) {
      // Only what the header announced: a reply sent with an explicit length gets no stray body.
      TIdBytes body = TextToBytes(DefaultBody(), enc);
      // A caller's length of 0, for example, does not match the page, so nothing follows the
      // header.
      if (ContentLength() < 0 || ContentLength() == static_cast<Int64>(body.size())) io->Write(body);
    } else if (const Int64 size = HasContentLength() ? ContentLength() : FContentStream->Size(); size > 0) {
      // The announced length counts from the start of the stream. A handler that has just filled
      // it leaves it standing at its end, where there would be nothing to read.
      FContentStream->SetPosition(0);
      if (!iocp) {
        io->Write(FContentStream, size);
      } else if (FreeContentStream) {
        // Taking the stream empties the field, so the release at the end of this method cannot
        // free it while the transport still reads from it.
        iocp->WriteBody(TakeContentStream(), size, true);
      } else {
        // A stream the reply does not own may go once the reply is written: a copy goes.
        TOwned<TMemoryStream> copy = MakeOwned<TMemoryStream>();
        copy->CopyFrom(FContentStream, size);
        copy->SetPosition(0);
        iocp->WriteBody(copy.release(), size, true);
      }
    }
  }
  // Text and stream are dropped once written, so another call does not send the same body again.
  ContentText.clear();
  ReleaseContentStream();
}

// Returns the number of body bytes, or 0 for a 404 and for replies without a body. On a 404 the
// header is still unwritten.
Int64 TIdHTTPResponseInfo::ServeFile(TIdContext* AContext, const std::string& AFile) {
  (void)AContext;
  // A file that cannot be sent is answered before anything is written, so the reply stays whole.
  Int64 size = FileSizeFromPath(AFile);
  // A size can be known for a file this process may not read, hence the separate access test.
  if (size < 0 || ::access(AFile.c_str(), R_OK) != 0) {
    SetResponseNo(404);
    return 0;
  }
  // A type the handler has already chosen stays.
  if (ContentType().empty() && FServer) SetContentType(FServer->MIMETable()->GetFileMIMEType(AFile));
  // Set before WriteHeader, which computes a length only from -1; a HEAD request thus learns the
  // real file size though no body follows.
  SetContentLength(size);
  if (ContentDisposition.empty())
    ContentDisposition = "attachment; filename=\"" + QuotedFileName(ExtractFileName(AFile)) + "\";";
  WriteHeader();
  if (NoBodyAllowed()) return 0;
  TIdIOHandler* io = FConnection->IOHandler();
  if (TvrnNet_IOHandler_IOCP* iocp = io->CompletionPortHandler()) {
    // Read from the file as the socket takes it (see WriteContent).
    iocp->WriteBody(new TFileStream(AFile, fmOpenRead | fmShareDenyWrite), size, true);
    // This is the size handed over; the transport may still be sending it when the method returns.
    return size;
  }
  return io->WriteFile(AFile, true);
}

// Answers 304 when the client's copy carries the file's own time, else serves the file with that
// time as Last-Modified, which the client can send back next time.
Int64 TIdHTTPResponseInfo::SmartServeFile(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                          const std::string& AFile) {
  TDateTime fileTime = FileAgeOrZero(AFile);
  // A zero time alone does not prove the file is missing, so its existence is asked as well.
  if (fileTime == 0 && !FileExists(AFile)) {
    SetResponseNo(404);
    return 0;
  }
  TDateTime since = InternetDateToLocalTime(ARequestInfo->RawHeaders()->GetValue("If-Modified-Since"));
  // Times are in days, so 2.0 / SecsPerDay is two seconds. HTTP dates carry whole seconds: a file
  // stamped 10:00:00.7 comes back as 10:00:00 and still matches. The test is for nearness both
  // ways, so a date an hour later than the file's gets the full file.
  if (since != 0 && std::fabs(since - fileTime) < 2.0 / SecsPerDay) {
    SetResponseNo(304);
    return 0;
  }
  Date = Now();
  LastModified = fileTime;
  return ServeFile(AContext, AFile);
}

void TIdHTTPResponseInfo::CloseSession() {
  const std::string name = FServer ? FServer->SessionIDCookieName() : std::string(IdSessionIDCookieName);
  // Cookies of that name already on the reply go first, so they cannot compete with the one added
  // below. The loop runs downwards because deleting a cookie takes it out of the collection.
  for (int i = FCookies->Count() - 1; i >= 0; --i)
    if (SameText(FCookies->GetCookie(i)->CookieName, name)) delete FCookies->GetCookie(i);
  TIdCookie* cookie = FCookies->Add();
  cookie->CookieName = name;
  cookie->Expires = Date - 7;
  // The reply's own pointer keeps the session alive while Release removes it from the list; it is
  // let go only afterwards.
  if (FSession) {
    FSession->Release();
    FSession.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPSession
// ---------------------------------------------------------------------------------------------

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* AOwner)
    : FOwner(AOwner), FContent(std::make_unique<TStringList>()) {}

// Fires no end event: that happens in Release or through the list, while the owner is still known.
TIdHTTPSession::~TIdHTTPSession() = default;

// AfterConstruction is called by hand, since a plain new does not do it. The start event fires
// before the session stands in any list.
TIdHTTPSessionPtr TIdHTTPSession::Start(TIdHTTPSessionPtr ASession) {
  ASession->AfterConstruction();
  if (TIdHTTPCustomSessionList* owner = ASession->Owner())
    if (owner->OnSessionStart) owner->OnSessionStart(ASession.get());
  return ASession;
}

// Sets no id, address or time stamp, and does not enter the session in the list; Add does that.
TIdHTTPSessionPtr TIdHTTPSession::Create(TIdHTTPCustomSessionList* AOwner) {
  return Start(TIdHTTPSessionPtr(new TIdHTTPSession(AOwner), TFreeDeleter{}));
}

// The fields are filled before Start so that the start handler sees the session's id and address.
TIdHTTPSessionPtr TIdHTTPSession::CreateInitialized(TIdHTTPCustomSessionList* AOwner, const std::string& ASessionID,
                                                    const std::string& ARemoteIP) {
  TIdHTTPSessionPtr s(new TIdHTTPSession(AOwner), TFreeDeleter{});
  s->FSessionID = ASessionID;
  s->FRemoteHost = ARemoteIP;
  s->Touch();
  return Start(std::move(s));
}

// The time-out is judged by the tick count, not by the date, so setting the system clock does not
// make a session look idle.
void TIdHTTPSession::Touch() {
  FLastTimeStamp.store(Now());
  FLastTick.store(ReadTickCount64());
}

// A session without an owner counts as timed out. A negative limit is raised to 0, as its unsigned
// cast would otherwise be enormous and the session would never expire. With a limit of 1000, a
// session idle for 1000 ms stays and one idle for 1001 ms goes.
bool TIdHTTPSession::HasTimedOut() const {
  TIdHTTPCustomSessionList* owner = Owner();
  if (!owner) return true;
  return TicksSince64(FLastTick.load()) > static_cast<UInt64>(std::max(owner->SessionTimeout, 0));
}

// The exchange lets one caller through even if a request and the cleaner end the session together.
// The handler is reached through the owner, so this must run before the owner is cleared.
void TIdHTTPSession::NotifySessionEnd() {
  if (FEnded.exchange(true)) return;
  if (TIdHTTPCustomSessionList* owner = Owner())
    if (owner->OnSessionEnd) owner->OnSessionEnd(this);
}

// The caller must hold a pointer of its own: detaching drops the list's reference, which could
// otherwise be the last. The exchange means one caller at most goes on to detach.
void TIdHTTPSession::Release() {
  NotifySessionEnd();
  if (TIdHTTPCustomSessionList* owner = FOwner.exchange(nullptr)) owner->DetachSession(this);
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPDefaultSessionList
// ---------------------------------------------------------------------------------------------

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() = default;

// Sessions are ended here, while the list and its handlers are still whole. Clear also removes the
// owner from sessions held elsewhere, so they do not point to a freed list.
void TIdHTTPDefaultSessionList::BeforeDestruction() {
  Clear();
  TIdHTTPCustomSessionList::BeforeDestruction();
}

std::string TIdHTTPDefaultSessionList::NewSessionID() {
  static constexpr size_t alphabet = 61;
  // 256 % 61 is 12, so the limit is 244, four full rounds of 61. Without the rejection of 244 to
  // 255, the first 12 characters would each come from five byte values and the others from four.
  // IdSessionIDChars must hold at least 61 characters.
  static constexpr unsigned limit = 256 - 256 % alphabet;  // rejection keeps the draw uniform
  std::string id;
  // Rejected bytes can leave one batch of 32 too short, so further batches are drawn until the id
  // is full.
  while (id.size() < static_cast<size_t>(IdSessionIDLength)) {
    uint8_t bytes[32];
    GetRandomBytes(bytes, sizeof bytes);
    for (uint8_t b : bytes) {
      if (b >= limit) continue;
      id += IdSessionIDChars[b % alphabet];
      if (id.size() == static_cast<size_t>(IdSessionIDLength)) break;
    }
  }
  return id;
}

void TIdHTTPDefaultSessionList::Add(const TIdHTTPSessionPtr& ASession) {
  std::lock_guard<TCriticalSection> g(FLock);
  FSessions.push_back(ASession);
}

// The start handler runs while the list is locked, so a slow one holds up other threads' lookups.
TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateSession(const std::string& RemoteIP, const std::string& SessionID) {
  std::lock_guard<TCriticalSection> g(FLock);
  TIdHTTPSessionPtr s = TIdHTTPSession::CreateInitialized(this, SessionID, RemoteIP);
  FSessions.push_back(s);
  return s;
}

// Draws again for as long as the id already belongs to a session at this address.
TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateUniqueSession(const std::string& RemoteIP) {
  std::string id;
  do {
    id = NewSessionID();
  } while (GetSession(id, RemoteIP));
  return CreateSession(RemoteIP, id);
}

// An empty RemoteIP matches any address. Finding a session counts as using it and restarts its
// idle time. No time-out is tested here; that is left to PurgeStaleSessions.
TIdHTTPSessionPtr TIdHTTPDefaultSessionList::GetSession(const std::string& SessionID, const std::string& RemoteIP) {
  std::lock_guard<TCriticalSection> g(FLock);
  for (const TIdHTTPSessionPtr& s : FSessions) {
    if (SameText(s->SessionID(), SessionID) && (RemoteIP.empty() || SameText(s->RemoteHost(), RemoteIP))) {
      s->Touch();
      return s;
    }
  }
  return nullptr;
}

// Compares by identity, not by id. A session that is no longer listed is simply ignored.
void TIdHTTPDefaultSessionList::DetachSession(TIdHTTPSession* ASession) {
  std::lock_guard<TCriticalSection> g(FLock);
  for (size_t i = 0; i < FSessions.size(); ++i)
    if (FSessions[i].get() == ASession) {
      FSessions.erase(FSessions.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

// The caller must hold FLock. The local pointer keeps the session alive throughout. The event goes
// first because it needs the owner; clearing the owner then makes a later Release by a request
// skip DetachSession.
void TIdHTTPDefaultSessionList::EndSessionAt(size_t AIndex) {
  TIdHTTPSessionPtr s = FSessions[AIndex];
  s->NotifySessionEnd();
  s->ClearOwner();
  FSessions.erase(FSessions.begin() + static_cast<std::ptrdiff_t>(AIndex));
}

void TIdHTTPDefaultSessionList::Clear() {
  std::lock_guard<TCriticalSection> g(FLock);
  for (size_t i = FSessions.size(); i-- > 0;) EndSessionAt(i);
  FSessions.clear();
  FSessions.reserve(128);
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool PurgeAll) {
  std::lock_guard<TCriticalSection> g(FLock);
  // Runs from the back, so erasing entry i does not shift those still to be visited.
  for (size_t i = FSessions.size(); i-- > 0;)
    if (PurgeAll || FSessions[i]->HasTimedOut()) EndSessionAt(i);
}

Integer TIdHTTPDefaultSessionList::Count() const {
  std::lock_guard<TCriticalSection> g(FLock);
  return static_cast<Integer>(FSessions.size());
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPSessionCleanerThread
// ---------------------------------------------------------------------------------------------

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* ASessionList)
    : TIdThread(false, true, "HTTPSessionCleaner"), FSessionList(ASessionList) {
  SetPriority(tpLowest);
}

// One pass of the cleaner. Terminated is read after the wait, so a stop that arrives during the
// sleep makes this same pass purge everything. The list must outlive the thread.
void TIdHTTPSessionCleanerThread::Run() {
  SleepUnlessTerminated(1000);
  if (FSessionList) FSessionList->PurgeStaleSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::ExecuteFinished() {
  // Ends whatever sessions remain if the thread stops without a last pass; on an emptied list it
  // does nothing.
  if (FSessionList) FSessionList->PurgeStaleSessions(true);
  TIdThread::ExecuteFinished();
}

// ---------------------------------------------------------------------------------------------
// TIdThreadSafeMimeTable
// ---------------------------------------------------------------------------------------------

TIdThreadSafeMimeTable::TIdThreadSafeMimeTable(bool AutoFill) : FTable(Make<TIdMimeTable>(AutoFill)) {}

// Taking the lock waits for a call still in progress; no new call may begin once destruction has
// started.
TIdThreadSafeMimeTable::~TIdThreadSafeMimeTable() {
  Lock();
  FTable.reset();
  Unlock();
}

// The lock is held for the whole build, so a lookup on another thread does not meet a half-built
// cache.
void TIdThreadSafeMimeTable::BuildCache() {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FTable->BuildCache();
}

void TIdThreadSafeMimeTable::AddMimeType(const std::string& Ext, const std::string& MIMEType, bool ARaiseOnError) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FTable->AddMimeType(Ext, MIMEType, ARaiseOnError);
}

// The result is a string of its own, so it stays valid after the lock is released.
std::string TIdThreadSafeMimeTable::GetFileMIMEType(const std::string& AFileName) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  return FTable->GetFileMIMEType(AFileName);
}

std::string TIdThreadSafeMimeTable::GetDefaultFileExt(const std::string& MIMEType) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  return FTable->GetDefaultFileExt(MIMEType);
}

void TIdThreadSafeMimeTable::LoadFromStrings(TStrings* AStrings, char MimeSeparator) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FTable->LoadFromStrings(AStrings, MimeSeparator);
}

// The lock covers the table, not AStrings; the caller must keep other threads away from that list.
void TIdThreadSafeMimeTable::SaveToStrings(TStrings* AStrings, char MimeSeparator) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FTable->SaveToStrings(AStrings, MimeSeparator);
}

bool TIdThreadSafeMimeTable::LoadTypesFromOS() {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  return FTable->LoadTypesFromOS;
}

void TIdThreadSafeMimeTable::SetLoadTypesFromOS(bool AValue) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FTable->LoadTypesFromOS = AValue;
}

void TIdThreadSafeMimeTable::SetOnBuildCache(const TNotifyEvent& AValue) {
  std::lock_guard<TCriticalSection> g(FCriticalSection);
  FTable->OnBuildCache = AValue;
}

// Returns with the lock still held, for several steps on the table in a row. The caller must
// unlock afterwards, or other threads will wait forever, and must not use the pointer after that.
TIdMimeTable* TIdThreadSafeMimeTable::LockTable() {
  Lock();
  return FTable.get();
}

}  // namespace vrn
