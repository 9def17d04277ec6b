// The SE datastore's diff application: diffs applied per second with 1, 100
// and 1,000 SE records, for (a) a pool that many virtual services refer to,
// (b) a virtual-service runtime change, (c) an object nobody refers to;
// each beside infra::ApplyDiff alone on the same diffs (the JSON round trip
// every diff costs). Then memory per stored object and per placement view
// after a load of 10,000 objects. Real redis and PostgreSQL, started here.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/se_datastore.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/diff.h"
#include "infra/ext_services.h"
#include "infra/redis_client.h"
#include "models/startup.h"
#include "pool.pb.h"
#include "protobuf-ext/registry.h"
#include "tests/support/servers.h"
#include "tests/support/shell.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace {

namespace sds = kuv::controller::sedatastore;
using kuv::testing::PostgresServer;
using kuv::testing::RedisServer;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "se_datastore_bench: %s\n", what.c_str());
  std::_Exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Env {
  std::unique_ptr<PostgresServer> pg;
  std::unique_ptr<RedisServer> objects, locks, scripts;
  std::shared_ptr<kuv::infra::Db> db;
  std::shared_ptr<const kuv::infra::DatastoreCommon> common;
};
Env* started = nullptr;

Env& GetEnv() {
  static Env* env = [] {
    auto* e = started = new Env;
    std::string err;
    e->pg = PostgresServer::Start(&err);
    if (!e->pg) Die("postgres: " + err);
    if (!e->pg->RunSql(ReadFile(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql"), &err)) Die(err);
    auto db = kuv::infra::Db::Open({{"host", e->pg->host()},
                                    {"port", std::to_string(e->pg->port())},
                                    {"dbname", e->pg->database()},
                                    {"user", e->pg->user()},
                                    {"sslmode", "disable"}});
    if (!db.ok()) Die(db.status().ToString());
    e->db = std::move(*db);
    for (auto* s : {&e->objects, &e->locks, &e->scripts}) {
      *s = RedisServer::Start(&err);
      if (!*s) Die("redis: " + err);
    }
    if (kuv::testing::Sh(std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts --quiet --store " +
                         e->scripts->address() + " --instance " + e->objects->address() + " --instance " +
                         e->locks->address()) != 0) {
      Die("scripts");
    }
    kuv::ext::Init();
    kuv::infra::InstallExtServices();
    kuv::models::Init();
    kuv::infra::SetDsNodeUuid("sds-bench");
    kuv::infra::DatastoreOptions o;
    o.host = "127.0.0.1";
    o.objects_port = e->objects->port();
    o.locks_port = e->locks->port();
    o.notifications_port = e->scripts->port();
    o.script_load.source_tries = 1;
    auto c = kuv::infra::DatastoreCommon::Create(o);
    if (!c.ok()) Die(c.status().ToString());
    e->common = *c;
    return e;
  }();
  return *env;
}

constexpr int kVses = 100;  // virtual services referring to the shared pool

Pool MakePool(const std::string& uuid, const std::string& name) {
  Pool p;
  p.set_uuid(uuid);
  p.set_name(name);
  p.set_tenant_uuid("admin");
  for (int i = 0; i < 4; ++i) p.add_health_monitor_uuids("hm-" + std::to_string(i));
  return p;
}

VirtualServiceRuntime Runtime(const std::string& uuid, const std::string& se) {
  VirtualServiceRuntime rt;
  rt.set_uuid(uuid);
  rt.set_controller_ip("10.0.0.1");
  auto* vr = rt.add_vip_runtime();
  vr->set_vip_id("0");
  vr->add_se_list()->set_se_uuid(se);
  return rt;
}

// A loaded store: n SEs, kVses virtual services on them all referring to
// pool "shared", and pool "lonely" that nobody refers to.
std::unique_ptr<sds::SeDatastore> Loaded(int n_ses) {
  Env& e = GetEnv();
  for (auto* s : {e.objects.get(), e.locks.get()}) kuv::infra::RedisClient(s->host(), s->port()).Do({"FLUSHDB"}).IgnoreError();
  kuv::infra::Datastore ds(e.common);
  for (int i = 0; i < n_ses; ++i) {
    ServiceEngine se;
    se.set_uuid("se-" + std::to_string(i));
    se.set_cloud_uuid("cloud-1");
    se.set_tenant_uuid("admin");
    ds.Save("serviceengine", se.uuid(), &se, nullptr).IgnoreError();
  }
  for (int i = 0; i < kVses; ++i) {
    VirtualService vs;
    vs.set_uuid("vs-" + std::to_string(i));
    vs.set_name(vs.uuid());
    vs.set_tenant_uuid("admin");
    vs.set_pool_uuid("shared");
    vs.add_vip()->set_vip_id("0");
    VirtualServiceRuntime rt = Runtime(vs.uuid(), "se-" + std::to_string(i % n_ses));
    ds.Save("virtualservice", vs.uuid(), &vs, &rt).IgnoreError();
  }
  Pool shared = MakePool("shared", "a"), lonely = MakePool("lonely", "a");
  ds.Save("pool", "shared", &shared, nullptr).IgnoreError();
  ds.Save("pool", "lonely", &lonely, nullptr).IgnoreError();
  Tenant cluster;
  cluster.set_uuid("cluster-1");
  cluster.set_name("cluster");
  ds.Save("cluster", "cluster-1", &cluster, nullptr).IgnoreError();

  sds::SeDatastore::Options o;
  auto common = e.common;
  o.datastore = [common] { return std::make_unique<kuv::infra::Datastore>(common); };
  auto db = e.db;
  o.db = [db] { return db; };
  auto store = std::make_unique<sds::SeDatastore>(o);
  if (!store->SetupWithoutWatcher().ok()) Die("setup");
  return store;
}

// Two diffs that turn the object one way and back.
struct Flip {
  kuv::infra::Diff forth, back;
  sds::Constructor make;
};

Flip PoolFlip(const std::string& uuid) {
  Pool a = MakePool(uuid, "a"), b = MakePool(uuid, "b");
  Flip f;
  f.forth = **kuv::infra::MakeDiff("Pool", uuid, &a, &b);
  f.back = **kuv::infra::MakeDiff("Pool", uuid, &b, &a);
  f.make = *sds::FindConstructor("pool");
  return f;
}

Flip RuntimeFlip(int n_ses) {
  // vs-0 moves between its SE and another one.
  VirtualServiceRuntime a = Runtime("vs-0", "se-0"), b = Runtime("vs-0", "se-" + std::to_string(n_ses > 1 ? 1 : 0));
  b.set_controller_ip("10.0.0.2");
  Flip f;
  f.forth = **kuv::infra::MakeDiff("VirtualServiceRuntime", "vs-0", &a, &b);
  f.back = **kuv::infra::MakeDiff("VirtualServiceRuntime", "vs-0", &b, &a);
  f.make = *sds::FindConstructor("virtualserviceruntime");
  return f;
}

enum Kind { kSharedPool, kVsRuntime, kLonely };

Flip FlipOf(Kind kind, int n_ses) {
  switch (kind) {
    case kSharedPool: return PoolFlip("shared");
    case kVsRuntime: return RuntimeFlip(n_ses);
    case kLonely: return PoolFlip("lonely");
  }
  return {};
}

void BM_ApplyDiff(benchmark::State& state, Kind kind) {
  const int n_ses = static_cast<int>(state.range(0));
  auto store = Loaded(n_ses);
  Flip f = FlipOf(kind, n_ses);
  // Subscriptions that take every notification, so the fan-out queues
  // stay open; drained as they fill.
  std::vector<std::shared_ptr<sds::SeClient>> clients;
  for (int i = 0; i < n_ses; ++i) clients.push_back(store->FindSe("se-" + std::to_string(i))->AddClient("c"));
  int64_t version = store->CurrVersion();
  bool forth = true;
  for (auto _ : state) {
    kuv::infra::Diff d = forth ? f.forth : f.back;
    d.version = ++version;
    forth = !forth;
    if (!store->ApplyDiff(d).ok()) state.SkipWithError("apply");
    if ((version & 63) == 0) {
      state.PauseTiming();
      for (auto& c : clients) {
        std::optional<sds::NotificationPtr> n;
        while (c->notifications.PopUntil(n, kuv::utils::Channel<sds::NotificationPtr>::Clock::now(), {}) ==
               kuv::utils::ChannelStatus::kOk) {
        }
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ApplyDiffAlone(benchmark::State& state, Kind kind) {
  Flip f = FlipOf(kind, static_cast<int>(state.range(0)));
  std::unique_ptr<google::protobuf::Message> current;
  if (kind == kVsRuntime) {
    current = std::make_unique<VirtualServiceRuntime>(Runtime("vs-0", "se-0"));
  } else {
    current = std::make_unique<Pool>(MakePool(kind == kSharedPool ? "shared" : "lonely", "a"));
  }
  bool forth = true;
  for (auto _ : state) {
    if (!kuv::infra::ApplyDiff(&current, forth ? f.forth : f.back, f.make, false).ok()) state.SkipWithError("apply");
    forth = !forth;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_ApplyDiff, shared_pool, kSharedPool)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplyDiffAlone, shared_pool, kSharedPool)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplyDiff, vs_runtime, kVsRuntime)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplyDiffAlone, vs_runtime, kVsRuntime)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplyDiff, lonely_object, kLonely)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplyDiffAlone, lonely_object, kLonely)->Arg(1)->Unit(benchmark::kMicrosecond);

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Memory after a load of 10,000 pools, per stored object; and per placement
// view: 1,000 virtual services on each of 10 SEs, against the same load
// with the virtual services placed nowhere.
void BM_Memory(benchmark::State& state) {
  Env& e = GetEnv();
  auto load = [&](int pools, int vses, int ses, bool placed) {
    for (auto* s : {e.objects.get(), e.locks.get()}) kuv::infra::RedisClient(s->host(), s->port()).Do({"FLUSHDB"}).IgnoreError();
    kuv::infra::Datastore ds(e.common);
    for (int i = 0; i < pools; ++i) {
      Pool p = MakePool("pool-" + std::to_string(i), "p");
      ds.Save("pool", p.uuid(), &p, nullptr).IgnoreError();
    }
    for (int i = 0; i < ses; ++i) {
      ServiceEngine se;
      se.set_uuid("se-" + std::to_string(i));
      se.set_cloud_uuid("cloud-1");
      se.set_tenant_uuid("admin");
      ds.Save("serviceengine", se.uuid(), &se, nullptr).IgnoreError();
    }
    for (int i = 0; i < vses; ++i) {
      VirtualService vs;
      vs.set_uuid("vs-" + std::to_string(i));
      vs.set_name(vs.uuid());
      vs.set_tenant_uuid("admin");
      vs.add_vip()->set_vip_id("0");
      VirtualServiceRuntime rt;
      rt.set_uuid(vs.uuid());
      auto* vr = rt.add_vip_runtime();
      vr->set_vip_id("0");
      for (int s = 0; s < ses; ++s) vr->add_se_list()->set_se_uuid((placed ? "se-" : "elsewhere-") + std::to_string(s));
      ds.Save("virtualservice", vs.uuid(), &vs, &rt).IgnoreError();
    }
    sds::SeDatastore::Options o;
    auto common = e.common;
    o.datastore = [common] { return std::make_unique<kuv::infra::Datastore>(common); };
    auto db = e.db;
    o.db = [db] { return db; };
    const size_t before = HeapInUse();
    auto store = std::make_unique<sds::SeDatastore>(o);
    if (!store->SetupWithoutWatcher().ok()) Die("setup");
    const size_t after = HeapInUse();
    return std::pair<std::unique_ptr<sds::SeDatastore>, double>(std::move(store), double(after) - double(before));
  };
  for (auto _ : state) {
    auto [pools, pool_bytes] = load(10000, 0, 0, false);
    pools.reset();
    auto [unplaced, unplaced_bytes] = load(0, 1000, 10, false);
    unplaced.reset();
    auto [placed, placed_bytes] = load(0, 1000, 10, true);
    placed.reset();
    state.counters["bytes_per_stored_pool"] = pool_bytes / 10000;
    state.counters["bytes_per_placement_view"] = (placed_bytes - unplaced_bytes) / 10000;
  }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // The store logs several lines per diff; the figures are of the work.
  FLAGS_minloglevel = google::GLOG_WARNING;
  benchmark::Initialize(&argc, argv);
  kuv::bench::RatioReporter reporter({
      {"BM_ApplyDiff/shared_pool/1", "BM_ApplyDiffAlone/shared_pool/1"},
      {"BM_ApplyDiff/shared_pool/100", "BM_ApplyDiffAlone/shared_pool/1"},
      {"BM_ApplyDiff/shared_pool/1000", "BM_ApplyDiffAlone/shared_pool/1"},
      {"BM_ApplyDiff/vs_runtime/1", "BM_ApplyDiffAlone/vs_runtime/1"},
      {"BM_ApplyDiff/vs_runtime/100", "BM_ApplyDiffAlone/vs_runtime/1"},
      {"BM_ApplyDiff/vs_runtime/1000", "BM_ApplyDiffAlone/vs_runtime/1"},
      {"BM_ApplyDiff/lonely_object/1", "BM_ApplyDiffAlone/lonely_object/1"},
      {"BM_ApplyDiff/lonely_object/100", "BM_ApplyDiffAlone/lonely_object/1"},
      {"BM_ApplyDiff/lonely_object/1000", "BM_ApplyDiffAlone/lonely_object/1"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (started != nullptr) {
    started->db.reset();
    started->pg.reset();
    started->objects.reset();
    started->locks.reset();
    started->scripts.reset();
  }
  return 0;
}
