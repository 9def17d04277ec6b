// What the worker knows of the controller cluster from files and ZooKeeper:
// the controller nodes listed in the node file, a ZooKeeper session on
// them, the cluster's uuid and the controller's version text.
//
// Stateless: every call reads its files afresh (under the root prefix, see
// infra/paths.h); safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "infra/zk_client.h"

namespace kuv::infra {

// One member of the node file.
struct ZkServerEntry {
  std::string name;                 // host name or address of the node
  std::optional<std::string> uuid;  // absent when missing or not a text
};
// Member key to entry.
using ZkServersMap = std::map<std::string, ZkServerEntry>;

// The node file, with the reason when it cannot be used: NotFound when it
// is missing, InvalidArgument when it is not a JSON object. Members that
// are not objects with a text "name" are left out.
absl::StatusOr<ZkServersMap> ReadZkServersFile();

// The node file as a map; empty when the file is missing or unusable (a
// malformed file is logged).
ZkServersMap GetZkServersMap();

// The "name" of every member; the single host "localhost" when there is
// none. Never empty.
std::vector<std::string> GetZkServersList();

// A ZooKeeper session on the nodes of GetZkServersList (ZooKeeper's port)
// that has answered a listing of the root; null when none could be had.
std::unique_ptr<ZkClient> GetZkClient();

// The cluster's uuid: the text under "uuid" in the cluster file, else the
// first child of ZooKeeper's root whose name begins with "cluster" and
// holds neither "zookeeper" nor "upgrade"; empty when neither is known.
std::string ClusterUuid();
// The cluster file's step alone, with the reason when it has no uuid.
absl::StatusOr<std::string> ClusterUuidFromFile();
// ZooKeeper's step alone; empty when it has no answer.
std::string ClusterUuidFromZk();
// The cluster uuid among the children of ZooKeeper's root, in their order.
std::string ClusterUuidFromChildren(const std::vector<std::string>& children);

// "Version(build) Date" from the version file, each value in its text form
// ("<nil>" when missing); empty text, logged, when the file cannot be read.
std::string ControllerFullVersion();

}  // namespace kuv::infra
