// TaskRunner: the one place where cloud tasks run. Schedulers hand it their
// batches; it keeps each task until the tasks it depends on are done, runs
// it on one of 16 workers (32 more may wait for a worker), fails it without
// running when a dependency failed, and hands every finished task back to
// the scheduler of its cloud. One per process, made on first use and
// stopped by the service's owner (StopTaskRunner).
//
// Thread-safe: QueueTasks, NotifyTaskDone, StateInfo and Stop may be called
// from any thread but the runner's own; the pending tasks belong to the
// runner's loop.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "controller/cloudconnector/loop_inbox.h"
#include "controller/cloudconnector/tasks.h"
#include "utils/channel.h"

namespace kuv::controller::cloudconnector {

inline constexpr int kRunnerWorkers = 16;
inline constexpr size_t kRunnerWorkQueue = 32;

class TaskRunner {
 public:
  TaskRunner();
  // Stop.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Up to three attempts, 50 ms apart; false when the queue stayed full.
  bool QueueTasks(const TaskList& tasks);
  bool NotifyTaskDone(const TaskList& tasks);
  // Has the loop write its state to the main log.
  void StateInfo();
  // Ends the loop and the workers and joins them: a task being run ends
  // first; tasks not yet run stay so. Idempotent.
  void Stop();

 private:
  using Item = LoopInbox<TaskList, TaskList>::Item;

  void Loop(std::stop_token stop);
  void Handle(Item item, std::stop_token stop);
  void ProcessPendingTasks(std::stop_token stop);
  void ProcessTaskDone(const TaskList& tasks, std::stop_token stop);
  void Dispatch(TaskPtr task, std::stop_token stop);
  void Work(std::stop_token stop);
  void DumpState();

  LoopInbox<TaskList, TaskList> inbox_{500};
  std::atomic<bool> dump_requested_{false};
  std::atomic<bool> stopped_{false};  // shown by the state dump

  // Loop-owned.
  TaskList pending_;
  std::deque<Item> backlog_;  // taken while waiting for a worker

  utils::Channel<TaskPtr> work_{kRunnerWorkQueue};
  std::vector<std::jthread> workers_;
  std::jthread loop_;  // last: started once the rest exists
};

// The process's runner, made and started by the first call (and by the
// first after StopTaskRunner).
std::shared_ptr<TaskRunner> GetTaskRunner();
// Stops the process's runner, if there is one, and joins its threads.
// REQUIRES: no scheduler runs any more (they hand the runner their work).
void StopTaskRunner();

}  // namespace kuv::controller::cloudconnector
