/*
 * Implements the transport's helper functions and stream classes, many of them thin layers over
 * the rtl that fix argument order, ranges or failure results. Local dates are first taken to UTC
 * and then reach one shared formatter, where only the separator differs between the HTTP and
 * cookie forms. TIdBaseStream turns raw-memory reads and writes into calls on byte-array virtuals,
 * which TIdCalculateSizeStream answers from a position and a size alone. ReadLnFromStream reads
 * ahead in chunks and then sets the stream back to just after the line, so it needs a stream that
 * can seek.
 */
#include "transport/core/global.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "transport/core/exceptions.h"
#include "transport/core/text_encoding.h"

namespace vrn {

namespace {

// Fixed English names, because HTTP and cookie dates must not follow the locale. Sunday comes
// first to match DayOfWeek, which counts from 1 for Sunday.
constexpr const char* ShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* ShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A signed length, so that comparisons with the 1-based Integer positions do not mix signed and
// unsigned values.
inline Integer Size(std::string_view S) { return static_cast<Integer>(S.size()); }

// "Sun, 06" + ASeparator + "Nov" + ASeparator + "1994 08:49:37 GMT".
std::string GMTDateText(TDateTime AGMTDateTime, std::string_view ASeparator) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(AGMTDateTime, y, mo, d, h, mi, s, ms);
  // The precision in %.2d and %.4d pads with zeros, so day 6 is written as 06. The separator goes
  // in twice, around the month.
  return Format("%s, %.2d%s%s%s%.4d %.2d:%.2d:%.2d GMT",
                {ShortDayNames[DayOfWeek(AGMTDateTime) - 1], d, ASeparator, ShortMonthNames[mo - 1], ASeparator, y, h,
                 mi, s});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text tests and searches
// ---------------------------------------------------------------------------------------------

bool EqualsNoCase(std::string_view AText1, std::string_view AText2) { return SameText(AText1, AText2); }

// The rtl routine takes the prefix first and the text second, the reverse of this function.
bool HasPrefixNoCase(std::string_view AText, std::string_view APrefix) { return StartsText(APrefix, AText); }

bool HasSuffixNoCase(std::string_view AText, std::string_view ASuffix) { return EndsText(ASuffix, AText); }

std::string LowerCaseText(std::string_view AText) { return LowerCase(AText); }

// With duplicates the lowest index wins.
Integer FindInStrArray(std::string_view AText, const std::vector<std::string>& AValues, bool ACaseSensitive) {
  for (size_t i = 0; i < AValues.size(); ++i)
    if (ACaseSensitive ? AValues[i] == AText : EqualsNoCase(AValues[i], AText)) return static_cast<Integer>(i);
  return -1;
}

Integer FindInSmallIntArray(int16_t AValue, const std::vector<int16_t>& AValues) {
  auto it = std::find(AValues.begin(), AValues.end(), AValue);
  return it == AValues.end() ? -1 : static_cast<Integer>(it - AValues.begin());
}

Integer PosFrom(std::string_view ASubStr, std::string_view AStr, Integer AStartPos) {
  // Position 0 passes here and is raised to 1 below; only a negative start is refused.
  Assert(AStartPos >= 0, "Negative start position");
  return static_cast<Integer>(Pos(ASubStr, AStr, std::max<Integer>(AStartPos, 1)));
}

bool CharAtInSet(std::string_view AText, Integer ACharPos, std::string_view ASet) {
  // A position below 1 is checked first because it would otherwise index before the start of the
  // text; one past the end is an ordinary false.
  if (ACharPos < 1) throw EIdException(RSInvalidACharPos);
  if (ACharPos > Size(AText)) return false;
  return ASet.find(AText[ACharPos - 1]) != std::string_view::npos;
}

bool CharAtEquals(std::string_view AText, Integer ACharPos, char AChar) {
  if (ACharPos < 1) throw EIdException(RSInvalidACharPos);
  return ACharPos <= Size(AText) && AText[ACharPos - 1] == AChar;
}

bool IsDigitChar(char AChar) { return AChar >= '0' && AChar <= '9'; }

bool IsHexDigitChar(char AChar) {
  return IsDigitChar(AChar) || (AChar >= 'A' && AChar <= 'F') || (AChar >= 'a' && AChar <= 'f');
}

bool AreAllDigits(const std::string& AText, Integer ALength, Integer AIndex) {
  Integer count = TextRangeLength(AText, ALength, AIndex);
  // This return must come before the iterator is formed: for an empty range AIndex may lie past
  // the end of the text.
  if (count == 0) return false;
  auto first = AText.begin() + (AIndex - 1);
  return std::all_of(first, first + count, IsDigitChar);
}

bool IsIntegerText(std::string_view AText) {
  // Only the success of the conversion counts; the value is dropped.
  Int64 value;
  return TryStrToInt64(AText, value);
}

Integer IndexOfNameCase(const TStrings* AList, const std::string& AName, bool ACaseSensitive) {
  Assert(AList != nullptr, "No list");
  const auto* list = dynamic_cast<const TStringList*>(AList);
  // The list's own search is used when its case rule is the one asked for. A list that is not a
  // TStringList counts as case-insensitive here, so a case-sensitive search of it takes the loop
  // below.
  if (ACaseSensitive == (list && list->CaseSensitive())) return AList->IndexOfName(AName);
  for (Integer i = 0; i < AList->Count(); ++i) {
    // A line without the separator has no name and must not match, not even an empty AName.
    if (AList->Get(i).find(AList->NameValueSeparator) == std::string::npos) continue;
    std::string name = AList->Names(i);
    if (ACaseSensitive ? name == AName : EqualsNoCase(name, AName)) return i;
  }
  return -1;
}

std::string ValueAtIndex(const TStrings* AStrings, Integer AIndex) { return AStrings->ValueFromIndex(AIndex); }

Integer AddNameValue(TStrings* AStrings, const std::string& AName, const std::string& AValue) {
  return AStrings->Add(AName + AStrings->NameValueSeparator + AValue);
}

Integer AddNameValueObject(TStrings* AStrings, const std::string& AName, const std::string& AValue,
                           TObject* AObject) {
  return AStrings->AddObject(AName + AStrings->NameValueSeparator + AValue, AObject);
}

// ---------------------------------------------------------------------------------------------
// Token cutting, splitting and replacing
// ---------------------------------------------------------------------------------------------

std::string CutToken(std::string& AInput, std::string_view ADelim, bool ADelete, bool ACaseSensitive) {
  size_t found = std::string::npos;
  // An empty delimiter counts as not found. Searching for it would succeed at 0 and remove
  // nothing, so a caller cutting tokens in a loop would never finish. The caseless search uses the
  // offset found in the upper-cased copy on AInput itself, which relies on UpperCase keeping the
  // length.
  if (!ADelim.empty())
    found = ACaseSensitive ? AInput.find(ADelim) : UpperCase(AInput).find(UpperCase(ADelim));
  if (found == std::string::npos) {
    std::string token = AInput;
    if (ADelete) AInput.clear();
    return token;
  }
  std::string token = AInput.substr(0, found);
  // Cutting "a=b=c" at "=" returns "a" and leaves "b=c": only the first delimiter goes, later ones
  // stay for the next call.
  if (ADelete) AInput.erase(0, found + ADelim.size());
  return token;
}

void SplitTextToList(const std::string& AText, TStrings* AList, bool ATrim, std::string_view ADelim,
                     bool AWithPositions) {
  Assert(AList != nullptr, "No list");
  // Each way out, the early return and the exception path included, has to call EndUpdate once to
  // balance this.
  AList->BeginUpdate();
  try {
    AList->Clear();
    std::string text = AText;
    Integer offset = 0;  // what trimming took from the start
    if (ATrim) {
      text = Trim(AText);
      if (text.empty()) {
        AList->EndUpdate();
        return;
      }
      // Positions are found in the trimmed text but reported for AText. For "  a,b" the offset is
      // 5 - 3 = 2, so "b", at 3 in the trimmed text, is reported at 5.
      offset = static_cast<Integer>(AText.size() - TrimLeft(AText).size());
    }
    auto add = [&](const std::string& APart, Integer AStart) {
      // The object slot carries a plain number dressed as a pointer. It must never be dereferenced
      // or freed, and the list must not own its objects.
      TObject* position = AWithPositions ? reinterpret_cast<TObject*>(static_cast<intptr_t>(AStart + offset)) : nullptr;
      AList->AddObject(ATrim ? Trim(APart) : APart, position);
    };
    Integer start = 1;
    // PosFrom gives 0 when no delimiter is left, which ends the loop; an empty ADelim does so at
    // once and the whole text becomes one part. For "a,,b" the delimiters at 2 and 3 enclose an
    // empty part, which is skipped, and "b" is added from position 4.
    while (Integer found = PosFrom(ADelim, text, start)) {
      std::string part = Copy(text, start, found - start);
      if (!part.empty()) add(part, start);
      start = found + Size(ADelim);
    }
    // After a trailing delimiter start is one past the end, so no empty last part is added.
    if (start <= Size(text)) add(Copy(text, start), start);
  } catch (...) {
    AList->EndUpdate();
    throw;
  }
  AList->EndUpdate();
}

std::string ReplaceEvery(std::string_view AText, std::string_view AOldPattern, std::string_view ANewPattern) {
  return StringReplace(AText, AOldPattern, ANewPattern, {rfReplaceAll});
}

std::string ReplaceFirst(std::string_view AText, std::string_view AOldPattern, std::string_view ANewPattern) {
  return StringReplace(AText, AOldPattern, ANewPattern, {});
}

std::string ReplaceEachPair(std::string_view AText, const std::vector<std::string>& AOld,
                            const std::vector<std::string>& ANew) {
  Assert(AOld.size() == ANew.size(), "Pattern lists of different lengths");
  std::string result(AText);
  // Each pair works on the result of the one before, so the order matters: with a to b and then b
  // to c, "a" ends up as "c".
  for (size_t i = 0; i < AOld.size(); ++i) result = ReplaceEvery(result, AOld[i], ANew[i]);
  return result;
}

void DeleteFromString(std::string& AText, Integer AIndex, Integer ACount) { Delete(AText, AIndex, ACount); }

std::string WithTrailingPathDelimiter(std::string_view APath) { return IncludeTrailingPathDelimiter(APath); }

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

Integer TrimStrToInt(std::string_view AText) { return StrToInt(Trim(AText)); }
Int64 TrimStrToInt64(std::string_view AText) { return StrToInt64(Trim(AText)); }
Integer TrimStrToIntDef(std::string_view AText, Integer ADefault) { return StrToIntDef(Trim(AText), ADefault); }
Int64 TrimStrToInt64Def(std::string_view AText, Int64 ADefault) { return StrToInt64Def(Trim(AText), ADefault); }

// ---------------------------------------------------------------------------------------------
// Formatting and dates
// ---------------------------------------------------------------------------------------------

std::string GMTToHttpDateText(TDateTime AGMTDateTime) { return GMTDateText(AGMTDateTime, " "); }

std::string GMTToCookieDateText(TDateTime AGMTDateTime, bool AUseDashes) {
  return GMTDateText(AGMTDateTime, AUseDashes ? "-" : " ");
}

// The conversion to UTC must come first, since the formatter writes "GMT" after whatever time it
// is given.
std::string LocalToHttpDateText(TDateTime ALocalDateTime) { return GMTToHttpDateText(LocalToUTC(ALocalDateTime)); }

std::string LocalToCookieDateText(TDateTime ALocalDateTime, bool AUseDashes) {
  return GMTToCookieDateText(LocalToUTC(ALocalDateTime), AUseDashes);
}

TDateTime LocalOffsetFromUTC() { return LocalOffsetFromUTC(Now()); }

// A TDateTime counts days, so minutes are divided by the minutes in a day: 360 minutes ahead of
// UTC is 0.25.
TDateTime LocalOffsetFromUTC(TDateTime ALocalDateTime) { return LocalOffsetMinutesAt(ALocalDateTime) / MinsPerDay; }

TDateTime FileAgeOrZero(const std::string& AFileName) {
  struct stat st;
  // A failed stat, for a missing file or an unreadable path alike, becomes 0 and raises nothing.
  if (::stat(AFileName.c_str(), &st) != 0) return 0;
  return UnixToDateTime(static_cast<int64_t>(st.st_mtime), false);
}

// ---------------------------------------------------------------------------------------------
// Threads and system
// ---------------------------------------------------------------------------------------------

bool IsThreadCurrent(const TThread* AThread) { return AThread && AThread->ThreadID() == GetCurrentThreadId(); }

void ApplyThreadPriority(TThread* AThread, TThreadPriority APriority) {
  if (AThread) AThread->SetPriority(APriority);
}

void SetThreadDebugName(const std::string& AName, TThreadID AThreadID) {
  // The calling thread, given as 0, -1 or its own id, is named through the rtl; only other threads
  // need the file below.
  if (AThreadID == 0 || AThreadID == -1 || AThreadID == GetCurrentThreadId()) {
    TThread::NameThreadForDebugging(AName);
    return;
  }
  // Another thread of this process: its name is its comm file.
  std::string path = "/proc/self/task/" + std::to_string(AThreadID) + "/comm";
  // Naming is only a debugging aid, so a thread that has already ended or a file that cannot be
  // opened is passed over silently.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Linux keeps a thread name in 16 bytes including the terminator. The cut counts bytes and can
  // split a multi-byte character.
  std::string name = AName.substr(0, 15);
  [[maybe_unused]] ssize_t written = ::write(fd, name.data(), name.size());
  ::close(fd);
}

// The null test matters: on Linux dlsym takes a null handle as RTLD_DEFAULT and would search the
// libraries already loaded globally.
void* GetLibraryProc(void* ALibHandle, const std::string& AProcName) {
  return ALibHandle ? ::dlsym(ALibHandle, AProcName.c_str()) : nullptr;
}

void RaiseLastSystemError() { RaiseLastOSError(); }

// ---------------------------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------------------------

TIdAppendFileStream::TIdAppendFileStream(const std::string& AFile)
    : TFileStream(AFile, FileExists(AFile) ? (fmOpenReadWrite | fmShareDenyWrite) : (fmCreate | fmShareDenyWrite)) {
  // The position is set to the end once, at opening; a later Seek moves where the next write goes.
  Seek(0, soEnd);
}

TIdReadFileExclusiveStream::TIdReadFileExclusiveStream(const std::string& AFile)
    : TFileStream(AFile, fmOpenRead | fmShareDenyWrite) {}

int64_t TIdBaseStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // The virtuals count in Integer, so a larger request is cut to INT32_MAX. Callers must go by the
  // returned count, which may be less than they asked for.
  Integer count = static_cast<Integer>(std::min<int64_t>(Count, INT32_MAX));
  TIdBytes buffer(static_cast<size_t>(count));
  Integer got = DoReadBytes(buffer, 0, count);
  // Never copy more than the caller's buffer holds, whatever the reader reports.
  got = std::clamp(got, 0, std::min(count, static_cast<Integer>(buffer.size())));
  if (got > 0) std::memcpy(Buffer, buffer.data(), static_cast<size_t>(got));
  return got;
}

int64_t TIdBaseStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  Integer count = static_cast<Integer>(std::min<int64_t>(Count, INT32_MAX));
  const auto* p = static_cast<const uint8_t*>(Buffer);
  // The virtual gets its own copy of the caller's memory, and its count is returned unchanged.
  return DoWriteBytes(TIdBytes(p, p + count), 0, count);
}

