// ServiceStateInfo: the process-wide reader of the cluster-state redis, the
// small redis on every controller node that says which node leads the
// cluster, which nodes run each cluster service and whether it is up there,
// and how far an upgrade has got. Every redis and database of the worker is
// found through it by cluster-service name.
//
// Its nodes and clients are fixed when it is made (from the node file as it
// was then); nothing is cached between calls: every answer reads the leader,
// the service's command and each node's status afresh.
//
// Thread-safe: read-only after construction; any method may run from many
// threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "infra/cluster_nodes.h"
#include "infra/redis_client.h"
#include "upgrade/upgrade_utils.h"

namespace kuv::infra {

// The state of one service on each of its nodes. Every per-node list has the
// length and order of node_ips.
struct ServiceStatusMap {
  std::string name;
  std::vector<std::string> node_ips;   // the command's leader, then its followers
  std::vector<std::string> processes;  // the command's processes, as read
  std::vector<std::string> roles;      // "master" for the first node, "slave" for the others
  std::vector<std::string> node_ids;   // the node's uuid from the node file, else "vip"
  std::vector<std::string> instructions;
  std::vector<std::shared_ptr<RedisClient>> clients;  // null for a node outside the node file
  std::vector<std::string> statuses;                  // the node's "service_status", else "down"
};

// The nodes on which a service is up, and the ports of its processes.
struct ServiceNodes {
  std::vector<std::string> node_ids;  // of the up nodes, in node_ips order
  std::vector<std::string> node_ips;  // of the up nodes, in node_ips order
  std::vector<std::string> ports;     // of every process, up or not
};

// A service's command in the cluster state ("service_command" of the
// service): the node that leads it, the others that run it, its processes
// ("name:port") and the instruction they follow.
struct ServiceCommand {
  std::string leader;
  std::vector<std::string> followers;
  std::vector<std::string> processes;
  std::string instruction;
};
// The command of service as its JSON text reads; an error naming the
// service and what is wrong when it is no such object.
absl::StatusOr<ServiceCommand> ParseServiceCommand(std::string_view service, std::string_view text);

class ServiceStateInfo : public upgrade::UpgradeStateSource {
 public:
  struct Options {
    std::string local_host = "localhost";
    int port = 0;  // 0: the cluster-state redis port (infra/endpoints.h)
    RedisClientOptions client;
  };

  // Reads the node file and makes the clients. Fails when the local
  // cluster-state redis does not answer; node clients are kept whatever
  // their first PING gave.
  static absl::StatusOr<std::unique_ptr<ServiceStateInfo>> Create(const Options& options);

  // The address of the local cluster-state redis.
  const std::string& LocalAddress() const { return local_client_->address(); }

  // The status of a service on every node of its command; an error when the
  // command cannot be read (no leader, no command, a command that does not
  // decode), which callers take to mean that no node is up.
  absl::StatusOr<ServiceStatusMap> Status(std::string_view service) const;
  // Three empty lists when Status fails.
  ServiceNodes GetServiceNodes(std::string_view service) const;
  // The host of the service's master (its first up node); "localhost" when
  // no node is up.
  std::string GetIpOfServiceMaster(std::string_view service) const;
  // The "state" of the upgrade journal; 20 (completed) when none can be read.
  int GetUpgradeState() override;

  const ZkServersMap& zk_map() const { return zk_map_; }
  int port() const { return port_; }

 private:
  ServiceStateInfo() = default;

  using Command = ServiceCommand;
  absl::StatusOr<Command> GetCommand(std::string_view service) const;
  absl::StatusOr<std::string> FindLeader() const;
  std::string GetStatus(const std::shared_ptr<RedisClient>& client, std::string_view service) const;

  // Constant after construction.
  int port_ = 0;
  ZkServersMap zk_map_;
  std::shared_ptr<RedisClient> local_client_;
  std::map<std::string, std::shared_ptr<RedisClient>> clients_;  // node name to client
  std::map<std::string, ZkServerEntry> node_ip_map_;             // node name to entry
};

// The process's reader, made on first use with the system's settings. The
// process ends when the local cluster-state redis does not answer then.
ServiceStateInfo& GetServiceStateInfo();

}  // namespace kuv::infra
