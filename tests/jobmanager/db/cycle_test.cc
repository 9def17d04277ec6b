// The poll cycle against PostgreSQL: selection, skip rules, forcing,
// re-arming and the faults of the dispatch, with the job table, the
// properties and the GSLB configuration stored through their models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "controller/jobmanager/handlers.h"
#include "controller_properties.pb.h"
#include "gslb.pb.h"
#include "tests/jobmanager/db/fixture.h"

namespace kuv::controller::jobmanager {
namespace {

using ::testing::HasSubstr;

class CycleTest : public JobManagerTest {
 protected:
  void SetUp() override {
    // The cycle lines these tests read are verbose when a cycle repeats the
    // last one.
    verbosity_ = FLAGS_v;
    FLAGS_v = 1;
    JobManagerTest::SetUp();
    if (HasFatalFailure()) return;
    EmptyCycleTables();
  }

  void TearDown() override {
    JobManagerTest::TearDown();
    FLAGS_v = verbosity_;
  }
  int verbosity_ = 0;

  // The properties row (id 1).
  void SetProps(const ControllerProperties& p) {
    ControllerProperties copy = p;
    copy.set_uuid("controllerproperties-1");
    SaveRow("ControllerProperties", &copy);
  }
  void SetLeader(const std::string& cluster) {
    Gslb g;
    g.set_uuid("gslb-1");
    g.set_name("gslb");
    g.set_tenant_uuid("admin");
    g.set_leader_cluster_uuid(cluster);
    SaveRow("Gslb", &g);
  }
  void Store(JobEntry e) { SaveRow("JobEntry", &e); }
  std::string ExpiresAt(const std::string& uuid) {
    return Scalar("SELECT \"expires_at\" FROM \"api_jobentry\" WHERE \"uuid\" = $1", {uuid});
  }
  int64_t SecondsAfter(const std::string& uuid, absl::Time t) {
    auto [at, err] = DateFromStr(ExpiresAt(uuid));
    EXPECT_TRUE(err.ok()) << ExpiresAt(uuid);
    return absl::ToInt64Seconds(at - t);
  }
  void WaitIdle(JobManager& jm, const std::vector<std::string>& uuids) {
    for (const auto& u : uuids) ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(u); })) << u;
  }
};

// On a fresh installation (no properties row, no jobs) the first cycle says
// what it leaves out; the next ones log nothing at INFO or above.
TEST_F(CycleTest, IdleCyclesAreQuiet) {
  FLAGS_v = 0;
  JobManager& jm = Make();
  jm.RunCycle();
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(absl::Seconds(15));
    jm.RunCycle();
  }
  for (const auto& line : log.Lines()) ADD_FAILURE() << "an idle cycle logged: " << line.text;
}

