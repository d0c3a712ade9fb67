/*
 * Converts, matches and repacks bytes and text, and sorts requests by their header lines. The
 * request tests are layered: FirstLineMatching keeps a GET or POST request line only when
 * MatchesWildcard accepts it, and several path and kind tests build on that result, where an empty
 * string means there is no such line. HexToBytes does the decoding behind the other hexadecimal
 * helpers and the MD5 one. PackTextWithStream and UnpackTextWithStream are two halves of one
 * format; both copy the old content out with ReadRest before RewriteStream overwrites the stream.
 */
#include "engine/pack_helpers.h"

#include <cstring>

#include "rtl/system.h"
#include "transport/core/text_encoding.h"
#include "transport/core/tls_provider_hooks.h"
#include "transport/crypto/hash.h"
#include "transport/crypto/hash_native.h"
#include "transport/text/coder_mime.h"
#include "transport/text/uri.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Objects, identifiers, time
// ---------------------------------------------------------------------------------------------

std::string NewGuidHex() {
  std::string text = GUIDToString(CreateGUID());
  std::string hex;
  // The braced form has 38 characters; dropping two braces and four dashes leaves 32.
  hex.reserve(32);
  for (char c : text)
    if (c != '{' && c != '}' && c != '-') hex += c;
  return hex;
}

Int64 TickCountNow() { return static_cast<Int64>(GetTickCount64()); }

Int64 TicksElapsed(Cardinal aStart, Cardinal aNow) {
  // Callers have to narrow the result to 32 bits before comparing it. With aStart 0xFFFFFFF0 and
  // aNow 0x10 the 64-bit value is negative, but its low 32 bits are 0x20, the 32 ms that really
  // passed.
  return static_cast<Int64>(static_cast<UInt64>(aNow) - static_cast<UInt64>(aStart));
}

std::string DateTimeToUnixText(TDateTime aDateTime, bool aInputIsUTC) {
  return IntToStr(DateTimeToUnix(aDateTime, aInputIsUTC));
}

std::string ProgramFolder() { return ExtractFilePath(ProgramPath()); }

void AssignOpenSSLLibraryFolder(const std::string& aPath) { SetOpenSSLLibraryFolder(aPath); }

// ---------------------------------------------------------------------------------------------
// Digests
// ---------------------------------------------------------------------------------------------

namespace {

// The library's digest when OpenSSL loads and serves it; on any failure our own code computes
// the digest of the same bytes.
template <class THash>
TIdBytes SHA2Digest(const TIdBytes& aBytes, const char* aNotAvailable, TIdBytes (*aNative)(const TIdBytes&)) {
  try {
    // Loading comes first because the availability test below depends on the library being there.
    EnsureOpenSSLLoaded();
    // This exception only leads to the catch below, so its message does not reach the caller.
    if (!THash::IsAvailable()) throw Exception(aNotAvailable);
    return THash().HashBytes(aBytes);
  } catch (...) {
    return aNative(aBytes);
  }
}

}  // namespace

// The hash class and the native function must compute the same digest; both have the same
// signature for every size, so the compiler would not notice a mismatched pair.
TIdBytes SHA256Digest(const TIdBytes& aBytes) {
  return SHA2Digest<TIdHashSHA256>(aBytes, "SHA256 hashing is not available!", &NativeSHA256Digest);
}

TIdBytes SHA384Digest(const TIdBytes& aBytes) {
  return SHA2Digest<TIdHashSHA384>(aBytes, "SHA384 hashing is not available!", &NativeSHA384Digest);
}

TIdBytes SHA512Digest(const TIdBytes& aBytes) {
  return SHA2Digest<TIdHashSHA512>(aBytes, "SHA512 hashing is not available!", &NativeSHA512Digest);
}

// The hexadecimal is decoded first, so "00ff" is hashed as the two bytes 0x00 and 0xFF and not as
// four characters.
std::string MD5HexOfHexText(const std::string& aHex) {
  return TIdHashMessageDigest5().HashBytesAsHex(HexToBytes(aHex));
}

// ---------------------------------------------------------------------------------------------
// Base64 and hexadecimal
// ---------------------------------------------------------------------------------------------

