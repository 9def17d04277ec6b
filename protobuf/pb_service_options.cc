/*
 * Flattens the descriptors of the generic services into a nested string table and answers lookups
 * from it. The first reader triggers Build, which makes one MethodEntry per method; later readers
 * share the finished table. Exact lookups go through Find, while GetQueues scans a service's whole
 * row.
 */
#include "protobuf/pb_service_options.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "absl/strings/str_cat.h"
#include "options.pb.h"
#include "protobuf/schema_files.h"
#include "protobuf/string_key.h"
#include "protobuf/texts.h"

namespace kuv::schema {
namespace {

MethodOptionEntries MethodEntry(const google::protobuf::MethodDescriptor& method) {
  const google::protobuf::ServiceOptions& service = method.service()->options();
  const google::protobuf::MethodOptions& options = method.options();
  MethodOptionEntries entry;
  // The schemas have no package, so a full name is the plain message name.
  entry.emplace(kInputType, method.input_type()->full_name());
  entry.emplace(kOutputType, method.output_type()->full_name());
  // The method's own option wins over its service's: with service queue "a" and method queue "b"
  // the entry is "b". HasExtension tests presence, so even an empty name set on the method hides
  // the service's.
  if (options.HasExtension(method_q_name)) {
    entry.emplace(kQName, options.GetExtension(method_q_name));
  } else if (service.HasExtension(service_q_name)) {
    entry.emplace(kQName, service.GetExtension(service_q_name));
  } else {
    entry.emplace(kQName, kNoQueue);
  }
  // Same precedence as the queue name, but with no fallback entry: a missing key is how callers
  // learn that no timeout was set. An explicit 0 counts as set and is stored as "0".
  if (options.HasExtension(method_rpc_timeout)) {
    entry.emplace(kRpcTimeout, absl::StrCat(options.GetExtension(method_rpc_timeout)));
  } else if (service.HasExtension(service_rpc_timeout)) {
    entry.emplace(kRpcTimeout, absl::StrCat(service.GetExtension(service_rpc_timeout)));
  }
  // An explicit false adds no key, so testing for the key's presence is enough.
  if (options.GetExtension(method_async)) entry.emplace(kMethodAsync, kTrue);
  return entry;
}

ServiceOptionsMap Build() {
  ServiceOptionsMap data;
  for (const LibrarySchemaFile& source : LibrarySchemaFiles()) {
    // Only task-queue services: the gRPC schemas are compiled without
    // generic services, even where they give a service a queue name.
    if (!source.file->options().cc_generic_services()) continue;
    for (int s = 0; s < source.file->service_count(); ++s) {
      const google::protobuf::ServiceDescriptor& service = *source.file->service(s);
      // Indexing creates the row even for a service without methods, which therefore still counts
      // in ServiceCount. The reference stays valid because the inner loop inserts nothing into the
      // outer map.
      ServiceMethods& methods = data[service.name()];
      for (int m = 0; m < service.method_count(); ++m) {
        methods.emplace(service.method(m)->name(), MethodEntry(*service.method(m)));
      }
    }
  }
  return data;
}

// Gives null when any of the three levels is missing. A non-null result points into the table,
// which is neither changed nor freed, so it stays valid.
const std::string* Find(std::string_view service, std::string_view method, std::string_view key) {
  const ServiceOptionsMap& data = ServiceOptionsData();
  auto s = data.find(Key(service));
  if (s == data.end()) return nullptr;
  auto m = s->second.find(Key(method));
  if (m == s->second.end()) return nullptr;
  auto k = m->second.find(Key(key));
  return k == m->second.end() ? nullptr : &k->second;
}

}  // namespace

const ServiceOptionsMap& ServiceOptionsData() {
  // Never destroyed: threads that outlive main (the task queue's loops and
  // workers) still read it while the program exits.
  static const ServiceOptionsMap* const data = new ServiceOptionsMap(Build());
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one Build.
  return *data;
}

bool HasServiceOption(std::string_view service, std::string_view method, std::string_view key) {
  return Find(service, method, key) != nullptr;
}

std::string GetServiceOption(std::string_view service, std::string_view method,
                             std::string_view key) {
  const std::string* value = Find(service, method, key);
  // A missing entry and a stored empty value look the same here; HasServiceOption tells them
  // apart.
  return value == nullptr ? std::string() : *value;
}

size_t ServiceCount() { return ServiceOptionsData().size(); }

bool ServiceOptionsMapDidPopulate() { return ServiceCount() > 0; }

std::set<std::string> GetQueues(std::string_view service_name) {
  std::set<std::string> queues;
  const ServiceOptionsMap& data = ServiceOptionsData();
  auto service = data.find(Key(service_name));
  if (service == data.end()) return queues;
  // Methods that share a queue collapse in the set: "a", "b", "a" gives two queues.
  for (const auto& [method, entry] : service->second) {
    auto q_name = entry.find(kQName);
    if (q_name != entry.end()) queues.insert(q_name->second);
  }
  return queues;
}

}  // namespace kuv::schema
