/*
 * Builds and reads the worker's message envelopes, and looks up string fields by getter name.
 * Serializing checks required fields and size before it fills one buffer, taking the trailing
 * description from a process-wide cache keyed by descriptor. Parsing has no step that strips the
 * description; the serializer's tail check is what keeps a parsed message from gaining a second
 * one.
 */
#include "infra/envelope.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "common.pb.h"
#include "infra/texts.h"
#include "protobuf/pb_type_to_file.h"
#include "protobuf/type_name.h"

namespace kuv::infra {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Serialized descriptions per message type, computed once per type: the
// envelope is built on every redis write, and the description never changes.
class DescriptionCache {
 public:
  // The returned reference outlives the lock: entries are never erased, and an unordered_map keeps
  // its elements in place when it rehashes.
  const std::string& For(const Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      if (auto it = cache_.find(type); it != cache_.end()) return it->second;
    }
    // Built with no lock held, so two threads may both build a type's first description; emplace
    // keeps the first one stored and both callers get that.
    PBDescription description;
    description.set_type_name(schema::CamelCaseTypeName(*type));
    description.set_file_name(schema::GetTypeToFile(description.type_name()));
    std::string bytes;
    description.SerializeToString(&bytes);  // both required fields are set
    std::unique_lock lock(mu_);
    return cache_.emplace(type, std::move(bytes)).first->second;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, std::string> cache_;
};

// Never destroyed, so the references it hands out hold until the process ends.
DescriptionCache& Descriptions() {
  static auto* cache = new DescriptionCache;
  return *cache;
}

// "GetTenantUuid" -> "tenant_uuid": the getter names a field by its name in
// CamelCase, so compare against each field's CamelCase form.
std::string CamelCaseFieldName(std::string_view field) {
  std::string out;
  bool upper = true;
  for (char c : field) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only ASCII small letters are raised, and a digit uses up the raise: "a_1b" gives "A1b".
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> ProtobufSerialize(const Message* message) {
  if (message == nullptr) return absl::InvalidArgumentError(kProtobufObjectIsNil);
  if (!message->IsInitialized()) {
    absl::Status err = absl::FailedPreconditionError(
        "missing required fields: " + message->InitializationErrorString());
    LOG(ERROR) << kProtobufMarshalingError << err.message();
    return err;
  }
  const std::string& description = Descriptions().For(message->GetDescriptor());
  // One pass: size once, write message and description into one buffer.
  const size_t size = message->ByteSizeLong();
  // The limit applies to the message alone, before the description is added.
  if (size > static_cast<size_t>(INT32_MAX)) {
    absl::Status err = absl::InvalidArgumentError("message exceeds 2 GiB");
    LOG(ERROR) << kProtobufMarshalingError << err.message();
    return err;
  }
  std::string out;
  out.resize(size + description.size());
  auto* begin = reinterpret_cast<uint8_t*>(out.data());
  // Uses the sizes ByteSizeLong cached above, so the message must not change between the two
  // calls.
  message->SerializeWithCachedSizesToArray(begin);
  // The buffer has room for both parts. With 100 message bytes and a 20-byte description it holds
  // 120: cut back to 100 if bytes 80 to 99 already are the description, else bytes 100 to 119 are
  // filled.
  if (std::string_view(out.data(), size).ends_with(description)) {
    out.resize(size);
  } else {
    std::memcpy(out.data() + size, description.data(), description.size());
  }
  return out;
}

absl::Status ProtobufParse(std::string_view bytes, Message* message) {
  if (message == nullptr) return absl::InvalidArgumentError(kProtobufObjectIsNil);
  message->Clear();
  // A partial parse accepts missing required fields, so the check below can name them.
  if (!message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return absl::InvalidArgumentError("cannot parse " + message->GetTypeName() + ": malformed input");
  }
  if (!message->IsInitialized()) {
    return absl::InvalidArgumentError("cannot parse " + message->GetTypeName() +
                                      ": missing required fields: " +
                                      message->InitializationErrorString());
  }
  return absl::OkStatus();
}

std::string GetProtoTypeName(const Message& message) {
  return schema::CamelCaseTypeName(*message.GetDescriptor());
}

std::string GetProtobufName(const Message* message) {
  return message == nullptr ? std::string() : GetProtoTypeName(*message);
}

std::string GenericProtobufGetMethodValAsString(const Message* message, std::string_view getter) {
  if (message == nullptr || !getter.starts_with("Get")) return "";
  getter.remove_prefix(3);
  const Descriptor* type = message->GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (CamelCaseFieldName(field->name()) != getter) continue;
    // Must come before GetString, which aborts the process on a repeated or non-string field.
    // Bytes fields share this C++ type and pass too.
    if (field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return "";
    return message->GetReflection()->GetString(*message, field);
  }
  return "";
}

std::string GenericProtobufGetTenantUuid(const Message* message) {
  return GenericProtobufGetMethodValAsString(message, "GetTenantUuid");
}

}  // namespace kuv::infra
