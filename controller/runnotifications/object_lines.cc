#include "controller/runnotifications/object_lines.h"

#include <glog/logging.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "absl/strings/str_format.h"
#include "controller/runnotifications/texts.h"
#include "utils/log_safe.h"

namespace kuv::controller::runnotifications {
namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The extra and the state of the item the calling worker runs.
thread_local std::any* t_extra = nullptr;
thread_local std::any* t_state = nullptr;

// What a run asked for in place of finishing its notification.
struct ParkRequest {
  bool asked = false;
  ObjectLines::Done done;
  std::chrono::steady_clock::time_point at;
  bool step_first = false;  // its step runs first (StepFirst)
};
thread_local ParkRequest t_park;
// Whether the item the calling worker runs keeps a step, or is one.
thread_local bool t_has_step = false;
thread_local bool t_is_step = false;
// The pool and the line whose notification the calling worker runs.
thread_local ObjectLines* t_lines = nullptr;
thread_local const std::string* t_key = nullptr;
thread_local const infra::Notification* t_running = nullptr;

// A notification with messages of its own.
infra::Notification DeepCopy(const infra::Notification& n) {
  infra::Notification c = n;
  for (std::shared_ptr<google::protobuf::Message>* m : {&c.config, &c.runtime}) {
    if (*m == nullptr) continue;
    std::shared_ptr<google::protobuf::Message> own((*m)->New());
    own->CopyFrom(**m);
    *m = std::move(own);
  }
  return c;
}

std::string What(const infra::Notification& n) {
  return absl::StrFormat(kHandling, utils::LogSafe(n.type), utils::LogSafe(n.table), utils::LogSafe(n.uuid));
}

}  // namespace

ObjectLines::ObjectLines(std::string name, Limits limits, Run run, Merge merge, Fold fold)
    : name_(std::move(name)),
      limits_(limits),
      run_(std::move(run)),
      merge_(std::move(merge)),
      fold_(std::move(fold)) {
  const int n = std::max(limits_.workers, 1);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) worker_states_.push_back(std::make_unique<Worker>());
  for (int i = 0; i < n; ++i) workers_.emplace_back([this, w = worker_states_[i].get()] { Loop(*w); });
  watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

ObjectLines::~ObjectLines() { Close(); }

std::string ObjectLines::GroupOf(const infra::Notification& n) const { return limits_.table_turns ? n.table : ""; }

bool ObjectLines::Submit(const std::string& key, infra::Notification n, Done done) {
  Done merged_away;
  {
    std::unique_lock lock(mu_);
    std::list<Blocked>::iterator blocked = blocked_.end();
    for (;;) {
      if (closed_) {
        if (blocked != blocked_.end()) blocked_.erase(blocked);
        return false;
      }
      auto it = lines_.find(key);
      if (it != lines_.end() && !it->second.items.empty() && merge_ && merge_(it->second.items.back().n, n)) {
        // The later one takes the earlier one's place in line.
        Item& last = it->second.items.back();
        merged_away = std::move(last.done);
        KeepStep(last, /*copy=*/false);
        last.n = std::move(n);
        last.done = std::move(done);
        ++merged_;
        break;
      }
      const bool line_full = it != lines_.end() && it->second.items.size() >= std::max<size_t>(limits_.per_object, 1);
      if (line_full && fold_) {
        // The line may not grow: its last waiting one stands for this one
        // too, and both are finished together.
        Item& last = it->second.items.back();
        KeepStep(last, /*copy=*/true);
        fold_(last.n, last.extra, std::move(n));
        last.folded.push_back(std::move(done));
        ++folded_;
        break;
      }
      // Behind a held notification it takes none of the pool's room: the
      // later changes of however many held objects never fill the pool and
      // hold back the others' delivery. Its line's own bound (and the fold
      // beyond it) keeps each held object's backlog small.
      const bool behind_held = it != lines_.end() && it->second.held;
      if (!line_full && (behind_held || waiting_ - behind_ < std::max<size_t>(limits_.capacity, 1))) {
        if (it == lines_.end()) {
          it = lines_.emplace(key, Line{}).first;
          it->second.table = GroupOf(n);
        }
        Line& line = it->second;
        line.items.push_back(Item{std::move(n), std::move(done)});
        ++waiting_;
        if (behind_held) {
          ++behind_;
        } else {
          AddPendingLocked(line.table, 1);
          MakeReadyLocked(key, line);
        }
        break;
      }
      if (blocked == blocked_.end()) {
        blocked = blocked_.insert(blocked_.end(), Blocked{What(n), line_full ? kLineFull : kPoolFull, Clock::now()});
      }
      room_cv_.wait(lock);
    }
    if (blocked != blocked_.end()) blocked_.erase(blocked);
  }
  if (merged_away) merged_away();
  return true;
}

