// The task-queue bus against its peers, on real redis servers started for
// the run: RPC round trips through the task queue beside the same-run limit
// of a raw redis ping-pong (LPUSH/BRPOP there and back) and beside BullMQ
// used as RPC (a node worker and client on the same redis), at 1, 16 and 64
// calls in flight. Prints calls per second, median latency and the ratios.
// Each runs twice, on two pairs of servers started side by side: as the
// tests run redis (nothing kept: no snapshot, no append-only file), and as
// the local stack runs the stores whose records must outlive a restart
// (platform/redis/keep.conf: an append-only file synced once a second),
// with what those settings cost the bus.
//
// Beside the client's figures: redis's own time per bus call, by script
// (SLOWLOG at a threshold of 0 while lone calls run), and the answer push's
// redis time against the push before it was made idempotent (loaded into
// the same redis under another name), with the bytes that 100,000 answers
// popped by their callers leave behind.
//
// BullMQ comes from the npm registry: bench/peers/setup-bullmq installs it
// into <build>/bench-peers on the first run. When that cannot be done (no
// node, no registry) the BullMQ rows are skipped and the reason printed.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "controller/test/test_service.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "bench/bench_stack.h"
#include "bench/latency.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "utils/uuid.h"

extern char** environ;

namespace {

using kuv::testing::RedisServer;

// The answer push as it was before pushes were made idempotent: the
// baseline of its redis time.
constexpr char kPushBefore[] = R"(
local callback, reply, timeout = KEYS[1], KEYS[3], tonumber(KEYS[4])
if redis.call('EXISTS', 'qgroups:' .. callback, 'qmeta:' .. callback) > 0 then
  return redis.error_reply('ERR callback queue is a served queue')
end
local list = 'q:' .. callback
redis.call('LPUSH', list, reply)
if timeout == nil or timeout <= 0 then
  timeout = 10
end
redis.call('EXPIRE', list, math.floor(timeout))
return nil
)";

struct Bullmq {
  std::string node_path;  // the node_modules folder; empty when not installed
  std::string why_not;    // why the rows are skipped
  std::string script;
  pid_t worker = -1;
};

// The two settings the servers of a bus run with (the benchmarks' argument
// "kept").
enum Settings { kNothingKept = 0, kAsTheStackKeeps = 1 };
constexpr const char* kSettingsNames[] = {
    "redis as the tests run it (nothing kept)",
    "redis as the local stack runs the stores that keep their records (appendonly yes, appendfsync everysec)"};

// The settings of platform/redis/keep.conf, as redis.conf lines.
std::vector<std::string> KeptSettings() {
  const std::string path = std::string(KUV_SOURCE_DIR) + "/platform/redis/keep.conf";
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(kuv::testing::ReadText(path), '\n', absl::SkipWhitespace())) {
    if (!line.empty() && line[0] != '#') lines.emplace_back(line);
  }
  if (lines.empty()) kuv::bench::Fail("no settings in " + path);
  return lines;
}

struct Bus {
  std::unique_ptr<RedisServer> shard, store;
  std::unique_ptr<kuv::infra::Taskqueue> server, client;
  std::unique_ptr<kuv::infra::RedisClient> raw;
  std::vector<std::jthread> responders;
  Bullmq bullmq;
};

// Installs BullMQ when missing and starts its worker on the shard.
void StartBullmq(Bus& b) {
  Bullmq& m = b.bullmq;
  const std::string peers = std::string(KUV_BINARY_DIR) + "/bench-peers";
  m.script = std::string(KUV_SOURCE_DIR) + "/bench/peers/bullmq_rpc.js";
  const kuv::testing::ProcessResult setup =
      kuv::testing::RunProcess({std::string(KUV_SOURCE_DIR) + "/bench/peers/setup-bullmq", peers}, std::chrono::minutes(5));
  if (setup.exit_code != 0) {
    m.why_not = "BullMQ could not be installed from the npm registry: " + setup.output;
    return;
  }
  const std::string log = peers + "/worker-" + std::to_string(b.shard->port()) + ".log";
  std::filesystem::remove(log);
  const std::string node_path = "NODE_PATH=" + peers + "/node_modules";
  const std::string port = std::to_string(b.shard->port());
  std::vector<std::string> args = {"env", node_path, "node", m.script, "worker", port};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "env", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    m.why_not = "cannot start node";
    return;
  }
  kuv::testing::KillAtExit(pid);
  if (!kuv::testing::WaitForText(log, "ready", std::chrono::seconds(30))) {
    m.why_not = "the BullMQ worker did not start: " + kuv::testing::ReadText(log);
    return;
  }
  m.worker = pid;
  m.node_path = peers + "/node_modules";
}

