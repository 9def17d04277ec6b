/*
 * Keeps one redis client per cluster node and loops over three steps: find the leader, watch it,
 * pause. The search puts the leader's name in active_server_; the watch looks that name up in
 * clients_ and compares it with active_members_, which a successful reading of the hash replaces.
 * The steps pass their results on through these fields without a lock, so they have to stay on one
 * thread. Redis errors are logged and at most end the current watch; a stop request is what ends
 * the loop.
 */
#include "infra/cluster_watcher.h"

#include <glog/logging.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "infra/cluster_nodes.h"
#include "infra/endpoints.h"
#include "infra/texts.h"
#include "utils/log_safe.h"

namespace kuv::infra {
namespace {

// A pause follows each fruitless pass, the last one too: with the default 5 s, a search without an
// answer takes at least 15 s, and Run adds another 5 s before the next.
constexpr int kSearchPasses = 3;

// A list in its plain text form: "[a b c]".
std::string ListText(const std::vector<std::string>& list) {
  return absl::StrCat("[", absl::StrJoin(list, " "), "]");
}

}  // namespace

// Gives one name per array element, so a null element or an object without an "Ip" yields an empty
// name: [{"ip":"a"},null,{}] becomes "a", "", "".
absl::StatusOr<std::vector<std::string>> ParseNodeList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // The ordered variant keeps the members as they stand in the text; the plain json type sorts
  // them by key, and "the last one wins" below would then follow the alphabet.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("member list: not valid JSON");
  if (!doc.is_array()) return absl::InvalidArgumentError("member list: not a JSON array");
  for (const nlohmann::ordered_json& node : doc) {
    std::string ip;
    if (!node.is_null()) {
      if (!node.is_object()) return absl::InvalidArgumentError("member list: an element is not an object");
      // The last member that names the field wins, whatever its letter case.
      for (const auto& [key, value] : node.items()) {
        if (!absl::EqualsIgnoreCase(key, "Ip")) continue;
        // A null does not erase a name found earlier: {"Ip":"a","IP":null} still gives "a".
        if (value.is_null()) continue;
        if (!value.is_string()) return absl::InvalidArgumentError("member list: an \"Ip\" is not a text");
        ip = value.get<std::string>();
      }
    }
    out.push_back(std::move(ip));
  }
  return out;
}

ClusterWatcher::ClusterWatcher(Options options) : options_(std::move(options)) {}

ClusterWatcher::~ClusterWatcher() {
  // The stop has to come before the join: Run watches stop_, not the jthread's own token, so the
  // thread would otherwise loop on and the join would not return.
  Stop();
  if (thread_.joinable()) thread_.join();
}

void ClusterWatcher::Stop() { stop_.request_stop(); }

bool ClusterWatcher::Pause() {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local condition variable and the predicate stays false, so the wait ends
  // by the timeout or by the stop token.
  cv.wait_for(lock, stop_.get_token(), options_.pause, [] { return false; });
  return !stopped();
}

void ClusterWatcher::Initialize(bool async, Callback callback) {
  callback_ = std::move(callback);
  clients_.clear();
  const int port = options_.port > 0 ? options_.port : PortFor(kClusterStateRedis, kClusterStateRedisPort);
  for (const std::string& name : GetZkServersList()) {
    LOG(INFO) << absl::StrFormat(kCreatingClient, utils::LogSafe(name));
    RedisClientAndPing made = MakeRedisClient(name, port, options_.client);
    if (!made.ping.ok()) {
      LOG(INFO) << absl::StrFormat(kUnableToConnectServer, utils::LogSafe(name), made.ping.message());
    }
    // A node whose ping failed is entered all the same, so that later searches ask it again.
    clients_.insert_or_assign(name, std::move(made.client));
  }
  // The thread starts only after callback_ and clients_ are filled, which is why it can use them
  // without a lock.
  if (async) {
    thread_ = std::jthread([this] { Run(); });
  } else {
    Run();
  }
}

void ClusterWatcher::Run() {
  while (!stopped()) {
    FindActiveServer();
    WatchActiveServer();
    if (!Pause()) return;
  }
}

