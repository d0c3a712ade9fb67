/*
 * Parses URIs into their parts, rebuilds them, and encodes or decodes percent-escapes, with its
 * own hex reader and UTF-8 length test. SetURI resets all parts and fills them from the outside
 * in: scheme, then query and fragment, then authority, then path and document. GetFullURI checks
 * that protocol and host are there and joins the parts; URI, and through it URLEncode, relies on
 * that. Both encoders share EncodeUnsafe and differ only in their character set. String positions
 * are 1-based in the Pos and Copy calls, 0-based in direct indexing.
 */
#include "transport/uri.h"

#include "rtl/sysutils.h"
#include "transport/bytes.h"

namespace vrn {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a non-digit; callers test the sign, since 0 is a valid digit value.
  return -1;
}

// The whole of AText as a hexadecimal number; false for an empty text or a non-digit.
bool TryHexToInt(std::string_view AText, uint32_t& VValue) {
  if (AText.empty()) return false;
  uint32_t v = 0;
  for (char c : AText) {
    int d = HexDigitValue(c);
    if (d < 0) return false;
    // "2F" gives 2, then 2 * 16 + 15 = 47. Up to eight digits fit in 32 bits, and the callers here
    // pass no more than four.
    v = v * 16 + static_cast<uint32_t>(d);
  }
  // Written only once the whole text has been read, so a failed call leaves the caller's variable
  // alone.
  VValue = v;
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
    // An escape already in the text is copied as three characters, so encoding twice gives the
    // same result as encoding once. In "100%" the sign has no digits after it and comes out as
    // "%25".
    if (c == '%' && i + 2 < ASrc.size() && HexDigitValue(ASrc[i + 1]) >= 0 && HexDigitValue(ASrc[i + 2]) >= 0) {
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
    // UTF16CharSizeAt counts from 1, hence the + 1. Taking the full sequence lets the chosen
    // encoding convert a complete character, and each byte it returns becomes one escape.
    const size_t size = static_cast<size_t>(UTF16CharSizeAt(ASrc, static_cast<int64_t>(i) + 1));
    for (uint8_t byte : TextToBytes(ASrc.substr(i, size), encoding)) out += "%" + ByteToHexStr(byte);
    i += size;
  }
  return out;
}

// Splits AText at the 1-based position APos: VBefore gets the text before it and VAfter the
// text after it; with APos 0 all of AText goes to VBefore and VAfter is emptied.
void SplitAt(std::string AText, int64_t APos, std::string& VBefore, std::string& VAfter) {
  // The character at APos itself is dropped. Since AText is a copy, VBefore or VAfter may be the
  // very string that was passed in.
  if (APos > 0) {
    VBefore = Copy(AText, 1, APos - 1);
    VAfter = Copy(AText, APos + 1);
  } else {
    VBefore = std::move(AText);
    VAfter.clear();
  }
}

constexpr std::string_view kUnsafeParamChars = "*<>#%\"{}|\\^[]`";
// The extra "+" makes PathEncode escape a plus sign that ParamsEncode leaves alone. "&" and "="
// are in neither set, so a whole query can be encoded at once, but a literal "&" inside a value
// has to be escaped beforehand.
constexpr std::string_view kUnsafePathChars = "*<>#%\"{}|\\^[]`+";

}  // namespace

// ---------------------------------------------------------------------------------------------

int UTF16CharSizeAt(std::string_view AStr, int64_t AIndex) {
  if (AIndex < 1 || AIndex > static_cast<int64_t>(AStr.size())) return 0;
  const size_t i = static_cast<size_t>(AIndex - 1);
  const auto lead = static_cast<unsigned char>(AStr[i]);
  int size;
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong two-byte forms, and bytes above
  // F4 because they would lie beyond U+10FFFF. Continuation bytes are no lead bytes either, and
  // count as 1.
  if (lead >= 0xC2 && lead <= 0xDF) size = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) size = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) size = 4;
  else return 1;
  // A sequence cut off by the end of the text counts as a single byte, which also keeps the loop
  // below inside the string.
  if (i + static_cast<size_t>(size) > AStr.size()) return 1;
  // Continuation bytes have the top bits 10. When one is missing only the lead byte is consumed:
  // for E2 82 "A" the result is 1, and 82 is then read by itself.
  for (int k = 1; k < size; ++k)
    if ((static_cast<unsigned char>(AStr[i + static_cast<size_t>(k)]) & 0xC0) != 0x80) return 1;
  return size;
}

