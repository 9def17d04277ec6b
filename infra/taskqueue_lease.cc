// The run lease: which run of a worker uuid may take tasks.
//
// Each store (every shard and the script store) holds the lease of a uuid
// under "qlease:<node>", naming the run that holds it, and the count of its
// latest take under "qlease_gen:<node>" (see take_lease). A run takes its
// lease at start, renews it on each store from a thread of its own, and
// gives it up at a clean stop.
//
//   start      looks at every store first and takes the lease on none
//              while another run holds it on any; once none does, takes it
//              on each, and gives back what it took when another run came
//              back meanwhile. Ends (kLeaseInUse) when one run keeps
//              renewing its lease on a store for a lease's length.
//   renewal    held: renewed; lapsed with nobody taking it (the store
//              stalled, or restarted empty): taken again; another run holds
//              it, or its count moved on or is gone from a store that kept
//              running: taken over.
//   taken over the run takes nothing more and begins no call it has not
//              begun, finishes those it has, gives the lease up where it
//              still holds it and tells the hooks (OnLeaseLost), which end
//              the process.
//   asked      (LeaseStateOn, LeaseStateEverywhere) held only from a
//              store's answer to an ask sent less than four fifths of the
//              lease ago; otherwise the renewer is woken to ask at once and
//              the caller waits for its answer until its own deadline, and
//              without one the lease is not known there. A store that
//              stalls, fails or cannot be reached never answers "held".
#include <glog/logging.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_internal.h"
#include "infra/taskqueue_texts.h"
#include "utils/log_safe.h"
#include "utils/sleep.h"
#include "utils/start_thread.h"

