#include "controller/cloudconnector/task_runner.h"

#include <glog/logging.h>

#include <map>
#include <mutex>
#include <set>

#include "absl/strings/str_format.h"
#include "controller/cloudconnector/loop_step.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "controller/cloudconnector/texts.h"
#include "utils/log_safe.h"

namespace kuv::controller::cloudconnector {

namespace {

// How long a dispatch waits for a worker before it looks at its queues.
constexpr std::chrono::milliseconds kDispatchWait{10};

constexpr char kLoopName[] = "task runner";
constexpr char kWorkerName[] = "task runner worker";

struct RunnerSlot {
  std::mutex mu;
  std::shared_ptr<TaskRunner> runner;
};

RunnerSlot& Slot() {
  static auto* s = new RunnerSlot;
  return *s;
}

}  // namespace

TaskRunner::TaskRunner() {
  workers_.reserve(kRunnerWorkers);
  for (int i = 0; i < kRunnerWorkers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

TaskRunner::~TaskRunner() { Stop(); }

void TaskRunner::Stop() {
  stopped_.store(true);
  loop_.request_stop();
  for (std::jthread& w : workers_) w.request_stop();
  if (loop_.joinable()) loop_.join();
  for (std::jthread& w : workers_) {
    if (w.joinable()) w.join();
  }
}

bool TaskRunner::QueueTasks(const TaskList& tasks) {
  for (int i = 0; i < kPutAttempts; ++i) {
    if (inbox_.TryPutFirst(tasks, kPutWait)) return true;
  }
  return false;
}

bool TaskRunner::NotifyTaskDone(const TaskList& tasks) {
  for (int i = 0; i < kPutAttempts; ++i) {
    if (inbox_.TryPutSecond(tasks, kPutWait)) return true;
  }
  return false;
}

void TaskRunner::StateInfo() {
  dump_requested_.store(true);
  inbox_.Poke();
}

void TaskRunner::Work(std::stop_token stop) {
  for (;;) {
    std::optional<TaskPtr> task = work_.Pop(stop);
    if (!task.has_value()) return;
    const TaskPtr& t = *task;
    // A task whose code threw ends failed, so that its dependents and its
    // object id are not held by a task that never finishes.
    if (!LoopStep(kWorkerName, [&] {
          t->Execute();
          t->Wait();
          t->Notify();
        })) {
      LoopStep(kWorkerName, [&] { t->Fail(kTaskThrew); });
    }
    // A completion is never dropped while the runner runs: its dependents
    // and its object id wait for it.
    const TaskList done{t};
    while (!inbox_.TryPutSecond(done, kPutWait) && !stop.stop_requested()) {
    }
  }
}

void TaskRunner::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (dump_requested_.exchange(false)) DumpState();
    if (!backlog_.empty()) {
      Item item = std::move(backlog_.front());
      backlog_.pop_front();
      LoopStep(kLoopName, [&] { Handle(std::move(item), stop); });
      continue;
    }
    std::optional<Item> item = inbox_.Take(kIdleWait);
    if (item.has_value()) LoopStep(kLoopName, [&] { Handle(std::move(*item), stop); });
  }
}

void TaskRunner::Handle(Item item, std::stop_token stop) {
  if (item.index() == 0) {
    TaskList& batch = std::get<0>(item);
    for (const TaskPtr& t : batch) LOG(INFO) << absl::StrFormat(kReceivedTask, t->String());
    pending_.insert(pending_.end(), batch.begin(), batch.end());
    ProcessPendingTasks(stop);
    return;
  }
  const TaskList& done = std::get<1>(item);
  ProcessTaskDone(done, stop);
  for (const TaskPtr& t : done) {
    LOG(INFO) << absl::StrFormat(kRunnerTaskDone, t->GetTaskID(), utils::LogSafe(t->GetObjectID()),
                                 utils::LogSafe(t->GetRequestObjectID()), static_cast<int64_t>(t->GetStatus()),
                                 static_cast<int64_t>(t->GetType()));
  }
}

void TaskRunner::ProcessPendingTasks(std::stop_token stop) {
  TaskList ready;
  TaskList failed;
  std::set<std::string> leaving;
  for (const TaskPtr& t : pending_) {
    if (TaskReady(*t)) {
      ready.push_back(t);
      leaving.insert(t->GetTaskID());
      continue;
    }
    DependencyFailure f = TaskDependencyFailure(*t);
    if (f.failed) {
      t->SetErrorCode(f.code);
      t->Fail(f.text);
      failed.push_back(t);
      leaving.insert(t->GetTaskID());
    }
  }
  if (!leaving.empty()) {
    TaskList rest;
    for (const TaskPtr& t : pending_) {
      if (leaving.count(t->GetTaskID()) == 0) rest.push_back(t);
    }
    pending_ = std::move(rest);
  }
  if (!failed.empty()) {
    std::map<std::string, TaskList> by_cloud;
    for (const TaskPtr& t : failed) by_cloud[t->GetCloudID()].push_back(t);
    for (const auto& [cloud, group] : by_cloud) {
      TaskSchedulerPtr scheduler = GetTaskSchedulerInstance(cloud);
      if (scheduler == nullptr) {
        LOG(WARNING) << absl::StrFormat(kSchedulerNotFoundFailed, utils::LogSafe(cloud));
      } else if (!scheduler->HandBackTaskDone(group)) {
        LOG(ERROR) << absl::StrFormat(kFailedNotifyTasksDone, TasksString(group));
      }
    }
  }
  for (TaskPtr& t : ready) Dispatch(std::move(t), stop);
}

void TaskRunner::Dispatch(TaskPtr task, std::stop_token stop) {
  // Waits while every worker is busy and the work queue is full; what
  // arrives meanwhile is kept for the loop, so that workers handing back
  // their tasks never wait for this one. A stop leaves the task unrun.
  while (!stop.stop_requested()) {
    const auto status = work_.PushUntil(task, utils::Channel<TaskPtr>::Clock::now() + kDispatchWait);
    if (status != utils::ChannelStatus::kTimedOut) return;
    if (std::optional<Item> item = inbox_.Take(std::chrono::milliseconds(0)); item.has_value()) {
      backlog_.push_back(std::move(*item));
    }
  }
}

void TaskRunner::ProcessTaskDone(const TaskList& tasks, std::stop_token stop) {
  if (!tasks.empty()) {
    const std::string cloud = tasks.front()->GetCloudID();
    TaskSchedulerPtr scheduler = GetTaskSchedulerInstance(cloud);
    if (scheduler == nullptr) {
      LOG(WARNING) << absl::StrFormat(kSchedulerNotFound, utils::LogSafe(cloud));
    } else if (!scheduler->HandBackTaskDone(tasks)) {
      for (const TaskPtr& t : tasks) LOG(ERROR) << absl::StrFormat(kTaskNotifySchedulerFailed, t->String());
    }
  }
  ProcessPendingTasks(stop);
}

void TaskRunner::DumpState() {
  LOG(INFO) << kRunnerStateStart;
  for (const TaskPtr& t : pending_) LOG(INFO) << absl::StrFormat(kRunnerTask, t->String());
  LOG(INFO) << absl::StrFormat(kRunnerState, stopped_.load() ? "true" : "false");
  LOG(INFO) << kRunnerStateEnd;
}

std::shared_ptr<TaskRunner> GetTaskRunner() {
  RunnerSlot& s = Slot();
  std::lock_guard lock(s.mu);
  if (s.runner == nullptr) s.runner = std::make_shared<TaskRunner>();
  return s.runner;
}

void StopTaskRunner() {
  std::shared_ptr<TaskRunner> runner;
  {
    RunnerSlot& s = Slot();
    std::lock_guard lock(s.mu);
    runner = std::move(s.runner);
  }
  // Joined here, outside the slot's lock, so that the last reference never
  // goes on one of the runner's own threads.
  if (runner != nullptr) runner->Stop();
}

}  // namespace kuv::controller::cloudconnector
