// Give-way: how a bounded number of threads is shared by the clouds' work
// when some of it waits on an account that does not answer (the clouds'
// initialisations and their refreshes).
//
// A piece of work that gives way is cut short, changes nothing and waits to
// run again from its start; its "spent" is the time its runs took that were
// cut short. While every thread is taken and work waits for one, the run
// with the most time in all (spent plus the run so far) gives way to the
// waiting piece with the least spent, when that time in all is at least
// kGiveWayFactor times the waiting piece's spent plus the patience. Work
// that gave way runs again least spent first, after the work that has not
// run yet.
//
// A run cut short that heard nothing from its cloud (no answer of the
// account, not even an error) counts kSilentFactor times its length: the
// work is known to hang so far, and waits behind the work whose clouds
// answer, however long each has run.
//
// So new work (nothing spent) gets a thread once a run has taken the
// patience; work that answers, only more slowly than the patience, is cut
// at most a few times, each of its runs at least kGiveWayFactor - 1 times
// longer than what it had spent; and work that hangs, having spent the
// most, waits behind everything that has run less and gives way again to
// it, however many pieces hang.
//
// Pure functions: callers keep their runs and their waiting work under their
// own locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace kuv::controller::cloudconnector {

using GiveWayClock = std::chrono::steady_clock;

inline constexpr int kGiveWayFactor = 4;
inline constexpr int kSilentFactor = 16;

// What a run cut short adds to its work's spent.
inline GiveWayClock::duration SpentBy(GiveWayClock::duration run, bool heard_from_cloud) {
  return heard_from_cloud ? run : kSilentFactor * run;
}

// A run that may be asked to give way.
struct GiveWayRun {
  GiveWayClock::duration spent{};     // of the cut-short runs before this one
  GiveWayClock::time_point since{};   // this run's start
};

// The runs (indices into `runs`) to ask to give way now, with every thread
// taken, so that the waiting work gets threads. `waiting`: the spent of each
// waiting piece, least first; the first `asked` of them are served by runs
// already asked (not in `runs`).
std::vector<size_t> ChooseGiveWay(const std::vector<GiveWayRun>& runs,
                                  const std::vector<GiveWayClock::duration>& waiting, size_t asked,
                                  GiveWayClock::time_point now, GiveWayClock::duration patience);

}  // namespace kuv::controller::cloudconnector
