#include "models/table_sql.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace kuv::models {
namespace {

std::string ColumnType(const ColumnSpec& c) {
  std::string type;
  switch (c.kind) {
    case ColumnKind::kText:
    case ColumnKind::kRefText:
    case ColumnKind::kList: type = "text"; break;
    case ColumnKind::kRefId: type = "bigint"; break;
    case ColumnKind::kBool: type = "boolean"; break;
    case ColumnKind::kEnum: type = "integer"; break;
    case ColumnKind::kNumber: type = c.sql_type.empty() ? "double precision" : c.sql_type; break;
  }
  if (c.not_null) absl::StrAppend(&type, " NOT NULL");
  return type;
}

std::string CreateTableSql(const ModelSpec& spec) {
  std::vector<std::pair<std::string, std::string>> cols = {
      {"id", "bigserial PRIMARY KEY"},
      {"uuid", "text NOT NULL"},
      // Rows written by others may come without a slug; the worker always
      // writes one.
      {"slug", "text NOT NULL DEFAULT ''"},
      {"pb_data", "bytea"},
      // json, not jsonb: the view keeps its keys in the order they were written.
      {"json_data", "json"},
  };
  if (spec.shape == Shape::kExtension) {
    cols.emplace_back("pb_extension_data", "bytea");
    cols.emplace_back("json_extension_data", "json");
  }
  for (const ColumnSpec& c : spec.columns) cols.emplace_back(c.column, ColumnType(c));
  cols.emplace_back("_last_modified", "varchar(16) NOT NULL DEFAULT ''");

  size_t width = 0;
  for (const auto& [name, type] : cols) width = std::max(width, name.size() + 2);
  const std::string table = spec.Table();
  std::string out = absl::StrCat("CREATE TABLE IF NOT EXISTS \"", table, "\" (\n");
  for (size_t i = 0; i < cols.size(); ++i) {
    std::string quoted = absl::StrCat("\"", cols[i].first, "\"");
    quoted.resize(width, ' ');
    absl::StrAppend(&out, "  ", quoted, " ", cols[i].second, i + 1 < cols.size() ? ",\n" : "\n");
  }
  absl::StrAppend(&out, ");\n", "SELECT \"kuv_unique_uuid\"('", table, "');\n");
  return out;
}

// What is wrong with the index "<tbl>_uuid_key" of the table named by the
// SQL text expression `tbl`: NULL when it is the unique index on uuid that
// keeps one row per uuid and that an insert's ON CONFLICT ("uuid") finds;
// 'missing' when no relation has that name; 'invalid' when it has that form
// but a build of it failed (a concurrent build over rows that share a uuid
// leaves it so), so that no read or insert uses it; otherwise a phrase
// saying what the relation of that name is instead. The same text serves
// the upgrade's function and the worker's start-up check.
std::string UuidIndexFaultSql(const std::string& tbl) {
  return absl::StrCat(
      "(SELECT CASE\n"
      "    WHEN k.idx IS NULL THEN 'missing'\n"
      "    WHEN i.indexrelid IS NULL THEN 'not an index of this table'\n"
      "    WHEN NOT i.indisunique THEN 'an index that is not unique'\n"
      "    WHEN i.indpred IS NOT NULL THEN 'a partial index'\n"
      "    WHEN i.indexprs IS NOT NULL OR i.indnkeyatts <> 1 OR i.indkey[0] IS DISTINCT FROM a.attnum\n"
      "      THEN 'an index not on the uuid column alone'\n"
      "    WHEN NOT i.indimmediate THEN 'a deferrable index'\n"
      "    WHEN NOT (i.indisvalid AND i.indisready AND i.indislive) THEN 'invalid'\n"
      "  END\n"
      "  FROM (SELECT to_regclass(quote_ident(",
      tbl, " || '_uuid_key')) AS idx, to_regclass(quote_ident(", tbl,
      ")) AS rel) k\n"
      "  LEFT JOIN pg_index i ON i.indexrelid = k.idx AND i.indrelid = k.rel\n"
      "  LEFT JOIN pg_attribute a ON a.attrelid = k.rel AND a.attname = 'uuid' AND NOT a.attisdropped)");
}

// One row per uuid: a unique index. A database made before the index was
// unique keeps its rows; its old index is replaced when no uuid is stored
// twice, and otherwise stays, with a warning naming the table and the
// uuids to merge (the first ten, control characters shown as "?"), until
// the duplicates are merged by hand and the tables are applied again. An
// invalid index of that name (a failed build) is built again the same way.
// A relation of that name in any other form is left as it is, since it may
// be someone's: a warning says what to mend. The old index is dropped only
// once the unique one stands, so uuid look-ups always keep an index.
std::string UniqueUuidFunction() {
  return absl::StrCat(R"(CREATE OR REPLACE FUNCTION "kuv_unique_uuid"(tbl text) RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  fault text;
  shared bigint;
  first text;
BEGIN
  fault := )",
                      UuidIndexFaultSql("tbl"), R"(;
  IF fault IS NOT NULL AND fault NOT IN ('missing', 'invalid') THEN
    RAISE WARNING '%: % is %, not the unique index on uuid that keeps one row per uuid; drop it or give it another name, then apply the tables again',
      tbl, tbl || '_uuid_key', fault;
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid', tbl);
    RETURN;
  END IF;
  BEGIN
    IF fault = 'invalid' THEN
      EXECUTE format('DROP INDEX %I', tbl || '_uuid_key');
    END IF;
    EXECUTE format('CREATE UNIQUE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid_key', tbl);
    EXECUTE format('DROP INDEX IF EXISTS %I', tbl || '_uuid');
    IF fault = 'invalid' THEN
      RAISE WARNING '%: % was invalid (a build of it had failed) and is built anew', tbl, tbl || '_uuid_key';
    END IF;
  EXCEPTION WHEN unique_violation THEN
    EXECUTE format('SELECT count(*) FROM (SELECT 1 FROM %I GROUP BY "uuid" HAVING count(*) > 1) d', tbl) INTO shared;
    EXECUTE format('SELECT string_agg(quote_literal(regexp_replace(u, ''[[:cntrl:]]'', ''?'', ''g'')), '', '' ORDER BY u) '
                   'FROM (SELECT "uuid" AS u FROM %I GROUP BY "uuid" HAVING count(*) > 1 ORDER BY "uuid" LIMIT 10) d',
                   tbl) INTO first;
    RAISE WARNING '%: several rows share one uuid; its uuid index stays non-unique until they are merged: % uuid(s), %',
      tbl, shared, first;
    IF fault = 'invalid' THEN
      RAISE WARNING '%: % is invalid (its build failed over those rows) and is built anew once they are merged',
        tbl, tbl || '_uuid_key';
    END IF;
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid', tbl);
  END;
END
$fn$;
)");
}

}  // namespace

