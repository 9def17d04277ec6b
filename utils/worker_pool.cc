#include "utils/worker_pool.h"

#include <algorithm>
#include <utility>

namespace kuv::utils {

WorkerPool::WorkerPool(int workers, size_t capacity) : work_(capacity) {
  const int n = std::max(workers, 1);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Loop(stop); });
  }
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::DoWork(WorkItem item) { return work_.Push(std::move(item)); }

bool WorkerPool::DoWorkUntil(WorkItem& item, std::chrono::steady_clock::time_point deadline) {
  return work_.PushUntil(item, deadline) == ChannelStatus::kOk;
}

void WorkerPool::Close() {
  std::call_once(closed_, [this] {
    work_.Close();
    for (std::jthread& w : workers_) w.join();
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
