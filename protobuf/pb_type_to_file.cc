#include "protobuf/pb_type_to_file.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "micro_segmentation3.pb.h"
#include "protobuf/schema_files.h"
#include "protobuf/string_key.h"
#include "protobuf/type_name.h"

namespace kuv::schema {
namespace {

// Schemas the worker compiles into itself rather than taking from libkuvmsg,
// each reached through an accessor of its generated code. Naming the accessor
// also links the file's registration into every program that uses this
// table: a static library leaves out objects that nothing references.
constexpr const google::protobuf::FileDescriptor* (*kWorkerSchemaFiles[])() = {
    [] { return MicroSegPolicyType_descriptor()->file(); },  // "micro_segmentation3.proto"
};

void Add(TypeToFileMap& map, std::string key, const google::protobuf::FileDescriptor& file) {
  auto [at, inserted] = map.emplace(std::move(key), file.name());
  // The schema set has no two types with one CamelCase name; should a change
  // bring one, the first file in manifest order keeps the name.
  LOG_IF(ERROR, !inserted) << "type name " << at->first << " of " << file.name()
                           << " is already taken by " << at->second;
}

void AddMessage(TypeToFileMap& map, const google::protobuf::Descriptor& message) {
  // Map fields' entry messages are made by the compiler, not declared.
  if (message.options().map_entry()) return;
  Add(map, CamelCaseTypeName(message), *message.file());
  for (int i = 0; i < message.nested_type_count(); ++i) AddMessage(map, *message.nested_type(i));
  for (int i = 0; i < message.enum_type_count(); ++i) {
    Add(map, CamelCaseTypeName(*message.enum_type(i)), *message.file());
  }
}

void AddFile(TypeToFileMap& map, const google::protobuf::FileDescriptor& file) {
  for (int i = 0; i < file.message_type_count(); ++i) AddMessage(map, *file.message_type(i));
  for (int i = 0; i < file.enum_type_count(); ++i) {
    Add(map, CamelCaseTypeName(*file.enum_type(i)), file);
  }
}

TypeToFileMap Build() {
  TypeToFileMap map;
  for (const LibrarySchemaFile& source : LibrarySchemaFiles()) {
    // The types of gRPC interfaces never travel with a type description.
    if (source.grpc) continue;
    AddFile(map, *source.file);
  }
  for (const auto worker_file : kWorkerSchemaFiles) AddFile(map, *worker_file());
  return map;
}

}  // namespace

const TypeToFileMap& PbTypeFileMap() {
  // Never destroyed: threads that outlive main (the task queue's loops and
  // workers) still read it while the program exits.
  static const TypeToFileMap* const map = new TypeToFileMap(Build());
  return *map;
}

std::string GetTypeToFile(std::string_view type_name) {
  const TypeToFileMap& map = PbTypeFileMap();
  auto entry = map.find(Key(type_name));
  return entry == map.end() ? std::string() : entry->second;
}

bool TypeToFileMapDidPopulate() { return !PbTypeFileMap().empty(); }

}  // namespace kuv::schema