TEST_F(CycleTest, DefaultPropertiesSelectDueEntriesOnly) {
  SetProps({});
  SetLeader("cluster-here");
  Store(Entry("job-session", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  Store(Entry("job-authtoken", JOB_TYPE_AUTHTOKEN, kStart + absl::Hours(1)));
  Store(Entry("job-techsupport", JOB_TYPE_TECHSUPPORT, kStart - absl::Hours(2)));
  const std::string tech_before = Scalar("SELECT \"json_data\"::text FROM \"api_jobentry\" WHERE \"uuid\" = 'job-techsupport'");

  testing::LogCapture log;
  JobManager& jm = Make();
  random_ = 0.0;
  jm.RunCycle();
  WaitIdle(jm, {"job-session"});
  EXPECT_TRUE(Logged(log, "ControllerProperties field disabled, so not running job: JOB_TYPE_APP_PERSISTENCE"));
  EXPECT_TRUE(Logged(log, "Querying for all jobs except the following job types: [JOB_TYPE_APP_PERSISTENCE]"));
  EXPECT_TRUE(Logged(log, "Current time: [2026-06-01 12:00:00]. Picked up 2 jobs to run"));
  EXPECT_FALSE(Logged(log, "Detected ControllerProperties change"));
  EXPECT_EQ(SecondsAfter("job-session", kStart), 48 * 60);
  EXPECT_EQ(ExpiresAt("job-authtoken"), DateToStr(kStart + absl::Hours(1)));
  ASSERT_EQ(ApiRequests().size(), 1u);
  EXPECT_EQ(ApiRequests()[0].Path(), "api/jobmanager/session-job/");

  // The entry without a handler is picked up every cycle and left as it was.
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_TRUE(Logged(log, "Current time: [2026-06-01 12:00:15]. Picked up 1 jobs to run"));
  EXPECT_EQ(Scalar("SELECT \"json_data\"::text FROM \"api_jobentry\" WHERE \"uuid\" = 'job-techsupport'"), tech_before);
}

TEST_F(CycleTest, FollowerAndUpgradeExclusions) {
  SetProps({});
  SetLeader("cluster-elsewhere");
  Store(Entry("job-gslb", JOB_TYPE_GSLB_SERVICE, kStart - absl::Minutes(1), "gslbservice-1"));
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.RunCycle();
  EXPECT_TRUE(Logged(log, "Querying for all jobs except the following job types: [JOB_TYPE_APP_PERSISTENCE, "
                          "JOB_TYPE_GSLB_SERVICE]"));
  EXPECT_TRUE(Logged(log, "Picked up 0 jobs to run"));
  EXPECT_FALSE(jm.IsBeingProcessed("job-gslb"));

  std::ofstream(root_ / "var/lib/kuv/etc/se_upgrade_in_progress") << "1";
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_TRUE(Logged(log, "Upgrade in progress. Removing the following jobs"));
  EXPECT_TRUE(Logged(log, "Querying for all jobs except the following job types: [JOB_TYPE_APP_PERSISTENCE, "
                          "JOB_TYPE_GSLB_SERVICE, JOB_TYPE_VS_ROTATE_KEYS, JOB_TYPE_APP_PERSISTENCE]"));
  EXPECT_TRUE(ApiRequests().empty());
}

TEST_F(CycleTest, RowTextCannotChangeTheQuery) {
  SetProps({});
  SetLeader("cluster-here");
  // Not due, with text that would end the string and widen the condition
  // were it ever pasted into the SQL.
  JobEntry sly = Entry("job-sly", JOB_TYPE_SESSION, kStart + absl::Hours(1), "x' OR '1'='1");
  sly.set_name("%' OR expires_at > '0");
  sly.mutable_subjobs(0)->set_metadata("JOB_TYPE_CLUSTER%' OR 1=1 --");
  Store(sly);
  JobEntry due = Entry("job-quoted", JOB_TYPE_CLUSTER, kStart - absl::Minutes(1), "o'brien%_");
  Store(due);
  // Text reaches the selection as the JSON text that its terms match: due,
  // of a type that is left out (its period is 0), with another type's name
  // in its metadata.
  JobEntry named = Entry("job-named", JOB_TYPE_APP_PERSISTENCE, kStart - absl::Minutes(1));
  named.mutable_subjobs(0)->set_metadata("allow JOB_TYPE_CLUSTER peers");
  Store(named);
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.RunCycle();
  WaitIdle(jm, {"job-quoted"});
  EXPECT_TRUE(Logged(log, "Picked up 1 jobs to run"));
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "syntax error"));
  EXPECT_EQ(ExpiresAt("job-sly"), DateToStr(kStart + absl::Hours(1)));
  EXPECT_EQ(maintenance_->Runs().size(), 1u);
  EXPECT_FALSE(Logged(log, "[JobEntry: job-named]"));
}

TEST_F(CycleTest, TypeNamesInsideSubjobTextSelectNothing) {
  SetProps({});
  SetLeader("cluster-here");
  // Rule names as a policy's entries carry them in their metadata; none is
  // due, and none is of the session type.
  const std::vector<std::string> texts = {
      "allow JOB_TYPE_SESSION peers",
      "x\",\"type\":\"JOB_TYPE_SESSION",   // quotes of its own: escaped in the JSON text
      "\"type\":\"JOB_TYPE_SESSION\"",
      "JOB_TYPE_SESSION",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    JobEntry e = Entry("job-rule-" + std::to_string(i), JOB_TYPE_NSP_RULE, kStart + absl::Hours(1), "nsp-1");
    e.mutable_subjobs(0)->set_metadata(texts[i]);
    Store(e);
  }
  // Due, but its type is disabled: only its metadata names a running type.
  JobEntry off = Entry("job-off", JOB_TYPE_APP_PERSISTENCE, kStart - absl::Minutes(1));
  off.mutable_subjobs(0)->set_metadata("allow JOB_TYPE_SESSION peers");
  Store(off);
  Store(Entry("job-session", JOB_TYPE_SESSION, kStart + absl::Hours(1)));
  // The writer puts the type member without blanks.
  EXPECT_THAT(Scalar("SELECT \"json_data\"::text FROM \"api_jobentry\" WHERE \"uuid\" = 'job-session'"),
              HasSubstr("\"type\":\"JOB_TYPE_SESSION\""));

  testing::LogCapture log;
  JobManager& jm = Make();
  jm.RunCycle();
  EXPECT_TRUE(Logged(log, "Picked up 0 jobs to run"));

  // The session period changes: only the session entry is forced.
  ControllerProperties p;
  p.set_cleanup_sessions_timeout_period(30);
  SetProps(p);
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  WaitIdle(jm, {"job-session"});
  EXPECT_TRUE(Logged(log, "Picked up the following job types to force because ControllerProperties changed: "
                          "[job-session]"));
  EXPECT_TRUE(Logged(log, "Picked up 1 jobs to run"));
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ExpiresAt("job-rule-" + std::to_string(i)), DateToStr(kStart + absl::Hours(1))) << texts[i];
  }
  EXPECT_FALSE(Logged(log, "[JobEntry: job-off]"));
}

