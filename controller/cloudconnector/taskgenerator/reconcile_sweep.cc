#include "controller/cloudconnector/taskgenerator/reconcile_sweep.h"

#include <algorithm>
#include <map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "controller/cloudconnector/aws/texts.h"
#include "controller/cloudconnector/cc_utils.h"
#include "vs.pb.h"

namespace kuv::controller::cloudconnector {

namespace {

bool HoldsAddress(const ::VirtualService& vs, const std::string& addr) {
  return std::any_of(vs.vip().begin(), vs.vip().end(),
                     [&](const ::Vip& vip) { return vip.ip_address().addr() == addr; });
}

}  // namespace

SweepPlan PlanSweep(const std::string& cloud, const ReconcileVipInfoMap& view,
                    const std::set<std::string>& on_interfaces, DatastoreClient& ds, VipLedger& ledger) {
  SweepPlan plan;
  std::map<std::string, std::set<std::string>> holders;
  for (const auto& [addr, info] : view) holders[addr] = info.Holders;
  ledger.NoteView(cloud, holders);
  std::set<std::string> keep = on_interfaces;
  for (const auto& [addr, info] : view) keep.insert(addr);
  ledger.Prune(cloud, keep);

  std::vector<std::string> unknown;
  bool present = false;  // the store shows one of the virtual services on the interfaces
  for (const std::string& addr : on_interfaces) {
    if (view.count(addr)) {
      present = true;
    } else {
      unknown.push_back(addr);
    }
  }
  if (unknown.empty()) return plan;

  auto hold = [&](std::string why) {
    plan.remove.clear();
    plan.kept.clear();
    plan.unowned.clear();
    plan.held_because = std::move(why);
    plan.held = unknown.size();
    return plan;
  };
  absl::StatusOr<::Cloud> c = ds.DsGetCloud(cloud);
  if (absl::IsNotFound(c.status())) return hold(kStoreHoldsNoCloud);
  if (!c.ok()) return hold(absl::StrCat(kCloudUnreadable, LogSafeError(c.status())));

  bool needs_store = false;  // some holder is gone only if the store says so
  std::map<std::string, absl::StatusOr<::VirtualService>> reads;
  for (const std::string& addr : unknown) {
    const std::set<std::string> vss = ledger.Holders(cloud, addr);
    if (vss.empty()) {
      plan.unowned.push_back(addr);
      continue;
    }
    bool gone = true;
    std::set<std::string> whys;
    for (const std::string& vs : vss) {
      if (ledger.Deleted(vs)) {
        whys.insert(kGoneAnnounced);
        continue;
      }
      needs_store = true;
      auto it = reads.find(vs);
      if (it == reads.end()) it = reads.emplace(vs, ds.DsGetVs(vs)).first;
      const absl::StatusOr<::VirtualService>& read = it->second;
      if (read.ok()) {
        present = true;
        if (read->cloud_uuid() == cloud && HoldsAddress(*read, addr)) {
          gone = false;
          break;
        }
        whys.insert(kGoneMoved);
      } else if (absl::IsNotFound(read.status())) {
        whys.insert(kGoneNotFound);
      } else {
        gone = false;
        break;
      }
    }
    if (!gone) {
      plan.kept.push_back(addr);
      continue;
    }
    plan.remove.push_back({addr, absl::StrJoin(vss, ","), absl::StrJoin(whys, ", ")});
  }
  if (needs_store && !present) return hold(kStoreHoldsNoVs);
  return plan;
}

}  // namespace kuv::controller::cloudconnector
