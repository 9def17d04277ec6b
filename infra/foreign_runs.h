// A view of the runs of other worker uuids whose work a run meets (a job
// manager's claims, the calls a task queue's sweep finds taken and not
// begun): whether such a run is at work, gone, or not known, judged as a
// successor of its own uuid judges it, on every lease store that uuid uses.
//
//   held       on any store (by any run of the uuid) that renewed it within
//              a lease: at work; a run of the uuid takes its work in time.
//   gone       only once every store answered and none holds it, and then
//              either the run's own mark says so on a store (it gave its
//              lease up, or was taken over: a mark of another run of the
//              uuid proves nothing of this one), or the lease stayed as it
//              was (lapsed, with no trace at all on a store back empty, or
//              held with its renewals unchanged: a key that outlives its
//              run on a store whose clock stepped back) on every store for a whole lease while each answered every
//              look. The lease is then taken over on every store, with a
//              count above every count any store showed for the uuid and
//              the claims' own, so that no run of it can take the new count
//              for one it knew; a run that comes back finds itself taken
//              over.
//   not known  while a store does not answer: the claim waits.
//
// One thread of its own looks at every lease watched, one round trip per
// store a round (a fifth of a lease apart), so that no job's worker waits
// for a look; a job's start only reads the verdict (Ask), and the first ask
// of a run begins its watch. Once a run is found gone, `on_gone` is told
// (from the watcher's thread), so that the claims left waiting on it are
// queued again at once. A watch that no claim asked about for `idle` ends.
//
// A run found gone is remembered as gone only for what the stores showed:
// a claim met after the look that last showed the take-over (a claim the
// run may have made since, come back on stores that lost the take-over) has
// the run looked at again on every store. Still held by nobody, with a
// store still showing the take-over (the run's taken-over mark, or a count
// of a take-over at least the one written), it is gone for that claim too;
// held on a store, renewed within a lease, it is at work, as a first look
// finds it; held nowhere and shown taken over nowhere (the stores restarted
// empty, or from a snapshot older than the take-over), it is judged again
// from the start. The list only saves the lapse watch and the take-over
// while the stores still show what it rests on.
//
// Thread-safe. The thread is started by the first ask and ends with the
// object (or Stop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"

namespace kuv::infra {

// What one lease store holds of a worker uuid's lease.
struct LeaseView {
  std::string holder;     // the run holding it there ("" for none)
  std::string count;      // its count ("" for none: no trace)
  std::string count_run;  // the run its count names
  std::string given_by;   // the run that gave it up there ("" for none)
  std::string over;       // the run taken over there ("" for none)
  std::string renewals;   // its count of takes and renewals ("" for none)
};

// The lease stores that worker uuids of the role use, as the job manager
// reaches them.
struct LeaseStores {
  // Their labels, in the order they are looked at.
  std::vector<std::string> labels;
  // One look, in one round trip, at the leases of these worker uuids on the
  // store of that label: a view per uuid, in their order.
  std::function<absl::StatusOr<std::vector<LeaseView>>(const std::string& label,
                                                       const std::vector<std::string>& nodes)>
      look;
  // Takes the uuid's lease over on that store while nobody holds it (or
  // its holder there still has not renewed it) and it still shows `seen`:
  // its count ("" for no trace), for a lease the store still holds followed
  // by a NUL and its renewals; with a count above `above`. False when it no
  // longer shows that. `how` says what the store showed, and how long.
  std::function<absl::StatusOr<bool>(const std::string& label, const std::string& node, const std::string& seen,
                                     int64_t above, const std::string& how)>
      take_over;
  std::chrono::milliseconds lease{5000};
};

class ForeignRuns {
 public:
  struct Verdict {
    enum class Kind {
      kAtWork,    // held on a store
      kGone,      // taken over here: the claim is this run's to take
      kNotKnown,  // a store does not answer, or no look was possible
      kWatching,  // held nowhere so far: looked at until it is gone or back
    };
    Kind kind = Kind::kNotKnown;
    // What the stores showed (each store's view), or how the run went.
    std::string why;
    // Whether it rests on a look at the stores (not: none yet, this run
    // stopping, no thread to look).
    bool looked = false;
  };

  // `may_act`: whether this run may take a lease over now (it holds its
  // own).
  ForeignRuns(LeaseStores stores, std::chrono::milliseconds idle, std::function<bool()> may_act,
              std::function<void(const std::string& node)> on_gone);
  ~ForeignRuns();
  ForeignRuns(const ForeignRuns&) = delete;
  ForeignRuns& operator=(const ForeignRuns&) = delete;

