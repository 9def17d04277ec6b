// ObjectLines: a pool of the runtime notification writer. Each object (a
// key) has a line of its own, in which its notifications wait and from which
// they run one at a time, in delivery order; a fixed set of workers serves
// the lines that have work in turn, so an object whose notification runs
// long holds back its own line and the one worker running it, nothing else
// (and one whose notification waits between its runs, parked below, no
// worker at all).
//
// Room: a line holds at most `per_object` waiting notifications and all
// lines together at most `capacity` (those behind a parked one, below, not
// counted); Submit waits while the notification's line or the pool is full. Before it waits, a notification that arrives
// while its line's last one still waits takes that one's place when it makes
// it redundant (`merge`, asked under the pool's lock, says so: the later one
// carries all that the earlier one does, and its handler reads again
// whatever a run of the earlier one would have changed); the earlier one is
// then finished unrun (its `done` is called). An object whose notifications
// merge so never has more than one waiting.
//
// With a `fold`, a full line never holds up the delivery: a notification
// that finds its line full is folded into the line's last waiting one,
// which then stands for both (`fold` combines them; what it keeps beside
// the combined notification, `extra`, is handed to the run through
// CurrentExtra), and both are finished when it is. One object's backlog,
// however its notifications alternate, so never holds back another
// object's notifications. Without a fold, Submit waits for room.
//
// Table turns (optional, for the vCenter manager tables): only the lines of
// the table whose turn it is are served. Tables take turns in the order in
// which their first notification arrived; notifications of the served table
// that arrive during its turn join it at once; the turn ends when none of
// its notifications waits or runs (one parked, below, does neither), and a
// table with notifications arriving after that joins the tail again. A
// notification waiting for its table's turn holds no worker.
//
// A run may leave its notification unfinished (Park): its line stays held,
// so the object's later notifications still wait behind it, but no worker
// waits with it; it runs again once the time it named has come, on the
// next free worker, with what it kept (CurrentState); a later notification
// of its object that makes it redundant (`merge`) takes its place then,
// with what it kept, so that an object held long is held once. At most
// `again_workers` workers run such notifications at once, so that however
// many wait so (rows that other transactions hold), the others keep the
// rest of the workers. A held line holds nothing else the other objects
// need: the notifications waiting behind its parked one take none of the
// pool's room (the line's own bound and the fold keep them few), and while
// parked it keeps no table turn; once its time comes it takes its table's
// turn again as a notification arriving then would, and once it finishes,
// those behind it wait as any do.
//
// A notification that takes a waiting one's place (merged or folded in)
// keeps the state the line would have run before it, the earliest such, as
// its step (at most one per notification): a run may ask for that step to
// run first (StepFirst), when the newest state cannot be written until the
// step has been (a unique value that the step frees for another object's
// change, which then frees one for this newest state). The step then runs
// as the line's parked notification, at once, and the notification waits
// next behind it with all it kept; a step is never merged away again.
//
// A parked notification, or one running now that parks, may be made due at
// once (Wake): what it waited for has changed. A run may take another
// line's parked notification for a while (TakeParked), to write its change
// with its own in one transaction, and then park it again (GiveBack).
//
// Workers are woken most recently idle first, so that a light load keeps
// running on the same few threads: the others stay idle without touching
// more of their stacks or filling allocator caches of their own, and the
// pool's memory follows the work that runs at once, not the pool's size.
//
// Waits that hold up work are logged, once they have lasted `report_after`
// and again every `report_every` while they last: a table turn kept while
// other tables' notifications wait, notifications running that long (with
// the longest named), and a Submit waiting that long for room (which holds
// up the delivery of every later notification).
//
// Thread-safe: Submit from any number of threads. Close is called by the
// owner after the last Submit, never from a notification's run.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "infra/notification_infra.h"

namespace kuv::controller::runnotifications {

class ObjectLines {
 public:
  using Done = std::function<void()>;
  // Runs one notification; `done` must be called once, when it is finished.
  using Run = std::function<void(infra::Notification&, Done done)>;
  // Whether `later` makes `earlier` redundant (same key, earlier waiting).
  using Merge = std::function<bool(const infra::Notification& earlier, const infra::Notification& later)>;
  // Combines `later` into `earlier` (same key, earlier waiting), keeping in
  // `extra` what the run of the combined one needs besides it (empty for a
  // notification that stands for itself alone).
  using Fold = std::function<void(infra::Notification& earlier, std::any& extra, infra::Notification later)>;

  struct Limits {
    int workers = 1;        // at least one
    size_t capacity = 1;    // notifications waiting, all lines
    size_t per_object = 1;  // notifications waiting, one line
    bool table_turns = false;
    // Workers that may run parked notifications at once: 0 is half the
    // workers, at least one.
    int again_workers = 0;
    std::chrono::milliseconds report_after{std::chrono::seconds(10)};
    std::chrono::milliseconds report_every{std::chrono::seconds(30)};
    // Told, on the worker and without the pool's lock, each time a parked
    // notification finished (its object's backlog may go now): the owner
    // may give the memory of a long hold back.
    std::function<void()> held_ended{};
    // With a period: a parked notification that finishes makes the other
    // parked ones of its table (their notifications' table) due at once, at
    // most once a period for the table: what held one row of a table (a
    // bulk change's transaction) has likely let its other rows go too, so
    // they need not wait out their pauses, however long those grew.
    std::chrono::milliseconds bring_forward_every{0};
  };

