// Access to a cloud's AWS account and the inventory listings of the cloud
// connector RPCs: the credential chain, the access probe, the route-table
// view, and the subnet, instance, zone, security-group and instance-type
// listings. The functions keep no state between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/aws/api/aws_client.h"
#include "controller/cloudconnector/aws/api/aws_types.h"
#include "nlohmann/json.hpp"

class AwsConfiguration;
class ProxyConfiguration;
class cc_nw_runtime_req;
class cc_nw_runtime_rsp;
class cc_vm_runtime_req;
class cc_vm_runtime_rsp;
class cc_zone_req;
class cc_zone_rsp;
class cc_securitygroup_req;
class cc_securitygroup_rsp;
class cc_flavor_req;
class cc_flavor_rsp;

namespace kuv::controller::cloudconnector {

inline constexpr char kAwsInstancePath[] = "/opt/kuv/python/bin/cloud_connector/aws/data/instances.json";
inline constexpr char kAssumedRoleSession[] = "kuv-xaccess";
inline constexpr char kSeSecurityGroupMark[] = "Kuv SE SG auto-created at";

// Where the access functions reach AWS, and their back-off; the defaults are
// the region's endpoints (with their environment overrides) and the system
// authorities.
struct AwsAccessOptions {
  std::string ca_file;
  std::chrono::milliseconds backoff_base = std::chrono::milliseconds(50);
  aws::Endpoint ec2;       // empty host: the region's
  aws::Endpoint sts;       // empty host: the region's
  aws::Endpoint metadata;  // empty host: the metadata service
  // Ends the calls early once stopped (an initialisation that is stopped
  // or superseded); the clients made keep it.
  std::stop_token stop;
  // Ends them more gently (an initialisation that gives way to other
  // work, see aws::ApiOptions::yield): an answer already on its way for up
  // to `yield_grace` is still taken. The metadata service's calls end at
  // once. The clients made keep both, and `heard`.
  std::stop_token yield;
  std::chrono::milliseconds yield_grace{0};
  // Set once the account answered any call (see aws::ApiOptions::heard).
  std::shared_ptr<std::atomic<bool>> heard;
  // Whose share of the reply memory the clients' replies take (the
  // cloud's id; "" the calls of no cloud).
  std::string replies_of;
  // Asked before each EC2 request that changes anything (see
  // aws::ApiOptions::before_write); the clients made keep it.
  std::function<absl::Status()> before_write;
};

// The proxy of a proxy configuration.
aws::ProxySettings getHTTPClient(const ProxyConfiguration& proxy);

// The credentials of the instance role's document from the metadata
// service (JSON: "AccessKeyID", "SecretAccessKey", "Token", "Expiration",
// names in any letter case); none when it lacks a key id or a valid expiry.
std::optional<aws::Credentials> DecodeRoleDocument(std::string_view doc);

// The credential set: both configured keys; else the metadata role's; then,
// with iam_assume_role, the assumed role's (the set stays on failure).
aws::Credentials getKwArgs(const AwsConfiguration& cfg, const ProxyConfiguration* proxy,
                           const AwsAccessOptions& options = {});

struct AccessResult {
  std::shared_ptr<AwsClient> client;  // null on failure
  std::chrono::system_clock::time_point expiry{};
  bool ok = false;
  absl::Status error;
};
// Builds the EC2 service of the configuration and probes it with
// DescribeVpcs of the configured VPC.
AccessResult awsTryAccess(const AwsConfiguration& cfg, const ProxyConfiguration* proxy,
                          const AwsAccessOptions& options = {});

struct RouteTableView {
  std::optional<aws::RouteTable> main;
  std::optional<aws::RouteTable> igw;
  std::map<std::string, std::vector<std::string>> associations;  // table id -> subnet ids
  std::map<std::string, aws::RouteTable> tables;
  bool described = false;  // false: the route tables could not be described
};
RouteTableView GetRtables(const std::string& vpc, const AwsClient& client, const std::vector<aws::Subnet>& subnets);
bool isFipAvailable(const aws::Subnet& subnet, const RouteTableView& view);

absl::Status GetNetworks(const cc_nw_runtime_req& req, const std::string& vpc, const AwsClient& client,
                         int cloud_type, AgentLog* log, cc_nw_runtime_rsp* rsp);
absl::Status GetVms(const cc_vm_runtime_req& req, const std::string& vpc, const AwsClient& client, int cloud_type,
                    AgentLog* log, cc_vm_runtime_rsp* rsp);
absl::Status GetZones(const cc_zone_req& req, const AwsClient& client, AgentLog* log, cc_zone_rsp* rsp);
absl::Status GetSecuritygroups(const cc_securitygroup_req& req, const std::string& vpc, const AwsClient& client,
                               AgentLog* log, cc_securitygroup_rsp* rsp);
absl::Status GetFlavors(const cc_flavor_req& req, const std::string& tenancy, const std::string& region,
                        AgentLog* log, cc_flavor_rsp* rsp);

absl::StatusOr<nlohmann::json> loadFlavors(AgentLog* log);
bool filterByRegion(const std::string& region, const nlohmann::json& entry);
struct SeFit {
  bool unfit = true;
  int64_t vcpu = 0, memory = 0, size = 0;
};
// Unfit also when a field is missing or of another JSON type.
SeFit filterBySEReqs(const nlohmann::json& entry);

std::string getNameFromTags(const std::vector<aws::Tag>& tags);
bool checkNetwork(const std::string& text, const std::map<std::string, std::string>& map);
const aws::Subnet* subnetFromID(const std::vector<aws::Subnet>& subnets, const std::string& id);
bool isSEvm(const std::vector<aws::Tag>& tags);

}  // namespace kuv::controller::cloudconnector
