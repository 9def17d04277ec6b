#include "utils/stored_object.h"

#include "absl/strings/str_cat.h"
#include "infra/db.h"
#include "models/model.h"
#include "models/model_rows.h"

namespace kuv::utils {

absl::StatusOr<std::unique_ptr<google::protobuf::Message>> ReadStoredObject(std::string_view model,
                                                                             std::string_view uuid) {
  const models::ModelSpec* spec = models::FindModelSpec(model);
  if (spec == nullptr) return absl::InternalError(absl::StrCat("no model ", std::string(model)));
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("database handle not available");
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  models::Model row(*spec);
  auto loaded = row.Load(*txn, uuid);
  txn->Rollback();
  if (!loaded.ok()) return loaded.status();
  std::unique_ptr<google::protobuf::Message> m = row.Protobuf();
  if (m == nullptr) return absl::InternalError(absl::StrCat(std::string(model), " ", std::string(uuid), " does not decode"));
  return m;
}

}  // namespace kuv::utils
