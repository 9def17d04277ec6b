#include "models/table_sql.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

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

}  // namespace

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
  absl::StrAppend(&out, ");\n", "CREATE INDEX IF NOT EXISTS \"", table, "_uuid\" ON \"", table, "\" (\"uuid\");\n");
  return out;
}

std::string AllModelTablesSql() {
  std::string out;
  for (const ModelSpec& spec : AllModelSpecs()) {
    if (!spec.has_row) continue;
    if (!out.empty()) out += "\n";
    out += CreateTableSql(spec);
  }
  return out;
}

}  // namespace kuv::models
