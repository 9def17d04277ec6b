/*
 * Runs the AWS side of one cloud: it gains access to the account, finds the management subnet of
 * each configured zone, and answers inventory, VIP and parking-interface questions with the client
 * it obtained. Initialize must come first, as it stores the configuration that AttemptInit works
 * from. AttemptInit gathers everything in locals and publishes it under state_mu_, and the readers
 * copy shared pointers out under the same lock, so a refresh can swap the client while calls still
 * use the old one. Refresh decides when to run it again. The parking cache has its own lock,
 * cache_mu_.
 */
#include "controller/cloudconnector/aws/aws_agent.h"

#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <optional>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cloud_connector_message.pb.h"
#include "cloud_events.pb.h"
#include "controller/cloudconnector/aws/texts.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/events.h"
#include "controller/cloudconnector/taskgenerator/aws_task_generator.h"
#include "controller/cloudconnector/texts.h"
#include "infra/stop.h"
#include "utils/sleep.h"

namespace kuv::controller::cloudconnector {

namespace {

// Printed in UTC, with as many fractional digits of the second as the time needs.
std::string TimeText(std::chrono::system_clock::time_point t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", absl::FromChrono(t), absl::UTCTimeZone());
}

// {a: 1, b: 2} gives "map[a:1 b:2]", in key order, and an empty map gives "map[]".
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    absl::StrAppend(&out, first ? "" : " ", k, ":", v);
    first = false;
  }
  return out + "]";
}

}  // namespace

AwsAgent::AwsAgent(AwsAgentOptions options) : options_(std::move(options)) {}

// A cloud without an AWS configuration is accepted here; awscfg_ then stays empty and
// AttemptAwsInit turns it down.
bool AwsAgent::Initialize(const ::Cloud& cloud, std::shared_ptr<DatastoreClient> ds,
                          std::shared_ptr<CCRpcCaller> rpc) {
  BaseInitialize(cloud, std::move(ds), std::move(rpc));
  if (cloud.has_aws_configuration()) {
    awscfg_ = cloud.aws_configuration();
    vpc_id_ = cloud.aws_configuration().vpc_id();
  }
  return true;
}

// Makes up to three attempts and returns on the first that yields a client. heard is kept apart
// from error: an attempt the account refused with an API code still sets it, and a stop does not
// clear it.
AwsAgent::AccessOutcome AwsAgent::AttemptAwsInit(std::stop_token stop, AwsAccessOptions access) {
  AccessOutcome out;
  // The region's declared default does not count: a cloud must name its
  // region.
  if (!awscfg_.has_value() || !awscfg_->has_region() || awscfg_->region().empty()) {
    out.error = absl::FailedPreconditionError(kMissingAwsCfg);
    return out;
  }
  auto log = GetAgentLogger();
  log->Info(kAttemptingAccess);
  // p points into this copy, so proxy has to live until the last attempt is over.
  const ProxyState proxy = GetProxy();
  const ::ProxyConfiguration* p = proxy.proxy.has_value() ? &*proxy.proxy : nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    AccessResult r = awsTryAccess(*awscfg_, p, access);
    // An error with the API's code came from the account: it answers.
    if ((r.ok && r.client != nullptr) || !aws::ErrorCode(r.error).empty()) out.heard = true;
    // Looked at before the success below: a client gained after the stop is dropped, and no
    // success event goes out.
    if (stop.stop_requested()) {
      out.error = absl::CancelledError(kInitStopped);
      return out;
    }
    if (r.ok && r.client != nullptr) {
      log->Info(kAccessSuccess);
      GenerateEvent(::AWS_ACCESS_SUCCESS, absl::OkStatus());
      out.client = std::move(r.client);
      out.expiry = r.expiry;
      out.error = absl::OkStatus();
      return out;
    }
    // An attempt may claim success yet bring no client. It must not leave an OK error behind,
    // because AttemptInit takes an OK error as leave to dereference the client.
    out.error = r.error.ok() ? absl::UnavailableError("AWS access failed") : r.error;
    log->Error(absl::StrFormat(kAccessFailedAttempt, out.error.message()));
    // The wait takes the stop token, and the check after it keeps a stop from leading to another
    // attempt or to the failure event.
    utils::SleepFor(options_.access_retry_wait, stop);
    if (stop.stop_requested()) {
      out.error = absl::CancelledError(kInitStopped);
      return out;
    }
  }
  GenerateEvent(::AWS_ACCESS_FAILURE, out.error);
  log->Error(kAccessFailed);
  return out;
}

