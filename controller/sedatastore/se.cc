/*
 * Builds the view that a service engine holds of a virtual service and passes changes of such
 * views, objects and files to the engine's open subscriptions. A change enters through
 * HandleNotification, which either checks a ready notification against the held views or has
 * FillInVsSe rebuild one with MakeVsSe, then queues the sealed result and wakes the streams.
 * Beside those queues, a ledger of notes survives a lost stream: notes are added as changes
 * happen, replayed by MissedSince, and dropped once the SE shows it read them. Views and notes
 * share mu_, subscriptions have clients_mu_, and the cluster uuid is cached for the whole process
 * under cluster_mu.
 */
#include "controller/sedatastore/se.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/texts.h"
#include "google/protobuf/util/message_differencer.h"
#include "infra/datastore.h"
#include "utils/log_safe.h"

namespace kuv::controller::sedatastore {
namespace {

std::mutex cluster_mu;
std::string cluster_uuid ABSL_GUARDED_BY(cluster_mu);
// When the last failed lookup ended; the next waits kClusterRetryAfter.
std::optional<std::chrono::steady_clock::time_point> cluster_failed_at ABSL_GUARDED_BY(cluster_mu);
// Owned here and replaced only under the lock; null means that infra::GetDatastore is used.
std::function<std::unique_ptr<infra::Datastore>()>* cluster_source ABSL_GUARDED_BY(cluster_mu) = nullptr;

// The deleter of a sealed notification carries its bytes.
struct Sealed {
  grpc::Slice bytes;
  void operator()(const SeDatastoreNotification* n) const { delete n; }
};

grpc::Slice Serialized(const SeDatastoreNotification& n) {
  // Partial: a notification lacking a required field of an embedded object
  // still goes out as built, as the typed writer would send it.
  std::string out;
  n.SerializePartialToString(&out);
  return grpc::Slice(out);
}

}  // namespace

NotificationPtr Seal(std::unique_ptr<SeDatastoreNotification> n) {
  // The bytes are taken while the message can still be reached through n; once sealed it is const,
  // so the bytes and the message stay in step.
  grpc::Slice bytes = Serialized(*n);
  return NotificationPtr(n.release(), Sealed{std::move(bytes)});
}

grpc::Slice SealedBytes(const NotificationPtr& n) {
  // get_deleter finds the bytes by the deleter's type and gives null for a pointer made any other
  // way, which is then serialised on each call. n must not be null, as the fallback dereferences
  // it.
  if (const auto* sealed = std::get_deleter<Sealed>(n)) return sealed->bytes;
  return Serialized(*n);
}

void PlacementIndex::Placed(const std::string& vs_uuid, const std::string& se_uuid) {
  std::lock_guard lock(mu_);
  ses_[vs_uuid].insert(se_uuid);
}

void PlacementIndex::Unplaced(const std::string& vs_uuid, const std::string& se_uuid) {
  std::lock_guard lock(mu_);
  auto it = ses_.find(vs_uuid);
  if (it == ses_.end()) return;
  it->second.erase(se_uuid);
  // An emptied set is dropped, so the map holds only virtual services that some SE has a view of.
  if (it->second.empty()) ses_.erase(it);
}

// With vs1 on {a, b} and vs2 on {b}, asking for both gives a and b once each: the second b fails
// the insert into seen. The order within one virtual service is that of a hash set, so callers
// can't rely on it.
std::vector<std::string> PlacementIndex::SesOf(const std::vector<std::string>& vs_uuids) const {
  std::lock_guard lock(mu_);
  absl::flat_hash_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& vs : vs_uuids) {
    auto it = ses_.find(vs);
    if (it == ses_.end()) continue;
    for (const std::string& se : it->second) {
      if (seen.insert(se).second) out.push_back(se);
    }
  }
  return out;
}

void Se::AttachIndex(std::shared_ptr<PlacementIndex> index) {
  // Held until the present views are told, so that none comes or goes between the attaching and
  // the telling. This takes the index's lock inside the record's; the index never calls back into
  // a record.
  std::unique_lock lock(mu_);
  index_ = std::move(index);
  if (index_ == nullptr) return;
  for (const auto& [vs, view] : vs_ses_) index_->Placed(vs, uuid_);
}

