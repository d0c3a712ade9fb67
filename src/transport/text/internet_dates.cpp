/*
 * Turns date texts from message headers and cookies into TDateTime values, and zone names or
 * offsets into a time difference. For headers, ParseInternetDate tries the ISO 8601 form first and
 * the general day-month-year form second, and leaves the unread remainder in its argument.
 * InternetDateToLocalTime reads that remainder as the zone, subtracts it to reach UTC and converts
 * to local time. Cookie dates have a separate parser that sorts tokens by their shape and takes
 * the result as UTC. Parsing errors travel as exceptions inside and come out as false or 0.
 */
#include "transport/text/internet_dates.h"

#include <cctype>
#include <string_view>

#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "transport/core/global.h"

namespace vrn {

namespace {

// The order gives DayNameIndex its result: Sunday is 1 and Saturday 7.
constexpr const char* cDayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Rows of twelve month slots; "" is an empty slot. Matching folds ASCII and the accented Latin
// letters these names use (the names are UTF-8).
constexpr const char* cMonthNames[15][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"JANUARY", "FEBRUARY", "MARCH", "APRIL", "", "JUNE", "JULY", "AUGUST", "SEPTEMBER", "OCTOBER", "NOVEMBER",
     "DECEMBER"},
    {"", "", "", "", "", "", "", "", "SEPT", "", "", ""},
    {"J\xC3\x84N", "", "MRZ", "", "MAI", "JUNI", "JULI", "", "", "OKT", "", "DEZ"},
    {"JANUAR", "FEBRUAR", "M\xC3\x84RZ", "", "MAI", "", "", "", "", "OKTOBER", "", "DEZEMBER"},
    {"ENO", "FBRO", "MZO", "ABR", "", "", "", "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"ENERO", "FBRERO", "MARZO", "ABRIL", "MAYO", "JUNIO", "JULIO", "AGOSTO", "SEPTIEMBRE", "OCTUBRE", "NOVIEMBRE",
     "DICIEMBRE"},
    {"", "", "", "AB", "", "", "", "", "SET", "", "", "DIC"},
    {"", "", "MRT", "", "", "", "", "", "", "", "", ""},
    {"JANUARI", "FEBRUARI", "MAART", "", "MEI", "", "", "AUGUSTUS", "", "", "", ""},
    {"JANV", "F\xC3\x89V", "", "AVR", "", "", "JUIL", "AO\xC3\x9B", "", "", "", "D\xC3\x89" "C"},
    {"JANVIER", "F\xC3\x89VRIER", "MARS", "AVRIL", "", "JUIN", "JUILLET", "AO\xC3\x9BT", "SEPTEMBRE", "OCTOBRE",
     "NOVEMBRE", "D\xC3\x89" "CEMBRE"},
    {"", "F\xC3\x89VR", "", "", "", "", "JUI", "", "", "", "", ""},
    {"", "", "", "", "", "", "", "AVG", "", "", "", ""},
    {"", "", "MAREC", "", "MAJ", "JUNJI", "JULIJ", "AVGUST", "", "", "", ""},
};

// Offset has to be a sign and four digits, because ZoneOffsetToDateTime reads digits 1 to 4 of a
// table entry without checking them.
struct TZonePair {
  const char* Name;
  const char* Offset;
};

// First pair wins: names listed twice keep their first offset.
constexpr TZonePair cZones[] = {
    {"A", "+0100"},     {"ACDT", "+1030"},  {"ACST", "+0930"},  {"ACT", "+0800"},   {"ADT", "-0300"},
    {"AEDT", "+1100"},  {"AEST", "+1000"},  {"AFT", "+0430"},   {"AKDT", "-0800"},  {"AKST", "-0900"},
    {"AMST", "-0300"},  {"AMST", "+0500"},  {"AMT", "-0400"},   {"AMT", "+0400"},   {"ART", "-0300"},
    {"AST", "-0400"},   {"AST", "+0300"},   {"AWDT", "+0900"},  {"AWST", "+0800"},  {"AZOST", "-0100"},
    {"AZT", "+0400"},   {"B", "+0200"},     {"BDT", "+0800"},   {"BIOT", "+0600"},  {"BIT", "-1200"},
    {"BOT", "-0400"},   {"BRT", "-0300"},   {"BST", "+0100"},   {"BST", "+0600"},   {"BTT", "+0600"},
    {"C", "+0300"},     {"CAT", "+0200"},   {"CCT", "+0630"},   {"CDT", "+1030"},   {"CDT", "-0500"},
    {"CEDT", "+0200"},  {"CEST", "+0200"},  {"CET", "+0100"},   {"CHADT", "+1345"}, {"CHAST", "+1245"},
    {"CHOT", "+0800"},  {"ChST", "+1000"},  {"CHUT", "+1000"},  {"CIST", "-0800"},  {"CIT", "+0800"},
    {"CKT", "-1000"},   {"CLST", "-0300"},  {"CLT", "-0400"},   {"COST", "-0400"},  {"COT", "-0500"},
    {"CST", "+1030"},   {"CST", "+0930"},   {"CST", "-0600"},   {"CST", "+0800"},   {"CST", "-0500"},
    {"CT", "+0800"},    {"CVT", "-0100"},   {"CWST", "+0845"},  {"CXT", "+0700"},   {"D", "+0400"},
    {"DAVT", "+0700"},  {"DDUT", "+1000"},  {"DFT", "+0100"},   {"E", "+0500"},     {"EASST", "-0500"},
    {"EAST", "-0600"},  {"EAT", "+0300"},   {"ECT", "-0400"},   {"ECT", "-0500"},   {"EDT", "+1100"},
    {"EDT", "-0400"},   {"EEDT", "+0300"},  {"EEST", "+0300"},  {"EET", "+0200"},   {"EGST", "+0000"},
    {"EGT", "-0100"},   {"EIT", "+0900"},   {"EST", "+1100"},   {"EST", "+1000"},   {"EST", "-0500"},
    {"F", "+0600"},     {"FET", "+0300"},   {"FJT", "+1200"},   {"FKST", "-0300"},  {"FKST", "-0300"},
    {"FKT", "-0400"},   {"FNT", "-0200"},   {"G", "+0700"},     {"GALT", "-0600"},  {"GAMT", "-0900"},
    {"GET", "+0400"},   {"GFT", "-0300"},   {"GILT", "+1200"},  {"GIT", "-0900"},   {"GMT", "+0000"},
    {"GST", "-0200"},   {"GST", "+0400"},   {"GYT", "-0400"},   {"H", "+0800"},     {"HAA", "-0300"},
    {"HAC", "-0500"},   {"HADT", "-0900"},  {"HAE", "-0400"},   {"HAEC", "+0200"},  {"HAP", "-0700"},
    {"HAR", "-0600"},   {"HAST", "-1000"},  {"HAT", "-0230"},   {"HAY", "-0800"},   {"HKT", "+0800"},
    {"HMT", "+0500"},   {"HNA", "-0400"},   {"HNC", "-0600"},   {"HNE", "-0500"},   {"HNP", "-0800"},
    {"HNR", "-0700"},   {"HNT", "-0330"},   {"HNY", "-0900"},   {"HOVT", "+0700"},  {"HST", "-1000"},
    {"I", "+0900"},     {"ICT", "+0700"},   {"IDT", "+0300"},   {"IOT", "+0300"},   {"IRDT", "+0430"},
    {"IRKT", "+0900"},  {"IRST", "+0330"},  {"IST", "+0100"},   {"IST", "+0530"},   {"IST", "+0200"},
    {"JST", "+0900"},   {"K", "+1000"},     {"KGT", "+0600"},   {"KOST", "+1100"},  {"KRAT", "+0700"},
    {"KST", "+0900"},   {"L", "+1100"},     {"LHST", "+1030"},  {"LHST", "+1100"},  {"LINT", "+1400"},
    {"M", "+1200"},     {"MAGT", "+1200"},  {"MART", "-0930"},  {"MAWT", "+0500"},  {"MDT", "-0600"},
    {"MEHSZ", "+0300"}, {"MEST", "+0200"},  {"MESZ", "+0200"},  {"MET", "+0100"},   {"MEZ", "+0100"},
    {"MHT", "+1200"},   {"MIST", "+1100"},  {"MIT", "-0930"},   {"MMT", "+0630"},   {"MSD", "+0400"},
    {"MSK", "+0300"},   {"MST", "-0700"},   {"MST", "+0800"},   {"MST", "+0630"},   {"MUT", "+0400"},
    {"MVT", "+0500"},   {"MYT", "+0800"},   {"N", "-0100"},     {"NCT", "+1100"},   {"NDT", "-0230"},
    {"NFT", "+1130"},   {"NPT", "+0545"},   {"NST", "-0330"},   {"NT", "-0330"},    {"NUT", "-1100"},
    {"NZDT", "+1300"},  {"NZST", "+1200"},  {"O", "-0200"},     {"OMST", "+0700"},  {"ORAT", "+0500"},
    {"P", "-0300"},     {"PDT", "-0700"},   {"PET", "-0500"},   {"PETT", "+1200"},  {"PGT", "+1000"},
    {"PHOT", "+1300"},  {"PKT", "+0500"},   {"PMDT", "-0200"},  {"PMST", "-0300"},  {"PONT", "+1100"},
    {"PST", "-0800"},   {"PST", "+0800"},   {"PYST", "-0300"},  {"PYT", "-0400"},   {"Q", "-0400"},
    {"R", "-0500"},     {"RET", "+0400"},   {"ROTT", "-0300"},  {"S", "-0600"},     {"SAKT", "+1100"},
    {"SAMT", "+0400"},  {"SAST", "+0200"},  {"SBT", "+1100"},   {"SCT", "+0400"},   {"SGT", "+0800"},
    {"SLST", "+0530"},  {"SRT", "-0300"},   {"SST", "-1100"},   {"SST", "+0800"},   {"SYOT", "+0300"},
    {"T", "-0700"},     {"TAHT", "-1000"},  {"THA", "+0700"},   {"TFT", "+0500"},   {"TJT", "+0500"},
    {"TKT", "+1300"},   {"TLT", "+0900"},   {"TMT", "+0500"},   {"TOT", "+1300"},   {"TVT", "+1200"},
    {"U", "-0800"},     {"UCT", "+0000"},   {"ULAT", "+0800"},  {"UT", "+0000"},    {"UTC", "+0000"},
    {"UYST", "-0200"},  {"UYT", "-0300"},   {"UZT", "+0500"},   {"V", "-0900"},     {"VET", "-0430"},
    {"VLAT", "+1000"},  {"VOLT", "+0400"},  {"VOST", "+0600"},  {"VUT", "+1100"},   {"W", "-1000"},
    {"WAKT", "+1200"},  {"WAST", "+0200"},  {"WAT", "+0100"},   {"WDT", "+0900"},   {"WEDT", "+0100"},
    {"WEST", "+0100"},  {"WET", "+0000"},   {"WIT", "+0700"},   {"WST", "+0900"},   {"WST", "+0800"},
    {"X", "-1100"},     {"Y", "-1200"},     {"YAKT", "+1000"},  {"YEKT", "+0600"},  {"Z", "+0000"},
};

// Upper case for ASCII and for the two-byte UTF-8 Latin-1 letters (U+00E0..U+00FE, not U+00F7).
std::string FoldUpper(std::string_view AText) {
  std::string r(AText);
  for (size_t i = 0; i < r.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(r[i]);
    if (c >= 'a' && c <= 'z') {
      r[i] = static_cast<char>(c - 32);
    } else if (c == 0xC3 && i + 1 < r.size()) {
      unsigned char n = static_cast<unsigned char>(r[i + 1]);
      // The second byte of a small letter is 0x20 above its capital: é is C3 A9, É is C3 89. B7 is
      // the division sign and has no capital.
      if (n >= 0xA0 && n <= 0xBE && n != 0xB7) r[i + 1] = static_cast<char>(n - 0x20);
      ++i;
    }
  }
  return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text before the first ADelim, removed from AText together with the delimiter.
std::string Fetch(std::string& AText, char ADelim) {
  // Without the delimiter the whole text is taken and AText ends up empty, so further calls give
  // empty strings instead of failing.
  size_t p = AText.find(ADelim);
  std::string r;
  if (p == std::string::npos) {
    r = AText;
    AText.clear();
  } else {
    r = AText.substr(0, p);
    AText.erase(0, p + 1);
  }
  return r;
}

int64_t ToInt(const std::string& AText) {
  int64_t v;
  if (!TryStrToInt64(Trim(AText), v)) throw EConvertError(Format("'%s' is not a valid integer value", {AText}));
  return v;
}

// Two digits at APos, or false.
bool TwoDigits(const std::string& S, size_t APos, int& AValue) {
  // AValue is written only on success, so a caller's default survives a failed read.
  if (APos + 1 >= S.size() || !IsDigit(S[APos]) || !IsDigit(S[APos + 1])) return false;
  AValue = (S[APos] - '0') * 10 + (S[APos + 1] - '0');
  return true;
}

// The ISO 8601 form; ARest gets what follows the last part read.
bool ParseISO8601(const std::string& S, TDateTime& ADateTime, std::string& ARest) {
  // In "1994-11-06T08:49:37Z" the month is read at index 5, the day at 8, the hour at 11, the
  // minute at 14 and the second at 17, leaving "Z" in ARest. Month and day may be missing and then
  // count as 1. The outputs are set only on success, so after false ParseGeneral can start afresh
  // on the same text.
  if (S.size() < 4 || !IsDigit(S[0]) || !IsDigit(S[1]) || !IsDigit(S[2]) || !IsDigit(S[3])) return false;
  int year = std::stoi(S.substr(0, 4));
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
  size_t p = 4;
  if (p < S.size() && S[p] == '-') {
    if (!TwoDigits(S, p + 1, month)) return false;
    p += 3;
    if (p < S.size() && S[p] == '-') {
      if (!TwoDigits(S, p + 1, day)) return false;
      p += 3;
    }
  }
  if (p < S.size() && S[p] == 'T') {
    if (!TwoDigits(S, p + 1, hour) || p + 3 >= S.size() || S[p + 3] != ':' || !TwoDigits(S, p + 4, minute))
      return false;
    p += 6;
    if (p >= S.size()) return false;  // a time must be followed by something (the zone)
    if (S[p] == ':') {
      if (!TwoDigits(S, p + 1, second)) return false;
      p += 3;
      if (p >= S.size()) return false;
      if (S[p] == '.') {
        size_t q = p + 1;
        while (q < S.size() && IsDigit(S[q])) ++q;
        if (q == p + 1 || q >= S.size()) return false;
        msec = std::stoi(S.substr(p + 1, std::min<size_t>(q - p - 1, 9)));
        p = q;
      }
    }
  }
  TDateTime d, t;
  // A date or time that cannot be encoded makes the ISO form fail, and ParseInternetDate goes on
  // to ParseGeneral.
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, msec, t)) return false;
  ADateTime = d + t;
  ARest = S.substr(p);
  return true;
}