TEST_F(CycleTest, ARowWhoseMessageNamesAnotherEntryIsLeftAlone) {
  SetProps({});
  SetLeader("cluster-here");
  // A due session row whose message holds the victim's uuid.
  Store(Entry("tp-victim", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  Sql("UPDATE \"api_jobentry\" SET \"uuid\" = 'tp-mis' WHERE \"uuid\" = 'tp-victim'");
  Store(Entry("tp-victim", JOB_TYPE_CONSISTENCY_CHECK, kStart + absl::Hours(1), "obj-victim"));
  const auto json = [&](const std::string& uuid) {
    return Scalar("SELECT \"json_data\"::text FROM \"api_jobentry\" WHERE \"uuid\" = $1", {uuid});
  };
  const std::string victim = json("tp-victim");
  const std::string mis = json("tp-mis");
  ASSERT_THAT(victim, HasSubstr("JOB_TYPE_CONSISTENCY_CHECK"));

  testing::LogCapture log;
  JobManager& jm = Make();
  for (int i = 0; i < 2; ++i) {
    jm.RunCycle();
    WaitIdle(jm, {"tp-victim", "tp-mis"});
    clock_->Advance(absl::Seconds(15));
  }
  EXPECT_EQ(json("tp-victim"), victim);
  EXPECT_EQ(json("tp-mis"), mis);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: tp-mis] [Obj: obj-1]: the row's message names the "
                                               "entry tp-victim; the row is left alone"));
  EXPECT_TRUE(ApiRequests().empty());
}

TEST_F(CycleTest, IdentifiersOfRowsAreLoggedEscaped) {
  SetProps({});
  SetLeader("cluster-here");
  const std::vector<std::string> keys = {"obj\nE1231 00:00:00 forged line", std::string("obj\x01\x1b[2J", 8),
                                         "obj\r\"quoted\""};
  for (size_t i = 0; i < keys.size(); ++i) {
    Store(Entry("job-key-" + std::to_string(i), JOB_TYPE_NSP_RULE, kStart - absl::Minutes(1), keys[i]));
  }
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.RunCycle();
  for (size_t i = 0; i < keys.size(); ++i) WaitIdle(jm, {"job-key-" + std::to_string(i)});
  EXPECT_TRUE(Logged(log, "[Obj Uuid: obj\\nE1231 00:00:00 forged line]"));
  EXPECT_TRUE(Logged(log, "[Obj Uuid: obj\\x01\\x1b[2J]"));
  // Every line about these entries stays one line of printable text.
  for (const auto& l : log.Lines()) {
    if (l.text.find("job-key-") == std::string::npos) continue;
    EXPECT_EQ(l.text.find_first_of(std::string("\n\r\x01\x1b", 4)), std::string::npos) << l.text;
  }
}