std::string EncodeBase64Text(const std::string& aText, bool aUTF8) {
  return TIdEncoderMIME::EncodeBytes(TextToBytes(aText, aUTF8 ? SharedUTF8Encoding() : SharedOSDefaultEncoding()));
}

std::string DecodeBase64Text(const std::string& aText) {
  const TIdBytes bytes = TIdDecoderMIME::DecodeBytes(aText);
  // Built from a range and not from a C string, so zero bytes inside the decoded data are kept.
  return std::string(bytes.begin(), bytes.end());
}

TIdBytes HexToBytes(const std::string& aHex) {
  TIdBytes bytes;
  bytes.reserve(aHex.size() / 2);
  // Testing i + 1 instead of size() - 1 keeps an empty text from wrapping the unsigned size. "0aF"
  // gives the single byte 0x0A. The "$" prefix makes StrToInt read the pair as hexadecimal.
  for (size_t i = 0; i + 1 < aHex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(StrToInt("$" + aHex.substr(i, 2))));
  return bytes;
}

std::string HexToText(const std::string& aHex) {
  const TIdBytes bytes = HexToBytes(aHex);
  return std::string(bytes.begin(), bytes.end());
}

std::string HexToBase64(const std::string& aHex) { return TIdEncoderMIME::EncodeBytes(HexToBytes(aHex)); }

TIdBytes StringMemoryToBytes(const std::string& aText) { return BytesOf(aText); }

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

std::string ReplaceAllStr(const std::string& aText, const std::string& aFrom,
                          const std::string& aTo) {
  return StringReplace(aText, aFrom, aTo, {rfReplaceAll});
}

bool ContainsNoCase(const std::string& aText, const std::string& aSubText) {
  return ContainsText(aText, aSubText);
}

bool StartsWithNoCase(const std::string& aText, const std::string& aPrefix) {
  // StartsText takes the prefix first, the reverse of this function's own order.
  return StartsText(aPrefix, aText);
}

namespace {

// Folds A to Z only, so the bytes of multi-byte UTF-8 characters stay as they are and no locale is
// involved.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Matches c against the mask element at aMask[mi] (a literal, "?" or a bracketed set) and moves
// mi past that element.
bool MatchElement(const std::string& aMask, size_t& mi, char c) {
  // The caller has to make sure that mi lies inside the mask. MatchesWildcard handles "*" before
  // it gets here.
  char m = aMask[mi];
  if (m == '?') {
    ++mi;
    return true;
  }
  if (m == '[') {
    // The search starts right after the bracket, so "[]" is an empty set that matches nothing and
    // "[!]" matches any one character.
    size_t close = aMask.find(']', mi + 1);
    if (close != std::string::npos) {
      size_t p = mi + 1;
      bool negate = p < close && aMask[p] == '!';
      if (negate) ++p;
      unsigned char folded = static_cast<unsigned char>(FoldCase(c));
      bool hit = false;
      while (p < close) {
        unsigned char lo = static_cast<unsigned char>(FoldCase(aMask[p]));
        unsigned char hi = lo;
        // A dash forms a range only with a character on both sides inside the brackets; in "[a-]"
        // it is an ordinary member. Both ends are folded like c, so "[A-Z]" and "[a-z]" are the
        // same set.
        if (p + 2 < close && aMask[p + 1] == '-') {
          hi = static_cast<unsigned char>(FoldCase(aMask[p + 2]));
          p += 3;
        } else {
          ++p;
        }
        if (folded >= lo && folded <= hi) hit = true;
      }
      // mi moves past the set on a miss too; the caller passes a copy and drops it when there is
      // no match.
      mi = close + 1;
      return hit != negate;
    }
  }
  // An ordinary character, or a "[" without its closing bracket, is compared as itself.
  ++mi;
  return FoldCase(m) == FoldCase(c);
}

}  // namespace