  // The verdict on run `run` of worker `node`, whose claim holds its lease
  // count `count` (none when it holds none), as the latest look found it.
  // `met`: when the caller first met the claim as it stands now (unchanged
  // since; none: now). Never waits for a store: a run not watched yet is
  // watched from now on (kWatching until the first look answers), and a run
  // found gone before the latest look that showed its take-over was sent
  // after `met` is looked at again; that first look is waited for a moment
  // when `wait_first` (so that a line says what the stores showed); a
  // caller that asks again soon (a sweep) waits for none.
  Verdict Ask(const std::string& node, const std::string& run, std::optional<int64_t> count, bool wait_first = true,
              std::optional<std::chrono::steady_clock::time_point> met = std::nullopt) ABSL_LOCKS_EXCLUDED(mu_);

  // Whether run `run` of worker `node` counts as gone for a claim first met
  // at `met` (no store asked): found gone, with a look sent after `met`
  // showing its take-over.
  bool Gone(const std::string& node, const std::string& run, std::chrono::steady_clock::time_point met)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Ends the watches and the thread (no look or take-over after it returns).
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  const LeaseStores& stores() const { return stores_; }

 private:
  // One store's view of a uuid as the watch follows it.
  struct Seen {
    bool answered = false;
    std::string error;  // the last look's failure, when not answered
    LeaseView view;
    // When a look first answered this view (unchanged since, each look
    // answered and less than a lease after the one before), and when the
    // latest look that answered was sent.
    std::chrono::steady_clock::time_point since{};
    std::chrono::steady_clock::time_point last_sent{};
  };
  // A take-over decided: the stores to take the lease over on, the runs
  // gone once it is taken there, and how they went.
  struct Plan {
    std::set<std::string> labels;
    std::set<std::string> runs;
    std::string why;
    bool given = false;  // by a run's given-up mark
    int64_t count = 0;   // the smallest count its takes write (0: none)
  };
  struct Watch {
    std::map<std::string, Seen> stores;  // by label
    std::set<std::string> runs;          // the runs whose claims asked, not gone yet
    int64_t above = 0;                   // the largest count those claims hold
    std::chrono::steady_clock::time_point asked{};
    Verdict verdict;
    std::optional<Plan> plan;
    std::set<std::string> taken_on;  // the plan's stores done so far
    // Runs found gone whose claims were met after the look that last showed
    // their take-over: each with the time a look must be sent after.
    std::map<std::string, std::chrono::steady_clock::time_point> rechecks;
    // When the look of the latest round that ended with it was sent (the
    // epoch while none has).
    std::chrono::steady_clock::time_point looked_at{};
  };
  // A run found gone: how, and when (kept a while for its other claims);
  // when the latest look that showed its take-over was sent, and the
  // smallest count the take-over wrote (0: it wrote none, the run's own mark
  // showed it).
  struct FoundGone {
    std::string why;
    std::chrono::steady_clock::time_point at{};
    std::chrono::steady_clock::time_point shown{};
    int64_t count = 0;
  };
  // One take-over on one store.
  struct Take {
    std::string node, label, seen, how;
    int64_t above = 0;
  };

  void Loop(std::stop_token stop);
  // One round: a look at every store, then the verdicts and take-overs.
  void Round() ABSL_LOCKS_EXCLUDED(mu_);
  // The verdict of a watch from its stores' views (looked at from `sent`),
  // and the takes it owes; the runs met again that the look shows still
  // gone add the node to `confirmed`.
  void Decide(const std::string& node, Watch& w, std::chrono::steady_clock::time_point sent,
              std::vector<Take>* takes, std::vector<std::string>* confirmed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether the watch's views still show run `run` taken over: its own
  // taken-over mark on a store, or there a count of a take-over by another
  // uuid's run at least `count`.
  bool StillShown(const Watch& w, const std::string& run, int64_t count) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string Views(const Watch& w) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const LeaseStores stores_;
  const std::chrono::milliseconds idle_;
  const std::function<bool()> may_act_;
  const std::function<void(const std::string&)> on_gone_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Watch> watches_ ABSL_GUARDED_BY(mu_);             // by node
  std::map<std::pair<std::string, std::string>, FoundGone> gone_ ABSL_GUARDED_BY(mu_);  // by node, run
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool fresh_ ABSL_GUARDED_BY(mu_) = false;  // a watch not looked at yet: a round at once
  std::string no_thread_ ABSL_GUARDED_BY(mu_);  // why the thread did not start, last time
  std::jthread thread_ ABSL_GUARDED_BY(mu_);    // last: started by the first ask
};

}  // namespace kuv::infra
