// FairWorkerPool: a fixed number of workers over one bounded queue that many
// callers share, served in turn. Each key (caller) waits in a line of its
// own; the workers take the head of one line after another, so a key with a
// long line holds back another key by at most one item per turn. A key may
// have at most `per_key` items waiting and `running_per_key` running at a
// time, so its burst can neither fill the queue nor take every worker.
//
// An offer (TryDoWork) never waits: it is refused at once when the key's
// line or the whole queue is full. DoWork waits for room instead.
//
// Thread-safe: TryDoWork, DoWork and Length may be called from any number of
// threads. Close is called by the owner after the last TryDoWork or DoWork,
// never from a work item.
#pragma once

#include <condition_variable>
#include <cstddef>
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

  explicit FairWorkerPool(Limits limits);
  // Closes the pool if the owner has not: queued items still run.
  ~FairWorkerPool();
  FairWorkerPool(const FairWorkerPool&) = delete;
  FairWorkerPool& operator=(const FairWorkerPool&) = delete;

  // Queues item in key's line, or says why not; never waits.
  Offer TryDoWork(std::string_view key, WorkItem item);
  // Queues item in key's line, waiting while the line or the queue is full.
  // False after Close: the item is dropped and never runs.
  bool DoWork(std::string_view key, WorkItem item);

  // Lets the workers run every item queued so far, then joins them.
  // Idempotent.
  void Close();

  // Items waiting, all keys together; items being run are not counted.
  size_t Length() const;

 private:
  struct Line {
    std::deque<WorkItem> items;
    int running = 0;
    bool in_turn = false;  // its key is in turns_
  };
  void Loop();
  // Puts key's line in turn when it has items and may run one more.
  void MaybeTakeTurnLocked(const std::string& key, Line& line) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Offer OfferLocked(std::string_view key, WorkItem& item) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;  // an item left its line, or the pool closed
  std::unordered_map<std::string, Line> lines_ ABSL_GUARDED_BY(mu_);
  // The keys whose line is served next, in turn.
  std::deque<std::string> turns_ ABSL_GUARDED_BY(mu_);
  size_t waiting_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::once_flag joined_;
  std::vector<std::thread> workers_;  // last: started after the queue exists
};

}  // namespace kuv::utils
