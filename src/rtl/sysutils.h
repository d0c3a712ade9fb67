// Exceptions, Delphi-style string routines (1-based, clamping), number conversions, Format,
// GUIDs, secure random bytes, OS errors and small file helpers.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "rtl/types.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------------------------

// Root of every exception the system raises; what() is the message. Throw by value, catch by
// reference; ClassName() gives the name shown to users ("ClassName: message").
class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string msg) : FMessage(std::move(msg)) {}
  virtual std::string ClassName() const { return "Exception"; }
  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string msg) { FMessage = std::move(msg); }
  const char* what() const noexcept override { return FMessage.c_str(); }
  // Rethrows a copy with its dynamic type kept.
  [[noreturn]] virtual void Raise() const { throw *this; }
  // The exception that was being handled when this one was raised, if any.
  std::exception_ptr InnerException;

 private:
  std::string FMessage;
};

// Declares an exception class that carries only a message.
#define VRN_EXCEPTION(Name, Base)                                          \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    std::string ClassName() const override { return #Name; }               \
    [[noreturn]] void Raise() const override { throw *this; }              \
    [[noreturn]] static void Toss(const std::string& msg) { throw Name(msg); } \
  };

VRN_EXCEPTION(EAbort, Exception)
VRN_EXCEPTION(EConvertError, Exception)
VRN_EXCEPTION(EListError, Exception)
VRN_EXCEPTION(EStringListError, Exception)
VRN_EXCEPTION(EStreamError, Exception)
VRN_EXCEPTION(EReadError, EStreamError)
VRN_EXCEPTION(EWriteError, EStreamError)
VRN_EXCEPTION(EFOpenError, EStreamError)
VRN_EXCEPTION(EFCreateError, EStreamError)
VRN_EXCEPTION(EInvalidOperation, Exception)
VRN_EXCEPTION(EArgumentException, Exception)
VRN_EXCEPTION(EArgumentOutOfRangeException, EArgumentException)
VRN_EXCEPTION(ENotSupportedException, Exception)
VRN_EXCEPTION(EThread, Exception)
VRN_EXCEPTION(EComponentError, Exception)
VRN_EXCEPTION(EInvalidPointer, Exception)
VRN_EXCEPTION(EAssertionFailed, Exception)
VRN_EXCEPTION(EMathError, Exception)
// Floating-point division by zero, which C++ turns into infinity silently.
VRN_EXCEPTION(EZeroDivide, EMathError)
constexpr const char* SZeroDivide = "Floating point division by zero";

