#include "utils/freed_memory.h"

#include <glog/logging.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "utils/start_thread.h"

namespace kuv::utils {

void MapLargeBlocks() {
  static const bool once = [] { return ::mallopt(M_MMAP_THRESHOLD, kMappedFrom) == 1; }();
  (void)once;
}

void ReturnFreedMemory() {
  static std::atomic<bool> trimming{false};
  static std::atomic<bool> again{false};
  if (trimming.exchange(true)) {
    again = true;
    return;
  }
  do {
    again = false;
    ::malloc_trim(0);
  } while (again.load());
  trimming = false;
}

void BoundArenas(int n) {
  static const bool once = [n] { return ::mallopt(M_ARENA_MAX, n) == 1; }();
  (void)once;
}

void ReturnFreedMemorySoon() {
  // Never destroyed: a pool's thread may ask while the program exits.
  static auto* const returner = new FreedMemoryReturner();
  returner->Ask();
}

FreedMemoryReturner::FreedMemoryReturner(Options options) : options_(options) {
  auto started = StartThread([this](std::stop_token stop) { Run(stop); });
  if (!started.ok()) {
    LOG(WARNING) << "freed memory is given back on the threads that free it: " << started.status().message();
    return;
  }
  threaded_ = true;
  thread_ = std::move(*started);
}

FreedMemoryReturner::~FreedMemoryReturner() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void FreedMemoryReturner::Ask() {
  if (!threaded_) {
    ReturnFreedMemory();
    std::lock_guard lock(mu_);
    ++trims_;
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (asked_) return;
    asked_ = true;
  }
  cv_.notify_all();
}

int64_t FreedMemoryReturner::TrimsForTest() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void FreedMemoryReturner::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  // The earliest the next trim may come, and when a burst's trailing trim
  // is due (max(): no burst's trim awaits it).
  constexpr Clock::time_point kNone = Clock::time_point::max();
  Clock::time_point next_allowed;
  Clock::time_point trailing = kNone;
  while (!stop.stop_requested()) {
    if (!asked_) {
      const bool woke = trailing != kNone ? cv_.wait_until(lock, stop, trailing, [this] { return asked_; })
                                          : cv_.wait(lock, stop, [this] { return asked_; });
      if (stop.stop_requested()) return;
      if (!woke) {
        // The burst is over: what was freed since its last trim goes too.
        trailing = kNone;
        lock.unlock();
        ReturnFreedMemory();
        lock.lock();
        ++trims_;
        continue;
      }
    }
    const Clock::time_point at = std::max(Clock::now() + options_.delay, next_allowed);
    (void)cv_.wait_until(lock, stop, at, [] { return false; });
    if (stop.stop_requested()) return;
    asked_ = false;
    lock.unlock();
    ReturnFreedMemory();
    lock.lock();
    ++trims_;
    next_allowed = Clock::now() + options_.every;
    trailing = Clock::now() + options_.trailing;
  }
}

}  // namespace kuv::utils
