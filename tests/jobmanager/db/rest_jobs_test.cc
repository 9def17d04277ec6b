// The housekeeping jobs against the REST API stand-in, its token server and
// the stand-in maintenance program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "controller/jobmanager/handlers.h"
#include "tests/jobmanager/db/fixture.h"

namespace kuv::controller::jobmanager {
namespace {

using ::testing::HasSubstr;

// The entry's next run, as seconds after the cycle time.
int64_t SecondsAfter(const JobEntry& e, absl::Time now) {
  auto [t, err] = DateFromStr(e.expires_at());
  EXPECT_TRUE(err.ok()) << e.expires_at();
  EXPECT_EQ(e.subjobs(0).expires_at(), e.expires_at());
  return absl::ToInt64Seconds(t - now);
}

TEST_F(JobManagerTest, RestJobsLogInAsSystemUserAndPostWithEveryTenant) {
  testing::LogCapture log;
  JobManager& jm = Make();
  jm.InstantiateKuvClient();
  ASSERT_NE(jm.RestClient(), nullptr);

  struct Row {
    JobType type;
    Handler handler;
    std::string path;
  };
  const std::vector<Row> rows = {
      {JOB_TYPE_SESSION, ProcessSessionsJob, "api/jobmanager/session-job/"},
      {JOB_TYPE_AUTHTOKEN, ProcessAuthTokenJob, "api/jobmanager/auth-token-job/"},
      {JOB_TYPE_CONSISTENCY_CHECK, ProcessConsistencyCheckJob, "api/jobmanager/consistency-check-job/"},
      {JOB_TYPE_SE_SECURE_CHANNEL_CLEANUP, ProcessSeSecureChannelCleanupJob,
       "api/jobmanager/secure-channel-cleanup-job/"},
  };
  const std::vector<testing::RestStandin::Request> logins = rest_->Requests();
  random_ = 0.0;  // the shortest jitter: 48 minutes for a 60-minute period
  for (const Row& r : rows) {
    rest_->ClearRequests();
    JobEntry e = Entry("job-" + r.path.substr(15), r.type, kStart - absl::Minutes(1));
    ASSERT_TRUE(r.handler(jm, e).ok());
    auto reqs = ApiRequests();
    ASSERT_EQ(reqs.size(), 1u) << r.path;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].Path(), r.path);
    EXPECT_EQ(reqs[0].Header("x-kuv-tenant"), "*");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(SecondsAfter(e, kStart), 48 * 60) << r.path;
  }
  EXPECT_TRUE(Logged(log, "response: {\"job\":\"session-job\",\"status\":\"done\"}"));

  // The login: the system user with the token of the token server.
  bool login_seen = false;
  for (const auto& r : logins) {
    if (r.Path() != "login") continue;
    login_seen = true;
    const nlohmann::json body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.value("username", ""), "kuvsystemuser");
    EXPECT_EQ(body.value("token", ""), kSystemToken);
    EXPECT_FALSE(body.contains("password"));
  }
  EXPECT_TRUE(login_seen);
  ASSERT_FALSE(token_->Requests().empty());
  EXPECT_EQ(token_->Requests()[0].target, "/api/system-user-token");
  ExpectNoSecretLogged(log);
}

TEST_F(JobManagerTest, RestJobAnswersWithoutBody) {
  JobManager& jm = Make();
  jm.InstantiateKuvClient();
  ASSERT_NE(jm.RestClient(), nullptr);
  {
    testing::LogCapture log;
    rest_->Script({.path = "api/jobmanager/session-job/", .status = 204});
    JobEntry e = Entry("job-session", JOB_TYPE_SESSION, kStart);
    ASSERT_TRUE(ProcessSessionsJob(jm, e).ok());
    EXPECT_FALSE(Logged(log, "response: "));
  }
  {
    testing::LogCapture log;
    rest_->Script({.path = "api/jobmanager/session-job/", .status = 200, .body = ""});
    JobEntry e = Entry("job-session", JOB_TYPE_SESSION, kStart);
    ASSERT_TRUE(ProcessSessionsJob(jm, e).ok());
    bool empty_response = false;
    for (const auto& l : log.Lines()) empty_response |= l.text.ends_with("response: ");
    EXPECT_TRUE(empty_response);
  }
  {
    testing::LogCapture log;
    rest_->Script({.path = "api/jobmanager/auth-token-job/", .status = 500, .body = R"({"error":"db gone"})"});
    JobEntry e = Entry("job-auth", JOB_TYPE_AUTHTOKEN, kStart);
    ASSERT_TRUE(ProcessAuthTokenJob(jm, e).ok());
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-auth] [Obj: obj-1]: "));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "500"));
    EXPECT_GT(SecondsAfter(e, kStart), 0);  // re-armed all the same
  }
}