// Asks the nodes in name order and takes the first answer. When none answers, active_server_ keeps
// its earlier value and the watch tries that one.
void ClusterWatcher::FindActiveServer() {
  LOG(INFO) << kLookingForActiveServer;
  for (int pass = 0; pass < kSearchPasses; ++pass) {
    for (const auto& [name, client] : clients_) {
      if (stopped()) return;
      absl::StatusOr<std::string> leader = client->HGet(kClusterInfoKey, kMembersLeader);
      if (leader.ok()) {
        active_server_ = *std::move(leader);
        // Before the first reading the member list is empty; without this seed ActiveServerIsValid
        // would refuse the leader, and the reading that fills the list would never be reached.
        if (active_members_.empty()) active_members_ = {active_server_};
        return;
      }
      LOG(INFO) << absl::StrFormat(kNoLeaderInfo, utils::LogSafe(name), leader.status().message());
    }
    if (!Pause()) return;
  }
}

bool ClusterWatcher::ActiveServerIsValid() {
  for (const std::string& member : active_members_) {
    if (member == active_server_) return true;
  }
  LOG(INFO) << absl::StrFormat(kActiveServerNotMember, utils::LogSafe(active_server_),
                               utils::LogSafe(ListText(active_members_)));
  return false;
}

// A failed reading leaves both member lists as they were and skips the callback. The leader read
// here goes to the callback only; active_server_ changes in FindActiveServer alone.
void ClusterWatcher::QueryActiveServers() {
  if (stopped()) return;
  auto client = clients_.find(active_server_);
  if (client == clients_.end()) return;
  absl::StatusOr<std::map<std::string, std::string>> info = client->second->HGetAll(kClusterInfoKey);
  absl::StatusOr<std::vector<std::string>> configured;
  absl::StatusOr<std::vector<std::string>> active;
  if (info.ok()) {
    auto field = [&](const char* name) {
      auto it = info->find(name);
      // A missing field counts as empty text and so as an empty list. With no active members, the
      // next validity check ends the watch.
      return it == info->end() ? std::string() : it->second;
    };
    configured = ParseNodeList(field(kMembersConfigured));
    active = ParseNodeList(field(kMembersActive));
    leader_ = field(kMembersLeader);
  }
  // The two lists hold a placeholder error until they are parsed, so the status of the hash read
  // has to be looked at first.
  const absl::Status error = !info.ok()         ? info.status()
                             : !configured.ok() ? configured.status()
                                                : active.status();
  if (!error.ok()) {
    LOG(ERROR) << absl::StrFormat(kUnableToProcessActiveInfo, error.message());
    return;
  }
  configured_members_ = *std::move(configured);
  active_members_ = *std::move(active);
  if (callback_) callback_(configured_members_, active_members_, leader_);
}

void ClusterWatcher::WatchActiveServer() {
  if (stopped() || !ActiveServerIsValid()) return;
  LOG(INFO) << absl::StrFormat(kWatching, utils::LogSafe(active_server_));
  auto client = clients_.find(active_server_);
  if (client == clients_.end()) return;

  // A subscription that cannot be made shows as the first receive's error,
  // after the first reading of the hash.
  std::unique_ptr<RedisSubscription> sub;
  absl::Status sub_error;
  // Subscribing before the first reading matters: a change between the two raises an event, while
  // in the reverse order it could go unseen until the next change.
  absl::StatusOr<std::unique_ptr<RedisSubscription>> made = client->second->NewSubscription();
  if (made.ok()) {
    sub = *std::move(made);
    const std::vector<std::string> patterns = {kClusterInfoPattern};
    sub_error = sub->PSubscribe(patterns);
  } else {
    sub_error = made.status();
  }

  while (!stopped()) {
    if (!ActiveServerIsValid()) return;
    QueryActiveServers();
    if (!sub_error.ok()) {
      LOG(ERROR) << absl::StrFormat(kExitingWatch, sub_error.message());
      return;
    }
    // sub is null only when NewSubscription failed, and then sub_error has already ended the watch
    // above.
    absl::StatusOr<RedisPubSubMessage> msg = sub->Receive(stop_.get_token());
    if (!msg.ok()) {
      // A stop also surfaces as a failed receive; that is a normal end and is not logged as an
      // error.
      if (!stopped()) LOG(ERROR) << absl::StrFormat(kExitingWatch, msg.status().message());
      return;
    }
    LOG(INFO) << absl::StrFormat(kMessageReceived, msg->ToText());
  }
}

}  // namespace kuv::infra
