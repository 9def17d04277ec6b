// The load of the store from the datastore (Setup, and the reload after the
// diff table was emptied), the role's endpoints and the set-up call.
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "controller/sedatastore/calls.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/rpc.h"
#include "controller/sedatastore/se_datastore.h"
#include "controller/sedatastore/texts.h"
#include "infra/datastore.h"
#include "infra/datastore_texts.h"
#include "infra/db.h"
#include "infra/endpoints.h"
#include "infra/logging.h"
#include "infra/se_token_guard.h"
#include "protobuf/pb_service_options.h"
#include "rpc/kuvrpc.h"
#include "se_datastore_debug_rpc.pb.h"
#include "se_datastore_rpc.grpc.pb.h"
#include "utils/log_safe.h"
#include "utils/worker_pool.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::Message;

// Rounds of reading again the objects that changed during a load; a load
// that still sees new rows after them leaves the rest to the watcher.
constexpr int kLoadRounds = 8;

// A load that failed: the caller logs it (once a try).
grpc::Status Unknown(const absl::Status& s) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(s.message()));
}
// A load that failed because the datastore did not answer a read of the
// objects: code 14, which tells a caller to call again.
grpc::Status NotAnswered(std::string text) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::move(text)); }

// A set-up read's wait for a lock: a moment, then it is told and tried
// again.
constexpr std::chrono::milliseconds kSetupLockWait{1000};
constexpr auto kSetupLockLogEvery = std::chrono::seconds(10);

// The processes pids (as pg_blocking_pids names them) described with the
// locks each holds, or asks for, on the relation rel (an oid).
std::string Blockers(infra::DbTransaction& txn, const std::vector<int64_t>& pids, const std::string& rel,
                     const std::string& table) {
  std::vector<std::string> listed;
  for (int64_t pid : pids) listed.push_back(std::to_string(pid));
  auto rows = txn.Query(
      "SELECT a.\"pid\"::text AS \"pid\", COALESCE(a.\"usename\"::text, '?') AS \"role\", "
      "COALESCE(a.\"application_name\", '') AS \"app\", "
      "COALESCE(round(extract(epoch FROM now() - a.\"xact_start\")::numeric, 1)::text, '?') AS \"open\", "
      "COALESCE((SELECT string_agg(l.\"mode\" || CASE WHEN l.\"granted\" THEN '' ELSE ' asked for' END, '+' "
      "ORDER BY l.\"mode\") FROM pg_locks l WHERE l.\"pid\" = a.\"pid\" AND l.\"locktype\" = 'relation' "
      "AND l.\"database\" = a.\"datid\" AND l.\"relation\" = $2::oid), 'no lock') AS \"modes\" "
      "FROM pg_stat_activity a WHERE a.\"pid\" = ANY($1::int[]) ORDER BY a.\"pid\"",
      {"{" + absl::StrJoin(listed, ",") + "}", rel});
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  if (rows.ok()) {
    for (const auto& row : *rows) {
      auto col = [&row](const char* name) { return row.at(name).value_or("?"); };
      seen.insert(col("pid"));
      out.push_back(absl::StrFormat(kLockHolder, col("pid"), utils::LogSafe(col("role")), utils::LogSafe(col("app")),
                                    col("modes"), utils::LogSafe(table), col("open")));
    }
  }
  for (const std::string& pid : listed) {
    if (!seen.contains(pid)) out.push_back(absl::StrFormat(kLockWaitsForUnseen, pid));
  }
  return absl::StrJoin(out, ", ");
}

// What keeps a read of `tables` waiting for a lock, as a line's part: on
// each table and each of its indexes (a read plans with every index of its
// table, so a REINDEX, which locks the indexes it rebuilds and only shares
// the table, holds it as well), the locks that conflict with a read (only
// ACCESS EXCLUSIVE does) held by other transactions, and those asked for
// and not granted yet, which a new read queues behind (a migration's ALTER
// TABLE waiting for a long reader keeps every later read waiting), each
// with what it waits for as pg_blocking_pids gives it. The read itself has
// ended when this looks, so its queue is what these show.
std::string LockHolders(infra::Db& db, const std::vector<std::string>& tables) {
  auto txn = db.Begin();
  if (!txn.ok()) return std::string(kLockHolderGone);
  std::vector<std::string> params, relations;
  for (const std::string& table : tables) {
    params.push_back(infra::DbTransaction::QuoteName(table));
    relations.push_back(absl::StrCat("to_regclass($", params.size(), ")"));
  }
  const std::string listed = absl::StrJoin(relations, ", ");
  auto rows = txn->Query(
      "SELECT l.\"pid\"::text AS \"pid\", l.\"granted\" AS \"granted\", l.\"relation\"::text AS \"rel\", "
      "CASE WHEN c.\"relkind\" IN ('i', 'I') THEN 'index ' || c.\"relname\" || COALESCE(' of ' || (SELECT "
      "t.\"relname\" FROM pg_index x JOIN pg_class t ON t.\"oid\" = x.\"indrelid\" WHERE x.\"indexrelid\" = "
      "c.\"oid\"), '') ELSE c.\"relname\"::text END AS \"table\", COALESCE(a.\"usename\"::text, '?') AS \"role\", "
      "COALESCE(a.\"application_name\", '') AS \"app\", "
      "COALESCE(round(extract(epoch FROM now() - a.\"xact_start\")::numeric, 1)::text, '?') AS \"open\", "
      "CASE WHEN l.\"granted\" THEN '' ELSE array_to_string(pg_blocking_pids(l.\"pid\"), ',') END AS \"behind\" "
      "FROM pg_locks l JOIN pg_class c ON c.\"oid\" = l.\"relation\" LEFT JOIN pg_stat_activity a "
      "ON a.\"pid\" = l.\"pid\" WHERE l.\"locktype\" = 'relation' AND l.\"database\" = (SELECT \"oid\" FROM "
      "pg_database WHERE \"datname\" = current_database()) AND (l.\"relation\" IN (" + listed +
          ") OR l.\"relation\" IN (SELECT \"indexrelid\" FROM pg_index WHERE \"indrelid\" IN (" + listed +
          "))) AND l.\"mode\" = 'AccessExclusiveLock' AND l.\"pid\" IS DISTINCT FROM pg_backend_pid() "
          "ORDER BY l.\"granted\" DESC, l.\"pid\"",
      params);
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const auto& row : *rows) {
      auto col = [&row](const char* name) { return row.at(name).value_or("?"); };
      std::vector<int64_t> behind;
      for (absl::string_view pid : absl::StrSplit(col("behind"), ',', absl::SkipEmpty())) {
        int64_t v = 0;
        if (absl::SimpleAtoi(pid, &v)) behind.push_back(v);
      }
      // Asked for with nothing left in its way: it is being granted.
      const bool granted = col("granted") == "t" || behind.empty();
      const std::string who =
          absl::StrFormat(kLockHolder, col("pid"), utils::LogSafe(col("role")), utils::LogSafe(col("app")),
                          granted ? "AccessExclusiveLock" : "AccessExclusiveLock asked for",
                          utils::LogSafe(col("table")), col("open"));
      out.push_back(granted ? absl::StrFormat(kLockHeldBy, who)
                            : absl::StrFormat(kLockAskedFirst, who, Blockers(*txn, behind, col("rel"), col("table"))));
    }
  }
  txn->Rollback();
  if (out.empty()) return std::string(kLockHolderGone);
  return absl::StrJoin(out, "; ");
}

}  // namespace

