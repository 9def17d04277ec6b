// Reads of model rows for the job manager and its handlers: one row of a
// model's table by a condition with bound values, or every row, each in a
// read-only transaction of its own. Stateless; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "absl/status/statusor.h"
#include "infra/db.h"
#include "models/model.h"

namespace kuv::controller::jobmanager {

// The first row (lowest id) of the model's table that meets `where` (SQL
// with $1.. bound to params; empty: every row). NotFound "record not found"
// when none does.
absl::StatusOr<std::unique_ptr<models::Model>> ReadModelRow(infra::Db& db, std::string_view model,
                                                            std::string_view where,
                                                            const std::vector<std::string>& params);
// Every row of the model's table, in id order.
absl::StatusOr<std::vector<std::unique_ptr<models::Model>>> ReadModelRows(infra::Db& db, std::string_view model);
// As ReadModelRow, inside the caller's transaction.
absl::StatusOr<std::unique_ptr<models::Model>> ReadModelRowIn(infra::DbTransaction& txn, std::string_view model,
                                                              std::string_view where,
                                                              const std::vector<std::string>& params);

// A fresh, empty model of a registered name. REQUIRES: the name is one of
// the models (a fault of this module otherwise).
std::unique_ptr<models::Model> NewModel(std::string_view model);

// Whether a read found no row or failed.
inline bool RefNotFoundOrError(const absl::Status& status) { return !status.ok(); }

// The message of a model as type T; null when it does not decode (logged by
// the model) or is of another type.
template <typename T>
std::unique_ptr<T> MessageOf(const models::Model& model) {
  std::unique_ptr<google::protobuf::Message> m = model.Protobuf();
  if (m == nullptr) return nullptr;
  auto out = std::make_unique<T>();
  if (m->GetDescriptor() != T::descriptor()) return nullptr;
  out->CopyFrom(*m);
  return out;
}

}  // namespace kuv::controller::jobmanager
