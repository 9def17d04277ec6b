// The SE datastore's diff application: diffs applied per second with 1, 100
// and 1,000 SE records, for (a) a pool that many virtual services refer to,
// (b) a virtual-service runtime change, (c) an object nobody refers to;
// each beside infra::ApplyDiff alone on the same diffs (the JSON round trip
// every diff costs). Then memory per stored object and per placement view
// after a load of 10,000 objects. Then the served store over loopback gRPC
// with stand-in SEs holding real tokens: commit-to-receipt latency of a
// change fanned out to 1, 10, 100 and 1,000 subscriptions, beside
// committing the diff row alone; the catch-up of an SE 1,000 and 10,000
// versions behind; Get with 1, 100 and 1,000 diffs to undo; and what 1,000
// idle subscriptions cost in threads and heap. Real redis and PostgreSQL,
// started here.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <malloc.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/ratio_reporter.h"
#include "controller/sedatastore/rpc.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "rpc/kuvrpc.h"
#include "tests/support/fake_se.h"
#include "tests/support/se_datastore_standin.h"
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
  ::kuv::testing::CleanUpTestProcess();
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


// --- The served store.

// n SEs with database rows (their records are read from there), each with
// one virtual service of its own on it, all referring to pool "shared".
struct Served {
  std::unique_ptr<kuv::infra::SeTokenGuard> guard;
  std::unique_ptr<sds::SeDatastoreServers> servers;
  kuv::testing::RsaKeyPair key;
  std::vector<std::unique_ptr<kuv::testing::SeDatastoreStandin>> ses;
  int port = 0;
};

void Sql(const std::string& sql) {
  std::string err;
  if (!GetEnv().pg->RunSql(sql, &err)) Die(err);
}

std::unique_ptr<Served> Serve(int n_ses) {
  Env& e = GetEnv();
  for (auto* s : {e.objects.get(), e.locks.get()}) kuv::infra::RedisClient(s->host(), s->port()).Do({"FLUSHDB"}).IgnoreError();
  Sql("TRUNCATE infrastructure_diff; TRUNCATE api_serviceengine");
  kuv::infra::Datastore ds(e.common);
  std::string rows;
  for (int i = 0; i < n_ses; ++i) {
    ServiceEngine se;
    se.set_uuid("se-" + std::to_string(i));
    se.set_name(se.uuid());
    se.set_cloud_uuid("cloud-1");
    se.set_tenant_uuid("admin");
    ds.Save("serviceengine", se.uuid(), &se, nullptr).IgnoreError();
    std::string hex;
    for (unsigned char c : se.SerializeAsString()) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    if (!rows.empty()) rows += ",";
    rows += "('" + se.uuid() + "', '" + se.uuid() + "', decode('" + hex + "', 'hex'))";
    VirtualService vs;
    vs.set_uuid("vs-" + std::to_string(i));
    vs.set_name(vs.uuid());
    vs.set_tenant_uuid("admin");
    vs.set_pool_uuid("shared");
    vs.add_vip()->set_vip_id("0");
    VirtualServiceRuntime rt = Runtime(vs.uuid(), se.uuid());
    ds.Save("virtualservice", vs.uuid(), &vs, &rt).IgnoreError();
  }
  Sql("INSERT INTO api_serviceengine (uuid, name, pb_data) VALUES " + rows);
  Pool shared = MakePool("shared", "a"), lonely = MakePool("lonely", "a");
  ds.Save("pool", "shared", &shared, nullptr).IgnoreError();
  ds.Save("pool", "lonely", &lonely, nullptr).IgnoreError();
  // A deployed cluster has its key; without it every view build asks redis.
  Tenant cluster;
  cluster.set_uuid("cluster-1");
  cluster.set_name("cluster");
  ds.Save("cluster", "cluster-1", &cluster, nullptr).IgnoreError();

  auto out = std::make_unique<Served>();
  auto pub = kuv::infra::ParseRsaPublicKeyPem(out->key.PublicPem());
  out->guard = std::make_unique<kuv::infra::SeTokenGuard>(std::move(*pub));
  out->port = kuv::testing::FreeLoopbackPort();
  setenv("KUV_PORT_SE_DATASTORE", std::to_string(out->port).c_str(), 1);
  setenv("KUV_PORT_SE_DATASTORE_SETUP", std::to_string(kuv::testing::FreeLoopbackPort()).c_str(), 1);
  sds::SeDatastore::Options o;
  auto common = e.common;
  o.datastore = [common] { return std::make_unique<kuv::infra::Datastore>(common); };
  auto db = e.db;
  o.db = [db] { return db; };
  out->servers = std::make_unique<sds::SeDatastoreServers>(sds::ServiceInitialize(*out->guard, o));
  if (!out->servers->store->Setup().ok()) Die("setup");
  auto sign = kuv::infra::ParseRsaPrivateKeyPem(out->key.PrivatePem());
  for (int i = 0; i < n_ses; ++i) {
    const std::string uuid = "se-" + std::to_string(i);
    out->ses.push_back(std::make_unique<kuv::testing::SeDatastoreStandin>(
        "localhost:" + std::to_string(out->port), uuid, *kuv::infra::SignSeToken(**sign, uuid, std::time(nullptr) + 3600)));
  }
  return out;
}

