// WorkerPool: a fixed number of worker threads that run work items taken in
// order from one bounded queue. A full queue slows producers down (DoWork
// waits) instead of growing.
//
// A worker thread that cannot be started (the system out of threads) is
// started again by a later DoWork; items wait in the queue meanwhile.
//
// Thread-safe: DoWork and Length may be called from any number of threads.
// Close is called by the owner after the last DoWork, never from a work item.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/channel.h"

namespace kuv::utils {

// A work item takes and returns nothing and handles its own failures. An
// empty item is allowed and skipped.
using WorkItem = std::function<void()>;

class WorkerPool {
 public:
  // Starts `workers` threads (at least one) on a queue of `capacity` items;
  // capacity 0 makes every DoWork wait until a worker takes its item.
  WorkerPool(int workers, size_t capacity);
  // Closes the pool if the owner has not: queued items still run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues item, waiting while the queue is full. False after Close: the
  // item is dropped and never runs.
  bool DoWork(WorkItem item);
  // Queues item unless the queue stays full until the deadline (or the pool
  // is closed); item is moved from only when it was queued.
  bool DoWorkUntil(WorkItem& item, std::chrono::steady_clock::time_point deadline);

  // Lets the workers run every item queued so far, then joins them.
  // Idempotent.
  void Close();

  // Items waiting in the queue; items being run are not counted.
  size_t Length() const;

  // Starts the workers that could not be started so far, as DoWork does:
  // for an owner whose items wait elsewhere for their turn, so that no
  // DoWork may come while the queued items wait for a worker.
  void StartMissingWorkers() { StartWorkers(); }

 private:
  void Loop(std::stop_token stop);
  // Starts the workers still missing (logged once a round when one cannot
  // start).
  void StartWorkers();

  Channel<WorkItem> work_;
  std::once_flag closed_;
  const int wanted_;
  std::atomic<int> started_{0};
  std::mutex start_mu_;
  bool closing_ = false;                // under start_mu_
  std::vector<std::jthread> workers_;  // under start_mu_; last: started after the queue exists
};

std::unique_ptr<WorkerPool> MakeWorkerPool(int workers, size_t capacity);

}  // namespace kuv::utils
