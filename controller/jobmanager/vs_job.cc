// The handler of entries that belong to one virtual service: analytics
// features switched off once their time is up, the virtual service's keys
// rotated at the configured period, and a debug packet capture watched until
// it is complete, then merged from the SEs and stopped. The entry is stored
// again with the subjobs that remain, or deleted when none remains.
//
// One run works in five phases, always in this order: classification, key
// rotation, capture, expired features, commit. An upgrade in progress or a
// rotation period of 0 ends the run during key rotation and stores nothing.
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "analytics_policy.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/job_types.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/object_update.h"
#include "controller/jobmanager/rpc_clients.h"
#include "controller/jobmanager/texts.h"
#include "controller_properties.pb.h"
#include "debug_se.pb.h"
#include "infra/db_cache.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "utils/debug_se_utils.h"
#include "utils/vs_vip_utils.h"
#include "vs.pb.h"
#include "vs_rpc.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr absl::Duration kCaptureRecheck = absl::Seconds(60);

// The subjobs of one run, each under its position in the entry's list.
struct Plan {
  std::map<int, SubJob> keep;  // stored again at the commit
  std::set<int> rotate;
  std::set<int> capture;
  std::map<int, SubJob> features;  // already dropped from keep
};

void LogExecuting(const JobEntry& entry, JobType type) {
  LOG(INFO) << absl::StrFormat(kExecuting, JobTypeText(type), utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()));
}

Plan Classify(const JobEntry& entry, const CycleState& state) {
  Plan plan;
  const bool rotation_forced = ContainsJob(state.forced, JOB_TYPE_VS_ROTATE_KEYS);
  for (int i = 0; i < entry.subjobs_size(); ++i) {
    const SubJob& sub = entry.subjobs(i);
    plan.keep[i] = sub;
    auto [expires, err] = DateFromStr(sub.expires_at());
    if (!err.ok()) {
      LOG(ERROR) << absl::StrFormat(kDateError, utils::LogSafe(sub.expires_at()), err.message());
      expires = ZeroTime();
    }
    const JobType type = SubjobType(sub);
    if (type == JOB_TYPE_VS_ROTATE_KEYS && rotation_forced) plan.rotate.insert(i);
    if (!(expires < state.now)) continue;
    switch (type) {
      case JOB_TYPE_VS_ROTATE_KEYS:
        plan.rotate.insert(i);
        break;
      case JOB_TYPE_DEBUGVS_PKT_CAPTURE:
        plan.capture.insert(i);
        break;
      case JOB_TYPE_VS_FULL_LOGS:
      case JOB_TYPE_VS_UDF:
      case JOB_TYPE_VS_METRICS_RT:
        plan.features[i] = sub;
        plan.keep.erase(i);
        break;
      default:
        break;  // not a virtual service job: kept as it is
    }
  }
  return plan;
}

// Sends RotateKeys for each rotation subjob and re-arms it one jittered
// period after the cycle time. False when the run must end here (an upgrade
// in progress, or rotation switched off): nothing is stored then.
bool RotateKeys(JobManager& jm, const JobEntry& entry, const CycleState& state, infra::Db* db, Plan& plan) {
  for (int i : plan.rotate) {
    LogExecuting(entry, JOB_TYPE_VS_ROTATE_KEYS);
    const auto& opts = jm.options();
    if (opts.upgrade_in_progress && opts.upgrade_in_progress()) {
      LOG(INFO) << kUpgradeExiting;
      return false;
    }
    const ControllerProperties& props = state.props ? *state.props : ControllerProperties::default_instance();
    const uint32_t period = props.vs_key_rotate_period();  // 360 when absent
    if (period == 0) {
      LOG(INFO) << kVsRotateDisabled;
      return false;
    }
    if (db == nullptr) {
      LogEntryError(entry, kNoDbText);
      continue;  // due again at the next poll
    }
    auto row = ReadModelRow(*db, "VirtualService", "\"uuid\" = $1", {entry.obj_key()});
    if (!row.ok()) {
      LogEntryError(entry, row.status());
      continue;
    }
    std::unique_ptr<VirtualService> vs = MessageOf<VirtualService>(**row);
    if (vs == nullptr) {
      LogEntryError(entry, kVsNotDecoded);
      continue;
    }
    // RotateKeys goes out at most once per due time: noted on the job's
    // claim first, so that a run of the same due time after a kill (or a
    // take-over) rotates nothing again. A note that cannot be made leaves
    // the subjob due.
    if (jm.NotedEffect(kVsRotateNote).has_value()) {
      LOG(INFO) << absl::StrFormat(kVsRotatedAlready, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()));
      plan.keep[i].set_expires_at(DateToStr(state.now + jm.Jitter(Minutes(period))));
      continue;
    }
    if (absl::Status noted = jm.NoteEffect(nullptr, kVsRotateNote); !noted.ok()) {
      LogEntryError(entry, noted);
      continue;
    }
    LOG(INFO) << absl::StrFormat(kVsCallingRotate, utils::LogSafe(vs->name()), utils::LogSafe(vs->uuid()));
    rpc::ClientController ctl;
    RPCResponse rsp;
    Clients().virtual_service->RotateKeys(&ctl, vs.get(), &rsp, nullptr);
    if (ctl.Failed()) LogEntryError(entry, ctl.ErrorText());
    LOG(INFO) << absl::StrFormat(kVsRotateDone, utils::LogSafe(vs->name()), utils::LogSafe(vs->uuid()));
    plan.keep[i].set_expires_at(DateToStr(state.now + jm.Jitter(Minutes(period))));
  }
  return true;
}

