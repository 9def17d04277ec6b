// RPC round trips through the task queue against the same-run limit of a raw
// redis ping-pong (LPUSH/BRPOP there and back) at the same concurrency, on
// real redis servers started for the run. Prints calls per second, median
// latency and the ratios.

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/test/test_service.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "test.pb.h"
#include "bench/bench_stack.h"
#include "bench/latency.h"
#include "tests/support/servers.h"

namespace {

using kuv::testing::RedisServer;

struct Bus {
  std::unique_ptr<RedisServer> shard, store;
  std::unique_ptr<kuv::infra::Taskqueue> server, client;
  std::unique_ptr<kuv::infra::RedisClient> raw;
  std::vector<std::jthread> responders;
};

Bus& GetBus() {
  static Bus* bus = [] {
    auto* b = new Bus;
    std::string err;
    b->shard = RedisServer::Start(&err);
    b->store = RedisServer::Start(&err);
    if (!b->shard || !b->store) {
      std::fprintf(stderr, "redis: %s\n", err.c_str());
      std::exit(1);
    }
    kuv::bench::LoadScripts(*b->store, b->shard.get());
    auto make = [&](const char* node) {
      return kuv::bench::MakeTaskqueue(node, "bench", 256, b->store->port(), b->shard->port());
    };
    google::SetStderrLogging(google::GLOG_ERROR);
    FLAGS_minloglevel = google::GLOG_WARNING;  // the test service logs every call
    kuv::controller::test::TestServiceInitialize();
    b->server = make("server");
    b->server->Run();
    b->client = make("client");
    b->raw = std::make_unique<kuv::infra::RedisClient>("127.0.0.1", b->shard->port(),
                                                       kuv::infra::RedisClientOptions{.pool_size = 256});
    // Raw responders: pop a request id, push the reply onto that id's list.
    for (int i = 0; i < 64; ++i) {
      b->responders.emplace_back([b](std::stop_token stop) {
        const std::vector<std::string> keys = {"bench:req"};
        while (!stop.stop_requested()) {
          auto r = b->raw->BRPop(keys, std::chrono::seconds(1));
          if (r.ok()) b->raw->LPush("bench:rsp:" + r->second, "pong").IgnoreError();
        }
      });
    }
    return b;
  }();
  return *bus;
}

using kuv::bench::RunCalls;

void BM_RawRedisPingPong(benchmark::State& state) {
  Bus& bus = GetBus();
  static std::atomic<uint64_t> seq{0};
  RunCalls(state, [&] {
    const std::string id = std::to_string(seq++);
    if (!bus.raw->LPush("bench:req", id).ok()) return false;
    const std::vector<std::string> keys = {"bench:rsp:" + id};
    return bus.raw->BRPop(keys, std::chrono::seconds(5)).ok();
  });
}

void BM_TaskqueueRpc(benchmark::State& state) {
  Bus& bus = GetBus();
  PingReq req;
  req.set_uuid("bench");
  req.set_size_in_bytes(0);
  req.set_count(0);
  RunCalls(state, [&] {
    PingRsp rsp;
    return bus.client->Invoke({}, "/TestRpcService/Ping", req, &rsp).ok();
  });
}

BENCHMARK(BM_RawRedisPingPong)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TaskqueueRpc)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);

// Prints, per number in flight, the RPC against the raw baseline.
void PrintComparison(const kuv::bench::LatencyResults& results) {
  for (const char* t : {"1", "16", "64"}) {
    const std::string suffix = std::string("/min_time:2.000/real_time/threads:") + t;
    auto raw = results.find("BM_RawRedisPingPong" + suffix);
    auto rpc = results.find("BM_TaskqueueRpc" + suffix);
    if (raw == results.end() || rpc == results.end()) continue;
    std::printf("%s in flight: rpc %.0f calls/s, raw %.0f round trips/s (throughput ratio %.2f); "
                "median latency rpc %.1f us, raw %.1f us (latency ratio %.2f)\n",
                t, rpc->second.first, raw->second.first, rpc->second.first / raw->second.first,
                rpc->second.second, raw->second.second, rpc->second.second / raw->second.second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kuv::bench::LatencyReporter reporter(PrintComparison);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);  // the bus runs for the life of the process
}
