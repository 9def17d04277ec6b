// Round-trip benchmarks: each thread times its calls, and a console reporter
// prints the median latency of every run and keeps, per benchmark name, its
// calls per second and median, for the same-run comparisons printed at the
// end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/servers.h"

namespace kuv::bench {

// The latencies (microseconds) of the run in progress, from all its threads.
struct LatencyLog {
  std::mutex mu;
  std::vector<double> us;
};

inline LatencyLog& Latencies() {
  static auto* log = new LatencyLog;
  return *log;
}

// Runs call once per iteration, timing each; a false return fails the run.
template <typename Call>
void RunCalls(benchmark::State& state, Call call) {
  LatencyLog& log = Latencies();
  if (state.thread_index() == 0) {
    std::lock_guard lock(log.mu);
    log.us.clear();
  }
  std::vector<double> mine;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) state.SkipWithError("call failed");
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  {
    std::lock_guard lock(log.mu);
    log.us.insert(log.us.end(), mine.begin(), mine.end());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Per benchmark name: {calls per second, median latency in microseconds}.
using LatencyResults = std::map<std::string, std::pair<double, double>>;

class LatencyReporter : public benchmark::ConsoleReporter {
 public:
  // finish prints the comparisons once every benchmark has run.
  explicit LatencyReporter(std::function<void(const LatencyResults&)> finish) : finish_(std::move(finish)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    double median = 0;
    {
      LatencyLog& log = Latencies();
      std::lock_guard lock(log.mu);
      if (!log.us.empty()) {
        std::nth_element(log.us.begin(), log.us.begin() + log.us.size() / 2, log.us.end());
        median = log.us[log.us.size() / 2];
      }
    }
    for (const Run& r : runs) {
      auto it = r.counters.find("calls/s");
      results_[r.benchmark_name()] = {it != r.counters.end() ? it->second.value : 0, median};
      std::printf("  %s: median latency %.1f us\n", r.benchmark_name().c_str(), median);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    finish_(results_);
  }

 private:
  std::function<void(const LatencyResults&)> finish_;
  LatencyResults results_;
};

// Runs the registered benchmarks with a LatencyReporter over finish, then
// ends the process at once: whatever the benchmarks started (servers,
// threads) is left running to the end, then the servers are stopped and
// their folders removed.
[[noreturn]] inline void RunLatencyBenchmarks(int argc, char** argv,
                                              std::function<void(const LatencyResults&)> finish) {
  benchmark::Initialize(&argc, argv);
  LatencyReporter reporter(std::move(finish));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);
}

}  // namespace kuv::bench