// Whether a capture subjob's metadata asks to finish the capture now: any
// decimal integer other than 0. Text that is not a number reads as 0; a
// number too large for 64 bits is still not 0.
bool FinishNow(const std::string& metadata) {
  int64_t value = 0;
  if (absl::SimpleAtoi(metadata, &value)) return value != 0;
  std::string_view digits = metadata;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), absl::ascii_isdigit)) return false;
  return digits.find_first_not_of('0') != std::string_view::npos;
}

// Checks each due capture: one not yet complete is looked at again 60 s
// after the cycle time; a complete one is merged from its SEs, stopped, and
// its subjob dropped.
void WatchCaptures(JobManager& jm, const JobEntry& entry, const CycleState& state, infra::Db* db, Plan& plan) {
  for (int i : plan.capture) {
    LogExecuting(entry, JOB_TYPE_DEBUGVS_PKT_CAPTURE);
    if (!FinishNow(plan.keep[i].metadata())) {
      std::unique_ptr<DebugVirtualServiceCaptureProgress> progress = utils::GetDebugVsCaptureProgress(entry.obj_key());
      const uint32_t percent = progress ? progress->progress_percent() : 0;
      if (percent < 100) {
        plan.keep[i].set_expires_at(DateToStr(state.now + kCaptureRecheck));
        continue;
      }
    }
    (void)utils::MergeVsFile(entry.obj_key());

    std::optional<DebugVirtualService> stopped;
    absl::Status s = absl::UnavailableError(kNoDbText);
    if (db != nullptr) {
      auto model = NewModel("DebugVirtualService");
      infra::DbCache cache = jm.options().cache();
      s = infra::TransactForGetThenUpdate(
          *db, cache, *model, entry.obj_key(), false, false,
          [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
            std::unique_ptr<DebugVirtualService> debug = MessageOf<DebugVirtualService>(*model);
            if (debug == nullptr) return absl::InternalError(kDebugVsNotDecoded);
            stopped = std::move(*debug);
            stopped->set_capture(false);
            return infra::Messages{&*stopped, nullptr};
          },
          LeftForLaterSave());
    }
    if (!s.ok()) LogEntryError(entry, s);
    // Not stored yet (no database, the debug row held, or the stop refused
    // for now): the capture is still on, so its subjob stays, the capture
    // finished again in the next cycle.
    if (SaveLeftForLater(s)) continue;
    // Only a stop the database holds is told (a stop refused for good, or
    // no row, tells nothing); the outcome of the call is not looked at.
    if (s.ok() && stopped.has_value()) {
      rpc::ClientController ctl;
      RPCResponse rsp;
      Clients().virtual_service->UpdateDebugVS(&ctl, &*stopped, &rsp, nullptr);
    }
    plan.keep.erase(i);
  }
}

// The filter index of a UDF subjob's metadata. Text that is not a number
// gives 0 and a number beyond 64 bits the largest value, each after the
// error line.
uint64_t UdfIndex(const JobEntry& entry, const std::string& metadata) {
  const bool digits = !metadata.empty() && std::all_of(metadata.begin(), metadata.end(), absl::ascii_isdigit);
  if (!digits) {
    LogEntryError(entry, absl::StrFormat(kUdfNotNumber, utils::LogSafe(metadata)));
    return 0;
  }
  uint64_t index = 0;
  if (absl::SimpleAtoi(metadata, &index)) return index;
  LogEntryError(entry, absl::StrFormat(kUdfTooLarge, utils::LogSafe(metadata)));
  return std::numeric_limits<uint64_t>::max();
}