namespace kuv::infra {
namespace {

using utils::SleepFor;

// How long a taken-over run lets work whose caller's time-out it does not
// know (a notification, calls a dequeue under way brings) go on before it
// ends: a call's default time-out.
constexpr std::chrono::seconds kTakenOverWorkLongest{10};

std::chrono::steady_clock::time_point FromNs(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
}

// A reply element as text (a count may come as a number from older stores).
std::string TextOf(const RedisReply& r) {
  return r.kind == RedisReply::Kind::kInteger ? std::to_string(r.integer) : r.str;
}

int64_t NumberOf(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// How long past the store's time as this run counts it a write that begins
// a call may still be applied (at most a lease's length).
constexpr std::chrono::milliseconds kLateWriteMargin{500};

// How long a start waits for a run whose lease it finds lapsed or given up
// on one store and held, unmarked, on another, as for a stopping run whose
// mark it missed: a stop of the default grace (10 s) and a second.
constexpr std::chrono::milliseconds kUnmarkedStopWait{11000};

// How soon a failed ask of the lease is asked again while callers wait for
// its answer (at most a renewal period): as often as a loop whose queues are
// missing looks for them.
constexpr std::chrono::milliseconds kFailedAskAgainIn{250};

// How long a clean stop's give_lease waits for a store that does not answer.
constexpr std::chrono::milliseconds kGiveLeaseLongest{500};

// What a start says of a run that holds its lease on store `held_on` while
// another store shows it ending: marked as stopping, or, with `lapsed_on`,
// only without its lease there (lapsed or given up, and no stop marked, as
// for a frozen run), which is what it says then.
std::string EndingRunText(const std::string& run, const std::string& node, const std::string& held_on,
                          const std::string* lapsed_on, int64_t wait_ms) {
  if (lapsed_on == nullptr) {
    return absl::StrFormat(kLeaseWaitStopping, utils::LogSafe(run), utils::LogSafe(node), held_on, wait_ms);
  }
  return absl::StrFormat(kLeaseWaitLapsedElsewhere, utils::LogSafe(run), utils::LogSafe(node), held_on, *lapsed_on,
                         wait_ms);
}

// How a taker is named in a line.
std::string TakerText(const std::string& taker) {
  return taker.empty() ? std::string(kUnknownTaker) : absl::StrFormat(kNamedTaker, utils::LogSafe(taker));
}

}  // namespace

Taskqueue::ClientLease* Taskqueue::LeaseOf(const std::shared_ptr<RedisClient>& client) {
  if (client == nullptr) return nullptr;
  auto canonical = all_.find(client->address());
  const RedisClient* leased = canonical != all_.end() ? canonical->second.get() : client.get();
  auto it = leases_.find(leased);
  return it == leases_.end() ? nullptr : it->second.get();
}

int64_t Taskqueue::StoppingMarkMs() const {
  const int64_t deadline_ns = stop_deadline_ns_.load();
  if (deadline_ns == 0) return 0;
  const auto left = std::max<std::chrono::steady_clock::duration>(FromNs(deadline_ns) - std::chrono::steady_clock::now(),
                                                                  std::chrono::steady_clock::duration::zero());
  return std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1000 + options_.lease.count();
}

Taskqueue::LeaseAnswer Taskqueue::LeaseOn(ClientLease& on, const std::string& label, bool peek,
                                          const std::optional<int64_t>& above, const StaleLease* stale) {
  // Counted from before the round trip: the store's lease lapses no earlier.
  const auto sent = std::chrono::steady_clock::now();
  std::string lease_ms = std::to_string(options_.lease.count());
  const std::string not_after = NotAfterOn(on);
  // A stopping run takes and renews its lease marked as stopping, in the
  // same step: a store its mark_stopping missed (it stalled, and the lease
  // lapsed there meanwhile) never holds its lease unmarked.
  const int64_t stopping_ms = peek ? 0 : StoppingMarkMs();
  if (!not_after.empty() || stopping_ms > 0) {
    lease_ms.push_back('\0');
    lease_ms += not_after;
  }
  if (stopping_ms > 0) {
    lease_ms.push_back('\0');
    lease_ms += std::to_string(stopping_ms);
  }
  std::vector<std::string> keys = {options_.node_uuid, run_id_, lease_ms, on.gen, on.store_run};
  if (peek) {
    keys.push_back("peek");
  } else if (above.has_value()) {
    keys.push_back("above");
    keys.push_back(std::to_string(*above));
  } else if (stale != nullptr) {
    keys.push_back("stale");
    keys.push_back(stale->run);
    keys.push_back(stale->renewals);
  }
  auto r = RunScript(*on.own, scripts(), kTakeLeaseScript, keys);
  if (r.ok() && (r->kind != RedisReply::Kind::kArray || r->elements.size() < 2 ||
                 r->elements[0].kind != RedisReply::Kind::kInteger)) {
    r = absl::InternalError("reply is not a verdict and a count");
  }
  LeaseAnswer out;
  if (!r.ok()) {
    if (!std::exchange(on.failing, true)) {
      LOG(ERROR) << absl::StrFormat(kLeaseFailing, utils::LogSafe(options_.node_uuid), label,
                                    int64_t{options_.lease_renew.count()}, r.status().message());
    }
    return out;
  }
  on.failing = false;
  // The store's time at this answer, beside every verdict that gives it.
  if (r->elements.size() >= 5) {
    if (const int64_t store_ms = NumberOf(TextOf(r->elements[4])); store_ms > 0) {
      const auto at = std::chrono::steady_clock::now();
      on.store_ms = store_ms;
      on.store_at_ns = at.time_since_epoch().count();
      // A timed reading: it tells a step of the store's clock either way.
      StoreClockOf(*on.own).Read(store_ms, sent, at);
    }
  }
  const std::string second = TextOf(r->elements[1]);
  const std::string third = r->elements.size() >= 3 ? TextOf(r->elements[2]) : std::string();
  switch (r->elements[0].integer) {
    case 2:
      LOG(WARNING) << absl::StrFormat(kLeaseRetaken, utils::LogSafe(options_.node_uuid), label);
      [[fallthrough]];
    case 1:
      // A first take here tells what the count key held before it.
      if (on.gen.empty() && r->elements.size() >= 4) on.previous = TextOf(r->elements[3]);
      on.gen = second;
      on.count = NumberOf(second);
      if (!third.empty()) on.store_run = third;
      on.confirmed_ns = sent.time_since_epoch().count();
      out.verdict = LeaseVerdict::kHeld;
      return out;
    case 0:
      out.verdict = LeaseVerdict::kOther;
      out.ms_left = NumberOf(second);
      out.run = third;
      if (r->elements.size() >= 4 && r->elements[3].kind == RedisReply::Kind::kInteger) {
        out.stopping_ms = r->elements[3].integer;
      }
      if (r->elements.size() >= 6) out.renewals = TextOf(r->elements[5]);
      return out;
    case 3:
      out.verdict = LeaseVerdict::kFree;
      if (r->elements.size() >= 7) {
        out.last_run = TextOf(r->elements[5]);
        if (r->elements[6].kind == RedisReply::Kind::kInteger) out.last_stopping_ms = r->elements[6].integer;
      }
      return out;
    case 4:
      // Applied past the time it was sent for (it waited in the store):
      // nothing done; asked again, with a time from this answer.
      return out;
    default:
      out.verdict = LeaseVerdict::kLost;
      out.run = third;
      return out;
  }
}

absl::Status Taskqueue::TakeLease() {
  if (lease_taken_) return absl::OkStatus();
  const auto wait_most = options_.lease + options_.lease_renew;
  // Per store, the other run seen holding the lease there at every look
  // since `since`: one that holds it that long renews it. Whether it does
  // is told by its count of renewals there, on this start's own clock: one
  // that has not moved for a lease's length has lapsed, however long the
  // store's key still lives (a store whose clock stepped back).
  struct Holder {
    std::string run;
    std::chrono::steady_clock::time_point since;
    std::string renewals;
    std::chrono::steady_clock::time_point renewed_since;
    int64_t ms_left = 0;
  };
  std::map<std::string, Holder> held;
  // Runs seen stopping, or seen lapsed or given up on some store: ending,
  // and waited for as a stopping run wherever else they hold the lease,
  // until then at least.
  std::map<std::string, std::chrono::steady_clock::time_point> ending;
  // Of those, the runs seen only without their lease on a store, unmarked
  // (where), and the ones seen marked as stopping.
  std::map<std::string, std::string> unmarked_on;
  std::set<std::string> marked;
  const auto note_ending = [&](const std::string& run, std::chrono::steady_clock::time_point until) {
    auto [it, added] = ending.try_emplace(run, until);
    if (!added) it->second = std::max(it->second, until);
    marked.insert(run);
  };
  bool said = false, said_stopping = false;
  for (;;) {
    for (const auto& [label, client] : all_) {
      ClientLease* on = LeaseOf(client);
      if (on == nullptr) continue;
      LeaseAnswer a;
      {
        std::lock_guard lock(on->mu);
        a = LeaseOn(*on, label, /*peek=*/true);
      }
      const auto now = std::chrono::steady_clock::now();
      if (a.verdict != LeaseVerdict::kOther) {
        // Free, or not known now: a store that does not answer is leased
        // at its put-back.
        held.erase(label);
        if (a.verdict == LeaseVerdict::kFree && !a.last_run.empty() && a.last_run != run_id_) {
          // Its last holder's lease lapsed or was given up here: it is
          // stopping or gone. Marked: until its mark ends; otherwise as
          // long as a stop of the default grace takes, from the first sight.
          if (a.last_stopping_ms > 0) {
            note_ending(a.last_run, now + std::chrono::milliseconds(a.last_stopping_ms));
          } else {
            ending.try_emplace(a.last_run, now + kUnmarkedStopWait + options_.lease);
            unmarked_on.try_emplace(a.last_run, label);
          }
        }
        continue;
      }
      auto [it, added] = held.try_emplace(label, Holder{a.run, now, a.renewals, now, a.ms_left});
      if (!added && it->second.run != a.run) it->second = Holder{a.run, now, a.renewals, now, a.ms_left};
      if (it->second.renewals != a.renewals) {
        it->second.renewals = a.renewals;
        it->second.renewed_since = now;
      }
      it->second.ms_left = a.ms_left;
      if (a.stopping_ms > 0) {
        // Marked as stopping: waited for until its mark ends (its grace, a
        // second and a lease's length from its stop), from now.
        note_ending(a.run, now + std::chrono::milliseconds(a.stopping_ms));
        if (!std::exchange(said_stopping, true)) {
          LOG(WARNING) << absl::StrFormat(kLeaseWaitStopping, utils::LogSafe(a.run), utils::LogSafe(options_.node_uuid),
                                          label, int64_t{a.stopping_ms});
        }
        said = true;
      }
      if (!std::exchange(said, true)) {
        LOG(WARNING) << absl::StrFormat(kLeaseWait, utils::LogSafe(a.run), utils::LogSafe(options_.node_uuid), label,
                                        a.ms_left, int64_t{wait_most.count()});
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // A holder whose run another store shows ending, said once as a
    // stopping one is: what the stores showed of it.
    for (const auto& [label, h] : held) {
      const auto e = ending.find(h.run);
      if (e == ending.end() || e->second <= now || std::exchange(said_stopping, true)) continue;
      const auto lapsed = unmarked_on.find(h.run);
      LOG(WARNING) << EndingRunText(
          h.run, options_.node_uuid, label,
          marked.count(h.run) == 0 && lapsed != unmarked_on.end() ? &lapsed->second : nullptr,
          int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(e->second - now).count()});
    }
    // A holder not renewed for a lease's length of this start's clock has
    // lapsed: taken as such, while it still has not been renewed.
    std::map<std::string, StaleLease> stale;
    bool blocked = false;
    for (const auto& [label, h] : held) {
      if (!h.renewals.empty() && now - h.renewed_since >= options_.lease) {
        stale.emplace(label, StaleLease{h.run, h.renewals,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(now - h.renewed_since).count(),
                                        h.ms_left});
      } else {
        blocked = true;
      }
    }
    if (!blocked && TakeEverywhere(stale)) break;
    for (const auto& [label, h] : held) {
      if (stale.count(label) > 0) continue;
      auto until = h.since + wait_most;
      // A stopping run is waited for while it is within its grace.
      if (auto e = ending.find(h.run); e != ending.end()) until = std::max(until, e->second);
      if (now < until) continue;
      return absl::FailedPreconditionError(
          absl::StrFormat(kLeaseInUse, utils::LogSafe(options_.node_uuid), utils::LogSafe(h.run), label,
                          int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(now - h.since).count()}));
    }
    SleepFor(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), options_.lease / 4));
  }
  for (const auto& [label, client] : all_) {
    if (ClientLease* on = LeaseOf(client); on != nullptr) {
      std::lock_guard lock(on->mu);
      on->previous.reset();
    }
  }
  lease_taken_ = true;
  StartLeaseRenewer();
  return absl::OkStatus();
}

