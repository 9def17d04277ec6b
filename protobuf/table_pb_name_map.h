// tablePbNameMap: the table name of a stored object type (its message name in
// small letters, shared by the configuration message and the "...Runtime"
// message) to the name the message types and database model are formed from.
// A fixed list: the object types, request types and test types that have
// tables. Immutable after first use; any number of threads may read it
// without a lock.
#pragma once

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace kuv::schema {

using TableNameMap = absl::flat_hash_map<std::string, std::string>;

// The table.
const TableNameMap& TablePbNameMap();

// The name stored for the table name; "" when there is none. Exact match: no
// case change, no trimming, no "runtime" cut. Logs nothing.
std::string GetPbName(std::string_view table_name);

// Whether the table holds at least one entry.
bool TableNameMapDidPopulate();

// The table name of an object type, from its name without "Runtime": the
// capitals A to Z made small, except where an alias gives the name the rest
// of the controller uses (the data-script set, `VSRaviZevizoSet`, is
// "vsdatascriptset" in every key, queue and uuid prefix).
std::string TableName(std::string_view pb_name);

// The small-letter form of a type name wherever the system derives one
// (table names, reference-cache keys and reference names, diff model
// names): A to Z made small; when that is an aliased type's name in small
// letters, alone or followed by "runtime", the alias stands in its place
// ("VSRaviZevizoSet" and "vsravizevizoset" give "vsdatascriptset",
// "vsravizevizosetruntime" gives "vsdatascriptsetruntime"). Other names
// are only made small.
std::string LowerCaseName(std::string_view name);

}  // namespace kuv::schema