// Returns a map of zone to subnet id, and whether each configured zone got one. awscfg_ must be
// set; AttemptInit calls this only after access succeeded, which implies it. With no zones
// configured the map is empty and the result is true.
std::pair<std::shared_ptr<std::map<std::string, std::string>>, bool> AwsAgent::AttemptMgmtnwInit(
    const AwsClient& client) {
  auto zones = std::make_shared<std::map<std::string, std::string>>();
  std::map<std::string, std::string> wanted;  // subnet key -> zone
  for (const ::AwsZoneConfig& z : awscfg_->zones()) {
    const std::string az = z.availability_zone();
    (*zones)[az] = "";
    // A zone may give a uuid, a name or both. Each becomes a key of its own, so either can find
    // the subnet.
    if (z.has_mgmt_network_uuid()) wanted[z.mgmt_network_uuid()] = az;
    if (z.has_mgmt_network_name()) wanted[z.mgmt_network_name()] = az;
  }
  auto log = GetAgentLogger();
  auto subnets = client.GetSubnets("", {{"vpc-id", vpc_id_}, {"state", "available"}});
  if (!subnets.ok()) {
    log->Error(absl::StrFormat(kSubnetListFailed, vpc_id_, subnets.status().message()));
    return {zones, false};
  }
  for (const aws::Subnet& s : *subnets) {
    // The configured key may be a subnet id, a name or a CIDR, tried in that order; the first that
    // matches decides for this subnet.
    auto key = wanted.find(s.subnet_id);
    if (key == wanted.end()) key = wanted.find(getNameFromTags(s.tags));
    if (key == wanted.end()) key = wanted.find(s.cidr_block);
    if (key == wanted.end()) continue;
    // A subnet that matches the key but lies in another zone is passed over. If several match
    // within the zone, the last one listed stays.
    if (key->second == s.availability_zone) (*zones)[key->second] = s.subnet_id;
  }
  for (const auto& [az, subnet] : *zones) {
    // A zone still holding the "" it started with found no subnet. One such zone fails the whole
    // result, though the map is returned with what was found.
    if (subnet.empty()) {
      log->Warning(absl::StrFormat(kMgmtNwNotFound, az));
      return {zones, false};
    }
  }
  return {zones, true};
}

