/*
 * Runtime helpers for exceptions, text formatting, strings, numbers, random values and files,
 * written as free functions over the C and POSIX libraries. Format walks its pattern once and
 * takes typed arguments in turn, handing floating-point values to local formatters that number
 * conversion shares. String positions count from 1, with 0 for "not found". Integer parsing goes
 * through one parser that yields a sign and a magnitude; the Try functions report failure as
 * false, while the plain ones raise EConvertError. System failures travel through errno, which has
 * to be read before another call changes it.
 */
#include "rtl/sysutils.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------------------------

void Abort() { throw EAbort("Operation aborted"); }

// Only the part of File after the last slash is shown, so the message does not depend on the
// directory the program was built in. A null File becomes an empty name.
void AssertionFailed(std::string_view Message, const char* File, int Line) {
  std::string_view file = File ? File : "";
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  throw EAssertionFailed(Format("%s (%s, line %d)", {Message, file, Line}));
}

// Only descendants of Exception carry their own class name. Others, such as std::bad_alloc, are
// reported under the general name "Exception".
std::string ExceptionClassName(const std::exception& e) {
  if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->ClassName();
  return "Exception";
}

std::string ExceptionText(const std::exception& e) {
  return ExceptionClassName(e) + ": " + e.what();
}

// ---------------------------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void FormatError(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

[[noreturn]] void FormatNoArgument(std::string_view fmt) {
  throw EConvertError("No argument for format '" + std::string(fmt) + "'");
}

// Copies the digits and adds a comma wherever a multiple of three integer digits is still to come.
// For "-1234567.89" the integer part has 7 digits; after the first one 6 remain, so a comma
// follows, giving "-1,234,567.89".
std::string InsertThousands(const std::string& digits) {
  // digits: optional '-', integer part, optional fraction.
  size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
  size_t dot = digits.find('.');
  size_t intEnd = dot == std::string::npos ? digits.size() : dot;
  std::string out = digits.substr(0, start);
  size_t len = intEnd - start;
  for (size_t i = 0; i < len; ++i) {
    out += digits[start + i];
    size_t rest = len - i - 1;
    if (rest > 0 && rest % 3 == 0) out += ',';
  }
  out += digits.substr(intEnd);
  return out;
}

// Delphi's "%e": d.ddd...E+ddd with prec significant digits and at least three exponent digits.
std::string FormatScientific(double v, int prec) {
  // The limits keep the result well within buf: at most 18 significant digits plus sign, point and
  // exponent.
  if (prec < 1) prec = 1;
  if (prec > 18) prec = 18;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", prec - 1, v);
  std::string s = buf;
  size_t e = s.find('E');
  // Infinity and NaN are printed without an exponent, so they are returned as they are.
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  char sign = s[e + 1];
  std::string exp = s.substr(e + 2);
  while (exp.size() < 3) exp = "0" + exp;
  // With prec 3, 12345.678 is printed as "1.23E+04"; the exponent "04" is padded to "004" and the
  // result is "1.23E+004".
  return mant + "E" + sign + exp;
}

