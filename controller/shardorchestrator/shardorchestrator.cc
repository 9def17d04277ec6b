#include "controller/shardorchestrator/shardorchestrator.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "common.pb.h"
#include "controller/shardorchestrator/texts.h"
#include "infra/datastore.h"
#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "shard.pb.h"
#include "utils/consistent_hash.h"
#include "utils/log_safe.h"
#include "utils/start_thread.h"

namespace kuv::controller::shardorchestrator {
namespace {

// How long a push waits for the earlier sharders' pushes of the same
// change, so that they reach the resource manager in table order unless one
// is held up.
constexpr std::chrono::milliseconds kPushOrderWait{500};
// How long a save or a push waits for an answer of the lease when it was
// not confirmed lately; and how soon the keeper tries again what it kept
// back meanwhile.
constexpr std::chrono::milliseconds kLeaseWait{1000};
constexpr std::chrono::milliseconds kOwedRetry{1000};

// A list as "[a b c]", each element escaped: node and process names come
// from the cluster state.
std::string ListText(const std::vector<std::string>& list) {
  return "[" +
         absl::StrJoin(list, " ", [](std::string* out, const std::string& e) { out->append(utils::LogSafe(e)); }) +
         "]";
}

// A map as "map[node:[p1 p2] ...]".
std::string MapText(const infra::ServiceMap& m) {
  std::vector<std::string> parts;
  parts.reserve(m.size());
  for (const auto& [node, procs] : m) parts.push_back(utils::LogSafe(node) + ":" + ListText(procs));
  return "map[" + absl::StrJoin(parts, " ") + "]";
}

// The ring's resources of a map: "process@node", node by node.
std::vector<std::string> ResourcesOf(const infra::ServiceMap& m) {
  std::vector<std::string> resources;
  for (const auto& [node, procs] : m) {
    for (const std::string& p : procs) resources.push_back(p + "@" + node);
  }
  return resources;
}

::Shard RecordOf(const std::string& uuid, const infra::ServiceMap& m) {
  return utils::NewConsistentHash(ResourcesOf(m)).ToShardPb(uuid);
}

std::string SharderText(const Orchestrator::Sharder& s) {
  return absl::StrFormat("{uuid:%s service:%s currMap:%s}", s.uuid, s.service, MapText(s.curr_map));
}

}  // namespace

Orchestrator::Orchestrator(infra::Datastore& ds, infra::LeaseAsk lease) : ds_(ds), lease_(std::move(lease)) {
  // Only Filter calls the test, and only under lock_.
  auto log_reject = [this](const std::string& node, const std::string&, const infra::ServiceMap& m)
                        ABSL_NO_THREAD_SAFETY_ANALYSIS { return m.size() != 1 && node == leader_; };
  std::lock_guard l(lock_);
  shards_.push_back({.uuid = "metrics_mgr", .service = "metrics_mgr", .push = true});
  shards_.push_back({.uuid = "log_mgr", .service = "log_mgr", .should_reject = log_reject, .push = true});
  shards_.push_back({.uuid = "state_cache_mgr", .service = "kuv-statecachemgr"});
}

Orchestrator::~Orchestrator() {
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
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
  keeper_ = std::jthread([this, period = options.record_check](std::stop_token stop) { RunKeeper(stop, period); });
  service_watcher_->Initialize(std::move(services), {},
                               [this](const infra::ServicesMap& m) { OnServices(m); });
  cluster_watcher_->Initialize(
      true, [this](const std::vector<std::string>& configured, const std::vector<std::string>& active,
                   const std::string& leader) { OnCluster(configured, active, leader); });
}

infra::LeaseState Orchestrator::Lease(std::chrono::steady_clock::time_point until) {
  if (taken_over_.load()) return infra::LeaseState::kLost;
  const infra::LeaseState now = lease_ ? lease_(until) : infra::LeaseState::kHeld;
  if (now != infra::LeaseState::kLost || taken_over_.exchange(true)) return now;
  LOG(WARNING) << kTakenOver;
  // The keeper stops the watchers: it is the one thread of the
  // orchestrator's own that never runs in a watcher's callback, and it
  // ends before the watchers go.
  { std::lock_guard l(keeper_mu_); }
  keeper_cv_.notify_all();
  return now;
}

void Orchestrator::OnServices(const infra::ServicesMap& services) {
  // A change met while the lease is not known is followed: its records
  // wait for the lease at their save.
  if (TakenOver()) return;
  std::lock_guard l(lock_);
  sm_ = services;
  HandleChange();
}

void Orchestrator::OnCluster(const std::vector<std::string>&, const std::vector<std::string>& active,
                             const std::string& leader) {
  // A membership hash without leader and members is one its store lost (a
  // restarted cluster-state redis comes back empty); a cluster always has a
  // leader. Dropping every node on it would empty every record until the
  // hash is written again.
  if (active.empty() && leader.empty()) {
    LOG(WARNING) << kEmptyMembership;
    return;
  }
  if (TakenOver()) return;
  {
    std::lock_guard l(lock_);
    active_members_ = active;
    leader_ = leader;
    LOG(INFO) << absl::StrFormat(kUpdatedActiveMembers, ListText(active));
    HandleChange();
  }
  if (!taken_over_.load()) QueueUpdateNodes(active);
}

infra::ServiceMap Orchestrator::CurrentMapForTest(const std::string& uuid) {
  std::lock_guard l(lock_);
  for (const Sharder& s : shards_) {
    if (s.uuid == uuid) return s.curr_map;
  }
  return {};
}

void Orchestrator::HandleChange() {
  std::vector<std::unique_ptr<::Shard>> records;
  records.reserve(shards_.size());
  for (Sharder& s : shards_) records.push_back(Recompute(s));
  // Each sharder's record is stored, and then pushed, on a thread of its
  // own: a store that hangs on one sharder's write, or a push waiting for
  // its reply, delays no other sharder's push. Each push follows its own
  // record's write; the change is done once every one has ended.
  // The pushes keep table order while the earlier ones are not held up: a
  // push waits a moment for the earlier sharders' pushes, never longer.
  std::vector<absl::Status> stored(shards_.size());
  std::vector<bool> pending(shards_.size(), false);  // a push still to be made
  for (size_t i = 0; i < shards_.size(); ++i) pending[i] = records[i] != nullptr && shards_[i].push;
  std::mutex order_mu;
  std::condition_variable order_cv;
  {
    std::vector<std::jthread> writes;
    for (size_t i = 0; i < shards_.size(); ++i) {
      if (records[i] == nullptr) continue;
      const ::Shard* record = records[i].get();
      // This thread holds lock_ until every write thread has ended, so each
      // of them may update its own sharder.
      Sharder* sharder = &shards_[i];
      auto write = [&, i, record, sharder] {
        // Looked at right before the save and again before the push: a run
        // paused past its lease may resume at either. While it is not known
        // neither is made, and the keeper makes both once it is held.
        const infra::LeaseState lease = Lease(std::chrono::steady_clock::now() + kLeaseWait);
        if (lease == infra::LeaseState::kLost) {
          VLOG(1) << absl::StrFormat(kRecordLeft, utils::LogSafe(sharder->uuid));
          stored[i] = absl::FailedPreconditionError("taken over");
        } else if (lease == infra::LeaseState::kNotKnown) {
          LOG(WARNING) << absl::StrFormat(kRecordWaits, utils::LogSafe(sharder->uuid));
          stored[i] = absl::FailedPreconditionError("lease not known");
          owed_ = true;
        } else {
          stored[i] = WriteRecord(sharder->uuid, *record);
        }
        if (stored[i].ok()) {
          // The record is the current one from here on, whatever its push
          // gives and however long the push takes.
          LOG(INFO) << absl::StrFormat(kWroteHash, utils::LogSafe(sharder->uuid),
                                       ListText(ResourcesOf(*sharder->wanted)));
          sharder->curr_map = *sharder->wanted;
        }
        if (!sharder->push) return;
        {
          std::unique_lock l(order_mu);
          order_cv.wait_for(l, kPushOrderWait, [&] {
            return std::none_of(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i),
                                [](bool p) { return p; });
          });
        }
        // A record kept back from its save is kept back from its push too:
        // both are made together once the lease is held.
        sharder->push_owed = false;
        const infra::LeaseState at_push = lease == infra::LeaseState::kNotKnown
                                              ? lease
                                              : Lease(std::chrono::steady_clock::now() + kLeaseWait);
        if (at_push == infra::LeaseState::kHeld) {
          Push(sharder->uuid, *record);
        } else if (at_push == infra::LeaseState::kNotKnown) {
          if (lease == infra::LeaseState::kHeld) {
            LOG(WARNING) << absl::StrFormat(kRecordWaits, utils::LogSafe(sharder->uuid));
          }
          sharder->push_owed = true;
          owed_ = true;
        } else {
          VLOG(1) << absl::StrFormat(kPushLeft, utils::LogSafe(sharder->uuid));
        }
        {
          std::lock_guard l(order_mu);
          pending[i] = false;
        }
        order_cv.notify_all();
      };
      absl::StatusOr<std::jthread> thread = utils::StartThread(write);
      if (thread.ok()) {
        writes.push_back(*std::move(thread));
      } else {
        // Without a thread of its own the write runs here: later sharders
        // wait for it, but nothing is lost.
        LOG(WARNING) << absl::StrFormat(kWriteInline, utils::LogSafe(sharder->uuid), thread.status().message());
        write();
      }
    }
  }
  if (taken_over_.load()) return;
  for (size_t i = 0; i < shards_.size(); ++i) {
    if (records[i] != nullptr && !stored[i].ok() && !absl::IsFailedPrecondition(stored[i])) {
      LOG(ERROR) << kWriteFailed << SharderText(shards_[i]);
    }
  }
}

