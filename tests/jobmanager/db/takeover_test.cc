// A job manager whose worker lease another run of its uuid took over, in
// this process against PostgreSQL: the lease is the test's switch, flipped
// at the moments a pause of the process would meet the take-over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "controller/jobmanager/lease_stores.h"
#include "infra/redis_client.h"
#include "tests/jobmanager/db/fixture.h"
#include "tests/support/servers.h"
#include "tests/support/refusals.h"

namespace kuv::controller::jobmanager {
namespace {

using namespace std::chrono_literals;

class TakeOverTest : public JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    if (HasFatalFailure()) return;
    EmptyCycleTables();
  }

  void Store(JobEntry e) { SaveRow("JobEntry", &e); }
  std::string ExpiresAt(const std::string& uuid) {
    return Scalar("SELECT \"expires_at\" FROM \"api_jobentry\" WHERE \"uuid\" = $1", {uuid});
  }
  JobManager::Options LeasedOptions() {
    JobManager::Options o = TestOptions();
    o.lease = [lease = lease_](std::chrono::steady_clock::time_point) { return lease->load(); };
    return o;
  }

  // A job manager of the lease whose session jobs count their runs and
  // re-arm their entry an hour on.
  JobManager& CountingSessionJobs(std::atomic<int>& runs,
                                  const std::function<void(JobManager::Options&)>& tune = {}) {
    JobManager::Options options = LeasedOptions();
    if (tune) tune(options);
    JobManager& jm = Make(std::move(options));
    jm.SetHandlerForTest(JOB_TYPE_SESSION, [&runs](JobManager& m, JobEntry& e) {
      ++runs;
      JobManager::UpdateJobExpiry(e, kStart + absl::Hours(1));
      (void)m.CommitJobEntry(e);
      return absl::OkStatus();
    });
    return jm;
  }

  std::shared_ptr<std::atomic<infra::LeaseState>> lease_ =
      std::make_shared<std::atomic<infra::LeaseState>>(infra::LeaseState::kHeld);

  // Session jobs that each hold until released, then re-arm their entry an
  // hour on; counted by the entries that ran. Kept by the test, since the
  // job manager's handler may run again after the moment it was made for.
  struct HeldJobs {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> ran;

    size_t Ran() {
      std::lock_guard l(mu);
      return ran.size();
    }
  };

  // Three due session entries and a job manager of the lease; the lease
  // turns `to` before a cycle, or while the first job runs and the other two
  // wait in the pool's queue (the session pool runs one job at a time). The
  // jobs are then let go, and once none runs one more cycle 15 s later
  // begins nothing.
  JobManager& RunWhileTheLeaseTurns(HeldJobs& jobs, const std::vector<std::string>& uuids, infra::LeaseState to,
                                    bool before_cycle) {
    ClearJobs();
    lease_->store(infra::LeaseState::kHeld);
    for (const auto& u : uuids) Store(Entry(u, JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
    JobManager& jm = Make(LeasedOptions());
    jm.SetHandlerForTest(JOB_TYPE_SESSION, [&jobs](JobManager& m, JobEntry& e) {
      {
        std::unique_lock l(jobs.mu);
        jobs.ran.push_back(e.uuid());
        jobs.cv.notify_all();
        jobs.cv.wait(l, [&] { return jobs.release; });
      }
      JobManager::UpdateJobExpiry(e, kStart + absl::Hours(1));
      (void)m.CommitJobEntry(e);
      return absl::OkStatus();
    });
    if (before_cycle) {
      lease_->store(to);
      EXPECT_FALSE(jm.RunCycle());
    } else {
      EXPECT_TRUE(jm.RunCycle());
      {
        std::unique_lock l(jobs.mu);
        EXPECT_TRUE(jobs.cv.wait_for(l, 30s, [&] { return !jobs.ran.empty(); }));
      }
      lease_->store(to);
    }
    {
      std::lock_guard l(jobs.mu);
      jobs.release = true;
    }
    jobs.cv.notify_all();
    for (const auto& u : uuids) {
      EXPECT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(u); }, 30s)) << u;
    }
    clock_->Advance(absl::Seconds(15));
    EXPECT_FALSE(jm.RunCycle());
    return jm;
  }
};