void SetClusterDatastoreSource(std::function<std::unique_ptr<infra::Datastore>()> source) {
  std::lock_guard lock(cluster_mu);
  delete cluster_source;
  // An empty function is stored as null, which brings back the default source.
  cluster_source = source ? new std::function<std::unique_ptr<infra::Datastore>()>(std::move(source)) : nullptr;
}

void ResetClusterUuidForTest() {
  std::lock_guard lock(cluster_mu);
  cluster_uuid.clear();
  cluster_failed_at.reset();
}

void SetClusterUuidForTest(std::string uuid) {
  std::lock_guard lock(cluster_mu);
  cluster_uuid = std::move(uuid);
}

std::string GetClusterUuid() {
  // Callers wait here while one of them asks the datastore; after a failure
  // they find it remembered and do not ask again.
  std::lock_guard lock(cluster_mu);
  if (!cluster_uuid.empty()) return cluster_uuid;
  // With the period of 5 seconds, a lookup that failed at 10 s makes a call at 12 s return "" at
  // once, while a call at 15 s asks again.
  if (cluster_failed_at && std::chrono::steady_clock::now() - *cluster_failed_at < kClusterRetryAfter) return "";
  auto failed = [](auto&&... parts) {
    (LOG(ERROR) << ... << parts);
    // Timed when the lookup ends, not when it began, so a datastore that hangs for longer than the
    // period still earns a full pause.
    cluster_failed_at = std::chrono::steady_clock::now();
    return std::string();
  };
  std::unique_ptr<infra::Datastore> ds = cluster_source ? (*cluster_source)() : infra::GetDatastore();
  if (ds == nullptr) return failed(kClusterUuidError, "no datastore");
  auto keys = ds->GetAllKeys("cluster");
  if (!keys.ok()) return failed(kClusterUuidError, keys.status().message());
  // Exactly one key is accepted; none or several count as a failure, since there would be no
  // telling which one names the cluster.
  if (keys->size() == 1) {
    cluster_uuid = keys->front();
    cluster_failed_at.reset();
    return cluster_uuid;
  }
  std::vector<std::string> shown;
  shown.reserve(keys->size());
  for (const std::string& k : *keys) shown.push_back(utils::LogSafe(k));
  return failed(kWrongClusterKeys, "[", absl::StrJoin(shown, " "), "]");
}

std::unique_ptr<VirtualServiceSe> MakeVsSe(const VirtualService* vs_in, const VirtualServiceRuntime* rt_in,
                                           const DebugVirtualService* debug_vs, const Se* se) {
  return MakeVsSe(vs_in, rt_in, debug_vs, se, GetClusterUuid());
}

