// A job manager on a database without the table of its jobs' claims
// (kuv_job_claim; tables.sql not applied): no job can run, so it says so
// once, at error level, naming the step to take, is not "ready", and runs
// nothing; once the tables are applied, it is ready and its due job runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "tests/jobmanager/db/role_fixture.h"

namespace kuv::controller::jobmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;

constexpr char kStep[] =
    "apply platform/postgres/tables.sql to the database (as the role that owns the worker's tables, or as a "
    "superuser)";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ClaimsTable : public JobManagerRoleTest {};

TEST_F(ClaimsTable, MissingIsToldOnceAndNoJobRunsUntilItIsApplied) {
  ASSERT_NO_FATAL_FAILURE(StartStack("jm-claims-table"));
  rest_->Script({.path = "api/jobmanager/session-job/", .times = 1000, .body = R"({"status":"done"})"});
  StoreDue("job-claims-table", JOB_TYPE_SESSION);
  Sql("DROP TABLE \"kuv_job_claim\"");
  absl::Cleanup restore = [&] {
    std::string e;
    EXPECT_TRUE(env_->pg()->RunSql(testing::ProjectTablesSql(), &e)) << e;
  };
  const fs::path log = stack_->root() / "worker.log";
  // Each cycle tells its time at --v=1.
  std::vector<std::string> env = stack_->Env();
  env.push_back("GLOG_v=1");
  ASSERT_GT(StartJobManager("jm-claims-table", log, env), 0);
  ASSERT_TRUE(testing::WaitForText(log, kStep, 60s)) << ReadText(log);
  // Two cycles more: still told once.
  ASSERT_TRUE(testing::WaitFor([&] { return Count(ReadText(log), "Current time: [") >= 3; }, 60s)) << ReadText(log);
  std::string text = ReadText(log);
  EXPECT_EQ(Count(text, kStep), 1) << text;
  const size_t told = text.find(kStep);
  EXPECT_EQ(text.rfind('\n', told) == std::string::npos ? text[0] : text[text.rfind('\n', told) + 1], 'E') << text;
  EXPECT_FALSE(absl::StrContains(text, kReadyLine)) << text;
  EXPECT_FALSE(absl::StrContains(text, "its run could not be claimed")) << text;
  for (const auto& r : rest_->Requests()) EXPECT_FALSE(absl::StartsWith(r.Path(), "api/jobmanager/")) << r.Path();
  EXPECT_EQ(ExpiresAt("job-claims-table"), kLongAgo);

  std::move(restore).Invoke();
  ASSERT_TRUE(testing::WaitForText(log, kReadyLine, 60s)) << ReadText(log);
  ASSERT_TRUE(testing::WaitFor([&] { return ReArmed({"job-claims-table"}); }, 60s)) << ReadText(log);
  text = ReadText(log);
  EXPECT_EQ(Count(text, kStep), 1) << text;
  EXPECT_TRUE(absl::StrContains(text, "the table kuv_job_claim is there: its jobs run")) << text;
}

}  // namespace
}  // namespace kuv::controller::jobmanager
