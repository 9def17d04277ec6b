#include "controller/shardorchestrator/shardorchestrator.h"

#include <glog/logging.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "common.pb.h"
#include "controller/shardorchestrator/texts.h"
#include "infra/datastore.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "shard.pb.h"
#include "utils/consistent_hash.h"

namespace kuv::controller::shardorchestrator {
namespace {

// A list as "[a b c]".
std::string ListText(const std::vector<std::string>& list) { return "[" + absl::StrJoin(list, " ") + "]"; }

// A map as "map[node:[p1 p2] ...]".
std::string MapText(const infra::ServiceMap& m) {
  std::vector<std::string> parts;
  parts.reserve(m.size());
  for (const auto& [node, procs] : m) parts.push_back(node + ":" + ListText(procs));
  return "map[" + absl::StrJoin(parts, " ") + "]";
}

std::string SharderText(const Orchestrator::Sharder& s) {
  return absl::StrFormat("{uuid:%s service:%s currMap:%s}", s.uuid, s.service, MapText(s.curr_map));
}

}  // namespace

Orchestrator::Orchestrator(infra::Datastore& ds) : ds_(ds) {
  // Only Filter calls the test, and only under lock_.
  auto log_reject = [this](const std::string& node, const std::string&, const infra::ServiceMap& m)
                        ABSL_NO_THREAD_SAFETY_ANALYSIS { return m.size() != 1 && node == leader_; };
  std::lock_guard l(lock_);
  shards_.push_back({.uuid = "metrics_mgr", .service = "metrics_mgr", .push = true});
  shards_.push_back({.uuid = "log_mgr", .service = "log_mgr", .should_reject = log_reject, .push = true});
  shards_.push_back({.uuid = "state_cache_mgr", .service = "kuv-statecachemgr"});
}

Orchestrator::~Orchestrator() {
  // No callback starts once both watchers are stopped; the cluster
  // watcher's thread ends before the updater, which may still be handing a
  // node list to the service watcher.
  if (cluster_watcher_ != nullptr) cluster_watcher_->Stop();
  if (service_watcher_ != nullptr) service_watcher_->Stop();
  cluster_watcher_.reset();
  if (updater_.joinable()) {
    updater_.request_stop();
    updater_.join();
  }
  service_watcher_.reset();
}

void Orchestrator::Start(const Options& options) {
  std::vector<std::string> services;
  {
    std::lock_guard l(lock_);
    for (const Sharder& s : shards_) {
      if (std::find(services.begin(), services.end(), s.service) == services.end()) services.push_back(s.service);
    }
  }
  service_watcher_ = std::make_unique<infra::ServiceWatcher>(options.service_watcher);
  cluster_watcher_ = std::make_unique<infra::ClusterWatcher>(options.cluster_watcher);
  updater_ = std::jthread([this](std::stop_token stop) { RunUpdater(stop); });
  service_watcher_->Initialize(std::move(services), {},
                               [this](const infra::ServicesMap& m) { OnServices(m); });
  cluster_watcher_->Initialize(
      true, [this](const std::vector<std::string>& configured, const std::vector<std::string>& active,
                   const std::string& leader) { OnCluster(configured, active, leader); });
}

void Orchestrator::OnServices(const infra::ServicesMap& services) {
  std::lock_guard l(lock_);
  sm_ = services;
  HandleChange();
}

void Orchestrator::OnCluster(const std::vector<std::string>&, const std::vector<std::string>& active,
                             const std::string& leader) {
  {
    std::lock_guard l(lock_);
    active_members_ = active;
    leader_ = leader;
    LOG(INFO) << absl::StrFormat(kUpdatedActiveMembers, ListText(active));
    HandleChange();
  }
  QueueUpdateNodes(active);
}

infra::ServiceMap Orchestrator::CurrentMapForTest(const std::string& uuid) {
  std::lock_guard l(lock_);
  for (const Sharder& s : shards_) {
    if (s.uuid == uuid) return s.curr_map;
  }
  return {};
}

void Orchestrator::HandleChange() {
  for (Sharder& s : shards_) {
    if (absl::Status st = HandleSharderChange(s); !st.ok()) LOG(ERROR) << kWriteFailed << SharderText(s);
  }
}

void Orchestrator::Filter(const Sharder& s, infra::ServiceMap& m) const {
  if (!s.should_reject) return;
  for (auto it = m.begin(); it != m.end();) {
    std::vector<std::string>& procs = it->second;
    for (size_t i = 0; i < procs.size();) {
      if (s.should_reject(it->first, procs[i], m)) {
        procs.erase(procs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    it = procs.empty() ? m.erase(it) : std::next(it);
  }
}

absl::Status Orchestrator::HandleSharderChange(Sharder& s) {
  // A copy: the filter never reaches the snapshot, so a process left out
  // now comes back once the reason for leaving it out is gone.
  infra::ServiceMap new_map;
  if (sm_.has_value()) {
    if (auto it = sm_->find(s.service); it != sm_->end()) new_map = it->second;
  }
  Filter(s, new_map);
  if (infra::AreServiceMapsEqual(new_map, s.curr_map)) return absl::OkStatus();

  std::vector<std::string> resources;
  for (const auto& [node, procs] : new_map) {
    for (const std::string& p : procs) resources.push_back(p + "@" + node);
  }
  const ::Shard record = utils::NewConsistentHash(resources).ToShardPb(s.uuid);

  absl::Status st = ds_.Save(kShardTable, s.uuid, &record, nullptr);
  if (st.ok()) st = ds_.DbNotify(kShardPbName, "", s.uuid, false, false, false);
  if (!st.ok()) {
    LOG(ERROR) << absl::StrFormat(kSaveFailed, s.uuid, st.message());
  } else {
    LOG(INFO) << absl::StrFormat(kWroteHash, s.uuid, ListText(resources));
    s.curr_map = std::move(new_map);
  }
  if (s.push) Push(s, record);
  return st;
}

void Orchestrator::Push(const Sharder& s, const ::Shard& record) {
  RPCRequest req;
  req.set_uuid(s.uuid);
  req.set_obj_type(SHARD);
  *req.mutable_resource()->mutable_shard() = record;
  rpc::TaskqueueChannel channel;
  ::SeResMgrService_Stub stub(&channel);
  rpc::ClientController ctl;
  RPCResponse rsp;
  stub.Update(&ctl, &req, &rsp, nullptr);
  if (ctl.Failed()) LOG(ERROR) << absl::StrFormat(kPushFailed, s.uuid, ctl.ErrorText());
}

void Orchestrator::QueueUpdateNodes(std::vector<std::string> nodes) {
  {
    std::lock_guard l(updater_mu_);
    pending_nodes_ = std::move(nodes);
  }
  updater_cv_.notify_one();
}

void Orchestrator::RunUpdater(std::stop_token stop) {
  for (;;) {
    std::vector<std::string> nodes;
    {
      std::unique_lock l(updater_mu_);
      if (!updater_cv_.wait(l, stop, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return pending_nodes_.has_value(); })) {
        return;
      }
      nodes = std::move(*pending_nodes_);
      pending_nodes_.reset();
    }
    service_watcher_->UpdateNodes(std::move(nodes));
  }
}

void ServiceInitialize(std::unique_ptr<infra::Datastore> ds) {
  // Both live for the life of the process.
  auto* orchestrator = new Orchestrator(*ds.release());
  orchestrator->Start({});
}

}  // namespace kuv::controller::shardorchestrator
