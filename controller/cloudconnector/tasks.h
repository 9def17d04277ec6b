// Cloud tasks: one unit of work against a cloud made for queued requests by
// the cloud's task generator, tracked by its scheduler and run by the shared
// runner once the tasks it depends on are done. TaskBase holds what every
// task shares; VipNotifyTask reports the outcome of attach and detach work
// to the SE resource manager and as events.
//
// Thread-safe as used: a task runs on one worker of the runner (Execute,
// Wait, Notify) while the runner's loop reads its status and error; the
// status is atomic and the error is written before the status turns
// failed, so a reader that sees "failed" finds the text. Dependencies are
// set by the generator before the task is handed over and only read after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/cloudconnector/agent_log.h"
#include "controller/cloudconnector/requests.h"
#include "syserr.pb.h"

namespace kuv::controller::cloudconnector {

class CCRpcCaller;

enum TaskStatus : int64_t {
  kTaskPending = 0,
  kTaskRunning = 1,
  kTaskFailed = 2,
  kTaskDone = 3,
};

enum TaskType : int64_t {
  kAssignIpTask = 0,
  kSgTask = 1,
  kReleaseFipTask = 2,
  kAllocateVipFipTask = 3,
  kVipNotifyTask = 4,
};

class Task;
using TaskPtr = std::shared_ptr<Task>;
using TaskList = std::vector<TaskPtr>;
using NotifyTasksFunc = std::function<bool(const TaskList&)>;

class Task {
 public:
  virtual ~Task() = default;
  virtual void AddDependency(TaskPtr task) = 0;
  virtual bool Execute() = 0;
  virtual bool Fail(const std::string& text) = 0;
  virtual std::string GetCloudID() const = 0;
  virtual const TaskList& GetDependencies() const = 0;
  virtual std::string GetError() const = 0;
  // The reply code a failure is reported with (SYSERR_FAILURE unless the
  // task set another, such as the access error of a refused interface).
  virtual ::Syserr GetErrorCode() const = 0;
  virtual NotifyTasksFunc GetNotifyTasksfunc() const = 0;
  virtual std::string GetObjectID() const = 0;
  virtual std::string GetRequestObjectID() const = 0;
  virtual TaskStatus GetStatus() const = 0;
  virtual std::string GetTaskID() const = 0;
  virtual TaskType GetType() const = 0;
  virtual bool NeedsRetry() const = 0;
  virtual bool Notify() = 0;
  virtual void SetCloudID(std::string id) = 0;
  virtual void SetDependencies(TaskList deps) = 0;
  virtual void SetError(std::string text) = 0;
  virtual void SetErrorCode(::Syserr code) = 0;
  virtual void SetNotifyTasksfunc(NotifyTasksFunc fn) = 0;
  virtual void SetObjectID(std::string id) = 0;
  virtual void SetRequestObjectID(std::string id) = 0;
  virtual void SetStatus(TaskStatus status) = 0;
  virtual void SetTaskID(std::string id) = 0;
  virtual bool Wait() = 0;
  // One look of the task's wait for its effect, for a runner that holds no
  // worker between two looks: the pause before the next look, or none once
  // the wait is over (its outcome is the status). By default the whole
  // Wait at once.
  virtual std::optional<std::chrono::milliseconds> WaitStep() {
    Wait();
    return std::nullopt;
  }
  // The task with its field names, for the log.
  virtual std::string String() const = 0;
};

class TaskBase : public Task {
 public:
  // Sets the fields in argument order, status pending, a retry budget of 3
  // and a fresh random task id.
  void Init(std::string cloud_uuid, std::string request_object_id, std::string object_id, TaskType type,
            std::shared_ptr<AgentLog> log);

  void AddDependency(TaskPtr task) override { dependencies_.push_back(std::move(task)); }
  bool Execute() override { return true; }
  bool Fail(const std::string& text) override;
  std::string GetCloudID() const override;
  const TaskList& GetDependencies() const override { return dependencies_; }
  std::string GetError() const override;
  ::Syserr GetErrorCode() const override { return error_code_.load(std::memory_order_acquire); }
  NotifyTasksFunc GetNotifyTasksfunc() const override;
  std::string GetObjectID() const override;
  std::string GetRequestObjectID() const override;
  TaskStatus GetStatus() const override { return status_.load(std::memory_order_acquire); }
  std::string GetTaskID() const override;
  TaskType GetType() const override { return type_; }
  bool NeedsRetry() const override { return false; }
  bool Notify() override { return true; }
  void SetCloudID(std::string id) override;
  void SetDependencies(TaskList deps) override { dependencies_ = std::move(deps); }
  void SetError(std::string text) override;
  void SetErrorCode(::Syserr code) override { error_code_.store(code, std::memory_order_release); }
  void SetNotifyTasksfunc(NotifyTasksFunc fn) override;
  void SetObjectID(std::string id) override;
  void SetRequestObjectID(std::string id) override;
  void SetStatus(TaskStatus status) override { status_.store(status, std::memory_order_release); }
  void SetTaskID(std::string id) override;
  bool Wait() override { return true; }
  std::string String() const override;

