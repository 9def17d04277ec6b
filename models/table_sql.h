// The tables of the models, as the SQL that creates them: id, uuid, slug,
// the message in its wire encoding and its JSON view, the extension columns
// of extension models, the model's own columns in row order,
// _last_modified; and a unique index on uuid, by which every read finds a
// row and which keeps one row per uuid.
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "infra/db.h"
#include "models/model_rows.h"

namespace kuv::models {

// CREATE TABLE and the uuid index of every model, in registration order;
// idempotent, and safe to apply to a database made by an earlier layout.
std::string AllModelTablesSql();

// The name of a table's unique index on uuid ("api_pool_uuid_key").
std::string UniqueUuidIndex(const std::string& table);
// The error of a create in a table that lacks that index.
absl::Status NoUniqueUuidIndexError(const std::string& table);

// A model table whose index "<table>_uuid_key" is not the unique index on
// uuid that its creates rely on, and what it is instead: "missing" (no
// relation of that name), "invalid" (a build of it failed), or a phrase
// such as "a partial index" or "an index that is not unique".
struct UuidIndexFault {
  std::string table;
  std::string fault;
};
// The model tables of the database without a usable unique uuid index, in
// name order. Tables the database does not have are not listed.
absl::StatusOr<std::vector<UuidIndexFault>> UuidIndexFaults(infra::Db& db);
// The names of those tables.
absl::StatusOr<std::vector<std::string>> TablesWithoutUniqueUuid(infra::Db& db);
// The error naming such a table and what to mend.
absl::Status UuidIndexFaultError(const UuidIndexFault& fault);
// The SQLSTATE of an insert whose ON CONFLICT target is a deferrable index.
inline constexpr char kDeferrableArbiterState[] = "55000";
// The refusal of a create in `table` whose insert found no unique index on
// uuid it could use (42P10), or found it deferrable (55000): the table, its
// index and what to mend, as the start-up check says them. The process
// keeps what it found of each table's index with the SQLSTATE of the
// refusal: a later refusal of the same SQLSTATE is given that text at once;
// only one of another SQLSTATE (the index changed form) looks again, on
// txn's own connection once txn is rolled back (txn stays failed).
absl::Status CreateRefusedError(infra::DbTransaction& txn, const std::string& table, const absl::Status& failure);
// A create in `table` was not refused (its index serves creates again): a
// later refusal looks at the index anew.
void ForgetCreateRefusal(const std::string& table);
// Logs each of them at error level, or why the check could not run; what
// it found is what later refusals in those tables say.
void LogTablesWithoutUniqueUuid(infra::Db& db);

}  // namespace kuv::models
