// Registration of SEs' subscriptions, the fast-forward of a new subscription
// over the diff table, and the snapshots that Get and Sync read.
#include "controller/sedatastore/se_datastore.h"

#include <glog/logging.h>

#include <algorithm>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/texts.h"
#include "infra/db.h"
#include "infra/diff.h"
#include "utils/log_safe.h"
#include "utils/utf8.h"

namespace kuv::controller::sedatastore {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// The rows of a query of the diff table as Diff records (and their
// digests, when asked).
std::vector<infra::Diff> DiffsOf(const std::vector<infra::DbRow>& rows, std::vector<std::string>* digests) {
  std::vector<infra::Diff> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    infra::Diff d;
    auto v = row.find("version");
    if (v == row.end() || !v->second || !absl::SimpleAtoi(*v->second, &d.version)) continue;
    if (auto m = row.find("model_uuid"); m != row.end()) d.model_uuid = m->second.value_or("");
    if (auto p = row.find("payload"); p != row.end()) d.payload = p->second.value_or("");
    if (digests != nullptr) {
      auto g = row.find("digest");
      digests->push_back(g == row.end() ? "" : g->second.value_or(""));
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Text a PostgreSQL text parameter can hold: no NUL, well-formed UTF-8.
bool FitsText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = utils::DecodeUtf8(s, i, &cp);
    if (n == 0 || cp == 0) return false;
    i += n;
  }
  return true;
}

// Records written by one statement.
constexpr size_t kServedPerStatement = 250;
constexpr auto kServedLogEvery = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kServedLockWait{1000};
constexpr std::chrono::milliseconds kServedWriteWithin{5000};

}  // namespace

absl::StatusOr<std::vector<infra::Diff>> SeDatastore::QueryDiffs(const std::string& where,
                                                                 const std::vector<std::string>& params,
                                                                 const std::string& order_and_limit,
                                                                 std::vector<std::string>* digests) {
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("database unavailable");
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(std::string("SELECT \"version\", \"model_uuid\", \"payload\"") +
                             (digests != nullptr ? ", " + RowDigestSql() + " AS \"digest\"" : "") +
                             " FROM \"infrastructure_diff\" WHERE " + where + " " + order_and_limit,
                         params);
  txn->Rollback();
  if (digests != nullptr) digests->clear();
  if (!rows.ok()) {
    if (infra::IsDbNotFound(rows.status())) return std::vector<infra::Diff>{};
    return rows.status();
  }
  return DiffsOf(*rows, digests);
}

absl::StatusOr<SeDatastore::Registration> SeDatastore::Register(const std::string& se_uuid,
                                                                const std::string& client_id, int64_t se_version,
                                                                std::function<void()> wake) {
  std::shared_lock lock(mu_);
  auto it = ses_.find(se_uuid);
  if (it == ses_.end()) return absl::InvalidArgumentError(Fill(kNoSeProtobuf, {Bounded(se_uuid), "gone"}));
  // Every version an SE holds came from this store, which never went past
  // its current one within a sequence: a higher one is of a sequence the
  // diff table no longer holds, and what follows it here is not what the
  // SE misses.
  if (se_version > curr_version_) {
    return absl::NotFoundError(Fill(kSeVersionAhead, {Num(se_version), Num(curr_version_)}));
  }
  const bool taken_back = !it->second->SyncedIn(generation_);
  if (absl::Status s = VouchLocked(*it->second, se_version); !s.ok()) return s;
  // Taken on at a version this process vouches for: what it serves the SE
  // from here on is of the sequence it follows, and a stream broken later
  // is taken on again at the version it reached, as after a Sync.
  it->second->MarkSynced(generation_);
  if (taken_back) OweFilesLocked(*it->second, se_version);
  Registration r;
  r.se = it->second;
  r.client = r.se->AddClient(client_id, std::move(wake));
  r.ff_version = curr_version_;
  r.generation = generation_;
  // Made while the SE may have been between its Sync and this Subscribe,
  // or its stream down; what it shows it read by the version it comes
  // back at is let go.
  {
    std::lock_guard served(served_mu_);
    if (taken_back) {
      // What it holds, as the record it was taken back at says (at version
      // 0 of a table without rows, nothing).
      auto held = vouched_.find(se_uuid);
      last_served_[se_uuid] =
          held != vouched_.end() && held->second.version == se_version ? held->second : RowId{se_version, "", ""};
    }
    const bool owed = r.se->Owes();
    r.missed = r.se->MissedSince(se_version, generation_);
    if (owed && !r.se->Owes()) NoLongerOwedLocked(*r.se);
  }
  return r;
}

