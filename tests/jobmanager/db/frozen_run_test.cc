// A job manager frozen (SIGSTOP) inside one of its own transactions, as a
// paused VM or a stopped process is: the claim's take, holding the claim
// row it inserted, or the entry's write, holding the entry's row lock. A
// successor of the uuid started then takes the lease once the frozen run's
// lapses, and its job is claimed, run and re-armed within 10 s of its
// start: the server ended the frozen run's transaction, whose locks would
// otherwise stay held for as long as the run stays frozen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "tests/jobmanager/db/role_fixture.h"

namespace kuv::controller::jobmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;

struct FrozenCase {
  const char* name;
  const char* table;  // whose write the run is frozen in
  const char* event;  // the trigger's event
};

class FrozenRun : public JobManagerRoleTest, public ::testing::WithParamInterface<FrozenCase> {};

TEST_P(FrozenRun, ASuccessorMakesProgressWithin10Seconds) {
  const FrozenCase& c = GetParam();
  const std::string uuid = absl::StrFormat("jm-frozen-%s", c.name);
  ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
  rest_->Script({.path = "api/jobmanager/session-job/", .times = 1000, .body = R"({"status":"done"})"});
  const fs::path first_log = stack_->root() / "first.log", second_log = stack_->root() / "second.log";
  const pid_t first = StartJobManager(uuid, first_log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testing::WaitForText(first_log, kReadyLine, 60s)) << ReadText(first_log);

  // The first write of the table sleeps 2 s in its statement (a sequence
  // counts, outside every transaction), long enough to freeze its run
  // there; the statement then ends and the transaction waits for a process
  // that does not run.
  const std::string trigger = absl::StrFormat("kuv_test_frozen_%s", c.name);
  Sql(absl::StrFormat(
      "DROP SEQUENCE IF EXISTS %1$s_n; CREATE SEQUENCE %1$s_n; CREATE OR REPLACE FUNCTION %1$s() RETURNS trigger AS "
      "$$ BEGIN IF nextval('%1$s_n') = 1 THEN PERFORM pg_sleep(2); END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
      "CREATE TRIGGER %1$s BEFORE %2$s ON \"%3$s\" FOR EACH ROW EXECUTE FUNCTION %1$s()",
      trigger, c.event, c.table));
  // The frozen run goes first: its locks would hold the trigger's drop.
  absl::Cleanup drop = [&] {
    ::kuv::testing::Resume(first);
    testing::KillAndReap(first);
    std::erase(pids_, first);
    Sql(absl::StrFormat("DROP TRIGGER IF EXISTS %1$s ON \"%2$s\"; DROP FUNCTION IF EXISTS %1$s(); DROP SEQUENCE IF "
                        "EXISTS %1$s_n",
                        trigger, c.table));
  };
  StoreDue("job-frozen", JOB_TYPE_SESSION);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE $1",
                      {absl::StrFormat("%%%s%%", c.table)}) == "1";
      },
      60s))
      << ReadText(first_log);
  ASSERT_TRUE(testing::Freeze(first));

  const auto started = std::chrono::steady_clock::now();
  const pid_t second = StartJobManager(uuid, second_log);
  ASSERT_GT(second, 0);
  const bool progressed = testing::WaitFor([&] { return ReArmed({"job-frozen"}); }, 10s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << absl::StrFormat("[%s] the successor's job %s %.1f s after its start\n", c.name,
                               progressed ? "re-armed" : "not re-armed", took);
  EXPECT_TRUE(progressed) << ReadText(second_log);
}

INSTANTIATE_TEST_SUITE_P(Transactions, FrozenRun,
                         ::testing::Values(FrozenCase{"claim", "kuv_job_claim", "INSERT"},
                                           FrozenCase{"entry", "api_jobentry", "UPDATE"}),
                         [](const ::testing::TestParamInfo<FrozenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuv::controller::jobmanager
