// Where an HTTP/1 request collected in a buffer stands: the request loop runs on transports
// whose reads never wait only once this says the request is complete (or refusable).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_header_info.h"
#include "http/http_server.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

// The bytes [AFrom, ATo) without a trailing CR.
std::string LineText(const Byte* AData, size_t AFrom, size_t ATo) {
  if (ATo > AFrom && AData[ATo - 1] == '\r') --ATo;
  return std::string(reinterpret_cast<const char*>(AData) + AFrom, ATo - AFrom);
}

// The position of the next LF at or after AFrom, or ASize.
size_t NextLF(const Byte* AData, size_t ASize, size_t AFrom) {
  if (AFrom >= ASize) return ASize;
  const void* lf = std::memchr(AData + AFrom, '\n', ASize - AFrom);
  return lf ? static_cast<size_t>(static_cast<const Byte*>(lf) - AData) : ASize;
}

}  // namespace

bool ParseRequestChunkSize(const std::string& ALine, UInt64& ASize) {
  const std::string t = Trim(ALine.substr(0, ALine.find(';')));
  if (t.empty() || t.size() > 16) return false;
  ASize = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    ASize = (ASize << 4) | static_cast<UInt64>(d);
  }
  return true;
}


TIdHTTPRequestProgress HTTPRequestProgress(const Byte* AData, size_t ASize, const TIdHTTPRequestLimits& ALimits) {
  TIdHTTPRequestProgress result;
  auto complete = [&result] {
    result.State = TIdHTTPRequestProgress::rpComplete;
    return result;
  };
  const UInt64 maxHead = static_cast<UInt64>(std::max<Int64>(ALimits.MaxHead, 0));
  const UInt64 maxLines = static_cast<UInt64>(std::max<Integer>(ALimits.MaxLines, 0));

  // The head: the request line, then header lines up to an empty one. Only a head the loop
  // surely refuses counts as complete before its end is there; one that may still be taken
  // waits for more bytes.
  size_t pos = 0;
  UInt64 lines = 0, text = 0;
  std::string version, expect, coding;
  std::vector<std::string> lengths;
  for (;;) {
    const size_t lf = NextLF(AData, ASize, pos);
    if (lf == ASize) {
      if (text + (ASize - pos) > maxHead + 1) return complete();
      return result;
    }
    const std::string line = LineText(AData, pos, lf);
    pos = lf + 1;
    text += line.size();
    if (lines == 0) {
      // An empty or unparsable request line is refused by the loop as it is.
      const size_t space = line.rfind(' ');
      if (space == std::string::npos) return complete();
      version = line.substr(space + 1);
    } else if (line.empty()) {
      break;
    } else {
      const size_t colon = line.find(':');
      const std::string name = Trim(line.substr(0, colon));
      const std::string value = colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1));
      if (SameText(name, "Content-Length")) lengths.push_back(value);
      else if (SameText(name, "Transfer-Encoding") && coding.empty()) coding = value;
      else if (SameText(name, "Expect") && expect.empty()) expect = value;
    }
    if (text > maxHead || ++lines > maxLines + 1) return complete();
  }
  const size_t headEnd = pos;

  // The body, by the head's framing.
  result.State = TIdHTTPRequestProgress::rpHead;
  result.Version = version;
  result.Expect = expect;
  result.BodyStarted = ASize > headEnd;
  const bool limited = ALimits.MaxBody >= 0;
  const UInt64 maxBody = limited ? static_cast<UInt64>(ALimits.MaxBody) : 0;
  if (!coding.empty() && !SameText(coding, "identity")) {
    if (LowerCase(coding).find("chunked") == std::string::npos) return complete();
    const size_t maxChunkLine = static_cast<size_t>(std::max<Int64>(ALimits.MaxChunkLine, 1));
    UInt64 total = 0;
    size_t at = headEnd;
    for (;;) {
      const size_t lf = NextLF(AData, ASize, at);
      if (lf == ASize) return ASize - at > maxChunkLine ? complete() : result;
      UInt64 size = 0;
      if (!ParseRequestChunkSize(LineText(AData, at, lf), size)) return complete();
      at = lf + 1;
      if (size == 0) break;
      if (limited && (size > maxBody || total + size > maxBody)) return complete();
      total += size;
      if (ASize - at < size) return result;
      at += static_cast<size_t>(size);
      // The data's own line end.
      const size_t end = NextLF(AData, ASize, at);
      if (end == ASize) return ASize - at > 1 ? complete() : result;
      if (end - at > 1 || (end - at == 1 && AData[at] != '\r')) return complete();
      at = end + 1;
    }
    // Trailer lines up to an empty one.
    for (;;) {
      const size_t lf = NextLF(AData, ASize, at);
      if (lf == ASize) return ASize - at > maxHead ? complete() : result;
      const bool empty = LineText(AData, at, lf).empty();
      at = lf + 1;
      if (empty) return complete();
    }
  }
  if (lengths.empty()) return complete();
  UInt64 length = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    UInt64 value = 0;
    if (!ParseContentLength(lengths[i], value) || (i > 0 && value != length)) return complete();
    length = value;
  }
  if (limited && length > maxBody) return complete();
  if (ASize - headEnd >= length) return complete();
  return result;
}

}  // namespace vrn
