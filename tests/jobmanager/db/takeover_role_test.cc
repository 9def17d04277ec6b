// kuv-worker processes in the jobmanager role under one worker uuid: the
// first frozen (SIGSTOP) past its lease while a second one starts and takes
// the lease over, then resumed. The jobs are counted by process at the REST
// API stand-in: each process logs in once, and its session says whose a
// job's request is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "tests/jobmanager/db/role_fixture.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/relayed_stores.h"
#include "tests/support/worker_stack.h"

namespace kuv::controller::jobmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;

constexpr int kJobs = 300;
constexpr char kJobPath[] = "api/jobmanager/session-job/";

class TakeOverRole : public JobManagerRoleTest {
 protected:
  void StoreDueJobs() {
    for (int i = 0; i < kJobs; ++i) StoreDue(absl::StrFormat("job-%03d", i), JOB_TYPE_SESSION);
  }
  int DueJobs() {
    return std::stoi(Scalar(absl::StrFormat("SELECT count(*) FROM \"api_jobentry\" WHERE \"expires_at\" = '%s'", kLongAgo)));
  }
  // The job requests of the sessions in `sessions`, and of the others.
  std::pair<int, int> JobRequests(const std::set<std::string>& sessions) {
    int of = 0, others = 0;
    for (const auto& r : rest_->Requests()) {
      if (r.Path() != kJobPath) continue;
      auto s = r.cookies.find("sessionid");
      (s != r.cookies.end() && sessions.count(s->second) > 0 ? of : others)++;
    }
    return {of, others};
  }
};

// The first job manager is frozen past its lease, a second one of its
// uuid takes the lease over and runs the due jobs, and the first is resumed
// as the second begins its cycle (both would then run the same jobs). Cases:
// frozen between two cycles, with the jobs made due meanwhile; and frozen
// while its one-at-a-time pool works through the jobs, some run already,
// two queued and one perhaps under way. The
// resumed run begins none of the jobs; the successor runs each job the
// first had not run once, and only a job the first had under way at the
// freeze (its re-arm refused) may run on both.
TEST_F(TakeOverRole, ARunResumedAfterATakeOverRunsNoJob) {
  struct Case {
    const char* name;
    bool while_running;
  };
  const Case cases[] = {{"frozen between cycles", false}, {"frozen while its jobs run", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearJobs();
    rest_->ClearRequests();
    const std::string uuid = std::string("jm-takeover-") + (c.while_running ? "1" : "0");
    ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
    // Each job's reply takes 20 ms: the successor's cycle lasts a few
    // seconds, long enough for the resumed run to meet it.
    rest_->Script({.path = kJobPath, .times = 10 * kJobs, .body = R"({"status":"done"})", .delay = 20ms});
    if (c.while_running) StoreDueJobs();
    const fs::path first_log = stack_->root() / "first.log", second_log = stack_->root() / "second.log";
    const pid_t first = StartJobManager(uuid, first_log);
    ASSERT_GT(first, 0);
    if (c.while_running) {
      ASSERT_TRUE(testing::WaitFor([&] { return JobRequests({}).second >= 30; }, 60s)) << ReadText(first_log);
    } else {
      ASSERT_TRUE(testing::WaitForText(first_log, kReadyLine, 60s)) << ReadText(first_log);
      // The freeze falls late in its 15 s between cycles, so that its next
      // cycle is due when it is resumed, as its successor's first one runs.
      std::this_thread::sleep_for(9s);
    }
    ASSERT_TRUE(testing::Freeze(first)) << "the first run did not stop";
    if (!c.while_running) StoreDueJobs();
    // What the first run logged in with.
    const std::vector<std::string> issued = rest_->IssuedSecrets();
    const std::set<std::string> first_sessions(issued.begin(), issued.end());

    const pid_t second = StartJobManager(uuid, second_log);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(testing::WaitForText(second_log, "Starting Job Manager", 60s)) << ReadText(second_log);
    // Its requests sent before the freeze have all arrived by now.
    const int first_before = JobRequests(first_sessions).first;
    ::kuv::testing::Resume(first);
    ASSERT_TRUE(testing::WaitFor([&] { return DueJobs() == 0; }, 120s))
        << DueJobs() << " due\n" << ReadText(second_log);
    // The resumed run learns of the take-over from its task queue, which
    // then ends the process; its own gates may or may not have looked first.
    EXPECT_TRUE(testing::WaitForText(first_log, "was taken over on", 30s)) << ReadText(first_log);
    // Whatever the first had under way has ended once the second is idle.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          const std::string out = ReadText(second_log);
          return out.find(kReadyLine) != std::string::npos;
        },
        60s));
    const auto [first_after, second_jobs] = JobRequests(first_sessions);
    const int twice = first_after + second_jobs - kJobs;
    std::cout << absl::StrFormat("[%s] %d due jobs: %d run by the taken-over run after its freeze, %d by its "
                                 "successor, %d run twice (begun by the first before the freeze)\n",
                                 c.name, kJobs, first_after - first_before, second_jobs, twice);
    EXPECT_EQ(first_after, first_before) << ReadText(first_log);
    EXPECT_GE(twice, 0);
    EXPECT_LE(twice, c.while_running ? 1 : 0);
    if (!c.while_running) EXPECT_EQ(second_jobs, kJobs);
    const std::string out = ReadText(first_log);
    EXPECT_EQ(out.find("Check failure"), std::string::npos) << out;
    for (pid_t p : pids_) testing::KillAndReap(p);
    pids_.clear();
    stack_.reset();
  }
}

