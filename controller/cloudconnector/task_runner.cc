#include "controller/cloudconnector/task_runner.h"

#include <glog/logging.h>
#include <pthread.h>

#include <mutex>
#include <set>

#include "absl/strings/str_format.h"
#include "controller/cloudconnector/loop_step.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "controller/cloudconnector/texts.h"
#include "utils/log_safe.h"
#include "utils/start_thread.h"

namespace kuv::controller::cloudconnector {

namespace {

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

TaskRunner::TaskRunner() = default;

TaskRunner::~TaskRunner() { Stop(); }

void TaskRunner::Stop() {
  stopped_.store(true);
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers = std::move(workers_);
    workers_.clear();
  }
  for (std::jthread& w : workers) w.request_stop();
  for (std::jthread& w : workers) {
    if (w.joinable()) w.join();
  }
}

size_t TaskRunner::WorkersForTest() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

bool TaskRunner::QueueTasks(const TaskList& tasks) {
  // Written by the caller (the cloud's scheduler), outside the lock that
  // every cloud shares.
  for (const TaskPtr& t : tasks) LOG(INFO) << absl::StrFormat(kReceivedTask, t->String());
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  std::set<std::string> clouds;
  for (const TaskPtr& t : tasks) {
    std::string cloud = t->GetCloudID();
    pending_[cloud].push_back(t);
    clouds.insert(std::move(cloud));
  }
  for (const std::string& cloud : clouds) ProcessPendingLocked(cloud);
  StartFirstWorkerLocked();
  return true;
}

void TaskRunner::EnsureWorker() {
  // Workers last until the runner stops: once one started, this costs the
  // schedulers' turns no look under the lock that every cloud shares.
  if (worker_started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  StartFirstWorkerLocked();
}

void TaskRunner::StartFirstWorkerLocked() {
  // Lanes left in turn when no worker could be started get one now. Once
  // one runs, it takes every lane in turn and starts more as they wait.
  if (stopping_ || !workers_.empty() || turn_.empty()) return;
  absl::StatusOr<std::jthread> worker = utils::StartThread([this](std::stop_token stop) { Work(stop); });
  if (worker.ok()) {
    workers_.push_back(*std::move(worker));
    worker_started_.store(true, std::memory_order_release);
  } else {
    LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kRunnerWorkerNotStarted, 0, worker.status().message());
  }
}

bool TaskRunner::NotifyTaskDone(const TaskList& tasks) {
  HandBack(tasks);
  std::set<std::string> clouds;
  for (const TaskPtr& t : tasks) clouds.insert(t->GetCloudID());
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  for (const std::string& cloud : clouds) ProcessPendingLocked(cloud);
  return true;
}

void TaskRunner::StateInfo() {
  std::lock_guard lock(mu_);
  DumpStateLocked();
}

// ---- per-cloud dependency passes ----

void TaskRunner::ProcessPendingLocked(const std::string& cloud) {
  auto it = pending_.find(cloud);
  if (it == pending_.end()) return;
  TaskList rest;
  std::vector<Job> jobs;
  for (const TaskPtr& t : it->second) {
    if (TaskReady(*t)) {
      jobs.push_back(Job{t, false, std::nullopt});
      continue;
    }
    // A failure spreads along a whole chain of dependents in one pass,
    // whatever their order: the look goes through pending dependencies.
    DependencyFailure f = TaskDependencyFailure(*t);
    if (f.failed) {
      t->SetErrorCode(f.code);
      jobs.push_back(Job{t, false, std::move(f.text)});
      continue;
    }
    rest.push_back(t);
  }
  if (rest.empty()) {
    pending_.erase(it);
  } else {
    it->second = std::move(rest);
  }
  if (stopping_) return;
  for (Job& job : jobs) MakeReady(std::move(job), /*first=*/false);
}

void TaskRunner::HandBack(const TaskList& tasks) {
  if (tasks.empty()) return;
  const std::string cloud = tasks.front()->GetCloudID();
  TaskSchedulerPtr scheduler = GetTaskSchedulerInstance(cloud);
  if (scheduler == nullptr) {
    LOG(WARNING) << absl::StrFormat(kSchedulerNotFound, utils::LogSafe(cloud));
  } else if (!scheduler->HandBackTaskDone(tasks)) {
    for (const TaskPtr& t : tasks) LOG(ERROR) << absl::StrFormat(kTaskNotifySchedulerFailed, t->String());
  }
}

void TaskRunner::DumpStateLocked() {
  LOG(INFO) << kRunnerStateStart;
  for (const auto& [cloud, list] : pending_) {
    for (const TaskPtr& t : list) LOG(INFO) << absl::StrFormat(kRunnerTask, t->String());
  }
  LOG(INFO) << absl::StrFormat(kRunnerState, stopped_.load() ? "true" : "false");
  LOG(INFO) << kRunnerStateEnd;
}

// ---- the workers: lanes taken in turn ----

void TaskRunner::MakeReady(Job job, bool first) {
  const std::string cloud = job.task->GetCloudID();
  Lane& lane = lanes_[cloud];
  if (first) {
    lane.ready.push_front(std::move(job));
  } else {
    lane.ready.push_back(std::move(job));
  }
  Requeue(cloud, lane);
}

void TaskRunner::Requeue(const std::string& cloud, Lane& lane) {
  if (lane.in_turn || lane.ready.empty() || lane.running >= kLaneWorkers) return;
  lane.in_turn = true;
  turn_.push_back(cloud);
  // The worker that made it ready takes it itself.
  if (keep_for_caller_ > 0) {
    --keep_for_caller_;
    return;
  }
  // A worker more while more lanes wait than workers are idle, up to the
  // bound; the new worker takes its first task from the turn.
  if (static_cast<int>(turn_.size()) > idle_ && static_cast<int>(workers_.size()) < kRunnerMaxWorkers &&
      !stopping_) {
    absl::StatusOr<std::jthread> worker = utils::StartThread([this](std::stop_token stop) { Work(stop); });
    if (worker.ok()) {
      workers_.push_back(*std::move(worker));
      worker_started_.store(true, std::memory_order_release);
      return;
    }
    // The lane stays in turn for the workers there are; without any, the
    // next task queued, or the next turn of a scheduler with tasks here,
    // tries again (EnsureWorker).
    LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kRunnerWorkerNotStarted, workers_.size(), worker.status().message());
  }
  WakeOne();
}

