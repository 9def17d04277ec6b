// NotificationInfra: turns changes of stored objects into calls of a role's
// handler. A role registers the tables it follows; each table gets a
// notification queue on the task queue ("notify-kuv-worker:<part>-<node>")
// and a watch in the datastore, whose notify script puts a task on that
// queue for every change. The task queue's receive loops hand each such task
// to Callback, which reads the halves of the object that the task names
// (skipping a half already handed over at the version read) and calls the
// handler with a Notification.
//
// Thread-safe: registrations may come from any thread; the preparation of
// notifications is serialized by one mutex (datastore read included); the
// handler runs after it is released, so handlers of different queues may
// run at once. The task queue and the datastore must outlive the object.
//
// When the task queue finds that a store lost this worker's queues and makes
// them again, the watches are set again too: the notify script finds no
// queue of this worker in "dswatch:<table>" otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "infra/datastore.h"
#include "infra/lease_state.h"

class TaskBase;
class TaskDbNotificationBase;

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace kuv::infra {

class Taskqueue;

struct Notification {
  std::string type;            // "CREATE", "UPDATE" or "DELETE"
  int64_t version = 0;         // as read; 0 for "DELETE"
  int32_t notify_version = 0;  // carried by the task; 0 for "DELETE"
  std::string table;
  std::string uuid;
  std::shared_ptr<google::protobuf::Message> config;   // null when not read
  std::shared_ptr<google::protobuf::Message> runtime;  // null when not read
  bool is_runtime = false;
};

// `done` acknowledges the task; the handler calls it once it has finished
// with the change (from any thread).
using NotificationHandler = std::function<void(Notification, std::function<void()> done)>;

// The table of a notification: the first non-empty name in small letters,
// a trailing "runtime" dropped wherever "runtime" first occurs.
std::string NotificationTable(const std::string& pb_name, const std::string& pb_runtime_name);

// What a notification task announces, before its object is read: the
// notification's type, table, uuid, runtime flag and the version the task
// carries, and the message types its object is read into (null: that part
// is not read; both null for a delete).
struct AnnouncedNotification {
  Notification notification;
  const google::protobuf::Descriptor* config_type = nullptr;
  const google::protobuf::Descriptor* runtime_type = nullptr;
};
AnnouncedNotification AnnouncedBy(const TaskDbNotificationBase& db);

struct TableQueue {
  std::string table;
  std::string queue;  // the part of the queue name before the node uuid
};

class NotificationInfra {
 public:
  // Becomes the notification callback of the task queue.
  NotificationInfra(Taskqueue* taskqueue, Datastore* datastore);
  NotificationInfra(const NotificationInfra&) = delete;
  NotificationInfra& operator=(const NotificationInfra&) = delete;

  // Set before registering tables.
  void SetCallbackFunction(NotificationHandler handler);

  // Each table with its own name as queue part.
  void Register(const std::vector<std::string>& tables);
  // Each entry: registers its queue in the group "default", creates it on
  // the task queue, watches the table for it.
  void RegisterWithQueueName(const std::vector<TableQueue>& entries);
  // Watches each entry's table for its queue, then makes the queues the
  // notification queues of `group` (replacing the group's earlier ones) and
  // creates them.
  void RegisterTableQueueGroup(const std::vector<TableQueue>& entries, std::string_view group);
  // For each registered table: removes its queue from the group "default"
  // and from the task queue, and stops the watch.
  void Unregister(const std::vector<std::string>& tables);

  // One notification task taken from `queue`.
  void Callback(const std::string& queue, const TaskBase& task, std::function<void()> done);

  // The queue name of a queue part.
  std::string QueueName(std::string_view part) const;
  // The queue registered for a table, or "".
  std::string QueueOf(std::string_view table) const;

  // The datastore the notifications are read from.
  Datastore* datastore() const { return datastore_; }

  // Sets the watch of every registered table again (for a script store that
  // restarted empty); stops at the first failure, unlogged: the caller logs
  // it once per round.
  absl::Status RestoreWatches();

  // What this run of the worker knows of its lease, asked of every store
  // until `until` (see Taskqueue::LeaseStateEverywhere): once lost, what
  // this run took and has not begun is the run's that took it over; while
  // not known, nothing the lease guards is done. Held without a task queue.
  LeaseState Lease(std::chrono::steady_clock::time_point until) const;
  // Whether this run took a lease at all (a worker's run does): without
  // one there is nothing to fence.
  bool Leased() const;
  // The worker uuid of the task queue.
  const std::string& NodeUuid() const;
  // The count of this run's lease on the script store, where the
  // notifications come from (see Taskqueue::LeaseCount): none without one.
  std::optional<int64_t> LeaseCount() const;
  // This run of the worker (see Taskqueue::RunId): "" without a task queue.
  std::string RunId() const;
  // Raises this run's count on the script store above `above` (see
  // Taskqueue::TakeCountAbove).
  absl::StatusOr<int64_t> TakeCountAbove(int64_t above) const;
  // Another run took this one over, as a fence outside the lease stores
  // shows (see Taskqueue::TakenOverAsShownBy).
  void TakenOverAsShownBy(const std::string& where, const std::string& taker) const;

  // From then on a delete is handed over only when the datastore lacks its
  // object: a delete of an object the datastore holds (made again under
  // its uuid, its create announced before or after the delete) is handed
  // over as what the datastore holds, a "CREATE". A create or an update is
  // never made a delete: a datastore without the object may be refilled.
  // For the tables `of_table` names; set before the tables are registered.
  void ReadObjectsOfDeletes(std::function<bool(const std::string& table)> of_table);

  // Asks for a mark of the delivery of the queue of `table`: a task queued
  // behind what waits there now, on the store the datastore's notifications
  // of this worker's queues arrive on, and taken in their order. Once every
  // task queued before it has been prepared and handed to the handler (its
  // handler call returned), `reached` runs, on the thread that delivers the
  // queue (it must return soon). An error when the mark was not queued (no
  // such table, a store that does not answer): `reached` never runs then.
  // A mark that a stop puts back, or a later run takes, is dropped unrun.
  absl::Status MarkDelivery(std::string_view table, std::function<void()> reached);

  // Prepares the notification of a task (exposed for tests).
  absl::StatusOr<Notification> MakeNotification(const TaskBase& task);

 private:
  Taskqueue* taskqueue_;
  Datastore* datastore_;

  mutable std::mutex tables_mu_;
  std::map<std::string, std::string> tables_ ABSL_GUARDED_BY(tables_mu_);  // table -> queue name

  std::mutex handler_mu_;
  NotificationHandler handler_ ABSL_GUARDED_BY(handler_mu_);

  // The delivery marks asked for and not reached yet, by task uuid.
  std::mutex marks_mu_;
  uint64_t marks_asked_ ABSL_GUARDED_BY(marks_mu_) = 0;
  std::map<std::string, std::function<void()>> marks_ ABSL_GUARDED_BY(marks_mu_);

  // The last datastore version of each half of an object handed to the
  // handler. Kept per half: a task names the halves it announces and only
  // those are read, so a task of one half must not find the other half's
  // hand-over taken for its own.
  struct Handed {
    int64_t config = 0;
    int64_t runtime = 0;
  };
  // A delete of a table whose deletes are read: the notification to hand
  // over (the delete, or what the datastore holds as a create), or why
  // none is.
  absl::StatusOr<Notification> ReadDeleted(const TaskBase& task, Notification n, Handed& handed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(versions_mu_);
  // Moves the parts read into the notification, as handed over at the
  // version read.
  static void HandOver(Datastore::ObjectRead& read, Notification& n, Handed& handed);
  std::mutex versions_mu_;  // also serializes every preparation
  std::map<std::string, Handed> versions_ ABSL_GUARDED_BY(versions_mu_);
  // The tables whose deletes are read (ReadObjectsOfDeletes); empty for none.
  std::function<bool(const std::string& table)> read_deletes_ ABSL_GUARDED_BY(versions_mu_);
};

// The process's notification infrastructure, made on the first call over
// the given task queue and datastore (later calls ignore their arguments).
NotificationInfra& InitNotification(Taskqueue& taskqueue, Datastore& datastore);

}  // namespace kuv::infra
