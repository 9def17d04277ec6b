// Services of the models on stored objects outside a model's own calls:
// the default VRF context of networks (a default hook of Network messages),
// the comparison of messages with what a row stores, and the stored cloud.
//
// Stateless; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "infra/db.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::models {

// The default hook of Network messages: fills vrf_context_uuid, when unset
// or empty, with the default VRF context of the network's cloud, read
// through db. A lookup that fails leaves the field as it was and fails db
// (DbTransaction::Fail), so that the save does not store the network.
void PbNetworkDefault(google::protobuf::Message& pb, std::string_view tenant, infra::DbTransaction* db);

// The uuid of the default VRF context of a tenant in a cloud; "" when none.
absl::StatusOr<std::string> GetDefaultVrf(std::string_view tenant, std::string_view cloud_uuid,
                                          infra::DbTransaction& db);

// The model of a table key loaded with the row of uuid (empty, GetUuid()
// "", only when the read answered no row; null when the key names no
// model), and whether the given messages, after their defaults, equal what
// the row stores. A read that failed (cancelled, refused, the server gone)
// is the error, the server's own (its SQLSTATE kept): the transaction it ran
// in is aborted then, and a save in it could only fail, or take a stored
// object for none.
absl::StatusOr<std::pair<std::unique_ptr<infra::BaseModel>, bool>> GetFromDb(
    infra::DbTransaction& db, std::string_view table_key, std::string_view uuid, google::protobuf::Message* pb,
    google::protobuf::Message* runtime_pb, bool is_runtime);

// The stored Cloud of a uuid, decrypted, through the process's database
// handle. Null when there is none; an error when the database cannot be
// read.
absl::StatusOr<std::unique_ptr<google::protobuf::Message>> GetCloudPb(std::string_view uuid);
// The same, read through the caller's transaction.
absl::StatusOr<std::unique_ptr<google::protobuf::Message>> GetCloudPb(std::string_view uuid,
                                                                       infra::DbTransaction& db);

}  // namespace kuv::models
