// The record of one service engine (Se): who it is, its live
// subscriptions, and the placement view of every virtual service placed on
// it; and Notif, one change as handed to every record.
//
// Thread-safe: a record's own lock guards its cloud, views and acknowledged
// version; clients have a lock of their own. Lock order: the store's lock
// before a record's lock; a record never takes the store's lock.
#pragma once

#include <grpcpp/support/slice.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "debug_se.pb.h"
#include "se.pb.h"
#include "se_datastore_rpc.pb.h"
#include "utils/channel.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::controller::sedatastore {

using NotificationPtr = std::shared_ptr<const SeDatastoreNotification>;

// n, serialised now: its bytes travel with the pointer, so that every
// stream it reaches writes the same bytes instead of serialising its own.
NotificationPtr Seal(std::unique_ptr<SeDatastoreNotification> n);
// The bytes of n: Seal's, or made now for a notification not sealed.
grpc::Slice SealedBytes(const NotificationPtr& n);

// Which SEs hold a placement view of each virtual service, so that a change
// is handed to the SEs it can reach, not to every SE known. Kept by the
// records themselves as views come and go. Thread-safe.
class PlacementIndex {
 public:
  void Placed(const std::string& vs_uuid, const std::string& se_uuid);
  void Unplaced(const std::string& vs_uuid, const std::string& se_uuid);
  // The SEs that hold a view of any of vs_uuids (each once).
  std::vector<std::string> SesOf(const std::vector<std::string>& vs_uuids) const;

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> ses_ ABSL_GUARDED_BY(mu_);
};

// One change for the records. Made once per change and shared read-only by
// every record; each works on its own copy.
//  - object change: notification (version, table, uuid, object), vs_uuids;
//  - virtual-service change: version, vs_uuid and the three copies;
//  - file change: notification with only filename, vs_uuids;
//  - placement (load, east-west pass): version 0, vs_uuid and the copies.
struct Notif {
  NotificationPtr notification;
  std::vector<std::string> vs_uuids;
  int64_t version = 0;
  std::string vs_uuid;
  std::shared_ptr<const VirtualService> vs;
  std::shared_ptr<const VirtualServiceRuntime> vs_runtime;
  std::shared_ptr<const DebugVirtualService> debug_vs;
  // The cluster uuid the views carry, looked up before the store's lock
  // was taken (a lookup may wait on the datastore).
  std::string cluster_uuid;
};

// One subscription of an SE: what waits to be sent, and why it must end.
struct SeClient {
  static constexpr size_t kQueueCapacity = 128;
  explicit SeClient(std::string se) : se_uuid(std::move(se)) {}
  const std::string se_uuid;
  utils::Channel<NotificationPtr> notifications{kQueueCapacity};
  utils::Channel<absl::Status> errs{1};
  // Called after something was queued to notifications or errs (the stream
  // that sends them is not waiting on a thread). Set before the client is
  // added to its record; never waits.
  std::function<void()> wake;
};

// The cluster uuid that views carry: the one key of the datastore table
// "cluster", remembered once found; "" (logged) otherwise. A failed lookup
// (no key, two keys, the datastore unreachable) is remembered for
// kClusterRetryAfter, so a datastore that hangs costs one wait per period,
// not one per view. It may wait on the datastore: never call it under the
// store's lock.
inline constexpr std::chrono::seconds kClusterRetryAfter{5};
std::string GetClusterUuid();
// Forgets the remembered uuid (tests).
void ResetClusterUuidForTest();
// Remembers uuid as the cluster's, so that no datastore is read for it
// (fuzzing, which has none).
void SetClusterUuidForTest(std::string uuid);

class Se;

// The view of a virtual service for se (null: for no particular SE), or
// none when it is not placed there. Inputs are only read.
std::unique_ptr<VirtualServiceSe> MakeVsSe(const VirtualService* vs, const VirtualServiceRuntime* vs_runtime,
                                           const DebugVirtualService* debug_vs, const Se* se,
                                           const std::string& cluster_uuid);
// The same with the cluster uuid looked up (GetClusterUuid).
std::unique_ptr<VirtualServiceSe> MakeVsSe(const VirtualService* vs, const VirtualServiceRuntime* vs_runtime,
                                           const DebugVirtualService* debug_vs, const Se* se);

