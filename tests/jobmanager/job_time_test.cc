/*
 * Checks the text form of job times and the random spread put on periods. Times go out through
 * DateToStr and back through DateFromStr, including the cap at the end of year 9999 and the zero
 * time that comes with a parse error. ApplyJitter takes its draw from a callable, so most tests
 * pass a fixed number, and only the last uses the shared random source.
 */
#include "controller/jobmanager/job_time.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kuv::controller::jobmanager {
namespace {

// Built in UTC, so the expected texts do not depend on the machine's time zone.
absl::Time At(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

TEST(JobTime, TextIsUtcWithFractionsDropped) {
  const absl::Time t = At(2026, 3, 7, 13, 5, 9) + absl::Milliseconds(700);
  EXPECT_EQ(DateToStr(t), "2026-03-07 13:05:09");
  EXPECT_EQ(DateToStr(At(999, 1, 2, 3, 4, 5)), "0999-01-02 03:04:05");
}

TEST(JobTime, TextOrderIsTimeOrder) {
  const absl::Time a = At(2026, 9, 30, 23, 59, 59);
  const absl::Time b = a + absl::Seconds(1);
  // The step carries into October, and "09" sorts before "10" only because the fields are padded
  // with zeros.
  EXPECT_LT(DateToStr(a), DateToStr(b));
}

TEST(JobTime, TimesPastTheLastFourDigitYearStayInTheForm) {
  // The largest period setting, 4294967295 minutes, lands in the year 10193.
  const absl::Time now = At(2026, 6, 1, 12, 0, 0);
  const absl::Duration largest = Minutes(4294967295u);
  for (const absl::Time t : {now + largest, now + ApplyJitter(largest, [] { return 0.999999; }),
                             At(9999, 12, 31, 23, 59, 59) + absl::Seconds(1), absl::InfiniteFuture()}) {
    const std::string text = DateToStr(t);
    EXPECT_EQ(text, "9999-12-31 23:59:59");
    // Without the cap, a text starting with "10193" would sort before "2026" and a far-off job
    // would look overdue.
    EXPECT_GT(text, DateToStr(now));
    auto [back, err] = DateFromStr(text);
    EXPECT_TRUE(err.ok()) << err;
    EXPECT_EQ(back, LatestTime());
  }
  // One second below the cap is printed unchanged.
  EXPECT_EQ(DateToStr(At(9999, 12, 31, 23, 59, 58)), "9999-12-31 23:59:58");
}

TEST(JobTime, ParsesItsOwnFormOnly) {
  auto [t, err] = DateFromStr("2026-03-07 13:05:09");
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(t, At(2026, 3, 7, 13, 5, 9));

  for (const char* bad : {"", "2026-03-07", "2026-03-07T13:05:09", "2026-03-07 13:05:09Z", "2026-3-07 13:05:09",
                          "2026-02-30 00:00:00", "2026-03-07 24:00:00", "2026-13-01 00:00:00", "garbage text here!!",
                          " 2026-03-07 13:05:09"}) {
    auto [zero, e] = DateFromStr(bad);
    EXPECT_FALSE(e.ok()) << bad;
    // The result is set even on failure, so callers must look at the error and not at the time.
    EXPECT_EQ(zero, ZeroTime()) << bad;
  }
  EXPECT_EQ(DateToStr(ZeroTime()), "0001-01-01 00:00:00");
}

// The values fit a factor of 0.8 + 0.4 * draw: 10 s at 0.99 gives 11.96 s, cut to 11.
TEST(JobTime, JitterEnds) {
  // A period of 60 minutes: 2880 s at the smallest draw, below 4320 s at
  // the largest; 1 minute: 48 to 71 s; 0 stays 0.
  EXPECT_EQ(ApplyJitter(absl::Minutes(60), [] { return 0.0; }), absl::Seconds(2880));
  // The largest double below 1 gives just under 4320 s, which becomes 4319.
  EXPECT_EQ(ApplyJitter(absl::Minutes(60), [] { return std::nextafter(1.0, 0.0); }), absl::Seconds(4319));
  EXPECT_EQ(ApplyJitter(absl::Minutes(1), [] { return 0.0; }), absl::Seconds(48));
  EXPECT_EQ(ApplyJitter(absl::Minutes(1), [] { return std::nextafter(1.0, 0.0); }), absl::Seconds(71));
  EXPECT_EQ(ApplyJitter(absl::ZeroDuration(), [] { return 0.5; }), absl::ZeroDuration());
  // The factor is cut toward zero, never rounded up.
  EXPECT_EQ(ApplyJitter(absl::Seconds(10), [] { return 0.99; }), absl::Seconds(11));
}

TEST(JobTime, JitterOfTheSharedSourceStaysInBounds) {
  const RandomSource random = DefaultRandomSource();
  int64_t lowest = 1 << 30, highest = 0;
  for (int i = 0; i < 20000; ++i) {
    const absl::Duration d = ApplyJitter(absl::Minutes(60), random);
    const int64_t s = absl::ToInt64Seconds(d);
    // The conversion to int64 drops fractions, so only whole seconds compare equal here.
    ASSERT_EQ(d, absl::Seconds(s)) << "not whole seconds";
    lowest = std::min(lowest, s);
    highest = std::max(highest, s);
  }
  EXPECT_GE(lowest, 2880);
  EXPECT_LE(highest, 4319);
  // The draws spread over the range rather than sticking to one value.
  EXPECT_LT(lowest, 2900);
  // Seconds 4301 to 4319 are 19 of 1440 possible values, so about 264 of 20000 even draws land
  // there.
  EXPECT_GT(highest, 4300);
}

}  // namespace
}  // namespace kuv::controller::jobmanager
