/*
 * Checks when a locked-out user is let in again and what the log shows of the user's record.
 * UnlockIfDue reads the failure count and the last login from the record and the limit from the
 * profile, and it clears the count in the record itself once the lock has run out.
 * UserActivityForLog renders a record without altering it.
 */
#include "controller/jobmanager/user_unlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controller/jobmanager/job_time.h"
#include "django_internal.pb.h"

namespace kuv::controller::jobmanager {
namespace {

const absl::Time kNow = absl::FromCivil(absl::CivilSecond(2026, 6, 1, 12, 0, 0), absl::UTCTimeZone());

TEST(UserUnlock, Table) {
  struct Row {
    std::string name;
    uint32_t failures;
    std::optional<std::string> last_login;  // nullopt: unset
    std::optional<uint32_t> max;            // nullopt: the default 3
    bool unlocked;
  };
  // The limit counts as reached at the maximum, so 3 of 3 is locked, and the lock must have lasted
  // longer than 30 minutes: at exactly 30 it still holds. A maximum of 0 turns the unlock off.
  const std::vector<Row> rows = {
      {"locked 31 minutes ago", 3, DateToStr(kNow - absl::Minutes(31)), std::nullopt, true},
      {"locked 29 minutes ago", 3, DateToStr(kNow - absl::Minutes(29)), std::nullopt, false},
      {"exactly the lock time", 3, DateToStr(kNow - absl::Minutes(30)), std::nullopt, false},
      {"more failures than the maximum", 7, DateToStr(kNow - absl::Hours(5)), std::nullopt, true},
      {"two failures never", 2, DateToStr(kNow - absl::Hours(500)), std::nullopt, false},
      {"profile maximum 0 never", 9, DateToStr(kNow - absl::Hours(500)), 0u, false},
      {"no last login", 3, std::nullopt, std::nullopt, false},
      {"empty last login", 3, "", std::nullopt, false},
      // A corrupt time never ends a lock-out.
      {"unparsable last login", 3, "yesterday", std::nullopt, false},
  };
  for (const Row& r : rows) {
    UserActivity record;
    record.set_name("alice");
    record.set_failed_login_attempts(r.failures);
    if (r.last_login) record.set_last_login_timestamp(*r.last_login);
    UserAccountProfile profile;
    if (r.max) profile.set_max_login_failure_count(*r.max);
    EXPECT_EQ(UnlockIfDue(record, profile, kNow), r.unlocked) << r.name;
    // The return value and the record must agree: the count drops to 0 only together with true and
    // otherwise stays as it was.
    EXPECT_EQ(record.failed_login_attempts(), r.unlocked ? 0u : r.failures) << r.name;
  }
}

TEST(UserUnlock, LogFormLeavesOutPreviousPasswords) {
  UserActivity record;
  record.set_name("alice");
  // Both texts contain "secret", so the one search below covers each of them.
  record.add_previous_password("hunter2-old-secret");
  record.add_previous_password("correct-horse-secret");
  record.set_failed_login_attempts(0);
  const std::string shown = UserActivityForLog(record);
  EXPECT_THAT(shown, ::testing::HasSubstr("alice"));
  EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_EQ(record.previous_password_size(), 2);  // the record itself is untouched
}

}  // namespace
}  // namespace kuv::controller::jobmanager