// The moments a take-over meets the job manager: before a cycle, while
// entries wait in a pool's queue behind a running job, and while that job
// runs. A taken-over run begins no job and writes no entry from then on:
// a job it had begun finishes, but its re-arm is refused, and the entries
// it had queued stay due for the successor. It says so once.
TEST_F(TakeOverTest, ATakenOverRunBeginsNoJobAndWritesNoEntry) {
  struct Case {
    const char* name;
    bool before_cycle;  // else while the first job runs, the others queued
  };
  const Case cases[] = {{"before the cycle", true}, {"while a job runs and two wait", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> uuids = {"to-1", "to-2", "to-3"};
    testing::LogCapture log;
    HeldJobs jobs;
    // A later cycle of the taken-over run begins nothing either.
    RunWhileTheLeaseTurns(jobs, uuids, infra::LeaseState::kLost, c.before_cycle);
    EXPECT_EQ(jobs.Ran(), c.before_cycle ? 0u : 1u);
    for (const auto& u : uuids) EXPECT_EQ(ExpiresAt(u), DateToStr(kStart - absl::Minutes(1))) << u;
    int told = 0;
    for (const auto& line : log.Lines()) {
      told += line.text.find("Job Manager: another run of this worker took its lease over; this run starts no "
                             "further job and writes no job entry (jobs already running finish)") != std::string::npos;
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(log.Contains(google::GLOG_WARNING, "[JobEntry: to-1] [Obj: obj-1]: not written: another run of this "
                                                 "worker took the lease over"),
              !c.before_cycle);
    EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "[ERROR]"));
    jm_.reset();
  }
}

// While no lease store has answered lately (the lease not known: a store
// stalls, or cannot be reached), the run begins no job and writes no entry,
// but it is not taken over: a job already running finishes with its re-arm
// refused and kept, every entry stays due, and once the lease is held again
// the next cycle writes the kept re-arm and runs each of the others, once.
TEST_F(TakeOverTest, ARunWhoseLeaseIsNotKnownBeginsNoJobUntilItIsHeldAgain) {
  struct Case {
    const char* name;
    bool before_cycle;  // else while the first job runs, the others queued
  };
  const Case cases[] = {{"before the cycle", true}, {"while a job runs and two wait", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> uuids = {"nk-1", "nk-2", "nk-3"};
    testing::LogCapture log;
    HeldJobs jobs;
    JobManager& jm = RunWhileTheLeaseTurns(jobs, uuids, infra::LeaseState::kNotKnown, c.before_cycle);
    EXPECT_EQ(jobs.Ran(), c.before_cycle ? 0u : 1u);
    for (const auto& u : uuids) EXPECT_EQ(ExpiresAt(u), DateToStr(kStart - absl::Minutes(1))) << u;
    EXPECT_EQ(log.Contains(google::GLOG_WARNING,
                           "[JobEntry: nk-1] [Obj: obj-1]: its re-arm was not stored (not written: this run's lease "
                           "is not confirmed): it is kept and tried again alone at the next cycles; the job does not "
                           "run again meanwhile, nor in a later run of this worker (its claim holds the write)"),
              !c.before_cycle);
    EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "took its lease over"));

    // Held again: the next cycle runs every entry, the one whose re-arm
    // was refused among them, and writes each.
    lease_->store(infra::LeaseState::kHeld);
    clock_->Advance(absl::Seconds(15));
    EXPECT_TRUE(jm.RunCycle());
    for (const auto& u : uuids) {
      EXPECT_TRUE(testing::WaitFor([&] { return ExpiresAt(u) == DateToStr(kStart + absl::Hours(1)); }, 30s)) << u;
    }
    EXPECT_EQ(jobs.Ran(), 3u);
    int waits = 0;
    for (const auto& line : log.Lines()) {
      waits += line.text.find("Job Manager: no lease store has answered lately that this run holds its lease; it "
                              "starts no cycle or job and writes no job entry until one does (the due entries stay "
                              "due)") != std::string::npos;
    }
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Job Manager: this run's lease is confirmed again after"));
    EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "[ERROR]"));
    jm_.reset();
  }
}