void ObjectLines::KeepStep(Item& item, bool copy) {
  if (item.step.has_value()) return;
  item.step = copy ? DeepCopy(item.n) : std::move(item.n);
}

void ObjectLines::MergeNewerLocked(Line& line, Item& item, std::vector<Done>& superseded) {
  // The object's newer notifications that carry all it does stand for it:
  // the next try writes the newest state, with what the earlier tries
  // kept, so that an object whose change waits long (a row it names that
  // never comes) is held once, whatever arrives behind it. A step runs as
  // it is: the newer one waits behind it for it.
  bool merged = false;
  while (merge_ && !item.is_step && !item.extra.has_value() && !line.items.empty() &&
         !line.items.front().extra.has_value() && merge_(item.n, line.items.front().n)) {
    Item& newer = line.items.front();
    superseded.push_back(std::move(item.done));
    for (Done& d : item.folded) superseded.push_back(std::move(d));
    KeepStep(item, /*copy=*/false);
    item.n = std::move(newer.n);
    item.done = std::move(newer.done);
    item.folded = std::move(newer.folded);
    line.items.pop_front();
    --waiting_;
    --behind_;
    ++merged_;
    merged = true;
  }
  if (merged) room_cv_.notify_all();
}

void ObjectLines::MakeReadyLocked(const std::string& key, Line& line) {
  if (line.ready || line.running || line.parked || line.items.empty()) return;
  line.ready = true;
  groups_[line.table].ready.push_back(key);
  if (!turns_.empty() && turns_.front() == line.table) WakeLocked(1);
}

void ObjectLines::WakeLocked(size_t n) {
  for (; n > 0 && !idle_.empty(); --n) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
  }
}

ObjectLines::Group* ObjectLines::ServedLocked() {
  if (turns_.empty()) return nullptr;
  auto it = groups_.find(turns_.front());
  if (it == groups_.end()) return nullptr;
  Group& group = it->second;
  if (group.ready.empty() && (group.again.empty() || !AgainAllowedLocked())) return nullptr;
  return &group;
}

bool ObjectLines::AgainAllowedLocked() const {
  const int most = limits_.again_workers > 0 ? limits_.again_workers : std::max(1, limits_.workers / 2);
  return running_again_ < most;
}

ObjectLines::Clock::time_point ObjectLines::DueLocked(Clock::time_point now) {
  while (!wake_.empty() && (closed_ || wake_.begin()->first <= now)) {
    const std::string key = wake_.begin()->second;
    wake_.erase(wake_.begin());
    auto line = lines_.find(key);
    if (line == lines_.end()) continue;
    // Its time has come: it takes its table's turn again, as a notification
    // arriving now would (while it was parked it held none).
    AddPendingLocked(line->second.table, 1);
    groups_[line->second.table].again.push_back(key);
    if (!turns_.empty() && turns_.front() == line->second.table) WakeLocked(1);
  }
  return wake_.empty() ? Clock::time_point::max() : wake_.begin()->first;
}

void ObjectLines::AddPendingLocked(const std::string& table, size_t n) {
  if (n == 0) return;
  Group& group = groups_[table];
  if (group.pending == 0) {
    // Its turn comes after those of the tables already waiting.
    turns_.push_back(table);
    if (turns_.size() == 2) others_since_ = Clock::now();
  }
  group.pending += static_cast<int>(n);
}

void ObjectLines::RemovePendingLocked(const std::string& table, size_t n) {
  if (n == 0) return;
  auto it = groups_.find(table);
  if (it == groups_.end()) return;
  it->second.pending -= static_cast<int>(n);
  if (it->second.pending > 0) return;
  // Its turn is over: nothing of it waits or runs.
  groups_.erase(it);
  turns_.remove(table);
  others_since_ = Clock::now();
  if (!turns_.empty()) {
    auto next = groups_.find(turns_.front());
    if (next != groups_.end()) WakeLocked(next->second.ready.size() + next->second.again.size());
  }
}

