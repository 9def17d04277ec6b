#include "controller/cloudconnector/taskgenerator/se_ports.h"

#include <glog/logging.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "controller/cloudconnector/aws/texts.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/taskgenerator/aws_task_generator.h"
#include "utils/log_safe.h"
#include "vs.pb.h"

namespace kuv::controller::cloudconnector {

namespace {

using Use = VipLedger::SeUse;
using UseInfo = VipLedger::SeUseInfo;
using UseState = VipLedger::SeUseState;
using Services = std::vector<::VsProtocol>;

// Of the reconciles whose views can judge it, this many in a row must find
// a use gone before it counts as ended, as for the sweep's reads: a store
// being refilled answers "not found" for what is not back yet.
constexpr int kMissedInARow = 2;
// A use that an attach of any process recorded counts towards its end only
// once this process has known it this long: longer than an attach takes
// from its record to its VIP moved and its runtime saved. A reconcile's
// period.
constexpr std::chrono::minutes kStoredUseSettle{5};

void Append(Services* to, const Services& more) {
  Services all = std::move(*to);
  all.insert(all.end(), more.begin(), more.end());
  *to = GetUniqueServices(all);
}

// The uses the view shows: one per holder, VIP and SE its runtime names,
// with the holder's services.
std::map<Use, Services> ShownUses(const ReconcileVipInfoMap& view) {
  std::map<Use, Services> out;
  for (const auto& [addr, v] : view) {
    for (const auto& [holder, ses] : v.SesOf) {
      auto services = v.ServicesOf.find(holder);
      for (const std::string& se : ses) {
        Services& to = out[Use{SeKey(se), holder, addr}];
        if (services != v.ServicesOf.end()) Append(&to, services->second);
      }
    }
  }
  return out;
}

bool InUse(const UseInfo& info) { return info.state != UseState::kDetached; }

bool SameRule(const SePort& a, const SePort& b) {
  return a.port == b.port && a.portEnd == b.portEnd && a.proto == b.proto;
}

bool HoldsAddress(const ::VirtualService& vs, const std::string& addr) {
  return std::any_of(vs.vip().begin(), vs.vip().end(),
                     [&](const ::Vip& vip) { return vip.ip_address().addr() == addr; });
}

using Reads = std::map<std::string, absl::StatusOr<::VirtualService>>;  // uuid -> its read

// Whether the use of the VIP by a service that a view which can judge it
// does not show on the SE is gone from there: the service is in the view
// (on other SEs), reads "not found", or no longer holds the VIP in the
// cloud; one that reads holding it was left out of the listing. A use of
// no service (a sync's) is gone once not shown. Each service is read once
// (`reads`).
bool GoneFromSe(const std::string& cloud, const std::string& vs, const std::string& vip,
                const std::set<std::string>& in_view, Reads* reads, DatastoreClient& ds) {
  if (vs.empty() || in_view.count(vs) != 0) return true;
  auto it = reads->find(vs);
  if (it == reads->end()) it = reads->emplace(vs, ds.DsGetVs(vs)).first;
  const absl::StatusOr<::VirtualService>& read = it->second;
  return read.ok() ? read->cloud_uuid() != cloud || !HoldsAddress(*read, vip) : absl::IsNotFound(read.status());
}

// Whether the view shows the recorded use: its service's runtime names the
// SE for the VIP, or the VIP is on the SE's interfaces and the service
// holds it.
bool Shows(const ReconcileVipInfoMap& view, const std::map<std::string, std::set<std::string>>& placed,
           const std::string& se, const StoredSeUse& use) {
  auto v = view.find(use.vip);
  if (v == view.end()) return false;
  if (auto ses = v->second.SesOf.find(use.vs); ses != v->second.SesOf.end()) {
    if (std::any_of(ses->second.begin(), ses->second.end(), [&](const std::string& s) { return SeKey(s) == se; })) {
      return true;
    }
  }
  auto on = placed.find(se);
  return on != placed.end() && on->second.count(use.vip) != 0 && v->second.Holders.count(use.vs) != 0;
}

// Of the ports of `given_up`, those the SE may close: none that `needed`
// holds, and none that another service of the view names whose runtime
// places it on this SE or on no SE yet, unless its use of this SE is known
// ended (in `uses` or `ended`): a runtime one change behind does not show a
// service that another run is attaching to this SE at this moment, and that
// run's ledger is not this one's.
std::vector<SePort> PortsNoOtherUseNeeds(const std::string& se, const Services& given_up,
                                         const std::vector<SePort>& needed, const ReconcileVipInfoMap& view,
                                         const std::map<Use, UseInfo>& uses, const std::set<Use>& ended,
                                         const VipLedger& ledger) {
  Services of_others;
  for (const auto& [addr, v] : view) {
    for (const auto& [holder, services] : v.ServicesOf) {
      const Use use{se, holder, addr};
      if (ended.count(use) != 0 || ledger.Deleted(holder)) continue;
      if (auto known = uses.find(use); known != uses.end() && !InUse(known->second)) continue;
      const auto placed = v.SesOf.find(holder);
      const bool here_or_nowhere =
          placed == v.SesOf.end() || placed->second.empty() ||
          std::any_of(placed->second.begin(), placed->second.end(), [&](const std::string& s) { return SeKey(s) == se; });
      if (here_or_nowhere) Append(&of_others, services);
    }
  }
  std::vector<SePort> kept = needed;
  for (SePort& o : getSePorts(of_others)) kept.push_back(std::move(o));
  std::vector<SePort> out;
  for (SePort& g : getSePorts(given_up)) {
    if (std::none_of(kept.begin(), kept.end(), [&](const SePort& k) { return SameRule(k, g); })) out.push_back(std::move(g));
  }
  Dedupe(&out);
  return out;
}

}  // namespace

std::string SeKey(const std::string& id) { return Seuuid(id); }

void Dedupe(std::vector<SePort>* ports) {
  std::vector<SePort> out;
  for (SePort& p : *ports) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const SePort& o) { return SameRule(o, p); });
    if (!seen) out.push_back(std::move(p));
  }
  *ports = std::move(out);
}