// Publishes a new client and its network data, or leaves the state alone if cut short. On failed
// access the client is withdrawn, while the other published fields keep their last values.
void AwsAgent::AttemptInit(std::stop_token stop, std::stop_token yield) {
  // This initialisation's own stop and yield: requested by the caller's or
  // the process's while it runs, and by nothing once it ended, since the
  // client it publishes keeps the tokens for every later call. `ended` is
  // either: what the initialisation itself looks at between its steps.
  std::stop_source mine, soft, ended;
  auto cut = [&mine] { mine.request_stop(); };
  auto give_way = [&soft] { soft.request_stop(); };
  // Let go before the client is published (below).
  std::optional<std::stop_callback<decltype(cut)>> by_caller, by_process;
  std::optional<std::stop_callback<decltype(give_way)>> by_yield;
  // A callback built on a token already requested runs at once, so a stop or yield made before
  // this call also shows in token.
  by_caller.emplace(stop, cut);
  by_process.emplace(infra::ProcessStopToken(), cut);
  by_yield.emplace(yield, give_way);
  const std::stop_callback mine_ends(mine.get_token(), [&ended] { ended.request_stop(); });
  const std::stop_callback soft_ends(soft.get_token(), [&ended] { ended.request_stop(); });
  const std::stop_token token = ended.get_token();
  AwsAccessOptions calls = options_.access;
  // The calls get the two signals separately, so that a yield can be granted yield_grace while a
  // stop is not tied to it; the steps here treat both alike through token.
  calls.stop = mine.get_token();
  calls.yield = soft.get_token();
  calls.yield_grace = options_.yield_grace;
  // Any answer of the account in this run: a call that answered, also one
  // whose run was cut right after.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Handed over as a shared pointer, so that a holder of these options may outlive this function
  // without pointing at a dead local.
  calls.heard = answered;
  calls.replies_of = GetCloudID();
  // One initialisation runs at a time. The callbacks are registered before the wait for this lock,
  // so a stop that arrives meanwhile is seen as soon as the lock is held.
  std::lock_guard init(init_mu_);
  AccessOutcome access = AttemptAwsInit(token, calls);
  heard_.store(access.heard || answered->load());
  std::shared_ptr<std::map<std::string, std::string>> zones;
  bool mgmt_ok = false;
  std::pair<std::string, std::string> vpc;
  if (access.error.ok() && !token.stop_requested()) {
    // Every client of the cloud, of this agent and of the agents before and
    // after it, shares one record of what was handed out lately, so that a
    // task still holding an older client and one holding the new client
    // spare each other's allocations.
    access.client->ShareRecentVips(RecentVipsOfCloud(GetCloudID(), options_.parking_hold_after_start));
    std::tie(zones, mgmt_ok) = AttemptMgmtnwInit(*access.client);
    // The VPC's CIDR and type are read only once the management subnets are known; otherwise the
    // earlier values remain published.
    if (mgmt_ok && !token.stop_requested()) vpc = access.client->GetVpcCidr(vpc_id_);
  }
  // Taken again because the subnet and VPC calls may have been answered since the first store; the
  // or keeps what was already true.
  heard_.store(heard_.load() || answered->load());
  // The client about to be published keeps `mine` and `soft` for every
  // later call: from here on nothing may request them. A stop or a yield
  // that comes now finds the initialisation ended; one that came before
  // shows in `token` (the callbacks' ends wait for one running).
  by_caller.reset();
  by_process.reset();
  by_yield.reset();
  if (token.stop_requested()) {
    // What was read under a configuration since replaced, or cut short,
    // says nothing of the cloud: the state stays as it was.
    GetAgentLogger()->Info(kInitStopped);
    return;
  }
  {
    // The fields change under one exclusive lock, so Published never pairs a half-written set.
    std::unique_lock state(state_mu_);
    if (access.error.ok()) {
      // Published even when a management subnet is missing: the cloud is then marked failed, but
      // inventory calls can still use the client.
      vpconn_ = access.client;
      expire_ = access.expiry;
      mgmt_nw_ = zones;
      if (mgmt_ok) {
        vpccidr_ = vpc.first;
        vpctype_ = vpc.second;
      }
    } else {
      // Callers that already hold the old client keep it alive through their shared pointer; new
      // ones get null and must check for it.
      vpconn_ = nullptr;
    }
  }
  // The status follows the publication, so whoever sees PLACEMENT_READY finds the client already
  // in place.
  if (!access.error.ok()) {
    SetCloudStatus(::CLOUD_STATE_FAILED, std::string(access.error.message()));
  } else if (!mgmt_ok) {
    SetCloudStatus(::CLOUD_STATE_FAILED, "");
  } else {
    SetCloudStatus(::CLOUD_STATE_PLACEMENT_READY, "");
  }
}

// Without force, a ready agent is initialised again only when its credentials run out soon; one
// that is not ready is always tried again.
void AwsAgent::Refresh(bool force, std::stop_token stop, std::stop_token yield) {
  if (force) {
    GetAgentLogger()->Info(kForceRefresh);
    AttemptInit(stop, yield);
    return;
  }
  if (AgentReady(*this)) {
    const auto expiry = Expiry();
    // The epoch marks credentials that do not expire, so there is nothing to renew.
    if (expiry == std::chrono::system_clock::time_point{}) return;
    const auto now = std::chrono::system_clock::now();
    const auto left = expiry - now;
    // With an expiry at 12:00, a call at 11:20 has 40 minutes left and returns; one at 11:31 has
    // 29 and renews. Credentials already expired give a negative rest and renew too.
    if (left >= std::chrono::minutes(30)) return;
    GetAgentLogger()->Info(absl::StrFormat(kRefreshToken, GetCloudID(), TimeText(now), TimeText(expiry),
                                           absl::FormatDuration(absl::FromChrono(left))));
  }
  AttemptInit(stop, yield);
}

std::chrono::system_clock::time_point AwsAgent::Expiry() const {
  std::shared_lock state(state_mu_);
  return expire_;
}