// The claim a job's start finds, left by another run: one of this worker
// that is gone (killed, or taken over) leaves the job to run again; one
// that marked it done (its re-arm owed) has its re-arm written instead of
// the job's run; one of another worker uuid is judged on both lease stores
// it uses: left to that run while either store holds its lease (also when
// the other shows it lapsed, or a given-up mark of another run of the
// uuid), or while a store does not answer, until the claim is half an hour
// old; taken, the lease taken over with a count above every count a store
// or the claim shows, once that run's own mark says it gave its lease up,
// or its lease stayed lapsed (or without a trace) on both stores a whole
// lease's length while each answered. Each line says what each store
// showed and when the claim is taken.
TEST_F(TakeOverTest, AClaimLeftByAnotherRunIsHonouredOnlyAsFarAsThatRunMayStillAct) {
  // A store's answer at a look (the n-th, counted from 1): a view, or none.
  using Answer = std::function<absl::StatusOr<LeaseView>(int look)>;
  // A holder renews: its count of renewals moves on at each look.
  const auto held = [](const char* run) {
    return [run](int look) -> absl::StatusOr<LeaseView> {
      return LeaseView{run, "7", run, "", "", std::to_string(41 + look)};
    };
  };
  const auto lapsed = [](const char* run, const char* given = "") {
    return [run, given](int) -> absl::StatusOr<LeaseView> { return LeaseView{"", "7", run, given, "", "41"}; };
  };
  // A key that outlives its holder (the store's clock stepped back): held,
  // never renewed.
  const Answer stale = [](int) -> absl::StatusOr<LeaseView> { return LeaseView{"other-run", "7", "other-run", "", "", "41"}; };
  const Answer no_trace = [](int) -> absl::StatusOr<LeaseView> { return LeaseView{}; };
  const Answer silent = [](int) -> absl::StatusOr<LeaseView> { return absl::UnavailableError("connection refused"); };
  const Answer renewed = [](int look) -> absl::StatusOr<LeaseView> {
    return look > 2 ? LeaseView{"other-run", "7", "other-run", "", "", std::to_string(41 + look)}
                    : LeaseView{"", "7", "other-run", "", "", "41"};
  };
  struct Case {
    const char* name;
    const char* node;
    const char* state;
    bool owed;       // the claim holds the run's re-arm
    int first_runs;  // job runs at the first cycle
    bool aged_runs;  // the job runs once the claim is half an hour old
    const char* line;
    bool stores = false;  // the two lease stores are read
    Answer a = nullptr, b = nullptr;
    const char* line_end = "";              // the line's end, past the time of day it names
    std::vector<std::string> taken_over{};  // store:node:seen>above
  };
  const Case cases[] = {
      {"a run of this worker that is gone", "", "running", false, 1, false,
       "[JobEntry: cl-1] [Obj Uuid: obj-1]: an earlier run of this worker (other-run) began this job and did not end "
       "it (killed, or taken over): the job runs again"},
      {"a run that marked it done", "", "done", true, 0, false,
       "[JobEntry: cl-1] [Obj: obj-1]: its job ran already for this due time (a run of worker  marked it done): its "
       "re-arm is written instead of running the job again"},
      {"held on one store, lapsed on the other", "other-node", "running", false, 0, true,
       "[JobEntry: cl-1] [Obj Uuid: obj-1]: not run: run other-run of worker other-node claimed it and is at work on "
       "it (store-a holds it for run other-run; store-b shows it lapsed, its count 7 naming other-run): the claim is "
       "left to it, and taken at ",
       true, held("other-run"), lapsed("other-run"), " UTC unless that run ends it first"},
      {"held on one store, a given-up mark of an earlier run of the uuid on the other", "other-node", "running", false,
       0, true,
       "(store-a shows it lapsed, its count 7 naming earlier-run, given up by run earlier-run; store-b holds it for "
       "run other-run)",
       true, lapsed("earlier-run", "earlier-run"), held("other-run")},
      {"lapsed on both stores, then renewed while looked at", "other-node", "running", false, 0, true,
       "[JobEntry: cl-1] [Obj Uuid: obj-1]: not run yet: run other-run of worker other-node claimed it, and no lease "
       "store holds its lease now (store-a shows it lapsed, its count 7 naming other-run; store-b shows it lapsed, its "
       "count 7 naming other-run): the claim is taken once its lease has stayed so on every store for 100 ms while "
       "each answers, and at ",
       true, lapsed("other-run"), renewed, " UTC whatever its lease shows"},
      {"a store that does not answer", "other-node", "running", false, 0, true,
       "[JobEntry: cl-1] [Obj Uuid: obj-1]: not run: a run of worker other-node claimed it, and its lease cannot be "
       "read (store-a did not answer: connection refused; store-b shows it lapsed, its count 7 naming other-run): "
       "that run may be gone; the entry is taken at ",
       true, silent, lapsed("other-run"), " UTC unless that run ends its claim first"},
      {"no lease store to read", "other-node", "running", false, 0, true,
       "[JobEntry: cl-1] [Obj Uuid: obj-1]: not run: a run of worker other-node claimed it, and its lease cannot be "
       "read (no lease store is read for other workers' runs): that run may be gone; the entry is taken at ",
       false, nullptr, nullptr, " UTC unless that run ends its claim first"},
      {"its own given-up mark", "other-node", "running", false, 1, false,
       "[JobEntry: cl-1] [Obj Uuid: obj-1]: run other-run of worker other-node claimed it and gave its lease up (as "
       "store-b shows): its lease is taken over here and the job runs",
       true, no_trace, lapsed("other-run", "other-run"), "", {"store-b:other-node:7>9"}},
      {"lapsed on one store, no trace on the other", "other-node", "running", false, 1, false,
       "[JobEntry: cl-1] [Obj Uuid: obj-1]: run other-run of worker other-node claimed it and its lease stayed lapsed ",
       true, lapsed("other-run"), no_trace,
       " ms on every lease store while each answered (store-a shows it lapsed, its count 7 naming other-run; store-b "
       "shows no trace of it): its lease is taken over here and the job runs",
       {"store-a:other-node:7>9", "store-b:other-node:>9"}},
      {"held on one store by a holder that renews it no more, lapsed on the other", "other-node", "running", false, 1,
       false, "[JobEntry: cl-1] [Obj Uuid: obj-1]: run other-run of worker other-node claimed it and its lease stayed "
       "lapsed ",
       true, stale, lapsed("other-run"),
       " ms on every lease store while each answered (store-a holds it for run other-run; store-b shows it lapsed, its "
       "count 7 naming other-run): its lease is taken over here and the job runs",
       {std::string("store-a:other-node:7\0" "41>9", 25), "store-b:other-node:7>9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearJobs();
    const JobEntry due = Entry("cl-1", JOB_TYPE_SESSION, kStart - absl::Minutes(1));
    Store(due);
    JobEntry rearmed = due;
    JobManager::UpdateJobExpiry(rearmed, kStart + absl::Hours(2));
    {
      auto txn = db().Begin();
      ASSERT_TRUE(txn.ok());
      ASSERT_TRUE(txn->Exec("INSERT INTO \"kuv_job_claim\" (\"entry_uuid\", \"due_at\", \"node_uuid\", \"run_id\", "
                            "\"state\", \"as_read\", \"outcome_kind\", \"outcome\", \"lease_count\") VALUES ($6, $1, "
                            "$2, $3, $7, $4, $8, $5, 9)",
                            infra::DbParams{{due.expires_at(), c.node, "other-run", due.SerializeAsString(),
                                             rearmed.SerializeAsString()},
                                            {"cl-1", c.state,
                                             c.owed ? std::optional<std::string>("rearm") : std::nullopt}})
                      .ok());
      ASSERT_TRUE(txn->Commit().ok());
    }
    testing::LogCapture log;
    std::atomic<int> runs = 0;
    auto looks = std::make_shared<std::map<std::string, int>>();
    auto taken_over = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    JobManager& jm = CountingSessionJobs(runs, [&c, looks, taken_over, mu](JobManager::Options& o) {
      if (!c.stores) return;
      o.foreign.labels = {"store-a", "store-b"};
      o.foreign.lease = std::chrono::milliseconds(100);
      o.foreign.look = [&c, looks, mu](const std::string& label,
                                       const std::vector<std::string>& nodes) -> absl::StatusOr<std::vector<LeaseView>> {
        EXPECT_EQ(nodes, std::vector<std::string>{"other-node"});
        int look = 0;
        {
          std::lock_guard lock(*mu);
          look = ++(*looks)[label];
        }
        absl::StatusOr<LeaseView> v = (label == "store-a" ? c.a : c.b)(look);
        if (!v.ok()) return v.status();
        return std::vector<LeaseView>{*v};
      };
      o.foreign.take_over = [taken_over, mu](const std::string& label, const std::string& node,
                                             const std::string& seen, int64_t above,
                                             const std::string&) -> absl::StatusOr<bool> {
        std::lock_guard lock(*mu);
        taken_over->push_back(absl::StrCat(label, ":", node, ":", seen, ">", above));
        return true;
      };
    });
    EXPECT_TRUE(jm.RunCycle());
    // A run found gone has its claim's job queued again by the watcher.
    if (c.first_runs > 0) EXPECT_TRUE(testing::WaitFor([&] { return runs.load() >= c.first_runs; }, 30s));
    EXPECT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("cl-1"); }, 30s));
    EXPECT_EQ(runs.load(), c.first_runs);
    bool said = false;
    for (const auto& line : log.Lines()) {
      const size_t at = line.text.find(c.line);
      if (at != std::string::npos && line.text.find(c.line_end, at + std::strlen(c.line)) != std::string::npos) {
        said = true;
      }
    }
    EXPECT_TRUE(said) << c.line << "..." << c.line_end;
    {
      std::lock_guard lock(*mu);
      EXPECT_EQ(*taken_over, c.taken_over);
    }
    if (c.aged_runs) {
      EXPECT_EQ(ExpiresAt("cl-1"), due.expires_at());
      Sql("UPDATE \"kuv_job_claim\" SET \"changed_at\" = now() - interval '31 minutes'");
      clock_->Advance(absl::Seconds(15));
      EXPECT_TRUE(jm.RunCycle());
      EXPECT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("cl-1"); }, 30s));
      EXPECT_EQ(runs.load(), 1);
    }
    EXPECT_EQ(ExpiresAt("cl-1"), DateToStr(kStart + (c.owed ? absl::Hours(2) : absl::Hours(1))));
    EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
    jm_.reset();
  }
}

