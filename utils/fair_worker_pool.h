// FairWorkerPool: a fixed number of workers over one bounded queue that many
// callers share, served in turn. Each key (caller) waits in a line of its
// own; the workers take the head of one line after another, so a key with a
// long line holds back another key by at most one item per turn. A key may
// have at most `per_key` items waiting and `running_per_key` running at a
// time, so its burst can neither fill the queue nor take every worker.
//
// An offer (TryDoWork) never waits: it is refused at once when the key's
// line or the whole queue is full. DoWork waits for room instead. An item
// that nobody wants any more can be withdrawn while it waits, so that it
// neither runs nor keeps its place in the line.
//
// Thread-safe: TryDoWork, DoWork, Withdraw and Length may be called from any
// number of threads. Close is called by the owner after the last TryDoWork
// or DoWork, never from a work item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "utils/worker_pool.h"

namespace kuv::utils {

class FairWorkerPool {
 public:
  struct Limits {
    int workers = 1;             // at least one
    size_t capacity = 1;         // items waiting, all keys together
    size_t per_key = 1;          // items waiting, one key
    int running_per_key = 1;     // items running, one key (at least one)
  };
  enum class Offer {
    kQueued,
    kKeyFull,  // the key's line holds per_key items
    kFull,     // the queue holds capacity items
    kClosed,
  };

  // Names an item queued by TryDoWork, for Withdraw; never 0.
  using Ticket = uint64_t;

  explicit FairWorkerPool(Limits limits);
  // Closes the pool if the owner has not: queued items still run.
  ~FairWorkerPool();
  FairWorkerPool(const FairWorkerPool&) = delete;
  FairWorkerPool& operator=(const FairWorkerPool&) = delete;

  // Queues item in key's line, or says why not; never waits. When queued,
  // *ticket (if given) names it.
  Offer TryDoWork(std::string_view key, WorkItem item, Ticket* ticket = nullptr);
  // Takes the item named by ticket out of key's line while it still waits:
  // it never runs, and its place is free at once. False when a worker has
  // taken it already (or no such item waits).
  bool Withdraw(std::string_view key, Ticket ticket);
  // Queues item in key's line, waiting while the line or the queue is full.
  // False after Close: the item is dropped and never runs.
  bool DoWork(std::string_view key, WorkItem item);

  // Lets the workers run every item queued so far, then joins them.
  // Idempotent.
  void Close();

  // Items waiting, all keys together; items being run are not counted.
  size_t Length() const;

 private:
  struct Queued {
    Ticket ticket = 0;
    WorkItem item;
  };
  struct Line {
    std::deque<Queued> items;
    int running = 0;
    bool in_turn = false;  // its key is in turns_
  };
  void Loop();
  // Puts key's line in turn when it has items and may run one more.
  void MaybeTakeTurnLocked(const std::string& key, Line& line) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Offer OfferLocked(std::string_view key, WorkItem& item, Ticket* ticket) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;  // an item left its line, or the pool closed
  std::unordered_map<std::string, Line> lines_ ABSL_GUARDED_BY(mu_);
  // The keys whose line is served next, in turn.
  std::deque<std::string> turns_ ABSL_GUARDED_BY(mu_);
  size_t waiting_ ABSL_GUARDED_BY(mu_) = 0;
  Ticket last_ticket_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::once_flag joined_;
  std::vector<std::thread> workers_;  // last: started after the queue exists
};

}  // namespace kuv::utils
