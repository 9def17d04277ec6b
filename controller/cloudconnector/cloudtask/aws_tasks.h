// The tasks of an AWS cloud, run by the shared task runner against EC2
// through the cloud's AwsClient:
// - AssignIpTask moves VIP addresses (secondary private addresses) onto the
//   interface of the primary SE (attach), back onto the subnet's parking
//   interface (detach), or off the interface that holds them (delete). One
//   task carries every VIP of a batch bound for the same interface and moves
//   them with one EC2 action.
// - ReleaseFipTask takes a VIP's elastic IP off it and, when allowed, gives
//   it back to AWS.
// - SgTask brings the ingress rules of an SE's security group in line with
//   the service ports placed on it.
// - AllocateVipFipTask allocates VIP addresses on a subnet's parking
//   interface and elastic IPs, answering each update-VIP caller on its slot.
//
// Thread-safe as used: a task runs on one runner worker (Execute, Wait,
// Notify) while the runner's loop reads its status and error text; the
// other fields are set by the generator before the hand-over.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud_connector_rpc.pb.h"
#include "controller/cloudconnector/aws/api/aws_client.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/tasks.h"
#include "se_group.pb.h"

namespace kuv::controller::cloudconnector {

// When an owed release held back by its own service's state (see
// JudgeOwnService) is said: at WARNING once it was held longer than a
// reconcile's period, then every `every` while it lasts.
struct HeldOweLines {
  std::chrono::milliseconds after = std::chrono::minutes(5);
  std::chrono::milliseconds every = std::chrono::minutes(10);
};

// How long the AWS tasks wait between their checks of EC2.
struct AwsTaskTiming {
  std::chrono::milliseconds assign_wait{1000};
  std::chrono::milliseconds sg_wait{5000};
  // How long an elastic IP's owed release waits, from the time its mark
  // gives, before a reconcile makes it: an act under way associates what it
  // allocated well within it. Tests shorten it; the product never does.
  std::chrono::milliseconds owed_release_hold = std::chrono::minutes(10);
  HeldOweLines held_lines;
};

class AwsTask : public TaskBase {
 public:
  void InitAwsTask(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log, TaskType type,
                   std::string cloud_uuid, std::string request_object_id, std::string object_id, std::string vpc_id,
                   AwsTaskTiming timing = {});

 protected:
  // Writes the line to the task's log, when it has one.
  void Info(const std::string& text) const;
  void Warn(const std::string& text) const;
  void Error(const std::string& text) const;
  // An EC2 failure: logged, the error text kept, the status failed.
  bool FailWith(const absl::Status& err);

  // The wait of Wait made of looks: `look` tells whether EC2 shows the
  // task's effect; after 3 looks that saw nothing and one pause more, the
  // task fails with `failure`. Wait runs the looks with their pauses on
  // its own thread; WaitStep makes one.
  std::optional<std::chrono::milliseconds> LookOnce(const std::function<bool()>& look,
                                                    std::chrono::milliseconds pause, const std::string& failure);
  bool WaitWhole();

  std::shared_ptr<const AwsClient> vpconn_;
  std::string vpcid_;
  AwsTaskTiming timing_;
  int looks_ = 0;  // of the wait, so far
};

class ReleaseFipTask;

class AssignIpTask : public AwsTask {
 public:
  void InitForAttach(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log, const std::string& mac,
                     const std::string& vip, std::string cloud_uuid, std::string request_object_id,
                     std::string vpc_id, AwsTaskTiming timing = {});
  void InitForDetach(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log,
                     std::vector<std::string> srcmacs, const std::string& parking_nic, const std::string& vip,
                     std::string cloud_uuid, std::string request_object_id, std::string vpc_id,
                     AwsTaskTiming timing = {});
  void InitForDelete(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log, const std::string& vip,
                     std::string cloud_uuid, std::string request_object_id, std::string vpc_id,
                     AwsTaskTiming timing = {});

  // Another VIP for the same destination: none (attach) or the MACs it
  // leaves (detach).
  void AddVip(const std::string& vip, std::optional<std::vector<std::string>> srcmacs);
  // The request's word that the interface of `mac` is one of SE `se_id`'s.
  // Before the task moves an address onto or off that interface it checks
  // the word with EC2: the SE must be an instance of this cloud (in its VPC,
  // tagged with its uuid) that holds the interface. An interface nobody
  // vouched for is never touched.
  void ClaimInterface(const std::string& mac, const std::string& se_id);
  // A delete: the VIP stays where the release before it found it still
  // held by another service.
  void KeepWhileHeld(std::shared_ptr<const ReleaseFipTask> release) { keep_while_ = std::move(release); }