absl::Status SeDatastore::VouchLocked(const Se& se, int64_t version) const {
  if (se.SyncedIn(generation_)) return absl::OkStatus();
  // A reload ended the streams of the SEs subscribed then, but an SE
  // between its Sync and its Subscribe, or whose stream was down, holds a
  // version of the sequence before just as well: it syncs again.
  if (generation_ > 0) return absl::NotFoundError(Fill(kNotSyncedSinceReload, {Num(reloaded_at_)}));
  // An earlier run recorded that it served the SE this version last, and
  // the table still holds the row it served there: the SE's version is of
  // the sequence the table holds (a table restored from a backup, or
  // emptied and filled again, holds other rows at the versions it reached
  // again, or none).
  if (auto it = vouched_.find(se.uuid()); it != vouched_.end() && it->second.version == version) {
    return absl::OkStatus();
  }
  // An SE at version 0 holds no row's change, and a table without rows
  // tells none apart.
  if (version == 0 && watched_from_ == 0) return absl::OkStatus();
  // Versions below the set-up's may be of a sequence the table held before
  // this process started (emptied and refilled past them meanwhile).
  if (version < watched_from_) return absl::NotFoundError(Fill(kBeforeWatched, {Num(version), Num(watched_from_)}));
  // Above it, from an SE this process has not taken on: no process that
  // followed this sequence served it (within one sequence the table only
  // grows, and a successor on this host loads only once its predecessor is
  // gone), so it is of another sequence (the table restored, or emptied
  // and filled again past it, while this role was down).
  if (version > watched_from_) return absl::NotFoundError(Fill(kAboveWatched, {Num(version), Num(watched_from_)}));
  // At the set-up's version itself without a record: a table restored to
  // a backup and grown back to exactly this version holds it too.
  return absl::NotFoundError(Fill(kNotServedThere, {Num(version)}));
}

int64_t SeDatastore::SyncPoint(Se& se) {
  std::shared_lock lock(mu_);
  se.MarkSynced(generation_);
  // The SE reads at this version and subscribes from it: it holds it.
  RowId at = applied_;
  {
    std::lock_guard served(served_mu_);
    // Every change noted so far was made before this answer (made under
    // the lock held exclusively), so it is in what the SE reads now.
    se.ForgetOwed();
    if (at.version != curr_version_ || at.version <= kept_upto_) at = RowId{curr_version_, "", ""};
    last_served_[se.uuid()] = at;
    served_[se.uuid()] = std::move(at);
  }
  return curr_version_;
}

void SeDatastore::NoteRow(const RowId& row, uint64_t generation) {
  if (row.version <= 0) return;
  std::lock_guard lock(served_mu_);
  if (generation != row_generation_) return;
  auto [it, inserted] = row_ids_.try_emplace(row.version, row);
  if (!inserted && (it->second.model_uuid != row.model_uuid || it->second.digest != row.digest)) {
    // Read twice, differently: the table changed under this load, which
    // the diff watcher sees; no SE is recorded as served either.
    it->second.digest.clear();
  }
  while (row_ids_.size() > kRowIdsKept) row_ids_.erase(row_ids_.begin());
}

void SeDatastore::KeptAt(int64_t version) {
  std::lock_guard lock(served_mu_);
  kept_upto_ = std::max(kept_upto_, version);
}

