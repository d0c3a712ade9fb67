/*
 * Takes URIs apart into fields, puts them together again and handles percent-escapes. SetURI
 * normalizes slashes on a working copy, cuts off query and fragment, then splits authority and
 * path; GetFullURI joins the same fields in the opposite direction, and URI also stores the full
 * form for LastURI. URLEncode chains these steps: parse, encode path, document and query, rebuild.
 * The encoder walks the text one UTF-8 character at a time through UTF16CharSizeAt, while the
 * decoder collects bytes and converts them once at the end. Positions from Pos and LastDelimiter
 * are 1-based, with 0 for "not found".
 */
#include "transport/text/uri.h"

#include "rtl/sysutils.h"
#include "transport/core/bytes.h"
#include "transport/core/global.h"

namespace vrn {

namespace {

// The whole of AText as a hexadecimal number; false for an empty text or a non-digit.
bool TryHexToInt(std::string_view AText, uint32_t& VValue) {
  int32_t v;
  // The "$" prefix makes the conversion read hexadecimal. The callers here pass at most four
  // digits, so the value fits in 16 bits. VValue stays unset on failure.
  if (AText.empty() || !TryStrToInt("$" + std::string(AText), v)) return false;
  VValue = static_cast<uint32_t>(v);
  return true;
}

// Percent-encodes every character that is a control, blank, non-ASCII or in AUnsafe; an
// existing "%XX" escape is kept as it is.
std::string EncodeUnsafe(const std::string& ASrc, std::string_view AUnsafe, const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& encoding = AByteEncoding ? AByteEncoding : SharedUTF8Encoding();
  std::string out;
  out.reserve(ASrc.size());
  size_t i = 0;
  while (i < ASrc.size()) {
    const char c = ASrc[i];
    // Keeping finished escapes means encoding a second time does not turn "%20" into "%2520". A
    // "%" not followed by two hex digits falls through and is escaped itself, as "%25".
    if (c == '%' && i + 2 < ASrc.size() && IsHexDigitChar(ASrc[i + 1]) && IsHexDigitChar(ASrc[i + 2])) {
      out.append(ASrc, i, 3);
      i += 3;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b > 32 && b < 128 && !SetContainsChar(AUnsafe, c)) {
      out += c;
      ++i;
      continue;
    }
    // The whole character goes to the encoding in one piece, since an encoding other than UTF-8
    // may need all its bytes to convert it. The index is inside the text, so size is at least 1
    // and the loop always advances.
    const size_t size = static_cast<size_t>(UTF16CharSizeAt(ASrc, static_cast<int64_t>(i) + 1));
    for (uint8_t byte : TextToBytes(ASrc.substr(i, size), encoding)) out += "%" + ByteToHexStr(byte);
    i += size;
  }
  return out;
}

// Splits AText at the 1-based position APos: VBefore gets the text before it and VAfter the
// text after it; with APos 0 all of AText goes to VBefore and VAfter is emptied.
void SplitAt(std::string AText, int64_t APos, std::string& VBefore, std::string& VAfter) {
  // AText is taken by value so that a caller may pass the same string as source and as output, as
  // SetURI does with w and authority.
  if (APos > 0) {
    VBefore = Copy(AText, 1, APos - 1);
    VAfter = Copy(AText, APos + 1);
  } else {
    VBefore = std::move(AText);
    VAfter.clear();
  }
}

constexpr std::string_view kUnsafeParamChars = "*<>#%\"{}|\\^[]`";
// Differs from the parameter set only by "+", which is escaped in paths and kept in queries.
// Separators such as "/", "&" and "=" are in neither set and pass through.
constexpr std::string_view kUnsafePathChars = "*<>#%\"{}|\\^[]`+";

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {
// Reads the UTF-8 character at AStr[AIndex] (0-based, inside the text): its code point and the
// bytes it takes. A maximal invalid subpart (the longest prefix of a well-formed sequence, or a
// byte that starts none) is one character, U+FFFD, as the text encodings read it.
int ReadUTF8At(std::string_view AStr, size_t AIndex, uint32_t& VCodePoint) {
  const auto* p = reinterpret_cast<const unsigned char*>(AStr.data()) + AIndex;
  const size_t avail = AStr.size() - AIndex;
  const unsigned char b0 = p[0];
  VCodePoint = 0xFFFD;
  if (b0 < 0x80) {
    VCodePoint = b0;
    return 1;
  }
  int len;
  uint32_t v;
  // Bounds for the second byte. Some lead bytes narrow them: E0 and F0 to shut out overlong forms,
  // ED to shut out surrogates, F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (int i = 1; i < len; ++i) {
    // Returns the length of the valid prefix, with the code point still U+FFFD. E2 82 followed by
    // "A" gives 2, so the next read starts at "A".
    if (static_cast<size_t>(i) >= avail || p[i] < lo || p[i] > hi) return i;
    // Only the second byte has special bounds; later ones use the full 80 to BF range.
    lo = 0x80;
    hi = 0xBF;
    // Each step adds six bits: E2 82 AC goes 2, 0x82, 0x20AC, which is the euro sign.
    v = (v << 6) | (p[i] & 0x3Fu);
  }
  VCodePoint = v;
  return len;
}
}  // namespace

int UTF16CharSizeAt(std::string_view AStr, int64_t AIndex) {
  if (AIndex < 1 || AIndex > static_cast<int64_t>(AStr.size())) return 0;
  uint32_t cp;
  return ReadUTF8At(AStr, static_cast<size_t>(AIndex - 1), cp);
}

uint32_t UTF16CodePointAt(std::string_view AStr, int64_t AIndex) {
  if (AIndex < 1 || AIndex > static_cast<int64_t>(AStr.size())) return 0;
  uint32_t cp;
  ReadUTF8At(AStr, static_cast<size_t>(AIndex - 1), cp);
  return cp;
}

bool SetContainsChar(std::string_view ASet, char AChar) { return ASet.find(AChar) != std::string_view::npos; }

// ---------------------------------------------------------------------------------------------

TIdURI::TIdURI(const std::string& AURI) {
  if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::NormalizePath(std::string& APath) {
  auto isSlash = [](char c) { return c == '/' || c == '\\'; };
  size_t start = 0;
  // Scanning starts after the first colon, and past two slashes that follow it. In "C:\dir\x" only
  // one follows, so both backslashes are converted and the result is "C:/dir/x".
  size_t colon = APath.find(':');
  if (colon != std::string::npos) {
    start = colon + 1;
    if (colon + 2 < APath.size() && isSlash(APath[colon + 1]) && isSlash(APath[colon + 2])) start = colon + 3;
  }
  for (size_t i = start; i < APath.size(); ++i) {
    if (APath[i] == '#' || APath[i] == '?') break;
    if (APath[i] == '\\') APath[i] = '/';
  }
}

void TIdURI::SetURI(const std::string& AValue) {
  // LastURI keeps the text as given, backslashes included; only the copy is normalized. That copy
  // is also taken before the fields are cleared, so AValue may refer to one of them.
  FURI = AValue;
  std::string w = AValue;
  NormalizePath(w);
  FProtocol.clear();
  FUsername.clear();
  FPassword.clear();
  FHost.clear();
  FPort.clear();
  FPath.clear();
  FDocument.clear();
  FParams.clear();
  FBookmark.clear();
  FIPVersion = Id_IPv4;

  // For "b.htm?x=1#t" this leaves "b.htm" in AText and puts "x=1" in FParams and "t" in FBookmark.
  auto splitQueryAndFragment = [this](std::string& AText) {
    int64_t q = Pos("?", AText);
    if (q > 0) {
      FParams = Copy(AText, q + 1);
      AText = Copy(AText, 1, q - 1);
      int64_t h = Pos("#", FParams);
      if (h > 0) {
        FBookmark = Copy(FParams, h + 1);
        FParams = Copy(FParams, 1, h - 1);
      }
    } else {
      int64_t h = Pos("#", AText);
      if (h > 0) {
        FBookmark = Copy(AText, h + 1);
        AText = Copy(AText, 1, h - 1);
      }
    }
  };

  int64_t scheme = Pos("://", w);
  // Without "://" everything is path and document: "a/b.htm" gives "a/" and "b.htm". The host
  // stays empty, so GetFullURI raises until protocol and host are set.
  if (scheme == 0) {
    splitQueryAndFragment(w);
    int64_t slash = LastDelimiter("/", w);
    if (slash > 0) {
      FPath = Copy(w, 1, slash);
      w = Copy(w, slash + 1);
    }
    FDocument = w;
    return;
  }

  FProtocol = Copy(w, 1, scheme - 1);
  w = Copy(w, scheme + 3);
  splitQueryAndFragment(w);
  std::string authority;
  SplitAt(w, Pos("/", w), authority, w);

  // The last "@" ends the user information and the first ":" inside it ends the name, so
  // "u:p@ss@h" gives user "u", password "p@ss" and host "h".
  int64_t at = LastDelimiter("@", authority);
  if (at > 0) {
    const std::string userInfo = Copy(authority, 1, at - 1);
    SplitAt(userInfo, Pos(":", userInfo), FUsername, FPassword);
    if (FUsername.empty()) FPassword.clear();
    authority = Copy(authority, at + 1);
  }

  int64_t open = Pos("[", authority);
  int64_t close = Pos("]", authority);
  // A bracketed address has colons of its own, so the port is looked for only after "]".
  // "[::1]:8080" gives host "::1" and port "8080".
  if (open > 0 && open < close) {
    FHost = Copy(authority, open + 1, close - open - 1);
    FIPVersion = Id_IPv6;
    int64_t colon = Pos(":", authority, close + 1);
    authority = colon > 0 ? Copy(authority, colon + 1) : std::string();
  } else {
    SplitAt(authority, Pos(":", authority), FHost, authority);
  }
  FPort = authority;

  int64_t last = LastDelimiter("/", w);
  if (last > 0) {
    // SplitAt removed the slash after the authority, so it is put back: "a/b.htm" becomes path
    // "/a/" and document "b.htm".
    FPath = "/" + Copy(w, 1, last);
    w = Copy(w, last + 1);
  } else {
    FPath = "/";
  }
  FDocument = w;
}

std::string TIdURI::GetPathAndParams() const {
  std::string r = FPath + FDocument;
  if (!FParams.empty()) r += "?" + FParams;
  return r;
}

std::string TIdURI::GetFullURI(TIdURIOptionalFieldsSet AOptionalFields) const {
  if (FProtocol.empty()) throw EIdURIException(RSURINoProto);
  if (FHost.empty()) throw EIdURIException(RSURINoHost);
  std::string r = FProtocol + "://";
  if (AOptionalFields.Contains(ofAuthInfo) && !FUsername.empty()) {
    r += FUsername;
    if (!FPassword.empty()) r += ":" + FPassword;
    r += "@";
  }
  // The brackets depend on FIPVersion, not on the host text. SetHost does not change it, so a
  // caller that sets an IPv6 host has to call SetIPVersion as well.
  r += FIPVersion == Id_IPv6 ? "[" + FHost + "]" : FHost;
  if (!FPort.empty()) {
    // The port is compared as text and the protocol without regard to case: "HTTPS" with "443"
    // drops the port, "http" with "8080" keeps it.
    const bool defaultPort = (SameText(FProtocol, "HTTP") && FPort == "80") ||
                             (SameText(FProtocol, "HTTPS") && FPort == "443") ||
                             (SameText(FProtocol, "FTP") && FPort == "21");
    if (!defaultPort) r += ":" + FPort;
  }
  r += GetPathAndParams();
  if (AOptionalFields.Contains(ofBookmark) && !FBookmark.empty()) r += "#" + FBookmark;
  return r;
}

std::string TIdURI::URI() {
  // LastURI then includes user name and password, though the returned text does not. If a part is
  // missing the call raises before the assignment and FURI keeps its old value.
  FURI = GetFullURI({ofAuthInfo, ofBookmark});
  return GetFullURI({});
}

std::string TIdURI::URLDecode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& encoding = AByteEncoding ? AByteEncoding : SharedUTF8Encoding();
  // Bytes are gathered first and converted together, because one character may be spread over
  // several escapes, as in "%C3%A9".
  TIdBytes bytes;
  bytes.reserve(ASrc.size());
  size_t i = 0;
  while (i < ASrc.size()) {
    const char c = ASrc[i];
    if (c != '%') {
      bytes.push_back(static_cast<uint8_t>(c));
      ++i;
      continue;
    }
    uint32_t value;
    if (i + 1 < ASrc.size() && (ASrc[i + 1] == 'u' || ASrc[i + 1] == 'U')) {
      // The check above keeps i + 2 within the length, so substr cannot throw; it returns fewer
      // than four characters near the end.
      if (TryHexToInt(std::string_view(ASrc).substr(i + 2, 4), value)) {
        TIdBytes unit = CharToBytes(static_cast<char16_t>(value), encoding);
        bytes.insert(bytes.end(), unit.begin(), unit.end());
      }
      // Skipped whether or not the digits converted, which is how a bad escape disappears from the
      // result.
      i += 6;
    } else {
      if (TryHexToInt(std::string_view(ASrc).substr(i + 1, 2), value)) bytes.push_back(static_cast<uint8_t>(value));
      i += 3;
    }
  }
  return BytesToText(bytes, encoding);
}

std::string TIdURI::ParamsEncode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodeUnsafe(ASrc, kUnsafeParamChars, AByteEncoding);
}

std::string TIdURI::PathEncode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return EncodeUnsafe(ASrc, kUnsafePathChars, AByteEncoding);
}

std::string TIdURI::URLEncode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  TIdURI uri(ASrc);
  uri.SetPath(PathEncode(uri.Path(), AByteEncoding));
  uri.SetDocument(PathEncode(uri.Document(), AByteEncoding));
  uri.SetParams(ParamsEncode(uri.Params(), AByteEncoding));
  return uri.URI();
}

}  // namespace vrn
