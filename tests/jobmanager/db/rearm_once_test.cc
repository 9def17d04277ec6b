// A due job runs once per due time however its re-arm fares, with real job
// manager processes: its lease stores stopped (SIGSTOP) while jobs run, its
// entries' rows held by another transaction across a SIGKILL or a SIGTERM
// and a new run, a plain stop with a successor started at once (as a
// supervisor restarts it), and the persistence key rotation, whose second
// run would drop a key. The REST stand-in counts the housekeeping jobs'
// POSTs, one per job run; the profile's keys count the rotations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "application_persistence_profile.pb.h"
#include "controller/jobmanager/job_claims.h"
#include "controller_properties.pb.h"
#include "tests/jobmanager/db/housekeeping_fixture.h"

namespace kuv::controller::jobmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;

class RearmOnce : public HousekeepingRoleTest {};

// Both lease stores stopped 8 s, from 1.5 s into the first POSTs (each
// answered after 3 s), nobody taking over: the jobs under way see their
// re-arms refused while the lease is not known. They are kept and written
// once the lease answers; no job runs twice, and the ones not begun run
// once the lease is held again. A stall of 5 s is the short case.
TEST_F(RearmOnce, AStallOfBothLeaseStoresRunsNoJobTwice) {
  for (int stall_secs : {8, 5}) {
    SCOPED_TRACE(stall_secs);
    ClearJobs();
    rest_->ClearRequests();
    const std::string uuid = absl::StrFormat("jm-rearm-stall-%d", stall_secs);
    ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
    SlowPosts(3s);
    const fs::path log = stack_->root() / "worker.log";
    ASSERT_GT(StartJobManager(uuid, log), 0);
    ASSERT_TRUE(testing::WaitForText(log, kReadyLine, 60s)) << ReadText(log);
    const std::vector<std::string> uuids = StoreHousekeeping(2);
    // The first job of each type's one-worker pool is under way.
    ASSERT_TRUE(testing::WaitFor([&] { return AllPosts() >= 4; }, 60s)) << ReadText(log);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(testing::Freeze(stack_->shard().pid()));
    ASSERT_TRUE(testing::Freeze(stack_->store().pid()));
    std::this_thread::sleep_for(std::chrono::seconds(stall_secs));
    ::kuv::testing::Resume(stack_->shard().pid());
    ::kuv::testing::Resume(stack_->store().pid());
    // A job run twice posts again before its re-arm lands: once every entry
    // is re-armed, the count is whole.
    ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << ReadText(log);
    std::cout << absl::StrFormat("[stall %d s] %d POSTs for %d jobs\n", stall_secs, AllPosts(), uuids.size());
    ExpectOncePerJob(2);
    EXPECT_EQ(ReadText(log).find("took its lease over"), std::string::npos);
    EXPECT_EQ(ReadText(log).find("Check failure"), std::string::npos);
    for (pid_t p : pids_) testing::KillAndReap(p);
    pids_.clear();
    stack_.reset();
  }
}

// Re-arms kept on held rows: the job manager is killed (SIGKILL) or
// stopped (SIGTERM) while another transaction holds its entries' rows, and
// started again at once. The kept writes are in the jobs' claims: the new
// run writes them once the rows are let go and runs none of the jobs
// again. A plain stop says that it leaves them there.
TEST_F(RearmOnce, KeptReArmsOutliveTheRunThatKeptThem) {
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    ClearJobs();
    rest_->ClearRequests();
    const std::string uuid = absl::StrFormat("jm-rearm-kept-%d", signal);
    ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
    const std::vector<std::string> uuids = StoreHousekeeping(1);
    infra::DbTransaction hold = HoldRows(uuids);
    absl::Cleanup let_go = [&] { hold.Rollback(); };
    const fs::path first_log = stack_->root() / "first.log", second_log = stack_->root() / "second.log";
    const pid_t first = StartJobManager(uuid, first_log);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(testing::WaitFor([&] { return Count(first_log, "its re-arm was not stored (") == 4; }, 90s))
        << ReadText(first_log);
    EXPECT_EQ(Count(first_log, "(its claim holds the write)"), 4);
    ASSERT_EQ(AllPosts(), 4);
    const int status = EndJobManager(first, signal);
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(absl::StrContains(ReadText(first_log),
                                    "Job Manager stops with 4 kept re-arms not stored yet: 4 in their claims and 0 "
                                    "in the lease store, which the next run writes instead of running their jobs; 0 "
                                    "held by this run only"))
          << ReadText(first_log);
    }
    ASSERT_GT(StartJobManager(uuid, second_log), 0);
    // Its cycles find each job done for this due time, and keep the writes
    // while the rows are held (or, were the kept writes lost with the run
    // that kept them, run the jobs again).
    ASSERT_TRUE(testing::WaitFor(
        [&] { return Count(second_log, "its job ran already for this due time") >= 4 || AllPosts() >= 8; }, 90s))
        << ReadText(second_log);
    EXPECT_EQ(AllPosts(), 4);
    std::move(let_go).Invoke();
    ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 90s)) << ReadText(second_log);
    std::cout << absl::StrFormat("[signal %d] %d POSTs for %d jobs\n", signal, AllPosts(), uuids.size());
    ExpectOncePerJob(1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
    for (pid_t p : pids_) testing::KillAndReap(p);
    pids_.clear();
    stack_.reset();
  }
}

