/*
 * Checks the arithmetic that schedules the next run for something that ends at not_after. DaysLeft
 * turns the span into whole days, WarningDaysOf gives the configured thresholds their roles, and
 * PlanNextRun takes the day count and the same list of thresholds to pick the next time. The
 * current time is handed in to each call that needs it, so one fixed instant stands for now and
 * the expected times are exact.
 */
#include "controller/jobmanager/ssl_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "controller/jobmanager/job_time.h"

namespace kuv::controller::jobmanager {
namespace {

const absl::Time kNow = absl::FromCivil(absl::CivilSecond(2026, 6, 1, 12, 0, 0), absl::UTCTimeZone());

// Minutes are cut off before days are counted: 47 h 59 min is 47 hours and so 1 day. A time
// already past gives 0, not a negative count.
TEST(SslPlan, DaysLeftCountsWholeDaysOfWholeHours) {
  EXPECT_EQ(DaysLeft(kNow, kNow), 0);
  EXPECT_EQ(DaysLeft(kNow, kNow - absl::Seconds(1)), 0);
  EXPECT_EQ(DaysLeft(kNow, kNow + absl::Hours(47) + absl::Minutes(59)), 1);
  EXPECT_EQ(DaysLeft(kNow, kNow + absl::Hours(48)), 2);
  EXPECT_EQ(DaysLeft(kNow, kNow + absl::Hours(24 * 45) + absl::Minutes(30)), 45);
}

// With two thresholds the first serves as both start and renew; the last one is the end in either
// case.
TEST(SslPlan, WarningDayRoles) {
  const WarningDays three = WarningDaysOf({30, 7, 1});
  EXPECT_EQ(three.start, 30);
  EXPECT_EQ(three.renew, 7);
  EXPECT_EQ(three.end, 1);
  const WarningDays two = WarningDaysOf({14, 3});
  EXPECT_EQ(two.start, 14);
  EXPECT_EQ(two.renew, 14);
  EXPECT_EQ(two.end, 3);
}

TEST(SslPlan, NextRunTable) {
  struct Row {
    std::string name;
    std::vector<uint32_t> days;
    absl::Duration left;      // not_after - now
    absl::Duration delay;     // now - the time the entry became due
    absl::Duration want;      // next run - not_after, or - now for the last day
    bool from_now = false;    // want counts from now
    int64_t want_days = -1;   // days left afterwards (-1: as computed)
  };
  // Days left equal to a threshold move on to the next lower one: 30 left plans for 7. The
  // lateness of a last-day run is rounded up to minutes, so 61 s gives 2.
  const std::vector<Row> rows = {
      {"45 days: window opens 30 days before", {30, 7, 1}, absl::Hours(24 * 45 + 1), {}, -absl::Hours(24 * 30)},
      {"30 days: next threshold 7", {30, 7, 1}, absl::Hours(24 * 30 + 1), {}, -absl::Hours(24 * 7)},
      {"29 days: next threshold 7", {30, 7, 1}, absl::Hours(24 * 29 + 1), {}, -absl::Hours(24 * 7)},
      {"7 days: the day before", {30, 7, 1}, absl::Hours(24 * 7 + 1), {}, -absl::Hours(24)},
      {"6 days: the day before", {30, 7, 1}, absl::Hours(24 * 6 + 1), {}, -absl::Hours(24)},
      {"5 days: threshold 1", {30, 7, 1}, absl::Hours(24 * 5 + 1), {}, -absl::Hours(24)},
      {"1 day, no delay: now", {30, 7, 1}, absl::Hours(30), absl::ZeroDuration(), absl::ZeroDuration(), true, 0},
      {"1 day, 61 s late: 2 minutes", {30, 7, 1}, absl::Hours(30), absl::Seconds(61), absl::Minutes(2), true, 0},
      {"0 days, 15.5 s late: 1 minute", {30, 7, 1}, absl::Hours(3), absl::Milliseconds(15500), absl::Minutes(1), true,
       0},
      {"14 and 3, 10 days: threshold 3", {14, 3}, absl::Hours(24 * 10 + 1), {}, -absl::Hours(24 * 3)},
  };
  for (const Row& r : rows) {
    const absl::Time not_after = kNow + r.left;
    const int64_t left = DaysLeft(kNow, not_after);
    const NextRun n = PlanNextRun(kNow, r.delay, not_after, false, left, r.days);
    EXPECT_EQ(n.at, (r.from_now ? kNow : not_after) + r.want) << r.name << ": " << DateToStr(n.at);
    EXPECT_EQ(n.days_left, r.want_days < 0 ? left : r.want_days) << r.name;
  }
  // Expired: back to the window's opening, which lies in the past.
  const absl::Time gone = kNow - absl::Hours(2);
  // The expired flag is needed because zero days left also fits an entry with hours to go, which
  // the table above plans from now.
  const NextRun e = PlanNextRun(kNow, absl::ZeroDuration(), gone, true, 0, {30, 7, 1});
  EXPECT_EQ(e.at, gone - absl::Hours(24 * 30));
}

}  // namespace
}  // namespace kuv::controller::jobmanager
