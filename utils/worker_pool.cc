#include "utils/worker_pool.h"

#include <glog/logging.h>

#include <algorithm>
#include <utility>

#include "utils/start_thread.h"

namespace kuv::utils {

WorkerPool::WorkerPool(int workers, size_t capacity) : work_(capacity), wanted_(std::max(workers, 1)) {
  StartWorkers();
}

void WorkerPool::StartWorkers() {
  if (started_.load(std::memory_order_acquire) >= wanted_) return;
  std::lock_guard lock(start_mu_);
  if (closing_) return;
  while (static_cast<int>(workers_.size()) < wanted_) {
    absl::StatusOr<std::jthread> t = StartThread([this](std::stop_token stop) { Loop(stop); });
    if (!t.ok()) {
      LOG_EVERY_T(ERROR, 10) << "worker pool: " << workers_.size() << " of " << wanted_
                             << " workers running, tried again at the next item: " << t.status().message();
      break;
    }
    workers_.push_back(*std::move(t));
  }
  started_.store(static_cast<int>(workers_.size()), std::memory_order_release);
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::DoWork(WorkItem item) {
  StartWorkers();
  return work_.Push(std::move(item));
}

bool WorkerPool::DoWorkUntil(WorkItem& item, std::chrono::steady_clock::time_point deadline) {
  StartWorkers();
  return work_.PushUntil(item, deadline) == ChannelStatus::kOk;
}

void WorkerPool::Close() {
  std::call_once(closed_, [this] {
    work_.Close();
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(start_mu_);
      closing_ = true;
      workers = std::move(workers_);
    }
    for (std::jthread& w : workers) w.join();
  });
}

size_t WorkerPool::Length() const { return work_.Length(); }

void WorkerPool::Loop(std::stop_token stop) {
  while (std::optional<WorkItem> item = work_.Pop(stop)) {
    if (*item) (*item)();
  }
}

std::unique_ptr<WorkerPool> MakeWorkerPool(int workers, size_t capacity) {
  return std::make_unique<WorkerPool>(workers, capacity);
}

}  // namespace kuv::utils
