#include "controller/cloudconnector/cloudtask/aws_tasks.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "controller/cloudconnector/aws/texts.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/ec2_fence.h"
#include "controller/cloudconnector/owed_writes.h"
#include "controller/cloudconnector/taskgenerator/aws_task_generator.h"
#include "controller/cloudconnector/taskgenerator/se_ports.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "utils/log_safe.h"
#include "utils/status.h"

namespace kuv::controller::cloudconnector {

namespace {

std::string MacsText(const std::optional<std::vector<std::string>>& macs) {
  if (!macs.has_value()) return "[]";
  std::string out = "[";
  for (const std::string& mac : *macs) absl::StrAppend(&out, out.size() > 1 ? " " : "", utils::LogSafe(mac));
  return out + "]";
}

// The virtual services' addresses plus those this allocation already got:
// a later attempt must not take the earlier attempts' addresses, which no
// virtual service holds yet, for stale ones and unassign them.
class WithAllocated : public VsIpSource {
 public:
  WithAllocated(VsIpSource& ds, const std::vector<std::string>& allocated) : ds_(ds), allocated_(allocated) {}
  absl::StatusOr<VsIps> GetallVsIps() override {
    auto ips = ds_.GetallVsIps();
    if (ips.ok()) ips->ips.insert(allocated_.begin(), allocated_.end());
    return ips;
  }

