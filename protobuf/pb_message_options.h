// pbMessageOptionsMap: the custom message options that the schemas' top-level
// messages set explicitly, by message name and option name. The datastore
// reads `db_notification` through GetExtensionValueAsBool and tests the
// presence of `base_obj_db_notification` (present means: no base-object twin).
//
// Derived once, at first use, from the descriptors of every schema file of
// libkuvmsg except robot_topology.proto; immutable afterwards, so any number
// of threads may read it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

namespace kuv::schema {

// An option's value by its declared type: bool as set (false included), enum
// as its number, string and message options as "" (only presence counts).
using MessageOptionValue = std::variant<bool, int64_t, std::string>;
// Option name (as options.proto declares it) to value.
using MessageOptionEntries = absl::flat_hash_map<std::string, MessageOptionValue>;
// Message name to the options it sets; every message here sets at least one.
using MessageOptionsMap = absl::flat_hash_map<std::string, MessageOptionEntries>;

// The table. Names match exactly, case included.
const MessageOptionsMap& PbMessageOptionsMap();

// Whether the message sets the option (whatever its value).
bool HasMessageOption(std::string_view pb_message_name, std::string_view extension_name);

// The value of a boolean option the message sets. Absent message or option:
// NotFound with "Could not find extension value for [protobuf, extension
// name]: [<message>, <option>]". An entry that holds no boolean answers
// InvalidArgument with the same text (no caller asks for one). Logs nothing.
absl::StatusOr<bool> GetExtensionValueAsBool(std::string_view pb_message_name,
                                             std::string_view extension_name);

}  // namespace kuv::schema
