// Free helpers shared by the WebSocket engine's classes: object release, identifiers, tick
// arithmetic, digests, base64 and hexadecimal, text matching and conversion, the text header
// packed in front of binary data, the classifiers of request header lines, URL splitting, the
// comma-delimited string list and the hand-off of a call to the main thread. None of them keeps
// state.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "rtl/datetime.h"
#include "rtl/streams.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"
#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

// Copies aSize bytes; a short run (a counter, a word, a frame's small payload) without a call to
// the library, as two words that overlap in the middle or up to three single bytes.
inline void CopySmall(void* aDest, const void* aSource, size_t aSize) {
  auto* dest = static_cast<uint8_t*>(aDest);
  const auto* source = static_cast<const uint8_t*>(aSource);
  if (aSize > 16) {
    std::memcpy(dest, source, aSize);
  } else if (aSize >= 8) {
    std::memcpy(dest, source, 8);
    std::memcpy(dest + aSize - 8, source + aSize - 8, 8);
  } else if (aSize >= 4) {
    std::memcpy(dest, source, 4);
    std::memcpy(dest + aSize - 4, source + aSize - 4, 4);
  } else if (aSize > 0) {
    dest[0] = source[0];
    dest[aSize / 2] = source[aSize / 2];
    dest[aSize - 1] = source[aSize - 1];
  }
}

// ---------------------------------------------------------------------------------------------
// Objects, identifiers, time
// ---------------------------------------------------------------------------------------------

// Clears the variable, then frees the object (nothing for nullptr).
template <class T>
void FreeAndNilObject(T*& aObject) {
  FreeAndNil(aObject);
}

// A new random (version 4) GUID as 32 upper-case hexadecimal digits, without braces and dashes.
// Connection identifiers use it, so it comes from the kernel's CSPRNG.
std::string NewGuidHex();

// Milliseconds of the monotonic clock; callers keep the low 32 bits as a start mark.
Int64 TickCountNow();
// aNow - aStart widened to 64 bits, as an unsigned difference: its low 32 bits are the elapsed
// time even when the 32-bit counter wrapped between the marks.
Int64 TicksElapsed(Cardinal aStart, Cardinal aNow);

// Whole seconds since 1970-01-01 as decimal text; aDateTime is local time unless aInputIsUTC.
std::string DateTimeToUnixText(TDateTime aDateTime, bool aInputIsUTC);

// The folder of the running program, with a trailing path delimiter.
std::string ProgramFolder();

// Makes OpenSSL load from aPath (empty: the system's default search).
void AssignOpenSSLLibraryFolder(const std::string& aPath);

// ---------------------------------------------------------------------------------------------
// Digests
// ---------------------------------------------------------------------------------------------

// SHA-2 of exactly aBytes: through OpenSSL when it loads and serves the digest, else our own
// code. Never raises.
TIdBytes SHA256Digest(const TIdBytes& aBytes);
TIdBytes SHA384Digest(const TIdBytes& aBytes);
TIdBytes SHA512Digest(const TIdBytes& aBytes);
// The MD5 of the bytes aHex stands for, as upper-case hexadecimal. Raises EConvertError for a
// pair that is not hexadecimal.
std::string MD5HexOfHexText(const std::string& aHex);

// ---------------------------------------------------------------------------------------------
// Base64 and hexadecimal
// ---------------------------------------------------------------------------------------------

// Standard base64 ("=" fill, no line breaks) of the text's UTF-8 bytes, or of its bytes in the
// ANSI code page (UTF-8 here as well).
std::string EncodeBase64Text(const std::string& aText, bool aUTF8);
// The decoded bytes as they are, one character each.
std::string DecodeBase64Text(const std::string& aText);
// Each pair of characters read as a hexadecimal byte; an odd last character is ignored. A pair
// that is not hexadecimal raises EConvertError.
TIdBytes HexToBytes(const std::string& aHex);
// The same bytes as a string of one character each.
std::string HexToText(const std::string& aHex);
// Standard base64 of the bytes aHex stands for (the handshake's accept value).
std::string HexToBase64(const std::string& aHex);
// The text's characters as single bytes (the texts passed are ASCII).
TIdBytes StringMemoryToBytes(const std::string& aText);

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

// Replaces every occurrence of aFrom, case-sensitive.
std::string ReplaceAllStr(const std::string& aText, const std::string& aFrom,
                          const std::string& aTo);
// ASCII letters compared without case.
bool ContainsNoCase(const std::string& aText, const std::string& aSubText);
bool StartsWithNoCase(const std::string& aText, const std::string& aPrefix);
// Whole-text match of aMask: "*" any run, "?" one character, "[abc]", "[a-z]" and "[!a-z]"
// sets; ASCII letters compared without case. An unclosed "[" stands for itself.
bool MatchesWildcard(const std::string& aText, const std::string& aMask);
// The text before the first aDelim (searched without case, except that a delimiter of exactly
// one space is searched as it is); the whole input when there is none. With aDelete the token
// and the delimiter are removed from aInput.
std::string CutTokenNoCase(std::string& aInput, const std::string& aDelim, bool aDelete);
// The run-time library's conversion; aDefault is not used, so a text that is no number raises
// EConvertError.
Int64 TextToInt64(const std::string& aText, Int64 aDefault);

