// The database's fence of the writer's writes, against real PostgreSQL with
// the project's tables: two runs of one worker uuid, the older one's count
// below the newer one's, as a take-over makes them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "absl/cleanup/cleanup.h"

#include "controller/runnotifications/write_fence.h"
#include "utils/log_safe.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/process_db.h"

namespace kuv::runnotif_test {
namespace {

using controller::runnotifications::WriteFence;
using testing::WaitFor;

class WriteFenceTest : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    Sql("CREATE TABLE IF NOT EXISTS fence_probe (run bigint, n int)");
    Sql("TRUNCATE fence_probe");
  }

  // One write of the run through its fence: a row of its own, committed
  // with the fence's check.
  absl::Status Write(WriteFence& fence, int64_t run, int n) {
    auto txn = infra::GetDb()->Begin();
    if (!txn.ok()) return txn.status();
    if (auto st = txn->Exec("INSERT INTO fence_probe VALUES ($1, $2)", {std::to_string(run), std::to_string(n)});
        !st.ok()) {
      return st.status();
    }
    if (absl::Status st = fence.Check(*txn); !st.ok()) {
      txn->Rollback();
      return st;
    }
    return txn->Commit();
  }
  int Rows(int64_t run) {
    return std::stoi(Scalar("SELECT count(*) FROM fence_probe WHERE run = $1", {std::to_string(run)}).value_or("-1"));
  }
};

// The successor's raise turns every later write of the older run away, in
// the write's own transaction, and the older run cannot raise the fence
// back; the successor writes on. A count not known, or one that moved since
// the raise (a store that restarted empty gave the run a new count), writes
// nothing until the run raises again.
TEST_F(WriteFenceTest, AWriteLandsOnlyWhileTheFenceNamesItsRun) {
  const std::string node = "fence-node-1";
  std::atomic<int64_t> older_count{500}, newer_count{501};
  WriteFence older(node, [&] { return std::optional<int64_t>(older_count.load()); });
  WriteFence newer(node, [&] { return std::optional<int64_t>(newer_count.load()); });
  auto db = infra::GetDb();
  ASSERT_NE(db, nullptr);

  ASSERT_TRUE(older.Raise(*db).ok());
  EXPECT_TRUE(Write(older, 500, 1).ok());
  ASSERT_TRUE(newer.Raise(*db).ok());
  const absl::Status refused = Write(older, 500, 2);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(WriteFence::IsRefusal(refused)) << refused;
  EXPECT_EQ(Rows(500), 1);
  // Raised anew by the older run, which takes no other count: refused.
  WriteFence older_again(node, [&] { return std::optional<int64_t>(500); });
  const absl::Status back = older_again.Raise(*db);
  EXPECT_TRUE(WriteFence::IsRefusal(back)) << back;
  EXPECT_TRUE(Write(newer, 501, 1).ok());
  EXPECT_EQ(Rows(501), 1);

  // The newer run's count moves on (its store restarted empty): its writes
  // wait for a raise, then land again.
  newer_count = 9000;
  const absl::Status moved = Write(newer, 9000, 1);
  EXPECT_TRUE(absl::IsFailedPrecondition(moved)) << moved;
  EXPECT_FALSE(WriteFence::IsRefusal(moved));
  ASSERT_TRUE(newer.Raise(*db).ok());
  EXPECT_TRUE(Write(newer, 9000, 2).ok());
  EXPECT_EQ(Rows(9000), 1);

  WriteFence unknown(node, [] { return std::optional<int64_t>(); });
  EXPECT_TRUE(absl::IsFailedPrecondition(unknown.Raise(*db)));
  auto txn = db->Begin();
  ASSERT_TRUE(txn.ok());
  EXPECT_TRUE(absl::IsFailedPrecondition(unknown.Check(*txn)));
  txn->Rollback();
}

