#include "engine/pack_helpers.h"

#include "rtl/system.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Objects, identifiers, time
// ---------------------------------------------------------------------------------------------

std::string NewGuidHex() {
  std::string text = GUIDToString(CreateGUID());
  std::string hex;
  hex.reserve(32);
  for (char c : text)
    if (c != '{' && c != '}' && c != '-') hex += c;
  return hex;
}

Int64 TickCountNow() { return static_cast<Int64>(GetTickCount64()); }

Int64 TicksElapsed(Cardinal aStart, Cardinal aNow) {
  return static_cast<Int64>(static_cast<UInt64>(aNow) - static_cast<UInt64>(aStart));
}

std::string DateTimeToUnixText(TDateTime aDateTime, bool aInputIsUTC) {
  return IntToStr(DateTimeToUnix(aDateTime, aInputIsUTC));
}

std::string ProgramFolder() { return ExtractFilePath(ProgramPath()); }

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

std::string ReplaceAllStr(const std::string& aText, const std::string& aFrom,
                          const std::string& aTo) {
  return StringReplace(aText, aFrom, aTo, {rfReplaceAll});
}

bool ContainsNoCase(const std::string& aText, const std::string& aSubText) {
  return ContainsText(aText, aSubText);
}

bool StartsWithNoCase(const std::string& aText, const std::string& aPrefix) {
  return StartsText(aPrefix, aText);
}

namespace {

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Matches c against the mask element at aMask[mi] (a literal, "?" or a bracketed set) and moves
// mi past that element.
bool MatchElement(const std::string& aMask, size_t& mi, char c) {
  char m = aMask[mi];
  if (m == '?') {
    ++mi;
    return true;
  }
  if (m == '[') {
    size_t close = aMask.find(']', mi + 1);
    if (close != std::string::npos) {
      size_t p = mi + 1;
      bool negate = p < close && aMask[p] == '!';
      if (negate) ++p;
      unsigned char folded = static_cast<unsigned char>(FoldCase(c));
      bool hit = false;
      while (p < close) {
        unsigned char lo = static_cast<unsigned char>(FoldCase(aMask[p]));
        unsigned char hi = lo;
        if (p + 2 < close && aMask[p + 1] == '-') {
          hi = static_cast<unsigned char>(FoldCase(aMask[p + 2]));
          p += 3;
        } else {
          ++p;
        }
        if (folded >= lo && folded <= hi) hit = true;
      }
      mi = close + 1;
      return hit != negate;
    }
  }
  ++mi;
  return FoldCase(m) == FoldCase(c);
}

}  // namespace

bool MatchesWildcard(const std::string& aText, const std::string& aMask) {
  // Greedy walk that backs up to the last "*" on a mismatch: no recursion, so a hostile text
  // cannot blow the stack.
  size_t ti = 0, mi = 0;
  size_t starMask = std::string::npos, starText = 0;
  while (ti < aText.size()) {
    if (mi < aMask.size() && aMask[mi] == '*') {
      starMask = ++mi;
      starText = ti;
      continue;
    }
    size_t next = mi;
    if (mi < aMask.size() && MatchElement(aMask, next, aText[ti])) {
      mi = next;
      ++ti;
      continue;
    }
    if (starMask == std::string::npos) return false;
    mi = starMask;
    ti = ++starText;
  }
  while (mi < aMask.size() && aMask[mi] == '*') ++mi;
  return mi == aMask.size();
}

std::string CutTokenNoCase(std::string& aInput, const std::string& aDelim, bool aDelete) {
  int64_t pos = aDelim == " " ? Pos(aDelim, aInput) : Pos(UpperCase(aDelim), UpperCase(aInput));
  if (pos == 0) {
    std::string token = aInput;
    if (aDelete) aInput.clear();
    return token;
  }
  std::string token = Copy(aInput, 1, pos - 1);
  if (aDelete) Delete(aInput, 1, pos - 1 + static_cast<int64_t>(aDelim.size()));
  return token;
}

Int64 TextToInt64(const std::string& aText, Int64 aDefault) {
  (void)aDefault;
  return StrToInt64(aText);
}

// ---------------------------------------------------------------------------------------------
// Classes and threads
// ---------------------------------------------------------------------------------------------

void QueueToMainThread(const void* aOwner, TThreadMethod aMethod) {
  TThread::Queue(aOwner, std::move(aMethod));
}

void SynchronizeWithMainThread(const void* aOwner, TThreadMethod aMethod) {
  TThread::Synchronize(aOwner, std::move(aMethod));
}

}  // namespace vrn
