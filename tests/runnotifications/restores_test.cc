// Writers (kuv-worker in the runnotifications role) while a store they
// rely on goes back in time with nobody taking their lease over: the
// database's fence row deleted, set back (as a database restored from a
// backup or a standby promoted before the run's raise reached it leaves
// it), set to -1 or to the largest count; the script store, which gives
// the lease's count, restored from a snapshot taken one or two runs before
// the live one. No change is acknowledged unwritten: the live run writes
// on (or, while the row names a count no run can take, waits and says so),
// it is not ended as taken over, and the run after it writes too. And a
// database whose fence is missing or not the worker's to raise: the wait
// is told as the fence's, and the changes are written once the project's
// tables are applied, whoever applies them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <iostream>
#include <limits>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"

namespace kuv::runnotif_test {
namespace {

namespace fs = std::filesystem;
using testing::WaitFor;

constexpr int kObjects = 50;

enum class Act {
  kRowDeleted,
  kRowOneBack,
  kRowMinusOne,
  kRowFromBeforeTheRun,  // the row an earlier run left, as a restored database holds it
  kStoreOneRunOld,       // the script store from a snapshot of the run before
  kStoreTwoRunsOld,      // ... of the run two before
  kStoreTwoRunsOldNextRun,  // the same, the live run killed first: the next run writes
};

struct Case {
  const char* name;
  Act act;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string PrintCase(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class Restores : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    // The workers alone write the objects: this process's writer, which the
    // changes reach too, lets them go.
    notif_->SetCallbackFunction([](infra::Notification, std::function<void()> done) { done(); });
  }
  void TearDown() override {
    for (pid_t p : pids_) testing::KillAndReap(p);
    notif_->SetCallbackFunction([w = writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
  }

  // A run of the worker uuid; waits for its main loop.
  pid_t Start(const std::string& log) {
    std::vector<std::string> env = stack_->Env();
    env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
    env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
    const pid_t pid = testing::SpawnWorker(KUV_WORKER_BIN, uuid_, "runnotifications", env, log);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    pids_.push_back(pid);
    EXPECT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 60s)) << ReadText(log);
    return pid;
  }
  // A clean stop (SIGTERM): its exit status, -1 when it did not end.
  int Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) return -1;
    std::erase(pids_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  std::string Id(int i) const { return uuid_ + "-se-" + std::to_string(i); }
  // Announces every object's change to `name` (created the first time) and
  // waits until each row holds it and every change was taken and
  // acknowledged; false (the rows stored as told) when not within limit.
  bool WriteAll(const std::string& name, bool created, std::chrono::seconds limit = 60s) {
    // Announced until the worker's watch has seen the first.
    if (!WaitFor(
            [&] {
              ServiceEngine se;
              se.set_uuid(Id(0));
              se.set_name(name);
              source_->Announce("serviceengine", Id(0), &se, nullptr, created).IgnoreError();
              return StoredAs(name) >= 1;
            },
            limit)) {
      return false;
    }
    for (int i = 1; i < kObjects; ++i) {
      ServiceEngine se;
      se.set_uuid(Id(i));
      se.set_name(name);
      if (!source_->Announce("serviceengine", Id(i), &se, nullptr, created).ok()) return false;
    }
    return WaitFor([&] { return StoredAs(name) == kObjects && Drained(); }, limit);
  }
  int StoredAs(const std::string& name) const {
    return std::stoi(Scalar("SELECT count(*) FROM " + Table("ServiceEngine") + " WHERE uuid LIKE $1 AND name = $2",
                            {uuid_ + "-se-%", name})
                         .value_or("-1"));
  }
  bool Drained() const {
    const std::string queue = "notify-kuv-worker:runnotifications-" + uuid_;
    return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 && InFlight(stack_->store(), queue) == 0;
  }
  // The fence's row as JSON (whatever columns the table has).
  std::optional<std::string> FenceRow() const {
    return Scalar("SELECT to_jsonb(f)::text FROM kuv_worker_fence f WHERE node_uuid = $1", {uuid_});
  }

  // The script store's snapshot now, in a file of the test's.
  fs::path Snapshot(const std::string& name) {
    infra::RedisClient c(stack_->store().host(), stack_->store().port());
    EXPECT_TRUE(c.Do({"SAVE"}).ok());
    const fs::path to = stack_->root() / (uuid_ + "-" + name + ".rdb");
    const fs::path dump = fs::path(stack_->store().dir()) / "dump.rdb";
    fs::copy_file(dump, to, fs::copy_options::overwrite_existing);
    // Not left where a later restart of the store would load it.
    fs::remove(dump);
    return to;
  }
  // The script store restarts from a snapshot, as an operator's restore
  // leaves it, and gets its scripts as the controller's set-up loads them.
  void Restore(const fs::path& snapshot) {
    stack_->store().Stop();
    fs::copy_file(snapshot, fs::path(stack_->store().dir()) / "dump.rdb", fs::copy_options::overwrite_existing);
    std::string err;
    ASSERT_TRUE(stack_->store().Restart(&err)) << err;
    fs::remove(fs::path(stack_->store().dir()) / "dump.rdb");
    // Loaded once the server has read its snapshot in (it answers LOADING
    // until then).
    ASSERT_TRUE(WaitFor([&] { return stack_->LoadScripts(&err); }, 30s)) << err;
  }

  // Each run of a test its own uuid (a repeated run starts afresh).
  static std::string Round() {
    static int round = 0;
    return "-" + std::to_string(++round);
  }

  std::string uuid_;
  std::vector<pid_t> pids_;
};

class FenceOrCountBack : public Restores, public ::testing::WithParamInterface<Case> {};

TEST_P(FenceOrCountBack, NoChangeIsDroppedAndTheLiveRunWritesOn) {
  const Case& c = GetParam();
  uuid_ = std::string("runnotif-restore-") + c.name + Round();
  auto log = [&](const std::string& run) { return (stack_->root() / (uuid_ + "-" + run + ".log")).string(); };
  const bool store_case = c.act == Act::kStoreOneRunOld || c.act == Act::kStoreTwoRunsOld ||
                          c.act == Act::kStoreTwoRunsOldNextRun;

  // The runs before the live one, each writing every object.
  const int earlier = c.act == Act::kStoreOneRunOld || c.act == Act::kRowFromBeforeTheRun ? 1
                      : store_case                                                        ? 2
                                                                                          : 0;
  fs::path snapshot;
  std::optional<std::string> earlier_row;
  for (int r = 0; r < earlier; ++r) {
    const pid_t run = Start(log("earlier-" + std::to_string(r)));
    ASSERT_GT(run, 0);
    ASSERT_TRUE(WriteAll("earlier-" + std::to_string(r), r == 0)) << StoredAs("earlier-" + std::to_string(r));
    if (r == 0) {
      snapshot = Snapshot("first");
      earlier_row = FenceRow();
    }
    ASSERT_EQ(Stop(run), 0);
  }
  const pid_t live = Start(log("live"));
  ASSERT_GT(live, 0);
  ASSERT_TRUE(WriteAll("live", earlier == 0)) << StoredAs("live") << ReadText(log("live"));
  const std::optional<std::string> raised = FenceRow();
  ASSERT_TRUE(raised.has_value());

  const std::string set = "UPDATE kuv_worker_fence SET lease_count = ";
  pid_t writer = live;
  switch (c.act) {
    case Act::kRowDeleted:
      Sql("DELETE FROM kuv_worker_fence WHERE node_uuid = '" + uuid_ + "'");
      break;
    case Act::kRowOneBack:
      Sql(set + "lease_count - 1 WHERE node_uuid = '" + uuid_ + "'");
      break;
    case Act::kRowMinusOne:
      Sql(set + "-1 WHERE node_uuid = '" + uuid_ + "'");
      break;
    case Act::kRowFromBeforeTheRun:
      ASSERT_TRUE(earlier_row.has_value());
      Sql("DELETE FROM kuv_worker_fence WHERE node_uuid = '" + uuid_ +
          "'; INSERT INTO kuv_worker_fence SELECT * FROM jsonb_populate_record(NULL::kuv_worker_fence, '" +
          *earlier_row + "')");
      break;
    case Act::kStoreOneRunOld:
    case Act::kStoreTwoRunsOld:
      ASSERT_NO_FATAL_FAILURE(Restore(snapshot));
      break;
    case Act::kStoreTwoRunsOldNextRun:
      testing::KillAndReap(live);
      std::erase(pids_, live);
      ASSERT_NO_FATAL_FAILURE(Restore(snapshot));
      writer = Start(log("next"));
      ASSERT_GT(writer, 0);
      break;
  }

  // Every later change is written, by the run that writes now.
  EXPECT_TRUE(WriteAll("after", false)) << StoredAs("after") << " of " << kObjects << "; fence " << *raised
                                        << " -> " << FenceRow().value_or("none") << "\n"
                                        << ReadText(writer == live ? log("live") : log("next"));
  std::cout << absl::StrFormat("[%s] %d of %d changes after the restore written\n", c.name, StoredAs("after"),
                               kObjects);
  EXPECT_TRUE(Alive(writer));
  const std::string text = ReadText(writer == live ? log("live") : log("next"));
  EXPECT_EQ(text.find("taken over"), std::string::npos) << text;
  EXPECT_EQ(text.find("given up"), std::string::npos) << text;

  // The run after it (started as a supervisor would, after a clean stop)
  // writes too.
  ASSERT_EQ(Stop(writer), 0) << ReadText(writer == live ? log("live") : log("next"));
  const pid_t after = Start(log("after"));
  ASSERT_GT(after, 0);
  EXPECT_TRUE(WriteAll("next-run", false)) << StoredAs("next-run") << ReadText(log("after"));
  EXPECT_TRUE(Alive(after));
}

INSTANTIATE_TEST_SUITE_P(Restores, FenceOrCountBack,
                         ::testing::Values(Case{"RowDeleted", Act::kRowDeleted},
                                           Case{"RowOneBack", Act::kRowOneBack},
                                           Case{"RowMinusOne", Act::kRowMinusOne},
                                           Case{"RowFromBeforeTheRun", Act::kRowFromBeforeTheRun},
                                           Case{"StoreOneRunOld", Act::kStoreOneRunOld},
                                           Case{"StoreTwoRunsOld", Act::kStoreTwoRunsOld},
                                           Case{"StoreTwoRunsOldNextRun", Act::kStoreTwoRunsOldNextRun}),
                         PrintCase);

// The fence row at the largest count, above any a run can take: the live
// run writes nothing and acknowledges nothing unwritten, says so at error
// level naming the row (again a period later), and writes everything once
// the row is set right.
TEST_F(Restores, ARowAboveAnyCountLeavesTheChangesWaitingUntilItIsSetRight) {
  uuid_ = "runnotif-restore-row-at-max" + Round();
  const std::string log = (stack_->root() / (uuid_ + ".log")).string();
  const pid_t live = Start(log);
  ASSERT_GT(live, 0);
  ASSERT_TRUE(WriteAll("before", true)) << ReadText(log);
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  Sql("UPDATE kuv_worker_fence SET lease_count = " + max + " WHERE node_uuid = '" + uuid_ + "'");
  const std::string line = "names lease count " + max + " (raised by";
  for (int i = 0; i < kObjects; ++i) {
    ServiceEngine se;
    se.set_uuid(Id(i));
    se.set_name("after");
    ASSERT_TRUE(source_->Announce("serviceengine", Id(i), &se, nullptr).ok());
  }
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid_;
  // Told twice (once a period), and meanwhile nothing written or let go.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadText(log);
        const size_t first = text.find(line);
        return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
      },
      60s))
      << ReadText(log);
  // At error level (glog's line begins with the severity's letter).
  {
    const std::string text = ReadText(log);
    const size_t at = text.find(line);
    const size_t begin = text.rfind('\n', at);
    EXPECT_EQ(text[begin == std::string::npos ? 0 : begin + 1], 'E') << text.substr(begin + 1, at - begin);
  }
  EXPECT_EQ(StoredAs("after"), 0);
  // Every change still held or queued (a notice may stand twice there).
  EXPECT_GE(Redis(stack_->store(), {"LLEN", "q:" + queue}) + InFlight(stack_->store(), queue), kObjects);
  EXPECT_TRUE(Alive(live));

  Sql("DELETE FROM kuv_worker_fence WHERE node_uuid = '" + uuid_ + "'");
  const auto set_right = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return StoredAs("after") == kObjects && Drained(); }, 60s))
      << StoredAs("after") << ReadText(log);
  std::cout << absl::StrFormat("[row at the largest count] %d of %d written %.2f s after the row was set right\n",
                               StoredAs("after"), kObjects,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - set_right).count());
  EXPECT_TRUE(Alive(live));
  EXPECT_EQ(ReadText(log).find("taken over"), std::string::npos);
}

