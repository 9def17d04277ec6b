// The AWS agent's direct answers: where addresses lie in the VPC (network
// lookup), SE power actions and SE power state.

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/cloudconnector/aws/aws_agent.h"
#include "controller/cloudconnector/aws/texts.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "controller/cloudconnector/texts.h"
#include "se_res_mgr_rpc.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::cloudconnector {

namespace {

// An IPv4 network; false when the text is not "a.b.c.d/len".
bool ParseV4Cidr(const std::string& text, uint32_t* net, int* len) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
  const std::string bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  *len = std::stoi(bits);
  if (*len > 32) return false;
  *net = ntohl(a.s_addr);
  return true;
}

bool ParseV4(const std::string& text, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool InNet(uint32_t addr, uint32_t net, int len) {
  const uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return (addr & mask) == (net & mask);
}

bool CidrContains(const std::string& cidr, const std::string& addr) {
  uint32_t net = 0, a = 0;
  int len = 0;
  return ParseV4Cidr(cidr, &net, &len) && ParseV4(addr, &a) && InNet(a, net, len);
}

const aws::Subnet* SubnetHolding(const std::vector<aws::Subnet>& subnets, const std::string& addr) {
  for (const aws::Subnet& s : subnets) {
    if (CidrContains(s.cidr_block, addr)) return &s;
  }
  return nullptr;
}

std::string AddressList(const std::vector<const ::cc_lookup_network_ip*>& entries) {
  std::vector<std::string> out;
  for (const auto* e : entries) out.push_back(e->ip().addr());
  return absl::StrCat("[", absl::StrJoin(out, " "), "]");
}

}  // namespace

struct AwsAgent::LookupContext {
  const ::cc_lookup_nw_req& req;
  ::cc_lookup_nw_rsp& rsp;
  const AwsClient& client;
  AgentLog& log;
  std::vector<aws::Subnet> subnets;
  RouteTableView rt;
  std::vector<const ::cc_lookup_network_ip*> remaining;
  std::map<std::string, std::string> remembered;  // address -> subnet id

  void Resolve(const ::cc_lookup_network_ip& entry, const aws::Subnet& subnet, const std::string& port = "") {
    ::cc_ip_network* n = rsp.add_ip_networks();
    *n->mutable_ip() = entry.ip();
    n->set_network_uuid(subnet.subnet_id);
    n->set_subnet_uuid(subnet.subnet_id);
    FillPrefix(subnet.cidr_block, true, n->mutable_subnet_prefix());
    n->set_availability_zone(subnet.availability_zone);
    if (!port.empty()) n->set_port_uuid(port);
  }
  // The table's first associated listed subnet, or none.
  const aws::Subnet* FirstSubnet(const std::string& table) const {
    auto it = rt.associations.find(table);
    if (it == rt.associations.end() || it->second.empty()) return nullptr;
    return subnetFromID(subnets, it->second.front());
  }
};

absl::Status AwsAgent::LookupNwPort(LookupContext& c) {
  std::vector<std::string> addresses;
  for (const auto& e : c.req.ips()) addresses.push_back(e.ip().addr());
  // A listing that failed says nothing of where the addresses are: taken
  // for "on no interface", the later steps would answer a subnet in place
  // of the interface that holds an address.
  const absl::StatusOr<std::vector<aws::NetworkInterface>> listed =
      c.client.ListEniObjs({{"vpc-id", vpc_id_}, {"addresses.private-ip-address", addresses}});
  if (!listed.ok()) return listed.status();
  const std::vector<aws::NetworkInterface>& enis = *listed;
  std::vector<const ::cc_lookup_network_ip*> left;
  for (const auto* e : c.remaining) {
    const aws::NetworkInterface* hit = nullptr;
    for (const auto& eni : enis) {
      for (const auto& ip : eni.private_ip_addresses) {
        if (ip.private_ip_address == e->ip().addr()) hit = &eni;
      }
      if (hit != nullptr) break;
    }
    const aws::Subnet* subnet = hit != nullptr ? subnetFromID(c.subnets, hit->subnet_id) : nullptr;
    if (subnet == nullptr) {
      left.push_back(e);
      continue;
    }
    c.Resolve(*e, *subnet, hit->network_interface_id);
    c.log.Info(absl::StrFormat(kFoundEni, hit->network_interface_id, subnet->subnet_id, subnet->cidr_block,
                               e->ip().addr()));
  }
  c.remaining = std::move(left);
  return absl::OkStatus();
}

