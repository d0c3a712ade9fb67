// Internet and cookie dates: the three HTTP forms, ISO 8601, zones, two-digit years, AM/PM,
// and the RFC 6265 cookie-date algorithm.
#include "transport/text/internet_dates.h"

#include <gtest/gtest.h>

#include "rtl/datetime.h"
#include "transport/core/global.h"

namespace vrn {
namespace {

const TDateTime k1994 = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);

TEST(InternetDates, ParsesTheThreeHttpFormsAndKeepsTheZone) {
  struct {
    const char* Text;
    const char* Zone;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "GMT"},   // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", "GMT"},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", ""},           // asctime
      {"Sun,06 Nov 1994 08:49:37 GMT", "GMT"},
  };
  for (const auto& c : cases) {
    std::string value = c.Text;
    TDateTime dt;
    ASSERT_TRUE(ParseInternetDate(value, dt)) << c.Text;
    EXPECT_NEAR(dt, k1994, 1e-9) << c.Text;
    EXPECT_EQ(value, c.Zone) << c.Text;
  }
}

TEST(InternetDates, IsoForms) {
  std::string v = "2020-01-02T03:04:05Z";
  TDateTime dt;
  ASSERT_TRUE(ParseInternetDate(v, dt));
  EXPECT_NEAR(dt, EncodeDateTime(2020, 1, 2, 3, 4, 5, 0), 1e-9);
  EXPECT_EQ(v, "Z");
  v = "2020-01-02T03:04:05.123+01:00";
  ASSERT_TRUE(ParseInternetDate(v, dt));
  EXPECT_NEAR(dt, EncodeDateTime(2020, 1, 2, 3, 4, 5, 123), 1e-9);
  EXPECT_EQ(v, "+01:00");
  v = "2020-01-02";
  ASSERT_TRUE(ParseInternetDate(v, dt));
  EXPECT_NEAR(dt, EncodeDate(2020, 1, 2), 1e-9);
  v = "2020-01-02T03:04:05";
  EXPECT_FALSE(ParseInternetDate(v, dt));
  EXPECT_EQ(dt, 0);
}

TEST(InternetDates, YearsHoursAndGarbage) {
  struct {
    const char* Text;
    TDateTime Expected;  // 0: must not parse
  } cases[] = {
      {"06 Nov 94", EncodeDate(1994, 11, 6)},
      {"06 Nov 49", EncodeDate(2049, 11, 6)},
      {"06 Nov 50", EncodeDate(1950, 11, 6)},
      {"06 Nov 1994 08:49:37 PM", EncodeDateTime(1994, 11, 6, 20, 49, 37, 0)},
      {"06 Nov 1994 12:00:00 AM", EncodeDate(1994, 11, 6)},
      {"", 0},
      {"garbage", 0},
      {"Sun, 31 Feb 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 25:49:37 GMT", 0},
  };
  for (const auto& c : cases) {
    std::string v = c.Text;
    TDateTime dt;
    EXPECT_EQ(ParseInternetDate(v, dt), c.Expected != 0) << c.Text;
    EXPECT_NEAR(dt, c.Expected, 1e-9) << c.Text;
  }
}

TEST(InternetDates, ZoneOffsets) {
  const double hour = 1.0 / 24;
  struct {
    const char* Zone;
    double Offset;
  } cases[] = {{"+0100", hour},      {"+01:00", hour},         {"+01", hour}, {"-0530", -5.5 * hour},
               {"EST", 11 * hour},   {"CST", 10.5 * hour},     {"gmt", 0},    {"XYZ", 0},
               {"", 0},              {"+2500", 0},             {"+01x0", 0},  {"Z junk", 0}};
  for (const auto& c : cases) EXPECT_NEAR(ZoneOffsetToDateTime(c.Zone), c.Offset, 1e-9) << c.Zone;
  EXPECT_EQ(ZoneNameToOffsetText("nope"), "-0000");
}

TEST(InternetDates, ToLocalTimeAppliesTheZoneAndThatDatesOwnOffset) {
  // Both ends of the year, so a zone with daylight saving sees both of its offsets.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 09:49:37 +0100"}) {
    TDateTime local = InternetDateToLocalTime(text);
    EXPECT_NEAR(LocalToUTC(local), k1994, 1e-6) << text;
  }
  TDateTime summer = InternetDateToLocalTime("Mon, 06 Jul 2020 12:00:00 GMT");
  EXPECT_NEAR(LocalToUTC(summer), EncodeDateTime(2020, 7, 6, 12, 0, 0, 0), 1e-6);
  EXPECT_EQ(InternetDateToLocalTime("not a date"), 0);
}

TEST(InternetDates, HttpDateWritersRoundTrip) {
  EXPECT_EQ(GMTToHttpDateText(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  TDateTime local = UTCToLocal(k1994);
  EXPECT_NEAR(InternetDateToLocalTime(LocalToHttpDateText(local)), local, 1e-6);
  EXPECT_NEAR(CookieDateToLocalTime(LocalToCookieDateText(local, true)), local, 1e-6);
}

TEST(InternetDates, CookieDates) {
  struct {
    const char* Text;
    TDateTime UTC;  // 0: invalid
  } cases[] = {
      {"Wed, 09 Jun 2021 10:18:14 GMT", EncodeDateTime(2021, 6, 9, 10, 18, 14, 0)},
      {"09-Jun-2021 10:18:14", EncodeDateTime(2021, 6, 9, 10, 18, 14, 0)},
      {"Wed, 09-Jun-21 10:18:14 GMT", EncodeDateTime(2021, 6, 9, 10, 18, 14, 0)},
      {"Wed, 09 Jun 99 10:18:14 GMT", EncodeDateTime(1999, 6, 9, 10, 18, 14, 0)},
      {"1 Jan 1600 00:00:00", 0},
      {"32 Jan 2020 00:00:00", 0},
      {"31 Apr 2020 00:00:00", 0},
      {"09 Jun 2021", 0},
      {"09 Jun 2021 24:00:00", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    TDateTime local = CookieDateToLocalTime(c.Text);
    if (c.UTC == 0) EXPECT_EQ(local, 0) << c.Text;
    else EXPECT_NEAR(LocalToUTC(local), c.UTC, 1e-6) << c.Text;
  }
}

TEST(InternetDates, NameTables) {
  EXPECT_EQ(DayNameIndex("sun"), 1);
  EXPECT_EQ(DayNameIndex("Sat"), 7);
  EXPECT_EQ(DayNameIndex("Sunday"), 0);
  EXPECT_EQ(MonthNameIndex("nov"), 11);
  EXPECT_EQ(MonthNameIndex("SEPT"), 9);
  EXPECT_EQ(MonthNameIndex("m\xC3\xa4rz"), 3);
  EXPECT_EQ(MonthNameIndex("d\xC3\xa9" "cembre"), 12);
  EXPECT_EQ(MonthNameIndex(""), 0);
  EXPECT_EQ(MonthNameIndex("xyz"), 0);
}

}  // namespace
}  // namespace vrn
