// kuv-worker in the shard_orchestrator role, as an operator starts it: a
// separate process on a seeded one-node cluster, writing the records into
// the test's datastore and pushing them to the test's stand-in.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <iostream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/shardorchestrator/fixture.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/relayed_stores.h"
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
    root_ = fs::path(::testing::TempDir()) / ("kuv-shard-worker-" + std::to_string(::getpid()));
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
  ::kuv::testing::Resume(pid_);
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
    ::kuv::testing::Resume(stores[i].first->pid());
    ASSERT_TRUE(
        node->HSet("service_command", "metrics_mgr", kuv::redis_test::Command("127.0.0.1", {}, {stores[i].second})).ok());
    EXPECT_TRUE(kuv::testing::WaitForText(log, "Wrote hash for sharder metrics_mgr - [" + stores[i].second + "@127.0.0.1]",
                                          30s))
        << ReadText(log);
    EXPECT_TRUE(standin_->WaitForCount(2 + i, 30s)) << ReadText(log);
  }
  EXPECT_EQ(ReadText(log).find("took its lease over"), std::string::npos) << ReadText(log);
}

// A worker taken over while no lease store answers it: frozen past its
// lease while a second worker of its uuid takes the lease over, then
// resumed while the task-queue stores (both or either one) stay stopped
// (SIGSTOP), or never frozen but cut off from them while the datastore
// still answers; the metrics manager's processes change four times
// meanwhile. The first run writes and pushes none of those rings, however
// late its stores answer; its successor writes the newest one and pushes
// it, once it holds its lease again (what it kept back while the stores
// were stopped) or at each change (while it was not cut off).
struct StallCase {
  const char* name;
  bool shard;        // the task-queue shard stops
  bool store;        // the script store stops
  int stall_secs;    // how long the stores stay stopped (or the partition lasts)
  bool partitioned;  // else the first worker is frozen past its lease
};

// Shown by its name (its padding bytes would be read otherwise).
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class WorkerRoleStall : public WorkerRole, public ::testing::WithParamInterface<StallCase> {
 protected:
  void TearDown() override {
    for (kuv::testing::RedisServer* s : {shard_, script_store_}) ::kuv::testing::Resume(s->pid());
    WorkerRole::TearDown();
  }
};