absl::StatusOr<std::vector<infra::DbRow>> SeDatastore::QueryAwaitingLocks(infra::Db& db,
                                                                          const std::vector<std::string>& tables,
                                                                          const std::string& sql,
                                                                          const std::vector<std::string>& params) {
  const std::string& table = tables.front();
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> told;
  auto waited = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  for (;;) {
    auto txn = db.Begin();
    if (!txn.ok()) return txn.status();
    txn->LimitLockWaits(kSetupLockWait);
    auto rows = txn->Query(sql, params);
    const bool locked = !rows.ok() && txn->lock_timed_out();
    txn->Rollback();
    if (!locked) {
      if (told.has_value()) LOG(INFO) << absl::StrFormat(kSetupReadLockedEnded, table, waited());
      return rows;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!told.has_value() || now - *told >= kSetupLockLogEvery) {
      LOG(WARNING) << absl::StrFormat(kSetupReadLocked, table, LockHolders(db, tables), waited());
      told = now;
    }
  }
}

namespace {

// One number of the diff table (0 for an empty one).
absl::StatusOr<int64_t> DiffTableNumber(infra::Db& db, const std::string& sql) {
  auto rows = SeDatastore::QueryAwaitingLocks(db, {"infrastructure_diff"}, sql);
  if (!rows.ok()) return rows.status();
  int64_t out = 0;
  if (!rows->empty()) {
    const auto& v = rows->front().at("version");
    if (v && !absl::SimpleAtoi(*v, &out)) out = 0;
  }
  return out;
}

constexpr char kMinVersion[] = "select min(version) as version from infrastructure_diff";

// The datastore's answer that it holds no object (table, key), as against
// a read that failed (a store that does not answer, a script not loaded).
bool ObjectMissing(const absl::Status& s, std::string_view table, std::string_view key) {
  return s.code() == absl::StatusCode::kNotFound && s.message() == absl::StrFormat(infra::kGetNotFound, table, key);
}

// The object (model, key) and its runtime companion read into the maps.
// An object the datastore does not hold is left out (when again, it leaves
// the maps: it was deleted during the load), and so is one whose stored
// bytes do not parse, which no later read would make whole; both are
// logged. Any other failure is the datastore's, and the load fails with it:
// a store loaded without the object would hold it absent until the next
// load, every change of it failing to apply. A runtime companion read
// empty is noted in placeholders.
absl::Status LoadObject(infra::Datastore& ds, const std::string& model, const std::string& key, bool again,
                        absl::flat_hash_map<Ref, MessagePtr>& store, absl::flat_hash_set<Ref>& placeholders,
                        Graph& graph) {
  const Constructor* make = FindConstructor(model);
  if (make == nullptr) return absl::OkStatus();
  const std::string runtime_model = model + kRuntimeSuffix;
  const Constructor* make_runtime = FindConstructor(runtime_model);
  std::unique_ptr<Message> config = (*make)();
  std::unique_ptr<Message> runtime = make_runtime ? (*make_runtime)() : nullptr;
  const Ref ref = SanitizeRef({model, key, ""});
  const Ref rt_ref = SanitizeRef({runtime_model, key, ""});
  auto got = ds.Get(model, key, config.get(), runtime.get());
  if (!got.ok()) {
    const bool missing = ObjectMissing(got.status(), model, key);
    const std::string text = Fill(kCouldntGet, {model, utils::LogSafe(key), std::string(got.status().message())});
    if (!missing && got.status().code() != absl::StatusCode::kInvalidArgument) return absl::UnavailableError(text);
    if (!(again && missing)) LOG(ERROR) << text;
    for (const Ref& r : {ref, rt_ref}) {
      store.erase(r);
      graph.Remove(r);
    }
    placeholders.erase(rt_ref);
    return absl::OkStatus();
  }
  graph.Set(ref, *config);
  store[ref] = std::move(config);
  if (runtime) {
    if (runtime->ByteSizeLong() == 0) {
      placeholders.insert(rt_ref);
    } else {
      placeholders.erase(rt_ref);
    }
    graph.Set(rt_ref, *runtime);
    store[rt_ref] = std::move(runtime);
  }
  return absl::OkStatus();
}

std::string Count(size_t n) { return std::to_string(n); }
std::string Duration(std::chrono::milliseconds d) { return absl::FormatDuration(absl::FromChrono(d)); }

}  // namespace

// The table's newest row (version 0 for an empty table) with what tells it
// from another sequence's row at its version.
absl::StatusOr<SeDatastore::RowId> SeDatastore::NewestRow(infra::Db& db) {
  auto rows = QueryAwaitingLocks(db, {"infrastructure_diff"},
                                 "SELECT \"version\", \"model_uuid\", " + RowDigestSql() +
                                     " AS \"digest\" FROM \"infrastructure_diff\" ORDER BY \"version\" DESC LIMIT 1");
  if (!rows.ok()) return rows.status();
  RowId out;
  if (rows->empty()) return out;
  const auto& row = rows->front();
  const auto& v = row.at("version");
  if (!v || !absl::SimpleAtoi(*v, &out.version)) return absl::InternalError("the diff table's newest row has no version");
  out.model_uuid = row.at("model_uuid").value_or("");
  out.digest = row.at("digest").value_or("");
  return out;
}

