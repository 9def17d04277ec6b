// The look-up of the row that holds a unique value a change met, on a real
// PostgreSQL: a DBA's unique index over keys of every kind of column and
// value (a boolean, a line break, ", " inside the values of a key of two
// columns, a null that the index holds equal to another, a collation of
// the index's own) and an index whose name holds a double quote. The
// refusal comes from the server as a write meets it; the look-up must name
// the row that holds the key, and every read it makes must be one the
// index serves (no scan of the table per look-up, however large it grows).

#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "controller/runnotifications/unique_holder.h"
#include "infra/db.h"
#include "tests/support/process_db.h"
#include "tests/support/servers.h"

namespace kuv::runnotif_test {
namespace {

using controller::runnotifications::FindUniqueHolders;
using controller::runnotifications::UniqueHolderReads;
using controller::runnotifications::UniqueHolders;

class UniqueHolderLookUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    pg_ = testing::PostgresServer::Start(&err).release();
    ASSERT_NE(pg_, nullptr) << err;
    auto opened = testing::OpenDb(*pg_);
    ASSERT_TRUE(opened.ok()) << opened.status();
    db_ = opened->release();
  }

  void Sql(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(pg_->RunSql(sql, &err)) << err;
  }

  // Inserts `values` into `table`: the server's refusal, or ok once
  // stored.
  absl::Status Insert(const std::string& table, const std::string& columns, const std::vector<std::string>& values) {
    auto txn = db_->Begin();
    if (!txn.ok()) return txn.status();
    std::string marks;
    for (size_t i = 0; i < values.size(); ++i) marks += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
    auto done = txn->Exec("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", values);
    if (!done.ok()) return done.status();
    return txn->Commit();
  }

  // The plan of a read, with sequential scans priced out: an index that can
  // serve it shows. nullopt for a read whose values their types refuse (a
  // wrong way of parting the key's text, which the look-up passes over).
  std::optional<std::string> Plan(const infra::DbStatement& read) {
    auto txn = db_->Begin();
    if (!txn.ok()) return txn.status().ToString();
    if (auto off = txn->Exec("SET LOCAL enable_seqscan = off"); !off.ok()) return off.status().ToString();
    std::vector<std::string> params;
    for (const auto& v : read.params.values) params.push_back(v.value_or(""));
    auto rows = txn->Query("EXPLAIN " + read.sql, params);
    txn->Rollback();
    if (!rows.ok() && infra::SqlState(rows.status()).rfind("22", 0) == 0) return std::nullopt;
    if (!rows.ok()) return rows.status().ToString();
    std::string out;
    for (const auto& row : *rows) out += row.begin()->second.value_or("") + "\n";
    return out;
  }
  // The index's name as a plan names it.
  std::string PlanName(const std::string& index) {
    auto txn = db_->Begin();
    if (!txn.ok()) return "";
    auto rows = txn->Query("SELECT quote_ident($1) AS q", {index});
    txn->Rollback();
    return rows.ok() && !rows->empty() ? rows->front().at("q").value_or("") : "";
  }

  static inline testing::PostgresServer* pg_ = nullptr;
  static inline infra::Db* db_ = nullptr;
};

