// The SE datastore (role se_datastore): an in-memory, versioned copy of the
// objects service engines need, loaded by Setup from the datastore and kept
// current from the database's diff table; every change is handed to the
// record of every SE, which queues what concerns its SE.
//
// Files: se_datastore.cc holds the store's accessors, the diff watcher,
// the diff application with its delivery, and the SE records (GetSe);
// rpc_setup.cc the load from the datastore (Setup, and the reload after
// the diff table was emptied) and the role's endpoints; subscriptions.cc
// the registration of subscriptions, their fast-forward and the snapshots;
// loops.cc the background loops (files, clean-up, diagnostics); rpc_get.cc
// the walk back and the tenant rules of Get.
//
// Locking: one reader-writer lock guards the versions, the store, the SE
// map and the set-up flag. Each diff application holds it exclusively; a
// load (Setup, or the reload after the diff table restarted) reads the
// datastore without it and holds it exclusively only to install what it
// loaded; readers hold it shared. The loads that follow a reload (to
// confirm what it held back, to take back what came back) and the reads of
// held-back objects that diffs updated run on their own thread and hold it
// exclusively only to install one object (or one service's objects, or
// what one read brought) at a time. Below it come the graph's lock and
// each SE record's lock; none of their holders takes the store's lock.
// Stored messages are never changed in place, so a reader may keep one
// after releasing the lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "controller/sedatastore/file_watcher.h"
#include "controller/sedatastore/graph.h"
#include "controller/sedatastore/se.h"
#include "infra/diff.h"
#include "infra/local_grpc_server.h"
#include "utils/backoff.h"
#include "utils/freed_memory.h"
#include "utils/worker_pool.h"

namespace kuv::infra {
class Datastore;
class Db;
class SeTokenGuard;
using DbRow = std::map<std::string, std::optional<std::string>>;
}  // namespace kuv::infra

namespace kuv::controller::sedatastore {

inline constexpr int kPort = 5090;
inline constexpr char kPortName[] = "SE_DATASTORE";
inline constexpr int kSetupPort = 5089;
inline constexpr char kSetupPortName[] = "SE_DATASTORE_SETUP";
inline constexpr int kMaxNumDiffs = 1000;
// A diff row's digest as the database computes it, for a row of the table
// under the given alias ("" for none): the md5 of its payload's text, ':'
// and its chain (empty for a row without one, whose history is not known).
// Equal digests at one version: the same row with the same history up to
// it, or, for rows without a chain, the same row.
inline std::string RowDigestSql(const std::string& alias = "") {
  const std::string at = alias.empty() ? "" : alias + ".";
  return "md5(" + at + "\"payload\"::text) || ':' || COALESCE(" + at + "\"chain\", '')";
}
// Versions per read of a fast-forward; rows per page of a walk back.
inline constexpr int64_t kFastForwardChunk = 100;
inline constexpr int kWalkBackPage = 100;
// Get and Sync: the workers that run them, the calls that may wait in all,
// and each SE's share: waiting and running.
inline constexpr int kCallWorkers = 16;
inline constexpr size_t kCallQueue = 4096;
inline constexpr size_t kCallsWaitingPerSe = 256;
inline constexpr int kCallsRunningPerSe = 8;
// Deliveries to at most this many SEs run on the applying thread.
inline constexpr size_t kInlineDeliveries = 4;

using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

// True when a diff payload (infra::ParseDiffPayload) applies to no object:
// not JSON, nested too deep, not an object, or with none of create, update
// and delete. The diff application passes such a row over, so the
// fast-forward and the walk back do too.
inline bool NeverApplies(const nlohmann::json& payload) {
  return payload.is_discarded() || !payload.is_object() ||
         !(payload.contains("create") || payload.contains("update") || payload.contains("delete"));
}

class SeDatastore {
 public:
  struct Options {
    // A datastore handle for the load (infra::GetDatastore when empty).
    std::function<std::unique_ptr<infra::Datastore>()> datastore;
    // The database (infra::GetDb when empty).
    std::function<std::shared_ptr<infra::Db>()> db;
    // Pause of the diff watcher when no new rows came.
    std::chrono::milliseconds idle_poll{100};
    // While the diff table cannot be read the watcher waits twice as long
    // after each failed read, from idle_poll up to this, and logs the
    // failure when it begins and then once per failed_read_log_every.
    std::chrono::milliseconds failed_read_wait_longest{5000};
    std::chrono::milliseconds failed_read_log_every{10000};
    // Fan-out pool per processor.
    int workers_per_cpu = 8;
    int jobs_per_cpu = 16;
    // Processors (infra::UsableProcessors when 0).
    int cpus = 0;
    // Periods of the clean-up and diagnostics loops.
    std::chrono::milliseconds cleanup_every{60000};
    std::chrono::milliseconds diagnostics_every{30000};
    // How long an ended subscription waits for a write its SE does not take
    // before the stream is cancelled.
    std::chrono::milliseconds blocked_write_grace{10000};
    // A reload after the diff table restarted is installed at once, but an
    // object the store holds and its load lacks is kept (the datastore may
    // be on its way back) until a load at least this long after it lacks
    // it too, or a diff names it; reload_settle_long when the load lacked
    // more than a quarter of the store's objects. A load that fails is
    // tried again after reload_settle.
    std::chrono::milliseconds reload_settle{5000};
    std::chrono::milliseconds reload_settle_long{30000};
    // After objects held back were removed, the datastore is loaded again
    // this often, for take_back_for, and the removed objects that came
    // back are taken in.
    std::chrono::milliseconds take_back_every{30000};
    std::chrono::milliseconds take_back_for{600000};
    // A Get or Sync whose request has not arrived whole this long after the
    // call came is ended, and its read slot freed: a request is a few
    // hundred bytes, sent with its call. A call read only later than that
    // (it waited for a slot) has request_read_grace from its read's start
    // to hand over what came with it.
    std::chrono::milliseconds request_read_within{2000};
    std::chrono::milliseconds request_read_grace{250};
    // Subscribe streams of one SE open at once (an SE needs one, two while
    // it reconnects), and how long a stream may wait for its first message.
    size_t subscriptions_per_se = 4;
    std::chrono::milliseconds first_message_within{10000};
    // Whether this run of the worker still holds its lease (false once
    // another run of its uuid took it over; empty: always): a run taken
    // over cleans up no diff rows.
    std::function<bool()> lease_holds;
    // How often what each SE was served last is written to the database
    // (kuv_se_served), where a later run reads it to take the SE back at
    // its version without a Sync.
    std::chrono::milliseconds served_record_every{1000};
  };
  const Options& options() const { return options_; }

