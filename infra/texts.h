// Texts that the worker runtime's shared pieces write.
#pragma once

namespace kuv::infra {

inline constexpr char kProtobufObjectIsNil[] = "protobuf object is nil";
inline constexpr char kProtobufMarshalingError[] = "protobuf marshaling error: ";

}  // namespace kuv::infra