// A plain stop (SIGTERM) 1.5 s into the first POSTs, a new run started at
// once as a supervisor would: the stop lets the four jobs under way end
// within its grace and writes their re-arms, and the new run runs only the
// four that had not begun.
TEST_F(RearmOnce, APlainStopLetsTheRunningJobsEnd) {
  const std::string uuid = "jm-rearm-handover";
  fs::path first_log = "first.log";
  pid_t first = -1;
  std::vector<std::string> uuids;
  ASSERT_NO_FATAL_FAILURE(FirstJobsUnderWay(uuid, first_log, &first, &uuids));
  const fs::path second_log = stack_->root() / "second.log";
  std::this_thread::sleep_for(1500ms);
  ::kill(first, SIGTERM);
  ASSERT_GT(StartJobManager(uuid, second_log), 0);
  int status = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 60s));
  std::erase(pids_, first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << ReadText(second_log);
  std::cout << absl::StrFormat("[hand-over] %d POSTs for %d jobs\n", AllPosts(), uuids.size());
  ExpectOncePerJob(2);
  EXPECT_TRUE(absl::StrContains(ReadText(first_log),
                                "Job Manager stops: 4 jobs were running; 4 of them ended within the grace (re-arms "
                                "stored: 4; kept in their claims for the next run: 0; kept in the lease store for "
                                "the next run: 0; kept by this run only, whose jobs the next run runs again: 0; "
                                "nothing written, due again: 0); 0 still ran at the end of the grace"))
      << ReadText(first_log);
}

