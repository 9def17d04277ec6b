// Job manager processes of two worker uuids on one stack: the second meets
// the claims of the first's run and judges that run on both lease stores
// the uuid uses (the task-queue shard and the script store), as a successor
// of its own uuid would. A run cut from the script store alone, or whose
// script store went back to a snapshot holding an earlier run's given-up
// mark, still holds its lease on the shard: its claims stay its own, no job
// runs twice and it is not ended. A run killed, with the script store back
// empty, has its claims taken within a few leases. The REST stand-in counts
// the POSTs of the four housekeeping jobs: one entry per path, with one due
// time each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "tests/jobmanager/db/housekeeping_fixture.h"
#include "tests/support/redis_snapshot.h"

namespace kuv::controller::jobmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;

constexpr char kAtWork[] = "claimed it and is at work on it";
constexpr char kTakenHere[] = "its lease is taken over here and the job runs";

class ForeignRunRole : public HousekeepingRoleTest {
 protected:
  static int64_t CountIn(const std::string& gen) {
    int64_t n = 0;
    return absl::SimpleAtoi(gen.substr(0, gen.find('\t')), &n) ? n : -1;
  }
  bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  // The first run's jobs under way: one entry of each housekeeping type,
  // each POST answered `first_post` after it came (the later ones at once).
  std::vector<std::string> FirstRunsJobs(std::chrono::milliseconds first_post, const fs::path& log) {
    for (const auto& [type, path] : PostPaths()) {
      rest_->Script({.path = path, .times = 1, .body = R"({"status":"done"})", .delay = first_post});
      rest_->Script({.path = path, .times = 10, .body = R"({"status":"done"})"});
    }
    std::vector<std::string> uuids = StoreHousekeeping(1);
    EXPECT_TRUE(testing::WaitFor([&] { return AllPosts() >= 4; }, 60s)) << ReadText(log);
    return uuids;
  }
  // The first run of `uuid`, its script store reached through relay_, once
  // it is ready.
  pid_t FirstRunThroughRelay(const std::string& uuid, const fs::path& log) {
    relay_ = testing::ReplyCutter::Start(stack_->store().port());
    EXPECT_NE(relay_, nullptr);
    if (relay_ == nullptr) return -1;
    const pid_t pid = StartJobManager(uuid, log, ThroughRelay(*relay_));
    EXPECT_TRUE(pid > 0 && testing::WaitForText(log, kReadyLine, 60s)) << ReadText(log);
    return pid;
  }
  // A first run of `uuid`, once it is ready.
  pid_t FirstRun(const std::string& uuid, const fs::path& log) {
    const pid_t pid = StartJobManager(uuid, log);
    EXPECT_TRUE(pid > 0 && testing::WaitForText(log, kReadyLine, 60s)) << ReadText(log);
    return pid;
  }
  // A second worker uuid's job manager, once it has found each of the four
  // claims held by the first's run.
  pid_t SecondMeetsTheClaims(const std::string& uuid, const fs::path& log) {
    const pid_t b = StartJobManager(uuid, log);
    EXPECT_GT(b, 0);
    EXPECT_TRUE(testing::WaitFor([&] { return Count(log, kAtWork) >= 4; }, 60s)) << ReadText(log);
    return b;
  }

  std::unique_ptr<testing::ReplyCutter> relay_;
};

// A run cut from the script store alone (its connections reset, new ones
// turned away) for 25 s while four of its jobs wait on 40 s POSTs, and
// renewing its lease on the shard all along; a job manager of another uuid
// beside it meets its claims before the cut and keeps looking through it.
// The claims stay the run's: 4 POSTs for 4 jobs, the run is not ended, and
// the other's line says what each store showed.
TEST_F(ForeignRunRole, ARunCutFromTheScriptStoreAloneKeepsItsClaims) {
  const std::string a = "jm-audit-a1", b = "jm-audit-a2";
  ASSERT_NO_FATAL_FAILURE(StartStack(a));
  const fs::path a_log = stack_->root() / "a.log", b_log = stack_->root() / "b.log";
  const pid_t first = FirstRunThroughRelay(a, a_log);
  ASSERT_GT(first, 0);
  const std::vector<std::string> uuids = FirstRunsJobs(40s, a_log);
  ASSERT_GT(SecondMeetsTheClaims(b, b_log), 0);
  relay_->Refuse(true);
  // The stimulus: longer than a cycle of the second (15 s) and a lease
  // (5 s) past the first's lease on the script store.
  std::this_thread::sleep_for(25s);
  relay_->Refuse(false);
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << ReadText(a_log) << "\n----\n"
                                                                      << ReadText(b_log);
  std::cout << absl::StrFormat("[a cut to the script store alone] %d POSTs for %d jobs\n", AllPosts(), uuids.size());
  ExpectOncePerJob(1);
  EXPECT_TRUE(Alive(first)) << ReadText(a_log);
  EXPECT_FALSE(absl::StrContains(ReadText(a_log), "was taken over on")) << ReadText(a_log);
  const std::string said = ReadText(b_log);
  EXPECT_FALSE(absl::StrContains(said, kTakenHere)) << said;
  EXPECT_TRUE(absl::StrContains(said, absl::StrFormat("%s holds it for run ", stack_->shard().address()))) << said;
}

