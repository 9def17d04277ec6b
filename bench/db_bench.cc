// Configuration diffs against same-run baselines, on a real PostgreSQL
// started for the run:
// - SaveDiff (diff of two messages, exclusive table lock, last version read,
//   row written, commit) per second, against plain INSERTs of the same
//   payload under the same exclusive table lock, one transaction each, at
//   the same concurrency;
// - GetDiffs on lists of 10, 100 and 1,000 entries with one entry changed in
//   the middle, against a plain copy and compare of the same lists.
// - model saves per second (the whole upsert: row lock, defaults, JSON view,
//   columns, row write, diff, reference-cache commands built and held) for
//   Backup (no diff) and Pool (with diff), one and sixteen writers each on
//   its own object, against plain UPDATEs of the same row bytes in their own
//   transactions (for Pool, plus the plain diff INSERT under the exclusive
//   table lock); and the same two taken in turns by every writer, whose
//   ratio of times holds steadier on a shared machine;
// - SaveDiff of a virtual service with 10, 100 and 1,000 pool references
//   changed;
// - Backup saves (sixteen writers) beside refused creates of another table
//   of 55,028 or 233,131 rows that has no statistics (restored, not yet
//   analysed), whose uuid index is not unique (as the set-up step leaves it
//   where rows share a uuid), against the same saves beside the table with
//   its unique uuid index, and alone, in turns.
// Prints the figures and the ratios.

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup.pb.h"
#include "health_monitor.pb.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/diff.h"
#include "infra/ext_services.h"
#include "models/model.h"
#include "models/startup.h"
#include "pool.pb.h"
#include "protobuf-ext/registry.h"
#include "tests/support/servers.h"
#include "vs.pb.h"
#include "nlohmann/json.hpp"
#include "test.pb.h"

namespace {

using kuv::testing::PostgresServer;

struct Env {
  std::unique_ptr<PostgresServer> pg;
  std::shared_ptr<kuv::infra::Db> db;
  Level1 before, after;
  std::string payload;  // the encoded diff of before -> after
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "db_bench: %s\n", what.c_str());
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(1);
}

Env* started = nullptr;

