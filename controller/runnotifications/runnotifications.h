// The runtime notification writer: copies changed runtime and inventory
// objects (the vCenter manager's objects, pools, virtual services, service
// engines, SE debug settings, cloud properties) from their change
// notifications into the database, and derives networks, pool server
// associations and vCenter discovery marks from some of them.
//
// Threads: the notification infrastructure's pop loops call Dispatch, which
// only copies the notification and queues it (waiting while there is no
// room). Notifications run on two pools with a line per object
// (ObjectLines), so that the notifications of one object run one after the
// other in delivery order while an object whose notification runs long
// holds back only its own later ones, and an object's waiting notification
// that a later one of it makes redundant is merged into that one, so one
// object's backlog stays small: the vCenter manager tables' pool (by table
// and uuid) serves them in table turns (one table at a time, several of its
// notifications side by side, the others waiting without a worker), the
// other pool (by uuid) serves the other tables. Every handler writes in its
// own database transactions.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "infra/db.h"
#include "controller/runnotifications/write_fence.h"
#include "infra/notification_infra.h"
#include "utils/backoff.h"
#include "utils/freed_memory.h"

class VIMgrNWRuntime;

namespace kuv::infra {
class Datastore;
}  // namespace kuv::infra

namespace kuv::controller::runnotifications {

using infra::Notification;

// The result of an update handler: the written model (may be null) and
// whether its row was created.
struct UpdateResult {
  std::unique_ptr<infra::BaseModel> model;
  bool created = false;
  // The row holds the notification's state now (written, or the same
  // already): only then may what follows from it be told to others.
  bool stored = false;
};

class ObjectLines;

class Writer {
 public:
  struct Options {
    int workers = 0;  // per pool; 0: 8 per usable processor
    // Notifications waiting per pool: 0 is 16 per usable processor, and
    // never fewer than 4096.
    int capacity = 0;
    // Notifications of one object waiting (those that a later one makes
    // redundant merge into it): 0 is 32, and at most a quarter of the
    // capacity, so that one object's backlog never fills the pool and holds
    // up the delivery of the others.
    int per_object = 0;
    // Waits that hold up work (a table turn kept while other tables wait, a
    // notification running long, a delivery waiting for room) are logged
    // once they last this long, and again every report_every.
    std::chrono::milliseconds report_after{std::chrono::seconds(10)};
    std::chrono::milliseconds report_every{std::chrono::seconds(30)};
    // A notification whose write failed because the database could not be
    // reached (or had no connection free in time) is handled again once the
    // database answers, however long it stays away: it waits parked, holding
    // no worker, and its object's later notifications wait behind it.
    // A notification whose rows another transaction holds is tried again,
    // however long they stay held, after a pause that doubles from the
    // first to the cap (a half to a whole of it, so that notifications held
    // together do not all come back at once), holding no worker meanwhile.
    std::chrono::milliseconds held_pause_first{std::chrono::milliseconds(100)};
    std::chrono::milliseconds held_pause_cap{std::chrono::seconds(2)};
    // However many notifications wait so in a pool, their tries come about
    // this often a second at most (each one's pause grows with their
    // number), so that a bulk change holding thousands of rows costs the
    // database and the writer a bounded load; once one of a table's held
    // notifications is written, the pool tries the table's others at once
    // (at most once per held_pause_cap).
    int held_tries_per_second = 200;
    // A try of a write waits this long at most for a lock (a row, or its
    // object's turn) and is then made again later that way: a burst of
    // changes whose rows are held takes the workers that long each, not
    // the pool's longer wait (the configuration diff's table lock, which a
    // commit on its way holds, is waited for as ever). Short: the first
    // tries of thousands of held objects' changes (a bulk change holding
    // a table) come before the changes of free objects delivered after
    // them, and a row that another writer's commit holds a moment longer
    // costs only the first pause.
    std::chrono::milliseconds lock_wait{std::chrono::milliseconds(2)};
    // The notifications held so are told of together, however many they
    // are: a line when the wait begins, another every wait_report_every
    // while it lasts, and one when it ends; notifications given up likewise.
    std::chrono::milliseconds wait_report_every{std::chrono::seconds(10)};
  };
  using Update = std::function<UpdateResult(Writer&, Notification&)>;
  using Delete = std::function<void(Writer&, Notification&)>;
  // The extra step of `update`: (transaction, stored model or null, the
  // notification) -> error.
  using UpdateStep = std::function<absl::Status(infra::DbTransaction&, infra::BaseModel*, Notification&)>;
  // An update that writes the object's row and does nothing else: the
  // generic write-through (UpdateObject) with these arguments.
  struct RowWrite {
    bool preserve_config = false;  // only the runtime half is written
    UpdateStep step{};             // runs before the write (may be empty)
  };
  // The handler pair of one table; an empty delete is the base handler, an
  // empty update the row write `row`.
  struct Notifier {
    Delete on_delete;
    Update on_update;
    RowWrite row{};
  };

