// Set-up shared by the fixtures that run a task queue in the test process on
// real redis servers: script-loaded stores, a Datastore's common part over
// them, and the process's task queue registered as its RPC client. What is
// made here lives for the process (fixtures make it once per process: a
// task queue's loops start once, and the process's RPC client is registered
// once). Each function but DatastoreCommonOn fails the test fatally when a
// part does not start; call it under ASSERT_NO_FATAL_FAILURE. Tests that use it link kuv_infra
// and kuv_rpc.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "infra/datastore.h"
#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"
#include "tests/support/in_flight.h"

namespace kuv::testing {

// Starts the script store and each instance as redis servers and loads the
// project's scripts: the sources into the store, the scripts onto every
// instance. The servers live for the process.
inline void StartScriptedRedis(RedisServer** store, std::initializer_list<RedisServer**> instances) {
  std::string err;
  *store = RedisServer::Start(&err).release();
  ASSERT_NE(*store, nullptr) << err;
  std::vector<const RedisServer*> loaded;
  for (RedisServer** s : instances) {
    *s = RedisServer::Start(&err).release();
    ASSERT_NE(*s, nullptr) << err;
    loaded.push_back(*s);
  }
  ASSERT_TRUE(LoadScripts(**store, loaded, &err)) << err;
}

// The common part of a Datastore over the stores on these loopback ports;
// the script sources are read once (the store is loaded before).
inline absl::StatusOr<std::shared_ptr<const infra::DatastoreCommon>> DatastoreCommonOn(int objects_port,
                                                                                        int locks_port,
                                                                                        int notifications_port) {
  infra::DatastoreOptions o;
  o.host = "127.0.0.1";
  o.objects_port = objects_port;
  o.locks_port = locks_port;
  o.notifications_port = notifications_port;
  o.script_load.source_tries = 1;
  return infra::DatastoreCommon::Create(o);
}

// The same, failing the test fatally when it cannot be made.
inline void MakeDatastoreCommon(int objects_port, int locks_port, int notifications_port,
                                std::shared_ptr<const infra::DatastoreCommon>* out) {
  auto common = DatastoreCommonOn(objects_port, locks_port, notifications_port);
  ASSERT_TRUE(common.ok()) << common.status();
  *out = *common;
}

// A task queue of the test process on one shard.
struct TaskqueueSetup {
  std::string node_uuid;
  std::string module_uuid;
  int pool_size = 8;
  int script_store_port = 0;
  int shard_port = 0;
  std::chrono::milliseconds loop_poll{500};
};

// A task queue over `discovery` (s.shard_port is not used), with one try at
// discovery and the script index: the stores are up. Null, with a test
// failure, when it cannot be made.
inline std::unique_ptr<infra::Taskqueue> MakeTaskqueue(const TaskqueueSetup& s,
                                                       infra::TaskqueueDiscovery& discovery) {
  infra::TaskqueueOptions t;
  t.node_uuid = s.node_uuid;
  t.module_uuid = s.module_uuid;
  t.pool_size = s.pool_size;
  t.script_store_port = s.script_store_port;
  t.tries = 1;
  t.loop_poll = s.loop_poll;
  auto tq = infra::Taskqueue::Create(t, discovery);
  EXPECT_TRUE(tq.ok()) << tq.status();
  return tq.ok() ? std::move(*tq) : nullptr;
}

// Makes the queue over a fixed discovery of the shard and registers it as
// the process's RPC client. It is not run: callers serve or register what
// its loops need first, then call Run.
inline void StartProcessTaskqueue(const TaskqueueSetup& s, infra::Taskqueue** out) {
  auto* discovery = new FixedDiscovery(s.shard_port);  // lives as long as the queue
  auto tq = MakeTaskqueue(s, *discovery);
  ASSERT_NE(tq, nullptr);
  *out = tq.release();
  rpc::RegisterClient(*out);
}

// What a task queue holds in redis: the tasks that wait, in queue order, as
// the list holds them ([uuid, header, payload] each), and how many are in
// flight. A test failure when the list is not whole triples or a read fails.
struct QueueContents {
  struct Entry {
    std::string uuid, header, payload;
  };
  std::vector<Entry> waiting;
  long long in_flight = -1;
};
inline QueueContents ReadQueue(infra::RedisClient& client, const std::string& queue) {
  QueueContents out;
  auto held = InFlight(client, queue);
  EXPECT_TRUE(held.ok()) << held.status();
  if (held.ok()) out.in_flight = held->integer;
  auto list = client.Do({"LRANGE", "q:" + queue, "0", "-1"});
  EXPECT_TRUE(list.ok()) << list.status();
  if (!list.ok()) return out;
  EXPECT_EQ(list->elements.size() % 3, 0u) << "not whole [uuid, header, payload] triples";
  for (size_t i = 0; i + 2 < list->elements.size(); i += 3) {
    out.waiting.push_back({list->elements[i].str, list->elements[i + 1].str, list->elements[i + 2].str});
  }
  return out;
}

}  // namespace kuv::testing
