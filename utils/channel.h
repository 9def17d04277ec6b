// Channel<T>: a bounded first-in first-out queue between threads that can be
// closed. Producers wait while it is full, consumers while it is empty; no
// call spins. After Close() no item is accepted, and consumers still receive
// every item that was queued before, then learn that the channel is closed.
//
// Capacity 0 makes a hand-over: Push returns only once a consumer has taken
// the item (or the channel was closed, in which case the item stays queued
// for the consumers that drain it).
//
// Thread-safe: every method may be called from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "absl/base/thread_annotations.h"

namespace kuv::utils {

// Outcome of a timed or stoppable channel operation.
enum class ChannelStatus {
  kOk,        // the item was queued or taken
  kClosed,    // push: the channel is closed; pop: closed and drained
  kTimedOut,  // the deadline passed first
  kStopped,   // a stop was requested on the given token
};

template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues item, waiting while the channel is full. False when the channel
  // is closed (before or during the wait); the item is then dropped.
  bool Push(T item) { return PushUntil(item, Clock::time_point::max()) == ChannelStatus::kOk; }

  // Queues item unless the deadline passes or the channel closes first.
  // item is moved from only when the result is kOk, so a caller may retry.
  ChannelStatus PushUntil(T& item, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!WaitUntil(not_full_, lock, deadline, {}, [&] { return closed_ || items_.size() < room; })) {
      PassOnSpace();
      return ChannelStatus::kTimedOut;
    }
    if (closed_) return ChannelStatus::kClosed;
    items_.push_back(std::move(item));
    const uint64_t ticket = pushed_++;
    not_empty_.notify_one();
    if (capacity_ != 0) return ChannelStatus::kOk;
    // Hand-over: wait until a consumer took this very item.
    if (WaitUntil(not_full_, lock, deadline, {}, [&] { return closed_ || popped_ > ticket; })) {
      return ChannelStatus::kOk;
    }
    // Not taken in time. With room 1 the untaken item is the only one queued.
    item = std::move(items_.back());
    items_.pop_back();
    --pushed_;
    not_full_.notify_all();
    return ChannelStatus::kTimedOut;
  }

  // Takes the oldest item, waiting while the channel is empty and open.
  // nullopt once the channel is closed and drained.
  std::optional<T> Pop() { return Pop(std::stop_token{}); }

  // As Pop(), but also returns nullopt when a stop is requested on stop; a
  // stop request wins over queued items, which stay for other consumers.
  std::optional<T> Pop(std::stop_token stop) {
    std::optional<T> out;
    PopUntil(out, Clock::time_point::max(), std::move(stop));
    return out;
  }

  // Takes the oldest item into out unless the deadline passes, the channel
  // is found closed and drained, or a stop is requested first.
  ChannelStatus PopUntil(std::optional<T>& out, Clock::time_point deadline,
                         std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    const bool ready = WaitUntil(not_empty_, lock, deadline, stop,
                                 [&] { return closed_ || !items_.empty(); });
    if (stop.stop_requested()) {
      PassOnItem();
      return ChannelStatus::kStopped;
    }
    if (!ready) {
      PassOnItem();
      return ChannelStatus::kTimedOut;
    }
    if (items_.empty()) return ChannelStatus::kClosed;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    if (capacity_ == 0) {
      not_full_.notify_all();  // the hand-over waiter looks for its own ticket
    } else {
      not_full_.notify_one();
    }
    return ChannelStatus::kOk;
  }

  // Closes the channel and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Number of queued items not yet taken.
  size_t Length() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t capacity() const { return capacity_; }

 private:
  template <typename Pred>
  static bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                        Clock::time_point deadline, std::stop_token stop, Pred pred) {
    if (deadline == Clock::time_point::max()) return cv.wait(lock, stop, pred);
    return cv.wait_until(lock, stop, deadline, pred);
  }

  // A waiter that leaves without using its wake-up hands the signal on, so
  // that a notify_one aimed at it is not lost for the others.
  void PassOnItem() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!items_.empty()) not_empty_.notify_one();
  }
  void PassOnSpace() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (items_.size() < (capacity_ == 0 ? 1 : capacity_)) not_full_.notify_one();
  }

  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t popped_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace kuv::utils
