/*
 * Keeps a map of which nodes run each service, with their processes, and passes a copy to the
 * callback when it changes. Each node that answers gets its own thread, which subscribes to the
 * node's redis and re-reads the service commands on every message; one more thread retries the
 * nodes that could not be added. The shared maps change under l_. Snapshots are numbered under
 * that lock and delivered after it is released, and Deliver drops those that arrive late. After
 * Stop, nothing more is added, removed or synced.
 */
#include "infra/service_watcher.h"

#include <glog/logging.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "infra/endpoints.h"
#include "infra/texts.h"
#include "utils/log_safe.h"
#include "utils/start_thread.h"
#include "utils/strings.h"

namespace kuv::infra {
namespace {

// What the watcher reads of a service command.
struct CommandRecord {
  std::vector<std::string> processes;
  std::string instruction;
};

// Decodes a service command into the record; member names match in any
// letter case, and the last member naming a field wins. nullopt when the
// text is not JSON or a field has the wrong kind.
std::optional<CommandRecord> DecodeRecord(const std::string& text) {
  // The ordered type keeps members in the order of the text. Names differing only in case, such as
  // "processes" and "Processes", fill the same field, and sorted members would let the wrong one
  // come last.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  CommandRecord rec;
  // A JSON null decodes to an empty record, so the service counts as not running there without a
  // malformed-command log line.
  if (doc.is_null()) return rec;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    if (absl::EqualsIgnoreCase(key, "Processes")) {
      rec.processes.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) return std::nullopt;
      for (const nlohmann::ordered_json& p : value) {
        if (!p.is_string()) return std::nullopt;
        rec.processes.push_back(p.get<std::string>());
      }
    } else if (absl::EqualsIgnoreCase(key, "Instruction")) {
      // A null instruction leaves an earlier value standing, whereas a null process list empties
      // the field.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      rec.instruction = value.get<std::string>();
    }
  }
  return rec;
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

bool AreServiceMapsEqual(const ServiceMap& a, const ServiceMap& b) {
  // Same nodes, and for each the same list, element by element.
  return a == b;
}

ServiceWatcher::ServiceWatcher(Options options)
    : options_(std::move(options)),
      port_(options_.port > 0 ? options_.port : PortFor(kClusterStateRedis, kClusterStateRedisPort)) {}

ServiceWatcher::~ServiceWatcher() {
  Stop();
  // The deferred thread can still be adding nodes or retiring threads, so it is joined before the
  // two lists are taken over for the last time.
  if (deferred_.joinable()) {
    deferred_.request_stop();
    deferred_.join();
  }
  std::map<std::string, NodeWatch> clients;
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(l_);
    clients.swap(clients_);
    retired.swap(retired_);
  }
  // Joined here, without l_, which the threads may be waiting for.
  clients.clear();
  retired.clear();
}

// Only asks the threads to end and does not wait for them; the destructor joins them.
void ServiceWatcher::Stop() { stop_.request_stop(); }

void ServiceWatcher::Initialize(std::vector<std::string> services, std::vector<std::string> nodes,
                                Callback callback) {
  // Set without a lock, so it must come before UpdateNodes starts the threads that read it through
  // Deliver.
  callback_ = std::move(callback);
  {
    std::lock_guard lock(l_);
    services_ = std::move(services);
    deferred_sync_ = false;
  }
  // The first callback, if anything is found running, is made on the calling thread before
  // Initialize returns.
  UpdateNodes(std::move(nodes));
  deferred_ = std::jthread([this](std::stop_token stop) { RunDeferredSync(stop); });
}

void ServiceWatcher::UpdateNodes(std::vector<std::string> nodes) {
  Snapshot snapshot;
  bool changed = false;
  {
    std::lock_guard lock(l_);
    nodes_ = std::set<std::string>(nodes.begin(), nodes.end());
    changed = SyncNodesClients();
    if (changed) snapshot = TakeSnapshot();
  }
  // Delivered after l_ is released, so a slow callback does not block access to the shared maps.
  if (changed) Deliver(snapshot);
}