int64_t TIdBaseStream::Seek(int64_t Offset, TSeekOrigin Origin) { return DoSeek(Offset, Origin); }

void TIdBaseStream::SetSize(int64_t NewSize) { DoSetSize(NewSize); }

// Nothing written is kept, so a read finds no data and leaves the position alone.
Integer TIdCalculateSizeStream::DoReadBytes(TIdBytes&, Integer, Integer) { return 0; }

Integer TIdCalculateSizeStream::DoWriteBytes(const TIdBytes& ABuffer, Integer AOffset, Integer ACount) {
  Integer count = BytesRangeLength(ABuffer, ACount, AOffset);
  FPosition += count;
  // Overwriting does not grow the size: after 100 bytes, a seek to 0 and 40 more, the position is
  // 40 and the size still 100.
  FSize = std::max(FSize, FPosition);
  return count;
}

Int64 TIdCalculateSizeStream::DoSeek(Int64 AOffset, TSeekOrigin AOrigin) {
  Int64 position = AOrigin == soBeginning ? AOffset : AOrigin == soCurrent ? FPosition + AOffset : FSize + AOffset;
  // A target before the start becomes 0, but there is no upper limit. With size 10, a seek to 50
  // and a write of 5 give a size of 55, the gap included.
  FPosition = std::max<Int64>(0, position);
  return FPosition;
}

