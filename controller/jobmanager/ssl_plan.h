// The arithmetic of the certificate expiry job: days left before a
// certificate expires and when its entry runs next. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "absl/time/time.h"

namespace kuv::controller::jobmanager {

// The roles of the warning days (configured from the largest to the
// smallest): the window opens start days before expiry, a renewable
// certificate is renewed from renew days on, end is the last threshold.
struct WarningDays {
  int64_t start = 0;
  int64_t renew = 0;
  int64_t end = 0;
};
// REQUIRES: days.size() >= 2.
WarningDays WarningDaysOf(const std::vector<uint32_t>& days);

// 0 when not_after lies before now; else the whole hours from now to
// not_after divided by 24, remainder dropped.
int64_t DaysLeft(absl::Time now, absl::Time not_after);

// The next run of a run that renews nothing.
struct NextRun {
  absl::Time at;
  int64_t days_left = 0;  // 0 once the last day's minute-by-minute runs begin
};
// expired: not_after lies before now. delay: now minus the time the entry
// became due.
NextRun PlanNextRun(absl::Time now, absl::Duration delay, absl::Time not_after, bool expired, int64_t days_left,
                    const std::vector<uint32_t>& days);

}  // namespace kuv::controller::jobmanager
