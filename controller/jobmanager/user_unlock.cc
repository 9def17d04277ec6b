#include "controller/jobmanager/user_unlock.h"

#include <glog/logging.h>

#include "absl/strings/str_format.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/texts.h"
#include "django_internal.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {

bool UnlockIfDue(UserActivity& record, const UserAccountProfile& profile, absl::Time now) {
  const uint32_t max = profile.max_login_failure_count();
  if (max == 0) return false;
  if (!record.has_last_login_timestamp() || record.last_login_timestamp().empty()) return false;
  auto [last, err] = DateFromStr(record.last_login_timestamp());
  if (!err.ok()) {
    LOG(ERROR) << absl::StrFormat(kDateError, utils::LogSafe(record.last_login_timestamp()), err.message());
    return false;
  }
  const absl::Duration lock = Minutes(profile.account_lock_timeout());
  if (now > last + lock && record.failed_login_attempts() >= max) {
    record.set_failed_login_attempts(0);
    return true;
  }
  return false;
}

std::string UserActivityForLog(const UserActivity& record) {
  UserActivity shown = record;
  shown.clear_previous_password();
  return shown.ShortDebugString();
}

}  // namespace kuv::controller::jobmanager
