// What the handlers that change a stored object share: the rewrite of the
// object's row under its row lock, and the request that tells the
// controller process owning the object, and its sending. Stateless;
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "common.pb.h"
#include "controller/jobmanager/jobmanager.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/texts.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "utils/status.h"

namespace kuv::controller::jobmanager {

// How the saves of handlers that keep their work for the next cycle when
// it was not stored (SaveLeftForLater) run: one that meets its row held by
// another transaction fails at once, so that the worker goes on with other
// jobs and the job tries again at its next cycle, instead of waiting for
// the row with the worker meanwhile.
inline infra::OperationOptions LeftForLaterSave() {
  infra::OperationOptions o;
  o.wait_on_held_rows = false;
  return o;
}

// Reads the model's row by uuid under its row lock, hands its message to
// `change` and writes the result back, in one transaction. `out` holds the
// message as changed; it is what the row holds once this returns OK. An
// error of `change` writes nothing. `options` tells how the save meets held
// rows: a handler that keeps its work for later passes LeftForLaterSave();
// one that does not waits for them (up to the pool's deadline).
template <typename T>
absl::Status UpdateObjectRow(JobManager& jm, std::string_view model, std::string_view uuid, T& out,
                             const std::function<absl::Status(T&)>& change,
                             const infra::OperationOptions& options = {}) {
  std::shared_ptr<infra::Db> db = jm.Database();
  if (db == nullptr) return absl::UnavailableError(kNoDbText);
  std::unique_ptr<models::Model> row = NewModel(model);
  infra::DbCache cache = jm.options().cache();
  return infra::TransactForGetThenUpdate(
      *db, cache, *row, uuid, false, false,
      [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
        std::unique_ptr<T> locked = MessageOf<T>(*row);
        if (locked == nullptr) return absl::InternalError(absl::StrCat("the ", std::string(model), " row does not decode"));
        out = std::move(*locked);
        KUV_RETURN_IF_ERROR(change(out));
        return infra::Messages{&out, nullptr};
      },
      options);
}

// Whether a failed save is the job's to make again at its next cycle:
// every failure but a refusal of the change's own data (a value the column
// cannot hold, a constraint on its own row, a required field missing, the
// object gone) leaves it not stored yet, for a condition that passes (the
// database not reached or without a connection free in time, rows or a
// table held by another transaction, a lock time-out, a full disk, a
// cancel, a relation or a unique index missing while a database is
// restored, rows a lost index let double, a moment read-only), for another
// object's row not stored yet, or for a fault of this code (told at error
// level by the job's line). However long that lasts, its change is kept
// for later, never given up.
inline bool SaveLeftForLater(const absl::Status& status) {
  return !status.ok() && !infra::IsDbRefusalOfOwnData(status);
}

// A request naming the object: its uuid, name and tenant (empty texts where
// it has none) and its type. The caller puts the object in the resource.
template <typename T>
RPCRequest ObjectRequest(const T& object, KuvObjectType type) {
  RPCRequest req;
  req.set_uuid(object.uuid());
  req.set_name(object.name());
  req.set_tenant_uuid(object.tenant_uuid());
  req.set_obj_type(type);
  return req;
}

// Calls Update of the service with the request and waits for the reply or
// the method's time-out; the outcome is not examined.
template <typename Stub>
void SendUpdate(Stub& service, const RPCRequest& req) {
  rpc::ClientController ctl;
  RPCResponse rsp;
  service.Update(&ctl, &req, &rsp, nullptr);
}

}  // namespace kuv::controller::jobmanager