bool ServiceWatcher::SyncNodesClients() {
  if (stopped()) return false;
  // Cleared before the pass and set again by AddNode on failure, so afterwards it tells whether
  // another try is due.
  deferred_sync_ = false;
  bool changed = false;
  for (const std::string& node : nodes_) {
    if (!clients_.contains(node) && AddNode(node)) changed = true;
  }
  // Names are collected first because RemoveNode erases from clients_, which would invalidate the
  // iterator of a loop over it.
  std::vector<std::string> gone;
  for (const auto& [node, watch] : clients_) {
    if (!nodes_.contains(node)) gone.push_back(node);
  }
  for (const std::string& node : gone) {
    if (RemoveNode(node)) changed = true;
  }
  LOG(INFO) << absl::StrFormat(kFinishedSync, BoolText(changed), BoolText(deferred_sync_));
  return changed;
}

bool ServiceWatcher::AddNode(const std::string& node) {
  if (stopped()) return false;
  RedisClientAndPing made = MakeRedisClient(node, port_, options_.client);
  if (!made.ping.ok()) {
    deferred_sync_ = true;
    return false;
  }
  // The thread holds its own reference to the client, which therefore outlives the node's entry.
  // Callers hold l_, so the new thread cannot reach its first SyncClient before the entry below is
  // in place.
  auto thread = utils::StartThread(
      [this, node, client = made.client](std::stop_token removed) { WatchNode(removed, node, client); });
  if (!thread.ok()) {
    // Added again by the deferred sync, as a node that does not answer.
    LOG(ERROR) << absl::StrFormat(kCannotWatchNode, utils::LogSafe(node), thread.status().message());
    deferred_sync_ = true;
    return false;
  }
  NodeWatch& watch = clients_[node];
  watch.client = made.client;
  watch.thread = std::move(*thread);
  LOG(INFO) << absl::StrFormat(kAddedNode, utils::LogSafe(node));
  // Reads the node's commands now, so its services are known without waiting for a message.
  return SyncClient(node);
}

bool ServiceWatcher::RemoveNode(const std::string& node) {
  if (stopped()) return false;
  bool changed = false;
  for (auto& [service, map] : services_map_) {
    if (map.erase(node) > 0) changed = true;
  }
  auto it = clients_.find(node);
  if (it != clients_.end()) {
    it->second.thread.request_stop();  // closes its subscription at once
    // Erasing the entry with the thread still in it would join the thread under l_, which that
    // thread may be waiting for. It is moved to retired_ and joined later by ReapRetired.
    retired_.push_back(std::move(it->second.thread));
    clients_.erase(it);
  }
  LOG(INFO) << absl::StrFormat(kRemovedNode, utils::LogSafe(node));
  return changed;
}

bool ServiceWatcher::SyncClient(const std::string& node) {
  if (stopped()) return false;
  auto watch = clients_.find(node);
  if (watch == clients_.end()) return false;
  RedisClient& client = *watch->second.client;
  bool changed = false;
  for (const std::string& service : services_) {
    absl::StatusOr<std::string> text = client.HGet(kServiceCommandKey, service);
    if (!text.ok() && !IsRedisNil(text.status())) {
      // A read that failed tells nothing about the node: what it was last
      // seen running stays until a read answers.
      LOG(ERROR) << absl::StrFormat(kUnableToObtainServiceCommand, utils::LogSafe(node), text.status().message());
      continue;
    }
    // Stays empty when the node has no command for the service, which then counts as not running
    // there.
    std::optional<CommandRecord> rec;
    if (text.ok()) {
      rec = DecodeRecord(*text);
      // Counts as not running; say so, or the node's processes leave the
      // service without a word.
      if (!rec.has_value()) {
        LOG(ERROR) << absl::StrFormat(kMalformedServiceCommand, utils::LogSafe(service), utils::LogSafe(node),
                                      utils::LogSafe(*text));
      }
    }
    const bool runs = rec.has_value() && utils::ToLowerUnicode(rec->instruction) == kStatusUp;
    if (!runs) {
      auto entry = services_map_.find(service);
      if (entry == services_map_.end()) continue;
      if (entry->second.erase(node) > 0) changed = true;
      // A service that no node runs any more leaves the map altogether.
      if (entry->second.empty()) services_map_.erase(entry);
      continue;
    }
    ServiceMap& map = services_map_[service];
    std::vector<std::string> processes = std::move(rec->processes);
    // Put into one order without repeats, so that a command listing the same processes differently
    // is no change: ["b:2","a:1","b:2"] and ["a:1","b:2"] compare as equal.
    std::sort(processes.begin(), processes.end());
    processes = utils::Deduped(processes);
    static const auto* const kNone = new std::vector<std::string>();  // outlives the watcher threads
    auto current = map.find(node);
    if (!utils::IsSame(current == map.end() ? *kNone : current->second, processes)) {
      map[node] = std::move(processes);
      changed = true;
    }
  }
  return changed;
}