grpc::Status SeDatastore::Load(infra::Datastore& ds, infra::Db& db,
                               const absl::flat_hash_map<std::string, std::shared_ptr<Se>>& known, Loaded* out) {
  auto curr = NewestRow(db);
  if (!curr.ok()) return Unknown(curr.status());
  auto min = DiffTableNumber(db, kMinVersion);
  if (!min.ok()) return Unknown(min.status());
  out->curr = curr->version;
  out->newest = std::move(*curr);
  out->min = *min;
  out->graph = std::make_unique<Graph>();

  auto se_keys = ds.GetAllKeys("serviceengine");
  if (!se_keys.ok()) return Unknown(se_keys.status());
  for (const std::string& key : *se_keys) {
    if (auto it = known.find(key); it != known.end()) {
      out->ses[key] = it->second;
      continue;
    }
    ServiceEngine pb;
    auto got = ds.Get("serviceengine", key, &pb, nullptr);
    if (!got.ok()) return Unknown(got.status());
    auto se = Se::Make(&pb);
    if (!se.ok()) {
      LOG(ERROR) << se.status().message();
      continue;
    }
    (*se)->AttachIndex(index_);
    out->ses[key] = std::move(*se);
  }

  // Every model whole, or the load fails: a model left out would stay
  // absent until the next load.
  for (const std::string& model : ConstructorModels()) {
    if (absl::EndsWith(model, kRuntimeSuffix)) continue;
    auto keys = ds.GetAllKeys(model);
    if (!keys.ok()) {
      return NotAnswered(Fill(kErrorAllKeys, {model, std::string(keys.status().message())}));
    }
    for (const std::string& key : *keys) {
      if (absl::Status s = LoadObject(ds, model, key, false, out->store, out->placeholders, *out->graph); !s.ok()) {
        return NotAnswered(std::string(s.message()));
      }
    }
  }

  // A save committed during the reads may be in an object read and in a
  // diff row above the version read first: replaying the row would apply
  // it twice (a list update doubles its entries). The objects the new rows
  // name are read again instead, until no row came meanwhile, and the load
  // stands at the newest version then.
  for (int round = 0; round < kLoadRounds; ++round) {
    auto newest = NewestRow(db);
    if (!newest.ok()) return Unknown(newest.status());
    // A table emptied meanwhile is seen by the watcher's first read.
    if (newest->version <= out->curr) break;
    auto rows = QueryDiffs("version > $1 AND version <= $2",
                           {std::to_string(out->curr), std::to_string(newest->version)}, "ORDER BY version asc");
    if (!rows.ok()) return Unknown(rows.status());
    absl::flat_hash_set<Ref> seen;
    for (const infra::Diff& d : *rows) {
      const auto [model, uuid] = d.GetModelUuid();
      const Ref ref = ReadWith(SanitizeRef({model, uuid, ""}));
      if (!seen.insert(ref).second) continue;
      if (absl::Status s = LoadObject(ds, ref.Model, ref.Uuid, true, out->store, out->placeholders, *out->graph);
          !s.ok()) {
        return NotAnswered(std::string(s.message()));
      }
    }
    out->curr = newest->version;
    out->newest = std::move(*newest);
  }
  return grpc::Status::OK;
}

grpc::Status SeDatastore::Setup() { return DoSetup(true); }
grpc::Status SeDatastore::SetupWithoutWatcher() { return DoSetup(false); }

grpc::Status SeDatastore::DoSetup(bool start_watcher) {
  // One load at a time. The store's lock is taken only to install what was
  // loaded: the load itself may wait on the datastore, and calls meanwhile
  // are answered at once that the store is still setting up.
  std::lock_guard loading(load_mu_);
  if (CheckSetup().ok()) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, kAlreadySetup);
  // Views carry the cluster uuid.
  const std::string cluster = GetClusterUuid();
  std::unique_ptr<infra::Datastore> ds = options_.datastore ? options_.datastore() : infra::GetDatastore();
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) return grpc::Status(grpc::StatusCode::UNKNOWN, "database unavailable");
  LOG(INFO) << kOpenConnections << db->OpenConnectionsForTest();

  Loaded loaded;
  if (grpc::Status s = Load(*ds, *db, {}, &loaded); !s.ok()) {
    LOG(ERROR) << s.error_message();
    return s;
  }
  // Read after the load: a table that goes back later is seen by the diff
  // watcher against the row loaded, and every SE then syncs again. Without
  // the records every SE syncs before it is taken on.
  absl::flat_hash_map<std::string, RowId> vouched;
  if (auto served = ReadServed(*db, loaded.curr); served.ok()) {
    vouched = *std::move(served);
  } else {
    LOG(ERROR) << Fill(kServedUnread, {std::string(served.status().message())});
  }
  // Placement of every virtual service on every SE; nothing is sent, no SE
  // has a subscription yet, and no other task sees these records yet.
  for (const auto& [ref, pb] : loaded.store) {
    if (ref.Model != kVirtualService) continue;
    Notif n = PlacementNotif(loaded.store, ref.Uuid, cluster);
    for (auto& [uuid, se] : loaded.ses) se->HandleNotification(n);
  }
  std::unique_lock lock(mu_);
  if (grpc::Status s = InstallLocked(loaded.curr, loaded.min, std::move(loaded.store), std::move(loaded.placeholders),
                                     std::move(loaded.graph), std::move(loaded.ses), std::move(ds), start_watcher);
      !s.ok()) {
    return s;
  }
  applied_ = std::move(loaded.newest);
  watched_from_ = loaded.curr;
  vouched_ = std::move(vouched);
  NoteRow(applied_, generation_);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LOG(INFO) << absl::StrFormat(kSetupComplete, seconds);
  return grpc::Status::OK;
}