  // `ds` is the datastore of the notification infrastructure (may be null
  // in tests that do not derive networks); it must outlive the writer.
  Writer(infra::Datastore* ds, Options options);
  Writer() : Writer(nullptr, Options{}) {}
  ~Writer();  // finishes the queued work
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Installs Dispatch as the callback of `infra` and registers the notifier
  // table's tables in the two queue groups.
  void Start(infra::NotificationInfra& infra);

  // The callback: queues a private copy of the notification.
  void Dispatch(Notification n, std::function<void()> done);
  // Logs, runs the table's handler, and runs `done` exactly once on every
  // way out.
  void Handle(Notification& n, std::function<void()> done);

  // Generic write-through.
  UpdateResult UpdateObject(Notification& n, bool no_create, bool preserve_config, const UpdateStep& f);
  UpdateResult BaseUpdate(Notification& n) { return UpdateObject(n, false, false, nullptr); }
  void BaseDelete(Notification& n);
  static void NopDelete(Notification&) {}

  // Table handlers. A service engine's row write keeps the stored group and
  // enable state (KeepSeGroupAndState, its table's RowWrite step).
  static absl::Status KeepSeGroupAndState(infra::DbTransaction& txn, infra::BaseModel* stored, Notification& n);
  UpdateResult NwUpdate(Notification& n);
  void NwDelete(Notification& n);
  UpdateResult NetworkUpdate(Notification& n);
  void NetworkDelete(Notification& n);
  UpdateResult VCenterUpdate(Notification& n);
  void VCenterDelete(Notification& n);
  UpdateResult PoolUpdate(Notification& n);
  UpdateResult VmUpdate(Notification& n);
  void VmDelete(Notification& n);

  // A vCenter's discovery-complete mark: set or not, and the start of the
  // discovery it was set for (empty when the vCenter manager gave none).
  struct DiscoveryMark {
    bool marked = false;
    std::string start;
  };

  // What a vCenter's notifications, read one by one in order, do to its
  // mark and how many discovery-complete calls they send. A completed state
  // sends a call unless the vCenter is marked for the same discovery (the
  // same start, or either start unknown); a clearing state (or a delete)
  // unmarks. A notification folded into another (a full line) adds its
  // state to the steps of the one it joins, so the combined run sends
  // exactly the calls of the states it stands for.
  //
  // Only the states before the first clearing state or the first completed
  // state with a start depend on the mark before them; after either, the
  // mark is known, so the rest is kept as its calls and the mark it leaves:
  // the steps stay this small however many states they stand for.
  class DiscoverySteps {
   public:
    // The steps of one notification in this inventory state (-1: none),
    // of the discovery started at `start` ("" when unknown).
    static DiscoverySteps Of(int state, const std::string& start = "");
    // Those of a delete: it unmarks.
    static DiscoverySteps OfDelete();
    // These steps, then one in `state` of the discovery started at `start`.
    void Then(int state, const std::string& start);
    // Applies them to `mark`; returns the calls they send.
    int Apply(DiscoveryMark& mark) const;
    // The cloud of the newest state they stand for that named one: the
    // calls of a run without a runtime of its own (a delete) name it.
    void NoteCloud(const std::string& cloud_uuid) { cloud_ = cloud_uuid; }
    const std::optional<std::string>& cloud() const { return cloud_; }