TEST_F(JobManagerTest, TokenServerDownLeavesNoClientAndRearms) {
  testing::LogCapture log;
  token_.reset();  // nothing answers on the token port any more
  JobManager& jm = Make();
  jm.InstantiateKuvClient();
  EXPECT_EQ(jm.RestClient(), nullptr);
  EXPECT_TRUE(Logged(log, "Error creating KuvClient: "));
  EXPECT_TRUE(Logged(log, "ERROR: Failed to get token: "));

  random_ = std::nextafter(1.0, 0.0);  // the longest jitter
  JobEntry e = Entry("job-session", JOB_TYPE_SESSION, kStart);
  ASSERT_TRUE(ProcessSessionsJob(jm, e).ok());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "[ERROR] [JobEntry: job-session] [Obj: obj-1]: Kuv SDK client nil. Exiting job"));
  EXPECT_EQ(SecondsAfter(e, kStart), 4319);
  EXPECT_TRUE(ApiRequests().empty());
  ExpectNoSecretLogged(log);
}

// Each cycle without a REST client tries again; an idle job manager whose
// token server stays away tells that once, not every cycle. Another failure
// is told at once.
TEST_F(JobManagerTest, CyclesWithoutAClientTellTheSameTokenFailureOnce) {
  testing::LogCapture log;
  token_.reset();
  JobManager& jm = Make();
  auto told = [&](const std::string& text, google::LogSeverity severity) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.severity >= severity && l.text.find(text) != std::string::npos;
    return n;
  };
  for (int cycle = 0; cycle < 4; ++cycle) jm.InstantiateKuvClient();
  EXPECT_EQ(jm.RestClient(), nullptr);
  EXPECT_EQ(told("ERROR: Failed to get token: ", google::GLOG_WARNING), 1);
  EXPECT_EQ(told("Error creating KuvClient: ", google::GLOG_WARNING), 1);

  std::string error;
  token_ = testing::HttpsStub::Start({404, "not here"}, &error, std::chrono::seconds(300));
  ASSERT_NE(token_, nullptr) << error;
  {
    std::ofstream bundle(root_ / "etc/ssl/certs/ca-certificates.crt", std::ios::trunc);
    bundle << ReadAll(rest_->ca_file()) << ReadAll(token_->ca_file());
  }
  setenv("KUV_PORT_SYSTEM_USER_TOKEN", std::to_string(token_->port()).c_str(), 1);
  for (int cycle = 0; cycle < 3; ++cycle) jm.InstantiateKuvClient();
  EXPECT_EQ(told("ERROR: Failed to get token: received non-200 response code: 404", google::GLOG_INFO), 1);
  ExpectNoSecretLogged(log);
}

TEST_F(JobManagerTest, ClusterJobRunsTheMaintenanceProgram) {
  JobManager& jm = Make();
  {
    testing::LogCapture log;
    JobEntry e = Entry("job-cluster", JOB_TYPE_CLUSTER, kStart);
    ASSERT_TRUE(ProcessClusterJob(jm, e).ok());
    EXPECT_THAT(maintenance_->Runs(), ::testing::ElementsAre("2 --vip --configure"));
    EXPECT_TRUE(Logged(log, "Successfuly ran command [" + maintenance_->path().string() + " --vip --configure]"));
    EXPECT_GE(SecondsAfter(e, kStart), 2880);
  }
  {
    testing::LogCapture log;
    maintenance_->SetExitStatus(1);
    JobEntry e = Entry("job-cluster", JOB_TYPE_CLUSTER, kStart);
    ASSERT_TRUE(ProcessClusterJob(jm, e).ok());
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-cluster] [Obj: obj-1]: ERROR running command [" +
                                                     maintenance_->path().string() +
                                                     " --vip --configure]. Error message: exit status 1"));
    EXPECT_GE(SecondsAfter(e, kStart), 2880);  // re-armed after the failure
  }
}

