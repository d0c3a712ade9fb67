/*
 * Converts between UTF-8 text, UTF-16 units and the bytes of a character encoding, with UTF-8 as
 * the form in the middle. The public overloads check their ranges, turn wide input into UTF-8 and
 * hand over to DoGetByteCount, DoGetBytes and DoGetString of the concrete encoding; decoding to
 * wide characters goes through DoGetString and then to UTF-16. Encoding into an array measures
 * first and writes second, so an encoding's count and write must treat the same input alike.
 * Malformed UTF-8 is replaced rather than reported, while bad indexes, counts and array sizes
 * raise. Shared instances and the functions that select them close the code.
 */
#include "transport/core/text_encoding.h"

#include <algorithm>
#include <cstring>

#include "platform/code_pages.h"
#include "rtl/sysutils.h"
#include "transport/core/exceptions.h"

namespace vrn {

namespace {

constexpr char32_t ReplacementChar = 0xFFFD;
// U+FFFD already encoded as UTF-8. Code that appends it must give the length 3, since the array
// also holds a terminator.
constexpr char ReplacementUTF8[] = "\xEF\xBF\xBD";

// Lengths are taken as the signed Integer, so that the range checks can subtract an index from a
// size and get a negative number instead of a huge unsigned one.
Integer Size(const TIdBytes& A) { return static_cast<Integer>(A.size()); }
Integer Size(const TIdWideChars& A) { return static_cast<Integer>(A.size()); }
Integer Size(const std::string& A) { return static_cast<Integer>(A.size()); }

// Reads one code point of UTF-8 at P (N > 0 bytes available) and returns the bytes it took. A
// maximal invalid subpart (the longest prefix of a well-formed sequence, or one byte that
// starts none) reads as U+FFFD.
inline Integer DecodeUTF8(const uint8_t* P, Integer N, char32_t& Cp) {
  uint8_t b0 = P[0];
  if (b0 < 0x80) {
    Cp = b0;
    return 1;
  }
  Integer len;
  char32_t v;
  // These bounds apply to the second byte only. Some lead bytes narrow them to shut out overlong
  // forms, surrogates and values that are too large; E0 80, for example, fails because 80 is below
  // A0.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of values below 0x80; they
  // end in the last branch as single invalid bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    Cp = ReplacementChar;
    return 1;
  }
  for (Integer i = 1; i < len; ++i) {
    // Covers text that ends too early as well as a wrong byte. The offending byte is not consumed,
    // so it is read again as a new start: E2 82 41 gives U+FFFD for two bytes and then "A". As i
    // is at least 1 here, callers always move forward.
    if (i >= N || P[i] < lo || P[i] > hi) {
      Cp = ReplacementChar;
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (P[i] & 0x3F);
  }
  Cp = v;
  return len;
}

// Plain char may be signed, and then bytes from 0x80 up would be negative and pass the "below
// 0x80" tests as ASCII.
inline const uint8_t* U8(const char* P) { return reinterpret_cast<const uint8_t*>(P); }

// Must agree with the branches of EncodeUTF8: SanitizeUTF8 relies on this length to test for room
// before it lets EncodeUTF8 write.
inline Integer UTF8Length(char32_t Cp) {
  return Cp < 0x80 ? 1 : Cp < 0x800 ? 2 : Cp < 0x10000 ? 3 : 4;
}

// Writes up to four bytes without checking the room in Out, and encodes a surrogate like any other
// value. Callers must see to the room and replace lone surrogates beforehand.
inline Integer EncodeUTF8(char32_t Cp, char* Out) {
  if (Cp < 0x80) {
    Out[0] = static_cast<char>(Cp);
    return 1;
  }
  if (Cp < 0x800) {
    Out[0] = static_cast<char>(0xC0 | (Cp >> 6));
    Out[1] = static_cast<char>(0x80 | (Cp & 0x3F));
    return 2;
  }
  if (Cp < 0x10000) {
    Out[0] = static_cast<char>(0xE0 | (Cp >> 12));
    Out[1] = static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out[2] = static_cast<char>(0x80 | (Cp & 0x3F));
    return 3;
  }
  Out[0] = static_cast<char>(0xF0 | (Cp >> 18));
  Out[1] = static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
  Out[2] = static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
  Out[3] = static_cast<char>(0x80 | (Cp & 0x3F));
  return 4;
}

inline void AppendUTF8(std::string& S, char32_t Cp) {
  char buf[4];
  S.append(buf, static_cast<size_t>(EncodeUTF8(Cp, buf)));
}

// Calls F(code point) for each code point of the UTF-8 text; F returns false to stop.
template <class F>
void ForEachCodePoint(const char* AChars, Integer ACount, F&& Fn) {
  const uint8_t* p = U8(AChars);
  Integer i = 0;
  while (i < ACount) {
    char32_t cp;
    i += DecodeUTF8(p + i, ACount - i, cp);
    if (!Fn(cp)) return;
  }
}

// An invalid subpart counts as one character, just as TIdSingleByteEncoding::DoGetBytes writes one
// byte for it.
Integer CountCodePoints(const char* AChars, Integer ACount) {
  const uint8_t* p = U8(AChars);
  Integer n = 0, i = 0;
  while (i < ACount) {
    if (p[i] < 0x80) {
      ++i;
    } else {
      char32_t cp;
      i += DecodeUTF8(p + i, ACount - i, cp);
    }
    ++n;
  }
  return n;
}

// Decodes one byte per character: runs of ASCII are copied, any other byte is passed to
// AppendHigh.
template <class F>
std::string DecodeSingleByte(const uint8_t* ABytes, Integer AByteCount, F&& AppendHigh) {
  std::string s;
  s.reserve(static_cast<size_t>(AByteCount));
  Integer i = 0;
  while (i < AByteCount) {
    Integer run = i;
    while (run < AByteCount && ABytes[run] < 0x80) ++run;
    s.append(reinterpret_cast<const char*>(ABytes) + i, static_cast<size_t>(run - i));
    // Takes a single high byte and then looks for the next ASCII run: 41 42 E9 43 appends "AB",
    // passes E9 to AppendHigh and appends "C" in the next round.
    if (run < AByteCount) AppendHigh(s, ABytes[run++]);
    i = run;
  }
  return s;
}

// The UTF-8 text with every invalid subpart replaced by U+FFFD.
Integer SanitizedUTF8Length(const uint8_t* P, Integer N) {
  Integer len = 0, i = 0;
  while (i < N) {
    if (P[i] < 0x80) {
      ++i;
      ++len;
      continue;
    }
    char32_t cp;
    i += DecodeUTF8(P + i, N - i, cp);
    // Adds the length of the character written, not of the bytes read. A lone FF takes one byte
    // and counts three, so the result can be longer than N.
    len += UTF8Length(cp);
  }
  return len;
}

// Copies the sanitized text into Out (room for OutCount bytes) and returns the bytes written; a
// character that does not fit whole is left out.
Integer SanitizeUTF8(const uint8_t* P, Integer N, char* Out, Integer OutCount) {
  Integer i = 0, o = 0;
  while (i < N) {
    Integer run = i;
    while (run < N && P[run] < 0x80) ++run;
    if (run > i) {
      Integer take = std::min(run - i, OutCount - o);
      std::memcpy(Out + o, P + i, static_cast<size_t>(take));
      o += take;
      i += take;
      // The run was cut short, so Out is full. When the whole run was copied, i already stands on
      // the next non-ASCII byte or at the end.
      if (i < run) break;
      continue;
    }
    char32_t cp;
    Integer used = DecodeUTF8(P + i, N - i, cp);
    // Stops here instead of trying later, shorter characters, so the output is always a prefix of
    // the sanitized text. With room for 4 bytes, a two-byte character followed by a three-byte one
    // yields 2.
    if (OutCount - o < UTF8Length(cp)) break;
    o += EncodeUTF8(cp, Out + o);
    i += used;
  }
  return o;
}

std::string SanitizedUTF8(const uint8_t* P, Integer N) {
  // The string is sized by the measuring pass and filled by the copying pass. If the two
  // disagreed, the text would be cut or would end in zero bytes.
  std::string s(static_cast<size_t>(SanitizedUTF8Length(P, N)), '\0');
  SanitizeUTF8(P, N, s.data(), Size(s));
  return s;
}

bool IsValidUTF8(const char* P, Integer N) {
  const uint8_t* u = U8(P);
  Integer i = 0;
  while (i < N) {
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    Integer used = DecodeUTF8(u + i, N - i, cp);
    // DecodeUTF8 reports an error as U+FFFD, which may also stand in the text legitimately. Only
    // the exact bytes EF BF BD count as the genuine character; testing used == 3 first keeps the
    // reads of the next two bytes within N.
    if (cp == ReplacementChar && !(used == 3 && u[i] == 0xEF && u[i + 1] == 0xBF && u[i + 2] == 0xBD))
      return false;
    i += used;
  }
  return true;
}

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string WideToUTF8(const char16_t* AChars, Integer ACount) {
  std::string s;
  s.reserve(static_cast<size_t>(ACount));
  for (Integer i = 0; i < ACount; ++i) {
    char32_t u = AChars[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < ACount && AChars[i + 1] >= 0xDC00 && AChars[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low
      // unit is then skipped, or it would be read again as a lone surrogate.
      u = 0x10000 + ((u - 0xD800) << 10) + (AChars[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = ReplacementChar;
    }
    AppendUTF8(s, u);
  }
  return s;
}

Integer UTF16Length(const std::string& S) {
  Integer n = 0;
  // The comma operator adds one or two units and then returns true, so the walk runs to the end of
  // the text.
  ForEachCodePoint(S.data(), Size(S), [&](char32_t cp) { return n += cp > 0xFFFF ? 2 : 1, true; });
  return n;
}

// Writes the UTF-16 units of S to Out (room for OutCount units); returns the units written.
Integer UTF8ToWide(const std::string& S, char16_t* Out, Integer OutCount) {
  Integer o = 0;
  ForEachCodePoint(S.data(), Size(S), [&](char32_t cp) {
    if (cp > 0xFFFF) {
      // A surrogate pair is written whole or not at all. Returning false ends the walk, so nothing
      // after the character that did not fit is written either.
      if (OutCount - o < 2) return false;
      cp -= 0x10000;
      // Splits the 20 bits left after the subtraction: 0x1F600 becomes 0xF600, whose upper ten
      // bits give D83D and whose lower ten give DE00.
      Out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      Out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      if (OutCount - o < 1) return false;
      Out[o++] = static_cast<char16_t>(cp);
    }
    return true;
  });
  return o;
}

TIdWideChars UTF8ToWide(const std::string& S) {
  TIdWideChars w(static_cast<size_t>(UTF16Length(S)));
  UTF8ToWide(S, w.data(), Size(w));
  return w;
}

[[noreturn]] void RaiseEncodingError(const char* AText) { throw Exception(AText); }
[[noreturn]] void RaiseEncodingError(const char* AFormat, Integer AValue) {
  throw Exception(Format(AFormat, {AValue}));
}

// The index is 0-based and must name an existing element, so an empty array raises even for index
// 0 and count 0. The count is compared with what remains after the index, because adding index and
// count could overflow.
void ValidateWideRange(const TIdWideChars& AChars, Integer ACharIndex, Integer ACharCount) {
  if (ACharIndex < 0 || ACharIndex >= Size(AChars)) RaiseEncodingError(RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount < 0 || ACharCount > Size(AChars) - ACharIndex) RaiseEncodingError(RSInvalidCharCount, ACharCount);
}

// The index is 1-based and counts bytes of UTF-8, so a range may cut a character, whose pieces
// then read as U+FFFD. For "abc", index 2 allows up to 2 bytes and index 4 allows only 0; index 5
// fails the count check, since 3 - 5 + 1 is negative.
void ValidateStringRange(const std::string& AStr, Integer ACharIndex, Integer ACharCount) {
  if (ACharIndex < 1) RaiseEncodingError(RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount < 0 || ACharCount > Size(AStr) - ACharIndex + 1) RaiseEncodingError(RSInvalidCharCount, ACharCount);
}

// An empty array fails at any index. The overloads that take a whole array therefore test for
// empty themselves instead of coming through here.
void ValidateByteRange(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount) {
  if (AByteIndex < 0 || AByteIndex >= Size(ABytes)) RaiseEncodingError(RSInvalidDestinationIndex, AByteIndex);
  if (AByteCount < 0) RaiseEncodingError(RSInvalidCharCount, AByteCount);
  if (AByteCount > Size(ABytes) - AByteIndex) RaiseEncodingError(RSInvalidDestinationArray);
}

// The checks of an encode into an existing array, made before anything is written.
void ValidateEncodeTarget(bool ANilSource, Integer ACount, const TIdBytes& VBytes, Integer AByteIndex) {
  if (ANilSource && ACount != 0) RaiseEncodingError(RSInvalidSourceArray);
  if (VBytes.empty() && ACount != 0) RaiseEncodingError(RSInvalidDestinationArray);
  if (ACount < 0) RaiseEncodingError(RSInvalidCharCount, ACount);
  // The index must name an existing byte even when ACount is 0, so an empty target raises in every
  // case. Whether the encoded bytes fit is not known yet; GetBytes checks that once it has
  // measured them.
  if (AByteIndex < 0 || AByteIndex >= Size(VBytes)) RaiseEncodingError(RSInvalidDestinationIndex, AByteIndex);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IIdTextEncoding
// ---------------------------------------------------------------------------------------------

Integer IIdTextEncoding::GetByteCount(const TIdWideChars& AChars) {
  return AChars.empty() ? 0 : GetByteCount(AChars.data(), Size(AChars));
}

Integer IIdTextEncoding::GetByteCount(const TIdWideChars& AChars, Integer ACharIndex, Integer ACharCount) {
  ValidateWideRange(AChars, ACharIndex, ACharCount);
  return ACharCount == 0 ? 0 : GetByteCount(AChars.data() + ACharIndex, ACharCount);
}

Integer IIdTextEncoding::GetByteCount(const char16_t* AChars, Integer ACharCount) {
  if (ACharCount <= 0) return 0;
  // The encodings take UTF-8 only, so wide input is converted before it is measured. The count
  // passed on is the length of that UTF-8 text, not ACharCount.
  std::string s = WideToUTF8(AChars, ACharCount);
  return DoGetByteCount(s.data(), Size(s));
}

Integer IIdTextEncoding::GetByteCount(const std::string& AStr) {
  return AStr.empty() ? 0 : DoGetByteCount(AStr.data(), Size(AStr));
}

Integer IIdTextEncoding::GetByteCount(const std::string& AStr, Integer ACharIndex, Integer ACharCount) {
  ValidateStringRange(AStr, ACharIndex, ACharCount);
  return ACharCount == 0 ? 0 : DoGetByteCount(AStr.data() + ACharIndex - 1, ACharCount);
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& AChars) {
  return AChars.empty() ? TIdBytes() : GetBytes(AChars.data(), Size(AChars));
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& AChars, Integer ACharIndex, Integer ACharCount) {
  ValidateWideRange(AChars, ACharIndex, ACharCount);
  return ACharCount == 0 ? TIdBytes() : GetBytes(AChars.data() + ACharIndex, ACharCount);
}

// A zero count is not cut short here, unlike in the overload that returns a new array, so the
// target array and index are still checked.
Integer IIdTextEncoding::GetBytes(const TIdWideChars& AChars, Integer ACharIndex, Integer ACharCount,
                                  TIdBytes& VBytes, Integer AByteIndex) {
  ValidateWideRange(AChars, ACharIndex, ACharCount);
  return GetBytes(AChars.data() + ACharIndex, ACharCount, VBytes, AByteIndex);
}

TIdBytes IIdTextEncoding::GetBytes(const char16_t* AChars, Integer ACharCount) {
  if (ACharCount <= 0) return {};
  std::string s = WideToUTF8(AChars, ACharCount);
  return GetBytes(s.data(), Size(s));
}

Integer IIdTextEncoding::GetBytes(const char16_t* AChars, Integer ACharCount, TIdBytes& VBytes,
                                  Integer AByteIndex) {
  ValidateEncodeTarget(AChars == nullptr, ACharCount, VBytes, AByteIndex);
  if (ACharCount == 0) return 0;
  std::string s = WideToUTF8(AChars, ACharCount);
  // The char overload repeats the target checks, now with the UTF-8 length, and adds the check for
  // room. The checks above come first so that AChars is not read when it is null with a nonzero
  // count.
  return GetBytes(s.data(), Size(s), VBytes, AByteIndex);
}

// With a bare buffer nothing is measured: the encoding writes what fits into AByteCount, and a
// zero or negative count gives 0 instead of raising.
Integer IIdTextEncoding::GetBytes(const char16_t* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount) {
  if (ACharCount <= 0 || AByteCount <= 0) return 0;
  std::string s = WideToUTF8(AChars, ACharCount);
  return DoGetBytes(s.data(), Size(s), ABytes, AByteCount);
}

TIdBytes IIdTextEncoding::GetBytes(const std::string& AStr) { return GetBytes(AStr.data(), Size(AStr)); }

TIdBytes IIdTextEncoding::GetBytes(const std::string& AStr, Integer ACharIndex, Integer ACharCount) {
  ValidateStringRange(AStr, ACharIndex, ACharCount);
  return GetBytes(AStr.data() + ACharIndex - 1, ACharCount);
}

Integer IIdTextEncoding::GetBytes(const std::string& AStr, Integer ACharIndex, Integer ACharCount,
                                  TIdBytes& VBytes, Integer AByteIndex) {
  ValidateStringRange(AStr, ACharIndex, ACharCount);
  return GetBytes(AStr.data() + ACharIndex - 1, ACharCount, VBytes, AByteIndex);
}

TIdBytes IIdTextEncoding::GetBytes(const char* AChars, Integer ACharCount) {
  if (ACharCount <= 0) return {};
  // The first pass gives the exact size of the array and the second fills it. The return value of
  // DoGetBytes is not looked at, so a count that is too high would leave zero bytes at the end.
  TIdBytes result(static_cast<size_t>(DoGetByteCount(AChars, ACharCount)));
  if (!result.empty()) DoGetBytes(AChars, ACharCount, result.data(), Size(result));
  return result;
}

Integer IIdTextEncoding::GetBytes(const char* AChars, Integer ACharCount, TIdBytes& VBytes, Integer AByteIndex) {
  ValidateEncodeTarget(AChars == nullptr, ACharCount, VBytes, AByteIndex);
  if (ACharCount == 0) return 0;
  Integer needed = DoGetByteCount(AChars, ACharCount);
  // Checked before the write, so a target that is too small raises with its contents untouched.
  // DoGetBytes then gets the measured size as its limit, not all the remaining room.
  if (needed > Size(VBytes) - AByteIndex) RaiseEncodingError(RSInvalidDestinationArray);
  return DoGetBytes(AChars, ACharCount, VBytes.data() + AByteIndex, needed);
}

Integer IIdTextEncoding::GetCharCount(const TIdBytes& ABytes) {
  return ABytes.empty() ? 0 : GetCharCount(ABytes.data(), Size(ABytes));
}

Integer IIdTextEncoding::GetCharCount(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount) {
  ValidateByteRange(ABytes, AByteIndex, AByteCount);
  return GetCharCount(ABytes.data() + AByteIndex, AByteCount);
}

Integer IIdTextEncoding::GetCharCount(const uint8_t* ABytes, Integer AByteCount) {
  // Counts by decoding the whole input and adding up UTF-16 units, so a character above U+FFFF
  // counts as 2 and the call costs about as much as the decoding itself.
  return AByteCount <= 0 ? 0 : UTF16Length(DoGetString(ABytes, AByteCount));
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& ABytes) {
  return ABytes.empty() ? TIdWideChars() : GetChars(ABytes.data(), Size(ABytes));
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount) {
  ValidateByteRange(ABytes, AByteIndex, AByteCount);
  return GetChars(ABytes.data() + AByteIndex, AByteCount);
}

Integer IIdTextEncoding::GetChars(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount,
                                  TIdWideChars& VChars, Integer ACharIndex) {
  ValidateByteRange(ABytes, AByteIndex, AByteCount);
  return GetChars(ABytes.data() + AByteIndex, AByteCount, VChars, ACharIndex);
}

TIdWideChars IIdTextEncoding::GetChars(const uint8_t* ABytes, Integer AByteCount) {
  return AByteCount <= 0 ? TIdWideChars() : UTF8ToWide(DoGetString(ABytes, AByteCount));
}

Integer IIdTextEncoding::GetChars(const uint8_t* ABytes, Integer AByteCount, TIdWideChars& VChars,
                                  Integer ACharIndex) {
  if (ABytes == nullptr && AByteCount != 0) RaiseEncodingError(RSInvalidSourceArray);
  if (AByteCount < 0) RaiseEncodingError(RSInvalidCharCount, AByteCount);
  // An index equal to the size is accepted here, unlike when encoding: it marks an empty tail,
  // which is enough when no characters result.
  if (ACharIndex < 0 || ACharIndex > Size(VChars)) RaiseEncodingError(RSInvalidDestinationIndex, ACharIndex);
  if (AByteCount == 0) return 0;
  std::string s = DoGetString(ABytes, AByteCount);
  Integer needed = UTF16Length(s);
  if (needed > Size(VChars) - ACharIndex) RaiseEncodingError(RSInvalidDestinationArray);
  // Input can decode to nothing, such as a single byte read as UTF-16; the call then returns 0 and
  // leaves VChars alone.
  return needed == 0 ? 0 : UTF8ToWide(s, VChars.data() + ACharIndex, needed);
}

Integer IIdTextEncoding::GetChars(const uint8_t* ABytes, Integer AByteCount, char16_t* AChars, Integer ACharCount) {
  if (AByteCount <= 0 || ACharCount <= 0) return 0;
  // Does not raise when AChars is too small: writing stops at the last character that fits whole.
  return UTF8ToWide(DoGetString(ABytes, AByteCount), AChars, ACharCount);
}

std::string IIdTextEncoding::GetString(const TIdBytes& ABytes) {
  return ABytes.empty() ? std::string() : DoGetString(ABytes.data(), Size(ABytes));
}

std::string IIdTextEncoding::GetString(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount) {
  ValidateByteRange(ABytes, AByteIndex, AByteCount);
  return AByteCount == 0 ? std::string() : DoGetString(ABytes.data() + AByteIndex, AByteCount);
}

// ---------------------------------------------------------------------------------------------
// Code pages, UTF-7 and UTF-8
// ---------------------------------------------------------------------------------------------

TIdMBCSEncoding::TIdMBCSEncoding() : TIdMBCSEncoding(CP_ACP, 0, 0) {}

TIdMBCSEncoding::TIdMBCSEncoding(Cardinal CodePage) : TIdMBCSEncoding(CodePage, 0, 0) {}

TIdMBCSEncoding::TIdMBCSEncoding(Cardinal CodePage, Cardinal MBToWCharFlags, Cardinal WCharToMBFlags)
    : FCodePage(CodePage), FMBToWCharFlags(MBToWCharFlags), FWCharToMBFlags(WCharToMBFlags) {
  TCPInfoEx info;
  bool ok = GetCPInfoEx(CodePage, info);
  // US-ASCII may be missing; its nearest single-byte relatives serve then.
  if (!ok && CodePage == 20127) ok = GetCPInfoEx(1252, info) || GetCPInfoEx(437, info);
  if (!ok) throw EIdException(Format(RSInvalidCodePage, {CodePage}));
  // The number reported by the lookup replaces the requested one, so the later comparisons with
  // CP_UTF8 and the choice of preamble work on the page really in use.
  FCodePage = info.CodePage;
  FMaxCharSize = static_cast<Integer>(info.MaxCharSize);
  FIsSingleByte = FMaxCharSize == 1;
}

// An upper bound for sizing buffers, with one character to spare: for 10 characters and a page of
// at most 2 bytes each it gives 22.
Integer TIdMBCSEncoding::GetMaxByteCount(Integer ACharCount) { return (ACharCount + 1) * FMaxCharSize; }

Integer TIdMBCSEncoding::GetMaxCharCount(Integer AByteCount) { return AByteCount; }

TIdBytes TIdMBCSEncoding::GetPreamble() {
  // Byte order marks exist for the Unicode pages only; for other pages the empty result means that
  // nothing precedes the text.
  switch (FCodePage) {
    case 1200: return {0xFF, 0xFE};
    case 1201: return {0xFE, 0xFF};
    case 12000: return {0xFF, 0xFE, 0x00, 0x00};
    case 12001: return {0x00, 0x00, 0xFE, 0xFF};
    case CP_UTF8: return {0xEF, 0xBB, 0xBF};
    default: return {};
  }
}

Integer TIdMBCSEncoding::DoGetByteCount(const char* AChars, Integer ACharCount) {
  if (FCodePage == CP_UTF8) return SanitizedUTF8Length(U8(AChars), ACharCount);
  // Valid text goes to the converter without a copy; otherwise a repaired copy is made, so the
  // converter sees only well-formed UTF-8. The full conversion is run just to learn its size,
  // which means that encoding into an array converts twice.
  if (IsValidUTF8(AChars, ACharCount))
    return static_cast<Integer>(UTF8ToMultiByte(FCodePage, AChars, static_cast<size_t>(ACharCount)).size());
  std::string s = SanitizedUTF8(U8(AChars), ACharCount);
  return static_cast<Integer>(UTF8ToMultiByte(FCodePage, s.data(), s.size()).size());
}

// Takes the same three paths as DoGetByteCount, and has to, because callers size the target by
// that count.
Integer TIdMBCSEncoding::DoGetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount) {
  if (FCodePage == CP_UTF8) return SanitizeUTF8(U8(AChars), ACharCount, reinterpret_cast<char*>(ABytes), AByteCount);
  TIdBytes encoded;
  if (IsValidUTF8(AChars, ACharCount)) {
    encoded = UTF8ToMultiByte(FCodePage, AChars, static_cast<size_t>(ACharCount));
  } else {
    std::string s = SanitizedUTF8(U8(AChars), ACharCount);
    encoded = UTF8ToMultiByte(FCodePage, s.data(), s.size());
  }
  // For pages other than UTF-8 the limit is applied to the finished bytes, whereas SanitizeUTF8
  // stops at a whole character.
  Integer n = std::min(AByteCount, Size(encoded));
  if (n > 0) std::memcpy(ABytes, encoded.data(), static_cast<size_t>(n));
  return n;
}

std::string TIdMBCSEncoding::DoGetString(const uint8_t* ABytes, Integer AByteCount) {
  if (FCodePage == CP_UTF8) return SanitizedUTF8(ABytes, AByteCount);
  return MultiByteToUTF8(FCodePage, ABytes, static_cast<size_t>(AByteCount));
}

TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding(CP_UTF7) {}

Integer TIdUTF7Encoding::GetMaxByteCount(Integer ACharCount) { return ACharCount * 3 + 2; }

Integer TIdUTF7Encoding::GetMaxCharCount(Integer AByteCount) { return AByteCount; }

TIdUTF8Encoding::TIdUTF8Encoding() : TIdMBCSEncoding(CP_UTF8) {}

// Three bytes per UTF-16 unit are enough: a unit that stands alone needs at most three, and a
// surrogate pair needs four for its two units. For 10 units this gives 33.
Integer TIdUTF8Encoding::GetMaxByteCount(Integer ACharCount) { return (ACharCount + 1) * 3; }

Integer TIdUTF8Encoding::GetMaxCharCount(Integer AByteCount) { return AByteCount + 1; }

TIdBytes TIdUTF8Encoding::GetPreamble() { return {0xEF, 0xBB, 0xBF}; }

// ---------------------------------------------------------------------------------------------
// UTF-16
// ---------------------------------------------------------------------------------------------

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
  FIsSingleByte = false;
  // The longest character is a surrogate pair of two 2-byte units.
  FMaxCharSize = 4;
}

Integer TIdUTF16LittleEndianEncoding::GetMaxByteCount(Integer ACharCount) { return ACharCount * 2 + 2; }

Integer TIdUTF16LittleEndianEncoding::GetMaxCharCount(Integer AByteCount) {
  // Rounds an odd byte count up and adds one unit: 5 bytes give 2 + 1 + 1 = 4. It is only a bound,
  // as DoGetString drops the odd byte and returns 2 units at most.
  return AByteCount / 2 + AByteCount % 2 + 1;
}

TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() { return {0xFF, 0xFE}; }

TIdBytes TIdUTF16BigEndianEncoding::GetPreamble() { return {0xFE, 0xFF}; }

Integer TIdUTF16LittleEndianEncoding::DoGetByteCount(const char* AChars, Integer ACharCount) {
  Integer n = 0;
  // Four bytes for a character that needs a surrogate pair and two for any other, matching what
  // DoGetBytes writes.
  ForEachCodePoint(AChars, ACharCount, [&](char32_t cp) { return n += cp > 0xFFFF ? 4 : 2, true; });
  return n;
}

Integer TIdUTF16LittleEndianEncoding::DoGetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes,
                                                 Integer AByteCount) {
  // The byte order is asked for once per call, so the same body serves both UTF-16 classes.
  const bool be = BigEndian();
  Integer o = 0;
  auto put = [&](char32_t unit) {
    // Stores one unit without a check for room; the callers below test for 2 or 4 bytes first.
    // U+20AC becomes AC 20 in little-endian order and 20 AC in big-endian.
    ABytes[o + (be ? 1 : 0)] = static_cast<uint8_t>(unit & 0xFF);
    ABytes[o + (be ? 0 : 1)] = static_cast<uint8_t>(unit >> 8);
    o += 2;
  };
  ForEachCodePoint(AChars, ACharCount, [&](char32_t cp) {
    if (cp > 0xFFFF) {
      // Needs room for both halves before writing the first, so the output never ends in half a
      // pair.
      if (AByteCount - o < 4) return false;
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      if (AByteCount - o < 2) return false;
      put(cp);
    }
    return true;
  });
  return o;
}

std::string TIdUTF16LittleEndianEncoding::DoGetString(const uint8_t* ABytes, Integer AByteCount) {
  const bool be = BigEndian();
  // Integer division leaves out an odd last byte, which is dropped without an error.
  const Integer units = AByteCount / 2;
  auto unit = [&](Integer i) -> char32_t {
    const uint8_t* p = ABytes + 2 * i;
    return be ? (char32_t(p[0]) << 8 | p[1]) : (char32_t(p[1]) << 8 | p[0]);
  };
  std::string s;
  s.reserve(static_cast<size_t>(units));
  for (Integer i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    // A joined pair is above 0xFFFF by now and passes; only a lone half is replaced. If a high
    // half is followed by something else, that next unit is still read on its own.
    if (u >= 0xD800 && u <= 0xDFFF) u = ReplacementChar;
    AppendUTF8(s, u);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// ASCII and 8-bit
// ---------------------------------------------------------------------------------------------

TIdSingleByteEncoding::TIdSingleByteEncoding(char32_t AHighest) : FHighest(AHighest) {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

Integer TIdSingleByteEncoding::DoGetByteCount(const char* AChars, Integer ACharCount) {
  // One byte is written per code point, '?' included, so the count of code points is the exact
  // size.
  return CountCodePoints(AChars, ACharCount);
}

Integer TIdSingleByteEncoding::DoGetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes,
                                          Integer AByteCount) {
  const uint8_t* p = U8(AChars);
  Integer i = 0, o = 0;
  while (i < ACharCount && o < AByteCount) {
    if (p[i] < 0x80) {
      ABytes[o++] = p[i++];
      continue;
    }
    char32_t cp;
    i += DecodeUTF8(p + i, ACharCount - i, cp);
    // Characters above FHighest are written as '?', still one byte each so that the measured size
    // holds. FHighest must not exceed 0xFF, or the cast would drop the upper bits of a character.
    ABytes[o++] = cp <= FHighest ? static_cast<uint8_t>(cp) : '?';
  }
  return o;
}

std::string TIdASCIIEncoding::DoGetString(const uint8_t* ABytes, Integer AByteCount) {
  // Each high byte gives its own U+FFFD, even where several together would form a UTF-8 character:
  // C3 A9 reads as two of them.
  return DecodeSingleByte(ABytes, AByteCount, [](std::string& s, uint8_t) { s.append(ReplacementUTF8, 3); });
}

std::string TId8BitEncoding::DoGetString(const uint8_t* ABytes, Integer AByteCount) {
  // The byte value is taken as the code point itself: E9 becomes U+00E9, stored as C3 A9.
  return DecodeSingleByte(ABytes, AByteCount, [](std::string& s, uint8_t b) { AppendUTF8(s, b); });
}

// ---------------------------------------------------------------------------------------------
// Shared instances and selection
// ---------------------------------------------------------------------------------------------

namespace {

// Made once on first use (the static's initialisation is thread-safe) and never destroyed, so
// threads still running at process exit may keep using it.
template <class T>
const IIdTextEncodingPtr& SharedInstance() {
  static const IIdTextEncodingPtr* instance = new IIdTextEncodingPtr(std::make_shared<T>());
  return *instance;
}

}  // namespace

// Uses the default constructor, which asks for CP_ACP; the page is resolved on first use and kept
// for the rest of the process.
const IIdTextEncodingPtr& SharedOSDefaultEncoding() { return SharedInstance<TIdMBCSEncoding>(); }
const IIdTextEncodingPtr& Shared8BitEncoding() { return SharedInstance<TId8BitEncoding>(); }
const IIdTextEncodingPtr& SharedASCIIEncoding() { return SharedInstance<TIdASCIIEncoding>(); }
const IIdTextEncodingPtr& SharedUTF16BEEncoding() { return SharedInstance<TIdUTF16BigEndianEncoding>(); }
const IIdTextEncodingPtr& SharedUTF16LEEncoding() { return SharedInstance<TIdUTF16LittleEndianEncoding>(); }
const IIdTextEncodingPtr& SharedUTF7Encoding() { return SharedInstance<TIdUTF7Encoding>(); }
const IIdTextEncodingPtr& SharedUTF8Encoding() { return SharedInstance<TIdUTF8Encoding>(); }
// Hands out the ASCII instance itself, not a second one, so comparing the two pointers finds them
// equal.
const IIdTextEncodingPtr& SharedDefaultEncoding() { return SharedASCIIEncoding(); }

const IIdTextEncodingPtr& EncodingOfKind(TIdEncodingKind AKind) {
  switch (AKind) {
    case ekSuiteDefault: return SharedDefaultEncoding();
    case ek8Bit: return Shared8BitEncoding();
    case ekASCII: return SharedASCIIEncoding();
    case ekUTF16BE: return SharedUTF16BEEncoding();
    case ekUTF16LE: return SharedUTF16LEEncoding();
    case ekUTF7: return SharedUTF7Encoding();
    case ekUTF8: return SharedUTF8Encoding();
    // Shares the default branch, so a value outside the enumeration also gets the encoding of the
    // system.
    case ekOSDefault:
    default: return SharedOSDefaultEncoding();
  }
}

// Returns by value, since the default branch makes a new object on each call. That branch throws
// when the page is unknown; the pages listed above it use the shared instances and need no lookup
// of the requested number here.
IIdTextEncodingPtr EncodingForCodePage(uint16_t ACodePage) {
  switch (ACodePage) {
    case 1200: return SharedUTF16LEEncoding();
    case 1201: return SharedUTF16BEEncoding();
    case 20127: return SharedASCIIEncoding();
    case CP_UTF7: return SharedUTF7Encoding();
    case CP_UTF8: return SharedUTF8Encoding();
    default: return std::make_shared<TIdMBCSEncoding>(ACodePage);
  }
}

void AssignEncodingIfNil(IIdTextEncodingPtr& AEncoding, TIdEncodingKind AKind) {
  // An encoding already chosen by the caller is kept; AKind matters only for an empty pointer.
  if (!AEncoding) AEncoding = EncodingOfKind(AKind);
}

// The first non-empty argument wins, and the result may refer to that argument itself. It must not
// be used after the argument is gone, so a caller passing a temporary has to copy the pointer
// within the same expression.
const IIdTextEncodingPtr& EncodingOrFallback(const IIdTextEncodingPtr& AFirst, const IIdTextEncodingPtr& ASecond,
                                             TIdEncodingKind AKind) {
  if (AFirst) return AFirst;
  if (ASecond) return ASecond;
  return EncodingOfKind(AKind);
}

}  // namespace vrn
