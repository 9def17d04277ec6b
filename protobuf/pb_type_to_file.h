// pb_type_file_map: CamelCase type name (see type_name.h) of every message and
// enum type of the schemas to the bare name of the schema file declaring it
// ("clustering.proto"). The serializer writes that file name into the type
// description behind a message.
//
// Covers the schema files of libkuvmsg and the schemas the worker compiles
// itself, except the files that define gRPC services: their types have no
// entry. Derived once, at first use, from the generated pool; immutable
// afterwards, so any number of threads may read it without a lock.
#pragma once

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace kuv::schema {

using TypeToFileMap = absl::flat_hash_map<std::string, std::string>;

// The table.
const TypeToFileMap& PbTypeFileMap();

// The schema file of the type; "" when the table has no entry. The name
// matches exactly, case included. Logs nothing.
std::string GetTypeToFile(std::string_view type_name);

// Whether the table holds at least one entry.
bool TypeToFileMapDidPopulate();

}  // namespace kuv::schema