void SeDatastore::OweLocked(const std::vector<Se*>& ses, const std::function<void(Se&)>& note) {
  // Noted and recorded under the records' lock, so that a write completing
  // meanwhile (Served) records the SE either before the note, and is
  // overwritten here, or after it, and sees it owed.
  bool newly = false;
  {
    std::lock_guard lock(served_mu_);
    for (Se* se : ses) {
      const bool owed = se->Owes();
      note(*se);
      // One that owed already is recorded so, or about to be.
      if (owed) continue;
      served_[se->uuid()] = RowId{curr_version_, "", ""};
      newly = true;
    }
    record_soon_ = record_soon_ || newly;
  }
  // Written at once, not at the next round: a run that ends before it is
  // written leaves a record that a later run would take the SE back on.
  if (newly) record_cv_.notify_all();
}

void SeDatastore::OweFilesLocked(Se& se, int64_t version) {
  if (!graph_) return;
  for (const std::string& path : graph_->GetAllFiles()) {
    Notif n = FileNotifLocked(path);
    if (std::any_of(n.vs_uuids.begin(), n.vs_uuids.end(),
                    [&se](const std::string& vs) { return se.GetVsSe(vs) != nullptr; })) {
      // Before any row above the version it comes back at.
      se.NoteFileChanged(n.notification, version, generation_);
    }
  }
}

void SeDatastore::NoLongerOwedLocked(Se& se) {
  auto last = last_served_.find(se.uuid());
  if (last == last_served_.end()) return;
  served_[se.uuid()] = last->second.version <= kept_upto_ ? RowId{last->second.version, "", ""} : last->second;
}

void SeDatastore::Reported(Se& se, int64_t version, uint64_t generation) {
  se.Acknowledge(version);
  // Nearly always: nothing noted, and the records' lock not taken on an
  // acknowledgement's way. A note made meanwhile is at a version the SE
  // cannot have passed.
  if (!se.Noted()) return;
  std::lock_guard lock(served_mu_);
  if (se.ReportedVersion(version, generation) && generation == row_generation_) NoLongerOwedLocked(se);
}

void SeDatastore::GetAnswered(Se& se, const std::string& table, const std::string& uuid, int64_t version,
                              uint64_t mark) {
  // Nothing was written to the SE that this Get could show it read.
  if (mark == 0) return;
  std::lock_guard lock(served_mu_);
  if (se.GetAnswered(table, uuid, version, mark)) NoLongerOwedLocked(se);
}

void SeDatastore::Served(Se& se, const NotificationPtr& sent, uint64_t generation) {
  const int64_t version = sent->version();
  // A view made at version 0 (an SE's record made or moved), or a file's
  // change: nothing to record. A file the SE is told of is kept noted until
  // it shows it read it (Se::MissedSince), and needs no record: a later run
  // tells every SE it takes back every file it reaches.
  if (version <= 0) return;
  std::lock_guard lock(served_mu_);
  se.Written(sent);
  // A stream of a load before the last one: its rows are of the sequence
  // before, whose identities are gone.
  if (generation != row_generation_) return;
  auto it = row_ids_.find(version);
  // A row not known (long since noted), or one the SE may hold more than
  // the rows up to it with: recorded without an identity, so that no
  // record of an older version stands for the SE.
  RowId at = it == row_ids_.end() || version <= kept_upto_ ? RowId{version, "", ""} : it->second;
  // While a change without a row is not shown read, a later run, which
  // loads the datastore as it is, must have the SE sync rather than take
  // it back here as owing nothing.
  served_[se.uuid()] = se.Owes() ? RowId{version, "", ""} : at;
  last_served_[se.uuid()] = std::move(at);
}

absl::StatusOr<absl::flat_hash_map<std::string, SeDatastore::RowId>> SeDatastore::ReadServed(infra::Db& db,
                                                                                             int64_t upto) {
  // Only a row with a chain vouches for the history up to it.
  auto rows = QueryAwaitingLocks(
      db, {"kuv_se_served", "infrastructure_diff"},
      "SELECT r.\"se_uuid\", r.\"version\", r.\"model_uuid\", r.\"digest\" FROM \"kuv_se_served\" r "
      "JOIN \"infrastructure_diff\" d ON d.\"version\" = r.\"version\" WHERE r.\"version\" <= $1 "
      "AND d.\"chain\" IS NOT NULL AND d.\"model_uuid\" = r.\"model_uuid\" AND " + RowDigestSql("d") +
          " = r.\"digest\"",
      {Num(upto)});
  if (!rows.ok()) return rows.status();
  absl::flat_hash_map<std::string, RowId> out;
  for (const auto& row : *rows) {
    const auto& uuid = row.at("se_uuid");
    const auto& v = row.at("version");
    const auto& model_uuid = row.at("model_uuid");
    const auto& digest = row.at("digest");
    int64_t version = 0;
    if (!uuid || !v || !model_uuid || !digest || !absl::SimpleAtoi(*v, &version)) continue;
    out[*uuid] = RowId{version, *model_uuid, *digest};
  }
  return out;
}