void AwsAgent::LookupNwAwsRt(LookupContext& c) {
  if (!c.rt.described) return;
  std::vector<std::string> chosen;
  std::vector<const ::cc_lookup_network_ip*> left;
  const bool with_zone = c.req.has_availability_zone();
  for (const auto* e : c.remaining) {
    const std::string& addr = e->ip().addr();
    if (e->only_direct()) {
      left.push_back(e);
      continue;
    }
    if (with_zone && e->has_resolved_subnet()) {
      const aws::Subnet* pre = subnetFromID(c.subnets, e->resolved_subnet());
      if (pre != nullptr && pre->availability_zone == c.req.availability_zone()) {
        c.Resolve(*e, *pre);
        c.log.Info(absl::StrFormat(kUsePreResolved, pre->subnet_id, addr));
        if (std::find(chosen.begin(), chosen.end(), pre->subnet_id) == chosen.end()) chosen.push_back(pre->subnet_id);
        continue;
      }
    }
    // Of several matching routes the most specific one is taken, as a
    // router would.
    uint32_t a = 0;
    const bool parsed = ParseV4(addr, &a);
    std::string table_id, prefix, nhop;
    int best = -1;
    for (const auto& [id, table] : c.rt.tables) {
      for (const auto& r : table.routes) {
        std::string hop;
        if (!r.gateway_id.empty()) {
          hop = r.gateway_id;
        } else if (!r.instance_id.empty() && !r.network_interface_id.empty()) {
          hop = absl::StrCat(r.instance_id, ":", r.network_interface_id);
        } else if (!r.vpc_peering_connection_id.empty()) {
          hop = r.vpc_peering_connection_id;
        }
        if (r.destination_cidr_block.empty() || hop.empty()) continue;
        uint32_t net = 0;
        int len = 0;
        if (!ParseV4Cidr(r.destination_cidr_block, &net, &len)) {
          c.log.Error(absl::StrFormat(kBadRoutePrefix, r.destination_cidr_block, id));
          continue;
        }
        if (!parsed || !InNet(a, net, len) || len <= best) continue;
        best = len;
        table_id = id;
        prefix = r.destination_cidr_block;
        nhop = hop;
      }
    }
    const aws::Subnet* first = best >= 0 ? c.FirstSubnet(table_id) : nullptr;
    c.log.Info(
        absl::StrFormat(kRouteResult, table_id, prefix, nhop, first != nullptr ? first->subnet_id : "", addr));
    if (first == nullptr) {
      left.push_back(e);
      continue;
    }
    if (nhop == "local") {
      left.push_back(e);
      if (chosen.empty()) chosen.push_back(first->subnet_id);
      c.remembered[addr] = chosen.front();
      continue;
    }
    c.Resolve(*e, *first);
  }
  c.remaining = std::move(left);
}

void AwsAgent::LookupNwSubnet(LookupContext& c) {
  std::vector<const ::cc_lookup_network_ip*> left;
  for (const auto* e : c.remaining) {
    const aws::Subnet* s = SubnetHolding(c.subnets, e->ip().addr());
    if (s == nullptr) {
      c.log.Warning(absl::StrFormat(kNoDirect, e->ip().addr()));
      left.push_back(e);
      continue;
    }
    c.Resolve(*e, *s);
    c.log.Info(absl::StrFormat(kFoundDirect, s->subnet_id, e->ip().addr()));
  }
  c.remaining = std::move(left);
}