void Orchestrator::WriteOwed() {
  if (Lease(std::chrono::steady_clock::now() + kLeaseWait) != infra::LeaseState::kHeld) return;
  owed_ = false;
  std::lock_guard l(lock_);
  // The sharders whose record or push was kept back recompute to it.
  HandleChange();
  if (!owed_.load()) LOG(INFO) << kOwedDone;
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

std::unique_ptr<::Shard> Orchestrator::Recompute(Sharder& s) {
  // A copy: the filter never reaches the snapshot, so a process left out
  // now comes back once the reason for leaving it out is gone.
  infra::ServiceMap new_map;
  if (sm_.has_value()) {
    if (auto it = sm_->find(s.service); it != sm_->end()) new_map = it->second;
  }
  Filter(s, new_map);
  // Nothing to do only when both the stored record and the ring last pushed
  // are this map's: after a failed write the resource manager may hold a
  // ring that the store does not.
  const bool pushed = !s.wanted.has_value() || (!s.push_owed && infra::AreServiceMapsEqual(new_map, *s.wanted));
  if (infra::AreServiceMapsEqual(new_map, s.curr_map) && pushed) return nullptr;
  auto record = std::make_unique<::Shard>(RecordOf(s.uuid, new_map));
  s.wanted = std::move(new_map);
  return record;
}

absl::Status Orchestrator::WriteRecord(const std::string& uuid, const ::Shard& record) {
  absl::Status st = ds_.Save(kShardTable, uuid, &record, nullptr);
  if (st.ok()) st = ds_.DbNotify(kShardPbName, "", uuid, false, false, false);
  if (!st.ok()) LOG(ERROR) << absl::StrFormat(kSaveFailed, utils::LogSafe(uuid), st.message());
  return st;
}

void Orchestrator::CheckRecords() {
  std::lock_guard l(lock_);
  for (Sharder& s : shards_) {
    if (Lease(std::chrono::steady_clock::now() + kLeaseWait) != infra::LeaseState::kHeld) return;
    if (!s.wanted.has_value()) continue;
    const ::Shard record = RecordOf(s.uuid, *s.wanted);
    ::Shard stored;
    auto version = ds_.Get(kShardTable, s.uuid, &stored, nullptr);
    if (version.ok()) {
      stored.DiscardUnknownFields();  // the type description stored with it
      if (stored.SerializeAsString() == record.SerializeAsString()) continue;
      LOG(WARNING) << absl::StrFormat(kRecordDiffers, utils::LogSafe(s.uuid));
    } else if (absl::IsNotFound(version.status())) {
      LOG(WARNING) << absl::StrFormat(kRecordMissing, utils::LogSafe(s.uuid));
    } else if (absl::IsInvalidArgument(version.status())) {
      // Stored bytes that are no record: the store answered.
      LOG(WARNING) << absl::StrFormat(kRecordDiffers, utils::LogSafe(s.uuid));
    } else {
      LOG(ERROR) << absl::StrFormat(kRecordCheckFailed, utils::LogSafe(s.uuid), version.status().message());
      continue;
    }
    if (Lease(std::chrono::steady_clock::now() + kLeaseWait) != infra::LeaseState::kHeld) return;
    if (WriteRecord(s.uuid, record).ok()) s.curr_map = *s.wanted;  // a failure is logged
  }
}

void Orchestrator::RunKeeper(std::stop_token stop, std::chrono::milliseconds period) {
  auto next_check = std::chrono::steady_clock::now() + period;
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(keeper_mu_);
      const auto until = owed_.load() ? std::min(next_check, std::chrono::steady_clock::now() + kOwedRetry) : next_check;
      keeper_cv_.wait_until(l, stop, until, [this] { return taken_over_.load(); });
    }
    if (stop.stop_requested()) return;
    if (taken_over_.load()) {
      // Each returns at once; no callback starts afterwards.
      service_watcher_->Stop();
      cluster_watcher_->Stop();
      return;
    }
    if (owed_.load()) WriteOwed();
    if (std::chrono::steady_clock::now() < next_check) continue;
    next_check = std::chrono::steady_clock::now() + period;
    CheckRecords();
  }
}

