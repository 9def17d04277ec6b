/*
 * Answers where a cluster service runs by reading the cluster-state redis of the nodes. Create
 * pings the local redis and makes one client for each node name; the later calls only read through
 * these clients. Status finds the leader, reads the service's command from the leader's redis and
 * then asks each node named there for its own status. GetServiceNodes keeps the nodes that are up,
 * and GetIpOfServiceMaster takes the first of those. Status reports errors, while the calls built
 * on it turn them into empty lists or "localhost".
 */
#include "infra/service_state_info.h"

#include <glog/logging.h>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "infra/endpoints.h"
#include "infra/logging.h"
#include "infra/texts.h"
#include "utils/strings.h"

namespace kuv::infra {
namespace {

constexpr int kUpgradeCompleted = 20;

// A JSON member that must be a list of texts; a missing member is empty.
absl::Status TextList(const nlohmann::json& obj, const char* member, std::string_view service,
                      std::vector<std::string>* out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_array()) {
    return absl::InvalidArgumentError(
        absl::StrCat("service command of ", std::string(service), ": \"", member, "\" is not a list"));
  }
  for (const nlohmann::json& e : *it) {
    if (!e.is_string()) {
      return absl::InvalidArgumentError(absl::StrCat("service command of ", std::string(service), ": \"",
                                                     member, "\" holds a value that is not a text"));
    }
    // Values are appended as they are checked, so out may be partly filled when an error follows.
    // ParseServiceCommand then gives up the whole command.
    out->push_back(e.get<std::string>());
  }
  return absl::OkStatus();
}

// Go's Atoi: an optional sign and decimal digits; anything else is 0.
int DecimalOrZero(std::string_view s) {
  // A plus is dropped unless a minus follows, so "+20" is parsed as "20", while "+-5" is not
  // turned into "-5".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int v = 0;
  return utils::ParseDecimal(s, &v) ? v : 0;
}

}  // namespace

absl::StatusOr<std::unique_ptr<ServiceStateInfo>> ServiceStateInfo::Create(const Options& options) {
  std::unique_ptr<ServiceStateInfo> s(new ServiceStateInfo());
  s->port_ = options.port > 0 ? options.port : PortFor(kClusterStateRedis, kClusterStateRedisPort);
  s->zk_map_ = GetZkServersMap();
  RedisClientAndPing local = MakeRedisClient(options.local_host, s->port_, options.client);
  // Only the local redis must answer. A node whose ping fails below is logged and its client kept,
  // so later reads still try it.
  if (!local.ping.ok()) return local.ping;
  s->local_client_ = std::move(local.client);
  for (const auto& [key, entry] : s->zk_map_) {
    // Both maps are keyed by the entry's name, not by its key in the node map, because the leader
    // and followers of a command are looked up by that name. If two entries share a name, the
    // later one wins.
    s->node_ip_map_.insert_or_assign(entry.name, entry);
    RedisClientAndPing node = MakeRedisClient(entry.name, s->port_, options.client);
    if (!node.ping.ok()) {
      LOG(INFO) << absl::StrFormat(kUnableToGetRedisClient, entry.name, s->port_, node.ping.message());
    }
    s->clients_.insert_or_assign(entry.name, std::move(node.client));
  }
  return s;
}

absl::StatusOr<std::string> ServiceStateInfo::FindLeader() const {
  // Asks the nodes in order of name and takes the first answer; a node that fails or holds no
  // leader is passed over.
  for (const auto& [name, client] : clients_) {
    absl::StatusOr<std::string> leader = client->Get(kClusterLeaderKey);
    if (leader.ok()) return leader;
  }
  return absl::NotFoundError(kNoClusterLeader);
}

absl::StatusOr<ServiceStateInfo::Command> ServiceStateInfo::GetCommand(std::string_view service) const {
  absl::StatusOr<std::string> leader = local_client_->Get(kClusterLeaderKey);
  // The other nodes are asked only when the local redis gives no leader.
  if (!leader.ok()) leader = FindLeader();
  if (!leader.ok()) return leader.status();
  auto client = clients_.find(*leader);
  if (client == clients_.end()) {
    return absl::NotFoundError(absl::StrCat("no cluster-state client for the leader ", *leader));
  }
  // The command is read from the leader's redis, not the local one, so a leader without a client
  // is an error above.
  absl::StatusOr<std::string> text = client->second->HGet(kServiceCommandKey, service);
  if (!text.ok()) return text.status();
  return ParseServiceCommand(service, *text);
}