void AwsAgent::LookupNwKuvRt(LookupContext& c) {
  std::vector<const ::cc_lookup_network_ip*> left;
  google::protobuf::RepeatedPtrField<::cc_lookup_network_ip> query;
  std::map<std::string, const ::cc_lookup_network_ip*> queried;
  for (const auto* e : c.remaining) {
    if (e->only_direct()) continue;
    *query.Add() = *e;
    queried.emplace(e->ip().addr(), e);
  }
  std::set<std::string> resolved;
  auto rpc = GetRpcClient();
  if (!query.empty() && rpc != nullptr) {
    const std::string vrf = GetDSClient()->DsGetTenantVrfContext(GetCloudID(), c.req.tenant_uuid());
    absl::StatusOr<::IpNexthopList> hops = rpc->IpToNexthops(query, vrf);
    if (!hops.ok()) {
      c.log.Error(absl::StrFormat(kNextHopFailed, hops.status().message()));
    } else {
      c.log.Info(absl::StrFormat(kNextHopResult, hops->ShortDebugString()));
      for (const ::IpNexthop& item : hops->ip_nexthops()) {
        const std::string& addr = item.ip().addr();
        auto q = queried.find(addr);
        if (q == queried.end() || resolved.count(addr)) continue;
        if (item.nexthop_size() == 0) {
          c.log.Warning(absl::StrFormat(kNoStaticNhop, addr));
          continue;
        }
        for (const ::IpAddr& hop : item.nexthop()) {
          const aws::Subnet* s = SubnetHolding(c.subnets, hop.addr());
          if (s == nullptr) {
            c.log.Warning(absl::StrFormat(kStaticNhopOutside, hop.addr(), addr));
            continue;
          }
          ::cc_lookup_network_ip entry = *q->second;
          *entry.mutable_ip() = item.ip();
          c.Resolve(entry, *s);
          c.log.Info(absl::StrFormat(kGotStaticNhop, hop.addr(), addr, s->subnet_id));
          resolved.insert(addr);
          break;
        }
      }
    }
  }
  for (const auto* e : c.remaining) {
    if (!resolved.count(e->ip().addr())) left.push_back(e);
  }
  c.remaining = std::move(left);
}

