#include "utils/freed_memory.h"

#include <glog/logging.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "utils/start_thread.h"
#include "utils/texts.h"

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

size_t FreeBytesHeld() { return ::mallinfo2().fordblks; }

FreedMemoryReturner::FreedMemoryReturner(Options options) : options_(options) {
  std::lock_guard lock(mu_);
  StartLocked();
}

FreedMemoryReturner::~FreedMemoryReturner() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

bool FreedMemoryReturner::StartLocked() {
  if (threaded_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_start_) return false;
  // The new thread waits for mu_, held here, before it reads anything.
  auto started = StartThread([this](std::stop_token stop) { Run(stop); });
  if (!started.ok()) {
    next_start_ = now + options_.every;
    if (!std::exchange(start_failing_, true)) {
      LOG(WARNING) << texts::kReturnerNoThread << started.status().message();
    }
    return false;
  }
  if (std::exchange(start_failing_, false)) LOG(INFO) << texts::kReturnerThreadAgain;
  threaded_ = true;
  thread_ = std::move(*started);
  return true;
}

void FreedMemoryReturner::Ask() {
  {
    std::lock_guard lock(mu_);
    // Owed until the thread runs: it trims once it starts.
    const bool was_asked = std::exchange(asked_, true);
    if (!StartLocked() || was_asked) return;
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
  const bool watched = options_.watch_every.count() > 0;
  Clock::time_point next_look = watched ? Clock::now() + options_.watch_every : kNone;
  if (watched) watch_base_ = FreeBytesHeld();
  while (!stop.stop_requested()) {
    if (!asked_) {
      const Clock::time_point until = std::min(trailing, next_look);
      const bool woke = until != kNone ? cv_.wait_until(lock, stop, until, [this] { return asked_; })
                                       : cv_.wait(lock, stop, [this] { return asked_; });
      if (stop.stop_requested()) return;
      if (!woke && trailing != kNone && Clock::now() >= trailing) {
        // The burst is over: what was freed since its last trim goes too.
        trailing = kNone;
        TrimUnlocked(lock);
        continue;
      }
      if (!woke) {
        next_look = Clock::now() + options_.watch_every;
        lock.unlock();
        const size_t held = FreeBytesHeld();
        lock.lock();
        // Reuse since the last look lowers the base, so that what is freed
        // again counts.
        if (held > watch_base_ + options_.watch_over) {
          TrimUnlocked(lock);
        } else {
          watch_base_ = std::min(watch_base_, held);
        }
        continue;
      }
    }
    const Clock::time_point at = std::max(Clock::now() + options_.delay, next_allowed);
    (void)cv_.wait_until(lock, stop, at, [] { return false; });
    if (stop.stop_requested()) return;
    asked_ = false;
    TrimUnlocked(lock);
    next_allowed = Clock::now() + options_.every;
    trailing = Clock::now() + options_.trailing;
  }
}

void FreedMemoryReturner::TrimUnlocked(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  ReturnFreedMemory();
  const size_t held = options_.watch_every.count() > 0 ? FreeBytesHeld() : 0;
  lock.lock();
  watch_base_ = held;
  ++trims_;
}

}  // namespace kuv::utils
