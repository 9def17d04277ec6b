// The job manager of the jobmanager role: runs the controller's periodic
// jobs from the job table. Every poll interval (15 s, counted from the end
// of the dispatch) it reads the properties, selects the due entries (and,
// after a period setting changed, every entry of that type), and queues each
// on the worker pool of its type, where the type's handler re-arms, reduces
// or deletes the entry.
//
// Threads: one poll thread (ServiceMain's caller, or a test calling
// RunCycle) writes the cycle state and queues work; pool workers run the
// handlers and read the cycle state as published. Everything reachable from
// a handler is thread-safe. The job manager never ends once started; tests
// destroy theirs, which closes the pools after the queued work.
//
// A run of the worker whose lease another run of its uuid took over (that
// run now polls the same job table) does no more job manager work: no
// cycle, no job begun, no job entry written. Its handlers already running
// finish, but what they would write back to their entries is refused,
// checked under the entry's row lock, so that no write of it lands after
// one of its successor. The lease is asked at each of those acts (a
// cycle's start, a job's start, an entry's write), and while it is not
// known (no lease store answered lately) none of them is made: the entries
// stay due for a later cycle.
//
// A due job runs once per due time, whatever becomes of its re-arm: its run
// and its re-arm are one outcome. A job's start claims the entry (see
// job_claims.h) before its effects go out; the entry's write ends the
// claim in its own transaction. A write that is not stored for a reason
// that passes (the lease not known, the row held, the database unreachable
// or refusing it for now) is kept by the run, tried again at each cycle,
// and marked in the claim, so that a later run (after a stop, a kill, a
// hand-over) writes it instead of running the job again. Only a run killed
// between its effects and that mark may run again. A job's write applies
// only what the job did to the subjobs it read onto the entry as stored
// now, so that what another writer (the REST API) added meanwhile stays.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "controller/jobmanager/job_claims.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/job_types.h"
#include "infra/db.h"
#include "infra/foreign_runs.h"
#include "infra/lease_state.h"
#include "job_db.pb.h"
#include "utils/worker_pool.h"

class ControllerProperties;
class LogMessage;

namespace kuv::infra {
class DbCache;
}  // namespace kuv::infra

namespace kuv::sdk {
struct KuvClient;
}  // namespace kuv::sdk

namespace kuv::controller::jobmanager {

// The view of other worker uuids' runs, shared with the task queue's sweep.
using infra::ForeignRuns;
using infra::LeaseStores;
using infra::LeaseView;

class JobManager;

// A job handler: one entry, decoded in this cycle and owned by this run.
// It re-arms, reduces or deletes the entry and logs its own failures; an
// error it returns is a failure that escaped it, which the dispatch wrapper
// logs as a caught failure.
using Handler = std::function<absl::Status(JobManager&, JobEntry&)>;

// What a cycle publishes for the handlers, as one value.
struct CycleState {
  absl::Time now;
  std::shared_ptr<const ControllerProperties> props;  // null: the read failed
  std::vector<JobType> forced;
};

class JobManager {
 public:
  // The md5 digest of a job row's JSON text.
  using RowDigest = std::array<char, 16>;

