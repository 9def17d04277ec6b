// The role's background loops: file changes, the diff-table clean-up and the
// diagnostics pass.
#include "controller/sedatastore/se_datastore.h"

#include <glog/logging.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/texts.h"
#include "infra/db.h"

namespace kuv::controller::sedatastore {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// Waits for period unless stop is requested first; false on a stop.
bool Pause(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Notif SeDatastore::FileNotifLocked(const std::string& path) const {
  Notif n;
  auto notification = std::make_unique<SeDatastoreNotification>();
  notification->set_filename(path);
  n.notification = Seal(std::move(notification));
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) {
    // Traced to no service: no SE is told.
    LOG(ERROR) << Bounded(path) << ": " << ec.message();
    return n;
  }
  for (const Ref& above : graph_->Get(true, Ref{"", "", abs.lexically_normal().string()}, 0)) {
    if (IsVsFamily(above.Model)) n.vs_uuids.push_back(above.Uuid);
  }
  return n;
}

void SeDatastore::NotifyFileChanged(const std::string& reported) {
  std::unique_lock lock(mu_);
  if (!graph_) return;
  Notif n = FileNotifLocked(reported);
  const std::vector<Se*> reached = ReachedLocked(n);
  // Also to the SEs that cannot be told now: one between its Sync and its
  // Subscribe, one whose stream is down or dead but not yet seen so, one
  // whose queue goes with a stream that ends before the notification is
  // written. Queued here before any later row, so that a version the SE
  // reports above this one shows that it read it.
  for (Se* se : reached) {
    se->NoteFileChanged(n.notification, curr_version_, generation_);
    se->HandleNotification(n);
  }
}

void SeDatastore::CleanupDiffQueue() {
  if (options_.lease_holds && !options_.lease_holds()) return;
  int64_t new_min = 0, old_min = 0;
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    // The versions held belong to a sequence the table no longer follows:
    // cut at them, it could take the new sequence's rows.
    if (restarted_) return;
    if (curr_version_ - min_version_ <= kKeptVersions) {
      LOG(INFO) << Fill(kNoNeedToCleanup, {Num(curr_version_), Num(min_version_), Num(kKeptVersions)});
      return;
    }
    LOG(INFO) << Fill(kCleaningUp, {Num(curr_version_), Num(min_version_), Num(kKeptVersions)});
    old_min = min_version_;
    new_min = curr_version_ - kKeptVersions;
    generation = generation_;
    // Raised before the rows go, so that a Get that reads the rows while
    // they are deleted finds itself below the oldest kept version when it
    // looks again, and the delete runs without the lock: a database that is
    // slow, held or frozen holds back no SE's Get, Sync or diff meanwhile.
    min_version_ = new_min;
  }
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  absl::Status done = [&]() -> absl::Status {
    if (db == nullptr) return absl::UnavailableError("database unavailable");
    auto txn = db->Begin();
    if (!txn.ok()) return txn.status();
    auto deleted = txn->Exec("DELETE FROM \"infrastructure_diff\" WHERE version < $1", {Num(new_min)});
    if (!deleted.ok()) return deleted.status();
    return txn->Commit();
  }();
  // A delete that failed may have deleted all the same: its COMMIT may have
  // run with its reply lost, or another process on the table may be
  // deleting the same rows. The oldest kept version goes back only as far
  // as a read of the table shows rows to be there.
  int64_t kept_from = new_min;
  if (!done.ok()) {
    LOG(ERROR) << Fill(kUnableToCleanup, {std::string(done.message())});
    auto lowest = db == nullptr ? absl::UnavailableError("database unavailable") : LowestRowFrom(*db, old_min);
    if (lowest.ok() && lowest->has_value() && **lowest < new_min) {
      kept_from = std::max(old_min, **lowest);
    } else {
      LOG(WARNING) << Fill(kCleanupKeptRaised,
                           {Num(new_min), lowest.ok() ? (lowest->has_value() ? Fill(kLowestRowAt, {Num(**lowest)})
                                                                              : std::string(kNoRowLeft))
                                                      : std::string(lowest.status().message())});
    }
  }
  std::unique_lock lock(mu_);
  // A reload installed meanwhile set the versions of its own.
  if (generation_ != generation || min_version_ != new_min) return;
  min_version_ = kept_from;
  // No Get reaches below the oldest kept version any more.
  if (kept_from > old_min) {
    absl::erase_if(copy_since_, [kept_from](const auto& entry) { return entry.second <= kept_from; });
  }
}

