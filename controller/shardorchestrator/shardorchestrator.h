// The shard orchestrator: keeps one hash-ring shard map per sharded
// controller service (metrics manager, log manager, state cache manager).
//
// It follows which processes of each service run on which node (a
// ServiceWatcher) and the cluster's active members and leader (a
// ClusterWatcher). On every change it places each service's processes,
// named "process@node", on a consistent-hash ring, stores the ring as the
// service's Shard record in the datastore table "shard", announces it, and
// for the metrics and log managers pushes it to the SE resource manager.
//
// Threads: the watchers call back on their own threads; one lock serializes
// the callbacks, so the sharders are recomputed one change at a time. The
// service watcher's UpdateNodes runs on a thread of its own, never under
// the lock (it may call the service callback, which takes the lock). The
// sharders' records of one change are stored, each then pushed, side by
// side: a store that hangs on one sharder's write, or a push that waits for
// its reply, holds back no other sharder's push.
//
// A run of the worker whose lease another run of its uuid took over (that
// run keeps the records now) writes and pushes no further record: the lease
// is looked at right before each save and each push, and once it is gone
// the run stops its watchers and its record checks. While the lease is not
// known (no lease store answered lately) nothing is saved or pushed: the
// records kept back are written and pushed once it is held again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "infra/cluster_watcher.h"
#include "infra/lease_state.h"
#include "infra/service_watcher.h"

class Shard;  // generated, global namespace

namespace kuv::infra {
class Datastore;
}  // namespace kuv::infra

namespace kuv::controller::shardorchestrator {

class Orchestrator {
 public:
  struct Options {
    infra::ServiceWatcher::Options service_watcher;
    infra::ClusterWatcher::Options cluster_watcher;
    // How often the records are compared with the current rings: one that
    // is missing (a restarted store lost it) or differs (an outage kept the
    // newest ring from being stored, or it was overwritten) is written
    // again.
    std::chrono::milliseconds record_check{std::chrono::seconds(30)};
  };

  // One sharded service.
  struct Sharder {
    std::string uuid;     // the uuid of its Shard record
    std::string service;  // the service whose processes are watched
    // Removes a process from the ring: (node, process, the map as it is at
    // the moment of the test).
    std::function<bool(const std::string&, const std::string&, const infra::ServiceMap&)> should_reject{};
    // Pushes the record just built, whatever its save gave.
    bool push = false;
    infra::ServiceMap curr_map{};  // the map of the last successful write
    // The map of the last record built (and pushed): the current ring,
    // whether its write succeeded or not. Unset until a record is built.
    std::optional<infra::ServiceMap> wanted{};
    // The push of the wanted ring was kept back (the lease was not known).
    bool push_owed = false;
  };

  // The sharder table, in order: "metrics_mgr", "log_mgr" (the leader's
  // processes left out while the map holds a number of nodes other than 1)
  // and "state_cache_mgr" (watching "kuv-statecachemgr", never pushed).
  // `ds` must outlive the orchestrator. `lease` tells what this run of the
  // worker knows of its lease (lost once another run of its uuid took it
  // over; empty: always held). Starts nothing.
  explicit Orchestrator(infra::Datastore& ds, infra::LeaseAsk lease = {});
  // Stops the watchers and joins every thread.
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Starts the service watcher (no nodes yet) and the cluster watcher in
  // the background. REQUIRES: called once.
  void Start(const Options& options);

  // The watchers' callbacks; public so that tests can drive them.
  void OnServices(const infra::ServicesMap& services) ABSL_LOCKS_EXCLUDED(lock_);
  void OnCluster(const std::vector<std::string>& configured, const std::vector<std::string>& active,
                 const std::string& leader) ABSL_LOCKS_EXCLUDED(lock_);

  // Writes the current ring of every sharder that built one where the
  // datastore does not hold exactly that record (missing, stale or
  // overwritten); a record that cannot be looked up is left alone.
  void CheckRecords() ABSL_LOCKS_EXCLUDED(lock_);

  // The current map of the sharder whose record has this uuid (empty for
  // an unknown one).
  infra::ServiceMap CurrentMapForTest(const std::string& uuid) ABSL_LOCKS_EXCLUDED(lock_);

 private:
  // What this run knows of its lease, asked until `until`: lost for good
  // once it was taken over (told once; the watchers and the record checks
  // are stopped then). Records are written and pushed only while held.
  infra::LeaseState Lease(std::chrono::steady_clock::time_point until);
  bool TakenOver() { return Lease(std::chrono::steady_clock::now()) == infra::LeaseState::kLost; }
  // Writes and pushes the records kept back while the lease was not known,
  // once it is held.
  void WriteOwed() ABSL_LOCKS_EXCLUDED(lock_);
  // Recomputes every sharder in table order, then stores and pushes the
  // changed records side by side, and returns once all are done.
  void HandleChange() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // The record of a sharder's new map, none when nothing is to be done.
  std::unique_ptr<::Shard> Recompute(Sharder& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Saves and announces the record of a map's processes.
  absl::Status WriteRecord(const std::string& uuid, const ::Shard& record);
  void RunKeeper(std::stop_token stop, std::chrono::milliseconds period);
  void Filter(const Sharder& s, infra::ServiceMap& m) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  static void Push(const std::string& uuid, const ::Shard& record);
  // Hands the node list to the updater thread (the newest list wins).
  void QueueUpdateNodes(std::vector<std::string> nodes);
  void RunUpdater(std::stop_token stop);

  infra::Datastore& ds_;
  const infra::LeaseAsk lease_;
  std::atomic<bool> taken_over_{false};
  // A record was kept back because the lease was not known: the keeper
  // tries it again soon.
  std::atomic<bool> owed_{false};

  std::mutex lock_;
  std::optional<infra::ServicesMap> sm_ ABSL_GUARDED_BY(lock_);
  std::string leader_ ABSL_GUARDED_BY(lock_);
  std::vector<std::string> active_members_ ABSL_GUARDED_BY(lock_);
  std::vector<Sharder> shards_ ABSL_GUARDED_BY(lock_);

  // Wakes the keeper early once the run was taken over.
  std::mutex keeper_mu_;
  std::condition_variable_any keeper_cv_;

  std::mutex updater_mu_;
  std::condition_variable_any updater_cv_;
  std::optional<std::vector<std::string>> pending_nodes_ ABSL_GUARDED_BY(updater_mu_);

  // Made by Start; torn down in the destructor in a fixed order.
  std::unique_ptr<infra::ServiceWatcher> service_watcher_;
  std::unique_ptr<infra::ClusterWatcher> cluster_watcher_;
  std::jthread updater_;
  std::jthread keeper_;
};

// The role's start: an orchestrator over the process's datastore, watching
// for the life of the process.
void ServiceInitialize(std::unique_ptr<infra::Datastore> ds);

}  // namespace kuv::controller::shardorchestrator