bool MatchesWildcard(const std::string& aText, const std::string& aMask) {
  // Greedy walk that backs up to the last "*" on a mismatch: no recursion, so a hostile text
  // cannot blow the stack.
  size_t ti = 0, mi = 0;
  // starMask is the mask index just after the last "*" seen (npos while there was none), and
  // starText is where the text after that star's run is currently assumed to begin.
  size_t starMask = std::string::npos, starText = 0;
  while (ti < aText.size()) {
    if (mi < aMask.size() && aMask[mi] == '*') {
      // The star first stands for an empty run; it grows only when the rest of the mask fails.
      starMask = ++mi;
      starText = ti;
      continue;
    }
    // Works on a copy, so that mi is still unchanged when the element does not match.
    size_t next = mi;
    if (mi < aMask.size() && MatchElement(aMask, next, aText[ti])) {
      mi = next;
      ++ti;
      continue;
    }
    if (starMask == std::string::npos) return false;
    // Lets the last star take one more character and retries from there. For "abcb" against "*b",
    // the "b" at index 1 matches but text remains, so the star grows until the "b" at index 3 ends
    // both. Earlier stars need no retry, because the last one can absorb whatever they would have
    // taken.
    mi = starMask;
    ti = ++starText;
  }
  while (mi < aMask.size() && aMask[mi] == '*') ++mi;
  // The text is used up, so only trailing stars may remain: "ab" fails against "ab?", and an empty
  // mask matches only an empty text.
  return mi == aMask.size();
}

std::string CutTokenNoCase(std::string& aInput, const std::string& aDelim, bool aDelete) {
  // The position is found in upper-cased copies and then applied to aInput itself, which relies on
  // the case change keeping every character at its place. Pos counts from 1, and 0 means not
  // found.
  int64_t pos = aDelim == " " ? Pos(aDelim, aInput) : Pos(UpperCase(aDelim), UpperCase(aInput));
  if (pos == 0) {
    std::string token = aInput;
    // Emptying the input with the last token lets a caller loop until nothing is left.
    if (aDelete) aInput.clear();
    return token;
  }
  std::string token = Copy(aInput, 1, pos - 1);
  // For "key=val" and "=", pos is 4: the token is "key", and 3 + 1 characters are removed, leaving
  // "val".
  if (aDelete) Delete(aInput, 1, pos - 1 + static_cast<int64_t>(aDelim.size()));
  return token;
}

Int64 TextToInt64(const std::string& aText, Int64 aDefault) {
  (void)aDefault;
  return StrToInt64(aText);
}

std::string EscapeJSONString(const std::string& aText) {
  std::string out;
  out.reserve(aText.size() + aText.size() / 8);
  auto escapeUnit = [&out](uint32_t aUnit) { out += "\\u" + IntToHex(aUnit, 4); };
  int64_t i = 1;
  const int64_t len = static_cast<int64_t>(aText.size());
  while (i <= len) {
    const int size = UTF16CharSizeAt(aText, i);
    const uint32_t cp = UTF16CodePointAt(aText, i);
    // Advances before the switch, because its cases leave with continue and would otherwise repeat
    // the same character forever. i is a 1-based byte position, so size is the number of bytes the
    // character takes.
    i += size;
    switch (cp) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': case '/': case '\\':
        out += '\\';
        out += static_cast<char>(cp);
        continue;
      default: break;
    }
    if (cp >= 32 && cp <= 126) {
      out += static_cast<char>(cp);
    } else if (cp > 0xFFFF) {
      escapeUnit(0xD800 + ((cp - 0x10000) >> 10));
      escapeUnit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      escapeUnit(cp);
    }
  }
  return out;
}

std::string UTF8BytesToString(const TIdBytes& aBytes) { return BytesToText(aBytes, SharedUTF8Encoding()); }

TIdBytes StringToUTF8Bytes(const std::string& aText) { return TextToBytes(aText, SharedUTF8Encoding()); }

std::string UTF8StreamToString(TMemoryStream* aStream) {
  // Reads the memory block directly and not through the stream's read calls, which is why the
  // position does not move.
  return SharedUTF8Encoding()->GetString(aStream->Memory(), static_cast<Integer>(aStream->Size()));
}

void MoveBytes(const void* aSource, void* aDest, NativeInt aCount) {
  // The test also stops a negative count, which the cast to size_t would turn into a huge one.
  if (aCount > 0) std::memmove(aDest, aSource, static_cast<size_t>(aCount));
}