  struct Options {
    // The clock of the cycle time.
    std::function<absl::Time()> clock = [] { return absl::Now(); };
    RandomSource random = DefaultRandomSource();
    absl::Duration poll_interval = absl::Seconds(15);
    // How the poll loop waits between cycles.
    std::function<void(absl::Duration)> sleep = [](absl::Duration d) { absl::SleepFor(d); };
    // The database handle; null while it cannot be opened.
    std::function<std::shared_ptr<infra::Db>()> db;
    // The reference cache client of the transactions.
    std::function<infra::DbCache()> cache;
    // Whether an upgrade is in progress (the cluster state and marker files).
    std::function<bool()> upgrade_in_progress;
    // This controller cluster's uuid.
    std::function<std::string()> cluster_uuid;
    // Creates the REST client (logs in); an error when it cannot.
    std::function<absl::StatusOr<std::shared_ptr<const sdk::KuvClient>>()> new_rest_client;
    // Sends one event message to the event listener.
    std::function<void(const LogMessage&)> send_event;
    // What this run of the worker knows of its lease, waiting for an
    // answer until the time given (asked of the stores when it was not
    // confirmed lately, as after a pause of this process). Empty: held.
    infra::LeaseAsk lease;
    // The cluster maintenance program (absolute) and its time limit.
    std::string maintenance_program;
    absl::Duration maintenance_limit = absl::Minutes(10);
    // The interpreter and the controller's CRL tool (both absolute), and the
    // time limit of one CRL refresh, which runs under the profile's row lock.
    std::string crl_interpreter;
    std::string crl_tool;
    absl::Duration crl_limit = absl::Seconds(120);
    // This run as its jobs' claims name it: the worker uuid, the run's own
    // text (empty: a fresh uuid) and its lease count (none while not
    // known; empty: none).
    std::string node_uuid;
    std::string run_id;
    std::function<std::optional<int64_t>()> lease_count;
    // Where a job's outcome whose claim could not be marked (the database
    // did not answer) is recorded when it becomes owed, for a later run of
    // any worker uuid: the lease store, a record under its entry, the run
    // that wrote it and its due time (OwedField, see job_claims.h), so that
    // the records of different runs never replace one another. Empty:
    // nowhere but in this run.
    struct OwedStore {
      std::function<absl::Status(const std::string& field, const std::string& record)> put;
      // The records under these fields (nullopt where there is none), in
      // one round trip.
      std::function<absl::StatusOr<std::vector<std::optional<std::string>>>(const std::vector<std::string>& fields)>
          get;
      // The fields whose names begin with `prefix` ("" for all), and their
      // records: `most` of them at most.
      std::function<absl::StatusOr<std::vector<std::pair<std::string, std::string>>>(const std::string& prefix,
                                                                                    size_t most)>
          scan;
      std::function<absl::Status(const std::vector<std::string>& fields)> remove;
    };
    OwedStore owed;
    // The lease stores of other worker uuids' runs, for their claims (see
    // infra/foreign_runs.h). Without `look`: never read, so such a claim is left
    // to its run for JobClaims::kForeignClaimMinutes.
    LeaseStores foreign;
  };

  // The system's wiring: the process's database handle, reference cache,
  // cluster state, REST client of the local controller and event sender.
  static Options SystemOptions();

  explicit JobManager(Options options);
  // Closes the pools: queued work still runs; joins the workers.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Allocates the pools and runs cycles for ever, or until the run is taken
  // over or stopped (then it only waits for the process to end). Never
  // returns.
  [[noreturn]] void ServiceMain();

  // The plain stop: no cycle and no job begins any more (queued jobs stay
  // due); the jobs running may end until `deadline`, their re-arms written
  // (or kept in their claims) as at any other time. One line tells how
  // many ran, how many ended and what became of their re-arms. The rest of
  // the grace stores the kept writes and claim marks, tried again with a
  // back-off while the database does not answer; what is still kept at the
  // end was recorded in the claims or the lease store when it became owed
  // (told in one line). Returns once nothing is kept, or by the deadline.
  void Stop(std::chrono::steady_clock::time_point deadline) ABSL_LOCKS_EXCLUDED(run_mu_);
  bool Stopping() const { return stopping_.load(); }

  // One cycle: cycle time, selection, REST client, dispatch. Whether its
  // selection read the job table (never, once the run was taken over).
  // Without the table of the jobs' claims no job can run: the cycle
  // dispatches nothing (told once, at error level, until it is there).
  bool RunCycle();
  // Whether a cycle found the table of the jobs' claims (and no job's claim
  // has missed it since).
  bool ClaimsReady() const { return claims_ready_.load(); }

  // What this run knows of its lease, waiting for an answer until `until`:
  // lost for good once it was taken over (told once); held only while a
  // lease store answered lately. Cheap while the lease was confirmed
  // lately. A write of a handler that asks this in the same transaction as
  // its row lock, right before the write, lands before any write of the
  // successor to that row or not at all.
  infra::LeaseState Lease(std::chrono::steady_clock::time_point until);
  // Whether the run was taken over (known now, no store asked).
  bool TakenOver() const { return taken_over_.load(); }

  // The rows to run in a cycle at `now`: the due rows, then the forced rows.
  // Never fails: database errors are logged and give fewer rows; *read (when
  // given) says whether the due rows' query read the job table.
  std::vector<infra::DbRow> GetJobsToRun(absl::Time now, bool* read = nullptr);

