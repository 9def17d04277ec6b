// The write of one change into its object's row as the writer's generic
// write-through makes it, prepared inside the write's transaction: what the
// row is written with and through which model. Shared by a change's own
// write (Writer::UpdateObject) and the one transaction that writes a cycle
// of changes waiting on one another (Writer::WriteCycle).
//
// Not thread-safe: a plan belongs to the transaction it was made in.
#pragma once

#include <google/protobuf/message.h>

#include <memory>

#include "absl/status/statusor.h"
#include "controller/runnotifications/runnotifications.h"
#include "infra/db.h"
#include "models/model_rows.h"

namespace kuv::controller::runnotifications {

struct RowPlan {
  std::unique_ptr<infra::BaseModel> model;
  // The stored configuration, kept as it is, for a runtime half alone.
  std::unique_ptr<google::protobuf::Message> kept_config;
  bool same = false;    // the row holds the change's state already
  bool absent = false;  // a runtime half alone, and no stored row to write it into
};

// The model of the table when the notification holds only the runtime half
// of an object whose model stores both halves in one row (a virtual service
// or a service engine): there is no model of the runtime message alone.
const models::ModelSpec* RuntimeHalfOf(const Notification& n);

// Reads the stored row of n's object in txn, runs `step` (may be empty) as
// the write's extra step, and gives the model and messages to write; the
// plan tells whether the row holds them already (an Aborted error, the
// text kSameModel, then) and keeps what the messages point into. Each try
// of a transaction makes its plan anew.
absl::StatusOr<infra::ModelAndMessages> PlanRowWrite(infra::DbTransaction& txn, Notification& n,
                                                     const Writer::UpdateStep& step, RowPlan& plan);

}  // namespace kuv::controller::runnotifications