// aBytes and aDest must be different arrays, since the insertion may move the storage the source
// iterators point into.
void AppendByteArray(const TIdBytes& aBytes, TIdBytes& aDest) { aDest.insert(aDest.end(), aBytes.begin(), aBytes.end()); }

void TrimStreamToLast(TStringStream* aStream, Integer aCount) {
  TIdBytes& data = aStream->Bytes();
  // A zero or negative aCount keeps nothing. With 10 bytes and an aCount of 4, keep is 4 and the
  // first 6 bytes are erased.
  const size_t keep = aCount > 0 ? std::min(data.size(), static_cast<size_t>(aCount)) : 0;
  data.erase(data.begin(), data.end() - static_cast<std::ptrdiff_t>(keep));
  // The bytes were changed underneath the stream, so the former position no longer means anything.
  aStream->SetPosition(0);
}

// ---------------------------------------------------------------------------------------------
// A text header packed in front of binary data
// ---------------------------------------------------------------------------------------------

namespace {
// Has to agree with the "%.10d" in PackTextWithStream, which spells out the width on its own.
constexpr int64_t kPackedLengthDigits = 10;

// The rest of the stream from its position.
TIdBytes ReadRest(TStream* aStream) {
  // A position beyond the end counts as nothing left, instead of becoming a huge unsigned size.
  TIdBytes rest(static_cast<size_t>(std::max<int64_t>(0, aStream->Size() - aStream->Position())));
  if (!rest.empty()) aStream->ReadBuffer(rest.data(), static_cast<int64_t>(rest.size()));
  return rest;
}

// Replaces the whole content of aStream with aParts, positioned at 0.
void RewriteStream(TStream* aStream, std::initializer_list<const TIdBytes*> aParts) {
  // The parts must be copies held outside the stream, because writing starts over the old content
  // at once.
  aStream->SetPosition(0);
  int64_t size = 0;
  for (const TIdBytes* part : aParts) {
    if (!part->empty()) aStream->WriteBuffer(part->data(), static_cast<int64_t>(part->size()));
    size += static_cast<int64_t>(part->size());
  }
  // Cuts off the old tail when the new content is shorter, as happens after unpacking.
  aStream->SetSize(size);
  aStream->SetPosition(0);
}
}  // namespace

void PackTextWithStream(const std::string& aText, TStream* aStream) {
  const TIdBytes text = TextToBytes(aText, SharedOSDefaultEncoding());
  // Counts encoded bytes, not characters, since the reader takes exactly that many bytes. "abc" is
  // stored as "0000000003abc".
  const std::string digits = Format("%.10d", {static_cast<Int64>(text.size())});
  const TIdBytes header(digits.begin(), digits.end());
  // ReadRest begins at the current position, so without this step whatever lies before it would be
  // lost.
  aStream->SetPosition(0);
  const TIdBytes former = ReadRest(aStream);
  RewriteStream(aStream, {&header, &text, &former});
}

void UnpackTextWithStream(TStream* aStream, std::string& aText) {
  aText.clear();
  // Kept so that each early exit below can put the stream back where the caller had it.
  const int64_t start = aStream->Position();
  const int64_t size = aStream->Size();
  char digits[kPackedLengthDigits];
  aStream->SetPosition(0);
  if (size < kPackedLengthDigits) {
    aStream->SetPosition(start);
    throw EReadError("Stream read error");
  }
  aStream->ReadBuffer(digits, kPackedLengthDigits);
  int64_t length = 0;
  for (char c : digits) {
    // A non-digit means there is no packed header; this is reported by the empty aText and not by
    // an exception.
    if (c < '0' || c > '9') {
      aStream->SetPosition(start);
      return;
    }
    // Ten digits reach at most 9999999999, which fits in 64 bits without overflow.
    length = length * 10 + (c - '0');
  }
  // Checked before the buffer is allocated, so a wrong length cannot request gigabytes of memory.
  if (length > size - kPackedLengthDigits) {
    aStream->SetPosition(start);
    throw EReadError("Stream read error");
  }
  TIdBytes text(static_cast<size_t>(length));
  if (length > 0) aStream->ReadBuffer(text.data(), length);
  const TIdBytes rest = ReadRest(aStream);
  aText = BytesToText(text, SharedOSDefaultEncoding());
  RewriteStream(aStream, {&rest});
}

