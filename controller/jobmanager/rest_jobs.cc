// The housekeeping jobs: four cleanups and checks that the REST API server
// does when asked, the cluster maintenance program, and the unlocking of
// user accounts whose lock time has passed. Each re-arms its entry with its
// period on every way out.
#include <glog/logging.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/object_update.h"
#include "controller/jobmanager/texts.h"
#include "controller/jobmanager/user_unlock.h"
#include "controller_properties.pb.h"
#include "django_internal.pb.h"
#include "infra/db_cache.h"
#include "infra/run_tool.h"
#include "sdk/clients/kuv_client.h"
#include "sdk/session/session.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {
namespace {

using PeriodField = uint32_t (ControllerProperties::*)() const;

// The next run one jittered period after the cycle time, committed.
void Rearm(JobManager& jm, JobEntry& entry, PeriodField field) {
  // The properties can be null here. The default instance then supplies the message's built-in
  // default for the period, so the job is still given a next run.
  const CycleState state = jm.State();
  const ControllerProperties& p = state.props ? *state.props : ControllerProperties::default_instance();
  // The field is a pointer to a getter, which lets one function serve jobs that differ only in the
  // property holding their period.
  JobManager::UpdateJobExpiry(entry, state.now + jm.Jitter(Minutes((p.*field)())));
  (void)jm.CommitJobEntry(entry);  // logged
}

// Shared body of the four POST jobs: it sends an empty payload to the path and logs the reply or
// the error. It returns OK in either case, so a failed request is not retried early but waits for
// the next regular run.
absl::Status PostJob(JobManager& jm, JobEntry& entry, const char* path, PeriodField period) {
  // Runs at scope exit, after the request has finished, and so also covers the early return
  // without a client. The captured references stay valid because locals are destroyed before the
  // parameters.
  absl::Cleanup rearm = [&] { Rearm(jm, entry, period); };
  std::shared_ptr<const sdk::KuvClient> client = jm.RestClient();
  if (client == nullptr || client->KuvSession == nullptr) {
    LogEntryError(entry, kClientNil);
    return absl::OkStatus();
  }
  // Stays unset when the reply carries no body; a successful request then logs nothing.
  std::optional<std::string> body;
  sdk::Error e = client->KuvSession->PostRaw(path, sdk::Payload(), &body);
  if (!e.ok()) {
    LogEntryError(entry, e.text());
  } else if (body.has_value()) {
    LOG(INFO) << absl::StrFormat(kResponse, *body);
  }
  return absl::OkStatus();
}

}  // namespace

// For fixed texts and client errors that come without a status. The uuid and object key pass
// through LogSafe before they reach the line.
void LogEntryError(const JobEntry& entry, std::string_view error) {
  LOG(ERROR) << absl::StrFormat(kEntryError, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()), std::string(error));
}