  const std::shared_ptr<AgentLog>& GetLogger() const { return log_; }
  int64_t RetryCount() const { return retry_count_; }

 private:
  mutable std::mutex mu_;  // the text fields, which tasks may set while others read them
  std::string cloud_uuid_;
  std::string object_id_;
  std::string task_id_;
  TaskType type_ = kAssignIpTask;
  std::atomic<TaskStatus> status_{kTaskPending};
  std::atomic<::Syserr> error_code_{::SYSERR_FAILURE};
  TaskList dependencies_;
  int64_t retry_count_ = 0;
  std::string request_obj_id_;
  std::string err_;
  NotifyTasksFunc notify_tasks_;
  std::shared_ptr<AgentLog> log_;
};

// Whether every dependency is done (none: ready at once).
bool TaskReady(const Task& task);

struct DependencyFailure {
  bool failed = false;
  std::string text;
  ::Syserr code = ::SYSERR_FAILURE;
};
// The first failed dependency, looking through pending dependencies to
// theirs; running and done ones are passed over. Graphs are acyclic.
DependencyFailure TaskDependencyFailure(const Task& task);

// Reports the outcome of VIP requests: an event per request and, for
// attaches and detaches with a cookie, a status message to the SE resource
// manager.
class VipNotifyTask : public TaskBase {
 public:
  void InitNotify(std::vector<std::shared_ptr<const VipFipRequest>> requests, std::string cloud_uuid,
                  std::string request_object_id, std::shared_ptr<CCRpcCaller> rpc, std::shared_ptr<AgentLog> log);

  bool Execute() override;
  bool Fail(const std::string& text) override;

  const std::vector<std::shared_ptr<const VipFipRequest>>& requests() const { return requests_; }

 private:
  void NotifyAll();

  std::vector<std::shared_ptr<const VipFipRequest>> requests_;
  std::string errmsg_;
  std::shared_ptr<CCRpcCaller> rpc_;
};

// The attaches and detaches with a cookie that the service accepted and
// whose status has not been sent yet, so that a stop that cuts their work
// short still tells each caller what was done. A request is owed from
// before it is queued until a notification sends its status (or the stop's
// report does: whichever comes first sends it, the other nothing).
class OwedStatuses {
 public:
  // The request is accepted (before it is queued); Forget when it was not.
  void Accepted(const std::shared_ptr<const VipFipRequest>& request);
  void Forget(const VipFipRequest* request);
  // The notification that reports the owed requests among `task`'s.
  void Covers(const std::shared_ptr<VipNotifyTask>& task);
  // The batch's tasks are made: its requests that no notification covers
  // are owed no more.
  void Generated(const std::vector<RequestPtr>& batch);
  // The status of the request may be sent now: false when the stop's
  // report sent it already. It is owed no more.
  bool Claim(const VipFipRequest* request);
  // Sends the status of every request still owed (the stop cut their work
  // short): success when its address moves are done (every task its
  // notification waits for, when it waits for no move), else a failure
  // that says whether its work had begun. How many.
  int ReportCutShort(CCRpcCaller* rpc);
  size_t OwedForTest();

 private:
  struct Entry {
    std::shared_ptr<const VipFipRequest> request;
    std::shared_ptr<VipNotifyTask> notify;
  };
  std::mutex mu_;
  std::map<const VipFipRequest*, Entry> owed_;
  // Reported by the stop: kept, so that no other request takes their place.
  std::map<const VipFipRequest*, std::shared_ptr<const VipFipRequest>> reported_;
};
OwedStatuses& GetOwedStatuses();

// What makes a cloud's tasks from a batch of its requests. Every dependency
// of a returned task is in the same list.
class TaskGenerator {
 public:
  virtual ~TaskGenerator() = default;
  virtual TaskList GenerateTasks(const std::vector<RequestPtr>& requests) = 0;
  // Tasks of the batch that may run before the rest of it is made.
  using StartEarly = std::function<void(const TaskList&)>;
  // As GenerateTasks; tasks that need nothing made later may be handed to
  // `start` while the generation goes on (they are in the list returned
  // too, which is in the same order as GenerateTasks').
  virtual TaskList GenerateTasks(const std::vector<RequestPtr>& requests, const StartEarly& start) {
    (void)start;
    return GenerateTasks(requests);
  }
};

// "{a b c}" of the tasks' String(), for the log.
std::string TasksString(const TaskList& tasks);

}  // namespace kuv::controller::cloudconnector