bool Taskqueue::TakeEverywhere(const std::map<std::string, StaleLease>& stale) {
  std::vector<std::pair<ClientLease*, const std::string*>> taken;
  for (const auto& [label, client] : all_) {
    ClientLease* on = LeaseOf(client);
    if (on == nullptr) continue;
    const auto s = stale.find(label);
    const StaleLease* unrenewed = s == stale.end() ? nullptr : &s->second;
    std::lock_guard lock(on->mu);
    const LeaseAnswer a = LeaseOn(*on, label, false, std::nullopt, unrenewed);
    if (a.verdict == LeaseVerdict::kHeld) {
      if (unrenewed != nullptr) {
        LOG(WARNING) << absl::StrFormat(kLeaseTakenUnrenewed, utils::LogSafe(unrenewed->run),
                                        utils::LogSafe(options_.node_uuid), label, unrenewed->unrenewed_ms,
                                        unrenewed->ms_left);
      }
      taken.emplace_back(on, &label);
    } else if (a.verdict == LeaseVerdict::kOther || a.verdict == LeaseVerdict::kLost) {
      // The other run came back between the look and the take (or renewed
      // the lease it was seen not to renew).
      for (auto& [back, back_label] : taken) {
        std::lock_guard back_lock(back->mu);
        TakeBack(*back, *back_label);
      }
      return false;
    }
  }
  return true;
}