  bool Execute() override;
  bool Wait() override { return WaitWhole(); }
  std::optional<std::chrono::milliseconds> WaitStep() override;
  std::string String() const override;

  const std::map<std::string, std::optional<std::vector<std::string>>>& srcmac() const { return srcmac_; }
  const std::string& dst_nic() const { return dst_nic_id_; }

 private:
  // VIP -> the MACs it is detached from; no list for attaches and deletes.
  std::map<std::string, std::optional<std::vector<std::string>>> srcmac_;
  // Ok when every SE that claimed the MAC is the cloud's and holds the
  // interface `eni`; otherwise the task is failed with the access error.
  bool CheckSeInterface(const std::string& mac, const std::string& eni);
  // The attach's interface, by the MAC in its VPC, set as nicID and
  // checked as above; otherwise the task is failed with why.
  bool FindSeInterface(const std::string& vip);

  // Execute sets the interface it found while a state dump may print it.
  void SetNic(std::string nic);

  std::string dst_nic_id_;
  mutable std::mutex nic_mu_;
  std::string nic_id_;  // written under nic_mu_; Execute's own reads need no lock
  std::map<std::string, std::set<std::string>> owners_;  // MAC -> SEs that claimed it
  std::shared_ptr<const ReleaseFipTask> keep_while_;
};

// What an owed release is about beyond its address: the association it
// takes off first, and, for one owed by a service's act on its VIP (a
// delete, or an update that takes the address off), that VIP and service,
// whether the act removes the VIP as well (made with the release while no
// other service holds it), whether it releases the address at all (an
// act that only takes it off owes the rest of that alone), whether the act
// is an update (the service lives on) and the version of the service's
// object in the objects store when the act was made (none: not known, or
// an owe made before acts carried it).
struct OwedReleaseOf {
  std::string association;
  std::string vip;
  std::string service;
  bool removes_vip = false;
  bool release = true;
  bool update = false;
  std::optional<int64_t> version;
};
// The act of an owe as its mark and its kept entry carry it ("" for none)
// and its reading (false: not one).
std::string OwedActText(const OwedReleaseOf& of);
bool ParseOwedAct(const std::string& text, OwedReleaseOf* of);

// Records that the release of the elastic IP is owed, before the act's
// first write: its mark on the address, or, where the mark cannot be
// written, an entry in the objects store through `ds` (an ERROR line);
// kNowhere when neither could be written (an ERROR line): only this run
// knows it then. `of`: the association the act takes off first, if any,
// and its act.
enum class OweRecord { kMarked, kKept, kNowhere };
// Whether a write's failure leaves its outcome unknown: it may have been
// sent and made (a transport failure, a reply lost or unreadable), as
// opposed to a refusal of the fence or an error EC2 answered.
bool OutcomeUnknown(const absl::Status& st);
OweRecord RecordOwedRelease(const AwsClient& client, DatastoreClient* ds, const std::string& cloud,
                            const std::string& allocation, const std::string& public_ip, AgentLog* log,
                            const OwedReleaseOf& of = {});
// The value an owe kept in the objects store carries, and its reading
// (false: not one): the time, the public address, the association and the
// act.
std::string OwedReleaseStoreValue(const std::string& public_ip, const OwedReleaseOf& of,
                                  std::chrono::system_clock::time_point when);
bool ParseOwedReleaseStoreValue(const std::string& value, std::string* public_ip, OwedReleaseOf* of,
                                std::chrono::system_clock::time_point* when);

// Who else uses a public address that an act on VIP `of.vip` names: the
// services other than `of.service` that name it, those of them that name
// it on that VIP, and those that hold the VIP. The address the act names
// stays allocated only where another service names it, and associated with
// the VIP only where one of its holders names it; the VIP stays where
// another service holds it, and with it an address the act did not name.
struct AddressUsers {
  std::set<std::string> naming;
  std::set<std::string> naming_on_vip;
  std::set<std::string> holding_vip;
};
// `own_counted`: the act's own service counts as any other (its state
// saved after the act names what the act takes away; JudgeOwnService).
AddressUsers UsersOf(const DatastoreClient::AddressUse& use, const std::string& public_ip, const OwedReleaseOf& of,
                     bool own_counted = false);
// The services, escaped, for a line ("none" for none).
std::string ServiceNames(const std::set<std::string>& services);

// How the act's own service counts at a look, as the objects store shows
// it in `use` (read at the look), ordered against the act by the version
// of its object:
// - a delete's service is left out only once the store holds it no more;
//   while it does (its delete not seen there yet), it holds the owe back;
// - an update's service is left out where its state does not use what the
//   act takes away (the address, or the VIP the act removes); where it
//   does, a state saved after the act's version counts as any other
//   service's (the address given back), one at that version or older (the
//   store behind the act) holds the owe back. An owe that carries no
//   version counts such a state as saved after.
// Held back, nothing of the owe is made nor dropped: it is looked at again.
struct OwnService {
  enum class Count { kLeftOut, kCounted, kHeldBack };
  Count count = Count::kLeftOut;
  int64_t version = 0;  // of its object at the look; 0: the store holds none
};
OwnService JudgeOwnService(const DatastoreClient::AddressUse& use, const std::string& public_ip,
                           const OwedReleaseOf& of);

// Which owes held back by their own service's state are said now (at
// WARNING, with HeldOweLines' cadence). Process-wide; thread-safe. An
// entry not held again for an hour is forgotten, so the record stays
// bounded whoever settles the owe.
class HeldOwes {
 public:
  using Clock = std::chrono::steady_clock;
  // The owe of `allocation` in `cloud` was held back now, by its service's
  // object at `version`: whether its line is to be said now.
  bool Held(const std::string& cloud, const std::string& allocation, const HeldOweLines& lines, int64_t version,
            Clock::time_point now = Clock::now());
  // The version of the service's object that held the owe back last (none:
  // not held): while the object is still at it, so is the owe.
  std::optional<int64_t> HeldAt(const std::string& cloud, const std::string& allocation);
  // The owe was made, dropped or found gone.
  void Ended(const std::string& cloud, const std::string& allocation);
  // How long the owe has been held (zero: not held), and how many looks
  // found it so.
  Clock::duration HeldFor(const std::string& cloud, const std::string& allocation,
                          Clock::time_point now = Clock::now());
  int Looks(const std::string& cloud, const std::string& allocation);