TEST_F(JobManagerTest, MaintenanceProgramThatOutlivesItsTimeLimitIsEnded) {
  JobManager::Options o = TestOptions();
  o.maintenance_limit = absl::Milliseconds(300);
  JobManager& jm = Make(std::move(o));
  testing::LogCapture log;
  maintenance_->Hold();
  JobEntry e = Entry("job-cluster", JOB_TYPE_CLUSTER, kStart);
  ASSERT_TRUE(ProcessClusterJob(jm, e).ok());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR running command ["));
  EXPECT_GE(SecondsAfter(e, kStart), 2880);
}

TEST_F(JobManagerTest, RunningEntryIsNotQueuedAgainAndFailuresReleaseIt) {
  ClearJobs();
  JobManager& jm = Make();
  testing::LogCapture log;
  maintenance_->Hold();
  // Stored, as a cycle finds them: a job runs only on its entry as stored.
  JobEntry e = Entry("job-cluster", JOB_TYPE_CLUSTER, kStart);
  SaveRow("JobEntry", &e);
  jm.ExecuteJob(e, ProcessClusterJob);
  ASSERT_TRUE(testing::WaitFor([&] { return maintenance_->Runs().size() == 1; }));
  EXPECT_TRUE(jm.IsBeingProcessed("job-cluster"));
  jm.ExecuteJob(e, ProcessClusterJob);
  EXPECT_TRUE(Logged(log, "Not executing Job because it is currently running: [JobType: JOB_TYPE_CLUSTER] "
                          "[JobEntry: job-cluster] [Obj Uuid: obj-1]"));
  maintenance_->Release();
  ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("job-cluster"); }));
  EXPECT_EQ(maintenance_->Runs().size(), 1u);

  // A failure that escapes a handler: caught, logged, the mark released,
  // the pool's worker still there for the next entry.
  int calls = 0;
  auto failing = [&](JobManager&, JobEntry&) -> absl::Status {
    ++calls;
    throw std::runtime_error("handler blew up");
  };
  JobEntry two = Entry("job-two", JOB_TYPE_SESSION, kStart);
  two.add_subjobs()->set_type(JOB_TYPE_AUTHTOKEN);
  two.mutable_subjobs(1)->set_expires_at(DateToStr(kStart));
  SaveRow("JobEntry", &two);
  jm.ExecuteJob(two, failing);
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "handler blew up"); }));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "[ERROR] Panic received while executing Job: [JobEntry: job-two] [Obj Uuid: obj-1]: "
                           "handler blew up"));
  EXPECT_TRUE(Logged(log, "Executing Job: [JobType: multiple subjobs] [JobEntry: job-two]"));
  ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("job-two"); }));
  jm.ExecuteJob(two, [&](JobManager&, JobEntry&) { return absl::InternalError("second failure"); });
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "second failure"); }));
  EXPECT_EQ(calls, 1);
}