Bus* MakeBus(Settings settings) {
  auto* b = new Bus;
  std::string err;
  RedisServer::Options o;
  if (settings == kAsTheStackKeeps) o.config = KeptSettings();
  b->shard = RedisServer::Start(o, &err);
  b->store = RedisServer::Start(o, &err);
  if (!b->shard || !b->store) kuv::bench::Fail("redis: " + err);
  kuv::bench::LoadScripts(*b->store, b->shard.get());
  auto make = [&](const char* node) {
    return kuv::bench::MakeTaskqueue(node, "bench", 256, b->store->port(), b->shard->port());
  };
  b->server = make("server");
  // Leased as a worker's run is, so that each begin asks its lease.
  if (absl::Status st = b->server->TakeLease(); !st.ok()) kuv::bench::Fail(std::string(st.message()));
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
  StartBullmq(*b);
  return b;
}

Bus& GetBus(Settings settings = kNothingKept) {
  static const bool once = [] {
    google::SetStderrLogging(google::GLOG_ERROR);
    FLAGS_minloglevel = google::GLOG_WARNING;  // the test service logs every call
    kuv::controller::test::TestServiceInitialize();
    return true;
  }();
  (void)once;
  static Bus* plain = MakeBus(kNothingKept);
  static Bus* kept = MakeBus(kAsTheStackKeeps);
  return settings == kAsTheStackKeeps ? *kept : *plain;
}

Settings SettingsOf(const benchmark::State& state, int arg) {
  return state.range(arg) == kAsTheStackKeeps ? kAsTheStackKeeps : kNothingKept;
}

using kuv::bench::RunCalls;

// Lines printed after the comparisons.
std::string& ScriptRows() {
  static auto* s = new std::string;
  return *s;
}
std::string& PushRows() {
  static auto* s = new std::string;
  return *s;
}

