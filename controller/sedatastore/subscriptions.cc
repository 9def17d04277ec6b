// Registration of SEs' subscriptions, the fast-forward of a new subscription
// over the diff table, and the snapshots that Get and Sync read.
#include "controller/sedatastore/se_datastore.h"

#include <glog/logging.h>

#include <algorithm>

#include "absl/strings/numbers.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/texts.h"
#include "infra/db.h"
#include "infra/diff.h"
#include "utils/log_safe.h"

namespace kuv::controller::sedatastore {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// The rows of a query of the diff table as Diff records.
std::vector<infra::Diff> DiffsOf(const std::vector<infra::DbRow>& rows) {
  std::vector<infra::Diff> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    infra::Diff d;
    auto v = row.find("version");
    if (v == row.end() || !v->second || !absl::SimpleAtoi(*v->second, &d.version)) continue;
    if (auto m = row.find("model_uuid"); m != row.end()) d.model_uuid = m->second.value_or("");
    if (auto p = row.find("payload"); p != row.end()) d.payload = p->second.value_or("");
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

absl::StatusOr<std::vector<infra::Diff>> SeDatastore::QueryDiffs(const std::string& where,
                                                                 const std::vector<std::string>& params,
                                                                 const std::string& order_and_limit) {
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("database unavailable");
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(
      "SELECT \"version\", \"model_uuid\", \"payload\" FROM \"infrastructure_diff\" WHERE " + where + " " +
          order_and_limit,
      params);
  txn->Rollback();
  if (!rows.ok()) {
    if (infra::IsDbNotFound(rows.status())) return std::vector<infra::Diff>{};
    return rows.status();
  }
  return DiffsOf(*rows);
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
  if (absl::Status s = VouchLocked(*it->second, se_version); !s.ok()) return s;
  // Taken on at a version this process vouches for: what it serves the SE
  // from here on is of the sequence it follows, and a stream broken later
  // is taken on again at the version it reached, as after a Sync.
  it->second->MarkSynced(generation_);
  Registration r;
  r.se = it->second;
  r.client = r.se->AddClient(client_id, std::move(wake));
  r.ff_version = curr_version_;
  return r;
}

absl::Status SeDatastore::VouchLocked(const Se& se, int64_t version) const {
  if (se.SyncedIn(generation_)) return absl::OkStatus();
  // A reload ended the streams of the SEs subscribed then, but an SE
  // between its Sync and its Subscribe, or whose stream was down, holds a
  // version of the sequence before just as well: it syncs again.
  if (generation_ > 0) return absl::NotFoundError(Fill(kNotSyncedSinceReload, {Num(reloaded_at_)}));
  // Versions below the set-up's may be of a sequence the table held before
  // this process started (emptied and refilled past them meanwhile).
  if (version < watched_from_) return absl::NotFoundError(Fill(kBeforeWatched, {Num(version), Num(watched_from_)}));
  // Above it, from an SE this process has not taken on: no process that
  // followed this sequence served it (within one sequence the table only
  // grows, and a successor on this host loads only once its predecessor is
  // gone), so it is of another sequence (the table restored, or emptied
  // and filled again past it, while this role was down). At the set-up's
  // version itself it is taken: so every SE back after a restart with no
  // change meanwhile goes on without a Sync, and only a table restored to
  // exactly its version could fool it.
  if (version > watched_from_) return absl::NotFoundError(Fill(kAboveWatched, {Num(version), Num(watched_from_)}));
  return absl::OkStatus();
}

int64_t SeDatastore::SyncPoint(Se& se) {
  std::shared_lock lock(mu_);
  se.MarkSynced(generation_);
  return curr_version_;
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
  auto rows = QueryDiffs("version > $1 AND version <= $2", {Num(start), Num(upto)}, "ORDER BY version asc");
  if (!rows.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(rows.status().message()));
  {
    // A clean-up pass may have taken rows of the range meanwhile, or a
    // restart been seen.
    std::shared_lock lock(mu_);
    if (restarted_) return LoadingAgain();
    if (start < min_version_) return too_old(min_version_);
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
