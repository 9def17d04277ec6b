// The job manager's reads and writes on the task queue's lease stores, as
// the role's start-up wires them: the records of kept writes in the script
// store (one hash, a field per entry, run and due time), and the leases of
// other worker uuids' runs on every store the task queue leases, read as
// the task queue's scripts keep them and taken over with its own script.
// Thread-safe as the clients are.
#pragma once

#include <memory>

#include "controller/jobmanager/foreign_runs.h"
#include "controller/jobmanager/jobmanager.h"

namespace kuv::infra {
class RedisClient;
class Taskqueue;
}  // namespace kuv::infra

namespace kuv::controller::jobmanager {

// The records of kept writes in `store`'s hash "jobmanager:owed".
JobManager::Options::OwedStore LeaseStoreRecords(std::shared_ptr<infra::RedisClient> store);

// The leases of other worker uuids on every store of `tq` (which outlives
// what this returns), taken over in the name of tq's own run.
LeaseStores TaskQueueLeases(infra::Taskqueue& tq);

}  // namespace kuv::controller::jobmanager