  // The entry of a row of the job table as a cycle reads it; null (logged)
  // when the row does not decode, the entry has no subjob or its message
  // holds another uuid than the row.
  static std::unique_ptr<JobEntry> DecodeJobRow(const infra::DbRow& row);

  // Queues one entry on its pool unless it is queued or running already,
  // waiting at most `wait` while the pool's queue is full. False when the
  // entry was not queued because the pool stayed full: it stays due.
  bool ExecuteJob(JobEntry entry, Handler handler, absl::Duration wait = absl::InfiniteDuration());

  // Creates the pools, once.
  void AllocateWorkerPools();
  // The pool of a type (up to three tries, allocating), or null.
  utils::WorkerPool* GetWorkerPool(JobType type);

  // The time text of t written into the first subjob's and the entry's
  // expires_at. REQUIRES: the entry has a subjob.
  static void UpdateJobExpiry(JobEntry& entry, absl::Time t);
  // The entry's expires_at set to its earliest subjob expiry.
  static void UpdateJobGlobalExpiresAt(JobEntry& entry);
  // Writes the entry back to its row under the row lock, or deletes the row
  // when no subjob is left. Failures are logged and returned; a run taken
  // over writes nothing (FailedPrecondition). Neither waits for the row
  // when another transaction holds it. In a job's run, the write applies
  // only the job's change of the subjobs it read to the row as stored now
  // (a delete removes those subjobs; the row goes only when none is left),
  // and a write that the database did not store for a reason that passes
  // (the lease not known, the row held, the database unreachable or
  // refusing it for now) is kept: the job's run and its write are one
  // outcome, so the entry's job is not run again while it is kept, and the
  // write alone is tried again at each cycle, holding no worker between its
  // tries, until it is stored or refused for good. The job's claim holds it
  // too, for a later run of the worker.
  absl::Status CommitJobEntry(JobEntry& entry);
  absl::Status DeleteJobEntry(const std::string& uuid);
  // Whether a write of the entry is kept (tests).
  bool WriteKeptForTest(const std::string& uuid) const ABSL_LOCKS_EXCLUDED(kept_mu_);

  // For a job that must not make an effect twice for one due time (a key
  // rotation): the rest of the note starting with `prefix` that an earlier
  // run of the job left on the claim of this due time (it was killed or
  // taken over after the effect, or ended without writing its entry), or
  // none. Outside a job's run: none.
  std::optional<std::string> NotedEffect(std::string_view prefix) const;
  // Notes an effect on the claim of the job running on this thread, in
  // `txn` (so that the note lands with the effect's own write, or not at
  // all) or, when null, in a transaction of its own before the effect. An
  // error (the claim is no longer this run's, the database did not answer)
  // means the effect must not be made now. Outside a job's run: ok.
  absl::Status NoteEffect(infra::DbTransaction* txn, std::string_view note);

  // The properties row (id 1), or null (logged).
  std::shared_ptr<const ControllerProperties> GetControllerProps();
  // Whether this controller cluster leads the GSLB configuration.
  bool IsLeader();

  // Creates the REST client when there is none; a failure is logged and
  // tried again in the next cycle.
  void InstantiateKuvClient();

  // What the handlers read.
  CycleState State() const ABSL_LOCKS_EXCLUDED(state_mu_);
  absl::Time Now() const { return State().now; }
  std::shared_ptr<const sdk::KuvClient> RestClient() const ABSL_LOCKS_EXCLUDED(client_mu_);
  absl::Duration Jitter(absl::Duration d) const { return ApplyJitter(d, options_.random); }
  const Options& options() const { return options_; }
  std::shared_ptr<infra::Db> Database() const;

  // The handler of a job type, or null for a type without one.
  Handler HandlerFor(const JobEntry& entry) const;
  // Replaces the handler of a type (tests).
  void SetHandlerForTest(JobType type, Handler handler);
  // How many job rows the selection knows to be unreadable (tests; call
  // between cycles).
  size_t KnownUnreadableForTest() const { return unreadable_.size(); }
  // Whether an entry is queued or running.
  bool IsBeingProcessed(const std::string& uuid) const ABSL_LOCKS_EXCLUDED(processing_mu_);

