/*
 * Maps charset names to code pages and text encodings, decodes stream contents with them, and
 * picks MIME types by file extension. Names are trimmed and lower-cased before comparison. Unknown
 * input gives a fallback value instead of an error. The two charset functions keep separate name
 * lists, so a new name usually has to go into both.
 */
#include "http/pending_helpers.h"

#include "transport/global.h"

namespace vrn {

Integer CharsetCodePage(const std::string& AName) {
  std::string n = LowerCase(Trim(AName));
  if (n == "utf-8" || n == "utf8") return 65001;
  if (n == "us-ascii" || n == "ascii") return 20127;
  if (n == "iso-8859-1" || n == "latin1") return 28591;
  // Plain "utf-16" is taken as little-endian, here and in EncodingForCharset.
  if (n == "utf-16" || n == "utf-16le" || n == "utf16") return 1200;
  if (n == "utf-16be") return 1201;
  if (n == "utf-7") return 65000;
  if (n == "iso-2022-jp") return 50220;
  if (n == "windows-1252") return 1252;
  return 0;
}

IIdTextEncodingPtr EncodingForCharset(const std::string& ACharset) {
  std::string n = LowerCase(Trim(ACharset));
  if (n == "utf-8" || n == "utf8") return SharedUTF8Encoding();
  if (n == "us-ascii" || n == "ascii") return SharedASCIIEncoding();
  if (n == "utf-16" || n == "utf-16le" || n == "utf16") return SharedUTF16LEEncoding();
  if (n == "utf-16be") return SharedUTF16BEEncoding();
  if (n == "utf-7") return SharedUTF7Encoding();
  if (n == "iso-2022-jp") {
    try {
      return EncodingForCodePage(50220);
    } catch (...) {
    }
  }
  if (n == "windows-1252") {
    try {
      return EncodingForCodePage(1252);
    } catch (...) {
    }
  }
  return Shared8BitEncoding();
}

std::string StreamToStringInCharset(TStream* AStream, const std::string& ACharset) {
  if (!AStream) return {};
  // Only what lies after the current position is decoded; nothing left gives an empty string.
  int64_t n = AStream->Size() - AStream->Position();
  if (n <= 0) return {};
  TIdBytes b(static_cast<size_t>(n));
  int64_t got = AStream->Read(b.data(), n);
  b.resize(static_cast<size_t>(got));
  return EncodingForCharset(ACharset)->GetString(b);
}

Integer SystemDefaultCharset() { return 819; }

std::string LookupFileMIMEType(const std::string& AFileName) {
  std::string ext = LowerCase(ExtractFileExt(AFileName));
  if (ext == ".txt") return "text/plain";
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

}  // namespace vrn