void BatchSeUses::Add(const VipFipRequest& r) {
  const std::string se = SeKey(r.SeID);
  switch (r.GetType()) {
    case kAttachIp:
      latest[Use{se, r.Vsuuid, r.Vip}] = Latest{true, r.Services};
      admitting.insert(se);
      break;
    case kDetachIp:
      latest[Use{se, r.Vsuuid, r.Vip}] = Latest{false, r.Services};
      break;
    case kSyncServices:
      Append(&synced[se], r.Services);
      admitting.insert(se);
      break;
    default:
      return;
  }
  ses.insert(se);
}

bool BatchSeUses::Detaches() const {
  return std::any_of(latest.begin(), latest.end(), [](const auto& l) { return !l.second.attach; });
}

std::map<std::string, SeProgram> BatchPrograms(const std::string& cloud, const BatchSeUses& batch,
                                               const ReconcileVipInfoMap* view, VipLedger& ledger) {
  std::map<Use, UseInfo> uses = ledger.SeUses(cloud);
  if (view != nullptr) {
    // What the view shows, but what a detach ended: the view may be behind.
    for (const auto& [use, services] : ShownUses(*view)) {
      auto it = uses.find(use);
      if (it != uses.end() && it->second.state == UseState::kDetached) continue;
      UseInfo info{services, UseState::kShown, 0};
      ledger.SetSeUse(cloud, use, info);
      uses[use] = std::move(info);
    }
  }
  // The batch's own word on its services, the latest of each; what a
  // detach gives up there is also what its service was known to use.
  std::map<std::string, Services> given_up;  // SE -> the services its detaches give up
  std::set<Use> detached;
  for (const auto& [use, latest] : batch.latest) {
    UseInfo info{latest.services, latest.attach ? UseState::kAttached : UseState::kDetached, 0};
    if (!latest.attach) {
      if (auto before = uses.find(use); before != uses.end()) Append(&info.services, before->second.services);
      Append(&given_up[use.se], info.services);
      detached.insert(use);
    }
    ledger.SetSeUse(cloud, use, info);
    uses[use] = std::move(info);
  }
  std::map<std::string, SeProgram> out;
  for (const std::string& se : batch.ses) {
    // An attach or a sync opens what it names and closes nothing: what
    // else the SE serves is not known well enough here (the view may be
    // behind or being refilled, and another run may have attached a
    // service a moment ago) to close a port on its word.
    Services services;
    if (auto s = batch.synced.find(se); s != batch.synced.end()) services = s->second;
    for (const auto& [use, latest] : batch.latest) {
      if (use.se == se && latest.attach) Append(&services, latest.services);
    }
    SeProgram& p = out[se];
    p.ports = getSePorts(services);
    Dedupe(&p.ports);
    p.revoke = SeProgram::Revoke::kGone;
    auto gives = given_up.find(se);
    if (gives == given_up.end()) continue;
    if (view == nullptr) {
      p.revoke = SeProgram::Revoke::kNone;
      continue;
    }
    // A detach closes its service's ports that no other known use needs:
    // the batch's attaches and syncs of the SE and the uses the ledger
    // knows on it.
    Services on_se;
    for (const auto& [use, info] : uses) {
      if (use.se == se && InUse(info) && !ledger.Deleted(use.vs)) Append(&on_se, info.services);
    }
    std::vector<SePort> needed = p.ports;
    for (SePort& n : getSePorts(on_se)) needed.push_back(std::move(n));
    p.gone = PortsNoOtherUseNeeds(se, gives->second, needed, *view, uses, detached, ledger);
  }
  return out;
}

