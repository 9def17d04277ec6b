#include "models/startup.h"

#include <glog/logging.h>

#include <mutex>

#include "models/lookups.h"
#include "models/refs.h"
#include "models/table_sql.h"
#include "protobuf-ext/registry.h"

namespace kuv::models {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    BuildModelTables();
    absl::Status s = ext::PbDefaultRegistry::Add("kuvproto.Network", PbNetworkDefault);
    if (!s.ok()) LOG(ERROR) << "network default hook not registered: " << s.message();
    // A table an upgrade left without its unique uuid index refuses every
    // create: said once at start, for each such table.
    infra::SetDbOpenedHook(LogTablesWithoutUniqueUuid);
  });
}

}  // namespace kuv::models