// An operating-system call failed; ErrorCode is the error number.
class EOSError : public Exception {
 public:
  using Exception::Exception;
  EOSError(std::string msg, uint32_t code) : Exception(std::move(msg)), ErrorCode(code) {}
  std::string ClassName() const override { return "EOSError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  uint32_t ErrorCode = 0;
};

// Console input or output failed; ErrorCode is the error number.
class EInOutError : public Exception {
 public:
  using Exception::Exception;
  EInOutError(std::string msg, uint32_t code) : Exception(std::move(msg)), ErrorCode(code) {}
  std::string ClassName() const override { return "EInOutError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  uint32_t ErrorCode = 0;
};
constexpr const char* SOutputError = "Cannot write to the standard output: %s";

// Raises EAbort "Operation aborted": the silent way out of an operation.
[[noreturn]] void Abort();

// A caller broke a routine's precondition (a programming error, never bad input): raises
// EAssertionFailed "<Message> (<file>, line <n>)" when Condition is false. Always checked.
// (The builtins stand in for std::source_location, which clang 14 cannot build with libstdc++ 12.)
[[noreturn]] void AssertionFailed(std::string_view Message, const char* File, int Line);
inline void Assert(bool Condition, std::string_view Message = "Assertion failed",
                   const char* File = __builtin_FILE(), int Line = __builtin_LINE()) {
  if (!Condition) [[unlikely]] AssertionFailed(Message, File, Line);
}

// "ClassName: message" for any exception, the form the console shows.
std::string ExceptionText(const std::exception& e);
std::string ExceptionClassName(const std::exception& e);

// ---------------------------------------------------------------------------------------------
// Format with Delphi semantics: "%[index:][-][width][.prec]type", types d u x e f g n m p s.
// Arguments are given as an initializer list: Format("%s=%d", {name, value}).
// ---------------------------------------------------------------------------------------------

struct TVarRec {
  enum TKind : uint8_t { vtInteger, vtInt64, vtUInt64, vtExtended, vtString, vtPointer, vtChar };
  TKind Kind;
  union {
    int64_t I;
    uint64_t U;
    double F;
    const void* P;
  };
  std::string_view S;

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  TVarRec(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      Kind = vtUInt64;
      U = v;
    } else if constexpr (sizeof(T) <= 4 && !(std::is_unsigned_v<T> && sizeof(T) == 4)) {
      Kind = vtInteger;
      I = static_cast<int64_t>(v);
    } else {
      Kind = vtInt64;
      I = static_cast<int64_t>(v);
    }
  }
  template <class T>
    requires std::is_enum_v<T>
  TVarRec(T v) : TVarRec(static_cast<std::underlying_type_t<T>>(v)) {}
  TVarRec(bool) = delete;
  TVarRec(char c) : Kind(vtChar), I(static_cast<unsigned char>(c)) {}
  TVarRec(double v) : Kind(vtExtended), F(v) {}
  TVarRec(float v) : Kind(vtExtended), F(v) {}
  TVarRec(const std::string& s) : Kind(vtString), I(0), S(s) {}
  TVarRec(std::string_view s) : Kind(vtString), I(0), S(s) {}
  TVarRec(const char* s) : Kind(vtString), I(0), S(s ? s : "") {}
  TVarRec(const void* p) : Kind(vtPointer), P(p) {}
  TVarRec(std::nullptr_t) : Kind(vtPointer), P(nullptr) {}
};

// Raises EConvertError "Format '%s' invalid or incompatible with argument" on a mismatch.
std::string Format(std::string_view fmt, std::initializer_list<TVarRec> args = {});

// ---------------------------------------------------------------------------------------------
// String routines. Positions are 1-based as in the platform's string routines; every routine clamps
// out-of-range positions and counts instead of raising.
// ---------------------------------------------------------------------------------------------

std::string Copy(std::string_view s, int64_t index, int64_t count = INT64_MAX);
// Position of sub in s from offset (1-based), 0 when absent or sub is empty.
int64_t Pos(std::string_view sub, std::string_view s, int64_t offset = 1);
int64_t PosEx(std::string_view sub, std::string_view s, int64_t offset = 1);
void Delete(std::string& s, int64_t index, int64_t count);
void Insert(std::string_view sub, std::string& s, int64_t index);
// Remove every byte <= 0x20 at the ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// ASCII-only case mapping and comparison.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
char UpCase(char c);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
int CompareStr(std::string_view a, std::string_view b);
bool StartsText(std::string_view sub, std::string_view s);
bool EndsText(std::string_view sub, std::string_view s);
bool StartsStr(std::string_view sub, std::string_view s);
bool EndsStr(std::string_view sub, std::string_view s);
bool ContainsText(std::string_view s, std::string_view sub);
enum TReplaceFlag : uint8_t { rfReplaceAll, rfIgnoreCase };
using TReplaceFlags = TSet<TReplaceFlag>;
std::string StringReplace(std::string_view s, std::string_view oldPattern,
                          std::string_view newPattern, TReplaceFlags flags);
std::string StringOfChar(char c, int64_t count);
std::string QuotedStr(std::string_view s);
std::string AnsiQuotedStr(std::string_view s, char quote);
// Removes the quotes of a quoted string and undoubles inner quotes; a string that does not
// start with quote is returned unchanged.
std::string AnsiDequotedStr(std::string_view s, char quote);
// Last 1-based position in s of any byte of delimiters, 0 when none.
int64_t LastDelimiter(std::string_view delimiters, std::string_view s);
bool IsDelimiter(std::string_view delimiters, std::string_view s, int64_t index);

// ---------------------------------------------------------------------------------------------
// Number conversions. StrToInt accepts an optional sign and "$", "0x" or "x" hexadecimal, and
// raises EConvertError "'%s' is not a valid integer value".
// ---------------------------------------------------------------------------------------------

std::string IntToStr(int64_t v);
// The decimal digits of aValue written backwards so that they end at aEnd (ten at most); where
// they begin. For hot paths that keep their own room for the text.
inline char* DecimalDigitsBefore(char* aEnd, uint32_t aValue) {
  // Two digits per division.
  static constexpr char cPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (aValue >= 100) {
    const uint32_t pair = aValue % 100;
    aValue /= 100;
    aEnd -= 2;
    aEnd[0] = cPairs[2 * pair];
    aEnd[1] = cPairs[2 * pair + 1];
  }
  if (aValue >= 10) {
    aEnd -= 2;
    aEnd[0] = cPairs[2 * aValue];
    aEnd[1] = cPairs[2 * aValue + 1];
  } else {
    *--aEnd = static_cast<char>('0' + aValue);
  }
  return aEnd;
}
// How many decimal digits aValue has (1 to 10).
inline size_t DecimalDigitCount(uint32_t aValue) {
  if (aValue < 100000) {
    if (aValue < 100) return aValue < 10 ? 1 : 2;
    if (aValue < 10000) return aValue < 1000 ? 3 : 4;
    return 5;
  }
  if (aValue < 10000000) return aValue < 1000000 ? 6 : 7;
  if (aValue < 1000000000) return aValue < 100000000 ? 8 : 9;
  return 10;
}
std::string UIntToStr(uint64_t v);
std::string IntToHex(uint64_t v, int digits);
int32_t StrToInt(std::string_view s);
int64_t StrToInt64(std::string_view s);
uint64_t StrToUInt64(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
// TryStrToInt past its plain-digit case: signs, blanks, hexadecimal, range.
bool TryStrToIntParsed(std::string_view s, int32_t& value);
// Plain decimal digits, one to nine (below 2^31 whatever they are), are read here, inline and
// two at a time, for the callers that parse a counter per message; anything else takes the
// general parser.
inline bool TryStrToInt(std::string_view s, int32_t& value) {
  const size_t size = s.size();
  if (size - 1 < 9) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* const end = p + size;
    uint32_t v = 0;
    bool plain = true;
    if (size & 1) {
      v = static_cast<uint32_t>(*p++) - '0';
      plain = v <= 9;
    }
    for (; plain && p != end; p += 2) {
      const uint32_t high = static_cast<uint32_t>(p[0]) - '0';
      const uint32_t low = static_cast<uint32_t>(p[1]) - '0';
      plain = (high <= 9) & (low <= 9);
      v = v * 100 + high * 10 + low;
    }
    if (plain) {
      value = static_cast<int32_t>(v);
      return true;
    }
  }
  return TryStrToIntParsed(s, value);
}
bool TryStrToInt64(std::string_view s, int64_t& value);
bool TryStrToUInt64(std::string_view s, uint64_t& value);
std::string FloatToStr(double v);
double StrToFloat(std::string_view s);
bool TryStrToFloat(std::string_view s, double& value);
std::string BoolToStr(bool b, bool useBoolStrs = false);
bool StrToBool(std::string_view s);
bool TryStrToBool(std::string_view s, bool& value);

// ---------------------------------------------------------------------------------------------
// GUIDs and random values. Everything a peer must not guess comes from the kernel's CSPRNG.
// ---------------------------------------------------------------------------------------------

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  bool operator==(const TGUID&) const = default;
};
// Fills buf with bytes from getrandom; never fails silently.
void GetRandomBytes(void* buf, size_t count);
uint32_t GetRandomUInt32();
TGUID CreateGUID();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal.
std::string GUIDToString(const TGUID& g);
// Non-cryptographic random in [0, range) for load spreading; thread-safe.
int32_t Random(int32_t range);