 private:
  struct Entry {
    Clock::time_point since, last, said;
    bool spoken = false;
    int64_t version = 0;
    int looks = 0;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> held_;
};
HeldOwes& GetHeldOwes();

// The owed release itself, as any run makes it, judged as the act would
// have (UsersOf): the one association the owe names is taken off unless a
// holder of its VIP names the address; the VIP is removed from the cloud's
// interface that holds it where the act removes it and no other service
// holds it; then, asked again right before the release, the address is
// released unless a service names it. An address associated otherwise, or
// named, is kept: its mark and kept entry are removed and the owe dropped
// (a FailedPrecondition that says why). A look-up or read that failed is
// its error, tried again.
// The act's own service is judged by JudgeOwnService: held back, nothing
// is made (a HeldBack status, tried again; its line said with `lines`'
// cadence); counted, it keeps what it names as another service would.
absl::Status MakeOwedRelease(const AwsClient& client, DatastoreClient* ds, const std::string& cloud,
                             const std::string& allocation, const std::string& public_ip,
                             const OwedReleaseOf& of = {}, const HeldOweLines& lines = {});
// Owes the release to the process's owed writes.
void OweRelease(std::shared_ptr<const AwsClient> client, std::shared_ptr<DatastoreClient> ds, const std::string& cloud,
                const std::string& allocation, const std::string& public_ip, bool recorded,
                const OwedReleaseOf& of = {}, const HeldOweLines& lines = {});

// The reconcile's take-up of the cloud's owed releases that no run of this
// process makes (an act cut short by a stop or a kill): those the
// addresses' marks carry, once their hold has passed, and those kept in the
// objects store, judged as MakeOwedRelease judges them, with what the
// reconcile's view shows. An owe kept only in the objects store is made
// only for an address this cloud made or marked: the store is open to any
// process of the host, and an entry written by hand names no user's
// address for release (dropped, the address kept, with a line). Nothing is
// judged while the view proves too little (`proves_too_little` not empty);
// an owe in use again goes at once; one whose writes are due is made only
// when the reconcile before found it too (`seen_again`), the services asked
// again right before the releases. False when a look-up, a read or a change
// it needed failed.
struct OwedTakeUp {
  // Of the owes found due now (by public address), those the cloud's last
  // reconcile found too; the rest are kept for the next.
  std::function<std::set<std::string>(std::set<std::string>)> seen_again;
  // Why the reconcile's view proves too little for a release ("": it may).
  std::function<std::string()> proves_too_little;
  // A reconcile that proved nothing: the next two must find the same.
  std::function<void()> forget;
};
// An owe held back by its own service's state (JudgeOwnService) is neither
// made nor dropped, and keeps nothing else from running whole: it is
// looked at again by the next reconcile (its line said with `lines`'
// cadence).
bool TakeUpOwedReleases(const AwsClient& client, DatastoreClient& ds, const std::string& cloud,
                        const ReconcileVipInfoMap& view, std::chrono::milliseconds hold, const OwedTakeUp& gates,
                        AgentLog& log, const HeldOweLines& lines = {});

class ReleaseFipTask : public AwsTask {
 public:
  void InitForReleaseFip(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log,
                         const std::string& vip, const std::string& fip, std::string cloud_uuid,
                         std::string request_object_id, std::string vpc_id, bool freeelasticips,
                         bool kuvallocedfip, AwsTaskTiming timing = {});
  void SetReleaseFip(bool release) { releasefip_ = release; }
  // Where an owed release is kept when its address cannot be marked, and
  // the services are read that may still use the address.
  void SetDatastore(std::shared_ptr<DatastoreClient> ds) { ds_ = std::move(ds); }
  // The virtual service whose act this is (its delete, or an update that
  // takes the address off): the only one whose use of the address and the
  // VIP ends with it.
  void SetDeletedService(std::string vs) { deleted_service_ = std::move(vs); }
  // The act is an update of that service, which lives on (not its delete).
  void SetOfUpdate(bool update) { of_update_ = update; }
  // The act removes the VIP after the address (its delete task follows):
  // an owed release then owes the VIP's removal as well.
  void SetRemovesVip(bool removes) { removes_vip_ = removes; }
  // Whether the VIP is to stay (another service holds it, or the services
  // could not be read): the address's delete then leaves it. Set by
  // Execute, read once it ended.
  bool KeepsVip() const { return keeps_vip_.load(); }

