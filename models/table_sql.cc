#include "models/table_sql.h"

#include <algorithm>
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

// One row per uuid: a unique index. A database made before the index was
// unique keeps its rows; its old index is replaced when no uuid is stored
// twice, and otherwise stays, with a warning naming the table and the
// uuids to merge (the first ten, control characters shown as "?"), until
// the duplicates are merged by hand and the tables are applied again.
constexpr char kUniqueUuidFunction[] = R"(CREATE OR REPLACE FUNCTION "kuv_unique_uuid"(tbl text) RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  shared bigint;
  first text;
BEGIN
  EXECUTE format('CREATE UNIQUE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid_key', tbl);
  EXECUTE format('DROP INDEX IF EXISTS %I', tbl || '_uuid');
EXCEPTION WHEN unique_violation THEN
  EXECUTE format('SELECT count(*) FROM (SELECT 1 FROM %I GROUP BY "uuid" HAVING count(*) > 1) d', tbl) INTO shared;
  EXECUTE format('SELECT string_agg(quote_literal(regexp_replace(u, ''[[:cntrl:]]'', ''?'', ''g'')), '', '' ORDER BY u) '
                 'FROM (SELECT "uuid" AS u FROM %I GROUP BY "uuid" HAVING count(*) > 1 ORDER BY "uuid" LIMIT 10) d',
                 tbl) INTO first;
  RAISE WARNING '%: several rows share one uuid; its uuid index stays non-unique until they are merged: % uuid(s), %',
    tbl, shared, first;
  EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid', tbl);
END
$fn$;
)";

}  // namespace

std::string AllModelTablesSql() {
  std::string out = kUniqueUuidFunction;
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

absl::StatusOr<std::vector<std::string>> TablesWithoutUniqueUuid(infra::Db& db) {
  // The table names are the models' own ([a-z0-9_]), quoted all the same.
  std::vector<std::string> quoted;
  for (const ModelSpec& spec : AllModelSpecs()) quoted.push_back(absl::StrCat("\"", spec.Table(), "\""));
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(
      "SELECT t FROM unnest($1::text[]) AS t WHERE to_regclass(quote_ident(t)) IS NOT NULL AND NOT EXISTS ("
      "SELECT 1 FROM pg_index i WHERE i.indexrelid = to_regclass(quote_ident(t || '_uuid_key')) "
      "AND i.indrelid = to_regclass(quote_ident(t)) AND i.indisunique AND i.indpred IS NULL) ORDER BY t",
      {absl::StrCat("{", absl::StrJoin(quoted, ","), "}")});
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(row.at("t").value_or(""));
  return out;
}

void LogTablesWithoutUniqueUuid(infra::Db& db) {
  auto tables = TablesWithoutUniqueUuid(db);
  if (!tables.ok()) {
    LOG(ERROR) << "unique uuid indexes of the model tables not checked: " << tables.status().message();
    return;
  }
  for (const std::string& t : *tables) LOG(ERROR) << NoUniqueUuidIndexError(t).message();
}

}  // namespace kuv::models