bool ParseGeneral(std::string S, TDateTime& ADateTime, std::string& ARest) {
  // A leading day name ("Sun," "Sunday,") goes; a comma glued to the day gets its space.
  if (DayNameIndex(S.substr(0, 3)) > 0) {
    // "Sun,06 Nov" becomes "Sun, 06 Nov"; without the blank, the Fetch below would remove the day
    // of the month with the name.
    if (S.size() > 3 && S[3] == ',' && (S.size() == 4 || S[4] != ' ')) S = S.substr(0, 4) + " " + S.substr(4);
    Fetch(S, ' ');
    S = TrimLeft(S);
  }
  size_t dash = S.find('-'), space = S.find(' ');
  // A dash counts as separator only ahead of the first blank, as in "06-Nov-94 08:49:37". In "06
  // Nov 1994 08:49:37 -0500" the dash belongs to the zone and the blank separates.
  char sep = (dash != std::string::npos && dash >= 1 && dash < space) ? '-' : ' ';
  int day, month;
  std::string token = Fetch(S, sep);
  // Fetch stops at a single delimiter, so padding such as the two blanks in "Nov  6" has to be
  // trimmed after each part.
  S = TrimLeft(S);
  // Either order is taken: "Nov 6" has its month first, "6 Nov" its day. A day that is not a
  // number becomes 1.
  if (MonthNameIndex(token) > 0) {
    month = MonthNameIndex(token);
    token = Fetch(S, sep);
    S = TrimLeft(S);
    int64_t v;
    day = TryStrToInt64(Trim(token), v) ? static_cast<int>(v) : 1;
  } else {
    int64_t v;
    day = TryStrToInt64(Trim(token), v) ? static_cast<int>(v) : 1;
    token = Fetch(S, sep);
    S = TrimLeft(S);
    month = MonthNameIndex(token);
  }
  std::string yearText = Fetch(S, ' ');
  S = TrimLeft(S);
  int64_t probe;
  // For "Nov 6 08:49:37 1994" the supposed year is "08:49:37". The real year is fetched next, and
  // the time goes back in front of whatever remains, so the time code below sees the usual order.
  if (!TryStrToInt64(Trim(yearText), probe)) {
    // asctime order: month, day, time, year
    std::string timeText = yearText;
    yearText = Fetch(S, ' ');
    S = TrimLeft(S);
    S = S.empty() ? timeText : timeText + " " + S;
  }
  int64_t year = ToInt(yearText);
  std::string trimmedYear = Trim(yearText);
  // The number of characters decides, not the value: "49" is 2049, "50" is 1950, "104" is 2004,
  // and four digits stay as written.
  if (trimmedYear.size() == 2) year += year <= 49 ? 2000 : 1900;
  else if (trimmedYear.size() == 3) year += 1900;
  TDateTime result = EncodeDate(static_cast<int>(year), month, day);

  bool am = false, pm = false;
  size_t p = S.find("AM");
  if (p != std::string::npos) {
    am = true;
    S = S.substr(0, p);
  } else if ((p = S.find("PM")) != std::string::npos) {
    pm = true;
    S = S.substr(0, p);
  }
  size_t dot = S.find('.');
  space = S.find(' ');
  // Times written "08.49.37" are accepted when the dot comes before the first blank.
  char timeSep = (dot != std::string::npos && dot < space) ? '.' : ':';
  // With no time separator S is left whole, so in "06 Nov 1994 GMT" the time is midnight and "GMT"
  // remains for the zone.
  if (S.find(timeSep) != std::string::npos) {
    std::string timeText = Fetch(S, ' ');
    int64_t parts[3] = {0, 0, 0};
    // Parts that are missing or not numeric count as 0, so "08:49" gets zero seconds.
    for (int64_t& part : parts) {
      std::string piece = Fetch(timeText, timeSep);
      if (!TryStrToInt64(Trim(piece), part)) part = 0;
    }
    // 12 AM is hour 0, 12 PM stays 12, and 1 PM becomes 13.
    if (am && parts[0] == 12) parts[0] = 0;
    if (pm && parts[0] < 12) parts[0] += 12;
    result += EncodeTime(static_cast<int>(parts[0]), static_cast<int>(parts[1]), static_cast<int>(parts[2]), 0);
  }
  ADateTime = result;
  ARest = TrimLeft(S);
  return true;
}