  bool Execute() override;
  std::string String() const override;

 private:
  // The services' use of the addresses, read now; a read that failed is
  // logged (the address and the VIP are kept) and its error returned.
  absl::StatusOr<DatastoreClient::AddressUse> ReadUse(const std::string& public_ip);
  // The act's word for the lines: its delete or update.
  const char* Act() const;
  // The act as its mark carries it, and as this run owes it (the VIP's
  // removal only where this task keeps the VIP: the delete after it
  // removes it otherwise).
  OwedReleaseOf Of(const std::string& association = "", bool release = true) const;
  OwedReleaseOf OwedOf(const std::string& association = "", bool release = true) const;
  // Owes what the act takes of the address while its own service's state
  // holds it back (`own`), nothing of it made: its line said.
  void OweHeldBack(const aws::Address& a, const OwnService& own, bool release);
  std::string deleted_service_;
  bool of_update_ = false;
  // The version of the service's object in the objects store when the act
  // was made (its first read): none when it could not be read.
  std::optional<int64_t> act_version_;
  bool removes_vip_ = false;
  std::atomic<bool> keeps_vip_{false};
  std::string fip_;
  std::string vip_;
  bool kuvallocedfip_ = false;
  bool freeelasticips_ = true;
  bool releasefip_ = false;
  std::shared_ptr<DatastoreClient> ds_;
};

// One service port of an SE: first and last port (0: no range) and "tcp",
// "udp" or "".
struct SePort {
  int32_t port = 0;
  int32_t portEnd = 0;
  std::string proto;
  std::string String() const;
};

class SgTask : public AwsTask {
 public:
  void Init(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log, std::vector<SePort> ports,
            const std::string& se_id, std::string cloud_uuid, std::string request_object_id, std::string vpc_id,
            std::string vpc_cidr, ::SecurityGroupIngressAccess data, ::SecurityGroupIngressAccess mgmt,
            AwsTaskTiming timing = {});

  // The task is to fail with the text when run, before any EC2 call.
  void Block(std::string text) { blocked_ = std::move(text); }
  // Where a revoke owed is recorded for later runs, and the SE's services
  // are read when it is made.
  void SetDatastore(std::shared_ptr<DatastoreClient> ds) { ds_ = std::move(ds); }
  // The SE's group owes a program an earlier run recorded under `keys`
  // (the SE's id in the form that run wrote): those records are dropped
  // once this task made it, or when the SE's group is gone.
  void SettlesOwed(std::vector<std::string> keys) {
    settles_owed_ = true;
    owed_keys_ = std::move(keys);
  }
  // The SE's other services could not be read: the task admits its ports
  // and revokes nothing.
  void AddOnly() { revoking_ = Revoking::kNone; }
  // What the SE's other services use is not known well enough to close a
  // port on its word (`why`, said when the task runs unless empty): of the
  // rules no port needs, only those of `gone` (ports that only services
  // known gone from the SE used, or that a detach gives up) are revoked.
  void RevokeOnly(std::vector<SePort> gone, std::string why) {
    revoking_ = Revoking::kOnly;
    revoke_only_ = std::move(gone);
    revoke_only_why_ = std::move(why);
  }
  // The ports the task admits.
  const std::vector<SePort>& ports() const { return se_ports_; }
  // Of the rules no port needs, those the task may revoke: every one
  // (none), or only these.
  std::optional<std::vector<SePort>> revokes() const {
    if (revoking_ == Revoking::kStale) return std::nullopt;
    return revoking_ == Revoking::kOnly ? revoke_only_ : std::vector<SePort>{};
  }

