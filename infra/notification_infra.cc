#include "infra/notification_infra.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stop_token>
#include <tuple>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "infra/datastore_texts.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_texts.h"
#include "protobuf/table_pb_name_map.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "utils/backoff.h"
#include "utils/log_safe.h"
#include "utils/sleep.h"
#include "utils/status.h"

namespace kuv::infra {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

// How long a notification whose object the datastore did not give waits
// before it is read again: doubling from the first to the cap.
constexpr std::chrono::milliseconds kReadAgainFirst{1000};
constexpr std::chrono::milliseconds kReadAgainCap{10000};

// A datastore that did not answer, or came back from a restart without its
// scripts yet: the same read may pass later.
bool StoreAway(const absl::Status& st) {
  return absl::IsUnavailable(st) || absl::IsDeadlineExceeded(st) || absl::StrContains(st.message(), "NOSCRIPT");
}

// A read that may pass later: every failure but an answer about the object
// itself (missing, its parts not readable as their types or its key of
// another type, nothing newer than what was handed over, a table nobody
// registered). Any other error reply of the store (loading, out of memory
// or clients, read-only) or a reply of another shape is its state, not the
// change's.
bool ReadMayPass(const absl::Status& st) {
  switch (st.code()) {
    case absl::StatusCode::kOk:
    case absl::StatusCode::kNotFound:
    case absl::StatusCode::kInvalidArgument:
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kAlreadyExists:
      return false;
    case absl::StatusCode::kUnknown:
      return !absl::StartsWith(st.message(), "WRONGTYPE");
    default:
      return true;
  }
}

const Descriptor* MessageType(const std::string& name) {
  if (name.empty()) return nullptr;
  return DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

// The message types a task's parts of its table's object are read into:
// each part it names (null: not read).
std::pair<const Descriptor*, const Descriptor*> PartTypes(const std::string& table, const TaskDbNotificationBase& db) {
  const std::string pb = schema::GetPbName(table);
  return {db.pb_name().empty() ? nullptr : MessageType(pb),
          db.pb_runtime_name().empty() || pb.empty() ? nullptr : MessageType(pb + "Runtime")};
}

}  // namespace

std::string NotificationTable(const std::string& pb_name, const std::string& pb_runtime_name) {
  const std::string& name = pb_name.empty() ? pb_runtime_name : pb_name;
  std::string_view base = name;
  if (absl::EndsWith(absl::AsciiStrToLower(name), "runtime")) base.remove_suffix(7);
  return schema::TableName(base);
}

AnnouncedNotification AnnouncedBy(const TaskDbNotificationBase& db) {
  const std::string& pb_name = db.pb_name();
  const std::string& pb_runtime_name = db.pb_runtime_name();
  AnnouncedNotification out;
  Notification& n = out.notification;
  n.table = NotificationTable(pb_name, pb_runtime_name);
  n.uuid = db.uuid();
  n.is_runtime = absl::EndsWith(pb_runtime_name, "runtime") || absl::EndsWith(pb_name, "runtime");
  if (db.method() == 2) {
    n.type = kNotifyDelete;
    return out;
  }
  n.type = db.method() == 0 ? kNotifyCreate : kNotifyUpdate;
  n.notify_version = db.ver();
  std::tie(out.config_type, out.runtime_type) = PartTypes(n.table, db);
  return out;
}

NotificationInfra::NotificationInfra(Taskqueue* taskqueue, Datastore* datastore)
    : taskqueue_(taskqueue), datastore_(datastore) {
  taskqueue_->SetNotificationCallback(
      [this](const std::string& queue, const TaskBase& task, std::function<void()> done) {
        Callback(queue, task, std::move(done));
      });
  taskqueue_->AddRestoreHook([this] { return RestoreWatches(); });
}

absl::Status NotificationInfra::RestoreWatches() {
  std::map<std::string, std::string> tables;
  {
    std::lock_guard lock(tables_mu_);
    tables = tables_;
  }
  for (const auto& [table, queue] : tables) {
    // The first failure ends the round: a store without the script fails
    // every table alike, and the task queue logs the round's one line and
    // tries again later.
    KUV_RETURN_IF_ERROR(datastore_->SetWatchUnlogged(queue, table));
  }
  if (!tables.empty()) LOG(WARNING) << absl::StrFormat(kWatchesSetAgain, tables.size());
  return absl::OkStatus();
}

LeaseState NotificationInfra::Lease(std::chrono::steady_clock::time_point until) const {
  return taskqueue_ == nullptr ? LeaseState::kHeld : taskqueue_->LeaseStateEverywhere(until);
}

bool NotificationInfra::Leased() const { return taskqueue_ != nullptr && taskqueue_->LeaseTaken(); }

const std::string& NotificationInfra::NodeUuid() const { return taskqueue_->GetNodeUuid(); }

std::optional<int64_t> NotificationInfra::LeaseCount() const {
  if (taskqueue_ == nullptr || taskqueue_->script_store() == nullptr) return std::nullopt;
  return taskqueue_->LeaseCount(taskqueue_->script_store()->address());
}

std::string NotificationInfra::RunId() const { return taskqueue_ == nullptr ? std::string() : taskqueue_->RunId(); }

absl::StatusOr<int64_t> NotificationInfra::TakeCountAbove(int64_t above) const {
  if (taskqueue_ == nullptr || taskqueue_->script_store() == nullptr) {
    return absl::FailedPreconditionError("no task queue");
  }
  return taskqueue_->TakeCountAbove(taskqueue_->script_store()->address(), above);
}

void NotificationInfra::TakenOverAsShownBy(const std::string& where, const std::string& taker) const {
  if (taskqueue_ != nullptr) taskqueue_->TakenOverAsShownBy(where, taker);
}

void NotificationInfra::SetCallbackFunction(NotificationHandler handler) {
  std::lock_guard lock(handler_mu_);
  handler_ = std::move(handler);
}

std::string NotificationInfra::QueueName(std::string_view part) const {
  return absl::StrFormat(kNotificationQueue, part, taskqueue_->GetNodeUuid());
}

std::string NotificationInfra::QueueOf(std::string_view table) const {
  std::lock_guard lock(tables_mu_);
  auto it = tables_.find(std::string(table));
  return it == tables_.end() ? "" : it->second;
}

void NotificationInfra::Register(const std::vector<std::string>& tables) {
  std::vector<TableQueue> entries;
  for (const std::string& t : tables) entries.push_back({t, t});
  RegisterWithQueueName(entries);
}

void NotificationInfra::RegisterWithQueueName(const std::vector<TableQueue>& entries) {
  const std::string suffix = absl::StrCat(rpc::kDefaultGroup, "-", taskqueue_->GetModuleUUID());
  for (const TableQueue& e : entries) {
    const std::string queue = QueueName(e.queue);
    rpc::RegisterNotification(queue);
    taskqueue_->CreateQueue(queue, suffix, true).IgnoreError();  // a failure ends the process
    datastore_->SetWatch(queue, e.table).IgnoreError();          // logged by the datastore
    std::lock_guard lock(tables_mu_);
    tables_[e.table] = queue;
  }
}

void NotificationInfra::RegisterTableQueueGroup(const std::vector<TableQueue>& entries, std::string_view group) {
  std::vector<std::string> queues;
  for (const TableQueue& e : entries) {
    const std::string queue = QueueName(e.queue);
    datastore_->SetWatch(queue, e.table).IgnoreError();
    {
      std::lock_guard lock(tables_mu_);
      tables_[e.table] = queue;
    }
    queues.push_back(queue);
  }
  rpc::RegisterNotificationGroup(group, std::set<std::string>(queues.begin(), queues.end()));
  const std::string suffix = absl::StrCat(std::string(group), "-", taskqueue_->GetModuleUUID());
  for (const std::string& queue : queues) taskqueue_->CreateQueue(queue, suffix, true).IgnoreError();
}

void NotificationInfra::Unregister(const std::vector<std::string>& tables) {
  for (const std::string& table : tables) {
    std::string queue;
    bool shared = false;
    {
      std::lock_guard lock(tables_mu_);
      auto it = tables_.find(table);
      if (it == tables_.end()) continue;
      queue = it->second;
      tables_.erase(it);
      for (const auto& [other, q] : tables_) shared = shared || q == queue;
    }
    if (!shared) {
      rpc::UnregisterNotification(queue);
      // Only a queue of the group "default" is removed; one that a group
      // registration made stays in its group.
      if (rpc::LoadQueue(queue) == std::nullopt) taskqueue_->DeleteQueue(queue);
    }
    datastore_->ClearWatch(queue, table).IgnoreError();
  }
}

absl::Status NotificationInfra::MarkDelivery(std::string_view table, std::function<void()> reached) {
  const std::string queue = QueueOf(table);
  if (queue.empty() || taskqueue_ == nullptr) {
    return absl::NotFoundError(absl::StrCat(kBadTable, utils::LogSafe(table)));
  }
  // The store the datastore announces changes on: the mark is ordered
  // behind every task announced there before it.
  std::shared_ptr<RedisClient> client = taskqueue_->script_store();
  if (datastore_ != nullptr) {
    auto it = taskqueue_->clients().find(datastore_->common()->notifications().address());
    if (it != taskqueue_->clients().end()) client = it->second;
  }
  TaskBase mark;
  {
    std::lock_guard lock(marks_mu_);
    mark.set_uuid(absl::StrCat(kDeliveryMarkPrefix, taskqueue_->RunId(), "-", ++marks_asked_));
    marks_[mark.uuid()] = std::move(reached);
  }
  mark.set_sender_node_uuid(taskqueue_->GetNodeUuid());
  mark.set_type(TASK_TYPE_NOTIFICATION);
  std::string bytes;
  absl::Status st = mark.SerializeToString(&bytes) ? absl::OkStatus() : absl::InternalError("mark not serialized");
  if (st.ok()) {
    const std::vector<std::string> keys = {queue, "1", "0", mark.uuid(), bytes, "", "0"};
    auto r = RunScript(*client, taskqueue_->scripts(), kEnqueueTaskScript, keys);
    if (!r.ok() && !IsRedisNil(r.status())) st = r.status();
  }
  if (!st.ok()) {
    std::lock_guard lock(marks_mu_);
    marks_.erase(mark.uuid());
    VLOG(1) << absl::StrFormat(kDeliveryMarkFailed, utils::LogSafe(queue), st.message());
  }
  return st;
}

void NotificationInfra::Callback(const std::string& queue, const TaskBase& task, std::function<void()> done) {
  // A delivery mark: everything queued before it has been handed over. One
  // of another run (left on the queue by a stop) is let go.
  if (absl::StartsWith(task.uuid(), kDeliveryMarkPrefix)) {
    std::function<void()> reached;
    {
      std::lock_guard lock(marks_mu_);
      if (auto it = marks_.find(task.uuid()); it != marks_.end() && task.sender_node_uuid() == NodeUuid()) {
        reached = std::move(it->second);
        marks_.erase(it);
      }
    }
    if (reached) reached();
    done();
    return;
  }
  auto made = MakeNotification(task);
  // The datastore did not answer (or answered with its own state): the
  // change is still to be read, so the task is neither acknowledged nor
  // dropped. It is read again, backing off, until the store answers; a stop
  // meanwhile leaves it held, and the stop puts it back on its queue.
  if (taskqueue_ != nullptr) {
    const std::stop_token stop = taskqueue_->ServingStopToken();
    utils::Backoff backoff(kReadAgainFirst, kReadAgainCap);
    while (!made.ok() && ReadMayPass(made.status())) {
      if (stop.stop_requested()) return;
      const TaskDbNotificationBase& db = task.db_notification();
      const std::chrono::milliseconds wait = backoff.Next();
      const std::string table = utils::LogSafe(NotificationTable(db.pb_name(), db.pb_runtime_name()));
      if (StoreAway(made.status())) {
        LOG(WARNING) << absl::StrFormat(kNotificationReadAgain, table, utils::LogSafe(db.uuid()), wait.count());
      } else {
        LOG(WARNING) << absl::StrFormat(kNotificationReadFailed, table, utils::LogSafe(db.uuid()),
                                        utils::LogSafe(std::string(made.status().message())), wait.count());
      }
      utils::SleepFor(wait, stop);
      if (stop.stop_requested()) return;
      made = MakeNotification(task);
    }
  }
  if (!made.ok()) {
    if (absl::IsAlreadyExists(made.status())) {
      LOG(INFO) << made.status().message();
    } else {
      LOG(ERROR) << made.status().message();
    }
    done();
    return;
  }
  NotificationHandler handler;
  {
    std::lock_guard lock(handler_mu_);
    handler = handler_;
  }
  if (!handler) {
    LOG(ERROR) << "no notification handler for queue " << utils::LogSafe(queue);
    done();
    return;
  }
  handler(std::move(*made), std::move(done));
}

absl::StatusOr<Notification> NotificationInfra::MakeNotification(const TaskBase& task) {
  std::lock_guard lock(versions_mu_);
  AnnouncedNotification announced = AnnouncedBy(task.db_notification());
  Notification& n = announced.notification;
  const std::string key = absl::StrCat(n.table, "-", n.uuid);

  if (n.type == kNotifyDelete) {
    versions_.erase(key);
    if (!read_deletes_ || !read_deletes_(n.table)) return std::move(n);
    return ReadDeleted(task, std::move(n), versions_[key]);
  }

  const std::string queue = QueueOf(n.table);
  if (queue.empty()) {
    absl::Status st = absl::NotFoundError(absl::StrCat(kBadTable, utils::LogSafe(n.table)));
    LOG(ERROR) << st.message();
    return st;
  }
  datastore_->ClearNotifyPending(n.table, n.uuid, queue).IgnoreError();  // logged by the datastore

  // Only the halves the task names are read; each is handed over when the
  // datastore holds a version of the object newer than that half's last
  // hand-over. The read asks for what is newer than the older of the two.
  const TaskDbNotificationBase& db = task.db_notification();
  const bool wants_config = !db.pb_name().empty();
  const bool wants_runtime = !db.pb_runtime_name().empty();
  Handed& handed = versions_[key];
  int64_t handled = 0;
  if (wants_config && wants_runtime) {
    handled = std::min(handed.config, handed.runtime);
  } else if (wants_config) {
    handled = handed.config;
  } else if (wants_runtime) {
    handled = handed.runtime;
  }
  auto read = datastore_->GetCheckVerDeprecated(n.table, n.uuid, announced.config_type, announced.runtime_type,
                                                handled);
  if (!read.ok()) {
    if (handed.config == 0 && handed.runtime == 0) versions_.erase(key);
    return read.status();  // logged by the datastore
  }

  // A half already handed over at this version is not handed again.
  const bool came_back = read->config != nullptr || read->runtime != nullptr;
  if (read->config != nullptr && handed.config >= read->version) read->config.reset();
  if (read->runtime != nullptr && handed.runtime >= read->version) read->runtime.reset();
  if (read->config != nullptr || read->runtime != nullptr) {
    HandOver(*read, n, handed);
    return std::move(n);
  }
  const bool nothing_handed = handed.config == 0 && handed.runtime == 0;
  if (nothing_handed) versions_.erase(key);
  if (read->version > handled && !came_back) {
    LOG(ERROR) << kBothPbNilError;
    return absl::NotFoundError(kPbAndRuntimeNil);
  }
  LOG(INFO) << absl::StrFormat(kIgnoringNotification, utils::LogSafe(n.table), utils::LogSafe(n.uuid), read->version,
                               handled);
  // A version already handed over: coalesced announcements of one change,
  // an ordinary event.
  return absl::AlreadyExistsError(kPbAndRuntimeNil);
}

void NotificationInfra::ReadObjectsOfDeletes(std::function<bool(const std::string& table)> of_table) {
  std::lock_guard lock(versions_mu_);
  read_deletes_ = std::move(of_table);
}

absl::StatusOr<Notification> NotificationInfra::ReadDeleted(const TaskBase& task, Notification n, Handed& handed) {
  const std::string key = absl::StrCat(n.table, "-", n.uuid);
  // The parts the delete names, read as a create naming them reads them.
  const auto [config_type, runtime_type] = PartTypes(n.table, task.db_notification());
  auto read = datastore_->GetTyped(n.table, n.uuid, config_type, runtime_type);
  if (!read.ok()) {
    versions_.erase(key);
    // Gone: the delete is handed over. Any other failure is the caller's
    // to judge (logged by the datastore): a read that may pass is made
    // again, the delete neither handed over nor dropped meanwhile.
    if (absl::IsNotFound(read.status())) return n;
    return read.status();
  }
  if (read->config == nullptr && read->runtime == nullptr) {
    versions_.erase(key);
    return absl::AlreadyExistsError(
        absl::StrFormat(kDeleteOfStoredObject, utils::LogSafe(n.table), utils::LogSafe(n.uuid), read->version));
  }
  LOG(INFO) << absl::StrFormat(kDeleteHandedAsStored, utils::LogSafe(n.table), utils::LogSafe(n.uuid), read->version);
  n.type = kNotifyCreate;
  HandOver(*read, n, handed);
  return n;
}

void NotificationInfra::HandOver(Datastore::ObjectRead& read, Notification& n, Handed& handed) {
  if (read.config == nullptr) n.is_runtime = true;
  if (read.config != nullptr) handed.config = read.version;
  if (read.runtime != nullptr) handed.runtime = read.version;
  n.config = std::move(read.config);
  n.runtime = std::move(read.runtime);
  n.version = read.version;
}

NotificationInfra& InitNotification(Taskqueue& taskqueue, Datastore& datastore) {
  static NotificationInfra* infra = new NotificationInfra(&taskqueue, &datastore);
  return *infra;
}

}  // namespace kuv::infra
