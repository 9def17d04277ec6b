// Texts of the schema lookup tables: the keys of the service-options table,
// the lookup error and the start-up failures.
#pragma once

namespace kuv::schema {

// Keys of a method entry in the service-options table.
inline constexpr char kInputType[] = "input_type";
inline constexpr char kOutputType[] = "output_type";
inline constexpr char kQName[] = "q_name";
inline constexpr char kRpcTimeout[] = "rpc_timeout";
inline constexpr char kMethodAsync[] = "method_async";
// Value of "method_async" for an asynchronous method.
inline constexpr char kTrue[] = "true";
// "q_name" of a method whose method and service set no queue.
inline constexpr char kNoQueue[] = "None";

// GetExtensionValueAsBool: message name, then option name, inserted unchanged.
inline constexpr char kExtensionNotFound[] =
    "Could not find extension value for [protobuf, extension name]: [%s, %s]";

// Written to standard error when a lookup table is empty at start-up.
inline constexpr char kServiceOptionsEmpty[] = "service options map did not populate";
inline constexpr char kTypeToFileEmpty[] = "type to file map did not populate";
inline constexpr char kTableNameEmpty[] = "table name map did not populate";

// Exit status of a start-up that finds an empty lookup table.
inline constexpr int kEmptyTableExitStatus = 2;

}  // namespace kuv::schema