void ObjectLines::BringForwardLocked(const std::string& table, Clock::time_point now) {
  auto [last, first_time] = brought_forward_.try_emplace(table, now);
  if (!first_time) {
    if (now - last->second < limits_.bring_forward_every) return;
    last->second = now;
  }
  for (auto it = wake_.upper_bound(now); it != wake_.end();) {
    auto parked = parked_.find(it->second);
    if (parked == parked_.end() || parked->second.item.n.table != table) {
      ++it;
      continue;
    }
    const std::string key = it->second;
    it = wake_.erase(it);
    parked->second.at = now;
    wake_.emplace(now, key);
  }
  DueLocked(now);
}

void ObjectLines::Loop(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    Group* group = ServedLocked();
    if (group == nullptr) {
      if (closed_ && waiting_ == 0 && parked_.empty()) return;
      // Idle, on top of the others: the next work wakes this one first.
      self.woken = false;
      idle_.push_back(&self);
      self.cv.wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return self.woken; });
      continue;
    }
    std::string key;
    Item item;
    std::vector<Done> superseded;  // finished once the lock is let go
    // A parked one whose time has come goes first, within its share of the
    // workers.
    const bool again = !group->again.empty() && AgainAllowedLocked();
    if (again) {
      key = std::move(group->again.front());
      group->again.pop_front();
      auto parked = parked_.find(key);
      item = std::move(parked->second.item);
      parked_.erase(parked);
      Line& held_line = lines_.at(key);
      held_line.parked = false;
      ++running_again_;
      MergeNewerLocked(held_line, item, superseded);
    } else {
      key = std::move(group->ready.front());
      group->ready.pop_front();
      Line& waiting = lines_.at(key);
      waiting.ready = false;
      item = std::move(waiting.items.front());
      waiting.items.pop_front();
      --waiting_;
      room_cv_.notify_all();
    }
    Line& line = lines_.at(key);
    line.running = true;
    line.woken = false;
    line.since = Clock::now();
    line.what = What(item.n);
    // The last one taken after the close: the idle ones may end.
    if (closed_ && waiting_ == 0 && parked_.empty()) WakeLocked(idle_.size());
    lock.unlock();
    for (const Done& d : superseded) d();
    superseded.clear();
    Done finish = std::move(item.done);
    if (!item.folded.empty()) {
      finish = [first = std::move(finish), rest = std::move(item.folded)] {
        first();
        for (const Done& d : rest) d();
      };
      item.folded.clear();
    }
    t_extra = &item.extra;
    t_state = &item.state;
    t_has_step = item.step.has_value();
    t_is_step = item.is_step;
    t_lines = this;
    t_key = &key;
    t_running = &item.n;
    t_park = ParkRequest{};
    try {
      run_(item.n, std::move(finish));
    } catch (const std::exception& e) {
      LOG(ERROR) << name_ << ": " << What(item.n) << ": " << e.what();
    }
    ParkRequest park = std::move(t_park);
    t_park = ParkRequest{};
    t_extra = nullptr;
    t_state = nullptr;
    t_lines = nullptr;
    t_key = nullptr;
    t_running = nullptr;
    t_has_step = t_is_step = false;
    const std::string item_table = item.n.table;
    if (park.asked) {
      item.done = std::move(park.done);
    } else {
      item = Item{};  // what it holds goes before the lock is taken again
    }
    lock.lock();
    if (park.asked && closed_) {
      // Closed: a notification parked again is finished as it is.
      park.asked = false;
      Done finish_now = std::move(item.done);
      lock.unlock();
      finish_now();
      item = Item{};
      lock.lock();
    }
    if (again) --running_again_;
    auto it = lines_.find(key);
    Line& done_line = it->second;
    done_line.running = false;
    done_line.what.clear();
    const std::string table = done_line.table;
    if (park.asked) {
      // Its line stays held, its notifications waiting behind it. Neither
      // it nor they keep their table's turn or the pool's room meanwhile:
      // what waits for a held row holds nothing that other objects need.
      size_t left = 1;
      if (!done_line.held) {
        done_line.held = true;
        behind_ += done_line.items.size();
        left += done_line.items.size();
        if (!done_line.items.empty()) room_cv_.notify_all();
      }
      if (park.step_first && item.step.has_value()) {
        // The step takes the parked place, due at once (its own notification
        // was finished when it was merged or folded away); the notification
        // waits first behind it.
        Item step;
        step.n = std::move(*item.step);
        step.done = [] {};
        step.is_step = true;
        item.step.reset();
        done_line.items.push_front(std::move(item));
        ++waiting_;
        ++behind_;
        item = std::move(step);
        park.at = Clock::now();
      }
      if (done_line.woken) park.at = std::min(park.at, Clock::now());
      done_line.parked = true;
      parked_.emplace(key, ParkedItem{std::move(item), park.at});
      wake_.emplace(park.at, key);
      watch_wake_ = true;
      watch_cv_.notify_all();
      RemovePendingLocked(table, left);
      continue;
    }
    const bool was_held = done_line.held;
    if (was_held) {
      // Written at last: the notifications behind it wait as any do.
      done_line.held = false;
      behind_ -= done_line.items.size();
      AddPendingLocked(table, done_line.items.size());
      if (limits_.bring_forward_every.count() > 0) BringForwardLocked(item_table, Clock::now());
    }
    if (done_line.items.empty()) {
      lines_.erase(it);
    } else {
      MakeReadyLocked(key, done_line);
    }
    RemovePendingLocked(table, 1);
    if (closed_ && waiting_ == 0 && parked_.empty()) WakeLocked(idle_.size());
    if (was_held && limits_.held_ended) {
      lock.unlock();
      limits_.held_ended();
      lock.lock();
    }
  }
}

