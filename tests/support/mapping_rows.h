// The secure-channel mapping of a service engine stored the way the
// controller stores it: through the database model, under the SE's own uuid,
// with the SE's public key. For tests and benchmarks of the token server,
// which link the models.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "models/model.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "secure_channel.pb.h"

namespace kuv::testing {

// Writes (or rewrites) the mapping of se_uuid in its own committed
// transaction. pub_key_pem "" leaves the key unset. The reference cache is
// no part of the token server's read: its writes are held and dropped.
inline absl::Status SaveSecureChannelMapping(infra::Db& db, const std::string& se_uuid,
                                             const std::string& pub_key_pem) {
  ext::Init();
  models::Init();
  SecureChannelMapping mapping;
  mapping.set_uuid(se_uuid);
  mapping.set_name(se_uuid);
  if (!pub_key_pem.empty()) mapping.set_pub_key_pem(pub_key_pem);
  models::Model model(*models::FindModelSpec("SecureChannelMapping"));
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  infra::DbCache cache(nullptr);
  cache.Defer();
  auto saved = model.Save(*txn, cache, /*no_create=*/false, &mapping, nullptr, false, false);
  cache.Discard();
  if (!saved.ok()) {
    txn->Rollback();
    return saved.status();
  }
  return txn->Commit();
}

}  // namespace kuv::testing