   private:
    // One state's step on a known mark; the calls it sends.
    static int Step(DiscoveryMark& mark, int state, const std::string& start);

    // The completed states read while the mark before them still matters:
    // at most one without a start (those after it change nothing), then at
    // most one with a start, which ends them.
    std::vector<std::string> lead_;
    bool settled_ = false;  // a clearing state or a started completion came
    int tail_calls_ = 0;    // the calls after that
    DiscoveryMark end_;     // the mark after all of them, once settled
    std::optional<std::string> cloud_;
  };

  // The discovery-complete mark of a vCenter. A mark set for another
  // discovery than `start` (both known) counts as unset: that discovery
  // completed after a later one started.
  bool VCenterMarked(const std::string& uuid, const std::string& start = "") const
      ABSL_LOCKS_EXCLUDED(status_mu_);
  // Reads and sets the mark in one step; true when it was not set before.
  bool MarkVCenter(const std::string& uuid) ABSL_LOCKS_EXCLUDED(status_mu_);
  // Applies the steps to the vCenter's mark in one step and returns the
  // calls they send.
  int ApplyDiscoverySteps(const std::string& uuid, const DiscoverySteps& steps) ABSL_LOCKS_EXCLUDED(status_mu_);
  void ClearVCenterStatus(const std::string& uuid) ABSL_LOCKS_EXCLUDED(status_mu_);

  // The infrastructure whose delivery marks tell when every notification
  // queued before a moment has been read (Start sets it); without one, a
  // unique value held by an object with no change here is judged at once.
  void MarkDeliveryWith(infra::NotificationInfra* infra) { marks_infra_ = infra; }

  // The notifier table.
  static const std::map<std::string, Notifier>& Notifiers();
  // Whether a table is a vCenter manager table (served in table turns).
  static bool IsVimgrTable(const std::string& table);

  // The vCenter manager tables in turn order, head (served) first, each
  // with its notifications waiting or running.
  std::list<std::pair<std::string, int>> VimgrTurns() const;
  // Notifications taken and not yet acknowledged, in both pools.
  size_t Held() const;
  // Notifications acknowledged unrun, made redundant by a later one of
  // their object.
  uint64_t Merged() const;
  // Notifications folded into an earlier one of their object whose line was
  // full.
  uint64_t Folded() const;
  // Notifications whose run met rows another transaction holds and that
  // wait to try again.
  int WaitingOnHeldRows() const ABSL_LOCKS_EXCLUDED(probe_mu_);
  // Notifications that met an unreachable database and wait for it to
  // answer again (parked, or about to be).
  int WaitingOnDatabase() const ABSL_LOCKS_EXCLUDED(probe_mu_);
  // Notifications whose unique value the row of an object with no change
  // here holds, waiting until the delivery has read what was queued then.
  int WaitingOnDelivery() const ABSL_LOCKS_EXCLUDED(probe_mu_);
  // Notifications left unacknowledged for the next run because the writer
  // stops (their tasks go back to the queue unwritten).
  uint64_t LeftOwed() const { return left_owed_.load(); }
  // From now on a change that would wait (for the database, for held rows)
  // is left unacknowledged for the next run instead, as at a stop; changes
  // already parked are let go the same way when the writer ends.
  void StopTrying() ABSL_LOCKS_EXCLUDED(probe_mu_);
  // Whether `later` makes `earlier` redundant: both of one object, the
  // earlier still waiting. Both deletes; or both creates or updates of the
  // same half, the later carrying every message the earlier carries, when
  // the table's handler reads again what a run of the earlier would have
  // changed (a vCenter's discovery state changes what its handler sends, so
  // its notifications merge only with one of the same state).
  static bool Supersedes(const Notification& earlier, const Notification& later);
  // Folds `later` into `earlier`, both of one object, when the object's
  // line is full: the result carries the newest of each half (a delete
  // after a write stands for both, but not for a table whose deletes
  // change nothing; a write after a delete is a create), and for a vCenter
  // the discovery steps of every notification it stands for, in order, in
  // `extra`.
  static void Fold(Notification& earlier, std::any& extra, Notification later);

