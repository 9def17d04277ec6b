/*
 * Keeps the state of connector tasks, works out from a task's dependencies whether it can run or
 * is bound to fail, and reports how attaches and detaches of addresses ended. A notification task
 * takes one path whether executed or failed: it sets its status, then raises an event and sends a
 * status for its attaches and detaches. A process-wide register holds requests whose callers still
 * wait: Accepted adds them, Covers ties them to a task, Generated prunes them, and Claim or
 * ReportCutShort takes them out. It knows requests by address, so the same object must pass
 * through these steps.
 */
#include "controller/cloudconnector/tasks.h"

#include <glog/logging.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cloud_events.pb.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/events.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "controller/cloudconnector/texts.h"
#include "se_res_mgr_rpc.pb.h"
#include "utils/log_safe.h"
#include "utils/uuid.h"

namespace kuv::controller::cloudconnector {

// Only the text fields are written under mu_; the type, log and retry count are not, so Init has
// to finish before another thread sees the task.
void TaskBase::Init(std::string cloud_uuid, std::string request_object_id, std::string object_id, TaskType type,
                    std::shared_ptr<AgentLog> log) {
  {
    std::lock_guard lock(mu_);
    cloud_uuid_ = std::move(cloud_uuid);
    request_obj_id_ = std::move(request_object_id);
    object_id_ = std::move(object_id);
    task_id_ = utils::Uuid4();
  }
  type_ = type;
  log_ = std::move(log);
  retry_count_ = 3;
  SetStatus(kTaskPending);
}

bool TaskBase::Fail(const std::string& text) {
  SetError(text);  // before the status: a reader that sees "failed" finds the text
  SetStatus(kTaskFailed);
  return true;
}

// The getters return copies, not references: a reference would be read after the lock is released,
// while a setter may be replacing the string.
#define KUV_TASK_TEXT_FIELD(Get, Set, field)     \
  std::string TaskBase::Get() const {            \
    std::lock_guard lock(mu_);                   \
    return field;                                \
  }                                              \
  void TaskBase::Set(std::string v) {            \
    std::lock_guard lock(mu_);                   \
    field = std::move(v);                        \
  }
KUV_TASK_TEXT_FIELD(GetCloudID, SetCloudID, cloud_uuid_)
KUV_TASK_TEXT_FIELD(GetError, SetError, err_)
KUV_TASK_TEXT_FIELD(GetObjectID, SetObjectID, object_id_)
KUV_TASK_TEXT_FIELD(GetRequestObjectID, SetRequestObjectID, request_obj_id_)
KUV_TASK_TEXT_FIELD(GetTaskID, SetTaskID, task_id_)
#undef KUV_TASK_TEXT_FIELD

NotifyTasksFunc TaskBase::GetNotifyTasksfunc() const {
  std::lock_guard lock(mu_);
  return notify_tasks_;
}

void TaskBase::SetNotifyTasksfunc(NotifyTasksFunc fn) {
  std::lock_guard lock(mu_);
  notify_tasks_ = std::move(fn);
}

std::string TaskBase::String() const {
  std::string deps;
  // Collected before mu_ is taken, because GetTaskID locks the dependency's own mutex; this way
  // String holds one task's lock at a time.
  for (const TaskPtr& d : dependencies_) absl::StrAppend(&deps, deps.empty() ? "" : " ", d->GetTaskID());
  std::lock_guard lock(mu_);
  return absl::StrCat("{cloudUUID:", utils::LogSafe(cloud_uuid_), " objectID:", utils::LogSafe(object_id_),
                      " taskID:", task_id_, " taskType:", static_cast<int64_t>(type_),
                      " status:", static_cast<int64_t>(GetStatus()), " dependencies:[", deps,
                      "] retryCount:", retry_count_, " requestObjID:", utils::LogSafe(request_obj_id_),
                      " err:", utils::LogSafe(err_), "}");
}

// A task without dependencies is ready at once. A failed dependency keeps it unready just as a
// pending one does; TaskDependencyFailure tells the two apart.
bool TaskReady(const Task& task) {
  for (const TaskPtr& dep : task.GetDependencies()) {
    if (dep->GetStatus() != kTaskDone) return false;
  }
  return true;
}

// Returns the first failure found, in dependency order, looking through pending tasks to what they
// wait for. If C waits for pending B and B for failed A, C gets A's error and code before B itself
// has failed. The recursion ends only if the dependencies form no cycle.
DependencyFailure TaskDependencyFailure(const Task& task) {
  for (const TaskPtr& dep : task.GetDependencies()) {
    const TaskStatus s = dep->GetStatus();
    if (s == kTaskFailed) return {true, dep->GetError(), dep->GetErrorCode()};
    if (s == kTaskPending) {
      DependencyFailure inner = TaskDependencyFailure(*dep);
      if (inner.failed) return inner;
    }
  }
  return {};
}

std::string TasksString(const TaskList& tasks) {
  std::string out = "[";
  for (size_t i = 0; i < tasks.size(); ++i) absl::StrAppend(&out, i ? " " : "", tasks[i]->String());
  out.push_back(']');
  return out;
}

void VipNotifyTask::InitNotify(std::vector<std::shared_ptr<const VipFipRequest>> requests, std::string cloud_uuid,
                               std::string request_object_id, std::shared_ptr<CCRpcCaller> rpc,
                               std::shared_ptr<AgentLog> log) {
  Init(std::move(cloud_uuid), std::move(request_object_id), "", kVipNotifyTask, std::move(log));
  requests_ = std::move(requests);
  rpc_ = std::move(rpc);
}

bool VipNotifyTask::Execute() {
  // Set before NotifyAll, which reads the status to choose between success and failure; the other
  // way round, callers would be told of a failure.
  SetStatus(kTaskDone);
  LOG(INFO) << kNotifyTaskExecute;
  NotifyAll();
  return true;
}

bool VipNotifyTask::Fail(const std::string& text) {
  errmsg_ = text;
  SetError(text);
  SetStatus(kTaskFailed);
  NotifyAll();
  return true;
}

namespace {

template <class Status>
void SendStatus(CCRpcCaller* rpc, const VipFipRequest& r, bool ok, ::Syserr failure, const std::string& errmsg,
                const absl::FormatSpec<std::string>& line, absl::Status (CCRpcCaller::*send)(const Status&)) {
  // A request without a cookie gets no status message, though NotifyAll has already raised its
  // event.
  if (r.Cookie.empty()) return;
  LOG(INFO) << absl::StrFormat(line, utils::LogSafe(r.Cookie));
  Status status;
  status.set_se_uuid(r.SeID);
  status.set_vs_uuid(r.Vsuuid);
  status.set_cookie(r.Cookie);
  if (!errmsg.empty()) status.set_status_string(errmsg);
  // The failure code counts only when the outcome is not ok, so callers may pass it regardless.
  status.set_syserr(ok ? ::SYSERR_SUCCESS : failure);
  if (rpc == nullptr) return;
  const absl::Status sent = (rpc->*send)(status);
  if (!sent.ok()) {
    LOG(ERROR) << absl::StrFormat(kNotifyResMgrFailed, utils::LogSafe(r.Cookie), LogSafeError(sent));
  }
}

}  // namespace

void VipNotifyTask::NotifyAll() {
  const bool ok = GetStatus() == kTaskDone;
  const std::string cloud = GetCloudID();
  for (const auto& r : requests_) {
    // The stop's report told this caller already.
    if (!GetOwedStatuses().Claim(r.get())) continue;
    // Only attaches and detaches have events of their own; the outcome of
    // other requests in the list is reported by nothing here.
    ::EventId event;
    if (r->GetType() == kAttachIp) {
      event = ok ? ::CC_IP_ATTACHED : ::CC_IP_ATTACH_FAILURE;
    } else if (r->GetType() == kDetachIp) {
      event = ok ? ::CC_IP_DETACHED : ::CC_IP_DETACH_FAILURE;
    } else {
      continue;
    }
    ::CloudIpChange details;
    details.set_cc_id(cloud);
    if (!r->Vip.empty()) {
      details.mutable_ip()->set_addr(r->Vip);
      details.mutable_ip()->set_type(::V4);
    }
    if (!r->Mac.empty()) details.set_mac_addr(r->Mac);
    if (!r->SeID.empty()) details.set_se_vm_uuid(r->SeID);
    if (!errmsg_.empty()) details.set_error_string(errmsg_);
    std::string obj_uuid = ApiUuidToDsUuid(r->SeID);
    const std::string cluster = ClusterUuid();
    // A request whose SE id yields no uuid has its event filed under the cluster instead.
    if (obj_uuid.empty()) obj_uuid = cluster;
    EventGenerator(event, &details, cloud, obj_uuid, kAdminTenant, ::CLOUDCONNECTOR,
                   {cluster, cloud, obj_uuid, r->Vsuuid});

    if (r->GetType() == kAttachIp) {
      SendStatus<::SeVmAttachIpStatus>(rpc_.get(), *r, ok, GetErrorCode(), errmsg_, kNotifyAttach,
                                       &CCRpcCaller::NotifyAttachIpStatus);
    } else {
      SendStatus<::SeVmDetachIpStatus>(rpc_.get(), *r, ok, GetErrorCode(), errmsg_, kNotifyDetach,
                                       &CCRpcCaller::NotifyDetachIpStatus);
    }
  }
}

}  // namespace kuv::controller::cloudconnector

