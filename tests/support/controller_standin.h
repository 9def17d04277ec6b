// A stand-in for the controller processes that feed the SE datastore: it
// puts objects into the datastore, saves them through their database
// models (which record the diffs), records diffs of its own as a model
// would, and calls the SE datastore's Setup over gRPC.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/message.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/db_cache.h"

namespace kuv::testing {

class ControllerStandin {
 public:
  // REQUIRES: ds and db outlive the stand-in.
  ControllerStandin(infra::Datastore& ds, infra::Db& db, std::function<infra::DbCache()> cache)
      : ds_(ds), db_(db), cache_(std::move(cache)) {}

  // Stores the object in the datastore (either part may be null).
  absl::Status Put(std::string_view table, std::string_view uuid, const google::protobuf::Message* config,
                   const google::protobuf::Message* runtime = nullptr);
  // Saves pb through the model `model` (registered name) in a committed
  // transaction, diff included; pb gets its uuid and defaults.
  absl::StatusOr<bool> SaveThroughModel(const std::string& model, google::protobuf::Message& pb);
  // Records the diff of one change as the models do (old null: a create;
  // new null: a delete), in a committed transaction.
  absl::Status RecordDiff(std::string_view model, std::string_view uuid, const google::protobuf::Message* old_msg,
                          const google::protobuf::Message* new_msg);
  // The highest version in the diff table (0 when empty).
  int64_t NewestVersion();
  // Calls Setup on "localhost:<port>".
  static grpc::Status CallSetup(int port);

 private:
  infra::Datastore& ds_;
  infra::Db& db_;
  std::function<infra::DbCache()> cache_;
};

}  // namespace kuv::testing
