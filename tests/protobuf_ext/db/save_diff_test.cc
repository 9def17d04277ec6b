// A recorded configuration diff leaves out the fields marked f_nodiff: against
// a real PostgreSQL with the worker's tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infra/db.h"
#include "infra/diff.h"
#include "pool.pb.h"
#include "tests/support/process_db.h"
#include "tests/support/servers.h"

namespace kuv::ext {
namespace {

class SaveDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(testing::StartProjectDb(&pg_, &db_));
  }
  static void TearDownTestSuite() {
    delete db_;
    delete pg_;
  }

  // Saves the change from old to new in its own transaction; the number of
  // diff rows afterwards.
  int64_t SaveAndCount(const Pool& old_pool, const Pool& new_pool) {
    auto txn = db_->Begin();
    EXPECT_TRUE(txn.ok()) << txn.status();
    if (!txn.ok()) return -1;
    EXPECT_TRUE(infra::SaveDiff(*txn, "Pool", old_pool.uuid(), &old_pool, &new_pool).ok());
    EXPECT_TRUE(txn->Commit().ok());
    auto read = db_->Begin();
    auto rows = read->Query("SELECT count(*) AS n FROM \"infrastructure_diff\" WHERE \"model_uuid\" = $1",
                            {"Pool:" + old_pool.uuid()});
    EXPECT_TRUE(rows.ok()) << rows.status();
    return rows.ok() ? std::stoll(rows->front().at("n").value_or("-1")) : -1;
  }

  static testing::PostgresServer* pg_;
  static infra::Db* db_;
};
testing::PostgresServer* SaveDiffTest::pg_ = nullptr;
infra::Db* SaveDiffTest::db_ = nullptr;

TEST_F(SaveDiffTest, AChangeOnlyToAMarkedFieldRecordsNothing) {
  Pool old_pool;
  old_pool.set_uuid("pool-save-diff");
  old_pool.set_name("p");
  auto* server = old_pool.add_servers();
  server->mutable_ip()->set_addr("10.0.0.1");
  server->mutable_ip()->set_type(V4);
  server->set_vm_uuid("vm-1");

  Pool new_pool = old_pool;
  new_pool.mutable_servers(0)->set_vm_uuid("vm-2");
  EXPECT_EQ(SaveAndCount(old_pool, new_pool), 0);

  // The same save with one more, unmarked change is recorded.
  new_pool.set_name("q");
  EXPECT_EQ(SaveAndCount(old_pool, new_pool), 1);
}

}  // namespace
}  // namespace kuv::ext
