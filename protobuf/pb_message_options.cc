#include "protobuf/pb_message_options.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <vector>

#include "absl/strings/str_format.h"
#include "protobuf/schema_files.h"
#include "protobuf/string_key.h"
#include "protobuf/texts.h"

namespace kuv::schema {
namespace {

using google::protobuf::FieldDescriptor;

// The custom options are the extensions this file declares.
constexpr std::string_view kOptionsFile = "options.proto";
// The test-bed topology sets message options the worker must not see.
constexpr std::string_view kExcludedFile = "robot_topology.proto";

MessageOptionValue ValueOf(const google::protobuf::Message& options,
                           const FieldDescriptor& option) {
  const google::protobuf::Reflection& reflection = *options.GetReflection();
  switch (option.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection.GetBool(options, &option);
    case FieldDescriptor::CPPTYPE_ENUM:
      return static_cast<int64_t>(reflection.GetEnumValue(options, &option));
    default:  // string and message options: presence is the information
      return std::string();
  }
}

MessageOptionsMap Build() {
  MessageOptionsMap map;
  for (const LibrarySchemaFile& source : LibrarySchemaFiles()) {
    if (source.file->name() == kExcludedFile) continue;
    for (int i = 0; i < source.file->message_type_count(); ++i) {
      const google::protobuf::Descriptor& message = *source.file->message_type(i);
      const google::protobuf::MessageOptions& options = message.options();
      // ListFields lists the extensions that are set explicitly; declared
      // defaults (submode's true) are not set and stay out.
      std::vector<const FieldDescriptor*> set;
      options.GetReflection()->ListFields(options, &set);
      MessageOptionEntries entries;
      for (const FieldDescriptor* option : set) {
        if (!option->is_extension() || option->file()->name() != kOptionsFile) continue;
        entries.emplace(option->name(), ValueOf(options, *option));
      }
      if (!entries.empty()) map.emplace(message.name(), std::move(entries));
    }
  }
  return map;
}

const MessageOptionValue* Find(std::string_view pb_message_name, std::string_view extension_name) {
  const MessageOptionsMap& map = PbMessageOptionsMap();
  auto message = map.find(Key(pb_message_name));
  if (message == map.end()) return nullptr;
  auto option = message->second.find(Key(extension_name));
  return option == message->second.end() ? nullptr : &option->second;
}

}  // namespace

const MessageOptionsMap& PbMessageOptionsMap() {
  // Never destroyed: threads that outlive main (the task queue's loops and
  // workers) still read it while the program exits.
  static const MessageOptionsMap* const map = new MessageOptionsMap(Build());
  return *map;
}

bool HasMessageOption(std::string_view pb_message_name, std::string_view extension_name) {
  return Find(pb_message_name, extension_name) != nullptr;
}

absl::StatusOr<bool> GetExtensionValueAsBool(std::string_view pb_message_name,
                                             std::string_view extension_name) {
  const MessageOptionValue* value = Find(pb_message_name, extension_name);
  if (value == nullptr) {
    return absl::NotFoundError(
        absl::StrFormat(kExtensionNotFound, Key(pb_message_name), Key(extension_name)));
  }
  if (const bool* b = std::get_if<bool>(value)) return *b;
  return absl::InvalidArgumentError(
      absl::StrFormat(kExtensionNotFound, Key(pb_message_name), Key(extension_name)));
}

}  // namespace kuv::schema
