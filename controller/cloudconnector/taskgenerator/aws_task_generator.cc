#include "controller/cloudconnector/taskgenerator/aws_task_generator.h"

#include <glog/logging.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/cloudconnector/aws/aws_agent.h"
#include "controller/cloudconnector/aws/texts.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/taskgenerator/reconcile_sweep.h"
#include "controller/cloudconnector/taskgenerator/se_ports.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "utils/log_safe.h"

namespace kuv::controller::cloudconnector {

namespace {

struct VipSeInfo {
  std::string seID;
  std::string mac;
  std::string nicID;
};

struct VipSeRequest {
  std::string vip;
  bool deleteVip = false;
  bool deleteFip = false;
  std::optional<VipSeInfo> primarySe;
  std::vector<std::shared_ptr<const VipFipRequest>> reqs;
  std::map<std::string, VipSeInfo> detachSes;  // MAC -> SE
  std::string seGroupUUID;
  bool kuvallocedfip = false;
  std::string fip;
  bool releasefip = false;
  std::string deletedService;  // of a delete: the virtual service whose VIP it is
  bool ofUpdate = false;       // the delete is an update's: that service lives on

  std::string String() const {
    std::string detach;
    for (const auto& [mac, se] : detachSes) absl::StrAppend(&detach, detach.empty() ? "" : " ", mac, ":", se.seID);
    return absl::StrCat("{vip:", vip, " deleteVip:", deleteVip, " deleteFip:", deleteFip,
                        " primarySe:", primarySe.has_value() ? primarySe->seID + "/" + primarySe->mac : "<nil>",
                        " reqs:", reqs.size(), " detachSes:map[", detach, "] seGroupUUID:", seGroupUUID,
                        " kuvallocedfip:", kuvallocedfip, " fip:", fip, " releasefip:", releasefip, "}");
  }
};

struct AllocateVipFip {
  int64_t vipCount = 0;
  std::string vipSubnet;
  std::vector<RespChannel> channels;
};

struct Batch {
  std::map<std::string, VipSeRequest> vips;
  std::optional<AllocateVipFip> alloc;
  std::string objectId;
  // SEs whose group owes a program an earlier run recorded -> the keys of
  // their records, as each run wrote them (an SE id of any form).
  std::map<std::string, std::vector<std::string>> owedGroups;
  // The requests that name SEs' services, and the program of each SE group
  // the batch touches (one SE, one program, whichever form of its id the
  // requests, records and view name it by).
  BatchSeUses uses;
  std::map<std::string, SeProgram> programs;
};

VipSeRequest& Record(Batch& b, const std::string& vip, const std::string& se_group) {
  auto it = b.vips.find(vip);
  if (it != b.vips.end()) return it->second;
  VipSeRequest& r = b.vips[vip];
  r.vip = vip;
  r.seGroupUUID = se_group;
  return r;
}

std::string PortsText(const std::map<std::string, SeProgram>& programs) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [se, program] : programs) {
    const std::vector<SePort>& list = program.ports;
    absl::StrAppend(&out, first ? "" : " ", utils::LogSafe(se), ":[");
    for (size_t i = 0; i < list.size(); ++i) absl::StrAppend(&out, i ? " " : "", list[i].String());
    out += "]";
    first = false;
  }
  return out + "]";
}

template <class T>
std::string TaskMapText(const std::map<std::string, std::shared_ptr<T>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, t] : m) {
    absl::StrAppend(&out, first ? "" : " ", k, ":", t->GetTaskID());
    first = false;
  }
  return out + "]";
}

// Addresses for a log line, each escaped; a cloud with thousands of them
// names the first ones and counts the rest (the line gives the total).
std::string AddressList(const std::vector<std::string>& ips) {
  constexpr size_t kNamed = 100;
  std::string out = "[";
  for (size_t i = 0; i < ips.size() && i < kNamed; ++i) absl::StrAppend(&out, i ? " " : "", utils::LogSafe(ips[i]));
  if (ips.size() > kNamed) absl::StrAppend(&out, absl::StrFormat(kMoreAddresses, ips.size() - kNamed));
  return out + "]";
}