std::vector<std::string> ObjectLines::ReportLocked(Clock::time_point now) {
  std::vector<std::string> out;
  const auto after = limits_.report_after;
  // A turn kept while other tables wait.
  if (limits_.table_turns && turns_.size() > 1 && now - others_since_ >= after) {
    if (now >= next_turn_report_) {
      int others = 0;
      for (auto t = std::next(turns_.begin()); t != turns_.end(); ++t) others += groups_[*t].pending;
      out.push_back(absl::StrFormat(kTurnHeld, name_, utils::LogSafe(turns_.front()), Seconds(now - others_since_),
                                    others, static_cast<int>(turns_.size() - 1)));
      next_turn_report_ = now + limits_.report_every;
    }
  } else {
    next_turn_report_ = Clock::time_point{};
  }
  // Notifications running long, each holding a worker.
  int running_long = 0;
  const Line* longest = nullptr;
  for (const auto& [key, line] : lines_) {
    if (!line.running || now - line.since < after) continue;
    ++running_long;
    if (longest == nullptr || line.since < longest->since) longest = &line;
  }
  if (longest != nullptr) {
    if (now >= next_running_report_) {
      out.push_back(absl::StrFormat(kRunningLong, name_, running_long, Seconds(after), longest->what,
                                    Seconds(now - longest->since), static_cast<int>(waiting_)));
      next_running_report_ = now + limits_.report_every;
    }
  } else {
    next_running_report_ = Clock::time_point{};
  }
  // A delivery held up for room.
  if (!blocked_.empty() && now - blocked_.front().since >= after) {
    if (now >= next_blocked_report_) {
      const Blocked& b = blocked_.front();
      out.push_back(absl::StrFormat(kRoomWait, name_, b.what, Seconds(now - b.since), b.reason));
      next_blocked_report_ = now + limits_.report_every;
    }
  } else {
    next_blocked_report_ = Clock::time_point{};
  }
  return out;
}

void ObjectLines::Watch(std::stop_token stop) {
  const auto tick = std::clamp<std::chrono::milliseconds>(limits_.report_after / 4, std::chrono::milliseconds(10),
                                                          std::chrono::milliseconds(1000));
  std::unique_lock lock(mu_);
  Clock::time_point next_report = Clock::now() + tick;
  while (!stop.stop_requested()) {
    // Parked notifications whose time has come are handed to the workers;
    // a notification parked meanwhile wakes this to look at its time.
    const Clock::time_point next_due = DueLocked(Clock::now());
    watch_cv_.wait_until(lock, stop, std::min(next_report, next_due),
                         [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return watch_wake_; });
    watch_wake_ = false;
    if (stop.stop_requested()) return;
    const Clock::time_point now = Clock::now();
    DueLocked(now);
    if (now < next_report) continue;
    next_report = now + tick;
    std::vector<std::string> lines = ReportLocked(now);
    if (lines.empty()) continue;
    lock.unlock();
    for (const std::string& l : lines) LOG(WARNING) << l;
    lock.lock();
  }
}

void ObjectLines::Close() {
  std::call_once(joined_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      DueLocked(Clock::now());  // every parked one runs again now
      WakeLocked(idle_.size());
    }
    room_cv_.notify_all();
    for (std::thread& w : workers_) w.join();
    watcher_.request_stop();
  });
}

size_t ObjectLines::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t ObjectLines::BehindParked() const {
  std::lock_guard lock(mu_);
  return behind_;
}

size_t ObjectLines::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

uint64_t ObjectLines::Merged() const {
  std::lock_guard lock(mu_);
  return merged_;
}