  explicit SeDatastore(Options options);
  SeDatastore() : SeDatastore(Options{}) {}
  // Stops the diff watcher and the pool (the role never ends; tests do).
  ~SeDatastore();
  SeDatastore(const SeDatastore&) = delete;
  SeDatastore& operator=(const SeDatastore&) = delete;

  // OK once set up; else code 14 "still setting up se datastore".
  grpc::Status CheckSetup() const;
  // Loads the store (once); code 6 "already setup" after a success. A load
  // that met a read of the objects that the datastore did not answer
  // installs nothing and answers code 14 with what failed, so that the
  // caller calls again. Calls meanwhile are answered "still setting up" at
  // once.
  grpc::Status Setup();

  // Applies one diff row (the watcher's step; tests and benchmarks call it
  // directly on a store whose watcher does not run).
  absl::Status ApplyDiff(const infra::Diff& diff);
  // One read of new rows and their application; the number read.
  absl::StatusOr<int> PollOnce();

  // The SE's record, read from the database when unknown or when its cloud
  // is to be refreshed. InvalidArgument on a database error or a bad row.
  // Records live as long as someone holds them: a record dropped from the
  // map (its row went bad) stays valid for the streams still using it.
  absl::StatusOr<std::shared_ptr<Se>> GetSe(const std::string& se_uuid, bool refresh_cloud);

  // Read-only views, under the shared lock.
  // Whether the diff table restarted and the store waits for its load
  // again: the calls that read the diff table against the store's versions
  // are refused meanwhile with code 14 (LoadingAgain).
  bool RestartPending() const;
  static grpc::Status LoadingAgain();
  int64_t CurrVersion() const;
  int64_t MinVersion() const;
  MessagePtr Stored(const Ref& ref) const;
  size_t StoreSize() const;
  Se* FindSe(const std::string& se_uuid) const;
  size_t SeCount() const;
  std::vector<std::string> WatchedFiles() const;
  const Graph* graph() const;
  // Diffs passed over for good since start: rows the diff application
  // could not apply, and each row a fast-forward passed over because its
  // payload applies to no object (NeverApplies).
  int64_t SkippedDiffs() const { return skipped_.load(); }

  // Setup without starting the diff watcher (tests and benchmarks drive
  // PollOnce / ApplyDiff themselves).
  grpc::Status SetupWithoutWatcher();
  // Setup of a store that nothing was loaded into (version 0), with the
  // records of the given SEs and no diff watcher, reading no database:
  // for callers that feed it through ApplyDiff alone (fuzzing).
  grpc::Status SetupEmptyForTest(const std::vector<ServiceEngine>& ses);

