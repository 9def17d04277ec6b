// TaskRunner: the one place where cloud tasks run. Schedulers hand it their
// batches; it keeps each task until the tasks it depends on are done, runs
// it on one of 16 workers (32 more may wait for a worker), fails it without
// running when a dependency failed, and hands every finished task back to
// the scheduler of its cloud. One per process, made on first use.
//
// Thread-safe: QueueTasks, NotifyTaskDone and StateInfo may be called from
// any thread; the pending tasks belong to the runner's loop.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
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
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Up to three attempts, 50 ms apart; false when the queue stayed full.
  bool QueueTasks(const TaskList& tasks);
  bool NotifyTaskDone(const TaskList& tasks);
  // Has the loop write its state to the main log.
  void StateInfo();

 private:
  using Item = LoopInbox<TaskList, TaskList>::Item;

  void Loop();
  void Handle(Item item);
  void ProcessPendingTasks();
  void ProcessTaskDone(const TaskList& tasks);
  void Dispatch(TaskPtr task);
  void Work(std::stop_token stop);
  void DumpState();

  LoopInbox<TaskList, TaskList> inbox_{500};
  std::atomic<bool> dump_requested_{false};
  const bool stopped_ = false;  // shown by the state dump; the loop never stops

  // Loop-owned.
  TaskList pending_;
  std::deque<Item> backlog_;  // taken while waiting for a worker

  utils::Channel<TaskPtr> work_{kRunnerWorkQueue};
  std::vector<std::jthread> workers_;
  std::thread loop_;
};

// The runner, made and started by the first call.
TaskRunner& GetTaskRunner();

}  // namespace kuv::controller::cloudconnector
