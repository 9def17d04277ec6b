// NotificationSource: announces stored objects the way the controller's own
// processes do: the object is saved in the datastore, then its change is
// announced with DbNotify, which puts a notification task on the queue of
// every watcher of its table. A configuration object is announced by its
// message name (and its runtime message's, when it has one); a runtime-only
// object by its runtime message name alone. Header-only; tests that use it
// link kuv_infra.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "absl/status/status.h"
#include "infra/datastore.h"

namespace kuv::testing {

class NotificationSource {
 public:
  // `ds` must outlive the source.
  explicit NotificationSource(infra::Datastore& ds) : ds_(ds) {}

  // Stores the pair under (table, uuid) and announces a create or update.
  absl::Status Announce(const std::string& table, const std::string& uuid, const google::protobuf::Message* config,
                        const google::protobuf::Message* runtime, bool created = false) {
    if (absl::Status s = ds_.Save(table, uuid, config, runtime); !s.ok()) return s;
    return ds_.DbNotify(Name(config), Name(runtime), uuid, false, false, created);
  }

  // Removes the object and announces its delete, under the names given
  // (e.g. "Pool", "" or "", "VIMgrVMRuntime").
  absl::Status AnnounceDelete(const std::string& table, const std::string& uuid, const std::string& pb_name,
                              const std::string& runtime_pb_name) {
    ds_.Delete(table, uuid).IgnoreError();  // announced even when it was never stored
    return ds_.DbNotify(pb_name, runtime_pb_name, uuid, true, false, false);
  }

 private:
  static std::string Name(const google::protobuf::Message* m) {
    return m == nullptr ? std::string() : m->GetDescriptor()->name();
  }
  infra::Datastore& ds_;
};

}  // namespace kuv::testing