// Delphi's "%g": shortest of fixed and scientific with prec significant digits, no trailing zeros.
std::string FormatGeneral(double v, int prec) {
  // A precision out of range becomes 15 here, whereas FormatScientific moves it to the nearest
  // limit.
  if (prec < 1 || prec > 18) prec = 15;
  // Zero has no finite logarithm, so it must leave before the exponent is computed. Negative zero
  // also compares equal and gives "0".
  if (v == 0) return "0";
  int exp10 = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  char buf[64];
  // Values too large for prec digits, or below about 0.00001, take the scientific form. With prec
  // 15, 1e20 has exponent 20 and ends as "1E+20" once the zeros of the mantissa are removed.
  if (exp10 >= prec || exp10 < -5) {
    std::snprintf(buf, sizeof buf, "%.*E", prec - 1, v);
    std::string s = buf;
    size_t e = s.find('E');
    std::string mant = s.substr(0, e);
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    char sign = s[e + 1];
    std::string exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "E" + sign + exp;
  }
  // The digits before the point use up part of the precision. With prec 15, 1234.5 has exponent 3,
  // so 11 decimals are printed and the trailing zeros are then cut, giving "1234.5".
  int decimals = std::max(0, prec - 1 - exp10);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // Zeros are removed only when there is a point; otherwise "100" would shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<TVarRec> args) {
  std::string out;
  out.reserve(fmt.size() + 16);
  const TVarRec* argv = args.begin();
  const size_t argc = args.size();
  // Index of the next argument. Values, '*' widths and '*' precisions all draw from this one
  // counter, in the order in which they appear.
  size_t argIndex = 0;
  size_t i = 0;
  const size_t n = fmt.size();

  // The only place an argument is taken, so running out of arguments or naming an index past the
  // end raises EConvertError instead of reading beyond the list.
  auto nextArg = [&]() -> const TVarRec& {
    if (argIndex >= argc) FormatNoArgument(fmt);
    return argv[argIndex++];
  };
  // Returns false without moving i when neither digits nor '*' are present, which lets the caller
  // apply its default.
  auto readNumber = [&](int& value) -> bool {  // digits or '*'
    if (i < n && fmt[i] == '*') {
      const TVarRec& a = nextArg();
      if (a.Kind != TVarRec::vtInteger && a.Kind != TVarRec::vtInt64) FormatError(fmt);
      value = static_cast<int>(a.I);
      ++i;
      return true;
    }
    if (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
      value = 0;
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        value = value * 10 + (fmt[i] - '0');
        // The cap keeps the next multiplication by ten within an int and bounds the padding that a
        // literal width can ask for.
        if (value > 1000000) FormatError(fmt);
        ++i;
      }
      return true;
    }
    return false;
  };

  while (i < n) {
    char c = fmt[i];
    if (c != '%') {
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = n;
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= n) FormatError(fmt);
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index:]
    {
      // Looks ahead with k, since digits may be an index or a width. Only a following ':' moves i;
      // in "%5d" the 5 is left in place and read again as the width.
      size_t k = i;
      size_t num = 0;
      while (k < n && fmt[k] >= '0' && fmt[k] <= '9' && num < 1000000) num = num * 10 + (fmt[k++] - '0');
      if (k > i && k < n && fmt[k] == ':') {
        // The index counts from 0 and also moves the sequence: after "%1:s" a plain "%s" takes
        // argument 2.
        argIndex = num;
        i = k + 1;
      }
    }
    bool left = false;
    if (i < n && fmt[i] == '-') {
      left = true;
      ++i;
    }
    int width = -1, prec = -1;
    // A '*' takes its argument before the value does, so "%*d" with 5 and 42 gives 42 padded to
    // five characters.
    if (!readNumber(width)) width = -1;
    if (i < n && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, which differs from no point at all (-1, the
      // default of the type).
      if (!readNumber(prec)) prec = 0;
    }
    if (i >= n) FormatError(fmt);
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i])));
    ++i;
    // Fetched after width and precision because these may have consumed arguments of their own.
    const TVarRec& a = nextArg();
    std::string s;
    bool isInt = a.Kind == TVarRec::vtInteger || a.Kind == TVarRec::vtInt64 ||
                 a.Kind == TVarRec::vtUInt64;
    switch (type) {
      case 'd':
      case 'u': {
        if (!isInt) FormatError(fmt);
        bool neg = false;
        uint64_t mag;
        if (a.Kind == TVarRec::vtUInt64) {
          mag = a.U;
        } else if (type == 'u' && a.I < 0) {
          // A negative value shown as unsigned keeps the width of its own type: -1 becomes
          // 4294967295 from a 32-bit argument and 18446744073709551615 from a 64-bit one.
          mag = a.Kind == TVarRec::vtInteger ? static_cast<uint32_t>(a.I) : static_cast<uint64_t>(a.I);
        } else if (a.I < 0) {
          neg = true;
          // Adding 1 before negating avoids overflow for the lowest int64, whose positive
          // counterpart does not fit. For -5 this is -(-4) = 4, then plus 1 = 5.
          mag = static_cast<uint64_t>(-(a.I + 1)) + 1;
        } else {
          mag = static_cast<uint64_t>(a.I);
        }
        s = std::to_string(mag);
        // Zeros go in before the sign, so the precision counts digits only: "%.5d" of -42 gives
        // "-00042".
        if (prec > 0 && static_cast<int>(s.size()) < prec) s.insert(0, prec - s.size(), '0');
        if (neg) s.insert(0, 1, '-');
        break;
      }
      case 'x': {
        if (!isInt) FormatError(fmt);
        // A negative 32-bit argument is cut to 32 bits first, so -1 prints as FFFFFFFF and not as
        // sixteen F digits.
        uint64_t v = a.Kind == TVarRec::vtInteger ? static_cast<uint32_t>(a.I) : a.U;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
        s = buf;
        if (prec > 0 && static_cast<int>(s.size()) < prec) s.insert(0, prec - s.size(), '0');
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm': {
        double v;
        if (a.Kind == TVarRec::vtExtended) v = a.F;
        else FormatError(fmt);
        if (type == 'e') {
          s = FormatScientific(v, prec < 0 ? 15 : prec);
        } else if (type == 'g') {
          s = FormatGeneral(v, prec < 0 ? 15 : prec);
        } else {
          char buf[400];
          int p = prec < 0 ? 2 : std::min(prec, 18);
          // Below this bound a value has at most 300 integer digits. With sign, point and 18
          // decimals it still fits in the 400 bytes of buf.
          if (std::fabs(v) >= 1e300) FormatError(fmt);
          std::snprintf(buf, sizeof buf, "%.*f", p, v);
          s = buf;
          if (type == 'n' || type == 'm') s = InsertThousands(s);
          // The dollar sign goes between the minus and the digits: "-1,234.50" becomes
          // "-$1,234.50".
          if (type == 'm') s = (s[0] == '-') ? "-$" + s.substr(1) : "$" + s;
        }
        break;
      }
      case 'p': {
        if (a.Kind != TVarRec::vtPointer) FormatError(fmt);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.P)));
        s = buf;
        break;
      }
      case 's': {
        if (a.Kind == TVarRec::vtString) s = std::string(a.S);
        else if (a.Kind == TVarRec::vtChar) s = std::string(1, static_cast<char>(a.I));
        else FormatError(fmt);
        // For strings the precision is a maximum length in bytes: "%.3s" of "hello" gives "hel".
        if (prec >= 0 && static_cast<int>(s.size()) > prec) s.resize(prec);
        break;
      }
      default:
        FormatError(fmt);
    }
    // Width is a minimum: shorter text is filled with blanks, longer text is kept whole.
    if (width > 0 && static_cast<int>(s.size()) < width) {
      if (left) s.append(width - s.size(), ' ');
      else s.insert(0, width - s.size(), ' ');
    }
    out += s;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------

