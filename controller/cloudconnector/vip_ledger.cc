#include "controller/cloudconnector/vip_ledger.h"

#include "vs.pb.h"

namespace kuv::controller::cloudconnector {

void VipLedger::NoteView(const std::string& cloud, const std::map<std::string, std::set<std::string>>& holders) {
  std::lock_guard lock(mu_);
  auto& addrs = holders_[cloud];
  for (const auto& [addr, vss] : holders) addrs[addr] = vss;
}

void VipLedger::NoteVs(const ::VirtualService& vs) {
  std::lock_guard lock(mu_);
  deleted_.erase(vs.uuid());
  auto& addrs = holders_[vs.cloud_uuid()];
  for (const ::Vip& vip : vs.vip()) {
    if (!vip.ip_address().addr().empty()) addrs[vip.ip_address().addr()].insert(vs.uuid());
  }
}

void VipLedger::NoteDeleted(const std::string& vs_uuid) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  deleted_[vs_uuid] = now_();
}

std::set<std::string> VipLedger::Holders(const std::string& cloud, const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto c = holders_.find(cloud);
  if (c == holders_.end()) return {};
  auto a = c->second.find(addr);
  return a == c->second.end() ? std::set<std::string>{} : a->second;
}

bool VipLedger::Deleted(const std::string& vs_uuid) const {
  std::lock_guard lock(mu_);
  auto it = deleted_.find(vs_uuid);
  return it != deleted_.end() && now_() - it->second < kDeleteMemory;
}

void VipLedger::Prune(const std::string& cloud, const std::set<std::string>& keep) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  auto c = holders_.find(cloud);
  if (c == holders_.end()) return;
  for (auto it = c->second.begin(); it != c->second.end();) {
    it = keep.count(it->first) ? std::next(it) : c->second.erase(it);
  }
}

void VipLedger::ForgetCloud(const std::string& cloud) {
  std::lock_guard lock(mu_);
  holders_.erase(cloud);
  free_by_reads_.erase(cloud);
  left_out_.erase(cloud);
  fip_said_.erase(cloud);
  conflict_said_.erase(cloud);
  se_uses_.erase(cloud);
  stored_marks_.erase(cloud);
  unread_uses_.erase(cloud);
  own_entries_.erase(cloud);
}

bool VipLedger::NoteFipDisagreement(const std::string& cloud, const std::string& vip, const std::string& said) {
  std::lock_guard lock(mu_);
  return NoteSaidLocked(fip_said_, cloud, vip, said);
}

bool VipLedger::NoteFipConflict(const std::string& cloud, const std::string& vip, const std::string& said) {
  std::lock_guard lock(mu_);
  return NoteSaidLocked(conflict_said_, cloud, vip, said);
}

bool VipLedger::NoteSaidLocked(std::map<std::string, std::map<std::string, std::string>>& said_of,
                               const std::string& cloud, const std::string& vip, const std::string& said) {
  std::map<std::string, std::string>& of_cloud = said_of[cloud];
  if (said.empty()) {
    of_cloud.erase(vip);
    return false;
  }
  auto [it, added] = of_cloud.try_emplace(vip, said);
  if (added) return true;
  if (it->second == said) return false;
  it->second = said;
  return true;
}

bool VipLedger::FirstLeftOut(const std::string& cloud, const std::string& eni) {
  std::lock_guard lock(mu_);
  return left_out_[cloud].insert(eni).second;
}

std::set<std::string> VipLedger::NoteFreeByReads(const std::string& cloud, const std::set<std::string>& now) {
  std::lock_guard lock(mu_);
  std::set<std::string>& last = free_by_reads_[cloud];
  std::set<std::string> twice;
  for (const std::string& addr : now) {
    if (last.count(addr)) twice.insert(addr);
  }
  last = now;
  return twice;
}

void VipLedger::BreakRow(const std::string& cloud) {
  std::lock_guard lock(mu_);
  free_by_reads_.erase(cloud);
}

void VipLedger::SetSeUse(const std::string& cloud, const SeUse& use, SeUseInfo info) {
  std::lock_guard lock(mu_);
  se_uses_[cloud][use] = std::move(info);
}

void VipLedger::DropSeUse(const std::string& cloud, const SeUse& use) {
  std::lock_guard lock(mu_);
  auto c = se_uses_.find(cloud);
  if (c != se_uses_.end()) c->second.erase(use);
}

std::map<VipLedger::SeUse, VipLedger::SeUseInfo> VipLedger::SeUses(const std::string& cloud) const {
  std::lock_guard lock(mu_);
  auto c = se_uses_.find(cloud);
  return c == se_uses_.end() ? std::map<SeUse, SeUseInfo>{} : c->second;
}

VipLedger::StoredUseMark VipLedger::StoredMark(const std::string& cloud, const std::string& key) {
  std::lock_guard lock(mu_);
  return stored_marks_[cloud].try_emplace(key, StoredUseMark{now_(), 0}).first->second;
}

void VipLedger::SetStoredMark(const std::string& cloud, const std::string& key, const StoredUseMark& mark) {
  std::lock_guard lock(mu_);
  stored_marks_[cloud][key] = mark;
}

void VipLedger::KeepStoredMarks(const std::string& cloud, const std::set<std::string>& keys) {
  std::lock_guard lock(mu_);
  auto c = stored_marks_.find(cloud);
  if (c != stored_marks_.end()) {
    std::erase_if(c->second, [&](const auto& m) { return keys.count(m.first) == 0; });
  }
  auto u = unread_uses_.find(cloud);
  if (u != unread_uses_.end()) std::erase_if(u->second, [&](const std::string& k) { return keys.count(k) == 0; });
}

bool VipLedger::FirstUnreadUse(const std::string& cloud, const std::string& key) {
  std::lock_guard lock(mu_);
  return unread_uses_[cloud].insert(key).second;
}

std::string VipLedger::OwnEntry(const std::string& cloud, const SeUse& use) const {
  std::lock_guard lock(mu_);
  auto c = own_entries_.find(cloud);
  if (c == own_entries_.end()) return "";
  auto e = c->second.find(use);
  return e == c->second.end() ? "" : e->second;
}

void VipLedger::SetOwnEntry(const std::string& cloud, const SeUse& use, const std::string& entry) {
  std::lock_guard lock(mu_);
  own_entries_[cloud][use] = entry;
}

void VipLedger::ForgetOwnEntries(const std::string& cloud, const std::string& se,
                                 const std::set<std::pair<std::string, std::string>>& of) {
  std::lock_guard lock(mu_);
  auto c = own_entries_.find(cloud);
  if (c == own_entries_.end()) return;
  std::erase_if(c->second, [&](const auto& e) {
    return (se.empty() || e.first.se == se) && of.count({e.first.vs, e.first.vip}) != 0;
  });
}

void VipLedger::KeepOwnEntries(const std::string& cloud, const std::set<std::pair<std::string, std::string>>& stored) {
  std::lock_guard lock(mu_);
  auto c = own_entries_.find(cloud);
  if (c == own_entries_.end()) return;
  std::erase_if(c->second, [&](const auto& e) { return stored.count({e.first.se, e.second}) == 0; });
}

void VipLedger::ExpireLocked() {
  const Clock::time_point now = now_();
  for (auto it = deleted_.begin(); it != deleted_.end();) {
    it = now - it->second >= kDeleteMemory ? deleted_.erase(it) : std::next(it);
  }
}

VipLedger& GetVipLedger() {
  // Never destroyed: a scheduler's thread may still reconcile while the
  // program exits.
  static auto* const ledger = new VipLedger;
  return *ledger;
}

}  // namespace kuv::controller::cloudconnector
