// kuv-worker in the shard_orchestrator role, as an operator starts it: a
// separate process on a seeded one-node cluster, writing the records into
// the test's datastore and pushing them to the test's stand-in.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/shardorchestrator/fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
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
    const auto seeded = kuv::testing::RunProcess(
        {std::string(KUV_SOURCE_DIR) + "/platform/cluster/seed", "--state-port", std::to_string(state_->port()),
         "--service", "taskqueue=" + std::to_string(shard_->port()), "--service",
         "redis_5001=" + std::to_string(script_store_->port()), "--service",
         "datastore_objects=" + std::to_string(objects_->port()), "--service", "metrics_mgr=5100,5101", "--root",
         root_.string()});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.output;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  void StartWorker(const fs::path& log) {
    std::vector<std::string> args = {KUV_WORKER_BIN, "--logtostderr", "--worker_uuid=shard-worker-1",
                                     "--worker_type=shard_orchestrator"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("KUV_ROOT=" + root_.string());
    env.push_back("KUV_PORT_CLUSTER_STATE_REDIS=" + std::to_string(state_->port()));
    env.push_back("KUV_PORT_SCRIPT_STORE=" + std::to_string(script_store_->port()));
    env.push_back("KUV_PORT_DATASTORE_OBJECTS=" + std::to_string(objects_->port()));
    env.push_back("KUV_PORT_DATASTORE_LOCKS=" + std::to_string(locks_->port()));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    ASSERT_EQ(posix_spawn(&pid_, KUV_WORKER_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<kuv::testing::RedisServer> state_;
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(WorkerRole, WritesAndPushesTheRecordsOfTheSeededProcesses) {
  const fs::path log = root_ / "worker.log";
  StartWorker(log);
  const std::string a = "127.0.0.1:5100@127.0.0.1", b = "127.0.0.1:5101@127.0.0.1";
  ASSERT_TRUE(standin_->WaitForCount(1, 30s)) << ReadFile(log);
  const auto pushes = Pushes();
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes[0].uuid(), "metrics_mgr");
  EXPECT_EQ(pushes[0].obj_type(), 2149);
  EXPECT_EQ(Resources(pushes[0].resource().shard()), (std::vector<std::string>{a, b}));
  auto stored = Stored("metrics_mgr");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(SameShard(stored->first, pushes[0].resource().shard()));
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("Starting worker as a shard orchestrator worker"), std::string::npos) << text;
  EXPECT_NE(text.find("Wrote hash for sharder metrics_mgr - [" + a + " " + b + "]"), std::string::npos) << text;
  EXPECT_NE(text.find("Updated active members: [127.0.0.1]"), std::string::npos) << text;

  // The worker goes on following the registrations.
  auto node = kuv::redis_test::Seeder(*state_);
  ASSERT_TRUE(node->HSet("service_command", "metrics_mgr",
                         kuv::redis_test::Command("127.0.0.1", {}, {"127.0.0.1:5101"}))
                  .ok());
  ASSERT_TRUE(standin_->WaitForCount(2, 10s)) << ReadFile(log);
  EXPECT_EQ(Resources(Pushes()[1].resource().shard()), (std::vector<std::string>{b}));
}

}  // namespace