// Only "leader" is required; the other members may be missing or null. For example,
// {"leader":"n1","processes":["db:5000"]} gives leader n1, one process, no followers and an empty
// instruction. Member names must match exactly.
absl::StatusOr<ServiceCommand> ParseServiceCommand(std::string_view service, std::string_view text) {
  // With exceptions off, bad text gives a discarded value, which is tested next, instead of a
  // throw.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return absl::InvalidArgumentError(
        absl::StrCat("service command of ", std::string(service), ": not valid JSON"));
  }
  if (!doc.is_object()) {
    return absl::InvalidArgumentError(
        absl::StrCat("service command of ", std::string(service), ": not a JSON object"));
  }
  ServiceCommand cmd;
  auto leader_member = doc.find("leader");
  if (leader_member == doc.end() || !leader_member->is_string()) {
    return absl::InvalidArgumentError(
        absl::StrCat("service command of ", std::string(service), ": \"leader\" is not a text"));
  }
  cmd.leader = leader_member->get<std::string>();
  if (absl::Status s = TextList(doc, "followers", service, &cmd.followers); !s.ok()) return s;
  if (absl::Status s = TextList(doc, "processes", service, &cmd.processes); !s.ok()) return s;
  auto instruction = doc.find("instruction");
  if (instruction != doc.end() && !instruction->is_null()) {
    if (!instruction->is_string()) {
      return absl::InvalidArgumentError(
          absl::StrCat("service command of ", std::string(service), ": \"instruction\" is not a text"));
    }
    cmd.instruction = instruction->get<std::string>();
  }
  return cmd;
}

std::string ServiceStateInfo::GetStatus(const std::shared_ptr<RedisClient>& client,
                                        std::string_view service) const {
  if (client == nullptr) return kStatusDown;
  absl::StatusOr<std::string> status = client->HGet(kServiceStatusKey, service);
  // A failed read counts as down, just like a node without a client.
  return status.ok() ? *std::move(status) : std::string(kStatusDown);
}

absl::StatusOr<ServiceStatusMap> ServiceStateInfo::Status(std::string_view service) const {
  absl::StatusOr<Command> cmd = GetCommand(service);
  if (!cmd.ok()) return cmd.status();
  ServiceStatusMap out;
  out.name = std::string(service);
  out.node_ips.push_back(cmd->leader);
  out.node_ips.insert(out.node_ips.end(), cmd->followers.begin(), cmd->followers.end());
  out.processes = cmd->processes;
  // Each round adds one element to every per-node list, which keeps their indexes aligned.
  // node_ips is complete before the loop and must not grow inside it, because node refers to one
  // of its elements.
  for (size_t i = 0; i < out.node_ips.size(); ++i) {
    const std::string& node = out.node_ips[i];
    out.roles.push_back(i == 0 ? kRoleMaster : kRoleSlave);
    auto entry = node_ip_map_.find(node);
    out.node_ids.push_back(entry != node_ip_map_.end() && entry->second.uuid ? *entry->second.uuid
                                                                             : std::string(kNodeIdVip));
    out.instructions.push_back(cmd->instruction);
    auto client = clients_.find(node);
    // A node outside the node file gets a null client, which GetStatus reports as down.
    out.clients.push_back(client != clients_.end() ? client->second : nullptr);
    out.statuses.push_back(GetStatus(out.clients.back(), service));
  }
  return out;
}

ServiceNodes ServiceStateInfo::GetServiceNodes(std::string_view service) const {
  ServiceNodes out;
  absl::StatusOr<ServiceStatusMap> status = Status(service);
  if (!status.ok()) {
    VLOG(1) << "status of " << service << ": " << status.status().message();
    return out;
  }
  for (size_t i = 0; i < status->node_ips.size(); ++i) {
    if (status->statuses[i] != kStatusUp) continue;
    out.node_ids.push_back(status->node_ids[i]);
    out.node_ips.push_back(status->node_ips[i]);
  }
  for (const std::string& process : status->processes) {
    std::vector<std::string> parts = absl::StrSplit(process, ':');
    // The port is the second part: "db:5000" gives "5000", and a process without a colon is left
    // out.
    if (parts.size() >= 2) out.ports.emplace_back(parts[1]);
  }
  return out;
}

std::string ServiceStateInfo::GetIpOfServiceMaster(std::string_view service) const {
  const ServiceNodes nodes = GetServiceNodes(service);
  if (nodes.node_ips.empty()) return kLocalhost;
  // The command's leader comes first in the list, so it is chosen when it is up. With leader n1
  // down and follower n2 up, the answer is n2.
  const std::string& master = nodes.node_ips.front();
  if (absl::EndsWith(master, kClusterLocalSuffix)) return master;
  // Looks in the node map as it is now, not in the copy taken by Create.
  const ZkServersMap now = GetZkServersMap();
  auto it = now.find(master);
  // A master that is no member key is named by its host already.
  return it != now.end() ? it->second.name : master;
}

int ServiceStateInfo::GetUpgradeState() {
  absl::StatusOr<std::map<std::string, std::string>> journal = local_client_->HGetAll(kUpgradeJournalKey);
  if (!journal.ok()) return kUpgradeCompleted;
  auto it = journal->find(kUpgradeJournalState);
  if (it == journal->end()) return kUpgradeCompleted;
  // A missing state counts as completed, but a state that is present and not a number gives 0.
  return DecimalOrZero(it->second);
}

ServiceStateInfo& GetServiceStateInfo() {
  static std::once_flag once;
  static ServiceStateInfo* info = nullptr;
  // Threads that arrive during the first call wait here until info is set, so none of them sees
  // the null pointer.
  std::call_once(once, [] {
    absl::StatusOr<std::unique_ptr<ServiceStateInfo>> made = ServiceStateInfo::Create({});
    if (!made.ok()) Fatal(absl::StrCat("cluster state ", made.status().message()));
    info = made->release();  // lives until the process ends
  });
  return *info;
}

}  // namespace kuv::infra