TEST_F(CycleTest, TheLargestPeriodStaysInTheTimeForm) {
  ControllerProperties p;
  p.set_cleanup_sessions_timeout_period(4294967295u);
  SetProps(p);
  SetLeader("cluster-here");
  Store(Entry("job-session", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.RunCycle();
  WaitIdle(jm, {"job-session"});
  EXPECT_EQ(ExpiresAt("job-session"), "9999-12-31 23:59:59");
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_TRUE(Logged(log, "Picked up 0 jobs to run"));
  EXPECT_EQ(ApiRequests().size(), 1u);
}

TEST_F(CycleTest, RowsTheSelectionCannotReadDoNotStopTheOthers) {
  SetProps({});
  SetLeader("cluster-here");
  Store(Entry("job-before", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  // Written by another process: JSON views that PostgreSQL's operators
  // refuse (a NUL, a lone surrogate), though their messages decode.
  Store(Entry("job-nul", JOB_TYPE_AUTHTOKEN, kStart - absl::Minutes(1)));
  Sql("UPDATE \"api_jobentry\" SET \"json_data\" = '{\"subjobs\":[{\"metadata\":\"a\\u0000b\",\"type\":"
      "\"JOB_TYPE_AUTHTOKEN\"}]}' WHERE \"uuid\" = 'job-nul'");
  Store(Entry("job-surrogate", JOB_TYPE_AUTHTOKEN, kStart - absl::Minutes(1)));
  Sql("UPDATE \"api_jobentry\" SET \"json_data\" = '{\"subjobs\":[{\"type\":\"JOB_TYPE_AUTHTOKEN\"}],"
      "\"name\":\"\\ud800\"}' WHERE \"uuid\" = 'job-surrogate'");
  Store(Entry("job-after", JOB_TYPE_CLUSTER, kStart - absl::Minutes(1)));

  testing::LogCapture log;
  JobManager& jm = Make();
  jm.RunCycle();
  WaitIdle(jm, {"job-before", "job-after"});
  EXPECT_TRUE(Logged(log, "Picked up 2 jobs to run"));
  EXPECT_EQ(ApiRequests().size(), 1u);  // the session job; no auth-token job
  EXPECT_EQ(maintenance_->Runs().size(), 1u);

  // A cycle that also forces a type: each unreadable row logged once, not
  // once a cycle or once a search.
  ControllerProperties p;
  p.set_cleanup_sessions_timeout_period(30);
  SetProps(p);
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  WaitIdle(jm, {"job-before"});
  EXPECT_TRUE(Logged(log, "Picked up the following job types to force because ControllerProperties changed: "
                          "[job-before]"));
  for (const std::string uuid : {"job-nul", "job-surrogate"}) {
    int lines = 0;
    for (const auto& l : log.Lines()) {
      lines += l.text.find("[ERROR] [JobEntry: " + uuid + "]: the selection cannot read the job row with id ") !=
               std::string::npos;
    }
    EXPECT_EQ(lines, 1) << uuid;
  }
}

// Ten thousand job rows, a hundred of them with JSON views the selection's
// operators refuse, half of those due, spread over the table: every good
// due entry runs within three cycles, each due bad row is logged once and
// the bad rows that are not due never meet the condition.
TEST_F(CycleTest, SpreadUnreadableRowsKeepNoGoodDueEntryFromRunning) {
  SetProps({});
  SetLeader("cluster-here");
  constexpr int kBlocks = 20, kBlock = 500;
  for (int b = 0; b < kBlocks; ++b) {
    const std::string good = "job-good-" + std::to_string(b);
    Store(Entry(good, JOB_TYPE_AUTHTOKEN, kStart - absl::Minutes(1)));
    // The block's other rows: copies of its entry under other uuids, not
    // due; every hundredth holds a NUL in its JSON view and is due in every
    // other block.
    Sql(absl::StrFormat(
        R"sql(INSERT INTO "api_jobentry" ("uuid", "pb_data", "json_data", "name", "obj_key", "expires_at", "tenant_ref_id")
SELECT 'job-fill-%d-' || g, "pb_data",
       CASE WHEN g %% 100 = 50 THEN '{"subjobs":[{"metadata":"a\u0000b","type":"JOB_TYPE_AUTHTOKEN"}]}'::json
            ELSE "json_data" END,
       "name", "obj_key",
       CASE WHEN g %% 100 = 50 AND %d %% 2 = 0 THEN '2000-01-01 00:00:00' ELSE '9999-12-31 23:59:59' END,
       "tenant_ref_id"
FROM "api_jobentry", generate_series(1, %d) AS g WHERE "uuid" = '%s')sql",
        b, b, kBlock - 1, good));
  }
  ASSERT_EQ(Scalar("SELECT count(*) FROM \"api_jobentry\""), std::to_string(kBlocks * kBlock));

  std::mutex mu;
  std::set<std::string> ran;
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.SetHandlerForTest(JOB_TYPE_AUTHTOKEN, [&](JobManager&, JobEntry& e) {
    std::lock_guard l(mu);
    ran.insert(e.uuid());
    return absl::OkStatus();
  });
  std::vector<std::string> goods;
  for (int b = 0; b < kBlocks; ++b) goods.push_back("job-good-" + std::to_string(b));
  for (int cycle = 0; cycle < 3; ++cycle) {
    jm.RunCycle();
    WaitIdle(jm, goods);
    clock_->Advance(absl::Seconds(15));
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ran, std::set<std::string>(goods.begin(), goods.end()));
  }
  // Settled: a further cycle logs no row again.
  jm.RunCycle();
  WaitIdle(jm, goods);
  std::map<std::string, int> logged;
  const std::string marker = "[ERROR] [JobEntry: ";
  for (const auto& l : log.Lines()) {
    const size_t at = l.text.find(marker);
    if (at == std::string::npos || l.text.find("the selection cannot read the job row") == std::string::npos) continue;
    const size_t from = at + marker.size();
    ++logged[l.text.substr(from, l.text.find(']', from) - from)];
  }
  EXPECT_EQ(logged.size(), static_cast<size_t>(kBlocks / 2 * (kBlock / 100)));
  for (const auto& [uuid, lines] : logged) {
    EXPECT_EQ(lines, 1) << uuid;
    // Only due ones: blocks with an even number.
    const int block = std::stoi(uuid.substr(std::string("job-fill-").size()));
    EXPECT_EQ(block % 2, 0) << uuid;
  }
}

// Fifteen thousand job rows, a third of them due with JSON views the
// selection's operators refuse, more than a short memory of them would
// hold: every good due entry runs from the first cycle on; the bad rows are
// found in a few cycles, one query each; from then on a cycle spends no
// query on them (no search by id ranges). Rows that are gone or rewritten
// when the known ones are read again an hour later are forgotten.
TEST_F(CycleTest, UnreadableRowsOnceFoundCostLaterCyclesNoQuery) {
  SetProps({});
  SetLeader("cluster-here");
  constexpr int kBlocks = 30, kBlock = 500;
  std::vector<std::string> goods;
  for (int b = 0; b < kBlocks; ++b) {
    const std::string good = "job-good-" + std::to_string(b);
    goods.push_back(good);
    Store(Entry(good, JOB_TYPE_AUTHTOKEN, kStart - absl::Minutes(1)));
    Sql(absl::StrFormat(
        R"sql(INSERT INTO "api_jobentry" ("uuid", "pb_data", "json_data", "name", "obj_key", "expires_at", "tenant_ref_id")
SELECT 'job-fill-%d-' || g, "pb_data",
       CASE WHEN g %% 3 = 0 THEN '{"subjobs":[{"metadata":"a\u0000b","type":"JOB_TYPE_AUTHTOKEN"}]}'::json
            ELSE "json_data" END,
       "name", "obj_key",
       CASE WHEN g %% 3 = 0 THEN '2000-01-01 00:00:00' ELSE '9999-12-31 23:59:59' END,
       "tenant_ref_id"
FROM "api_jobentry", generate_series(1, %d) AS g WHERE "uuid" = '%s')sql",
        b, kBlock - 1, good));
  }
  const int bad = std::stoi(Scalar("SELECT count(*) FROM \"api_jobentry\" WHERE \"expires_at\" = '2000-01-01 00:00:00'"));
  ASSERT_GT(bad, 4096);

  std::mutex mu;
  std::set<std::string> ran;
  std::atomic<int> range_queries{0};
  db().SetStatementObserverForTest([&](const std::string& sql) {
    if (sql.find("FROM \"api_jobentry\"") != std::string::npos && sql.find("\"id\" >= $") != std::string::npos) {
      ++range_queries;
    }
  });
  absl::Cleanup no_observer = [this] { db().SetStatementObserverForTest(nullptr); };
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.SetHandlerForTest(JOB_TYPE_AUTHTOKEN, [&](JobManager&, JobEntry& e) {
    std::lock_guard l(mu);
    ran.insert(e.uuid());
    return absl::OkStatus();
  });
  auto cycle = [&] {
    {
      std::lock_guard l(mu);
      ran.clear();
    }
    range_queries = 0;
    jm.RunCycle();
    WaitIdle(jm, goods);
    clock_->Advance(absl::Seconds(15));
  };
  // The first pass finds them, a budget of queries a cycle, one query
  // each; the other rows are read from the first cycle on.
  bool settled = false;
  int cycles = 0;
  while (cycles < 40 && !settled) {
    const size_t before = log.Lines().size();
    cycle();
    ++cycles;
    if (cycles == 1) {
      std::lock_guard l(mu);
      EXPECT_EQ(ran, std::set<std::string>(goods.begin(), goods.end())) << "the first cycle";
    }
    settled = true;
    const auto lines = log.Lines();
    for (size_t l = before; l < lines.size(); ++l) {
      if (lines[l].text.find("are passed over in this cycle") != std::string::npos) settled = false;
    }
  }
  ASSERT_TRUE(settled) << "no cycle searched every row";
  EXPECT_LE(cycles, bad / 1000 + 2);
  EXPECT_EQ(jm.KnownUnreadableForTest(), static_cast<size_t>(bad));
  for (int i = 0; i < 2; ++i) {
    const size_t before = log.Lines().size();
    cycle();
    EXPECT_EQ(range_queries.load(), 0);
    {
      std::lock_guard l(mu);
      EXPECT_EQ(ran, std::set<std::string>(goods.begin(), goods.end()));
    }
    const auto lines = log.Lines();
    for (size_t l = before; l < lines.size(); ++l) {
      EXPECT_EQ(lines[l].text.find("the selection cannot read the job row"), std::string::npos) << lines[l].text;
    }
  }

  // A hundred of them deleted and a hundred rewritten readable: read again
  // after the hour, those are forgotten.
  Sql("DELETE FROM \"api_jobentry\" WHERE \"id\" IN (SELECT \"id\" FROM \"api_jobentry\" WHERE \"expires_at\" = "
      "'2000-01-01 00:00:00' ORDER BY \"id\" LIMIT 100)");
  Sql("UPDATE \"api_jobentry\" SET \"json_data\" = '{\"subjobs\":[{\"type\":\"JOB_TYPE_AUTHTOKEN\"}]}' WHERE \"id\" IN "
      "(SELECT \"id\" FROM \"api_jobentry\" WHERE \"expires_at\" = '2000-01-01 00:00:00' ORDER BY \"id\" DESC LIMIT 100)");
  cycle();
  EXPECT_EQ(jm.KnownUnreadableForTest(), static_cast<size_t>(bad));  // not read again yet
  clock_->Advance(absl::Hours(1));
  cycle();
  EXPECT_EQ(jm.KnownUnreadableForTest(), static_cast<size_t>(bad - 200));
  EXPECT_EQ(range_queries.load(), 0);
  std::lock_guard l(mu);
  EXPECT_EQ(ran, std::set<std::string>(goods.begin(), goods.end()));
}

TEST_F(CycleTest, ChangedPeriodForcesOneRun) {
  SetProps({});
  SetLeader("cluster-here");
  Store(Entry("job-session", JOB_TYPE_SESSION, kStart + absl::Hours(1)));
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.RunCycle();
  EXPECT_FALSE(Logged(log, "Detected ControllerProperties change"));

  ControllerProperties p;
  p.set_cleanup_sessions_timeout_period(30);
  SetProps(p);
  clock_->Advance(absl::Seconds(15));
  const absl::Time second = clock_->Now();
  random_ = std::nextafter(1.0, 0.0);
  jm.RunCycle();
  WaitIdle(jm, {"job-session"});
  EXPECT_TRUE(Logged(log, "Detected ControllerProperties change for job: JOB_TYPE_SESSION"));
  EXPECT_TRUE(Logged(log, "Forcing the following job types because ControllerProperties changed: [JOB_TYPE_SESSION]"));
  EXPECT_TRUE(Logged(log, "Picked up the following job types to force because ControllerProperties changed: "
                          "[job-session]"));
  EXPECT_TRUE(Logged(log, "Querying for all jobs except the following job types: [JOB_TYPE_APP_PERSISTENCE, "
                          "JOB_TYPE_SESSION]"));
  EXPECT_EQ(SecondsAfter("job-session", second), 2159);  // 30 minutes, the largest jitter
  EXPECT_EQ(ApiRequests().size(), 1u);

  // The next cycle compares the new value with itself.
  testing::LogCapture later;
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_FALSE(Logged(later, "Detected ControllerProperties change"));
  EXPECT_TRUE(Logged(later, "Picked up 0 jobs to run"));
}

TEST_F(CycleTest, PeriodZeroExcludesItsTypeAndForcesNothing) {
  SetProps({});
  SetLeader("cluster-here");
  Store(Entry("job-session", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  JobManager& jm = Make();
  jm.RunCycle();
  WaitIdle(jm, {"job-session"});
  ASSERT_EQ(ApiRequests().size(), 1u);

  ControllerProperties p;
  p.set_cleanup_sessions_timeout_period(0);
  SetProps(p);
  Sql("UPDATE \"api_jobentry\" SET \"expires_at\" = '2000-01-01 00:00:00'");
  testing::LogCapture log;
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_TRUE(Logged(log, "ControllerProperties field disabled, so not running job: JOB_TYPE_SESSION"));
  EXPECT_FALSE(Logged(log, "Detected ControllerProperties change"));
  EXPECT_TRUE(Logged(log, "Picked up 0 jobs to run"));
  EXPECT_EQ(ApiRequests().size(), 1u);
}

TEST_F(CycleTest, EarliestSubjobExpiryBecomesTheEntrys) {
  JobEntry e = Entry("job-two", JOB_TYPE_NSP_RULE, kStart + absl::Hours(3));
  SubJob* s = e.add_subjobs();
  s->set_type(JOB_TYPE_NSP_RULE);
  s->set_expires_at(DateToStr(kStart + absl::Hours(1)));
  Store(e);
  JobManager& jm = Make();
  ASSERT_TRUE(jm.CommitJobEntry(e).ok());
  EXPECT_EQ(ExpiresAt("job-two"), DateToStr(kStart + absl::Hours(1)));
  // A subjob expiry that does not parse counts as the earliest time.
  e.mutable_subjobs(1)->set_expires_at("soon");
  ASSERT_TRUE(jm.CommitJobEntry(e).ok());
  EXPECT_EQ(ExpiresAt("job-two"), "0001-01-01 00:00:00");
  // No subjob left: the row goes.
  e.clear_subjobs();
  ASSERT_TRUE(jm.CommitJobEntry(e).ok());
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"api_jobentry\""), "0");
}

TEST_F(CycleTest, UndecodableRowIsReportedEveryCycleAndKept) {
  SetProps({});
  Store(Entry("job-bad", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  Sql("UPDATE \"api_jobentry\" SET \"pb_data\" = '\\xffff' WHERE \"uuid\" = 'job-bad'");
  testing::LogCapture log;
  JobManager& jm = Make();
  for (int i = 0; i < 2; ++i) {
    jm.RunCycle();
    clock_->Advance(absl::Seconds(15));
  }
  int lines = 0;
  for (const auto& l : log.Lines()) lines += l.text.find("ERROR: Job did not have any subjobs") != std::string::npos;
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"api_jobentry\""), "1");
  EXPECT_TRUE(ApiRequests().empty());
}

TEST_F(CycleTest, MaintenanceRunThatOutlivesACycle) {
  SetProps({});
  Store(Entry("job-cluster", JOB_TYPE_CLUSTER, kStart - absl::Minutes(1)));
  testing::LogCapture log;
  maintenance_->Hold();
  maintenance_->SetExitStatus(1);
  JobManager& jm = Make();
  jm.RunCycle();
  ASSERT_TRUE(testing::WaitFor([&] { return maintenance_->Runs().size() == 1; }));
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_TRUE(Logged(log, "Not executing Job because it is currently running: [JobType: JOB_TYPE_CLUSTER] "
                          "[JobEntry: job-cluster] [Obj Uuid: obj-1]"));
  maintenance_->Release();
  WaitIdle(jm, {"job-cluster"});
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "--vip --configure]. Error message: exit status 1"));
  EXPECT_GE(SecondsAfter("job-cluster", kStart), 2880);
}

