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

CloudPlaces::CloudPlaces(Options options)
    : options_(options), timer_([this](std::stop_token stop) { TimerLoop(stop); }) {}

CloudPlaces::~CloudPlaces() { Close(); }

CloudPlaces::Clock::time_point CloudPlaces::StallsAt(const Cloud& c) const {
  // Holding nothing, a cloud waits on nothing.
  if (c.holders.empty()) return Clock::time_point::max();
  return std::max(c.last_end, *c.holders.begin()) + options_.patience;
}

int CloudPlaces::CountedLocked(Clock::time_point now) const {
  int n = 0;
  for (const auto& [name, c] : clouds_) {
    if (!Stalled(c, now)) n += static_cast<int>(c.holders.size());
  }
  return n;
}

CloudPlaces::Place CloudPlaces::GrantLocked(const std::string& name, Cloud& c, Clock::time_point now) {
  c.holders.insert(now);
  Place p;
  p.pool_ = this;
  p.cloud_ = name;
  p.since_ = now;
  return p;
}

void CloudPlaces::PumpLocked(Clock::time_point now, Outcomes* out) {
  auto refuse = [&](Waiter& w, Refusal why) {
    Place p;
    p.refusal_ = why;
    out->emplace_back(std::move(w.granted), std::move(p));
    --waiting_;
  };
  // Refusals first: a stalled cloud that is full takes no call, and a call
  // whose caller stopped waiting is answered as what held it back.
  const bool total_full = CountedLocked(now) >= options_.total;
  for (auto& [name, c] : clouds_) {
    const bool cloud_full = static_cast<int>(c.holders.size()) >= options_.per_cloud;
    const bool stalled_full = cloud_full && Stalled(c, now);
    for (auto it = c.waiting.begin(); it != c.waiting.end();) {
      const bool gone = it->deadline.has_value() && now >= *it->deadline;
      if (closed_ || stalled_full || gone) {
        refuse(*it, closed_ ? Refusal::kClosed : (cloud_full || !total_full) ? Refusal::kCloud : Refusal::kTotal);
        it = c.waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Then the places, shared across the clouds that answer: each cloud with
  // calls waiting takes its turn, the one holding the fewest places first
  // (its earliest call deciding between equals), and a cloud below its fair
  // part of the total is served even when the total is taken, by clouds
  // that each hold more than theirs or by more clouds than the total has
  // places. So a cloud whose own calls are few never waits behind the
  // backlog of slow or hung clouds, and a cloud above its fair part takes
  // nothing more while another waits: the total comes back to the fair
  // parts as the answers of the clouds above theirs end.
  int counted = CountedLocked(now);
  int sharing = 0;
  for (const auto& [name, c] : clouds_) {
    if (!Stalled(c, now) && (!c.holders.empty() || !c.waiting.empty())) ++sharing;
  }
  const int fair = std::max(1, options_.total / std::max(1, sharing));
  for (;;) {
    Cloud* best = nullptr;
    const std::string* best_name = nullptr;
    for (auto& [name, c] : clouds_) {
      const int held = static_cast<int>(c.holders.size());
      if (c.waiting.empty() || held >= options_.per_cloud) continue;
      // A stalled cloud's places do not count against the total.
      if (counted >= options_.total && held >= fair && !Stalled(c, now)) continue;
      if (best == nullptr) {
        best = &c;
        best_name = &name;
        continue;
      }
      const int best_held = static_cast<int>(best->holders.size());
      if (held < best_held || (held == best_held && c.waiting.front().ticket < best->waiting.front().ticket)) {
        best = &c;
        best_name = &name;
      }
    }
    if (best == nullptr) break;
    const bool stalled = Stalled(*best, now);
    Waiter w = std::move(best->waiting.front());
    best->waiting.pop_front();
    --waiting_;
    out->emplace_back(std::move(w.granted), GrantLocked(*best_name, *best, now));
    if (!stalled) ++counted;
  }
  for (auto it = clouds_.begin(); it != clouds_.end();) {
    it = it->second.holders.empty() && it->second.waiting.empty() ? clouds_.erase(it) : std::next(it);
  }
}

CloudPlaces::Clock::time_point CloudPlaces::NextEventLocked(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (waiting_ == 0) return next;
  for (const auto& [name, c] : clouds_) {
    for (const Waiter& w : c.waiting) {
      if (w.deadline.has_value()) next = std::min(next, *w.deadline);
    }
    // A cloud that stalls refuses its waiting calls, or leaves room in the
    // total for the others'.
    if (const Clock::time_point at = StallsAt(c); at > now) next = std::min(next, at);
  }
  return next;
}

void CloudPlaces::Run(Outcomes& out) {
  for (auto& [granted, place] : out) granted(std::move(place));
  out.clear();
}

void CloudPlaces::Take(const std::string& cloud, std::optional<Clock::time_point> deadline, Granted granted) {
  Outcomes out;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    Cloud& c = clouds_[cloud];
    Place refused;
    if (closed_) {
      refused.refusal_ = Refusal::kClosed;
    } else if (c.waiting.size() >= options_.max_waiting) {
      refused.refusal_ = Refusal::kCloudLine;
    } else if (waiting_ >= options_.max_waiting_total) {
      refused.refusal_ = Refusal::kTotalLine;
    }
    if (refused.refusal_ != Refusal::kNone) {
      if (c.holders.empty() && c.waiting.empty()) clouds_.erase(cloud);
      out.emplace_back(std::move(granted), std::move(refused));
    } else {
      c.waiting.push_back(Waiter{next_ticket_++, deadline, std::move(granted)});
      ++waiting_;
      PumpLocked(now, &out);
    }
    ++changes_;
  }
  // The timer looks again at what waits.
  cv_.notify_all();
  Run(out);
}

void CloudPlaces::Give(const std::string& cloud, Clock::time_point since) {
  Outcomes out;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    if (auto c = clouds_.find(cloud); c != clouds_.end()) {
      if (auto it = c->second.holders.find(since); it != c->second.holders.end()) c->second.holders.erase(it);
      c->second.last_end = now;
    }
    PumpLocked(now, &out);
    ++changes_;
  }
  cv_.notify_all();
  Run(out);
}

void CloudPlaces::Close() {
  Outcomes out;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    PumpLocked(Clock::now(), &out);
    ++changes_;
  }
  cv_.notify_all();
  Run(out);
  // Nothing waits any more: the timer is done.
  std::lock_guard join(timer_mu_);
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

void CloudPlaces::TimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    Outcomes out;
    const Clock::time_point now = Clock::now();
    PumpLocked(now, &out);
    if (!out.empty()) {
      lock.unlock();
      Run(out);
      lock.lock();
      continue;
    }
    const Clock::time_point next = NextEventLocked(now);
    const uint64_t seen = changes_;
    const auto changed = [&] { return changes_ != seen; };
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, stop, changed);
    } else {
      cv_.wait_until(lock, stop, next, changed);
    }
  }
}

int CloudPlaces::Held(const std::string& cloud) {
  std::lock_guard lock(mu_);
  auto c = clouds_.find(cloud);
  return c == clouds_.end() ? 0 : static_cast<int>(c->second.holders.size());
}

int CloudPlaces::Held() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [name, c] : clouds_) n += static_cast<int>(c.holders.size());
  return n;
}

size_t CloudPlaces::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace kuv::controller::cloudconnector
