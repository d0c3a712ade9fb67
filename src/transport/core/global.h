// The transport's shared small helpers: text tests and token cutting, numbers, fixed-English
// formatting and the HTTP and cookie date texts, the millisecond tick source, thread and
// system queries, and a few stream classes with the stream line reader.
//
// Names, keywords and header values are compared ignoring ASCII case only. Positions in text
// are 1-based and count bytes of the UTF-8 text. IsMainThread is the rtl's.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/datetime.h"
#include "rtl/streams.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"
#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

constexpr const char* RSInvalidACharPos = "Invalid ACharPos";
constexpr const char* RSEndOfStream = "End of stream: Class %s at %d";
constexpr const char* RSFailedTimeZoneInfo = "Failed attempting to retrieve time zone information.";

// ---------------------------------------------------------------------------------------------
// Text tests and searches
// ---------------------------------------------------------------------------------------------

bool EqualsNoCase(std::string_view AText1, std::string_view AText2);
bool HasPrefixNoCase(std::string_view AText, std::string_view APrefix);
bool HasSuffixNoCase(std::string_view AText, std::string_view ASuffix);
std::string LowerCaseText(std::string_view AText);
// Index of the first element equal to AText, -1 when none.
Integer FindInStrArray(std::string_view AText, const std::vector<std::string>& AValues, bool ACaseSensitive = true);
Integer FindInSmallIntArray(int16_t AValue, const std::vector<int16_t>& AValues);
// Position of ASubStr at or after AStartPos (0 counts as 1; a negative one is an assertion
// failure); 0 when absent or when either text is empty.
Integer PosFrom(std::string_view ASubStr, std::string_view AStr, Integer AStartPos = 1);
// Whether the character at ACharPos is one of ASet / is AChar; false past the end; EIdException
// "Invalid ACharPos" for a position below 1.
bool CharAtInSet(std::string_view AText, Integer ACharPos, std::string_view ASet);
bool CharAtEquals(std::string_view AText, Integer ACharPos, char AChar);
bool IsDigitChar(char AChar);
bool IsHexDigitChar(char AChar);
// The range (TextRangeLength) is not empty and holds only digits.
bool AreAllDigits(const std::string& AText, Integer ALength = -1, Integer AIndex = 1);
// The whole text converts to a 64-bit integer ("$" and "0x" hexadecimal included).
bool IsIntegerText(std::string_view AText);
// Index of the name=value line named AName, compared with or without case; -1 when none.
Integer IndexOfNameCase(const TStrings* AList, const std::string& AName, bool ACaseSensitive);
std::string ValueAtIndex(const TStrings* AStrings, Integer AIndex);
Integer AddNameValue(TStrings* AStrings, const std::string& AName, const std::string& AValue);
Integer AddNameValueObject(TStrings* AStrings, const std::string& AName, const std::string& AValue,
                           TObject* AObject);

// ---------------------------------------------------------------------------------------------
// Token cutting, splitting and replacing
// ---------------------------------------------------------------------------------------------

// The text before the first ADelim in AInput (all of it when there is none). With ADelete,
// AInput keeps only what follows the delimiter ("" when there was none).
std::string CutToken(std::string& AInput, std::string_view ADelim = " ", bool ADelete = true,
                     bool ACaseSensitive = true);
// Clears AList and fills it with the non-empty parts of AText between the delimiters (with
// ATrim, the trimmed text and trimmed parts); with AWithPositions each line's object is the
// part's 1-based position in AText.
void SplitTextToList(const std::string& AText, TStrings* AList, bool ATrim = false, std::string_view ADelim = ",",
                     bool AWithPositions = false);
std::string ReplaceEvery(std::string_view AText, std::string_view AOldPattern, std::string_view ANewPattern);
std::string ReplaceFirst(std::string_view AText, std::string_view AOldPattern, std::string_view ANewPattern);
// ReplaceEvery for each pair AOld[i], ANew[i] in order; the lists must be equally long.
std::string ReplaceEachPair(std::string_view AText, const std::vector<std::string>& AOld,
                            const std::vector<std::string>& ANew);
