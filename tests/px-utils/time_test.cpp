/*
 * Checks how RFC 3339 times are written and read, in two forms: a single count of nanoseconds
 * since 1970, and an instant of whole seconds with a separate nanosecond part that reaches every
 * four-digit year. Expected values are fixed texts or calendar dates built by a small helper, so
 * the parser is not only checked against itself. The freshness test passes its own "now" and so
 * does not depend on the clock.
 */
#include "px/utils/time.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// Takes its parts as UTC and adds them up with std::chrono, independent of the parser under test.
px::SysNanos at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

TEST(Rfc3339, WritesUtcWithTheFewestFractionDigits) {
  struct Case {
    // Fraction digits come in groups of three: 120 ms is written .120, not .12, and a single
    // nanosecond needs all nine digits.
    long long ns;
    const char* want;
  } cases[] = {
      {0, "2026-12-15T08:30:05+00:00"},
      {120'000'000, "2026-12-15T08:30:05.120+00:00"},
      {123'456'000, "2026-12-15T08:30:05.123456+00:00"},
      {1, "2026-12-15T08:30:05.000000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(px::rfc3339_utc(at(2026, 12, 15, 8, 30, 5, c.ns)), c.want);
  }
}

// The one writer serves the state file too: "Z", and the years that
// nanoseconds since 1970 cannot hold.
TEST(Rfc3339, WritesAnyFourDigitYearWithEitherMark) {
  struct Case {
    const char* instant;
    px::UtcMark mark;
    const char* want;
  } cases[] = {
      {"0000-01-01T00:00:00Z", px::UtcMark::Z, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", px::UtcMark::Z, "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.5Z", px::UtcMark::Z, "1969-12-31T23:59:59.500Z"},
      {"1969-12-31T23:59:59.5Z", px::UtcMark::Offset, "1969-12-31T23:59:59.500+00:00"},
      {"2026-12-15T10:30:05.000250+02:00", px::UtcMark::Offset, "2026-12-15T08:30:05.000250+00:00"},
  };
  // Each instant is made by the parser because at() returns nanoseconds since 1970, which cannot
  // hold the years 0000 and 9999.
  for (const Case& c : cases) {
    const auto instant = px::parse_rfc3339_instant(c.instant);
    ASSERT_TRUE(instant) << c.instant;
    EXPECT_EQ(px::rfc3339_utc(*instant, c.mark), c.want) << c.instant;
  }
  // Before 1970 the nanoseconds form splits its fraction off the same way.
  EXPECT_EQ(px::rfc3339_utc(at(1969, 12, 31, 23, 59, 59, 500'000'000)),
            "1969-12-31T23:59:59.500+00:00");
}

TEST(Rfc3339, ReadsOffsetsAndRoundTrips) {
  const px::SysNanos t = at(2026, 1, 2, 3, 4, 5, 600'000'000);
  EXPECT_EQ(px::parse_rfc3339(px::rfc3339_utc(t)), t);
  EXPECT_EQ(px::parse_rfc3339("2026-01-02T03:04:05.6Z"), t);
  // The offset is subtracted to get UTC: 05:34 at +02:30 is 03:04, and 22:04 at -05:00 is 03:04 on
  // the next day. A small "t" is taken as the separator too.
  EXPECT_EQ(px::parse_rfc3339("2026-01-02t05:34:05.6+02:30"), t);
  EXPECT_EQ(px::parse_rfc3339("2026-01-01T22:04:05.600-05:00"), t);
  // A leap second is the first second of the next minute; the state file's
  // times read the same way.
  EXPECT_EQ(px::parse_rfc3339("2016-12-31T23:59:60.5Z"),
            px::parse_rfc3339("2017-01-01T00:00:00.5Z"));
  // Whole seconds reach every four-digit year; nanoseconds since 1970 do not.
  auto first = px::parse_rfc3339_instant("0000-01-01T00:00:00.25+00:00");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seconds.time_since_epoch().count(), -62167219200);
  EXPECT_EQ(first->nanos, 250'000'000u);
  // A year outside the nanosecond range gives no value instead of a wrapped one.
  EXPECT_FALSE(px::parse_rfc3339("0000-01-01T00:00:00Z"));
  EXPECT_TRUE(px::parse_rfc3339_instant("9999-12-31T23:59:59.999999999Z"));
}

TEST(Rfc3339, RefusesWhatIsNoDateTime) {
  // The near misses include a missing offset, 30 February, hour 24, a point without digits, an
  // offset without its colon and a trailing blank.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z",
                          "2026-02-30T03:04:05Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Z ", "not a time"}) {
    EXPECT_FALSE(px::parse_rfc3339(bad)) << bad;
  }
}

TEST(Rfc3339, FreshnessCountsWholeSecondsAndTakesTheFutureAsFresh) {
  const px::SysNanos now = at(2026, 12, 15, 12, 0, 0);
  // The age is cut to whole seconds before it is compared, and the limit itself is still fresh:
  // 300.9 s counts as 300 and passes, 301 s does not.
  EXPECT_TRUE(px::rfc3339_is_fresh("2026-12-15T11:54:59.100+00:00", 300, now));  // 300.9 s
  EXPECT_FALSE(px::rfc3339_is_fresh("2026-12-15T11:54:59+00:00", 300, now));      // 301 s
  EXPECT_TRUE(px::rfc3339_is_fresh("2026-12-15T13:00:00+00:00", 300, now));
  // A text that cannot be read as a time is never fresh.
  EXPECT_FALSE(px::rfc3339_is_fresh("", 300, now));
}

}  // namespace
