// The runtime notification writer beside rows that another transaction
// holds: kuv-worker in the runnotifications role, as an operator starts it
// (on 2 processors, so 16 workers and the pools' least room of 4,096), on
// real redis servers and a real PostgreSQL started for the run.
//
// BM_FreeRowsDuringHold/H: H service engines' rows held (FOR UPDATE) for
// KUV_HOLD_SECONDS (60), each announced changed twice (the second change
// once the first met its held row), then, 2 s later, 200 other service
// engines changed: how many of those are written during the
// hold and how long each waited (from its announcement to its write, read
// from a trigger's log), whether every held row ends at its last change
// once free (none lost) and no change is written twice, and the worker's
// resident set before the hold, at its most, and 10 s after the last held
// change is written.
//
// BM_VcenterTablesDuringHold/S/N: one vCenter manager VM's row held for S
// seconds with its update parked; 1 s later 20 other VMs, N hosts and 10
// vCenters in a completed discovery are created: how long their writes
// waited, how many discovery-complete calls each vCenter's cloud got, and
// when.
//
// BM_RefusedSaves: saves that the database refuses for a moment: 5 service
// engines' saves, each cancelled as an operator cancels a statement
// (pg_cancel_backend, on a trigger that sleeps), then 20 changes announced
// while the database is read-only for 5 s: how many rows end at the
// datastore's newest state, and the worker's lines that keep or give up
// changes.
//
// KUV_HOLD_CPUS names the processors the worker runs on ("0,1");
// KUV_HOLD_WORKER another kuv-worker binary to measure (one built earlier,
// for a comparison).

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "bench/writer_process.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "se.pb.h"
#include "tests/support/refusals.h"
#include "tests/support/service_standin.h"
#include "vi_mgr_runtime.pb.h"

namespace {

using kuv::bench::writer::Clock;
using kuv::bench::writer::Die;
using kuv::bench::writer::Env;
using kuv::bench::writer::RssMb;
using kuv::bench::writer::Unacknowledged;
using Wall = std::chrono::system_clock;

// Number of service engines changed while other rows are held. BM_FreeRowsDuringHold sizes
// announced_at with it and expects held + kFree rows before it starts, so 5,000 held rows mean
// 5,200 in all.
constexpr int kFree = 200;
constexpr int kAnnouncers = 8;

Env& GetEnv() { return kuv::bench::writer::GetEnv("runnotif-hold"); }

// For statements whose result isn't needed, several of them in one string if wanted. An error ends
// the whole run, so callers never carry on with a half-made table or trigger.
void Sql(const std::string& sql) {
  std::string err;
  if (!GetEnv().pg->RunSql(sql, &err)) Die(err);
}

// The rows of a query, or the run ends.
std::vector<kuv::infra::DbRow> Rows(const std::string& sql, const std::vector<std::string>& params = {}) {
  // Each call opens a transaction of its own and ends it with a rollback, before the result is
  // checked, so that both outcomes give the connection back. Use it for reading only: a change, or
  // a FOR UPDATE lock, would be gone on return, which is why the benchmarks hold their rows in a
  // transaction they open themselves.
  auto db = kuv::infra::GetDb();
  if (db == nullptr) Die("no database handle");
  auto txn = db->Begin();
  if (!txn.ok()) Die(txn.status().ToString());
  auto rows = txn->Query(sql, params);
  txn->Rollback();
  if (!rows.ok()) Die(rows.status().ToString());
  return *std::move(rows);
}

// Each write of a row of the tables, with its time (Unix µs) and the name
// written: the run reads when rows were written, and how often.
void LogWrites(const std::vector<std::string>& tables) {
  // clock_timestamp() is the moment the trigger runs, where now() would give the start of the
  // writer's transaction and hide time spent waiting inside it. The log row belongs to the same
  // transaction as the write, so a try that is rolled back leaves no trace here. TRUNCATE empties
  // the log of earlier runs.
  Sql("CREATE TABLE IF NOT EXISTS bench_writes (uuid text, name text, at bigint); TRUNCATE bench_writes;"
      "CREATE OR REPLACE FUNCTION bench_writes() RETURNS trigger AS $$ BEGIN "
      "INSERT INTO bench_writes VALUES (NEW.uuid, NEW.json_data->>'name', "
      "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint); RETURN NEW; END $$ LANGUAGE plpgsql;");
  for (const std::string& t : tables) {
    // The tables outlive a run, so the trigger may still be there from the one before. Dropping it
    // first lets the function be called again for the same table, with one log row per write and
    // not two.
    Sql("DROP TRIGGER IF EXISTS bench_writes ON " + t + "; CREATE TRIGGER bench_writes AFTER INSERT OR UPDATE ON " +
        t + " FOR EACH ROW EXECUTE FUNCTION bench_writes()");
  }
}

// The first write of each uuid LIKE pattern with this name: uuid -> Unix µs.
std::map<std::string, int64_t> FirstWrites(const std::string& pattern, const std::string& name) {
  // A uuid missing from the result has not been written under that name. A pattern without %
  // matches a single uuid, which is how the hot VM is looked up.
  std::map<std::string, int64_t> out;
  for (const auto& r : Rows("SELECT uuid, min(at) AS at FROM bench_writes WHERE uuid LIKE $1 AND name = $2 GROUP BY "
                            "uuid",
                            {pattern, name})) {
    int64_t at = 0;
    if (r.at("uuid") && r.at("at") && absl::SimpleAtoi(*r.at("at"), &at)) out[*r.at("uuid")] = at;
  }
  return out;
}

// Reads the first column of the first row, so queries should select one value. No row, NULL and
// text that is not a whole number all give 0; a failed query ends the run in Rows.
int64_t Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
  auto rows = Rows(sql, params);
  int64_t v = 0;
  if (rows.empty() || rows.front().empty() || !rows.front().begin()->second ||
      !absl::SimpleAtoi(*rows.front().begin()->second, &v)) {
    return 0;
  }
  return v;
}

