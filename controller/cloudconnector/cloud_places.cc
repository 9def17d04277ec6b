#include "controller/cloudconnector/cloud_places.h"

#include <algorithm>
#include <utility>

namespace kuv::controller::cloudconnector {

CloudPlaces::Place::Place(Place&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      cloud_(std::move(other.cloud_)),
      since_(other.since_),
      refusal_(other.refusal_) {}

CloudPlaces::Place& CloudPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    cloud_ = std::move(other.cloud_);
    since_ = other.since_;
    refusal_ = other.refusal_;
  }
  return *this;
}

CloudPlaces::Place::~Place() { Release(); }

void CloudPlaces::Place::Release() {
  if (pool_ == nullptr) return;
  std::exchange(pool_, nullptr)->Give(cloud_, since_);
}

CloudPlaces::~CloudPlaces() { Close(); }

CloudPlaces::Clock::time_point CloudPlaces::GiveUpAt(const std::multiset<Clock::time_point>& holders,
                                                     Clock::time_point last_end) const {
  // Nobody holds a place: whatever blocks the call ends without them.
  if (holders.empty()) return Clock::time_point::max();
  return std::max(last_end, *holders.begin()) + options_.patience;
}

CloudPlaces::Place CloudPlaces::Take(const std::string& cloud, std::optional<Clock::time_point> deadline) {
  Place out;
  std::unique_lock lock(mu_);
  Cloud& c = clouds_[cloud];
  const uint64_t ticket = next_ticket_++;
  bool queued = false;
  for (;;) {
    if (closed_) {
      out.refusal_ = Refusal::kClosed;
      break;
    }
    const Clock::time_point now = Clock::now();
    const bool first = c.waiting.empty() || c.waiting.front() == ticket;
    const bool cloud_room = static_cast<int>(c.holders.size()) < options_.per_cloud;
    const bool total_room = static_cast<int>(all_holders_.size()) < options_.total;
    if (first && cloud_room && total_room) {
      c.holders.insert(now);
      all_holders_.insert(now);
      out.pool_ = this;
      out.cloud_ = cloud;
      out.since_ = now;
      break;
    }
    // What holds the call back: its cloud's answers (or the earlier calls
    // of its cloud, which wait for them), else those of every cloud.
    const bool by_cloud = !cloud_room || (!first && total_room);
    const Clock::time_point give_up =
        by_cloud ? GiveUpAt(c.holders, c.last_end) : GiveUpAt(all_holders_, all_last_end_);
    if (now >= give_up || (deadline.has_value() && now >= *deadline)) {
      out.refusal_ = by_cloud ? Refusal::kCloud : Refusal::kTotal;
      break;
    }
    if (!queued) {
      c.waiting.push_back(ticket);
      queued = true;
    }
    const Clock::time_point until = deadline.has_value() ? std::min(give_up, *deadline) : give_up;
    if (until == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
  }
  if (queued) {
    c.waiting.erase(std::find(c.waiting.begin(), c.waiting.end(), ticket));
    // The next call in line may go now.
    cv_.notify_all();
  }
  if (c.holders.empty() && c.waiting.empty()) clouds_.erase(cloud);
  return out;
}

void CloudPlaces::Give(const std::string& cloud, Clock::time_point since) {
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    if (auto it = all_holders_.find(since); it != all_holders_.end()) all_holders_.erase(it);
    all_last_end_ = now;
    if (auto c = clouds_.find(cloud); c != clouds_.end()) {
      if (auto it = c->second.holders.find(since); it != c->second.holders.end()) c->second.holders.erase(it);
      c->second.last_end = now;
      if (c->second.holders.empty() && c->second.waiting.empty()) clouds_.erase(c);
    }
  }
  cv_.notify_all();
}

void CloudPlaces::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

int CloudPlaces::Held(const std::string& cloud) {
  std::lock_guard lock(mu_);
  auto c = clouds_.find(cloud);
  return c == clouds_.end() ? 0 : static_cast<int>(c->second.holders.size());
}

int CloudPlaces::Held() {
  std::lock_guard lock(mu_);
  return static_cast<int>(all_holders_.size());
}

}  // namespace kuv::controller::cloudconnector