// A plain stop while the database is away: PostgreSQL stopped 1.5 s into
// the first POSTs (each answered after 3 s), the job manager stopped
// (SIGTERM) 3.5 s into the outage, the four jobs under way with their
// re-arms and claim marks refused, and a new run of the uuid started at
// once. The stop spends its grace storing them; what the grace cannot
// store was recorded in the lease store when it became owed, and the next
// run writes it instead of running the jobs again. The database comes back
// 4.5 s into the stop, 2 s before the grace ends, or 5 s after it: 8 POSTs
// for 8 jobs each time, and the successor started at once serves: it waits
// for the stopping run rather than ending as used by another process.
TEST_F(RearmOnce, APlainStopDuringADatabaseOutageRunsNoJobTwice) {
  struct Case {
    const char* name;
    std::chrono::milliseconds back_after_stop;  // the database back, from the SIGTERM
  };
  for (const Case& c : {Case{"back 4.5 s into the stop", 4500ms}, Case{"back 2 s before the grace ends", 8000ms},
                        Case{"away 5 s past the grace", 15000ms}}) {
    SCOPED_TRACE(c.name);
    ClearJobs();
    rest_->ClearRequests();
    const std::string uuid = absl::StrFormat("jm-stop-outage-%d", c.back_after_stop.count());
    fs::path first_log = "first.log";
    pid_t first = -1;
    std::vector<std::string> uuids;
    ASSERT_NO_FATAL_FAILURE(JobsUnderWayAsTheDatabaseStops(uuid, first_log, &first, &uuids));
    const fs::path second_log = stack_->root() / "second.log";
    std::string error;
    absl::Cleanup back = [&] {
      if (!env_->pg()->running()) EXPECT_TRUE(env_->pg()->Restart(&error)) << error;
    };
    // The answers come 1.5 s into the outage: the re-arms are refused.
    std::this_thread::sleep_for(3500ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    ::kill(first, SIGTERM);
    pid_t second = StartJobManager(uuid, second_log);
    ASSERT_GT(second, 0);
    int status = 0;
    std::optional<std::chrono::steady_clock::time_point> first_ended;
    auto first_gone = [&] {
      if (!first_ended.has_value() && ::waitpid(first, &status, WNOHANG) == first) {
        first_ended = std::chrono::steady_clock::now();
      }
      return first_ended.has_value();
    };
    while (std::chrono::steady_clock::now() < stopped_at + c.back_after_stop) {
      first_gone();
      std::this_thread::sleep_for(50ms);
    }
    std::move(back).Invoke();
    ASSERT_TRUE(env_->pg()->running());
    ASSERT_TRUE(testing::WaitFor(first_gone, 60s));
    std::erase(pids_, first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadText(first_log);
    // Within its grace (10 s) and about a second.
    EXPECT_LT(*first_ended - stopped_at, 11500ms);
    std::cout << absl::StrFormat("[%s] the stop took %.1f s\n", c.name,
                                 std::chrono::duration<double>(*first_ended - stopped_at).count());
    const std::string first_text = ReadText(first_log);
    EXPECT_TRUE(absl::StrContains(first_text, "Job Manager stops: storing 4 kept re-arms")) << first_text;
    if (c.back_after_stop > 10s) {
      EXPECT_TRUE(
          absl::StrContains(first_text, "4 kept re-arms not stored yet: 0 in their claims and 4 in the lease store"))
          << first_text;
    }
    // The successor serves; one that ended (the stopping run's lease taken
    // for another process's) is a failure, started again so that the
    // counts below still tell whether a job ran twice.
    bool ended = false;
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          ended = ::waitpid(second, &status, WNOHANG) == second;
          return ended || absl::StrContains(ReadText(second_log), kReadyLine);
        },
        60s))
        << ReadText(second_log);
    if (ended) {
      std::erase(pids_, second);
      const std::string said = ReadText(second_log);
      ADD_FAILURE() << "the successor started at once ended: " << said.substr(said.size() > 800 ? said.size() - 800 : 0);
      second = StartJobManager(uuid, stack_->root() / "third.log");
      ASSERT_GT(second, 0);
    }
    ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << first_text << "\n----\n"
                                                                        << ReadText(second_log);
    std::cout << absl::StrFormat("[%s] %d POSTs for %d jobs\n", c.name, AllPosts(), uuids.size());
    ExpectOncePerJob(2);
    EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
    for (pid_t p : pids_) testing::KillAndReap(p);
    pids_.clear();
    stack_.reset();
  }
}

