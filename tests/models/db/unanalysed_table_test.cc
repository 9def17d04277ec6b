// Reads of an object's row by uuid on a table that has no statistics yet
// (restored or upgraded, not yet analysed) and whose uuid index is not
// unique (the table set-up leaves it so while rows share a uuid): each read
// touches the few pages of its rows through the uuid index, never the
// whole table, so that one such table does not hold the process's
// connections for a walk of its primary key. A server of its own, since
// the test changes a table's index.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "backup.pb.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/ext_services.h"
#include "models/model.h"
#include "models/startup.h"
#include "models/table_sql.h"
#include "nlohmann/json.hpp"
#include "protobuf-ext/registry.h"
#include "tests/support/process_db.h"
#include "tests/support/servers.h"

namespace kuv::models {
namespace {

constexpr int kRows = 55028;

class UnanalysedTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ext::Init();
    infra::InstallExtServices();
    models::Init();
  }
  void SetUp() override {
    std::string err;
    pg_ = testing::PostgresServer::Start(&err);
    ASSERT_NE(pg_, nullptr) << err;
    ASSERT_TRUE(pg_->RunSql(testing::ProjectTablesSql(), &err)) << err;
    ASSERT_TRUE(pg_->RunSql(AllModelTablesSql(), &err)) << err;
    // Rows that share a uuid, then the table set-up again: it keeps a
    // plain uuid index. Autovacuum would analyse the table meanwhile.
    ASSERT_TRUE(pg_->RunSql("ALTER TABLE \"api_backup\" SET (autovacuum_enabled = off);"
                            "DROP INDEX \"api_backup_uuid_key\";"
                            "INSERT INTO \"api_backup\" (\"uuid\", \"slug\", \"pb_data\", \"json_data\", \"file_name\") "
                            "SELECT 'backup-row-' || g, 'backup-row-' || g, '', '{}', 'f' "
                            "FROM generate_series(1, " + std::to_string(kRows - 1) + ") g;"
                            "INSERT INTO \"api_backup\" (\"uuid\", \"slug\", \"pb_data\", \"json_data\", \"file_name\") "
                            "VALUES ('backup-row-7', 'backup-row-7', '', '{}', 'f')",
                            &err))
        << err;
    ASSERT_TRUE(pg_->RunSql(testing::ProjectTablesSql(), &err)) << err;
    ASSERT_TRUE(pg_->RunSql(AllModelTablesSql(), &err)) << err;
    auto db = testing::OpenDb(*pg_, {.max_connections = 4});
    ASSERT_TRUE(db.ok()) << db.status();
    db_ = std::move(*db);
    ASSERT_EQ(Scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'api_backup' AND indexdef LIKE '%UNIQUE%' "
                     "AND indexdef LIKE '%(uuid)%'"),
              "0");
    ASSERT_EQ(Scalar("SELECT count(*) FROM pg_stats WHERE tablename = 'api_backup'"), "0");
  }

  std::string Scalar(const std::string& sql) {
    auto txn = db_->Begin();
    if (!txn.ok()) return "";
    auto rows = txn->Query(sql);
    txn->Rollback();
    if (!rows.ok() || rows->empty() || rows->front().empty()) return rows.ok() ? "" : rows.status().ToString();
    return rows->front().begin()->second.value_or("");
  }

  // The statements `run` sends that read api_backup by uuid.
  std::vector<std::string> ReadsOf(const std::function<void(infra::DbTransaction&)>& run) {
    std::vector<std::string> sent;
    db_->SetStatementObserverForTest([&](const std::string& sql) {
      if (absl::StartsWith(sql, "SELECT") && absl::StrContains(sql, "FROM \"api_backup\" WHERE \"uuid\" = $1")) {
        sent.push_back(sql);
      }
    });
    auto txn = db_->Begin();
    EXPECT_TRUE(txn.ok()) << txn.status();
    if (txn.ok()) {
      run(*txn);
      txn->Rollback();
    }
    db_->SetStatementObserverForTest(nullptr);
    return sent;
  }

  // The pages that one run of sql with $1 = uuid reads, as planned for its
  // value and as planned for any value (a statement prepared once).
  std::vector<int> PagesRead(const std::string& sql, const std::string& uuid) {
    std::vector<int> out;
    for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
      auto txn = db_->Begin();
      if (!txn.ok()) return {};
      auto rows = txn->Query(absl::StrCat("SET LOCAL plan_cache_mode = ", mode));
      if (rows.ok()) rows = txn->Query("PREPARE first_by_uuid(text) AS " + sql);
      if (rows.ok()) {
        // The test's own uuids: letters, digits and "-".
        rows = txn->Query("EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) EXECUTE first_by_uuid('" + uuid + "')");
        // Prepared statements outlive the transaction.
        (void)txn->Query("DEALLOCATE first_by_uuid");
      }
      txn->Rollback();
      EXPECT_TRUE(rows.ok()) << rows.status();
      if (!rows.ok() || rows->empty()) return {};
      const nlohmann::json plan = nlohmann::json::parse(rows->front().begin()->second.value_or("[]"))[0]["Plan"];
      out.push_back(plan["Shared Hit Blocks"].get<int>() + plan["Shared Read Blocks"].get<int>());
    }
    return out;
  }

  std::unique_ptr<testing::PostgresServer> pg_;
  std::unique_ptr<infra::Db> db_;
};

