// The versioned store: its accessors, the diff-table watcher (with its gap
// and restart detection), the application of each diff to the store and the
// graph, the delivery of its notifications, and the SE records. The load is
// in rpc_setup.cc, subscriptions in subscriptions.cc, the background loops
// in loops.cc.
#include "controller/sedatastore/se_datastore.h"

#include <glog/logging.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/texts.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/redis_client.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "utils/sleep.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::Message;

template <typename T>
std::shared_ptr<const T> CopyAs(const MessagePtr& m) {
  if (m == nullptr) return nullptr;
  const auto* typed = dynamic_cast<const T*>(m.get());
  if (typed == nullptr) return nullptr;
  return std::make_shared<const T>(*typed);
}

// The masked texts of the info lines cost a copy of the object; built only
// when info lines are written.
bool InfoOn() { return FLAGS_minloglevel <= google::GLOG_INFO; }

// What a diff row does to its object, read as the diff code reads it
// (a create first, then a delete, then an update).
enum class Change { kNone, kCreate, kDelete, kUpdate };
Change ChangeOf(const infra::Diff& d) {
  const nlohmann::json payload = infra::ParseDiffPayload(d.payload);
  if (payload.is_discarded() || !payload.is_object()) return Change::kNone;
  if (payload.contains("create")) return Change::kCreate;
  if (payload.contains("delete")) return Change::kDelete;
  if (payload.contains("update")) return Change::kUpdate;
  return Change::kNone;
}

std::string QuotedUuids(const std::vector<std::string>& uuids) { return "[" + absl::StrJoin(uuids, " ") + "]"; }

std::string DiffText(const infra::Diff& d) {
  return absl::StrCat("{Version:", d.version, " ModelUuid:", Bounded(d.model_uuid), " Payload:<", d.payload.size(),
                      " bytes>}");
}

}  // namespace

SeDatastore::SeDatastore(Options options) : options_(std::move(options)) {
  if (options_.datastore) SetClusterDatastoreSource(options_.datastore);
}

SeDatastore::~SeDatastore() {
  for (std::jthread* t : {&served_recorder_, &follow_up_, &fs_watcher_, &diff_watcher_, &cleanup_, &diagnostics_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
  std::unique_lock lock(mu_);
  if (pool_) pool_->Close();
}

grpc::Status SeDatastore::CheckSetup() const {
  std::shared_lock lock(mu_);
  if (!is_setup_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kStillSettingUp);
  return grpc::Status::OK;
}

bool SeDatastore::RestartPending() const {
  std::shared_lock lock(mu_);
  return restarted_;
}

grpc::Status SeDatastore::LoadingAgain() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, kLoadingAgain); }

int64_t SeDatastore::CurrVersion() const {
  std::shared_lock lock(mu_);
  return curr_version_;
}

int64_t SeDatastore::MinVersion() const {
  std::shared_lock lock(mu_);
  return min_version_;
}

MessagePtr SeDatastore::StoredLocked(const Ref& ref) const {
  auto it = store_.find(ref);
  return it == store_.end() ? nullptr : it->second;
}

MessagePtr SeDatastore::Stored(const Ref& ref) const {
  std::shared_lock lock(mu_);
  return StoredLocked(SanitizeRef(ref));
}

size_t SeDatastore::StoreSize() const {
  std::shared_lock lock(mu_);
  return store_.size();
}

Se* SeDatastore::FindSe(const std::string& se_uuid) const {
  std::shared_lock lock(mu_);
  auto it = ses_.find(se_uuid);
  return it == ses_.end() ? nullptr : it->second.get();
}

size_t SeDatastore::SeCount() const {
  std::shared_lock lock(mu_);
  return ses_.size();
}

std::vector<std::string> SeDatastore::WatchedFiles() const {
  std::shared_lock lock(mu_);
  return watcher_ ? watcher_->Paths() : std::vector<std::string>{};
}

const Graph* SeDatastore::graph() const {
  std::shared_lock lock(mu_);
  return graph_.get();
}

