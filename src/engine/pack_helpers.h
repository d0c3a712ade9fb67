// Free helpers shared by the WebSocket engine's classes: object release, identifiers, tick
// arithmetic, text matching and conversion, the comma-delimited string list and the hand-off of
// a call to the main thread. None of them keeps state.
#pragma once

#include <string>

#include "rtl/datetime.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"
#include "rtl/types.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Objects, identifiers, time
// ---------------------------------------------------------------------------------------------

// Clears the variable, then frees the object (nothing for nullptr).
template <class T>
void FreeAndNilObject(T*& aObject) {
  FreeAndNil(aObject);
}

// A new random (version 4) GUID as 32 upper-case hexadecimal digits, without braces and dashes.
// Connection identifiers use it, so it comes from the kernel's CSPRNG.
std::string NewGuidHex();

// Milliseconds of the monotonic clock; callers keep the low 32 bits as a start mark.
Int64 TickCountNow();
// aNow - aStart widened to 64 bits, as an unsigned difference: its low 32 bits are the elapsed
// time even when the 32-bit counter wrapped between the marks.
Int64 TicksElapsed(Cardinal aStart, Cardinal aNow);

// Whole seconds since 1970-01-01 as decimal text; aDateTime is local time unless aInputIsUTC.
std::string DateTimeToUnixText(TDateTime aDateTime, bool aInputIsUTC);

// The folder of the running program, with a trailing path delimiter.
std::string ProgramFolder();

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

// Replaces every occurrence of aFrom, case-sensitive.
std::string ReplaceAllStr(const std::string& aText, const std::string& aFrom,
                          const std::string& aTo);
// ASCII letters compared without case.
bool ContainsNoCase(const std::string& aText, const std::string& aSubText);
bool StartsWithNoCase(const std::string& aText, const std::string& aPrefix);
// Whole-text match of aMask: "*" any run, "?" one character, "[abc]", "[a-z]" and "[!a-z]"
// sets; ASCII letters compared without case. An unclosed "[" stands for itself.
bool MatchesWildcard(const std::string& aText, const std::string& aMask);
// The text before the first aDelim (searched without case, except that a delimiter of exactly
// one space is searched as it is); the whole input when there is none. With aDelete the token
// and the delimiter are removed from aInput.
std::string CutTokenNoCase(std::string& aInput, const std::string& aDelim, bool aDelete);
// The run-time library's conversion; aDefault is not used, so a text that is no number raises
// EConvertError.
Int64 TextToInt64(const std::string& aText, Int64 aDefault);

// ---------------------------------------------------------------------------------------------
// Classes and threads
// ---------------------------------------------------------------------------------------------

// A string list whose delimited text splits at commas only: spaces stay part of the items.
// Every comma-separated option and the channel lists use it.
class TvrnDelimitedStringList : public TStringList {
 public:
  TvrnDelimitedStringList() {
    Delimiter = ',';
    StrictDelimiter = true;
  }
  VRN_CLASSNAME(TvrnDelimitedStringList)
};

// Hands aMethod to the main thread without waiting (runs it at once on the main thread).
// aOwner is the object the call belongs to: it calls TThread::RemoveQueuedEvents(aOwner) on its
// way out, so no pending call runs on a freed object.
void QueueToMainThread(const void* aOwner, TThreadMethod aMethod);
// Runs aMethod on the main thread and waits; its exception is raised in the caller. A call
// withdrawn by RemoveQueuedEvents(aOwner) returns without running.
void SynchronizeWithMainThread(const void* aOwner, TThreadMethod aMethod);

}  // namespace vrn
