// URIs split into their parts and built back, and the percent-encoding routines the HTTP code
// uses for request targets, paths and query parameters. The parser is lenient and never fails;
// only rebuilding needs a protocol and a host. A plain object, made per use by its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/types.h"
#include "transport/core/exceptions.h"
#include "transport/core/ip_version.h"
#include "transport/core/text_encoding.h"

namespace vrn {

VRN_EXCEPTION(EIdURIException, EIdException)

enum TIdURIOptionalFields : uint8_t { ofAuthInfo, ofBookmark };
using TIdURIOptionalFieldsSet = TSet<TIdURIOptionalFields>;

inline constexpr const char* RSURINoProto = "Protocol field is empty";
inline constexpr const char* RSURINoHost = "Host field is empty";

class TIdURI : public TObject {
 public:
  // A non-empty AURI is parsed as if assigned to URI.
  explicit TIdURI(const std::string& AURI = std::string());
  VRN_CLASSNAME(TIdURI)

  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& AValue) { FProtocol = AValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  // An IPv6 address without its brackets.
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& AValue) { FHost = AValue; }
  const std::string& Port() const { return FPort; }
  void SetPort(const std::string& AValue) { FPort = AValue; }
  // The directory part, beginning and ending with "/" when a scheme was present.
  const std::string& Path() const { return FPath; }
  void SetPath(const std::string& AValue) { FPath = AValue; }
  const std::string& Document() const { return FDocument; }
  void SetDocument(const std::string& AValue) { FDocument = AValue; }
  // The query without "?".
  const std::string& Params() const { return FParams; }
  void SetParams(const std::string& AValue) { FParams = AValue; }
  // The fragment without "#".
  const std::string& Bookmark() const { return FBookmark; }
  void SetBookmark(const std::string& AValue) { FBookmark = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }

  // The URI without user information and fragment (the full form is kept as the last URI
  // text). Raises EIdURIException when the protocol or the host is empty.
  std::string URI();
  // Parses AValue into the parts.
  void SetURI(const std::string& AValue);
  // The last URI text that was set or rebuilt.
  const std::string& LastURI() const { return FURI; }

  // Raises EIdURIException "Protocol field is empty" / "Host field is empty". Default ports
  // (http 80, https 443, ftp 21) are left out.
  std::string GetFullURI(TIdURIOptionalFieldsSet AOptionalFields = {ofAuthInfo, ofBookmark}) const;
  // Path + Document, then "?" + Params when there are any.
  std::string GetPathAndParams() const;

  // Backslashes become "/" after the scheme and before any "?" or "#".
  static void NormalizePath(std::string& APath);
  // %XX and %uXXXX escapes decoded (UTF-8 when no encoding is given); "+" stays "+"; escapes
  // that do not convert are dropped.
  static std::string URLDecode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // ASrc parsed, its path, document and query encoded, and rebuilt without user information
  // and fragment (raises as GetFullURI does).
  static std::string URLEncode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  static std::string ParamsEncode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  static std::string PathEncode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);

 private:
  std::string FURI;
  std::string FProtocol, FUsername, FPassword, FHost, FPort, FPath, FDocument, FParams, FBookmark;
  TIdIPVersion FIPVersion = Id_IPv4;
};

// Text is UTF-8 here, so a "character" of these routines is one UTF-8 sequence: the number of
// bytes of the character starting at the 1-based AIndex (1 for a byte that starts no valid
// sequence, 0 past the end), and its code point (U+FFFD for an invalid sequence).
int UTF16CharSizeAt(std::string_view AStr, int64_t AIndex);
uint32_t UTF16CodePointAt(std::string_view AStr, int64_t AIndex);
bool SetContainsChar(std::string_view ASet, char AChar);

}  // namespace vrn