Env& GetEnv() {
  static Env* env = [] {
    auto* e = started = new Env;
    std::string err;
    e->pg = PostgresServer::Start(&err);
    if (!e->pg) Die("postgres: " + err);
    if (!e->pg->RunSql(ReadFile(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql"), &err)) {
      Die("tables: " + err);
    }
    auto db = kuv::infra::Db::Open({{"host", e->pg->host()},
                                    {"port", std::to_string(e->pg->port())},
                                    {"dbname", e->pg->database()},
                                    {"user", e->pg->user()},
                                    {"sslmode", "disable"}},
                                   {.max_connections = 32, .pool_timeout = std::chrono::seconds(30)});
    if (!db.ok()) Die(db.status().ToString());
    e->db = std::move(*db);
    kuv::ext::Init();
    kuv::infra::InstallExtServices();
    kuv::models::Init();
    // The cloud that pools get by default.
    if (!e->pg->RunSql("INSERT INTO \"api_cloud\" (\"uuid\", \"name\", \"tenant_ref_id\") SELECT 'cloud-bench', "
                       "'Default-Cloud', \"id\" FROM \"api_tenant\" WHERE \"uuid\" = 'admin'",
                       &err)) {
      Die("cloud: " + err);
    }
    // A typical update: one text member and one reference changed.
    e->before.set_uuid("level1-bench");
    e->before.set_name("bench-object");
    e->before.set_tenant_uuid("admin");
    e->before.set_data("first revision of the object's data");
    for (int i = 0; i < 8; ++i) e->before.add_level2_refs("level2-" + std::to_string(i));
    e->after = e->before;
    e->after.set_data("second revision of the object's data");
    e->after.set_level2_refs(3, "level2-replaced");
    auto diff = kuv::infra::MakeDiff("Level1", e->before.uuid(), &e->before, &e->after);
    if (!diff.ok() || !diff->has_value()) Die("no diff between the two revisions");
    e->payload = (*diff)->payload;
    return e;
  }();
  return *env;
}

// Both write benchmarks start from an empty table whose sequence starts
// again at 1: SaveDiff numbers rows itself, the baseline takes the
// sequence's numbers, and the two must not meet.
void EmptyDiffTable(const benchmark::State&) {
  std::string err;
  if (!GetEnv().pg->RunSql("TRUNCATE \"infrastructure_diff\" RESTART IDENTITY", &err)) Die("truncate: " + err);
}

void CountRate(benchmark::State& state) {
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainInsertUnderLock(benchmark::State& state) {
  Env& env = GetEnv();
  const std::string model_uuid = "Level1:" + env.before.uuid();
  for (auto _ : state) {
    auto txn = env.db->Begin();
    if (!txn.ok()) {
      state.SkipWithError("begin failed");
      break;
    }
    bool ok = txn->Exec("LOCK TABLE \"infrastructure_diff\" IN EXCLUSIVE MODE").ok() &&
              txn->Exec("INSERT INTO \"infrastructure_diff\" (\"model_uuid\", \"payload\") VALUES ($1, $2)",
                        {model_uuid, env.payload})
                  .ok() &&
              txn->Commit().ok();
    if (!ok) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  CountRate(state);
}

void BM_SaveDiff(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    auto txn = env.db->Begin();
    if (!txn.ok()) {
      state.SkipWithError("begin failed");
      break;
    }
    if (!kuv::infra::SaveDiff(*txn, "Level1", env.before.uuid(), &env.before, &env.after).ok() ||
        !txn->Commit().ok()) {
      state.SkipWithError("SaveDiff failed");
      break;
    }
  }
  CountRate(state);
}

// {"entries": [N objects]} and a copy whose middle entry has one member
// changed.
std::pair<nlohmann::json, nlohmann::json> Lists(int n) {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    entries.push_back({{"name", "server-" + std::to_string(i)},
                       {"ip", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                       {"port", 8000 + i},
                       {"enabled", true}});
  }
  nlohmann::json before = {{"entries", entries}};
  nlohmann::json after = before;
  after["entries"][n / 2]["port"] = 9999;
  return {std::move(before), std::move(after)};
}

void BM_GetDiffs(benchmark::State& state) {
  const auto [before, after] = Lists(static_cast<int>(state.range(0)));
  size_t changes = 0;
  for (auto _ : state) {
    nlohmann::json d = kuv::infra::GetDiffs(before, after);
    changes = d.size();
    benchmark::DoNotOptimize(d);
  }
  if (changes != 1) state.SkipWithError("expected one change");
}

void BM_CopyAndCompare(benchmark::State& state) {
  const auto [before, after] = Lists(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json copy = after;
    bool same = copy == before;
    benchmark::DoNotOptimize(same);
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_PlainInsertUnderLock)
    ->Setup(EmptyDiffTable)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_SaveDiff)->Setup(EmptyDiffTable)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CopyAndCompare)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_GetDiffs)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The message a writer saves in round i: its own object, one field changed
// every round so that Pool records a diff each time.
std::unique_ptr<google::protobuf::Message> ModelMessage(const std::string& model, int writer, int64_t round) {
  if (model == "Backup") {
    auto b = std::make_unique<Backup>();
    b->set_uuid("backup-bench-" + std::to_string(writer));
    b->set_file_name("backup-" + std::to_string(round) + ".tar.gz");
    b->set_tenant_uuid("admin");
    b->set_timestamp("1700000000");
    return b;
  }
  auto p = std::make_unique<Pool>();
  p->set_uuid("pool-bench-" + std::to_string(writer));
  p->set_name("pool-bench-" + std::to_string(writer));
  p->set_tenant_uuid("admin");
  p->set_apic_epg_name("epg-" + std::to_string(round));
  for (int i = 0; i < 4; ++i) p->add_health_monitor_uuids("healthmonitor-" + std::to_string(i));
  return p;
}

// One model save of a writer's object in its own transaction (the whole
// upsert, reference-cache commands built and held); its round trips, or an
// error.
absl::StatusOr<uint64_t> SaveOnce(const std::string& model, int writer, int64_t round) {
  Env& env = GetEnv();
  const kuv::models::ModelSpec& spec = *kuv::models::FindModelSpec(model);
  kuv::infra::DbCache cache(nullptr);  // writes held and dropped: the figure is of the model's work
  auto msg = ModelMessage(model, writer, round);
  auto txn = env.db->Begin();
  if (!txn.ok()) return txn.status();
  cache.Defer();
  kuv::models::Model m(spec);
  auto saved = m.Save(*txn, cache, false, msg.get(), nullptr, false, false);
  cache.Discard();
  if (!saved.ok()) return saved.status();
  if (absl::Status s = txn->Commit(); !s.ok()) return s;
  return txn->round_trips();
}

// The same row bytes written by plain statements: UPDATE of the row (and,
// with a diff, the diff INSERT under the exclusive lock), one transaction
// each. A model save makes the writer's row and gives its bytes.
class PlainWriter {
 public:
  // numbered: the diff row takes the next version as SaveDiff numbers it
  // (needed where both write the table in turns), not the sequence's.
  PlainWriter(const std::string& model, int writer, bool numbered = false) : model_(model) {
    Env& env = GetEnv();
    const kuv::models::ModelSpec& spec = *kuv::models::FindModelSpec(model);
    auto msg = ModelMessage(model, writer, 0);
    auto txn = env.db->Begin();
    kuv::infra::DbCache cache(nullptr);
    cache.Defer();
    kuv::models::Model m(spec);
    if (!txn.ok() || !m.Save(*txn, cache, false, msg.get(), nullptr, false, true).ok() || !txn->Commit().ok()) {
      return;
    }
    cache.Discard();
    uuid_ = m.GetUuid();
    pb_bytes_ = m.pb_data();
    json_text_ = m.json_data();
    update_ = "UPDATE " + kuv::infra::DbTransaction::QuoteName(spec.Table()) +
              " SET \"pb_data\" = $1, \"json_data\" = $2::json WHERE \"uuid\" = $3";
    insert_ = numbered ? "INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") SELECT "
                         "COALESCE(MAX(\"version\"), 0) + 1, $1, $2 FROM \"infrastructure_diff\""
                       : "INSERT INTO \"infrastructure_diff\" (\"model_uuid\", \"payload\") VALUES ($1, $2)";
  }
  bool ready() const { return !uuid_.empty(); }

  absl::StatusOr<uint64_t> WriteOnce() {
    Env& env = GetEnv();
    auto txn = env.db->Begin();
    if (!txn.ok()) return txn.status();
    bool ok = txn->Exec(update_, kuv::infra::DbParams{{pb_bytes_}, {json_text_, uuid_}}).ok();
    if (ok && model_ == "Pool") {
      ok = txn->Exec("LOCK TABLE \"infrastructure_diff\" IN EXCLUSIVE MODE").ok() &&
           txn->Exec(insert_, {model_ + ":" + uuid_, env.payload}).ok();
    }
    if (!ok) return absl::InternalError("plain write failed");
    if (absl::Status s = txn->Commit(); !s.ok()) return s;
    return txn->round_trips();
  }

 private:
  std::string model_, uuid_, pb_bytes_, json_text_, update_, insert_;
};