  // `name` names the pool in its log lines.
  ObjectLines(std::string name, Limits limits, Run run, Merge merge, Fold fold = nullptr);
  // Closes the pool if the owner has not.
  ~ObjectLines();
  ObjectLines(const ObjectLines&) = delete;
  ObjectLines& operator=(const ObjectLines&) = delete;

  // Queues the notification in key's line, merging or waiting for room as
  // told above. False after Close: the notification is dropped unrun and
  // `done` is not called.
  bool Submit(const std::string& key, infra::Notification n, Done done) ABSL_LOCKS_EXCLUDED(mu_);

  // Lets the workers run every notification queued so far, then joins them.
  // Idempotent.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

  // Notifications waiting, all lines (those running are not counted), and
  // those of them that wait behind a parked one.
  size_t Waiting() const ABSL_LOCKS_EXCLUDED(mu_);
  size_t BehindParked() const ABSL_LOCKS_EXCLUDED(mu_);
  // Workers waiting for work.
  size_t Idle() const ABSL_LOCKS_EXCLUDED(mu_);
  // Notifications finished unrun because a later one took their place.
  uint64_t Merged() const ABSL_LOCKS_EXCLUDED(mu_);
  // Notifications folded into an earlier one of their object's full line.
  uint64_t Folded() const ABSL_LOCKS_EXCLUDED(mu_);

  // What the fold kept beside the notification that the calling thread
  // runs (an empty value when it stands for itself alone); null outside a
  // run.
  static std::any* CurrentExtra();
  // What the run of the calling thread keeps for the notification's later
  // runs (empty at its first); null outside a run.
  static std::any* CurrentState();
  // Called by a run in place of `done`: its notification is not finished
  // and runs again at `at`, its line held meanwhile without a worker. Once
  // the pool closes, a parked notification runs again at once, and a run
  // that parks it then finishes it (done is called). REQUIRES: inside a
  // run, which then returns without calling done.
  static void Park(Done done, std::chrono::steady_clock::time_point at);
  // Notifications parked (waiting for their time or a worker), all lines.
  size_t Parked() const ABSL_LOCKS_EXCLUDED(mu_);
  // Whether the notification that the calling thread runs keeps a step (a
  // state of its object that it took the place of, not yet run), and
  // whether it is itself such a step; false outside a run.
  static bool CurrentHasStep();
  static bool CurrentIsStep();
  // Called by a run in place of `done`, its notification keeping a step:
  // the step runs first, at once, as the line's parked notification, and
  // the notification waits next behind it, with what it kept (its state,
  // extra and folded ones), finished by `done` when it is. REQUIRES: inside
  // a run, which then returns without calling done.
  static void StepFirst(Done done);
  // The key's parked notification is made due now; one running now is made
  // due at once if it parks. Nothing when the key has neither.
  void Wake(const std::string& key) ABSL_LOCKS_EXCLUDED(mu_);
  // Whether the line of the notification that the calling thread runs has
  // a waiting one that would take its place (merge) once it parks; false
  // outside a run, and for a step or a notification a fold stands for.
  static bool CurrentHasNewer();
  // Another line's parked notification, taken by a run so that the run
  // writes its change together with its own (changes that wait on one
  // another): merged first with the waiting ones of its object that make
  // it redundant, as when it runs again. Its line is held meanwhile as if
  // it ran (its later notifications wait, a Wake makes it due once given
  // back). nullopt when the line has no parked notification now (it runs,
  // or its notification waits in line), or the parked one is a step or
  // carries what a fold kept. REQUIRES: each taken one is given back.
  struct Taken {
    infra::Notification* n = nullptr;  // valid until GiveBack
    std::any* state = nullptr;         // what its runs keep (CurrentState)
    std::chrono::steady_clock::time_point at;  // the time it was parked until
  };
  std::optional<Taken> TakeParked(const std::string& key) ABSL_LOCKS_EXCLUDED(mu_);
  // Parks a taken notification again, until `at` (at once when its line
  // was woken meanwhile or the pool closed); it runs then as any parked
  // one does.
  void GiveBack(const std::string& key, std::chrono::steady_clock::time_point at) ABSL_LOCKS_EXCLUDED(mu_);
  // With table turns: the tables in turn order, head first, each with its
  // notifications waiting or running.
  std::list<std::pair<std::string, int>> Turns() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    infra::Notification n;
    Done done;
    std::vector<Done> folded{};  // of the notifications folded into this one
    std::any extra{};
    std::any state{};  // kept by its runs (CurrentState)
    // The earliest state whose place it took, not yet run (see StepFirst).
    std::optional<infra::Notification> step{};
    bool is_step = false;  // it is such a step, running first
  };
  struct Line {
    std::string table;       // its turn group ("" without table turns)
    std::deque<Item> items;  // waiting, in delivery order
    bool running = false;
    bool parked = false;  // its first notification is parked (in parked_)
    // A notification parked heads it, from its first park until it
    // finishes (also while it runs again): the others wait behind it.
    bool held = false;
    bool ready = false;       // its key is in its group's ready list
    Clock::time_point since;  // the running one's start
    std::string what;         // the running one, as logged ("UPDATE vimgrvm - uuid")
    bool woken = false;       // Wake came while one ran: if it parks, it is due at once
  };
  struct Group {
    // Waiting, running, and parked ones whose time has come (not those
    // parked until then, nor those behind them).
    int pending = 0;
    std::deque<std::string> ready;  // keys of lines that may run next, in turn
    std::deque<std::string> again;  // keys of lines whose parked one's time has come, in turn
  };
  struct ParkedItem {
    Item item;
    Clock::time_point at;
  };
  struct Worker {
    std::condition_variable cv;
    bool woken = false;  // taken off idle_ for work (or the close)
  };
  struct Blocked {
    std::string what;
    const char* reason;
    Clock::time_point since;
  };

