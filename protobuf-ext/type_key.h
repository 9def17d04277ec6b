// The type key of a message type: "kuvproto." and the type's CamelCase type
// name. Every per-type registry is keyed by it, so registration and dispatch
// derive it the same way. Stateless; any thread.
#pragma once

#include <string>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace kuv::ext {

std::string TypeKey(const google::protobuf::Descriptor& type);
// The key of the message's concrete type; the empty text for no message.
std::string TypeKey(const google::protobuf::Message* msg);

}  // namespace kuv::ext