// The text as the inside of a JSON string: \b \t \n \f \r for those controls, a backslash
// before a double quote, "/" and "\", and \uXXXX (upper-case hexadecimal; a surrogate pair
// beyond U+FFFF) for every other character below 32 or above 126. An invalid UTF-8 byte is
// written as \uFFFD.
std::string EscapeJSONString(const std::string& aText);
// UTF-8 decoding and encoding of the whole array or text (invalid sequences become U+FFFD).
std::string UTF8BytesToString(const TIdBytes& aBytes);
TIdBytes StringToUTF8Bytes(const std::string& aText);
// The whole content of the stream decoded as UTF-8; the position is left as it was.
std::string UTF8StreamToString(TMemoryStream* aStream);
// Overlap-safe copy of aCount bytes; nothing unless aCount > 0.
void MoveBytes(const void* aSource, void* aDest, NativeInt aCount);
void AppendByteArray(const TIdBytes& aBytes, TIdBytes& aDest);
// Keeps only the last aCount bytes of the stream (all of it when shorter), positioned at 0.
void TrimStreamToLast(TStringStream* aStream, Integer aCount);

// ---------------------------------------------------------------------------------------------
// A text header packed in front of binary data
// ---------------------------------------------------------------------------------------------

// Rewrites aStream as the byte length of aText (ANSI code page) in ten decimal digits, those
// bytes, then the stream's former content; positioned at 0.
void PackTextWithStream(const std::string& aText, TStream* aStream);
// The reverse: aText gets the packed text and aStream is rewritten to hold only what follows
// it, positioned at 0 (a length of 0 strips the ten digits). Ten bytes that are no decimal
// number leave aText empty and the stream as it was. A stream shorter than the ten digits or
// than the length they give raises EReadError "Stream read error" and is left as it was.
void UnpackTextWithStream(TStream* aStream, std::string& aText);

// ---------------------------------------------------------------------------------------------
// Request classifiers over the header lines of a request (first line = request line); texts
// are compared without ASCII case
// ---------------------------------------------------------------------------------------------

bool IsHTTP1Request(const TStrings* aHeaders);
// The first line when it is a GET (resp. POST) request line, else ''.
std::string GetRequestLineGET(const TStrings* aHeaders);
std::string GetRequestLinePOST(const TStrings* aHeaders);
// The target of the GET (resp. POST) line, with its query; '' without such a line.
std::string GetRequestPathGET(const TStrings* aHeaders);
std::string GetRequestPathPOST(const TStrings* aHeaders);
// The target of a request line after its last "/".
std::string GetRequestFileName(const std::string& aRequestLine);
bool IsWebSocketRequest(const TStrings* aHeaders);
bool IsSessionRequest(const TStrings* aHeaders);
bool IsURLAuthentication(const TStrings* aHeaders);
bool IsSessionAuthentication(const TStrings* aHeaders);
bool IsXHRRequest(const TStrings* aHeaders);
bool IsProtocolPostRequest(const TStrings* aHeaders);
bool IsFlashPolicyRequest(const TStrings* aHeaders);
bool IsEventStreamRequest(const TStrings* aHeaders);
bool HasAuthorizationHeader(const TStrings* aHeaders);
bool HasBasicAuthorization(const TStrings* aHeaders);
// The decoded "user:password" of the first Basic authorization line; '' when there is none.
std::string GetBasicCredentials(const TStrings* aHeaders);
// The token of the first "Authorization: Bearer" or "authorization=bearer" line; '' when none.
std::string GetBearerToken(const TStrings* aHeaders);
// The first line matches "*/" + aText + "*".
bool RequestLineHasSegment(const TStrings* aHeaders, const std::string& aText);
// Some line matches "*" + aMethod + "*" + aPath + "?*", or else the ":path=" line's value
// matches "*" + aPath + "?*".
bool IsRequestForPath(const TStrings* aHeaders, const std::string& aPath, const std::string& aMethod);
// aText begins with the 24-character HTTP/2 client preface.
bool IsHTTP2Preface(const std::string& aText);

// ---------------------------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------------------------

// Only for exactly three ":"-separated parts: aTLS when the first is "wss" (any case), aHost the
// second without "/", aPort the third (EConvertError when it is no number); false otherwise,
// the outputs untouched.
bool ParseURLHostPort(const std::string& aURL, std::string& aHost, Integer& aPort, bool& aTLS);
// The URL's protocol, host, port, path followed by document, and parameters.
void SplitURLParts(const std::string& aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
                   std::string& aPath, std::string& aParams);

// ---------------------------------------------------------------------------------------------
// Classes and threads
// ---------------------------------------------------------------------------------------------

// A string list whose delimited text splits at commas only: spaces stay part of the items.
// Every comma-separated option and the channel lists use it.
class TvrnDelimitedStringList : public TStringList {
 public:
  TvrnDelimitedStringList() {
    Delimiter = ',';
    StrictDelimiter = true;
  }
  VRN_CLASSNAME(TvrnDelimitedStringList)
};

// Hands aMethod to the main thread without waiting (runs it at once on the main thread).
// aOwner is the object the call belongs to: it calls TThread::RemoveQueuedEvents(aOwner) on its
// way out, so no pending call runs on a freed object.
void QueueToMainThread(const void* aOwner, TThreadMethod aMethod);
// Runs aMethod on the main thread and waits; its exception is raised in the caller. A call
// withdrawn by RemoveQueuedEvents(aOwner) returns without running.
void SynchronizeWithMainThread(const void* aOwner, TThreadMethod aMethod);

}  // namespace vrn