// Each form: the table's index (its name, quoted as SQL wants it, and the
// rows already stored), the insert the index refuses, and who holds it.
TEST_F(UniqueHolderLookUp, TheHolderOfEveryKindOfKeyIsFoundThroughTheIndex) {
  struct Form {
    const char* name;
    const char* index;  // as the server names it
    const char* create;  // $T the table, $I the index quoted
    const char* columns;
    std::vector<std::vector<std::string>> stored;  // uuid first
    std::vector<std::string> refused;              // uuid first
    std::vector<std::string> holders;
  };
  const std::vector<Form> forms = {
      {"a boolean part of the key", "holders_flag",
       "CREATE UNIQUE INDEX $I ON $T (name, (n > 0))", "uuid, name, n",
       {{"flag-b", "x", "1"}, {"flag-c", "x", "0"}}, {"flag-a", "x", "7"}, {"flag-b"}},
      {"a line break in the value", "holders_lines", "CREATE UNIQUE INDEX $I ON $T (name)", "uuid, name",
       {{"lines-b", "two\nlines"}, {"lines-c", "two; lines"}}, {"lines-a", "two\nlines"}, {"lines-b"}},
      {"\", \" in the values of a key of two columns (both readings are stored)", "holders_pairs",
       "CREATE UNIQUE INDEX $I ON $T (name, zone)", "uuid, name, zone",
       {{"pairs-b", "p, q", "r"}, {"pairs-c", "p", "q, r"}}, {"pairs-a", "p, q", "r"}, {"pairs-b", "pairs-c"}},
      {"\", \" in the values, one reading a number", "holders_numbers", "CREATE UNIQUE INDEX $I ON $T (name, n)",
       "uuid, name, n", {{"numbers-b", "s, 5", "6"}}, {"numbers-a", "s, 5", "6"}, {"numbers-b"}},
      {"a double quote in the index's name", "holders \"quoted\" name",
       "CREATE UNIQUE INDEX $I ON $T (lower(name)) WHERE uuid LIKE 'quoted-%'", "uuid, name",
       {{"quoted-b", "Q"}, {"other-c", "q"}}, {"quoted-a", "q"}, {"quoted-b"}},
      {"a null held equal to another", "holders_nulls",
       "CREATE UNIQUE INDEX $I ON $T (name, zone) NULLS NOT DISTINCT", "uuid, name",
       {{"nulls-b", "nameless zone"}}, {"nulls-a", "nameless zone"}, {"nulls-b"}},
      {"the index's own collation", "holders_collated", "CREATE UNIQUE INDEX $I ON $T (name COLLATE \"C\")",
       "uuid, name", {{"collated-b", "Ä"}}, {"collated-a", "Ä"}, {"collated-b"}},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string table = "holders";
    const std::string quoted_index = infra::DbTransaction::QuoteName(f.index);
    Sql("DROP TABLE IF EXISTS holders; CREATE TABLE holders (id serial, uuid text, name text, zone text, n int); " +
        absl::StrReplaceAll(f.create, {{"$T", table}, {"$I", quoted_index}}));
    for (const auto& row : f.stored) ASSERT_TRUE(Insert(table, f.columns, row).ok()) << "stored row refused";
    const absl::Status refused = Insert(table, f.columns, f.refused);
    ASSERT_EQ(infra::SqlState(refused), "23505") << refused;
    const std::optional<infra::DbViolation> violation = infra::ViolationOf(refused);
    ASSERT_TRUE(violation.has_value()) << refused;
    EXPECT_EQ(violation->constraint, f.index);

    auto txn = db_->Begin();
    ASSERT_TRUE(txn.ok());
    absl::StatusOr<UniqueHolders> found = FindUniqueHolders(*txn, *violation, f.refused.front());
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(found->found, UniqueHolders::Found::kHolders);
    EXPECT_THAT(found->holders, ::testing::UnorderedElementsAreArray(f.holders));
    // A refusal that names no schema (a trigger's of a DBA's) names an index
    // of a table this session sees.
    infra::DbViolation schemaless = *violation;
    schemaless.schema.clear();
    absl::StatusOr<UniqueHolders> found_too = FindUniqueHolders(*txn, schemaless, f.refused.front());
    ASSERT_TRUE(found_too.ok()) << found_too.status();
    EXPECT_THAT(found_too->holders, ::testing::UnorderedElementsAreArray(f.holders));
    auto reads = UniqueHolderReads(*txn, *violation, f.refused.front());
    txn->Rollback();
    ASSERT_TRUE(reads.ok()) << reads.status();
    ASSERT_FALSE(reads->empty());
    int planned = 0;
    for (const infra::DbStatement& read : *reads) {
      const std::optional<std::string> plan = Plan(read);
      if (!plan.has_value()) continue;
      ++planned;
      const std::string index = PlanName(f.index);
      EXPECT_TRUE(absl::StrContains(*plan, "Index Scan using " + index + " on ") ||
                  absl::StrContains(*plan, "Index Scan on " + index))
          << read.sql << "\n" << *plan;
      EXPECT_THAT(*plan, ::testing::HasSubstr("Index Cond")) << read.sql << "\n" << *plan;
      EXPECT_THAT(*plan, ::testing::Not(::testing::HasSubstr("Seq Scan"))) << read.sql << "\n" << *plan;
    }
    EXPECT_GT(planned, 0);
  }
}

// What the look-up says when it finds no holder: the value freed since the
// refusal, the index dropped since (or built again under another name), a
// table whose rows carry no uuid, and a refusal that names no key.
TEST_F(UniqueHolderLookUp, NoHolderIsFoundWhereNoneCanBeNamed) {
  Sql("DROP TABLE IF EXISTS holders; CREATE TABLE holders (id serial, uuid text, name text, zone text, n int); "
      "CREATE UNIQUE INDEX holders_names ON holders (name); INSERT INTO holders (uuid, name) VALUES ('b', 'x')");
  const absl::Status refused = Insert("holders", "uuid, name", {"a", "x"});
  ASSERT_EQ(infra::SqlState(refused), "23505") << refused;
  const infra::DbViolation violation = *infra::ViolationOf(refused);
  auto look = [&](const infra::DbViolation& v) {
    auto txn = db_->Begin();
    EXPECT_TRUE(txn.ok());
    auto found = FindUniqueHolders(*txn, v, "a");
    EXPECT_TRUE(found.ok()) << found.status();
    return found.ok() ? found->found : UniqueHolders::Found::kHolders;
  };
  Sql("UPDATE holders SET name = 'y' WHERE uuid = 'b'");
  EXPECT_EQ(look(violation), UniqueHolders::Found::kFree) << "the value freed";
  Sql("UPDATE holders SET name = 'x' WHERE uuid = 'b'; ALTER INDEX holders_names RENAME TO holders_names_2");
  EXPECT_EQ(look(violation), UniqueHolders::Found::kFree) << "the index gone by that name";
  infra::DbViolation wordless = violation;
  wordless.detail.clear();
  EXPECT_EQ(look(wordless), UniqueHolders::Found::kUnknown) << "no key in the refusal";
  Sql("DROP TABLE holders; CREATE TABLE holders (id serial, name text); "
      "CREATE UNIQUE INDEX holders_names ON holders (name); INSERT INTO holders (name) VALUES ('x')");
  const absl::Status no_uuid = Insert("holders", "name", {"x"});
  ASSERT_TRUE(infra::ViolationOf(no_uuid).has_value()) << no_uuid;
  EXPECT_EQ(look(*infra::ViolationOf(no_uuid)), UniqueHolders::Found::kUnknown) << "rows without a uuid";
}

}  // namespace
}  // namespace kuv::runnotif_test