  bool Execute() override;
  bool Wait() override { return WaitWhole(); }
  std::optional<std::chrono::milliseconds> WaitStep() override;
  std::string String() const override;

  // The group to program and whether it is the SE's own (tagged) group;
  // the error of a lookup that failed.
  struct Group {
    std::string id;
    bool own = false;
  };
  static absl::StatusOr<Group> GetSgID(const AwsClient& client, const std::string& instance);

 private:
  std::string se_id_;
  std::string vpccidr_;
  ::SecurityGroupIngressAccess accessdata_ = ::SG_INGRESS_ACCESS_ALL;
  ::SecurityGroupIngressAccess accessmgmt_ = ::SG_INGRESS_ACCESS_ALL;
  std::vector<SePort> se_ports_;
  std::string sg_id_;
  std::string blocked_;
  std::shared_ptr<DatastoreClient> ds_;
  bool settles_owed_ = false;
  // Which of the rules no port needs are revoked: all, those of
  // revoke_only_, or none.
  enum class Revoking { kStale, kOnly, kNone };
  Revoking revoking_ = Revoking::kStale;
  std::vector<SePort> revoke_only_;
  std::string revoke_only_why_;
  std::vector<std::string> owed_keys_;
  // The SE's ports as known at the moment they are asked (none: the
  // task's own suffice). Asked right before each revoke and right after
  // it, so that a revoke made late, after a new use of its port was
  // learnt, closes nothing that use needs.
  std::function<absl::StatusOr<std::vector<SePort>>()> needed_now_;

  // Drops the records of the owed program this task settles.
  void DropOwedRecords();

  struct Progress {
    int made = 0;           // writes made
    bool revoking = false;  // every add made; revoking stale rules
  };
  // Brings the group's rules in line with the ports; the first write's
  // failure otherwise.
  absl::Status Program(const Group& group, Progress* progress);
  // Owes what the refused write left of the act.
  void OweRest(const absl::Status& refused);
};

// The rules to add for the ports (and the three protocols admitted from
// the VPC); existing rules that are still needed get the proto "skip".
std::vector<Sgrule> GetrulesfromsePorts(const std::vector<SePort>& ports, std::vector<Sgrule>* existing,
                                        const std::string& source, const std::string& vpc_cidr);

// One update-VIP caller's share of an allocation.
struct RespChannel {
  std::shared_ptr<UpdateVipReplySlot> resp;
  std::shared_ptr<const ::cc_vip_info> ninfo;  // none: a message without fields
  bool allocateFip = false;
  bool allocateVip = false;
};

class AllocateVipFipTask : public AwsTask {
 public:
  void InitForAllocVipFip(std::shared_ptr<const AwsClient> client, std::shared_ptr<AgentLog> log, int64_t vip_count,
                          std::string cloud_uuid, std::string request_object_id, std::string vip_subnet,
                          std::string vpc_id);

  std::vector<RespChannel> channels;
  std::function<void(const std::string& subnet, const std::string& nic)> updateCache;
  std::shared_ptr<const std::map<std::string, std::string>> mgmtNW;
  std::shared_ptr<DatastoreClient> ds;

  bool Execute() override;
  std::string String() const override;

 private:
  // Every caller answered with the failure; no EC2 change.
  bool FailAll(const std::string& text);
  void Answer(const RespChannel& ch, ::cc_update_vip_rsp reply);
  // Releases an elastic IP allocated for a VIP whose association failed,
  // or owes its release; what was done, for the reply.
  // `association`: one EC2 shows made otherwise than asked (a reply that
  // was lost), taken off before the release.
  std::string UndoAllocatedFip(const aws::AllocatedAddress& fip, const std::string& association);
  // Removes the owed-release mark of an address the act associated, or
  // owes its removal.
  void ClearOwedMark(const aws::AllocatedAddress& fip);

  int64_t vip_count_ = 0;
  std::string vip_subnet_;
};

}  // namespace kuv::controller::cloudconnector