 private:
  absl::StatusOr<std::vector<infra::DbRow>> Select(infra::Db& db, const std::string& where,
                                                   const std::vector<std::string>& params);
  // Select without the rows PostgreSQL cannot evaluate the condition on
  // (a JSON view holding \u0000 or a lone surrogate). The condition's guard
  // is tested first, so only rows it admits (for the due selection: the due
  // rows) are evaluated at all. Rows found unreadable are logged once and
  // left out of later selections, without a query of their own, until
  // their JSON text changes (a bounded number of them). New ones are found
  // within a budget of queries: rows whose JSON text holds an escape that
  // PostgreSQL refuses are tried one by one once the rest read in one
  // query; otherwise by halving the range of row ids.
  // With `resume`, a search that the budget cut short starts again where it
  // stopped in the next call. Fails only when the query fails whatever the
  // rows.
  absl::StatusOr<std::vector<infra::DbRow>> SelectReadable(infra::Db& db, const Condition& condition, bool resume);
  // What the job rows of these ids hold now: uuid and the digest of the
  // JSON text (hexadecimal; none without JSON text). Ids without a row are
  // left out.
  struct RowRead {
    std::string uuid;
    std::optional<std::string> digest;
  };
  static absl::StatusOr<std::map<int64_t, RowRead>> ReadRowDigests(infra::Db& db, const std::vector<int64_t>& ids);
  // Once the rows known unreadable were last read long enough ago, reads
  // them again and forgets those gone or rewritten since.
  void ConfirmUnreadable(infra::Db& db, absl::Time now);
  void Release(const std::string& uuid) ABSL_LOCKS_EXCLUDED(processing_mu_);
  // A write of an entry kept for a later cycle: the re-arm (none: the
  // delete) and the entry as its job's cycle read it.
  struct KeptWrite {
    std::optional<JobEntry> rearm;
    JobEntry as_read;
    bool in_claim = false;        // the claim holds it too, for a later run
    bool in_lease_store = false;  // else the lease store does, for a later run
  };
  // How a try of an entry's write ended, besides its status.
  enum class WriteEnd { kWritten, kAlreadyStored, kChangedByOther };
  // What became of a job's run, for the stop's line.
  enum class RunEnd { kNoWrite, kStored, kKeptInClaim, kKeptInLeaseStore, kKeptHereOnly, kNotWritten };
  // The job running on this thread (thread-local, null outside one).
  struct RunState {
    const JobEntry* as_read = nullptr;
    std::vector<std::string> notes;  // left on its claim for this due time
    bool claimed = false;            // a claim of this run holds the entry
    bool wrote = false;              // it tried to write the entry
    RunEnd end = RunEnd::kNoWrite;
  };
  // One try of an entry's write (rearm, or the delete when null), without
  // waiting for its row when another transaction holds it. Without
  // `as_read` the row is written as given; with it (a job's write), only
  // the job's change from `as_read` is applied to the row as stored now
  // (see job_merge.h), and the entry's claim ends in the same transaction.
  absl::Status WriteEntry(const std::string& uuid, const JobEntry* rearm, const JobEntry* as_read, WriteEnd* end);
  // After a failed first try in a job's run, or of an outcome its claim
  // owed: keeps the write when it may pass (true, told once, and marked in
  // the run's claim when it is a job's run), or logs the failure.
  // Gives where it is kept besides this run (none: not kept). `claim_done`:
  // the claim is marked done already (an owed outcome).
  enum class KeptIn { kClaim, kLeaseStore, kHereOnly };
  std::optional<KeptIn> KeepWrite(const std::string& uuid, const std::string& obj_key, const JobEntry* rearm,
                                  const JobEntry& as_read, const absl::Status& status, bool claim_done)
      ABSL_LOCKS_EXCLUDED(kept_mu_);
  // A job's write of its entry (rearm, or the delete when null) in its run:
  // the write, and what becomes of the job when it is not stored.
  absl::Status WriteInRun(RunState& run, const std::string& uuid, const std::string& obj_key, JobEntry* rearm);
  // A job's write refused because another run took the lease over: what
  // the job came to is left for that run, in the claim or else in the lease
  // store (told; where it was left, or kHereOnly when nowhere).
  KeptIn LeaveToSuccessor(const std::string& uuid, const std::string& obj_key, const JobEntry* rearm,
                          const JobEntry& as_read, const absl::Status& refused);
  // The same for a kept write held by this run only; its flags follow.
  void LeaveKeptToSuccessor(const std::string& uuid, const KeptWrite& write, const absl::Status& refused)
      ABSL_LOCKS_EXCLUDED(kept_mu_);
  // A job's start that found its job already ran for this due time (its
  // claim done by an earlier run): the outcome it owes is written instead.
  void WriteOwedOutcome(const std::string& uuid, const std::string& obj_key, const ClaimTaken& owed);
  // The run of one job on a pool worker: the lease, the claim, the handler.
  void RunJob(JobEntry& entry, const Handler& handler);
  // Now and then: removes the claims of entries that are gone.
  void RemoveOrphanClaims();
  // Counts a job's end for the stop's line.
  void JobEnded(RunEnd end) ABSL_LOCKS_EXCLUDED(run_mu_);
  static thread_local RunState* current_run_;
  // Queues a try of each kept write on its entry's pool (the cycle's).
  void RetryKeptWrites() ABSL_LOCKS_EXCLUDED(kept_mu_, processing_mu_);
  // One try of a kept write (its entry marked in processing_ by the
  // caller): stored, or given up, it is no longer kept (true); still kept,
  // its claim is marked when it was not yet.
  bool TryKeptWrite(const std::string& uuid, const KeptWrite& write) ABSL_LOCKS_EXCLUDED(kept_mu_);
  // The stop's tries of the kept writes, until none is kept or `deadline`.
  void SettleKeptAtStop(std::chrono::steady_clock::time_point deadline) ABSL_LOCKS_EXCLUDED(kept_mu_);
  // The lease store's record of the outcome kept for an entry by this run.
  absl::Status RecordOwed(const std::string& uuid, const JobEntry* rearm, const JobEntry& as_read);
  // Removes this run's own record of the entry for that due time.
  void ForgetOwed(const std::string& uuid, const std::string& due);
  // Removes every record of the entry for that due time or an earlier one,
  // once its outcome is in the database.
  void ForgetSettledOwed(const std::string& uuid, const std::string& due);
  // Now and then: removes the records that no claim can honour any more.
  void RemoveUnneededOwed(infra::Db& db);
  OwedLookup OwedRecords() const;
  // What the watcher of other worker uuids' runs says of the run a claim
  // names (kNotKnown without lease stores to read).
  ForeignRuns::Verdict AskForeignRun(const ClaimTaken& taken, std::chrono::steady_clock::time_point met);
  // When this run first met the entry's claim of a run of another worker
  // uuid as it stands (the same run, unchanged since), so that a run found
  // gone is looked at again for a claim it may have made after the look
  // that found it so; a claim met anew counts from now.
  std::chrono::steady_clock::time_point ClaimMet(const std::string& uuid, const ClaimTaken& taken)
      ABSL_LOCKS_EXCLUDED(left_mu_);
  void ForgetClaim(const std::string& uuid) ABSL_LOCKS_EXCLUDED(left_mu_);
  // A claim left waiting on a run of another worker uuid (after its job's
  // start has ended): queued again at once when that run is found gone
  // (OnForeignRunGone), or now when it is already.
  void ParkForForeignRun(const ClaimTaken& taken, const JobEntry& entry, const Handler& handler)
      ABSL_LOCKS_EXCLUDED(parked_mu_);
  void OnForeignRunGone(const std::string& node) ABSL_LOCKS_EXCLUDED(parked_mu_);
  bool WriteKept(const std::string& uuid) const ABSL_LOCKS_EXCLUDED(kept_mu_);
  // The step of a job entry's write that runs under its row lock: refuses
  // it unless the lease is held.
  absl::Status LeaseFence();
  // A job's start: whether the lease is held; a job that finds it not
  // known leaves the entry due. Once one found it not known, the others
  // look without waiting for a moment, so that a pool of queued jobs does
  // not wait one after another for a store that does not answer.
  infra::LeaseState LeaseAtJobStart();