// The script store restored from a snapshot taken after an earlier run of
// the uuid stopped plainly (its given-up mark and its count there), while
// the live run's jobs wait on 40 s POSTs and its path to the script store is
// held (20 s: its renewals there wait): the earlier run's mark is no proof
// of the live run, which holds its lease on the shard, and which takes its
// lease again on the store once it reaches it. 4 POSTs for 4 jobs.
TEST_F(ForeignRunRole, AnEarlierRunsGivenUpMarkIsNoProofOfTheLiveRun) {
  const std::string a = "jm-audit-b1", b = "jm-audit-b2";
  ASSERT_NO_FATAL_FAILURE(StartStack(a));
  const fs::path earlier_log = stack_->root() / "a0.log", a_log = stack_->root() / "a.log",
                 b_log = stack_->root() / "b.log";
  const pid_t earlier = StartJobManager(a, earlier_log);
  ASSERT_GT(earlier, 0);
  ASSERT_TRUE(testing::WaitForText(earlier_log, kReadyLine, 60s)) << ReadText(earlier_log);
  const int stopped = EndJobManager(earlier, SIGTERM);
  ASSERT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
  const std::string given = Get(stack_->store(), "qlease_given:" + a);
  ASSERT_FALSE(given.empty());
  absl::StatusOr<testing::RedisSnapshot> snapshot = testing::RedisSnapshot::Take(stack_->store());
  ASSERT_TRUE(snapshot.ok()) << snapshot.status();

  const pid_t first = FirstRunThroughRelay(a, a_log);
  ASSERT_GT(first, 0);
  const std::vector<std::string> uuids = FirstRunsJobs(40s, a_log);
  ASSERT_GT(SecondMeetsTheClaims(b, b_log), 0);

  relay_->Partition(true);
  std::string error;
  ASSERT_TRUE(stack_->store().Restart(&error)) << error;
  ASSERT_TRUE(snapshot->RestoreInto(stack_->store()).ok());
  ASSERT_TRUE(stack_->LoadScripts(&error)) << error;
  ASSERT_EQ(Get(stack_->store(), "qlease_given:" + a), given);
  // The stimulus: longer than a cycle of the second (15 s).
  std::this_thread::sleep_for(20s);
  relay_->Partition(false);
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << ReadText(a_log) << "\n----\n"
                                                                      << ReadText(b_log);
  std::cout << absl::StrFormat("[the script store back from a snapshot] %d POSTs for %d jobs\n", AllPosts(),
                               uuids.size());
  ExpectOncePerJob(1);
  EXPECT_TRUE(Alive(first)) << ReadText(a_log);
  EXPECT_FALSE(absl::StrContains(ReadText(a_log), "was taken over on")) << ReadText(a_log);
  EXPECT_FALSE(absl::StrContains(ReadText(b_log), kTakenHere)) << ReadText(b_log);
}

