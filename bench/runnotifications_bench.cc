// The runtime notification writer end to end, on real redis servers and a
// real PostgreSQL started for the run: notifications per second from the
// announcement (datastore save and change notice) to the committed row and
// the acknowledged task, for one hot object and for 1,000 distinct objects,
// changed and unchanged, beside two same-run limits:
// - the bus: the same announcements delivered to a handler that only
//   acknowledges;
// - the database: plain UPDATEs of the same rows, one transaction each, from
//   as many workers as the writer has.
// Also the wait for a connection of the database pool (the process's share
// of the server's connections) with as many workers as the writer has and
// with 512. The announcements come
// from several threads, each with its own datastore client, so that the
// announcer is not what is measured. After the run, the ratio of each writer
// case to the bus and to the database.

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_properties.pb.h"
#include "controller/runnotifications/runnotifications.h"
#include "controller/runnotifications/texts.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/ext_services.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "models/model_rows.h"
#include "models/startup.h"
#include "models/table_sql.h"
#include "protobuf-ext/registry.h"
#include "rpc/kuvrpc.h"
#include "bench/bench_stack.h"
#include "bench/ratio_reporter.h"
#include "tests/support/notification_source.h"
#include "tests/support/process_db.h"
#include "tests/support/refcache_server.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"
#include "tests/support/in_flight.h"

namespace {

using kuv::controller::runnotifications::Writer;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "runnotifications_bench: %s\n", what.c_str());
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(1);
}


constexpr int kAnnouncers = 8;

struct Env {
  std::unique_ptr<kuv::testing::WorkerStack> stack;
  std::unique_ptr<kuv::testing::PostgresServer> pg;
  std::unique_ptr<kuv::testing::RefCacheServer> refcache;
  kuv::infra::Datastore* source_ds = nullptr;
  kuv::infra::Datastore* writer_ds = nullptr;
  kuv::testing::NotificationSource* source = nullptr;
  // The announcers' own clients and sources, one per announcing thread.
  std::vector<std::unique_ptr<kuv::infra::Datastore>> announcer_ds;
  std::vector<std::unique_ptr<kuv::testing::NotificationSource>> announcers;
  kuv::infra::Taskqueue* tq = nullptr;
  kuv::infra::NotificationInfra* notif = nullptr;
  Writer* writer = nullptr;
  std::unique_ptr<kuv::infra::RedisClient> shard, store;
  int round = 0;
};

Env& GetEnv() {
  static Env* env = [] {
    auto* e = new Env;
    kuv::ext::Init();
    kuv::infra::InstallExtServices();
    kuv::models::Init();
    std::string err;
    e->stack = kuv::testing::WorkerStack::Start("runnotif-bench", &err);
    if (!e->stack) Die(err);
    kuv::testing::SeedDbRoot(e->stack->root());
    e->pg = kuv::testing::PostgresServer::Start(&err);
    if (!e->pg) Die(err);
    if (!e->pg->RunSql(kuv::testing::ProjectTablesSql(), &err)) Die(err);
    if (!e->pg->RunSql(kuv::models::AllModelTablesSql(), &err)) Die(err);
    e->refcache = kuv::testing::RefCacheServer::Start({.binary = kuv::testing::RefCacheBinary()}, &err);
    if (!e->refcache) Die(err);
    kuv::infra::SetDbCacheClientForTest(
        std::make_shared<kuv::infra::RedisClient>(e->refcache->host(), e->refcache->port()));
    kuv::testing::UseProcessDb(e->stack->root(), e->pg->port());
    if (kuv::infra::GetDb() == nullptr) Die("no database handle");

    auto common = kuv::bench::MakeDatastoreCommon(e->stack->objects().port(), e->stack->locks().port(),
                                                  e->stack->store().port());
    e->source_ds = new kuv::infra::Datastore(common);
    e->source = new kuv::testing::NotificationSource(*e->source_ds);
    for (int i = 0; i < kAnnouncers; ++i) {
      e->announcer_ds.push_back(std::make_unique<kuv::infra::Datastore>(common));
      e->announcers.push_back(std::make_unique<kuv::testing::NotificationSource>(*e->announcer_ds.back()));
    }
    e->tq = kuv::bench::MakeTaskqueue("runnotif-bench-node", "runnotif-bench", 32, e->stack->store().port(),
                                      e->stack->shard().port())
                .release();
    kuv::rpc::RegisterClient(e->tq);
    // Leased as a worker's run is: each write asks the lease and passes the
    // database's fence.
    if (absl::Status st = e->tq->TakeLease(); !st.ok()) Die(std::string(st.message()));
    e->writer_ds = new kuv::infra::Datastore(common);
    e->notif = new kuv::infra::NotificationInfra(e->tq, e->writer_ds);
    e->writer = new Writer(e->writer_ds, Writer::Options{});
    e->writer->Start(*e->notif);
    e->tq->Run();
    e->shard = std::make_unique<kuv::infra::RedisClient>(e->stack->shard().host(), e->stack->shard().port());
    e->store = std::make_unique<kuv::infra::RedisClient>(e->stack->store().host(), e->stack->store().port());
    return e;
  }();
  return *env;
}

std::string Uuid(int i) { return "cloudproperties-bench-" + std::to_string(i); }

// Every announced notification was acknowledged.
bool Drained(Env& e) {
  const std::string q = e.notif->QueueName(kuv::controller::runnotifications::kGroup);
  for (auto* c : {e.shard.get(), e.store.get()}) {
    auto l = c->Do({"LLEN", "q:" + q});
    auto h = kuv::testing::InFlight(*c, q);
    if (!l.ok() || !h.ok() || l->integer != 0 || h->integer != 0) return false;
  }
  return true;
}

