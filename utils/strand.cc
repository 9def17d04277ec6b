#include "utils/strand.h"

#include <glog/logging.h>
#include <pthread.h>

#include <utility>

#include "utils/start_thread.h"

namespace kuv::utils {

ElasticPool::ElasticPool(std::chrono::milliseconds idle_limit, size_t max_threads, std::string name,
                         std::function<void()> idle_end)
    : idle_limit_(idle_limit), max_threads_(max_threads), name_(std::move(name)), idle_end_(std::move(idle_end)) {}

ElasticPool::~ElasticPool() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
  }
  // Workers run what is queued, then end; joining them outside the lock.
  for (;;) {
    std::list<Worker> batch;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) break;
      batch.splice(batch.end(), workers_);
    }
    batch.clear();
  }
}

bool ElasticPool::Submit(std::function<void()> item) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  items_.push_back(std::move(item));
  ReapLocked();
  if (!idle_.empty()) {
    // The one idle last: its stack and caches are warm, and the ones idle
    // longest stay idle until they end.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
  } else if (max_threads_ == 0 || workers_.size() < max_threads_) {
    Worker& w = workers_.emplace_back();
    Worker* raw = &w;
    absl::StatusOr<std::jthread> t = StartThread([this, raw](std::stop_token stop) { Loop(stop, raw); });
    if (t.ok()) {
      w.thread = *std::move(t);
    } else {
      workers_.pop_back();
      if (workers_.empty()) {
        // Nothing would ever run it.
        items_.pop_back();
        LOG_EVERY_T(ERROR, 10) << "work refused: " << t.status().message();
        return false;
      }
      LOG_EVERY_T(WARNING, 10) << "work waits for one of " << workers_.size()
                               << " busy threads: " << t.status().message();
    }
  }
  // Otherwise at the bound: the next thread that is done takes it.
  return true;
}

void ElasticPool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // A done worker has left its loop and only runs idle_end (which never
      // waits) and returns now: join is short.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ElasticPool::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

size_t ElasticPool::ThreadsForTest() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void ElasticPool::Loop(std::stop_token stop, Worker* self) {
  if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  bool idle_ended = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!items_.empty()) {
      std::function<void()> item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      item();
      lock.lock();
      continue;
    }
    if (stopping_ || stop.stop_requested()) break;
    self->woken = false;
    idle_.push_back(self);
    self->cv.wait_for(lock, stop, idle_limit_, [&] { return self->woken || stopping_; });
    if (!self->woken) {
      // Idle too long, or the pool stops: off the idle list. What was
      // queued meanwhile (a stop lets it run) is taken first.
      std::erase(idle_, self);
      if (!items_.empty() && (stopping_ || stop.stop_requested())) continue;
      idle_ended = !stopping_ && !stop.stop_requested();
      break;
    }
  }
  // The workers that ended before this one are joined now (they have left
  // their loops and only return), so that the stacks of a burst's threads
  // go with them, not with the pool's next work; this one stays listed
  // until the next Submit, the next worker to end or the destructor joins
  // it.
  ReapLocked();
  // Copied while the pool is sure to be there: once this worker is marked
  // done, the pool may be going.
  std::function<void()> idle_end = idle_ended ? idle_end_ : nullptr;
  self->done = true;
  lock.unlock();
  if (idle_end) idle_end();
}

bool Strand::Post(std::function<void()> item) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    if (!running_) running_ = start = true;
  }
  if (start) {
    // Keeps the strand alive while its items run.
    if (!pool_.Submit([self = shared_from_this()] { self->Drain(); })) {
      const bool stopping = pool_.Stopping();
      std::lock_guard lock(mu_);
      running_ = false;
      // Without a thread now, kept for whoever runs the strand next.
      if (stopping) items_.clear();
      return false;
    }
  }
  return true;
}

void Strand::RunHere() {
  {
    std::lock_guard lock(mu_);
    if (running_ || items_.empty()) return;
    running_ = true;
  }
  Drain();
}

void Strand::Dispatch(std::function<void()> item) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      items_.push_back(std::move(item));
      return;
    }
    running_ = true;
    in_caller_ = true;
  }
  item();
  bool more = false;
  {
    std::lock_guard lock(mu_);
    in_caller_ = false;
    more = !items_.empty();
    if (!more) running_ = false;
  }
  if (more && !pool_.Submit([self = shared_from_this()] { self->Drain(); })) {
    if (pool_.Stopping()) {
      std::lock_guard lock(mu_);
      running_ = false;
      items_.clear();
      return;
    }
    // Without a thread the caller runs what was posted meanwhile: none of
    // it is lost.
    Drain();
  }
}

bool Strand::InCaller() {
  std::lock_guard lock(mu_);
  return in_caller_;
}

void Strand::PostNext(std::function<void()> item) {
  std::lock_guard lock(mu_);
  // Called from a running item: the strand is running, and whoever runs it
  // takes this item next.
  items_.push_front(std::move(item));
}

void Strand::Drain() {
  for (;;) {
    std::function<void()> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        running_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
  }
}

}  // namespace kuv::utils
