// CloudPlaces: the bound on the service's answers that wait on a cloud's
// EC2 (reads answered by the agent, update-VIP calls). Each such answer
// holds one of the task queue's few workers while it waits, so:
// - at most `per_cloud` of one cloud's answers wait on it at once, so that
//   a cloud whose EC2 hangs holds no more than that many workers and every
//   other cloud is still answered;
// - at most `total` answers of all clouds wait at once, so that some
//   workers always stay free for the calls that only queue work, however
//   many clouds hang;
// - a call that finds no place waits for one, in turn with the other calls
//   of its cloud, for as long as its caller waits and the answers holding
//   the places keep ending: once `patience` has passed without one of them
//   ending (counted from the last that ended, or from when the oldest
//   began), the cloud does not answer, and the call (and every later one,
//   until an answer ends) is refused at once as busy.
// A flood of calls to a cloud that answers therefore waits its turn; the
// calls of a cloud that hangs are refused.
//
// Thread-safe. A Place gives its place back when it goes; the pool must
// outlive its places.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"

namespace kuv::controller::cloudconnector {

class CloudPlaces {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int per_cloud = 8;
    int total = 12;
    std::chrono::milliseconds patience{5000};
  };

  // Why a call got no place.
  enum class Refusal { kNone, kCloud, kTotal, kClosed };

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

  explicit CloudPlaces(Options options) : options_(options) {}
  ~CloudPlaces();
  CloudPlaces(const CloudPlaces&) = delete;
  CloudPlaces& operator=(const CloudPlaces&) = delete;

  const Options& options() const { return options_; }

  // A place for an answer of `cloud`, waiting for one (see above) up to
  // `deadline` (none: the patience alone ends the wait).
  Place Take(const std::string& cloud, std::optional<Clock::time_point> deadline);

  // Refuses every later call and ends every wait now (the service stops).
  void Close();

  // The answers that hold a place now (of one cloud; of all).
  int Held(const std::string& cloud);
  int Held();

 private:
  struct Cloud {
    std::multiset<Clock::time_point> holders;  // when each began
    Clock::time_point last_end{};              // when the last answer ended
    std::deque<uint64_t> waiting;              // tickets, in arrival order
  };

  void Give(const std::string& cloud, Clock::time_point since);
  // When a call blocked by the holders of `holders` (who last gave one back
  // at `last_end`) stops waiting for them.
  Clock::time_point GiveUpAt(const std::multiset<Clock::time_point>& holders, Clock::time_point last_end) const;

  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Cloud> clouds_ ABSL_GUARDED_BY(mu_);
  std::multiset<Clock::time_point> all_holders_ ABSL_GUARDED_BY(mu_);
  Clock::time_point all_last_end_ ABSL_GUARDED_BY(mu_){};
  uint64_t next_ticket_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace kuv::controller::cloudconnector
