/*
 * Turns table rows into model objects: the model's name is looked up for its spec, the spec's
 * table gives the SELECT, and FromRow fills a fresh model from each row. The single-row read
 * exists in two layers, one that runs in a caller's transaction and one that opens its own around
 * it. Errors of the query or of the decoding go back to the caller as a status.
 */
#include "controller/jobmanager/model_reads.h"

#include <glog/logging.h>

#include "absl/strings/str_cat.h"
#include "models/model_rows.h"

namespace kuv::controller::jobmanager {
namespace {

// The first row a condition meets is found through the condition's index
// and sorted (infra::kFirstByIdOrder); with no condition, the first row of
// the table is the primary key's first.
std::string SelectSql(const models::ModelSpec& spec, std::string_view where, bool first) {
  // `where` goes into the SQL text as it stands, so callers must pass changing values through the
  // bound parameters, as in "uuid" = $1.
  const char* order = " ORDER BY \"id\"";
  if (first) order = where.empty() ? " ORDER BY \"id\" LIMIT 1" : infra::kFirstByIdOrder;
  return absl::StrCat("SELECT * FROM ", infra::DbTransaction::QuoteName(spec.Table()), where.empty() ? "" : " WHERE ",
                      std::string(where), order);
}

}  // namespace

std::unique_ptr<models::Model> NewModel(std::string_view model) {
  const models::ModelSpec* spec = models::FindModelSpec(model);
  // An unregistered name ends the process here, so names must not come from unchecked input.
  CHECK(spec != nullptr) << "no model " << model;
  return std::make_unique<models::Model>(*spec);
}

absl::StatusOr<std::unique_ptr<models::Model>> ReadModelRowIn(infra::DbTransaction& txn, std::string_view model,
                                                              std::string_view where,
                                                              const std::vector<std::string>& params) {
  auto m = NewModel(model);
  auto rows = txn.Query(SelectSql(m->spec(), where, true), params);
  if (!rows.ok()) return rows.status();
  // No row is reported as an error status, so a caller that treats absence differently has to test
  // for NotFound.
  if (rows->empty()) return absl::NotFoundError(infra::kDbNotFound);
  if (absl::Status s = m->FromRow(rows->front()); !s.ok()) return s;
  return m;
}

absl::StatusOr<std::unique_ptr<models::Model>> ReadModelRow(infra::Db& db, std::string_view model,
                                                            std::string_view where,
                                                            const std::vector<std::string>& params) {
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto m = ReadModelRowIn(*txn, model, where, params);
  // Nothing was written, so the transaction is rolled back whether or not the read succeeded; the
  // model is already filled by then.
  txn->Rollback();
  return m;
}

absl::StatusOr<std::vector<std::unique_ptr<models::Model>>> ReadModelRows(infra::Db& db, std::string_view model) {
  const models::ModelSpec* spec = models::FindModelSpec(model);
  CHECK(spec != nullptr) << "no model " << model;
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(SelectSql(*spec, "", false));
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  std::vector<std::unique_ptr<models::Model>> out;
  for (const infra::DbRow& row : *rows) {
    auto m = std::make_unique<models::Model>(*spec);
    // One row that does not decode fails the whole read; the models built before it are dropped,
    // so a caller never gets a partial list.
    if (absl::Status s = m->FromRow(row); !s.ok()) return s;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kuv::controller::jobmanager