// A store of the lease that stalls (SIGSTOP) for longer than the lease,
// with no other run of the uuid about, is no take-over: once it answers the
// job manager takes its lease again and runs the jobs made due meanwhile.
TEST_F(TakeOverRole, AStalledLeaseStoreIsNoTakeOver) {
  ASSERT_NO_FATAL_FAILURE(StartStack("jm-stalled-store"));
  const fs::path log = stack_->root() / "worker.log";
  ASSERT_GT(StartJobManager("jm-stalled-store", log), 0);
  ASSERT_TRUE(testing::WaitForText(log, kReadyLine, 60s)) << ReadText(log);
  for (testing::RedisServer* store : {&stack_->shard(), &stack_->store()}) {
    SCOPED_TRACE(store->port());
    ASSERT_TRUE(testing::Freeze(store->pid()));
    std::this_thread::sleep_for(7s);
    ::kuv::testing::Resume(store->pid());
    StoreDueJobs();
    EXPECT_TRUE(testing::WaitFor([&] { return DueJobs() == 0; }, 120s)) << DueJobs() << " due\n" << ReadText(log);
    ClearJobs();
  }
  EXPECT_EQ(ReadText(log).find("took its lease over"), std::string::npos) << ReadText(log);
}

// A job manager taken over while no lease store answers it: paused past its
// lease while a successor of its uuid takes it over, then resumed while
// both stores, or either one, stay stopped (SIGSTOP) and 300 entries are
// due; or never paused, but cut off from its redis stores while PostgreSQL
// and the REST API still answer, as its successor takes over and the
// entries come due. It runs none of them, whatever its stores answer and
// however late: its successor runs each once.
struct StallCase {
  const char* name;
  bool shard;        // the task-queue shard stops
  bool store;        // the script store stops
  int stall_secs;    // how long the stores stay stopped (or the partition lasts)
  bool partitioned;  // else the first job manager is paused past its lease
};

// Shown by its name (its padding bytes would be read otherwise).
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class TakeOverRoleStall : public TakeOverRole, public ::testing::WithParamInterface<StallCase> {};

