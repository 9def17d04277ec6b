// The runtime notification writer: copies changed runtime and inventory
// objects (the vCenter manager's objects, pools, virtual services, service
// engines, SE debug settings, cloud properties) from their change
// notifications into the database, and derives networks, pool server
// associations and vCenter discovery marks from some of them.
//
// Threads: the notification infrastructure's pop loops call Dispatch, which
// only copies the notification and queues it (waiting while the queue is
// full). Notifications of the vCenter manager tables run on a shared pool in
// table turns (one table at a time, several of its notifications side by
// side); the others run on a pool keyed by object uuid, so the
// notifications of one object run one after the other in delivery order.
// Every handler writes in its own database transactions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "infra/db.h"
#include "infra/notification_infra.h"

namespace kuv::utils {
class KeyedWorkerPool;
class WorkerPool;
}  // namespace kuv::utils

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
};

// One table after another: callers of one table may be inside together;
// callers of another table wait until every caller of the tables ahead of
// it in the turn list has left. A table joins the turn list at its tail the
// first time one of its callers enters after its previous turn ended.
class TurnOrder {
 public:
  void Enter(const std::string& table) ABSL_LOCKS_EXCLUDED(mu_);
  void Leave() ABSL_LOCKS_EXCLUDED(mu_);
  // The tables in the turn list, head first, with their counts.
  std::list<std::pair<std::string, int>> Snapshot() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::pair<std::string, int>> queue_ ABSL_GUARDED_BY(mu_);  // table, count
};

// The notifications of one key in the order they were taken: a caller
// takes a ticket when it queues its work and waits, before the work runs,
// until every earlier ticket of its key is done. Work queued in ticket order
// on a first-in first-out pool never waits on work that no worker holds.
class KeyOrder {
 public:
  uint64_t Take(const std::string& key) ABSL_LOCKS_EXCLUDED(mu_);
  void Wait(const std::string& key, uint64_t ticket) ABSL_LOCKS_EXCLUDED(mu_);
  void Done(const std::string& key, uint64_t ticket) ABSL_LOCKS_EXCLUDED(mu_);
  // Keys with tickets not yet done.
  size_t Pending() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Line {
    uint64_t next = 0;     // the ticket the next Take gives
    uint64_t serving = 0;  // the ticket whose work may run
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Line> lines_ ABSL_GUARDED_BY(mu_);
};

class Writer {
 public:
  struct Options {
    int workers = 0;   // 0: 8 per usable processor
    int capacity = 0;  // 0: 16 per usable processor
    // A notification whose write failed because the database could not be
    // reached is handled again once the database answers: at most this many
    // runs in all, within this time from its first run.
    int unreachable_attempts = 10;
    std::chrono::milliseconds unreachable_window{std::chrono::minutes(2)};
  };
  using Update = std::function<UpdateResult(Writer&, Notification&)>;
  using Delete = std::function<void(Writer&, Notification&)>;
  // The handler pair of one table; an empty side is the base handler.
  struct Notifier {
    Delete on_delete;
    Update on_update;
  };
  // The extra step of `update`: (transaction, stored model or null, the
  // notification) -> error.
  using UpdateStep = std::function<absl::Status(infra::DbTransaction&, infra::BaseModel*, Notification&)>;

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
  UpdateResult UpdateVsRuntime(Notification& n) { return UpdateObject(n, false, true, nullptr); }
  void BaseDelete(Notification& n);
  static void NopDelete(Notification&) {}

  // Table handlers.
  UpdateResult SeUpdate(Notification& n);
  UpdateResult NwUpdate(Notification& n);
  void NwDelete(Notification& n);
  UpdateResult NetworkUpdate(Notification& n);
  void NetworkDelete(Notification& n);
  UpdateResult VCenterUpdate(Notification& n);
  void VCenterDelete(Notification& n);
  UpdateResult PoolUpdate(Notification& n);
  UpdateResult VmUpdate(Notification& n);
  void VmDelete(Notification& n);

  // The discovery-complete mark of a vCenter: atomically reads it and sets
  // it; true when it was not set before.
  bool MarkVCenter(const std::string& uuid) ABSL_LOCKS_EXCLUDED(status_mu_);
  bool VCenterMarked(const std::string& uuid) const ABSL_LOCKS_EXCLUDED(status_mu_);
  void ClearVCenterStatus(const std::string& uuid) ABSL_LOCKS_EXCLUDED(status_mu_);

  // The notifier table.
  static const std::map<std::string, Notifier>& Notifiers();
  // Whether a table is a vCenter manager table (served in table turns).
  static bool IsVimgrTable(const std::string& table);

  TurnOrder& turns() { return turns_; }
  KeyOrder& vimgr_order() { return vimgr_order_; }

 private:
  void HandleVimgr(Notification& n, std::function<void()> done, uint64_t ticket);
  // Runs the table's handler once.
  void RunHandler(Notification& n);
  // Waits until the database answers, `deadline` passes or the writer
  // stops; true when it answers.
  bool WaitForDatabase(std::chrono::steady_clock::time_point deadline) ABSL_LOCKS_EXCLUDED(stop_mu_);

  infra::Datastore* ds_;
  Options options_;
  std::unique_ptr<utils::KeyedWorkerPool> pool_;
  std::unique_ptr<utils::WorkerPool> vimgr_pool_;
  TurnOrder turns_;
  KeyOrder vimgr_order_;
  // Ticket and submission in one step, so that tickets follow the pool's
  // queue order whichever pop loop delivers.
  std::mutex vimgr_dispatch_mu_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ ABSL_GUARDED_BY(stop_mu_) = false;

  mutable std::mutex status_mu_;
  std::set<std::string> vcenter_marked_ ABSL_GUARDED_BY(status_mu_);
};

// The role's start: a writer over the infrastructure's datastore, serving
// for the life of the process.
void ServiceInitialize(infra::NotificationInfra& infra);

}  // namespace kuv::controller::runnotifications