Notif SeDatastore::VsNotif(const std::string& uuid, int64_t version) const {
  Notif n;
  n.version = version;
  n.vs_uuid = uuid;
  n.vs = CopyAs<VirtualService>(StoredLocked({kVirtualService, uuid, ""}));
  n.vs_runtime = CopyAs<VirtualServiceRuntime>(StoredLocked({kVirtualServiceRuntime, uuid, ""}));
  n.debug_vs = CopyAs<DebugVirtualService>(StoredLocked({kDebugVirtualService, uuid, ""}));
  n.cluster_uuid = cluster_uuid_;
  return n;
}

Notif SeDatastore::PlacementNotif(const absl::flat_hash_map<Ref, MessagePtr>& store, const std::string& uuid,
                                  const std::string& cluster) const {
  auto stored = [&store, &uuid](const char* model) {
    auto it = store.find(Ref{model, uuid, ""});
    return it == store.end() ? nullptr : it->second;
  };
  Notif n;
  n.vs_uuid = uuid;
  n.vs = std::dynamic_pointer_cast<const VirtualService>(stored(kVirtualService));
  n.vs_runtime = std::dynamic_pointer_cast<const VirtualServiceRuntime>(stored(kVirtualServiceRuntime));
  n.debug_vs = std::dynamic_pointer_cast<const DebugVirtualService>(stored(kDebugVirtualService));
  n.cluster_uuid = cluster;
  return n;
}

void SeDatastore::WatchFiles() {
  if (!watcher_ || !graph_) return;
  for (const std::string& path : graph_->GetAllFiles()) watcher_->Add(path).IgnoreError();
}


grpc::Status SeDatastore::InstallLocked(int64_t curr, int64_t min, absl::flat_hash_map<Ref, MessagePtr> store,
                                        absl::flat_hash_set<Ref> placeholders, std::unique_ptr<Graph> graph,
                                        absl::flat_hash_map<std::string, std::shared_ptr<Se>> ses,
                                        std::unique_ptr<infra::Datastore> ds, bool start_watcher) {
  auto watcher = FileWatcher::Create();
  if (!watcher.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(watcher.status().message()));
  for (const std::string& path : graph->GetAllFiles()) (*watcher)->Add(path).IgnoreError();

  const int cpus = options_.cpus > 0 ? options_.cpus : infra::UsableProcessors();
  auto pool = utils::MakeWorkerPool(options_.workers_per_cpu * cpus,
                                    static_cast<size_t>(options_.jobs_per_cpu) * cpus);
  // A change is split into one slice per processor, not per worker: each
  // delivery starts a gRPC write, and writers beyond one per processor only
  // contend inside gRPC (with 1,000 SEs reached, 256 slices delivered at
  // about two thirds of the rate of 32).
  fanout_slices_ = static_cast<size_t>(std::max(1, cpus));

  curr_version_ = curr;
  min_version_ = min;
  store_ = std::move(store);
  placeholders_ = std::move(placeholders);
  graph_ = std::move(graph);
  ses_ = std::move(ses);
  watcher_ = std::move(*watcher);
  pool_ = std::move(pool);
  ds_ = std::move(ds);
  is_setup_ = true;

  if (start_watcher) {
    fs_watcher_ = std::jthread([this](std::stop_token stop) { RunFsWatcher(stop); });
    diff_watcher_ = std::jthread([this](std::stop_token stop) { RunDiffQueueWatcher(stop); });
    cleanup_ = std::jthread([this](std::stop_token stop) { RunDiffQueueCleanup(stop); });
    diagnostics_ = std::jthread([this](std::stop_token stop) { RunDiagnostics(stop); });
    follow_up_ = std::jthread([this](std::stop_token stop) { RunFollowUps(stop); });
    served_recorder_ = std::jthread([this](std::stop_token stop) { RunServedRecorder(stop); });
  }
  return grpc::Status::OK;
}