void TIdCalculateSizeStream::DoSetSize(Int64 ASize) {
  FSize = std::max<Int64>(0, ASize);
  // Shrinking pulls the position back to the new end; growing leaves it where it was.
  FPosition = std::min(FPosition, FSize);
}

std::string ReadLnFromStream(TStream* AStream, Integer AMaxLineLength, bool AExceptionIfEOF,
                             const IIdTextEncodingPtr& AEncoding) {
  Assert(AStream != nullptr, "No stream");
  constexpr Int64 ChunkSize = 2048;
  const Int64 limit = AMaxLineLength < 0 ? INT64_MAX : AMaxLineLength;
  // Counted by hand from here on, because each chunk read moves the stream further than the line
  // reaches.
  Int64 position = AStream->Position();
  if (position >= AStream->Size()) {
    if (AExceptionIfEOF) throw EIdEndOfStream(Format(RSEndOfStream, {"ReadLnFromStream", position}));
    return {};
  }
  TIdBytes line;
  uint8_t chunk[ChunkSize];
  while (true) {
    Int64 read = AStream->Read(chunk, ChunkSize);
    // The data ended without a line end; what has been gathered is returned as the last line.
    if (read <= 0) break;
    // Two counts are kept: lineBytes goes into the line, consumed also covers the line end.
    // Without a line end both are the whole chunk.
    Int64 lineBytes = read, consumed = read;
    bool ended = false;
    for (Int64 i = 0; i < read; ++i) {
      if (chunk[i] != '\n' && chunk[i] != '\r') continue;
      lineBytes = i;
      consumed = i + 1;
      // CR LF counts as one line end only when both are in this chunk.
      if (chunk[i] == '\r' && i + 1 < read && chunk[i + 1] == '\n') ++consumed;
      ended = true;
      break;
    }
    // The line held so far never exceeds the limit, so take cannot be negative. With a limit of 5,
    // "abcdefgh" yields "abcde" and the next call starts at "f". A line of exactly the limit is
    // not cut, and its line end is consumed.
    if (static_cast<Int64>(line.size()) + lineBytes > limit) {
      Int64 take = limit - static_cast<Int64>(line.size());
      line.insert(line.end(), chunk, chunk + take);
      position += take;
      break;
    }
    line.insert(line.end(), chunk, chunk + lineBytes);
    position += consumed;
    if (ended) break;
  }
  // Gives back what was read past the line. From "ab", CR, LF, "cd" six bytes are read but four
  // consumed, so the next call starts at "c".
  AStream->SetPosition(position);
  // Decoding waits until the bytes are joined, so a character that spans two chunks stays whole.
  return BytesToText(line, AEncoding);
}

}  // namespace vrn