// A run killed (SIGKILL) with its four jobs' POSTs under way, and the script
// store restarted empty 3.5 s later (the local stack's redis keeps nothing):
// the lease lapsed on the shard and without a trace on the script store is
// judged gone once both stayed so a whole lease while answering, and the
// job manager of another uuid that met its claims runs the jobs within a few
// leases (the bound below is a wait, not a target), taking the lease over
// on both stores with a count above every count either showed and the
// claims' own. 8 POSTs for 4 jobs: the killed run's and the taker's.
TEST_F(ForeignRunRole, AKilledRunsClaimsAreTakenWhenTheScriptStoreComesBackEmpty) {
  const std::string a = "jm-audit-c1", b = "jm-audit-c2";
  ASSERT_NO_FATAL_FAILURE(StartStack(a));
  const fs::path a_log = stack_->root() / "a.log", b_log = stack_->root() / "b.log";
  const pid_t first = FirstRun(a, a_log);
  ASSERT_GT(first, 0);
  const std::vector<std::string> uuids = FirstRunsJobs(40s, a_log);
  const pid_t second = SecondMeetsTheClaims(b, b_log);
  ASSERT_GT(second, 0);
  const int64_t claimed_with = std::stoll(Scalar(
      "SELECT coalesce(max(\"lease_count\"), 0) FROM \"kuv_job_claim\" WHERE \"node_uuid\" = $1", {a}));
  const int64_t on_shard = CountIn(Get(stack_->shard(), "qlease_gen:" + a));
  ASSERT_GT(on_shard, 0);

  EndJobManager(first, SIGKILL);
  const auto killed_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(killed_at + 3500ms);
  std::string error;
  ASSERT_TRUE(stack_->store().Restart(&error)) << error;
  ASSERT_TRUE(stack_->LoadScripts(&error)) << error;
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 60s)) << ReadText(b_log);
  std::cout << absl::StrFormat("[killed, the script store back empty] the jobs ran again %.1f s after the kill; %d "
                               "POSTs for %d jobs\n",
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count(),
                               AllPosts(), uuids.size());
  ExpectOncePerJob(2);
  const std::string said = ReadText(b_log);
  EXPECT_TRUE(absl::StrContains(said, "claimed it and its lease stayed lapsed ")) << said;
  EXPECT_TRUE(absl::StrContains(said, absl::StrFormat("%s shows no trace of it", stack_->store().address()))) << said;
  for (testing::RedisServer* s : {&stack_->shard(), &stack_->store()}) {
    SCOPED_TRACE(s->address());
    const std::string gen = Get(*s, "qlease_gen:" + a);
    EXPECT_TRUE(absl::StrContains(gen, "\t" + b + "/")) << gen;
    EXPECT_GT(CountIn(gen), std::max(claimed_with, on_shard)) << gen;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
}

// A run frozen (SIGSTOP) with its four jobs' POSTs under way is taken over
// by the job manager of another uuid, which runs the four again; then both
// lease stores lose the take-over (the script store restarted empty, the
// shard restarted from a snapshot taken before it), and the run, resumed,
// takes its lease again, as a run on restarted stores does, and claims four
// new jobs. The other, which found the run gone, looks at it again on both
// stores when it meets those claims, finds it at work and leaves them to it:
// each new job runs once (3 POSTs a path: the first job by both, the new one
// by the run alone), and the run is not ended.
TEST_F(ForeignRunRole, ARunBackOnStoresThatLostItsTakeOverKeepsItsNewClaims) {
  const std::string a = "jm-audit-e1", b = "jm-audit-e2";
  ASSERT_NO_FATAL_FAILURE(StartStack(a));
  const fs::path a_log = stack_->root() / "a.log", b_log = stack_->root() / "b.log";
  const pid_t first = FirstRun(a, a_log);
  ASSERT_GT(first, 0);
  // Per path: the run's first POST (40 s), the taker's, the run's new one
  // (30 s, while the other's cycles meet its claim), and any more at once.
  for (const auto& [type, path] : PostPaths()) {
    rest_->Script({.path = path, .times = 1, .body = R"({"status":"done"})", .delay = 40s});
    rest_->Script({.path = path, .times = 1, .body = R"({"status":"done"})"});
    rest_->Script({.path = path, .times = 1, .body = R"({"status":"done"})", .delay = 30s});
    rest_->Script({.path = path, .times = 10, .body = R"({"status":"done"})"});
  }
  const std::vector<std::string> uuids = StoreHousekeeping(1);
  ASSERT_TRUE(testing::WaitFor([&] { return AllPosts() >= 4; }, 60s)) << ReadText(a_log);
  const pid_t second = SecondMeetsTheClaims(b, b_log);
  ASSERT_GT(second, 0);
  absl::StatusOr<testing::RedisSnapshot> before = testing::RedisSnapshot::Take(stack_->shard());
  ASSERT_TRUE(before.ok()) << before.status();

  ASSERT_TRUE(testing::Freeze(first));
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 90s)) << ReadText(b_log);
  ASSERT_EQ(AllPosts(), 8);
  std::string error;
  ASSERT_TRUE(stack_->store().Restart(&error)) << error;
  ASSERT_TRUE(stack_->shard().Restart(&error)) << error;
  ASSERT_TRUE(stack_->LoadScripts(&error)) << error;
  ASSERT_TRUE(before->RestoreInto(stack_->shard()).ok());
  testing::Resume(first);
  // Its lease its own again on both stores.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return absl::StrContains(Get(stack_->store(), "qlease_gen:" + a), "\t") &&
               Get(stack_->store(), "qlease:" + a) == Get(stack_->shard(), "qlease:" + a) &&
               !Get(stack_->shard(), "qlease:" + a).empty();
      },
      30s))
      << ReadText(a_log);

  // The new jobs claimed by the run: the other is held meanwhile (its lease
  // lapses, and is taken again, as a run's on a store that stalled).
  ASSERT_TRUE(testing::Freeze(second));
  std::vector<std::string> later;
  for (const auto& [type, path] : PostPaths()) {
    later.push_back(absl::StrFormat("job-later-%s", JobTypeText(type)));
    StoreDue(later.back(), type);
  }
  const auto claimed_by_the_run = [&] {
    for (const std::string& u : later) {
      if (Scalar("SELECT count(*) FROM \"kuv_job_claim\" WHERE \"entry_uuid\" = $1 AND \"node_uuid\" = $2",
                 {u, a}) != "1") {
        return false;
      }
    }
    return true;
  };
  const bool claimed = testing::WaitFor(claimed_by_the_run, 60s);
  testing::Resume(second);
  ASSERT_TRUE(claimed) << ReadText(a_log);
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(later); }, 120s)) << ReadText(a_log) << "\n----\n"
                                                                      << ReadText(b_log);
  std::cout << absl::StrFormat("[back on stores that lost its take-over] %d POSTs for %d jobs\n", AllPosts(),
                               uuids.size() + later.size());
  for (const auto& [type, path] : PostPaths()) EXPECT_EQ(Posts()[path], 3) << path;
  EXPECT_TRUE(Alive(first)) << ReadText(a_log);
  const std::string said = ReadText(b_log);
  EXPECT_TRUE(absl::StrContains(said, "found gone before, holds its lease again")) << said;
  EXPECT_EQ(Count(b_log, kTakenHere), 4) << said;
}

