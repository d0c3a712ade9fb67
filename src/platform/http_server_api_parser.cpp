/*
 * Takes the bytes of an HTTP/1.x request apart in stages. CouldBeRequestStart can turn a
 * connection away early, FindHeadEnd measures the head, ParseRequestHead splits the measured text
 * and settles how the body is framed, and TChunkedDecoder unpacks a body whose head set Chunked.
 * CookedPath and HostOfField then turn the target and the Host value into strings of their own.
 * The views in TRequestHead borrow the caller's text, so it must neither move nor go away while
 * they are used. What lasts between calls is the caller's scan position and the decoder's fields;
 * the rest depends on arguments and constant tables.
 */
#include "platform/http_server_api_parser.h"

#include <algorithm>
#include <cstring>

namespace vrn::httpapi {

namespace {

// Request header names by id, in the order the server's own table has them.
constexpr std::string_view kRequestNames[41] = {
    "Cache-Control",    "Connection",       "Date",           "Keep-Alive",          "Pragma",
    "Trailer",          "Transfer-Encoding", "Upgrade",        "Via",                 "Warning",
    "Allow",            "Content-Length",   "Content-Type",   "Content-Encoding",    "Content-Language",
    "Content-Location", "Content-MD5",      "Content-Range",  "Expires",             "Last-Modified",
    "Accept",           "Accept-Charset",   "Accept-Encoding", "Accept-Language",    "Authorization",
    "Cookie",           "Expect",           "From",           "Host",                "If-Match",
    "If-Modified-Since", "If-None-Match",   "If-Range",       "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Referer",       "Range",          "TE",                  "Translate",
    "User-Agent"};

// Response ids 0 to 19 share kRequestNames and 20 to 29 come from here, so id 23 is entry 3,
// "Location".
constexpr std::string_view kResponseTail[10] = {"Accept-Ranges", "Age",         "ETag", "Location", "Proxy-Authenticate",
                                                "Retry-After",   "Server",      "Set-Cookie", "Vary",
                                                "WWW-Authenticate"};

// The order is data: VerbOf returns the index plus 3, so GET at index 1 is verb 4 and SEARCH at
// index 16 is verb 19.
constexpr std::string_view kVerbs[] = {"OPTIONS", "GET",  "HEAD", "POST", "PUT",       "DELETE", "TRACE", "CONNECT", "TRACK",
                                       "MOVE",    "COPY", "PROPFIND", "PROPPATCH", "MKCOL", "LOCK", "UNLOCK", "SEARCH"};

// These ids are indexes into kRequestNames and must change together with its order.
constexpr int kIdConnection = 1;
constexpr int kIdTransferEncoding = 6;
constexpr int kIdContentLength = 11;
constexpr int kIdExpect = 26;
constexpr int kIdHost = 28;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's closing NUL, so a zero byte has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int KnownIdOf(std::string_view AName) {
  for (int i = 0; i < 41; ++i)
    if (SameAscii(kRequestNames[i], AName)) return i;
  return -1;
}

// The comma-separated elements of a field value, each trimmed; empty ones skipped.
template <class F>
void ForEachElement(std::string_view AValue, F&& AVisit) {
  while (!AValue.empty()) {
    size_t comma = AValue.find(',');
    std::string_view item = TrimBlanks(AValue.substr(0, comma));
    if (!item.empty()) AVisit(item);
    if (comma == std::string_view::npos) break;
    AValue.remove_prefix(comma + 1);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// Accepts a path, "*", or an http or https URL with something after the scheme. The bare
// "host:443" form fits none of these and is refused.
bool CheckTarget(std::string_view ATarget) {
  if (ATarget.empty()) return false;
  for (char c : ATarget) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  if (ATarget[0] == '/') return true;
  if (ATarget == "*") return true;
  // Absolute form, as a proxy-minded client may send it.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (ATarget.size() > scheme.size() && SameAscii(ATarget.substr(0, scheme.size()), scheme)) return true;
  return false;
}

}  // namespace

bool CouldBeRequestStart(std::string_view AData) {
  // The method is a token that a space ends; a verb longer than any in use is no method.
  constexpr size_t cLongestMethod = 32;
  for (size_t i = 0; i < AData.size(); ++i) {
    const auto c = static_cast<unsigned char>(AData[i]);
    if (c == ' ') return i > 0;
    // The space may come at index 32 at the latest: a token of 32 characters passes, a 33rd
    // character refuses it.
    if (!IsTokenChar(c) || i >= cLongestMethod) return false;
  }
  return true;
}

// Looks for a line feed followed at once by another line end and returns the length up to and
// including it: "A\r\n\r\n" has its first LF at 2 and gives 5. The bytes before VScanFrom must
// stay unchanged between calls. A found end leaves VScanFrom as it was, so the caller has to reset
// it for the next head.
size_t FindHeadEnd(std::string_view AData, size_t& VScanFrom) {
  size_t i = VScanFrom;
  while (i < AData.size()) {
    const void* hit = std::memchr(AData.data() + i, '\n', AData.size() - i);
    if (!hit) break;
    const size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - AData.data());
    if (lf + 1 < AData.size() && AData[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < AData.size() && AData[lf + 1] == '\r' && AData[lf + 2] == '\n') return lf + 3;
    if (lf + 2 >= AData.size()) {
      // The line end may be the start of the blank line: look at it again with more bytes.
      VScanFrom = lf;
      return 0;
    }
    i = lf + 1;
  }
  VScanFrom = AData.size();
  return 0;
}

std::string_view KnownRequestHeaderName(int AId) {
  return AId >= 0 && AId < 41 ? kRequestNames[AId] : std::string_view();
}

std::string_view KnownResponseHeaderName(int AId) {
  if (AId >= 0 && AId < 20) return kRequestNames[AId];
  if (AId >= 20 && AId < 30) return kResponseTail[AId - 20];
  return {};
}

uint32_t VerbOf(std::string_view AMethod) {
  for (size_t i = 0; i < sizeof(kVerbs) / sizeof(kVerbs[0]); ++i)
    if (kVerbs[i] == AMethod) return static_cast<uint32_t>(i + 3);
  return cVerbUnknown;
}

// Walks the head line by line and returns at the first refusal, leaving VHead partly filled; its
// contents count only with hvOk. The resets let one TRequestHead serve several requests.
THeadVerdict ParseRequestHead(std::string_view AHead, TRequestHead& VHead) {
  VHead.Fields.clear();
  for (int& k : VHead.Known) k = -1;
  VHead.HasContentLength = false;
  VHead.ContentLength = 0;
  VHead.Chunked = false;
  VHead.ExpectContinue = false;

  // Splits off the next line without its line end; a CR anywhere else is refused.
  size_t pos = 0;
  auto nextLine = [&](std::string_view& VLine) -> bool {
    if (pos >= AHead.size()) return false;
    size_t lf = AHead.find('\n', pos);
    if (lf == std::string_view::npos) lf = AHead.size();
    VLine = AHead.substr(pos, lf - pos);
    pos = lf + 1;
    // Only one CR belongs to the line end. A second one stays in the line and gets the head
    // refused by the checks below.
    if (!VLine.empty() && VLine.back() == '\r') VLine.remove_suffix(1);
    return true;
  };

  std::string_view line;
  if (!nextLine(line) || line.find('\r') != std::string_view::npos) return hvBadRequest;
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return hvBadRequest;
  const size_t sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces may stand in the line: "GET /a b HTTP/1.1" has three and is refused, not
  // guessed at.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return hvBadRequest;
  VHead.Method = line.substr(0, sp1);
  VHead.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(VHead.Method) || !CheckTarget(VHead.Target)) return hvBadRequest;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return hvBadRequest;
  VHead.Major = static_cast<uint16_t>(version[5] - '0');
  VHead.Minor = static_cast<uint16_t>(version[7] - '0');
  if (VHead.Major != 1 || VHead.Minor > 1) return hvVersion;
  VHead.Verb = VerbOf(VHead.Method);

  bool close = false;
  bool keepAliveToken = false;
  bool hasTransferEncoding = false;
  int hosts = 0;
  while (nextLine(line)) {
    if (line.empty()) break;  // the blank line
    // A folded continuation line has two readings: refused.
    if (IsBlank(line[0])) return hvBadRequest;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return hvBadRequest;
    const std::string_view name = line.substr(0, colon);
    // The token test also refuses an empty name and a blank before the colon, as in "Host : a".
    if (!IsToken(name)) return hvBadRequest;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return hvBadRequest;
    }
    const int id = KnownIdOf(name);
    // Known keeps the first field of an id. A repeat still goes into Fields with its id, and the
    // request layout lists it among the unknown headers.
    if (id >= 0 && VHead.Known[id] < 0) VHead.Known[id] = static_cast<int>(VHead.Fields.size());
    VHead.Fields.push_back(THeadField{name, value, id});

    switch (id) {
      case kIdContentLength: {
        if (value.empty()) return hvBadRequest;
        uint64_t n = 0;
        bool overflow = false;
        // The whole value must be digits, so "5, 5" and "+5" are refused. The loop runs on after
        // an overflow so that a later non-digit still gives hvBadRequest.
        for (char c : value) {
          if (c < '0' || c > '9') return hvBadRequest;
          // Tests before multiplying, so n never passes 2^63 - 1: with n at 922337203685477580 a 7
          // still fits and an 8 sets overflow.
          if (n > (uint64_t(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) overflow = true;
          else n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (overflow) return hvTooLarge;
        // Two lengths that differ leave the body's end in doubt.
        if (VHead.HasContentLength && VHead.ContentLength != n) return hvBadRequest;
        VHead.HasContentLength = true;
        VHead.ContentLength = n;
        break;
      }
      case kIdTransferEncoding: {
        hasTransferEncoding = true;
        bool unsupported = false;
        int codings = 0;
        ForEachElement(value, [&](std::string_view item) {
          ++codings;
          // Chunked doubles as the mark that a coding was already seen, here or in an earlier
          // field, so "gzip, chunked" and "chunked, chunked" are both unsupported.
          if (!SameAscii(item, "chunked") || VHead.Chunked) unsupported = true;
          VHead.Chunked = true;
        });
        if (codings == 0) return hvBadRequest;
        if (unsupported) return hvNotImplemented;
        break;
      }
      case kIdConnection:
        ForEachElement(value, [&](std::string_view item) {
          if (SameAscii(item, "close")) close = true;
          else if (SameAscii(item, "keep-alive")) keepAliveToken = true;
        });
        break;
      case kIdExpect:
        if (SameAscii(value, "100-continue")) VHead.ExpectContinue = true;
        break;
      case kIdHost:
        ++hosts;
        break;
      default:
        break;
    }
  }
  // A body framed both ways, a body coding on a 1.0 request, no Host or two Host fields on 1.1:
  // each lets two readers disagree on the request.
  if (hasTransferEncoding && (VHead.HasContentLength || VHead.Minor == 0)) return hvBadRequest;
  if (hosts > 1 || (VHead.Minor == 1 && hosts == 0)) return hvBadRequest;
  if (VHead.Minor == 0) VHead.ExpectContinue = false;
  // Version 1.1 persists unless told to close; 1.0 closes unless told to keep alive. With both
  // tokens present close wins.
  VHead.KeepAlive = VHead.Minor == 1 ? !close : (keepAliveToken && !close);
  return hvOk;
}

// ---------------------------------------------------------------------------------------------
// Chunked coding
// ---------------------------------------------------------------------------------------------

size_t TChunkedDecoder::Decode(const char* AIn, size_t AInLength, char* AOut, size_t AOutRoom, size_t& VConsumed) {
  constexpr size_t cMaxLine = 4096;
  constexpr uint64_t cMaxChunk = uint64_t(1) << 60;
  size_t in = 0;
  size_t out = 0;
  // The progress is kept in the fields, so input may be cut at any byte. "3\r\nabc\r\n0\r\n\r\n"
  // goes sSize, sSizeLF, sData, sDataCR, sDataLF, sSize, sSizeLF, sTrailer, sTrailerLF, sDone.
  // Bytes after the end are left unconsumed for whoever reads next.
  while (in < AInLength && FState != sDone && FState != sFailed) {
    if (FState == sData) {
      // Only body bytes need room: with AOut just filled, the line ends, the next size line and
      // even the trailer are still read in the same call.
      if (out == AOutRoom) break;
      // None of the three limits is zero here, so each round makes progress. FRemaining counts
      // down to 0 and so is ready to take the next size's digits.
      const size_t n = static_cast<size_t>(std::min<uint64_t>({FRemaining, AInLength - in, AOutRoom - out}));
      std::memcpy(AOut + out, AIn + in, n);
      in += n;
      out += n;
      FRemaining -= n;
      if (FRemaining == 0) FState = sDataCR;
      continue;
    }
    const char c = AIn[in++];
    // Counts framing bytes, line ends included, across calls until a line end resets it; body
    // bytes are not counted.
    if (++FLineLength > cMaxLine) {
      FState = sFailed;
      break;
    }
    switch (FState) {
      case sSize: {
        const int h = HexValue(c);
        if (h >= 0) {
          FRemaining = FRemaining * 16 + static_cast<uint64_t>(h);
          // An empty size must not pass as 0, which would end the body.
          FHaveDigit = true;
          if (FRemaining > cMaxChunk) FState = sFailed;
        } else if (!FHaveDigit) {
          FState = sFailed;
        } else if (c == ';' || IsBlank(c)) {
          FState = sExtension;
        } else if (c == '\r') {
          FState = sSizeLF;
        } else if (c == '\n') {
          FState = sSizeLF;
          --in;  // handled as the line end below
        } else {
          FState = sFailed;
        }
        break;
      }
      case sExtension:
        if (c == '\r') FState = sSizeLF;
        else if (c == '\n') {
          FState = sSizeLF;
          // Steps back over a bare LF so that sSizeLF reads it; the other states that take LF
          // alone do the same.
          --in;
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') FState = sFailed;
        break;
      case sSizeLF:
        if (c != '\n') {
          FState = sFailed;
          break;
        }
        FLineLength = 0;
        FHaveDigit = false;
        if (FRemaining == 0) {
          FState = sTrailer;
          FTrailerEmpty = true;
        } else {
          FState = sData;
        }
        break;
      case sDataCR:
        // Data longer than its size shows up here: "3" followed by "abcd" fails at the d.
        if (c == '\r') FState = sDataLF;
        else if (c == '\n') {
          FState = sDataLF;
          --in;
        } else FState = sFailed;
        break;
      case sDataLF:
        if (c != '\n') {
          FState = sFailed;
          break;
        }
        FLineLength = 0;
        FState = sSize;
        break;
      case sTrailer:
        if (c == '\r') FState = sTrailerLF;
        else if (c == '\n') {
          FState = sTrailerLF;
          --in;
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') FState = sFailed;
        else FTrailerEmpty = false;
        break;
      case sTrailerLF:
        if (c != '\n') {
          FState = sFailed;
          break;
        }
        FLineLength = 0;
        // FTrailerEmpty tells the blank line that ends the body from a trailer field, whose text
        // is dropped.
        if (FTrailerEmpty) FState = sDone;
        else {
          FState = sTrailer;
          FTrailerEmpty = true;
        }
        break;
      default:
        break;
    }
  }
  VConsumed = in;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Paths and hosts
// ---------------------------------------------------------------------------------------------

std::string CookedPath(std::string_view ATarget, std::string& VQuery) {
  VQuery.clear();
  std::string_view path = ATarget;
  if (path == "*") return "/";
  if (!path.empty() && path[0] != '/') {
    // Absolute form: the path starts after the authority.
    const size_t scheme = path.find("://");
    path = scheme == std::string_view::npos ? std::string_view() : path.substr(scheme + 3);
    const size_t slash = path.find_first_of("/?#");
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // The fragment goes first so that a "?" inside it starts no query: "/a#b?c" is just "/a".
  const size_t fragment = path.find('#');
  if (fragment != std::string_view::npos) path = path.substr(0, fragment);
  const size_t question = path.find('?');
  if (question != std::string_view::npos) {
    VQuery.assign(path.substr(question));
    path = path.substr(0, question);
  }
  // Unreserved characters sent as escapes are the same characters ("%2E%2E" is "..").
  std::string decoded;
  decoded.reserve(path.size() + 1);
  if (path.empty() || path[0] != '/') decoded.push_back('/');
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      const auto c = static_cast<unsigned char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      // "%2F" stays escaped, so decoding adds no separators, and "%252E" stays as it is because
      // only one pass is made and "%" is not unreserved.
      if (IsUnreserved(c)) {
        decoded.push_back(static_cast<char>(c));
        i += 2;
        continue;
      }
    }
    decoded.push_back(path[i]);
  }
  // Dot segments, as a base URI's path is merged: "." goes, ".." takes the segment before it.
  std::string result;
  result.reserve(decoded.size());
  size_t i = 0;
  // Each round takes one slash and its segment. "/a/b/../c" builds "/a", "/a/b", "/a", "/a/c";
  // empty segments are kept, so "/a//b" is unchanged.
  while (i < decoded.size()) {
    // decoded[i] == '/' here.
    size_t next = decoded.find('/', i + 1);
    if (next == std::string::npos) next = decoded.size();
    const std::string_view segment(decoded.data() + i + 1, next - i - 1);
    if (segment == ".") {
      if (next == decoded.size()) result.push_back('/');
    } else if (segment == "..") {
      const size_t cut = result.rfind('/');
      // With nothing left to remove the result stays empty, so "/../x" is "/x".
      result.resize(cut == std::string::npos ? 0 : cut);
      if (next == decoded.size()) result.push_back('/');
    } else {
      result.push_back('/');
      result.append(segment);
    }
    i = next;
  }
  if (result.empty()) result = "/";
  return result;
}

// "Example.com:80" gives "example.com" and "[::1]:80" gives "::1"; the brackets are handled first
// because an IPv6 address holds colons itself. An unclosed bracket takes all the text after it.
std::string HostOfField(std::string_view AHostField) {
  std::string_view host = TrimBlanks(AHostField);
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
  }
  std::string result(host);
  for (char& c : result) c = Lower(c);
  return result;
}

}  // namespace vrn::httpapi