absl::StatusOr<::cc_lookup_nw_rsp> AwsAgent::CcLookupNw(const ::cc_lookup_nw_req& req) {
  ::cc_lookup_nw_rsp rsp;
  std::shared_ptr<const AwsClient> client = GetAwsClient();
  auto log = GetAgentLogger();
  if (client == nullptr) {
    rsp.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
    rsp.set_ret_string(kMissingAwsCfg);
    return rsp;
  }
  FilterMap filters = {{"vpc-id", vpc_id_}, {"state", "available"}};
  if (req.has_availability_zone()) filters["availability-zone"] = req.availability_zone();
  auto subnets = client->GetSubnets("", filters);
  if (!subnets.ok()) {
    awsError(subnets.status(), log.get());
    rsp.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
    rsp.set_ret_string(getError(subnets.status()));
    return rsp;
  }
  LookupContext c{req, rsp, *client, *log, *std::move(subnets), {}, {}, {}};
  for (const auto& e : req.ips()) c.remaining.push_back(&e);
  const bool prefer_static = GetCloudConfig().prefer_static_routes();
  // The interface listing's failure fails the lookup, as the subnets'.
  auto failed = [&](const absl::Status& st) {
    awsError(st, log.get());
    ::cc_lookup_nw_rsp out;
    out.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
    out.set_ret_string(getError(st));
    return out;
  };
  if (!prefer_static) {
    if (absl::Status st = LookupNwPort(c); !st.ok()) return failed(st);
  }
  if (!c.remaining.empty()) {
    c.rt = GetRtables(vpc_id_, *client, c.subnets);
    if (prefer_static) {
      LookupNwKuvRt(c);
      LookupNwAwsRt(c);
      if (absl::Status st = LookupNwPort(c); !st.ok()) return failed(st);
      LookupNwSubnet(c);
    } else {
      LookupNwAwsRt(c);
      LookupNwSubnet(c);
      LookupNwKuvRt(c);
    }
  }
  if (req.has_availability_zone() && !c.remembered.empty()) {
    std::vector<const ::cc_lookup_network_ip*> left;
    for (const auto* e : c.remaining) {
      auto it = c.remembered.find(e->ip().addr());
      const aws::Subnet* s = it != c.remembered.end() ? subnetFromID(c.subnets, it->second) : nullptr;
      if (s == nullptr) {
        left.push_back(e);
        continue;
      }
      c.Resolve(*e, *s);
      log->Info(absl::StrFormat(kFoundIndirect, s->subnet_id, e->ip().addr()));
    }
    c.remaining = std::move(left);
  }
  if (!c.remaining.empty() && c.rt.igw.has_value()) {
    const aws::Subnet* first = c.FirstSubnet(c.rt.igw->route_table_id);
    if (first != nullptr) {
      std::vector<const ::cc_lookup_network_ip*> left;
      for (const auto* e : c.remaining) {
        if (e->only_direct()) {
          left.push_back(e);
          continue;
        }
        c.Resolve(*e, *first);
        log->Info(absl::StrFormat(kFoundViaIgw, first->subnet_id, e->ip().addr()));
      }
      c.remaining = std::move(left);
    } else {
      log->Warning(absl::StrFormat(kNoIgwNetwork, AddressList(c.remaining)));
    }
  }
  if (c.remaining.empty()) {
    rsp.set_ret_status(::SYSERR_SUCCESS);
  } else {
    rsp.set_ret_status(::SYSERR_CC_SVC_INVALID_DATA);
    rsp.set_ret_string(absl::StrFormat(kNoMatchingNetwork, AddressList(c.remaining)));
  }
  return rsp;
}

absl::StatusOr<std::vector<aws::Instance>> AwsAgent::DescribeSe(const AwsClient& client,
                                                                const std::string& instance) {
  auto found = client.getInstances(instance, {});
  if (!found.ok()) awsError(found.status(), GetAgentLogger().get());
  return found;
}

absl::StatusOr<::cc_rsp> AwsAgent::CcSeAction(const ::cc_se_action_req& req) {
  ::cc_rsp rsp;
  rsp.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
  std::shared_ptr<const AwsClient> client = GetAwsClient();
  if (client == nullptr) {
    rsp.set_ret_string(kMissingAwsCfg);
    return rsp;
  }
  const std::string instance = Ccuuid(req.se_vm_uuid());
  // Without an instance id EC2 would describe (or stop) the account's
  // instances: an empty id names no SE.
  if (instance.empty()) {
    rsp.set_ret_string(absl::StrFormat(kSeIdEmpty, utils::LogSafe(req.se_vm_uuid())));
    GetAgentLogger()->Error(rsp.ret_string());
    return rsp;
  }
  auto found = DescribeSe(*client, instance);
  if (!found.ok()) {
    rsp.set_ret_string(getError(found.status()));
    return rsp;
  }
  if (found->empty()) {
    rsp.set_ret_string(absl::StrFormat(kSeNotFound, utils::LogSafe(req.se_vm_uuid())));
    return rsp;
  }
  const aws::Instance& vm = found->front();
  // Only SEs of this cloud (in its VPC and tagged as its own) are ever
  // stopped, started or rebooted.
  if (std::string why = NotSeOfCloud(vm, vpc_id_, GetCloudID()); !why.empty()) {
    rsp.set_ret_string(std::move(why));
    GetAgentLogger()->Error(rsp.ret_string());
    return rsp;
  }
  const std::string action = ::cc_sevm_action_Name(req.action());
  absl::Status done;
  bool called = false;
  switch (vm.state_code) {
    case 0:
    case 32:
    case 48:
    case 64:
      rsp.set_ret_string(absl::StrFormat(kCannotPerformOp, action, vm.state_name));
      return rsp;
    case 16:
      if (req.action() == ::CC_SEVM_ACTION_POWEROFF) {
        done = client->stopInstance(instance).status();
        called = true;
      } else if (req.action() == ::CC_SEVM_ACTION_REBOOT) {
        done = client->rebootInstance(instance).status();
        called = true;
      }
      break;
    case 80:
      if (req.action() == ::CC_SEVM_ACTION_POWERON || req.action() == ::CC_SEVM_ACTION_REBOOT) {
        done = client->startInstance(instance).status();
        called = true;
      }
      break;
    default:
      break;
  }
  if (called) GetAgentLogger()->Info(absl::StrFormat(kSeAction, action, instance));
  if (!done.ok()) {
    awsError(done, GetAgentLogger().get());
    rsp.set_ret_string(getError(done));
    return rsp;
  }
  rsp.set_ret_status(::SYSERR_SUCCESS);
  return rsp;
}