// What a cloud's reconciles found left behind by acts refused halfway and
// not taken up yet: elastic IPs whose marks say their release is owed,
// unassociated and named by no virtual service, and tagged parking
// interfaces beyond a subnet's one, empty. Taken up only when two
// reconciles in a row find the same, so that what an act still under way
// made and is about to use is never taken from it. For elastic IPs, whose
// release cannot be undone, only reconciles whose view proves enough count
// (as for the sweep): one that proves too little starts the row again.
class LeftBehind {
 public:
  // Of `now`, those the cloud's last reconcile found too; `now` is kept
  // for the next.
  std::set<std::string> SeenAgain(const std::string& cloud, const std::string& kind, std::set<std::string> now) {
    std::lock_guard lock(mu_);
    std::set<std::string>& before = seen_[{cloud, kind}];
    std::set<std::string> again;
    for (const std::string& id : now) {
      if (before.count(id) != 0) again.insert(id);
    }
    before = std::move(now);
    return again;
  }
  // A reconcile that proved nothing: the next two must find the same.
  void Forget(const std::string& cloud, const std::string& kind) {
    std::lock_guard lock(mu_);
    seen_.erase({cloud, kind});
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> seen_;
};

LeftBehind& GetLeftBehind() {
  static auto* left = new LeftBehind;  // never destroyed: a reconcile may end as the program exits
  return *left;
}

// The records that do not parse, said once each (and again once what is
// wrong with them changes): every cloud's reconciles read them all. Each
// is said once for the process ("" for a cloud), and once for each cloud
// whose reconcile it leaves unfinished. Records gone from the table, or
// read again, are forgotten, so it stays bounded.
class UnparsedRecords {
 public:
  // Whether the record is to be said now.
  bool First(const std::string& cloud, const std::string& key, const std::string& why) {
    std::lock_guard lock(mu_);
    auto [it, added] = said_.try_emplace({key, cloud}, why);
    if (added) return true;
    if (it->second == why) return false;
    it->second = why;
    return true;
  }
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    said_.erase(said_.lower_bound({key, ""}), said_.upper_bound(key));
  }
  // Forgets the records that are not among `keys`, the table's listing.
  void Keep(const std::vector<std::string>& keys) {
    {
      std::lock_guard lock(mu_);
      if (said_.empty()) return;  // the common case: nothing to look up
    }
    const std::set<std::string> listed(keys.begin(), keys.end());
    std::lock_guard lock(mu_);
    for (auto it = said_.begin(); it != said_.end();) {
      it = listed.count(it->first.first) == 0 ? said_.erase(it) : std::next(it);
    }
  }

 private:
  // The records' keys come first, so that one's entries lie together.
  struct ByKey {
    using is_transparent = void;
    bool operator()(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) const {
      return a < b;
    }
    bool operator()(const std::string& key, const std::pair<std::string, std::string>& b) const { return key < b.first; }
    bool operator()(const std::pair<std::string, std::string>& a, const std::string& key) const { return a.first < key; }
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string, ByKey> said_;  // (key, cloud) -> why
};

UnparsedRecords& GetUnparsedRecords() {
  static auto* records = new UnparsedRecords;  // never destroyed: a reconcile may end as the program exits
  return *records;
}

}  // namespace

