// Shorthands for the model rows: how a column of a model's table is filled
// from the JSON view, and the index the row files fill their models through.
#pragma once

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "models/model_rows.h"

namespace kuv::models::rows {

// A text column copied from the view key of the same name.
inline ColumnSpec Text(std::string name, bool write_back, bool not_null = false) {
  ColumnSpec c;
  c.column = name;
  c.key = std::move(name);
  c.kind = ColumnKind::kText;
  c.write_back = write_back;
  c.not_null = not_null;
  return c;
}

// A text column holding the uuid of the reference URI under `key`.
inline ColumnSpec RefText(std::string key, bool write_back) {
  ColumnSpec c;
  c.column = key;
  c.key = std::move(key);
  c.kind = ColumnKind::kRefText;
  c.write_back = write_back;
  return c;
}

inline ColumnSpec Bool(std::string name, bool not_null) {
  ColumnSpec c;
  c.column = name;
  c.key = std::move(name);
  c.kind = ColumnKind::kBool;
  c.not_null = not_null;
  return c;
}

// A reference id column of the field `field` ("tenant"): key "tenant_ref",
// column "tenant_ref_id", target from "root.tenant_uuid".
inline ColumnSpec RefId(const std::string& field, bool not_null = false) {
  ColumnSpec c;
  c.column = field + "_ref_id";
  c.key = field + "_ref";
  c.kind = ColumnKind::kRefId;
  c.not_null = not_null;
  c.ref_path = "root." + field + "_uuid";
  return c;
}

// An enumeration stored as the number of the value named under `name`.
inline ColumnSpec Enum(std::string name, std::string enum_type, bool not_null = false) {
  ColumnSpec c;
  c.column = name;
  c.key = std::move(name);
  c.kind = ColumnKind::kEnum;
  c.enum_type = std::move(enum_type);
  c.not_null = not_null;
  return c;
}

// A number; sql_type is "bigint", "integer" or "double precision".
inline ColumnSpec Number(std::string name, std::string sql_type, bool not_null = false) {
  ColumnSpec c;
  c.column = name;
  c.key = std::move(name);
  c.kind = ColumnKind::kNumber;
  c.sql_type = std::move(sql_type);
  c.not_null = not_null;
  return c;
}

// An unsigned 32-bit number: the JSON number truncated toward zero, its
// low 32 bits stored.
inline ColumnSpec Uint32(std::string name) {
  ColumnSpec c = Number(std::move(name), "bigint");
  c.unsigned32 = true;
  return c;
}

// A list, stored as its compact JSON text.
inline ColumnSpec List(std::string name, bool not_null = false) {
  ColumnSpec c;
  c.column = name;
  c.key = std::move(name);
  c.kind = ColumnKind::kList;
  c.not_null = not_null;
  return c;
}

// The models by registered name, for the row files to fill in.
class RowIndex {
 public:
  explicit RowIndex(std::vector<ModelSpec>& all);
  // The model of a registered name; a name that is not registered is a
  // fault of the row files and ends start-up.
  ModelSpec& operator[](std::string_view name);

 private:
  absl::flat_hash_map<std::string, ModelSpec*> by_name_;
};

// The row files, each filling the models of one group.
void FillAlertToErrorPageRows(RowIndex& rows);
void FillGslbToPkiRows(RowIndex& rows);
void FillSystemToWebhookRows(RowIndex& rows);

}  // namespace kuv::models::rows
