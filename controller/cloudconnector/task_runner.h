// TaskRunner: the one place where cloud tasks run. Schedulers hand it their
// batches; it keeps each task until the tasks it depends on are done, runs
// it on a worker, fails it without running when a dependency failed, and
// hands every finished task back to the scheduler of its cloud. One per
// process, made on first use and stopped by the service's owner
// (StopTaskRunner).
//
// Clouds do not wait on each other. Each cloud has a lane of its own: its
// pending tasks, looked at only when a batch or a completion of that cloud
// arrives, and its runnable tasks, of which at most kLaneWorkers run at
// once, in the order they became runnable. Workers take the lanes in turn,
// one task at a time, so a cloud with much work (or slow EC2) takes no more
// than its share while others have work. The workers are shared by all
// clouds: made as work needs them, at most kRunnerMaxWorkers in all,
// however many clouds there are. A task that waits for EC2 to show its
// effect holds no worker between its looks (Task::WaitStep), and a task
// failed for its dependency is failed on its cloud's lane.
//
// There is no loop between the schedulers and the workers: a batch's ready
// tasks are put on their lane by the scheduler that hands it, and the
// worker that finishes a task looks at its dependents itself and, being
// awake, runs the first that became ready, so a task's dependent starts
// without a hand-off between threads.
//
// Thread-safe: QueueTasks, NotifyTaskDone, EnsureWorker, StateInfo and Stop
// may be called from any thread but the runner's workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "controller/cloudconnector/tasks.h"

namespace kuv::controller::cloudconnector {

// At most this many tasks of one cloud run at once.
inline constexpr int kLaneWorkers = 16;
// The runner's workers in all, whatever the number of clouds. A worker
// waits on EC2 for most of a task, so when many clouds have work at once
// (every cloud's VIPs placed again) the workers, not EC2, set the pace:
// eight clouds' lanes can run full at once.
inline constexpr int kRunnerMaxWorkers = 128;

class TaskRunner {
 public:
  TaskRunner();
  // Stop.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Takes a batch: its ready tasks go on their lane at once. False once
  // the runner stops.
  bool QueueTasks(const TaskList& tasks);
  // Finished tasks (run elsewhere): back to their scheduler, and their
  // dependents looked at.
  bool NotifyTaskDone(const TaskList& tasks);
  // Starts a worker when tasks wait in turn and none could be started for
  // them. Called by each turn of a scheduler that has tasks out here: the
  // next batch, which would try again, may be held back behind the very
  // tasks that wait (one batch per object id at a time).
  void EnsureWorker();
  // Writes the runner's state to the main log.
  void StateInfo();
  // Ends the workers and joins them: a task being run ends first; tasks not
  // yet run (or between two looks of their wait) stay so. Idempotent.
  void Stop();

  // The workers made so far.
  size_t WorkersForTest();

 private:
  using Clock = std::chrono::steady_clock;

  // A task handed to the workers; `executed` once its Execute ran and it
  // waits for the next look of its wait. A task that a failed dependency
  // fails is failed by a worker of its lane (a notification task sends its
  // statuses then), with `failure` set.
  struct Job {
    TaskPtr task;
    bool executed = false;
    std::optional<std::string> failure;
  };
  // The runnable tasks of one cloud.
  struct Lane {
    std::deque<Job> ready;
    int running = 0;
    bool in_turn = false;
  };

  // The dependency pass of a cloud's pending tasks: the ready ones, and
  // those a failed dependency fails, go on its lane.
  void ProcessPendingLocked(const std::string& cloud) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Finished tasks back to their cloud's scheduler.
  void HandBack(const TaskList& tasks);
  void DumpStateLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void Work(std::stop_token stop);
  // Execute (once) and a look of the wait; the pause before the next look,
  // or none once the task is finished (Notify ran).
  std::optional<std::chrono::milliseconds> RunJob(Job& job);
  // Puts the lane in the turn when it may start a task.
  void Requeue(const std::string& cloud, Lane& lane) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void MakeReady(Job job, bool first) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // An idle worker waiting for work, woken by WakeOne alone.
  struct Idler {
    std::condition_variable_any cv;
    bool woken = false;
  };
  // Wakes the idle worker that went idle last, if any.
  void WakeOne() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts the first worker when lanes are in turn and none runs.
  void StartFirstWorkerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::atomic<bool> stopped_{false};  // shown by the state dump
  // Set once a worker ever started.
  std::atomic<bool> worker_started_{false};

  std::mutex mu_;
  // Per cloud, its tasks neither started nor failed, in order of arrival.
  // A cloud without any has no entry.
  std::map<std::string, TaskList> pending_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Lane> lanes_ ABSL_GUARDED_BY(mu_);
  // The clouds whose lanes may start a task, in turn.
  std::deque<std::string> turn_ ABSL_GUARDED_BY(mu_);
  // Tasks between two looks of their wait, by the time of the next.
  std::multimap<Clock::time_point, Job> waiting_ ABSL_GUARDED_BY(mu_);
  // Counts the tasks put among the waiting, so that an idle worker sees
  // one whose next look comes before the time it waits for.
  uint64_t waits_added_ ABSL_GUARDED_BY(mu_) = 0;
  int idle_ ABSL_GUARDED_BY(mu_) = 0;
  // The idle workers that no one has woken yet, in the order they went
  // idle. Work wakes the last one: the worker that ran most recently has
  // its caches warm and its processor awake, where the one idle longest
  // costs a cold start on the way of every task (a shared condition
  // variable wakes its waiters about in the order they came).
  std::vector<Idler*> idlers_ ABSL_GUARDED_BY(mu_);
  // Lanes a worker's dependency pass puts in the turn that the worker takes
  // itself (no other is woken or made for them).
  int keep_for_caller_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_ ABSL_GUARDED_BY(mu_);  // last: joined by Stop
};

// The process's runner, made and started by the first call (and by the
// first after StopTaskRunner).
std::shared_ptr<TaskRunner> GetTaskRunner();
// Stops the process's runner, if there is one, and joins its threads.
// REQUIRES: no scheduler runs any more (they hand the runner their work).
void StopTaskRunner();

}  // namespace kuv::controller::cloudconnector