  const Options options_;

  mutable std::mutex state_mu_;
  CycleState state_ ABSL_GUARDED_BY(state_mu_);

  mutable std::mutex client_mu_;
  std::shared_ptr<const sdk::KuvClient> client_ ABSL_GUARDED_BY(client_mu_);
  // What the cycles logged last, so that an idle cycle repeats nothing at
  // INFO: the disabled types and the query, and the REST client's last
  // failure.
  std::string logged_exclusions_;                   // the cycle thread's only
  std::string client_failure_;                      // the cycle thread's only
  absl::Time client_failure_logged_ = absl::InfinitePast();

  mutable std::mutex processing_mu_;
  std::set<std::string> processing_ ABSL_GUARDED_BY(processing_mu_);

  // Set once another run took the lease over.
  std::atomic<bool> taken_over_{false};
  // While the lease is not known: since when (told once a wait), and when a
  // job's start last found it so (steady clock, 0: not now).
  std::mutex lease_mu_;
  std::optional<std::chrono::steady_clock::time_point> unknown_since_ ABSL_GUARDED_BY(lease_mu_);
  std::atomic<int64_t> job_found_unknown_ns_{0};

  mutable std::mutex kept_mu_;
  std::map<std::string, KeptWrite> kept_ ABSL_GUARDED_BY(kept_mu_);  // by entry uuid

