#include "infra/foreign_runs.h"

#include <glog/logging.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "infra/taskqueue_texts.h"
#include "utils/log_safe.h"
#include "utils/start_thread.h"

namespace kuv::infra {
namespace {

using Clock = std::chrono::steady_clock;

// How long a first ask of a run waits for the first look at its lease, so
// that its line says what the stores showed; a store that does not answer
// within it leaves the claim waiting (not known) until the next ask.
constexpr std::chrono::milliseconds kFirstLookWait{250};
// How long a run found gone stays so for its other claims, and how many such
// runs are kept.
constexpr std::chrono::hours kGoneKept{1};
constexpr size_t kMaxGone = 10000;

std::optional<int64_t> CountOf(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

bool SameLease(const LeaseView& a, const LeaseView& b) {
  return a.holder == b.holder && a.count == b.count && a.count_run == b.count_run && a.renewals == b.renewals;
}

// A run named by a count, unless it names a take-over by another uuid's run.
bool PlainRun(const std::string& run) { return !run.empty() && run.find('/') == std::string::npos; }

}  // namespace

ForeignRuns::ForeignRuns(LeaseStores stores, std::chrono::milliseconds idle, std::function<bool()> may_act,
                         std::function<void(const std::string& node)> on_gone)
    : stores_(std::move(stores)), idle_(idle), may_act_(std::move(may_act)), on_gone_(std::move(on_gone)) {}

ForeignRuns::~ForeignRuns() { Stop(); }

void ForeignRuns::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

ForeignRuns::Verdict ForeignRuns::Ask(const std::string& node, const std::string& run, std::optional<int64_t> count,
                                      bool wait_first, std::optional<Clock::time_point> met) {
  const Clock::time_point asked = Clock::now();
  const Clock::time_point since = met.value_or(asked);
  std::unique_lock lock(mu_);
  if (stopped_) return {Verdict::Kind::kNotKnown, kForeignStopping};
  auto g = gone_.find({node, run});
  if (g != gone_.end() && g->second.shown >= since) return {Verdict::Kind::kGone, g->second.why};
  auto [it, added] = watches_.try_emplace(node);
  Watch& w = it->second;
  if (added) w.verdict = {Verdict::Kind::kNotKnown, kForeignNotLookedYet};
  bool fresh = added;
  if (g != gone_.end()) {
    // Found gone, but the claim may have been made since the look that
    // last showed it so (the run back on stores that lost the take-over):
    // looked at again, by a look sent after the claim was met.
    auto [r, new_recheck] = w.rechecks.try_emplace(run, since);
    if (!new_recheck) r->second = std::max(r->second, since);
    fresh = fresh || new_recheck;
  } else {
    w.runs.insert(run);
  }
  if (count.has_value()) w.above = std::max(w.above, *count);
  w.asked = asked;
  if (!thread_.joinable()) {
    absl::StatusOr<std::jthread> t = utils::StartThread([this](std::stop_token stop) { Loop(std::move(stop)); });
    if (!t.ok()) {
      // Asked again at the claim's next start: the claim waits meanwhile.
      const std::string why(t.status().message());
      if (std::exchange(no_thread_, why) != why) LOG(ERROR) << absl::StrFormat(kForeignNoThread, why);
      return {Verdict::Kind::kNotKnown, absl::StrFormat(kForeignNoThread, why)};
    }
    no_thread_.clear();
    thread_ = *std::move(t);
  }
  if (fresh) fresh_ = true;
  cv_.notify_all();
  const auto verdict = [&]() -> Verdict {
    if (auto gone = gone_.find({node, run}); gone != gone_.end() && gone->second.shown >= since) {
      return {Verdict::Kind::kGone, gone->second.why};
    }
    if (auto again = watches_.find(node); again != watches_.end()) return again->second.verdict;
    return {Verdict::Kind::kNotKnown, kForeignNotLookedYet};
  };
  if (fresh && wait_first) {
    // A round that looks at the node computes its list after this ask, and
    // sends its look after that.
    cv_.wait_for(lock, kFirstLookWait, [&] {
      if (stopped_) return true;
      if (auto gone = gone_.find({node, run}); gone != gone_.end() && gone->second.shown >= since) return true;
      auto again = watches_.find(node);
      return again == watches_.end() || again->second.looked_at >= asked;
    });
  }
  return verdict();
}

bool ForeignRuns::Gone(const std::string& node, const std::string& run, Clock::time_point met) {
  std::lock_guard lock(mu_);
  auto g = gone_.find({node, run});
  return g != gone_.end() && g->second.shown >= met;
}

void ForeignRuns::Loop(std::stop_token stop) {
  const auto pause = std::max(stores_.lease / 5, std::chrono::milliseconds(1));
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return stopped_ || !watches_.empty(); });
      if (stop.stop_requested() || stopped_) return;
    }
    Round();
    std::unique_lock lock(mu_);
    // Each look less than a lease after the one before: a renewal between
    // two looks holds the lease past the second. A run asked about anew is
    // looked at at once.
    cv_.wait_for(lock, stop, pause, [&] { return stopped_ || fresh_; });
    if (stop.stop_requested() || stopped_) return;
  }
}

