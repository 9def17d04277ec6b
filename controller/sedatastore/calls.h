// The guarded endpoint's calls: how Get and Sync are taken in, bounded and
// queued, and the counts of refused and dropped calls in the log.
//
// Every call of the guarded endpoint reaches one generic handler as soon as
// its metadata has come, before any message is read. Subscribe goes to its
// stream (whose token is checked before it reads). A Get or Sync is checked
// for its token first: a call without a valid one is refused without its
// message being read, so it costs no more than its metadata and what the
// transport buffers of a stream. A call with a valid token has its message
// read only when a read slot is free (a few per SE and some in all; the
// others wait unread in their SE's line), is refused at once when its
// message is larger than a Get or Sync needs or when the bytes its SE's (or
// every SE's) queued calls hold would pass their bound, and is then queued
// to the call workers.
#pragma once

#include <glog/logging.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace grpc {
class CallbackGenericService;
}

namespace kuv::infra {
class SeTokenGuard;
}

namespace kuv::controller::sedatastore {

class SeDatastore;
class Subscriptions;

// The largest Get or Sync request taken: a few uuids, a table name and a
// version need a few hundred bytes. A larger one is refused with code 8
// "Received message larger than max (%v vs. %v)" before it is queued.
inline constexpr size_t kSeCallRequestLimit = 16 * 1024;
// What a call read and queued is counted as holding besides its request:
// its context, reactor and reply, about.
inline constexpr size_t kCallOverheadBytes = 1024;

// How many calls were refused or dropped, written once per period: the
// first call counted starts a period, and when it ends the period's count
// is written, whether or not another call came. An idle counter writes
// nothing. What is left counted when the counter goes is written then.
class CallCounter {
 public:
  static constexpr std::chrono::milliseconds kPeriod{10000};

  // text: a format with two "%v", the count and the last call's `what`.
  CallCounter(const char* text, google::LogSeverity severity, std::chrono::milliseconds period = kPeriod);
  ~CallCounter();
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  void Add(const std::string& what);

 private:
  void Run(std::stop_token stop);
  void Write(int64_t n, const std::string& what) const;

  const char* const text_;
  const google::LogSeverity severity_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t count_ ABSL_GUARDED_BY(mu_) = 0;
  std::string last_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point period_end_ ABSL_GUARDED_BY(mu_);
  std::jthread writer_;  // last: started once the rest exists
};

// What the Get and Sync calls of each SE and of all SEs may hold before
// they run: reads in flight (a read takes in the whole message, up to the
// server's receive limit), calls waiting to be read, and the bytes of the
// calls read and not yet finished. Calls waiting to be read are started in
// turn across SEs as read slots come free.
//
// Thread-safe. A start function runs outside the admission's lock, on the
// thread whose read ended.
class CallAdmission {
 public:
  struct Limits {
    size_t reads_per_se = 2;
    size_t reads_in_all = 32;
    size_t unread_per_se = 256;
    size_t unread_in_all = 4096;
    size_t bytes_per_se = 1024 * 1024;
    size_t bytes_in_all = 16 * 1024 * 1024;
  };
  enum class Read {
    kNow,      // a read slot is the caller's: read at once
    kLater,    // start runs once a slot is the call's
    kSeFull,   // its SE's calls waiting to be read fill its line
    kAllFull,  // calls waiting to be read fill every line's share
  };
  enum class Hold {
    kHeld,
    kSeFull,   // the SE's calls would hold more than bytes_per_se
    kAllFull,  // all calls would hold more than bytes_in_all
  };

  explicit CallAdmission(Limits limits) : limits_(limits) {}
  CallAdmission() : CallAdmission(Limits{}) {}
  const Limits& limits() const { return limits_; }

  // A call of se whose message is still to be read.
  Read Offer(const std::string& se, std::function<void()> start);
  // The read of a call of se that had a slot ended: the slot goes to the
  // next call waiting in turn.
  void ReadDone(const std::string& se);
  // bytes held by a call of se from its read until it ends, or why not.
  Hold Take(const std::string& se, size_t bytes);
  void Give(const std::string& se, size_t bytes);

  size_t BytesHeld() const;
  size_t BytesHeld(const std::string& se) const;
  size_t Reading() const;
  size_t Unread() const;

 private:
  struct Line {
    size_t reading = 0;
    size_t bytes = 0;
    std::deque<std::function<void()>> unread;
    bool in_turn = false;
  };
  // The calls that may start reading now, taken out of their lines.
  void StartWaitingLocked(std::vector<std::function<void()>>* run) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ForgetIfIdleLocked(const std::string& se) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Limits limits_;
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, Line> lines_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> turns_ ABSL_GUARDED_BY(mu_);  // SEs with calls waiting to be read
  size_t reading_ ABSL_GUARDED_BY(mu_) = 0;
  size_t unread_ ABSL_GUARDED_BY(mu_) = 0;
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

// The guarded endpoint's handler of all three methods, and what tests read
// of it.
class GuardedCalls {
 public:
  virtual ~GuardedCalls() = default;
  virtual const CallAdmission& admission() const = 0;
};
struct GuardedEndpoint {
  std::unique_ptr<grpc::CallbackGenericService> service;
  GuardedCalls* calls = nullptr;  // owned by service
};
GuardedEndpoint MakeGuardedEndpoint(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                                    std::shared_ptr<Subscriptions> subscriptions,
                                    CallAdmission::Limits limits = {});

}  // namespace kuv::controller::sedatastore
