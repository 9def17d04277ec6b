// Ring lookup against its floor: one SHA-256 of the key. A lookup should cost
// little more than that digest (a bisection over the points, no allocation).
//
// The shard record of N processes (1, 8, 64): building the ring, ToShardPb,
// serialising, and the whole road to a datastore save, each against the
// same-run floor of the 1,024 x N chained SHA-256 digests alone. And the
// latency from a registration change in cluster-state redis to the record
// saved and pushed to a recording stand-in of the SE resource manager.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "controller/shardorchestrator/shardorchestrator.h"
#include "infra/datastore.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "shard.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/servers.h"
#include "tests/support/service_standin.h"
#include "utils/consistent_hash.h"

namespace {

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("virtualservice-" + std::to_string(i * 7919));
  return keys;
}

void BM_Sha256OfKey(benchmark::State& state) {
  const auto keys = Keys();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ & 1023];
    SHA256(reinterpret_cast<const unsigned char*>(k.data()), k.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Sha256OfKey);

void BM_RingFindResource(benchmark::State& state) {
  std::vector<std::string> members;
  for (int i = 0; i < state.range(0); ++i) members.push_back("member" + std::to_string(i) + "@node");
  const auto ring = kuv::utils::NewConsistentHash(members);
  const auto keys = Keys();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.FindResource(keys[i++ & 1023]));
  }
}
BENCHMARK(BM_RingFindResource)->Arg(3)->Arg(16);

// N processes on three nodes, named as the orchestrator names them.
std::vector<std::string> Processes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("127.0.0." + std::to_string(i % 3 + 1) + ":" + std::to_string(5100 + i) + "@127.0.0." +
                  std::to_string(i % 3 + 1));
  }
  return out;
}

// The floor: 1,024 chained digests per process, nothing else.
void BM_Sha256Chain(benchmark::State& state) {
  const auto procs = Processes(static_cast<int>(state.range(0)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (const std::string& p : procs) {
      SHA256(reinterpret_cast<const unsigned char*>(p.data()), p.size(), digest);
      for (int i = 1; i < kuv::utils::ConsistentHash::kPointsPerResource; ++i) SHA256(digest, sizeof digest, digest);
    }
    benchmark::DoNotOptimize(digest);
  }
}

void BM_RingBuild(benchmark::State& state) {
  const auto procs = Processes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kuv::utils::NewConsistentHash(procs).Len());
}

void BM_RingToShardPb(benchmark::State& state) {
  const auto procs = Processes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kuv::utils::NewConsistentHash(procs).ToShardPb("metrics_mgr").hashes_size());
  }
}

void BM_RingToShardPbSerialized(benchmark::State& state) {
  const auto procs = Processes(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string wire = kuv::utils::NewConsistentHash(procs).ToShardPb("metrics_mgr").SerializeAsString();
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
}

// The datastore, a task-queue shard serving the stand-in, and one
// cluster-state node, made on first use for the life of the process.
struct Stack {
  std::unique_ptr<kuv::testing::RedisServer> store, shard, node;
  std::shared_ptr<const kuv::infra::DatastoreCommon> common;
  std::unique_ptr<kuv::infra::Datastore> ds;
  kuv::testing::RecordingServices standin;
  std::unique_ptr<kuv::infra::Taskqueue> tq;
  std::filesystem::path root;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "consistent_hash_bench: %s\n", what.c_str());
  std::exit(1);
}

