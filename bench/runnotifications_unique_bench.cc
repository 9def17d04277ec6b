// The runtime notification writer beside a DBA's unique index on service
// engines' names: kuv-worker in the runnotifications role, as an operator
// starts it, on real redis servers and a real PostgreSQL started for the
// run. Each benchmark runs KUV_UNIQUE_ROUNDS rounds (20) of changes made in
// the user's order, each of which the user's order makes writable, and
// counts the objects that do not end at the user's last state (a change
// given up) and the writer's lines that give a change of the round up:
//
// - BM_Chain/F: renames C (c to c2), B (b to c), A (a to b), made in that
//   order while what C's change needs is held: C's row held by another
//   session for KUV_UNIQUE_HOLD_SECONDS (6) (F 0), the database stopped
//   for 4 s (F 1), the table under an operator's REINDEX TABLE (F 2) or
//   ALTER TABLE (F 3) for 3 s, each held in its transaction, or a VACUUM
//   FULL of the table (F 4; its length is told, the table filled first
//   with 50,000 other rows);
// - BM_SwapThroughSpareName: A (a to t), B (b to a), A (t to b) while A's
//   row is held 1 s, so that A's two changes meet in the writer;
// - BM_HolderWrittenDuringLookUp: KUV_UNIQUE_PAIRS (100) pairs on a table
//   of 50,000 other rows: B's change (renamed away) waits on its held row,
//   A takes B's name, and B's row is let go at once, so that B's change is
//   written while A's looks its holder up;
// - BM_BooleanKey: the index's key with a boolean part; B renamed away
//   while its row is held 1 s, A takes B's name;
// - BM_RenameThenSwap/F: KUV_UNIQUE_PAIRS_AT_ONCE (5) pairs a round, each A
//   (a to a1), A (a1 to t), B (b to a1), A (t to b), while the database is
//   stopped for 4 s (F 1) or the table is under an operator's ALTER TABLE
//   for 3 s (F 3): A's line stands for its three changes with its newest
//   state and a step, which the writer's waits can turn into a cycle;
// - BM_CoalescedSwap/F: as many pairs, A (a to t), B (b to a), A (t to b)
//   announced one right after the other behind the same holds, so that the
//   delivery may read A's two changes as one;
// - BM_SwapAcrossRestart/S: A (a to t), B (b to a), A (t to b) taken by the
//   writer while the database is stopped, the writer then stopped with
//   SIGTERM (S 15) or killed (S 9) and started again under its uuid once
//   the database is back;
// - BM_SpareTakenByThird: A (a to t), B (b to a), A (t to b), C (c to t)
//   while A's row is held 1 s, so that C takes the spare before A's step;
// - BM_SwapWithWriterFrozen: B (b to a) waiting on its held row, A (a to
//   b); the row let go and the writer frozen (SIGSTOP) at once for
//   KUV_UNIQUE_FREEZE_SECONDS (6), past its lease and the server's limit
//   for a transaction left idle, while it writes the two together;
// - BM_KeyOfManyReadings: a key of three columns whose text parts into its
//   values in thousands of ways, C's, taken by A (C has no change here):
//   the rounds in which A's change is given up once, named, and the
//   writer's queue is idle again within KUV_UNIQUE_IDLE_SECONDS (15).
//
// KUV_UNIQUE_WORKER names another kuv-worker binary to measure (one built
// earlier, for a comparison).

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "bench/writer_process.h"
#include "se.pb.h"