std::string AllModelTablesSql() {
  std::string out = UniqueUuidFunction();
  for (const ModelSpec& spec : AllModelSpecs()) {
    out += "\n";
    out += CreateTableSql(spec);
  }
  out += "\nDROP FUNCTION \"kuv_unique_uuid\"(text);\n";
  return out;
}

std::string UniqueUuidIndex(const std::string& table) { return table + "_uuid_key"; }

absl::Status NoUniqueUuidIndexError(const std::string& table) {
  return absl::FailedPreconditionError(absl::StrCat("table ", table, " has no unique index ", UniqueUuidIndex(table),
                                                    " on uuid: merge its rows that share a uuid and apply the "
                                                    "tables again"));
}

absl::Status UuidIndexFaultError(const UuidIndexFault& f) {
  const std::string index = UniqueUuidIndex(f.table);
  if (f.fault == "missing") return NoUniqueUuidIndexError(f.table);
  std::string mend;
  if (f.fault == "invalid") {
    mend = absl::StrCat(index, " is invalid (a build of it failed): merge its rows that share a uuid and apply the "
                               "tables again, which builds it anew");
  } else if (f.fault == "a deferrable index") {
    // Unique all the same, so no two rows share a uuid: only its form is
    // wrong, since no insert can use a deferrable index to find its row.
    mend = absl::StrCat(index, " is ", f.fault,
                        " (which no create can use to find its row): drop it or give it another name, and apply the "
                        "tables again");
  } else {
    mend = absl::StrCat(index, " is ", f.fault,
                        ": drop it or give it another name, merge any rows that share a uuid, and apply the tables "
                        "again");
  }
  return absl::FailedPreconditionError(
      absl::StrCat("table ", f.table, " has no unique index ", index, " on uuid: ", mend));
}

