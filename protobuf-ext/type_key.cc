#include "protobuf-ext/type_key.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <unordered_map>

#include "absl/strings/str_cat.h"
#include "protobuf-ext/texts.h"
#include "protobuf/type_name.h"

namespace kuv::ext {

std::string TypeKey(const google::protobuf::Descriptor& type) {
  // Every walk over a message asks for the keys of its types again and
  // again; a generated type's descriptor lives as long as the process and
  // its key never changes. Kept per thread, so no lock is shared between
  // the savers (one entry per type a thread met). Types of other pools,
  // which may go, are keyed afresh.
  if (type.file()->pool() != google::protobuf::DescriptorPool::generated_pool()) {
    return absl::StrCat(kTypeKeyPrefix, schema::CamelCaseTypeName(type));
  }
  thread_local std::unordered_map<const google::protobuf::Descriptor*, std::string> known;
  auto it = known.find(&type);
  if (it == known.end()) {
    it = known.emplace(&type, absl::StrCat(kTypeKeyPrefix, schema::CamelCaseTypeName(type))).first;
  }
  return it->second;
}

std::string TypeKey(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "";
  return TypeKey(*msg->GetDescriptor());
}

}  // namespace kuv::ext