TEST_F(UnanalysedTable, ReadsByUuidTouchOnlyTheRowsOfTheUuid) {
  const std::string last = "backup-row-" + std::to_string(kRows - 1);  // the highest id
  // A create is refused while the uuid index is not unique (after the
  // locked read, which finds no row); an update goes through.
  auto save = [](const std::string& uuid, bool creates) {
    return [uuid, creates](infra::DbTransaction& txn) {
      Backup b;
      b.set_uuid(uuid);
      b.set_file_name("saved");
      Model m(*FindModelSpec("Backup"));
      infra::DbCache cache(nullptr);
      cache.Defer();
      auto saved = m.Save(txn, cache, false, &b, nullptr, false, true);
      if (creates) {
        EXPECT_TRUE(absl::StrContains(saved.status().message(), "has no unique index")) << saved.status();
      } else {
        EXPECT_TRUE(saved.ok()) << saved.status();
      }
      cache.Discard();
    };
  };
  struct Case {
    const char* name;
    std::string uuid;
    std::function<void(infra::DbTransaction&)> run;
  };
  const std::vector<Case> cases = {
      {"a refused create's locked read", "backup-new", save("backup-new", true)},
      {"an update's locked read of the newest row", last, save(last, false)},
      {"the unlocked read of a row",
       last,
       [&](infra::DbTransaction& txn) { EXPECT_TRUE(Model(*FindModelSpec("Backup")).Load(txn, last).ok()); }},
      {"the row lock of the transaction operations",
       "backup-new",
       [](infra::DbTransaction& txn) {
         Model m(*FindModelSpec("Backup"));
         EXPECT_TRUE(infra::IsDbNotFound(infra::SelectForUpdate(m, "backup-new", txn).status()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> reads = ReadsOf(c.run);
    ASSERT_EQ(reads.size(), 1u);
    for (int pages : PagesRead(reads[0], c.uuid)) EXPECT_LT(pages, 20) << reads[0];
  }
  // The rows sharing a uuid: the lowest id is the one read.
  Model m(*FindModelSpec("Backup"));
  auto txn = db_->Begin();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(infra::SelectForUpdate(m, "backup-row-7", *txn).ok());
  EXPECT_EQ(m.GetId(), 7);
  txn->Rollback();
  // What the read would cost in the primary key's order: the table at
  // least, so the counts above tell the two apart.
  for (int pages : PagesRead("SELECT * FROM \"api_backup\" WHERE \"uuid\" = $1 ORDER BY \"id\" LIMIT 1 FOR UPDATE",
                             "backup-new")) {
    EXPECT_GT(pages, 200);
  }
}

}  // namespace
}  // namespace kuv::models
