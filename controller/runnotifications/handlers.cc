// The handlers of the service engine, vCenter network and vCenter tables.

#include <glog/logging.h>
#include <time.h>

#include <any>
#include <chrono>
#include <cinttypes>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "cloud_objects.pb.h"
#include "common.pb.h"
#include "controller/runnotifications/object_lines.h"
#include "controller/runnotifications/runnotifications.h"
#include "controller/runnotifications/texts.h"
#include "infra/datastore.h"
#include "infra/db_cache.h"
#include "models/lookups.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "network.pb.h"
#include "network_rpc.pb.h"
#include "rpc/kuvrpc.h"
#include "utils/log_safe.h"
#include "rpc_common.pb.h"
#include "se.pb.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::controller::runnotifications {
namespace {

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The local wall time with its fraction, zone and the monotonic reading:
// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001".
std::string DiscoveryEndTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[64], zone[16], abbrev[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  strftime(zone, sizeof zone, "%z", &local);
  strftime(abbrev, sizeof abbrev, "%Z", &local);
  std::string frac;
  if (ts.tv_nsec != 0) {
    frac = absl::StrFormat("%09d", ts.tv_nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    frac = "." + frac;
  }
  const int64_t mono =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  const char sign = mono < 0 ? '-' : '+';
  const int64_t m = mono < 0 ? -mono : mono;
  return absl::StrFormat("%s%s %s %s m=%c%d.%09d", date, frac, zone, abbrev, sign, m / 1000000000, m % 1000000000);
}

// Whether the Network row of uuid exists: found, not found, or the error.
absl::StatusOr<std::unique_ptr<models::Model>> ReadNetwork(const std::string& uuid) {
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError(kNoDatabase);
  auto txn = Writer::BeginRead(*db);
  if (!txn.ok()) return txn.status();
  auto m = std::make_unique<models::Model>(*models::FindModelSpec("Network"));
  auto got = m->Load(*txn, uuid);
  txn->Rollback();
  if (!got.ok()) return got.status();
  return m;
}

// The stored cloud's message (null when none is stored), read as the run's
// other reads are.
absl::StatusOr<std::unique_ptr<google::protobuf::Message>> ReadCloud(const std::string& uuid) {
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError(kNoDatabase);
  auto txn = Writer::BeginRead(*db);
  if (!txn.ok()) return txn.status();
  auto cloud = models::GetCloudPb(uuid, *txn);
  txn->Rollback();
  return cloud;
}

absl::StatusOr<int64_t> CountNetworkRuntimes(const std::string& uuid) {
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError(kNoDatabase);
  auto txn = Writer::BeginRead(*db);
  if (!txn.ok()) return txn.status();
  const std::string table = models::FindModelSpec("NetworkRuntime")->Table();
  auto rows =
      txn->Query("SELECT count(*) AS n FROM " + infra::DbTransaction::QuoteName(table) + " WHERE uuid = $1", {uuid});
  txn->Rollback();
  if (!rows.ok()) {
    if (infra::IsDbNotFound(rows.status())) return 0;
    return rows.status();
  }
  if (rows->empty() || !rows->front().at("n")) return 0;
  return std::stoll(*rows->front().at("n"));
}

}  // namespace

absl::Status Writer::KeepSeGroupAndState(infra::DbTransaction&, infra::BaseModel* stored, Notification& n) {
  if (stored == nullptr || stored->GetUuid().empty()) return absl::OkStatus();
  auto* se = dynamic_cast<ServiceEngine*>(n.config.get());
  const auto* kept = dynamic_cast<const ServiceEngine*>(stored->ProtobufGeneric());
  if (se == nullptr || kept == nullptr) return absl::OkStatus();
  if (!kept->se_group_uuid().empty()) se->set_se_group_uuid(kept->se_group_uuid());
  se->set_enable_state(kept->enable_state());
  return absl::OkStatus();
}

UpdateResult Writer::NwUpdate(Notification& n) {
  const auto* notified = dynamic_cast<const VIMgrNWRuntime*>(n.runtime.get());
  if (notified == nullptr) {
    LOG(ERROR) << absl::StrFormat(kWrongMessage, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                  utils::LogSafe(n.uuid), "message", "VIMgrNWRuntime");
    return {};
  }
  // As notified, before the write applies defaults.
  const VIMgrNWRuntime rt = *notified;
  UpdateResult out = BaseUpdate(n);

  // What the first run decided holds for the runs made again: a network
  // stored before the change is left as it is (and gets no runtime); one
  // that was not is made with its runtime, each by the run that finds it
  // not stored yet, however far an earlier run got.
  RunState fallback;
  RunState& run = CurrentRun() != nullptr ? *CurrentRun() : fallback;
  if (!run.network_owed) {
    if (auto first = ReadNetwork(rt.uuid()); first.ok() || !infra::IsDbNotFound(first.status())) {
      if (!first.ok()) {
        LogFailure(first.status(),
                   absl::StrFormat(kNetworkReadFailed, utils::LogSafe(rt.uuid()), first.status().message()));
      }
      return out;  // an existing network object is left as it is
    }
    run.network_owed = true;
  }
  if (!run.network_stored && !MakeNetwork(rt, run)) return out;

  auto count = CountNetworkRuntimes(rt.uuid());
  if (!count.ok()) {
    LogFailure(count.status(), absl::StrFormat(kNetworkReadFailed, utils::LogSafe(rt.uuid()), count.status().message()));
    return out;
  }
  if (*count > 0) {
    LOG(INFO) << absl::StrFormat(kAlreadyExists, *count);
    return out;
  }
  auto runtime = std::make_shared<NetworkRuntime>();
  runtime->set_uuid(rt.uuid());
  runtime->set_name(rt.name());
  // Without a written network the runtime keeps the tenant's default.
  if (!run.network_tenant.empty()) runtime->set_tenant_uuid(run.network_tenant);
  Notification derived_runtime;
  derived_runtime.table = kNetworkTable;
  derived_runtime.uuid = rt.uuid();
  derived_runtime.runtime = runtime;
  derived_runtime.is_runtime = true;
  BaseUpdate(derived_runtime);
  return out;
}

bool Writer::MakeNetwork(const VIMgrNWRuntime& rt, RunState& run) {
  auto second = ReadNetwork(rt.uuid());
  auto network = std::make_shared<Network>();
  if (second.ok()) {
    // Stored by an earlier run of this change (or by another writer since
    // the first read): written again with what this change sets.
    auto stored = (*second)->Protobuf();
    if (const auto* got = dynamic_cast<const Network*>(stored.get()); got != nullptr) network->CopyFrom(*got);
  } else if (infra::IsDbNotFound(second.status())) {
    network->set_uuid(rt.uuid());
    network->set_name(rt.name());
    const std::string cloud_uuid = rt.has_cloud_uuid() ? rt.cloud_uuid() : kDefaultCloud;
    auto cloud = ReadCloud(cloud_uuid);
    if (!cloud.ok()) {
      LogFailure(cloud.status(), absl::StrFormat(kCloudReadFailed, utils::LogSafe(cloud_uuid), cloud.status().message()));
      return false;
    }
    if (const auto* c = dynamic_cast<const Cloud*>(cloud->get()); c != nullptr) {
      if (c->has_dhcp_enabled()) network->set_dhcp_enabled(c->dhcp_enabled());
      if (c->has_ip6_autocfg_enabled()) network->set_ip6_autocfg_enabled(c->ip6_autocfg_enabled());
    }
  } else {
    LogFailure(second.status(), absl::StrFormat(kNetworkReadFailed, utils::LogSafe(rt.uuid()), second.status().message()));
    return false;
  }
  if (rt.has_uuid()) network->set_vimgrnw_uuid(rt.uuid());
  if (rt.has_dvs()) network->set_vcenter_dvs(rt.dvs());
  if (rt.has_cloud_uuid()) network->set_cloud_uuid(rt.cloud_uuid());
  if (rt.type() == CLOUD_APIC) network->set_synced_from_se(true);

  Notification derived;
  derived.table = kNetworkTable;
  derived.uuid = rt.uuid();
  derived.config = network;
  UpdateResult written = NetworkUpdate(derived);
  const auto* written_network =
      written.model != nullptr ? dynamic_cast<const Network*>(written.model->ProtobufGeneric()) : nullptr;
  if (written_network != nullptr && written_network->has_tenant_uuid()) {
    run.network_tenant = written_network->tenant_uuid();
  }
  // Not stored, yet not kept either (refused for good): the runtime is
  // made all the same, with the tenant's default.
  run.network_stored = written.stored || !RunMadeAgain();
  return true;
}

UpdateResult Writer::NetworkUpdate(Notification& n) {
  UpdateResult out = BaseUpdate(n);
  // Others learn of the network only as the database holds it: a write
  // made again later tells them then.
  if (ds_ != nullptr && out.stored) {
    // Failures are logged by the datastore.
    ds_->Save(n.table, n.uuid, n.config.get(), n.runtime.get()).IgnoreError();
    ds_->DbNotify(n.table, "", n.uuid, false, false, out.created).IgnoreError();
  }
  return out;
}

void Writer::NetworkDelete(Notification& n) {
  BaseDelete(n);
  if (ds_ != nullptr) {
    ds_->Delete(n.table, n.uuid).IgnoreError();
    ds_->DbNotify(n.table, "", n.uuid, true, false, false).IgnoreError();
  }
}

void Writer::NwDelete(Notification& n) {
  BaseDelete(n);
  Notification network;
  network.table = kNetworkTable;
  network.uuid = n.uuid;
  NetworkDelete(network);
  Notification runtime;
  runtime.table = kNetworkTable;
  runtime.uuid = n.uuid;
  runtime.is_runtime = true;
  BaseDelete(runtime);
}

namespace {

// The steps this run of a vCenter notification makes: those of every
// notification folded into it, or its own.
Writer::DiscoverySteps StepsOfRun(const VIMgrVcenterRuntime& own) {
  if (std::any* extra = ObjectLines::CurrentExtra(); extra != nullptr) {
    if (const auto* kept = std::any_cast<Writer::DiscoverySteps>(extra); kept != nullptr) return *kept;
  }
  return Writer::DiscoverySteps::Of(own.has_inventory_state() ? own.inventory_state() : -1, own.disc_start_time());
}

// Sends one discovery-complete call for the vCenter's cloud; false when it
// could not be sent (logged).
bool SendDiscoveryComplete(const std::string& vcenter, const std::optional<std::string>& cloud_uuid) {
  RPCRequest req;
  if (cloud_uuid.has_value()) req.set_uuid(*cloud_uuid);
  rpc::TaskqueueChannel channel;
  NetworkMgrService_Stub stub(&channel);
  rpc::ClientController ctl;
  VoidResponse rsp;
  stub.VcenterDiscoveryComplete(&ctl, &req, &rsp, nullptr);
  if (!ctl.Failed()) return true;
  LOG(ERROR) << absl::StrFormat(kDiscoveryCompleteFailed, utils::LogSafe(vcenter), ctl.ErrorText());
  return false;
}

}  // namespace

UpdateResult Writer::VCenterUpdate(Notification& n) {
  auto* rt = dynamic_cast<VIMgrVcenterRuntime*>(n.runtime.get());
  if (rt == nullptr) {
    LOG(ERROR) << absl::StrFormat(kWrongMessage, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                  utils::LogSafe(n.uuid), "message", "VIMgrVcenterRuntime");
    return {};
  }
  // Read and set in one step: two notifications of one vCenter handled
  // side by side send one call. A mark set for another discovery than the
  // one a completed state reports (another start) counts as unset, so a
  // discovery whose clearing states were merged away still sends its call.
  // A run made again (its write could not be made yet) takes no step
  // again: it sends what its first run's steps left to send.
  RunState fallback;
  RunState& run = CurrentRun() != nullptr ? *CurrentRun() : fallback;
  if (!run.discovery_applied) {
    run.discovery_applied = true;
    run.discovery_calls = ApplyDiscoverySteps(rt->uuid(), StepsOfRun(*rt));
    if (run.discovery_calls > 0) run.discovery_end = DiscoveryEndTime();
  }
  // Also into a later notification of the vCenter that took this one's
  // place while it waited.
  if (run.discovery_calls > 0) rt->set_disc_end_time(run.discovery_end);
  UpdateResult out = BaseUpdate(n);
  // The network manager is told of a completed discovery once the
  // vCenter's row holds it, never of a state the database does not hold;
  // when the row was given up, the handling's end unmarks the vCenter.
  if (run.discovery_calls > 0 && out.stored) {
    const std::optional<std::string> cloud =
        rt->has_cloud_uuid() ? std::optional<std::string>(rt->cloud_uuid()) : std::nullopt;
    const int calls = std::exchange(run.discovery_calls, 0);
    for (int i = 0; i < calls; ++i) {
      if (!SendDiscoveryComplete(rt->uuid(), cloud)) {
        // Not sent: the vCenter's next notification in a completed state
        // tries again, instead of the mark keeping it from ever going out
        // for this discovery.
        ClearVCenterStatus(rt->uuid());
        break;
      }
    }
  } else if (run.discovery_calls > 0 && &run == &fallback) {
    ClearVCenterStatus(rt->uuid());  // outside a run nothing makes it again
  }
  return out;
}

void Writer::VCenterDelete(Notification& n) {
  // Completions folded into this delete still send their calls, naming
  // the cloud their states named.
  RunState* run = CurrentRun();
  const bool again = run != nullptr && run->discovery_applied;
  if (run != nullptr) run->discovery_applied = true;
  if (std::any* extra = ObjectLines::CurrentExtra(); extra != nullptr && !again) {
    if (const auto* kept = std::any_cast<DiscoverySteps>(extra); kept != nullptr) {
      const int calls = ApplyDiscoverySteps(n.uuid, *kept);
      for (int i = 0; i < calls && SendDiscoveryComplete(n.uuid, kept->cloud()); ++i) {
      }
    }
  }
  ClearVCenterStatus(n.uuid);
  BaseDelete(n);
}

}  // namespace kuv::controller::runnotifications
