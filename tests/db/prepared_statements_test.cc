// Statements marked for reuse are prepared once per connection: the
// preparation outlives a rollback, a failed or skipped preparation is not
// taken for a prepared statement, and a connection whose plans no longer fit
// a changed table leaves the pool.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/db/db_fixture.h"

namespace kuv::dbtest {
namespace {

class PreparedStatementsTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("DROP TABLE IF EXISTS \"prep_t\"; CREATE TABLE \"prep_t\" (\"id\" bigserial PRIMARY KEY, \"uuid\" text, "
        "\"v\" text); INSERT INTO \"prep_t\" (\"uuid\", \"v\") VALUES ('a', 'first')");
    // One connection, so every transaction meets what the last one left.
    auto one = testing::OpenDb(*env_->pg(), {.max_connections = 1, .pool_timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(one.ok()) << one.status();
    one_ = std::move(*one);
  }

  static infra::DbStatement Reused(const std::string& sql, std::vector<std::string> params = {}) {
    infra::DbStatement st;
    st.sql = sql;
    st.params.values.assign(params.begin(), params.end());
    st.reuse = true;
    return st;
  }
  // The rows of one reused statement run alone.
  static absl::StatusOr<std::vector<infra::DbRow>> Run(infra::DbTransaction& txn, const std::string& sql,
                                                       std::vector<std::string> params = {}) {
    std::vector<infra::DbStatement> one;
    one.push_back(Reused(sql, std::move(params)));
    auto got = txn.Batch(std::move(one));
    if (!got.ok()) return got.status();
    return std::move(got->front());
  }
  // How many statements of this text the connection holds prepared.
  static std::string Prepared(infra::DbTransaction& txn, const std::string& sql) {
    auto rows = txn.Query("SELECT count(*) AS n FROM pg_prepared_statements WHERE statement = $1", {sql});
    return rows.ok() && !rows->empty() ? rows->front().at("n").value_or("") : "error";
  }

  std::unique_ptr<infra::Db> one_;
};

TEST_F(PreparedStatementsTest, PreparedOncePerConnectionAndKeptOverARollback) {
  const std::string select = "SELECT \"v\" FROM \"prep_t\" WHERE \"uuid\" = $1";
  {
    auto txn = one_->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    // The same text twice in one batch: prepared once, run twice.
    std::vector<infra::DbStatement> twice;
    twice.push_back(Reused(select, {"a"}));
    twice.push_back(Reused(select, {"nosuch"}));
    auto rows = txn->Batch(std::move(twice));
    ASSERT_TRUE(rows.ok()) << rows.status();
    ASSERT_EQ(rows->size(), 2u);
    ASSERT_EQ((*rows)[0].size(), 1u);
    EXPECT_EQ((*rows)[0].front().at("v"), "first");
    EXPECT_TRUE((*rows)[1].empty());
    EXPECT_EQ(Prepared(*txn, select), "1");
    txn->Rollback();
  }
  for (int round = 0; round < 3; ++round) {
    auto txn = one_->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    auto rows = Run(*txn, select, {"a"});
    ASSERT_TRUE(rows.ok()) << rows.status();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(Prepared(*txn, select), "1");
    ASSERT_TRUE(txn->Commit().ok());
  }
}

TEST_F(PreparedStatementsTest, AFailedOrSkippedPreparationIsMadeAgain) {
  // A text the server refuses: the statement fails with the server's error.
  // Refused again the next time, for the same reason: a preparation taken
  // for made would run a statement the connection does not hold.
  for (int round = 0; round < 2; ++round) {
    auto txn = one_->Begin();
    ASSERT_TRUE(txn.ok());
    auto bad = Run(*txn, "SELEC \"v\" FROM \"prep_t\"");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.status().message().find("syntax error"), std::string::npos) << "round " << round << ": "
                                                                              << bad.status();
  }
  // A preparation behind a statement that failed in the same batch never
  // ran: the next use prepares it.
  const std::string select = "SELECT \"uuid\" FROM \"prep_t\" WHERE \"v\" = $1";
  {
    auto txn = one_->Begin();
    ASSERT_TRUE(txn.ok());
    std::vector<infra::DbStatement> batch;
    infra::DbStatement fails;
    fails.sql = "SELECT 1 / 0";
    batch.push_back(std::move(fails));
    batch.push_back(Reused(select, {"first"}));
    EXPECT_FALSE(txn->Batch(std::move(batch)).ok());
  }
  auto txn = one_->Begin();
  ASSERT_TRUE(txn.ok());
  auto rows = Run(*txn, select, {"first"});
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("uuid"), "a");
  EXPECT_EQ(Prepared(*txn, select), "1");
  EXPECT_EQ(Prepared(*txn, "SELEC \"v\" FROM \"prep_t\""), "0");
  ASSERT_TRUE(txn->Commit().ok());
}

