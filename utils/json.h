// Schema messages to and from JSON text in protobuf's JSON mapping, with the
// schema's own field names (snake_case), enum values by name, unset fields
// left out and no whitespace. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::utils {

// The JSON text of m. A set field is written even when it equals its
// default. A message with an unset required field (its own or a nested
// message's) has no JSON form: that is a fault of the caller, and the
// process ends through a fatal log entry naming the fields.
std::string MarshalJson(const google::protobuf::Message& m);

// As MarshalJson, but returns the failure instead of ending the process.
absl::StatusOr<std::string> TryMarshalJson(const google::protobuf::Message& m);

// Replaces the content of *m with the JSON text. Members that m's type does
// not define are ignored. Fails with the parser's error, or when a required
// field is still unset afterwards; *m's content is then not to be relied on.
absl::Status UnmarshalJson(std::string_view text, google::protobuf::Message* m);

}  // namespace kuv::utils
