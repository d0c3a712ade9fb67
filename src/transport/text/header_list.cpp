/*
 * Parses and rebuilds header values with ";"-separated parameters, and reads and writes headers
 * held as lines of a string list. A lookup finds the line through GetName, ReadValue joins its
 * continuation lines, and SplitHeaderParams takes the joined value apart. Writing goes the other
 * way: ReplaceHeaderParam splits, edits and requotes the value, SetValue clears the old lines, and
 * WriteHeaderLine folds the result with WrapLine into one list line per piece. Reader and writer
 * work from the same delimiter sets, so what one would stop at the other puts in quotes.
 */
#include "transport/text/header_list.h"

#include <climits>

#include "rtl/sysutils.h"
#include "transport/core/global.h"

namespace vrn {

namespace {

constexpr std::string_view kFoldBreak = "\r\n ";
constexpr std::string_view kFoldBreakChars = "\t ,";

// Characters that force a parameter value into quotes, beyond the controls, blank and DEL.
std::string_view SpecialChars(TIdHeaderQuotingType AQuoteType) {
  switch (AQuoteType) {
    case QuoteRFC822: return "()<>@,;:\\\"./";
    case QuoteMIME: return "()<>@,;:\\\"/[]?=";
    case QuoteHTTP: return "()<>@,;:\\\"/[]?={} \t";
    default: return "";
  }
}

bool IsDelimiter(char c, TIdHeaderQuotingType AQuoteType) {
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
  // pass for controls.
  auto b = static_cast<unsigned char>(c);
  return b <= 32 || b == 127 || SpecialChars(AQuoteType).find(c) != std::string_view::npos;
}

// The set that IsDelimiter tests, spelled out for PosFirstOf. The two must stay in step, or
// SplitHeaderParams would cut a value that QuoteParamValue left bare.
std::string Delimiters(TIdHeaderQuotingType AQuoteType) {
  std::string d = CharsBetween('\0', ' ');
  d += SpecialChars(AQuoteType);
  d += '\x7f';
  return d;
}

bool IsContinuation(const std::string& ALine) {
  return !ALine.empty() && (ALine[0] == ' ' || ALine[0] == '\t');
}

// Writes a parameter value back, escaping and quoting it as the quoting type requires.
std::string QuoteParamValue(const std::string& AValue, bool AQuoted, TIdHeaderQuotingType AQuoteType) {
  if (AValue.empty()) return {};
  bool mustQuote = AQuoted;
  std::string out;
  out.reserve(AValue.size() + 2);
  for (char c : AValue) {
    // Quote and backslash are escaped for every quoting type, a CR just for RFC 822 and MIME;
    // other delimiters need the quotes alone. So a"b becomes "a\"b" and a b becomes "a b".
    if (c == '"' || c == '\\' || (c == '\r' && (AQuoteType == QuoteRFC822 || AQuoteType == QuoteMIME))) {
      out += '\\';
      mustQuote = true;
    } else if (IsDelimiter(c, AQuoteType)) {
      mustQuote = true;
    }
    out += c;
  }
  return mustQuote ? "\"" + out + "\"" : out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Character scanning
// ---------------------------------------------------------------------------------------------

namespace {
// The examined range of PosFirstOf/PosFirstNotOf: 1-based start and count.
int64_t ScanCount(std::string_view AText, int64_t ALength, int64_t AStartPos) {
  Assert(AStartPos >= 1, "PosFirstOf: start position below 1");
  // Five characters scanned from position 3 leave 3; a start beyond the end gives 0 instead of a
  // negative count.
  int64_t n = static_cast<int64_t>(AText.size()) - AStartPos + 1;
  if (n < 0) n = 0;
  if (ALength >= 0 && ALength < n) n = ALength;
  return n;
}
}  // namespace

int64_t PosFirstOf(std::string_view AChars, std::string_view AText, int64_t ALength, int64_t AStartPos) {
  int64_t n = ScanCount(AText, ALength, AStartPos);
  if (AChars.empty()) return 0;
  for (int64_t i = AStartPos; i < AStartPos + n; ++i)
    if (AChars.find(AText[i - 1]) != std::string_view::npos) return i;
  return 0;
}

int64_t PosFirstNotOf(std::string_view AChars, std::string_view AText, int64_t ALength, int64_t AStartPos) {
  int64_t n = ScanCount(AText, ALength, AStartPos);
  // Tested before the empty set, because AStartPos is the answer there only if a character exists
  // at it.
  if (n == 0) return 0;
  if (AChars.empty()) return AStartPos;
  for (int64_t i = AStartPos; i < AStartPos + n; ++i)
    if (AChars.find(AText[i - 1]) == std::string_view::npos) return i;
  return 0;
}

std::string CharsBetween(char AMin, char AMax) {
  std::string s;
  // The int counter can pass 255; an unsigned char would wrap to 0 and loop forever for AMax 0xFF.
  for (int c = static_cast<unsigned char>(AMin); c <= static_cast<unsigned char>(AMax); ++c) s += char(c);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Folding
// ---------------------------------------------------------------------------------------------

std::string WrapLine(const std::string& ALine, const std::string& ABreakStr, std::string_view ABreakChars,
                     int AMaxCol) {
  // A 1-based scan: P position, S start of the current piece, B break candidate, C column,
  // Q the open quote (a blank when none), E "an existing break string was found here".
  const int64_t len = static_cast<int64_t>(ALine.size());
  const int64_t breakLen = static_cast<int64_t>(ABreakStr.size());
  auto at = [&](int64_t i) { return ALine[static_cast<size_t>(i - 1)]; };
  auto isBreakChar = [&](char c) { return ABreakChars.find(c) != std::string_view::npos; };
  std::string result;
  int64_t P = 1, S = 1, B = 0, C = 1;
  char Q = ' ';
  bool E = false;
  while (P <= len) {
    const char ch = at(P);
    if (breakLen > 0 && ch == ABreakStr[0]) {
      if (Q == ' ') {
        // A break string already in the text is a break made: the scan jumps to its last
        // character, and the cut below ends the piece there without adding another.
        E = EqualsNoCase(Copy(ALine, P, breakLen), ABreakStr);
        if (E) {
          P += breakLen - 1;
          B = P;
        }
      }
    } else if (isBreakChar(ch)) {
      // Inside an open quote nothing becomes a candidate, so quoted text is not split at its
      // blanks or commas.
      if (Q == ' ') B = P;
    } else if (ch == '"') {
      if (Q == '"') Q = ' ';
      else if (Q == ' ') Q = '"';
    }
    ++P;
    ++C;
    // With AMaxCol 10, "aaaa, bbbbbbb" reaches C = 11 after ten characters, with B = 6 at the
    // blank. The piece "aaaa, " is copied, the break string added, and C restarts at 11 - 6 = 5,
    // since four b's already belong to the new piece. Without a candidate after S the piece just
    // grows past the limit.
    if (Q != '"' && (E || (C > AMaxCol && B > S))) {
      C = P - B;
      result += Copy(ALine, S, B - S + 1);
      if (ch != '"') {
        while (P <= len && (isBreakChar(at(P)) || at(P) == '\r' || at(P) == '\n')) ++P;
        if (!E && P < len) result += ABreakStr;
      }
      // The next piece starts right behind the break character, not at P, so characters already
      // scanned beyond it are carried over.
      ++B;
      S = B;
      E = false;
    }
  }
  result += Copy(ALine, S);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Header values
// ---------------------------------------------------------------------------------------------

std::string HeaderPrimaryValue(const std::string& AHeaderLine) {
  size_t p = AHeaderLine.find(';');
  return Trim(p == std::string::npos ? std::string_view(AHeaderLine) : std::string_view(AHeaderLine).substr(0, p));
}

TObject* HeaderParamQuotedMarker() {
  static TObject marker;
  return &marker;
}

void SplitHeaderParams(const std::string& AHeaderLine, TStrings* AItems, TIdHeaderQuotingType AQuoteType) {
  const std::string delimiters = Delimiters(AQuoteType);
  size_t semi = AHeaderLine.find(';');
  std::string s = semi == std::string::npos ? std::string() : AHeaderLine.substr(semi + 1);
  // Each round removes text through an "=" or clears s, so the loop ends on malformed input too.
  while (!s.empty()) {
    s = TrimLeft(s);
    if (s.empty()) break;
    std::string name;
    size_t eq = s.find('=');
    if (eq == std::string::npos) {
      name = Trim(s);
      s.clear();
    } else {
      name = Trim(std::string_view(s).substr(0, eq));
      s.erase(0, eq + 1);
    }
    s = TrimLeft(s);

    std::string value;
    bool quoted = false;
    if (!s.empty() && s[0] == '"') {
      quoted = true;
      s.erase(0, 1);
      bool closed = false;
      size_t i = 0;
      while (i < s.size()) {
        // Erasing the backslash moves the escaped character to i, and stepping over it keeps an
        // escaped quote from closing the string. A backslash that ends the text is ordinary.
        if (s[i] == '\\' && i + 1 < s.size()) {
          s.erase(i, 1);  // the escaped character is taken literally
          ++i;
        } else if (s[i] == '"') {
          value = s.substr(0, i);
          s.erase(0, i + 1);
          closed = true;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) value.clear();
      size_t next = s.find(';');
      if (next == std::string::npos) s.clear();
      else s.erase(0, next + 1);
    } else {
      // For "a=1; b=2" s is now "1; b=2": p is 2, the value is "1", and " b=2" remains.
      int64_t p = PosFirstOf(delimiters, s);
      if (p == 0) {
        value = s;
        s.clear();
      } else {
        value = s.substr(0, static_cast<size_t>(p - 1));
        // A ";" goes with the value; any other delimiter stays for the next round.
        s.erase(0, static_cast<size_t>(s[static_cast<size_t>(p - 1)] == ';' ? p : p - 1));
      }
    }
    // An empty value survives only as a quoted string: a="" is listed, a= is dropped.
    if (!name.empty() && (!value.empty() || quoted))
      AItems->AddObject(name + AItems->NameValueSeparator + value, quoted ? HeaderParamQuotedMarker() : nullptr);
  }
}

std::string HeaderParamValue(const std::string& AHeaderLine, const std::string& AParamName,
                             TIdHeaderQuotingType AQuoteType) {
  TStringList params;
  SplitHeaderParams(AHeaderLine, &params, AQuoteType);
  int i = params.IndexOfName(AParamName);
  return i >= 0 ? params.ValueFromIndex(i) : std::string();
}

// Rebuilds the whole value, so every parameter comes out as "; name=value" whatever its spacing
// was. AValue is trimmed first, so a value of blanks removes the parameter. Removing one that is
// absent returns the input untouched.
std::string ReplaceHeaderParam(const std::string& AHeaderLine, const std::string& AParamName,
                               const std::string& AValue, std::string& VOld, TIdHeaderQuotingType AQuoteType) {
  TStringList params;
  SplitHeaderParams(AHeaderLine, &params, AQuoteType);
  int i = params.IndexOfName(AParamName);
  VOld = i >= 0 ? params.ValueFromIndex(i) : std::string();
  const std::string value = Trim(AValue);
  if (!value.empty()) {
    if (i < 0) params.Add(AParamName + params.NameValueSeparator + value);
    else params.Put(i, params.Names(i) + params.NameValueSeparator + value);
  } else {
    if (i < 0) return AHeaderLine;
    params.Delete(i);
  }
  std::string result = HeaderPrimaryValue(AHeaderLine);
  // Parameters need a primary value to follow. SetParam on an absent header ends here with '' and
  // so does not create the header.
  if (result.empty()) return result;
  for (int j = 0; j < params.Count(); ++j) {
    // The marker object keeps the quotes of a non-empty value that was read quoted, even if no
    // character calls for them.
    result += "; " + params.Names(j) + "=" +
              QuoteParamValue(params.ValueFromIndex(j), params.Objects(j) != nullptr, AQuoteType);
  }
  return result;
}

std::string ReplaceHeaderParam(const std::string& AHeaderLine, const std::string& AParamName,
                               const std::string& AValue, TIdHeaderQuotingType AQuoteType) {
  std::string old;
  return ReplaceHeaderParam(AHeaderLine, AParamName, AValue, old, AQuoteType);
}

std::string DeleteHeaderParam(const std::string& AHeaderLine, const std::string& AParamName, std::string& VOld,
                              TIdHeaderQuotingType AQuoteType) {
  return ReplaceHeaderParam(AHeaderLine, AParamName, std::string(), VOld, AQuoteType);
}

std::string DeleteHeaderParam(const std::string& AHeaderLine, const std::string& AParamName,
                              TIdHeaderQuotingType AQuoteType) {
  std::string old;
  return DeleteHeaderParam(AHeaderLine, AParamName, old, AQuoteType);
}

// A type without "/" stands for the whole family: "text" matches "text/html", while the added
// slash keeps "textual/x" out.
bool MatchMediaType(const std::string& AValue, const std::string& AMediaType) {
  if (AMediaType.find('/') != std::string::npos) return EqualsNoCase(AValue, AMediaType);
  return HasPrefixNoCase(AValue, AMediaType + "/");
}

bool MediaTypeIs(const std::string& AHeaderLine, const std::string& AMediaType) {
  return MatchMediaType(HeaderPrimaryValue(AHeaderLine), AMediaType);
}

bool MediaTypeIsOneOf(const std::string& AHeaderLine, std::initializer_list<std::string> AMediaTypes) {
  const std::string primary = HeaderPrimaryValue(AHeaderLine);
  for (const auto& t : AMediaTypes)
    if (MatchMediaType(primary, t)) return true;
  return false;
}

std::string MediaSubtypePart(const std::string& AHeaderLine) {
  const std::string primary = HeaderPrimaryValue(AHeaderLine);
  size_t p = primary.find('/');
  return p == std::string::npos ? std::string() : primary.substr(p + 1);
}

// ---------------------------------------------------------------------------------------------
// TIdHeaderList
// ---------------------------------------------------------------------------------------------

TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType AQuoteType) : FQuoteType(AQuoteType) {
  TStrings::NameValueSeparator = ':';
  if (AQuoteType == QuoteHTTP) FoldLength = INT_MAX;
}

void TIdHeaderList::SetNameValueSeparator(const std::string& AValue) {
  FNameValueSeparator = AValue;
  std::string bare = TrimRight(AValue);
  // The base class holds a single character: ":" for ": ", the first blank for a separator of
  // blanks, and ":" for an empty one.
  TStrings::NameValueSeparator = bare.empty() ? (AValue.empty() ? ':' : AValue[0]) : bare[0];
}

// Dropping the separator's trailing blanks lets "Name:value" match ": ". A separator of blanks is
// searched as it is, and an empty one yields no names.
std::string TIdHeaderList::GetName(int Index) const {
  const std::string line = Get(Index);
  std::string sep = TrimRight(FNameValueSeparator);
  if (sep.empty()) sep = FNameValueSeparator;
  size_t p = sep.empty() ? std::string::npos : line.find(sep);
  return p == std::string::npos ? std::string() : line.substr(0, p);
}

int TIdHeaderList::IndexOfName(const std::string& AName) const {
  // Continuation lines are compared too, but GetName keeps their leading blank, so they do not
  // match a non-empty name that starts without one.
  for (int i = 0; i < Count(); ++i)
    if (EqualsNoCase(GetName(i), AName)) return i;
  return -1;
}

std::string TIdHeaderList::ReadValue(int& I) const {
  if (I < 0 || I >= Count()) return {};
  const std::string line = Get(I);
  ++I;
  std::string sep = TrimRight(FNameValueSeparator);
  if (sep.empty()) sep = FNameValueSeparator;
  size_t p = sep.empty() ? std::string::npos : line.find(sep);
  std::string value = TrimLeft(p == std::string::npos ? std::string_view(line)
                                                      : std::string_view(line).substr(p + sep.size()));
  if (UnfoldLines) {
    while (I < Count()) {
      const std::string next = Get(I);
      if (!IsContinuation(next)) break;
      // One blank joins the lines whatever the indentation: "one," followed by a tab and "two"
      // reads as "one, two".
      value = Trim(value) + " " + Trim(next);
      ++I;
    }
  }
  return Trim(value);
}

void TIdHeaderList::SkipHeader(int& I) const {
  ++I;
  if (UnfoldLines)
    while (I < Count() && IsContinuation(Get(I))) ++I;
}

std::string TIdHeaderList::GetValue(const std::string& AName) const {
  int i = IndexOfName(AName);
  return ReadValue(i);
}

void TIdHeaderList::Extract(const std::string& AName, TStrings* ADest) const {
  if (!ADest) return;
  ADest->BeginUpdate();
  try {
    int i = 0;
    while (i < Count()) {
      if (EqualsNoCase(GetName(i), AName)) ADest->Add(ReadValue(i));
      else SkipHeader(i);
    }
  } catch (...) {
    ADest->EndUpdate();
    throw;
  }
  ADest->EndUpdate();
}

void TIdHeaderList::ConvertToStdValues(TStrings* ADest) const {
  ADest->BeginUpdate();
  try {
    int i = 0;
    while (i < Count()) {
      // The name must be read first, because ReadValue moves i to the next header.
      std::string name = GetName(i);
      std::string value = ReadValue(i);
      ADest->Add(name + ADest->NameValueSeparator + value);
    }
  } catch (...) {
    ADest->EndUpdate();
    throw;
  }
  ADest->EndUpdate();
}

// The header line stays; deleting at AIndex + 1 again and again works because later lines move up.
void TIdHeaderList::DeleteContinuationLines(int AIndex) {
  while (AIndex + 1 < Count() && IsContinuation(Get(AIndex + 1))) Delete(AIndex + 1);
}

void TIdHeaderList::WriteHeaderLine(int AIndex, const std::string& AName, const std::string& AValue) {
  const std::string line = AName + FNameValueSeparator + AValue;
  if (!FoldLines) {
    Put(AIndex, line);
    return;
  }
  const std::string wrapped = WrapLine(line, std::string(kFoldBreak), kFoldBreakChars, FoldLength);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t p = wrapped.find("\r\n", start);
    // Blanks before a break are dropped. A piece made by folding starts with the blank of
    // kFoldBreak, which marks it as a continuation for ReadValue.
    pieces.push_back(TrimRight(std::string_view(wrapped).substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) break;
    start = p + 2;
  }
  BeginUpdate();
  // The last piece takes the existing line and the others are inserted before it in order. With
  // pieces a, b, c at index 4: c goes to 4, a pushes it to 5, b goes in at 5, and the list reads
  // a, b, c.
  Put(AIndex, pieces.back());
  for (size_t k = 0; k + 1 < pieces.size(); ++k) Insert(AIndex + static_cast<int>(k), pieces[k]);
  EndUpdate();
}

void TIdHeaderList::AddValue(const std::string& AName, const std::string& AValue) {
  if (AName.empty() || AValue.empty()) return;
  WriteHeaderLine(Add(std::string()), AName, AValue);
}

// Changes the first header of that name and leaves duplicates alone. When folding, the old
// continuation lines go before the rewrite, or ReadValue would join them to the new value.
void TIdHeaderList::SetValue(const std::string& AName, const std::string& AValue) {
  int i = IndexOfName(AName);
  if (!AValue.empty()) {
    if (i < 0) i = Add(std::string());
    else if (FoldLines) DeleteContinuationLines(i);
    WriteHeaderLine(i, AName, AValue);
  } else if (i >= 0) {
    if (FoldLines) DeleteContinuationLines(i);
    Delete(i);
  }
}

// RFC 822 and MIME lists switch between these two rules by header: the two content headers use
// MIME, others RFC 822. HTTP and plain lists keep their own type throughout.
TIdHeaderQuotingType TIdHeaderList::ParamQuoteType(const std::string& AName) const {
  const bool mimeHeader = EqualsNoCase(AName, "Content-Type") || EqualsNoCase(AName, "Content-Disposition");
  if (FQuoteType == QuoteRFC822 && mimeHeader) return QuoteMIME;
  if (FQuoteType == QuoteMIME && !mimeHeader) return QuoteRFC822;
  return FQuoteType;
}

std::string TIdHeaderList::GetParam(const std::string& AName, const std::string& AParam) const {
  return HeaderParamValue(GetValue(AName), AParam, ParamQuoteType(AName));
}

void TIdHeaderList::SetParam(const std::string& AName, const std::string& AParam, const std::string& AValue) {
  SetValue(AName, ReplaceHeaderParam(GetValue(AName), AParam, AValue, ParamQuoteType(AName)));
}

std::string TIdHeaderList::GetAllParams(const std::string& AName) const {
  const std::string value = GetValue(AName);
  size_t p = value.find(';');
  return p == std::string::npos ? std::string() : Trim(std::string_view(value).substr(p + 1));
}

void TIdHeaderList::SetAllParams(const std::string& AName, const std::string& AValue) {
  const std::string value = GetValue(AName);
  // An absent or empty header is left as it is. Otherwise an empty AValue strips the header down
  // to its primary value.
  if (value.empty()) return;
  std::string result = HeaderPrimaryValue(value);
  if (!AValue.empty()) result += "; " + AValue;
  SetValue(AName, result);
}

void TIdHeaderList::AddStdValues(const TStrings* ASrc) {
  BeginUpdate();
  try {
    // AddValue passes over lines lacking a name or a value, and repeated names become separate
    // headers.
    for (int i = 0; i < ASrc->Count(); ++i) AddValue(ASrc->Names(i), ASrc->ValueFromIndex(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TIdHeaderList::AddStrings(const TStrings* Strings) {
  if (dynamic_cast<const TIdHeaderList*>(Strings)) TStringList::AddStrings(Strings);
  else AddStdValues(Strings);
}

void TIdHeaderList::AssignTo(TPersistent* Dest) const {
  auto* strings = dynamic_cast<TStrings*>(Dest);
  if (strings && !dynamic_cast<TIdHeaderList*>(Dest)) ConvertToStdValues(strings);
  else TStringList::AssignTo(Dest);
}

}  // namespace vrn