TEST_F(PreparedStatementsTest, AConnectionWhosePlansNoLongerFitLeavesThePool) {
  const std::string select = "SELECT * FROM \"prep_t\" WHERE \"uuid\" = $1";
  {
    auto txn = one_->Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(Run(*txn, select, {"a"}).ok());
    ASSERT_TRUE(txn->Commit().ok());
  }
  // The table gains a column: the prepared statement's result would change.
  Sql("ALTER TABLE \"prep_t\" ADD COLUMN \"w\" text DEFAULT 'new'");
  {
    auto txn = one_->Begin();
    ASSERT_TRUE(txn.ok());
    auto stale = Run(*txn, select, {"a"});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(infra::SqlState(stale.status()), "0A000") << stale.status();
  }
  // The next transaction runs on a new connection, which prepares the
  // statement for the table as it is now.
  auto txn = one_->Begin();
  ASSERT_TRUE(txn.ok()) << txn.status();
  auto rows = Run(*txn, select, {"a"});
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("w"), "new");
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ(one_->OpenConnectionsForTest(), 1);
}

// A column changes its type under statements that every pooled connection
// prepared: the first use of one fails (its transaction is aborted), and
// no other connection fails for the same change, since each prepares its
// statements again before it next uses one.
TEST_F(PreparedStatementsTest, OneStalePlanMakesEveryPooledConnectionPrepareAgain) {
  auto three = testing::OpenDb(*env_->pg(), {.max_connections = 3, .pool_timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(three.ok()) << three.status();
  const std::string select = "SELECT \"v\" FROM \"prep_t\" WHERE \"uuid\" = $1";
  auto on_every_connection = [&](const std::function<void(infra::DbTransaction&, int)>& use) {
    std::vector<infra::DbTransaction> open;
    for (int i = 0; i < 3; ++i) {
      auto txn = (*three)->Begin();
      ASSERT_TRUE(txn.ok()) << txn.status();
      open.push_back(*std::move(txn));
      use(open.back(), i);
    }
    for (auto& txn : open) txn.Rollback();
  };
  on_every_connection([&](infra::DbTransaction& txn, int) { ASSERT_TRUE(Run(txn, select, {"a"}).ok()); });
  ASSERT_EQ((*three)->OpenConnectionsForTest(), 3);

  Sql("ALTER TABLE \"prep_t\" ALTER COLUMN \"v\" TYPE varchar(64)");
  on_every_connection([&](infra::DbTransaction& txn, int i) {
    auto rows = Run(txn, select, {"a"});
    if (i == 0) {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(infra::SqlState(rows.status()), "0A000") << rows.status();
      EXPECT_TRUE(txn.plans_went_stale());
      return;
    }
    ASSERT_TRUE(rows.ok()) << "connection " << i << ": " << rows.status();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().at("v"), "first");
    EXPECT_FALSE(txn.plans_went_stale());
    // Prepared once again, the old preparation dropped.
    EXPECT_EQ(Prepared(txn, select), "1");
  });
}

}  // namespace
}  // namespace kuv::dbtest