void Unserve(std::unique_ptr<Served> s) {
  s->ses.clear();
  s->servers.reset();
  kuv::rpc::ResetRegistryForTest();
}

// Commit-to-receipt times of one run, as p50 and p99 counters (ms).
struct Receipts {
  std::vector<double> ms;
  void Add(std::chrono::steady_clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  void Report(benchmark::State& state) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
};

// Commits n changes of one object in one transaction (payloads forth and
// back by turns, forth first) after the table's newest row, each row
// chained to the one before as the save chains it, and announced as the
// save announces them; the last version.
int64_t CommitRows(const std::string& model_uuid, const std::string& forth, const std::string& back, int n) {
  // One row as the save writes it; more in one statement, each chained to
  // the one it follows.
  static const std::string one = absl::StrCat(
      "INSERT INTO infrastructure_diff (version, model_uuid, payload, chain) SELECT n.v, $1, $2::json, ",
      kuv::infra::DiffChainSql("p.chain", "n.v", "$1::text", "$2::json"),
      " FROM (SELECT coalesce(max(version), 0) + 1 AS v FROM infrastructure_diff) n "
      "LEFT JOIN infrastructure_diff p ON p.version = n.v - 1 RETURNING version");
  static const std::string sql = absl::StrCat(
      "WITH RECURSIVE m AS (SELECT coalesce(max(version), 0) AS v FROM infrastructure_diff), "
      "r (v, k, payload, chain) AS (SELECT m.v + 1, 1, $2::text, ",
      kuv::infra::DiffChainSql("p.chain", "m.v + 1", "$1::text", "$2::text"),
      " FROM m LEFT JOIN infrastructure_diff p ON p.version = m.v UNION ALL "
      "SELECT r.v + 1, r.k + 1, q.payload, ",
      kuv::infra::DiffChainSql("r.chain", "r.v + 1", "$1::text", "q.payload"),
      " FROM r, LATERAL (SELECT CASE WHEN r.k % 2 = 0 THEN $2::text ELSE $3::text END AS payload) q "
      "WHERE r.k < $4::int) "
      "INSERT INTO infrastructure_diff (version, model_uuid, payload, chain) "
      "SELECT v, $1, payload::json, chain FROM r RETURNING version");
  auto txn = GetEnv().db->Begin();
  if (!txn.ok()) Die(txn.status().ToString());
  auto rows = n == 1 ? txn->Query(one, {model_uuid, forth}) : txn->Query(sql, {model_uuid, forth, back, std::to_string(n)});
  // As SaveDiff does: the watcher hears of the rows at commit.
  if (!rows.ok() || !txn->Exec(std::string("NOTIFY ") + kuv::infra::DbTransaction::QuoteName(kuv::infra::kDiffChannel)).ok() ||
      !txn->Commit().ok()) {
    Die("commit");
  }
  int64_t last = 0;
  for (const auto& r : *rows) last = std::max<int64_t>(last, std::stoll(*r.at("version")));
  return last;
}

// Commits one change as a model would (row and notification); the version
// it got.
int64_t Commit(const kuv::infra::Diff& d) { return CommitRows(d.model_uuid, d.payload, d.payload, 1); }

bool Await(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Commit to receipt on every subscribed SE that the change concerns; the
// lonely object concerns none, so its figure is commit to applied.
void BM_FanOutOverGrpc(benchmark::State& state, Kind kind) {
  const int n_ses = static_cast<int>(state.range(0));
  auto served = Serve(n_ses);
  sds::SeDatastore& store = *served->servers->store;
  std::vector<std::unique_ptr<kuv::testing::SeDatastoreStandin::Stream>> streams;
  for (auto& se : served->ses) streams.push_back(se->Subscribe(store.CurrVersion()));
  if (!Await([&] { return store.FindSe("se-" + std::to_string(n_ses - 1))->ClientCount() == 1; })) Die("subscribe");
  Flip f = FlipOf(kind, n_ses);
  const size_t receivers = kind == kSharedPool ? streams.size() : kind == kVsRuntime ? std::min<size_t>(2, streams.size()) : 0;
  Receipts latency;
  bool forth = true;
  for (auto _ : state) {
    kuv::infra::Diff d = forth ? f.forth : f.back;
    forth = !forth;
    const auto start = std::chrono::steady_clock::now();
    const int64_t v = Commit(d);
    if (receivers == 0) {
      if (!Await([&] { return store.CurrVersion() >= v; })) state.SkipWithError("not applied");
      latency.Add(std::chrono::steady_clock::now() - start);
      continue;
    }
    size_t got = 0;
    for (size_t i = 0; i < streams.size() && got < receivers; ++i) {
      for (;;) {
        auto n = streams[i]->Next(i < receivers ? std::chrono::seconds(30) : std::chrono::milliseconds(0));
        if (!n) break;
        if (n->version() == v) {
          ++got;
          latency.Add(std::chrono::steady_clock::now() - start);
          break;
        }
      }
    }
    if (got < receivers) state.SkipWithError("notification missing");
  }
  latency.Report(state);
  state.SetItemsProcessed(state.iterations());
  streams.clear();
  Unserve(std::move(served));
}
BENCHMARK_CAPTURE(BM_FanOutOverGrpc, shared_pool, kSharedPool)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOutOverGrpc, vs_runtime, kVsRuntime)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOutOverGrpc, lonely_object, kLonely)->Arg(1)->Arg(1000)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: committing the diff row alone.
void BM_CommitDiffRowAlone(benchmark::State& state) {
  Sql("TRUNCATE infrastructure_diff");
  Flip f = PoolFlip("shared");
  for (auto _ : state) Commit(f.forth);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitDiffRowAlone)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// An SE that many versions behind: subscribe to the last notification.
