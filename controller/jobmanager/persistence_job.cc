// The rotation of the cookie encryption keys of application persistence
// profiles: a new key at the head of the list, at most three kept, and the
// persistence profile service told of the stored profile. Key material is
// never logged.
#include <openssl/rand.h>

#include <glog/logging.h>

#include <memory>
#include <optional>
#include <string>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "application_persistence_profile.pb.h"
#include "application_persistence_profile_rpc.pb.h"
#include "common.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/object_update.h"
#include "controller/jobmanager/rpc_clients.h"
#include "controller/jobmanager/texts.h"
#include "controller_properties.pb.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "utils/status.h"
#include "utils/uuid.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr size_t kAesKeyBytes = 32;
constexpr int kKeptKeys = 3;

void Rearm(JobManager& jm, JobEntry& entry) {
  const CycleState state = jm.State();
  const ControllerProperties& p = state.props ? *state.props : ControllerProperties::default_instance();
  JobManager::UpdateJobExpiry(entry, state.now + jm.Jitter(Minutes(p.persistence_key_rotate_period())));
  (void)jm.CommitJobEntry(entry);  // logged
}

}  // namespace

absl::Status GenerateAndRotateKeys(ApplicationPersistenceProfile& profile) {
  if (!profile.has_http_cookie_persistence_profile() || profile.http_cookie_persistence_profile().key_size() == 0) {
    LOG(INFO) << kPersistenceEmptyKeys;
    return absl::OkStatus();
  }
  std::string aes(kAesKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(aes.data()), static_cast<int>(aes.size())) != 1) {
    return absl::UnavailableError("no random bytes for a new cookie key");
  }
  auto* cookie = profile.mutable_http_cookie_persistence_profile();
  HttpCookiePersistenceKey fresh;
  fresh.set_name(utils::Uuid4());
  fresh.set_aes_key(std::move(aes));
  // Rotation always adds at the head: the first keys are the newest.
  google::protobuf::RepeatedPtrField<HttpCookiePersistenceKey> keys;
  *keys.Add() = std::move(fresh);
  for (const auto& old : cookie->key()) {
    if (keys.size() >= kKeptKeys) break;
    *keys.Add() = old;
  }
  cookie->mutable_key()->Swap(&keys);
  return absl::OkStatus();
}

absl::Status ProcessApplicationPersistenceProfileJob(JobManager& jm, JobEntry& entry) {
  absl::Cleanup rearm = [&] { Rearm(jm, entry); };
  const auto& opts = jm.options();
  if (opts.upgrade_in_progress && opts.upgrade_in_progress()) {
    LOG(INFO) << kUpgradeExiting;
    return absl::OkStatus();
  }
  const CycleState state = jm.State();
  if (state.props == nullptr || state.props->persistence_key_rotate_period() == 0) {
    LOG(INFO) << kPersistenceDisabled;
    return absl::OkStatus();
  }
  std::shared_ptr<infra::Db> db = jm.Database();
  if (db == nullptr) {
    LogEntryError(entry, kNoDbText);
    return absl::OkStatus();
  }
  const std::string& key = entry.obj_key();
  auto row = ReadModelRow(*db, "ApplicationPersistenceProfile", "\"uuid\" = $1", {key});
  if (RefNotFoundOrError(row.status())) {
    LogEntryError(entry, row.status());
    return absl::OkStatus();
  }
  std::unique_ptr<ApplicationPersistenceProfile> profile = MessageOf<ApplicationPersistenceProfile>(**row);
  if (profile == nullptr) {
    LogEntryError(entry, "the profile row does not decode");
    return absl::OkStatus();
  }
  if (profile->persistence_type() != PERSISTENCE_TYPE_HTTP_COOKIE &&
      profile->persistence_type() != PERSISTENCE_TYPE_GSLB_SITE) {
    return absl::OkStatus();
  }
  if (profile->is_federated() && !jm.IsLeader()) {
    LOG(INFO) << absl::StrFormat(kPersistenceFederated, utils::LogSafe(entry.uuid()), utils::LogSafe(profile->name()));
    return absl::OkStatus();
  }

  // A run of this due time that rotated and then was killed, or taken
  // over, before its re-arm was stored: its key is at the head already, and
  // a second rotation would drop the oldest key while cookies issued with
  // it live. The profile is only told again.
  if (std::optional<std::string> made = jm.NotedEffect(kPersistenceRotatedNote)) {
    LOG(INFO) << absl::StrFormat(kPersistenceRotatedAlready, utils::LogSafe(entry.uuid()), utils::LogSafe(key),
                                 utils::LogSafe(*made));
    RPCRequest req = ObjectRequest(*profile, APPLICATIONPERSISTENCEPROFILE);
    *req.mutable_resource()->mutable_application_persistence_profile() = *profile;
    SendUpdate(*Clients().application_persistence_profile, req);
    return absl::OkStatus();
  }

  ApplicationPersistenceProfile rotated;
  std::string new_key;  // the name of the key this rotation made
  infra::OperationOptions options;
  // The note lands with the rotation or not at all.
  options.before_commit = [&](infra::DbTransaction& txn) {
    return new_key.empty() ? absl::OkStatus() : jm.NoteEffect(&txn, absl::StrCat(kPersistenceRotatedNote, new_key));
  };
  absl::Status s = UpdateObjectRow<ApplicationPersistenceProfile>(
      jm, "ApplicationPersistenceProfile", key, rotated,
      [&](ApplicationPersistenceProfile& locked) {
        LOG(INFO) << absl::StrFormat(kPersistenceRotating, utils::LogSafe(entry.uuid()), utils::LogSafe(key));
        const std::string head = locked.http_cookie_persistence_profile().key_size() > 0
                                     ? locked.http_cookie_persistence_profile().key(0).name()
                                     : std::string();
        KUV_RETURN_IF_ERROR(GenerateAndRotateKeys(locked));
        const auto& keys = locked.http_cookie_persistence_profile().key();
        new_key = keys.empty() || keys[0].name() == head ? std::string() : keys[0].name();
        return absl::OkStatus();
      },
      options);
  if (!s.ok()) {
    // The service only ever learns of keys the database holds.
    LogEntryError(entry, s);
    return absl::OkStatus();
  }

  RPCRequest req = ObjectRequest(rotated, APPLICATIONPERSISTENCEPROFILE);
  *req.mutable_resource()->mutable_application_persistence_profile() = rotated;
  SendUpdate(*Clients().application_persistence_profile, req);
  return absl::OkStatus();
}

}  // namespace kuv::controller::jobmanager
