// Tests of RFC 3339 formatting and parsing, and of local time through TZ.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/timefmt.h"

namespace corvane::base {
namespace {

TEST(DurationTest, AWholeNumberAndAUnitOfThoseAllowed) {
  // Leading zeros do not mean octal: "007m" is 7 * 60 = 420. A number too large for the type gives
  // INT64_MAX instead of a refusal, so a caller that checks an upper bound still sees it as too
  // long.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"30s", 30},
      {"10m", 600},
      {"2h", 7200},
      {"0s", 0},
      {"007m", 420},
      {"1d", std::nullopt},  // not among "smh"
      {"30", std::nullopt},
      {"s", std::nullopt},
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"1.5h", std::nullopt},
      {"1 s", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999h", INT64_MAX},
  };
  for (auto [text, seconds] : cases) EXPECT_EQ(ParseDuration(text, "smh"), seconds) << text;
  // The second argument decides which units count: d is refused above and accepted here.
  EXPECT_EQ(ParseDuration("7d", "mhd"), 7 * 86400);
}

TEST(TimefmtTest, FormatsFractionAndOffset) {
  // 2024-02-29T13:04:05Z is 1709211845.
  EXPECT_EQ(FormatRFC3339({1709211845, 0, 0}), "2024-02-29T13:04:05Z");
  // Trailing zeros of the fraction are dropped, and a fraction of zero leaves out the point as
  // well.
  EXPECT_EQ(FormatRFC3339({1709211845, 120000000, 0}), "2024-02-29T13:04:05.12Z");
  EXPECT_EQ(FormatRFC3339({1709211845, 1, 3600}), "2024-02-29T14:04:05.000000001+01:00");
  // The offset changes the clock reading, not the instant: 13:04:05 less 5:30 is 07:34:05.
  EXPECT_EQ(FormatRFC3339({1709211845, 999999999, -(5 * 3600 + 30 * 60)}),
            "2024-02-29T07:34:05.999999999-05:30");
  EXPECT_EQ(FormatRFC3339({0, 0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339({-1, 0, 0}), "1969-12-31T23:59:59Z");
  // A default Time is the start of year 1, not the Unix epoch, which is the line with three zeros
  // above.
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  // The seconds are the last of year 9999 in UTC, so 14 hours more reach year 10000 and the year
  // grows to five digits.
  EXPECT_EQ(FormatRFC3339({253402300799, 50, 14 * 3600}), "10000-01-01T13:59:59.00000005+14:00");
  EXPECT_TRUE(Time{}.IsZero());
}

// Instants are ordered by their seconds, then nanoseconds; the zone they were read in does not
// count.
TEST(TimefmtTest, BeforeOrdersInstantsWhateverTheirZone) {
  EXPECT_TRUE((Time{10, 0, 0}).Before({10, 1, -3600}));
  EXPECT_TRUE((Time{9, 999999999, 3600}).Before({10, 0, 0}));
  // The same instant in two zones: neither comes before the other.
  EXPECT_FALSE((Time{10, 5, 3600}).Before({10, 5, 0}));
  EXPECT_FALSE((Time{11, 0, 0}).Before({10, 999999999, 0}));
  EXPECT_TRUE(Time{}.Before({0, 0, 0}));
}

TEST(TimefmtTest, FormatsMinutesInTheStoredOffset) {
  // Seconds are cut off, not rounded: 13:04:05.999999999 stays in minute 04. In the last row, one
  // minute before year 0 is year -1, and its sign takes up one of the four places.
  const std::pair<Time, const char*> cases[] = {
      {{1709211845, 0, 0}, "2024-02-29 13:04"},
      {{1709211845, 999999999, -(5 * 3600 + 30 * 60)}, "2024-02-29 07:34"},
      {{1709211845, 0, 14 * 3600}, "2024-03-01 03:04"},
      {{0, 0, 0}, "1970-01-01 00:00"},
      {Time{}, "0001-01-01 00:00"},
      {{253402300799, 0, 0}, "9999-12-31 23:59"},
      {{253402300799, 0, 3600}, "10000-01-01 00:59"},
      {{-62167219200, 0, 0}, "0000-01-01 00:00"},
      {{-62167219200, 0, -60}, "-001-12-31 23:59"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatMinutes(t), want) << t.unix;
}

TEST(TimefmtTest, ParsesWhatItFormatsAndKeepsTheOffset) {
  // Among these are the start of year 1, the last nanosecond of 9999 and a leap day in 2000. At
  // its own offset every one has a four-digit year, as RFC 3339 requires.
  const Time cases[] = {
      {1709211845, 0, 0},   {1709211845, 5, 3600},        {1709211845, 123456789, -1800},
      {-62135596800, 0, 0}, {253402300799, 999999999, 0}, {951782400, 0, 14 * 3600}};
  for (const Time& t : cases) {
    auto back = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, t) << FormatRFC3339(t);
  }
  auto lower = ParseRFC3339("2024-02-29t13:04:05.5z");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, (Time{1709211845, 500000000, 0}));
}

TEST(TimefmtTest, RefusesMalformedTimes) {
  // Besides fields out of range, the list has a leap day in a common year, a second of 60, a
  // missing zone and a tenth fraction digit, one more than nanoseconds can hold.
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z",
        "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00+1:00", "2024-01-01T00:00:00+01:00x",
        "24-01-01T00:00:00Z", "2024-01-01"}) {
    auto t = ParseRFC3339(bad);
    EXPECT_FALSE(t) << bad;
    // EXPECT_FALSE does not end the test, and a time that was accepted has no error to read.
    if (!t) {
      EXPECT_EQ(t.error().Message(), std::string("invalid RFC 3339 time \"") + bad + "\"");
    }
  }
}

TEST(TimefmtTest, LocalZoneFollowsTZ) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. Afterwards old serves
  // just to tell an unset TZ from an empty one.
  std::string saved = old ? old : "";
  // POSIX counts hours west of Greenwich as positive, so CET-1 is one hour east. Summer time runs
  // from the last Sunday in March to the last in October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // no time-zone database needed
  tzset();
  Time summer = InLocalZone(1720000000, 7);  // 2024-07-03, CEST
  Time winter = InLocalZone(1700000000, 0);  // 2023-11-14, CET
  setenv("TZ", "UTC", 1);
  tzset();
  Time utc = Now();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // TZ belongs to the whole process, so it is put back, and read again, before the results are
  // checked.
  tzset();
  EXPECT_EQ(summer.offset, 7200);
  // 1720000000 is 09:46:40 in UTC, and two hours more give 11:46:40.
  EXPECT_EQ(FormatRFC3339(summer), "2024-07-03T11:46:40.000000007+02:00");
  EXPECT_EQ(winter.offset, 3600);
  EXPECT_EQ(utc.offset, 0);
  EXPECT_GT(utc.unix, 1700000000);
}

}  // namespace
}  // namespace corvane::base
