#include "controller/cloudconnector/taskgenerator/reconcile_sweep.h"

#include <algorithm>
#include <map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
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
                    const std::set<std::string>& on_interfaces, DatastoreClient& ds, VipLedger& ledger,
                    const std::string& view_lacks) {
  SweepPlan plan;
  plan.view_lacks = view_lacks;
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
  if (unknown.empty()) {
    (void)ledger.NoteFreeByReads(cloud, {});
    return plan;
  }

  auto hold_all = [&](std::string why) {
    ledger.BreakRow(cloud);
    plan.held_because = std::move(why);
    plan.held = unknown.size();
    return plan;
  };
  absl::StatusOr<::Cloud> c = ds.DsGetCloud(cloud);
  if (absl::IsNotFound(c.status())) return hold_all(kStoreHoldsNoCloud);
  if (!c.ok()) return hold_all(absl::StrCat(kCloudUnreadable, LogSafeError(c.status())));
  plan.cloud_read = true;
  // A record that does not parse may hold any address the view does not
  // show, announced deletes' included (one address on two services).
  if (!view_lacks.empty()) return hold_all(view_lacks);

  std::vector<SweepPlan::Removal> by_reads;
  std::map<std::string, absl::StatusOr<::VirtualService>> reads;
  for (const std::string& addr : unknown) {
    const std::set<std::string> vss = ledger.Holders(cloud, addr);
    if (vss.empty()) {
      by_reads.push_back({addr, "", kGoneUnowned, true});
      continue;
    }
    bool gone = true;
    bool announced = true;  // every holder's delete was announced
    std::set<std::string> whys;
    for (const std::string& vs : vss) {
      if (ledger.Deleted(vs)) {
        whys.insert(kGoneAnnounced);
        continue;
      }
      announced = false;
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
    } else if (announced) {
      plan.remove.push_back({addr, absl::StrJoin(vss, ","), kGoneAnnounced});
    } else {
      by_reads.push_back({addr, absl::StrJoin(vss, ","), absl::StrJoin(whys, ", "), true});
    }
  }
  if (by_reads.empty()) {
    (void)ledger.NoteFreeByReads(cloud, {});
    return plan;
  }

  // What reads tell is believed never of more than a quarter of the
  // cloud's addresses, and only when the previous reconcile found the same
  // within that share: a store being refilled answers "not found" for all
  // it has not got back, and a reconcile that finds too many free is no
  // first step towards removing the last of them.
  if (!present) {
    plan.held_because = kStoreHoldsNoVs;
  } else if (by_reads.size() * 4 > on_interfaces.size()) {
    plan.held_because = absl::StrFormat(kShareAboveQuarter, by_reads.size(), on_interfaces.size());
  }
  if (!plan.held_because.empty()) {
    ledger.BreakRow(cloud);
    plan.held = by_reads.size();
    return plan;
  }
  std::set<std::string> free_now;
  for (const SweepPlan::Removal& r : by_reads) free_now.insert(r.addr);
  const std::set<std::string> twice = ledger.NoteFreeByReads(cloud, free_now);
  for (SweepPlan::Removal& r : by_reads) {
    if (twice.count(r.addr)) {
      r.why += kTwiceInARow;
      plan.remove.push_back(std::move(r));
    } else {
      plan.pending.push_back(r.addr);
    }
  }
  return plan;
}

std::string ViewProvesTooLittle(const std::string& cloud, const ReconcileVipInfoMap& view, const SweepPlan& plan,
                                DatastoreClient& ds) {
  if (!plan.held_because.empty()) return plan.held_because;
  if (!plan.view_lacks.empty()) return plan.view_lacks;
  if (view.empty()) return kStoreHoldsNoVsOfCloud;
  if (!plan.kept.empty()) return absl::StrFormat(kListingLeftOut, plan.kept.size());
  if (plan.cloud_read) return "";
  absl::StatusOr<::Cloud> c = ds.DsGetCloud(cloud);
  if (absl::IsNotFound(c.status())) return kStoreHoldsNoCloud;
  if (!c.ok()) return absl::StrCat(kCloudUnreadable, LogSafeError(c.status()));
  return "";
}

}  // namespace kuv::controller::cloudconnector