void TaskRunner::WakeOne() {
  if (idlers_.empty()) return;
  Idler* w = idlers_.back();
  idlers_.pop_back();
  w->woken = true;
  w->cv.notify_one();
}

std::optional<std::chrono::milliseconds> TaskRunner::RunJob(Job& job) {
  const TaskPtr& t = job.task;
  std::optional<std::chrono::milliseconds> again;
  // A task whose code threw ends failed, so that its dependents and its
  // object id are not held by a task that never finishes.
  if (job.failure.has_value()) {
    // Failed tasks never run.
    LoopStep(kWorkerName, [&] { t->Fail(*job.failure); });
    return std::nullopt;
  }
  if (!LoopStep(kWorkerName, [&] {
        if (!job.executed) {
          job.executed = true;
          t->Execute();
        }
        again = t->WaitStep();
        if (!again.has_value()) t->Notify();
      })) {
    again.reset();
    LoopStep(kWorkerName, [&] { t->Fail(kTaskThrew); });
  }
  return again;
}

void TaskRunner::Work(std::stop_token stop) {
  pthread_setname_np(pthread_self(), kRunnerThread);
  std::unique_lock lock(mu_);
  uint64_t seen_waits = 0;
  while (!stop.stop_requested()) {
    // Waits that are due go back to their lanes, ahead of what is there.
    const auto now = Clock::now();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      Job job = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      MakeReady(std::move(job), /*first=*/true);
    }
    if (turn_.empty()) {
      Idler me;
      idlers_.push_back(&me);
      ++idle_;
      seen_waits = waits_added_;
      const auto wake = [&] { return me.woken || waits_added_ != seen_waits; };
      if (waiting_.empty()) {
        me.cv.wait(lock, stop, wake);
      } else {
        me.cv.wait_until(lock, stop, waiting_.begin()->first, wake);
      }
      // Not woken by WakeOne (a wait came due, a stop): still listed.
      if (!me.woken) std::erase(idlers_, &me);
      --idle_;
      continue;
    }
    const std::string cloud = std::move(turn_.front());
    turn_.pop_front();
    Job job;
    {
      Lane& lane = lanes_[cloud];
      lane.in_turn = false;
      job = std::move(lane.ready.front());
      lane.ready.pop_front();
      ++lane.running;
      Requeue(cloud, lane);
    }
    lock.unlock();
    std::optional<std::chrono::milliseconds> again = RunJob(job);
    const TaskList done = again.has_value() ? TaskList{} : TaskList{job.task};
    lock.lock();
    Lane& lane = lanes_[cloud];
    --lane.running;
    if (again.has_value()) {
      waiting_.emplace(Clock::now() + *again, std::move(job));
      ++waits_added_;
      // An idle worker looks again at when it must wake.
      WakeOne();
    }
    Requeue(cloud, lane);
    if (lane.ready.empty() && lane.running == 0) lanes_.erase(cloud);
    if (done.empty()) continue;
    // Its dependents, looked at by this worker: the first that is ready now
    // is the next this worker takes, awake, without waking another for it;
    // others wake for the rest.
    keep_for_caller_ = 1;
    ProcessPendingLocked(cloud);
    keep_for_caller_ = 0;
    lock.unlock();
    HandBack(done);
    const TaskPtr& t = done.front();
    LOG(INFO) << absl::StrFormat(kRunnerTaskDone, t->GetTaskID(), utils::LogSafe(t->GetObjectID()),
                                 utils::LogSafe(t->GetRequestObjectID()), static_cast<int64_t>(t->GetStatus()),
                                 static_cast<int64_t>(t->GetType()));
    lock.lock();
  }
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
