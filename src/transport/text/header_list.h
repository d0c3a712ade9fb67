// Message headers as a string list of "Name: value" lines, with continuation lines unfolded on
// read and long values folded on write, case-insensitive access by name, and the parameters
// inside header values (";"-separated, quoted per RFC 822, MIME or HTTP rules). Also the free
// routines that parse and rebuild header values. Plain single-threaded objects; whoever makes a
// list owns it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "rtl/strings.h"

namespace vrn {

enum TIdHeaderQuotingType : uint8_t { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

class TIdHeaderList : public TStringList {
 public:
  explicit TIdHeaderList(TIdHeaderQuotingType AQuoteType);
  VRN_CLASSNAME(TIdHeaderList)

  // Written between name and value; reading looks only for its text without trailing blanks.
  const std::string& NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(const std::string& AValue);
  bool UnfoldLines = true;
  bool FoldLines = true;
  // Column limit of folding; the maximum (the default with QuoteHTTP) never folds.
  int FoldLength = 78;

  // The text of line Index before the separator (not trimmed; '' without one).
  std::string GetName(int Index) const;
  std::string Names(int Index) const { return GetName(Index); }
  // First line whose name equals AName without regard to ASCII case; -1 when none.
  int IndexOfName(const std::string& AName) const;
  // The value of the first header named AName, continuation lines joined; '' when absent.
  std::string GetValue(const std::string& AName) const;
  std::string Values(const std::string& AName) const { return GetValue(AName); }
  // Replaces the first header named AName or appends one; an empty AValue deletes it.
  void SetValue(const std::string& AName, const std::string& AValue);
  void SetValues(const std::string& AName, const std::string& AValue) { SetValue(AName, AValue); }
  // Appends a new header when both are non-empty (duplicates allowed).
  void AddValue(const std::string& AName, const std::string& AValue);
  // Adds the value of every header named AName to ADest, in list order.
  void Extract(const std::string& AName, TStrings* ADest) const;

  std::string GetParam(const std::string& AName, const std::string& AParam) const;
  std::string Params(const std::string& AName, const std::string& AParam) const { return GetParam(AName, AParam); }
  // Sets, or with an empty AValue removes, parameter AParam inside header AName.
  void SetParam(const std::string& AName, const std::string& AParam, const std::string& AValue);
  // The value after the first ";", trimmed.
  std::string GetAllParams(const std::string& AName) const;
  std::string AllParams(const std::string& AName) const { return GetAllParams(AName); }
  void SetAllParams(const std::string& AName, const std::string& AValue);

  // Appends every header to ADest as a name=value line (ADest's own separator).
  void ConvertToStdValues(TStrings* ADest) const;
  // AddValue for every name=value line of ASrc.
  void AddStdValues(const TStrings* ASrc);
  using TStringList::AddStrings;
  // Another header list is copied as it stands; any other list is taken as name=value lines.
  void AddStrings(const TStrings* Strings) override;

 protected:
  // A string list (not a header list) receives name=value lines.
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::string ReadValue(int& I) const;
  void SkipHeader(int& I) const;
  void DeleteContinuationLines(int AIndex);
  void WriteHeaderLine(int AIndex, const std::string& AName, const std::string& AValue);
  TIdHeaderQuotingType ParamQuoteType(const std::string& AName) const;

  TIdHeaderQuotingType FQuoteType;
  std::string FNameValueSeparator = ": ";
};

// ---------------------------------------------------------------------------------------------
// Header values
// ---------------------------------------------------------------------------------------------

// The text before the first ";", trimmed.
std::string HeaderPrimaryValue(const std::string& AHeaderLine);
// Adds the parameters after the primary value to AItems as name=value lines; a quoted value
// has HeaderParamQuotedMarker() as its line's object. Malformed parameters are skipped.
void SplitHeaderParams(const std::string& AHeaderLine, TStrings* AItems, TIdHeaderQuotingType AQuoteType);
// The non-nil object that marks a parameter written as a quoted string.
TObject* HeaderParamQuotedMarker();
std::string HeaderParamValue(const std::string& AHeaderLine, const std::string& AParamName,
                             TIdHeaderQuotingType AQuoteType);
// The header value with the parameter set (added when absent) or, for an empty AValue, removed.
std::string ReplaceHeaderParam(const std::string& AHeaderLine, const std::string& AParamName,
                               const std::string& AValue, std::string& VOld, TIdHeaderQuotingType AQuoteType);
std::string ReplaceHeaderParam(const std::string& AHeaderLine, const std::string& AParamName,
                               const std::string& AValue, TIdHeaderQuotingType AQuoteType);
std::string DeleteHeaderParam(const std::string& AHeaderLine, const std::string& AParamName,
                              std::string& VOld, TIdHeaderQuotingType AQuoteType);
std::string DeleteHeaderParam(const std::string& AHeaderLine, const std::string& AParamName,
                              TIdHeaderQuotingType AQuoteType);

bool MatchMediaType(const std::string& AValue, const std::string& AMediaType);
bool MediaTypeIs(const std::string& AHeaderLine, const std::string& AMediaType);
bool MediaTypeIsOneOf(const std::string& AHeaderLine, std::initializer_list<std::string> AMediaTypes);
std::string MediaSubtypePart(const std::string& AHeaderLine);

// 1-based position of the first character of AText from AStartPos on (within ALength
// characters; -1 = to the end) that occurs in AChars; 0 when none or AChars is empty.
// AStartPos below 1 is a caller error (EAssertionFailed).
int64_t PosFirstOf(std::string_view AChars, std::string_view AText, int64_t ALength = -1, int64_t AStartPos = 1);
// The same for the first character that does not occur in AChars.
int64_t PosFirstNotOf(std::string_view AChars, std::string_view AText, int64_t ALength = -1, int64_t AStartPos = 1);
// Every character from AMin to AMax inclusive; empty when AMax < AMin.
std::string CharsBetween(char AMin, char AMax);

// The folding scan: breaks ALine after break characters (never inside double quotes) so that
// pieces stay within AMaxCol columns, joining them with ABreakStr.
std::string WrapLine(const std::string& ALine, const std::string& ABreakStr, std::string_view ABreakChars,
                     int AMaxCol);

}  // namespace vrn
