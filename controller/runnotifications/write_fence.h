// The fence of the writer's database writes against the earlier runs of its
// worker uuid, checked by PostgreSQL itself in each write's transaction, so
// that no commit of a run that was taken over lands after its successor's
// first write, however late the run's lease stores answer it.
//
// The table "kuv_worker_fence" holds, per worker uuid, the lease count of
// the one run whose writes may land (a run that takes the uuid's lease over
// gets a larger count than every run before it; see Taskqueue::LeaseCount)
// and the run that raised it there. A run raises it to its own count before
// its first write, in a transaction of its own (Raise); each write checks
// it as the last statement before its COMMIT, sent with the COMMIT in one
// round trip (Check). The check holds the fence's lock shared until its
// transaction ends and the raise holds it alone, so a raise waits for the
// commits under way that passed the check, and every later check of an
// older run fails (SQLSTATE KVF01; the functions are in
// platform/postgres/tables.sql).
//
// A row that does not name this run's count proves no take-over by itself:
// a database restored from a backup, or a standby promoted before the
// run's raise reached it, sets it back or loses it, and a lease store
// restored from a snapshot hands a later run a count below it. Only while
// the run holds its lease is the row looked at again (Raise, after a
// refused write): a row missing or below the run's count is raised again;
// a row above it (or naming this count for another run) is passed by a
// higher count, taken through the lease store, by a run that the row has
// not named yet (it neither raised it nor wrote) or whose own raise the row
// still records; otherwise another run raised it after this one did, took
// this one over, and it ends as taken over. A row above any count
// that can be taken leaves the writes waiting, loudly, until it is set
// right.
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
#include "absl/status/statusor.h"
#include "infra/db.h"

namespace kuv::controller::runnotifications {

class WriteFence {
 public:
  struct Hooks {
    // This run's lease count now (none while it is not known).
    std::function<std::optional<int64_t>()> count;
    // This run, as the row names the run that raised it.
    std::string run;
    // Takes a count above `above` through the lease store, while this run
    // holds its lease there: the count then, or why not (Aborted: taken
    // over). Unset: no count can be taken.
    std::function<absl::StatusOr<int64_t>(int64_t above)> take_above;
    // The row shows that another run (its run, "" when the row does not
    // say) took this one over: the run ends as taken over.
    std::function<void(const std::string& taker)> taken_over;
  };
  WriteFence(std::string node, Hooks hooks);
  // A fence whose run takes no other count.
  WriteFence(std::string node, std::function<std::optional<int64_t>()> count);

  // Raises the fence to this run's count unless it did already (see the
  // top); ok once the fence names it. Errors: Aborted (IsRefusal) when
  // another run took this one over; FailedPrecondition (WaitsForLease)
  // while the count is not known or could not be raised above the row's;
  // Blocked when the row names a count above any that can be taken, or
  // the fence cannot be raised at all (its function missing, a right
  // missing: the text says which); or the database's own failure.
  absl::Status Raise(infra::Db& db);
  // Queues the fence's check on a write's transaction, to go with its
  // COMMIT: the commit fails when the fence no longer names this run. A
  // FailedPrecondition error, the transaction left to roll back, when this
  // run's count changed since its raise, or a write was refused since
  // (RaisesAgain: raise again first), or the count is not known.
  absl::Status Check(infra::DbTransaction& txn);
  // A write of this run committed through the fence.
  void Wrote() { wrote_ = true; }
  // A write of this run was refused by the fence (KVF01): the next Raise
  // looks at the row again.
  void Refused(const absl::Status& st);

  // The worker uuid whose fence this is.
  const std::string& node() const { return node_; }

  // Whether a write (or a raise) failed because the fence names another
  // run's count.
  static bool IsRefusal(const absl::Status& st);
  // Whether Raise waits for this run's lease (or count) to be known.
  static bool WaitsForLease(const absl::Status& st);
  // Whether Raise found the fence unable to name this run until someone
  // sets it right.
  static bool IsBlocked(const absl::Status& st);
  // Whether Check found that the fence must be raised (looked at) again.
  static bool RaisesAgain(const absl::Status& st);

 private:
  // One raise to `count`: the row afterwards.
  struct Row {
    int64_t count = 0;
    std::string run;  // "" when the row names none
  };
  absl::StatusOr<Row> RaiseTo(infra::Db& db, int64_t count);
  // Why the fence cannot be raised (a failure of the server's that does not
  // pass by itself), for the operator.
  absl::Status CannotRaise(infra::Db& db, const absl::Status& st);

  const std::string node_;
  const Hooks hooks_;
  std::mutex raise_mu_;  // one raise at a time
  std::atomic<int64_t> raised_{0};  // the count this run raised the fence to (0: none)
  std::atomic<bool> wrote_{false};  // a write of this run committed through the fence
  std::atomic<bool> named_{false};  // a raise of this run found the row naming it
};

}  // namespace kuv::controller::runnotifications