namespace {

using kuv::bench::writer::Clock;
using kuv::bench::writer::Die;
using kuv::bench::writer::Env;
using kuv::bench::writer::Unacknowledged;

Env& GetEnv() { return kuv::bench::writer::GetEnv("runnotif-unique"); }

std::string Table() { return kuv::models::FindModelSpec("ServiceEngine")->Table(); }

void Sql(const std::string& sql) {
  std::string err;
  if (!GetEnv().pg->RunSql(sql, &err)) Die(err);
}

int64_t Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
  auto db = kuv::infra::GetDb();
  if (db == nullptr) Die("no database handle");
  for (int tries = 0;; ++tries) {
    auto txn = db->Begin();
    auto rows = txn.ok() ? txn->Query(sql, params) : absl::StatusOr<std::vector<kuv::infra::DbRow>>(txn.status());
    if (txn.ok()) txn->Rollback();
    if (rows.ok()) {
      int64_t v = 0;
      if (!rows->empty() && !rows->front().empty() && rows->front().begin()->second) {
        (void)absl::SimpleAtoi(*rows->front().begin()->second, &v);
      }
      return v;
    }
    if (tries > 100) Die(rows.status().ToString());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string StoredName(const std::string& uuid) {
  auto db = kuv::infra::GetDb();
  auto txn = db->Begin();
  if (!txn.ok()) return "";
  auto rows = txn->Query("SELECT json_data::jsonb->>'name' AS n FROM " + Table() + " WHERE uuid = $1", {uuid});
  txn->Rollback();
  if (!rows.ok() || rows->empty()) return "";
  return rows->front().at("n").value_or("");
}

std::string WorkerBinary() {
  const char* binary = std::getenv("KUV_UNIQUE_WORKER");
  return binary != nullptr && *binary != '\0' ? binary : KUV_WORKER_BIN;
}

void Announce(const std::string& uuid, const std::string& name, bool created) {
  ServiceEngine se;
  se.set_uuid(uuid);
  se.set_name(name);
  if (!GetEnv().source->Announce("serviceengine", uuid, &se, nullptr, created).ok()) Die("not announced");
}

// The writer of one benchmark, and what it tells.
class Writer {
 public:
  explicit Writer(const std::string& name) : worker_("runnotif-unique-" + name) {
    Env& e = GetEnv();
    // Beside the run's own lines (kept where GLOG_log_dir names a folder).
    log_ = base_log_ = (std::filesystem::path(FLAGS_log_dir) / (worker_ + ".log")).string();
    probe_ = "serviceengine-probe-" + name;
    kuv::bench::writer::StartWriter(
        e, WorkerBinary(), worker_, log_, {}, [&] { Announce(probe_, "probe-" + name, true); }, probe_);
  }
  ~Writer() { kuv::bench::writer::StopWriter(); }
  // Ends the worker with `signal` (a plain stop or a kill).
  void End(int signal) {
    const pid_t pid = kuv::bench::writer::Worker();
    if (pid > 0) ::kill(pid, signal);
    kuv::bench::writer::StopWriter();
  }
  // Starts it again under the same uuid, logging to a file of its own.
  void Start() {
    log_ = absl::StrCat(base_log_, ".", ++restarts_);
    kuv::bench::writer::StartWriter(
        GetEnv(), WorkerBinary(), worker_, log_, {}, [&] { Announce(probe_, "probe-again-" + log_, false); },
        probe_);
  }
  // Announces a change and waits until the writer has taken it (its queue
  // holds no task waiting), as changes a user makes one after another
  // reach the writer each before the next: otherwise a later change of the
  // object could already stand in the datastore when an earlier one's task
  // is read, and the earlier state never reaches the writer.
  void Change(const std::string& uuid, const std::string& name) {
    Announce(uuid, name, false);
    Taken();
  }
  // Waits until the writer's queue holds no task waiting.
  void Taken() {
    const auto start = Clock::now();
    for (;;) {
      int64_t waiting = 0;
      for (auto* c : {GetEnv().shard.get(), GetEnv().store.get()}) {
        auto l = c->Do({"LLEN", "q:notify-kuv-worker:runnotifications-" + worker_});
        waiting += l.ok() ? l->integer : 1;
      }
      if (waiting == 0) return;
      if (Clock::now() - start > std::chrono::minutes(1)) Die("the writer takes no change");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Whether every change announced is written or given up within `limit`.
  bool SettledWithin(std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (Unacknowledged(GetEnv(), worker_) > 0) {
      if (Clock::now() - start > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits until every change announced is written or given up.
  void Settle() {
    const auto start = Clock::now();
    while (Unacknowledged(GetEnv(), worker_) > 0) {
      if (Clock::now() - start > std::chrono::minutes(5)) Die("the writer did not catch up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The writer's lines that give a change of these objects up.
  int GivenUp(const std::vector<std::string>& uuids) const {
    const std::string out = kuv::bench::writer::ReadFile(log_);
    int n = 0;
    for (const std::string& u : uuids) n += absl::StrContains(out, u + " given up");
    return n;
  }

 private:
  std::string worker_;
  std::string log_;
  std::string base_log_;
  int restarts_ = 0;
  std::string probe_;
};

// Creates the objects under their names and waits for them.
void Create(Writer& w, const std::vector<std::pair<std::string, std::string>>& objects) {
  for (const auto& [uuid, name] : objects) Announce(uuid, name, true);
  w.Settle();
  for (const auto& [uuid, name] : objects) {
    if (StoredName(uuid) != name) Die("not created: " + uuid);
  }
}

void NameIndex() {
  Sql("CREATE UNIQUE INDEX IF NOT EXISTS bench_se_name ON " + Table() +
      " (((json_data::jsonb)->>'name')) WHERE uuid LIKE 'serviceengine-u-%'");
}

// 50,000 other service engines, once: copies of the stored row `from`
// under names of their own.
void FillTable(const std::string& from) {
  static bool filled = false;
  if (filled) return;
  const std::string t = Table();
  auto db = kuv::infra::GetDb();
  auto txn = db->Begin();
  if (!txn.ok()) Die(txn.status().ToString());
  auto rows = txn->Query(
      "SELECT string_agg(quote_ident(column_name), ', ') FROM information_schema.columns WHERE table_name = $1 AND "
      "column_name NOT IN ('id', 'uuid', 'json_data', 'name')",
      {t});
  txn->Rollback();
  if (!rows.ok() || rows->empty()) Die("no columns");
  const std::string rest = rows->front().begin()->second.value_or("");
  Sql("INSERT INTO " + t + " (uuid, name, json_data, " + rest + ") SELECT 'serviceengine-u-fill-' || g, 'fill-' || g, " +
      "json_build_object('uuid', 'serviceengine-u-fill-' || g, 'name', 'fill-' || g, 'pad', repeat('x', 400)), " +
      rest + " FROM " + t + ", generate_series(1, 50000) AS g WHERE " + t + ".uuid = '" + from + "'; ANALYZE " + t);
  filled = true;
}

// Holds what a form holds while a round's changes come, then lets it go.
class Hold {
 public:
  enum Form { kRow, kOutage, kReindex, kAlter, kVacuumFull };
  Hold(Form form, const std::string& row) : form_(form) {
    Env& e = GetEnv();
    started_ = Clock::now();
    switch (form) {
      case kRow: {
        auto txn = kuv::infra::GetDb()->Begin();
        if (!txn.ok()) Die(txn.status().ToString());
        held_.emplace(std::move(*txn));
        if (!held_->Query("SELECT 1 FROM " + Table() + " WHERE uuid = $1 FOR UPDATE", {row}).ok()) Die("not held");
        break;
      }
      case kOutage:
        e.pg->Stop();
        break;
      case kReindex:
      case kAlter:
      case kVacuumFull: {
        const std::string sql = form == kReindex ? "BEGIN; REINDEX TABLE " + Table() + "; SELECT pg_sleep(3); COMMIT"
                                : form == kAlter ? "BEGIN; ALTER TABLE " + Table() +
                                                       " ADD COLUMN bench_op int; SELECT pg_sleep(3); ROLLBACK"
                                                 : "VACUUM FULL " + Table();
        operator_ = std::jthread([sql, this] {
          const auto began = Clock::now();
          Sql(sql);
          ran_s_ = std::chrono::duration<double>(Clock::now() - began).count();
        });
        // The changes come once the operator's statement holds the table.
        const std::string held = "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE "
                                 "c.relname = '" +
                                 Table() + "' AND l.granted AND l.mode IN ('ShareLock', 'AccessExclusiveLock')";
        while (Scalar(held) == 0 && ran_s_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      }
    }
  }
  void Release(std::chrono::seconds after) {
    if (form_ == kRow || form_ == kOutage) std::this_thread::sleep_until(started_ + after);
    if (form_ == kRow) held_.reset();
    if (form_ == kOutage) {
      std::string err;
      if (!GetEnv().pg->Restart(&err)) Die(err);
    }
    if (operator_.joinable()) operator_.join();
  }
  double OperatorSeconds() const { return ran_s_; }

 private:
  Form form_;
  Clock::time_point started_;
  std::optional<kuv::infra::DbTransaction> held_;
  std::atomic<double> ran_s_{-1};
  std::jthread operator_;
};

int Rounds() { return kuv::bench::writer::EnvInt("KUV_UNIQUE_ROUNDS", 20); }

// What the rounds of a benchmark ended with: the objects not at the user's
// last state, and the writer's lines that gave one of their changes up.
struct Tally {
  int wrong = 0;
  int given_up = 0;
  // Once the writer settled: each object's stored name against the user's
  // last one.
  void Round(Writer& w, const std::vector<std::pair<std::string, std::string>>& last) {
    w.Settle();
    std::vector<std::string> uuids;
    for (const auto& [uuid, name] : last) {
      wrong += StoredName(uuid) != name;
      uuids.push_back(uuid);
    }
    given_up += w.GivenUp(uuids);
  }
  void Report(benchmark::State& state, const char* rounds_name, int rounds) const {
    state.counters[rounds_name] = rounds;
    state.counters["objects_not_at_last_state"] = wrong;
    state.counters["changes_given_up"] = given_up;
  }
};

void BM_Chain(benchmark::State& state) {
  const auto form = static_cast<Hold::Form>(state.range(0));
  NameIndex();
  Writer w("chain-" + std::to_string(form));
  if (form == Hold::kVacuumFull) FillTable("serviceengine-probe-chain-" + std::to_string(form));
  const int hold_s = kuv::bench::writer::EnvInt("KUV_UNIQUE_HOLD_SECONDS", 6);
  Tally tally;
  double op_s = 0;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const std::string tag = "serviceengine-u-chain" + std::to_string(form) + "-" + std::to_string(r) + "-";
      const std::string a = tag + "a", b = tag + "b", c = tag + "c";
      Create(w, {{a, tag + "na"}, {b, tag + "nb"}, {c, tag + "nc"}});
      Hold hold(form, c);
      w.Change(c, tag + "nc2");
      w.Change(b, tag + "nc");
      w.Change(a, tag + "nb");
      hold.Release(std::chrono::seconds(form == Hold::kRow ? hold_s : 4));
      op_s = std::max(op_s, hold.OperatorSeconds());
      tally.Round(w, {{a, tag + "nb"}, {b, tag + "nc"}, {c, tag + "nc2"}});
    }
  }
  tally.Report(state, "rounds", Rounds());
  if (op_s > 0) state.counters["operator_s"] = op_s;
}

// Two objects of a round: A and B, created under their names.
struct Pair {
  Pair(Writer& w, const std::string& what, int r) : tag("serviceengine-u-" + what + "-" + std::to_string(r) + "-") {
    Create(w, {{a, tag + "na"}, {b, tag + "nb"}});
  }
  const std::string tag;
  const std::string a = tag + "a", b = tag + "b";
};

void BM_SwapThroughSpareName(benchmark::State& state) {
  NameIndex();
  Writer w("swap");
  Tally tally;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const Pair p(w, "swap", r);
      Hold hold(Hold::kRow, p.a);
      w.Change(p.a, p.tag + "spare");
      w.Change(p.b, p.tag + "na");
      w.Change(p.a, p.tag + "nb");
      hold.Release(std::chrono::seconds(1));
      tally.Round(w, {{p.a, p.tag + "nb"}, {p.b, p.tag + "na"}});
    }
  }
  tally.Report(state, "rounds", Rounds());
}

void BM_HolderWrittenDuringLookUp(benchmark::State& state) {
  NameIndex();
  Writer w("race");
  FillTable("serviceengine-probe-race");
  const int pairs = kuv::bench::writer::EnvInt("KUV_UNIQUE_PAIRS", 100);
  const std::string rollbacks = "SELECT xact_rollback FROM pg_stat_database WHERE datname = current_database()";
  Tally tally;
  for (auto _ : state) {
    for (int r = 0; r < pairs; ++r) {
      const Pair p(w, "race", r);
      {
        Hold hold(Hold::kRow, p.b);
        const int64_t rolled_back = Scalar(rollbacks);
        w.Change(p.b, p.tag + "nb2");
        // B's change met its held row (its try rolled back).
        while (Scalar(rollbacks) <= rolled_back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        w.Change(p.a, p.tag + "nb");
      }
      tally.Round(w, {{p.a, p.tag + "nb"}, {p.b, p.tag + "nb2"}});
    }
  }
  tally.Report(state, "pairs", pairs);
}

void BM_BooleanKey(benchmark::State& state) {
  Sql("DROP INDEX IF EXISTS bench_se_name; CREATE UNIQUE INDEX IF NOT EXISTS bench_se_flag ON " + Table() +
      " (((json_data::jsonb)->>'name'), (uuid LIKE 'serviceengine-u-%')) WHERE uuid LIKE 'serviceengine-u-%'");
  Writer w("flag");
  Tally tally;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const Pair p(w, "flag", r);
      Hold hold(Hold::kRow, p.b);
      w.Change(p.b, p.tag + "nb2");
      w.Change(p.a, p.tag + "nb");
      hold.Release(std::chrono::seconds(1));
      tally.Round(w, {{p.a, p.tag + "nb"}, {p.b, p.tag + "nb2"}});
    }
  }
  Sql("DROP INDEX IF EXISTS bench_se_flag");
  tally.Report(state, "rounds", Rounds());
}

// Pairs of a round, A and B of each, created under their names.
std::deque<Pair> Pairs(Writer& w, const std::string& what, int r) {
  std::deque<Pair> pairs;
  const int n = kuv::bench::writer::EnvInt("KUV_UNIQUE_PAIRS_AT_ONCE", 5);
  for (int i = 0; i < n; ++i) pairs.emplace_back(w, what + std::to_string(r) + "-" + std::to_string(i), 0);
  return pairs;
}

// Rounds of pairs changed behind a hold: each pair's changes made one after
// another (the writer taking each before the next) or, `coalesced`,
// announced all at once; the pairs' last states as `last` gives them.
template <typename Changes, typename Last>
void PairRounds(benchmark::State& state, const std::string& what, bool coalesced, const Changes& changes,
                const Last& last) {
  const auto form = static_cast<Hold::Form>(state.range(0));
  NameIndex();
  Writer w(what + "-" + std::to_string(form));
  Tally tally;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const std::deque<Pair> pairs = Pairs(w, what + std::to_string(form) + "-", r);
      Hold hold(form, pairs.front().a);
      for (const Pair& p : pairs) {
        for (const auto& [uuid, name] : changes(p)) {
          if (coalesced) {
            Announce(uuid, name, false);
          } else {
            w.Change(uuid, name);
          }
        }
      }
      w.Taken();
      hold.Release(std::chrono::seconds(4));
      std::vector<std::pair<std::string, std::string>> ends;
      for (const Pair& p : pairs) {
        for (auto& e : last(p)) ends.push_back(std::move(e));
      }
      tally.Round(w, ends);
    }
  }
  tally.Report(state, "rounds", Rounds());
}

using Names = std::vector<std::pair<std::string, std::string>>;

void BM_RenameThenSwap(benchmark::State& state) {
  PairRounds(
      state, "fold", false,
      [](const Pair& p) {
        return Names{{p.a, p.tag + "a1"}, {p.a, p.tag + "spare"}, {p.b, p.tag + "a1"}, {p.a, p.tag + "nb"}};
      },
      [](const Pair& p) { return Names{{p.a, p.tag + "nb"}, {p.b, p.tag + "a1"}}; });
}

void BM_CoalescedSwap(benchmark::State& state) {
  PairRounds(
      state, "co", true,
      [](const Pair& p) { return Names{{p.a, p.tag + "spare"}, {p.b, p.tag + "na"}, {p.a, p.tag + "nb"}}; },
      [](const Pair& p) { return Names{{p.a, p.tag + "nb"}, {p.b, p.tag + "na"}}; });
}

void BM_SwapAcrossRestart(benchmark::State& state) {
  const int signal = static_cast<int>(state.range(0));
  NameIndex();
  Writer w("restart-" + std::to_string(signal));
  Tally tally;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const Pair p(w, "restart" + std::to_string(signal), r);
      GetEnv().pg->Stop();
      w.Change(p.a, p.tag + "spare");
      w.Change(p.b, p.tag + "na");
      w.Change(p.a, p.tag + "nb");
      // A stop hands what the run holds back to the queue; what a killed
      // run held is put back by the next run once its lease lapsed.
      w.End(signal);
      std::string err;
      if (!GetEnv().pg->Restart(&err)) Die(err);
      w.Start();
      tally.Round(w, {{p.a, p.tag + "nb"}, {p.b, p.tag + "na"}});
    }
  }
  tally.Report(state, "rounds", Rounds());
}

void BM_SpareTakenByThird(benchmark::State& state) {
  NameIndex();
  Writer w("third");
  Tally tally;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const Pair p(w, "third", r);
      const std::string c = p.tag + "c";
      Create(w, {{c, p.tag + "nc"}});
      Hold hold(Hold::kRow, p.a);
      w.Change(p.a, p.tag + "spare");
      w.Change(p.b, p.tag + "na");
      w.Change(p.a, p.tag + "nb");
      w.Change(c, p.tag + "spare");
      hold.Release(std::chrono::seconds(1));
      tally.Round(w, {{p.a, p.tag + "nb"}, {p.b, p.tag + "na"}, {c, p.tag + "spare"}});
    }
  }
  tally.Report(state, "rounds", Rounds());
}