void JudgeStoredUses(const std::string& cloud, const std::vector<StoredSeUseEntry>& stored,
                     const ReconcileVipInfoMap& view, const std::map<std::string, std::set<std::string>>& placed,
                     const ViewTrust& trust, DatastoreClient& ds, VipLedger& ledger, AgentLog& log) {
  const std::string c = utils::LogSafe(cloud);
  std::set<std::string> in_view;  // the virtual services the view holds
  for (const auto& [addr, v] : view) in_view.insert(v.Holders.begin(), v.Holders.end());
  Reads reads;
  struct Drop {
    std::string key;
    std::string entry;
    std::string line;
  };
  std::map<std::string, std::vector<Drop>> drops;  // SE -> its ended entries
  std::set<std::string> keys;
  for (const StoredSeUseEntry& e : stored) {
    const std::string se = SeKey(e.se);
    const std::string key = absl::StrCat(e.se, std::string(1, '\0'), e.entry);
    keys.insert(key);
    if (!e.use.has_value()) {
      if (ledger.FirstUnreadUse(cloud, key)) {
        const std::string text =
            absl::StrFormat(kStoredUseUnread, c, utils::LogSafe(e.entry), utils::LogSafe(e.se));
        log.Warning(text);
        LOG(WARNING) << text;
      }
      continue;
    }
    const StoredSeUse& u = *e.use;
    VipLedger::StoredUseMark mark = ledger.StoredMark(cloud, key);
    std::string why;
    if (ledger.Deleted(u.vs)) {
      why = kStoredUseDeleted;
    } else if (!trust.judges || Shows(view, placed, se, u)) {
      mark.missed = 0;
    } else if (ledger.Now() - mark.known_since >= kStoredUseSettle) {
      // Off the SE, as for the ledger's uses. A sync's use names no
      // service: the view shows its services by now, or they are gone.
      if (!GoneFromSe(cloud, u.vs, u.vip, in_view, &reads, ds)) {
        mark.missed = 0;
      } else if (++mark.missed >= kMissedInARow) {
        why = absl::StrFormat(kStoredUseOff, mark.missed);
      }
    }
    ledger.SetStoredMark(cloud, key, mark);
    if (why.empty()) continue;
    drops[e.se].push_back({key, e.entry,
                           absl::StrFormat(kStoredUseDropped, c, utils::LogSafe(e.se), utils::LogSafe(u.vs),
                                           utils::LogSafe(u.vip), SePortsText(u.ports), why)});
  }
  for (const auto& [se, ended] : drops) {
    std::vector<std::string> entries;
    for (const Drop& d : ended) entries.push_back(d.entry);
    // One that could not be dropped keeps its mark: the next reconcile
    // that judges it drops it.
    if (const absl::Status st = ds.DsDropSeUses(cloud, se, entries); !st.ok()) {
      const std::string text = absl::StrFormat(kStoredUsesNotDropped, c, utils::LogSafe(se), LogSafeError(st));
      log.Warning(text);
      LOG(WARNING) << text;
      continue;
    }
    for (const Drop& d : ended) {
      keys.erase(d.key);
      log.Info(d.line);
      LOG(INFO) << d.line;
    }
  }
  ledger.KeepStoredMarks(cloud, keys);
  std::set<std::pair<std::string, std::string>> left;  // SE and entry
  for (const StoredSeUseEntry& e : stored) left.emplace(e.se, e.entry);
  for (const auto& [se, ended] : drops) {
    for (const Drop& d : ended) {
      if (keys.count(d.key) == 0) left.erase({se, d.entry});
    }
  }
  ledger.KeepOwnEntries(cloud, left);
}