class Se {
 public:
  // The record of an SE object; InvalidArgument "se PB malformed %+v" when
  // uuid, cloud_uuid or tenant_uuid is not set.
  static absl::StatusOr<std::unique_ptr<Se>> Make(const ServiceEngine* pb);

  const std::string& uuid() const { return uuid_; }
  const std::string& tenant_uuid() const { return tenant_uuid_; }
  std::string GetCloudUuid() const;
  // True when the cloud changed.
  bool UpdateCloud(const std::string& cloud_uuid);
  std::vector<std::string> GetVsUuids() const;
  // The view last built for the virtual service, null when not placed.
  std::shared_ptr<const VirtualServiceSe> GetVsSe(const std::string& vs_uuid) const;
  // (acknowledged version, notifications waiting in all subscriptions).
  std::pair<int64_t, size_t> Diagnostics() const;
  // Raises the acknowledged version to version; a lower one changes nothing.
  void Acknowledge(int64_t version);
  // The SE synced while the store followed the given sequence of the diff
  // table (the store counts the loads it installed: its set-up's, then each
  // reload's). Whether its last sync was in that sequence: an SE that last
  // synced in an earlier one, or never, holds versions this store cannot
  // vouch for.
  void MarkSynced(uint64_t sequence) { synced_in_.store(static_cast<int64_t>(sequence)); }
  bool SyncedIn(uint64_t sequence) const { return synced_in_.load() == static_cast<int64_t>(sequence); }

  // What the SE is owed that no diff row's fast-forward brings it, noted
  // when the store makes the change, whether or not a stream of the SE
  // is open then (it may be between its Sync and its Subscribe, its stream
  // down or dead but not yet seen so, or its queue lost with a stream that
  // ends):
  //  - changes of what the SE may hold that the store made without a
  //    diff row (after a reload: a held-back object dropped, kept with
  //    other content, taken back, read again), as the SE is told of them
  //    (table and uuid), each with the store's version when it was last
  //    made;
  //  - changes of a file the SE reaches, one per file (the last change's
  //    notification, which names only the file), with the store's version
  //    then (for an SE a run takes back at its record without a Sync,
  //    every file it reaches, at the version it comes back at).
  // Each is told before any row above its version on every stream of the
  // SE (queued live at once, and placed so in a later fast-forward), so a
  // version above it that the SE reports (the first message of a stream,
  // an acknowledgement) shows that the SE read it. A note is let go only
  // once the SE shows it read it: such a version, a Sync (the SE reads the
  // store, and the files, as they stand after every change noted before
  // it), or, for a change without a row, a Get of what it names at its
  // version or later, begun after it was written to the SE. Written
  // alone (handed to a link that may be dead) lets go of nothing: it is
  // told again at the SE's next Subscribe, as telling twice is harmless
  // (the SE reads the object, or the file, as it stands then).
  // generation: the load (Setup 0, each reload one more) the version is
  // of; what an SE reports of another lets go of nothing.
  void NoteChangeWithoutRow(const std::string& table, const std::string& uuid, int64_t version, uint64_t generation);
  void NoteFileChanged(const NotificationPtr& n, int64_t version, uint64_t generation);
  // A note a new subscription is told: sent after the rows up to after and
  // before any row above it.
  struct Missed {
    int64_t after = 0;
    NotificationPtr notification;
  };
  // What a new subscription at version of generation is told, in the order
  // of their versions: the changes without a row as notifications at their
  // version (table and uuid, no object, so that the SE reads each as it
  // stands), and the files. The SE's version shows it read what was noted
  // below it: that is let go.
  std::vector<Missed> MissedSince(int64_t version, uint64_t generation);
  // The SE reported version of generation (an acknowledgement): what was
  // noted below it is let go. True when the SE owed a change without a
  // row and no longer does.
  bool ReportedVersion(int64_t version, uint64_t generation);
  // sent was written to the SE on one of its streams: a change without a
  // row it tells counts as written from now on (for GetAnswered).
  void Written(const NotificationPtr& sent);
  // A mark of the writes so far, taken when a Get of the SE begins.
  uint64_t WriteMark() const;
  // A Get by the SE of (table, uuid) at version, begun at mark, was
  // answered with the object as it stands (or its absence): a change
  // without a row of it noted at or below version and written before the
  // Get began is let go. True when the SE owed a change without a row and
  // no longer does.
  bool GetAnswered(const std::string& table, const std::string& uuid, int64_t version, uint64_t mark);
  // A change without a row is noted and not shown read: what the SE holds
  // may not be what the store's rows up to its version give, nor what a
  // later run, loading the datastore as it is, would take it back with.
  // (A file not shown read needs no such record: a later run tells every
  // SE it takes back every file it reaches.)
  bool Owes() const;
  // Anything is noted (a hint, read without the lock).
  bool Noted() const { return noted_.load(); }
  // Everything noted let go (a Sync; a reload, after which the SE syncs).
  void ForgetOwed();