int64_t UnixMicros(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Takes the value at the nearest rank of a sorted copy. For 200 values, p = 0.5 gives index 0.5 *
// 199 + 0.5 = 100, p = 0.9 gives 179 and p = 1 the last, 199. No values give -1, so that "nothing
// was written" does not read as a wait of 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Announces f(i) for i in [0, n) from several threads, each with a
// datastore client of its own.
template <typename F>
void AnnounceAll(int n, const F& f) {
  Env& e = GetEnv();
  // Built on the first call and kept for the rest of the process, so later calls don't pay for
  // connecting. Each source is made from the client at the same index; the clients sit behind
  // unique_ptr, so they stay in place when the vector grows.
  static std::vector<std::unique_ptr<kuv::infra::Datastore>> ds;
  static std::vector<std::unique_ptr<kuv::testing::NotificationSource>> sources;
  if (sources.empty()) {
    auto common = kuv::bench::MakeDatastoreCommon(e.stack->objects().port(), e.stack->locks().port(),
                                                  e.stack->store().port());
    for (int i = 0; i < kAnnouncers; ++i) {
      ds.push_back(std::make_unique<kuv::infra::Datastore>(common));
      sources.push_back(std::make_unique<kuv::testing::NotificationSource>(*ds.back()));
    }
  }
  // The threads draw indexes from one counter, so each i is announced once but in no fixed order.
  // f runs on up to kAnnouncers threads at the same time and must only touch what belongs to its i
  // or is safe to share.
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAnnouncers; ++t) {
    threads.emplace_back([&, t] {
      // A thread stops at its first index past the end. With n = 3, three draws get 0 to 2 and the
      // other threads leave at once.
      for (int i; (i = next++) < n;) {
        // A failure does not stop the others; the count is checked after the join, when no thread
        // still uses the references captured above.
        if (!f(*sources[t], i).ok()) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failed > 0) Die(absl::StrCat(failed.load(), " announcements failed"));
}

// An empty variable counts as unset and falls back to the binary named at build time.
std::string WorkerBinary() {
  const char* binary = std::getenv("KUV_HOLD_WORKER");
  return binary != nullptr && *binary != '\0' ? binary : KUV_WORKER_BIN;
}

// taskset sets the processors and then replaces itself with the command that follows, so the
// worker keeps the process id it was started with. An empty KUV_HOLD_CPUS counts as unset.
std::vector<std::string> Wrapper() {
  const char* cpus = std::getenv("KUV_HOLD_CPUS");
  return {"/usr/bin/taskset", "-c", cpus != nullptr && *cpus != '\0' ? cpus : "0,1"};
}

// Samples the worker's resident set every 100 ms while it runs.
class RssPeak {
 public:
  // The sample is taken outside the lock, so Peak never waits for it. A peak shorter than the 100
  // ms between samples can be missed.
  explicit RssPeak(pid_t pid) : thread_([this, pid](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const double mb = RssMb(pid);
      {
        std::lock_guard l(mu_);
        peak_ = std::max(peak_, mb);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }) {}
  double Peak() {
    std::lock_guard l(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  double peak_ = 0;
  // Must stay the last member: the thread uses mu_ and peak_ as soon as it starts, so they have to
  // exist by then. On destruction it goes first, and jthread asks it to stop and joins it while
  // both are still there.
  std::jthread thread_;
};

// The name is the mark by which the run tells one change from another: the trigger logs it from
// json_data, and the queries look for "initial", "first", "second", "changed" or "newest".
ServiceEngine Se(const std::string& uuid, const std::string& name) {
  ServiceEngine se;
  se.set_uuid(uuid);
  se.set_name(name);
  return se;
}

// The worker of run `run`, once it writes service engines.
pid_t StartSeWriter(Env& e, const std::string& run, const std::string& worker, const std::string& log) {
  return kuv::bench::writer::StartWriter(
      e, WorkerBinary(), worker, log, Wrapper(),
      [&] {
        // The probe's uuid ends with the run's name, so it does not match patterns such as
        // serviceengine-%-r1-% and stays out of the counts of the run's own objects.
        ServiceEngine se = Se("serviceengine-probe-" + run, "probe");
        e.source->Announce("serviceengine", se.uuid(), &se, nullptr, true).IgnoreError();
      },
      "serviceengine-probe-" + run);
}

// Creates all rows first and lets the worker settle, then locks the held ones in a transaction of
// this process, so that the worker's updates of them can't go through until it ends. Free rows are
// judged by what the trigger logged before the release, held rows by what the table holds
// afterwards.
void BM_FreeRowsDuringHold(benchmark::State& state) {
  Env& e = GetEnv();
  const int held = static_cast<int>(state.range(0));
  const int hold_seconds = kuv::bench::writer::EnvInt("KUV_HOLD_SECONDS", 60);
  // Rows of earlier rounds stay in the table, so each round puts its own name in its uuids. The
  // dash after the name in the patterns keeps r1 apart from r10.
  static int round = 0;
  const std::string run = "r" + std::to_string(++round);
  auto held_uuid = [&](int i) { return "serviceengine-held-" + run + "-" + std::to_string(i); };
  auto free_uuid = [&](int i) { return "serviceengine-free-" + run + "-" + std::to_string(i); };
  const std::string worker = "runnotif-hold-" + run;
  const std::string log = (e.stack->root() / (worker + ".log")).string();
  const pid_t pid = StartSeWriter(e, run, worker, log);
  const std::string table = kuv::models::FindModelSpec("ServiceEngine")->Table();
  // Installed before the first announcements, so the "initial" writes are logged too and count in
  // written_twice.
  LogWrites({table});
  auto settle = [&] {
    const auto start = Clock::now();
    while (Unacknowledged(e, worker) > 0) {
      if (Clock::now() - start > std::chrono::minutes(5)) Die("the writer did not catch up");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  AnnounceAll(held, [&](kuv::testing::NotificationSource& s, int i) {
    ServiceEngine se = Se(held_uuid(i), "initial");
    return s.Announce("serviceengine", se.uuid(), &se, nullptr, true);
  });
  AnnounceAll(kFree, [&](kuv::testing::NotificationSource& s, int i) {
    ServiceEngine se = Se(free_uuid(i), "initial");
    return s.Announce("serviceengine", se.uuid(), &se, nullptr, true);
  });
  settle();
  // An empty queue shows only that the tasks were acknowledged, so the rows themselves are
  // counted. A missing one would later look like a slow or lost write.
  if (Scalar("SELECT count(*) FROM " + table + " WHERE uuid LIKE $1", {"serviceengine-%-" + run + "-%"}) !=
      held + kFree) {
    Die("not every object was created");
  }
  // What the worker's memory settles at once its pools have run.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double rss_before = RssMb(pid);
  // Starts after the baseline is read and lives until the function returns, so the peak covers the
  // hold, the release and the 10 s after the held rows are written.
  RssPeak peak(pid);

  for (auto _ : state) {
    auto db = kuv::infra::GetDb();
    // The row locks last as long as this transaction, so it must stay open until the explicit
    // Rollback below.
    auto hold = db->Begin();
    if (!hold.ok()) Die(hold.status().ToString());
    auto locked = hold->Query("SELECT 1 FROM " + table + " WHERE uuid LIKE $1 FOR UPDATE",
                              {"serviceengine-held-" + run + "-%"});
    // Fewer locked rows than asked for would make the hold lighter than the benchmark's argument
    // says, so the run ends.
    if (!locked.ok() || static_cast<int>(locked->size()) != held) Die("the rows were not held");
    const auto held_at = Clock::now();
    // The second changes come once the first ones met the held rows (each
    // try rolled back), so that they wait behind them.
    auto rollbacks = [] {
      // The counter is cumulative and covers the whole database, so only its growth since
      // rolled_back counts. Each reading runs in a new transaction, which lets it see newer
      // statistics than the one before.
      return Scalar("SELECT xact_rollback FROM pg_stat_database WHERE datname = current_database()");
    };
    const int64_t rolled_back = rollbacks();
    for (const char* name : {"first", "second"}) {
      AnnounceAll(held, [&](kuv::testing::NotificationSource& s, int i) {
        ServiceEngine se = Se(held_uuid(i), name);
        return s.Announce("serviceengine", se.uuid(), &se, nullptr);
      });
      // Only the first change is followed by this wait, which ends once the counter has grown by
      // the number of held rows or half the hold has passed, 30 s of 60, so that time is left for
      // the free rows.
      while (std::string(name) == "first" && rollbacks() < rolled_back + held &&
             Clock::now() - held_at < std::chrono::seconds(hold_seconds / 2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    const double announced_s = std::chrono::duration<double>(Clock::now() - held_at).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Sized before the threads start, so each writes its own element and no lock is needed. The
    // time is taken just before Announce, so the wait includes the announcement itself.
    std::vector<int64_t> announced_at(kFree);
    AnnounceAll(kFree, [&](kuv::testing::NotificationSource& s, int i) {
      ServiceEngine se = Se(free_uuid(i), "changed");
      announced_at[i] = UnixMicros(Wall::now());
      return s.Announce("serviceengine", se.uuid(), &se, nullptr);
    });
    // Counted from the moment the rows were locked, so time spent announcing is part of the hold.
    // If announcing took longer than that, this returns at once and the hold is longer than asked.
    std::this_thread::sleep_until(held_at + std::chrono::seconds(hold_seconds));
    const int64_t released = UnixMicros(Wall::now());
    // Read before the rollback, so that writes which had to wait for the release are not taken for
    // writes during the hold.
    std::map<std::string, int64_t> free_written = FirstWrites("serviceengine-free-" + run + "-%", "changed");
    hold->Rollback();
    const auto released_at = Clock::now();

    std::vector<double> waits;
    int during = 0;
    for (int i = 0; i < kFree; ++i) {
      auto it = free_written.find(free_uuid(i));
      // Rows not written by now are left out of the waits, so the percentiles must be read beside
      // free_written_during_hold. With only three written, after 1, 2 and 3 s, the median is 2 s
      // however many are missing.
      if (it == free_written.end()) continue;
      waits.push_back(static_cast<double>(it->second - announced_at[i]) / 1e6);
      during += it->second < released;
    }
    // Every held row ends at its second change.
    int lost = held;
    // Running out of time does not end the run: the last count is reported as held_lost. Only the
    // name "second" counts as arrived; a "first" that was skipped on the way is no loss.
    while (Clock::now() - released_at < std::chrono::minutes(5)) {
      lost = static_cast<int>(held - Scalar("SELECT count(*) FROM " + table + " WHERE uuid LIKE $1 AND "
                                            "json_data->>'name' = 'second'",
                                            {"serviceengine-held-" + run + "-%"}));
      if (lost == 0 && Unacknowledged(e, worker) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double written_after_s = std::chrono::duration<double>(Clock::now() - released_at).count();
    // Counts pairs of uuid and name, not surplus writes: a change written three times adds 1.
    const int64_t twice = Scalar("SELECT count(*) FROM (SELECT uuid, name FROM bench_writes WHERE uuid LIKE $1 "
                                 "GROUP BY uuid, name HAVING count(*) > 1) t",
                                 {"serviceengine-%-" + run + "-%"});
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double rss_after = RssMb(pid);
    state.counters["held"] = held;
    state.counters["announced_s"] = announced_s;
    state.counters["free_written_during_hold"] = during;
    state.counters["free_wait_p50_s"] = Percentile(waits, 0.5);
    state.counters["free_wait_p90_s"] = Percentile(waits, 0.9);
    state.counters["free_wait_max_s"] = Percentile(waits, 1.0);
    state.counters["held_lost"] = lost;
    state.counters["written_twice"] = static_cast<double>(twice);
    state.counters["held_written_after_release_s"] = written_after_s;
    state.counters["rss_before_mb"] = rss_before;
    state.counters["rss_peak_mb"] = peak.Peak();
    state.counters["rss_10s_after_mb"] = rss_after;
  }
  kuv::bench::writer::StopWriter();
}

// The discovery-complete calls the network manager's stand-in got, by
// cloud: when each came (steady clock).
class Completions {
 public:
  // The recorder is set and both services are served before Run starts the queue, so no call can
  // arrive with nobody to record it. The callback holds this, and the one instance is never
  // deleted.
  Completions() {
    Env& e = GetEnv();
    tq_ = kuv::bench::MakeTaskqueue("runnotif-hold-node", "runnotif-hold", 8, e.stack->store().port(),
                                    e.stack->shard().port())
              .release();
    kuv::rpc::RegisterClient(tq_);
    services_.OnRequest([this](const kuv::testing::RecordingServices::Record& r) {
      RPCRequest req;
      // Other methods, and requests that don't parse, are left out of the record.
      if (r.method != "VcenterDiscoveryComplete" || !r.As(&req)) return;
      std::lock_guard l(mu_);
      calls_[req.uuid()].push_back(Clock::now());
    });
    if (!services_.Serve("NetworkMgrService", {"network_mgr"}).ok()) Die("the network manager is not served");
    if (!services_.Serve("VIMgrService", {"vi_mgr"}).ok()) Die("the vCenter manager is not served");
    tq_->Run();
  }
  // Returns a copy made under the lock, since calls may still be coming in. A cloud that was never
  // called gives an empty list.
  std::vector<Clock::time_point> Of(const std::string& cloud) {
    std::lock_guard l(mu_);
    return calls_[cloud];
  }

 private:
  kuv::infra::Taskqueue* tq_ = nullptr;
  kuv::testing::RecordingServices services_;
  std::mutex mu_;
  std::map<std::string, std::vector<Clock::time_point>> calls_;
};

template <typename T>
T VimgrObject(const std::string& uuid, const std::string& name) {
  T rt;
  rt.set_type(CLOUD_VCENTER);
  rt.set_uuid(uuid);
  rt.set_name(name);
  return rt;
}

// Shows whether one locked VM row delays writes to the same table and to the host and vCenter
// tables, and the discovery calls that follow them. All results but the hot VM's own are read
// while the row is still locked.
void BM_VcenterTablesDuringHold(benchmark::State& state) {
  Env& e = GetEnv();
  // One instance for the whole process. Calls of different rounds stay apart because the cloud
  // uuids carry the round's name.
  static Completions* completions = new Completions();
  const int hold_seconds = static_cast<int>(state.range(0));
  const int hosts = static_cast<int>(state.range(1));
  constexpr int kVms = 20;
  constexpr int kVcenters = 10;
  static int round = 0;
  const std::string run = "v" + std::to_string(++round);
  const std::string worker = "runnotif-hold-" + run;
  const std::string log = (e.stack->root() / (worker + ".log")).string();
  const std::string hot = "vimgrvmruntime-hot-" + run;
  kuv::bench::writer::StartWriter(
      e, WorkerBinary(), worker, log, Wrapper(),
      [&] {
        // The object that shows the worker is writing is also the row to be held later, so it
        // exists before the hold.
        auto vm = VimgrObject<VIMgrVMRuntime>(hot, "initial");
        vm.set_managed_object_id("mo-" + hot);
        e.source->Announce("vimgrvm", hot, nullptr, &vm, true).IgnoreError();
      },
      hot);
  const std::string vm_table = kuv::models::FindModelSpec("VIMgrVMRuntime")->Table();
  const std::string host_table = kuv::models::FindModelSpec("VIMgrHostRuntime")->Table();
  const std::string vc_table = kuv::models::FindModelSpec("VIMgrVcenterRuntime")->Table();
  LogWrites({vm_table, host_table, vc_table});
  auto cloud_of = [&](int i) { return "cloud-hold-" + run + "-" + std::to_string(i); };
  // The clouds are saved before any vCenter is announced, because each vCenter names its cloud by
  // uuid.
  for (int i = 0; i < kVcenters; ++i) {
    Cloud c;
    c.set_uuid(cloud_of(i));
    c.set_name(cloud_of(i));
    c.set_vtype(CLOUD_VCENTER);
    c.set_tenant_uuid("admin");
    if (auto s = kuv::bench::writer::Save(c); !s.ok()) Die("cloud not saved: " + s.ToString());
  }
  const auto settled = Clock::now();
  // The lock query further down checks only for an error, not for a row, so this wait is what
  // makes sure there is a row to lock.
  while (Scalar("SELECT count(*) FROM " + vm_table + " WHERE uuid = $1", {hot}) != 1 ||
         Unacknowledged(e, worker) > 0) {
    if (Clock::now() - settled > std::chrono::minutes(1)) Die("the hot VM was not written");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  for (auto _ : state) {
    auto db = kuv::infra::GetDb();
    auto hold = db->Begin();
    if (!hold.ok()) Die(hold.status().ToString());
    if (!hold->Query("SELECT 1 FROM " + vm_table + " WHERE uuid = $1 FOR UPDATE", {hot}).ok()) Die("not held");
    const auto held_at = Clock::now();
    auto vm = VimgrObject<VIMgrVMRuntime>(hot, "changed");
    vm.set_managed_object_id("mo-" + hot);
    if (!e.source->Announce("vimgrvm", hot, nullptr, &vm).ok()) Die("not announced");
    // Gives the worker time to take up the hot VM's change and meet the lock before the other
    // objects arrive.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The same instant on two clocks: the wall clock to compare with the trigger's times, the
    // steady clock with those of the recorded calls. All three groups are measured from here, so
    // with 5,000 hosts the vCenters' waits include the time it took to announce the hosts.
    const int64_t announced = UnixMicros(Wall::now());
    const auto announced_steady = Clock::now();
    AnnounceAll(kVms, [&](kuv::testing::NotificationSource& s, int i) {
      auto m = VimgrObject<VIMgrVMRuntime>("vimgrvmruntime-free-" + run + "-" + std::to_string(i), "free");
      m.set_managed_object_id("mo-free-" + std::to_string(i));
      return s.Announce("vimgrvm", m.uuid(), nullptr, &m, true);
    });
    AnnounceAll(hosts, [&](kuv::testing::NotificationSource& s, int i) {
      auto m = VimgrObject<VIMgrHostRuntime>("vimgrhostruntime-" + run + "-" + std::to_string(i), "host");
      m.set_managed_object_id("mo-host-" + std::to_string(i));
      return s.Announce("vimgrhost", m.uuid(), nullptr, &m, true);
    });
    AnnounceAll(kVcenters, [&](kuv::testing::NotificationSource& s, int i) {
      auto m = VimgrObject<VIMgrVcenterRuntime>("vimgrvcenterruntime-" + run + "-" + std::to_string(i), "vc");
      m.set_username("u");
      m.set_password("p");
      m.set_vcenter_url("vcenter.example");
      m.set_cloud_uuid(cloud_of(i));
      m.set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
      return s.Announce("vimgrvcenter", m.uuid(), nullptr, &m, true);
    });
    std::this_thread::sleep_until(held_at + std::chrono::seconds(hold_seconds));
    const int64_t released = UnixMicros(Wall::now());
    auto waits_of = [&](const std::string& pattern, int count, const char* name) {
      auto written = FirstWrites(pattern, name);
      std::vector<double> waits;
      for (const auto& [uuid, at] : written) waits.push_back(static_cast<double>(at - announced) / 1e6);
      int during = 0;
      for (const auto& [uuid, at] : written) during += at < released;
      state.counters[std::string(name) + "_written_during_hold"] = during;
      state.counters[std::string(name) + "_wait_p50_s"] = Percentile(waits, 0.5);
      state.counters[std::string(name) + "_wait_max_s"] = Percentile(waits, 1.0);
      return static_cast<int>(written.size()) == count;
    };
    waits_of("vimgrvmruntime-free-" + run + "-%", kVms, "free");
    waits_of("vimgrhostruntime-" + run + "-%", hosts, "host");
    waits_of("vimgrvcenterruntime-" + run + "-%", kVcenters, "vc");
    // The calls, each cloud's count and the latest first call's delay.
    int one_each = 0;
    double latest = 0;
    for (int i = 0; i < kVcenters; ++i) {
      auto calls = completions->Of(cloud_of(i));
      one_each += calls.size() == 1;
      if (!calls.empty()) {
        latest = std::max(latest, std::chrono::duration<double>(calls.front() - announced_steady).count());
      }
    }
    hold->Rollback();
    const auto released_at = Clock::now();
    // Asks for the name "changed", since the hot VM's "initial" write may be in the log as well.
    // The time reported is exact to about the 20 ms between looks.
    while (FirstWrites(hot, "changed").empty()) {
      if (Clock::now() - released_at > std::chrono::minutes(1)) Die("the held VM was never written");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["held_vm_written_after_release_s"] =
        std::chrono::duration<double>(Clock::now() - released_at).count();
    state.counters["vcenters_called_once_during_hold"] = one_each;
    state.counters["latest_call_after_announce_s"] = latest;
  }
  kuv::bench::writer::StopWriter();
}

// Lines of the worker's log that hold `text`.
int LogLines(const std::string& log, const std::string& text) {
  int n = 0;
  for (absl::string_view line : absl::StrSplit(kuv::bench::writer::ReadFile(log), '\n')) {
    n += absl::StrContains(line, text);
  }
  return n;
}

// Objects 0 to 4 meet a cancelled statement one after the other, objects 5 to 24 a read-only
// database. The two parts use separate objects, so a row's name tells which refusal it got over.
void BM_RefusedSaves(benchmark::State& state) {
  Env& e = GetEnv();
  constexpr int kCancelled = 5;
  constexpr int kReadOnly = 20;
  static int round = 0;
  const std::string run = "s" + std::to_string(++round);
  const std::string worker = "runnotif-hold-" + run;
  const std::string log = (e.stack->root() / (worker + ".log")).string();
  auto uuid = [&](int i) { return "serviceengine-refused-" + run + "-" + std::to_string(i); };
  StartSeWriter(e, run, worker, log);
  const std::string table = kuv::models::FindModelSpec("ServiceEngine")->Table();
  AnnounceAll(kCancelled + kReadOnly, [&](kuv::testing::NotificationSource& s, int i) {
    ServiceEngine se = Se(uuid(i), "initial");
    return s.Announce("serviceengine", se.uuid(), &se, nullptr, true);
  });
  // Gives an empty string both when the row is missing and when it has no name, so callers can
  // compare it directly.
  auto name_of = [&](int i) {
    auto rows = Rows("SELECT json_data->>'name' AS name FROM " + table + " WHERE uuid = $1", {uuid(i)});
    return rows.empty() || !rows.front().at("name") ? std::string() : *rows.front().at("name");
  };
  // The condition is evaluated once more after the loop, so it must be cheap to repeat and free of
  // side effects that add up.
  auto wait_for = [&](const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!cond() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
  };
  // The last index need not be the last one written, so the check also asks that nothing is left
  // unacknowledged.
  if (!wait_for([&] { return name_of(kCancelled + kReadOnly - 1) == "initial" && Unacknowledged(e, worker) == 0; },
                std::chrono::seconds(60))) {
    Die("the objects were not created");
  }
  for (auto _ : state) {
    // A statement that sleeps in its trigger until an operator cancels it.
    Sql(kuv::testing::RefusalTriggerSql(table, "serviceengine-refused-" + run + "-%"));
    int cancelled = 0;
    for (int i = 0; i < kCancelled; ++i) {
      // 57014 is PostgreSQL's error code for a cancelled query.
      Sql(kuv::testing::RefuseSql("57014", true));
      ServiceEngine se = Se(uuid(i), "newest");
      if (!e.source->Announce("serviceengine", se.uuid(), &se, nullptr).ok()) Die("not announced");
      // The cancel needs a statement to hit, so it waits until exactly one is asleep in the
      // trigger.
      if (!wait_for([&] { return Scalar(kuv::testing::SleepingSql()) == 1; }, std::chrono::seconds(20))) {
        Die("no save reached the trigger");
      }
      // Refusing is switched off before the cancel, so that the worker's next try, which may
      // follow at once, is not caught again.
      Sql(kuv::testing::AcceptSql());
      Sql(kuv::testing::CancelSleepingSql());
      // A save that doesn't arrive within 20 s is missing from the counter but does not end the
      // run.
      cancelled += wait_for([&] { return name_of(i) == "newest"; }, std::chrono::seconds(20));
    }
    // From here on the read-only setting should be the only reason for a refusal.
    Sql(kuv::testing::DropRefusalTriggerSql(table));
    // The database read-only for 5 s, the changes announced meanwhile.
    std::string err;
    if (!e.pg->RunSql(kuv::testing::ReadOnlySql(true), &err, "", "postgres") ||
        !e.pg->RunSql("SELECT pg_reload_conf()", &err, "", "postgres")) {
      Die(err);
    }
    const auto read_only = Clock::now();
    // Sessions take up reloaded settings a little after pg_reload_conf() returns, so the setting
    // is polled before the changes are announced.
    wait_for([&] { return Scalar("SELECT CASE WHEN current_setting('default_transaction_read_only') = 'on' THEN 1 "
                                 "ELSE 0 END") == 1; },
             std::chrono::seconds(5));
    for (int i = kCancelled; i < kCancelled + kReadOnly; ++i) {
      ServiceEngine se = Se(uuid(i), "newest");
      if (!e.source->Announce("serviceengine", se.uuid(), &se, nullptr).ok()) Die("not announced");
      // Spreads the changes over the read-only time: 20 pauses of 150 ms take 3 s of the 5.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::this_thread::sleep_until(read_only + std::chrono::seconds(5));
    if (!e.pg->RunSql(kuv::testing::ReadOnlySql(false), &err, "", "postgres") ||
        !e.pg->RunSql("SELECT pg_reload_conf()", &err, "", "postgres")) {
      Die(err);
    }
    const auto writable = Clock::now();
    int read_only_written = 0;
    wait_for([&] {
      // Reset on each look, because the condition runs many times. After a timeout the counter
      // still holds what the last look found.
      read_only_written = 0;
      for (int i = kCancelled; i < kCancelled + kReadOnly; ++i) read_only_written += name_of(i) == "newest";
      return read_only_written == kReadOnly && Unacknowledged(e, worker) == 0;
    }, std::chrono::seconds(60));
    state.counters["cancelled_written"] = cancelled;
    state.counters["read_only_written"] = read_only_written;
    state.counters["read_only_written_after_s"] = std::chrono::duration<double>(Clock::now() - writable).count();
    // These texts must match the worker's log lines word for word; if the wording there changes,
    // the counters drop to 0 without an error.
    state.counters["kept_lines"] = LogLines(log, " kept: the database refused it for now");
    state.counters["given_up_lines"] = LogLines(log, " given up: ") + LogLines(log, "notifications not written");
    int errors = 0;  // glog's error lines begin with "E"
    for (absl::string_view line : absl::StrSplit(kuv::bench::writer::ReadFile(log), '\n')) {
      errors += absl::StartsWith(line, "E");
    }
    state.counters["error_lines"] = errors;
  }
  kuv::bench::writer::StopWriter();
}

// One iteration is part of the design, here and below: a second pass would announce names the rows
// already hold, and its counters would replace the first pass's.
BENCHMARK(BM_FreeRowsDuringHold)->Arg(5000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// The arguments are the seconds of the hold and the number of hosts. The second case lengthens
// only the hold and the third raises only the hosts, so each can be compared with the first.
BENCHMARK(BM_VcenterTablesDuringHold)
    ->Args({40, 50})
    ->Args({120, 50})
    ->Args({40, 5000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RefusedSaves)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return kuv::bench::writer::RunBenchmarks(argc, argv); }