// ---------------------------------------------------------------------------------------------
// Request classifiers
// ---------------------------------------------------------------------------------------------

namespace {

// An empty list gives an empty line, so the mask tests built on this simply fail.
std::string FirstLine(const TStrings* aHeaders) { return aHeaders->Count() > 0 ? aHeaders->Get(0) : std::string(); }

bool AnyLine(const TStrings* aHeaders, const std::function<bool(const std::string&)>& aTest) {
  for (int i = 0; i < aHeaders->Count(); ++i)
    if (aTest(aHeaders->Get(i))) return true;
  return false;
}

bool AnyLineContains(const TStrings* aHeaders, const std::string& aText) {
  return AnyLine(aHeaders, [&](const std::string& line) { return ContainsNoCase(line, aText); });
}

// The characters of a request line from the 5th up to " HTTP", trimmed.
std::string RequestTarget(const std::string& aRequestLine) {
  // Position 5 is the first character after "GET "; for "POST " it is the space, which Trim
  // removes. Both "GET /a HTTP/1.1" and "POST /a HTTP/1.1" give "/a".
  return Trim(Copy(aRequestLine, 5, Pos(" HTTP", aRequestLine) - 5));
}

std::string FirstLineMatching(const TStrings* aHeaders, const std::string& aMask) {
  std::string line = FirstLine(aHeaders);
  return MatchesWildcard(line, aMask) ? line : std::string();
}

}  // namespace

bool IsHTTP1Request(const TStrings* aHeaders) { return MatchesWildcard(FirstLine(aHeaders), "*HTTP/1.*"); }

std::string GetRequestLineGET(const TStrings* aHeaders) { return FirstLineMatching(aHeaders, "GET *"); }

std::string GetRequestLinePOST(const TStrings* aHeaders) { return FirstLineMatching(aHeaders, "POST *"); }

std::string GetRequestPathGET(const TStrings* aHeaders) {
  const std::string line = GetRequestLineGET(aHeaders);
  return line.empty() ? std::string() : RequestTarget(line);
}

std::string GetRequestPathPOST(const TStrings* aHeaders) {
  const std::string line = GetRequestLinePOST(aHeaders);
  return line.empty() ? std::string() : RequestTarget(line);
}

std::string GetRequestFileName(const std::string& aRequestLine) {
  const std::string target = Copy(aRequestLine, 5, Pos(" HTTP", aRequestLine) - 5);
  // "GET /a/b.js HTTP/1.1" gives the target "/a/b.js", whose last "/" is at 3, so the copy from 4
  // is "b.js". Without a "/" the position is 0 and the whole target is returned.
  return Copy(target, LastDelimiter("/", target) + 1);
}

bool IsWebSocketRequest(const TStrings* aHeaders) {
  // All three conditions must hold: an HTTP/1.x request line, the GET method and the upgrade
  // header written with one space after the colon.
  return IsHTTP1Request(aHeaders) && !GetRequestLineGET(aHeaders).empty() &&
         AnyLineContains(aHeaders, "Upgrade: websocket");
}

bool IsSessionRequest(const TStrings* aHeaders) {
  return ContainsNoCase(GetRequestLineGET(aHeaders), "GET /vrn/req/auth/session/");
}

bool IsURLAuthentication(const TStrings* aHeaders) {
  return ContainsNoCase(GetRequestLineGET(aHeaders), "GET /vrn/auth/url/");
}

bool IsSessionAuthentication(const TStrings* aHeaders) {
  return ContainsNoCase(GetRequestLineGET(aHeaders), "GET /vrn/auth/session/");
}

bool IsXHRRequest(const TStrings* aHeaders) {
  return MatchesWildcard(GetRequestLinePOST(aHeaders), "POST /vrn/xhr/*");
}

bool IsProtocolPostRequest(const TStrings* aHeaders) {
  return MatchesWildcard(GetRequestLinePOST(aHeaders), "POST /vrn/protocol/*");
}