  // What the runs of one notification's handler share. A handler runs
  // again when a database write or read of its run failed because the
  // database could not be reached; what it read before it wrote is kept
  // for the next run, since that run finds its own write already made.
  //
  // A run's writes are fenced on the object of its notification: each of
  // its transactions takes that object's turn among this role's writers
  // (a successor of this worker among them) from its first statement to
  // its end, and commits only while the run still holds its lease, asked
  // under that turn. A run taken over writes nothing more, and a write it
  // made before it learnt of it is committed before its successor's write
  // of the object can take the turn, whenever this process was paused.
  // The lease is held only as its stores answered lately: while it is not
  // known the run writes nothing and waits. Each commit also passes the
  // database's own fence (WriteFence), which a successor raises before its
  // first write.
  // What keeps a change that the database refused for now, told of in a
  // wait of its own.
  enum class Kept {
    kRefused,  // a condition of the server or of a table
    kHost,     // a condition of this host (its key file away)
    kMissing,  // another object's row, not stored yet
    kFault,    // a fault of this writer's own
    kHolder,   // a unique value another object holds, whose own change waits here
    kDelivery,  // a unique value another object holds, before the delivery read what was queued then
  };
  // One change of a cycle of changes that wait on one another for their
  // unique values: its object, and its pool and line key.
  struct CycleMember {
    std::string uuid;
    ObjectLines* pool = nullptr;
    std::string key;
  };
  // A mark of the delivery asked for by a change's run (see RunState):
  // reached once its queue's earlier notifications have all been read.
  struct DeliveryMark {
    std::string holder;
    std::chrono::steady_clock::time_point asked{};
    std::atomic<bool> reached{false};
  };
  struct RunState {
    bool unreachable = false;  // this run met an unreachable database
    bool busy = false;         // this run found no free database connection in time
    bool locked = false;       // rows this run needed stayed locked by another transaction until its save gave up
    bool refused = false;      // the database refused a step of this run for now (a cancel, a deadlock, read-only)
    Kept kept = Kept::kRefused;  // ... and what it waits for
    std::string missing;         // ... the object it names that is not stored yet (kMissing), or the
                                 // object holding its value it waits for (kHolder)
    bool taken_over = false;   // a write found the run's lease taken over (not written)
    bool lease_unknown = false;  // a write found the run's lease not known (not written: waits)
    bool fence_refused = false;  // the database's fence refused a write (not written: looked at again)
    bool fence_waits = false;    // the database's fence cannot name this run now (not written: waits)
    // A unique value the change met: what became of it.
    bool has_step = false;       // its line keeps an earlier state of its object, not yet written
    bool step_first = false;     // ... which is written first, the change then tried again
    bool again_at_once = false;  // its holder moved meanwhile, or the value was found free: tried again at once
    std::string free_value;      // the value (index and key) last found free while the change still met it
    std::string holder_cycle;    // the waits for holders that come back to this change
    // ... and the changes of those waits, this one first: written together
    // in one transaction (WriteCycle) once the run's handler returns.
    std::vector<CycleMember> cycle;
    bool cycle_written = false;  // ... done: the run is made again, finding its row written
    // A change of a cycle that the cycle's transaction found refused for its
    // own content: the line that gives it up, told at its next run unless a
    // later change of its object took its place meanwhile (another version).
    std::string cycle_refusal;
    int64_t cycle_refused_version = 0;
    bool step_let_go = false;  // a step refused for its own content: not written, its newest change follows
    // A change refused by the holder of a key whose text parts in more ways
    // than are looked up: the refusal is its own, the line says why.
    bool holder_not_looked_for = false;
    // A unique value held by an object with no change here is the change's
    // own refusal only once the delivery has read every notification queued
    // when it was met (the holder's may be among them): the mark asked for
    // then, and the holder it was asked for.
    std::shared_ptr<DeliveryMark> delivery_mark;
    bool after_held = false;   // an earlier run met held rows: this one takes the pool's places for such tries
    bool read_before = false;  // `before` and `before_uuid` hold what the first run read
    std::shared_ptr<google::protobuf::Message> before;
    std::string before_uuid;
    std::string failure;  // what the run met first that makes it run again
    bool discovery_applied = false;  // a vCenter's discovery steps were taken
    // The discovery-complete calls those steps send once the vCenter's row
    // is stored (a run made again sends them after its write).
    int discovery_calls = 0;
    std::string discovery_end;  // ... and the end time their first run wrote
    // A vCenter network whose first run found no network stored: its
    // network and the network's runtime are made, by whichever run gets
    // to them (a run made again makes each that is not stored yet).
    bool network_owed = false;
    bool network_stored = false;  // ... the network is stored (and told)
    std::string network_tenant;   // ... the tenant its runtime takes ("" for the default)
    Writer* writer = nullptr;                // the run's writer and the notification it runs,
    const Notification* source = nullptr;    // whose object's turn its writes take
  };
  // The run of the calling thread's handler; null outside Handle.
  static RunState* CurrentRun();
  // Marks the current run for another one when `st` says the step may
  // succeed later: the database could not be reached, had no free
  // connection in time, held the rows in another transaction, or refused
  // the step for the moment (IsDbRefusalThatMayPass); true when it did.
  static bool NoteFailure(const absl::Status& st);
  // Tells of a database step of the current run that failed with `st`
  // (`line` says which and how): a step refused for good is given up, and
  // one line at error level names the notification and the refusal; a
  // step made again (NoteFailure) is logged only verbosely, since the
  // writer tells of such waits once a round for all the notifications
  // held, or once for each notification kept after a refusal.
  static void LogFailure(const absl::Status& st, const std::string& line);
  // Whether the current run is to be made again (NoteFailure marked it).
  static bool RunMadeAgain();
  // A write of the current run that went through the database's fence
  // committed (st ok): a row of the fence above this run's count is then
  // another run's for good (see WriteFence).
  static void NoteWritten(const absl::Status& st);
  // How the current run's transactions run (the defaults outside a run):
  // a try that meets held rows ends at once (the run is tried again later,
  // holding no worker meanwhile), after such a run the tries take the
  // pool's places kept for them, and each transaction first passes the
  // fence (see RunState).
  static infra::OperationOptions WriteOptions();
  // A transaction for the current run's reads: its statements wait on a
  // lock as the run's saves do (the pool's short lock wait), so that a read
  // that meets a lock another transaction holds (a table locked whole by a
  // migration) ends at once and its run waits for it parked, holding no
  // worker, connection or table turn meanwhile (NoteFailure).
  static absl::StatusOr<infra::DbTransaction> BeginRead(infra::Db& db);

