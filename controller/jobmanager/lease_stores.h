// The job manager's records of kept writes in the task queue's script store
// (one hash, a field per entry, run and due time), as the role's start-up
// wires them. Thread-safe as the client is.
#pragma once

#include <memory>

#include "controller/jobmanager/jobmanager.h"

namespace kuv::infra {
class RedisClient;
}  // namespace kuv::infra

namespace kuv::controller::jobmanager {

// The records of kept writes in `store`'s hash "jobmanager:owed".
JobManager::Options::OwedStore LeaseStoreRecords(std::shared_ptr<infra::RedisClient> store);

}  // namespace kuv::controller::jobmanager