std::string ForeignRuns::Views(const Watch& w) const {
  std::string out;
  for (const std::string& label : stores_.labels) {
    auto it = w.stores.find(label);
    std::string one;
    if (it == w.stores.end() || !it->second.answered) {
      one = absl::StrFormat(kViewNotAnswered, label,
                            it == w.stores.end() || it->second.error.empty() ? std::string(kForeignNotLookedYet)
                                                                             : it->second.error);
    } else {
      const LeaseView& v = it->second.view;
      if (!v.holder.empty()) {
        one = absl::StrFormat(kViewHeld, label, utils::LogSafe(v.holder));
      } else if (v.count.empty()) {
        one = absl::StrFormat(kViewNoTrace, label);
      } else {
        one = absl::StrFormat(kViewLapsed, label, utils::LogSafe(v.count), utils::LogSafe(v.count_run));
      }
      if (!v.given_by.empty()) absl::StrAppend(&one, absl::StrFormat(kViewGiven, utils::LogSafe(v.given_by)));
      if (!v.over.empty()) absl::StrAppend(&one, absl::StrFormat(kViewOver, utils::LogSafe(v.over)));
    }
    absl::StrAppend(&out, out.empty() ? "" : "; ", one);
  }
  return out;
}

bool ForeignRuns::StillShown(const Watch& w, const std::string& run, int64_t count) const {
  for (const auto& [label, s] : w.stores) {
    const LeaseView& v = s.view;
    if (v.over == run) return true;
    if (count > 0 && !PlainRun(v.count_run) && !v.count_run.empty()) {
      if (std::optional<int64_t> c = CountOf(v.count); c.has_value() && *c >= count) return true;
    }
  }
  return false;
}

