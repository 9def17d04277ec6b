// The envelope of every message the worker puts on redis or sends to the
// event listener: the message's own serialization followed by its
// PBDescription (schema file and type name), so that any reader can tell
// which schema message the bytes hold. gRPC messages are not wrapped.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::infra {

// The message's bytes followed by its description, unless the bytes already
// end with exactly that description (a message parsed from an envelope keeps
// the old one among its unknown fields). Fails, and logs once, when the
// message lacks a required field; nothing is written then.
absl::StatusOr<std::string> ProtobufSerialize(const google::protobuf::Message* message);

// Clears the message and parses the bytes into it; the trailing description
// is kept among the message's unknown fields. A message left without a
// required field is an error, with the parsed content kept.
absl::Status ProtobufParse(std::string_view bytes, google::protobuf::Message* message);

// The message's type name: its schema name, a nested type as the outer name
// followed by the inner one in CamelCase ("QueueStatsQueueInfo").
std::string GetProtoTypeName(const google::protobuf::Message& message);

// GetProtoTypeName, or "" when no message is given.
std::string GetProtobufName(const google::protobuf::Message* message);

// The string field read by its getter's name ("GetTenantUuid" reads
// tenant_uuid), its default when unset; "" when no message is given, the type
// has no such field or the field is no singular string.
std::string GenericProtobufGetMethodValAsString(const google::protobuf::Message* message,
                                                std::string_view getter);

// The message's tenant_uuid, or "".
std::string GenericProtobufGetTenantUuid(const google::protobuf::Message* message);

}  // namespace kuv::infra