// A run taken over with writes it owes: the four jobs under way end while
// PostgreSQL is stopped, so their re-arms and claim marks are refused and
// the outcomes go to the lease store; the run is then frozen (SIGSTOP), a
// new run of its uuid started at once takes its lease over, and the first
// is resumed 9 s later, learns of the take-over and ends. What it recorded
// is its successor's to write: the resumed run removes none of it, whether
// the database comes back before it is resumed, as it is, or after. 8 POSTs
// for 8 jobs each time.
TEST_F(RearmOnce, ARunTakenOverLeavesWhatItOwesToItsSuccessor) {
  enum class Back { kBefore, kAsResumed, kAfter };
  struct Case {
    const char* name;
    Back back;
  };
  for (const Case& c : {Case{"the database back before the resume", Back::kBefore},
                        Case{"the database back as the run resumes", Back::kAsResumed},
                        Case{"the database back 5 s after the resume", Back::kAfter}}) {
    SCOPED_TRACE(c.name);
    ClearJobs();
    rest_->ClearRequests();
    const std::string uuid = absl::StrFormat("jm-taken-owed-%d", static_cast<int>(c.back));
    fs::path first_log = "first.log";
    pid_t first = -1;
    std::vector<std::string> uuids;
    ASSERT_NO_FATAL_FAILURE(JobsUnderWayAsTheDatabaseStops(uuid, first_log, &first, &uuids));
    const fs::path second_log = stack_->root() / "second.log";
    std::string error;
    auto restart_db = [&] {
      if (!env_->pg()->running()) EXPECT_TRUE(env_->pg()->Restart(&error)) << error;
    };
    absl::Cleanup back = restart_db;
    ASSERT_TRUE(testing::WaitFor([&] { return Count(first_log, "(its claim could not be marked: ") == 4; }, 60s))
        << ReadText(first_log);
    EXPECT_EQ(Count(first_log, "the lease store holds the write)"), 4) << ReadText(first_log);
    ASSERT_TRUE(testing::Freeze(first)) << "the first run did not stop";
    const auto frozen_at = std::chrono::steady_clock::now();
    ASSERT_GT(StartJobManager(uuid, second_log), 0);
    ASSERT_TRUE(testing::WaitForText(second_log, "Starting Job Manager", 60s)) << ReadText(second_log);
    if (c.back == Back::kBefore) restart_db();
    std::this_thread::sleep_until(frozen_at + 9s);
    if (c.back == Back::kAsResumed) restart_db();
    ::kuv::testing::Resume(first);
    int status = 0;
    if (c.back == Back::kAfter) {
      std::this_thread::sleep_for(5s);
      restart_db();
    }
    ASSERT_TRUE(env_->pg()->running());
    ASSERT_TRUE(testing::WaitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 60s))
        << ReadText(first_log);
    std::erase(pids_, first);
    first = -1;
    ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << ReadText(first_log) << "\n----\n"
                                                                        << ReadText(second_log);
    std::cout << absl::StrFormat("[%s] %d POSTs for %d jobs\n", c.name, AllPosts(), uuids.size());
    ExpectOncePerJob(2);
    EXPECT_EQ(Count(second_log, "its job ran already for this due time"), 4) << ReadText(second_log);
    EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
    for (pid_t p : pids_) testing::KillAndReap(p);
    pids_.clear();
    stack_.reset();
  }
}

// A run taken over while its jobs are under way, with the database away
// when their writes come: the run is frozen (SIGSTOP) 1 s into the first
// four POSTs (each answered after 3 s), PostgreSQL is stopped, a new run of
// its uuid takes the lease over, and the first is resumed 9 s later. Its
// writes are refused as taken over and its claims cannot be marked, so
// what the jobs came to goes to the lease store, where the successor finds
// it once the database is back: 8 POSTs for 8 jobs.
TEST_F(RearmOnce, ARunTakenOverWithTheDatabaseAwayLeavesItsOutcomesInTheLeaseStore) {
  const std::string uuid = "jm-taken-db-away";
  fs::path first_log = "first.log";
  pid_t first = -1;
  std::vector<std::string> uuids;
  ASSERT_NO_FATAL_FAILURE(FirstJobsUnderWay(uuid, first_log, &first, &uuids));
  const fs::path second_log = stack_->root() / "second.log";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(testing::Freeze(first)) << "the first run did not stop";
  const auto frozen_at = std::chrono::steady_clock::now();
  env_->pg()->Stop();
  std::string error;
  absl::Cleanup back = [&] {
    if (!env_->pg()->running()) EXPECT_TRUE(env_->pg()->Restart(&error)) << error;
  };
  ASSERT_GT(StartJobManager(uuid, second_log), 0);
  ASSERT_TRUE(testing::WaitForText(second_log, "Starting Job Manager", 60s)) << ReadText(second_log);
  std::this_thread::sleep_until(frozen_at + 9s);
  ::kuv::testing::Resume(first);
  // Each of the four writes is refused and told, the database still away.
  ASSERT_TRUE(testing::WaitFor([&] { return Count(first_log, "another run of this worker took the lease over; ") == 4; }, 60s))
      << ReadText(first_log);
  EXPECT_EQ(Count(first_log, ": the lease store tells the run that took over that the job ran, so that run writes "
                             "the re-arm instead of running the job"),
            4)
      << ReadText(first_log);
  EXPECT_EQ(Count(first_log, "the run that took over runs the job again"), 0) << ReadText(first_log);
  std::move(back).Invoke();
  ASSERT_TRUE(env_->pg()->running());
  int status = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 60s))
      << ReadText(first_log);
  std::erase(pids_, first);
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << ReadText(first_log) << "\n----\n"
                                                                      << ReadText(second_log);
  std::cout << absl::StrFormat("[taken over, the database away] %d POSTs for %d jobs\n", AllPosts(), uuids.size());
  ExpectOncePerJob(2);
  EXPECT_EQ(Count(second_log, "its job ran already for this due time"), 4) << ReadText(second_log);
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
}

