// The declared points of every database model: one immutable row per model
// (its registered name, stored message, shape, own columns, diff names), the
// registry built from those rows in registration order, and the global
// object types. The engine of models/model.h does everything else the same
// way for every model.
//
// Thread-safe: every table here is built once on first use and only read
// afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "infra/db.h"

namespace kuv::models {

enum class Shape {
  kConfig,       // one configuration message
  kRuntimeOnly,  // one runtime message
  kExtension,    // a configuration message and an extension built from a runtime message
};

// How FromNative fills a column from the JSON view.
enum class ColumnKind {
  kText,     // text, copied
  kRefText,  // a reference URI, stored as its uuid
  kRefId,    // a reference URI, stored as the id of the referenced row
  kBool,
  kEnum,     // the value's name, stored as its number
  kNumber,   // a JSON number
  kList,     // a list, stored as its compact JSON text
};

struct ColumnSpec {
  std::string column;  // "tenant_ref_id"
  std::string key;     // JSON key of the view: "tenant_ref"
  ColumnKind kind = ColumnKind::kText;
  bool write_back = false;  // ToNative puts the value back under `key`
  bool not_null = false;
  std::string ref_path;   // kRefId: the reference-table path naming the target ("root.tenant_uuid")
  std::string enum_type;  // kEnum: full name of the enumeration
  std::string sql_type;   // kNumber: "bigint", "integer" or "double precision"
  bool unsigned32 = false;  // kNumber: an unsigned 32-bit field, stored as the low 32 bits of
                            // the number truncated toward zero (sql_type "bigint")
};

struct ModelSpec {
  std::string name;     // registered name and stored message ("Backup")
  Shape shape = Shape::kConfig;
  std::string runtime_message;    // kExtension: the runtime message it takes
  std::string extension_message;  // kExtension: the stored extension message
  std::vector<ColumnSpec> columns;  // own columns, in row order
  std::string diff_name;            // SaveDiff's model name; empty: no diff
  std::string extension_diff_name;  // the extension's diff (VirtualService)

  std::string Table() const;       // "api_backup"
  std::string UuidPrefix() const;  // "backup-"
};

// Every model, in registration order.
const std::vector<ModelSpec>& AllModelSpecs();
// The spec of a registered name, or null.
const ModelSpec* FindModelSpec(std::string_view name);

// The global object types, whose URIs carry no uuid.
const std::vector<std::string>& GlobalApiList();
// Exact, case-sensitive.
bool IsGlobalApi(std::string_view obj_type);

// The registry: a new, empty model of a registered name; NotFound naming
// the name for any other.
absl::StatusOr<std::unique_ptr<infra::BaseModel>> MakeModelByName(std::string_view name);
// A new, empty model for a table key ("cloud", "vimgrvm"): the message name
// of the key, with "Runtime" appended when is_runtime is set or the name
// begins with "VIMgr".
absl::StatusOr<std::unique_ptr<infra::BaseModel>> MakeModelByTableName(std::string_view table_key,
                                                                        bool is_runtime);
// The model name MakeModelByTableName resolves a key to.
std::string ModelNameForTable(std::string_view table_key, bool is_runtime);

}  // namespace kuv::models