void AwsAgent::GenerateEvent(::EventId event, const absl::Status& error) {
  ::AWSSetup details;
  details.set_cc_id(GetCloudID());
  details.set_region(awscfg_.has_value() ? awscfg_->region() : "");
  details.set_vpc_id(vpc_id_);
  // The error text is left unset for an OK status, as in the success event.
  if (!error.ok()) details.set_error_string(std::string(error.message()));
  const std::string cluster = ClusterUuid();
  EventGenerator(event, &details, GetCloudConfig().name(), cluster, kEventTenant, ::CLOUDCONNECTOR,
                 {cluster, GetCloudID()});
}

// Takes the three values under one lock. Separate getters could straddle a refresh and mix the old
// client with the new CIDR.
AwsAgent::Snapshot AwsAgent::Published() const {
  std::shared_lock state(state_mu_);
  return {vpconn_, vpccidr_, vpctype_};
}

// Null before the first successful access and after a failed one. The shared pointer keeps the
// client usable even if a refresh replaces it during the call.
std::shared_ptr<const AwsClient> AwsAgent::GetAwsClient() const {
  std::shared_lock state(state_mu_);
  return vpconn_;
}

std::shared_ptr<const std::map<std::string, std::string>> AwsAgent::GetMgmtNW() const {
  std::shared_lock state(state_mu_);
  return mgmt_nw_;
}

std::string AwsAgent::GetVpcCidr() const {
  std::shared_lock state(state_mu_);
  return vpccidr_;
}

// True unless the configuration sets the field to false explicitly; a missing configuration or an
// unset field counts as true.
bool AwsAgent::GetfreeelasticIPs() const {
  return !awscfg_.has_value() || !awscfg_->has_free_elasticips() || awscfg_->free_elasticips();
}

// emplace keeps an entry that is already there, so the first interface cached for a subnet stays
// and only a new entry is logged.
void AwsAgent::UpdateCache(const std::string& subnet_id, const std::string& nic_id) {
  {
    std::lock_guard lock(cache_mu_);
    if (!aws_cache_.emplace(subnet_id, nic_id).second) return;
  }
  GetAgentLogger()->Info(absl::StrFormat(kUpdatingCache, subnet_id, nic_id));
}

// Goes from the address to the subnet of the interface that holds it, then to that subnet's
// parking interface, from the cache if possible and otherwise by tags.
std::string AwsAgent::GetParkingnic(const std::string& ip) {
  // A look-up that failed answers empty and caches nothing, as one that
  // found none: a detach without a parking interface fails and moves
  // nothing, and the agent never creates one.
  std::shared_ptr<const AwsClient> client = GetAwsClient();
  if (client == nullptr) return "";
  const std::string subnet = client->GetEniSubnet({{"vpc-id", vpc_id_}, {"addresses.private-ip-address", ip}});
  {
    // The lock covers only the look-up and is not held during the AWS calls. Two callers may
    // therefore search for the same subnet at once; UpdateCache keeps the first entry.
    std::lock_guard lock(cache_mu_);
    auto it = aws_cache_.find(subnet);
    if (it != aws_cache_.end()) return it->second;
  }
  if (subnet.empty()) return "";
  // Of several, the least id, as the allocations take.
  std::vector<std::string> nics = client->GetallEnis({{"vpc-id", vpc_id_},
                                                      {"subnet-id", subnet},
                                                      {kParkingTagFilter, kParkingName},
                                                      {std::string("tag:") + kCloudUuidTag, GetCloudID()}});
  if (nics.empty()) return "";
  // Ids are compared as text, so the choice does not depend on the order of the reply.
  const std::string nic = *std::min_element(nics.begin(), nics.end());
  UpdateCache(subnet, nic);
  return nic;
}

// Answers from the cache alone, without asking AWS; "" means that no interface has been cached for
// the subnet yet.
std::string AwsAgent::CachedParking(const std::string& subnet_id) const {
  std::lock_guard lock(cache_mu_);
  auto it = aws_cache_.find(subnet_id);
  return it != aws_cache_.end() ? it->second : std::string();
}

