// The schema-defaults operation: gives every absent singular scalar, enum,
// string or bytes field that declares an explicit default that default, in the
// message and in every present sub-message and repeated message element.
// Fields of a oneof are neither filled nor entered; repeated scalars,
// extensions and unknown fields are left alone; present fields never change.
//
// Safe to call from many threads at once on different messages: the per-type
// field lists it keeps are read under a shared lock and added under an
// exclusive one.
#pragma once

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::ext {

void ApplySchemaDefaults(google::protobuf::Message& msg);

}  // namespace kuv::ext