// Digits and the colon (0x30 to 0x3A) lie between two ranges, which keeps "08:49:37" in one token.
// The dash is a delimiter, so "06-Nov-94" gives three.
bool IsCookieDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

size_t CountDigits(const std::string& S, size_t APos) {
  size_t n = 0;
  while (APos + n < S.size() && IsDigit(S[APos + n])) ++n;
  return n;
}

// The time reader: false when the token is not a time; raises for an invalid one.
bool ReadCookieTime(const std::string& T, int& H, int& M, int& S) {
  int values[3];
  size_t p = 0;
  for (int i = 0; i < 3; ++i) {
    size_t n = CountDigits(T, p);
    // Two colons have already marked the token as a time, so too many digits here are an error; in
    // the hour or minute they just mean the token is something else.
    if (i == 2 && n > 2) throw EConvertError(RSInvalidCookieTime);
    if (n < 1 || n > 2) return false;
    values[i] = std::stoi(T.substr(p, n));
    p += n;
    if (i < 2) {
      if (p >= T.size() || T[p] != ':') return false;
      ++p;
    }
  }
  H = values[0];
  M = values[1];
  S = values[2];
  if (H > 23 || M > 59 || S > 59) throw EConvertError(RSInvalidCookieTime);
  return true;
}

// One or two digits giving ALow..AHigh; false for a token that does not start with a digit.
bool ReadCookieNumber(const std::string& T, int ALow, int AHigh, const char* AError, int& AValue) {
  size_t n = CountDigits(T, 0);
  if (n == 0) return false;
  // A longer digit run raises instead of being passed on. A four-digit year therefore has to come
  // after the day and the month in the text.
  if (n > 2) throw EConvertError(AError);
  AValue = std::stoi(T.substr(0, n));
  if (AValue < ALow || AValue > AHigh) throw EConvertError(AError);
  return true;
}

