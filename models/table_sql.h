// The table of a model with its own row layout, as the SQL that creates it:
// id, uuid, slug, the message in its wire encoding and its JSON view, the
// extension columns of extension models, the model's own columns in row
// order, _last_modified; and an index on uuid, by which every read finds it.
#pragma once

#include <string>

#include "models/model_rows.h"

namespace kuv::models {

// CREATE TABLE and CREATE INDEX, idempotent.
std::string CreateTableSql(const ModelSpec& spec);
// Those of every model with a row layout, in registration order.
std::string AllModelTablesSql();

}  // namespace kuv::models
