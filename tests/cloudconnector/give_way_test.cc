// Which runs give way to waiting work, and what that makes of a crowd of
// hung clouds beside clouds that answer slowly.

#include "controller/cloudconnector/give_way.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kuv::cc_give_way_test {
namespace {

namespace cc = controller::cloudconnector;
using namespace std::chrono_literals;
using Clock = cc::GiveWayClock;

TEST(GiveWay, ChoosesTheRunsWithTheMostTimeForTheLeastSpentWaiting) {
  const Clock::time_point now = Clock::time_point() + 1h;
  const Clock::duration patience = 1s;
  struct Run {
    Clock::duration spent, running;
  };
  const struct {
    const char* name;
    std::vector<Run> runs;
    std::vector<Clock::duration> waiting;
    size_t asked;
    std::vector<size_t> chosen;
  } cases[] = {
      {"nothing waits", {{0s, 30s}}, {}, 0, {}},
      {"new work, a run past the patience", {{0s, 1500ms}}, {0s}, 0, {0}},
      {"new work, no run past the patience yet", {{0s, 900ms}, {0s, 200ms}}, {0s}, 0, {}},
      {"a run that spent much before goes first, even just resumed",
       {{0s, 3s}, {40s, 100ms}, {0s, 5s}},
       {0s},
       0,
       {1}},
      {"as many as wait, most time first", {{0s, 2s}, {0s, 9s}, {0s, 4s}}, {0s, 0s}, 0, {1, 2}},
      {"those already asked serve the least spent waiting", {{0s, 2s}, {0s, 9s}}, {0s, 0s}, 1, {1}},
      {"work that gave way after 1 s: a run needs 4 s and the patience", {{0s, 4900ms}}, {1s}, 0, {}},
      {"work that gave way after 1 s, a run of 5 s", {{0s, 5s}}, {1s}, 0, {0}},
      {"new work first, then what gave way", {{0s, 3s}, {0s, 2s}}, {0s, 1s}, 0, {0}},
      {"a hung run with 60 s spent gives way to work that gave way once", {{60s, 200ms}, {0s, 3s}}, {1s}, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cc::GiveWayRun> runs;
    for (const Run& r : c.runs) runs.push_back({r.spent, now - r.running});
    EXPECT_EQ(cc::ChooseGiveWay(runs, c.waiting, c.asked, now, patience), c.chosen);
  }
}

// The threads as the cloud notifications share them, in steps of the watch
// (a look every 100 ms): 64 threads; `hung` initialisations that never end
// arrive at 0 s, then `healthy` ones that end after `need` of uninterrupted
// run arrive at `later`. Work not yet begun goes first, then what gave way,
// least spent first. A hung one's cut runs heard nothing from its cloud,
// unless `told` is false (an agent that cannot tell). How long after their
// arrival the healthy ones end (none when they do not within `horizon`).
std::vector<Clock::duration> Simulate(int hung, int healthy, Clock::duration need, Clock::duration later,
                                      Clock::duration horizon, bool told) {
  constexpr size_t kThreads = 64;
  constexpr Clock::duration kStep = 100ms;
  const Clock::duration patience = 1s;
  struct Work {
    Clock::duration need{}, spent{};
    Clock::time_point since;
    bool running = false, asked = false, done = false;
    bool silent = false;
  };
  std::vector<Work> work;
  std::deque<size_t> fresh;
  std::multimap<Clock::duration, size_t> gave_way;
  std::vector<Clock::duration> ended;
  const Clock::time_point start{};
  size_t running = 0;
  for (Clock::time_point now = start; now - start < horizon; now += kStep) {
    auto arrive = [&](int n, Clock::duration each, bool silent) {
      for (int i = 0; i < n; ++i) {
        Work w;
        w.need = each;
        w.silent = silent;
        work.push_back(w);
        fresh.push_back(work.size() - 1);
      }
    };
    if (now == start) arrive(hung, Clock::duration::max(), told);
    if (now == start + later) arrive(healthy, need, false);
    for (size_t i = 0; i < work.size(); ++i) {
      Work& w = work[i];
      if (!w.running) continue;
      if (now - w.since >= w.need) {
        w.running = false;
        w.done = true;
        --running;
        ended.push_back(now - start - later);
      } else if (w.asked) {
        // Cut short by the step after it was asked.
        w.running = w.asked = false;
        w.spent += cc::SpentBy(now - w.since, !w.silent);
        --running;
        gave_way.emplace(w.spent, i);
      }
    }
    while (running < kThreads && (!fresh.empty() || !gave_way.empty())) {
      size_t i = 0;
      if (!fresh.empty()) {
        i = fresh.front();
        fresh.pop_front();
      } else {
        i = gave_way.begin()->second;
        gave_way.erase(gave_way.begin());
      }
      work[i].running = true;
      work[i].since = now;
      ++running;
    }
    if (running < kThreads) continue;
    std::vector<cc::GiveWayRun> runs;
    std::vector<size_t> who;
    size_t asked = 0;
    for (size_t i = 0; i < work.size(); ++i) {
      if (!work[i].running) continue;
      if (work[i].asked) {
        ++asked;
        continue;
      }
      runs.push_back({work[i].spent, work[i].since});
      who.push_back(i);
    }
    std::vector<Clock::duration> waiting(fresh.size(), Clock::duration::zero());
    for (const auto& [spent, i] : gave_way) waiting.push_back(spent);
    for (const size_t r : cc::ChooseGiveWay(runs, waiting, asked, now, patience)) work[who[r]].asked = true;
  }
  return ended;
}

// Healthy clouds whose initialisations take longer than the patience,
// created beside crowds of clouds that hang: each is ready within 25 s of
// its create, its initialisations that gave way resumed before the hung
// ones. Without word of which clouds answer, time alone still serves the
// crowd of the size.
TEST(GiveWay, HealthyCloudsThatGaveWayAreNotHeldBackByHungOnes) {
  const struct {
    const char* name;
    int hung, healthy;
    Clock::duration need;
    bool told;
  } cases[] = {
      {"100 hung, 80 of 2 s", 100, 80, 2s, true},
      {"300 hung, 200 of 2 s", 300, 200, 2s, true},
      {"200 hung, 100 of 5 s", 200, 100, 5s, true},
      {"100 hung, 80 of 8 s", 100, 80, 8s, true},
      {"1000 hung, 80 of 2 s", 1000, 80, 2s, true},
      {"100 hung, 80 of 2 s, no word of who answers", 100, 80, 2s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Clock::duration> ended = Simulate(c.hung, c.healthy, c.need, 5s, 120s, c.told);
    ASSERT_EQ(ended.size(), static_cast<size_t>(c.healthy)) << "healthy clouds not ready in 120 s";
    const Clock::duration last = *std::max_element(ended.begin(), ended.end());
    EXPECT_LE(last, 25s) << "the last healthy cloud was ready "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(last).count()
                         << " ms after its create";
  }
}

}  // namespace
}  // namespace kuv::cc_give_way_test