void SeDatastore::ReloadAfterRestart(const std::string& why) {
  {
    // Said once per restart; from now on the calls that would read the
    // diff table against this store's versions are refused (the table
    // holds another sequence), and the clean-up waits.
    std::unique_lock lock(mu_);
    if (!restarted_) {
      restarted_ = true;
      LOG(ERROR) << why;
    }
  }
  // After a failed load the next tries come at growing intervals, each
  // logged once.
  if (std::chrono::steady_clock::now() < next_reload_) return;
  std::lock_guard loading(load_mu_);
  const std::string cluster = GetClusterUuid();
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  std::unique_ptr<infra::Datastore> ds = options_.datastore ? options_.datastore() : infra::GetDatastore();
  // The load runs without the store's lock, however long the datastore
  // takes: Syncs, Gets and new subscriptions go on against the store as it
  // is (only the diff watcher, which runs this, changes it meanwhile: the
  // follow-up loads change nothing once a restart was seen).
  absl::flat_hash_map<std::string, std::shared_ptr<Se>> known;
  {
    std::shared_lock lock(mu_);
    known = ses_;
  }
  const auto load_began = std::chrono::steady_clock::now();
  Loaded loaded;
  grpc::Status s = db == nullptr ? grpc::Status(grpc::StatusCode::UNKNOWN, "database unavailable")
                                 : Load(*ds, *db, known, &loaded);
  // A datastore that answers with no object at all while the store holds
  // some was emptied and is not refilled yet: that is no proof that the
  // objects are gone (a real delete comes as a diff row). Installed, it
  // would tell every SE to drop all it has; it is tried again as a failed
  // load is.
  if (s.ok() && loaded.store.empty()) {
    size_t held = 0;
    {
      std::shared_lock lock(mu_);
      held = store_.size();
    }
    if (held > 0) s = NotAnswered(Fill(kLoadFoundNoObjects, {std::to_string(held)}));
  }
  // The rows up to the load's version are never applied (the load stands
  // at that version): a delete among them is the proof that its object is
  // gone, which a lost row would not give.
  absl::flat_hash_set<Ref> removed_by_rows;
  bool lacks = false;
  if (s.ok()) {
    std::shared_lock lock(mu_);
    for (const auto& [ref, pb] : store_) {
      if (!loaded.store.contains(ref)) {
        lacks = true;
        break;
      }
    }
  }
  if (lacks) {
    auto removed = RemovedByRows(*db, loaded.curr, loaded.store);
    if (removed.ok()) {
      removed_by_rows = std::move(*removed);
    } else {
      s = Unknown(removed.status());
    }
  }
  if (!s.ok()) {
    // A later poll sees the same table and tries again.
    const std::chrono::milliseconds wait = reload_backoff_.Next();
    next_reload_ = std::chrono::steady_clock::now() + wait;
    LOG(ERROR) << Fill(kReloadFailed, {s.error_message(), absl::FormatDuration(absl::FromChrono(wait))});
    return;
  }
  reload_backoff_.Reset();
  next_reload_ = {};

  std::unique_lock lock(mu_);
  // The records the load kept follow what became of them meanwhile (one
  // whose database row went bad was dropped); records made meanwhile, or
  // from the database (not the datastore), stay too, in place of one the
  // load made for the same SE: an SE first heard from during the load
  // syncs and subscribes on the record made then, whose streams the reload
  // must end and whose views it must bring up to date.
  for (auto it = loaded.ses.begin(); it != loaded.ses.end();) {
    auto was = known.find(it->first);
    if (was == known.end() || was->second != it->second) {
      ++it;
      continue;
    }
    auto now = ses_.find(it->first);
    if (now == ses_.end()) {
      loaded.ses.erase(it++);
      continue;
    }
    it->second = now->second;
    ++it;
  }
  for (const auto& [se_uuid, se] : ses_) {
    if (known.contains(se_uuid)) {
      loaded.ses.try_emplace(se_uuid, se);
    } else {
      loaded.ses.insert_or_assign(se_uuid, se);
    }
  }
  // A load that lacks objects the store holds is no proof that they are
  // gone: the datastore may be being refilled. They are kept as they are
  // (served, placed, their SEs told nothing) until a load some time later
  // lacks them too or a diff names them; the rest of the load is
  // installed now, so that the datastore's changes keep reaching the SEs.
  // Such a later load may be this one: however often the table restarts,
  // the reloads' own loads settle what they hold back. What the table's
  // rows delete goes now, as those rows would have taken it.
  absl::flat_hash_set<Ref> gone;
  size_t by_rows = 0, confirmed = 0;
  for (const auto& [ref, pb] : store_) {
    if (loaded.store.contains(ref)) continue;
    if (removed_by_rows.contains(ref)) {
      gone.insert(ref);
      ++by_rows;
      continue;
    }
    auto was = held_back_.find(ref);
    if (was != held_back_.end() && load_began >= was->second.since + was->second.wait) {
      gone.insert(ref);
      ++confirmed;
    }
  }
  size_t lacking = 0;
  for (const auto& [ref, pb] : store_) lacking += !loaded.store.contains(ref) && !gone.contains(ref);
  const std::chrono::milliseconds wait =
      lacking * 4 > store_.size() ? options_.reload_settle_long : options_.reload_settle;
  absl::flat_hash_map<Ref, HeldBack> held;
  std::vector<Ref> newly_held;
  for (const auto& [ref, pb] : store_) {
    if (loaded.store.contains(ref) || gone.contains(ref)) continue;
    loaded.store[ref] = pb;
    loaded.graph->Set(ref, *pb);
    if (placeholders_.contains(ref)) loaded.placeholders.insert(ref);
    // Held back already: its wait goes on from the moment the SEs were
    // sent to sync by the reload that first missed it (so that, however
    // often the table restarts, a later reload's own load settles it
    // within the wait and two loads' time). Missed now: from the moment
    // this reload sends the SEs to sync against the store that still
    // holds it (set below, once the views are rebuilt).
    auto was = held_back_.find(ref);
    HeldBack h = was != held_back_.end() ? was->second : HeldBack{{}, wait};
    if (was == held_back_.end()) newly_held.push_back(ref);
    h.wait = std::max(h.wait, wait);
    held[ref] = h;
  }
  // Every SE's views brought to the new store: those of virtual services
  // gone as well as those still there.
  absl::flat_hash_set<std::string> vs_uuids;
  for (const auto* m : {&store_, &loaded.store}) {
    for (const auto& [ref, pb] : *m) {
      if (ref.Model == kVirtualService) vs_uuids.insert(ref.Uuid);
    }
  }
  for (const std::string& uuid : vs_uuids) {
    Notif n = PlacementNotif(loaded.store, uuid, cluster);
    for (auto& [se_uuid, se] : loaded.ses) se->HandleNotification(n);
  }
  // The SEs' versions belong to the table's old sequence: each must sync
  // again (Sync, then Get at its version), which code 5 asks of it.
  const absl::Status resync = absl::NotFoundError(
      Fill(kVersionsRestarted, {std::to_string(curr_version_), std::to_string(loaded.curr)}));
  for (auto& [se_uuid, se] : loaded.ses) {
    se->EndClients(resync);
    se->ForgetOwed();
  }
  if (lacking > 0) {
    LOG(WARNING) << Fill(kHeldBack, {Count(loaded.store.size() - lacking), Count(store_.size()), Count(lacking),
                                     Duration(wait)});
  }
  if (by_rows > 0) LOG(INFO) << Fill(kRemovedByRows, {Count(by_rows)});
  held_back_ = std::move(held);
  // The kept copies took none of the new sequence's rows up to the load's
  // version; everything else the load read holds them all.
  copy_since_.clear();
  for (const auto& [ref, h] : held_back_) copy_since_[ref] = loaded.curr;
  // The reads of updated objects and what they held followed the old
  // sequence; the load holds what they were to bring.
  rereads_.clear();
  read_through_.clear();
  // What was dropped before and the load found is no longer missing.
  for (auto it = dropped_.begin(); it != dropped_.end();) {
    if (loaded.store.contains(*it)) {
      dropped_.erase(it++);
    } else {
      ++it;
    }
  }
  // What this load confirmed gone is looked for as a follow-up load's
  // removals are.
  if (confirmed > 0) {
    for (const Ref& ref : gone) {
      if (!removed_by_rows.contains(ref)) dropped_.insert(ref);
    }
    take_back_until_ = load_began + options_.take_back_for;
    next_take_back_ = load_began + options_.take_back_every;
    LOG(WARNING) << Fill(kReloadDropped, {Count(confirmed), Duration(options_.take_back_every),
                                          Duration(options_.take_back_for)});
  }
  curr_version_ = loaded.curr;
  applied_ = std::move(loaded.newest);
  min_version_ = loaded.min;
  store_ = std::move(loaded.store);
  placeholders_ = std::move(loaded.placeholders);
  graph_ = std::move(loaded.graph);
  ses_ = std::move(loaded.ses);
  restarted_ = false;
  // From now on no SE's version is vouched for until it syncs: those whose
  // streams were ended above are told so, and the others (between a Sync
  // and their Subscribe, or with their stream down) are answered so when
  // they Subscribe or Get.
  ++generation_;
  reloaded_at_ = curr_version_;
  {
    // The rows of the sequence before are not this one's.
    std::lock_guard served(served_mu_);
    row_ids_.clear();
    last_served_.clear();
    row_generation_ = generation_;
    // What the reload held back is in what the SEs are served from now on.
    kept_upto_ = held_back_.empty() ? 0 : curr_version_;
  }
  NoteRow(applied_, generation_);
  WatchFiles();
  // The SEs were sent to sync above, and sync once the lock is let go: the
  // wait for what this reload held back runs from now, however long the
  // rebuild of every SE's views took (seconds with a large fleet).
  const auto sent_to_sync = std::chrono::steady_clock::now();
  for (const Ref& ref : newly_held) {
    if (auto it = held_back_.find(ref); it != held_back_.end()) it->second.since = sent_to_sync;
  }
  LOG(INFO) << Fill(kReloaded, {std::to_string(curr_version_), std::to_string(store_.size())});
  lock.unlock();
  {
    std::lock_guard wake(follow_up_mu_);
    follow_up_wake_ = true;
  }
  follow_up_cv_.notify_all();
}