void DeleteFromString(std::string& AText, Integer AIndex, Integer ACount);
std::string WithTrailingPathDelimiter(std::string_view APath);

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

// Blanks trimmed, then converted; EConvertError, or ADefault, for anything else.
Integer TrimStrToInt(std::string_view AText);
Int64 TrimStrToInt64(std::string_view AText);
Integer TrimStrToIntDef(std::string_view AText, Integer ADefault);
Int64 TrimStrToInt64Def(std::string_view AText, Int64 ADefault);
inline Integer IfThenInt(bool ACondition, Integer ATrue, Integer AFalse) { return ACondition ? ATrue : AFalse; }
inline std::string IfThenStr(bool ACondition, const std::string& ATrue, const std::string& AFalse) {
  return ACondition ? ATrue : AFalse;
}
inline Integer IntMin(Integer A, Integer B) { return A < B ? A : B; }
inline Integer IntMax(Integer A, Integer B) { return A > B ? A : B; }
inline Int64 Int64Min(Int64 A, Int64 B) { return A < B ? A : B; }
inline Int64 Int64Max(Int64 A, Int64 B) { return A > B ? A : B; }

// ---------------------------------------------------------------------------------------------
// Formatting and dates
// ---------------------------------------------------------------------------------------------

// The transport's only formatting of messages, status texts and dates: fixed English settings
// ("." decimals, "," thousands) whatever the locale.
inline std::string FormatInvariant(std::string_view AFormat, std::initializer_list<TVarRec> AArgs = {}) {
  return Format(AFormat, AArgs);
}
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string GMTToHttpDateText(TDateTime AGMTDateTime);
// "Sun, 06-Nov-1994 08:49:37 GMT" with dashes, else "Sun, 06 Nov 1994 08:49:37 GMT".
std::string GMTToCookieDateText(TDateTime AGMTDateTime, bool AUseDashes);
// The same for a local time, taken to UTC with the offset that held at that time.
std::string LocalToHttpDateText(TDateTime ALocalDateTime);
std::string LocalToCookieDateText(TDateTime ALocalDateTime, bool AUseDashes);
// Local time minus UTC as a fraction of a day: now, or at the given local time.
TDateTime LocalOffsetFromUTC();
TDateTime LocalOffsetFromUTC(TDateTime ALocalDateTime);
// The file's last-write time (links followed) as local time; 0 when it cannot be read.
TDateTime FileAgeOrZero(const std::string& AFileName);

// ---------------------------------------------------------------------------------------------
// Time, threads, system
// ---------------------------------------------------------------------------------------------