bool ReadCookieMonth(const std::string& T, int& AMonth) {
  static constexpr const char* names[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  // Three letters decide, so "November" works like "Nov"; a token without a month name may still
  // be a number from 1 to 12.
  if (T.size() >= 3) {
    for (int i = 0; i < 12; ++i)
      if (SameText(T.substr(0, 3), names[i])) {
        AMonth = i + 1;
        return true;
      }
  }
  return ReadCookieNumber(T, 1, 12, RSInvalidCookieMonth, AMonth);
}

bool ReadCookieYear(const std::string& T, int& AYear) {
  size_t n = CountDigits(T, 0);
  if (n < 2 || n > 4) return false;
  AYear = std::stoi(T.substr(0, n));
  // "94" becomes 1994 and "69" becomes 2069. A three-digit year is left as it is and fails the
  // 1601 limit below.
  if (AYear >= 70 && AYear <= 99) AYear += 1900;
  else if (AYear >= 0 && AYear <= 69) AYear += 2000;
  if (AYear < 1601) throw EConvertError(RSInvalidCookieYear);
  return true;
}

TDateTime ParseCookieDate(const std::string& AValue) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < AValue.size()) {
    while (i < AValue.size() && IsCookieDelimiter(static_cast<unsigned char>(AValue[i]))) ++i;
    size_t start = i;
    while (i < AValue.size() && !IsCookieDelimiter(static_cast<unsigned char>(AValue[i]))) ++i;
    if (i == start) break;
    std::string token = AValue.substr(start, i - start);
    // Each token goes to the first part still open that accepts it. In "Sun, 06 Nov 1994 08:49:37
    // GMT", "Sun" fits none and is ignored, "06" is no time and becomes the day, "Nov" the month,
    // "1994" the year, and the next token the time. "GMT" finds all parts filled. The order of
    // these tests matters, since "06" could also be read as a month or a year.
    if (!haveTime && ReadCookieTime(token, hour, minute, second)) haveTime = true;
    else if (!haveDay && ReadCookieNumber(token, 1, 31, RSInvalidCookieDayOfMonth, day)) haveDay = true;
    else if (!haveMonth && ReadCookieMonth(token, month)) haveMonth = true;
    else if (!haveYear && ReadCookieYear(token, year)) haveYear = true;
  }
  if (!(haveTime && haveDay && haveMonth && haveYear)) throw EConvertError(RSInvalidCookieDateFormat);
  return EncodeDateTime(year, month, day, hour, minute, second, 0);
}

}  // namespace