std::string Copy(std::string_view s, int64_t index, int64_t count) {
  int64_t len = static_cast<int64_t>(s.size());
  // A start before the text moves to the first character without reducing count: Copy("hello", 0,
  // 2) gives "he".
  if (index < 1) index = 1;
  if (count <= 0 || index > len) return {};
  // Count is compared with what is left instead of adding it to index, so a huge count meaning
  // "the rest" cannot overflow. Copy("hello", 2, 3) has 4 characters available and returns "ell".
  int64_t avail = len - index + 1;
  if (count > avail) count = avail;
  return std::string(s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count)));
}

// The result counts from the start of s, whatever the offset: Pos("a", "banana", 3) gives 4. An
// empty sub is not found.
int64_t Pos(std::string_view sub, std::string_view s, int64_t offset) {
  if (sub.empty() || offset < 1 || offset > static_cast<int64_t>(s.size())) return 0;
  size_t p = s.find(sub, static_cast<size_t>(offset - 1));
  return p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + 1;
}

int64_t PosEx(std::string_view sub, std::string_view s, int64_t offset) { return Pos(sub, s, offset); }

// A start outside the text changes nothing, whereas Insert moves such an index to the nearest end.
void Delete(std::string& s, int64_t index, int64_t count) {
  int64_t len = static_cast<int64_t>(s.size());
  if (index < 1 || index > len || count <= 0) return;
  if (count > len - index + 1) count = len - index + 1;
  s.erase(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

void Insert(std::string_view sub, std::string& s, int64_t index) {
  // After both adjustments index lies between 1 and the length plus 1, the last of which appends.
  // The insert call below would throw for a position past the end.
  if (index < 1) index = 1;
  if (index > static_cast<int64_t>(s.size()) + 1) index = static_cast<int64_t>(s.size()) + 1;
  s.insert(static_cast<size_t>(index - 1), sub);
}

// Blanks are all bytes up to 0x20, so tabs, line breaks and other control characters go too. The
// unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
// and be trimmed.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(0, e));
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// stay intact and the text keeps its length.
char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
static char LoCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpCase(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LoCase(c);
  return r;
}

// Folding to upper case also fixes where the signs between the two alphabets sort: '_' (95) comes
// after 'B' (66), so "a_" is greater than "ab". Folding to lower case would reverse that and upset
// lists ordered by this function.
int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(UpCase(a[i]));
    unsigned char y = static_cast<unsigned char>(UpCase(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText(std::string_view a, std::string_view b) {
  // Folding does not change the length, so texts of different sizes can be rejected without
  // looking at their characters.
  return a.size() == b.size() && CompareText(a, b) == 0;
}

int CompareStr(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  // The library promises only the sign of its result; this narrows it to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool StartsText(std::string_view sub, std::string_view s) {
  return s.size() >= sub.size() && SameText(s.substr(0, sub.size()), sub);
}
bool EndsText(std::string_view sub, std::string_view s) {
  return s.size() >= sub.size() && SameText(s.substr(s.size() - sub.size()), sub);
}
bool StartsStr(std::string_view sub, std::string_view s) { return s.starts_with(sub); }
bool EndsStr(std::string_view sub, std::string_view s) { return s.ends_with(sub); }
// The text comes first here, while StartsText and EndsText take the part first. An empty sub
// counts as contained, unlike in Pos.
bool ContainsText(std::string_view s, std::string_view sub) {
  return UpperCase(s).find(UpperCase(sub)) != std::string::npos;
}

std::string StringReplace(std::string_view s, std::string_view oldPattern,
                          std::string_view newPattern, TReplaceFlags flags) {
  // An empty pattern would match at the same position again and again, and the loop below would
  // not end when replacing all.
  if (oldPattern.empty()) return std::string(s);
  bool all = flags.Contains(rfReplaceAll);
  // The search runs on a folded copy while the output is cut from s. This works because folding
  // keeps the length, so positions are the same in both.
  std::string hay = flags.Contains(rfIgnoreCase) ? UpperCase(s) : std::string(s);
  std::string pat = flags.Contains(rfIgnoreCase) ? UpperCase(oldPattern) : std::string(oldPattern);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t f = hay.find(pat, pos);
    if (f == std::string::npos) break;
    out.append(s.substr(pos, f - pos));
    out.append(newPattern);
    // Continues behind the match in the source, so inserted text is not searched again: replacing
    // all "aa" by "a" in "aaa" gives "aa".
    pos = f + pat.size();
    if (!all) break;
  }
  out.append(s.substr(pos));
  return out;
}

std::string StringOfChar(char c, int64_t count) {
  return count > 0 ? std::string(static_cast<size_t>(count), c) : std::string();
}

// A quote inside the text is doubled so that AnsiDequotedStr can tell it from the closing one:
// it's becomes 'it''s'.
std::string AnsiQuotedStr(std::string_view s, char quote) {
  std::string r(1, quote);
  for (char c : s) {
    r += c;
    if (c == quote) r += c;
  }
  r += quote;
  return r;
}

std::string QuotedStr(std::string_view s) { return AnsiQuotedStr(s, '\''); }

std::string AnsiDequotedStr(std::string_view s, char quote) {
  if (s.empty() || s[0] != quote) return std::string(s);
  std::string r;
  size_t i = 1;
  while (i < s.size()) {
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        r += quote;
        i += 2;
        continue;
      }
      // Anything after the closing quote is dropped: 'ab'cd gives ab.
      return r;  // closing quote
    }
    r += s[i++];
  }
  return std::string(s);  // no closing quote: unchanged
}

int64_t LastDelimiter(std::string_view delimiters, std::string_view s) {
  size_t p = s.find_last_of(delimiters);
  return p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + 1;
}

bool IsDelimiter(std::string_view delimiters, std::string_view s, int64_t index) {
  if (index < 1 || index > static_cast<int64_t>(s.size())) return false;
  return delimiters.find(s[static_cast<size_t>(index - 1)]) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

std::string IntToStr(int64_t v) {
  // A small value, the common case (counters, sizes, ports), written backwards into a short
  // string without the general conversion's digit count and sign handling.
  if (v >= 0 && v < 1000000000) {
    // The bound above means at most nine digits, so ten bytes are enough. The digits end at the
    // end of the buffer, and p marks the first of them.
    char buf[10];
    char* end = buf + sizeof buf;
    const char* p = DecimalDigitsBefore(end, static_cast<uint32_t>(v));
    return std::string(p, static_cast<size_t>(end - p));
  }
  return std::to_string(v);
}
std::string UIntToStr(uint64_t v) { return std::to_string(v); }

std::string IntToHex(uint64_t v, int digits) {
  char buf[32];
  // The digit count is a minimum, held to 0..16: IntToHex(255, 4) gives "00FF", and a longer value
  // is not cut.
  std::snprintf(buf, sizeof buf, "%0*llX", std::clamp(digits, 0, 16), static_cast<unsigned long long>(v));
  return buf;
}

namespace {

// Val-like parser: leading blanks, sign, decimal or "$"/"0x"/"x" hexadecimal; hexadecimal may
// fill all bits (so "$FFFFFFFF" is -1 for a 32-bit result, as the platform does).
bool ParseInteger(std::string_view s, int bits, bool allowNegative, uint64_t& out, bool& negative) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  // Unsigned parsing refuses any minus sign, even in "-0".
  if (negative && !allowNegative) return false;
  bool hex = false;
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  }
  // Rejects empty text and text with only blanks, a sign or a prefix, such as "-" or "$".
  if (i >= s.size()) return false;
  uint64_t v = 0;
  // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t maxMag = bits == 64 ? UINT64_MAX : ((uint64_t(1) << bits) - 1);
  const unsigned base = hex ? 16 : 10;
  // Up to 18 decimal digits cannot overflow: no check per digit (the range is checked below).
  if (!hex && s.size() - i <= 18) {
    for (; i < s.size(); ++i) {
      // The subtraction is unsigned, so characters below '0' wrap to large numbers and one
      // comparison rejects both sides.
      const unsigned d = static_cast<unsigned char>(s[i]) - unsigned('0');
      if (d > 9) return false;
      v = v * 10 + d;
    }
  }
  // After the short decimal path i is already at the end and this loop does nothing. It serves
  // hexadecimal and longer decimal text; trailing blanks fail in either loop.
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // No division per digit: the step is checked for overflow instead.
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v) || v > maxMag) return false;
  }
  if (!hex) {
    // Decimal values must fit the signed range (or the unsigned one for unsigned results).
    uint64_t limit = allowNegative ? (negative ? (uint64_t(1) << (bits - 1)) : (uint64_t(1) << (bits - 1)) - 1)
                                   : maxMag;
    // The negative side reaches one further: for 32 bits "-2147483648" passes, while "2147483648"
    // does not. Hexadecimal skips this check so that it can fill the sign bit.
    if (v > limit) return false;
  }
  out = v;
  return true;
}

