// The fence of the writer's database writes against the earlier runs of its
// worker uuid, checked by PostgreSQL itself in each write's transaction, so
// that no commit of a run that was taken over lands after its successor's
// first write, however late the run's lease stores answer it.
//
// The table "kuv_worker_fence" holds, per worker uuid, the lease count of
// the one run whose writes may land (a run that takes the uuid's lease over
// gets a larger count than every run before it; see Taskqueue::LeaseCount).
// A run raises it to its own count before its first write, in a transaction
// of its own (Raise); each write checks it as the last statement before its
// COMMIT, sent with the COMMIT in one round trip (Check). The check holds
// the fence's lock shared until its transaction ends and the raise holds it
// alone, so a raise waits for the commits under way that passed the check,
// and every later check of an older run fails (SQLSTATE KVF01; the
// functions are in platform/postgres/tables.sql).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "infra/db.h"

namespace kuv::controller::runnotifications {

class WriteFence {
 public:
  // `node` is the worker uuid; `count` gives this run's lease count now
  // (none while it is not known).
  WriteFence(std::string node, std::function<std::optional<int64_t>()> count);

  // Raises the fence to this run's count unless it did already; ok once the
  // fence names it. Errors: Aborted (IsRefusal) when the fence names a
  // newer run's count (this run was taken over), FailedPrecondition while
  // the count is not known, or the database's own failure.
  absl::Status Raise(infra::Db& db);
  // Queues the fence's check on a write's transaction, to go with its
  // COMMIT: the commit fails when the fence no longer names this run. A
  // FailedPrecondition error, the transaction left to roll back, when this
  // run's count changed since its raise (raise again) or is not known.
  absl::Status Check(infra::DbTransaction& txn);
  // Whether a write (or a raise) failed because the fence names another
  // run's count.
  static bool IsRefusal(const absl::Status& st);
  // Tells once in the run that its writes are refused (`st`, a refusal).
  void NoteRefusal(const absl::Status& st);

 private:
  const std::string node_;
  const std::function<std::optional<int64_t>()> count_;
  std::mutex raise_mu_;  // one raise at a time
  std::atomic<int64_t> raised_{0};  // the count this run raised the fence to (0: none)
  std::atomic<bool> refused_told_{false};
};

}  // namespace kuv::controller::runnotifications