void WaitDrained(Env& e) {
  while (!Drained(e)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// One round: announces `count` notifications over `objects` objects (round
// robin) and waits until all are acknowledged. changed: each announcement
// differs from what is stored.
void Round(benchmark::State& state, int objects, int count, bool changed) {
  Env& e = GetEnv();
  const int round = ++e.round;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (int a = 0; a < kAnnouncers; ++a) {
      threads.emplace_back([&, a] {
        for (int i = a; i < count; i += kAnnouncers) {
          CloudProperties cp;
          cp.set_uuid(Uuid(i % objects));
          cp.add_cc_vtypes(CLOUD_VCENTER);
          if (changed) {
            auto* h = cp.add_hyp_props();
            h->set_htype(VMWARE_ESX);
            h->set_max_nics(static_cast<uint32_t>(round * count + i));
          }
          if (!e.announcers[a]->Announce("cloudproperties", cp.uuid(), &cp, nullptr).ok()) failed = true;
        }
      });
    }
  }
  if (failed) state.SkipWithError("announce");
  WaitDrained(e);
}

void Prepare(int objects) {
  // Rows exist and hold the unchanged form before timing starts.
  Env& e = GetEnv();
  for (int i = 0; i < objects; ++i) {
    CloudProperties cp;
    cp.set_uuid(Uuid(i));
    cp.add_cc_vtypes(CLOUD_VCENTER);
    e.source->Announce("cloudproperties", cp.uuid(), &cp, nullptr).IgnoreError();
  }
  WaitDrained(e);
}

void InstallWriter(Env& e) {
  Writer* w = e.writer;
  e.notif->SetCallbackFunction(
      [w](kuv::infra::Notification n, std::function<void()> done) { w->Dispatch(std::move(n), std::move(done)); });
}

void BM_Writer(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  const bool changed = state.range(1) != 0;
  constexpr int kCount = 1000;
  InstallWriter(GetEnv());
  Prepare(objects);
  for (auto _ : state) Round(state, objects, kCount, changed);
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The bus alone: the same announcements, acknowledged without work.
void BM_Bus(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  constexpr int kCount = 1000;
  Env& e = GetEnv();
  e.notif->SetCallbackFunction([](kuv::infra::Notification, std::function<void()> done) { done(); });
  for (auto _ : state) Round(state, objects, kCount, true);
  state.SetItemsProcessed(state.iterations() * kCount);
  InstallWriter(e);
}

// The database alone: plain UPDATEs of the same rows, one transaction each,
// from `workers` threads; also the time each waits in Begin for a
// connection.
void BM_Database(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  constexpr int kCount = 1000;
  Prepare(objects);
  auto db = kuv::infra::GetDb();
  const std::string table = kuv::models::FindModelSpec("CloudProperties")->Table();
  std::atomic<int64_t> wait_ns{0}, max_wait_ns{0};
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (int i = next++; i < kCount; i = next++) {
          const auto t0 = std::chrono::steady_clock::now();
          auto txn = db->Begin();
          const int64_t waited = (std::chrono::steady_clock::now() - t0).count();
          wait_ns += waited;
          for (int64_t m = max_wait_ns.load(); waited > m && !max_wait_ns.compare_exchange_weak(m, waited);) {
          }
          if (!txn.ok()) continue;
          txn->Exec("UPDATE \"" + table + "\" SET \"_last_modified\" = $2 WHERE \"uuid\" = $1",
                    {Uuid(i % objects), std::to_string(i)})
              .IgnoreError();
          txn->Commit().IgnoreError();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["conn_wait_mean_us"] = static_cast<double>(wait_ns) / 1000.0 / (state.iterations() * kCount);
  state.counters["conn_wait_max_us"] = static_cast<double>(max_wait_ns) / 1000.0;
}

const int kWorkers = 8 * std::max(1, kuv::infra::UsableProcessors());

BENCHMARK(BM_Writer)
    ->ArgNames({"objects", "changed"})
    ->Args({1, 1})
    ->Args({1000, 1})
    ->Args({1, 0})
    ->Args({1000, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bus)
    ->ArgNames({"objects"})
    ->Arg(1)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Database)
    ->ArgNames({"objects", "workers"})
    ->Args({1, kWorkers})
    ->Args({1000, kWorkers})
    ->Args({1000, 512})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The writer's lines go to a folder of the run's own, removed at its end,
  // unless GLOG_log_dir names one to keep them in.
  if (FLAGS_log_dir.empty()) {
    std::string err;
    FLAGS_log_dir = kuv::testing::MakeTestDir("kuv-bench-logs-", &err);
    // Never the shared temporary folder itself, where another user can
    // make the log's names first.
    if (FLAGS_log_dir.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }
  google::InitGoogleLogging(argv[0]);
  auto writer = [](int objects, int changed) {
    return "BM_Writer/objects:" + std::to_string(objects) + "/changed:" + std::to_string(changed) +
           "/iterations:3/real_time";
  };
  auto bus = [](int objects) { return "BM_Bus/objects:" + std::to_string(objects) + "/iterations:3/real_time"; };
  auto database = [](int objects) {
    return "BM_Database/objects:" + std::to_string(objects) + "/workers:" + std::to_string(kWorkers) +
           "/iterations:3/real_time";
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int objects : {1, 1000}) {
    for (int changed : {1, 0}) pairs.emplace_back(writer(objects, changed), bus(objects));
    pairs.emplace_back(writer(objects, 1), database(objects));
  }
  const int rc = kuv::bench::RunWithRatios(argc, argv, std::move(pairs));
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(rc);
}
