// ServiceWatcher: follows, for a fixed list of cluster services, which
// nodes run each service and with which processes, from the service
// commands on every node's cluster-state redis, and hands every change to a
// function of the caller.
//
// Each watched node has a thread that subscribes to the node's keyspace
// events of "service_*" keys and to the "local_cmdq" channel, and re-reads
// the node's commands on every message; after a subscription or receive
// error it subscribes again one pause later and re-reads, so a dropped
// connection costs no change. A node that cannot be reached when it is
// added is retried by a deferred-sync thread every pause. A command that
// cannot be read (an error, not an absent one) changes nothing.
//
// Thread-safe: Initialize first, then UpdateNodes and Stop from any thread.
// The callback gets a snapshot of the whole map (its own copy), after the
// watcher's lock is released; snapshots are delivered one at a time and
// never an older one after a newer. It may be called from the caller of
// Initialize or UpdateNodes (before they return), from the deferred-sync
// thread or from a node's thread.
// REQUIRES: the callback does not call back into the same watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "infra/redis_client.h"

namespace kuv::infra {

// Node name to the node's processes of one service (sorted, no repeats).
using ServiceMap = std::map<std::string, std::vector<std::string>>;
// Service name to its ServiceMap.
using ServicesMap = std::map<std::string, ServiceMap>;

// Both hold the same nodes with equal process lists.
bool AreServiceMapsEqual(const ServiceMap& a, const ServiceMap& b);

class ServiceWatcher {
 public:
  using Callback = std::function<void(const ServicesMap&)>;
  struct Options {
    int port = 0;                           // 0: the cluster-state redis port (infra/endpoints.h)
    std::chrono::milliseconds pause{5000};  // deferred syncs; re-subscribing after an error
    RedisClientOptions client;
  };

  ServiceWatcher() : ServiceWatcher(Options{}) {}
  explicit ServiceWatcher(Options options);
  // Stops and joins every thread.
  ~ServiceWatcher();
  ServiceWatcher(const ServiceWatcher&) = delete;
  ServiceWatcher& operator=(const ServiceWatcher&) = delete;

  // Sets the watched services, applies the node names (may call back before
  // it returns) and starts the deferred-sync thread. REQUIRES: called once.
  void Initialize(std::vector<std::string> services, std::vector<std::string> nodes, Callback callback);
  // Replaces the node set and syncs at once (may call back before it
  // returns).
  void UpdateNodes(std::vector<std::string> nodes);
  // Ends every thread promptly; returns at once. No callback starts after.
  void Stop();

 private:
  struct NodeWatch {
    std::shared_ptr<RedisClient> client;
    std::jthread thread;  // its stop token says the node was removed
  };
  struct Snapshot {
    uint64_t seq = 0;
    ServicesMap map;
  };

  bool stopped() const { return stop_.stop_requested(); }
  // Each returns whether the map changed.
  bool SyncNodesClients() ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  bool AddNode(const std::string& node) ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  bool RemoveNode(const std::string& node) ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  bool SyncClient(const std::string& node) ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  Snapshot TakeSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  void Deliver(const Snapshot& snapshot) ABSL_LOCKS_EXCLUDED(l_);
  void WatchNode(std::stop_token removed, std::string node, std::shared_ptr<RedisClient> client);
  void RunDeferredSync(std::stop_token stop);
  // Sleeps one pause; false when the watcher stopped or `other` asked to.
  bool Pause(std::stop_token other);
  void ReapRetired() ABSL_LOCKS_EXCLUDED(l_);

  const Options options_;
  const int port_;
  std::stop_source stop_;  // the stop flag; thread-safe

  std::mutex l_;
  std::vector<std::string> services_ ABSL_GUARDED_BY(l_);
  std::set<std::string> nodes_ ABSL_GUARDED_BY(l_);
  std::map<std::string, NodeWatch> clients_ ABSL_GUARDED_BY(l_);
  ServicesMap services_map_ ABSL_GUARDED_BY(l_);
  bool deferred_sync_ ABSL_GUARDED_BY(l_) = false;
  uint64_t seq_ ABSL_GUARDED_BY(l_) = 0;
  // Threads of removed nodes, asked to stop, waiting to be joined outside l_.
  std::vector<std::jthread> retired_ ABSL_GUARDED_BY(l_);

  std::mutex deliver_mu_;  // one callback at a time, in order
  Callback callback_;      // set by Initialize, before any thread starts
  uint64_t delivered_seq_ ABSL_GUARDED_BY(deliver_mu_) = 0;

  std::jthread deferred_;  // last: stopped and joined first
};

}  // namespace kuv::infra