void ModelSave(benchmark::State& state, const std::string& model) {
  int64_t round = 0;
  double trips = 0;
  for (auto _ : state) {
    auto saved = SaveOnce(model, state.thread_index(), ++round);
    if (!saved.ok()) {
      state.SkipWithError(("save failed: " + saved.status().ToString()).c_str());
      break;
    }
    trips += static_cast<double>(*saved);
  }
  CountRate(state);
  state.counters["round_trips"] = benchmark::Counter(trips, benchmark::Counter::kAvgIterations);
}

void PlainRowWrite(benchmark::State& state, const std::string& model) {
  PlainWriter plain(model, state.thread_index());
  if (!plain.ready()) {
    state.SkipWithError("setup save failed");
    return;
  }
  double trips = 0;
  for (auto _ : state) {
    auto wrote = plain.WriteOnce();
    if (!wrote.ok()) {
      state.SkipWithError("plain write failed");
      break;
    }
    trips += static_cast<double>(*wrote);
  }
  CountRate(state);
  state.counters["round_trips"] = benchmark::Counter(trips, benchmark::Counter::kAvgIterations);
}

// Model saves and plain writes taken in turns by every writer, so that both
// meet the same load on a shared machine (the figures of separate runs
// drift with what else runs): the time each kind took, summed over the
// writers.
void Interleaved(benchmark::State& state, const std::string& model) {
  PlainWriter plain(model, state.thread_index(), /*numbered=*/true);
  if (!plain.ready()) {
    state.SkipWithError("setup save failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  int64_t round = 0;
  double model_s = 0, plain_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto saved = SaveOnce(model, state.thread_index(), ++round);
    const auto t1 = Clock::now();
    auto wrote = plain.WriteOnce();
    const auto t2 = Clock::now();
    if (!saved.ok() || !wrote.ok()) {
      state.SkipWithError(("save or plain write failed: " + (saved.ok() ? wrote.status() : saved.status()).ToString())
                              .c_str());
      break;
    }
    model_s += std::chrono::duration<double>(t1 - t0).count();
    plain_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["model_s"] = model_s;
  state.counters["plain_s"] = plain_s;
}

void BM_ModelSaveBackup(benchmark::State& state) { ModelSave(state, "Backup"); }
void BM_ModelSavePool(benchmark::State& state) { ModelSave(state, "Pool"); }
void BM_PlainRowBackup(benchmark::State& state) { PlainRowWrite(state, "Backup"); }
void BM_PlainRowPool(benchmark::State& state) { PlainRowWrite(state, "Pool"); }
void BM_InterleavedBackup(benchmark::State& state) { Interleaved(state, "Backup"); }
void BM_InterleavedPool(benchmark::State& state) { Interleaved(state, "Pool"); }

// A virtual service before and after n of its pool references changed.
void BM_SaveDiffVirtualService(benchmark::State& state) {
  Env& env = GetEnv();
  const int n = static_cast<int>(state.range(0));
  VirtualService before;
  before.set_uuid("virtualservice-bench");
  before.set_name("vs-bench");
  before.set_tenant_uuid("admin");
  before.set_cloud_uuid("cloud-bench");
  for (int i = 0; i < n; ++i) before.add_sp_pool_uuids("pool-" + std::to_string(i));
  VirtualService after = before;
  for (int i = 0; i < n; ++i) after.set_sp_pool_uuids(i, "pool-new-" + std::to_string(i));
  for (auto _ : state) {
    auto txn = env.db->Begin();
    if (!txn.ok() || !kuv::infra::SaveDiff(*txn, "VirtualService", before.uuid(), &before, &after).ok() ||
        !txn->Commit().ok()) {
      state.SkipWithError("SaveDiff failed");
      break;
    }
  }
}

// A refused create of the model's table: a save that may not create, of a
// uuid the table does not hold.
template <typename T>
void RefusedCreate(const std::string& model, const std::string& uuid) {
  T pb;
  pb.set_uuid(uuid);
  pb.set_name("absent");
  pb.set_tenant_uuid("admin");
  kuv::infra::DbCache cache(nullptr);
  auto txn = GetEnv().db->Begin();
  if (!txn.ok()) return;
  cache.Defer();
  kuv::models::Model m(*kuv::models::FindModelSpec(model));
  (void)m.Save(*txn, cache, /*no_create=*/true, &pb, nullptr, false, true);
  cache.Discard();
  txn->Rollback();
}

// Saves of `writers` Backup writers for `length`, with `offenders` threads
// meanwhile making refused creates of HealthMonitor objects (a save that
// may not create, of a uuid the table does not hold); -1 when a save
// failed.
int64_t BackupSavesFor(std::chrono::milliseconds length, int writers, int offenders) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + length;
  std::atomic<int64_t> saves{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int64_t round = 0; Clock::now() < end && !failed; ++round) {
          if (SaveOnce("Backup", w, round).ok()) {
            ++saves;
          } else {
            failed = true;
          }
        }
      });
    }
    for (int o = 0; o < offenders; ++o) {
      threads.emplace_back([&, o] {
        const kuv::models::ModelSpec& spec = *kuv::models::FindModelSpec("HealthMonitor");
        for (int64_t round = 0; Clock::now() < end; ++round) {
          HealthMonitor hm;
          hm.set_uuid("healthmonitor-absent-" + std::to_string(o) + "-" + std::to_string(round));
          hm.set_name("absent");
          hm.set_tenant_uuid("admin");
          kuv::infra::DbCache cache(nullptr);
          auto txn = GetEnv().db->Begin();
          if (!txn.ok()) continue;
          cache.Defer();
          kuv::models::Model m(spec);
          (void)m.Save(*txn, cache, /*no_create=*/true, &hm, nullptr, false, true);
          cache.Discard();
          txn->Rollback();
        }
      });
    }
  }
  return failed ? -1 : saves.load();
}