grpc::Status SeDatastore::SetupEmptyForTest(const std::vector<ServiceEngine>& ses) {
  std::unique_lock lock(mu_);
  if (is_setup_) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, kAlreadySetup);
  absl::flat_hash_map<std::string, std::shared_ptr<Se>> records;
  for (const ServiceEngine& pb : ses) {
    auto se = Se::Make(&pb);
    if (!se.ok()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(se.status().message()));
    (*se)->AttachIndex(index_);
    records[pb.uuid()] = std::move(*se);
  }
  return InstallLocked(0, 0, {}, {}, std::make_unique<Graph>(), std::move(records), nullptr, false);
}

absl::StatusOr<SeDatastore::Window> SeDatastore::ReadDiffs(int64_t check, int64_t after) {
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("database unavailable");
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  // One statement, so that the checked row and the new ones come from one
  // state of the table; the checked row's payload is not sent, only its
  // digest.
  auto rows = txn->Query(
      "SELECT \"version\", \"model_uuid\", CASE WHEN \"version\" = $1 THEN NULL ELSE \"payload\" END AS \"payload\", " +
          RowDigestSql() +
          " AS \"digest\" FROM \"infrastructure_diff\" "
      "WHERE version = $1 OR (version > $2 AND version <= $3) ORDER BY version asc",
      {std::to_string(check), std::to_string(after), std::to_string(after + kMaxNumDiffs)});
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  Window out;
  out.rows.reserve(rows->size());
  out.digests.reserve(rows->size());
  for (const auto& row : *rows) {
    RowId id;
    const auto& v = row.at("version");
    if (!v || !absl::SimpleAtoi(*v, &id.version)) continue;
    id.model_uuid = row.at("model_uuid").value_or("");
    id.digest = row.at("digest").value_or("");
    if (id.version == check) {
      out.checked = std::move(id);
      continue;
    }
    infra::Diff d;
    d.version = id.version;
    d.model_uuid = std::move(id.model_uuid);
    d.payload = row.at("payload").value_or("");
    out.rows.push_back(std::move(d));
    out.digests.push_back(std::move(id.digest));
  }
  return out;
}

bool SeDatastore::StillFollows(int64_t after, const RowId& applied, const std::optional<RowId>& checked) {
  // Only a row read from the table has an identity to compare with; the
  // row at 0 never exists.
  if (after <= 0 || applied.version != after || applied.digest.empty()) return true;
  // The row as applied, chain and all. A row applied without a chain
  // (written before rows had one, or by a writer that makes none) proves
  // no history: found with a chain, or otherwise changed, it may as well
  // be the last row of a history restored and written again up to this
  // version as the same row given a chain by the table's upgrade, so the
  // store loads again (once per worker at that upgrade) rather than follow
  // a history it cannot vouch for.
  if (checked && checked->model_uuid == applied.model_uuid && checked->digest == applied.digest) return true;
  // Every row up to the current version was applied from this table, and
  // the clean-up keeps the newest ones: the row changed or went only
  // because the table was emptied, and whatever it holds now is a new
  // sequence.
  ReloadAfterRestart(Fill(kDiffTableRefilled, {std::to_string(after), checked ? "changed" : "gone"}));
  return false;
}