// Returns null when an input is missing or the virtual service is not placed on se. It takes the
// record's lock through GetCloudUuid, so it must not be called with that lock held.
std::unique_ptr<VirtualServiceSe> MakeVsSe(const VirtualService* vs_in, const VirtualServiceRuntime* rt_in,
                                           const DebugVirtualService* debug_vs, const Se* se,
                                           const std::string& cluster) {
  const std::string se_uuid = se ? se->uuid() : "";
  const std::string cloud_uuid = se ? se->GetCloudUuid() : "";
  if (vs_in == nullptr || rt_in == nullptr) return nullptr;
  const bool east_west = vs_in->east_west_placement();

  // Placement is decided on the inputs, which are only read; the copies are
  // made once the virtual service is known to be placed.
  uint32_t total_vips = 0, total_ses = 0, total_vcpus = 0;
  const VipRuntime* chosen_rt = nullptr;
  // A VIP counts once it has any entry, but SEs and vcpus count only active ones. With one VIP
  // listing an active and a standby entry of 2 vcpus each, and another listing one entry being
  // deleted, the totals are 2 VIPs, 1 SE and 2 vcpus. An SE active on two VIPs is counted twice.
  for (const VipRuntime& vr : rt_in->vip_runtime()) {
    if (vr.se_list_size() > 0) ++total_vips;
    for (const SeList& entry : vr.se_list()) {
      if (!entry.delete_in_progress() && !entry.is_standby()) {
        ++total_ses;
        total_vcpus += static_cast<uint32_t>(entry.vcpus());
      }
      // Standby entries and those being deleted match too, so such an SE still gets its view. If
      // several VIPs list the SE, the last one wins.
      if (entry.se_uuid() == se_uuid) chosen_rt = &vr;
    }
  }
  if (se != nullptr && chosen_rt == nullptr && !east_west) return nullptr;

  const Vip* chosen_vip = nullptr;
  if (east_west) {
    // The conditional yields a temporary string in both cases; binding it to a const reference
    // keeps it alive to the end of the block.
    const std::string& vs_cloud = vs_in->has_cloud_uuid() ? vs_in->cloud_uuid() : std::string(kDefaultCloud);
    // East-west placement goes by cloud rather than by SE list: every SE of the virtual service's
    // cloud qualifies, listed or not.
    if (se != nullptr && vs_cloud != cloud_uuid) return nullptr;
    if (vs_in->vip_size() > 0) chosen_vip = &vs_in->vip(0);
  } else {
    const std::string wanted = chosen_rt ? chosen_rt->vip_id() : "";
    for (const Vip& v : vs_in->vip()) {
      if (v.vip_id() == wanted) {
        chosen_vip = &v;
        break;
      }
    }
  }
  // A VS_TYPE_VH_CHILD may have no VIP of its own that matches; its view is still built, and then
  // carries the virtual service unreduced.
  if (chosen_vip == nullptr && se != nullptr && !east_west && vs_in->type() != VS_TYPE_VH_CHILD) return nullptr;

  auto view = std::make_unique<VirtualServiceSe>();
  const VirtualServiceRuntime& rt = *rt_in;
  if (vs_in->has_uuid()) view->set_uuid(vs_in->uuid());
  VirtualService* copy = view->mutable_virtual_service();
  if (chosen_vip != nullptr) {
    // Everything but the VIP list, then the one VIP.
    Vip vip = *chosen_vip;
    VirtualService rest = *vs_in;
    rest.clear_vip();
    *copy = std::move(rest);
    *copy->add_vip() = std::move(vip);
  } else {
    *copy = *vs_in;
  }
  if (!rt.redis_ip().empty()) {
    view->set_redis_ip(rt.redis_ip());
    if (rt.has_redis_port()) view->set_redis_port(rt.redis_port());
    if (rt.has_redis_db()) view->set_redis_db(rt.redis_db());
  }
  if (debug_vs != nullptr) *view->mutable_datapath_debug() = *debug_vs;
  *view->mutable_tls_ticket_key() = rt.tls_ticket_key();
  if (rt.has_controller_ip()) view->set_controller_ip(rt.controller_ip());
  if (rt.has_apic_extension()) view->set_apic_mode(true);
  *view->mutable_ipam_dns_records() = rt.ipam_dns_records();
  view->set_cluster_uuid(cluster);
  if (rt.has_version()) view->set_version(rt.version());
  view->set_total_ses(total_ses);
  view->set_total_vcpus(total_vcpus);
  view->set_total_vips(total_vips);
  if (rt.has_self_se_election()) view->set_self_se_election(rt.self_se_election());
  if (rt.has_gslb_dns_update()) *view->mutable_gslb_dns_update() = rt.gslb_dns_update();
  // A view for one SE lists only the SEs of its own VIP, and an east-west one lists none. Without
  // an SE, the entries of all VIPs are joined in order.
  if (!se_uuid.empty()) {
    if (!east_west && chosen_rt != nullptr) {
      *view->mutable_se_list() = chosen_rt->se_list();
      if (chosen_rt->has_marked_for_delete()) view->set_marked_for_delete(chosen_rt->marked_for_delete());
      if (chosen_rt->has_first_se_assigned_time()) {
        *view->mutable_first_se_assigned_time() = chosen_rt->first_se_assigned_time();
      }
    }
  } else {
    for (const VipRuntime& vr : rt.vip_runtime()) {
      for (const SeList& entry : vr.se_list()) *view->add_se_list() = entry;
    }
  }
  return view;
}

absl::StatusOr<std::unique_ptr<Se>> Se::Make(const ServiceEngine* pb) {
  // Only presence is checked: a field that is set but empty passes.
  if (pb == nullptr || !pb->has_uuid() || !pb->has_cloud_uuid() || !pb->has_tenant_uuid()) {
    return absl::InvalidArgumentError(Fill(kSeMalformed, {pb ? LogText(*pb) : "<nil>"}));
  }
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Se> se(new Se(pb->uuid(), pb->tenant_uuid(), pb->cloud_uuid()));
  LOG(INFO) << Fill(kMadeSe, {se->DebugText()});
  return se;
}

