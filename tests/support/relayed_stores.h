// A worker cut off from its lease stores while they serve everyone else: a
// network partition between one worker process and the redis servers of
// its task queue (the shard and the script store), PostgreSQL and the
// datastore still in reach. The worker reaches the two stores through
// relays (ReplyCutter) and reads a cluster state of its own that names the
// relays, so that other processes of the stack go to the stores directly.
// Partition(true) stops every byte through the relays, both ways, with the
// connections left open; Partition(false) lets them pass again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"
#include "tests/support/worker_stack.h"

namespace kuv::testing {

class RelayedStores {
 public:
  // Relays to the shard and the script store, and a cluster state that
  // names them (beside the datastore's objects store, reached directly).
  // Null with *error set when a relay or the cluster state does not start.
  static std::unique_ptr<RelayedStores> Start(const RedisServer& shard, const RedisServer& store,
                                              const RedisServer& objects, std::string* error,
                                              const std::vector<std::string>& more_services = {}) {
    std::unique_ptr<RelayedStores> r(new RelayedStores());
    r->shard_ = ReplyCutter::Start(shard.port());
    r->store_ = ReplyCutter::Start(store.port());
    if (r->shard_ == nullptr || r->store_ == nullptr) {
      *error = "no port for a relay";
      return nullptr;
    }
    r->state_ = RedisServer::Start({.config = {"notify-keyspace-events KA"}}, error);
    if (r->state_ == nullptr) return nullptr;
    // The files under the worker's root are its stack's: only the state is
    // seeded.
    std::vector<std::string> seed = {std::string(KUV_SOURCE_DIR) + "/platform/cluster/seed",
                                     "--state-port",
                                     std::to_string(r->state_->port()),
                                     "--service",
                                     "taskqueue=" + std::to_string(r->shard_->port()),
                                     "--service",
                                     "redis_5001=" + std::to_string(r->store_->port()),
                                     "--service",
                                     "datastore_objects=" + std::to_string(objects.port()),
                                     "--no-files"};
    for (const std::string& s : more_services) seed.insert(seed.end(), {"--service", s});
    const ProcessResult seeded = RunProcess(seed);
    if (seeded.exit_code != 0) {
      *error = "seeding the relayed cluster state failed: " + seeded.output;
      return nullptr;
    }
    return r;
  }
  static std::unique_ptr<RelayedStores> Start(WorkerStack& stack, std::string* error) {
    return Start(stack.shard(), stack.store(), stack.objects(), error);
  }

  // A worker's environment (`base`), but for the cluster state and the
  // script store, which become the relayed ones.
  std::vector<std::string> Env(std::vector<std::string> base) const {
    std::vector<std::string> env;
    for (std::string& e : base) {
      if (e.rfind("KUV_PORT_CLUSTER_STATE_REDIS=", 0) == 0 || e.rfind("KUV_PORT_SCRIPT_STORE=", 0) == 0) continue;
      env.push_back(std::move(e));
    }
    env.push_back("KUV_PORT_CLUSTER_STATE_REDIS=" + std::to_string(state_->port()));
    env.push_back("KUV_PORT_SCRIPT_STORE=" + std::to_string(store_->port()));
    return env;
  }
  // The cluster state the relayed worker reads (its own).
  RedisServer& state() { return *state_; }
  // The relay to the task-queue shard.
  ReplyCutter& shard() { return *shard_; }

  void Partition(bool on) {
    shard_->Partition(on);
    store_->Partition(on);
  }
  // A partition that broke every connection too (ReplyCutter::Blackhole).
  void Blackhole(bool on) {
    shard_->Blackhole(on);
    store_->Blackhole(on);
  }

 private:
  RelayedStores() = default;

  std::unique_ptr<ReplyCutter> shard_, store_;
  std::unique_ptr<RedisServer> state_;
};

}  // namespace kuv::testing
