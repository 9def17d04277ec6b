// KeyedWorkerPool: one worker thread per queue; every item of one key goes to
// the same queue, so the items of a key run one after another in the order
// of DoWork while different keys proceed in parallel.
//
// A queue whose worker cannot be started (the system out of threads) gets
// it at a later DoWork of that queue; its items wait meanwhile.
//
// Thread-safe: DoWork and Length may be called from any number of threads.
// Close is called by the owner after the last DoWork, never from a work item.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/channel.h"
#include "utils/worker_pool.h"

namespace kuv::utils {

// 32-bit FNV-1a of the bytes of s.
uint32_t Fnv1a32(std::string_view s);

class KeyedWorkerPool {
 public:
  // `workers` queues (at least one) of `capacity` items, one thread each.
  KeyedWorkerPool(int workers, size_t capacity);
  // Closes the pool if the owner has not: queued items still run.
  ~KeyedWorkerPool();
  KeyedWorkerPool(const KeyedWorkerPool&) = delete;
  KeyedWorkerPool& operator=(const KeyedWorkerPool&) = delete;

  // Queues item on the queue of key, waiting while that queue is full.
  // False after Close: the item is dropped and never runs.
  bool DoWork(std::string_view key, WorkItem item);

  // Closes every queue in order, lets each worker run what its queue still
  // holds, then joins them. Idempotent.
  void Close();

  // Items waiting in all queues together.
  size_t Length() const;

  // The index of the queue that serves key: FNV-1a 32 of the key modulo the
  // number of queues. Fixed for the life of the pool.
  size_t QueueIndex(std::string_view key) const;

 private:
  void Loop(Channel<WorkItem>& queue, std::stop_token stop);
  // Starts the worker of queue i when it has none (logged once a round
  // when it cannot start).
  void StartWorker(size_t i);

  std::vector<std::unique_ptr<Channel<WorkItem>>> queues_;
  std::once_flag closed_;
  std::mutex start_mu_;
  bool closing_ = false;  // under start_mu_
  std::unique_ptr<std::atomic<bool>[]> running_;  // per queue: its worker started
  std::vector<std::jthread> workers_;  // one per queue, under start_mu_; last: started after the queues exist
};

std::unique_ptr<KeyedWorkerPool> MakeKeyedWorkerPool(int workers, size_t capacity);

}  // namespace kuv::utils