absl::StatusOr<SeDatastore::Window> SeDatastore::ReadNew(int64_t after, const RowId& applied) {
  auto window = ReadDiffs(after, after);
  if (!window.ok()) return window.status();
  if (!window->rows.empty()) {
    if (!StillFollows(after, applied, window->checked)) return Restarted();
    return window;
  }
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("database unavailable");
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  // Both through the primary key's index.
  auto rows = txn->Query(
      "SELECT (SELECT min(version) FROM \"infrastructure_diff\" WHERE version > $1) AS next, "
      "(SELECT max(version) FROM \"infrastructure_diff\") AS newest",
      {std::to_string(after)});
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return Window{};
  auto number = [&row = rows->front()](const char* name) -> std::optional<int64_t> {
    int64_t v = 0;
    const auto& text = row.at(name);
    if (!text || !absl::SimpleAtoi(*text, &v)) return std::nullopt;
    return v;
  };
  const std::optional<int64_t> next = number("next");
  const int64_t newest = number("newest").value_or(0);
  if (newest < after) {
    ReloadAfterRestart(Fill(kDiffTableRestarted, {std::to_string(newest), std::to_string(after)}));
    return Restarted();
  }
  if (!StillFollows(after, applied, window->checked)) return Restarted();
  if (!next) return Window{};
  if (*next > after + kMaxNumDiffs) {
    LOG(ERROR) << Fill(kVersionGap, {std::to_string(kMaxNumDiffs), std::to_string(after), std::to_string(*next)});
  }
  window = ReadDiffs(after, *next - 1);
  if (!window.ok()) return window.status();
  if (!StillFollows(after, applied, window->checked)) return Restarted();
  return window;
}

SeDatastore::Window SeDatastore::Restarted() {
  Window w;
  w.restart = true;
  return w;
}

void SeDatastore::FollowsAgain(int64_t curr) {
  {
    std::shared_lock lock(mu_);
    if (!restarted_) return;
  }
  // The table holds the rows this store applied again (put back as it
  // was): the load it waited for is not needed.
  {
    std::unique_lock lock(mu_);
    restarted_ = false;
  }
  reload_backoff_.Reset();
  next_reload_ = {};
  LOG(WARNING) << Fill(kFollowsAgain, {std::to_string(curr)});
}

absl::StatusOr<int> SeDatastore::PollOnce() {
  // The watcher is the only writer of the version after Setup.
  int64_t curr = 0;
  RowId applied;
  {
    std::shared_lock lock(mu_);
    curr = curr_version_;
    applied = applied_;
  }
  auto window = ReadNew(curr, applied);
  // A failed read is logged by the caller, which knows how often it fails.
  if (!window.ok()) return window.status();
  if (!window->restart) FollowsAgain(curr);
  const std::vector<infra::Diff>& diffs = window->rows;
  if (diffs.empty()) return 0;
  LOG(INFO) << Fill(kFoundNewDiffs, {std::to_string(diffs.size())});
  for (size_t i = 0; i < diffs.size(); ++i) {
    const infra::Diff& d = diffs[i];
    if (absl::Status s = ApplyRow(d, window->digests[i]); !s.ok()) {
      const int64_t skipped = ++skipped_;
      LOG(ERROR) << Fill(kUnableToApply, {std::string(s.message()), DiffText(d)});
      auto [model, uuid] = d.GetModelUuid();
      LOG(ERROR) << Fill(kSkippedDiff, {std::to_string(d.version), Bounded(model), Bounded(uuid),
                                        std::to_string(skipped)});
    }
  }
  return static_cast<int>(diffs.size());
}

void SeDatastore::RunDiffQueueWatcher(std::stop_token stop) {
  // SaveDiff notifies at commit, so the system's own changes are read at
  // once; the idle pause remains the bound for rows written by others, and
  // the only wait while no listener can be had.
  std::unique_ptr<infra::DbListener> listener;
  // Reads of the diff table that failed in a row, the wait after the last
  // of them, and when the next failure is logged.
  int failed_reads = 0;
  utils::Backoff failed_wait(options_.idle_poll, options_.failed_read_wait_longest);
  std::chrono::steady_clock::time_point next_failure_log;
  while (!stop.stop_requested()) {
    if (listener == nullptr) {
      // Listening before the read: a commit after it wakes the wait below.
      std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
      if (db != nullptr) {
        auto made = db->Listen(infra::kDiffChannel);
        if (made.ok()) {
          listener = std::move(*made);
        } else {
          LOG_EVERY_N(WARNING, 100) << made.status().message();
        }
      }
    }
    auto read = PollOnce();
    if (!read.ok() && !infra::IsDbNotFound(read.status())) {
      const auto now = std::chrono::steady_clock::now();
      if (failed_reads++ == 0 || now >= next_failure_log) {
        LOG(ERROR) << Fill(kErrorGettingDiffs, {std::string(read.status().message())});
        next_failure_log = now + options_.failed_read_log_every;
      }
      // Backs off while the database stays away.
      utils::SleepFor(failed_wait.Next(), stop);
      continue;
    }
    if (failed_reads > 0) {
      LOG(INFO) << Fill(kDiffsReadAgain, {std::to_string(failed_reads)});
      failed_reads = 0;
      failed_wait.Reset();
    }
    if (read.ok() && *read > 0) continue;
    if (listener == nullptr) {
      utils::SleepFor(options_.idle_poll, stop);
      continue;
    }
    // Until a notice or the idle pause, waited in slices so that a stop is
    // seen within one.
    const auto until = std::chrono::steady_clock::now() + options_.idle_poll;
    while (!stop.stop_requested()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto woke = listener->Wait(std::min(left, std::chrono::milliseconds(100)));
      if (!woke.ok()) {
        LOG(WARNING) << woke.status().message();
        listener.reset();
        utils::SleepFor(options_.idle_poll, stop);
        break;
      }
      if (*woke) break;
    }
  }
}

