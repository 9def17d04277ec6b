// Redis's own time per call of the task queue's dequeue (a batch of 48, as
// a receive loop sends it) and drop, and the bytes redis holds per task in
// flight, for the shipped scripts beside the frozen copies in
// bench/script_baselines: the scripts before dequeued tasks stayed
// recoverable, and the recoverable ones that copied each task. All are
// loaded into one redis, and each iteration takes a batch through every one
// in turn, so that the machine's drift falls on all alike. Redis's time is
// its own figure (INFO commandstats, read around each call). Tasks are call
// requests as Invoke makes them, with a request of 64 or 1024 bytes. Drops
// go in the order taken (as a notification queue's) or shuffled (as calls
// finish). Prints, per benchmark, each variant's median (us_<variant>), the
// shipped scripts' ratio to each baseline, and the bytes held per task in
// flight beside the task's own size (held_to_task_bytes). BM_EnqueueAtBacklog
// gives the shipped enqueue's median time (us_median) at an empty queue and
// at a backlog of 100,000 tasks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_stack.h"
#include "infra/redis_client.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "tests/support/servers.h"

namespace {

using kuv::infra::RedisClient;
using kuv::infra::RedisReply;
using kuv::testing::RedisServer;

constexpr int kBatch = 48;
constexpr char kNode[] = "bench-node-6a1f0c2e-0d4b-4c1e-9d55-2b7f3c9a1e01";
constexpr char kRun[] = "3f2b8c71-5e0a-4f6d-8a9b-1c2d3e4f5a6b";
constexpr char kSlot[] = "bench-group#0";

struct Variant {
  std::string name;
  std::string dequeue_sha, drop_sha;
};

struct Stack {
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<kuv::infra::Taskqueue> tq;  // for the shipped scripts
  std::unique_ptr<RedisClient> client;
  std::vector<Variant> variants;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) kuv::bench::Fail("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Load(RedisClient& c, const std::string& path) {
  const std::string source = ReadFile(path);
  auto r = c.Do({"SCRIPT", "LOAD", source});
  if (!r.ok()) kuv::bench::Fail("SCRIPT LOAD " + path + ": " + std::string(r.status().message()));
  return r->str;
}

Stack& GetStack() {
  static Stack* s = [] {
    auto* st = new Stack;
    std::string err;
    st->redis = RedisServer::Start(&err);
    if (!st->redis) kuv::bench::Fail("redis: " + err);
    kuv::bench::LoadScripts(*st->redis);
    st->tq = kuv::bench::MakeTaskqueue("scripts-bench-node", "bench", 8, st->redis->port(), st->redis->port());
    st->client = std::make_unique<RedisClient>("127.0.0.1", st->redis->port());
    const auto& shipped = st->tq->scripts();
    st->variants.push_back(
        {"shipped", shipped.at("dequeue_task_v2").sha1(), shipped.at("drop_task").sha1()});
    const std::string base = std::string(KUV_SOURCE_DIR) + "/bench/script_baselines/";
    for (const char* v : {"before_recovery", "copying"}) {
      st->variants.push_back({v, Load(*st->client, base + v + "/dequeue_task_v2.lua"),
                              Load(*st->client, base + v + "/drop_task.lua")});
    }
    // The lease a serving run holds: the dequeue reads it.
    st->client->Do({"SET", std::string("qlease:") + kNode, kRun}).IgnoreError();
    return st;
  }();
  return *s;
}

// evalsha's calls and microseconds so far, in redis's own count.
struct EvalStat {
  long long calls = 0;
  double usec = 0;
};
EvalStat Evalsha(RedisClient& c) {
  auto r = c.Do({"INFO", "commandstats"});
  if (!r.ok()) kuv::bench::Fail("INFO: " + std::string(r.status().message()));
  EvalStat s;
  const size_t at = r->str.find("cmdstat_evalsha:");
  if (at == std::string::npos) return s;
  const size_t calls = r->str.find("calls=", at);
  const size_t usec = r->str.find("usec=", at);
  if (calls != std::string::npos) s.calls = std::stoll(r->str.substr(calls + 6));
  if (usec != std::string::npos) s.usec = std::stod(r->str.substr(usec + 5));
  return s;
}

// One queue per variant and task size, created as a worker creates its
// queues (its group's list named, not popped).
std::string QueueOf(const Variant& v, int request_bytes) {
  const std::string q = "bench_scripts_" + v.name + "_" + std::to_string(request_bytes);
  const std::vector<std::string> keys = {q, "bench-group-bench", "0", kNode};
  auto r = kuv::infra::RunScript(*GetStack().client, GetStack().tq->scripts(), "create_queue_v2", keys);
  if (!r.ok() && !kuv::infra::IsRedisNil(r.status())) kuv::bench::Fail(r.status().ToString());
  return q;
}

// A call request as Invoke makes it.
std::string RequestBytes(const std::string& uuid, int request_bytes) {
  TaskBase t;
  t.set_uuid(uuid);
  t.set_sender_node_uuid("caller-node-0b7d4e2a-8c1f-4a3e-b6d9-5f0e1a2b3c4d");
  t.set_type(TASK_TYPE_REQUEST);
  TaskRequestBase* r = t.mutable_request();
  r->set_method(0);
  r->set_method_name("ExampleMethod");
  r->set_request_data(std::string(static_cast<size_t>(request_bytes), 'r'));
  r->set_transaction_uuid("9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b");
  r->set_callback_queue("rsp_kuv_worker:default-caller-node-0b7d4e2a-8c1f-4a3e-b6d9-5f0e1a2b3c4d-9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b");
  r->set_timeout(10);
  return t.SerializeAsString();
}

// Puts kBatch tasks on the queue as the enqueue script lays them out; their
// uuids, and the bytes of one [uuid, header, payload].
std::vector<std::string> Fill(const std::string& queue, int request_bytes, int round, size_t* task_bytes) {
  RedisClient& c = *GetStack().client;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string header = "{\"type\":1,\"sent_ms\":" + std::to_string(now_ms) + "}";
  std::vector<std::string> uuids;
  kuv::infra::RedisPipeline p = c.Pipeline();
  for (int i = 0; i < kBatch; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-1111-4222-8333-%012d", round, i);
    uuids.push_back(uuid);
    const std::string payload = RequestBytes(uuid, request_bytes);
    *task_bytes = uuids.back().size() + header.size() + payload.size();
    p.Add({"RPUSH", "q:" + queue, uuids.back(), header, payload});
  }
  for (const auto& r : p.Exec()) {
    if (!r.ok()) kuv::bench::Fail(r.status().ToString());
  }
  return uuids;
}

// A dequeue number never sent before in this process (each number is one
// call of the slot, as the worker numbers them).
int NextRound() {
  static int round = 0;
  return ++round;
}

absl::StatusOr<RedisReply> Dequeue(const Variant& v, const std::string& queue, int round) {
  return GetStack().client->Do(
      {"EVALSHA", v.dequeue_sha, "7", queue, kNode, std::to_string(kBatch), "", kSlot, kRun, std::to_string(round)});
}

void Drops(const Variant& v, const std::string& queue, const std::vector<std::string>& uuids) {
  kuv::infra::RedisPipeline p = GetStack().client->Pipeline();
  for (const std::string& u : uuids) p.Add({"EVALSHA", v.drop_sha, "4", queue, u, kNode, kRun});
  for (const auto& r : p.Exec()) {
    if (!r.ok() && !kuv::infra::IsRedisNil(r.status())) kuv::bench::Fail(r.status().ToString());
  }
}

// Bytes redis holds for what is in flight of the queue (the keys each
// variant keeps it under, with the slot's batch record, which the shipped
// scripts keep in the run's hash, and the node's and queue's sets), sampled
// whole.
long long HeldBytes(const Variant& v, const std::string& queue) {
  const std::string node(kNode), run(kRun);
  std::vector<std::string> keys;
  if (v.name == "shipped") {
    std::string taken = "qtaken:" + queue;
    taken += '\0';
    taken += node;
    taken += '\0';
    taken += run;
    keys.push_back(taken);
    keys.push_back("qtakenby:" + node);
    keys.push_back("qtakenof:" + queue);
  } else {
    keys.push_back("inflight:" + queue);
    if (v.name == "copying") {
      keys.push_back("qbatch:" + std::to_string(node.size()) + ":" + node + kSlot);
      keys.push_back("taken:" + queue);
      keys.push_back("qtaker:" + node);
    }
  }
  long long total = 0;
  for (const std::string& k : keys) {
    auto r = GetStack().client->Do({"MEMORY", "USAGE", k, "SAMPLES", "0"});
    if (r.ok() && r->kind == RedisReply::Kind::kInteger) total += r->integer;
  }
  return total;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each iteration takes a batch of kBatch through every variant in turn (the
// order rotating), so that the machine's drift falls on all alike. The
// benchmark's time is the shipped scripts' redis time; the counters give
// each variant's median and the shipped one's ratios to the baselines.
void BM_Dequeue48(benchmark::State& state) {
  const int request_bytes = static_cast<int>(state.range(0));
  Stack& s = GetStack();
  std::vector<std::string> queues;
  for (const Variant& v : s.variants) queues.push_back(QueueOf(v, request_bytes));
  std::vector<std::vector<double>> us(s.variants.size());
  std::vector<long long> held(s.variants.size(), 0);
  size_t task_bytes = 0;
  size_t turn = 0;
  for (auto _ : state) {
    ++turn;
    for (size_t k = 0; k < s.variants.size(); ++k) {
      const size_t at = (k + turn) % s.variants.size();
      const Variant& v = s.variants[at];
      const int round = NextRound();
      const std::vector<std::string> uuids = Fill(queues[at], request_bytes, round, &task_bytes);
      const EvalStat before = Evalsha(*s.client);
      auto got = Dequeue(v, queues[at], round);
      const EvalStat after = Evalsha(*s.client);
      if (!got.ok() || got->elements.size() != static_cast<size_t>(kBatch)) kuv::bench::Fail("dequeue of " + v.name);
      us[at].push_back(after.usec - before.usec);
      if (at == 0) state.SetIterationTime((after.usec - before.usec) / 1e6);
      if (held[at] == 0) held[at] = HeldBytes(v, queues[at]);
      Drops(v, queues[at], uuids);
    }
  }
  state.counters["task_bytes"] = static_cast<double>(task_bytes);
  for (size_t at = 0; at < s.variants.size(); ++at) {
    const std::string& name = s.variants[at].name;
    state.counters["us_" + name] = Median(us[at]);
    state.counters["held_per_task_" + name] = static_cast<double>(held[at]) / kBatch;
    if (at > 0 && Median(us[at]) > 0) state.counters["ratio_to_" + name] = Median(us[0]) / Median(us[at]);
  }
  state.counters["held_to_task_bytes"] =
      task_bytes > 0 ? static_cast<double>(held[0]) / kBatch / static_cast<double>(task_bytes) : 0;
}

void BM_Drop(benchmark::State& state) {
  const int request_bytes = static_cast<int>(state.range(0));
  const bool shuffled = state.range(1) != 0;
  Stack& s = GetStack();
  std::vector<std::string> queues;
  for (const Variant& v : s.variants) queues.push_back(QueueOf(v, request_bytes));
  std::vector<std::vector<double>> us(s.variants.size());
  std::mt19937 random(12345);
  size_t task_bytes = 0;
  size_t turn = 0;
  for (auto _ : state) {
    ++turn;
    for (size_t k = 0; k < s.variants.size(); ++k) {
      const size_t at = (k + turn) % s.variants.size();
      const Variant& v = s.variants[at];
      const int round = NextRound();
      std::vector<std::string> uuids = Fill(queues[at], request_bytes, round, &task_bytes);
      auto got = Dequeue(v, queues[at], round);
      if (!got.ok() || got->elements.size() != static_cast<size_t>(kBatch)) kuv::bench::Fail("dequeue of " + v.name);
      if (shuffled) std::shuffle(uuids.begin(), uuids.end(), random);
      const EvalStat before = Evalsha(*s.client);
      Drops(v, queues[at], uuids);
      const EvalStat after = Evalsha(*s.client);
      const double per_drop = (after.usec - before.usec) / static_cast<double>(std::max<long long>(1, after.calls - before.calls));
      us[at].push_back(per_drop);
      // The benchmark's time is the batch's drops; the counters are per drop.
      if (at == 0) state.SetIterationTime((after.usec - before.usec) / 1e6);
    }
  }
  for (size_t at = 0; at < s.variants.size(); ++at) {
    const std::string& name = s.variants[at].name;
    state.counters["us_" + name] = Median(us[at]);
    if (at > 0 && Median(us[at]) > 0) state.counters["ratio_to_" + name] = Median(us[0]) / Median(us[at]);
  }
}

// An enqueue's redis time with a backlog of state.range(0) tasks waiting
// on its queue (laid out as the enqueue lays them, index of their uuids
// included), each enqueue of a uuid not queued yet: the check for a uuid
// queued already must not grow with the backlog.
void BM_EnqueueAtBacklog(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  Stack& s = GetStack();
  RedisClient& c = *s.client;
  const std::string queue = "bench_enqueue_backlog_" + std::to_string(backlog);
  c.Do({"DEL", "q:" + queue, "quuids:" + queue}).IgnoreError();
  const std::string header = "{\"type\":1,\"sent_ms\":1}";
  const std::string payload = RequestBytes("backlog", 64);
  for (int at = 0; at < backlog;) {
    kuv::infra::RedisPipeline p = c.Pipeline();
    for (int k = 0; k < 1000 && at < backlog; ++k, ++at) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "b0000000-1111-4222-8333-%012d", at);
      p.Add({"RPUSH", "q:" + queue, uuid, header, payload});
      p.Add({"SADD", "quuids:" + queue, uuid});
    }
    for (const auto& r : p.Exec()) {
      if (!r.ok()) kuv::bench::Fail(r.status().ToString());
    }
  }
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "e0000000-1111-4222-8333-%012d", n++);
    const std::vector<std::string> keys = {queue, "0", "0", uuid, RequestBytes(uuid, 64), "", "0"};
    const EvalStat before = Evalsha(c);
    auto r = kuv::infra::RunScript(c, s.tq->scripts(), "enqueue_task_v2", keys);
    const EvalStat after = Evalsha(c);
    if (!r.ok() && !kuv::infra::IsRedisNil(r.status())) kuv::bench::Fail("enqueue: " + r.status().ToString());
    us.push_back(after.usec - before.usec);
    state.SetIterationTime((after.usec - before.usec) / 1e6);
  }
  state.counters["us_median"] = Median(us);
  c.Do({"DEL", "q:" + queue, "quuids:" + queue}).IgnoreError();
}

BENCHMARK(BM_EnqueueAtBacklog)
    ->ArgNames({"backlog"})
    ->Arg(0)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_Dequeue48)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Drop)
    ->ArgNames({"request_bytes", "shuffled"})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({1024, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.05);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