// Follows the engine to its group and reads the two access settings there. A setting the group
// leaves unset reads as SG_INGRESS_ACCESS_ALL, and the first failed look-up is returned as it is.
absl::StatusOr<AWSAgentInterface::Access> AwsAgent::GetAccessInfo(const std::string& se_uuid) {
  auto ds = GetDSClient();
  auto se = ds->DsGetSe(Seuuid(se_uuid));
  if (!se.ok()) return se.status();
  auto group = ds->DsGetSeGroup(se->config.se_group_uuid());
  if (!group.ok()) return group.status();
  Access out;
  out.data = group->has_ingress_access_data() ? group->ingress_access_data() : ::SG_INGRESS_ACCESS_ALL;
  out.mgmt = group->has_ingress_access_mgmt() ? group->ingress_access_mgmt() : ::SG_INGRESS_ACCESS_ALL;
  return out;
}

// shared_from_this needs the agent to be owned by a shared_ptr already, as AwsAgentFactory makes
// it.
std::shared_ptr<TaskGenerator> AwsAgent::GetTaskGenerator() {
  return std::make_shared<AWSTaskGenerator>(GetCloudID(), shared_from_this(), GetRpcClient());
}

void AwsAgent::GetInternals() {
  auto log = GetAgentLogger();
  ::AwsConfiguration cfg = awscfg_.value_or(::AwsConfiguration());
  // The credentials stay out of the log.
  cfg.clear_secret_access_key();
  // Must happen before the text is printed. cfg is a copy, so awscfg_ keeps its keys.
  cfg.clear_access_key_id();
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string cfg_text;
  printer.PrintToString(cfg, &cfg_text);
  const Snapshot snap = Published();
  log->Info(absl::StrFormat(kInternalsCfg, cfg_text, vpc_id_, snap.vpccidr));
  const auto expiry = Expiry();
  if (expiry != std::chrono::system_clock::time_point{}) log->Info(absl::StrFormat(kInternalsExpire, TimeText(expiry)));
  std::map<std::string, std::string> cache;
  {
    // Copied out so that the lock is free again while the text is formatted and logged.
    std::lock_guard lock(cache_mu_);
    cache = aws_cache_;
  }
  log->Info(absl::StrFormat(kInternalsCache, MapText(cache), MapText(*GetMgmtNW())));
  const ProxyState proxy = GetProxy();
  log->Info(absl::StrFormat(
      kInternalsAgent,
      absl::StrCat("{ccID:", GetCloudID(), " ccName:", GetCloudName(), " ccType:", static_cast<int>(GetCloudType()),
                   " vpcID:", vpc_id_, " vpcType:", snap.vpctype, " vpconn:", absl::StrFormat("%p", static_cast<const void*>(snap.client.get())),
                   " proxy:", ProxyText(proxy.proxy.has_value() ? &*proxy.proxy : nullptr),
                   " proxyProvider:", proxy.provider, "}")));
}

// Fills rsp in one of two ways: a VIP that already has a port gets its own recorded location back,
// and one without is placed by finding the VPC subnet whose CIDR holds its address.
void AwsAgent::FillVipLocation(const ::cc_vip_info& vip_info, ::cc_update_vip_rsp* rsp) {
  std::shared_ptr<const AwsClient> client = GetAwsClient();
  if (client == nullptr) {
    rsp->set_ret_status(::SYSERR_FAILURE);
    rsp->set_ret_string(absl::StrCat(kAgentNotFound, GetCloudID()));
    return;
  }
  if (!vip_info.port_uuid().empty()) {
    rsp->set_port_uuid(vip_info.port_uuid());
    rsp->set_vip_subnet(vip_info.vip_subnet());
    rsp->set_vip_network(vip_info.vip_subnet());
    rsp->set_availability_zone(vip_info.availability_zone());
    rsp->set_ret_status(::SYSERR_SUCCESS);
    FilterMap filters;
    auto subnet = client->GetSubnetByKey(vip_info.vip_subnet(), &filters);
    // The prefix is an extra: if the subnet cannot be read, the reply still counts as a success,
    // only without it.
    if (subnet.ok()) FillPrefix(subnet->cidr_block, true, rsp->mutable_vip_subnet_prefix());
    return;
  }
  auto subnets = client->GetSubnets("", {{"vpc-id", vpc_id_}});
  if (!subnets.ok()) {
    rsp->set_ret_status(::SYSERR_FAILURE);
    rsp->set_ret_string(std::string(subnets.status().message()));
    return;
  }
  for (const aws::Subnet& s : *subnets) {
    if (!CheckIpinCidr(s.cidr_block, &vip_info.vip())) continue;
    rsp->set_availability_zone(s.availability_zone);
    rsp->set_vip_subnet(s.subnet_id);
    rsp->set_vip_network(s.subnet_id);
    FillPrefix(s.cidr_block, true, rsp->mutable_vip_subnet_prefix());
    rsp->set_ret_status(::SYSERR_SUCCESS);
    break;
  }
  // An empty zone serves as the sign that no subnet matched, so rsp has to come in without a zone.
  if (rsp->availability_zone().empty()) {
    rsp->set_ret_status(::SYSERR_FAILURE);
    rsp->set_ret_string(absl::StrFormat(kSubnetNotFound, vip_info.vip().addr(), vpc_id_));
  }
}

