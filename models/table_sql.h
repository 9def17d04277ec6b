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

// The model tables of the database that lack their unique uuid index (an
// upgrade left them with rows that share a uuid), in name order. Tables
// the database does not have are not listed.
absl::StatusOr<std::vector<std::string>> TablesWithoutUniqueUuid(infra::Db& db);
// Logs each of them at error level, or why the check could not run.
void LogTablesWithoutUniqueUuid(infra::Db& db);

}  // namespace kuv::models