Integer DayNameIndex(const std::string& AText) {
  for (int i = 0; i < 7; ++i)
    if (SameText(AText, cDayNames[i])) return i + 1;
  return 0;
}

Integer MonthNameIndex(const std::string& AText) {
  if (AText.empty()) return 0;
  // The table is in capitals, so folding the input is enough: "März" becomes "MÄRZ" and gives 3.
  // The whole name must match, not just its start.
  std::string folded = FoldUpper(AText);
  for (const auto& row : cMonthNames)
    for (int m = 0; m < 12; ++m)
      if (row[m][0] != '\0' && folded == row[m]) return m + 1;
  return 0;
}

// On success AValue keeps just the unread rest: "Sun, 06 Nov 1994 08:49:37 GMT" leaves "GMT". On
// failure AValue is unchanged and ADateTime is 0.
bool ParseInternetDate(std::string& AValue, TDateTime& ADateTime) {
  ADateTime = 0;
  std::string text = Trim(AValue);
  if (text.empty()) return false;
  try {
    std::string rest;
    TDateTime result;
    if (ParseISO8601(text, result, rest) || ParseGeneral(text, result, rest)) {
      ADateTime = result;
      AValue = TrimLeft(rest);
      return true;
    }
  } catch (const std::exception&) {
  }
  ADateTime = 0;
  return false;
}

