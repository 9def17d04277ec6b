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
  // is open then (it may be between its Sync and its Subscribe, or its
  // stream down, or its queue may be lost with a stream that ends):
  //  - changes of what the SE may hold that the store made without a
  //    diff row (after a reload: a held-back object dropped, kept with
  //    other content, taken back, read again), as the SE is told of them
  //    (table and uuid), each with the store's version when it was last
  //    made: told again at a new subscription at or below that version,
  //    and at any new subscription until one of its notifications has
  //    been written to the SE;
  //  - changes of a file the SE reaches, one per file (the last change's
  //    notification, which names only the file; for an SE a run takes
  //    back at its record without a Sync, every file it reaches): told at
  //    a new subscription until that notification has been written to the SE,
  //    and then never again, so that an SE that reconnects is not told to
  //    read a large file it read already.
  // A Sync lets go of all: the SE reads the store, and the files, as they
  // stand after every change noted before it.
  void NoteChangeWithoutRow(const std::string& table, const std::string& uuid, int64_t version);
  void NoteFileChanged(const NotificationPtr& n);
  // What a new subscription at version is told, after its fast-forward:
  // the changes without a row as notifications at now (table and uuid, no
  // object, so that the SE reads each as it stands now), then the files.
  // The changes without a row made below version that were written to the
  // SE are let go: it holds a later state, with them in it.
  std::vector<NotificationPtr> MissedSince(int64_t version, int64_t now);
  // sent was written to the SE on one of its streams: what it tells is no
  // longer owed. True when the SE was owed something and no longer is.
  bool Written(const NotificationPtr& sent);
  // Something noted is not yet written to the SE: what it holds is not
  // what the store's rows up to its version give.
  bool Owes() const;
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

  bool OwesLocked() const ABSL_SHARED_LOCKS_REQUIRED(mu_);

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
    bool written = false;  // since it was last made
  };
  absl::flat_hash_map<std::pair<std::string, std::string>, WithoutRow> without_row_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, NotificationPtr> files_changed_ ABSL_GUARDED_BY(mu_);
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