[[noreturn]] void NotInteger(std::string_view s) {
  throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

}  // namespace

bool TryStrToIntParsed(std::string_view s, int32_t& value) {
  uint64_t v;
  bool neg;
  if (!ParseInteger(s, 32, true, v, neg)) return false;
  uint32_t u = static_cast<uint32_t>(v);
  // The sign is applied in unsigned arithmetic, where wrapping is defined. "-2147483648" has
  // magnitude 2147483648, and 0 minus that is the same bit pattern, the lowest int32.
  value = static_cast<int32_t>(neg ? (0u - u) : u);
  return true;
}

bool TryStrToInt64(std::string_view s, int64_t& value) {
  uint64_t v;
  bool neg;
  if (!ParseInteger(s, 64, true, v, neg)) return false;
  // The same wrapping negation as for 32 bits, so the lowest int64 can be parsed as well.
  value = static_cast<int64_t>(neg ? (0ull - v) : v);
  return true;
}

bool TryStrToUInt64(std::string_view s, uint64_t& value) {
  bool neg;
  return ParseInteger(s, 64, false, value, neg);
}

int32_t StrToInt(std::string_view s) {
  int32_t v;
  if (!TryStrToInt(s, v)) NotInteger(s);
  return v;
}

int64_t StrToInt64(std::string_view s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) NotInteger(s);
  return v;
}

