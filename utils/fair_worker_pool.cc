/*
 * Runs queued items on a fixed set of threads, giving keys their turns round robin. An offer
 * appends to its key's line, and MaybeTakeTurnLocked lists the key in turns_ once the line has an
 * item and a free running slot. Loop pops a key, runs its head item without the lock, then lets
 * the key queue up again. State shared between threads is guarded by mu_; cv_ wakes workers and
 * room_cv_ wakes blocked DoWork callers.
 */
#include "utils/fair_worker_pool.h"

#include <algorithm>
#include <utility>

namespace kuv::utils {

FairWorkerPool::FairWorkerPool(Limits limits) : limits_(limits) {
  const int n = std::max(limits_.workers, 1);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Loop(); });
}

FairWorkerPool::~FairWorkerPool() { Close(); }

// in_turn keeps a key from standing in turns_ twice. With running_per_key 1 and three items
// queued, the call right after a take does nothing because running is 1; the call after the run
// lists the key again.
void FairWorkerPool::MaybeTakeTurnLocked(const std::string& key, Line& line) {
  if (line.in_turn || line.items.empty() || line.running >= std::max(limits_.running_per_key, 1)) return;
  line.in_turn = true;
  turns_.push_back(key);
  cv_.notify_one();
}

FairWorkerPool::Offer FairWorkerPool::TryDoWork(std::string_view key, WorkItem item, Ticket* ticket) {
  std::lock_guard lock(mu_);
  return OfferLocked(key, item, ticket);
}

bool FairWorkerPool::Withdraw(std::string_view key, Ticket ticket) {
  WorkItem withdrawn;  // destroyed outside the lock, as a run item is
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(std::string(key));
    if (it == lines_.end()) return false;
    Line& line = it->second;
    auto queued =
        std::find_if(line.items.begin(), line.items.end(), [ticket](const Queued& q) { return q.ticket == ticket; });
    if (queued == line.items.end()) return false;
    withdrawn = std::move(queued->item);
    line.items.erase(queued);
    --waiting_;
    // Wakes all waiters, since they may wait on different keys and a single one woken could still
    // find its own line full.
    room_cv_.notify_all();
    if (line.items.empty()) {
      // A line in turn has an item for the worker that takes its turn.
      if (line.in_turn) {
        // Loop takes the front item of a listed key without checking, so an emptied line must not
        // stay in turns_.
        if (auto turn = std::find(turns_.begin(), turns_.end(), it->first); turn != turns_.end()) turns_.erase(turn);
        line.in_turn = false;
      }
      if (line.running == 0) lines_.erase(it);
    }
  }
  return true;
}

bool FairWorkerPool::DoWork(std::string_view key, WorkItem item) {
  if (limits_.per_key == 0) return false;  // no line could ever take it
  std::unique_lock lock(mu_);
  for (;;) {
    // OfferLocked moves from item only when it queues it, so a refused item is intact for the next
    // round.
    switch (OfferLocked(key, item, nullptr)) {
      case Offer::kQueued:
        return true;
      case Offer::kClosed:
        return false;
      case Offer::kKeyFull:
      case Offer::kFull:
        room_cv_.wait(lock);
        break;
    }
  }
}

FairWorkerPool::Offer FairWorkerPool::OfferLocked(std::string_view key, WorkItem& item, Ticket* ticket) {
  if (closed_) return Offer::kClosed;
  if (waiting_ >= limits_.capacity) return Offer::kFull;
  auto it = lines_.find(std::string(key));
  if (it == lines_.end()) {
    // Checked before the insert, so a refusal leaves no empty line in the map.
    if (limits_.per_key == 0) return Offer::kKeyFull;
    it = lines_.emplace(std::string(key), Line{}).first;
  }
  Line& line = it->second;
  if (line.items.size() >= limits_.per_key) return Offer::kKeyFull;
  line.items.push_back(Queued{++last_ticket_, std::move(item)});
  if (ticket != nullptr) *ticket = last_ticket_;
  ++waiting_;
  MaybeTakeTurnLocked(it->first, line);
  return Offer::kQueued;
}

void FairWorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || !turns_.empty(); });
    // Items may still wait behind a key at its running limit; the worker running that key lists it
    // again afterwards and drains them.
    if (turns_.empty()) return;  // closed, and nothing may run now
    std::string key = std::move(turns_.front());
    turns_.pop_front();
    auto it = lines_.find(key);
    Line& taken = it->second;
    taken.in_turn = false;
    WorkItem item = std::move(taken.items.front().item);
    taken.items.pop_front();
    --waiting_;
    room_cv_.notify_all();
    // Counted before the lock is released: a non-zero running count stops Withdraw from erasing
    // the line that is looked up again after the run.
    ++taken.running;
    // Behind the other keys waiting for their turn.
    MaybeTakeTurnLocked(it->first, taken);
    lock.unlock();
    if (item) item();
    item = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    // The map may have changed meanwhile; the line stays while it runs.
    it = lines_.find(key);
    Line& line = it->second;
    --line.running;
    if (line.items.empty() && line.running == 0) {
      lines_.erase(it);
    } else {
      MaybeTakeTurnLocked(it->first, line);
    }
    if (closed_ && turns_.empty()) cv_.notify_all();
  }
}

void FairWorkerPool::Close() {
  // A later call, such as the destructor's after an explicit Close, finds the threads already
  // joined and does nothing.
  std::call_once(joined_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    room_cv_.notify_all();
    for (std::thread& w : workers_) w.join();
  });
}

size_t FairWorkerPool::Length() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace kuv::utils