  std::string GroupOf(const infra::Notification& n) const;
  // Puts key's line in its group's ready list when it has work and none runs.
  void MakeReadyLocked(const std::string& key, Line& line) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The group whose lines may run now, or null.
  Group* ServedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether a worker may take a parked notification now (its share of the
  // workers is not taken).
  bool AgainAllowedLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves the parked notifications whose time has come (all once closed)
  // to their groups' again lists; gives the next time one comes.
  Clock::time_point DueLocked(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // n more, or fewer, notifications of the table keep its turn: the first
  // puts it in line for one, the last out ends it.
  void AddPendingLocked(const std::string& table, size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RemovePendingLocked(const std::string& table, size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes up to n idle workers, the most recently idle first.
  void WakeLocked(size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Before another notification takes the place of the waiting `item` (or
  // is folded into it), the state the item stands for is kept as its step,
  // unless it keeps one already. `copy`: the item's notification stays, to
  // be changed in place (a fold), so the step is a copy of its own.
  static void KeepStep(Item& item, bool copy);
  // Merges into `item`, the line's parked one taken to run, the waiting
  // ones that make it redundant; their `done`s are added to `superseded`,
  // to be called once the lock is let go.
  void MergeNewerLocked(Line& line, Item& item, std::vector<Done>& superseded) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves a parked notification's time to `now`.
  void DueNowLocked(const std::string& key, Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Makes the parked notifications of the table due now (see
  // bring_forward_every), unless that was done within the period.
  void BringForwardLocked(const std::string& table, Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Loop(Worker& self);
  void Watch(std::stop_token stop);
  // The log lines of the waits that are due now.
  std::vector<std::string> ReportLocked(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string name_;
  const Limits limits_;
  const Run run_;
  const Merge merge_;
  const Fold fold_;

  mutable std::mutex mu_;
  std::condition_variable room_cv_;  // a notification left its line, or the pool closed
  std::condition_variable_any watch_cv_;
  std::unordered_map<std::string, Line> lines_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Group> groups_ ABSL_GUARDED_BY(mu_);
  // Table turns: the groups with pending notifications, head served.
  std::list<std::string> turns_ ABSL_GUARDED_BY(mu_);
  // Since when the head of turns_ has kept other tables waiting.
  Clock::time_point others_since_ ABSL_GUARDED_BY(mu_);
  size_t waiting_ ABSL_GUARDED_BY(mu_) = 0;
  size_t behind_ ABSL_GUARDED_BY(mu_) = 0;  // of waiting_, those in held lines
  // Parked notifications by key, and their times.
  std::unordered_map<std::string, ParkedItem> parked_ ABSL_GUARDED_BY(mu_);
  std::multimap<Clock::time_point, std::string> wake_ ABSL_GUARDED_BY(mu_);
  // Parked notifications taken by another line's run (TakeParked), by key.
  std::map<std::string, Item> taken_ ABSL_GUARDED_BY(mu_);
  // When each table's parked notifications were last brought forward.
  std::map<std::string, Clock::time_point> brought_forward_ ABSL_GUARDED_BY(mu_);
  int running_again_ ABSL_GUARDED_BY(mu_) = 0;  // workers running a parked one
  bool watch_wake_ ABSL_GUARDED_BY(mu_) = false;  // a notification was parked: the watcher looks at its time
  uint64_t merged_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t folded_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::list<Blocked> blocked_ ABSL_GUARDED_BY(mu_);  // Submits waiting for room
  Clock::time_point next_turn_report_ ABSL_GUARDED_BY(mu_);
  Clock::time_point next_running_report_ ABSL_GUARDED_BY(mu_);
  Clock::time_point next_blocked_report_ ABSL_GUARDED_BY(mu_);

  std::vector<std::unique_ptr<Worker>> worker_states_;  // one per worker, fixed
  std::vector<Worker*> idle_ ABSL_GUARDED_BY(mu_);      // waiting for work, most recently idle last

  std::once_flag joined_;
  std::vector<std::thread> workers_;  // started after the lines exist
  std::jthread watcher_;              // last: stopped and joined first
};

}  // namespace kuv::controller::runnotifications