uint64_t StrToUInt64(std::string_view s) {
  uint64_t v;
  if (!TryStrToUInt64(s, v)) NotInteger(s);
  return v;
}

// The default stands in for any text that does not parse, including a number out of range, so the
// caller cannot tell these cases apart.
int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v;
  return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
  int64_t v;
  return TryStrToInt64(s, v) ? v : def;
}

// Fifteen significant digits hide binary rounding (0.1 + 0.2 shows as "0.3"), but two nearby
// doubles can give the same text.
std::string FloatToStr(double v) { return FormatGeneral(v, 15); }

bool TryStrToFloat(std::string_view s, double& value) {
  // Also gives strtod the terminating null that a string_view does not promise.
  std::string t = Trim(s);
  if (t.empty()) return false;
  char* end = nullptr;
  // strtod does not clear errno on success, so an old ERANGE would make a good number fail.
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The whole text must have been used, so "1.5x" is refused, as are values that strtod reports as
  // out of range.
  if (end != t.c_str() + t.size() || errno == ERANGE) return false;
  value = v;
  return true;
}

double StrToFloat(std::string_view s) {
  double v;
  if (!TryStrToFloat(s, v)) throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
  return v;
}

std::string BoolToStr(bool b, bool useBoolStrs) {
  if (useBoolStrs) return b ? "True" : "False";
  return b ? "-1" : "0";
}