 private:
  using Clock = std::chrono::steady_clock;
  // Runs the table's handler once.
  void RunHandler(Notification& n);
  // The network of a vCenter network not stored before its change, made
  // (or written again, as stored by an earlier run); false when a read it
  // needed failed (logged, the run marked when it may pass).
  bool MakeNetwork(const VIMgrNWRuntime& rt, RunState& run);
  // Whether the database answers: true unless a run met it unreachable and
  // no probe has found it answering since. One caller at a time probes for
  // all of them (a transaction begun and rolled back), once the back-off's
  // pause since the last probe is over; the others are told false at once
  // and wait parked, so that notifications held for the database take no
  // worker or connection meanwhile. A `failure` ("" for none) is what the
  // caller's run met: the wait begins (told at once) or goes on.
  bool DatabaseAnswers(const std::string& failure) ABSL_LOCKS_EXCLUDED(probe_mu_);
  // A notification began waiting for the database (true), or its wait
  // ended (false): counted in the wait's lines.
  void WaitingForDatabase(bool waits) ABSL_LOCKS_EXCLUDED(probe_mu_);
  // A run found no database connection free in time (true) and runs again,
  // or such a notification's later run ended (false).
  void WaitingForConnection(bool waits, const std::string& failure) ABSL_LOCKS_EXCLUDED(probe_mu_);
  // A notification is acknowledged unwritten after `runs` runs, the last of
  // which met `failure` (only when the writer itself stops: a change of
  // the server's state never gives a notification up).
  void GiveUp(const Notification& n, int runs, const std::string& failure) ABSL_LOCKS_EXCLUDED(probe_mu_);
  // A notification began waiting for rows that other transactions hold
  // (true), or its wait ended: written, given up or handed over (false).
  void WaitingForRows(bool waits, const std::string& failure) ABSL_LOCKS_EXCLUDED(probe_mu_);
  struct Wait;
  // One of the waits above: its first waiter logs `first_line` (given how
  // many wait), its last one out `end_line` (given how long it lasted).
  void CountWaitLocked(Wait& w, bool waits, const std::string& failure,
                       absl::FunctionRef<std::string(int waiting)> first_line,
                       absl::FunctionRef<std::string(double secs)> end_line, bool error_level = false,
                       bool told_once_it_lasts = false)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(probe_mu_);
  bool Stopping() ABSL_LOCKS_EXCLUDED(probe_mu_);
  // The fence of the current run's writes (see RunState): the object's
  // turn, taken first in the transaction, and the lease, asked before its
  // commit (Aborted, the run marked, when it was taken over).
  static absl::Status TakeObjectTurn(infra::DbTransaction& txn);
  // The turns of several objects (table, uuid), in the order given.
  static absl::Status TakeObjectTurns(infra::DbTransaction& txn,
                                      const std::vector<std::pair<std::string, std::string>>& objects);
  absl::Status LeaseStillHeld(infra::DbTransaction& txn);
  // Whether another run of this worker took its lease over.
  bool TakenOver() const;
  // Before a run that writes: whether the run may write now (its lease
  // held, the database's fence raised to it); otherwise the run is marked
  // (taken over, lease not known, or the database not reached).
  bool MayWrite(RunState& run);
  // A notification began waiting for this run's lease (true), or its wait
  // ended (false).
  void WaitingForLease(bool waits) ABSL_LOCKS_EXCLUDED(probe_mu_);
  // The same for the database's fence (`failure` says why it cannot name
  // this run), and for a refusal of the database that passes.
  void WaitingForFence(bool waits, const std::string& failure) ABSL_LOCKS_EXCLUDED(probe_mu_);
  void WaitingForRefusal(bool waits, const std::string& failure, Kept kind, const std::string& missing)
      ABSL_LOCKS_EXCLUDED(probe_mu_);
  // The objects the changes waiting for missing rows (or for the holders
  // of their values) name, a few of them.
  std::string MissingNamesLocked(const std::map<std::string, int>& objects) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(probe_mu_);
  // What a change that met a unique value another object's row holds
  // (23505) does next.
  struct HolderFinding {
    enum class Kind {
      kOwn,    // the holder has no change in this writer: the change's own refusal
      kWait,   // waits for the holder's change (recorded, so that its end tries this one again at once)
      kAgain,  // the holder's change moved on while it was looked up: tried again
      kFree,   // no other row holds the value now: tried again
      kCycle,  // the holder's change waits, through others, for this one: written together (WriteCycle)
      kMaybe,  // a holder without a change here found by one of several readings of the key: tried again once
    };
    Kind kind = Kind::kOwn;
    // kWait, kAgain: "TYPE table - uuid for the change of uuid"; kFree: the
    // index; kCycle: the waits, each "uuid for the change of uuid".
    std::string named{};
    std::vector<CycleMember> members{};  // kCycle: the changes, this one first
    bool not_looked_for = false;  // kOwn: the key's text parts in more ways than are looked up
    std::string value{};  // kFree, kMaybe: the index and the key, to know the same value met again
    std::string holder{};  // kOwn, kMaybe: the object found holding the value ("" when none was found)
  };
  // Looks up who holds the unique value that refused the current run's
  // change of `n` (`st`), and whether that object's change in this writer
  // is to be waited for: a change waits for a holder's change unless the
  // waits, followed from it, come back to this change (a cycle, whose
  // changes can never be written in any order). An error when the holder
  // could not be looked up (the change is kept and decides again on its
  // next try).
  absl::StatusOr<HolderFinding> WaitForHolder(const absl::Status& st, const Notification& n)
      ABSL_LOCKS_EXCLUDED(changes_mu_);
  // The change of the object ended or went on without waiting for the
  // holder of a value; `moved`: its object's row may have moved on (a step
  // of it written), so the changes waiting for it are tried again at once.
  void EndHolderWait(const std::string& uuid, bool moved = false) ABSL_LOCKS_EXCLUDED(changes_mu_);
  // A notification of the object was acknowledged (written, given up, or
  // merged into a later one): counted out, and the changes waiting for the
  // object's change are tried again at once.
  void ChangeLeft(const std::string& uuid) ABSL_LOCKS_EXCLUDED(changes_mu_);
  // The object's row may have moved on: look-ups running now see it, and
  // the changes waiting for the object's change are handed back to be
  // woken (`wake`, their pools and keys), their waits ended.
  void MovedLocked(const std::string& uuid, std::vector<std::pair<ObjectLines*, std::string>>& wake)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(changes_mu_);
  void EndHolderWaitLocked(const std::string& uuid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(changes_mu_);
  // The change of `n` waits for the change of `holder` (recorded as a
  // look-up records it).
  void WaitForChangeOf(const Notification& n, const std::string& holder) ABSL_LOCKS_EXCLUDED(changes_mu_);
  // Writes the cycle the current run's change closes (run.cycle, found by
  // WaitForHolder) in one transaction: each change's newest state, its
  // rows locked in uuid order, each row first moved to a value no row
  // holds, then to its wanted value, the lease and the write fence checked
  // once. Tells the run what became of it (written: made again; kept, and
  // what for; given up), and the other changes through their lines.
  void WriteCycle(Notification& n, RunState& run);
  // The run state kept for a notification (ObjectLines::CurrentState's
  // slot, or a taken one's), null when none was kept yet.
  static RunState* KeptRunState(std::any* slot);
  // The pool and the line key of a notification's object.
  std::pair<ObjectLines*, std::string> LineOf(const Notification& n) const;
  // NoteFailure's part for a unique value that another object's row holds
  // (23505): true when the run is to be made again.
  static bool NoteUniqueValueTaken(const absl::Status& st, RunState& run);
  // Whether the refusal of the change of `n` by the row of `holder`, an
  // object with no change here, may be judged the change's own: once the
  // delivery has read every notification queued when it was first met (a
  // mark asked for then, kept in `run`, has come back). Until then false,
  // and the run is kept for it, woken when the mark comes back (tried again
  // after a pause when it could not be asked for).
  bool DeliveryReadSince(RunState& run, const Notification& n, const std::string& holder);
  // The loop that logs the waits above once a period.
  void ReportWaits() ABSL_LOCKS_EXCLUDED(probe_mu_);
  // Seconds from `now` until the database is asked again.
  double NextTryLocked(Clock::time_point now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(probe_mu_);
  // Logs what is due; returns when the next line may be due.
  Clock::time_point ReportDueLocked(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(probe_mu_);

  infra::Datastore* ds_;
  Options options_;
  std::atomic<size_t> held_{0};  // taken by Dispatch, not yet acknowledged
  // The infrastructure Start installed the writer on (null before).
  std::atomic<infra::NotificationInfra*> infra_{nullptr};
  std::atomic<infra::NotificationInfra*> marks_infra_{nullptr};  // see MarkDeliveryWith
  // Whether the lines may still be woken, for marks that come back after
  // the writer went.
  struct Alive {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  // The database's fence of this run's writes; null when the run holds no
  // lease (made by Start).
  std::unique_ptr<WriteFence> fence_;

  mutable std::mutex probe_mu_;
  std::condition_variable probe_cv_;
  bool stopping_ ABSL_GUARDED_BY(probe_mu_) = false;
  bool probing_ ABSL_GUARDED_BY(probe_mu_) = false;
  uint64_t answered_ ABSL_GUARDED_BY(probe_mu_) = 0;  // probes that found the database answering
  utils::Backoff probe_pause_ ABSL_GUARDED_BY(probe_mu_){std::chrono::milliseconds(100), std::chrono::seconds(2)};
  std::chrono::steady_clock::time_point next_probe_ ABSL_GUARDED_BY(probe_mu_){};  // the next probe is due then

  // What the held notifications wait for, told of by ReportWaits.
  struct Wait {
    int waiting = 0;           // notifications waiting now
    bool on = false;           // a wait is going on (begun, not yet told ended)
    bool told = false;         // its first line was logged
    Clock::time_point since{};  // its start
    Clock::time_point last{};   // its last line
    std::string failure{};      // what was met last
  };
  Wait unreachable_ ABSL_GUARDED_BY(probe_mu_);  // the database does not answer
  Wait no_connection_ ABSL_GUARDED_BY(probe_mu_);  // no connection free in time
  Wait held_rows_ ABSL_GUARDED_BY(probe_mu_);      // rows other transactions hold
  Wait lease_ ABSL_GUARDED_BY(probe_mu_);          // this run's lease, not known now
  Wait fence_wait_ ABSL_GUARDED_BY(probe_mu_);     // the database's fence, not naming this run
  Wait refused_ ABSL_GUARDED_BY(probe_mu_);        // refusals of the database that pass
  Wait host_ ABSL_GUARDED_BY(probe_mu_);           // conditions of this host that pass (a key file away)
  Wait missing_ ABSL_GUARDED_BY(probe_mu_);        // rows of other objects, not stored yet
  Wait faults_ ABSL_GUARDED_BY(probe_mu_);         // faults of this writer's own
  // The objects missing_'s changes name, with how many name each.
  std::map<std::string, int> missing_objects_ ABSL_GUARDED_BY(probe_mu_);
  Wait holder_ ABSL_GUARDED_BY(probe_mu_);  // the changes of objects holding a unique value
  Wait delivery_ ABSL_GUARDED_BY(probe_mu_);  // the delivery of what was queued when a unique value was met
  std::map<std::string, int> holder_objects_ ABSL_GUARDED_BY(probe_mu_);  // "A for B", each waiting

  mutable std::mutex changes_mu_;
  // Notifications taken and not yet acknowledged, by object uuid.
  std::map<std::string, int> changes_ ABSL_GUARDED_BY(changes_mu_);
  // The objects whose change waits for the change of the object holding
  // one of its unique values: the holder, and the waiter's pool and line
  // key (to try it again at once when the holder's change moves on).
  struct HolderWait {
    std::string holder;
    ObjectLines* pool = nullptr;
    std::string key;
  };
  std::map<std::string, HolderWait> holder_waits_ ABSL_GUARDED_BY(changes_mu_);
  // The same by holder: the objects waiting for each.
  std::map<std::string, std::set<std::string>> waiters_ ABSL_GUARDED_BY(changes_mu_);
  // What the holder look-ups running now need to know: which objects' rows
  // moved on since each began (an object's change acknowledged or a step of
  // it written), so that a holder written between its read and the check
  // of its change is one more try, not a refusal. Moves are counted only
  // while a look-up runs; each look-up keeps the count at its start.
  uint64_t moves_ ABSL_GUARDED_BY(changes_mu_) = 0;
  std::multiset<uint64_t> lookups_ ABSL_GUARDED_BY(changes_mu_);
  std::map<std::string, uint64_t> moved_ ABSL_GUARDED_BY(changes_mu_);  // uuid -> the count of its last move
  struct GivenUp {
    int count = 0;  // not yet told
    int max_runs = 0;
    std::string failure{};  // what the last one given up met
    std::vector<std::string> named{};  // each, "TYPE table - uuid"
    Clock::time_point last{};         // the last line
  };
  GivenUp given_up_ ABSL_GUARDED_BY(probe_mu_);
  std::atomic<uint64_t> left_owed_{0};
  std::condition_variable report_cv_;
  bool report_stop_ ABSL_GUARDED_BY(probe_mu_) = false;
  std::thread reporter_;

  mutable std::mutex status_mu_;
  std::map<std::string, std::string> vcenter_marked_ ABSL_GUARDED_BY(status_mu_);  // uuid -> discovery start

  // Gives the memory of parked notifications back once their holds end
  // (20,000 of them take tens of MB); before the pools, whose workers ask.
  utils::FreedMemoryReturner returner_;

  // Last: their workers end first, while what they use still exists.
  std::unique_ptr<ObjectLines> pool_;
  std::unique_ptr<ObjectLines> vimgr_pool_;
};

// The role's start: a writer over the infrastructure's datastore, serving
// for the life of the process.
void ServiceInitialize(infra::NotificationInfra& infra);

}  // namespace kuv::controller::runnotifications