void Taskqueue::TakeBack(ClientLease& on, const std::string& label) {
  if (on.gen.empty()) return;
  std::vector<std::string> keys = {options_.node_uuid, run_id_};
  if (on.previous.has_value()) {
    keys.push_back(on.gen);
    keys.push_back(*on.previous);
  }
  auto r = RunScript(*on.own, scripts(), kGiveLeaseScript, keys);
  // Not given back: it lapses by itself.
  if (!r.ok() && !IsRedisNil(r.status())) VLOG(1) << "give_lease on " << label << ": " << r.status().message();
  on.gen.clear();
  on.count = 0;
  on.previous.reset();
  on.confirmed_ns = 0;
}

void Taskqueue::WaitForLateWrites(std::chrono::steady_clock::time_point until) {
  // Each write that begins a call, or renews the lease, is refused once its
  // time is past: waiting for the latest, no write this run sent lands for
  // it after it ended, whatever the store does.
  const auto last = FromNs(last_write_until_ns_.load());
  const auto wait = std::min(last, until);
  if (wait > std::chrono::steady_clock::now()) std::this_thread::sleep_until(wait);
}

void Taskqueue::GiveLease() {
  if (lease_given_.exchange(true)) return;
  std::vector<std::jthread> renewers;
  {
    std::lock_guard lock(renewers_mu_);
    renewers.swap(lease_renewers_);
  }
  // The renewers end (one that waits on a store that hangs, once that store
  // answers or fails), and whoever waits for an answer of the lease has it:
  // not known, from now on.
  for (std::jthread& t : renewers) t.request_stop();
  TellWaiters();
  // Each store on a thread of its own, the give_lease after whatever step
  // of the renewer is under way there: a store that hangs holds up no
  // other's, and is waited for a moment at most (its lease lapses by
  // itself, and a successor waits until then).
  struct Gone {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;  // under mu
  };
  auto gone = std::make_shared<Gone>();
  std::vector<std::jthread> steps;
  for (const auto& [label, client] : all_) {
    ClientLease* on = LeaseOf(client);
    if (on == nullptr) continue;
    const std::string* name = &label;  // all_ outlives the steps
    auto give = [this, on, name, gone] {
      {
        std::lock_guard lock(on->mu);
        if (!on->gen.empty()) {
          const std::vector<std::string> keys = {options_.node_uuid, run_id_};
          auto r = RunScript(*on->own, scripts(), kGiveLeaseScript, keys);
          // Not given up: it lapses by itself, and a successor waits until then.
          if (!r.ok() && !IsRedisNil(r.status())) {
            VLOG(1) << "give_lease on " << *name << ": " << r.status().message();
          }
        }
      }
      {
        std::lock_guard lock(gone->mu);
        --gone->left;
      }
      gone->cv.notify_all();
    };
    {
      std::lock_guard lock(gone->mu);
      ++gone->left;
    }
    if (auto t = utils::StartThread(give); t.ok()) {
      steps.push_back(std::move(*t));
    } else {
      give();
    }
  }
  {
    std::unique_lock lock(gone->mu);
    gone->cv.wait_for(lock, kGiveLeaseLongest, [&] { return gone->left == 0; });
  }
  // A renewer that gives the lease up itself (a take-over) ends once it
  // returns here; the rest are joined when this task queue goes.
  std::lock_guard lock(renewers_mu_);
  for (std::jthread& t : renewers) {
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      lease_leftovers_.push_back(std::move(t));
    }
  }
  for (std::jthread& t : steps) lease_leftovers_.push_back(std::move(t));
}

