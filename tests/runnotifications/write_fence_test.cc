// The database's fence of the writer's writes, against real PostgreSQL with
// the project's tables: two runs of one worker uuid, the older one's count
// below the newer one's, as a take-over makes them.

#include <gtest/gtest.h>

#include <future>

#include "controller/runnotifications/write_fence.h"
#include "tests/runnotifications/fixture.h"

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
  // Raised anew by the older run (a restart of its writer, say): refused.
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

}  // namespace
}  // namespace kuv::runnotif_test