Ref SeDatastore::ReadWith(Ref ref) {
  if (absl::EndsWith(ref.Model, kRuntimeSuffix)) {
    const std::string base = ref.Model.substr(0, ref.Model.size() - std::string_view(kRuntimeSuffix).size());
    if (FindConstructor(base) != nullptr) ref.Model = base;
  }
  return ref;
}

SeDatastore::FollowUpsDue SeDatastore::NextFollowUp() {
  constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  FollowUpsDue due{kNever, kNever};
  {
    std::shared_lock lock(mu_);
    if (!rereads_.empty()) due.reread = reread_retry_;
    for (const auto& [ref, h] : held_back_) due.load = std::min(due.load, h.since + h.wait);
    if (!dropped_.empty()) due.load = std::min(due.load, std::min(next_take_back_, take_back_until_));
  }
  // Nothing to look for: until a reload or a diff wakes the thread (an hour
  // at most, so that the clock's arithmetic stays far from its bounds).
  const auto idle = std::chrono::steady_clock::now() + std::chrono::hours(1);
  if (due.reread == kNever) due.reread = idle;
  due.load = due.load == kNever ? idle : std::max(due.load, follow_up_retry_);
  return due;
}

void SeDatastore::RunFollowUps(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const FollowUpsDue due = NextFollowUp();
    const auto next = std::min(due.reread, due.load);
    {
      std::unique_lock lock(follow_up_mu_);
      // Woken early by a reload installed or an object to read (what is due
      // changed).
      if (follow_up_cv_.wait_until(lock, stop, next, [this] { return follow_up_wake_; })) {
        follow_up_wake_ = false;
        continue;
      }
    }
    if (stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due.reread) {
      // An object whose diff came while it was read is read again at once,
      // after the watcher's pause; a failed read after the settling time.
      bool settled = true;
      const bool read = RereadUpdated(&settled);
      reread_retry_ = std::chrono::steady_clock::now() + (read ? (settled ? std::chrono::milliseconds(0)
                                                                          : options_.idle_poll)
                                                               : options_.reload_settle);
    }
    if (now < due.load) continue;
    // The next load comes no sooner than this, whatever is due: an object
    // that a load cannot settle (a diff names it in every round) must not
    // make the loads follow each other at once.
    const bool loaded = FollowUpLoad();
    follow_up_retry_ = std::chrono::steady_clock::now() +
                       (loaded ? std::min(options_.reload_settle, options_.take_back_every) : options_.reload_settle);
  }
}

absl::StatusOr<absl::flat_hash_set<Ref>> SeDatastore::RemovedByRows(
    infra::Db& db, int64_t upto, const absl::flat_hash_map<Ref, MessagePtr>& loaded) {
  // Only the rows that create or delete, in pages through the version's
  // index; of each object the load lacks, whether its last one deletes.
  constexpr int kPage = 10000;
  absl::flat_hash_map<Ref, bool> deleted_last;
  int64_t after = 0;
  for (;;) {
    auto txn = db.Begin();
    if (!txn.ok()) return txn.status();
    auto rows = txn->Query(
        "SELECT \"version\", \"model_uuid\", (\"payload\"->'create') IS NULL AS \"deletes\" FROM "
        "\"infrastructure_diff\" WHERE \"version\" > $1 AND \"version\" <= $2 AND ((\"payload\"->'create') IS NOT "
        "NULL OR (\"payload\"->'delete') IS NOT NULL) ORDER BY \"version\" ASC LIMIT " +
            std::to_string(kPage),
        {std::to_string(after), std::to_string(upto)});
    txn->Rollback();
    if (!rows.ok()) {
      if (infra::IsDbNotFound(rows.status())) break;
      return rows.status();
    }
    for (const auto& row : *rows) {
      const auto& v = row.at("version");
      if (!v || !absl::SimpleAtoi(*v, &after)) return absl::InternalError("a diff row without a version");
      infra::Diff d;
      d.model_uuid = row.at("model_uuid").value_or("");
      const auto [model, uuid] = d.GetModelUuid();
      const Ref ref = SanitizeRef({model, uuid, ""});
      if (loaded.contains(ref)) continue;
      deleted_last[ref] = row.at("deletes").value_or("") == "t";
    }
    if (rows->size() < static_cast<size_t>(kPage)) break;
  }
  absl::flat_hash_set<Ref> out;
  for (const auto& [ref, deleted] : deleted_last) {
    if (!deleted) continue;
    out.insert(ref);
    // A service's runtime is stored with it and goes with it.
    if (ref.Model == kVirtualService) out.insert(Ref{kVirtualServiceRuntime, ref.Uuid, ""});
  }
  return out;
}