  // The claims of this run's jobs.
  std::unique_ptr<JobClaims> claims_;
  // The last cycle that told of a claim not taken, so that a database that
  // refuses them is told once a cycle; and when orphan claims were last
  // removed (the cycle thread's only).
  std::atomic<int64_t> cycle_{0};
  std::atomic<int64_t> claim_failure_told_{-1};
  absl::Time orphans_removed_ = absl::InfinitePast();
  // Entries whose claim a run of another worker holds, told once for each
  // verdict on that run.
  std::mutex left_mu_;
  std::map<std::string, int> left_told_ ABSL_GUARDED_BY(left_mu_);
  // The claims of such runs as first met (ClaimMet), by entry uuid.
  struct MetClaim {
    std::string node, run, changed;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, MetClaim> claim_met_ ABSL_GUARDED_BY(left_mu_);
  // The entries waiting on a gone run of another worker uuid, by its uuid
  // and the entry's.
  std::mutex parked_mu_;
  std::map<std::string, std::map<std::string, std::pair<JobEntry, Handler>>> parked_ ABSL_GUARDED_BY(parked_mu_);
  size_t parked_count_ ABSL_GUARDED_BY(parked_mu_) = 0;

  // Whether the claims' table is known to be there, and whether its
  // absence was told (the cycle thread's only).
  std::atomic<bool> claims_ready_{false};
  bool claims_missing_told_ = false;

  // The plain stop, and the jobs running (between their start and end).
  std::atomic<bool> stopping_{false};
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  int running_ ABSL_GUARDED_BY(run_mu_) = 0;
  // How the jobs that ran when the stop began ended.
  std::map<RunEnd, int> ended_at_stop_ ABSL_GUARDED_BY(run_mu_);

  mutable std::mutex handlers_mu_;
  std::map<JobType, Handler> handlers_ ABSL_GUARDED_BY(handlers_mu_);

  std::once_flag pools_once_;
  // Filled once under pools_once_, read-only afterwards.
  std::vector<std::unique_ptr<utils::WorkerPool>> pools_;
  std::map<JobType, utils::WorkerPool*> pool_of_;
  std::atomic<bool> pools_ready_{false};
  // A pool of its own for the kept writes' tries, so that a full pool of
  // their jobs' type does not hold them back.
  std::unique_ptr<utils::WorkerPool> kept_pool_;

  // The search for unreadable rows, kept across cycles (poll thread only):
  // id -> the digest of the JSON text it was found unreadable with.
  std::map<int64_t, RowDigest> unreadable_;
  absl::Time unreadable_checked_ = absl::InfinitePast();  // when last read again
  int64_t resume_from_ = 0;                               // 0: from the lowest id

  // The runs of other worker uuids whose claims it meets (null without lease
  // stores to read); its thread is stopped first at the end.
  std::unique_ptr<ForeignRuns> foreign_;
};

// The module initialisation run at start-up in every role: the process's
// database handle, cluster-state reader and the six task-queue clients of
// the handlers.
void ModuleInit();

// The role's entry: makes the process's job manager and runs it on the
// calling thread. Never returns.
[[noreturn]] void ServiceMain();

}  // namespace kuv::controller::jobmanager