TEST_P(TakeOverRoleStall, ARunNoLeaseStoreAnswersRunsNoJobOfItsSuccessor) {
  const StallCase& c = GetParam();
  ClearJobs();
  rest_->ClearRequests();
  const std::string uuid = std::string("jm-stall-") + c.name;
  ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
  rest_->Script({.path = kJobPath, .times = 10 * kJobs, .body = R"({"status":"done"})", .delay = 20ms});
  std::unique_ptr<testing::RelayedStores> relays;
  std::vector<std::string> first_env = stack_->Env();
  if (c.partitioned) {
    std::string err;
    relays = testing::RelayedStores::Start(*stack_, &err);
    ASSERT_NE(relays, nullptr) << err;
    first_env = relays->Env(stack_->Env());
  }
  const fs::path first_log = stack_->root() / "first.log", second_log = stack_->root() / "second.log";
  pid_t first = StartJobManager(uuid, first_log, first_env);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testing::WaitForText(first_log, kReadyLine, 60s)) << ReadText(first_log);
  if (c.partitioned) {
    relays->Partition(true);
  } else {
    // Late in its 15 s between cycles, so that its next cycle is due as it
    // is resumed.
    std::this_thread::sleep_for(9s);
    ASSERT_TRUE(testing::Freeze(first)) << "the first run did not stop";
  }
  absl::Cleanup heal = [&] {
    if (relays != nullptr) relays->Partition(false);
    ::kuv::testing::Resume(first);
  };
  const std::vector<std::string> issued = rest_->IssuedSecrets();
  const std::set<std::string> first_sessions(issued.begin(), issued.end());
  const pid_t second = StartJobManager(uuid, second_log);
  ASSERT_GT(second, 0);
  // Its first cycle ran with nothing due.
  ASSERT_TRUE(testing::WaitForText(second_log, kReadyLine, 60s)) << ReadText(second_log);

  std::vector<testing::RedisServer*> stopped;
  if (!c.partitioned) {
    if (c.shard) stopped.push_back(&stack_->shard());
    if (c.store) stopped.push_back(&stack_->store());
  }
  for (testing::RedisServer* s : stopped) ASSERT_TRUE(testing::Freeze(s->pid()));
  StoreDueJobs();
  ::kuv::testing::Resume(first);
  // The stimulus, long enough for a cycle of the first run to come due in
  // it (every 15 s): its length is the case's, not a wait for anything.
  const int stall = testing::StallSecs(c.stall_secs);
  std::this_thread::sleep_for(std::chrono::seconds(stall));
  for (testing::RedisServer* s : stopped) ::kuv::testing::Resume(s->pid());
  if (relays != nullptr) relays->Partition(false);

  int status = 0;
  const bool ended = testing::WaitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 90s);
  EXPECT_TRUE(ended) << ReadText(first_log) << "\n-- second:\n" << ReadText(second_log);
  if (ended) {
    // Reaped: its pid may be another process's by now (a frozen one of
    // another test among them), which the heal must not resume.
    std::erase(pids_, first);
    first = -1;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << ReadText(first_log);
  ASSERT_TRUE(testing::WaitFor([&] { return DueJobs() == 0; }, 120s)) << DueJobs() << " due\n" << ReadText(second_log);
  const auto [by_first, by_second] = JobRequests(first_sessions);
  std::cout << absl::StrFormat("[%s] stores stopped %d s, %d due jobs: %d run by the taken-over run, %d by its "
                               "successor\n",
                               c.name, stall, kJobs, by_first, by_second);
  EXPECT_EQ(by_first, 0) << ReadText(first_log);
  EXPECT_EQ(by_second, kJobs);
  EXPECT_EQ(ReadText(first_log).find("Check failure"), std::string::npos);
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << ReadText(second_log);
}

INSTANTIATE_TEST_SUITE_P(Stalls, TakeOverRoleStall,
                         ::testing::Values(StallCase{"BothStores2s", true, true, 2, false},
                                           StallCase{"BothStores15s", true, true, 15, false},
                                           StallCase{"ScriptStore15s", false, true, 15, false},
                                           StallCase{"Shard15s", true, false, 15, false},
                                           StallCase{"Partitioned20s", false, false, 20, true}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuv::controller::jobmanager
