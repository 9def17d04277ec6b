// VipLedger: what the cloud connector has learnt of which virtual services
// hold which VIP addresses of each cloud, of the virtual services whose
// delete the datastore announced, and of the addresses that the last
// reconcile of each cloud found held by no virtual service of the store.
// The reconcile's sweep of stale secondary addresses relies on it: an
// address that the datastore's listing no longer shows is removed at once
// only when every virtual service known to have held it was announced
// deleted; an address that only reads tell to be free (its virtual
// services read "not found" or no longer hold it, or no virtual service is
// known to hold it) goes only once two reconciles in a row found it so. A
// store being refilled answers "not found" for every object not back yet.
//
// It also keeps which service uses which ports on which SE of a cloud, as
// the attaches carried out and the views showed it, so that an SE's
// security group keeps the ports of a service that a view one change
// behind does not show on it yet, and closes a port only once the service
// that used it is known to be gone from the SE; and what the reconciles
// found of the uses that attaches of any process recorded in the objects
// store (se_uses.h), which go only once found ended.
//
// The ledger learns from the reconcile views, from the changes of virtual
// services that the datastore announces and from their deletes. It lives
// for the process and is not stored: after a restart it knows nothing, so
// every address on the cloud's interfaces that no virtual service of the
// store holds is judged by reads alone, at two reconciles in a row.
//
// Thread-safe: one mutex; every call is short and makes no outside call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "se_res_mgr.pb.h"

class VirtualService;

namespace kuv::controller::cloudconnector {

class VipLedger {
 public:
  using Clock = std::chrono::steady_clock;
  // An announced delete is remembered this long: far longer than a
  // reconcile period, so the next reconcile always finds it.
  static constexpr std::chrono::hours kDeleteMemory{1};