std::string Taskqueue::NotAfterOn(ClientLease& on) const {
  const int64_t store_ms = on.store_ms.load();
  if (store_ms <= 0) return std::string();
  const auto at = FromNs(on.store_at_ns.load());
  const auto since = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - at).count();
  };
  // A moment past the store's time now as this run counts it (never ahead
  // of the store's own), at most a lease's length: enough for a write on
  // its way, and soon enough that the run, once it stops, can wait until
  // no write it sent can be applied any more.
  int64_t bound = store_ms + since(std::chrono::steady_clock::now()) +
                  std::min<int64_t>(options_.lease.count(), kLateWriteMargin.count());
  if (const int64_t deadline_ns = stop_deadline_ns_.load(); deadline_ns != 0) {
    bound = std::min(bound, store_ms + since(FromNs(deadline_ns)));
  }
  // From then on the store refuses it: the store's clock has moved at least
  // as far as this run's since its answer.
  const int64_t until_ns = (at + std::chrono::milliseconds(bound - store_ms)).time_since_epoch().count();
  for (int64_t seen = last_write_until_ns_.load(); seen < until_ns;) {
    if (last_write_until_ns_.compare_exchange_weak(seen, until_ns)) break;
  }
  return std::to_string(bound);
}

std::string Taskqueue::RunIdUntil(const std::shared_ptr<RedisClient>& client) {
  ClientLease* on = LeaseOf(client);
  if (on == nullptr) return run_id_;
  const std::string not_after = NotAfterOn(*on);
  if (not_after.empty()) return run_id_;
  std::string out = run_id_;
  out.push_back('\0');
  out += not_after;
  return out;
}

void Taskqueue::MarkStopping(std::chrono::steady_clock::time_point deadline) {
  if (!lease_taken_ || lease_lost_) return;
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                  std::chrono::steady_clock::duration::zero());
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1000 + options_.lease.count();
  for (const auto& [label, client] : all_) {
    ClientLease* on = LeaseOf(client);
    if (on == nullptr) continue;
    // On the pool's connections, not the lease's own: a renewal that waits
    // on a store that hangs holds that one.
    auto mark = [this, client = client, ms] {
      const std::vector<std::string> keys = {options_.node_uuid, run_id_, std::to_string(ms)};
      auto r = RunScript(*client, scripts(), kMarkStoppingScript, keys);
      if (!r.ok() && !IsRedisNil(r.status())) VLOG(1) << "mark_stopping: " << r.status().message();
    };
    if (auto t = utils::StartThread(mark); t.ok()) {
      std::lock_guard lock(hand_back_mu_);
      hand_back_steps_.push_back(std::move(*t));
    }
  }
}

bool Taskqueue::Fresh(const ClientLease& on) const {
  // The store's lease lasts from its answer, which came after the ask was
  // sent: it lapses no earlier than the lease's length after the send. A
  // fifth of it is kept back for the clocks of two hosts and the act that
  // follows the answer.
  const int64_t sent = on.confirmed_ns.load();
  return sent != 0 && std::chrono::steady_clock::now() - FromNs(sent) < options_.lease * 4 / 5;
}

void Taskqueue::WantAsk(ClientLease& on) {
  {
    std::lock_guard lock(on.ask_mu);
    on.ask_wanted = true;
  }
  on.ask_cv.notify_all();
}

void Taskqueue::TellWaiters() {
  for (auto& [client, on] : leases_) {
    { std::lock_guard lock(on->ask_mu); }
    on->ask_cv.notify_all();
  }
}

