/*
 * Resolves each manifest name to its descriptor in the generated pool, which owns the descriptors;
 * the returned vector only borrows them.
 */
#include "protobuf/schema_files.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>

#include <string>

#include "schema_manifest.h"

namespace kuv::schema {

std::vector<LibrarySchemaFile> LibrarySchemaFiles() {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<LibrarySchemaFile> files;
  for (const auto& entry : kuv::schemas::kSchemaFiles) {
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(std::string(entry.name));
    if (file == nullptr) {
      LOG(ERROR) << "schema " << entry.name << " is not in the generated descriptor pool";
      // Skipping the entry keeps null out of the result, so callers dereference `file` unchecked.
      continue;
    }
    files.push_back({file, entry.grpc});
  }
  return files;
}

}  // namespace kuv::schema
