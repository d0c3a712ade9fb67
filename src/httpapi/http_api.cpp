/*
 * Holds the header name tables and turns a raw block of response headers into callbacks, one per
 * usable line. SortResponseHeaderLines cuts the text into lines, KnownResponseKey looks each one
 * up in the response table, and ValueAt trims the value. Known headers are reported by table
 * index, others by name. Two further functions give the text of verbs and status codes.
 */
#include "httpapi/http_api.h"

namespace vrn {

const char* const cvrnHttpRequestHeaderNames[cvrnHttpKnownRequestHeaders] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade",
    "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language",
    "Content-Location", "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept", "Accept-Charset",
    "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host", "If-Match",
    "If-Modified-Since", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Referer", "Range", "TE", "Translate", "User-Agent"};

// The position of a key is the index passed to aKnown, so reordering changes what callers receive.
// Keys are upper case and end with a colon, as KnownResponseKey compares them that way.
const char* const cvrnHttpResponseHeaderKeys[cvrnHttpKnownResponseHeaders] = {
    "CACHE-CONTROL:", "_CONNECTION:", "DATE:", "KEEP-ALIVE:", "PRAGMA:", "TRAILER:", "TRANSFER-ENCODING:",
    "UPGRADE:", "VIA:", "WARNING:", "ALLOW:", "CONTENT-LENGTH:", "CONTENT-TYPE:", "CONTENT-ENCODING:",
    "CONTENT-LANGUAGE:", "CONTENT-LOCATION:", "CONTENT-MD5:", "CONTENT-RANGE:", "EXPIRES:", "LAST-MODIFIED:",
    "ACCEPT-RANGES:", "AGE:", "ETAG:", "LOCATION:", "PROXY-AUTHENTICATE:", "RETRY-AFTER:", "SERVER:",
    "SET-COOKIE:", "VARY:", "WWW-AUTHENTICATE:"};

namespace {

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The index of the response key the line at aLine starts with, -1 for none. The first two
// characters pick the candidates, the rest of the key (its colon included) must follow.
int KnownResponseKey(std::string_view aLine) {
  if (aLine.size() < 2) return -1;
  const char a = UpperAscii(aLine[0]);
  const char b = UpperAscii(aLine[1]);
  for (int i = 0; i < cvrnHttpKnownResponseHeaders; ++i) {
    const char* key = cvrnHttpResponseHeaderKeys[i];
    if (key[0] != a || key[1] != b) continue;
    size_t k = 2;
    while (key[k] && k < aLine.size() && UpperAscii(aLine[k]) == key[k]) ++k;
    // The key was matched to its end, colon included: "Content-Length: 5" gives 11, while "Dates:
    // x" does not match "DATE:". A line that stops short of the key fails too.
    if (!key[k]) return i;
  }
  return -1;
}

// From aFrom past spaces to the first control character.
std::string_view ValueAt(std::string_view aLine, size_t aFrom) {
  while (aFrom < aLine.size() && aLine[aFrom] == ' ') ++aFrom;
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and end the value
  // early. A tab does end it.
  size_t end = aFrom;
  while (end < aLine.size() && static_cast<unsigned char>(aLine[end]) >= 0x20) ++end;
  return aLine.substr(aFrom, end - aFrom);
}

}  // namespace

// The views passed to the callbacks point into aText, so a callback must copy what it wants to
// keep longer. A repeated header is reported once per line.
void SortResponseHeaderLines(std::string_view aText,
                             const std::function<void(int aIndex, std::string_view aValue)>& aKnown,
                             const std::function<void(std::string_view aName, std::string_view aValue)>& aUnknown) {
  // Text after the first NUL is ignored.
  const size_t nul = aText.find('\0');
  if (nul != std::string_view::npos) aText = aText.substr(0, nul);
  size_t pos = 0;
  while (pos < aText.size()) {
    if (aText[pos] == '\r' || aText[pos] == '\n') {
      ++pos;
      continue;
    }
    size_t end = aText.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = aText.size();
    const std::string_view line = aText.substr(pos, end - pos);
    pos = end;
    const int key = KnownResponseKey(line);
    if (key >= 0) {
      aKnown(key, ValueAt(line, line.find(':') + 1));
      continue;
    }
    size_t colon = 0;
    while (colon < line.size() && static_cast<unsigned char>(line[colon]) >= 0x20 && line[colon] != ':') ++colon;
    // A line without a colon is dropped, which is how a status line such as "HTTP/1.1 200 OK"
    // disappears.
    if (colon < line.size() && line[colon] == ':') aUnknown(line.substr(0, colon), ValueAt(line, colon + 1));
  }
}

std::string HttpVerbName(THttpVerb aVerb) {
  static const char* const names[] = {"OPTIONS", "GET",       "HEAD",      "POST",  "PUT",  "DELETE",
                                      "TRACE",   "CONNECT",   "TRACK",     "MOVE",  "COPY", "PROPFIND",
                                      "PROPPATCH", "MKCOL",   "LOCK",      "UNLOCK", "SEARCH"};
  // The range check guards the array access; the names must follow the order of the enum from
  // hvOPTIONS to hvSEARCH.
  if (aVerb < hvOPTIONS || aVerb > hvSEARCH) return "";
  return names[aVerb - hvOPTIONS];
}

std::string StatusReasonText(Integer aCode) {
  switch (aCode) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A code not listed gives its number as text, so 418 returns "418" and the result is never
    // empty.
    default: return std::to_string(aCode);
  }
}

}  // namespace vrn