std::string Se::DebugText() const {
  // DebugText locks for itself, so code already holding mu_ must not call it.
  std::shared_lock lock(mu_);
  return absl::StrCat("{uuid:", utils::LogSafe(uuid_), " tenantUuid:", utils::LogSafe(tenant_uuid_),
                      " cloudUuid:", utils::LogSafe(cloud_uuid_),
                      " vsSes:", vs_ses_.size(), " ackVersion:", ack_version_, "}");
}

std::string Se::GetCloudUuid() const {
  std::shared_lock lock(mu_);
  return cloud_uuid_;
}

bool Se::UpdateCloud(const std::string& cloud_uuid) {
  {
    std::shared_lock lock(mu_);
    if (cloud_uuid_ == cloud_uuid) return false;
  }
  std::unique_lock lock(mu_);
  // Checked again because a shared lock cannot be upgraded: between the two locks another thread
  // may have set the same cloud, and only one caller should report the change.
  if (cloud_uuid_ == cloud_uuid) return false;
  LOG(INFO) << Fill(kUpdatingCloud, {utils::LogSafe(uuid_), utils::LogSafe(cloud_uuid_), utils::LogSafe(cloud_uuid)});
  cloud_uuid_ = cloud_uuid;
  return true;
}

std::vector<std::string> Se::GetVsUuids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(vs_ses_.size());
  for (const auto& [uuid, view] : vs_ses_) out.push_back(uuid);
  return out;
}

std::shared_ptr<const VirtualServiceSe> Se::GetVsSe(const std::string& vs_uuid) const {
  std::shared_lock lock(mu_);
  auto it = vs_ses_.find(vs_uuid);
  // The caller shares ownership, so the view it got stays valid and unchanged even if FillInVsSe
  // replaces or erases the entry meanwhile.
  return it == vs_ses_.end() ? nullptr : it->second;
}

std::pair<int64_t, size_t> Se::Diagnostics() const {
  std::shared_lock lock(mu_);
  size_t waiting = 0;
  {
    // The one place where both locks are held: mu_ first, then clients_mu_. Taking them the other
    // way round elsewhere could deadlock.
    std::lock_guard clients(clients_mu_);
    for (const auto& [id, client] : clients_) waiting += client->notifications.Length();
  }
  return {ack_version_, waiting};
}

bool Se::FillInVsSe(Notif* n) {
  // Built before mu_ is taken, because MakeVsSe reads the cloud through GetCloudUuid, which locks
  // mu_ itself.
  std::shared_ptr<const VirtualServiceSe> view =
      MakeVsSe(n->vs.get(), n->vs_runtime.get(), n->debug_vs.get(), this, n->cluster_uuid);
  std::unique_lock lock(mu_);
  auto old = vs_ses_.find(n->vs_uuid);
  if (view == nullptr && old == vs_ses_.end()) return false;
  // The view includes the runtime's version and the totals over all its SEs, so a change in any of
  // these is told even if this SE's own placement stayed the same.
  if (view != nullptr && old != vs_ses_.end() &&
      google::protobuf::util::MessageDifferencer::Equals(*view, *old->second)) {
    return false;
  }
  auto notification = std::make_unique<SeDatastoreNotification>();
  notification->set_version(n->version);
  notification->set_table(kVirtualServiceSe);
  notification->set_uuid(n->vs_uuid);
  if (view != nullptr) {
    *notification->mutable_object()->mutable_virtualservicese_object() = *view;
    // The index is told only when a view first appears, not when one is replaced, and under mu_,
    // so that it follows vs_ses_ in step.
    if (old == vs_ses_.end() && index_ != nullptr) index_->Placed(n->vs_uuid, uuid_);
    vs_ses_[n->vs_uuid] = std::move(view);
  } else {
    // A lost placement goes out as a notification with table and uuid but no object.
    vs_ses_.erase(old);
    if (index_ != nullptr) index_->Unplaced(n->vs_uuid, uuid_);
  }
  n->notification = Seal(std::move(notification));
  n->vs_uuids = {n->vs_uuid};
  return true;
}