absl::StatusOr<std::optional<int64_t>> SeDatastore::LowestRowFrom(infra::Db& db, int64_t from) {
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  // The row is locked as a delete would lock it: a delete still on its way
  // (its COMMIT in doubt, its connection not yet seen gone by the server,
  // or another process's) is waited for, so a row that delete takes is not
  // counted as there. The wait is bounded; past it the rows count as gone.
  txn->LimitLockWaits(kCleanupReadLockWait);
  auto rows = txn->Query("SELECT \"version\" FROM \"infrastructure_diff\" WHERE \"version\" >= $1 ORDER BY "
                         "\"version\" ASC LIMIT 1 FOR KEY SHARE",
                         {Num(from)});
  txn->Rollback();
  if (!rows.ok()) {
    if (infra::IsDbNotFound(rows.status())) return std::optional<int64_t>();
    return rows.status();
  }
  if (rows->empty()) return std::optional<int64_t>();
  int64_t v = 0;
  const auto& text = rows->front().at("version");
  if (!text || !absl::SimpleAtoi(*text, &v)) return absl::InternalError("a diff row without a version");
  return std::optional<int64_t>(v);
}

std::string SeDatastore::DiagnosticsText() const {
  std::shared_lock lock(mu_);
  std::string out = Fill(kDiagnosticsHead, {Num(curr_version_), Num(static_cast<int64_t>(store_.size())),
                                            Num(graph_ ? static_cast<int64_t>(graph_->UpSize()) : 0),
                                            Num(static_cast<int64_t>(ses_.size()))});
  // In the order of the uuids, so that an unchanged state reads the same.
  std::vector<std::pair<std::string, const Se*>> ses;
  ses.reserve(ses_.size());
  for (const auto& [uuid, se] : ses_) ses.emplace_back(uuid, se.get());
  std::sort(ses.begin(), ses.end());
  int64_t boring = 0;
  for (const auto& [uuid, se] : ses) {
    auto [ack, waiting] = se->Diagnostics();
    if (ack <= 0 && waiting == 0) {
      ++boring;
      continue;
    }
    const std::string line =
        absl::StrReplaceAll(kDiagnosticsSe, {{"%3d", absl::StrFormat("%3d", static_cast<int64_t>(waiting))}});
    out += Fill(line, {Bounded(uuid), Num(ack)});
  }
  absl::StrAppend(&out, kBoringSes, boring, kSkippedDiffs, skipped_.load());
  return out;
}

bool SeDatastore::DiagnosticsPass() {
  std::string text = DiagnosticsText();
  std::lock_guard lock(diagnostics_mu_);
  if (diagnostics_logged_ && text == last_diagnostics_) return false;
  LOG(INFO) << text;
  last_diagnostics_ = std::move(text);
  diagnostics_logged_ = true;
  return true;
}

void SeDatastore::RunFsWatcher(std::stop_token stop) {
  FileWatcher* watcher = nullptr;
  {
    std::shared_lock lock(mu_);
    watcher = watcher_.get();
  }
  if (watcher == nullptr) return;
  while (!stop.stop_requested()) {
    auto paths = watcher->Wait(std::chrono::milliseconds(200));
    if (!paths.ok()) {
      LOG(ERROR) << paths.status().message();
      // A failing descriptor would fail again at once.
      if (!Pause(stop, std::chrono::seconds(1))) return;
      continue;
    }
    for (const std::string& path : *paths) NotifyFileChanged(path);
  }
}

void SeDatastore::RunDiffQueueCleanup(std::stop_token stop) {
  while (Pause(stop, options_.cleanup_every)) CleanupDiffQueue();
}

void SeDatastore::RunDiagnostics(std::stop_token stop) {
  do {
    DiagnosticsPass();
  } while (Pause(stop, options_.diagnostics_every));
}

}  // namespace kuv::controller::sedatastore
