/*
 * Converts between calendar fields, Unix seconds and day-count doubles, and formats the doubles as
 * text. Encoding goes through TryEncodeDate and TryEncodeTime, which check ranges; decoding goes
 * through DecodeDateTime, on which FormatDateTime and the struct tm conversion also rely. The
 * current time comes from clock_gettime and is split into fields by the C library, so local
 * results depend on the process's time zone setting. A value doesn't carry its zone: the caller
 * has to know whether it holds local time or UTC and pick the matching function or flag.
 */
#include "rtl/datetime.h"

#include <sys/time.h>

#include <cmath>
#include <ctime>

#include "rtl/sysutils.h"

namespace vrn {

namespace {

const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Days from 0001-01-01 to the given date (proleptic Gregorian), as the platform counts them.
int64_t DateToDays(int y, int m, int d) {
  static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t yy = y - 1;
  // Whole years before y give 365 days each plus their leap days. For 1899-12-30, yy is 1898:
  // 692770 + 474 - 18 + 4 + 334 + 30 = 693594, the value of kDaysTo18991230.
  int64_t days = yy * 365 + yy / 4 - yy / 100 + yy / 400 + cum[m - 1] + d;
  if (m > 2 && IsLeapYear(y)) ++days;
  return days;
}

constexpr int64_t kDaysTo18991230 = 693594;  // DateToDays(1899, 12, 30)

TDateTime TimespecToDateTime(const timespec& ts, bool local) {
  time_t secs = ts.tv_sec;
  struct tm tm;
  if (local) localtime_r(&secs, &tm);
  else gmtime_r(&secs, &tm);
  TDateTime d = EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Nanoseconds are cut, not rounded, to whole milliseconds: 999999999 ns gives 999 ms, so the
  // fraction can't spill into the next second.
  TDateTime t = (tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec) / SecsPerDay +
                static_cast<double>(ts.tv_nsec / 1000000) / MSecsPerDay;
  return d + t;
}

void DateTimeToTm(TDateTime dt, struct tm& tm) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative tm_isdst asks mktime to work out itself whether daylight saving applies; 0 would
  // claim standard time and could shift summer times by the saving.
  tm.tm_isdst = -1;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

int DaysInAMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return days[month - 1] + ((month == 2 && IsLeapYear(year)) ? 1 : 0);
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  // The month is tested before DateToDays uses it as a table index, and the day limit follows the
  // leap year: 2023-02-29 fails, 2024-02-29 passes. On failure out is left untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
    return false;
  out = static_cast<double>(DateToDays(year, month, day) - kDaysTo18991230);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
    return false;
  out = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, min, sec, msec);
  // Before day 0 the time is subtracted, so its size still counts forwards within the date:
  // 1899-12-29 06:00 is -1 - 0.25 = -1.25. DecodeDateTime undoes this with trunc and fabs, giving
  // day -1 and 0.25 again.
  return d >= 0 ? d + t : d - t;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec,
                    int& msec) {
  // The integral part is the date; the fraction counts the time of day forwards from it, also
  // for dates before 1899-12-30.
  double whole = std::trunc(dt);
  int64_t days = static_cast<int64_t>(whole);
  // Rounding to the nearest millisecond absorbs the error of binary fractions; cutting could turn
  // 12:00:01.000 into 12:00:00.999.
  int64_t msOfDay = std::llround(std::fabs(dt - whole) * MSecsPerDay);
  // Rounding can reach a full day, which would decode as hour 24. For 1.9999999999 the fraction
  // gives 86400000 ms, so the time wraps to 00:00 and the day becomes 2.
  if (msOfDay >= 86400000LL) {
    msOfDay -= 86400000LL;
    days += dt < 0 ? -1 : 1;
  }
  hour = static_cast<int>(msOfDay / 3600000);
  min = static_cast<int>(msOfDay / 60000 % 60);
  sec = static_cast<int>(msOfDay / 1000 % 60);
  msec = static_cast<int>(msOfDay % 1000);

  // Civil date from day number (days since 1970-01-01), Howard Hinnant's algorithm.
  int64_t z = days - UnixDateDelta + 719468;
  // Eras are 400-year blocks of 146097 days. Division cuts towards zero, so a negative z is moved
  // down first to get a floor and keep doe within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so their civil
  // year is one higher.
  year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  int h, mi, s, ms;
  DecodeDateTime(dt, year, month, day, h, mi, s, ms);
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  int y, mo, d;
  DecodeDateTime(dt, y, mo, d, hour, min, sec, msec);
}

int DayOfWeek(TDateTime dt) {
  int64_t days = static_cast<int64_t>(std::floor(dt));
  // 1899-12-30 was a Saturday (7).
  int64_t r = ((days % 7) + 7 + 6) % 7;
  return static_cast<int>(r) + 1;
}

TDateTime Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimespecToDateTime(ts, true);
}

TDateTime NowUTC() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimespecToDateTime(ts, false);
}

// Date and Time each read the clock anew, so a pair of calls can straddle midnight; split one
// Now() value when both parts must match.
TDateTime Date() { return std::floor(Now()); }
TDateTime Time() {
  TDateTime n = Now();
  return n - std::floor(n);
}

// Turns the local fields into an instant with mktime, then reads the offset the C library reports
// for that instant, so a winter date gets the winter offset even when asked in summer.
int LocalOffsetMinutesAt(TDateTime localTime) {
  struct tm tm;
  DateTimeToTm(localTime, tm);
  time_t t = mktime(&tm);  // resolves daylight saving for that date
  struct tm lt;
  localtime_r(&t, &lt);
  return static_cast<int>(lt.tm_gmtoff / 60);
}

