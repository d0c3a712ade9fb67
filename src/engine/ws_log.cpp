/*
 * Filters what the WebSocket traffic logs write. Raw text from the client and server intercepts
 * passes through MaskLoggedCredentials, which works on its own copy, before the base class logs
 * it. The masking helpers scan forward from a moving position and replace only the secret part, so
 * the rest of the line stays readable. Accept gives each server connection an intercept tied to
 * the shared server log, and decoded lines go straight to that log.
 */
#include "engine/ws_log.h"

#include <algorithm>

#include "rtl/datetime.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

constexpr const char* cMask = "***";
constexpr const char* cRecvDecoded = "<<-- ";
constexpr const char* cLogLineEnd = "\r\n";

// The first aKey (lower case) in aText at or after aFrom, ignoring case.
size_t FindNoCase(const std::string& aText, const std::string& aKey, size_t aFrom) {
  // The clamp matters because MaskValues may resume one past the end, when a key with an empty
  // value closes the text.
  auto it = std::search(aText.begin() + static_cast<std::ptrdiff_t>(std::min(aFrom, aText.size())), aText.end(),
                        aKey.begin(), aKey.end(), [](char a, char b) { return UpCase(a) == UpCase(b); });
  return it == aText.end() ? std::string::npos : static_cast<size_t>(it - aText.begin());
}

// Where the line that continues at aFrom ends: a CR or LF, or one of the marks a log with
// ReplaceCRLF shows in their place.
size_t LineEnd(const std::string& aText, size_t aFrom) {
  size_t end = aText.find_first_of("\r\n", aFrom);
  // A failed search gives npos, the largest size_t, so min ignores it; the last min turns "nothing
  // found" into the text's size.
  for (const char* mark : {RSLogEOL, RSLogCR, RSLogLF}) end = std::min(end, aText.find(mark, aFrom));
  return std::min(end, aText.size());
}

// Replaces every value that follows aKey (lower case) up to the end of its line or one of
// aStops with the mask; with aKeepScheme the value's first word stays.
void MaskValues(std::string& aText, const std::string& aKey, const char* aStops, bool aKeepScheme) {
  size_t from = 0;
  for (;;) {
    size_t at = FindNoCase(aText, aKey, from);
    if (at == std::string::npos) return;
    size_t start = at + aKey.size();
    while (start < aText.size() && aText[start] == ' ') ++start;
    // Empty aStops match nothing, which leaves the line end as the only limit.
    size_t end = std::min(LineEnd(aText, start), aText.find_first_of(aStops, start));
    if (aKeepScheme) {
      // "Authorization: Basic abc" becomes "Authorization: Basic ***"; a value of a single word
      // has no space before end and is masked whole.
      size_t space = aText.find(' ', start);
      if (space < end) start = space + 1;
    }
    if (end > start) aText.replace(start, end - start, cMask);
    // Resuming past start guarantees progress even when the value was empty and nothing was
    // replaced.
    from = start + 1;
  }
}

// The password of a URL login, "/vrn/auth/url/<user>/<password>".
void MaskURLPasswords(std::string& aText) {
  static const std::string key = "/vrn/auth/url/";
  size_t from = 0;
  for (;;) {
    size_t at = FindNoCase(aText, key, from);
    if (at == std::string::npos) return;
    size_t start = at + key.size();
    size_t end = std::min(LineEnd(aText, start), aText.find_first_of(" ?#", start));
    // The slash must lie before end: in "/vrn/auth/url/bob HTTP/1.1" the first one found belongs
    // to the protocol version, so nothing is masked. With "bob/pw" before the space, only "pw" is
    // replaced; a password holding further slashes is masked up to end.
    size_t slash = aText.find('/', start);
    if (slash < end && end > slash + 1) aText.replace(slash + 1, end - slash - 1, cMask);
    from = start;
  }
}

}  // namespace

std::string GetOpCodeName(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return "continuation";
    case opText: return "text";
    case opBinary: return "binary";
    case opClose: return "close";
    case opPing: return "ping";
    case opPong: return "pong";
    default: return "none";
  }
}

std::string MaskLoggedCredentials(const std::string& aText) {
  std::string text = aText;
  // Also finds Proxy-Authorization.
  MaskValues(text, "authorization:", "", true);
  // Here the value sits in a query string, so it ends at "&" or a space: "?authorization=abc&x=1"
  // becomes "?authorization=***&x=1".
  MaskValues(text, "authorization=", "& ", false);
  MaskURLPasswords(text);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Client log
// ---------------------------------------------------------------------------------------------

void TvrnWSIdLogFileClient::PrepareComponent() {
  // Raw sent bytes are logged from the start, until a frame write clears the flag.
  SetSentData(true);
  TvrnIdLogFileClient::PrepareComponent();
}

void TvrnWSIdLogFileClient::LogIncomingData(const std::string& ATimeStamp, const std::string& AData) {
  TvrnIdLogFileClient::LogIncomingData(ATimeStamp, MaskLoggedCredentials(AData));
}

void TvrnWSIdLogFileClient::LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) {
  if (!UnMaskFrames() || SentData()) TvrnIdLogFileClient::LogOutgoingData(ATimeStamp, MaskLoggedCredentials(AData));
}

// ---------------------------------------------------------------------------------------------
// Server log
// ---------------------------------------------------------------------------------------------

void TvrnWSIdLogFileServerConnection::LogRecvDecodedString(const std::string& AText) {
  if (TIdServerInterceptLogBase* log = ServerInterceptLog())
    log->LogWriteString(PeerAddressText() + " " + cRecvDecoded + DateTimeToStr(Now()) + ": " + AText + cLogLineEnd);
}

void TvrnWSIdLogFileServerConnection::LogIncomingData(const std::string& ATimeStamp, const std::string& AData) {
  TIdServerInterceptLogFileConnection::LogIncomingData(ATimeStamp, MaskLoggedCredentials(AData));
}

void TvrnWSIdLogFileServerConnection::LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) {
  TIdServerInterceptLogFileConnection::LogOutgoingData(ATimeStamp, MaskLoggedCredentials(AData));
}

TIdConnectionIntercept* TvrnWSIdLogFileServer::Accept(TComponent* AConnection) {
  (void)AConnection;
  // The owning pointer frees the intercept if a setter throws; release passes it to the caller.
  // UnMaskFrames is copied by value, so changing it on the server log later affects only
  // connections accepted afterwards.
  TOwned<TvrnWSIdLogFileServerConnection> intercept(Make<TvrnWSIdLogFileServerConnection>(nullptr));
  intercept->SetServerInterceptLog(this);
  intercept->SetLogTime(LogTime());
  intercept->SetReplaceCRLF(ReplaceCRLF());
  intercept->SetUnMaskFrames(UnMaskFrames());
  // Activated last, once the log and its settings are in place.
  intercept->SetActive(true);
  return intercept.release();
}

}  // namespace vrn