// Table order settles names listed more than once: "MST" gives -0700 although +0800 and +0630
// follow. An unknown name comes out as a zero offset.
std::string ZoneNameToOffsetText(const std::string& AZone) {
  for (const TZonePair& z : cZones)
    if (SameText(AZone, z.Name)) return z.Offset;
  return "-0000";
}

TDateTime ZoneOffsetToDateTime(const std::string& AText) {
  std::string token = Trim(AText);
  size_t space = token.find(' ');
  // Text after the first blank, such as a comment behind the offset, is ignored.
  if (space != std::string::npos) token.resize(space);
  if (token.empty()) return 0;
  if (token[0] == '+' || token[0] == '-') {
    // "+01:00" becomes "+0100" and "-05" becomes "-0500"; other lengths or non-digits give 0.
    if (token.size() == 6 && token[3] == ':') token.erase(3, 1);
    else if (token.size() == 3) token += "00";
    if (token.size() != 5) return 0;
    for (size_t i = 1; i < 5; ++i)
      if (!IsDigit(token[i])) return 0;
  } else {
    token = ZoneNameToOffsetText(token);
  }
  int hours = (token[1] - '0') * 10 + (token[2] - '0');
  int minutes = (token[3] - '0') * 10 + (token[4] - '0');
  TDateTime offset;
  // TDateTime counts days, so "-0230" gives minus 2.5/24. Hours and minutes that form no time of
  // day give 0.
  if (!TryEncodeTime(hours, minutes, 0, 0, offset)) return 0;
  return token[0] == '-' ? -offset : offset;
}

TDateTime InternetDateToLocalTime(const std::string& AValue) {
  // The copy is needed because ParseInternetDate cuts its argument down to the zone text, which is
  // read next.
  std::string text = AValue;
  TDateTime parsed;
  if (!ParseInternetDate(text, parsed)) return 0;
  // The offset is subtracted: 08:49 with "-0500" is 13:49 UTC. A date without a zone has offset 0
  // and counts as UTC.
  return UTCToLocal(parsed - ZoneOffsetToDateTime(text));
}

TDateTime CookieDateToLocalTime(const std::string& AValue) {
  TDateTime utc;
  try {
    utc = ParseCookieDate(AValue);
  } catch (const std::exception&) {
    return 0;
  }
  return UTCToLocal(utc);
}

// The sign is turned round: where LocalOffsetFromUTC gives plus two hours, this gives minus two.
TDateTime LocalToUTCBias() { return -LocalOffsetFromUTC(); }

}  // namespace vrn