// Switches one expired feature off in vs. A virtual service without the
// block the feature lives in has nothing to switch off.
void SwitchOff(const JobEntry& entry, const SubJob& sub, VirtualService& vs) {
  const JobType type = SubjobType(sub);
  LogExecuting(entry, type);
  if (type == JOB_TYPE_VS_UDF) {
    // The index is compared in full, so a number beyond 32 bits matches no
    // filter rather than the one its low bits name.
    const uint64_t index = UdfIndex(entry, sub.metadata());
    if (!vs.has_analytics_policy()) return;
    for (ClientLogFilter& f : *vs.mutable_analytics_policy()->mutable_client_log_filters()) {
      if (static_cast<uint64_t>(f.index()) != index) continue;
      f.set_enabled(false);
      f.set_duration(0);
      return;
    }
    return;
  }
  if (!vs.has_analytics_policy()) return;
  AnalyticsPolicy* policy = vs.mutable_analytics_policy();
  if (type == JOB_TYPE_VS_FULL_LOGS && policy->has_full_client_logs()) {
    policy->mutable_full_client_logs()->set_enabled(false);
    policy->mutable_full_client_logs()->set_duration(0);
  } else if (type == JOB_TYPE_VS_METRICS_RT && policy->has_metrics_realtime_update()) {
    policy->mutable_metrics_realtime_update()->set_enabled(false);
    policy->mutable_metrics_realtime_update()->set_duration(0);
  }
}

// Saves the virtual service with the expired features off, then sends it,
// with its VsVip's addresses, to the process that owns it.
void ExpireFeatures(JobManager& jm, const JobEntry& entry, infra::Db* db, Plan& plan) {
  if (plan.features.empty()) return;
  std::optional<VirtualService> changed;
  absl::Status s = absl::UnavailableError(kNoDbText);
  if (db != nullptr) {
    auto model = NewModel("VirtualService");
    infra::DbCache cache = jm.options().cache();
    s = infra::TransactForGetThenUpdate(
        *db, cache, *model, entry.obj_key(), false, false,
        [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
          std::unique_ptr<VirtualService> vs = MessageOf<VirtualService>(*model);
          if (vs == nullptr) return absl::InternalError(kVsNotDecoded);
          changed = std::move(*vs);
          for (const auto& [i, sub] : plan.features) SwitchOff(entry, sub, *changed);
          return infra::Messages{&*changed, nullptr};
        },
        LeftForLaterSave());
  }
  if (!s.ok()) LogEntryError(entry, s);
  // Not stored yet (no database, the virtual service's row held, or the
  // save refused for now): nothing was switched off, so the feature
  // subjobs stay, due again in the next cycle, and the owner is told
  // nothing it does not hold.
  if (SaveLeftForLater(s)) {
    for (const auto& [i, sub] : plan.features) plan.keep[i] = sub;
    return;
  }
  // Refused for good, or no row: the features are given up (the error line
  // says why), and the owner is never sent a state the database does not
  // hold.
  if (!s.ok()) {
    if (!changed.has_value()) LogEntryError(entry, absl::StrFormat(kVsNotRead, utils::LogSafe(entry.obj_key())));
    return;
  }

  LOG(INFO) << kVsMergingVip;
  utils::MergeVsVipProtobuf(&*changed);
  rpc::ClientController ctl;
  RPCResponse rsp;
  Clients().virtual_service->Update(&ctl, &*changed, &rsp, nullptr);
  if (ctl.Failed()) LogEntryError(entry, ctl.ErrorText());
}

void Commit(JobManager& jm, JobEntry& entry, const Plan& plan) {
  entry.clear_subjobs();
  for (const auto& [i, sub] : plan.keep) *entry.add_subjobs() = sub;
  JobManager::UpdateJobGlobalExpiresAt(entry);
  (void)jm.CommitJobEntry(entry);  // logged
  LOG(INFO) << absl::StrFormat(kVsNextRun, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()), utils::LogSafe(entry.expires_at()));
}

}  // namespace

absl::Status ProcessVsJob(JobManager& jm, JobEntry& entry) {
  const CycleState state = jm.State();
  std::shared_ptr<infra::Db> db = jm.Database();
  Plan plan = Classify(entry, state);
  if (!RotateKeys(jm, entry, state, db.get(), plan)) return absl::OkStatus();
  WatchCaptures(jm, entry, state, db.get(), plan);
  ExpireFeatures(jm, entry, db.get(), plan);
  Commit(jm, entry, plan);
  return absl::OkStatus();
}

}  // namespace kuv::controller::jobmanager