// Logs the status message only; the status code does not appear in the line.
void LogEntryError(const JobEntry& entry, const absl::Status& error) {
  LOG(ERROR) << absl::StrFormat(kEntryError, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()), error.message());
}

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores. It tests the characters, not
// the grouping of a UUID: "abc-1" passes, while "a/b" fails at the slash. RenewSslCertificate
// relies on this to keep a uuid within one segment of its URL path.
bool IsUuidForm(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Like the three handlers after it, this only pairs a path with the property that holds its
// period; PostJob does the rest.
absl::Status ProcessSessionsJob(JobManager& jm, JobEntry& entry) {
  return PostJob(jm, entry, "/api/jobmanager/session-job/", &ControllerProperties::cleanup_sessions_timeout_period);
}

absl::Status ProcessAuthTokenJob(JobManager& jm, JobEntry& entry) {
  return PostJob(jm, entry, "/api/jobmanager/auth-token-job/",
                 &ControllerProperties::cleanup_expired_authtoken_timeout_period);
}

absl::Status ProcessConsistencyCheckJob(JobManager& jm, JobEntry& entry) {
  return PostJob(jm, entry, "/api/jobmanager/consistency-check-job/",
                 &ControllerProperties::consistency_check_timeout_period);
}

absl::Status ProcessSeSecureChannelCleanupJob(JobManager& jm, JobEntry& entry) {
  return PostJob(jm, entry, "/api/jobmanager/secure-channel-cleanup-job/",
                 &ControllerProperties::secure_channel_cleanup_timeout);
}

// Runs the maintenance program to its end or its time limit, and logs one line for the outcome. A
// failed run is logged and still returns OK, so the next attempt comes with the regular period.
absl::Status ProcessClusterJob(JobManager& jm, JobEntry& entry) {
  absl::Cleanup rearm = [&] { Rearm(jm, entry, &ControllerProperties::cluster_ip_gratuitous_arp_period); };
  const std::string& program = jm.options().maintenance_program;
  // Splits at every single space, so two adjacent spaces in the constant would hand the program an
  // empty argument.
  const std::vector<std::string> args = absl::StrSplit(kMaintenanceArgs, ' ');
  auto run = infra::RunTool(program, args,
                            std::chrono::milliseconds(absl::ToInt64Milliseconds(jm.options().maintenance_limit)));
  // Collects both kinds of failure: the program could not be run to its end, or it ended with a
  // nonzero status, such as 3, which gives "exit status 3". Empty text means success.
  std::string error;
  if (!run.ok()) {
    error = std::string(run.status().message());
  } else if (run->exit_status != 0) {
    error = absl::StrCat("exit status ", run->exit_status);
  }
  if (!error.empty()) {
    LogEntryError(entry, absl::StrFormat(kCommandError, program, kMaintenanceArgs, error));
  } else {
    LOG(INFO) << absl::StrFormat(kCommandOk, program, kMaintenanceArgs);
  }
  return absl::OkStatus();
}

// Goes through the user activity records and handles each in a transaction of its own, so a
// failure on one user is logged and the others are still processed.
absl::Status ProcessLockedUserAccountsJob(JobManager& jm, JobEntry& entry) {
  absl::Cleanup rearm = [&] {
    Rearm(jm, entry, &ControllerProperties::process_locked_useraccounts_timeout_period);
  };
  std::shared_ptr<infra::Db> db = jm.Database();
  if (db == nullptr) {
    LogEntryError(entry, kNoDbText);
    return absl::OkStatus();
  }
  // This read takes place outside the transactions below and supplies only the uuids. The decision
  // to unlock is made on the copy read again inside each transaction.
  auto users = ReadModelRows(*db, "UserActivity");
  if (!users.ok()) {
    LogEntryError(entry, users.status());
    return absl::OkStatus();
  }
  // Taken once, so every account in this run is measured against the same moment.
  const absl::Time now = jm.Now();
  for (const auto& user : *users) {
    auto model = NewModel("UserActivity");
    infra::DbCache cache = jm.options().cache();
    // Declared outside the callback because the callback returns a pointer to it, which is used
    // after the callback has ended.
    UserActivity record;
    absl::Status s = infra::TransactForGetThenUpdate(
        *db, cache, *model, user->GetUuid(), false, false,
        [&](infra::DbTransaction& txn, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
          std::unique_ptr<UserActivity> locked = MessageOf<UserActivity>(*model);
          if (locked == nullptr) return absl::InternalError("the user activity row does not decode");
          record = *locked;
          // Found in two steps: the user's name gives a profile id in the permission table, and
          // that id gives the account profile. With no matching user, a null id or a failed read
          // the profile stays unset, and the account is not unlocked in this run.
          std::optional<UserAccountProfile> profile;
          auto ids = txn.Query(absl::StrCat("SELECT \"user_profile_ref_id\" FROM \"", kPermissionUserTable,
                                            "\" WHERE \"name\" = $1"),
                               {record.name()});
          if (!ids.ok()) {
            LOG(ERROR) << absl::StrFormat(kPermissionReadError, ids.status().message());
          } else if (!ids->empty() && ids->front().begin()->second.has_value()) {
            auto row = ReadModelRowIn(txn, "UserAccountProfile", "\"id\" = $1", {*ids->front().begin()->second});
            std::unique_ptr<UserAccountProfile> p = row.ok() ? MessageOf<UserAccountProfile>(**row) : nullptr;
            if (p == nullptr) {
              LOG(ERROR) << absl::StrFormat(kProfileReadError,
                                            row.ok() ? "the account profile does not decode" : row.status().message());
            } else {
              profile = *p;
            }
          }
          // The record is handed back for the update whether or not it was unlocked; only an
          // unlock is logged.
          if (profile.has_value() && UnlockIfDue(record, *profile, now)) {
            LOG(INFO) << absl::StrFormat(kUnlocked, UserActivityForLog(record));
          }
          return infra::Messages{&record, nullptr};
        },
        // A record another transaction holds is not waited for with the
        // job's one worker: it is looked at again at the job's next run.
        LeftForLaterSave());
    if (!s.ok()) LogEntryError(entry, absl::StrFormat(kUserActivityError, utils::LogSafe(user->GetUuid()), s.message()));
  }
  return absl::OkStatus();
}

}  // namespace kuv::controller::jobmanager
