// CloudPlaces: the bound on the service's answers that wait on a cloud's
// EC2 (reads answered by the agent, update-VIP calls). The answers run on
// threads of the service's own, never on the task queue's; a call waiting
// for a place holds no thread at all. So:
// - at most `per_cloud` of one cloud's answers wait on it at once, so that
//   a cloud whose EC2 hangs holds no more than that many;
// - at most `total` answers of the clouds that answer wait at once. A cloud
//   stalls when none of its answers has ended for `patience` (counted from
//   the last that ended, or from when the oldest began); a stalled cloud's
//   answers stop counting against the total, so that however many clouds
//   hang, the others still find their places;
// - the places are shared across the clouds that answer: a cloud's fair
//   part is the total divided among the clouds that hold counted places or
//   have calls waiting (at least one place). A call that finds no place
//   waits for one until its caller's deadline; the clouds with calls
//   waiting take their turns, the one holding the fewest places first (in
//   arrival order between equals), and a cloud holding less than its fair
//   part is served at once even while the total is taken. The total is
//   passed only so, by at most one fair part per cloud (as large as it was
//   when the cloud came), and comes back as the answers of the clouds
//   above their parts end: none of them takes a place while a cloud
//   holding fewer waits. So however slow, hung or many the other clouds, a
//   cloud whose own calls are few is served at once. While its own cloud
//   is stalled and full, a call is refused at once as busy;
// - at most `max_waiting` calls of one cloud, and `max_waiting_total` of
//   all, wait for a place; one more is refused at once.
// A flood of calls to a cloud that answers therefore waits its turn beside
// the other clouds' calls; the calls of a cloud that hangs are refused.
//
// Thread-safe. The `granted` function of Take runs exactly once: on the
// calling thread when the call is granted or refused at once, else later on
// the thread that frees a place or on the pool's timer; it must not wait.
// A Place gives its place back when it goes; the pool must outlive its
// places.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace kuv::controller::cloudconnector {

class CloudPlaces {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int per_cloud = 8;
    int total = 12;
    std::chrono::milliseconds patience{5000};
    size_t max_waiting = 1000;
    size_t max_waiting_total = 4000;
  };

  // Why a call got no place: its cloud's answers (full and stalled, or its
  // caller stopped waiting while they held it back), those of all clouds,
  // too many calls waiting (of its cloud, of all), or the pool closed.
  enum class Refusal { kNone, kCloud, kTotal, kCloudLine, kTotalLine, kClosed };

  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    bool taken() const { return pool_ != nullptr; }
    Refusal refusal() const { return refusal_; }

   private:
    friend class CloudPlaces;
    void Release();
    CloudPlaces* pool_ = nullptr;
    std::string cloud_;
    Clock::time_point since_{};
    Refusal refusal_ = Refusal::kNone;
  };

  using Granted = std::function<void(Place)>;

  explicit CloudPlaces(Options options);
  // Close.
  ~CloudPlaces();
  CloudPlaces(const CloudPlaces&) = delete;
  CloudPlaces& operator=(const CloudPlaces&) = delete;

  const Options& options() const { return options_; }

  // A place for an answer of `cloud`, handed to `granted` (see above), the
  // call waiting for one up to `deadline` (none: until it is granted or its
  // cloud stalls).
  void Take(const std::string& cloud, std::optional<Clock::time_point> deadline, Granted granted);

  // Refuses every waiting and every later call (the service stops), and
  // joins the timer. REQUIRES: not called from a `granted` function.
  void Close();

  // The answers that hold a place now (of one cloud; of all); the calls
  // that wait for one.
  int Held(const std::string& cloud);
  int Held();
  size_t Waiting();

 private:
  struct Waiter {
    uint64_t ticket = 0;
    std::optional<Clock::time_point> deadline;
    Granted granted;
  };
  struct Cloud {
    std::multiset<Clock::time_point> holders;  // when each began
    Clock::time_point last_end{};              // when the last answer ended
    std::deque<Waiter> waiting;                // in arrival order
  };
  // What a pass decided, run once the lock is let go.
  using Outcomes = std::vector<std::pair<Granted, Place>>;

  void Give(const std::string& cloud, Clock::time_point since);
  // When the cloud stalls (max when it holds no place).
  Clock::time_point StallsAt(const Cloud& c) const;
  bool Stalled(const Cloud& c, Clock::time_point now) const { return now >= StallsAt(c); }
  // The places counted against the total now.
  int CountedLocked(Clock::time_point now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Place GrantLocked(const std::string& name, Cloud& c, Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Grants and refuses what may be now; the next time something changes by
  // itself (a deadline, a cloud that stalls).
  void PumpLocked(Clock::time_point now, Outcomes* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Clock::time_point NextEventLocked(Clock::time_point now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static void Run(Outcomes& out);
  void TimerLoop(std::stop_token stop);

  const Options options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Cloud> clouds_ ABSL_GUARDED_BY(mu_);
  size_t waiting_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t changes_ ABSL_GUARDED_BY(mu_) = 0;  // wakes the timer
  std::mutex timer_mu_;  // held by the Close that joins the timer
  std::jthread timer_;   // last
};

}  // namespace kuv::controller::cloudconnector
