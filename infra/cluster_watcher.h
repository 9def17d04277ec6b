// ClusterWatcher: follows the controller cluster's membership (configured
// nodes, active nodes, leader) on the cluster-state redis of the leader, and
// hands every reading to a function of the caller.
//
// It searches for the leader on the nodes of the node file, subscribes to
// keyspace events of the membership hash on the leader's redis, and reads
// the hash once when a watch starts and again after every event. A watch
// ends when the leader drops out of the active members, on a connection
// error, or when stopped; the next search starts one pause later, so a
// dropped connection is followed by a fresh subscription and reading.
//
// Threads: the watch runs in the caller of Initialize (async false) or in a
// thread of its own (async true); every field but the stop source belongs to
// that thread, and the callback runs on it. Stop may be called from any
// thread; it returns at once and the watch ends promptly (a waiting receive
// or pause is cut short). A watcher cannot be started again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "infra/redis_client.h"

namespace kuv::infra {

class ClusterWatcher {
 public:
  using Callback = std::function<void(const std::vector<std::string>& configured,
                                      const std::vector<std::string>& active, const std::string& leader)>;
  struct Options {
    int port = 0;                           // 0: the cluster-state redis port (infra/endpoints.h)
    std::chrono::milliseconds pause{5000};  // between searches and between search passes
    RedisClientOptions client;
  };

  ClusterWatcher() : ClusterWatcher(Options{}) {}
  explicit ClusterWatcher(Options options);
  // Stops the watch and waits for its thread.
  ~ClusterWatcher();
  ClusterWatcher(const ClusterWatcher&) = delete;
  ClusterWatcher& operator=(const ClusterWatcher&) = delete;

  // Makes a client for every node of the node file and runs the watch: in a
  // thread of its own when async (returns at once), else in the caller
  // until Stop. REQUIRES: called once.
  void Initialize(bool async, Callback callback);
  void Stop();

 private:
  void Run();
  void FindActiveServer();
  bool ActiveServerIsValid();
  void WatchActiveServer();
  void QueryActiveServers();
  bool stopped() const { return stop_.stop_requested(); }
  // Sleeps one pause; false when stopped meanwhile.
  bool Pause();

  const Options options_;
  Callback callback_;
  std::map<std::string, std::shared_ptr<RedisClient>> clients_;  // node name to client
  std::string active_server_;
  std::string leader_;
  std::vector<std::string> active_members_;
  std::vector<std::string> configured_members_;

  std::stop_source stop_;  // the stop flag; thread-safe
  std::jthread thread_;    // last: joined before the fields above go
};

// The member names of a member list ("CLUSTER_MEMBERS_..."): a JSON array of
// objects whose "Ip" member (any letter case) names a node. Empty text gives
// an empty list; anything else that is not such an array is an error.
absl::StatusOr<std::vector<std::string>> ParseNodeList(std::string_view text);

}  // namespace kuv::infra