// Six due session entries whose rows another transaction holds, beside
// two whose rows are free, through the job manager's cycles: each job runs
// once, and its re-arm, which the held row keeps from being stored, is kept
// without the pool's one worker waiting for it, so the free entries run
// meanwhile and no held entry's job runs again; once the rows are free the
// kept re-arms are stored. One held entry that its holder rewrote meanwhile
// keeps the holder's content.
TEST_F(JobManagerTest, AReArmOnAHeldRowIsKeptAndItsJobDoesNotRunAgain) {
  EmptyCycleTables();
  constexpr int kHeld = 6;
  constexpr int kFree = 2;
  auto held = [](int i) { return "job-session-held-" + std::to_string(i); };
  auto free_entry = [](int i) { return "job-session-free-" + std::to_string(i); };
  for (int i = 0; i < kHeld; ++i) {
    JobEntry e = Entry(held(i), JOB_TYPE_SESSION, kStart - absl::Minutes(1));
    SaveRow("JobEntry", &e);
  }
  for (int i = 0; i < kFree; ++i) {
    JobEntry e = Entry(free_entry(i), JOB_TYPE_SESSION, kStart - absl::Minutes(1));
    SaveRow("JobEntry", &e);
  }
  auto hold = db().Begin();
  ASSERT_TRUE(hold.ok()) << hold.status();
  auto locked = hold->Query("SELECT \"id\" FROM \"api_jobentry\" WHERE \"uuid\" LIKE 'job-session-held-%' FOR UPDATE");
  ASSERT_TRUE(locked.ok() && locked->size() == kHeld);
  absl::Cleanup let_go = [&] { hold->Rollback(); };

  testing::LogCapture log;
  // Its saves would wait ten minutes for a held row.
  JobManager& jm = Make(PatientSaves());
  auto posts = [&] {
    int n = 0;
    for (const auto& r : ApiRequests()) n += r.method == "POST" && r.Path() == "api/jobmanager/session-job/";
    return n;
  };
  auto expires = [&](const std::string& uuid) {
    return Scalar("SELECT \"expires_at\" FROM \"api_jobentry\" WHERE \"uuid\" = $1", {uuid});
  };
  auto idle = [&] {
    for (int i = 0; i < kHeld; ++i) {
      if (jm.IsBeingProcessed(held(i))) return false;
    }
    for (int i = 0; i < kFree; ++i) {
      if (jm.IsBeingProcessed(free_entry(i))) return false;
    }
    return true;
  };
  const std::string due = DateToStr(kStart - absl::Minutes(1));
  // Cycles until every entry ran (the pool's short queue leaves some for
  // the next cycle); the free ones are re-armed while the others are held.
  EXPECT_TRUE(testing::WaitFor([&] {
    jm.RunCycle();
    testing::WaitFor(idle, std::chrono::seconds(60));
    return posts() >= kHeld + kFree;
  }, std::chrono::seconds(60))) << posts() << " jobs ran: the held rows' re-arms hold the pool's worker";
  for (int i = 0; i < kFree; ++i) EXPECT_GT(expires(free_entry(i)), due) << free_entry(i);
  for (int i = 0; i < kHeld; ++i) {
    EXPECT_EQ(expires(held(i)), due) << held(i);
    EXPECT_TRUE(jm.WriteKeptForTest(held(i))) << held(i);
  }
  // Due as ever in their rows, but their jobs ran: later cycles during the
  // hold run none again.
  for (int cycle = 0; cycle < 2; ++cycle) {
    jm.RunCycle();
    EXPECT_TRUE(testing::WaitFor(idle, std::chrono::seconds(60)));
  }
  EXPECT_EQ(posts(), kHeld + kFree);
  int kept_lines = 0;
  for (const auto& l : log.Lines()) {
    kept_lines += l.severity == google::WARNING && absl::StrContains(l.text, "its re-arm was not stored (rows it needs "
                                                                             "stayed locked by another transaction");
  }
  EXPECT_EQ(kept_lines, kHeld);  // once each

  // The holder rewrites one of them (not due until later) and lets go.
  JobEntry rewritten = Entry(held(0), JOB_TYPE_SESSION, kStart + absl::Hours(5));
  rewritten.set_name("rewritten by its holder");
  {
    models::Model m(*models::FindModelSpec("JobEntry"));
    infra::DbCache cache = Cache();
    auto saved = m.Save(*hold, cache, false, &rewritten, nullptr, false, true);
    ASSERT_TRUE(saved.ok()) << saved.status();
  }
  std::move(let_go).Cancel();
  ASSERT_TRUE(hold->Commit().ok());
  for (int cycle = 0; cycle < 2; ++cycle) {
    jm.RunCycle();
    EXPECT_TRUE(testing::WaitFor(idle, std::chrono::seconds(60)));
  }
  for (int i = 0; i < kHeld; ++i) EXPECT_FALSE(jm.WriteKeptForTest(held(i))) << held(i);
  for (int i = 1; i < kHeld; ++i) EXPECT_GT(expires(held(i)), due) << held(i);
  EXPECT_EQ(expires(held(0)), DateToStr(kStart + absl::Hours(5)));
  EXPECT_EQ(Scalar("SELECT \"name\" FROM \"api_jobentry\" WHERE \"uuid\" = $1", {held(0)}),
            "rewritten by its holder");
  EXPECT_TRUE(log.Contains(google::WARNING, "[JobEntry: job-session-held-0] [Obj: obj-1]: its kept re-arm is dropped"));
  EXPECT_TRUE(Logged(log, "[JobEntry: job-session-held-1] [Obj: obj-1]: its kept re-arm is stored"));
  EXPECT_EQ(posts(), kHeld + kFree);
}

}  // namespace
}  // namespace kuv::controller::jobmanager