 private:
  VsIpSource& ds_;
  const std::vector<std::string>& allocated_;
};

::IpAddr V4(const std::string& addr) {
  ::IpAddr ip;
  ip.set_addr(addr);
  ip.set_type(::V4);
  return ip;
}

}  // namespace

// ---- AwsTask ----

void AwsTask::InitAwsTask(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log, TaskType type,
                          std::string cloud_uuid, std::string request_object_id, std::string object_id,
                          std::string vpc_id, AwsTaskTiming timing) {
  vpconn_ = std::move(client);
  vpcid_ = std::move(vpc_id);
  timing_ = timing;
  TaskBase::Init(std::move(cloud_uuid), std::move(request_object_id), std::move(object_id), type, std::move(log));
}

void AwsTask::Info(const std::string& text) const {
  if (GetLogger()) GetLogger()->Info(text);
}

void AwsTask::Warn(const std::string& text) const {
  if (GetLogger()) GetLogger()->Warning(text);
}

void AwsTask::Error(const std::string& text) const {
  if (GetLogger()) GetLogger()->Error(text);
}

bool AwsTask::FailWith(const absl::Status& err) {
  awsError(err, GetLogger().get());
  SetError(getError(err));
  SetStatus(kTaskFailed);
  return false;
}

std::optional<std::chrono::milliseconds> AwsTask::LookOnce(const std::function<bool()>& look,
                                                           std::chrono::milliseconds pause,
                                                           const std::string& failure) {
  if (looks_ >= 3) {
    SetError(failure);
    SetStatus(kTaskFailed);
    return std::nullopt;
  }
  ++looks_;
  if (look()) {
    SetStatus(kTaskDone);
    return std::nullopt;
  }
  return pause;
}

bool AwsTask::WaitWhole() {
  for (;;) {
    const std::optional<std::chrono::milliseconds> pause = WaitStep();
    if (!pause.has_value()) return GetStatus() != kTaskFailed;
    std::this_thread::sleep_for(*pause);
  }
}

// ---- AssignIpTask ----

void AssignIpTask::InitForAttach(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log,
                                 const std::string& mac, const std::string& vip, std::string cloud_uuid,
                                 std::string request_object_id, std::string vpc_id, AwsTaskTiming timing) {
  dst_nic_id_ = mac;
  srcmac_[vip] = std::nullopt;
  InitAwsTask(std::move(client), std::move(log), kAssignIpTask, std::move(cloud_uuid), std::move(request_object_id),
              mac, std::move(vpc_id), timing);
}

void AssignIpTask::InitForDetach(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log,
                                 std::vector<std::string> srcmacs, const std::string& parking_nic,
                                 const std::string& vip, std::string cloud_uuid, std::string request_object_id,
                                 std::string vpc_id, AwsTaskTiming timing) {
  dst_nic_id_ = parking_nic;
  srcmac_[vip] = std::move(srcmacs);
  InitAwsTask(std::move(client), std::move(log), kAssignIpTask, std::move(cloud_uuid), std::move(request_object_id),
              parking_nic, std::move(vpc_id), timing);
}

void AssignIpTask::InitForDelete(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log,
                                 const std::string& vip, std::string cloud_uuid, std::string request_object_id,
                                 std::string vpc_id, AwsTaskTiming timing) {
  srcmac_[vip] = std::nullopt;
  InitAwsTask(std::move(client), std::move(log), kAssignIpTask, std::move(cloud_uuid), std::move(request_object_id),
              vip, std::move(vpc_id), timing);
}

void AssignIpTask::AddVip(const std::string& vip, std::optional<std::vector<std::string>> srcmacs) {
  srcmac_[vip] = std::move(srcmacs);
}

void AssignIpTask::ClaimInterface(const std::string& mac, const std::string& se_id) { owners_[mac].insert(se_id); }

bool AssignIpTask::CheckSeInterface(const std::string& mac, const std::string& eni) {
  auto refuse = [&](const std::string& se) {
    const std::string text =
        absl::StrFormat(kNotSeInterface, utils::LogSafe(mac), eni, utils::LogSafe(se), GetCloudID());
    Error(text);
    SetError(text);
    SetErrorCode(::SYSERR_CC_AGENT_ACCESSERR);
    SetStatus(kTaskFailed);
    return false;
  };
  auto owners = owners_.find(mac);
  if (owners == owners_.end() || owners->second.empty()) return refuse("");
  for (const std::string& se : owners->second) {
    const std::string instance = Ccuuid(se);
    if (instance.empty()) return refuse(se);
    auto found = vpconn_->getInstances(instance, {});
    if (!found.ok() && aws::ErrorCode(found.status()) != kInstanceNotFoundCode) return FailWith(found.status());
    if (!found.ok() || found->empty()) return refuse(se);
    const aws::Instance& vm = found->front();
    if (std::string why = NotSeOfCloud(vm, vpcid_, GetCloudID()); !why.empty()) {
      Error(why);
      return refuse(se);
    }
    const bool holds = std::any_of(vm.network_interfaces.begin(), vm.network_interfaces.end(),
                                   [&](const aws::NetworkInterface& n) { return n.network_interface_id == eni; });
    if (!holds) return refuse(se);
  }
  return true;
}

bool AssignIpTask::Execute() {
  SetStatus(kTaskRunning);
  AddressSet ips;
  const std::string task_id = GetTaskID();
  // Where the VIPs that move are now, for the log: one look-up for all of
  // them, not one per VIP, so that the EC2 calls of a batch grow with its
  // interfaces; made when first needed, after the checks that decide. It
  // decides nothing: a failed look-up (answered empty) leaves the log
  // without the current interface, and the move is the same.
  std::optional<std::map<std::string, std::string>> current;
  auto now_on = [&](const std::string& vip) -> std::string {
    if (!current.has_value()) {
      current.emplace();
      // EC2 takes a bounded number of values per filter.
      constexpr size_t kValuesPerLookup = 100;
      std::vector<std::string> moving;
      for (auto it = srcmac_.begin(); it != srcmac_.end();) {
        moving.push_back((it++)->first);
        if (moving.size() < kValuesPerLookup && it != srcmac_.end()) continue;
        for (const aws::NetworkInterface& e :
             vpconn_->GetallEniObjs({{"vpc-id", vpcid_}, {"addresses.private-ip-address", moving}})) {
          for (const aws::PrivateIp& ip : e.private_ip_addresses) {
            if (srcmac_.count(ip.private_ip_address)) (*current)[ip.private_ip_address] = e.network_interface_id;
          }
        }
        moving.clear();
      }
    }
    auto it = current->find(vip);
    return it == current->end() ? "" : it->second;
  };
  for (const auto& [vip, macs] : srcmac_) {
    if (macs.has_value()) {  // detach
      if (dst_nic_id_.empty()) {
        // Without its parking interface the address has nowhere to go: it
        // stays where it is and the detach is reported as failed.
        const std::string text = absl::StrFormat(kNoParkingNic, vip);
        Error(text);
        Fail(text);
        return false;
      }
      for (const std::string& mac : *macs) {
        // Only an answer of EC2 that there is no such interface, or that it
        // does not hold the address, lets the detach pass over it: after a
        // failed lookup the address may still be on the SE.
        auto found = vpconn_->LookupEni({{"vpc-id", vpcid_}, {"mac-address", mac}});
        if (!found.ok()) return FailWith(found.status());
        if (!found->has_value()) {
          Info(absl::StrFormat(kNicNotFoundForMac, mac));
          continue;
        }
        if (!CheckSeInterface(mac, (*found)->network_interface_id)) return false;
        auto held = vpconn_->LookupSecips((*found)->network_interface_id);
        if (!held.ok()) return FailWith(held.status());
        if (held->count(vip) == 0) continue;
        SetNic(dst_nic_id_);
        Info(absl::StrFormat(kDetachExecuting, vip, nic_id_, now_on(vip), task_id));
        ips.insert(vip);
        break;
      }
    } else if (dst_nic_id_.empty()) {  // delete
      if (keep_while_ != nullptr && keep_while_->KeepsVip()) {
        Info(absl::StrFormat(kDeleteVipKept, utils::LogSafe(vip), task_id));
        SetStatus(kTaskDone);
        continue;
      }
      auto found = vpconn_->LookupEni({{"vpc-id", vpcid_}, {"addresses.private-ip-address", vip}});
      if (!found.ok()) return FailWith(found.status());
      if (!found->has_value()) {
        Info(absl::StrFormat(kNicNotFoundForIp, vip));
        SetStatus(kTaskDone);
        continue;
      }
      // Addresses are taken only from interfaces this cloud made or tagged
      // (its SE data and parking interfaces), never from a customer's.
      if (aws::TagValue((*found)->tags, kCloudUuidTag) != GetCloudID()) {
        const std::string text = absl::StrFormat(kForeignInterface, vip, (*found)->network_interface_id);
        Error(text);
        SetError(text);
        SetStatus(kTaskFailed);
        return false;
      }
      const std::string nic = (*found)->network_interface_id;
      SetNic(nic);
      Info(absl::StrFormat(kDeleteVipExecuting, vip, nic, task_id));
      ips.insert(vip);
    } else {  // attach
      if (nic_id_.empty() && !FindSeInterface(vip)) return false;
      Info(absl::StrFormat(kAttachExecuting, vip, nic_id_, now_on(vip), task_id));
      ips.insert(vip);
    }
  }
  if (ips.empty()) return true;
  const absl::Status st =
      dst_nic_id_.empty() ? vpconn_->removeIPFromEni(nic_id_, &ips) : vpconn_->moveIPsToEni(nic_id_, &ips);
  if (!st.ok()) return FailWith(st);
  return true;
}

std::optional<std::chrono::milliseconds> AssignIpTask::WaitStep() {
  if (GetStatus() == kTaskFailed) return std::nullopt;
  if (dst_nic_id_.empty() || nic_id_.empty()) {
    SetStatus(kTaskDone);
    return std::nullopt;
  }
  return LookOnce(
      [&] {
        // Only looks: a read that failed (answered empty) counts as not
        // there yet, and is read again; nothing is sent on it.
        const AddressSet present = vpconn_->GetSecipsFromEni(nic_id_);
        for (const auto& [vip, macs] : srcmac_) {
          if (present.count(vip)) return true;
        }
        return false;
      },
      timing_.assign_wait, kIpMoveFailed + nic_id_);
}

std::string AssignIpTask::String() const {
  std::string vips;
  for (const auto& [vip, macs] : srcmac_)
    absl::StrAppend(&vips, vips.empty() ? "" : " ", utils::LogSafe(vip), ":", MacsText(macs));
  std::string nic;
  {
    std::lock_guard lock(nic_mu_);
    nic = nic_id_;
  }
  return absl::StrCat("{", TaskBase::String(), " srcmac:map[", vips, "] dstNicID:", utils::LogSafe(dst_nic_id_),
                      " nicID:", utils::LogSafe(nic), "}");
}

bool AssignIpTask::FindSeInterface(const std::string& vip) {
  // A look-up that failed, or that found no interface of the MAC in the
  // cloud's VPC, ends the attach with its cause: a move to no interface
  // would only be refused by EC2 for an empty id.
  auto found = vpconn_->LookupEni({{"vpc-id", vpcid_}, {"mac-address", dst_nic_id_}});
  if (!found.ok()) {
    const std::string text =
        absl::StrFormat(kSeInterfaceLookupFailed, vip, utils::LogSafe(dst_nic_id_), found.status().message());
    awsError(absl::Status(found.status().code(), text), GetLogger().get());
    SetError(text);
    SetStatus(kTaskFailed);
    return false;
  }
  if (!found->has_value()) {
    std::string why = absl::StrFormat(kNoSeInterface, utils::LogSafe(dst_nic_id_), vpcid_);
    ::Syserr code = ::SYSERR_FAILURE;
    // What the SEs that named the MAC are, as a read of them says.
    if (auto owners = owners_.find(dst_nic_id_); owners != owners_.end()) {
      for (const std::string& se : owners->second) {
        const std::string instance = Ccuuid(se);
        if (instance.empty()) continue;
        auto vms = vpconn_->getInstances(instance, {});
        if (!vms.ok()) {
          why = absl::StrFormat(kSeInterfaceLookupFailed, vip, utils::LogSafe(dst_nic_id_), vms.status().message());
          break;
        }
        if (vms->empty()) continue;
        if (std::string outside = NotSeOfCloud(vms->front(), vpcid_, GetCloudID()); !outside.empty()) {
          why = outside;
          code = ::SYSERR_CC_AGENT_ACCESSERR;
          break;
        }
      }
    }
    Error(why);
    SetError(why);
    SetErrorCode(code);
    SetStatus(kTaskFailed);
    return false;
  }
  SetNic((*found)->network_interface_id);
  return CheckSeInterface(dst_nic_id_, nic_id_);
}

void AssignIpTask::SetNic(std::string nic) {
  std::lock_guard lock(nic_mu_);
  nic_id_ = std::move(nic);
}

// ---- owed releases ----

bool OutcomeUnknown(const absl::Status& st) {
  // Not refused by the fence (never sent) nor answered by EC2 (an error of
  // its own): the write may have been made.
  return !st.ok() && FenceRefusalOf(st) == FenceRefusal::kNone && aws::ErrorCode(st).empty();
}

std::string OwedActText(const OwedReleaseOf& of) {
  if (of.vip.empty()) return "";
  // "<vip> <delete|update> <release|keep> <delete|update>@<version|-> <service>": the
  // second word says whether the VIP goes with it (as marks made before
  // the act's own word read it), the fourth the act and its service's
  // version; the service last: a text from outside may hold spaces.
  return absl::StrCat(of.vip, " ", of.removes_vip ? kActDelete : kActUpdate, " ",
                      of.release ? kActReleases : kActKeeps, " ", of.update ? kActUpdate : kActDelete,
                      std::string(1, kActVersionMark),
                      of.version.has_value() ? absl::StrCat(*of.version) : std::string(kActVersionUnknown), " ",
                      of.service);
}

namespace {

// The act and its version of a mark's fourth word; false when the word is
// none (a mark made before acts carried their own word).
bool ParseActWord(const std::string& word, bool* update, std::optional<int64_t>* version) {
  const size_t mark = word.find(kActVersionMark);
  if (mark == std::string::npos) return false;
  const std::string act = word.substr(0, mark), at = word.substr(mark + 1);
  if (act != kActDelete && act != kActUpdate) return false;
  int64_t v = 0;
  if (at == kActVersionUnknown) {
    version->reset();
  } else if (!at.empty() && std::all_of(at.begin(), at.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
             absl::SimpleAtoi(at, &v)) {
    *version = v;
  } else {
    return false;
  }
  *update = act == kActUpdate;
  return true;
}

}  // namespace

bool ParseOwedAct(const std::string& text, OwedReleaseOf* of) {
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < 3) {
    const size_t space = text.find(' ', at);
    if (space == std::string::npos || space == at) return false;
    words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  if ((words[1] != kActDelete && words[1] != kActUpdate) || (words[2] != kActReleases && words[2] != kActKeeps)) {
    return false;
  }
  of->vip = words[0];
  of->removes_vip = words[1] == kActDelete;
  of->release = words[2] == kActReleases;
  // A mark without the act's own word: its act is the one its VIP's word
  // names, of a version not known.
  of->update = !of->removes_vip;
  of->version.reset();
  if (const size_t space = text.find(' ', at); space != std::string::npos && space != at) {
    if (ParseActWord(text.substr(at, space - at), &of->update, &of->version)) at = space + 1;
  }
  of->service = text.substr(at);
  return true;
}

std::string OwedReleaseStoreValue(const std::string& public_ip, const OwedReleaseOf& of,
                                  std::chrono::system_clock::time_point when) {
  std::string value = ReleaseOwedValue(public_ip, when);
  const std::string act = OwedActText(of);
  // "-": no association, before an act.
  if (!of.association.empty() || !act.empty()) {
    absl::StrAppend(&value, " ", of.association.empty() ? "-" : of.association);
  }
  if (!act.empty()) absl::StrAppend(&value, " ", act);
  return value;
}

bool ParseOwedReleaseStoreValue(const std::string& value, std::string* public_ip, OwedReleaseOf* of,
                                std::chrono::system_clock::time_point* when) {
  std::string rest;
  if (!ParseReleaseOwed(value, &rest, when)) return false;
  // A public address and an association id hold no space; what follows
  // them is the act.
  *of = OwedReleaseOf();
  const size_t space = rest.find(' ');
  *public_ip = rest.substr(0, space);
  if (space == std::string::npos) return true;
  const size_t next = rest.find(' ', space + 1);
  const std::string association = rest.substr(space + 1, next == std::string::npos ? next : next - space - 1);
  of->association = association == "-" ? "" : association;
  if (next != std::string::npos && !ParseOwedAct(rest.substr(next + 1), of)) {
    of->vip.clear();  // an act it does not read: judged as one of no VIP
  }
  return true;
}

OweRecord RecordOwedRelease(const AwsClient& client, DatastoreClient* ds, const std::string& cloud,
                            const std::string& allocation, const std::string& public_ip, AgentLog* log,
                            const OwedReleaseOf& of) {
  const absl::Status marked = client.MarkReleaseOwed(allocation, cloud, of.association, OwedActText(of));
  if (marked.ok()) return OweRecord::kMarked;
  const std::string ip = utils::LogSafe(public_ip), id = utils::LogSafe(allocation);
  const absl::Status kept =
      ds != nullptr ? ds->DsKeepOwedRelease(cloud, allocation,
                                            OwedReleaseStoreValue(public_ip, of, std::chrono::system_clock::now()))
                    : absl::FailedPreconditionError("no objects store");
  const std::string text =
      kept.ok() ? absl::StrFormat(kOwedReleaseKept, ip, id, utils::LogSafe(cloud), LogSafeError(marked))
                : absl::StrFormat(kOwedReleaseNowhere, ip, id, utils::LogSafe(cloud), LogSafeError(marked),
                                  LogSafeError(kept));
  LOG(ERROR) << text;
  if (log != nullptr) log->Error(text);
  return kept.ok() ? OweRecord::kKept : OweRecord::kNowhere;
}

AddressUsers UsersOf(const DatastoreClient::AddressUse& use, const std::string& public_ip, const OwedReleaseOf& of,
                     bool own_counted) {
  AddressUsers out;
  auto others = [&](const std::string& vs) { return own_counted || of.service.empty() || vs != of.service; };
  if (auto named = use.naming.find(public_ip); !public_ip.empty() && named != use.naming.end()) {
    for (const auto& [vs, vips] : named->second) {
      if (!others(vs)) continue;
      out.naming.insert(vs);
      if (!of.vip.empty() && vips.count(of.vip) != 0) out.naming_on_vip.insert(vs);
    }
  }
  if (auto held = use.holding.find(of.vip); !of.vip.empty() && held != use.holding.end()) {
    for (const std::string& vs : held->second) {
      if (others(vs)) out.holding_vip.insert(vs);
    }
  }
  return out;
}

std::string ServiceNames(const std::set<std::string>& services) {
  std::string out;
  for (const std::string& v : services) absl::StrAppend(&out, out.empty() ? "" : " ", utils::LogSafe(v));
  return out.empty() ? std::string("none") : out;
}

OwnService JudgeOwnService(const DatastoreClient::AddressUse& use, const std::string& public_ip,
                           const OwedReleaseOf& of) {
  OwnService out;
  if (of.service.empty()) return out;
  const auto held = use.versions.find(of.service);
  if (held == use.versions.end()) return out;  // not in the store (any more)
  out.version = held->second;
  if (!of.update) {
    // A delete leaves its service out only once the store shows it done.
    out.count = OwnService::Count::kHeldBack;
    return out;
  }
  auto names = [&]() {
    const auto named = use.naming.find(public_ip);
    return !public_ip.empty() && named != use.naming.end() && named->second.count(of.service) != 0;
  };
  auto holds_vip = [&]() {
    const auto holders = use.holding.find(of.vip);
    return of.removes_vip && !of.vip.empty() && holders != use.holding.end() && holders->second.count(of.service) != 0;
  };
  if (!names() && !holds_vip()) return out;
  out.count = !of.version.has_value() || out.version > *of.version ? OwnService::Count::kCounted
                                                                    : OwnService::Count::kHeldBack;
  return out;
}

bool HeldOwes::Held(const std::string& cloud, const std::string& allocation, const HeldOweLines& lines,
                    int64_t version, Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    it = now - it->second.last > std::chrono::hours(1) ? held_.erase(it) : std::next(it);
  }
  auto [it, added] = held_.try_emplace({cloud, allocation});
  Entry& e = it->second;
  if (added) e.since = now;
  e.last = now;
  e.version = version;
  ++e.looks;
  if (now - e.since <= lines.after) return false;
  if (e.spoken && now - e.said < lines.every) return false;
  e.spoken = true;
  e.said = now;
  return true;
}

std::optional<int64_t> HeldOwes::HeldAt(const std::string& cloud, const std::string& allocation) {
  std::lock_guard lock(mu_);
  const auto it = held_.find({cloud, allocation});
  if (it == held_.end()) return std::nullopt;
  return it->second.version;
}

void HeldOwes::Ended(const std::string& cloud, const std::string& allocation) {
  std::lock_guard lock(mu_);
  held_.erase({cloud, allocation});
}

HeldOwes::Clock::duration HeldOwes::HeldFor(const std::string& cloud, const std::string& allocation,
                                            Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = held_.find({cloud, allocation});
  return it == held_.end() ? Clock::duration::zero() : now - it->second.since;
}

int HeldOwes::Looks(const std::string& cloud, const std::string& allocation) {
  std::lock_guard lock(mu_);
  const auto it = held_.find({cloud, allocation});
  return it == held_.end() ? 0 : it->second.looks;
}

HeldOwes& GetHeldOwes() {
  static auto* held = new HeldOwes;  // never destroyed: owes may be looked at as the program exits
  return *held;
}

namespace {

absl::StatusOr<DatastoreClient::AddressUse> ReadAddressUse(DatastoreClient* ds, const std::string& cloud) {
  if (ds == nullptr) return absl::UnavailableError("no objects store to tell whether a virtual service uses it");
  absl::StatusOr<DatastoreClient::AddressUse> use = ds->DsGetAddressUse(cloud);
  if (!use.ok()) return absl::UnavailableError(use.status().message());
  return use;
}

// Removes the VIP of an owe's act from the interface of the cloud that
// holds it, as a delete does: only from one the cloud tagged as its own
// (its parking and SE data interfaces); held by none, nothing is to do.
// `by_store_alone`: the act is known from the objects store's word only,
// which any process of the host may write: an address an allocation may
// have handed out lately (waiting on a parking interface for a service not
// saved yet) is left for a later try.
absl::Status RemoveOwedVip(const AwsClient& client, const std::string& cloud, const std::string& vip,
                           const std::string& public_ip, bool by_store_alone = false) {
  if (by_store_alone && !client.HandedOutLately({vip}).empty()) {
    return absl::UnavailableError(absl::StrFormat(kOwedVipRecent, utils::LogSafe(vip)));
  }
  auto found = client.LookupEni({{"addresses.private-ip-address", vip}, {std::string("tag:") + kCloudUuidTag, cloud}});
  if (!found.ok()) return found.status();
  if (!found->has_value() || aws::TagValue((*found)->tags, kCloudUuidTag) != cloud) return absl::OkStatus();
  AddressSet ips = {vip};
  const std::string eni = (*found)->network_interface_id;
  if (const absl::Status st = client.removeIPFromEni(eni, &ips); !st.ok()) {
    // Refused because the VIP left the interface meanwhile (another act
    // removed it): nothing is left to do.
    if (aws::ErrorCode(st).empty()) return st;
    auto held = client.LookupSecips(eni);
    if (!held.ok() || held->count(vip) != 0) return st;
    return absl::OkStatus();
  }
  LOG(INFO) << absl::StrFormat(kOwedVipRemoved, utils::LogSafe(vip), utils::LogSafe(eni), utils::LogSafe(public_ip));
  return absl::OkStatus();
}

// Whether the address carries the cloud's owed-release mark.
bool CarriesMark(const aws::Address& a, const std::string& cloud) {
  return std::any_of(a.tags.begin(), a.tags.end(), [&](const aws::Tag& t) {
    std::string of;
    std::chrono::system_clock::time_point when;
    return t.key == kReleaseOwedTag && ParseReleaseOwed(t.value, &of, &when) && of == cloud;
  });
}

}  // namespace

namespace {

std::string VersionText(const std::optional<int64_t>& version) {
  return version.has_value() ? absl::StrCat(*version) : std::string(kActVersionUnknown);
}

// An owe held back by its own service's state: noted, said at WARNING once
// it lasted (HeldOweLines), and its HeldBack status.
absl::Status HoldOwe(const std::string& cloud, const std::string& allocation, const std::string& public_ip,
                     const OwedReleaseOf& of, const OwnService& own, const HeldOweLines& lines, AgentLog* log) {
  const std::string why = of.update ? absl::StrFormat(kHeldByUpdate, utils::LogSafe(of.service), own.version,
                                                      VersionText(of.version))
                                    : absl::StrFormat(kHeldByDelete, utils::LogSafe(of.service),
                                                      VersionText(of.version), own.version);
  HeldOwes& held = GetHeldOwes();
  if (held.Held(cloud, allocation, lines, own.version)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(held.HeldFor(cloud, allocation));
    const std::string text =
        absl::StrFormat(kOwedReleaseHeldLong, utils::LogSafe(public_ip), utils::LogSafe(allocation),
                        utils::LogSafe(cloud), static_cast<int>(seconds.count()), held.Looks(cloud, allocation), why);
    LOG(WARNING) << text;
    if (log != nullptr) log->Warning(text);
  }
  return HeldBack(why);
}

// Why an address named again is kept: its own service given it back, or
// the services that name it.
std::string NamedWhy(const AddressUsers& users, const OwedReleaseOf& of, const OwnService& own) {
  if (own.count == OwnService::Count::kCounted && users.naming.count(of.service) != 0) {
    return absl::StrFormat(kFipGivenBack, utils::LogSafe(of.service), own.version, VersionText(of.version));
  }
  return absl::StrFormat(kFipNamedBy, ServiceNames(users.naming));
}

absl::Status MakeOwedReleaseOnce(const AwsClient& client, DatastoreClient* ds, const std::string& cloud,
                                 const std::string& allocation, const std::string& public_ip, const OwedReleaseOf& of,
                                 const HeldOweLines& lines) {
  // Held back at the last look by its service's object, which the store
  // still holds at that version: held still, at the cost of one read.
  if (const std::optional<int64_t> at = GetHeldOwes().HeldAt(cloud, allocation);
      at.has_value() && *at != 0 && ds != nullptr && !of.service.empty()) {
    if (const absl::StatusOr<int64_t> now = ds->DsGetVsVersion(of.service); now.ok() && *now == *at) {
      OwnService own;
      own.count = OwnService::Count::kHeldBack;
      own.version = *now;
      return HoldOwe(cloud, allocation, public_ip, of, own, lines, nullptr);
    }
  }
  bool in_store = false;
  if (ds != nullptr) {
    auto kept = ds->DsOwedReleases(cloud);
    in_store = kept.ok() && kept->count(allocation) != 0;
  }
  if (in_store) {
    LOG(ERROR) << absl::StrFormat(kOwedReleaseTry, utils::LogSafe(public_ip), utils::LogSafe(allocation),
                                  utils::LogSafe(cloud));
  }
  auto drop = [&] {
    if (in_store) (void)ds->DsDropOwedRelease(cloud, allocation);
  };
  auto found = client.GetFip("", {{"domain", "vpc"}, {"allocation-id", allocation}});
  if (!found.ok()) return found.status();
  const bool owes_vip = of.removes_vip && !of.vip.empty();
  if (found->empty() && !owes_vip) {
    drop();
    return absl::OkStatus();  // released already (a reply lost, say)
  }
  absl::StatusOr<DatastoreClient::AddressUse> use = ReadAddressUse(ds, cloud);
  if (!use.ok()) return use.status();
  const std::string ip = found->empty() ? std::string() : found->front().public_ip;
  // The act's own service as the store shows it now: while its state holds
  // the owe back, nothing of it is made.
  OwnService own = JudgeOwnService(*use, ip, of);
  if (own.count == OwnService::Count::kHeldBack) return HoldOwe(cloud, allocation, public_ip, of, own, lines, nullptr);
  auto counted = [&] { return own.count == OwnService::Count::kCounted; };
  // Whether a write was made since the services were read.
  bool wrote = false;
  // The act's removal of its VIP, owed with the release, whatever becomes
  // of the address: made while no other service holds the VIP.
  auto remove_vip = [&]() -> absl::Status {
    if (!owes_vip || !UsersOf(*use, "", of, counted()).holding_vip.empty()) return absl::OkStatus();
    wrote = true;
    return RemoveOwedVip(client, cloud, of.vip, public_ip);
  };
  if (found->empty()) {
    KUV_RETURN_IF_ERROR(remove_vip());
    drop();
    return absl::OkStatus();
  }
  const aws::Address& a = found->front();
  // The owe is kept: its mark and entry go, the address stays with why.
  auto keep = [&](const std::string& why) -> absl::Status {
    if (CarriesMark(a, cloud)) KUV_RETURN_IF_ERROR(client.ClearReleaseOwed(allocation));
    drop();
    return absl::FailedPreconditionError(absl::StrFormat(kOwedReleaseInUse, why));
  };
  const bool own_association = !a.association_id.empty() && a.association_id == of.association;
  // Only the association the owe itself names may be taken off: any other
  // is someone's since.
  if (!a.association_id.empty() && !own_association) {
    KUV_RETURN_IF_ERROR(remove_vip());
    return keep(absl::StrFormat(kFipAssociatedNow, utils::LogSafe(a.private_ip_address)));
  }
  AddressUsers users = UsersOf(*use, a.public_ip, of, counted());
  if (own_association && !users.naming_on_vip.empty()) {
    return keep(absl::StrFormat(kFipNamedOnVipBy, ServiceNames(users.naming_on_vip), utils::LogSafe(of.vip)));
  }
  if (own_association) {
    // The act's first write, still owed: the association it named, and no
    // other, is taken off.
    wrote = true;
    const absl::Status off = client.DisassociateFip(a.association_id);
    if (!off.ok() && !absl::EndsWith(aws::ErrorCode(off), ".NotFound")) return off;
  }
  KUV_RETURN_IF_ERROR(remove_vip());
  if (!of.release) {
    // All the act owed is made: the address stays, its mark goes.
    if (CarriesMark(a, cloud)) KUV_RETURN_IF_ERROR(client.ClearReleaseOwed(allocation));
    drop();
    return absl::OkStatus();
  }
  // Asked again right before the release, after every other write of the
  // owe: a service may have named the address while they were made (the
  // read above is right before it when none was).
  if (users.naming.empty() && wrote) {
    use = ReadAddressUse(ds, cloud);
    if (!use.ok()) return use.status();
    own = JudgeOwnService(*use, a.public_ip, of);
    if (own.count == OwnService::Count::kHeldBack) return HoldOwe(cloud, allocation, public_ip, of, own, lines, nullptr);
    users = UsersOf(*use, a.public_ip, of, counted());
  }
  if (!users.naming.empty()) return keep(NamedWhy(users, of, own));
  const absl::Status released = client.ReleaseFip(allocation);
  if (released.ok() || absl::EndsWith(aws::ErrorCode(released), ".NotFound")) {
    drop();
    return absl::OkStatus();
  }
  return released;
}

}  // namespace

absl::Status MakeOwedRelease(const AwsClient& client, DatastoreClient* ds, const std::string& cloud,
                             const std::string& allocation, const std::string& public_ip, const OwedReleaseOf& of,
                             const HeldOweLines& lines) {
  absl::Status st = MakeOwedReleaseOnce(client, ds, cloud, allocation, public_ip, of, lines);
  // Made, dropped or gone: no longer held (a failure of its own is tried
  // again as it was).
  if (!IsHeldBack(st) && (st.ok() || absl::IsFailedPrecondition(st))) GetHeldOwes().Ended(cloud, allocation);
  return st;
}

void OweRelease(std::shared_ptr<const AwsClient> client, std::shared_ptr<DatastoreClient> ds, const std::string& cloud,
                const std::string& allocation, const std::string& public_ip, bool recorded, const OwedReleaseOf& of,
                const HeldOweLines& lines) {
  // Recorded nowhere yet: recorded as soon as the mark or the store takes
  // it, before each try, so that a stop does not end with it.
  auto record = [client, ds, cloud, allocation, public_ip, of]() -> absl::Status {
    const absl::Status marked = client->MarkReleaseOwed(allocation, cloud, of.association, OwedActText(of));
    if (marked.ok() || ds == nullptr) return marked;
    return ds->DsKeepOwedRelease(cloud, allocation, OwedReleaseStoreValue(public_ip, of, std::chrono::system_clock::now()));
  };
  GetOwedEc2Writes().Owe(
      cloud,
      of.release ? absl::StrFormat(kFipReleaseWhat, public_ip, allocation)
                 : absl::StrFormat(kFipOffWhat, public_ip, allocation),
      [client = std::move(client), ds = std::move(ds), cloud, allocation, public_ip, of, lines] {
        return MakeOwedRelease(*client, ds.get(), cloud, allocation, public_ip, of, lines);
      },
      recorded, recorded ? OwedEc2Writes::Write() : OwedEc2Writes::Write(std::move(record)));
}

bool TakeUpOwedReleases(const AwsClient& client, DatastoreClient& ds, const std::string& cloud_uuid,
                        const ReconcileVipInfoMap& view, std::chrono::milliseconds hold, const OwedTakeUp& gates,
                        AgentLog& log, const HeldOweLines& lines) {
  const std::string cloud = utils::LogSafe(cloud_uuid);
  auto say = [&](const std::string& text, bool warning) {
    if (warning) {
      log.Warning(text);
      LOG(WARNING) << text;
    } else {
      log.Info(text);
      LOG(INFO) << text;
    }
  };
  auto owed = client.ListReleaseOwed(cloud_uuid);
  if (!owed.ok()) {
    awsError(owed.status(), &log);
    gates.forget();
    return false;
  }
  bool whole = true;
  const auto now = std::chrono::system_clock::now();
  struct Owed {
    aws::Address a;
    std::string since;
    bool marked = true;     // on the address itself
    bool in_store = false;  // kept in the objects store
    OwedReleaseOf of;
  };
  auto since = [](std::chrono::system_clock::time_point when) {
    return absl::FormatTime(absl::RFC3339_sec, absl::FromChrono(when), absl::UTCTimeZone());
  };
  // What the address's own mark says is owed, beside its time.
  auto of_mark = [](const aws::Address& a) {
    OwedReleaseOf of;
    for (const aws::Tag& t : a.tags) {
      if (t.key == kReleaseOwedAssociationTag) of.association = t.value;
      if (t.key == kReleaseOwedVipTag) {
        OwedReleaseOf act;
        if (ParseOwedAct(t.value, &act)) {
          act.association = of.association;
          of = act;
        }
      }
    }
    return of;
  };
  std::map<std::string, Owed> due;  // public address -> what is owed
  std::set<std::string> listed;     // allocation ids
  for (const aws::Address& a : *owed) {
    listed.insert(a.allocation_id);
    for (const aws::Tag& t : a.tags) {
      std::string of;
      std::chrono::system_clock::time_point when;
      if (t.key != kReleaseOwedTag || !ParseReleaseOwed(t.value, &of, &when)) continue;
      // An act under way may still associate what it allocated.
      if (when + hold > now) break;
      due[a.public_ip] = Owed{a, since(when), true, false, of_mark(a)};
      break;
    }
  }
  // Owed releases of addresses that could not be marked, kept in the
  // objects store by this run or an earlier one.
  absl::StatusOr<std::map<std::string, std::string>> kept = ds.DsOwedReleases(cloud_uuid);
  if (!kept.ok()) {
    awsError(kept.status(), &log);
    whole = false;
  } else {
    for (const auto& [allocation, value] : *kept) {
      std::string public_ip;
      OwedReleaseOf of;
      std::chrono::system_clock::time_point when;
      if (listed.count(allocation) != 0) {
        // Marked since (its mark was written by a later try).
        for (auto& [ip, o] : due) o.in_store |= o.a.allocation_id == allocation;
        continue;
      }
      if (!ParseOwedReleaseStoreValue(value, &public_ip, &of, &when)) continue;
      if (when + hold > now) continue;
      LOG(ERROR) << absl::StrFormat(kOwedReleaseTry, utils::LogSafe(public_ip), utils::LogSafe(allocation), cloud);
      auto found = client.GetFip("", {{"domain", "vpc"}, {"allocation-id", allocation}});
      if (!found.ok()) {
        awsError(found.status(), &log);
        whole = false;
        continue;
      }
      if (found->empty()) {
        (void)ds.DsDropOwedRelease(cloud_uuid, allocation);  // released already
        continue;
      }
      const aws::Address& a = found->front();
      // The store is open to any process of the host: by its word alone
      // only an address this cloud made or marked is released, never a
      // user's own.
      const bool marked = CarriesMark(a, cloud_uuid);
      if (!marked && aws::TagValue(a.tags, kCloudUuidTag) != cloud_uuid) {
        if (ds.DsDropOwedRelease(cloud_uuid, allocation).ok()) {
          say(absl::StrFormat(kTakeUpFipStoreRefused, cloud, utils::LogSafe(a.public_ip), utils::LogSafe(allocation)),
              true);
        }
        continue;
      }
      due[a.public_ip] = Owed{a, since(when), marked, true, marked ? of_mark(a) : of};
    }
  }
  if (due.empty()) return whole;
  // A release cannot be undone, and a view that is short (a store back
  // empty or being refilled) names not every address still in use: only a
  // view that would let the sweep run is believed.
  if (const std::string too_little = gates.proves_too_little(); !too_little.empty()) {
    gates.forget();
    const std::string text = absl::StrFormat(kTakeUpFipHeld, cloud, static_cast<int>(due.size()), too_little);
    log.Error(text);
    LOG(ERROR) << text;
    return false;
  }
  // Who uses the addresses, read after the listing of the marks, with what
  // the reconcile's view showed: a service that names one meanwhile keeps
  // it.
  // An act's own service is judged by the store's state alone (`fresh`):
  // the view, read before it, can only lag it.
  DatastoreClient::AddressUse fresh;
  auto read_use = [&]() -> absl::StatusOr<DatastoreClient::AddressUse> {
    absl::StatusOr<DatastoreClient::AddressUse> use = ReadAddressUse(&ds, cloud_uuid);
    if (!use.ok()) {
      const std::string text =
          absl::StrFormat(kTakeUpFipUnread, cloud, static_cast<int>(due.size()), LogSafeError(use.status()));
      log.Error(text);
      LOG(ERROR) << text;
      gates.forget();
      return use;
    }
    fresh = *use;
    for (const auto& [vip, v] : view) {
      use->holding[vip].insert(v.Holders.begin(), v.Holders.end());
      for (const auto& [holder, fip] : v.FipOf) use->naming[fip][holder].insert(vip);
    }
    return use;
  };
  absl::StatusOr<DatastoreClient::AddressUse> use = read_use();
  if (!use.ok()) return false;
  // Whether the owe's own service holds it back now: said as its cadence
  // has it, neither made nor dropped.
  auto held_back = [&](const Owed& o, OwnService* own) {
    *own = JudgeOwnService(fresh, o.a.public_ip, o.of);
    if (own->count != OwnService::Count::kHeldBack) return false;
    (void)HoldOwe(cloud_uuid, o.a.allocation_id, o.a.public_ip, o.of, *own, lines, &log);
    return true;
  };
  // The owe given up, its address kept: its mark and entry go.
  auto drop = [&](const Owed& o, const std::string& why) {
    const absl::Status cleared = o.marked ? client.ClearReleaseOwed(o.a.allocation_id) : absl::OkStatus();
    if (cleared.ok() && o.in_store) (void)ds.DsDropOwedRelease(cloud_uuid, o.a.allocation_id);
    if (cleared.ok()) {
      GetHeldOwes().Ended(cloud_uuid, o.a.allocation_id);
      say(absl::StrFormat(kTakeUpFipOweDropped, cloud, utils::LogSafe(o.a.public_ip), utils::LogSafe(o.a.allocation_id),
                          why),
          true);
    } else {
      awsError(cleared, &log);
      whole = false;
    }
  };
  // Why the address stays associated, as it is, whatever else the owe
  // makes ("": nothing keeps its association).
  auto association_kept = [&](const Owed& o, const AddressUsers& users) -> std::string {
    const aws::Address& a = o.a;
    if (a.association_id.empty()) return "";
    // Only the association the owe itself names may be taken off: any
    // other is someone's since.
    if (a.association_id != o.of.association) {
      return absl::StrFormat(kFipAssociatedNow, utils::LogSafe(a.private_ip_address));
    }
    if (!users.naming_on_vip.empty()) {
      return absl::StrFormat(kFipNamedOnVipBy, ServiceNames(users.naming_on_vip), utils::LogSafe(o.of.vip));
    }
    return "";
  };
  std::set<std::string> candidates;
  for (auto& [ip, o] : due) {
    // An owe of no act on a VIP (an older mark) that still names its
    // association is judged by the VIP the association is on.
    if (o.of.vip.empty() && !o.a.association_id.empty() && o.a.association_id == o.of.association) {
      o.of.vip = o.a.private_ip_address;
    }
    OwnService own;
    if (held_back(o, &own)) continue;
    const AddressUsers users = UsersOf(*use, ip, o.of, own.count == OwnService::Count::kCounted);
    const bool vip_due = o.of.removes_vip && !o.of.vip.empty() && users.holding_vip.empty();
    const bool association_due = !o.a.association_id.empty() && association_kept(o, users).empty();
    std::string why = association_kept(o, users);
    if (why.empty() && !users.naming.empty()) why = NamedWhy(users, o.of, own);
    if (why.empty() && !o.of.release) why = kActDoesNotRelease;
    // Kept, and nothing else owed: the owe goes at once.
    if (!why.empty() && !vip_due && !association_due) {
      drop(o, why);
      continue;
    }
    candidates.insert(ip);
  }
  // The writes each owe makes before its release: the association it
  // names taken off, and its act's VIP removed.
  struct Next {
    const Owed* o;
    std::string kept;  // why its association stays, and the address with it
  };
  std::vector<Next> to_release;
  bool wrote = false;  // since the services were read
  for (const std::string& ip : gates.seen_again(candidates)) {
    const Owed& o = due[ip];
    const AddressUsers users = UsersOf(*use, ip, o.of, JudgeOwnService(fresh, ip, o.of).count == OwnService::Count::kCounted);
    const std::string kept = association_kept(o, users);
    if (!o.a.association_id.empty() && kept.empty()) {
      wrote = true;
      const absl::Status off = client.DisassociateFip(o.a.association_id);
      if (!off.ok() && !absl::EndsWith(aws::ErrorCode(off), ".NotFound")) {
        awsError(off, &log);
        whole = false;
        continue;
      }
    }
    if (o.of.removes_vip && !o.of.vip.empty() && users.holding_vip.empty()) {
      wrote = true;
      if (absl::Status st = RemoveOwedVip(client, cloud_uuid, o.of.vip, ip, !o.marked); !st.ok()) {
        awsError(st, &log);
        whole = false;
        continue;
      }
    }
    to_release.push_back({&o, kept});
  }
  if (to_release.empty()) return whole;
  // Asked again right before the releases, after every other write of the
  // owes: a service may have named an address while they were made.
  if (wrote) {
    use = read_use();
    if (!use.ok()) return false;
  }
  for (const Next& n : to_release) {
    const Owed& o = *n.o;
    const std::string& ip = o.a.public_ip;
    if (!n.kept.empty()) {
      drop(o, n.kept);
      continue;
    }
    if (!o.of.release) {
      const absl::Status cleared = o.marked ? client.ClearReleaseOwed(o.a.allocation_id) : absl::OkStatus();
      if (!cleared.ok()) {
        awsError(cleared, &log);
        whole = false;
        continue;
      }
      if (o.in_store) (void)ds.DsDropOwedRelease(cloud_uuid, o.a.allocation_id);
      say(absl::StrFormat(kTakeUpFipOffMade, cloud, utils::LogSafe(ip), utils::LogSafe(o.a.allocation_id)), false);
      continue;
    }
    OwnService own;
    if (held_back(o, &own)) continue;
    if (const AddressUsers users = UsersOf(*use, ip, o.of, own.count == OwnService::Count::kCounted);
        !users.naming.empty()) {
      drop(o, NamedWhy(users, o.of, own));
      continue;
    }
    const absl::Status released = client.ReleaseFip(o.a.allocation_id);
    if (released.ok() || absl::EndsWith(aws::ErrorCode(released), ".NotFound")) {
      GetHeldOwes().Ended(cloud_uuid, o.a.allocation_id);
      if (o.in_store) (void)ds.DsDropOwedRelease(cloud_uuid, o.a.allocation_id);
      say(absl::StrFormat(kTakeUpFipReleased, cloud, utils::LogSafe(ip), utils::LogSafe(o.a.allocation_id), o.since),
          true);
    } else {
      awsError(released, &log);
      whole = false;
    }
  }
  return whole;
}

// ---- ReleaseFipTask ----

void ReleaseFipTask::InitForReleaseFip(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log,
                                       const std::string& vip, const std::string& fip, std::string cloud_uuid,
                                       std::string request_object_id, std::string vpc_id, bool freeelasticips,
                                       bool kuvallocedfip, AwsTaskTiming timing) {
  vip_ = vip;
  fip_ = fip;
  freeelasticips_ = freeelasticips;
  kuvallocedfip_ = kuvallocedfip;
  InitAwsTask(std::move(client), std::move(log), kReleaseFipTask, std::move(cloud_uuid), std::move(request_object_id),
              vip, std::move(vpc_id), timing);
}

const char* ReleaseFipTask::Act() const { return of_update_ ? kActUpdate : kActDelete; }

OwedReleaseOf ReleaseFipTask::Of(const std::string& association, bool release) const {
  return OwedReleaseOf{association, vip_, deleted_service_, removes_vip_, release, of_update_, act_version_};
}

OwedReleaseOf ReleaseFipTask::OwedOf(const std::string& association, bool release) const {
  OwedReleaseOf of = Of(association, release);
  // The delete that follows removes a VIP this task does not keep.
  of.removes_vip = removes_vip_ && keeps_vip_.load();
  return of;
}

absl::StatusOr<DatastoreClient::AddressUse> ReleaseFipTask::ReadUse(const std::string& public_ip) {
  absl::StatusOr<DatastoreClient::AddressUse> use = ReadAddressUse(ds_.get(), GetCloudID());
  if (!use.ok()) {
    // Nothing is known free: the address and the VIP stay, as a reconcile
    // would leave them; what is owed is settled by its take-up.
    keeps_vip_ = true;
    const std::string text = absl::StrFormat(kFipKeptUnread, utils::LogSafe(public_ip), utils::LogSafe(vip_),
                                             LogSafeError(use.status()));
    Error(text);
    LOG(ERROR) << text;
  }
  return use;
}

void ReleaseFipTask::OweHeldBack(const aws::Address& a, const OwnService& own, bool release) {
  const bool on_vip = !a.private_ip_address.empty() && a.private_ip_address == vip_;
  // The VIP goes with the owe, not with the delete after this task.
  if (removes_vip_) keeps_vip_ = true;
  const std::string ip = utils::LogSafe(a.public_ip), vip = utils::LogSafe(vip_);
  const std::string text =
      of_update_ ? absl::StrFormat(kFipHeldBackUpdate, ip, vip, utils::LogSafe(deleted_service_), own.version,
                                   act_version_.has_value() ? absl::StrCat(*act_version_) : kActVersionUnknown)
                 : absl::StrFormat(kFipHeldBackDelete, ip, vip, utils::LogSafe(deleted_service_), own.version);
  Info(text);
  LOG(INFO) << text;
  const std::string cloud = GetCloudID();
  const OwedReleaseOf of = Of(on_vip ? a.association_id : "", release);
  const OweRecord r = RecordOwedRelease(*vpconn_, ds_.get(), cloud, a.allocation_id, a.public_ip, GetLogger().get(), of);
  // Held from now: said once it lasts.
  (void)GetHeldOwes().Held(cloud, a.allocation_id, timing_.held_lines, own.version);
  OweRelease(vpconn_, ds_, cloud, a.allocation_id, a.public_ip, r != OweRecord::kNowhere, of, timing_.held_lines);
}

bool ReleaseFipTask::Execute() {
  SetStatus(kTaskRunning);
  FilterMap filters = {{"domain", "vpc"}};
  // The act names the address: only what it names is its to take off and
  // release. Without one, the addresses found on the VIP are taken off it
  // (none released) unless the VIP stays.
  const bool named = !fip_.empty();
  absl::StatusOr<std::vector<aws::Address>> found;
  if (named) {
    found = vpconn_->GetFip(fip_, filters);
    if (!found.ok()) return FailWith(found.status());
    Info(absl::StrFormat(kFloatingIpFound, fip_));
  } else {
    filters["private-ip-address"] = vip_;
    found = vpconn_->GetFip("", filters);
    if (!found.ok()) return FailWith(found.status());
  }
  const bool release = named && releasefip_ && (kuvallocedfip_ || freeelasticips_);
  const std::string cloud = GetCloudID();
  const HeldOweLines& lines = timing_.held_lines;
  // What becomes of an address another service uses is said in both logs.
  auto say = [&](const std::string& text) {
    Warn(text);
    LOG(WARNING) << text;
  };
  auto tell = [&](const std::string& text) {
    Info(text);
    LOG(INFO) << text;
  };
  // Asked before the act's first write. Not known: nothing is written but
  // the owe, made once the services read (or settled by a reconcile's
  // take-up by what it finds then), the VIP's removal with it.
  absl::StatusOr<DatastoreClient::AddressUse> use = ReadUse(found->empty() ? fip_ : found->front().public_ip);
  // The version of the service's object now orders its later states
  // against the act (none held: 0, any later save is after it).
  if (use.ok()) {
    const auto v = use->versions.find(deleted_service_);
    act_version_ = v != use->versions.end() ? v->second : 0;
  } else if (ds_ != nullptr && !deleted_service_.empty()) {
    if (absl::StatusOr<int64_t> v = ds_->DsGetVsVersion(deleted_service_); v.ok()) act_version_ = *v;
  }
  if (!use.ok()) {
    for (const aws::Address& a : *found) {
      const bool on_vip = !a.private_ip_address.empty() && a.private_ip_address == vip_;
      // What the act owes of an address it names: its release, or taking
      // it off the VIP, and the VIP's removal with it.
      if (!named || (!a.private_ip_address.empty() && !on_vip) || !(release || on_vip || removes_vip_)) continue;
      const OwedReleaseOf of = Of(on_vip ? a.association_id : "", release);
      const OweRecord r = RecordOwedRelease(*vpconn_, ds_.get(), cloud, a.allocation_id, a.public_ip,
                                            GetLogger().get(), of);
      OweRelease(vpconn_, ds_, cloud, a.allocation_id, a.public_ip, r != OweRecord::kNowhere, of, lines);
    }
    SetStatus(kTaskDone);
    return true;
  }
  const std::string vip = utils::LogSafe(vip_), service = utils::LogSafe(deleted_service_);
  const std::set<std::string> holders = UsersOf(*use, "", Of()).holding_vip;
  if (!holders.empty()) keeps_vip_ = true;
  for (const aws::Address& a : *found) {
    const std::string ip = utils::LogSafe(a.public_ip);
    const bool on_vip = !a.private_ip_address.empty() && a.private_ip_address == vip_;
    if (!a.private_ip_address.empty() && !on_vip) {
      // Associated with another private address: never taken off nor
      // released here.
      Warn(absl::StrFormat(kFipAssociatedElsewhere, a.public_ip, a.private_ip_address));
      continue;
    }
    if (named) {
      // The service's own state at the act: a delete not shown done in the
      // store, or an update's service still using what it takes off, holds
      // the act back (nothing of it written but the owe).
      if (const OwnService own = JudgeOwnService(*use, a.public_ip, Of()); own.count == OwnService::Count::kHeldBack) {
        if (release || on_vip || removes_vip_) OweHeldBack(a, own, release);
        continue;
      }
    }
    AddressUsers users = UsersOf(*use, a.public_ip, Of());
    if (!named) {
      if (!holders.empty()) {
        // A user's own association for the service that keeps the VIP.
        tell(absl::StrFormat(kFipUnnamedKept, ip, vip, Act(), service, ServiceNames(holders)));
        continue;
      }
    } else if (on_vip && !users.naming_on_vip.empty()) {
      say(absl::StrFormat(kFipKeptInUse, ip, vip, Act(), service, ServiceNames(users.naming_on_vip),
                          ServiceNames(holders)));
      continue;
    }
    const bool owes = release && users.naming.empty();
    std::optional<OweRecord> recorded;
    if (on_vip) {
      // The owe is recorded before the act's first write, the
      // disassociation, with the association it removes: an act cut short
      // or refused here still owes its rest where any run finds it, and no
      // later try removes another association.
      if (owes) {
        recorded = RecordOwedRelease(*vpconn_, ds_.get(), cloud, a.allocation_id, a.public_ip, GetLogger().get(),
                                     Of(a.association_id));
      }
      const absl::Status st = vpconn_->DisassociateFip(a.association_id);
      // Not found: taken off already (an earlier try's reply was lost).
      if (!st.ok() && !absl::EndsWith(aws::ErrorCode(st), ".NotFound")) {
        const FenceRefusal refusal = FenceRefusalOf(st);
        if (owes && refusal != FenceRefusal::kTakenOver) {
          OweRelease(vpconn_, ds_, cloud, a.allocation_id, a.public_ip, *recorded != OweRecord::kNowhere,
                     OwedOf(a.association_id), lines);
          Warn(absl::StrFormat(kFipReleaseOwed, a.public_ip, a.allocation_id, getError(st)));
          continue;
        }
        if (named && refusal != FenceRefusal::kTakenOver) {
          // An act that only takes the address off owes that, recorded
          // once it is owed.
          OweRelease(vpconn_, ds_, cloud, a.allocation_id, a.public_ip, false, OwedOf(a.association_id, false), lines);
          Warn(absl::StrFormat(kFipOffOwed, a.public_ip, a.allocation_id, getError(st)));
          continue;
        }
        return FailWith(st);
      }
      Info(absl::StrFormat(kReleasedFport, a.allocation_id));
      if (!holders.empty() && users.naming.empty()) {
        tell(absl::StrFormat(kFipOffHeldVip, ip, vip, Act(), service, ServiceNames(holders)));
      }
    }
    if (!users.naming.empty()) {
      say(on_vip ? absl::StrFormat(kFipKeptOffVip, ip, vip, Act(), service, ServiceNames(users.naming))
                 : absl::StrFormat(kFipKeptInUse, ip, vip, Act(), service, ServiceNames(users.naming),
                                   ServiceNames(holders)));
      continue;
    }
    if (!owes) continue;
    // The owe is recorded before the release is tried, so that a run cut
    // short here leaves it where any later run finds it.
    if (!recorded.has_value()) {
      recorded = RecordOwedRelease(*vpconn_, ds_.get(), cloud, a.allocation_id, a.public_ip, GetLogger().get(), Of());
    }
    // Asked again right before the release, after every other write of the
    // act: a service may have named the address meanwhile, the act's own
    // given it back (saved after the act) among them. The owe then goes
    // with its mark.
    absl::StatusOr<DatastoreClient::AddressUse> now = ReadUse(a.public_ip);
    if (!now.ok()) {
      OweRelease(vpconn_, ds_, cloud, a.allocation_id, a.public_ip, *recorded != OweRecord::kNowhere, Of(), lines);
      continue;
    }
    const OwnService own = JudgeOwnService(*now, a.public_ip, Of());
    if (own.count == OwnService::Count::kHeldBack) {
      // A deleted service stored again meanwhile: looked at again, the VIP
      // kept for the owe.
      if (removes_vip_) keeps_vip_ = true;
      (void)GetHeldOwes().Held(cloud, a.allocation_id, lines, own.version);
      OweRelease(vpconn_, ds_, cloud, a.allocation_id, a.public_ip, *recorded != OweRecord::kNowhere, OwedOf(), lines);
      continue;
    }
    if (users = UsersOf(*now, a.public_ip, Of(), own.count == OwnService::Count::kCounted); !users.naming.empty()) {
      if (*recorded == OweRecord::kMarked) (void)vpconn_->ClearReleaseOwed(a.allocation_id);
      if (*recorded == OweRecord::kKept) (void)ds_->DsDropOwedRelease(cloud, a.allocation_id);
      say(absl::StrFormat(kFipNamedAtRelease, ip, vip, Act(), service, ServiceNames(users.naming)));
      continue;
    }
    const absl::Status st = vpconn_->ReleaseFip(a.allocation_id);
    // Not found: released already (sent again by the transport after a
    // reply lost, say).
    if (st.ok() || absl::EndsWith(aws::ErrorCode(st), ".NotFound")) {
      if (*recorded == OweRecord::kKept) (void)ds_->DsDropOwedRelease(cloud, a.allocation_id);
      continue;
    }
    const FenceRefusal refusal = FenceRefusalOf(st);
    if (refusal == FenceRefusal::kNotKnown || Ec2WorthAnotherTry(st)) {
      // Refused for want of the lease, or failed at EC2 for now: the
      // release is owed whatever the address's association was, not given
      // up; the VIP's removal goes on.
      OweRelease(vpconn_, ds_, cloud, a.allocation_id, a.public_ip, *recorded != OweRecord::kNowhere, OwedOf(), lines);
      Warn(absl::StrFormat(kFipReleaseOwed, a.public_ip, a.allocation_id, getError(st)));
      continue;
    }
    return FailWith(st);
  }
  SetStatus(kTaskDone);
  return true;
}

std::string ReleaseFipTask::String() const {
  return absl::StrCat("{", TaskBase::String(), " fip:", utils::LogSafe(fip_), " vip:", utils::LogSafe(vip_),
                      " kuvallocedfip:", kuvallocedfip_, " freeelasticips:", freeelasticips_,
                      " releasefip:", releasefip_, "}");
}

// ---- SgTask ----

std::string SePort::String() const { return absl::StrCat("{", port, " ", portEnd, " ", proto, "}"); }

void SgTask::Init(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log, std::vector<SePort> ports,
                  const std::string& se_id, std::string cloud_uuid, std::string request_object_id,
                  std::string vpc_id, std::string vpc_cidr, ::SecurityGroupIngressAccess data,
                  ::SecurityGroupIngressAccess mgmt, AwsTaskTiming timing) {
  se_id_ = se_id;
  se_ports_ = std::move(ports);
  vpccidr_ = std::move(vpc_cidr);
  accessdata_ = data;
  accessmgmt_ = mgmt;
  InitAwsTask(std::move(client), std::move(log), kSgTask, std::move(cloud_uuid), std::move(request_object_id), se_id,
              std::move(vpc_id), timing);
}

absl::StatusOr<SgTask::Group> SgTask::GetSgID(const AwsClient& client, const std::string& instance) {
  auto tagged = client.GetSGs({{"tag:Name", kSeSgTagPrefix + instance}});
  if (!tagged.ok()) return tagged.status();
  if (!tagged->empty()) return Group{tagged->front().group_id, true};
  auto instances = client.getInstances(instance, {});
  // EC2's word that the instance is gone: it has no group.
  if (!instances.ok() && aws::ErrorCode(instances.status()) == kInstanceNotFoundCode) return Group{};
  if (!instances.ok()) return instances.status();
  if (instances->empty() || instances->front().security_groups.empty()) return Group{};
  return Group{instances->front().security_groups.front().group_id, false};
}

namespace {

bool CheckRuleExists(std::vector<Sgrule>* existing, int64_t sport, int64_t eport, const std::string& proto,
                     const std::string& cidr) {
  for (Sgrule& r : *existing) {
    if (r.sport == sport && r.eport == eport && r.proto == proto && r.cidr == cidr) {
      r.proto = kSkipRule;
      return true;
    }
  }
  return false;
}

// The group's ingress rules, or the error of the read.
absl::StatusOr<std::vector<Sgrule>> ReadRules(const AwsClient& client, const std::string& group) {
  auto groups = client.getSgFromSgid(group);
  if (!groups.ok()) return groups.status();
  std::vector<Sgrule> out;
  for (const auto& g : *groups) {
    for (const auto& perm : g.ip_permissions) {
      for (const auto& cidr : perm.cidr_ips) out.push_back({perm.from_port, perm.to_port, perm.ip_protocol, cidr});
    }
  }
  return out;
}

}  // namespace

std::vector<Sgrule> GetrulesfromsePorts(const std::vector<SePort>& ports, std::vector<Sgrule>* existing,
                                        const std::string& source, const std::string& vpc_cidr) {
  std::vector<Sgrule> add;
  for (const SePort& p : ports) {
    if (!CheckRuleExists(existing, p.port, p.portEnd, p.proto, source)) add.push_back({p.port, p.portEnd, p.proto, source});
  }
  for (const char* proto : {"73", "97", "63"}) {
    if (!CheckRuleExists(existing, 0, 0, proto, vpc_cidr)) add.push_back({0, 0, proto, vpc_cidr});
  }
  return add;
}

absl::Status SgTask::Program(const Group& group, Progress* progress) {
  absl::StatusOr<std::vector<Sgrule>> existing = ReadRules(*vpconn_, group.id);
  if (!existing.ok()) return existing.status();
  Info(absl::StrFormat(kRulesFromSg, group.id));
  for (const Sgrule& r : *existing) Info(absl::StrFormat(kRuleLine, r.String()));

  // Data access NONE means no ingress from outside the VPC: the service
  // ports are then admitted from the VPC's own range only, as for VPC.
  const std::string source =
      accessdata_ == ::SG_INGRESS_ACCESS_VPC || accessdata_ == ::SG_INGRESS_ACCESS_NONE ? vpccidr_ : kAnyCidr;
  const std::vector<Sgrule> add = GetrulesfromsePorts(se_ports_, &*existing, source, vpccidr_);
  for (const Sgrule& r : add) {
    Info(absl::StrFormat(kRuleProgramming, r.String(), group.id));
    const absl::Status st = vpconn_->updateSg(group.id, r);
    if (!st.ok()) return st;
    ++progress->made;
  }
  // A group that is not the SE's own may be shared with other instances:
  // what it admits for them is left alone.
  if (!group.own) {
    Info(absl::StrFormat(kFallbackGroup, group.id));
    return absl::OkStatus();
  }
  if (revoking_ == Revoking::kNone) {
    Warn(absl::StrFormat(kSgAddOnly, group.id, utils::LogSafe(se_id_)));
    return absl::OkStatus();
  }
  if (revoking_ == Revoking::kOnly && !revoke_only_why_.empty()) {
    Info(absl::StrFormat(kSgRevokesGoneOnly, group.id, utils::LogSafe(se_id_), revoke_only_why_));
  }
  progress->revoking = true;
  for (const Sgrule& r : *existing) {
    if (r.proto == kSkipRule || r.proto == kAllTraffic) continue;
    if (accessmgmt_ != ::SG_INGRESS_ACCESS_NONE && (r.proto == kIcmp || (r.sport == 22 && r.eport == 22))) continue;
    if (revoking_ == Revoking::kOnly &&
        std::none_of(revoke_only_.begin(), revoke_only_.end(), [&](const SePort& p) {
          return p.port == r.sport && p.portEnd == r.eport && p.proto == r.proto;
        })) {
      continue;
    }
    // A port whose use was learnt since the program was worked out keeps
    // the rule that admits it as the program would.
    const auto needed = [&]() -> absl::StatusOr<bool> {
      if (needed_now_ == nullptr || r.cidr != source) return false;
      absl::StatusOr<std::vector<SePort>> now = needed_now_();
      if (!now.ok()) return absl::UnavailableError(now.status().message());
      return std::any_of(now->begin(), now->end(), [&](const SePort& p) {
        return p.port == r.sport && p.portEnd == r.eport && p.proto == r.proto;
      });
    };
    absl::StatusOr<bool> before = needed();
    if (!before.ok()) return before.status();
    if (*before) {
      Info(absl::StrFormat(kSgRevokeHeld, r.String(), group.id, utils::LogSafe(se_id_)));
      continue;
    }
    Info(absl::StrFormat(kDeletingRule, r.String(), group.id));
    const absl::Status st = vpconn_->deleteruleSg(group.id, r);
    if (!st.ok()) return st;
    ++progress->made;
    // A use learnt while the revoke was on its way gets its rule back (an
    // attach finding the rule still there adds none). A look that fails
    // leaves the program owed, and its next try admits that use's port.
    absl::StatusOr<bool> after = needed();
    if (!after.ok()) return after.status();
    if (*after) {
      Warn(absl::StrFormat(kSgRevokeUndone, r.String(), group.id, utils::LogSafe(se_id_)));
      const absl::Status back = vpconn_->updateSg(group.id, r);
      if (!back.ok()) return back;
      ++progress->made;
    }
  }
  return absl::OkStatus();
}

namespace {

// The SE's service ports as the objects store shows them now: those of
// every VIP that the SE serves, whichever form of its id the view names it
// by, after `also` and those of the services the connector attached to it
// that the view may not show yet.
absl::StatusOr<std::vector<SePort>> SePortsNow(DatastoreClient& ds, const std::string& cloud, const std::string& se,
                                               std::vector<SePort> also) {
  absl::StatusOr<ReconcileVipInfoMap> view = ds.DsGetReconcileVipInfo(cloud);
  if (!view.ok()) return view.status();
  std::vector<SePort> out = std::move(also);
  for (SePort& p : getSePorts(ServicesInUse(cloud, se, GetVipLedger()))) out.push_back(std::move(p));
  for (const auto& [vip, v] : *view) {
    for (const ::SeList& s : v.SeList) {
      if (Ccuuid(s.se_uuid()) != Ccuuid(se)) continue;
      for (SePort& p : getSePorts(v.Services)) out.push_back(std::move(p));
      break;
    }
  }
  return out;
}

}  // namespace

void SgTask::OweRest(const absl::Status& refused) {
  // What is owed is worked out again when it is made, from the SE's
  // services then and the ports this task opened: a late revoke never
  // closes a port a service uses by then, nor the one the attach was for
  // before its service shows the SE. Recorded in the objects store too,
  // so that a later run programs the group if this one ends first.
  const std::string cloud = GetCloudID();
  bool recorded = false;
  if (ds_ != nullptr) {
    const absl::Status kept =
        ds_->DsKeepOwedGroup(cloud, se_id_, ReleaseOwedValue(sg_id_, std::chrono::system_clock::now()));
    recorded = kept.ok();
    if (!kept.ok()) LOG(ERROR) << absl::StrFormat(kSgOwedNotKept, utils::LogSafe(se_id_), LogSafeError(kept));
  }
  Warn(absl::StrFormat(kSgRestOwed, sg_id_, utils::LogSafe(se_id_), getError(refused)));
  if (ds_ == nullptr) return;
  auto client = vpconn_;
  auto log = GetLogger();
  auto ds = ds_;
  const std::string se = se_id_, vpc = vpcid_, cidr = vpccidr_;
  const auto data = accessdata_, mgmt = accessmgmt_;
  const std::vector<SePort> opened = se_ports_;
  // The rest revokes no more than this program would have.
  const Revoking revoking = revoking_;
  const std::vector<SePort> revoke_only = revoke_only_;
  const std::string why = revoke_only_why_;
  GetOwedEc2Writes().Owe(
      cloud, absl::StrFormat(kSgProgramWhat, se, sg_id_),  // escaped where it is printed
      [client, log, ds, cloud, se, vpc, cidr, data, mgmt, opened, revoking, revoke_only, why]() -> absl::Status {
        absl::StatusOr<std::vector<SePort>> ports = SePortsNow(*ds, cloud, se, opened);
        if (!ports.ok()) return absl::UnavailableError(ports.status().message());
        SgTask again;
        again.Init(client, log, *std::move(ports), se, cloud, cloud, vpc, cidr, data, mgmt);
        if (revoking == Revoking::kNone) again.AddOnly();
        if (revoking == Revoking::kOnly) again.RevokeOnly(revoke_only, why);
        // The try may take long (EC2 throttles it): each revoke looks again
        // at the SE's services, attaches of this run since included.
        again.needed_now_ = [ds, cloud, se, opened] { return SePortsNow(*ds, cloud, se, opened); };
        absl::StatusOr<Group> group = GetSgID(*client, Ccuuid(se));
        if (!group.ok()) return group.status();
        if (group->id.empty()) {
          (void)ds->DsDropOwedGroup(cloud, se);
          return absl::OkStatus();  // the SE's group is gone
        }
        Progress progress;
        const absl::Status st = again.Program(*group, &progress);
        if (st.ok()) (void)ds->DsDropOwedGroup(cloud, se);
        return st;
      },
      recorded,
      recorded ? OwedEc2Writes::Write() : OwedEc2Writes::Write([ds, cloud, se, group = sg_id_]() -> absl::Status {
        return ds->DsKeepOwedGroup(cloud, se, ReleaseOwedValue(group, std::chrono::system_clock::now()));
      }));
}

void SgTask::DropOwedRecords() {
  if (!settles_owed_ || ds_ == nullptr) return;
  for (const std::string& key : owed_keys_) (void)ds_->DsDropOwedGroup(GetCloudID(), key);
}

bool SgTask::Execute() {
  SetStatus(kTaskRunning);
  if (!blocked_.empty()) {
    Error(blocked_);
    Fail(blocked_);
    return false;
  }
  const std::string instance = Ccuuid(se_id_);
  absl::StatusOr<Group> group = GetSgID(*vpconn_, instance);
  if (!group.ok()) return FailWith(group.status());
  if (group->id.empty() && settles_owed_) {
    // Nothing left to program: the owe goes with its record.
    const std::string text = absl::StrFormat(kSgOwedGroupGone, utils::LogSafe(se_id_), utils::LogSafe(GetCloudID()));
    Warn(text);
    LOG(WARNING) << text;
    DropOwedRecords();
    SetStatus(kTaskDone);
    return true;
  }
  if (group->id.empty()) {
    SetError(kSgNotFound + instance);
    SetStatus(kTaskFailed);
    Error(absl::StrFormat(kSgNotFoundLog, instance));
    return false;
  }
  sg_id_ = group->id;
  Progress progress;
  const absl::Status st = Program(*group, &progress);
  if (st.ok()) {
    DropOwedRecords();
    return true;
  }
  // Refused for want of the lease, or failed at EC2 for now, after a
  // first write or once every port is open: the rest is owed, not given up
  // (a stale rule that cannot go yet fails no attach whose ports are open).
  if ((progress.made > 0 || progress.revoking) &&
      (FenceRefusalOf(st) == FenceRefusal::kNotKnown || Ec2WorthAnotherTry(st))) {
    OweRest(st);
    // The ports the SE serves are open: only stale rules wait.
    if (progress.revoking) return true;
  }
  return FailWith(st);
}

std::optional<std::chrono::milliseconds> SgTask::WaitStep() {
  if (GetStatus() == kTaskFailed) return std::nullopt;
  if (sg_id_.empty()) {  // an owed program dropped with its group
    SetStatus(kTaskDone);
    return std::nullopt;
  }
  return LookOnce(
      [&] {
        const std::vector<Sgrule> rules = vpconn_->GetSgrulesFromSgid(sg_id_);
        for (const SePort& p : se_ports_) {
          const bool found = std::any_of(rules.begin(), rules.end(), [&](const Sgrule& r) {
            return r.sport == p.port && r.eport == p.portEnd && r.proto == p.proto;
          });
          if (!found) return false;
        }
        return true;
      },
      timing_.sg_wait, kSgUpdateFailed + sg_id_);
}

std::string SgTask::String() const {
  std::string ports;
  for (const SePort& p : se_ports_) absl::StrAppend(&ports, ports.empty() ? "" : " ", p.String());
  return absl::StrCat("{", TaskBase::String(), " seID:", utils::LogSafe(se_id_), " vpccidr:", vpccidr_,
                      " accessdata:", static_cast<int>(accessdata_), " accessmgmt:", static_cast<int>(accessmgmt_),
                      " sePorts:[", ports, "] sgID:", utils::LogSafe(sg_id_), "}");
}

// ---- AllocateVipFipTask ----

void AllocateVipFipTask::InitForAllocVipFip(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log,
                                            int64_t vip_count, std::string cloud_uuid, std::string request_object_id,
                                            std::string vip_subnet, std::string vpc_id) {
  vip_count_ = vip_count;
  vip_subnet_ = vip_subnet;
  InitAwsTask(std::move(client), std::move(log), kAllocateVipFipTask, std::move(cloud_uuid),
              std::move(request_object_id), std::move(vip_subnet), std::move(vpc_id));
}

void AllocateVipFipTask::Answer(const RespChannel& ch, ::cc_update_vip_rsp reply) {
  if (ch.resp == nullptr) return;
  // The slot holds one reply and the put never waits: a caller that gave up
  // cannot hold this worker, and the others still get theirs.
  if (!PutUpdateVipReply(*ch.resp, std::move(reply))) Warn(absl::StrFormat(kReplyAbandoned, vip_subnet_));
}

bool AllocateVipFipTask::FailAll(const std::string& text) {
  for (const RespChannel& ch : channels) {
    ::cc_update_vip_rsp reply;
    reply.set_ret_status(::SYSERR_FAILURE);
    reply.set_ret_string(text);
    Answer(ch, std::move(reply));
  }
  SetError(text);
  SetStatus(kTaskFailed);
  return false;
}

void AllocateVipFipTask::ClearOwedMark(const aws::AllocatedAddress& fip) {
  const absl::Status cleared = vpconn_->ClearReleaseOwed(fip.allocation_id);
  if (cleared.ok() || FenceRefusalOf(cleared) == FenceRefusal::kTakenOver) return;
  // Left on, a later reconcile would drop the owe itself (the address is
  // associated); made again meanwhile all the same.
  std::shared_ptr<const AwsClient> client = vpconn_;
  const std::string allocation = fip.allocation_id;
  GetOwedEc2Writes().Owe(GetCloudID(), absl::StrFormat(kFipMarkClearWhat, fip.public_ip, allocation),
                         [client, allocation] { return client->ClearReleaseOwed(allocation); });
}

std::string AllocateVipFipTask::UndoAllocatedFip(const aws::AllocatedAddress& fip, const std::string& association) {
  if (!association.empty()) {
    // Associated otherwise than asked: taken off first, or EC2 keeps it.
    const absl::Status off = vpconn_->DisassociateFip(association);
    if (!off.ok() && !absl::EndsWith(aws::ErrorCode(off), ".NotFound")) {
      std::string text;
      if (FenceRefusalOf(off) == FenceRefusal::kTakenOver) {
        text = absl::StrFormat(kFipUndoLeft, fip.public_ip, fip.allocation_id, GetCloudID());
      } else {
        std::shared_ptr<const AwsClient> client = vpconn_;
        std::shared_ptr<DatastoreClient> store = ds;
        const std::string cloud = GetCloudID(), allocation = fip.allocation_id, public_ip = fip.public_ip;
        GetOwedEc2Writes().Owe(cloud, absl::StrFormat(kFipReleaseWhat, public_ip, allocation),
                               [client, store, cloud, allocation, public_ip, association] {
                                 const absl::Status gone = client->DisassociateFip(association);
                                 if (!gone.ok() && !absl::EndsWith(aws::ErrorCode(gone), ".NotFound")) return gone;
                                 return MakeOwedRelease(*client, store.get(), cloud, allocation, public_ip);
                               });
        text = absl::StrFormat(kFipUndoDisassociateOwed, fip.public_ip, fip.allocation_id, getError(off));
      }
      Warn(text);
      return text;
    }
  }
  // Asked right before the release, as every release is: an address a
  // service names stays, whatever made it.
  absl::StatusOr<DatastoreClient::AddressUse> use = ReadAddressUse(ds.get(), GetCloudID());
  if (!use.ok()) {
    OweRelease(vpconn_, ds, GetCloudID(), fip.allocation_id, fip.public_ip, true);
    const std::string text = absl::StrFormat(kFipUndoUnread, fip.public_ip, fip.allocation_id, getError(use.status()));
    Warn(text);
    return text;
  }
  if (const AddressUsers users = UsersOf(*use, fip.public_ip, {}); !users.naming.empty()) {
    ClearOwedMark(fip);
    const std::string text =
        absl::StrFormat(kFipUndoKept, fip.public_ip, fip.allocation_id, ServiceNames(users.naming));
    Warn(text);
    return text;
  }
  const absl::Status released = vpconn_->ReleaseFip(fip.allocation_id);
  std::string text;
  if (released.ok() || absl::EndsWith(aws::ErrorCode(released), ".NotFound")) {
    text = absl::StrFormat(kFipUndone, fip.public_ip, fip.allocation_id);
  } else if (FenceRefusalOf(released) == FenceRefusal::kTakenOver) {
    text = absl::StrFormat(kFipUndoLeft, fip.public_ip, fip.allocation_id, GetCloudID());
  } else {
    // Made once the lease answers (an undo is a write too), or tried
    // again while EC2 fails it. The reply says which.
    // Its mark, written at the allocation, stays until the release is made.
    OweRelease(vpconn_, ds, GetCloudID(), fip.allocation_id, fip.public_ip, true);
    text = FenceRefusalOf(released) == FenceRefusal::kNotKnown
               ? absl::StrFormat(kFipUndoOwed, fip.public_ip, fip.allocation_id)
               : absl::StrFormat(kFipUndoFailed, fip.public_ip, fip.allocation_id, getError(released));
  }
  Warn(text);
  return text;
}

bool AllocateVipFipTask::Execute() {
  SetStatus(kTaskRunning);
  // A caller that stopped waiting was answered as timed out: nothing is
  // allocated for it.
  std::vector<RespChannel> waiting;
  for (const RespChannel& ch : channels) {
    if (ch.resp != nullptr && ch.resp->closed()) {
      if (ch.allocateVip) --vip_count_;
      continue;
    }
    waiting.push_back(ch);
  }
  if (waiting.size() < channels.size()) {
    const std::string text = absl::StrFormat(kCallersGone, channels.size() - waiting.size(), vip_subnet_);
    Warn(text);
    channels = std::move(waiting);
    if (channels.empty()) {
      SetError(text);
      SetStatus(kTaskFailed);
      return false;
    }
  }
  FilterMap filters = {{"vpc-id", vpcid_}, {"state", "available"}};
  absl::StatusOr<aws::Subnet> subnet = vpconn_->GetSubnetByKey(vip_subnet_, &filters);
  if (!subnet.ok()) return FailAll(getError(subnet.status()));
  const std::string zone = subnet->availability_zone;
  vip_subnet_ = subnet->subnet_id;
  if (mgmtNW == nullptr || mgmtNW->count(zone) == 0) return FailAll(absl::StrFormat(kNoMgmtNetwork, zone));

  std::vector<std::string> allocated;
  std::string parking;
  absl::Status alloc_error;
  if (vip_count_ > 0) {
    Info(absl::StrFormat(kAllocateVips, vip_count_, vip_subnet_));
    absl::StatusOr<std::string> nic = vpconn_->GetParkingNicFromSubnet(*subnet, vpcid_, GetCloudID());
    if (nic.ok() && ds == nullptr) nic = absl::FailedPreconditionError("no datastore to check the parked addresses");
    if (!nic.ok()) {
      awsError(nic.status(), GetLogger().get());
      SetError(getError(nic.status()));
      SetStatus(kTaskFailed);
      alloc_error = nic.status();
    } else {
      parking = *nic;
      if (updateCache) updateCache(vip_subnet_, parking);
      for (int attempt = 0; attempt < 3 && static_cast<int64_t>(allocated.size()) < vip_count_; ++attempt) {
        WithAllocated in_use(*ds, allocated);
        absl::StatusOr<std::vector<std::string>> got = vpconn_->AllocatePrivateVips(
            parking, static_cast<int>(vip_count_ - static_cast<int64_t>(allocated.size())), in_use);
        if (!got.ok()) {
          alloc_error = got.status();
          break;
        }
        allocated.insert(allocated.end(), got->begin(), got->end());
      }
    }
  }

  size_t next = 0;
  bool failed = GetStatus() == kTaskFailed;
  for (const RespChannel& ch : channels) {
    const ::cc_vip_info info = ch.ninfo != nullptr ? *ch.ninfo : ::cc_vip_info();
    ::cc_update_vip_rsp reply;
    std::string vip;
    if (ch.allocateVip) {
      if (next < allocated.size()) {
        vip = allocated[next++];
        reply.set_port_uuid(parking);
        reply.set_vip_subnet(vip_subnet_);
        reply.set_vip_network(vip_subnet_);
        reply.set_kuv_alloced_vip(true);
        *reply.mutable_alloced_vip() = V4(vip);
        FillPrefix(subnet->cidr_block, true, reply.mutable_vip_subnet_prefix());
        reply.set_availability_zone(zone);
        bool fip_failed = false;
        if (info.has_fip() && !info.fip().addr().empty()) {
          auto fips = vpconn_->GetFip(info.fip().addr(), {{"domain", "vpc"}});
          if (!fips.ok()) {
            awsError(fips.status(), GetLogger().get());
            reply.set_ret_string(getError(fips.status()));
            fip_failed = true;
          } else {
            for (const aws::Address& a : *fips) {
              absl::Status st = vpconn_->AssociateFip(a.allocation_id, parking, vip);
              if (OutcomeUnknown(st)) {
                // Its reply lost: what EC2 shows decides.
                awsError(st, GetLogger().get());
                auto seen = vpconn_->GetFip(a.public_ip, {{"domain", "vpc"}});
                if (!seen.ok()) {
                  st = absl::Status(st.code(), absl::StrFormat(kFipAssociationUnknown, a.public_ip, a.allocation_id,
                                                               getError(st), getError(seen.status())));
                } else {
                  for (const aws::Address& now : *seen) {
                    if (now.allocation_id == a.allocation_id && now.network_interface_id == parking &&
                        now.private_ip_address == vip) {
                      Info(absl::StrFormat(kFipFoundAssociated, a.public_ip, a.allocation_id, vip));
                      st = absl::OkStatus();
                    }
                  }
                }
              }
              if (!st.ok()) {
                awsError(st, GetLogger().get());
                reply.set_ret_string(getError(st));
                fip_failed = true;
              }
            }
          }
        }
        reply.set_ret_status(fip_failed ? ::SYSERR_FAILURE : ::SYSERR_SUCCESS);
        if (fip_failed) failed = true;
      } else {
        reply.set_ret_string(alloc_error.ok() ? std::string(kAllocateFailed) : getError(alloc_error));
        reply.set_kuv_alloced_vip(false);
        reply.set_ret_status(::SYSERR_FAILURE);
        failed = true;
      }
      if (info.has_fip()) {
        *reply.mutable_alloced_fip() = V4(info.fip().addr());
        reply.set_kuv_alloced_fip(info.kuv_alloced_fip());
      }
    }
    if (ch.allocateFip) {
      std::string nic;
      if (!vip.empty()) {
        nic = parking;
      } else {
        vip = info.vip().addr();
        *reply.mutable_alloced_vip() = V4(vip);
        reply.set_port_uuid(info.port_uuid());
        reply.set_vip_subnet(info.vip_subnet());
        reply.set_vip_network(info.vip_subnet());
        reply.set_kuv_alloced_vip(info.kuv_alloced_vip());
        reply.set_availability_zone(info.availability_zone());
        const std::string cidr = vpconn_->getCidrFromSubnet(info.vip_subnet());
        if (!cidr.empty()) FillPrefix(cidr, true, reply.mutable_vip_subnet_prefix());
        if (!vip.empty()) {
          // The interface that holds the VIP; a look-up that failed is no
          // "none", and the caller is told its cause (nothing is allocated).
          auto held = vpconn_->LookupEni({{"vpc-id", vpcid_}, {"addresses.private-ip-address", vip}});
          if (!held.ok()) {
            awsError(held.status(), GetLogger().get());
            reply.set_ret_string(getError(held.status()));
            reply.set_ret_status(::SYSERR_FAILURE);
            failed = true;
            Answer(ch, std::move(reply));
            continue;
          }
          if (held->has_value()) nic = (*held)->network_interface_id;
        }
      }
      if (!nic.empty() && !vip.empty()) {
        Info(absl::StrFormat(kAllocateFip, vip));
        absl::StatusOr<aws::AllocatedAddress> fip = vpconn_->AllocateFip(GetCloudID());
        absl::Status st = fip.status();
        if (st.ok()) st = vpconn_->AssociateFip(fip->allocation_id, nic, vip);
        std::string association;  // one found made otherwise than asked
        if (fip.ok() && OutcomeUnknown(st)) {
          // EC2 may have made it (its reply lost): what EC2 shows decides,
          // before anything else is done.
          awsError(st, GetLogger().get());
          auto found = vpconn_->GetFip(fip->public_ip, {{"domain", "vpc"}});
          if (!found.ok()) {
            // Still not known: the address keeps the mark of its owed
            // release, which a later reconcile settles by what EC2 shows
            // then.
            awsError(found.status(), GetLogger().get());
            const std::string text = absl::StrFormat(kFipOutcomeUnknown, fip->public_ip, fip->allocation_id,
                                                     getError(st), getError(found.status()));
            Warn(text);
            reply.set_ret_status(::SYSERR_FAILURE);
            reply.set_ret_string(text);
            reply.set_kuv_alloced_fip(false);
            failed = true;
            Answer(ch, std::move(reply));
            continue;
          }
          for (const aws::Address& a : *found) {
            if (a.allocation_id != fip->allocation_id || a.association_id.empty()) continue;
            if (a.network_interface_id == nic && a.private_ip_address == vip) {
              Info(absl::StrFormat(kFipFoundAssociated, fip->public_ip, fip->allocation_id, vip));
              st = absl::OkStatus();
            } else {
              association = a.association_id;
            }
          }
        }
        if (st.ok()) {
          // Associated: the act is done, and its release no longer owed.
          ClearOwedMark(*fip);
          *reply.mutable_alloced_fip() = V4(fip->public_ip);
          reply.set_kuv_alloced_fip(true);
          reply.set_ret_status(::SYSERR_SUCCESS);
        } else {
          awsError(st, GetLogger().get());
          reply.set_ret_status(::SYSERR_FAILURE);
          // An address allocated whose association failed is of use to
          // nobody: it is released, or its release is owed; the reply
          // names it and which.
          reply.set_ret_string(fip.ok() ? absl::StrCat(getError(st), "; ", UndoAllocatedFip(*fip, association))
                                        : getError(st));
          reply.set_kuv_alloced_fip(false);
          failed = true;
        }
      } else {
        reply.set_ret_string(kNicOrVipNotFound);
        reply.set_ret_status(::SYSERR_FAILURE);
        failed = true;
      }
    }
    if (!reply.has_ret_status()) reply.set_ret_status(::SYSERR_SUCCESS);
    Answer(ch, std::move(reply));
  }
  if (failed) {
    if (GetError().empty()) SetError(kAllocateFailed);
    SetStatus(kTaskFailed);
  } else {
    SetStatus(kTaskDone);
  }
  return true;
}

std::string AllocateVipFipTask::String() const {
  return absl::StrCat("{", TaskBase::String(), " vipCount:", vip_count_, " vipSubnet:", utils::LogSafe(vip_subnet_),
                      " channels:", channels.size(), "}");
}

}  // namespace kuv::controller::cloudconnector