void BM_SwapWithWriterFrozen(benchmark::State& state) {
  NameIndex();
  Writer w("frozen");
  const int freeze_s = kuv::bench::writer::EnvInt("KUV_UNIQUE_FREEZE_SECONDS", 6);
  Tally tally;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const Pair p(w, "frozen", r);
      {
        Hold hold(Hold::kRow, p.b);
        w.Change(p.b, p.tag + "na");
        w.Change(p.a, p.tag + "nb");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      const pid_t pid = kuv::bench::writer::Worker();
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(freeze_s));
      ::kill(pid, SIGCONT);
      tally.Round(w, {{p.a, p.tag + "nb"}, {p.b, p.tag + "na"}});
    }
  }
  tally.Report(state, "rounds", Rounds());
}

void BM_KeyOfManyReadings(benchmark::State& state) {
  // Its objects' uuids are out of the name index's reach (the other
  // benchmarks' index): only the key of three columns refuses A's change.
  Sql("CREATE UNIQUE INDEX IF NOT EXISTS bench_se_triple ON " + Table() +
      " (((json_data::jsonb)->>'name'), ((json_data::jsonb)->>'availability_zone'), ((json_data::jsonb)->>'flavor')) "
      "WHERE uuid LIKE 'serviceengine-many-%'");
  Writer w("many");
  const auto idle = std::chrono::seconds(kuv::bench::writer::EnvInt("KUV_UNIQUE_IDLE_SECONDS", 15));
  int idle_rounds = 0, given_up_once = 0;
  auto announce = [](const std::string& uuid, const std::string& name, bool created) {
    ServiceEngine se;
    se.set_uuid(uuid);
    se.set_name(name);
    se.set_availability_zone("z, y");
    se.set_flavor("f");
    if (!GetEnv().source->Announce("serviceengine", uuid, &se, nullptr, created).ok()) Die("not announced");
  };
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const std::string tag = "serviceengine-many-" + std::to_string(r) + "-";
      std::string key = tag + "key";
      for (int i = 0; i < 70; ++i) key += ", p" + std::to_string(i);
      announce(tag + "a", tag + "na", true);
      announce(tag + "c", key, true);
      w.Settle();
      announce(tag + "a", key, false);
      idle_rounds += w.SettledWithin(idle);
      given_up_once += w.GivenUp({tag + "a"}) == 1;
    }
  }
  Sql("DROP INDEX IF EXISTS bench_se_triple");
  state.counters["rounds"] = Rounds();
  state.counters["rounds_idle_again"] = idle_rounds;
  state.counters["rounds_given_up_once"] = given_up_once;
}

}  // namespace

BENCHMARK(BM_Chain)->DenseRange(0, 4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SwapThroughSpareName)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BooleanKey)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HolderWrittenDuringLookUp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RenameThenSwap)->Arg(Hold::kOutage)->Arg(Hold::kAlter)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CoalescedSwap)->Arg(Hold::kOutage)->Arg(Hold::kAlter)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SwapAcrossRestart)->Arg(SIGTERM)->Arg(SIGKILL)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SpareTakenByThird)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SwapWithWriterFrozen)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_KeyOfManyReadings)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return kuv::bench::writer::RunBenchmarks(argc, argv); }