// Monotonic milliseconds: the source of every time limit.
inline UInt64 ReadTickCount64() { return GetTickCount64(); }
// ANewTicks - AOldTicks, modular.
inline UInt64 TicksElapsed64(UInt64 AOldTicks, UInt64 ANewTicks) { return ANewTicks - AOldTicks; }
inline UInt64 TicksSince64(UInt64 AOldTicks) { return TicksElapsed64(AOldTicks, ReadTickCount64()); }
inline void SleepMilliseconds(Cardinal ATime) { Sleep(ATime); }
bool IsThreadCurrent(const TThread* AThread);
// The priority is recorded on the thread; the scheduler is not asked.
void ApplyThreadPriority(TThread* AThread, TThreadPriority APriority);
// Names a thread for debuggers and process listings (the kernel keeps 15 bytes); an id of 0 or
// -1 means the calling thread.
void SetThreadDebugName(const std::string& AName, TThreadID AThreadID = -1);
// A fixed, modern Windows (10.0, NT platform) so that every version branch takes the modern path.
inline Cardinal WindowsMajorVersion() { return 10; }
inline Cardinal WindowsMinorVersion() { return 0; }
inline Cardinal WindowsPlatformId() { return 2; }
inline bool WindowsVersionAtLeast(Cardinal AMajor, Cardinal AMinor) {
  return WindowsMajorVersion() > AMajor || (WindowsMajorVersion() == AMajor && WindowsMinorVersion() >= AMinor);
}
// The address of a routine of a loaded library (dlsym); nullptr when it has none.
void* GetLibraryProc(void* ALibHandle, const std::string& AProcName);
[[noreturn]] void RaiseLastSystemError();
// Raises AException with the exception being handled as its inner exception.
template <class E>
[[noreturn]] void RaiseAsOuterException(E AException) {
  AException.InnerException = std::current_exception();
  throw AException;
}
// Stores AValue and returns what was there, atomically.
template <class T>
T ExchangeHandle(std::atomic<T>& VTarget, T AValue) {
  return VTarget.exchange(AValue);
}
// Stores AValue when VTarget holds AComparand; returns what VTarget held.
template <class T>
std::shared_ptr<T> CompareExchangeInterface(std::atomic<std::shared_ptr<T>>& VTarget, std::shared_ptr<T> AValue,
                                            std::shared_ptr<T> AComparand) {
  VTarget.compare_exchange_strong(AComparand, std::move(AValue));
  return AComparand;
}
// Objects kept until the process ends are reachable from globals; nothing to tell.
inline void RegisterExpectedLeak(const void* AObject) { (void)AObject; }

// ---------------------------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------------------------

// A file opened for appending: an existing file at its end, a missing one created.
class TIdAppendFileStream : public TFileStream {
 public:
  explicit TIdAppendFileStream(const std::string& AFile);
  VRN_CLASSNAME(TIdAppendFileStream)
};

// An existing file opened read-only, for serving and posting files.
class TIdReadFileExclusiveStream : public TFileStream {
 public:
  explicit TIdReadFileExclusiveStream(const std::string& AFile);
  VRN_CLASSNAME(TIdReadFileExclusiveStream)
};

// The transport's lock type (recursive).
class TIdCriticalSection : public TCriticalSection {
 public:
  VRN_CLASSNAME(TIdCriticalSection)
};

// A stream whose reads, writes, seeks and size changes go through four byte-array operations.
class TIdBaseStream : public TStream {
 public:
  VRN_CLASSNAME(TIdBaseStream)
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;

 protected:
  virtual Integer DoReadBytes(TIdBytes& VBuffer, Integer AOffset, Integer ACount) = 0;
  virtual Integer DoWriteBytes(const TIdBytes& ABuffer, Integer AOffset, Integer ACount) = 0;
  virtual Int64 DoSeek(Int64 AOffset, TSeekOrigin AOrigin) = 0;
  virtual void DoSetSize(Int64 ASize) = 0;
};

// Counts what is written without keeping it: the size a stream of that content would have.
class TIdCalculateSizeStream : public TIdBaseStream {
 public:
  VRN_CLASSNAME(TIdCalculateSizeStream)

 protected:
  Integer DoReadBytes(TIdBytes& VBuffer, Integer AOffset, Integer ACount) override;
  Integer DoWriteBytes(const TIdBytes& ABuffer, Integer AOffset, Integer ACount) override;
  Int64 DoSeek(Int64 AOffset, TSeekOrigin AOrigin) override;
  void DoSetSize(Int64 ASize) override;

 private:
  Int64 FPosition = 0;
  Int64 FSize = 0;
};

// Reads one line from the stream's position, in chunks of 2048 bytes: an LF, a CR, or a CR LF
// inside one chunk ends it and is consumed. A line longer than AMaxLineLength (negative: no
// limit) is cut there and the rest stays in the stream. At the end of the stream: "" or, with
// AExceptionIfEOF, EIdEndOfStream "End of stream: Class ReadLnFromStream at <position>".
std::string ReadLnFromStream(TStream* AStream, Integer AMaxLineLength = -1, bool AExceptionIfEOF = false,
                             const IIdTextEncodingPtr& AEncoding = nullptr);

}  // namespace vrn