// The two words are tried first, in any case; after them any integer counts, with nonzero meaning
// true. "2" and "-1" give true, "yes" fails and leaves value unchanged.
bool TryStrToBool(std::string_view s, bool& value) {
  if (SameText(s, "True")) { value = true; return true; }
  if (SameText(s, "False")) { value = false; return true; }
  int64_t n;
  if (TryStrToInt64(s, n)) { value = n != 0; return true; }
  return false;
}

bool StrToBool(std::string_view s) {
  bool b;
  if (!TryStrToBool(s, b)) throw EConvertError("'" + std::string(s) + "' is not a valid boolean value");
  return b;
}

// ---------------------------------------------------------------------------------------------
// GUIDs and random
// ---------------------------------------------------------------------------------------------

void GetRandomBytes(void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the whole buffer is filled.
    ssize_t got = getrandom(p, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    p += got;
    count -= static_cast<size_t>(got);
  }
}

uint32_t GetRandomUInt32() {
  uint32_t v;
  GetRandomBytes(&v, sizeof v);
  return v;
}

TGUID CreateGUID() {
  TGUID g;
  uint8_t raw[16];
  GetRandomBytes(raw, sizeof raw);
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The fields are put together with the high byte first, so GUIDToString shows the raw bytes in
  // their order whatever the byte order of the machine.
  g.D1 = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
  g.D2 = static_cast<uint16_t>((raw[4] << 8) | raw[5]);
  g.D3 = static_cast<uint16_t>((raw[6] << 8) | raw[7]);
  std::memcpy(g.D4, raw + 8, 8);
  return g;
}