  // --- What the SE-facing services use.

  // A new subscription of the SE: the client is added to the SE's record
  // under the shared lock, and the version it is taken at returned, so
  // every version up to it was fanned out before the client existed (the
  // fast-forward delivers it) and every later one is queued to it.
  struct Registration {
    std::shared_ptr<Se> se;
    std::shared_ptr<SeClient> client;
    int64_t ff_version = 0;
    // The load (Setup 0, each reload one more) the client was taken in.
    uint64_t generation = 0;
    // What the SE is owed that no fast-forward brings (Se::MissedSince):
    // the changes the store made without a diff row, as the fast-forward
    // sends a row's change (table and uuid, no object), and the files
    // changed that it has not shown it read. Each is sent in the
    // fast-forward after the rows up to its version and before any above
    // it, so that a version the SE reports above it shows it read it.
    std::vector<Se::Missed> missed;
  };
  // An SE whose version lies above the current one holds a version of a
  // sequence this store no longer follows (the diff table was emptied):
  // code 5 "versions restarted: ...; sync again", and nothing registered.
  // So does one whose version the store cannot vouch for (CheckSynced): it
  // has not synced since a reload, or, in a process that has not reloaded
  // and has neither synced nor taken it on, it names another version than
  // the one an earlier run recorded it was served last, whose row the
  // table still holds as served (what it holds came from another process,
  // which may have followed another sequence of the table).
  // An SE registered counts as synced from then on (its later versions come
  // from this process).
  absl::StatusOr<Registration> Register(const std::string& se_uuid, const std::string& client_id,
                                        int64_t se_version, std::function<void()> wake);
  // Sync's answer: the current version, and from now on the SE's versions
  // are of the sequence the store follows (a reload's mark is gone). Taken
  // under the shared lock, so a reload is either before it (the answer is
  // of the new sequence) or after it (the reload marks the SE again).
  int64_t SyncPoint(Se& se);
  // A write to the SE of sent completed, on a stream taken in load
  // generation: a change without a row it tells counts as written
  // (Se::Written; still owed until the SE shows it read it), and what the
  // SE holds from now on is recorded by the next RecordServed with the
  // identity of the row at sent's version (none known, or a stream of an
  // earlier load: nothing is recorded). While the SE owes a change without
  // a row, it is recorded without the identity.
  void Served(Se& se, const NotificationPtr& sent, uint64_t generation);
  // The SE reported version on a stream taken in load generation (an
  // acknowledgement): what it shows it read is let go (Se::ReportedVersion),
  // and once it owes nothing it is recorded again as it was last served.
  void Reported(Se& se, int64_t version, uint64_t generation);
  // A Get by the SE of (table, uuid) at version, begun at the SE's write
  // mark, was answered with what stands (Se::GetAnswered).
  void GetAnswered(Se& se, const std::string& table, const std::string& uuid, int64_t version, uint64_t mark);
  // Writes what SEs were served since the last write (kuv_se_served);
  // false when the write failed, which keeps it for the next.
  bool RecordServed();
  // Code 5 "...; sync again" for an SE that has not synced since a reload
  // was installed: every version it holds is of the sequence before, and
  // what a Get at one would rebuild is not what it stood for.
  grpc::Status CheckSynced(const Se& se) const;

  // One chunk of a fast-forward: the notifications of the diff rows above
  // start and at most min(start + 100, ff); *to is where the next chunk
  // starts. Codes 5 (start below the oldest kept diff), 13 (ff beyond the
  // current version, a database or payload error).
  grpc::Status GetNotifications(int64_t start, int64_t ff, std::vector<NotificationPtr>* out, int64_t* to);

  // The object ref as it stood at version (null: it did not exist then),
  // with the tenant rules applied for se_uuid when check_permissions. A
  // copy that holds none of the rows up to a later version (copy_since_)
  // is answered as it stood at that one.
  grpc::Status GetObjectAt(const std::string& se_uuid, const Ref& ref, int64_t version, bool check_permissions,
                           MessagePtr* out);
  // A copy of pb with every diff of ref above version and at most
  // max_version undone, newest first. Code 3 "requested version is too
  // old" when version is below min_version, before or after the walk.
  grpc::Status WalkBack(const Ref& ref, const MessagePtr& pb, int64_t min_version, int64_t version,
                        int64_t max_version, MessagePtr* out);
  // The tenant rules: admin objects are seen by all, SEs of the admin
  // tenant see everything, others their own tenant's objects.
  grpc::Status CheckPermissions(const std::string& se_uuid, const google::protobuf::Message& pb);
  grpc::Status CheckTenantPermissions(const std::string& se_uuid, const std::string& tenant_uuid);