// ---- inventory ----

absl::StatusOr<::cc_nw_runtime_rsp> AwsAgent::CcNwRuntime(const ::cc_nw_runtime_req& req) {
  ::cc_nw_runtime_rsp rsp;
  // The snapshot holds the client for the whole listing, even if a refresh replaces it meanwhile.
  // The inventory calls below work the same way.
  const Snapshot snap = Published();
  if (snap.client == nullptr) return absl::FailedPreconditionError(kMissingAwsCfg);
  absl::Status st = GetNetworks(req, vpc_id_, *snap.client, GetCloudType(), GetAgentLogger().get(), &rsp);
  (void)st;  // the listing reports its own failure in the reply
  return rsp;
}

absl::StatusOr<::cc_vm_runtime_rsp> AwsAgent::CcVmRuntime(const ::cc_vm_runtime_req& req) {
  ::cc_vm_runtime_rsp rsp;
  const Snapshot snap = Published();
  // An error status is returned only when there is no client; otherwise the caller gets rsp as
  // GetVms filled it.
  if (snap.client == nullptr) return absl::FailedPreconditionError(kMissingAwsCfg);
  (void)GetVms(req, vpc_id_, *snap.client, GetCloudType(), GetAgentLogger().get(), &rsp);
  return rsp;
}

absl::StatusOr<::cc_zone_rsp> AwsAgent::CcGetZones(const ::cc_zone_req& req) {
  ::cc_zone_rsp rsp;
  const Snapshot snap = Published();
  if (snap.client == nullptr) return absl::FailedPreconditionError(kMissingAwsCfg);
  (void)GetZones(req, *snap.client, GetAgentLogger().get(), &rsp);
  return rsp;
}

absl::StatusOr<::cc_securitygroup_rsp> AwsAgent::CcGetSecuritygroups(const ::cc_securitygroup_req& req) {
  ::cc_securitygroup_rsp rsp;
  const Snapshot snap = Published();
  if (snap.client == nullptr) return absl::FailedPreconditionError(kMissingAwsCfg);
  (void)GetSecuritygroups(req, vpc_id_, *snap.client, GetAgentLogger().get(), &rsp);
  return rsp;
}

absl::StatusOr<::cc_flavor_rsp> AwsAgent::CcGetFlavors(const ::cc_flavor_req& req) {
  ::cc_flavor_rsp rsp;
  const Snapshot snap = Published();
  // No client is needed here, so this answers even before access was gained. A default region is
  // acceptable for this listing, whereas AttemptAwsInit insists on a configured one.
  const std::string region = awscfg_.has_value() && awscfg_->has_region() ? awscfg_->region() : "us-west-1";
  (void)GetFlavors(req, snap.vpctype, region, GetAgentLogger().get(), &rsp);
  return rsp;
}

// The factory keeps its own copy of the options and builds a fresh agent on each call. The agent
// is returned even if its initialisation failed, so the caller has to go by the cloud status.
AgentFactory AwsAgentFactory(AwsAgentOptions options) {
  return [options](const ::Cloud& cloud, std::shared_ptr<DatastoreClient> ds, std::shared_ptr<CCRpcCaller> rpc,
                   std::stop_token stop, std::stop_token yield) -> CloudAgentPtr {
    auto agent = std::make_shared<AwsAgent>(options);
    agent->Initialize(cloud, std::move(ds), std::move(rpc));
    // Set first because AttemptInit may take several attempts. If it is stopped or yields it sets
    // no status, and the cloud stays in progress.
    agent->SetCloudStatus(::CLOUD_STATE_IN_PROGRESS, "");
    agent->AttemptInit(std::move(stop), std::move(yield));
    return agent;
  };
}

}  // namespace kuv::controller::cloudconnector