std::string GUIDToString(const TGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2,
                g.D3, g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

int32_t Random(int32_t range) {
  // Also protects the distribution below, which requires that its upper bound range - 1 is not
  // less than 0.
  if (range <= 0) return 0;
  static std::mutex lock;
  // Seeded once, on the first call that gets here, and shared by all threads. The lock is needed
  // because each draw changes the generator's state.
  static std::mt19937 gen(GetRandomUInt32());
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int32_t>(std::uniform_int_distribution<int32_t>(0, range - 1)(gen));
}

// ---------------------------------------------------------------------------------------------
// Operating system
// ---------------------------------------------------------------------------------------------

uint32_t GetLastError() { return static_cast<uint32_t>(errno); }
// errno belongs to the calling thread, so a code set here is not seen by other threads.
void SetLastError(uint32_t code) { errno = static_cast<int>(code); }

std::string SysErrorMessage(uint32_t code) {
  char buf[256];
  // This form of strerror_r returns the address of the text, which may be a fixed string instead
  // of buf. Reading buf directly could therefore give garbage.
  const char* msg = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return msg ? msg : "";
}

void RaiseLastOSError(uint32_t code) {
  if (code != 0)
    throw EOSError(Format("System Error.  Code: %d.\n%s", {static_cast<int64_t>(code), SysErrorMessage(code)}), code);
  throw EOSError("A call to an OS function failed", 0);
}

// Reads errno at once, so call it directly after the failed operation; a call in between may
// replace the code.
void RaiseLastOSError() { RaiseLastOSError(GetLastError()); }

void Sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint64_t GetTickCount64() {
  timespec ts;
  // The monotonic clock does not jump when the system time is set. Its values suit measuring
  // intervals and do not give the time of day.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool FileExists(const std::string& name) {
  struct stat st;
  // Anything that is not a directory counts, devices and sockets included. stat follows symbolic
  // links, so a link without a target does not exist here.
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code is ignored and the final state decides, so a directory that already existed or
  // that another process made meanwhile counts as success.
  return DirectoryExists(dir);
}

bool DeleteFile(const std::string& name) { return ::unlink(name.c_str()) == 0; }

// An existing target file is replaced in one step. Both names must be on the same file system,
// otherwise the call fails.
bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// A result of -1 means the file could not be examined, which keeps it apart from an empty file
// with size 0.
int64_t FileSizeOf(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string GetCurrentDir() {
  std::error_code ec;
  // On failure the path is empty, and so is the result; no exception is raised for it.
  return std::filesystem::current_path(ec).string();
}

// Keeps the final slash, so path and ExtractFileName joined give the name back. ExtractFileDir
// drops it, except for the root.
std::string ExtractFilePath(std::string_view name) {
  size_t p = name.find_last_of('/');
  return p == std::string_view::npos ? std::string() : std::string(name.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view name) {
  size_t p = name.find_last_of('/');
  if (p == std::string_view::npos) return {};
  // Without this case "/etc" would give an empty directory instead of the root.
  if (p == 0) return "/";
  return std::string(name.substr(0, p));
}

std::string ExtractFileName(std::string_view name) {
  size_t p = name.find_last_of('/');
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

std::string ExtractFileExt(std::string_view name) {
  // Searching for the slash as well stops at the last path part, so the dot in "/a.b/c" is not
  // taken for an extension. A name such as ".profile" is all extension.
  size_t p = name.find_last_of("./");
  if (p == std::string_view::npos || name[p] != '.') return {};
  return std::string(name.substr(p));
}

std::string ChangeFileExt(std::string_view name, std::string_view ext) {
  size_t p = name.find_last_of("./");
  std::string base(name);
  if (p != std::string_view::npos && name[p] == '.') base = std::string(name.substr(0, p));
  // The new extension is appended as given, so it needs its own dot: "a.txt" with ".log" gives
  // "a.log". An empty one removes the old extension.
  return base + std::string(ext);
}

std::string IncludeTrailingPathDelimiter(std::string_view s) {
  std::string r(s);
  // Empty input becomes "/", the root, and not the current directory.
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view s) {
  // Removes all trailing slashes but stops at one character, so the root "/" survives.
  std::string r(s);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string GetTempDir() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty is treated like a missing one. The result ends in a slash, so a
  // file name can be appended directly.
  return IncludeTrailingPathDelimiter(t && *t ? t : "/tmp");
}

}  // namespace vrn