void BM_CatchUp(benchmark::State& state) {
  const int64_t behind = state.range(0);
  auto served = Serve(1);
  sds::SeDatastore& store = *served->servers->store;
  Flip f = PoolFlip("shared");
  CommitRows(f.forth.model_uuid, f.forth.payload, f.back.payload, static_cast<int>(behind));
  if (!Await([&] { return store.CurrVersion() >= behind; }, std::chrono::seconds(600))) Die("catch up of the store");
  for (auto _ : state) {
    auto stream = served->ses[0]->Subscribe(store.MinVersion());
    int64_t last = 0;
    while (last < behind) {
      auto n = stream->Next(std::chrono::seconds(60));
      if (!n) {
        state.SkipWithError("stream ended");
        break;
      }
      last = n->version();
    }
  }
  state.counters["versions"] = static_cast<double>(behind);
  Unserve(std::move(served));
}
BENCHMARK(BM_CatchUp)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Get of the shared pool with n newer diffs to undo (pages of 100).
void BM_GetUndoing(benchmark::State& state) {
  const int64_t undo = state.range(0);
  auto served = Serve(1);
  sds::SeDatastore& store = *served->servers->store;
  Flip f = PoolFlip("shared");
  CommitRows(f.forth.model_uuid, f.forth.payload, f.back.payload, 2000);
  if (!Await([&] { return store.CurrVersion() >= 2000; })) Die("store");
  for (auto _ : state) {
    SeDatastoreObject out;
    if (!served->ses[0]->Get("pool", "shared", 2000 - undo, &out).ok()) state.SkipWithError("get");
  }
  state.SetItemsProcessed(state.iterations());
  Unserve(std::move(served));
}
BENCHMARK(BM_GetUndoing)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// 1,000 idle subscriptions: the server's threads and heap per stream. The
// stand-ins' reader threads (one per stream) live in this process too and
// are left out of the count.
void BM_IdleSubscriptions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto served = Serve(n);
  sds::SeDatastore& store = *served->servers->store;
  for (auto _ : state) {
    const int threads_before = Threads();
    const size_t heap_before = HeapInUse();
    std::vector<std::unique_ptr<kuv::testing::SeDatastoreStandin::Stream>> streams;
    for (auto& se : served->ses) streams.push_back(se->Subscribe(store.CurrVersion()));
    if (!Await([&] { return served->servers->subscriptions->OpenForTest() == static_cast<size_t>(n) &&
                            store.FindSe("se-" + std::to_string(n - 1))->ClientCount() == 1; })) {
      Die("subscribe");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["server_threads_per_stream"] = double(Threads() - threads_before - n) / n;
    state.counters["pool_threads"] = double(served->servers->subscriptions->ThreadsForTest());
    state.counters["heap_bytes_per_stream_both_sides"] = (double(HeapInUse()) - double(heap_before)) / n;
    streams.clear();
  }
  Unserve(std::move(served));
}
BENCHMARK(BM_IdleSubscriptions)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);