absl::Status SeDatastore::ApplyDiff(const infra::Diff& diff) { return ApplyRow(diff, ""); }

void SeDatastore::CopySinceLocked(const Ref& ref, int64_t version) {
  int64_t& since = copy_since_[ref];
  since = std::max(since, version);
}

absl::Status SeDatastore::ApplyRow(const infra::Diff& diff, std::string digest) {
  // The views of a virtual-service change carry the cluster uuid, whose
  // lookup may wait on the datastore: it happens before the lock is taken,
  // once for the change.
  std::string cluster;
  if (IsVsFamily(SanitizeRef({diff.GetModelUuid().first, "", ""}).Model)) cluster = GetClusterUuid();
  std::unique_lock lock(mu_);
  cluster_uuid_ = std::move(cluster);
  // Taken before the application, which may fail: the version is the
  // row's either way.
  applied_ = RowId{diff.version, diff.model_uuid, std::move(digest)};
  // Known before any SE is sent the row's version; so is whether the store
  // holds at it what the rows do not account for.
  NoteRow(applied_, generation_);
  if (!held_back_.empty() || !rereads_.empty()) KeptAt(diff.version);
  absl::Status s = ApplyDiffLocked(diff);
  const bool wake = std::exchange(follow_up_wanted_, false);
  lock.unlock();
  if (wake) {
    {
      std::lock_guard woken(follow_up_mu_);
      follow_up_wake_ = true;
    }
    follow_up_cv_.notify_all();
  }
  return s;
}