absl::StatusOr<::cc_check_se_status_rsp> AwsAgent::CcCheckSeStatus(const ::cc_check_se_status_req& req) {
  ::cc_check_se_status_rsp rsp;
  std::shared_ptr<const AwsClient> client = GetAwsClient();
  if (client == nullptr) {
    rsp.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
    rsp.set_ret_string(kMissingAwsCfg);
    return rsp;
  }
  const std::string instance = Ccuuid(req.se_vm_uuid());
  if (instance.empty()) {
    rsp.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
    rsp.set_ret_string(absl::StrFormat(kSeIdEmpty, utils::LogSafe(req.se_vm_uuid())));
    GetAgentLogger()->Error(rsp.ret_string());
    return rsp;
  }
  auto found = DescribeSe(*client, instance);
  if (!found.ok() && aws::ErrorCode(found.status()) == kInstanceNotFoundCode) found = std::vector<aws::Instance>();
  if (!found.ok()) {
    rsp.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
    rsp.set_ret_string(getError(found.status()));
    return rsp;
  }
  std::string power;
  if (!found->empty()) {
    // The power state of other instances of the account is not this
    // cloud's to tell, nor to write.
    if (std::string why = NotSeOfCloud(found->front(), vpc_id_, GetCloudID()); !why.empty()) {
      rsp.set_ret_status(::SYSERR_CC_AGENT_ACCESSERR);
      rsp.set_ret_string(std::move(why));
      GetAgentLogger()->Error(rsp.ret_string());
      return rsp;
    }
    power = found->front().state_code == 16 ? kPoweredOn : kPoweredOff;
    rsp.set_powerstate(power);
  } else {
    GetAgentLogger()->Warning(absl::StrFormat(kSeNotFound, utils::LogSafe(req.se_vm_uuid())));
    auto se = GetDSClient()->DsGetSe(Seuuid(instance));
    if (!se.ok()) {
      rsp.set_ret_status(::SYSERR_CC_AGENT_DS_FAILED);
      rsp.set_ret_string(getError(se.status()));
      return rsp;
    }
    ::SeVmCreateStatus status;
    status.set_uuid(Seuuid(instance));
    status.set_status(::SYSERR_VI_MGR_SEVM_DELETED);
    status.set_status_string(kSeNotFoundStatus);
    status.set_cookie(se->runtime.vcenter_rm_cookie());
    if (auto rpc = GetRpcClient()) {
      const absl::Status sent = rpc->NotifySeVmCreateStatus(status);
      if (!sent.ok()) {
        GetAgentLogger()->Error(absl::StrFormat(kNotifyResMgrFailed, status.cookie(), sent.message()));
      }
    }
  }
  GetDSClient()->DsSevmUpdate(instance, power);
  rsp.set_ret_status(::SYSERR_SUCCESS);
  return rsp;
}

}  // namespace kuv::controller::cloudconnector
