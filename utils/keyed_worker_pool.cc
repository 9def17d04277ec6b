/*
 * Hashes each key to one queue, whose single thread runs the items in the order they were pushed.
 * DoWork tries to start a missing worker before it pushes, so a failed start delays items but does
 * not refuse them. Close shuts the queues, bars further starts and joins the workers.
 */
#include "utils/keyed_worker_pool.h"

#include <glog/logging.h>

#include <algorithm>
#include <utility>

#include "utils/start_thread.h"

namespace kuv::utils {

uint32_t Fnv1a32(std::string_view s) {
  constexpr uint32_t kOffsetBasis = 2166136261u;
  constexpr uint32_t kPrime = 16777619u;
  uint32_t h = kOffsetBasis;
  for (unsigned char c : s) {
    h ^= c;
    h *= kPrime;  // unsigned: wraps modulo 2^32
  }
  return h;
}

KeyedWorkerPool::KeyedWorkerPool(int workers, size_t capacity) {
  // At least one queue, so the modulo in QueueIndex never divides by zero.
  const int n = std::max(workers, 1);
  queues_.reserve(n);
  for (int i = 0; i < n; ++i) queues_.push_back(std::make_unique<Channel<WorkItem>>(capacity));
  running_ = std::make_unique<std::atomic<bool>[]>(n);
  workers_.resize(n);
  for (int i = 0; i < n; ++i) StartWorker(i);
}

void KeyedWorkerPool::StartWorker(size_t i) {
  if (running_[i].load(std::memory_order_acquire)) return;
  std::lock_guard lock(start_mu_);
  // Checked again under the lock: two callers may both have read false above, and a queue must not
  // get a second thread.
  if (closing_ || running_[i].load(std::memory_order_relaxed)) return;
  Channel<WorkItem>* q = queues_[i].get();
  absl::StatusOr<std::jthread> t = StartThread([this, q](std::stop_token stop) { Loop(*q, stop); });
  if (!t.ok()) {
    LOG_EVERY_T(ERROR, 10) << "keyed worker pool: no worker for queue " << i
                           << ", tried again at its next item: " << t.status().message();
    return;
  }
  workers_[i] = *std::move(t);
  running_[i].store(true, std::memory_order_release);
}

KeyedWorkerPool::~KeyedWorkerPool() { Close(); }

size_t KeyedWorkerPool::QueueIndex(std::string_view key) const {
  // With 4 queues, "a" hashes to 0xe40c292c and lands on queue 0.
  return Fnv1a32(key) % static_cast<uint32_t>(queues_.size());
}

bool KeyedWorkerPool::DoWork(std::string_view key, WorkItem item) {
  const size_t i = QueueIndex(key);
  StartWorker(i);
  return queues_[i]->Push(std::move(item));
}

void KeyedWorkerPool::Close() {
  std::call_once(closed_, [this] {
    for (auto& q : queues_) q->Close();
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(start_mu_);
      closing_ = true;
      // Moved out so that the joins run without start_mu_, which a StartWorker call may want;
      // closing_ then keeps it from indexing the emptied vector.
      workers = std::move(workers_);
    }
    for (std::jthread& w : workers) {
      if (w.joinable()) w.join();
    }
  });
}

size_t KeyedWorkerPool::Length() const {
  size_t n = 0;
  for (const auto& q : queues_) n += q->Length();
  return n;
}

void KeyedWorkerPool::Loop(Channel<WorkItem>& queue, std::stop_token stop) {
  while (std::optional<WorkItem> item = queue.Pop(stop)) {
    // An empty item is taken off the queue and skipped, not called.
    if (*item) (*item)();
  }
}

std::unique_ptr<KeyedWorkerPool> MakeKeyedWorkerPool(int workers, size_t capacity) {
  return std::make_unique<KeyedWorkerPool>(workers, capacity);
}

}  // namespace kuv::utils