// The jobs of one type that wait on a slow peer fill their pool: the cycle
// does not wait for them, so the due entries of the other types behind them
// still run, and the entries left over run in a later cycle.
TEST_F(CycleTest, AFullPoolHoldsBackNoOtherType) {
  SetProps({});
  constexpr int kSessions = 6;  // one worker and a queue of two take three
  for (int i = 0; i < kSessions; ++i) {
    Store(Entry("job-session-" + std::to_string(i), JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  }
  Store(Entry("job-nsp", JOB_TYPE_NSP_RULE, kStart - absl::Minutes(1)));
  testing::LogCapture log;
  JobManager& jm = Make();
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto sessions = std::make_shared<std::atomic<int>>(0);
  auto nsp = std::make_shared<std::atomic<int>>(0);
  jm.SetHandlerForTest(JOB_TYPE_SESSION, [gate, sessions](JobManager&, JobEntry&) {
    while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++*sessions;
    return absl::OkStatus();
  });
  jm.SetHandlerForTest(JOB_TYPE_NSP_RULE, [nsp](JobManager&, JobEntry&) {
    ++*nsp;
    return absl::OkStatus();
  });
  std::atomic<bool> cycled{false};
  std::jthread cycle([&] {
    jm.RunCycle();
    cycled = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return *nsp == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(testing::WaitFor([&] { return cycled.load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(Logged(log, "The worker pool of [JOB_TYPE_SESSION] is full: 3 jobs left for the next cycle"));
  *gate = true;
  cycle.join();
  for (int i = 0; i < kSessions; ++i) WaitIdle(jm, {"job-session-" + std::to_string(i)});
  EXPECT_EQ(*sessions, 3);
  // The handler re-arms nothing here: every session entry is still due.
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_TRUE(testing::WaitFor([&] { return *sessions == 3 + kSessions; }, std::chrono::seconds(30))) << *sessions;
}

// A re-arm kept while its row is held gets its own turn: once the row is
// let go, the next cycle stores it though the one-worker pool of its type
// stays full of jobs that wait on a slow peer.
TEST_F(CycleTest, AKeptReArmIsStoredWhileThePoolOfItsTypeStaysFull) {
  SetProps({});
  Store(Entry("job-kept", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  infra::DbTransaction hold = HoldRow("JobEntry", "job-kept");
  absl::Cleanup let_go = [&] { hold.Rollback(); };
  JobManager& jm = Make(PatientSaves());
  auto gate = std::make_shared<std::atomic<bool>>(false);
  jm.SetHandlerForTest(JOB_TYPE_SESSION, [gate](JobManager& m, JobEntry& e) {
    if (e.uuid() == "job-kept") {
      JobManager::UpdateJobExpiry(e, kStart + absl::Hours(1));
      (void)m.CommitJobEntry(e);
      return absl::OkStatus();
    }
    while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return absl::OkStatus();
  });
  absl::Cleanup open_gate = [gate] { *gate = true; };
  jm.RunCycle();
  ASSERT_TRUE(testing::WaitFor([&] { return jm.WriteKeptForTest("job-kept") && !jm.IsBeingProcessed("job-kept"); },
                               std::chrono::seconds(60)));
  // Three jobs that wait fill the pool: its worker and its queue of two.
  for (int i = 0; i < 3; ++i) Store(Entry("job-slow-" + std::to_string(i), JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("job-kept"); }, std::chrono::seconds(60)));
  std::move(let_go).Invoke();
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  EXPECT_TRUE(testing::WaitFor([&] { return !jm.WriteKeptForTest("job-kept"); }, std::chrono::seconds(60)));
  EXPECT_EQ(ExpiresAt("job-kept"), DateToStr(kStart + absl::Hours(1)));
  // The slow jobs still wait: the kept re-arm did not wait for their pool.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(jm.IsBeingProcessed("job-slow-" + std::to_string(i))) << i;
}

TEST_F(CycleTest, MissingDatabaseIsRetriedEachCycle) {
  auto up = std::make_shared<std::atomic<bool>>(false);
  JobManager::Options o = TestOptions();
  o.db = [env = env_, up]() -> std::shared_ptr<infra::Db> { return *up ? env->db() : nullptr; };
  SetProps({});
  Store(Entry("job-session", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  testing::LogCapture log;
  JobManager& jm = Make(std::move(o));
  jm.RunCycle();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "database handle not available"));
  EXPECT_TRUE(Logged(log, "Picked up 0 jobs to run"));
  *up = true;
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  WaitIdle(jm, {"job-session"});
  EXPECT_TRUE(Logged(log, "Picked up 1 jobs to run"));
  EXPECT_EQ(ApiRequests().size(), 1u);
}

}  // namespace
}  // namespace kuv::controller::jobmanager

namespace kuv::controller::jobmanager {
namespace {

TEST_F(CycleTest, DatabaseRestartBetweenCycles) {
  SetProps({});
  SetLeader("cluster-here");
  Store(Entry("job-session", JOB_TYPE_SESSION, kStart - absl::Minutes(1)));
  testing::LogCapture log;
  JobManager& jm = Make();
  env_->pg()->Stop();
  jm.RunCycle();
  // Told once in the cycle.
  int told = 0;
  for (const auto& l : log.Lines()) told += l.text.find("[ERROR] Could not get ControllerProperties: ") != std::string::npos;
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(Logged(log, "Picked up 0 jobs to run"));

  std::string error;
  ASSERT_TRUE(env_->pg()->Restart(&error)) << error;
  clock_->Advance(absl::Seconds(15));
  jm.RunCycle();
  WaitIdle(jm, {"job-session"});
  EXPECT_TRUE(Logged(log, "Current time: [2026-06-01 12:00:15]. Picked up 1 jobs to run"));
  EXPECT_GE(SecondsAfter("job-session", kStart + absl::Seconds(15)), 48 * 60);
  EXPECT_EQ(ApiRequests().size(), 1u);
}

}  // namespace
}  // namespace kuv::controller::jobmanager
