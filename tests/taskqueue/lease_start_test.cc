// What a start says of another run of its uuid that holds the lease on the
// task-queue shard while the script store shows that run's lease lapsed
// with no stop marked (a frozen run's): that the run holds it on the one
// store and not on the other, not that it is stopping; and it waits for it
// to lapse there too, then takes the lease.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using kuv::infra::RedisClient;
using kuv::infra::Taskqueue;

TEST(LeaseStart, ARunLapsedOnOneStoreAndHeldOnAnotherIsNotCalledStopping) {
  kuv::testing::RedisServer* store = nullptr;
  kuv::testing::RedisServer* shard = nullptr;
  ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store, {&shard}));
  std::unique_ptr<kuv::testing::RedisServer> own_store(store), own_shard(shard);
  const std::string node = "frozen-node", frozen = "run-frozen";
  RedisClient on_shard("127.0.0.1", shard->port()), on_store("127.0.0.1", store->port());
  ASSERT_TRUE(on_shard.Do({"SET", "qlease:" + node, frozen, "PX", "60000"}).ok());
  ASSERT_TRUE(on_shard.Do({"SET", "qlease_gen:" + node, "124\t" + frozen, "EX", "60"}).ok());
  ASSERT_TRUE(on_store.Do({"SET", "qlease_gen:" + node, "123\t" + frozen, "EX", "60"}).ok());
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = node;
  o.module_uuid = "test";
  o.script_store_port = store->port();
  o.tries = 1;
  o.lease = 1000ms;
  o.lease_renew = 200ms;
  auto* discovery = new kuv::testing::FixedDiscovery(shard->port());  // lives as long as the test binary
  auto made = Taskqueue::Create(o, *discovery);
  ASSERT_TRUE(made.ok()) << made.status();
  std::unique_ptr<Taskqueue> tq = *std::move(made);
  kuv::testing::LogCapture log;
  std::atomic<bool> done{false};
  absl::Status taken;
  std::jthread start([&] {
    taken = tq->TakeLease();
    done = true;
  });
  const std::string said = "task queue: run run-frozen of worker frozen-node holds its lease on Redis Client " +
                           shard->address() + " but not on Redis Client " + store->address() +
                           ", where it lapsed or was given up with no stop marked: this start takes the lease on no "
                           "store while it is held on one, and waits up to ";
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, said); }, 10s));
  EXPECT_FALSE(done.load()) << taken;
  ASSERT_TRUE(on_shard.Do({"DEL", "qlease:" + node}).ok());
  start.join();
  EXPECT_TRUE(taken.ok()) << taken;
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("is stopping"), std::string::npos) << line.text;
  tq->GiveLease();
}

}  // namespace