  explicit VipLedger(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
  // The time by the ledger's clock.
  Clock::time_point Now() const { return now_(); }

  // A reconcile's view of the cloud: address -> the virtual services that
  // hold it. Those addresses are held by these services alone now.
  void NoteView(const std::string& cloud, const std::map<std::string, std::set<std::string>>& holders);
  // A virtual service that was created or changed: it holds its addresses
  // in its cloud, and it is not deleted.
  void NoteVs(const ::VirtualService& vs);
  // The datastore announced the delete of the virtual service.
  void NoteDeleted(const std::string& vs_uuid);

  // The virtual services known to have held the address in the cloud.
  std::set<std::string> Holders(const std::string& cloud, const std::string& addr) const;
  // Whether the delete of the virtual service was announced (and it was
  // not made again since).
  bool Deleted(const std::string& vs_uuid) const;
  // Forgets the cloud's addresses that are not in `keep`.
  void Prune(const std::string& cloud, const std::set<std::string>& keep);
  // Forgets everything of the cloud (its agent is gone).
  void ForgetCloud(const std::string& cloud);

  // This reconcile of the cloud found the addresses `now` held by no
  // virtual service of the store, by reads: they replace what the last
  // reconcile found. Answers those of `now` that the last reconcile found
  // so too.
  std::set<std::string> NoteFreeByReads(const std::string& cloud, const std::set<std::string>& now);
  // This reconcile of the cloud could not read the store, or held the
  // sweep by reads: what the last one found counts no more.
  void BreakRow(const std::string& cloud);

  // The interface, left out of the cloud's sweep, was not named before:
  // true the first time only.
  bool FirstLeftOut(const std::string& cloud, const std::string& eni);

  // What the holders of the VIP name as its public addresses, when they
  // disagree (`said`: the services and their addresses), or "" when they
  // agree: true when it differs from what was noted last for the VIP, so
  // that a disagreement is said once per change.
  bool NoteFipDisagreement(const std::string& cloud, const std::string& vip, const std::string& said);
  // Likewise for an elastic IP that the VIP's holders name and that stays
  // with another VIP whose holders name it too.
  bool NoteFipConflict(const std::string& cloud, const std::string& vip, const std::string& said);

  // One service's use of an SE for one of its VIPs (the SE in the one form
  // "se-<id>"), and what is known of it: the services it uses there, and
  // whether a view shows it, an attach carried out made it (a view may not
  // show it yet), or a detach ended it (a view may show it still). `missed`
  // counts the reconciles in a row that found otherwise.
  struct SeUse {
    std::string se;
    std::string vs;
    std::string vip;
    auto operator<=>(const SeUse&) const = default;
  };
  enum class SeUseState { kShown, kAttached, kDetached };
  struct SeUseInfo {
    std::vector<::VsProtocol> services;
    SeUseState state = SeUseState::kShown;
    int missed = 0;
  };
  void SetSeUse(const std::string& cloud, const SeUse& use, SeUseInfo info);
  void DropSeUse(const std::string& cloud, const SeUse& use);
  std::map<SeUse, SeUseInfo> SeUses(const std::string& cloud) const;

  // What this process knows of a use of an SE that an attach recorded in
  // the objects store (keyed by its SE and entry there): since when it
  // knows it, and how many reconciles in a row found its service off the
  // SE. A use not known yet is known from now.
  struct StoredUseMark {
    Clock::time_point known_since;
    int missed = 0;
  };
  StoredUseMark StoredMark(const std::string& cloud, const std::string& key);
  void SetStoredMark(const std::string& cloud, const std::string& key, const StoredUseMark& mark);
  // Forgets the marks of the cloud's recorded uses not in `keys`.
  void KeepStoredMarks(const std::string& cloud, const std::set<std::string>& keys);
  // The recorded entry (keyed likewise) that does not read as a use was
  // not named before: true the first time only.
  bool FirstUnreadUse(const std::string& cloud, const std::string& key);

  // The entry this process last recorded of a use (its SE, service and
  // VIP; "" for none), so that its next record of the use replaces it in
  // the same write.
  std::string OwnEntry(const std::string& cloud, const SeUse& use) const;
  void SetOwnEntry(const std::string& cloud, const SeUse& use, const std::string& entry);
  // Forgets the own entries of the SE's uses of the services and VIPs, or
  // of every SE when `se` is empty.
  void ForgetOwnEntries(const std::string& cloud, const std::string& se,
                        const std::set<std::pair<std::string, std::string>>& of);
  // Forgets the own entries of the cloud that are not among `stored` (SE
  // and entry).
  void KeepOwnEntries(const std::string& cloud, const std::set<std::pair<std::string, std::string>>& stored);

 private:
  bool NoteSaidLocked(std::map<std::string, std::map<std::string, std::string>>& said_of, const std::string& cloud,
                      const std::string& vip, const std::string& said) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void ExpireLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  // cloud -> address -> virtual services
  std::map<std::string, std::map<std::string, std::set<std::string>>> holders_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point> deleted_ ABSL_GUARDED_BY(mu_);  // uuid -> when announced
  // cloud -> the addresses its last reconcile found free by reads
  std::map<std::string, std::set<std::string>> free_by_reads_ ABSL_GUARDED_BY(mu_);
  // cloud -> the interfaces its sweeps left out and named
  std::map<std::string, std::set<std::string>> left_out_ ABSL_GUARDED_BY(mu_);
  // cloud -> VIP -> the disagreement last said
  std::map<std::string, std::map<std::string, std::string>> fip_said_ ABSL_GUARDED_BY(mu_);
  // cloud -> VIP -> the conflict last said
  std::map<std::string, std::map<std::string, std::string>> conflict_said_ ABSL_GUARDED_BY(mu_);
  // cloud -> the uses of its SEs
  std::map<std::string, std::map<SeUse, SeUseInfo>> se_uses_ ABSL_GUARDED_BY(mu_);
  // cloud -> what is known of the uses its SEs' records hold
  std::map<std::string, std::map<std::string, StoredUseMark>> stored_marks_ ABSL_GUARDED_BY(mu_);
  // cloud -> the recorded entries named as not reading
  std::map<std::string, std::set<std::string>> unread_uses_ ABSL_GUARDED_BY(mu_);
  // cloud -> use -> the entry this process last recorded of it
  std::map<std::string, std::map<SeUse, std::string>> own_entries_ ABSL_GUARDED_BY(mu_);
};

// The process's ledger.
VipLedger& GetVipLedger();

}  // namespace kuv::controller::cloudconnector