// The uuid index of api_healthmonitor: the set-up step's unique one, or the
// plain one it leaves where rows share a uuid.
std::string UuidIndex(bool unique) {
  std::string err;
  GetEnv().pg->RunSql(unique ? "DROP INDEX IF EXISTS \"api_healthmonitor_uuid\"; CREATE UNIQUE INDEX IF NOT EXISTS "
                               "\"api_healthmonitor_uuid_key\" ON \"api_healthmonitor\" (\"uuid\")"
                             : "DROP INDEX IF EXISTS \"api_healthmonitor_uuid_key\"; CREATE INDEX IF NOT EXISTS "
                               "\"api_healthmonitor_uuid\" ON \"api_healthmonitor\" (\"uuid\")",
                      &err);
  return err;
}

// Backup saves alone, and beside refused creates of a table of n rows that
// has no statistics (restored, not yet analysed; autovacuum, which would
// analyse it, is off), with its unique uuid index and with a plain one, in
// turns.
void BM_BesideUnanalysedTable(benchmark::State& state) {
  Env& env = GetEnv();
  std::string err;
  if (!env.pg->RunSql("ALTER TABLE \"api_healthmonitor\" SET (autovacuum_enabled = off); DROP TABLE IF EXISTS "
                      "\"healthmonitor_rows\"; CREATE TABLE \"healthmonitor_rows\" AS SELECT 'healthmonitor-' || g AS "
                      "u FROM generate_series(1, " + std::to_string(state.range(0)) + ") g;"
                      "TRUNCATE \"api_healthmonitor\"; INSERT INTO \"api_healthmonitor\" (\"uuid\", \"slug\", "
                      "\"pb_data\", \"json_data\", \"name\", \"is_federated\", \"tenant_ref_id\") SELECT r.u, r.u, '', "
                      "'{}', r.u, false, a.\"id\" FROM \"healthmonitor_rows\" r, \"api_tenant\" a WHERE a.\"uuid\" = "
                      "'admin'; DROP TABLE \"healthmonitor_rows\"",
                      &err)) {
    state.SkipWithError(("set-up: " + err).c_str());
    return;
  }
  constexpr int kWriters = 16;
  constexpr int kOffenders = 64;
  const std::chrono::milliseconds block(1500);
  int64_t alone = 0, unique = 0, plain = 0;
  for (auto _ : state) {
    const int64_t a = BackupSavesFor(block, kWriters, 0);
    err = UuidIndex(true);
    const int64_t b = err.empty() ? BackupSavesFor(block, kWriters, kOffenders) : -1;
    if (err.empty()) err = UuidIndex(false);
    const int64_t c = err.empty() ? BackupSavesFor(block, kWriters, kOffenders) : -1;
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError(err.empty() ? "a Backup save failed" : err.c_str());
      break;
    }
    alone += a;
    unique += b;
    plain += c;
  }
  const double seconds = std::chrono::duration<double>(block).count() * static_cast<double>(state.iterations());
  state.counters["alone_per_s"] = static_cast<double>(alone) / seconds;
  state.counters["unique_per_s"] = static_cast<double>(unique) / seconds;
  state.counters["plain_per_s"] = static_cast<double>(plain) / seconds;
  // The table as the set-up step makes it, for the benchmarks after.
  if (!env.pg->RunSql("TRUNCATE \"api_healthmonitor\"; ALTER TABLE \"api_healthmonitor\" RESET (autovacuum_enabled)",
                      &err) ||
      !(err = UuidIndex(true)).empty()) {
    state.SkipWithError(("tear-down: " + err).c_str());
  }
}