void SeDatastore::TellLocked(std::vector<Ref> refs) {
  // A virtual service's family is told with one notification.
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    return std::tie(a.Uuid, a.Model, a.FileName) < std::tie(b.Uuid, b.Model, b.FileName);
  });
  if (!refs.empty()) KeptAt(curr_version_);
  std::string told_vs;
  for (const Ref& ref : refs) {
    if (IsVsFamily(ref.Model)) {
      if (ref.Uuid == told_vs) continue;
      told_vs = ref.Uuid;
      Notif n = VsNotif(ref.Uuid, curr_version_);
      // Before the delivery changes the views: the SEs that held one.
      OweLocked(ReachedLocked(n),
                [&](Se& se) { se.NoteChangeWithoutRow(kVirtualServiceSe, ref.Uuid, curr_version_, generation_); });
      Deliver(n);
      continue;
    }
    Notif n;
    if (StoredLocked(ref) != nullptr && ObjectNotifLocked(ref, curr_version_, &n)) {
      OweLocked(ReachedLocked(n),
                [&](Se& se) { se.NoteChangeWithoutRow(ref.Model, ref.Uuid, curr_version_, generation_); });
      Deliver(n);
    }
  }
  if (!refs.empty()) WatchFiles();
}

bool SeDatastore::RereadUpdated(bool* settled) {
  std::vector<Ref> wanted;  // as ReadWith names them, each once
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    if (restarted_ || rereads_.empty()) return true;
    absl::flat_hash_set<Ref> seen;
    for (const auto& [ref, at] : rereads_) {
      if (seen.insert(ReadWith(ref)).second) wanted.push_back(ReadWith(ref));
    }
    generation = generation_;
  }
  const std::string cluster = GetClusterUuid();
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  std::unique_ptr<infra::Datastore> ds = options_.datastore ? options_.datastore() : infra::GetDatastore();
  auto fail = [this](const absl::Status& s) {
    if (!std::exchange(reread_failing_, true)) {
      LOG(WARNING) << Fill(kRereadFailed, {std::string(s.message()), Duration(options_.reload_settle)});
    }
    return false;
  };
  if (db == nullptr) return fail(absl::UnavailableError("database unavailable"));
  // As a load takes a change committed during its reads: the objects are
  // read after the table's newest version is, and those that rows
  // committed meanwhile name are read again, so that what is read holds
  // every row up to read_at and none above.
  auto first = NewestRow(*db);
  if (!first.ok()) return fail(first.status());
  int64_t read_at = first->version;
  absl::flat_hash_map<Ref, MessagePtr> got;
  absl::flat_hash_set<Ref> placeholders;
  Graph scratch;
  for (const Ref& ref : wanted) {
    if (absl::Status s = LoadObject(*ds, ref.Model, ref.Uuid, true, got, placeholders, scratch); !s.ok()) return fail(s);
  }
  const absl::flat_hash_set<Ref> wanted_set(wanted.begin(), wanted.end());
  for (int round = 0; round < kLoadRounds; ++round) {
    auto newest = NewestRow(*db);
    if (!newest.ok()) return fail(newest.status());
    // A table emptied meanwhile: the watcher reloads, which settles these.
    if (newest->version < read_at) return true;
    if (newest->version == read_at) break;
    auto rows = QueryDiffs("version > $1 AND version <= $2",
                           {std::to_string(read_at), std::to_string(newest->version)}, "ORDER BY version asc");
    if (!rows.ok()) return fail(rows.status());
    absl::flat_hash_set<Ref> again;
    for (const infra::Diff& d : *rows) {
      const auto [model, uuid] = d.GetModelUuid();
      const Ref ref = ReadWith(SanitizeRef({model, uuid, ""}));
      if (wanted_set.contains(ref) && again.insert(ref).second) {
        if (absl::Status s = LoadObject(*ds, ref.Model, ref.Uuid, true, got, placeholders, scratch); !s.ok()) {
          return fail(s);
        }
      }
    }
    read_at = newest->version;
  }
  if (std::exchange(reread_failing_, false)) LOG(INFO) << kRereadAgain;

  std::unique_lock lock(mu_);
  if (generation_ != generation || restarted_) return true;
  cluster_uuid_ = cluster;
  std::vector<Ref> told;
  size_t read = 0, missing = 0;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = rereads_.begin(); it != rereads_.end();) {
    const Ref ref = it->first;
    const int64_t named_at = it->second;
    // Asked for after the read began, or updated by a diff the read may
    // not hold: read again.
    if (!wanted_set.contains(ReadWith(ref)) || named_at > read_at) {
      *settled = false;
      ++it;
      continue;
    }
    rereads_.erase(it++);
    auto found = got.find(ref);
    if (found == got.end()) {
      // Not in the datastore (yet): held back again, for a load to settle.
      held_back_[ref] = HeldBack{now, options_.reload_settle};
      ++missing;
      continue;
    }
    graph_->Set(ref, *found->second);
    store_[ref] = found->second;
    CopySinceLocked(ref, curr_version_);
    if (placeholders.contains(ref)) {
      placeholders_.insert(ref);
    } else {
      placeholders_.erase(ref);
    }
    // The diffs up to read_at that the watcher has still to take are in
    // what was read.
    if (read_at > curr_version_) read_through_[ref] = read_at;
    ++read;
    told.push_back(ref);
  }
  TellLocked(std::move(told));
  lock.unlock();
  if (read + missing > 0) LOG(INFO) << Fill(kReread, {Count(read + missing), Count(missing)});
  return true;
}