// A write of the older run that passed the fence's check before the
// successor's raise, its commit still to come: the raise waits for that
// commit, so the older write lands before any write of the successor.
TEST_F(WriteFenceTest, ARaiseWaitsForTheCommitsThatPassedTheCheck) {
  const std::string node = "fence-node-2";
  WriteFence older(node, [] { return std::optional<int64_t>(700); });
  WriteFence newer(node, [] { return std::optional<int64_t>(701); });
  auto db = infra::GetDb();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(older.Raise(*db).ok());
  auto txn = db->Begin();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(txn->Exec("INSERT INTO fence_probe VALUES (700, 1)").ok());
  // The check as the commit's round trip runs it, here on its own.
  ASSERT_TRUE(txn->Query(R"(SELECT "kuv_worker_fence_check"($1, 700))", {node}).ok());
  auto raise = std::async(std::launch::async, [&] { return newer.Raise(*db); });
  ASSERT_TRUE(WaitFor(
      [&] { return Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") != "0"; }, 30s))
      << "the raise did not wait on the fence";
  EXPECT_EQ(raise.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_TRUE(raise.get().ok());
  EXPECT_EQ(Rows(700), 1);
  EXPECT_TRUE(WriteFence::IsRefusal(Write(older, 700, 2)));
  EXPECT_EQ(Rows(700), 1);
}

// A run frozen inside its raise, between the raise's answer and its COMMIT
// (a process stopped, a machine paused), holds the fence's lock alone: the
// server ends that transaction once it sits idle past its bound, so the
// successor's raise goes through while the older run stays frozen, and the
// frozen raise, resumed, commits nothing.
TEST_F(WriteFenceTest, ARunFrozenInsideItsRaiseHoldsTheFenceOnlyUntilTheServerEndsIt) {
  const std::string node = "fence-node-frozen";
  auto own = testing::OpenDb(*pg_);
  ASSERT_TRUE(own.ok()) << own.status();
  infra::Db& frozen_db = **own;
  // Freezes the raise's transaction at its COMMIT, until thawed.
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false, frozen = false, thawed = false;
  frozen_db.SetStatementObserverForTest([&](const std::string& sql) {
    std::unique_lock l(mu);
    if (sql.find("kuv_worker_fence_raise") != std::string::npos) raised = true;
    if (!raised || sql != "COMMIT") return;
    frozen = true;
    cv.notify_all();
    cv.wait(l, [&] { return thawed; });
  });
  auto thaw = [&] {
    std::lock_guard l(mu);
    thawed = true;
    cv.notify_all();
  };
  WriteFence older(node, [] { return std::optional<int64_t>(900); });
  WriteFence newer(node, [] { return std::optional<int64_t>(901); });
  auto older_raise = std::async(std::launch::async, [&] { return older.Raise(frozen_db); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return frozen; })) << "the raise never reached its commit";
  }
  absl::Cleanup thaw_at_end = thaw;
  auto db = infra::GetDb();
  ASSERT_NE(db, nullptr);
  // Waits for the frozen raise's lock a second at a time, and passes once
  // the server ended it, the older run still frozen.
  absl::Status newer_raised;
  EXPECT_TRUE(WaitFor([&] { return (newer_raised = newer.Raise(*db)).ok(); }, 60s)) << newer_raised;
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(thawed);
  }
  EXPECT_TRUE(Write(newer, 901, 1).ok());
  std::move(thaw_at_end).Invoke();
  EXPECT_FALSE(older_raise.get().ok()) << "a raise committed after the server ended it";
  EXPECT_EQ(Scalar("SELECT lease_count FROM kuv_worker_fence WHERE node_uuid = $1", {node}), "901");
  EXPECT_FALSE(Write(older, 900, 1).ok());
  EXPECT_EQ(Rows(900), 0);
  frozen_db.SetStatementObserverForTest(nullptr);
}

// A row that does not name the run's count, looked at again while the run
// holds its lease (after a refused write, or at a run's first raise): set
// back or gone (a database restored from a backup, a standby promoted
// before the raise reached it) it is raised again; above the count, or at
// it for another run (a lease store restored from a snapshot handed this
// run a count an earlier run had passed), it is passed by a higher count
// only by a run the fence never named yet or whose own raise it records;
// raised by another run after this one raised it (whether or not it wrote
// since), it shows a take-over; at the largest count it can only wait
// until it is set right.
TEST_F(WriteFenceTest, ARowThatDoesNotNameTheRunIsLookedAtAgain) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // When the row changes: before the run's first raise, after it, or after
  // the raise and a write.
  enum When { kBeforeRaise, kAfterRaise, kAfterWrite };
  struct Case {
    const char* name;
    When when;
    std::string row;    // SQL that sets the row: $1 node, $2 the run's count, $3 the run
    bool written;       // the run's next write lands
    bool takes_above;   // through a count taken above the row's
    bool taken_over;    // shown taken over (a refusal)
    bool blocked;       // waits until the row is set right
  };
  // Every statement names all three values (the server wants a type for each).
  const std::string set = "UPDATE kuv_worker_fence SET lease_count = ";
  const std::string all = " AND $2::bigint IS NOT NULL AND $3::text IS NOT NULL";
  const std::string put = "INSERT INTO kuv_worker_fence SELECT $1, ";
  const std::vector<Case> cases = {
      {"the row gone", kAfterWrite, "DELETE FROM kuv_worker_fence WHERE node_uuid = $1" + all, true, false, false, false},
      {"the row one count back", kAfterWrite, set + "$2::bigint - 1 WHERE node_uuid = $1" + all, true, false, false, false},
      {"the row at -1", kAfterWrite, set + "-1 WHERE node_uuid = $1" + all, true, false, false, false},
      {"an earlier run's row above the count of a run that has not raised it", kBeforeRaise,
       put + "$2::bigint + 5, 'run-earlier' WHERE $3::text IS NOT NULL", true, true, false, false},
      {"the run's count raised by another run before its raise", kBeforeRaise,
       put + "$2::bigint, 'run-other' WHERE $3::text IS NOT NULL", true, true, false, false},
      {"the run's own raise above its count, after it wrote", kAfterWrite,
       set + "$2::bigint + 5 WHERE node_uuid = $1 AND run_uuid = $3", true, true, false, false},
      {"another run's raise after this run wrote", kAfterWrite,
       set + "$2::bigint + 5, run_uuid = 'run-successor' WHERE node_uuid = $1" + all, false, false, true, false},
      {"another run's raise after this run raised it, before its first write", kAfterRaise,
       set + "$2::bigint + 5, run_uuid = 'run-successor' WHERE node_uuid = $1" + all, false, false, true, false},
      {"the largest count", kAfterWrite, set + std::to_string(kMax) + " WHERE node_uuid = $1" + all, false, false, false,
       true},
  };
  auto db = infra::GetDb();
  ASSERT_NE(db, nullptr);
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = "fence-look-" + std::to_string(++serial);
    const std::string run = "run-" + node;
    const int64_t first = 1000 + serial * 100;
    std::atomic<int64_t> count{first};
    std::vector<int64_t> asked_above;
    std::vector<std::string> takers;
    WriteFence fence(node, WriteFence::Hooks{.count = [&] { return std::optional<int64_t>(count.load()); },
                                             .run = run,
                                             .take_above =
                                                 [&](int64_t above) -> absl::StatusOr<int64_t> {
                                                   asked_above.push_back(above);
                                                   count = above + 1;
                                                   return count.load();
                                                 },
                                             .taken_over = [&](const std::string& taker) { takers.push_back(taker); }});
    auto change_row = [&] {
      auto txn = db->Begin();
      ASSERT_TRUE(txn.ok());
      auto changed = txn->Exec(c.row, {node, std::to_string(first), run});
      ASSERT_TRUE(changed.ok()) << changed.status();
      ASSERT_EQ(*changed, 1);
      ASSERT_TRUE(txn->Commit().ok());
    };
    Sql("TRUNCATE fence_probe");
    absl::Status looked;
    if (c.when != kBeforeRaise) {
      ASSERT_TRUE(fence.Raise(*db).ok());
      if (c.when == kAfterWrite) {
        ASSERT_TRUE(Write(fence, first, 1).ok());
        fence.Wrote();
      }
      ASSERT_NO_FATAL_FAILURE(change_row());
      // The write the row turns away, then the look.
      const absl::Status refused = Write(fence, first, 2);
      EXPECT_TRUE(WriteFence::IsRefusal(refused)) << refused;
      fence.Refused(refused);
      looked = fence.Raise(*db);
    } else {
      ASSERT_NO_FATAL_FAILURE(change_row());
      looked = fence.Raise(*db);
    }
    EXPECT_EQ(looked.ok(), c.written) << looked;
    if (looked.ok()) {
      EXPECT_TRUE(Write(fence, count.load(), 3).ok());
      EXPECT_EQ(Scalar("SELECT lease_count || ' ' || run_uuid FROM kuv_worker_fence WHERE node_uuid = $1", {node}),
                std::to_string(count.load()) + " " + run);
    }
    // The write the row turned away never landed; the next one as the case says.
    EXPECT_EQ(Scalar("SELECT count(*) FROM fence_probe WHERE n = 2"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM fence_probe WHERE n = 3"), c.written ? "1" : "0");
    EXPECT_EQ(!asked_above.empty(), c.takes_above) << asked_above.size();
    if (c.takes_above) EXPECT_GT(count.load(), first);
    EXPECT_EQ(WriteFence::IsRefusal(looked), c.taken_over) << looked;
    EXPECT_EQ(takers, c.taken_over ? std::vector<std::string>{"run-successor"} : std::vector<std::string>{});
    EXPECT_EQ(WriteFence::IsBlocked(looked), c.blocked) << looked;
    if (c.blocked) {
      EXPECT_THAT(std::string(looked.message()), ::testing::HasSubstr("names lease count " + std::to_string(kMax)));
      // Set right, the run writes again.
      Sql("DELETE FROM kuv_worker_fence WHERE node_uuid = '" + node + "'");
      EXPECT_TRUE(fence.Raise(*db).ok());
      EXPECT_TRUE(Write(fence, count.load(), 4).ok());
    }
  }
}

// A database of the build before, whose fence has no raiser's column and
// only the raise that names no run: the project's tables applied over it
// keep its rows, add the column, and both raises work, the older one (of
// writers not yet upgraded) clearing the raiser it does not know.
TEST_F(WriteFenceTest, TheTablesAppliedOverAnEarlierFenceKeepItsRowsAndRaiseBothWays) {
  Sql("DROP FUNCTION IF EXISTS kuv_worker_fence_raise(text, bigint, text); "
      "DROP FUNCTION IF EXISTS kuv_worker_fence_raise(text, bigint); DROP TABLE kuv_worker_fence; "
      "CREATE TABLE kuv_worker_fence (node_uuid text PRIMARY KEY, lease_count bigint NOT NULL); "
      "CREATE FUNCTION kuv_worker_fence_raise(p_node text, p_count bigint) RETURNS bigint LANGUAGE plpgsql AS $fn$ "
      "DECLARE named bigint; BEGIN PERFORM pg_advisory_xact_lock(kuv_worker_fence_lock(p_node)); "
      "INSERT INTO kuv_worker_fence AS f (node_uuid, lease_count) VALUES (p_node, p_count) ON CONFLICT (node_uuid) "
      "DO UPDATE SET lease_count = EXCLUDED.lease_count WHERE f.lease_count < EXCLUDED.lease_count; "
      "SELECT f.lease_count INTO named FROM kuv_worker_fence f WHERE f.node_uuid = p_node; RETURN named; END $fn$; "
      "INSERT INTO kuv_worker_fence VALUES ('fence-upgrade', 800)");
  std::string e;
  ASSERT_TRUE(pg_->RunSql(testing::ProjectTablesSql(), &e, "", "kuv")) << e;
  EXPECT_EQ(Scalar("SELECT lease_count || ' ' || coalesce(run_uuid, 'none') FROM kuv_worker_fence "
                   "WHERE node_uuid = 'fence-upgrade'"),
            "800 none");

  auto db = infra::GetDb();
  ASSERT_NE(db, nullptr);
  WriteFence fence("fence-upgrade", WriteFence::Hooks{.count = [] { return std::optional<int64_t>(801); },
                                                      .run = "run-upgraded",
                                                      .take_above = nullptr,
                                                      .taken_over = nullptr});
  ASSERT_TRUE(fence.Raise(*db).ok());
  EXPECT_TRUE(Write(fence, 801, 1).ok());
  EXPECT_EQ(Scalar("SELECT lease_count || ' ' || run_uuid FROM kuv_worker_fence WHERE node_uuid = 'fence-upgrade'"),
            "801 run-upgraded");
  // A writer of the build before, a later run, raises it as it did.
  Sql("SELECT kuv_worker_fence_raise('fence-upgrade', 802)");
  EXPECT_EQ(Scalar("SELECT lease_count || ' ' || coalesce(run_uuid, 'none') FROM kuv_worker_fence "
                   "WHERE node_uuid = 'fence-upgrade'"),
            "802 none");
  EXPECT_TRUE(WriteFence::IsRefusal(Write(fence, 801, 2)));
}

// A fence whose raise the server refuses with a long text of its own: the
// step to take stays whole in what a log line prints of it, and the
// server's text is cut instead, with its length.
TEST_F(WriteFenceTest, ALongRefusalKeepsTheStepWhole) {
  const std::string said(900, 'x');
  Sql("DROP FUNCTION IF EXISTS kuv_worker_fence_raise(text, bigint, text); "
      "CREATE FUNCTION kuv_worker_fence_raise(p_node text, p_count bigint, p_run text) "
      "RETURNS TABLE (lease_count bigint, run_uuid text) LANGUAGE plpgsql AS $fn$ BEGIN "
      "RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = '" +
      said + "'; END $fn$");
  auto db = infra::GetDb();
  ASSERT_NE(db, nullptr);
  WriteFence fence("fence-long-refusal", [] { return std::optional<int64_t>(900); });
  const absl::Status st = fence.Raise(*db);
  Sql("DROP FUNCTION kuv_worker_fence_raise(text, bigint, text)");
  std::string e;
  ASSERT_TRUE(pg_->RunSql(testing::ProjectTablesSql(), &e, "", "kuv")) << e;
  EXPECT_TRUE(WriteFence::IsBlocked(st)) << st;
  const std::string shown = utils::LogSafe(std::string(st.message()));
  const std::string step = utils::LogSafe(
      "apply platform/postgres/tables.sql to the database (as the role that owns the worker's tables, or as a "
      "superuser)");
  EXPECT_THAT(shown, ::testing::EndsWith(step));
  EXPECT_THAT(shown, ::testing::HasSubstr("xxx...("));
  EXPECT_THAT(shown, ::testing::HasSubstr("bytes) (SQLSTATE 42501)"));
  EXPECT_TRUE(fence.Raise(*db).ok());
}

}  // namespace
}  // namespace kuv::runnotif_test
