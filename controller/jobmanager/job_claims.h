// The claims of the job manager's job runs, in the worker's own table
// "kuv_job_claim" (platform/postgres/tables.sql), so that a due job runs
// once per due time across lease stalls, refused re-arms, restarts and
// hand-overs, whichever run of the worker it meets.
//
// A run claims an entry (for the due time the cycle read) before its job's
// effects go out. The write of the job's outcome to the entry removes the
// claim in the same transaction (SettleIn). A re-arm or delete that could
// not be stored marks the claim done with the outcome (MarkDone): any later
// run that finds the entry due writes that outcome instead of running the
// job. A run that ends without writing its entry frees the claim (Free),
// keeping its notes, so that the job runs again at the next cycle. A claim
// that another run of the same worker uuid left running is that run's no
// longer once this run holds the lease (the caller asks it first): it was
// killed, or taken over; it is taken, and its job runs again (only a run
// killed between its effects and its mark). A claim of a run of another
// worker uuid is left to it while it is recent.
//
// A job's outcome that its claim could not be marked with (the database
// did not answer) is recorded in the lease store instead (OwedOutcome),
// under its entry, its run and its due time, where any later run finds it:
// before a run takes over a claim that another run left running, it looks
// there, and the record of that very claim (its run, its due time) marks
// the claim done with that outcome instead of running the job again.
//
// Notes (Note, Notes) let a job keep a record of an effect that must not be
// made twice for one due time: a job that takes a claim over for the same
// due time finds them.
//
// Every value is bound; node, run and due time travel as bytes, so any
// text the worker uuid or an entry holds fits. Thread-safe (stateless but
// for the run's identity).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "infra/db.h"
#include "job_db.pb.h"

namespace kuv::controller::jobmanager {

// Who claims: the worker uuid, this run's own text, and its lease count
// (none while not known).
struct ClaimIdentity {
  std::string node;
  std::string run;
  std::function<std::optional<int64_t>()> lease_count;
};

// What a job's start found of its entry's claim.
struct ClaimTaken {
  enum class Kind {
    kClaimed,      // this run's now: run the job
    kOutcomeOwed,  // the job ran: write `as_read`->`result` instead
    kLeftToOther,  // a run of another worker uuid is at work on it
    kEntryMoved,   // the entry is no longer due as read: not run on that read
  };
  Kind kind = Kind::kClaimed;
  // kClaimed: taken from another run of this worker that left it running
  // (killed or taken over); the notes of the claim for this due time.
  bool retaken = false;
  std::vector<std::string> notes;
  // kOutcomeOwed: what that job read and wrote (nullopt: the delete), and
  // the run that marked it.
  JobEntry as_read;
  std::optional<JobEntry> result;
  // kOutcomeOwed, kLeftToOther, a retaken claim: the run named (its worker
  // uuid and run), for log lines; kLeftToOther: the lease count the claim
  // holds for that run (none when it holds none).
  std::string other_node;
  std::string other_run;
  std::optional<int64_t> other_count;
  // kOutcomeOwed: found in the lease store (now in the claim too).
  bool from_lease_store = false;
  // kLeftToOther: when the claim is taken whatever that run's lease says,
  // as the database tells the time ("YYYY-MM-DD HH:MM:SS UTC"); and when it
  // last changed, as the database wrote it (a claim whose text is the same
  // has not changed since).
  std::string left_until;
  std::string changed;
};

// A run of another worker uuid known to be gone: it gave its lease up, or
// its lease stayed lapsed a whole lease's length while the store answered
// (and was taken over since).
struct GoneRun {
  std::string node;
  std::string run;
};

// A job's outcome kept by the run that ran it, as the lease store holds it.
struct OwedOutcome {
  std::string node;  // the worker uuid and the run that ran the job
  std::string run;
  JobEntry as_read;                // the entry as that job read it
  std::optional<JobEntry> result;  // its re-arm; nullopt: the delete
};
std::string PackOwed(const OwedOutcome& owed);
// Nullopt when the text is not one PackOwed wrote.
std::optional<OwedOutcome> UnpackOwed(std::string_view text);

// Which record a claim looks for: the one its run left for its due time.
struct OwedClaim {
  std::string entry;
  std::string node;
  std::string run;
  std::string due;
};
// The lease store keeps each record under its entry, the run that wrote it
// and the due time its job ran for, so that a late write of one run never
// replaces another run's record of the same entry. (Older builds kept one
// record per entry, under the entry's uuid alone: read still, as a record
// that names its own run.)
std::string OwedField(const OwedClaim& claim);
// The claim a field names; nullopt for a field of another form.
std::optional<OwedClaim> ParseOwedField(std::string_view field);
// What the fields of an entry begin with.
std::string OwedFieldPrefix(const std::string& entry);
// Whether due time `a` is not later than `b` (both as the job table writes
// them; exactly the same text otherwise).
bool DueNotLater(const std::string& a, const std::string& b);
// The record a claim looks for in the lease store (nullopt: none), or an
// error when the store did not answer.
using OwedLookup = std::function<absl::StatusOr<std::optional<OwedOutcome>>(const OwedClaim& claim)>;

// Bounds a transaction of the job manager's own (a claim's step, an
// entry's write): the server ends it once it sits idle for longer than any
// of its steps waits between two statements, or once one statement runs
// too long, so that a run frozen inside it (SIGSTOP, a paused VM) holds its
// locks only that long, and its commit never lands. Sent with the
// transaction's next statement.
void BoundJobTransaction(infra::DbTransaction& txn);

class JobClaims {
 public:
  // How long a claim of a run of another worker uuid is left to it.
  static constexpr int kForeignClaimMinutes = 30;