bool SeDatastore::FollowUpLoad() {
  const auto began = std::chrono::steady_clock::now();
  absl::flat_hash_map<std::string, std::shared_ptr<Se>> known;
  int64_t curr = 0;
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    if (!dropped_.empty() && began >= take_back_until_) {
      LOG(INFO) << Fill(kTakeBackOver, {Count(dropped_.size())});
      dropped_.clear();
    }
    // A reload waiting to be installed looks at the datastore itself.
    if (restarted_ || (held_back_.empty() && dropped_.empty())) return true;
    if (!dropped_.empty() && began >= next_take_back_) next_take_back_ = began + options_.take_back_every;
    known = ses_;
    curr = curr_version_;
    generation = generation_;
    touched_.emplace();
  }
  // Whatever the outcome, the diffs stop recording what they name.
  struct Untouch {
    SeDatastore* self;
    ~Untouch() {
      std::unique_lock lock(self->mu_);
      self->touched_.reset();
    }
  } untouch{this};
  // The load reads the datastore and the diff table without any lock of
  // the store: the watcher goes on applying diffs meanwhile, however long
  // a stalled store makes this take.
  const std::string cluster = GetClusterUuid();
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  std::unique_ptr<infra::Datastore> ds = options_.datastore ? options_.datastore() : infra::GetDatastore();
  Loaded loaded;
  grpc::Status s = db == nullptr ? grpc::Status(grpc::StatusCode::UNKNOWN, "database unavailable")
                                 : Load(*ds, *db, known, &loaded);
  // An emptied datastore proves nothing gone either.
  if (s.ok() && loaded.store.empty()) s = NotAnswered(Fill(kLoadFoundNoObjects, {std::to_string(StoreSize())}));
  // The objects the rows above the store's version at the start name: the
  // load read them as those rows left them, and the diffs bring them.
  absl::flat_hash_set<Ref> changed;
  if (s.ok() && loaded.curr > curr) {
    auto rows = QueryDiffs("version > $1 AND version <= $2", {std::to_string(curr), std::to_string(loaded.curr)},
                           "ORDER BY version asc");
    if (!rows.ok()) {
      s = Unknown(rows.status());
    } else {
      for (const infra::Diff& d : *rows) {
        const auto [model, uuid] = d.GetModelUuid();
        changed.insert(ReadWith(SanitizeRef({model, uuid, ""})));
      }
    }
  }
  if (!s.ok()) {
    // Said once until a load succeeds: a stalled store fails every round.
    if (!std::exchange(follow_up_failing_, true)) LOG(WARNING) << Fill(kTakeBackFailed, {s.error_message()});
    return false;
  }
  if (std::exchange(follow_up_failing_, false)) LOG(INFO) << kTakeBackAgain;
  // A table that went back below the store's version restarted: the
  // watcher reloads.
  if (loaded.curr < curr) return true;

  // What to do with each object, decided on the snapshot; each done under
  // the lock on its own, checked again there.
  std::vector<Ref> candidates;
  {
    std::shared_lock lock(mu_);
    for (const auto& [ref, h] : held_back_) candidates.push_back(ref);
    for (const Ref& ref : dropped_) candidates.push_back(ref);
  }
  // A virtual service's family goes (or comes back) with one notification.
  std::sort(candidates.begin(), candidates.end(), [](const Ref& a, const Ref& b) {
    return std::tie(a.Uuid, a.Model, a.FileName) < std::tie(b.Uuid, b.Model, b.FileName);
  });
  size_t removed = 0, kept = 0, kept_changed = 0, taken = 0;
  for (size_t i = 0; i < candidates.size();) {
    // One step: the candidates of one service's family, or one object.
    size_t j = i + 1;
    if (IsVsFamily(candidates[i].Model)) {
      while (j < candidates.size() && IsVsFamily(candidates[j].Model) && candidates[j].Uuid == candidates[i].Uuid) ++j;
    }
    std::unique_lock lock(mu_);
    if (generation_ != generation || restarted_) return true;
    cluster_uuid_ = cluster;
    bool family_changed = false;
    std::vector<Ref> told;
    for (size_t k = i; k < j; ++k) {
      const Ref& ref = candidates[k];
      if (changed.contains(ReadWith(ref)) || touched_->contains(ReadWith(ref))) continue;
      auto got = loaded.store.find(ref);
      if (auto h = held_back_.find(ref); h != held_back_.end()) {
        if (got == loaded.store.end()) {
          // Lacked by a load begun long enough after the first that did.
          if (began < h->second.since + h->second.wait) continue;
          held_back_.erase(h);
          store_.erase(ref);
          graph_->Remove(ref);
          placeholders_.erase(ref);
          dropped_.insert(ref);
          ++removed;
          family_changed = true;
          continue;
        }
        held_back_.erase(h);
        ++kept;
        MessagePtr now = StoredLocked(ref);
        if (now != nullptr && now->SerializeAsString() == got->second->SerializeAsString()) continue;
        // Back with other content than the store kept: taken as it is now.
        graph_->Set(ref, *got->second);
        store_[ref] = got->second;
        CopySinceLocked(ref, curr_version_);
        if (loaded.placeholders.contains(ref)) {
          placeholders_.insert(ref);
        } else {
          placeholders_.erase(ref);
        }
        ++kept_changed;
        family_changed = true;
        told.push_back(ref);
        continue;
      }
      if (!dropped_.contains(ref)) continue;
      // Made again meanwhile by a diff: no longer missing.
      if (store_.contains(ref)) {
        dropped_.erase(ref);
        continue;
      }
      if (got == loaded.store.end()) continue;
      graph_->Set(ref, *got->second);
      store_[ref] = got->second;
      CopySinceLocked(ref, curr_version_);
      if (loaded.placeholders.contains(ref)) placeholders_.insert(ref);
      dropped_.erase(ref);
      ++taken;
      family_changed = true;
      told.push_back(ref);
    }
    // The SEs are told as of a change at the current version; of a
    // family, also of a service whose objects went.
    if (family_changed && IsVsFamily(candidates[i].Model)) told.push_back(candidates[i]);
    TellLocked(std::move(told));
    i = j;
  }
  if (removed > 0) {
    std::unique_lock lock(mu_);
    if (generation_ == generation) {
      take_back_until_ = began + options_.take_back_for;
      next_take_back_ = began + options_.take_back_every;
    }
    LOG(WARNING) << Fill(kReloadDropped, {Count(removed), Duration(options_.take_back_every),
                                          Duration(options_.take_back_for)});
  }
  if (kept > 0) LOG(INFO) << Fill(kKeptBack, {Count(kept), Count(kept_changed)});
  if (taken > 0) {
    size_t missing = 0;
    {
      std::shared_lock lock(mu_);
      missing = dropped_.size();
    }
    LOG(WARNING) << Fill(kTookBack, {Count(taken), Count(missing)});
  }
  return true;
}

}  // namespace kuv::controller::sedatastore