void Se::HandleNotification(const Notif& in, const absl::flat_hash_set<std::string_view>* among) {
  // A change that carries its notification is only read here: copying it
  // (and its uuids, as many as the virtual services it reaches) for each
  // reached SE would cost with the fleet.
  NotificationPtr notification = in.notification;
  bool send = false;
  if (notification == nullptr) {
    // The shared change is read-only, so the notification made for this SE goes into a copy.
    Notif n = in;
    send = FillInVsSe(&n);
    if (!send) return;
    notification = std::move(n.notification);
  }
  // A rebuilt view skips this check: if the placement was just lost, vs_ses_ no longer has the
  // uuid and the SE would never hear of it.
  if (!send) {
    std::shared_lock lock(mu_);
    // Walks the smaller side: an SE with 3 views and a change naming 5000 uuids needs at most 3
    // lookups.
    if (among != nullptr && vs_ses_.size() < in.vs_uuids.size()) {
      for (const auto& [uuid, view] : vs_ses_) {
        if (among->contains(uuid)) {
          send = true;
          break;
        }
      }
    } else {
      for (const std::string& uuid : in.vs_uuids) {
        if (vs_ses_.contains(uuid)) {
          send = true;
          break;
        }
      }
    }
  }
  if (!send) return;
  // Woken after the clients' lock is released: a woken stream may start its
  // write at once, or end and leave the clients.
  std::vector<std::shared_ptr<SeClient>> woken;
  {
    std::lock_guard lock(clients_mu_);
    woken.reserve(clients_.size());
    for (auto it = clients_.begin(); it != clients_.end();) {
      NotificationPtr item = notification;
      SeClient& client = *it->second;
      // Kept before the push, so that a subscription dropped below lives on and is woken to find
      // its error.
      woken.push_back(it->second);
      // A deadline already in the past makes the push fail at once on a full queue, so one slow
      // stream cannot hold up the others.
      if (client.notifications.PushUntil(item, utils::Channel<NotificationPtr>::Clock::time_point::min()) ==
          utils::ChannelStatus::kOk) {
        ++it;
        continue;
      }
      absl::Status err = absl::DeadlineExceededError(kQueueTooFull);
      client.errs.PushUntil(err, utils::Channel<absl::Status>::Clock::time_point::min());
      // The iterator moves on before the erase, which invalidates only the erased position.
      clients_.erase(it++);
    }
  }
  for (const auto& client : woken) {
    if (client->wake) client->wake();
  }
}

void Se::NoteChangeWithoutRow(const std::string& table, const std::string& uuid, int64_t version,
                              uint64_t generation) {
  std::unique_lock lock(mu_);
  WithoutRow& noted = without_row_[{table, uuid}];
  // Made again: told again, whatever was shown of the change before.
  if (noted.generation != generation) noted = WithoutRow{};
  noted.version = std::max(noted.version, version);
  noted.generation = generation;
  noted.written = 0;
  noted_ = true;
}

void Se::NoteFileChanged(const NotificationPtr& n, int64_t version, uint64_t generation) {
  std::unique_lock lock(mu_);
  // One note per file name: a later change replaces the notification, since the SE reads the file
  // as it then stands.
  FileChanged& noted = files_changed_[n->filename()];
  if (noted.generation != generation) noted = FileChanged{};
  noted.notification = n;
  noted.version = std::max(noted.version, version);
  noted.generation = generation;
  noted_ = true;
}

void Se::LetGoBelowLocked(int64_t version, uint64_t generation) {
  // Strictly below: a note at 40 may have been made after the SE received row 40, so a report of
  // 40 keeps it and one of 41 lets it go.
  absl::erase_if(without_row_, [&](const auto& entry) {
    return entry.second.generation == generation && entry.second.version < version;
  });
  absl::erase_if(files_changed_, [&](const auto& entry) {
    return entry.second.generation == generation && entry.second.version < version;
  });
  NotedLocked();
}

std::vector<Se::Missed> Se::MissedSince(int64_t version, uint64_t generation) {
  if (!noted_.load()) return {};
  std::unique_lock lock(mu_);
  LetGoBelowLocked(version, generation);
  // In the order of their versions, each kind by its key, so that a stream
  // tells them as they were made.
  std::vector<std::tuple<int64_t, int, std::string, std::string>> order;
  order.reserve(without_row_.size() + files_changed_.size());
  for (const auto& [key, noted] : without_row_) order.emplace_back(noted.version, 0, key.first, key.second);
  for (const auto& [name, noted] : files_changed_) order.emplace_back(noted.version, 1, name, "");
  // Ties at one version put changes without a row (0) before files (1), then go by name. A file at
  // 7, a change at 7 and a change at 5 come out as change 5, change 7, file 7. The notes
  // themselves stay until shown read.
  std::sort(order.begin(), order.end());
  std::vector<Missed> out;
  out.reserve(order.size());
  for (auto& [at, kind, first, second] : order) {
    if (kind == 1) {
      out.push_back({at, files_changed_.at(first).notification});
      continue;
    }
    auto n = std::make_unique<SeDatastoreNotification>();
    n->set_version(at);
    n->set_table(std::move(first));
    n->set_uuid(std::move(second));
    out.push_back({at, Seal(std::move(n))});
  }
  return out;
}

