#include "protobuf-ext/type_key.h"

#include <google/protobuf/message.h>

#include "absl/strings/str_cat.h"
#include "protobuf-ext/texts.h"
#include "protobuf/type_name.h"

namespace kuv::ext {

std::string TypeKey(const google::protobuf::Descriptor& type) {
  return absl::StrCat(kTypeKeyPrefix, schema::CamelCaseTypeName(type));
}

std::string TypeKey(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "";
  return TypeKey(*msg->GetDescriptor());
}

}  // namespace kuv::ext
