// LoopInbox<A, B>: the two bounded queues of one cloud connector loop (new
// work and finished work), under one lock with one wake-up, so that the
// loop can wait for either with a time-out instead of polling.
//
// Puts never wait beyond their deadline: TryPut makes one attempt that
// waits at most `wait` for room. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kuv::controller::cloudconnector {

template <class A, class B>
class LoopInbox {
 public:
  using Clock = std::chrono::steady_clock;
  using Item = std::variant<A, B>;

  explicit LoopInbox(size_t capacity) : capacity_(capacity) {}

  // One attempt to queue `a` (`b`), waiting up to `wait` for room.
  bool TryPutFirst(A a, std::chrono::milliseconds wait) { return Put(first_, std::move(a), wait); }
  bool TryPutSecond(B b, std::chrono::milliseconds wait) { return Put(second_, std::move(b), wait); }

  // The next item of either queue, waiting up to `wait` while both are
  // empty. Items of the second queue (finished work) go first.
  std::optional<Item> Take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !first_.empty() || !second_.empty() || poked_; };
    // A look without a wait does not go to the condition variable: a timed
    // wait whose time is up still sleeps in the kernel until a timer fires
    // (tens of microseconds, more on a busy machine), and the scheduler's
    // loop looks once more after its last item on every turn.
    if (wait <= std::chrono::milliseconds(0) ? !ready() : !not_empty_.wait_for(lock, wait, ready)) {
      return std::nullopt;
    }
    poked_ = false;
    std::optional<Item> out;
    if (!second_.empty()) {
      out.emplace(std::in_place_index<1>, std::move(second_.front()));
      second_.pop_front();
    } else if (!first_.empty()) {
      out.emplace(std::in_place_index<0>, std::move(first_.front()));
      first_.pop_front();
    } else {
      return std::nullopt;
    }
    not_full_.notify_all();
    return out;
  }

  // Wakes the loop's Take without an item.
  void Poke() {
    std::lock_guard lock(mu_);
    poked_ = true;
    not_empty_.notify_all();
  }

  size_t FirstLength() const {
    std::lock_guard lock(mu_);
    return first_.size();
  }

 private:
  template <class T>
  bool Put(std::deque<T>& q, T item, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, wait, [&] { return q.size() < capacity_; })) return false;
    q.push_back(std::move(item));
    not_empty_.notify_all();
    return true;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<A> first_;
  std::deque<B> second_;
  bool poked_ = false;
};

}  // namespace kuv::controller::cloudconnector