  // --- The loops Setup starts (each pass callable on its own).

  // Tells every SE that reaches the file through a placed virtual service
  // that it changed: reported is the path as the watcher gave it.
  void NotifyFileChanged(const std::string& reported);
  // One clean-up pass over the diff table.
  void CleanupDiffQueue();
  // The diagnostics text of this moment.
  std::string DiagnosticsText() const;
  // One diagnostics pass: logs the text when it differs from the last one
  // logged; true when it logged.
  bool DiagnosticsPass();

  // The store under the shared lock, for the debug status.
  struct Snapshot {
    int64_t curr_version = 0;
    int64_t min_version = 0;
    std::vector<std::pair<Ref, MessagePtr>> objects;
    struct SeState {
      std::string uuid;
      int64_t ack_version = 0;
      size_t waiting = 0;
      bool connected = false;
    };
    std::vector<SeState> ses;
  };
  // filter(ref) decides which objects are taken.
  Snapshot TakeSnapshot(const std::function<bool(const Ref&)>& filter) const;
  // The diff rows matching the condition (the version range first), as
  // stored.
  // A read of the set-up (and of a reload) from `tables` (every table sql
  // reads, the one it is named after first): its waits for a lock another
  // transaction holds or asked for first (a REINDEX, a VACUUM FULL, an
  // ALTER TABLE, one queued behind a long reader) are bounded, and while
  // one keeps it waiting it says what holds or asked for the lock on any
  // of them (once when the wait begins, then every 10 s) and tries again.
  static absl::StatusOr<std::vector<infra::DbRow>> QueryAwaitingLocks(infra::Db& db,
                                                                      const std::vector<std::string>& tables,
                                                                      const std::string& sql,
                                                                      const std::vector<std::string>& params = {});
  // With digests, each row's digest (RowDigestSql) too, in their order.
  absl::StatusOr<std::vector<infra::Diff>> QueryDiffs(const std::string& where,
                                                      const std::vector<std::string>& params,
                                                      const std::string& order_and_limit,
                                                      std::vector<std::string>* digests = nullptr);

