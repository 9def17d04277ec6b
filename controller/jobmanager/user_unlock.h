// The unlock rule of user accounts: an account is locked while its failed
// logins reach its profile's maximum, and unlocked once the profile's lock
// time has passed since its last login. Stateless; thread-safe.
#pragma once

#include <string>

#include "absl/time/time.h"

class UserActivity;
class UserAccountProfile;

namespace kuv::controller::jobmanager {

// Sets failed_login_attempts to 0 and returns true when the account's lock
// is over at now. A profile maximum of 0, an unset or empty last login, and
// a last login that does not parse (logged) leave the record as it is: a
// corrupt time never ends a lock-out.
bool UnlockIfDue(UserActivity& record, const UserAccountProfile& profile, absl::Time now);

// The record as a log line shows it: every field but previous_password.
std::string UserActivityForLog(const UserActivity& record);

}  // namespace kuv::controller::jobmanager