// Must run under l_, in the same hold as the change, so that a higher number means a later state.
ServiceWatcher::Snapshot ServiceWatcher::TakeSnapshot() { return Snapshot{++seq_, services_map_}; }

void ServiceWatcher::Deliver(const Snapshot& snapshot) {
  std::lock_guard lock(deliver_mu_);
  // Threads may get here out of order: if snapshot 5 was delivered first, snapshot 4 is dropped.
  // The lock is held during the callback, so calls from different threads do not overlap.
  if (stopped() || snapshot.seq <= delivered_seq_) return;  // a newer one went out already
  delivered_seq_ = snapshot.seq;
  if (callback_) callback_(snapshot.map);
}

// Waits for options_.pause and returns true, or returns false once the watcher or the other token
// is stopped.
bool ServiceWatcher::Pause(std::stop_token other) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Must be set up before mu is locked below: if other has already stopped, the callback runs
  // right here and takes mu itself. Taking mu before notifying keeps the wake-up from slipping in
  // between the waiter's test and its sleep.
  std::stop_callback wake(other, [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop_.get_token(), options_.pause, [&] { return other.stop_requested(); });
  return !stopped() && !other.stop_requested();
}

void ServiceWatcher::ReapRetired() {
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(l_);
    retired.swap(retired_);
  }
  // Joined without l_, since a retired thread may need that lock once more before it sees its stop
  // request.
  retired.clear();  // joins
}

void ServiceWatcher::RunDeferredSync(std::stop_token stop) {
  while (!stop.stop_requested() && !stopped()) {
    Snapshot snapshot;
    bool changed = false;
    {
      std::lock_guard lock(l_);
      // A round without a failed node skips the sync and only joins retired threads.
      if (deferred_sync_) {
        changed = SyncNodesClients();
        if (changed) snapshot = TakeSnapshot();
      }
    }
    if (changed) Deliver(snapshot);
    ReapRetired();
    if (!Pause(stop)) return;
  }
}

// Runs one node's thread: subscribe, re-read the commands on each message, and after an error drop
// the subscription, pause and start over. The confirmations of a new subscription also trigger a
// read, so changes made while there was none are picked up.
void ServiceWatcher::WatchNode(std::stop_token removed, std::string node,
                               std::shared_ptr<RedisClient> client) {
  auto ended = [&] { return removed.stop_requested() || stopped(); };
  while (!ended()) {
    std::unique_ptr<RedisSubscription> sub;
    absl::Status error;
    absl::StatusOr<std::unique_ptr<RedisSubscription>> made = client->NewSubscription();
    if (made.ok()) {
      sub = *std::move(made);
      const std::vector<std::string> patterns = {kServicePattern};
      const std::vector<std::string> channels = {kLocalCmdqChannel};
      error = sub->PSubscribe(patterns);
      if (error.ok()) error = sub->Subscribe(channels);
    } else {
      error = made.status();
    }
    if (!error.ok()) {
      LOG(ERROR) << kErrorSubscribingCmdq << error.message();
    } else {
      // Receive is given only the node's own token, so a stop of the whole watcher has to close
      // the subscription to end a blocked wait. The callback is gone before sub is reset below,
      // because it ends with this block.
      std::stop_callback close_on_stop(stop_.get_token(), [&sub] { sub->Close(); });
      // Every message counts, confirmations included: each one re-reads
      // the node's commands.
      for (;;) {
        if (ended()) return;
        absl::StatusOr<RedisPubSubMessage> msg = sub->Receive(removed);
        if (ended()) return;
        if (!msg.ok()) {
          LOG(ERROR) << absl::StrFormat(kErrorReceivingPubsub, utils::LogSafe(node), msg.status().message());
          break;
        }
        Snapshot snapshot;
        bool changed = false;
        {
          std::lock_guard lock(l_);
          // Tested again under l_: RemoveNode requests the stop while holding that lock, so a
          // thread that waited here does not sync a node that has just been removed.
          if (ended()) return;
          changed = SyncClient(node);
          if (changed) {
            LOG(INFO) << absl::StrFormat(kNodeChanged, utils::LogSafe(node));
            snapshot = TakeSnapshot();
          }
        }
        if (changed) Deliver(snapshot);
      }
    }
    sub.reset();
    if (!Pause(removed)) return;
  }
}

}  // namespace kuv::infra