absl::Status SeDatastore::ApplyDiffLocked(const infra::Diff& diff) {
  curr_version_ = diff.version;
  auto [model, uuid] = diff.GetModelUuid();
  const Ref ref = SanitizeRef({model, uuid, ""});
  // A follow-up load that may have read the object before or after this
  // change leaves it to the diffs.
  if (touched_) touched_->insert(ReadWith(ref));
  // The object was read from the datastore with this change in it already.
  if (auto it = read_through_.find(ref); it != read_through_.end()) {
    const int64_t through = it->second;
    if (diff.version >= through) read_through_.erase(it);
    if (diff.version <= through) {
      LOG(INFO) << Fill(kHeldByRead, {std::to_string(diff.version), Bounded(ref.Model), Bounded(ref.Uuid)});
      return absl::OkStatus();
    }
  }
  MessagePtr current = StoredLocked(ref);
  const Constructor* make = FindConstructor(ref.Model);
  if (make == nullptr) {
    absl::Status err = absl::NotFoundError(kNoConstructor + Bounded(ref.Model));
    LOG(ERROR) << err.message();
    return err;
  }
  LOG(INFO) << Fill(kApplyingDiff, {std::to_string(diff.version), Bounded(diff.model_uuid)});
  if (InfoOn()) {
    std::unique_ptr<Message> probe = (*make)();
    LOG(INFO) << Fill(kDiffLine, {LogPayload(diff.payload, probe->GetDescriptor())});
  }

  // The load keeps an empty runtime object for a virtual service whose
  // runtime the datastore does not hold. It stands for what an empty
  // creation of that runtime gives: the creation recorded once runtime data
  // comes replaces it (it holds nothing the creation could lose), and any
  // other change applies to it with the uuid that a runtime object carries.
  const bool placeholder = current != nullptr && placeholders_.contains(ref);
  // An object held back after a reload is the copy of an object whose rows
  // were lost: whatever became of it meanwhile is not in it. A create is
  // the object's new start and replaces it; an update was made against the
  // datastore's content, not this copy, so the object is read from the
  // datastore instead (on the follow-up thread: a read may wait on the
  // datastore) and served as kept until then. A creation over any other
  // stored object stays refused.
  const bool held = current != nullptr && (held_back_.contains(ref) || rereads_.contains(ref));
  const Change change = placeholder || held ? ChangeOf(diff) : Change::kNone;
  if (held && change == Change::kUpdate) {
    held_back_.erase(ref);
    rereads_[ref] = diff.version;
    // The kept copy never took this row: a Get at an older version must
    // not undo it on the copy.
    CopySinceLocked(ref, diff.version);
    follow_up_wanted_ = true;
    LOG(WARNING) << Fill(kUpdateOfHeldBack, {std::to_string(diff.version), Bounded(ref.Model), Bounded(ref.Uuid)});
    return absl::OkStatus();
  }
  const bool replaced = (placeholder || held) && change == Change::kCreate;
  if (held && replaced) {
    LOG(WARNING) << Fill(kCreateOfHeldBack, {std::to_string(diff.version), Bounded(ref.Model), Bounded(ref.Uuid)});
  }
  // The diff code builds a new message and only reads the old one; the
  // stored one is shared with readers, so it gets a private copy.
  std::unique_ptr<Message> next;
  if (current && !replaced) {
    next.reset(current->New());
    next->CopyFrom(*current);
    if (placeholder) {
      if (auto* rt = dynamic_cast<VirtualServiceRuntime*>(next.get())) rt->set_uuid(uuid);
    }
  }
  if (absl::Status s = infra::ApplyDiff(&next, diff, *make, false); !s.ok()) {
    LOG(ERROR) << s.message();
    return s;
  }
  if (placeholder) placeholders_.erase(ref);
  // A diff names the object: it follows the diffs from now on, whatever a
  // reload's load lacked or a follow-up load is reading of it.
  held_back_.erase(ref);
  rereads_.erase(ref);
  // A virtual service made anew has none of its old runtime (the placement
  // of the service that was deleted): a runtime kept with it goes, and the
  // new one comes with its own row.
  if (held && replaced && ref.Model == kVirtualService) {
    const Ref runtime{kVirtualServiceRuntime, ref.Uuid, ""};
    if (held_back_.erase(runtime) + rereads_.erase(runtime) > 0) {
      store_.erase(runtime);
      graph_->Remove(runtime);
      placeholders_.erase(runtime);
    }
  }
  if (InfoOn()) LOG(INFO) << Fill(kPbAfter, {next ? LogText(*next) : "<nil>"});

  const bool deleted = next == nullptr;
  if (!deleted) {
    graph_->Set(ref, *next);
    store_[ref] = std::move(next);
  } else {
    store_.erase(ref);
    graph_->Remove(ref);
  }

  Notif n;
  if (IsVsFamily(ref.Model)) {
    n = VsNotif(ref.Uuid, diff.version);
  } else {
    if (!ObjectNotifLocked(ref, diff.version, &n)) return absl::OkStatus();
    LOG(INFO) << Fill(kTracedTo, {Bounded(QuotedUuids(n.vs_uuids))});
  }
  WatchFiles();
  if (deleted && ref.Model != kVirtualService) return absl::OkStatus();
  Deliver(n);
  return absl::OkStatus();
}