TEST_P(WorkerRoleStall, ARunNoLeaseStoreAnswersWritesAndPushesNoRing) {
  const StallCase& c = GetParam();
  const fs::path first_log = root_ / "first.log", second_log = root_ / "second.log";
  const std::vector<std::string> env = kuv::testing::WorkerEnv(root_, *state_, *script_store_, *objects_, *locks_);
  std::unique_ptr<kuv::testing::RelayedStores> relays;
  std::vector<kuv::testing::RedisServer*> states = {state_.get()};
  if (c.partitioned) {
    std::string err;
    relays = kuv::testing::RelayedStores::Start(*shard_, *script_store_, *objects_, &err, {"metrics_mgr=5100,5101"});
    ASSERT_NE(relays, nullptr) << err;
    states.push_back(&relays->state());
  }
  pid_ = kuv::testing::SpawnWorker(KUV_WORKER_BIN, "shard-worker-1", "shard_orchestrator",
                                   relays != nullptr ? relays->Env(env) : env, first_log);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(standin_->WaitForCount(1, 30s)) << ReadText(first_log);
  if (c.partitioned) {
    relays->Partition(true);
  } else {
    ASSERT_TRUE(kuv::testing::Freeze(pid_));
  }
  absl::Cleanup heal = [&] {
    if (relays != nullptr) relays->Partition(false);
    ::kuv::testing::Resume(pid_);
  };
  const pid_t second =
      kuv::testing::SpawnWorker(KUV_WORKER_BIN, "shard-worker-1", "shard_orchestrator", env, second_log);
  ASSERT_GT(second, 0);
  absl::Cleanup end_second = [second] { kuv::testing::KillAndReap(second); };
  // The successor starts with no record of its own: it writes and pushes
  // the seeded ring again.
  ASSERT_TRUE(standin_->WaitForCount(2, 60s)) << ReadText(second_log);

  std::vector<kuv::testing::RedisServer*> stopped;
  if (c.shard) stopped.push_back(shard_);
  if (c.store) stopped.push_back(script_store_);
  for (kuv::testing::RedisServer* s : stopped) ASSERT_TRUE(kuv::testing::Freeze(s->pid()));
  ::kuv::testing::Resume(pid_);
  const size_t resumed_at = ReadText(first_log).size();
  const std::vector<std::vector<std::string>> rings = {
      {"127.0.0.1:5101"}, {"127.0.0.1:5100"}, {"127.0.0.1:5100", "127.0.0.1:5102"}, {"127.0.0.1:5103"}};
  auto resources_of = [](const std::vector<std::string>& ring) {
    std::vector<std::string> out;
    for (const std::string& p : ring) out.push_back(p + "@127.0.0.1");
    std::sort(out.begin(), out.end());
    return out;
  };
  // The stimulus: the changes spread over the stall, whose length is the
  // case's, not a wait for anything.
  const int stall = kuv::testing::StallSecs(c.stall_secs);
  const auto step = std::chrono::milliseconds(stall * 1000 / static_cast<int>(rings.size()));
  for (const auto& ring : rings) {
    for (kuv::testing::RedisServer* st : states) {
      auto node = kuv::redis_test::Seeder(*st);
      ASSERT_TRUE(node->HSet("service_command", "metrics_mgr", kuv::redis_test::Command("127.0.0.1", {}, ring)).ok());
    }
    std::this_thread::sleep_for(step);
  }
  for (kuv::testing::RedisServer* s : stopped) ::kuv::testing::Resume(s->pid());
  if (relays != nullptr) relays->Partition(false);

  // The newest ring ends stored and pushed by the successor.
  const std::vector<std::string> newest = resources_of(rings.back());
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] {
        const auto stored = Stored("metrics_mgr");
        const auto pushes = Pushes();
        return stored.has_value() && Resources(stored->first) == newest && !pushes.empty() &&
               Resources(pushes.back().resource().shard()) == newest;
      },
      60s))
      << ReadText(second_log);
  // The first run ends as taken over once its stores answer.
  int status = 0;
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s))
      << ReadText(first_log);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << ReadText(first_log);
  const std::string out = ReadText(first_log);
  const int written_by_first = Occurrences(out, "Wrote hash for sharder", resumed_at);
  // What was pushed after the successor's start: no ring twice (the first
  // run pushes none; the successor pushes a ring at its change while its
  // lease is confirmed, and what it kept back once it is again), every
  // ring when the successor's stores answered throughout.
  const auto pushes = Pushes();
  std::map<std::vector<std::string>, int> times;
  for (size_t i = 2; i < pushes.size(); ++i) ++times[Resources(pushes[i].resource().shard())];
  int twice = 0;
  for (const auto& [ring, n] : times) twice += n > 1;
  std::cout << absl::StrFormat("[%s] stores stopped %d s, %d ring changes while no lease store answered the "
                               "taken-over run: it wrote %d; %d pushes after its successor's start, %d rings pushed "
                               "more than once\n",
                               c.name, stall, static_cast<int>(rings.size()), written_by_first,
                               static_cast<int>(pushes.size()) - 2, twice);
  EXPECT_EQ(written_by_first, 0) << out;
  EXPECT_EQ(twice, 0) << ReadText(second_log);
  if (stopped.empty()) EXPECT_EQ(times.size(), rings.size()) << ReadText(second_log);
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << ReadText(second_log);
}

INSTANTIATE_TEST_SUITE_P(Stalls, WorkerRoleStall,
                         ::testing::Values(StallCase{"BothStores2s", true, true, 2, false},
                                           StallCase{"BothStores8s", true, true, 8, false},
                                           StallCase{"ScriptStore8s", false, true, 8, false},
                                           StallCase{"Shard8s", true, false, 8, false},
                                           StallCase{"Partitioned8s", false, false, 8, true}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