namespace kuv::controller::sedatastore {

// Where a Setup waits until the role opens.
class SetupGate {
 public:
  void Open() { Set(State::kOpen); }
  void End() { Set(State::kEnded); }
  // True once open; false when the gate ended or the call was cancelled
  // first.
  bool Wait(grpc::ServerContext* ctx) {
    std::unique_lock lock(mu_);
    while (state_ == State::kClosed) {
      if (ctx != nullptr && ctx->IsCancelled()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return state_ == State::kOpen;
  }

 private:
  enum class State { kClosed, kOpen, kEnded };
  void Set(State state) {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) state_ = state;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kClosed;
};

namespace {

constexpr char kDebugServiceName[] = "SeDatastoreDebugService";

class SetupService final : public SeDatastoreSetupRpc::Service {
 public:
  SetupService(std::shared_ptr<SeDatastore> store, std::shared_ptr<SetupGate> gate)
      : store_(std::move(store)), gate_(std::move(gate)) {}
  grpc::Status Setup(grpc::ServerContext* ctx, const NullObj*, VoidResponse*) override {
    if (!gate_->Wait(ctx)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kStillSettingUp);
    return store_->Setup();
  }

 private:
  std::shared_ptr<SeDatastore> store_;
  std::shared_ptr<SetupGate> gate_;
};

// The debug reads travel on the task queue.
class DebugService final : public SeDatastoreDebugService {
 public:
  explicit DebugService(std::shared_ptr<SeDatastore> store) : store_(std::move(store)) {}

  void Read(google::protobuf::RpcController* controller, const RPCRequest* request, RPCResponse* response,
            google::protobuf::Closure* done) override {
    std::unique_ptr<RPCResponse> rsp = DebugRead(*store_, *request);
    if (rsp == nullptr) {
      if (auto* server = dynamic_cast<rpc::ServerController*>(controller)) server->SetNoReply();
    } else {
      response->Swap(rsp.get());
    }
    if (done != nullptr) done->Run();
  }

 private:
  std::shared_ptr<SeDatastore> store_;
};

}  // namespace

SeDatastoreServers ServiceListen(infra::SeTokenGuard& guard, SeDatastore::Options options,
                                 const infra::ListenWait& wait) {
  SeDatastoreServers out;
  // A message gRPC reads is taken in whole before its length is checked,
  // in blocks of up to a few MiB: mapped for themselves, each goes back to
  // the system as soon as it is freed, and what smaller blocks a flood
  // leaves in the allocator is given back after it.
  utils::MapLargeBlocks();
  // What the library frees where nobody asks (the buffers of connections
  // that closed) is given back too, once it adds up.
  out.freed = std::make_shared<utils::FreedMemoryReturner>(
      utils::FreedMemoryReturner::Options{
          .every = kFreedTrimEvery, .watch_every = kFreedWatchEvery, .watch_over = kFreedWatchOver});
  out.store = std::make_shared<SeDatastore>(std::move(options));
  out.subscriptions = std::make_shared<Subscriptions>(out.store, guard, out.freed);
  out.gate = std::make_shared<SetupGate>();
  std::vector<infra::GrpcChannelArg> args = infra::SeKeepaliveChannelArgs();
  args.push_back({GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kSeMessageLimit});
  // What SEs send here is small (acknowledgements, requests of a few
  // uuids), and a call waiting for its read should hold no more than a
  // stream's first window of it: the window the transport offers each
  // stream stays at its initial size instead of growing with the measured
  // bandwidth (a stream being read is still offered what its message
  // needs). Deliveries to SEs follow the SEs' own windows.
  args.push_back({GRPC_ARG_HTTP2_BDP_PROBE, 0});
  // A call waiting for its read holds no more of its message than this
  // first window, so the line's calls hold a few KiB each, whatever their
  // senders meant to send.
  args.push_back({GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kSeStreamWindow});
  const std::string address = absl::StrCat("localhost:", infra::PortFor(kPortName, kPort));
  const std::string setup_address = absl::StrCat("localhost:", infra::PortFor(kSetupPortName, kSetupPort));
  // Each try makes its services anew: a server that could not start may
  // keep a hold on the service it was given.
  bool first = true;
  const auto listen = [&]() -> std::vector<std::string> {
    const bool was_first = std::exchange(first, false);
    std::vector<std::string> missing;
    const auto start = [&](const std::string& on, infra::LocalGrpcServer& slot, const auto& make) {
      if (slot.server != nullptr) return;
      absl::Status status = absl::UnavailableError(absl::StrCat("cannot listen on ", on));
      if (infra::ListeningAddressFree(on)) {
        absl::StatusOr<infra::LocalGrpcServer> server = make();
        if (server.ok()) {
          slot = std::move(*server);
          return;
        }
        status = server.status();
      }
      if (was_first) LOG(ERROR) << Fill(kListenFailed, {std::string(status.message())});
      missing.push_back(on);
    };
    start(address, out.guarded, [&] {
      GuardedEndpoint endpoint = MakeGuardedEndpoint(out.store, guard, out.subscriptions, {}, out.freed);
      GuardedCalls* calls = endpoint.calls;
      // A connection keeps, for its next read, what its last read was given
      // beyond what came, and the size of its reads follows what it was
      // sent (MiBs after a large message): a few hundred idle connections
      // that each once sent a large request would keep a MiB each. Within
      // the quota the library lets go of that and reads in smaller pieces
      // as the bound comes near.
      auto server = infra::StartLocalGenericGrpcServer(std::move(endpoint.service), infra::PortFor(kPortName, kPort),
                                                       args, kSeBufferQuota);
      if (server.ok()) out.calls = calls;
      return server;
    });
    start(setup_address, out.setup, [&] {
      return infra::StartLocalGrpcServer(std::make_unique<SetupService>(out.store, out.gate),
                                         infra::PortFor(kSetupPortName, kSetupPort), {});
    });
    return missing;
  };
  if (!infra::ListenWhenFree(listen, wait)) return out;
  rpc::RegisterService(kDebugServiceName, schema::GetQueues(kDebugServiceName),
                       std::make_shared<DebugService>(out.store));
  return out;
}

SeDatastoreServers ServiceInitialize(infra::SeTokenGuard& guard, SeDatastore::Options options) {
  SeDatastoreServers out = ServiceListen(guard, std::move(options));
  out.Open();
  return out;
}

}  // namespace kuv::controller::sedatastore

namespace kuv::controller::sedatastore {

SeDatastoreServers::SeDatastoreServers() = default;
SeDatastoreServers::SeDatastoreServers(SeDatastoreServers&&) noexcept = default;
SeDatastoreServers& SeDatastoreServers::operator=(SeDatastoreServers&&) noexcept = default;

SeDatastoreServers::~SeDatastoreServers() {
  // A Setup still waiting would hold the set-up server's shutdown.
  if (gate) gate->End();
  EndSubscriptions();
}

void SeDatastoreServers::Open() {
  if (gate) gate->Open();
}

namespace {
// How long a stop waits for what the SEs were served to be recorded.
constexpr std::chrono::milliseconds kStopRecordWithin{3000};
// How long a stop waits for the cancelled streams to end before that.
constexpr std::chrono::milliseconds kStopStreamsEndWithin{1000};
}  // namespace

void SeDatastoreServers::EndSubscriptions() {
  if (subscriptions) {
    subscriptions->CancelAll();
    // A message an SE has taken in is counted as served only when its
    // write ends, which may come after the cancel: recorded before then,
    // the SE's record would lag what it holds, and it would sync for
    // nothing when the datastore next starts.
    if (!subscriptions->WaitAllEnded(std::chrono::steady_clock::now() + kStopStreamsEndWithin)) {
      LOG(WARNING) << Fill(kStreamsOpenAtStop, {absl::FormatDuration(absl::FromChrono(kStopStreamsEndWithin))});
    }
  }
  // What the SEs hold as their streams end, for the next run to take them
  // back at without a Sync. Waited for a bounded time: a database that
  // does not answer holds no stop (the SEs not recorded then sync).
  if (store == nullptr) return;
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> done = written->get_future();
  try {
    std::thread([s = store, written] {
      s->RecordServed();
      written->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    LOG(ERROR) << Fill(kServedUnwrittenAtStop, {e.what()});
    return;
  }
  if (done.wait_for(kStopRecordWithin) != std::future_status::ready) {
    LOG(ERROR) << Fill(kServedUnwrittenAtStop,
                       {absl::StrCat("no answer within ", absl::FormatDuration(absl::FromChrono(kStopRecordWithin)))});
  }
}

}  // namespace kuv::controller::sedatastore