// A late record of a taken-over run: the four jobs under way end with
// PostgreSQL away and the run's path to the script store held by a relay,
// so that their records wait in the relay; the run is frozen (SIGSTOP), a
// new run of its uuid takes its lease over and runs the four again (nothing
// was recorded), PostgreSQL is stopped again so that the new run records
// its four outcomes in the lease store, and the held records then land.
// They are kept under their own run, beside the new run's, which stops
// (SIGTERM) leaving them to the next run; a third run of the uuid honours
// the records that name the claims' run and removes every record of the
// entries once the outcomes are in the database: 3 POSTs per path (two for
// the first entry of each, one for the second), none run a third time.
TEST_F(RearmOnce, ALateRecordOfATakenOverRunNeverReplacesItsSuccessors) {
  const std::string uuid = "jm-owed-late";
  ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
  SlowPosts(3s);
  auto relay = testing::ReplyCutter::Start(stack_->store().port());
  ASSERT_NE(relay, nullptr);
  const fs::path a_log = stack_->root() / "a.log", b_log = stack_->root() / "b.log", c_log = stack_->root() / "c.log";
  const pid_t first = StartJobManager(uuid, a_log, ThroughRelay(*relay));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testing::WaitForText(a_log, kReadyLine, 60s)) << ReadText(a_log);
  const std::vector<std::string> uuids = StoreHousekeeping(2);
  ASSERT_TRUE(testing::WaitFor([&] { return AllPosts() >= 4; }, 60s)) << ReadText(a_log);
  std::string error;
  absl::Cleanup back = [&] {
    relay->Partition(false);
    if (!env_->pg()->running()) EXPECT_TRUE(env_->pg()->Restart(&error)) << error;
  };
  // 1 s into the POSTs (each answered after 3 s): the records the re-arms
  // refused by the database owe wait in the relay.
  std::this_thread::sleep_for(1s);
  relay->Partition(true);
  env_->pg()->Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return Count(a_log, "the lease store did not record it") == 4; }, 60s))
      << ReadText(a_log);
  ASSERT_TRUE(testing::Freeze(first));

  ASSERT_TRUE(env_->pg()->Restart(&error)) << error;
  ASSERT_GT(StartJobManager(uuid, b_log), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return AllPosts() >= 8; }, 90s)) << ReadText(b_log);
  std::this_thread::sleep_for(1500ms);
  env_->pg()->Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return Count(b_log, "the lease store holds the write)") == 4; }, 60s))
      << ReadText(b_log);
  // The records of the lease store, by the run each names.
  infra::RedisClient store(stack_->store().host(), stack_->store().port());
  auto by_run = [&] {
    std::map<std::string, int> n;
    auto all = store.HGetAll("jobmanager:owed");
    if (!all.ok()) return n;
    for (const auto& [field, record] : *all) {
      std::optional<OwedOutcome> o = UnpackOwed(record);
      ++n[o.has_value() ? o->run : std::string("?")];
    }
    return n;
  };
  const std::map<std::string, int> before = by_run();
  ASSERT_EQ(before.size(), 1u);
  const std::string second_run = before.begin()->first;
  relay->Partition(false);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        int others = 0;
        for (const auto& [run, n] : by_run()) others += run != second_run ? n : 0;
        return others == 4;
      },
      60s));
  const pid_t second = pids_.back();
  const int status = EndJobManager(second, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(absl::StrContains(ReadText(b_log),
                                "Job Manager stops with 4 kept re-arms not stored yet: 0 in their claims and 4 in the "
                                "lease store"))
      << ReadText(b_log);
  EndJobManager(first, SIGKILL);

  std::move(back).Invoke();
  ASSERT_TRUE(env_->pg()->running());
  ASSERT_GT(StartJobManager(uuid, c_log), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed(uuids); }, 120s)) << ReadText(c_log);
  std::cout << absl::StrFormat("[a late record of a taken-over run] %d POSTs for %d jobs, 4 of them run twice\n",
                               AllPosts(), uuids.size());
  for (const auto& [type, path] : PostPaths()) EXPECT_EQ(Posts()[path], 3) << path;
  EXPECT_EQ(Count(c_log, "its job ran already for this due time"), 4) << ReadText(b_log) << "\n----\n" << ReadText(c_log);
  EXPECT_EQ(by_run(), (std::map<std::string, int>{}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
}

// A claim of a job manager of another worker uuid whose run is gone: the
// run is killed (SIGKILL: its lease lapses) or stopped (SIGTERM) while its
// job's POST is answered only after its grace (its lease given up), and a
// job manager of another uuid beside it, which found the claim at work,
// takes it once that run's lease lapsed a whole lease's length or was
// given up, and runs the job: its claim is not left for half an hour.
TEST_F(RearmOnce, AClaimOfAGoneRunOfAnotherWorkerIsTaken) {
  struct Case {
    const char* name;
    int signal;
    const char* how;   // in the taker's line
    const char* then;  // and after the store it names
    JobType type;      // one per case: the stand-in's scripted replies are its path's
  };
  for (const Case& c :
       {Case{"killed: its lease lapses", SIGKILL, "claimed it and its lease stayed lapsed ",
             " ms on every lease store while each answered (", JOB_TYPE_SESSION},
        Case{"stopped past its grace: its lease given up", SIGTERM, "claimed it and gave its lease up (as ",
             " shows): its lease is taken over here and the job runs", JOB_TYPE_AUTHTOKEN}}) {
    SCOPED_TRACE(c.name);
    const std::string path = PostPaths().at(c.type);
    ClearJobs();
    rest_->ClearRequests();
    const std::string a = absl::StrFormat("jm-gone-a-%d", c.signal), b = absl::StrFormat("jm-gone-b-%d", c.signal);
    ASSERT_NO_FATAL_FAILURE(StartStack(a));
    // The first run's POST is answered after 20 s; the next at once.
    rest_->Script({.path = path, .times = 1, .body = R"({"status":"done"})", .delay = 20s});
    rest_->Script({.path = path, .times = 10, .body = R"({"status":"done"})"});
    const fs::path a_log = stack_->root() / "a.log", b_log = stack_->root() / "b.log";
    const pid_t first = StartJobManager(a, a_log);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(testing::WaitForText(a_log, kReadyLine, 60s)) << ReadText(a_log);
    StoreDue("job-gone", c.type);
    ASSERT_TRUE(testing::WaitFor([&] { return Posts()[path] >= 1; }, 60s)) << ReadText(a_log);
    const pid_t second = StartJobManager(b, b_log);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(testing::WaitForText(b_log, "of worker " + a + " claimed it and is at work on it", 60s))
        << ReadText(b_log);
    EndJobManager(first, c.signal);
    ASSERT_TRUE(testing::WaitFor([&] { return ReArmed({"job-gone"}); }, 90s)) << ReadText(b_log);
    EXPECT_TRUE(absl::StrContains(ReadText(b_log), c.how)) << ReadText(b_log);
    EXPECT_TRUE(absl::StrContains(ReadText(b_log), c.then)) << ReadText(b_log);
    std::cout << absl::StrFormat("[%s] %d POSTs, the first by the run that went\n", c.name, Posts()[path]);
    EXPECT_EQ(Posts()[path], 2);
    EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
    for (pid_t p : pids_) testing::KillAndReap(p);
    pids_.clear();
    stack_.reset();
  }
}

constexpr char kProfile[] = "applicationpersistenceprofile-rot";
constexpr char kRotationJob[] = "job-persistence";

// The persistence key rotation: a new key at the head, at most three kept.
// A second rotation in one period drops the oldest key that cookies issued
// with it still need. One HTTP-cookie profile with one key and its entry
// due: the job manager restarted twice while the entry's row is held (its
// re-arm kept), or one of its lease stores stopped 8 s while the job waits
// on the profile's Update (nobody serves it here): one rotation, and the
// first key kept.
TEST_F(RearmOnce, APersistenceKeyIsRotatedOncePerDueTime) {
  struct Case {
    const char* name;
    int restarts;    // while the entry's row is held
    bool shard;      // else the script store, when stalled
    int stall_secs;  // 0: no stall
  };
  for (const Case& c : {Case{"two restarts, the row held", 2, false, 0}, Case{"the script store stalled", 0, false, 8},
                        Case{"the shard stalled", 0, true, 8}}) {
    SCOPED_TRACE(c.name);
    EmptyCycleTables();
    Sql("TRUNCATE \"api_applicationpersistenceprofile\" RESTART IDENTITY");
    ControllerProperties props;
    props.set_uuid("controllerproperties-1");
    props.set_persistence_key_rotate_period(60);
    SaveRow("ControllerProperties", &props);
    ApplicationPersistenceProfile profile;
    profile.set_uuid(kProfile);
    profile.set_name("cookie-profile");
    profile.set_tenant_uuid("admin");
    profile.set_persistence_type(PERSISTENCE_TYPE_HTTP_COOKIE);
    HttpCookiePersistenceKey* k1 = profile.mutable_http_cookie_persistence_profile()->add_key();
    k1->set_name("k1");
    k1->set_aes_key(std::string(32, 'a'));
    SaveRow("ApplicationPersistenceProfile", &profile);
    StoreDue(kRotationJob, JOB_TYPE_APP_PERSISTENCE, kProfile);

    const std::string uuid = absl::StrFormat("jm-rotation-%d-%d", c.restarts, c.shard);
    ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
    std::optional<infra::DbTransaction> hold;
    if (c.restarts > 0) hold.emplace(HoldRows({kRotationJob}));
    absl::Cleanup let_go = [&] {
      if (hold.has_value()) hold->Rollback();
    };
    fs::path log = stack_->root() / "run-0.log";
    pid_t run = StartJobManager(uuid, log);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(testing::WaitForText(log, "Rotating App Persistence Keys", 60s)) << ReadText(log);
    if (c.stall_secs > 0) {
      // Into the Update's wait (its time-out is 10 s), so that the stall
      // covers the moment the re-arm is written.
      std::this_thread::sleep_for(4s);
      testing::RedisServer& store = c.shard ? stack_->shard() : stack_->store();
      ASSERT_TRUE(testing::Freeze(store.pid()));
      std::this_thread::sleep_for(std::chrono::seconds(c.stall_secs));
      ::kuv::testing::Resume(store.pid());
    }
    // A run is done with the entry once its re-arm is kept (after its
    // Update timed out), or it found the job done for this due time.
    auto run_done = [&] {
      const std::string text = ReadText(log);
      return absl::StrContains(text, "its re-arm was not stored (") ||
             absl::StrContains(text, "its job ran already for this due time");
    };
    for (int i = 1; i <= c.restarts; ++i) {
      ASSERT_TRUE(testing::WaitFor(run_done, 90s)) << ReadText(log);
      EndJobManager(run, SIGKILL);
      log = stack_->root() / absl::StrFormat("run-%d.log", i);
      run = StartJobManager(uuid, log);
      ASSERT_GT(run, 0);
    }
    if (c.restarts > 0) {
      ASSERT_TRUE(testing::WaitFor(run_done, 90s)) << ReadText(log);
      std::move(let_go).Invoke();
      hold.reset();
    }
    ASSERT_TRUE(testing::WaitFor([&] { return ReArmed({kRotationJob}); }, 120s)) << ReadText(log);

    models::Model m(*models::FindModelSpec("ApplicationPersistenceProfile"));
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(m.Load(*txn, kProfile).ok());
    txn->Rollback();
    ApplicationPersistenceProfile stored;
    stored.CopyFrom(*m.Protobuf());
    std::vector<std::string> names;
    for (const auto& k : stored.http_cookie_persistence_profile().key()) names.push_back(k.name());
    std::cout << absl::StrFormat("[%s] keys after: %s\n", c.name, absl::StrJoin(names, ", "));
    // One rotation: the new key, then k1.
    EXPECT_EQ(names.size(), 2u) << absl::StrJoin(names, ", ");
    EXPECT_EQ(names.back(), "k1") << absl::StrJoin(names, ", ");
    for (pid_t p : pids_) testing::KillAndReap(p);
    pids_.clear();
    stack_.reset();
  }
}

}  // namespace
}  // namespace kuv::controller::jobmanager