// The records of kept writes in the lease store (a real redis) that no
// claim can honour any more go with a cycle's sweep of claims, once the
// database shows it: a record of a run another run's claim names now, one of
// a claim that ended, an older build's record naming a run no claim names,
// and one that does not read. The record the running claim of its entry
// names (its run and due time) stays for the run that takes that claim.
TEST_F(TakeOverTest, RecordsNoClaimCanHonourAreSweptAndTheNamedOneKept) {
  std::string error;
  auto redis = testing::RedisServer::Start(&error);
  ASSERT_NE(redis, nullptr) << error;
  auto client = std::make_shared<infra::RedisClient>(redis->host(), redis->port());
  const JobEntry due = Entry("sw-1", JOB_TYPE_SESSION, kStart - absl::Minutes(1));
  Store(due);
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("INSERT INTO \"kuv_job_claim\" (\"entry_uuid\", \"due_at\", \"node_uuid\", \"run_id\", "
                          "\"state\", \"as_read\") VALUES ($4, $1, 'other-node', $2, 'running', $3)",
                          infra::DbParams{{due.expires_at(), "run-b", due.SerializeAsString()}, {"sw-1"}})
                    .ok());
    ASSERT_TRUE(txn->Commit().ok());
  }
  auto record = [&](const std::string& run, const std::string& entry) {
    OwedOutcome o;
    o.node = "other-node";
    o.run = run;
    o.as_read = due;
    o.as_read.set_uuid(entry);
    return PackOwed(o);
  };
  const std::string kept = OwedField({"sw-1", "other-node", "run-b", due.expires_at()});
  const std::map<std::string, std::string> before = {
      {kept, record("run-b", "sw-1")},
      {OwedField({"sw-1", "other-node", "run-a", due.expires_at()}), record("run-a", "sw-1")},
      {OwedField({"sw-gone", "other-node", "run-b", due.expires_at()}), record("run-b", "sw-gone")},
      {"sw-old", record("run-z", "sw-old")},
      {OwedField({"sw-1", "other-node", "run-c", due.expires_at()}), "not a record"},
  };
  for (const auto& [field, value] : before) ASSERT_TRUE(client->HSet("jobmanager:owed", field, value).ok());
  testing::LogCapture log;
  JobManager::Options o = LeasedOptions();
  o.owed = LeaseStoreRecords(client);
  JobManager& jm = Make(std::move(o));
  jm.SetHandlerForTest(JOB_TYPE_SESSION, [](JobManager&, JobEntry&) { return absl::OkStatus(); });
  EXPECT_TRUE(jm.RunCycle());
  auto after = client->HGetAll("jobmanager:owed");
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_EQ(*after, (std::map<std::string, std::string>{{kept, before.at(kept)}}));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO,
                           "removed 4 records of kept writes from the lease store that no claim can honour any more"));
  EXPECT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("sw-1"); }, 30s));
  jm_.reset();
}