bool SeDatastore::RecordServed() {
  std::lock_guard writing(record_mu_);
  absl::flat_hash_map<std::string, RowId> batch;
  {
    std::lock_guard lock(served_mu_);
    batch.swap(served_);
  }
  if (batch.empty()) return true;
  std::vector<std::pair<std::string, RowId>> rows;
  rows.reserve(batch.size());
  for (auto& [uuid, row] : batch) {
    // Never taken back without a Sync: an SE whose uuid a text column
    // cannot hold, or a row whose identity it cannot.
    if (!FitsText(uuid)) continue;
    if (!FitsText(row.model_uuid)) row = RowId{row.version, "", ""};
    rows.emplace_back(uuid, row);
  }
  absl::Status failed;
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) failed = absl::UnavailableError("database unavailable");
  if (failed.ok() && !rows.empty()) {
    auto txn = db->Begin(kServedWriteWithin);
    if (!txn.ok()) failed = txn.status();
    // A lock on the records, or a server that works slowly, holds the
    // write (and its connection) for a bounded time: it is tried again.
    for (const std::string& set : {absl::StrCat("SET LOCAL lock_timeout = ", kServedLockWait.count()),
                                   absl::StrCat("SET LOCAL statement_timeout = ", kServedWriteWithin.count())}) {
      if (!failed.ok()) break;
      if (auto done = txn->Exec(set); !done.ok()) failed = done.status();
    }
    for (size_t at = 0; failed.ok() && at < rows.size(); at += kServedPerStatement) {
      std::string sql = "INSERT INTO \"kuv_se_served\" (\"se_uuid\", \"version\", \"model_uuid\", \"digest\") VALUES ";
      std::vector<std::string> params;
      const size_t end = std::min(rows.size(), at + kServedPerStatement);
      for (size_t i = at; i < end; ++i) {
        const size_t n = params.size();
        absl::StrAppend(&sql, i == at ? "" : ", ", "($", n + 1, ", $", n + 2, ", $", n + 3, ", $", n + 4, ")");
        params.push_back(rows[i].first);
        params.push_back(Num(rows[i].second.version));
        params.push_back(rows[i].second.model_uuid);
        params.push_back(rows[i].second.digest);
      }
      sql +=
          " ON CONFLICT (\"se_uuid\") DO UPDATE SET \"version\" = EXCLUDED.\"version\", "
          "\"model_uuid\" = EXCLUDED.\"model_uuid\", \"digest\" = EXCLUDED.\"digest\"";
      if (auto done = txn->Exec(sql, params); !done.ok()) failed = done.status();
    }
    if (failed.ok()) {
      failed = txn->Commit();
    } else if (txn.ok()) {
      txn->Rollback();
    }
  }
  if (failed.ok()) {
    if (record_failures_ > 0) LOG(INFO) << Fill(kServedWrittenAgain, {Num(record_failures_)});
    record_failures_ = 0;
    return true;
  }
  // Kept for the next write, unless the SE was served again meanwhile.
  {
    std::lock_guard lock(served_mu_);
    for (auto& [uuid, row] : batch) served_.try_emplace(uuid, std::move(row));
  }
  const auto now = std::chrono::steady_clock::now();
  if (record_failures_++ == 0 || now >= next_record_log_) {
    LOG(ERROR) << Fill(kServedUnwritten, {Num(static_cast<int64_t>(batch.size())), std::string(failed.message())});
    next_record_log_ = now + kServedLogEvery;
  }
  return false;
}