namespace {

// The look at the uuid indexes of these tables: its text and its one value.
// The table names are the models' own ([a-z0-9_]), quoted all the same.
std::pair<std::string, std::string> FaultsQuery(const std::vector<std::string>& tables) {
  std::vector<std::string> quoted;
  for (const std::string& table : tables) quoted.push_back(absl::StrCat("\"", table, "\""));
  return {absl::StrCat("SELECT tbl, fault FROM (SELECT tbl, ", UuidIndexFaultSql("tbl"),
                       " AS fault FROM unnest($1::text[]) AS tbl "
                       "WHERE to_regclass(quote_ident(tbl)) IS NOT NULL) f "
                       "WHERE fault IS NOT NULL ORDER BY tbl"),
          absl::StrCat("{", absl::StrJoin(quoted, ","), "}")};
}

std::vector<UuidIndexFault> FaultsFrom(const std::vector<infra::DbRow>& rows) {
  std::vector<UuidIndexFault> out;
  for (const auto& row : rows) out.push_back({row.at("tbl").value_or(""), row.at("fault").value_or("")});
  return out;
}

// What the process found of the uuid index of tables whose creates were
// refused: the refusal's SQLSTATE and the text it is given.
struct KnownRefusal {
  std::string state;
  absl::Status error;
};
struct KnownRefusals {
  std::mutex mu;
  std::map<std::string, KnownRefusal> tables;
  // Whether any is kept: a create that succeeds looks no further otherwise.
  std::atomic<bool> any{false};
};
KnownRefusals& TheKnownRefusals() {
  static KnownRefusals* k = new KnownRefusals;
  return *k;
}

// The SQLSTATE an insert's ON CONFLICT ("uuid") meets with such an index: a
// deferrable one is found but cannot be used; no other form is found.
std::string RefusalStateOf(const UuidIndexFault& f) {
  return f.fault == "a deferrable index" ? kDeferrableArbiterState : "42P10";
}

}  // namespace

absl::StatusOr<std::vector<UuidIndexFault>> UuidIndexFaults(infra::Db& db) {
  std::vector<std::string> tables;
  for (const ModelSpec& spec : AllModelSpecs()) tables.push_back(spec.Table());
  auto [sql, value] = FaultsQuery(tables);
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(sql, {value});
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  return FaultsFrom(*rows);
}

absl::Status CreateRefusedError(infra::DbTransaction& txn, const std::string& table, const absl::Status& failure) {
  const std::string state = infra::SqlState(failure);
  KnownRefusals& known = TheKnownRefusals();
  {
    std::lock_guard lock(known.mu);
    auto it = known.tables.find(table);
    if (it != known.tables.end() && it->second.state == state) return it->second.error;
  }
  // The create's transaction has failed: its connection, rolled back,
  // looks at the index (a second connection could be long in coming while
  // this one is held).
  auto [sql, value] = FaultsQuery({table});
  auto rows = txn.QueryAfterRollback(failure, sql, {value});
  if (rows.ok()) {
    const std::vector<UuidIndexFault> faults = FaultsFrom(*rows);
    if (!faults.empty()) {
      absl::Status error = UuidIndexFaultError(faults.front());
      std::lock_guard lock(known.mu);
      known.tables[table] = {state, error};
      known.any = true;
      return error;
    }
  }
  if (state == kDeferrableArbiterState) return UuidIndexFaultError({table, "a deferrable index"});
  std::string why = rows.ok() ? "" : absl::StrCat(" (its index not looked at: ", rows.status().message(), ")");
  return absl::FailedPreconditionError(absl::StrCat("table ", table, " has no unique index on uuid that a create "
                                                    "can use, its refusal: ", failure.message(), why));
}

void ForgetCreateRefusal(const std::string& table) {
  KnownRefusals& known = TheKnownRefusals();
  if (!known.any.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(known.mu);
  known.tables.erase(table);
  known.any = !known.tables.empty();
}

absl::StatusOr<std::vector<std::string>> TablesWithoutUniqueUuid(infra::Db& db) {
  auto faults = UuidIndexFaults(db);
  if (!faults.ok()) return faults.status();
  std::vector<std::string> out;
  for (const UuidIndexFault& f : *faults) out.push_back(f.table);
  return out;
}

void LogTablesWithoutUniqueUuid(infra::Db& db) {
  auto faults = UuidIndexFaults(db);
  if (!faults.ok()) {
    LOG(ERROR) << "unique uuid indexes of the model tables not checked: " << faults.status().message();
    return;
  }
  std::map<std::string, KnownRefusal> found;
  for (const UuidIndexFault& f : *faults) {
    absl::Status error = UuidIndexFaultError(f);
    LOG(ERROR) << error.message();
    found[f.table] = {RefusalStateOf(f), std::move(error)};
  }
  KnownRefusals& known = TheKnownRefusals();
  std::lock_guard lock(known.mu);
  known.tables = std::move(found);
  known.any = !known.tables.empty();
}

}  // namespace kuv::models