uint32_t UTF16CodePointAt(std::string_view AStr, int64_t AIndex) {
  const int size = UTF16CharSizeAt(AStr, AIndex);
  // Index outside the text. A zero byte inside the text also gives 0, so a caller that must tell
  // them apart needs UTF16CharSizeAt.
  if (size == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(AStr.data()) + (AIndex - 1);
  // The size test has already made sure the bytes read here exist. E2 82 AC gives 0x2000 + 0x80 +
  // 0x2C = 0x20AC; F0 9F 98 80 gives 0x1F000 + 0x600 = 0x1F600.
  switch (size) {
    case 1: return p[0] < 0x80 ? p[0] : 0xFFFD;
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

bool SetContainsChar(std::string_view ASet, char AChar) { return ASet.find(AChar) != std::string_view::npos; }

// ---------------------------------------------------------------------------------------------

TIdURI::TIdURI(const std::string& AURI) {
  if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::NormalizePath(std::string& APath) {
  auto isSlash = [](char c) { return c == '/' || c == '\\'; };
  size_t start = 0;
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
  FURI = AValue;
  std::string w = AValue;
  NormalizePath(w);
  // Each part is emptied so that nothing from an earlier URI shows through when the new one lacks
  // it; GetFullURI would otherwise mix the two.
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
  // A relative reference. The part up to the last slash is the path and the rest the document, so
  // "b.htm" alone leaves the path empty.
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
  // "h:8080/a/b.htm" splits into authority "h:8080" and w "a/b.htm"; with no slash all of it is
  // authority and w becomes empty.
  SplitAt(w, Pos("/", w), authority, w);

  int64_t at = LastDelimiter("@", authority);
  if (at > 0) {
    const std::string userInfo = Copy(authority, 1, at - 1);
    SplitAt(userInfo, Pos(":", userInfo), FUsername, FPassword);
    // A password is kept only together with a user name, in line with GetFullURI, which writes one
    // only after a name.
    if (FUsername.empty()) FPassword.clear();
    authority = Copy(authority, at + 1);
  }

  int64_t open = Pos("[", authority);
  int64_t close = Pos("]", authority);
  if (open > 0 && open < close) {
    FHost = Copy(authority, open + 1, close - open - 1);
    FIPVersion = Id_IPv6;
    // The search starts behind "]", so the address's own colons are not mistaken for the port
    // separator. Without a colon there the port is empty.
    int64_t colon = Pos(":", authority, close + 1);
    authority = colon > 0 ? Copy(authority, colon + 1) : std::string();
  } else {
    // "h:8080" leaves "h" in FHost and "8080" in authority, which the line after the branches
    // stores as the port; a plain "h" leaves it empty.
    SplitAt(authority, Pos(":", authority), FHost, authority);
  }
  FPort = authority;

  int64_t last = LastDelimiter("/", w);
  if (last > 0) {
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
  // Host holds the address without brackets, so they are added back here; otherwise its colons
  // would run into the port.
  r += FIPVersion == Id_IPv6 ? "[" + FHost + "]" : FHost;
  if (!FPort.empty()) {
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
  // The full form is built first and stays readable through LastURI, user information and fragment
  // included. The shorter form is what the caller gets.
  FURI = GetFullURI({ofAuthInfo, ofBookmark});
  return GetFullURI({});
}

std::string TIdURI::URLDecode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& encoding = AByteEncoding ? AByteEncoding : SharedUTF8Encoding();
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
      if (TryHexToInt(std::string_view(ASrc).substr(i + 2, 4), value)) {
        // The code unit is turned into bytes of the same encoding that the final conversion uses,
        // so both kinds of escape can be mixed in one text.
        TIdBytes unit = CharToBytes(static_cast<char16_t>(value), encoding);
        bytes.insert(bytes.end(), unit.begin(), unit.end());
      }
      i += 6;
    } else {
      // A "%" at the very end yields an empty piece, which does not convert and is dropped. "%zz1"
      // loses its first three characters and leaves "1".
      if (TryHexToInt(std::string_view(ASrc).substr(i + 1, 2), value)) bytes.push_back(static_cast<uint8_t>(value));
      i += 3;
    }
  }
  // Converted in one go, so that "%C3%A9" is read as one two-byte UTF-8 character and not as two
  // broken halves.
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
  // Raises when ASrc has no scheme or host, so a relative reference has to go through PathEncode
  // and ParamsEncode directly.
  return uri.URI();
}

}  // namespace vrn