Stack& GetStack() {
  static Stack* s = [] {
    auto* s = new Stack;
    std::string err;
    if (!(s->store = kuv::testing::RedisServer::Start(&err))) Die(err);
    if (!(s->shard = kuv::testing::RedisServer::Start(&err))) Die(err);
    if (!(s->node = kuv::testing::RedisServer::Start({.config = {"notify-keyspace-events KA"}}, &err))) Die(err);
    const std::string src = KUV_SOURCE_DIR;
    if (std::system((src + "/platform/redis/load-scripts --quiet --store " + s->store->address() + " --instance " +
                     s->shard->address())
                        .c_str()) != 0) {
      Die("load-scripts failed");
    }
    // A folder of its own (gone at exit), not a name of the shared temporary
    // folder that another user can make first.
    s->root = kuv::testing::MakeTestDir("kuv-bench-", &err);
    if (s->root.empty()) Die(err);
    kuv::infra::SetRootPrefixForTest(s->root.string());
    if (std::system((src + "/platform/cluster/seed --nodes 1 --state-port " + std::to_string(s->node->port()) +
                     " --root " + s->root.string() + " --service metrics_mgr=5100 >/dev/null")
                        .c_str()) != 0) {
      Die("seed failed");
    }
    kuv::infra::DatastoreOptions o;
    o.host = s->store->host();
    o.objects_port = o.locks_port = o.notifications_port = s->store->port();
    auto common = kuv::infra::DatastoreCommon::Create(o);
    if (!common.ok()) Die(std::string(common.status().message()));
    s->common = *common;
    s->ds = std::make_unique<kuv::infra::Datastore>(s->common);

    if (!s->standin.Serve("SeResMgrService", {"se_res_mgr"}).ok()) Die("stand-in");
    kuv::infra::TaskqueueOptions t;
    t.node_uuid = "shard-bench";
    t.module_uuid = "shard_orchestrator";
    t.script_store_port = s->store->port();
    t.tries = 1;
    auto* discovery = new kuv::testing::FixedDiscovery(s->shard->port());  // lives with the queue
    auto tq = kuv::infra::Taskqueue::Create(t, *discovery);
    if (!tq.ok()) Die(std::string(tq.status().message()));
    s->tq = std::move(*tq);
    kuv::rpc::RegisterClient(s->tq.get());
    s->tq->Run();
    return s;
  }();
  return *s;
}

// Ring, record, and its save: what one sharder's write costs.
void BM_ShardRecordSaved(benchmark::State& state) {
  Stack& s = GetStack();
  const auto procs = Processes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const ::Shard record = kuv::utils::NewConsistentHash(procs).ToShardPb("metrics_mgr");
    if (!s.ds->Save("shard", "metrics_mgr", &record, nullptr).ok()) state.SkipWithError("save failed");
  }
}

// From a changed service command on the node's cluster-state redis to the
// record saved and pushed (the push follows the save). Manual time: the
// latency of each change.
void BM_RegistrationChangeToPush(benchmark::State& state) {
  Stack& s = GetStack();
  s.standin.Clear();
  kuv::controller::shardorchestrator::Orchestrator orch(*s.ds);
  kuv::controller::shardorchestrator::Orchestrator::Options o;
  o.service_watcher.port = o.cluster_watcher.port = s.node->port();
  o.service_watcher.pause = o.cluster_watcher.pause = std::chrono::milliseconds(200);
  orch.Start(o);
  kuv::infra::RedisClient node(s.node->host(), s.node->port());
  auto command = [](bool two) {
    return std::string("{\"leader\":\"127.0.0.1\",\"followers\":[],\"processes\":[\"127.0.0.1:5100\"") +
           (two ? ",\"127.0.0.1:5101\"" : "") + "],\"instruction\":\"up\"}";
  };
  // The first record, from the seeded state.
  if (!s.standin.WaitForCount(1, std::chrono::seconds(10))) {
    state.SkipWithError("no first push");
    return;
  }
  bool two = false;
  std::vector<double> us;
  for (auto _ : state) {
    two = !two;
    const size_t before = s.standin.Records().size();
    const auto t0 = std::chrono::steady_clock::now();
    if (!node.HSet("service_command", "metrics_mgr", command(two)).ok() ||
        !s.standin.WaitForCount(before + 1, std::chrono::seconds(10))) {
      state.SkipWithError("change not pushed");
      break;
    }
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["max_us"] = us.back();
  }
}

BENCHMARK(BM_Sha256Chain)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingBuild)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingToShardPb)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingToShardPbSerialized)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShardRecordSaved)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistrationChangeToPush)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"BM_RingFindResource/3", "BM_Sha256OfKey"},
                                                            {"BM_RingFindResource/16", "BM_Sha256OfKey"}};
  for (const char* n : {"1", "8", "64"}) {
    const std::string floor = std::string("BM_Sha256Chain/") + n;
    for (const char* b : {"BM_RingBuild/", "BM_RingToShardPb/", "BM_RingToShardPbSerialized/", "BM_ShardRecordSaved/"}) {
      pairs.emplace_back(std::string(b) + n, floor);
    }
  }
  return kuv::bench::RunWithRatios(argc, argv, pairs);
}
