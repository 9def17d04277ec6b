// The tables of the models, as the SQL that creates them: id, uuid, slug,
// the message in its wire encoding and its JSON view, the extension columns
// of extension models, the model's own columns in row order,
// _last_modified; and a unique index on uuid, by which every read finds a
// row and which keeps one row per uuid.
#pragma once

#include <string>

#include "models/model_rows.h"

namespace kuv::models {

// CREATE TABLE and the uuid index of every model, in registration order;
// idempotent, and safe to apply to a database made by an earlier layout.
std::string AllModelTablesSql();

}  // namespace kuv::models
