// MirrorSe: a stand-in SE that keeps what it is served as a service engine
// does, so that a test can compare it with what the datastore holds. It
// syncs, keeps the services its Sync lists, reads the pools it watches at
// the version its Sync gave (Get), subscribes from that version and takes
// each notification in: a watched pool's new content, a service's view
// coming or going. A notification without its object (as the fast-forward
// sends them, and a removal) is read with Get at its version: an object not
// found there is gone, unless the answer asks it to sync again (a reload
// was installed since it synced). Whenever its stream ends, or a read
// fails, it syncs again. Every content of a watched pool it was served is kept in order.
// It can be held between a sync and its reads, as an SE whose reads come
// late, or between its reads and its subscribe. It can acknowledge each
// version it takes, as service engines do. Its link can break once right
// before, or right after, a notification it names: before, it never reads
// that notification (the link died with it on its way); either way it
// comes back at the version it reached, at once or when let go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pool.pb.h"
#include "se_datastore_rpc.pb.h"
#include "tests/support/se_datastore_standin.h"

namespace kuv::controller::sedatastore {

class MirrorSe {
 public:
  // REQUIRES: standin outlives the mirror. resubscribe: a stream that ends
  // otherwise than with code 5 (it broke, the worker went) is opened again
  // at the last version the SE took, without a sync, as a service engine
  // does; only code 5 makes it sync again.
  // read_delay: how long the SE takes between a sync and its reads (an SE
  // that reads many objects first).
  MirrorSe(testing::SeDatastoreStandin& standin, std::vector<std::string> pools, bool resubscribe = false,
           std::chrono::milliseconds read_delay = std::chrono::milliseconds(0))
      : standin_(standin), pools_(std::move(pools)), resubscribe_(resubscribe), read_delay_(read_delay) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~MirrorSe() {
    thread_.request_stop();
    thread_.join();
  }
  MirrorSe(const MirrorSe&) = delete;
  MirrorSe& operator=(const MirrorSe&) = delete;