// ---------------------------------------------------------------------------------------------
// Operating system: errors, time, files.
// ---------------------------------------------------------------------------------------------

uint32_t GetLastError();
void SetLastError(uint32_t code);
std::string SysErrorMessage(uint32_t code);
// Raises EOSError "System Error.  Code: %d.\n%s" for the thread's last error (errno).
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(uint32_t code);

void Sleep(uint32_t milliseconds);
// Monotonic milliseconds: the source of every time limit.
uint64_t GetTickCount64();

bool FileExists(const std::string& name);
bool DirectoryExists(const std::string& name);
bool ForceDirectories(const std::string& dir);
bool DeleteFile(const std::string& name);
bool RenameFile(const std::string& from, const std::string& to);
int64_t FileSizeOf(const std::string& name);  // -1 when absent
std::string GetCurrentDir();
std::string ExtractFilePath(std::string_view name);  // with trailing '/'
std::string ExtractFileDir(std::string_view name);   // without trailing '/'
std::string ExtractFileName(std::string_view name);
std::string ExtractFileExt(std::string_view name);  // with the dot
std::string ChangeFileExt(std::string_view name, std::string_view ext);
std::string IncludeTrailingPathDelimiter(std::string_view s);
std::string ExcludeTrailingPathDelimiter(std::string_view s);
std::string GetTempDir();
constexpr char PathDelim = '/';

}  // namespace vrn
