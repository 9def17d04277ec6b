// The schema files of libkuvmsg as the generated descriptor pool holds them:
// the source from which the lookup tables are derived. The pool cannot list
// its files, so the list comes from the build's schema manifest.
#pragma once

#include <vector>

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace kuv::schema {

struct LibrarySchemaFile {
  const google::protobuf::FileDescriptor* file;  // never null
  bool grpc;  // the file defines gRPC services (gRPC code is generated for it)
};

// Every schema file compiled into libkuvmsg, in the manifest's order. A file
// the pool fails to build (a type name clashing with another file's) is
// logged at ERROR and left out. Thread-safe.
std::vector<LibrarySchemaFile> LibrarySchemaFiles();

}  // namespace kuv::schema