LeaseState Taskqueue::StateOf(ClientLease& on, const std::string& label, std::chrono::steady_clock::time_point until) {
  if (lease_lost_) return LeaseState::kLost;
  // Given up at a stop, however lately it was confirmed (and an ask now
  // would take it again).
  if (lease_given_) return LeaseState::kNotKnown;
  if (Fresh(on)) return LeaseState::kHeld;
  if (!on.renewed) {
    // No renewer asks for this run there (its thread could not start):
    // the caller asks itself, as each task then renews the lease.
    std::lock_guard lock(on.mu);
    if (!lease_lost_ && !lease_given_ && !Fresh(on) && !on.gen.empty()) {
      const LeaseAnswer a = LeaseOn(on, label);
      if (a.verdict == LeaseVerdict::kLost || a.verdict == LeaseVerdict::kOther) MarkLeaseLost(label, a.run);
    }
    return lease_lost_ ? LeaseState::kLost : Fresh(on) ? LeaseState::kHeld : LeaseState::kNotKnown;
  }
  // The renewer asks: one ask answers every caller waiting on the store,
  // and none of them waits past its own time for a store that hangs. A
  // renewer that ends (the lease given up, or taken over) answers them too.
  std::unique_lock lock(on.ask_mu);
  on.ask_wanted = true;
  on.ask_cv.notify_all();
  ++on.waiting;
  on.ask_cv.wait_until(lock, until, [&] { return lease_lost_ || lease_given_ || !on.renewed || Fresh(on); });
  --on.waiting;
  if (lease_lost_) return LeaseState::kLost;
  return !lease_given_ && Fresh(on) ? LeaseState::kHeld : LeaseState::kNotKnown;
}

bool Taskqueue::LeaseConfirmedLately(const std::shared_ptr<RedisClient>& client) {
  if (!lease_taken_ || client == nullptr) return true;
  ClientLease* on = LeaseOf(client);
  return on == nullptr || Fresh(*on);
}

LeaseState Taskqueue::LeaseStateOn(const std::shared_ptr<RedisClient>& client, const std::string& label,
                                   std::chrono::steady_clock::time_point until) {
  if (lease_lost_) return LeaseState::kLost;
  if (!lease_taken_ || client == nullptr) return LeaseState::kHeld;
  ClientLease* on = LeaseOf(client);
  if (on == nullptr) return LeaseState::kHeld;
  return StateOf(*on, label, until);
}

LeaseState Taskqueue::LeaseStateEverywhere(std::chrono::steady_clock::time_point until) {
  if (lease_lost_) return LeaseState::kLost;
  if (!lease_taken_) return LeaseState::kHeld;
  if (lease_given_) return LeaseState::kNotKnown;
  // Every store that needs an ask is asked before any answer is waited for.
  std::vector<std::pair<ClientLease*, const std::string*>> stale;
  for (const auto& [label, client] : all_) {
    ClientLease* on = LeaseOf(client);
    if (on == nullptr || Fresh(*on)) continue;
    if (on->renewed) WantAsk(*on);
    stale.emplace_back(on, &label);
  }
  LeaseState out = LeaseState::kHeld;
  for (auto& [on, label] : stale) {
    const LeaseState s = StateOf(*on, *label, until);
    if (s == LeaseState::kLost) return s;
    if (s == LeaseState::kNotKnown) out = s;
  }
  return lease_lost_ ? LeaseState::kLost : out;
}

bool Taskqueue::LeaseHolds(const std::shared_ptr<RedisClient>& client, const std::string& label,
                           std::chrono::steady_clock::time_point until) {
  return LeaseStateOn(client, label, until) == LeaseState::kHeld;
}

bool Taskqueue::LeaseHolds(const std::shared_ptr<RedisClient>& client, const std::string& label) {
  return LeaseHolds(client, label, RenewalFromNow());
}

bool Taskqueue::LeaseHoldsEverywhere(std::chrono::steady_clock::time_point until) {
  return LeaseStateEverywhere(until) == LeaseState::kHeld;
}

bool Taskqueue::LeaseHoldsEverywhere() {
  return LeaseHoldsEverywhere(RenewalFromNow());
}

bool Taskqueue::AskLease(const std::shared_ptr<RedisClient>& client, const std::string& label) {
  if (lease_lost_) return false;
  ClientLease* on = LeaseOf(client);
  if (on == nullptr) return true;
  std::lock_guard lock(on->mu);
  // Given up (checked under the lock the give holds): an ask would take it again.
  if (on->gen.empty() || lease_given_) return !lease_lost_;
  const LeaseAnswer a = LeaseOn(*on, label);
  if (a.verdict == LeaseVerdict::kLost || a.verdict == LeaseVerdict::kOther) MarkLeaseLost(label, a.run);
  return !lease_lost_;
}

