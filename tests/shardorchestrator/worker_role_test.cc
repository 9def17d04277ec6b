// kuv-worker in the shard_orchestrator role, as an operator starts it: a
// separate process on a seeded one-node cluster, writing the records into
// the test's datastore and pushing them to the test's stand-in.

#include <unistd.h>

#include <filesystem>

#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/shardorchestrator/fixture.h"
#include "tests/support/process.h"
#include "tests/support/worker_stack.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::ReadText;
using namespace std::chrono_literals;

class WorkerRole : public kuv::shard_test::Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    std::string err;
    state_ = kuv::testing::RedisServer::Start({.config = {"notify-keyspace-events KA"}}, &err);
    ASSERT_NE(state_, nullptr) << err;
    root_ = fs::temp_directory_path() / ("kuv-shard-worker-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(kuv::testing::SeedCluster(*state_,
                                          {"taskqueue=" + std::to_string(shard_->port()),
                                           "redis_5001=" + std::to_string(script_store_->port()),
                                           "datastore_objects=" + std::to_string(objects_->port()),
                                           "metrics_mgr=5100,5101"},
                                          root_, &err))
        << err;
  }
  void TearDown() override {
    kuv::testing::KillAndReap(pid_);
    fs::remove_all(root_);
  }

  void StartWorker(const fs::path& log) {
    pid_ = kuv::testing::SpawnWorker(KUV_WORKER_BIN, "shard-worker-1", "shard_orchestrator",
                                     kuv::testing::WorkerEnv(root_, *state_, *script_store_, *objects_, *locks_), log);
    ASSERT_GT(pid_, 0);
  }

  std::unique_ptr<kuv::testing::RedisServer> state_;
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(WorkerRole, WritesAndPushesTheRecordsOfTheSeededProcesses) {
  const fs::path log = root_ / "worker.log";
  StartWorker(log);
  const std::string a = "127.0.0.1:5100@127.0.0.1", b = "127.0.0.1:5101@127.0.0.1";
  ASSERT_TRUE(standin_->WaitForCount(1, 30s)) << ReadText(log);
  const auto pushes = Pushes();
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes[0].uuid(), "metrics_mgr");
  EXPECT_EQ(pushes[0].obj_type(), 2149);
  EXPECT_EQ(Resources(pushes[0].resource().shard()), (std::vector<std::string>{a, b}));
  auto stored = Stored("metrics_mgr");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(SameShard(stored->first, pushes[0].resource().shard()));
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("Starting worker as a shard orchestrator worker"), std::string::npos) << text;
  EXPECT_NE(text.find("Wrote hash for sharder metrics_mgr - [" + a + " " + b + "]"), std::string::npos) << text;
  EXPECT_NE(text.find("Updated active members: [127.0.0.1]"), std::string::npos) << text;

  // The worker goes on following the registrations.
  auto node = kuv::redis_test::Seeder(*state_);
  ASSERT_TRUE(node->HSet("service_command", "metrics_mgr",
                         kuv::redis_test::Command("127.0.0.1", {}, {"127.0.0.1:5101"}))
                  .ok());
  ASSERT_TRUE(standin_->WaitForCount(2, 10s)) << ReadText(log);
  EXPECT_EQ(Resources(Pushes()[1].resource().shard()), (std::vector<std::string>{b}));
}

}  // namespace
