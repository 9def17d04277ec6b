// The receive loops' sweep for queues whose notice was lost, against the
// same-run floor of one LLEN pass over the same queues, at 1,000 and 10,000
// queues with waiting tasks (a backlog: every notice waits on the list). The
// sweep runs as the loops run it, a slice of queues per script call; so does
// the floor, one pipelined LLEN per queue and slice. A second connection
// pings redis all the while: its longest wait is redis's longest stall, on
// a quiet machine; redis's own time per slice is printed beside it.
// Prints each pass's time, the longest call and ping, and the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stack.h"
#include "bench/ratio_reporter.h"
#include "infra/redis_client.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "tests/support/servers.h"

namespace {

using kuv::infra::RedisClient;
using kuv::testing::RedisServer;
using Clock = std::chrono::steady_clock;

// What the loops pass in one call (kSweepSlice of the task queue).
constexpr size_t kSlice = 256;
constexpr char kGroup[] = "sweep-bench";

struct Stack {
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<kuv::infra::Taskqueue> tq;  // for its scripts
  std::unique_ptr<RedisClient> client;
  std::map<int, std::vector<std::string>> queues;  // by count
};

Stack& GetStack() {
  static Stack* s = [] {
    auto* st = new Stack;
    std::string err;
    st->redis = RedisServer::Start(&err);
    if (!st->redis) kuv::bench::Fail("redis: " + err);
    kuv::bench::LoadScripts(*st->redis);
    st->tq = kuv::bench::MakeTaskqueue("sweep-node", "bench", 8, st->redis->port(), st->redis->port());
    st->client = std::make_unique<RedisClient>("127.0.0.1", st->redis->port());
    return st;
  }();
  return *s;
}

// `count` queues of the group, each with one waiting task whose notice
// waits on the group's list; made once per count.
const std::vector<std::string>& Queues(int count) {
  Stack& s = GetStack();
  auto [it, fresh] = s.queues.try_emplace(count);
  if (!fresh) return it->second;
  for (int i = 0; i < count; ++i) it->second.push_back("sweep" + std::to_string(count) + "-" + std::to_string(i));
  for (size_t at = 0; at < it->second.size(); at += kSlice) {
    kuv::infra::RedisPipeline p = s.client->Pipeline();
    for (size_t i = at; i < std::min(it->second.size(), at + kSlice); ++i) {
      const std::string& q = it->second[i];
      const std::vector<std::string> create = {q, kGroup, "0", "sweep-node"};
      const std::vector<std::string> enqueue = {q, "0", "0", "t-" + q, "task bytes", "", "0"};
      if (!kuv::infra::AddScript(p, s.tq->scripts(), "create_queue_v2", create).ok() ||
          !kuv::infra::AddScript(p, s.tq->scripts(), "enqueue_task_v2", enqueue).ok()) {
        kuv::bench::Fail("scripts");
      }
    }
    for (const auto& r : p.Exec()) {
      if (!r.ok() && !kuv::infra::IsRedisNil(r.status())) kuv::bench::Fail(r.status().ToString());
    }
  }
  return it->second;
}

// Pings on a connection of its own while it lives; the longest round trip.
class Prober {
 public:
  explicit Prober(int port) : client_("127.0.0.1", port) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const auto start = Clock::now();
        client_.Do({"PING"}).IgnoreError();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        int64_t seen = longest_us_.load();
        while (us > seen && !longest_us_.compare_exchange_weak(seen, us)) {
        }
      }
    });
  }
  int64_t longest_us() const { return longest_us_.load(); }

 private:
  RedisClient client_;
  std::atomic<int64_t> longest_us_{0};
  std::jthread thread_;  // last
};

// Microseconds redis spent per call of `command` since its statistics were
// reset (its own figure: what a slice holds redis, whatever the load of the
// machine).
double RedisUsecPerCall(RedisClient& c, const std::string& command) {
  auto r = c.Do({"INFO", "commandstats"});
  if (!r.ok()) return -1;
  const std::string key = "cmdstat_" + command + ":";
  const size_t at = r->str.find(key);
  if (at == std::string::npos) return -1;
  const size_t per = r->str.find("usec_per_call=", at);
  return per == std::string::npos ? -1 : std::stod(r->str.substr(per + 14));
}

// Runs one pass over the queues in slices, `call` making one round trip per
// slice; reports the longest call and ping, and redis's own time per slice
// (`command` is what the slice runs, `per_slice` how many of it).
template <typename Call>
void Passes(benchmark::State& state, const std::vector<std::string>& queues, const std::string& command,
            double per_slice, Call call) {
  GetStack().client->Do({"CONFIG", "RESETSTAT"}).IgnoreError();
  Prober prober(GetStack().redis->port());
  int64_t longest_call_us = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < queues.size(); at += kSlice) {
      const auto start = Clock::now();
      call(at, std::min(queues.size(), at + kSlice));
      longest_call_us = std::max<int64_t>(
          longest_call_us, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
  }
  state.counters["longest_call_us"] = static_cast<double>(longest_call_us);
  state.counters["longest_ping_us"] = static_cast<double>(prober.longest_us());
  state.counters["redis_us_per_slice"] = RedisUsecPerCall(*GetStack().client, command) * per_slice;
}

void BM_Sweep(benchmark::State& state) {
  const std::vector<std::string>& queues = Queues(static_cast<int>(state.range(0)));
  Stack& s = GetStack();
  std::vector<std::string> keys;
  Passes(state, queues, "evalsha", 1, [&](size_t from, size_t to) {
    keys.assign({"500"});
    keys.insert(keys.end(), queues.begin() + static_cast<std::ptrdiff_t>(from),
                queues.begin() + static_cast<std::ptrdiff_t>(to));
    auto r = kuv::infra::RunScript(*s.client, s.tq->scripts(), "announce_waiting", keys);
    if (!r.ok() || r->elements.size() != 2 || r->elements[0].integer + r->elements[1].integer != 0) {
      kuv::bench::Fail("the sweep announced queues whose notice waits");
    }
  });
}

void BM_LlenPass(benchmark::State& state) {
  const std::vector<std::string>& queues = Queues(static_cast<int>(state.range(0)));
  Stack& s = GetStack();
  Passes(state, queues, "llen", kSlice, [&](size_t from, size_t to) {
    kuv::infra::RedisPipeline p = s.client->Pipeline();
    for (size_t i = from; i < to; ++i) p.Add({"LLEN", "q:" + queues[i]});
    for (const auto& r : p.Exec()) {
      if (!r.ok()) kuv::bench::Fail(r.status().ToString());
    }
  });
}

BENCHMARK(BM_LlenPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sweep)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kuv::bench::RunWithRatios(argc, argv,
                                   {{"BM_Sweep/1000/real_time", "BM_LlenPass/1000/real_time"},
                                    {"BM_Sweep/10000/real_time", "BM_LlenPass/10000/real_time"}});
}