// A re-arm the database refuses for good (a check of the table's) cannot
// ever be stored, so the job is not held back for it: the line says that
// it runs again at the next cycle, whose second run is harmless for a
// session clean-up, and it does; once the refusal ends, the next run's
// re-arm is stored and its claim ends.
TEST_F(TakeOverTest, AReArmRefusedForGoodLetsTheJobRunAgain) {
  Store(Entry("rf-1", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  Sql(testing::RefusalTriggerSql("\"api_jobentry\"", "rf-%"));
  absl::Cleanup no_trigger = [&] { Sql(testing::DropRefusalTriggerSql("\"api_jobentry\"")); };
  Sql(testing::RefuseSql("23514"));
  testing::LogCapture log;
  std::atomic<int> runs = 0;
  JobManager& jm = CountingSessionJobs(runs);
  auto cycle = [&] {
    clock_->Advance(absl::Seconds(15));
    EXPECT_TRUE(jm.RunCycle());
    EXPECT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("rf-1"); }, 30s));
  };
  cycle();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "[JobEntry: rf-1] [Obj: obj-1]: its re-arm was refused for good: its "
                                                 "job runs again at the next cycle (a second run of JOB_TYPE_SESSION "
                                                 "is harmless)"));
  EXPECT_FALSE(jm.WriteKeptForTest("rf-1"));
  EXPECT_EQ(Scalar("SELECT \"state\" FROM \"kuv_job_claim\" WHERE \"entry_uuid\" = 'rf-1'"), "free");
  cycle();
  EXPECT_EQ(runs.load(), 2);
  Sql(testing::AcceptSql());
  cycle();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(ExpiresAt("rf-1"), DateToStr(kStart + absl::Hours(1)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
}

// Two job managers of other worker uuids on one job table both read an
// entry due; one runs its job and stores the re-arm (its claim ends with
// it) before the other's worker comes to the entry, which it read due: the
// other runs nothing on that read. Its pool's one worker is held by a job
// of its own until then.
TEST_F(TakeOverTest, AnEntryReArmedSinceTheCycleReadItIsNotRunOnThatRead) {
  Store(Entry("hold-1", JOB_TYPE_SESSION, kStart - absl::Minutes(2)));
  Store(Entry("due-1", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  std::atomic<int> runs = 0;
  HeldJobs held;
  auto handler = [&](JobManager& m, JobEntry& e) {
    if (e.uuid() == "hold-1") {
      std::unique_lock l(held.mu);
      held.ran.push_back(e.uuid());
      held.cv.notify_all();
      held.cv.wait(l, [&] { return held.release; });
    } else {
      ++runs;
    }
    JobManager::UpdateJobExpiry(e, kStart + absl::Hours(1));
    (void)m.CommitJobEntry(e);
    return absl::OkStatus();
  };
  JobManager::Options first_options = LeasedOptions(), second_options = LeasedOptions();
  first_options.node_uuid = "worker-a";
  second_options.node_uuid = "worker-b";
  JobManager& first = Make(first_options);
  first.SetHandlerForTest(JOB_TYPE_SESSION, handler);
  auto second = std::make_unique<JobManager>(second_options);
  second->AllocateWorkerPools();
  second->SetHandlerForTest(JOB_TYPE_SESSION, handler);
  absl::Cleanup let_go = [&] {
    {
      std::lock_guard l(held.mu);
      held.release = true;
    }
    held.cv.notify_all();
    second.reset();
  };

  // The second reads both entries due; its worker holds the first.
  EXPECT_TRUE(second->RunCycle());
  {
    std::unique_lock l(held.mu);
    ASSERT_TRUE(held.cv.wait_for(l, 30s, [&] { return held.ran.size() == 1; }));
  }
  ASSERT_TRUE(second->IsBeingProcessed("due-1"));
  // The first runs the job of the other entry and stores its re-arm.
  EXPECT_TRUE(first.RunCycle());
  ASSERT_TRUE(testing::WaitFor([&] { return !first.IsBeingProcessed("due-1"); }, 30s));
  ASSERT_EQ(runs.load(), 1);
  ASSERT_EQ(ExpiresAt("due-1"), DateToStr(kStart + absl::Hours(1)));
  // The second's worker comes to the entry it read due.
  std::move(let_go).Invoke();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ExpiresAt("due-1"), DateToStr(kStart + absl::Hours(1)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
}

// The same within one run: a kept re-arm whose try lands while a cycle
// that read the entry still due goes through its rows (the try ends the
// claim and lets the entry go) does not make that cycle run the job again.
// The try is held in its look at the lease until the cycle has read the
// rows, and the cycle's look at the lease before its first row waits for
// the try to end.
TEST_F(TakeOverTest, AKeptReArmStoredWhileACycleGoesThroughItsRowsIsNotRunAgain) {
  struct Hook {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id cycle_thread;
    bool hold_try = false, try_held = false, try_go = false;
    int cycle_looks = -1;  // counted from the cycle armed
    std::function<bool()> try_ended;
  };
  auto hook = std::make_shared<Hook>();
  hook->cycle_thread = std::this_thread::get_id();
  JobManager::Options o = TestOptions();
  o.lease = [hook](std::chrono::steady_clock::time_point) {
    std::unique_lock l(hook->mu);
    if (std::this_thread::get_id() != hook->cycle_thread) {
      if (hook->hold_try) {
        hook->hold_try = false;
        hook->try_held = true;
        hook->cv.notify_all();
        hook->cv.wait(l, [&] { return hook->try_go; });
      }
    } else if (hook->cycle_looks >= 0 && ++hook->cycle_looks == 2) {
      // Before the first row: the rows were read with the re-arm not stored.
      hook->try_go = true;
      hook->cv.notify_all();
      std::function<bool()> ended = hook->try_ended;
      l.unlock();
      EXPECT_TRUE(testing::WaitFor(ended, 30s));
    }
    return infra::LeaseState::kHeld;
  };
  std::atomic<int> runs = 0;
  JobManager& jm = Make(o);
  jm.SetHandlerForTest(JOB_TYPE_SESSION, [&runs](JobManager& m, JobEntry& e) {
    ++runs;
    JobManager::UpdateJobExpiry(e, kStart + absl::Hours(1));
    (void)m.CommitJobEntry(e);
    return absl::OkStatus();
  });
  hook->try_ended = [&jm] { return !jm.WriteKeptForTest("kept-1") && !jm.IsBeingProcessed("kept-1"); };
  Store(Entry("kept-1", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  auto cycle = [&] {
    clock_->Advance(absl::Seconds(15));
    EXPECT_TRUE(jm.RunCycle());
  };
  {
    // The job runs; its re-arm meets the held row and is kept.
    infra::DbTransaction hold = HoldRow("JobEntry", "kept-1");
    cycle();
    ASSERT_TRUE(testing::WaitFor([&] { return runs.load() == 1 && !jm.IsBeingProcessed("kept-1"); }, 30s));
    ASSERT_TRUE(jm.WriteKeptForTest("kept-1"));
    hold.Rollback();
  }
  {
    std::lock_guard l(hook->mu);
    hook->hold_try = true;
  }
  // This cycle passes the kept entry over and queues the try, which holds.
  cycle();
  {
    std::unique_lock l(hook->mu);
    ASSERT_TRUE(hook->cv.wait_for(l, 30s, [&] { return hook->try_held; }));
    hook->cycle_looks = 0;
  }
  cycle();
  ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("kept-1"); }, 30s));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ExpiresAt("kept-1"), DateToStr(kStart + absl::Hours(1)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
  jm_.reset();
}

// A run paused between its last look at the lease and the write of an
// entry, while its successor takes the lease over and rewrites the entry:
// the run's write lands before the successor's (which waits for the row)
// or not at all, wherever the pause falls. The pause is modelled inside
// the lease look: the look answers "held" (what it found before the pause)
// once the successor's write has either landed or waits for the row; every
// look after it finds the lease taken over.
TEST_F(TakeOverTest, AWriteOfATakenOverRunNeverLandsAfterItsSuccessors) {
  const std::string successor_expiry = DateToStr(kStart + absl::Hours(5));
  const std::string own_expiry = DateToStr(kStart + absl::Hours(1));
  bool paused_in_every_look = false;
  for (int pause_at = 1; !paused_in_every_look && pause_at <= 8; ++pause_at) {
    SCOPED_TRACE(pause_at);
    ClearJobs();
    Store(Entry("fence-1", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
    auto looks = std::make_shared<std::atomic<int>>(0);
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::future<void> successor;
    JobManager::Options o = TestOptions();
    o.lease = [&, looks, taken](std::chrono::steady_clock::time_point) {
      if (taken->load()) return infra::LeaseState::kLost;
      if (++*looks != pause_at) return infra::LeaseState::kHeld;
      taken->store(true);
      successor = std::async(std::launch::async, [&] {
        Sql("UPDATE \"api_jobentry\" SET \"expires_at\" = '" + successor_expiry + "' WHERE \"uuid\" = 'fence-1'");
      });
      const bool settled = testing::WaitFor(
          [&] {
            return successor.wait_for(0s) == std::future_status::ready ||
                   Scalar("SELECT count(*) FROM pg_stat_activity WHERE \"wait_event_type\" = 'Lock'") != "0";
          },
          30s);
      EXPECT_TRUE(settled) << "the successor's write neither landed nor waited";
      return infra::LeaseState::kHeld;
    };
    JobManager& jm = Make(std::move(o));
    JobEntry e = Entry("fence-1", JOB_TYPE_SESSION, kStart - absl::Minutes(1));
    JobManager::UpdateJobExpiry(e, kStart + absl::Hours(1));
    const absl::Status committed = jm.CommitJobEntry(e);
    paused_in_every_look = !taken->load();
    if (successor.valid()) successor.get();
    EXPECT_TRUE(committed.ok() || absl::IsFailedPrecondition(committed)) << committed;
    EXPECT_EQ(ExpiresAt("fence-1"), paused_in_every_look ? own_expiry : successor_expiry);
    jm_.reset();
  }
  EXPECT_TRUE(paused_in_every_look) << "the write looks at the lease more than 7 times";
}

}  // namespace
}  // namespace kuv::controller::jobmanager
