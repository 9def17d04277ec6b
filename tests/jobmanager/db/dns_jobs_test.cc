// The DNS refresh jobs against the REST API stand-in, PostgreSQL and the
// reference cache: what is read is put back byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/jobmanager/handlers.h"
#include "pool.pb.h"
#include "tests/jobmanager/db/fixture.h"
#include "vs.pb.h"
#include "vs_ravizevizo.pb.h"

namespace kuv::controller::jobmanager {
namespace {

// A body as a server might write it: its own spacing and member order, a
// member no schema knows, text that JSON may escape in several ways.
constexpr char kPoolBody[] =
    "{\"uuid\": \"pool-dns-1\",  \"name\": \"web\", \"servers\": [{\"hostname\": \"a.example\", "
    "\"ip\": {\"addr\": \"10.0.0.5\", \"type\": \"V4\"}}], \"x_member_no_schema_knows\": {\"z\": 1, \"a\": "
    "[true, null]}, \"note\": \"caf\\u00e9 \\/ <b>\"}";
constexpr char kSetBody[] = "{\"uuid\":\"vsdatascriptset-dns-1\",\"name\":\"set\",\"pool_uuids\":[\"pool-dns-1\"],"
                            "\"extra\":1.50}";

TEST_F(JobManagerTest, PoolJobPutsBackWhatItReadAndThenItsDataScriptSets) {
  // The cloud a pool gets by default; a new uuid per run, since the id
  // cache of the process outlives the rows.
  static int serial = 0;
  Sql("INSERT INTO \"api_cloud\" (\"uuid\", \"name\", \"tenant_ref_id\") SELECT 'cloud-jm-" +
      std::to_string(++serial) + "', 'Default-Cloud', \"id\" FROM \"api_tenant\" WHERE \"uuid\" = 'admin'");
  Pool pool;
  pool.set_uuid("pool-dns-1");
  pool.set_name("web");
  SaveRow("Pool", &pool);
  VSRaviZevizoSet set;
  set.set_uuid("vsdatascriptset-dns-1");
  set.set_name("set");
  set.set_tenant_uuid("admin");
  set.add_pool_uuids("pool-dns-1");
  infra::DbCache cache = Cache();
  ASSERT_TRUE(cache.Save(set.uuid(), &set, nullptr).ok());

  rest_->Script({.path = "api/pool/pool-dns-1", .status = 200, .body = kPoolBody});
  rest_->Script({.path = "api/vsdatascriptset/vsdatascriptset-dns-1", .status = 200, .body = kSetBody});
  // The write-backs go to the stand-in's store: it must know the objects.
  rest_->Script({.path = "api/pool/pool-dns-1", .status = 200, .body = "{}"});
  rest_->Script({.path = "api/vsdatascriptset/vsdatascriptset-dns-1", .status = 200, .body = "{}"});

  testing::LogCapture log;
  JobManager& jm = Make();
  jm.InstantiateKuvClient();
  random_ = 0.0;
  JobEntry e = Entry("job-pool", JOB_TYPE_POOL_DNS, kStart, "pool-dns-1");
  ASSERT_TRUE(ProcessPoolJob(jm, e).ok());

  auto reqs = ApiRequests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Path(), "api/pool/pool-dns-1");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].Path(), "api/pool/pool-dns-1");
  EXPECT_EQ(reqs[1].body, kPoolBody);
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].Path(), "api/vsdatascriptset/vsdatascriptset-dns-1");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].body, kSetBody);
  EXPECT_TRUE(Logged(log, "DBCache GetParents returned: [{vsdatascriptset vsdatascriptset-dns-1 config}]"));
  auto [next, err] = DateFromStr(e.expires_at());
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(next - kStart, absl::Seconds(2880));
}

