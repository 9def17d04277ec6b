#include "controller/cloudconnector/aws/api/aws_access.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "cloud_connector_message.pb.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "cloud_properties.pb.h"
#include "controller/cloudconnector/cc_utils.h"
#include "infra/paths.h"
#include "syserr.pb.h"
#include "system.pb.h"
#include "utils/log_safe.h"
#include "vi_mgr_common.pb.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::controller::cloudconnector {

namespace {

constexpr int kMaxRetries = 8;

std::string Lower(std::string s) { return absl::AsciiStrToLower(s); }

// The value of a key matched without regard to case; null without one.
const nlohmann::json* FieldNoCase(const nlohmann::json& doc, const std::string& name) {
  if (!doc.is_object()) return nullptr;
  const std::string want = Lower(name);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (Lower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

std::string StringField(const nlohmann::json& doc, const std::string& name) {
  const nlohmann::json* v = FieldNoCase(doc, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

aws::ApiOptions ApiOptionsFor(const AwsConfiguration& cfg, const ProxyConfiguration* proxy,
                              const AwsAccessOptions& options) {
  aws::ApiOptions o;
  o.region = cfg.region();
  if (proxy != nullptr) o.proxy = getHTTPClient(*proxy);
  o.max_retries = kMaxRetries;
  o.backoff_base = options.backoff_base;
  o.ca_file = options.ca_file;
  o.ec2 = options.ec2;
  o.sts = options.sts;
  o.stop = options.stop;
  o.yield = options.yield;
  o.yield_grace = options.yield_grace;
  o.heard = options.heard;
  o.replies_of = options.replies_of;
  o.before_write = options.before_write;
  return o;
}

void LogAwsError(const absl::Status& err, AgentLog* log) {
  LOG(ERROR) << LogSafeError(err);
  awsError(err, log);
}

}  // namespace

aws::ProxySettings getHTTPClient(const ProxyConfiguration& proxy) {
  return aws::ProxySettings{proxy.host(), static_cast<int>(proxy.port()), proxy.username(), proxy.password()};
}

std::optional<aws::Credentials> DecodeRoleDocument(std::string_view doc) {
  const nlohmann::json info = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
  auto expiry = aws::ParseRfc3339(StringField(info, "Expiration"));
  if (info.is_discarded() || StringField(info, "AccessKeyID").empty() || !expiry.has_value()) return std::nullopt;
  aws::Credentials set;
  set.access_key_id = StringField(info, "AccessKeyID");
  set.secret_access_key = StringField(info, "SecretAccessKey");
  set.session_token = StringField(info, "Token");
  set.expiry = *expiry;
  return set;
}

aws::Credentials getKwArgs(const AwsConfiguration& cfg, const ProxyConfiguration* proxy,
                           const AwsAccessOptions& options) {
  aws::Credentials set;
  if (!cfg.access_key_id().empty() && !cfg.secret_access_key().empty()) {
    set.access_key_id = cfg.access_key_id();
    set.secret_access_key = cfg.secret_access_key();
  } else {
    aws::MetadataClient::Options mo;
    mo.max_retries = kMaxRetries;
    mo.backoff_base = options.backoff_base;
    mo.endpoint = options.metadata;
    // The instance's own service, not the account: a yield ends its calls
    // as a stop does.
    std::stop_source imds_stop;
    const std::stop_callback on_stop(options.stop, [&imds_stop] { imds_stop.request_stop(); });
    const std::stop_callback on_yield(options.yield, [&imds_stop] { imds_stop.request_stop(); });
    mo.stop = imds_stop.get_token();
    const aws::MetadataClient imds(mo);
    auto role = imds.Get("iam/security-credentials/");
    absl::StatusOr<std::string> doc = role.ok() ? imds.Get("iam/security-credentials/" + *role + "/") : role.status();
    if (!doc.ok()) {
      LOG(ERROR) << "instance role credentials not available: " << LogSafeError(doc.status());
    } else if (std::optional<aws::Credentials> role_set = DecodeRoleDocument(*doc)) {
      set = *std::move(role_set);
    } else {
      LOG(ERROR) << "instance role credentials not available: the role document does not decode";
    }
  }
  if (!cfg.iam_assume_role().empty()) {
    if (set.empty()) {
      // The metadata role was the only other source, and it gave nothing.
      LOG(ERROR) << "AssumeRole of " << utils::LogSafe(cfg.iam_assume_role()) << " skipped: no credentials";
      return set;
    }
    const aws::AwsApi sts(ApiOptionsFor(cfg, proxy, options), set);
    auto assumed = sts.AssumeRole(cfg.iam_assume_role(), kAssumedRoleSession);
    if (!assumed.ok()) {
      LOG(ERROR) << "AssumeRole of " << utils::LogSafe(cfg.iam_assume_role())
                 << " failed: " << LogSafeError(assumed.status());
    } else {
      set = *std::move(assumed);
    }
  }
  return set;
}

AccessResult awsTryAccess(const AwsConfiguration& cfg, const ProxyConfiguration* proxy,
                          const AwsAccessOptions& options) {
  AccessResult out;
  const aws::Credentials set = getKwArgs(cfg, proxy, options);
  out.expiry = set.expiry;
  auto svc = std::make_shared<const aws::AwsApi>(ApiOptionsFor(cfg, proxy, options), set);
  aws::QueryParams p;
  aws::AddList(&p, "VpcId", {cfg.vpc_id()});
  auto probe = svc->Ec2("DescribeVpcs", std::move(p));
  if (!probe.ok()) {
    LOG(ERROR) << LogSafeError(probe.status());
    out.error = probe.status();
    return out;
  }
  out.client = std::make_shared<AwsClient>(svc);
  out.ok = true;
  return out;
}

RouteTableView GetRtables(const std::string& vpc, const AwsClient& client, const std::vector<aws::Subnet>& subnets) {
  RouteTableView view;
  auto tables = client.getRouteTables({{"vpc-id", vpc}});
  if (!tables.ok()) return view;
  view.described = true;
  std::set<std::string> explicit_subnets;
  for (const auto& t : *tables) {
    if (t.route_table_id.empty() || t.associations.empty()) continue;
    auto& list = view.associations[t.route_table_id];
    view.tables[t.route_table_id] = t;
    for (const auto& a : t.associations) {
      if (a.main) view.main = t;
      if (!a.subnet_id.empty()) {
        explicit_subnets.insert(a.subnet_id);
        if (subnetFromID(subnets, a.subnet_id) != nullptr) list.push_back(a.subnet_id);
      }
    }
    if (!view.igw.has_value()) {
      for (const auto& r : t.routes) {
        if (r.gateway_id.rfind("igw-", 0) == 0) {
          view.igw = t;
          break;
        }
      }
    }
  }
  if (view.main.has_value()) {
    auto& list = view.associations[view.main->route_table_id];
    for (const auto& s : subnets) {
      if (!explicit_subnets.count(s.subnet_id)) list.push_back(s.subnet_id);
    }
  }
  return view;
}

bool isFipAvailable(const aws::Subnet& subnet, const RouteTableView& view) {
  for (const auto& [table_id, list] : view.associations) {
    if (std::find(list.begin(), list.end(), subnet.subnet_id) == list.end()) continue;
    if (view.igw.has_value() && view.igw->route_table_id == table_id) return true;
    auto t = view.tables.find(table_id);
    if (t == view.tables.end()) return false;
    for (const auto& r : t->second.routes) {
      if (r.destination_cidr_block == "0.0.0.0/0" && r.gateway_id.rfind("igw-", 0) == 0) return true;
    }
    return false;
  }
  return false;
}

absl::Status GetNetworks(const cc_nw_runtime_req& req, const std::string& vpc, const AwsClient& client,
                         int cloud_type, AgentLog* log, cc_nw_runtime_rsp* rsp) {
  FilterMap filters = {{"vpc-id", vpc}, {"state", "available"}};
  if (req.has_availability_zone()) filters["availability-zone"] = req.availability_zone();
  auto subnets = client.GetSubnets("", filters);
  if (!subnets.ok()) {
    awsError(subnets.status(), log);
    rsp->set_ret_status(SYSERR_CC_AGENT_ACCESSERR);
    rsp->set_ret_string(std::string(subnets.status().message()));
    return subnets.status();
  }
  const SearchQuery query = GetSearchQuery(req.search());
  std::vector<aws::Subnet> kept;
  for (const auto& s : *subnets) {
    std::vector<std::string> values = {s.subnet_id, s.cidr_block};
    const std::string name = getNameFromTags(s.tags);
    if (!name.empty()) values.push_back(Lower(name));
    if (FilterSearchQuery(values, query)) kept.push_back(s);
  }
  RouteTableView view;
  if (req.fip_capable()) view = GetRtables(vpc, client, *subnets);
  std::stable_sort(kept.begin(), kept.end(), [](const aws::Subnet& a, const aws::Subnet& b) {
    const std::string na = getNameFromTags(a.tags), nb = getNameFromTags(b.tags);
    if (!na.empty() && !nb.empty()) return Lower(na) < Lower(nb);
    return Lower(a.cidr_block) < Lower(b.cidr_block);
  });
  for (const auto& s : kept) {
    bool fip = true;
    if (req.fip_capable()) {
      fip = isFipAvailable(s, view);
      if (!fip) continue;
    }
    const std::string name = getNameFromTags(s.tags).empty() ? s.subnet_id : getNameFromTags(s.tags);
    VIMgrNWRuntime* nw = rsp->add_nwruntime();
    nw->set_type(static_cast<CloudType>(cloud_type));
    nw->set_uuid(s.subnet_id);
    nw->set_managed_object_id(s.subnet_id);
    nw->set_availability_zone(s.availability_zone);
    nw->set_name(name);
    VIMgrIPSubnetRuntime* sub = nw->add_ip_subnet();
    sub->set_name(name);
    sub->set_uuid(s.subnet_id);
    sub->set_fip_available(fip);
    FillPrefix(s.cidr_block, true, sub->mutable_prefix());
  }
  rsp->set_ret_status(SYSERR_SUCCESS);
  return absl::OkStatus();
}

absl::Status GetVms(const cc_vm_runtime_req& req, const std::string& vpc, const AwsClient& client, int cloud_type,
                    AgentLog* log, cc_vm_runtime_rsp* rsp) {
  const FilterMap subnet_filters = {{"vpc-id", vpc}, {"state", "available"}};
  std::string target;
  if (req.has_network_uuid()) {
    target = req.network_uuid();
  } else if (req.has_network_name()) {
    FilterMap f = subnet_filters;
    auto s = client.GetSubnetByKey(req.network_name(), &f);
    if (!s.ok()) {
      awsError(s.status(), log);
      LOG(ERROR) << LogSafeError(s.status());
      rsp->set_ret_status(SYSERR_SUCCESS);
      return absl::OkStatus();
    }
    target = s->subnet_id;
  }
  FilterMap filters = {{"vpc-id", vpc}};
  if (!target.empty()) filters["network-interface.subnet-id"] = target;
  auto instances = client.getInstances("", filters);
  if (!instances.ok()) {
    awsError(instances.status(), log);
    rsp->set_ret_status(SYSERR_CC_AGENT_ACCESSERR);
    rsp->set_ret_string(std::string(instances.status().message()));
    return instances.status();
  }
  std::vector<aws::Instance> list = *std::move(instances);
  std::stable_sort(list.begin(), list.end(), [](const aws::Instance& a, const aws::Instance& b) {
    const std::string na = getNameFromTags(a.tags), nb = getNameFromTags(b.tags);
    if (!na.empty() && !nb.empty()) return Lower(na) < Lower(nb);
    return Lower(a.instance_id) < Lower(b.instance_id);
  });
  const SearchQuery query = GetSearchQuery(req.search());
  std::map<std::string, std::string> subnet_names;  // subnet id -> name, once per call
  auto subnet_name = [&](const std::string& id) {
    auto it = subnet_names.find(id);
    if (it != subnet_names.end()) return it->second;
    FilterMap f = subnet_filters;
    auto s = client.GetSubnetByKey(id, &f);
    std::string name = id;
    if (!s.ok()) {
      awsError(s.status(), log);
      LOG(ERROR) << LogSafeError(s.status());
    } else if (!getNameFromTags(s->tags).empty()) {
      name = getNameFromTags(s->tags);
    }
    subnet_names[id] = name;
    return name;
  };
  for (const auto& inst : list) {
    if (isSEvm(inst.tags)) continue;
    std::vector<std::string> values;
    for (const auto& nic : inst.network_interfaces) {
      for (const auto& ip : nic.private_ip_addresses) values.push_back(ip.private_ip_address);
    }
    values.push_back(inst.instance_id);
    const std::string name = getNameFromTags(inst.tags);
    if (!name.empty()) values.push_back(Lower(name));
    if (!FilterSearchQuery(values, query)) continue;
    VIMgrVMRuntime* vm = rsp->add_vmruntime();
    vm->set_type(static_cast<CloudType>(cloud_type));
    vm->set_name(name.empty() ? inst.instance_id : name);
    vm->set_uuid(inst.instance_id);
    vm->set_managed_object_id(inst.instance_id);
    vm->set_availability_zone(inst.availability_zone);
    vm->set_powerstate(inst.state_code == 16 ? "poweredOn" : "poweredOff");
    const bool all_nics = target.empty() || !req.nw_nics_only();
    for (const auto& nic : inst.network_interfaces) {
      if (!all_nics && nic.subnet_id != target) continue;
      VIMgrGuestNicRuntime* g = vm->add_guest_nic();
      g->set_type(static_cast<CloudType>(cloud_type));
      g->set_mac_addr(nic.mac_address);
      g->set_network_uuid(nic.subnet_id);
      g->set_network_name(subnet_name(nic.subnet_id));
      for (const auto& ip : nic.private_ip_addresses) {
        IpAddrPrefix* p = g->add_guest_ip()->mutable_prefix();
        p->mutable_ip_addr()->set_addr(ip.private_ip_address);
        p->mutable_ip_addr()->set_type(V4);
        p->set_mask(32);
      }
    }
  }
  rsp->set_ret_status(SYSERR_SUCCESS);
  return absl::OkStatus();
}

absl::Status GetZones(const cc_zone_req& /*req*/, const AwsClient& client, AgentLog* log, cc_zone_rsp* rsp) {
  auto zones = client.getAvailabilityZones();
  if (!zones.ok()) {
    awsError(zones.status(), log);
    rsp->set_ret_status(SYSERR_CC_AGENT_ACCESSERR);
    rsp->set_ret_string(std::string(zones.status().message()));
    return zones.status();
  }
  for (const auto& z : *zones) {
    CloudAZ* az = rsp->add_zones();
    az->set_name(z.zone_name);
    az->set_available(true);
  }
  rsp->set_ret_status(SYSERR_SUCCESS);
  return absl::OkStatus();
}

absl::Status GetSecuritygroups(const cc_securitygroup_req& req, const std::string& vpc, const AwsClient& client,
                               AgentLog* log, cc_securitygroup_rsp* rsp) {
  auto groups = client.GetSGs({{"vpc-id", vpc}});
  if (!groups.ok()) {
    LogAwsError(groups.status(), log);
    rsp->set_ret_status(SYSERR_CC_AGENT_ACCESSERR);
    rsp->set_ret_string(std::string(groups.status().message()));
    return groups.status();
  }
  const SearchQuery query = GetSearchQuery(req.search());
  for (const auto& g : *groups) {
    if (!FilterSearchQuery({g.group_id, g.group_name}, query)) continue;
    if (g.description.find(kSeSecurityGroupMark) != std::string::npos) continue;
    CloudSecurityGroup* out = rsp->add_securitygroups();
    out->set_id(g.group_id);
    out->set_name(g.group_name);
    out->set_description(g.description);
    const std::string tag = getNameFromTags(g.tags);
    out->set_se_tag(tag.empty() ? g.group_name : tag);
  }
  rsp->set_ret_status(SYSERR_SUCCESS);
  return absl::OkStatus();
}

absl::StatusOr<nlohmann::json> loadFlavors(AgentLog* log) {
  const std::string path = infra::SystemPath(kAwsInstancePath);
  std::ifstream in(path);
  absl::Status err;
  nlohmann::json doc;
  if (!in) {
    err = absl::NotFoundError("cannot read " + path);
  } else {
    std::stringstream text;
    text << in.rdbuf();
    doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) err = absl::DataLossError(path + " is not a JSON list");
  }
  if (!err.ok()) {
    LOG(ERROR) << LogSafeError(err);
    if (log != nullptr) log->Error(std::string(err.message()));
    return err;
  }
  return doc;
}

bool filterByRegion(const std::string& region, const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto pricing = entry.find("pricing");
  if (pricing == entry.end() || !pricing->is_object()) return false;
  auto in_region = pricing->find(region);
  if (in_region == pricing->end() || !in_region->is_object()) return false;
  for (auto it = in_region->begin(); it != in_region->end(); ++it) {
    if (it.key().find("linux") != std::string::npos) return true;
  }
  return false;
}

SeFit filterBySEReqs(const nlohmann::json& entry) {
  SeFit fit;
  if (!entry.is_object()) return fit;
  auto memory = entry.find("memory");
  auto vcpu = entry.find("vCPU");
  if (memory == entry.end() || !memory->is_number() || vcpu == entry.end() || !vcpu->is_number()) return fit;
  double size = 0;
  auto storage = entry.find("storage");
  if (storage != entry.end() && storage->is_object()) {
    auto s = storage->find("size");
    if (s == storage->end() || !s->is_number()) return fit;
    size = s->get<double>();
  }
  const double mem = memory->get<double>();
  const double cpus = vcpu->get<double>();
  fit.vcpu = static_cast<int64_t>(cpus);
  fit.memory = static_cast<int64_t>(mem);
  fit.size = static_cast<int64_t>(size);
  fit.unfit = mem < 1 || (size != 0 && size < GetMinSEDisk(cpus, mem));
  return fit;
}

absl::Status GetFlavors(const cc_flavor_req& req, const std::string& tenancy, const std::string& region,
                        AgentLog* log, cc_flavor_rsp* rsp) {
  std::string search = req.search();
  if (tenancy == "dedicated" && !search.empty()) search.erase(std::remove(search.begin(), search.end(), 't'), search.end());
  const SearchQuery query = GetSearchQuery(search);
  LOG(INFO) << "search " << utils::LogSafe(query.text);
  auto entries = loadFlavors(log);
  if (!entries.ok()) {
    rsp->set_ret_status(SYSERR_CC_AGENT_ACCESSERR);
    rsp->set_ret_string(std::string(entries.status().message()));
    return entries.status();
  }
  const std::string generation = req.generation();
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto type = entry.find("instance_type");
    auto gen = entry.find("generation");
    if (type == entry.end() || !type->is_string() || gen == entry.end() || !gen->is_string()) continue;
    if (!generation.empty() && gen->get<std::string>() != generation) continue;
    if (!filterByRegion(region, entry)) continue;
    const std::string name = Lower(type->get<std::string>());
    if (!FilterSearchQuery({name}, query)) continue;
    const SeFit fit = filterBySEReqs(entry);
    if (fit.unfit) continue;
    int64_t max_enis = 0, ips_per_eni = 0;
    auto vpc = entry.find("vpc");
    if (vpc != entry.end()) {
      if (!vpc->is_object()) continue;
      auto e = vpc->find("max_enis");
      auto i = vpc->find("ips_per_eni");
      if (e == vpc->end() || !e->is_number() || i == vpc->end() || !i->is_number()) continue;
      max_enis = static_cast<int64_t>(e->get<double>());
      ips_per_eni = static_cast<int64_t>(i->get<double>());
    }
    CloudFlavor* f = rsp->add_flavors();
    f->set_id(name);
    f->set_name(name);
    f->set_public_(true);
    f->set_ram_mb(static_cast<uint32_t>(fit.memory * 1024));
    f->set_disk_gb(static_cast<uint32_t>(fit.size));
    f->set_vcpus(static_cast<uint32_t>(fit.vcpu));
    f->set_max_nics(static_cast<uint32_t>(max_enis));
    f->set_max_ips_per_nic(static_cast<uint32_t>(ips_per_eni));
  }
  rsp->set_ret_status(SYSERR_SUCCESS);
  return absl::OkStatus();
}

std::string getNameFromTags(const std::vector<aws::Tag>& tags) { return aws::TagValue(tags, "Name"); }

bool checkNetwork(const std::string& text, const std::map<std::string, std::string>& map) {
  return map.count(text) > 0;
}

const aws::Subnet* subnetFromID(const std::vector<aws::Subnet>& subnets, const std::string& id) {
  for (const auto& s : subnets) {
    if (s.subnet_id == id) return &s;
  }
  return nullptr;
}

bool isSEvm(const std::vector<aws::Tag>& tags) {
  for (const auto& t : tags) {
    if (t.key == "KUVCLUSTER_UUID" || t.key == "KUVCNTRL" || t.key == "KUVCLOUD_UUID") return true;
  }
  return false;
}

}  // namespace kuv::controller::cloudconnector
