// ElasticPool and Strand: work of many long-lived records (stream
// listeners, subscriptions) without a thread per record.
//
// A Strand runs the work items posted to it one at a time, in posting order,
// on a thread of an ElasticPool. The pool starts a thread when every thread
// it has is busy and lets a thread end after it has been idle for a while,
// so the number of threads follows the work in progress (a listener that is
// waiting for a controller's reply holds one), not the number of records.
// Work goes to the thread that became idle last: after a burst, a trickle of
// work keeps running on a few threads and the others reach their idle limit
// and end.
//
// A pool may be bounded: with max_threads busy, items wait for one of them.
// A thread that cannot be started (the system out of threads) leaves the
// item queued for the busy ones; with none to run it the item is refused.
//
// Thread-safe: Post and Submit may be called from any thread. A pool must
// outlive every strand that uses it; its destructor stops taking work, lets
// queued items run and joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace kuv::utils {

class ElasticPool {
 public:
  // max_threads 0: no bound. Its threads carry `name` (cut to the system's
  // 15 characters) where one is given, so that an operator (top -H) and a
  // test can tell them from the process's others. `idle_end`, when given,
  // runs on a thread that ends for having been idle past the limit, once
  // the threads that ended before it are joined (the burst they served is
  // over): for giving back what the burst left. It must not wait: the
  // next thread to end joins this one under the pool's lock.
  explicit ElasticPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30), size_t max_threads = 0,
                       std::string name = "", std::function<void()> idle_end = nullptr);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Runs item on an idle thread, or on a new one when none is idle (behind
  // the busy ones when the pool is at its bound, or no thread can be
  // started). Never waits. False once the pool is stopping, or when no
  // thread can be started and none runs (logged): the item does not run.
  bool Submit(std::function<void()> item);

  size_t ThreadsForTest();
  // Whether the pool takes no more work (its destructor has begun).
  bool Stopping();

 private:
  struct Worker {
    std::condition_variable_any cv;  // under mu_
    bool woken = false;              // under mu_: an item waits for it
    bool done = false;               // under mu_
    std::jthread thread;             // last: joined before the rest goes
  };
  void Loop(std::stop_token stop, Worker* self);
  void ReapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::chrono::milliseconds idle_limit_;
  const size_t max_threads_;
  const std::string name_;
  const std::function<void()> idle_end_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_ ABSL_GUARDED_BY(mu_);
  // The idle workers, the one idle longest first.
  std::vector<Worker*> idle_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::list<Worker> workers_ ABSL_GUARDED_BY(mu_);  // last: joined first
};

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  // REQUIRES: pool outlives the strand's queued work.
  explicit Strand(ElasticPool& pool) : pool_(pool) {}

  // Queues item behind the ones already posted. Never waits. False when
  // the pool refused to run the strand: once the pool is stopping the
  // queued items are dropped (unrun); when no thread could be started they
  // stay queued, and a later Post or RunHere runs them.
  bool Post(std::function<void()> item);
  // Runs the queued items on the calling thread unless the strand is
  // running already; for a caller whose Post was refused.
  void RunHere();
  // Runs item on the calling thread when the strand is idle (what it posts
  // meanwhile runs on the pool afterwards); otherwise queues it as Post.
  // For items that do not wait for long.
  void Dispatch(std::function<void()> item);
  // From inside a running item: whether Dispatch runs it on the calling
  // thread (so it must not wait).
  bool InCaller();
  // From inside a running item: item runs next, ahead of anything queued
  // meanwhile, so that work an item hands on keeps its place in the order.
  void PostNext(std::function<void()> item);

 private:
  void Drain();

  ElasticPool& pool_;
  std::mutex mu_;
  // A list takes no memory while empty: a process may hold many idle strands.
  std::list<std::function<void()>> items_ ABSL_GUARDED_BY(mu_);
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  bool in_caller_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace kuv::utils