bool SeDatastore::ObjectNotifLocked(const Ref& ref, int64_t version, Notif* n) const {
  const Wrapper* wrap = FindWrapper(ref.Model);
  if (wrap == nullptr) return false;
  auto notification = std::make_unique<SeDatastoreNotification>();
  notification->set_version(version);
  notification->set_table(ref.Model);
  notification->set_uuid(ref.Uuid);
  if (MessagePtr stored = StoredLocked(ref)) notification->set_allocated_object((*wrap)(*stored).release());
  n->notification = Seal(std::move(notification));
  for (const Ref& above : graph_->Get(true, ref, 0)) {
    if (IsVsFamily(above.Model)) n->vs_uuids.push_back(above.Uuid);
  }
  return true;
}

std::vector<Se*> SeDatastore::ReachedLocked(const Notif& n) const {
  std::vector<std::string> uuids;
  if (n.notification != nullptr) {
    // An object or file change: the SEs with a view of a traced service.
    uuids = index_->SesOf(n.vs_uuids);
  } else {
    // A virtual-service change: the SEs that hold its view (they may lose
    // it or see it change) and those its runtime places it on (they may
    // gain it). An east-west service may be placed on any SE of its cloud.
    if (n.vs != nullptr && n.vs->east_west_placement()) {
      std::vector<Se*> all;
      all.reserve(ses_.size());
      for (const auto& [uuid, se] : ses_) all.push_back(se.get());
      return all;
    }
    uuids = index_->SesOf({n.vs_uuid});
    if (n.vs_runtime != nullptr) {
      for (const VipRuntime& vr : n.vs_runtime->vip_runtime()) {
        for (const SeList& entry : vr.se_list()) uuids.push_back(entry.se_uuid());
      }
    }
  }
  std::vector<Se*> out;
  out.reserve(uuids.size());
  absl::flat_hash_set<Se*> seen;
  for (const std::string& uuid : uuids) {
    auto it = ses_.find(uuid);
    if (it != ses_.end() && seen.insert(it->second.get()).second) out.push_back(it->second.get());
  }
  return out;
}

void SeDatastore::Deliver(const Notif& n) {
  // A change that no virtual service reaches is taken by no SE: each would
  // find none of the (no) traced uuids among its views.
  if (ses_.empty() || (n.notification != nullptr && n.vs_uuids.empty())) return;
  // Only the SEs the change can reach: the cost follows them, not the
  // fleet.
  std::vector<Se*> records = ReachedLocked(n);
  if (records.empty()) return;
  // A few are served here; a hand-over to the pool costs more than they do.
  if (records.size() <= kInlineDeliveries) {
    for (Se* se : records) se->HandleNotification(n);
    return;
  }
  absl::flat_hash_set<std::string_view> among;
  if (n.notification != nullptr) among.insert(n.vs_uuids.begin(), n.vs_uuids.end());
  const auto* among_ptr = n.notification != nullptr ? &among : nullptr;
  // One job per slice of SEs rather than per SE: the same deliveries, with
  // one hand-over per worker instead of one per SE.
  const size_t slices = std::min(records.size(), fanout_slices_);
  const size_t per_job = (records.size() + slices - 1) / slices;
  const size_t jobs = (records.size() + per_job - 1) / per_job;
  std::latch done(static_cast<std::ptrdiff_t>(jobs));
  for (size_t begin = 0; begin < records.size(); begin += per_job) {
    const size_t end = std::min(records.size(), begin + per_job);
    auto work = [&records, &n, among_ptr, &done, begin, end] {
      for (size_t i = begin; i < end; ++i) records[i]->HandleNotification(n, among_ptr);
      done.count_down();
    };
    if (!pool_->DoWork(work)) work();  // a closed pool (shutdown): deliver here
  }
  done.wait();
}

