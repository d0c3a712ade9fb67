// Readers of the dates that HTTP and mail-style headers carry: the general Internet date (RFC
// 822/1123, RFC 850, asctime and ISO 8601 forms) with the zone text that follows it, zone names
// and numeric offsets, and the cookie date of RFC 6265 section 5.1.1. The writers of HTTP and
// cookie dates are in global.h. Stateless and thread-safe.
//
// Results are TDateTime values; offsets are fractions of a day, positive east of UTC. A date is
// taken to local time with the offset that the local zone had at that date (the C library's
// zone data), so dates on the other side of a daylight-saving change come out right.
#pragma once

#include <string>

#include "rtl/types.h"

namespace vrn {

constexpr const char* RSInvalidCookieTime = "Invalid Cookie Time";
constexpr const char* RSInvalidCookieDayOfMonth = "Invalid Cookie Day of Month";
constexpr const char* RSInvalidCookieMonth = "Invalid Cookie Month";
constexpr const char* RSInvalidCookieYear = "Invalid Cookie Year";
constexpr const char* RSInvalidCookieDateFormat = "Invalid Cookie Date format";

// Parses the date and time at the start of AValue. On success ADateTime is the time as written
// (no zone applied) and AValue keeps the rest, normally the zone, without leading blanks. On
// failure: false and ADateTime 0. Never raises.
bool ParseInternetDate(std::string& AValue, TDateTime& ADateTime);
// "+hhmm" text of the first zone named AZone (ASCII case ignored); "-0000" for an unknown name.
std::string ZoneNameToOffsetText(const std::string& AZone);
// The zone text ("+0100", "+01:00", "+01", "GMT", "EST", ...) as a day fraction; 0 for an
// empty or unusable text.
TDateTime ZoneOffsetToDateTime(const std::string& AText);
// The Internet date in AValue as local time; 0 when it does not parse.
TDateTime InternetDateToLocalTime(const std::string& AValue);
// 1 (Sunday) to 7 for a day name, else 0.
Integer DayNameIndex(const std::string& AText);
// 1 to 12 by the month-name table (English, German, Spanish, Dutch, French, Slovene names and
// abbreviations), else 0.
Integer MonthNameIndex(const std::string& AText);
// An RFC 6265 cookie date as local time; 0 when it does not parse. Never raises.
TDateTime CookieDateToLocalTime(const std::string& AValue);
// UTC minus local time now, so that local time = UTC - bias.
TDateTime LocalToUTCBias();

}  // namespace vrn