void SeDatastore::RunServedRecorder(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(served_mu_);
      record_cv_.wait_for(lock, stop, options_.served_record_every, [this] { return record_soon_; });
      record_soon_ = false;
    }
    if (stop.stop_requested()) return;
    // A run taken over does no more of the role's work; what it served
    // is still written at its stop (a record can only lag what its SE
    // holds, which makes the SE sync).
    if (options_.lease_holds && !options_.lease_holds()) continue;
    RecordServed();
  }
}

grpc::Status SeDatastore::CheckSynced(const Se& se) const {
  std::shared_lock lock(mu_);
  if (generation_ == 0 || se.SyncedIn(generation_)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::NOT_FOUND, Fill(kNotSyncedSinceReload, {Num(reloaded_at_)}));
}

grpc::Status SeDatastore::GetNotifications(int64_t start, int64_t ff, std::vector<NotificationPtr>* out,
                                           int64_t* to) {
  out->clear();
  *to = ff;
  if (start >= ff) return grpc::Status::OK;
  auto too_old = [start](int64_t min) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, Fill(kTooOutOfDate, {Num(start), Num(min)}));
  };
  {
    std::shared_lock lock(mu_);
    // The rows of the range may be of another sequence than the store.
    if (restarted_) return LoadingAgain();
    grpc::Status err;
    if (start < min_version_) err = too_old(min_version_);
    if (curr_version_ < ff) {
      err = grpc::Status(grpc::StatusCode::INTERNAL, Fill(kBadVersion, {Num(ff), Num(curr_version_)}));
    }
    if (!err.ok()) return err;
  }
  const int64_t upto = std::min(start + kFastForwardChunk, ff);
  std::vector<std::string> digests;
  auto rows = QueryDiffs("version > $1 AND version <= $2", {Num(start), Num(upto)}, "ORDER BY version asc", &digests);
  if (!rows.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(rows.status().message()));
  uint64_t generation = 0;
  {
    // A clean-up pass may have taken rows of the range meanwhile, or a
    // restart been seen.
    std::shared_lock lock(mu_);
    if (restarted_) return LoadingAgain();
    if (start < min_version_) return too_old(min_version_);
    generation = generation_;
  }
  // Known before the SE is sent their versions.
  for (size_t i = 0; i < rows->size() && i < digests.size(); ++i) {
    NoteRow(RowId{(*rows)[i].version, (*rows)[i].model_uuid, digests[i]}, generation);
  }
  std::vector<NotificationPtr> ns;
  ns.reserve(rows->size());
  for (const infra::Diff& d : *rows) {
    auto [model, uuid] = d.GetModelUuid();
    model = SanitizeRef({model, "", ""}).Model;
    const nlohmann::json payload = infra::ParseDiffPayload(d.payload);
    if (NeverApplies(payload)) {
      // The diff application passed it over: nothing of it reached the store.
      const int64_t skipped = ++skipped_;
      LOG(ERROR) << Fill(kFfPassedOver, {Num(d.version), utils::LogSafe(model), utils::LogSafe(uuid), Num(skipped)});
      continue;
    }
    if (payload.contains("delete") && model != kVirtualService) continue;
    auto n = std::make_shared<SeDatastoreNotification>();
    n->set_version(d.version);
    n->set_table(IsVsFamily(model) ? std::string(kVirtualServiceSe) : model);
    n->set_uuid(uuid);
    ns.push_back(std::move(n));
  }
  *out = std::move(ns);
  *to = upto;
  return grpc::Status::OK;
}

SeDatastore::Snapshot SeDatastore::TakeSnapshot(const std::function<bool(const Ref&)>& filter) const {
  Snapshot out;
  std::shared_lock lock(mu_);
  out.curr_version = curr_version_;
  out.min_version = min_version_;
  out.ses.reserve(ses_.size());
  for (const auto& [uuid, se] : ses_) {
    auto [ack, waiting] = se->Diagnostics();
    out.ses.push_back({uuid, ack, waiting, se->ClientCount() > 0});
  }
  for (const auto& [ref, pb] : store_) {
    if (filter(ref)) out.objects.emplace_back(ref, pb);
  }
  return out;
}

}  // namespace kuv::controller::sedatastore