void ForeignRuns::Decide(const std::string& node, Watch& w, Clock::time_point sent, std::vector<Take>* takes,
                         std::vector<std::string>* confirmed) {
  bool all_answered = true, held = false;
  for (const std::string& label : stores_.labels) {
    const Seen& s = w.stores[label];
    if (!s.answered) {
      all_answered = false;
    } else if (!s.view.holder.empty() && s.last_sent - s.since < stores_.lease) {
      // Held, and renewed within a lease: a key whose holder has not
      // renewed it that long outlives its run (the store's clock stepped
      // back), and counts as lapsed there.
      held = true;
    }
  }
  const std::string views = Views(w);
  // Runs found gone, met again: this look, sent after their claims were
  // met, decides. A run of the uuid holding the lease, or no store showing
  // the take-over any more, makes each a run like any other, judged from
  // here on as a first look judges it.
  for (auto it = w.rechecks.begin(); it != w.rechecks.end();) {
    const std::string run = it->first;
    auto g = gone_.find({node, run});
    if (g == gone_.end()) {
      it = w.rechecks.erase(it);
      continue;
    }
    if (sent < it->second || (!held && !all_answered)) {
      ++it;
      continue;
    }
    if (!held && StillShown(w, run, g->second.count)) {
      g->second.shown = sent;
      confirmed->push_back(node);
    } else {
      LOG(INFO) << (held ? absl::StrFormat(kForeignBack, utils::LogSafe(run), utils::LogSafe(node), views)
                         : absl::StrFormat(kForeignNoLongerShown, utils::LogSafe(run), utils::LogSafe(node), views));
      gone_.erase(g);
      w.runs.insert(run);
    }
    it = w.rechecks.erase(it);
  }
  if (held) {
    // A run of the uuid holds it: a take-over decided is not carried on.
    w.verdict = {Verdict::Kind::kAtWork, views, /*looked=*/true};
    w.plan.reset();
    w.taken_on.clear();
    return;
  }
  if (!all_answered) {
    // A take-over decided goes on once every store answers again.
    w.verdict = {Verdict::Kind::kNotKnown, views, /*looked=*/true};
    return;
  }
  if (w.runs.empty()) {
    // Only runs met again, whose look is still to come: nothing to take.
    w.verdict = {Verdict::Kind::kWatching, views, /*looked=*/true};
    return;
  }
  if (!w.plan.has_value()) {
    // A run's own mark: given up (taken over where its count still names
    // it), or taken over already.
    for (const std::string& run : w.runs) {
      for (const std::string& label : stores_.labels) {
        const LeaseView& v = w.stores[label].view;
        if (v.over == run) {
          w.plan = Plan{{}, {run}, absl::StrFormat(kForeignTakenOver, label)};
        } else if (v.given_by == run) {
          Plan p{{}, {run}, absl::StrFormat(kForeignGaveUp, label), /*given=*/true};
          for (const std::string& l : stores_.labels) {
            if (w.stores[l].view.count_run == run) p.labels.insert(l);
          }
          w.plan = std::move(p);
        }
        if (w.plan.has_value()) break;
      }
      if (w.plan.has_value()) break;
    }
  }
  if (!w.plan.has_value()) {
    // Lapsed, or without a trace, on every store for a whole lease while
    // each answered every look: every run of the uuid seen is gone.
    std::optional<std::chrono::steady_clock::duration> shortest;
    for (const std::string& label : stores_.labels) {
      const Seen& s = w.stores[label];
      const auto lasted = s.last_sent - s.since;
      if (!shortest.has_value() || lasted < *shortest) shortest = lasted;
    }
    if (shortest.has_value() && *shortest >= stores_.lease) {
      Plan p{{stores_.labels.begin(), stores_.labels.end()}, w.runs,
             absl::StrFormat(kForeignLapsed,
                             int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(*shortest).count()},
                             views)};
      for (const auto& [label, s] : w.stores) {
        for (const std::string* run : {&s.view.count_run, &s.view.given_by, &s.view.over}) {
          if (PlainRun(*run)) p.runs.insert(*run);
        }
      }
      w.plan = std::move(p);
    }
  }
  w.verdict = {Verdict::Kind::kWatching, views, /*looked=*/true};
  if (!w.plan.has_value()) return;
  // Above every count a store shows for the uuid, and its claims' own.
  int64_t above = w.above;
  for (const auto& [label, s] : w.stores) {
    if (std::optional<int64_t> c = CountOf(s.view.count)) above = std::max(above, *c);
  }
  if (!w.plan->labels.empty()) {
    const int64_t writes = above < std::numeric_limits<int64_t>::max() ? above + 1 : above;
    if (w.plan->count == 0 || writes < w.plan->count) w.plan->count = writes;
  }
  for (const std::string& label : w.plan->labels) {
    if (w.taken_on.count(label) > 0) continue;
    const Seen& s = w.stores[label];
    std::string seen = s.view.count;
    if (!s.view.holder.empty()) absl::StrAppend(&seen, absl::string_view("\0", 1), s.view.renewals);
    const int64_t for_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.last_sent - s.since).count();
    const std::string how = w.plan->given            ? std::string(kLeaseWasGiven)
                            : !s.view.holder.empty() ? absl::StrFormat(kLeaseNotRenewedFor, for_ms)
                                                     : absl::StrFormat(kLeaseLapsedFor, for_ms);
    takes->push_back({node, label, std::move(seen), how, above});
  }
}