uint64_t ObjectLines::Folded() const {
  std::lock_guard lock(mu_);
  return folded_;
}

std::any* ObjectLines::CurrentExtra() { return t_extra; }

bool ObjectLines::CurrentHasStep() { return t_has_step; }

bool ObjectLines::CurrentIsStep() { return t_is_step; }

void ObjectLines::StepFirst(Done done) {
  t_park = ParkRequest{true, std::move(done), Clock::now(), /*step_first=*/true};
}

void ObjectLines::Wake(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(key);
  if (it == lines_.end()) return;
  Line& line = it->second;
  if (line.running) {
    line.woken = true;
    return;
  }
  if (line.parked) DueNowLocked(key, Clock::now());
}

void ObjectLines::DueNowLocked(const std::string& key, Clock::time_point now) {
  auto parked = parked_.find(key);
  if (parked == parked_.end() || parked->second.at <= now) return;
  for (auto [at, end] = wake_.equal_range(parked->second.at); at != end; ++at) {
    if (at->second == key) {
      wake_.erase(at);
      break;
    }
  }
  parked->second.at = now;
  wake_.emplace(now, key);
  DueLocked(now);
}

std::any* ObjectLines::CurrentState() { return t_state; }

bool ObjectLines::CurrentHasNewer() {
  if (t_lines == nullptr) return false;
  ObjectLines& self = *t_lines;
  std::lock_guard lock(self.mu_);
  auto it = self.lines_.find(*t_key);
  if (it == self.lines_.end() || it->second.items.empty() || !self.merge_) return false;
  const Item& next = it->second.items.front();
  return !next.extra.has_value() && (t_extra == nullptr || !t_extra->has_value()) && !t_is_step &&
         self.merge_(*t_running, next.n);
}

std::optional<ObjectLines::Taken> ObjectLines::TakeParked(const std::string& key) {
  std::vector<Done> superseded;
  std::optional<Taken> out;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    if (it == lines_.end() || !it->second.parked || it->second.running) return std::nullopt;
    Line& line = it->second;
    auto parked = parked_.find(key);
    if (parked == parked_.end() || parked->second.item.is_step || parked->second.item.extra.has_value()) {
      return std::nullopt;
    }
    const Clock::time_point at = parked->second.at;
    bool scheduled = false;
    for (auto [w, end] = wake_.equal_range(at); w != end; ++w) {
      if (w->second == key) {
        wake_.erase(w);
        scheduled = true;
        break;
      }
    }
    if (!scheduled) {
      // Its time had come: it waited for a worker, keeping its table's turn.
      if (auto group = groups_.find(line.table); group != groups_.end()) {
        std::erase(group->second.again, key);
      }
      RemovePendingLocked(line.table, 1);
    }
    Item item = std::move(parked->second.item);
    parked_.erase(parked);
    line.parked = false;
    line.running = true;
    line.woken = false;
    line.since = Clock::now();
    MergeNewerLocked(line, item, superseded);
    line.what = What(item.n);
    auto [kept, unused] = taken_.insert_or_assign(key, std::move(item));
    (void)unused;
    out = Taken{&kept->second.n, &kept->second.state, at};
  }
  for (const Done& d : superseded) d();
  return out;
}

void ObjectLines::GiveBack(const std::string& key, Clock::time_point at) {
  std::lock_guard lock(mu_);
  auto taken = taken_.find(key);
  if (taken == taken_.end()) return;
  Line& line = lines_.at(key);
  line.running = false;
  line.what.clear();
  const Clock::time_point now = Clock::now();
  if (line.woken || closed_) at = std::min(at, now);
  line.woken = false;
  line.parked = true;
  parked_.emplace(key, ParkedItem{std::move(taken->second), at});
  taken_.erase(taken);
  wake_.emplace(at, key);
  watch_wake_ = true;
  watch_cv_.notify_all();
  DueLocked(now);
}

void ObjectLines::Park(Done done, std::chrono::steady_clock::time_point at) {
  t_park = ParkRequest{true, std::move(done), at};
}

size_t ObjectLines::Parked() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

std::list<std::pair<std::string, int>> ObjectLines::Turns() const {
  std::lock_guard lock(mu_);
  std::list<std::pair<std::string, int>> out;
  for (const std::string& t : turns_) {
    auto it = groups_.find(t);
    out.emplace_back(t, it == groups_.end() ? 0 : it->second.pending);
  }
  return out;
}

}  // namespace kuv::controller::runnotifications