// --- Sustained rate over loopback gRPC.
//
// Stand-in SEs on gRPC's callback client: every stream has a read posted at
// all times, so 1,000 streams are read at once, each as fast as gRPC hands
// it messages, and no thread is held per stream. Each read is stamped on
// arrival.

using Clock = std::chrono::steady_clock;

class FastReader final : public grpc::ClientBidiReactor<SeDatastoreSeVersion, SeDatastoreNotification> {
 public:
  // Opens the stream on stub and names se at version (se empty: no token,
  // for the bare server, which checks nothing).
  FastReader(SeDatastoreRpc::Stub& stub, const std::string& se, const std::string& token, int64_t version) {
    if (!token.empty()) ctx_.AddMetadata("grpctoken", token);
    first_.set_uuid(se);
    first_.set_version(version);
    stub.async()->Subscribe(&ctx_, this);
    StartWrite(&first_);
    StartRead(&in_);
    StartCall();
  }
  ~FastReader() override {
    ctx_.TryCancel();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return done_; });
  }

  void OnWriteDone(bool) override {}
  void OnReadDone(bool ok) override {
    if (!ok) return;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      got_.emplace_back(in_.version(), now);
      if (keep_bytes_) bytes_ = in_.SerializeAsString();
    }
    last_.store(in_.version(), std::memory_order_release);
    count_.fetch_add(1, std::memory_order_release);
    in_.Clear();
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lock(mu_);
    status_ = s;
    done_ = true;
    done_cv_.notify_all();
  }

  int64_t Last() const { return last_.load(std::memory_order_acquire); }
  int64_t Count() const { return count_.load(std::memory_order_acquire); }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // The receipts so far, and forgets them.
  std::vector<std::pair<int64_t, Clock::time_point>> TakeReceipts() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }
  void KeepBytes() {
    std::lock_guard lock(mu_);
    keep_bytes_ = true;
  }
  std::string Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  grpc::ClientContext ctx_;
  SeDatastoreSeVersion first_;
  SeDatastoreNotification in_;
  std::atomic<int64_t> last_{0}, count_{0};
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool keep_bytes_ = false;
  std::string bytes_;
  grpc::Status status_;
  std::vector<std::pair<int64_t, Clock::time_point>> got_;
};

// Figures the target lines are printed from after the run.
std::map<std::string, double>& Figures() {
  static auto* m = new std::map<std::string, double>;
  return *m;
}

// A serialised notification as the store sends for the shared pool, taken
// from the reach-all run; what the bare server writes.
std::string& SampleNotification() {
  static auto* s = new std::string;
  return *s;
}

