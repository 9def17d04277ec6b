#include "controller/cloudconnector/give_way.h"

#include <algorithm>
#include <numeric>

namespace kuv::controller::cloudconnector {

std::vector<size_t> ChooseGiveWay(const std::vector<GiveWayRun>& runs,
                                  const std::vector<GiveWayClock::duration>& waiting, size_t asked,
                                  GiveWayClock::time_point now, GiveWayClock::duration patience) {
  std::vector<size_t> order(runs.size());
  std::iota(order.begin(), order.end(), 0);
  auto total = [&](size_t i) { return runs[i].spent + (now - runs[i].since); };
  // The most time in all first; of equal times, the one that began first.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total(a) > total(b); });
  std::vector<size_t> chosen;
  size_t next = 0;
  for (size_t w = asked; w < waiting.size() && next < order.size(); ++w) {
    // Waiting work is least spent first and runs most first: once the run
    // with the most left does not pass for a waiting piece, none passes
    // for the pieces after it.
    if (total(order[next]) < kGiveWayFactor * waiting[w] + patience) break;
    chosen.push_back(order[next++]);
  }
  return chosen;
}

}  // namespace kuv::controller::cloudconnector
