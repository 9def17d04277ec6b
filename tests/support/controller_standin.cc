/*
 * Feeds the datastore and its database the way a controller would. Put goes straight to the
 * datastore, while SaveThroughModel and RecordDiff each open a database transaction, roll it back
 * on a failed write and commit it otherwise. NewestVersion reads the diff table those commits add
 * to, and CallSetup uses neither store, only a gRPC channel.
 */
#include "tests/support/controller_standin.h"

#include "absl/strings/numbers.h"
#include "common.pb.h"
#include "infra/diff.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "se_datastore_rpc.grpc.pb.h"

namespace kuv::testing {

absl::Status ControllerStandin::Put(std::string_view table, std::string_view uuid,
                                    const google::protobuf::Message* config,
                                    const google::protobuf::Message* runtime) {
  return ds_.Save(table, uuid, config, runtime);
}

absl::StatusOr<bool> ControllerStandin::SaveThroughModel(const std::string& model, google::protobuf::Message& pb) {
  const models::ModelSpec* spec = models::FindModelSpec(model);
  // An unregistered name ends here, before a transaction is opened.
  if (spec == nullptr) return absl::NotFoundError("no model " + model);
  models::Model m(*spec);
  auto txn = db_.Begin();
  if (!txn.ok()) return txn.status();
  // The factory is called for each save, after the transaction has begun.
  infra::DbCache cache = cache_();
  auto saved = m.Save(*txn, cache, false, &pb, nullptr, false, false);
  if (!saved.ok()) {
    txn->Rollback();
    return saved;
  }
  // A failed commit replaces the model's result, so a caller that gets a value knows the
  // transaction was committed.
  if (absl::Status s = txn->Commit(); !s.ok()) return s;
  return saved;
}

absl::Status ControllerStandin::RecordDiff(std::string_view model, std::string_view uuid,
                                           const google::protobuf::Message* old_msg,
                                           const google::protobuf::Message* new_msg) {
  auto txn = db_.Begin();
  if (!txn.ok()) return txn.status();
  if (absl::Status s = infra::SaveDiff(*txn, model, uuid, old_msg, new_msg); !s.ok()) {
    txn->Rollback();
    return s;
  }
  return txn->Commit();
}

// Returns -1 when the transaction or the query fails, which keeps a failure apart from the 0 of an
// empty table.
int64_t ControllerStandin::NewestVersion() {
  auto txn = db_.Begin();
  if (!txn.ok()) return -1;
  auto rows = txn->Query("SELECT coalesce(max(version), 0) AS v FROM infrastructure_diff");
  txn->Rollback();
  int64_t v = -1;
  if (rows.ok() && !rows->empty() && rows->front().at("v")) (void)absl::SimpleAtoi(*rows->front().at("v"), &v);
  return v;
}

grpc::Status ControllerStandin::CallSetup(int port) {
  auto channel = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = SeDatastoreSetupRpc::NewStub(channel);
  grpc::ClientContext ctx;
  // The call blocks, so the deadline bounds the wait when nothing answers on the port.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  NullObj req;
  VoidResponse rsp;
  return stub->Setup(&ctx, req, &rsp);
}

}  // namespace kuv::testing