int UTCOffsetMinutesAtUTC(TDateTime utcTime) {
  time_t t = static_cast<time_t>(DateTimeToUnix(utcTime, true));
  struct tm lt;
  localtime_r(&t, &lt);
  return static_cast<int>(lt.tm_gmtoff / 60);
}

TDateTime LocalToUTC(TDateTime localTime) {
  return localTime - LocalOffsetMinutesAt(localTime) / MinsPerDay;
}

TDateTime UTCToLocal(TDateTime utcTime) {
  return utcTime + UTCOffsetMinutesAtUTC(utcTime) / MinsPerDay;
}

int64_t DateTimeToUnix(TDateTime dt, bool inputIsUTC) {
  if (!inputIsUTC) dt = LocalToUTC(dt);
  return static_cast<int64_t>(std::llround((dt - UnixDateDelta) * SecsPerDay));
}

TDateTime UnixToDateTime(int64_t unixSeconds, bool returnUTC) {
  TDateTime r = unixSeconds / SecsPerDay + UnixDateDelta;
  return returnUTC ? r : UTCToLocal(r);
}

TDateTime IncMilliSecond(TDateTime dt, int64_t n) { return dt + n / MSecsPerDay; }
TDateTime IncSecond(TDateTime dt, int64_t n) { return dt + n / SecsPerDay; }
TDateTime IncMinute(TDateTime dt, int64_t n) { return dt + n / MinsPerDay; }
TDateTime IncHour(TDateTime dt, int64_t n) { return dt + n / HoursPerDay; }
TDateTime IncDay(TDateTime dt, int64_t n) { return dt + static_cast<double>(n); }

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  return static_cast<int64_t>(std::floor(std::fabs(a - b) * MSecsPerDay + 1e-6));
}
int64_t SecondsBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 1000; }
int64_t MinutesBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 60000; }

std::string FormatDateTime(std::string_view fmt, TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  bool ampm = false;
  {
    std::string up = UpperCase(fmt);
    ampm = up.find("AM/PM") != std::string::npos || up.find("AMPM") != std::string::npos ||
           up.find("A/P") != std::string::npos;
  }
  std::string out;
  size_t i = 0, n = fmt.size();
  bool lastWasHour = false;
  auto two = [](int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return std::string(b);
  };
  auto count = [&](char c) {
    size_t k = i;
    while (k < n && std::toupper(static_cast<unsigned char>(fmt[k])) == c) ++k;
    return k - i;
  };
  while (i < n) {
    char c = fmt[i];
    char uc = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == '"' || c == '\'') {
      size_t e = fmt.find(c, i + 1);
      if (e == std::string_view::npos) e = n;
      out.append(fmt.substr(i + 1, e - i - 1));
      i = e < n ? e + 1 : n;
      continue;
    }
    if (uc == 'Y') {
      size_t k = count('Y');
      if (k <= 2) out += two(y % 100);
      else {
        char b[8];
        std::snprintf(b, sizeof b, "%04d", y);
        out += b;
      }
      i += k;
      lastWasHour = false;
    } else if (uc == 'M') {
      size_t k = count('M');
      // One or two m mean minutes when the last date or time field before them was the hour;
      // separators leave lastWasHour set. So "hh:mm" gives hours and minutes, while "yyyy-mm"
      // gives the month. Use n for minutes elsewhere.
      if (lastWasHour && k <= 2) {
        out += k == 1 ? std::to_string(mi) : two(mi);
      } else if (k == 1) out += std::to_string(mo);
      else if (k == 2) out += two(mo);
      else if (k == 3) out += kShortMonths[mo - 1];
      else out += kLongMonths[mo - 1];
      i += k;
      lastWasHour = false;
    } else if (uc == 'D') {
      size_t k = count('D');
      int dow = DayOfWeek(dt) - 1;
      if (k == 1) out += std::to_string(d);
      else if (k == 2) out += two(d);
      else if (k == 3) out += kShortDays[dow];
      else out += kLongDays[dow];
      i += k;
      lastWasHour = false;
    } else if (uc == 'H') {
      size_t k = count('H');
      int hh = h;
      if (ampm) {
        hh = h % 12;
        if (hh == 0) hh = 12;
      }
      out += k == 1 ? std::to_string(hh) : two(hh);
      i += k;
      lastWasHour = true;
    } else if (uc == 'N') {
      size_t k = count('N');
      out += k == 1 ? std::to_string(mi) : two(mi);
      i += k;
      lastWasHour = false;
    } else if (uc == 'S') {
      size_t k = count('S');
      out += k == 1 ? std::to_string(s) : two(s);
      i += k;
      lastWasHour = false;
    } else if (uc == 'Z') {
      size_t k = count('Z');
      char b[8];
      if (k >= 3) std::snprintf(b, sizeof b, "%03d", ms);
      else std::snprintf(b, sizeof b, "%d", ms);
      out += b;
      i += k;
    } else if (uc == 'A' && UpperCase(fmt.substr(i, 5)) == "AM/PM") {
      out += h < 12 ? "AM" : "PM";
      i += 5;
    } else if (uc == 'A' && UpperCase(fmt.substr(i, 4)) == "AMPM") {
      out += h < 12 ? "AM" : "PM";
      i += 4;
    } else if (uc == 'A' && UpperCase(fmt.substr(i, 3)) == "A/P") {
      out += h < 12 ? "A" : "P";
      i += 3;
    } else if (uc == 'C') {
      // The nested format holds no c, so the recursion ends after one level.
      out += FormatDateTime("m/d/yyyy h:nn:ss", dt);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string DateTimeToStr(TDateTime dt) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", dt); }

}  // namespace vrn