  // Rebuilds the view for n's virtual service; true (and n's notification
  // and vs_uuids set) when it changed.
  bool FillInVsSe(Notif* n);
  // Queues what of n concerns this SE to its subscriptions, never waiting:
  // a full queue ends that subscription with code 4. among, when given, is
  // n's vs_uuids as a set, made once for all the SEs a change reaches: an
  // SE then looks up its own few placements in it rather than each of a
  // change's many uuids in its placements.
  void HandleNotification(const Notif& n, const absl::flat_hash_set<std::string_view>* among = nullptr);

  // Subscriptions (the stream handlers, and tests observing them).
  std::shared_ptr<SeClient> AddClient(const std::string& client_id, std::function<void()> wake = {});
  void RemoveClient(const std::string& client_id);
  size_t ClientCount() const;
  // Ends every subscription of the record with err (their streams close
  // with its code and text) and forgets them.
  void EndClients(const absl::Status& err);

  std::string DebugText() const;

  // From now on the record tells index of the views it gains and loses (and
  // of those it holds now).
  void AttachIndex(std::shared_ptr<PlacementIndex> index);

 private:
  Se(std::string uuid, std::string tenant_uuid, std::string cloud_uuid)
      : uuid_(std::move(uuid)), tenant_uuid_(std::move(tenant_uuid)), cloud_uuid_(std::move(cloud_uuid)) {}

  // What was noted below version in generation, let go.
  void LetGoBelowLocked(int64_t version, uint64_t generation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void NotedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    noted_ = !without_row_.empty() || !files_changed_.empty();
  }

  const std::string uuid_;
  const std::string tenant_uuid_;

  mutable std::mutex clients_mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<SeClient>> clients_ ABSL_GUARDED_BY(clients_mu_);

  mutable std::shared_mutex mu_;
  std::string cloud_uuid_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::shared_ptr<const VirtualServiceSe>> vs_ses_ ABSL_GUARDED_BY(mu_);
  int64_t ack_version_ ABSL_GUARDED_BY(mu_) = 0;
  struct WithoutRow {
    int64_t version = 0;
    uint64_t generation = 0;
    // The write mark of its first write since it was last made (0: none).
    uint64_t written = 0;
  };
  absl::flat_hash_map<std::pair<std::string, std::string>, WithoutRow> without_row_ ABSL_GUARDED_BY(mu_);
  struct FileChanged {
    NotificationPtr notification;
    int64_t version = 0;
    uint64_t generation = 0;
  };
  absl::flat_hash_map<std::string, FileChanged> files_changed_ ABSL_GUARDED_BY(mu_);
  uint64_t writes_ ABSL_GUARDED_BY(mu_) = 0;
  // Either of the two holds something (set under mu_, read without it).
  std::atomic<bool> noted_{false};
  std::shared_ptr<PlacementIndex> index_ ABSL_GUARDED_BY(mu_);
  std::atomic<int64_t> synced_in_{-1};  // never
};

}  // namespace kuv::controller::sedatastore

namespace kuv::infra {
class Datastore;
}  // namespace kuv::infra

namespace kuv::controller::sedatastore {
// Where GetClusterUuid reads the "cluster" keys: a new Datastore from this
// source (infra::GetDatastore until set).
void SetClusterDatastoreSource(std::function<std::unique_ptr<infra::Datastore>()> source);
}  // namespace kuv::controller::sedatastore