void Orchestrator::Push(const std::string& uuid, const ::Shard& record) {
  RPCRequest req;
  req.set_uuid(uuid);
  req.set_obj_type(SHARD);
  *req.mutable_resource()->mutable_shard() = record;
  rpc::TaskqueueChannel channel;
  ::SeResMgrService_Stub stub(&channel);
  rpc::ClientController ctl;
  RPCResponse rsp;
  stub.Update(&ctl, &req, &rsp, nullptr);
  if (!ctl.Failed()) return;
  // The reply list stayed empty for the whole wait: the client reports it
  // as redis' empty reply.
  if (infra::IsRedisNil(ctl.status())) {
    LOG(ERROR) << absl::StrFormat(kPushTimedOut, utils::LogSafe(uuid));
  } else {
    LOG(ERROR) << absl::StrFormat(kPushFailed, utils::LogSafe(uuid), ctl.ErrorText());
  }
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
  // The process's task queue, made and leased by the start-up before any
  // role starts.
  infra::Taskqueue& tq = infra::GetTaskqueue("", "", 0);
  // Both live for the life of the process.
  auto* orchestrator = new Orchestrator(
      *ds.release(), [&tq](std::chrono::steady_clock::time_point until) { return tq.LeaseStateEverywhere(until); });
  orchestrator->Start({});
}

}  // namespace kuv::controller::shardorchestrator