Flip VsFlip(const std::string& uuid) {
  // A change of a virtual service placed on one SE only.
  VirtualService a, b;
  for (auto* v : {&a, &b}) {
    v->set_uuid(uuid);
    v->set_name(uuid);
    v->set_tenant_uuid("admin");
    v->set_pool_uuid("shared");
    v->add_vip()->set_vip_id("0");
  }
  b.set_enabled(false);
  Flip f;
  f.forth = **kuv::infra::MakeDiff("VirtualService", uuid, &a, &b);
  f.back = **kuv::infra::MakeDiff("VirtualService", uuid, &b, &a);
  f.make = *sds::FindConstructor("virtualservice");
  return f;
}

// Commits n diffs (forth, back, ...; n even, so the object ends as it began)
// in one transaction, announced once; the last version.
int64_t CommitBurst(const Flip& f, int n) { return CommitRows(f.forth.model_uuid, f.forth.payload, f.back.payload, n); }

// Bursts below the subscription's queue of 128, so a slow stream is
// measured, not ended.
constexpr int kBurst = 100;

// Sends bursts of kBurst until a second has passed; each burst is waited
// for on every receiver. Items per second, or 0 when a receiver never got
// its last item.
template <typename SendBurst, typename Reached>
double SustainedRate(SendBurst send, Reached reached, std::chrono::milliseconds at_least = std::chrono::milliseconds(1000)) {
  const auto start = Clock::now();
  int64_t sent = 0;
  while (sent == 0 || Clock::now() - start < at_least) {
    const int64_t last = send(kBurst);
    sent += kBurst;
    if (!Await([&] { return reached(last); }, std::chrono::seconds(120))) return 0;
  }
  return double(sent) / std::chrono::duration<double>(Clock::now() - start).count();
}

enum Reach { kReachAll, kReachOne };

// The served store with n SEs (all subscribed), or with n subscribed of
// known SEs.
void BM_SustainedRate(benchmark::State& state, Reach reach) {
  const int subscribed = static_cast<int>(state.range(0));
  const int known = static_cast<int>(state.range(1));
  auto served = Serve(known);
  sds::SeDatastore& store = *served->servers->store;
  auto sign = kuv::infra::ParseRsaPrivateKeyPem(served->key.PrivatePem());
  std::vector<std::unique_ptr<SeDatastoreRpc::Stub>> stubs;
  std::vector<std::unique_ptr<FastReader>> readers;
  for (int i = 0; i < subscribed; ++i) {
    auto& se = served->ses[i];
    stubs.push_back(SeDatastoreRpc::NewStub(se->channel()));
    readers.push_back(std::make_unique<FastReader>(
        *stubs.back(), se->uuid(), *kuv::infra::SignSeToken(**sign, se->uuid(), std::time(nullptr) + 3600),
        store.CurrVersion()));
  }
  if (!Await([&] { return served->servers->subscriptions->OpenForTest() == static_cast<size_t>(subscribed) &&
                          store.FindSe("se-" + std::to_string(subscribed - 1))->ClientCount() == 1; })) {
    Die("subscribe");
  }
  if (reach == kReachAll && subscribed == 1000) readers[0]->KeepBytes();
  const Flip f = reach == kReachAll ? PoolFlip("shared") : VsFlip("vs-0");
  // Who the change reaches: every reader, or se-0's.
  const size_t receivers = reach == kReachAll ? readers.size() : 1;
  auto reached = [&](int64_t v) {
    for (size_t i = 0; i < receivers; ++i) {
      if (readers[i]->Last() < v) return false;
    }
    return true;
  };
  double rate = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    rate = SustainedRate([&](int n) { return CommitBurst(f, n); }, reached);
    if (rate == 0) {
      state.SkipWithError("a receiver fell behind for good");
      break;
    }
    for (auto& r : readers) r->TakeReceipts();
    // At half the rate, one commit at a time: for two seconds, at least 10
    // and at most 200 diffs.
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2.0 / rate));
    const int count = std::clamp(static_cast<int>(rate), 10, 200);
    std::map<int64_t, Clock::time_point> committed;
    auto next = Clock::now();
    bool forth = true;
    int64_t last = 0;
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += gap;
      const auto t = Clock::now();
      last = Commit(forth ? f.forth : f.back);
      forth = !forth;
      committed[last] = t;
    }
    if (!forth) committed[last = Commit(f.back)] = Clock::now();
    if (!Await([&] { return reached(last); }, std::chrono::seconds(120))) state.SkipWithError("paced diffs missing");
    for (size_t i = 0; i < receivers; ++i) {
      for (const auto& [v, at] : readers[i]->TakeReceipts()) {
        auto c = committed.find(v);
        if (c != committed.end()) ms.push_back(std::chrono::duration<double, std::milli>(at - c->second).count());
      }
    }
    state.SetIterationTime(1.0 / (rate * receivers));
  }
  if (reach == kReachAll && subscribed == 1000) SampleNotification() = readers[0]->Bytes();
  std::sort(ms.begin(), ms.end());
  const std::string name = std::string(reach == kReachAll ? "reach_all" : "reach_one") + "/" +
                           std::to_string(subscribed) + "/" + std::to_string(known);
  state.counters["diffs_per_s"] = rate;
  state.counters["messages_per_s"] = rate * receivers;
  Figures()[name + "/diffs_per_s"] = rate;
  Figures()[name + "/messages_per_s"] = rate * receivers;
  if (!ms.empty()) {
    state.counters["p50_ms"] = Figures()[name + "/p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = Figures()[name + "/p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  readers.clear();
  Unserve(std::move(served));
}
BENCHMARK_CAPTURE(BM_SustainedRate, reach_all, kReachAll)
    ->Args({1, 1})->Args({100, 100})->Args({1000, 1000})->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SustainedRate, reach_one, kReachOne)
    ->Args({3, 3})->Args({1, 1000})->Args({100, 1000})->Args({1000, 1000})->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor for the reach-all fan-out: a bare gRPC callback server that