 private:
  // What tells a diff row apart from the row an earlier sequence of the
  // table had at the same version: its object and its digest (RowDigestSql:
  // the md5 of its payload's text and the chain over the rows up to it;
  // empty when not known, for a diff applied by a direct call).
  struct RowId {
    int64_t version = 0;
    std::string model_uuid;
    std::string digest;
  };
  // One read of the diff table: the identity of the row at the checked
  // version and the rows above after, from one state of the table.
  struct Window {
    std::optional<RowId> checked;
    std::vector<infra::Diff> rows;
    std::vector<std::string> digests;  // of rows, in their order
    // The table was seen not to follow the store (a load was tried).
    bool restart = false;
  };
  static Window Restarted();
  // A read found the table following the store: a restart seen before
  // (whose load had not succeeded) is over.
  void FollowsAgain(int64_t curr) ABSL_LOCKS_EXCLUDED(mu_);
  // What a load from the datastore gives.
  struct Loaded {
    int64_t curr = 0;
    RowId newest;  // the row at curr
    int64_t min = 0;
    absl::flat_hash_map<Ref, MessagePtr> store;
    // The runtime objects of store that the load made empty because the
    // datastore held no runtime data for their virtual service.
    absl::flat_hash_set<Ref> placeholders;
    std::unique_ptr<Graph> graph;
    absl::flat_hash_map<std::string, std::shared_ptr<Se>> ses;
  };
  grpc::Status DoSetup(bool start_watcher);
  // Why an SE at version may not be taken on (CheckSynced, and in a
  // process that has not reloaded, for an SE it has neither synced nor
  // taken on, any version but the one vouched_ holds for it).
  absl::Status VouchLocked(const Se& se, int64_t version) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  static absl::StatusOr<RowId> NewestRow(infra::Db& db);
  // Of the records of what SEs were served last, those at or below upto
  // whose row the diff table holds as it was served: the row, by SE.
  static absl::StatusOr<absl::flat_hash_map<std::string, RowId>> ReadServed(infra::Db& db, int64_t upto);
  // The identity of a row this process follows, in load generation, for
  // the records of what SEs are served. A version noted with two
  // identities is known by neither.
  void NoteRow(const RowId& row, uint64_t generation) ABSL_LOCKS_EXCLUDED(served_mu_);
  // The store's state at version holds what no row accounts for
  // (kept_upto_).
  void KeptAt(int64_t version) ABSL_LOCKS_EXCLUDED(served_mu_);
  void RunServedRecorder(std::stop_token stop);
  // The version bounds, the SEs (the records in known are kept) and every
  // object, each change committed during the load taken in exactly once:
  // the objects named by the diff rows that came meanwhile are read again
  // and the load ends at the version read after them. Whole or failed: a
  // read the datastore does not answer fails the load (an object it says
  // it does not hold, or whose bytes do not parse, is left out). Takes no
  // lock of the store.
  grpc::Status Load(infra::Datastore& ds, infra::Db& db,
                    const absl::flat_hash_map<std::string, std::shared_ptr<Se>>& known, Loaded* out);
  // After the diff table was emptied (and perhaps filled again past the
  // current version), logged as why (once): the store loaded again and
  // installed at once, every SE's views brought to it, and every
  // subscription ended with code 5 so that its SE syncs again. What the
  // store holds and the load lacks is kept, held back (held_back_), for
  // the follow-up loads to confirm, but for what the table's rows up to
  // the load's version delete (as those rows would have) and what was held
  // back already and is lacked again long enough after (both removed, as
  // of a delete). A load that fails installs nothing and
  // is tried again by a later call, backing off; so does one that finds no
  // object at all in the datastore while the store holds some (an emptied
  // datastore, not yet refilled).
  void ReloadAfterRestart(const std::string& why) ABSL_LOCKS_EXCLUDED(mu_);
  // The loads after a reload, on their own thread: each one when the
  // first held-back object is due or a take-back round comes, and the
  // reads of objects that diffs updated while they were held back.
  void RunFollowUps(std::stop_token stop);
  // When the next read of updated held-back objects and the next follow-up
  // load are due (none: an hour from now).
  struct FollowUpsDue {
    std::chrono::steady_clock::time_point reread;
    std::chrono::steady_clock::time_point load;
  };
  FollowUpsDue NextFollowUp() ABSL_LOCKS_EXCLUDED(mu_);
  // The objects of rereads_ read from the datastore and installed, each
  // with the diffs that its read does not hold still to apply; an object
  // the datastore does not hold is held back again. False when the read
  // failed; *settled false when an object's diff came too late for its
  // read, which is to be read again.
  bool RereadUpdated(bool* settled) ABSL_LOCKS_EXCLUDED(mu_);
  // Of the objects the store holds and loaded lacks, those whose removal a
  // row of the diff table up to version upto records: the last row that
  // creates or deletes the object (for a virtual service's runtime, or
  // the service itself) deletes it.
  absl::StatusOr<absl::flat_hash_set<Ref>> RemovedByRows(infra::Db& db, int64_t upto,
                                                         const absl::flat_hash_map<Ref, MessagePtr>& loaded);
  // note(se) notes on each of ses a change made without a diff row, which
  // a later run, loading the datastore as it is, would not tell it: until
  // it shows it read it, the SE is recorded as served without a row's
  // identity, so that a later run has it sync.
  void OweLocked(const std::vector<Se*>& ses, const std::function<void(Se&)>& note)
      ABSL_SHARED_LOCKS_REQUIRED(mu_) ABSL_LOCKS_EXCLUDED(served_mu_);
  // The change of the file at path as the SEs are told of it (only the
  // file's name), with the services above it.
  Notif FileNotifLocked(const std::string& path) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // se, taken on at its record (at version) without a Sync of this run,
  // is owed every file it reaches: no record tells whether it read the
  // file as it stands (a change made while no run watched, or one told to
  // a link that was dead). Noted as told before any row above version.
  void OweFilesLocked(Se& se, int64_t version) ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // se owes nothing any more: recorded again as it was last served.
  void NoLongerOwedLocked(Se& se) ABSL_EXCLUSIVE_LOCKS_REQUIRED(served_mu_);
  // The SEs told of a change of each of refs at the current version, made
  // without a diff row: a virtual service's family by its views, another
  // object by the SEs with a view of a service above it; an object gone
  // outside the family reaches nobody, as its delete would not. Each SE
  // reached notes it (Se::NoteChangeWithoutRow), for a later subscription
  // of an SE that was not subscribed then.
  void TellLocked(std::vector<Ref> refs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The stored copy of ref holds none of the rows up to version
  // (copy_since_ keeps the highest such version).
  void CopySinceLocked(const Ref& ref, int64_t version) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One follow-up load: a held-back object it lacks and that was first
  // missed long enough before is removed (its SEs told as of a delete);
  // one it holds is kept, with the content it holds; a removed object it
  // holds is taken back. An object that a diff row since the load began
  // names is left to the diffs. Each object (or service) is installed
  // under the store's lock on its own. False when the load failed.
  bool FollowUpLoad() ABSL_LOCKS_EXCLUDED(mu_);
  // The object whose read brings ref: a runtime companion is read with its
  // configuration model.
  static Ref ReadWith(Ref ref);
  // The rows that follow the last one applied (applied, at version after),
  // past a gap (logged) when the window above after holds none. A table
  // that no longer holds that row as it was applied is loaded again
  // (ReloadAfterRestart) and gives none.
  absl::StatusOr<Window> ReadNew(int64_t after, const RowId& applied);
  // False (after the reload) when checked is not the row applied at after.
  bool StillFollows(int64_t after, const RowId& applied, const std::optional<RowId>& checked);
  // The placement notification of a virtual service for the SE records:
  // the stored messages themselves (never changed in place), version 0.
  Notif PlacementNotif(const absl::flat_hash_map<Ref, MessagePtr>& store, const std::string& uuid,
                       const std::string& cluster) const;
  // The last step of a set-up: the loaded state installed, the file
  // watcher and the fan-out pool made, the diff watcher started if asked.
  grpc::Status InstallLocked(int64_t curr, int64_t min, absl::flat_hash_map<Ref, MessagePtr> store,
                             absl::flat_hash_set<Ref> placeholders, std::unique_ptr<Graph> graph,
                             absl::flat_hash_map<std::string, std::shared_ptr<Se>> ses,
                             std::unique_ptr<infra::Datastore> ds, bool start_watcher)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The lowest version of the diff table at or above from (none: no such
  // row), read with the rows locked as a delete locks them, the wait for a
  // delete on its way bounded by kCleanupReadLockWait.
  static absl::StatusOr<std::optional<int64_t>> LowestRowFrom(infra::Db& db, int64_t from);
  static constexpr std::chrono::milliseconds kCleanupReadLockWait{10000};
  void RunDiffQueueWatcher(std::stop_token stop);
  void RunFsWatcher(std::stop_token stop);
  void RunDiffQueueCleanup(std::stop_token stop);
  void RunDiagnostics(std::stop_token stop);
  absl::Status ApplyDiffLocked(const infra::Diff& diff) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::shared_ptr<const google::protobuf::Message> StoredLocked(const Ref& ref) const
      ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Copies of the family's three stored objects for uuid.
  Notif VsNotif(const std::string& uuid, int64_t version) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // The notification of a change of ref, an object outside the virtual
  // service family, at version: the object as stored (none when gone), for
  // the SEs with a view of a service it is traced up to. False for a kind
  // SEs are not sent.
  bool ObjectNotifLocked(const Ref& ref, int64_t version, Notif* n) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  void WatchFiles() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Deliver(const Notif& n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The records n can reach.
  std::vector<Se*> ReachedLocked(const Notif& n) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  absl::StatusOr<Window> ReadDiffs(int64_t check, int64_t after);
  // The diff application of a row read from the table, whose identity it
  // remembers for the next read.
  absl::Status ApplyRow(const infra::Diff& diff, std::string digest);

  const Options options_;

  // Held by a load (Setup or a reload) from its first read to its install;
  // taken before mu_, which the load takes only to install.
  std::mutex load_mu_;
  mutable std::shared_mutex mu_;
  bool is_setup_ ABSL_GUARDED_BY(mu_) = false;
  // The diff table restarted (emptied, perhaps filled again) and the store
  // is not loaded again yet: it holds another sequence's versions.
  bool restarted_ ABSL_GUARDED_BY(mu_) = false;
  int64_t curr_version_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t min_version_ ABSL_GUARDED_BY(mu_) = 0;
  // The row at curr_version_ as it was applied or loaded.
  RowId applied_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<Graph> graph_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::shared_ptr<Se>> ses_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<Ref, MessagePtr> store_ ABSL_GUARDED_BY(mu_);
  // The empty runtime objects the load made (Loaded::placeholders) that no
  // diff has changed since. Each stands for the object an empty creation
  // of the runtime gives.
  absl::flat_hash_set<Ref> placeholders_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<FileWatcher> watcher_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<utils::WorkerPool> pool_ ABSL_GUARDED_BY(mu_);
  size_t fanout_slices_ ABSL_GUARDED_BY(mu_) = 1;
  std::unique_ptr<infra::Datastore> ds_;  // Setup's handle, kept for later loads
  // The cluster uuid for the views of the diff being applied.
  std::string cluster_uuid_ ABSL_GUARDED_BY(mu_);
  // Which records hold a view of which virtual service (they keep it).
  const std::shared_ptr<PlacementIndex> index_ = std::make_shared<PlacementIndex>();

  // When a failed reload is tried again (the watcher's alone).
  static constexpr std::chrono::milliseconds kFirstReloadWait{1000};
  static constexpr std::chrono::milliseconds kLongestReloadWait{30000};
  utils::Backoff reload_backoff_{kFirstReloadWait, kLongestReloadWait};
  std::chrono::steady_clock::time_point next_reload_;
  // Objects the installed store holds that a reload's load lacked: kept
  // (served, placed, their SEs told nothing) until a load (a follow-up
  // load or a reload's own) begun at least wait after since lacks them
  // too, or a diff names them: a delete removes the object, a create
  // starts it anew, an update has it read from the datastore (rereads_).
  // The wait runs from the moment the install sent the SEs to sync, not
  // from the load's start nor the install's: a load that a lock or a
  // stalled store held, or an install whose rebuild of a large fleet's
  // views took, longer than the wait would otherwise have its objects
  // dropped at once, while the SEs it sent to sync are still on their way
  // back.
  struct HeldBack {
    // When the first lacking load's install sent the SEs to sync.
    std::chrono::steady_clock::time_point since;
    std::chrono::milliseconds wait{0};
  };
  absl::flat_hash_map<Ref, HeldBack> held_back_ ABSL_GUARDED_BY(mu_);
  // The objects removed after being held back that have not come back, and
  // until when they are looked for.
  absl::flat_hash_set<Ref> dropped_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point take_back_until_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point next_take_back_ ABSL_GUARDED_BY(mu_);
  // While a follow-up load runs: the objects (as ReadWith names them) that
  // diffs applied since it began named.
  std::optional<absl::flat_hash_set<Ref>> touched_ ABSL_GUARDED_BY(mu_);
  // Held-back objects that a diff updated: the store's copy is not what the
  // diff was made against (the datastore may have changed it while its
  // rows were lost), so the object is read from the datastore instead;
  // each with the version of the last diff that updated it meanwhile.
  absl::flat_hash_map<Ref, int64_t> rereads_ ABSL_GUARDED_BY(mu_);
  // Objects installed from such a read that already holds the diffs up to
  // this version, which are passed over when they come.
  absl::flat_hash_map<Ref, int64_t> read_through_ ABSL_GUARDED_BY(mu_);
  // Objects whose stored copy holds none of the rows up to a version, so
  // that rows at or below it cannot be undone from it: a held-back copy
  // took none of the rows since the reload, nor an update passed over,
  // and a copy read in from the datastore is of the datastore's moment.
  // A Get at an older version answers the object as it stood at this one:
  // undoing on the copy a row it never took would make a content nobody
  // held. Emptied by a reload (another sequence) and dropped once below
  // the oldest kept version.
  absl::flat_hash_map<Ref, int64_t> copy_since_ ABSL_GUARDED_BY(mu_);
  // A diff asked for the follow-up thread (an object to read again).
  bool follow_up_wanted_ ABSL_GUARDED_BY(mu_) = false;
  // Counts the reloads installed: a follow-up load begun before one is not
  // installed, and an SE that last synced under another count holds
  // versions of another sequence (Se::SyncedIn).
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;
  // The version the set-up's load stood at: until a reload, the versions
  // from it up are those this process has followed; and the version the
  // last reload's load stood at.
  int64_t watched_from_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t reloaded_at_ ABSL_GUARDED_BY(mu_) = 0;
  // Read by the set-up: the SEs an earlier run recorded it served last at
  // a row the table holds as served, with that row. Only at its version
  // is such an SE taken on without a Sync before a reload.
  absl::flat_hash_map<std::string, RowId> vouched_ ABSL_GUARDED_BY(mu_);
  // The identities of the rows of the load generation row_generation_
  // (the newest kept), and what each SE was served since the last write
  // of the records. Taken after mu_ where both are held.
  static constexpr size_t kRowIdsKept = 16384;
  std::mutex served_mu_;
  uint64_t row_generation_ ABSL_GUARDED_BY(served_mu_) = 0;
  absl::btree_map<int64_t, RowId> row_ids_ ABSL_GUARDED_BY(served_mu_);
  absl::flat_hash_map<std::string, RowId> served_ ABSL_GUARDED_BY(served_mu_);
  // What each SE was last served, as it is recorded when the SE is owed
  // nothing: the record it gets back once what it was owed is told.
  absl::flat_hash_map<std::string, RowId> last_served_ ABSL_GUARDED_BY(served_mu_);
  // Something became owed to an SE (OweLocked): the recorder writes at
  // once.
  bool record_soon_ ABSL_GUARDED_BY(served_mu_) = false;
  std::condition_variable_any record_cv_;
  // The highest version of load generation row_generation_ at which the
  // store held what no row of the table accounts for (objects a reload
  // held back or read in again, a change made without a row). An SE served
  // a version at or below it may hold such objects; it is recorded without
  // the row's identity, so that a later run, which loads the datastore as
  // it is, has it sync rather than take it back at its version.
  int64_t kept_upto_ ABSL_GUARDED_BY(served_mu_) = 0;
  // One write of the records at a time, so that an older one never lands
  // after a newer one; the recorder's count of failed writes in a row and
  // when it logs the next.
  std::mutex record_mu_;
  int record_failures_ ABSL_GUARDED_BY(record_mu_) = 0;
  std::chrono::steady_clock::time_point next_record_log_ ABSL_GUARDED_BY(record_mu_);
  // The follow-up thread's: when a failed load is tried again, and whether
  // the failure was logged; the same for the reads of updated objects.
  std::chrono::steady_clock::time_point follow_up_retry_;
  bool follow_up_failing_ = false;
  std::chrono::steady_clock::time_point reread_retry_;
  bool reread_failing_ = false;
  // Wakes the follow-up thread when a reload was installed.
  std::mutex follow_up_mu_;
  std::condition_variable_any follow_up_cv_;
  bool follow_up_wake_ ABSL_GUARDED_BY(follow_up_mu_) = false;

  std::atomic<int64_t> skipped_{0};
  mutable std::mutex diagnostics_mu_;
  std::string last_diagnostics_ ABSL_GUARDED_BY(diagnostics_mu_);
  bool diagnostics_logged_ ABSL_GUARDED_BY(diagnostics_mu_) = false;
  // Last: stopped first.
  std::jthread fs_watcher_;
  std::jthread diff_watcher_;
  std::jthread cleanup_;
  std::jthread diagnostics_;
  std::jthread follow_up_;
  std::jthread served_recorder_;
};

// The role's endpoints: the guarded service on localhost:5090 (the SE
// token guard before any message of a call is read, the SE-facing
// keepalive; calls.h), the
// unguarded set-up service on localhost:5089, each port overridable as
// KUV_PORT_<name>; the debug service on its task queue.
class Subscriptions;
class GuardedCalls;
class SetupGate;
struct SeDatastoreServers {
  SeDatastoreServers();
  SeDatastoreServers(SeDatastoreServers&&) noexcept;
  SeDatastoreServers& operator=(SeDatastoreServers&&) noexcept;
  // Ends the open subscriptions, then the servers.
  ~SeDatastoreServers();
  // Ends the open subscriptions and every one opened later: a plain stop's
  // first step, since a server waits for its streams and a subscription
  // never ends by itself.
  void EndSubscriptions();
  // Lets Setup run: until then a Setup waits (the servers listen before
  // this run of the worker holds its lease, which comes only once they are
  // bound), and the SE-facing calls answer "still setting up" as before any
  // Setup.
  void Open();

  std::shared_ptr<SeDatastore> store;
  // Gives back what floods of refused requests leave in the allocator.
  std::shared_ptr<utils::FreedMemoryReturner> freed;
  std::shared_ptr<Subscriptions> subscriptions;
  GuardedCalls* calls = nullptr;  // Get and Sync, held by guarded
  std::shared_ptr<SetupGate> gate;
  infra::LocalGrpcServer guarded;
  infra::LocalGrpcServer setup;
};
// Start-up of the role, first step: makes the store and its endpoints and
// binds both ports. A port that cannot be bound is logged with "failed to
// listen: %v" and tried again as `wait` says until both are bound (the
// process stays up meanwhile); when the wait was stopped (the process
// stops), without the servers it still waited for, and without the debug
// service. Setup waits for Open.
SeDatastoreServers ServiceListen(infra::SeTokenGuard& guard, SeDatastore::Options options = {},
                                 const infra::ListenWait& wait = {});
// Both steps at once: ServiceListen, then Open.
SeDatastoreServers ServiceInitialize(infra::SeTokenGuard& guard, SeDatastore::Options options = {});

}  // namespace kuv::controller::sedatastore
