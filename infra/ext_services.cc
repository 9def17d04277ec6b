/*
 * Connects the extension registry's name lookup to the database query.
 */
#include "infra/ext_services.h"

#include "absl/status/status.h"
#include "infra/db.h"
#include "protobuf-ext/services.h"

namespace kuv::infra {
namespace {

class DbNameLookup final : public ext::NameLookup {
 public:
  absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name,
                                              std::string_view tenant, DbTransaction* db) override {
    if (db == nullptr) return absl::FailedPreconditionError(kNoDbHandle);
    // The qualifier is needed: a bare GetUuidFromName would find this method, not the namespace's
    // function.
    return infra::GetUuidFromName(model, name, tenant, *db);
  }
};

}  // namespace

void InstallExtServices() {
  // Static because the registry receives its address.
  static DbNameLookup lookup;
  ext::SetNameLookup(&lookup);
}

}  // namespace kuv::infra