// Claims of twenty runs of other worker uuids that are gone (their leases
// lapsed on both stores, with other counts on each), on session entries
// ahead of one of the job manager's own in its one-worker pool: the own
// job runs while the gone runs' leases are still looked at, and theirs once
// they are found gone, the leases taken over on both stores with a count
// above the larger of the two.
TEST_F(ForeignRunRole, GoneRunsOfOtherWorkersHoldNoWorkerOfThePool) {
  const std::string b = "jm-audit-d1";
  ASSERT_NO_FATAL_FAILURE(StartStack(b));
  rest_->Script({.path = PostPaths().at(JOB_TYPE_SESSION), .times = 100, .body = R"({"status":"done"})"});
  std::vector<std::string> gone, gone_entries;
  for (int i = 0; i < 20; ++i) {
    gone.push_back(absl::StrFormat("jm-gone-x%02d", i));
    gone_entries.push_back("job-of-" + gone.back());
  }
  for (const std::string& node : gone) {
    const std::string entry = "job-of-" + node;
    StoreDue(entry, JOB_TYPE_SESSION);
    JobEntry as_read = Entry(entry, JOB_TYPE_SESSION, kStart);
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("INSERT INTO \"kuv_job_claim\" (\"entry_uuid\", \"due_at\", \"node_uuid\", \"run_id\", "
                          "\"state\", \"as_read\", \"lease_count\") VALUES ($5, $1, $2, $3, 'running', $4, 400)",
                          infra::DbParams{{kLongAgo, node, "run-" + node, as_read.SerializeAsString()}, {entry}})
                    .ok());
    ASSERT_TRUE(txn->Commit().ok());
    infra::RedisClient shard(stack_->shard().host(), stack_->shard().port());
    infra::RedisClient store(stack_->store().host(), stack_->store().port());
    ASSERT_TRUE(shard.Set("qlease_gen:" + node, "500\trun-" + node).ok());
    ASSERT_TRUE(store.Set("qlease_gen:" + node, "300\trun-" + node).ok());
  }
  StoreDue("job-own", JOB_TYPE_SESSION);
  const fs::path log = stack_->root() / "worker.log";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_GT(StartJobManager(b, log), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed({"job-own"}); }, 60s)) << ReadText(log);
  const auto own_ran = std::chrono::steady_clock::now();
  // Found gone a whole lease after their first look at the earliest.
  for (const std::string& entry : gone_entries) EXPECT_EQ(ExpiresAt(entry), kLongAgo) << entry;
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(gone_entries); }, 90s)) << ReadText(log);
  std::cout << absl::StrFormat("[20 gone runs ahead in the pool] the own job re-armed %.1f s after the spawn, the "
                               "gone runs' jobs %.1f s after it\n",
                               std::chrono::duration<double>(own_ran - started).count(),
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_EQ(Posts()[PostPaths().at(JOB_TYPE_SESSION)], 21);
  for (const std::string& node : gone) {
    for (testing::RedisServer* s : {&stack_->shard(), &stack_->store()}) {
      SCOPED_TRACE(node + " on " + s->address());
      const std::string gen = Get(*s, "qlease_gen:" + node);
      EXPECT_TRUE(absl::StrContains(gen, "\t" + b + "/")) << gen;
      EXPECT_EQ(CountIn(gen), 501) << gen;
      EXPECT_EQ(Get(*s, "qlease_over:" + node), "run-" + node);
    }
  }
}

}  // namespace
}  // namespace kuv::controller::jobmanager