std::vector<SePort> getSePorts(const std::vector<::VsProtocol>& services) {
  std::vector<SePort> out;
  for (const ::VsProtocol& s : services) {
    SePort p;
    p.port = s.service_port();
    // A service without a range end is the one port: a rule from the port
    // to 0 would be refused by EC2.
    p.portEnd = s.has_service_port_end() && s.service_port_end() >= s.service_port() ? s.service_port_end()
                                                                                      : s.service_port();
    switch (s.has_type() ? s.type() : ::PROTOCOL_TYPE_TCP_PROXY) {
      case ::PROTOCOL_TYPE_TCP_PROXY:
      case ::PROTOCOL_TYPE_TCP_FAST_PATH:
        p.proto = "tcp";
        break;
      case ::PROTOCOL_TYPE_UDP_FAST_PATH:
      case ::PROTOCOL_TYPE_UDP_PROXY:
        p.proto = "udp";
        break;
      default:
        break;
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool AWSTaskGenerator::TakeUpLeftBehind(const AwsClient& client, const ReconcileVipInfoMap& view,
                                        const SweepPlan& plan, const std::shared_ptr<AgentLogger>& log) {
  const std::string cloud = utils::LogSafe(cloud_uuid_);
  const std::string vpc = agent_->GetVpcid();
  auto say = [&](const std::string& text, bool warning) {
    if (warning) {
      log->Warning(text);
      LOG(WARNING) << text;
    } else {
      log->Info(text);
      LOG(INFO) << text;
    }
  };
  // Elastic IPs whose own mark says their release is owed (from an
  // allocation until its act associated the address or finished its undo,
  // or before a release was tried), and the owes kept in the objects store:
  // only those are ever released here, and only while nothing holds them
  // and no virtual service names them. An address merely unassociated and
  // unnamed is no one's to release.
  OwedTakeUp gates;
  gates.seen_again = [&](std::set<std::string> due) {
    return GetLeftBehind().SeenAgain(cloud_uuid_, "fip", std::move(due));
  };
  gates.proves_too_little = [&] { return ViewProvesTooLittle(cloud_uuid_, view, plan, *agent_->GetDSClient()); };
  gates.forget = [&] { GetLeftBehind().Forget(cloud_uuid_, "fip"); };
  bool whole = TakeUpOwedReleases(client, *agent_->GetDSClient(), cloud_uuid_, view,
                                  agent_->GetTaskTiming().owed_release_hold, gates, *log,
                                  agent_->GetTaskTiming().held_lines);
  // Parking interfaces of the cloud: one a subnet. One more (two runs made
  // one each) serves on while it holds addresses, and goes once empty; the
  // one the agent parks at is kept whatever its id.
  auto parking = client.ListEniObjs({{"vpc-id", vpc}, {"tag:Name", kParkingName}, {"tag:" + std::string(kCloudUuidTag), cloud_uuid_}});
  if (!parking.ok()) {
    awsError(parking.status(), log.get());
    return false;
  }
  std::map<std::string, std::vector<const aws::NetworkInterface*>> by_subnet;
  for (const aws::NetworkInterface& e : *parking) by_subnet[e.subnet_id].push_back(&e);
  std::set<std::string> empty_extras;
  for (const auto& [subnet, enis] : by_subnet) {
    if (enis.size() < 2) continue;
    const std::string kept =
        (*std::min_element(enis.begin(), enis.end(), [](const auto* a, const auto* b) {
          return a->network_interface_id < b->network_interface_id;
        }))->network_interface_id;
    const std::string cached = agent_->CachedParking(subnet);
    for (const aws::NetworkInterface* e : enis) {
      if (e->network_interface_id == kept || e->network_interface_id == cached) continue;
      const bool holds = std::any_of(e->private_ip_addresses.begin(), e->private_ip_addresses.end(),
                                     [](const aws::PrivateIp& ip) { return !ip.primary; });
      if (!holds) empty_extras.insert(e->network_interface_id);
    }
  }
  for (const std::string& eni : GetLeftBehind().SeenAgain(cloud_uuid_, "parking", empty_extras)) {
    if (client.DeleteEni(eni)) {
      say(absl::StrFormat(kTakeUpParkingDeleted, cloud, utils::LogSafe(eni)), true);
    } else {
      whole = false;
    }
  }
  return whole;
}

void AWSTaskGenerator::FailUnrunnable(const std::vector<RequestPtr>& requests, const std::string& text,
                                      const std::shared_ptr<AgentLogger>& log) {
  if (log != nullptr) log->Error(text);
  LOG(ERROR) << utils::LogSafe(text);
  for (const RequestPtr& req : requests) {
    if (auto r = std::dynamic_pointer_cast<const VipFipRequest>(req)) {
      VipNotifyTask notify;
      notify.InitNotify({r}, cloud_uuid_, req->GetObjectID(), rpc_, log);
      notify.Fail(text);
    } else if (auto u = std::dynamic_pointer_cast<const UpdateVipRequest>(req); u != nullptr && u->Resp != nullptr) {
      ::cc_update_vip_rsp reply;
      reply.set_ret_status(::SYSERR_FAILURE);
      reply.set_ret_string(text);
      (void)PutUpdateVipReply(*u->Resp, std::move(reply));
    }
  }
}

AWSTaskGenerator::AWSTaskGenerator(std::string cloud_uuid, std::shared_ptr<AWSAgentInterface> agent,
                                   std::shared_ptr<CCRpcCaller> rpc, VipLedger* ledger)
    : cloud_uuid_(std::move(cloud_uuid)),
      agent_(std::move(agent)),
      rpc_(std::move(rpc)),
      ledger_(ledger != nullptr ? *ledger : GetVipLedger()) {}

void AWSTaskGenerator::RepairPublicAddress(const AwsClient& client, const std::string& vpc,
                                           const ReconcileVipInfoMap& view, const ReconcileVipInfo& v, AgentLog* log,
                                           const Defer& defer) {
  // EC2 carries one elastic IP a private address: a VIP gets one public
  // address however many of its holders name one. The one it holds stays;
  // none held, the one the first holder names (by uuid), unless another
  // VIP holds it and a service there names it too: it stays there, for
  // moving it would only cut that VIP off until the next reconcile moved it
  // back. Holders naming different ones, and an address held elsewhere,
  // are said once per change, never flipped between.
  const std::string cloud = utils::LogSafe(cloud_uuid_);
  std::vector<aws::Address> found;
  bool whole = true;
  for (const std::string& named : v.Fips) {
    auto fips = client.GetFip(named, {{"domain", "vpc"}});
    if (!fips.ok()) {
      awsError(fips.status(), log);
      defer(absl::StrFormat(kMissedRepair, utils::LogSafe(v.Vip), LogSafeError(fips.status())));
      whole = false;
      continue;
    }
    found.insert(found.end(), fips->begin(), fips->end());
  }
  const aws::Address* keep = nullptr;
  for (const aws::Address& a : found) {
    if (!a.private_ip_address.empty() && a.private_ip_address == v.Vip) keep = &a;
  }
  // The services that name the address for the other VIP that holds it;
  // an error when they could not be read.
  auto namers_where_held = [&](const aws::Address& a) -> absl::StatusOr<std::set<std::string>> {
    std::set<std::string> out;
    if (auto there = view.find(a.private_ip_address); there != view.end()) {
      for (const auto& [holder, fip] : there->second.FipOf) {
        if (fip == a.public_ip) out.insert(holder);
      }
      return out;
    }
    // A VIP of another cloud (of the same account): its services are read.
    DatastoreClient& ds = *agent_->GetDSClient();
    absl::StatusOr<DatastoreClient::AddressUse> use = ds.DsGetAddressUse(cloud_uuid_);
    if (!use.ok()) return use.status();
    const auto naming = use->naming.find(a.public_ip);
    if (naming == use->naming.end()) return out;
    for (const auto& [uuid, vips] : naming->second) {
      if (v.Holders.count(uuid) != 0) continue;
      absl::StatusOr<::VirtualService> vs = ds.DsGetVs(uuid);
      if (absl::IsNotFound(vs.status())) continue;
      if (!vs.ok()) return vs.status();
      for (const ::Vip& vip : vs->vip()) {
        if (vip.ip_address().addr() == a.private_ip_address && vip.floating_ip().addr() == a.public_ip) out.insert(uuid);
      }
    }
    return out;
  };
  std::string conflict;
  // An address not read may be the one held: nothing is chosen then.
  if (keep == nullptr && whole) {
    for (const auto& [holder, fip] : v.FipOf) {
      for (const aws::Address& a : found) {
        if (keep != nullptr || a.public_ip != fip) continue;
        if (a.private_ip_address.empty()) {
          keep = &a;
          continue;
        }
        absl::StatusOr<std::set<std::string>> there = namers_where_held(a);
        if (!there.ok()) {
          defer(absl::StrFormat(kMissedRepair, utils::LogSafe(v.Vip), LogSafeError(there.status())));
          const std::string text = absl::StrFormat(kVipFipHolderUnread, cloud, utils::LogSafe(a.public_ip),
                                                   utils::LogSafe(v.Vip), LogSafeError(there.status()));
          log->Error(text);
          LOG(ERROR) << text;
          return;
        }
        if (there->empty()) {
          keep = &a;
        } else if (conflict.empty()) {
          std::set<std::string> here;
          for (const auto& [h, f] : v.FipOf) {
            if (f == fip) here.insert(utils::LogSafe(h));
          }
          std::set<std::string> held;
          for (const std::string& h : *there) held.insert(utils::LogSafe(h));
          conflict = absl::StrFormat(kVipFipHeldElsewhere, cloud, utils::LogSafe(a.public_ip), absl::StrJoin(here, ", "),
                                     utils::LogSafe(v.Vip), utils::LogSafe(a.private_ip_address),
                                     absl::StrJoin(held, ", "));
        }
      }
      if (keep != nullptr) break;
    }
  }
  if (v.Fips.size() > 1) {
    std::string said;
    for (const auto& [holder, fip] : v.FipOf) {
      absl::StrAppend(&said, said.empty() ? "" : ", ", utils::LogSafe(holder), " ", utils::LogSafe(fip));
    }
    if (ledger_.NoteFipDisagreement(cloud_uuid_, v.Vip, said)) {
      const std::string text = absl::StrFormat(kVipFipsDisagree, cloud, utils::LogSafe(v.Vip), said,
                                               keep != nullptr ? utils::LogSafe(keep->public_ip) : "none yet");
      log->Warning(text);
      LOG(WARNING) << text;
    }
  } else {
    (void)ledger_.NoteFipDisagreement(cloud_uuid_, v.Vip, "");
  }
  // Said once per change; a VIP that got an address, or whose holders'
  // addresses are not all read, says nothing of it.
  if (whole && ledger_.NoteFipConflict(cloud_uuid_, v.Vip, keep == nullptr ? conflict : "")) {
    log->Warning(conflict);
    LOG(WARNING) << conflict;
  }
  if (keep == nullptr || keep->private_ip_address == v.Vip) return;
  // A look-up that failed answers empty, as one that found no interface:
  // either way nothing is associated.
  const std::string nic = client.GetNicFromIP(vpc, v.Vip);
  if (nic.empty()) return;
  const absl::Status st = client.AssociateFip(keep->allocation_id, nic, v.Vip);
  const std::string text = absl::StrFormat(kVipFipRepaired, cloud, utils::LogSafe(keep->public_ip),
                                           utils::LogSafe(v.Vip), utils::LogSafe(nic),
                                           st.ok() ? std::string("done") : LogSafeError(st));
  log->Info(text);
  LOG(INFO) << text;
}

void AWSTaskGenerator::ManagedSes(std::set<std::string>* ses,
                                  std::map<std::string, absl::StatusOr<::VIMgrSEVMRuntime>>* vms, const Defer& defer) {
  DatastoreClient& ds = *agent_->GetDSClient();
  absl::StatusOr<std::vector<std::string>> keys = ds.GetAllKeys(kSeVmTable);
  if (!keys.ok()) {
    defer(absl::StrFormat(kMissedVmRecords, LogSafeError(keys.status())));
    return;
  }
  GetUnparsedRecords().Keep(*keys);
  for (const std::string& key : *keys) {
    absl::StatusOr<::VIMgrSEVMRuntime> vm = ds.DsGetSeVM(key);
    if (absl::IsInvalidArgument(vm.status())) {
      // Whose it is cannot be told: no reconcile waits for it, and it is
      // said once, not by every cloud's reconciles.
      const std::string why = LogSafeError(vm.status());
      if (GetUnparsedRecords().First("", key, why)) {
        LOG(WARNING) << absl::StrFormat(kVmRecordUnparsed, utils::LogSafe(key), why);
      }
      vms->emplace(SeKey(key), std::move(vm));
      continue;
    }
    GetUnparsedRecords().Forget(key);
    if (!vm.ok() && !absl::IsNotFound(vm.status())) {
      defer(absl::StrFormat(kMissedVmRecord, utils::LogSafe(key), LogSafeError(vm.status())));
    }
    if (!vm.ok() || vm->cloud_uuid() != cloud_uuid_) continue;
    ses->insert(SeKey(key));
    vms->emplace(SeKey(key), std::move(vm));
  }
}

TaskList AWSTaskGenerator::GenerateTasks(const std::vector<RequestPtr>& requests) {
  return GenerateTasks(requests, [](const TaskList&) {});
}

TaskList AWSTaskGenerator::GenerateTasks(const std::vector<RequestPtr>& requests, const StartEarly& start) {
  TaskList out;
  if (requests.empty()) return out;
  auto log = agent_->GetAgentLogger();
  std::shared_ptr<const AwsClient> client = agent_->GetAwsClient();
  if (client == nullptr) {
    // The requests were accepted: each still ends with its outcome, failed.
    FailUnrunnable(requests, absl::StrFormat(kNoClientForBatch, cloud_uuid_), log);
    return out;
  }
  const std::string vpc = agent_->GetVpcid();
  const AwsTaskTiming timing = agent_->GetTaskTiming();

  // ---- consolidation ----
  Batch b;
  std::optional<ReconcileVipInfoMap> view;  // the cloud's VIPs, once read
  // A reconcile of the batch is not whole: it stays owed.
  Defer defer_reconcile;
  // The VM records read for the batch, by SE.
  std::map<std::string, absl::StatusOr<::VIMgrSEVMRuntime>> vms;
  b.objectId = requests.front()->GetObjectID();
  for (const RequestPtr& req : requests) {
    switch (req->GetType()) {
      case kAttachIp:
      case kDetachIp:
      case kDeleteVip:
      case kSyncServices: {
        auto r = std::dynamic_pointer_cast<const VipFipRequest>(req);
        if (r == nullptr) {
          log->Error(absl::StrFormat(kUnexpectedVipRequest, req->String()));
          break;
        }
        b.uses.Add(*r);
        if (req->GetType() == kSyncServices) break;
        VipSeRequest& rec = Record(b, r->Vip, r->SeGroupUUID);
        if (req->GetType() == kAttachIp) {
          if (r->IsPrimary) rec.primarySe = VipSeInfo{r->SeID, r->Mac, ""};
          rec.detachSes.erase(r->Mac);
        } else if (req->GetType() == kDetachIp) {
          rec.detachSes[r->Mac] = VipSeInfo{r->SeID, r->Mac, ""};
          if (rec.primarySe.has_value() && rec.primarySe->mac == r->Mac) rec.primarySe.reset();
        } else {
          rec.deleteVip = r->Delvip;
          rec.deleteFip = r->Delfip;
          rec.releasefip = r->Releasefip;
          rec.fip = r->Fip;
          rec.kuvallocedfip = r->Kuvallocedfip;
          rec.deletedService = r->Vsuuid;
          rec.ofUpdate = r->OfUpdate;
        }
        rec.reqs.push_back(r);
        break;
      }
      case kUpdateVip: {
        auto r = std::dynamic_pointer_cast<const UpdateVipRequest>(req);
        if (r == nullptr) {
          log->Error(absl::StrFormat(kUnexpectedUpdateRequest, req->String()));
          break;
        }
        if (!b.alloc.has_value()) b.alloc.emplace();
        std::shared_ptr<const ::cc_vip_info> ninfo;
        if (r->Req != nullptr && r->Req->has_new_()) {
          ninfo = std::shared_ptr<const ::cc_vip_info>(r->Req, &r->Req->new_());
        }
        b.alloc->vipSubnet = ninfo != nullptr ? ninfo->vip_subnet() : "";
        if (r->IsAllocateVip) ++b.alloc->vipCount;
        b.alloc->channels.push_back(RespChannel{r->Resp, ninfo, r->IsAllocateFip, r->IsAllocateVip});
        break;
      }
      case kReconcile: {
        // A reconcile that is owed stays owed unless it runs whole.
        const std::shared_ptr<ReconcileTicket> ticket = TicketOf(*req);
        if (ticket != nullptr) ticket->Began();
        auto defer = [ticket](const std::string& why) {
          if (ticket != nullptr) ticket->Defer(why);
        };
        defer_reconcile = defer;
        absl::StatusOr<ReconcileVipInfoMap> info = agent_->GetDSClient()->DsGetReconcileVipInfo(cloud_uuid_);
        if (info.ok()) view = *info;
        if (!info.ok()) {
          defer(absl::StrFormat(kMissedView, LogSafeError(info.status())));
          // Without the whole view of the cloud's VIPs every live address
          // would look unknown: nothing is repaired or swept, and what the
          // last reconcile found free counts no more.
          ledger_.BreakRow(cloud_uuid_);
          GetLeftBehind().Forget(cloud_uuid_, "fip");
          log->Error(absl::StrFormat(kReconcileReadFailed, cloud_uuid_, info.status().message()));
          break;
        }
        for (const auto& [vip, v] : *info) {
          for (const ::SeList& se : v.SeList) {
            VipSeRequest& rec = Record(b, v.Vip, "");
            if (!se.has_is_primary() || se.is_primary()) rec.primarySe = VipSeInfo{se.se_uuid(), se.vip_intf_mac(), ""};
          }
          if (!v.Fips.empty()) RepairPublicAddress(*client, vpc, *info, v, log.get(), defer);
        }
        const std::string cloud = utils::LogSafe(cloud_uuid_);
        // The SEs whose groups the reconcile programs: those of the cloud's
        // VM records, those an earlier run owes a program, and those the
        // view and the ledger show in use. What the view may be trusted
        // with decides what they revoke.
        std::set<std::string> managed;
        std::map<std::string, std::set<std::string>> placed;  // SE -> the addresses on its interfaces
        auto program = [&](const ViewTrust& trust) {
          ManagedSes(&managed, &vms, defer);
          for (auto& [se, p] :
               ReconcilePrograms(cloud_uuid_, *info, managed, placed, trust, *agent_->GetDSClient(), ledger_)) {
            b.programs[se] = std::move(p);
          }
        };
        // Only the cloud's own SE data interfaces, inside its VPC, are
        // judged and counted; a listing that failed judges nothing.
        auto enis = client->ListCloudDataEnis(cloud_uuid_, vpc);
        if (!enis.ok()) {
          defer(absl::StrFormat(kMissedInterfaces, LogSafeError(enis.status())));
          ledger_.BreakRow(cloud_uuid_);
          GetLeftBehind().Forget(cloud_uuid_, "fip");
          const std::string text = absl::StrFormat(kSweepListFailed, cloud, LogSafeError(enis.status()));
          log->Error(text);
          LOG(ERROR) << text;
          program(ViewTrust{false, false, kInterfacesUnlisted});
          break;
        }
        for (const auto& [eni, why] : enis->outside) {
          if (!ledger_.FirstLeftOut(cloud_uuid_, eni)) continue;
          const std::string text = absl::StrFormat(kSweepLeavesOut, cloud, utils::LogSafe(eni), why);
          log->Warning(text);
          LOG(WARNING) << text;
        }
        std::set<std::string> secondaries;
        std::map<std::string, std::string> on_eni;  // address -> interface
        for (const aws::NetworkInterface& e : enis->inside) {
          const auto instance = enis->instance_of.find(e.network_interface_id);
          for (const aws::PrivateIp& ip : e.private_ip_addresses) {
            if (ip.primary) continue;
            secondaries.insert(ip.private_ip_address);
            on_eni.emplace(ip.private_ip_address, e.network_interface_id);
            if (instance != enis->instance_of.end()) placed[SeKey(instance->second)].insert(ip.private_ip_address);
          }
        }
        const SweepPlan plan = PlanSweep(cloud_uuid_, *info, secondaries, *agent_->GetDSClient(), ledger_);
        if (!plan.held_because.empty()) {
          const std::string text = absl::StrFormat(kSweepHeld, cloud, plan.held, plan.held_because);
          log->Error(text);
          LOG(ERROR) << text;
        }
        if (!plan.kept.empty()) {
          const std::string text = absl::StrFormat(kSweepKept, cloud, plan.kept.size(), AddressList(plan.kept));
          log->Info(text);
          LOG(INFO) << text;
        }
        if (!plan.pending.empty()) {
          const std::string text =
              absl::StrFormat(kSweepPending, cloud, plan.pending.size(), AddressList(plan.pending));
          log->Info(text);
          LOG(INFO) << text;
        }
        for (const SweepPlan::Removal& r : plan.remove) {
          const std::string addr = utils::LogSafe(r.addr);
          const std::string eni = utils::LogSafe(on_eni[r.addr]);
          const std::string text =
              r.vs.empty() ? absl::StrFormat(kSweepRemovingUnowned, cloud, addr, eni, r.why)
                           : absl::StrFormat(kSweepRemoving, cloud, addr, eni, utils::LogSafe(r.vs), r.why);
          // An address that only reads tell is free leaves at warning
          // level: an operator must see what a missing service took away.
          if (r.by_reads) {
            log->Warning(text);
            LOG(WARNING) << text;
          } else {
            log->Info(text);
            LOG(INFO) << text;
          }
          VipSeRequest rec;
          rec.vip = r.addr;
          rec.deleteVip = true;
          b.vips[r.addr] = std::move(rec);
        }
        // SEs whose group owes a program that an earlier run could not
        // make: programmed from the view's services (none: every service
        // port goes), but only by a view the sweep would trust.
        if (plan.held_because.empty()) {
          auto owed_groups = agent_->GetDSClient()->DsOwedGroups(cloud_uuid_);
          if (!owed_groups.ok()) {
            awsError(owed_groups.status(), log.get());
            defer(absl::StrFormat(kMissedOwedGroups, LogSafeError(owed_groups.status())));
          } else {
            for (const auto& [se, when] : *owed_groups) {
              managed.insert(SeKey(se));
              b.owedGroups[SeKey(se)].push_back(se);
            }
          }
        }
        {
          // A port is closed on the view's word only when the view proves
          // enough for the sweep and leaves no address on the interfaces
          // unaccounted for; otherwise only those of uses known ended go.
          ViewTrust trust;
          trust.why = plan.held_because;
          if (trust.why.empty()) trust.why = ViewProvesTooLittle(cloud_uuid_, *info, plan, *agent_->GetDSClient());
          trust.judges = trust.why.empty();
          if (trust.why.empty() && !plan.pending.empty()) {
            trust.why = absl::StrFormat(kPortsAddressesPending, plan.pending.size());
          }
          trust.revokes_stale = trust.why.empty();
          program(trust);
        }
        if (!TakeUpLeftBehind(*client, *info, plan, log)) defer(kMissedLeftBehind);
        break;
      }
      default:
        break;
    }
  }
  // A request names the ports of its own service: the SE's group opens
  // those of its attaches and syncs, and a detach closes only what no other
  // service of the view needs.
  if (!b.uses.ses.empty()) {
    if (!view.has_value() && b.uses.Detaches()) {
      absl::StatusOr<ReconcileVipInfoMap> read = agent_->GetDSClient()->DsGetReconcileVipInfo(cloud_uuid_);
      if (read.ok()) {
        view = *std::move(read);
      } else {
        log->Error(absl::StrFormat(kSgViewUnread, cloud_uuid_, LogSafeError(read.status())));
      }
    }
    for (auto& [se, p] : BatchPrograms(cloud_uuid_, b.uses, view.has_value() ? &*view : nullptr, ledger_)) {
      b.programs[se] = std::move(p);
    }
  }
  {
    std::string recs = "map[";
    for (const auto& [vip, r] : b.vips) absl::StrAppend(&recs, recs.size() > 4 ? " " : "", vip, ":", r.String());
    recs += "]";
    const std::string alloc =
        b.alloc.has_value() ? absl::StrCat("{vipCount:", b.alloc->vipCount, " vipSubnet:", b.alloc->vipSubnet,
                                           " channels:", b.alloc->channels.size(), "}")
                            : "<nil>";
    log->Info(absl::StrFormat(kConsolidated, recs, PortsText(b.programs), alloc, b.objectId));
  }

  // ---- VIP tasks ----
  // Made first, and handed to the runner at once (they need nothing of the
  // SEs' records read below): the addresses move while the security groups
  // are looked up. The notification tasks, which wait for both, follow.
  struct VipTasks {
    TaskList own;                          // in order: release, delete or assignment
    std::shared_ptr<AssignIpTask> assign;  // the assignment its notification waits for
    bool notify = false;
    std::vector<std::string> ses;  // whose security-group tasks it waits for
  };
  std::map<std::string, VipTasks> perVip;
  std::map<std::string, std::shared_ptr<AssignIpTask>> vipTasks;
  std::map<std::string, std::shared_ptr<ReleaseFipTask>> fipTasks;
  std::map<std::string, std::shared_ptr<AssignIpTask>> merged;
  auto mergeInto = [&](const std::string& dst, const std::string& vip,
                       std::optional<std::vector<std::string>> macs) -> std::shared_ptr<AssignIpTask> {
    auto it = merged.find(dst);
    if (it == merged.end()) return nullptr;
    it->second->AddVip(vip, std::move(macs));
    log->Info(absl::StrFormat(kMergingVip, vip, it->second->String()));
    return it->second;
  };
  for (const auto& [vip, rec] : b.vips) {
    VipTasks& v = perVip[vip];
    if (rec.deleteVip || rec.deleteFip) {
      std::shared_ptr<ReleaseFipTask> rel;
      if (rec.deleteFip) {
        rel = std::make_shared<ReleaseFipTask>();
        rel->InitForReleaseFip(client, log, vip, rec.fip, cloud_uuid_, b.objectId, vpc, agent_->GetfreeelasticIPs(),
                               rec.kuvallocedfip, timing);
        rel->SetReleaseFip(rec.releasefip);
        rel->SetDatastore(agent_->GetDSClient());
        rel->SetDeletedService(rec.deletedService);
        rel->SetOfUpdate(rec.ofUpdate);
        rel->SetRemovesVip(rec.deleteVip);
        fipTasks[vip] = rel;
        v.own.push_back(rel);
      }
      if (rec.deleteVip) {
        auto del = std::make_shared<AssignIpTask>();
        del->InitForDelete(client, log, vip, cloud_uuid_, b.objectId, vpc, timing);
        vipTasks[vip] = del;
        if (rel != nullptr) {
          del->AddDependency(rel);
          del->KeepWhileHeld(rel);
        }
        v.own.push_back(del);
      }
      continue;
    }
    v.notify = true;
    // An attach or detach is answered only once the group of its SE admits
    // what the SE serves, whether its address moves or not.
    for (const auto& r : rec.reqs) {
      if (r->GetType() != kAttachIp && r->GetType() != kDetachIp) continue;
      const std::string se = SeKey(r->SeID);
      if (std::find(v.ses.begin(), v.ses.end(), se) == v.ses.end()) v.ses.push_back(se);
    }
    if (rec.primarySe.has_value()) {
      const std::string& mac = rec.primarySe->mac;
      std::shared_ptr<AssignIpTask> task = mergeInto(mac, vip, std::nullopt);
      if (task == nullptr) {
        task = std::make_shared<AssignIpTask>();
        task->InitForAttach(client, log, mac, vip, cloud_uuid_, b.objectId, vpc, timing);
        merged[mac] = task;
        v.own.push_back(task);
      }
      task->ClaimInterface(mac, rec.primarySe->seID);
      vipTasks[vip] = task;
      v.assign = task;
      if (const std::string se = SeKey(rec.primarySe->seID); std::find(v.ses.begin(), v.ses.end(), se) == v.ses.end()) {
        v.ses.push_back(se);  // a reconcile's attach, which has no request
      }
      continue;
    }
    if (rec.detachSes.empty()) continue;
    std::vector<std::string> macs;
    for (const auto& [mac, se] : rec.detachSes) macs.push_back(mac);
    const std::string parking = agent_->GetParkingnic(vip);
    std::shared_ptr<AssignIpTask> task = mergeInto(parking, vip, macs);
    if (task == nullptr) {
      task = std::make_shared<AssignIpTask>();
      task->InitForDetach(client, log, macs, parking, vip, cloud_uuid_, b.objectId, vpc, timing);
      merged[parking] = task;
      v.own.push_back(task);
    }
    for (const auto& [mac, se] : rec.detachSes) task->ClaimInterface(mac, se.seID);
    vipTasks[vip] = task;
    v.assign = task;
  }
  // Named before they run: a task's text is not read while it runs.
  const std::string vipText = TaskMapText(vipTasks), fipText = TaskMapText(fipTasks);
  {
    TaskList early;
    for (const auto& [vip, v] : perVip) early.insert(early.end(), v.own.begin(), v.own.end());
    if (!early.empty()) start(early);
  }

  // ---- security-group tasks ----
  std::map<std::string, std::shared_ptr<SgTask>> seTasks;
  for (const auto& [se, program] : b.programs) {
    auto read = vms.find(se);
    if (read == vms.end()) read = vms.emplace(se, agent_->GetDSClient()->DsGetSeVM(Sevmuuid(se))).first;
    const absl::StatusOr<::VIMgrSEVMRuntime>& vm = read->second;
    const auto owed = b.owedGroups.find(se);
    // A program an earlier run owes is made even once the SE's VM record
    // is gone: its group (found by the instance) is brought in line with
    // the view, or, gone too, its record dropped.
    const bool vmless = !vm.ok() || !vm->has_security_group_uuid();
    if (vmless && owed == b.owedGroups.end()) {
      if (vm.ok() || absl::IsNotFound(vm.status())) continue;  // no group of ours
      // Whether the SE has a group to open is not known: a reconcile is
      // not whole, and an attach or sync of the SE fails rather than be
      // answered before its ports are open. A record that does not parse
      // is said once for the cloud's reconciles of it.
      if (defer_reconcile) {
        const std::string record = Sevmuuid(se), why = LogSafeError(vm.status());
        defer_reconcile(absl::StrFormat(kMissedSeRecord, utils::LogSafe(se), why));
        if (absl::IsInvalidArgument(vm.status()) &&
            GetUnparsedRecords().First(cloud_uuid_, record, why)) {
          const std::string text =
              absl::StrFormat(kSeRecordUnparsed, utils::LogSafe(cloud_uuid_), utils::LogSafe(se), utils::LogSafe(record), why);
          log->Error(text);
          LOG(ERROR) << text;
        }
      }
      if (b.uses.admitting.count(se) == 0) continue;
      auto task = std::make_shared<SgTask>();
      task->Init(client, log, program.ports, se, cloud_uuid_, b.objectId, vpc, agent_->GetVpcCidr(),
                 ::SG_INGRESS_ACCESS_NONE, ::SG_INGRESS_ACCESS_NONE, timing);
      task->Block(absl::StrFormat(kSeVmUnreadable, utils::LogSafe(se), LogSafeError(vm.status())));
      seTasks[se] = task;
      out.push_back(task);
      continue;
    }
    absl::StatusOr<AWSAgentInterface::Access> access = agent_->GetAccessInfo(se);
    if (vmless && !access.ok()) {
      // No SE record to read it from: management access is kept (never
      // revoked on a guess) and the stale service ports go.
      access = AWSAgentInterface::Access{::SG_INGRESS_ACCESS_ALL, ::SG_INGRESS_ACCESS_ALL};
    }
    auto task = std::make_shared<SgTask>();
    task->SetDatastore(agent_->GetDSClient());
    task->Init(client, log, program.ports, se, cloud_uuid_, b.objectId, vpc, agent_->GetVpcCidr(),
               access.ok() ? access->data : ::SG_INGRESS_ACCESS_NONE,
               access.ok() ? access->mgmt : ::SG_INGRESS_ACCESS_NONE, timing);
    if (program.revoke == SeProgram::Revoke::kNone && program.why.empty()) {
      task->AddOnly();
    } else if (program.revoke != SeProgram::Revoke::kStale) {
      task->RevokeOnly(program.gone, program.why);
    }
    if (!access.ok()) {
      // What the SE's group may admit is unknown: the task fails when run,
      // before any change; the VIPs waiting for it fail with it.
      task->Block(absl::StrFormat(kAccessInfoUnreadable, se, access.status().message()));
    }
    // An owed program is settled only by one that may revoke what it owes.
    if (owed != b.owedGroups.end() && program.revoke == SeProgram::Revoke::kStale) task->SettlesOwed(owed->second);
    seTasks[se] = task;
    out.push_back(task);
  }
  log->Info(absl::StrFormat(kSeTasksLine, TaskMapText(seTasks)));

  // ---- allocation task ----
  if (b.alloc.has_value()) {
    auto task = std::make_shared<AllocateVipFipTask>();
    task->channels = b.alloc->channels;
    std::weak_ptr<AWSAgentInterface> weak = agent_;
    task->updateCache = [weak](const std::string& subnet, const std::string& nic) {
      if (auto a = weak.lock()) a->UpdateCache(subnet, nic);
    };
    task->mgmtNW = agent_->GetMgmtNW();
    task->ds = agent_->GetDSClient();
    task->InitForAllocVipFip(client, log, b.alloc->vipCount, cloud_uuid_, b.objectId, b.alloc->vipSubnet, vpc);
    log->Info(absl::StrFormat(kAllocTaskLine, task->String()));
    out.push_back(task);
  }

  // ---- notification tasks, after each VIP's own tasks ----
  for (const auto& [vip, v] : perVip) {
    out.insert(out.end(), v.own.begin(), v.own.end());
    if (!v.notify) continue;
    auto n = std::make_shared<VipNotifyTask>();
    n->InitNotify(b.vips.at(vip).reqs, cloud_uuid_, b.objectId, rpc_, log);
    if (v.assign != nullptr) n->AddDependency(v.assign);
    for (const std::string& se : v.ses) {
      auto sg = seTasks.find(se);
      if (sg != seTasks.end()) n->AddDependency(sg->second);
    }
    GetOwedStatuses().Covers(n);
    out.push_back(n);
  }
  log->Info(absl::StrFormat(kVipTasksLine, vipText, TaskMapText(seTasks), fipText));
  return out;
}

}  // namespace kuv::controller::cloudconnector