void ForeignRuns::Round() {
  std::vector<std::string> nodes;
  {
    std::lock_guard lock(mu_);
    fresh_ = false;
    const auto now = Clock::now();
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (!it->second.plan.has_value() && now - it->second.asked > idle_) {
        it = watches_.erase(it);
      } else {
        nodes.push_back(it->first);
        ++it;
      }
    }
    for (auto it = gone_.begin(); it != gone_.end();) {
      it = now - it->second.at > kGoneKept ? gone_.erase(it) : std::next(it);
    }
  }
  if (nodes.empty()) return;
  struct Look {
    Clock::time_point sent, got;
    absl::StatusOr<std::vector<LeaseView>> views;
  };
  std::map<std::string, Look> looks;
  const Clock::time_point round_sent = Clock::now();
  for (const std::string& label : stores_.labels) {
    Look l{Clock::now(), {}, absl::UnavailableError(kNoForeignLeases)};
    l.views = stores_.look(label, nodes);
    l.got = Clock::now();
    if (l.views.ok() && l.views->size() != nodes.size()) {
      l.views = absl::InternalError("the store's reply holds another number of leases than asked");
    }
    looks.emplace(label, std::move(l));
  }
  std::vector<Take> takes;
  std::vector<std::string> gone_nodes;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto it = watches_.find(nodes[i]);
      if (it == watches_.end()) continue;
      Watch& w = it->second;
      for (const auto& [label, l] : looks) {
        Seen& s = w.stores[label];
        if (!l.views.ok()) {
          s.answered = false;
          s.error = std::string(l.views.status().message());
          continue;
        }
        const LeaseView& v = (*l.views)[i];
        if (!s.answered || !SameLease(s.view, v) || l.sent - s.last_sent >= stores_.lease) s.since = l.got;
        s.view = v;
        s.answered = true;
        s.error.clear();
        s.last_sent = l.sent;
      }
      Decide(nodes[i], w, round_sent, &takes, &gone_nodes);
    }
  }
  std::vector<std::pair<Take, absl::StatusOr<bool>>> done;
  if (!takes.empty() && (!may_act_ || may_act_())) {
    for (const Take& t : takes) done.emplace_back(t, stores_.take_over(t.label, t.node, t.seen, t.above, t.how));
  }
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const auto& [t, took] : done) {
      auto it = watches_.find(t.node);
      if (it == watches_.end() || !it->second.plan.has_value()) continue;
      Watch& w = it->second;
      if (!took.ok()) {
        // Tried again at the next round, once every store answers.
        VLOG(1) << "take-over of " << utils::LogSafe(t.node) << " on " << t.label << ": " << took.status().message();
      } else if (*took) {
        w.taken_on.insert(t.label);
      } else {
        // Its lease moved while it was looked at: looked at anew.
        w.plan.reset();
        w.taken_on.clear();
        for (auto& [label, s] : w.stores) s.since = now;
      }
    }
    for (const std::string& node : nodes) {
      if (auto it = watches_.find(node); it != watches_.end()) it->second.looked_at = round_sent;
    }
    for (auto it = watches_.begin(); it != watches_.end();) {
      Watch& w = it->second;
      bool complete = w.plan.has_value();
      if (complete) {
        for (const std::string& label : w.plan->labels) complete = complete && w.taken_on.count(label) > 0;
      }
      if (complete) {
        // Shown so from this round's look on: its takes went through as
        // that look saw the stores.
        for (const std::string& run : w.plan->runs) {
          if (gone_.size() >= kMaxGone) gone_.erase(gone_.begin());
          gone_[{it->first, run}] = FoundGone{w.plan->why, now, round_sent, w.plan->count};
          w.runs.erase(run);
          w.rechecks.erase(run);
        }
        gone_nodes.push_back(it->first);
        w.plan.reset();
        w.taken_on.clear();
      }
      // A watch with nothing left to judge ends (a later claim begins it
      // anew).
      it = !w.plan.has_value() && w.runs.empty() && w.rechecks.empty() ? watches_.erase(it) : std::next(it);
    }
  }
  cv_.notify_all();
  std::sort(gone_nodes.begin(), gone_nodes.end());
  gone_nodes.erase(std::unique(gone_nodes.begin(), gone_nodes.end()), gone_nodes.end());
  for (const std::string& node : gone_nodes) {
    if (on_gone_) on_gone_(node);
  }
}

}  // namespace kuv::infra
