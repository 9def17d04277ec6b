// kuv-worker in the shard_orchestrator role, as an operator starts it: a
// separate process on a seeded one-node cluster, writing the records into
// the test's datastore and pushing them to the test's stand-in.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/shardorchestrator/fixture.h"
#include "tests/support/frozen.h"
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

// The number of times text occurs in out from `from` on.
int Occurrences(const std::string& out, const std::string& text, size_t from = 0) {
  int n = 0;
  for (size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// A worker frozen (SIGSTOP) past its lease while a second worker of its
// uuid starts, takes the lease over and writes the records; then resumed,
// and the metrics manager's processes change five times. The resumed run
// writes and pushes none of the five rings (it says once that its lease was
// taken over); its successor writes and pushes each once.
TEST_F(WorkerRole, ARunResumedAfterATakeOverWritesAndPushesNoRecord) {
  const fs::path first_log = root_ / "first.log", second_log = root_ / "second.log";
  StartWorker(first_log);
  ASSERT_TRUE(standin_->WaitForCount(1, 30s)) << ReadText(first_log);
  ASSERT_TRUE(kuv::testing::Freeze(pid_));
  const pid_t second = kuv::testing::SpawnWorker(
      KUV_WORKER_BIN, "shard-worker-1", "shard_orchestrator",
      kuv::testing::WorkerEnv(root_, *state_, *script_store_, *objects_, *locks_), second_log);
  ASSERT_GT(second, 0);
  absl::Cleanup end_second = [second] { kuv::testing::KillAndReap(second); };
  // The successor starts with no record of its own: it writes and pushes
  // the seeded ring again.
  ASSERT_TRUE(standin_->WaitForCount(2, 60s)) << ReadText(second_log);
  ::kill(pid_, SIGCONT);
  const size_t resumed_at = ReadText(first_log).size();

  const std::vector<std::vector<std::string>> rings = {
      {"127.0.0.1:5101"}, {"127.0.0.1:5100"}, {"127.0.0.1:5100", "127.0.0.1:5102"}, {"127.0.0.1:5103"},
      {"127.0.0.1:5100", "127.0.0.1:5101", "127.0.0.1:5104"}};
  auto node = kuv::redis_test::Seeder(*state_);
  for (size_t i = 0; i < rings.size(); ++i) {
    std::vector<std::string> resources;
    for (const std::string& p : rings[i]) resources.push_back(p + "@127.0.0.1");
    ASSERT_TRUE(node->HSet("service_command", "metrics_mgr", kuv::redis_test::Command("127.0.0.1", {}, rings[i])).ok());
    std::string written = "Wrote hash for sharder metrics_mgr - [";
    for (size_t r = 0; r < resources.size(); ++r) written += (r ? " " : "") + resources[r];
    written += "]";
    EXPECT_TRUE(kuv::testing::WaitForText(second_log, written, 30s)) << ReadText(second_log);
    ASSERT_TRUE(standin_->WaitForCount(3 + i, 30s)) << ReadText(second_log);
    if (i == 0) {
      // The resumed run finds its lease taken over (its task queue says
      // so, then ends the process).
      EXPECT_TRUE(kuv::testing::WaitForText(first_log, "was taken over on", 30s)) << ReadText(first_log);
    }
  }
  // Every ring was pushed exactly once, by the successor.
  const auto pushes = Pushes();
  int written_by_first = 0, pushed_twice = 0;
  for (const auto& ring : rings) {
    std::vector<std::string> resources;
    for (const std::string& p : ring) resources.push_back(p + "@127.0.0.1");
    std::sort(resources.begin(), resources.end());
    int n = 0;
    for (const auto& p : pushes) n += Resources(p.resource().shard()) == resources;
    EXPECT_EQ(n, 1) << resources.front();
    pushed_twice += n > 1;
  }
  const std::string out = ReadText(first_log);
  written_by_first = Occurrences(out, "Wrote hash for sharder", resumed_at);
  std::cout << "5 ring changes after the take-over: the taken-over run wrote " << written_by_first << " and made "
            << static_cast<int>(pushes.size()) - 2 - static_cast<int>(rings.size())
            << " pushes more than its successor's; " << pushed_twice
            << " rings pushed twice\n";
  EXPECT_EQ(written_by_first, 0) << out;
  EXPECT_EQ(pushes.size(), 2 + rings.size());
  // Said at most once: the process may end before any of its own gates
  // looks at the lease.
  EXPECT_LE(Occurrences(out, "Shard orchestrator: another run of this worker took its lease over"), 1) << out;
}

// A store of the lease that stalls (SIGSTOP) for longer than the lease,
// with no other run of the uuid about, is no take-over: once the stores
// answer, the next change is written and pushed as before.
TEST_F(WorkerRole, AStalledLeaseStoreIsNoTakeOver) {
  const fs::path log = root_ / "stalled.log";
  StartWorker(log);
  ASSERT_TRUE(standin_->WaitForCount(1, 30s)) << ReadText(log);
  auto node = kuv::redis_test::Seeder(*state_);
  const std::vector<std::pair<kuv::testing::RedisServer*, std::string>> stores = {{shard_, "127.0.0.1:5101"},
                                                                                  {script_store_, "127.0.0.1:5100"}};
  for (size_t i = 0; i < stores.size(); ++i) {
    ASSERT_TRUE(kuv::testing::Freeze(stores[i].first->pid()));
    std::this_thread::sleep_for(7s);
    ::kill(stores[i].first->pid(), SIGCONT);
    ASSERT_TRUE(
        node->HSet("service_command", "metrics_mgr", kuv::redis_test::Command("127.0.0.1", {}, {stores[i].second})).ok());
    EXPECT_TRUE(kuv::testing::WaitForText(log, "Wrote hash for sharder metrics_mgr - [" + stores[i].second + "@127.0.0.1]",
                                          30s))
        << ReadText(log);
    EXPECT_TRUE(standin_->WaitForCount(2 + i, 30s)) << ReadText(log);
  }
  EXPECT_EQ(ReadText(log).find("took its lease over"), std::string::npos) << ReadText(log);
}

}  // namespace