absl::StatusOr<std::shared_ptr<Se>> SeDatastore::GetSe(const std::string& se_uuid, bool refresh_cloud) {
  {
    std::shared_lock lock(mu_);
    auto it = ses_.find(se_uuid);
    if (it != ses_.end() && !refresh_cloud) return it->second;
  }
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) return absl::InvalidArgumentError("database unavailable");
  const models::ModelSpec* spec = models::FindModelSpec("ServiceEngine");
  if (spec == nullptr) return absl::InvalidArgumentError("no model for ServiceEngine");
  models::Model row(*spec);
  {
    auto txn = db->Begin();
    if (!txn.ok()) return absl::InvalidArgumentError(txn.status().message());
    auto found = row.Load(*txn, se_uuid);
    txn->Rollback();
    if (!found.ok()) return absl::InvalidArgumentError(found.status().message());
  }
  std::unique_ptr<ServiceEngine> msg;
  if (auto m = row.Protobuf(); m != nullptr) {
    msg = std::make_unique<ServiceEngine>();
    msg->CopyFrom(*m);
  }
  const std::string cloud = msg != nullptr && msg->has_cloud_uuid() ? msg->cloud_uuid() : kDefaultCloud;
  // A record made or moved to another cloud gets views, which carry the
  // cluster uuid: looked up without the lock (it may wait on the
  // datastore), and only then.
  std::string cluster;
  bool looked_up = false;
  std::unique_lock lock(mu_, std::defer_lock);
  std::shared_ptr<Se> record;
  bool moved = false;
  for (;;) {
    lock.lock();
    if (msg != nullptr && msg->has_cloud_uuid() && msg->cloud_uuid().empty()) {
      absl::Status bad = absl::InvalidArgumentError(Fill(kBadPbInDb, {se_uuid, LogText(*msg)}));
      if (auto it = ses_.find(se_uuid); it != ses_.end()) {
        // Its streams would follow a record that no change reaches any
        // more: they end, and the SE comes back to a record made afresh.
        it->second->EndClients(bad);
        ses_.erase(it);
      }
      // What the dropped record was owed (changes made without a row, files)
      // goes with it: the record made afresh takes the SE on only after a
      // Sync, never at the version an earlier run vouched for.
      vouched_.erase(se_uuid);
      return bad;
    }
    auto it = ses_.find(se_uuid);
    const bool views = it == ses_.end() || (refresh_cloud && it->second->GetCloudUuid() != cloud);
    if (views && !looked_up) {
      lock.unlock();
      cluster = GetClusterUuid();
      looked_up = true;
      continue;
    }
    if (it != ses_.end()) {
      record = it->second;
      if (!refresh_cloud || !record->UpdateCloud(cloud)) return record;
      moved = true;
    } else {
      auto made = Se::Make(msg.get());
      if (!made.ok()) return made.status();
      record = std::move(*made);
      record->AttachIndex(index_);
      ses_[se_uuid] = record;
    }
    break;
  }
  // Every stored virtual service is evaluated for a new record, as the load
  // does; for a moved one too, so that east-west services of the old cloud
  // leave its views and those of the new one enter them (sent at version 0
  // to the streams open now).
  std::vector<std::string> changed;
  for (const auto& [ref, pb] : store_) {
    if (ref.Model != kVirtualService) continue;
    const std::shared_ptr<const VirtualServiceSe> before = moved ? record->GetVsSe(ref.Uuid) : nullptr;
    record->HandleNotification(PlacementNotif(store_, ref.Uuid, cluster));
    if (moved && record->GetVsSe(ref.Uuid) != before) changed.push_back(ref.Uuid);
  }
  // No row brings a moved SE the views its move changed, and the stream
  // that found the move (a Subscribe's) is registered only after this:
  // they are owed to it as changes without a row, as a reload's are.
  if (!changed.empty()) {
    OweLocked({record.get()}, [&](Se& se) {
      for (const std::string& uuid : changed) se.NoteChangeWithoutRow(kVirtualServiceSe, uuid, curr_version_, generation_);
    });
  }
  return record;
}

}  // namespace kuv::controller::sedatastore
