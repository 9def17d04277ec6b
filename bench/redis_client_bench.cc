// The redis client against its same-run limit: a request/answer ping-pong
// (the caller LPUSHes an id onto a request list and BRPOPs the id's answer
// list; responder threads BRPOP the request list with a 1 s time-out and
// LPUSH the answer) run once through one RedisClient (pool 256, caller and
// responders alike) and once through plain hiredis blocking contexts, one per
// thread, with 1 and with 64 responders. One caller; a real redis server
// started for the run. Prints the median latencies and their ratio.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/redis_client.h"
#include "tests/support/servers.h"
#include "bench/latency.h"

namespace {

using kuv::testing::RedisServer;

RedisServer& Server() {
  static RedisServer* server = [] {
    std::string err;
    std::unique_ptr<RedisServer> s = RedisServer::Start(&err);
    if (s == nullptr) {
      std::fprintf(stderr, "redis: %s\n", err.c_str());
      std::exit(1);
    }
    return s.release();
  }();
  return *server;
}

struct Hiredis {
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, Free> c;

  Hiredis() : c(redisConnect(Server().host().c_str(), Server().port())) {
    if (c == nullptr || c->err != 0) {
      std::fprintf(stderr, "hiredis: cannot connect\n");
      std::exit(1);
    }
  }
  // Whether the reply has the expected type; an array's second element goes
  // to *second.
  bool Command(int type, std::initializer_list<std::string_view> argv, std::string* second = nullptr) {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (std::string_view a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(ptrs.size()), ptrs.data(), lens.data()));
    if (r == nullptr) return false;
    const bool ok = r->type == type;
    if (ok && second != nullptr && r->elements == 2) second->assign(r->element[1]->str, r->element[1]->len);
    freeReplyObject(r);
    return ok;
  }
};

// The responders of one benchmark, kept across its repetitions and stopped
// when another benchmark starts, so that idle responders of other runs wake
// nobody. Each set has a request list of its own.
struct Responders {
  std::string req;
  std::unique_ptr<kuv::infra::RedisClient> client;  // the client variant's
  std::vector<std::jthread> threads;
};

Responders& ResponderSet(const std::string& name, bool through_client, int n) {
  static std::unique_ptr<Responders> current;
  if (current != nullptr && current->req == name) return *current;
  current.reset();
  current = std::make_unique<Responders>();
  Responders* r = current.get();
  r->req = name;
  if (through_client) {
    r->client = std::make_unique<kuv::infra::RedisClient>(Server().host(), Server().port(),
                                                          kuv::infra::RedisClientOptions{.pool_size = 256});
  }
  for (int i = 0; i < n; ++i) {
    if (through_client) {
      r->threads.emplace_back([r](std::stop_token stop) {
        const std::vector<std::string> keys = {r->req};
        while (!stop.stop_requested()) {
          auto popped = r->client->BRPop(keys, std::chrono::seconds(1));
          if (popped.ok()) r->client->LPush(r->req + ":rsp:" + popped->second, "pong").IgnoreError();
        }
      });
    } else {
      r->threads.emplace_back([r](std::stop_token stop) {
        Hiredis h;
        std::string id;
        while (!stop.stop_requested()) {
          if (h.Command(REDIS_REPLY_ARRAY, {"BRPOP", r->req, "1"}, &id)) {
            h.Command(REDIS_REPLY_INTEGER, {"LPUSH", r->req + ":rsp:" + id, "pong"});
          }
        }
      });
    }
  }
  return *r;
}

void BM_RedisClientPingPong(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Responders& r = ResponderSet("client:req:" + std::to_string(n), true, n);
  static uint64_t seq = 0;
  kuv::bench::RunCalls(state, [&] {
    const std::string id = std::to_string(seq++);
    if (!r.client->LPush(r.req, id).ok()) return false;
    const std::vector<std::string> keys = {r.req + ":rsp:" + id};
    return r.client->BRPop(keys, std::chrono::seconds(5)).ok();
  });
}

void BM_HiredisPingPong(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Responders& r = ResponderSet("hiredis:req:" + std::to_string(n), false, n);
  static Hiredis h;
  static uint64_t seq = 0;
  kuv::bench::RunCalls(state, [&] {
    const std::string id = std::to_string(seq++);
    return h.Command(REDIS_REPLY_INTEGER, {"LPUSH", r.req, id}) &&
           h.Command(REDIS_REPLY_ARRAY, {"BRPOP", r.req + ":rsp:" + id, "5"});
  });
}

BENCHMARK(BM_HiredisPingPong)->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RedisClientPingPong)->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0);

// Prints, per number of responders, the client against plain hiredis.
void PrintComparison(const kuv::bench::LatencyResults& results) {
  for (const char* n : {"1", "64"}) {
    const auto run = [&](const char* name) {
      return results.find(std::string(name) + "/" + n + "/min_time:2.000/real_time");
    };
    const auto client = run("BM_RedisClientPingPong");
    const auto hiredis = run("BM_HiredisPingPong");
    if (client == results.end() || hiredis == results.end()) continue;
    const auto [client_rate, client_us] = client->second;
    const auto [hiredis_rate, hiredis_us] = hiredis->second;
    std::printf("%s responders: median latency client %.1f us, hiredis %.1f us (latency ratio %.2f); "
                "client %.0f round trips/s, hiredis %.0f (throughput ratio %.2f)\n",
                n, client_us, hiredis_us, client_us / hiredis_us, client_rate, hiredis_rate, client_rate / hiredis_rate);
  }
}

}  // namespace

// The server and the last responders live as long as the process.
int main(int argc, char** argv) { kuv::bench::RunLatencyBenchmarks(argc, argv, PrintComparison); }