TEST_F(JobManagerTest, PoolJobStopsAtTheFirstFailure) {
  JobManager& jm = Make();
  jm.InstantiateKuvClient();
  {
    testing::LogCapture log;
    JobEntry e = Entry("job-pool", JOB_TYPE_POOL_DNS, kStart, "pool-missing");
    ASSERT_TRUE(ProcessPoolJob(jm, e).ok());
    auto reqs = ApiRequests();
    ASSERT_EQ(reqs.size(), 1u);  // the GET; no PUT
    EXPECT_EQ(reqs[0].method, "GET");
    int error_lines = 0;
    for (const auto& l : log.Lines()) {
      error_lines += l.text.find("[ERROR] [JobEntry: job-pool] [Obj: pool-missing]: Encountered an error on GET") !=
                     std::string::npos;
    }
    EXPECT_EQ(error_lines, 1);
    EXPECT_NE(e.expires_at(), DateToStr(kStart));  // re-armed
  }
  {
    rest_->ClearRequests();
    testing::LogCapture log;
    rest_->Script({.path = "api/pool/pool-put-fails", .status = 200, .body = "{\"uuid\":\"pool-put-fails\"}"});
    rest_->Script({.path = "api/pool/pool-put-fails", .status = 500, .body = "{\"error\":\"put refused\"}"});
    JobEntry e = Entry("job-pool", JOB_TYPE_POOL_DNS, kStart, "pool-put-fails");
    ASSERT_TRUE(ProcessPoolJob(jm, e).ok());
    EXPECT_EQ(ApiRequests().size(), 2u);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "put refused"));
    EXPECT_FALSE(Logged(log, "DBCache GetParents returned"));
  }
  {
    // An object key that is no uuid never reaches a path.
    rest_->ClearRequests();
    testing::LogCapture log;
    JobEntry e = Entry("job-pool", JOB_TYPE_POOL_DNS, kStart, "../admin/x?y=1");
    ASSERT_TRUE(ProcessPoolJob(jm, e).ok());
    EXPECT_TRUE(ApiRequests().empty());
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "is not of the uuid form"));
  }
}

TEST_F(JobManagerTest, PoolJobsShareTheRestClientAtTheSameTime) {
  // Three due pool jobs whose reads the server answers after 2 s each.
  ClearJobs();
  constexpr int kJobs = 3;
  for (int i = 0; i < kJobs; ++i) {
    const std::string pool = "pool-par-" + std::to_string(i);
    rest_->Script({.path = "api/pool/" + pool, .body = "{\"uuid\":\"" + pool + "\"}",
                   .delay = std::chrono::milliseconds(2000)});
    rest_->Script({.path = "api/pool/" + pool, .body = "{}"});
    JobEntry e = Entry("job-" + pool, JOB_TYPE_POOL_DNS, kStart - absl::Minutes(1), pool);
    SaveRow("JobEntry", &e);
  }
  JobManager& jm = Make();
  jm.RunCycle();
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed("job-pool-par-" + std::to_string(i)); },
                                 std::chrono::seconds(30)));
  }
  // Every read was sent before the first write-back: none waited for
  // another job's answer.
  const auto reqs = ApiRequests();
  ASSERT_EQ(reqs.size(), 2u * kJobs);
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(reqs[i].method, "GET") << i;
  for (int i = kJobs; i < 2 * kJobs; ++i) EXPECT_EQ(reqs[i].method, "PUT") << i;
}

TEST_F(JobManagerTest, GslbServiceJobRunsOnlyOnTheLeader) {
  // No GSLB configuration: this cluster leads nothing, whatever ran before.
  Sql("TRUNCATE \"" + models::FindModelSpec("Gslb")->Table() + "\" RESTART IDENTITY");
  JobManager& jm = Make();
  jm.InstantiateKuvClient();
  testing::LogCapture log;
  JobEntry e = Entry("job-gslb", JOB_TYPE_GSLB_SERVICE, kStart, "gslbservice-1");
  ASSERT_TRUE(ProcessGslbServiceJob(jm, e).ok());
  EXPECT_TRUE(Logged(log, "GslbService Job not executed on follower"));
  EXPECT_TRUE(ApiRequests().empty());
  EXPECT_NE(e.expires_at(), DateToStr(kStart));
}

}  // namespace
}  // namespace kuv::controller::jobmanager