bool IsFlashPolicyRequest(const TStrings* aHeaders) {
  // Compared exactly, including case, unlike the neighbouring tests.
  return aHeaders->Count() > 0 && aHeaders->Get(0) == "<policy-file-request/>";
}

bool IsEventStreamRequest(const TStrings* aHeaders) {
  // The mask has no "*", so the whole line must match; an Accept line that lists further types
  // does not.
  return AnyLine(aHeaders, [](const std::string& line) { return MatchesWildcard(line, "Accept: text/event-stream"); });
}

bool HasAuthorizationHeader(const TStrings* aHeaders) {
  // Accepts the header form and the "name=value" form of the same credential.
  return AnyLineContains(aHeaders, "Authorization: ") || AnyLineContains(aHeaders, "authorization=");
}

bool HasBasicAuthorization(const TStrings* aHeaders) { return AnyLineContains(aHeaders, "Authorization: Basic"); }

std::string GetBasicCredentials(const TStrings* aHeaders) {
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    // "Authorization: Basic " is 21 characters long, so the credentials start at 22, counted from
    // the start of the line.
    if (ContainsNoCase(line, "Authorization: Basic")) return DecodeBase64Text(Copy(line, 22));
  }
  return {};
}

std::string GetBearerToken(const TStrings* aHeaders) {
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    // The two spellings differ by one character, the space after the colon, hence 23 here and 22
    // below.
    if (ContainsNoCase(line, "Authorization: Bearer")) return Copy(line, 23);
    if (ContainsNoCase(line, "authorization=bearer")) return Copy(line, 22);
  }
  return {};
}

bool RequestLineHasSegment(const TStrings* aHeaders, const std::string& aText) {
  // aText becomes part of the mask, so "*", "?" and "[" in it act as wildcards.
  return MatchesWildcard(FirstLine(aHeaders), "*/" + aText + "*");
}

bool IsRequestForPath(const TStrings* aHeaders, const std::string& aPath, const std::string& aMethod) {
  // The "?" is a wildcard for exactly one character, not a literal question mark, so something
  // must follow aPath. In "GET /ws HTTP/1.1" the space after "/ws" fills that place.
  const std::string mask = "*" + aMethod + "*" + aPath + "?*";
  if (AnyLine(aHeaders, [&](const std::string& line) { return MatchesWildcard(line, mask); })) return true;
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    // The first ":path=" line decides the answer, and aMethod is not checked on this route. The 6
    // skips the length of ":path=".
    if (StartsWithNoCase(line, ":path=")) return MatchesWildcard(line.substr(6), "*" + aPath + "?*");
  }
  return false;
}

bool IsHTTP2Preface(const std::string& aText) {
  return Copy(aText, 1, 24) == std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------------------------

bool ParseURLHostPort(const std::string& aURL, std::string& aHost, Integer& aPort, bool& aTLS) {
  TvrnDelimitedStringList parts;
  parts.Delimiter = ':';
  parts.SetDelimitedText(aURL);
  if (parts.Count() != 3) return false;
  // Converted before any output is assigned, so an exception leaves the caller's variables
  // untouched.
  const Integer port = StrToInt(parts[2]);
  aTLS = UpperCase(parts[0]) == "WSS";
  aHost = ReplaceAllStr(parts[1], "/", "");
  aPort = port;
  return true;
}

void SplitURLParts(const std::string& aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
                   std::string& aPath, std::string& aParams) {
  TIdURI uri(aURL);
  aProtocol = uri.Protocol();
  aHost = uri.Host();
  aPort = uri.Port();
  // The parser keeps the last path segment apart as the document, so the two are joined again
  // here.
  aPath = uri.Path() + uri.Document();
  aParams = uri.Params();
}

// ---------------------------------------------------------------------------------------------
// Classes and threads
// ---------------------------------------------------------------------------------------------

void QueueToMainThread(const void* aOwner, TThreadMethod aMethod) {
  // aMethod was taken by value, so moving it passes its captured state on without another copy.
  TThread::Queue(aOwner, std::move(aMethod));
}

void SynchronizeWithMainThread(const void* aOwner, TThreadMethod aMethod) {
  TThread::Synchronize(aOwner, std::move(aMethod));
}

}  // namespace vrn