std::vector<::VsProtocol> ServicesInUse(const std::string& cloud, const std::string& se, const VipLedger& ledger) {
  Services out;
  for (const auto& [use, info] : ledger.SeUses(cloud)) {
    if (use.se == SeKey(se) && InUse(info) && !ledger.Deleted(use.vs)) Append(&out, info.services);
  }
  return out;
}

std::map<std::string, SeProgram> ReconcilePrograms(const std::string& cloud, const ReconcileVipInfoMap& view,
                                                   const std::set<std::string>& managed,
                                                   const std::map<std::string, std::set<std::string>>& placed,
                                                   const ViewTrust& trust, DatastoreClient& ds, VipLedger& ledger) {
  const std::map<Use, Services> shown = ShownUses(view);
  std::set<std::string> in_view;  // the virtual services the view holds
  for (const auto& [addr, v] : view) in_view.insert(v.Holders.begin(), v.Holders.end());
  Reads reads;
  std::map<std::string, Services> ended;  // SE -> the services of uses that ended now
  std::set<Use> ended_uses;

  std::map<Use, UseInfo> uses = ledger.SeUses(cloud);
  for (auto& [use, info] : uses) {
    if (auto s = shown.find(use); s != shown.end()) {
      if (info.state != UseState::kDetached) {
        info = UseInfo{s->second, UseState::kShown, 0};
      } else if (!trust.judges) {
        info.missed = 0;
      } else if (++info.missed >= kMissedInARow) {
        // Views that can judge it show the service there still: theirs is
        // the word now.
        info = UseInfo{s->second, UseState::kShown, 0};
      }
      ledger.SetSeUse(cloud, use, info);
      continue;
    }
    // A detach the view now agrees with, a service whose delete was
    // announced: ended.
    if (info.state == UseState::kDetached || ledger.Deleted(use.vs)) {
      Append(&ended[use.se], info.services);
      ended_uses.insert(use);
      ledger.DropSeUse(cloud, use);
      info.state = UseState::kDetached;
      continue;
    }
    if (!trust.judges) {
      info.missed = 0;
      ledger.SetSeUse(cloud, use, info);
      continue;
    }
    // Not shown on the SE by a view that can judge it (GoneFromSe): one
    // whose service was left out of the listing keeps its use.
    if (!GoneFromSe(cloud, use.vs, use.vip, in_view, &reads, ds)) {
      info.missed = 0;
    } else if (++info.missed >= kMissedInARow) {
      Append(&ended[use.se], info.services);
      ended_uses.insert(use);
      ledger.DropSeUse(cloud, use);
      info.state = UseState::kDetached;
      continue;
    }
    ledger.SetSeUse(cloud, use, info);
  }
  for (const auto& [use, services] : shown) {
    if (uses.count(use) != 0) continue;
    UseInfo info{services, UseState::kShown, 0};
    ledger.SetSeUse(cloud, use, info);
    uses.emplace(use, std::move(info));
  }

  std::set<std::string> ses = managed;
  for (const auto& [use, info] : uses) {
    if (InUse(info)) ses.insert(use.se);
  }
  for (const auto& [se, services] : ended) ses.insert(se);
  for (const auto& [se, addrs] : placed) ses.insert(se);
  std::map<std::string, SeProgram> out;
  for (const std::string& se : ses) {
    Services services;
    for (const auto& [use, info] : uses) {
      if (use.se == se && InUse(info)) Append(&services, info.services);
    }
    // The holders of the addresses on the SE's own interfaces use it,
    // whatever their runtime says yet: the address is there.
    if (auto on = placed.find(se); on != placed.end()) {
      for (const std::string& addr : on->second) {
        auto v = view.find(addr);
        if (v == view.end()) continue;
        for (const auto& [holder, s] : v->second.ServicesOf) {
          if (!ledger.Deleted(holder)) Append(&services, s);
        }
      }
    }
    SeProgram p;
    p.ports = getSePorts(services);
    Dedupe(&p.ports);
    if (trust.revokes_stale) {
      p.revoke = SeProgram::Revoke::kStale;
    } else {
      if (auto e = ended.find(se); e != ended.end()) {
        p.gone = PortsNoOtherUseNeeds(se, e->second, p.ports, view, uses, ended_uses, ledger);
      }
      p.revoke = p.gone.empty() ? SeProgram::Revoke::kNone : SeProgram::Revoke::kGone;
      p.why = trust.why;
      // Nothing to admit and nothing known to close: no program.
      if (p.ports.empty() && p.gone.empty()) continue;
    }
    out.emplace(se, std::move(p));
  }
  return out;
}

}  // namespace kuv::controller::cloudconnector
