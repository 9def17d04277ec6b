// CamelCase type names: the names by which the worker knows message and enum
// types in type descriptions and in the type-to-file table. The message
// classes keep the schema names; for types such as `cc_verify_login_req` or a
// nested `queue_info` the two differ ("CcVerifyLoginReq",
// "QueueStatsQueueInfo").
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
}  // namespace google::protobuf

namespace kuv::schema {

// The CamelCase form of a type's name path ("QueueStats.queue_info"; the
// names of the enclosing messages, outermost first, then the type's own, no
// package): the names are joined with "_", then every "_" directly before a
// lower-case letter is dropped and that letter raised, and a lower-case first
// letter is raised. Everything else is kept, so "CC_OpenStack" and
// "VCENTER_MGR_STATUS" stay as they are.
std::string CamelCaseTypeName(std::string_view name_path);

// The CamelCase type name of a message or enum type of the generated pool.
std::string CamelCaseTypeName(const google::protobuf::Descriptor& type);
std::string CamelCaseTypeName(const google::protobuf::EnumDescriptor& type);

}  // namespace kuv::schema
