// Leases of another run as a start and a renewal find them: a start says
// of another run of its uuid that holds the lease on the task-queue shard
// while the script store shows that run's lease lapsed with no stop marked
// (a frozen run's) that the run holds it on the one store and not on the
// other, not that it is stopping, and waits for it to lapse there too; a
// renewal that finds its own count written by another uuid's take-over is
// taken over, whatever the store went through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/redis_client.h"
#include "infra/redis_scripts.h"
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

// A task queue of `node` on these stores, with a lease of a second.
std::unique_ptr<Taskqueue> LeasedQueue(const std::string& node, const kuv::testing::RedisServer& store,
                                       const kuv::testing::RedisServer& shard) {
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = node;
  o.module_uuid = "test";
  o.script_store_port = store.port();
  o.tries = 1;
  o.lease = 1000ms;
  o.lease_renew = 200ms;
  auto* discovery = new kuv::testing::FixedDiscovery(shard.port());  // lives as long as the test binary
  auto made = Taskqueue::Create(o, *discovery);
  EXPECT_TRUE(made.ok()) << made.status();
  return made.ok() ? *std::move(made) : nullptr;
}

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
  std::unique_ptr<Taskqueue> tq = LeasedQueue(node, *store, *shard);
  ASSERT_NE(tq, nullptr);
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

// A store restored from a snapshot that an earlier take-over made can hand
// a run the very count it knew, written by another uuid's run that took it
// over: a take-over all the same, on a store that kept running or one that
// restarted since, never a lapse that nobody took.
TEST(LeaseStart, ItsOwnCountWrittenByATakeOverIsATakeOver) {
  kuv::testing::RedisServer* store = nullptr;
  kuv::testing::RedisServer* shard = nullptr;
  ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store, {&shard}));
  std::unique_ptr<kuv::testing::RedisServer> own_store(store), own_shard(shard);
  std::unique_ptr<Taskqueue> tq = LeasedQueue("reader-node", *store, *shard);
  ASSERT_NE(tq, nullptr);
  RedisClient on_shard("127.0.0.1", shard->port());
  auto info = on_shard.Do({"INFO", "server"});
  ASSERT_TRUE(info.ok());
  const size_t at = info->str.find("run_id:");
  ASSERT_NE(at, std::string::npos);
  const std::string store_run = info->str.substr(at + 7, 40);
  int round = 0;
  for (const std::string& known_store : {store_run, std::string("a-run-id-before-a-restart")}) {
    SCOPED_TRACE(known_store);
    const std::string node = "taken-node-" + std::to_string(++round);
    ASSERT_TRUE(on_shard.Do({"SET", "qlease_gen:" + node, "1001\tother-node/other-run", "EX", "60"}).ok());
    const std::vector<std::string> keys = {node, "run-1", "5000", "1001", known_store};
    auto r = kuv::infra::RunScript(on_shard, tq->scripts(), "take_lease", keys);
    ASSERT_TRUE(r.ok()) << r.status();
    ASSERT_GE(r->elements.size(), 3u);
    EXPECT_EQ(r->elements[0].integer, -1);
    EXPECT_EQ(r->elements[2].str, "other-node/other-run");
    auto holder = on_shard.Do({"GET", "qlease:" + node});
    EXPECT_TRUE(!holder.ok() || holder->is_nil()) << holder->str;
  }
}

}  // namespace