// Redis's own time so far, from INFO commandstats, by command (a script's
// commands are counted under their own names as well as in the script).
struct CommandTime {
  std::map<std::string, std::pair<long long, long long>> by_command;  // calls, usec
};
CommandTime ReadCommandTime(kuv::infra::RedisClient& redis) {
  CommandTime out;
  auto info = redis.Do({"INFO", "commandstats"});
  if (!info.ok()) return out;
  for (absl::string_view split : absl::StrSplit(info->str, "\r\n")) {
    const std::string_view line(split.data(), split.size());
    if (!line.starts_with("cmdstat_")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    long long calls = 0, usec = 0;
    for (absl::string_view split_kv : absl::StrSplit(absl::string_view(line.data() + colon + 1, line.size() - colon - 1), ',')) {
      const std::string_view kv(split_kv.data(), split_kv.size());
      if (kv.starts_with("calls=")) calls = std::atoll(std::string(kv.substr(6)).c_str());
      if (kv.starts_with("usec=")) usec = std::atoll(std::string(kv.substr(5)).c_str());
    }
    out.by_command[std::string(line.substr(8, colon - 8))] = {calls, usec};
  }
  return out;
}

void BM_RawRedisPingPong(benchmark::State& state) {
  Bus& bus = GetBus(SettingsOf(state, 0));
  static std::atomic<uint64_t> seq{0};
  RunCalls(state, [&] {
    const std::string id = std::to_string(seq++);
    if (!bus.raw->LPush("bench:req", id).ok()) return false;
    const std::vector<std::string> keys = {"bench:rsp:" + id};
    return bus.raw->BRPop(keys, std::chrono::seconds(5)).ok();
  });
}

PingReq BenchPing() {
  PingReq req;
  req.set_uuid("bench");
  req.set_size_in_bytes(0);
  req.set_count(0);
  return req;
}

void BM_TaskqueueRpc(benchmark::State& state) {
  Bus& bus = GetBus(SettingsOf(state, 0));
  const PingReq req = BenchPing();
  CommandTime before;
  if (state.thread_index() == 0) before = ReadCommandTime(*bus.raw);
  RunCalls(state, [&] {
    PingRsp rsp;
    return bus.client->Invoke({}, "/TestRpcService/Ping", req, &rsp).ok();
  });
  if (state.thread_index() == 0) {
    const CommandTime after = ReadCommandTime(*bus.raw);
    // Every thread's calls: the counters are summed over the threads.
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    // What the bus sends: its scripts (their commands are counted both in
    // the script and by name) and its pops.
    long long usec = 0;
    for (const char* c : {"evalsha", "brpop", "client|id"}) {
      auto a = after.by_command.find(c);
      auto b = before.by_command.find(c);
      if (a != after.by_command.end()) usec += a->second.second - (b != before.by_command.end() ? b->second.second : 0);
    }
    if (calls > 0) state.counters["redis_us/call"] = static_cast<double>(usec) / calls;
  }
}

// BullMQ as RPC: the node client calls for a while with state.range(0)
// calls in flight; its figures stand for the run's (one iteration).
void BM_BullmqRpc(benchmark::State& state) {
  Bus& bus = GetBus(SettingsOf(state, 1));
  const Bullmq& m = bus.bullmq;
  if (m.node_path.empty()) {
    state.SkipWithError(m.why_not.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::string in_flight = std::to_string(state.range(0));
  double per_s = 0, median = 0;
  for (auto _ : state) {
    // BullMQ's own wait for a job's end now and then misses the job's
    // finish event and gives up after its 5 s; such a run measures nothing
    // of BullMQ's speed, so it is run once more before the row is given up.
    kuv::testing::ProcessResult r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      r = kuv::testing::RunProcess({"env", "NODE_PATH=" + m.node_path, "node", m.script, "client",
                                    std::to_string(bus.shard->port()), in_flight, "2"},
                                   std::chrono::seconds(60));
      std::istringstream out(r.output);
      for (std::string word; out >> word;) {
        if (word == "calls_per_s") out >> per_s;
        if (word == "median_us") out >> median;
      }
      if (r.exit_code == 0 && per_s > 0) break;
      std::fprintf(stderr, "BullMQ client failed (attempt %d): %s\n", attempt + 1, r.output.c_str());
      per_s = 0;
    }
    if (r.exit_code != 0 || per_s <= 0) {
      state.SkipWithError(("BullMQ client: " + r.output).c_str());
      break;
    }
    state.SetIterationTime(1.0 / per_s);
  }
  {
    kuv::bench::LatencyLog& log = kuv::bench::Latencies();
    std::lock_guard lock(log.mu);
    log.us.assign(1, median);
  }
  state.counters["calls/s"] = per_s;
}

// Redis's own time per lone bus call, by script, beside the client's
// figures. The slow log, with every command in it, names each script run
// and the commands it ran (logged just before it, as redis runs one thing at
// a time); logging those commands lengthens the script, so the scripts'
// times are also given corrected: the exact time of all scripts together
// (INFO commandstats, measured first with the slow log off) is shared out
// over their commands.
void BM_TaskqueueRedisTimeByScript(benchmark::State& state) {
  Bus& bus = GetBus();
  const PingReq req = BenchPing();
  std::map<std::string, std::string> names;  // sha1 -> script name
  for (const auto& [name, script] : bus.client->scripts()) names[script.sha1()] = name;
  kuv::infra::RedisClient& redis = *bus.raw;
  const auto call = [&] {
    PingRsp rsp;
    return bus.client->Invoke({}, "/TestRpcService/Ping", req, &rsp).ok();
  };
  // The exact time of the scripts, with the slow log off.
  constexpr int kExactCalls = 2000;
  const CommandTime e0 = ReadCommandTime(redis);
  for (int i = 0; i < kExactCalls; ++i) call();
  const CommandTime e1 = ReadCommandTime(redis);
  const auto evalsha = [](const CommandTime& t) {
    auto it = t.by_command.find("evalsha");
    return it != t.by_command.end() ? it->second : std::pair<long long, long long>{0, 0};
  };
  const double exact_script_us =
      static_cast<double>(evalsha(e1).second - evalsha(e0).second) / std::max<long long>(1, evalsha(e1).first - evalsha(e0).first);

  redis.Do({"CONFIG", "SET", "slowlog-max-len", "200000"}).IgnoreError();
  redis.Do({"CONFIG", "SET", "slowlog-log-slower-than", "0"}).IgnoreError();
  redis.Do({"SLOWLOG", "RESET"}).IgnoreError();
  RunCalls(state, call);
  redis.Do({"CONFIG", "SET", "slowlog-log-slower-than", "-1"}).IgnoreError();
  auto log = redis.Do({"SLOWLOG", "GET", "-1"});
  redis.Do({"SLOWLOG", "RESET"}).IgnoreError();
  redis.Do({"CONFIG", "SET", "slowlog-log-slower-than", "10000"}).IgnoreError();
  redis.Do({"CONFIG", "SET", "slowlog-max-len", "128"}).IgnoreError();
  if (!log.ok()) {
    state.SkipWithError("SLOWLOG GET failed");
    return;
  }
  struct Time {
    long long runs = 0, usec = 0, inner = 0, inner_usec = 0;
  };
  std::map<std::string, Time> time;  // by script, or by command sent outside scripts
  long long inner = 0, inner_usec = 0, script_runs = 0, script_usec = 0, total = 0;
  // Oldest first: a script's commands come just before it.
  for (auto it = log->elements.rbegin(); it != log->elements.rend(); ++it) {
    // [id, time, duration, [command, args...], client address, client name]
    const kuv::infra::RedisReply& entry = *it;
    if (entry.elements.size() < 5 || entry.elements[3].elements.empty()) continue;
    const auto& argv = entry.elements[3].elements;
    const long long us = entry.elements[2].integer;
    if (entry.elements[4].str == "?:0") {  // run by a script
      ++inner;
      inner_usec += us;
      continue;
    }
    std::string name = absl::AsciiStrToUpper(argv[0].str);
    if (name == "SLOWLOG" || name == "CONFIG" || name == "INFO") continue;
    Time& t = name == "EVALSHA" && argv.size() > 1
                  ? time[names.count(argv[1].str) ? names[argv[1].str] : "unknown script"]
                  : time[name];
    ++t.runs;
    t.usec += us;
    total += us;
    if (name == "EVALSHA") {
      t.inner += std::exchange(inner, 0);
      t.inner_usec += std::exchange(inner_usec, 0);
      ++script_runs;
      script_usec += us;
    }
  }
  const double calls = static_cast<double>(state.iterations());
  if (calls <= 0) return;
  long long all_inner = 0;
  for (const auto& [name, t] : time) all_inner += t.inner;
  // What logging one command adds to its script's time.
  const double per_logged =
      all_inner > 0 ? std::max(0.0, (static_cast<double>(script_usec) - exact_script_us * script_runs) / all_inner) : 0;
  std::string row;
  double corrected_total = 0;
  for (const auto& [name, t] : time) {
    const double per = static_cast<double>(t.runs) / calls;
    if (per < 0.01) continue;
    const double logged = static_cast<double>(t.usec) / t.runs;
    const double corrected = std::max(0.0, logged - per_logged * static_cast<double>(t.inner) / t.runs);
    corrected_total += corrected * per;
    absl::StrAppendFormat(&row, "  %-18s %5.2f a bus call, %6.2f us each (%.1f commands; %6.2f us logged)\n", name,
                          per, corrected, static_cast<double>(t.inner) / t.runs, logged);
  }
  absl::StrAppendFormat(&row,
                        "  all: %.1f us of redis a lone call (scripts %.2f us each, INFO commandstats); "
                        "client median latency in this run %.1f us\n",
                        corrected_total, exact_script_us, [&] {
                          kuv::bench::LatencyLog& l = kuv::bench::Latencies();
                          std::lock_guard lock(l.mu);
                          if (l.us.empty()) return 0.0;
                          std::vector<double> v = l.us;
                          std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
                          return v[v.size() / 2];
                        }());
  ScriptRows() = "redis's own time, by script, of a lone bus call:\n" + row;
  state.counters["redis_us/call"] = corrected_total;
}

// The answer push against the push before it was idempotent, in the same
// redis: blocks of answers, each pushed and popped by its caller,
// alternating between the two; redis's time per push from INFO
// commandstats, and the bytes left after 100,000 answers. range(0): 0 a
// callback queue per call, 1 one long-lived callback queue for all.
void BM_AnswerPush(benchmark::State& state) {
  Bus& bus = GetBus();
  kuv::infra::RedisClient& redis = *bus.raw;
  const bool long_lived = state.range(0) == 1;
  auto before_sha = redis.Do({"SCRIPT", "LOAD", kPushBefore});
  const auto& scripts = bus.client->scripts();
  auto now_it = scripts.find("enqueue_response");
  if (!before_sha.ok() || now_it == scripts.end()) {
    state.SkipWithError("cannot load the answer pushes");
    for (auto _ : state) {
    }
    return;
  }
  const std::string shas[2] = {before_sha->str, now_it->second.sha1()};
  constexpr int kBlock = 500;
  constexpr int kAnswers = 100000;
  const std::string fixed_queue = "rsp_kuv_worker:default-bench-" + kuv::utils::Uuid4();
  std::vector<double> per_push[2];
  long long bytes_left[2] = {0, 0};
  const auto used_memory = [&] {
    auto info = redis.Do({"INFO", "memory"});
    if (!info.ok()) return 0LL;
    for (absl::string_view split : absl::StrSplit(info->str, "\r\n")) {
      const std::string_view line(split.data(), split.size());
      if (line.starts_with("used_memory:")) return std::atoll(std::string(line.substr(12)).c_str());
    }
    return 0LL;
  };
  // One block of answers through script `which`: its redis time per push.
  const auto block = [&](int which) {
    kuv::infra::RedisPipeline pipe = redis.Pipeline();
    for (int i = 0; i < kBlock; ++i) {
      const std::string queue =
          long_lived ? fixed_queue : "rsp_kuv_worker:default-bench-" + kuv::utils::Uuid4();
      TaskBase answer;
      answer.set_uuid(kuv::utils::Uuid4());
      answer.set_sender_node_uuid("server");
      answer.set_type(TASK_TYPE_RESPONSE);
      answer.mutable_response()->set_request_uuid(kuv::utils::Uuid4());
      answer.mutable_response()->set_method(0);
      answer.mutable_response()->set_method_name("Ping");
      answer.mutable_response()->set_response_data(std::string(40, 'p'));
      pipe.Add({"EVALSHA", shas[which], "4", queue, answer.uuid(), answer.SerializeAsString(), "10"});
      pipe.Add({"RPOP", "q:" + queue});
    }
    const CommandTime t0 = ReadCommandTime(redis);
    const auto results = pipe.Exec();
    const CommandTime t1 = ReadCommandTime(redis);
    const auto& a = t0.by_command.find("evalsha") != t0.by_command.end() ? t0.by_command.at("evalsha")
                                                                        : std::pair<long long, long long>{0, 0};
    const auto& b = t1.by_command.at("evalsha");
    return b.first > a.first ? static_cast<double>(b.second - a.second) / static_cast<double>(b.first - a.first) : 0;
  };
  for (auto _ : state) {
    // Alternating blocks: drift hits both.
    for (int n = 0; n < kAnswers; n += kBlock) {
      per_push[0].push_back(block(0));
      per_push[1].push_back(block(1));
    }
    for (int which = 0; which < 2; ++which) {
      const long long m0 = used_memory();
      for (int n = 0; n < kAnswers; n += kBlock) block(which);
      bytes_left[which] = used_memory() - m0;
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["before_us/push"] = median(per_push[0]);
  state.counters["now_us/push"] = median(per_push[1]);
  state.counters["ratio"] = median(per_push[0]) > 0 ? median(per_push[1]) / median(per_push[0]) : 0;
  state.counters["now_bytes_left"] = static_cast<double>(bytes_left[1]);
  state.counters["before_bytes_left"] = static_cast<double>(bytes_left[0]);
  absl::StrAppendFormat(&PushRows(),
                        "answer push, %s: redis %.2f us a push, %.2f before it was idempotent (ratio %.2f); "
                        "%lld bytes left after %d answers popped (%lld before)\n",
                        long_lived ? "one long-lived callback queue" : "a callback queue per call",
                        median(per_push[1]), median(per_push[0]), state.counters["ratio"].value, bytes_left[1],
                        kAnswers, bytes_left[0]);
}

constexpr const char* kInFlight[] = {"1", "16", "64"};

// 1, 16 and 64 calls in flight on the servers of each settings.
void InFlightOnBoth(benchmark::internal::Benchmark* b) {
  b->ArgName("kept")->Arg(kNothingKept)->Arg(kAsTheStackKeeps);
  b->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_RawRedisPingPong)->Apply(InFlightOnBoth);
BENCHMARK(BM_TaskqueueRpc)->Apply(InFlightOnBoth);
BENCHMARK(BM_BullmqRpc)
    ->ArgNames({"in_flight", "kept"})
    ->ArgsProduct({{1, 16, 64}, {kNothingKept, kAsTheStackKeeps}})
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_TaskqueueRedisTimeByScript)->Threads(1)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_AnswerPush)->ArgName("long_lived")->Arg(0)->Arg(1)->Iterations(1);

// Prints, per settings and number in flight, the bus against raw redis and
// BullMQ on the same servers; then what the stack's settings cost the bus.
void PrintComparison(const kuv::bench::LatencyResults& results) {
  using Row = kuv::bench::LatencyResults::const_iterator;
  const auto find = [&](const char* bench, Settings kept, const char* t, Row* raw, Row* rpc, Row* bull) {
    const std::string suffix = absl::StrFormat("/kept:%d/min_time:2.000/real_time/threads:%s", kept, t);
    *raw = results.find(bench + suffix);
    *rpc = results.find("BM_TaskqueueRpc" + suffix);
    *bull = results.find(absl::StrFormat("BM_BullmqRpc/in_flight:%s/kept:%d/iterations:1/manual_time", t, kept));
    return *raw != results.end() && *rpc != results.end();
  };
  for (Settings kept : {kNothingKept, kAsTheStackKeeps}) {
    std::printf("%s:\n", kSettingsNames[kept]);
    for (const char* t : kInFlight) {
      Row raw, rpc, bull;
      if (!find("BM_RawRedisPingPong", kept, t, &raw, &rpc, &bull)) continue;
      std::printf("%s in flight: bus %.0f calls/s, raw redis %.0f round trips/s (bus/raw %.2f); "
                  "median latency bus %.1f us, raw %.1f us (%.2f)",
                  t, rpc->second.first, raw->second.first, rpc->second.first / raw->second.first,
                  rpc->second.second, raw->second.second, rpc->second.second / raw->second.second);
      if (bull != results.end() && bull->second.first > 0) {
        std::printf("; BullMQ %.0f calls/s, median %.1f us (bus/BullMQ %.2f)", bull->second.first,
                    bull->second.second, rpc->second.first / bull->second.first);
      } else {
        std::printf("; BullMQ not measured");
      }
      std::printf("\n");
    }
  }
  std::printf("what the stack's settings cost:\n");
  for (const char* t : kInFlight) {
    Row raw0, rpc0, bull0, raw1, rpc1, bull1;
    if (!find("BM_RawRedisPingPong", kNothingKept, t, &raw0, &rpc0, &bull0) ||
        !find("BM_RawRedisPingPong", kAsTheStackKeeps, t, &raw1, &rpc1, &bull1)) {
      continue;
    }
    std::printf("%s in flight: bus %.0f calls/s against %.0f with nothing kept (%.2f), median %.1f us against "
                "%.1f us (%.2f); raw redis %.2f of its rate with nothing kept; the bus kept against raw redis with "
                "nothing kept %.2f",
                t, rpc1->second.first, rpc0->second.first, rpc1->second.first / rpc0->second.first,
                rpc1->second.second, rpc0->second.second, rpc1->second.second / rpc0->second.second,
                raw1->second.first / raw0->second.first, rpc1->second.first / raw0->second.first);
    if (bull0 != results.end() && bull0->second.first > 0) {
      std::printf(", against BullMQ with nothing kept %.2f", rpc1->second.first / bull0->second.first);
    }
    std::printf("\n");
  }
  std::printf("%s%s", ScriptRows().c_str(), PushRows().c_str());
  if (!GetBus().bullmq.why_not.empty()) std::printf("BullMQ rows skipped: %s\n", GetBus().bullmq.why_not.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Started on this thread: a server dies with the thread that started it,
  // and a benchmark's own threads end between its runs.
  GetBus(kNothingKept);
  GetBus(kAsTheStackKeeps);
  kuv::bench::LatencyReporter reporter(PrintComparison);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (Settings kept : {kNothingKept, kAsTheStackKeeps}) {
    kuv::bench::StopServing(*GetBus(kept).server);
    kuv::bench::StopServing(*GetBus(kept).client);
  }
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);  // the bus runs for the life of the process
}