bool Se::ReportedVersion(int64_t version, uint64_t generation) {
  // Nearly always: nothing noted, and no lock taken on an acknowledgement's
  // way.
  if (!noted_.load()) return false;
  std::unique_lock lock(mu_);
  const bool owed = !without_row_.empty();
  LetGoBelowLocked(version, generation);
  // True only for the call that clears the last change without a row; files still noted do not
  // count.
  return owed && without_row_.empty();
}

void Se::Written(const NotificationPtr& sent) {
  if (!noted_.load() || sent->has_filename()) return;
  std::unique_lock lock(mu_);
  auto it = without_row_.find(std::pair<std::string, std::string>(sent->table(), sent->uuid()));
  // A notification of an earlier state of the object tells nothing of the
  // change noted since.
  if (it == without_row_.end() || it->second.written != 0 || sent->version() < it->second.version) return;
  it->second.written = ++writes_;
}

uint64_t Se::WriteMark() const {
  // Real writes are numbered from 1, so a Get that starts with mark 0 can let go of nothing.
  if (!noted_.load()) return 0;
  std::shared_lock lock(mu_);
  return writes_;
}

bool Se::GetAnswered(const std::string& table, const std::string& uuid, int64_t version, uint64_t mark) {
  if (!noted_.load()) return false;
  std::unique_lock lock(mu_);
  auto it = without_row_.find(std::pair<std::string, std::string>(table, uuid));
  // If the write was numbered 3, a Get begun at mark 2 started before it and proves nothing, while
  // one begun at mark 3 lets the note go, provided its version is not below the note's.
  if (it == without_row_.end() || it->second.written == 0 || it->second.written > mark ||
      version < it->second.version) {
    return false;
  }
  without_row_.erase(it);
  NotedLocked();
  return without_row_.empty();
}

bool Se::Owes() const {
  if (!noted_.load()) return false;
  std::shared_lock lock(mu_);
  return !without_row_.empty();
}

void Se::ForgetOwed() {
  std::unique_lock lock(mu_);
  without_row_.clear();
  files_changed_.clear();
  // writes_ is not reset: a Get still running holds an older mark, which would otherwise seem to
  // cover writes numbered afresh from 1.
  noted_ = false;
}

void Se::Acknowledge(int64_t version) {
  std::unique_lock lock(mu_);
  if (version > ack_version_) ack_version_ = version;
}

std::shared_ptr<SeClient> Se::AddClient(const std::string& client_id, std::function<void()> wake) {
  auto client = std::make_shared<SeClient>(uuid_);
  // Set before the insert, as HandleNotification may queue to the client and call wake as soon as
  // the lock is free.
  client->wake = std::move(wake);
  std::lock_guard lock(clients_mu_);
  clients_[client_id] = client;
  return client;
}

void Se::RemoveClient(const std::string& client_id) {
  std::lock_guard lock(clients_mu_);
  // An unknown id is ignored, as happens when a stream leaves after HandleNotification or
  // EndClients has already dropped it.
  clients_.erase(client_id);
}

void Se::EndClients(const absl::Status& err) {
  decltype(clients_) ended;
  {
    std::lock_guard lock(clients_mu_);
    // Swapping empties the record in one step, so a subscription added afterwards is not ended
    // with these.
    ended.swap(clients_);
  }
  // Woken without the lock: a woken stream ends at once and leaves its
  // record, which takes the lock.
  for (auto& [id, client] : ended) {
    absl::Status offered = err;
    client->errs.PushUntil(offered, utils::Channel<absl::Status>::Clock::time_point::min());
    if (client->wake) client->wake();
  }
}

size_t Se::ClientCount() const {
  std::lock_guard lock(clients_mu_);
  return clients_.size();
}

}  // namespace kuv::controller::sedatastore
