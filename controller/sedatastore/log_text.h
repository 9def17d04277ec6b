// How the SE datastore prints values into its log lines: objects with their
// sensitive fields masked, and long texts cut, with their length; and
// identifiers escaped.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "google/protobuf/message.h"

namespace kuv::controller::sedatastore {

// Longest text a log line prints of one value.
inline constexpr size_t kLogValueLimit = 4096;

// format with each "%v" / "%+v" replaced by the next value, in order.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values);

// The compact text form of m, with every sensitive field shown as
// "<sensitive>", cut to kLogValueLimit.
std::string LogText(const google::protobuf::Message& m);
// A diff payload of a message of type `type` (null: unknown, every string
// masked) with the sensitive values masked, cut to kLogValueLimit; only its
// length when it is not JSON or nests deeper than a replay takes.
std::string LogPayload(std::string_view payload, const google::protobuf::Descriptor* type);
// An identifier from outside (uuid, model, table, file name) as a log line
// or an error text prints it: escaped and cut (utils::LogSafe), so that no
// value can end a line or forge another.
std::string Bounded(std::string text);

}  // namespace kuv::controller::sedatastore