struct SchemaCase {
  const char* name;
  bool superusers_fence;  // the fence there, made by the superuser and left as its own (else missing)
  const char* applied_by;  // who applies the project's tables afterwards
  const char* told;        // what the wait names
};

void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }
std::string PrintSchemaCase(const ::testing::TestParamInfo<SchemaCase>& info) { return info.param.name; }

class FenceSchema : public Restores, public ::testing::WithParamInterface<SchemaCase> {
 protected:
  static void AsSuperuser(const std::string& sql) {
    std::string e;
    ASSERT_TRUE(pg_->RunSql(sql, &e, "", "postgres")) << e;
  }
};

// A database not brought up to this build's tables, or one whose fence the
// worker's user cannot raise: nothing is written meanwhile (nor let go),
// the fence is named as the cause within a period, at error level, and
// once the tables are applied, as the worker's user or the superuser,
// every change is written.
TEST_P(FenceSchema, AFenceThatCannotBeRaisedIsToldAsSuchAndWritesOnceTheTablesAreApplied) {
  const SchemaCase& c = GetParam();
  uuid_ = std::string("runnotif-schema-") + c.name + Round();
  const std::string log = (stack_->root() / (uuid_ + ".log")).string();
  AsSuperuser(
      "DROP FUNCTION IF EXISTS kuv_worker_fence_raise(text, bigint, text); "
      "DROP FUNCTION IF EXISTS kuv_worker_fence_raise(text, bigint); "
      "DROP FUNCTION IF EXISTS kuv_worker_fence_check(text, bigint); "
      "DROP FUNCTION IF EXISTS kuv_worker_fence_lock(text); DROP TABLE IF EXISTS kuv_worker_fence");
  if (c.superusers_fence) {
    AsSuperuser(testing::ProjectTablesSql());
    AsSuperuser(
        "ALTER TABLE kuv_worker_fence OWNER TO postgres; DO $$ DECLARE f text; BEGIN FOR f IN SELECT "
        "oid::regprocedure::text FROM pg_proc WHERE proname LIKE 'kuv_worker_fence%' LOOP EXECUTE format('ALTER "
        "FUNCTION %s OWNER TO postgres', f); END LOOP; END $$");
  }
  const pid_t live = Start(log);
  ASSERT_GT(live, 0);
  for (int i = 0; i < kObjects; ++i) {
    ServiceEngine se;
    se.set_uuid(Id(i));
    se.set_name("written");
    ASSERT_TRUE(source_->Announce("serviceengine", Id(i), &se, nullptr, true).ok());
  }
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid_;
  auto told = [&] {
    const std::string text = ReadText(log);
    for (size_t at = text.find("cannot be raised: "); at != std::string::npos;
         at = text.find("cannot be raised: ", at + 1)) {
      const size_t begin = text.rfind('\n', at);
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1);
      if (line[0] == 'E' && line.find(c.told) != std::string::npos &&
          line.find("notifications wait until this run's write fence") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(told, 30s)) << ReadText(log);
  EXPECT_EQ(StoredAs("written"), 0);
  // Every change still held or queued (a notice may stand twice there).
  EXPECT_GE(Redis(stack_->store(), {"LLEN", "q:" + queue}) + InFlight(stack_->store(), queue), kObjects);

  std::string e;
  ASSERT_TRUE(pg_->RunSql(testing::ProjectTablesSql(), &e, "", c.applied_by)) << e;
  const auto applied = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return StoredAs("written") == kObjects && Drained(); }, 60s))
      << StoredAs("written") << " of " << kObjects << "\n"
      << ReadText(log);
  std::cout << absl::StrFormat("[%s] %d of %d written %.2f s after the tables were applied\n", c.name,
                               StoredAs("written"), kObjects,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - applied).count());
  EXPECT_TRUE(testing::WaitForText(log, "this run's write fence in the database names it again after", 10s)) << ReadText(log);
  EXPECT_TRUE(Alive(live));
}

INSTANTIATE_TEST_SUITE_P(
    Schema, FenceSchema,
    ::testing::Values(
        SchemaCase{"MissingAppliedByTheWorker", false, "kuv", "kuv_worker_fence_raise"},
        SchemaCase{"MissingAppliedByTheSuperuser", false, "postgres", "kuv_worker_fence_raise"},
        SchemaCase{"TheSuperusersAppliedByTheSuperuser", true, "postgres",
                   "the table kuv_worker_fence belongs to postgres, and this worker logs in as kuv"}),
    PrintSchemaCase);

}  // namespace
}  // namespace kuv::runnotif_test