  explicit JobClaims(ClaimIdentity id) : id_(std::move(id)) {}

  const ClaimIdentity& identity() const { return id_; }

  // Claims the entry for its due time (its expires_at as read), in one
  // transaction that waits for no held lock: an error leaves the entry due
  // ("not now"). A claim is taken only while the entry's row still names
  // that due time: one that another run re-armed (its job ran and its claim
  // ended), or that was rescheduled or deleted since the read, is not run on
  // that read. A claim another run left running is taken only once `owed`
  // (when given) holds no outcome of that run for that due time: with one,
  // the claim is marked done with it and the outcome is owed
  // (from_lease_store); a store that does not answer leaves the entry due.
  // A claim a run of another worker uuid holds is left to it (kLeftToOther)
  // for kForeignClaimMinutes since its last change, unless that run is
  // `gone`: then it is taken as one this worker's earlier run left.
  absl::StatusOr<ClaimTaken> Take(infra::Db& db, const JobEntry& as_read, const OwedLookup& owed = {},
                                  const GoneRun* gone = nullptr);
  // The claim done with the job's outcome (null: the delete), while it is
  // still this run's; false when it is not (another run took it).
  absl::StatusOr<bool> MarkDone(infra::Db& db, const std::string& uuid, const JobEntry* result);
  // The claim freed, its notes kept, while it is still this run's (with
  // `any_run`: whoever's, running or done: its outcome cannot be stored).
  absl::Status Free(infra::Db& db, const std::string& uuid, bool any_run = false);
  // Notes an effect on this run's claim, in txn (with the effect's own
  // write) or in a transaction of its own; an error when the claim is not
  // this run's, so that the effect is not made.
  absl::Status Note(infra::DbTransaction& txn, const std::string& uuid, std::string_view note);
  absl::Status Note(infra::Db& db, const std::string& uuid, std::string_view note);
  // Removes the claim in the transaction of the entry's write.
  static absl::Status SettleIn(infra::DbTransaction& txn, const std::string& uuid);
  // Removes the claim in a transaction of its own (the entry is gone).
  static absl::Status Settle(infra::Db& db, const std::string& uuid);
  // Whether the table of the claims is there (no job can run without it).
  static absl::StatusOr<bool> TablePresent(infra::Db& db);
  // Removes claims a day old whose entry is gone; the number removed.
  static absl::StatusOr<int64_t> RemoveOrphans(infra::Db& db);

 private:
  const ClaimIdentity id_;
};

}  // namespace kuv::controller::jobmanager