namespace kuv::controller::cloudconnector {

void OwedStatuses::Accepted(const std::shared_ptr<const VipFipRequest>& request) {
  // Only requests that NotifyAll would answer with a status are owed one: attaches and detaches
  // that carry a cookie.
  if (request == nullptr || request->Cookie.empty()) return;
  if (request->GetType() != kAttachIp && request->GetType() != kDetachIp) return;
  std::lock_guard lock(mu_);
  owed_[request.get()] = Entry{request, nullptr};
}

void OwedStatuses::Forget(const VipFipRequest* request) {
  std::lock_guard lock(mu_);
  owed_.erase(request);
}

void OwedStatuses::Covers(const std::shared_ptr<VipNotifyTask>& task) {
  std::lock_guard lock(mu_);
  if (owed_.empty()) return;
  for (const auto& r : task->requests()) {
    if (auto it = owed_.find(r.get()); it != owed_.end()) it->second.notify = task;
  }
}

// Has to run after Covers for the batch: an entry with no notification by now has no task that
// will report it, so it is dropped. Called earlier, it would drop entries still about to be
// covered.
void OwedStatuses::Generated(const std::vector<RequestPtr>& batch) {
  std::lock_guard lock(mu_);
  if (owed_.empty()) return;
  for (const RequestPtr& r : batch) {
    // For a request of another kind the cast gives null, which matches nothing, since Accepted
    // takes no null request.
    auto it = owed_.find(dynamic_cast<const VipFipRequest*>(r.get()));
    if (it != owed_.end() && it->second.notify == nullptr) owed_.erase(it);
  }
}

// True also for a request that was never owed, so its notification goes ahead. The check and the
// erase share one lock with ReportCutShort's swap, so a request is reported by one side or the
// other, not both.
bool OwedStatuses::Claim(const VipFipRequest* request) {
  std::lock_guard lock(mu_);
  if (reported_.count(request)) return false;
  owed_.erase(request);
  return true;
}

int OwedStatuses::ReportCutShort(CCRpcCaller* rpc) {
  std::map<const VipFipRequest*, Entry> owed;
  {
    std::lock_guard lock(mu_);
    // Entries are taken and marked as reported in one locked step, and the sending follows without
    // the lock, so slow calls do not hold up Claim or Accepted.
    owed.swap(owed_);
    for (const auto& [key, e] : owed) reported_.emplace(key, e.request);
  }
  for (const auto& [key, e] : owed) {
    const VipFipRequest& r = *e.request;
    // What the request's notification waits for: the address moves (when
    // it waits for any), which decide what the caller is told.
    TaskList deps;
    if (e.notify != nullptr) {
      for (const TaskPtr& dep : e.notify->GetDependencies()) {
        if (dep->GetType() == kAssignIpTask) deps.push_back(dep);
      }
      // With no address move among them, all the dependencies decide the outcome.
      if (deps.empty()) deps = e.notify->GetDependencies();
    }
    // With two moves, one done and one pending, done ends false and begun true, so the caller
    // hears kStopCutWork; with both pending it hears kStopBeforeWork. A request not yet tied to a
    // notification also gets kStopBeforeWork.
    bool done = e.notify != nullptr;
    bool begun = false;
    for (const TaskPtr& dep : deps) {
      const TaskStatus st = dep->GetStatus();
      done &= st == kTaskDone;
      begun |= st != kTaskPending;
    }
    const std::string text = done ? "" : begun ? kStopCutWork : kStopBeforeWork;
    if (r.GetType() == kAttachIp) {
      SendStatus<::SeVmAttachIpStatus>(rpc, r, done, ::SYSERR_FAILURE, text, kNotifyAttach,
                                       &CCRpcCaller::NotifyAttachIpStatus);
    } else {
      SendStatus<::SeVmDetachIpStatus>(rpc, r, done, ::SYSERR_FAILURE, text, kNotifyDetach,
                                       &CCRpcCaller::NotifyDetachIpStatus);
    }
  }
  // Counts the requests taken from the register, including those whose send failed.
  return static_cast<int>(owed.size());
}

size_t OwedStatuses::OwedForTest() {
  std::lock_guard lock(mu_);
  return owed_.size();
}

OwedStatuses& GetOwedStatuses() {
  // Created once on first use and not destroyed, so threads still running at process exit can go
  // on using it.
  static auto* owed = new OwedStatuses;
  return *owed;
}

}  // namespace kuv::controller::cloudconnector
