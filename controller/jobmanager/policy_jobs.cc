// The network security rule expiry and the SE group real-time metrics
// switch-off: both rewrite their object under its row lock and tell the
// controller process that owns it.
#include <glog/logging.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "common.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/object_update.h"
#include "controller/jobmanager/rpc_clients.h"
#include "controller/jobmanager/texts.h"
#include "network_policy.pb.h"
#include "network_policy_rpc.pb.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "rpc_request.pb.h"
#include "se_group.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {
namespace {

// Removes, for each name in order, the first rule of that name; the other
// rules keep their order. A name no rule holds removes nothing.
void RemoveRulesByName(NetworkSecurityPolicy& policy, const std::vector<std::string>& names) {
  auto* rules = policy.mutable_rules();
  for (const std::string& name : names) {
    for (auto it = rules->begin(); it != rules->end(); ++it) {
      if (it->name() == name) {
        rules->erase(it);
        break;
      }
    }
  }
}

}  // namespace

absl::Status ProcessNspJob(JobManager& jm, JobEntry& entry) {
  const absl::Time now = jm.Now();
  std::vector<std::string> due_rules;
  google::protobuf::RepeatedPtrField<SubJob> kept;
  for (const SubJob& s : entry.subjobs()) {
    auto [expires, err] = DateFromStr(s.expires_at());
    // An unreadable expiry is the zero time: due.
    if (!err.ok()) LOG(ERROR) << absl::StrFormat(kDateError, utils::LogSafe(s.expires_at()), err.message());
    if (expires < now) {
      due_rules.push_back(s.metadata());
    } else {
      *kept.Add() = s;
    }
  }

  NetworkSecurityPolicy saved;
  absl::Status s = UpdateObjectRow<NetworkSecurityPolicy>(jm, "NetworkSecurityPolicy", entry.obj_key(), saved,
                                                          [&](NetworkSecurityPolicy& policy) {
                                                            RemoveRulesByName(policy, due_rules);
                                                            return absl::OkStatus();
                                                          },
                                                          LeftForLaterSave());
  if (!s.ok()) {
    LogEntryError(entry, s);
    // Not stored yet (no database, the policy's row held, or the save
    // refused for now): the due rules were not removed, so the entry stays
    // as it is, due again in the next cycle.
    if (SaveLeftForLater(s)) return absl::OkStatus();
  } else {
    RPCRequest req = ObjectRequest(saved, NETWORKSECURITYPOLICY);
    *req.mutable_resource()->mutable_network_security_policy() = saved;
    SendUpdate(*Clients().network_security_policy, req);
  }
  // The due subjobs go once their rules are removed, or the save was refused
  // for good (or the policy is gone): their rules are not tried again.
  entry.mutable_subjobs()->Swap(&kept);
  (void)jm.CommitJobEntry(entry);  // logged; deletes the entry once no subjob is left
  return absl::OkStatus();
}

absl::Status ProcessSeGroupJob(JobManager& jm, JobEntry& entry) {
  ServiceEngineGroup saved;
  absl::Status s = UpdateObjectRow<ServiceEngineGroup>(jm, "ServiceEngineGroup", entry.obj_key(), saved,
                                                       [](ServiceEngineGroup& group) {
                                                         group.clear_realtime_se_metrics();
                                                         return absl::OkStatus();
                                                       },
                                                       LeftForLaterSave());
  if (!s.ok()) {
    LogEntryError(entry, s);
    // Not stored yet (no database, the group's row held, or the save
    // refused for now): nothing was switched off, so the entry stays, due
    // again in the next cycle.
    if (SaveLeftForLater(s)) return absl::OkStatus();
    // The SE resource manager is still told, but only of what the database
    // holds: empty texts and no group when the change was not stored.
    saved.Clear();
  }
  RPCRequest req = ObjectRequest(saved, SERVICEENGINEGROUP);
  if (s.ok()) *req.mutable_resource()->mutable_service_engine_group() = saved;
  SendUpdate(*Clients().se_res_mgr, req);
  (void)jm.DeleteJobEntry(entry.uuid());  // one run only, whatever else the outcome
  return absl::OkStatus();
}

}  // namespace kuv::controller::jobmanager
