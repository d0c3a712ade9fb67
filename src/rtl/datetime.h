// TDateTime: a double counting days from 1899-12-30, local time unless a routine says UTC.
// Wall-clock values are for people; time limits use GetTickCount64.
#pragma once

#include <string>
#include <string_view>

#include "rtl/types.h"

namespace vrn {

constexpr double HoursPerDay = 24;
constexpr double MinsPerDay = 24 * 60;
constexpr double SecsPerDay = 24 * 60 * 60;
constexpr double MSecsPerDay = 24.0 * 60 * 60 * 1000;
constexpr int64_t UnixDateDelta = 25569;  // days from 1899-12-30 to 1970-01-01

bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec,
                    int& msec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime dt);

TDateTime Now();     // local
TDateTime NowUTC();  // UTC
TDateTime Date();
TDateTime Time();

// The local offset from UTC in minutes at the given local (or UTC) moment, daylight saving
// included: positive east of Greenwich.
int LocalOffsetMinutesAt(TDateTime localTime);
int UTCOffsetMinutesAtUTC(TDateTime utcTime);
TDateTime LocalToUTC(TDateTime localTime);
TDateTime UTCToLocal(TDateTime utcTime);

int64_t DateTimeToUnix(TDateTime dt, bool inputIsUTC = true);
TDateTime UnixToDateTime(int64_t unixSeconds, bool returnUTC = true);

TDateTime IncMilliSecond(TDateTime dt, int64_t n = 1);
TDateTime IncSecond(TDateTime dt, int64_t n = 1);
TDateTime IncMinute(TDateTime dt, int64_t n = 1);
TDateTime IncHour(TDateTime dt, int64_t n = 1);
TDateTime IncDay(TDateTime dt, int64_t n = 1);
// Whole units between two moments, always >= 0.
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t MinutesBetween(TDateTime a, TDateTime b);

// Delphi format tokens: yyyy yy m mm mmm mmmm d dd ddd dddd h hh n nn s ss z zzz am/pm ampm
// "quoted" 'quoted', '/' date and ':' time separators (invariant: '/' and ':').
std::string FormatDateTime(std::string_view fmt, TDateTime dt);
std::string DateTimeToStr(TDateTime dt);

}  // namespace vrn