std::optional<int64_t> Taskqueue::LeaseCount(const std::string& label) {
  if (lease_lost_) return std::nullopt;
  auto it = all_.find(label);
  if (it == all_.end()) return std::nullopt;
  ClientLease* on = LeaseOf(it->second);
  if (on == nullptr) return std::nullopt;
  // Not under the lease's lock, which an ask of a store that hangs holds.
  const int64_t count = on->count.load();
  if (count == 0) return std::nullopt;
  return count;
}

absl::StatusOr<int64_t> Taskqueue::TakeCountAbove(const std::string& label, int64_t above) {
  if (above >= std::numeric_limits<int64_t>::max()) return absl::OutOfRangeError(kNoCountAbove);
  if (lease_lost_) return absl::AbortedError(kLeaseFoundLost);
  auto it = all_.find(label);
  ClientLease* on = it == all_.end() ? nullptr : LeaseOf(it->second);
  if (on == nullptr) return absl::FailedPreconditionError(kNoLeaseThere);
  LeaseAnswer a;
  {
    std::lock_guard lock(on->mu);
    // Given up at a stop (checked under the lock the give holds): the
    // script would take the lease again, with no renewer left to keep it.
    if (on->gen.empty() || lease_given_) return absl::UnavailableError(kNoLeaseThere);
    a = LeaseOn(*on, label, false, above);
    if (a.verdict == LeaseVerdict::kLost || a.verdict == LeaseVerdict::kOther) MarkLeaseLost(label, a.run);
  }
  { std::lock_guard lock(on->ask_mu); }
  on->ask_cv.notify_all();
  if (lease_lost_) return absl::AbortedError(kLeaseFoundLost);
  const int64_t count = on->count.load();
  // The store did not answer (or answered a count that is no number).
  if (a.verdict != LeaseVerdict::kHeld || count <= above) return absl::UnavailableError(kNoLeaseThere);
  return count;
}

void Taskqueue::TakenOverAsShownBy(const std::string& where, const std::string& taker) {
  MarkLeaseLost(where, taker, /*by_fence=*/true);
}

void Taskqueue::MarkLeaseLost(const std::string& label, const std::string& taker, bool by_fence) {
  {
    std::lock_guard lock(loss_mu_);
    if (lease_lost_) return;
    loss_ = LeaseLoss{label, taker, std::chrono::steady_clock::now(), by_fence};
    lease_lost_ = true;
    if (by_fence) {
      LOG(ERROR) << absl::StrFormat(kLeaseLostByFence, utils::LogSafe(run_id_), utils::LogSafe(options_.node_uuid),
                                    TakerText(taker), label);
    } else {
      LOG(ERROR) << absl::StrFormat(kLeaseLost, utils::LogSafe(run_id_), utils::LogSafe(options_.node_uuid), label,
                                    TakerText(taker));
    }
    // The rest off the lock the caller may hold (a store's lease): the
    // renewers give the lease up under theirs.
    if (auto t = utils::StartThread([this] { AfterLeaseLost(); }); t.ok()) {
      loss_thread_ = std::move(*t);
    } else {
      loss_steps_owed_ = true;
    }
  }
  // Those who wait for an answer have it.
  TellWaiters();
}

void Taskqueue::AfterLeaseLost() {
  loss_steps_owed_ = false;
  // The renewers wake and give the lease up where this run still holds it.
  {
    std::lock_guard lock(renewers_mu_);
    for (std::jthread& t : lease_renewers_) t.request_stop();
  }
  // The latest its end may come: the longest time a caller of what it
  // holds waits, from now (a call's default time-out for work without a
  // caller).
  // At least a call's default time-out: a dequeue under way may bring calls
  // begun for this run yet.
  std::chrono::seconds longest = kTakenOverWorkLongest;
  {
    std::lock_guard lock(held_mu_);
    for (const auto& [id, h] : held_) longest = std::max(longest, h->caller_waits.value_or(kTakenOverWorkLongest));
  }
  const auto end_by = std::chrono::steady_clock::now() + longest;
  std::vector<std::function<void(const LeaseLoss&)>> hooks;
  LeaseLoss loss;
  {
    std::lock_guard lock(loss_mu_);
    loss_->end_by = end_by;
    loss = *loss_;
    hooks = loss_hooks_;
    loss_hooks_run_ = true;
  }
  for (const auto& hook : hooks) hook(loss);
  // Parked calls: one the store began for this run already is its own to
  // run; the others are the successor's, which put them back.
  ResumeDeferred("");
}