  const std::string& uuid() const { return standin_.uuid(); }
  // The services the SE holds a view of.
  std::set<std::string> Services() const {
    std::lock_guard lock(mu_);
    return services_;
  }
  // The watched pool as the SE holds it (none: gone, or never served).
  std::optional<Pool> PoolNow(const std::string& uuid) const {
    std::lock_guard lock(mu_);
    auto it = now_.find(uuid);
    if (it == now_.end()) return std::nullopt;
    return it->second;
  }
  // Every content of the watched pool the SE was served, in order.
  std::vector<Pool> Served(const std::string& uuid) const {
    std::lock_guard lock(mu_);
    auto it = served_.find(uuid);
    return it == served_.end() ? std::vector<Pool>{} : it->second;
  }
  int Syncs() const { return syncs_.load(); }
  // Holds the SE after its next sync, before it reads at the sync's
  // version, until ReadOn.
  void HoldAfterSync() { Hold(false); }
  // Holds the SE after its next sync and its reads, before it subscribes,
  // until ReadOn; HeldAfterSync tells when it is held.
  void HoldBeforeSubscribe() { Hold(true); }
  // The version of the sync the SE is held after (none: not held yet).
  std::optional<int64_t> HeldAfterSync() const {
    std::lock_guard lock(mu_);
    return held_at_;
  }
  void ReadOn() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      hold_broken_ = false;
    }
    held_cv_.notify_all();
  }
  // Reads the file at path whenever it is told of it (a notification that
  // names it), as an SE reads its geo database, and keeps what it read.
  void ReadFile(std::string path) {
    std::lock_guard lock(mu_);
    file_ = std::move(path);
  }
  // What it read of the file last ("<none>": not there); none: never told.
  std::optional<std::string> FileNow() const {
    std::lock_guard lock(mu_);
    return file_read_;
  }
  // Sends back each version it takes from now on.
  void AcknowledgeVersions() { acknowledge_ = true; }
  // The link breaks once, right before (after false) or right after the
  // next notification that match takes; with hold, the SE then waits for
  // ReadOn before it subscribes again.
  void BreakAt(std::function<bool(const SeDatastoreNotification&)> match, bool after, bool hold) {
    std::lock_guard lock(mu_);
    break_at_ = std::move(match);
    break_after_ = after;
    break_hold_ = hold;
    broke_ = false;
  }
  // Whether that break came; the version the SE reached then.
  std::optional<int64_t> Broke() const {
    std::lock_guard lock(mu_);
    return broke_ ? std::optional<int64_t>(broke_at_) : std::nullopt;
  }

 private:
  void Hold(bool after_reads) {
    std::lock_guard lock(mu_);
    hold_ = true;
    hold_after_reads_ = after_reads;
    held_at_.reset();
  }
  // Waits while held at this point of a sync at version.
  void HeldHere(std::stop_token& stop, bool after_reads, int64_t version) {
    std::unique_lock lock(mu_);
    if (!hold_ || hold_after_reads_ != after_reads) return;
    held_at_ = version;
    held_cv_.wait(lock, stop, [this] { return !hold_; });
  }

  void Take(const std::string& uuid, std::optional<Pool> pool) {
    std::lock_guard lock(mu_);
    if (!pool) {
      now_.erase(uuid);
      return;
    }
    now_[uuid] = *pool;
    served_[uuid].push_back(std::move(*pool));
  }
  bool Watched(const std::string& uuid) const {
    for (const std::string& p : pools_) {
      if (p == uuid) return true;
    }
    return false;
  }

  // A code 5 that tells the SE to sync again, not that an object is gone.
  static bool SyncAgain(const grpc::Status& s) {
    const std::string& text = s.error_message();
    constexpr std::string_view kTail = "; sync again";
    return s.error_code() == grpc::StatusCode::NOT_FOUND && text.size() >= kTail.size() &&
           text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0;
  }

  void Run(std::stop_token stop) {
    // Where the next stream starts when no sync comes first.
    std::optional<int64_t> at;
    while (!stop.stop_requested()) {
      if (at && Follow(stop, at)) continue;
      SeDatastoreSyncRsp rsp;
      if (!standin_.Sync(&rsp).ok()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      HeldHere(stop, false, rsp.version());
      if (stop.stop_requested()) return;
      if (read_delay_.count() > 0) std::this_thread::sleep_for(read_delay_);
      // What the SE reads after a sync: each watched pool at the version.
      bool read = true;
      std::vector<std::pair<std::string, std::optional<Pool>>> pools;
      for (const std::string& uuid : pools_) {
        SeDatastoreObject got;
        grpc::Status s = standin_.Get("pool", uuid, rsp.version(), &got);
        if (s.error_code() == grpc::StatusCode::NOT_FOUND && !SyncAgain(s)) {
          pools.emplace_back(uuid, std::nullopt);
        } else if (s.ok()) {
          pools.emplace_back(uuid, got.pool_object());
        } else {
          read = false;
          break;
        }
      }
      if (!read) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ++syncs_;
      {
        std::lock_guard lock(mu_);
        services_ = std::set<std::string>(rsp.vs_uuids().begin(), rsp.vs_uuids().end());
      }
      for (auto& [uuid, pool] : pools) Take(uuid, std::move(pool));
      HeldHere(stop, true, rsp.version());
      if (stop.stop_requested()) return;
      at = rsp.version();
      if (!Follow(stop, at)) at.reset();
    }
  }

  // One stream from *at, taking in what it is sent (*at follows the
  // versions taken). True when the next stream may start at *at without a
  // sync: it ended otherwise than with code 5 and the SE resubscribes so.
  // Whether n is where the link breaks (before it, or after it), once.
  bool BreaksAt(const SeDatastoreNotification& n, bool after) {
    std::lock_guard lock(mu_);
    if (!break_at_ || break_after_ != after || !break_at_(n)) return false;
    break_at_ = nullptr;
    return true;
  }
  // The link broke with the SE at version: it comes back there, once let
  // go when held.
  bool Broken(std::stop_token& stop, std::unique_ptr<testing::SeDatastoreStandin::Stream> stream, int64_t version) {
    stream->Drop();
    std::unique_lock lock(mu_);
    broke_ = true;
    broke_at_ = version;
    if (break_hold_) {
      hold_broken_ = true;
      held_cv_.wait(lock, stop, [this] { return !hold_broken_; });
    }
    return resubscribe_ && !stop.stop_requested();
  }

  bool Follow(std::stop_token stop, std::optional<int64_t>& at) {
    auto stream = standin_.Subscribe(*at);
    bool read_failed = false;
    while (!stop.stop_requested() && !stream->Ended()) {
      std::optional<SeDatastoreNotification> n = stream->Next(std::chrono::milliseconds(50));
      if (!n) continue;
      if (BreaksAt(*n, false)) return Broken(stop, std::move(stream), *at);
      const bool breaks_after = BreaksAt(*n, true);
      if (n->has_filename()) {
        TakeFile(n->filename());
        if (breaks_after) return Broken(stop, std::move(stream), *at);
        continue;
      }
      const bool service = n->table() == "virtualservicese";
      if (!service && !(n->table() == "pool" && Watched(n->uuid()))) {
        if (n->version() > *at) at = n->version();
        Acknowledge(*stream, *at);
        if (breaks_after) return Broken(stop, std::move(stream), *at);
        continue;
      }
      if (!n->has_object()) {
        SeDatastoreObject got;
        grpc::Status s = standin_.Get(n->table(), n->uuid(), n->version(), &got);
        if (s.ok()) {
          *n->mutable_object() = std::move(got);
        } else if (s.error_code() != grpc::StatusCode::NOT_FOUND || SyncAgain(s)) {
          read_failed = true;
          break;
        }
      }
      if (n->version() > *at) at = n->version();
      if (service) {
        std::lock_guard lock(mu_);
        if (n->has_object()) {
          services_.insert(n->uuid());
        } else {
          services_.erase(n->uuid());
        }
      } else {
        Take(n->uuid(), n->has_object() ? std::optional<Pool>(n->object().pool_object()) : std::nullopt);
      }
      Acknowledge(*stream, *at);
      if (breaks_after) return Broken(stop, std::move(stream), *at);
    }
    if (!resubscribe_ || read_failed || stop.stop_requested()) return false;
    const grpc::Status ended = stream->Wait();
    if (ended.error_code() == grpc::StatusCode::NOT_FOUND) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }

  void TakeFile(const std::string& name) {
    std::string path;
    {
      std::lock_guard lock(mu_);
      path = file_;
    }
    if (path.empty() || name != path) return;
    std::ifstream in(path);
    std::string read = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
    std::lock_guard lock(mu_);
    file_read_ = std::move(read);
  }
  void Acknowledge(testing::SeDatastoreStandin::Stream& stream, int64_t version) {
    if (acknowledge_) stream.Send(standin_.uuid(), version);
  }

  testing::SeDatastoreStandin& standin_;
  const std::vector<std::string> pools_;
  const bool resubscribe_;
  const std::chrono::milliseconds read_delay_;
  mutable std::mutex mu_;
  std::set<std::string> services_;
  std::map<std::string, Pool> now_;
  std::map<std::string, std::vector<Pool>> served_;
  std::atomic<int> syncs_{0};
  std::condition_variable_any held_cv_;
  bool hold_ = false;
  bool hold_after_reads_ = false;
  std::optional<int64_t> held_at_;
  std::atomic<bool> acknowledge_{false};
  std::string file_;
  std::optional<std::string> file_read_;
  std::function<bool(const SeDatastoreNotification&)> break_at_;
  bool break_after_ = false;
  bool break_hold_ = false;
  bool hold_broken_ = false;
  bool broke_ = false;
  int64_t broke_at_ = 0;
  std::jthread thread_;  // last: stopped first
};

}  // namespace kuv::controller::sedatastore