BENCHMARK(BM_PlainRowBackup)->Setup(EmptyDiffTable)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ModelSaveBackup)->Setup(EmptyDiffTable)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainRowPool)->Setup(EmptyDiffTable)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ModelSavePool)->Setup(EmptyDiffTable)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InterleavedBackup)->Setup(EmptyDiffTable)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InterleavedPool)->Setup(EmptyDiffTable)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BesideUnanalysedTable)->Arg(55028)->Arg(233131)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SaveDiffVirtualService)
    ->Setup(EmptyDiffTable)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Collects each run's figure and prints the ratios to the baselines.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& fn = r.run_name.function_name;
      if (fn == "BM_BesideUnanalysedTable") {
        Beside& b = beside_[std::atoi(r.run_name.args.c_str())];
        for (auto [name, field] : {std::pair{"alone_per_s", &Beside::alone}, std::pair{"unique_per_s", &Beside::unique},
                                   std::pair{"plain_per_s", &Beside::plain}}) {
          auto it = r.counters.find(name);
          if (it != r.counters.end()) b.*field = it->second.value;
        }
      } else if (fn.rfind("BM_Interleaved", 0) == 0) {
        auto m = r.counters.find("model_s");
        auto p = r.counters.find("plain_s");
        if (m != r.counters.end() && p != r.counters.end() && m->second.value > 0) {
          interleaved_[{fn.substr(14), static_cast<int>(r.threads)}] = p->second.value / m->second.value;
        }
      } else if (fn == "BM_SaveDiff" || fn == "BM_PlainInsertUnderLock" || fn.rfind("BM_ModelSave", 0) == 0 ||
          fn.rfind("BM_PlainRow", 0) == 0) {
        auto it = r.counters.find("per_s");
        if (it != r.counters.end()) rates_[{fn, static_cast<int>(r.threads)}] = it->second.value;
        auto trips = r.counters.find("round_trips");
        if (trips != r.counters.end()) trips_[{fn, static_cast<int>(r.threads)}] = trips->second.value;
      } else {
        // Microseconds per call.
        times_[{fn, std::atoi(r.run_name.args.c_str())}] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    for (int threads : {1, 8}) {
      auto save = rates_.find({"BM_SaveDiff", threads});
      auto plain = rates_.find({"BM_PlainInsertUnderLock", threads});
      if (save == rates_.end() || plain == rates_.end()) continue;
      std::printf("%d writer(s): SaveDiff %.0f/s, plain INSERT under the lock %.0f/s (ratio %.2f)\n", threads,
                  save->second, plain->second, save->second / plain->second);
    }
    for (const char* model : {"Backup", "Pool"}) {
      for (int threads : {1, 16}) {
        auto save = rates_.find({std::string("BM_ModelSave") + model, threads});
        auto plain = rates_.find({std::string("BM_PlainRow") + model, threads});
        if (save == rates_.end() || plain == rates_.end()) continue;
        std::printf("%s, %d writer(s): model save %.0f/s, plain row write%s %.0f/s (ratio %.2f); "
                    "round trips per save %.1f, plain %.1f\n",
                    model, threads, save->second, std::string(model) == "Pool" ? " and diff INSERT" : "",
                    plain->second, save->second / plain->second,
                    trips_[{std::string("BM_ModelSave") + model, threads}],
                    trips_[{std::string("BM_PlainRow") + model, threads}]);
      }
      for (int threads : {1, 16}) {
        auto it = interleaved_.find({model, threads});
        if (it == interleaved_.end()) continue;
        std::printf("%s, %d writer(s), saves and plain writes in turns: ratio %.2f\n", model, threads, it->second);
      }
    }
    for (const auto& [rows, b] : beside_) {
      std::printf("Backup, 16 writers, beside refused creates of an unanalysed table of %d rows: %.0f/s with a plain "
                  "uuid index, %.0f/s with the unique one (ratio %.2f); alone %.0f/s\n",
                  rows, b.plain, b.unique, b.unique > 0 ? b.plain / b.unique : 0.0, b.alone);
    }
    for (int n : {10, 100, 1000}) {
      auto vs = times_.find({"BM_SaveDiffVirtualService", n});
      if (vs != times_.end()) std::printf("%4d pool references changed: SaveDiff %.2f ms\n", n, vs->second);
    }
    for (int n : {10, 100, 1000}) {
      auto diff = times_.find({"BM_GetDiffs", n});
      auto copy = times_.find({"BM_CopyAndCompare", n});
      if (diff == times_.end() || copy == times_.end()) continue;
      std::printf("%4d entries: GetDiffs %.2f us, copy and compare %.2f us (ratio %.1f)\n", n, diff->second,
                  copy->second, diff->second / copy->second);
    }
  }

 private:
  std::map<std::pair<std::string, int>, double> rates_;
  std::map<std::pair<std::string, int>, double> trips_;
  std::map<std::pair<std::string, int>, double> times_;
  std::map<std::pair<std::string, int>, double> interleaved_;  // plain time / model time
  struct Beside {  // Backup saves per second
    double alone = 0, unique = 0, plain = 0;
  };
  std::map<int, Beside> beside_;  // by the rows of the other table
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // SaveDiff logs a line per diff; the figures are of the work, not of the log.
  FLAGS_minloglevel = google::GLOG_WARNING;
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (started != nullptr) {
    started->db.reset();
    started->pg.reset();  // stops the server and removes its folder
  }
  return 0;
}
