// Set-up shared by the benchmarks that run task queues and datastores in
// their own process on real redis servers. A benchmark has no test to fail:
// what does not start ends the process with the reason on stderr. What is
// made here lives for the process.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "infra/datastore.h"
#include "infra/taskqueue.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/servers.h"

namespace kuv::bench {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench set-up: %s\n", what.c_str());
  std::exit(1);
}

// Loads the project's scripts: their sources into the store, the scripts
// onto the instance (none: the store alone).
inline void LoadScripts(const testing::RedisServer& store, const testing::RedisServer* instance = nullptr) {
  std::string load = std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts --quiet --store " + store.address();
  if (instance != nullptr) load += " --instance " + instance->address();
  if (std::system(load.c_str()) != 0) Fail("load-scripts");
}

// A task queue of this process on one loopback shard (one try at discovery
// and the script index: the stores are up; the default loop poll). Not run.
inline std::unique_ptr<infra::Taskqueue> MakeTaskqueue(const std::string& node, const std::string& module,
                                                       int pool_size, int script_store_port, int shard_port) {
  infra::TaskqueueOptions o;
  o.node_uuid = node;
  o.module_uuid = module;
  o.pool_size = pool_size;
  o.script_store_port = script_store_port;
  o.tries = 1;
  auto* discovery = new testing::FixedDiscovery(shard_port);  // lives as long as the queue
  auto tq = infra::Taskqueue::Create(o, *discovery);
  if (!tq.ok()) Fail(tq.status().ToString());
  return std::move(*tq);
}

// Ends the queue's loops before the process's redis servers go at its exit:
// a loop still waiting on a pop when its server is killed logs the failure.
inline void StopServing(infra::Taskqueue& tq) {
  tq.StopServing(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// The common part of a Datastore over the stores on these loopback ports.
inline std::shared_ptr<const infra::DatastoreCommon> MakeDatastoreCommon(int objects_port, int locks_port,
                                                                         int notifications_port) {
  infra::DatastoreOptions o;
  o.host = "127.0.0.1";
  o.objects_port = objects_port;
  o.locks_port = locks_port;
  o.notifications_port = notifications_port;
  auto common = infra::DatastoreCommon::Create(o);
  if (!common.ok()) Fail(common.status().ToString());
  return *common;
}

}  // namespace kuv::bench
