// What every caller of the HTTP Server API shares: this program's declarations of the API's
// enumerations (in the API's numbering), the reason phrases, and the two tables of known header
// names (request headers by their API index, and the keys that sort the lines of a reply into
// the API's known and unknown response headers).
//
// Plain tables and functions without state: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rtl/types.h"

namespace vrn {

// The API's request verbs, 0 to 20.
enum THttpVerb : uint8_t {
  hvUnparsed, hvUnknown, hvInvalid, hvOPTIONS, hvGET, hvHEAD, hvPOST, hvPUT, hvDELETE, hvTRACE, hvCONNECT,
  hvTRACK, hvMOVE, hvCOPY, hvPROPFIND, hvPROPPATCH, hvMKCOL, hvLOCK, hvUNLOCK, hvSEARCH, hvMaximum
};

enum THttpChunkType : uint8_t { hctFromMemory, hctFromFileHandle, hctFromFragmentCache };

// The kernel log's formats, rollovers, flags and fields as the engine's LogStart takes them.
enum THttpApiLoggingType : uint8_t { hltW3C, hltIIS, hltNCSA, hltRaw };
enum THttpApiLoggingRollOver : uint8_t { hlrSize, hlrDaily, hlrWeekly, hlrMonthly, hlrHourly };
// Bits 0 to 3 are the API's logging flags 1, 2, 4 and 8.
enum THttpApiLoggingFlag : uint8_t { hlfLocalTimeRollover, hlfUseUTF8Conversion, hlfLogErrorsOnly, hlfLogSuccessOnly };
using THttpApiLoggingFlags = TSet<THttpApiLoggingFlag>;
// Bit i is the API's log field 2^i.
enum THttpApiLogField : uint8_t {
  hlfDate, hlfTime, hlfClientIP, hlfUserName, hlfSiteName, hlfComputerName, hlfServerIP, hlfMethod, hlfURIStem,
  hlfURIQuery, hlfStatus, hlfWIN32Status, hlfBytesSent, hlfBytesRecv, hlfTimeTaken, hlfServerPort, hlfUserAgent,
  hlfCookie, hlfReferer, hlfVersion, hlfHost, hlfSubStatus
};
using THttpApiLogFields = TSet<THttpApiLogField>;
// All 22 fields.
constexpr uint32_t cvrnHttpApiAllLogFields = 0x3FFFFF;

// The API's known request headers, in its index order (0 to 40).
constexpr int cvrnHttpKnownRequestHeaders = 41;
extern const char* const cvrnHttpRequestHeaderNames[cvrnHttpKnownRequestHeaders];
// The keys of its known response headers (0 to 29): upper case with the colon. Key 1 is
// "_CONNECTION:", which no header line matches, so a reply's Connection line always travels as
// an unknown header.
constexpr int cvrnHttpKnownResponseHeaders = 30;
extern const char* const cvrnHttpResponseHeaderKeys[cvrnHttpKnownResponseHeaders];

// The walk of ParseResponseHeaders over a reply's header text, without the API's records: each
// line that starts with one of the response keys (letters in either case, the colon right after
// the name) goes to aKnown with the key's index and its value; any other line with a colon goes
// to aUnknown with the name (not trimmed) and the value. A value starts after the colon and its
// spaces and ends at the first character below 0x20 (a tab cuts it); a line without a colon
// (the status line) is skipped; a NUL ends the text. The views point into aText.
void SortResponseHeaderLines(std::string_view aText,
                             const std::function<void(int aIndex, std::string_view aValue)>& aKnown,
                             const std::function<void(std::string_view aName, std::string_view aValue)>& aUnknown);

// The verb's name for hvOPTIONS to hvSEARCH, '' for the others.
std::string HttpVerbName(THttpVerb aVerb);
// The reason phrase of a status code ("Moved Temporarily" for 302); a code outside the table
// gives its decimal digits ("299").
std::string StatusReasonText(Integer aCode);

}  // namespace vrn
