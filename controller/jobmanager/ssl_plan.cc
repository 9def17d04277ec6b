#include "controller/jobmanager/ssl_plan.h"

namespace kuv::controller::jobmanager {

WarningDays WarningDaysOf(const std::vector<uint32_t>& days) {
  return {days.front(), days[days.size() - 2], days.back()};
}

int64_t DaysLeft(absl::Time now, absl::Time not_after) {
  if (not_after < now) return 0;
  const int64_t hours = absl::ToInt64Hours(not_after - now);  // cut toward zero
  return hours / 24;
}

NextRun PlanNextRun(absl::Time now, absl::Duration delay, absl::Time not_after, bool expired, int64_t days_left,
                    const std::vector<uint32_t>& days) {
  const WarningDays w = WarningDaysOf(days);
  if (expired || days_left >= 2) {
    if (days_left >= 2 && days_left <= w.end) return {not_after - absl::Hours(24), days_left};
    if (days_left <= w.end || days_left > w.start) return {not_after - absl::Hours(24 * w.start), days_left};
    // end < days_left <= start: the next threshold below days_left.
    int64_t next = w.end;
    for (uint32_t d : days) {
      if (d < days_left) {
        next = d;
        break;
      }
    }
    return {not_after - absl::Hours(24 * next), days_left};
  }
  // The last day before expiry: again one delay later, in whole minutes
  // rounded up (the delay in whole seconds, fraction dropped).
  const int64_t seconds = absl::ToInt64Seconds(delay);
  int64_t minutes = seconds / 60;
  if (seconds % 60 != 0) minutes += 1;
  return {now + absl::Minutes(minutes), 0};
}

}  // namespace kuv::controller::jobmanager