// writes the same serialised notification to each stream, one write in
// flight per stream and the rest queued, as the store's streams do.
class BareServer final : public SeDatastoreRpc::WithRawCallbackMethod_Subscribe<SeDatastoreRpc::Service> {
 public:
  class Stream final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    explicit Stream(BareServer& owner) : owner_(owner) { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      std::lock_guard lock(owner_.mu_);
      owner_.streams_.push_back(this);
    }
    void Push(const grpc::Slice& bytes, int n) {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) queue_.push_back(bytes);
      if (!writing_) WriteLocked();
    }
    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (ok && !queue_.empty()) WriteLocked();
    }
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override {
      {
        std::lock_guard lock(owner_.mu_);
        std::erase(owner_.streams_, this);
      }
      delete this;
    }

   private:
    void WriteLocked() {
      grpc::Slice s = std::move(queue_.front());
      queue_.pop_front();
      out_ = grpc::ByteBuffer(&s, 1);
      writing_ = true;
      StartWrite(&out_);
    }
    BareServer& owner_;
    grpc::ByteBuffer in_, out_;
    std::mutex mu_;
    std::deque<grpc::Slice> queue_;
    bool writing_ = false;
  };

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Subscribe(grpc::CallbackServerContext*) override {
    return new Stream(*this);
  }
  size_t Streams() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  void Broadcast(const grpc::Slice& bytes, int n) {
    std::lock_guard lock(mu_);
    for (Stream* s : streams_) s->Push(bytes, n);
  }

 private:
  std::mutex mu_;
  std::vector<Stream*> streams_;
};