void Taskqueue::OnLeaseLost(std::function<void(const LeaseLoss&)> hook) {
  std::optional<LeaseLoss> loss;
  {
    std::lock_guard lock(loss_mu_);
    if (!loss_hooks_run_) {
      loss_hooks_.push_back(std::move(hook));
      return;
    }
    loss = loss_;
  }
  hook(*loss);
}

void Taskqueue::StartLeaseRenewer() {
  std::lock_guard lock(renewers_mu_);
  if (std::exchange(renewers_started_, true) || lease_given_) return;
  for (const auto& [label, client] : all_) {
    ClientLease* on = LeaseOf(client);
    if (on == nullptr) continue;
    const std::string* name = &label;  // all_ outlives the renewers
    on->renewed = true;
    if (auto t = utils::StartThread([this, on, name](std::stop_token stop) { RenewLease(std::move(stop), *on, *name); });
        t.ok()) {
      lease_renewers_.push_back(std::move(*t));
    } else {
      // The tasks' own checks renew it while they run.
      on->renewed = false;
      LOG(ERROR) << absl::StrFormat(kLeaseRenewerFailed, t.status().message());
    }
  }
}

void Taskqueue::RenewLease(std::stop_token stop, ClientLease& on, const std::string& label) {
  // After a failed ask the next one waits this long at least, however many
  // callers want one: a store that refuses connections is not hammered.
  const auto after_failure = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100), options_.lease_renew);
  auto next_ask = std::chrono::steady_clock::now() + options_.lease_renew;
  auto earliest = std::chrono::steady_clock::now();
  while (!stop.stop_requested() && !lease_lost_) {
    {
      std::unique_lock lock(on.ask_mu);
      if (std::chrono::steady_clock::now() < earliest) on.ask_cv.wait_until(lock, stop, earliest, [] { return false; });
      on.ask_cv.wait_until(lock, stop, next_ask, [&] { return on.ask_wanted; });
      on.ask_wanted = false;
    }
    if (stop.stop_requested() || lease_lost_) break;
    bool leased = false;
    LeaseVerdict verdict = LeaseVerdict::kError;
    {
      std::lock_guard lock(on.mu);
      leased = !on.gen.empty();
      // Given up meanwhile (the give holds this lock): a renewal now would
      // take the lease again.
      if (lease_given_) break;
      if (leased) {
        const LeaseAnswer a = LeaseOn(on, label);
        verdict = a.verdict;
        if (verdict == LeaseVerdict::kLost || verdict == LeaseVerdict::kOther) MarkLeaseLost(label, a.run);
      }
    }
    if (lease_lost_) break;
    if (!leased) {
      // A store that did not answer at the start is leased by its
      // put-back, also in a process whose loops never pop there: until
      // then the lease is not known there.
      if (auto it = all_.find(label); it != all_.end()) RestoreOn(it->second, label);
    }
    const auto now = std::chrono::steady_clock::now();
    next_ask = now + options_.lease_renew;
    earliest = leased && verdict == LeaseVerdict::kError ? now + after_failure : now;
    if (leased && verdict == LeaseVerdict::kError) {
      // Callers still wait for an answer (their ask came while the store was
      // away, or back without its scripts): asked again soon, so that the
      // lease is held again within a moment of the store's return, not a
      // renewal period later. Nobody waiting: the period, as ever.
      std::lock_guard lock(on.ask_mu);
      if (on.waiting > 0) next_ask = std::min(next_ask, now + kFailedAskAgainIn);
    }
    // Held, but the answer came too late to stand for the lease now (the
    // store stalled meanwhile): asked again at once.
    if (leased && verdict == LeaseVerdict::kHeld && !Fresh(on)) next_ask = now;
    // Held again: the calls parked while it was not known go back to the
    // line.
    if (leased && verdict == LeaseVerdict::kHeld && Fresh(on)) ResumeDeferred(label);
    // Whoever waits has the answer.
    { std::lock_guard lock(on.ask_mu); }
    on.ask_cv.notify_all();
  }
  on.renewed = false;
  TellWaiters();
  if (!lease_lost_) return;
  if (loss_steps_owed_.exchange(false)) AfterLeaseLost();
  // Taken over: what this run still holds here goes at once, so that the
  // run that took it over elsewhere need not wait for it to lapse.
  std::lock_guard lock(on.mu);
  if (on.gen.empty()) return;
  const std::vector<std::string> keys = {options_.node_uuid, run_id_};
  auto r = RunScript(*on.own, scripts(), kGiveLeaseScript, keys);
  if (!r.ok() && !IsRedisNil(r.status())) VLOG(1) << "give_lease on " << label << ": " << r.status().message();
  on.gen.clear();
  on.count = 0;
}

}  // namespace kuv::infra
