// Datastore saves and reads against the same-run limit of plain redis SET
// and GET on the same server: one operation per iteration, and batches of
// 64 pipelined (a transaction's writes against a raw pipeline of SETs).
// Prints operations per second and the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/ratio_reporter.h"
#include "infra/datastore.h"
#include "test.pb.h"
#include "tests/support/servers.h"

namespace {

using kuv::testing::RedisServer;

// Times datastore calls and bare redis commands in one process, against one server that the first
// benchmark to run starts. Every benchmark takes its clients and payload from the same lazily
// built Setup, and those that use the datastore make their own Datastore over the shared common
// part. The reporter built in main then pairs each datastore benchmark with its raw counterpart by
// name.
struct Setup {
  std::unique_ptr<RedisServer> server;  // objects, locks and scripts on one server
  std::shared_ptr<const kuv::infra::DatastoreCommon> common;
  std::unique_ptr<kuv::infra::RedisClient> raw;
  std::string value;
  Level1 config;
};

// The static initialiser runs once, on the first call, and later calls return the same object. A
// failed step ends the process with status 1, so callers get a complete Setup.
Setup& Get() {
  static Setup* s = [] {
    auto* s = new Setup;
    std::string err;
    s->server = RedisServer::Start(&err);
    if (!s->server) {
      std::fprintf(stderr, "redis: %s\n", err.c_str());
      std::exit(1);
    }
    const std::string load = std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts --quiet --store " +
                             s->server->address();
    if (std::system(load.c_str()) != 0) std::exit(1);
    kuv::infra::DatastoreOptions o;
    o.host = s->server->host();
    // One port for all three roles keeps the datastore on the very server that the raw client
    // uses.
    o.objects_port = o.locks_port = o.notifications_port = s->server->port();
    auto common = kuv::infra::DatastoreCommon::Create(o);
    if (!common.ok()) std::exit(1);
    s->common = *common;
    s->raw = std::make_unique<kuv::infra::RedisClient>(s->server->host(), s->server->port());
    s->config.set_uuid("bench-1");
    s->config.set_data(std::string(200, 'x'));
    // Serialised once here, so the raw benchmarks send ready bytes while a datastore save starts
    // from the message.
    s->value = s->config.SerializeAsString();
    return s;
  }();
  return *s;
}

void BM_RawSet(benchmark::State& st) {
  Setup& s = Get();
  for (auto _ : st) benchmark::DoNotOptimize(s.raw->Set("raw:bench-1", s.value));
  st.SetItemsProcessed(st.iterations());
}

void BM_DatastoreSave(benchmark::State& st) {
  Setup& s = Get();
  kuv::infra::Datastore ds(s.common);
  for (auto _ : st) benchmark::DoNotOptimize(ds.Save("level1", "bench-1", &s.config, nullptr));
  st.SetItemsProcessed(st.iterations());
}

void BM_RawGet(benchmark::State& st) {
  Setup& s = Get();
  // Stored before timing starts, so the read finds a value even when a filter runs this benchmark
  // alone.
  s.raw->Set("raw:bench-1", s.value).IgnoreError();
  for (auto _ : st) benchmark::DoNotOptimize(s.raw->Get("raw:bench-1"));
  st.SetItemsProcessed(st.iterations());
}

void BM_DatastoreGet(benchmark::State& st) {
  Setup& s = Get();
  kuv::infra::Datastore ds(s.common);
  ds.Save("level1", "bench-1", &s.config, nullptr).IgnoreError();
  Level1 out;
  for (auto _ : st) benchmark::DoNotOptimize(ds.Get("level1", "bench-1", &out, nullptr));
  st.SetItemsProcessed(st.iterations());
}

constexpr int kBatch = 64;

void BM_RawSetPipeline(benchmark::State& st) {
  Setup& s = Get();
  for (auto _ : st) {
    kuv::infra::RedisPipeline p = s.raw->Pipeline();
    for (int i = 0; i < kBatch; ++i) p.Add({"SET", "raw:bench-" + std::to_string(i), s.value});
    benchmark::DoNotOptimize(p.Exec());
  }
  // Counts single writes, not batches: 10 iterations report 640 items.
  st.SetItemsProcessed(st.iterations() * kBatch);
}

void BM_DatastoreSavePipeline(benchmark::State& st) {
  Setup& s = Get();
  kuv::infra::Datastore ds(s.common);
  for (auto _ : st) {
    ds.BeginTransaction();
    // Only the key varies, from bench-0 to bench-63; the message keeps the uuid bench-1
    // throughout.
    for (int i = 0; i < kBatch; ++i) ds.Save("level1", "bench-" + std::to_string(i), &s.config, nullptr).IgnoreError();
    benchmark::DoNotOptimize(ds.EndTransaction());
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}

// Wall time is needed because the client mostly waits for another process, which its CPU time
// would leave out. UseRealTime also adds the /real_time suffix to the reported names.
BENCHMARK(BM_RawSet)->UseRealTime();
BENCHMARK(BM_DatastoreSave)->UseRealTime();
BENCHMARK(BM_RawGet)->UseRealTime();
BENCHMARK(BM_DatastoreGet)->UseRealTime();
BENCHMARK(BM_RawSetPipeline)->UseRealTime();
BENCHMARK(BM_DatastoreSavePipeline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // These names must match the reported ones in full, suffix included, so a renamed benchmark or a
  // dropped UseRealTime needs a change here too.
  kuv::bench::RatioReporter reporter({{"BM_DatastoreSave/real_time", "BM_RawSet/real_time"},
                                      {"BM_DatastoreGet/real_time", "BM_RawGet/real_time"},
                                      {"BM_DatastoreSavePipeline/real_time", "BM_RawSetPipeline/real_time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