void BM_BareServerFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BareServer service;
  const int port = kuv::testing::FreeLoopbackPort();
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (!server) Die("bare server");
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<SeDatastoreRpc::Stub>> stubs;
  std::vector<std::unique_ptr<FastReader>> readers;
  for (int i = 0; i < n; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(grpc::CreateCustomChannel("localhost:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    stubs.push_back(SeDatastoreRpc::NewStub(channels.back()));
    readers.push_back(std::make_unique<FastReader>(*stubs.back(), "se-" + std::to_string(i), "", 0));
  }
  if (!Await([&] { return service.Streams() == static_cast<size_t>(n); })) Die("bare subscribe");
  std::string bytes = SampleNotification();
  if (bytes.empty()) {
    // Run alone: a notification of the shared pool as the store makes it.
    SeDatastoreNotification sample;
    sample.set_version(1);
    sample.set_table("pool");
    sample.set_uuid("shared");
    *sample.mutable_object()->mutable_pool_object() = MakePool("shared", "b");
    bytes = sample.SerializeAsString();
  }
  const grpc::Slice slice(bytes);
  int64_t sent = 0;
  double rate = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    rate = SustainedRate(
        [&](int k) {
          service.Broadcast(slice, k);
          return sent += k;
        },
        [&](int64_t total) {
          for (auto& r : readers) {
            if (r->Count() < total) return false;
          }
          return true;
        });
    state.SetIterationTime(1.0 / (rate * n));
    // At half the rate, one broadcast at a time, as the store's paced
    // phase: the floor under its commit-to-receipt times (the k-th
    // message a reader gets is the k-th broadcast).
    for (auto& r : readers) r->TakeReceipts();
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2.0 / rate));
    const int count = std::clamp(static_cast<int>(rate), 10, 200);
    std::vector<Clock::time_point> at;
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += gap;
      at.push_back(Clock::now());
      service.Broadcast(slice, 1);
    }
    sent += count;
    if (!Await([&] {
          for (auto& r : readers) {
            if (r->Count() < sent) return false;
          }
          return true;
        })) {
      state.SkipWithError("paced broadcasts missing");
    }
    for (auto& r : readers) {
      auto got = r->TakeReceipts();
      for (size_t i = 0; i < got.size() && i < at.size(); ++i) {
        ms.push_back(std::chrono::duration<double, std::milli>(got[i].second - at[i]).count());
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = Figures()["bare/" + std::to_string(n) + "/p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = Figures()["bare/" + std::to_string(n) + "/p99_ms"] =
        ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["messages_per_s"] = rate * n;
  state.counters["bytes_per_message"] = double(bytes.size());
  Figures()["bare/" + std::to_string(n) + "/messages_per_s"] = rate * n;
  readers.clear();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}
BENCHMARK(BM_BareServerFanOut)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The role with 1,000 idle subscriptions read by callback stand-ins (no
// thread per stream on either side), and then during 200 concurrent Gets
// that each undo 1,000 diffs. Threads and RSS are of this process (role
// and stand-ins); "before" is the process before the role started.
void BM_RoleFootprint(benchmark::State& state) {
  const int n = 1000, gets = 200;
  const int threads_start = Threads();
  const long rss_start = RssKb();
  auto served = Serve(n);
  sds::SeDatastore& store = *served->servers->store;
  auto sign = kuv::infra::ParseRsaPrivateKeyPem(served->key.PrivatePem());
  std::vector<std::string> tokens;
  std::vector<std::unique_ptr<SeDatastoreRpc::Stub>> stubs;
  std::vector<std::unique_ptr<FastReader>> readers;
  for (auto& se : served->ses) {
    tokens.push_back(*kuv::infra::SignSeToken(**sign, se->uuid(), std::time(nullptr) + 3600));
    stubs.push_back(SeDatastoreRpc::NewStub(se->channel()));
  }
  for (auto _ : state) {
    const int threads_served = Threads();
    const long rss_served = RssKb();
    for (int i = 0; i < n; ++i) {
      readers.push_back(std::make_unique<FastReader>(*stubs[i], served->ses[i]->uuid(), tokens[i], store.CurrVersion()));
    }
    if (!Await([&] { return served->servers->subscriptions->OpenForTest() == static_cast<size_t>(n) &&
                            store.FindSe("se-" + std::to_string(n - 1))->ClientCount() == 1; })) {
      Die("subscribe");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["threads_before_role"] = threads_start;
    state.counters["threads_role_idle"] = threads_served;
    state.counters["threads_1000_subscribed"] = Threads();
    state.counters["rss_mb_role_idle"] = double(rss_served - rss_start) / 1024;
    state.counters["rss_kb_per_subscription"] = double(RssKb() - rss_served) / n;

    // Diffs for the Gets to undo; they reach se-0 only.
    const Flip f = VsFlip("vs-0");
    int64_t last = 0;
    for (int i = 0; i < 10; ++i) last = CommitBurst(f, 100);
    if (!Await([&] { return store.CurrVersion() >= last; })) Die("store");
    std::atomic<int> pending{gets}, failed{0};
    std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
    std::vector<SeDatastoreGetReq> reqs(gets);
    std::vector<SeDatastoreObject> rsps(gets);
    const long rss_gets_start = RssKb();
    for (int i = 0; i < gets; ++i) {
      ctxs.push_back(std::make_unique<grpc::ClientContext>());
      ctxs.back()->AddMetadata("grpctoken", tokens[i]);
      ctxs.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      reqs[i].set_se_uuid(served->ses[i]->uuid());
      reqs[i].set_table("pool");
      reqs[i].set_uuid("shared");
      reqs[i].set_version(last - 1000);
    }
    for (int i = 0; i < gets; ++i) {
      stubs[i]->async()->Get(ctxs[i].get(), &reqs[i], &rsps[i], [&](grpc::Status s) {
        if (!s.ok()) failed.fetch_add(1);
        pending.fetch_sub(1);
      });
    }
    int peak_threads = 0;
    long peak_rss = 0;
    const auto start = Clock::now();
    while (pending.load() > 0 && Clock::now() - start < std::chrono::seconds(90)) {
      peak_threads = std::max(peak_threads, Threads());
      peak_rss = std::max(peak_rss, RssKb());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["gets_seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["gets_failed"] = failed.load() + pending.load();
    state.counters["threads_peak_200_gets"] = peak_threads;
    state.counters["rss_mb_growth_200_gets"] = double(peak_rss - rss_gets_start) / 1024;
    Await([&] { return pending.load() == 0; });
    readers.clear();
  }
  Unserve(std::move(served));
}
BENCHMARK(BM_RoleFootprint)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The target lines, from the figures of the run.
void PrintTargets() {
  auto& f = Figures();
  auto line = [&](const std::string& what, const std::string& a, const std::string& b, const char* target, bool at_most,
                  double bound) {
    auto m = f.find(a);
    if (m == f.end()) return;
    double v = m->second;
    if (!b.empty()) {
      auto d = f.find(b);
      if (d == f.end() || d->second <= 0) return;
      v /= d->second;
    }
    const bool met = at_most ? v < bound : v >= bound;
    std::printf("ratio %s = %.3g (target %s: %s)\n", what.c_str(), v, target, met ? "met" : "NOT met");
  };
  line("reach_all/1000 messages_per_s / bare/1000 messages_per_s", "reach_all/1000/1000/messages_per_s",
       "bare/1000/messages_per_s", ">= 0.5", false, 0.5);
  line("reach_all/1000 p99_ms at half rate", "reach_all/1000/1000/p99_ms", "", "< 100", true, 100);
  // The bare server's own times at half its rate, with the same stand-ins
  // in this process: what of the store's is gRPC's and the readers'.
  if (f.contains("bare/1000/p99_ms") && f.contains("reach_all/1000/1000/p99_ms")) {
    std::printf("ratio reach_all/1000 p99_ms / bare/1000 p99_ms = %.3g (bare p99 %.4g ms)\n",
                f["reach_all/1000/1000/p99_ms"] / f["bare/1000/p99_ms"], f["bare/1000/p99_ms"]);
  }
  line("reach_all/1 p50_ms at half rate", "reach_all/1/1/p50_ms", "", "< 10", true, 10);
  line("reach_one/1000 subscribed of 1000 diffs_per_s / reach_one/3 of 3 diffs_per_s",
       "reach_one/1000/1000/diffs_per_s", "reach_one/3/3/diffs_per_s", ">= 0.5", false, 0.5);
  for (const auto& [k, v] : f) std::printf("figure %s = %.4g\n", k.c_str(), v);
}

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
      // Time per delivered message against the bare server's (at most 2 is
      // at least half its rate), and per diff against the 3-SE store.
      {"BM_SustainedRate/reach_all/1000/1000/iterations:1/manual_time", "BM_BareServerFanOut/1000/iterations:1/manual_time"},
      {"BM_SustainedRate/reach_one/1000/1000/iterations:1/manual_time", "BM_SustainedRate/reach_one/3/3/iterations:1/manual_time"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTargets();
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
